// BLOB queries: whether a BLOB exists, with its reference count and length,
// on a local Blockpool or through the QueryBLOB and QueryBLOBLength
// transactions of a remote server. The local branch queries the BLOB tree
// of the session's pool inside a shared-read operation.
#pragma once

#include <stdint.h>

struct bp_session_handle_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;

// Outputs of a full query.
struct bp_query_blob_result_t {
    uint32_t references = 0;  // 0: not found
    uint64_t length = 0;
    uint32_t values[4] = {0, 0, 0, 0};
    uint64_t last = 0xFFFFFFFFFFFFFFFFull;
};

ml_error_stack *bp_handle_query_blob(bp_session_handle_t *session, ml_log *log, const void *tag,
                                     uint64_t tag_length, bp_query_blob_result_t *out);
// The tag is the session's tag length long.
ml_error_stack *bp_handle_query_blob_length(bp_session_handle_t *session, ml_log *log,
                                            const void *tag, bool *found, uint64_t *length);
ml_error_stack *bp_query_blob(bp_transaction_t *transaction, ml_log *log, const void *tag,
                              uint64_t tag_length, bp_query_blob_result_t *out);
ml_error_stack *bp_query_blob_length(bp_transaction_t *transaction, ml_log *log, const void *tag,
                                     bool *found, uint64_t *length);
