// Compressible bitmaps over the bitmap coder dispatcher.
#include "common/containers/bitmap.h"

#include <string.h>

#include "common/containers/ml_bitmap_compress.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/o_stream.h"

namespace {

// Holds bits in a rope, either as plain bytes or as a coder's output, with the function field
// telling which. Reads go through bit(), which handles plain bytes itself and hands coded ones to
// the coder, so searches, counts and dumps work on both forms, one bit at a time. Some bulk
// writers refuse a coded bitmap, while loading and storing ropes decompress, write and then try
// the same coder again. The bytes, function and bits fields must stay in step, since the bytes do
// not describe themselves. bitmap_check reports a bad record and lets the call give up.
uint64_t bytes_for(uint64_t bits) { return (bits + 7) / 8; }

// Bit 0 is the top bit of byte 0, so i = 11 reads byte 1 shifted right by 4. The cast to uint8_t
// keeps bytes of 0x80 and above from being sign-extended before the shift.
bool plain_bit(const bitmap *b, uint64_t i) {
    return (static_cast<uint8_t>(rope_data(&b->bytes)[i / 8]) >> (7 - i % 8)) & 1;
}

// Makes no range check of its own; callers must have bounded i by b->bits already.
bool bit(const bitmap *b, uint64_t i) {
    if (b->function == ML_BITMAP_PLAIN) return plain_bit(b, i);
    return ml_bitmap_compress_test_bit(b->function, &b->bytes, i);
}

bool require_plain(const bitmap *b) {
    if (b->function != ML_BITMAP_PLAIN) {
        ML_FAIL("Not supported on compressed bitmaps.");
        return false;
    }
    return true;
}

// Plain bytes of any form into out (ceil(n / 8) bytes).
bool expand(const bitmap *b, uint8_t *out) {
    const uint64_t n = bytes_for(b->bits);
    if (b->function == ML_BITMAP_PLAIN) {
        memcpy(out, rope_data(&b->bytes), n);
        return true;
    }
    // The coder is given the plain size n as the room in out. Its success flag is passed on, so
    // the caller decides what a failed expansion means.
    return compress_block(b->function, rope_data(&b->bytes), rope_length(&b->bytes), out, n);
}

// Compresses again with the coder the bitmap had; it stays plain when the
// coder cannot hold the new bits.
void recompress(bitmap *b, uint32_t function) {
    // A bitmap that was plain before stays plain. The result is dropped because a refusal by the
    // coder leaves valid plain bytes behind.
    if (function != ML_BITMAP_PLAIN) bitmap_compress(b, function);
}

}  // namespace

// The marks are the first and last fields of the record. bitmap_finalise overwrites both, so a
// finalised record whose memory is still held fails here on MAG1.
bool bitmap_check(const bitmap *b) {
    if (b == nullptr) {
        ML_FAIL("Bitmap is NULL.");
        return false;
    }
    if (b->magic1 != BITMAP_MAGIC1) {
        ML_FAIL("Bitmap MAG1.");
        return false;
    }
    if (b->magic2 != BITMAP_MAGIC2) {
        ML_FAIL("Bitmap MAG2.");
        return false;
    }
    return true;
}

// Runs no bitmap_check, since fresh memory has no marks yet, and releases no rope the record may
// already hold, so it is for unused or finalised records. 12 bits take 2 bytes, both zeroed.
void bitmap_initialise(bitmap *b, uint64_t bits) {
    b->magic1 = BITMAP_MAGIC1;
    b->function = ML_BITMAP_PLAIN;
    b->bits = bits;
    rope_initialise(&b->bytes, bytes_for(bits));
    memset(rope_data(&b->bytes), 0, bytes_for(bits));
    b->magic2 = BITMAP_MAGIC2;
}

bitmap *bitmap_create(uint64_t bits) {
    auto *b = static_cast<bitmap *>(mb_allocate(sizeof(bitmap)));
    bitmap_initialise(b, bits);
    return b;
}

