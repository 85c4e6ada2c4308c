// Client/server connections: the read buffer, exact and timed reads,
// bounded writes, the deadline, the latched errors of each direction, TLS
// upgrade, and the in-memory byte pair that stands in for a socket.
#include "common/network/clientsv.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/network/ml_network_log.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/ml_socket_poll.h"
#include "common/network/net_wait.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

// One direction of an in-memory pair.
struct cs_pipe_queue {
    // Unread bytes run from position to the end of the vector; those before position have been
    // read already.
    std::vector<uint8_t> bytes;
    size_t position = 0;
    // Set on behalf of the writing end. Bytes queued earlier stay readable, and the reader sees
    // the end of the stream only after them.
    bool closed = false;
};

// Shared by both ends and freed by the last one destroyed. The mutex guards the queues and the
// count of ends; the single condition variable serves both directions, so a waiter must test its
// own queue again after waking.
struct cs_pipe {
    std::mutex mutex;
    std::condition_variable changed;
    cs_pipe_queue queue[2];  // queue[i]: bytes written by end i
    int ends = 2;
};

namespace {

// One set for the whole process. Each field falls back on its own: a null now uses dt_now(), a
// null terminating uses net_check_termination(), and a zero slice_us uses CS_WAIT_SLICE_US.
cs_hooks g_hooks = {nullptr, nullptr, 0};

dt_t hook_now() { return g_hooks.now != nullptr ? g_hooks.now() : dt_now(); }

bool hook_terminating() {
    if (g_hooks.terminating != nullptr) return g_hooks.terminating();
    // Termination is signalled by an error stack that belongs to this caller. Only its presence
    // matters, so it is destroyed at once.
    ml_error_stack *e = net_check_termination();
    if (e == nullptr) return false;
    ml_error_stack_destroy(e);
    return true;
}

uint64_t slice_us() { return g_hooks.slice_us != 0 ? g_hooks.slice_us : CS_WAIT_SLICE_US; }

// Used for measuring waits, because a change of the wall clock does not move it. Deadlines use
// hook_now() instead.
uint64_t monotonic_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

void cs_log(cs_t *cs, uint32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void cs_log(cs_t *cs, uint32_t level, const char *format, ...) {
    if (cs->log == nullptr || level < ml_network_log_get_level()) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line is passed through "%s", so a percent sign inside it is not taken as a
    // format again.
    ml_network_log_write(cs->log, level, "%s", line);
}

// Pushes the direction's entry and the peer text onto error (taking it) and
// latches it as the direction's first error, or pushes onto the latched one.
void latch(cs_t *cs, bool reading, ml_error_stack *error) {
    ml_error_stack_set_code(error, ML_ERROR_NETWORK);
    rope *peer = cs_peer_text(cs);
    ml_error_stack_push(error,
                        reading ? "Error reading network socket: %s."
                                : "Error writing data to network socket: %s.",
                        rope_cstr(peer));
    rope_destroy(peer);
    ml_error_stack **slot = reading ? &cs->read_error : &cs->write_error;
    if (*slot == nullptr) {
        *slot = error;
    } else {
        // The first error stays the base of the slot, and a later one is added to it as one entry
        // of text. The text is taken from error, so error is destroyed only after the push.
        ml_error_stack_push(*slot, "%s", ml_error_stack_text(error, 3));
        ml_error_stack_destroy(error);
    }
}

void latch_text(cs_t *cs, bool reading, const char *text) {
    latch(cs, reading, ml_error_stack_create(ML_ERROR_NETWORK, "%s", text));
}

// The raw link: socket or in-memory end.

// Waits up to timeout_us for the direction; *ready. Errors are returned.
ml_error_stack *link_wait(cs_t *cs, bool reading, uint64_t timeout_us, bool *ready) {
    // A null pipe marks a connection on a real socket; the rest of the function deals with the
    // in-memory pair.
    if (cs->pipe == nullptr) {
        return reading ? ml_socket_wait_readable(cs->socket, timeout_us, ready)
                       : ml_socket_wait_writable(cs->socket, timeout_us, ready);
    }
    // Writing to a pair appends to a vector and so has nothing to wait for.
    if (!reading) {
        *ready = true;
        return nullptr;
    }
    if (cs->position < cs->fill) {
        *ready = true;
        return nullptr;
    }
    cs_pipe *p = cs->pipe;
    // Each end reads what the other wrote: end 0 takes from queue[1] and end 1 from queue[0].
    cs_pipe_queue &q = p->queue[1 - cs->pipe_end];
    std::unique_lock<std::mutex> lock(p->mutex);
    // A closed queue counts as ready, so that the reader goes on to link_read() and gets its 0
    // instead of waiting out the time. With a zero timeout the state is only sampled.
    auto has = [&] { return q.position < q.bytes.size() || q.closed; };
    if (!has() && timeout_us > 0) p->changed.wait_for(lock, std::chrono::microseconds(timeout_us), has);
    *ready = has();
    return nullptr;
}

// n, 0 at the end of the stream, -1 error (errno), -2 would block.
int64_t link_read(cs_t *cs, void *buffer, uint64_t n) {
    if (cs->pipe == nullptr) return ml_socket_read(cs->socket, buffer, ssize_t(n));
    cs_pipe *p = cs->pipe;
    cs_pipe_queue &q = p->queue[1 - cs->pipe_end];
    std::lock_guard<std::mutex> lock(p->mutex);
    uint64_t have = q.bytes.size() - q.position;
    if (have == 0) return q.closed ? 0 : -2;
    if (n > have) n = have;
    memcpy(buffer, q.bytes.data() + q.position, n);
    q.position += n;
    // The vector is emptied only when fully read, so a partial read just moves position. With 10
    // bytes queued, a read of 4 leaves position at 4; a following read of 8 returns the remaining
    // 6 and clears the queue.
    if (q.position == q.bytes.size()) {
        q.bytes.clear();
        q.position = 0;
    }
    return int64_t(n);
}

int64_t link_write(cs_t *cs, const void *bytes, uint64_t n) {
    if (cs->pipe == nullptr) return ml_socket_write(cs->socket, bytes, ssize_t(n));
    cs_pipe *p = cs->pipe;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        cs_pipe_queue &q = p->queue[cs->pipe_end];
        // Fails like a broken socket pipe when this end has closed its direction or the other end
        // has been destroyed.
        if (q.closed || p->ends < 2) {
            errno = EPIPE;
            return -1;
        }
        const uint8_t *b = static_cast<const uint8_t *>(bytes);
        q.bytes.insert(q.bytes.end(), b, b + n);
    }
    // Called after the lock is released, so a woken reader does not run straight into the held
    // mutex.
    p->changed.notify_all();
    return int64_t(n);
}

// Raw read of at most n bytes (wanted: what the caller still needs, for
// the time-out text): n, 0 at the end, -1 on an error.
int64_t raw_read(cs_t *cs, void *buffer, uint64_t n, uint64_t wanted) {
    ML_ASSERT(n >= 1, "Length is non-positive");
    uint32_t not_ready = 0, loops = 0;
    // The waits of every read since this end last wrote count against the
    // read time-out together: it bounds the whole reply.
    uint64_t &waited_us = cs->reply_waited_us;
    // A read is tried first; the wait comes only when it would block.
    bool attempt = true;
    // The first pass reads at once; a would-block result sends the later passes through the wait.
    // Waiting goes in slices so that the deadline and termination are looked at between them, even
    // when no read time-out is set.
    for (;;) {
        ++loops;
        if (!attempt) {
            bool ready = false;
            uint64_t slice = slice_us();
            if (cs->read_timeout_ms != 0) {
                uint64_t limit = cs->read_timeout_ms * 1000;
                // Checked before a wait and not after it, so data that arrives during the last
                // slice is still read. Since a read is tried first, bytes already there are
                // delivered even when the limit is used up.
                if (waited_us >= limit) {
                    rope *peer = cs_peer_text(cs);
                    ml_error_stack *e = ml_error_stack_create(
                        ML_ERROR_NETWORK, "Timeout after %lu(ms) reading %lu bytes from network socket: %s.",
                        (unsigned long)cs->read_timeout_ms, (unsigned long)wanted, rope_cstr(peer));
                    rope_destroy(peer);
                    // Stored directly instead of through latch(), since the text already names the
                    // peer. An earlier read error is kept and this one dropped.
                    if (cs->read_error == nullptr)
                        cs->read_error = e;
                    else
                        ml_error_stack_destroy(e);
                    return -1;
                }
                // The last slice is cut to what is left: with a 500 ms time-out and 450000
                // microseconds already waited, at most 50000 more are spent.
                if (limit - waited_us < slice) slice = limit - waited_us;
            }
            uint64_t started = monotonic_us();
            ml_error_stack *e = link_wait(cs, true, slice, &ready);
            // Time is counted whether or not data came. The sum lives in the connection, so it
            // carries over to the next read until cs_write() makes progress and resets it.
            waited_us += monotonic_us() - started;
            if (e != nullptr) {
                latch(cs, true, e);
                return -1;
            }
            if (cs_deadline_passed(cs)) {
                latch_text(cs, true, "connection terminated");
                return -1;
            }
            if (!ready) {
                ++not_ready;
                continue;
            }
        }
        // From here on another pass has to wait first; otherwise a link without data would be
        // polled in a tight loop.
        attempt = false;
        int64_t got = link_read(cs, buffer, n);
        cs_log(cs, 0,
               "[raw_read()] Attempted to read %li bytes, actually read %li bytes after %u times not "
               "ready. Looped %u times.",
               long(n), long(got), not_ready, loops);
        if (got == -2) continue;
        if (got > 0) {
            cs->total_rx += uint64_t(got);
            return got;
        }
        // The end of the stream is latched as a read error too. This call returns 0, but later
        // calls to cs_read() find the error and return -1.
        if (got == 0) {
            latch_text(cs, true, "Socket has been closed at remote.");
            return 0;
        }
        latch(cs, true, ml_error_stack_create(ML_ERROR_NETWORK, "%s", strerror(errno)));
        return -1;
    }
}

// One buffered step: hands out at most n bytes; 0 / -1 as raw_read.
int64_t buffered_read(cs_t *cs, uint8_t *buffer, uint64_t n, uint64_t *handed) {
    *handed = 0;
    // Bytes left in the buffer go out before the link is touched, which keeps the stream in order.
    // They are recorded in *handed at once, because the raw read below may fail and its return
    // value then says nothing of them.
    uint64_t have = cs->fill - cs->position;
    uint64_t take = have < n ? have : n;
    if (take > 0) {
        if (buffer != nullptr) memcpy(buffer, cs->buffer + cs->position, take);
        cs->position += take;
        *handed = take;
    }
    uint64_t rest = n - take;
    if (rest == 0) return int64_t(take);
    // A remainder of at least a whole buffer goes straight into the caller's memory, saving a
    // copy. With a null buffer the bytes are to be discarded, so they take the route through the
    // connection's own buffer.
    if (rest >= CS_BUFFER_SIZE && buffer != nullptr) {
        int64_t got = raw_read(cs, buffer + take, rest, rest);
        if (got <= 0) return got;
        *handed += uint64_t(got);
        return int64_t(take) + got;
    }
    // Nothing is lost by the reset: a remainder exists only when the buffer has just been drained.
    cs->position = cs->fill = 0;
    // Asks for a full buffer instead of just the remainder, and keeps the surplus for the next
    // read. If 4 bytes were buffered, 10 are wanted and 20 arrive, 6 are copied, position becomes
    // 6, fill is 20 and the result is 10.
    int64_t got = raw_read(cs, cs->buffer, CS_BUFFER_SIZE, rest);
    if (got <= 0) return got;
    cs->fill = uint64_t(got);
    uint64_t more = uint64_t(got) < rest ? uint64_t(got) : rest;
    if (buffer != nullptr) memcpy(buffer + take, cs->buffer, more);
    cs->position = more;
    *handed += more;
    return int64_t(take + more);
}

// Feeds the input stream one byte per 'C' action through cs_read(). An error latched in either
// direction ends the stream, as does a read that yields no byte; 'z' and 'q' are answered with 0.
int is_source(void *context, char action, uintptr_t) {
    cs_t *cs = static_cast<cs_t *>(context);
    if (action == 'C') {
        if (cs->read_error != nullptr || cs->write_error != nullptr) return IS_END;
        uint8_t c;
        if (cs_read(cs, &c, 1) < 1) return IS_END;
        return c;
    }
    if (action == 'Y') ML_FAIL("Attempt to send message to netstream.");
    if (action == 'z' || action == 'q') return 0;
    ML_FAIL("Bad action.");
    return 0;
}

// The sink returns nothing, so a failed write shows only in the latched write error, and output
// after it is dropped. Empty chunks are filtered out because cs_write() asserts a length above
// zero.
void os_sink(void *object, const void *bytes, uint64_t length) {
    cs_t *cs = static_cast<cs_t *>(object);
    if (length == 0 || cs->read_error != nullptr || cs->write_error != nullptr) return;
    cs_write(cs, bytes, int64_t(length));
}

// The destination must have room for CS_ADDRESS_TEXT bytes; longer text is cut and null becomes an
// empty string.
void copy_text(char *to, const char *from) {
    snprintf(to, CS_ADDRESS_TEXT, "%s", from != nullptr ? from : "");
}

// When the host or port lookup fails, text is left untouched, so the empty string set by
// from_socket() remains and cs_peer_text() prints its error form.
bool address_of(const ml_socket_addr_t *a, char *text, uint16_t *port, bool *ipv6) {
    if (a == nullptr) return false;
    rope *r = rope_create(0);
    ml_error_stack *e = ml_socket_addr_host_text(a, r);
    if (e == nullptr) e = ml_socket_addr_port(a, port);
    bool ok = e == nullptr;
    ml_error_stack_drop(e);
    if (ok) copy_text(text, rope_cstr(r));
    rope_destroy(r);
    if (ipv6 != nullptr) *ipv6 = ml_socket_addr_family(a) == AF_INET6;
    return ok;
}

cs_t *from_socket(ml_socket_t *s, uint64_t write_timeout_ms, ml_log *log) {
    char local[CS_ADDRESS_TEXT] = "", remote[CS_ADDRESS_TEXT] = "";
    uint16_t lport = 0, rport = 0;
    address_of(ml_socket_get_local_addr(s), local, &lport, nullptr);
    address_of(ml_socket_get_remote_addr(s), remote, &rport, nullptr);
    cs_t *cs = cs_create(s, local, lport, remote, rport, write_timeout_ms, log);
    bool v6 = false;
    uint16_t ignored;
    char ignored_text[CS_ADDRESS_TEXT];
    // cs_create() judges IPv6 by a colon in the address text; where the remote address can be
    // read, the socket's address family replaces that.
    if (address_of(ml_socket_get_remote_addr(s), ignored_text, &ignored, &v6)) cs->remote_ipv6 = v6;
    return cs;
}

}  // namespace

