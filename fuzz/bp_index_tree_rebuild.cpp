// Fuzz harness: inserting arbitrary cycle headers (mask bit count and mask,
// as a normalised header holds them, cycle numbers distinct as block
// numbers are) into a one-cycle tree and rebuilding always ends in a tree
// that passes the full check and whose owner walk answers every key.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/store/index/bp_index_mask.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "common/runtime/ml_assertion.h"
#include "fuzz/bp_index_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bp_index_fuzz::settings() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_settings_t *settings = bp_index_fuzz::settings();
    if (size < 1) return 0;
    // Byte 0: how many cycles exist (1..64); then 9 bytes per header:
    // bit count (mod 33), mask; a header whose bit count byte has bit 7 set
    // is unreadable and not inserted.
    uint32_t cycles = data[0] % 64 + 1;
    bp_index_tree *tree = bp_index_tree_create(nullptr, settings, "/nonexistent/");
    bp_index_tree_build(tree, 1);
    size_t at = 1;
    for (uint32_t n = 0; n < cycles; n++) {
        if (at + 9 > size) break;
        uint8_t b = data[at];
        uint64_t mask = 0;
        memcpy(&mask, data + at + 1, 8);
        at += 9;
        if (b & 0x80) continue;
        uint32_t bits = b % 33;
        bp_index_tree_insert_cycle(tree, n, bits, bp_index_mask_apply(mask, bits), n);
    }
    if (bp_index_tree_get_cycle_count(tree) < cycles) bp_index_tree_insert_cycle(tree, cycles - 1, 0, 0, 0);
    bp_index_tree_rebuild(tree, nullptr);
    bp_index_tree_check(tree, ML_CHECK_THOROUGH);
    uint32_t count = bp_index_tree_get_cycle_count(tree);
    if (count != cycles) abort();
    for (uint64_t k = 0; k < 256; k++) {
        uint64_t key = (k * 0x9E3779B97F4A7C15ull) ^ (k << 56);
        uint32_t c = bp_index_tree_get_owner(tree, key);
        if (c >= count || !bp_index_tree_cycle_owns(tree, c, key)) abort();
    }
    bool ordered = false;
    bp_index_tree_apply_order(tree, bp_index_tree_get_order(tree, &ordered));
    bp_index_tree_destroy(tree);
    return 0;
}
