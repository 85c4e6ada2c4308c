// Liberate through a session handle: the handle liberate object and the
// client transactions of the "Liberate" conversation.
#include "blockpool/engine/bp_trans_liberate.h"

#include <string.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_runners.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Runs a liberate through one handle object, whichever side the Blockpool is on: each handle call
// checks the object, then passes to the local run or to a client transaction on the session's
// connection. Remote calls share the path write request, exchange end marks, read the error record
// and, where wanted, the status record, then move to the next transaction. The finished flag gates
// remote status, cancel and finish, so they send nothing unless a start succeeded and no finish
// has followed. The record kept in the handle answers status from then on.
bool is_remote(const bp_handle_liberate_t *l) {
    return bp_session_handle_get_type(l->session) == BP_SESSION_HANDLE_TYPE_REMOTE;
}

transact_t *client_transaction(const bp_handle_liberate_t *l) {
    return bp_client_get_transaction(bp_session_handle_get_client(l->session));
}

// --- Client --------------------------------------------------------------

ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    // The transport error is consumed here and replaced by the transaction's own exception error,
    // so callers can return the result directly and must not touch e again.
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

// Sends this side's EOT, waits for the server's and reads its error record
// from channel 1. The result is the failure of the exchange itself;
// *received the server's error. A server that does not offer the
// conversation refuses it with the session's reply error instead (a code
// on channel 0, its text on channel 1), which is read as such.
ml_error_stack *exchange(transact_t *t, ml_error_stack **received) {
    *received = nullptr;
    // Our EOT has to go out before the wait, since the server's closing reply answers a completed
    // request.
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    // Bytes on channel 0 select the refusal form. An ordinary reply leaves that channel empty and
    // is read from channel 1 further down.
    if (tr_available(t, 0) != 0) {
        uint8_t code[4];
        if (tr_available(t, 0) != sizeof code || tr_read(t, 0, code, sizeof code) != sizeof code)
            return bp_trans_malformed_reply("Malformed error code returned by server.");
        std::string message(tr_available(t, 1), '\0');
        message.resize(tr_read(t, 1, message.data(), message.size()));
        // Code 0 or an empty text is rejected, so a refusal can't be passed on as an error stack
        // without a code or a reason.
        if (ml_load_be_n(code, 4) == 0 || message.empty())
            return bp_trans_malformed_reply("Malformed error stack returned by server.");
        *received = ml_error_stack_create(int32_t(ml_load_be_n(code, 4)), "%s", message.c_str());
        // The exchange itself worked, hence no error as the result; the refusal travels in
        // *received, and callers have to look at both.
        return nullptr;
    }
    e = bp_trans_read_error_record(t, 1, received);
    if (e != nullptr) bp_trans_mark_network_lost(&e);
    return e;
}

// The status record of channel 2: u32 length (at least 56), then seven
// u64; bytes past the seventh are dropped.
ml_error_stack *read_status(transact_t *t, bp_liberate_status_t *out) {
    const uint64_t available = tr_available(t, 2);
    uint8_t head[4];
    if (available < sizeof head || tr_read(t, 2, head, sizeof head) != sizeof head)
        return bp_trans_malformed_reply("Incomplete liberate status returned.");
    const uint64_t length = ml_load_be_n(head, 4);
    // The subtraction can't wrap because at least 4 bytes were available above. With 60 bytes
    // available a length of 56 passes (60 - 4 = 56), while 57 is refused as incomplete.
    if (length < BP_LIBERATE_STATUS_WIRE_LENGTH || available - sizeof head < length)
        return bp_trans_malformed_reply("Incomplete liberate status returned.");
    uint8_t body[BP_LIBERATE_STATUS_WIRE_LENGTH];
    if (tr_read(t, 2, body, sizeof body) != sizeof body)
        return bp_trans_malformed_reply("Incomplete liberate status returned.");
    // A longer record is accepted and its tail drained in pieces: length 600 leaves 544 bytes,
    // read as 256, 256 and 32. The length was checked against the available bytes, so the
    // announced size can't exceed what has arrived.
    for (uint64_t left = length - sizeof body; left != 0;) {
        uint8_t chunk[256];
        const uint64_t step = left < sizeof chunk ? left : sizeof chunk;
        if (tr_read(t, 2, chunk, step) != step) return bp_trans_malformed_reply("Incomplete liberate status returned.");
        left -= step;
    }
    // The state takes eight bytes on the wire but 32 bits in the struct; a larger value is refused
    // rather than cut down to some other state. *out is written only after this last check.
    const uint64_t state = ml_load_be_n(body, 8);
    if (state > UINT32_MAX) return bp_trans_malformed_reply("Malformed liberate status returned.");
    out->state = uint32_t(state);
    out->clusters_per_pass = ml_load_be_n(body + 8, 8);
    out->blobs_in_pool = ml_load_be_n(body + 16, 8);
    out->blobs_processed = ml_load_be_n(body + 24, 8);
    out->clusters_total = ml_load_be_n(body + 32, 8);
    out->clusters_processed = ml_load_be_n(body + 40, 8);
    out->passes = ml_load_be_n(body + 48, 8);
    return nullptr;
}

