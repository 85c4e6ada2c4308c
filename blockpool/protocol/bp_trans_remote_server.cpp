// Remote connect and remote sessions, the server halves; see the header.
#include "blockpool/protocol/bp_trans_remote_server.h"

#include <string.h>

#include <memory>
#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_store_replication.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/containers/file.h"
#include "common/containers/filemisc.h"
#include "common/network/clientsv.h"
#include "common/network/ml_net_addr.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

// Size of the buffer that text fields are read into, and so the longest field any caller can get
// whatever limit it passes.
constexpr uint64_t kFieldLimit = 256;
constexpr uint64_t kVersionLimit = 15;


// Decides whether a credential's secret is a list of file names or a password. Both the host check
// and the encryption check depend on this distinction.
bool tls_method(const std::string &method) {
    return bp_security_method_from_name(method.c_str()) == BP_SECURITY_METHOD_TLS_SHA256_AES256;
}

// Whether the client is on the server's own address.
bool local_client(cs_t *cs) {
    // The comparison is by text. A missing or empty address counts as not local, so an unknown
    // origin never passes as this host.
    const char *l = cs_get_local_address(cs);
    const char *r = cs_get_remote_address(cs);
    return l != nullptr && r != nullptr && *l != '\0' && strcmp(l, r) == 0;
}

// The files of a TLS credential (colon-separated) are server-host paths:
// each is read once beneath the virtual server's LocalFileRoot, and the
// credential's TLS context is made from what was read.
ml_error_stack *credential_from_files(const bp_config_vserver_t *current, const std::string &list,
                                      bp_credential_t **out) {
    // The policy only borrows the root's text from the virtual server's configuration, so it must
    // not be kept beyond this call.
    bp_host_path_policy_t policy;
    policy.root = current != nullptr && current->local_file_root.set ? current->local_file_root.text.c_str() : nullptr;
    return bp_host_path_tls_credential(&policy, list.c_str(), out);
}

// The reply, the end of transaction and the next one; false when the
// connection failed on the way.
bool reply_and_finish(transact_t *t, ml_log *log, ml_error_stack *error) {
    // The reply is handed the error, so callers work out their return code from it beforehand.
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t);
}

// Resolves a host text; NULL on failure.
ml_net_addr_t *resolve(const char *host) {
    // The port is left at 0 because callers compare ports separately. The caller destroys the
    // address it gets.
    ml_net_addr_t *a = nullptr;
    ml_error_stack *e = ml_net_addr_create(host, 0, true, &a);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return nullptr;
    }
    return a;
}

// Whether host names the same address as the numeric text.
bool same_address(const ml_net_addr_t *a, const char *numeric) {
    // A connection without a known address matches nothing; a name that does not resolve is
    // treated the same way below.
    if (numeric == nullptr || *numeric == '\0') return false;
    ml_net_addr_t *b = resolve(numeric);
    if (b == nullptr) return false;
    bool same = ml_net_addr_equal(a, b);
    ml_net_addr_destroy(b);
    return same;
}

// Seconds of the client read time-out for a virtual server: its
// TimeoutMillisecs rounded up; 0 when it has none.
uint32_t read_timeout_seconds(const bp_config_vserver_t *vserver) {
    if (vserver == nullptr || vserver->timeout_millisecs_value == 0) return 0;
    // Rounding up keeps a short time-out from turning into 0, which means none: 1 ms gives 1 s,
    // and 1500 ms gives (1500 + 999) / 1000 = 2 s.
    return (vserver->timeout_millisecs_value + 999) / 1000;
}

// Ends and destroys a source; true when its End failed (logged). An
// abort's failure is not one.
bool end_source(bp::RemoteSource *source, bool abort, ml_log *log) {
    // Takes over the source and deletes it whether or not End works, so callers must not use the
    // pointer afterwards and have to clear any slot that still holds it.
    if (source == nullptr) return false;
    bool failed = false;
    // A source whose connection is already lost is only deleted, and that does not count as a
    // failure.
    if (source->connected()) {
        if (ml_error_stack *e = source->end(abort)) {
            if (!abort) {
                bp_trans_log_error(log, e);
                failed = true;
            }
            ml_error_stack_drop(e);
        }
    }
    delete source;
    return failed;
}

