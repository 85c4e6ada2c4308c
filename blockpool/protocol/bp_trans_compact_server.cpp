// Compact transaction's server half (see the header).
#include "blockpool/protocol/bp_trans_compact_server.h"

#include <string.h>

#include <memory>

#include "blockpool/protocol/bp_maint_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

// Any status other than 'S' is shown as "Stopped". The entry stays until serve() removes it.
void set_status(transact_t *t, uint8_t status) {
    ml_observe_set(tr_get_observe(t), "Compact Status", status == 'S' ? "Started" : "Stopped");
}

// The flush sends the single byte at once, since the client waits for it as the answer to its
// command. serve() takes a failure here as a lost connection.
ml_error_stack *send_status(transact_t *t, uint8_t status) {
    set_status(t, status);
    ml_error_stack *e = tr_write(t, 0, &status, 1);
    if (e == nullptr) e = tr_flush(t, 0);
    return e;
}

// The values go to channels 3, 4 and 5 in array order, and the first failure ends the loop.
ml_error_stack *send_statistics(transact_t *t, bp::CompactRun *run) {
    bp_compact_stat stat{};
    ml_error_stack *e = run->statistics(&stat).release();
    if (e != nullptr) return e;
    const uint64_t values[3] = {stat.clusters_compacted, stat.clusters_remaining, stat.bytes_reclaimed};
    for (uint16_t i = 0; i < 3 && e == nullptr; ++i) {
        e = tr_write_u64(t, uint16_t(3 + i), values[i]);
        if (e == nullptr) e = tr_flush(t, uint16_t(3 + i));
    }
    return e;
}

// The compaction steered by the client; *lost when the connection failed.
ml_error_stack *serve(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance, bp::StoreSession *session,
                      uint32_t flags, bool *lost) {
    *lost = false;
    std::unique_ptr<bp::CompactRun> run;
    ml_error_stack *error = maintenance->compact(session, log, tr_get_observe(t), flags, &run).release();
    if (error != nullptr) return error;
    // A run begins paused: no batch is compacted until the client sends 'S'.
    uint8_t status = 'P';
    for (;;) {
        if (error != nullptr || tr_eot_received(t)) break;
        // Paused, the service waits for the client; running, it only takes
        // what has arrived.
        bool ready = false;
        ml_error_stack *e = tr_wait_receive(t, status == 'P' ? int64_t(BP_TRANS_COMPACT_PAUSED_WAIT_US) : 0, &ready);
        if (e != nullptr) {
            *lost = true;
            error = e;
            break;
        }
        uint8_t command = 0;
        // Takes all waiting commands before the next batch. If 'S' and 'P' arrive together, both
        // are answered, status ends as 'P' and no batch runs in this turn.
        while (error == nullptr && tr_read(t, 2, &command, 1) == 1) {
            if (command == 'S' || command == 'P') {
                if ((e = send_status(t, command)) != nullptr) *lost = true;
                error = e;
                status = command;
            } else if (command == 'T') {
                error = send_statistics(t, run.get());
            } else {
                // Ends the loop and becomes the reply error; a byte 'X' is reported as code 88.
                error = ml_error_stack_create(-1, "Server received unknown control code %u.", unsigned(command));
            }
        }
        // One batch per turn, so a pause or the client's EOT is noticed between batches.
        if (error == nullptr && status == 'S') {
            bool done = false;
            error = run->step(&done).release();
            if (error == nullptr && done) {
                // Back to paused rather than out of the loop: the client can still ask for
                // statistics or send 'S' again, and only its EOT ends the transaction.
                status = 'P';
                if ((error = send_status(t, status)) != nullptr) *lost = true;
            }
        }
    }
    ml_error_stack_drop(ml_observe_remove(tr_get_observe(t), "Compact Status"));
    // The run is finished even after an error, and before the caller replies. The earlier error
    // takes precedence over one from finish().
    return ml_error_stack_keep_first(error, run->finish().release());
}

}  // namespace

int bp_trans_compact_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                            bp::StoreSession *session) {
    // Receives until channel 0 is complete or the client has ended the transaction, so the flags
    // are read only after that.
    ml_error_stack *wait = nullptr;
    while (wait == nullptr && !tr_eoc_received(t, 0) && !tr_eot_received(t)) wait = tr_receive(t);
    if (wait != nullptr) {
        ml_error_stack_drop(wait);
        return 2;
    }
    char flags_text[256];
    // One byte is held back for the terminator.
    const uint64_t n = tr_read(t, 1, flags_text, sizeof flags_text - 1);
    flags_text[n] = '\0';
    // A 'K' anywhere among the n bytes received sets the flag, whatever stands around it.
    const uint32_t flags = memchr(flags_text, 'K', n) != nullptr ? 1 : 0;
    bool connection_lost = false;
    ml_error_stack *error = serve(t, log, maintenance, session, flags, &connection_lost);
    // With the connection gone no reply can be delivered, so the error is only logged.
    if (connection_lost) {
        bp_trans_log_error(log, error);
        ml_error_stack_drop(error);
        return 2;
    }
    if (error != nullptr) bp_trans_log_error(log, error);
    bp_trans_reply_error(t, error, 1, 2);
    ml_error_stack_drop(error);
    ml_error_stack *e = tr_send_eot(t);
    // The client's own EOT must have arrived before the move to the next transaction; it usually
    // has, since it is what ends serve().
    if (e == nullptr && !tr_eot_received(t)) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    return 0;
}

// Without a maintenance object the helper has already set the result to return.
int bp_trans_compact_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANS_COMPACT_ID, &result);
    return m == nullptr ? result : bp_trans_compact_server(call->transaction, call->log, m, call->session);
}
