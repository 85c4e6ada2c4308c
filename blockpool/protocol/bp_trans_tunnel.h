// Tunnel, both halves: a client of the Blockpool server reaches a Unix
// socket on the server's machine through its connection. The server
// connects to the socket and relays bytes both ways over the transaction
// (channel 1 toward the client, channel 2 toward the socket) until either
// side ends; channel 2 toward the client then carries the end record, an
// error record that is empty when the tunnel ended normally.
//
// Invariants: the server reaches only the sockets its virtual server lists
// in TunnelSockets (another path ends the tunnel at once with 10024 in the
// end record, and the connection goes on); the path rope is at most 107
// bytes and lies within channel 1. Bytes move in chunks of at most 65536
// bytes, in order, each direction; the relay never blocks for longer than
// one second at a time, and ends when its connection is terminated or the
// process is asked to stop. Transport failures end the connection. The
// client never waits for the server longer than its connection's read
// time-out.
#pragma once

#include <stdint.h>

struct bp_server_session_call_t;
struct ml_error_stack;
struct ml_log;
struct rope;
struct transact_t;

constexpr uint32_t BP_TRANS_TUNNEL_SERVER_MAGIC1 = 0x4000E483;
constexpr uint32_t BP_TRANS_TUNNEL_SERVER_MAGIC2 = 0xB498B201;
constexpr uint32_t BP_TRANS_TUNNEL_MAGIC1 = 0x982E1867;
constexpr uint32_t BP_TRANS_TUNNEL_MAGIC2 = 0x3D3BC024;
constexpr uint64_t BP_TRANS_TUNNEL_CHUNK = 65536;
// The longest socket path (a Unix socket address holds 107 bytes and a NUL).
constexpr uint64_t BP_TRANS_TUNNEL_PATH_MAX = 107;

// The client's end of a tunnel.
struct bp_trans_tunnel_t {
    uint32_t magic1;
    transact_t *transaction;
    rope *path;
    uint8_t closed;  // the server's end record has arrived
    uint32_t magic2;
};

// Server half (by transaction id): 0 when the tunnel ended normally or
// with an error delivered as the end record, 2 when the connection must
// end (a transport failure, or its termination).
int bp_trans_tunnel_server(const bp_server_session_call_t *call);

// Client: opens the tunnel on the client's transaction t (in a state that
// allows Tunnel). log may be NULL.
ml_error_stack *bp_trans_tunnel_create(transact_t *t, const char *path, ml_log *log, bp_trans_tunnel_t **out);
void bp_trans_tunnel_check(const bp_trans_tunnel_t *tunnel);
// Waits up to timeout_us for bytes or the end; *ready then. With -1 the
// wait is the connection's: it reads the next parcel within the read
// time-out (an error when the server stays silent past it).
ml_error_stack *bp_trans_tunnel_wait(bp_trans_tunnel_t *tunnel, int64_t timeout_us, bool *ready);
// Up to size bytes from the socket (waits for some, within the
// connection's read time-out). At the end, *count 0
// and the end record's error (none when the tunnel ended normally); a read
// after that gives 10007.
ml_error_stack *bp_trans_tunnel_read(bp_trans_tunnel_t *tunnel, void *buffer, uint64_t size, uint64_t *count);
ml_error_stack *bp_trans_tunnel_write(bp_trans_tunnel_t *tunnel, const void *bytes, uint64_t count);
ml_error_stack *bp_trans_tunnel_flush(bp_trans_tunnel_t *tunnel);
// Ends the tunnel (end of transaction both ways, the end record read) and
// frees it; the first error is returned.
ml_error_stack *bp_trans_tunnel_destroy(bp_trans_tunnel_t *tunnel);
// Reads the end record from channel 2: *closed unless the read failed;
// the read's error, else the record's.
ml_error_stack *bp_trans_tunnel_read_end(transact_t *t, bool *closed);
