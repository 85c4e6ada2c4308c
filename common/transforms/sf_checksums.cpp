// The small checksums of the registry: adler (zlib's Adler-32), fle
// (Fletcher check bytes), ipc (Internet checksum), len (byte count), chktq1
// (multiply-add) and the byte sums sum1, sum2 and sum4.
//
// Invariants: every state is a few plain integers that any block split
// leaves the same; digests are written most significant byte first (fle:
// Y then X).
#include <string.h>

#include <zlib.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/transforms/sf_internal.h"

namespace {

// ---- adler ----
void adler_initialise(void *c) { *static_cast<uint32_t *>(c) = static_cast<uint32_t>(adler32(0, nullptr, 0)); }
// The state is zlib's running value, so each call continues from the last one.
void adler_block(void *c, const void *data, uint64_t length) {
    uint32_t *s = static_cast<uint32_t *>(c);
    const Bytef *p = static_cast<const Bytef *>(data);
    while (length > 0) {
        // zlib takes the length as a 32-bit uInt, so longer blocks go in pieces of at most 1 GiB;
        // a 5 GiB block takes five calls.
        uInt n = length > 0x40000000 ? 0x40000000 : static_cast<uInt>(length);
        *s = static_cast<uint32_t>(adler32(*s, p, n));
        p += n;
        length -= n;
    }
}
void adler_retrieve(const void *c, uint8_t *d) { ml_store_be_n(d, *static_cast<const uint32_t *>(c), 4); }
const char *const adler_answers[19] = {
#include "common/transforms/answers_adler.inc"
};
// The table follows the shared test numbering, so its 19 entries must keep their order.
const char *adler_answer(uint64_t t) { return adler_answers[sg_answer_index(t)]; }

// ---- fle ----
struct fle_state {
    // Both are below 255 between blocks, which the bound in fle_block relies on.
    uint32_t s1, s2;
};
void fle_initialise(void *c) { *static_cast<fle_state *>(c) = {0, 0}; }
void fle_block(void *c, const void *data, uint64_t length) {
    fle_state *s = static_cast<fle_state *>(c);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t s1 = s->s1, s2 = s->s2;
    while (length > 0) {
        // 256 bytes keep both sums far below 2^32 before reducing.
        uint64_t n = length > 256 ? 256 : length;
        for (uint64_t i = 0; i < n; ++i) {
            s1 += p[i];
            s2 += s1;
        }
        // At worst s2 starts at 254, gains 256 * 254 from the old s1 and 255 * 32896 from the new
        // bytes, which is 8453758 and far from overflow. Reducing late gives the same residues as
        // reducing after every byte.
        s1 %= 255;
        s2 %= 255;
        p += n;
        length -= n;
    }
    s->s1 = s1;
    s->s2 = s2;
}
// Derives two check bytes from the sums. For the single byte 0x61 both sums are 97, so x = 255 -
// 194 = 61 and y = 255 - 158 = 97, giving 613D as in the stored answers. Each check byte lies in
// 1..255, so an empty stream gives FFFF rather than zeros.
void fle_retrieve(const void *c, uint8_t *d) {
    const fle_state *s = static_cast<const fle_state *>(c);
    uint32_t x = 255 - ((s->s1 + s->s2) % 255);
    uint32_t y = 255 - ((s->s1 + x) % 255);
    d[0] = static_cast<uint8_t>(y);
    d[1] = static_cast<uint8_t>(x);
}

// ---- ipc ----
struct ipc_state {
    uint32_t odd;  // the next byte is at an odd stream position
    uint32_t sum;
};
void ipc_initialise(void *c) { *static_cast<ipc_state *>(c) = {0, 0}; }
void ipc_block(void *c, const void *data, uint64_t length) {
    ipc_state *s = static_cast<ipc_state *>(c);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = s->sum, odd = s->odd;
    for (uint64_t i = 0; i < length; ++i) {
        // Bytes at even stream positions are the high half of a 16-bit word and those at odd
        // positions the low half. Keeping odd in the state lets a block end in the middle of a
        // word.
        sum += odd ? p[i] : uint32_t{p[i]} << 8;
        // End-around carry. The sum is at most 0xFFFF + 0xFF00 = 0x1FEFF, so one fold is enough:
        // it becomes 0xFF00, with no second carry.
        if (sum & 0x10000) sum = (sum + 1) & 0xFFFF;
        odd ^= 1;
    }
    s->sum = sum;
    s->odd = odd;
}
// The complement is masked to the 16 bits in use. The single byte 0x61 sums to 0x6100 and yields
// 9EFF; an empty stream yields FFFF.
void ipc_retrieve(const void *c, uint8_t *d) { ml_store_be_n(d, ~static_cast<const ipc_state *>(c)->sum & 0xFFFF, 2); }

// ---- len ----
void len_initialise(void *c) { *static_cast<uint64_t *>(c) = 0; }
// Only the length counts, so the data pointer is never read.
void len_block(void *c, const void *, uint64_t length) {
    uint64_t *s = static_cast<uint64_t *>(c);
    // Unsigned addition wraps, so a total smaller than the old count means the 64-bit counter
    // overflowed.
    ML_ASSERT(*s + length >= *s, "Data stream is too long.");
    *s += length;
}
void len_retrieve(const void *c, uint8_t *d) { ml_store_be_n(d, *static_cast<const uint64_t *>(c), 8); }

// ---- chktq1 ----
void chktq1_initialise(void *c) { *static_cast<uint32_t *>(c) = 0; }
void chktq1_block(void *c, const void *data, uint64_t length) {
    uint32_t *s = static_cast<uint32_t *>(c);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t v = *s;
    // The added 1 makes zero bytes count: from state 0, one zero byte gives 1. The bytes 61 62 63
    // give 98, then 393, then 1279, which is the stored 04FF. v stays below 2^16, so 3 * v cannot
    // overflow.
    for (uint64_t i = 0; i < length; ++i) v = (3 * v + p[i] + 1) & 0xFFFF;
    *s = v;
}
void chktq1_retrieve(const void *c, uint8_t *d) { ml_store_be_n(d, *static_cast<const uint32_t *>(c), 2); }

// ---- sums ----
void sum_initialise(void *c) { *static_cast<uint64_t *>(c) = 0; }
// Shared by sum1, sum2 and sum4. The full 64-bit total is kept and only the retrieve step narrows
// it, which is exact because 2^8, 2^16 and 2^32 all divide 2^64.
void sum_block(void *c, const void *data, uint64_t length) {
    uint64_t *s = static_cast<uint64_t *>(c);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t v = *s;
    for (uint64_t i = 0; i < length; ++i) v += p[i];
    *s = v;
}
void sum1_retrieve(const void *c, uint8_t *d) { ml_store_be_n(d, *static_cast<const uint64_t *>(c), 1); }
void sum2_retrieve(const void *c, uint8_t *d) { ml_store_be_n(d, *static_cast<const uint64_t *>(c), 2); }
void sum4_retrieve(const void *c, uint8_t *d) { ml_store_be_n(d, *static_cast<const uint64_t *>(c), 4); }

// Stored answers: test -> sum4, chktq1, ipc, fle.
const char *const own_answers[19][4] = {
    {"00000000", "0000", "FFFF", "FFFF"}, {"00000031", "0032", "CEFF", "319D"},
    {"00000063", "00C9", "CECD", "9408"}, {"00000096", "028F", "9BCD", "2B3E"},
    {"000000CA", "07E2", "9B99", "F53F"}, {"000000FF", "17DC", "6699", "F50A"},
    {"00000135", "47CB", "6663", "2C9D"}, {"0000016C", "D799", "2F63", "99F8"},
    {"000001A4", "8704", "2F2B", "3F1B"}, {"000001DD", "9546", "F62A", "1E03"},
    {"00000061", "0062", "9EFF", "613D"}, {"00000126", "04FF", "3B9D", "4C8C"},
    {"00000B1F", "1B55", "7164", "FCD8"}, {"00000585", "6871", "195C", "90E4"},
    {"000016F8", "7E74", "866A", "A050"}, {"0000150B", "FDBB", "7F60", "0CD3"},
    {"00001068", "5D38", "AFD7", "E1A5"}, {"07F80000", "0000", "03FC", "2DD2"},
    {"05C81A40", "9500", "EBEB", "7364"},
};

const char *sum4_answer(uint64_t t) { return own_answers[sg_answer_index(t)][0]; }
// The shorter sums are the tail of sum4's text, so skipping hex digits selects them: 000016F8
// gives 16F8 here and F8 for sum1.
const char *sum2_answer(uint64_t t) { return own_answers[sg_answer_index(t)][0] + 4; }
const char *sum1_answer(uint64_t t) { return own_answers[sg_answer_index(t)][0] + 6; }
const char *chktq1_answer(uint64_t t) { return own_answers[sg_answer_index(t)][1]; }
const char *ipc_answer(uint64_t t) { return own_answers[sg_answer_index(t)][2]; }
const char *fle_answer(uint64_t t) { return own_answers[sg_answer_index(t)][3]; }
const char *len_answer(uint64_t t) {
    // Lengths in hex, in the same test order as own_answers; the last entry is 1000000 bytes.
    static const char *const texts[19] = {
        "0000000000000000", "0000000000000001", "0000000000000002", "0000000000000003",
        "0000000000000004", "0000000000000005", "0000000000000006", "0000000000000007",
        "0000000000000008", "0000000000000009", "0000000000000001", "0000000000000003",
        "000000000000001A", "000000000000000E", "0000000000000038", "000000000000003E",
        "0000000000000050", "0000000000100000", "00000000000F4240",
    };
    return texts[sg_answer_index(t)];
}

}  // namespace

