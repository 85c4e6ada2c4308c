// The BLOB tree as a store component of a local Blockpool: a new pool gets
// its BLOB directory with one sub-tree, an open builds and starts the tree
// over the pool's BLOB directory, the flush bits "Blob Tree" and "Blob
// Tree All" flush the sub-trees (or empty their caches), and the close
// writes the remnants the tree keeps for lack of room (see bp_delete_blob.h)
// if there is room now and shuts the tree down.
//
// Invariants: while the pool is open the component's state is the started
// tree (NULL when the component was not installed); a tree whose start
// failed is shut down before the open returns.
#pragma once

#include "blockpool/core/bp_blockpool.h"

struct bp_blob_tree_t;

extern const bp_blockpool_component bp_blob_tree_component;

// The open pool's BLOB tree; NULL when none.
bp_blob_tree_t *bp_blockpool_get_blob_tree(const bp_blockpool_t *pool);
