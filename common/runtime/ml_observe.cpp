// Observe objects: value storage with position hints, contexts and their
// observation functions, refresh (pulling in an observed observe object),
// and the observer pairing. Every operation holds the object's lock for its
// whole duration; observation functions run under it.
#include "common/runtime/ml_observe.h"

#include <string.h>
#include <strings.h>

#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/mutex_variable.h"
#include "common/runtime/o_stream.h"

namespace {

// Keeps a table of described text values and the functions that fill them. Values sit in a flat
// array of which the first value_count records are in use, while each attached context owns its
// own list of functions. Registering runs a function once and stores its text; refreshing reruns
// the functions in order and overwrites the stored texts. Public entry points check the magic
// words, take the lock and hand over to helpers that expect it to be held. When one object
// observes another, locks are taken from the observer to the observed.
constexpr const char *kObserveAttached = "Observe Attached";

// The hint is the one given at registration; refresh passes it to store_value to find the value's
// record quickly.
struct FunctionRecord {
    char description[ML_OBSERVE_DESCRIPTION_MAX + 1];
    uint32_t hint;
    ml_observe_function function;
};

// The entry owns its functions array: attach_locked creates it and detach_locked destroys it. The
// context pointer is only compared and passed on to the functions, except for an observed object,
// which refresh uses directly.
struct ContextEntry {
    void *context;
    array *functions;  // of FunctionRecord
};

// The destination needs max + 1 bytes. A 100-character description cut with max 80 copies 80 bytes
// and puts the terminator at index 80; at most max bytes of the source are looked at.
void copy_cut(char *destination, const char *source, size_t max) {
    size_t n = strnlen(source, max);
    memcpy(destination, source, n);
    destination[n] = '\0';
}

ml_observe_value *value_at(ml_observe *o, uint64_t index) {
    return static_cast<ml_observe_value *>(array_get(o->values, index));
}

// Index of the value with the description, looking at the hint first and
// then at the others in circular order; -1 when absent.
int64_t find_value(ml_observe *o, const char *description, uint32_t hint, bool ignore_case_away) {
    const uint32_t n = o->value_count;
    if (n == 0) return -1;
    // A hint beyond the used records only means that the search starts at 0. With 3 values, hint 1
    // visits 1, 2, 0, while hint 7 visits 0, 1, 2.
    uint32_t start = hint < n ? hint : 0;
    // The hinted record is always compared exactly, even when case is ignored elsewhere, and the
    // loop below does not visit it again.
    if (hint < n && strcmp(value_at(o, hint)->description, description) == 0) return hint;
    for (uint32_t k = hint < n ? 1 : 0; k < n; k++) {
        uint32_t i = (start + k) % n;
        const char *d = value_at(o, i)->description;
        if (ignore_case_away ? strcasecmp(d, description) == 0 : strcmp(d, description) == 0) {
            return i;
        }
    }
    return -1;
}

// Stores a value under the lock (set, register, refresh).
void store_value(ml_observe *o, const char *description, const char *value, uint32_t hint) {
    char cut[ML_OBSERVE_DESCRIPTION_MAX + 1];
    // The search must use the cut text, since that is what is stored; otherwise an overlong
    // description would never match its own record and would be added again at each store.
    copy_cut(cut, description, ML_OBSERVE_DESCRIPTION_MAX);
    int64_t i = find_value(o, cut, hint, false);
    if (i < 0) {
        // The array may hold more records than are in use, so it grows only when value_count has
        // reached its length. It starts with 16 records, so without removals the 17th value is the
        // first to append one.
        if (o->value_count >= array_get_length(o->values)) array_append(o->values, nullptr);
        i = o->value_count;
        // The record may be a spare one, so it is zeroed before it becomes a value.
        memset(value_at(o, i), 0, sizeof(ml_observe_value));
        memcpy(value_at(o, i)->description, cut, sizeof(cut));
        o->value_count++;
    }
    copy_cut(value_at(o, i)->value, value, ML_OBSERVE_VALUE_MAX);
}

ContextEntry *context_at(ml_observe *o, uint64_t index) {
    return static_cast<ContextEntry *>(array_get(o->contexts, index));
}

int64_t find_context(ml_observe *o, void *context) {
    for (uint64_t i = 0; i < array_get_length(o->contexts); i++) {
        if (context_at(o, i)->context == context) return static_cast<int64_t>(i);
    }
    return -1;
}

FunctionRecord *function_at(array *functions, uint64_t index) {
    return static_cast<FunctionRecord *>(array_get(functions, index));
}

// Searches the functions of all contexts and ignores case, so "COUNT" is refused once any context
// has registered "Count".
bool has_function(ml_observe *o, const char *description) {
    for (uint64_t i = 0; i < array_get_length(o->contexts); i++) {
        array *fs = context_at(o, i)->functions;
        for (uint64_t j = 0; j < array_get_length(fs); j++) {
            if (strcasecmp(function_at(fs, j)->description, description) == 0) return true;
        }
    }
    return false;
}

void attach_locked(ml_observe *o, void *context) {
    // Attaching twice changes nothing, so the attached count equals the number of entries and a
    // single detach undoes any number of attaches.
    if (find_context(o, context) >= 0) return;
    ContextEntry entry{context, array_create(sizeof(FunctionRecord))};
    array_append(o->contexts, &entry);
    mutex_variable_increment(o->attached);
}

void detach_locked(ml_observe *o, void *context) {
    int64_t i = find_context(o, context);
    if (i < 0) return;
    // The function list goes first, while the entry still holds its pointer. The values those
    // functions produced stay in the object until they are removed or cleared.
    array_destroy(context_at(o, static_cast<uint64_t>(i))->functions);
    array_remove(o->contexts, static_cast<uint64_t>(i));
    mutex_variable_decrement(o->attached);
}

// The context is not used: the text serves only as a marker, and the real work for an observed
// object is done in ml_observe_refresh.
ml_error_stack *observe_attached_value(void *, char *value) {
    strcpy(value, kObserveAttached);
    return nullptr;
}

// Check without the lock; false after a report.
bool valid(const ml_observe *o) {
    if (o == nullptr) {
        ML_FAIL("ml_observe_check: Observe is NULL.");
        return false;
    }
    if (o->magic1 != ML_OBSERVE_MAGIC1) {
        ML_FAIL("ml_observe_check: Observe MAG1.");
        return false;
    }
    if (o->magic2 != ML_OBSERVE_MAGIC2) {
        ML_FAIL("ml_observe_check: Observe MAG2.");
        return false;
    }
    return true;
}

ml_error_stack *remove_locked(ml_observe *o, const char *description, uint32_t hint) {
    int64_t i = find_value(o, description, hint, true);
    if (i < 0) {
        return ml_error_stack_create(-1, "ml_observe_remove: Description \"%s\" could not be found",
                                     description);
    }
    array_remove(o->values, static_cast<uint64_t>(i));
    // The count falls together with the array length, which keeps the length at or above
    // value_count.
    o->value_count--;
    return nullptr;
}

ml_error_stack *deregister_locked(ml_observe *o, void *context, const char *description,
                                  uint32_t hint) {
    int64_t c = find_context(o, context);
    if (c < 0) {
        return ml_error_stack_create(-1, "ml_observe: Cannot deregister observation, Attempted to "
                                         "deregister with a context that has not been attached.");
    }
    array *fs = context_at(o, static_cast<uint64_t>(c))->functions;
    int64_t found = -1;
    // Here the hint is an index into this context's functions, not into the values. An exact match
    // there wins; otherwise the whole list is scanned from 0 without regard to case, the hinted
    // entry included.
    if (hint < array_get_length(fs) && strcmp(function_at(fs, hint)->description, description) == 0) {
        found = hint;
    } else {
        for (uint64_t j = 0; j < array_get_length(fs); j++) {
            if (strcasecmp(function_at(fs, j)->description, description) == 0) {
                found = static_cast<int64_t>(j);
                break;
            }
        }
    }
    if (found < 0) {
        return ml_error_stack_create(
            -1, "ml_observe_deregister: Description \"%s\" could not be found", description);
    }
    array_remove(fs, static_cast<uint64_t>(found));
    return nullptr;
}

}  // namespace

