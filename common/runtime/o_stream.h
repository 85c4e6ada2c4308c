// Output streams: every byte written is fanned out to a list of attached
// targets (files, ropes or any object with a write function), in attachment
// order, optionally through one buffer. Every operation holds the stream's
// mutex for its whole duration, so one write reaches each target in one
// piece and targets are called one at a time; a target must not write to
// the stream that calls it. Output streams have no error channel.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "common/runtime/ml_mutex.h"

struct array;
struct rope;
struct ml_file_handle;

constexpr uint32_t O_STREAM_MAGIC1 = 0x704DD72D;
constexpr uint32_t O_STREAM_MAGIC2 = 0xE70CFD2F;

typedef void (*os_write_fn)(void *object, const void *bytes, uint64_t length);
typedef void (*os_flush_fn)(void *object);

struct o_stream {
    uint32_t magic1;
    ml_mutex mutex;  // "output stream mutex", no lock-order level
    uint64_t bytes_written;
    char *buffer;
    uint64_t buffer_size;
    uint64_t buffer_fill;
    array *targets;  // of os_target, in attachment order
    uint32_t magic2;
};

struct os_target {
    void *object;
    os_write_fn write;
    os_flush_fn flush;  // may be NULL
};

o_stream *os_create();
// Bytes still buffered are dropped.
void os_destroy(o_stream *s);
void os_check(const o_stream *s);
void os_att(o_stream *s, void *object, os_write_fn write, os_flush_fn flush);
void os_att_file(o_stream *s, ml_file_handle *f);
void os_att_rope(o_stream *s, rope *r);
void os_det(o_stream *s, void *object);
// Moves the attached rope's text into the empty destination (the buffer is
// not flushed first).
void os_get_rope_data(o_stream *s, rope *attached, rope *destination);
void os_buf(o_stream *s, uint64_t size);
void os_write(o_stream *s, const void *bytes, uint64_t length);
void os_write_str(o_stream *s, const char *text);
void os_write_line(o_stream *s, const char *text);
void os_write_be4(o_stream *s, uint32_t value);
void os_printf(o_stream *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void os_vprintf(o_stream *s, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// A format with one string conversion applied to one string.
void os_printf1(o_stream *s, const char *format, const char *argument);
void os_printf1_line(o_stream *s, const char *format, const char *argument);
uint64_t os_byte_count(o_stream *s);
void os_flush(o_stream *s);
