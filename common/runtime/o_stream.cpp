// Output streams. Invariants: buffer_fill <= buffer_size; bytes_written
// counts every byte put, buffered or not; targets keep attachment order.
// All public operations run under the stream's mutex.
#include "common/runtime/o_stream.h"

#include <stdio.h>
#include <string.h>

#include "common/containers/array.h"
#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Bytes enter through put, which copies them into the optional buffer or hands them straight on;
// drain empties the buffer and to_targets calls each attached write function in turn. The
// formatting calls turn their arguments into text first and then use the same path. The static
// helpers take no lock themselves: they rely on a public caller holding the stream's mutex, so a
// helper must not call a public operation on the same stream. Attached objects are borrowed, and
// destroying the stream leaves them alone.
void to_targets(o_stream *s, const void *bytes, uint64_t length) {
    uint64_t n = array_get_length(s->targets);
    for (uint64_t i = 0; i < n; ++i) {
        auto *t = static_cast<os_target *>(array_get(s->targets, i));
        t->write(t->object, bytes, length);
    }
}

// The early return keeps targets from receiving an empty write when nothing is buffered.
void drain(o_stream *s) {
    if (s->buffer_fill == 0) return;
    to_targets(s, s->buffer, s->buffer_fill);
    s->buffer_fill = 0;
}

void put(o_stream *s, const void *bytes, uint64_t length) {
    s->bytes_written += length;
    if (s->buffer != nullptr) {
        // Testing against the free space, not fill + length, cannot overflow because buffer_fill
        // never exceeds buffer_size. With 16 bytes of buffer and 10 used, a write of 6 still fits
        // and one of 7 does not.
        if (length <= s->buffer_size - s->buffer_fill) {
            memcpy(s->buffer + s->buffer_fill, bytes, length);
            s->buffer_fill += length;
            return;
        }
        // Older bytes must leave before the new ones are stored or passed on, or targets would see
        // them out of order.
        drain(s);
        if (length <= s->buffer_size) {
            memcpy(s->buffer, bytes, length);
            s->buffer_fill = length;
            return;
        }
    }
    // Reached without a buffer, or with a write larger than the whole buffer. In the second case
    // the buffer was drained just above, so the order holds.
    to_targets(s, bytes, length);
}

void put_vprintf(o_stream *s, const char *format, va_list args) {
    char local[1024];
    va_list again;
    // The first vsnprintf uses up args, so a second pass over the same arguments needs its own
    // copy. Each way out of the function must end that copy.
    va_copy(again, args);
    int n = vsnprintf(local, sizeof local, format, args);
    if (n < 0) {
        va_end(again);
        ML_FAIL("Failed to get buffer size.");
        return;
    }
    // n leaves out the terminator, so 1,023 characters still fit in local while 1,024 take the
    // heap path.
    if (static_cast<size_t>(n) < sizeof local) {
        va_end(again);
        // The length comes from strlen, so output stops at the first zero byte that a conversion
        // such as %c may have produced.
        put(s, local, strlen(local));
        return;
    }
    char *big = static_cast<char *>(mb_allocate(static_cast<size_t>(n) + 1));
    int m = vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    ML_ASSERT(m == n, "Incorrect buffer size allocation.");
    put(s, big, strlen(big));
    mb_free(big);
}

void file_target_write(void *object, const void *bytes, uint64_t length) {
    int64_t count = 0;
    ml_error_stack *e = file_write(static_cast<ml_file_handle *>(object), bytes, length, &count);
    // The write functions return nothing, so an error stack ends here and is destroyed to release
    // it.
    if (e != nullptr) ml_error_stack_destroy(e);
}

void file_target_flush(void *object) {
    ml_error_stack *e = file_flush(static_cast<ml_file_handle *>(object));
    if (e != nullptr) ml_error_stack_destroy(e);
}

void rope_target_write(void *object, const void *bytes, uint64_t length) {
    rope_append_bytes(static_cast<rope *>(object), bytes, length);
}

