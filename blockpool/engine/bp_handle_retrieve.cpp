// Retrieve dispatch: the retrieve stream handle over its retrieve stream
// (a StreamBLOB read stream or the local retrieve stream of the BLOB
// store), and the retrieve of a whole BLOB or a range of it into a file
// (here, through the file transfer of store/local, or by the server into a
// file of its own host).
#include "blockpool/engine/bp_handle_retrieve.h"

#include <string.h>

#include <string>

#include "blockpool/engine/bp_client.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "blockpool/store/local/bp_file_transfer.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// A retrieve stream handle as the source of a file retrieve.
class HandleSource final : public bp::FileRetrieveSource {
public:
    // Borrows the handle. The file retrieves below destroy it themselves, so a source must not be
    // used after that.
    explicit HandleSource(bp_retrieve_stream_handle_t *stream) : stream_(stream) {}
    uint64_t length() override { return bp_handle_retrieve_stream_get_length(stream_); }
    uint64_t position() override { return bp_handle_retrieve_stream_tell(stream_); }
    bool at_end() override { return bp_handle_retrieve_stream_is_at_end(stream_); }
    // Like the other overrides, this goes through the public handle call and not straight to the
    // stream, so every access made by the file transfer also runs the handle checks.
    ml_error_stack *seek(ml_log *log, uint64_t position) override {
        return bp_handle_retrieve_stream_seek(stream_, log, position);
    }
    ml_error_stack *read(ml_log *log, void *buffer, uint64_t length, uint64_t *read) override {
        return bp_handle_retrieve_stream_read(stream_, log, buffer, length, read);
    }
    ml_error_stack *check_final_hash(ml_log *log, const uint8_t *digest, const uint8_t *tag,
                                     uint64_t tag_length) override {
        return bp_handle_retrieve_stream_check_final_hash(stream_, log, digest, tag, tag_length);
    }

private:
    bp_retrieve_stream_handle_t *stream_;
};

// Value initialisation leaves the stream and both branch pointers NULL. The handle therefore fails
// bp_handle_retrieve_stream_check until create has set the stream and exactly one branch.
bp_retrieve_stream_handle_t *new_handle(bp_session_handle_t *session, bool colocated) {
    auto *h = new bp_retrieve_stream_handle_t{};
    h->magic1 = BP_RETRIEVE_STREAM_HANDLE_MAGIC1;
    h->session = session;
    h->colocated = colocated ? 1 : 0;
    h->magic2 = BP_RETRIEVE_STREAM_HANDLE_MAGIC2;
    return h;
}

}  // namespace

