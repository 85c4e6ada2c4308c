// On-disk B+ tree: fixed-width binary keys mapped to elements carrying a
// serial number (assigned at insertion, telling instances of a key apart), a
// fixed-length block of user data and a 64-bit value. The tree lives in one
// disk stash: a node is a stash block, the tree header the stash's user
// header; nodes in use sit in two keyed caches (leaves, internal nodes) and
// modified nodes stay locked there until written. Writes go through the
// stash's journal, so a killed process reopens to the state of the last
// write.
//
// Invariants: every public operation holds the tree's mutex from start to
// end; a failed insert, delete or update leaves the tree as it was after
// the last successful write (modified nodes discarded, the stash's free
// list and block count reloaded from its last committed header, root, leaf
// index and depth restored), and a reopen finds it so (the stash voids a
// journal whose write or sync failed; when it cannot, as after any failed
// call of the journal file, which then takes no write until it is opened
// again, the tree is unsettled and takes no writes until that succeeds or
// it is reopened, and the reopen may find the failed batch done); a write that failed after its journal was
// synced is a committed change: the operation succeeds with a Warning, the
// nodes stay modified and locked and are written again at the next flush
// or close; a journal torn by a crash is never needed (the stash journals
// a batch only once the one before is wholly in place): behind the clean
// magic it is dropped with a Warning, behind the open magic it is ignored
// with a Warning and left for the next batch to replace; a whole journal
// newer than the data file is applied at the open whichever magic either
// carries (a close that is its session's first write journals a clean
// header over a clean data file); a write never
// needs more journal than a reopen accepts (the flush rule writes before
// that); stored values never reach an assertion: damage is error 211 and
// walks over stored links are bounded by the stash's block count.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "common/disk/bplustree_node.h"
#include "common/runtime/ml_mutex.h"

struct io_stat;
struct ml_cache_lib;
struct ml_cache_lib_reference;
struct ml_disk_stash;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;
struct o_stream;

constexpr uint32_t BPLUSTREE_MAGIC1 = 0xAB1AB2A1;
constexpr uint32_t BPLUSTREE_MAGIC2 = 0xBC123455;
constexpr uint32_t BPLUSTREE_DEAD1 = 0x54E54D5E;
constexpr uint32_t BPLUSTREE_DEAD2 = 0x43EDCBAA;

constexpr uint32_t BPLUSTREE_FLUSH_IMMEDIATE = 0x2BFE8AA0;
constexpr uint32_t BPLUSTREE_FLUSH_BATCHED = 0x753FC9AB;

// Result codes beyond those of the node format.
constexpr int32_t BPLUSTREE_ERROR_KEY_WIDTH = 214;
constexpr int32_t BPLUSTREE_ERROR_READ = 221;
constexpr int32_t BPLUSTREE_ERROR_WRITE = 222;
constexpr int32_t BPLUSTREE_ERROR_NO_SPACE = 223;
constexpr int32_t BPLUSTREE_ERROR_NO_MEMORY = 224;
constexpr int32_t BPLUSTREE_ERROR_NOT_FOUND = 231;
constexpr int32_t BPLUSTREE_ERROR_SIZES = 232;
constexpr int32_t BPLUSTREE_ERROR_STOPPED = 251;

// Iteration styles and directions.
constexpr uint32_t BPLUSTREE_STYLE_ALL = 1;
constexpr uint32_t BPLUSTREE_STYLE_ONE_KEY = 2;
constexpr uint32_t BPLUSTREE_STYLE_NEXT_KEY = 3;
constexpr uint32_t BPLUSTREE_FORWARD = 0;
constexpr uint32_t BPLUSTREE_REVERSE = 1;

constexpr uint32_t BPLUSTREE_ITERATOR_MAGIC1 = 0xBB084953;
constexpr uint32_t BPLUSTREE_ITERATOR_MAGIC2 = 0x12D72B3E;

struct bplustree_t {
    uint32_t magic1;
    std::string display;
    std::string path;  // empty until the tree is opened
    bplustree_header h;  // version, counter, root, leaf index, depth, orders, widths, reserved
    uint32_t flush_mode;
    ml_disk_stash *stash;  // NULL while the files are not open
    ml_cache_lib *leaf_cache;
    ml_cache_lib *internal_cache;
    // Nodes a cache holds before it drops any (its size as opened).
    uint64_t leaf_limit;
    uint64_t internal_limit;
    uint64_t leaf_hits, leaf_misses, leaf_churns;
    uint64_t internal_hits, internal_misses, internal_churns;
    io_stat *io;
    bool clean;
    bool emptied;
    bool rebuild_mode;
    uint64_t rebuild_leaf;
    // Root, leaf index and depth as last written (or read).
    uint64_t written_root;
    uint64_t written_leaf_index;
    uint32_t written_depth;
    // The last write failed after its journal was synced: the batch is
    // committed but not wholly in place; its nodes stay modified.
    bool committed_pending;
    // A rollback closed the files (see bplustree_is_unsettled); cleared by
    // the next open.
    bool closed_by_rollback;
    ml_mutex mutex;  // "BplusTree"
    uint32_t magic2;
};

