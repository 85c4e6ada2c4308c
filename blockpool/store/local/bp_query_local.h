// The local session's BLOB queries on a transaction: whether a BLOB exists,
// with its reference count and length, from the BLOB tree of the
// transaction's pool inside a shared-read operation. The engine's query
// dispatch (engine/bp_query.h) calls these for a local session; a program
// that brings its own query dispatch links none of this.
#pragma once

#include <stdint.h>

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

ml_error_stack *bp_query_blob(bp_transaction_t *transaction, ml_log *log, const void *tag,
                              uint64_t tag_length, bp_query_blob_result_t *out);
ml_error_stack *bp_query_blob_length(bp_transaction_t *transaction, ml_log *log, const void *tag,
                                     bool *found, uint64_t *length);
