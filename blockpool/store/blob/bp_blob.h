// BLOB object: the working copy of one BLOB while an operation uses it. It
// holds the BLOB header, a window of blocklet rows, the BLOB map of a
// non-linear BLOB, the handle of the stored instance in its sub-tree and the
// lock the operation holds on the tag in the BLOB space.
//
// Invariants: the window holds rows window_first .. window_first + count - 1
// in stored (append) order and never more than window_capacity rows; rows
// it holds that are not yet in the sub-tree are marked by blocklets_modified
// and are the last rows of the BLOB; a written BLOB has a BLOB store and a
// referenced BLOB-space record for its tag copy; every field is guarded by
// the object's mutex, which is never held while waiting for a BLOB-space lock
// and at most one object's mutex is held at a time. Other objects' writes are
// noticed through the record's generation (bumped by every flush, header
// store, write, update and delete) and reloaded at the next lock.
//
// Stored rows never reach an assertion: offsets that run backwards, covered
// lengths above 32 bits, offsets in holes or past the end, overlapping
// ranges and row counts that disagree answer error 6 with their text.
#pragma once

#include <stdint.h>

#include <set>

#include "blockpool/store/blob/bp_blob_space.h"
#include "common/runtime/ml_mutex.h"

struct bp_blob_blocklet_list_t;
struct bp_blob_blocklet_t;
struct bp_blob_bplus_tree_t;
struct bp_blob_header_t;
struct bp_blob_map_t;
struct bp_blob_store_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct o_stream;
struct rope;

constexpr uint32_t BP_BLOB_MAGIC1 = 0xD54EBD59;
constexpr uint32_t BP_BLOB_MAGIC2 = 0xCDFA0AA0;
constexpr uint32_t BP_BLOB_DEAD1 = 0x2AB142A6;
constexpr uint32_t BP_BLOB_DEAD2 = 0x3205F55F;
constexpr uint64_t BP_BLOB_SCAN_CLUSTER_LIMIT = 262144;

// Reads the rows of a BLOB that has no BLOB store (a store double for tests
// and fuzzing): the whole chunk holding stored row n into the empty list,
// its first number into *first; an empty list when there is none.
typedef ml_error_stack *(*bp_blob_row_source_fn)(void *context, uint64_t n, uint64_t *first, ml_log *log,
                                                  bp_blob_blocklet_list_t *list);

struct bp_blob_t {
    uint32_t magic1;
    uint8_t header_modified;
    uint8_t blocklets_modified;
    uint8_t unsaved_change;
    uint8_t deleted;
    const bp_settings_t *settings;
    bp_statistics_t *statistics;
    bp_blob_header_t *header;
    uint64_t lookup_row;
    uint64_t matches_at_offset;
    uint64_t lookup_offset;
    uint8_t range_cached;
    uint64_t map_cursor;
    uint64_t range_start;
    uint64_t range_end;
    uint64_t range_first;
    uint64_t range_last;
    uint64_t window_first;
    uint64_t window_capacity;
    bp_blob_blocklet_list_t *window;
    uint8_t written;
    bp_blob_space_t *space;
    bp_blob_bplus_tree_t *tree;
    bp_blob_store_t *store;
    uint64_t tag_length;
    uint8_t *tag_copy;
    bp_blob_space_record_t *record;
    int32_t generation;
    uint32_t lock_type;
    bp_blob_map_t *map;
    ml_mutex mutex;
    bp_blob_t *link_next;
    bp_blob_t *link_prev;
    bp_blob_row_source_fn row_source;
    void *row_source_context;
    uint32_t magic2;
};

void bp_blob_check(const bp_blob_t *blob);

// Life cycle. create_new: a BLOB not yet on disk (Partial, Full hash for a
// hash width above 8 or, with width 0, when BLOBStoresFullHash is 1).
// open: a stored BLOB whose record the caller referenced and locked; the
// header and the store are taken over.
bp_blob_t *bp_blob_create_new(const bp_settings_t *settings, bp_statistics_t *statistics, ml_log *log,
                              bp_blob_space_t *space, bp_blob_bplus_tree_t *tree, uint64_t hash_width,
                              bool support_non_linear);
