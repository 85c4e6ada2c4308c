// Fuzz harness: the server's connection handler behind an in-memory
// connection. The first byte picks a row of the transaction table, the
// second how far the client's session gets first (greeted, Hello,
// SelectServer, Authenticate, SelectCompression, SelectDifference, Open,
// TransactionStart). The rest is a list of channel writes (a channel byte
// taken modulo the transaction's channel count, a length byte, that many bytes) sent with the row's wire
// name; the client then ends its half and reads whatever comes back. The
// handler must answer or end the connection, never hang or crash.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_store_double_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/server.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/param.h"
#include "fuzz/fuzz_transact.h"

namespace {

// The virtual server's ID is the name reach() selects, and its BPRootDir is the same string
// Pool::directory() answers, so a change to one needs the other changed with it.
const char kConfig[] =
    "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
    "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
    "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
    "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
    "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
    "BPRootDir /srv/d/\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";

// Built once in LLVMFuzzerInitialize and shared by all inputs; each input makes only its own
// connection pair, thread and transaction.
bp_config_t *g_config = nullptr;
bp_settings_t *g_settings = nullptr;
bp_server_access_t *g_access = nullptr;
bp_server_t *g_server = nullptr;
server_t *g_master = nullptr;

// A store that holds one Blockpool and no BLOBs.
struct Session final : bp_test::RefusingSession {
    ml::Error end(ml_log *) override { return nullptr; }
    uint32_t type() override { return BP_SESSION_HANDLE_TYPE_LOCAL; }
    uint64_t tag_length() override { return 16; }
    // Absence is reported as a successful answer with both outputs set, so a query goes on down
    // the handler's normal path, not its error path.
    ml::Error query_blob_length(ml_log *, const uint8_t *, uint64_t, bool *exists, uint64_t *length) override {
        *exists = false;
        *length = 0;
        return nullptr;
    }
};
struct Pool final : bp_test::RefusingPool {
    ml::Error close(ml_log *) override { return nullptr; }
    // Lent, not given: the settings stay owned by the global and are freed in the exit handler
    // after the access object is closed.
    const bp_settings_t *settings() override { return g_settings; }
    const char *directory() override { return "/srv/d/"; }
    ml::Error start_session(ml_log *, std::unique_ptr<bp::StoreSession> *out) override {
        *out = std::make_unique<Session>();
        return nullptr;
    }
};
struct Store final : bp::Store {
    // Path and mode are ignored, so an open succeeds without touching the disk, and each call
    // hands the caller a new Pool to own.
    ml::Error open(const char *, uint32_t, ml_log *, std::unique_ptr<bp::PoolHandle> *out) override {
        *out = std::make_unique<Pool>();
        return nullptr;
    }
};
Store g_store;

// The steps add up: state 3 runs Hello, SelectServer and Authenticate in that order, and state 0
// runs none. The first error skips the later steps.
void reach(transact_t *t, int state) {
    std::string version, address, offer, list, directory;
    uint32_t chosen = 0, count = 0;
    uint64_t set = 0;
    ml_error_stack *e = nullptr;
    if (state >= 1) {
        // Starts as null because the destroy below runs even when Hello fails before giving a
        // feature set.
        bp_server_features_t *features = nullptr;
        e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
        bp_server_features_destroy(features);
    }
    if (e == nullptr && state >= 2) e = bp_trans_select_server_client(t, "127.0.0.1", "default");
    if (e == nullptr && state >= 3) e = bp_trans_authenticate_client(t, nullptr, nullptr);
    if (e == nullptr && state >= 4) e = bp_trans_select_compression_client(t, &offer, &chosen);
    if (e == nullptr && state >= 5) e = bp_trans_select_difference_client(t, &list, &chosen, BP_BNP_4);
    if (e == nullptr && state >= 6) {
        bp_settings_t *s = bp_settings_create();
        e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, s, &count, &set, &directory);
        bp_settings_destroy(s);
    }
    if (e == nullptr && state >= 7) e = bp_trans_transaction_start_client(t);
    // A failed step is not reported to the caller, which sends the fuzzed transaction anyway from
    // whatever state the session reached.
    ml_error_stack_drop(e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = fuzz_transact::initialise()) return r;
    ml_thread_package_init();
    ml_param p;
    param_initialise(&p);
    p.program_name = "blockpool";
    // One number per byte: 3, 5 and 6 pack to 0x030506.
    p.version = 3u << 16 | 5u << 8 | 6u;
    p.version_separator = '.';
    p.build_date = dt_now();
    param_apply(&p);
    // The text is constant, so a failure here cannot come from fuzz input and stops the run at
    // once.
    if (bp_config_load_text("fuzz.conf", kConfig, 0600, nullptr, &g_config) != nullptr) abort();
    g_settings = bp_settings_create();
    g_access = bp_server_access_create(nullptr, g_store);
    g_server = bp_server_create(g_config, nullptr, nullptr, g_access);
    g_master = server_create();
    bp_server_configure_master(g_server, g_master, "127.0.0.1");
    g_master->log = nullptr;
    // Users go before what they use: the master, then the server, then the access object with its
    // pools closed first, and only then the settings and configuration. The lambda captures
    // nothing because atexit takes a plain function pointer.
    atexit([] {
        server_destroy(g_master);
        bp_server_destroy(g_server);
        bp_server_access_close_all(g_access);
        bp_server_access_destroy(g_access);
        bp_settings_destroy(g_settings);
        bp_config_destroy(g_config);
        ml_thread_package_fini();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t row = data[0] % BP_SERVER_TRANSACTION_COUNT;
    // A byte of 13 gives 5, so the session gets as far as SelectDifference.
    const int state = data[1] % 8;
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    // Set on both ends before the thread starts, so that a side waiting for bytes the other never
    // sends gives up instead of blocking the join below.
    cs_set_read_timeout(a, 1000);
    cs_set_read_timeout(b, 1000);
    // The handler needs its own thread because client and server wait for each other's replies.
    // Closing the pipe when it returns lets a client still reading see the end.
    std::thread server([b] {
        bp_server_connection_handler(g_master, b, nullptr);
        cs_pipe_close(b);
    });
    // Stays null when the greeting fails, which the cleanup checks.
    transact_t *t = nullptr;
    ml_error_stack *greeting = bp_trans_bnip_greeting(a);
    if (greeting == nullptr) {
        t = tr_create(a);
        reach(t, state);
        // Sent even if reach() stopped early, so rows are also tried in states that should not
        // accept them.
        ml_error_stack_drop(tr_write_string_eoc(t, 0, bp_server_transactions[row].wire_name));
        // Channel 0 carried the name and is ended.
        fuzz_transact::play_writes(t, data + 2, size - 2, uint16_t(tr_get_channel_count(t)),
                                   fuzz_transact::Ends::kNever, {0});
        // Errors from here on are dropped because the server may rightly have ended the connection
        // already.
        ml_error_stack_drop(tr_send_eot(t));
        ml_error_stack_drop(tr_wait_eot(t));
        ml_error_stack_drop(tr_next(t));
    }
    ml_error_stack_drop(greeting);
    // Closed before the join, since a handler waiting for another transaction returns once its
    // peer is gone. The join must come before the destroys because the thread uses b until it
    // ends, and t goes before a, the connection it was created on.
    cs_pipe_close(a);
    server.join();
    if (t != nullptr) tr_destroy(t);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
