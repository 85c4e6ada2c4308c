// BLOB tree: the index of every BLOB of a local Blockpool, an array of BLOB
// sub-trees in the BLOB directory ("%s%08X/" per sub-tree). A new BLOB goes
// to the lowest usable sub-tree; every lookup searches all sub-trees, and a
// tag may have instances in several. The tree owns the BLOB space through
// which operations reference and lock tags, counts the sub-trees in service
// and keeps a corruption epoch that grows whenever a sub-tree leaves or
// re-enters service.
//
// Invariants: the sub-tree mutex guards the slot array, the counts, the
// epoch, the defragmenting marks, the attached work queue, the marks of
// sub-trees waiting for one and of those counted out of service, and is
// never held across a call into a sub-tree (a sub-tree taken out of service
// takes it, and so does a repair's return to service, both under the
// sub-tree's lock: sub-tree lock first, then this mutex) or into the queue;
// a sub-tree out of service is counted so (with its repair job) in the
// step that took it out; slot n holds sub-tree n, slots below the count
// are filled, the available count never exceeds the count; sub-tree
// objects live until shutdown.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_space.h"
#include "common/runtime/ml_mutex.h"

struct bp_blob_blocklet_list_t;
struct bp_blob_blocklet_t;
struct bp_blob_bplus_tree_t;
struct bp_blob_header_t;
struct bp_blob_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;

constexpr uint32_t BP_BLOB_TREE_MAGIC1 = 0x83E4CC31;
constexpr uint32_t BP_BLOB_TREE_MAGIC2 = 0xEC0A176D;
constexpr uint32_t BP_BLOB_TREE_DEAD1 = 0x7C1B33CE;
constexpr uint32_t BP_BLOB_TREE_DEAD2 = 0x13F5E892;

// How a walk over all sub-trees treats a sub-tree out of service: complete
// walks fail with 17 at once; available walks return what the healthy
// sub-trees hold and then 17.
enum class bp_blob_tree_completeness { complete, available };

// Whole-data comparison of two stored blocklets whose rows differ (the
// cluster access of a store); 6 means the data could not be read sound.
struct bp_blob_tree_cluster_access_t {
    ml_error_stack *(*compare)(void *context, const bp_blob_blocklet_t *a, const bp_blob_blocklet_t *b, ml_log *log,
                               bool *equal);
    void *context;
};

// The rows of a release cut short that still hold their references
// (blob_references, blocklet_references): what a "Cancelled" remnant BLOB
// records. rows is owned by whoever holds the remnant; clusters are the
// clusters its rows name (whose counts must be on disk before it is).
struct bp_blob_tree_remnant_t {
    uint64_t hash_width;
    uint32_t blob_references;
    uint32_t blocklet_references;
    bp_blob_blocklet_list_t *rows;
    std::vector<uint32_t> clusters;
};

// A sub-tree counted out of service under its own lock, whose corruption
// handler has yet to run: whether repairs were allowed, the queue its job
// goes to (NULL: none attached) and the job's number.
struct bp_blob_tree_marked_t {
    bool pending;
    bool allowed;
    void *queue;
    uint64_t number;
};

struct bp_blob_tree_t {
    uint32_t magic1;
    ml_log *log;
    bool open;
    ml_mutex mutex;
    std::vector<bp_blob_bplus_tree_t *> sub_trees;  // maximum slots
    std::vector<uint8_t> defragmenting;
    uint32_t count;
    uint32_t available;
    uint32_t maximum;
    int64_t epoch;
    std::string directory;
    bp_settings_t *settings;
    bp_statistics_t *statistics;
    bp_states_t *states;
    bool sequence_tags;
    uint64_t tag_width;
    std::vector<uint8_t> zero_tag;
    bp_blob_space_t *space;
    void *work_queue;  // attached once the pool's queue runs; NULL before and after
    bool read_errors;
    bool repairs_allowed;
    bool initial_open_complete;
    std::vector<uint32_t> repair_jobs;  // per slot: repair jobs made and not yet destroyed
    std::vector<uint8_t> unqueued;      // per slot: out of service while no queue was attached
    uint32_t queueing;                  // corruption handlers between taking the queue and queueing
    std::vector<bp_blob_tree_marked_t> marked;  // per slot: counted out of service, handler not yet run
    uint64_t outstanding_repairs;
    uint64_t total_repairs;             // also the number of the newest job
    std::set<uint64_t> repair_numbers;  // of the jobs counted and not yet destroyed
    // Remnants no room was found for: kept until a write of them succeeds
    // (at a resume of remnants, or at the pool's close).
    std::vector<bp_blob_tree_remnant_t> kept_remnants;
    bool resuming;  // a resume of remnants runs
    // The pool's record of repairs no verify has told (bp_untold_repairs),
    // set by the pool before a repair can run; empty: counted in memory.
    std::string untold_path;
    uint32_t magic2;
};

