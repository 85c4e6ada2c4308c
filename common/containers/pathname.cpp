// Pathnames: the four-part split and the queries on it. Every result rope
// must be empty on entry; the split never folds or checks components.
#include "common/containers/pathname.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

namespace {

// Cuts a pathname's bytes into directory, identifier, extension and version, and answers questions
// from that cut. The single-part queries go through with_split, which fills a temporary pathname
// and lets a callback move the wanted parts into the caller's rope before the temporary is
// destroyed. The four parts are adjacent slices of the input, so appending them in order restores
// it. Merging splits two texts, overrides part by part and joins the result; one of the absolute
// forms is a merge onto the current directory. Destination ropes are checked for emptiness first,
// because several functions append.
void require_empty(const rope *r, const char *message) { ML_ASSERT(rope_is_empty(r), "%s", message); }

// Splits with directory into a local pathname and hands it to use().
template <typename F>
void with_split(const char *bytes, uint64_t length, char kind, F use) {
    pathname *p = pathname_create();
    pathname_split(p, bytes, length, kind);
    // The four ropes live only until use() returns, so a callback has to take out what it needs
    // and must not keep p.
    use(p);
    pathname_destroy(p);
}

}  // namespace

pathname *pathname_create() {
    pathname *p = static_cast<pathname *>(mb_allocate(sizeof(pathname)));
    // The parts start empty because pathname_split insists on it; once a split has filled a part,
    // the same pathname cannot be split into again without clearing it.
    p->pnf_path = rope_create_cstr(nullptr);
    p->pnf_ident = rope_create_cstr(nullptr);
    p->pnf_exten = rope_create_cstr(nullptr);
    p->pnf_vers = rope_create_cstr(nullptr);
    return p;
}

void pathname_destroy(pathname *p) {
    rope_destroy(p->pnf_path);
    rope_destroy(p->pnf_ident);
    rope_destroy(p->pnf_exten);
    rope_destroy(p->pnf_vers);
    mb_free(p);
}