// Binds a new handle to a read stream chosen by the session type. The stream is opened first and
// the handle allocated only after that succeeds, so the error returns have no handle to free and
// leave the output NULL. On success the caller owns the handle and ends it with
// bp_handle_retrieve_stream_destroy.
ml_error_stack *bp_handle_retrieve_stream_create(bp_session_handle_t *session, ml_log *log, const void *tag,
                                                 uint64_t tag_length, uint32_t buffer_mode, bool colocated,
                                                 ml_observe *observe, bp_retrieve_stream_handle_t **out) {
    *out = nullptr;
    const uint32_t type = bp_session_handle_get_type(session);
    // Has to come before the branches: everything that is not local falls through to the client
    // path, which needs a remote session.
    if (type != BP_SESSION_HANDLE_TYPE_REMOTE && type != BP_SESSION_HANDLE_TYPE_LOCAL)
        return bp_handle_internal_error("Invalid handle type.");
    // The stream reads exactly the Blockpool's tag width from the tag.
    const uint64_t width = bp_session_handle_get_tag_length(session);
    // A tag of the wrong width is refused, not cut or padded: if the pool's tags are 20 bytes, one
    // of 32 fails here. The remote open below receives only a bare pointer without a length, so a
    // shorter tag would be read past its end.
    if (tag == nullptr || tag_length != width)
        return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                     "The BLOB tag is %lu bytes long; this Blockpool's tags are %lu bytes.",
                                     (unsigned long)tag_length, (unsigned long)width);
    if (type == BP_SESSION_HANDLE_TYPE_LOCAL) {
        const bp_local_retrieve_ops_t *local = bp_handle_local_retrieve();
        // The operation table is NULL in the build without local Blockpools, so this test must
        // precede any use of it.
        if (local == nullptr) return bp_handle_local_unsupported();
        bp_retrieve_stream_t *stream = nullptr;
        if (ml_error_stack *e = local->create(bp_session_handle_get_local(session), log, tag, tag_length, buffer_mode,
                                              observe, &stream))
            return e;
        auto *h = new_handle(session, colocated);
        h->local = stream;
        // From here the wrapper owns the local stream. The pointer in the handle only marks the
        // branch and must not be freed separately.
        h->stream = bp::local_retrieve_stream(stream);
        *out = h;
        return nullptr;
    }
    // Remote branch: the transaction, server features, settings and link compression all come from
    // the session's client, so the stream works on that client's connection.
    bp_client_t *client = bp_session_handle_get_client(session);
    bp_trans_stream_connection_t connection;
    connection.transaction = bp_client_get_transaction(client);
    connection.features = bp_client_get_server_features(client);
    connection.settings = bp_client_get_settings(client);
    connection.link_compression = bp_client_get_compression_method(client);
    // These parameters and flags are the same for every retrieve; of the caller's arguments only
    // the buffer mode and the tag reach the open call.
    bp_blob_store_params_t params;
    params.filter_type = 1;
    params.shift = 0;
    params.non_blocking_stitch = 0;
    bp_blob_store_flags_t flags;
    flags.no_filter = 1;
    flags.bnp = 1;
    bp_transaction_stream_t *stream = nullptr;
    // Any nonzero buffer mode becomes 1 here, so 2 is sent as 1, while the local branch passes the
    // value on unchanged.
    ml_error_stack *e = bp_trans_stream_open(&connection, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ,
                                             &params, &flags, buffer_mode != 0 ? 1 : 0,
                                             static_cast<const uint8_t *>(tag), &stream);
    if (e != nullptr) return e;
    auto *h = new_handle(session, colocated);
    h->stream_blob = stream;
    h->stream = bp::stream_blob_retrieve_stream(stream);
    *out = h;
    return nullptr;
}

// Run at the start of every operation on a handle. It catches a NULL, destroyed or half-built
// handle before the stream is used.
void bp_handle_retrieve_stream_check(const bp_retrieve_stream_handle_t *handle) {
    ML_ASSERT(handle != nullptr, "Retrieve stream is NULL.");
    // Keeps the checks below from reading through NULL in case the assertion returns.
    if (handle == nullptr) return;
    // Destroy overwrites both magics, so a handle used afterwards trips here as long as its memory
    // has not been reused.
    ML_ASSERT(handle->magic1 == BP_RETRIEVE_STREAM_HANDLE_MAGIC1, "Retrieve stream mag1.");
    ML_ASSERT(handle->magic2 == BP_RETRIEVE_STREAM_HANDLE_MAGIC2, "Retrieve stream mag2.");
    // True only when exactly one branch is set: both set or both NULL gives equal sides and fails.
    ML_ASSERT((handle->local != nullptr) != (handle->stream_blob != nullptr), "Retrieve stream is mixed.");
    ML_ASSERT(handle->stream != nullptr, "Retrieve stream is NULL.");
}

uint64_t bp_handle_retrieve_stream_get_length(const bp_retrieve_stream_handle_t *handle) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->length();
}

ml_error_stack *bp_handle_retrieve_stream_seek(bp_retrieve_stream_handle_t *handle, ml_log *log, uint64_t offset) {
    bp_handle_retrieve_stream_check(handle);
    // The stream returns an owning error object. release() gives up that ownership, so the caller
    // must free the raw stack; NULL means success.
    return handle->stream->seek(log, offset).release();
}

uint64_t bp_handle_retrieve_stream_tell(const bp_retrieve_stream_handle_t *handle) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->position();
}

bool bp_handle_retrieve_stream_is_at_end(const bp_retrieve_stream_handle_t *handle) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->at_end();
}

bool bp_handle_retrieve_stream_test_flag(const bp_retrieve_stream_handle_t *handle, uint32_t flag) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->test_flag(flag);
}

