// Stitch master: decides when a stitch (a segment of a stored BLOB written
// into the BLOB being stored) runs. Stitches are deferred per source, up to
// DeferredBLOBStitchCount stitches and DeferredBLOBStitchSources sources,
// and run together, one open source at a time; a stitch that cannot be
// deferred runs at once and then every deferred stitch runs. Open sources
// stay in a small LRU cache (CachedBLOBStitchSources) between stitches.
//
// Invariants: every source with a deferred stitch holds one volatile
// reference in the BLOB space (a delete of it waits) until its last
// stitch has run or the master is cancelled; a deferred stitch never moves
// the target's offset, and running stitches leave the offset where the
// caller's stitch ended; after a failure the master is errored and only
// cancel and destroy remain. With a stitch count of 0 nothing is deferred.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <string>

#include "blockpool/store/blob/bp_source_blob.h"

struct bp_blob_space_record_t;
struct bp_defer_blob_stitches_t;
struct bp_delete_context_t;
struct bp_tag_calculator_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_STITCH_MASTER_MAGIC1 = 0x096CA406;
constexpr uint32_t BP_STITCH_MASTER_MAGIC2 = 0x01C0EDA4;

// Opens the source BLOB of tag (its parsed retrieve) for the session.
typedef ml_error_stack *(*bp_stitch_open_source_fn)(void *context, ml_log *log, const uint8_t *tag,
                                                    bp_source_blob_t **out);

struct bp_stitch_master_t {
    uint32_t magic1;
    const bp_delete_context_t *context;  // the session: pool (settings, statistics) and BLOB tree
    bp_stitch_open_source_fn open_source;
    void *open_context;
    uint64_t stitches;
    uint64_t stitch_time;  // microseconds
    bp_defer_blob_stitches_t *deferred;
    uint64_t stitched_length;
    std::map<std::string, bp_blob_space_record_t *> protected_sources;
    uint64_t protected_limit;
    uint32_t algorithm;
    uint64_t tag_width;
    uint8_t cancelled;
    uint8_t errored;
    std::list<bp_source_blob_t *> cache;  // most recently used first
    uint64_t cache_capacity;
    uint32_t cached;
    uint64_t read_back;
    uint64_t written;
    uint32_t magic2;
};

void bp_stitch_master_check(const bp_stitch_master_t *master);
// context must outlive the master. BLOBTag 0 (Hash) is refused.
ml_error_stack *bp_stitch_master_create(const bp_delete_context_t *context, bp_stitch_open_source_fn open_source,
                                        void *open_context, uint64_t stitch_count, uint64_t source_count,
                                        bp_stitch_master_t **out);
// Requires flush or cancel first.
void bp_stitch_master_destroy(bp_stitch_master_t *master, ml_log *log);

// Defers or performs a stitch of [source_offset, source_offset + length)
// of the source (length 0: to its end, never deferred) at the target's
// current offset. *written: the length taken on; *corrupt: corrupt data
// was copied.
ml_error_stack *bp_stitch_master_write_from_blob(bp_stitch_master_t *master, const bp_stitch_target_t *target,
                                                 bp_tag_calculator_t *calculator, ml_log *log, const uint8_t *tag,
                                                 bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                                 uint64_t *written, bool *corrupt);
// Performs every deferred stitch, then empties the source cache.
ml_error_stack *bp_stitch_master_flush(bp_stitch_master_t *master, const bp_stitch_target_t *target,
                                       bp_tag_calculator_t *calculator, ml_log *log);
// Drops every protection and deferred stitch; empties the source cache.
void bp_stitch_master_cancel(bp_stitch_master_t *master, ml_log *log);
// The target of a local store: the parsed store's at-cluster and data
// stores, cluster release (flush_clusters), offset and BLOB flags.
struct bp_store_parsed_t;
bp_stitch_target_t bp_stitch_master_store_target(bp_store_parsed_t *store);

uint64_t bp_stitch_master_get_length(const bp_stitch_master_t *master);
void bp_stitch_master_get_counters(const bp_stitch_master_t *master, uint64_t *read_back, uint64_t *written);
uint64_t bp_stitch_master_get_stitch_count(const bp_stitch_master_t *master);
uint64_t bp_stitch_master_get_deferred_count(const bp_stitch_master_t *master);
