// Sort-blocklet records: one blocklet of a BLOB as the delete and the
// maintenance passes order it: its hash key and cluster, where the cluster's
// header entry lies in the cluster view, the index of the blocklet in its
// BLOB, and a first-occurrence index the caller sets for its own pass (the
// delete stores the blocklet index at which the record's cluster was first
// met in its batch). The sorts work on arrays of 32-byte elements; any other
// element size is an internal-consistency failure.
//
// Invariants: every sort is stable and keeps records whole; a new record's
// first occurrence is 0.
#pragma once

#include <stdint.h>

struct array;

struct bp_sort_blocklet_t {
    uint64_t hash_key;
    uint32_t cluster;
    uint32_t header_position;
    uint64_t first_occurrence;
    uint64_t blocklet_index;
};
static_assert(sizeof(bp_sort_blocklet_t) == 32, "sort-blocklet records are 32 bytes");

void bp_sort_blocklet_init(bp_sort_blocklet_t *record, uint32_t cluster, uint64_t hash_key, uint32_t header_position,
                           uint64_t blocklet_index);

// Ascending by header position, then cluster number, then hash key.
void bp_sort_blocklet_sort(array *records);
// Ascending by header position, then blocklet index.
void bp_sort_blocklet_sort_by_header_position(array *records);
// Ascending by blocklet index.
void bp_sort_blocklet_sort_by_index(array *records);
// Descending by first occurrence.
void bp_sort_blocklet_sort_by_first_occurrence(array *records);

// How many records a batch holds: min(count, max(1, m / 32)), m being memory
// as the memory banks would round it.
uint64_t bp_sort_blocklet_batch_size(uint64_t count, uint64_t memory);
