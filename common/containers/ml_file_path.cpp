// Path buffers. Invariants (checked by ml_file_path_check): both magic words;
// with a heap area its capacity is a non-zero multiple of 512, without one
// the capacity is 0; the stored length is the length of the text.
#include "common/containers/ml_file_path.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Builds and edits path text inside a caller-owned struct, where text_of picks the heap area if
// there is one and the inline area otherwise. Added text ends up in append_bytes, which reserves
// room first and only then takes the text pointer, since growth may move the text. Cuts go through
// set_length and delete_range, which need no room and leave the area in place. A buffer must be
// initialised before other calls and finalised at the end, which frees the heap area and spoils
// the magic words. Pointers handed out by ml_file_path_get_string do not survive growth, reset or
// finalise.
char *text_of(ml_file_path *p) { return p->heap != nullptr ? p->heap : p->inline_area; }
const char *text_of(const ml_file_path *p) { return p->heap != nullptr ? p->heap : p->inline_area; }

// Rounds up to a multiple of 512 and leaves exact multiples alone: 1025 bytes become (1025 + 511)
// / 512 = 3 blocks, so 1536.
uint32_t rounded(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + ML_FILE_PATH_GROWTH - 1) / ML_FILE_PATH_GROWTH *
                                 ML_FILE_PATH_GROWTH);
}

void append_bytes(ml_file_path *p, const char *bytes, uint32_t n) {
    if (n == 0) return;
    ml_file_path_reserve(p, n);
    char *t = text_of(p);
    memmove(t + p->length, bytes, n);
    p->length += n;
    t[p->length] = '\0';
}

void set_length(ml_file_path *p, uint32_t n) {
    p->length = n;
    text_of(p)[n] = '\0';
}

// Closes the gap by moving the tail together with its NUL, hence the + 1; at + n must not exceed
// the length. For "/a/./b" with at 3 and n 2, two bytes ("b" and NUL) move and the length drops
// from 6 to 4.
void delete_range(ml_file_path *p, uint32_t at, uint32_t n) {
    char *t = text_of(p);
    memmove(t + at, t + at + n, p->length - at - n + 1);
    p->length -= n;
}

}  // namespace

void ml_file_path_check(const ml_file_path *p, uint32_t strength) {
    ML_ASSERT(p != nullptr, "File path is NULL");
    // Needed where a failed assertion lets execution continue, as the next lines dereference p.
    if (p == nullptr) return;
    ML_ASSERT(p->magic1 == ML_FILE_PATH_MAGIC1 && p->magic2 == ML_FILE_PATH_MAGIC2,
              "File path magic number mismatch.");
    if (p->heap != nullptr) {
        ML_ASSERT(p->capacity >= ML_FILE_PATH_GROWTH,
                  "File path dynamic, but allocated chars too small.");
        ML_ASSERT(p->capacity % ML_FILE_PATH_GROWTH == 0,
                  "File path dynamic, but allocated chars not multiple of growth.");
    } else {
        ML_ASSERT(p->capacity == 0, "File path static, but dynamic count is not zero.");
    }
    // Only the thorough check walks the text, so the quick one costs the same for a path of any
    // length.
    if (strength == ML_CHECK_THOROUGH)
        ML_ASSERT(strlen(text_of(p)) == p->length, "File path stored length disagrees with reality.");
}

// Makes room for n characters beyond the current length; the NUL is added here, so callers leave
// it out of n.
void ml_file_path_reserve(ml_file_path *p, uint32_t n) {
    uint32_t want = p->length + n;
    // An unsigned sum below its starting value has wrapped: 4294967294 + 5 gives 3.
    if (want < p->length) {
        ML_FAIL("Integer overflow");
        return;
    }
    uint64_t need = static_cast<uint64_t>(want) + 1;
    if (p->heap == nullptr) {
        if (want <= ML_FILE_PATH_INLINE - 1) return;
        uint32_t size = rounded(need);
        p->heap = static_cast<char *>(mb_allocate(size));
        // Copies length + 1 bytes to bring the NUL along, and must run before the inline area is
        // blanked.
        memcpy(p->heap, p->inline_area, p->length + 1);
        p->inline_area[0] = '\0';
        p->capacity = size;
    } else if (p->capacity < need) {
        uint32_t size = rounded(need);
        void *block = p->heap;
        // The block may move, so its address goes through a void pointer variable and is stored
        // back into heap afterwards.
        mb_reallocate(&block, size);
        p->heap = static_cast<char *>(block);
        p->capacity = size;
    }
}

