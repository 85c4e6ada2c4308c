// MD2 (RFC 1319) and its registry record.
//
// Invariants: fewer than 16 bytes buffered between calls; retrieval pads a
// copy. The check entry guards the permutation table and padding strings.
#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/transforms/sf_internal.h"

namespace {

// The permutation of 0..255 built from the digits of pi.
const uint8_t pi_perm[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Padding string i: i bytes of value i (string 0 is empty).
struct padding_strings {
    // Seventeen rows let the number of missing bytes, 1 to 16, index the table directly. Row 16
    // fills its whole width, so the strings have no terminator.
    uint8_t s[17][16];
};
// The value initialisation matters: the bytes after the first i of row i stay zero, and md2_check
// verifies them too.
constexpr padding_strings make_padding() {
    padding_strings p{};
    for (int i = 1; i <= 16; ++i)
        for (int k = 0; k < i; ++k) p.s[i][k] = static_cast<uint8_t>(i);
    return p;
}
const padding_strings padding = make_padding();

// There is no length counter because MD2 closes the message with its running checksum instead. The
// context holds no pointers, so md2_retrieve can copy it bytewise.
struct md2_context {
    uint8_t state[16];
    uint8_t checksum[16];
    uint8_t buffer[16];
    uint32_t buffered;
};

// Absorbs one 16-byte block into both the state and the checksum. The 48-byte work area holds the
// old state, the block and the XOR of the two.
void md2_transform(uint8_t state[16], uint8_t checksum[16], const uint8_t block[16]) {
    uint8_t x[48];
    for (int i = 0; i < 16; ++i) {
        x[i] = state[i];
        x[16 + i] = block[i];
        x[32 + i] = state[i] ^ block[i];
    }
    uint32_t t = 0;
    for (int j = 0; j < 18; ++j) {
        // t links the steps: each byte is changed by the table entry chosen by the byte before it,
        // and t carries over into the next round, so the order cannot be altered.
        for (int k = 0; k < 48; ++k) t = x[k] ^= pi_perm[t];
        // The mask keeps t a valid index into 256 entries: t = 250 in round 17 gives 267, which
        // becomes 11.
        t = (t + j) & 0xFF;
    }
    // Only the first third of the work area survives as the new state.
    memcpy(state, x, 16);
    // The chain starts from the last checksum byte left by the previous block, which makes the
    // checksum depend on block order.
    uint8_t l = checksum[15];
    for (int i = 0; i < 16; ++i) l = checksum[i] ^= pi_perm[block[i] ^ l];
}

// All zeros is the required start for state and checksum, and it also marks the buffer as empty.
void md2_initialise(void *context) { memset(context, 0, sizeof(md2_context)); }

void md2_block(void *context, const void *data, uint64_t length) {
    md2_context *c = static_cast<md2_context *>(context);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    sg_feed_blocks(c->buffer, c->buffered, 16, p, length,
                   [c](const uint8_t *b) { md2_transform(c->state, c->checksum, b); });
}

void md2_retrieve(const void *context, uint8_t *digest) {
    md2_context c;
    memcpy(&c, context, sizeof(c));
    // Padding is added even when the data ends on a block boundary: 5 buffered bytes get 11 bytes
    // of value 11, and 0 buffered get 16 of value 16. Either way the buffer ends up empty.
    uint32_t pad = 16 - c.buffered;
    md2_block(&c, padding.s[pad], pad);
    // The checksum is taken after the padding, which it must cover, and copied out because
    // md2_transform updates c.checksum while it absorbs this final block.
    uint8_t sum[16];
    memcpy(sum, c.checksum, 16);
    md2_block(&c, sum, 16);
    memcpy(digest, c.state, 16);
}

void md2_check() {
    for (int i = 0; i <= 16; ++i)
        for (int k = 0; k < 16; ++k)
            ML_ASSERT(padding.s[i][k] == (k < i ? i : 0), "Padding string array is bogus.");
    sg_check_table(pi_perm, 1, 256, 56100, "pi_perm has been corrupted.");
}

// Ordered by sg_answer_index: tests 0 to 16 first, then 100 and 101 in the last two places.
const char *const md2_answers[19] = {
#include "common/transforms/answers_md2.inc"
};
const char *md2_answer(uint64_t test) { return md2_answers[sg_answer_index(test)]; }

}  // namespace

extern const signature_impl_t sf_md2_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(md2_context), "md2",
    "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm",
    md2_initialise, nullptr, md2_block, md2_retrieve, md2_answer,
    md2_check, nullptr, nullptr, SG_IMPL_MAGIC2,
};
