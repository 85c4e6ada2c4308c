// The two BNP4 replication openings over a client connection to another
// server: the push (this server opens BNP4Server there and sends one BLOB
// of the local session as a BNP4 source) and the pull (this server opens
// BNP4Source there and receives the BLOB into the local session). The
// source's send, the replication request and the server half of
// BNP4Source are protocol/'s (bp_bnp4_source.h, bp_bnp4_source_server.h).
//
// Invariants: both sides must run the same parser settings (else error 7,
// nothing sent); the agreed version is 2 to the highest this server speaks
// (else 10031); the pending count and menu size
// are capped by the local settings. Every wait for the peer ends at the
// connection's read time-out (10021).
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_bnp4_source.h"

struct bp_client_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_log;
struct ml_observe;

// Push: opens BNP4Server on the remote client's connection and sends the
// BLOB. Pull: opens BNP4Source there and receives the BLOB into the local
// session; *tag gets the tag stored. Either way the error stays in the
// request (its state tells how far it came) and the transaction on the
// remote connection has ended.
void bp_bnp4_client_connect_replicate(bp::StoreSession *session,
                                      bp_client_t *remote, bp_replicate_request_t *request,
                                      uint32_t open_flags, ml_log *log, ml_observe *observe);
void bp_bnp4_client_connect_pull(bp::StoreSession *session,
                                 bp_client_t *remote, bp_replicate_request_t *request,
                                 bool skip_compaction, ml_log *log, ml_observe *observe);
