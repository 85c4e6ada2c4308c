// Byte ranges and the block object.
//
// The range operations work on a plain address and length; comparisons
// answer -1, 0 or 1 and treat bytes as unsigned. A block object pairs an
// address with a length: the address is NULL exactly when the length is 0.
// A block either owns its bytes (created zeroed or as a copy, from the
// default bank; released by block_destroy or block_free_data) or refers to
// its caller's memory (block_create; released by block_release).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct rope;

struct block {
    void *blk_adr;
    uint64_t length;
};

// Ranges.
void block_memmove(void *destination, const void *source, uint64_t length);
void block_memcpy(void *destination, const void *source, uint64_t length);
void block_memset(void *address, uint64_t length, uint8_t byte);
bool block_mem_equal(const void *a, const void *b, uint64_t length);
int block_mem_compare(const void *a, uint64_t a_length, const void *b, uint64_t b_length);
int block_mem_compare_nocase(const void *a, uint64_t a_length, const void *b, uint64_t b_length);
// Big-endian unsigned numbers; the shorter is padded with leading zeros.
int block_mem_compare_be(const void *a, uint64_t a_length, const void *b, uint64_t b_length);
bool block_mem_has_nul(const void *address, uint64_t length);
bool block_mem_has_char(uint8_t byte, const void *address, uint64_t length);
// Offset of the first occurrence, length when absent.
uint64_t block_mem_find_char(const void *address, uint64_t length, uint8_t byte);
// Offset of the last occurrence before position, position when absent.
uint64_t block_mem_rfind_char(const void *address, uint64_t position, uint8_t byte);
// Offset of the last byte before position that differs from byte, -1 when none.
int64_t block_mem_rskip_char(const void *address, uint64_t position, uint8_t byte);
uint64_t block_mem_count_char(const void *address, uint64_t length, uint8_t byte);
bool block_mem_is_filled(const void *address, uint64_t length, uint8_t byte);
void block_mem_xor(void *destination, const void *a, const void *b, uint64_t length);
void block_mem_xor_into(void *destination, const void *source, uint64_t length);
void block_mem_swap(void *a, void *b, uint64_t length);
// [middle, end) is moved in front of [start, middle).
void block_mem_rotate(void *start, void *middle, void *end);
void block_mem_fill_pattern(void *address, uint64_t length, const void *pattern,
                            uint64_t pattern_length);
bool block_mem_matches_pattern(const void *address, uint64_t length, const void *pattern,
                               uint64_t pattern_length);

// Block objects.
block *block_create(void *address, uint64_t length);
block *block_create_zeroed(uint64_t length);
void block_initialise_zeroed(block *b, uint64_t length);
block *block_create_copy(const void *address, uint64_t length);
block *block_duplicate(const block *b);
void block_set(block *b, void *address, uint64_t length);
uint64_t block_check(const block *b);
void *block_address(const block *b);
uint64_t block_length(const block *b);
bool block_is_empty(const block *b);
bool block_is_end(const block *b, const void *pointer);
bool block_contains_range(const block *b, const void *pointer, uint64_t size);
bool block_equal(const block *a, const block *b);
int block_compare(const block *a, const block *b);
// ignore_case: compare bytes mapped with ml_char_to_lower.
int block_compare_case(const block *a, const block *b, bool ignore_case);
int block_compare_be(const block *a, const block *b);
bool block_has_nul(const block *b);
bool block_has_char(const block *b, uint8_t byte);
uint64_t block_rfind_char(const block *b, uint8_t byte);
uint64_t block_count_char(const block *b, uint8_t byte);
bool block_is_filled(const block *b, uint8_t byte);
// count 0 = the shorter length.
void block_copy(block *destination, const block *source, uint64_t count);
// count 0 = the block's length.
void block_copy_from(block *b, const void *source, uint64_t count);
void block_copy_prefix(block *destination, const block *source);
void block_swap(block *a, block *b);
void block_fill(block *b, uint8_t byte);
void block_zero(block *b);
void block_xor_into(block *destination, const block *source);
// The ropes' bytes one after another from the block's start.
void block_gather_ropes(block *b, rope *const *ropes, uint64_t count);
void block_free_data(block *b);
void block_destroy(block *b);
void block_release(block *b);
