// The stand-in Blockpool store of the appliance: an in-memory stand-in of
// the appliance's store behind the bp::Store interface, with its
// maintenance behind bp::StoreMaintenance, for tests and benchmarks.
// Nothing is reloaded at start; everything lives as long as the process.
//
// Per Blockpool directory it keeps a settings object (engine defaults with
// the configured changes), a repository ID and the compression set;
// blocklets by hash (length, flags, a synthetic cluster number in arrival
// order, a corrupt mark), their bytes uncompressed in one scratch file read
// with pread; BLOBs by tag (rows of hash, length, unfiltered length, flags,
// pattern and offset; length; references; header flags). Retrieve streams
// also take asynchronous requests: memory buffers bounded per stream by
// RetrieveStreamBufferSize, outstanding requests by
// RetrieveStreamRequestLimit, each read when it is collected, in issue order.
// Parsed retrieves hand a BLOB's rows out as blocklets (a replication source).
//
// Invariants: every blocklet's bytes were decompressed and their hash
// checked at intake; every BLOB row names a stored blocklet; a finished
// filtered BLOB's metadata regions account for exactly the difference
// between each data row's unfiltered and stored length, so reads at any
// offset give back the original bytes. One mutex guards the whole store.
// Peer data is checked before use: bad input gives an error, never an
// assertion.
//
// Maintenance answers as the store on disk does in the same situation:
// BLOB listings and reports from the BLOBs held; deletes drop references
// (a BLOB goes with its last one) and leave its blocklets in place;
// compaction and liberation give back the blocklets that neither a BLOB
// nor a store or retrieve still open names (their entries go, their slots
// name nothing more, their bytes' pages go back to the system);
// verification reads every kept blocklet back, checks it against its hash
// and marks a damaged one corrupt (its data must then be sent again, which
// replaces the kept bytes). Of the dumps only the BLOBs report is offered;
// the others dump structures on disk (error 7). A session of another store
// is refused with error 7.
#pragma once

#include <stdint.h>

#include <string>

#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_memory_store_t;
struct ml_error_stack;

// Fault switches. A count of 0 leaves the switch off.
struct bp_memory_store_faults_t {
    uint64_t fail_store_at = 0;  // the Nth blocklet store fails with fail_code
    uint64_t fail_match_at = 0;  // the Nth match fails with fail_code
    int32_t fail_code = 10007;
    // The Nth blocklet whose bytes the store keeps (counted from its start
    // over every Blockpool) has one stored byte flipped in the scratch file,
    // after its hash was checked: reads give back wrong bytes silently.
    uint64_t damage_at = 0;
};

struct bp_memory_store_counters_t {
    uint64_t blocklets_requested = 0;  // blocklets stored with their data
    uint64_t stored_by_hash = 0;       // blocklets stored by reference
    uint64_t resends = 0;              // references refused: the data must come again
    uint64_t matches = 0;
    uint64_t stores = 0;
    uint64_t blobs_finished = 0;
    uint64_t reference_increments = 0;
    uint64_t flushes = 0;
    uint64_t blocklets_kept = 0;  // blocklets whose bytes went to the scratch file
    uint64_t blocklets_held = 0;  // blocklets the pools hold now (all pools)
    uint64_t bytes_held = 0;      // their bytes
};

// scratch_dir: where the scratch file of blocklet bytes is made (it is
// unlinked at once and lives as long as the store).
ml_error_stack *bp_memory_store_create(const char *scratch_dir, bp_memory_store_t **out);
void bp_memory_store_destroy(bp_memory_store_t *store);
// The store as the server halves call it; it lives as long as the store.
bp::Store &bp_memory_store_store(bp_memory_store_t *store);
// The store's maintenance, for the server's maintenance halves; it lives
// as long as the store.
bp::StoreMaintenance &bp_memory_store_maintenance(bp_memory_store_t *store);
// "NAME=VALUE": a setting of every Blockpool opened later.
ml_error_stack *bp_memory_store_set_setting(bp_memory_store_t *store, const char *assignment);
// A damage_at already passed damages that blocklet at once.
void bp_memory_store_set_faults(bp_memory_store_t *store, const bp_memory_store_faults_t &faults);
// Marks the blocklet of that hash (hexadecimal) corrupt in every Blockpool;
// false when no Blockpool holds it yet, and then it is marked on arrival.
bool bp_memory_store_mark_corrupt(bp_memory_store_t *store, const char *hash_hex);
// Takes the blocklet out of its cluster: stores by reference to it fail
// and the data must be sent again (now, or on arrival as above).
bool bp_memory_store_lose_blocklet(bp_memory_store_t *store, const char *hash_hex);
bp_memory_store_counters_t bp_memory_store_counters(bp_memory_store_t *store);
