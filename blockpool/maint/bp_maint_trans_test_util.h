// Test support for the maintenance transactions: a small Blockpool on disk
// filled with BLOBs through a local session, a copy of it, the engine's
// Blockpool server over the first copy on 127.0.0.1 (the local store,
// the maintenance halves the test installs), and session handles on both:
// remote through the server, local on the copy. The same operation on the
// two sessions must give the same result.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/server.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace bp_maint_test {

using bp_test::text_of;

// The error's text (as bp_test::text_of), its code in *code (0 for NULL).
inline std::string text_of(ml_error_stack *e, int32_t *code) {
    if (code != nullptr) *code = e != nullptr ? ml_error_stack_code(e) : 0;
    return bp_test::text_of(e);
}

// What the regular files under directory hold on the disk (st_blocks, so
// blocks held past a file's length count too).
inline uint64_t bytes_under(const std::string &directory) {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_blocks) * 512;
    }
    return total;
}

// Stores data through session as one BNP BLOB in 256 KiB writes, its tag
// in *tag; before_finish (if any) runs once every write was taken. "" or
// the first error's text, its code in *code.
inline std::string store_whole(bp_session_handle_t *session, ml_log *log, const std::vector<uint8_t> &data,
                               std::vector<uint8_t> *tag, int32_t *code, bool skip_compaction = false,
                               const std::function<void()> &before_finish = nullptr) {
    int32_t ignored = 0;
    if (code == nullptr) code = &ignored;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    flags.skip_compaction = skip_compaction ? 1 : 0;
    bp_store_stream_handle_t *s = nullptr;
    std::string e =
        text_of(bp_handle_store_stream_create(session, log, &params, &flags, false, false, false, nullptr, &s), code);
    if (!e.empty()) return e;
    tag->assign(bp_session_handle_get_tag_length(session), 0);
    for (size_t at = 0; at < data.size() && e.empty();) {
        const size_t n = std::min<size_t>(262144, data.size() - at);
        e = text_of(bp_handle_store_stream_write(s, log, data.data() + at, n, at + n == data.size()), code);
        at += n;
    }
    if (e.empty() && before_finish) before_finish();
    if (e.empty()) e = text_of(bp_handle_store_stream_finish(s, log, tag->data()), code);
    if (!e.empty()) {
        ml_error_stack_drop(bp_handle_store_stream_destroy(s, log));
        return e;
    }
    return text_of(bp_handle_store_stream_destroy(s, log), code);
}

// Pseudo-random bytes of a seed.
inline std::vector<uint8_t> noise(size_t n, uint32_t seed) { return cluster_test::noise(uint32_t(n), seed); }

// The whole BLOB of tag read through session into out; "" or the error's
// text (a failed read first, then a failed close).
inline std::string retrieve_whole(bp_session_handle_t *session, ml_log *log, const std::vector<uint8_t> &tag,
                                  std::vector<uint8_t> *out) {
    out->clear();
    bp_retrieve_stream_handle_t *r = nullptr;
    std::string e =
        text_of(bp_handle_retrieve_stream_create(session, log, tag.data(), tag.size(), 0, false, nullptr, &r));
    if (!e.empty()) return e;
    std::vector<uint8_t> chunk(131072);
    while (e.empty() && !bp_handle_retrieve_stream_is_at_end(r)) {
        uint64_t got = 0;
        e = text_of(bp_handle_retrieve_stream_read(r, log, chunk.data(), chunk.size(), &got));
        if (got == 0) break;
        out->insert(out->end(), chunk.begin(), chunk.begin() + long(got));
    }
    std::string d = text_of(bp_handle_retrieve_stream_destroy(r, log));
    return e.empty() ? d : e;
}

// A session handle on a handle: remote (host and port) or local (a pool
// directory). The session is in TransactionStart until close.
struct Session {
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
    ml_log *log = nullptr;

    std::string open_remote(uint16_t port, uint32_t read_timeout_s = 60) {
        handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_REMOTE;
        rope_set_cstr(info->host_name, "127.0.0.1");
        rope_set_cstr(info->server_id, "default");
        info->port = port;
        info->difference_protocol = BP_BNP_4;
        std::string e = text_of(bp_handle_set_socket_option(handle, BP_CLIENT_OPTION_READ_TIMEOUT, read_timeout_s));
        if (e.empty()) e = text_of(bp_handle_connect(handle, info));
        bp_connect_info_destroy(info);
        if (e.empty()) e = text_of(bp_handle_open(handle, BP_RECOVER_BACKGROUND, nullptr, log));
        if (e.empty()) e = start();
        return e;
    }
    std::string open_local(const std::string &pool) {
        handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_LOCAL;
        rope_set_cstr(info->root_directory, pool.c_str());
        std::string e = text_of(bp_handle_connect(handle, info));
        bp_connect_info_destroy(info);
        if (e.empty()) e = text_of(bp_handle_open(handle, BP_RECOVER_BACKGROUND, nullptr, log));
        if (e.empty()) e = start();
        return e;
    }
    std::string start() {
        std::string e = text_of(bp_session_handle_create(handle, log, &session));
        if (e.empty()) e = text_of(bp_session_handle_transaction_start(session));
        return e;
    }
    bool remote() const { return bp_handle_get_type(handle) == BP_HANDLE_TYPE_REMOTE; }
    // Ends the session; a connection the server dropped is aborted.
    std::string close() {
        std::string e;
        const bool gone = handle != nullptr && remote() && !bp_client_is_connected(bp_handle_get_client(handle));
        if (session != nullptr) {
            if (!gone) e = text_of(bp_session_handle_transaction_finish(session));
            std::string d = text_of(bp_session_handle_destroy(session, log));
            if (e.empty()) e = d;
            session = nullptr;
        }
        if (handle != nullptr) {
            if (remote() && !bp_client_is_connected(bp_handle_get_client(handle))) {
                // Nothing to close.
            } else if (remote() && !e.empty()) {
                text_of(bp_handle_abort(handle));
            } else {
                std::string c = text_of(bp_handle_close(handle, true, nullptr, log));
                if (remote()) {
                    std::string d = text_of(bp_handle_disconnect(handle));
                    if (c.empty()) c = d;
                }
                if (e.empty()) e = c;
            }
            bp_handle_destroy(handle);
            handle = nullptr;
        }
        return e;
    }
    ~Session() { close(); }
    // Stores data as one BLOB; its tag.
    std::vector<uint8_t> store(const std::vector<uint8_t> &data) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;  // one reference per store
        bp_store_stream_handle_t *s = nullptr;
        EXPECT_EQ(text_of(bp_handle_store_stream_create(session, log, &params, &flags, false, false, false, nullptr,
                                                        &s)),
                  "");
        if (s == nullptr) return {};
        EXPECT_EQ(text_of(bp_handle_store_stream_write(s, log, data.data(), data.size(), true)), "");
        std::vector<uint8_t> tag(bp_session_handle_get_tag_length(session));
        EXPECT_EQ(text_of(bp_handle_store_stream_finish(s, log, tag.data())), "");
        EXPECT_EQ(text_of(bp_handle_store_stream_destroy(s, log)), "");
        return tag;
    }
};