// One follow-up transaction; with out, the status record of a reply
// without error.
ml_error_stack *command_client(transact_t *t, uint32_t command, bp_liberate_status_t *out) {
    // Cleared before anything is sent, so every failure below leaves zeros. The handle passes its
    // own stored record here, which means a failed status or finish also wipes the previous
    // numbers.
    if (out != nullptr) *out = bp_liberate_status_t{};
    ml_error_stack *e = tr_write_u32(t, 1, command);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *result = nullptr;
    e = exchange(t, &result);
    // The status record is read only if neither the exchange nor the server reported an error,
    // because a failed reply need not carry one.
    if (e == nullptr && result == nullptr && out != nullptr) {
        bp_liberate_status_t status{};
        e = read_status(t, &status);
        if (e == nullptr) *out = status;
    }
    return bp_trans_client_next(t, ml_error_stack_keep_first(e, result));
}

}  // namespace

// --- Handle liberate -------------------------------------------------------

void bp_handle_liberate_check(const bp_handle_liberate_t *l) {
    ML_ASSERT(l != nullptr, "Liberate handle NULL check.");
    // Needed where ML_ASSERT returns to its caller: without it the magic checks below would read
    // through NULL.
    if (l == nullptr) return;
    ML_ASSERT(l->magic1 == BP_HANDLE_LIBERATE_MAGIC1, "Liberate handle mag1 check.");
    ML_ASSERT(l->magic2 == BP_HANDLE_LIBERATE_MAGIC2, "Liberate handle mag2 check.");
}

bp_handle_liberate_t *bp_handle_liberate_create(bp_session_handle_t *session) {
    const uint32_t type = bp_session_handle_get_type(session);
    if (type != BP_SESSION_HANDLE_TYPE_LOCAL && type != BP_SESSION_HANDLE_TYPE_REMOTE) {
        ML_FAIL("Invalid handle type!");
        return nullptr;
    }
    auto *l = new bp_handle_liberate_t{};
    l->magic1 = BP_HANDLE_LIBERATE_MAGIC1;
    l->session = session;
    // Only a local session gets a run object; for a remote one the pointer stays NULL and each
    // handle call branches on the session type before using it.
    if (type == BP_SESSION_HANDLE_TYPE_LOCAL) l->liberate = bp_liberate_create();
    l->status.state = BP_LIBERATE_IDLE;
    // Starting out as finished lets status on a remote object that was never started answer idle,
    // and makes cancel and finish succeed, all without touching the connection.
    l->finished = 1;
    l->magic2 = BP_HANDLE_LIBERATE_MAGIC2;
    return l;
}

ml_error_stack *bp_handle_liberate_start(bp_handle_liberate_t *l, ml_log *log, const uint32_t *clusters,
                                         size_t count, uint16_t flags) {
    bp_handle_liberate_check(l);
    // The log serves the local run only; the remote path below has no use for it.
    if (!is_remote(l))
        return bp_local_liberate_start(bp_session_handle_get_local(l->session), l->liberate, log, clusters, count,
                                       flags);
    l->finished = 0;
    // Drops the record of an earlier run, so its counts can't be taken for those of the new one.
    l->status = bp_liberate_status_t{};
    ml_error_stack *e = bp_trans_liberate_start_client(client_transaction(l), clusters, count, flags);
    // A failed start leaves no run on the server to talk to.
    if (e != nullptr) l->finished = 1;
    return e;
}

