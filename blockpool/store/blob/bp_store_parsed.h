// Parsed store: builds one new BLOB of a local Blockpool from a sequence of
// parsed blocklets. Each blocklet either adds references to a stored copy
// with the same hash (found through the blocklet matcher) or is added to a
// fill cluster and indexed; either way one blocklet row is appended to the
// BLOB at the current offset. Finish names the BLOB and stores it in the
// BLOB tree; cancel takes back every reference the store added.
//
// Invariants: at most one cluster is checked out at a time, in one role
// (matched, fill or lookup), and it is put back before every wait that could
// block behind another store (the cluster allocator, an index cycle lock),
// and by flush_clusters, which its callers make before they wait on a peer;
// a cycle lock is waited for only with no cluster held. A blocklet's index
// lookup and its insert are made under one hold of its cycle lock, and the
// fill cluster is not read back from disk (or a new one started) under it:
// the lock is let go for that and the lookup made again. Rows never overlap
// data already written. After a failed storing call the store is errored;
// errors of the kinds that can leave the pool half-changed (corruption, I/O,
// disk limits, termination) roll the store back at once, so the pool holds
// no reference of the BLOB. Once done (finished or cancelled) the store
// accepts only its accessors and destroy.
//
// The running transaction comes in as the delete context (the rollback of a
// cancelled store is the delete's release of rows): its operation is started
// at create and finished at destroy.
#pragma once

#include <stdint.h>

#include "blockpool/store/blob/bp_delete_blob.h"

struct bp_blob_blocklet_t;
struct bp_blob_t;
struct bp_blocklet_filter_t;
struct bp_parsed_blocklet;
struct bp_statistics_operation_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_STORE_PARSED_MAGIC1 = 0xD47E0012;
constexpr uint32_t BP_STORE_PARSED_MAGIC2 = 0xE47304C0;
constexpr uint32_t BP_STORE_PARSED_DEAD1 = 0x2B81FFED;
constexpr uint32_t BP_STORE_PARSED_DEAD2 = 0x1B8CFB3F;

// The candidate-cluster array lent to the matcher.
constexpr uint64_t BP_STORE_PARSED_CANDIDATES = 10240;

// Store options: six option bytes and the reference count (the same twelve
// bytes as the store-parsed handle's options).
struct bp_store_options_t {
    uint8_t check_data = 0;                 // matches confirmed byte for byte; hash-only stores refused
    uint8_t no_compaction_on_rollback = 0;  // a cancel checks clusters back in instead of compacting
    uint8_t skip_compression = 0;           // new blocklets flagged as having skipped compression
    uint8_t skip_deduplication = 0;         // only the last matched cluster is searched; nothing indexed
    uint8_t unfiltered = 0;                 // slots flagged unfiltered, BLOB flagged Skipped filter
    uint8_t budgeted = 0;                   // a BLOB budget from the settings, else unlimited
    uint8_t reserved[2] = {0, 0};
    uint32_t references = 1;                // references every blocklet and the BLOB receive
};
static_assert(sizeof(bp_store_options_t) == 12);

// What bp_store_parsed_get_counts reports (fields in order).
struct bp_store_parsed_counts_t {
    uint64_t blocklets = 0;
    uint64_t new_rows = 0;
    uint64_t metadata = 0;
    uint64_t pattern_rows = 0;
    uint64_t hole_rows = 0;
    uint32_t unique_clusters = 0;  // distinct clusters the budget saw written
    uint64_t non_linear_segments = 0;
    uint8_t possibly_corrupt = 0;
};

// What a reference increment of a stored BLOB reports.
struct bp_store_increment_t {
    uint8_t changed = 0;
    uint64_t bytes = 0;
};

struct bp_store_parsed_t;

// context is copied; everything it points at must outlive the store.
// filter: the blocklet filter of a running liberate pass, or NULL for the
// one installed in the Blockpool (if any).
ml_error_stack *bp_store_parsed_create(const bp_delete_context_t *context, const bp_store_options_t *options,
                                       bp_blocklet_filter_t *filter, ml_log *log, bp_store_parsed_t **out);
void bp_store_parsed_check(const bp_store_parsed_t *store);
// Requires finish or cancel first (or an errored store).
void bp_store_parsed_destroy(bp_store_parsed_t *store, ml_log *log);

// Blocklets with data.
ml_error_stack *bp_store_parsed_data(bp_store_parsed_t *store, ml_log *log, const bp_parsed_blocklet *blocklet);
ml_error_stack *bp_store_parsed_data_array(bp_store_parsed_t *store, ml_log *log, const bp_parsed_blocklet *blocklets,
                                           uint64_t count);
