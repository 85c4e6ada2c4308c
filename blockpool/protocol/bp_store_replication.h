// Replication between servers, as the server's remote-session and
// replication transactions ask for it: this server dials a source server as
// its client (RemoteConnect), runs a remote session there
// (OpenRemoteSession, CloseRemoteSession) and pushes or pulls one BLOB
// between the connection's store session and the source (ReplicateBLOB).
// The server halves know the client of the other server only through this
// interface; the server's owner installs an implementation
// (bp_server_halves_t::replication; the engine's is bp::LocalReplication,
// which runs the engine's client).
//
// Every operation returns NULL or its error. The server halves check a
// request before anything here runs: the port is 1 to 65535, no password
// came over an unencrypted session, the source is not this server's own
// Blockpool; an implementation dials nothing else than it is asked.
//
// Invariants: a RemoteSource is made only by a successful connect and is
// owned by the connection that asked for it (its remote client slot); it is
// ended (end) once, before it is destroyed; a failed connect leaves no
// source behind (the implementation ended what it had begun).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

struct bp_bnp4_tag_t;
struct bp_credential_t;
struct bp_server_features_t;
struct bp_settings_t;
namespace bp {
class StoreSession;
}
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct transact_t;

namespace bp {

// What RemoteConnect dials, as the server half checked it.
struct RemoteSourceRequest {
    std::string address;
    std::string virtual_server;
    uint16_t port = 0;
    uint32_t bnp_version = 0;
    const bp_credential_t *credential = nullptr;  // borrowed for the call
    // Seconds each read of the remote connection may wait; 0: the client's
    // default.
    uint32_t read_timeout_seconds = 0;
    // The settings of the connection's session (NULL: none is open): the
    // source gets them as the client's.
    const bp_settings_t *settings = nullptr;
    // The log the remote connection writes to; it outlives the connection.
    ml_log *log = nullptr;
};

// This server's connection to a source server.
class RemoteSource {
public:
    // A connection not ended before is closed at once.
    virtual ~RemoteSource() = default;
    virtual bool connected() const = 0;
    // The source's address and port, for the log.
    virtual std::string peer() const = 0;
    // The name the source gave the connection's transaction (may be empty).
    virtual std::string identifier() const = 0;
    // The features the source announced and the differencing protocol the
    // connection runs.
    virtual const bp_server_features_t *features() const = 0;
    virtual uint32_t difference_protocol() const = 0;
    // The connection's transaction and link compression, for the halves
    // that run transactions of their own on it.
    virtual transact_t *transaction() const = 0;
    virtual uint32_t link_compression() const = 0;
    // Ends a connected source: End, then close; with abort closed at once.
    // The error of the End (after an abort, of the close).
    virtual ml_error_stack *end(bool abort) = 0;
};

// How one BLOB is replicated.
struct ReplicateOptions {
    bool update_references = true;
    bool skip_compression = false;
    bool open_flag = false;
};

class StoreReplication {
public:
    virtual ~StoreReplication() = default;

    // Dials the source through the whole client handshake; *out gets the
    // connected source.
    virtual ml_error_stack *connect(const RemoteSourceRequest &request, std::unique_ptr<RemoteSource> *out) = 0;
    // TransactionStart and TransactionFinish on a connected source.
    virtual ml_error_stack *open_session(RemoteSource *source) = 0;
    virtual ml_error_stack *close_session(RemoteSource *source) = 0;
    // Pushes the BLOB tag names from the store session to the source, or
    // pulls it from there into the session (source may be NULL: no remote
    // connection). *tag_out gets the tag the target holds it under;
    // registry (may be NULL) the replication's observations. A lost
    // remote connection is error 10021.
    virtual ml_error_stack *push(StoreSession *session, RemoteSource *source, ml_log *log, const uint8_t *tag,
                                 uint64_t tag_width, bp_bnp4_tag_t *tag_out, ml_observe *registry,
                                 const ReplicateOptions &options) = 0;
    virtual ml_error_stack *pull(StoreSession *session, RemoteSource *source, ml_log *log, const uint8_t *tag,
                                 uint64_t tag_width, bp_bnp4_tag_t *tag_out, ml_observe *registry,
                                 const ReplicateOptions &options) = 0;
};

}  // namespace bp
