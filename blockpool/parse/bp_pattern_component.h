// The pattern blocklet matcher as a store component of a local Blockpool:
// built once at open when the pool stores full blocklet hashes (pattern
// rows need them), for blocklets of the pool's maximum blocklet length, the
// length a run of one byte value is cut at; destroyed at close.
//
// Invariants: the matcher is read-only while the pool is open; a pool that
// does not store full hashes has none, and its stores keep every blocklet.
#pragma once

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/parse/bp_pattern_blocklet.h"

extern const bp_blockpool_component bp_pattern_component;

// The open pool's pattern matcher; NULL when it has none.
const bp_pattern_blocklet_matcher *bp_blockpool_get_pattern_matcher(const bp_blockpool_t *pool);
