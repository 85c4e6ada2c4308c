// Dynamic arrays: a growable vector of fixed-size elements in one block of
// the default bank. length <= capacity; capacity >= minimum length >= 1;
// capacity doubles as the array grows. Element addresses stay valid only
// until the next change of length. No locking: owners serialise access.
#pragma once

#include <stdint.h>

constexpr uint32_t ARRAY_MAGIC1 = 0xB3B8435F;
constexpr uint32_t ARRAY_MAGIC2 = 0xB753085A;
constexpr uint32_t ARRAY_DEAD1 = 0x4C47BCA0;
constexpr uint32_t ARRAY_DEAD2 = 0x48ACF7A5;

struct array {
    uint32_t magic1;
    void *storage;
    uint64_t element_size;
    uint64_t length;
    uint64_t capacity;
    uint64_t minimum;
    uint32_t magic2;
};

// Empty array with storage for one element.
array *array_create(uint64_t element_size);
void array_destroy(array *a);
// Address of element index; index >= length is refused.
void *array_get(const array *a, uint64_t index);
void *array_get_data(const array *a);
uint64_t array_get_length(const array *a);
uint64_t array_get_element_size(const array *a);
// One more element, a copy of data or zeroed when data is NULL; returns its
// address.
void *array_append(array *a, const void *data);