bitmap *bitmap_duplicate(const bitmap *b) {
    if (!bitmap_check(b)) return nullptr;
    // The zero-bit bitmap is just a valid target: bitmap_copy replaces its bytes, form and bit
    // count, so a coded bitmap is duplicated without being expanded.
    bitmap *copy = bitmap_create(0);
    bitmap_copy(copy, b);
    return copy;
}

void bitmap_copy(bitmap *destination, const bitmap *source) {
    if (!bitmap_check(destination) || !bitmap_check(source)) return;
    // The form and bit count must travel with the bytes, or later reads would interpret them
    // wrongly.
    rope_set_rope(&destination->bytes, &source->bytes);
    destination->function = source->function;
    destination->bits = source->bits;
}

bool bitmap_is_equal(const bitmap *a, const bitmap *b) {
    if (!bitmap_check(a) || !bitmap_check(b)) return false;
    // Compares the bytes as stored and expands nothing, so the same bits held plain and coded
    // normally compare unequal.
    return rope_equal(&a->bytes, &b->bytes, false);
}

void bitmap_finalise(bitmap *b) {
    if (!bitmap_check(b)) return;
    rope_finalise(&b->bytes);
    b->magic1 = BITMAP_DEAD1;
    b->magic2 = BITMAP_DEAD2;
}

void bitmap_destroy(bitmap *b) {
    if (!bitmap_check(b)) return;
    // Finalising must come before the free: it checks the marks and releases the rope inside the
    // record.
    bitmap_finalise(b);
    mb_free(b);
}

// Codes into a scratch buffer and swaps the result in only on success, so a refusal leaves the
// bitmap as it was. A coded bitmap must be decompressed before another coder can take it.
bool bitmap_compress(bitmap *b, uint32_t function) {
    if (!bitmap_check(b)) return false;
    if (b->function != ML_BITMAP_PLAIN) {
        ML_FAIL("Bitmap is already compressed.");
        return false;
    }
    const uint64_t n = rope_length(&b->bytes);
    // An empty bitmap has nothing to code and returns false without a report.
    if (n == 0) return false;
    auto *out = static_cast<uint8_t *>(mb_allocate(n));
    uint64_t length = 0;
    // The output room equals the plain size, so a coded form is never meant to take more bytes
    // than the plain one.
    bool ok = compress_bitmap_compress(function, rope_data(&b->bytes), n, out, n, &length);
    if (ok && function != ML_BITMAP_PLAIN) {
        // The rope now holds only the coded length, so rope_length no longer tells the plain size;
        // that has to come from bits.
        rope_set_bytes(&b->bytes, out, length);
        b->function = function;
    }
    mb_free(out);
    return ok;
}

void bitmap_decompress(bitmap *b) {
    if (!bitmap_check(b)) return;
    if (b->function == ML_BITMAP_PLAIN) {
        ML_FAIL("Bitmap is not compressed.");
        return;
    }
    const uint64_t n = bytes_for(b->bits);
    // A compressed bitmap of zero bits would ask for zero bytes, so at least one is allocated.
    auto *out = static_cast<uint8_t *>(mb_allocate(n == 0 ? 1 : n));
    // The rope is still untouched here, so a failed expansion leaves the bitmap compressed.
    // bitmap_load_rope and bitmap_store_rope_at detect that by looking at function again.
    if (!expand(b, out)) {
        mb_free(out);
        ML_FAIL("Error decompressing bitmap.");
        return;
    }
    rope_set_bytes(&b->bytes, out, n);
    b->function = ML_BITMAP_PLAIN;
    mb_free(out);
}

bool bitmap_is_compressed(const bitmap *b) {
    return bitmap_check(b) && b->function != ML_BITMAP_PLAIN;
}

bool bitmap_test_bit(const bitmap *b, uint64_t i) {
    if (!bitmap_check(b)) return false;
    if (i >= b->bits) {
        ML_FAIL("Bit out of range.");
        return false;
    }
    return bit(b, i);
}

