// Test support for the server's connection handler: a store double behind
// the bp::Store interface, a server over it, and a client connection served by the
// handler on its own thread over an in-memory pair.
#pragma once

#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_store_double_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/clientsv.h"
#include "common/network/server.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace bp_server_test {

using bp_test::text_of;



// Two virtual servers without security: "default" is granted the
// administration transactions, "other" is not.
inline const char kConfig[] =
    "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
    "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
    "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
    "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
    "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
    "BPRootDir /srv/d/\nAdminWithoutSecurity Yes\n-----(EndVirtualServer)-----\n-----(BeginVirtualServer)-----\nID other\n"
    "Desc o\nBPRootDir /srv/o/\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";

// The store double: one settings object; BLOBs of 16-byte tags with a
// reference count and a length; a Blockpool that fails to open on demand.
struct Store {
    bp_settings_t *settings = nullptr;  // made once the runtime runs
    // The key is the raw tag bytes held as a string. In the value, first is the reference count
    // and second the length in bytes, so the fixture's {2, 1000} is a BLOB of 1000 bytes with two
    // references.
    std::map<std::string, std::pair<uint32_t, uint64_t>> blobs;
    bool fail_open = false;
    // Pool::apply_settings appends here and nothing in Store clears it, so names add up over the
    // whole test in the order applied, with a ";" after each name.
    std::string applied;  // names of the settings applied
    // Called as a connection's session ends (on the connection's thread).
    std::function<void()> on_session_end;
    // Covers a Store used without the Server fixture. The fixture's TearDown destroys the settings
    // itself and nulls the pointer, which makes this a no-op there.
    ~Store() {
        if (settings != nullptr) bp_settings_destroy(settings);
    }

    // The connection's session: the BLOB table above.
    struct Session final : bp_test::RefusingSession {
        Store *store;
        explicit Session(Store *s) : store(s) {}
        // The hook runs before end returns, so whatever it does delays the end of the session. It
        // shares a thread with the handler, so state it touches needs synchronising with the
        // test's thread.
        ml::Error end(ml_log *) override {
            if (store->on_session_end) store->on_session_end();
            return nullptr;
        }
        uint32_t type() override { return BP_SESSION_HANDLE_TYPE_LOCAL; }
        uint64_t tag_length() override { return 16; }
        void observe(ml_observe *) override {}
        // The lookup key is built from w bytes, so a tag of another width is simply not found.
        // References and length come from the table; 1, 4 and 77 are fixed marks by which a test
        // can recognise these fields in a reply. Other fields of q keep what the caller put there.
        ml::Error query_blob(ml_log *, const uint8_t *tag, uint64_t w, bp_blob_query_t *q) override {
            auto it = store->blobs.find(std::string(reinterpret_cast<const char *>(tag), w));
            if (it == store->blobs.end()) return ml_error_stack_create(5, "BLOB is not in the blockpool.");
            q->references = it->second.first;
            q->length = it->second.second;
            q->values[0] = 1;
            q->values[3] = 4;
            q->last = 77;
            return nullptr;
        }
        // A missing BLOB is a normal answer here, not an error as in query_blob: exists becomes
        // false and length 0.
        ml::Error query_blob_length(ml_log *, const uint8_t *tag, uint64_t w, bool *exists, uint64_t *length) override {
            auto it = store->blobs.find(std::string(reinterpret_cast<const char *>(tag), w));
            *exists = it != store->blobs.end();
            *length = *exists ? it->second.second : 0;
            return nullptr;
        }
        // Adds n to the count and reports length times n as the operation's first figure. With the
        // seeded BLOB {2, 1000} and n = 3, the count becomes 5 and the figure 3000. The three
        // flags are ignored, and a missing BLOB is an error that changes nothing.
        ml::Error add_references(ml_log *, const uint8_t *tag, uint64_t w, uint32_t n, bool, bool, bool,
                                 bp_statistics_operation_t *o) override {
            auto it = store->blobs.find(std::string(reinterpret_cast<const char *>(tag), w));
            if (it == store->blobs.end()) return ml_error_stack_create(5, "BLOB is not in the blockpool.");
            it->second.first += n;
            bp_statistics_operation_set(o, it->second.second * n, 0, 0);
            return nullptr;
        }
        ml::Error flush(ml_log *, uint32_t, bool) override { return nullptr; }
    };
    // The one Blockpool every virtual server opens.
    struct Pool final : bp_test::RefusingPool {
        Store *store;
        explicit Pool(Store *s) : store(s) {}
        // Closing leaves the store's table alone, so a later open finds the same BLOBs and counts.
        ml::Error close(ml_log *) override { return nullptr; }
        // The object stays owned by Store; pools opened from one store all hand out this same
        // pointer.
        const bp_settings_t *settings() override { return store->settings; }
        const char *directory() override { return "/srv/d/"; }
        // Records which settings arrived, not their values: settings() still returns the unchanged
        // object afterwards.
        ml::Error apply_settings(ml_log *, const bp_settings_array_t *a, bool) override {
            for (const auto &[id, v] : a->entries) store->applied += std::string(bp_settings_name_of(id)) + ";";
            return nullptr;
        }
        ml::Error start_session(ml_log *, std::unique_ptr<bp::StoreSession> *out) override {
            *out = std::make_unique<Session>(store);
            return nullptr;
        }
    };
    struct Face final : bp::Store {
        // The qualified name is needed: Face derives from bp::Store, so a plain Store inside it
        // would mean that base class and not the double.
        bp_server_test::Store *store;
        explicit Face(bp_server_test::Store *s) : store(s) {}
        // Directory and mode are ignored. fail_open is read at each call, so a test can set it
        // after the server is up and affect the next open.
        ml::Error open(const char *, uint32_t, ml_log *, std::unique_ptr<bp::PoolHandle> *out) override {
            if (store->fail_open) return ml_error_stack_create(10003, "Blockpool not found.");
            *out = std::make_unique<Pool>(store);
            return nullptr;
        }
    };
    // The face keeps the address of this object, so a Store has to stay where it was constructed.
    Face face{this};
};

