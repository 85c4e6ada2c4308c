// Client connection: the connect conversation of a session, the Open,
// Close and End exchanges, closing the connection with the first transport
// error it recorded, the server report and the socket options of the next
// connect.
#include "blockpool/engine/bp_client.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/containers/hash_table.h"
#include "common/runtime/rope.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/transforms/compress.h"

namespace {

// Keeps one session with a server from connect to teardown. Connecting opens the socket, runs the
// greeting and the negotiations in a fixed order, and attaches the connection, transaction and
// features to the client only when all of them worked. The connected field is the gate:
// connecting, setting options and destroying need it to be 0, while the exchanges, the report and
// most getters need it to be 1. Disconnect, abort and release share one teardown, which leaves the
// client unconnected, ready to be destroyed or connected again.
bool require_connected(const bp_client_t *client) {
    bp_client_check(client);
    // The assertion is not relied on to stop execution, so NULL is tested again before a field is
    // read.
    if (client == nullptr) return false;
    if (client->connected == 0) {
        ML_FAIL("Not connected.");
        return false;
    }
    return true;
}

// The opposite gate, for steps that shape the next connection. NULL gives false as well, so a
// caller needs only this one test.
bool require_unconnected(const bp_client_t *client) {
    bp_client_check(client);
    if (client == nullptr) return false;
    if (client->connected != 0) {
        ML_FAIL("Already connected.");
        return false;
    }
    return true;
}

// The options that go to the socket: the table without the client's own
// read time-out. NULL when none remain.
hash_table *socket_table(const bp_client_t *client) {
    if (client->socket_options == nullptr) return nullptr;
    // The removal works on a copy because read_timeout_ms still looks the key up in the client's
    // own table after the connect. A table returned from here belongs to the caller.
    hash_table *copy = hash_table_duplicate(client->socket_options);
    const uint32_t key = BP_CLIENT_OPTION_READ_TIMEOUT;
    hash_table_remove(copy, &key);
    if (hash_table_get_count(copy) == 0) {
        hash_table_destroy(copy);
        return nullptr;
    }
    return copy;
}

// The option is stored in seconds and widened before the multiplication: 30 gives 30000, and even
// 4294967295 gives 4294967295000 without wrapping. A stored 0 cannot occur, as
// bp_client_set_socket_option refuses it.
uint64_t read_timeout_ms(const bp_client_t *client) {
    uint64_t seconds = BP_CLIENT_DEFAULT_READ_TIMEOUT_S;
    if (client->socket_options != nullptr) {
        const uint32_t key = BP_CLIENT_OPTION_READ_TIMEOUT;
        const void *v = hash_table_find(client->socket_options, &key);
        if (v != nullptr) seconds = *static_cast<const uint32_t *>(v);
    }
    return seconds * 1000;
}

// The settings text is left in place, but its getter returns an empty string while the client is
// unconnected.
void clear_connection_texts(bp_client_t *client) {
    client->server_version.clear();
    client->virtual_server.clear();
    client->difference_protocols.clear();
    client->compression_methods.clear();
    client->reported_address.clear();
}

// Destroys transaction and connection and returns the connection's first
// recorded failure as a network error.
ml_error_stack *close_connection(bp_client_t *client) {
    // The transaction was made on the connection, so it goes first. The recorded errors are
    // fetched before cs_destroy, because they are read from the connection.
    tr_destroy(client->transaction);
    client->transaction = nullptr;
    ml_error_stack *result = cs_read_error(client->connection);
    ml_error_stack *write_error = cs_write_error(client->connection);
    // A read failure wins over a write failure, and the losing stack is dropped so that it does
    // not leak. With neither, the result is NULL.
    if (result != nullptr) {
        ml_error_stack_set_code(result, BP_ERROR_NETWORK);
        ml_error_stack_push(result, "Error reading from server.");
        ml_error_stack_drop(write_error);
    } else if (write_error != nullptr) {
        result = write_error;
        ml_error_stack_set_code(result, BP_ERROR_NETWORK);
        ml_error_stack_push(result, "Error writing to server.");
    }
    cs_destroy(client->connection);
    client->connection = nullptr;
    client->connected = 0;
    clear_connection_texts(client);
    bp_server_features_destroy(client->features);
    // bp_client_destroy destroys this field too, so a pointer left here would be destroyed twice.
    client->features = nullptr;
    return result;
}

// One list of the report: caption, then the comma-separated items lined up
// under the first.
void write_list(o_stream *out, const char *caption, const std::string &items) {
    os_printf(out, "%s", caption);
    size_t start = 0;
    bool first = true;
    // The test includes the size itself, so an empty list or one ending in a comma gets a last
    // round with an empty item, which is skipped. For "a,b" start goes 0, 2, 4 and the loop ends.
    while (start <= items.size()) {
        size_t comma = items.find(',', start);
        if (comma == std::string::npos) comma = items.size();
        std::string item = items.substr(start, comma - start);
        if (!item.empty()) {
            // An empty string printed with a width gives that many spaces. After a 26-character
            // caption the first item gets 1 space and the later ones 27, so all start in the same
            // column.
            int pad = first ? 1 : int(strlen(caption)) + 1;
            os_printf(out, "%*s%s\n", pad, "", item.c_str());
            first = false;
        }
        start = comma + 1;
    }
    // Each item ends its own line; with no item printed the caption's line is still open.
    if (first) os_printf(out, "\n");
}

}  // namespace

