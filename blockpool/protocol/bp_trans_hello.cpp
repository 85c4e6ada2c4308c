// Hello and SelectServer, both halves.
#include "blockpool/protocol/bp_trans_hello.h"

#include <string.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/ml_net_addr.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/version.h"

namespace {

constexpr int32_t kProtocol = 10022;
constexpr int32_t kBusyClients = 10019;
constexpr int32_t kRejected = 10024;
constexpr int32_t kDisabled = 10025;
constexpr int32_t kNetworkArgument = 10026;
constexpr uint64_t kShortText = 255;

std::string banner() {
    rope *r = param_banner(false);
    std::string s(rope_cstr(r), rope_length(r));
    rope_destroy(r);
    return s;
}

std::string read_all(transact_t *t, uint16_t channel) {
    uint64_t n = 0;
    uint8_t *bytes = tr_read_all(t, channel, &n);
    if (bytes == nullptr) return "";
    std::string s(reinterpret_cast<const char *>(bytes), n);
    mb_free(bytes);
    return s;
}

std::string read_short(transact_t *t, uint16_t channel) {
    char buffer[kShortText];
    uint64_t n = tr_read(t, channel, buffer, sizeof buffer);
    // The length comes from tr_read, as the buffer has no terminator. What exceeds 255 bytes stays
    // on the channel; SelectServer's server half relies on that to notice texts that are too long.
    return std::string(buffer, n);
}

// The version that starts at the text's first "V"; NULL or the problem.
const char *version_of(const std::string &text, uint32_t *version) {
    // Whatever precedes the "V" is skipped: "blockpool V3.5.6" is parsed from "V3.5.6", while
    // "server 3.5.6" has no "V" and gives the problem text.
    size_t v = text.find('V');
    if (v == std::string::npos) return "Version not found.";
    return version_parse(text.c_str() + v, version);
}

// The result of a client half: the transport's failure wins.
ml_error_stack *client_result(transact_t *t, ml_error_stack *result) {
    // Takes ownership of result. It is returned only if the transport has no error and tr_next
    // reaches the next transaction; otherwise it is freed and the transport's error takes its
    // place, as a reply over a broken connection can't be relied on.
    ml::ErrorStackPtr owned(result);
    if (tr_has_error(t)) {
        owned.reset();
        return bp_trans_exception_error(t);
    }
    ml::ErrorStackPtr next(tr_next(t));
    if (next != nullptr) {
        owned.reset();
        next.reset();
        return bp_trans_exception_error(t);
    }
    return owned.release();
}

bool only_chars(const std::string &text, const char *allowed) {
    // An empty text passes, so callers decide for themselves what an empty ID or domain means.
    return text.find_first_not_of(allowed) == std::string::npos;
}

// Matches an address text against a filter list; a matcher failure becomes
// code 10026 with the site's reference.
ml_error_stack *match(const char *address_text, const std::string &filters, const char *reference,
                      bool *matched) {
    *matched = false;
    ml_net_addr_t *address = nullptr;
    ml_error_stack *e = ml_net_addr_create(address_text, 0, false, &address);
    if (e == nullptr) e = ml_net_addr_match_filters(address, filters.c_str(), matched);
    // The address is destroyed before the error is looked at, so neither outcome leaks it. A
    // failure of either step then gets the same code and reference.
    if (address != nullptr) ml_net_addr_destroy(address);
    if (e != nullptr) {
        ml_error_stack_set_code(e, kNetworkArgument);
        ml_error_stack_push(e, "Internal reference %s.", reference);
    }
    return e;
}

// Reply, log, EOT and next transaction of a server half.
int server_finish(transact_t *t, ml_log *log, ml_error_stack *error, uint16_t code_channel,
                  uint16_t text_channel) {
    // Owns error and frees it. The reply goes out first, then the error is logged, then EOT is
    // sent and the next transaction begun. An error makes the result 2 even if it was delivered
    // well, so the connection ends after a refusal.
    int result = error == nullptr ? 0 : 2;
    if (!tr_has_error(t)) {
        uint8_t code[4];
        // The code travels as four bytes, highest first: 10022 is 0x2726 and is sent as 00 00 27
        // 26. Success sends four zero bytes.
        uint32_t c = static_cast<uint32_t>(ml_error_stack_code_or_zero(error));
        code[0] = uint8_t(c >> 24);
        code[1] = uint8_t(c >> 16);
        code[2] = uint8_t(c >> 8);
        code[3] = uint8_t(c);
        ml_error_stack_drop(tr_write(t, code_channel, code, 4));
        if (error != nullptr) {
            const char *text = ml_error_stack_text(error, 2);
            ml_error_stack_drop(tr_write(t, text_channel, text, strlen(text)));
        }
        ml_error_stack_drop(tr_send_eoc(t, code_channel));
        ml_error_stack_drop(tr_send_eoc(t, text_channel));
    }
    if (error != nullptr) {
        // Ownership is taken only here, after the text that belongs to the error has been written
        // to the channel.
        const ml::ErrorStackPtr owned(error);
        bp_trans_log_error(log, error);
    }
    if (!tr_has_error(t)) {
        ml::ErrorStackPtr e(tr_send_eot(t));
        if (e == nullptr) e.reset(tr_next(t));
    }
    // A transport that failed during the reply turns a success into 2 as well.
    return tr_has_error(t) ? 2 : result;
}

}  // namespace

