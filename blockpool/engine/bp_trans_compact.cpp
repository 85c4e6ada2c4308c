// Compact transaction's client half and the compact handle operation (see
// the header).
#include "blockpool/engine/bp_trans_compact.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/store/local/bp_local_runners.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

// Drives a compaction run, either by commanding a server over one transaction or by stepping the
// local store directly. The remote path goes through open, start, repeated polls, an optional
// statistics request, close and destroy, and these calls share the closed flag and the last status
// byte. Commands travel on channel 2, status bytes come back on channel 0 and three counters on
// channels 3 to 5. The local path makes a context, steps it in batches and destroys it. Both paths
// report a stop request as a cancelled run, not as an error.
ml_error_stack *internal(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", text);
}

// A transport failure closes the object; the engine's network error.
ml_error_stack *lost(bp_trans_compact_t *c, ml_error_stack *e) {
    // The passed error is dropped and the one built from the transaction is returned instead;
    // closed keeps later calls from sending on the failed connection.
    ml_error_stack_drop(e);
    c->closed = 1;
    return bp_trans_exception_error(c->transaction);
}

// When the server ended the transaction: EOT back, closed, its reply error.
ml_error_stack *end_check(bp_trans_compact_t *c) {
    transact_t *t = c->transaction;
    // Null also comes back when the server has not ended anything, so callers must look at closed
    // as well to know whether the transaction is still usable.
    if (c->closed || !tr_eot_received(t)) return nullptr;
    ml_error_stack *e = tr_send_eot(t);
    if (e != nullptr) return lost(c, e);
    c->closed = 1;
    ml_error_stack *reply = bp_trans_receive_error(t, 1, 2);
    if ((e = tr_next(t)) != nullptr) {
        ml_error_stack_drop(reply);
        return bp_trans_exception_error(t);
    }
    return reply;
}

ml_error_stack *send_command(bp_trans_compact_t *c, uint8_t command) {
    bp_trans_compact_check(c);
    if (c->closed) return internal("Compact transaction must not be closed.");
    if (command != 'S' && command != 'T' && command != 'P') return internal("Unknown command byte.");
    transact_t *t = c->transaction;
    // Status bytes still unread from earlier must not count as the answer: with 2 waiting, the
    // loop below runs until a third arrives or the server ends. The bytes are left on the channel
    // for take_status.
    const uint64_t before = tr_available(t, 0);
    ml_error_stack *e = tr_write(t, 2, &command, 1);
    if (e == nullptr) e = tr_flush(t, 2);
    // The answer: one more status byte, or the server's end.
    while (e == nullptr && tr_available(t, 0) <= before && !tr_eoc_received(t, 0) && !tr_eot_received(t))
        e = tr_receive(t);
    if (e != nullptr) return lost(c, e);
    return end_check(c);
}

// Takes every waiting status byte; the last one counts.
ml_error_stack *take_status(bp_trans_compact_t *c) {
    transact_t *t = c->transaction;
    uint8_t last = 0;
    bool any = false;
    uint8_t buffer[256];
    for (uint64_t n; (n = tr_available(t, 0)) != 0;) {
        // Reads in pieces of at most 256 bytes: with 300 waiting, the first pass can take 256 and
        // the second 44, and last ends up as the final byte of the second.
        n = tr_read(t, 0, buffer, n < sizeof buffer ? n : sizeof buffer);
        if (n == 0) break;
        last = buffer[n - 1];
        any = true;
    }
    if (!any) return nullptr;
    if (last == 'S' || last == 'T' || last == 'P') {
        c->status = last;
        return nullptr;
    }
    // The EOT exchange and tr_next are still attempted so that the connection can move on to its
    // next transaction; their errors are dropped because the unknown status is the error to
    // report.
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr && !tr_eot_received(t)) e = tr_wait_eot(t);
    ml_error_stack_drop(e);
    c->closed = 1;
    ml_error_stack_drop(tr_next(t));
    return ml_error_stack_create(-1, "Client received unknown status code %u.", unsigned(last));
}

// Waits until n bytes are on the channel; false at the server's end.
ml_error_stack *wait_bytes(transact_t *t, uint16_t channel, uint64_t n) {
    while (tr_available(t, channel) < n && !tr_eoc_received(t, channel) && !tr_eot_received(t)) {
        if (ml_error_stack *e = tr_receive(t)) return e;
    }
    // Counts the bytes again instead of asking why the loop stopped, so a value that arrived
    // together with the server's end is still accepted.
    if (tr_available(t, channel) < n)
        return ml_error_stack_create(BP_ERROR_NETWORK, "Malformed compact statistics returned by server.");
    return nullptr;
}