bool bitmap_test_and_set_bit(bitmap *b, uint64_t i) {
    if (!bitmap_check(b)) return false;
    if (i >= b->bits) {
        ML_FAIL("Bit out of range. Attempt to set bit %lu of %lu.\n", static_cast<unsigned long>(i),
                static_cast<unsigned long>(b->bits));
        return false;
    }
    // The function field goes in by address because setting a bit can turn a coded bitmap plain,
    // and the form must change along with the bytes. The result is the bit's value before the
    // call.
    return ml_bitmap_compress_set_bit(&b->function, &b->bytes, i);
}

void bitmap_set_bit(bitmap *b, uint64_t i) { bitmap_test_and_set_bit(b, i); }

void bitmap_clear_bit(bitmap *b, uint64_t i) {
    if (!bitmap_check(b)) return;
    if (i >= b->bits) {
        ML_FAIL("Bit out of range. Attempt to clear bit %lu of %lu.\n",
                static_cast<unsigned long>(i), static_cast<unsigned long>(b->bits));
        return;
    }
    // The form goes in by value, as clearing does not change it. There is no require_plain here:
    // the coder layer itself reports a form it cannot clear in.
    ml_bitmap_compress_clear_bit(b->function, &b->bytes, i);
}

// Each bit is checked separately, so a range running past the end sets the bits that fit and
// reports each one that does not.
void bitmap_set_range(bitmap *b, uint64_t first, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) bitmap_set_bit(b, first + i);
}

void bitmap_clear_range(bitmap *b, uint64_t first, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) bitmap_clear_bit(b, first + i);
}

void bitmap_clear_all(bitmap *b) {
    if (!bitmap_check(b) || !require_plain(b)) return;
    memset(rope_data(&b->bytes), 0, rope_length(&b->bytes));
}

void bitmap_or(bitmap *b, const bitmap *other) {
    if (!bitmap_check(b) || !bitmap_check(other) || !require_plain(b) || !require_plain(other)) {
        return;
    }
    // Only the bytes both bitmaps have are combined. With 64 bits in b and 12 in other, n is 2 and
    // the last 6 bytes of b keep their values.
    uint64_t n = rope_length(&b->bytes) < rope_length(&other->bytes) ? rope_length(&b->bytes)
                                                                      : rope_length(&other->bytes);
    char *d = rope_data(&b->bytes);
    const char *s = rope_data(&other->bytes);
    for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<char>(d[i] | s[i]);
}

uint64_t bitmap_count_set_between(const bitmap *b, uint64_t first, uint64_t last) {
    // A reversed range counts as empty and gives 0 without a report, whereas bitmap_find_between
    // reports it.
    if (!bitmap_check(b) || first > last) return 0;
    if (last >= b->bits) {
        ML_FAIL("Bit out of range. First: %lu Last: %lu Length: %lu.\n",
                static_cast<unsigned long>(first), static_cast<unsigned long>(last),
                static_cast<unsigned long>(b->bits));
        return 0;
    }
    uint64_t count = 0;
    // The inclusive loop ends because last is below b->bits and so cannot be the largest uint64_t,
    // where ++i would wrap.
    for (uint64_t i = first; i <= last; ++i) count += bit(b, i) ? 1 : 0;
    return count;
}

uint64_t bitmap_count_set(const bitmap *b) {
    // Without the zero test, bits - 1 would wrap to the largest uint64_t.
    if (!bitmap_check(b) || b->bits == 0) return 0;
    return bitmap_count_set_between(b, 0, b->bits - 1);
}

bool bitmap_find_between(const bitmap *b, bool value, uint64_t first, uint64_t last,
                         uint64_t *position) {
    if (!bitmap_check(b)) return false;
    if (last < first || last >= b->bits) {
        ML_FAIL("Bit out of range. First: %lu Last: %lu Length: %lu.\n",
                static_cast<unsigned long>(first), static_cast<unsigned long>(last),
                static_cast<unsigned long>(b->bits));
        return false;
    }
    for (uint64_t i = first; i <= last; ++i) {
        if (bit(b, i) == value) {
            *position = i;
            return true;
        }
    }
    return false;
}

