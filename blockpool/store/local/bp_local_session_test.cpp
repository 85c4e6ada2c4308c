// The local session on its own, without the engine (this test links only
// bp_local_session): a pool opened with the local components, a BLOB
// stored through the local store stream on a local session and read back
// through the local retrieve stream (its reads queued with the session's
// token and read by the components' reader), its references
// counted up and down by the transaction's BLOB operations, and what was
// committed found again after the pool is closed and opened anew.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/base/bp_maintenance_common.h"
#include "blockpool/store/base/bp_store_maintenance.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_file_transfer.h"
#include "blockpool/store/local/bp_local_components.h"
#include "blockpool/store/local/bp_local_file.h"
#include "blockpool/store/local/bp_local_runners.h"
#include "blockpool/store/local/bp_query_iterator.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_query_local.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "blockpool/filter/bp_master_filter.h"
#include "common/runtime/test_tmp.h"

namespace {

std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string t = std::to_string(ml_error_stack_code(e)) + ": " + ml_error_stack_text(e, 2);
    ml_error_stack_destroy(e);
    return t;
}

class LocalSession : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        ASSERT_EQ(text_of(bp_master_filter_library_initialise()), "");
        bp_local_components_install();
        dir_ = test_tmp::make_dir("bp_local_session_");
        ASSERT_FALSE(dir_.empty());
        root_ = dir_ + "/pool/";
        bp_settings_t *settings = bp_settings_create();
        ASSERT_EQ(text_of(bp_blockpool_create_new(root_.c_str(), settings, nullptr)), "");
        bp_settings_destroy(settings);
        open();
    }
    void TearDown() override {
        close();
        std::filesystem::remove_all(dir_);
        bp_master_filter_library_finalise();
        ml_metrics_finalise();
        ml_thread_package_fini();
        // No assertion may fire on any path the test drives.
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        BankTest::TearDown();
    }
    void open() {
        pool_ = bp_blockpool_create(root_.c_str());
        ASSERT_EQ(text_of(bp_blockpool_open(pool_, BP_RECOVER_BACKGROUND, nullptr)), "");
    }
    void close() {
        if (pool_ == nullptr) return;
        EXPECT_EQ(text_of(bp_blockpool_close(pool_, true, nullptr)), "");
        bp_blockpool_destroy(pool_);
        pool_ = nullptr;
    }
    bp_transaction_t *begin() {
        bp_transaction_t *t = nullptr;
        EXPECT_EQ(text_of(bp_transaction_create(pool_, nullptr, &t)), "");
        return t;
    }
    bp_local_session_t *session() {
        bp_local_session_t *s = nullptr;
        EXPECT_EQ(text_of(bp_local_session_create(pool_, nullptr, &s)), "");
        return s;
    }
    // Stores data as a new BLOB on a local session of its own and commits it.
    std::vector<uint8_t> store(const std::vector<uint8_t> &data) {
        std::vector<uint8_t> tag(bp_blockpool_get_tag_width(pool_));
        bp_local_session_t *s = session();
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;  // one reference for the BLOB and each blocklet
        bp_store_stream_t *stream = nullptr;
        EXPECT_EQ(text_of(bp_local_store_ops.create(s, nullptr, &params, &flags, &stream)), "");
        if (stream != nullptr) {
            EXPECT_EQ(text_of(bp_local_store_ops.write(stream, nullptr, data.data(), data.size(), true)), "");
            EXPECT_EQ(text_of(bp_local_store_ops.finish(stream, nullptr, tag.data())), "");
            bp_local_store_ops.destroy(stream, nullptr);
        }
        EXPECT_EQ(text_of(bp_local_session_finish(s, nullptr)), "");
        return tag;
    }
    // The whole BLOB of tag, read on a local session of its own.
    std::vector<uint8_t> retrieve(const std::vector<uint8_t> &tag) {
        std::vector<uint8_t> out;
        bp_local_session_t *s = session();
        bp_retrieve_stream_t *stream = nullptr;
        EXPECT_EQ(text_of(bp_local_retrieve_ops.create(s, nullptr, tag.data(), tag.size(), 0, nullptr, &stream)), "");
        if (stream != nullptr) {
            out.resize(bp_local_retrieve_ops.get_length(stream));
            uint64_t read = 0;
            EXPECT_EQ(text_of(bp_local_retrieve_ops.read(stream, nullptr, out.data(), out.size(), &read)), "");
            out.resize(read);
            bp_local_retrieve_ops.destroy(stream);
        }
        EXPECT_EQ(text_of(bp_local_session_finish(s, nullptr)), "");
        return out;
    }
    // References and length of tag, read on a transaction of their own.
    bp_query_blob_result_t query(const std::vector<uint8_t> &tag) {
        bp_query_blob_result_t r;
        bp_transaction_t *t = begin();
        EXPECT_EQ(text_of(bp_query_blob(t, nullptr, tag.data(), tag.size(), &r)), "");
        EXPECT_EQ(text_of(bp_transaction_finish(t, nullptr)), "");
        return r;
    }

    std::string dir_, root_;
    bp_blockpool_t *pool_ = nullptr;
};

