// RLC block method and RLC bitmap coder (formats in the header).
#include "common/transforms/cf_rlc.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

// ---- Block method -------------------------------------------------------

bool cf_rlc_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                     uint64_t *body_length) {
    if (length == 0) return false;
    const uint8_t *s = static_cast<const uint8_t *>(source);
    uint8_t *d = static_cast<uint8_t *>(destination);
    uint64_t out = 0;
    uint64_t i = 0;
    while (i < length) {
        uint8_t v = s[i];
        uint64_t n = 1;
        while (i + n < length && n < 255 && s[i + n] == v) ++n;
        i += n;
        if (v != 255 && n <= 2) {
            if (room - out < n) return false;
            d[out++] = v;
            if (n == 2) d[out++] = v;
        } else {
            if (room - out < 3) return false;
            d[out++] = 255;
            d[out++] = v;
            d[out++] = static_cast<uint8_t>(n);
        }
    }
    *body_length = out;
    return true;
}

bool cf_rlc_decompress(const void *body, uint64_t length, void *destination,
                       uint64_t uncompressed_length) {
    const uint8_t *b = static_cast<const uint8_t *>(body);
    uint8_t *d = static_cast<uint8_t *>(destination);
    uint64_t out = 0;
    uint64_t i = 0;
    while (i < length) {
        uint8_t c = b[i++];
        if (c == 255) {
            if (length - i < 2) return false;
            uint8_t v = b[i];
            uint8_t n = b[i + 1];
            i += 2;
            if (uncompressed_length - out < n) return false;
            memset(d + out, v, n);
            out += n;
        } else {
            if (out == uncompressed_length) return false;
            d[out++] = c;
        }
    }
    return out == uncompressed_length;
}

// ---- Bitmap coder -------------------------------------------------------

namespace {

// Bytes of the code for v (1, 3 or 5).
inline unsigned code_size(uint64_t v) { return v <= 253 ? 1 : v <= 0xFFFF ? 3 : 5; }

// Writes the code of v at out (room for code_size(v) bytes); answers its size.
unsigned put_code(uint8_t *out, uint64_t v) {
    if (v <= 253) {
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    if (v <= 0xFFFF) {
        out[0] = 254;
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v);
        return 3;
    }
    out[0] = 255;
    out[1] = static_cast<uint8_t>(v >> 24);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 8);
    out[4] = static_cast<uint8_t>(v);
    return 5;
}

// Reads one code at codes[*pos]; false when it is cut short or not minimal.
bool get_code(const uint8_t *codes, uint64_t length, uint64_t *pos, uint64_t *v) {
    uint64_t p = *pos;
    if (p >= length) return false;
    uint8_t c = codes[p];
    if (c <= 253) {
        *v = c;
        *pos = p + 1;
        return true;
    }
    if (c == 254) {
        if (length - p < 3) return false;
        uint64_t x = (uint64_t{codes[p + 1]} << 8) | codes[p + 2];
        if (x <= 253) return false;
        *v = x;
        *pos = p + 3;
        return true;
    }
    if (length - p < 5) return false;
    uint64_t x = (uint64_t{codes[p + 1]} << 24) | (uint64_t{codes[p + 2]} << 16) |
                 (uint64_t{codes[p + 3]} << 8) | codes[p + 4];
    if (x < 0xFFFF) return false;
    *v = x;
    *pos = p + 5;
    return true;
}

struct CodeWriter {
    uint8_t *out;
    uint64_t capacity;
    uint64_t length = 0;
    bool emit(uint64_t v) {
        if (v > 0xFFFFFFFFull) {
            ML_FAIL("Too many zeros!");
            return false;
        }
        unsigned n = code_size(v);
        if (length + n >= capacity) return false;
        length += put_code(out + length, v);
        return true;
    }
};

}  // namespace

bool cf_rlc_bitmap_compress(const void *bitmap, uint64_t length, void *output, uint64_t capacity,
                            uint64_t *output_length) {
    if (length > CF_RLC_BITMAP_MAX) {
        ML_FAIL("Block too large.");
        return false;
    }
    if (length == 0) return false;
    const uint8_t *b = static_cast<const uint8_t *>(bitmap);
    CodeWriter w{static_cast<uint8_t *>(output), capacity};
    uint64_t run = 0;
    for (uint64_t i = 0; i < length; ++i) {
        uint8_t x = b[i];
        if (x == 0) {
            run += 8;
            continue;
        }
        for (int bit = 7; bit >= 0; --bit) {
            if ((x >> bit) & 1) {
                if (!w.emit(run)) return false;
                run = 0;
            } else {
                ++run;
            }
        }
    }
    if (!w.emit(run)) return false;
    *output_length = w.length;
    return true;
}