ml_error_stack *run_remote(transact_t *t, bool *cancelled, bp_compact_stat *stat) {
    *cancelled = false;
    bp_trans_compact_t *c = nullptr;
    ml_error_stack *e = bp_trans_compact_open(t, 1, &c);
    if (e != nullptr) return e;
    e = bp_trans_compact_start(c);
    bool running = e == nullptr && !c->closed;
    while (e == nullptr && running) {
        e = bp_trans_compact_poll_status(c, &running);
        if (e != nullptr || !running || c->closed) break;
        // A failed pause or a termination request ends only the polling: e stays null, so the
        // statistics are still fetched and the transaction is closed in the normal way.
        ml_error_stack *stop = ms_pause(BP_TRANS_COMPACT_CLIENT_POLL_MS);
        if (stop == nullptr) stop = bp_check_terminated();
        if (stop != nullptr) {
            ml_error_stack_set_code(stop, BP_ERROR_CANCELLED);
            ml_error_stack_drop(stop);
            *cancelled = true;
            break;
        }
    }
    if (e == nullptr && stat != nullptr && !c->closed) e = bp_trans_compact_get_stat(c, stat);
    // Runs after an error too, provided the transaction is still open, because
    // bp_trans_compact_destroy fails on an open one.
    if (!c->closed) e = ml_error_stack_keep_first(e, bp_trans_compact_close(c));
    bp_trans_compact_destroy(c);
    return e;
}

}  // namespace

// ---- client ------------------------------------------------------------------

void bp_trans_compact_check(const bp_trans_compact_t *c) {
    ML_ASSERT(c != nullptr, "Compact transaction is NULL.");
    ML_ASSERT(c->magic1 == BP_TRANS_COMPACT_MAGIC1, "Compact transaction MAG1.");
    ML_ASSERT(c->magic2 == BP_TRANS_COMPACT_MAGIC2, "Compact transaction MAG2.");
}

ml_error_stack *bp_trans_compact_open(transact_t *t, uint32_t flags, bp_trans_compact_t **out) {
    *out = nullptr;
    if (flags > 1) return internal("Unknown compact flags.");
    // The results of both writes are dropped; tr_has_error below is what decides whether the
    // object starts out closed.
    ml_error_stack_drop(tr_write_string_eoc(t, 1, (flags & 1) ? "K" : ""));
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Compact"));
    auto *c = static_cast<bp_trans_compact_t *>(mb_allocate(sizeof(bp_trans_compact_t)));
    c->magic1 = BP_TRANS_COMPACT_MAGIC1;
    c->transaction = t;
    c->closed = tr_has_error(t) ? 1 : 0;
    // Starts as 'P', so a poll reports not running until the server has sent an 'S'.
    c->status = 'P';
    c->magic2 = BP_TRANS_COMPACT_MAGIC2;
    *out = c;
    return c->closed ? bp_trans_exception_error(t) : nullptr;
}

ml_error_stack *bp_trans_compact_start(bp_trans_compact_t *c) { return send_command(c, 'S'); }
ml_error_stack *bp_trans_compact_pause(bp_trans_compact_t *c) { return send_command(c, 'P'); }

ml_error_stack *bp_trans_compact_poll_status(bp_trans_compact_t *c, bool *running) {
    *running = false;
    bp_trans_compact_check(c);
    if (c->closed) return internal("Compact transaction must not be closed.");
    transact_t *t = c->transaction;
    if (!tr_eot_received(t)) {
        bool ready = false;
        if (ml_error_stack *e = tr_wait_receive(t, 0, &ready)) return lost(c, e);
    }
    // Status bytes are taken before the end is handled, because end_check moves the connection on
    // with tr_next.
    ml_error_stack *e = take_status(c);
    if (e == nullptr) e = end_check(c);
    *running = e == nullptr && !c->closed && c->status == 'S';
    return e;
}

