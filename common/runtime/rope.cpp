// Ropes over the default memory bank. Misuse is reported through the
// assertion routine; when a handler returns, the rope is left unchanged.
#include "common/runtime/rope.h"

#include <stdio.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_char.h"

namespace {

// Sets the length, keeping the bytes up to the shorter length.
void set_length(rope *r, uint64_t length) {
    // Storage is tested as well as length, so a new rope of length 0 still goes on to get its
    // one-byte block for the terminator. With storage present and the length unchanged nothing is
    // reallocated.
    if (r->length == length && r->data != nullptr) return;
    if (r->data == nullptr) {
        r->data = static_cast<char *>(mb_allocate(length + 1));
    } else {
        // The reallocation hands the block back through p, so any pointer into the old data must
        // be taken again after a change of length.
        void *p = r->data;
        mb_reallocate(&p, length + 1);
        r->data = static_cast<char *>(p);
    }
    r->length = length;
    r->data[length] = '\0';
}

// Treats the record as raw memory: old fields are overwritten without being freed, so a live rope
// must be finalised first. The null data pointer is what makes set_length allocate rather than
// reallocate. With null bytes the content stays unset apart from the terminator.
void init_bytes(rope *r, const void *bytes, uint64_t length) {
    r->magic1 = ROPE_MAGIC1;
    r->data = nullptr;
    r->length = 0;
    r->magic2 = ROPE_MAGIC2;
    set_length(r, length);
    if (length && bytes) memcpy(r->data, bytes, length);
}

rope *new_record() { return static_cast<rope *>(mb_allocate(sizeof(rope))); }

// Opens a gap of count bytes at offset (offset <= length).
void open_gap(rope *r, uint64_t offset, uint64_t count) {
    // The old length is saved because set_length overwrites it, and the tail to move is measured
    // from it. The gap still holds old bytes afterwards, so the caller has to fill all of it.
    uint64_t old = r->length;
    set_length(r, old + count);
    memmove(r->data + offset + count, r->data + offset, old - offset);
}

void insert_bytes(rope *r, uint64_t offset, const void *bytes, uint64_t count) {
    if (count == 0) return;
    // The source may lie inside the rope: keep a copy across the resize.
    bool inside = bytes >= static_cast<const void *>(r->data) &&
                  bytes < static_cast<const void *>(r->data + r->length + 1);
    void *copy = nullptr;
    // Resizing may move the block and opening the gap shifts the tail, so a source inside the rope
    // would no longer be at its address. The range tested includes the terminator.
    if (inside) {
        copy = mb_allocate(count);
        memcpy(copy, bytes, count);
        bytes = copy;
    }
    open_gap(r, offset, count);
    memcpy(r->data + offset, bytes, count);
    if (copy) mb_free(copy);
}

// Replaces the whole content. A source inside the rope, as when a rope is set from itself, is
// copied out first because set_length may cut it off or move it.
void replace_bytes(rope *r, const void *bytes, uint64_t length) {
    if (length == 0) {
        set_length(r, 0);
        return;
    }
    if (bytes >= static_cast<const void *>(r->data) &&
        bytes < static_cast<const void *>(r->data + r->length + 1)) {
        void *copy = mb_allocate(length);
        memcpy(copy, bytes, length);
        set_length(r, length);
        memcpy(r->data, copy, length);
        mb_free(copy);
        return;
    }
    set_length(r, length);
    memcpy(r->data, bytes, length);
}

// Replaces everything from offset on with the formatted text, in two passes: the first measures,
// the second writes. A va_list can't be read twice, so each pass works on its own va_copy.
void format_at(rope *r, uint64_t offset, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        ML_FAIL("Failed to get string length (got %d).", n);
        return;
    }
    set_length(r, offset + static_cast<uint64_t>(n));
    va_copy(copy, args);
    // The size n + 1 leaves room for the NUL of vsnprintf, which lands exactly on the rope's own
    // terminator at offset + n.
    int again = vsnprintf(r->data + offset, static_cast<size_t>(n) + 1, format, copy);
    va_end(copy);
    if (again != n) ML_FAIL("Incorrect length.");
}

const void *memmem_or_null(const rope *r, const char *pattern, uint64_t n) {
    // An empty pattern matches at the start, even in an empty rope. rope_replace_first relies on
    // this to turn an empty pattern into an insertion at the front.
    if (n == 0) return r->data;
    if (n > r->length) return nullptr;
    return memmem(r->data, r->length, pattern, n);
}

}  // namespace

