// Tree walker: walks a directory tree depth first without following
// symbolic links, asks a match function about every directory and regular
// file, and calls an action for the matches. Levels: 0 go on, 1 remember,
// 2 stop; the walk answers the highest level seen. Links, sockets and other
// kinds are skipped; a directory that cannot be opened is logged and
// skipped.
#pragma once

#include <stdint.h>

#include "common/runtime/filetype.h"

struct dirpath;
struct ml_log;
struct rope;

// Answers whether the entry matched, and a value handed to the action.
typedef bool (*dirtree_match_fn)(const rope *path, ft_k kind, void *user, int64_t *value);
// Answers the level: 0 go on, 1 remember, 2 stop the walk.
typedef int (*dirtree_action_fn)(ml_log *log, const rope *path, ft_k kind, void *user,
                                 int64_t value);

// A path that is not an absolute directory path (ending in '/') is first
// canonicalised; a complaint there answers 2.
int dirtree_walk(const rope *directory, ml_log *log, dirtree_match_fn match,
                 dirtree_action_fn action, void *user);
int dirtree_walk_match(dirpath *path, ml_log *log, dirtree_match_fn match,
                       dirtree_action_fn action, void *user);