// Value-initialisation leaves the pointers NULL, which the other functions read as not set. The
// settings object exists from the start because bp_trans_open_client is handed one rather than
// making it.
bp_client_t *bp_client_create() {
    auto *c = new bp_client_t{};
    c->magic1 = BP_CLIENT_MAGIC1;
    c->connected = 0;
    c->compression_method = 0;
    c->difference_protocol = BP_BNP_4;
    c->settings = bp_settings_create();
    // The report prints this value as Unknown until an open has supplied a count.
    c->settings_count = BP_CLIENT_SETTINGS_COUNT_UNKNOWN;
    c->magic2 = BP_CLIENT_MAGIC2;
    return c;
}

// Wraps a connection whose conversation has already been held, without talking to the server. The
// client takes over the connection, transaction, features and settings: teardown and
// bp_client_destroy destroy them, so the caller must not. NULL texts become empty strings and NULL
// settings a new object.
bp_client_t *bp_client_create_connected(cs_t *connection, transact_t *transaction,
                                        const char *server_version,
                                        bp_server_features_t *features,
                                        const char *settings_text, uint32_t compression_method,
                                        bp_settings_t *settings) {
    auto *c = new bp_client_t{};
    c->magic1 = BP_CLIENT_MAGIC1;
    c->connected = 1;
    c->connection = connection;
    c->transaction = transaction;
    c->server_version = server_version != nullptr ? server_version : "";
    c->features = features;
    c->settings_text = settings_text != nullptr ? settings_text : "";
    c->compression_method = compression_method;
    c->difference_protocol = BP_BNP_4;
    c->settings = settings != nullptr ? settings : bp_settings_create();
    c->settings_count = bp_settings_count(c->settings);
    c->magic2 = BP_CLIENT_MAGIC2;
    return c;
}

void bp_client_check(const bp_client_t *client) {
    ML_ASSERT(client != nullptr, "NULL.");
    // Should the assertion above return, the magic words must not be read through NULL.
    if (client == nullptr) return;
    ML_ASSERT(client->magic1 == BP_CLIENT_MAGIC1, "Mag1.");
    ML_ASSERT(client->magic2 == BP_CLIENT_MAGIC2, "Mag2.");
}

