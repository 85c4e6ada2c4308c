// Fuzz harness: compressed blocks as they arrive from a peer or a store.
// Even first bytes hand the rest to the dispatcher as it is (header parsing
// and checks); odd ones wrap the rest in a header with valid CRCs, so every
// algorithm byte reaches its decoder:
//   byte 0: bit 1 version (2 or 3), bit 2 with the body CRC
//   byte 1: algorithm byte; bytes 2-3: uncompressed length (big-endian)
// A decode either fails with an error stack or yields exactly the stated
// length; the destination is bounded here, never by the header alone.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "fuzz/fuzz_banks.h"

namespace {

constexpr uint64_t kBound = 1 << 20;

void decode(const uint8_t *block, size_t size) {
    uint64_t ulen = 0, stored = 0;
    ml_error_stack *e = compress_get_lengths(block, size, &ulen, &stored);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        ulen = 64;
    }
    uint64_t room = ulen < kBound ? ulen : kBound;
    std::vector<uint8_t> out(room + 1);
    uint64_t n = 0;
    e = compress_decompress_this(block, size, out.data(), room, &n);
    if (e != nullptr) {
        int32_t code = ml_error_stack_code(e);
        if (code < 1 || code > 5) __builtin_trap();
        ml_error_stack_destroy(e);
        return;
    }
    if (n != ulen || n > room) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        decode(data + 1, size - 1);
        return 0;
    }
    if (size < 4) return 0;
    uint32_t version = (data[0] & 2) ? 3 : 2;
    bool body_crc = (data[0] & 4) != 0;
    uint32_t alg = data[1];
    uint64_t ulen = (uint64_t{data[2]} << 8) | data[3];
    const uint8_t *body = data + 4;
    uint64_t blen = size - 4;
    if (ulen < blen) ulen = blen;  // the header check wants ulen >= body
    compress_header_t h;
    compress_header_initialise(&h, version, alg, 0);
    std::vector<uint8_t> src(ulen, 0);
    compress_header_fill(&h, version, alg != 0, false, body_crc, src.data(), ulen, body, blen);
    std::vector<uint8_t> block(32 + blen);
    compress_header_store(&h, block.data());
    compress_header_finalise(&h);
    if (blen != 0) memcpy(block.data() + 32, body, blen);
    decode(block.data(), block.size());
    return 0;
}