// The remote connection outlives the transaction: it logs under the
// connection's log, which outlives it.
ml_log *connection_log(ml_log *transaction_log) {
    return transaction_log != nullptr && transaction_log->parent != nullptr ? transaction_log->parent
                                                                            : transaction_log;
}

}  // namespace

std::string bp_trans_remote_read_field(transact_t *t, uint16_t channel, uint64_t limit) {
    // The smaller of limit and the buffer size bounds the read. The string takes its length from
    // tr_read, so the field needs no terminator and an absent channel gives an empty string.
    char buffer[kFieldLimit];
    return std::string(buffer, tr_read(t, channel, buffer, limit < sizeof buffer ? limit : sizeof buffer));
}

bool bp_trans_remote_encrypted(const transact_t *t) {
    // Either layer is enough: a cipher on the transaction's sender or a connection that is itself
    // secure.
    return (t->sender != nullptr && t->sender->cipher != nullptr) || cs_is_secure(tr_get_cs(t));
}

// ---------------------------------------------------------------------------
// Identity check

ml_error_stack *bp_trans_replicate_check_target(transact_t *t, const bp_config_vserver_t *current,
                                                bp_config_t *config, const char *virtual_server,
                                                const char *source_address, uint32_t source_port) {
    // Refuses a source that is the Blockpool the client is already working on. The address and
    // port are compared with this server's own first; only when both match can the virtual server
    // be looked up in the local configuration, because for any other server its ID means nothing
    // here.
    ml_net_addr_t *source = resolve(source_address);
    if (source == nullptr) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #9F033601.");
        ml_error_stack_push(e, "Source server IP address can not be processed.");
        return e;
    }
    cs_t *cs = tr_get_cs(t);
    // The port counts as well as the address: another server on the same host, listening on a
    // different port, is a permitted source.
    bool self = same_address(source, cs_get_local_address(cs)) && source_port == cs_get_local_port(cs);
    ml_net_addr_destroy(source);
    if (!self) return nullptr;
    // The source is this very server, so an ID missing from its configuration can be refused now,
    // without dialling.
    bp_config_vserver_t *named = bp_config_find_vserver(config, virtual_server);
    if (named == nullptr) {
        return ml_error_stack_create(BP_ERROR_NETWORK_ARGUMENT,
                                     "Server does not have a virtual server with an ID of \"%s\".", virtual_server);
    }
    bool same = false;
    // Without a root directory on both sides there is nothing to compare, and the two count as
    // different.
    if (current != nullptr && named->bp_root_dir.set && current->bp_root_dir.set) {
        const std::string &a = named->bp_root_dir.text;
        const std::string &b = current->bp_root_dir.text;
        // Asks the file system rather than comparing the texts, so that two spellings of one
        // directory are recognised as the same Blockpool.
        ml_error_stack *e = file_is_same(a.c_str(), b.c_str(), &same);
        if (e != nullptr) {
            // A directory not there yet is the same one only by name.
            ml_error_stack_drop(e);
            same = a == b;
        }
    }
    if (!same) return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Internal reference #36F0D08C.");
    ml_error_stack_push(e, "The source and destination virtual servers must not refer to the\nsame blockpool.");
    return e;
}

// ---------------------------------------------------------------------------
// Server halves

ml_error_stack *bp_trans_remote_connect_read(transact_t *t, bp_trans_remote_connect_request_t *r) {
    // Must run after the end of the client's transaction has arrived, since a field read earlier
    // could still be incomplete. Every channel is read before the first check, and the first
    // violation found is the one answered: version, then port, then the protection of the secret.
    r->address = bp_trans_remote_read_field(t, 1, kFieldLimit);
    r->virtual_server = bp_trans_remote_read_field(t, 2, kFieldLimit);
    r->method = bp_trans_remote_read_field(t, 4, kFieldLimit);
    r->secret = bp_trans_remote_read_field(t, 5, kFieldLimit);
    std::string version_name = bp_trans_remote_read_field(t, 6, kVersionLimit);
    // One byte more than a port takes, so that an overlong field is noticed: it reads as 5 bytes
    // and fails the length check instead of being cut to 4.
    uint8_t port_bytes[5];
    const uint64_t port_length = tr_read(t, 3, port_bytes, sizeof port_bytes);
    // The protocol for a client that names none. An unknown name is an error and does not fall
    // back to this one.
    r->bnp_version = BP_BNP_4;
    r->port = 0;
    if (!version_name.empty() && !bp_bnp_version_parse(version_name.c_str(), &r->bnp_version)) {
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "The requested differencing protocol \"%s\" is unsupported by the source server.",
                                     version_name.c_str());
    }
    if (port_length != 4) return ml_error_stack_create(BP_ERROR_NETWORK, "Error receiving target server port.");
    // Most significant byte first: 00 00 1F 90 gives 0x1F90, port 8080.
    r->port = uint32_t(port_bytes[0]) << 24 | uint32_t(port_bytes[1]) << 16 | uint32_t(port_bytes[2]) << 8 |
              port_bytes[3];
    // The upper bound also lets the connect half narrow the port to 16 bits without loss; 65536
    // would otherwise become 0.
    if (r->port == 0 || r->port > 65535)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The port %u of the source server is not valid.",
                                     r->port);
    // A password travels in this request: never over a session that is
    // not encrypted. A TLS credential names files, which are checked as
    // server-host paths instead.
    if (!r->secret.empty() && !tls_method(r->method) && !bp_trans_remote_encrypted(t))
        return ml_error_stack_create(BP_ERROR_SECURITY_METHOD,
                                     "A credential for the source server needs an encrypted session.");
    return nullptr;
}

