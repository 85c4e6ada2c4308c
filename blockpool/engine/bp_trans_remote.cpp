// Remote connect and remote sessions, both halves; see the header.
#include "blockpool/engine/bp_trans_remote.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/containers/file.h"
#include "common/containers/filemisc.h"
#include "common/network/clientsv.h"
#include "common/network/ml_net_addr.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

constexpr uint64_t kFieldLimit = 256;
constexpr uint64_t kVersionLimit = 15;

std::string read_field(transact_t *t, uint16_t channel, uint64_t limit) {
    char buffer[kFieldLimit];
    return std::string(buffer, tr_read(t, channel, buffer, limit < sizeof buffer ? limit : sizeof buffer));
}

// Whether what travels on t is hidden from the wire: the transaction layer
// encrypts its parcels, or the connection runs over TLS.
bool encrypted(const transact_t *t) {
    return (t->sender != nullptr && t->sender->cipher != nullptr) || cs_is_secure(tr_get_cs(t));
}

bool tls_method(const std::string &method) {
    return bp_security_method_from_name(method.c_str()) == BP_SECURITY_METHOD_TLS_SHA256_AES256;
}

// Whether the client is on the server's own address.
bool local_client(cs_t *cs) {
    const char *l = cs_get_local_address(cs);
    const char *r = cs_get_remote_address(cs);
    return l != nullptr && r != nullptr && *l != '\0' && strcmp(l, r) == 0;
}

// The files of a TLS credential (colon-separated) are server-host paths:
// each is read once beneath the virtual server's LocalFileRoot, and the
// credential's TLS context is made from what was read.
ml_error_stack *credential_from_files(const bp_config_vserver_t *current, const std::string &list,
                                      bp_credential_t **out) {
    bp_host_path_policy_t policy;
    policy.root = current != nullptr && current->local_file_root.set ? current->local_file_root.text.c_str() : nullptr;
    return bp_host_path_tls_credential(&policy, list.c_str(), out);
}

// The credential text a request carries: the password, or the files
// joined by colons.
std::string credential_text(const bp_credential_t *credential) {
    if (credential == nullptr) return "";
    if (bp_credential_get_format(credential) == BP_CREDENTIAL_FORMAT_PASSWORD) {
        const char *p = bp_credential_get_password(credential);
        return p != nullptr ? p : "";
    }
    rope *files = bp_credential_to_string(credential);
    std::string text = rope_cstr(files);
    rope_destroy(files);
    return text;
}

// A transaction with a plain request: the name on channel 0, both end
// marks, the reply error, the next transaction.
ml_error_stack *plain_client(transact_t *t, const char *name) {
    ml_error_stack_drop(tr_write_string_eoc(t, 0, name));
    ml_error_stack *reply = nullptr;
    if (ml_error_stack *e = bp_trans_client_exchange(t, &reply)) return e;
    return bp_trans_client_next(t, reply);
}

// The reply, the end of transaction and the next one; false when the
// connection failed on the way.
bool reply_and_finish(transact_t *t, ml_log *log, ml_error_stack *error) {
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t);
}

std::string peer_text(bp_client_t *client) {
    rope *r = cs_peer_text(client->connection);
    std::string text = rope_cstr(r);
    rope_destroy(r);
    return text;
}

// Resolves a host text; NULL on failure.
ml_net_addr_t *resolve(const char *host) {
    ml_net_addr_t *a = nullptr;
    ml_error_stack *e = ml_net_addr_create(host, 0, true, &a);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return nullptr;
    }
    return a;
}

ml_error_stack *unresolvable(const char *reference) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "Source server IP address can not be processed.");
    return e;
}

// Whether host names the same address as the numeric text.
bool same_address(const ml_net_addr_t *a, const char *numeric) {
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
    return (vserver->timeout_millisecs_value + 999) / 1000;
}

void end_client(bp_client_t *client, bool abort, ml_log *log, bool *failed) {
    if (client == nullptr) return;
    if (bp_client_is_connected(client)) {
        ml_error_stack *e = abort ? bp_client_abort(client) : bp_client_disconnect(client);
        if (e != nullptr) {
            if (!abort) {
                bp_trans_log_error(log, e);
                if (failed != nullptr) *failed = true;
            }
            ml_error_stack_drop(e);
        }
    }
    bp_client_destroy(client);
}

// The remote connection outlives the transaction: it logs under the
// connection's log, which outlives it.
ml_log *connection_log(ml_log *transaction_log) {
    return transaction_log != nullptr && transaction_log->parent != nullptr ? transaction_log->parent
                                                                            : transaction_log;
}