bool rope_check(const rope *r) {
    // NULL has to be ruled out before the magic words are read. Each report is followed by a
    // return because the assertion handler may come back, and callers then give up on the false
    // result.
    if (r == nullptr) {
        ML_FAIL("Rope is NULL.");
        return false;
    }
    if (r->magic1 != ROPE_MAGIC1) {
        ML_FAIL("Rope MAG1.");
        return false;
    }
    if (r->magic2 != ROPE_MAGIC2) {
        ML_FAIL("Rope MAG2.");
        return false;
    }
    return true;
}

rope *rope_create(uint64_t length) {
    rope *r = new_record();
    init_bytes(r, nullptr, length);
    return r;
}

rope *rope_create_bytes(const void *bytes, uint64_t length) {
    rope *r = new_record();
    init_bytes(r, bytes, length);
    return r;
}

rope *rope_create_cstr(const char *text) {
    return rope_create_bytes(text, text ? strlen(text) : 0);
}

rope *rope_copy(const rope *r) {
    // A bad source still yields an empty rope, so the caller has a rope to destroy in either case.
    if (!rope_check(r)) return rope_create(0);
    return rope_create_bytes(r->data, r->length);
}

rope *rope_create_vprintf(const char *format, va_list args) {
    rope *r = rope_create(0);
    format_at(r, 0, format, args);
    return r;
}

rope *rope_create_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    rope *r = rope_create_vprintf(format, args);
    va_end(args);
    return r;
}

// The rope_initialise functions set up a record the caller owns, for example on the stack. Such a
// rope is released with rope_finalise, since rope_destroy would also hand the record to mb_free.
void rope_initialise(rope *r, uint64_t length) { init_bytes(r, nullptr, length); }
void rope_initialise_bytes(rope *r, const void *bytes, uint64_t length) {
    init_bytes(r, bytes, length);
}
void rope_initialise_cstr(rope *r, const char *text) {
    init_bytes(r, text, text ? strlen(text) : 0);
}
void rope_initialise_rope(rope *r, const rope *source) {
    if (!rope_check(source)) {
        init_bytes(r, nullptr, 0);
        return;
    }
    init_bytes(r, source->data, source->length);
}

// Frees the data but not the record. The dead magic words make a later rope_check on the record
// report "Rope MAG1." instead of letting the null data pointer be used.
void rope_finalise(rope *r) {
    if (!rope_check(r)) return;
    mb_free(r->data);
    r->data = nullptr;
    r->length = 0;
    r->magic1 = ROPE_DEAD1;
    r->magic2 = ROPE_DEAD2;
}

void rope_destroy(rope *r) {
    // Checked here as well as in rope_finalise, so that a record which fails the check is not
    // passed to mb_free.
    if (!rope_check(r)) return;
    rope_finalise(r);
    mb_free(r);
}

// The bytes change owner without being copied. The destination must already be a live rope, as its
// old data is freed, and r must have a record from the bank, as the record is freed too. Moving a
// rope onto itself does nothing.
void rope_move_to(rope *r, rope *destination) {
    if (!rope_check(r) || !rope_check(destination) || r == destination) return;
    mb_free(destination->data);
    destination->data = r->data;
    destination->length = r->length;
    r->data = nullptr;
    r->length = 0;
    r->magic1 = ROPE_DEAD1;
    r->magic2 = ROPE_DEAD2;
    mb_free(r);
}

void rope_dump(const void *object, char *report) {
    const rope *r = static_cast<const rope *>(object);
    char text[70];
    uint64_t n = 0;
    // At most the first 65 bytes are looked at, which with the NUL fits the 70-byte buffer.
    // Unprintable bytes are dropped rather than replaced, so the text shown can be shorter than
    // the bytes it stands for.
    uint64_t limit = r->length < 65 ? r->length : 65;
    for (uint64_t i = 0; i < limit; ++i) {
        if (ml_char_is_printable(r->data[i])) text[n++] = r->data[i];
    }
    text[n] = '\0';
    ml_assertion_text_printf(report, "   \"%s\".\n", text);
}

char *rope_data(const rope *r) { return rope_check(r) ? r->data : nullptr; }
const char *rope_cstr(const rope *r) { return rope_check(r) ? r->data : nullptr; }
char *rope_end(const rope *r) { return rope_check(r) ? r->data + r->length : nullptr; }
uint64_t rope_length(const rope *r) { return rope_check(r) ? r->length : 0; }
bool rope_is_empty(const rope *r) { return rope_length(r) == 0; }
// Does no check of rope or offset. An offset equal to the length reads the terminator; anything
// beyond lies outside the block.
char rope_byte_at(const rope *r, uint64_t offset) { return r->data[offset]; }