// Overwrites the fields without freeing anything, so a live buffer must go through reset instead
// or its heap area is lost. A null text gives an empty path.
void ml_file_path_initialise(ml_file_path *p, const char *text) {
    if (p == nullptr) {
        ML_FAIL("File path is NULL.");
        return;
    }
    p->magic1 = ML_FILE_PATH_MAGIC1;
    p->length = 0;
    p->inline_area[0] = '\0';
    p->heap = nullptr;
    p->capacity = 0;
    p->magic2 = ML_FILE_PATH_MAGIC2;
    // Comes last because appending checks the magic words and relies on a valid length and area.
    ml_file_path_append_string(p, text);
}

void ml_file_path_finalise(ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    if (p->heap != nullptr) mb_free(p->heap);
    p->heap = nullptr;
    p->capacity = 0;
    p->length = 0;
    p->inline_area[0] = '\0';
    p->magic1 = ML_FILE_PATH_DEAD1;
    p->magic2 = ML_FILE_PATH_DEAD2;
}

// The old text is gone before the new one is copied, so text must not point into p itself.
void ml_file_path_reset(ml_file_path *p, const char *text) {
    ml_file_path_finalise(p);
    ml_file_path_initialise(p, text);
}

ml_file_path *ml_file_path_create(const char *text) {
    ml_file_path *p = static_cast<ml_file_path *>(mb_allocate(sizeof(ml_file_path)));
    ml_file_path_initialise(p, text);
    return p;
}

void ml_file_path_destroy(ml_file_path *p) {
    // The heap area is reachable only through the struct, so it is freed before the struct is.
    ml_file_path_finalise(p);
    mb_free(p);
}

const char *ml_file_path_get_string(const ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    return text_of(p);
}

uint32_t ml_file_path_get_length(const ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    return p->length;
}

void ml_file_path_clear(ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    set_length(p, 0);
}

// A null text is accepted and adds nothing, which is how initialise produces an empty path.
void ml_file_path_append_string(ml_file_path *p, const char *text) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    if (text == nullptr) return;
    size_t n = strlen(text);
    if (n > UINT32_MAX) {
        ML_FAIL("Integer overflow");
        return;
    }
    append_bytes(p, text, static_cast<uint32_t>(n));
}

void ml_file_path_add_slash(ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    ML_ASSERT(p->length > 0, "File path is empty.");
    // The length is tested again so that an empty path stays empty rather than turning into the
    // root "/", and so that length - 1 cannot wrap.
    if (p->length > 0 && text_of(p)[p->length - 1] != '/') append_bytes(p, "/", 1);
}

void ml_file_path_append_component(ml_file_path *p, const char *text) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    // A separator goes in only when neither side has one, and an existing pair is not merged: "a/"
    // plus "/b" gives "a//b". Empty text still adds the slash, so "a" plus "" gives "a/", while
    // null text adds nothing.
    if (p->length > 0 && text_of(p)[p->length - 1] != '/' && text != nullptr && text[0] != '/')
        append_bytes(p, "/", 1);
    ml_file_path_append_string(p, text);
}

void ml_file_path_append_directory(ml_file_path *p, const char *text) {
    ml_file_path_append_component(p, text);
    if (!ml_file_path_ends_with_slash(p)) append_bytes(p, "/", 1);
}

