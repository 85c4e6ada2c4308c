// Liberate conversation's server half (see the header).
#include "blockpool/protocol/bp_trans_liberate_server.h"

#include <string.h>

#include <memory>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_maint_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_byte_order.h"

namespace {

// The follow-up transactions wait this long for a parcel before they look
// for a termination request again.
constexpr int64_t SERVICE_WAIT_US = 10000000;

// The record is 60 bytes: the u32 length 56, which does not count itself, then seven u64 of 8
// bytes each, all big-endian.
void encode_status(const bp_liberate_status_t &s, uint8_t out[4 + BP_LIBERATE_STATUS_WIRE_LENGTH]) {
    ml_store_be32(out, BP_LIBERATE_STATUS_WIRE_LENGTH);
    // The order here is the wire order. The reader knows a member by its position only.
    const uint64_t members[7] = {s.state,          s.clusters_per_pass,  s.blobs_in_pool, s.blobs_processed,
                                 s.clusters_total, s.clusters_processed, s.passes};
    for (int i = 0; i < 7; i++) ml_store_be64(out + 4 + 8 * i, members[i]);
}

// Writes error (may be NULL) as the error record of channel 1, logs and
// destroys it.
void reply_record(transact_t *t, ml_log *log, ml_error_stack *error) {
    // Takes ownership of error, so callers must not touch it afterwards. NULL is written too,
    // because the client expects an error record in each reply.
    if (error != nullptr) bp_trans_log_error(log, error);
    ml_error_stack_drop(bp_trans_write_error_record(t, 1, error));
    ml_error_stack_drop(error);
}

void reply_status(transact_t *t, const bp_liberate_status_t &s) {
    uint8_t record[4 + BP_LIBERATE_STATUS_WIRE_LENGTH];
    encode_status(s, record);
    ml_error_stack_drop(tr_write(t, 2, record, sizeof record));
}

// The start request once the client's EOT came: the cluster list of
// channel 3 (u64 count, that many u32; a count of 0 is every cluster) and
// the u16 flag of channel 2. The count is believed only when channel 3
// holds exactly the bytes it announces.
ml_error_stack *read_start(transact_t *t, std::vector<uint32_t> *clusters, uint16_t *flags) {
    // Both channels are read after the EOT, so the available bytes are the whole list. Three
    // clusters, for example, make 20 bytes: 8 for the count and 12 for the numbers.
    const uint64_t available = tr_available(t, 3);
    uint8_t head[8];
    if (available < sizeof head || tr_read(t, 3, head, sizeof head) != sizeof head)
        return ml_error_stack_create(BP_ERROR_PROTOCOL, "The liberate request holds no cluster count.");
    const uint64_t count = ml_load_be_n(head, 8);
    const uint64_t rest = available - sizeof head;
    // Divides the bytes instead of multiplying the count: a count of 2^62 times 4 would wrap to 0
    // and match an empty list.
    if (rest % 4 != 0 || rest / 4 != count)
        return ml_error_stack_create(BP_ERROR_PROTOCOL,
                                     "The liberate request announces %lu clusters but carries %lu bytes of cluster "
                                     "numbers.",
                                     (unsigned long)count, (unsigned long)rest);
    // Sized by the bytes that arrived, so a large announced count alone cannot force an
    // allocation.
    std::vector<uint8_t> bytes(rest);
    if (rest != 0 && tr_read(t, 3, bytes.data(), rest) != rest)
        return ml_error_stack_create(BP_ERROR_PROTOCOL, "The liberate request's cluster numbers are incomplete.");
    clusters->resize(count);
    for (uint64_t i = 0; i < count; i++) (*clusters)[i] = uint32_t(ml_load_be_n(bytes.data() + 4 * i, 4));
    uint8_t flag[2];
    if (tr_available(t, 2) != sizeof flag || tr_read(t, 2, flag, sizeof flag) != sizeof flag)
        return ml_error_stack_create(BP_ERROR_PROTOCOL, "The liberate request holds no valid flags.");
    *flags = uint16_t(ml_load_be_n(flag, 2));
    return nullptr;
}

// Ends a run whose conversation broke: cancel, wait, destroy. The errors
// are merged keep-first and logged; the connection is aborted.
int abandon(std::unique_ptr<bp::LiberateRun> l, ml_log *log, ml_error_stack *error) {
    // The cancel comes before finish(), which would otherwise wait for a run nobody told to stop.
    // The caller's error goes first and so survives as the cause.
    ml_error_stack *e = ml_error_stack_keep_first(error, l->cancel().release());
    ML_LOG(log, ml_log_level::Warning, "The liberate conversation ended before its finish: the run is cancelled.");
    e = ml_error_stack_keep_first(e, l->finish().release());
    l.reset();
    if (e != nullptr) bp_trans_log_error(log, e);
    ml_error_stack_drop(e);
    return 2;
}

// Serves the follow-up transactions of a started run.
int serve(transact_t *t, ml_log *log, std::unique_ptr<bp::LiberateRun> l) {
    // Owns the run until a finish command or a broken conversation; each return leaves it
    // destroyed.
    for (;;) {
        bool ready = false;
        // A timeout is no error: ready stays false and the loop goes round, after the termination
        // check.
        ml_error_stack *e = tr_wait_receive(t, SERVICE_WAIT_US, &ready);
        if (e == nullptr) e = ms_check_termination();
        if (e != nullptr) return abandon(std::move(l), log, e);
        if (!ready) continue;
        // A first parcel does not mean a whole request, so the command is read only after the EOT.
        if ((e = tr_wait_eot(t)) != nullptr) return abandon(std::move(l), log, e);
        uint8_t word[4];
        // A command of the wrong length ends the run, whereas a well-formed but unknown number
        // only gets an error reply.
        if (tr_available(t, 1) != sizeof word || tr_read(t, 1, word, sizeof word) != sizeof word)
            return abandon(std::move(l), log, ml_error_stack_create(BP_ERROR_PROTOCOL, "The liberate command is missing."));
        const uint32_t command = uint32_t(ml_load_be_n(word, 4));
        bp_liberate_status_t status{};
        switch (command) {
        case BP_LIBERATE_COMMAND_STATUS:
            e = l->status(&status).release();
            // The status record goes out on success only; otherwise the client finds just the
            // error on channel 1.
            if (e == nullptr) reply_status(t, status);
            reply_record(t, log, e);
            break;
        case BP_LIBERATE_COMMAND_CANCEL:
            // Cancelling does not end the loop. The run stays until the client sends the finish
            // command.
            reply_record(t, log, l->cancel().release());
            break;
        case BP_LIBERATE_COMMAND_FINISH: {
            // The status is taken after finish() so that it shows the final figures, and before
            // the reset, which destroys the run. An error from finish() reaches the client in the
            // reply and the conversation still ends normally.
            e = l->finish().release();
            if (e == nullptr) e = l->status(&status).release();
            if (e == nullptr) reply_status(t, status);
            reply_record(t, log, e);
            l.reset();
            // The run is already gone here, so a failure is logged directly; abandon() would call
            // into a null pointer.
            if (!bp_trans_server_finish(t)) {
                e = bp_trans_exception_error(t);
                bp_trans_log_error(log, e);
                ml_error_stack_drop(e);
                return 2;
            }
            return 0;
        }
        default:
            reply_record(t, log, ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Unknown liberate command."));
            break;
        }
        if (!bp_trans_server_finish(t)) return abandon(std::move(l), log, bp_trans_exception_error(t));
    }
}

}  // namespace

int bp_trans_liberate_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                             bp::StoreSession *session) {
    ML_LOG(log, ml_log_level::Debug, "%s.", "Liberate");
    // No run exists yet, so a failed wait has nothing to cancel.
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    std::vector<uint32_t> clusters;
    uint16_t flags = 0;
    e = read_start(t, &clusters, &flags);
    std::unique_ptr<bp::LiberateRun> l;
    if (e == nullptr)
        e = maintenance
                ->liberate(session, log, clusters.empty() ? nullptr : clusters.data(), clusters.size(), flags, &l)
                .release();
    // Taken before reply_record destroys the error.
    const bool started = e == nullptr;
    reply_record(t, log, e);
    if (!started) {
        // No run: the session goes on as it was.
        return bp_trans_server_finish(t) ? 1 : 2;
    }
    // From here on a run exists, and a failure must go through abandon() to stop it.
    if (!bp_trans_server_finish(t)) return abandon(std::move(l), log, bp_trans_exception_error(t));
    return serve(t, log, std::move(l));
}

int bp_trans_liberate_half(const bp_server_session_call_t *call) {
    int result = 2;
    // When no maintenance object comes back, result is the answer to the dispatcher; it starts as
    // 2, the abort.
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_LIBERATE, &result);
    if (m == nullptr) return result;
    return bp_trans_liberate_server(call->transaction, call->log, m, call->session);
}
