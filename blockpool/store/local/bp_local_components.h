// The store components of a local Blockpool and the cluster read of a
// transaction: the install of every component a pool on disk opens
// (blocklet index, blocklet extractor, cluster cache, BLOB tree, blocklet
// parser, retrieve queue, work queue, verify scrubs) with the cluster
// hooks of transactions and the retrieve queue's reader, and the read of
// one cluster's blocklets through a transaction's cluster view that the
// reader runs. The queue hands the reader the token of the local session a
// read was queued for (bp_local_session.h); any other token is an internal
// error.
//
// Invariant: installed before any pool opens (a second call installs the
// same again); pools opened before keep what they opened with.
#pragma once

#include <stdint.h>

struct bp_cluster_context_t;
struct bp_retrieve_blocklet_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;

void bp_local_components_install();

// Reads count blocklets of cluster into records through the transaction's
// cluster view, checked, with the blocklet matcher's index for repairs on
// damage (bp_retrieve_blocklets_read_cluster).
ml_error_stack *bp_local_read_cluster(bp_transaction_t *transaction, uint32_t cluster, uint64_t queue_value,
                                      bp_cluster_context_t *context, bp_retrieve_blocklet_t *records, uint64_t count,
                                      ml_log *log);
