// Remote connect and remote sessions: a client makes its server the client
// of another ("source") server. RemoteConnect dials the source through the
// whole client handshake and keeps the connection in the connection
// record's remote client slot; OpenRemoteSession and CloseRemoteSession run
// TransactionStart and TransactionFinish there; RemoteDisconnect ends it.
// The replication transactions use the remote client between them.
//
// Invariants: the slot holds a connected client exactly between a
// successful RemoteConnect and the RemoteDisconnect (or the end of the
// connection, which disconnects it); a failed RemoteConnect leaves the slot
// empty. Nothing is dialled before the request is checked: the port is 1
// to 65535, a non-empty credential never comes over an unencrypted session
// (it would have travelled in clear: 10028), and a server is never made to
// dial itself into its own Blockpool. Every read of the remote connection
// is bounded by the client read time-out of the virtual server the request
// came in on (its TimeoutMillisecs; none: the client default).
#pragma once

#include <stdint.h>

#include <string>

struct bp_client_t;
struct bp_config_t;
struct bp_config_vserver_t;
struct bp_credential_t;
struct bp_server_features_t;
struct bp_server_halves_t;
struct bp_server_session_call_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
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

// The request as the server half reads it (after the client's end of
// transaction): at most 256 bytes of each text, the port exactly 4 bytes
// and 1 to 65535, a known differencing protocol name (none: BNP4), no
// credential unless the session is encrypted. The secret is wiped with the
// record.
struct bp_trans_remote_connect_request_t {
    std::string address;
    std::string virtual_server;
    std::string method;
    std::string secret;
    uint32_t port = 0;
    uint32_t bnp_version = 0;
    ~bp_trans_remote_connect_request_t();
};
ml_error_stack *bp_trans_remote_connect_read(transact_t *t, bp_trans_remote_connect_request_t *request);

// Server halves: 0 success, 1 failure (RemoteConnect), 2 the connection
// ends. The slot is the connection's remote client.
int bp_trans_remote_connect_server(transact_t *t, ml_log *log,
                                   const bp_config_vserver_t *current, bp_config_t *config,
                                   const bp_settings_t *settings, bp_client_t **slot);
int bp_trans_remote_disconnect_server(transact_t *t, ml_log *log, bp_client_t **slot);
int bp_trans_open_remote_session_server(transact_t *t, ml_log *log, bp_client_t *client);
int bp_trans_close_remote_session_server(transact_t *t, ml_log *log, bp_client_t *client);

// Identity checks. On the server: the source is this server's own address
// and port (the client asks it to dial itself) and the named virtual
// server shares the current one's BPRootDir (7), or does not exist
// (10026). On the client: the source is the destination's own address,
// port and virtual server (7).
ml_error_stack *bp_trans_replicate_check_target(transact_t *t, const bp_config_vserver_t *current,
                                                bp_config_t *config, const char *virtual_server,
                                                const char *source_address, uint32_t source_port);
ml_error_stack *bp_trans_replicate_check_source(transact_t *t, const char *source_virtual_server,
                                                const char *destination_virtual_server,
                                                const char *source_address, uint32_t source_port);

// The by-id adapters of the four server halves, and the end of a
// connection's remote client; installed by bp_trans_remote_install.
int bp_trans_remote_connect_half(const bp_server_session_call_t *call);
int bp_trans_remote_disconnect_half(const bp_server_session_call_t *call);
int bp_trans_open_remote_session_half(const bp_server_session_call_t *call);
int bp_trans_close_remote_session_half(const bp_server_session_call_t *call);
bool bp_trans_remote_client_end(void *remote_client, bool abort, ml_log *log);
void bp_trans_remote_install(bp_server_halves_t *halves);
