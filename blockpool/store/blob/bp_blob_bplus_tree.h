// BLOB sub-tree: one directory holding one strand system named "blob"
// whose strands are the stored BLOB instances (key = tag, user data = the
// 104-byte header, data = the header record and the blocklet-list chunks).
// This module holds the sub-tree itself: its files, creation and opening,
// the recovery of a half-done directory swap (sub-tree M, defrag D and
// temporary T directories), the upgrade of an older index, the error
// classification that records a corruption code and takes the sub-tree out
// of service (error 17) until a repair, the end of every exclusive section,
// sequence tags and destruction.
//
// Invariants: the strand system is touched only under the sub-tree's shared
// mutex (exclusive for every change and every change of the corruption
// code); the corruption code is atomic, and whether the strand system is
// open is copied to an atomic at the end of every exclusive section, so
// that a look without the mutex (bp_blob_bplus_tree_is_corrupt, _is_open,
// _is_usable) neither races nor follows the strand system pointer, which
// an exclusive section may close and replace (a defragmentation's swap):
// the look is a hint, and whoever acts on it looks again under the mutex
// (bp_blob_bplus_tree_check_available); the corruption handler runs once
// per corruption and never under that mutex, its out-of-service callback
// (if set) once per corruption under it, in the step that takes the
// sub-tree out of service; a directory creation or rename is followed by
// an fsync of the parent directory, so a swap survives a crash as the old
// or the new state.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "common/runtime/ml_mutex.h"

struct bp_blob_defrag_t;
struct bp_blob_space_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct io_stat;
struct ml_error_stack;
struct ml_log;
struct ml_strand;
struct ml_strand_system;
struct mutex_shared;

constexpr uint32_t BP_BLOB_BPLUS_TREE_MAGIC1 = 0xB3FF8710;
constexpr uint32_t BP_BLOB_BPLUS_TREE_MAGIC2 = 0xA08FC523;
constexpr uint32_t BP_BLOB_BPLUS_TREE_DEAD1 = 0x4C0078EF;
constexpr uint32_t BP_BLOB_BPLUS_TREE_DEAD2 = 0x5F703ADC;

typedef void (*bp_blob_bplus_tree_corruption_fn)(void *object, uint32_t subtree, ml_log *log);
// Called with the exclusive lock held as a new corruption takes the
// sub-tree out of service, before the handler: it must not call into the
// sub-tree.
typedef void (*bp_blob_bplus_tree_out_of_service_fn)(void *object, uint32_t subtree);

// Phases of the error classification.
enum class bp_blob_bplus_tree_phase { open, read, iterate, write };

struct bp_blob_bplus_tree_t {
    uint32_t magic1;
    uint32_t number;
    std::string name;       // "BLOB sub-tree 0x%08X"
    std::string directory;  // ends in "/"
    bool sequence_tags;
    uint64_t tag_width;
    uint64_t sequence_counter;
    ml_strand_system *strands;  // NULL while closed; read and changed under the mutex
    std::atomic<bool> strands_open;  // strands open at the last exclusive release
    io_stat *index_io;
    io_stat *data_io;
    ml_log *log;
    bp_statistics_t *statistics;
    mutex_shared *lock;
    bp_settings_t *settings;
    bp_states_t *states;
    uint64_t size;
    bool index_verified;
    bool fully_verified;
    std::atomic<uint32_t> corruption_code;  // changed under the exclusive mutex, read anywhere
    bool corruption_reported;
    uint64_t repair_report_lines;
    bp_blob_bplus_tree_corruption_fn handler;
    bp_blob_bplus_tree_out_of_service_fn out_of_service;  // NULL: none (set after the create)
    void *handler_object;
    bool read_errors;
    std::string temporary_directory;
    std::string defrag_directory;
    bp_blob_space_t *space;
    ml_mutex defrag_mutex;
    bp_blob_defrag_t *defrag;       // the running defragmentation (under the defrag mutex), else NULL
    uint64_t defrag_thread_count;   // workers of the last start (1 until then)
    uint64_t scan_count;
    uint32_t magic2;
};

