// A typed view of a library array (array.h) for element type T: element i
// is the array's element i. The array's element size must be sizeof(T)
// ("Element size mismatch.", an assertion; the wrap then holds no array).
// An owning wrap destroys its array when the wrap is destroyed or given
// another array; a non-owning wrap never does. The wrap adds no locking:
// its owner serialises access as for the array itself.
#pragma once

#include <stdint.h>

#include "common/containers/array.h"
#include "common/runtime/ml_assertion.h"

namespace ml {

template <class T>
class ArrayWrap {
public:
    ArrayWrap() = default;
    ArrayWrap(::array *a, bool owns) { reset(a, owns); }
    ~ArrayWrap() { reset(nullptr, false); }
    ArrayWrap(const ArrayWrap &) = delete;
    ArrayWrap &operator=(const ArrayWrap &) = delete;

    // Takes another array (or none), destroying the owned one first.
    void reset(::array *a, bool owns) {
        if (array_ != nullptr && owns_ && array_ != a) array_destroy(array_);
        array_ = nullptr;
        owns_ = false;
        if (a == nullptr) return;
        if (array_get_element_size(a) != sizeof(T)) {
            ML_FAIL("Element size mismatch.");
            return;
        }
        array_ = a;
        owns_ = owns;
    }
    ::array *get() const { return array_; }
    bool owns() const { return owns_; }
    uint64_t length() const { return array_ == nullptr ? 0 : array_get_length(array_); }
    T &operator[](uint64_t i) const { return *static_cast<T *>(array_get(array_, i)); }

private:
    ::array *array_ = nullptr;
    bool owns_ = false;
};

}  // namespace ml
