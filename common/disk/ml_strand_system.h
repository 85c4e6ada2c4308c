// Strand system: a persistent store of strands, each a fixed-width key with
// a fixed-length user-data block kept in a B+ tree index and any number of
// data segments kept in a disk heap as one chain of data lists.
//
// Files of a system called N in the base directory D (D ends in a path
// separator or is empty): the heap D + N + "_data.dat", the index B+ tree
// D + N + "_index", during a repair the repair index D + N + "_index_rec",
// during an upgrade the index name + "_user_data_upgrade".
//
// Invariants: one shared mutex per system; readers take it shared, every
// change and the opening of a strand by key take it exclusive. Every open
// strand and iterator records the generation it was made in; the generation
// moves on at an upgrade, a close or reopen of the files and at the start
// and finish of a repair, which makes them stale. Heap errors reach callers
// only through one recoding table; B+ tree codes pass unchanged. Writes
// need a writable heap (351 otherwise), never reaching the heap's own
// writability assertions. Nothing a failed write or sync may have made
// durable is freed or reused: the fence below refuses it.
//
// Fence: from its open to its close the system holds a domain of the
// fences of stores (common/disk/ml_fence.h) over its own files (D + N + "_"
// and each of their names: another system's files named with that prefix
// are not held): a failed write, sync, truncation, rename, removal or
// folder sync of any of them (the heap, the index's stash journal and data
// file) fences them all, and every change, flush and sync is then refused
// (322) naming the first failure, until the files are opened again
// (ml_strand_system_reopen_files opens the domain anew, as the open does).
// An index whose failed write changed no file undoes it before the next
// change (bplustree_settle).
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/disk/bplustree.h"
#include "common/disk/ml_disk_heap.h"

struct io_stat;
struct ml_error_stack;
struct ml_log;
struct ml_fence;
struct mutex_shared;
struct o_stream;

constexpr uint32_t ML_STRAND_SYSTEM_MAGIC1 = 0xD52EE7E8;
constexpr uint32_t ML_STRAND_SYSTEM_MAGIC2 = 0xC5F2C0CF;
constexpr uint32_t ML_STRAND_SYSTEM_DEAD1 = 0x2AD11817;
constexpr uint32_t ML_STRAND_SYSTEM_DEAD2 = 0x3A0D3F30;

// Error codes.
constexpr int32_t ML_STRAND_ERROR_INDEX_NOT_OPEN = 203;
constexpr int32_t ML_STRAND_ERROR_INDEX_CORRUPT = 211;
constexpr int32_t ML_STRAND_ERROR_NO_SPACE = 223;
constexpr int32_t ML_STRAND_ERROR_NO_MEMORY = 224;
constexpr int32_t ML_STRAND_ERROR_NO_KEY = 231;
constexpr int32_t ML_STRAND_ERROR_CANCELLED = 251;
constexpr int32_t ML_STRAND_ERROR_HEAP_OPEN = 301;
constexpr int32_t ML_STRAND_ERROR_HEAP_CLOSE = 302;
constexpr int32_t ML_STRAND_ERROR_BLOCK_SIZE = 303;
constexpr int32_t ML_STRAND_ERROR_HEAP = 311;
constexpr int32_t ML_STRAND_ERROR_DATA_CORRUPT = 312;
constexpr int32_t ML_STRAND_ERROR_HEAP_READ = 321;
constexpr int32_t ML_STRAND_ERROR_HEAP_WRITE = 322;
constexpr int32_t ML_STRAND_ERROR_INDEX_EXISTS = 331;
constexpr int32_t ML_STRAND_ERROR_DATA_EXISTS = 332;
constexpr int32_t ML_STRAND_ERROR_EMPTY = 341;
constexpr int32_t ML_STRAND_ERROR_HEAP_NOT_OPEN = 351;
constexpr int32_t ML_STRAND_ERROR_SIZE = 361;
constexpr int32_t ML_STRAND_ERROR_STALE = 371;
constexpr int32_t ML_STRAND_ERROR_MISUSE = 391;

struct ml_strand_system {
    uint32_t magic1;
    bplustree_t *index;       // live index; during a repair the recovered one
    bplustree_t *held_index;  // the old index during a repair
    mutex_shared *lock;
    ml_disk_heap *heap;
    uint32_t heap_block_size;
    uint32_t heap_growth_blocks;
    uint32_t heap_free_list_blocks;
    uint32_t key_width;
    uint32_t leaf_cache_size;
    uint32_t internal_cache_size;
    std::atomic<int64_t> open_strands;
    std::atomic<uint32_t> generation;
    bool repairing;
    ml_fence *fence;  // the domain over the files (see above)
    std::string base_dir;
    std::string name;
    std::string description;
    std::string lock_name;
    std::string heap_path;
    std::string index_name;
    std::string repair_index_name;
    io_stat *index_io;
    io_stat *data_io;
    uint32_t magic2;
};

void ml_strand_system_check(const ml_strand_system *s);

// Holds the system's lock in one mode for a scope.
class ml_strand_guard {
public:
    ml_strand_guard(ml_strand_system *s, int32_t mode);
    ~ml_strand_guard();
    ml_strand_guard(const ml_strand_guard &) = delete;
    ml_strand_guard &operator=(const ml_strand_guard &) = delete;

private:
    mutex_shared *lock_;
    int32_t mode_;
};

