// Asynchronous retrieve request: one BLOB range to be read into a stream
// buffer, the token that names it while it is outstanding, and its outcome
// (an error or the number of bytes read). The request owns its buffer and
// its error.
#pragma once

#include <stdint.h>

struct bp_stream_buffer_t;
struct ml_error_stack;

constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_MAGIC1 = 0xBBD6FB06;
constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_MAGIC2 = 0x7F0BB463;
constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_DEAD1 = 0x442904F9;
constexpr uint32_t BP_RETRIEVE_STREAM_REQUEST_DEAD2 = 0x80F44B9C;

struct bp_retrieve_stream_request_t {
    uint32_t magic1;
    bp_stream_buffer_t *buffer;
    uint64_t offset;  // in the BLOB
    uint64_t length;
    uint64_t token;   // 0 while not issued
    ml_error_stack *error;
    uint64_t result_length;
    void *user_data;
    uint32_t magic2;
};

// Takes the buffer (which may be NULL until set).
bp_retrieve_stream_request_t *bp_retrieve_stream_request_create(bp_stream_buffer_t *buffer,
                                                                uint64_t offset, uint64_t length);
void bp_retrieve_stream_request_check(const bp_retrieve_stream_request_t *request);
// Takes the buffer; a previous one is destroyed.
void bp_retrieve_stream_request_set_buffer(bp_retrieve_stream_request_t *request,
                                           bp_stream_buffer_t *buffer);
// Hands the buffer back to the caller; the request keeps none.
bp_stream_buffer_t *bp_retrieve_stream_request_take_buffer(bp_retrieve_stream_request_t *request);
void bp_retrieve_stream_request_set_offset(bp_retrieve_stream_request_t *request, uint64_t offset);
void bp_retrieve_stream_request_set_length(bp_retrieve_stream_request_t *request, uint64_t length);
void bp_retrieve_stream_request_set_token(bp_retrieve_stream_request_t *request, uint64_t token);
// Takes the error; a previous one is destroyed.
void bp_retrieve_stream_request_set_error(bp_retrieve_stream_request_t *request,
                                          ml_error_stack *error);
void bp_retrieve_stream_request_set_result_length(bp_retrieve_stream_request_t *request,
                                                  uint64_t length);
bp_stream_buffer_t *bp_retrieve_stream_request_get_buffer(const bp_retrieve_stream_request_t *request);
uint64_t bp_retrieve_stream_request_get_offset(const bp_retrieve_stream_request_t *request);
uint64_t bp_retrieve_stream_request_get_length(const bp_retrieve_stream_request_t *request);
uint64_t bp_retrieve_stream_request_get_token(const bp_retrieve_stream_request_t *request);
// A copy of the request's error (NULL when none).
ml_error_stack *bp_retrieve_stream_request_copy_error(const bp_retrieve_stream_request_t *request);
uint64_t bp_retrieve_stream_request_get_result_length(const bp_retrieve_stream_request_t *request);
// Frees the request with its buffer and error.
void bp_retrieve_stream_request_destroy(bp_retrieve_stream_request_t *request);
