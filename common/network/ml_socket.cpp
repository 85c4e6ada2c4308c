// Socket objects: see ml_socket.h.
#include "common/network/ml_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/containers/hash_table.h"
#include "common/network/net_wait.h"
#include "common/runtime/low_log.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Creates, uses and closes stream socket objects, each owning a descriptor, its addresses and,
// once secured, a TLS connection. Connect, listen and accept build the object through new_socket;
// the secure calls then run a handshake over the same descriptor and fill the secure field. Read,
// write and the readable wait look at that field to choose between OpenSSL and plain system calls,
// and read and write report both in the same way: a count, 0, -1, or -2 for "try again". Closing
// takes the layers down in reverse, TLS first and the descriptor after it.
constexpr int kSendBuffer = 998400;
constexpr int kReceiveBuffer = 1048576;

// Best effort: the result is dropped, so a refused option goes unnoticed. Options that must take
// effect go through apply_option, which reads them back.
void set_int_option(int fd, int level, int name, int value) {
    ml_retry_interrupted([&] { return setsockopt(fd, level, name, &value, sizeof value); });
}

void set_blocking(int fd, bool blocking) {
    int fl = ml_retry_interrupted([&] { return fcntl(fd, F_GETFL); });
    if (fl < 0) return;
    // Only the O_NONBLOCK bit changes and the other status flags are kept. When the mode is
    // already right, the second system call is saved.
    int want = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (want != fl) ml_retry_interrupted([&] { return fcntl(fd, F_SETFL, want); });
}

// One fixed option; failures are ignored.
void set_fixed_option(int fd, uint32_t flag) {
    switch (flag) {
    case ML_SOCKET_NODELAY: set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); break;
    case ML_SOCKET_REUSEADDR: set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); break;
    case ML_SOCKET_KEEPALIVE: set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); break;
    case ML_SOCKET_NONBLOCKING: set_blocking(fd, false); break;
    case ML_SOCKET_SNDBUF: set_int_option(fd, SOL_SOCKET, SO_SNDBUF, kSendBuffer); break;
    case ML_SOCKET_RCVBUF: set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer); break;
    default: ML_FAIL("Invalid socket option"); break;
    }
}

// Walks order rather than the bits of flags, so a set bit that is not in the table is ignored.
// count is given by hand at the calls and must follow the table's length.
void apply_fixed(int fd, uint32_t flags, const uint32_t *order, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (flags & order[i]) set_fixed_option(fd, order[i]);
}

// How the value read back is compared with the value set: as true or false, as a doubled buffer
// size, or exactly.
enum class Check { boolean, buffer, equal };

// Sets and reads back one entry of the option table.
ml_error_stack *apply_option(int fd, uint32_t id, uint32_t value) {
    int level = SOL_SOCKET, name = 0;
    Check check = Check::equal;
    switch (id) {
    case ML_SOCKET_OPT_NONE: return nullptr;
    case ML_SOCKET_OPT_NODELAY: level = IPPROTO_TCP; name = TCP_NODELAY; check = Check::boolean; break;
    case ML_SOCKET_OPT_REUSEADDR: name = SO_REUSEADDR; check = Check::boolean; break;
    case ML_SOCKET_OPT_KEEPALIVE: name = SO_KEEPALIVE; check = Check::boolean; break;
    // Not a setsockopt option, so it goes through fcntl. It is not read back, and value plays no
    // part: the entry being there switches it on.
    case ML_SOCKET_OPT_NONBLOCKING: set_fixed_option(fd, ML_SOCKET_NONBLOCKING); return nullptr;
    case ML_SOCKET_OPT_SNDBUF: name = SO_SNDBUF; check = Check::buffer; break;
    case ML_SOCKET_OPT_RCVBUF: name = SO_RCVBUF; check = Check::buffer; break;
    case ML_SOCKET_OPT_KEEPCNT: level = IPPROTO_TCP; name = TCP_KEEPCNT; break;
    case ML_SOCKET_OPT_KEEPIDLE: level = IPPROTO_TCP; name = TCP_KEEPIDLE; break;
    case ML_SOCKET_OPT_KEEPINTVL: level = IPPROTO_TCP; name = TCP_KEEPINTVL; break;
    default: ML_FAIL("Invalid socket option"); return nullptr;
    }
    int v = int(value);
    if (ml_retry_interrupted([&] { return setsockopt(fd, level, name, &v, sizeof v); }) != 0)
        return ml_error_stack_create(ml_os_error_code(errno), "Failed to set socket option: %d", name);
    int got = 0;
    socklen_t len = sizeof got;
    if (ml_retry_interrupted([&] { return getsockopt(fd, level, name, &got, &len); }) != 0)
        return ml_error_stack_create(ml_os_error_code(errno), "Failed to get socket option: %d", name);
    switch (check) {
    case Check::boolean:
        // Only zero against non-zero counts: a value of 5 that reads back as 1 passes.
        if ((got != 0) != (v != 0))
            return ml_error_stack_create(ML_ERROR_NETWORK,
                                         "Failed to verify boolean socket option: %d, expected %d, got %d",
                                         name, v, got);
        break;
    case Check::buffer:
        // Linux doubles the size it is given to make room for its own bookkeeping, so 65536 must
        // read back as 131072. A request cut down by the system limit fails here. The 64-bit
        // arithmetic keeps the doubling from overflowing.
        if (int64_t(got) != 2 * int64_t(v))
            return ml_error_stack_create(ML_ERROR_NETWORK,
                                         "Failed to verify buffer socket option: %d, expected %d, got %d",
                                         name, 2 * v, got);
        break;
    case Check::equal:
        if (got != v)
            return ml_error_stack_create(ML_ERROR_NETWORK,
                                         "Failed to verify socket option: %d, expected %d, got %d",
                                         name, v, got);
        break;
    }
    return nullptr;
}

