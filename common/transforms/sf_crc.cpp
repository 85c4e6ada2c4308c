// CRC-32 and CRC-32C: slicing tables, the fast paths (ISA-L's folded CRC-32,
// the SSE4.2 CRC32 instruction), the combine operation, and the crc32 and
// crc32c registry records.
//
// Invariants: the tables are built at compile time and never change; each
// CRC's dispatch point picks its path from the effective feature mask at
// every lookup, so a test override takes effect at once and every path gives
// the value of the portable one.
#include "common/transforms/sf_crc.h"

#include <string.h>

#include <array>

#include <isa-l/crc.h>
#include <nmmintrin.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/sf_internal.h"

namespace {

using slicing_tables = std::array<std::array<uint32_t, 256>, 8>;

// Builds tables for a bit-reflected polynomial. t[0][i] is the effect of one byte i, and t[s][i]
// is that effect after s further zero bytes.
constexpr slicing_tables make_tables(uint32_t poly) {
    slicing_tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Eight single-bit steps. For i = 128, seven shifts bring the bit down to 1 and the eighth
        // turns it into poly, so t[0][128] == poly.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t[0][i] = c;
    }
    // Each table pushes the previous one through one more zero byte using t[0], which must
    // therefore be complete first.
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

// CRC-32C's tables first, then CRC-32's.
constexpr std::array<slicing_tables, 2> crc_tables = {make_tables(0x82F63B78), make_tables(0xEDB88320)};

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    // memcpy allows any alignment and avoids reading bytes through a uint32_t pointer.
    memcpy(&v, p, 4);
    return v;  // the tree builds for little-endian machines only
}

// Takes and returns the finished, complemented CRC, so calls chain: the result for one block is
// the crc argument for the next. Null data returns 0 and drops the crc passed in.
uint32_t slicing_update(const slicing_tables &t, uint32_t crc, const void *data, uint64_t length) {
    if (data == nullptr) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t c = ~crc;
    // Goes byte by byte until p is 4-byte aligned or the data runs out.
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
        --length;
    }
    auto word = [&](void) {
        c ^= load_le32(p);
        // The low byte of c comes first in the stream and has three more bytes after it, hence
        // t[3]; the top byte is last and uses t[0].
        c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
        p += 4;
    };
    while (length >= 32) {
        for (int i = 0; i < 8; ++i) word();
        length -= 32;
    }
    while (length >= 4) {
        word();
        length -= 4;
    }
    while (length-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return ~c;
}

uint32_t crc32_folded(uint32_t crc, const void *data, uint64_t length) {
    if (length == 0) return crc;
    return crc32_gzip_refl(crc, static_cast<const unsigned char *>(data), length);
}

