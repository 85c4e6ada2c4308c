// Blocklet filter: a Bloom filter, in 128 shards, over a set of clusters,
// recording which of their blocklets some BLOB still references. A liberate
// pass builds it for a batch of clusters, adds every BLOB's rows to it, then
// applies it to each cluster: every slot's reference count becomes 1 (member)
// or 0 (not a member). Stores running meanwhile register their BLOB so that a
// build takes its rows, and note each row they append.
//
// Invariants: the cluster table maps each covered cluster to exactly one
// shard (dealt round-robin at build); a shard's bitmap is set only under
// the shard's mutex, and no more than one shard mutex is held at a time;
// builds take the filter's shared mutex exclusively, everything else takes
// it shared. Bits are only ever set between builds, so a member stays a
// member: false positives keep blocklets, never drop them. A hash narrower
// than 16 bytes cannot be probed; such a hash is never dropped.
#pragma once

#include <stdint.h>

#include "blockpool/store/cluster/bp_cluster_cache_body.h"

struct bp_blob_t;
struct bp_cluster_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct bp_blocklet_filter_t;

constexpr uint32_t BP_BLOCKLET_FILTER_MAGIC1 = 0x2192DD88;
constexpr uint32_t BP_BLOCKLET_FILTER_MAGIC2 = 0xF1769AE3;
constexpr uint32_t BP_BLOCKLET_FILTER_DEAD1 = 0xDE6D2277;
constexpr uint32_t BP_BLOCKLET_FILTER_DEAD2 = 0x0E89651C;
constexpr uint32_t BP_BLOCKLET_FILTER_SHARDS = 128;
constexpr uint64_t BP_BLOCKLET_FILTER_MIN_HASH_WIDTH = 16;

// sizing factor: filter bits per cluster are about 7 x factor; 0 is refused.
ml_error_stack *bp_blocklet_filter_create(uint64_t capacity, uint64_t sizing_factor, bp_blocklet_filter_t **out);
void bp_blocklet_filter_destroy(bp_blocklet_filter_t *filter);
void bp_blocklet_filter_check(const bp_blocklet_filter_t *filter);

// The BLOBs being stored; a build adds the rows of every registered BLOB.
void bp_blocklet_filter_register_blob(bp_blocklet_filter_t *filter, bp_blob_t *blob);
void bp_blocklet_filter_unregister_blob(bp_blocklet_filter_t *filter, bp_blob_t *blob);

// Empties the filter and makes it cover clusters (count numbers), or with
// clusters NULL the numbers 0 .. capacity - 1, then adds every registered
// BLOB. A number listed twice is refused ("Duplicate cluster number") and
// leaves a filter that covers nothing.
ml_error_stack *bp_blocklet_filter_build(bp_blocklet_filter_t *filter, const uint32_t *clusters, uint64_t count,
                                         ml_log *log);
// Adds the rows of a BLOB that lie in covered clusters; the row list's read
// error, or error 8 for a hash narrower than 16 bytes.
ml_error_stack *bp_blocklet_filter_add_blob(bp_blocklet_filter_t *filter, bp_blob_t *blob, ml_log *log);
// Adds one row (a store appending it).
ml_error_stack *bp_blocklet_filter_note_blocklet(bp_blocklet_filter_t *filter, const uint8_t *hash,
                                                 uint64_t hash_width, uint32_t cluster);
// True when the cluster is not covered, else whether the cluster is
// referenced at all and the blocklet is a member.
bool bp_blocklet_filter_test(bp_blocklet_filter_t *filter, const uint8_t *hash, uint64_t hash_width,
                             uint32_t cluster);
// Sets the reference counts of a covered cluster's slots by membership
// (every slot 0 when no BLOB references the cluster); true when a slot
// changed. An uncovered cluster is left alone.
bool bp_blocklet_filter_apply_to_cluster(bp_blocklet_filter_t *filter, bp_cluster_t *cluster,
                                         bp_statistics_t *statistics, ml_log *log);
// The filter as the cluster cache's liberation takes it.
bp_cluster_liberation_filter_t bp_blocklet_filter_for_liberation(bp_blocklet_filter_t *filter);

// Covered clusters and the shard of one (-1 when not covered), for tests.
uint64_t bp_blocklet_filter_get_cluster_count(bp_blocklet_filter_t *filter);
int32_t bp_blocklet_filter_get_shard(bp_blocklet_filter_t *filter, uint32_t cluster);
uint64_t bp_blocklet_filter_get_shard_bits(bp_blocklet_filter_t *filter);