// Keys and values of the table point to uint32_t. The first failure ends the walk and leaves the
// options before it set; a null table means no options.
ml_error_stack *apply_options(int fd, hash_table *options) {
    if (options == nullptr) return nullptr;
    uint64_t index = 0;
    hash_table_iterate_first(options, &index);
    for (;;) {
        void *value = nullptr;
        const void *key = hash_table_iterate_next(options, &index, &value);
        if (key == nullptr) return nullptr;
        ml_error_stack *e = apply_option(fd, *static_cast<const uint32_t *>(key),
                                         *static_cast<const uint32_t *>(value));
        if (e != nullptr) return e;
    }
}

// The format needs one %s for the system's text. The number is an argument because connect_one's
// result comes from SO_ERROR and not from errno.
ml_error_stack *os_error(int number, const char *format) {
    return ml_error_stack_create(ml_os_error_code(number), format, ml_os_error_text(number));
}

// The object takes over fd and both addresses, and ml_socket_close releases them. remote is null
// for a listening socket.
ml_socket_t *new_socket(int fd, ml_socket_addr_t *remote, ml_socket_addr_t *local, uint32_t flags) {
    auto *s = static_cast<ml_socket_t *>(mb_allocate(sizeof(ml_socket_t)));
    s->magic1 = ML_SOCKET_MAGIC1;
    s->fd = fd;
    s->secure = nullptr;
    s->remote = remote;
    s->local = local;
    s->flags = flags;
    s->magic2 = ML_SOCKET_MAGIC2;
    return s;
}

ml_error_stack *local_address(int fd, ml_socket_addr_t **out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (ml_retry_interrupted([&] { return getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len); }) != 0)
        return os_error(errno, "getsockname failed: %s");
    return ml_socket_addr_create(reinterpret_cast<sockaddr *>(&ss), len, out);
}

