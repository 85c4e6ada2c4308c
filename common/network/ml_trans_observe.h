// Observation transfer: observation sets over a transaction. A set travels
// as its 209-byte records (description field of 81 bytes, value field of
// 128) back to back in the set's order. A transfer of several sets puts
// each set's byte length (u32) on channel 2, its records on channel 3 and
// one marker byte (1) on channel 4.
//
// Received fields are NUL-terminated at their last byte before use; a
// length that is not a multiple of 209 is refused.
#pragma once

#include <stdint.h>

struct array;
struct ml_error_stack;
struct ml_observe;
struct rope;
struct transact_t;

constexpr uint64_t ML_TRANS_OBSERVE_RECORD = 209;

void ml_trans_observe_prepare_channels(transact_t *t);
ml_error_stack *ml_trans_observe_serialise(ml_observe *set, uint64_t *length, rope **out);
ml_error_stack *ml_trans_observe_deserialise(uint64_t length, const void *bytes, ml_observe **out);
ml_error_stack *ml_trans_observe_send(ml_observe *set, transact_t *t, uint16_t channel);
ml_error_stack *ml_trans_observe_receive(ml_observe *set, transact_t *t, uint16_t channel);
// sets: an array of ml_observe pointers.
ml_error_stack *ml_trans_observe_send_all(array *sets, transact_t *t);
// Appends a new set per marker; raises tr_error when a channel ends early.
ml_error_stack *ml_trans_observe_receive_all(array *sets, transact_t *t);
