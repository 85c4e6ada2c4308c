// Blockpool server: the server transaction table (the state machine of a
// connection), the connection handler that runs every transaction of one
// connection against it, the connection record, the server object that
// lists the connections, and the start of the server over the generic TCP
// server.
//
// Invariants: row n of the table has id n (checked when a server object is
// created); a connection is in the server's list from its switch to
// transactions until its record is destroyed, and the list is guarded by
// the "bp_server mutex"; a transaction runs only when the connection's state
// has a bit in common with its row's allowed states. No client input ends
// in an internal-consistency failure: wrong order, unknown names and
// transactions without error channels in the wrong state end in a reply
// error or the end of the connection. Transactions whose server half this
// server does not offer answer error 7 and the connection goes on.
//
// Waits on a client are bounded by the configuration's TimeoutMillisecs
// (0: unbounded): until the client has authenticated, every reply it owes
// the server and the whole login (text phase to Authenticate) get the
// master's time-out; afterwards every parcel, once begun, must arrive
// within the virtual server's. The administration transactions (Terminate,
// ServerSet, FailureSet, FailureUnSet), those that destroy or list what
// other clients stored (DeleteBLOB, Compact, Liberate, QueryAllBLOBs,
// BLOBReport, a Dump of the BLOBs report, a StoreParsedTag that adds
// references, a verify that repairs) and Status, which lists the other
// connections, run only for a client that authenticated with a password or
// TLS method, or of a virtual server whose configuration grants them
// without security (AdminWithoutSecurity); Terminate reaches only the
// connections of the client's own virtual server. Failed authentications delay the next
// attempts from the same address and virtual server, and from any address
// on the same virtual server. Connections that have proven no secret (not
// yet authenticated, or logged in with Security None) are capped per client
// address below the client limit, so one address cannot hold every slot.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blockpool/store/base/bp_store.h"
#include "common/runtime/datetime.h"

struct bp_config_t;
struct bp_config_vserver_t;
struct bp_server_access_t;
namespace bp {
class RemoteSource;
class StoreMaintenance;
class StoreReplication;
}  // namespace bp
struct cs_t;
struct ml_error_stack;
struct ml_log;
struct o_stream;
struct server_t;
struct transact_t;

constexpr uint32_t BP_SERVER_TRANSACTION_COUNT = 53;

enum : uint32_t {
    BP_CONNECTION_STATE_KEEP = 0x1,
    BP_CONNECTION_STATE_GREETED = 0x2,
    BP_CONNECTION_STATE_HELLO = 0x4,
    BP_CONNECTION_STATE_SERVER_SELECTED = 0x8,
    BP_CONNECTION_STATE_AUTHENTICATED = 0x10,
    BP_CONNECTION_STATE_COMPRESSION_SELECTED = 0x20,
    BP_CONNECTION_STATE_CONNECTED = 0x40,
    BP_CONNECTION_STATE_OPEN = 0x80,
    BP_CONNECTION_STATE_IN_TRANSACTION = 0x100,
    BP_CONNECTION_STATE_ENDED = 0x200,
    BP_CONNECTION_STATE_REMOTE_CONNECTED = 0x400,
    BP_CONNECTION_STATE_REMOTE_SESSION = 0x800,
    BP_CONNECTION_STATE_INVALID = 0x1000,
};

