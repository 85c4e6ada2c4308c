// ReplicateBLOB, the server half: a client has this server push one BLOB
// to, or pull one from, the source server it made this server a client of
// (RemoteConnect and OpenRemoteSession); the server's replication
// (bp::StoreReplication) moves it. Also the error routines of the
// replication transactions. The client half is the engine's
// (blockpool/engine/bp_trans_replicate.h).
//
// Invariants: the request's reads are bounded (the tag is at most 32
// bytes, the words are compared exactly); a refused request never reaches
// the replication; the tag the reply carries is the one the replication
// reports; a lost remote connection (10021 from the replication) reaches
// the client as 10029 and ends its connection. A server without
// replication answers ReplicateBLOB as not offered (error 7).
#pragma once

#include <stdint.h>

#include <vector>

struct bp_bnp4_tag_t;
struct bp_server_halves_t;
struct bp_server_session_call_t;
namespace bp {
class RemoteSource;
class StoreReplication;
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct rope;
struct transact_t;

// Error routines: "Failed to replicate BLOB %s." (or "Failed to
// replicate." for an empty text) pushed onto the error.
void bp_trans_replicate_push_failure(const char *tag_text, ml_error_stack *error);
void bp_trans_replicate_push_failure_tag(const bp_bnp4_tag_t *tag, ml_error_stack *error);
void bp_trans_replicate_push_failure_rope(const rope *tag, ml_error_stack *error);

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
// replication is the server's (not NULL); source the connection's remote
// client (NULL: none).
int bp_trans_replicate_blob_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                   bp::StoreSession *session, bp::RemoteSource *source);
int bp_trans_replicate_blob_half(const bp_server_session_call_t *call);
// Installs ReplicateBLOB. (BNP4Source, the source side of a pull that
// another server asks for, is bp_bnp4_source_server.h's.)
void bp_trans_replicate_install(bp_server_halves_t *halves);