// lock: add as new under the blocklet's cycle lock, without a search.
ml_error_stack *bp_store_parsed_data_locked(bp_store_parsed_t *store, ml_log *log, const bp_parsed_blocklet *blocklet,
                                            bool lock);
ml_error_stack *bp_store_parsed_data_array_locked(bp_store_parsed_t *store, ml_log *log,
                                                  const bp_parsed_blocklet *blocklets, uint64_t count);

// Blocklets without data. hash: *matched false tells the caller to send the
// data (nothing appended). at_cluster: error 6 for a copy missing from the
// cluster leaves the store usable. match_blocklet appends nothing.
ml_error_stack *bp_store_parsed_hash(bp_store_parsed_t *store, ml_log *log, const bp_parsed_blocklet *blocklet,
                                     uint32_t cluster_hint, bool *matched);
ml_error_stack *bp_store_parsed_at_cluster(bp_store_parsed_t *store, ml_log *log, const bp_parsed_blocklet *blocklet,
                                           uint32_t cluster, bool allow_corrupt, bool *corrupt);
ml_error_stack *bp_store_parsed_match_blocklet(bp_store_parsed_t *store, ml_log *log,
                                               const bp_parsed_blocklet *blocklet, bool *found, uint32_t *cluster);

// Adds count references to the stored BLOB of tag (a store of the same data
// again). header_update: leave the sub-tree flush to a later commit.
ml_error_stack *bp_store_parsed_increment_references(const bp_delete_context_t *context, ml_log *log,
                                                     const uint8_t *tag, uint32_t count, bool allow_corrupt,
                                                     bool verbose, bool header_update, bp_store_increment_t *record);

void bp_store_parsed_set_offset(bp_store_parsed_t *store, uint64_t offset);
uint64_t bp_store_parsed_get_offset(const bp_store_parsed_t *store);
uint64_t bp_store_parsed_get_length(const bp_store_parsed_t *store);
uint64_t bp_store_parsed_get_blocklet_count(const bp_store_parsed_t *store);
bp_blob_t *bp_store_parsed_get_blob(const bp_store_parsed_t *store);
uint32_t bp_store_parsed_get_blob_flags(const bp_store_parsed_t *store);
void bp_store_parsed_set_blob_flag(bp_store_parsed_t *store, ml_log *log, uint32_t flag, bool value);
// The first gap at or after start; false: none.
bool bp_store_parsed_find_hole(const bp_store_parsed_t *store, uint64_t start, uint64_t *offset, uint64_t *length);
// The index-th row that starts at offset (non-linear BLOBs); *found false:
// the offset lies in no written range; *more: further rows start there.
ml_error_stack *bp_store_parsed_find_blocklet_at_offset(bp_store_parsed_t *store, ml_log *log, uint64_t offset,
                                                        uint64_t index, bool *found, bool *more,
                                                        bp_blob_blocklet_t *row);

// Puts the store's checked-out cluster back (the store goes on). A caller
// that waits on its peer between storing calls, or for a lock another
// store's finish may hold while it writes its clusters (a tag's lock),
// calls it first, so that no store keeps a cluster across such a wait.
ml_error_stack *bp_store_parsed_flush_clusters(bp_store_parsed_t *store, ml_log *log);
// tag: the tree's tag width of bytes.
ml_error_stack *bp_store_parsed_finish(bp_store_parsed_t *store, ml_log *log, const uint8_t *tag);
// A test's seam: called in every finish once the store's checked-out
// cluster is back and before the clusters it changed are written (NULL:
// none). Set while no store finishes.
void bp_store_parsed_set_finish_hook(void (*hook)(void *context), void *context);
// Takes back every reference the store added and removes its BLOB. A take-
// back stopped part way (on a full disk, the compactions it makes cannot
// write the index) leaves the references not yet taken back in a remnant
// (see bp_delete_blob.h) that the next compaction releases. On a full disk
// (the cancel's flush meets it, or a storing call failed for it) the
// clusters the store filled and those of the counts taken back are
// recorded before they change, so that a close that cannot write them, or
// a header log that loses their newest entries, loses nothing the next
// open does not recount (bp_remnant_clusters.h).
ml_error_stack *bp_store_parsed_cancel(bp_store_parsed_t *store, ml_log *log);
bool bp_store_parsed_is_done(const bp_store_parsed_t *store);
// Whether the store was made with check data (no store by hash).
bool bp_store_parsed_checks_data(const bp_store_parsed_t *store);
void bp_store_parsed_merge_statistics(const bp_store_parsed_t *store, bp_statistics_operation_t *into);
void bp_store_parsed_get_counts(const bp_store_parsed_t *store, bp_store_parsed_counts_t *counts);
