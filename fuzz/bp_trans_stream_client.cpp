// Fuzz harness: the StreamBLOB client's reply readers over an in-memory
// transaction. The first input byte picks the sub-command the client runs
// after its open; the rest is a list of peer steps (a step byte: bits 0-4
// the channel, bits 6-7 the kind: 0 write the next length byte's bytes,
// 1 end of channel, 2 end of transaction). Then the peer's side of the
// connection closes, so no wait is longer than the data. Whatever the
// peer sent, the client returns: a read never reports more than it asked
// and a completed request never more than its buffer holds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"

namespace {

// The same feature list goes into the connection for every input, on reading and writing streams
// alike, so the input varies the sub-command and the peer's bytes but not the features the client
// believes in.
const char kFeatures[] =
    "BP_SERVER_FEATURES_TAG_AND_FINISH,BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS,"
    "BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE";

// Runs ops 0 to 3 on a stream opened for reading. An error stack is a normal outcome of a
// malformed reply, so it is dropped; only a count or length beyond what was asked for aborts.
void run(bp_transaction_stream_t *s, uint8_t op) {
    uint8_t buffer[64];
    // Starts at zero so that the bound checks below still have a defined value to test when a call
    // fails without setting it.
    uint64_t n = 0;
    rope *name = rope_create_cstr("/corvane_fuzz_none");
    switch (op) {
        case 0:
            ml_error_stack_drop(bp_trans_stream_read(s, buffer, sizeof buffer, &n));
            if (n > sizeof buffer) abort();
            if (!bp_trans_stream_is_closed(s)) ml_error_stack_drop(bp_trans_stream_read(s, buffer, 7, &n));
            if (n > 7) abort();
            break;
        case 1:
            ml_error_stack_drop(bp_trans_stream_read_shared_memory(s, name, 1, 0, 32, &n));
            if (n > 32) abort();
            break;
        case 2: {
            // One request for each buffer type, both for 16 bytes, so the peer's reply can be
            // matched against either kind while both are outstanding.
            bp_retrieve_stream_request_t *list[2] = {
                bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(16), 0, 16),
                bp_retrieve_stream_request_create(bp_stream_buffer_create_shared_memory(1, name, 16), 0, 16)};
            ml_error_stack *e = bp_trans_stream_request_issue_list(s, list, 2);
            // When issuing fails, both requests still belong to the harness and are destroyed
            // here; the break then leaves the switch, skipping the rounds and the cancel. After
            // success the harness destroys only what bp_trans_stream_request_next hands back.
            if (e != nullptr) {
                ml_error_stack_drop(e);
                for (auto *q : list) bp_retrieve_stream_request_destroy(q);
                break;
            }
            // Three rounds for two requests: if rounds 0 and 1 each complete one, round 2 asks
            // with none left. The closed test is repeated because a round may end the stream.
            for (int i = 0; i < 3 && !bp_trans_stream_is_closed(s); ++i) {
                bp_retrieve_stream_request_t *done = nullptr;
                ml_error_stack_drop(bp_trans_stream_request_next(s, 0, &done));
                if (done != nullptr) {
                    // Only the memory request is held to the room in its buffer; the buffer type
                    // has to be asked because either request may come back first.
                    if (bp_retrieve_stream_request_get_result_length(done) >
                            bp_stream_buffer_get_available(bp_retrieve_stream_request_get_buffer(done)) &&
                        bp_stream_buffer_get_type(bp_retrieve_stream_request_get_buffer(done)) ==
                            BP_STREAM_BUFFER_MEMORY)
                        abort();
                    bp_retrieve_stream_request_destroy(done);
                }
            }
            if (!bp_trans_stream_is_closed(s)) ml_error_stack_drop(bp_trans_stream_request_cancel(s, 5));
            break;
        }
        case 3:
            ml_error_stack_drop(bp_trans_stream_seek(s, 3));
            break;
        default:
            break;
    }
    rope_destroy(name);
}

// Runs ops 4 to 9 on a stream opened for writing, then tries to finish it. The one tag array
// serves as the source tag of op 4 and is also passed to the get-tag and finish calls.
void run_write(bp_transaction_stream_t *s, uint8_t op) {
    uint8_t tag[32] = {};
    uint64_t n = 0;
    bool corrupt = false;
    rope *name = rope_create_cstr("/corvane_fuzz_none");
    switch (op) {
        case 4:
            ml_error_stack_drop(bp_trans_stream_write_from_tag(s, tag, s->tag_width, false, 0, 10, &n, &corrupt));
            if (n > 10) abort();
            break;
        case 5:
            ml_error_stack_drop(bp_trans_stream_get_tag(s, tag));
            break;
        case 6: {
            bp_statistics_operation_t st;
            bp_statistics_operation_init(&st);
            ml_error_stack_drop(bp_trans_stream_get_operation_statistics(s, &st));
            break;
        }
        case 7:
            ml_error_stack_drop(bp_trans_stream_release_shared_memory(s, name));
            break;
        case 8:
            ml_error_stack_drop(bp_trans_stream_write_shared_memory(s, name, 1, 0, 8));
            break;
        // Reached by op 9 alone, since the caller sends 4 to 9 here and 4 to 8 have their own
        // cases.
        default:
            ml_error_stack_drop(bp_trans_stream_write(s, "abc", 3));
            break;
    }
    // Finish reads its reply from whatever the sub-command left of the peer's data, so one input
    // can exercise both readers.
    if (!bp_trans_stream_is_closed(s)) ml_error_stack_drop(bp_trans_stream_finish(s, tag));
    rope_destroy(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The remainder spreads all byte values over ten ops: 23 gives 3, a seek on a reading stream,
    // and 27 gives 7, a shared-memory release on a writing one.
    uint8_t op = data[0] % 10;
    fuzz_transact::Pair pair;
    transact_t *me = pair.me;
    // The peer's steps are all played before the client sends anything, so they must begin with an
    // acceptable reply to the open for a sub-command to run at all.
    fuzz_transact::play_steps(pair.peer, data + 1, size - 1);
    pair.close_peer();

    bp_settings_t *settings = bp_settings_create();
    bp_server_features_t *features = bp_server_features_create(nullptr, 0, kFeatures);
    bp_trans_stream_connection_t connection;
    connection.transaction = me;
    connection.features = features;
    connection.settings = settings;
    // Decides mode, access and tag together: a reading stream opens with a tag, a writing one is
    // created with a null tag.
    bool read = op < 4;
    uint8_t tag[32] = {};
    bp_transaction_stream_t *s = nullptr;
    ml_error_stack *e = bp_trans_stream_open(
        &connection, read ? BP_TRANS_STREAM_MODE_OPEN : BP_TRANS_STREAM_MODE_CREATE,
        read ? BP_TRANS_STREAM_ACCESS_READ : BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1,
        read ? tag : nullptr, &s);
    if (e == nullptr) {
        if (read) {
            run(s, op);
        } else {
            run_write(s, op);
        }
        // Abort is only for a stream still open, but destroy is needed either way. Both come
        // before the features and settings are destroyed, as the stream was opened on a connection
        // pointing to them.
        if (!bp_trans_stream_is_closed(s)) ml_error_stack_drop(bp_trans_stream_abort(s));
        bp_trans_stream_destroy(s);
    }
    ml_error_stack_drop(e);
    bp_server_features_destroy(features);
    bp_settings_destroy(settings);
    return 0;
}
