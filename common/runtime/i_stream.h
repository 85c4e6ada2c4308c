// Input streams: characters read one at a time from a buffer, a string, a
// rope, a file or another input stream, with one character of look-ahead,
// line and column counting (both from 1), an end-of-input character, an
// optional echo of each character loaded, and up to IS_MAXMS positioned
// messages that parsers record (more are counted, not stored). An input
// stream has no lock and belongs to one reader.
#pragma once
#include <stdint.h>

struct o_stream;
struct rope;
struct ml_file_handle;

constexpr uint32_t I_STREAM_MAGIC1 = 0xE9B6B060;
constexpr uint32_t I_STREAM_MAGIC2 = 0x8A0014FA;
constexpr uint64_t IS_MAXMS = 20;
constexpr int IS_END = 256;

// Source actions: 'C' (argument: offset) returns the character there or
// IS_END; 'Y' (argument: the message text) and 'z' (release) return 0.
typedef int (*is_source_fn)(void *context, char action, uintptr_t argument);

struct is_message {
    uint64_t line;
    uint64_t column;
    uint64_t offset;
    rope *text;
};

struct i_stream {
    uint32_t magic1;
    uint32_t attached;
    is_source_fn source;
    void *context;
    unsigned char eof_char;
    uint64_t end_offset;
    uint64_t offset;
    uint64_t line;
    uint64_t column;
    unsigned char lookahead_valid;
    unsigned char lookahead;
    unsigned char at_end;
    uint64_t message_count;
    unsigned char messages_disabled;
    is_message *messages[IS_MAXMS];
    o_stream *echo;
    uint32_t magic2;
};

i_stream *is_create();
void is_destroy(i_stream *s);
void is_att(i_stream *s, void *context, is_source_fn source, uint64_t end_offset);
void is_att_buffer(i_stream *s, const void *bytes, uint64_t length);
void is_att_string(i_stream *s, const char *text);
void is_att_rope(i_stream *s, const rope *r);
void is_att_file(i_stream *s, ml_file_handle *f);
void is_att_stream(i_stream *s, i_stream *inner);
void is_con(i_stream *s, o_stream *echo);
void is_dis(i_stream *s);
bool is_is_con(const i_stream *s);
int is_eof_char(const i_stream *s);
void is_set_eof_char(i_stream *s, int c);
int is_peek(i_stream *s);
int is_peek_or_end(i_stream *s);
void is_advance(i_stream *s);
int is_next(i_stream *s);
int is_next_or_end(i_stream *s);
int is_take(i_stream *s);
bool is_at_end(i_stream *s);
bool is_at_space(i_stream *s);
bool is_at_space_or_end(i_stream *s);
uint64_t is_line(i_stream *s);
uint64_t is_column(i_stream *s);
uint64_t is_offset(i_stream *s);
void is_add_message(i_stream *s, const char *text);
uint64_t is_message_count(const i_stream *s);
// Message n, 1-based.
const is_message *is_gms(const i_stream *s, uint64_t n);
void is_drm(i_stream *s);
void is_release(i_stream *s);
