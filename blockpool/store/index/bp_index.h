// The blocklet index of one Blockpool: its directory and files (the
// index_data disk array of cycles, index_tree.dat, index_cache.dat), the
// index tree that routes each hash key to its cycle, the index cache of
// cycle cache entries, the index disk cache, and the slab of scratch
// buckets for cycle locks; created, opened (index_data created or checked,
// the tree read or rebuilt from the cycle headers), saved and closed here,
// with the entry operations under cycle locks.
//
// Lock order: cycle lock, then the index object mutex (it guards the tree
// and is never held while waiting for a cycle), then the index cache mutex.
// The bucket mutex is taken alone.
//
// Durability: a save writes every cycle held in memory (Hybrid write caches
// into index_cache.dat when asked), syncs index_data and index_cache.dat,
// then replaces index_tree.dat. The tree is a hint: a missing, damaged or
// stale one is rebuilt from the cycle headers at open (without room on the
// disk to write it, the rebuilt tree serves from memory until a save writes
// it, and a cycle whose disk cache changes cannot be written back loads at
// its first use). A recreated index_data deletes index_cache.dat, whose
// records belong to old cycles.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/store/index/bp_cycle_lock.h"

struct bp_blob_budget_t;
struct bp_index_cache;
struct bp_index_disk_cache;
struct bp_index_tree;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_disk_array;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_progress;
struct ml_random;

constexpr uint32_t BP_INDEX_MAGIC1 = 0xD45D5613;
constexpr uint32_t BP_INDEX_MAGIC2 = 0xC4DD112F;
constexpr uint32_t BP_INDEX_DEAD1 = 0x2BA2A9EC;
constexpr uint32_t BP_INDEX_DEAD2 = 0x3B22EED0;
constexpr uint32_t BP_INDEX_SLAB_BUCKETS = 1500;

struct bp_index {
    uint32_t magic1;
    ml_mutex *mutex;
    bp_statistics_t *statistics;
    bp_states_t *states;
    const bp_settings_t *settings;
    ml_log *log;
    ml_progress *parent;  // given to open; its transaction's cancel stops the index's reporters
    std::string directory;
    uint32_t mode;
    // The index of a pool being built: open makes its data files, which a
    // new pool has yet to have, and tells of no loss.
    bool building;
    volatile uint8_t loaded;
    ml_disk_array *array;
    bp_index_tree *tree;
    bp_index_cache *cache;
    bp_index_disk_cache *disk_cache;
    uint64_t frequency_mask;
    ml_random *random;  // sifts; used under the index object mutex
    uint8_t *bucket_area;
    std::vector<uint8_t *> free_buckets;
    uint32_t slab_size;
    ml_mutex *bucket_mutex;
    uint32_t magic2;
};

// directory ends with '/'. states may be null.
ml_error_stack *bp_index_create(bp_index **out, bp_statistics_t *st, bp_states_t *states, const std::string &directory,
                                const bp_settings_t *settings, uint32_t mode);
void bp_index_check(const bp_index *index);
// initial_size in bytes (whole cycle images, rounded down, at least one).
// parent (may be NULL) is the progress of the operation that opens the
// index: a cancel of its transaction stops the index's long steps (build,
// rebuild, save, resize) at their next progress update with error 10017.
ml_error_stack *bp_index_open(bp_index *index, ml_log *log, uint64_t initial_size, bool *created,
                              ml_progress *parent = nullptr);
// With cancel_check a termination request or a cancelled transaction stops
// the save between cycles (error 10017): what was written stays written,
// index_data is not synced and index_tree.dat not replaced, and the cycles
// not yet written stay in memory for the next save.
ml_error_stack *bp_index_save(bp_index *index, ml_log *log, bp_index_disk_cache *disk_cache, bool cancel_check);
// A save without the disk cache and with the cancel check.
ml_error_stack *bp_index_flush(bp_index *index, ml_log *log);
ml_error_stack *bp_index_close(bp_index *index, ml_log *log);