int ml_file_path_append_vprintf(ml_file_path *p, const char *format, va_list args) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    if (n < 0) {
        va_end(again);
        ML_FAIL("Formatting failed.");
        return n;
    }
    // Formatting into a separate block leaves p untouched until the text is complete, so arguments
    // may point into p's own text.
    char *text = static_cast<char *>(mb_allocate(static_cast<size_t>(n) + 1));
    vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    // Unlike append_component, this ignores a leading slash in the new text: "a" plus "/b" gives
    // "a//b". The slash is not part of the returned count.
    if (p->length > 0 && text_of(p)[p->length - 1] != '/') append_bytes(p, "/", 1);
    append_bytes(p, text, static_cast<uint32_t>(n));
    mb_free(text);
    return n;
}

int ml_file_path_append_printf(ml_file_path *p, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = ml_file_path_append_vprintf(p, format, args);
    va_end(args);
    return n;
}

bool ml_file_path_ends_with_slash(const ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    return p->length > 0 && text_of(p)[p->length - 1] == '/';
}

bool ml_file_path_is_absolute(const ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    return text_of(p)[0] == '/';
}

// Counts slashes, not names, so "/x.y/z" gives 2, "/" gives 1 and "/a/" gives 2; a relative path
// gives 0.
uint32_t ml_file_path_count_components(const ml_file_path *p) {
    if (!ml_file_path_is_absolute(p)) return 0;
    uint32_t n = 0;
    for (const char *c = text_of(p); *c != '\0'; ++c) n += *c == '/';
    return n;
}

void ml_file_path_normalise_slashes(ml_file_path *p) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    for (char *c = text_of(p); *c != '\0'; ++c)
        if (*c == '\\') *c = '/';
}

void ml_file_path_canonicalise(ml_file_path *p) {
    ml_file_path_normalise_slashes(p);
    // The pointer stays valid through the loop because deletions never reallocate.
    char *t = text_of(p);
    uint32_t i = 0;
    while (i < p->length) {
        if (t[i] != '/') {
            ++i;
            continue;
        }
        if (t[i + 1] == '/') {
            // The index stays put so that a longer run shrinks step by step: "///" becomes "//",
            // then "/".
            delete_range(p, i, 1);
        } else if (strncmp(t + i, "/./", 3) == 0) {
            delete_range(p, i + 1, 2);
        } else if (strncmp(t + i, "/../", 4) == 0 && i > 0) {
            uint32_t prev = i - 1;
            while (prev > 0 && t[prev] != '/') --prev;
            if (t[prev] == '/') {
                // Removes the previous component and the "/../" after it, keeping the slash at
                // prev. In "/a/b/../../c" i is 4 and prev is 2, so 5 bytes go from 3 on, leaving
                // "/a/../c". Resuming at prev then folds that to "/c".
                delete_range(p, prev + 1, i + 4 - (prev + 1));
                i = prev;
            } else {
                // A relative first component folds away with its "/../".
                delete_range(p, 0, i + 4);
                i = 0;
            }
        } else {
            // Also reached by "/../" at the very start and by a final "/..", which has no closing
            // slash; both stay as they are.
            ++i;
        }
    }
    ml_file_path_check(p, ML_CHECK_THOROUGH);
}

void ml_file_path_set_cwd(ml_file_path *p) {
    ml_file_path_clear(p);
    char *scratch = static_cast<char *>(mb_allocate(32768));
    if (getcwd(scratch, 32768) == nullptr) {
        mb_free(scratch);
        ML_FAIL("Current working directory too long for ml_file_path");
        return;
    }
    // The path is empty here, so no separator is put before the directory.
    ml_file_path_append_component(p, scratch);
    mb_free(scratch);
    if (p->length > 0 && !ml_file_path_ends_with_slash(p)) append_bytes(p, "/", 1);
}

void ml_file_path_make_absolute(ml_file_path *p) {
    if (ml_file_path_is_absolute(p)) return;
    ml_file_path cwd;
    ml_file_path_initialise(&cwd, nullptr);
    ml_file_path_set_cwd(&cwd);
    // A plain append suffices because set_cwd leaves a trailing slash: "/tmp/" plus "rel" gives
    // "/tmp/rel". Dot components are not folded.
    ml_file_path_append_string(&cwd, text_of(p));
    ml_file_path_clear(p);
    ml_file_path_append_string(p, text_of(&cwd));
    ml_file_path_finalise(&cwd);
}

