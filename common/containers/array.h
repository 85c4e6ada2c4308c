// Dynamic arrays: a growable vector of fixed-size elements in one block of
// the default bank, and a stable merge sort over plain memory.
//
// Invariants: length <= capacity; capacity >= minimum length >= 1. Bytes
// between length and capacity carry no meaning; an element that enters the
// length is zeroed unless a value is copied into it. Length changes follow
// the growth rule (double until the need is met; halve only when less than
// half is needed, never below 2 needed), except the exact-size operations
// (set_length, clear, set_minimum_length, append_array, try_append).
// Element addresses stay valid only until the next change of length. No
// locking: owners serialise access.
#pragma once

#include <stdint.h>

struct ml_random;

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

// Three-way comparator of two element addresses (or key, element).
typedef int (*array_comparator)(const void *a, const void *b);

// Creation and copies.
array *array_create(uint64_t element_size);
array *array_create_with_length(uint64_t element_size, uint64_t length);
// NULL (nothing left allocated) when memory is short.
array *array_try_create_with_length(uint64_t element_size, uint64_t length);
array *array_create_with_minimum(uint64_t element_size, uint64_t minimum);
array *array_create_like(const array *a);
array *array_duplicate(const array *a);
void array_assign(array *destination, const array *source);
array *array_copy_range(const array *a, uint64_t index, uint64_t count);
void array_destroy(array *a);
// Checks nothing.
void array_check(const array *a, uint32_t strength);

// Access.
// Address of element index; index >= length is refused.
void *array_get(const array *a, uint64_t index);
void *array_first(const array *a);
void *array_last(const array *a);
void array_set(array *a, uint64_t index, const void *data);
void *array_get_data(const array *a);
uint64_t array_get_length(const array *a);
uint64_t array_get_element_size(const array *a);
uint64_t array_get_minimum_length(const array *a);
uint64_t array_get_memory_size(const array *a);
bool array_is_equal(const array *a, const array *b);

// Changing the length.
// One more element, a copy of data or zeroed when data is NULL; returns its
// address.
void *array_append(array *a, const void *data);
// False (array unchanged) when a needed doubling cannot be had.
bool array_try_append(array *a, const void *data);
void array_append_many(array *a, const void *data, uint64_t count);
void array_insert(array *a, uint64_t index, const void *data);
void array_insert_gap(array *a, uint64_t index, uint64_t count);
void array_remove_range(array *a, uint64_t index, uint64_t count);
void array_remove(array *a, uint64_t index);
void array_set_length(array *a, uint64_t length);
void array_clear(array *a);
void array_set_minimum_length(array *a, uint64_t minimum);
// Appends every element of source to destination (source first).
void array_append_array(const array *source, array *destination);

// Order and search.
void array_sort(array *a, array_comparator compare);
// compare(key, element) == 0 is a match; first match from index 0.
bool array_find(const array *a, const void *key, array_comparator compare, uint64_t *index);
bool array_contains(const array *a, const void *key, array_comparator compare);
void array_shuffle_with(array *a, ml_random *generator);
// Shuffles with a generator seeded with 101: the same permutation for the
// same length on every run.
void array_shuffle(array *a);

// Stable in-place merge sort of count elements of element_size bytes.
void ml_merge_sort(void *base, uint64_t count, uint64_t element_size, array_comparator compare);
