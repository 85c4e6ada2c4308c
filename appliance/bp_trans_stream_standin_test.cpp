// StreamBLOB end to end: the engine's client stream against the server's
// connection handler and StreamBLOB half, through the whole session (Hello
// to TransactionStart) with link compression; asynchronous retrieve
// requests the same way. Each test runs over the in-memory stand-in store
// and over a Blockpool on disk behind the local store; on disk, a
// second store of the same data adds no cluster bytes and what a finished
// transaction stored reads back after the Blockpool was closed and opened
// again.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/filter/bp_filter.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_server_test_util.h"
#include "blockpool/protocol/bp_trans_admin.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/disk/disk_test_util.h"
#include "common/network/transact.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"

namespace {

using bp_server_test::Conn;
using bp_server_test::text_of;

class StreamBlobStandin : public test_capture::BankTest, public ::testing::WithParamInterface<std::string> {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    bool on_disk() const { return GetParam() == "disk"; }
    void SetUp() override {
        BankTest::SetUp();
        dir_ = bp_test::make_temp_dir("sblob_standin");
        std::string config_text = bp_server_test::kConfig;
        if (on_disk()) {
            ml_thread_package_init();
            ml_metrics_initialise();
            pool_ = dir_ + "/pool/";
            const std::string from = "BPRootDir /srv/d/";
            config_text.replace(config_text.find(from), from.size(), "BPRootDir " + pool_);
            bp_settings_t *settings = bp_settings_create();
            // Asynchronous retrieves need a request limit (0 refuses them);
            // reads check every blocklet; one queue writer, so that runs of
            // the kill loop make (nearly) the same file calls.
            bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 16);
            bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_ON_READ, 1);
            bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
            bool created = false;
            ASSERT_EQ(text_of(bp::LocalStore::ensure_pool(pool_.c_str(), settings, nullptr, &created)), "");
            EXPECT_TRUE(created);
            ASSERT_EQ(text_of(bp::LocalStore::ensure_pool(pool_.c_str(), settings, nullptr, &created)), "");
            EXPECT_FALSE(created) << "a pool that is there is kept";
            bp_settings_destroy(settings);
            local_store_ = std::make_unique<bp::LocalStore>();
            face_ = local_store_.get();
        } else {
            ASSERT_EQ(text_of(bp_memory_store_create(dir_.c_str(), &store_)), "");
            face_ = &bp_memory_store_store(store_);
        }
        ASSERT_EQ(text_of(bp_config_load_text("test.conf", config_text.c_str(), 0600, nullptr, &config_)), "");
        access_ = bp_server_access_create(nullptr, *face_);
        server_ = bp_server_create(config_, nullptr, nullptr, access_);
        server_->halves.stream_blob = bp_trans_stream_blob_server_half;
        server_->halves.bnp4_server = bp_bnp4_server_hello;
        master_ = server_create();
        bp_server_configure_master(server_, master_, "127.0.0.1");
        master_->log = nullptr;
        bp_server_add_master(server_, master_);
    }
    void TearDown() override {
        bp_server_remove_master(server_, master_);
        server_destroy(master_);
        bp_server_destroy(server_);
        bp_server_access_close_all(access_);
        bp_server_access_destroy(access_);
        if (store_ != nullptr) bp_memory_store_destroy(store_);
        bp_config_destroy(config_);
        std::filesystem::remove_all(dir_);
        if (on_disk()) {
            ml_metrics_finalise();
            ml_thread_package_fini();
        }
        BankTest::TearDown();
    }
    // Bytes of the cluster bodies of the pool on disk.
    uint64_t cluster_bytes() const {
        bp_blockpool_t *p = bp_blockpool_create(pool_.c_str());
        uint64_t total = 0;
        for (const auto &f : std::filesystem::recursive_directory_iterator(p->clusters_directory + "cluster_bodies"))
            if (f.is_regular_file()) total += f.file_size();
        bp_blockpool_destroy(p);
        return total;
    }
    bp_config_t *config_ = nullptr;
    std::string dir_, pool_;
    bp_memory_store_t *store_ = nullptr;
    std::unique_ptr<bp::LocalStore> local_store_;
    bp::Store *face_ = nullptr;  // the store the server uses
    bp_server_access_t *access_ = nullptr;
    bp_server_t *server_ = nullptr;
    server_t *master_ = nullptr;
};

