// Tunnel, both halves (see the header for the invariants).
#include "blockpool/protocol/bp_trans_tunnel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/containers/file.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

// The longest single wait of the relay.
constexpr int kSliceMs = 1000;

// How a relay ended.
enum class End { normal, failed, network, terminated };

// The path rope of channel 1: a u32 big-endian length and that many bytes,
// within the channel and at most BP_TRANS_TUNNEL_PATH_MAX bytes long.
ml_error_stack *read_path(transact_t *t, std::string *path) {
    // The server waits for the end of channel 1 before it calls this, so the count is the whole
    // rope: too few bytes are an error, not a reason to wait.
    const uint64_t available = tr_available(t, 1);
    uint8_t b[4];
    if (available < 4 || tr_read(t, 1, b, 4) != 4)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The tunnel request holds no socket path.");
    // Each byte is widened before its shift, so a high first byte cannot overflow an int. The
    // bytes 0, 0, 0, 50 give 50.
    const uint64_t length = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
    // At least 4 bytes are known to be there, so the subtraction cannot wrap. With 6 bytes in the
    // channel and a length of 50, 50 > 2 refuses the rope before anything is allocated for it. A
    // length of 0 passes here and is turned down by listed.
    if (length > BP_TRANS_TUNNEL_PATH_MAX || length > available - 4)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The tunnel's socket path of %llu bytes is not valid.",
                                     static_cast<unsigned long long>(length));
    path->assign(length, '\0');
    if (length != 0 && tr_read(t, 1, path->data(), length) != length)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The tunnel request holds no socket path.");
    return nullptr;
}

