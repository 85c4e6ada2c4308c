// Client/server connections: one TCP connection of the engine seen from
// either end, with a 64 KiB read buffer, exact and timed reads, writes
// bounded by a write time-out, optional read time-out, a deadline after
// which both directions report "connection terminated", the first error of
// each direction (latched, code 50004), byte counters, text streams for
// line-oriented greetings and the switch to TLS.
//
// A connection can also run over an in-memory byte pair (cs_create_pair):
// the two ends exchange bytes through two unbounded queues; a closed end
// reads as a peer that closed the connection. Tests and fuzzers run the
// parcel and transaction layers over it.
//
// The read time-out bounds a whole reply, not each read: the time reads
// spend waiting for the peer adds up from this end's last write (the
// request) on, so a peer that keeps sending a byte now and then cannot hold
// a reader past it. Time spent outside the waits (local work between
// reads) is not counted.
//
// Invariants: position <= fill <= buffer size; a latched error is final for
// its direction; every wait on the peer is cut into slices of at most 10 s
// so that the deadline and process termination are seen. A connection has
// no lock and serves one thread at a time.
#pragma once

#include <stdint.h>

#include "common/runtime/datetime.h"

struct hash_table;
struct i_stream;
struct ml_error_stack;
struct ml_log;
struct ml_secure_socket_ctx_t;
struct ml_socket_poll_t;
struct ml_socket_t;
struct o_stream;
struct rope;
struct cs_pipe;

constexpr uint32_t CS_MAGIC1 = 0x1F5F28CD;
constexpr uint32_t CS_MAGIC2 = 0x22E83C63;
constexpr uint64_t CS_BUFFER_SIZE = 0x10000;
constexpr uint64_t CS_WAIT_SLICE_US = 10000000;
constexpr uint64_t CS_ADDRESS_TEXT = 64;
constexpr uint64_t CS_HOST_TEXT = 256;  // a DNS name is at most 253 characters

struct cs_t {
    uint32_t magic1;
    void *user;
    ml_socket_t *socket;   // NULL on an in-memory end
    cs_pipe *pipe;         // the in-memory pair, or NULL
    uint32_t pipe_end;     // 0 or 1
    char local_address[CS_ADDRESS_TEXT];
    uint16_t local_port;
    char remote_address[CS_ADDRESS_TEXT];
    uint16_t remote_port;
    bool remote_ipv6;
    char dialled_host[CS_HOST_TEXT];  // the name cs_connect dialled; empty otherwise
    i_stream *input;
    o_stream *output;
    ml_error_stack *read_error;
    ml_error_stack *write_error;
    uint64_t write_timeout_ms;
    uint64_t read_timeout_ms;  // 0: reads wait for the deadline only
    uint64_t reply_waited_us;  // waited for the peer since this end last wrote
    dt_t deadline;             // 0: none
    uint8_t *buffer;
    uint64_t fill;
    uint64_t position;
    uint64_t total_rx;
    uint64_t total_tx;
    ml_log *log;  // child "{CS}" of the creator's log, or NULL
    uint32_t magic2;
};

// Test hooks: the clock of the deadline, the termination check and the
// longest single wait. NULL members keep the defaults (dt_now, the network
// layer's termination check, 10 s).
struct cs_hooks {
    dt_t (*now)();
    bool (*terminating)();
    uint64_t slice_us;
};
void cs_set_hooks(const cs_hooks *hooks);  // NULL restores every default

ml_error_stack *cs_connect(const char *host, uint16_t port, uint64_t write_timeout_ms,
                           ml_log *log, hash_table *options, cs_t **out);
ml_error_stack *cs_accept(ml_socket_t *listener, uint64_t write_timeout_ms, ml_log *log,
                          cs_t **out);
// Takes the socket over. Addresses are numeric texts.
cs_t *cs_create(ml_socket_t *socket, const char *local_address, uint16_t local_port,
                const char *remote_address, uint16_t remote_port, uint64_t write_timeout_ms,
                ml_log *log);
// Two connected in-memory ends ("127.0.0.1" ports 1 and 2).
void cs_create_pair(cs_t **a, cs_t **b);
// In-memory end: no more bytes will come from this end (the peer reads the
// end of the stream once it has read what was written).
void cs_pipe_close(cs_t *cs);
void cs_destroy(cs_t *cs);
void cs_check(const cs_t *cs);

// Exactly n bytes unless the connection fails: n; fewer when the peer
// closed (a read error is latched); -1 on an error.
int64_t cs_read(cs_t *cs, void *buffer, int64_t n);
// 0 when n bytes were read, -2 when the time ran out (*got: bytes so far),
// -1 on an error or when the peer closed.
int64_t cs_read_timeout(cs_t *cs, void *buffer, int64_t n, uint64_t timeout_us, uint64_t *got);
bool cs_write(cs_t *cs, const void *bytes, int64_t n);
bool cs_flush(cs_t *cs);
// 1 readable, 0 timed out, -1 error (latched).
int32_t cs_wait_readable(cs_t *cs, uint64_t timeout_us);
int32_t cs_poll_readable(cs_t *cs);

void cs_set_write_timeout(cs_t *cs, uint64_t ms);
// ms: the longest time reads may wait for the peer between two writes of
// this end (0: no limit).
void cs_set_read_timeout(cs_t *cs, uint64_t ms);
void cs_set_deadline(cs_t *cs, uint64_t seconds);
bool cs_deadline_passed(cs_t *cs);
void cs_clear_deadline(cs_t *cs);

bool cs_has_read_error(const cs_t *cs);
ml_error_stack *cs_read_error(const cs_t *cs);   // copy or NULL
ml_error_stack *cs_write_error(const cs_t *cs);  // copy or NULL

const char *cs_get_local_address(const cs_t *cs);
uint16_t cs_get_local_port(const cs_t *cs);
const char *cs_get_remote_address(const cs_t *cs);
uint16_t cs_get_remote_port(const cs_t *cs);
uint64_t cs_get_total_rx(const cs_t *cs);
uint64_t cs_get_total_tx(const cs_t *cs);
i_stream *cs_get_input_stream(cs_t *cs);
o_stream *cs_get_output_stream(cs_t *cs);
void cs_set_user_data(cs_t *cs, void *value);
void *cs_get_user_data(const cs_t *cs);
// "%s:%u" (IPv4) or "[%s]:%u"; the caller frees the rope.
rope *cs_peer_text(const cs_t *cs);

// The host name or address cs_connect was given, for the TLS name check;
// NULL on an accepted connection or an in-memory end.
const char *cs_get_dialled_host(const cs_t *cs);

// expected_host: the name the server's certificate must carry (a DNS name or
// an IP literal); NULL leaves the name unchecked (the chain is still checked).
ml_error_stack *cs_secure_connect(cs_t *cs, ml_secure_socket_ctx_t *context,
                                  const char *expected_host);
ml_error_stack *cs_secure_accept(cs_t *cs, ml_secure_socket_ctx_t *context);
bool cs_is_secure(const cs_t *cs);
ml_error_stack *cs_unsecure(cs_t *cs);

// Adds the socket to a poll set with the interest flags; removes it again.
void cs_poll_add(cs_t *cs, ml_socket_poll_t *set, uint32_t flags, void *user_data);
void cs_poll_remove(cs_t *cs, ml_socket_poll_t *set);

// Observation value functions: bytes sent (received) since the baseline.
struct cs_observe_context {
    uint64_t baseline;
    cs_t *cs;
};
ml_error_stack *cs_observe_tx(void *context, char *value);
ml_error_stack *cs_observe_rx(void *context, char *value);