bp_client_t **slot_of(const bp_server_session_call_t *call) {
    return reinterpret_cast<bp_client_t **>(&call->connection->remote_client);
}

}  // namespace

// ---------------------------------------------------------------------------
// Client halves

ml_error_stack *bp_trans_remote_connect_client(transact_t *t, const char *source_address,
                                               const char *virtual_server, uint32_t port,
                                               const bp_credential_t *credential,
                                               uint32_t bnp_version, uint32_t server_version,
                                               bp_server_features_t **features_out,
                                               uint32_t *bnp_version_out) {
    if (*features_out != nullptr) {
        ML_FAIL("Server feature output container must be empty.");
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Server feature output container must be empty.");
    }
    std::string text = credential_text(credential);
    if (!text.empty() && !encrypted(t)) {
        // Refused before it leaves: the request would carry it in clear.
        return ml_error_stack_create(BP_ERROR_SECURITY_METHOD,
                                     "A credential for the source server needs an encrypted session.");
    }
    const char *method = credential != nullptr ? bp_credential_get_security_method_name(credential) : "";
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "RemoteConnect"));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, source_address != nullptr ? source_address : ""));
    ml_error_stack_drop(tr_write_string_eoc(t, 2, virtual_server != nullptr ? virtual_server : ""));
    ml_error_stack_drop(tr_write_u32(t, 3, port));
    ml_error_stack_drop(tr_send_eoc(t, 3));
    ml_error_stack_drop(tr_write_string_eoc(t, 4, method != nullptr ? method : ""));
    ml_error_stack_drop(tr_write_string_eoc(t, 5, text.c_str()));
    ml_error_stack_drop(tr_write_string_eoc(t, 6, bp_bnp_version_name(bnp_version)));
    // The copy of a password in text is not kept beyond this call.
    if (!text.empty()) memset(&text[0], 0, text.size());
    ml_error_stack *received = nullptr;
    if (ml_error_stack *e = bp_trans_client_exchange(t, &received)) return e;
    ml_error_stack *reply = nullptr;
    uint64_t n = tr_available(t, 3);
    if (n > 0 && n <= kVersionLimit) {
        std::string name = read_field(t, 3, kVersionLimit);
        bp_bnp_version_parse(name.c_str(), bnp_version_out);
    }
    if (tr_available(t, 2) != 0) {
        rope *names = rope_create(0);
        ml_error_stack *r = tr_read_rope(t, 2, names);
        if (r == nullptr) {
            *features_out = bp_server_features_create(nullptr, server_version, rope_cstr(names));
        } else {
            reply = r;
            ml_error_stack_set_code(reply, BP_ERROR_NETWORK);
        }
        rope_destroy(names);
    }
    if (reply == nullptr) {
        reply = received;
    } else {
        ml_error_stack_drop(received);
    }
    reply = bp_trans_client_next(t, reply);
    if (reply != nullptr && *features_out != nullptr) {
        bp_server_features_destroy(*features_out);
        *features_out = nullptr;
    }
    return reply;
}

ml_error_stack *bp_trans_remote_disconnect_client(transact_t *t) { return plain_client(t, "RemoteDisconnect"); }
ml_error_stack *bp_trans_open_remote_session_client(transact_t *t) { return plain_client(t, "OpenRemoteSession"); }
ml_error_stack *bp_trans_close_remote_session_client(transact_t *t) { return plain_client(t, "CloseRemoteSession"); }

// ---------------------------------------------------------------------------
// Identity checks

