// Fuzz harness: a B+ tree header (84 bytes) and a node block decoded
// against it. A decode either fails or gives a header and a node that pass
// their checks and encode back to the same bytes (the
// node's unused padding aside).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/disk/bplustree_node.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/sf_md5.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < BPLUSTREE_HEADER_SIZE + 8) return 0;
    bplustree_header h{};
    uint32_t magic = 0;
    uint32_t node_size = 64u << (data[84] % 6);  // 64 .. 2048
    ml_error_stack *e = bplustree_read_header(&h, data, BPLUSTREE_HEADER_SIZE, node_size,
                                              data[85] & 1, "fuzz", nullptr, &magic);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        return 0;
    }
    uint8_t again[BPLUSTREE_HEADER_SIZE];
    bplustree_write_header(&h, h.clean, again, sizeof again);
    if (memcmp(again + 4, data + 4, BPLUSTREE_HEADER_SIZE - 4) != 0) abort();
    // The node: the rest of the input, padded to the node size; the last
    // byte of the prefix chooses whether to seal it with a valid digest.
    std::vector<uint8_t> block(node_size, 0);
    size_t n = std::min<size_t>(size - 86, node_size);
    memcpy(block.data(), data + 86, n);
    if (data[85] & 2) sf_md5_digest(block.data(), node_size - 16, block.data() + node_size - 16);
    uint32_t level = 1 + data[85] % 3;
    bplustree_node node;
    e = bplustree_node_deserialise(&h, level, h.root != 0 ? h.root : 1, block.data(), node_size,
                                   1000, &node);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        return 0;
    }
    std::vector<uint8_t> out(node_size);
    bplustree_node_serialise(&h, &node, out.data(), node_size);
    // The element area encodes back the same (the padding after it is not
    // checked on reading, so it may differ).
    size_t used = 24 + node.elements.size() * (h.key_width + 12 + (level == 1 ? h.user_length : 0));
    if (memcmp(out.data(), block.data(), used) != 0) abort();
    return 0;
}