bool bitmap_find(const bitmap *b, bool value, uint64_t first, uint64_t last, uint64_t *position) {
    return bitmap_find_between(b, value, first, last, position);
}

bool bitmap_find_first(const bitmap *b, bool value, uint64_t *position) {
    if (!bitmap_check(b) || b->bits == 0) return false;
    return bitmap_find_between(b, value, 0, b->bits - 1, position);
}

bool bitmap_find_run(const bitmap *b, bool value, uint64_t length, uint64_t *first) {
    if (!bitmap_check(b)) return false;
    if (length == 0) {
        *first = 0;
        return true;
    }
    // candidate is where the current run began, and count is its length so far. A mismatch at i
    // moves the start to i + 1. With bits 0 to 7 and 15 set, a search for 4000 clear bits drops
    // the run at 8 when it meets bit 15 and succeeds from 16.
    uint64_t candidate = 0, count = 0;
    for (uint64_t i = 0; i < b->bits; ++i) {
        if (bit(b, i) == value) {
            if (++count == length) {
                *first = candidate;
                return true;
            }
        } else {
            count = 0;
            candidate = i + 1;
        }
    }
    return false;
}

bool bitmap_get_set_extent(const bitmap *b, uint64_t *first, uint64_t *last) {
    if (!bitmap_check(b)) return false;
    if (b->bits > 4294967295ull) {
        ML_FAIL("Bitmap too large.");
        return false;
    }
    uint64_t low = 0;
    if (!bitmap_find_first(b, true, &low)) return false;
    uint64_t high = low;
    // Walks down from bits - 1 to low inclusive; the test happens before the decrement, so i does
    // not wrap. Bit low is known to be set, which stops the walk there at the latest.
    for (uint64_t i = b->bits; i-- > low;) {
        if (bit(b, i)) {
            high = i;
            break;
        }
    }
    *first = low;
    *last = high;
    return true;
}

uint64_t bitmap_get_bit_count(const bitmap *b) { return bitmap_check(b) ? b->bits : 0; }

uint64_t bitmap_get_byte_count(const bitmap *b) {
    return bitmap_check(b) ? bytes_for(b->bits) : 0;
}

// Shrinking drops whole bytes and leaves the spare bits of the last kept byte alone, so growing
// has to clear them. Reads are bounded by bits and do not see them in between.
void bitmap_resize(bitmap *b, uint64_t bits) {
    if (!bitmap_check(b) || !require_plain(b) || bits == b->bits) return;
    const uint64_t old_bits = b->bits;
    const uint64_t n = bytes_for(bits);
    if (n < rope_length(&b->bytes)) {
        rope_truncate(&b->bytes, n);
    } else {
        const uint64_t old_bytes = rope_length(&b->bytes);
        rope_resize(&b->bytes, n);
        memset(rope_data(&b->bytes) + old_bytes, 0, n - old_bytes);
        // The memset covers only added bytes; this loop also clears leftovers in the old last
        // byte. Going from 12 to 20 bits, i = 12 to 15 clear masks 0x08 to 0x01 in byte 1. When
        // shrinking within the same byte it does not run.
        for (uint64_t i = old_bits; i < bits; ++i) {
            char &byte = rope_data(&b->bytes)[i / 8];
            byte = static_cast<char>(byte & ~(0x80 >> (i % 8)));
        }
    }
    b->bits = bits;
}

rope *bitmap_get_plain_bytes(const bitmap *b) {
    if (!bitmap_check(b)) return nullptr;
    const uint64_t n = bytes_for(b->bits);
    rope *r = rope_create(n);
    // A failed expansion still returns a rope of the right size, filled with zeros, so only the
    // report tells it from an empty bitmap.
    if (!expand(b, reinterpret_cast<uint8_t *>(rope_data(r)))) {
        ML_FAIL("Error decompressing bitmap.");
        memset(rope_data(r), 0, n);
    }
    return r;
}

