// The index bitmap: a per-cycle Bloom filter held in memory that tells a
// Hybrid cycle that a hash key is certainly absent without a disk read.
// Every key added sets k bits (BitmapSetBitCount_) probed from its low 28
// bits; deleted keys cannot be removed, so the filter is rebuilt from the
// cycle image after deletions. Either one plain byte array (bit p is bit
// 7 - p mod 8 of byte p / 8) or, with a bitmap compression function, up to
// 16 runs selected by key bits 28-31, each a compressible bitmap compressed
// after a rebuild. Sized from the cycle's split threshold so that the
// nominal BitmapSize_ is reached halfway between the split percentages.
// Used only under its cycle's lock.
#pragma once

#include <stdint.h>

#include "blockpool/store/index/bp_cycle.h"

struct bitmap;
struct bp_settings_t;
struct ml_log;

constexpr uint32_t BP_BITMAP_MAGIC1 = 0xE24943FA;
constexpr uint32_t BP_BITMAP_MAGIC2 = 0xD23C831A;
constexpr uint32_t BP_BITMAP_DEAD1 = 0x1DB6BC05;
constexpr uint32_t BP_BITMAP_DEAD2 = 0x2DC37CE5;

struct bp_bitmap {
    uint32_t magic1;
    uint32_t bits_per_run;
    uint32_t compression;
    void *bits;  // bytes when compression is 0, else run_count bitmaps
    uint16_t run_count;
    uint16_t bits_per_key;
    uint32_t magic2;
};

void bp_bitmap_init(bp_bitmap *b, const bp_settings_t *settings, uint64_t split_threshold);
void bp_bitmap_finalise(bp_bitmap *b);
void bp_bitmap_add(bp_bitmap *b, uint64_t key);
bool bp_bitmap_test(const bp_bitmap *b, uint64_t key);
bool bp_bitmap_test_and_add(bp_bitmap *b, uint64_t key);
void bp_bitmap_rebuild(bp_bitmap *b, ml_log *log, bp_cycle_t *cycle);
uint64_t bp_bitmap_get_memory_size(const bp_bitmap *b);
bitmap *bp_bitmap_get_run(bp_bitmap *b, uint32_t run);
uint32_t bp_bitmap_get_run_number(const bp_bitmap *b, uint64_t key);
// The i-th bit number probed for a key (before reduction modulo the bits
// per run).
uint32_t bp_bitmap_probe(uint64_t key, uint32_t i);
