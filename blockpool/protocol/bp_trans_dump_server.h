// Dump transaction's server half: a client names one of 22 dump types with
// up to seven text arguments; the server checks the arguments, runs the
// dump on the store's maintenance and streams its text back on channel 0
// while it runs, then returns the dump's diagnostic tuple.
//
// Invariants: the server reads nothing beyond what the client sent (an
// argument is at most 255 bytes, a cluster list at most the channel) and
// answers every request with its reply error on channels 1 and 2, the tuple
// text on channel 3 and its EOT, never an assertion; the named values it
// publishes describe the last dump of the connection. The BLOBs report, the
// one dump that lists what every client stored, runs only for a connection
// that may list the pool (bp_server_may_administer): another is answered
// 10024 and its connection ends, and the errors of its other dumps name no
// tag (bp_maint_server_without_tags; the log keeps them whole).
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}
struct ml_log;
struct transact_t;

constexpr uint32_t BP_DUMP_MAX_ARGUMENTS = 7;

// Server: the "Dump" request on the connection's store session. 0, or 2
// when the connection failed or must end. listing_refused (taken, NULL: the
// connection may list the pool) is the answer to a dump that lists the
// pool's BLOBs.
int bp_trans_dump_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance, bp::StoreSession *session,
                         ml_error_stack *listing_refused);
// The dispatcher's half for row 34.
int bp_trans_dump_half(const bp_server_session_call_t *call);
