// Test support for server-to-server work: a Blockpool server on 127.0.0.1
// over Blockpools on disk (the local store) with the StreamBLOB, BNP4,
// remote-session and replication halves installed, several in one process;
// and a client session on one of them up to a working transaction, which
// stores BLOBs through StreamBLOB. The
// process-wide runtime (threads, metrics) is started by the fixture that
// owns the services.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_bnp4_replicate.h"
#include "blockpool/protocol/bp_bnp4_source_server.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/engine/bp_local_replication.h"
#include "blockpool/engine/bp_trans_remote.h"
#include "blockpool/engine/bp_trans_replicate.h"
#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_remote_server.h"
#include "blockpool/protocol/bp_trans_replicate_server.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "common/network/server.h"
#include "common/containers/file.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/test_capture.h"

namespace bp_replicate_test {

using bp_test::text_of;

struct VirtualServer {
    std::string id;
    std::string pool;             // directory, ending in "/"
    std::string local_file_root = {};  // empty: none
};

struct ServiceOptions {
    std::vector<VirtualServer> vservers;
    uint32_t timeout_ms = 30000;          // the virtual servers' TimeoutMillisecs
    uint64_t repository_id = 0;           // of a pool made at start; 0: a new one
    std::vector<std::pair<uint64_t, int64_t>> settings;  // of a pool made at start
    void (*install)(bp_server_halves_t *) = nullptr;     // further halves
};

class DiskService {
public:
    explicit DiskService(const std::string &dir, const ServiceOptions &o) {
        std::filesystem::create_directories(dir);
        std::string config =
            "=====(BeginBlockpoolServerConfigV1)=====\n"
            "-----(BeginMasterServer)-----\nArguments None\nListenIP *\nServerIP *\nClientIP *\n"
            "Port 0\nMaxClients 16\nHardTerminationTimeout 10\nMemoryLimit None\nServerDir " + dir +
            "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
            "AdminEmail none@localhost\n-----(EndMasterServer)-----\n"
            "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP *\n"
            "Domain None\nDomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\n"
            "TimeoutMillisecs " + std::to_string(o.timeout_ms) +
            "\nAdminEmail none@localhost\nFileWriteRoot " + dir + "/files/\n"
            "-----(EndDefaultSettings)-----\n";
        bp_settings_t *settings = bp_settings_create();
        // Small caches: a test pool opens in a fraction of a second.
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 16 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        for (const auto &[id, value] : o.settings) bp_settings_set_integer(settings, id, value);
        if (o.repository_id != 0) bp_settings_set_repository_id(settings, o.repository_id);
        for (const VirtualServer &v : o.vservers) {
            config += "-----(BeginVirtualServer)-----\nID " + v.id + "\nDesc d\nBPRootDir " + v.pool + "\n" +
                      (v.local_file_root.empty() ? "" : "LocalFileRoot " + v.local_file_root + "\n") +
                      "-----(EndVirtualServer)-----\n";
            bool created = false;
            EXPECT_EQ(text_of(bp::LocalStore::ensure_pool(v.pool.c_str(), settings, nullptr, &created)), "");
        }
        bp_settings_destroy(settings);
        config += "=====(EndBlockpoolServerConfigV1)=====\n";
        EXPECT_EQ(text_of(bp_config_load_text("service.conf", config.c_str(), 0600, nullptr, &config_)), "");
        local_store_ = std::make_unique<bp::LocalStore>();
        // BP_TEST_SERVICE_LOG set: the services log to standard error.
        o_stream *errors = nullptr;
        if (getenv("BP_TEST_SERVICE_LOG") != nullptr) {
            errors = os_create();
            os_att_file(errors, file_get_console(2));
        }
        log_ = ml_log_create(nullptr, "service", errors);
        if (errors != nullptr) {
            log_->stream_owned = 1;
            ml_log_set_level(log_, ML_LOG_STREAM, ml_log_level::Debug);
        }
        port_ = running_.start(config_, log_, *local_store_, [&o](bp_server_halves_t *h) {
            h->stream_blob = bp_trans_stream_blob_server_half;
            h->bnp4_server = bp_bnp4_server_hello;
            h->replication = &bp::local_replication();
            bp_trans_remote_install(h);
            bp_trans_replicate_install(h);
            h->by_id[BP_TRANSACTION_BNP4_SOURCE] = bp_bnp4_source_server;
            if (o.install != nullptr) o.install(h);
        });
        EXPECT_NE(port_, 0);
    }
    ~DiskService() {
        running_.stop();
        bp_config_destroy(config_);
        ml_log_destroy(log_);
    }
    DiskService(const DiskService &) = delete;
    DiskService &operator=(const DiskService &) = delete;

