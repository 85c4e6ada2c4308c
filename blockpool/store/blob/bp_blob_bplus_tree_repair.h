// BLOB sub-tree repair: brings a sub-tree that went out of service back.
// Missing or unopened files are recovered or recreated first; a damaged
// index or heap is rebuilt by the strand repair, which offers every chain
// of the heap to the key callback here: a chain whose first segment is an
// intact header record of a live instance goes back into the index under
// its tag, with the header as user data.
//
// Invariants: the repair runs under the sub-tree's exclusive lock at its
// start and finish (steps may run on several threads); a chain that is not
// an intact header record, a partly written instance (rows counted, no
// chunk) and a partly deleted one (a reference count 0) are left out, never
// failing the repair; untrusted reference counts give the instances tenure.
// A finish that succeeds puts the sub-tree back in service and calls its
// caller's back-in-service callback in one step under the exclusive lock,
// so that nobody sees the sub-tree in service before the caller counted it.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_blob_bplus_tree_t;
struct ml_error_stack;
struct ml_log;
struct ml_strand_repair_t;

constexpr uint32_t BP_BLOB_BPLUS_TREE_REPAIR_MAGIC1 = 0x5ECE90E8;
constexpr uint32_t BP_BLOB_BPLUS_TREE_REPAIR_MAGIC2 = 0x368EEE1E;

struct bp_blob_bplus_tree_repair_t {
    uint32_t magic1;
    bp_blob_bplus_tree_t *tree;
    ml_strand_repair_t *strand_repair;
    bool started;
    uint32_t tenure_threshold;
    bool counts_trusted;
    uint64_t tag_width;
    uint32_t magic2;
};

void bp_blob_bplus_tree_repair_check(const bp_blob_bplus_tree_repair_t *repair);
bp_blob_bplus_tree_repair_t *bp_blob_bplus_tree_repair_create(bp_blob_bplus_tree_t *tree);
ml_error_stack *bp_blob_bplus_tree_repair_start(bp_blob_bplus_tree_repair_t *repair, ml_log *log);
// True when finished; *back_off asks the caller to come back later.
bool bp_blob_bplus_tree_repair_step(bp_blob_bplus_tree_repair_t *repair, ml_log *log, bool *back_off);
void bp_blob_bplus_tree_repair_get_progress(bp_blob_bplus_tree_repair_t *repair, uint64_t *done,
                                            uint64_t *remaining);
// Called by a finish that succeeded, with the sub-tree's exclusive lock
// held, as the sub-tree goes back in service: it must not call into the
// sub-tree.
using bp_blob_bplus_tree_back_in_service_fn = void (*)(void *context, uint32_t sub_tree);
ml_error_stack *bp_blob_bplus_tree_repair_finish(bp_blob_bplus_tree_repair_t *repair, ml_log *log,
                                                 bp_blob_bplus_tree_back_in_service_fn back_in_service = nullptr,
                                                 void *context = nullptr);
void bp_blob_bplus_tree_repair_destroy(bp_blob_bplus_tree_repair_t *repair);
// The key callback (for the strand repair and its tests).
ml_error_stack *bp_blob_bplus_tree_repair_rebuild_entry(void *repair, bool *keep, std::vector<uint8_t> *key,
                                                        std::vector<uint8_t> *user_data, const uint8_t *first,
                                                        uint64_t length, uint64_t address, bool linked,
                                                        ml_log *log);
// Runs a whole repair on the caller's thread (start, steps, finish).
ml_error_stack *bp_blob_bplus_tree_repair_run(bp_blob_bplus_tree_t *tree, ml_log *log);
