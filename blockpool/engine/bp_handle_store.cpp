// Store dispatch: the store stream handle over its store stream (the
// StreamBLOB or BNP4 client, or the local store stream of the BLOB store),
// its link counters, the store of a whole file (here, through the file
// transfer of store/local, or by the server from its own host) and the
// store-parsed handle.
#include "blockpool/engine/bp_handle_store.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "common/containers/file.h"
#include "common/containers/pathname.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

// 0x00C00000 is 12,582,912. The value goes unchanged to bp_bnp4_client_create as its buffer
// argument, so each BNP4 store opened here uses the same figure whatever the session settings say.
constexpr uint64_t kBnp4DataBuffer = 0x00C00000;

// Both texts are shared by the shared-memory write and the attach call; each call site adds its
// own error id, so the id tells which call refused.
constexpr char kLocalShared[] = "The shared memory interface is not supported in local mode.";
constexpr char kBnpShared[] = "The shared memory interface is not supported in a BNP store.";

// The two client pointers decide the handle's kind: a local handle leaves both null. Counters, the
// confirming query and the skipping of empty writes all hang on this test.
bool is_remote(const bp_store_stream_handle_t *h) { return h->stream_blob != nullptr || h->bnp4 != nullptr; }

bp_client_t *client_of(const bp_store_stream_handle_t *h) {
    return bp_session_handle_get_client(h->session);
}

// The client counts for its whole connection, so the handle's share is the current total less the
// total noted at creation: 1000 at creation and 1500 now gives 500. The fields are overwritten
// rather than added to, so repeated calls do no harm. Other traffic on the same client in the
// meantime is counted too. Once the client is disconnected, the last values stay.
void update_counters(bp_store_stream_handle_t *h) {
    bp_client_t *c = client_of(h);
    if (c == nullptr || !bp_client_is_connected(c)) return;
    h->bytes_sent = bp_client_get_bytes_sent(c) - h->bytes_sent_at_create;
    h->bytes_received = bp_client_get_bytes_received(c) - h->bytes_received_at_create;
}

// The width comes from the session and not from the stream, so callers of tag and finish must
// supply a buffer of at least this many bytes.
uint64_t tag_width(const bp_store_stream_handle_t *h) { return bp_session_handle_get_tag_length(h->session); }

// A tag this client did not compute itself is only handed out once the
// server holds a BLOB of that tag with the length stored: a server that
// answered with another BLOB's tag would otherwise have the caller record
// data that was never kept. One query per BLOB, after its store ended.
// length: the BLOB's length, taken before the store ended.
// length: NULL when only the BLOB's presence can be confirmed.
ml_error_stack *confirm_held(bp_session_handle_t *session, const uint8_t *tag, const uint64_t *length) {
    // An error of the query itself is passed up unchanged; it says nothing about whether the BLOB
    // is there. The mismatch error further down is raised only after a query that succeeded.
    bool found = false;
    uint64_t held = 0;
    if (ml_error_stack *e = bp_handle_query_blob_length(session, nullptr, tag, &found, &held)) return e;
    // With a length given, presence is not enough: 4096 bytes stored and 4096 held passes, while
    // 4096 stored and 0 held is an error.
    if (found && (length == nullptr || held == *length)) return nullptr;
    const uint64_t width = bp_session_handle_get_tag_length(session);
    std::string text;
    // Room for two hex digits and the terminator. Each tag byte adds two characters to the text,
    // so a 16-byte tag prints as 32.
    char hex[3];
    for (uint64_t i = 0; i < width; ++i) {
        snprintf(hex, sizeof hex, "%02X", tag[i]);
        text += hex;
    }
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_PROTOCOL,
                                              "The server named the BLOB %s as stored, but holds %s.", text.c_str(),
                                              found ? "it with another length" : "no such BLOB");
    // The stored length is pushed only when the caller knew it; without one, the sole possible
    // failure is that the BLOB was not found.
    if (length != nullptr) ml_error_stack_push(e, "%lu bytes were stored.", static_cast<unsigned long>(*length));
    return e;
}