void bp_blob_tree_check(const bp_blob_tree_t *tree);

// Lifecycle.
ml_error_stack *bp_blob_tree_create(const char *blob_directory, uint32_t count, bp_settings_t *settings,
                                    bp_states_t *states, ml_log *log, bp_statistics_t *statistics);
// Opens no files. A Blockpool that counts no sub-tree keeps its one strand
// system directly in the BLOB directory: it is moved to sub-tree 0 first
// (a move cut short is completed here; an inconsistent layout is error 6).
ml_error_stack *bp_blob_tree_open(bp_blob_tree_t **out, void *work_queue, bool read_errors, ml_log *log,
                                  const char *blob_directory, bp_settings_t *settings, bp_statistics_t *statistics,
                                  bp_states_t *states, uint64_t space_records);
ml_error_stack *bp_blob_tree_start(bp_blob_tree_t *tree);
// Remnants still kept (no room at the close either) are logged and
// dropped: their references then wait for a verify of the pool.
void bp_blob_tree_shutdown(bp_blob_tree_t *tree);
ml_error_stack *bp_blob_tree_add_sub_trees(bp_blob_tree_t *tree, ml_log *log, uint32_t target);
uint32_t bp_blob_tree_get_sub_tree_count(bp_blob_tree_t *tree);
uint32_t bp_blob_tree_get_available_count(bp_blob_tree_t *tree);
int64_t bp_blob_tree_get_corruption_epoch(bp_blob_tree_t *tree);
uint64_t bp_blob_tree_get_tag_width(bp_blob_tree_t *tree);
bool bp_blob_tree_has_unavailable_sub_trees(bp_blob_tree_t *tree);
// Sub-tree n or NULL (for the tree's own jobs and tests).
bp_blob_bplus_tree_t *bp_blob_tree_get_sub_tree(bp_blob_tree_t *tree, uint32_t n);
// Handed to every sub-tree: the out-of-service step, called under the
// sub-tree's exclusive lock as a corruption takes it out of service,
// counts it out of service with its repair job (available count, epoch,
// the job's number and queue) in that one step, so that whoever sees the
// sub-tree out of service sees the job to wait for; the handler, called
// once the sub-tree's lock is released, queues that job on the tree's work
// queue (and does the counting first when no out-of-service step ran).
// Without a queue the sub-tree is remembered and its job queued when a
// queue is attached.
void bp_blob_tree_out_of_service(void *tree, uint32_t subtree);
void bp_blob_tree_corruption_handler(void *tree, uint32_t subtree, ml_log *log);
// The pool's work queue starts after the tree opened (whose start may
// already have taken sub-trees out of service) and ends before the tree
// shuts down. Attaching queues a repair job for every sub-tree that went
// out of service without one; detaching returns once no corruption handler
// is still handing a job to the queue, so the queue may then be ended.
void bp_blob_tree_attach_work_queue(bp_blob_tree_t *tree, void *work_queue, ml_log *log);
void bp_blob_tree_detach_work_queue(bp_blob_tree_t *tree);
// Whether exactly n repair jobs are outstanding (no waiting).
bool bp_blob_tree_wait_repair_jobs(bp_blob_tree_t *tree, uint64_t n);
// Jobs ever counted; a job's number is the count when it was counted.
uint64_t bp_blob_tree_get_total_repair_jobs(bp_blob_tree_t *tree);
// Whether every job numbered up to `number` was destroyed (no waiting).
bool bp_blob_tree_repair_jobs_ended(bp_blob_tree_t *tree, uint64_t number);
// Repair jobs of sub-tree n made and not yet destroyed.
uint32_t bp_blob_tree_get_repair_jobs(bp_blob_tree_t *tree, uint32_t n);
// For the repair jobs: whether no sub-tree is in service after the initial
// open (a sub-tree is then added for new BLOBs); a finish of sub-tree n's
// repair ran (the epoch grows; success counts it back into service and
// repaired, and is called by the sub-tree's finish under its exclusive
// lock as it goes back in service, so that whoever sees it in service sees
// the counts too); a job of sub-tree n was destroyed.
bool bp_blob_tree_needs_sub_tree(bp_blob_tree_t *tree);
void bp_blob_tree_repair_returned(bp_blob_tree_t *tree, uint32_t n, bool repaired);
void bp_blob_tree_repair_ended(bp_blob_tree_t *tree, uint32_t n, uint64_t number);
// The sub-trees of the tree repaired (back in service) since the last
// call, which a verify tells its caller of: also repairs made before it ran
// (found at the open or by a restore), in an earlier open of the pool, by
// this process or another. The count is kept in the pool's record of
// repairs not yet told (untold_path), updated under the tree's mutex as
// the sub-tree goes back in service; a tree without one counts in this
// process, by directory.
uint32_t bp_blob_tree_take_repaired(bp_blob_tree_t *tree, ml_log *log);