void cs_set_hooks(const cs_hooks *hooks) {
    // The hooks are copied, so the caller's structure need not live on. Null restores the
    // defaults.
    g_hooks = hooks != nullptr ? *hooks : cs_hooks{nullptr, nullptr, 0};
}

void cs_check(const cs_t *cs) {
    ML_ASSERT(cs != nullptr, "NULL.");
    ML_ASSERT(cs->magic1 == CS_MAGIC1, "Magic1.");
    ML_ASSERT(cs->magic2 == CS_MAGIC2, "Magic2.");
}

// The connection takes over the socket, which cs_destroy() closes. A null socket is allowed and is
// what the in-memory pair uses.
cs_t *cs_create(ml_socket_t *socket, const char *local_address, uint16_t local_port,
                const char *remote_address, uint16_t remote_port, uint64_t write_timeout_ms,
                ml_log *log) {
    cs_t *cs = static_cast<cs_t *>(mb_allocate(sizeof(cs_t)));
    // The zeroed fields are meaningful: no latched errors, no deadline, no read time-out, an empty
    // read buffer and no pipe.
    memset(static_cast<void *>(cs), 0, sizeof *cs);
    cs->magic1 = CS_MAGIC1;
    cs->magic2 = CS_MAGIC2;
    cs->socket = socket;
    copy_text(cs->local_address, local_address);
    cs->local_port = local_port;
    copy_text(cs->remote_address, remote_address);
    cs->remote_port = remote_port;
    cs->remote_ipv6 = remote_address != nullptr && strchr(remote_address, ':') != nullptr;
    cs->write_timeout_ms = write_timeout_ms;
    cs->buffer = static_cast<uint8_t *>(mb_allocate(CS_BUFFER_SIZE));
    cs->input = is_create();
    // Both streams carry cs as their context, so they depend on the connection and are destroyed
    // with it.
    is_att(cs->input, cs, is_source, UINT64_MAX);
    cs->output = os_create();
    os_att(cs->output, cs, os_sink, nullptr);
    cs->log = log != nullptr ? ml_log_create_child(log, "{CS}") : nullptr;
    return cs;
}

