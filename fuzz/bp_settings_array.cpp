// Fuzz harness: the settings array's wire readers over an in-memory
// transaction. The first byte picks the reader: 0 the full form on channel
// 5, 1 the serialised settings on channel 5, 2 the SetSettings form on
// channels 1 to 4. The rest is a list of channel writes (a channel byte
// taken modulo 8, a length byte, that many bytes); the peer then ends its
// half. Readers must answer, never hang or crash; whatever they keep is a
// setting of its own kind.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    fuzz_transact::PairOptions options;
    options.peer_timeout_ms = 1000;
    options.channels = 0;
    options.me_on_b = true;
    fuzz_transact::Pair pair(options);
    transact_t *me = pair.me, *peer = pair.peer;
    fuzz_transact::play_writes(peer, data + 1, size - 1, 8, fuzz_transact::Ends::kNever);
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
    return 0;
}
