// Fuzz harness: the settings array's wire readers over an in-memory
// transaction. The first byte picks the reader: 0 the full form on channel
// 5, 1 the serialised settings on channel 5, 2 the SetSettings form on
// channels 1 to 4. The rest is a list of channel writes (a channel byte
// taken modulo 8, a length byte, that many bytes); the peer then ends its
// half. Readers must answer, never hang or crash; whatever they keep is a
// setting of its own kind.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/lib/bp_settings.h"
#include "blockpool/lib/bp_settings_array.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    atexit([] { usebanks_finalise(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(a, 1000);
    cs_set_read_timeout(b, 1000);
    transact_t *peer = tr_create(a), *me = tr_create(b);
    for (size_t i = 1; i + 2 <= size;) {
        uint16_t channel = data[i] % 8;
        size_t length = data[i + 1];
        i += 2;
        if (length > size - i) length = size - i;
        if (length != 0) {
            ml_error_stack *e = tr_write(peer, channel, data + i, length);
            if (e != nullptr) ml_error_stack_destroy(e);
        }
        i += length;
    }
    ml_error_stack *e = tr_send_eot(peer);
    if (e == nullptr) e = tr_wait_eot(me);
    if (e != nullptr) ml_error_stack_destroy(e);
    bp_settings_array_t *array = bp_settings_array_create();
    if (mode == 0) e = bp_settings_array_receive_old_style(array, me, 5);
    else if (mode == 1) e = bp_settings_array_receive(array, me, 5);
    else e = bp_settings_array_receive_pre_v128(array, me);
    if (e != nullptr) ml_error_stack_destroy(e);
    for (const auto &[id, value] : array->entries) {
        if (id < BP_SETTINGS_COUNT && bp_settings_is_integer_field(id) != (value.type == BP_SETTING_TYPE_INTEGER)) abort();
    }
    bp_settings_t *settings = bp_settings_create();
    e = bp_settings_array_apply(array, settings);
    if (e != nullptr) ml_error_stack_destroy(e);
    bp_settings_destroy(settings);
    bp_settings_array_destroy(array);
    tr_destroy(peer);
    tr_destroy(me);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
