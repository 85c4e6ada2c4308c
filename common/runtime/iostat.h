// I/O statistics: fourteen atomic counters that the I/O-accounting file
// wrappers add to. Adders, reset and merge accept NULL and then do nothing;
// getters need a record. Counters are lock-free; a merge or reset is not
// atomic as a whole.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_atomic.h"

constexpr uint32_t IOSTAT_MAGIC1 = 0xEED9C232;
constexpr uint32_t IOSTAT_MAGIC2 = 0xEA67E99A;
constexpr uint32_t IOSTAT_DEAD1 = 0x11263DCD;
constexpr uint32_t IOSTAT_DEAD2 = 0x15981665;

struct io_stat {
    uint32_t magic1;
    ml_atomic64 opens;             // opens and look-ups
    ml_atomic64 reads;             // read calls
    ml_atomic64 read_bytes;
    ml_atomic64 seeks;             // explicit and positioned I/O
    ml_atomic64 writes;            // write calls
    ml_atomic64 extends;
    ml_atomic64 write_bytes;
    ml_atomic64 extend_bytes;      // bytes added by extensions
    ml_atomic64 allocated_bytes;   // by preallocations and expansions
    ml_atomic64 preallocations;
    ml_atomic64 expansions;
    ml_atomic64 contracted_bytes;  // bytes removed by contractions
    ml_atomic64 contractions;
    ml_atomic64 adjust_bytes;
    uint32_t magic2;
};

void iostat_init(io_stat *s);
void iostat_fini(io_stat *s);
void iostat_init_opt(io_stat *s);
void iostat_fini_opt(io_stat *s);
io_stat *iostat_create();
void iostat_destroy(io_stat *s);
void iostat_check(const io_stat *s);
void iostat_reset(io_stat *s);
void iostat_merge(io_stat *destination, const io_stat *source);

void iostat_add_opens(io_stat *s, uint64_t n);
void iostat_add_seeks(io_stat *s, uint64_t n);
void iostat_add_reads(io_stat *s, uint64_t calls, uint64_t bytes);
void iostat_add_writes(io_stat *s, uint64_t calls, uint64_t bytes);
// These four add nothing when bytes is 0.
void iostat_add_extends(io_stat *s, uint64_t count, uint64_t bytes);
void iostat_add_preallocations(io_stat *s, uint64_t count, uint64_t bytes);
void iostat_add_expansions(io_stat *s, uint64_t count, uint64_t bytes);
void iostat_add_contractions(io_stat *s, uint64_t count, uint64_t bytes);
void iostat_add_adjust_bytes(io_stat *s, uint64_t n);

uint64_t iostat_opens(const io_stat *s);
uint64_t iostat_seeks(const io_stat *s);
uint64_t iostat_reads(const io_stat *s);
uint64_t iostat_read_bytes(const io_stat *s);
uint64_t iostat_writes(const io_stat *s);
uint64_t iostat_write_bytes(const io_stat *s);
uint64_t iostat_extends(const io_stat *s);
uint64_t iostat_extend_bytes(const io_stat *s);
uint64_t iostat_preallocations(const io_stat *s);
uint64_t iostat_expansions(const io_stat *s);
uint64_t iostat_contractions(const io_stat *s);
uint64_t iostat_allocated_bytes(const io_stat *s);
uint64_t iostat_contracted_bytes(const io_stat *s);
uint64_t iostat_adjust_bytes(const io_stat *s);
