// BLOB sub-tree defragmentation: every instance is copied, in the order of
// its first data address, into a fresh strand system in the defrag
// directory by worker threads ("defrag_0", ...), and the copy is then
// swapped in by two directory renames (live -> temporary, defrag -> live).
// Changes made to the live sub-tree while the copy is built reach the copy
// through the hooks below, which the BLOB stores call around every change.
//
// Invariants: every instance of the live sub-tree has, when the run ends,
// exactly one copy that equals it (copied after its last change, or
// changed with it), and a deleted instance has none. Each order position
// carries the instance's current key and live address, its copy's address
// and a change generation, all under the defrag mutex; a worker records a
// copy only when the generation did not move while it copied, otherwise it
// drops its copy and copies again. Any failure to carry a change into the
// copy fails the run, so the copy is deleted and the live sub-tree kept.
// The swap keeps the crash states the directory recovery of an open knows
// (live only; live + defrag; temporary + defrag; live + temporary).
#pragma once

#include <stdint.h>

#include <vector>

struct bp_blob_bplus_tree_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct ml_strand;

// Starts a run: removes leftovers of an earlier run, snapshots the live
// instances in address order and creates the empty copy. observe (may be
// NULL) is the running transaction's: its "Cancel Transaction" value stops
// the workers with 10017. A start that fails leaves nothing behind.
ml_error_stack *bp_blob_bplus_tree_defrag_start(bp_blob_bplus_tree_t *tree, ml_log *log,
                                                ml_observe *observe = nullptr);
// Copies every instance on the defrag thread count of workers, joined
// before it returns; then syncs the copy.
ml_error_stack *bp_blob_bplus_tree_defrag_run(bp_blob_bplus_tree_t *tree, ml_log *log);
// Takes over error (the run's result so far): with an error the copy is
// deleted and the live sub-tree left as it is; without, the copy is
// swapped in. Returns the result.
ml_error_stack *bp_blob_bplus_tree_defrag_finish(bp_blob_bplus_tree_t *tree, ml_error_stack *error, ml_log *log);
bool bp_blob_bplus_tree_defrag_running(bp_blob_bplus_tree_t *tree);

// Defrag mutex held: the copy of the instance (key, live data address) in
// the running defragmentation, opened; *out NULL when there is none (no
// run, not yet copied, or deleted). *position gets its slot.
ml_error_stack *bp_blob_bplus_tree_find_defrag_copy(bp_blob_bplus_tree_t *tree, const uint8_t *key,
                                                    uint64_t address, ml_log *log, ml_strand **out,
                                                    uint64_t *position);

// Hooks of the BLOB stores. begin is called before a change of the live
// instance at address (UINT64_MAX for a new instance) and marks it busy;
// the matching end carries the change into the copy, or fails the run.
enum class bp_blob_defrag_change { update, replace, write, remove, create };
struct bp_blob_defrag_ticket {
    bool active = false;
    uint64_t slot = 0;
    uint64_t run = 0;
};
bp_blob_defrag_ticket bp_blob_bplus_tree_defrag_begin(bp_blob_bplus_tree_t *tree, uint64_t address);
// live: the instance's strand after the change (NULL once deleted);
// changed: the live change succeeded; user_data / first: what an update
// or replace wrote (NULL when not written).
void bp_blob_bplus_tree_defrag_end(bp_blob_bplus_tree_t *tree, const bp_blob_defrag_ticket &ticket,
                                   bp_blob_defrag_change kind, ml_strand *live, bool changed,
                                   const uint8_t *user_data, const std::vector<uint8_t> *first, bool deferred,
                                   ml_log *log);