bool rope_equal(const rope *a, const rope *b, bool ignore_case) {
    if (!rope_check(a) || !rope_check(b) || a->length != b->length) return false;
    if (!ignore_case) return memcmp(a->data, b->data, a->length) == 0;
    // Both bytes are converted to upper case, so the comparison is symmetric. The lengths are
    // already known to be equal, so one bound serves both ropes.
    for (uint64_t i = 0; i < a->length; ++i) {
        if (ml_char_to_upper(a->data[i]) != ml_char_to_upper(b->data[i])) return false;
    }
    return true;
}

bool rope_equal_bytes(const rope *r, const void *bytes, uint64_t length) {
    // The zero-length case is settled before memcmp, so bytes may be null when length is 0.
    return rope_check(r) && r->length == length && (length == 0 || memcmp(r->data, bytes, length) == 0);
}

bool rope_equal_cstr(const rope *r, const char *text) {
    return text != nullptr && rope_equal_bytes(r, text, strlen(text));
}

int rope_compare(const rope *a, const rope *b) {
    if (!rope_check(a) || !rope_check(b)) return 0;
    uint64_t n = a->length < b->length ? a->length : b->length;
    // memcmp orders bytes as unsigned, so 0xff sorts after 'a'. When the common part is equal the
    // shorter rope comes first: "ab" against "abc" gives -1.
    int c = n ? memcmp(a->data, b->data, n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return a->length < b->length ? -1 : (a->length > b->length ? 1 : 0);
}

int64_t rope_find_char_from(const rope *r, uint64_t position, char c) {
    // Refusing positions at or past the end keeps the unsigned difference length - position above
    // zero. It also answers -1 for an empty rope.
    if (!rope_check(r) || position >= r->length) return -1;
    const void *p = memchr(r->data + position, c, r->length - position);
    return p ? static_cast<const char *>(p) - r->data : -1;
}

int64_t rope_find_char(const rope *r, char c) { return rope_find_char_from(r, 0, c); }

int64_t rope_find_last_char(const rope *r, char c) {
    if (!rope_check(r) || r->length == 0) return -1;
    const void *p = memrchr(r->data, c, r->length);
    return p ? static_cast<const char *>(p) - r->data : -1;
}

int64_t rope_find_cstr(const rope *r, const char *text) {
    if (!rope_check(r) || text == nullptr) return -1;
    const char *p = strstr(r->data, text);
    return p ? p - r->data : -1;
}

// Finds the last match by reversing both rope and text and taking the first match there. In
// "abab!" with "ab", the reversed "!baba" holds "ba" at 1, so the result is 5 - 1 - 2 = 2. As
// strstr stops at a NUL in the reversed copy, the part searched is what follows the rope's last
// NUL.
int64_t rope_find_last_cstr(const rope *r, const char *text) {
    if (!rope_check(r) || text == nullptr) return -1;
    uint64_t n = strlen(text);
    rope reversed, pattern;
    rope_initialise(&reversed, r->length);
    rope_initialise(&pattern, n);
    for (uint64_t i = 0; i < r->length; ++i) reversed.data[i] = r->data[r->length - 1 - i];
    for (uint64_t i = 0; i < n; ++i) pattern.data[i] = text[n - 1 - i];
    const char *p = strstr(reversed.data, pattern.data);
    int64_t result = p ? static_cast<int64_t>(r->length - static_cast<uint64_t>(p - reversed.data) - n) : -1;
    rope_finalise(&reversed);
    rope_finalise(&pattern);
    return result;
}

bool rope_contains_cstr(const rope *r, const char *text) {
    if (!rope_check(r) || text == nullptr) return false;
    // Searches by length, so unlike rope_find_cstr it also finds text behind an embedded NUL.
    return memmem_or_null(r, text, strlen(text)) != nullptr;
}

bool rope_has_nul(const rope *r) {
    // The search covers length bytes only, so the terminator doesn't count as a NUL in the rope.
    return rope_check(r) && r->length && memchr(r->data, 0, r->length) != nullptr;
}

rope *rope_substring(const rope *r, uint64_t offset, uint64_t count) {
    if (!rope_check(r)) return rope_create(0);
    // An offset equal to the length is refused even for a count of 0. Once this has passed, length
    // - offset can't wrap, and the next test is written as a subtraction so that a huge count
    // can't overflow either.
    if (offset >= r->length) {
        ML_FAIL("Index is too large.");
        return rope_create(0);
    }
    if (count > r->length - offset) {
        ML_FAIL("Length too long.");
        return rope_create(0);
    }
    return rope_create_bytes(r->data + offset, count);
}

void rope_set_bytes(rope *r, const void *bytes, uint64_t length) {
    if (rope_check(r)) replace_bytes(r, bytes, length);
}
void rope_set_cstr(rope *r, const char *text) {
    rope_set_bytes(r, text, text ? strlen(text) : 0);
}
void rope_set_rope(rope *r, const rope *source) {
    if (rope_check(source)) rope_set_bytes(r, source->data, source->length);
}
void rope_set_char(rope *r, char c) { rope_set_bytes(r, &c, 1); }

void rope_append_bytes(rope *r, const void *bytes, uint64_t length) {
    if (rope_check(r)) insert_bytes(r, r->length, bytes, length);
}
void rope_append_cstr(rope *r, const char *text) {
    if (text) rope_append_bytes(r, text, strlen(text));
}
void rope_append_rope(rope *r, const rope *source) {
    // The source may be r itself: insert_bytes notices that the bytes lie inside the rope and
    // works from a copy.
    if (rope_check(source)) rope_append_bytes(r, source->data, source->length);
}
void rope_append_char(rope *r, char c) { rope_append_bytes(r, &c, 1); }

void rope_prepend_bytes(rope *r, const void *bytes, uint64_t length) {
    if (rope_check(r)) insert_bytes(r, 0, bytes, length);
}
void rope_prepend_cstr(rope *r, const char *text) {
    if (text) rope_prepend_bytes(r, text, strlen(text));
}
void rope_prepend_rope(rope *r, const rope *source) {
    if (rope_check(source)) rope_prepend_bytes(r, source->data, source->length);
}
void rope_prepend_char(rope *r, char c) { rope_prepend_bytes(r, &c, 1); }

void rope_insert_cstr(rope *r, uint64_t offset, const char *text) {
    if (!rope_check(r) || text == nullptr) return;
    if (offset > r->length) {
        ML_FAIL("Offset is bigger than rope's length.");
        return;
    }
    insert_bytes(r, offset, text, strlen(text));
}

void rope_insert_zeros(rope *r, uint64_t offset, uint64_t count) {
    if (!rope_check(r)) return;
    if (offset > r->length) {
        ML_FAIL("Out of bounds.");
        return;
    }
    if (count == 0) return;
    open_gap(r, offset, count);
    // The gap still contains bytes of the old content, which is why it is cleared explicitly.
    memset(r->data + offset, 0, count);
}

void rope_write_at(rope *r, uint64_t offset, const void *bytes, uint64_t count) {
    // A count of 0 returns before the length is looked at, so an empty write past the end doesn't
    // lengthen the rope.
    if (!rope_check(r) || count == 0) return;
    if (offset + count > r->length) set_length(r, offset + count);
    memmove(r->data + offset, bytes, count);
}

void rope_copy_in(rope *r, uint64_t offset, const void *bytes, uint64_t count) {
    if (count) memmove(r->data + offset, bytes, count);
}

void rope_delete(rope *r, uint64_t offset, uint64_t count) {
    if (!rope_check(r) || count == 0) return;
    if (offset > r->length || count > r->length - offset) {
        ML_FAIL("Out of bounds.");
        return;
    }
    // The tail is moved down before the rope is shortened, because shrinking first would cut it
    // off. Deleting 2 bytes at 1 from "abcdef" moves "def" to offset 1, and the length then
    // becomes 4.
    memmove(r->data + offset, r->data + offset + count, r->length - offset - count);
    set_length(r, r->length - count);
}

void rope_remove_front(rope *r, uint64_t count) {
    if (!rope_check(r)) return;
    // Tested here to give this operation its own message; after it the bounds test in rope_delete
    // can't fail.
    if (count > r->length) {
        ML_FAIL("Not enough bytes.");
        return;
    }
    rope_delete(r, 0, count);
}

void rope_truncate(rope *r, uint64_t length) {
    // Only ever shortens: a length at or above the present one is ignored, whereas rope_resize
    // works in both directions.
    if (rope_check(r) && length < r->length) set_length(r, length);
}
void rope_resize(rope *r, uint64_t length) {
    if (rope_check(r)) set_length(r, length);
}
void rope_extend(rope *r, uint64_t count) {
    if (rope_check(r)) set_length(r, r->length + count);
}

// The variant for callers that can cope with a refused allocation: it returns false and leaves
// data and length as they were. The length is raised only once the larger block is there, and the
// added bytes are not set.
bool rope_try_extend(rope *r, uint64_t count) {
    if (!rope_check(r)) return false;
    if (count == 0) return true;
    void *p = r->data;
    if (!mb_try_reallocate(&p, r->length + count + 1)) return false;
    r->data = static_cast<char *>(p);
    r->length += count;
    r->data[r->length] = '\0';
    return true;
}

void rope_clear(rope *r) {
    if (rope_check(r)) set_length(r, 0);
}
void rope_zero(rope *r) {
    if (rope_check(r) && r->length) memset(r->data, 0, r->length);
}
void rope_sync_length(rope *r) {
    // For use after a C string has been written straight into the rope's data. The terminator
    // bounds strlen, so the rope can shrink or stay the same but not grow.
    if (rope_check(r)) set_length(r, strlen(r->data));
}

void rope_remove_char(rope *r, char c) {
    if (!rope_check(r)) return;
    // Compacts in place with two pointers. The write position never passes the read position, so
    // no byte is overwritten before it has been read.
    char *out = r->data;
    for (const char *in = r->data; *in; ++in)
        if (*in != c) *out++ = *in;
    *out = '\0';
    set_length(r, static_cast<uint64_t>(out - r->data));
}

void rope_trim_trailing_char(rope *r, char c) {
    if (!rope_check(r)) return;
    uint64_t n = r->length;
    while (n > 0 && r->data[n - 1] == c) --n;
    set_length(r, n);
}

void rope_trim_leading_blanks(rope *r) {
    if (!rope_check(r)) return;
    uint64_t n = 0;
    while (n < r->length && ml_char_is_blank(r->data[n])) ++n;
    // n can't exceed the length, so the bounds test in rope_delete passes, and with no blanks the
    // call returns at once.
    rope_delete(r, 0, n);
}

void rope_trim_trailing_blanks(rope *r) {
    if (!rope_check(r)) return;
    uint64_t n = r->length;
    while (n > 0 && ml_char_is_blank(r->data[n - 1])) --n;
    set_length(r, n);
}

bool rope_replace_first(rope *r, const char *pattern, const char *replacement) {
    if (!rope_check(r) || pattern == nullptr || replacement == nullptr) return false;
    uint64_t n = strlen(pattern), m = strlen(replacement);
    const void *found = memmem_or_null(r, pattern, n);
    if (found == nullptr) return false;
    // Kept as an offset and not as a pointer, because rope_delete may move the block that found
    // points into.
    uint64_t offset = static_cast<uint64_t>(static_cast<const char *>(found) - r->data);
    rope_delete(r, offset, n);
    insert_bytes(r, offset, replacement, m);
    return true;
}

// Expands the five special characters in place. The length is read afresh on every turn because
// the rope grows, and the scan goes by length, so text after an embedded NUL is escaped too.
void rope_escape_xml(rope *r) {
    if (!rope_check(r)) return;
    for (uint64_t i = 0; i < r->length; ++i) {
        const char *entity = nullptr;
        switch (r->data[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&apos;"; break;
            default: continue;
        }
        uint64_t n = strlen(entity);
        // The character's own byte is reused, so only n - 1 more are needed. For "a<b" the '<' at
        // 1 gets a gap of 3 at offset 2, and "&lt;" fills 1 to 4.
        open_gap(r, i + 1, n - 1);
        memcpy(r->data + i, entity, n);
        // Steps over the entity just written; otherwise its own '&' would be escaped again without
        // end.
        i += n - 1;
    }
}

void rope_vprintf(rope *r, const char *format, va_list args) {
    if (!rope_check(r)) return;
    format_at(r, 0, format, args);
    // Cuts the result at the first NUL, such as one produced by %c. rope_append_vprintf has no
    // such step and keeps NULs.
    set_length(r, strlen(r->data));
}

void rope_printf(rope *r, const char *format, ...) {
    va_list args;
    va_start(args, format);
    rope_vprintf(r, format, args);
    va_end(args);
}

void rope_append_vprintf(rope *r, const char *format, va_list args) {
    if (rope_check(r)) format_at(r, r->length, format, args);
}

void rope_append_printf(rope *r, const char *format, ...) {
    va_list args;
    va_start(args, format);
    rope_append_vprintf(r, format, args);
    va_end(args);
}
