// The blocklet-data reader over a body that disagrees with its table: every
// request is served or fails with code 6, never asserts. Input: byte 0 picks
// the pool, byte 1 the decompress set (bit n for algorithm n + 1), byte 2
// the slot count; then 4 bytes per slot (u16 data length, u8 extra
// serialised bytes, u8 flag bits: 1 compressed); the rest is the body,
// repeated to cover the slots. Each slot is read alone, then all of them in
// one call into buffers that lie end to end.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/cluster_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    cluster_fuzz::pool(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    cluster_fuzz::Pool &p = cluster_fuzz::pool(data[0]);
    uint64_t set = data[1];
    uint32_t slots = data[2] % 32;
    if (size < 3 + 4 * size_t(slots)) return 0;
    const uint8_t *rest = data + 3 + 4 * slots;
    size_t rest_size = size - 3 - 4 * slots;
    bp_cluster_t *c = bp_cluster_create(1, true, p.settings, p.states);
    uint8_t hash[32] = {};
    for (uint32_t i = 0; i < slots; i++) {
        const uint8_t *s = data + 3 + 4 * i;
        uint32_t length = (uint32_t(s[0]) | uint32_t(s[1]) << 8) % 32769;
        bool compressed = s[3] & 1;
        uint32_t serialised = compressed ? s[2] : length + 4 + (s[2] & 3);
        memcpy(hash, &i, 4);
        hash[4] = s[3];
        bp_cluster_core_add(c, length, length, serialised, hash, compressed ? 0x20 : 0, 1);
    }
    uint64_t used = bp_cluster_get_used_length(c);
    bp_cluster_body_resize(c->body, used);
    for (uint64_t i = 0; i < used; i++) c->body->data[i] = rest_size ? rest[i % rest_size] : 0;
    std::vector<uint8_t> buffer(32772);
    for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
        bp_cluster_data_request_t q{buffer.data(), buffer.size(), i, 0, 0, 0};
        ml_error_stack *e = bp_cluster_get_blocklets_data(c, nullptr, set, nullptr, &q, 1);
        if (e != nullptr) {
            int32_t code = ml_error_stack_code(e);
            // An algorithm the library cannot decompress is passed on as it is.
            if (code != 6 && code != 5) abort();
            ml_error_stack_destroy(e);
        }
    }
    // Then every slot in one call, the buffers end to end in one block (the
    // batched reader, compressed elements decompressed in place): the same
    // codes, and a served request never reports more than its room.
    const uint32_t count = bp_cluster_get_blocklet_count(c);
    std::vector<bp_cluster_data_request_t> all(count);
    std::vector<uint64_t> room(count);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        bp_cluster_blocklet_t b;
        bp_cluster_get_blocklet(c, i, &b);
        room[i] = b.data_length > b.serialised_length ? b.data_length : b.serialised_length;
        total += room[i];
    }
    std::vector<uint8_t> block(total + 1);
    total = 0;
    for (uint32_t i = 0; i < count; i++) {
        all[i] = bp_cluster_data_request_t{block.data() + total, room[i], i, 0, 0, 0};
        total += room[i];
    }
    ml_error_stack *e = count == 0 ? nullptr : bp_cluster_get_blocklets_data(c, nullptr, set, nullptr, all.data(), count);
    if (e != nullptr) {
        int32_t code = ml_error_stack_code(e);
        if (code != 6 && code != 5) abort();
        ml_error_stack_destroy(e);
    }
    for (uint32_t i = 0; i < count; i++)
        if (all[i].returned_length > room[i]) abort();
    bp_cluster_destroy(c);
    return 0;
}
