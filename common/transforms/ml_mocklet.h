// Mock blocklets: synthetic blocklets of a small header and the "MOCKPOOL"
// fill, which playback streams use in place of recorded data; the playback
// element container that the playback compression writes and reads; and
// the process-wide real-work switch.
//
// Layout (little-endian): u32 magic 0xE547D444, u32 length of the whole
// blocklet, u32 compressed length, u8 flags (bit 0: compressed), u8 name
// length n <= 32, n name bytes, fill. Container: u32 magic 0x8F7118DB, u32
// total length, u32 input length, one element {u32 d, d bytes}.
//
// Invariants: the readers and the transform never read or write outside the
// lengths they are given and answer false on anything malformed; only
// ml_mocklet_write asserts.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t ML_MOCKLET_MAGIC = 0xE547D444;
constexpr uint32_t ML_MOCKLET_CONTAINER_MAGIC = 0x8F7118DB;
constexpr uint32_t ML_MOCKLET_MAX_NAME = 32;
constexpr uint32_t ML_MOCKLET_HEADER_FIXED = 14;
constexpr uint32_t ML_MOCKLET_CONTAINER_HEADER = 12;
constexpr uint32_t ML_MOCKLET_NO_COMPRESSED = 0xFFFFFFFF;

struct ml_mocklet_header {
    uint32_t length;
    uint32_t compressed_length;
    uint8_t flags;
    uint8_t name_length;
    uint8_t name[ML_MOCKLET_MAX_NAME];
};

bool ml_mocklet_read_header(ml_mocklet_header *header, const void *data, uint64_t length);
bool ml_mocklet_is_mock(const void *data, uint64_t length);
uint64_t ml_mocklet_header_size(uint64_t name_length);
const uint8_t *ml_mocklet_name(const ml_mocklet_header *header);
uint64_t ml_mocklet_length(const void *data, uint64_t available, bool *is_mock);
bool ml_mocklet_match(const void *data, uint64_t length, uint8_t *name_out, uint64_t expected_name_length);
// True when the bytes after the header of a readable mock blocklet of
// exactly this length are the "MOCKPOOL" fill: a genuine mock blocklet.
bool ml_mocklet_is_genuine(const void *data, uint64_t length);
void ml_mocklet_write(uint64_t length, uint32_t compressed_length, uint8_t name_length,
                      const void *name, void *out);
bool ml_mocklet_transform(const void *input, uint64_t input_length, void *output,
                          uint64_t output_capacity, bool compress, uint64_t *output_length);

bool ml_mocklet_real_work();
void ml_mocklet_clear_real_work();