// Connects fd to address; the result is the connect's own error number (0
// on success), or an error stack for termination and poll failures.
ml_error_stack *connect_one(int fd, const sockaddr *address, socklen_t length, uint64_t deadline,
                            int *result) {
    *result = 0;
    // Non-blocking, so that the wait below, and not the kernel's own connect timeout, decides how
    // long this takes. The descriptor is left that way; ml_socket_connect_addr sets the final
    // mode.
    set_blocking(fd, false);
    errno = 0;
    if (connect(fd, address, length) == 0) return nullptr;
    // An interrupted connect also goes on in the background. Calling it again would give EALREADY,
    // so EINTR joins EINPROGRESS here instead of being retried like the other calls.
    if (errno != EINPROGRESS && errno != EINTR) {
        *result = errno;
        return nullptr;
    }
    // The connection goes on in the background: wait for it to finish.
    int ready = 0;
    ml_error_stack *e = net_wait_sliced(fd, POLLOUT, deadline, &ready);
    if (e != nullptr) return e;
    if (ready == 0) {
        *result = ETIMEDOUT;
        return nullptr;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended, not that it worked. SO_ERROR holds the
    // outcome, for example ECONNREFUSED, or 0 when connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    *result = err;
    return nullptr;
}

// Must run before anything else can change errno. The -2 for "not now" matches what the secure
// read and write store.
ssize_t plain_result(ssize_t n) {
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
}

ml_error_stack *wait_for(ml_socket_t *s, short events, uint64_t timeout_us, bool *available) {
    ml_socket_check(s);
    if (available == nullptr) {
        ML_FAIL("p_available cannot be NULL.");
        return nullptr;
    }
    *available = false;
    // OpenSSL may already hold decrypted bytes from a record it has read. The descriptor then
    // shows nothing new, and poll would wait for data that has already arrived.
    if (events == POLLIN && s->secure != nullptr && ml_secure_socket_pending(s->secure)) {
        *available = true;
        return nullptr;
    }
    uint64_t end = net_now_us() + timeout_us;
    uint64_t left_ms = timeout_us / 1000;
    for (;;) {
        // poll takes an int of milliseconds, so longer waits are cut into pieces of about 24.8
        // days. The division rounds down: 1500 us waits 1 ms, and 999 us only looks without
        // waiting.
        int ms = left_ms > uint64_t(INT_MAX) ? INT_MAX : int(left_ms);
        pollfd p{s->fd, events, 0};
        int r = poll(&p, 1, ms);
        // poll also returns a positive count for a hang-up or an error on the descriptor, so
        // available means that the next call will not block, not that it will succeed.
        if (r > 0) {
            *available = true;
            return nullptr;
        }
        uint64_t now = net_now_us();
        // A poll that ran its full time ends the wait when it covered all that was left. Only a
        // wait longer than INT_MAX milliseconds goes round again, until end is reached.
        if (r == 0 && (left_ms <= uint64_t(INT_MAX) || now >= end)) return nullptr;
        if (r < 0 && errno != EINTR) return ml_error_stack_create_errno("Error waiting on socket.");
        // Interrupted (or a wait longer than one poll): go on with the time left.
        left_ms = now < end ? (end - now) / 1000 : 0;
    }
}

// ML_SOCKET_NONBLOCKING is left out because the connect needs its own mode first; the flag is
// applied once the connection stands.
const uint32_t kConnectOrder[] = {ML_SOCKET_NODELAY, ML_SOCKET_KEEPALIVE, ML_SOCKET_SNDBUF,
                                  ML_SOCKET_RCVBUF};
const uint32_t kListenOrder[] = {ML_SOCKET_NODELAY, ML_SOCKET_REUSEADDR, ML_SOCKET_KEEPALIVE,
                                 ML_SOCKET_SNDBUF, ML_SOCKET_RCVBUF};
const uint32_t kAcceptOrder[] = {ML_SOCKET_NODELAY, ML_SOCKET_KEEPALIVE, ML_SOCKET_SNDBUF,
                                 ML_SOCKET_RCVBUF, ML_SOCKET_NONBLOCKING};

}  // namespace

// Also catches a pointer used after ml_socket_close, which overwrites both magic values before it
// frees the memory.
void ml_socket_check(const ml_socket_t *s) {
    if (s == nullptr) {
        ML_FAIL("Socket object is NULL");
        return;
    }
    if (s->magic1 != ML_SOCKET_MAGIC1) ML_FAIL("Invalid socket magic number 1");
    if (s->magic2 != ML_SOCKET_MAGIC2) ML_FAIL("Invalid socket magic number 2");
}

ml_error_stack *ml_socket_connect(const char *host, uint32_t port, uint32_t flags,
                                  hash_table *options, uint64_t timeout_us, ml_socket_t **out) {
    *out = nullptr;
    ml_socket_addr_t *addresses = nullptr;
    ml_error_stack *e = ml_socket_addr_resolve(host, port, &addresses);
    if (e != nullptr) return e;
    // The resolved list is handed over here: ml_socket_connect_addr destroys it on success and on
    // failure.
    return ml_socket_connect_addr(addresses, flags, options, timeout_us, out);
}

