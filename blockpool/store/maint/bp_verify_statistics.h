// Statistics verification: recomputes the verified counters (333 of them:
// the BLOB, blocklet, compression, deletion, disk and serialisation totals,
// then the fragmentation, BLOB size and cluster usage tables) from the
// clusters and BLOBs into a fresh statistics object, compares them with the
// pool's counters and overwrites the wrong ones, logging each.
//
// Invariants: changes that other operations made while a recomputation ran
// are carried into the computed value (computed + current - snapshot, each
// clipped at 0), so they never count as wrong; counters are changed only
// when both passes succeeded, and then all verified counters at once; a
// wrong counter is repaired and logged at Debug, never an error.
#pragma once

#include <stdint.h>

#include "blockpool/store/maint/bp_verify_references.h"

struct bp_blob_t;
struct bp_cluster_t;
struct bp_settings_t;
struct bp_statistics_t;

// The verified counters in order.
uint32_t bp_verify_statistics_counter_count();
uint32_t bp_verify_statistics_counter(uint32_t i);

// BP_STAT_DISK's metadata part into computed (cluster bodies are added per
// cluster).
ml_error_stack *bp_verify_compute_disk_statistic(const bp_verify_context_t *context, ml_log *log,
                                                 bp_statistics_t *computed);
// One checked-out cluster's contribution.
void bp_verify_add_cluster_statistics(bp_cluster_t *cluster, ml_log *log, const bp_settings_t *settings,
                                      bp_statistics_t *statistics);
// One BLOB instance's contribution (without BP_STAT_DATA_BLOBS, which its
// caller counts).
void bp_verify_add_blob_statistics(bp_blob_t *blob, ml_log *log, const bp_settings_t *settings,
                                   bp_statistics_t *statistics);
// Compares and repairs current from computed; answers how many were wrong.
uint64_t bp_verify_fix_statistics(ml_log *log, const bp_statistics_t *snapshot, bp_statistics_t *current,
                                  bp_statistics_t *computed);
// The Statistics action: the BLOB pass, the cluster pass, the repair and a
// flush of the statistics. The caller holds exclusive read+write access.
ml_error_stack *bp_verify_statistics(const bp_verify_context_t *context, ml_log *log);
