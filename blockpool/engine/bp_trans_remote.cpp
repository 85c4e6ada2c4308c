// Remote connect and remote sessions, the client halves; see the header.
#include "blockpool/engine/bp_trans_remote.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_remote_server.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/clientsv.h"
#include "common/network/ml_net_addr.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Writes each request of the remote-session conversation onto numbered channels, exchanges end
// marks, and turns the reply into one error stack. Connect does this by hand because it sends
// parameters and takes back features and a protocol version; the other three requests share one
// helper that sends a bare name. They all work on the caller's transaction and leave it at the
// next one when the exchange succeeds. The source check at the end sends nothing: it compares
// addresses with the peer of the existing connection.
constexpr uint64_t kVersionLimit = 15;


// The credential text a request carries: the password, or the files
// joined by colons.
std::string credential_text(const bp_credential_t *credential) {
    // No credential and a missing password both give the empty text, which is what lets a connect
    // go ahead on an unencrypted session.
    if (credential == nullptr) return "";
    if (bp_credential_get_format(credential) == BP_CREDENTIAL_FORMAT_PASSWORD) {
        const char *p = bp_credential_get_password(credential);
        return p != nullptr ? p : "";
    }
    rope *files = bp_credential_to_string(credential);
    // Copied before the rope is destroyed, since the C string belongs to the rope.
    std::string text = rope_cstr(files);
    rope_destroy(files);
    return text;
}

// A transaction with a plain request: the name on channel 0, both end
// marks, the reply error, the next transaction.
ml_error_stack *plain_client(transact_t *t, const char *name) {
    // Write errors are dropped here; the exchange below decides whether the transaction failed.
    ml_error_stack_drop(tr_write_string_eoc(t, 0, name));
    ml_error_stack *reply = nullptr;
    // A failed exchange returns at once without moving to the next transaction. An error the
    // server sent arrives in reply instead and does go through that step.
    if (ml_error_stack *e = bp_trans_client_exchange(t, &reply)) return e;
    return bp_trans_client_next(t, reply);
}

// Resolves a host text; NULL on failure.
ml_net_addr_t *resolve(const char *host) {
    ml_net_addr_t *a = nullptr;
    // The port is given as 0 because only hosts are compared through these addresses; the source
    // check compares ports separately.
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
    // A text that can't be resolved counts as a different address, so the source check then lets
    // the request pass.
    if (b == nullptr) return false;
    bool same = ml_net_addr_equal(a, b);
    ml_net_addr_destroy(b);
    return same;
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
    // Tested first because the failure path at the end destroys *features_out, which therefore has
    // to be an object made by this call and not one of the caller's.
    if (*features_out != nullptr) {
        ML_FAIL("Server feature output container must be empty.");
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Server feature output container must be empty.");
    }
    std::string text = credential_text(credential);
    if (!text.empty() && !bp_trans_remote_encrypted(t)) {
        // Refused before it leaves: the request would carry it in clear.
        return ml_error_stack_create(BP_ERROR_SECURITY_METHOD,
                                     "A credential for the source server needs an encrypted session.");
    }
    const char *method = credential != nullptr ? bp_credential_get_security_method_name(credential) : "";
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "RemoteConnect"));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, source_address != nullptr ? source_address : ""));
    ml_error_stack_drop(tr_write_string_eoc(t, 2, virtual_server != nullptr ? virtual_server : ""));
    ml_error_stack_drop(tr_write_u32(t, 3, port));
    // The u32 write doesn't close its channel, unlike the string writes around it, so the end of
    // channel 3 is sent separately.
    ml_error_stack_drop(tr_send_eoc(t, 3));
    ml_error_stack_drop(tr_write_string_eoc(t, 4, method != nullptr ? method : ""));
    ml_error_stack_drop(tr_write_string_eoc(t, 5, text.c_str()));
    ml_error_stack_drop(tr_write_string_eoc(t, 6, bp_bnp_version_name(bnp_version)));
    // The copy of a password in text is not kept beyond this call.
    if (!text.empty()) memset(&text[0], 0, text.size());
    ml_error_stack *received = nullptr;
    // Returning here is fine for the outputs: the features are still NULL and the version is
    // untouched.
    if (ml_error_stack *e = bp_trans_client_exchange(t, &received)) return e;
    ml_error_stack *reply = nullptr;
    uint64_t n = tr_available(t, 3);
    // The version is optional. A name such as "BNP4" (4 bytes) is parsed, while an absent one or
    // one of 16 bytes or more is passed over and leaves *bnp_version_out as the caller set it.
    if (n > 0 && n <= kVersionLimit) {
        std::string name = bp_trans_remote_read_field(t, 3, kVersionLimit);
        bp_bnp_version_parse(name.c_str(), bnp_version_out);
    }
    // Without names on channel 2 no feature object is made, so a connect can succeed with
    // *features_out still NULL.
    if (tr_available(t, 2) != 0) {
        rope *names = rope_create(0);
        ml_error_stack *r = tr_read_rope(t, 2, names);
        if (r == nullptr) {
            *features_out = bp_server_features_create(nullptr, server_version, rope_cstr(names));
        } else {
            // A failure to read the names is given the network code and outranks the server's own
            // error, which is dropped below so that only one stack is returned.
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
    // The features are built before the reply's error is looked at, so they have to be taken back
    // here, whether the server refused or the step to the next transaction failed.
    if (reply != nullptr && *features_out != nullptr) {
        bp_server_features_destroy(*features_out);
        *features_out = nullptr;
    }
    return reply;
}

// These three differ only in the name sent. The server keeps the order of connect, open, close and
// disconnect through its states, and a second connect while one stands is refused.
ml_error_stack *bp_trans_remote_disconnect_client(transact_t *t) { return plain_client(t, "RemoteDisconnect"); }
ml_error_stack *bp_trans_open_remote_session_client(transact_t *t) { return plain_client(t, "OpenRemoteSession"); }
ml_error_stack *bp_trans_close_remote_session_client(transact_t *t) { return plain_client(t, "CloseRemoteSession"); }

// ---------------------------------------------------------------------------
// Identity checks

ml_error_stack *bp_trans_replicate_check_source(transact_t *t, const char *source_virtual_server,
                                                const char *destination_virtual_server,
                                                const char *source_address, uint32_t source_port) {
    ml_net_addr_t *source = resolve(source_address);
    if (source == nullptr) return unresolvable("661FBE31");
    cs_t *cs = tr_get_cs(t);
    // All three parts must match. On the same address and port, "other" against "default" is
    // allowed, while "default" against "default" is refused. The names are compared
    // case-sensitively and must not be NULL once address and port agree.
    bool self = same_address(source, cs_get_remote_address(cs)) && source_port == cs_get_remote_port(cs) &&
                strcmp(source_virtual_server, destination_virtual_server) == 0;
    // Released before the result is examined, so both returns below are covered.
    ml_net_addr_destroy(source);
    if (!self) return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Internal reference #36F0D08C.");
    ml_error_stack_push(e,
                        "The source server's IP, port and virtual server must not be identical\n"
                        "to the destination server's IP, port and virtual server.");
    return e;
}
