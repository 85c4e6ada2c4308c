// Verify transactions' client halves and the verify session-handle
// operations (see the header).
#include "blockpool/engine/bp_trans_verify.h"

#include <string.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/store/base/bp_maintenance_common.h"
#include "blockpool/store/local/bp_local_runners.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

// A Verify2 reply names what the run found on this channel, before the
// status word; a client takes at most kFindingsLimit bytes of it.
constexpr uint16_t kFindingsChannel = BP_TRANS_VERIFY2_FINDINGS_CHANNEL;
constexpr uint64_t kFindingsLimit = 65536;

// Peer text for a terminal: printable characters and line ends only.
std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // The test works whether char is signed or not: a byte of 0x80 or more is either negative or
    // above 0x7E, so it becomes '?'. Tabs and carriage returns are replaced too. Each input byte
    // gives one output byte: ESC, "[0m" and a line end come out as "?[0m" and the line end.
    for (char c : text) out += (c == '\n' || (c >= 0x20 && c < 0x7F)) ? c : '?';
    return out;
}

// The reply error wins over the transport failure that followed it.
ml_error_stack *lost(transact_t *t, ml_error_stack *e, ml_error_stack *reply) {
    // The caller hands over both errors. The transport error e is dropped in either case and may
    // be null, as it is when the Verify2 wait loop passes only a stop error.
    ml_error_stack_drop(e);
    if (reply != nullptr) return reply;
    return bp_trans_exception_error(t);
}

// At most limit bytes of a channel as text; *whole false when more waited.
std::string read_text(transact_t *t, uint16_t channel, uint64_t limit, bool *whole = nullptr) {
    const uint64_t available = tr_available(t, channel);
    // The limit is applied before the string is sized, so the amount the peer sent cannot decide
    // the allocation. With a limit of 16 and 20 bytes waiting, 16 are read and *whole becomes
    // false.
    const uint64_t n = available < limit ? available : limit;
    std::string s(n, '\0');
    // Shrinks the text to what tr_read delivered, so a short read leaves no NUL padding that would
    // spoil the word comparisons.
    if (n != 0) s.resize(tr_read(t, channel, s.data(), n));
    if (whole != nullptr) *whole = available <= limit;
    return s;
}

// Matches the whole word, case included. -1 marks a word that is not a status here, which includes
// "Requested" when the caller does not allow it; take_status relies on real statuses not being
// negative.
int32_t status_of_word(const std::string &word, bool requested_allowed) {
    if (word == "OK") return BP_VERIFY_STATUS_OK;
    if (word == "Corrupt") return BP_VERIFY_STATUS_CORRUPT;
    if (requested_allowed && word == "Requested") return BP_VERIFY_STATUS_REQUESTED;
    return -1;
}

// The status word the client read, or the error that stands for it.
ml_error_stack *take_status(transact_t *t, ml_error_stack *reply, bool requested_allowed, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    // The word is taken off the channel even when a reply error is about to win. Sixteen bytes
    // hold the longest accepted word, "Requested" with 9; a longer text is cut at 16, matches
    // nothing and ends as a malformed status.
    const std::string word = read_text(t, 2, 16);
    if (reply != nullptr) return reply;
    const int32_t s = status_of_word(word, requested_allowed);
    // "Error" without an error is a request the server refused.
    if (s < 0 && word == "Error")
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The server refused the verify request.");
    if (s < 0) return ml_error_stack_create(BP_ERROR_NETWORK, "Malformed verify status returned by server.");
    *status = s;
    // Only this path changes *status from BP_VERIFY_STATUS_ERROR, so a caller that gets an error
    // from here also sees the error status.
    return nullptr;
}

// End of a client exchange: EOT both ways, the reply error.
ml_error_stack *finish_request(transact_t *t, ml_error_stack **reply) {
    *reply = nullptr;
    // Our EOT goes out before the wait for the peer's. The return value is the transport failure
    // alone, while the server's own error goes out through *reply; it is read only after both ends
    // are done, so the two cannot be confused.
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return e;
    *reply = bp_trans_receive_error(t, 0, 1);
    return nullptr;
}

// Valid only for a remote session, since it goes through the session's client; callers test the
// handle type first. The transaction stays the session's.
transact_t *remote_transaction(bp_session_handle_t *session) {
    return bp_client_get_transaction(bp_session_handle_get_client(session));
}

bool is_local(bp_session_handle_t *session) {
    return bp_session_handle_get_type(session) == BP_SESSION_HANDLE_TYPE_LOCAL;
}
bool is_remote(bp_session_handle_t *session) {
    return bp_session_handle_get_type(session) == BP_SESSION_HANDLE_TYPE_REMOTE;
}

}  // namespace

