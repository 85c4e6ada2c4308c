// Input streams. Invariants: offset counts the characters consumed; line and
// column give the position of the current character; the look-ahead is
// loaded lazily, once per position, so a source and the echo stream see
// each character once; messages 1..min(count, IS_MAXMS) are stored unless
// recording was disabled before the first.
#include "common/runtime/i_stream.h"

#include <string.h>

#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace {

// Reads characters through one source callback per stream, with three sources here: a byte buffer,
// a file and another input stream. An attach function installs the source and resets the position;
// the peek functions then go through load, which fetches and echoes the current character once,
// and is_advance steps past it and marks the look-ahead stale. The next character is fetched only
// when something asks for it. Messages take the current position and are also passed to the
// source, which lets a chain of streams record them at each level.
int buffer_source(void *context, char action, uintptr_t argument) {
    switch (action) {
        case 'C':
            return static_cast<const unsigned char *>(context)[argument];
        case 'Y':
        case 'z':
            return 0;
        default:
            ML_FAIL("is_fnb: Bad action.");
            return 0;
    }
}

// The offset is ignored because the file delivers its characters in sequence; this relies on load
// asking once per position.
int file_source(void *context, char action, uintptr_t) {
    if (action != 'C') return 0;
    int value = FILE_CHAR_EOF;
    ml_error_stack *e = file_read_character(static_cast<ml_file_handle *>(context), &value);
    // A read error is destroyed here and ends the input just as end of file does.
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        return IS_END;
    }
    return value < 0 ? IS_END : value;
}

int stream_source(void *context, char action, uintptr_t argument) {
    i_stream *inner = static_cast<i_stream *>(context);
    switch (action) {
        case 'C':
            // Offset 0 reads the inner stream's current character without moving it. Each later
            // offset moves the inner stream one step first, so both streams stay on the same
            // character.
            if (argument != 0) is_advance(inner);
            return is_peek_or_end(inner);
        case 'Y':
            is_add_message(inner, reinterpret_cast<const char *>(argument));
            return 0;
        case 'z':
            return 0;
        default:
            ML_FAIL("is_fni: Bad action.");
            return 0;
    }
}

void free_messages(i_stream *s) {
    for (is_message *&m : s->messages) {
        if (m == nullptr) continue;
        rope_destroy(m->text);
        mb_free(m);
        m = nullptr;
    }
}

void load(i_stream *s) {
    if (s->lookahead_valid) return;
    s->lookahead_valid = 1;
    int c = IS_END;
    // Testing the end first means a buffer of length 2 is asked for offsets 0 and 1 only. Sources
    // attached with UINT64_MAX announce their end by returning IS_END.
    if (s->attached && s->offset != s->end_offset)
        c = s->source(s->context, 'C', static_cast<uintptr_t>(s->offset));
    if (c == IS_END) {
        s->at_end = 1;
        s->lookahead = s->eof_char;
        return;
    }
    s->at_end = 0;
    s->lookahead = static_cast<unsigned char>(c);
    // The echo happens on loading, not on consuming, so a character that is only peeked at is
    // already echoed.
    if (s->echo != nullptr) os_printf(s->echo, "%c", s->lookahead);
}

}  // namespace

i_stream *is_create() {
    i_stream *s = static_cast<i_stream *>(mb_allocate(sizeof(i_stream)));
    memset(s, 0, sizeof *s);
    s->magic1 = I_STREAM_MAGIC1;
    s->line = 1;
    s->column = 1;
    s->magic2 = I_STREAM_MAGIC2;
    return s;
}

void is_destroy(i_stream *s) {
    if (s->attached) free_messages(s);
    s->magic1 = 0;
    s->magic2 = 0;
    mb_free(s);
}

void is_att(i_stream *s, void *context, is_source_fn source, uint64_t end_offset) {
    if (source == nullptr) {
        ML_FAIL("is_att: Function pointer is NULL!");
        return;
    }
    // Must come before message_count is reset; it also clears the slots, so no old message remains
    // reachable.
    free_messages(s);
    s->attached = 1;
    s->source = source;
    s->context = context;
    s->eof_char = 0;
    s->end_offset = end_offset;
    s->offset = 0;
    s->line = 1;
    s->column = 1;
    s->lookahead_valid = 0;
    s->lookahead = 0;
    s->at_end = 0;
    s->message_count = 0;
    s->messages_disabled = 0;
    // Attaching drops the echo, so is_con has to be called after it.
    s->echo = nullptr;
}

// Only the pointer is kept, so the bytes must stay in place and unchanged until reading is
// finished.
void is_att_buffer(i_stream *s, const void *bytes, uint64_t length) {
    is_att(s, const_cast<void *>(bytes), buffer_source, length);
}