    uint16_t port() const { return port_; }
    ml_log *log() const { return log_; }

private:
    bp_config_t *config_ = nullptr;
    ml_log *log_ = nullptr;
    std::unique_ptr<bp::LocalStore> local_store_;  // outlives the server
    bp_test::LoopbackServer running_;
    uint16_t port_ = 0;
};

// A test over services A and B in a temporary directory: the process
// runtime lives from SetUp to TearDown; A ends first (its connections end
// their remote clients on B), then B, then the directory.
class TwoServiceTest : public test_capture::BankTest {
protected:
    explicit TwoServiceTest(const char *name) : name_(name) {}
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        dir_ = bp_test::make_temp_dir(name_);
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        std::filesystem::remove_all(dir_);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }

    std::string dir_;
    std::unique_ptr<DiskService> a_, b_;

private:
    const char *name_;
};

// A client of one service in a working transaction (Open, TransactionStart).
struct Client {
    bp_client_t *client = nullptr;  // made by start
    ~Client() { reset(); }
    // Ends the connection; the client may start again.
    void reset() {
        if (client == nullptr) return;
        if (bp_client_is_connected(client)) {
            if (ml_error_stack *e = bp_client_disconnect(client)) ml_error_stack_destroy(e);
        }
        bp_client_destroy(client);
        client = nullptr;
    }
    std::string start(uint16_t port, const char *vserver = "default") {
        reset();
        client = bp_client_create();
        ml_error_stack *e = bp_client_connect(client, "127.0.0.1", port, vserver, nullptr, BP_BNP_4,
                                              BP_CLIENT_CONNECT_TIMEOUT_MS, false, true, nullptr, nullptr);
        if (e == nullptr) e = bp_trans_transaction_start_client(bp_client_get_transaction(client));
        return text_of(e);
    }
    transact_t *t() const { return bp_client_get_transaction(client); }
};

// StreamBLOB's view of a client's session.
inline bp_trans_stream_connection_t connection_of(const Client &c) {
    bp_trans_stream_connection_t k;
    k.transaction = c.t();
    k.features = bp_client_get_server_features(c.client);
    k.settings = bp_client_get_settings(c.client);
    k.link_compression = bp_client_get_compression_method(c.client);
    return k;
}

// Stores data as a new BLOB through StreamBLOB over the client's session;
// its tag (empty when the stream did not open).
inline std::vector<uint8_t> store_blob(const Client &c, const std::string &data) {
    bp_trans_stream_connection_t k = connection_of(c);
    bp_transaction_stream_t *s = nullptr;
    EXPECT_EQ(text_of(bp_trans_stream_open(&k, BP_TRANS_STREAM_MODE_CREATE, BP_TRANS_STREAM_ACCESS_WRITE, nullptr,
                                           nullptr, 1, nullptr, &s)),
              "");
    if (s == nullptr) return {};
    EXPECT_EQ(text_of(bp_trans_stream_write(s, data.data(), data.size())), "");
    std::vector<uint8_t> tag(bp_settings_get_tag_width(k.settings));
    EXPECT_EQ(text_of(bp_trans_stream_finish(s, tag.data())), "");
    bp_trans_stream_destroy(s);
    return tag;
}

}  // namespace bp_replicate_test
