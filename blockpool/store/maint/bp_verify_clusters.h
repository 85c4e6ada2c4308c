// Cluster verification and the verify threads: one cluster checked against
// its body (or, in recovery, against its own corrupt marks), found damage
// handed to the cluster repair, statistics gathered on the way and the
// cluster's cluster-table flags brought up to date; and every cluster a
// cluster iterator yields spread over a pool of "verify_cluster" workers.
//
// Invariants: a worker is idle (awake 1) or busy (awake 0); only the
// dispatcher sets 0 and only the worker sets 1, so the dispatcher reads a
// worker's error slot only while it is idle. A corrupt cluster is no error
// of a pass: it is repaired where possible and the pass goes on; any other
// error stops the dispatching, lets busy workers finish their cluster, and
// is returned (the dispatcher's first, then the workers' in creation order).
// A cluster number that is 0 or beyond the highest cluster is refused
// before any check-out. A cluster whose blocklets no BLOB references is
// given back as compaction gives it back (no body is read, so a missing
// one is no damage), and the log says so.
#pragma once

#include <stdint.h>

struct bp_cluster_context_t;
struct bp_cluster_iterator_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_verify_context_t;
struct ml_error_stack;
struct ml_log;

// What a cluster check does.
struct bp_verify_cluster_options_t {
    uint8_t recovery;    // no body reads: corrupt when a slot is already marked so
    uint8_t table_only;  // only the cluster-table flags are brought up to date
    uint8_t decompress;  // the body check decompresses and re-hashes
};

// Verifies one cluster; *corrupt 1 when damage remains after the repair.
// cluster_context may be NULL (one is made for the call); statistics NULL
// gathers none.
ml_error_stack *bp_verify_one_cluster(const bp_verify_context_t *context, bp_statistics_t *statistics,
                                      const bp_verify_cluster_options_t *options,
                                      bp_cluster_context_t *cluster_context, uint32_t cluster, bool reload,
                                      int32_t *corrupt, ml_log *log);
// Verifies every cluster of the iterator on VerifyThreadCount workers.
ml_error_stack *bp_verify_cluster_tree(const bp_verify_context_t *context, ml_log *log, bp_cluster_iterator_t *it,
                                       bp_statistics_t *statistics, const bp_verify_cluster_options_t *options);
// Bookkeeping after a successful pass over all clusters.
void bp_verify_cluster_table_finish(const bp_verify_context_t *context);
void bp_verify_update_store_compact_state(const bp_settings_t *settings, bp_states_t *states);

// How many workers bp_verify_cluster_tree starts (VerifyThreadCount, at
// least 1 and at most 1000).
uint32_t bp_verify_cluster_thread_count(const bp_settings_t *settings);
