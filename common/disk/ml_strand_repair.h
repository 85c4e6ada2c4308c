// Strand system repair: rebuilds the index from the data. The heap is
// rebuilt by the disk heap repair, which offers every chain that starts at
// an initial data list to the owner's key callback; kept chains go into a
// new index (the repair index, name + "_index_rec"). After the heap scan
// the new index is compared with the old one in key order (lost and found
// keys are reported), and the finish renames the new index over the old.
//
// Invariants: while a repair runs the system serves on: its live index is
// the repair index and the old index is held beside it; the generation
// moves on at the start and at the finish. Steps may be called from any
// number of threads: the heap scan runs in parallel, the later states want
// one caller and tell others to back off. The first error is latched and
// the state machine jumps to finished. Until the heap's rebuild is done the
// finish puts the old index back; from then on the heap is built around
// the new index, which stays whatever the report does (a failed or
// cancelled report is logged): it is renamed over the old one (journal
// first, data file last, so a crash leaves the unfinished repair or the
// new index), or, when it cannot be, serves on under its repair name until
// the next open asks for a new repair. Of two chains an interrupted change
// of a first segment can leave, one comes back (see the key adaptor).
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/disk/ml_disk_heap_repair.h"
#include "common/disk/ml_strand_system.h"

struct ml_progress;

constexpr uint32_t ML_STRAND_REPAIR_MAGIC1 = 0x78C4F896;
constexpr uint32_t ML_STRAND_REPAIR_MAGIC2 = 0xB8C1BA5F;
constexpr uint32_t ML_STRAND_REPAIR_DEAD1 = 0x873B0769;
constexpr uint32_t ML_STRAND_REPAIR_DEAD2 = 0x473E45A0;

enum : uint32_t {
    ML_STRAND_REPAIR_CREATED = 0,
    ML_STRAND_REPAIR_SCANNING = 1,
    ML_STRAND_REPAIR_SCANNED = 2,
    ML_STRAND_REPAIR_REPORT_START = 3,
    ML_STRAND_REPAIR_REPORTING = 4,
    ML_STRAND_REPAIR_REPORT_FINISH = 5,
    ML_STRAND_REPAIR_FINISHED = 6,
};

// Reads the first segment of a chain (first, length; linked tells whether
// it links to further segments) and says whether to keep it and under which
// key and user data. keep is false on entry. With keep set, key must be the
// key width long and user_data the user-data length.
typedef ml_error_stack *(*ml_strand_repair_key_callback)(void *data, bool *keep,
                                                         std::vector<uint8_t> *key,
                                                         std::vector<uint8_t> *user_data,
                                                         const uint8_t *first, uint64_t length,
                                                         uint64_t address, bool linked,
                                                         ml_log *log);

struct ml_strand_repair_t {
    uint32_t magic1;
    ml_strand_system *system;
    uint32_t state;
    std::mutex mutex;  // "<description> strand repair mutex"
    uint64_t callers;
    std::string label1;
    std::string label2;
    bool has_label1;
    bool has_label2;
    uint32_t node_size;
    uint32_t key_width;
    uint32_t user_data_length;
    uint32_t leaf_cache_size;
    uint32_t internal_cache_size;
    io_stat *index_io;
    std::string index_name;
    ml_disk_heap_repair *heap_repair;
    ml_strand_repair_key_callback callback;
    void *callback_data;
    uint64_t max_report_lines;
    // Report state.
    bplustree_iterator_t *recovered_it;
    bplustree_iterator_t *old_it;
    bool old_walk;
    std::vector<uint64_t> addresses;
    ml_progress *progress;
    uint64_t total;
    uint64_t old_keys;
    uint64_t recovered_keys;
    uint64_t not_recovered;
    uint64_t added;
    uint64_t reports;
    ml_error_stack *latched;
    // Per chain kept so far with a second segment: that segment's address
    // and the chain's (under the system lock; see the key adaptor).
    std::unordered_map<uint64_t, uint64_t> kept_by_link;
    // The heap's rebuild finished: from then on the new index stays,
    // whatever the report does.
    bool heap_rebuilt;
    uint32_t magic2;
};

void ml_strand_repair_check(const ml_strand_repair_t *r);
ml_strand_repair_t *ml_strand_repair_create(ml_strand_system *sys, const char *label1,
                                            const char *label2, uint32_t node_size,
                                            uint32_t key_width, uint32_t user_data_length,
                                            uint32_t leaf_cache_size,
                                            uint32_t internal_cache_size,
                                            ml_strand_repair_key_callback callback,
                                            void *callback_data, uint64_t max_report_lines,
                                            io_stat *index_io, io_stat *bitmap_io, ml_log *log);
ml_error_stack *ml_strand_repair_start(ml_strand_repair_t *r, bool tolerate_read_errors,
                                       ml_log *log);
// True when no more steps are needed (finished or failed).
bool ml_strand_repair_step(ml_strand_repair_t *r, uint32_t work_units, ml_log *log,
                           bool *back_off);
void ml_strand_repair_get_progress(ml_strand_repair_t *r, uint64_t *done, uint64_t *remaining);
ml_error_stack *ml_strand_repair_finish(ml_strand_repair_t *r, ml_log *log);
void ml_strand_repair_destroy(ml_strand_repair_t *r);