// A client session in a transaction: the settings from Open, the features
// from Hello and the link compression chosen.
struct Session {
    bp_settings_t *settings = bp_settings_create();
    bp_server_features_t *features = nullptr;
    bp_trans_stream_connection_t connection;
    uint64_t set = 0;  // the settings Open sent
    ~Session() {
        bp_settings_destroy(settings);
        bp_server_features_destroy(features);
    }
    std::string start(transact_t *t) {
        std::string version, address, offer, list, directory;
        uint32_t chosen = 0, difference = 0, count = 0;
        ml_error_stack *e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
        if (e == nullptr) e = bp_trans_select_server_client(t, "127.0.0.1", "default");
        if (e == nullptr) e = bp_trans_authenticate_client(t, nullptr, nullptr);
        if (e == nullptr) e = bp_trans_select_compression_client(t, &offer, &chosen);
        if (e == nullptr) e = bp_trans_select_difference_client(t, &list, &difference, BP_BNP_4);
        if (e == nullptr) e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, settings, &count, &set, &directory);
        if (e == nullptr) e = bp_trans_transaction_start_client(t);
        connection.transaction = t;
        connection.features = features;
        connection.settings = settings;
        connection.link_compression = chosen;
        return text_of(e);
    }
};

// Stores data as one BLOB through the BNP4 client; "" or the error.
std::string bnp4_store(Session &session, const std::string &data, uint8_t *tag) {
    bp_bnp4_client_connection_t c = {session.connection.transaction, session.settings, session.set};
    bp_bnp4_client_t *s = nullptr;
    std::string e = text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr,
                                                  BP_BNP4_CLIENT_BUFFER_SIZE, &s));
    if (!e.empty()) return e;
    e = text_of(bp_bnp4_client_write(s, data.data(), data.size(), BP_BNP4_WRITE_FINISH));
    if (e.empty() && bp_bnp4_client_get_state(s) != BP_BNP4_CLIENT_FINISHED) e = "the store did not finish";
    if (e.empty()) bp_bnp4_client_get_tag(s, tag);
    bp_bnp4_client_destroy(s);
    if (!e.empty()) return e;
    transact_t *t = session.connection.transaction;
    ml_error_stack *end = tr_send_eot(t);
    if (end == nullptr) end = tr_wait_eot(t);
    if (end == nullptr) end = tr_next(t);
    return text_of(end);
}

std::string bytes_of(uint64_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    // Compressible runs between random bytes, so that link compression works.
    for (uint64_t i = 0; i < n; ++i) s[i] = (i / 512) % 2 ? char(random()) : char(i / 4096);
    return s;
}

TEST_P(StreamBlobStandin, StoreAndReadBack) {
    Conn c(master_);
    Session session;
    ASSERT_EQ(session.start(c.t), "");
    EXPECT_NE(session.connection.link_compression, 0u);
    uint64_t width = bp_settings_get_tag_width(session.settings);
    std::string data = bytes_of(5 * 1048576 + 333, 7);

    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_CREATE,
                                           BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
              "");
    for (uint64_t at = 0; at < data.size(); at += 700000) {
        uint64_t n = std::min<uint64_t>(700000, data.size() - at);
        ASSERT_EQ(text_of(bp_trans_stream_write(s, data.data() + at, n)), "");
    }
    uint8_t tag[32] = {};
    ASSERT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
    bp_trans_stream_destroy(s);

    bp_transaction_stream_t *r = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_OPEN,
                                           BP_TRANS_STREAM_ACCESS_READ, nullptr, nullptr, 1, tag, &r)),
              "");
    ASSERT_EQ(bp_trans_stream_get_length(r), data.size());
    std::string back(data.size(), '\0');
    uint64_t at = 0;
    while (at < back.size()) {
        uint64_t n = 0;
        ASSERT_EQ(text_of(bp_trans_stream_read(r, back.data() + at, 3 * 1048576, &n)), "");
        ASSERT_NE(n, 0u);
        at += n;
    }
    EXPECT_TRUE(back == data);
    // Seeks and ranges, then a read past the end.
    for (uint64_t from : {uint64_t(1), uint64_t(4 * 1048576 + 5), uint64_t(data.size() - 10)}) {
        ASSERT_EQ(text_of(bp_trans_stream_seek(r, from)), "");
        char piece[64];
        uint64_t n = 0;
        ASSERT_EQ(text_of(bp_trans_stream_read(r, piece, sizeof piece, &n)), "");
        ASSERT_EQ(n, std::min<uint64_t>(64, data.size() - from));
        EXPECT_EQ(std::string(piece, n), data.substr(from, n));
    }
    uint64_t n = 1;
    char one;
    EXPECT_EQ(text_of(bp_trans_stream_read(r, &one, 1, &n)), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
    bp_trans_stream_destroy(r);

    // A tag the store does not hold: the server's error, and the session
    // goes on.
    std::string unknown(width, '\x5a');
    r = nullptr;
    std::string e = text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_OPEN,
                                                 BP_TRANS_STREAM_ACCESS_READ, nullptr, nullptr, 1,
                                                 reinterpret_cast<const uint8_t *>(unknown.data()), &r));
    EXPECT_EQ(e.rfind("5: ", 0), 0u) << e;
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(c.ping(), "");
}

