// Test support for the store and retrieve context tests: a scripted stand-in
// for the engine's store, retrieve and query dispatch (every function of
// their headers is defined here, so the real dispatch is never linked into
// these tests), and a handle with a started session over a client that
// looks connected, without any server. Include it in one file per program.
#pragma once

// Replaces the engine below the context layer with functions that work on one shared in-memory
// state, so a test sets up outcomes in that state, calls the public API and then reads back what
// arrived. Store streams append to a byte vector, retrieve streams read from another, and a
// failure planted under an operation's name comes out of the next call that asks for that name. A
// Session object resets the state when it is built and checks for leftovers when it is destroyed,
// so scripts and blob contents have to be set after it is constructed. The macro stands before the
// includes so that the headers are read with it defined.
#define BFST2_INTERNAL 1
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"
#include "blockpool/api/bfst2_test_support.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/file.h"
#include "common/runtime/ml_error_stack.h"

namespace fake {

// What the scripted engine does and what it saw.
struct Engine {
    // The keys must match the strings passed to failure() exactly; an entry under another spelling
    // stays in the map and nothing fails. There is one pending failure per name, so setting the
    // same key again replaces the code.
    std::map<std::string, int32_t> fail;  // operation -> engine code of its next failure
    bool tag_feature = true;              // a store stream can tag without finishing
    // Affects only the corrupt flag handed back by the write from a BLOB; that call still returns
    // success with the full length.
    bool corrupt_source = false;          // write from a BLOB reports a corrupt source
    // When false, the statistics call of a store stream still succeeds but leaves the caller's
    // structure untouched.
    bool statistics_valid = true;
    std::vector<uint8_t> stored;          // bytes written to store streams
    std::vector<uint8_t> blob;            // what retrieve streams read
    uint8_t tag_byte = 0xAB;              // the tags handed out are this byte repeated
    // Store and retrieve streams share this count: each successful create adds one and each
    // destroy takes one away, even when the destroy is scripted to fail.
    int streams_alive = 0;
    // Keyed by stream address, so destroy has to remove the entry before the memory can be reused
    // for another stream.
    std::set<const void *> done;          // store streams finished or cancelled
    int cancels = 0;
    // Kept here and not in the stream handle, so all open retrieve streams share one position and
    // opening another rewinds it to 0.
    uint64_t position = 0;                // of the retrieve stream
    std::string last_file;                // of the last file store or retrieve
    bool last_check = false;
    bool last_bnp = false;
};

// The state is a function-local static in an inline function, so it is built on first use and
// every caller gets the same object. Session assigns a fresh Engine to it, which keeps references
// to it valid while the contents change.
inline Engine &engine() {
    static Engine e;
    return e;
}

// Returns null, meaning success, unless a failure is scripted for the operation. A scripted
// failure fires once: with fail["write"] set, the first write fails and the second succeeds.
// Several functions may share a name, such as "seek" for store and retrieve streams, and then the
// first one called uses it up.
inline ml_error_stack *failure(const char *operation) {
    auto it = engine().fail.find(operation);
    if (it == engine().fail.end()) return nullptr;
    // The code is copied out first because erasing the entry invalidates the iterator.
    int32_t code = it->second;
    engine().fail.erase(it);
    return ml_error_stack_create(code, "Scripted failure of %s.", operation);
}

}  // namespace fake

// ---- store dispatch -----------------------------------------------------------

ml_error_stack *bp_handle_store_stream_create(bp_session_handle_t *session, ml_log *,
                                              const bp_blob_store_params_t *,
                                              const bp_blob_store_flags_t *, bool, bool colocated,
                                              bool bnp, void *, bp_store_stream_handle_t **out) {
    // The script is asked before anything is allocated, so a failed create leaves the stream
    // count, last_bnp and the caller's pointer as they were.
    if (ml_error_stack *e = fake::failure("create")) return e;
    auto *h = new bp_store_stream_handle_t{};
    h->magic1 = BP_STORE_STREAM_HANDLE_MAGIC1;
    h->session = session;
    h->colocated = colocated;
    // The value 4 is what the tell function below tests for when it refuses to report a position.
    h->difference_protocol = bnp ? 4 : 0;
    h->magic2 = BP_STORE_STREAM_HANDLE_MAGIC2;
    fake::engine().streams_alive++;
    fake::engine().last_bnp = bnp;
    *out = h;
    return nullptr;
}
void bp_handle_store_stream_check(const bp_store_stream_handle_t *) {}
ml_error_stack *bp_handle_store_stream_write(bp_store_stream_handle_t *h, ml_log *, const void *data,
                                             uint64_t length, bool) {
    if (ml_error_stack *e = fake::failure("write")) return e;
    auto *p = static_cast<const uint8_t *>(data);
    fake::engine().stored.insert(fake::engine().stored.end(), p, p + length);
    // The two counters differ on purpose so that a test can tell them apart in the link
    // statistics. Halving is done per call with integer division: one write of 1001 bytes adds 500
    // to bytes_sent, and two writes of 3 bytes add 1 each.
    h->bytes_written += length;
    h->bytes_sent += length / 2;
    return nullptr;
}
ml_error_stack *bp_handle_store_stream_write_unbuffered(bp_store_stream_handle_t *, ml_log *,
                                                        const void *, uint64_t, uint64_t, bool,
                                                        uint64_t *) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}
