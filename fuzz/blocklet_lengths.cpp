// Blocklet lengths from a peer: whatever min / mean / max the length check
// lets through, the parser and the blocklets pipeline must cut the data
// without an assertion, into blocklets that cover it exactly and respect the
// maximum. Input: parser selector (1 byte), min, mean, max (u32 LE each),
// boundary distance (u16 LE), then the data; every tenth data byte above 250
// also places a forced boundary there.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/blocklets.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 15) return 0;
    static const char *const names[] = {"Flex5-01", "Flex5-02", "Flex5-03", "Flex5-CK",
                                        "MD5",      "Fixed",    "Playback_Flex5"};
    const char *name = names[data[0] % 7];
    uint32_t v[3];
    memcpy(v, data + 1, 12);
    uint16_t distance;
    memcpy(&distance, data + 13, 2);
    data += 15;
    size -= 15;
    pf_entry entry = blocklet_parser_find_by_name(name);
    if (entry == nullptr || !blocklet_parser_is_available(entry)) return 0;
    ml_error_stack *e = blocklet_parser_check_lengths(entry, v[0], v[1], v[2]);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        return 0;
    }
    blocklet_parser *p = blocklet_parser_create(entry);
    bool fixed = strcmp(name, "Fixed") == 0;
    if (!fixed) {
        blocklet_parser_set_min(p, v[0]);
        blocklet_parser_set_max(p, v[2]);
    }
    blocklet_parser_set_mean(p, v[1]);
    const uint64_t max = blocklet_parser_get_max(p);
    std::vector<uint64_t> bounds;
    for (size_t i = 0; i < size; i += 10)
        if (data[i] > 250 && i != 0) bounds.push_back(i);
    blocklets *b = nullptr;
    e = blocklets_create(nullptr, p, 9, BLOCKLETS_MODE_SYNCHRONOUS, 64, 1, &b);
    if (e != nullptr) __builtin_trap();
    blocklets_parse(b, data, size, bounds.data(), bounds.size(), distance == 0 ? 1 : distance);
    uint64_t total = 0, length = 0;
    uint8_t hash[16];
    for (uint64_t n = 0; blocklets_get(b, n, &length, hash); ++n) {
        if (length == 0 || length > max) __builtin_trap();
        total += length;
    }
    if (total != size) __builtin_trap();
    blocklets_destroy(b);
    blocklet_parser_destroy(p);
    return 0;
}
