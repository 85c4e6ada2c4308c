// The blocklet matcher: finds a stored copy of a blocklet so that a store
// adds a reference instead of writing the data again, and finds particular
// copies for delete, verification and repair. Candidates come from the
// caller's last cluster, the index cycle that owns the hash (without, then
// with bucket reads), and the clusters the cluster cache index names; each is
// checked out through the operation's cluster view and its slot examined by
// hash, length, flags and, when asked, the stored bytes. Hash collisions are
// marked in the slot and counted; a corrupt stored copy met with the good
// data is repaired in place; an index entry that led to a cluster no longer
// holding the blocklet is noted in the cycle lock and deleted at unlock.
//
// Lock order: a cycle lock before any cluster. The matcher never waits for a
// cycle lock while it holds a cluster checked out: it try-locks, and on
// failure puts its cluster back before it waits. The one cluster it holds on
// return (the match, or the caller's last cluster kept) is the caller's to
// put back. Cluster header reads and index bucket reads are charged to the
// BLOB budget (NULL: unlimited).
#pragma once

#include <stdint.h>

#include <vector>

struct bp_blob_budget_t;
struct bp_cluster_blocklet_t;
struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_cycle_lock;
struct bp_index;
struct bp_parsed_blocklet;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

// What the matcher needs of the Blockpool: its index, its statistics and
// the width of its blocklet hashes.
struct bp_blocklet_matcher_context_t {
    bp_index *index;
    bp_statistics_t *statistics;
    uint64_t hash_width;
};

// Candidate flags.
enum : uint32_t {
    BP_MATCH_LAST_CLUSTER = 0x1,
    BP_MATCH_INDEX_MEMORY = 0x2,
    BP_MATCH_CACHED_CLUSTERS = 0x4,
    BP_MATCH_INDEX_DISK = 0x8,
};

// Copy kinds of the length test.
enum : uint32_t {
    BP_MATCH_NOT_COPIES = 0,
    BP_MATCH_ANY_COPY = 1,
    BP_MATCH_ONLY_COPIES = 2,
};

constexpr uint32_t BP_BLOCKLET_MATCHER_MAGIC1 = 0x8606E513;
constexpr uint32_t BP_BLOCKLET_MATCHER_MAGIC2 = 0xD626DCFF;
constexpr uint32_t BP_BLOCKLET_MATCHER_DEAD1 = 0x79F91AEC;
constexpr uint32_t BP_BLOCKLET_MATCHER_DEAD2 = 0x29D92300;

// One match, on the caller's stack (public operations set it up and finish
// it; its fields are not for callers).
struct bp_blocklet_matcher_t {
    uint32_t magic1;
    const bp_blocklet_matcher_context_t *context;
    bp_cluster_view_t *view;
    ml_log *log;
    bp_blob_budget_t *budget;
    bp_cycle_lock *lock;
    uint32_t other_cluster;
    const bp_parsed_blocklet *blocklet;
    const uint8_t *hash;
    uint64_t length;
    uint8_t compare_data;
    uint32_t copy_kind;
    uint8_t accept_corrupt;
    uint8_t prefetch;
    uint8_t matched;
    bp_cluster_t *current;
    int32_t matched_slot;
    uint8_t collision;
    uint8_t no_cluster;
    uint8_t budget_denied;
    uint32_t magic2;
};

// Store-side match of a parsed blocklet with data. cluster is in/out: the
// caller's last cluster (checked out, or NULL) on entry, the matched cluster
// or the one kept on exit. lock is the caller's cycle lock object (locked or
// not; the matcher locks it when it consults the index, and the caller
// unlocks it). array is scratch for the cached-cluster candidates, needed
// with BP_MATCH_CACHED_CLUSTERS.
ml_error_stack *bp_blocklet_matcher_match_blocklet(const bp_blocklet_matcher_context_t *context,
                                                   bp_cluster_view_t *view, ml_log *log, bp_blob_budget_t *budget,
                                                   std::vector<uint32_t> *array, const bp_parsed_blocklet *blocklet,
                                                   bool compare_data, uint32_t flags, bp_cycle_lock *lock,
                                                   bool *matched, bp_cluster_t **cluster, int32_t *slot,
                                                   bool *collision, bool *no_cluster);
// Hash-and-length match (length 0: any length) under a cycle lock of its
// own. collision and no_cluster may be NULL; when given, a collision or a
// missing candidate ends the search early.
ml_error_stack *bp_blocklet_matcher_match_hash(const bp_blocklet_matcher_context_t *context, bp_cluster_view_t *view,
                                               ml_log *log, bp_blob_budget_t *budget, std::vector<uint32_t> *array,
                                               const uint8_t *hash, uint64_t length, uint32_t flags,
                                               bool accept_corrupt, bp_cluster_t **cluster, int32_t *slot,
                                               bool *matched, bool *collision, bool *no_cluster);
// Whether the index holds {hash key, expected}; no cluster is read. lock is
// locked on the hash's cycle.
ml_error_stack *bp_blocklet_matcher_find_for_verify(const bp_blocklet_matcher_context_t *context,
                                                    bp_cluster_view_t *view, ml_log *log, uint32_t expected,
                                                    const uint8_t *hash, bp_cluster_t **cluster, bp_cycle_lock *lock,
                                                    bool *found);
// A good copy (any copy kind, not corrupt) in a cluster other than
// excluded: the cached clusters first, then the index. *cluster comes back
// checked out when one is found (*slot >= 0).
ml_error_stack *bp_blocklet_matcher_find_other_copy(const bp_blocklet_matcher_context_t *context,
                                                    bp_cluster_view_t *view, ml_log *log, bp_blob_budget_t *budget,
                                                    uint32_t excluded, const uint8_t *hash, bp_cycle_lock *lock,
                                                    bp_cluster_t **cluster, int32_t *slot, bool *collision);
// A stored second copy (slot flag copy) of the blocklet in a cluster other
// than the given one, through the index.
ml_error_stack *bp_blocklet_matcher_find_for_delete(const bp_blocklet_matcher_context_t *context,
                                                    bp_cluster_view_t *view, ml_log *log, bp_blob_budget_t *budget,
                                                    uint32_t excluded, const uint8_t *hash, bp_cycle_lock *lock,
                                                    bp_cluster_t **cluster, int32_t *slot, bool *collision);

// The two slot tests, also used by the BLOB store.
//
// Length test of one slot against a hash and a length (0: not checked):
// a length that differs under the same hash is a collision (logged,
// counted); corrupt slots match only with accept_corrupt; copy_kind picks
// plain blocklets, any, or only second copies.
bool bp_blocklet_matcher_check_length(bp_statistics_t *statistics, ml_log *log, const bp_cluster_blocklet_t *slot,
                                      const uint8_t *hash, uint64_t length, uint64_t hash_width, uint32_t copy_kind,
                                      bool accept_corrupt, bool *collision);
// Data test of slot *slot of a checked-out cluster against a parsed
// blocklet (not compressed when compare_data is set): a corrupt copy is
// repaired from the blocklet's data first; a slot flagged collision, or any
// slot with compare_data, is judged by its stored bytes (the cluster is
// completed); otherwise by its length. A mismatch under the same hash sets
// the slot's collision flag. *slot may change (or become -1) when the
// cluster is completed or compacted.
ml_error_stack *bp_blocklet_matcher_compare_data(bp_cluster_view_t *view, ml_log *log, bp_statistics_t *statistics,
                                                 bp_cluster_t *cluster, int64_t *slot,
                                                 const bp_parsed_blocklet *blocklet, bool compare_data, bool *equal,
                                                 bool *collision);
