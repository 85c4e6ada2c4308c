// Fuzz harness: the BNP4Server transaction over the stand-in store against
// a client that sends the input. The input is a list of channel writes
// (channel byte modulo 8, length byte, bytes; length 0 ends the channel)
// sent after the transaction name and before the client's end of
// transaction. The server half ends with a result, never an assertion.
#include "blockpool/protocol/bp_bnp4_server.h"

#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "fuzz/bp_bnp4_fuzz.h"
#include "fuzz/fuzz_files.h"

namespace {
bp_memory_store_t *g_store = nullptr;
std::unique_ptr<bp::PoolHandle> g_handle;
std::unique_ptr<bp::StoreSession> g_session;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = bnp4_fuzz::initialise()) return r;
    ml_error_stack *e = bp_memory_store_create(fuzz_files::temp_base().c_str(), &g_store);
    if (e == nullptr) e = bp_memory_store_set_setting(g_store, "BlockletParser=Fixed");
    if (e == nullptr) e = bp_memory_store_set_setting(g_store, "BNP4MenuCount_=16");
    if (e != nullptr) return 1;
    if (bp_memory_store_store(g_store).open("/fuzz", BP_RECOVER_BACKGROUND, nullptr, &g_handle) != nullptr) return 1;
    if (g_handle->start_session(nullptr, &g_session) != nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bnp4_fuzz::PlayedPair pair(data, size);
    transact_t *me = pair.me;
    bp_server_session_call_t call{me, nullptr, nullptr, &bp_memory_store_store(g_store), g_session.get(), 0, 4, nullptr, nullptr, nullptr, nullptr, nullptr};
    int result = bp_bnp4_server_hello(&call);
    if (result < 0 || result > 2) abort();
    return 0;
}