// Sixteen copies of one character, the width that Session::tag_length reports: tag_of('a') is the
// key of the BLOB seeded in SetUp.
inline std::string tag_of(char c) { return std::string(16, c); }

class Server : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    // Builds from the bottom up: the configuration and the access layer over the store's face come
    // first because the server is created from both, and the master is configured before it is
    // added. A failed ASSERT leaves the later members null.
    void SetUp() override {
        BankTest::SetUp();
        ASSERT_EQ(text_of(bp_config_load_text("test.conf", kConfig, 0600, nullptr, &config_)), "");
        store_.settings = bp_settings_create();
        access_ = bp_server_access_create(nullptr, store_.face);
        server_ = bp_server_create(config_, nullptr, nullptr, access_);
        master_ = server_create();
        bp_server_configure_master(server_, master_, "127.0.0.1");
        master_->log = nullptr;
        bp_server_add_master(server_, master_);
        store_.blobs[tag_of('a')] = {2, 1000};
    }
    // Undoes SetUp from the top down: the master leaves the server before it is destroyed, and
    // pools are closed before the access layer goes. A Conn must be gone by now, since its thread
    // works on the master.
    void TearDown() override {
        bp_server_remove_master(server_, master_);
        server_destroy(master_);
        bp_server_destroy(server_);
        bp_server_access_close_all(access_);
        bp_server_access_destroy(access_);
        bp_config_destroy(config_);
        // Destroyed here, before BankTest::TearDown, and nulled so that ~Store does not destroy it
        // a second time.
        bp_settings_destroy(store_.settings);
        store_.settings = nullptr;
        BankTest::TearDown();
    }
    bp_config_t *config_ = nullptr;
    Store store_;
    bp_server_access_t *access_ = nullptr;
    bp_server_t *server_ = nullptr;
    server_t *master_ = nullptr;
};