struct bplustree_statistics_t {
    uint32_t depth;
    uint64_t max_node_cache_memory;
    uint64_t node_cache_memory;
    uint64_t max_journal_cache_memory;
    uint64_t journal_cache_memory;
    uint64_t leaf_hits, leaf_misses, leaf_churns;
    uint64_t internal_hits, internal_misses, internal_churns;
};

struct bplustree_iterator_t {
    uint32_t magic1;
    uint32_t style;
    uint32_t direction;
    bplustree_t *tree;
    uint64_t modifications;
    bool has_key;
    std::vector<uint8_t> key;  // the current key; for the one-key style the fixed key
    uint32_t serial;           // 0 at the end
    bool at_end;
    std::vector<uint8_t> user;
    uint64_t leaf;
    uint64_t value;
    uint32_t magic2;
};

// Converts user data for a rebuild: fills destination (the destination
// tree's user-data length) from source (the source's length).
typedef ml_error_stack *(*bplustree_convert_fn)(const uint8_t *source, uint32_t source_length,
                                                uint8_t *destination,
                                                uint32_t destination_length, ml_log *log);

void bplustree_check(const bplustree_t *t);

// Files and handles.
ml_error_stack *bplustree_create(const char *data_affinity, const char *journal_affinity,
                                 const char *path, uint32_t node_size, uint32_t key_width,
                                 uint32_t user_length, io_stat *st, ml_log *log,
                                 uint64_t *bytes_used);
ml_error_stack *bplustree_open(bplustree_t **out, io_stat *st, const char *journal_affinity,
                               const char *path, uint32_t key_width, uint32_t leaf_cache_size,
                               uint32_t internal_cache_size, const char *display, ml_log *log);
// Frees the handle in every case; returns the first error.
ml_error_stack *bplustree_close(bplustree_t *t, ml_log *log, uint64_t *bytes_on_disk);
ml_error_stack *bplustree_flush(bplustree_t *t, ml_log *log, uint64_t *bytes_on_disk);
ml_error_stack *bplustree_reopen(bplustree_t *t, const char *journal_affinity, ml_log *log);
void bplustree_close_files(bplustree_t *t, ml_log *log);
void bplustree_delete_open_files(bplustree_t *t, ml_log *log);
ml_error_stack *bplustree_rename(bplustree_t *t, const char *new_path, ml_log *log);
ml_error_stack *bplustree_exists(const char *path, io_stat *st, bool *exists);
bool bplustree_files_absent(const char *path);
// Removes a tree's files: refused under a fence; a failure is answered and fences.
ml_error_stack *bplustree_delete_files(const char *path);
ml_error_stack *bplustree_rename_files(const char *old_path, const char *new_path);
// Puts the closed tree source in the place of the closed tree target (both
// closed cleanly): the journals go, then source's data file is renamed over
// target's; a crash leaves target or source at target's name.
ml_error_stack *bplustree_replace_files(const char *source, const char *target);
ml_error_stack *bplustree_get_file_size(const char *path, uint64_t *bytes);
uint64_t bplustree_get_size(bplustree_t *t);
bool bplustree_is_open(bplustree_t *t);
// A write whose journal write or sync failed could not be undone: whether a
// reopen replays it is unknown, and the tree refuses writes until a later
// try undoes it (bplustree_settle, or any write) or a reopen decides. So
// is a tree whose rollback after a failure could not bring its files back
// to their last write and closed them: what its journal names is unknown
// until it is opened again. A failed change is otherwise known not to be
// done.
bool bplustree_is_unsettled(bplustree_t *t);
ml_error_stack *bplustree_settle(bplustree_t *t);
void bplustree_get_statistics(bplustree_t *t, bplustree_statistics_t *out);
uint32_t bplustree_get_key_width(bplustree_t *t);
uint32_t bplustree_get_user_data_length(bplustree_t *t);
io_stat *bplustree_get_io_stat(bplustree_t *t);
void bplustree_set_flush_mode(bplustree_t *t, uint32_t mode);
uint32_t bplustree_get_flush_mode(bplustree_t *t);
// Drops the clean, unreferenced nodes of both caches.
void bplustree_empty_node_caches(bplustree_t *t, ml_log *log);
// Node size for the tree's content with new widths (a power of two).
uint32_t bplustree_suggest_node_size(bplustree_t *t, uint32_t new_key_width,
                                     uint32_t new_user_length);

