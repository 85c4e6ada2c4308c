// Strands: one record of a strand system, a key and user data in the index
// and a chain of data segments (data lists) in the heap. An open strand
// keeps a segment map of what it has learned of the chain: entries (offset,
// address) sorted by offset, entry 0 at offset 0 with the first segment's
// address, each later entry where the previous segment ends, and an entry
// with address 0 marking the end (its offset is the strand's length).
//
// Invariants: every use of a strand's data checks first that the system's
// generation is the strand's (371 otherwise); reads take the system's lock
// shared, changes exclusive; a map never holds more entries than the heap
// has blocks, so a damaged chain ends in 312, never a loop. A strand handle
// is used by one thread at a time (reads extend its map).
//
// Crash order: stored data is never overwritten in place. A changed or
// replaced segment is stored first (linked to the segment after it) and
// the heap synced, then the one thing that reaches the old one is switched
// in one write (the index entry, in one B+ tree change, its journal synced,
// that may also change the key and the user data; or the previous
// segment's link, one block, then synced), then the old one is freed. A
// crash or a power cut (whatever part of the unsynced writes it keeps)
// leaves the old strand or the new one and at most leaks space; a chain a
// create could not index is freed at once. A switch that fails after a
// write or sync of any of the system's files failed leaves its outcome
// unknown: the fence refuses every free and change, and the reopen decides
// (at most a leak, which a repair gives back). A switch that failed before
// anything was written (a read, a refusal) frees the new segment.
#pragma once

#include <stdint.h>

#include <vector>

#include "common/disk/ml_strand_system.h"

struct ml_quarantine_event;

constexpr uint32_t ML_STRAND_MAGIC1 = 0x9AA852CA;
constexpr uint32_t ML_STRAND_MAGIC2 = 0xF5F681CD;
constexpr uint32_t ML_STRAND_DEAD1 = 0x6557AD35;
constexpr uint32_t ML_STRAND_DEAD2 = 0x0A097E32;

struct ml_strand_map_entry {
    uint64_t offset;
    uint64_t address;
};

struct ml_strand {
    uint32_t magic1;
    ml_strand_system *system;
    bplustree_t *index;
    uint32_t generation;
    std::vector<ml_strand_map_entry> map;
    std::vector<uint8_t> key;
    uint32_t serial;  // the index entry's serial number
    std::vector<uint8_t> user_data;
    uint32_t magic2;
};

void ml_strand_check(const ml_strand *s);
// A strand on an index entry with the map [(0, address)]; counts as open.
ml_strand *ml_strand_make(ml_strand_system *sys, bplustree_t *index, uint32_t generation,
                          const uint8_t *key, uint32_t serial, const uint8_t *user_data,
                          uint64_t address);

ml_error_stack *ml_strand_create(ml_strand_system *sys, const uint8_t *key,
                                 const uint8_t *user_data, const ml_disk_heap_data *blocks,
                                 uint64_t count, ml_log *log, ml_strand **out);
ml_error_stack *ml_strand_create_synced(ml_strand_system *sys, const uint8_t *key,
                                        const uint8_t *user_data,
                                        const ml_disk_heap_data *blocks, uint64_t count,
                                        ml_log *log, ml_strand **out);
ml_error_stack *ml_strand_open(ml_strand_system *sys, const uint8_t *key, ml_log *log,
                               ml_strand **out);
bool ml_strand_is_stale(const ml_strand *s);
const std::vector<uint8_t> &ml_strand_get_key(const ml_strand *s);
uint32_t ml_strand_get_serial(const ml_strand *s);
const std::vector<uint8_t> &ml_strand_get_user_data(const ml_strand *s);
void ml_strand_get_mapped_length(const ml_strand *s, uint64_t *length, bool *complete);
uint64_t ml_strand_get_data_address(const ml_strand *s);
// out must be empty; on an error it is left empty.
ml_error_stack *ml_strand_read_all(ml_strand *s, ml_log *log, std::vector<std::vector<uint8_t>> *out,
                                   ml_quarantine_event *event);
// *offset becomes the start of the segment holding it; data (may be NULL)
// gets that segment.
ml_error_stack *ml_strand_read_at(ml_strand *s, ml_log *log, uint64_t *offset,
                                  std::vector<uint8_t> *data, ml_quarantine_event *event);
ml_error_stack *ml_strand_write(ml_strand *s, ml_log *log, uint64_t offset, const void *data,
                                uint64_t length);
ml_error_stack *ml_strand_update_user_data(ml_strand *s, const uint8_t *user_data,
                                           const std::vector<uint8_t> *first, uint32_t option,
                                           ml_log *log);
ml_error_stack *ml_strand_replace_first_data(ml_strand *s, const uint8_t *key,
                                             const uint8_t *user_data,
                                             const std::vector<uint8_t> &first, ml_log *log,
                                             bool size_change_allowed);
// *closed tells whether the strand was freed.
ml_error_stack *ml_strand_delete(ml_strand *s, ml_log *log, bool *closed);
void ml_strand_close(ml_strand *s);
ml_error_stack *ml_strand_attach_index_node(ml_quarantine_event *event, ml_strand *s,
                                            std::vector<uint8_t> **user_data, uint32_t option,
                                            ml_log *log);