// Tries the addresses in turn until one connects, and takes ownership of the list.
ml_error_stack *ml_socket_connect_addr(ml_socket_addr_t *addresses, uint32_t flags,
                                       hash_table *options, uint64_t timeout_us,
                                       ml_socket_t **out) {
    *out = nullptr;
    ml_socket_addr_check(addresses);
    // One deadline covers the whole list. With a timeout of 3 s, a first address that uses up 2 s
    // leaves 1 s for the others.
    uint64_t deadline = timeout_us != 0 ? net_now_us() + timeout_us : 0;
    // Failures of single addresses are collected here and returned only if none connects; a later
    // success drops them.
    ml_error_stack *noted = nullptr;
    int fd = -1;
    for (bool more = true; more; more = ml_socket_addr_next(addresses)) {
        const sockaddr *sa = ml_socket_addr_sockaddr(addresses);
        socklen_t sa_len = ml_socket_addr_length(addresses);
        fd = ml_retry_interrupted([&] {
            return socket(sa->sa_family, ml_socket_addr_socktype(addresses) | SOCK_CLOEXEC,
                          ml_socket_addr_protocol(addresses));
        });
        if (fd < 0) {
            noted = ml_error_stack_keep_first(noted, os_error(errno, "Error creating client socket: %s."));
            continue;
        }
        apply_fixed(fd, flags, kConnectOrder, 4);
        ml_error_stack *e = apply_options(fd, options);
        int result = 0;
        if (e == nullptr) e = connect_one(fd, sa, sa_len, deadline, &result);
        // A refused option, a request to stop or a failed poll ends the whole call. Only failures
        // to create or connect a socket move on to the next address.
        if (e != nullptr) {
            close(fd);
            ml_error_stack_drop(noted);
            ml_socket_addr_destroy(addresses);
            return e;
        }
        if (result == 0) break;
        noted = ml_error_stack_keep_first(noted, os_error(result, "Error connecting socket: %s."));
        close(fd);
        // Marks that no connection stands, which is what the test after the loop looks at.
        fd = -1;
        // The kernel can report ETIMEDOUT for one address while time is left, so the clock decides
        // whether the rest are still tried.
        if (result == ETIMEDOUT && deadline != 0 && net_now_us() >= deadline) break;
    }
    if (fd < 0) {
        ml_socket_addr_destroy(addresses);
        if (noted == nullptr)
            noted = ml_error_stack_create(ML_ERROR_NETWORK, "Error connecting socket: %s.",
                                          "no address to connect to");
        return noted;
    }
    ml_error_stack_drop(noted);
    set_blocking(fd, (flags & ML_SOCKET_NONBLOCKING) == 0);
    ml_socket_addr_t *remote = nullptr;
    // The loop was left before moving on, so the list still stands at the address that connected.
    // It is read here, before the list is destroyed.
    ml_error_stack *e = ml_socket_addr_create(ml_socket_addr_sockaddr(addresses),
                                              ml_socket_addr_length(addresses), &remote);
    ml_socket_addr_destroy(addresses);
    ml_socket_addr_t *local = nullptr;
    if (e == nullptr) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (ml_retry_interrupted([&] { return getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len); }) != 0) {
            e = os_error(errno, "getsockname failed: %s");
        } else {
            e = ml_socket_addr_create(reinterpret_cast<sockaddr *>(&ss), len, &local);
            if (e != nullptr) {
                ml_error_stack_push(e, "ml_socket_addr_create failed on already  connected socket.");
                ml_error_stack_set_code(e, ML_ERROR_NETWORK);
            }
        }
    }
    if (e != nullptr) {
        ml_socket_addr_destroy(remote);
        close(fd);
        return e;
    }
    *out = new_socket(fd, remote, local, flags);
    return nullptr;
}

