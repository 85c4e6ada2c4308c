// Cluster iterator: the source of cluster numbers for every pass over
// clusters (verification, reference-count rebuilds, compaction, liberation).
// Four kinds: an explicit list, the cluster header log (clusters with a
// header, log order first), the header log followed by the numbers that have
// no header up to the highest cluster, and the clusters that carry given
// cluster-table flags. A returned 0 ends every kind.
//
// Invariants: the highest cluster number is captured at creation; a list
// element above it ends the list at once, even when smaller ones follow; the
// ended flag is set by the first 0 returned. The record has no lock: callers
// that share one between threads serialise their calls to next.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_cluster_header_log_iterator_t;
struct bp_cluster_table_iterator_t;
struct bp_cluster_view_t;
struct bp_master_journal_t;
struct ml_error_stack;

constexpr uint32_t BP_CLUSTER_ITERATOR_MAGIC1 = 0xF91A93D0;
constexpr uint32_t BP_CLUSTER_ITERATOR_MAGIC2 = 0x9FE273E9;
constexpr uint32_t BP_CLUSTER_ITERATOR_DEAD1 = 0x06E56C2F;
constexpr uint32_t BP_CLUSTER_ITERATOR_DEAD2 = 0x601D8C16;

enum : uint32_t {
    BP_CLUSTER_ITERATOR_LIST = 0,
    BP_CLUSTER_ITERATOR_HEADER_LOG = 1,
    BP_CLUSTER_ITERATOR_CLUSTER_TABLE = 2,
    BP_CLUSTER_ITERATOR_ALL = 3,
};

struct bp_cluster_iterator_t {
    uint32_t magic1;
    uint32_t kind;
    uint8_t ended;
    uint64_t position;                           // kind 0
    std::vector<uint32_t> list;                  // kind 0
    bp_cluster_table_iterator_t *table;          // kind 2; owned
    uint8_t flags;                               // kind 2: every one of them wanted
    bp_cluster_view_t *view;                     // kind 2: the flag test
    uint32_t highest;
    bp_cluster_header_log_iterator_t *log;       // kinds 1 and 3; owned
    uint32_t magic2;
};

// Kind 1: the clusters that have a header.
ml_error_stack *bp_cluster_iterator_create(bp_cluster_view_t *view, bp_cluster_iterator_t **out);
// Kind 3: kind 1, then every number without a header up to the highest.
ml_error_stack *bp_cluster_iterator_create_all(bp_cluster_view_t *view, bp_cluster_iterator_t **out);
// Kind 0 over the numbers, in the order given.
bp_cluster_iterator_t *bp_cluster_iterator_create_list(bp_cluster_view_t *view, std::vector<uint32_t> clusters);
// Kind 1 when the master journal is damaged, else kind 0 over the sorted
// clusters still open in the journals.
ml_error_stack *bp_cluster_iterator_create_from_journal(bp_cluster_view_t *view, bp_master_journal_t *master,
                                                        bp_cluster_iterator_t **out);
// Kind 2: the clusters that have all of the cluster-table flags.
ml_error_stack *bp_cluster_iterator_create_flagged(bp_cluster_view_t *view, uint8_t flags,
                                                   bp_cluster_iterator_t **out);

// The next cluster number; 0 is the end.
ml_error_stack *bp_cluster_iterator_next(bp_cluster_iterator_t *it, uint32_t *cluster);
// For progress totals: the list length, the log iterator's count or the
// cluster table's count.
ml_error_stack *bp_cluster_iterator_count(bp_cluster_iterator_t *it, uint64_t *count);
bool bp_cluster_iterator_is_log_order(const bp_cluster_iterator_t *it);
void bp_cluster_iterator_destroy(bp_cluster_iterator_t *it);
void bp_cluster_iterator_check(const bp_cluster_iterator_t *it, uint32_t strength);