// The match is byte for byte, so another spelling of a listed path is refused. A NUL inside is
// refused too, because the path is later opened through c_str(), which would stop there and name
// something other than what was compared.
bool listed(const bp_config_vserver_t *vserver, const std::string &path) {
    if (vserver == nullptr || path.empty() || path.find('\0') != std::string::npos) return false;
    const auto &paths = vserver->tunnel_socket_paths;
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The relay of one tunnel on its connection's thread.
struct Relay {
    const bp_server_session_call_t *call;
    transact_t *t;
    int socket;       // the Unix socket (non-blocking)
    int connection;   // the connection's descriptor; -1 for an in-memory one
    // A reference, so the caller's string must outlive the relay.
    const std::string &path;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(BP_TRANS_TUNNEL_CHUNK);
    // Set by network and failed, and owned by the caller once run returns. It stays null after a
    // normal or terminated end.
    ml_error_stack *error = nullptr;

    // Asked once per round, so a termination takes effect only when the current round or wait is
    // over.
    bool terminated() const {
        const bp_connection_t *c = call->connection;
        return (c != nullptr && c->cancel != 0) || ms_termination_requested() || cs_deadline_passed(tr_get_cs(t));
    }

    End network(ml_error_stack *e) {
        error = e;
        return End::network;
    }
    End failed(const char *what, int number) {
        error = ml_error_stack_create(BP_ERROR_IO, "%s Unix socket \"%s\": %s.", what, path.c_str(), strerror(number));
        return End::failed;
    }

    // Bytes taken from channel 2 and not yet written to the socket.
    std::vector<uint8_t> pending = std::vector<uint8_t>(BP_TRANS_TUNNEL_CHUNK);
    // pending[pending_at, pending_end) is what the socket has still to take. It is refilled only
    // when empty, which keeps the bytes in order.
    uint64_t pending_at = 0, pending_end = 0;

    // Takes the parcels that are already there, without waiting; not while
    // the socket is still to take a chunk, so that a client never fills
    // the server's memory faster than the socket drains.
    End receive_waiting() {
        // The limit is tested before each parcel, so the last one taken may carry the unread bytes
        // past it.
        while (!tr_eot_received(t) && tr_available(t, 2) < BP_TRANS_TUNNEL_CHUNK) {
            bool ready = false;
            if (ml_error_stack *e = tr_wait_receive(t, 0, &ready)) return network(e);
            if (!ready) break;
        }
        return End::normal;
    }

    // One round without waiting; *moved tells whether any byte moved.
    End step(bool *moved) {
        *moved = false;
        if (End r = receive_waiting(); r != End::normal) return r;
        // 100000 unread bytes, for example, go out as a chunk of 65536 and, once that is written,
        // one of 34464.
        if (pending_at == pending_end && tr_available(t, 2) != 0) {
            pending_at = 0;
            pending_end = tr_read(t, 2, pending.data(), std::min<uint64_t>(tr_available(t, 2), pending.size()));
        }
        while (pending_at < pending_end) {
            // MSG_NOSIGNAL makes a peer that has closed show up as EPIPE here, instead of a
            // SIGPIPE that would by default kill the whole process. A partial write only advances
            // pending_at, and the loop offers the rest.
            ssize_t done = send(socket, pending.data() + pending_at, pending_end - pending_at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done > 0) {
                pending_at += uint64_t(done);
                *moved = true;
                continue;
            }
            if (done < 0 && errno == EINTR) continue;
            if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed("Error writing to", errno);
            break;  // full: the socket is read meanwhile
        }
        // One chunk at most is read per round, so a socket that sends without pause cannot keep
        // the other direction or the termination test from their turn.
        ssize_t got = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            // Flushed chunk by chunk, since the client may be waiting for just these bytes before
            // it sends more. An error here is the client connection's, hence network and not
            // failed.
            ml_error_stack *e = tr_write(t, 1, buffer.data(), uint64_t(got));
            if (e == nullptr) e = tr_flush(t, 1);
            if (e != nullptr) return network(e);
            *moved = true;
        } else if (got == 0) {
            return End::failed;  // the socket's end (no error): see run
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return failed("Error reading from", errno);
        }
        return End::normal;
    }

    End run() {
        for (;;) {
            if (terminated()) return End::terminated;
            bool moved = false;
            End r = step(&moved);
            // A failed result without an error is how step reports that the socket closed, so this
            // test has to come before the general return.
            if (r == End::failed && error == nullptr) return End::normal;  // the socket ended
            if (r != End::normal) return r;
            // The client's end once all it sent went to the socket.
            if (tr_eot_received(t) && pending_at == pending_end && tr_available(t, 2) == 0) return End::normal;
            if (moved) continue;  // no wait while bytes flow
            // While channel 2 holds a full chunk, receive_waiting takes nothing. Polling the
            // connection then would return at once, round after round, so it is left out until the
            // socket has drained some. The same goes once the client's end has arrived.
            const bool more_parcels = !tr_eot_received(t) && tr_available(t, 2) < BP_TRANS_TUNNEL_CHUNK;
            // POLLOUT is asked for only with bytes pending, because an idle socket is nearly
            // always writable and would end each wait at once. The poll results are not looked at:
            // the next round tries both directions without blocking anyway.
            pollfd p[2] = {{socket, short(POLLIN | (pending_at < pending_end ? POLLOUT : 0)), 0},
                           {connection, POLLIN, 0}};
            const bool with_connection = connection >= 0 && more_parcels;
            // An in-memory connection has no descriptor: short slices.
            poll(p, with_connection ? 2 : 1, connection >= 0 || !more_parcels ? kSliceMs : 10);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Server half

int bp_trans_tunnel_server(const bp_server_session_call_t *call) {
    transact_t *t = call->transaction;
    ml_log *log = call->log;
    if (ml_error_stack *e = tr_wait_eoc(t, 1)) {
        bp_trans_log_error(log, e);
        ml_error_stack_drop(e);
        return 2;
    }
    std::string path;
    ml_error_stack *error = read_path(t, &path);
    // From here on a refusal is only kept in error. The steps that need a socket are skipped, and
    // the end record below carries the reason to the client.
    if (error == nullptr && !listed(call->vserver, path))
        error = ml_error_stack_create(BP_ERROR_CONNECTION_REJECTED, "A tunnel to \"%s\" is not allowed.", path.c_str());
    ml_file_handle *socket = nullptr;
    bool logged = false;
    if (error == nullptr) {
        error = file_open(&socket, path.c_str(),
                          FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED | FILE_NONBLOCK | FILE_SOCKET_ALLOWED);
        if (error != nullptr) {
            ml_error_stack_push(error, "Failed to open Unix socket \"%s\".", path.c_str());
            ML_LOG(log, ml_log_level::Error, "%s", ml_error_stack_text(error, 3));
            // Keeps the same error from being logged again before the end record is written.
            logged = true;
        }
    }
    // Stays failed when the relay never runs, so neither the network nor the terminated branch
    // below is taken for a refused path.
    End end = End::failed;
    if (error == nullptr) {
        cs_t *cs = tr_get_cs(t);
        Relay relay{call, t, file_get_descriptor(socket), cs->pipe == nullptr ? ml_socket_get_fd(cs->socket) : -1, path};
        end = relay.run();
        error = relay.error;
        // run leaves no error behind on termination, so nothing is overwritten here.
        if (end == End::terminated)
            error = ml_error_stack_create(BP_ERROR_CANCELLED, "The tunnel to \"%s\" ended: its connection was terminated.",
                                          path.c_str());
    }
    if (socket != nullptr) {
        ml_error_stack *e = file_close(socket);
        ML_ASSERT(e == nullptr, "Should not fail to close socket.");
        ml_error_stack_drop(e);
    }
    // The transport itself has failed, so no end record is tried and the connection ends.
    if (end == End::network) {
        bp_trans_log_error(log, error);
        ml_error_stack_drop(error);
        return 2;
    }
    // The end record: the error, or empty after a normal end.
    if (error != nullptr && !logged) bp_trans_log_error(log, error);
    // The client reads this with bp_trans_tunnel_read_end. The record goes before the end of
    // transaction, and tr_next comes only after both ends are through.
    ml_error_stack *e = bp_trans_write_error_record(t, 2, error);
    ml_error_stack_drop(error);
    if (e == nullptr) e = tr_send_eot(t);
    // A terminated connection ends without waiting for its client.
    if (e == nullptr && end == End::terminated) return 2;
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        ml_error_stack_drop(e);
        return 2;
    }
    // Also reached after a refused path or a socket error: the client has been told, and the
    // connection can serve its next transaction.
    return 0;
}

// ---------------------------------------------------------------------------
// Client

void bp_trans_tunnel_check(const bp_trans_tunnel_t *tunnel) {
    ML_ASSERT(tunnel != nullptr, "NULL tunnel client.");
    if (tunnel == nullptr) return;
    ML_ASSERT(tunnel->magic1 == BP_TRANS_TUNNEL_MAGIC1 && tunnel->magic2 == BP_TRANS_TUNNEL_MAGIC2,
              "Tunnel client magic number mismatch.");
    ML_ASSERT(tunnel->transaction != nullptr, "NULL tunnel client transaction.");
}

// Only sends the request and does not wait for an answer, so a refused path still yields a tunnel,
// and the refusal comes out of the first read. On failure the error is logged and also returned,
// and *out stays NULL.
ml_error_stack *bp_trans_tunnel_create(transact_t *t, const char *path, ml_log *log, bp_trans_tunnel_t **out) {
    *out = nullptr;
    const uint64_t length = strlen(path);
    // The big-endian length read_path expects: a path of 200 bytes gives 0, 0, 0, 200. The limit
    // on it is enforced by the server.
    const uint8_t size[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    ml_error_stack *e = tr_write_string_eoc(t, 0, "Tunnel");
    if (e == nullptr) e = tr_write(t, 1, size, 4);
    if (e == nullptr) e = tr_write(t, 1, path, length);
    if (e == nullptr) e = tr_send_eoc(t, 1);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        return e;
    }
    auto *tunnel = static_cast<bp_trans_tunnel_t *>(mb_allocate(sizeof(bp_trans_tunnel_t)));
    tunnel->magic1 = BP_TRANS_TUNNEL_MAGIC1;
    tunnel->transaction = t;
    tunnel->path = rope_create_cstr(path);
    tunnel->closed = 0;
    tunnel->magic2 = BP_TRANS_TUNNEL_MAGIC2;
    *out = tunnel;
    return nullptr;
}

ml_error_stack *bp_trans_tunnel_wait(bp_trans_tunnel_t *tunnel, int64_t timeout_us, bool *ready) {
    bp_trans_tunnel_check(tunnel);
    ML_ASSERT(timeout_us >= -1, "Invalid timeout value.");
    transact_t *t = tunnel->transaction;
    *ready = false;
    // Channel 2 counts as well, because the end record arrives there. Nothing is received when an
    // answer is already at hand.
    if (tr_eot_received(t) || tr_available(t, 1) != 0 || tr_available(t, 2) != 0) {
        *ready = true;
        return nullptr;
    }
    if (timeout_us >= 0) return tr_wait_receive(t, timeout_us, ready);
    // No limit of the caller's: the next parcel is read as any reply is,
    // within the connection's read time-out (a silent server does not hold
    // the client for ever).
    ml_error_stack *e = tr_receive(t);
    // Says only that a parcel came, not that it brought bytes, which is why bp_trans_tunnel_read
    // calls this in a loop.
    if (e == nullptr) *ready = true;
    return e;
}

ml_error_stack *bp_trans_tunnel_read(bp_trans_tunnel_t *tunnel, void *buffer, uint64_t size, uint64_t *count) {
    bp_trans_tunnel_check(tunnel);
    *count = 0;
    if (tunnel->closed != 0)
        return ml_error_stack_create(BP_ERROR_IO, "Tunnelled Unix socket was closed by remote end.");
    transact_t *t = tunnel->transaction;
    // Parcels until one brings bytes or the end (one of another channel, or
    // an empty one, brings neither).
    while (tr_available(t, 1) == 0 && tr_available(t, 2) == 0 && !tr_eot_received(t)) {
        bool ready = false;
        if (ml_error_stack *e = bp_trans_tunnel_wait(tunnel, -1, &ready)) return e;
    }
    // Channel 1 is emptied before the end is looked at, so bytes that arrived together with the
    // end record are still delivered first.
    if (tr_available(t, 1) == 0) {
        bool closed = false;
        ml_error_stack *e = bp_trans_tunnel_read_end(t, &closed);
        // Stays 0 if the record could not be read, so only a record actually taken turns later
        // reads into the closed error.
        tunnel->closed = closed ? 1 : 0;
        return e;
    }
    *count = tr_read(t, 1, buffer, std::min(size, tr_available(t, 1)));
    return nullptr;
}

// The bytes may wait in the transaction until bp_trans_tunnel_flush, so flush before waiting for a
// reply to them.
ml_error_stack *bp_trans_tunnel_write(bp_trans_tunnel_t *tunnel, const void *bytes, uint64_t count) {
    bp_trans_tunnel_check(tunnel);
    return tr_write(tunnel->transaction, 2, bytes, count);
}

ml_error_stack *bp_trans_tunnel_flush(bp_trans_tunnel_t *tunnel) {
    bp_trans_tunnel_check(tunnel);
    return tr_flush(tunnel->transaction, 2);
}

ml_error_stack *bp_trans_tunnel_destroy(bp_trans_tunnel_t *tunnel) {
    bp_trans_tunnel_check(tunnel);
    transact_t *t = tunnel->transaction;
    // The relay takes this as the client's end and answers with its end record and its own end of
    // transaction.
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    // A read that already met the end has consumed the record, so it is fetched only if closed is
    // still 0.
    if (e == nullptr && tunnel->closed == 0) {
        bool closed = false;
        e = bp_trans_tunnel_read_end(t, &closed);
    }
    // Called even after an error. The first error is kept and this one dropped. The tunnel is
    // freed either way, so the pointer is dead after any result.
    ml_error_stack *next = tr_next(t);
    if (e == nullptr)
        e = next;
    else
        ml_error_stack_drop(next);
    rope_destroy(tunnel->path);
    // Inverted so that bp_trans_tunnel_check no longer accepts this memory as a tunnel.
    tunnel->magic1 = ~BP_TRANS_TUNNEL_MAGIC1;
    tunnel->magic2 = ~BP_TRANS_TUNNEL_MAGIC2;
    mb_free(tunnel);
    return e;
}

ml_error_stack *bp_trans_tunnel_read_end(transact_t *t, bool *closed) {
    *closed = false;
    ml_error_stack *received = nullptr;
    // No bytes in channel 2 is the empty record of a normal end: *closed becomes true and no error
    // is returned.
    if (tr_available(t, 2) != 0) {
        // Returning here leaves *closed false, which is how a caller tells a failed read from an
        // error the record itself carried.
        if (ml_error_stack *e = bp_trans_read_error_record(t, 2, &received)) return e;
    }
    *closed = true;
    return received;
}