// The connection, transaction and features stay in local variables until every step has worked, so
// a failed attempt leaves the client unconnected and able to try again. The credential is used
// only after the greeting, hello and server selection have succeeded.
ml_error_stack *bp_client_connect(bp_client_t *client, const char *host, uint16_t port,
                                  const char *virtual_server, const bp_credential_t *credential,
                                  uint32_t difference_protocol, uint64_t timeout_ms,
                                  bool compare_settings, bool open, ml_log *log,
                                  const bp_settings_t *local_settings) {
    if (!require_unconnected(client)) return bp_error_create_unsupported("5E0C41A2", "Already connected.");
    // Local settings can be compared only with settings fetched by an open, so both flags are
    // needed: open without compare_settings is refused here, before any socket is made.
    if (local_settings != nullptr && !(open && compare_settings)) {
        ML_FAIL("Remote servers must be opened to support differencing to a local pool.");
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "Remote servers must be opened to support differencing to a "
                                     "local pool.");
    }
    client->virtual_server = virtual_server != nullptr ? virtual_server : "";

    hash_table *options = socket_table(client);
    cs_t *connection = nullptr;
    ml_error_stack *e = cs_connect(host, port, timeout_ms, log, options, &connection);
    // The table is needed only during the connect, so it goes before the result is looked at and
    // cannot leak on the error path.
    if (options != nullptr) hash_table_destroy(options);
    if (e != nullptr) {
        ml_error_stack_set_code(e, BP_ERROR_NETWORK);
        ml_error_stack_push(e, "Error connecting to %s:%u.", host, unsigned(port));
        return e;
    }
    // Every read of the server is bounded from the first byte of the
    // greeting on.
    cs_set_read_timeout(connection, read_timeout_ms(client));

    transact_t *t = nullptr;
    bp_server_features_t *features = nullptr;
    // The greeting runs on the bare connection; the transaction is created only after it has
    // succeeded, which is why t can still be NULL in the clean-up below.
    e = bp_trans_bnip_greeting(connection);
    if (e == nullptr) {
        t = tr_create(connection);
        // These texts may date from an earlier session and are emptied before the hello fills
        // them.
        client->server_version.clear();
        client->settings_text.clear();
        client->reported_address.clear();
        e = bp_trans_hello_client(t, log, &client->server_version, &features,
                                  &client->reported_address);
    }
    if (e == nullptr) e = bp_trans_select_server_client(t, host, client->virtual_server.c_str());
    if (e == nullptr) e = bp_trans_authenticate_client(t, log, credential);
    if (e == nullptr) {
        e = bp_trans_select_compression_client(t, &client->compression_methods,
                                               &client->compression_method);
    }
    if (e == nullptr) {
        e = bp_trans_select_difference_client(t, &client->difference_protocols,
                                              &client->difference_protocol, difference_protocol);
    }
    // Without open the settings, their count and the compression set stay as they were;
    // bp_client_open can fetch them later with a recovery mode of the caller's choice.
    if (e == nullptr && open) {
        e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, client->settings,
                                 &client->settings_count, &client->compression_set,
                                 &client->settings_text);
        // The set's value alone cannot show that it was received, since 0 is also its initial
        // value.
        if (e == nullptr) client->has_compression_set = 1;
    }
    if (e == nullptr && open && compare_settings) {
        // Asking for a comparison without local settings is a caller's error. If the assertion
        // returns, the case is handled as a mismatch, so the session is not accepted unchecked.
        ML_ASSERT(local_settings != nullptr, "NULL local settings");
        uint64_t id = 0;
        if (local_settings == nullptr ||
            !bp_settings_compare(local_settings, client->settings, BP_SETTINGS_COMPARE_PARSER, &id)) {
            e = ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                      "Replicating a BLOB between blockpools with different "
                                      "settings is currently unsupported.");
        }
    }
    // One clean-up serves every failure after the connect, with the transaction destroyed before
    // its connection. The address is emptied because its getter also works on an unconnected
    // client and would otherwise show a server that was not accepted.
    if (e != nullptr) {
        if (t != nullptr) tr_destroy(t);
        cs_destroy(connection);
        bp_server_features_destroy(features);
        client->reported_address.clear();
        client->server_version.clear();
        return e;
    }
    client->connection = connection;
    client->transaction = t;
    client->features = features;
    // Set after the pointers, as the getters rely on them once this is 1.
    client->connected = 1;
    return nullptr;
}