ml_error_stack *ml_socket_listen(const char *host, uint32_t port, uint32_t backlog,
                                 uint32_t flags, ml_socket_t **out) {
    *out = nullptr;
    if (port > 65535)
        return ml_error_stack_create(-1, "Port (%lu) not in [0,65535]", static_cast<unsigned long>(port));
    // An empty queue is refused, while port 0 passes the check above and lets the system pick a
    // port.
    if (backlog == 0) return ml_error_stack_create(-1, "Queuelen == 0.");
    ml_socket_addr_t *address = nullptr;
    ml_error_stack *e = ml_socket_addr_resolve_passive(host, port, &address);
    if (e != nullptr) return e;
    const sockaddr *sa = ml_socket_addr_sockaddr(address);
    int fd = ml_retry_interrupted([&] {
        return socket(sa->sa_family, ml_socket_addr_socktype(address) | SOCK_CLOEXEC,
                      ml_socket_addr_protocol(address));
    });
    // From here each step runs only while e is null, so all failures meet in one clean-up below.
    if (fd < 0) e = os_error(errno, "Error creating server socket: %s.");
    if (e == nullptr) {
        // SO_REUSEADDR has an effect on bind only if it is set beforehand, so the options go
        // first.
        apply_fixed(fd, flags, kListenOrder, 5);
        if (ml_retry_interrupted([&] { return bind(fd, sa, ml_socket_addr_length(address)); }) != 0)
            e = os_error(errno, "Error binding socket: %s.");
    }
    int queue = backlog > uint32_t(INT_MAX) ? INT_MAX : int(backlog);
    if (e == nullptr && ml_retry_interrupted([&] { return listen(fd, queue); }) != 0)
        e = os_error(errno, "Error listening on socket: %s.");
    ml_socket_addr_destroy(address);
    ml_socket_addr_t *local = nullptr;
    // Read after bind, so with port 0 the object shows the port that the system picked and not 0.
    if (e == nullptr) e = local_address(fd, &local);
    if (e != nullptr) {
        if (fd >= 0) close(fd);
        return e;
    }
    *out = new_socket(fd, nullptr, local, flags);
    return nullptr;
}