ml_error_stack *bp_handle_store_stream_write_shared_memory(bp_store_stream_handle_t *, const rope *,
                                                           uint32_t, uint64_t, uint64_t) {
    // On success no bytes are taken from the rope, so neither the stored vector nor the stream's
    // byte counters change.
    return fake::failure("write shared memory");
}
ml_error_stack *bp_handle_store_stream_attach_shared_memory(bp_store_stream_handle_t *, void *) {
    return nullptr;
}
ml_error_stack *bp_handle_store_stream_write_from_blob(bp_store_stream_handle_t *, ml_log *, const void *,
                                                       bool, uint64_t, uint64_t length,
                                                       uint64_t *written, bool *corrupt) {
    // Success reports the whole requested length as written, but nothing is appended to the stored
    // bytes and bytes_written stays the same, so a later tell or length call does not include it.
    if (ml_error_stack *e = fake::failure("write from blob")) return e;
    *written = length;
    *corrupt = fake::engine().corrupt_source;
    return nullptr;
}
ml_error_stack *bp_handle_store_stream_seek(bp_store_stream_handle_t *, ml_log *, uint64_t) {
    // A successful seek moves nothing: tell goes on reporting the total of the bytes written.
    return fake::failure("seek");
}
ml_error_stack *bp_handle_store_stream_tell(bp_store_stream_handle_t *h, uint64_t *out) {
    if (h->difference_protocol == 4)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "A BNP4 store cannot tell its position.");
    *out = h->bytes_written;
    return nullptr;
}
ml_error_stack *bp_handle_store_stream_flush(bp_store_stream_handle_t *, ml_log *) { return nullptr; }
ml_error_stack *bp_handle_store_stream_get_length(bp_store_stream_handle_t *h, uint64_t *out) {
    *out = h->bytes_written;
    return nullptr;
}
ml_error_stack *bp_handle_store_stream_cancel(bp_store_stream_handle_t *h, ml_log *) {
    // The cancel is counted and the stream marked as done before the script is consulted, so even
    // a cancel that reports an error leaves the stream done.
    fake::engine().cancels++;
    fake::engine().done.insert(h);
    return fake::failure("cancel");
}
bool bp_handle_store_stream_has_feature(const bp_store_stream_handle_t *) {
    // Answers from the script alone. The tag function below does not look at this setting, so a
    // caller that tags without asking first would still succeed.
    return fake::engine().tag_feature;
}
ml_error_stack *bp_handle_store_stream_tag(bp_store_stream_handle_t *h, ml_log *, uint8_t *tag) {
    // Tagging leaves the stream open, unlike finish, which also marks it as done. The buffer must
    // have room for the tag length of the stream's session, which therefore has to outlive the
    // stream.
    if (ml_error_stack *e = fake::failure("tag")) return e;
    memset(tag, fake::engine().tag_byte, bp_session_handle_get_tag_length(h->session));
    return nullptr;
}
ml_error_stack *bp_handle_store_stream_finish(bp_store_stream_handle_t *h, ml_log *, uint8_t *tag) {
    // A scripted failure returns before the stream is marked as done, so after a failed finish the
    // stream still counts as unfinished and its tag buffer is untouched.
    if (ml_error_stack *e = fake::failure("finish")) return e;
    fake::engine().done.insert(h);
    memset(tag, fake::engine().tag_byte, bp_session_handle_get_tag_length(h->session));
    return nullptr;
}
ml_error_stack *bp_handle_store_stream_get_operation_statistics(bp_store_stream_handle_t *h,
                                                                bp_statistics_operation_t *s) {
    if (ml_error_stack *e = fake::failure("statistics")) return e;
    // The first value follows the bytes really written; 7 and 5 are fixed, so tests can compare
    // against them.
    if (fake::engine().statistics_valid) bp_statistics_operation_set(s, h->bytes_written, 7, 5);
    return nullptr;
}
bool bp_handle_store_stream_is_done(const bp_store_stream_handle_t *h) {
    return fake::engine().done.count(h) != 0;
}
ml_error_stack *bp_handle_store_stream_get_link_statistics(bp_store_stream_handle_t *h,
                                                           bp_link_statistics_t *out) {
    *out = bp_link_statistics_t{h->bytes_written, 0, h->bytes_sent, 3};
    return nullptr;
}
bool bp_handle_store_stream_is_colocated(const bp_store_stream_handle_t *h) { return h->colocated != 0; }
ml_error_stack *bp_handle_store_stream_destroy(bp_store_stream_handle_t *h, ml_log *) {
    // The stream is always freed and uncounted, and only then may a scripted error be returned. A
    // caller must not use or destroy the handle again after an error from here.
    fake::engine().streams_alive--;
    // Without this a new stream allocated at the same address would appear to be done from the
    // start.
    fake::engine().done.erase(h);
    delete h;
    return fake::failure("destroy");
}
ml_error_stack *bp_handle_store_file(bp_session_handle_t *session, ml_log *, bp_statistics_t *,
                                     const bp_file_spec_t *file, const bp_blob_store_params_t *,
                                     const bp_blob_store_flags_t *, bool, bool, bool, void *,
                                     uint8_t *tag, uint64_t *stored, bp_link_statistics_t *link,
                                     bp_statistics_operation_t *operation) {
    // The path is recorded before the script is consulted, so a test can check it after a failed
    // call too. The file itself is never opened, and the sizes reported below are fixed whatever
    // it contains.
    fake::engine().last_file = file->path;
    if (ml_error_stack *e = fake::failure("store file")) return e;
    memset(tag, fake::engine().tag_byte, bp_session_handle_get_tag_length(session));
    *stored = 10;
    // The link and operation statistics are optional and skipped when null, whereas the tag and
    // the stored size are written without a check and must be supplied.
    if (link != nullptr) *link = bp_link_statistics_t{10, 0, 4, 2};
    if (operation != nullptr) bp_statistics_operation_set(operation, 10, 4, 3);
    return nullptr;
}
ml_error_stack *bp_handle_store_file_on_server(bp_session_handle_t *session, ml_log *, const bp_file_spec_t *file,
                                               const bp_blob_store_params_t *, const bp_blob_store_flags_t *,
                                               uint8_t *tag, bp_link_statistics_t *link,
                                               bp_statistics_operation_t *operation) {
    fake::engine().last_file = file->path;
    if (ml_error_stack *e = fake::failure("store file on server")) return e;
    memset(tag, fake::engine().tag_byte, bp_session_handle_get_tag_length(session));
    // The first value is 0 here and 10 in the plain file store, which lets a test tell the two
    // paths apart by their link statistics.
    if (link != nullptr) *link = bp_link_statistics_t{0, 0, 4, 2};
    if (operation != nullptr) bp_statistics_operation_set(operation, 10, 4, 3);
    return nullptr;
}
ml_error_stack *bp_handle_store_parsed_create(bp_session_handle_t *, void *, ml_log *,
                                              bp_store_parsed_handle_t **) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}