void ml_file_path_remove_last(ml_file_path *p, ml_file_path *last) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    ml_file_path local;
    ml_file_path *out = last;
    if (out == nullptr) {
        ml_file_path_initialise(&local, nullptr);
        out = &local;
    }
    // Cleared before p is read, so last must be a different buffer from p.
    ml_file_path_clear(out);
    if (p->length > 0) {
        char *t = text_of(p);
        int64_t at = -1;
        // Starts before the final character so that a trailing slash stays with its component:
        // "/a/b/" splits into "/a/" and "b/". Length 1 is handled apart because 1 - 2 would wrap
        // in 32 bits.
        for (int64_t i = p->length == 1 ? 0 : p->length - 2; i >= 0; --i) {
            if (t[i] == '/') {
                at = i;
                break;
            }
        }
        // A slash at index 0 counts like no slash at all, so "/a" moves out whole and p becomes
        // empty.
        uint32_t cut = at <= 0 ? 0 : static_cast<uint32_t>(at) + 1;
        // Copied out before the cut, since set_length writes a NUL over the first character of the
        // component.
        append_bytes(out, t + cut, p->length - cut);
        set_length(p, cut);
    }
    ml_file_path_check(p, ML_CHECK_THOROUGH);
    ml_file_path_check(out, ML_CHECK_THOROUGH);
    if (out == &local) ml_file_path_finalise(&local);
}

// Clears p first, so the three parts must not point into it. Missing parts are skipped, and the
// slash and dot are added only where absent: "/dir", "name", "ext" gives "/dir/name.ext".
void ml_file_path_compose(ml_file_path *p, const char *directory, const char *name,
                          const char *extension) {
    ml_file_path_clear(p);
    auto empty = [](const char *s) { return s == nullptr || *s == '\0'; };
    if (empty(directory) && empty(name) && empty(extension)) {
        ML_FAIL("All path components are NULL or empty strings. This is certainly wrong.");
        return;
    }
    if (!empty(directory)) {
        ml_file_path_append_string(p, directory);
        if (!ml_file_path_ends_with_slash(p)) append_bytes(p, "/", 1);
    }
    if (!empty(name)) ml_file_path_append_string(p, name);
    if (!empty(extension)) {
        if (extension[0] != '.') append_bytes(p, ".", 1);
        ml_file_path_append_string(p, extension);
    }
}

void ml_file_path_get_extension(const ml_file_path *p, ml_file_path *extension) {
    ml_file_path_check(p, ML_CHECK_QUICK);
    ml_file_path_clear(extension);
    // The last dot of the whole text decides, directories included, and is kept in the result:
    // "/x.y/z" yields ".y/z".
    const char *dot = strrchr(text_of(p), '.');
    if (dot != nullptr) ml_file_path_append_string(extension, dot);
}

bool ml_file_path_is_equal(const ml_file_path *a, const ml_file_path *b) {
    if (a == b) return true;
    ml_file_path_check(a, ML_CHECK_QUICK);
    ml_file_path_check(b, ML_CHECK_QUICK);
    // Compares bytes without canonicalising, so "/a/b" and "/a//b" differ.
    return a->length == b->length && memcmp(text_of(a), text_of(b), a->length) == 0;
}

bool ml_file_path_is_safe_name(const char *name) {
    if (name == nullptr) {
        ML_FAIL("NULL path supplied.");
        return false;
    }
    size_t n = strlen(name);
    // The empty test comes first because name[n - 1] needs at least one character.
    if (n == 0 || name[0] == ' ' || name[0] == '-' || name[n - 1] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        // Where plain char is signed, bytes from 0x80 up would be negative; the cast makes 0xC3
        // compare as 195. 0x7F passes.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x80) return false;
    }
    return true;
}

bool ml_file_path_is_safe(const ml_file_path *p) {
    return ml_file_path_is_safe_name(ml_file_path_get_string(p));
}
