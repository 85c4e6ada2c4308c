// BNP4Source, the server half: another server pulls one BLOB from this
// one. It reads the puller's request (601) on channel 6, answers 602 with
// the version in use (or 701 with the error) and sends the BLOB from the
// connection's store session as a BNP4 source (bp_bnp4_source.h); the
// transaction then ends with both sides' end marks. The client half is the
// engine's pull (blockpool/engine/bp_bnp4_replicate.h).
//
// Invariants: the puller is untrusted. A request is served only with a
// version from 2 up (the highest this server speaks is used when it asks
// more), a tag of the session's tag width, and a pending count and menu
// size that, capped by the session's own limits, are not 0; anything else
// is refused before the store is asked for the BLOB (10031; no session:
// 10010). Every wait for the puller ends at the virtual server's client
// read time-out. The BLOB is read only through the session's parsed
// retrieve, released before the end marks are exchanged.
#pragma once

#include <stdint.h>

struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_log;
struct transact_t;

// The transaction on t over session (NULL: none open); read_timeout_ms
// (0: the connection's own) bounds each wait for the puller while it runs.
// 0, or 2 when the connection ends.
int bp_bnp4_source_serve(transact_t *t, ml_log *log, bp::StoreSession *session, uint64_t read_timeout_ms);
// The server half over the call's session and virtual server.
int bp_bnp4_source_server(const bp_server_session_call_t *call);