ml_error_stack *bp_handle_store_parsed_destroy(bp_store_parsed_handle_t *, ml_log *) { return nullptr; }
bp_session_handle_t *bp_handle_store_parsed_get_session_handle(const bp_store_parsed_handle_t *) {
    return nullptr;
}
ml_error_stack *bp_handle_store_parsed_increment_references(bp_session_handle_t *, ml_log *, const void *,
                                                            uint64_t, uint32_t count, bool, bool, bool,
                                                            bp_statistics_operation_t *result) {
    if (ml_error_stack *e = fake::failure("increment")) return e;
    // The requested count is echoed as the first value, so a test can see that it was passed
    // through; the list of references is not examined.
    bp_statistics_operation_set(result, count, 0, 0);
    return nullptr;
}

// ---- retrieve and query dispatch ---------------------------------------------------

ml_error_stack *bp_handle_retrieve_stream_create(bp_session_handle_t *session, ml_log *, const void *,
                                                 uint64_t, uint32_t, bool colocated, ml_observe *,
                                                 bp_retrieve_stream_handle_t **out) {
    // A failed open leaves the shared position and the stream count alone; a successful one starts
    // reading at 0.
    if (ml_error_stack *e = fake::failure("open")) return e;
    auto *h = new bp_retrieve_stream_handle_t{};
    h->magic1 = BP_RETRIEVE_STREAM_HANDLE_MAGIC1;
    h->session = session;
    h->colocated = colocated;
    h->magic2 = BP_RETRIEVE_STREAM_HANDLE_MAGIC2;
    fake::engine().streams_alive++;
    fake::engine().position = 0;
    *out = h;
    return nullptr;
}
void bp_handle_retrieve_stream_check(const bp_retrieve_stream_handle_t *) {}
uint64_t bp_handle_retrieve_stream_get_length(const bp_retrieve_stream_handle_t *) {
    return fake::engine().blob.size();
}
ml_error_stack *bp_handle_retrieve_stream_seek(bp_retrieve_stream_handle_t *, ml_log *, uint64_t offset) {
    if (ml_error_stack *e = fake::failure("seek")) return e;
    // Seeking exactly to the end is allowed. With a blob of 5 bytes, offset 5 succeeds and the
    // stream is then at its end, while offset 6 fails and the position stays where it was.
    if (offset > fake::engine().blob.size())
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Seek beyond the end.");
    fake::engine().position = offset;
    return nullptr;
}
uint64_t bp_handle_retrieve_stream_tell(const bp_retrieve_stream_handle_t *) {
    return fake::engine().position;
}
bool bp_handle_retrieve_stream_is_at_end(const bp_retrieve_stream_handle_t *) {
    return fake::engine().position >= fake::engine().blob.size();
}
bool bp_handle_retrieve_stream_test_flag(const bp_retrieve_stream_handle_t *, uint32_t) { return false; }
ml_error_stack *bp_handle_retrieve_stream_read(bp_retrieve_stream_handle_t *, ml_log *, void *buffer,
                                               uint64_t length, uint64_t *read) {
    if (ml_error_stack *e = fake::failure("read")) return e;
    fake::Engine &f = fake::engine();
    // Never more than 1000 bytes at once: callers must cope with short reads.
    uint64_t n = std::min<uint64_t>({length, f.blob.size() - f.position, 1000});
    memcpy(buffer, f.blob.data() + f.position, n);
    f.position += n;
    *read = n;
    return nullptr;
}
ml_error_stack *bp_handle_retrieve_stream_read_shared_memory(bp_retrieve_stream_handle_t *, const rope *,
                                                             uint32_t, uint64_t, uint64_t, uint64_t *) {
    // On success neither the rope, the position nor the caller's count of bytes read is touched.
    return fake::failure("read shared memory");
}
ml_error_stack *bp_handle_retrieve_stream_buffer_create(bp_retrieve_stream_handle_t *, void *, uint32_t,
                                                        uint64_t, uint64_t, uint32_t, const rope *,
                                                        void **) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}