// Transaction ids (rows of the table).
enum : uint32_t {
    BP_TRANSACTION_UNKNOWN = 0,
    BP_TRANSACTION_IDLE = 1,
    BP_TRANSACTION_BLOB_REPORT = 2,
    BP_TRANSACTION_DELETE_BLOB = 3,
    BP_TRANSACTION_FAILURE_SET = 4,
    BP_TRANSACTION_FAILURE_UNSET = 5,
    BP_TRANSACTION_FLUSH = 6,
    BP_TRANSACTION_HELLO = 7,
    BP_TRANSACTION_LIBERATE = 8,
    BP_TRANSACTION_PING = 9,
    BP_TRANSACTION_QUERY_ALL_BLOBS = 10,
    BP_TRANSACTION_QUERY_BLOB = 11,
    BP_TRANSACTION_REPORT = 12,
    BP_TRANSACTION_RETRIEVE_LOCAL_BLOB = 13,
    BP_TRANSACTION_SELECT_SERVER = 14,
    BP_TRANSACTION_SELECT_DIFFERENCE = 15,
    BP_TRANSACTION_STATUS = 16,
    BP_TRANSACTION_STORE_LOCAL_BLOB = 17,
    BP_TRANSACTION_STREAM_BLOB = 18,
    BP_TRANSACTION_TRANSACTION_START = 19,
    BP_TRANSACTION_TRANSACTION_FINISH = 20,
    BP_TRANSACTION_VERIFY = 21,
    BP_TRANSACTION_VERIFY_BLOB = 22,
    BP_TRANSACTION_OPEN = 23,
    BP_TRANSACTION_AUTHENTICATE = 24,
    BP_TRANSACTION_SELECT_COMPRESSION = 25,
    BP_TRANSACTION_END = 26,
    BP_TRANSACTION_SET_SETTINGS = 27,
    BP_TRANSACTION_REMOTE_CONNECT = 28,
    BP_TRANSACTION_REMOTE_DISCONNECT = 29,
    BP_TRANSACTION_OPEN_REMOTE_SESSION = 30,
    BP_TRANSACTION_CLOSE_REMOTE_SESSION = 31,
    BP_TRANSACTION_REPLICATE_BLOB = 32,
    BP_TRANSACTION_CLOSE = 33,
    BP_TRANSACTION_DUMP = 34,
    BP_TRANSACTION_COMPACT = 35,
    BP_TRANSACTION_REPORT_SET = 36,
    BP_TRANSACTION_VERIFY_CLUSTER = 37,
    BP_TRANSACTION_SERVER_SET = 38,
    BP_TRANSACTION_SERVER_GET = 39,
    BP_TRANSACTION_STORE_PARSED_TAG = 40,
    BP_TRANSACTION_WRITE_FILE = 41,
    BP_TRANSACTION_REPLICATE_BLOB_V2 = 42,
    BP_TRANSACTION_BNP4_SERVER = 43,
    BP_TRANSACTION_VERIFY2 = 44,
    BP_TRANSACTION_SERVER_REOPEN_LOGS = 45,
    BP_TRANSACTION_MUNGE = 46,
    BP_TRANSACTION_QUERY_BLOB_LENGTH = 47,
    BP_TRANSACTION_CONNECTIONS_REPORT = 48,
    BP_TRANSACTION_TERMINATE = 49,
    BP_TRANSACTION_BNP4_SOURCE = 50,
    BP_TRANSACTION_TUNNEL = 51,
    BP_TRANSACTION_DEFRAG = 52,
};

struct bp_server_transaction_t {
    uint32_t id;
    const char *wire_name;  // "" : never selected
    const char *display_name;
    int16_t error_code_channel;  // -1: none
    int16_t error_text_channel;
    uint32_t allowed_states;
    uint32_t next_state;  // BP_CONNECTION_STATE_KEEP keeps the current state
    uint8_t local_only;
    uint8_t on_termination;  // still runs after a process termination request
};

extern const bp_server_transaction_t bp_server_transactions[BP_SERVER_TRANSACTION_COUNT];

constexpr uint32_t BP_CONNECTION_MAGIC1 = 0xD2B14ECD;
constexpr uint32_t BP_CONNECTION_MAGIC2 = 0xAD44F842;
constexpr uint32_t BP_CONNECTION_DEAD1 = 0x2D4EB132;
constexpr uint32_t BP_CONNECTION_DEAD2 = 0x52BB07BD;

struct bp_server_t;

struct bp_connection_t {
    uint32_t magic1;
    transact_t *transaction;
    bp_config_vserver_t *vserver;
    uint32_t link_compression;
    uint32_t bnp_version;
    bp::PoolHandle *handle;                   // borrowed from the server access
    std::unique_ptr<bp::StoreSession> session;  // the Blockpool transaction, if one runs
    std::atomic<uint32_t> current_transaction;
    bp::RemoteSource *remote_client;  // this server as a client of another (RemoteConnect)
    uint32_t state;
    ml_log *transaction_log;
    volatile uint8_t cancel;
    bp_server_t *server;
    server_t *master;  // the generic server that accepted the connection
    uint32_t security_method;  // the method the client authenticated with; 0 before
    // The client's software text its Hello gave (program name, a blank and
    // version; empty before Hello). Told by the client: it proves nothing.
    std::string client_software;
    uint32_t magic2;
};

