// The replication between servers over the engine's client (see the
// header).
#include "blockpool/engine/bp_local_replication.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_trans_replicate.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace bp {

namespace {

// A connected client of the source server.
class ClientSource final : public RemoteSource {
public:
    // Takes over the client: the destructor destroys it, so whoever made it must not free it or
    // keep using it once the source is gone.
    explicit ClientSource(bp_client_t *client) : client_(client) {}
    // A client that end() already disconnected or aborted is only destroyed here. One still
    // connected is aborted first, and that error is dropped because a destructor has no way to
    // return it.
    ~ClientSource() override {
        if (bp_client_is_connected(client_)) ml_error_stack_drop(bp_client_abort(client_));
        bp_client_destroy(client_);
    }
    // A copy would hold the same client pointer, and both destructors would then destroy it.
    ClientSource(const ClientSource &) = delete;
    ClientSource &operator=(const ClientSource &) = delete;

    bool connected() const override { return bp_client_is_connected(client_); }
    std::string peer() const override {
        rope *r = cs_peer_text(client_->connection);
        // The text is copied into the string before the rope is destroyed, so the result does not
        // depend on the rope's lifetime.
        std::string text = rope_cstr(r);
        rope_destroy(r);
        return text;
    }
    std::string identifier() const override {
        const char *name = tr_get_name(bp_client_get_transaction(client_));
        // A std::string must not be built from a null pointer, so a transaction without a name
        // gives an empty identifier.
        return name != nullptr ? name : "";
    }
    const bp_server_features_t *features() const override { return bp_client_get_server_features(client_); }
    uint32_t difference_protocol() const override { return bp_client_get_difference_protocol(client_); }
    transact_t *transaction() const override { return bp_client_get_transaction(client_); }
    uint32_t link_compression() const override { return bp_client_get_compression_method(client_); }
    ml_error_stack *end(bool abort) override {
        // Makes a repeated end a success that does nothing, whichever way abort is set.
        if (!bp_client_is_connected(client_)) return nullptr;
        return abort ? bp_client_abort(client_) : bp_client_disconnect(client_);
    }

    // Lends the pointer only; the source still owns the client. LocalReplication::client_of is the
    // way here from a RemoteSource.
    bp_client_t *client() const { return client_; }

private:
    bp_client_t *client_;
};

ml_error_stack *not_own() {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "The remote connection is not one of this server's.");
}

}  // namespace

bp_client_t *LocalReplication::client_of(RemoteSource *source) {
    // dynamic_cast gives null for a null source as well as for another class, so a caller that
    // treats the two differently must test source itself, as push and pull do.
    auto *own = dynamic_cast<ClientSource *>(source);
    return own != nullptr ? own->client() : nullptr;
}

ml_error_stack *LocalReplication::connect(const RemoteSourceRequest &request, std::unique_ptr<RemoteSource> *out) {
    // Clears the result before dialing, so every failure leaves it null. A source the caller still
    // held there is destroyed now, which aborts its client if connected.
    out->reset();
    bp_client_t *client = bp_client_create();
    // Zero keeps the client's own read time-out. A failure to set the option is dropped and does
    // not stop the connect.
    if (request.read_timeout_seconds != 0)
        ml_error_stack_drop(bp_client_set_socket_option(client, BP_CLIENT_OPTION_READ_TIMEOUT,
                                                        request.read_timeout_seconds));
    ml_error_stack *error = bp_client_connect(client, request.address.c_str(), request.port,
                                              request.virtual_server.c_str(), request.credential,
                                              request.bnp_version, BP_CLIENT_CONNECT_TIMEOUT_MS,
                                              request.settings != nullptr, true, request.log, request.settings);
    if (error != nullptr) {
        // What the handshake began is ended; its own failure is not the
        // caller's.
        if (bp_client_is_connected(client)) ml_error_stack_drop(bp_client_disconnect(client));
        // No ClientSource owns the client yet, so this path has to destroy it by hand.
        bp_client_destroy(client);
        return error;
    }
    *out = std::make_unique<ClientSource>(client);
    return nullptr;
}

ml_error_stack *LocalReplication::open_session(RemoteSource *source) {
    bp_client_t *client = client_of(source);
    // A null source is refused here too, since a session needs a client to run on.
    if (client == nullptr) return not_own();
    return bp_trans_transaction_start_client(bp_client_get_transaction(client));
}

ml_error_stack *LocalReplication::close_session(RemoteSource *source) {
    bp_client_t *client = client_of(source);
    if (client == nullptr) return not_own();
    return bp_trans_transaction_finish_client(bp_client_get_transaction(client));
}

ml_error_stack *LocalReplication::push(StoreSession *session, RemoteSource *source, ml_log *log, const uint8_t *tag,
                                       uint64_t tag_width, bp_bnp4_tag_t *tag_out, ml_observe *registry,
                                       const ReplicateOptions &options) {
    // Null is a valid source here and goes on as a null client. Only a non-null source without a
    // client of ours is refused, before session is touched.
    if (source != nullptr && client_of(source) == nullptr) return not_own();
    return bp_handle_replicate(session, client_of(source), log, tag, tag_width, tag_out, registry,
                               options.update_references, options.skip_compression, options.open_flag);
}

ml_error_stack *LocalReplication::pull(StoreSession *session, RemoteSource *source, ml_log *log, const uint8_t *tag,
                                       uint64_t tag_width, bp_bnp4_tag_t *tag_out, ml_observe *registry,
                                       const ReplicateOptions &options) {
    // The same rule as in push: null passes through, a foreign source gets the error.
    if (source != nullptr && client_of(source) == nullptr) return not_own();
    return bp_handle_replicate_pull(session, client_of(source), log, tag, tag_width, tag_out, registry,
                                    options.update_references, options.skip_compression, options.open_flag);
}

StoreReplication &local_replication() {
    // Built on the first call, which C++ makes safe between threads. The class has no data
    // members, so callers share no state through it.
    static LocalReplication replication;
    return replication;
}

}  // namespace bp