// Matches by object address and yields the first match in attachment order; index is left unset
// when the answer is false.
bool find_target(const o_stream *s, const void *object, uint64_t *index) {
    uint64_t n = array_get_length(s->targets);
    for (uint64_t i = 0; i < n; ++i) {
        if (static_cast<os_target *>(array_get(s->targets, i))->object == object) {
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

o_stream *os_create() {
    o_stream *s = static_cast<o_stream *>(mb_allocate(sizeof(o_stream)));
    memset(s, 0, sizeof(*s));
    s->magic1 = O_STREAM_MAGIC1;
    ml_mutex_initialise(&s->mutex, "output stream mutex", ML_MUTEX_NO_ORDER);
    s->bytes_written = 0;
    s->buffer = nullptr;
    s->buffer_size = 0;
    s->buffer_fill = 0;
    s->targets = array_create(sizeof(os_target));
    s->magic2 = O_STREAM_MAGIC2;
    return s;
}

void os_destroy(o_stream *s) {
    // The mutex is finalised without being taken, so no other thread may still be using the
    // stream.
    ml_mutex_finalise(&s->mutex);
    array_destroy(s->targets);
    if (s->buffer != nullptr) mb_free(s->buffer);
    s->magic1 = 0;
    s->magic2 = 0;
    mb_free(s);
}

void os_check(const o_stream *) {}

void os_att(o_stream *s, void *object, os_write_fn write, os_flush_fn flush) {
    ml_mutex_hold lock(&s->mutex);
    if (object == s) {
        ML_FAIL("os_att: Attempted to connect an output stream to itself.");
        return;
    }
    os_target t{object, write, flush};
    array_append(s->targets, &t);
}

void os_att_file(o_stream *s, ml_file_handle *f) { os_att(s, f, file_target_write, file_target_flush); }

void os_att_rope(o_stream *s, rope *r) { os_att(s, r, rope_target_write, nullptr); }

// The buffer is not drained first: bytes put earlier but still buffered go to whichever targets
// are attached at the next drain. An object attached twice loses its first entry and stays
// attached through the other.
void os_det(o_stream *s, void *object) {
    ml_mutex_hold lock(&s->mutex);
    uint64_t index;
    if (!find_target(s, object, &index)) {
        ML_FAIL("os_det: Argument object is not attached.");
        return;
    }
    array_remove(s->targets, index);
}

void os_get_rope_data(o_stream *s, rope *attached, rope *destination) {
    ml_mutex_hold lock(&s->mutex);
    uint64_t index;
    if (!find_target(s, attached, &index)) {
        ML_FAIL("os_get_rope_data: Rope is not attached to output stream!");
        return;
    }
    if (!rope_is_empty(destination)) {
        ML_FAIL("os_get_rope_data: Dest rope isn't empty!");
        return;
    }
    // The text must be handed over before the attached rope is cleared. That rope stays attached
    // and collects later output from empty.
    rope_set_rope(destination, attached);
    rope_clear(attached);
}

void os_buf(o_stream *s, uint64_t size) {
    ml_mutex_hold lock(&s->mutex);
    if (s->buffer != nullptr) {
        ML_FAIL("os_buf: Arg is already buffered.");
        return;
    }
    // Size 0 still gets one byte, so the pointer is not null and a second os_buf is refused.
    // buffer_size stays 0, so non-empty writes go directly to the targets.
    s->buffer = static_cast<char *>(mb_allocate(size == 0 ? 1 : size));
    s->buffer_size = size;
    s->buffer_fill = 0;
}

void os_write(o_stream *s, const void *bytes, uint64_t length) {
    ml_mutex_hold lock(&s->mutex);
    put(s, bytes, length);
}

void os_write_str(o_stream *s, const char *text) { os_write(s, text, strlen(text)); }

void os_write_line(o_stream *s, const char *text) {
    // One lock spans both puts, so another thread's output cannot fall between the text and its
    // newline. It calls put because os_write would take the mutex again.
    ml_mutex_hold lock(&s->mutex);
    put(s, text, strlen(text));
    put(s, "\n", 1);
}

void os_write_be4(o_stream *s, uint32_t value) {
    // Shifting puts the high byte first whatever the machine's byte order: 0x41424344 goes out as
    // "ABCD".
    unsigned char b[4] = {static_cast<unsigned char>(value >> 24),
                          static_cast<unsigned char>(value >> 16),
                          static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    os_write(s, b, 4);
}

void os_vprintf(o_stream *s, const char *format, va_list args) {
    ml_mutex_hold lock(&s->mutex);
    put_vprintf(s, format, args);
}

void os_printf(o_stream *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // No lock is taken here, since os_vprintf takes it.
    os_vprintf(s, format, args);
    va_end(args);
}

namespace {

void printf1(o_stream *s, const char *format, const char *argument, bool line) {
    // Room for the lengths of format and argument together.
    size_t room = strlen(format) + strlen(argument) + 1;
    char *text = static_cast<char *>(mb_allocate(room));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, room, format, argument);
#pragma GCC diagnostic pop
    // Formatting is done before this point, so the mutex is held for the output and not for the
    // allocation.
    ml_mutex_hold lock(&s->mutex);
    put(s, text, strlen(text));
    if (line) put(s, "\n", 1);
    mb_free(text);
}

}  // namespace

void os_printf1(o_stream *s, const char *format, const char *argument) {
    printf1(s, format, argument, false);
}

void os_printf1_line(o_stream *s, const char *format, const char *argument) {
    printf1(s, format, argument, true);
}

uint64_t os_byte_count(o_stream *s) {
    ml_mutex_hold lock(&s->mutex);
    return s->bytes_written;
}

void os_flush(o_stream *s) {
    ml_mutex_hold lock(&s->mutex);
    // Buffered bytes must reach the targets before their own flush runs, or a file would be
    // flushed without them. Targets with no flush function, such as ropes, are skipped.
    drain(s);
    uint64_t n = array_get_length(s->targets);
    for (uint64_t i = 0; i < n; ++i) {
        auto *t = static_cast<os_target *>(array_get(s->targets, i));
        if (t->flush != nullptr) t->flush(t->object);
    }
}
