// Named mutexes for the class-based code (see the header).
#include "common/runtime/ml_named_mutex.h"

#include <stdarg.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_string_helpers.h"

namespace ml {

// Wraps a library mutex whose usability rests on one flag, constructed_. Construction sets the
// flag last, and lock, unlock and try_lock test it before they touch the library mutex. The
// destructor skips finalising when the flag was never set, so an object that was only declared can
// be destroyed.
NamedMutex::~NamedMutex() {
    if (!constructed_) return;
    ml_mutex_finalise(&mutex_);
    constructed_ = false;
}

void NamedMutex::lock() {
    if (!constructed_) {
        ML_FAIL("Named mutex is not constructed.");
        return;
    }
    ml_mutex_lock(&mutex_);
}

void NamedMutex::unlock() {
    if (!constructed_) {
        ML_FAIL("Named mutex is not constructed.");
        return;
    }
    ml_mutex_unlock(&mutex_);
}

bool NamedMutex::try_lock() {
    if (!constructed_) {
        ML_FAIL("Named mutex is not constructed.");
        return false;
    }
    return ml_mutex_trylock(&mutex_);
}

void construct_named_mutex(NamedMutex *mutex, uint32_t level, const std::string &name) {
    if (mutex == nullptr) {
        ML_FAIL("Named mutex is NULL.");
        return;
    }
    if (mutex->constructed_) {
        ML_FAIL("Named mutex is already constructed.");
        return;
    }
    mutex->name_ = name;
    mutex->level_ = level;
    // The library mutex gets the text of name_, not of the caller's string, because
    // ml_named_mutex_construct passes a local that is gone on return.
    ml_mutex_initialise(&mutex->mutex_, mutex->name_.c_str(), level);
    mutex->constructed_ = true;
}

}  // namespace ml

void ml_named_mutex_construct(ml::NamedMutex *mutex, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string name = ml::string::vformat(format, args);
    va_end(args);
    ml::construct_named_mutex(mutex, level, name);
}
