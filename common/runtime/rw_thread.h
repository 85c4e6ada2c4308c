// Background writer and reader threads: the owner hands one buffer at a time
// to a dedicated thread that writes it to, or reads it from, an open file
// handle through the I/O-accounting layer, and later waits for the result.
//
// Invariants: exactly one buffer is in flight; the mutex variable is 1 while
// the thread is idle and 0 while it works; the owner writes the request
// fields only while it is 1 and the worker reads them only after it became
// 0; the first failure is latched, ends the thread's loop and is handed out
// once by the wait. One owner thread per object.
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct ml_file_handle;
struct ml_log;
struct ml_thread;
struct mutex_variable;

constexpr uint32_t WRITE_THREAD_MAGIC1 = 0xDD4E72A6;
constexpr uint32_t WRITE_THREAD_MAGIC2 = 0xE00F2157;
constexpr uint32_t WRITE_THREAD_DEAD1 = 0x22B18D59;
constexpr uint32_t WRITE_THREAD_DEAD2 = 0x1FF0DEA8;
constexpr uint32_t READ_THREAD_MAGIC1 = 0xD4F0CF84;
constexpr uint32_t READ_THREAD_MAGIC2 = 0xE1844E90;
constexpr uint32_t READ_THREAD_DEAD1 = 0x2B0F307B;
constexpr uint32_t READ_THREAD_DEAD2 = 0x1E7BB16F;

struct write_thread {
    uint32_t magic1;
    ml_thread *thread;
    mutex_variable *awake;  // "write thread awake variable"
    ml_log *log;
    ml_file_handle *file;
    const void *buffer;
    uint64_t length;
    uint8_t stop;
    uint8_t error;
    ml_error_stack *latched;
    uint32_t magic2;
};

struct read_thread {
    uint32_t magic1;
    ml_thread *thread;
    mutex_variable *awake;  // "read thread awake variable"
    ml_log *log;
    ml_file_handle *file;
    void *buffer;
    uint64_t size;
    uint64_t bytes_read;
    uint8_t end_of_file;
    uint8_t stop;
    uint8_t error;
    ml_error_stack *latched;
    uint32_t magic2;
};

ml_error_stack *write_thread_create(write_thread **out, ml_log *log, ml_file_handle *file);
// The caller keeps the buffer unchanged until the matching wait.
void write_thread_write(write_thread *t, const void *buffer, uint64_t length);
// Waits until idle (unless in error) and hands over the latched error.
ml_error_stack *write_thread_wait(write_thread *t);
uint64_t write_thread_length(const write_thread *t);
void write_thread_destroy(write_thread *t);
bool write_thread_check(const write_thread *t);

ml_error_stack *read_thread_create(read_thread **out, ml_log *log, ml_file_handle *file);
void read_thread_load(read_thread *t, void *buffer, uint64_t size);
ml_error_stack *read_thread_wait(read_thread *t, uint64_t *bytes, bool *end_of_file);
void read_thread_destroy(read_thread *t);
bool read_thread_check(const read_thread *t);
