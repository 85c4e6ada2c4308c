// Fuzz harness: the WriteFile server's request reader (path, offset,
// direct-I/O word, block size) and its command loop (command bytes, block
// lengths, block data) over an in-memory transaction, writing beneath a
// scratch FileWriteRoot that is emptied after each input. The input is a
// list of client steps (fuzz_transact.h: a step byte, bits 0-4 the
// channel, bits 6-7 the kind: 0 write the next length byte's bytes and
// flush, 1 end of channel, 2 end of transaction); the transaction name is
// sent first and the client's side closes after the steps, so the server
// never waits longer than the data. It must return 0 or 2, and nothing may
// appear outside the root.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "blockpool/protocol/bp_trans_write_file.h"
#include "common/runtime/ml_thread.h"
#include "fuzz/fuzz_transact.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string g_base;  // holds root/ and nothing else

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_base = fuzz_files::own_dir("fuzz_write_file_");
    std::filesystem::create_directories(g_base + "/root/sub");
    atexit([] { std::filesystem::remove_all(g_base); });
    int rc = fuzz_transact::initialise();
    // The server writes behind on a thread of the runtime.
    ml_thread_package_init();
    return rc;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_base.empty() && LLVMFuzzerInitialize(nullptr, nullptr) != 0) abort();
    fuzz_transact::PairOptions pair_options;
    pair_options.me_on_b = true;
    fuzz_transact::Pair pair(pair_options);
    ml_error_stack_drop(tr_write_string_eoc(pair.peer, 0, "WriteFile"));
    fuzz_transact::play_steps(pair.peer, data, size, {0});
    pair.close_peer();

    const std::string root = g_base + "/root/";
    int rc = bp_trans_write_file_server(pair.me, nullptr, root.c_str(), 0);
    if (rc != 0 && rc != 2) abort();
    for (const auto &entry : std::filesystem::directory_iterator(g_base))
        if (entry.path().filename() != "root") abort();  // written outside the root
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "sub");
    return 0;
}
