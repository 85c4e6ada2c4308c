// Engine wrappers of the common library's file, thread, lock, memory, check
// and compression routines.
//
// File wrappers count every operation in the Blockpool's statistics (a NULL
// statistics object counts nothing) and replace the library's error codes by
// engine codes, telling the pool's own files (pool_file true) from others:
// no space 10014 / 10015, no memory 10009, corrupt 6, anything else 10007 /
// 11; the entries of the stack stay. Thread, lock and memory wrappers take no
// statistics. The module also holds the lock file that keeps a second
// process from opening the same Blockpool. Wrappers hold no state and take
// no locks of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct array;
struct bp_statistics_t;
struct ml_bitmap;
struct ml_disk_bitmap;
struct condition;
struct dirread;
struct file_allocation;
struct hash_thread_t;
struct ml_shared_memory;
struct mutex_shared;
struct mutex_space;
struct mutex_variable;
struct read_thread;
struct write_thread;
struct ml_error_stack;
struct ml_file_handle;
struct ml_log;
struct ml_mutex;
struct ml_thread;
struct rope;

#define BP_LOCK_FILE_NAME "admin/file_lock.txt"

// Replaces the code of a failure (NULL passes through).
ml_error_stack *bp_wrap_map_error(ml_error_stack *error, bool pool_file);

ml_error_stack *bp_wrap_directory_sync(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path);
ml_error_stack *bp_wrap_file_open(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t flags,
                                  ml_file_handle **out);
ml_error_stack *bp_wrap_console_open(uint32_t which, ml_file_handle **out);
ml_error_stack *bp_wrap_file_read(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f, void *buffer,
                                  uint64_t n, int64_t *count);
ml_error_stack *bp_wrap_file_read_line(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f,
                                       uint64_t line_number, rope *line, uint64_t maximum);
ml_error_stack *bp_wrap_file_read_rope(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t form,
                                       rope *data);
// Loads up to maximum bytes of a whole file into buffer (flags are added to
// the read-only open, e.g. FILE_DIRECT); length gets the bytes read. On
// success the load's I/O accounting goes to the statistics. missing (may be
// NULL) is set when the load failed because the file does not exist.
ml_error_stack *bp_wrap_load_file(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, void *buffer,
                                  uint64_t maximum, uint32_t flags, int64_t *length, bool *missing);
ml_error_stack *bp_wrap_file_seek(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f, int64_t offset,
                                  int whence);
// Reads length bytes at offset. A missing file reads 0 bytes with a warning;
// a short file gives the short count with a warning.
ml_error_stack *bp_wrap_file_read_range(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                        uint64_t offset, uint64_t length, uint32_t flags, void *buffer, uint64_t *read);
ml_error_stack *bp_wrap_file_truncate(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                      uint64_t length);
ml_error_stack *bp_wrap_file_write(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f,
                                   const void *data, uint64_t n);
ml_error_stack *bp_wrap_file_write_line(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f,
                                        const char *text);
ml_error_stack *bp_wrap_file_exists(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, bool *exists);
ml_error_stack *bp_wrap_file_close(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f);
ml_error_stack *bp_wrap_file_close_named(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f);
ml_error_stack *bp_wrap_file_get_type(bp_statistics_t *st, ml_log *log, const char *path, bool follow, uint32_t *kind);
ml_error_stack *bp_wrap_create_path(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t kind);
ml_error_stack *bp_wrap_delete_path(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t kind);
ml_error_stack *bp_wrap_file_copy(bp_statistics_t *st, ml_log *log, bool pool_file, const char *source,
                                  const char *destination);
ml_error_stack *bp_wrap_path_exists(bp_statistics_t *st, ml_log *log, const char *path, bool *exists);
ml_error_stack *bp_wrap_save_file(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, const void *data,
                                  uint64_t length, int64_t *written);
ml_error_stack *bp_wrap_file_rename(bp_statistics_t *st, ml_log *log, bool pool_file, const char *from, const char *to);

// Space allocation of files.
ml_error_stack *bp_wrap_file_allocate(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                      uint64_t length, uint32_t kind);
ml_error_stack *bp_wrap_file_bulk_allocate(bp_statistics_t *st, ml_log *log, bool pool_file,
                                           const file_allocation *list, uint64_t count);
// exists becomes false when the file is missing.
ml_error_stack *bp_wrap_file_unallocate(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                        uint64_t *bytes, bool *exists);
ml_error_stack *bp_wrap_file_get_sizes(const char *path, bool pool_file, uint64_t *allocated, uint64_t *size,
                                       bool *exists);

// Directory reading (no statistics).
ml_error_stack *bp_wrap_directory_open(bool pool_file, const char *path, dirread **out);
ml_error_stack *bp_wrap_directory_next(bool pool_file, dirread *reader, rope *name, bool *end, uint32_t *kind);
ml_error_stack *bp_wrap_directory_close(bool pool_file, dirread *reader);

