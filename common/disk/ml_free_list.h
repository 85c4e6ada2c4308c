// Free lists: a bounded stack of free block indices that can be stored in a
// block and spills into a chain of overflow lists, each stored in one of the
// free blocks it describes. The stored form is little-endian: capacity u32,
// count u32, overflow index u64, overflow capacity u32, overflow count u32,
// then count u64 entries (bottom of the stack first), zeros to the end.
//
// Invariants: count <= capacity; overflow count <= overflow capacity; every
// active entry lies within [minimum, maximum]. Stored lists are validated
// against the owner's bounds when read back (error 501).
#pragma once

#include <stdint.h>

struct ml_error_stack;

constexpr uint32_t ML_FREE_LIST_MAGIC1 = 0xDBDB7652;
constexpr uint32_t ML_FREE_LIST_MAGIC2 = 0xE76F0F4E;
constexpr uint32_t ML_FREE_LIST_DEAD1 = 0x242489AD;
constexpr uint32_t ML_FREE_LIST_DEAD2 = 0x1890F0B1;
constexpr uint32_t ML_FREE_LIST_HEADER = 24;
constexpr int32_t ML_FREE_LIST_ERROR_CORRUPT = 501;
constexpr int32_t ML_FREE_LIST_ERROR_MAXIMUM = 502;

struct ml_free_list {
    uint32_t magic1;
    uint64_t minimum;
    uint64_t maximum;
    uint64_t *entries;
    uint32_t capacity;
    uint32_t count;
    uint64_t overflow_index;
    uint32_t overflow_capacity;
    uint32_t overflow_count;
    uint32_t magic2;
};

void ml_free_list_check(const ml_free_list *l, uint32_t strength);

ml_free_list *ml_free_list_create(uint32_t capacity, uint64_t minimum, uint64_t maximum,
                                  uint32_t count, uint64_t overflow_index,
                                  uint32_t overflow_capacity, uint32_t overflow_count);
ml_free_list *ml_free_list_create_for_block(uint64_t block_size, uint64_t minimum,
                                            uint64_t maximum);
void ml_free_list_destroy(ml_free_list *l);
// Writes the stored form into block[0, size).
void ml_free_list_serialise(const ml_free_list *l, void *block, uint64_t size);
ml_error_stack *ml_free_list_deserialise(ml_free_list **out, const void *block, uint64_t size,
                                         uint64_t minimum, uint64_t maximum);
uint32_t ml_free_list_push(ml_free_list *l, uint64_t index);
void ml_free_list_pop(ml_free_list *l, uint64_t *index);
void ml_free_list_push_range(ml_free_list *l, uint64_t first, uint64_t count);
void ml_free_list_transfer(ml_free_list *source, ml_free_list *destination, uint32_t n);
void ml_free_list_balance(ml_free_list *head, ml_free_list *overflow, bool *keep);
void ml_free_list_create_overflow(ml_free_list *head, uint64_t block_size,
                                  ml_free_list **overflow);
ml_error_stack *ml_free_list_balance_stored(ml_free_list *head, uint64_t overflow_index,
                                            void *block, uint64_t size, bool *keep);
void ml_free_list_raise_maximum(ml_free_list *l, uint64_t n);
ml_error_stack *ml_free_list_set_maximum(ml_free_list *l, uint64_t maximum);

uint32_t ml_free_list_get_capacity(const ml_free_list *l);
uint32_t ml_free_list_get_count(const ml_free_list *l);
uint64_t ml_free_list_get_minimum(const ml_free_list *l);
uint64_t ml_free_list_get_maximum(const ml_free_list *l);
uint64_t ml_free_list_get_overflow_index(const ml_free_list *l);
bool ml_free_list_is_full(const ml_free_list *l);
bool ml_free_list_is_empty(const ml_free_list *l);
bool ml_free_list_is_exhausted(const ml_free_list *l);
bool ml_free_list_is_full_with_overflow_full(const ml_free_list *l);
