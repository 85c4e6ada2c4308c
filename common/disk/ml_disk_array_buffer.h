// Disk-array buffers: the memory image of a contiguous range of disk-array
// blocks laid out per file (one contiguous byte range of each file that
// holds blocks of the range, in one aligned memory area), widened to a
// fixup alignment whose head can be filled from remembered data and whose
// tail can be padded with a repeating sequence. The unit of merged I/O.
//
// Invariants: a record's length is a multiple of the fixup alignment (when
// there is one); an unfilled head or unpadded tail is never written; the
// taking-part set has one bit per file of the array, set for non-empty
// ranges; padding never makes a file longer.
#pragma once

#include <stdint.h>

#include <vector>

struct ml_disk_array;

constexpr uint32_t ML_DISK_ARRAY_BUFFER_MAGIC1 = 0xA4BB7FFF;
constexpr uint32_t ML_DISK_ARRAY_BUFFER_MAGIC2 = 0x92A42BBB;
constexpr uint32_t ML_DISK_ARRAY_BUFFER_DEAD1 = 0x5B448000;
constexpr uint32_t ML_DISK_ARRAY_BUFFER_DEAD2 = 0x6D5BD444;

struct ml_disk_array_buffer_file {
    uint8_t *memory;
    uint64_t file_offset;
    uint64_t length;
    uint64_t io_length;
    uint32_t head;
    uint32_t tail;
    bool head_filled;
    bool tail_padded;
};

struct ml_disk_array_buffer {
    uint32_t magic1;
    uint32_t block_size;
    ml_disk_array *array;
    uint64_t first;
    std::vector<ml_disk_array_buffer_file> files;
    uint32_t block_count;
    uint32_t file_count;
    std::vector<bool> taking_part;
    uint32_t magic2;
};

void ml_disk_array_buffer_check(const ml_disk_array_buffer *b);
ml_disk_array_buffer *ml_disk_array_buffer_create(ml_disk_array *a, uint64_t first,
                                                  uint32_t count, uint32_t memory_alignment,
                                                  uint32_t fixup_alignment);
ml_disk_array_buffer *ml_disk_array_buffer_create_for_read(ml_disk_array *a, uint64_t first,
                                                           uint32_t count,
                                                           uint32_t memory_alignment,
                                                           uint32_t fixup_alignment);
void ml_disk_array_buffer_destroy(ml_disk_array_buffer *b);
uint8_t *ml_disk_array_buffer_get_block(ml_disk_array_buffer *b, uint64_t block);
void ml_disk_array_buffer_get_range(const ml_disk_array_buffer *b, uint64_t *first,
                                    uint32_t *count);
bool ml_disk_array_buffer_contains(const ml_disk_array_buffer *b, uint64_t block);
const std::vector<bool> &ml_disk_array_buffer_get_file_bits(const ml_disk_array_buffer *b);
uint8_t *ml_disk_array_buffer_get_file_io(ml_disk_array_buffer *b, uint32_t file,
                                          uint64_t *offset, uint64_t *length);
void ml_disk_array_buffer_set_fixups(ml_disk_array_buffer *b, uint32_t file,
                                     uint64_t remembered_offset, const uint8_t *remembered,
                                     uint32_t remembered_length, const uint8_t *padding,
                                     uint32_t padding_length);
void ml_disk_array_buffer_trim_padding(ml_disk_array_buffer *b, uint32_t file,
                                       uint64_t file_end);
uint64_t ml_disk_array_buffer_get_memory_usage(const ml_disk_array_buffer *b);