// Remnants of releases cut short. A remnant is written as a new
// "Cancelled" BLOB (zero tag) in two steps: its rows under zero reference
// counts, then its counts alone; so a write cut short anywhere leaves
// either no remnant, or one whose counts release nothing, or the whole one
// (never rows a resume would release with counts they do not hold). On
// error nothing is kept: the caller still owns the remnant.
ml_error_stack *bp_blob_tree_write_remnant(bp_blob_tree_t *tree, ml_log *log, const bp_blob_tree_remnant_t *remnant);
// Keeps a remnant that could not be written (takes its rows).
void bp_blob_tree_keep_remnant(bp_blob_tree_t *tree, bp_blob_tree_remnant_t remnant);
// Writes the kept remnants; those that fail stay kept (the first error).
// The caller has first written the clusters they name
// (bp_delete_write_kept_remnants does both).
ml_error_stack *bp_blob_tree_write_kept_remnants(bp_blob_tree_t *tree, ml_log *log);
uint64_t bp_blob_tree_get_kept_remnant_count(bp_blob_tree_t *tree);
// The clusters the kept remnants name, sorted, each once.
std::vector<uint32_t> bp_blob_tree_get_kept_remnant_clusters(bp_blob_tree_t *tree);
// One resume of remnants at a time: false when one already runs.
bool bp_blob_tree_begin_resume(bp_blob_tree_t *tree);
void bp_blob_tree_end_resume(bp_blob_tree_t *tree);

// BLOBs.
ml_error_stack *bp_blob_tree_new_blob(bp_blob_tree_t *tree, ml_log *log, uint64_t hash_width, bool support_non_linear,
                                      bp_blob_t **out);
ml_error_stack *bp_blob_tree_find_blob(bp_blob_tree_t *tree, const uint8_t *tag, bp_blob_lock_type lock_type,
                                       bool want_possibly_corrupt, bp_blob_tree_completeness completeness,
                                       ml_log *log, bool *skipped, bp_blob_t **out);
ml_error_stack *bp_blob_tree_find_header(bp_blob_tree_t *tree, const uint8_t *tag, bool want_possibly_corrupt,
                                         bp_blob_tree_completeness completeness, ml_log *log, bool *skipped,
                                         uint32_t *sub_tree, bp_blob_header_t **out);
// The instance of tag in sub-tree `sub_tree` whose data lies at `address`;
// none is error 5.
ml_error_stack *bp_blob_tree_find_blob_at_address(bp_blob_tree_t *tree, const uint8_t *tag, uint64_t address,
                                                  uint32_t sub_tree, bp_blob_lock_type lock_type, ml_log *log,
                                                  bp_blob_t **out);