TEST_F(LocalSession, StoresCountsAndDeletesWithoutTheEngineAndKeepsWhatItCommitted) {
    std::vector<uint8_t> data(3 << 20);
    uint32_t x = 12345;
    for (auto &b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    const std::vector<uint8_t> tag = store(data);

    EXPECT_EQ(query(tag).references, 1u);
    EXPECT_EQ(query(tag).length, data.size());
    EXPECT_TRUE(retrieve(tag) == data);

    // Two more references, one taken back, on one transaction.
    bp_transaction_t *t = begin();
    EXPECT_EQ(text_of(bp_local_increment_references(t, nullptr, tag.data(), 2, false, false, false, nullptr)), "");
    EXPECT_EQ(text_of(bp_local_delete_blob(t, nullptr, tag.data(), 1, false, true, nullptr)), "");
    EXPECT_EQ(text_of(bp_transaction_finish(t, nullptr)), "");
    EXPECT_EQ(query(tag).references, 2u);

    close();
    open();
    EXPECT_EQ(query(tag).references, 2u);
    EXPECT_EQ(query(tag).length, data.size());
    EXPECT_TRUE(retrieve(tag) == data);

    // The length alone, then every reference gone.
    t = begin();
    bool found = false;
    uint64_t length = 0;
    EXPECT_EQ(text_of(bp_query_blob_length(t, nullptr, tag.data(), &found, &length)), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(text_of(bp_local_delete_blob(t, nullptr, tag.data(), 0, false, true, nullptr)), "");
    EXPECT_EQ(text_of(bp_transaction_finish(t, nullptr)), "");
    EXPECT_EQ(query(tag).references, 0u);

    // A find of the deleted tag is "not found" (5).
    t = begin();
    void *blob = nullptr;
    const std::string missing = text_of(bp_local_find_blob(t, tag.data(), 0, nullptr, nullptr, &blob));
    EXPECT_EQ(missing.substr(0, 2), "5:") << missing;
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(text_of(bp_transaction_finish(t, nullptr)), "");
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file stored and retrieved on local sessions alone: the whole BLOB with
// the final hash check, a range cut to the BLOB's end, a short tag
// refused before anything is written.
TEST_F(LocalSession, StoresAndRetrievesFilesOnALocalSession) {
    std::vector<uint8_t> data(5 << 20);
    uint32_t x = 777;
    for (auto &b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    const std::string source = dir_ + "/source", whole = dir_ + "/whole", range = dir_ + "/range";
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), long(data.size()));

    std::vector<uint8_t> tag(bp_blockpool_get_tag_width(pool_));
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    bp_file_spec_t in{source.c_str(), nullptr, 0, 0, 0, 0, 0, 0};
    uint64_t stored = 0;
    bp_local_session_t *s = session();
    EXPECT_EQ(text_of(bp_local_store_file(s, nullptr, &in, &params, &flags, tag.data(), &stored, nullptr)), "");
    EXPECT_EQ(text_of(bp_local_session_finish(s, nullptr)), "");
    EXPECT_EQ(stored, data.size());
    EXPECT_EQ(query(tag).references, 1u);

    s = session();
    bp_file_spec_t out{whole.c_str(), nullptr, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(text_of(bp_local_retrieve_file(s, nullptr, tag.data(), tag.size(), &out, true, nullptr)), "");
    const uint64_t start = data.size() - 1000;
    bp_file_spec_t part{range.c_str(), nullptr, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(text_of(bp_local_retrieve_file_range(s, nullptr, tag.data(), tag.size(), &part, start, 1 << 20,
                                                   nullptr)),
              "");
    const std::string refused = text_of(bp_local_retrieve_file(s, nullptr, tag.data(), tag.size() - 1, &out, true,
                                                                nullptr));
    EXPECT_NE(refused.find("Error retrieving BLOB to file"), std::string::npos) << refused;
    EXPECT_EQ(text_of(bp_local_session_finish(s, nullptr)), "");
    EXPECT_TRUE(read_file(whole) == data);
    EXPECT_TRUE(read_file(range) == std::vector<uint8_t>(data.begin() + long(start), data.end()));
}

// The maintenance runs stand on a local session alone: a verify of the
// BLOB data, one BLOB's verify (a short tag refused) and the listing of
// the pool's BLOBs with its end record.
TEST_F(LocalSession, RunsMaintenanceOnALocalSession) {
    const std::vector<uint8_t> tag = store(std::vector<uint8_t>(1 << 20, 7));
    bp_local_session_t *s = session();
    int32_t status = -1;
    bp_verify_findings_t findings;
    EXPECT_EQ(text_of(bp_local_verify(s, nullptr, BP_VERIFY_BLOB_INDEX | BP_VERIFY_BLOB_DATA, false, nullptr, 0,
                                      true, &status, &findings)),
              "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK) << bp_verify_findings_text(findings);
    bool valid = false;
    EXPECT_EQ(text_of(bp_local_verify_blob(s, nullptr, tag.data(), tag.size(), &valid)), "");
    EXPECT_TRUE(valid);
    const std::string short_tag = text_of(bp_local_verify_blob(s, nullptr, tag.data(), tag.size() - 1, &valid));
    EXPECT_EQ(short_tag.substr(0, 6), "10018:") << short_tag;
    EXPECT_FALSE(valid);

    bp_query_iterator_t *it = nullptr;
    ASSERT_EQ(text_of(bp_query_iterator_create(bp_local_session_transaction(s), nullptr, &it)), "");
    rope *listed = rope_create_cstr("");
    bp_blob_query_record_t r{listed, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(text_of(bp_query_iterator_next(it, nullptr, &r)), "");
    EXPECT_EQ(r.reference_count, 1u);
    EXPECT_EQ(r.length, 1u << 20);
    EXPECT_EQ(std::string(static_cast<const char *>(rope_data(listed)), rope_length(listed)),
              std::string(tag.begin(), tag.end()));
    EXPECT_EQ(text_of(bp_query_iterator_next(it, nullptr, &r)), "");
    EXPECT_EQ(r.reference_count, 0u);
    EXPECT_EQ(rope_length(listed), 0u);
    rope_destroy(listed);
    bp_query_iterator_destroy(it);
    EXPECT_EQ(text_of(bp_local_session_finish(s, nullptr)), "");
}

// The retrieve queue hands its reader the token a read was queued with:
// only a live local session turns back into one.
TEST_F(LocalSession, TokenNamesOnlyALiveLocalSession) {
    bp_local_session_t *s = session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bp_local_session_of_token(bp_local_session_token(s)), s);
    EXPECT_NE(bp_local_session_transaction(s), nullptr);
    EXPECT_EQ(bp_local_session_blockpool(s), pool_);
    EXPECT_EQ(bp_local_session_of_token(nullptr), nullptr);
    bp_local_session_t other{0x12345678, nullptr, BP_LOCAL_SESSION_MAGIC2};
    EXPECT_EQ(bp_local_session_of_token(bp_local_session_token(&other)), nullptr);
    EXPECT_EQ(bp_local_session_transaction(&other), nullptr);
    EXPECT_EQ(text_of(bp_local_session_finish(s, nullptr)), "");
}

}  // namespace
