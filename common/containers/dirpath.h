// Directory path object: an absolute base directory (starting and ending
// with '/') and a stack of at most 999 relative components, packed in one
// rope as (u64 length in machine order, name bytes) records with nothing
// between and nothing after, so a recursive walk pushes and pops names
// without rebuilding strings. The full path is the base followed by each
// component and a '/'. Also the checks of directory and file names and of
// absolute directory paths. Nothing here locks.
#pragma once

#include <stdint.h>

struct rope;

constexpr uint32_t DIRPATH_MAGIC1 = 0x7ED61D3B;
constexpr uint32_t DIRPATH_MAGIC2 = 0x417EDD19;
constexpr uint64_t DIRPATH_MAX_DEPTH = 999;

struct dirpath {
    uint32_t magic1;
    rope *base;
    uint64_t count;
    rope *components;
    uint32_t magic2;
};

dirpath *dirpath_create();
void dirpath_destroy(dirpath *p);
bool dirpath_check(const dirpath *p);
void dirpath_set_root(dirpath *p, const char *bytes, uint64_t length);
void dirpath_get_root(const dirpath *p, const char **bytes, uint64_t *length);
void dirpath_push(dirpath *p, const char *name, uint64_t length);
void dirpath_pop(dirpath *p);
void dirpath_clear_relative(dirpath *p);
uint64_t dirpath_get_depth(const dirpath *p);
uint64_t dirpath_get_root_depth(const dirpath *p);
// n is 1-based; false (and an assertion report) when out of range.
bool dirpath_get_component(const dirpath *p, uint64_t n, const char **bytes, uint64_t *length);
void dirpath_get_relative(const dirpath *p, rope *out);
void dirpath_get_full(const dirpath *p, rope *out);
void dirpath_get_full_unslashed(const dirpath *p, rope *out);
void dirpath_get_display(const dirpath *p, bool with_base, rope *out);
void dirpath_get_file_path(const dirpath *p, const char *name, uint64_t length, rope *out);

// NULL or the complaint.
const char *dirpath_absolute_error(const char *bytes, uint64_t length);
const char *dirpath_name_error(const char *name, uint64_t length);
const char *dirpath_file_name_error(const char *name, uint64_t length);
bool dirpath_is_within(const char *first, uint64_t first_length, const char *second,
                       uint64_t second_length);
// A directory given without its trailing '/' in the form ending with '/';
// NULL or the complaint (nothing else in the path is folded).
const char *dirpath_canonicalise(const char *bytes, uint64_t length, rope *out);
