// Test support for store doubles: a pool handle and a session of the
// bp::Store interface that refuse every operation as a store that does not
// offer it does (error 7 "Blockpool feature is not supported." where an
// error can be returned; zero, false or none otherwise), and a session,
// parsed store and stitch master that pass every operation to a real one.
// A double derives from them and overrides what it offers or changes.
#pragma once

#include <stdint.h>

#include <memory>

#include "blockpool/store/base/bp_store.h"
#include "common/runtime/ml_error_stack.h"

namespace bp_test {

inline ml_error_stack *store_refusal() {
    return ml_error_stack_create(7, "Blockpool feature is not supported.");
}

class RefusingSession : public bp::StoreSession {
public:
    ml_error_stack *end(ml_log *) override { return store_refusal(); }
    uint32_t type() override { return 0; }
    const bp_settings_t *settings() override { return nullptr; }
    uint64_t tag_length() override { return 0; }
    void add_statistics(ml_log *, uint32_t, int64_t) override {}
    void observe(ml_observe *) override {}
    ml_error_stack *start_operation(ml_log *) override { return store_refusal(); }
    void finish_operation(ml_log *) override {}
    bool logs_blob_operations() override { return false; }
    ml_error_stack *query_blob(ml_log *, const uint8_t *, uint64_t, bp_blob_query_t *) override {
        return store_refusal();
    }
    ml_error_stack *query_blob_length(ml_log *, const uint8_t *, uint64_t, bool *, uint64_t *) override {
        return store_refusal();
    }
    ml_error_stack *add_references(ml_log *, const uint8_t *, uint64_t, uint32_t, bool, bool, bool,
                                   bp_statistics_operation_t *) override {
        return store_refusal();
    }
    ml_error_stack *flush(ml_log *, uint32_t, bool) override { return store_refusal(); }
    ml_error_stack *open_retrieve(ml_log *, const uint8_t *, uint64_t, bool, bool, ml_observe *,
                                  std::unique_ptr<bp::RetrieveStream> *) override {
        return store_refusal();
    }
    ml_error_stack *create_store_stream(ml_log *, const bp_blob_store_params_t *, const bp_blob_store_flags_t *, bool,
                                        bool, uint32_t, ml_observe *, std::unique_ptr<bp::StoreStream> *) override {
        return store_refusal();
    }
    ml_error_stack *create_parsed_store(ml_log *, const bp_store_parsed_options_t *,
                                        std::unique_ptr<bp::ParsedStore> *) override {
        return store_refusal();
    }
    ml_error_stack *create_stitch_master(ml_log *, std::unique_ptr<bp::StitchMaster> *) override {
        return store_refusal();
    }
    ml_error_stack *create_tag_calculator(uint32_t, std::unique_ptr<bp::TagCalculator> *) override {
        return store_refusal();
    }
    ml_error_stack *create_blob_budget(std::unique_ptr<bp::BlobBudget> *) override { return store_refusal(); }
    bp::ClusterView *cluster_view() override { return nullptr; }
    ml_error_stack *retrieve_to_file(ml_log *, const uint8_t *, uint64_t, const bp_store_local_file_t *, bool,
                                     uint64_t, uint64_t, bool, ml_observe *) override {
        return store_refusal();
    }
    ml_error_stack *store_from_file(ml_log *, const bp_store_local_file_t *, const bp_blob_store_params_t *,
                                    const bp_blob_store_flags_t *, uint8_t *, uint64_t, bp_statistics_operation_t *,
                                    ml_observe *) override {
        return store_refusal();
    }
};

class RefusingPool : public bp::PoolHandle {
public:
    ml_error_stack *close(ml_log *) override { return store_refusal(); }
    const bp_settings_t *settings() override { return nullptr; }
    const char *directory() override { return nullptr; }
    ml_error_stack *apply_settings(ml_log *, const bp_settings_array_t *, bool) override { return store_refusal(); }
    ml_error_stack *start_session(ml_log *, std::unique_ptr<bp::StoreSession> *) override { return store_refusal(); }
};

// A parsed store that passes every operation to another one; a double
// derives from it and overrides what it changes.
class ForwardingParsed : public bp::ParsedStore {
public:
    explicit ForwardingParsed(std::unique_ptr<bp::ParsedStore> inner) : inner_(std::move(inner)) {}
    bp::ParsedStore &inner() { return *inner_; }
    ml_error_stack *store_at_cluster(ml_log *log, const bp_parsed_blocklet *b, uint32_t cluster, bool *found) override {
        return inner_->store_at_cluster(log, b, cluster, found);
    }
    ml_error_stack *store_blocklet_hash(ml_log *log, const bp_parsed_blocklet *b, uint32_t flags) override {
        return inner_->store_blocklet_hash(log, b, flags);
    }
    ml_error_stack *store_blocklet(ml_log *log, const bp_parsed_blocklet *b) override {
        return inner_->store_blocklet(log, b);
    }
    ml_error_stack *store_new_blocklet(ml_log *log, const bp_parsed_blocklet *b, bool cycle_lock) override {
        return inner_->store_new_blocklet(log, b, cycle_lock);
    }
    ml_error_stack *flush_clusters(ml_log *log) override { return inner_->flush_clusters(log); }
    ml_error_stack *finish(ml_log *log, const uint8_t *tag, uint64_t width) override {
        return inner_->finish(log, tag, width);
    }
    ml_error_stack *cancel(ml_log *log) override { return inner_->cancel(log); }
    uint64_t offset() override { return inner_->offset(); }
    uint64_t length() override { return inner_->length(); }
    bool done() override { return inner_->done(); }
    void statistics(bp_statistics_operation_t *statistics) override { inner_->statistics(statistics); }
    void counts(bp_store_blob_counts_t *counts) override { inner_->counts(counts); }
    ml_error_stack *digest(ml_log *log, uint8_t *digest, uint64_t width) override {
        return inner_->digest(log, digest, width);
    }

private:
    std::unique_ptr<bp::ParsedStore> inner_;
};

// A stitch master that passes its stitches to another one, into the parsed
// store a forwarding parsed store wraps.
class ForwardingStitch final : public bp::StitchMaster {
public:
    explicit ForwardingStitch(std::unique_ptr<bp::StitchMaster> inner) : inner_(std::move(inner)) {}
    ml_error_stack *stitch(bp::ParsedStore &store, ml_log *log, const uint8_t *tag, uint64_t width, uint32_t flags,
                           uint64_t offset, uint64_t length, uint64_t *written, uint32_t *flag) override {
        auto *f = dynamic_cast<ForwardingParsed *>(&store);
        return inner_->stitch(f != nullptr ? f->inner() : store, log, tag, width, flags, offset, length, written,
                              flag);
    }
    void cancel(ml_log *log) override { inner_->cancel(log); }
    void counters(uint64_t *stitched, uint64_t *deferred) override { inner_->counters(stitched, deferred); }

private:
    std::unique_ptr<bp::StitchMaster> inner_;
};

// A session that passes every operation to another one (which it does not
// own); its parsed stores are made by wrap (none: the inner one's as they
// are).
class ForwardingSession : public bp::StoreSession {
public:
    explicit ForwardingSession(bp::StoreSession *inner) : inner_(inner) {}
    virtual std::unique_ptr<bp::ParsedStore> wrap(std::unique_ptr<bp::ParsedStore> store) { return store; }
    ml_error_stack *end(ml_log *log) override { return inner_->end(log); }
    uint32_t type() override { return inner_->type(); }
    const bp_settings_t *settings() override { return inner_->settings(); }
    uint64_t tag_length() override { return inner_->tag_length(); }
    void add_statistics(ml_log *log, uint32_t counter, int64_t amount) override {
        inner_->add_statistics(log, counter, amount);
    }
    void observe(ml_observe *observe) override { inner_->observe(observe); }
    ml_error_stack *start_operation(ml_log *log) override { return inner_->start_operation(log); }
    void finish_operation(ml_log *log) override { inner_->finish_operation(log); }
    bool logs_blob_operations() override { return inner_->logs_blob_operations(); }
    ml_error_stack *query_blob(ml_log *log, const uint8_t *tag, uint64_t width, bp_blob_query_t *result) override {
        return inner_->query_blob(log, tag, width, result);
    }
    ml_error_stack *query_blob_length(ml_log *log, const uint8_t *tag, uint64_t width, bool *exists,
                                      uint64_t *length) override {
        return inner_->query_blob_length(log, tag, width, exists, length);
    }
    ml_error_stack *add_references(ml_log *log, const uint8_t *tag, uint64_t width, uint32_t increment,
                                   bool accept_corrupt, bool log_increment, bool defer,
                                   bp_statistics_operation_t *statistics) override {
        return inner_->add_references(log, tag, width, increment, accept_corrupt, log_increment, defer, statistics);
    }
    ml_error_stack *flush(ml_log *log, uint32_t mask, bool empty) override { return inner_->flush(log, mask, empty); }
    ml_error_stack *open_retrieve(ml_log *log, const uint8_t *tag, uint64_t width, bool buffered, bool colocated,
                                  ml_observe *observe, std::unique_ptr<bp::RetrieveStream> *out) override {
        return inner_->open_retrieve(log, tag, width, buffered, colocated, observe, out);
    }
    ml_error_stack *create_store_stream(ml_log *log, const bp_blob_store_params_t *params,
                                        const bp_blob_store_flags_t *flags, bool skip, bool colocated, uint32_t bnp,
                                        ml_observe *observe, std::unique_ptr<bp::StoreStream> *out) override {
        return inner_->create_store_stream(log, params, flags, skip, colocated, bnp, observe, out);
    }
    ml_error_stack *create_parsed_store(ml_log *log, const bp_store_parsed_options_t *options,
                                        std::unique_ptr<bp::ParsedStore> *out) override {
        std::unique_ptr<bp::ParsedStore> store;
        ml_error_stack *e = inner_->create_parsed_store(log, options, &store);
        if (store != nullptr) *out = wrap(std::move(store));
        return e;
    }
    ml_error_stack *create_stitch_master(ml_log *log, std::unique_ptr<bp::StitchMaster> *out) override {
        std::unique_ptr<bp::StitchMaster> master;
        ml_error_stack *e = inner_->create_stitch_master(log, &master);
        if (master != nullptr) *out = std::make_unique<ForwardingStitch>(std::move(master));
        return e;
    }
    ml_error_stack *create_tag_calculator(uint32_t algorithm, std::unique_ptr<bp::TagCalculator> *out) override {
        return inner_->create_tag_calculator(algorithm, out);
    }
    ml_error_stack *create_blob_budget(std::unique_ptr<bp::BlobBudget> *out) override {
        return inner_->create_blob_budget(out);
    }
    bp::ClusterView *cluster_view() override { return inner_->cluster_view(); }
    ml_error_stack *retrieve_to_file(ml_log *log, const uint8_t *tag, uint64_t width, const bp_store_local_file_t *file,
                                     bool random, uint64_t offset, uint64_t count, bool check,
                                     ml_observe *observe) override {
        return inner_->retrieve_to_file(log, tag, width, file, random, offset, count, check, observe);
    }
    ml_error_stack *store_from_file(ml_log *log, const bp_store_local_file_t *file,
                                    const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                    uint8_t *tag, uint64_t width, bp_statistics_operation_t *operation,
                                    ml_observe *observe) override {
        return inner_->store_from_file(log, file, params, flags, tag, width, operation, observe);
    }

private:
    bp::StoreSession *inner_;
};

}  // namespace bp_test
