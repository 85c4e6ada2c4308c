// The replication between servers that this process runs with the engine's
// client: bp::StoreReplication over bp_client_t, what the server halves of
// the remote-session and replication transactions
// (blockpool/protocol/bp_trans_remote_server.h,
// bp_trans_replicate_server.h) run on. A source is a connected client of
// the other server; push and pull are the engine's
// (blockpool/engine/bp_trans_replicate.h), which pass the request on for a
// store session that works through another server.
//
// Invariants: a connect that fails ends the client it made (End, then
// close) and hands nothing out; a source's client is ended by end() or, at
// the latest, closed at once by the source's destructor; the sources this
// implementation is given are its own (another is refused with error 7 and
// nothing runs).
#pragma once

#include <memory>

#include "blockpool/protocol/bp_store_replication.h"

struct bp_client_t;

namespace bp {

class LocalReplication final : public StoreReplication {
public:
    ml_error_stack *connect(const RemoteSourceRequest &request, std::unique_ptr<RemoteSource> *out) override;
    ml_error_stack *open_session(RemoteSource *source) override;
    ml_error_stack *close_session(RemoteSource *source) override;
    ml_error_stack *push(StoreSession *session, RemoteSource *source, ml_log *log, const uint8_t *tag,
                         uint64_t tag_width, bp_bnp4_tag_t *tag_out, ml_observe *registry,
                         const ReplicateOptions &options) override;
    ml_error_stack *pull(StoreSession *session, RemoteSource *source, ml_log *log, const uint8_t *tag,
                         uint64_t tag_width, bp_bnp4_tag_t *tag_out, ml_observe *registry,
                         const ReplicateOptions &options) override;

    // The client behind a source this implementation made; NULL for NULL or
    // another's.
    static bp_client_t *client_of(RemoteSource *source);
};

// The replication of this process, shared by every server in it.
StoreReplication &local_replication();

}  // namespace bp
