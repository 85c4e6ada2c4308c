// Engine handle: create and destroy, connect (with the BNP4 check of the
// server's features), open, close, disconnect, abort and ping by handle
// type, the readers, and the console pair of connect-and-open and
// close-and-disconnect. The local branch is bp_handle_local.h's.
#include "blockpool/engine/bp_handle.h"

#include "blockpool/engine/bp_handle_local.h"

#include "blockpool/engine/bp_client.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

unsigned bp_quiet_level = 0;

namespace {

// Passed as the format of ml_error_stack_create(), so the text must not contain a percent sign.
constexpr char kUnsupported[] = "Blockpool feature is not supported.";

// Also the stamp check for the functions that branch on it. If the assertion returns, a null
// handle answers false and takes the caller's local branch; in bp_handle_disconnect() and
// bp_handle_abort() that means doing nothing.
bool is_remote(const bp_handle_t *handle) {
    bp_handle_check(handle);
    return handle != nullptr && handle->type == BP_HANDLE_TYPE_REMOTE;
}



}  // namespace

// Makes an unconnected handle, which the caller gives back through bp_handle_destroy(). An unknown
// type is refused before anything is allocated.
bp_handle_t *bp_handle_create(uint32_t type, dg_tuple *counters, const char *identifier,
                              o_stream *stream) {
    if (type != BP_HANDLE_TYPE_LOCAL && type != BP_HANDLE_TYPE_REMOTE) {
        ML_FAIL("Invalid handle type.");
        return nullptr;
    }
    // The braces zero every field. The null blockpool matters: bp_handle_local_connect() reads it
    // as "not connected yet".
    auto *h = new bp_handle_t{};
    h->magic1 = BP_HANDLE_MAGIC1;
    h->type = type;
    h->client = type == BP_HANDLE_TYPE_REMOTE ? bp_client_create() : nullptr;
    h->difference_protocol = 0;
    h->log = ml_log_create(counters, identifier, stream);
    h->magic2 = BP_HANDLE_MAGIC2;
    return h;
}

// The stamps are the first and last fields, so memory overwritten from either end of the handle
// shows up here. The explicit null test keeps the field reads from running if the assertion
// returns.
void bp_handle_check(const bp_handle_t *handle) {
    ML_ASSERT(handle != nullptr, "Handle is NULL.");
    if (handle == nullptr) return;
    ML_ASSERT(handle->magic1 == BP_HANDLE_MAGIC1, "Handle MAG1.");
    ML_ASSERT(handle->magic2 == BP_HANDLE_MAGIC2, "Handle MAG2.");
}

// A local connect only creates the Blockpool object. A remote one holds the conversation with the
// server and then records the negotiated protocol. On failure the handle's protocol is left as it
// was, 0 on a first connect.
ml_error_stack *bp_handle_connect(bp_handle_t *handle, bp_connect_info_t *info) {
    bp_handle_check(handle);
    bp_connect_info_check(info);
    if (info->handle_type != handle->type)
        return bp_handle_internal_error("Handle type does not match connection information type");
    if (handle->type == BP_HANDLE_TYPE_LOCAL) return bp_handle_local_connect(handle, rope_cstr(info->root_directory));
    bp_client_t *client = handle->client;
    ml_error_stack *e = bp_client_connect(
        client, rope_cstr(info->host_name), info->port, rope_cstr(info->server_id),
        info->credential, info->difference_protocol, BP_CLIENT_CONNECT_TIMEOUT_MS, false, false,
        handle->log, nullptr);
    if (e != nullptr) return e;
    // Possible only after connecting, because the features come from the server. If the caller
    // asked for BP_BNP_4 and the server does not announce it, the connection is ended again and
    // the caller gets BP_ERROR_UNSUPPORTED; the disconnect's own error is dropped so as not to
    // hide that. A request for another protocol skips the check.
    if (info->difference_protocol == BP_BNP_4 &&
        !bp_server_features_has(bp_client_get_server_features(client), BP_SERVER_FEATURES_BNP4)) {
        ml_error_stack_drop(bp_client_disconnect(client));
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "The requested differencing protocol \"%s\" is not supported "
                                     "by the server.",
                                     "BNP4");
    }
    handle->difference_protocol = bp_client_get_difference_protocol(client);
    // Written back so that the caller's info shows what was agreed instead of what was asked for.
    info->difference_protocol = handle->difference_protocol;
    return nullptr;
}

// local_argument and log reach only the local branch; a remote open uses the log given at connect.
ml_error_stack *bp_handle_open(bp_handle_t *handle, uint32_t recovery_mode, void *local_argument,
                               ml_log *log) {
    if (!is_remote(handle)) return bp_handle_open_local(handle, recovery_mode, local_argument, log);
    return bp_client_open(handle->client, recovery_mode);
}

