// Poll sets: see ml_socket_poll.h.
#include "common/network/ml_socket_poll.h"

#include <errno.h>
#include <poll.h>

#include "common/containers/array.h"
#include "common/network/ml_socket.h"
#include "common/network/net_wait.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// The set keeps two parallel arrays: index i in members and in fds is the same descriptor. Every
// append and removal must be done on both, or readiness would be credited to the wrong member.
ml_socket_poll_member_t *member_at(const ml_socket_poll_t *set, uint64_t i) {
    return static_cast<ml_socket_poll_member_t *>(array_get(set->members, i));
}

pollfd *fd_at(const ml_socket_poll_t *set, uint64_t i) {
    return static_cast<pollfd *>(array_get(set->fds, i));
}

// The descriptor named by exactly one of socket and fd.
int descriptor_of(ml_socket_t *socket, int fd, const char *message) {
    // An fd of -1 stands for "not given", which is how the socket variants call the shared
    // helpers.
    if (socket != nullptr && fd != -1) {
        ML_FAIL("%s", message);
        return -1;
    }
    if (socket == nullptr && fd == -1) {
        ML_FAIL("%s", message);
        return -1;
    }
    // The descriptor is asked of the socket object, so a socket must still exist when it is
    // removed, enabled or disabled.
    int d = socket != nullptr ? ml_socket_get_fd(socket) : fd;
    return d;
}

// Linear search by descriptor, the key of the set; *index is written only on a match.
bool find(const ml_socket_poll_t *set, int fd, uint64_t *index) {
    uint64_t n = array_get_length(set->members);
    for (uint64_t i = 0; i < n; ++i) {
        if (member_at(set, i)->fd == fd) {
            *index = i;
            return true;
        }
    }
    return false;
}

void add(ml_socket_poll_t *set, ml_socket_t *socket, int fd, void *user_data) {
    ml_socket_poll_check(set);
    int d = descriptor_of(socket, fd, "Must supply exactly one of p_socket and os_socket.");
    if (d < 0) {
        ML_FAIL("os_socket contains invalid handle: %d.", d);
        return;
    }
    uint64_t i = 0;
    // Adding a descriptor again changes nothing: the first user_data and interest stay. Giving it
    // under another socket object, or once as a socket and once as a bare fd, is a failure.
    if (find(set, d, &i)) {
        if (member_at(set, i)->socket != socket) ML_FAIL("Inconsistent p_pollstate.");
        return;
    }
    ml_socket_poll_member_t m{ML_SOCKET_POLL_MEMBER_MAGIC1, socket, d, 0, user_data,
                              ML_SOCKET_POLL_MEMBER_MAGIC2};
    // A new member starts with no interest, so reads and writes are not reported until an enable
    // call sets events.
    pollfd p{d, 0, 0};
    array_append(set->members, &m);
    array_append(set->fds, &p);
}

void remove(ml_socket_poll_t *set, ml_socket_t *socket, int fd) {
    ml_socket_poll_check(set);
    int d = descriptor_of(socket, fd, "Must supply exactly one of p_socket and os_socket.");
    uint64_t i = 0;
    // Removing something that isn't in the set is silently accepted, unlike enabling or disabling
    // it.
    if (d < 0 || !find(set, d, &i)) return;
    ml_socket_poll_member_t *m = member_at(set, i);
    // Marked dead while m still points at the member, before the array drops it.
    m->magic1 = ML_SOCKET_POLL_MEMBER_DEAD1;
    m->magic2 = ML_SOCKET_POLL_MEMBER_DEAD2;
    array_remove(set->members, i);
    array_remove(set->fds, i);
}

void change(ml_socket_poll_t *set, ml_socket_t *socket, int fd, uint32_t flags, bool enable) {
    ml_socket_poll_check(set);
    // Only the read and write bits may be asked for. Errors need no request, since poll reports
    // them regardless of events.
    if (flags > 3) {
        ML_FAIL("Illegal poll operation(s)");
        return;
    }
    int d = descriptor_of(socket, fd, "Must supply exactly one of p_socket or os_socket.");
    uint64_t i = 0;
    if (d < 0 || !find(set, d, &i)) {
        ML_FAIL(enable ? "Attempt to enable non-existent socket in ml_socket_poll_t."
                       : "Attempt to disable non-existent socket in ml_socket_poll_t.");
        return;
    }
    ml_socket_poll_member_t *m = member_at(set, i);
    // The same descriptor must be named the way it was added, by the same socket object or as a
    // bare fd.
    if (m->socket != socket) {
        ML_FAIL("Inconsistent p_pollstate.");
        return;
    }
    // Enable adds bits and disable clears them, leaving the other direction as it was. For
    // example, disabling write on a member with both keeps read.
    m->interest = enable ? (m->interest | flags) : (m->interest & ~flags);
    pollfd *p = fd_at(set, i);
    // events is rebuilt in full from interest, so the two can't drift apart.
    p->events = short(((m->interest & ML_SOCKET_POLL_READ) ? POLLIN : 0) |
                      ((m->interest & ML_SOCKET_POLL_WRITE) ? POLLOUT : 0));
}

}  // namespace

void ml_socket_poll_check(const ml_socket_poll_t *set) {
    if (set == nullptr) {
        ML_FAIL("Socket poll object is NULL");
        return;
    }
    if (set->magic1 != ML_SOCKET_POLL_MAGIC1) ML_FAIL("Invalid socket_poll magic number 1");
    if (set->magic2 != ML_SOCKET_POLL_MAGIC2) ML_FAIL("Invalid socket_poll magic number 2");
}

