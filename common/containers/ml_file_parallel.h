// Parallel files: one file handle used by several threads at explicit
// offsets. Positioned reads of an unbuffered handle share a named shared
// mutex and never move the handle's position; everything that moves the
// position or changes content, length or state holds it exclusively. The
// length query, the name and the rename take no lock.
//
// Invariants: a write never leaves a hole (a gap before the offset is
// written as zeros first); state is 0 clean, 1 flushed, 2 written, and
// changes only under the exclusive lock.
#pragma once

#include <stdint.h>

#include "common/runtime/mutex_shared.h"

struct ml_error_stack;
struct ml_file_handle;
struct ml_log;
struct rope;

constexpr uint32_t ML_FILE_PARALLEL_MAGIC1 = 0xC6A15084;
constexpr uint32_t ML_FILE_PARALLEL_MAGIC2 = 0xD634FA10;
constexpr uint32_t ML_FILE_PARALLEL_DEAD1 = 0x395EAF7B;
constexpr uint32_t ML_FILE_PARALLEL_DEAD2 = 0x29CB05EF;

enum : uint32_t {
    ML_FILE_PARALLEL_CLEAN = 0,
    ML_FILE_PARALLEL_FLUSHED = 1,  // handed to the system, not yet synchronised
    ML_FILE_PARALLEL_WRITTEN = 2,  // written since the last flush
};

struct ml_file_parallel {
    uint32_t magic1;
    ml_file_handle *file;
    rope *mutex_name;  // "File Parallel Mutex - File <path>"
    mutex_shared *lock;
    uint32_t state;
    uint32_t magic2;
};

bool ml_file_parallel_check(const ml_file_parallel *p);
ml_error_stack *ml_file_parallel_open(ml_log *log, ml_file_parallel **out, const char *path,
                                      uint32_t flags);
ml_error_stack *ml_file_parallel_close(ml_file_parallel *p);
const char *ml_file_parallel_get_name(const ml_file_parallel *p);
ml_error_stack *ml_file_parallel_get_length(ml_file_parallel *p, uint64_t *length);
ml_error_stack *ml_file_parallel_rename(ml_file_parallel *p, const char *new_path);
// Up to n bytes at offset; *count is short at the end of the file.
ml_error_stack *ml_file_parallel_read(ml_file_parallel *p, void *buffer, uint64_t offset,
                                      uint64_t n, int64_t *count);
// *count: the zero bytes written before the offset plus the data bytes.
ml_error_stack *ml_file_parallel_write(ml_file_parallel *p, const void *data, uint64_t n,
                                       uint64_t offset, int64_t *count);
// Without extend the range is limited to the current length.
ml_error_stack *ml_file_parallel_zero_range(ml_file_parallel *p, uint64_t offset, uint64_t n,
                                            bool extend, uint64_t *written, uint64_t *length);
ml_error_stack *ml_file_parallel_truncate(ml_file_parallel *p, uint64_t length);
ml_error_stack *ml_file_parallel_flush(ml_file_parallel *p);
ml_error_stack *ml_file_parallel_sync(ml_file_parallel *p);
ml_error_stack *ml_file_parallel_reconstruct(ml_file_parallel *p, bool *reconstructed);
// Always fails: "Operation unsupported.".
ml_error_stack *ml_file_parallel_extend(ml_file_parallel *p, uint64_t new_size);
// Does nothing and succeeds.
ml_error_stack *ml_file_parallel_shrink(ml_file_parallel *p, uint64_t new_size);
uint32_t ml_file_parallel_state(const ml_file_parallel *p);