// Every out pointer but found may be NULL.
ml_error_stack *bp_blob_tree_query_blob(bp_blob_tree_t *tree, const uint8_t *tag, bp_blob_lock_type lock_type,
                                        bool *found, uint32_t *reference_sum, uint64_t *length, uint32_t *flags,
                                        uint32_t *unique_clusters, uint32_t *lowest_cluster,
                                        uint32_t *highest_cluster, uint64_t *address);
// access may be NULL when check_data is false.
ml_error_stack *bp_blob_tree_store_blob(bp_blob_tree_t *tree, const bp_blob_tree_cluster_access_t *access,
                                        bool check_data, bp_blob_t *blob, bp_blob_lock_type lock_type, ml_log *log);
ml_error_stack *bp_blob_tree_delete_blob(bp_blob_tree_t *tree, bp_blob_t *blob, ml_log *log);

// Tag operations over the BLOB space.
bp_blob_space_record_t *bp_blob_tree_reference_tag(bp_blob_tree_t *tree, const uint8_t *tag);
void bp_blob_tree_release_tag(bp_blob_tree_t *tree, bp_blob_space_record_t *record, const uint8_t *tag);
ml_error_stack *bp_blob_tree_lock_tag(bp_blob_tree_t *tree, const uint8_t *tag, bp_blob_lock_type lock_type);
bool bp_blob_tree_try_lock_tag(bp_blob_tree_t *tree, const uint8_t *tag, bp_blob_lock_type lock_type);
void bp_blob_tree_unlock_tag(bp_blob_tree_t *tree, const uint8_t *tag, bp_blob_lock_type lock_type);

// The tree's information record: the sub-tree reports summed.
struct bp_blob_tree_info_t {
    uint32_t index_depth;  // largest of the sub-trees'
    uint64_t counters[10];
    uint8_t open;
    int64_t corruption_epoch;
    uint32_t slots;
    uint32_t reported;
    uint32_t with_statistics;
    uint32_t complete_reports;
    uint8_t complete;  // every slot held a sub-tree whose report was complete
};

// Maintenance over all sub-trees: each sub-tree is asked in turn; the
// result is the first error unless that one is 17 and a later one is not.
ml_error_stack *bp_blob_tree_flush(bp_blob_tree_t *tree, ml_log *log, bool sync);
ml_error_stack *bp_blob_tree_verify(bp_blob_tree_t *tree, bool light, ml_log *log);
ml_error_stack *bp_blob_tree_empty_caches(bp_blob_tree_t *tree, ml_log *log);
ml_error_stack *bp_blob_tree_get_disk_size(bp_blob_tree_t *tree, uint64_t *bytes);
void bp_blob_tree_get_info(bp_blob_tree_t *tree, bp_blob_tree_info_t *info);
uint64_t bp_blob_tree_get_blob_count(bp_blob_tree_t *tree);

// The running transaction's access operations, as a defragmentation needs
// them: start an operation of a mode (3: exclusive read and write), finish
// it, wait until access may be granted; observe (may be NULL) carries the
// transaction's cancel request.
struct bp_blob_tree_access_t {
    ml_error_stack *(*start)(void *context, ml_log *log, uint32_t mode);
    void (*finish)(void *context);
    ml_error_stack *(*wait)(void *context, ml_log *log);
    ml_observe *observe;
    void *context;
};
constexpr uint32_t BP_BLOB_TREE_ACCESS_EXCLUSIVE = 3;

// Defragments sub-tree n: the copy is made without exclusive access and
// swapped in under it. Defragmenting the only sub-tree adds a second one
// first for new BLOBs. When the exclusive access cannot be taken again for
// the swap, it is waited for and tried again until termination; a swap
// without it never runs: the copy is deleted and the live sub-tree kept.
ml_error_stack *bp_blob_tree_defrag_sub_tree(bp_blob_tree_t *tree, const bp_blob_tree_access_t *access, ml_log *log,
                                             uint32_t n);
