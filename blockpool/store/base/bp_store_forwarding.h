// Classes that forward every member of the store interface (bp_store.h) to
// an inner object of the same kind: a store, pool handle, session, store
// stream, parsed store and stitch master. A watcher or a test double derives
// from one and overrides only what it changes.
//
// Invariants: a session owns its inner session when given it as a
// std::unique_ptr, and not when given a plain pointer (which must outlive the
// forwarder); the store never owns its inner store (which must outlive it);
// the others own theirs. The objects a forwarder hands out
// pass through its wrap_* hook (none: the inner one's as they are), and a
// forwarding session's stitch masters are always a ForwardingStitch, which
// stitches into the parsed store a ForwardingParsed wraps, so that the inner
// stitch master sees its own session's store. A member added to the interface
// is forwarded here and nowhere else.
#pragma once

#include <stdint.h>

#include <memory>
#include <utility>

#include "blockpool/store/base/bp_store.h"

namespace bp {

// Each call goes straight to the wrapped stream with its arguments and result untouched, and the
// class keeps no state of its own. Position, length and done are therefore the inner stream's
// answers at the moment of the call, not cached copies.
class ForwardingStream : public StoreStream {
public:
    // The inner stream must not be null: the methods dereference it without a test. The sessions
    // below keep to this by calling their wrap hook only with an object in hand.
    explicit ForwardingStream(std::unique_ptr<StoreStream> inner) : inner_(std::move(inner)) {}
    // Gives a derived class or a test the wrapped stream itself; the reference is good only as
    // long as this forwarder lives, and calls made through it bypass the derived class's
    // overrides.
    StoreStream &inner() { return *inner_; }
    ml::Error write(ml_log *log, const void *data, uint64_t length, bool last) override {
        return inner_->write(log, data, length, last);
    }
    ml::Error write_from_blob(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint64_t offset, uint64_t length,
                              bool store_even_if_corrupt, uint64_t *stored, bool *source_corrupt) override {
        return inner_->write_from_blob(log, tag, tag_width, offset, length, store_even_if_corrupt, stored,
                                       source_corrupt);
    }
    ml::Error seek(ml_log *log, uint64_t position) override { return inner_->seek(log, position); }
    ml::Error tag(ml_log *log, uint8_t *tag, uint64_t tag_width) override { return inner_->tag(log, tag, tag_width); }
    ml::Error finish(ml_log *log, uint8_t *tag, uint64_t tag_width) override {
        return inner_->finish(log, tag, tag_width);
    }
    ml::Error statistics(bp_statistics_operation_t *statistics) override { return inner_->statistics(statistics); }
    ml::Error flush(ml_log *log) override { return inner_->flush(log); }
    uint64_t position() override { return inner_->position(); }
    uint64_t length() override { return inner_->length(); }
    bool done() override { return inner_->done(); }
    ml::Error cancel(ml_log *log) override { return inner_->cancel(log); }

private:
    // Destroyed after the derived class's destructor body and members, so a derived destructor can
    // still reach the stream through inner().
    std::unique_ptr<StoreStream> inner_;
};

// Besides forwarding, this type is the mark by which ForwardingStitch recognises a wrapped parsed
// store. A wrapper that implements ParsedStore without deriving from this class is not unwrapped,
// and would reach the inner stitch master as it is.
class ForwardingParsed : public ParsedStore {
public:
    explicit ForwardingParsed(std::unique_ptr<ParsedStore> inner) : inner_(std::move(inner)) {}
    // ForwardingStitch calls this to get from the wrapper to the store beneath it, so it must keep
    // returning the next store down, not the forwarder.
    ParsedStore &inner() { return *inner_; }
    ml::Error store_at_cluster(ml_log *log, const bp_parsed_blocklet *b, uint32_t cluster, bool *found) override {
        return inner_->store_at_cluster(log, b, cluster, found);
    }
    ml::Error store_blocklet_hash(ml_log *log, const bp_parsed_blocklet *b, uint32_t flags) override {
        return inner_->store_blocklet_hash(log, b, flags);
    }
    ml::Error store_blocklet(ml_log *log, const bp_parsed_blocklet *b) override {
        return inner_->store_blocklet(log, b);
    }
    ml::Error store_new_blocklet(ml_log *log, const bp_parsed_blocklet *b, bool cycle_lock) override {
        return inner_->store_new_blocklet(log, b, cycle_lock);
    }
    ml::Error flush_clusters(ml_log *log) override { return inner_->flush_clusters(log); }
    ml::Error finish(ml_log *log, const uint8_t *tag, uint64_t tag_width) override {
        return inner_->finish(log, tag, tag_width);
    }
    ml::Error cancel(ml_log *log) override { return inner_->cancel(log); }
    uint64_t offset() override { return inner_->offset(); }
    uint64_t length() override { return inner_->length(); }
    bool done() override { return inner_->done(); }
    void statistics(bp_statistics_operation_t *statistics) override { inner_->statistics(statistics); }
    void counts(bp_store_blob_counts_t *counts) override { inner_->counts(counts); }
    ml::Error digest(ml_log *log, uint8_t *digest, uint64_t width) override {
        return inner_->digest(log, digest, width);
    }

private:
    std::unique_ptr<ParsedStore> inner_;
};

// Stitches into the parsed store a ForwardingParsed wraps (any other store
// as it is).
class ForwardingStitch final : public StitchMaster {
public:
    explicit ForwardingStitch(std::unique_ptr<StitchMaster> inner) : inner_(std::move(inner)) {}
    ml::Error stitch(ParsedStore &store, ml_log *log, const uint8_t *source_tag, uint64_t tag_width, uint32_t flags,
                     uint64_t offset, uint64_t length, uint64_t *written, uint32_t *flag) override {
        // The pointer form of dynamic_cast gives null for any other kind of store instead of
        // throwing, which lets sessions that do not wrap their parsed stores share this path. One
        // layer is removed per stitch master. With session A over session B over a real one, both
        // wrapping, A's stitch removes A's wrapper and B's stitch removes B's, so the real stitch
        // master gets the real store. A wrap_parsed that adds two ForwardingParsed layers in one
        // session would leave one of them on.
        auto *forwarding = dynamic_cast<ForwardingParsed *>(&store);
        // Both arms are references to a ParsedStore, so the choice copies nothing, and ownership
        // of the store stays with the caller.
        return inner_->stitch(forwarding != nullptr ? forwarding->inner() : store, log, source_tag, tag_width, flags,
                              offset, length, written, flag);
    }
    void cancel(ml_log *log) override { inner_->cancel(log); }
    void counters(uint64_t *stitched, uint64_t *deferred) override { inner_->counters(stitched, deferred); }

private:
    std::unique_ptr<StitchMaster> inner_;
};

// Calls run on the inner session, and only the creation of store streams, parsed stores and stitch
// masters does extra work on the way back. Operations that the inner session carries out whole do
// not come back through this object, so an override here does not see what the inner session does
// internally.
class ForwardingSession : public StoreSession {
public:
    // The order of the members matters: owned_ is declared before inner_, so it is initialised
    // first and inner_ can read the pointer from it. The parameter is already empty by then, so
    // inner_ cannot be taken from it.
    explicit ForwardingSession(std::unique_ptr<StoreSession> inner) : owned_(std::move(inner)), inner_(owned_.get()) {}
    // Leaves owned_ empty, so destroying the forwarder does not touch the inner session.
    explicit ForwardingSession(StoreSession *inner) : inner_(inner) {}
    StoreSession &inner() { return *inner_; }
    // Ends the inner session but does not destroy it; an owned one is deleted only with this
    // object.
    ml::Error end(ml_log *log) override { return inner_->end(log); }
    uint32_t type() override { return inner_->type(); }
    const bp_settings_t *settings() override { return inner_->settings(); }
    uint64_t tag_length() override { return inner_->tag_length(); }
    void add_statistics(ml_log *log, uint32_t counter, int64_t amount) override {
        inner_->add_statistics(log, counter, amount);
    }
    void observe(ml_observe *observe) override { inner_->observe(observe); }
    ml::Error start_operation(ml_log *log) override { return inner_->start_operation(log); }
    void finish_operation(ml_log *log) override { inner_->finish_operation(log); }
    bool logs_blob_operations() override { return inner_->logs_blob_operations(); }
    // Asks the inner session instead of returning this object or inner_, so a stack of forwarders
    // passes the question down to the innermost one, whose answer comes back unchanged.
    StoreSession *underlying() override { return inner_->underlying(); }
    ml::Error query_blob(ml_log *log, const uint8_t *tag, uint64_t tag_width, bp_blob_query_t *result) override {
        return inner_->query_blob(log, tag, tag_width, result);
    }
    ml::Error query_blob_length(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool *exists,
                                uint64_t *length) override {
        return inner_->query_blob_length(log, tag, tag_width, exists, length);
    }
    ml::Error add_references(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint32_t increment,
                             bool accept_corrupt, bool log_increment, bool defer_blob_tree_flush,
                             bp_statistics_operation_t *statistics) override {
        return inner_->add_references(log, tag, tag_width, increment, accept_corrupt, log_increment,
                                      defer_blob_tree_flush, statistics);
    }
    ml::Error flush(ml_log *log, uint32_t flush_mask, bool empty_caches) override {
        return inner_->flush(log, flush_mask, empty_caches);
    }
    ml::Error open_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool buffered, bool colocated,
                            ml_observe *observe, std::unique_ptr<RetrieveStream> *stream) override {
        // Retrieve streams have no wrap hook: the inner session fills the caller's pointer
        // directly. A class that wants to watch reads has to override this method.
        return inner_->open_retrieve(log, tag, tag_width, buffered, colocated, observe, stream);
    }
    ml::Error create_store_stream(ml_log *log, const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                  bool skip_source_compression, bool colocated, uint32_t bnp, ml_observe *observe,
                                  std::unique_ptr<StoreStream> *stream) override {
        // The inner session fills a local pointer, so the caller's *stream is written only when
        // there is a stream to hand over, and keeps its former value otherwise.
        std::unique_ptr<StoreStream> own;
        // release() takes the error out of its owner as a bare pointer, to be held across the
        // wrapping. The return statement puts it back into an ml::Error, so a path added in
        // between must also return e or the error is lost.
        ml_error_stack *e =
            inner_->create_store_stream(log, params, flags, skip_source_compression, colocated, bnp, observe, &own)
                .release();
        // The test is on the object, not on the error: a stream that comes back together with an
        // error is still wrapped and handed over, and the error is returned as well. The hook is
        // thus never called with null.
        if (own != nullptr) *stream = wrap_stream(std::move(own));
        return e;
    }
    ml::Error create_parsed_store(ml_log *log, const bp_store_parsed_options_t *options,
                                  std::unique_ptr<ParsedStore> *store) override {
        std::unique_ptr<ParsedStore> own;
        ml_error_stack *e = inner_->create_parsed_store(log, options, &own).release();
        // The wrapper made here is what the caller later passes to stitch(), where
        // ForwardingStitch takes it off again.
        if (own != nullptr) *store = wrap_parsed(std::move(own));
        return e;
    }
    ml::Error create_stitch_master(ml_log *log, std::unique_ptr<StitchMaster> *master) override {
        std::unique_ptr<StitchMaster> own;
        ml_error_stack *e = inner_->create_stitch_master(log, &own).release();
        // No hook is asked here. The master must be a ForwardingStitch because wrap_parsed may
        // have wrapped the store it will be given, and the inner master would otherwise receive
        // that wrapper.
        if (own != nullptr) *master = std::make_unique<ForwardingStitch>(std::move(own));
        return e;
    }
    ml::Error create_tag_calculator(uint32_t algorithm, std::unique_ptr<TagCalculator> *calculator) override {
        return inner_->create_tag_calculator(algorithm, calculator);
    }
    ml::Error create_blob_budget(std::unique_ptr<BlobBudget> *budget) override {
        return inner_->create_blob_budget(budget);
    }
    ClusterView *cluster_view() override { return inner_->cluster_view(); }
    ml::Error retrieve_to_file(ml_log *log, const uint8_t *tag, uint64_t tag_width, const bp_store_local_file_t *file,
                               bool random, uint64_t offset, uint64_t count, bool check, ml_observe *observe) override {
        // The inner session does the whole transfer, so open_retrieve of this object is not called
        // for it.
        return inner_->retrieve_to_file(log, tag, tag_width, file, random, offset, count, check, observe);
    }
    ml::Error store_from_file(ml_log *log, const bp_store_local_file_t *file, const bp_blob_store_params_t *params,
                              const bp_blob_store_flags_t *flags, uint8_t *tag, uint64_t tag_width,
                              bp_statistics_operation_t *operation, ml_observe *observe) override {
        // Runs wholly on the inner session: a stream it may open for the file does not pass
        // through create_store_stream or wrap_stream of this object. A class that must see every
        // store has to override this method too.
        return inner_->store_from_file(log, file, params, flags, tag, tag_width, operation, observe);
    }
    ml::Error open_parsed_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool patterns,
                                   std::unique_ptr<ParsedRetrieve> *retrieve, bool *partial) override {
        return inner_->open_parsed_retrieve(log, tag, tag_width, patterns, retrieve, partial);
    }

