// The store and retrieve streams of the dispatch: adapters of the local
// store and retrieve streams (through the local ops tables, so that the
// build without local Blockpools carries no store code), of the StreamBLOB
// client and of the BNP4 client to the store interface. Each call is the
// branch's own call with its arguments; the tag width a remote call needs
// is the one handed in.
#include "blockpool/engine/bp_handle_streams.h"

#include <string.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace bp {

namespace {

// write() sends one of these two values with each piece of BNP4 data: kBnp4WriteFinal when the
// caller marks the piece as the last, kBnp4WriteData otherwise.
constexpr uint32_t kBnp4WriteData = 0x0B932817;
constexpr uint32_t kBnp4WriteFinal = 0x093B863D;

// --- Stores ---------------------------------------------------------------------

class LocalStoreStream final : public HandleStoreStream {
public:
    // Takes over the stream, which close() destroys. The ops table is fetched once here and used
    // for each later call without a null check, so local store support must be present before one
    // of these is built.
    explicit LocalStoreStream(bp_store_stream_t *stream) : ops_(bp_handle_local_store()), stream_(stream) {}
    // The class is final, so this virtual call in the destructor runs the close() below. After an
    // explicit close(log) it finds a null stream and does nothing; without one, the destroy runs
    // with a null log.
    ~LocalStoreStream() override { close(nullptr); }

    ml::Error write(ml_log *log, const void *data, uint64_t length, bool last) override {
        return ops_->write(stream_, log, data, length, last);
    }
    // The unnamed argument is the tag width, which the local table does not take. The corrupt flag
    // moves ahead of offset and length in the inner call; offset and length are both uint64_t, so
    // the compiler would not notice them swapped.
    ml::Error write_from_blob(ml_log *log, const uint8_t *tag, uint64_t, uint64_t offset, uint64_t length,
                              bool store_even_if_corrupt, uint64_t *stored, bool *source_corrupt) override {
        return ops_->write_from_blob(stream_, log, tag, store_even_if_corrupt, offset, length, stored,
                                     source_corrupt);
    }
    ml::Error seek(ml_log *, uint64_t position) override {
        // The table's seek yields no result that is looked at here, so this adapter always reports
        // success.
        ops_->seek(stream_, position);
        return nullptr;
    }
    ml::Error tag(ml_log *log, uint8_t *tag, uint64_t) override { return ops_->tag(stream_, log, tag); }
    ml::Error finish(ml_log *log, uint8_t *tag, uint64_t) override { return ops_->finish(stream_, log, tag); }
    ml::Error statistics(bp_statistics_operation_t *statistics) override {
        ops_->merge_statistics(stream_, statistics);
        return nullptr;
    }
    ml::Error flush(ml_log *log) override { return ops_->flush(stream_, log); }
    uint64_t position() override { return ops_->tell(stream_); }
    uint64_t length() override { return ops_->get_length(stream_); }
    bool done() override { return ops_->is_done(stream_); }
    ml::Error cancel(ml_log *log) override { return ops_->cancel(stream_, log); }
    // The local destroy cancels a store neither finished nor cancelled.
    void close(ml_log *log) override {
        // The null test makes a second close() harmless. The other methods have no such test, so
        // none of them may be called after close().
        if (stream_ != nullptr) ops_->destroy(stream_, log);
        stream_ = nullptr;
    }

private:
    const bp_local_store_ops_t *ops_;
    bp_store_stream_t *stream_;
};

class StreamBlobStoreStream final : public HandleStoreStream {
public:
    // Takes over the transaction stream: close() aborts it if it is still open and then destroys
    // it.
    explicit StreamBlobStoreStream(bp_transaction_stream_t *stream) : stream_(stream) {}
    ~StreamBlobStoreStream() override { close(nullptr); }