bp_blob_t *bp_blob_open(const bp_settings_t *settings, bp_statistics_t *statistics, bp_blob_space_t *space,
                        bp_blob_space_record_t *record, bp_blob_lock_type lock_type, bp_blob_bplus_tree_t *tree,
                        bp_blob_header_t *header, bp_blob_store_t *store);
// A written BLOB over a header (taken over) whose rows come from a row
// source instead of a sub-tree; no space, no record, not lockable.
bp_blob_t *bp_blob_open_rows(const bp_settings_t *settings, bp_blob_header_t *header,
                             bp_blob_row_source_fn source, void *context);
void bp_blob_destroy(bp_blob_t *blob, ml_log *log);

// Rows.
ml_error_stack *bp_blob_append_blocklet(bp_blob_t *blob, ml_log *log, uint64_t offset, uint32_t cluster,
                                        uint32_t pattern, const void *hash, uint64_t hash_length, uint32_t length,
                                        uint32_t unfiltered_length, uint32_t flags);
ml_error_stack *bp_blob_append_blocklet_list(bp_blob_t *blob, const bp_blob_blocklet_list_t *list, ml_log *log);
ml_error_stack *bp_blob_append_from_blob(bp_blob_t *destination, bp_blob_t *source, uint64_t first, uint64_t count,
                                         ml_log *log);
ml_error_stack *bp_blob_get_blocklet(bp_blob_t *blob, uint64_t n, ml_log *log, bp_blob_blocklet_t *record);
ml_error_stack *bp_blob_copy_blocklets(bp_blob_t *blob, uint64_t first, uint64_t count, ml_log *log,
                                       bp_blob_blocklet_list_t *list);
ml_error_stack *bp_blob_get_blocklet_list(bp_blob_t *blob, ml_log *log, bp_blob_blocklet_list_t **out);
bp_blob_blocklet_t *bp_blob_new_blocklet(bp_blob_t *blob);
bp_blob_blocklet_list_t *bp_blob_new_blocklet_list(bp_blob_t *blob);
ml_error_stack *bp_blob_get_blocklet_length(bp_blob_t *blob, uint64_t n, ml_log *log, uint64_t *length);
ml_error_stack *bp_blob_map_number(bp_blob_t *blob, uint64_t n, ml_log *log, uint64_t *stored);
ml_error_stack *bp_blob_offset_to_blocklet(bp_blob_t *blob, uint64_t offset, ml_log *log, uint64_t *number,
                                           uint64_t *within);
ml_error_stack *bp_blob_blocklet_at_offset(bp_blob_t *blob, uint64_t offset, uint64_t occurrence, ml_log *log,
                                           bool *more, bp_blob_blocklet_t *record);
ml_error_stack *bp_blob_find_metadata_run(bp_blob_t *blob, uint64_t n, ml_log *log, uint64_t *first,
                                          uint64_t *count);
bool bp_blob_can_write_at(bp_blob_t *blob, uint64_t offset, uint64_t length);
bool bp_blob_find_hole(bp_blob_t *blob, uint64_t offset, uint64_t *start, uint64_t *length);
bool bp_blob_contains_offset(bp_blob_t *blob, uint64_t offset);
// Builds the map of a Non-linear BLOB from its rows (tests and the fuzz
// harness read it through the object's map).
ml_error_stack *bp_blob_build_map(bp_blob_t *blob, ml_log *log);