protected:
    // What the session hands out in place of the inner session's stream or
    // parsed store.
    virtual std::unique_ptr<StoreStream> wrap_stream(std::unique_ptr<StoreStream> stream) { return stream; }
    // An override takes ownership of the store and returns what the caller will own. If it wraps,
    // the result should derive from ForwardingParsed so that stitching can find the inner store.
    virtual std::unique_ptr<ParsedStore> wrap_parsed(std::unique_ptr<ParsedStore> store) { return store; }

private:
    std::unique_ptr<StoreSession> owned_;  // none when the inner session is not ours
    // The pointer every call uses, whether or not owned_ holds the session, so the methods need
    // not tell the two cases apart.
    StoreSession *inner_;
};

class ForwardingPool : public PoolHandle {
public:
    explicit ForwardingPool(std::unique_ptr<PoolHandle> inner) : inner_(std::move(inner)) {}
    PoolHandle &inner() { return *inner_; }
    ml::Error close(ml_log *log) override { return inner_->close(log); }
    const bp_settings_t *settings() override { return inner_->settings(); }
    const char *directory() override { return inner_->directory(); }
    ml::Error check_open(ml_log *log) override { return inner_->check_open(log); }
    ml::Error apply_settings(ml_log *log, const bp_settings_array_t *settings, bool remote) override {
        return inner_->apply_settings(log, settings, remote);
    }
    ml::Error start_session(ml_log *log, std::unique_ptr<StoreSession> *session) override {
        std::unique_ptr<StoreSession> own;
        ml_error_stack *e = inner_->start_session(log, &own).release();
        // A class that changes sessions overrides wrap_session, typically returning a
        // ForwardingSession built from the owned pointer. If no session was made, *session keeps
        // its value and only the error goes back.
        if (own != nullptr) *session = wrap_session(std::move(own));
        return e;
    }

protected:
    // What the pool hands out in place of the inner pool's session.
    virtual std::unique_ptr<StoreSession> wrap_session(std::unique_ptr<StoreSession> session) { return session; }

private:
    std::unique_ptr<PoolHandle> inner_;
};

// Top of the chain: wrap_pool can return a ForwardingPool, whose wrap_session can return a
// ForwardingSession, whose hooks wrap streams and parsed stores. To change something at the
// bottom, each level above it needs its hook overridden.
class ForwardingStore : public Store {
public:
    explicit ForwardingStore(Store *inner) : inner_(inner) {}
    Store &inner() { return *inner_; }
    ml::Error open(const char *directory, uint32_t recovery_mode, ml_log *log,
                   std::unique_ptr<PoolHandle> *handle) override {
        std::unique_ptr<PoolHandle> own;
        ml_error_stack *e = inner_->open(directory, recovery_mode, log, &own).release();
        // Wraps whatever handle the open produced, even beside an error; a failed open without a
        // handle leaves *handle as it was.
        if (own != nullptr) *handle = wrap_pool(std::move(own));
        return e;
    }

protected:
    // What the store hands out in place of the inner store's pool handle.
    virtual std::unique_ptr<PoolHandle> wrap_pool(std::unique_ptr<PoolHandle> pool) { return pool; }

private:
    Store *inner_;
};

}  // namespace bp