void ml_observe_check(const ml_observe *o, uint32_t strength) {
    if (!valid(o)) return;
    // Only the thorough check compares the used count with the array length; the weaker ones stop
    // at NULL and the magic words.
    if (strength == ML_CHECK_THOROUGH && o->value_count > array_get_length(o->values)) {
        ML_FAIL("ml_observe_check: Too many elements in data array.");
    }
}

ml_error_stack *ml_observe_create(ml_observe **out) {
    *out = nullptr;
    auto *o = static_cast<ml_observe *>(mb_allocate(sizeof(ml_observe)));
    memset(o, 0, sizeof(*o));
    o->magic1 = ML_OBSERVE_MAGIC1;
    o->magic2 = ML_OBSERVE_MAGIC2;
    o->lock = ml_mutex_create("observe lock mutex", false, ML_MUTEX_NO_ORDER);
    ml_error_stack *e =
        mutex_variable_create_checked(nullptr, nullptr, 0, "observe attached variable", &o->attached);
    if (e != nullptr) {
        // Only the lock exists at this point, as the arrays are created after the last step that
        // can fail. The caller's pointer stays NULL.
        ml_mutex_destroy(o->lock);
        o->magic1 = ML_OBSERVE_DEAD1;
        o->magic2 = ML_OBSERVE_DEAD2;
        mb_free(o);
        return e;
    }
    // The 16 records exist from the start but are all spare, as value_count is still 0.
    o->values = array_create_with_length(sizeof(ml_observe_value), 16);
    o->contexts = array_create(sizeof(ContextEntry));
    *out = o;
    return nullptr;
}