ml_error_stack *bp_trans_compact_get_stat(bp_trans_compact_t *c, bp_compact_stat *stat) {
    bp_trans_compact_check(c);
    if (stat == nullptr) return internal("Compact Stat is NULL");
    if (c->closed) return internal("Compact transaction must not be closed.");
    transact_t *t = c->transaction;
    const uint8_t command = 'T';
    ml_error_stack *e = tr_write(t, 2, &command, 1);
    if (e == nullptr) e = tr_flush(t, 2);
    if (e != nullptr) return lost(c, e);
    uint64_t v[3] = {0, 0, 0};
    // Each counter has its own channel: i = 0, 1 and 2 read 8 bytes from channels 3, 4 and 5.
    for (uint16_t i = 0; i < 3; ++i) {
        e = wait_bytes(t, uint16_t(3 + i), 8);
        if (e == nullptr) e = tr_read_u64(t, uint16_t(3 + i), &v[i]);
        if (e != nullptr) {
            // The server may have ended the transaction with its error.
            ml_error_stack *end = end_check(c);
            if (end != nullptr) {
                ml_error_stack_drop(e);
                return end;
            }
            return bp_error_is_network_error(ml_error_stack_code(e)) ? e : lost(c, e);
        }
    }
    // A count of 0xFFFFFFFF or more becomes 0 instead of being cut to 32 bits: 4294967294 is kept,
    // 4294967295 gives 0. bytes_reclaimed gets no such limit here.
    stat->clusters_compacted = v[0] >= 0xFFFFFFFFull ? 0 : uint32_t(v[0]);
    stat->clusters_remaining = v[1] >= 0xFFFFFFFFull ? 0 : uint32_t(v[1]);
    stat->bytes_reclaimed = v[2];
    return nullptr;
}

ml_error_stack *bp_trans_compact_close(bp_trans_compact_t *c) {
    bp_trans_compact_check(c);
    if (c->closed) return internal("Compact transaction already closed.");
    transact_t *t = c->transaction;
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr && !tr_eot_received(t)) e = tr_wait_eot(t);
    if (e != nullptr) return lost(c, e);
    c->closed = 1;
    ml_error_stack *reply = bp_trans_receive_error(t, 1, 2);
    if ((e = tr_next(t)) != nullptr) {
        ml_error_stack_drop(reply);
        return lost(c, e);
    }
    return reply;
}

void bp_trans_compact_destroy(bp_trans_compact_t *c) {
    bp_trans_compact_check(c);
    if (!c->closed) ML_FAIL("Compact transaction must be closed.");
    c->magic1 = BP_TRANS_COMPACT_DEAD1;
    c->magic2 = BP_TRANS_COMPACT_DEAD2;
    mb_free(c);
}

bool bp_trans_compact_is_closed(const bp_trans_compact_t *c) {
    bp_trans_compact_check(c);
    return c->closed != 0;
}

ml_error_stack *bp_trans_compact_client_run(transact_t *t, bool *cancelled) { return run_remote(t, cancelled, nullptr); }

// ---- handle operation --------------------------------------------------------

void bp_trans_compact_local_transaction(bp_session_handle_t *session, bp_compact_transaction_t *out) {
    bp_local_compact_transaction(bp_session_handle_get_local(session), out);
}

ml_error_stack *bp_handle_compact(bp_session_handle_t *session, ml_log *log, bool *cancelled, bp_compact_stat *stat) {
    *cancelled = false;
    // Zeroed first, so an early return below leaves the caller with zero counts rather than stale
    // ones.
    if (stat != nullptr) *stat = bp_compact_stat{};
    bp_session_handle_check(session);
    const uint32_t type = bp_session_handle_get_type(session);
    if (type == BP_SESSION_HANDLE_TYPE_REMOTE)
        return run_remote(bp_client_get_transaction(bp_session_handle_get_client(session)), cancelled, stat);
    if (type != BP_SESSION_HANDLE_TYPE_LOCAL) return bp_handle_internal_error("Invalid handle type!");
    bp_compact_transaction_t record;
    bp_trans_compact_local_transaction(session, &record);
    // A record without a view marks a Blockpool that cannot be compacted, so it is refused before
    // a context exists.
    if (record.view == nullptr)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s is unsupported on this Blockpool.", "Compact");
    bp_compact_context_t *context = nullptr;
    ml_error_stack *e = bp_compact_context_create(&record, 1, &context, log);
    if (e != nullptr) return e;
    const uint32_t batch = bp_local_compact_batch(bp_session_handle_get_local(session));
    bool done = false;
    while (e == nullptr && !done) {
        e = bp_compact_step(context, batch, &done);
        // Termination is looked at only between batches and not after the last one, so a run that
        // just finished is not reported as cancelled.
        if (e == nullptr && !done) e = bp_check_terminated();
    }
    // Cancellation is an outcome and not a failure: the error is dropped, which also lets the
    // statistics of the partial run be read below.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CANCELLED) {
        ml_error_stack_drop(e);
        e = nullptr;
        *cancelled = !done;
    }
    if (e == nullptr && stat != nullptr) e = bp_compact_get_stat(context, stat);
    // Once the context exists, control reaches this line on success, error and cancellation alike,
    // so the context is destroyed in each case.
    return ml_error_stack_keep_first(e, bp_compact_context_destroy(context));
}
