// Observe objects: a named set of text values that other objects feed. A
// component attaches itself as a context and registers observation
// functions that produce a value on demand; a reader refreshes the object
// and copies, prints or logs the values. One observe object may pull in the
// values of another (attach_observer).
//
// Invariants: the value array holds at least value_count records; the first
// value_count are the values, in the order they were first stored; each
// description is unique among them. Every operation holds the object's lock
// for its whole duration, and observation functions run under it. Destroy
// waits until every context has detached.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_mutex.h"

struct array;
struct ml_error_stack;
struct ml_log;
struct mutex_variable;
struct o_stream;

constexpr uint32_t ML_OBSERVE_MAGIC1 = 0x9ACC1095;
constexpr uint32_t ML_OBSERVE_MAGIC2 = 0xD2470B16;
constexpr uint32_t ML_OBSERVE_DEAD1 = 0x6533EF6A;
constexpr uint32_t ML_OBSERVE_DEAD2 = 0x2DB8F4E9;
constexpr uint32_t ML_OBSERVE_DESCRIPTION_MAX = 80;
constexpr uint32_t ML_OBSERVE_VALUE_MAX = 127;
constexpr uint32_t ML_OBSERVE_VALUE_SIZE = 128;  // buffer of an observation function

// The 209-byte value record, the unit stored and copied out.
struct ml_observe_value {
    char description[ML_OBSERVE_DESCRIPTION_MAX + 1];
    char value[ML_OBSERVE_VALUE_MAX + 1];
};
static_assert(sizeof(ml_observe_value) == 209);

// Writes the value text into a zeroed 128-byte buffer; NULL is success.
typedef ml_error_stack *(*ml_observe_function)(void *context, char *value);

struct ml_observe {
    uint32_t magic1;
    ml_mutex *lock;              // "observe lock mutex"
    mutex_variable *attached;    // "observe attached variable": contexts attached
    uint32_t value_count;
    array *values;               // of ml_observe_value
    array *contexts;             // of context entries
    uint32_t magic2;
};

// Position hints (the index where a value is looked for first) default to
// 0 for callers that keep none.
ml_error_stack *ml_observe_create(ml_observe **out);
void ml_observe_destroy(ml_observe *o);
void ml_observe_check(const ml_observe *o, uint32_t strength);
void ml_observe_attach(ml_observe *o, void *context);
void ml_observe_detach(ml_observe *o, void *context);
ml_error_stack *ml_observe_register(ml_observe *o, ml_observe_function function, void *context,
                                    const char *description, uint32_t hint = 0);
ml_error_stack *ml_observe_deregister(ml_observe *o, void *context, const char *description,
                                      bool remove_value, uint32_t hint = 0);
void ml_observe_set(ml_observe *o, const char *description, const char *value,
                    uint32_t hint = 0);
ml_error_stack *ml_observe_remove(ml_observe *o, const char *description, uint32_t hint = 0);
void ml_observe_clear(ml_observe *o);
uint32_t ml_observe_count(ml_observe *o);
void ml_observe_get(ml_observe *o, const char *description, uint32_t hint, ml_observe_value *out);
// destination: an array of ml_observe_value.
void ml_observe_copy_values(ml_observe *o, array *destination);
ml_error_stack *ml_observe_refresh(ml_observe *o);
void ml_observe_dump(ml_observe *o, o_stream *stream);
void ml_observe_log(ml_observe *o, ml_log *log, uint32_t level);
ml_error_stack *ml_observe_attach_observer(ml_observe *observed, ml_observe *observer);
ml_error_stack *ml_observe_detach_observer(ml_observe *observed, ml_observe *observer);
