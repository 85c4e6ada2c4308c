// Disk bitmaps: a persistent bitmap stored as fixed-length runs, each run
// one block of the array file N.dat (the run bytes, most significant bit
// first, then their MD5), with the set-bit count of every run in
// N_counts.dat (u64 little-endian entries, then the MD5 of those bytes).
//
// Invariants: the counts in memory are authoritative while open; the
// counts file matches them after each flush and close. Before the first run
// write after an open or a flush the counts file is invalidated (its MD5
// overwritten and synced), so a crash before the next flush makes the next
// open rebuild the counts from the runs; so is a new counts file before a
// rebuild fills it, and a failed open never writes counts: it leaves the
// file invalid. A damaged run reads as 50014.
//
// A failed write, sync or truncation of either file leaves what reached the
// disk unknown: the bitmap keeps the first such failure and answers every
// later change, flush, sync and close with it (a failed sync's pages may
// never reach the disk, so a later sync proves nothing), until it is
// opened again. A write or growth refused for want of space is not kept:
// it wrote nothing the bitmap relies on, and a full pool goes on. Each failure is reported to the fences (ml_fence.h), and a
// fenced folder's refusal answers a change of the counts file the same way.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct io_stat;
struct ml_array_file;
struct ml_bitmap;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t ML_DISK_BITMAP_MAGIC1 = 0xD699C778;
constexpr uint32_t ML_DISK_BITMAP_MAGIC2 = 0x829895D7;
constexpr uint32_t ML_DISK_BITMAP_DEAD1 = 0x29663887;
constexpr uint32_t ML_DISK_BITMAP_DEAD2 = 0x7D676A28;
constexpr int32_t ML_DISK_BITMAP_CORRUPT = 50014;

struct ml_disk_bitmap {
    uint32_t magic1;
    uint32_t run_bytes;
    bool initial;
    std::string name;
    ml_array_file *runs;
    int counts_fd;  // -1: not open
    std::vector<uint64_t> counts;
    bool counts_valid_on_disk;  // false once invalidated, until the next flush
    std::string failure;        // the first failed write, sync or truncation ("" none)
    int32_t failure_code;       // its error code
    uint32_t magic2;
};

void ml_disk_bitmap_check(const ml_disk_bitmap *b);
uint64_t ml_disk_bitmap_run_bits_for_block_size(uint64_t block_size);

ml_error_stack *ml_disk_bitmap_open(const char *name, uint64_t run_bits, bool initial,
                                    bool direct, io_stat *s, ml_log *log, ml_disk_bitmap **out,
                                    bool *created, bool *trimmed, uint64_t *bytes_created);
ml_error_stack *ml_disk_bitmap_create_files(const char *name, io_stat *s, ml_log *log,
                                            uint64_t *bytes);
ml_error_stack *ml_disk_bitmap_exists(const char *name, io_stat *s, ml_log *log, bool *exists);
ml_error_stack *ml_disk_bitmap_delete(const char *name);
ml_error_stack *ml_disk_bitmap_rename(const char *old_name, const char *new_name, io_stat *s,
                                      ml_log *log, bool strict, bool *renamed);
ml_error_stack *ml_disk_bitmap_read_run(ml_disk_bitmap *b, ml_bitmap *bits, uint64_t run,
                                        io_stat *s, ml_log *log, uint64_t *grown);
ml_error_stack *ml_disk_bitmap_write_run(ml_disk_bitmap *b, const ml_bitmap *bits, uint64_t run,
                                         io_stat *s, uint64_t *grown);
ml_error_stack *ml_disk_bitmap_truncate_runs(ml_disk_bitmap *b, uint64_t n, io_stat *s);
ml_error_stack *ml_disk_bitmap_flush(ml_disk_bitmap *b, io_stat *s, ml_log *log);
ml_error_stack *ml_disk_bitmap_sync(ml_disk_bitmap *b, io_stat *s, ml_log *log);
ml_error_stack *ml_disk_bitmap_close(ml_disk_bitmap *b, io_stat *s, ml_log *log);
uint64_t ml_disk_bitmap_get_run_length(const ml_disk_bitmap *b);
uint64_t ml_disk_bitmap_get_stored_run_count(const ml_disk_bitmap *b, uint64_t *remainder);
uint64_t ml_disk_bitmap_get_run_population(const ml_disk_bitmap *b, uint64_t run);
uint64_t ml_disk_bitmap_get_disk_size(const ml_disk_bitmap *b);