ml_error_stack *bp_handle_retrieve_stream_read(bp_retrieve_stream_handle_t *handle, ml_log *log, void *buffer,
                                               uint64_t length, uint64_t *read) {
    bp_handle_retrieve_stream_check(handle);
    *read = 0;
    // A colocated handle delivers its data through shared memory, so the plain read is refused.
    // The count is already 0 by then, so a caller never sees a stale length beside the error.
    if (handle->colocated != 0) return bp_handle_internal_error("Calling non-colocated retrieve for colocated retrieve.");
    return handle->stream->read(log, buffer, length, read).release();
}

// Counterpart of bp_handle_retrieve_stream_read for colocated handles. It calls the StreamBLOB
// stream directly and not through the wrapper, which is why the handle keeps that pointer.
ml_error_stack *bp_handle_retrieve_stream_read_shared_memory(bp_retrieve_stream_handle_t *handle,
                                                             const rope *segment_name, uint32_t segment_kind,
                                                             uint64_t offset, uint64_t length, uint64_t *read) {
    bp_handle_retrieve_stream_check(handle);
    *read = 0;
    // Tested before the colocated flag, so a local handle gets "unsupported" whatever its flag
    // says; only a remote handle can reach the mismatch error below.
    if (handle->stream_blob == nullptr)
        return bp_error_create_unsupported("84E041AC", "The shared memory interface is not supported in local mode.");
    if (handle->colocated == 0) return bp_handle_internal_error("Calling colocated retrieve for non-colocated retrieve.");
    return bp_trans_stream_read_shared_memory(handle->stream_blob, segment_name, segment_kind, offset, length,
                                              read);
}

ml_error_stack *bp_handle_retrieve_stream_buffer_create(bp_retrieve_stream_handle_t *handle, void *, uint32_t type,
                                                        uint64_t length, uint64_t offset, uint32_t segment_kind,
                                                        const rope *segment_name, bp_stream_buffer_t **out) {
    bp_handle_retrieve_stream_check(handle);
    *out = nullptr;
    // The order changes here: this function takes type, length, offset, while the stream takes
    // length, offset, type. All three are integers, so the compiler would not notice a swap.
    return handle->stream->make_buffer(length, offset, type, segment_kind, segment_name, out).release();
}

void bp_handle_retrieve_stream_buffer_release(bp_retrieve_stream_handle_t *handle, bp_stream_buffer_t *buffer) {
    bp_handle_retrieve_stream_check(handle);
    // Goes back to the stream that made the buffer, so a buffer has to be released through the
    // handle it was created with, and before that handle is destroyed.
    handle->stream->release_buffer(buffer);
}

ml_error_stack *bp_handle_retrieve_stream_request_issue_list(bp_retrieve_stream_handle_t *handle,
                                                             bp_retrieve_stream_request_t **requests,
                                                             uint64_t count) {
    bp_handle_retrieve_stream_check(handle);
    // The requests are passed on as a list in one call; their results are collected with
    // bp_handle_retrieve_stream_request_next.
    return handle->stream->issue(requests, count).release();
}

ml_error_stack *bp_handle_retrieve_stream_request_next(bp_retrieve_stream_handle_t *handle, uint32_t timeout_ms,
                                                       ml_log *, bp_retrieve_stream_request_t **request) {
    bp_handle_retrieve_stream_check(handle);
    *request = nullptr;
    // The output was set to NULL first, so it stays NULL unless the stream delivers a request.
    // Callers should test the pointer as well as the error.
    return handle->stream->next(timeout_ms, request).release();
}

ml_error_stack *bp_handle_retrieve_stream_request_cancel(bp_retrieve_stream_handle_t *handle, uint64_t token) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->cancel(token).release();
}

ml_error_stack *bp_handle_retrieve_stream_check_final_hash(bp_retrieve_stream_handle_t *handle, ml_log *log,
                                                           const uint8_t *digest, const uint8_t *tag,
                                                           uint64_t tag_length) {
    bp_handle_retrieve_stream_check(handle);
    // This stream call already returns a raw error stack, so there is nothing to release.
    return handle->stream->check_final_hash(log, digest, tag, tag_length);
}