    // The StreamBLOB write message has no final flag: the finish ends the data.
    ml::Error write(ml_log *, const void *data, uint64_t length, bool) override {
        return bp_trans_stream_write(stream_, data, length);
    }
    ml::Error write_from_blob(ml_log *, const uint8_t *tag, uint64_t tag_width, uint64_t offset, uint64_t length,
                              bool store_even_if_corrupt, uint64_t *stored, bool *source_corrupt) override {
        // The remote call needs the tag width, so unlike the local adapter this one passes it on.
        return bp_trans_stream_write_from_tag(stream_, tag, tag_width, store_even_if_corrupt, offset, length, stored,
                                              source_corrupt);
    }
    ml::Error seek(ml_log *, uint64_t position) override { return bp_trans_stream_seek(stream_, position); }
    ml::Error tag(ml_log *, uint8_t *tag, uint64_t) override { return bp_trans_stream_get_tag(stream_, tag); }
    ml::Error finish(ml_log *, uint8_t *tag, uint64_t) override { return bp_trans_stream_finish(stream_, tag); }
    ml::Error statistics(bp_statistics_operation_t *statistics) override {
        return bp_trans_stream_get_operation_statistics(stream_, statistics);
    }
    // Write errors come back with the writes: nothing is held.
    ml::Error flush(ml_log *) override { return nullptr; }
    uint64_t position() override { return bp_trans_stream_tell(stream_); }
    uint64_t length() override { return bp_trans_stream_get_length(stream_); }
    bool done() override { return bp_trans_stream_is_closed(stream_); }
    ml::Error cancel(ml_log *) override {
        // A stream that is already closed, by a finish or an earlier abort, has nothing left to
        // cancel and counts as success.
        return bp_trans_stream_is_closed(stream_) ? nullptr : bp_trans_stream_abort(stream_);
    }
    void close(ml_log *) override {
        if (stream_ == nullptr) return;
        // An open stream is aborted before it is destroyed, so dropping a store without finish()
        // never completes it. The abort's error is dropped because close() returns void; a caller
        // that needs it must call cancel() first.
        if (!bp_trans_stream_is_closed(stream_)) ml_error_stack_drop(bp_trans_stream_abort(stream_));
        bp_trans_stream_destroy(stream_);
        stream_ = nullptr;
    }

private:
    bp_transaction_stream_t *stream_;
};

class Bnp4StoreStream final : public HandleStoreStream {
public:
    // The client is taken over and destroyed in close(). The session is only borrowed, and it must
    // outlive this object because close() still reaches the transaction through it.
    Bnp4StoreStream(bp_bnp4_client_t *client, bp_session_handle_t *session) : client_(client), session_(session) {}
    ~Bnp4StoreStream() override { close(nullptr); }

    ml::Error write(ml_log *, const void *data, uint64_t length, bool last) override {
        // Only the flag tells the two kinds of write apart: a 10-byte write with last set goes out
        // as one 10-byte piece with kBnp4WriteFinal, and there is no extra empty write.
        return bp_bnp4_client_write(client_, data, length, last ? kBnp4WriteFinal : kBnp4WriteData);
    }
    ml::Error write_from_blob(ml_log *, const uint8_t *tag, uint64_t tag_width, uint64_t offset, uint64_t length,
                              bool store_even_if_corrupt, uint64_t *stored, bool *source_corrupt) override {
        return bp_bnp4_client_write_from_tag(client_, tag, tag_width, store_even_if_corrupt, offset, length, stored,
                                             source_corrupt);
    }
    ml::Error seek(ml_log *, uint64_t) override {
        return bp_error_create_unsupported("46BB6CEF", "Seeking in a BNP store is not supported.");
    }
    ml::Error tag(ml_log *, uint8_t *tag, uint64_t) override {
        // Two steps: the first call can fail and makes the tag available, the second copies it
        // out. On failure the caller's buffer is left as it was.
        if (ml_error_stack *e = bp_bnp4_client_tag(client_)) return e;
        bp_bnp4_client_get_tag(client_, tag);
        return nullptr;
    }
    // Finishes the store and ends its transaction; the tag only when the
    // store finished.
    ml::Error finish(ml_log *, uint8_t *tag, uint64_t) override {
        // The tag is copied while the client still stands, before the transaction ends.
        // end_transaction() is an argument of the return call, so it also runs when the finish
        // failed; the finish error then takes precedence over one from ending the transaction.
        ml_error_stack *e = bp_bnp4_client_finish(client_);
        if (e == nullptr) bp_bnp4_client_get_tag(client_, tag);
        return ml_error_stack_keep_first(e, end_transaction());
    }
    ml::Error statistics(bp_statistics_operation_t *statistics) override {
        return bp_bnp4_client_get_operation_statistics(client_, statistics);
    }
    ml::Error flush(ml_log *) override { return nullptr; }
    // The BNP4 store has no position of its own (its handle refuses tell).
    uint64_t position() override { return bp_bnp4_client_get_length(client_); }
    uint64_t length() override { return bp_bnp4_client_get_length(client_); }
    bool done() override { return bp_bnp4_client_is_done(client_); }
    ml::Error cancel(ml_log *) override {
        // A client that is done needs no abort, but the transaction is ended either way, even if
        // the abort failed. The abort's error comes first in the result.
        ml_error_stack *e = bp_bnp4_client_is_done(client_) ? nullptr : stop();
        return ml_error_stack_keep_first(e, end_transaction());
    }
    // Neither side may free its client while the transaction runs.
    void close(ml_log *) override {
        if (client_ == nullptr) return;
        // The order matters: stop the store, end the transaction, then destroy the client. Errors
        // of the first two are dropped, since close() has no way to return them and the client
        // must be freed regardless. Clearing client_ turns a later close(), such as the
        // destructor's, into a no-op.
        if (!bp_bnp4_client_is_done(client_)) ml_error_stack_drop(stop());
        ml_error_stack_drop(end_transaction());
        bp_bnp4_client_destroy(client_);
        client_ = nullptr;
    }

private:
    // Ends a running store without finishing it: an active or a tagged one
    // is cancelled, so the server keeps nothing of it (a tagged store is
    // whole on the server, but only its finish takes the reference).
    ml_error_stack *stop() { return bp_bnp4_client_abort(client_); }
    // The transaction is looked up through the session at each call rather than kept in a field,
    // so the session's client must still be there when finish(), cancel() or close() runs.
    ml_error_stack *end_transaction() {
        return end_bnp4_transaction(bp_client_get_transaction(bp_session_handle_get_client(session_)));
    }