ml_error_stack *cs_connect(const char *host, uint16_t port, uint64_t write_timeout_ms,
                           ml_log *log, hash_table *options, cs_t **out) {
    *out = nullptr;
    ml_socket_t *s = nullptr;
    ml_error_stack *e = ml_socket_connect(host, port, ML_SOCKET_NODELAY | ML_SOCKET_KEEPALIVE,
                                          options, 0, &s);
    if (e != nullptr) return e;
    ML_ASSERT(s != nullptr, "No error, but NULL socket!");
    // The reads and writes here count on a would-block result to reach their timed waits, so the
    // socket is switched to non-blocking once connected.
    ml_socket_set_flags(s, ML_SOCKET_NONBLOCKING);
    *out = from_socket(s, write_timeout_ms, log);
    // A name too long to keep is cut short: the TLS name check then fails
    // rather than being skipped.
    snprintf((*out)->dialled_host, CS_HOST_TEXT, "%s", host != nullptr ? host : "");
    return nullptr;
}

ml_error_stack *cs_accept(ml_socket_t *listener, uint64_t write_timeout_ms, ml_log *log,
                          cs_t **out) {
    *out = nullptr;
    ml_socket_t *s = nullptr;
    // Nagle off here as on the connecting end, whatever the listener was
    // made with: a transaction's parcels are separate small writes.
    ml_error_stack *e = ml_socket_accept(listener, ML_SOCKET_NODELAY | ML_SOCKET_NONBLOCKING, &s);
    if (e != nullptr) return e;
    *out = from_socket(s, write_timeout_ms, log);
    return nullptr;
}