// Header access.
uint64_t bp_blob_get_blocklet_count(bp_blob_t *blob);
uint64_t bp_blob_get_metadata_blocklet_count(bp_blob_t *blob);
uint64_t bp_blob_get_length(bp_blob_t *blob);
uint64_t bp_blob_get_metadata_length(bp_blob_t *blob);
uint32_t bp_blob_get_flags(bp_blob_t *blob);
bool bp_blob_test_flag(bp_blob_t *blob, uint32_t flag);
uint32_t bp_blob_get_serial_number(bp_blob_t *blob);
uint64_t bp_blob_get_sequence_number(bp_blob_t *blob);
uint64_t bp_blob_get_non_linear_segment_count(bp_blob_t *blob);
uint32_t bp_blob_get_unique_cluster_count(bp_blob_t *blob);
uint32_t bp_blob_get_lowest_cluster(bp_blob_t *blob);
uint32_t bp_blob_get_highest_cluster(bp_blob_t *blob);
uint64_t bp_blob_get_tag_length(bp_blob_t *blob);
// Copies tag-length bytes.
void bp_blob_get_tag(bp_blob_t *blob, uint8_t *tag);
uint64_t bp_blob_get_tag_prefix(bp_blob_t *blob);
uint64_t bp_blob_get_hash_width(bp_blob_t *blob);
uint64_t bp_blob_get_disk_address(bp_blob_t *blob);
uint32_t bp_blob_get_sub_tree_id(bp_blob_t *blob);
bool bp_blob_sub_tree_is_corrupt(bp_blob_t *blob);
void bp_blob_format_flags(bp_blob_t *blob, rope *out);
void bp_blob_set_flag(bp_blob_t *blob, ml_log *log, uint32_t flag, bool on);
// Takes back a flag change whose header update failed (the stored header
// could not be written, so it still holds the flag as it was): the flag is
// `on` again and the object holds no unsaved change, so that its unlock
// goes on.
void bp_blob_take_back_flag(bp_blob_t *blob, uint32_t flag, bool on);
void bp_blob_set_cluster_range(bp_blob_t *blob, ml_log *log, uint32_t unique, uint32_t lowest, uint32_t highest);
void bp_blob_set_tag(bp_blob_t *blob, const uint8_t *tag);
void bp_blob_assign_sequence_number(bp_blob_t *blob, bp_states_t *states);
void bp_blob_next_sequence_tag(bp_blob_t *blob, uint8_t *tag);
uint32_t bp_blob_get_blob_reference_count(bp_blob_t *blob);
uint32_t bp_blob_get_blocklet_reference_count(bp_blob_t *blob);
void bp_blob_set_reference_counts(bp_blob_t *blob, ml_log *log, uint32_t blob_references,
                                  uint32_t blocklet_references);
void bp_blob_add_reference_counts(bp_blob_t *blob, ml_log *log, uint32_t blob_references,
                                  uint32_t blocklet_references);
void bp_blob_subtract_reference_counts(bp_blob_t *blob, uint32_t blob_references, uint32_t blocklet_references);

// Persistence and locks.
ml_error_stack *bp_blob_write(bp_blob_t *blob, ml_log *log);
ml_error_stack *bp_blob_update_header(bp_blob_t *blob, bool no_commit, bool force, ml_log *log);
ml_error_stack *bp_blob_delete_record(bp_blob_t *blob, ml_log *log);
ml_error_stack *bp_blob_reload(bp_blob_t *blob, ml_log *log);
ml_error_stack *bp_blob_lock(bp_blob_t *blob, ml_log *log, bp_blob_lock_type type);
ml_error_stack *bp_blob_try_lock(bp_blob_t *blob, ml_log *log, bp_blob_lock_type type, bool *locked);
ml_error_stack *bp_blob_relock(bp_blob_t *blob, ml_log *log, bp_blob_lock_type old_type,
                               bp_blob_lock_type new_type);
void bp_blob_unlock(bp_blob_t *blob);
uint32_t bp_blob_get_lock_type(bp_blob_t *blob);

// Comparison, scans and dumps.
ml_error_stack *bp_blob_compare(bp_blob_t *a, bp_blob_t *b, ml_log *log, bool *equal);
ml_error_stack *bp_blob_scan_clusters(bp_blob_t *blob, ml_log *log, uint32_t *lowest, uint32_t *highest,
                                      std::set<uint32_t> *clusters);
ml_error_stack *bp_blob_count_newly_added(bp_blob_t *blob, ml_log *log, uint64_t *count);
void bp_blob_print(bp_blob_t *blob, o_stream *stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                   uint32_t unique, bool verbose);