ml_error_stack *bp_trans_replicate_check_target(transact_t *t, const bp_config_vserver_t *current,
                                                bp_config_t *config, const char *virtual_server,
                                                const char *source_address, uint32_t source_port) {
    ml_net_addr_t *source = resolve(source_address);
    if (source == nullptr) return unresolvable("9F033601");
    cs_t *cs = tr_get_cs(t);
    bool self = same_address(source, cs_get_local_address(cs)) && source_port == cs_get_local_port(cs);
    ml_net_addr_destroy(source);
    if (!self) return nullptr;
    bp_config_vserver_t *named = bp_config_find_vserver(config, virtual_server);
    if (named == nullptr) {
        return ml_error_stack_create(BP_ERROR_NETWORK_ARGUMENT,
                                     "Server does not have a virtual server with an ID of \"%s\".", virtual_server);
    }
    bool same = false;
    if (current != nullptr && named->bp_root_dir.set && current->bp_root_dir.set) {
        const std::string &a = named->bp_root_dir.text;
        const std::string &b = current->bp_root_dir.text;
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

ml_error_stack *bp_trans_replicate_check_source(transact_t *t, const char *source_virtual_server,
                                                const char *destination_virtual_server,
                                                const char *source_address, uint32_t source_port) {
    ml_net_addr_t *source = resolve(source_address);
    if (source == nullptr) return unresolvable("661FBE31");
    cs_t *cs = tr_get_cs(t);
    bool self = same_address(source, cs_get_remote_address(cs)) && source_port == cs_get_remote_port(cs) &&
                strcmp(source_virtual_server, destination_virtual_server) == 0;
    ml_net_addr_destroy(source);
    if (!self) return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Internal reference #36F0D08C.");
    ml_error_stack_push(e,
                        "The source server's IP, port and virtual server must not be identical\n"
                        "to the destination server's IP, port and virtual server.");
    return e;
}

// ---------------------------------------------------------------------------
// Server halves

ml_error_stack *bp_trans_remote_connect_read(transact_t *t, bp_trans_remote_connect_request_t *r) {
    r->address = read_field(t, 1, kFieldLimit);
    r->virtual_server = read_field(t, 2, kFieldLimit);
    r->method = read_field(t, 4, kFieldLimit);
    r->secret = read_field(t, 5, kFieldLimit);
    std::string version_name = read_field(t, 6, kVersionLimit);
    uint8_t port_bytes[5];
    const uint64_t port_length = tr_read(t, 3, port_bytes, sizeof port_bytes);
    r->bnp_version = BP_BNP_4;
    r->port = 0;
    if (!version_name.empty() && !bp_bnp_version_parse(version_name.c_str(), &r->bnp_version)) {
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "The requested differencing protocol \"%s\" is unsupported by the source server.",
                                     version_name.c_str());
    }
    if (port_length != 4) return ml_error_stack_create(BP_ERROR_NETWORK, "Error receiving target server port.");
    r->port = uint32_t(port_bytes[0]) << 24 | uint32_t(port_bytes[1]) << 16 | uint32_t(port_bytes[2]) << 8 |
              port_bytes[3];
    if (r->port == 0 || r->port > 65535)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The port %u of the source server is not valid.",
                                     r->port);
    // A password travels in this request: never over a session that is
    // not encrypted. A TLS credential names files, which are checked as
    // server-host paths instead.
    if (!r->secret.empty() && !tls_method(r->method) && !encrypted(t))
        return ml_error_stack_create(BP_ERROR_SECURITY_METHOD,
                                     "A credential for the source server needs an encrypted session.");
    return nullptr;
}

bp_trans_remote_connect_request_t::~bp_trans_remote_connect_request_t() {
    if (!secret.empty()) memset(&secret[0], 0, secret.size());
}

int bp_trans_remote_connect_server(transact_t *t, ml_log *log, const bp_config_vserver_t *current,
                                   bp_config_t *config, const bp_settings_t *settings, bp_client_t **slot) {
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
    const uint32_t port = request.port;
    const uint32_t version = request.bnp_version;
    bp_credential_t *credential = nullptr;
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
    if (error == nullptr) error = bp_trans_replicate_check_target(t, current, config, vserver.c_str(), address.c_str(), port);

    bp_client_t *client = nullptr;
    if (error == nullptr) {
        if (credential == nullptr) error = bp_credential_create(method.c_str(), secret.c_str(), &credential);
        if (error == nullptr) {
            ML_LOG(log, ml_log_level::Information, "Connecting to remote server %s:%u, virtual server \"%s\".",
                   address.c_str(), port, vserver.c_str());
            client = bp_client_create();
            uint32_t seconds = read_timeout_seconds(current);
            if (seconds != 0) ml_error_stack_drop(bp_client_set_socket_option(client, BP_CLIENT_OPTION_READ_TIMEOUT, seconds));
            error = bp_client_connect(client, address.c_str(), uint16_t(port), vserver.c_str(), credential, version,
                                      BP_CLIENT_CONNECT_TIMEOUT_MS, settings != nullptr, true, connection_log(log),
                                      settings);
        }
    }
    bp_credential_destroy(credential);
    if (error == nullptr) {
        transact_t *remote = bp_client_get_transaction(client);
        const char *name = tr_get_name(remote);
        if (name != nullptr && *name != '\0') ML_LOG(log, ml_log_level::Information, "Remote identifier: \"%s\".", name);
        rope *names = bp_server_features_get_names(bp_client_get_server_features(client));
        ml_error_stack_drop(tr_write_rope(t, 2, names));
        rope_destroy(names);
        ml_error_stack_drop(tr_write_string(t, 3, bp_bnp_version_name(bp_client_get_difference_protocol(client))));
    }
    bool failed = error != nullptr;
    if (failed) {
        end_client(client, false, nullptr, nullptr);
        client = nullptr;
    }
    bool sent = reply_and_finish(t, log, error);
    if (!sent && client != nullptr) {
        end_client(client, true, log, nullptr);
        client = nullptr;
        return 2;
    }
    if (client != nullptr) {
        *slot = client;
        ML_LOG(log, ml_log_level::Information, "Opened remote connection to %s.", peer_text(client).c_str());
    }
    if (!sent) return 2;
    return failed ? 1 : 0;
}