// A const at namespace scope would otherwise have internal linkage, so extern keeps the record
// visible to other files. The digest size must equal what the retrieve function writes, and the
// state size must cover the type its functions cast to.
extern const signature_impl_t sf_adler_impl = {
    SG_IMPL_MAGIC1, 4, sizeof(uint32_t), "adler", "adler: Adler checksum (32-bits)",
    adler_initialise, nullptr, adler_block, adler_retrieve, adler_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_fle_impl = {
    SG_IMPL_MAGIC1, 2, sizeof(fle_state), "fle", "fle: Fletcher checksum (16-bits)",
    fle_initialise, nullptr, fle_block, fle_retrieve, fle_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_ipc_impl = {
    SG_IMPL_MAGIC1, 2, sizeof(ipc_state), "ipc", "ipc: Internet Protocol Checksum algorithm.",
    ipc_initialise, nullptr, ipc_block, ipc_retrieve, ipc_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_len_impl = {
    SG_IMPL_MAGIC1, 8, sizeof(uint64_t), "len", "len: Length signature (number of bytes).",
    len_initialise, nullptr, len_block, len_retrieve, len_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_chktq1_impl = {
    SG_IMPL_MAGIC1, 2, sizeof(uint32_t), "chktq1", "chktq1: Checksum algorithm one (16-bit multiply-add).",
    chktq1_initialise, nullptr, chktq1_block, chktq1_retrieve, chktq1_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
// The three sum records share state, initialise and block functions; they differ in digest width,
// retrieve and answer.
extern const signature_impl_t sf_sum1_impl = {
    SG_IMPL_MAGIC1, 1, sizeof(uint64_t), "sum1", "sum1: Sum of bytes mod 2^8.",
    sum_initialise, nullptr, sum_block, sum1_retrieve, sum1_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_sum2_impl = {
    SG_IMPL_MAGIC1, 2, sizeof(uint64_t), "sum2", "sum2: Sum of bytes mod 2^16.",
    sum_initialise, nullptr, sum_block, sum2_retrieve, sum2_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_sum4_impl = {
    SG_IMPL_MAGIC1, 4, sizeof(uint64_t), "sum4", "sum4: Sum of bytes mod 2^32.",
    sum_initialise, nullptr, sum_block, sum4_retrieve, sum4_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