    bp_bnp4_client_t *client_;
    bp_session_handle_t *session_;
};

// --- Retrieves ------------------------------------------------------------------

class LocalRetrieveStream final : public HandleRetrieveStream {
public:
    // Takes over the retrieve stream and destroys it in close(). As with the local store, the ops
    // table is fetched once and must exist.
    explicit LocalRetrieveStream(bp_retrieve_stream_t *stream) : ops_(bp_handle_local_retrieve()), stream_(stream) {}
    ~LocalRetrieveStream() override { ml_error_stack_drop(close()); }

    ml::Error read(ml_log *log, void *buffer, uint64_t length, uint64_t *read) override {
        return ops_->read(stream_, log, buffer, length, read);
    }
    ml::Error seek(ml_log *log, uint64_t position) override { return ops_->seek(stream_, log, position); }
    uint64_t length() override { return ops_->get_length(stream_); }
    bool at_end() override { return ops_->is_at_end(stream_); }
    ml::Error make_buffer(uint64_t buffer_end, uint64_t buffer_offset, uint32_t type, uint32_t shm_kind,
                          const rope *key, bp_stream_buffer_t **buffer) override {
        // The table takes the type first and then the buffer end and offset, a different order
        // from this interface; all of these are integers, so a mix-up would compile silently.
        return ops_->buffer_create(stream_, type, buffer_end, buffer_offset, shm_kind, key, buffer);
    }
    void release_buffer(bp_stream_buffer_t *buffer) override { ops_->buffer_release(stream_, buffer); }
    ml::Error issue(bp_retrieve_stream_request_t **requests, uint64_t count) override {
        return ops_->submit(stream_, requests, count);
    }
    // The wait mode is the wait in milliseconds.
    ml::Error next(uint32_t wait_mode, bp_retrieve_stream_request_t **request) override {
        // The cast widens an unsigned value, so the wait is never negative: 0xFFFFFFFF becomes
        // 4294967295 milliseconds, not -1.
        return ops_->wait(stream_, int64_t(wait_mode), request);
    }
    ml::Error cancel(uint64_t token) override { return ops_->cancel(stream_, token); }
    uint64_t position() override { return ops_->tell(stream_); }
    bool test_flag(uint32_t flag) override { return ops_->test_flag(stream_, flag); }
    // The expected tag and its width are ignored: the local stream is handed only the digest and
    // does the check itself.
    ml_error_stack *check_final_hash(ml_log *log, const uint8_t *digest, const uint8_t *, uint64_t) override {
        return ops_->check_final_hash(stream_, log, digest);
    }
    // The local destroy reports nothing here, so the result is always null. The return type serves
    // the StreamBLOB adapter, whose close() can fail.
    ml_error_stack *close() override {
        if (stream_ != nullptr) ops_->destroy(stream_);
        stream_ = nullptr;
        return nullptr;
    }

private:
    const bp_local_retrieve_ops_t *ops_;
    bp_retrieve_stream_t *stream_;
};

class StreamBlobRetrieveStream final : public HandleRetrieveStream {
public:
    explicit StreamBlobRetrieveStream(bp_transaction_stream_t *stream) : stream_(stream) {}
    // The destructor drops the error of close(). A caller that must know whether the remote
    // retrieve ended well has to call close() itself first.
    ~StreamBlobRetrieveStream() override { ml_error_stack_drop(close()); }