// The pools and the server. install sets the halves the test offers.
class DiskService {
public:
    struct Options {
        std::vector<std::pair<uint32_t, int64_t>> settings;  // integer settings of the pool
        std::function<void(bp_server_halves_t *)> install;
        uint32_t blobs = 4;       // BLOBs stored before the copy
        size_t blob_bytes = 200000;
        // Runs on a local session of the pool after the stores, before the
        // copy (with the stored tags).
        std::function<void(Session &, const std::vector<std::vector<uint8_t>> &)> prepare;
    };

    explicit DiskService(const Options &o) {
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        dir_ = bp_test::make_temp_dir("bp_maint");
        remote_pool_ = dir_ + "/remote/";
        local_pool_ = dir_ + "/local/";
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        for (const auto &[id, v] : o.settings) bp_settings_set_integer(settings, id, v);
        bool created = false;
        EXPECT_EQ(text_of(bp::LocalStore::ensure_pool(remote_pool_.c_str(), settings, nullptr, &created)), "");
        bp_settings_destroy(settings);
        {
            Session s;
            EXPECT_EQ(s.open_local(remote_pool_), "");
            for (uint32_t i = 0; i < o.blobs; ++i) tags_.push_back(s.store(noise(o.blob_bytes, i)));
            if (o.prepare) o.prepare(s, tags_);
            EXPECT_EQ(s.close(), "");
        }
        EXPECT_EQ(system(("cp -a '" + remote_pool_ + "' '" + local_pool_ + "'").c_str()), 0);

        std::string config =
            "=====(BeginBlockpoolServerConfigV1)=====\n"
            "-----(BeginMasterServer)-----\nArguments None\nListenIP *\nServerIP *\nClientIP *\n"
            "Port 0\nMaxClients 16\nHardTerminationTimeout 10\nMemoryLimit None\nServerDir " + dir_ +
            "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
            "AdminEmail none@localhost\n-----(EndMasterServer)-----\n"
            "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP 127.0.0.0/8\n"
            "Domain None\nDomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\n"
            "TimeoutMillisecs 30000\nAdminEmail none@localhost\nFileWriteRoot " + dir_ + "/files/\n"
            // The maintenance under test runs without security.
            "AdminWithoutSecurity Yes\n"
            "-----(EndDefaultSettings)-----\n"
            "-----(BeginVirtualServer)-----\nID default\nDesc Disk\nSecurity None\nBPRootDir " + remote_pool_ +
            "\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";
        EXPECT_EQ(text_of(bp_config_load_text("maint.conf", config.c_str(), 0600, nullptr, &config_)), "");
        local_store_ = std::make_unique<bp::LocalStore>();
        log_ = ml_log_create(nullptr, "service", nullptr);
        ml_log_set_callback(log_, collect, this);
        port_ = running_.start(config_, log_, *local_store_, [&o](bp_server_halves_t *h) {
            h->maintenance = &bp::local_maintenance();
            if (o.install) o.install(h);
        });
        EXPECT_NE(port_, 0);
    }
    ~DiskService() {
        running_.stop();
        bp_config_destroy(config_);
        ml_log_destroy(log_);
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        ml_metrics_finalise();
        ml_thread_package_fini();
    }
    DiskService(const DiskService &) = delete;
    DiskService &operator=(const DiskService &) = delete;

    uint16_t port() const { return port_; }
    const std::string &local_pool() const { return local_pool_; }
    const std::string &remote_pool() const { return remote_pool_; }
    const std::vector<std::vector<uint8_t>> &tags() const { return tags_; }
    // Whether the server's log has a line with text.
    bool logged(const std::string &text) {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        auto *s = static_cast<DiskService *>(context);
        std::lock_guard<std::mutex> g(s->mutex_);
        s->lines_.push_back(std::to_string(level) + " " + message);
    }
    std::string dir_, remote_pool_, local_pool_;
    std::vector<std::vector<uint8_t>> tags_;
    bp_config_t *config_ = nullptr;
    ml_log *log_ = nullptr;
    std::unique_ptr<bp::LocalStore> local_store_;  // outlives the server
    bp_test::LoopbackServer running_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace bp_maint_test
