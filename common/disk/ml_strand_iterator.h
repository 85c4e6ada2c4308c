// Strand iterators: a walk of a strand system's index in key order (all
// keys, or the entries of one key) that, during a repair, walks the
// recovered index and then the old one; and the strand order iterator, a
// snapshot of every (key, first data address) sorted by address and handed
// out position by position to any number of threads, so that a scan of all
// strands reads the heap front to back.
//
// Invariants: a strand iterator is stale once the system's generation
// moves on and then only answers 371 and "at end"; an error met on the live
// index is kept and reported at the very end of the walk. Order-iterator
// positions are claimed with atomic increments: each is handed out once and
// the next-position counter never passes the count.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "common/disk/ml_strand_operations.h"

constexpr uint32_t ML_STRAND_ITERATOR_MAGIC1 = 0xCB010253;
constexpr uint32_t ML_STRAND_ITERATOR_MAGIC2 = 0xC9FACC14;
constexpr uint32_t ML_STRAND_ITERATOR_DEAD1 = 0x34FEFDAC;
constexpr uint32_t ML_STRAND_ITERATOR_DEAD2 = 0x360533EB;
constexpr uint32_t ML_STRAND_ORDER_ITERATOR_MAGIC1 = 0xDA07C9CD;
constexpr uint32_t ML_STRAND_ORDER_ITERATOR_MAGIC2 = 0xD76480D8;

// Styles: the entries of one key, or (any other value) all keys.
constexpr uint32_t ML_STRAND_ITERATE_ONE_KEY = 2;
constexpr uint32_t ML_STRAND_ITERATE_ALL = 1;

struct ml_strand_iterator_t {
    uint32_t magic1;
    ml_strand_system *system;
    ml_error_stack *saved;
    bplustree_iterator_t *live;
    bplustree_iterator_t *held;
    bplustree_iterator_t *current;
    uint32_t generation;
    uint32_t magic2;
};

struct ml_strand_order_element {
    std::vector<uint8_t> key;
    uint64_t address;
    uint64_t value;
};

struct ml_strand_order_iterator {
    uint32_t magic1;
    ml_strand_system *system;
    std::vector<ml_strand_order_element> positions;
    std::atomic<uint64_t> next_position;
    std::atomic<uint64_t> done;
    uint32_t magic2;
};

ml_error_stack *ml_strand_iterator_create(ml_strand_iterator_t **out, ml_strand_system *sys,
                                          uint32_t style, uint32_t direction, const uint8_t *key,
                                          ml_log *log);
ml_error_stack *ml_strand_iterator_next(ml_strand_iterator_t *it, ml_log *log);
ml_error_stack *ml_strand_iterator_refresh(ml_strand_iterator_t *it, ml_log *log, bool *moved);
bool ml_strand_iterator_is_at_end(ml_strand_iterator_t *it);
bool ml_strand_iterator_is_stale(const ml_strand_iterator_t *it);
const uint8_t *ml_strand_iterator_get_key(const ml_strand_iterator_t *it);
uint32_t ml_strand_iterator_get_serial(const ml_strand_iterator_t *it);
const uint8_t *ml_strand_iterator_get_user_data(const ml_strand_iterator_t *it);
uint64_t ml_strand_iterator_get_data_address(const ml_strand_iterator_t *it);
ml_error_stack *ml_strand_iterator_open_strand(ml_strand_iterator_t *it, ml_strand **out);
void ml_strand_iterator_check(const ml_strand_iterator_t *it);
void ml_strand_iterator_destroy(ml_strand_iterator_t *it);

ml_error_stack *ml_strand_order_iterator_create(ml_strand_system *sys, ml_log *log,
                                                ml_strand_order_iterator **out);
void ml_strand_order_iterator_check(const ml_strand_order_iterator *it);
ml_error_stack *ml_strand_order_iterator_get(ml_strand_order_iterator *it, uint64_t position,
                                             ml_log *log, ml_strand **out);
ml_error_stack *ml_strand_order_iterator_next(ml_strand_order_iterator *it, ml_log *log,
                                              ml_strand **out, uint64_t *position);
// NULL past the end; the key is owned by the iterator.
const uint8_t *ml_strand_order_iterator_next_key(ml_strand_order_iterator *it,
                                                 uint64_t *position);
uint64_t ml_strand_order_iterator_current_address(ml_strand_order_iterator *it);
uint64_t ml_strand_order_iterator_get_value(ml_strand_order_iterator *it, const uint8_t *key,
                                            uint64_t address, uint64_t *position);
void ml_strand_order_iterator_set_value(ml_strand_order_iterator *it, uint64_t position,
                                        uint64_t value);
bool ml_strand_order_iterator_set_value_by_key(ml_strand_order_iterator *it, const uint8_t *key,
                                               uint64_t address, uint64_t value);
uint64_t ml_strand_order_iterator_done_count(ml_strand_order_iterator *it);
uint64_t ml_strand_order_iterator_get_count(ml_strand_order_iterator *it);
void ml_strand_order_iterator_destroy(ml_strand_order_iterator *it);
