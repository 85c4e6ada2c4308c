// Socket objects: the library's TCP endpoint. Creation and connection with
// option setting and verification, listening, accepting, reads and writes
// (plain, or through TLS once a handshake made the socket secure),
// readiness waits, shutdown and close.
//
// Invariants: the descriptor is valid until close; a listening socket has
// no remote address; writes never raise SIGPIPE (a closed peer gives -1 with
// EPIPE); a socket has no lock and serves one thread at a time.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "common/network/ml_secure_socket.h"
#include "common/network/ml_socket_addr.h"

struct hash_table;
struct ml_error_stack;

constexpr uint32_t ML_SOCKET_MAGIC1 = 0x859D88C4;
constexpr uint32_t ML_SOCKET_MAGIC2 = 0xD5C299CB;
constexpr uint32_t ML_SOCKET_DEAD1 = 0x7A62773B;
constexpr uint32_t ML_SOCKET_DEAD2 = 0x2A3D6634;

// Fixed-option flags.
enum : uint32_t {
    ML_SOCKET_NODELAY = 1,
    ML_SOCKET_REUSEADDR = 2,  // listening sockets only
    ML_SOCKET_KEEPALIVE = 4,
    ML_SOCKET_NONBLOCKING = 8,
    ML_SOCKET_SNDBUF = 16,    // SO_SNDBUF 998400
    ML_SOCKET_RCVBUF = 32,    // SO_RCVBUF 1048576
};

// Ids of the option table (a hash table of u32 id -> u32 value).
enum : uint32_t {
    ML_SOCKET_OPT_NONE = 0,
    ML_SOCKET_OPT_NODELAY = 1,
    ML_SOCKET_OPT_REUSEADDR = 2,
    ML_SOCKET_OPT_KEEPALIVE = 3,
    ML_SOCKET_OPT_NONBLOCKING = 4,
    ML_SOCKET_OPT_SNDBUF = 5,
    ML_SOCKET_OPT_RCVBUF = 6,
    ML_SOCKET_OPT_KEEPCNT = 7,
    ML_SOCKET_OPT_KEEPIDLE = 8,
    ML_SOCKET_OPT_KEEPINTVL = 9,
};

struct ml_socket_t {
    uint32_t magic1;
    int fd;
    ml_secure_socket_t *secure;
    ml_socket_addr_t *remote;
    ml_socket_addr_t *local;
    uint32_t flags;
    uint32_t magic2;
};

// Connects to the addresses of host and port in turn until one accepts.
// Each connect is made without blocking and waited for in slices of at most
// 10 s; termination ends the wait (50013) and timeout_us bounds it overall
// (0: the system's own connect time-out).
ml_error_stack *ml_socket_connect(const char *host, uint32_t port, uint32_t flags,
                                  hash_table *options, uint64_t timeout_us, ml_socket_t **out);
// The same over a given address list (taken over by the call).
ml_error_stack *ml_socket_connect_addr(ml_socket_addr_t *addresses, uint32_t flags,
                                       hash_table *options, uint64_t timeout_us,
                                       ml_socket_t **out);
// host "*" listens on every local address. Port 0 takes a free port (see
// the local address).
ml_error_stack *ml_socket_listen(const char *host, uint32_t port, uint32_t backlog,
                                 uint32_t flags, ml_socket_t **out);
ml_error_stack *ml_socket_accept(ml_socket_t *listener, uint32_t flags, ml_socket_t **out);
// Applies the fixed flags 1, 4, 16, 32 and then 8 that flags holds.
void ml_socket_set_flags(ml_socket_t *socket, uint32_t flags);

// Bytes moved, 0 at the end of the stream (read), -2 when the call would
// block (or TLS asks for a retry), -1 on an error (errno for plain sockets).
ssize_t ml_socket_read(ml_socket_t *socket, void *buffer, ssize_t n);
ssize_t ml_socket_write(ml_socket_t *socket, const void *bytes, ssize_t n);

// *available: at least one event within timeout_us (milliseconds granularity,
// rounded down). A secure socket holding decrypted bytes is readable at once.
ml_error_stack *ml_socket_wait_readable(ml_socket_t *socket, uint64_t timeout_us, bool *available);
ml_error_stack *ml_socket_wait_writable(ml_socket_t *socket, uint64_t timeout_us, bool *available);

// how: 0 read, 1 write, 2 both.
bool ml_socket_shutdown(ml_socket_t *socket, int how);

// TLS handshakes on the socket (see ml_secure_socket_connect/_accept).
ml_error_stack *ml_socket_secure_connect(ml_socket_t *socket, ml_secure_socket_ctx_t *context,
                                         const char *expected_host, uint64_t timeout_us);
ml_error_stack *ml_socket_secure_accept(ml_socket_t *socket, ml_secure_socket_ctx_t *context,
                                        uint64_t timeout_us);
ml_error_stack *ml_socket_unsecure(ml_socket_t *socket);

bool ml_socket_is_secure(const ml_socket_t *socket);
int ml_socket_get_fd(const ml_socket_t *socket);
ml_socket_addr_t *ml_socket_get_local_addr(const ml_socket_t *socket);
ml_socket_addr_t *ml_socket_get_remote_addr(const ml_socket_t *socket);
// Ends TLS when still running, frees the addresses, closes the descriptor.
void ml_socket_close(ml_socket_t *socket);
void ml_socket_check(const ml_socket_t *socket);
