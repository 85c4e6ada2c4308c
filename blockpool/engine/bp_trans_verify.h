// Verify transactions: "Verify", "Verify2", "VerifyBLOB" and
// "VerifyCluster", their client halves, and the session-handle operations
// that run a verification on a local session directly and on a remote one
// as the transaction. The server halves and the wire's constants are in
// blockpool/protocol/bp_trans_verify_server.h.
//
// Invariants: every reader takes peer bytes only up to a bound it checked
// first; a client half answers the server's reply error when one arrived,
// else "Network connection lost." (10021) for a transport failure, with
// status 2.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/protocol/bp_trans_verify_server.h"

struct bp_session_handle_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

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

// Session-handle operations. Local: the verify operation on the session's
// transaction, its observation set the transaction's user data. Remote:
// Verify2 when the server announces feature 6, else the Verify transaction
// after the "Ignoring." lines for what it cannot carry.
// findings (may be NULL) receives what the run found as lines of text
// (bp_verify_findings_text; over the Verify transaction, which cannot carry
// them, nothing). A local run asked for findings, by depth, tells also the
// repairs no verify has told yet (bp_untold_repairs), as a remote one does
// for a client that may administer the server.
ml_error_stack *bp_handle_verify(bp_session_handle_t *session, ml_log *log, uint32_t actions, bool skip_compact,
                                 const uint32_t *list, size_t list_count, int32_t *status,
                                 std::string *findings = nullptr);
ml_error_stack *bp_handle_verify_blob(bp_session_handle_t *session, ml_log *log, const uint8_t *tag,
                                      uint64_t tag_length, bool *valid);
ml_error_stack *bp_handle_verify_cluster(bp_session_handle_t *session, ml_log *log, uint32_t action,
                                         uint32_t cluster, bool wait, int32_t *status);
