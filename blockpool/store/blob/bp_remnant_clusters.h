// The clusters that may hold references no BLOB accounts for: those named
// by the remnants a release could not write (a store cancelled on a full
// disk keeps what it did not take back in memory; a close on a full disk
// or a kill loses it), and those whose counts a take-back on a full disk
// lowers in memory only (recorded before they change: a close still
// without room drops the header writes). The pool's next open gives them
// back by recounting those clusters' references (bp_verify_component.cpp),
// then clears the record.
//
// The record is a file of the BLOB tree's directory, made at an open while
// there is room, of a fixed size and rewritten in place, never grown, so
// that a full disk does not stop a write of it. It holds two slots of
// BP_REMNANT_CLUSTERS_SLOT bytes, each (little-endian): magic, version,
// sequence (u64), flags (1: more clusters than a slot lists, every cluster
// is to be recounted), count, count cluster numbers, and the CRC-32 of the
// slot's first 4092 bytes in its last four. The valid slot of the higher
// sequence is the record; a write goes to the other slot and is synced, so
// a kill or a torn write leaves the old record or the new. Adds are
// serialised in the process. Decoding checks every field and never trusts
// a count.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ml_error_stack;

constexpr uint64_t BP_REMNANT_CLUSTERS_SLOT = 4096;
constexpr uint32_t BP_REMNANT_CLUSTERS_LISTED = 1000;
constexpr uint32_t BP_REMNANT_CLUSTERS_MAGIC = 0x52434C55;  // "RCLU"
constexpr uint32_t BP_REMNANT_CLUSTERS_EVERY = 1;

struct bp_remnant_clusters_t {
    uint64_t sequence = 0;
    bool every = false;              // every cluster is to be recounted
    std::vector<uint32_t> clusters;  // sorted, distinct, none 0
    bool empty() const { return !every && clusters.empty(); }
};

// The record's file of the pool at root (the pool's directory, ending '/').
std::string bp_remnant_clusters_path(const char *root);

// The record of a file image; an image without a valid slot (all zero, or
// damaged) is the empty record.
bp_remnant_clusters_t bp_remnant_clusters_decode(const uint8_t *data, size_t size);
// One slot's image of a record.
void bp_remnant_clusters_encode(const bp_remnant_clusters_t &record, uint8_t slot[BP_REMNANT_CLUSTERS_SLOT]);

// Makes the file (zero-filled, synced, its directory synced) when it is
// missing or short.
ml_error_stack *bp_remnant_clusters_prepare(const std::string &path);
// The record; a missing file is the empty record.
ml_error_stack *bp_remnant_clusters_read(const std::string &path, bp_remnant_clusters_t *out);
// Adds clusters to the record (0 is left out; past the listed limit the
// record names every cluster). The file must exist.
ml_error_stack *bp_remnant_clusters_add(const std::string &path, const std::vector<uint32_t> &clusters);
// Empties the record, unless clusters were added since it read sequence
// (then only those stay).
ml_error_stack *bp_remnant_clusters_clear(const std::string &path, const bp_remnant_clusters_t &seen);