// The target attribute permits the SSE4.2 intrinsics in this function alone, so callers must have
// checked use_crc32c_instruction first.
__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(uint32_t crc, const void *data,
                                                              uint64_t length) {
    if (length == 0) return crc;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t c = ~crc;
    // Any length: the instruction loop has no limit of its own.
    while (length >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
        p += 8;
        length -= 8;
    }
    // The CRC instruction leaves the upper 32 bits zero, so the narrowing loses nothing.
    uint32_t c32 = static_cast<uint32_t>(c);
    while (length-- > 0) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

bool use_folded_crc32() {
    uint32_t need = CPU_FEATURE_SSE | CPU_FEATURE_PCLMULQDQ;
    // Both features are required, so the masked value is compared with need and not merely with
    // zero.
    return (crypt_cpu_features() & need) == need;
}
bool use_crc32c_instruction() { return (crypt_cpu_features() & CPU_FEATURE_SSE42) != 0; }

// Zero is the finished CRC of an empty message, the starting value that the update functions
// expect.
void crc_initialise(void *context) { *static_cast<uint32_t *>(context) = 0; }
void crc32_table_block(void *context, const void *data, uint64_t length) {
    uint32_t *s = static_cast<uint32_t *>(context);
    // Without this check an empty block with a null pointer would reset the running CRC, because
    // slicing_update returns 0 for null data.
    if (length > 0) *s = ml_crc32_update(*s, data, length);
}
void crc32_folded_block(void *context, const void *data, uint64_t length) {
    uint32_t *s = static_cast<uint32_t *>(context);
    *s = crc32_folded(*s, data, length);
}
void crc32c_table_block(void *context, const void *data, uint64_t length) {
    uint32_t *s = static_cast<uint32_t *>(context);
    if (length > 0) *s = ml_crc32c_update(*s, data, length);
}
void crc32c_instruction_block(void *context, const void *data, uint64_t length) {
    uint32_t *s = static_cast<uint32_t *>(context);
    *s = crc32c_instruction(*s, data, length);
}
void crc32_retrieve(const void *context, uint8_t *digest) {
    ml_store_be32(digest, *static_cast<const uint32_t *>(context));
}
// The crc32c digest is the complement of the running value, unlike crc32's. An empty stream
// therefore gives FFFFFFFF, the first stored answer.
void crc32c_retrieve(const void *context, uint8_t *digest) {
    ml_store_be32(digest, ~*static_cast<const uint32_t *>(context));
}

const char *const crc32_answers[19] = {
#include "common/transforms/answers_crc32.inc"
};
const char *const crc32c_answers[19] = {
    "FFFFFFFF", "6F0A661C", "8CAA3B9F", "EF84D04D", "09C50B11", "E72EDCCA", "BECA8E79",
    "EDBD6815", "9F787F65", "1CF96D7C", "3E2FBCCF", "C9B4C048", "611910DA", "FD42862F",
    "F8ECDA0A", "5DBA2A82", "B885987E", "83B29979", "BC901DBF",
};
const char *crc32_answer(uint64_t test) { return crc32_answers[sg_answer_index(test)]; }
const char *crc32c_answer(uint64_t test) { return crc32c_answers[sg_answer_index(test)]; }

// Tests whichever record the current feature mask selects, so one run covers one path.
void crc32_check() {
    static const char input[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const signature_impl_t *impl = sf_crc32_impl_settled();
    uint32_t state;
    uint8_t digest[4];
    impl->initialise(&state);
    // The - 1 leaves out the string's terminating zero byte.
    impl->block(&state, input, sizeof(input) - 1);
    impl->retrieve(&state, digest);
    char text[9];
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    text[8] = '\0';
    if (strcmp(text, "171A3F5F") != 0) ML_FAIL("CRC %s does not match expected %s.", text, "171A3F5F");
}

// The two crc32 records differ only in their block function; state and digest have the same form
// in both. The crc32c pair below is built the same way.
const signature_impl_t crc32_table_impl = {
    SG_IMPL_MAGIC1, 4, sizeof(uint32_t), "crc32", "crc32: CRC32 algorithm.",
    crc_initialise, nullptr, crc32_table_block, crc32_retrieve, crc32_answer,
    crc32_check, nullptr, nullptr, SG_IMPL_MAGIC2,
};
const signature_impl_t crc32_folded_impl = {
    SG_IMPL_MAGIC1, 4, sizeof(uint32_t), "crc32", "crc32: CRC32 algorithm.",
    crc_initialise, nullptr, crc32_folded_block, crc32_retrieve, crc32_answer,
    crc32_check, nullptr, nullptr, SG_IMPL_MAGIC2,
};
const signature_impl_t crc32c_table_impl = {
    SG_IMPL_MAGIC1, 4, sizeof(uint32_t), "crc32c", "crc32c: CRC32 Castagnoli algorithm.",
    crc_initialise, nullptr, crc32c_table_block, crc32c_retrieve, crc32c_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
const signature_impl_t crc32c_instruction_impl = {
    SG_IMPL_MAGIC1, 4, sizeof(uint32_t), "crc32c", "crc32c: CRC32 Castagnoli algorithm.",
    crc_initialise, nullptr, crc32c_instruction_block, crc32c_retrieve, crc32c_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};

// zlib's GF(2) matrix method.
uint32_t gf2_times(const uint32_t *mat, uint32_t vec) {
    // mat[i] is the image of bit i, so the product is the XOR of the entries whose bit is set in
    // vec.
    uint32_t sum = 0;
    for (; vec != 0; vec >>= 1, ++mat)
        if (vec & 1) sum ^= *mat;
    return sum;
}
// Applying an operator twice doubles the number of zero bits it stands for. square and mat must be
// different arrays, since every entry reads the whole of mat.
void gf2_square(uint32_t *square, const uint32_t *mat) {
    for (int n = 0; n < 32; ++n) square[n] = gf2_times(mat, mat[n]);
}

}  // namespace

uint32_t ml_crc32_update(uint32_t crc, const void *data, uint64_t length) {
    return slicing_update(crc_tables[1], crc, data, length);
}
uint32_t ml_crc32c_update(uint32_t crc, const void *data, uint64_t length) {
    return slicing_update(crc_tables[0], crc, data, length);
}

// Gives the CRC of two joined blocks from their separate CRCs. crc1 is advanced over length2 zero
// bytes and XORed with crc2; no data is needed, and the number of rounds grows with the bits of
// length2.
uint32_t ml_crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t length2) {
    if (length2 == 0) return crc1;
    uint32_t even[32], odd[32];
    // The operator for one zero bit: bit 0 turns into the polynomial and bit n moves down to n -
    // 1.
    odd[0] = 0xEDB88320;
    uint32_t row = 1;
    for (int n = 1; n < 32; ++n) {
        odd[n] = row;
        row <<= 1;
    }
    gf2_square(even, odd);  // two zero bits
    gf2_square(odd, even);  // four zero bits
    // The first squaring here reaches eight zero bits, one byte, and each later one doubles that.
    // For length2 = 5 the one-byte operator is applied, the two-byte one skipped and the four-byte
    // one applied.
    do {
        gf2_square(even, odd);
        if (length2 & 1) crc1 = gf2_times(even, crc1);
        length2 >>= 1;
        if (length2 == 0) break;
        gf2_square(odd, even);
        if (length2 & 1) crc1 = gf2_times(odd, crc1);
        length2 >>= 1;
    } while (length2 != 0);
    return crc1 ^ crc2;
}

// Null data gives 0 whatever crc was passed, while an empty non-null block keeps crc.
uint32_t sf_crc32_update(uint32_t crc, const void *data, uint64_t length) {
    if (data == nullptr || length == 0) return data == nullptr ? 0 : crc;
    return use_folded_crc32() ? crc32_folded(crc, data, length) : ml_crc32_update(crc, data, length);
}
uint32_t sf_crc32c_update(uint32_t crc, const void *data, uint64_t length) {
    if (data == nullptr || length == 0) return data == nullptr ? 0 : crc;
    return use_crc32c_instruction() ? crc32c_instruction(crc, data, length)
                                    : ml_crc32c_update(crc, data, length);
}

uint32_t sf_crc32_block(const void *data, uint64_t length) {
    if (length == 0) return 0;
    return sf_crc32_update(0, data, length);
}
// Complements the result so that it equals the value crc32c_retrieve stores, including FFFFFFFF
// for no data.
uint32_t sf_crc32c_block(const void *data, uint64_t length) {
    if (length == 0) return ~uint32_t{0};
    return ~sf_crc32c_update(0, data, length);
}

// The choice is made at this call. A record already obtained keeps its own path, since its block
// function does not look at the mask again.
const signature_impl_t *sf_crc32_impl_settled() {
    return use_folded_crc32() ? &crc32_folded_impl : &crc32_table_impl;
}
const signature_impl_t *sf_crc32c_impl_settled() {
    return use_crc32c_instruction() ? &crc32c_instruction_impl : &crc32c_table_impl;
}