// One client connection served by the handler on its own thread.
struct Conn {
    // a is the client's end, used by the test; b is the end the handler serves.
    cs_t *a = nullptr, *b = nullptr;
    transact_t *t = nullptr;
    std::thread thread;
    // Set on the connection's thread once the handler has returned, before b's pipe is closed.
    bool served = false;
    Conn(server_t *master, const char *remote = "127.0.0.1", uint64_t id = 1) {
        // Time-outs, remote address and user data are all in place before the thread starts,
        // because the handler owns b from then on.
        cs_create_pair(&a, &b);
        // The long peer limit: a loaded machine running sanitized builds
        // may take seconds to open a pool; a silent peer still ends the wait.
        cs_set_read_timeout(a, test_wait::kPeerLimitMs);
        cs_set_read_timeout(b, test_wait::kPeerLimitMs);
        snprintf(b->remote_address, sizeof b->remote_address, "%s", remote);
        cs_set_user_data(b, reinterpret_cast<void *>(uintptr_t(id)));
        // The lambda holds this, so the Conn must stay in place until its destructor has joined
        // the thread.
        thread = std::thread([this, master] {
            bp_server_connection_handler(master, b, nullptr);
            served = true;
            cs_pipe_close(b);
        });
        // The greeting is exchanged on the bare connection; transactions begin after it, hence
        // tr_create comes second.
        EXPECT_EQ(text_of(bp_trans_bnip_greeting(a)), "");
        t = tr_create(a);
    }
    ~Conn() {
        // Closing the client's end first lets a handler that is waiting for input finish;
        // otherwise the join could last until the read time-out. Both ends are destroyed after the
        // join because the thread uses b to its last step.
        cs_pipe_close(a);
        thread.join();
        tr_destroy(t);
        cs_destroy(a);
        cs_destroy(b);
    }
    // Runs the session up to the state (a bit of the table's states).
    std::string reach(uint32_t state) {
        // A step runs when the requested state is at or above its own, so this relies on the
        // constants rising in protocol order: AUTHENTICATED runs Hello, SelectServer and
        // Authenticate, then stops. The first error skips the later steps and its text is
        // returned, "" meaning success. It starts at Hello, so call it once, on a fresh
        // connection.
        std::string version, address, offer, list, directory;
        uint32_t chosen = 0, count = 0;
        uint64_t set = 0;
        bp_server_features_t *features = nullptr;
        ml_error_stack *e = nullptr;
        if (state >= BP_CONNECTION_STATE_HELLO) e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
        bp_server_features_destroy(features);
        if (e == nullptr && state >= BP_CONNECTION_STATE_SERVER_SELECTED)
            e = bp_trans_select_server_client(t, "127.0.0.1", "default");
        // No credential is passed, which fits kConfig's Security None.
        if (e == nullptr && state >= BP_CONNECTION_STATE_AUTHENTICATED) e = bp_trans_authenticate_client(t, nullptr, nullptr);
        if (e == nullptr && state >= BP_CONNECTION_STATE_COMPRESSION_SELECTED)
            e = bp_trans_select_compression_client(t, &offer, &chosen);
        if (e == nullptr && state >= BP_CONNECTION_STATE_CONNECTED)
            e = bp_trans_select_difference_client(t, &list, &chosen, BP_BNP_4);
        if (e == nullptr && state >= BP_CONNECTION_STATE_OPEN) {
            bp_settings_t *s = bp_settings_create();
            e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, s, &count, &set, &directory);
            bp_settings_destroy(s);
        }
        if (e == nullptr && state >= BP_CONNECTION_STATE_IN_TRANSACTION) e = bp_trans_transaction_start_client(t);
        return text_of(e);
    }
    // A transaction with only its name; the reply error of the channels.
    std::string bare(const char *name, uint16_t code = 0, uint16_t text = 1) {
        // The write's own error is dropped; a broken connection is reported by the send or the
        // wait below, as "closed".
        ml_error_stack_drop(tr_write_string_eoc(t, 0, name));
        ml_error_stack *e = tr_send_eot(t);
        if (e == nullptr) e = tr_wait_eot(t);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            return "closed";
        }
        ml_error_stack *r = bp_trans_receive_error(t, code, text);
        ml_error_stack_drop(tr_next(t));
        // Success reads "0"; an error reads as code, space and text, without the colon that
        // text_of puts after the code.
        std::string reply = std::to_string(ml_error_stack_code_or_zero(r)) + (r ? std::string(" ") + ml_error_stack_text(r, 1) : "");
        ml_error_stack_drop(r);
        return reply;
    }
    std::string ping() { return text_of(bp_trans_ping_client(t)); }
};

}  // namespace bp_server_test
