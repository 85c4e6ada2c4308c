// Buffered disk arrays: a disk array used by one writer and many readers.
// Every write goes through a disk-array buffer widened to the fixup
// alignment; the last aligned unit written to each file is remembered to
// fill the next write's head without a read; reads may be served from a
// read-ahead buffer that writes keep up to date.
//
// Invariants: the mutex serialises writes (including the tail records and
// the read-buffer update) and cached reads; a failed write drops the read
// buffer, so no cached block differs from the disk.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

#include "common/disk/ml_array_file.h"

struct io_stat;
struct ml_disk_array;
struct ml_disk_array_buffer;
struct ml_error_stack;

constexpr uint32_t ML_BUFFERED_DISK_ARRAY_MAGIC1 = 0x2C6783B4;
constexpr uint32_t ML_BUFFERED_DISK_ARRAY_MAGIC2 = 0x6460A9E3;
constexpr uint32_t ML_BUFFERED_DISK_ARRAY_DEAD1 = 0xD3987C4B;
constexpr uint32_t ML_BUFFERED_DISK_ARRAY_DEAD2 = 0x9B9F561C;
constexpr uint32_t ML_BUFFERED_DISK_ARRAY_PAD = 1;
constexpr uint32_t ML_BUFFERED_DISK_ARRAY_CACHED = 2;

struct ml_buffered_disk_array_tail {
    uint64_t offset;
    uint32_t length;
    std::vector<uint8_t> memory;
};

struct ml_buffered_disk_array {
    uint32_t magic1;
    uint32_t fixup;
    std::mutex mutex;
    ml_disk_array *array;
    std::vector<ml_buffered_disk_array_tail> tails;
    ml_disk_array_buffer *read_buffer;
    const uint8_t *padding;
    uint32_t padding_length;
    uint32_t read_ahead;
    uint32_t file_count;
    uint32_t magic2;
};

ml_buffered_disk_array *ml_buffered_disk_array_create(ml_disk_array *a, uint32_t read_ahead,
                                                      uint32_t fixup_alignment);
void ml_buffered_disk_array_destroy(ml_buffered_disk_array *b);
void ml_buffered_disk_array_set_padding(ml_buffered_disk_array *b, const uint8_t *sequence,
                                        uint32_t length);
ml_disk_array *ml_buffered_disk_array_get_disk_array(ml_buffered_disk_array *b);
ml_error_stack *ml_buffered_disk_array_write_blocks(ml_buffered_disk_array *b, io_stat *s,
                                                    uint32_t flags, uint64_t first,
                                                    uint32_t count, const void *data);
ml_error_stack *ml_buffered_disk_array_write_block_vector(ml_buffered_disk_array *b, io_stat *s,
                                                          uint32_t flags, uint64_t first,
                                                          const ml_array_file_vector *v,
                                                          uint32_t n);
ml_error_stack *ml_buffered_disk_array_read_blocks(ml_buffered_disk_array *b, io_stat *s,
                                                   uint32_t flags, uint64_t first,
                                                   uint32_t count, bool *short_read,
                                                   void *data);
ml_error_stack *ml_buffered_disk_array_sync(ml_buffered_disk_array *b);
void ml_buffered_disk_array_discard_buffer(ml_buffered_disk_array *b);
uint64_t ml_buffered_disk_array_get_memory_usage(ml_buffered_disk_array *b);
uint64_t ml_buffered_disk_array_get_capacity(ml_buffered_disk_array *b);
