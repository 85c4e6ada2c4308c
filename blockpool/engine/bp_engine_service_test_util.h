// Test support: the engine's Blockpool server over the stand-in store on
// 127.0.0.1 with the StreamBLOB and BNP4 server halves installed, for
// end-to-end tests of the client side. One virtual server "default" with
// the security method None; the port is chosen by the system.
// LoopbackServer is the running part alone, for fixtures over their own
// configuration and store.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/network/server.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/test_wait.h"

namespace bp_test {

// A Blockpool server over a loaded configuration and a store (which must
// outlive the server),
// listening on 127.0.0.1 (port chosen by the system) on a thread of its
// own. The configuration and the log stay the caller's and must outlive
// the server; stop() (or the destructor) ends the thread and frees what
// start() made, and may be called when nothing runs.
class LoopbackServer {
public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    // Starts the server with the halves install() puts in; the bound port,
    // 0 when the server ended before it bound.
    uint16_t start(bp_config_t *config, ml_log *log, bp::Store &store,
                   const std::function<void(bp_server_halves_t *)> &install = {}) {
        access_ = bp_server_access_create(log, store);
        server_ = bp_server_create(config, nullptr, log, access_);
        if (install) install(&server_->halves);
        master_ = server_create();
        bp_server_configure_master(server_, master_, "127.0.0.1");
        master_->port = 0;
        master_->log = log;
        bp_server_add_master(server_, master_);
        ended_ = false;
        thread_ = std::thread([this] {
            ml_error_stack *e = server_start(master_);
            if (e != nullptr) ml_error_stack_destroy(e);
            ended_ = true;
        });
        test_wait::until([this] { return master_->bound_port.load() != 0 || ended_; }, "the server to bind its port");
        port_ = uint16_t(master_->bound_port.load());
        return port_;
    }
    void stop() {
        if (master_ == nullptr) return;
        server_request_stop(master_);
        thread_.join();
        bp_server_remove_master(server_, master_);
        server_destroy(master_);
        bp_server_access_close_all(access_);
        bp_server_destroy(server_);
        bp_server_access_destroy(access_);
        master_ = nullptr;
        server_ = nullptr;
        access_ = nullptr;
    }

    bool running() const { return master_ != nullptr; }
    uint16_t port() const { return port_; }
    bp_server_t *server() const { return server_; }
    server_t *master() const { return master_; }

private:
    bp_server_access_t *access_ = nullptr;
    bp_server_t *server_ = nullptr;
    server_t *master_ = nullptr;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    uint16_t port_ = 0;
};

struct ServiceOptions {
    bool bnp4 = true;            // offer the BNP4 server half
    uint32_t max_clients = 64;
    std::vector<std::string> settings;  // NAME=VALUE for every Blockpool
    std::string vserver_max_clients;    // MaxClients of "default"; empty: the default settings'
};

class StandinService {
public:
    explicit StandinService(const ServiceOptions &o = {}) {
        dir_ = make_temp_dir("bp_service");
        std::string config =
            "=====(BeginBlockpoolServerConfigV1)=====\n"
            "-----(BeginMasterServer)-----\nArguments None\nListenIP *\nServerIP *\nClientIP *\n"
            "Port 0\nMaxClients " + std::to_string(o.max_clients) +
            "\nHardTerminationTimeout 10\nMemoryLimit None\nServerDir " + dir_ +
            "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
            "AdminEmail none@localhost\n-----(EndMasterServer)-----\n"
            "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP 127.0.0.0/8\n"
            "Domain None\nDomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\n"
            "TimeoutMillisecs 30000\nAdminEmail none@localhost\nFileWriteRoot " + dir_ + "/files/\n"
            // The client's whole repertoire, StoreParsedTag and the
            // maintenance included, without security.
            "AdminWithoutSecurity Yes\n"
            "-----(EndDefaultSettings)-----\n"
            "-----(BeginVirtualServer)-----\nID default\nDesc Stand-in\nSecurity None\n" +
            (o.vserver_max_clients.empty() ? "" : "MaxClients " + o.vserver_max_clients + "\n") +
            "BPRootDir " + dir_ + "/default/\n-----(EndVirtualServer)-----\n"
            "=====(EndBlockpoolServerConfigV1)=====\n";
        EXPECT_EQ(text_of(bp_config_load_text("service.conf", config.c_str(), 0600, nullptr, &config_)), "");
        EXPECT_EQ(text_of(bp_memory_store_create(dir_.c_str(), &store_)), "");
        for (const std::string &s : o.settings)
            EXPECT_EQ(text_of(bp_memory_store_set_setting(store_, s.c_str())), "");
        log_ = ml_log_create(nullptr, "service", nullptr);
        port_ = running_.start(config_, log_, bp_memory_store_store(store_), [&o](bp_server_halves_t *h) {
            h->stream_blob = bp_trans_stream_blob_server_half;
            if (o.bnp4) h->bnp4_server = bp_bnp4_server_hello;
        });
        EXPECT_NE(port_, 0);
    }
    ~StandinService() {
        running_.stop();
        bp_memory_store_destroy(store_);
        bp_config_destroy(config_);
        ml_log_destroy(log_);
        system(("rm -rf " + dir_).c_str());
    }
    StandinService(const StandinService &) = delete;
    StandinService &operator=(const StandinService &) = delete;

    uint16_t port() const { return port_; }
    bp_memory_store_t *store() { return store_; }

private:
    std::string dir_;
    bp_config_t *config_ = nullptr;
    bp_memory_store_t *store_ = nullptr;
    ml_log *log_ = nullptr;
    LoopbackServer running_;
    uint16_t port_ = 0;
};

}  // namespace bp_test
