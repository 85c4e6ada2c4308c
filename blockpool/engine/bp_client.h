// Client connection: the engine's end of one session with a Blockpool
// server. It runs the connect conversation (greeting, Hello, SelectServer,
// Authenticate, SelectCompression, SelectDifference and optionally Open) in
// that fixed order, keeps what the server answered (version, features,
// offered lists, settings) and lends its transaction to every remote
// operation. It starts no threads and serves one thread at a time (the
// owning handle's lock).
//
// Invariants: connected == 1 exactly when connection, transaction and
// features are present; socket options and destroy are taken only while
// unconnected; every wait on the server is bounded by the read time-out
// (BP_CLIENT_OPTION_READ_TIMEOUT, 600 s when none was set) and one that
// runs out ends the call with "Network connection lost." (10021).
#pragma once

#include <stdint.h>

#include <string>

#include "blockpool/protocol/bp_server_access.h"  // recovery-mode words

struct bp_credential_t;
struct bp_server_features_t;
struct bp_settings_t;
struct cs_t;
struct hash_table;
struct ml_error_stack;
struct ml_log;
struct o_stream;
struct transact_t;

constexpr uint32_t BP_CLIENT_MAGIC1 = 0xDD7859AD;
constexpr uint32_t BP_CLIENT_MAGIC2 = 0xF23A73FF;
constexpr uint32_t BP_CLIENT_DEAD1 = 0x2287A652;
constexpr uint32_t BP_CLIENT_DEAD2 = 0x0DC58C00;

constexpr uint32_t BP_CLIENT_SETTINGS_COUNT_UNKNOWN = 0xFFFFFFFF;

// Recovery-mode words of Open: BP_RECOVER_FOREGROUND and BP_RECOVER_BACKGROUND
// (bp_server_access.h).

// Socket options: the ids of the socket layer's option table (7 TCP_KEEPCNT,
// 8 TCP_KEEPIDLE, 9 TCP_KEEPINTVL, ...) go to the socket at connect; the
// read time-out is the client's own: seconds every read of the server may
// wait (0 is refused by the API; the default applies when none was set).
constexpr uint32_t BP_CLIENT_OPTION_READ_TIMEOUT = 0x100;
constexpr uint32_t BP_CLIENT_DEFAULT_READ_TIMEOUT_S = 600;

// Time-out of a remote handle's connect, in ms.
constexpr uint64_t BP_CLIENT_CONNECT_TIMEOUT_MS = 180000;

struct bp_client_t {
    uint32_t magic1;
    uint8_t connected;
    cs_t *connection;
    transact_t *transaction;
    std::string server_version;
    std::string virtual_server;
    bp_server_features_t *features;
    std::string difference_protocols;   // the server's offer in SelectDifference
    std::string compression_methods;    // the server's offer in SelectCompression
    std::string settings_text;          // from Open
    uint32_t compression_method;        // chosen in SelectCompression
    uint32_t difference_protocol;       // chosen in SelectDifference
    bp_settings_t *settings;            // filled by Open
    uint32_t settings_count;            // BP_CLIENT_SETTINGS_COUNT_UNKNOWN before Open
    uint64_t compression_set;           // from Open
    uint8_t has_compression_set;
    hash_table *socket_options;         // u32 -> u32, made on first set
    std::string reported_address;       // the client's address as the server saw it
    uint32_t magic2;
};

bp_client_t *bp_client_create();
// Wraps a conversation already held. Takes ownership of every argument.
bp_client_t *bp_client_create_connected(cs_t *connection, transact_t *transaction,
                                        const char *server_version,
                                        bp_server_features_t *features,
                                        const char *settings_text, uint32_t compression_method,
                                        bp_settings_t *settings);
void bp_client_check(const bp_client_t *client);

// local_settings may be NULL; when given, open and compare_settings must
// both be set.
ml_error_stack *bp_client_connect(bp_client_t *client, const char *host, uint16_t port,
                                  const char *virtual_server, const bp_credential_t *credential,
                                  uint32_t difference_protocol, uint64_t timeout_ms,
                                  bool compare_settings, bool open, ml_log *log,
                                  const bp_settings_t *local_settings);
ml_error_stack *bp_client_open(bp_client_t *client, uint32_t recovery_mode);
ml_error_stack *bp_client_close(bp_client_t *client);
// End, then close the connection; always closes; the first error is returned.
ml_error_stack *bp_client_disconnect(bp_client_t *client);
// Closes the connection without End.
ml_error_stack *bp_client_abort(bp_client_t *client);
// Drops transaction and connection; only the connection's destroy failure
// is reported.
ml_error_stack *bp_client_release(bp_client_t *client);
void bp_client_report(bp_client_t *client, o_stream *out);

// Readers that require a connected client.
uint64_t bp_client_get_bytes_received(const bp_client_t *client);
uint64_t bp_client_get_bytes_sent(const bp_client_t *client);
const char *bp_client_get_settings_text(const bp_client_t *client);
uint32_t bp_client_get_compression_method(const bp_client_t *client);
uint32_t bp_client_get_difference_protocol(const bp_client_t *client);
bp_settings_t *bp_client_get_settings(const bp_client_t *client);
uint64_t bp_client_get_compression_set(const bp_client_t *client);
transact_t *bp_client_get_transaction(const bp_client_t *client);
bp_server_features_t *bp_client_get_server_features(const bp_client_t *client);

// Readers for any state.
const char *bp_client_get_reported_address(const bp_client_t *client);
bool bp_client_is_connected(const bp_client_t *client);
uint32_t bp_client_get_settings_count(const bp_client_t *client);

ml_error_stack *bp_client_set_socket_option(bp_client_t *client, uint32_t option, uint32_t value);
void bp_client_destroy(bp_client_t *client);
