// Retrieve blocklets: the retrieve queue's read of one cluster. Given a
// cluster number and the retrieve-blocklet records that want data from it,
// each record's slot is found by hash key, the data is read through the
// cluster view (merged range reads of the cluster cache) and the parsed
// blocklets that receive it get their flags. A read that meets a missing
// or corrupt blocklet (code 6) checks the cluster's body, repairs the
// cluster from copies elsewhere and tries once more; the second attempt's
// answer is final. Cluster 0 stands for pattern blocklets, whose bytes are
// generated and read from no cluster.
//
// Invariants: a cluster is checked out for one attempt only and always put
// back before the attempt returns (the first error kept); zero reference
// counts met while reading are never errors: outside a reference-count
// rebuild they are logged, recorded in the record's quarantine and leave
// the cluster's counts untrusted.
#pragma once

#include <stdint.h>

struct bp_cluster_context_t;
struct bp_cluster_data_request_t;
struct bp_cluster_view_t;
struct bp_parsed_blocklet;
struct bp_retrieve_blocklet_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;

namespace bp {
class RepairIndex;
}

// The decompress set that returns every blocklet decompressed.
constexpr uint64_t BP_RETRIEVE_BLOCKLETS_FULL_SET = ~0ull;

// Reads count records of the cluster (all of that cluster, or all patterns
// for cluster 0), with one check, repair and retry on code 6. index is the
// blocklet index seen by the repair.
ml_error_stack *bp_retrieve_blocklets_read_cluster(bp::RepairIndex *index, uint32_t cluster, uint64_t decompress_set,
                                                   bp_cluster_context_t *context, bp_cluster_view_t *view,
                                                   bp_retrieve_blocklet_t *records, uint64_t count, ml_log *log);
// One attempt, without check or repair.
ml_error_stack *bp_retrieve_blocklets_read(uint32_t cluster, uint64_t decompress_set, bp_cluster_context_t *context,
                                           bp_cluster_view_t *view, bp_retrieve_blocklet_t *records, uint64_t count,
                                           ml_log *log);
// Flags of a parsed blocklet that received the data of a served request.
void bp_retrieve_blocklets_set_parsed_flags(bp_parsed_blocklet *parsed, const bp_cluster_data_request_t *request,
                                            const bp_settings_t *settings);