void bp_handle_retrieve_stream_buffer_release(bp_retrieve_stream_handle_t *, void *) {}
ml_error_stack *bp_handle_retrieve_stream_request_issue_list(bp_retrieve_stream_handle_t *, void *) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}
ml_error_stack *bp_handle_retrieve_stream_request_next(bp_retrieve_stream_handle_t *, uint64_t, ml_log *,
                                                       void **) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}
ml_error_stack *bp_handle_retrieve_stream_request_cancel(bp_retrieve_stream_handle_t *, uint64_t) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}
ml_error_stack *bp_handle_retrieve_stream_check_final_hash(bp_retrieve_stream_handle_t *, ml_log *,
                                                           const uint8_t *, const uint8_t *, uint64_t) {
    return nullptr;
}
ml_error_stack *bp_handle_retrieve_stream_destroy(bp_retrieve_stream_handle_t *h, ml_log *) {
    // As with store streams, the handle is gone even when the scripted "close" error is returned.
    fake::engine().streams_alive--;
    delete h;
    return fake::failure("close");
}
ml_error_stack *bp_handle_retrieve_file(bp_session_handle_t *, ml_log *, bp_statistics_t *, const void *,
                                        uint64_t, const bp_file_spec_t *file, bool check, ml_observe *) {
    fake::engine().last_file = file->path;
    fake::engine().last_check = check;
    // Success writes no file; a test learns only which path and check flag arrived. The random
    // access variant below uses the same script name but leaves last_check at its earlier value.
    return fake::failure("retrieve file");
}
ml_error_stack *bp_handle_retrieve_file_random_access(bp_session_handle_t *, ml_log *, bp_statistics_t *,
                                                      const void *, uint64_t, const bp_file_spec_t *file,
                                                      uint64_t, uint64_t, ml_observe *) {
    fake::engine().last_file = file->path;
    return fake::failure("retrieve file");
}
ml_error_stack *bp_handle_retrieve_file_on_server(bp_session_handle_t *, ml_log *, const void *, uint64_t,
                                                  const bp_file_spec_t *file, bool, uint64_t, uint64_t,
                                                  bool check) {
    fake::engine().last_file = file->path;
    fake::engine().last_check = check;
    // Has its own script name, so a failure planted for the client-side file retrieve does not
    // fire here.
    return fake::failure("retrieve file on server");
}
ml_error_stack *bp_handle_query_blob(bp_session_handle_t *, ml_log *, const void *, uint64_t,
                                     bp_query_blob_result_t *out) {
    *out = bp_query_blob_result_t{1, fake::engine().blob.size(), {0, 0, 0, 0}, 0};
    return nullptr;
}
ml_error_stack *bp_handle_query_blob_length(bp_session_handle_t *, ml_log *, const void *, bool *found,
                                            uint64_t *length) {
    *found = true;
    *length = fake::engine().blob.size();
    return nullptr;
}
ml_error_stack *bp_query_blob(bp_transaction_t *, ml_log *, const void *, uint64_t, bp_query_blob_result_t *) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}
ml_error_stack *bp_query_blob_length(bp_transaction_t *, ml_log *, const void *, bool *, uint64_t *) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Not scripted.");
}

