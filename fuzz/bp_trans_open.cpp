// Fuzz harness: the client's reading of an Open reply over an in-memory
// transaction. The input is a list of channel writes (channel byte modulo
// 32, length byte, bytes) that the server sends before its EOT. A reply the
// client accepts leaves settings that passed its checks: buffer sizes of at
// most 1 GiB and a tag width of 1 to 32 bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_transact::Pair pair;
    transact_t *me = pair.me;
    fuzz_transact::play_writes(pair.peer, data, size, 32, fuzz_transact::Ends::kNever);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    bp_settings_t *settings = bp_settings_create();
    uint32_t count = 0;
    uint64_t set = 0;
    std::string directory;
    ml_error_stack *e = bp_trans_open_client(me, BP_RECOVER_BACKGROUND, settings, &count, &set, &directory);
    if (e == nullptr) {
        int64_t store = bp_settings_get_integer(settings, BP_SETTINGS_STORE_BUFFER_SIZE);
        uint64_t width = bp_settings_get_tag_width(settings);
        if (store <= 0 || store > BP_OPEN_BUFFER_LIMIT || width < 1 || width > 32) abort();
    }
    ml_error_stack_drop(e);
    bp_settings_destroy(settings);
    return 0;
}