// Sends the request on channels 0 to 3, waits for the server's EOT, then reads the version (4),
// feature names (6), session parameters (7), address (8) and error (1 and 2). The version comes
// first because the features and parameters are interpreted with it. *features may be set even
// when an error is returned, and the caller must destroy it then too.
ml_error_stack *bp_trans_hello_client(transact_t *t, ml_log *log, std::string *server_version,
                                      bp_server_features_t **features,
                                      std::string *client_address, const char *software) {
    *features = nullptr;
    server_version->clear();
    client_address->clear();
    char parameters[256];
    // The client offers its channel count and sends 0 as connection ID, since the server's reply
    // brings the real one.
    bp_trans_format_session_parameters(parameters, BP_TRANS_CHANNELS, 0);
    std::string mine = software != nullptr ? software : banner();
    ml_error_stack_drop(tr_write_string(t, 0, "Hello"));
    ml_error_stack_drop(tr_write_string(t, 1, BP_TRANS_PROTOCOL));
    ml_error_stack_drop(tr_write_string(t, 2, mine.c_str()));
    ml_error_stack_drop(tr_write_string(t, 3, parameters));
    ml_error_stack_drop(tr_send_eot(t));
    // The results of the writes above were dropped; this one test catches a failure in any of them
    // before the client starts to wait.
    if (tr_has_error(t)) return client_result(t, nullptr);
    // The error of the wait is freed at once, as client_result builds the one to return from the
    // transport's state.
    if (ml::ErrorStackPtr(tr_wait_eot(t)) != nullptr) return client_result(t, nullptr);
    *server_version = read_all(t, 4);
    uint32_t version = 0;
    const char *problem = version_of(*server_version, &version);
    if (problem != nullptr) {
        return client_result(t, ml_error_stack_create(kProtocol,
                                                      "The server version could not be determined "
                                                      "from the version string \"%s\", error "
                                                      "\"%s\".",
                                                      server_version->c_str(), problem));
    }
    // A server that sends no names gets a NULL list, and its features are then derived from the
    // version alone.
    std::string names = read_all(t, 6);
    *features = bp_server_features_create(log, version, names.empty() ? nullptr : names.c_str());
    std::string session = read_short(t, 7);
    // The server's parameters take effect on t, so a reply that asks for more channels than the
    // client offered fails here. The address and the server's own error are read only if they were
    // accepted.
    ml_error_stack *result = bp_trans_parse_session_parameters(log, session.c_str(), version, t, true);
    if (result == nullptr) {
        *client_address = read_all(t, 8);
        result = bp_trans_receive_error(t, 1, 2);
    }
    return client_result(t, result);
}

