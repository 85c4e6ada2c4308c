// StreamBLOB server: reads the open request of a StreamBLOB transaction,
// opens a retrieve stream or a store stream on the connection's session
// handle through its store session, and serves the client's sub-commands
// until the transaction ends.
//
// Every field from the client is checked before it is used: the tag must be
// exactly the session's tag width, lists and names are bounded, and a client
// that ends a field early ends the transaction ("The transaction was
// aborted by the client."), never an internal failure. Shared-memory
// transfers (sub-commands 7 to 9 and shared-memory request buffers) are
// refused unless the server was given a segment-name prefix; then they
// serve only a client on the server's own address and segment names that
// begin with the prefix, and a region must lie inside its segment
// (offset <= size and length <= size - offset).
#pragma once

#include <stdint.h>

struct bp_server_access_t;
struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_log;
struct transact_t;

// Bytes gathered from writes before they are stored, and the largest piece
// of a read.
constexpr uint64_t BP_TRANS_STREAM_SERVER_STAGING = 1048576;

struct bp_trans_stream_server_options_t {
    // Segment names a colocated client may use begin with this text; NULL
    // or empty: shared memory is refused.
    const char *segment_prefix = nullptr;
    // Compression method of the connection's link, 0 none.
    uint32_t link_compression = 0;
};

// Serves one StreamBLOB transaction after its name was read: 0 keep serving
// the connection, 2 stop (the connection is treated as failed).
int bp_trans_stream_blob_server(transact_t *t, ml_log *log, bp::StoreSession *session,
                                bp_server_access_t *access,
                                const bp_trans_stream_server_options_t *options);

// The same as the server's StreamBLOB half (the session call's transaction,
// log, access, session, link compression and segment prefix).
int bp_trans_stream_blob_server_half(const bp_server_session_call_t *call);