void bp_blob_bplus_tree_check(const bp_blob_bplus_tree_t *tree);
// The sub-tree directory of a BLOB directory ("%s%08X/").
std::string bp_blob_bplus_tree_directory(const std::string &blob_directory, uint32_t number);

// Builds the object without touching the disk.
ml_error_stack *bp_blob_bplus_tree_create(bp_blob_bplus_tree_t **out, ml_log *log, uint32_t number,
                                          const char *blob_directory, bp_settings_t *settings, bp_states_t *states,
                                          bp_statistics_t *statistics, bp_blob_space_t *space, bool read_errors,
                                          bp_blob_bplus_tree_corruption_fn handler, void *handler_object);
// Makes the sub-tree directory (recreating a missing BLOB directory) and an
// empty strand system in it. statistics may be NULL.
ml_error_stack *bp_blob_bplus_tree_create_files(const char *blob_directory, uint32_t number,
                                                const bp_settings_t *settings, ml_log *log,
                                                bp_statistics_t *statistics);
ml_error_stack *bp_blob_bplus_tree_open(bp_blob_bplus_tree_t *tree, ml_log *log);
void bp_blob_bplus_tree_destroy(bp_blob_bplus_tree_t *tree, ml_log *log);

uint32_t bp_blob_bplus_tree_get_id(const bp_blob_bplus_tree_t *tree);
bool bp_blob_bplus_tree_is_corrupt(const bp_blob_bplus_tree_t *tree);
bool bp_blob_bplus_tree_is_open(const bp_blob_bplus_tree_t *tree);
bool bp_blob_bplus_tree_is_usable(const bp_blob_bplus_tree_t *tree);
bool bp_blob_bplus_tree_is_scanned(const bp_blob_bplus_tree_t *tree);
ml_error_stack *bp_blob_bplus_tree_get_size(bp_blob_bplus_tree_t *tree, uint64_t *size);
uint64_t bp_blob_bplus_tree_get_blob_count(bp_blob_bplus_tree_t *tree, ml_log *log);
ml_error_stack *bp_blob_bplus_tree_flush(bp_blob_bplus_tree_t *tree, ml_log *log, bool sync);
ml_error_stack *bp_blob_bplus_tree_empty_caches(bp_blob_bplus_tree_t *tree, ml_log *log);
// Sequence-tag sub-trees only: the next tag (16 bytes).
void bp_blob_bplus_tree_next_sequence_tag(bp_blob_bplus_tree_t *tree, uint8_t *tag);
bool bp_blob_bplus_tree_files_absent(const char *directory);

// The sub-tree's report: index depth and the ten index counters (memory,
// caches) when index and heap are open; complete when open and healthy.
struct bp_blob_bplus_tree_report_t {
    uint32_t index_depth;
    uint64_t counters[10];
    uint32_t statistics_present;
    uint32_t complete;
};
void bp_blob_bplus_tree_get_report(bp_blob_bplus_tree_t *tree, bp_blob_bplus_tree_report_t *report);
// Serves reads of the data heap range [address, address + size) from memory
// (filled now) until removed; hits and bytes served are reported on removal.
ml_error_stack *bp_blob_bplus_tree_add_read_buffer(bp_blob_bplus_tree_t *tree, ml_log *log, uint64_t address,
                                                   void *memory, uint64_t size);
ml_error_stack *bp_blob_bplus_tree_remove_read_buffer(bp_blob_bplus_tree_t *tree, void *memory, uint64_t *hits,
                                                      uint64_t *served);
// Dump hooks: nothing to dump.
ml_error_stack *bp_blob_bplus_tree_dump(bp_blob_bplus_tree_t *tree, ml_log *log);
ml_error_stack *bp_blob_bplus_tree_dump_free_list(bp_blob_bplus_tree_t *tree, ml_log *log);
ml_error_stack *bp_blob_bplus_tree_dump_statistics(bp_blob_bplus_tree_t *tree, ml_log *log);

// Engine code of a strand-system error (logic: unknown codes become 10000).
ml_error_stack *bp_blob_bplus_tree_map_error(ml_error_stack *error, bool logic);