// Each end's local port is the other's remote port, so the peer texts match up. The shared pipe is
// attached after creation and belongs to both ends until the second cs_destroy().
void cs_create_pair(cs_t **a, cs_t **b) {
    cs_pipe *p = new cs_pipe;
    *a = cs_create(nullptr, "127.0.0.1", 1, "127.0.0.1", 2, 60000, nullptr);
    *b = cs_create(nullptr, "127.0.0.1", 2, "127.0.0.1", 1, 60000, nullptr);
    (*a)->pipe = p;
    (*a)->pipe_end = 0;
    (*b)->pipe = p;
    (*b)->pipe_end = 1;
}

// Closes only the direction this end writes. The peer can still read what is queued and then gets
// the end of the stream, while this end can go on reading. A socket connection is left as it is.
void cs_pipe_close(cs_t *cs) {
    cs_check(cs);
    if (cs->pipe == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(cs->pipe->mutex);
        cs->pipe->queue[cs->pipe_end].closed = true;
    }
    cs->pipe->changed.notify_all();
}

void cs_destroy(cs_t *cs) {
    cs_check(cs);
    if (cs->pipe != nullptr) {
        // Done before the count drops, so a peer waiting for data wakes up and sees the end of the
        // stream.
        cs_pipe_close(cs);
        bool last;
        {
            std::lock_guard<std::mutex> lock(cs->pipe->mutex);
            // The count is changed under the lock so that exactly one end finds itself last. The
            // inner block then releases the mutex, which must not be held when the pipe containing
            // it is deleted.
            last = --cs->pipe->ends == 0;
        }
        if (last) delete cs->pipe;
    }
    is_destroy(cs->input);
    os_destroy(cs->output);
    if (cs->read_error != nullptr) ml_error_stack_destroy(cs->read_error);
    if (cs->write_error != nullptr) ml_error_stack_destroy(cs->write_error);
    mb_free(cs->buffer);
    if (cs->log != nullptr) ml_log_destroy_child(cs->log);
    if (cs->socket != nullptr) ml_socket_close(cs->socket);
    cs->magic1 = 0;
    cs->magic2 = 0;
    mb_free(cs);
}