bp_index_tree *bp_index_get_tree(bp_index *index);
uint32_t bp_index_get_cycle_count(bp_index *index);
uint64_t bp_index_get_size(bp_index *index);
uint64_t bp_index_get_data_size(bp_index *index);
uint64_t bp_index_get_entry_count(bp_index *index);
uint64_t bp_index_get_disk_usage(bp_index *index);
bool bp_index_is_complete(bp_index *index);
bool bp_index_is_full(bp_index *index);
int32_t bp_index_get_mode_cycle_count(bp_index *index, uint32_t mode);
uint32_t bp_index_get_cache_cycle_count(bp_index *index);
bool bp_index_roll_over_cache(bp_index *index);
uint64_t bp_index_get_memory_usage(bp_index *index, bp_index_memory_usage *usage);
bool bp_index_is_loaded(const bp_index *index);
void bp_index_set_loaded(bp_index *index);
// Sleeps a second at a time until loaded; error 10017 once termination is
// requested.
ml_error_stack *bp_index_wait_until_loaded(bp_index *index);

// The index's progress reporters, for its own modules: begin creates and
// starts one (logged through log); check sets the count done and returns
// error 10017 on a termination request or a cancel of the parent
// progress's transaction; end finishes it with the result and destroys it.
ml_progress *bp_index_progress_begin(ml_log *log, uint64_t total, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
ml_error_stack *bp_index_progress_check(bp_index *index, ml_progress *p, uint64_t done);
void bp_index_progress_end(ml_progress *p, ml_error_stack *result);

// Cycle locks and entries. hash is a blocklet hash record (its first 8
// bytes are the key).
void bp_index_lock_cycle(bp_index *index, bp_cycle_lock *lock, uint32_t n);
bool bp_index_try_lock_cycle(bp_index *index, bp_cycle_lock *lock, uint32_t n);
bool bp_index_try_lock_hash(bp_index *index, bp_cycle_lock *lock, uint64_t key);
bool bp_index_try_lock_blocklet(bp_index *index, bp_cycle_lock *lock, const uint8_t *hash);
void bp_index_lock_blocklet(bp_index *index, ml_log *log, bp_cycle_lock *lock, const uint8_t *hash);
void bp_index_unlock(bp_index *index, ml_log *log, bp_cycle_lock *lock);
ml_error_stack *bp_index_check_out_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t **cycle);
ml_error_stack *bp_index_check_in_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t *cycle);
ml_error_stack *bp_index_load_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock);
// Checks the cycle out, verifies and fixes it against the tree, checks it
// in; fixed is false when the check-out failed.
ml_error_stack *bp_index_verify_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint32_t highest_cluster,
                                      bool *fixed);
// Rebuilds the buckets of a checked-out cycle and stores its count in the
// tree.
void bp_index_refresh_cycle_entry_count(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t *cycle);
ml_error_stack *bp_index_add_entry(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint32_t cluster,
                                   const uint8_t *hash);
ml_error_stack *bp_index_replace_entry(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint32_t cluster,
                                       const uint8_t *hash);
ml_error_stack *bp_index_delete_entry(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint64_t key,
                                      uint32_t cluster);
ml_error_stack *bp_index_lookup(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_blob_budget_t *budget,
                                const uint8_t *hash, bp_index_match_fn match, void *user, bool *found,
                                uint32_t *cluster);
ml_error_stack *bp_index_lookup_all(bp_index *index, ml_log *log, bp_cycle_lock *lock, const uint8_t *hash,
                                    bp_index_match_fn match, void *user, uint32_t *status, uint32_t *cluster);
ml_error_stack *bp_index_lookup_next(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_blob_budget_t *budget,
                                     const uint8_t *hash, bp_index_match_fn match, void *user, bool *found,
                                     uint32_t *cluster);
bool bp_index_is_hash_skipped(bp_index *index, const uint8_t *hash);

// The split/sift check after an add, with the cycle locked: a cycle past its
// split threshold is divided in two (the index grows by one cycle) or, when
// the index is full or the cycle as deep as a split goes, sifted. A divide
// writes the new right cycle before the left one is checked back in, so a
// kill between them leaves both halves' entries in index_data.
ml_error_stack *bp_index_split_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock);