// On a non-blocking listener with nobody waiting this returns an error built from EAGAIN; there is
// no -2 as in the read. The new socket is plain until ml_socket_secure_accept has run.
ml_error_stack *ml_socket_accept(ml_socket_t *listener, uint32_t flags, ml_socket_t **out) {
    ml_socket_check(listener);
    *out = nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ml_retry_interrupted([&] {
        // The kernel uses len both as the size of the buffer and to return the size of the
        // address, so it is set again for each try.
        len = sizeof ss;
        return accept4(listener->fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
    });
    if (fd < 0) return os_error(errno, "Error accepting socket connection: %s.");
    ml_socket_addr_t *remote = nullptr;
    ml_socket_addr_t *local = nullptr;
    ml_error_stack *e = ml_socket_addr_create(reinterpret_cast<sockaddr *>(&ss), len, &remote);
    if (e == nullptr) {
        sockaddr_storage ls{};
        socklen_t llen = sizeof ls;
        if (ml_retry_interrupted([&] { return getsockname(fd, reinterpret_cast<sockaddr *>(&ls), &llen); }) != 0)
            e = os_error(errno, "Error getting local socket address: %s.");
        else
            e = ml_socket_addr_create(reinterpret_cast<sockaddr *>(&ls), llen, &local);
    }
    if (e != nullptr) {
        ml_socket_addr_destroy(remote);
        close(fd);
        return e;
    }
    ml_socket_t *s = new_socket(fd, remote, local, flags);
    // Linux does not pass O_NONBLOCK on from the listener, so the accepted descriptor starts out
    // blocking and gets its mode from flags here.
    ml_socket_set_flags(s, flags);
    *out = s;
    return nullptr;
}

// Switches options on only: a bit that is missing from flags leaves its option as it is.
void ml_socket_set_flags(ml_socket_t *s, uint32_t flags) {
    ml_socket_check(s);
    apply_fixed(s->fd, flags, kAcceptOrder, 5);
}

// Returns the bytes read, 0 at the end of the stream, -2 when nothing is available yet on a
// non-blocking socket, or -1 on failure.
ssize_t ml_socket_read(ml_socket_t *s, void *buffer, ssize_t n) {
    ml_socket_check(s);
    if (n < 0) {
        ML_FAIL("Length is negative.");
        return -1;
    }
    if (s->secure != nullptr) {
        int64_t result = -1;
        // The caller gets only the number, so the details of a TLS failure are dropped here. The
        // starting value of -1 is overwritten by the secure read.
        ml_error_stack_drop(ml_secure_socket_read(s->secure, buffer, uint64_t(n), &result));
        return ssize_t(result);
    }
    return plain_result(ml_retry_interrupted([&] { return read(s->fd, buffer, size_t(n)); }));
}

// A plain socket may take fewer bytes than asked, for instance 4096 of 10000; the caller must send
// the rest from there.
ssize_t ml_socket_write(ml_socket_t *s, const void *bytes, ssize_t n) {
    ml_socket_check(s);
    if (n < 0) {
        ML_FAIL("Length is negative.");
        return -1;
    }
    if (s->secure != nullptr) {
        int64_t result = -1;
        ml_error_stack_drop(ml_secure_socket_write(s->secure, bytes, uint64_t(n), &result));
        return ssize_t(result);
    }
    // Without MSG_NOSIGNAL, writing to a connection closed by the peer would raise SIGPIPE, which
    // ends the process by default. With it the write fails with EPIPE and gives -1.
    return plain_result(
        ml_retry_interrupted([&] { return send(s->fd, bytes, size_t(n), MSG_NOSIGNAL); }));
}

ml_error_stack *ml_socket_wait_readable(ml_socket_t *s, uint64_t timeout_us, bool *available) {
    return wait_for(s, POLLIN, timeout_us, available);
}

ml_error_stack *ml_socket_wait_writable(ml_socket_t *s, uint64_t timeout_us, bool *available) {
    return wait_for(s, POLLOUT, timeout_us, available);
}

// how takes the values of SHUT_RD, SHUT_WR and SHUT_RDWR, 0 to 2. It acts on the descriptor alone
// and sends no TLS close message, even on a secure socket.
bool ml_socket_shutdown(ml_socket_t *s, int how) {
    ml_socket_check(s);
    if (how < 0 || how > 2) {
        ML_FAIL("Unknown shutdown mode.");
        return false;
    }
    return ml_retry_interrupted([&] { return shutdown(s->fd, how); }) == 0;
}

// Runs the client handshake over the existing descriptor. On failure s->secure stays null and the
// descriptor stays open, so the caller still has to close the socket.
ml_error_stack *ml_socket_secure_connect(ml_socket_t *s, ml_secure_socket_ctx_t *context,
                                         const char *expected_host, uint64_t timeout_us) {
    ml_socket_check(s);
    ML_ASSERT(s->secure == nullptr, "Socket is already secure.");
    return ml_secure_socket_connect(s->fd, context, expected_host, timeout_us, &s->secure);
}

ml_error_stack *ml_socket_secure_accept(ml_socket_t *s, ml_secure_socket_ctx_t *context,
                                        uint64_t timeout_us) {
    ml_socket_check(s);
    ML_ASSERT(s->secure == nullptr, "Socket is already secure.");
    return ml_secure_socket_accept(s->fd, context, timeout_us, &s->secure);
}

// Ends TLS but keeps the descriptor open. On a plain socket it does nothing and returns null. The
// field is cleared even after an error, since the secure record has been freed by then.
ml_error_stack *ml_socket_unsecure(ml_socket_t *s) {
    ml_socket_check(s);
    ml_error_stack *e = ml_secure_socket_destroy(s->secure);
    s->secure = nullptr;
    return e;
}

bool ml_socket_is_secure(const ml_socket_t *s) {
    ml_socket_check(s);
    return s->secure != nullptr;
}

int ml_socket_get_fd(const ml_socket_t *s) {
    ml_socket_check(s);
    return s->fd;
}

// The address still belongs to the socket and is gone after ml_socket_close, so the caller must
// not destroy it.
ml_socket_addr_t *ml_socket_get_local_addr(const ml_socket_t *s) {
    ml_socket_check(s);
    return s->local;
}

// Borrowed like the local address, and null for a listening socket.
ml_socket_addr_t *ml_socket_get_remote_addr(const ml_socket_t *s) {
    ml_socket_check(s);
    return s->remote;
}

void ml_socket_close(ml_socket_t *s) {
    if (s == nullptr) return;
    ml_socket_check(s);
    // Comes before close, because the TLS close message still has to travel over the descriptor. A
    // peer that does not answer can make this wait for a while.
    if (s->secure != nullptr) ml_error_stack_drop(ml_secure_socket_destroy(s->secure));
    s->secure = nullptr;
    ml_socket_addr_destroy(s->remote);
    ml_socket_addr_destroy(s->local);
    s->remote = s->local = nullptr;
    // Not wrapped in a retry like the other calls: Linux has released the descriptor even when
    // close is interrupted, and a second close could hit a number that another thread has just
    // been given.
    if (close(s->fd) != 0) low_log_printf(6, nullptr, "Failed to close socket. %s", ml_os_error_text(errno));
    s->fd = -1;
    s->magic1 = ML_SOCKET_DEAD1;
    s->magic2 = ML_SOCKET_DEAD2;
    mb_free(s);
}
