// The retrieve queue as a store component of a local Blockpool: started at
// open with RetrieveQueueThreadCount workers and the reader installed with
// the component (the cluster store's read of one cluster through a local
// session), destroyed at close.
//
// Invariants: a pool opens a retrieve queue only when a reader is
// installed; the queue's workers are stopped before the BLOB tree and the
// cluster cache close (the pool's component order).
#pragma once

#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/core/bp_blockpool.h"

extern const bp_blockpool_component bp_retrieve_queue_component;

// The reader the queues of pools opened from now on use (NULL: none, and
// no queue is started). Called at start-up, before any pool opens.
void bp_retrieve_queue_component_set_reader(const bp_retrieve_queue_reader *reader);

// The open pool's retrieve queue; NULL when none.
bp_retrieve_queue_t *bp_blockpool_get_retrieve_queue(const bp_blockpool_t *pool);
