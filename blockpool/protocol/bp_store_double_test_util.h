// Test support for store doubles: a pool handle and a session of the
// bp::Store interface that refuse every operation as a store that does not
// offer it does (error 7 "Blockpool feature is not supported." where an
// error can be returned; zero, false or none otherwise). A double derives
// from them and overrides what it offers; a double that changes a few
// operations of a real store derives from the forwarding classes of
// bp_store_forwarding.h instead.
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
    ml::Error end(ml_log *) override { return store_refusal(); }
    uint32_t type() override { return 0; }
    const bp_settings_t *settings() override { return nullptr; }
    uint64_t tag_length() override { return 0; }
    void add_statistics(ml_log *, uint32_t, int64_t) override {}
    void observe(ml_observe *) override {}
    ml::Error start_operation(ml_log *) override { return store_refusal(); }
    void finish_operation(ml_log *) override {}
    bool logs_blob_operations() override { return false; }
    ml::Error query_blob(ml_log *, const uint8_t *, uint64_t, bp_blob_query_t *) override { return store_refusal(); }
    ml::Error query_blob_length(ml_log *, const uint8_t *, uint64_t, bool *, uint64_t *) override {
        return store_refusal();
    }
    ml::Error add_references(ml_log *, const uint8_t *, uint64_t, uint32_t, bool, bool, bool,
                             bp_statistics_operation_t *) override {
        return store_refusal();
    }
    ml::Error flush(ml_log *, uint32_t, bool) override { return store_refusal(); }
    ml::Error open_retrieve(ml_log *, const uint8_t *, uint64_t, bool, bool, ml_observe *,
                            std::unique_ptr<bp::RetrieveStream> *) override {
        return store_refusal();
    }
    ml::Error create_store_stream(ml_log *, const bp_blob_store_params_t *, const bp_blob_store_flags_t *, bool, bool,
                                  uint32_t, ml_observe *, std::unique_ptr<bp::StoreStream> *) override {
        return store_refusal();
    }
    ml::Error create_parsed_store(ml_log *, const bp_store_parsed_options_t *,
                                  std::unique_ptr<bp::ParsedStore> *) override {
        return store_refusal();
    }
    ml::Error create_stitch_master(ml_log *, std::unique_ptr<bp::StitchMaster> *) override { return store_refusal(); }
    ml::Error create_tag_calculator(uint32_t, std::unique_ptr<bp::TagCalculator> *) override { return store_refusal(); }
    ml::Error create_blob_budget(std::unique_ptr<bp::BlobBudget> *) override { return store_refusal(); }
    bp::ClusterView *cluster_view() override { return nullptr; }
    ml::Error retrieve_to_file(ml_log *, const uint8_t *, uint64_t, const bp_store_local_file_t *, bool, uint64_t,
                               uint64_t, bool, ml_observe *) override {
        return store_refusal();
    }
    ml::Error store_from_file(ml_log *, const bp_store_local_file_t *, const bp_blob_store_params_t *,
                              const bp_blob_store_flags_t *, uint8_t *, uint64_t, bp_statistics_operation_t *,
                              ml_observe *) override {
        return store_refusal();
    }
    ml::Error open_parsed_retrieve(ml_log *, const uint8_t *, uint64_t, bool, std::unique_ptr<bp::ParsedRetrieve> *,
                                   bool *partial) override {
        *partial = false;
        return store_refusal();
    }
};

class RefusingPool : public bp::PoolHandle {
public:
    ml::Error close(ml_log *) override { return store_refusal(); }
    const bp_settings_t *settings() override { return nullptr; }
    const char *directory() override { return nullptr; }
    ml::Error apply_settings(ml_log *, const bp_settings_array_t *, bool) override { return store_refusal(); }
    ml::Error start_session(ml_log *, std::unique_ptr<bp::StoreSession> *) override { return store_refusal(); }
};

}  // namespace bp_test