// Elements. Keys are exactly the key width long; user data exactly the
// user-data length (NULL allowed when that is 0).
ml_error_stack *bplustree_insert(bplustree_t *t, const void *key, uint32_t key_length,
                                 const void *user, uint32_t user_length, uint64_t value,
                                 ml_log *log, uint32_t *serial);
// Serial 0: the first instance. A missing element is success with value 0.
ml_error_stack *bplustree_delete(bplustree_t *t, const void *key, uint32_t key_length,
                                 uint32_t serial, ml_log *log, uint64_t *value);
ml_error_stack *bplustree_update_user_data(bplustree_t *t, const void *key, uint32_t key_length,
                                           uint32_t serial, const void *user,
                                           uint32_t user_length, bool defer, ml_log *log);
// Sets the value (and the user data, unless NULL) of the element (key,
// serial) whose value is `expected`, in place; 231 when there is none.
ml_error_stack *bplustree_update_value(bplustree_t *t, const void *key, uint32_t key_length,
                                      uint32_t serial, const void *user, uint32_t user_length,
                                      uint64_t expected, uint64_t value, bool defer,
                                      ml_log *log);
// Removes the element (key, serial) whose value is `expected` (231 when
// there is none) and inserts (new key, user, value) with a new serial, in
// one change: both reach the files in one write, or neither.
ml_error_stack *bplustree_replace(bplustree_t *t, const void *key, uint32_t key_length,
                                  uint32_t serial, uint64_t expected, const void *new_key,
                                  const void *user, uint32_t user_length, uint64_t value,
                                  ml_log *log, uint32_t *new_serial);
// The first instance of the key; user (user_length bytes) is filled when found.
ml_error_stack *bplustree_lookup(bplustree_t *t, const void *key, uint32_t key_length,
                                 ml_log *log, uint32_t *serial, uint64_t *value, void *user,
                                 uint32_t user_length, bool *found);
ml_error_stack *bplustree_lookup_value(bplustree_t *t, const void *key, uint32_t key_length,
                                       ml_log *log, uint64_t *value, bool *found);
// The greatest key; *has_key false (key cleared) when the tree is empty.
ml_error_stack *bplustree_get_last_key(bplustree_t *t, ml_log *log, std::vector<uint8_t> *key,
                                       bool *has_key);
ml_error_stack *bplustree_count_elements(bplustree_t *t, ml_log *log, uint64_t *count);

// Iterators. An iterator holds no node or lock between calls; it finds
// its place again when the tree changed.
ml_error_stack *bplustree_iterator_create(bplustree_t *t, uint32_t style, uint32_t direction,
                                          const void *key, uint32_t key_length, ml_log *log,
                                          bplustree_iterator_t **out);
ml_error_stack *bplustree_iterator_next(bplustree_iterator_t *it, ml_log *log);
ml_error_stack *bplustree_iterator_previous(bplustree_iterator_t *it, ml_log *log);
ml_error_stack *bplustree_iterator_refresh(bplustree_iterator_t *it, ml_log *log,
                                           bool *was_updated);
ml_error_stack *bplustree_iterator_delete(bplustree_iterator_t *it, bool style_aware,
                                          ml_log *log, uint64_t *value);
bool bplustree_iterator_is_at_end(const bplustree_iterator_t *it);
bplustree_t *bplustree_iterator_get_tree(const bplustree_iterator_t *it);
// The current key (key-width bytes) and user data (user-data length bytes).
const uint8_t *bplustree_iterator_get_key(const bplustree_iterator_t *it);
uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *it);
const uint8_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *it);
uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *it);
void bplustree_iterator_destroy(bplustree_iterator_t *it);
void bplustree_iterator_check(const bplustree_iterator_t *it, uint32_t strength,
                              bool must_not_be_at_end);

// Verification, rebuild, dump, diagnosis.
ml_error_stack *bplustree_verify(bplustree_t *t, ml_log *log, uint64_t *count);
ml_error_stack *bplustree_rebuild(bplustree_t *source, bplustree_t *destination, ml_log *log,
                                  const char *description, bplustree_convert_fn convert);
ml_error_stack *bplustree_dump(bplustree_t *t, ml_log *log, o_stream *out, bool node_list);
// On success and when the element was found, *user holds a copy of its user data.
ml_error_stack *bplustree_attach_node(ml_quarantine_event *event, bplustree_t *t,
                                      const void *key, uint32_t key_length, uint32_t serial,
                                      std::vector<uint8_t> *user, bool *found, ml_log *log);