bool cs_deadline_passed(cs_t *cs) {
    // The clock is read only when a deadline is set or about to be: reading
    // it takes the C library's time-zone lock, which every connection's
    // reads and writes would otherwise share.
    if (!hook_terminating()) return cs->deadline != 0 && cs->deadline < hook_now();
    // During termination a deadline already set stands, even a distant one. Without one, the first
    // call to notice termination sets it 30 seconds ahead and returns false, so work in progress
    // gets that long to finish.
    if (cs->deadline != 0) return cs->deadline < hook_now();
    cs->deadline = dt_add(hook_now(), 0, 0, 0, 30);
    return false;
}

void cs_set_deadline(cs_t *cs, uint64_t seconds) {
    cs->deadline = dt_add(hook_now(), 0, 0, 0, int64_t(seconds));
}
// Zero means no deadline. If termination is under way, the next cs_deadline_passed() sets the
// 30-second one again.
void cs_clear_deadline(cs_t *cs) { cs->deadline = 0; }
void cs_set_write_timeout(cs_t *cs, uint64_t ms) { cs->write_timeout_ms = ms; }
// Zero lets raw_read() wait without a limit of its own, until the deadline or termination.
void cs_set_read_timeout(cs_t *cs, uint64_t ms) { cs->read_timeout_ms = ms; }

// Returns n when all bytes came, fewer when the stream ended, and -1 on an error even if some
// bytes were copied. With n of 10, if 6 bytes arrive before the peer closes, the result is 6 and
// the next call gives -1. A null buffer discards the bytes.
int64_t cs_read(cs_t *cs, void *buffer, int64_t n) {
    cs_check(cs);
    ML_ASSERT(n >= 0, "Length is negative.");
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    int64_t result = n;
    while (done < uint64_t(n)) {
        if (cs_deadline_passed(cs)) {
            latch_text(cs, true, "connection terminated");
            result = -1;
            break;
        }
        if (cs->read_error != nullptr) {
            result = -1;
            break;
        }
        uint64_t handed = 0;
        int64_t got = buffered_read(cs, out != nullptr ? out + done : nullptr, uint64_t(n) - done,
                                    &handed);
        // Added before got is judged, since a step that ends or fails may still have handed out
        // buffered bytes.
        done += handed;
        ML_ASSERT(done <= uint64_t(n), "Returned too much.");
        if (got == 0) {
            result = int64_t(done);
            break;
        }
        if (got < 0) {
            result = got;
            break;
        }
    }
    cs_log(cs, 1, "[cs_read()] Attempted to read %li bytes, actually read %li bytes.", long(n),
           long(done));
    return result;
}

