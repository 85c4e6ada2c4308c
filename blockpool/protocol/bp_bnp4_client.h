// BNP4 client store stream: stores one BLOB on a server with the BNP4
// differencing protocol. The caller's bytes go through the BLOB parser; the
// stream sends menus of blocklet hashes on channel 4, answers the server's
// blocklet requests on channel 5 with (compressed) blocklet data, waits for
// each menu's reply (one menu outstanding at a time) and finally holds the
// BLOB tag.
//
// Invariants: the stream keeps every byte the parser has not reported
// consumed, and drops consumed bytes only once the menu that refers to them
// has been answered; the first error is kept and the stream then is done
// (state 3); a stream in state 1 (active) cannot be destroyed, a caller that
// gives up aborts first; an active or a tagged stream (state 4) can be
// aborted, and the server then keeps nothing of the BLOB. Every value from
// the server is checked before anything is sized from it, and no server
// answer reaches an assertion: the
// reply to the tagging or finishing menu must leave the stream tagged, and
// a tag the client computes itself (BLOBTag 0 and 1) is never replaced by
// another the server names. A message that cannot be read or names what
// the conversation does not hold drops the connection at once (no cancel);
// other refusals are cancelled politely. Every wait ends at the
// connection's read time-out (10021), the cancel's reply wait at the
// smaller of 90 s and that time-out. Helper threads (the parser's pipeline,
// the compressors) work only on the stream's own blocklets, never wait on
// the server, and are joined by destroy; the wire carries the same bytes
// whatever their number.
#pragma once

#include <stdint.h>

#include "blockpool/core/bp_statistics.h"

struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

// Write kinds: internal constants, never on the wire.
enum : uint32_t {
    BP_BNP4_WRITE_DATA = 194193431,
    BP_BNP4_WRITE_PARSE_ALL = 247179441,
    BP_BNP4_WRITE_TAG = 230296325,
    BP_BNP4_WRITE_FINISH = 154895933,
};

// Stream states.
enum : uint32_t {
    BP_BNP4_CLIENT_NEW = 0,
    BP_BNP4_CLIENT_ACTIVE = 1,
    BP_BNP4_CLIENT_ABORTED = 2,
    BP_BNP4_CLIENT_ERROR = 3,
    BP_BNP4_CLIENT_TAGGED = 4,
    BP_BNP4_CLIENT_FINISHED = 5,
};

// The initial data buffer of a store stream.
constexpr uint64_t BP_BNP4_CLIENT_BUFFER_SIZE = 0xC00000;

// What the stream takes of the client connection: its transaction (for the
// whole life of the stream), the settings Open filled and the compression
// set Open received. The settings must outlive the stream.
struct bp_bnp4_client_connection_t {
    transact_t *transaction;
    const bp_settings_t *settings;
    uint64_t compression_set;
};

struct bp_bnp4_client_t;

// The server's answer on channel 0 to "BNP4Server" or "BNP4Source":
// "BNP4Server_V<n>" gives n; "Cancelled" is 10017; anything else 10031.
// Waits within the connection's read time-out.
ml_error_stack *bp_bnp4_read_server_answer(transact_t *t, uint32_t *version);

// filter_type: the stream filter type code (1 no filtering); data_shift is
// added modulo 65536 to each complete little-endian 16-bit word of every
// written piece (0: none).
ml_error_stack *bp_bnp4_client_create(const bp_bnp4_client_connection_t *client,
                                      uint32_t filter_type, bool skip_compression,
                                      bool skip_source_compression, bool skip_compaction,
                                      uint16_t data_shift, ml_log *log,
                                      uint64_t initial_buffer_size, bp_bnp4_client_t **out);
ml_error_stack *bp_bnp4_client_write(bp_bnp4_client_t *s, const void *data, uint64_t length,
                                     uint32_t kind);
ml_error_stack *bp_bnp4_client_write_from_tag(bp_bnp4_client_t *s, const uint8_t *source_tag,
                                              uint64_t source_tag_width, bool store_if_corrupt,
                                              uint64_t source_offset, uint64_t length,
                                              uint64_t *bytes_stored, bool *source_corrupt);
ml_error_stack *bp_bnp4_client_tag(bp_bnp4_client_t *s);
ml_error_stack *bp_bnp4_client_finish(bp_bnp4_client_t *s);
// buffer: the tag width of the settings.
void bp_bnp4_client_get_tag(const bp_bnp4_client_t *s, uint8_t *buffer);
uint64_t bp_bnp4_client_get_tag_width(const bp_bnp4_client_t *s);
ml_error_stack *bp_bnp4_client_get_operation_statistics(const bp_bnp4_client_t *s,
                                                        bp_statistics_operation_t *record);
uint64_t bp_bnp4_client_get_length(const bp_bnp4_client_t *s);
bool bp_bnp4_client_is_done(const bp_bnp4_client_t *s);
uint32_t bp_bnp4_client_get_state(const bp_bnp4_client_t *s);
ml_error_stack *bp_bnp4_client_abort(bp_bnp4_client_t *s);
void bp_bnp4_client_destroy(bp_bnp4_client_t *s);

// Counters of the conversation, for tests and reports.
struct bp_bnp4_client_counts_t {
    uint64_t blocklets_requested;
    uint64_t blocklet_requests;
    uint64_t blocklet_replies;
    uint64_t entries_sent;
    uint64_t menus_sent;
    uint64_t menu_replies;
    uint64_t stitch_requests;
    uint64_t stitch_replies;
};
void bp_bnp4_client_get_counts(const bp_bnp4_client_t *s, bp_bnp4_client_counts_t *counts);
// The threads that compress requested blocklets beside the caller, for
// streams made from now on (-1: one less than the CPUs the process may run
// on, at most three). For tests and benchmarks; the bytes on the wire are
// the same for every count.
void bp_bnp4_client_force_compressors(int32_t threads);
