// Helpers shared by the StreamBLOB client's sub-commands (the stream and
// its asynchronous requests); not part of the stream's interface.
#pragma once

#include <stdint.h>

struct bp_transaction_stream_t;
struct ml_error_stack;
struct transact_t;

namespace bp_trans_stream_internal {

// Closes the stream and answers 10021 "Network connection lost." for a
// transport failure e (NULL: the transaction's latched failure).
ml_error_stack *transport_failure(bp_transaction_stream_t *s, ml_error_stack *e);
// 10021 "Internal reference #<reference>." and "Error detected in the BNP
// protocol.".
ml_error_stack *protocol_error(const char *reference);
// Receives until n bytes wait on the channel or it ended; only a transport
// failure is an error.
ml_error_stack *wait_bytes(transact_t *t, uint16_t channel, uint64_t n);
// Receives one parcel when one waits (no blocking).
ml_error_stack *receive_waiting(bp_transaction_stream_t *s);
// The ending error when the server has ended the transaction, else NULL.
ml_error_stack *check_end(bp_transaction_stream_t *s);
// Ends the transaction with an abort and closes the stream; e is returned.
ml_error_stack *fail_and_abort(bp_transaction_stream_t *s, ml_error_stack *e);
// A reply that did not come: the ending error when the server ended the
// transaction, else a protocol error with the abort.
ml_error_stack *missing_reply(bp_transaction_stream_t *s, const char *reference);
ml_error_stack *send_command(bp_transaction_stream_t *s, uint8_t command);
void check_usable(const bp_transaction_stream_t *s);
void check_readable(const bp_transaction_stream_t *s);

}  // namespace bp_trans_stream_internal
