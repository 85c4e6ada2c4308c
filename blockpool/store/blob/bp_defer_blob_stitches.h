// Deferred stitches: stitches waiting to be written, queued per source BLOB
// so that all stitches of one source run together with one open source.
//
// Invariants: at most `maximum sources` sources have a list and at most
// `record count` stitches wait (the records are one slab taken at
// creation; a count of 0 defers nothing); each source's list keeps its
// stitches oldest first; a source leaves the table with its last stitch.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

constexpr uint32_t BP_DEFER_BLOB_STITCHES_MAGIC1 = 0x37D4A942;
constexpr uint32_t BP_DEFER_BLOB_STITCHES_MAGIC2 = 0xC20FB621;
constexpr uint32_t BP_DEFER_BLOB_STITCHES_DEAD1 = 0xC82B56BD;
constexpr uint32_t BP_DEFER_BLOB_STITCHES_DEAD2 = 0x3DF049DE;
constexpr uint32_t BP_STITCH_RECORD_MAGIC1 = 0xA41FD98A;
constexpr uint32_t BP_STITCH_RECORD_MAGIC2 = 0x6C1A95FB;
constexpr uint32_t BP_STITCH_RECORD_DEAD1 = 0x5BE02675;
constexpr uint32_t BP_STITCH_RECORD_DEAD2 = 0x93E56A04;

struct bp_stitch_record_t {
    uint32_t magic1;
    bp_stitch_record_t *next;
    uint64_t source_offset;
    uint64_t target_offset;
    uint64_t length;
    uint8_t allow_corrupt;
    uint32_t magic2;
};

struct bp_defer_blob_stitches_t {
    uint32_t magic1;
    uint64_t maximum_sources;
    uint64_t tag_width;
    // source tag -> {first, last} of its list
    std::map<std::string, std::pair<bp_stitch_record_t *, bp_stitch_record_t *>> sources;
    std::vector<bp_stitch_record_t> slab;
    bp_stitch_record_t *free_records;
    uint64_t waiting;
    uint32_t magic2;
};

bp_defer_blob_stitches_t *bp_defer_blob_stitches_create(uint64_t maximum_sources, uint64_t record_count,
                                                        uint64_t tag_width);
// Stitches left are an assertion failure.
void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t *deferred);
void bp_defer_blob_stitches_check(const bp_defer_blob_stitches_t *deferred);

// False when no record is free or the source is new and the table is full.
bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t *deferred, const uint8_t *tag, uint64_t source_offset,
                                uint64_t target_offset, uint64_t length, bool allow_corrupt);
// The tag of some source with stitches; false when none waits.
bool bp_defer_blob_stitches_next_source(const bp_defer_blob_stitches_t *deferred, uint8_t *tag);
bool bp_defer_blob_stitches_has_source(const bp_defer_blob_stitches_t *deferred, const uint8_t *tag);
// Takes the oldest stitch of the source; false when it has none.
bool bp_defer_blob_stitches_take(bp_defer_blob_stitches_t *deferred, const uint8_t *tag, uint64_t *source_offset,
                                 uint64_t *target_offset, uint64_t *length, bool *allow_corrupt);
// Discards every stitch.
void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t *deferred);
uint64_t bp_defer_blob_stitches_count(const bp_defer_blob_stitches_t *deferred);
uint64_t bp_defer_blob_stitches_source_count(const bp_defer_blob_stitches_t *deferred);
