// The streams the store and retrieve dispatch are bound to: each handle
// holds one stream of the store interface (bp::StoreStream,
// bp::RetrieveStream) whose implementation is the branch chosen at create:
// the BLOB store's local stream (bp_handle_local.h), the StreamBLOB client
// or, for stores, the BNP4 client. The dispatch makes one virtual call per
// operation; what only one branch has (an unbuffered local write, the
// shared-memory transfers, the BNP4 refusals of seek and tell) stays with
// the handle.
//
// Invariants: a stream owns the branch object it was made over and frees
// it in its destructor, ending it quietly when its handle did not close it
// (a remote stream is never freed while its transaction runs). close is
// called at most once, by the handle's destroy; afterwards the stream only
// answers its destructor. Each adapter keeps the error codes, messages and
// wire traffic of the branch it wraps.
#pragma once

#include <stdint.h>

#include <memory>

#include "blockpool/store/base/bp_store.h"

struct bp_bnp4_client_t;
struct bp_retrieve_stream_t;
struct bp_session_handle_t;
struct bp_store_stream_t;
struct bp_transaction_stream_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

namespace bp {

// A store stream bound to a store stream handle.
class HandleStoreStream : public StoreStream {
public:
    // Ends the stream for the handle's destroy: a local store neither
    // finished nor cancelled is cancelled (log gets its messages); a remote
    // stream still running is ended. Errors are dropped.
    virtual void close(ml_log *log) = 0;
};

// A retrieve stream bound to a retrieve stream handle.
class HandleRetrieveStream : public RetrieveStream {
public:
    virtual uint64_t position() = 0;
    // A flag of the BLOB's header (local only: a remote stream is an
    // internal-consistency failure).
    virtual bool test_flag(uint32_t flag) = 0;
    // Compares the digest of the bytes read with the BLOB's tag.
    virtual ml_error_stack *check_final_hash(ml_log *log, const uint8_t *digest, const uint8_t *tag,
                                             uint64_t tag_width) = 0;
    // Ends the stream for the handle's destroy: a remote stream not read to
    // its end is finished, and that error returned.
    virtual ml_error_stack *close() = 0;
};

// The stores; each takes over the object it is made over.
std::unique_ptr<HandleStoreStream> local_store_stream(bp_store_stream_t *stream);
std::unique_ptr<HandleStoreStream> stream_blob_store_stream(bp_transaction_stream_t *stream);
// session: the BNP4 store's session, whose client's transaction the store runs on.
std::unique_ptr<HandleStoreStream> bnp4_store_stream(bp_bnp4_client_t *client, bp_session_handle_t *session);

// The retrieves; each takes over the object it is made over.
std::unique_ptr<HandleRetrieveStream> local_retrieve_stream(bp_retrieve_stream_t *stream);
std::unique_ptr<HandleRetrieveStream> stream_blob_retrieve_stream(bp_transaction_stream_t *stream);

// Ends the BNP4 transaction a store runs in (both sides end it once the
// stream finished, was cancelled or failed); harmless when already ended
// or not started, and a connection with a latched failure is left to
// answer that failure.
ml_error_stack *end_bnp4_transaction(transact_t *transaction);

}  // namespace bp
