// Test support for the engine objects behind the client API: a small
// session server on 127.0.0.1 built from the server halves of the session
// transactions. It answers the connect conversation, Open, Close,
// TransactionStart, TransactionFinish and End against a store double, and
// can misbehave on purpose: announce no BNP4, stop answering, or drop the
// connection when a named transaction arrives.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_wait.h"

namespace bp_test {

// The store double behind Open: repository 0x1234, no compression function.
struct MiniStore : StoreDouble {
    // Set in the constructor body, so it replaces whatever identifier the StoreDouble base started
    // with.
    MiniStore() { repository_id = 0x1234; }
};

// Two virtual servers for the tests to choose from: "pool" asks for no security and "sha" wants a
// password. The port in this text is not the one listened on; MiniServer binds its own, so clients
// must use port().
inline std::string mini_config_text() {
    return "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\n"
           "ServerDir /srv/\nLogFile None\nPIDFile None\nUser *\nGroup *\n"
           "TimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\n-----(EndMasterServer)-----\n"
           "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP 127.0.0.0/8\n"
           "Domain None\nDomainAlias None\nCompression None\nUser *\nGroup *\n"
           "TimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
           "-----(EndDefaultSettings)-----\n"
           "-----(BeginVirtualServer)-----\nID pool\nDesc Open\nSecurity None\n"
           "BPRootDir /srv/pool/\n-----(EndVirtualServer)-----\n"
           "-----(BeginVirtualServer)-----\nID sha\nDesc Password\n"
           "Security SHA256-AES256:secret\nBPRootDir /srv/sha/\n-----(EndVirtualServer)-----\n"
           "=====(EndBlockpoolServerConfigV1)=====\n";
}

// What a connection of the server does.
struct MiniBehaviour {
    bool no_bnp4 = false;         // Hello announces every feature but BNP4
    bool no_names = false;        // Hello sends no feature names (features from the version)
    // Handed to the difference selection as the server's side of the choice, so a test can narrow
    // it to steer which protocol the client ends up with.
    std::string difference_list = BP_DIFFERENCE_LIST_DEFAULT;
    std::string hang_on;          // stop answering when this transaction arrives
    std::string drop_on;          // close the connection when it arrives
    uint64_t connection_id = 77;  // the identifier Hello sends
};

// Each serve() call starts one thread that handles one connection, and all of them share the
// configuration, the access object and the store. mutex_ guards seen_ alone, and threads_ has no
// lock, so serve() and join() belong to the one thread that runs the test.
class MiniServer {
public:
    // Failures are recorded with EXPECT, which lets the constructor run on, because gtest's ASSERT
    // macros cannot be used in a constructor. An empty text_of() stands for no error.
    MiniServer() {
        EXPECT_EQ(text_of(bp_config_load_text("mini.conf", mini_config_text().c_str(), 0600,
                                              nullptr, &config_)),
                  "");
        access_ = bp_server_access_create(nullptr, store_.face);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The number is known only after the bind, which is why it is read back from the local
        // address.
        EXPECT_EQ(text_of(ml_socket_listen("127.0.0.1", 0, 8, ML_SOCKET_REUSEADDR, &listener_)), "");
        EXPECT_EQ(text_of(ml_socket_addr_port(ml_socket_get_local_addr(listener_), &port_)), "");
    }
    // The threads are joined first because they still use the listener, the access object and the
    // configuration. store_ is a member, so it is destroyed after this body and outlives the
    // access object built on its face.
    ~MiniServer() {
        for (auto &t : threads_) t.join();
        ml_socket_close(listener_);
        bp_server_access_close_all(access_);
        bp_server_access_destroy(access_);
        bp_config_destroy(config_);
    }
    MiniServer(const MiniServer &) = delete;
    MiniServer &operator=(const MiniServer &) = delete;

    uint16_t port() const { return port_; }
    // The live double, not a copy, and mutex_ does not cover it. Call join() before looking at
    // what a connection did to it.
    MiniStore &store() { return store_; }
    // Transactions seen, in order, over every connection served.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    // Serves the next connection in the background.
    void serve(const MiniBehaviour &behaviour) {
        // The behaviour is captured by value because the thread outlives the caller's argument.
        // With two calls pending, both threads wait on the same listener, and which behaviour
        // meets which client is not fixed.
        threads_.emplace_back([this, behaviour] {
            cs_t *s = nullptr;
            ml_error_stack *e = cs_accept(listener_, 10000, nullptr, &s);
            // A failed accept ends the thread without a test failure; it shows up only as
            // transactions missing from seen().
            if (e != nullptr) {
                ml_error_stack_destroy(e);
                return;
            }
            // Bounds every wait for a silent client, the one in hang() included, so that join()
            // gets to return.
            cs_set_read_timeout(s, test_wait::kPeerLimitMs);
            run(s, behaviour);
            cs_destroy(s);
        });
    }
    void join() {
        for (auto &t : threads_) t.join();
        // Clearing keeps the destructor from joining the same threads again, which std::thread
        // answers with an exception.
        threads_.clear();
    }

private:
    void note(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(name);
    }

