// Server halves of "DeleteBLOB" and "defrag" (see the header).
#include "blockpool/protocol/bp_trans_delete_server.h"

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_maint_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// The text of a short request channel (at most 255 bytes are looked at).
std::string read_text(transact_t *t, uint16_t channel) {
    char text[255];
    return std::string(text, tr_read(t, channel, text, sizeof text));
}

// Ends the transaction after the reply and moves to the next one; the
// result of a server half.
int finish(transact_t *t) { return bp_trans_server_finish(t) ? 0 : 2; }

}  // namespace

int bp_trans_delete_blob_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                bp::StoreSession *session) {
    ML_LOG(log, ml_log_level::Debug, "%s.", "DeleteBLOB");
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    // The whole request is awaited first, so the length checks below see complete channels and not
    // a part still on its way.
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    uint8_t count[4];
    // Exactly four bytes are accepted: a count of three or five is refused before anything is read
    // as a number.
    if (tr_available(t, 2) != 4 || tr_read(t, 2, count, 4) != 4) {
        ML_LOG(log, ml_log_level::Severe, "Error retrieving reference count.");
        bp_trans_server_finish(t);
        return 2;
    }
    // Big-endian: the bytes 0, 0, 1, 2 give 258.
    const uint32_t references = uint32_t(count[0]) << 24 | uint32_t(count[1]) << 16 | uint32_t(count[2]) << 8 | count[3];
    // The two options treat other texts differently: an empty channel 3 leaves this one off, while
    // an empty channel 4 turns waiting on.
    const bool ignore_compact_disabled = read_text(t, 3) == "Yes";
    const bool wait = read_text(t, 4) != "No";
    const uint64_t width = maintenance->tag_width(session);
    uint8_t tag[256];
    // The buffer may take more than the session's width, so an overlong tag shows: with a width of
    // 20, a tag of 21 bytes gives got = 21 and is refused. The test for zero keeps an empty tag
    // from matching a width of 0.
    const uint64_t got = tr_read(t, 1, tag, sizeof tag);
    if (got != width || width == 0 || width > BP_TAG_WIDTH_MAX) {
        ML_LOG(log, ml_log_level::Severe, "The server received a malformed tag.");
        bp_trans_server_finish(t);
        return 2;
    }
    ml_error_stack *error =
        maintenance
            ->delete_blob(session, log, tr_get_observe(t), tag, references, ignore_compact_disabled, wait, &statistics)
            .release();
    // The statistics are written before the reply ends the transaction, and only for a delete that
    // succeeded and filled them in.
    if (error == nullptr && statistics.valid) {
        ml_error_stack_drop(tr_write_u64(t, 2, statistics.input_bytes));
        ml_error_stack_drop(tr_write_u64(t, 2, statistics.unique_before));
        ml_error_stack_drop(tr_write_u64(t, 2, statistics.unique_after));
        if (ml_error_stack *f = tr_flush(t, 2)) {
            ml_error_stack_drop(f);
            return 2;
        }
    }
    // A failed delete is an answer like any other: the client gets the error, and the result is
    // still 0 if the move to the next transaction works.
    bp_trans_server_reply(t, log, error);
    return finish(t);
}

int bp_trans_defrag_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance, bp::StoreSession *session) {
    ml_error_stack *e = tr_wait_eot(t);
    uint32_t sub_tree = 0;
    // Each step runs only while e is empty, so the number is read only once exactly four bytes are
    // known to be there.
    if (e == nullptr && tr_available(t, 1) != 4)
        e = ml_error_stack_create(BP_ERROR_NETWORK, "Error retrieving BLOB sub-tree number.");
    if (e == nullptr) e = tr_read_u32(t, 1, &sub_tree);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        ml_error_stack_drop(e);
        bp_trans_server_finish(t);
        return 2;
    }
    const ml::Error error = maintenance->defragment(session, log, tr_get_observe(t), sub_tree);
    // The record is written for success too, with a null error, because it is the whole reply. The
    // error object keeps ownership, so get() only lends the pointer.
    e = bp_trans_write_error_record(t, 0, error.get());
    // A failed defragmentation is logged but does not end the connection; only a failure to send
    // the reply or move on returns 2.
    if (error) bp_trans_log_error(log, error.get());
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        ml_error_stack_drop(e);
        return 2;
    }
    return 0;
}

int bp_trans_delete_blob_half(const bp_server_session_call_t *call) {
    // The starting value is returned only if the helper yields no maintenance and leaves the
    // result untouched.
    int result = 1;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_DELETE_BLOB, &result);
    return m != nullptr ? bp_trans_delete_blob_server(call->transaction, call->log, m, call->session) : result;
}

int bp_trans_defrag_half(const bp_server_session_call_t *call) {
    int result = 1;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_DEFRAG, &result);
    return m != nullptr ? bp_trans_defrag_server(call->transaction, call->log, m, call->session) : result;
}