void is_att_string(i_stream *s, const char *text) { is_att_buffer(s, text, strlen(text)); }

void is_att_rope(i_stream *s, const rope *r) { is_att_buffer(s, rope_cstr(r), rope_length(r)); }

void is_att_file(i_stream *s, ml_file_handle *f) { is_att(s, f, file_source, UINT64_MAX); }

void is_att_stream(i_stream *s, i_stream *inner) { is_att(s, inner, stream_source, UINT64_MAX); }

void is_con(i_stream *s, o_stream *echo) {
    if (s->echo != nullptr) {
        ML_FAIL("is_con: An output stream is already connected.");
        return;
    }
    s->echo = echo;
}

void is_dis(i_stream *s) {
    if (s->echo == nullptr) {
        ML_FAIL("is_dis: Output stream is not connected.");
        return;
    }
    s->echo = nullptr;
}

bool is_is_con(const i_stream *s) { return s->echo != nullptr; }

int is_eof_char(const i_stream *s) { return s->eof_char; }

void is_set_eof_char(i_stream *s, int c) {
    s->eof_char = static_cast<unsigned char>(c);
    // At the end the look-ahead already holds the old end character and would otherwise keep
    // returning it.
    if (s->lookahead_valid && s->at_end) s->lookahead = s->eof_char;
}

int is_peek(i_stream *s) {
    load(s);
    return s->lookahead;
}

int is_peek_or_end(i_stream *s) {
    load(s);
    return s->at_end ? IS_END : s->lookahead;
}

void is_advance(i_stream *s) {
    // The character must be known before it is passed, to detect the end and to count lines; a
    // skipped character is echoed too.
    load(s);
    if (s->at_end) return;
    ++s->offset;
    if (s->lookahead == '\n') {
        ++s->line;
        s->column = 1;
    } else {
        ++s->column;
    }
    s->lookahead_valid = 0;
}

int is_next(i_stream *s) {
    is_advance(s);
    return is_peek(s);
}

int is_next_or_end(i_stream *s) {
    is_advance(s);
    return is_peek_or_end(s);
}

int is_take(i_stream *s) {
    // At the end this is the end character, which may also occur in the data; is_peek_or_end tells
    // the two apart.
    int c = is_peek(s);
    is_advance(s);
    return c;
}

bool is_at_end(i_stream *s) {
    load(s);
    return s->at_end;
}

bool is_at_space(i_stream *s) {
    load(s);
    // An end character set to a space does not count as a space here.
    return !s->at_end && (s->lookahead == ' ' || s->lookahead == '\n');
}

bool is_at_space_or_end(i_stream *s) {
    load(s);
    return s->at_end || s->lookahead == ' ' || s->lookahead == '\n';
}

uint64_t is_line(i_stream *s) { return s->line; }
uint64_t is_column(i_stream *s) { return s->column; }
uint64_t is_offset(i_stream *s) { return s->offset; }

void is_add_message(i_stream *s, const char *text) {
    // Loading first brings an inner stream up to this position; without it, a message added right
    // after is_advance would be recorded there one character too early.
    load(s);
    if (s->attached) s->source(s->context, 'Y', reinterpret_cast<uintptr_t>(text));
    ++s->message_count;
    // Counting goes on after storing stops: message 21 raises the count but gets no slot.
    if (s->messages_disabled || s->message_count > IS_MAXMS) return;
    is_message *m = static_cast<is_message *>(mb_allocate(sizeof(is_message)));
    m->line = s->line;
    m->column = s->column;
    m->offset = s->offset;
    m->text = rope_create_cstr(text);
    s->messages[s->message_count - 1] = m;
}

uint64_t is_message_count(const i_stream *s) { return s->message_count; }

const is_message *is_gms(const i_stream *s, uint64_t n) {
    if (n < 1 || n > s->message_count) {
        ML_FAIL("is_gms: Message number is not in [1,n].");
        return nullptr;
    }
    if (n > IS_MAXMS) {
        ML_FAIL("is_gms: Message number is not in [1,IS_MAXMS].");
        return nullptr;
    }
    if (s->messages_disabled) {
        ML_FAIL("is_gms: Messages are disabled.");
        return nullptr;
    }
    return s->messages[n - 1];
}

void is_drm(i_stream *s) {
    // Refusing once a message exists means the stored messages are either complete up to the limit
    // or absent. The setting lasts until the next attach.
    if (s->message_count != 0) {
        ML_FAIL("is_drm: At least one message present.");
        return;
    }
    s->messages_disabled = 1;
}

void is_release(i_stream *s) {
    if (s->attached) s->source(s->context, 'z', 0);
}
