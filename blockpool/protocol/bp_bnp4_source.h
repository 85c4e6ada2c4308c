// BNP4 replication source: the sending side of one BLOB's replication
// from a store session (first the whole BLOB by its tag on channel 3; only
// when the target lacks a good copy, menus of blocklet entries on channel 4
// and the target's blocklet requests answered on channel 5), run as a push
// (this server opened BNP4Server on the target) or for a pull served here
// (the target opened BNP4Source on this server); the replication request
// that carries one BLOB's outcome; and the exchange steps the openings of
// both share.
//
// Invariants: the target is untrusted. A blocklet request is served only
// when it names 1 to as many blocklets as the unconfirmed menus hold, each
// one of those menus' entries (hash, length, cluster); anything else is
// 10031 and the target is cancelled. Every wait for the target ends at the
// connection's read time-out (10021). The source BLOB is read through the
// store's parsed retrieve (bp::ParsedRetrieve), which holds one
// shared-read operation on the session for the whole send. Blocklet data is
// sent uncompressed (the compressed-blocklets menu flag is never set). The
// send runs on the caller's thread.
#pragma once

#include <stdint.h>

#include <memory>

#include "blockpool/protocol/bp_bnp4_common.h"

namespace bp {
class ParsedRetrieve;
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
// Keeps e as the request's error unless it has one already (then e is
// destroyed); NULL does nothing.
void bp_replicate_request_set_error(bp_replicate_request_t *r, ml_error_stack *e);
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

// The source BLOB of a send, opened by its tag (the target's pattern
// support chooses how pattern rows come out).
struct bp_bnp4_source_t {
    std::unique_ptr<bp::ParsedRetrieve> blob;
    // The lookup ran while part of the BLOB index was out of service (see
    // bp_replicate_request_transient).
    bool transient = false;
    bp_bnp4_source_t();
    ~bp_bnp4_source_t();
};
ml_error_stack *bp_bnp4_source_open(bp::StoreSession *session, const bp_replicate_request_t *request, ml_log *log,
                                    bp_bnp4_source_t *source);

// Sends the request's BLOB from an open source over t (version, menu size
// and pending count agreed); the outcome is in the request, a corrupt
// source found while the lookup was partial told as transient. observe
// (may be NULL) gets what is sent where and the bytes it took.
void bp_bnp4_source_send(bp::StoreSession *session, transact_t *t, uint32_t version, bp_replicate_request_t *request,
                         uint32_t menu_size, uint32_t pending, ml_log *log, const bp_bnp4_source_t *source,
                         ml_observe *observe);
// Opens the source and sends it.
void bp_bnp4_replicate(bp::StoreSession *session, transact_t *t, uint32_t version, bp_replicate_request_t *request,
                       uint32_t menu_size, uint32_t pending, ml_log *log, ml_observe *observe);

// Exchange steps of the openings. A transport failure (a read time-out
// among them) becomes 10021.
ml_error_stack *bp_bnp4_network(ml_error_stack *e);
// Waits for data on channel, each parcel within the read time-out; the
// peer's end mark is 10021.
ml_error_stack *bp_bnp4_wait_for(transact_t *t, uint16_t channel);
// Ends a failed exchange: a target that broke the protocol (protocol, or
// e is 10031), or one that still waits for menus, is sent a cancel
// (bounded by the read time-out); e is returned, the cancel's failure
// pushed onto it.
ml_error_stack *bp_bnp4_cancel_target(transact_t *t, ml_error_stack *e, bool protocol);
// Both end marks and the next transaction.
ml_error_stack *bp_bnp4_end_exchange(transact_t *t);
// A version outside 2 to the highest is 10031.
ml_error_stack *bp_bnp4_check_version(uint32_t version);
// The session's pool's own limits: pending menus (at most 1024) and menu size.
uint32_t bp_bnp4_local_pending(bp::StoreSession *session);
uint32_t bp_bnp4_local_menu_size(bp::StoreSession *session);