ml_error_stack *bp_handle_liberate_status(bp_handle_liberate_t *l, bp_liberate_status_t *out) {
    bp_handle_liberate_check(l);
    if (!is_remote(l)) {
        bp_liberate_get_status(l->liberate, out);
        return nullptr;
    }
    ml_error_stack *e = nullptr;
    // The stored record is copied out even when this call fails; it is all zeros then, since the
    // transaction clears it first.
    if (l->finished == 0) e = bp_trans_liberate_status_client(client_transaction(l), &l->status);
    *out = l->status;
    return e;
}

ml_error_stack *bp_handle_liberate_cancel(bp_handle_liberate_t *l) {
    bp_handle_liberate_check(l);
    if (!is_remote(l)) {
        bp_liberate_cancel(l->liberate);
        return nullptr;
    }
    // Cancel leaves the finished flag alone: it only asks the run to stop, and a finish must still
    // follow to collect its error and final status.
    if (l->finished != 0) return nullptr;
    return bp_trans_liberate_cancel_client(client_transaction(l));
}

ml_error_stack *bp_handle_liberate_finish(bp_handle_liberate_t *l) {
    bp_handle_liberate_check(l);
    if (!is_remote(l)) return bp_liberate_wait(l->liberate);
    // A repeated finish returns no error, so the run's own error is reported just once, by the
    // first call. The final record stays readable through status.
    if (l->finished != 0) return nullptr;
    // The server's run ends with this transaction whatever it answers.
    ml_error_stack *e = bp_trans_liberate_finish_client(client_transaction(l), &l->status);
    l->finished = 1;
    return e;
}

void bp_handle_liberate_destroy(bp_handle_liberate_t *l) {
    if (l == nullptr) return;
    bp_handle_liberate_check(l);
    // For a remote object this pointer is NULL. Nothing is sent to the server here, so a remote
    // run should be finished before its handle is destroyed.
    bp_local_liberate_destroy(l->liberate);
    // Both marks are overwritten before the memory is released, so a stale pointer fails the
    // handle check for as long as the memory has not been reused.
    l->magic1 = BP_HANDLE_LIBERATE_DEAD;
    l->magic2 = BP_HANDLE_LIBERATE_DEAD;
    delete l;
}

// --- Client transactions -----------------------------------------------------

ml_error_stack *bp_trans_liberate_start_client(transact_t *t, const uint32_t *clusters, size_t count,
                                               uint16_t flags) {
    // An empty array must not get through: on the wire a count of 0 is what a NULL array sends, so
    // a request for no clusters would become one for every cluster.
    if (clusters != nullptr && count == 0) {
        ML_FAIL("Zero length array.");
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Zero length array.");
    }
    const uint64_t n = clusters != nullptr ? count : 0;
    // An eight-byte count, then four bytes per cluster, all big-endian. Three clusters make 8 + 12
    // = 20 bytes, the last starting at offset 16.
    std::vector<uint8_t> list(8 + 4 * n);
    ml_store_be64(list.data(), n);
    for (uint64_t i = 0; i < n; i++) ml_store_be32(list.data() + 8 + 4 * i, clusters[i]);
    // The writes are chained so that the first failure skips the rest and ends in the transport
    // error.
    ml_error_stack *e = tr_write_string_eoc(t, 0, "Liberate");
    if (e == nullptr) e = tr_write(t, 3, list.data(), list.size());
    if (e == nullptr) e = tr_write_u16(t, 2, flags);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *result = nullptr;
    // The start reply has no status record, so only the error is collected; the first numbers come
    // from a later status transaction.
    e = exchange(t, &result);
    return bp_trans_client_next(t, ml_error_stack_keep_first(e, result));
}

ml_error_stack *bp_trans_liberate_status_client(transact_t *t, bp_liberate_status_t *out) {
    return command_client(t, BP_LIBERATE_COMMAND_STATUS, out);
}

ml_error_stack *bp_trans_liberate_cancel_client(transact_t *t) {
    // No output record is passed, because a cancel reply carries only the error record.
    return command_client(t, BP_LIBERATE_COMMAND_CANCEL, nullptr);
}

ml_error_stack *bp_trans_liberate_finish_client(transact_t *t, bp_liberate_status_t *out) {
    return command_client(t, BP_LIBERATE_COMMAND_FINISH, out);
}

// --- Server half ---------------------------------------------------------------
