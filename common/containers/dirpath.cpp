// Directory path object. Every operation runs the full check first: magic
// words, depth, and that the packed component records tile the rope
// exactly.
#include "common/containers/dirpath.h"

#include <string.h>

#include "common/containers/pathname.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

namespace {

// Walks the packed records; calls f(index 1.., bytes, length) for each.
template <typename F>
void each_component(const dirpath *p, F f) {
    // The callback receives pointers into the rope itself, so it must not change the components
    // during the walk. Offsets are not tested here; callers run dirpath_check first.
    const char *data = rope_data(p->components);
    uint64_t size = rope_length(p->components);
    uint64_t offset = 0;
    for (uint64_t i = 1; i <= p->count; ++i) {
        uint64_t n;
        // Names of varying length leave the next length field at any byte offset, so it is copied
        // out and not read through a uint64_t pointer.
        memcpy(&n, data + offset, sizeof(n));
        if (!f(i, data + offset + sizeof(n), n)) return;
        offset += sizeof(n) + n;
    }
    (void)size;
}

// One set of rules serves both kinds of name, and file selects only the wording. The results are
// string literals, so callers free nothing and may keep them after the name is gone.
const char *name_error(const char *name, uint64_t length, bool file) {
    if (length == 0) return file ? "Filename is empty." : "Directory name is empty.";
    if (memchr(name, '/', length) != nullptr)
        return file ? "Filename contains a slash (/)." : "Directory name contains a slash (/).";
    // A nul would end the path early once it is handed on as a C string.
    if (memchr(name, '\0', length) != nullptr)
        return file ? "Filename contains a nul." : "Directory name contains a nul.";
    // Only the exact names "." and ".." are refused; ".profile" passes.
    if (length == 1 && name[0] == '.') return file ? "Filename is \".\"." : "Directory name is \".\".";
    if (length == 2 && name[0] == '.' && name[1] == '.')
        return file ? "Filename is \"..\"." : "Directory name is \"..\".";
    return nullptr;
}

}  // namespace

dirpath *dirpath_create() {
    auto *p = static_cast<dirpath *>(mb_allocate(sizeof(dirpath)));
    p->magic1 = DIRPATH_MAGIC1;
    // An empty base passes dirpath_check, but dirpath_get_full refuses it until dirpath_set_root
    // has run.
    p->base = rope_create_cstr(nullptr);
    p->count = 0;
    p->components = rope_create_cstr(nullptr);
    p->magic2 = DIRPATH_MAGIC2;
    return p;
}

void dirpath_destroy(dirpath *p) {
    // An object that fails the check is reported and left allocated, since its rope pointers
    // cannot be relied on.
    if (!dirpath_check(p)) return;
    p->magic1 = 0;
    p->magic2 = 0;
    rope_destroy(p->base);
    rope_destroy(p->components);
    mb_free(p);
}

bool dirpath_check(const dirpath *p) {
    if (p == nullptr) {
        ML_FAIL("Pointer is NULL!");
        return false;
    }
    if (p->magic1 != DIRPATH_MAGIC1) {
        ML_FAIL("Bad magic1.");
        return false;
    }
    if (p->magic2 != DIRPATH_MAGIC2) {
        ML_FAIL("Bad magic2.");
        return false;
    }
    // The count is bounded before the walk, which therefore takes at most 999 steps even if the
    // field is damaged.
    if (p->count > DIRPATH_MAX_DEPTH) {
        ML_FAIL("Relative path is too deep.");
        return false;
    }
    const char *data = rope_data(p->components);
    uint64_t size = rope_length(p->components);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < p->count; ++i) {
        // There must be room for the length field before it is read.
        if (offset + sizeof(uint64_t) > size) {
            ML_FAIL("Relpath ptr too high.");
            return false;
        }
        uint64_t n;
        memcpy(&n, data + offset, sizeof(n));
        // Comparing n with the bytes left, and not adding it to offset, keeps a huge n from
        // wrapping round. The test above guarantees that the subtraction does not go below zero.
        if (n > size - offset - sizeof(uint64_t)) {
            ML_FAIL("Relpath ptr too high.");
            return false;
        }
        offset += sizeof(uint64_t) + n;
    }
    // Bytes left over mean that count and rope disagree, for example a count of 0 with records
    // still present.
    if (offset != size) {
        ML_FAIL("Relpath ptr (post).");
        return false;
    }
    return true;
}