// Shared memory through the service with a segment prefix: a BLOB stored
// from a segment reads back into another region of it.
TEST_P(StreamBlobStandin, SharedMemoryWithAPrefix) {
    std::string prefix = "/sbstandin" + std::to_string(getpid()) + "_";
    server_->halves.segment_prefix = prefix.c_str();
    rope *name = rope_create_cstr("");
    ASSERT_EQ(text_of(ml_shared_memory_create(prefix.c_str() + 1, 1 << 20, 0600, ML_SHM_POSIX, name)), "");
    ml_shared_memory *own = nullptr;
    ASSERT_EQ(text_of(ml_shared_memory_attach(name, ML_SHM_POSIX, ML_SHM_READ_WRITE, &own)), "");
    auto *region = static_cast<char *>(ml_shared_memory_address(own));
    std::string data = bytes_of(300000, 9);
    memcpy(region, data.data(), data.size());
    {
        Conn c(master_);
        Session session;
        ASSERT_EQ(session.start(c.t), "");
        bp_transaction_stream_t *s = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        ASSERT_EQ(text_of(bp_trans_stream_write_shared_memory(s, name, ML_SHM_POSIX, 0, data.size())), "");
        uint8_t tag[32] = {};
        ASSERT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
        bp_trans_stream_destroy(s);
        bp_transaction_stream_t *r = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_OPEN,
                                               BP_TRANS_STREAM_ACCESS_READ, nullptr, nullptr, 1, tag, &r)),
                  "");
        uint64_t placed = 0;
        ASSERT_EQ(text_of(bp_trans_stream_read_shared_memory(r, name, ML_SHM_POSIX, 500000, 400000, &placed)), "");
        EXPECT_EQ(placed, data.size());
        EXPECT_TRUE(std::string(region + 500000, data.size()) == data);
        EXPECT_EQ(text_of(bp_trans_stream_release_shared_memory(r, name)), "");
        EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
        bp_trans_stream_destroy(r);
    }
    if (ml_error_stack *e = ml_shared_memory_remove(own)) ml_error_stack_destroy(e);
    ml_shared_memory_destroy(own);
    rope_destroy(name);
}