// NULL texts are sent as empty ones: with an empty ID the server goes by the host, and with both
// empty by "default". The error comes back on channels 0 and 1, not on 1 and 2 as in Hello.
ml_error_stack *bp_trans_select_server_client(transact_t *t, const char *dialled_host,
                                              const char *vserver_id) {
    ml_error_stack_drop(tr_write_string(t, 0, "SelectServer"));
    ml_error_stack_drop(tr_write_string(t, 1, vserver_id != nullptr ? vserver_id : ""));
    ml_error_stack_drop(tr_write_string(t, 2, dialled_host != nullptr ? dialled_host : ""));
    ml_error_stack_drop(tr_send_eot(t));
    if (tr_has_error(t)) return client_result(t, nullptr);
    if (ml::ErrorStackPtr(tr_wait_eot(t)) != nullptr) return client_result(t, nullptr);
    return client_result(t, bp_trans_receive_error(t, 0, 1));
}

// pending keeps the first error, and later checks run only while it is NULL. The version,
// protocol, features and parameters are written regardless, so a refused client still learns whom
// it talked to. Only a failed wait for the request returns without a reply.
int bp_trans_hello_server(transact_t *t, ml_log *log, uint64_t connection_id, std::string *client_software) {
    if (ml::ErrorStackPtr(tr_wait_eot(t)) != nullptr) return 2;
    ml_error_stack *pending = nullptr;
    std::string client = read_short(t, 2);
    if (client_software != nullptr) *client_software = client;
    if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "Client software is \"%s\".", client.c_str());
    uint32_t client_version = 0;
    if (const char *problem = version_of(client, &client_version)) {
        pending = ml_error_stack_create(kProtocol,
                                        "The client version could not be determined from the "
                                        "version string \"%s\", error \"%s\".",
                                        client.c_str(), problem);
    }
    std::string session = read_short(t, 3);
    if (pending == nullptr) {
        pending = bp_trans_parse_session_parameters(log, session.c_str(), client_version, t, false);
    }
    char parameters[256];
    // Must follow the parsing of the client's parameters, which can change the channel count: if
    // this side starts with 8 and the client offers 32, the reply has to announce 32.
    bp_trans_format_session_parameters(parameters, tr_get_channel_count(t), connection_id);
    std::string mine = banner();
    ml_error_stack_drop(tr_write_string(t, 7, parameters));
    ml_error_stack_drop(tr_write_string(t, 3, BP_TRANS_PROTOCOL));
    ml_error_stack_drop(tr_write_string(t, 4, mine.c_str()));
    std::string protocol = read_short(t, 1);
    if (pending == nullptr && protocol != BP_TRANS_PROTOCOL) {
        pending = ml_error_stack_create(kProtocol,
                                        "The client requested unknown protocol \"%s\". The server "
                                        "only knows the \"%s\" protocol.",
                                        protocol.c_str(), BP_TRANS_PROTOCOL);
    }
    rope *bitmap = bp_server_features_client_bitmap();
    rope *names = bp_server_features_client_names();
    // The ropes hold the bytes being written, so they are destroyed only after both writes.
    ml_error_stack_drop(tr_write(t, 5, rope_data(bitmap), rope_length(bitmap)));
    ml_error_stack_drop(tr_write(t, 6, rope_data(names), rope_length(names)));
    rope_destroy(bitmap);
    rope_destroy(names);
    // The address is the one part of the reply that an earlier error suppresses. It is converted
    // to an address and back, so the client gets the text form ml_net_addr_to_text makes, and a
    // failure becomes the reply's error.
    if (pending == nullptr) {
        rope *address = rope_create_cstr("");
        ml_net_addr_t *remote = nullptr;
        pending = ml_net_addr_create(cs_get_remote_address(tr_get_cs(t)), 0, false, &remote);
        if (pending == nullptr) pending = ml_net_addr_to_text(remote, 0, address);
        if (remote != nullptr) ml_net_addr_destroy(remote);
        if (pending == nullptr) ml_error_stack_drop(tr_write(t, 8, rope_data(address), rope_length(address)));
        rope_destroy(address);
    }
    return server_finish(t, log, pending, 1, 2);
}

