// The I/O-accounting layer: thin ml_io_ operations through which storage
// code and the library's own file users reach files. Each forwards to one
// file-handle, file-utility or parallel-file operation and, where it
// counts, adds to an I/O statistics record when one is given (NULL counts
// nothing). Operations that count take (statistics, log, spare) before
// their own arguments, the others (log, spare); the spare argument is
// passed as 0 and read by nothing. The layer adds no locking.
#pragma once

#include <stdint.h>

#include "common/runtime/filetype.h"

struct io_stat;
struct ml_error_stack;
struct ml_file_handle;
struct ml_file_parallel;
struct ml_log;
struct rope;

// File handles.
ml_error_stack *ml_io_file_open(io_stat *s, ml_log *log, void *spare, const char *path,
                                uint32_t flags, ml_file_handle **out);
ml_error_stack *ml_io_file_close(ml_log *log, void *spare, ml_file_handle *f);
ml_error_stack *ml_io_file_read(io_stat *s, ml_log *log, void *spare, ml_file_handle *f,
                                void *buffer, uint64_t n, int64_t *count);
ml_error_stack *ml_io_file_write(io_stat *s, ml_log *log, void *spare, ml_file_handle *f,
                                 const void *data, uint64_t n);
ml_error_stack *ml_io_file_seek(io_stat *s, ml_log *log, void *spare, ml_file_handle *f,
                                int64_t offset, int whence);
ml_error_stack *ml_io_file_get_length(ml_log *log, void *spare, ml_file_handle *f,
                                      uint64_t *length);
ml_error_stack *ml_io_file_flush(ml_log *log, void *spare, ml_file_handle *f);
ml_error_stack *ml_io_file_sync(ml_log *log, void *spare, ml_file_handle *f);
ml_error_stack *ml_io_file_lock(ml_log *log, void *spare, ml_file_handle *f, int *status);
ml_error_stack *ml_io_file_unlock(ml_log *log, void *spare, ml_file_handle *f);
ml_error_stack *ml_io_file_truncate_and_close(ml_log *log, void *spare, ml_file_handle *f,
                                              uint64_t length);

// Paths.
ml_error_stack *ml_io_file_save(ml_log *log, void *spare, const char *path, uint32_t flags,
                                const void *data, uint64_t n, int64_t *count);
ml_error_stack *ml_io_file_load(io_stat *s, ml_log *log, void *spare, const char *path,
                                uint64_t n, uint32_t extra_flags, void *buffer, int64_t *count);
ml_error_stack *ml_io_file_exists(io_stat *s, ml_log *log, void *spare, const char *path,
                                  bool *exists);
ml_error_stack *ml_io_get_size(io_stat *s, ml_log *log, void *spare, const char *path,
                               uint64_t length, bool follow, uint64_t *size);
ml_error_stack *ml_io_get_allocation(io_stat *s, ml_log *log, void *spare, const char *path,
                                     uint64_t *allocated, uint64_t *size);
ml_error_stack *ml_io_create(ml_log *log, void *spare, const char *path, ft_k kind);
ml_error_stack *ml_io_create_allocated(io_stat *s, ml_log *log, void *spare, const char *path,
                                       uint64_t length, ft_k kind, bool expand, bool unused,
                                       bool zero_data);
ml_error_stack *ml_io_delete(ml_log *log, void *spare, const char *path, uint64_t length,
                             ft_k kind);
ml_error_stack *ml_io_rename(ml_log *log, void *spare, const char *old_path,
                             const char *new_path, ft_k kind);
// Counts nothing; takes a statistics record like its callers pass.
ml_error_stack *ml_io_directory_exists(io_stat *s, ml_log *log, void *spare, const char *path,
                                       bool *exists);
ml_error_stack *ml_io_make_path(ml_log *log, void *spare, const rope *path);
// Sums the sizes of the files under a directory (file_directory_size),
// logging on the log object.
ml_error_stack *ml_io_directory_usage(ml_log *log, void *spare, const char *path,
                                      uint64_t *bytes);

// Parallel files.
ml_error_stack *ml_io_parallel_open(io_stat *s, ml_log *log, void *spare, const char *path,
                                    uint32_t flags, ml_file_parallel **out);
ml_error_stack *ml_io_parallel_close(ml_log *log, void *spare, ml_file_parallel *p);
ml_error_stack *ml_io_parallel_rename(ml_log *log, void *spare, ml_file_parallel *p,
                                      const char *new_path);
ml_error_stack *ml_io_parallel_get_length(ml_log *log, void *spare, ml_file_parallel *p,
                                          uint64_t *length);
ml_error_stack *ml_io_parallel_read(io_stat *s, ml_log *log, void *spare, ml_file_parallel *p,
                                    void *buffer, uint64_t offset, uint64_t n, int64_t *count);
ml_error_stack *ml_io_parallel_write(io_stat *s, ml_log *log, void *spare, ml_file_parallel *p,
                                     const void *data, uint64_t offset, uint64_t n);
ml_error_stack *ml_io_parallel_zero_range(io_stat *s, ml_log *log, void *spare,
                                          ml_file_parallel *p, uint64_t offset, uint64_t n,
                                          bool extend, uint64_t *length);
ml_error_stack *ml_io_parallel_truncate(io_stat *s, ml_log *log, void *spare,
                                        ml_file_parallel *p, uint64_t length, uint64_t change);
ml_error_stack *ml_io_parallel_flush(ml_log *log, void *spare, ml_file_parallel *p);
ml_error_stack *ml_io_parallel_sync(ml_log *log, void *spare, ml_file_parallel *p);
ml_error_stack *ml_io_parallel_extend(io_stat *s, ml_log *log, void *spare, ml_file_parallel *p,
                                      uint64_t new_size, uint64_t old_size);
ml_error_stack *ml_io_parallel_shrink(io_stat *s, ml_log *log, void *spare, ml_file_parallel *p,
                                      uint64_t new_size, uint64_t old_size);