// Asynchronous retrieve requests through the server: results come back in
// issue order into each buffer at its offset, clipped by the buffer's room
// and the BLOB's end; a cancelled request comes back with its error; a
// list beyond the stream's buffer budget is refused and the stream goes on.
TEST_P(StreamBlobStandin, AsynchronousRetrieve) {
    Conn c(master_);
    Session session;
    ASSERT_EQ(session.start(c.t), "");
    std::string data = bytes_of(300000, 11);
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_CREATE,
                                           BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
              "");
    ASSERT_EQ(text_of(bp_trans_stream_write(s, data.data(), data.size())), "");
    uint8_t tag[32] = {};
    ASSERT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
    bp_trans_stream_destroy(s);

    bp_transaction_stream_t *r = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_OPEN,
                                           BP_TRANS_STREAM_ACCESS_READ, nullptr, nullptr, 1, tag, &r)),
              "");
    struct Case {
        uint64_t buffer_end, buffer_offset, blob_offset, length, expected;
    } cases[] = {
        {100000, 0, 0, 100000, 100000},                    // a whole buffer
        {70000, 5000, 123457, 70000, 65000},               // at an offset: the buffer's room limits
        {4096, 96, data.size() - 1000, 4000, 1000},        // the BLOB's end limits
        {1000, 0, 1000, 1000, 0},                          // cancelled
        {16, 0, data.size(), 16, 0},                       // at the end: nothing
    };
    std::vector<bp_retrieve_stream_request_t *> list;
    for (const Case &k : cases) {
        bp_stream_buffer_t *b = bp_stream_buffer_create_memory(k.buffer_end);
        ASSERT_EQ(text_of(bp_stream_buffer_set_offset(b, k.buffer_offset)), "");
        list.push_back(bp_retrieve_stream_request_create(b, k.blob_offset, k.length));
    }
    ASSERT_EQ(text_of(bp_trans_stream_request_issue_list(r, list.data(), list.size())), "");
    std::vector<uint64_t> tokens;
    for (auto *q : list) tokens.push_back(bp_retrieve_stream_request_get_token(q));
    ASSERT_EQ(text_of(bp_trans_stream_request_cancel(r, tokens[3])), "");
    EXPECT_EQ(text_of(bp_trans_stream_request_cancel(r, 0x5151)).substr(0, 2), "8:") << "an unknown token";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &k = cases[i];
        bp_retrieve_stream_request_t *q = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_request_next(r, 0, &q)), "") << "request " << i;
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(bp_retrieve_stream_request_get_token(q), tokens[i]);
        std::string error = text_of(bp_retrieve_stream_request_copy_error(q));
        // On disk the read of a cancelled request may have finished before
        // the cancel reached it: it then answers no error, and its bytes are
        // the BLOB's.
        const bool read_first = on_disk() && i == 3 && error.empty();
        EXPECT_EQ(error.substr(0, 6), i == 3 && !read_first ? "10017:" : "") << "request " << i << ": " << error;
        const uint64_t expected = on_disk() && i == 3 ? bp_retrieve_stream_request_get_result_length(q) : k.expected;
        if (read_first) EXPECT_EQ(expected, k.length) << "a cancelled request read whole";
        EXPECT_EQ(bp_retrieve_stream_request_get_result_length(q), expected) << "request " << i;
        uint8_t *bytes = nullptr;
        ASSERT_EQ(text_of(bp_stream_buffer_map(bp_retrieve_stream_request_get_buffer(q), &bytes)), "");
        EXPECT_TRUE(std::string(reinterpret_cast<char *>(bytes) + k.buffer_offset, expected) ==
                    data.substr(k.blob_offset, expected))
            << "request " << i;
        bp_retrieve_stream_request_destroy(q);
    }
    bp_retrieve_stream_request_t *none = nullptr;
    EXPECT_EQ(text_of(bp_trans_stream_request_next(r, 0, &none)).substr(0, 2), "3:") << "nothing outstanding";
    EXPECT_EQ(none, nullptr);

    // Beyond the budget (RetrieveStreamBufferSize, 40 MiB): the list is
    // refused with the store's error, the caller keeps its requests, and
    // the stream goes on. (The stand-in's budget; the stream on disk
    // bounds the buffers it makes itself.)
    if (!on_disk()) {
        bp_retrieve_stream_request_t *big[2] = {
            bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(30 << 20), 0, 30 << 20),
            bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(30 << 20), 0, 30 << 20)};
        EXPECT_EQ(text_of(bp_trans_stream_request_issue_list(r, big, 2)).substr(0, 6), "10006:");
        EXPECT_EQ(bp_retrieve_stream_request_get_token(big[0]), 0u);
        for (auto *q : big) bp_retrieve_stream_request_destroy(q);
    }
    char piece[10];
    uint64_t n = 0;
    ASSERT_EQ(text_of(bp_trans_stream_seek(r, 77)), "");
    ASSERT_EQ(text_of(bp_trans_stream_read(r, piece, sizeof piece, &n)), "");
    EXPECT_EQ(std::string(piece, n), data.substr(77, 10));
    // An outstanding request is freed with the stream.
    bp_retrieve_stream_request_t *left = bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(8), 0, 8);
    ASSERT_EQ(text_of(bp_trans_stream_request_issue_list(r, &left, 1)), "");
    EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
    bp_trans_stream_destroy(r);
    EXPECT_EQ(c.ping(), "");
}

