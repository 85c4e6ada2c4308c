// Cluster compaction, truncation and blocklet repair: dropping unreferenced
// blocklets from a cluster (rewriting its body, or only its table when they
// all sit at the end) while keeping a compacted entry for each, and writing
// good data into a corrupt blocklet or a placeholder; and the check that
// the blocklets compaction would copy give back their hashes.
//
// Invariants: the kept blocklets keep their order and contiguous offsets; a
// repair that rebuilds the cluster moves later elements, so it marks the
// stored body to be replaced (body shrank) rather than rewritten in place.
#pragma once

#include <stdint.h>

struct bp_cluster_context_t;
struct bp_cluster_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

ml_error_stack *bp_cluster_compact(bp_cluster_t *cluster, bp_statistics_t *statistics, uint64_t *removed_bytes,
                                   ml_log *log);
// A corrupt error naming the first referenced blocklet with data whose
// element in the body does not give back its hash, the bytes compaction
// would copy; changes nothing (no slot is flagged corrupt).
ml_error_stack *bp_cluster_check_referenced(const bp_cluster_t *cluster, bp_cluster_context_t *context);
bool bp_cluster_can_truncate(const bp_cluster_t *cluster);
ml_error_stack *bp_cluster_truncate(bp_cluster_t *cluster, bp_statistics_t *statistics, uint64_t *removed_bytes,
                                    ml_log *log);
// 0 no room, 1 room (or nothing to make room for), 2 room after compaction.
int bp_cluster_check_repair_space(const bp_cluster_t *cluster, uint32_t slot, uint32_t data_length);
bool bp_cluster_repair_blocklet(bp_cluster_t *cluster, ml_log *log, uint32_t *slot, const void *data,
                                uint32_t data_length);
bool bp_cluster_check_repair_data(bp_cluster_t *cluster, ml_log *log, uint32_t *slot, const void *block,
                                  uint32_t block_length, uint32_t data_length);
void bp_cluster_repair_blocklet_by_hash(bp_cluster_t *cluster, ml_log *log, int64_t *slot, const uint8_t *hash,
                                        const void *data, uint32_t data_length, bool *repaired);
