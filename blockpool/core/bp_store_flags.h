// Flag words of the store that leave it: the bits of a stored BLOB's header
// flag word and of a slot's flags in a cluster's blocklet table. The BLOB
// store and the cluster store keep them on disk; the server halves read them
// through the store interface (a corrupt BLOB or slot, a BLOB that skipped its
// filter). They live in the engine core because neither side may include the
// other's headers: the protocol library does not link the store.
//
// Invariants: the values are the on-disk bits; each name is defined here
// only.
#pragma once

#include <stdint.h>

// BLOB flags (the bits of a header's flag word).
enum bp_blob_flag : uint32_t {
    BP_BLOB_FLAG_POSSIBLY_CORRUPT = 0x1,
    BP_BLOB_FLAG_CANCELLED = 0x2,
    BP_BLOB_FLAG_PARTIAL = 0x4,
    BP_BLOB_FLAG_FILTERED = 0x8,
    BP_BLOB_FLAG_FULL_HASH = 0x10,
    BP_BLOB_FLAG_SKIPPED_FILTER = 0x20,
    BP_BLOB_FLAG_BUDGET_LIMITED = 0x40,
    BP_BLOB_FLAG_SUPPORT_NON_LINEAR = 0x80,
    BP_BLOB_FLAG_NON_LINEAR = 0x100,
    BP_BLOB_FLAG_NEW_STATS = 0x200,
    BP_BLOB_FLAG_REFERENCES_REQUIRED = 0x400,
};

// Blocklet flags of a cluster slot.
enum : uint32_t {
    BP_CLUSTER_BLOCKLET_HASH_COLLISION = 0x1,
    BP_CLUSTER_BLOCKLET_CORRUPT = 0x2,
    BP_CLUSTER_BLOCKLET_COPIED = 0x8,
    BP_CLUSTER_BLOCKLET_COPY = 0x10,
    BP_CLUSTER_BLOCKLET_COMPRESSED = 0x20,
    BP_CLUSTER_BLOCKLET_METADATA = 0x80,
    BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION = 0x100,
    BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE = 0x200,
    BP_CLUSTER_BLOCKLET_COMPACTED = 0x400,
    BP_CLUSTER_BLOCKLET_NOT_INDEXED = 0x1000,
    BP_CLUSTER_BLOCKLET_BUDGET_LIMITED = 0x2000,
    BP_CLUSTER_BLOCKLET_SKIPPED_FILTER = 0x4000,
    BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN = 0x8000,
    BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE = 0x10000,
    BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE = 0x20000,
    BP_CLUSTER_BLOCKLET_RCVOL = 0x40000,
};