// Closes the stream and frees the handle. The handle is gone even when an error comes back, so the
// caller must not retry or touch it again.
ml_error_stack *bp_handle_retrieve_stream_destroy(bp_retrieve_stream_handle_t *handle, ml_log *) {
    bp_handle_retrieve_stream_check(handle);
    if (handle == nullptr) return nullptr;
    // The close has to come before the reset, because its error can only be picked up while the
    // stream exists. The reset then frees the stream together with the branch it owns.
    ml_error_stack *e = handle->stream->close();
    handle->stream.reset();
    // The dead values are the bitwise complements of the live ones: 0xD2644D1D becomes 0x2D9BB2E2.
    // A later check on this memory thus fails in every bit of the magic.
    handle->magic1 = BP_RETRIEVE_STREAM_HANDLE_DEAD1;
    handle->magic2 = BP_RETRIEVE_STREAM_HANDLE_DEAD2;
    delete handle;
    return e;
}

// Opens a stream, lets the file transfer pull the whole BLOB through it and destroys it again. The
// statistics argument is not used.
ml_error_stack *bp_handle_retrieve_file(bp_session_handle_t *session, ml_log *log, bp_statistics_t *,
                                        const void *tag, uint64_t tag_length, const bp_file_spec_t *file,
                                        bool check, ml_observe *observe) {
    bp_retrieve_stream_handle_t *stream = nullptr;
    // The stream must not be colocated, because HandleSource uses the plain read, which refuses
    // colocated handles.
    ml_error_stack *e = bp_handle_retrieve_stream_create(session, log, tag, tag_length, 0, false, observe, &stream);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
        return e;
    }
    HandleSource source(stream);
    e = bp::retrieve_file(&source, log, bp_session_handle_get_settings(session), file,
                          static_cast<const uint8_t *>(tag), tag_length, check);
    // The destroy runs whether or not the transfer failed. If both fail, the transfer's error is
    // the one reported, since it came first and is the likelier cause.
    e = ml_error_stack_keep_first(e, bp_handle_retrieve_stream_destroy(stream, log));
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}

// Same course as bp_handle_retrieve_file for the bytes from start on: start 100 and length 50 ask
// for bytes 100 to 149. There is no check argument, as a part of the BLOB cannot be compared with
// the tag of the whole.
ml_error_stack *bp_handle_retrieve_file_random_access(bp_session_handle_t *session, ml_log *log,
                                                      bp_statistics_t *, const void *tag, uint64_t tag_length,
                                                      const bp_file_spec_t *file, uint64_t start,
                                                      uint64_t length, ml_observe *observe) {
    bp_retrieve_stream_handle_t *stream = nullptr;
    ml_error_stack *e = bp_handle_retrieve_stream_create(session, log, tag, tag_length, 0, false, observe, &stream);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
        return e;
    }
    HandleSource source(stream);
    e = bp::retrieve_file_range(&source, log, bp_session_handle_get_settings(session), file, start, length);
    // After this the source still points at the destroyed handle, so nothing may use it below.
    e = ml_error_stack_keep_first(e, bp_handle_retrieve_stream_destroy(stream, log));
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}

ml_error_stack *bp_handle_retrieve_file_on_server(bp_session_handle_t *session, ml_log *log, const void *tag,
                                                  uint64_t tag_length, const bp_file_spec_t *file, bool random,
                                                  uint64_t start, uint64_t length, bool check) {
    // Only a remote session has a client to send the request through, so this test guards the
    // bp_session_handle_get_client call below. Its error is returned without the file name, unlike
    // the later ones.
    if (bp_session_handle_get_type(session) != BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_handle_internal_error("Invalid handle type.");
    ML_LOG(log, 4, "Retrieving BLOB to file \"%s\" on the server's host.", file->path);
    std::string path;
    bp_store_local_file_t description;
    ml_error_stack *e = bp_handle_file_on_server(file, &path, &description);
    // The request is sent only if the file could be described. Failures of either step meet at the
    // push below and get the same file message. No retrieve stream is opened here, so there is
    // none to destroy.
    if (e == nullptr)
        e = bp_trans_retrieve_local_blob_client(bp_client_get_transaction(bp_session_handle_get_client(session)),
                                                &description, static_cast<const uint8_t *>(tag), tag_length, random,
                                                start, length, check);
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}