namespace fake {

// An opened handle with a started session, over a client that looks
// connected to a server with the given features; the tag width is the
// default settings' (16 bytes).
struct Session {
    _bfst2_handle_t *handle = nullptr;
    _bfst2_session_t *session = nullptr;
    bp_client_t *saved = nullptr;
    bp_session_handle_t *engine_session = nullptr;

    explicit Session(uint32_t feature_bits) {
        // Clears scripts, recorded values and counters left by an earlier test. Anything scripted
        // before this point is lost.
        engine() = Engine{};
        // This only creates the handle. The opened state, the client and the session are put in
        // place by hand below, so the normal open and session start are never run.
        EXPECT_EQ(bfst2_handle_create_remote("127.0.0.1", 1062, 0, BFST2_SECURITY_METHOD_NONE, "vs", "", 0,
                                             &handle, nullptr),
                  BFST2_SUCCESS);
        saved = handle->handle->client;
        bp_server_features_t *features = bp_server_features_create(nullptr, 0, nullptr);
        features->bits = feature_bits;
        // The replacement client carries the feature bits chosen by the test, so code that asks
        // the client for server features sees exactly those.
        handle->handle->client =
            bp_client_create_connected(nullptr, nullptr, "", features, "", 0, bp_settings_create());
        handle->state = BFST2_HANDLE_STATE_OPENED;
        // The engine session is filled in directly, with both magic values set and its client
        // pointer equal to the handle's current client, which is why it is built after the swap.
        engine_session = new bp_session_handle_t{};
        engine_session->magic1 = BP_SESSION_HANDLE_MAGIC1;
        engine_session->handle = handle->handle;
        engine_session->type = BP_SESSION_HANDLE_TYPE_REMOTE;
        engine_session->client = handle->handle->client;
        engine_session->magic2 = BP_SESSION_HANDLE_MAGIC2;
        // The session shares the mutex of its handle and does not own it; the destructor deletes
        // only the session structure.
        session = new _bfst2_session_t{BFST2_SESSION_MAGIC1, handle, handle->mutex,
                                       BFST2_SESSION_STATE_STARTED, engine_session, BFST2_SESSION_MAGIC2};
        // Set by hand because the session was not started through the API; the destructor clears
        // it before destroying the handle.
        handle->has_session = 1;
    }
    ~Session() {
        // Checked before the session is deleted. A test has to destroy its contexts first, as one
        // still open would keep the session in another state than started.
        EXPECT_EQ(session->state, BFST2_SESSION_STATE_STARTED) << "a context was left behind";
        delete session;
        delete engine_session;
        // The handle is returned to a state without session or connection, so that the destroy
        // call below can be expected to succeed.
        handle->has_session = 0;
        handle->state = BFST2_HANDLE_STATE_DISCONNECTED;
        bp_client_t *client = handle->handle->client;
        // The flag is cleared before the client is destroyed because there is no real connection
        // behind it to close.
        client->connected = 0;
        bp_client_destroy(client);
        handle->handle->client = saved;
        EXPECT_EQ(bfst2_handle_destroy(handle, 0, nullptr), BFST2_SUCCESS);
        // Covers store and retrieve streams alike, and comes last so that the whole teardown has
        // run even when the check fails.
        EXPECT_EQ(engine().streams_alive, 0) << "an engine stream was left behind";
    }
};

using bfst2_testing::call;
using bfst2_testing::Outcome;

}  // namespace fake
