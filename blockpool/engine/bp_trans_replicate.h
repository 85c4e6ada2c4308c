// ReplicateBLOB, the client half and the push and pull it asks for: a
// client has its server push one BLOB to, or pull one from, the server it
// made that server a client of (RemoteConnect and OpenRemoteSession), over
// BNP4 on the remote connection. The server half is in
// blockpool/protocol/bp_trans_replicate_server.h; it reaches the push and
// pull here through bp::LocalReplication.
//
// Invariants: nothing is replicated into the Blockpool it comes from (the
// two repository IDs differ); a pull needs the source's pull feature and
// both need BNP4 on the remote connection; the tag a client receives has
// the width of the tag it sent (the session's), else the reply is a
// protocol failure (10021).
#pragma once

#include <stdint.h>

#include <vector>

struct bp_bnp4_tag_t;
struct bp_client_t;
struct bp_session_handle_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct transact_t;

// ReplicateBLOB flags (one byte, built by the caller of the client half).
enum : uint8_t {
    BP_REPLICATE_DONT_UPDATE_REFERENCES = 0x01,
    BP_REPLICATE_SKIP_COMPRESSION = 0x02,
    BP_REPLICATE_OPEN_FLAG = 0x04,
    BP_REPLICATE_PULL = 0x08,
};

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
// replicates with its own remote client.
ml_error_stack *bp_handle_replicate_remote(bp_session_handle_t *session, const uint8_t *tag, uint64_t tag_width,
                                           bp_bnp4_tag_t *tag_out, ml_observe *registry, bool update_references,
                                           bool skip_compression, bool open_flag, bool pull);

// Client half: flags as above; *tag_out gets the tag the server reports.
// With a registry the server is asked for its observations of the
// replication, which replace the registry's values.
ml_error_stack *bp_trans_replicate_blob_client(transact_t *t, uint8_t flags, const uint8_t *tag, uint64_t tag_width,
                                               std::vector<uint8_t> *tag_out, ml_observe *registry = nullptr);