// What a server half offered by another module is called with.
struct bp_server_session_call_t {
    transact_t *transaction;
    ml_log *log;
    bp_server_access_t *access;
    bp::Store *store;
    bp::StoreSession *session;
    uint32_t link_compression;
    uint32_t bnp_version;
    // Shared-memory segment names colocated clients may use begin with
    // this; NULL: shared memory is refused.
    const char *segment_prefix;
    // The connection and server the half runs on (cancel flag, client
    // address, the other connections), the admitted virtual server and its
    // open Blockpool handle (NULL before Open).
    bp_connection_t *connection;
    bp_server_t *server;
    bp_config_vserver_t *vserver;
    bp::PoolHandle *handle;
};
// 0, 1 or 2 as every server half.
typedef int (*bp_server_session_half_t)(const bp_server_session_call_t *call);

constexpr uint32_t BP_SERVER_HALVES_MAX = 64;

// Server halves that other modules provide; none: the transaction is
// answered as one this server does not offer.
struct bp_server_halves_t {
    bp_server_session_half_t stream_blob = nullptr;
    bp_server_session_half_t bnp4_server = nullptr;
    // Further halves by transaction id (maintenance, replication, files):
    // a row with none here is answered as not offered.
    bp_server_session_half_t by_id[BP_SERVER_HALVES_MAX] = {};
    // Called before each server half runs (a test server's delays).
    void (*before_half)(void *context, uint32_t id) = nullptr;
    void *before_half_context = nullptr;
    // The segment-name prefix of shared-memory transfers; NULL: refused.
    const char *segment_prefix = nullptr;
    // The store's maintenance, which the maintenance halves run on (the
    // owner's, outliving the server); NULL: they are refused (error 7).
    bp::StoreMaintenance *maintenance = nullptr;
    // The replication between servers, which the remote-session and
    // replication halves run on (the owner's, outliving the server); NULL:
    // they are refused (error 7).
    bp::StoreReplication *replication = nullptr;
    // Ends a connection's remote client (the module that made it owns
    // it): a connected one is disconnected (End), or with abort closed at
    // once, then destroyed. True when the disconnect failed.
    bool (*remote_client_end)(bp::RemoteSource *remote_client, bool abort, ml_log *log) = nullptr;
};

// Failed authentications per client address and virtual server, and per
// virtual server over all addresses (its one secret is what a guesser is
// after): each failure doubles the delay before the next attempt of that
// pair and of that virtual server, from BP_AUTH_DELAY_FIRST_MS up to
// BP_AUTH_DELAY_MAX_MS, and an attempt waits for the larger of the two, so
// a guesser that changes its address is slowed too while no client waits
// longer than the cap. A success clears its pair's count (the virtual
// server's stays: the guesser may still be at work), and a count quiet for
// BP_AUTH_DELAY_FORGET_S is forgotten. At most BP_AUTH_DELAY_ENTRIES counts
// are kept (the oldest goes first).
constexpr uint64_t BP_AUTH_DELAY_FIRST_MS = 250;
constexpr uint64_t BP_AUTH_DELAY_MAX_MS = 8000;
constexpr uint64_t BP_AUTH_DELAY_FORGET_S = 900;
constexpr size_t BP_AUTH_DELAY_ENTRIES = 4096;