// ---- client halves ---------------------------------------------------------

ml_error_stack *bp_trans_verify_client(transact_t *t, uint32_t actions, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    // Results of the request writes are dropped here and in the other clients; finish_request
    // decides whether the exchange worked.
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Verify"));
    ml_error_stack_drop(tr_write_string_eoc(t, 2, std::to_string(actions).c_str()));
    ml_error_stack *reply_error = nullptr;
    if (ml_error_stack *e = finish_request(t, &reply_error)) return lost(t, e, nullptr);
    ml_error_stack *result = take_status(t, reply_error, false, status);
    // Moves the transaction on to the next request, also when the server answered with an error.
    // If that fails, lost still prefers the error already in result.
    if (ml_error_stack *e = tr_next(t)) return lost(t, e, result);
    return result;
}

// Sends the request, waits in short polls so that a local stop request can be passed on, then
// closes the exchange and reads findings and status. Findings stay empty unless the call succeeds.
ml_error_stack *bp_trans_verify2_client(transact_t *t, uint32_t actions, bool skip_compact, const uint32_t *list,
                                        size_t list_count, int32_t *status, std::string *findings) {
    *status = BP_VERIFY_STATUS_ERROR;
    if (findings != nullptr) findings->clear();
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Verify2"));
    ml_error_stack_drop(tr_write_string_eoc(t, 3, skip_compact ? "Yes" : "No"));
    // A null list leaves channel 4 unsent, while a list that is present but has no entries still
    // sends the channel.
    if (list != nullptr) {
        std::string text;
        bp_trans_format_u32_list(list, list_count, &text);
        ml_error_stack_drop(tr_write_string_eoc(t, 4, text.c_str()));
    }
    // This write keeps its error, unlike those before it, because a failure must skip the wait
    // loop below.
    ml_error_stack *e = tr_write_string_eoc(t, 1, std::to_string(actions).c_str());
    // The server verifies; its status word ends the wait. A termination
    // request of this program asks the server to cancel, once.
    bool cancelled = false;
    // EOT is tested as well as the end of channel 2, because a server that fails early may end the
    // exchange without a status word. The loop would otherwise go on polling.
    while (e == nullptr && !tr_eoc_received(t, 2) && !tr_eot_received(t)) {
        bool ready = false;
        e = tr_wait_receive(t, int64_t(BP_TRANS_VERIFY2_POLL_US), &ready);
        // After the cancel byte is sent the loop only waits, so the stop request is not checked
        // again and 'C' is not sent twice. On an error, continue goes to the loop condition, which
        // ends the loop.
        if (e != nullptr || cancelled) continue;
        if (ml_error_stack *stop = bp_check_terminated()) {
            // Only a cancellation is passed to the server. Any other stop error returns at once,
            // without waiting for the status or ending the exchange.
            if (ml_error_stack_code(stop) != BP_ERROR_CANCELLED) {
                return lost(t, nullptr, stop);
            }
            ml_error_stack_drop(stop);
            cancelled = true;
            e = tr_write(t, 2, "C", 1);
            // The channel stays open after this single byte, so it is flushed explicitly;
            // otherwise it could sit in a buffer while the loop waits for the answer.
            if (e == nullptr) e = tr_flush(t, 2);
        }
    }
    if (e != nullptr) return lost(t, e, nullptr);
    ml_error_stack *reply_error = nullptr;
    if ((e = finish_request(t, &reply_error)) != nullptr) return lost(t, e, nullptr);
    // A server that names no findings sends nothing on their channel.
    const std::string found = printable(read_text(t, kFindingsChannel, kFindingsLimit));
    ml_error_stack *result = take_status(t, reply_error, false, status);
    if (findings != nullptr && result == nullptr) *findings = found;
    if ((e = tr_next(t)) != nullptr) return lost(t, e, result);
    return result;
}

ml_error_stack *bp_trans_verify_blob_client(transact_t *t, const uint8_t *tag, uint64_t tag_length, bool *valid) {
    *valid = false;
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "VerifyBLOB"));
    // The tag is binary, so it is written with its length and not as a string. A zero length sends
    // just the end of channel 1.
    if (tag_length != 0) ml_error_stack_drop(tr_write(t, 1, tag, tag_length));
    ml_error_stack_drop(tr_send_eoc(t, 1));
    ml_error_stack *reply_error = nullptr;
    if (ml_error_stack *e = finish_request(t, &reply_error)) return lost(t, e, nullptr);
    const std::string word = read_text(t, 2, 16);
    ml_error_stack *result = reply_error;
    if (result == nullptr) {
        // "Fail" is a completed check with a bad result: *valid stays false and no error is
        // returned. Any other word is a protocol error.
        if (word == "Valid") *valid = true;
        else if (word != "Fail")
            result = ml_error_stack_create(BP_ERROR_NETWORK, "Malformed verify status returned by server.");
    }
    // *valid may already be true at this point, so a failure to move on must take it back: true is
    // never returned together with an error.
    if (ml_error_stack *e = tr_next(t)) {
        *valid = false;
        return lost(t, e, result);
    }
    return result;
}

