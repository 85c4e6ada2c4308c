// A fixed array of named mutexes, all named "mutex array mutex" with the
// lock-order level of no order. The count is fixed at construction. Every
// access to mutex i checks the two magic words and i < count, in that order,
// each an assertion with its own message; a failed check hands back no
// mutex (NULL) when the assertion handler returns. Destruction overwrites
// the magic words, finalises the mutexes from the last to the first and
// frees the storage. The array itself holds no lock: it is shared by all
// threads and changes only at construction and destruction.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_named_mutex.h"

namespace ml {

class MutexArray {
public:
    static constexpr uint32_t MAGIC1 = 0x6C876E1B;
    static constexpr uint32_t MAGIC2 = 0x21729DB6;
    static constexpr uint32_t DEAD1 = 0x937891E4;
    static constexpr uint32_t DEAD2 = 0xDE8D6249;

    explicit MutexArray(uint64_t count) : count_(count), mutexes_(new NamedMutex[count]) {
        for (uint64_t i = 0; i < count_; i++)
            ml_named_mutex_construct(&mutexes_[i], ML_MUTEX_NO_ORDER, "mutex array mutex");
    }
    ~MutexArray() {
        magic1_ = DEAD1;
        magic2_ = DEAD2;
        // delete[] destroys the elements from the last to the first.
        delete[] mutexes_;
    }
    MutexArray(const MutexArray &) = delete;
    MutexArray &operator=(const MutexArray &) = delete;

    uint64_t count() const { return count_; }

    // Mutex i after the three checks; NULL when one failed.
    NamedMutex *at(uint64_t i) {
        if (magic1_ != MAGIC1) {
            ML_FAIL("Mutex array mag1.");
            return nullptr;
        }
        if (magic2_ != MAGIC2) {
            ML_FAIL("Mutex array mag2.");
            return nullptr;
        }
        if (i >= count_) {
            ML_FAIL("Array index out of bounds.");
            return nullptr;
        }
        return &mutexes_[i];
    }
    void lock(uint64_t i) {
        if (NamedMutex *m = at(i)) m->lock();
    }
    void unlock(uint64_t i) {
        if (NamedMutex *m = at(i)) m->unlock();
    }

private:
    uint32_t magic1_ = MAGIC1;
    uint64_t count_;
    NamedMutex *mutexes_;
    uint32_t magic2_ = MAGIC2;
};

}  // namespace ml
