// Test support for the BLOB maintenance transactions: a small Blockpool on
// disk filled through a local session, a copy of it, the engine's server
// over the original on 127.0.0.1 (local store, the halves under test
// installed by transaction id) and session handles on both: a remote one
// through the server and a local one on the copy, so that one operation can
// be run on both and the results compared.
#pragma once

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/protocol/bp_server_test_util.h"
#include "common/network/server.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"

namespace blob_trans_test {

using bp_admin_test::take;

// Data of n bytes from a seed (compressible runs between random bytes).
inline std::string data_of(uint64_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (uint64_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = (i / 256) % 2 ? char(x) : char(seed + i / 1024);
    }
    return s;
}

// A session handle with its engine handle.
struct Session {
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
    ml_log *log = nullptr;
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { end(); }
    void end() {
        if (session != nullptr) {
            if (bp_session_handle_get_type(session) == BP_SESSION_HANDLE_TYPE_REMOTE)
                take(bp_session_handle_transaction_finish(session));
            EXPECT_EQ(take(bp_session_handle_destroy(session, log)), "");
            session = nullptr;
        }
        if (handle != nullptr) {
            take(bp_handle_close(handle, true, nullptr, log));
            if (bp_handle_get_type(handle) == BP_HANDLE_TYPE_REMOTE) take(bp_handle_disconnect(handle));
            bp_handle_destroy(handle);
            handle = nullptr;
        }
    }
    uint64_t tag_width() const { return bp_session_handle_get_tag_length(session); }
};

class PoolServer : public bp_admin_test::AdminTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        AdminTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        pool_ = dir + "pool/";
        copy_ = dir + "copy/";
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        // A small row window: every BLOB object allocates one.
        bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, 4096);
        for (const auto &[id, value] : settings_) bp_settings_set_integer(settings, id, value);
        bool created = false;
        std::string made = take(bp::LocalStore::ensure_pool(pool_.c_str(), settings, log, &created));
        bp_settings_destroy(settings);
        ASSERT_EQ(made, "");
    }
    void TearDown() override {
        stop_server();
        ml_metrics_finalise();
        ml_thread_package_fini();
        AdminTest::TearDown();
    }

    // A local session on a pool directory.
    void open_local(Session *s, const std::string &directory) {
        s->log = log;
        s->handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_LOCAL;
        rope_set_cstr(info->root_directory, directory.c_str());
        std::string e = take(bp_handle_connect(s->handle, info));
        bp_connect_info_destroy(info);
        ASSERT_EQ(e, "");
        ASSERT_EQ(take(bp_handle_open(s->handle, BP_RECOVERY_BACKGROUND, nullptr, log)), "");
        ASSERT_EQ(take(bp_session_handle_create(s->handle, log, &s->session)), "");
    }
    // A remote session through the running server, in a transaction.
    void open_remote(Session *s) {
        s->log = log;
        s->handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_REMOTE;
        rope_set_cstr(info->host_name, "127.0.0.1");
        rope_set_cstr(info->server_id, "default");
        info->port = port_;
        info->difference_protocol = BP_BNP_4;
        std::string e = take(bp_handle_connect(s->handle, info));
        bp_connect_info_destroy(info);
        ASSERT_EQ(e, "");
        ASSERT_EQ(take(bp_handle_open(s->handle, BP_RECOVER_BACKGROUND, nullptr, log)), "");
        ASSERT_EQ(take(bp_session_handle_create(s->handle, log, &s->session)), "");
        ASSERT_EQ(take(bp_session_handle_transaction_start(s->session)), "");
    }

    // Stores data as one BLOB through a session; its tag bytes.
    std::string store(bp_session_handle_t *session, const std::string &data) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;  // one reference
        bp_store_stream_handle_t *h = nullptr;
        EXPECT_EQ(take(bp_handle_store_stream_create(session, log, &params, &flags, false, false, false, nullptr, &h)),
                  "");
        if (h == nullptr) return "";
        EXPECT_EQ(take(bp_handle_store_stream_write(h, log, data.data(), data.size(), true)), "");
        std::string tag(bp_session_handle_get_tag_length(session), '\0');
        EXPECT_EQ(take(bp_handle_store_stream_finish(h, log, reinterpret_cast<uint8_t *>(tag.data()))), "");
        EXPECT_EQ(take(bp_handle_store_stream_destroy(h, log)), "");
        return tag;
    }
    // Runs body on a local session of the pool (before the server starts).
    void fill(const std::function<void(bp_session_handle_t *)> &body) {
        Session s;
        open_local(&s, pool_);
        if (s.session != nullptr) body(s.session);
    }
    // The copy of the pool for the local side of a comparison.
    void copy_pool() {
        std::string command = "rm -rf '" + copy_ + "' && cp -a '" + pool_ + "' '" + copy_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    void start_server() {
        std::string text = bp_server_test::kConfig;
        const std::string from = "BPRootDir /srv/d/";
        text.replace(text.find(from), from.size(), "BPRootDir " + pool_);
        ASSERT_EQ(take(bp_config_load_text("test.conf", text.c_str(), 0600, nullptr, &config_)), "");
        local_store_ = std::make_unique<bp::LocalStore>();
        port_ = running_.start(config_, nullptr, *local_store_, [this](bp_server_halves_t *h) {
            h->maintenance = &bp::local_maintenance();
            for (const auto &[id, half] : halves_) h->by_id[id] = half;
        });
        ASSERT_NE(port_, 0);
    }
    void stop_server() {
        if (!running_.running()) return;
        running_.stop();
        bp_config_destroy(config_);
    }

    std::string pool_, copy_;
    // Integer settings of the pool, applied at SetUp.
    std::vector<std::pair<uint32_t, int64_t>> settings_;
    // The halves the server offers.
    std::vector<std::pair<uint32_t, bp_server_session_half_t>> halves_;
    uint16_t port_ = 0;
    bp_config_t *config_ = nullptr;
    std::unique_ptr<bp::LocalStore> local_store_;  // outlives the server
    bp_test::LoopbackServer running_;
};

}  // namespace blob_trans_test