ml_error_stack *bp_trans_verify_cluster_client(transact_t *t, uint32_t action, uint32_t cluster, bool wait,
                                               int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "VerifyCluster"));
    ml_error_stack_drop(tr_write_string_eoc(t, 2, std::to_string(action).c_str()));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, std::to_string(cluster).c_str()));
    ml_error_stack_drop(tr_write_string_eoc(t, 3, wait ? "Yes" : "No"));
    ml_error_stack *reply_error = nullptr;
    if (ml_error_stack *e = finish_request(t, &reply_error)) return lost(t, e, nullptr);
    // This is the one client that accepts "Requested" as a status, and it does so whatever wait
    // was.
    ml_error_stack *result = take_status(t, reply_error, true, status);
    if (ml_error_stack *e = tr_next(t)) return lost(t, e, result);
    return result;
}

// ---- server halves ---------------------------------------------------------

// ---- session-handle operations ---------------------------------------------

ml_error_stack *bp_handle_verify(bp_session_handle_t *session, ml_log *log, uint32_t actions, bool skip_compact,
                                 const uint32_t *list, size_t list_count, int32_t *status, std::string *findings) {
    *status = BP_VERIFY_STATUS_ERROR;
    if (findings != nullptr) findings->clear();
    bp_session_handle_check(session);
    if (is_local(session)) {
        // The local session's user opened the pool's files: an
        // administrator, told what the run found when findings are asked.
        bp_verify_findings_t found;
        ml_error_stack *e = bp_local_verify(bp_session_handle_get_local(session), log, actions, skip_compact, list,
                                            list_count, findings != nullptr, status, &found);
        // Locally the findings text is filled in even when the run returns an error, whereas the
        // remote client hands findings over only on success.
        if (findings != nullptr) *findings = bp_verify_findings_text(found);
        return e;
    }
    if (!is_remote(session)) return bp_handle_internal_error("Invalid handle type!");
    transact_t *t = remote_transaction(session);
    // The feature decides which transaction is used. The older Verify carries only the action
    // bits, so skip_compact and list are logged as ignored, and findings keep the empty text set
    // above.
    if (bp_session_handle_has_feature(session, BP_SERVER_FEATURES_VERIFY2))
        return bp_trans_verify2_client(t, actions, skip_compact, list, list_count, status, findings);
    ML_LOG(log, ml_log_level::Information,
           "The verify skip compact flag is not supported by this server. Ignoring.");
    if (list != nullptr)
        ML_LOG(log, ml_log_level::Information,
               "The blocklet references verify with specific clusters is not supported by this server. Ignoring.");
    return bp_trans_verify_client(t, actions, status);
}

ml_error_stack *bp_handle_verify_blob(bp_session_handle_t *session, ml_log *log, const uint8_t *tag,
                                      uint64_t tag_length, bool *valid) {
    *valid = false;
    bp_session_handle_check(session);
    ml_error_stack *e = nullptr;
    if (is_local(session)) {
        e = bp_local_verify_blob(bp_session_handle_get_local(session), log, tag, tag_length, valid);
    } else if (is_remote(session)) {
        e = bp_trans_verify_blob_client(remote_transaction(session), tag, tag_length, valid);
    } else {
        return bp_handle_internal_error("Invalid handle type!");
    }
    // Enforces one rule for both session types: an error means the BLOB is not reported as valid,
    // whatever the called half left in *valid.
    if (e != nullptr && *valid) {
        ML_FAIL("Error stack generated with valid BLOB verify.");
        *valid = false;
    }
    return e;
}

ml_error_stack *bp_handle_verify_cluster(bp_session_handle_t *session, ml_log *log, uint32_t action,
                                         uint32_t cluster, bool wait, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    bp_session_handle_check(session);
    // A type that is neither remote nor local is refused before any work, with *status still at
    // the error value set on entry.
    if (is_remote(session))
        return bp_trans_verify_cluster_client(remote_transaction(session), action, cluster, wait, status);
    if (!is_local(session)) return bp_handle_internal_error("Invalid handle type!");
    return bp_local_verify_cluster(bp_session_handle_get_local(session), log, action, cluster, wait, status);
}