ml_error_stack *bp_handle_close(bp_handle_t *handle, bool close, void *, ml_log *log) {
    // With close false nothing is sent, and the server learns of the end from the disconnect that
    // follows.
    if (is_remote(handle)) return close ? bp_client_close(handle->client) : nullptr;
    // A local Blockpool is closed (its states and statistics saved) even
    // when the caller asked to leave it.
    ml_error_stack *e = close ? nullptr : bp_handle_internal_error("Only a remote handle can be left unclosed");
    // The close is evaluated as an argument, so it runs even when e is already set; e is then the
    // error returned first.
    return ml_error_stack_keep_first(e, bp_handle_local_close(handle, true, log));
}

// Does nothing for a local handle: its Blockpool object stays until bp_handle_destroy(), so the
// same handle cannot be connected a second time.
ml_error_stack *bp_handle_disconnect(bp_handle_t *handle) {
    if (!is_remote(handle)) return nullptr;
    return bp_client_disconnect(handle->client);
}

// Used in place of bp_handle_disconnect() after a network error, when the connection can no longer
// carry an orderly end.
ml_error_stack *bp_handle_abort(bp_handle_t *handle) {
    if (!is_remote(handle)) return nullptr;
    return bp_client_abort(handle->client);
}

// Needs a connected handle, as the ping runs on the client's own transaction.
ml_error_stack *bp_handle_ping(bp_handle_t *handle) {
    if (!is_remote(handle)) return bp_handle_internal_error("Not remote!");
    return bp_trans_ping_client(bp_client_get_transaction(handle->client));
}

// The log goes last because both branches still need it: releasing a local Blockpool may close it
// with handle->log, and the client was given that log at connect.
void bp_handle_destroy(bp_handle_t *handle) {
    bp_handle_check(handle);
    if (handle == nullptr) return;
    if (handle->type == BP_HANDLE_TYPE_LOCAL) bp_handle_local_release(handle);
    handle->magic1 = BP_HANDLE_DEAD1;
    handle->magic2 = BP_HANDLE_DEAD2;
    if (handle->client != nullptr) {
        // A handle destroyed while still connected drops its connection
        // without a word to the server.
        if (bp_client_is_connected(handle->client)) ml_error_stack_drop(bp_client_release(handle->client));
        bp_client_destroy(handle->client);
    }
    ml_log_destroy(handle->log);
    delete handle;
}

uint32_t bp_handle_get_type(const bp_handle_t *handle) {
    bp_handle_check(handle);
    return handle->type;
}

// The client stays owned by the handle and must not be used after bp_handle_destroy().
bp_client_t *bp_handle_get_client(const bp_handle_t *handle) {
    if (!is_remote(handle)) {
        ML_FAIL("Not remote!");
        return nullptr;
    }
    return handle->client;
}

// Null until a local connect has made the object; a pointer returned here may still be to a
// Blockpool that is not open.
bp_blockpool_t *bp_handle_get_host_blockpool(const bp_handle_t *handle) {
    if (is_remote(handle)) {
        ML_FAIL("Not local!");
        return nullptr;
    }
    return handle->blockpool;
}

// Returns the same pointer as bp_handle_get_host_blockpool(); only the assertion text differs.
bp_blockpool_t *bp_handle_get_blockpool(const bp_handle_t *handle) {
    if (is_remote(handle)) {
        ML_FAIL("Cannot get host blockpool on remote handle!");
        return nullptr;
    }
    return handle->blockpool;
}

// Returns "" instead of null for a local handle, a client without a transaction and a transaction
// without a name, so callers can print it or test its first character directly.
const char *bp_handle_get_peer_address(const bp_handle_t *handle) {
    if (!is_remote(handle)) {
        ML_FAIL("Not remote!");
        return "";
    }
    transact_t *t = bp_client_get_transaction(handle->client);
    const char *name = t != nullptr ? tr_get_name(t) : nullptr;
    return name != nullptr ? name : "";
}

const char *bp_handle_get_reported_address(const bp_handle_t *handle) {
    if (!is_remote(handle)) {
        ML_FAIL("Not remote!");
        return "";
    }
    return bp_client_get_reported_address(handle->client);
}

// 0 means either that no protocol has been negotiated or that the handle is local.
uint32_t bp_handle_get_bnp_version(const bp_handle_t *handle) {
    if (!is_remote(handle)) {
        ML_FAIL("Not REMOTE!");
        return 0;
    }
    return handle->difference_protocol;
}

