// Fuzz harness: index_tree.dat images. The reader either refuses the bytes
// (not loaded, an empty tree) or yields a tree that passes the full check
// and whose owner walk answers every key with a cycle that owns it; bytes
// given a valid digest reach the parser.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "blockpool/store/index/bp_index_tree.h"
#include "common/runtime/ml_assertion.h"
#include "common/transforms/sf_md5.h"
#include "fuzz/bp_index_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bp_index_fuzz::settings() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_settings_t *settings = bp_index_fuzz::settings();
    if (size > 1 << 16) return 0;
    // The first byte chooses whether the digest is made good.
    bool seal = size > 0 && (data[0] & 1);
    std::vector<uint8_t> image(data + (size > 0), data + size);
    if (seal && image.size() >= 16) sf_md5_digest(image.data(), image.size() - 16, &image[image.size() - 16]);
    bp_index_tree *tree = bp_index_tree_create(nullptr, settings, "/nonexistent/");
    bool loaded = bp_index_tree_load_image(tree, nullptr, image.data(), image.size());
    if (loaded) {
        bp_index_tree_check(tree, ML_CHECK_THOROUGH);
        uint32_t n = bp_index_tree_get_cycle_count(tree);
        for (uint64_t k = 0; k < 64; k++) {
            uint64_t key = (k * 0x9E3779B97F4A7C15ull) ^ (k << 58);
            uint32_t c = bp_index_tree_get_owner(tree, key);
            if (c >= n || !bp_index_tree_cycle_owns(tree, c, key)) abort();
        }
    } else if (bp_index_tree_get_cycle_count(tree) != 0) {
        abort();
    }
    bp_index_tree_destroy(tree);
    return 0;
}
