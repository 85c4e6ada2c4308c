// Blocklets from a peer or a store: a serialised blocklet hash and a forged
// compressed blocklet (claimed length, then the compressed bytes) must give
// an error or false, never an assertion or an allocation from the forged
// lengths. Input: claimed length (u32 LE), then the block; the first bytes
// also go through the hash deserialise.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {
void finish() {
    compress_finalise();
    usebanks_finalise();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    usebanks_initialise(0, MB_NO_LIMIT);
    compress_initialise();
    atexit(finish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_blocklet_hash h;
    uint64_t used = 0;
    if (ml_error_stack *e = bp_blocklet_hash_deserialise(&h, data, size, &used))
        ml_error_stack_destroy(e);
    else if (used > size || used != bp_blocklet_hash_width(&h) + 1)
        abort();
    if (size < 5) return 0;
    uint32_t length = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                      uint32_t(data[3]) << 24;
    const uint8_t *block = data + 4;
    const uint64_t block_length = size - 4;
    if (block_length == 0 || block_length > length) return 0;
    bp_parsed_blocklet b;
    if (ml_error_stack *e = bp_parsed_blocklet_try_initialise(&b, block, length, block_length, length,
                                                              length, BP_PARSED_BLOCKLET_COMPRESSED,
                                                              0, 0, nullptr, 16)) {
        ml_error_stack_destroy(e);
        return 0;
    }
    signature_t *sg = sg_create(SG_MD5);
    bp_parsed_blocklet_verify_hash(nullptr, &b, sg, true);
    sg_destroy(sg);
    static uint8_t zeros[1 << 16];
    if (length <= sizeof zeros) {
        bool equal = false;
        if (ml_error_stack *e = bp_parsed_blocklet_compare_data(&b, zeros, &equal))
            ml_error_stack_destroy(e);
    }
    return 0;
}
