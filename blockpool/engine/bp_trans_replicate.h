// ReplicateBLOB: a client has its server push one BLOB to, or pull one
// from, the server it made that server a client of (RemoteConnect and
// OpenRemoteSession), over BNP4 on the remote connection; and the error
// routines of the replication transactions.
//
// Invariants: nothing is replicated into the Blockpool it comes from (the
// two repository IDs differ); a pull needs the source's pull feature and
// both need BNP4 on the remote connection; the tag a client receives has
// the width of the tag it sent (the session's), else the reply is a
// protocol failure (10021); a lost remote connection reaches the client as
// 10029 and ends its connection.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_bnp4_tag_t;
struct bp_client_t;
struct bp_server_halves_t;
struct bp_server_session_call_t;
struct bp_session_handle_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct rope;
struct transact_t;

// ReplicateBLOB flags (one byte, built by the caller of the client half).
enum : uint8_t {
    BP_REPLICATE_DONT_UPDATE_REFERENCES = 0x01,
    BP_REPLICATE_SKIP_COMPRESSION = 0x02,
    BP_REPLICATE_OPEN_FLAG = 0x04,
    BP_REPLICATE_PULL = 0x08,
};

// Error routines: "Failed to replicate BLOB %s." (or "Failed to
// replicate." for an empty text) pushed onto the error.
void bp_trans_replicate_push_failure(const char *tag_text, ml_error_stack *error);
void bp_trans_replicate_push_failure_tag(const bp_bnp4_tag_t *tag, ml_error_stack *error);
void bp_trans_replicate_push_failure_rope(const rope *tag, ml_error_stack *error);

// Push and pull of one BLOB between the local session and the remote
// client; *tag_out gets the tag the target holds it under; registry (may
// be NULL) the replication's observations.
ml_error_stack *bp_handle_replicate(bp::StoreSession *session, bp_client_t *remote,
                                    ml_log *log, const uint8_t *tag, uint64_t tag_width, bp_bnp4_tag_t *tag_out,
                                    ml_observe *registry, bool update_references, bool skip_compression,
                                    bool open_flag);
ml_error_stack *bp_handle_replicate_pull(bp::StoreSession *session,
                                         bp_client_t *remote, ml_log *log, const uint8_t *tag, uint64_t tag_width,
                                         bp_bnp4_tag_t *tag_out, ml_observe *registry, bool update_references,
                                         bool skip_compression, bool open_flag);
ml_error_stack *bp_handle_replicate_local(bp::StoreSession *session, ml_log *log,
                                          const uint8_t *tag, uint64_t tag_width, bp_bnp4_tag_t *tag_out,
                                          bp_client_t *remote, ml_observe *registry, bool skip_compression,
                                          bool open_flag, bool pull);

// A session on another server passes the request on: ReplicateBLOB over
// the session's own connection (flags from the arguments, the pull bit for
// a pull, which needs that server's pull feature); the server there
// replicates with its own remote client. The store calls above do this for
// a store session that works through another server.
ml_error_stack *bp_handle_replicate_remote(bp_session_handle_t *session, const uint8_t *tag, uint64_t tag_width,
                                           bp_bnp4_tag_t *tag_out, ml_observe *registry, bool update_references,
                                           bool skip_compression, bool open_flag, bool pull);

// Client half: flags as above; *tag_out gets the tag the server reports.
// With a registry the server is asked for its observations of the
// replication, which replace the registry's values.
ml_error_stack *bp_trans_replicate_blob_client(transact_t *t, uint8_t flags, const uint8_t *tag, uint64_t tag_width,
                                               std::vector<uint8_t> *tag_out, ml_observe *registry = nullptr);
// The request as the server half reads it: the tag (up to 33 bytes read;
// 0 or more than 32 is error 8) and the option words, compared exactly.
struct bp_trans_replicate_blob_request_t {
    std::vector<uint8_t> tag;
    bool observe = false;
    bool keep_references = false;
    bool skip_compression = false;
    bool open_flag = false;
    bool pull = false;
};
ml_error_stack *bp_trans_replicate_blob_read(transact_t *t, bp_trans_replicate_blob_request_t *request);
// Server half: 0, 1 (failed, answered) or 2 (the connection ends).
int bp_trans_replicate_blob_server(transact_t *t, ml_log *log, bp::StoreSession *session, bp_client_t *remote);
int bp_trans_replicate_blob_half(const bp_server_session_call_t *call);
// Installs ReplicateBLOB and BNP4Source.
void bp_trans_replicate_install(bp_server_halves_t *halves);