// Can be used on a session connected without open, or again on an open one. The settings are
// refilled in the same object, so a pointer obtained earlier from bp_client_get_settings sees the
// new values.
ml_error_stack *bp_client_open(bp_client_t *client, uint32_t recovery_mode) {
    if (!require_connected(client)) return bp_error_create_unsupported("3C7E0A19", "Not connected.");
    ml_error_stack *e = bp_trans_open_client(client->transaction, recovery_mode, client->settings,
                                             &client->settings_count, &client->compression_set,
                                             &client->settings_text);
    if (e == nullptr) client->has_compression_set = 1;
    return e;
}

// Only the Close exchange takes place; the connection stays up, and one of the teardown functions
// is still needed before bp_client_destroy.
ml_error_stack *bp_client_close(bp_client_t *client) {
    if (!require_connected(client)) return bp_error_create_unsupported("3C7E0A19", "Not connected.");
    return bp_trans_close_client(client->transaction);
}

// The server is told first, since that needs the transaction, and the teardown follows even when
// telling it fails. An error of the End exchange is returned in preference to the one the
// connection recorded.
ml_error_stack *bp_client_disconnect(bp_client_t *client) {
    if (!require_connected(client)) return bp_error_create_unsupported("3C7E0A19", "Not connected.");
    ml_error_stack *e = bp_trans_end_client(client->transaction);
    ml_error_stack *closing = close_connection(client);
    if (e == nullptr) return closing;
    ml_error_stack_drop(closing);
    return e;
}

// Tears down without the End exchange, for a session that cannot or should not talk to the server
// any more. The result is the first transport error recorded, or NULL.
ml_error_stack *bp_client_abort(bp_client_t *client) {
    if (!require_connected(client)) return bp_error_create_unsupported("3C7E0A19", "Not connected.");
    return close_connection(client);
}

// Like bp_client_abort it skips the End exchange, but recorded transport errors are not passed on;
// the only error it can return is that of a client not connected.
ml_error_stack *bp_client_release(bp_client_t *client) {
    if (!require_connected(client)) return bp_error_create_unsupported("3C7E0A19", "Not connected.");
    // Only a failure of the connection's own destroy counts here, and that
    // destroy reports none.
    ml_error_stack_drop(close_connection(client));
    return nullptr;
}

void bp_client_report(bp_client_t *client, o_stream *out) {
    if (!require_connected(client)) return;
    os_printf(out, "\n");
    os_printf(out, "Server Information\n");
    os_printf(out, "------------------\n");
    os_printf(out, "Version                  : %s\n", client->server_version.c_str());
    os_printf(out, "Repository ID            : %lu\n",
              (unsigned long)bp_settings_get_repository_id(client->settings));
    rope *peer = cs_peer_text(client->connection);
    // The text belongs to the rope, so the rope is destroyed only after printing.
    os_printf(out, "Host                     : %s\n", rope_cstr(peer));
    rope_destroy(peer);
    os_printf(out, "Virtual server           : %s\n", client->virtual_server.c_str());
    os_printf(out, "Negotiated channels      : %u\n",
              unsigned(tr_get_channel_count(client->transaction)));
    if (client->settings_count == BP_CLIENT_SETTINGS_COUNT_UNKNOWN)
        os_printf(out, "Settings count           : Unknown\n");
    else
        os_printf(out, "Settings count           : %u\n", unsigned(client->settings_count));
    rope *names = bp_server_features_get_names(client->features);
    // write_list takes a std::string, so the rope's text is copied for the call and the rope can
    // go right after it.
    write_list(out,
               bp_server_features_has_names(client->features) ? "Features                 :"
                                                              : "Features (V)             :",
               rope_cstr(names));
    rope_destroy(names);
    write_list(out, "Differencing protocols   :", client->difference_protocols);
    write_list(out, "Link compression methods :", client->compression_methods);
    rope *set = compress_set_to_text(client->compression_set);
    write_list(out, "Compression set          :", rope_cstr(set));
    rope_destroy(set);
    os_printf(out, "\n");
}

// The total is kept by the connection, so it has to be read before the teardown; afterwards the
// result is 0, the same as for a session without traffic.
uint64_t bp_client_get_bytes_received(const bp_client_t *client) {
    if (!require_connected(client)) return 0;
    return cs_get_total_rx(client->connection);
}

