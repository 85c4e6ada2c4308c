// The engine's wrappers of the common library's disk arrays, buffered disk
// arrays and progress reporters. Every I/O call gets a fresh I/O record that
// is added to the engine statistics (when given; NULL counts nothing), a
// failing read or write gets its "Internal reference" text, and every error
// code is mapped to the engine's (50007 -> 10014, 50010 -> 10009,
// 50014 -> 6, others -> 10007). The wrappers keep no state.
//
// Reads take an in/out short-read flag: in, reads past the end of the files
// are allowed and give zeros; out, such a read happened. Writes that can
// extend an array hand out the bytes the files grew by (grown may be NULL).
#pragma once

#include <stdarg.h>
#include <stdint.h>

struct bp_statistics_t;
struct ml_array_file_vector;
struct ml_buffered_disk_array;
struct ml_disk_array;
struct ml_disk_array_buffer;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct ml_progress;

// Disk arrays.
ml_error_stack *bp_disk_array_create(bp_statistics_t *st, ml_log *log, const char *affinity, const char *directory,
                                     const char *suffix, uint32_t file_count, uint64_t blocks_per_run,
                                     uint32_t block_size, uint64_t initial_blocks);
// On failure the half-opened array is closed (that close's error discarded)
// and *out stays NULL.
ml_error_stack *bp_disk_array_open(bp_statistics_t *st, ml_log *log, ml_disk_array **out, const char *affinity,
                                   const char *directory, const char *suffix, uint32_t max_file_count,
                                   uint64_t max_file_size, uint64_t blocks_per_run, uint32_t block_size,
                                   uint64_t growth_blocks, bool direct, bool *changed);
// A NULL array succeeds and counts nothing.
ml_error_stack *bp_disk_array_close(bp_statistics_t *st, ml_log *log, ml_disk_array *a);
ml_error_stack *bp_disk_array_exists(bp_statistics_t *st, ml_log *log, const char *directory, const char *suffix,
                                     uint32_t file_count, bool *exists);
ml_error_stack *bp_disk_array_delete(bp_statistics_t *st, ml_log *log, const char *directory, const char *suffix,
                                     uint32_t file_count);
ml_error_stack *bp_disk_array_read_blocks(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t first,
                                          uint64_t count, bool *short_read, void *buffer);
ml_error_stack *bp_disk_array_read_merged(bp_statistics_t *st, ml_log *log, ml_disk_array *a,
                                          ml_disk_array_buffer *b, bool *short_read);
ml_error_stack *bp_disk_array_read_partial(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t block,
                                           uint32_t offset, bool *short_read, void *buffer, uint64_t length);
ml_error_stack *bp_disk_array_write_blocks(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t first,
                                           uint64_t count, const void *buffer, uint64_t *grown);
ml_error_stack *bp_disk_array_write_partial(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t block,
                                            uint32_t offset, const void *buffer, uint64_t length);
// Extends the array to cover the run and preallocates it.
ml_error_stack *bp_disk_array_fill_blocks(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t first,
                                          uint64_t count, uint64_t *grown);
// Shrinks the files to n blocks; *released (may be NULL) gets the bytes freed.
ml_error_stack *bp_disk_array_set_block_count(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t n,
                                              uint64_t *released);
ml_error_stack *bp_disk_array_flush(ml_disk_array *a);
ml_error_stack *bp_disk_array_rename(const char *old_directory, const char *new_directory, const char *suffix,
                                     uint32_t file_count);
uint64_t bp_disk_array_get_size(ml_disk_array *a);
const char *bp_disk_array_get_directory(ml_disk_array *a);
uint64_t bp_disk_array_get_block_count(ml_disk_array *a);
uint64_t bp_disk_array_get_allocated_blocks(ml_disk_array *a);
// The file index holding the block; *offset its byte offset in that file.
uint32_t bp_disk_array_get_block_location(ml_disk_array *a, uint64_t block, uint64_t *offset);

// Buffered disk arrays (flags are the library's write and read flags).
ml_buffered_disk_array *bp_buffered_disk_array_create(ml_disk_array *a, uint32_t read_ahead,
                                                      uint32_t fixup_alignment);
void bp_buffered_disk_array_destroy(ml_buffered_disk_array *b);
void bp_buffered_disk_array_set_padding(ml_buffered_disk_array *b, const uint8_t *sequence, uint32_t length);
ml_error_stack *bp_buffered_disk_array_read_blocks(bp_statistics_t *st, ml_log *log, ml_buffered_disk_array *b,
                                                   uint32_t flags, uint64_t first, uint32_t count, bool *short_read,
                                                   void *buffer);
ml_error_stack *bp_buffered_disk_array_write_blocks(bp_statistics_t *st, ml_log *log, ml_buffered_disk_array *b,
                                                    uint32_t flags, uint64_t first, uint32_t count,
                                                    const void *buffer, uint64_t *grown);
ml_error_stack *bp_buffered_disk_array_write_block_vector(bp_statistics_t *st, ml_log *log,
                                                          ml_buffered_disk_array *b, uint32_t flags, uint64_t first,
                                                          const ml_array_file_vector *v, uint32_t n,
                                                          uint64_t *grown);
ml_error_stack *bp_buffered_disk_array_flush(ml_buffered_disk_array *b);
uint64_t bp_buffered_disk_array_get_memory_usage(ml_buffered_disk_array *b);
void bp_buffered_disk_array_discard_buffer(ml_buffered_disk_array *b);
uint64_t bp_buffered_disk_array_get_capacity(ml_buffered_disk_array *b);

// Progress reporters. A reporter given an observe object is cancelled when
// that object's "Cancel Transaction" value is exactly "TRUE".
ml_progress *bp_progress_create(ml_log *log, const char *description, uint64_t total, ml_observe *observe);
ml_progress *bp_progress_create_formatted(ml_log *log, uint64_t total, ml_observe *observe, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void bp_progress_check(const ml_progress *p);
void bp_progress_set_total(ml_progress *p, uint64_t total);
void bp_progress_start(ml_progress *p);
void bp_progress_update(ml_progress *p, uint64_t done);
// Sets the count done, then: a requested termination's error (10017), or
// 10017 "Transaction has been canceled." when the transaction was cancelled.
ml_error_stack *bp_progress_update_and_check_cancel(ml_progress *p, uint64_t done);
// The same check without an update (a reporter whose operation runs
// reporters of its own).
ml_error_stack *bp_progress_check_cancel(ml_progress *p);
void bp_progress_finish(ml_progress *p, ml_error_stack *error);
void bp_progress_destroy(ml_progress *p);
