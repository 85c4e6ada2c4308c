// BLOB delete and BLOB sub-tree defragmentation on a session handle: run on
// the local Blockpool of a local session, or sent as the "DeleteBLOB" and
// "defrag" transactions on a remote one; and the server halves of both
// transactions, which run the same handle operations on the server's local
// session.
//
// Wire (integers big-endian). DeleteBLOB request: channel 0 "DeleteBLOB"
// (EOC), 1 the tag bytes (the session's tag width), 2 u32 references (0:
// all), 3 "Yes"/"No" ignore compact disabled (EOC), 4 "Yes"/"No" wait for
// the BLOB's delete lock (EOC; anything but "No" waits). Reply: the reply
// error on channels 0 and 1 and, without error, the operation statistics
// (three u64) on channel 2. defrag request: channel 0 "defrag" (EOC), 1 u32
// sub-tree number; reply: one error record on channel 0.
//
// Invariants: a malformed DeleteBLOB request (a count that is not 4 bytes,
// a tag of another length than the session's) is not answered: the server
// ends the transaction and the connection; a delete's or defrag's own
// failure reaches the client as its reply and the connection goes on. The
// client reads statistics only from a server that announced them (feature
// 16) and only 24 bytes or more; the record stays invalid otherwise. The
// transaction's named values are the session's user data only while the
// operation runs.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_trans_delete_server.h"

struct bp_client_t;
struct bp_delete_request_t;
struct bp_server_features_t;
struct bp_session_handle_t;
struct bp_statistics_operation_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

// Handle operations. The request's tag is the session's tag width long.
// references removes request->amount references (0 removes them all, as
// the server does for a count of 0); all removes every reference.
ml_error_stack *bp_handle_delete_blob_references(bp_session_handle_t *session, ml_log *log,
                                                 const bp_delete_request_t *request,
                                                 bp_statistics_operation_t *statistics);
ml_error_stack *bp_handle_delete_blob_all(bp_session_handle_t *session, ml_log *log,
                                          const bp_delete_request_t *request,
                                          bp_statistics_operation_t *statistics);
ml_error_stack *bp_handle_defrag(bp_session_handle_t *session, ml_log *log, uint32_t sub_tree);

// Client halves on a remote handle's client.
ml_error_stack *bp_trans_delete_blob_references_client(bp_client_t *client, const bp_delete_request_t *request,
                                                       bp_statistics_operation_t *statistics);
ml_error_stack *bp_trans_delete_blob_all_client(bp_client_t *client, const bp_delete_request_t *request,
                                                bp_statistics_operation_t *statistics);
ml_error_stack *bp_trans_delete_blob_client(bp_client_t *client, bool all, const bp_delete_request_t *request,
                                            bp_statistics_operation_t *statistics);
// The same on a bare transaction: features NULL offers no statistics.
ml_error_stack *bp_trans_delete_blob_exchange(transact_t *t, const bp_server_features_t *features, bool all,
                                              const bp_delete_request_t *request, uint64_t tag_width,
                                              bp_statistics_operation_t *statistics);
ml_error_stack *bp_trans_defrag_client(transact_t *t, uint32_t sub_tree);