// Blocks until the last context has detached, so a thread that still has its own context attached
// must not call this. By then each detach has freed its function list, and only the outer arrays
// remain to be destroyed.
void ml_observe_destroy(ml_observe *o) {
    if (!valid(o)) return;
    mutex_variable_wait_equal(o->attached, 0);
    // The last detach lowers the count while it still holds the lock: take
    // the lock once more so that it has been released before it goes.
    { ml_mutex_hold l(o->lock); }
    ml_mutex_destroy(o->lock);
    mutex_variable_destroy(o->attached);
    array_destroy(o->values);
    array_destroy(o->contexts);
    o->magic1 = ML_OBSERVE_DEAD1;
    o->magic2 = ML_OBSERVE_DEAD2;
    mb_free(o);
}

void ml_observe_attach(ml_observe *o, void *context) {
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    attach_locked(o, context);
}

void ml_observe_detach(ml_observe *o, void *context) {
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    detach_locked(o, context);
}

ml_error_stack *ml_observe_register(ml_observe *o, ml_observe_function function, void *context,
                                    const char *description, uint32_t hint) {
    if (!valid(o)) return nullptr;
    ml_mutex_hold l(o->lock);
    int64_t c = find_context(o, context);
    if (c < 0) {
        return ml_error_stack_create(-1, "ml_observe: Cannot register observation, Attempted to "
                                         "register with a context that has not been attached.");
    }
    FunctionRecord record;
    memset(&record, 0, sizeof(record));
    copy_cut(record.description, description, ML_OBSERVE_DESCRIPTION_MAX);
    // The check uses the cut description, so two long descriptions that agree in their first 80
    // characters count as the same.
    if (has_function(o, record.description)) {
        return ml_error_stack_create(-1, "ml_observe: Cannot register observation function, "
                                         "Description \"%s\" already exists in this observe object",
                                     description);
    }
    char value[ML_OBSERVE_VALUE_SIZE] = {};
    // The function runs before anything is stored, so a failure leaves neither a value nor a
    // registration behind. It runs under the lock and must not call back into this object.
    ml_error_stack *e = function(context, value);
    if (e != nullptr) return e;
    // Ends the text even if the function filled all 128 bytes.
    value[ML_OBSERVE_VALUE_SIZE - 1] = '\0';
    store_value(o, record.description, value, hint);
    record.hint = hint;
    record.function = function;
    array_append(context_at(o, static_cast<uint64_t>(c))->functions, &record);
    return nullptr;
}

ml_error_stack *ml_observe_deregister(ml_observe *o, void *context, const char *description,
                                      bool remove_value, uint32_t hint) {
    if (!valid(o)) return nullptr;
    ml_error_stack *e;
    {
        // The inner block releases the lock before ml_observe_remove takes it again, so other
        // threads may run between the two steps. The same hint then serves as an index into the
        // values.
        ml_mutex_hold l(o->lock);
        e = deregister_locked(o, context, description, hint);
    }
    if (e != nullptr || !remove_value) return e;
    return ml_observe_remove(o, description, hint);
}

// Needs no attached context: it adds the value or replaces one with exactly the same description.
// Refresh leaves it alone unless a function or an observed object supplies that description.
void ml_observe_set(ml_observe *o, const char *description, const char *value, uint32_t hint) {
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    store_value(o, description, value, hint);
}

ml_error_stack *ml_observe_remove(ml_observe *o, const char *description, uint32_t hint) {
    if (!valid(o)) return nullptr;
    ml_mutex_hold l(o->lock);
    return remove_locked(o, description, hint);
}

void ml_observe_clear(ml_observe *o) {
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    array_clear(o->values);
    o->value_count = 0;
    // The contexts stay attached with empty function lists, so they must register again to be
    // refreshed and must still detach before destroy can finish.
    for (uint64_t i = 0; i < array_get_length(o->contexts); i++) {
        array_clear(context_at(o, i)->functions);
    }
}

uint32_t ml_observe_count(ml_observe *o) {
    if (!valid(o)) return 0;
    ml_mutex_hold l(o->lock);
    return o->value_count;
}