ml_socket_poll_t *ml_socket_poll_create() {
    auto *set = static_cast<ml_socket_poll_t *>(mb_allocate(sizeof(ml_socket_poll_t)));
    set->magic1 = ML_SOCKET_POLL_MAGIC1;
    set->members = array_create(sizeof(ml_socket_poll_member_t));
    set->fds = array_create(sizeof(pollfd));
    set->magic2 = ML_SOCKET_POLL_MAGIC2;
    return set;
}

// Frees only the set and its arrays; the sockets, descriptors and user_data remain the caller's.
void ml_socket_poll_destroy(ml_socket_poll_t *set) {
    if (set == nullptr) return;
    ml_socket_poll_check(set);
    array_destroy(set->members);
    array_destroy(set->fds);
    set->magic1 = ML_SOCKET_POLL_DEAD1;
    set->magic2 = ML_SOCKET_POLL_DEAD2;
    mb_free(set);
}

void ml_socket_poll_add_socket(ml_socket_poll_t *set, ml_socket_t *socket, void *user_data) {
    add(set, socket, -1, user_data);
}
void ml_socket_poll_add_fd(ml_socket_poll_t *set, int fd, void *user_data) {
    // Caught here because -1 would reach the helper as "no descriptor given".
    if (fd < 0) {
        ML_FAIL("os_socket contains invalid handle: %d.", fd);
        return;
    }
    add(set, nullptr, fd, user_data);
}
void ml_socket_poll_remove_socket(ml_socket_poll_t *set, ml_socket_t *socket) {
    remove(set, socket, -1);
}
void ml_socket_poll_remove_fd(ml_socket_poll_t *set, int fd) {
    if (fd < 0) return;
    remove(set, nullptr, fd);
}
void ml_socket_poll_enable_socket(ml_socket_poll_t *set, ml_socket_t *socket, uint32_t flags) {
    change(set, socket, -1, flags, true);
}
void ml_socket_poll_enable_fd(ml_socket_poll_t *set, int fd, uint32_t flags) {
    change(set, nullptr, fd, flags, true);
}
void ml_socket_poll_disable_socket(ml_socket_poll_t *set, ml_socket_t *socket, uint32_t flags) {
    change(set, socket, -1, flags, false);
}
void ml_socket_poll_disable_fd(ml_socket_poll_t *set, int fd, uint32_t flags) {
    change(set, nullptr, fd, flags, false);
}

// Fills revents for ml_socket_poll_next to hand out. A negative timeout waits without limit and
// zero only looks; a timeout is no error, just *available false.
ml_error_stack *ml_socket_poll_wait(ml_socket_poll_t *set, int timeout_ms, bool *available) {
    ml_socket_poll_check(set);
    *available = false;
    uint64_t n = array_get_length(set->fds);
    // Drops results the caller did not collect after the previous wait, so they can't be reported
    // as new.
    for (uint64_t i = 0; i < n; ++i) fd_at(set, i)->revents = 0;
    // An empty set still sleeps for a positive timeout, which keeps a polling loop from spinning.
    // With a negative one it returns at once, as no event could ever end the wait.
    if (n == 0) {
        if (timeout_ms > 0) poll(nullptr, 0, timeout_ms);
        return nullptr;
    }
    // poll needs its entries in one contiguous block, which is why they are kept apart from the
    // members.
    auto *fds = static_cast<pollfd *>(array_get_data(set->fds));
    // An interrupted wait goes on with the time left.
    uint64_t end = net_now_us() + uint64_t(timeout_ms > 0 ? timeout_ms : 0) * 1000;
    int wait_ms = timeout_ms;
    int r = 0;
    for (;;) {
        r = poll(fds, nfds_t(n), wait_ms);
        if (r >= 0 || errno != EINTR) break;
        // Only a positive timeout is shortened: a 500 ms wait interrupted after 120,400 us goes on
        // with 379,600 / 1000 = 379 ms. Past the deadline it becomes 0, a last look without
        // blocking. Zero and negative values are reused unchanged.
        if (timeout_ms > 0) {
            uint64_t now = net_now_us();
            wait_ms = now < end ? int((end - now) / 1000) : 0;
        }
    }
    if (r < 0) return ml_error_stack_create_socket_error("poll() or select() failed.");
    *available = r > 0;
    return nullptr;
}

// Hands out one ready member per call; call it after a wait until it returns false. Each call
// scans from the start and relies on clearing revents to move on, so an event is delivered once
// per wait.
bool ml_socket_poll_next(ml_socket_poll_t *set, ml_socket_t **socket, int *fd, uint32_t *ready,
                         void **user_data) {
    ml_socket_poll_check(set);
    if (socket == nullptr || fd == nullptr) {
        ML_FAIL("Must return exactly one of pp_socket or p_os_socket.");
        return false;
    }
    uint64_t n = array_get_length(set->fds);
    for (uint64_t i = 0; i < n; ++i) {
        pollfd *p = fd_at(set, i);
        short ev = p->revents;
        if (ev == 0) continue;
        // Cleared before the flags are worked out, so an entry skipped below isn't looked at again
        // either.
        p->revents = 0;
        // Several flags can be set together, for instance read and error, so callers should test
        // bits rather than compare values.
        uint32_t flags = ((ev & POLLIN) ? uint32_t(ML_SOCKET_POLL_READ) : 0u) |
                         ((ev & POLLOUT) ? uint32_t(ML_SOCKET_POLL_WRITE) : 0u) |
                         ((ev & (POLLERR | POLLNVAL)) ? uint32_t(ML_SOCKET_POLL_ERROR) : 0u);
        if (flags == 0) continue;  // a hang-up alone
        ml_socket_poll_member_t *m = member_at(set, i);
        *socket = m->socket;
        *fd = m->socket != nullptr ? -1 : m->fd;
        *ready = flags;
        if (user_data != nullptr) *user_data = m->user_data;
        return true;
    }
    return false;
}
