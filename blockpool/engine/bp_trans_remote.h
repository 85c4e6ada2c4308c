// Remote connect and remote sessions, the client halves: a client makes
// its server the client of another ("source") server. RemoteConnect has the
// server dial the source through the whole client handshake;
// OpenRemoteSession and CloseRemoteSession run TransactionStart and
// TransactionFinish there; RemoteDisconnect ends it. The replication
// transactions use the remote connection between them. The server halves
// are in blockpool/protocol/bp_trans_remote_server.h; the engine's side of
// what they ask (the client of the source) is bp::LocalReplication.
//
// Invariants: a non-empty credential is never sent over an unencrypted
// session (it would travel in clear: 10028, refused before anything is
// sent); the features a failed connect received are not handed out.
#pragma once

#include <stdint.h>

struct bp_credential_t;
struct bp_server_features_t;
struct ml_error_stack;
struct transact_t;

// Client halves. features_out must be empty on entry; it gets the source
// server's features (the names it sent, or those of server_version).
ml_error_stack *bp_trans_remote_connect_client(transact_t *t, const char *source_address,
                                               const char *virtual_server, uint32_t port,
                                               const bp_credential_t *credential,
                                               uint32_t bnp_version, uint32_t server_version,
                                               bp_server_features_t **features_out,
                                               uint32_t *bnp_version_out);
ml_error_stack *bp_trans_remote_disconnect_client(transact_t *t);
ml_error_stack *bp_trans_open_remote_session_client(transact_t *t);
ml_error_stack *bp_trans_close_remote_session_client(transact_t *t);

// The client's identity check: the source is the destination's own
// address, port and virtual server (7); the server checks its own side
// (bp_trans_replicate_check_target of protocol/).
ml_error_stack *bp_trans_replicate_check_source(transact_t *t, const char *source_virtual_server,
                                                const char *destination_virtual_server,
                                                const char *source_address, uint32_t source_port);