void pathname_split(pathname *p, const char *bytes, uint64_t length, char kind) {
    require_empty(p->pnf_path, "pnf_path  is non-empty.");
    require_empty(p->pnf_ident, "pnf_ident is non-empty.");
    require_empty(p->pnf_exten, "pnf_exten is non-empty.");
    require_empty(p->pnf_vers, "pnf_vers  is non-empty.");
    uint64_t start = 0;
    if (kind == PATHNAME_WITH_DIRECTORY) {
        // Scanning from the back finds the last slash, and start lands just past it, so the
        // directory keeps its slash. In "/usr/lib/libz.so;12" the slash is at index 8 and start
        // becomes 9. With no slash start stays 0 and the directory is empty.
        for (uint64_t i = length; i > 0; --i) {
            if (bytes[i - 1] == '/') {
                start = i;
                break;
            }
        }
        rope_set_bytes(p->pnf_path, bytes, start);
    } else if (kind != PATHNAME_WITHOUT_DIRECTORY) {
        ML_FAIL("pnip argument is not legal.");
        return;
    }
    uint64_t end = length;
    // Only the last ';' of the name is tried. If anything but digits follows it, as in
    // "name.ext;1a", there is no version and the text stays in the extension. An empty tail
    // passes, so "a.b.c;" has the version ";".
    for (uint64_t i = length; i > start; --i) {
        if (bytes[i - 1] == ';') {
            bool digits = true;
            for (uint64_t j = i; j < length; ++j) digits = digits && bytes[j] >= '0' && bytes[j] <= '9';
            if (digits) {
                rope_set_bytes(p->pnf_vers, bytes + i - 1, length - (i - 1));
                // Moving end in front of the ';' keeps the version out of the extension.
                end = i - 1;
            }
            break;
        }
    }
    // Starting at end means a name without '.' becomes all identifier with an empty extension. For
    // "/usr/lib/libz.so;12", start is 9, end 16 and dot 13, giving "libz" and ".so". For
    // ".profile" dot equals start, so the identifier is empty.
    uint64_t dot = end;
    for (uint64_t i = end; i > start; --i) {
        if (bytes[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    rope_set_bytes(p->pnf_ident, bytes + start, dot - start);
    rope_set_bytes(p->pnf_exten, bytes + dot, end - dot);
}

void pathname_join(const pathname *p, rope *out) {
    require_empty(out, "Argument rope is not empty.");
    // The order must match the order of the slices in pathname_split, or the text would not come
    // back unchanged.
    rope_append_rope(out, p->pnf_path);
    rope_append_rope(out, p->pnf_ident);
    rope_append_rope(out, p->pnf_exten);
    rope_append_rope(out, p->pnf_vers);
}

void pathname_get_directory(const char *bytes, uint64_t length, rope *out) {
    require_empty(out, "Argument rope is not empty.");
    with_split(bytes, length, PATHNAME_WITH_DIRECTORY,
               [&](pathname *p) { rope_set_rope(out, p->pnf_path); });
}

void pathname_get_file_name(const char *bytes, uint64_t length, rope *out) {
    require_empty(out, "Argument rope is not empty.");
    with_split(bytes, length, PATHNAME_WITH_DIRECTORY, [&](pathname *p) {
        // Appending the three parts after the directory rebuilds everything past the last slash.
        rope_append_rope(out, p->pnf_ident);
        rope_append_rope(out, p->pnf_exten);
        rope_append_rope(out, p->pnf_vers);
    });
}

void pathname_get_ident(const char *bytes, uint64_t length, rope *out) {
    require_empty(out, "Argument rope is not empty.");
    with_split(bytes, length, PATHNAME_WITH_DIRECTORY,
               [&](pathname *p) { rope_set_rope(out, p->pnf_ident); });
}

void pathname_get_extension(const char *bytes, uint64_t length, rope *out) {
    require_empty(out, "Argument rope is not empty.");
    with_split(bytes, length, PATHNAME_WITH_DIRECTORY,
               [&](pathname *p) { rope_set_rope(out, p->pnf_exten); });
}

void pathname_get_version(const char *bytes, uint64_t length, rope *out) {
    require_empty(out, "Argument rope is not empty.");
    with_split(bytes, length, PATHNAME_WITH_DIRECTORY,
               [&](pathname *p) { rope_set_rope(out, p->pnf_vers); });
}

void pathname_get_name(const char *bytes, uint64_t length, int pith, rope *out) {
    require_empty(out, "Argument rope is non-empty.");
    // Checked before any work, so a bad pith leaves out empty.
    if (pith != PATHNAME_PITH_NAME && pith != PATHNAME_PITH_IDENT) {
        ML_FAIL("Bad pith kind.");
        return;
    }
    // No directory is cut off here, so slashes stay in the name: "a/b.c;1" yields "a/b" for the
    // identifier alone. A dot in a directory counts too: "/d.x/plain" yields "/d".
    with_split(bytes, length, PATHNAME_WITHOUT_DIRECTORY, [&](pathname *p) {
        rope_append_rope(out, p->pnf_ident);
        if (pith == PATHNAME_PITH_NAME) {
            rope_append_rope(out, p->pnf_exten);
            rope_append_rope(out, p->pnf_vers);
        }
    });
}

uint64_t pathname_get_name_length(const char *bytes, uint64_t length, int pith) {
    rope *r = rope_create_cstr(nullptr);
    pathname_get_name(bytes, length, pith, r);
    uint64_t n = rope_length(r);
    rope_destroy(r);
    return n;
}

bool pathname_get_cwd(rope *out) {
    uint64_t size = 2048;
    char *buffer = nullptr;
    for (;;) {
        buffer = static_cast<char *>(mb_allocate(size));
        if (getcwd(buffer, size) != nullptr) break;
        // errno is saved before the buffer is freed, since the call that frees it may change
        // errno.
        int saved = errno;
        mb_free(buffer);
        if (saved != ERANGE) return false;
        // ERANGE means the buffer was too small, so the next try gets 2048 bytes more; any other
        // error ends the call with out untouched.
        size += 2048;
    }
    uint64_t n = strlen(buffer);
    ML_ASSERT(n > 0, "Result path is of zero length.");
    rope_set_bytes(out, buffer, n);
    mb_free(buffer);
    // The closing slash makes a later split take the whole text as directory, and lets a name be
    // appended directly. The root "/" already has one and is not doubled.
    if (n > 0 && rope_byte_at(out, n - 1) != '/') rope_append_char(out, '/');
    return true;
}

void pathname_merge(rope *r, const char *bytes, uint64_t length) {
    pathname *base = pathname_create();
    pathname *other = pathname_create();
    pathname_split(base, rope_cstr(r), rope_length(r), PATHNAME_WITH_DIRECTORY);
    pathname_split(other, bytes, length, PATHNAME_WITH_DIRECTORY);
    // A part of the new text wins only if it is non-empty, so a merge can replace a part of r but
    // never remove one: "/etc/app.conf" merged with "other" gives "/etc/other.conf".
    if (!rope_is_empty(other->pnf_path)) rope_set_rope(base->pnf_path, other->pnf_path);
    if (!rope_is_empty(other->pnf_ident)) rope_set_rope(base->pnf_ident, other->pnf_ident);
    if (!rope_is_empty(other->pnf_exten)) rope_set_rope(base->pnf_exten, other->pnf_exten);
    if (!rope_is_empty(other->pnf_vers)) rope_set_rope(base->pnf_vers, other->pnf_vers);
    // pathname_join demands an empty destination; r's old text has already been split into base.
    rope_clear(r);
    pathname_join(base, r);
    pathname_destroy(base);
    pathname_destroy(other);
}

void pathname_merge_cstr(rope *r, const char *text) { pathname_merge(r, text, strlen(text)); }

bool pathname_make_absolute_rope(rope *r) {
    rope *cwd = rope_create_cstr(nullptr);
    if (!pathname_get_cwd(cwd)) {
        rope_destroy(cwd);
        return false;
    }
    // The current directory is the base and ends in '/', so it supplies only a directory. That
    // directory is used when r has none of its own.
    pathname_merge(cwd, rope_cstr(r), rope_length(r));
    rope_set_rope(r, cwd);
    rope_destroy(cwd);
    return true;
}

rope *pathname_absolute(const char *text) {
    rope *r = rope_create_cstr(nullptr);
    // This is plain concatenation, not a merge, so "rel/f" lands below the current directory. The
    // caller owns the returned rope.
    if (text[0] != '/') pathname_get_cwd(r);
    rope_append_cstr(r, text);
    return r;
}

bool pathname_has_slash(const char *text) { return strchr(text, '/') != nullptr; }

// An empty text counts as relative, as its first character is the NUL.
bool pathname_is_relative(const char *text) { return text[0] != '/'; }

bool pathname_has_name(const char *text) {
    if (text == nullptr) return false;
    bool has = false;
    with_split(text, strlen(text), PATHNAME_WITH_DIRECTORY, [&](pathname *p) {
        // All three parts are tested because a name such as ".profile" has an empty identifier.
        has = !rope_is_empty(p->pnf_ident) || !rope_is_empty(p->pnf_exten) ||
              !rope_is_empty(p->pnf_vers);
    });
    return has;
}

bool pathname_in_directory(const char *first, const char *second) {
    if (first == nullptr || second == nullptr) return false;
    rope *a = rope_create_cstr(nullptr);
    rope *b = rope_create_cstr(nullptr);
    pathname_get_directory(first, strlen(first), a);
    pathname_get_directory(second, strlen(second), b);
    // Both directories end in '/', so a byte prefix is enough: "/a/" is not a prefix of "/ab/".
    // The length test comes first to keep memcmp within b. Equal directories count as inside, and
    // a text without a slash never does.
    bool inside = !rope_is_empty(a) && !rope_is_empty(b) && rope_length(b) >= rope_length(a) &&
                  memcmp(rope_cstr(a), rope_cstr(b), rope_length(a)) == 0;
    rope_destroy(a);
    rope_destroy(b);
    return inside;
}

char *pathname_temporary_name(char *buffer) {
    if (buffer == nullptr) return nullptr;
    buffer[12] = '\0';
    for (unsigned long n = 1;; ++n) {
        snprintf(buffer, 13, "tmpf%04lu.tmp", n);
        if (!file_can_open(buffer)) return buffer;
    }
}