uint64_t bp_client_get_bytes_sent(const bp_client_t *client) {
    if (!require_connected(client)) return 0;
    return cs_get_total_tx(client->connection);
}

// The pointer leads into the client's own string. A later open or connect may change it, so a
// caller that needs it longer must copy it.
const char *bp_client_get_settings_text(const bp_client_t *client) {
    if (!require_connected(client)) return "";
    return client->settings_text.c_str();
}

uint32_t bp_client_get_compression_method(const bp_client_t *client) {
    if (!require_connected(client)) return 0;
    return client->compression_method;
}

uint32_t bp_client_get_difference_protocol(const bp_client_t *client) {
    if (!require_connected(client)) return 0;
    return client->difference_protocol;
}

// The object stays the client's and lives until bp_client_destroy; a caller must not destroy it.
bp_settings_t *bp_client_get_settings(const bp_client_t *client) {
    if (!require_connected(client)) return nullptr;
    return client->settings;
}

uint64_t bp_client_get_compression_set(const bp_client_t *client) {
    if (!require_connected(client)) return 0;
    return client->compression_set;
}

// Borrowed: the transaction is destroyed by the teardown, so the pointer must not be kept beyond
// disconnect, abort or release.
transact_t *bp_client_get_transaction(const bp_client_t *client) {
    if (!require_connected(client)) return nullptr;
    return client->transaction;
}

// Borrowed like the transaction, and likewise gone after the teardown.
bp_server_features_t *bp_client_get_server_features(const bp_client_t *client) {
    if (!require_connected(client)) return nullptr;
    return client->features;
}

// No connection is needed; after a failed connect or a teardown the text is empty. The pointer
// leads into the client.
const char *bp_client_get_reported_address(const bp_client_t *client) {
    bp_client_check(client);
    return client->reported_address.c_str();
}

bool bp_client_is_connected(const bp_client_t *client) {
    bp_client_check(client);
    return client->connected != 0;
}

// Also works unconnected. The teardown does not reset the count, so after a session it is still
// the last one received.
uint32_t bp_client_get_settings_count(const bp_client_t *client) {
    bp_client_check(client);
    return client->settings_count;
}

// Options are only collected here and take effect at the next connect. They survive a teardown and
// therefore apply to later connects of the same client too.
ml_error_stack *bp_client_set_socket_option(bp_client_t *client, uint32_t option, uint32_t value) {
    if (!require_unconnected(client)) return bp_error_create_unsupported("5E0C41A2", "Already connected.");
    // Only options the socket layer knows reach it; a read time-out of 0
    // would mean no limit at all.
    bool known = (option >= ML_SOCKET_OPT_NODELAY && option <= ML_SOCKET_OPT_KEEPINTVL) ||
                 option == BP_CLIENT_OPTION_READ_TIMEOUT;
    if (!known) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid socket option.");
    if (option == BP_CLIENT_OPTION_READ_TIMEOUT && value == 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "The read time-out must be at least one second.");
    // The table is created with the first option, so NULL means that none was set and the defaults
    // apply.
    if (client->socket_options == nullptr)
        client->socket_options = hash_table_create(HASH_TABLE_LINEAR, 8, 4, 4);
    hash_table_put(client->socket_options, &option, &value);
    return nullptr;
}

// A client still connected is reported and left intact, because deleting it would lose the
// connection and transaction; one of the teardown functions has to come first.
void bp_client_destroy(bp_client_t *client) {
    bp_client_check(client);
    if (client == nullptr) return;
    if (client->connected != 0) {
        ML_FAIL("Connected.");
        return;
    }
    bp_settings_destroy(client->settings);
    if (client->socket_options != nullptr) hash_table_destroy(client->socket_options);
    bp_server_features_destroy(client->features);
    // The dead words make bp_client_check fail for a stale pointer as long as the memory has not
    // been reused.
    client->magic1 = BP_CLIENT_DEAD1;
    client->magic2 = BP_CLIENT_DEAD2;
    delete client;
}