// The pieces every operation on stored instances uses (exclusive lock held
// where noted).
void bp_blob_bplus_tree_lock(bp_blob_bplus_tree_t *tree, bool exclusive);
// An exclusive release first copies whether the strand system is open to
// strands_open.
void bp_blob_bplus_tree_unlock(bp_blob_bplus_tree_t *tree, bool exclusive);
// Exclusive lock held: records a corruption and turns the error into 17 as
// the phase asks; NULL passes.
ml_error_stack *bp_blob_bplus_tree_classify_error(bp_blob_bplus_tree_t *tree, ml_log *log,
                                                  bp_blob_bplus_tree_phase phase, const char *reference,
                                                  ml_error_stack *error);
// Lock held: 17 while corrupt or while the strand system is not open.
ml_error_stack *bp_blob_bplus_tree_check_available(bp_blob_bplus_tree_t *tree, const char *reference);
// Exclusive lock held: for a new corruption calls the out-of-service
// callback, releases the lock, then calls the handler; otherwise releases
// the lock.
void bp_blob_bplus_tree_notify_and_release(bp_blob_bplus_tree_t *tree, ml_log *log);
// For tests: called on the thread that reported a new corruption, once the
// lock is released and before the handler runs; NULL (the default) calls
// nothing. Process-wide.
using bp_blob_bplus_tree_reported_hook_fn = void (*)(void *context, uint32_t subtree);
void bp_blob_bplus_tree_set_reported_hook(bp_blob_bplus_tree_reported_hook_fn hook, void *context);
// Exclusive lock held: the recovery of a half-done directory swap, the
// directory and file check of an open (333, 332, 331) and the index
// preparation after an open or a repair (upgrade, sequence counter).
ml_error_stack *bp_blob_bplus_tree_recover_directories(bp_blob_bplus_tree_t *tree, ml_log *log);
ml_error_stack *bp_blob_bplus_tree_check_files(bp_blob_bplus_tree_t *tree);
ml_error_stack *bp_blob_bplus_tree_prepare_index(bp_blob_bplus_tree_t *tree, ml_log *log);
// Exclusive lock held: flush (or not), take the size, count the change,
// notify and release. A new strand (flush only) is deleted when the flush
// fails.
// Directories of a sub-tree: removal of a whole tree (absent is fine) and
// rename, each made durable by an fsync of the parent directory.
ml_error_stack *bp_blob_bplus_tree_remove_directory(const std::string &directory);
ml_error_stack *bp_blob_bplus_tree_rename_directory(bp_blob_bplus_tree_t *tree, ml_log *log, const std::string &from,
                                                    const std::string &to);
// Removes a directory, logging the outcome at Information; errors dropped.
void bp_blob_bplus_tree_delete_directory(bp_blob_bplus_tree_t *tree, ml_log *log, const std::string &directory);
// Opens the strand system in the sub-tree directory (second label) into
// tree->strands.
ml_error_stack *bp_blob_bplus_tree_open_strands(bp_blob_bplus_tree_t *tree, ml_log *log);
// The same for another directory of the sub-tree (the defrag copy), with
// its own I/O record.
ml_error_stack *bp_blob_bplus_tree_open_strands_at(bp_blob_bplus_tree_t *tree, const std::string &directory,
                                                   io_stat *io, ml_log *log, ml_strand_system **out);
// Makes a directory (its parent must exist) and an empty strand system in
// it, as a new sub-tree's.
ml_error_stack *bp_blob_bplus_tree_create_files_at(const std::string &directory, uint32_t number,
                                                   const bp_settings_t *settings, ml_log *log,
                                                   bp_statistics_t *statistics);
// Exclusive lock held: adds the I/O counts and a size change to the
// statistics and resets the I/O records.
void bp_blob_bplus_tree_update_statistics(bp_blob_bplus_tree_t *tree, ml_log *log, int64_t change);
ml_error_stack *bp_blob_bplus_tree_finish(bp_blob_bplus_tree_t *tree, bool flush, bool sync, ml_strand *new_strand,
                                          ml_log *log);