// Read-ahead and write-behind threads.
ml_error_stack *bp_wrap_read_thread_create(read_thread **out, ml_log *log, ml_file_handle *file);
ml_error_stack *bp_wrap_write_thread_create(write_thread **out, ml_log *log, ml_file_handle *file);
// A hashing thread over a signature object of the given id.
ml_error_stack *bp_wrap_hash_thread_create(hash_thread_t **out, ml_log *log, uint32_t signature_id);
ml_error_stack *bp_wrap_read_thread_read(bp_statistics_t *st, read_thread *thread, ml_log *log, uint64_t *length,
                                         bool *end_of_file);
ml_error_stack *bp_wrap_write_thread_flush(bp_statistics_t *st, write_thread *thread, ml_log *log, bool pool_file);

// Shared memory: failures get the caller's code.
ml_error_stack *bp_wrap_shared_memory_attach(int32_t code, uint32_t kind, const rope *key, ml_shared_memory **out);
ml_error_stack *bp_wrap_shared_memory_detach(int32_t code, ml_shared_memory *segment);

// Threads, locks (no statistics). Failures get code 10009.
ml_error_stack *bp_wrap_thread_start(void (*body)(void *), void *argument, const char *name, ml_thread **out);
ml_error_stack *bp_wrap_condition_create(ml_mutex *mutex, condition **out);
ml_error_stack *bp_wrap_mutex_create(ml_mutex **out, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

ml_error_stack *bp_wrap_shared_mutex_create(mutex_shared **out, const char *name, uint32_t level);
ml_error_stack *bp_wrap_mutex_space_create(mutex_space **out, const char *name, uint64_t key_length,
                                           uint64_t expected_keys, uint32_t level, uint8_t kind);
ml_error_stack *bp_wrap_mutex_variable_create(mutex_variable **out, uint64_t initial, const char *name);

// Memory: the out-of-memory error with the caller's reference on failure.
ml_error_stack *bp_wrap_array_create(const char *reference, uint64_t element_size, uint64_t count, array **out);
ml_error_stack *bp_wrap_allocate(const char *reference, uint64_t size, void **out);
ml_error_stack *bp_wrap_allocate_aligned(const char *reference, uint64_t size, uint64_t alignment, void **out);
ml_error_stack *bp_wrap_allocate_aligned_no_heap(const char *reference, uint64_t size, uint64_t alignment, void **out);
ml_error_stack *bp_wrap_reallocate_aligned(const char *reference, void **block, uint64_t size);
// From the huge-page pool, else a 4,096-aligned block; free it with
// ml_huge_pool_free.
ml_error_stack *bp_wrap_huge_allocate(const char *reference, uint64_t size, void **out);

// Checks and compression.
bool bp_wrap_check_md5(const void *data, uint64_t length, const uint8_t digest[16]);
ml_error_stack *bp_wrap_decompress(const void *block, uint64_t block_length, void *destination,
                                   uint64_t destination_size, uint64_t *length);
ml_error_stack *bp_wrap_check_compressed(const void *block, uint64_t length);
ml_error_stack *bp_wrap_terminate_check(int32_t code, const char *reference);

// Disk bitmaps (pool files). Each call counts its I/O record in the
// statistics and maps the library's codes (a run whose digest fails is 6).
// create and open give the bytes the files grew by; get_run cuts the run
// file back to a number of runs and gives the bytes released. An open that
// fails leaves *out NULL; close of NULL does nothing.
ml_error_stack *bp_wrap_disk_bitmap_create(bp_statistics_t *st, ml_log *log, const char *name, uint64_t *bytes);
ml_error_stack *bp_wrap_disk_bitmap_open(bp_statistics_t *st, ml_log *log, ml_disk_bitmap **out, const char *name,
                                         uint64_t run_bits, bool initial, bool *missing, bool *corrupt,
                                         uint64_t *bytes_created);
ml_error_stack *bp_wrap_disk_bitmap_close(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b);
ml_error_stack *bp_wrap_disk_bitmap_delete(bp_statistics_t *st, ml_log *log, const char *name);
ml_error_stack *bp_wrap_disk_bitmap_exists(bp_statistics_t *st, ml_log *log, const char *name, bool *exists);
ml_error_stack *bp_wrap_disk_bitmap_flush(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b);
ml_error_stack *bp_wrap_disk_bitmap_sync(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b);
ml_error_stack *bp_wrap_disk_bitmap_get_run(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b, uint64_t runs,
                                            uint64_t *bytes);
// Reads and checks one run into bits (reading beyond the end extends the
// file with default runs; *added gets the bytes it grew by).
ml_error_stack *bp_wrap_disk_bitmap_read_run(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b, ml_bitmap *bits,
                                             uint64_t run, uint64_t *added);
// Writes one run with its digest and updates its set-bit count.
ml_error_stack *bp_wrap_disk_bitmap_update_range(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b,
                                                 const ml_bitmap *bits, uint64_t run, uint64_t *bytes);

// Lock file: claims the PID file at path for this process.
ml_error_stack *bp_wrap_lock_file_create(bp_statistics_t *st, bool pool_file, const char *path, ml_log *log,
                                         ml_file_handle **file);
ml_error_stack *bp_wrap_lock_file_release(bp_statistics_t *st, bool pool_file, ml_file_handle *file, ml_log *log);
