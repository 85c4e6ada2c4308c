// Paged arrays: fixed-size elements spread over equal pages whose addresses
// never move, so element addresses stay valid while the array grows.
// Element i lives in page i / per_page at slot i mod per_page. There is
// always at least one page; capacity = pages x per_page. Pages are zeroed
// when added; a page kept across a shrink keeps its bytes. No locking.
#pragma once

#include <stdint.h>

#include "common/containers/array.h"

constexpr uint32_t ARRAY2_MAGIC1 = 0x807AA17B;
constexpr uint32_t ARRAY2_MAGIC2 = 0x830ECDAC;
constexpr uint32_t ARRAY2_DEAD1 = 0x7F855E84;
constexpr uint32_t ARRAY2_DEAD2 = 0x7CF13253;

struct array2 {
    uint32_t magic1;
    array *pages;  // page addresses
    uint64_t per_page;
    uint64_t element_size;
    uint64_t length;
    uint64_t capacity;
    uint32_t magic2;
};

array2 *array2_create(uint64_t element_size, uint64_t per_page);
void array2_destroy(array2 *a);
void *array2_get(const array2 *a, uint64_t index);
void array2_set(array2 *a, uint64_t index, const void *data);
void array2_append(array2 *a, const void *data);
uint64_t array2_get_length(const array2 *a);
void array2_set_length(array2 *a, uint64_t length);
uint64_t array2_get_memory_size(const array2 *a);