// Decides whether a finished store needs the query. A BNP4 store under either of the two hash tag
// settings returns at once; a BNP4 store under another setting, and every StreamBLOB store, costs
// one more exchange through confirm_held. Local stores do not come here, because finish returns
// earlier for them.
ml_error_stack *confirm_stored(bp_store_stream_handle_t *h, const uint8_t *tag, uint64_t length) {
    if (h->bnp4 != nullptr) {
        const int64_t algorithm = bp_settings_get_integer(bp_client_get_settings(client_of(h)), BP_SETTINGS_BLOB_TAG);
        if (algorithm == BP_BLOB_TAG_HASH || algorithm == BP_BLOB_TAG_HASH_OF_HASHES) return nullptr;
    }
    return confirm_held(h->session, tag, &length);
}

// The braces zero the whole handle, so the stream pointers start null and the counters at 0. The
// result does not yet pass bp_handle_store_stream_check: the caller must first set the stream and
// exactly one of local, stream_blob and bnp4. The session is borrowed and must outlive the handle.
bp_store_stream_handle_t *new_handle(bp_session_handle_t *session, bool colocated) {
    auto *h = new bp_store_stream_handle_t{};
    h->magic1 = BP_STORE_STREAM_HANDLE_MAGIC1;
    h->session = session;
    h->colocated = colocated ? 1 : 0;
    h->magic2 = BP_STORE_STREAM_HANDLE_MAGIC2;
    return h;
}

// Replaces the live marks before the memory goes. The stream must already have been closed and
// reset, which bp_handle_store_stream_destroy does in that order.
void free_handle(bp_store_stream_handle_t *h) {
    h->magic1 = BP_STORE_STREAM_HANDLE_DEAD1;
    h->magic2 = BP_STORE_STREAM_HANDLE_DEAD2;
    delete h;
}

}  // namespace