// Checks run in a fixed order: syntax, lookup, enabled, server address, client address, client
// limit. The first failure is the one reported. *selected is set only when the result is 0, and it
// then holds a connection the caller must release.
int bp_trans_select_server_server(transact_t *t, ml_log *log, bp_config_t *config,
                                  bp_config_vserver_t **selected) {
    *selected = nullptr;
    if (ml::ErrorStackPtr(tr_wait_eot(t)) != nullptr) return 2;
    std::string id = read_short(t, 1);
    std::string domain = read_short(t, 2);
    // Longer texts than any ID or host name are refused as syntax errors.
    bool id_long = tr_available(t, 1) != 0, domain_long = tr_available(t, 2) != 0;
    if (log != nullptr) {
        ML_LOG(log, ml_log_level::Debug, "VServer \"%s\" requested on \"%s\".", id.c_str(),
               domain.c_str());
    }
    ml_error_stack *error = nullptr;
    bp_config_vserver_t *v = nullptr;
    // The two alphabets differ: an ID may hold "_" and blanks, a domain may not but may hold ":".
    // So "my_host" is fine as an ID and refused as a domain. The domain is checked even when an ID
    // makes it irrelevant.
    if (id_long || !only_chars(id, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ")) {
        error = ml_error_stack_create(kNetworkArgument,
                                      "Server rejected ID argument because it contains a syntax "
                                      "error.");
    } else if (domain_long ||
               !only_chars(domain, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:")) {
        error = ml_error_stack_create(kNetworkArgument,
                                      "Server rejected domain argument because it contains a "
                                      "syntax error.");
    } else if (!id.empty()) {
        v = bp_config_find_vserver(config, id.c_str());
        if (v == nullptr) {
            error = ml_error_stack_create(kNetworkArgument,
                                          "Server does not have a virtual server with an ID of "
                                          "\"%s\".",
                                          id.c_str());
        }
    } else {
        // With no ID the domain is tried first, and a domain that yields nothing falls back to
        // "default". An unknown ID has no such fallback and is an error.
        if (!domain.empty()) v = bp_config_find_vserver_by_domain(config, domain.c_str());
        if (v == nullptr) v = bp_config_find_vserver(config, "default");
        if (v == nullptr) {
            error = ml_error_stack_create(kNetworkArgument,
                                          "No virtual server ID was explicitly provided and no "
                                          "virtual server called \"default\" was found.");
        }
    }
    // v is set whenever error is NULL, since each branch above leaves one or the other.
    if (error == nullptr && v->enabled_value == 0) {
        error = ml_error_stack_create(kDisabled, "The virtual server is currently disabled.");
    }
    if (error == nullptr) {
        if (log != nullptr) {
            ML_LOG(log, ml_log_level::Debug, "VServer \"%s\" activated (%s).", v->id.text.c_str(),
                   v->desc.text.c_str());
        }
        cs_set_write_timeout(tr_get_cs(t), v->timeout_millisecs_value);
        cs_t *cs = tr_get_cs(t);
        bool matched = false;
        error = match(cs_get_local_address(cs), v->server_ip.text, "#18D19995", &matched);
        if (error == nullptr && !matched) {
            error = ml_error_stack_create(kRejected,
                                          "Connection rejected because the client's target IP "
                                          "address of %s is not a permissible server IP address.",
                                          cs_get_local_address(cs));
        }
        if (error == nullptr) {
            // Reached only if the server address matched, so a connection that fails both filters
            // is told about the server address.
            error = match(cs_get_remote_address(cs), v->client_ip.text, "#4C1E412B", &matched);
            if (error == nullptr && !matched) {
                error = ml_error_stack_create(kRejected,
                                              "Connection rejected because the client's IP "
                                              "address of %s is not a permissible client IP "
                                              "address.",
                                              cs_get_remote_address(cs));
            }
        }
    }
    if (error == nullptr) {
        // Comes last because it counts the connection against the virtual server; a client
        // rejected earlier must not take up a place. It can still fail, for instance when the
        // limit is reached.
        error = bp_config_vserver_connect(config, v, log);
        if (error == nullptr) *selected = v;
    }
    (void)kBusyClients;
    int result = server_finish(t, log, error, 0, 1);
    // The virtual server was connected but the reply failed. The connection is given back here,
    // because the caller sees 2 with a NULL *selected and would not release it.
    if (result != 0 && *selected != nullptr) {
        bp_config_vserver_release(config, *selected);
        *selected = nullptr;
    }
    return result;
}
