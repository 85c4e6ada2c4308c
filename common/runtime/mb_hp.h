// Huge pages: 2 MiB System V shared-memory segments created with the
// huge-page flag, attached privately and marked for removal at once so they
// vanish with the process. A table maps each huge allocation to the length
// asked for; a byte limit (all ones: none) bounds the whole pages taken.
// When huge pages are refused, the or-heap forms fall back to 4,096-aligned
// bank memory (mem_aligned.h), which also counts in bytes in use. The mutex
// "mem_huge_page" guards the table and counters and is released around the
// system calls. Started and stopped with the memory banks (usebanks.h); the
// mutex, table and counters are made on first use.
#pragma once

#include <stdint.h>

struct ml_error_stack;

constexpr uint64_t MB_HP_PAGE_SIZE = 2097152;

void mb_hp_initialise();
void mb_hp_finalise();
// Error stack (code -1) when bytes already allocated exceed the new limit.
ml_error_stack *mb_hp_set_limit(uint64_t bytes);
uint64_t mb_hp_round_size(uint64_t bytes);

// Huge pages only; an assertion on failure.
void *mb_hp_allocate(uint64_t length);
// Huge pages only; NULL on failure.
void *mb_hp_try_allocate(uint64_t length);
// Huge pages, else an aligned bank block (never NULL).
void *mb_hp_allocate_or_heap(uint64_t length);
// Huge pages, else an aligned bank block from the try form (NULL on failure).
void *mb_hp_try_allocate_or_heap(uint64_t length);
// Huge pages recorded without growing the table; NULL when it has no room.
void *mb_hp_try_allocate_fixed(uint64_t length);
void mb_hp_reallocate(void **pointer, uint64_t length);
bool mb_hp_try_reallocate(void **pointer, uint64_t length);
void mb_hp_free(void *pointer);
uint64_t mb_hp_block_size(const void *pointer);
bool mb_hp_is_huge(const void *pointer);
uint64_t mb_hp_bytes_allocated();
uint64_t mb_hp_bytes_in_use();
bool mb_hp_leak_dump();