bp_trans_remote_connect_request_t::~bp_trans_remote_connect_request_t() {
    if (!secret.empty()) memset(&secret[0], 0, secret.size());
}

// Reads the request, checks it, dials the source server and answers with its features and
// protocol. The steps are chained through error: after the first failure the others are skipped
// and the common reply sends it. Returns 0 when the connection was made, 1 when a refusal was
// answered and the client may go on, and 2 when the client's connection has to end. *slot is
// written only on success, so its old content must have been ended by the caller.
int bp_trans_remote_connect_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                   const bp_config_vserver_t *current, bp_config_t *config,
                                   const bp_settings_t *settings, bp::RemoteSource **slot) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    bp_trans_remote_connect_request_t request;
    ml_error_stack *error = bp_trans_remote_connect_read(t, &request);
    const std::string &address = request.address;
    const std::string &vserver = request.virtual_server;
    const std::string &method = request.method;
    const std::string &secret = request.secret;
    bp_credential_t *credential = nullptr;
    // A TLS method with an empty secret names no files; it skips this branch and gets its
    // credential further down, like the other methods.
    if (error == nullptr && tls_method(method) && !secret.empty()) {
        // Server-host files: only for a client on this host, as a
        // local-only transaction; the connection then ends.
        cs_t *cs = tr_get_cs(t);
        if (!local_client(cs)) {
            const char *host = cs_get_remote_address(cs);
            error = ml_error_stack_create(BP_ERROR_CONNECTION_REJECTED, "Transaction %s from %s is not allowed.",
                                          "Remote Connect", host != nullptr && *host != '\0' ? host : "Unknown");
            bp_trans_server_reply(t, log, error);
            bp_trans_server_finish(t);
            return 2;
        }
        error = credential_from_files(current, secret, &credential);
    }
    // Checked before dialling, so that the server never connects to itself for a copy of the same
    // Blockpool.
    if (error == nullptr)
        error = bp_trans_replicate_check_target(t, current, config, vserver.c_str(), address.c_str(), request.port);

    // Owns the new connection until the client has been told of it; any failure before that lets
    // go of it here.
    std::unique_ptr<bp::RemoteSource> source;
    if (error == nullptr) {
        // Already made when it came from files.
        if (credential == nullptr) error = bp_credential_create(method.c_str(), secret.c_str(), &credential);
        if (error == nullptr) {
            ML_LOG(log, ml_log_level::Information, "Connecting to remote server %s:%u, virtual server \"%s\".",
                   address.c_str(), request.port, vserver.c_str());
            // The request lends its pointers for the length of connect. The credential is
            // destroyed soon after, so an implementation of connect must not hold on to it.
            bp::RemoteSourceRequest dial;
            dial.address = address;
            dial.virtual_server = vserver;
            dial.port = uint16_t(request.port);
            dial.bnp_version = request.bnp_version;
            dial.credential = credential;
            dial.read_timeout_seconds = read_timeout_seconds(current);
            dial.settings = settings;
            dial.log = connection_log(log);
            error = replication->connect(dial, &source);
            // An implementation that reports neither an error nor a source is turned into an
            // error, because the code below uses source whenever error is null.
            if (error == nullptr && source == nullptr)
                error = ml_error_stack_create(BP_ERROR_LOGIC, "The remote connection was not made.");
            // Keeps a half-made source from being taken for a success: after the reply, a non-null
            // source alone decides whether the slot is filled.
            if (error != nullptr) source.reset();
        }
    }
    // Reached after success and failure alike; the early return above happens before a credential
    // exists.
    bp_credential_destroy(credential);
    if (error == nullptr) {
        const std::string name = source->identifier();
        if (!name.empty()) ML_LOG(log, ml_log_level::Information, "Remote identifier: \"%s\".", name.c_str());
        // The list of names belongs to this function and is destroyed once written. It goes out on
        // channel 2 and the protocol name on channel 3, both ahead of the reply.
        rope *names = bp_server_features_get_names(source->features());
        ml_error_stack_drop(tr_write_rope(t, 2, names));
        rope_destroy(names);
        ml_error_stack_drop(tr_write_string(t, 3, bp_bnp_version_name(source->difference_protocol())));
    }
    // Noted before the reply takes the error.
    const bool failed = error != nullptr;
    const bool sent = reply_and_finish(t, log, error);
    if (!sent) {
        // The client never got the answer and will not ask for a disconnect, so the remote
        // connection is aborted rather than stored. An abort's own failure is not logged.
        end_source(source.release(), true, log);
        return 2;
    }
    // From here the connection belongs to the slot and stays open for the client's later
    // transactions.
    if (source != nullptr) {
        ML_LOG(log, ml_log_level::Information, "Opened remote connection to %s.", source->peer().c_str());
        *slot = source.release();
    }
    return failed ? 1 : 0;
}