    // Hello without BNP4 among the feature names, or without any names.
    static int hello_without_bnp4(transact_t *t, uint64_t connection_id, bool no_names) {
        // Returns 0 to go on or 2 to stop, the convention run() expects from the real Hello it
        // stands in for.
        if (tr_wait_eot(t) != nullptr) return 2;
        char parameters[256];
        bp_trans_format_session_parameters(parameters, tr_get_channel_count(t), connection_id);
        rope *banner = param_banner(false);
        rope *names = bp_server_features_client_names();
        std::string list = rope_cstr(names), kept;
        size_t start = 0;
        // Splits the list at commas and joins again what is kept. For
        // "A,BP_SERVER_FEATURES_BNP4,C", 27 characters long, the commas at 1 and 25 give the items
        // at 0, 2 and 26, and kept becomes "A,C". The last item has no comma, so its end is taken
        // as 27, start becomes 28 and the loop stops.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            std::string item = list.substr(start, comma - start);
            if (!item.empty() && item != "BP_SERVER_FEATURES_BNP4" && !no_names)
                kept += (kept.empty() ? "" : ",") + item;
            start = comma + 1;
        }
        // The result of each write is dropped, since tr_has_error() is asked once at the end for
        // the whole transaction.
        ml_error_stack_drop(tr_write_string(t, 7, parameters));
        ml_error_stack_drop(tr_write_string(t, 3, BP_TRANS_PROTOCOL));
        ml_error_stack_drop(tr_write(t, 4, rope_data(banner), rope_length(banner)));
        ml_error_stack_drop(tr_write_string(t, 6, kept.c_str()));
        ml_error_stack_drop(tr_write_string(t, 8, "127.0.0.1"));
        uint8_t zero[4] = {0, 0, 0, 0};
        ml_error_stack_drop(tr_write(t, 1, zero, 4));
        ml_error_stack_drop(tr_send_eoc(t, 1));
        ml_error_stack_drop(tr_send_eoc(t, 2));
        rope_destroy(banner);
        rope_destroy(names);
        ml_error_stack_drop(tr_send_eot(t));
        // Moves on to the next transaction, because run() uses the same t for the server
        // selection.
        ml_error_stack_drop(tr_next(t));
        return tr_has_error(t) ? 2 : 0;
    }

    // Waits until the client goes away.
    static void hang(cs_t *s) {
        uint8_t byte;
        // Ends when a read yields no byte, either because the client closed or because the read
        // timeout set in serve() ran out.
        while (cs_read(s, &byte, 1) == 1) {
        }
    }

    // The steps run in the order the client sends them. The first nonzero rc skips all that
    // follow, the loop too, and falls through to the cleanup, so vserver is used only after its
    // selection succeeded.
    void run(cs_t *s, const MiniBehaviour &b) {
        if (bp_trans_interactive_server(s, nullptr, "localhost") != 0) return;
        transact_t *t = tr_create(s);
        bp_config_vserver_t *vserver = nullptr;
        bp::PoolHandle *handle = nullptr;
        std::unique_ptr<bp::StoreSession> session;
        // Either flag takes the hand-built Hello, and no_names then leaves its list empty.
        int rc = b.no_bnp4 || b.no_names ? hello_without_bnp4(t, b.connection_id, b.no_names)
                           : bp_trans_hello_server(t, nullptr, b.connection_id);
        if (rc == 0) rc = bp_trans_select_server_server(t, nullptr, config_, &vserver);
        if (rc == 0) rc = bp_trans_authenticate_server(t, nullptr, vserver->security_entries);
        uint32_t chosen = 0;
        if (rc == 0) rc = bp_trans_select_compression_server(t, nullptr, "*", &chosen);
        if (rc == 0) rc = bp_trans_select_difference_server(t, nullptr, b.difference_list.c_str(), &chosen);
        while (rc == 0) {
            ml_error_stack *e = tr_wait_eot(t);
            if (e != nullptr) {
                ml_error_stack_drop(e);
                break;
            }
            char buffer[64];
            // The name comes on channel 0 without a terminator, so the count tr_read() returns
            // sets its length.
            std::string name(buffer, tr_read(t, 0, buffer, sizeof buffer));
            // Noted before the drop and hang checks, so a transaction that never gets an answer
            // still appears in seen().
            note(name);
            // Leaving the loop is enough to drop the connection, as serve() destroys s once run()
            // returns.
            if (name == b.drop_on) break;
            if (name == b.hang_on) {
                hang(s);
                break;
            }
            if (name == "Open") {
                rc = bp_trans_open_server(t, nullptr, vserver, access_, &handle);
            } else if (name == "Close") {
                rc = bp_trans_close_server(t, nullptr, vserver, access_);
            } else if (name == "TransactionStart") {
                // The status does not reach rc, so the loop goes on to the next transaction
                // whatever the outcome; the same holds for TransactionFinish.
                rc = bp_trans_transaction_start_server(t, nullptr, access_, vserver, &session) ? 0 : 0;
            } else if (name == "TransactionFinish") {
                rc = bp_trans_transaction_finish_server(t, nullptr, access_, vserver, &session) ? 0 : 0;
            } else if (name == "End") {
                bp_trans_end_server(t, nullptr);
                break;
            } else {
                break;
            }
        }
        // A client that leaves between TransactionStart and TransactionFinish has its session
        // still here. It goes before the virtual server and the transaction it was started with.
        session.reset();
        if (vserver != nullptr) bp_config_vserver_release(config_, vserver);
        tr_destroy(t);
    }

    bp_config_t *config_ = nullptr;
    MiniStore store_;
    bp_server_access_t *access_ = nullptr;
    ml_socket_t *listener_ = nullptr;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<std::thread> threads_;
};

}  // namespace bp_test
