// BLOB header: the summary of one stored BLOB (length, blocklet counts, the
// BLOB and blocklet reference counts, the cluster range, sequence number,
// statistics, flags) with its tag, in memory and in its three big-endian
// on-disk versions (41, 81 and 104 bytes; only version 3 is written). The
// header record a sub-tree stores is the header, the tag and the MD5 of both.
//
// Invariants: a header's tag storage holds exactly tag-length bytes; a BLOB
// reference count above 0 comes with a blocklet reference count above 0;
// the unique cluster count is at most BP_BLOB_UNIQUE_CLUSTER_LIMIT. Stored
// bytes never reach an assertion: every reader answers an error stack.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/core/bp_store_flags.h"

struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;
struct o_stream;
struct rope;

// How bp_blob_header_detect_version reads its bytes.
enum class bp_blob_header_detect_mode {
    checksum,  // a whole record: header, tag, MD5
    size,      // a header block alone, its length telling version 1 from 2
};

constexpr uint32_t BP_BLOB_HEADER_MAGIC1 = 0xD462DB23;
constexpr uint32_t BP_BLOB_HEADER_MAGIC2 = 0x8C3FE926;
constexpr uint32_t BP_BLOB_HEADER_DEAD1 = 0x2B9D24DC;
constexpr uint32_t BP_BLOB_HEADER_DEAD2 = 0x73C016D9;
constexpr uint32_t BP_BLOB_HEADER_DISK_MAGIC = 0xEAEBE84E;
constexpr uint64_t BP_BLOB_HEADER_DIGEST_SIZE = 16;
constexpr uint32_t BP_BLOB_UNIQUE_CLUSTER_LIMIT = 0x40000;

struct bp_blob_header_t {
    uint32_t magic1;
    uint64_t version;
    uint32_t blob_references;
    uint32_t blocklet_references;
    uint64_t blocklet_count;
    uint64_t metadata_blocklet_count;
    uint64_t length;
    uint64_t metadata_length;
    uint32_t flags;
    uint8_t *tag;
    uint64_t tag_length;
    uint32_t serial_number;
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t sequence_number;
    uint64_t next_expected_offset;
    uint64_t non_linear_segments;
    uint8_t references_modified;
    uint8_t modified;
    uint32_t magic2;
};

uint64_t bp_blob_header_current_version();
uint64_t bp_blob_header_current_size();
// 41, 81 or 104; any other version is an assertion failure.
uint64_t bp_blob_header_size(uint64_t version);

void bp_blob_header_check(const bp_blob_header_t *header);
bp_blob_header_t *bp_blob_header_create(const bp_settings_t *settings);
// A header of a given tag width (what create does with the settings').
bp_blob_header_t *bp_blob_header_create_with_width(uint64_t tag_width);
void bp_blob_header_destroy(bp_blob_header_t *header);
bp_blob_header_t *bp_blob_header_duplicate(const bp_blob_header_t *header);
// Every field and the tag bytes; the target keeps its tag storage, resized
// to the source's width.
void bp_blob_header_assign(bp_blob_header_t *target, const bp_blob_header_t *source);
// As assign; both tags must have one width.
void bp_blob_header_copy(bp_blob_header_t *target, const bp_blob_header_t *source);