// Heap error codes in the system's space; dflt stands for 161.
int32_t ml_strand_system_heap_code(int32_t heap_code, int32_t dflt);
// Recodes e in place (NULL stays NULL).
ml_error_stack *ml_strand_system_recode(ml_error_stack *e, int32_t dflt);
// The open check: heap open (writable when write), then the index open.
ml_error_stack *ml_strand_system_open_check(ml_strand_system *s, bool heap, bool write,
                                            bool index, const char *tag);
// Makes the directory entries of a creation or rename of the strand system
// named name durable: refused under a fence of its folder or its files, and
// a failure fences both (see ml_io_sync_folder).
ml_error_stack *ml_strand_system_sync_directory(const std::string &base_dir, const std::string &name);

ml_error_stack *ml_strand_system_create(const char *base_dir, const char *label1,
                                        const char *label2, const char *name,
                                        uint32_t key_width, uint32_t user_data_length,
                                        uint32_t node_size, uint32_t heap_block_size,
                                        uint32_t heap_growth_blocks,
                                        uint32_t heap_free_list_blocks, io_stat *index_io,
                                        io_stat *data_io, ml_log *log, uint64_t *size);
bool ml_strand_system_files_absent(const char *base_dir, const char *name);
ml_error_stack *ml_strand_system_data_exists(const char *base_dir, const char *name,
                                             io_stat *data_io, ml_log *log, bool *exists,
                                             uint32_t option);
ml_error_stack *ml_strand_system_index_exists(const char *base_dir, const char *name,
                                              io_stat *index_io, ml_log *log, bool *exists,
                                              uint32_t option);
ml_error_stack *ml_strand_system_recreate_data(const char *base_dir, const char *name,
                                               uint32_t heap_block_size,
                                               uint32_t heap_growth_blocks,
                                               uint32_t heap_free_list_blocks, io_stat *data_io,
                                               ml_log *log, bool *created, uint32_t option);
ml_error_stack *ml_strand_system_get_file_size(const char *base_dir, const char *name,
                                               uint64_t *size, io_stat *data_io, ml_log *log);

ml_error_stack *ml_strand_system_open(ml_strand_system **out, const char *base_dir,
                                      const char *label, const char *name, uint32_t key_width,
                                      const char *description, uint32_t leaf_cache_size,
                                      uint32_t internal_cache_size, uint32_t heap_block_size,
                                      uint32_t heap_growth_blocks,
                                      uint32_t heap_free_list_blocks, io_stat *index_io,
                                      io_stat *data_io, ml_log *log);
bool ml_strand_system_is_open(ml_strand_system *s);
ml_error_stack *ml_strand_system_close(ml_strand_system *s, ml_log *log, uint64_t *final_size);
ml_error_stack *ml_strand_system_flush(ml_strand_system *s, bool write_free_list, ml_log *log,
                                       uint64_t *new_size);
ml_error_stack *ml_strand_system_close_files(ml_strand_system *s, ml_log *log);
ml_error_stack *ml_strand_system_reopen_files(ml_strand_system *s, const char *label,
                                              ml_log *log);
ml_error_stack *ml_strand_system_get_size(ml_strand_system *s, uint64_t *size);
uint64_t ml_strand_system_get_initial_data_list_count(ml_strand_system *s);
uint32_t ml_strand_system_get_user_data_length(ml_strand_system *s);
uint32_t ml_strand_system_get_key_width(ml_strand_system *s);
ml_error_stack *ml_strand_system_count_keys(ml_strand_system *s, ml_log *log, uint64_t *count);
// *key gets a copy of the key of the root's last element (empty when none).
ml_error_stack *ml_strand_system_get_root_last_key(ml_strand_system *s, ml_log *log,
                                                   std::vector<uint8_t> *key);
void ml_strand_system_get_statistics(ml_strand_system *s, bplustree_statistics_t *stats);
ml_error_stack *ml_strand_system_empty_caches(ml_strand_system *s, ml_log *log);
ml_error_stack *ml_strand_system_verify(ml_strand_system *s, bool read_errors_are_corruption,
                                        bool light, ml_log *log);
ml_error_stack *ml_strand_system_upgrade_user_data(ml_strand_system *s, const char *label1,
                                                   const char *label2, uint32_t *node_size,
                                                   uint32_t new_user_data_length,
                                                   uint32_t leaf_cache_size,
                                                   uint32_t internal_cache_size, ml_log *log,
                                                   const char *name,
                                                   bplustree_convert_fn convert);
ml_error_stack *ml_strand_system_add_read_buffer(ml_strand_system *s, ml_log *log,
                                                 uint64_t address, void *memory,
                                                 uint64_t length);
ml_error_stack *ml_strand_system_remove_read_buffer(ml_strand_system *s, void *memory,
                                                    uint64_t *hits, uint64_t *served);
ml_error_stack *ml_strand_system_print_statistics(ml_strand_system *s, ml_log *log,
                                                  o_stream *out);
ml_error_stack *ml_strand_system_dump_free_list(ml_strand_system *s, ml_log *log, o_stream *out);
ml_error_stack *ml_strand_system_dump(ml_strand_system *s, ml_log *log, o_stream *out,
                                      bool index_dump);
