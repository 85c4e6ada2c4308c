// Disk heap repair: rebuilds a heap whose header or free lists cannot be
// trusted. The header and free lists are thrown away; the file is scanned
// block by block (by any number of threads, one segment each) for the first
// spans of initial data lists; each chain found is read through the heap's
// checked read path and offered to the owner's key callback; the blocks of
// kept chains are marked in a disk bitmap named after the heap path with
// "_bitmap"; the finish turns every unmarked block into free space and
// writes fresh free lists and a fresh header.
//
// Invariants: while started the on-disk header is zero, so an interrupted
// repair leaves a heap only a new repair opens; the first hard error of a
// scan step is latched and ends every later step; the bitmap files are
// removed at the end of every finish.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/disk/ml_disk_heap.h"

struct ml_bitmap;
struct ml_disk_bitmap;
struct ml_progress;

constexpr uint32_t ML_DISK_HEAP_REPAIR_MAGIC1 = 0x7FB4DEE3;
constexpr uint32_t ML_DISK_HEAP_REPAIR_MAGIC2 = 0x13FDCA5E;
constexpr uint32_t ML_DISK_HEAP_REPAIR_DEAD1 = 0x804B211C;
constexpr uint32_t ML_DISK_HEAP_REPAIR_DEAD2 = 0xEC0235A1;
constexpr uint64_t ML_DISK_HEAP_REPAIR_RUN_BITS = 81920;
constexpr uint64_t ML_DISK_HEAP_REPAIR_BATCH = 10240;
constexpr uint32_t ML_DISK_HEAP_REPAIR_BUCKETS = 10;

// keep is preset to true; clearing it drops the chain. An error is latched.
typedef ml_error_stack *(*ml_disk_heap_repair_callback)(void *data, bool *keep,
                                                        const uint8_t *item, uint64_t length,
                                                        uint64_t address, uint64_t linked,
                                                        ml_disk_heap *heap, ml_log *log);

struct ml_disk_heap_repair_segment {
    uint64_t start;
    uint64_t end;
    uint64_t position;
    uint32_t busy;
};

struct ml_disk_heap_repair {
    uint32_t magic1;
    std::string name;
    uint32_t callers;
    uint32_t state;  // 0 created, 1 started, 2 finished
    bool tolerate;
    ml_disk_heap *heap;
    uint32_t block_size;
    uint64_t end;
    io_stat *io;
    ml_disk_heap_repair_callback callback;
    void *callback_data;
    ml_error_stack *latched;
    ml_progress *progress;
    std::mutex mutex;
    uint64_t scan_position;
    std::vector<ml_disk_heap_repair_segment> segments;
    std::string bitmap_name;
    ml_disk_bitmap *bitmap;
    ml_bitmap *run;
    uint64_t run_number;
    std::vector<ml_disk_heap_span_record> batch;
    uint64_t lowest;
    uint32_t initial_lists;
    uint32_t subsequent_lists;
    uint64_t data_bytes;
    uint64_t blocks;
    uint64_t blocks_freed;
    uint64_t allocated_increase;
    uint64_t spans_recovered;
    uint64_t buckets[ML_DISK_HEAP_REPAIR_BUCKETS];
    uint64_t distance_sum;
    uint64_t distance_squares;
    bool have_previous;
    uint64_t previous;
    uint64_t bitmap_updates;
    uint64_t bitmap_churns;
    uint64_t bitmap_loads;
    uint32_t magic2;
};

void ml_disk_heap_repair_check(const ml_disk_heap_repair *r);
ml_disk_heap_repair *ml_disk_heap_repair_create(ml_disk_heap *heap,
                                                ml_disk_heap_repair_callback callback,
                                                void *data, io_stat *s, ml_log *log);
ml_error_stack *ml_disk_heap_repair_rebuild(ml_disk_heap_repair *r, bool tolerate, ml_log *log);
bool ml_disk_heap_repair_scan(ml_disk_heap_repair *r, uint32_t blocks, ml_log *log,
                              bool *too_many_callers);
void ml_disk_heap_repair_get_progress(ml_disk_heap_repair *r, uint64_t *done,
                                      uint64_t *remaining);
ml_error_stack *ml_disk_heap_repair_finish(ml_disk_heap_repair *r, ml_log *log);
ml_error_stack *ml_disk_heap_scan_range(ml_disk_heap *heap, ml_log *log, uint64_t length,
                                        uint64_t start, uint64_t blocks, uint32_t block_size,
                                        bool tolerate, io_stat *s,
                                        std::vector<uint64_t> *addresses);
void ml_disk_heap_repair_destroy(ml_disk_heap_repair *r);