// Hands out the bitmap's own rope, not a copy: writes through it change the bits, and the caller
// must not destroy it.
rope *bitmap_get_rope(bitmap *b) {
    if (!bitmap_check(b)) return nullptr;
    if (b->function != ML_BITMAP_PLAIN) {
        ML_FAIL("Bitmap is compressed.");
        return nullptr;
    }
    return &b->bytes;
}

void bitmap_load_rope(bitmap *b, const rope *source) {
    if (!bitmap_check(b)) return;
    const uint32_t form = b->function;
    if (form != ML_BITMAP_PLAIN) bitmap_decompress(b);
    // Still coded means that decompression failed and was reported; writing plain bytes over coded
    // ones would corrupt the bitmap.
    if (b->function != ML_BITMAP_PLAIN) return;
    const uint64_t n = rope_length(&b->bytes);
    const uint64_t copy = rope_length(source) < n ? rope_length(source) : n;
    memcpy(rope_data(&b->bytes), rope_data(source), copy);
    // A short source clears the rest of the bitmap, and a long one is cut at n.
    memset(rope_data(&b->bytes) + copy, 0, n - copy);
    recompress(b, form);
}

void bitmap_store_rope_at(bitmap *b, uint64_t first_bit, const rope *source) {
    if (!bitmap_check(b)) return;
    if (first_bit % 8 != 0) {
        ML_FAIL("First bit invalid, not multiple of 8.");
        return;
    }
    const uint64_t at = first_bit / 8;
    // Comparing with the space left avoids an overflow in at + length. For 512 bytes, at = 511
    // leaves 1, so a 2-byte source is refused. This runs before decompression, so a refused call
    // leaves the form alone.
    if (at > bytes_for(b->bits) || rope_length(source) > bytes_for(b->bits) - at) {
        ML_FAIL("Attempt to store past end of bitmap.");
        return;
    }
    const uint32_t form = b->function;
    if (form != ML_BITMAP_PLAIN) bitmap_decompress(b);
    if (b->function != ML_BITMAP_PLAIN) return;
    memcpy(rope_data(&b->bytes) + at, rope_data(source), rope_length(source));
    recompress(b, form);
}

uint64_t bitmap_get_memory_size(const bitmap *b) {
    // Uses the stored length, so a compressed bitmap reports its coded size.
    return bitmap_check(b) ? rope_length(&b->bytes) + 56 : 0;
}

void bitmap_dump_range(const bitmap *b, o_stream *out, const char *title, uint64_t first,
                       uint64_t last) {
    if (!bitmap_check(b)) return;
    if (last < first || last >= b->bits) {
        ML_FAIL("Bit out of range. First: %lu Last: %lu Length: %lu.\n",
                static_cast<unsigned long>(first), static_cast<unsigned long>(last),
                static_cast<unsigned long>(b->bits));
        return;
    }
    os_printf(out, "Bitmap Dump, first=%lu last=%lu size=%lu\n", static_cast<unsigned long>(first),
              static_cast<unsigned long>(last), static_cast<unsigned long>(last - first + 1));
    if (title != nullptr) os_printf(out, "%s\n", title);
    for (uint64_t i = first; i <= last; ++i) {
        os_printf(out, "%d", bit(b, i) ? 1 : 0);
        // Lines break by absolute position, after bits 69, 139 and so on, so a dump that starts at
        // 60 has a first line of 10 digits.
        if (i != 0 && i % 70 == 69) os_write_str(out, "\n");
    }
    os_write_str(out, "\n");
}

void bitmap_dump(const bitmap *b, o_stream *out, const char *title) {
    if (!bitmap_check(b)) return;
    // The empty case prints its own header because bits - 1 would wrap and bitmap_dump_range would
    // refuse the range.
    if (b->bits == 0) {
        os_printf(out, "Bitmap Dump, first=0 last=0 size=0\n");
        if (title != nullptr) os_printf(out, "%s\n", title);
        os_write_str(out, "\n");
        return;
    }
    bitmap_dump_range(b, out, title, 0, b->bits - 1);
}