bool cf_rlc_bitmap_decompress(const void *codes, uint64_t length, void *output,
                              uint64_t capacity, uint64_t *output_length) {
    const uint8_t *c = static_cast<const uint8_t *>(codes);
    if (length == 0) return false;
    // First pass: every code readable, and the size they describe. A code
    // is at most 0xFFFFFFFF and there are at most length codes, so the sum
    // stays far below 2^64 for any buffer that fits in memory.
    uint64_t pos = 0, sum = 0, count = 0;
    while (pos < length) {
        uint64_t v = 0;
        if (!get_code(c, length, &pos, &v)) return false;
        sum += v;
        ++count;
    }
    uint64_t bits = sum + count - 1;
    if (bits % 8 != 0 || bits / 8 > capacity) return false;
    uint64_t bytes = bits / 8;
    uint8_t *out = static_cast<uint8_t *>(output);
    if (bytes != 0) memset(out, 0, bytes);
    // Second pass: set the one bits.
    pos = 0;
    uint64_t bit = 0;
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t v = 0;
        if (!get_code(c, length, &pos, &v)) {
            ML_FAIL("Problem in size calculation.");
            return false;
        }
        bit += v;
        if (k + 1 < count) {
            if (bit >= bits) {
                ML_FAIL("Problem in size calculation.");
                return false;
            }
            out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (0x80u >> (bit % 8)));
            ++bit;
        }
    }
    if (bit != bits) {
        ML_FAIL("Problem in size calculation.");
        return false;
    }
    if (output_length != nullptr) *output_length = bytes;
    return true;
}

namespace {

// Finds the code whose run holds index: its offset and size in the coded
// bytes, its value, the index within the run (or at its one bit), and
// whether it is the final code. False (after the report) when the index is
// outside the coded bits or the codes cannot be read.
struct RunPosition {
    uint64_t offset;
    uint64_t end;
    uint64_t value;
    uint64_t index;
    bool last;
};

bool find_run(const rope *coded, uint64_t index, RunPosition *rp) {
    const uint8_t *c = reinterpret_cast<const uint8_t *>(rope_data(coded));
    uint64_t length = rope_length(coded);
    uint64_t pos = 0;
    while (pos < length) {
        uint64_t start = pos;
        uint64_t v = 0;
        if (!get_code(c, length, &pos, &v)) break;
        bool last = pos == length;
        if (index <= v) {
            if (last && index == v) break;  // past the final zero run
            *rp = RunPosition{start, pos, v, index, last};
            return true;
        }
        if (last) break;
        index -= v + 1;
    }
    ML_FAIL("Error accessing bit.");
    return false;
}

}  // namespace

bool cf_rlc_test_bit(const rope *coded, uint64_t index) {
    RunPosition rp{};
    if (!find_run(coded, index, &rp)) return false;
    return rp.index == rp.value;
}

bool cf_rlc_set_bit(rope *coded, uint64_t index) {
    RunPosition rp{};
    if (!find_run(coded, index, &rp)) return false;
    if (rp.index == rp.value) return true;
    // Zero run of v bits holding the index: codes i and v - i - 1 replace it.
    uint8_t codes[10];
    unsigned n = put_code(codes, rp.index);
    n += put_code(codes + n, rp.value - rp.index - 1);
    uint64_t old_size = rp.end - rp.offset;
    uint64_t before = rope_length(coded);
    if (n > old_size) {
        rope_insert_zeros(coded, rp.end, n - old_size);
    } else if (n < old_size) {
        rope_delete(coded, rp.offset + n, old_size - n);
    }
    if (rope_length(coded) != before - old_size + n) {
        ML_FAIL("Size calculation wrong.");
        return false;
    }
    rope_copy_in(coded, rp.offset, codes, n);
    return false;
}

const char *cf_rlc_name() { return "RLC"; }
const char *cf_rlc_description() { return "RLC"; }
