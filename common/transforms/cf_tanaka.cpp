// Sparse-bitmap (Tanaka) coder: Golomb-Rice codes of zero runs, with bit
// tests on the coded form and bit sets that re-code only the run they split
// (or the whole bitmap when the parameter changes). Every read of a coded
// form is bounded by its header's coded length and the bytes present.
#include "common/transforms/cf_tanaka.h"

#include <math.h>
#include <string.h>

#include "common/containers/array.h"
#include "common/containers/bitstream.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/rope.h"

namespace {

// The coded length in the header counts these bits too, so the first code starts at bit 128 and a
// bitmap without one bits codes to exactly 128.
constexpr uint64_t HEADER_BITS = 128;

// Stored as four u32 but held as 64-bit values, so that sums and shifts on them are done without
// 32-bit wrap.
struct header {
    uint64_t coded_bits;
    uint64_t bitmap_bits;
    uint64_t ones;
    uint64_t k;
};

header read_header(const uint8_t *p) {
    return {ml_load_be32(p), ml_load_be32(p + 4), ml_load_be32(p + 8), ml_load_be32(p + 12)};
}

void write_header(uint8_t *p, const header &h) {
    ml_store_be32(p, h.coded_bits);
    ml_store_be32(p + 4, h.bitmap_bits);
    ml_store_be32(p + 8, h.ones);
    ml_store_be32(p + 12, h.k);
}

// Quotient zeros, the closing one bit and k remainder bits: z = 13 with k = 2 takes 3 + 1 + 2 = 6
// bits. Both encoders size their output with this, so it must agree with write_code bit for bit.
uint64_t code_bits(uint64_t z, uint64_t k) { return (z >> k) + 1 + k; }

// Writes the code of z at the stream's position (the bits under the
// quotient are zero already).
void write_code(bitstream *s, uint64_t z, uint64_t k) {
    // The quotient zeros are only skipped over, so the caller must have cleared the buffer. For z
    // = 13 and k = 2 this skips 3 bits, writes the one bit, then the remainder 1 as 1, 0, which
    // gives 000110.
    bitstream_skip(s, z >> k);
    bitstream_write_bit(s, 1);
    for (uint64_t j = 0; j < k; ++j) bitstream_write_bit(s, static_cast<int>((z >> j) & 1));
}

bool bit_of(const uint8_t *bitmap, uint64_t i) { return (bitmap[i / 8] >> (7 - i % 8)) & 1; }

// Codes the runs (zero counts before each one bit) into the rope; false
// (the rope untouched) when the form would not be valid.
bool encode_runs(const uint64_t *runs, uint64_t count, uint64_t bitmap_bits, uint64_t k,
                 rope *out) {
    // The full size is summed before the rope is resized, so a refusal leaves the old codes in
    // place.
    uint64_t bits = HEADER_BITS;
    for (uint64_t i = 0; i < count; ++i) bits += code_bits(runs[i], k);
    if (bits >= bitmap_bits) return false;
    const uint64_t bytes = (bits + 7) / 8;
    rope_resize(out, bytes);
    auto *o = reinterpret_cast<uint8_t *>(rope_data(out));
    // Clears the previous codes: write_code does not write its quotient zeros, and the padding
    // after the last code must be zero as well.
    memset(o, 0, bytes);
    bitstream s;
    bitstream_init_buffer(&s, o, bytes, bits);
    bitstream_seek(&s, HEADER_BITS);
    for (uint64_t i = 0; i < count; ++i) write_code(&s, runs[i], k);
    write_header(o, {bits, bitmap_bits, count, k});
    return true;
}

// Reads the codes of a checked form into runs; false when a code runs past
// the coded bits.
bool decode_runs(const uint8_t *coded, const header &h, array *runs) {
    bitstream s;
    // The byte count comes from the header; checked_header has already held it against the rope's
    // length.
    bitstream_init_buffer(&s, const_cast<uint8_t *>(coded), (h.coded_bits + 7) / 8, h.coded_bits);
    bitstream_seek(&s, HEADER_BITS);
    uint64_t zeros = 0;
    while (bitstream_get_position(&s) < h.coded_bits) {
        if (bitstream_read_bit(&s) == 0) {
            // Each zero bit stands for 2^k zeros of the run, gathered until the one bit arrives.
            // With k = 2, 000110 gives 12 here and the remainder adds 1, so z = 13.
            zeros += uint64_t{1} << h.k;
            continue;
        }
        if (h.coded_bits - bitstream_get_position(&s) < h.k) return false;
        uint64_t r = 0;
        for (uint64_t j = 0; j < h.k; ++j) r |= uint64_t(bitstream_read_bit(&s)) << j;
        uint64_t z = zeros + r;
        array_append(runs, &z);
        zeros = 0;
    }
    return true;
}

// The checks that make a coded form safe to walk; fatal texts as given.
bool checked_header(const rope *coded, header *h) {
    // Must come before read_header, which reads 16 bytes whatever the length.
    if (rope_length(coded) < CF_TANAKA_HEADER_BYTES) {
        ML_FAIL("Stream too short.");
        return false;
    }
    *h = read_header(reinterpret_cast<const uint8_t *>(rope_data(coded)));
    // The limit on k keeps the shifts by k in range, and the limit on coded_bits keeps the walks
    // inside the rope's bytes.
    if (h->k > 31 || h->coded_bits >= h->bitmap_bits || h->coded_bits > rope_length(coded) * 8) {
        ML_FAIL("Sanity checks.");
        return false;
    }
    return true;
}

// Replaces the rope's content with the plain bitmap of the runs, bit set.
void make_plain(rope *coded, const array *runs, uint64_t bitmap_bits, uint64_t bit) {
    // The runs live in their own array, so the bitmap is built in a separate buffer, and the
    // rope's old content is replaced only when that is complete.
    const uint64_t bytes = bitmap_bits / 8;
    auto *plain = static_cast<uint8_t *>(mb_allocate(bytes == 0 ? 1 : bytes));
    memset(plain, 0, bytes == 0 ? 1 : bytes);
    uint64_t at = 0;
    for (uint64_t i = 0; i < array_get_length(runs); ++i) {
        at += *static_cast<const uint64_t *>(array_get(runs, i));
        if (at < bitmap_bits) plain[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
        ++at;
    }
    if (bit < bitmap_bits) plain[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    rope_set_bytes(coded, plain, bytes);
    mb_free(plain);
}

}  // namespace

// Rounds up the base-2 logarithm of the ratio below. One bit in 8192 gives about 3942, whose
// logarithm 11.94 becomes k = 12; half ones give about -0.53, which becomes 0. A density that is
// too high is an ordinary -1, without a report.
int cf_tanaka_parameter(uint64_t ones, uint64_t bits) {
    if (bits == 0) {
        ML_FAIL("Total bits to compress is 0!");
        return -1;
    }
    // An empty count is treated as a single one bit, because a density of 0 would divide by log(1)
    // = 0.
    double p = ones == 0 ? 1.0 / static_cast<double>(bits)
                         : static_cast<double>(ones) / static_cast<double>(bits);
    // A bitmap of all ones leaves here, before log(0).
    if (p >= 1.0) return -1;
    double k = ceil(log(-0.48121182505960336 / log(1.0 - p)) / 0.6931471805599453);
    if (k < 0) return -1;
    // Bit counts that fit the header's u32 stay within the limit: one bit in 2^32 gives about
    // 30.95, rounded up to 31.
    if (k > 31) {
        ML_FAIL("M is out of bounds!");
        return -1;
    }
    return static_cast<int>(k);
}

// Makes two passes over the bitmap, one to size the codes and one to write them. The output is
// cleared between the two, so it must not overlap the bitmap.
bool cf_tanaka_compress(const void *bitmap, uint64_t length, void *out, uint64_t capacity,
                        uint64_t *out_length) {
    // The largest length gives 0xFFFFFBF8 bits, which still fits the header's u32 fields.
    if (length > CF_TANAKA_MAX_BYTES) {
        ML_FAIL("Block too large.");
        return false;
    }
    *out_length = 0;
    if (length == 0 || capacity < CF_TANAKA_HEADER_BYTES) return false;
    const auto *in = static_cast<const uint8_t *>(bitmap);
    const uint64_t bits = length * 8;
    uint64_t ones = 0;
    for (uint64_t i = 0; i < length; ++i) ones += static_cast<uint64_t>(__builtin_popcount(in[i]));
    int k = cf_tanaka_parameter(ones, bits);
    if (k < 0) return false;
    // Size first: nothing is written for a form that would not be valid.
    uint64_t coded = HEADER_BITS;
    uint64_t last = 0;  // bit after the previous one
    for (uint64_t byte = 0; byte < length; ++byte) {
        // Zero bytes can be skipped because a run is measured as i - last, from positions and not
        // by counting.
        if (in[byte] == 0) continue;
        for (uint64_t i = byte * 8; i < byte * 8 + 8; ++i) {
            if (!bit_of(in, i)) continue;
            coded += code_bits(i - last, static_cast<uint64_t>(k));
            last = i + 1;
        }
        // Stops at the first byte that makes the form too long instead of sizing the rest.
        if (coded >= bits || coded > capacity * 8) return false;
    }
    // Needed for a bitmap with no one bits, where the check inside the loop is not reached: 16
    // zero bytes give 128 coded bits against 128 and are refused.
    if (coded >= bits || coded > capacity * 8) return false;
    auto *o = static_cast<uint8_t *>(out);
    // Clears the whole capacity, not just the coded bytes, so all of it must be writable.
    memset(o, 0, capacity);
    bitstream s;
    bitstream_init_buffer(&s, o, capacity, capacity * 8);
    bitstream_seek(&s, HEADER_BITS);
    last = 0;
    for (uint64_t byte = 0; byte < length; ++byte) {
        if (in[byte] == 0) continue;
        for (uint64_t i = byte * 8; i < byte * 8 + 8; ++i) {
            if (!bit_of(in, i)) continue;
            write_code(&s, i - last, static_cast<uint64_t>(k));
            last = i + 1;
        }
    }
    write_header(o, {coded, bits, ones, static_cast<uint64_t>(k)});
    *out_length = (coded + 7) / 8;
    return true;
}

bool cf_tanaka_decompress(const void *coded, uint64_t length, void *out, uint64_t out_length) {
    if (length < CF_TANAKA_HEADER_BYTES) return false;
    const auto *in = static_cast<const uint8_t *>(coded);
    const header h = read_header(in);
    // The length must be exactly the coded bits rounded up to bytes. Each one bit costs at least
    // one coded bit, so a larger count of ones cannot be true. Refusals here are plain results
    // without a report.
    if (length != (h.coded_bits + 7) / 8 || h.k > 31 || h.coded_bits >= h.bitmap_bits ||
        h.coded_bits < h.ones) {
        return false;
    }
    auto *o = static_cast<uint8_t *>(out);
    // Zeros after the last one bit are not coded; they come from this clearing. A later refusal
    // can leave the output partly filled.
    memset(o, 0, out_length);
    const uint64_t out_bits = out_length * 8;
    const uint64_t step = uint64_t{1} << h.k;
    bitstream s;
    bitstream_init_buffer(&s, const_cast<uint8_t *>(in), length, h.coded_bits);
    bitstream_seek(&s, HEADER_BITS);
    uint64_t at = 0;
    while (bitstream_get_position(&s) < h.coded_bits) {
        if (bitstream_read_bit(&s) == 0) {
            // at does not pass out_bits, so the subtraction cannot wrap.
            if (out_bits - at < step) return false;
            at += step;
            continue;
        }
        if (h.coded_bits - bitstream_get_position(&s) < h.k) return false;
        uint64_t r = 0;
        for (uint64_t j = 0; j < h.k; ++j) r |= uint64_t(bitstream_read_bit(&s)) << j;
        // The one bit needs a place of its own after the r zeros, hence r + 1.
        if (out_bits - at < r + 1) return false;
        at += r;
        o[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
        ++at;
    }
    return true;
}

bool cf_tanaka_test_bit(const rope *coded, uint64_t bit) {
    header h{};
    if (!checked_header(coded, &h)) return false;
    if (bit >= h.bitmap_bits) {
        ML_FAIL("Bit is not in stream.");
        return false;
    }
    bitstream s;
    bitstream_init_rope(&s, const_cast<rope *>(coded), h.coded_bits);
    bitstream_seek(&s, HEADER_BITS);
    const uint64_t step = uint64_t{1} << h.k;
    // Counts down the distance from the current place in the bitmap to the wanted bit. With k = 2
    // and the code 000110, bit 13 goes 13, 9, 5, 1 and equals the remainder 1, so it is set.
    uint64_t index = bit;
    while (bitstream_get_position(&s) < h.coded_bits) {
        if (bitstream_read_bit(&s) == 0) {
            // The run has at least step more zeros, so the bit is one of them and the rest of the
            // code need not be read.
            if (index < step) return false;
            index -= step;
            continue;
        }
        if (h.coded_bits - bitstream_get_position(&s) < h.k) {
            ML_FAIL("Unexpected EOS.");
            return false;
        }
        uint64_t r = 0;
        for (uint64_t j = 0; j < h.k; ++j) r |= uint64_t(bitstream_read_bit(&s)) << j;
        if (index < r) return false;
        if (index == r) return true;
        // Steps over the remaining zeros and the one bit, to the start of the next run.
        index -= r + 1;
    }
    return false;  // in the uncoded trailing zeros
}

bool cf_tanaka_set_bit(rope *coded, uint64_t bit, bool *plain) {
    *plain = false;
    if (cf_tanaka_test_bit(coded, bit)) return true;
    header h{};
    // A false from the bit test can also mean a refused form or index, so both are checked again
    // before the rope is changed.
    if (!checked_header(coded, &h) || bit >= h.bitmap_bits) return false;
    array *runs = array_create(sizeof(uint64_t));
    if (!decode_runs(reinterpret_cast<const uint8_t *>(rope_data(coded)), h, runs)) {
        array_destroy(runs);
        ML_FAIL("Unexpected EOS.");
        return false;
    }
    // Split the run that holds the bit, or code one more run after the last.
    uint64_t at = 0;
    uint64_t n = array_get_length(runs);
    uint64_t j = 0;
    for (; j < n; ++j) {
        uint64_t z = *static_cast<uint64_t *>(array_get(runs, j));
        // at + z is the place of the run's one bit. With bits 100 and 3000 set, setting 101 meets
        // at = 101 and z = 2899, which splits into 0 and 2898; the two parts and the new one bit
        // add up to z.
        if (bit < at + z) {
            uint64_t i = bit - at;
            uint64_t after = z - i - 1;
            array_set(runs, j, &i);
            array_insert(runs, j + 1, &after);
            break;
        }
        at += z + 1;
    }
    // The bit lies in the uncoded trailing zeros: with the last one bit at 3000, at is 3001 and
    // setting 3005 appends a run of 4.
    if (j == n) {
        uint64_t i = bit - at;
        array_append(runs, &i);
    }
    // Counted from the runs and not taken from the header. The rope is then coded again from all
    // the runs, even when k stays the same.
    const uint64_t ones = array_get_length(runs);
    int k = cf_tanaka_parameter(ones, h.bitmap_bits);
    if (k < 0 || !encode_runs(static_cast<const uint64_t *>(array_get_data(runs)), ones,
                              h.bitmap_bits, static_cast<uint64_t>(k), coded)) {
        // The coded form cannot hold this bitmap: back to the plain bytes.
        make_plain(coded, runs, h.bitmap_bits, bit);
        *plain = true;
    }
    array_destroy(runs);
    return false;
}

const char *cf_tanaka_name() { return "Tanaka"; }

const char *cf_tanaka_description() { return "Sparse Bitmap Tanaka"; }