void ml_observe_get(ml_observe *o, const char *description, uint32_t hint, ml_observe_value *out) {
    // The result is filled in before the check, so after a failed check the caller still has the
    // cut description and an empty value.
    memset(out, 0, sizeof(*out));
    copy_cut(out->description, description, ML_OBSERVE_DESCRIPTION_MAX);
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    // Compares exactly, unlike remove. A missing value is no error but reads as "Unavailable".
    int64_t i = find_value(o, out->description, hint, false);
    if (i < 0) {
        strcpy(out->value, "Unavailable");
    } else {
        memcpy(out->value, value_at(o, static_cast<uint64_t>(i))->value, sizeof(out->value));
    }
}

void ml_observe_copy_values(ml_observe *o, array *destination) {
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    array_clear(destination);
    // Runs to value_count rather than to the array length, so spare records are not copied out.
    for (uint32_t i = 0; i < o->value_count; i++) array_append(destination, value_at(o, i));
}

ml_error_stack *ml_observe_refresh(ml_observe *o) {
    if (!valid(o)) return nullptr;
    ml_mutex_hold l(o->lock);
    for (uint64_t c = 0; c < array_get_length(o->contexts); c++) {
        ContextEntry entry = *context_at(o, c);
        for (uint64_t j = 0; j < array_get_length(entry.functions); j++) {
            FunctionRecord record = *function_at(entry.functions, j);
            char value[ML_OBSERVE_VALUE_SIZE] = {};
            ml_error_stack *e = record.function(entry.context, value);
            // Stops at the first failure; values stored earlier in this pass keep their new text
            // and later ones their old text.
            if (e != nullptr) return e;
            value[ML_OBSERVE_VALUE_SIZE - 1] = '\0';
            store_value(o, record.description, value, record.hint);
            // This description marks the context as another observe object, so a function
            // registered under it must have an ml_observe as its context.
            if (strcmp(record.description, kObserveAttached) != 0) continue;
            auto *observed = static_cast<ml_observe *>(entry.context);
            // Called with this object's lock held, so chains are locked from observer to observed
            // and must not form a ring. The call releases the observed lock on return, and it is
            // taken again below for the copying.
            e = ml_observe_refresh(observed);
            if (e != nullptr) return e;
            ml_mutex_hold inner(observed->lock);
            for (uint32_t v = 0; v < observed->value_count; v++) {
                ml_observe_value copy = *value_at(observed, v);
                // Pulled values replace those here with the same description. One that has since
                // vanished from the observed object is not removed here.
                store_value(o, copy.description, copy.value, 0);
            }
        }
    }
    return nullptr;
}

void ml_observe_dump(ml_observe *o, o_stream *stream) {
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    for (uint32_t i = 0; i < o->value_count; i++) {
        os_printf(stream, "%s = %s\n", value_at(o, i)->description, value_at(o, i)->value);
    }
}

void ml_observe_log(ml_observe *o, ml_log *log, uint32_t level) {
    if (!valid(o)) return;
    ml_mutex_hold l(o->lock);
    for (uint32_t i = 0; i < o->value_count; i++) {
        ml_log_printf(log, level, nullptr, nullptr, 0, "%s = %s", value_at(o, i)->description,
                      value_at(o, i)->value);
    }
}

ml_error_stack *ml_observe_attach_observer(ml_observe *observed, ml_observe *observer) {
    if (!valid(observed) || !valid(observer)) return nullptr;
    // Each object becomes a context of the other, so neither can be destroyed before the pairing
    // ends. Only the observer gets a function; the observed object has none for this context, so
    // its refresh does not lead back.
    ml_observe_attach(observed, observer);
    ml_observe_attach(observer, observed);
    // Fails when the observer already has this description registered, which limits an observer to
    // one observed object.
    ml_error_stack *e =
        ml_observe_register(observer, observe_attached_value, observed, kObserveAttached, 0);
    if (e != nullptr) {
        ml_error_stack_push(e, "Observe objects may only be observed by one observer");
        ml_observe_detach(observer, observed);
        ml_observe_detach(observed, observer);
    }
    return e;
}

ml_error_stack *ml_observe_detach_observer(ml_observe *observed, ml_observe *observer) {
    if (!valid(observed) || !valid(observer)) return nullptr;
    bool attached;
    {
        ml_mutex_hold l(observed->lock);
        attached = find_context(observed, observer) >= 0;
    }
    // Without a pairing there is nothing to undo, so a repeated call succeeds quietly.
    if (!attached) return nullptr;
    // Removes the function and its marker value; values already pulled in from the observed object
    // stay in the observer.
    ml_error_stack *e = ml_observe_deregister(observer, observed, kObserveAttached, true, 0);
    ml_observe_detach(observer, observed);
    ml_observe_detach(observed, observer);
    return e;
}