// On disk: the same data stored again in a later transaction gives the
// same tag, two references and no new cluster bytes; both survive a close
// of every Blockpool and read back byte-identical on a new connection.
TEST_P(StreamBlobStandin, SecondStoreAddsNoClusterBytesAndSurvivesReopen) {
    if (!on_disk()) GTEST_SKIP() << "the stand-in keeps no files";
    std::string data = bytes_of(3 * 1048576 + 17, 21);
    uint8_t tags[2][32] = {};
    uint64_t after_first = 0;
    for (int round = 0; round < 2; round++) {
        Conn c(master_);
        Session session;
        ASSERT_EQ(session.start(c.t), "");
        bp_transaction_stream_t *s = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        ASSERT_EQ(text_of(bp_trans_stream_write(s, data.data(), data.size())), "");
        ASSERT_EQ(text_of(bp_trans_stream_finish(s, tags[round])), "");
        bp_trans_stream_destroy(s);
        ASSERT_EQ(text_of(bp_trans_transaction_finish_client(c.t)), "");
        if (round == 0) after_first = cluster_bytes();
    }
    EXPECT_EQ(memcmp(tags[0], tags[1], sizeof tags[0]), 0);
    EXPECT_GT(after_first, 0u);
    EXPECT_EQ(cluster_bytes(), after_first);
    bp_server_access_close_all(access_);

    Conn c(master_);
    Session session;
    ASSERT_EQ(session.start(c.t), "");
    bp_transaction_stream_t *r = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_OPEN,
                                           BP_TRANS_STREAM_ACCESS_READ, nullptr, nullptr, 1, tags[0], &r)),
              "");
    std::string back(data.size(), '\0');
    uint64_t at = 0;
    while (at < back.size()) {
        uint64_t n = 0;
        ASSERT_EQ(text_of(bp_trans_stream_read(r, back.data() + at, back.size() - at, &n)), "");
        ASSERT_NE(n, 0u);
        at += n;
    }
    EXPECT_TRUE(back == data);
    EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
    bp_trans_stream_destroy(r);
}

// A settings change sent over the wire is the pool's own: written to its
// settings file (a reopened pool has it) and refused for settings that
// only change at a restart or at creation.
TEST_P(StreamBlobStandin, SetSettingsIsKeptByThePool) {
    if (!on_disk()) GTEST_SKIP() << "the stand-in keeps no files";
    struct Case {
        uint32_t id;
        int64_t value;
        const char *error;
    } cases[] = {{BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 40, ""},
                 {BP_SETTINGS_STORE_COMPACT_CLUSTERS, 0,
                  "7: StoreCompactClusters can only be changed locally.\n-\nError updating settings."},
                 {BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 9000, "9: MeanBlockletLength can only be changed locally."}};
    {
        Conn c(master_);
        Session session;
        ASSERT_EQ(session.start(c.t), "");
        for (const Case &k : cases) {
            bp_settings_array_t *a = bp_settings_array_create();
            bp_settings_array_set_integer(a, k.id, k.value);
            EXPECT_EQ(text_of(bp_trans_set_settings_client(c.t, a)), k.error);
            bp_settings_array_destroy(a);
        }
        ASSERT_EQ(text_of(bp_trans_transaction_finish_client(c.t)), "");
    }
    bp_server_access_close_all(access_);
    bp_blockpool_t *p = bp_blockpool_create(pool_.c_str());
    bp_settings_t *kept = bp_settings_create();
    ASSERT_EQ(text_of(bp_settings_read_file(nullptr, nullptr, kept, p->settings_file.c_str())), "");
    EXPECT_EQ(bp_settings_get_integer(kept, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT), 40);
    EXPECT_EQ(bp_settings_get_integer(kept, BP_SETTINGS_STORE_COMPACT_CLUSTERS), 1);
    bp_settings_destroy(kept);
    bp_blockpool_destroy(p);
}

