// File handles (ml_file_handle; the C library already owns the name
// struct file_handle): one open file, Unix socket or console stream in a small
// record, opened with a flag word (access, creation, text or binary form,
// buffering hint), and the whole-file operations that take a path.
//
// Invariants: a buffered handle has a stdio stream, an unbuffered one a
// descriptor >= 0; the kind is the ft_k code of the open object taken at
// open. Failures come back as error stacks (NULL is success), misuse as
// assertion reports. open, stat, read, poll, seek, truncate, sync, flush and
// fcntl are repeated while interrupted; close, fread, fwrite and mmap are
// called once. Memory comes from the default bank. A handle has no lock.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "common/runtime/filetype.h"

struct ml_error_stack;
struct rope;

constexpr uint32_t FILE_MAGIC1 = 0xD809AF12;
constexpr uint32_t FILE_MAGIC2 = 0xE2C58A96;
constexpr uint32_t FILE_DEAD1 = 0x27F650ED;
constexpr uint32_t FILE_DEAD2 = 0x1D3A7569;

enum : uint32_t {
    FILE_RDWR = 0x1,
    FILE_RDONLY = 0x2,
    FILE_WRONLY = 0x4,
    FILE_CREATE = 0x8,
    FILE_TRUNC = 0x10,
    FILE_APPEND = 0x20,
    FILE_TEXT = 0x40,
    FILE_BINARY = 0x80,
    FILE_RANDOM = 0x100,
    FILE_BUFFERED = 0x200,
    FILE_UNBUFFERED = 0x400,
    FILE_DIRECT = 0x800,
    FILE_NONBLOCK = 0x1000,
    FILE_SOCKET_ALLOWED = 0x2000,
    FILE_EXCL = 0x4000,
};

constexpr int FILE_CHAR_EOF = -2;
constexpr int FILE_CHAR_ERROR = -1;
constexpr uint64_t FILE_ZERO_BUFFER_SIZE = 16384;
constexpr uint32_t FILE_OPERATION_UNSUPPORTED = 0xCE61991B;

struct ml_file_handle {
    uint32_t magic1;
    char *path;
    char *stream_buffer;
    FILE *stream;  // buffered handles
    int fd;        // unbuffered handles
    uint8_t buffered;
    uint8_t text;
    uint8_t locked;
    uint8_t kind;
    uint32_t read_wait_ms;  // 0: a read of a pipe, socket or device waits without limit
    uint32_t magic2;
};

// Entry of the lists of file_create_allocated_many and file_delete_created.
struct file_allocation {
    rope *path;
    uint64_t length;
    uint8_t kind;  // 1 or 2
};

// Package start and stop: the zero buffer of file_write_zeros.
void file_package_initialise();
void file_package_finalise();

// Lifetime and state.
ml_error_stack *file_open(ml_file_handle **out, const char *path, uint32_t flags);
ml_error_stack *file_reopen(ml_file_handle *f, uint32_t flags);
ml_error_stack *file_close(ml_file_handle *f);
ml_error_stack *file_open_temporary(char *name_template, ml_file_handle **out);
// A handle over a descriptor the caller opened (unbuffered; name only names
// it in messages); the handle owns the descriptor from then on.
ml_error_stack *file_adopt_descriptor(int fd, const char *name, ml_file_handle **out);
ml_file_handle *file_get_console(uint32_t number);  // 0 stdout, 1 stdin, 2 stderr
const char *file_get_name(const ml_file_handle *f);
bool file_is_buffered(const ml_file_handle *f);
int file_get_descriptor(const ml_file_handle *f);
void file_check(const ml_file_handle *f);
rope *file_flags_to_text(uint32_t flags);

// Reading, writing and positioning.
// Bounds how long one read of an unbuffered pipe, socket or device waits
// for data (or its end); a read that waits longer fails with ETIMEDOUT.
// 0 (the default) waits without limit.
void file_set_read_wait(ml_file_handle *f, uint32_t milliseconds);
ml_error_stack *file_read(ml_file_handle *f, void *buffer, uint64_t n, int64_t *count);
ml_error_stack *file_read_character(ml_file_handle *f, int *value);
ml_error_stack *file_read_line(ml_file_handle *f, rope *line, uint64_t maximum);
ml_error_stack *file_write(ml_file_handle *f, const void *data, uint64_t n, int64_t *count);
ml_error_stack *file_write_line(ml_file_handle *f, bool newline, const char *text);
ml_error_stack *file_write_zeros(ml_file_handle *f, uint64_t n, int64_t *count);
ml_error_stack *file_seek(ml_file_handle *f, int64_t offset, int whence);
ml_error_stack *file_tell(ml_file_handle *f, uint64_t *offset);
ml_error_stack *file_get_length(ml_file_handle *f, uint64_t *length);
ml_error_stack *file_truncate(ml_file_handle *f, uint64_t length);
ml_error_stack *file_truncate_and_close(ml_file_handle *f, uint64_t length);
ml_error_stack *file_sync(ml_file_handle *f);
ml_error_stack *file_flush(ml_file_handle *f);
ml_error_stack *file_set_buffering(ml_file_handle *f, int type, uint64_t size);
// status: 0 held, 1 held by another process, 2 failed (with the error).
ml_error_stack *file_lock(ml_file_handle *f, int *status);
ml_error_stack *file_unlock(ml_file_handle *f);
ml_error_stack *file_map(ml_file_handle *f, uint32_t writable, uint64_t offset, uint64_t length,
                         void **address);
int file_unmap(void *address, uint64_t length);
ml_error_stack *file_rename_handle(ml_file_handle *f, const char *new_path);
ml_error_stack *file_reconstruct(ml_file_handle *f, bool *reconstructed);
ml_error_stack *file_set_affinity(ml_file_handle *f, const char affinity[8]);

// Operations on paths.
ml_error_stack *file_exists(const char *path, bool *exists);
bool file_can_open(const char *path);
ml_error_stack *file_get_type(const char *path, uint64_t length, bool follow, ft_k *kind);
ml_error_stack *file_read_span(const char *path, uint64_t offset, uint64_t n, void *buffer);
ml_error_stack *file_write_span(const char *path, uint64_t offset, uint64_t n, const void *data);
ml_error_stack *file_load(const char *path, uint64_t n, uint32_t extra_flags, void *buffer,
                          int64_t *count);
ml_error_stack *file_read_to_rope(const char *path, uint32_t form, rope *data);
ml_error_stack *file_save(const char *path, uint32_t flags, bool sync, const void *data, uint64_t n,
                          int64_t *count);
ml_error_stack *file_append_path(const char *path, const void *data, uint64_t n);
ml_error_stack *file_wipe(const char *path, int64_t *count);
ml_error_stack *file_truncate_path(const char *path, uint64_t length);
ml_error_stack *file_sync_directory(const char *path);
ml_error_stack *file_rename(const char *old_path, uint64_t old_length, const char *new_path,
                            uint64_t new_length, ft_k kind);
ml_error_stack *file_create_allocated(const char *path, uint64_t length, ft_k kind, bool expand,
                                      bool unused, bool zero_data);
ml_error_stack *file_create_allocated_many(const file_allocation *list, uint64_t count,
                                           bool expand, uint64_t *total);
void file_delete_created(const file_allocation *list, int64_t first, int64_t count);
ml_error_stack *file_extend_allocation(const char *path);
ml_error_stack *file_get_allocation(const char *path, uint64_t *allocated, uint64_t *size);
ml_error_stack *file_shrink(const char *path, uint64_t *released);