// Returns 0 when all n bytes were read, -1 on an error and -2 when the time ran out. In each case
// *got tells how many bytes were stored, so a caller can continue after a time-out without losing
// data.
int64_t cs_read_timeout(cs_t *cs, void *buffer, int64_t n, uint64_t timeout_us, uint64_t *got) {
    cs_check(cs);
    cs_log(cs, 1, "[cs_read_timeout()] Attempting to read %li bytes.", long(n));
    ML_ASSERT(n >= 0, "Length is negative.");
    *got = 0;
    if (n == 0) return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint64_t remaining = timeout_us, started_all = monotonic_us();
    uint32_t loops = 0;
    int64_t result = 0;
    while (*got < uint64_t(n)) {
        ++loops;
        uint64_t started = monotonic_us();
        if (cs_deadline_passed(cs)) {
            latch_text(cs, true, "connection terminated");
            result = -1;
            break;
        }
        if (cs->read_error != nullptr) {
            result = -1;
            break;
        }
        uint64_t have = cs->fill - cs->position;
        uint64_t want = uint64_t(n) - *got;
        uint64_t take = have < want ? have : want;
        memcpy(out + *got, cs->buffer + cs->position, take);
        cs->position += take;
        *got += take;
        if (*got == uint64_t(n)) break;
        // Only the time left is waited for, and the read below follows only when the link is
        // ready. With nothing left this is a plain poll, so bytes already there are still
        // collected.
        int32_t r = cs_wait_readable(cs, remaining);
        if (r < 0) {
            result = -1;
            break;
        }
        if (r == 0) {
            result = -2;
            break;
        }
        uint64_t handed = 0;
        int64_t step = buffered_read(cs, out + *got, uint64_t(n) - *got, &handed);
        *got += handed;
        // A stream that ends early counts as an error here, whereas cs_read() returns the short
        // count.
        if (step <= 0) {
            result = -1;
            break;
        }
        uint64_t elapsed = monotonic_us() - started;
        // Clamped because the subtraction is unsigned: 1000000 microseconds less a pass of 300000
        // leaves 700000, and a pass longer than the rest leaves 0.
        remaining = remaining > elapsed ? remaining - elapsed : 0;
    }
    cs_log(cs, 1,
           "[cs_read_timeout()] Attempted to read %li bytes, Actually read %li bytes. Looped %u "
           "times. Time taken: %lu.",
           long(n), long(*got), loops, (unsigned long)(monotonic_us() - started_all));
    return result;
}

