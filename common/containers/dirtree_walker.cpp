// Tree walker over the directory reader and the directory path object. The
// path object holds the position; each level keeps one open reader.
#include "common/containers/dirtree_walker.h"

#include "common/containers/dirpath.h"
#include "common/containers/dirread.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

// Turns a directory into match and action calls by recursion: dirtree_walk settles the start path
// and builds the dirpath, then dirtree_walk_match lists one directory and calls itself for
// subdirectories. All depths share that dirpath, so each descent must leave it as found. Levels
// from actions and deeper calls are merged by maximum, and 2 unwinds the whole recursion.
int dirtree_walk(const rope *directory, ml_log *log, dirtree_match_fn match,
                 dirtree_action_fn action, void *user) {
    rope *base = rope_create_cstr(nullptr);
    if (dirpath_absolute_error(rope_data(directory), rope_length(directory)) != nullptr) {
        if (dirpath_canonicalise(rope_data(directory), rope_length(directory), base) != nullptr) {
            rope_destroy(base);
            return 2;
        }
    } else {
        rope_set_rope(base, directory);
    }
    dirpath *p = dirpath_create();
    dirpath_set_root(p, rope_data(base), rope_length(base));
    rope_destroy(base);
    int level = dirtree_walk_match(p, log, match, action, user);
    dirpath_destroy(p);
    return level;
}

int dirtree_walk_match(dirpath *path, ml_log *log, dirtree_match_fn match,
                       dirtree_action_fn action, void *user) {
    rope *full = rope_create_cstr(nullptr);
    dirpath_get_full(path, full);
    dirread *reader = dirread_create();
    ml_error_stack *e = dirread_open(reader, rope_data(full), rope_length(full));
    if (e != nullptr) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Error, "Can't open directory \"%s\".", rope_cstr(full));
        ml_error_stack_destroy(e);
        dirread_destroy(reader);
        rope_destroy(full);
        // Level 0 lets the caller go on with the siblings of the unopened directory.
        return 0;
    }
    int level = 0;
    rope *name = rope_create_cstr(nullptr);
    rope *entry = rope_create_cstr(nullptr);
    for (;;) {
        bool end = false;
        ft_k kind = 0;
        rope_set_cstr(name, "");
        // Links are reported as links, not as their targets, so a link back up the tree cannot
        // make the recursion endless.
        e = dirread_next(reader, name, &end, true, &kind);
        if (e != nullptr) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Error, "Error reading directory \"%s\": %s.",
                       rope_cstr(full), ml_error_stack_text(e, 3));
            ml_error_stack_destroy(e);
            // Unlike a failed open, a read error in mid-listing ends the whole walk.
            level = 2;
            break;
        }
        if (end) break;
        if (kind == FT_SYMBOLIC_LINK || kind == FT_VOLATILE || kind == FT_SOCKET) continue;
        if (kind != FT_DIRECTORY && kind != FT_FILE) {
            ML_FAIL("dirtree_walk_match: unknown file type.");
            continue;
        }
        // full ends in '/', so plain joining works: "/tmp/t/" and "a" give "/tmp/t/a", without a
        // trailing '/' even for a directory.
        rope_set_rope(entry, full);
        rope_append_rope(entry, name);
        int64_t value = 0;
        if (match(entry, kind, user, &value)) {
            int l = action(log, entry, kind, user, value);
            if (l > level) level = l;
            if (level >= 2) break;
        }
        // The descent does not depend on match: a directory that did not match is still searched.
        if (kind == FT_DIRECTORY) {
            dirpath_push(path, rope_data(name), rope_length(name));
            int l = dirtree_walk_match(path, log, match, action, user);
            // Popped before the level is tested, so the shared path is balanced even when the walk
            // stops.
            dirpath_pop(path);
            if (l > level) level = l;
            if (level >= 2) break;
        }
    }
    rope_destroy(entry);
    rope_destroy(name);
    e = dirread_close(reader);
    if (e != nullptr) {
        if (log != nullptr)
            ml_log_printf_error(log, ml_log_level::Error, e, __FILE__, __func__, __LINE__,
                                "Error closing directory \"%s\".", rope_cstr(full));
        ml_error_stack_destroy(e);
    }
    dirread_destroy(reader);
    rope_destroy(full);
    return level;
}
