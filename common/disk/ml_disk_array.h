// Disk arrays: one logical array of fixed-size blocks striped in runs of R
// blocks round-robin over F numbered array files (F = 1: one file named by
// the directory text and the suffix; F >= 2: a directory of files
// "NNNN<suffix>"). Array block b lives in file (b / R) mod F at file block
// (b mod R) + R x (b / (R x F)). Nothing records F, R or the block size:
// the opener supplies them.
//
// Invariants: the allocated blocks and the block count (sum of the files'
// used blocks) change only under the growth mutex; files grow together in
// steps of at least the growth blocks, rounded to whole runs; the open
// repairs the striping left by an unclean stop so that the files hold
// exactly the blocks of an n-block array. The open's reservation of the
// files' allocation is no condition of the open: on a full file system
// the array opens without it (and says so in the log). The directory and
// files an open or ml_disk_array_create_files makes are in their folders
// on disk (each folder whose entries changed synced with fsync) before it
// returns.
//
// A failed sync or truncation of an array file leaves what reached the
// disk unknown (a failed sync's pages may never reach it, and a later sync
// that succeeds does not write them): the array keeps the first such
// failure and answers every later write, truncation and sync with it until
// it is opened again. A failed write is kept by its file (ml_array_file.h),
// which refuses every later change of itself naming it; a sync or
// truncation refused so makes the array keep that first failure, named
// once. The file layer reports every failure to the fences (ml_fence.h),
// which hold every change of a store's files once one failed. The folder
// syncs of a creation check and report the fences.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/disk/ml_array_file.h"

struct io_stat;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;
struct ml_disk_array_buffer;

constexpr uint32_t ML_DISK_ARRAY_MAGIC1 = 0xD931FAC6;
constexpr uint32_t ML_DISK_ARRAY_MAGIC2 = 0xEAF4C214;
constexpr uint32_t ML_DISK_ARRAY_DEAD1 = 0x26CE0539;
constexpr uint32_t ML_DISK_ARRAY_DEAD2 = 0x150B3DEB;
constexpr uint32_t ML_DISK_ARRAY_MAX_FILES = 256;
constexpr uint32_t ML_DISK_ARRAY_MERGE = 32;

struct ml_disk_array {
    uint32_t magic1;
    uint64_t growth;
    uint64_t allocated;
    std::vector<ml_array_file *> files;
    ml_array_file_queue *queue;
    std::string directory;
    std::string suffix;
    uint32_t file_count;
    uint32_t fixed_file_count;
    uint64_t max_file_size;
    uint64_t blocks_per_run;
    std::mutex growth_mutex;
    uint64_t block_count;
    uint32_t block_size;
    bool direct;
    std::mutex failure_mutex;
    std::string failure;   // the first failure's cause ("" none), under failure_mutex
    int32_t failure_code;  // its error code
    int failure_number;    // its OS error number (0 none)
    uint32_t magic2;
};

void ml_disk_array_check(ml_disk_array *a, uint32_t strength);

// The name of file k of an array (F >= 2), or of the single file (F = 1).
std::string ml_disk_array_file_path(const char *directory, const char *suffix,
                                    uint32_t file_count, uint32_t k);
// Blocks that file k holds in an n-block array.
uint64_t ml_disk_array_file_share(uint64_t n, uint32_t file_count, uint64_t blocks_per_run,
                                  uint32_t k);

ml_error_stack *ml_disk_array_create_files(const char *affinity, const char *directory,
                                           const char *suffix, io_stat *s, uint32_t file_count,
                                           uint64_t blocks_per_run, uint32_t block_size,
                                           uint64_t initial_blocks, ml_log *log);
ml_error_stack *ml_disk_array_open(ml_disk_array **out, const char *affinity,
                                   const char *directory, const char *suffix,
                                   uint32_t max_file_count, uint64_t max_file_size,
                                   uint64_t blocks_per_run, uint32_t block_size,
                                   uint64_t growth_blocks, bool direct, io_stat *s,
                                   bool *changed, ml_log *log);
ml_error_stack *ml_disk_array_close(ml_disk_array *a, io_stat *s, ml_log *log);
ml_error_stack *ml_disk_array_exists(const char *directory, const char *suffix,
                                     uint32_t file_count, io_stat *s, bool *exists);
ml_error_stack *ml_disk_array_delete(const char *directory, const char *suffix,
                                     uint32_t file_count, io_stat *s, ml_log *log);
ml_error_stack *ml_disk_array_rename(const char *old_directory, const char *new_directory,
                                     const char *suffix, uint32_t file_count);

ml_error_stack *ml_disk_array_read_blocks(ml_disk_array *a, io_stat *s, uint64_t first,
                                          uint64_t count, bool *short_read, void *buffer,
                                          uint64_t *bytes);
ml_error_stack *ml_disk_array_write_blocks(ml_disk_array *a, io_stat *s, uint64_t first,
                                           uint64_t count, const void *buffer);
ml_error_stack *ml_disk_array_zero_blocks(ml_disk_array *a, io_stat *s, uint64_t first,
                                          uint64_t count, bool extend);
// The same operation under the name the index and cluster store use.
ml_error_stack *ml_disk_array_write_run(ml_disk_array *a, io_stat *s, uint64_t first,
                                        uint64_t count, bool extend);
ml_error_stack *ml_disk_array_read_partial(ml_disk_array *a, io_stat *s, uint64_t block,
                                           uint32_t offset, bool *short_read, void *buffer,
                                           uint64_t length);
ml_error_stack *ml_disk_array_write_partial(ml_disk_array *a, io_stat *s, uint64_t block,
                                            uint32_t offset, const void *buffer,
                                            uint64_t length);
ml_error_stack *ml_disk_array_read_merged(ml_disk_array *a, io_stat *s, ml_disk_array_buffer *b,
                                          bool *short_read);
ml_error_stack *ml_disk_array_write_merged(ml_disk_array *a, io_stat *s,
                                           ml_disk_array_buffer *b);
void ml_disk_array_trim_buffer_padding(ml_disk_array *a, ml_disk_array_buffer *b);
ml_error_stack *ml_disk_array_truncate(ml_disk_array *a, io_stat *s, uint64_t n,
                                       uint64_t *released);
ml_error_stack *ml_disk_array_sync(ml_disk_array *a);
ml_error_stack *ml_disk_array_reconstruct_files(ml_disk_array *a, io_stat *s, bool *all);

uint64_t ml_disk_array_get_allocated_blocks(ml_disk_array *a);
uint64_t ml_disk_array_get_block_count(ml_disk_array *a);
uint64_t ml_disk_array_get_size(ml_disk_array *a);
uint32_t ml_disk_array_get_block_size(ml_disk_array *a);
const char *ml_disk_array_get_directory(ml_disk_array *a);
const char *ml_disk_array_get_suffix(ml_disk_array *a);
uint32_t ml_disk_array_get_file_count(ml_disk_array *a);
uint32_t ml_disk_array_locate_block(ml_disk_array *a, uint64_t block, uint64_t *offset);
// Attaches to a quarantine event the run of the block's file around it
// (one block before the run through one after, within the file's used
// blocks) with a description naming the file and a dd command that
// extracts the block.
ml_error_stack *ml_disk_array_report_block(ml_disk_array *a, ml_quarantine_event *event,
                                           uint64_t block, const char *description,
                                           ml_log *log);
std::string ml_disk_array_get_file_name(ml_disk_array *a, uint64_t block, uint64_t *offset);