// True means all n bytes were handed to the link. On false an unknown part may have gone out
// already, and the latched write error makes later writes fail at once.
bool cs_write(cs_t *cs, const void *bytes, int64_t n) {
    cs_check(cs);
    ML_ASSERT(bytes != nullptr, "Address is NULL.");
    ML_ASSERT(n >= 0, "Length is negative.");
    ML_ASSERT(n != 0, "Length is non-positive");
    cs_log(cs, 1, "[cs_write()] Attempting to write %li bytes.", long(n));
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    uint64_t written = 0, stalled_ms = 0;
    uint32_t not_ready = 0, loops = 0;
    bool ok = false;
    if (cs->write_error != nullptr) goto done;
    // A write is tried first; the wait comes only after one that made no
    // progress.
    for (bool attempt = true;;) {
        ++loops;
        uint64_t started = monotonic_us();
        bool ready = attempt;
        if (!attempt) {
            uint64_t slice = slice_us();
            // When the time-out is shorter than a slice, the wait is the time-out plus one
            // millisecond, because the test below needs stalled_ms to exceed it. A 5 ms time-out
            // waits 6000 microseconds, and 6 > 5 then ends the write.
            if (cs->write_timeout_ms != 0 && cs->write_timeout_ms * 1000 < slice)
                slice = cs->write_timeout_ms * 1000 + 1000;
            ml_error_stack *e = link_wait(cs, false, slice, &ready);
            if (e != nullptr) {
                latch(cs, false, e);
                goto done;
            }
        }
        int64_t put = 0;
        if (ready) {
            put = link_write(cs, from + written, uint64_t(n) - written);
            cs_log(cs, 0,
                   "[raw_write()] Attempted to write %li bytes, actually wrote %li bytes after %u "
                   "times not ready. Looped %u times.",
                   long(uint64_t(n) - written), long(put), not_ready, loops);
            // Only -1 is an error. A would-block result or 0 falls through to the stall handling,
            // and the next pass waits.
            if (put == -1) {
                latch(cs, false, ml_error_stack_create(ML_ERROR_NETWORK, "%s", strerror(errno)));
                goto done;
            }
        }
        if (put > 0) {
            written += uint64_t(put);
            cs->reply_waited_us = 0;  // a new request: its reply gets the whole read time-out
            if (cs_deadline_passed(cs)) {
                latch_text(cs, false, "connection terminated");
                goto done;
            }
            // The write time-out bounds one stretch without progress, not the whole write, so a
            // slow peer that keeps accepting bytes does not trip it.
            stalled_ms = 0;
            if (written == uint64_t(n)) {
                cs->total_tx += uint64_t(n);
                ok = true;
                goto done;
            }
            // After progress the link may take more at once, so the next pass writes without
            // waiting.
            attempt = true;
            continue;
        }
        attempt = false;
        ++not_ready;
        if (cs_deadline_passed(cs)) {
            latch_text(cs, false, "connection terminated");
            goto done;
        }
        stalled_ms += (monotonic_us() - started) / 1000;
        // A zero time-out puts no limit on the stall; the deadline check above still ends the
        // loop.
        if (cs->write_timeout_ms != 0 && stalled_ms > cs->write_timeout_ms) {
            cs_log(cs, 3, "[raw_write()] timeout after %lu milliseconds.", (unsigned long)stalled_ms);
            rope *peer = cs_peer_text(cs);
            ml_error_stack *t = ml_error_stack_create(
                ML_ERROR_NETWORK, "Timeout after %lu(ms) writing %lu bytes to network socket: %s.",
                (unsigned long)stalled_ms, (unsigned long)(uint64_t(n) - written), rope_cstr(peer));
            rope_destroy(peer);
            if (cs->write_error == nullptr)
                cs->write_error = t;
            else
                ml_error_stack_destroy(t);
            goto done;
        }
    }
done:
    if (ok) {
        cs_log(cs, 1, "[cs_write()] Attempted to write %li bytes, Success: %s.", long(n), "TRUE");
    } else {
        cs_log(cs, 1, "[cs_write()] Attempted to write %li bytes, Success: %s.", long(n), "FALSE");
    }
    return ok;
}

// cs_write() passes its bytes directly to the link and keeps none back, so nothing is left to
// flush.
bool cs_flush(cs_t *) { return true; }

// Returns 1 when a read can proceed, 0 when the time ran out and -1 on an error. The wait is not
// added to reply_waited_us, so it does not use up the read time-out.
int32_t cs_wait_readable(cs_t *cs, uint64_t timeout_us) {
    cs_check(cs);
    if (cs_deadline_passed(cs)) {
        latch_text(cs, true, "connection terminated");
        return -1;
    }
    if (cs->read_error != nullptr) return -1;
    // Buffered bytes have already left the socket, so waiting on the link could miss them.
    if (cs->position < cs->fill) return 1;
    bool ready = false;
    ml_error_stack *e = link_wait(cs, true, timeout_us, &ready);
    if (e != nullptr) {
        latch(cs, true, e);
        return -1;
    }
    return ready ? 1 : 0;
}

// A zero time-out makes this a test that does not wait for data.
int32_t cs_poll_readable(cs_t *cs) { return cs_wait_readable(cs, 0); }

bool cs_has_read_error(const cs_t *cs) { return cs->read_error != nullptr; }
// The caller gets a copy of its own, and the latched error stays with the connection; null means
// no error.
ml_error_stack *cs_read_error(const cs_t *cs) {
    return cs->read_error != nullptr ? ml_error_stack_copy(cs->read_error) : nullptr;
}
ml_error_stack *cs_write_error(const cs_t *cs) {
    return cs->write_error != nullptr ? ml_error_stack_copy(cs->write_error) : nullptr;
}

const char *cs_get_local_address(const cs_t *cs) { return cs->local_address; }
uint16_t cs_get_local_port(const cs_t *cs) { return cs->local_port; }
const char *cs_get_remote_address(const cs_t *cs) { return cs->remote_address; }
uint16_t cs_get_remote_port(const cs_t *cs) { return cs->remote_port; }
uint64_t cs_get_total_rx(const cs_t *cs) { return cs->total_rx; }
uint64_t cs_get_total_tx(const cs_t *cs) { return cs->total_tx; }
i_stream *cs_get_input_stream(cs_t *cs) { return cs->input; }
o_stream *cs_get_output_stream(cs_t *cs) { return cs->output; }
void cs_set_user_data(cs_t *cs, void *value) { cs->user = value; }
void *cs_get_user_data(const cs_t *cs) { return cs->user; }

