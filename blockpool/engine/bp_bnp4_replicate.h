// BNP4 replication source and the two replication openings over a client
// connection: the sending side of one BLOB's replication from the local
// Blockpool (first the whole BLOB by its tag on channel 3; only when the
// target lacks a good copy, menus of blocklet entries on channel 4 and the
// target's blocklet requests answered on channel 5), run as a push (this
// server opened BNP4Server on the target) or for a pull served here (the
// target opened BNP4Source on this server); and the pull itself (this
// server opens BNP4Source on the source and receives the BLOB).
//
// Invariants: the target is untrusted. A blocklet request is served only
// when it names 1 to as many blocklets as the unconfirmed menus hold, each
// one of those menus' entries (hash, length, cluster); a pull request only
// with a tag of the pool's width, its pending count and menu size capped by
// the local settings and not 0; anything else is 10031 and the target is
// cancelled. Every wait for the target ends at the connection's read
// time-out (10021). The source BLOB is read through a parsed retrieve that
// holds one shared-read operation on the session for the whole send.
// Blocklet data is sent uncompressed (the compressed-blocklets menu flag is
// never set). The send runs on the caller's thread; the reads go through
// the pool's retrieve queue.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_bnp4_common.h"

struct bp_client_t;
struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct transact_t;

constexpr uint32_t BP_REPLICATE_REQUEST_MAGIC1 = 0x699D7728;
constexpr uint32_t BP_REPLICATE_REQUEST_MAGIC2 = 0xE7F17F54;
constexpr uint32_t BP_REPLICATE_REQUEST_DEAD1 = 0x966288D7;
constexpr uint32_t BP_REPLICATE_REQUEST_DEAD2 = 0x180E80AB;

enum : uint32_t {
    BP_REPLICATE_REQUEST_CREATED = 0,
    BP_REPLICATE_REQUEST_STARTED = 1,
    BP_REPLICATE_REQUEST_MATCHED = 2,
    BP_REPLICATE_REQUEST_FAILED = 3,
    BP_REPLICATE_REQUEST_SENDING = 4,
    BP_REPLICATE_REQUEST_REPLICATED = 5,
    BP_REPLICATE_REQUEST_SEND_FAILED = 6,
};

// The BLOBBudget setting's share the source reads with: ReplicateSourceBufferSize
// less this.
constexpr int64_t BP_REPLICATE_SOURCE_BUFFER_RESERVE = 393216;

struct bp_replicate_request_t {
    uint32_t magic1;
    bp_bnp4_tag_t source_tag;
    bp_bnp4_tag_t replicated_tag;
    int64_t excluded_compression;  // -1: blocklets go uncompressed
    int32_t skip_compression;
    uint32_t reference_count;
    int32_t target_patterns;
    uint32_t state;
    ml_error_stack *error;
    uint32_t magic2;
};

bp_replicate_request_t *bp_replicate_request_create(const uint8_t *tag, uint64_t tag_width,
                                                    int64_t excluded_compression,
                                                    bool skip_compression, uint32_t reference_count,
                                                    bool target_patterns);
void bp_replicate_request_destroy(bp_replicate_request_t *r);
void bp_replicate_request_check(const bp_replicate_request_t *r);
bool bp_replicate_request_is_started(const bp_replicate_request_t *r);
const bp_bnp4_tag_t *bp_replicate_request_get_tag(const bp_replicate_request_t *r);
const bp_bnp4_tag_t *bp_replicate_request_get_replicated_tag(const bp_replicate_request_t *r);
// A copy, or NULL.
ml_error_stack *bp_replicate_request_get_error(const bp_replicate_request_t *r);
bool bp_replicate_request_get_pattern_support(const bp_replicate_request_t *r);
// The source BLOB's lookup ran while part of its BLOB tree was out of
// service (transient): a corrupt-source error (6) then becomes 17, "try
// again", with "Transient Blockpool issues prevented replicating BLOB %s."
// logged and pushed. Any other outcome is left as it is.
void bp_replicate_request_transient(bp_replicate_request_t *r, bool transient, ml_log *log);

// Replicates the request's BLOB from the local session over t (version,
// menu size and pending count agreed); the outcome is in the request.
// observe (may be NULL) gets what is sent where and the bytes it took.
void bp_bnp4_replicate(bp::StoreSession *session, transact_t *t,
                       uint32_t version, bp_replicate_request_t *request, uint32_t menu_size,
                       uint32_t pending, ml_log *log, ml_observe *observe);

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

// The BNP4Source server half: reads the 601, answers 602 (or 701 with the
// error) and runs the source. 0, or 2 when the connection ends.
int bp_bnp4_source_server(const bp_server_session_call_t *call);
