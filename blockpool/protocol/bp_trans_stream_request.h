// StreamBLOB asynchronous retrieve: a read-only stream hands the server a
// list of retrieve requests (sub-command 13), collects completed ones
// (14) or cancels one (15); the request record that travels both ways is
// written and read here for both halves.
//
// The record reader trusts nothing: sizes are checked against the record
// size before anything is read or allocated, keys are bounded by what the
// record holds, and the bytes of a record beyond its known fields are
// skipped. Lists are bounded by BP_TRANS_STREAM_REQUEST_LIST_LIMIT.
#pragma once

#include <stdint.h>

struct bp_retrieve_stream_request_t;
struct bp_transaction_stream_t;
struct ml_error_stack;
struct rope;
struct transact_t;

// Bytes of a record after its size field without the error record:
// type, end, offset, BLOB offset, length, token, result length.
constexpr uint32_t BP_TRANS_STREAM_REQUEST_FIXED = 52;
// The smallest record size (the fixed fields and an empty error record).
constexpr uint32_t BP_TRANS_STREAM_REQUEST_MIN_SIZE = 60;
// The most requests one issue may carry, on either side.
constexpr uint32_t BP_TRANS_STREAM_REQUEST_LIST_LIMIT = 65536;
// The longest segment name a record may carry.
constexpr uint32_t BP_TRANS_STREAM_REQUEST_KEY_LIMIT = 4096;

struct bp_trans_stream_request_record_t {
    uint32_t buffer_type = 0;
    uint64_t buffer_end = 0;
    uint64_t buffer_offset = 0;
    uint64_t blob_offset = 0;
    uint64_t length = 0;
    uint64_t token = 0;
    uint64_t result_length = 0;
    uint32_t segment_kind = 0;  // shared memory only
};

ml_error_stack *bp_trans_stream_request_issue_list(bp_transaction_stream_t *stream,
                                                   bp_retrieve_stream_request_t **requests,
                                                   uint64_t count);
// The completed request is the caller's (free it with
// bp_retrieve_stream_request_destroy).
ml_error_stack *bp_trans_stream_request_next(bp_transaction_stream_t *stream, uint32_t wait_mode,
                                             bp_retrieve_stream_request_t **out);
ml_error_stack *bp_trans_stream_request_cancel(bp_transaction_stream_t *stream, uint64_t token);

// Record writer: key is the segment name (shared memory), error the
// request's error or NULL. Does not flush.
ml_error_stack *bp_trans_stream_write_request(transact_t *t, uint16_t channel,
                                              const bp_trans_stream_request_record_t *record,
                                              const rope *key, const ml_error_stack *error);
// Record reader: key must be an empty rope, *error NULL; the received
// error (if any) goes to *error.
ml_error_stack *bp_trans_stream_read_request(transact_t *t, uint16_t channel,
                                             bp_trans_stream_request_record_t *record, rope *key,
                                             ml_error_stack **error);
