// Dynamic arrays over the default memory bank.
#include "common/array.h"

#include <string.h>

#include "common/mem_thin.h"
#include "common/ml_assertion.h"

namespace {

// Run first by the public functions that take an array. The null test must precede the reads of
// the magic values.
bool check(const array *a) {
    if (a == nullptr) {
        ML_FAIL("Array is NULL.");
        return false;
    }
    if (a->magic1 != ARRAY_MAGIC1) {
        ML_FAIL("Array MAG1.");
        return false;
    }
    if (a->magic2 != ARRAY_MAGIC2) {
        ML_FAIL("Array MAG2.");
        return false;
    }
    return true;
}

// Grows the capacity by doubling until it holds needed elements.
bool grow(array *a, uint64_t needed) {
    // Never shrinks. Doubling from 1, a need of 5 elements goes 1, 2, 4, 8.
    if (a->capacity >= needed) return true;
    uint64_t capacity = a->capacity;
    while (capacity < needed) capacity *= 2;
    uint64_t bytes = capacity * a->element_size;
    // Dividing back shows whether the product overflowed 64 bits; the zero test avoids a division
    // by zero. On failure storage and capacity are unchanged.
    if (a->element_size != 0 && bytes / a->element_size != capacity) {
        ML_FAIL("Requested array size is too large.");
        return false;
    }
    // The storage may move here, so element pointers handed out earlier must not be kept across an
    // append.
    mb_reallocate(&a->storage, bytes);
    a->capacity = capacity;
    return true;
}

}  // namespace

// Room for one element is allocated at once, matching the capacity of 1; grow needs a capacity
// above zero for its doubling to advance.
array *array_create(uint64_t element_size) {
    auto *a = static_cast<array *>(mb_allocate(sizeof(array)));
    a->magic1 = ARRAY_MAGIC1;
    a->storage = mb_allocate(element_size);
    a->element_size = element_size;
    a->length = 0;
    a->capacity = 1;
    a->minimum = 1;
    a->magic2 = ARRAY_MAGIC2;
    return a;
}

void array_destroy(array *a) {
    if (!check(a)) return;
    mb_free(a->storage);
    a->storage = nullptr;
    a->element_size = a->length = a->capacity = a->minimum = 0;
    // Overwrites both marks before the free, so the block no longer carries the values check
    // accepts.
    a->magic1 = ARRAY_DEAD1;
    a->magic2 = ARRAY_DEAD2;
    mb_free(a);
}

void *array_get(const array *a, uint64_t index) {
    if (!check(a)) return nullptr;
    if (index >= a->length) {
        ML_FAIL("Out of bounds (%lu >= %lu).", static_cast<unsigned long>(index),
                static_cast<unsigned long>(a->length));
        return nullptr;
    }
    return static_cast<char *>(a->storage) + index * a->element_size;
}

void *array_get_data(const array *a) { return check(a) ? a->storage : nullptr; }
uint64_t array_get_length(const array *a) { return check(a) ? a->length : 0; }
uint64_t array_get_element_size(const array *a) { return check(a) ? a->element_size : 0; }

void *array_append(array *a, const void *data) {
    if (!check(a)) return nullptr;
    // Asks for the larger of the new length and the minimum.
    uint64_t needed = a->length + 1 > a->minimum ? a->length + 1 : a->minimum;
    if (!grow(a, needed)) return nullptr;
    char *slot = static_cast<char *>(a->storage) + a->length * a->element_size;
    if (data != nullptr) {
        memmove(slot, data, a->element_size);
    } else {
        // Null data appends a zeroed element, which the caller can fill through the returned
        // pointer.
        memset(slot, 0, a->element_size);
    }
    // Counted last, so a failed grow leaves the length as it was.
    ++a->length;
    return slot;
}
