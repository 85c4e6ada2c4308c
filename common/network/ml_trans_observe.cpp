// Observation transfer: serialising observation sets and moving them over
// a transaction.
#include "common/network/ml_trans_observe.h"

#include <setjmp.h>
#include <string.h>

#include "common/containers/array.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"

namespace {

// Turns observation sets into flat runs of 209-byte records and back, and moves them over a
// transaction. Sending copies a set under its lock and writes the copy after the lock is released;
// receiving checks that the length is a whole number of records before store_records fills a set
// under its lock. Transfers of several sets write length, records and then a marker, and the
// receiver starts from the marker. Text fields are cut at their last byte on arrival because the
// sender's bytes may hold no NUL.
void terminate_fields(ml_observe_value *v) {
    v->description[sizeof v->description - 1] = 0;
    v->value[sizeof v->value - 1] = 0;
}

// Stores count records into the set from its first position on.
void store_records(ml_observe *set, const uint8_t *bytes, uint64_t count) {
    ml_mutex_lock(set->lock);
    // The array only grows. Storing 2 records over 5 leaves three old entries behind, and
    // value_count, set below, is what keeps them out of use.
    if (array_get_length(set->values) < count) array_set_length(set->values, count);
    for (uint64_t i = 0; i < count; ++i) {
        ml_observe_value v;
        // Copying into a local value needs no alignment of the input and lets the fields be
        // terminated before the set holds them. Record 2 starts at byte 418.
        memcpy(&v, bytes + i * ML_TRANS_OBSERVE_RECORD, ML_TRANS_OBSERVE_RECORD);
        terminate_fields(&v);
        array_set(set->values, i, &v);
    }
    set->value_count = uint32_t(count);
    ml_mutex_unlock(set->lock);
}

}  // namespace

void ml_trans_observe_prepare_channels(transact_t *t) {
    for (uint16_t c = 2; c <= 4; ++c) tr_set_buffering(t, c, TR_BUFFERING_NONE, 1024);
}

ml_error_stack *ml_trans_observe_serialise(ml_observe *set, uint64_t *length, rope **out) {
    ML_ASSERT(*out == nullptr, "Argument rope must be NULL.");
    // The count and the records are read under one hold of the lock, so the length always fits the
    // copied data.
    ml_mutex_lock(set->lock);
    uint64_t count = set->value_count;
    rope *r = rope_create(count * ML_TRANS_OBSERVE_RECORD);
    for (uint64_t i = 0; i < count; ++i)
        memcpy(rope_data(r) + i * ML_TRANS_OBSERVE_RECORD, array_get(set->values, i),
               ML_TRANS_OBSERVE_RECORD);
    ml_mutex_unlock(set->lock);
    *length = count * ML_TRANS_OBSERVE_RECORD;
    *out = r;
    return nullptr;
}

ml_error_stack *ml_trans_observe_deserialise(uint64_t length, const void *bytes, ml_observe **out) {
    ML_ASSERT(*out == nullptr, "Argument observe must be NULL");
    // 418 bytes give 2 records, while 420 are refused before a set is created.
    if (length % ML_TRANS_OBSERVE_RECORD != 0)
        return ml_error_stack_create(-1, "Error de-serialising observation data.");
    ml_observe *set = nullptr;
    ml_error_stack *e = ml_observe_create(&set);
    if (e != nullptr) return e;
    store_records(set, static_cast<const uint8_t *>(bytes), length / ML_TRANS_OBSERVE_RECORD);
    *out = set;
    return nullptr;
}

ml_error_stack *ml_trans_observe_send(ml_observe *set, transact_t *t, uint16_t channel) {
    rope *r = nullptr;
    uint64_t length = 0;
    ml_error_stack *e = ml_trans_observe_serialise(set, &length, &r);
    // The length is passed explicitly because records can contain zero bytes.
    if (e == nullptr) e = tr_write_direct(t, channel, rope_cstr(r), length, true);
    rope_destroy(r);
    return e;
}

ml_error_stack *ml_trans_observe_receive(ml_observe *set, transact_t *t, uint16_t channel) {
    uint64_t n = tr_available(t, channel);
    if (tr_has_error(t)) return tr_copy_error(t);
    if (n % ML_TRANS_OBSERVE_RECORD != 0)
        return ml_error_stack_create(-1, "Error receiving observation data.");
    if (n == 0) {
        // No bytes available empties the set; the null pointer is never read, as the loop runs
        // zero times.
        store_records(set, nullptr, 0);
        return nullptr;
    }
    uint8_t *bytes = static_cast<uint8_t *>(mb_allocate(n));
    tr_read(t, channel, bytes, n);
    store_records(set, bytes, n / ML_TRANS_OBSERVE_RECORD);
    mb_free(bytes);
    return nullptr;
}

ml_error_stack *ml_trans_observe_send_all(array *sets, transact_t *t) {
    if (tr_has_error(t)) _exrai(tr_error);
    ml_error_stack *e = nullptr;
    // Stops at the first error; sets sent before it have already been written.
    for (uint64_t i = 0; i < array_get_length(sets) && e == nullptr; ++i) {
        ml_observe *set = *static_cast<ml_observe **>(array_get(sets, i));
        rope *r = nullptr;
        uint64_t length = 0;
        e = ml_trans_observe_serialise(set, &length, &r);
        if (e == nullptr) {
            ml_trans_observe_prepare_channels(t);
            e = tr_write_u32(t, 2, uint32_t(length));
            if (e == nullptr) e = tr_write_direct(t, 3, rope_cstr(r), length, true);
            // The marker goes last, so it announces only a set whose length and records were
            // written.
            if (e == nullptr) e = tr_write_u8(t, 4, 1);
        }
        rope_destroy(r);
    }
    return e;
}

ml_error_stack *ml_trans_observe_receive_all(array *sets, transact_t *t) {
    for (;;) {
        // The loop ends here when no further marker comes, with whatever error the transaction
        // holds. Once a marker has arrived, a missing length or record block is raised instead.
        if (!tr_wait_available(t, 4, 1)) return tr_copy_error(t);
        uint8_t marker = 0;
        tr_read(t, 4, &marker, 1);
        if (!tr_wait_available(t, 2, 4)) _exrai(tr_error);
        uint32_t length = 0;
        ml_error_stack *e = tr_read_available_u32(t, 2, &length);
        if (e != nullptr) return e;
        if (!tr_wait_available(t, 3, length)) _exrai(tr_error);
        // An empty set has length 0, needs no buffer and still yields a set with no records.
        uint8_t *bytes = length != 0 ? static_cast<uint8_t *>(mb_allocate(length)) : nullptr;
        if (length != 0) tr_read(t, 3, bytes, length);
        ml_observe *set = nullptr;
        e = ml_trans_observe_deserialise(length, bytes, &set);
        // Freed before the error is looked at, so a refused length does not leak the buffer.
        if (bytes != nullptr) mb_free(bytes);
        if (e != nullptr) return e;
        array_append(sets, &set);
    }
}