void dirpath_set_root(dirpath *p, const char *bytes, uint64_t length) {
    if (!dirpath_check(p)) return;
    // A single "/" satisfies both ends. A refused path leaves the old base in place, and the
    // components are not touched either way.
    if (length == 0 || bytes[0] != '/' || bytes[length - 1] != '/') {
        ML_FAIL("Illegal absolute path.");
        return;
    }
    rope_set_bytes(p->base, bytes, length);
}

// The bytes returned belong to the base rope and hold only until it changes. If the check fails,
// neither output is written.
void dirpath_get_root(const dirpath *p, const char **bytes, uint64_t *length) {
    if (!dirpath_check(p)) return;
    *bytes = rope_data(p->base);
    *length = rope_length(p->base);
}

// Adds an eight-byte length and then the name, so "bc" takes 10 bytes. The name is not examined
// here: "x/y" is accepted and only dirpath_get_full turns it down.
void dirpath_push(dirpath *p, const char *name, uint64_t length) {
    if (!dirpath_check(p)) return;
    rope_append_bytes(p->components, &length, sizeof(length));
    rope_append_bytes(p->components, name, length);
    ++p->count;
}

void dirpath_pop(dirpath *p) {
    if (!dirpath_check(p)) return;
    if (p->count == 0) {
        ML_FAIL("Zero length path.");
        return;
    }
    uint64_t last_offset = 0;
    uint64_t offset = 0;
    // Records can be walked only from the front, so the start of the last one is found by passing
    // over all of them. With a, bc and def they start at 0, 9 and 19 of 30 bytes, and the last 11
    // are deleted.
    each_component(p, [&](uint64_t, const char *, uint64_t n) {
        last_offset = offset;
        offset += sizeof(uint64_t) + n;
        return true;
    });
    rope_delete(p->components, last_offset, rope_length(p->components) - last_offset);
    --p->count;
}

void dirpath_clear_relative(dirpath *p) {
    if (!dirpath_check(p)) return;
    rope_set_cstr(p->components, "");
    p->count = 0;
}

uint64_t dirpath_get_depth(const dirpath *p) {
    if (!dirpath_check(p)) return 0;
    return p->count;
}

uint64_t dirpath_get_root_depth(const dirpath *p) {
    if (!dirpath_check(p)) return 0;
    uint64_t slashes = 0;
    for (uint64_t i = 0; i < rope_length(p->base); ++i)
        if (rope_byte_at(p->base, i) == '/') ++slashes;
    // Each directory below the root adds one slash to the leading one: "/base/" gives 1 and "/"
    // gives 0. The test for zero keeps an unset base from wrapping to a huge number.
    return slashes == 0 ? 0 : slashes - 1;
}

bool dirpath_get_component(const dirpath *p, uint64_t n, const char **bytes, uint64_t *length) {
    if (!dirpath_check(p)) return false;
    // With n in range the walk below is sure to reach it, so both outputs are set when true is
    // returned.
    if (n == 0 || n > p->count) {
        ML_FAIL("Index is out of range.");
        return false;
    }
    each_component(p, [&](uint64_t i, const char *b, uint64_t len) {
        if (i != n) return true;
        *bytes = b;
        *length = len;
        // Returning false ends the walk at the wanted component.
        return false;
    });
    return true;
}

void dirpath_get_relative(const dirpath *p, rope *out) {
    if (!dirpath_check(p)) return;
    if (!rope_is_empty(out)) {
        ML_FAIL("Argument rope is non-empty.");
        return;
    }
    each_component(p, [&](uint64_t, const char *b, uint64_t n) {
        rope_append_bytes(out, b, n);
        rope_append_char(out, '/');
        return true;
    });
}

void dirpath_get_full(const dirpath *p, rope *out) {
    if (!dirpath_check(p)) return;
    // The base and every component are verified before out is written, so a refusal leaves out as
    // it was.
    if (dirpath_absolute_error(rope_data(p->base), rope_length(p->base)) != nullptr) {
        ML_FAIL("Bad absolute path.");
        return;
    }
    bool bad = false;
    each_component(p, [&](uint64_t, const char *b, uint64_t n) {
        if (dirpath_name_error(b, n) != nullptr) bad = true;
        return !bad;
    });
    if (bad) {
        ML_FAIL("Bad relative path.");
        return;
    }
    // Replaces whatever out held, unlike dirpath_get_relative, which insists on an empty rope.
    rope_set_rope(out, p->base);
    each_component(p, [&](uint64_t, const char *b, uint64_t n) {
        rope_append_bytes(out, b, n);
        rope_append_char(out, '/');
        return true;
    });
    if (rope_is_empty(out)) ML_FAIL("Absolute path is empty.");
}

