// Fuzz harness: the client's reading of an Open reply over an in-memory
// transaction. The input is a list of channel writes (channel byte modulo
// 32, length byte, bytes) that the server sends before its EOT. A reply the
// client accepts leaves settings that passed its checks: buffer sizes of at
// most 1 GiB and a tag width of 1 to 32 bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/lib/bp_server_access.h"
#include "blockpool/lib/bp_settings.h"
#include "blockpool/lib/bp_trans_open.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace {
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    atexit([] { usebanks_finalise(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(a, 1000);
    transact_t *me = tr_create(a), *peer = tr_create(b);
    tr_set_channel_count(me, 32);
    tr_set_channel_count(peer, 32);
    for (size_t i = 0; i + 2 <= size;) {
        uint16_t channel = data[i] % 32;
        size_t length = data[i + 1];
        i += 2;
        if (length > size - i) length = size - i;
        if (length != 0) drop(tr_write(peer, channel, data + i, length));
        i += length;
    }
    drop(tr_send_eot(peer));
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
    drop(e);
    bp_settings_destroy(settings);
    tr_destroy(me);
    tr_destroy(peer);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
