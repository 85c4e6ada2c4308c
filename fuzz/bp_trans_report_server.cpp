// Fuzz harness: the server halves of the report and dump transactions
// reading a client's request, on a local session of a small Blockpool made
// on disk once per run. The first byte picks the half (Report, ReportSet,
// BLOBReport, ConnectionsReport, Dump); the rest is a list of channel
// writes (channel byte modulo 32, length byte, bytes; a zero length ends
// the channel) that the client sends before its EOT. Every request ends in
// a reply or the end of the connection, never an assertion or a wait past
// the read time-out.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/protocol/bp_config.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"
#include "fuzz/fuzz_files.h"

namespace {

const char kConfig[] =
    "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
    "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
    "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
    "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
    "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
    "BPRootDir /srv/d/\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";

std::string g_dir;
bp_handle_t *g_handle = nullptr;
bp_session_handle_t *g_session = nullptr;
bp_config_t *g_config = nullptr;

void finish() {
    if (g_session != nullptr) ml_error_stack_drop(bp_session_handle_destroy(g_session, nullptr));
    if (g_handle != nullptr) {
        ml_error_stack_drop(bp_handle_close(g_handle, true, nullptr, nullptr));
        bp_handle_destroy(g_handle);
    }
    bp_config_destroy(g_config);
    if (!g_dir.empty()) (void)system(("rm -rf '" + g_dir + "'").c_str());
    ml_metrics_finalise();
    ml_thread_package_fini();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = fuzz_transact::initialise()) return r;
    ml_thread_package_init();
    ml_metrics_initialise();
    g_dir = fuzz_files::own_dir("fuzzreport");
    const std::string pool = g_dir + "/pool/";
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
    bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, 1);
    bool created = false;
    if (bp::LocalStore::ensure_pool(pool.c_str(), settings, nullptr, &created) != nullptr) abort();
    bp_settings_destroy(settings);
    g_handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "fuzz", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    rope_set_cstr(info->root_directory, pool.c_str());
    if (bp_handle_connect(g_handle, info) != nullptr) abort();
    bp_connect_info_destroy(info);
    if (bp_handle_open(g_handle, BP_RECOVERY_BACKGROUND, nullptr, nullptr) != nullptr) abort();
    if (bp_session_handle_create(g_handle, nullptr, &g_session) != nullptr) abort();
    if (bp_config_load_text("fuzz.conf", kConfig, 0600, nullptr, &g_config) != nullptr) abort();
    atexit(finish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::PairOptions options;
    options.me_on_b = true;  // the harness plays the server
    fuzz_transact::Pair pair(options);
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kAtZeroLength);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    transact_t *me = pair.me;
    int result = 0;
    bp::LocalMaintenance m(bp_session_handle_get_local(g_session));
    switch (data[0] % 5) {
    case 0: result = bp_trans_report_server(me, nullptr, &m, nullptr, 1, 0); break;
    case 1: result = bp_trans_report_server(me, nullptr, &m, nullptr, 1, 1); break;
    case 2: result = bp_trans_blob_report_server(me, nullptr, &m, nullptr, 1); break;
    case 3: result = bp_trans_connections_report_server(me, nullptr, g_config); break;
    default: result = bp_trans_dump_server(me, nullptr, &m, nullptr, nullptr); break;
    }
    if (result != 0 && result != 2) abort();
    // The session is usable again: no operation was left running.
    if (bp_session_handle_in_operation(g_session)) abort();
    return 0;
}
