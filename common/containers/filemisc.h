// File utilities: system-call wrappers that repeat an interrupted call,
// existence and kind tests, stat queries, creation, deletion and copying of
// files and directory trees, creating the missing directories of a path,
// and the file-system information record over statvfs.
//
// Paths given as bytes come with a length, need not be NUL-terminated and
// may not hold a NUL. Failures are error stacks (NULL is success); misuse is
// an assertion report. Deleting a tree never follows a symbolic link; a tree
// copy that fails removes what it made.
#pragma once
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/runtime/filetype.h"

struct dirpath;
struct ml_error_stack;
struct ml_log;
struct o_stream;
struct rope;

// System-call wrappers.
int ml_os_open(const char *path, int flags, mode_t mode);
int ml_os_close(int fd);
int ml_os_mkdir(const char *path, mode_t mode);
int ml_os_rename(const char *old_path, const char *new_path);
int64_t ml_os_write_all(int fd, const void *data, uint64_t n);
int ml_os_open_socket_path(const char *path, int flags, mode_t mode, bool *connected);

// Tests and queries.
ml_error_stack *file_directory_exists(const char *path, bool *exists);
bool file_is_directory(const char *path);
ml_error_stack *file_is_symbolic_link(const char *path, bool *is_link);
ml_error_stack *file_is_same(const char *first, const char *second, bool *same);
bool file_stat_raw(const char *path, bool follow, struct stat *buffer);
ml_error_stack *file_stat(const char *path, uint64_t length, bool follow, struct stat *buffer);
ml_error_stack *file_get_size(const char *path, uint64_t length, bool follow, uint64_t *size);
ml_error_stack *file_get_block_count(const char *path, uint64_t length, uint64_t *blocks);
bool file_get_times(const char *path, bool follow, uint64_t *change, uint64_t *modification,
                    uint64_t *access);
ml_error_stack *file_print_status(const char *path, void *log, void *spare, o_stream *out);
bool file_is_compressed_name(const rope *name);
// Sums of the tree below a directory path object, following symbolic links
// but never entering a directory already on the walk's path (device,
// inode), so a cycle of links ends. Size: st_size of every regular file.
// Usage: the blocks (x 512) of every directory, the top one included, and
// st_size of every regular file. Other kinds are logged and skipped; a stat
// failure ends the walk.
ml_error_stack *file_directory_size(dirpath *path, ml_log *log, uint64_t *bytes);
ml_error_stack *file_directory_usage(dirpath *path, ml_log *log, uint64_t *bytes);

// Creation, deletion and copying.
ml_error_stack *file_create(const char *path, uint64_t length, ft_k kind);
ml_error_stack *file_create_symbolic_link(const char *target, const char *link_path);
ml_error_stack *file_delete(const char *path, uint64_t length, ft_k kind);
ml_error_stack *file_copy(const char *source, uint64_t source_length, const char *destination,
                          uint64_t destination_length);
ml_error_stack *file_copy_tree(const char *source, uint64_t source_length,
                               const char *destination, uint64_t destination_length);
// One level of a tree copy: source base + relative part to destination base
// + relative part (bases end in '/'); directories recurse, links, sockets
// and other kinds are refused.
ml_error_stack *file_copy_directory(const rope *source, const rope *destination,
                                    dirpath *relative);
// out = base + the relative part + the name when given.
void file_compose_tree_path(const rope *base, const dirpath *relative, const rope *name,
                            rope *out);
ml_error_stack *file_make_path(const rope *path);
void file_strip_trailing_slashes(rope *r);

// File-system information.
struct ml_fsinfo {
    uint8_t valid;
    uint64_t block_size;
    uint64_t available;
    uint64_t fsid;
};

bool ml_fsinfo_init(ml_fsinfo *info);
bool ml_fsinfo_init_opt(ml_fsinfo *info);
bool ml_fsinfo_clear(ml_fsinfo *info);
bool ml_fsinfo_fini(ml_fsinfo *info);
bool ml_fsinfo_load_path(ml_fsinfo *info, const char *path);
bool ml_fsinfo_get_path(ml_fsinfo *info, const char *path);
bool ml_fsinfo_get_descriptor(ml_fsinfo *info, int fd);
bool ml_fsinfo_same(const ml_fsinfo *a, const ml_fsinfo *b);
bool ml_fsinfo_same_as_path(const ml_fsinfo *info, const char *path);
uint64_t ml_fsinfo_unsupported();
ml_error_stack *ml_fsinfo_block_size(const char *path, uint64_t *size);
ml_error_stack *ml_fsinfo_space_available(const char *directory, uint64_t *bytes);
