// Test support for the maintenance transactions: a small Blockpool on disk
// filled with BLOBs, the Blockpool server over it behind the local store
// (listening on 127.0.0.1 with the halves a test installs), remote
// engine sessions over loopback, in-memory connections served by the same
// server from any address, and local sessions on a copy of the pool.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/engine/bp_local_store_test_util.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/protocol/bp_server_test_util.h"
#include "common/network/server.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace maint_trans_test {

using bp_admin_test::take;

class PoolServer : public bp_admin_test::AdminTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        AdminTest::SetUp();
        // The huge-page counters a report reads are made on their first
        // reading and freed with the banks, after the leak check: made up
        // front, their bytes join the baseline.
        const uint64_t before = mb_bytes_allocated(mb_default_bank());
        (void)mb_hp_bytes_allocated();
        baseline_ += mb_bytes_allocated(mb_default_bank()) - before;
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        pool_dir = dir + "pool/";
        bp_settings_t *settings = bp_settings_create();
        // A small Memory-mode index; SHA-1 hashes, so 20-byte tags; BLOB
        // objects with a small blocklet window (each BLOB of a listing
        // reserves one).
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, 16384);
        bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, 1);
        bool created = false;
        ASSERT_EQ(take(bp::LocalStore::ensure_pool(pool_dir.c_str(), settings, log, &created)), "");
        bp_settings_destroy(settings);
    }
    void TearDown() override {
        for (auto *s : remote_sessions) {
            EXPECT_EQ(take(bp_session_handle_transaction_finish(s)), "");
            EXPECT_EQ(take(bp_session_handle_destroy(s, nullptr)), "");
        }
        for (auto *h : remote_handles) {
            if (bp_client_is_connected(bp_handle_get_client(h))) {
                EXPECT_EQ(take(bp_handle_close(h, true, nullptr, nullptr)), "");
                EXPECT_EQ(take(bp_handle_disconnect(h)), "");
            }
            bp_handle_destroy(h);
        }
        stop_server();
        close_local();
        ml_metrics_finalise();
        ml_thread_package_fini();
        AdminTest::TearDown();
    }

    // A tag of the pool's width made from n.
    static std::vector<uint8_t> tag_of(uint32_t n, uint64_t width = 20) {
        std::vector<uint8_t> t(size_t(width), 0);
        for (int i = 0; i < 4; ++i) t[size_t(i)] = uint8_t(n >> (24 - 8 * i));
        for (size_t i = 4; i < t.size(); ++i) t[i] = uint8_t(n * 7 + i);
        return t;
    }

    // Stores one BLOB per tag (a tag listed twice gets two instances), all
    // on one blocklet, through a local handle on the pool.
    // variant: the first blocklet list's variant (a tag already stored with
    // variant v gets another instance from any other).
    void fill(const std::vector<std::vector<uint8_t>> &tags, uint8_t variant = 0) {
        open_local(pool_dir);
        bp_session_handle_t *s = nullptr;
        ASSERT_EQ(take(bp_session_handle_create(local, log, &s)), "");
        bp_blockpool_t *pool = bp_handle_get_blockpool(local);
        const std::vector<uint8_t> data(4096, 0x5A);
        uint32_t cluster = 0;
        ASSERT_EQ(take(local_store_test::store_blocklet(
                      pool, bp_transaction_get_cluster_view(bp_session_handle_get_transaction(s)), log, data, &cluster)),
                  "");
        // A tag met again gets another blocklet list, hence another instance.
        std::map<std::vector<uint8_t>, uint8_t> seen;
        for (const auto &t : tags) {
            std::vector<uint8_t> instance = data;
            instance[0] = uint8_t(instance[0] + variant + seen[t]++);
            ASSERT_EQ(take(local_store_test::store_blob(pool, log, t, cluster, instance)), "");
        }
        EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
        close_local();
    }

    void open_local(const std::string &where) {
        local = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "local", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_LOCAL;
        rope_set_cstr(info->root_directory, where.c_str());
        ASSERT_EQ(take(bp_handle_connect(local, info)), "");
        bp_connect_info_destroy(info);
        ASSERT_EQ(take(bp_handle_open(local, BP_RECOVERY_BACKGROUND, nullptr, log)), "");
    }
    void close_local() {
        if (local_session != nullptr) {
            EXPECT_EQ(take(bp_session_handle_destroy(local_session, log)), "");
        }
        local_session = nullptr;
        if (local == nullptr) return;
        EXPECT_EQ(take(bp_handle_close(local, true, nullptr, log)), "");
        bp_handle_destroy(local);
        local = nullptr;
    }
    // A local session on a copy of the pool (taken before the server opens
    // it).
    bp_session_handle_t *local_copy() {
        const std::string copy = dir + "copy/";
        EXPECT_EQ(system(("cp -a '" + pool_dir + "' '" + copy + "'").c_str()), 0);
        open_local(copy);
        EXPECT_EQ(take(bp_session_handle_create(local, log, &local_session)), "");
        return local_session;
    }

    // The server over the pool with the halves install() puts in.
    void start_server(const std::function<void(bp_server_halves_t *)> &install) {
        std::string config = bp_server_test::kConfig;
        const std::string from = "BPRootDir /srv/d/";
        config.replace(config.find(from), from.size(), "BPRootDir " + pool_dir);
        ASSERT_EQ(take(bp_config_load_text("test.conf", config.c_str(), 0600, nullptr, &config_)), "");
        local_store_ = std::make_unique<bp::LocalStore>();
        port = running_.start(config_, nullptr, *local_store_, [&install](bp_server_halves_t *h) {
            h->maintenance = &bp::local_maintenance();
            if (install) install(h);
        });
        server = running_.server();
        master = running_.master();
        ASSERT_NE(port, 0);
    }
    void stop_server() {
        if (master == nullptr) return;
        running_.stop();
        bp_config_destroy(config_);
        server = nullptr;
        master = nullptr;
    }

    // A remote session over loopback, in its transaction.
    bp_session_handle_t *remote() {
        bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "remote", nullptr);
        remote_handles.push_back(h);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_REMOTE;
        rope_set_cstr(info->host_name, "127.0.0.1");
        rope_set_cstr(info->server_id, "default");
        info->port = port;
        info->difference_protocol = BP_BNP_4;
        std::string connected = take(bp_handle_connect(h, info));
        bp_connect_info_destroy(info);
        EXPECT_EQ(connected, "");
        EXPECT_EQ(take(bp_handle_open(h, BP_RECOVER_BACKGROUND, nullptr, nullptr)), "");
        bp_session_handle_t *s = nullptr;
        EXPECT_EQ(take(bp_session_handle_create(h, nullptr, &s)), "");
        EXPECT_EQ(take(bp_session_handle_transaction_start(s)), "");
        remote_sessions.push_back(s);
        return s;
    }
    static transact_t *transaction_of(bp_session_handle_t *s) {
        return bp_client_get_transaction(bp_session_handle_get_client(s));
    }

    std::string pool_dir;
    bp_handle_t *local = nullptr;
    bp_session_handle_t *local_session = nullptr;
    bp_server_t *server = nullptr;
    server_t *master = nullptr;
    uint16_t port = 0;
    std::vector<bp_handle_t *> remote_handles;
    std::vector<bp_session_handle_t *> remote_sessions;

private:
    bp_config_t *config_ = nullptr;
    std::unique_ptr<bp::LocalStore> local_store_;  // outlives the server
    bp_test::LoopbackServer running_;
};

// Text written to an output stream.
class Captured {
public:
    Captured() : text_(rope_create_cstr(nullptr)), stream_(os_create()) { os_att_rope(stream_, text_); }
    ~Captured() {
        os_destroy(stream_);
        rope_destroy(text_);
    }
    Captured(const Captured &) = delete;
    Captured &operator=(const Captured &) = delete;
    o_stream *stream() { return stream_; }
    std::string text() {
        os_flush(stream_);
        return std::string(rope_cstr(text_), size_t(rope_length(text_)));
    }

private:
    rope *text_;
    o_stream *stream_;
};

}  // namespace maint_trans_test
