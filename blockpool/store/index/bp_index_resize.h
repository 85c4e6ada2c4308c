// Resizing the blocklet index: growing it by splitting cycles breadth-first,
// shrinking it by folding the highest-numbered cycles into their siblings
// after the cycles were put in canonical order through a second disk array
// (index_data_reorder), and the checks that a cycle's header agrees with
// the tree. Runs alone on the caller's thread while no other thread uses
// the index (bp_index_open calls it to bring the size within IndexMinSize
// .. IndexMaxSize).
//
// Crash order: every cycle held in memory is written back and index_cache.dat
// merged before anything moves; index_tree.dat is deleted before the first
// change to index_data and written again at the end, so an interrupted
// resize reopens through the rebuild from cycle headers. A split writes the
// new right cycle before the left one; a shrink folds one cycle at a time,
// writing and syncing the merged sibling before index_data is cut by that
// cycle (a kill between leaves one gap, which the rebuild fills with the
// sibling and its own half of the keys); a reorder writes and
// syncs the whole reorder array before index_data is deleted and the
// reorder array renamed into its place. At every point each key lives in a
// cycle whose header owns it.
#pragma once

#include <stdint.h>


#include "blockpool/store/index/bp_cycle.h"
struct bp_index;
struct bp_index_tree;
struct ml_error_stack;
struct ml_log;

// Target size in bytes, counted in whole cycles: a grow rounds up, a
// shrink rounds down (never below one cycle). On success the loaded flag is
// as before (a loaded index is loaded again); errors carry "Error resizing
// index.".
ml_error_stack *bp_index_resize(bp_index *index, ml_log *log, uint64_t target);
bool bp_index_cycle_matches_tree(bp_index_tree *tree, ml_log *log, bp_cycle_t *cycle);
// Error 7 when the header and the tree disagree or the cycle is not at the
// tree's greatest depth.
ml_error_stack *bp_index_check_shrinkable_cycle(bp_index_tree *tree, ml_log *log, bp_cycle_t *cycle);