    ml::Error read(ml_log *, void *buffer, uint64_t length, uint64_t *read) override {
        return bp_trans_stream_read(stream_, buffer, length, read);
    }
    ml::Error seek(ml_log *, uint64_t position) override { return bp_trans_stream_seek(stream_, position); }
    uint64_t length() override { return bp_trans_stream_get_length(stream_); }
    bool at_end() override { return bp_trans_stream_is_at_end(stream_); }
    // Fails without touching the output pointer, so there is never a buffer from this stream to
    // give back, which is why release_buffer() is empty.
    ml::Error make_buffer(uint64_t, uint64_t, uint32_t, uint32_t, const rope *, bp_stream_buffer_t **) override {
        return bp_error_create_unsupported(
            "406766C1", "The budget buffer create interface is not supported in a remote retrieve. remote retrieve.");
    }
    void release_buffer(bp_stream_buffer_t *) override {}
    ml::Error issue(bp_retrieve_stream_request_t **requests, uint64_t count) override {
        return bp_trans_stream_request_issue_list(stream_, requests, count);
    }
    ml::Error next(uint32_t wait_mode, bp_retrieve_stream_request_t **request) override {
        // The wait mode goes to the request call unchanged; only the local adapter reads it as
        // milliseconds.
        return bp_trans_stream_request_next(stream_, wait_mode, request);
    }
    ml::Error cancel(uint64_t token) override { return bp_trans_stream_request_cancel(stream_, token); }
    uint64_t position() override { return bp_trans_stream_tell(stream_); }
    // Flags can be tested only on a local retrieve. Reaching this on a remote one is treated as a
    // programming error, so callers must know which kind of stream they hold.
    bool test_flag(uint32_t) override {
        ML_FAIL("Cannot test BLOB flags on a remote retrieve.");
        return false;
    }
    // The server checked the BLOB's hashes as it read it; the digest of the
    // bytes received is compared here.
    ml_error_stack *check_final_hash(ml_log *, const uint8_t *digest, const uint8_t *tag,
                                     uint64_t tag_width) override {
        // Compares exactly tag_width bytes, so both buffers must hold at least that many: with a
        // width of 32, a difference in the last of the 32 bytes is enough to fail.
        if (memcmp(digest, tag, tag_width) == 0) return nullptr;
        // The stack is built from the inside out, with the reference first and the broadest
        // message last. The caller owns the returned stack.
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #F134D537.");
        ml_error_stack_push(e, "Final hash check failed.");
        ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
        return e;
    }
    ml_error_stack *close() override {
        if (stream_ == nullptr) return nullptr;
        ml_error_stack *e = nullptr;
        // A retrieve that is still open is finished rather than aborted, with null because no tag
        // is wanted. The error is held while the stream is destroyed, so the stream is freed even
        // when the finish fails.
        if (!bp_trans_stream_is_closed(stream_)) e = bp_trans_stream_finish(stream_, nullptr);
        bp_trans_stream_destroy(stream_);
        stream_ = nullptr;
        return e;
    }

private:
    bp_transaction_stream_t *stream_;
};

}  // namespace

// The adapter classes are local to this file, so these functions are the only way to get one. The
// returned object owns the stream passed in, and the caller must not destroy it separately.
std::unique_ptr<HandleStoreStream> local_store_stream(bp_store_stream_t *stream) {
    return std::make_unique<LocalStoreStream>(stream);
}
std::unique_ptr<HandleStoreStream> stream_blob_store_stream(bp_transaction_stream_t *stream) {
    return std::make_unique<StreamBlobStoreStream>(stream);
}
// Owns the client but not the session, which must stay alive until the returned object is gone.
std::unique_ptr<HandleStoreStream> bnp4_store_stream(bp_bnp4_client_t *client, bp_session_handle_t *session) {
    return std::make_unique<Bnp4StoreStream>(client, session);
}
std::unique_ptr<HandleRetrieveStream> local_retrieve_stream(bp_retrieve_stream_t *stream) {
    return std::make_unique<LocalRetrieveStream>(stream);
}
// Takes the same stream type as stream_blob_store_stream(), so the compiler cannot catch a mix-up.
// The choice matters at close: this adapter finishes an open stream, the store adapter aborts it.
std::unique_ptr<HandleRetrieveStream> stream_blob_retrieve_stream(bp_transaction_stream_t *stream) {
    return std::make_unique<StreamBlobRetrieveStream>(stream);
}

ml_error_stack *end_bnp4_transaction(transact_t *t) {
    // With no transaction, one already in error or one not started, there is nothing to exchange
    // and the result is null. Null therefore does not prove that an end of transaction was
    // exchanged. This test also covers repeated calls, such as cancel() followed by close(), once
    // the transaction no longer counts as started.
    if (t == nullptr || tr_has_error(t) || !tr_is_started(t)) return nullptr;
    // Each step runs only if the one before it succeeded. If the EOT has already gone out, sending
    // is skipped and the function goes straight to waiting for the peer's, so it is not sent
    // twice.
    ml_error_stack *e = t->eot_sent ? nullptr : tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    // A failure in any of the three steps is marked as a lost network. The stack is passed by
    // address, so the value returned is whatever the marking leaves in e.
    if (e != nullptr) bp_trans_mark_network_lost(&e);
    return e;
}

}  // namespace bp
