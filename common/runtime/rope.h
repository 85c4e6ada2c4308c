// Ropes: the library's growable byte string. A rope has an explicit length,
// may hold NUL bytes, and its data is always followed by a NUL, so it can be
// handed to system calls as a C string. The data is exactly length + 1 bytes
// from the default bank: every change of length reallocates, nothing spare
// is kept. Operations that go through C-string functions (rope_find_cstr,
// rope_find_last_cstr, rope_remove_char, rope_sync_length, rope_printf) see
// only the text up to the first NUL. A rope belongs to one thread at a time.
#pragma once

#include <stdarg.h>
#include <stdint.h>

constexpr uint32_t ROPE_MAGIC1 = 0xA2B59D1F;
constexpr uint32_t ROPE_MAGIC2 = 0xBB8B1783;
constexpr uint32_t ROPE_DEAD1 = 0x5D4A62E0;
constexpr uint32_t ROPE_DEAD2 = 0x4474E87C;

struct rope {
    uint32_t magic1;
    char *data;
    uint64_t length;
    uint32_t magic2;
};

// Creation and release.
rope *rope_create(uint64_t length);  // content undefined but terminated
rope *rope_create_bytes(const void *bytes, uint64_t length);
rope *rope_create_cstr(const char *text);  // NULL gives an empty rope
rope *rope_copy(const rope *r);
rope *rope_create_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
rope *rope_create_vprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
void rope_initialise(rope *r, uint64_t length);
void rope_initialise_bytes(rope *r, const void *bytes, uint64_t length);
void rope_initialise_cstr(rope *r, const char *text);
void rope_initialise_rope(rope *r, const rope *source);
void rope_finalise(rope *r);
void rope_destroy(rope *r);
// destination takes over the rope's data; the rope record is freed.
void rope_move_to(rope *r, rope *destination);
// The check routine: NULL and magic words.
bool rope_check(const rope *r);
// Dump routine of the object kind "rope" (see ot.h).
void rope_dump(const void *object, char *report);

// Reading.
char *rope_data(const rope *r);
const char *rope_cstr(const rope *r);
char *rope_end(const rope *r);
uint64_t rope_length(const rope *r);
bool rope_is_empty(const rope *r);
char rope_byte_at(const rope *r, uint64_t offset);
bool rope_equal(const rope *a, const rope *b, bool ignore_case);
bool rope_equal_bytes(const rope *r, const void *bytes, uint64_t length);
bool rope_equal_cstr(const rope *r, const char *text);
int rope_compare(const rope *a, const rope *b);
// Offsets, -1 when absent.
int64_t rope_find_char(const rope *r, char c);
int64_t rope_find_char_from(const rope *r, uint64_t position, char c);
int64_t rope_find_last_char(const rope *r, char c);
int64_t rope_find_cstr(const rope *r, const char *text);
int64_t rope_find_last_cstr(const rope *r, const char *text);
bool rope_contains_cstr(const rope *r, const char *text);
bool rope_has_nul(const rope *r);
rope *rope_substring(const rope *r, uint64_t offset, uint64_t count);

// Changing.
void rope_set_bytes(rope *r, const void *bytes, uint64_t length);
void rope_set_cstr(rope *r, const char *text);
void rope_set_rope(rope *r, const rope *source);
void rope_set_char(rope *r, char c);
void rope_append_bytes(rope *r, const void *bytes, uint64_t length);
void rope_append_cstr(rope *r, const char *text);
void rope_append_rope(rope *r, const rope *source);
void rope_append_char(rope *r, char c);
void rope_prepend_bytes(rope *r, const void *bytes, uint64_t length);
void rope_prepend_cstr(rope *r, const char *text);
void rope_prepend_rope(rope *r, const rope *source);
void rope_prepend_char(rope *r, char c);
void rope_insert_cstr(rope *r, uint64_t offset, const char *text);
void rope_insert_zeros(rope *r, uint64_t offset, uint64_t count);
// Lengthens the rope to offset + count when needed.
void rope_write_at(rope *r, uint64_t offset, const void *bytes, uint64_t count);
// Unchecked copy inside the rope's length.
void rope_copy_in(rope *r, uint64_t offset, const void *bytes, uint64_t count);
void rope_delete(rope *r, uint64_t offset, uint64_t count);
void rope_remove_front(rope *r, uint64_t count);
void rope_truncate(rope *r, uint64_t length);
void rope_resize(rope *r, uint64_t length);
void rope_extend(rope *r, uint64_t count);
bool rope_try_extend(rope *r, uint64_t count);
void rope_clear(rope *r);
void rope_zero(rope *r);
void rope_sync_length(rope *r);
void rope_remove_char(rope *r, char c);
void rope_trim_trailing_char(rope *r, char c);
void rope_trim_leading_blanks(rope *r);
void rope_trim_trailing_blanks(rope *r);
bool rope_replace_first(rope *r, const char *pattern, const char *replacement);
void rope_escape_xml(rope *r);
void rope_printf(rope *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void rope_vprintf(rope *r, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void rope_append_printf(rope *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void rope_append_vprintf(rope *r, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