// Ends the source in *slot and tells the client how that went. Having no source, or one whose
// connection is lost, is answered as success, since nothing is left to close.
int bp_trans_remote_disconnect_server(transact_t *t, ml_log *log, bp::RemoteSource **slot) {
    ml_error_stack *e = tr_wait_eot(t);
    // The slot is emptied before any return, so that no path leaves a pointer to the deleted
    // source behind.
    bp::RemoteSource *source = *slot;
    *slot = nullptr;
    if (e != nullptr) {
        ml_error_stack_drop(e);
        // The client is gone, so the remote side is aborted instead of being closed in the regular
        // way.
        end_source(source, true, log);
        return 2;
    }
    ml_error_stack *error = nullptr;
    if (source != nullptr && source->connected()) {
        // Copied before the connection is ended, for the log line after it.
        const std::string peer = source->peer();
        error = source->end(false);
        ML_LOG(log, ml_log_level::Information, "Closed remote connection to %s.", peer.c_str());
    }
    // Deleted here and not through end_source, because the error from End has to reach the client.
    delete source;
    // A failed end also ends the client's connection, whereas a refused remote connect returns 1
    // and lets it go on.
    int result = error != nullptr ? 2 : 0;
    if (!reply_and_finish(t, log, error)) result = 2;
    return result;
}

namespace {

// Shared body of opening and closing a remote session. The two differ when the remote connection
// is lost: opening fails with a network error, while closing succeeds because the session went
// with the connection. Any error is answered first and then ends the client's connection, result
// 2.
int remote_session(transact_t *t, ml_log *log, bp::StoreReplication *replication, bp::RemoteSource *source,
                   bool open) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    ml_error_stack *error = nullptr;
    // Applies to closing as well: without a source from an earlier remote connect, both requests
    // are errors.
    if (source == nullptr) {
        error = ml_error_stack_create(BP_ERROR_SESSION, "No remote connection is open.");
    } else if (open) {
        error = source->connected() ? replication->open_session(source)
                                    : ml_error_stack_create(BP_ERROR_NETWORK, "Network connection lost.");
    } else if (source->connected()) {
        error = replication->close_session(source);
    }
    int result = error != nullptr ? 2 : 0;
    if (!reply_and_finish(t, log, error)) result = 2;
    return result;
}

}  // namespace

// The source is only used here; it stays in the connection's slot whatever the result.
int bp_trans_open_remote_session_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                        bp::RemoteSource *source) {
    return remote_session(t, log, replication, source, true);
}

int bp_trans_close_remote_session_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                         bp::RemoteSource *source) {
    return remote_session(t, log, replication, source, false);
}

// ---------------------------------------------------------------------------
// Adapters