// Gives 0 when there are no settings, as with a local Blockpool that is not open.
uint64_t bp_handle_get_tag_length(const bp_handle_t *handle) {
    const bp_settings_t *s = bp_handle_get_settings(handle);
    return s != nullptr ? bp_settings_get_tag_width(s) : 0;
}

bp_settings_t *bp_handle_get_settings(const bp_handle_t *handle) {
    if (!is_remote(handle)) return bp_handle_local_settings(handle);
    return bp_client_get_settings(handle->client);
}

ml_log *bp_handle_get_log(const bp_handle_t *handle) {
    bp_handle_check(handle);
    return handle->log;
}

// No handle type can be observed: a remote one raises the internal error, a local one gets the
// plain refusal. Detaching works the same way.
ml_error_stack *bp_handle_attach_observe(bp_handle_t *handle, ml_observe *) {
    if (is_remote(handle)) return bp_handle_internal_error("Cannot attach observe on remote handle!");
    return bp_handle_local_unsupported();
}

ml_error_stack *bp_handle_detach_observe(bp_handle_t *handle, ml_observe *) {
    if (is_remote(handle)) return bp_handle_internal_error("Cannot detach observe on remote handle!");
    return bp_handle_local_unsupported();
}

ml_error_stack *bp_handle_set_socket_option(bp_handle_t *handle, uint32_t option, uint32_t value) {
    if (!is_remote(handle)) return bp_handle_internal_error("Socket options cannot be set on a local handle.");
    return bp_client_set_socket_option(handle->client, option, value);
}

ml_error_stack *bp_handle_connect_and_open(bp_handle_t *handle, bp_connect_info_t *info,
                                           void *local_argument, uint32_t mode_selector,
                                           ml_log *log, o_stream *out) {
    const bool remote = is_remote(handle);
    if (remote && bp_quiet_level == 0 && out != nullptr)
        os_printf(out, "Connecting to server \"%s\"...\n", rope_cstr(info->host_name));
    ml_error_stack *e = bp_handle_connect(handle, info);
    if (e != nullptr) return e;
    // The default selector means background recovery for a remote handle and foreground for a
    // local one. BP_HANDLE_OPEN_FOREGROUND forces foreground on both, and any other value leaves
    // background on both.
    uint32_t mode = BP_RECOVER_BACKGROUND;
    if (mode_selector == BP_HANDLE_OPEN_DEFAULT)
        mode = remote ? BP_RECOVER_BACKGROUND : BP_RECOVER_FOREGROUND;
    else if (mode_selector == BP_HANDLE_OPEN_FOREGROUND)
        mode = BP_RECOVER_FOREGROUND;
    e = bp_handle_open(handle, mode, local_argument, log);
    if (e != nullptr) {
        // The connection made above must not outlive a failed open. The open's error stays first,
        // with the one from ending the connection behind it.
        ml_error_stack *after = ml_error_stack_code(e) == BP_ERROR_NETWORK ? bp_handle_abort(handle)
                                                                          : bp_handle_disconnect(handle);
        return ml_error_stack_keep_first(e, after);
    }
    if (remote && bp_quiet_level <= 1 && out != nullptr) {
        os_printf(out, "Successfully connected.\n");
        const char *peer = bp_handle_get_peer_address(handle);
        if (peer[0] != '\0') os_printf(out, "Remote identifier: \"%s\".\n", peer);
    }
    return nullptr;
}

// Safe order for callers is to pass the error of their work here, since it comes back at the head
// of the result, followed by the close's and then the disconnect's.
ml_error_stack *bp_handle_close_and_disconnect(bp_handle_t *handle, ml_log *log,
                                               ml_error_stack *error) {
    const bool remote = is_remote(handle);
    ml_error_stack *closing = nullptr, *ending = nullptr;
    if (error == nullptr || ml_error_stack_code(error) != BP_ERROR_NETWORK) {
        // !remote means a remote handle is left unclosed and only disconnected, while a local one
        // is really closed so that its state is saved.
        closing = bp_handle_close(handle, !remote, nullptr, log);
        ending = bp_handle_disconnect(handle);
    } else {
        // After a network error nothing more is sent to the server. A local Blockpool is still
        // closed, since its files do not depend on the connection.
        if (remote)
            ml_error_stack_drop(bp_handle_close(handle, false, nullptr, log));
        else
            closing = bp_handle_close(handle, true, nullptr, log);
        ending = bp_handle_abort(handle);
    }
    return ml_error_stack_keep_first(error, ml_error_stack_keep_first(closing, ending));
}

ml_error_stack *bp_handle_local_unsupported() {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, kUnsupported);
}

// Where ML_FAIL returns, the caller still gets an error to pass on. The text goes through "%s", so
// percent signs in it are not taken as formats.
ml_error_stack *bp_handle_internal_error(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", text);
}
