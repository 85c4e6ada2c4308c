// Remote connect and remote sessions, the server halves: a client makes
// this server the client of another ("source") server. RemoteConnect has
// the server's replication (bp::StoreReplication) dial the source and keeps
// the connected source in the connection record's remote client slot;
// OpenRemoteSession and CloseRemoteSession run TransactionStart and
// TransactionFinish there; RemoteDisconnect ends it. The client halves are
// the engine's (blockpool/engine/bp_trans_remote.h).
//
// Invariants: the slot holds a source exactly between a successful
// RemoteConnect and the RemoteDisconnect (or the end of the connection,
// which ends it); a failed RemoteConnect leaves the slot empty. Nothing is
// dialled before the request is checked: the port is 1 to 65535, a
// non-empty password never comes over an unencrypted session (it would have
// travelled in clear: 10028), the files of a TLS credential are server-host
// paths beneath the virtual server's LocalFileRoot and named only by a
// client on this host (10024), and a server is never made to dial itself
// into its own Blockpool. Every read of the request is bounded; every read
// of the remote connection is bounded by the client read time-out of the
// virtual server the request came in on (its TimeoutMillisecs; none: the
// client default). A server without replication answers these
// transactions as not offered (error 7).
#pragma once

#include <stdint.h>

#include <string>

namespace bp {
class RemoteSource;
class StoreReplication;
}  // namespace bp
struct bp_config_t;
struct bp_config_vserver_t;
struct bp_server_halves_t;
struct bp_server_session_call_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

// The request as the server half reads it (after the client's end of
// transaction): at most 256 bytes of each text, the port exactly 4 bytes
// and 1 to 65535, a known differencing protocol name (none: BNP4), no
// password unless the session is encrypted. The secret is wiped with the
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
// A text field of a remote request or reply on `channel`, at most `limit`
// bytes (and never more than 256).
std::string bp_trans_remote_read_field(transact_t *t, uint16_t channel, uint64_t limit);
// Whether what travels on t is hidden from the wire: the transaction layer
// encrypts its parcels, or the connection runs over TLS.
bool bp_trans_remote_encrypted(const transact_t *t);

ml_error_stack *bp_trans_remote_connect_read(transact_t *t, bp_trans_remote_connect_request_t *request);

// The server's own identity: the source is this server's own address and
// port (the client asks it to dial itself) and the named virtual server
// shares the current one's BPRootDir (7), or does not exist (10026).
ml_error_stack *bp_trans_replicate_check_target(transact_t *t, const bp_config_vserver_t *current,
                                                bp_config_t *config, const char *virtual_server,
                                                const char *source_address, uint32_t source_port);

// Server halves: 0 success, 1 failure (answered), 2 the connection ends.
// replication is the server's (not NULL); the slot is the connection's
// remote client.
int bp_trans_remote_connect_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                   const bp_config_vserver_t *current, bp_config_t *config,
                                   const bp_settings_t *settings, bp::RemoteSource **slot);
int bp_trans_remote_disconnect_server(transact_t *t, ml_log *log, bp::RemoteSource **slot);
int bp_trans_open_remote_session_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                        bp::RemoteSource *source);
int bp_trans_close_remote_session_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                         bp::RemoteSource *source);

// The server's replication for a call, or NULL after the transaction was
// refused as not offered (*result is what the half returns).
bp::StoreReplication *bp_trans_remote_replication(const bp_server_session_call_t *call, uint32_t id, int *result);

// The by-id adapters of the four server halves, and the end of a
// connection's source (true when its End failed); installed by
// bp_trans_remote_install.
int bp_trans_remote_connect_half(const bp_server_session_call_t *call);
int bp_trans_remote_disconnect_half(const bp_server_session_call_t *call);
int bp_trans_open_remote_session_half(const bp_server_session_call_t *call);
int bp_trans_close_remote_session_half(const bp_server_session_call_t *call);
bool bp_trans_remote_source_end(bp::RemoteSource *source, bool abort, ml_log *log);
void bp_trans_remote_install(bp_server_halves_t *halves);
