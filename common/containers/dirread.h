// Directory reader: lists the entries of one directory, "." and ".."
// skipped, with the kind of each (ft_k), taken with or without following
// links. A reader is either closed or open on one directory; its two magic
// words are checked on every use. Nothing here locks.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#include "common/runtime/filetype.h"

struct ml_error_stack;
struct rope;

constexpr uint32_t DIRREAD_MAGIC1 = 9873;
constexpr uint32_t DIRREAD_MAGIC2 = 23608;

struct dirread {
    uint32_t magic1;
    uint8_t open;
    DIR *stream;
    rope *path;  // as given to dirread_open, trailing '/' included
    uint32_t magic2;
};

dirread *dirread_create();
void dirread_check(const dirread *reader, bool open);
// The path must end in '/'; the root given as "/" opens "/.".
ml_error_stack *dirread_open(dirread *reader, const char *path, uint64_t length);
// The next entry's name into the empty rope and its kind; *end is set when
// there are no more entries.
ml_error_stack *dirread_next(dirread *reader, rope *name, bool *end, bool no_follow, ft_k *kind);
ml_error_stack *dirread_close(dirread *reader);
void dirread_destroy(dirread *reader);
// stat (follow) or lstat, repeated when interrupted; true on success.
bool dirread_stat(const char *path, bool follow, struct stat *buffer);