// The server is killed (SIGKILL, in a child) at sampled file calls of the
// store while clients store three streams, each in a transaction of its
// own: the first and the third by BNP4 (as the plug-in does), the second,
// which shares half its data with the first, by StreamBLOB. Opened again, the
// Blockpool holds every BLOB whose TransactionFinish was answered, and it
// reads back byte-identical with every blocklet verified; the stream in
// progress is absent or whole. Every point with CORVANE_FULL_KILL_LOOP.
TEST_P(StreamBlobStandin, KilledServerLosesNoFinishedTransaction) {
    if (!on_disk()) GTEST_SKIP() << "the stand-in keeps no files";
    namespace fs = std::filesystem;
    const uint64_t size = disk_test::full_kill_loop() ? 600000 : 100000;
    std::vector<std::string> data = {bytes_of(size, 31), bytes_of(size, 32), bytes_of(size, 33)};
    data[1] = data[0].substr(0, size / 2) + data[1].substr(0, size / 2);
    const std::string saved = dir_ + "/saved";
    fs::copy(pool_, saved, fs::copy_options::recursive);
    auto restore = [&] {
        fs::remove_all(pool_);
        fs::copy(saved, pool_, fs::copy_options::recursive);
    };
    std::vector<std::array<uint8_t, 32>> tags(data.size());
    auto work = [&](const disk_test::Report &report) {
        for (size_t i = 0; i < data.size(); i++) {
            Conn c(master_);
            cs_set_read_timeout(c.a, 60000);
            cs_set_read_timeout(c.b, 60000);
            Session session;
            std::string e = session.start(c.t);
            bp_transaction_stream_t *s = nullptr;
            if (e.empty() && i % 2 == 0) {
                e = bnp4_store(session, data[i], tags[i].data());
            } else if (e.empty()) {
                e = text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_CREATE,
                                                 BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s));
                if (e.empty()) e = text_of(bp_trans_stream_write(s, data[i].data(), data[i].size()));
                if (e.empty()) e = text_of(bp_trans_stream_finish(s, tags[i].data()));
                if (s != nullptr) bp_trans_stream_destroy(s);
            }
            if (e.empty()) e = text_of(bp_trans_transaction_finish_client(c.t));
            if (!e.empty()) {
                fprintf(stderr, "stream %zu: %s\n", i, e.c_str());
                _exit(3);
            }
            report(i);
        }
        bp_server_access_close_all(access_);
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), data.size());
    // The tags, from a run in this process (the streams are deterministic).
    restore();
    work([](uint64_t) {});
    std::vector<disk_test::KillPoint> points = disk_test::kill_points(full);
    ASSERT_FALSE(points.empty());
    const size_t step = disk_test::full_kill_loop() ? 1 : std::max<size_t>(1, points.size() / 3);
    std::set<size_t> seen;
    for (size_t p = step / 2; p < points.size(); p += step) {
        restore();
        disk_test::KillRun run = disk_test::kill_run(points[p].at, points[p].tear, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << points[p].at << " exit " << run.exit_code;
        const size_t done = run.reports.size();
        seen.insert(done);
        const std::string where = std::to_string(points[p].at) + (points[p].tear ? " torn " : " ") +
                                  full.names[points[p].at - 1] + " after " + std::to_string(done) + " streams";
        Conn c(master_);
        Session session;
        ASSERT_EQ(session.start(c.t), "") << where;
        for (size_t i = 0; i < data.size() && i <= done; i++) {
            bp_transaction_stream_t *r = nullptr;
            std::string e = text_of(bp_trans_stream_open(&session.connection, BP_TRANS_STREAM_MODE_OPEN,
                                                         BP_TRANS_STREAM_ACCESS_READ, nullptr, nullptr, 1,
                                                         tags[i].data(), &r));
            if (i == done && e.rfind("5: ", 0) == 0) continue;  // the interrupted stream left nothing
            ASSERT_EQ(e, "") << where << " stream " << i;
            std::string back(data[i].size(), '\0');
            uint64_t at = 0, n = 1;
            while (at < back.size() && n != 0) {
                ASSERT_EQ(text_of(bp_trans_stream_read(r, back.data() + at, back.size() - at, &n)), "")
                    << where << " stream " << i;
                at += n;
            }
            EXPECT_EQ(bp_trans_stream_get_length(r), data[i].size()) << where << " stream " << i;
            EXPECT_TRUE(back == data[i]) << where << " stream " << i;
            EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
            bp_trans_stream_destroy(r);
        }
        EXPECT_EQ(text_of(bp_trans_transaction_finish_client(c.t)), "");
        bp_server_access_close_all(access_);
    }
    EXPECT_GE(seen.size(), 2u) << points.size();
}

INSTANTIATE_TEST_SUITE_P(Stores, StreamBlobStandin, ::testing::Values("memory", "disk"));

}  // namespace