struct bp_server_auth_failures_t {
    std::mutex mutex;
    struct entry_t {
        uint32_t failures = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::map<std::string, entry_t> entries;  // "address/virtual server", "*/virtual server"
    // How a delay is waited for (tests record it; set under the mutex);
    // NULL: the connection's thread sleeps, ending early on termination or
    // a terminate signal.
    void (*sleep)(void *context, uint64_t ms) = nullptr;
    void *sleep_context = nullptr;
};

struct bp_server_t {
    void *context;
    dt_t start_time;
    bp_config_t *config;
    std::mutex mutex;  // "bp_server mutex": the connection list
    bp_server_access_t *access;
    std::string difference_list;
    std::list<bp_connection_t *> connections;
    bp_server_halves_t halves;
    ml_log *log;  // the server log (levels changed by ServerSet)
    std::mutex masters_mutex;
    std::vector<server_t *> masters;  // the generic servers running this server
    bp_server_auth_failures_t auth_failures;
    // Connections that have proven no secret, per client address (under
    // mutex); an address at bp_server_anonymous_limit is refused.
    std::map<std::string, uint32_t> anonymous;
};

// Server object.
bp_server_t *bp_server_create(bp_config_t *config, void *context, ml_log *log,
                              bp_server_access_t *access);
void bp_server_destroy(bp_server_t *server);
dt_t bp_server_get_start_time(const bp_server_t *server);
void bp_server_add_master(bp_server_t *server, server_t *master);
void bp_server_remove_master(bp_server_t *server, server_t *master);

// Fills a generic server record from the configuration's master record and
// installs the handler, the refusal and the memory hook. listen_ip, when
// not NULL, replaces ListenIP.
void bp_server_configure_master(bp_server_t *server, server_t *master, const char *listen_ip);

// Runs the server on the configuration until it stops.
ml_error_stack *bp_server_run(o_stream *initerr, o_stream *diag, ml_log *log, bp_config_t *config,
                              bool background, void *context, bp_server_access_t *access);

void bp_server_connection_handler(server_t *master, cs_t *connection, ml_log *log);
void bp_server_refuse(cs_t *connection);
// The accept loop's admission: false for a client address that holds its
// share of connections without a secret (bp_server_anonymous_limit), so
// that its next ones are refused without taking a slot.
bool bp_server_admit(server_t *master, cs_t *connection);
void bp_server_set_memory_limit(int64_t limit);
int bp_server_refuse_transaction(transact_t *t, ml_log *log, uint32_t id, ml_error_stack *error);
int bp_server_reply_transaction_error(transact_t *t, ml_log *log, ml_error_stack *error, uint32_t id);
// Both reach only connections of the virtual server vserver_id (empty:
// connections that have none); another is "not found".
ml_error_stack *bp_server_terminate_connection(bp_server_t *server, uint64_t id,
                                               const std::string &vserver_id);
void bp_server_terminate_all(bp_server_t *server, uint64_t spare, const std::string &vserver_id);
// Whether the connection may run the administration transactions and
// those that destroy or list what other clients stored.
bool bp_server_may_administer(const bp_connection_t *connection);
// The refusal of such a transaction to a connection that may not run it:
// 10024, naming the transaction and the virtual server.
ml_error_stack *bp_server_security_refusal(const bp_connection_t *connection, uint32_t id);
// How many connections that have proven no secret one client address may
// hold under the client limit max_clients (0: unlimited, no cap): a quarter
// of the slots (at least one) is kept for other addresses and for clients
// that authenticated with a secret.
uint32_t bp_server_anonymous_limit(uint32_t max_clients);
// The delay before the next authentication of that address on that virtual
// server, and the record of an attempt's outcome.
uint64_t bp_server_auth_delay_ms(bp_server_t *server, const char *address, const char *vserver_id);
void bp_server_auth_record(bp_server_t *server, const char *address, const char *vserver_id,
                           bool succeeded);
// Transactions that reach the server's host (its files, sockets or
// credentials) serve only a client on the server's own address: another
// is refused as a local-only row is, with 10024, and the connection then
// ends. Returns 2 after such a refusal, -1 for a local client.
int bp_server_refuse_remote_client(const bp_server_session_call_t *call, uint32_t id);
const char *bp_server_transaction_name(uint32_t id);
uint32_t bp_server_transaction_find(const char *display_name);

// Connection record.
bp_connection_t *bp_connection_create(cs_t *connection);
void bp_connection_destroy(bp_connection_t *connection);
void bp_connection_check(const bp_connection_t *connection);
uint64_t bp_connection_get_id(const bp_connection_t *connection);
// Empty when no virtual server was admitted.
std::string bp_connection_get_vserver_id(const bp_connection_t *connection);
// The connection the calling thread serves (its transactions run on it);
// NULL on any other thread. Valid while the caller runs inside one of its
// transactions.
const bp_connection_t *bp_server_current_connection();
void bp_connection_terminate(bp_connection_t *connection, uint64_t seconds);
ml_error_stack *bp_connection_observe_register(bp_connection_t *connection);
ml_error_stack *bp_connection_observe_deregister(bp_connection_t *connection);
