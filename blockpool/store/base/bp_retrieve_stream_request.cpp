// Asynchronous retrieve requests; see the header.
#include "blockpool/store/base/bp_retrieve_stream_request.h"

#include <string.h>

#include <utility>

#include "blockpool/store/base/bp_stream_buffer.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

// Builds, guards and frees the record of one asynchronous read. Creation zeroes the record and
// stamps a magic number at each end, and every other function here checks both before it touches a
// field. The setters and getters only move values: none starts a read, compares the ranges or
// takes a lock. Buffer and error are owned, so replacing or destroying them frees the old one,
// while taking the buffer ends that ownership.
bp_retrieve_stream_request_t *bp_retrieve_stream_request_create(bp_stream_buffer_t *buffer,
                                                                uint64_t offset, uint64_t length) {
    auto *r = static_cast<bp_retrieve_stream_request_t *>(
        mb_allocate(sizeof(bp_retrieve_stream_request_t)));
    // Leaves token 0 (not issued), no error, a result length of 0 and no user data.
    memset(r, 0, sizeof *r);
    r->magic1 = BP_RETRIEVE_STREAM_REQUEST_MAGIC1;
    r->magic2 = BP_RETRIEVE_STREAM_REQUEST_MAGIC2;
    r->buffer = buffer;
    r->offset = offset;
    r->length = length;
    return r;
}

// The magics are the first and last fields, so an overwrite running in from either end shows up
// here. NULL is tested first because the other two tests read through the pointer.
void bp_retrieve_stream_request_check(const bp_retrieve_stream_request_t *request) {
    ML_ASSERT(request != nullptr, "Retrieve stream request is NULL.");
    ML_ASSERT(request->magic1 == BP_RETRIEVE_STREAM_REQUEST_MAGIC1, "Retrieve stream request magic 1.");
    ML_ASSERT(request->magic2 == BP_RETRIEVE_STREAM_REQUEST_MAGIC2, "Retrieve stream request magic 2.");
}

void bp_retrieve_stream_request_set_buffer(bp_retrieve_stream_request_t *request,
                                           bp_stream_buffer_t *buffer) {
    bp_retrieve_stream_request_check(request);
    // Setting the buffer already held must not destroy it, or the request would keep a dangling
    // pointer. Passing NULL destroys the held one and leaves none.
    if (request->buffer != nullptr && request->buffer != buffer)
        bp_stream_buffer_destroy(request->buffer);
    request->buffer = buffer;
}

bp_stream_buffer_t *bp_retrieve_stream_request_take_buffer(bp_retrieve_stream_request_t *request) {
    bp_retrieve_stream_request_check(request);
    bp_stream_buffer_t *b = request->buffer;
    // Without this, destroying the request would also destroy the buffer the caller now owns.
    request->buffer = nullptr;
    return b;
}

void bp_retrieve_stream_request_set_offset(bp_retrieve_stream_request_t *request, uint64_t offset) {
    bp_retrieve_stream_request_check(request);
    request->offset = offset;
}

void bp_retrieve_stream_request_set_length(bp_retrieve_stream_request_t *request, uint64_t length) {
    bp_retrieve_stream_request_check(request);
    request->length = length;
}

void bp_retrieve_stream_request_set_token(bp_retrieve_stream_request_t *request, uint64_t token) {
    bp_retrieve_stream_request_check(request);
    request->token = token;
}

void bp_retrieve_stream_request_set_error(bp_retrieve_stream_request_t *request,
                                          ml_error_stack *error) {
    bp_retrieve_stream_request_check(request);
    // The temporary owner frees the old error as the statement ends, after the new one is in
    // place. Setting the same error again changes nothing, and NULL clears it.
    if (request->error != error) ml::ErrorStackPtr(std::exchange(request->error, error));
}

void bp_retrieve_stream_request_set_result_length(bp_retrieve_stream_request_t *request,
                                                  uint64_t length) {
    bp_retrieve_stream_request_check(request);
    request->result_length = length;
}

// The buffer is lent, not handed over: it stays valid only until the request replaces or destroys
// it.
bp_stream_buffer_t *bp_retrieve_stream_request_get_buffer(const bp_retrieve_stream_request_t *request) {
    bp_retrieve_stream_request_check(request);
    return request->buffer;
}

uint64_t bp_retrieve_stream_request_get_offset(const bp_retrieve_stream_request_t *request) {
    bp_retrieve_stream_request_check(request);
    return request->offset;
}

uint64_t bp_retrieve_stream_request_get_length(const bp_retrieve_stream_request_t *request) {
    bp_retrieve_stream_request_check(request);
    return request->length;
}

uint64_t bp_retrieve_stream_request_get_token(const bp_retrieve_stream_request_t *request) {
    bp_retrieve_stream_request_check(request);
    return request->token;
}

ml_error_stack *bp_retrieve_stream_request_copy_error(const bp_retrieve_stream_request_t *request) {
    bp_retrieve_stream_request_check(request);
    // The caller owns the copy, which outlives the request.
    return request->error == nullptr ? nullptr : ml_error_stack_copy(request->error);
}

uint64_t bp_retrieve_stream_request_get_result_length(const bp_retrieve_stream_request_t *request) {
    bp_retrieve_stream_request_check(request);
    return request->result_length;
}

// NULL is accepted and does nothing. What user_data points at is not released.
void bp_retrieve_stream_request_destroy(bp_retrieve_stream_request_t *request) {
    if (request == nullptr) return;
    bp_retrieve_stream_request_check(request);
    bp_stream_buffer_destroy(request->buffer);
    ml::ErrorStackPtr(std::exchange(request->error, nullptr));
    // The dead values are the bitwise complements of the live magics, so a request marked with
    // them fails the check.
    request->magic1 = BP_RETRIEVE_STREAM_REQUEST_DEAD1;
    request->magic2 = BP_RETRIEVE_STREAM_REQUEST_DEAD2;
    mb_free(request);
}