// Opens the stream first and allocates the handle only after that succeeded, so no error path has
// a handle to free, and the caller's pointer stays null on each of them. The BNP flag checks come
// before the split into local and remote, so a local session is refused for the same flag
// combinations.
ml_error_stack *bp_handle_store_stream_create(bp_session_handle_t *session, ml_log *log,
                                              const bp_blob_store_params_t *params,
                                              const bp_blob_store_flags_t *flags,
                                              bool skip_source_compression, bool colocated,
                                              bool bnp, void *, bp_store_stream_handle_t **out) {
    *out = nullptr;
    const uint32_t type = bp_session_handle_get_type(session);
    if (type != BP_SESSION_HANDLE_TYPE_LOCAL && type != BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_handle_internal_error("Invalid handle type.");
    // Stays at BP_BNP_NONE unless the caller asks for BNP. Even then the session may report
    // BP_BNP_NONE as its version, and the store is then opened as a StreamBLOB one instead of
    // failing.
    uint32_t protocol = BP_BNP_NONE;
    if (bnp) {
        if (flags->check_data != 0)
            return bp_error_create_unsupported("0C7B5E21", "Cannot specify both BNP and check data.");
        // The flag must be exactly 1. A caller that passes bnp as true but leaves flags->bnp at 0
        // is refused here, so the two have to agree.
        if (flags->bnp != 1)
            return bp_error_create_unsupported("4F1D9A06", "BNP currently does not support this feature.");
        if (flags->skip_deduplication != 0)
            return bp_error_create_unsupported("7A30C4E8", "Cannot specify both BNP and skip de-dupe.");
        protocol = bp_session_handle_get_bnp_version(session);
    }
    if (protocol != BP_BNP_NONE && protocol != BP_BNP_4) return bp_handle_internal_error("Invalid BNP Version");
    if (type == BP_SESSION_HANDLE_TYPE_LOCAL) {
        // A null table means that no local store is available in this process; the caller gets the
        // unsupported error before anything is opened.
        const bp_local_store_ops_t *local = bp_handle_local_store();
        if (local == nullptr) return bp_handle_local_unsupported();
        bp_store_stream_t *stream = nullptr;
        if (ml_error_stack *e = local->create(bp_session_handle_get_local(session), log, params, flags, &stream))
            return e;
        auto *h = new_handle(session, colocated);
        // The raw pointer is kept beside the wrapped stream for two uses: the unbuffered write
        // needs it, and its being set marks the handle as local. The link counters stay at zero.
        h->local = stream;
        h->stream = bp::local_store_stream(stream);
        *out = h;
        return nullptr;
    }

    bp_client_t *client = bp_session_handle_get_client(session);
    ml_error_stack *e = nullptr;
    bp_transaction_stream_t *stream_blob = nullptr;
    bp_bnp4_client_t *bnp4 = nullptr;
    if (protocol == BP_BNP_NONE) {
        // The connection struct only gathers what the session's client already has. The client
        // stays with the session and is not owned by the handle.
        bp_trans_stream_connection_t connection;
        connection.transaction = bp_client_get_transaction(client);
        connection.features = bp_client_get_server_features(client);
        connection.settings = bp_client_get_settings(client);
        connection.link_compression = bp_client_get_compression_method(client);
        e = bp_trans_stream_open(&connection, BP_TRANS_STREAM_MODE_CREATE, BP_TRANS_STREAM_ACCESS_WRITE,
                                 params, flags, 1, nullptr, &stream_blob);
    } else {
        bp_bnp4_client_connection_t connection;
        connection.transaction = bp_client_get_transaction(client);
        connection.settings = bp_client_get_settings(client);
        connection.compression_set = bp_client_get_compression_set(client);
        e = bp_bnp4_client_create(&connection, params->filter_type, flags->skip_compression != 0,
                                  skip_source_compression, flags->skip_compaction != 0,
                                  params->shift, log, kBnp4DataBuffer, &bnp4);
        // A failed create ends the BNP4 transaction here, since no handle will exist whose
        // destruction could do it. The result of that step is dropped so that the caller sees the
        // error of the create itself.
        if (e != nullptr) ml_error_stack_drop(bp::end_bnp4_transaction(connection.transaction));
    }
    if (e != nullptr) return e;
    auto *h = new_handle(session, colocated);
    h->difference_protocol = protocol;
    h->stream_blob = stream_blob;
    h->bnp4 = bnp4;
    // Exactly one of the two pointers is set at this point, as the protocol chose one branch and
    // an error has already returned. The wrapper gives both clients the same interface, so most
    // calls below need not ask which one they have.
    h->stream = stream_blob != nullptr ? bp::stream_blob_store_stream(stream_blob) : bp::bnp4_store_stream(bnp4, session);
    // The starting totals are read after the stream was opened, so the traffic of opening it is
    // not part of the handle's link counters.
    h->bytes_sent_at_create = bp_client_get_bytes_sent(client);
    h->bytes_received_at_create = bp_client_get_bytes_received(client);
    *out = h;
    return nullptr;
}

// Each stream call runs this first. The return after the null assertion keeps a null handle from
// being read if ML_ASSERT comes back, which is also why the destroy call tests for null again.
void bp_handle_store_stream_check(const bp_store_stream_handle_t *handle) {
    ML_ASSERT(handle != nullptr, "Store stream handle is NULL.");
    if (handle == nullptr) return;
    ML_ASSERT(handle->magic1 == BP_STORE_STREAM_HANDLE_MAGIC1, "Store stream handle mag1.");
    ML_ASSERT(handle->magic2 == BP_STORE_STREAM_HANDLE_MAGIC2, "Store stream handle mag2.");
    // Counts how many of the three kinds are set: a proper handle gives 1, an unfilled one 0, and
    // one with, say, both local and bnp4 gives 2 and trips the last assertion.
    const int set = (handle->local != nullptr) + (handle->stream_blob != nullptr) + (handle->bnp4 != nullptr);
    ML_ASSERT(set != 0 && handle->stream != nullptr, "Store stream is NULL.");
    ML_ASSERT(set <= 1, "Store stream is mixed.");
}

// A local write goes straight through, even when it is empty, and touches no counters. A remote
// write of length 0 is sent only when it is final, because the end mark still has to reach the
// client.
ml_error_stack *bp_handle_store_stream_write(bp_store_stream_handle_t *handle, ml_log *log,
                                             const void *data, uint64_t length, bool final) {
    bp_handle_store_stream_check(handle);
    if (!is_remote(handle)) return handle->stream->write(log, data, length, final).release();
    // Nothing to send: an empty ordinary write is no message of either client.
    if (length == 0 && !final) return nullptr;
    if (ml_error_stack *e = handle->stream->write(log, data, length, final).release()) return e;
    // Reached only after a successful write, so a failed one leaves both the link counters and
    // bytes_written as they were.
    update_counters(handle);
    handle->bytes_written += length;
    return nullptr;
}

// Lets the local store report how much of the buffer it took. A remote stream has no partial
// result: consumed is the full length after success and 0 after an error.
ml_error_stack *bp_handle_store_stream_write_unbuffered(bp_store_stream_handle_t *handle,
                                                        ml_log *log, const void *data,
                                                        uint64_t carried, uint64_t length,
                                                        bool final, uint64_t *consumed) {
    bp_handle_store_stream_check(handle);
    *consumed = 0;
    // Only the local store takes the caller's buffer to shift in place.
    if (handle->local != nullptr)
        return bp_handle_local_store()->write_unbuffered(handle->local, log, const_cast<void *>(data), carried,
                                                         length, final, consumed);
    // Carried bytes only have a meaning for the local store's buffer handling, so a remote caller
    // must pass 0.
    if (carried != 0) return bp_handle_internal_error("Not supported.");
    ml_error_stack *e = bp_handle_store_stream_write(handle, log, data, length, final);
    if (e == nullptr) *consumed = length;
    return e;
}

// Only a StreamBLOB handle can do this; the other two kinds are told apart merely to choose the
// message. Unlike the ordinary write, a length of 0 is not filtered out but passed to the client.
ml_error_stack *bp_handle_store_stream_write_shared_memory(bp_store_stream_handle_t *handle,
                                                           const rope *segment_name,
                                                           uint32_t segment_kind, uint64_t offset,
                                                           uint64_t length) {
    bp_handle_store_stream_check(handle);
    if (handle->stream_blob == nullptr) {
        if (handle->bnp4 != nullptr) return bp_error_create_unsupported("0012AE66", kBnpShared);
        return bp_error_create_unsupported("7EA3F829", kLocalShared);
    }
    ml_error_stack *e = bp_trans_stream_write_shared_memory(handle->stream_blob, segment_name,
                                                            segment_kind, offset, length);
    if (e != nullptr) return e;
    update_counters(handle);
    handle->bytes_written += length;
    return nullptr;
}

// Returns an unsupported error for each kind of handle; only the id and the text differ. Callers
// should be ready to go on without attaching.
ml_error_stack *bp_handle_store_stream_attach_shared_memory(bp_store_stream_handle_t *handle, void *) {
    bp_handle_store_stream_check(handle);
    if (handle->bnp4 != nullptr) return bp_error_create_unsupported("7CE3658A", kBnpShared);
    if (handle->local != nullptr || handle->stream_blob == nullptr)
        return bp_error_create_unsupported("D3F35864", kLocalShared);
    // The StreamBLOB client names its segments in every shared-memory write;
    // there is nothing to attach ahead of them.
    return bp_error_create_unsupported("5B08E1C3",
                                       "Attaching shared memory is not supported by this client.");
}

// Appends a range of a BLOB that is named by its tag. Both results are cleared before the stream
// is asked, so they have defined values even when it fails early.
ml_error_stack *bp_handle_store_stream_write_from_blob(bp_store_stream_handle_t *handle, ml_log *log,
                                                       const void *tag, bool allow_corrupt,
                                                       uint64_t offset, uint64_t length,
                                                       uint64_t *written, bool *corrupt) {
    bp_handle_store_stream_check(handle);
    *written = 0;
    *corrupt = false;
    const bool remote = is_remote(handle);
    // The local store reads the tag at its own width.
    ml_error_stack *e = handle->stream
                            ->write_from_blob(log, static_cast<const uint8_t *>(tag), remote ? tag_width(handle) : 0,
                                              offset, length, allow_corrupt, written, corrupt)
                            .release();
    // Leaves for a local stream whether or not it succeeded, since what follows is link
    // accounting.
    if (e != nullptr || !remote) return e;
    update_counters(handle);
    // Adds what the stream reports as written, not what was asked for: a request for 100 that
    // yields 60 raises the counter by 60.
    handle->bytes_written += *written;
    return nullptr;
}

ml_error_stack *bp_handle_store_stream_seek(bp_store_stream_handle_t *handle, ml_log *log, uint64_t offset) {
    bp_handle_store_stream_check(handle);
    return handle->stream->seek(log, offset).release();
}

ml_error_stack *bp_handle_store_stream_tell(bp_store_stream_handle_t *handle, uint64_t *out) {
    bp_handle_store_stream_check(handle);
    *out = 0;
    // BNP4 is refused before position() is called, and the result stays 0. Callers must look at
    // the error, because 0 is also a proper position at the start of a stream.
    if (handle->bnp4 != nullptr)
        return bp_error_create_unsupported("2A511D20", "The tell operation is not supported in a BNP store.");
    *out = handle->stream->position();
    return nullptr;
}

ml_error_stack *bp_handle_store_stream_flush(bp_store_stream_handle_t *handle, ml_log *log) {
    bp_handle_store_stream_check(handle);
    return handle->stream->flush(log).release();
}

ml_error_stack *bp_handle_store_stream_get_length(bp_store_stream_handle_t *handle, uint64_t *out) {
    bp_handle_store_stream_check(handle);
    *out = handle->stream->length();
    return nullptr;
}

// The payload counters go back to 0 because the cancelled data no longer counts as written, while
// the sent and received bytes are kept, as they did cross the link. This happens even if the
// cancel returned an error.
ml_error_stack *bp_handle_store_stream_cancel(bp_store_stream_handle_t *handle, ml_log *log) {
    bp_handle_store_stream_check(handle);
    ml_error_stack *e = handle->stream->cancel(log).release();
    if (!is_remote(handle)) return e;
    update_counters(handle);
    handle->bytes_written = 0;
    handle->bytes_other = 0;
    return e;
}

// Despite its general name this asks about one fixed feature, BP_SERVER_FEATURES_TAG_AND_FINISH. A
// local store needs no server for it and answers true.
bool bp_handle_store_stream_has_feature(const bp_store_stream_handle_t *handle) {
    bp_handle_store_stream_check(handle);
    if (!is_remote(handle)) return true;
    return bp_session_handle_has_feature(handle->session, BP_SERVER_FEATURES_TAG_AND_FINISH);
}

// Asks the stream alone. Unlike finish, it neither refreshes the counters nor runs the confirming
// query.
ml_error_stack *bp_handle_store_stream_tag(bp_store_stream_handle_t *handle, ml_log *log, uint8_t *tag) {
    bp_handle_store_stream_check(handle);
    return handle->stream->tag(log, tag, tag_width(handle)).release();
}

// Ends the store and hands out the tag. The caller must go by the returned error and not by the
// tag buffer: when the confirmation fails, the buffer may already hold the tag the server named.
ml_error_stack *bp_handle_store_stream_finish(bp_store_stream_handle_t *handle, ml_log *log, uint8_t *tag) {
    bp_handle_store_stream_check(handle);
    if (!is_remote(handle)) return handle->stream->finish(log, tag, tag_width(handle)).release();
    // The StreamBLOB length is the one written before the finish; the BNP4
    // client knows the length only once its last data went out.
    uint64_t length = handle->bnp4 == nullptr ? handle->stream->length() : 0;
    ml_error_stack *e = handle->stream->finish(log, tag, tag_width(handle)).release();
    // Read even when the finish failed; the value is then unused, since the confirmation below is
    // skipped.
    if (handle->bnp4 != nullptr) length = handle->stream->length();
    // Runs before the confirmation, so traffic caused by that query is not in the counters that
    // finish leaves behind.
    if (e == nullptr) update_counters(handle);
    if (e == nullptr) e = confirm_stored(handle, tag, length);
    return e;
}

ml_error_stack *bp_handle_store_stream_get_operation_statistics(bp_store_stream_handle_t *handle,
                                                                bp_statistics_operation_t *statistics) {
    bp_handle_store_stream_check(handle);
    return handle->stream->statistics(statistics).release();
}

bool bp_handle_store_stream_is_done(const bp_store_stream_handle_t *handle) {
    bp_handle_store_stream_check(handle);
    return handle->stream->done();
}

// Returns the figures saved by the last counter update and does not read the client again. For a
// local handle the result is zeroed and an error returned.
ml_error_stack *bp_handle_store_stream_get_link_statistics(bp_store_stream_handle_t *handle,
                                                           bp_link_statistics_t *out) {
    bp_handle_store_stream_check(handle);
    *out = bp_link_statistics_t{};
    if (!is_remote(handle)) return bp_handle_internal_error("Link statistics are only available on remote stores.");
    out->bytes_written = handle->bytes_written;
    out->bytes_other = handle->bytes_other;
    out->bytes_sent = handle->bytes_sent;
    out->bytes_received = handle->bytes_received;
    return nullptr;
}

bool bp_handle_store_stream_is_colocated(const bp_store_stream_handle_t *handle) {
    bp_handle_store_stream_check(handle);
    return handle->colocated != 0;
}

ml_error_stack *bp_handle_store_stream_destroy(bp_store_stream_handle_t *handle, ml_log *log) {
    bp_handle_store_stream_check(handle);
    if (handle == nullptr) return nullptr;
    // A local store neither finished nor cancelled is cancelled by its
    // close; a remote stream still running is ended first: neither client
    // may be freed while its transaction is open.
    handle->stream->close(log);
    // The stream object is released while the handle is still whole; only then are the marks
    // overwritten and the memory freed.
    handle->stream.reset();
    free_handle(handle);
    return nullptr;
}

namespace {

// The store side of a file store: a store stream handle of the session.
class HandleSink final : public bp::FileStoreSink {
public:
    // Only stores its arguments; nothing is opened until open() is called. Every pointer is
    // borrowed and must stay valid while the sink is used. link and operation may be null, which
    // means that the caller does not want those figures.
    HandleSink(bp_session_handle_t *session, const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
               bool skip_source_compression, bool colocated, bool bnp, void *local_argument, uint8_t *tag,
               bp_link_statistics_t *link, bp_statistics_operation_t *operation)
        : session_(session), params_(params), flags_(flags), skip_source_compression_(skip_source_compression),
          colocated_(colocated), bnp_(bnp), local_argument_(local_argument), tag_(tag), link_(link),
          operation_(operation) {}

    // If this fails, stream_ is null, because the create call clears it first, and a later close()
    // then does nothing.
    ml_error_stack *open(ml_log *log) override {
        return bp_handle_store_stream_create(session_, log, params_, flags_, skip_source_compression_, colocated_,
                                             bnp_, local_argument_, &stream_);
    }
    // Never marks a write as final, even the last one of the file; the end of the data is told by
    // finish() alone.
    ml_error_stack *write(ml_log *log, const void *data, uint64_t length) override {
        return bp_handle_store_stream_write(stream_, log, data, length, false);
    }
    ml_error_stack *finish(ml_log *log) override { return bp_handle_store_stream_finish(stream_, log, tag_); }
    // Needs an open stream, so it has to run before close(). A caller that passes link must have a
    // remote session: on a local one the link query fails, and its error ends this method before
    // the operation statistics are read.
    ml_error_stack *statistics() override {
        if (link_ != nullptr) {
            if (ml_error_stack *e = bp_handle_store_stream_get_link_statistics(stream_, link_)) return e;
        }
        if (operation_ == nullptr) return nullptr;
        // A stream without operation statistics leaves them unset.
        ml::ErrorStackPtr e(bp_handle_store_stream_get_operation_statistics(stream_, operation_));
        // Returning null here lets the smart pointer free the error. Any other error is handed to
        // the caller through release().
        if (e != nullptr && ml_error_stack_code(e.get()) == BP_ERROR_UNSUPPORTED) return nullptr;
        return e.release();
    }
    // May be called at any stage and more than once. A stream that is not done is cancelled before
    // it is destroyed, so an aborted file does not end as a finished store. There is no way to
    // return an error from here, so both results are dropped.
    void close(ml_log *log) override {
        if (stream_ == nullptr) return;
        if (!bp_handle_store_stream_is_done(stream_)) ml_error_stack_drop(bp_handle_store_stream_cancel(stream_, log));
        ml_error_stack_drop(bp_handle_store_stream_destroy(stream_, log));
        stream_ = nullptr;
    }

private:
    bp_session_handle_t *session_;
    const bp_blob_store_params_t *params_;
    const bp_blob_store_flags_t *flags_;
    bool skip_source_compression_, colocated_, bnp_;
    void *local_argument_;
    uint8_t *tag_;
    bp_link_statistics_t *link_;
    bp_statistics_operation_t *operation_;
    // Null before open() and again after close(); that is what makes a second close() harmless.
    bp_store_stream_handle_t *stream_ = nullptr;
};

}  // namespace

ml_error_stack *bp_handle_store_file(bp_session_handle_t *session, ml_log *log, bp_statistics_t *,
                                     const bp_file_spec_t *file, const bp_blob_store_params_t *params,
                                     const bp_blob_store_flags_t *flags, bool skip_source_compression,
                                     bool colocated, bool bnp, void *local_argument, uint8_t *tag,
                                     uint64_t *stored, bp_link_statistics_t *link,
                                     bp_statistics_operation_t *operation) {
    *stored = 0;
    ML_LOG(log, 4, "Storing file \"%s\".", file->path);
    // Lives on the stack for this one transfer, so bp::store_file must not keep the pointer after
    // it returns. The tag and the statistics reach the caller's buffers through the sink, and only
    // the stored count comes directly from the transfer.
    HandleSink sink(session, params, flags, skip_source_compression, colocated, bnp, local_argument, tag, link,
                    operation);
    return bp::store_file(&sink, log, bp_session_handle_get_settings(session), params->filter_type, file, stored);
}

// Turns the caller's file description into the one sent to the server. The block size is checked
// first; when it is too large, path is left untouched and the description stays zeroed.
ml_error_stack *bp_handle_file_on_server(const bp_file_spec_t *file, std::string *path, bp_store_local_file_t *out) {
    *out = bp_store_local_file_t{};
    if (file->block_size > BP_LOCAL_BLOB_BLOCK_SIZE_MAX)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "The block size %lu is larger than a server-host file transfer allows (%lu).",
                                     static_cast<unsigned long>(file->block_size),
                                     static_cast<unsigned long>(BP_LOCAL_BLOB_BLOCK_SIZE_MAX));
    // "-" (the console) has no place on the server's host: it goes as it
    // is, for the server to refuse.
    if (strcmp(file->path, "-") == 0) {
        *path = file->path;
    } else {
        // The path is made absolute on this side, since a relative one would otherwise depend on
        // the working directory of the server process. The string takes its own copy before the
        // rope that holds the characters is destroyed.
        rope *absolute = pathname_absolute(file->path);
        *path = rope_cstr(absolute);
        rope_destroy(absolute);
    }
    // Points into the caller's string. That string must neither be changed nor destroyed while the
    // description is in use.
    out->path = path->c_str();
    out->file_offset = file->file_offset;
    out->length = file->length;
    // A block size of 0 means unspecified and becomes 512; another value, such as 4096, is kept.
    out->block_size = file->block_size != 0 ? file->block_size : 512;
    out->direct_io = file->direct_io;
    out->non_regular_allowed = file->sockets_allowed;
    out->truncate = file->truncate;
    return nullptr;
}