int bp_trans_remote_disconnect_server(transact_t *t, ml_log *log, bp_client_t **slot) {
    ml_error_stack *e = tr_wait_eot(t);
    bp_client_t *client = *slot;
    *slot = nullptr;
    if (e != nullptr) {
        ml_error_stack_drop(e);
        end_client(client, true, log, nullptr);
        return 2;
    }
    ml_error_stack *error = nullptr;
    if (client != nullptr && bp_client_is_connected(client)) {
        std::string peer = peer_text(client);
        error = bp_client_disconnect(client);
        ML_LOG(log, ml_log_level::Information, "Closed remote connection to %s.", peer.c_str());
    }
    bp_client_destroy(client);
    int result = error != nullptr ? 2 : 0;
    if (!reply_and_finish(t, log, error)) result = 2;
    return result;
}

namespace {

int remote_session(transact_t *t, ml_log *log, bp_client_t *client, bool open) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    ml_error_stack *error = nullptr;
    if (client == nullptr) {
        error = ml_error_stack_create(BP_ERROR_SESSION, "No remote connection is open.");
    } else if (open) {
        error = bp_client_is_connected(client) ? bp_trans_transaction_start_client(bp_client_get_transaction(client))
                                               : ml_error_stack_create(BP_ERROR_NETWORK, "Network connection lost.");
    } else if (bp_client_is_connected(client)) {
        error = bp_trans_transaction_finish_client(bp_client_get_transaction(client));
    }
    int result = error != nullptr ? 2 : 0;
    if (!reply_and_finish(t, log, error)) result = 2;
    return result;
}

}  // namespace

int bp_trans_open_remote_session_server(transact_t *t, ml_log *log, bp_client_t *client) {
    return remote_session(t, log, client, true);
}

int bp_trans_close_remote_session_server(transact_t *t, ml_log *log, bp_client_t *client) {
    return remote_session(t, log, client, false);
}

// ---------------------------------------------------------------------------
// Adapters

int bp_trans_remote_connect_half(const bp_server_session_call_t *call) {
    bp_client_t **slot = slot_of(call);
    if (*slot != nullptr) {
        // The states keep a second RemoteConnect out; a left-over client
        // is ended rather than lost.
        end_client(*slot, false, call->log, nullptr);
        *slot = nullptr;
    }
    const bp_settings_t *settings = nullptr;
    if (call->session != nullptr)
        settings = call->session->settings();
    bp_config_t *config = call->server != nullptr ? call->server->config : nullptr;
    return bp_trans_remote_connect_server(call->transaction, call->log, call->vserver, config, settings, slot);
}



int bp_trans_remote_disconnect_half(const bp_server_session_call_t *call) {
    return bp_trans_remote_disconnect_server(call->transaction, call->log, slot_of(call));
}

int bp_trans_open_remote_session_half(const bp_server_session_call_t *call) {
    return bp_trans_open_remote_session_server(call->transaction, call->log, *slot_of(call));
}

int bp_trans_close_remote_session_half(const bp_server_session_call_t *call) {
    return bp_trans_close_remote_session_server(call->transaction, call->log, *slot_of(call));
}

bool bp_trans_remote_client_end(void *remote_client, bool abort, ml_log *log) {
    bool failed = false;
    end_client(static_cast<bp_client_t *>(remote_client), abort, log, &failed);
    return failed;
}

void bp_trans_remote_install(bp_server_halves_t *halves) {
    halves->by_id[BP_TRANSACTION_REMOTE_CONNECT] = bp_trans_remote_connect_half;
    halves->by_id[BP_TRANSACTION_REMOTE_DISCONNECT] = bp_trans_remote_disconnect_half;
    halves->by_id[BP_TRANSACTION_OPEN_REMOTE_SESSION] = bp_trans_open_remote_session_half;
    halves->by_id[BP_TRANSACTION_CLOSE_REMOTE_SESSION] = bp_trans_close_remote_session_half;
    halves->remote_client_end = bp_trans_remote_client_end;
}
