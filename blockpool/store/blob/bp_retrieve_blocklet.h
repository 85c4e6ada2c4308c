// Retrieve-blocklet records: the unit of one local blocklet read. A record
// names the blocklet (its cluster and 8-byte hash key, or the 4-byte pattern
// of a pattern blocklet), where its stored bytes go and how many, the parsed
// blocklet the read fills (none for stream reads) and the quarantine that
// collects corruption found on the way. The retrieve queue sorts the records
// of a job by cluster and cuts them into runs of one cluster; the cluster
// store's reader finds each record's slot and turns the records into the
// blocklet data requests it serves.
//
// Invariants: a record is never both real data and a pattern (cluster 0 is
// the pattern "cluster"); its slot is BP_RETRIEVE_BLOCKLET_NO_SLOT until the
// cluster reader has found it; records live in plain arrays of 56-byte
// elements, and a sort keeps every record whole.
#pragma once

#include <stdint.h>

struct bp_blocklet_quarantine_t;
struct bp_cluster_data_request_t;
struct bp_parsed_blocklet;

constexpr uint32_t BP_RETRIEVE_BLOCKLET_NO_SLOT = 0xFFFFFFFF;

struct bp_retrieve_blocklet_t {
    uint32_t cluster;  // 0 for a pattern blocklet
    uint32_t pattern;  // 0 for real data
    uint64_t hash_key;
    uint32_t slot;  // BP_RETRIEVE_BLOCKLET_NO_SLOT until the cluster reader knows it
    void *destination;
    uint64_t length;              // bytes to put at destination
    bp_parsed_blocklet *parsed;   // NULL for stream reads
    bp_blocklet_quarantine_t *quarantine;
};
static_assert(sizeof(bp_retrieve_blocklet_t) == 56, "retrieve-blocklet records are 56 bytes");

// Fills a record (slot unknown). A record with both a cluster and a pattern
// is an internal-consistency failure.
void bp_retrieve_blocklet_initialise(bp_retrieve_blocklet_t *record, bp_parsed_blocklet *parsed, void *destination,
                                     uint64_t hash_key, uint32_t cluster, uint32_t pattern, uint64_t length,
                                     bp_blocklet_quarantine_t *quarantine);

// Ascending by cluster number; records of one cluster by hash key while the
// first record's slot is unknown, otherwise by slot.
void bp_retrieve_blocklet_sort(bp_retrieve_blocklet_t *records, uint64_t count);

// The number of consecutive records from index on with the cluster number of
// records[index]; 0 when index >= count.
uint64_t bp_retrieve_blocklet_run_length(const bp_retrieve_blocklet_t *records, uint64_t count, uint64_t index);

// Makes the cluster store's blocklet data request of a record: its
// destination, length and slot; the request's outputs start at 0.
void bp_retrieve_blocklet_init(bp_cluster_data_request_t *request, const bp_retrieve_blocklet_t *record);

// Fills length bytes with the pattern's four bytes in little-endian order,
// repeated and cut at the length (pattern 0: zeros).
void bp_retrieve_blocklet_fill_pattern(void *memory, uint64_t length, uint32_t pattern);
