// The BNP4Server transaction on the server: it reads the client's open
// message, agrees the BNP4 version (the smaller of the client's and 5, or 2
// without an open message), answers "BNP4Server_V<n>" and the
// configuration message, and runs the receiving session on the session's
// Blockpool. The transaction then ends with both sides' end marks.
#pragma once

#include <stdint.h>

struct bp_server_session_call_t;
struct ml_error_stack;
struct transact_t;

// The server half: 0 done, 1 refused, 2 the connection ends.
int bp_bnp4_server_hello(const bp_server_session_call_t *call);
// Answers "Cancelled" on channel 0.
ml_error_stack *bp_bnp4_server_cancel(transact_t *t);