// Sends only a description of the file; the server reads the data from its own host. On failure
// the tag is all zeros, the operation statistics are reset, and the file's path is added to the
// error.
ml_error_stack *bp_handle_store_file_on_server(bp_session_handle_t *session, ml_log *log, const bp_file_spec_t *file,
                                               const bp_blob_store_params_t *params,
                                               const bp_blob_store_flags_t *flags, uint8_t *tag,
                                               bp_link_statistics_t *link, bp_statistics_operation_t *operation) {
    if (bp_session_handle_get_type(session) != BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_handle_internal_error("Invalid handle type.");
    ML_LOG(log, 4, "Storing file \"%s\" on the server's host.", file->path);
    const uint64_t width = bp_session_handle_get_tag_length(session);
    bp_client_t *client = bp_session_handle_get_client(session);
    // Noted before the request, and the difference is taken after the confirming query, so that
    // query is part of the link figures here. The stream handle's counters differ in this respect.
    const uint64_t sent = bp_client_get_bytes_sent(client), received = bp_client_get_bytes_received(client);
    // Collected in a local copy so that the caller's structure never shows the partial figures of
    // a failed store.
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    // A reply short of a whole tag leaves zeros, never an earlier store's tag.
    memset(tag, 0, width);
    // Declared outside the call because the description keeps a pointer to its characters until
    // the request has been made.
    std::string path;
    bp_store_local_file_t description;
    ml_error_stack *e = bp_handle_file_on_server(file, &path, &description);
    if (e == nullptr)
        e = bp_trans_store_local_blob_client(bp_client_get_transaction(client), bp_client_get_server_features(client),
                                             &description, params, flags, tag, width, &statistics);
    // The server made the tag: it is handed out once the server holds that
    // BLOB, of the length it read when it says so (the server stores one
    // reference, so its input is the BLOB's length).
    if (e == nullptr) e = confirm_held(session, tag, statistics.valid != 0 ? &statistics.input_bytes : nullptr);
    // Filled after a failure as well, as bytes may have crossed the link by then: 2000 sent before
    // and 2600 now gives 600. With the connection gone, all fields stay 0.
    if (link != nullptr) {
        *link = bp_link_statistics_t{};
        if (bp_client_is_connected(client)) {
            link->bytes_sent = bp_client_get_bytes_sent(client) - sent;
            link->bytes_received = bp_client_get_bytes_received(client) - received;
        }
    }
    if (operation != nullptr) {
        if (e == nullptr)
            bp_statistics_operation_copy(operation, &statistics);
        else
            bp_statistics_operation_init(operation);
    }
    // The tag is cleared a second time because the reply may have filled it before the
    // confirmation failed.
    if (e != nullptr) {
        memset(tag, 0, width);
        ml_error_stack_push(e, "Error storing file \"%s\".", file->path);
    }
    return e;
}

ml_error_stack *bp_handle_store_parsed_create(bp_session_handle_t *session, void *options, ml_log *log,
                                              bp_store_parsed_handle_t **out) {
    *out = nullptr;
    // Parsed stores work directly on the session's own transaction, so a remote session is turned
    // away before anything is created.
    if (bp_session_handle_get_type(session) == BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_handle_internal_error("Remote handle is not supported.");
    bp_store_parsed_t *store = nullptr;
    bp_transaction_t *transaction = bp_session_handle_get_transaction(session);
    // The handle is allocated only once the store exists, so a failure here leaves nothing to
    // release and the caller's pointer null.
    if (ml_error_stack *e = bp_local_parsed_create(transaction, options, log, &store)) return e;
    auto *h = new bp_store_parsed_handle_t{};
    h->magic1 = BP_STORE_PARSED_HANDLE_MAGIC1;
    h->session = session;
    h->parsed = store;
    h->magic2 = BP_STORE_PARSED_HANDLE_MAGIC2;
    *out = h;
    return nullptr;
}

// The same pattern as the stream check: both marks must be live and the store must be set. The
// early return guards the reads below if the null assertion comes back.
void bp_handle_store_parsed_check(const bp_store_parsed_handle_t *handle) {
    ML_ASSERT(handle != nullptr, "Store parsed handle Is NULL.");
    if (handle == nullptr) return;
    ML_ASSERT(handle->magic1 == BP_STORE_PARSED_HANDLE_MAGIC1, "Store parsed handle mag1.");
    ML_ASSERT(handle->magic2 == BP_STORE_PARSED_HANDLE_MAGIC2, "Store parsed handle mag2.");
    ML_ASSERT(handle->parsed != nullptr, "Store parsed handle is NULL.");
}

// The store remains owned by the handle; the pointer is good only until
// bp_handle_store_parsed_destroy.
bp_store_parsed_t *bp_handle_store_parsed_get_store(const bp_store_parsed_handle_t *handle) {
    bp_handle_store_parsed_check(handle);
    return handle != nullptr ? handle->parsed : nullptr;
}

ml_error_stack *bp_handle_store_parsed_destroy(bp_store_parsed_handle_t *handle, ml_log *log) {
    bp_handle_store_parsed_check(handle);
    if (handle == nullptr) return nullptr;
    // The store goes first, while the handle still carries its live marks. The session is only
    // borrowed and is left alone.
    bp_local_parsed_destroy(handle->parsed, log);
    handle->magic1 = BP_STORE_PARSED_HANDLE_DEAD1;
    handle->magic2 = BP_STORE_PARSED_HANDLE_DEAD2;
    delete handle;
    return nullptr;
}

// Tests for null only and does not check the marks, unlike the other accessors of this handle.
bp_session_handle_t *bp_handle_store_parsed_get_session_handle(const bp_store_parsed_handle_t *handle) {
    ML_ASSERT(handle != nullptr, "Store parsed handle Is NULL.");
    return handle != nullptr ? handle->session : nullptr;
}

// Works on a session and a tag, without a store-parsed handle. The two paths use different
// arguments: tag_length goes only to the server, while log, log_increment and defer_flush matter
// only to the local store.
ml_error_stack *bp_handle_store_parsed_increment_references(bp_session_handle_t *session, ml_log *log,
                                                            const void *tag, uint64_t tag_length,
                                                            uint32_t count, bool allow_corrupt, bool log_increment,
                                                            bool defer_flush, bp_statistics_operation_t *result) {
    if (bp_session_handle_get_type(session) != BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_local_increment_references(bp_session_handle_get_transaction(session), log, tag, count,
                                                    allow_corrupt, log_increment, defer_flush, result);
    bp_client_t *client = bp_session_handle_get_client(session);
    return bp_trans_store_parsed_tag_client(bp_client_get_transaction(client),
                                            bp_client_get_server_features(client),
                                            static_cast<const uint8_t *>(tag), tag_length, count,
                                            allow_corrupt, result);
}