bp::StoreReplication *bp_trans_remote_replication(const bp_server_session_call_t *call, uint32_t id, int *result) {
    // Gives the server's replication implementation, or refuses the transaction when there is
    // none. On NULL the client has already been answered, and the caller just returns *result.
    bp::StoreReplication *r = call->server != nullptr ? call->server->halves.replication : nullptr;
    if (r != nullptr) return r;
    // Keeps ownership of the error: the refusal below gets a plain pointer, and the error is freed
    // on return.
    const ml::ErrorStackPtr error(ml_error_stack_create(
        BP_ERROR_UNSUPPORTED, "The transaction \"%s\" is not supported by this server. Try upgrading the server.",
        bp_server_transaction_name(id)));
    // Only 2, a connection that has to end, is passed on. Everything else becomes 1, so a refused
    // transaction is never reported as 0.
    const int refused = bp_server_refuse_transaction(call->transaction, call->log, id, error.get());
    *result = refused == 2 ? 2 : 1;
    return nullptr;
}

int bp_trans_remote_connect_half(const bp_server_session_call_t *call) {
    int result = 1;
    bp::StoreReplication *replication = bp_trans_remote_replication(call, BP_TRANSACTION_REMOTE_CONNECT, &result);
    if (replication == nullptr) return result;
    // The slot is part of the connection, not of this call. That is how the session and disconnect
    // halves find the source in later transactions.
    bp::RemoteSource **slot = &call->connection->remote_client;
    if (*slot != nullptr) {
        // The states keep a second RemoteConnect out; a left-over source
        // is ended rather than lost.
        end_source(*slot, false, call->log);
        *slot = nullptr;
    }
    // Without a store session there are no settings to pass, and the dial request then carries
    // NULL.
    const bp_settings_t *settings = call->session != nullptr ? call->session->settings() : nullptr;
    bp_config_t *config = call->server != nullptr ? call->server->config : nullptr;
    return bp_trans_remote_connect_server(call->transaction, call->log, replication, call->vserver, config, settings,
                                          slot);
}

// The replication implementation is asked for only to refuse the transaction on a server without
// one; the source is ended through its own methods.
int bp_trans_remote_disconnect_half(const bp_server_session_call_t *call) {
    int result = 1;
    if (bp_trans_remote_replication(call, BP_TRANSACTION_REMOTE_DISCONNECT, &result) == nullptr) return result;
    return bp_trans_remote_disconnect_server(call->transaction, call->log, &call->connection->remote_client);
}

// The slot may be empty here; the shared session code answers that with an error.
int bp_trans_open_remote_session_half(const bp_server_session_call_t *call) {
    int result = 1;
    bp::StoreReplication *r = bp_trans_remote_replication(call, BP_TRANSACTION_OPEN_REMOTE_SESSION, &result);
    if (r == nullptr) return result;
    return bp_trans_open_remote_session_server(call->transaction, call->log, r, call->connection->remote_client);
}

int bp_trans_close_remote_session_half(const bp_server_session_call_t *call) {
    int result = 1;
    bp::StoreReplication *r = bp_trans_remote_replication(call, BP_TRANSACTION_CLOSE_REMOTE_SESSION, &result);
    if (r == nullptr) return result;
    return bp_trans_close_remote_session_server(call->transaction, call->log, r, call->connection->remote_client);
}

// Makes end_source available outside this unit, for ending a source that no disconnect request has
// ended. It deletes the source, so the holder has to clear its own pointer.
bool bp_trans_remote_source_end(bp::RemoteSource *source, bool abort, ml_log *log) {
    return end_source(source, abort, log);
}

// Enters the four halves in the table under their transaction IDs. The end hook belongs with them:
// a successful remote connect leaves a source in the connection that outlives its transaction, and
// whoever tears the connection down needs a way to end it.
void bp_trans_remote_install(bp_server_halves_t *halves) {
    halves->by_id[BP_TRANSACTION_REMOTE_CONNECT] = bp_trans_remote_connect_half;
    halves->by_id[BP_TRANSACTION_REMOTE_DISCONNECT] = bp_trans_remote_disconnect_half;
    halves->by_id[BP_TRANSACTION_OPEN_REMOTE_SESSION] = bp_trans_open_remote_session_half;
    halves->by_id[BP_TRANSACTION_CLOSE_REMOTE_SESSION] = bp_trans_close_remote_session_half;
    halves->remote_client_end = bp_trans_remote_source_end;
}