uint64_t bp_blob_header_get_version(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_blob_references(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_blocklet_references(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_serial_number(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_length(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_metadata_length(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_blocklet_count(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_metadata_blocklet_count(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_flags(const bp_blob_header_t *header);
const uint8_t *bp_blob_header_get_tag(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_tag_length(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_unique_clusters(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_lowest_cluster(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_highest_cluster(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_sequence_number(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_non_linear_segments(const bp_blob_header_t *header);

// These set the modified byte.
void bp_blob_header_set_serial_number(bp_blob_header_t *header, uint32_t serial);
void bp_blob_header_set_length(bp_blob_header_t *header, uint64_t length);
// Copies tag-length bytes.
void bp_blob_header_set_tag(bp_blob_header_t *header, const void *tag);
void bp_blob_header_set_sequence_number(bp_blob_header_t *header, uint64_t sequence);
void bp_blob_header_set_cluster_range(bp_blob_header_t *header, uint32_t unique, uint32_t lowest, uint32_t highest);
// A changed BLOB count sets references-modified, a changed blocklet count
// modified.
void bp_blob_header_set_reference_counts(bp_blob_header_t *header, uint32_t blob_references,
                                         uint32_t blocklet_references);

bool bp_blob_header_test_flag(const bp_blob_header_t *header, bp_blob_flag flag);
// Setting Cancelled or Partial zeroes the tag; clearing a set Possibly
// Corrupt logs the repair (log may be NULL).
void bp_blob_header_set_flag(ml_log *log, bp_blob_header_t *header, bp_blob_flag flag, bool on);
uint64_t bp_blob_header_get_hash_width(const bp_blob_header_t *header, const bp_settings_t *settings);
// Bookkeeping of one appended row; blocklet_flags are row flags (0x1 is
// metadata).
void bp_blob_header_append_blocklet(bp_blob_header_t *header, uint64_t offset, uint32_t blocklet_flags,
                                    uint64_t length, uint64_t unfiltered_length);
bool bp_blob_header_equal(const bp_blob_header_t *a, const bp_blob_header_t *b);
bool bp_blob_header_only_references_modified(const bp_blob_header_t *header);
bool bp_blob_header_is_modified(const bp_blob_header_t *header);
void bp_blob_header_clear_modified(bp_blob_header_t *header);

// Writes the header of its version into block (at least that size).
void bp_blob_header_serialise(const bp_blob_header_t *header, uint8_t *block, uint64_t block_size);
// Makes the header version 3 unless keep_version, then builds the record
// (header, tag, MD5) and the header block alone; either output may be NULL.
void bp_blob_header_write_record(bp_blob_header_t *header, bool keep_version, std::vector<uint8_t> *record,
                                 std::vector<uint8_t> *header_block);
uint64_t bp_blob_header_get_record_size(const bp_blob_header_t *header);

// The version of stored bytes, 0 when they are not a header of versions 1
// to 3 (in checksum mode also when the MD5 does not match).
uint64_t bp_blob_header_detect_version(const uint8_t *data, uint64_t length, bp_blob_header_detect_mode mode,
                                       uint64_t tag_width);
// Reads a header block and the settings' tag width of tag bytes. Errors: 6
// for a damaged block, 10004 for a version above 3. *out is set exactly
// when no error is returned.
ml_error_stack *bp_blob_header_read(const bp_settings_t *settings, const uint8_t *header_block,
                                    uint64_t header_length, const uint8_t *tag, uint32_t serial,
                                    bp_blob_header_t **out);
// Reads one record at *cursor of available bytes and advances the cursor
// past it; a record that fails its checksum is -1 "BLOB header checksum
// failed." and the cursor stays.
ml_error_stack *bp_blob_header_read_checked(const bp_settings_t *settings, const uint8_t **cursor,
                                            uint64_t available, uint32_t serial, bp_blob_header_t **out);
// Rewrites an older header block into a larger target block (the rest
// zero, magic and version in front); answers the source's version, or 0
// when the source is not a header block of versions 1 to 3 (the target is
// then untouched).
uint64_t bp_blob_header_upgrade_block(const uint8_t *source, uint64_t source_length, uint8_t *target,
                                      uint64_t target_length);

// Appends "Normal" or the flag names joined with "|" (bp_blob_flags_text).
void bp_blob_header_format_flags(uint32_t flags, rope *out);
void bp_blob_header_print(const bp_blob_header_t *header, o_stream *stream, uint64_t newly_added, uint32_t lowest,
                          uint32_t highest, uint32_t unique, uint32_t subtree_id, bool verbose);
ml_error_stack *bp_blob_header_attach(ml_quarantine_event *event, const bp_blob_header_t *header, ml_log *log,
                                      const char *source_name);
