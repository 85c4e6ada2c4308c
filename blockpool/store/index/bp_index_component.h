// The blocklet index as a store component of a local Blockpool: its files
// are made with the pool, it opens from the pool's index directory in the
// mode IndexCacheMode names, the flush bit "Index" saves it without closing
// it, and the pool's close saves and closes it.
//
// Invariants: while the pool is open the component's state is the open
// index (or NULL when the component was not installed); a failed open
// leaves no index object behind.
#pragma once

#include "blockpool/core/bp_blockpool.h"

struct bp_index;

extern const bp_blockpool_component bp_index_component;

// The open pool's blocklet index; NULL when the pool has none.
bp_index *bp_blockpool_get_index(const bp_blockpool_t *pool);
// The index cache mode in use (0 Disk ... 4 Extended) as the settings give it.
uint32_t bp_blockpool_get_index_cache_mode(const bp_blockpool_t *pool);
