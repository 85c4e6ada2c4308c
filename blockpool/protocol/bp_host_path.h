// Server-host paths a peer names: one routine opens a path beneath a
// directory, and the path policy of the server's file transactions confines
// a peer's path to the virtual server's directory with it.
//
// Invariants: a path is resolved once, by the kernel, beneath the open
// directory (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS; where the kernel lacks openat2, a walk of openat
// with O_NOFOLLOW per component), so no ".." or symbolic link in any
// component leads out of it. The object is first opened without access
// (O_PATH) and its kind checked before it is opened for reading or writing
// through that descriptor: a device is never opened, a FIFO or socket only
// when the caller allows them, and nothing is reopened by name.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct bp_credential_t;
struct ml_error_stack;
struct ml_file_handle;
struct rope;

// Opens relative beneath the directory dir_fd (open(2) flags and mode;
// O_CLOEXEC is added). Returns the descriptor, or -1 with errno: EXDEV for
// a path leaving the directory (absolute, ".."), ELOOP for a symbolic
// link in any component, ENOENT for an empty path.
int bp_host_path_open_beneath(int dir_fd, const char *relative, int flags, mode_t mode);

// Tests: take the openat walk as if the kernel had no openat2.
void bp_host_path_force_walk(bool on);

// What a peer may reach: files beneath root, FIFOs and sockets there only
// when non_regular_allowed.
struct bp_host_path_policy_t {
    const char *root = nullptr;  // absolute directory ending in "/"; NULL: refused
    bool non_regular_allowed = false;
};

// How the file is opened: for reading, or for writing (created when
// missing, never truncated); direct asks for direct I/O, which is left out
// where the file system refuses it.
struct bp_host_path_access_t {
    bool write = false;
    bool direct = false;
};

// A peer's absolute path (length bytes, which may hold a NUL) within the
// policy's root, opened as asked. Refusals: no root → error 7; a path not
// absolute, "-", with a ".." component or a NUL, not beneath the root, with
// a symbolic link, or naming a device, a directory, or a FIFO or socket
// not allowed → error 8 "The path \"%s\" is not allowed."; open failures →
// error 11. The handle is the caller's to close.
ml_error_stack *bp_host_path_open(const bp_host_path_policy_t *policy, const char *path, size_t length,
                                  const bp_host_path_access_t *access, ml_file_handle **out);

// The same for a path relative to the root: not empty, not starting with
// "/", no ".." component and no NUL, else error 8.
ml_error_stack *bp_host_path_open_relative(const bp_host_path_policy_t *policy, const char *path,
                                           size_t length, const bp_host_path_access_t *access,
                                           ml_file_handle **out);

// The whole content of a peer's absolute path (opened for reading as
// bp_host_path_open does, then read through that descriptor) into content;
// a file of more than limit bytes is error 8.
ml_error_stack *bp_host_path_read(const bp_host_path_policy_t *policy, const char *path, size_t length,
                                  uint64_t limit, rope *content);

// The longest credential file read (a CA bundle, a certificate, a key or a
// CRL).
constexpr uint64_t BP_HOST_PATH_CREDENTIAL_FILE_MAX = 1ull << 20;

// A TLS credential from a peer's file list (CA certificate, certificate,
// key and an optional CRL, joined by colons): each file is a server-host
// path under the policy, read once through its descriptor by
// bp_host_path_read, and the TLS context is made from the contents, so a
// file swapped after the open is never read.
ml_error_stack *bp_host_path_tls_credential(const bp_host_path_policy_t *policy, const char *list,
                                            bp_credential_t **out);
