// Session conversation: the text phase of a session on both sides (the
// greeting, "BNTP-V1" and "OK"), the reply error of every transaction, the
// error record inside one channel, the session parameters of Hello, and the
// mapping of transport failures to engine errors.
//
// Peer data is untrusted: every reader here answers an engine error on bad
// input, never reads past a record it was given, and allocates nothing from
// an unchecked count. The error record writer always uses the long form for
// a non-zero code (record length 8 plus the text, code, text length, text);
// a null error stack is the short form 00 00 00 04 00 00 00 00.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct cs_t;
struct ml_error_stack;
struct ml_log;
struct rope;
struct transact_t;

constexpr uint32_t BP_TRANS_CHANNELS = 32;
// The fewest channels a peer may ask for: the session's replies use up to
// channel 14, and a transaction starts with 16.
constexpr uint32_t BP_TRANS_MIN_CHANNELS = 16;
constexpr uint64_t BP_TRANS_GREETING_LIMIT = 2001;
// The most text of a received error record that is kept; the rest of a
// longer text is read and dropped.
constexpr uint64_t BP_TRANS_ERROR_TEXT_KEPT = 65536;

// Client side of the text phase on a fresh connection.
ml_error_stack *bp_trans_bnip_greeting(cs_t *connection);
// Server side: 0 when the client switched to transactions, 2 when the
// session ended. local_host is the server's name for its local address.
int bp_trans_interactive_server(cs_t *connection, ml_log *log, const char *local_host);

// Reply error of a transaction.
ml_error_stack *bp_trans_receive_error(transact_t *t, uint16_t code_channel,
                                       uint16_t text_channel);
void bp_trans_reply_error(transact_t *t, ml_error_stack *error, uint16_t code_channel,
                          uint16_t text_channel);
// A server half's reply error on channels 0 and 1 without raising (the
// text only when not empty); a transport failure stays latched in t. The
// error is logged and destroyed.
void bp_trans_server_reply(transact_t *t, ml_log *log, ml_error_stack *error);
// A server half's EOT and the move to the next transaction; false on a
// transport failure.
bool bp_trans_server_finish(transact_t *t);
ml_error_stack *bp_trans_exception_error(transact_t *t);
void bp_trans_mark_network_lost(ml_error_stack **error);
// A reply that breaks its transaction's format: text under the lost
// connection (10021).
ml_error_stack *bp_trans_malformed_reply(const char *text);
// A client's request sent: its EOT, the reply's, and the reply error of
// channels 0 and 1 in *reply. A transport failure is returned as the
// lost-connection error (*reply stays NULL).
ml_error_stack *bp_trans_client_exchange(transact_t *t, ml_error_stack **reply);
// A client's move to the next transaction: result, or on a transport
// failure the lost-connection error (result destroyed).
ml_error_stack *bp_trans_client_next(transact_t *t, ml_error_stack *result);
// Drops the connection under t at once, without a word to the peer: both
// directions are shut and the transaction latches the failure, so every
// later exchange on it fails at once (10021) and its owner closes it. For
// a peer that broke the protocol, whose next words cannot be trusted.
void bp_trans_drop_connection(transact_t *t);
void bp_trans_log_error(ml_log *log, ml_error_stack *error);

// Error records.
uint64_t bp_trans_error_record_size(const ml_error_stack *error);
// Appends the whole record (with its length field) to out.
void bp_trans_error_record_encode(const ml_error_stack *error, rope *out);
// Decodes one record from bytes: *consumed gets the record's whole size.
// The result is the error of the decoding itself; *received the peer's
// error (NULL for code 0).
ml_error_stack *bp_trans_error_record_decode(const void *bytes, uint64_t length,
                                             ml_error_stack **received, uint64_t *consumed);
ml_error_stack *bp_trans_write_error_record(transact_t *t, uint16_t channel,
                                            const ml_error_stack *error);
ml_error_stack *bp_trans_read_error_record(transact_t *t, uint16_t channel,
                                           ml_error_stack **received);

// Session parameters.
void bp_trans_format_session_parameters(char buffer[256], uint32_t channels,
                                        uint64_t connection_id);
ml_error_stack *bp_trans_parse_session_parameters(ml_log *log, const char *text,
                                                  uint32_t peer_version, transact_t *t,
                                                  bool is_client);

// u64 arrays: a u32 count and that many u64 on one channel. The reader
// takes a count of at most max whose values are all waiting, filling
// values[0 .. count); *count gets the count. false on a malformed array: a
// missing count, a count above max or values that are not all there (then
// no value is stored).
ml_error_stack *bp_trans_write_u64_array(transact_t *t, uint16_t channel, const uint64_t *values,
                                         uint32_t count);
bool bp_trans_read_u64_array(transact_t *t, uint16_t channel, uint64_t *values, uint32_t max,
                             uint32_t *count);
