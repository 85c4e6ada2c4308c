// Fuzz harness: the replication source's check of a blocklet request
// against the menus it sent. The input is a script of 3-byte steps: the
// first byte's low two bits pick the step (0 a menu entry, 1 end of the
// menu (sent), 2 a confirmed menu (the oldest leaves), 3 an entry of the
// request); the next two bytes make the entry (hash byte, length, with the
// hash byte's low bits as the cluster), so that entries collide often.
// The request is checked at the end; whatever it accepts must name held
// entries exactly.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "blockpool/protocol/bp_bnp4_sent_menus.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/fuzz_transact.h"

namespace {

bp_parsed_blocklet entry(uint8_t h, uint8_t length) {
    bp_parsed_blocklet b{};
    uint8_t hash[16] = {h, uint8_t(h ^ 0x5A)};
    b.length = length;
    b.input_length = length;
    b.cluster = h & 3;
    bp_blocklet_hash_initialise(&b.hash, hash, sizeof hash);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_bnp4_sent_menus_t menus;
    std::vector<bp_parsed_blocklet> menu, request;
    uint32_t first = 0;
    for (size_t i = 0; i + 3 <= size && i < 3 * 4096; i += 3) {
        const bp_parsed_blocklet b = entry(data[i + 1], data[i + 2]);
        switch (data[i] & 3) {
        case 0:
            menu.push_back(b);
            break;
        case 1:
            first += uint32_t(menu.size());
            bp_bnp4_sent_menus_add(&menus, first - uint32_t(menu.size()), std::move(menu));
            menu.clear();
            break;
        case 2:
            bp_bnp4_sent_menus_pop(&menus);
            break;
        default:
            request.push_back(b);
            break;
        }
    }
    uint64_t held = 0;
    for (const bp_bnp4_sent_menu_t &m : menus.menus) held += m.entries.size();
    if (held != menus.entries || menus.by_key.size() != held) abort();
    std::vector<const bp_parsed_blocklet *> found;
    ml_error_stack *e = bp_bnp4_sent_menus_check(&menus, request.data(), request.size(), &found);
    if (e == nullptr) {
        if (request.empty() || request.size() > held || found.size() != request.size()) abort();
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i]->length != request[i].length || found[i]->cluster != request[i].cluster ||
                !bp_blocklet_hash_equal(&found[i]->hash, &request[i].hash))
                abort();
        }
    } else {
        if (!found.empty()) abort();
        ml_error_stack_destroy(e);
    }
    return 0;
}