rope *cs_peer_text(const cs_t *cs) {
    if (cs->remote_address[0] == 0) return rope_create_printf("<error>:%u", unsigned(cs->remote_port));
    return rope_create_printf(cs->remote_ipv6 ? "[%s]:%u" : "%s:%u", cs->remote_address,
                              unsigned(cs->remote_port));
}

namespace {
ml_error_stack *secure(cs_t *cs, ml_secure_socket_ctx_t *context, bool client,
                       const char *expected_host) {
    cs_check(cs);
    ML_ASSERT(cs->position <= cs->fill, "Offset exceeds length.");
    // Bytes in the read buffer are gone from the socket, so the handshake would miss them; the
    // switch to TLS is refused unless the buffer is drained.
    if (cs->position != cs->fill || cs->pipe != nullptr) {
        ml_error_stack *e = ml_error_stack_create(
            ML_ERROR_NETWORK, "%s",
            cs->pipe != nullptr ? "TLS needs a socket." : "Clientsv read buffer is not empty.");
        ml_error_stack_push(e, "Error securing socket: %s.", ml_error_stack_text(e, 3));
        return e;
    }
    // The handshake waits on the peer as a read does: no longer than the
    // connection's read time-out (none: until the deadline or termination).
    const uint64_t limit_us = cs->read_timeout_ms * 1000;
    ml_error_stack *e = client ? ml_socket_secure_connect(cs->socket, context, expected_host, limit_us)
                               : ml_socket_secure_accept(cs->socket, context, limit_us);
    // The failure goes to the caller and is not latched, so the connection's read and write errors
    // stay as they were.
    if (e != nullptr) {
        ml_error_stack_set_code(e, ML_ERROR_NETWORK);
        ml_error_stack_push(e, "Error securing socket: %s.", ml_error_stack_text(e, 3));
    }
    return e;
}
}  // namespace

// Null for accepted connections and in-memory pairs, since only cs_connect() records a host name.
const char *cs_get_dialled_host(const cs_t *cs) {
    cs_check(cs);
    return cs->dialled_host[0] != 0 ? cs->dialled_host : nullptr;
}

ml_error_stack *cs_secure_connect(cs_t *cs, ml_secure_socket_ctx_t *context,
                                  const char *expected_host) {
    return secure(cs, context, true, expected_host);
}
ml_error_stack *cs_secure_accept(cs_t *cs, ml_secure_socket_ctx_t *context) {
    return secure(cs, context, false, nullptr);
}
bool cs_is_secure(const cs_t *cs) { return cs->socket != nullptr && ml_socket_is_secure(cs->socket); }
ml_error_stack *cs_unsecure(cs_t *cs) {
    // A connection that is not secured, or has no socket, counts as success.
    if (!cs_is_secure(cs)) return nullptr;
    return ml_socket_unsecure(cs->socket);
}

// The set watches the socket alone and knows nothing of bytes waiting in the read buffer;
// cs_poll_readable() takes those into account.
void cs_poll_add(cs_t *cs, ml_socket_poll_t *set, uint32_t flags, void *user_data) {
    cs_check(cs);
    ML_ASSERT(cs->socket != nullptr, "No socket.");
    ml_socket_poll_add_socket(set, cs->socket, user_data);
    ml_socket_poll_enable_socket(set, cs->socket, flags);
}

void cs_poll_remove(cs_t *cs, ml_socket_poll_t *set) {
    cs_check(cs);
    ML_ASSERT(cs->socket != nullptr, "No socket.");
    // Both directions are switched off before removal, whichever flags cs_poll_add() was given.
    ml_socket_poll_disable_socket(set, cs->socket, ML_SOCKET_POLL_READ | ML_SOCKET_POLL_WRITE);
    ml_socket_poll_remove_socket(set, cs->socket);
}

namespace {
// Writes the bytes counted since the context's baseline: a total of 1500 with a baseline of 1000
// gives "500". The caller's value buffer must hold 128 bytes.
ml_error_stack *observe(void *context, char *value, bool tx) {
    ML_ASSERT(context != nullptr, "NULL observe callback context");
    cs_observe_context *c = static_cast<cs_observe_context *>(context);
    ML_ASSERT(c->cs != nullptr, "NULL cs object");
    uint64_t total = tx ? c->cs->total_tx : c->cs->total_rx;
    snprintf(value, 128, "%lu", (unsigned long)(total - c->baseline));
    return nullptr;
}
}  // namespace

ml_error_stack *cs_observe_tx(void *context, char *value) { return observe(context, value, true); }
ml_error_stack *cs_observe_rx(void *context, char *value) { return observe(context, value, false); }
