// Verify transactions: "Verify", "Verify2", "VerifyBLOB" and
// "VerifyCluster", client and server halves, and the session-handle
// operations that run a verification on a local session directly and on a
// remote one as the transaction. Words and numbers travel as text; the
// reply error is on channels 0 and 1, the status word on channel 2 (a
// Verify2 reply names what the run found on channel 5 before it).
//
// Invariants: every reader takes peer bytes only up to a bound it checked
// first (a cluster list longer than 11 bytes per allocated cluster plus 11
// is refused before it is read); a refused request never reaches the
// Blockpool; a Verify2 operation thread ("Verify") is joined before its
// reply, and the values the server puts on its transaction's observation
// set are removed before the transaction ends. A client half answers the
// server's reply error when one arrived, else "Network connection lost."
// (10021) for a transport failure, with status 2.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct bp_server_session_call_t;
struct bp_session_handle_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

// Server rows of the four transactions.
enum : uint32_t {
    BP_TRANS_VERIFY_ID = 21,
    BP_TRANS_VERIFY_BLOB_ID = 22,
    BP_TRANS_VERIFY_CLUSTER_ID = 37,
    BP_TRANS_VERIFY2_ID = 44,
};

// How often the Verify2 halves look at the peer while the server verifies.
constexpr uint64_t BP_TRANS_VERIFY2_POLL_US = 250000;

// Decimal cluster numbers separated by ","; "%u," per element and "%u" for
// the last.
void bp_trans_format_u32_list(const uint32_t *list, size_t count, std::string *out);
// The reverse; an empty text is an empty list. Anything but digits and
// single commas, or a number above 0xFFFFFFFF, is BP_ERROR_INVALID_ARGUMENT.
ml_error_stack *bp_trans_parse_cluster_numbers(const char *text, size_t length, std::vector<uint32_t> *out);

// Client halves over the session's transaction (in TransactionStart).
ml_error_stack *bp_trans_verify_client(transact_t *t, uint32_t actions, int32_t *status);
// Polls every 250 ms while the server verifies; a termination request of
// the calling thread (bp_check_terminated) sends the cancel byte 'C' once
// and the status is still received.
// findings (may be NULL) receives the lines naming what the run found,
// which the server sends on channel 5 before the status word (printable
// text, at most 64 KiB taken; empty from a server that sends none).
ml_error_stack *bp_trans_verify2_client(transact_t *t, uint32_t actions, bool skip_compact, const uint32_t *list,
                                        size_t list_count, int32_t *status, std::string *findings = nullptr);
ml_error_stack *bp_trans_verify_blob_client(transact_t *t, const uint8_t *tag, uint64_t tag_length, bool *valid);
ml_error_stack *bp_trans_verify_cluster_client(transact_t *t, uint32_t action, uint32_t cluster, bool wait,
                                               int32_t *status);

// Server halves on the connection's local session: 0 handled, 1 handled
// with the operation's error logged, 2 refused or the connection lost.
int bp_trans_verify_server(transact_t *t, ml_log *log, bp_session_handle_t *session);
// cancel: the connection thread's cancel flag, which the operation thread
// takes as its own (may be NULL).
int bp_trans_verify2_server(transact_t *t, ml_log *log, bp_session_handle_t *session, volatile uint8_t *cancel);
int bp_trans_verify_blob_server(transact_t *t, ml_log *log, bp_session_handle_t *session);
int bp_trans_verify_cluster_server(transact_t *t, ml_log *log, bp_session_handle_t *session);

// The dispatcher's halves (bp_server_halves_t::by_id of the rows above).
int bp_trans_verify_half(const bp_server_session_call_t *call);
int bp_trans_verify2_half(const bp_server_session_call_t *call);
int bp_trans_verify_blob_half(const bp_server_session_call_t *call);
int bp_trans_verify_cluster_half(const bp_server_session_call_t *call);

// Session-handle operations. Local: the verify operation on the session's
// transaction, its observation set the transaction's user data. Remote:
// Verify2 when the server announces feature 6, else the Verify transaction
// after the "Ignoring." lines for what it cannot carry.
// findings (may be NULL) receives what the run found as lines of text
// (bp_verify_findings_text; over the Verify transaction, which cannot carry
// them, nothing).
ml_error_stack *bp_handle_verify(bp_session_handle_t *session, ml_log *log, uint32_t actions, bool skip_compact,
                                 const uint32_t *list, size_t list_count, int32_t *status,
                                 std::string *findings = nullptr);
ml_error_stack *bp_handle_verify_blob(bp_session_handle_t *session, ml_log *log, const uint8_t *tag,
                                      uint64_t tag_length, bool *valid);
ml_error_stack *bp_handle_verify_cluster(bp_session_handle_t *session, ml_log *log, uint32_t action,
                                         uint32_t cluster, bool wait, int32_t *status);