void dirpath_get_full_unslashed(const dirpath *p, rope *out) {
    dirpath_get_full(p, out);
    uint64_t n = rope_length(out);
    if (n == 0 || rope_byte_at(out, n - 1) != '/') {
        ML_FAIL("Expecting a trailing slash.");
        return;
    }
    rope_delete(out, n - 1, 1);
    // Only the root "/" becomes empty here; "/." names the same directory without ending in a
    // slash.
    if (rope_is_empty(out)) rope_set_cstr(out, "/.");
}

// Applies no name checks, so it can also show a path that dirpath_get_full refuses. "#/" stands in
// for the base when it is unwanted or not set.
void dirpath_get_display(const dirpath *p, bool with_base, rope *out) {
    if (!dirpath_check(p)) return;
    if (with_base && !rope_is_empty(p->base))
        rope_set_rope(out, p->base);
    else
        rope_set_cstr(out, "#/");
    each_component(p, [&](uint64_t, const char *b, uint64_t n) {
        rope_append_bytes(out, b, n);
        rope_append_char(out, '/');
        return true;
    });
}

void dirpath_get_file_path(const dirpath *p, const char *name, uint64_t length, rope *out) {
    if (!dirpath_check(p)) return;
    // The name is checked before out is touched. No separator is added later because the full path
    // already ends in '/'.
    if (dirpath_file_name_error(name, length) != nullptr) {
        ML_FAIL("Bad block arg.");
        return;
    }
    dirpath_get_full(p, out);
    rope_append_bytes(out, name, length);
}

const char *dirpath_absolute_error(const char *bytes, uint64_t length) {
    // Must come first, as the tests below read the first and last byte.
    if (length == 0) return "Path must be non-empty.";
    if (bytes[0] != '/') return "Path must start with '/'.";
    if (bytes[length - 1] != '/') return "Path must end with '/'.";
    return nullptr;
}

const char *dirpath_name_error(const char *name, uint64_t length) {
    return name_error(name, length, false);
}

const char *dirpath_file_name_error(const char *name, uint64_t length) {
    return name_error(name, length, true);
}

bool dirpath_is_within(const char *first, uint64_t first_length, const char *second,
                       uint64_t second_length) {
    if (first_length == 0) {
        ML_FAIL("Arg1.0");
        return false;
    }
    if (second_length == 0) {
        ML_FAIL("Arg2.0");
        return false;
    }
    if (dirpath_absolute_error(first, first_length) != nullptr) {
        ML_FAIL("Arg1.");
        return false;
    }
    if (dirpath_absolute_error(second, second_length) != nullptr) {
        ML_FAIL("Arg2.");
        return false;
    }
    // A shorter path cannot lie inside a longer one, and this also keeps memcmp within the second
    // buffer.
    if (second_length < first_length) return false;
    // The closing slash makes a plain prefix test enough: "/a/" and "/ab/" differ at the third
    // byte. A path counts as within itself.
    return memcmp(first, second, first_length) == 0;
}

const char *dirpath_canonicalise(const char *bytes, uint64_t length, rope *out) {
    if (!rope_is_empty(out)) {
        ML_FAIL("Rope.");
        return "Rope.";
    }
    rope *dir = rope_create_cstr(nullptr);
    rope *name = rope_create_cstr(nullptr);
    // "/a/b" splits into "/a/" and "b", and comes out as "/a/b/". An input that already ends in
    // '/' has an empty name and is refused. Only the last name is checked, so "/a/./b" passes.
    pathname_get_directory(bytes, length, dir);
    pathname_get_file_name(bytes, length, name);
    const char *complaint = nullptr;
    if (rope_is_empty(dir))
        complaint = "Path must be non-empty.";
    else if (rope_byte_at(dir, 0) != '/')
        complaint = "Path must start with '/'.";
    else
        complaint = dirpath_name_error(rope_data(name), rope_length(name));
    // On a complaint out stays empty.
    if (complaint == nullptr) {
        rope_set_rope(out, dir);
        rope_append_rope(out, name);
        rope_append_char(out, '/');
    }
    rope_destroy(dir);
    rope_destroy(name);
    return complaint;
}
