// Fuzz harness: the readers of Hello and SelectServer over in-memory
// transactions. The first byte picks the reader: 0 the client reading a
// Hello reply, 1 the server reading a Hello request, 2 the server reading a
// SelectServer request. The rest is a list of channel writes, each a channel
// byte (taken modulo 32), a length byte and that many bytes; the peer then
// ends its half. Readers must answer, never hang or crash; a server half
// answers 0 or 2 and a selected virtual server is admitted exactly once.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "common/runtime/datetime.h"
#include "common/runtime/param.h"
#include "fuzz/fuzz_transact.h"

namespace {

bp_config_t *g_config = nullptr;

const char kConfig[] =
    "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
    "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
    "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
    "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression None\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
    "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
    "BPRootDir /srv/d/\n-----(EndVirtualServer)-----\n-----(BeginVirtualServer)-----\nID a\n"
    "Desc a\nDomain a.example\nMaxClients 1\nBPRootDir /srv/a/\n-----(EndVirtualServer)-----\n"
    "-----(BeginVirtualServer)-----\nID off\nDesc o\nEnabled No\nBPRootDir /srv/o/\n"
    "-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = fuzz_transact::initialise()) return r;
    ml_param p;
    param_initialise(&p);
    p.program_name = "blockpool";
    p.version = 3u << 16 | 5u << 8 | 6u;
    p.version_separator = '.';
    p.build_date = dt_now();
    param_apply(&p);
    ml_error_stack *e = bp_config_load_text("fuzz.conf", kConfig, 0600, nullptr, &g_config);
    if (e != nullptr) abort();
    atexit([] { bp_config_destroy(g_config); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    fuzz_transact::PairOptions options;
    options.peer_timeout_ms = 1000;
    fuzz_transact::Pair pair(options);
    transact_t *me = pair.me;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kNever);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    if (mode == 0) {
        std::string version, address;
        bp_server_features_t *features = nullptr;
        ml_error_stack_drop(bp_trans_hello_client(me, nullptr, &version, &features, &address));
        bp_server_features_destroy(features);
    } else if (mode == 1) {
        int rc = bp_trans_hello_server(me, nullptr, 1);
        if (rc != 0 && rc != 2) abort();
    } else {
        bp_config_vserver_t *selected = nullptr;
        int rc = bp_trans_select_server_server(me, nullptr, g_config, &selected);
        if (rc != 0 && rc != 2) abort();
        if ((rc == 0) != (selected != nullptr)) abort();
        if (selected != nullptr) {
            if (selected->connections != 1) abort();
            bp_config_vserver_release(g_config, selected);
        }
    }
    return 0;
}
