// In-memory bitmaps over 64-bit words.
#include "common/containers/ml_bitmap.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/o_stream.h"

namespace {

// Stores a bit array as a header followed directly by 64-bit words, with bit i held as bit i % 64
// of word i / 64. Public functions check the pointer and positions before the helpers touch any
// word, since the helpers assume valid input; a refusal goes to ML_FAIL and leaves the bitmap
// unchanged. Bits of the last word above the bit count stay zero: operations that shift, merge or
// load whole words trim afterwards, and equality depends on it because it compares raw words.
// Nothing here locks, so callers must serialise changes.
constexpr uint64_t kAll = ~uint64_t{0};

// The words start right behind the header, in the same allocation. The const is cast away so that
// readers and writers can share this helper; a caller holding a const bitmap must only read
// through it.
uint64_t *words(const ml_bitmap *b) {
    return reinterpret_cast<uint64_t *>(const_cast<ml_bitmap *>(b) + 1);
}

uint64_t word_count(const ml_bitmap *b) { return b->word_bytes / 8; }

bool check(const ml_bitmap *b) {
    if (b == nullptr) {
        ML_FAIL("Bitmap is NULL.");
        return false;
    }
    if (b->magic != ML_BITMAP_MAGIC) {
        ML_FAIL("Bitmap MAG1.");
        return false;
    }
    return true;
}

// The message comes from the caller, so the report names the operation that was refused.
bool bit_ok(const ml_bitmap *b, uint64_t i, const char *message) {
    if (!check(b)) return false;
    if (i >= b->bit_count) {
        ML_FAIL("%s", message);
        return false;
    }
    return true;
}

bool range_ok(const ml_bitmap *b, uint64_t first, uint64_t count, const char *first_message,
              const char *last_message) {
    if (!check(b)) return false;
    if (first >= b->bit_count) {
        ML_FAIL("%s", first_message);
        return false;
    }
    // Subtracting is exact because first is already known to be below the bit count, while first +
    // count could wrap. With 100 bits and first 90, count may be at most 10.
    if (count > b->bit_count - first) {
        ML_FAIL("%s", last_message);
        return false;
    }
    return true;
}

bool get(const ml_bitmap *b, uint64_t i) { return (words(b)[i / 64] >> (i % 64)) & 1; }

void put(ml_bitmap *b, uint64_t i, bool value) {
    uint64_t m = uint64_t{1} << (i % 64);
    if (value)
        words(b)[i / 64] |= m;
    else
        words(b)[i / 64] &= ~m;
}

// Mask of bits lo .. hi-1 of one word (0 <= lo < hi <= 64).
uint64_t mask(uint64_t lo, uint64_t hi) {
    // A shift by 64 is undefined, so a full upper end takes the constant. For example, mask(4, 8)
    // is 0xFF without its low four bits, 0xF0.
    uint64_t upper = hi == 64 ? kAll : (uint64_t{1} << hi) - 1;
    return upper & ~((uint64_t{1} << lo) - 1);
}

// Clears the bits of the last word above the bit count.
void trim(ml_bitmap *b) {
    // A bit count that is a multiple of 64 has no spare bits, and its index would lie one word
    // past the end.
    if (b->bit_count % 64 != 0) words(b)[b->bit_count / 64] &= mask(0, b->bit_count % 64);
}

// Works one word at a time. For first 60 and count 10, the first pass changes bits 60 to 63 of
// word 0 and the second changes bits 0 to 5 of word 1, after which first equals end at 70.
void fill_range(ml_bitmap *b, uint64_t first, uint64_t count, bool value) {
    uint64_t end = first + count;
    uint64_t *w = words(b);
    while (first < end) {
        uint64_t index = first / 64, lo = first % 64;
        uint64_t hi = (end - index * 64) >= 64 ? 64 : end - index * 64;
        uint64_t m = mask(lo, hi);
        if (value)
            w[index] |= m;
        else
            w[index] &= ~m;
        first = index * 64 + hi;
    }
}

ml_bitmap *allocate(uint64_t bits) {
    // Rounds up by testing the remainder, since adding 63 first could wrap for huge sizes. 65 bits
    // need two words, 16 bytes; 0 bits need only the header.
    uint64_t word_bytes = (bits / 64 + (bits % 64 != 0 ? 1 : 0)) * 8;
    auto *b = static_cast<ml_bitmap *>(mb_allocate(sizeof(ml_bitmap) + word_bytes));
    memset(b, 0, sizeof(ml_bitmap) + word_bytes);
    b->magic = ML_BITMAP_MAGIC;
    b->bit_count = bits;
    b->word_bytes = word_bytes;
    // Lets ml_bitmap_count_set_in_range count whole words at once; with 0 it would go bit by bit
    // and reach the same total.
    b->popcount = 1;
    return b;
}

// Lowest position in [first, end) whose bit equals value (range valid).
bool find(const ml_bitmap *b, bool value, uint64_t first, uint64_t end, uint64_t *position) {
    uint64_t i = first;
    // Steps bit by bit up to a word boundary, so that the word loop need not mask off positions
    // below first.
    while (i < end && i % 64 != 0) {
        if (get(b, i) == value) {
            *position = i;
            return true;
        }
        ++i;
    }
    if (i >= end) return false;
    const uint64_t *w = words(b);
    for (uint64_t index = i / 64; index * 64 < end; ++index) {
        // Looking for a clear bit is turned into looking for a set bit by inverting the word, and
        // then one count of trailing zeros serves both cases.
        uint64_t x = value ? w[index] : ~w[index];
        if (x != 0) {
            uint64_t p = index * 64 + static_cast<uint64_t>(__builtin_ctzll(x));
            // The last word may reach past end, and inverting turns its spare zeros into ones.
            // With 70 bits all set, a search for a clear bit hits position 70 and must report
            // nothing.
            if (p >= end) return false;
            *position = p;
            return true;
        }
    }
    return false;
}

// Swaps halves, then pairs, then neighbours: 0x01 becomes 0x10, 0x40 and finally 0x80.
uint8_t reverse8(uint8_t x) {
    x = static_cast<uint8_t>((x & 0xF0) >> 4 | (x & 0x0F) << 4);
    x = static_cast<uint8_t>((x & 0xCC) >> 2 | (x & 0x33) << 2);
    x = static_cast<uint8_t>((x & 0xAA) >> 1 | (x & 0x55) << 1);
    return x;
}

bool stream_length_ok(const ml_bitmap *b, uint64_t length) {
    if (!check(b)) return false;
    // The byte stream must have exactly the rounded-up length: 10 bits take 2 bytes, and a longer
    // buffer is refused as well as a shorter one.
    if (length != b->bit_count / 8 + (b->bit_count % 8 != 0 ? 1 : 0)) {
        ML_FAIL("Bitmap size mismatch.");
        return false;
    }
    return true;
}

}  // namespace

ml_bitmap *ml_bitmap_create(uint64_t bits) { return allocate(bits); }

void ml_bitmap_destroy(ml_bitmap *b) {
    if (!check(b)) return;
    // The mark goes in before the block is released, so the header no longer carries the valid
    // magic when the memory is given back.
    b->magic = ML_BITMAP_DEAD;
    mb_free(b);
}

ml_bitmap *ml_bitmap_duplicate(const ml_bitmap *b) {
    if (!check(b)) return nullptr;
    ml_bitmap *copy = allocate(b->bit_count);
    copy->popcount = b->popcount;
    memcpy(words(copy), words(b), b->word_bytes);
    return copy;
}

bool ml_bitmap_copy(ml_bitmap *destination, const ml_bitmap *source) {
    if (destination == nullptr) {
        ML_FAIL("Dest bitmap cannot be NULL.");
        return false;
    }
    if (source == nullptr) {
        ML_FAIL("Source bitmap cannot be NULL.");
        return false;
    }
    if (!check(destination) || !check(source)) return false;
    // Only the word storage has to match, and a mismatch returns false without an assertion.
    // Bitmaps of 70 and 100 bits both use 16 bytes, so one can be copied to the other.
    if (destination->word_bytes != source->word_bytes) return false;
    memcpy(words(destination), words(source), source->word_bytes);
    // The destination takes over the source's bit count, which keeps its spare bits zero under the
    // new size.
    destination->bit_count = source->bit_count;
    return true;
}

ml_bitmap *ml_bitmap_create_resized(const ml_bitmap *b, uint64_t bits) {
    if (!check(b)) return nullptr;
    ml_bitmap *copy = allocate(bits);
    uint64_t keep = b->bit_count < bits ? b->bit_count : bits;
    uint64_t keep_words = keep / 64 + (keep % 64 != 0 ? 1 : 0);
    memcpy(words(copy), words(b), keep_words * 8);
    // Shrinking can leave old bits in the last word kept. Going from 100 to 70 bits copies two
    // words, and bits 70 to 99 must then be cleared. When growing, the added bits are zero from
    // the allocation.
    if (keep % 64 != 0) words(copy)[keep / 64] &= mask(0, keep % 64);
    return copy;
}

bool ml_bitmap_is_equal(const ml_bitmap *a, const ml_bitmap *b) {
    if (!check(a) || !check(b)) return false;
    // Comparing the bit counts first guarantees equal word sizes for memcmp. Stray bits above the
    // count would make equal bitmaps differ, hence the trimming elsewhere.
    return a->bit_count == b->bit_count && memcmp(words(a), words(b), a->word_bytes) == 0;
}

uint64_t ml_bitmap_get_memory_size(const ml_bitmap *b) {
    return check(b) ? b->word_bytes + sizeof(ml_bitmap) : 0;
}

uint64_t ml_bitmap_get_bit_count(const ml_bitmap *b) { return check(b) ? b->bit_count : 0; }

uint64_t ml_bitmap_get_byte_count(const ml_bitmap *b) {
    return check(b) ? b->bit_count / 8 + (b->bit_count % 8 != 0 ? 1 : 0) : 0;
}

bool ml_bitmap_test_bit(const ml_bitmap *b, uint64_t i) {
    return bit_ok(b, i, "Tested bit not in bitmap.") && get(b, i);
}

void ml_bitmap_set_bit(ml_bitmap *b, uint64_t i) {
    if (bit_ok(b, i, "Set bit not in bitmap.")) put(b, i, true);
}

void ml_bitmap_clear_bit(ml_bitmap *b, uint64_t i) {
    if (bit_ok(b, i, "Cleared bit not in bitmap.")) put(b, i, false);
}

// Reading and writing are two separate steps, so this is not atomic. False is returned for a
// refused position too, just as for a bit that was clear.
bool ml_bitmap_test_and_set_bit(ml_bitmap *b, uint64_t i) {
    if (!bit_ok(b, i, "Tested bit not in bitmap.")) return false;
    bool old = get(b, i);
    put(b, i, true);
    return old;
}

bool ml_bitmap_test_and_clear_bit(ml_bitmap *b, uint64_t i) {
    if (!bit_ok(b, i, "Tested bit not in bitmap.")) return false;
    bool old = get(b, i);
    put(b, i, false);
    return old;
}

bool ml_bitmap_toggle_bit(ml_bitmap *b, uint64_t i) {
    if (!bit_ok(b, i, "Tested bit not in bitmap.")) return false;
    bool old = get(b, i);
    put(b, i, !old);
    return old;
}

void ml_bitmap_insert_bit(ml_bitmap *b, uint64_t i, bool value) {
    if (!bit_ok(b, i, "Insert bit outside bitmap.")) return;
    uint64_t *w = words(b);
    uint64_t index = i / 64, n = word_count(b);
    // The word holding i: bits from i up move by one; its top bit carries.
    uint64_t carry = w[index] >> 63;
    // Selects the bits below i, which stay in place. If i starts a word the mask is 0 and the
    // whole word moves.
    uint64_t keep = mask(0, i % 64);
    w[index] = (w[index] & keep) | ((w[index] << 1) & ~keep);
    for (uint64_t k = index + 1; k < n; ++k) {
        uint64_t next = w[k] >> 63;
        w[k] = (w[k] << 1) | carry;
        carry = next;
    }
    // The shift can push the former last bit above the bit count; trimming drops it, so the size
    // does not grow.
    trim(b);
    // After the shift, position i holds a copy of the bit below it or a zero, so it must be
    // written for false as well as true. Inserting false at 1 into four bits with 0 and 3 set
    // leaves only bit 0 set.
    put(b, i, value);
}

void ml_bitmap_set_range(ml_bitmap *b, uint64_t first, uint64_t count) {
    // An empty range is accepted before the position check, so even a first bit beyond the end
    // does nothing and raises no report.
    if (!check(b) || count == 0) return;
    if (range_ok(b, first, count, "First bit not in bitmap.", "Last bit not in bitmap."))
        fill_range(b, first, count, true);
}

void ml_bitmap_clear_range(ml_bitmap *b, uint64_t first, uint64_t count) {
    if (!check(b) || count == 0) return;
    if (range_ok(b, first, count, "First bit not in bitmap.", "Last bit not in bitmap."))
        fill_range(b, first, count, false);
}

void ml_bitmap_set_all(ml_bitmap *b) {
    if (!check(b) || b->bit_count == 0) return;
    // Filling by range rather than writing whole words leaves the spare bits of the last word at
    // zero.
    fill_range(b, 0, b->bit_count, true);
}

void ml_bitmap_clear_all(ml_bitmap *b) {
    if (check(b)) memset(words(b), 0, b->word_bytes);
}

void ml_bitmap_or(ml_bitmap *b, const ml_bitmap *other) {
    if (!check(b) || !check(other)) return;
    // Bitmaps of different sizes are merged over the words they share; words only one of them has
    // are ignored or left as they are.
    uint64_t n = word_count(b) < word_count(other) ? word_count(b) : word_count(other);
    for (uint64_t k = 0; k < n; ++k) words(b)[k] |= words(other)[k];
    // The other bitmap may have more bits in the last shared word than this one has room for.
    trim(b);
}

bool ml_bitmap_compare_range(const ml_bitmap *b1, const ml_bitmap *b2, uint64_t first1,
                             uint64_t first2, uint64_t count) {
    if (!check(b1) || !check(b2)) return false;
    if (count == 0) return true;
    if (!range_ok(b1, first1, count, "First bit not in bitmap1.", "Last bit not in bitmap1."))
        return false;
    if (!range_ok(b2, first2, count, "First bit not in bitmap2.", "Last bit not in bitmap2."))
        return false;
    // The two ranges may start at different offsets within a word, so bits are compared singly;
    // the cost grows with count.
    for (uint64_t k = 0; k < count; ++k) {
        if (get(b1, first1 + k) != get(b2, first2 + k)) return false;
    }
    return true;
}

bool ml_bitmap_find_in_range(const ml_bitmap *b, bool value, uint64_t first, uint64_t count,
                             uint64_t *position) {
    if (!check(b)) return false;
    if (position == nullptr) {
        ML_FAIL("p_bit is NULL.");
        return false;
    }
    if (count == 0) return false;
    if (!range_ok(b, first, count, "First bit not in bitmap.", "Last bit not in bitmap."))
        return false;
    return find(b, value, first, first + count, position);
}

bool ml_bitmap_search_range(const ml_bitmap *b, bool value, uint64_t first, uint64_t count,
                            uint64_t *position) {
    return ml_bitmap_find_in_range(b, value, first, count, position);
}

bool ml_bitmap_find_first(const ml_bitmap *b, bool value, uint64_t *position) {
    if (!check(b)) return false;
    if (position == nullptr) {
        ML_FAIL("p_bit is NULL.");
        return false;
    }
    if (b->bit_count == 0) return false;
    return find(b, value, 0, b->bit_count, position);
}

bool ml_bitmap_find_last(const ml_bitmap *b, bool value, uint64_t *position) {
    if (!check(b)) return false;
    if (position == nullptr) {
        ML_FAIL("p_bit is NULL.");
        return false;
    }
    const uint64_t *w = words(b);
    // Walks down from the last word, with index one above the word in use so that the unsigned
    // counter can stop at 0. A bitmap without words skips the loop and finds nothing.
    for (uint64_t index = word_count(b); index > 0; --index) {
        uint64_t x = value ? w[index - 1] : ~w[index - 1];
        uint64_t base = (index - 1) * 64;
        // Needed when searching for clear bits, since inverting makes the spare bits look like
        // matches.
        if (base + 64 > b->bit_count) x &= mask(0, b->bit_count - base);
        if (x != 0) {
            *position = base + 63 - static_cast<uint64_t>(__builtin_clzll(x));
            return true;
        }
    }
    return false;
}

// Returns the lowest run that is long enough. With bits 2, 3, 5, 6 and 7 set and a length of 3,
// the run at 2 ends at 4 and is too short, so the search resumes there and returns 5.
bool ml_bitmap_find_run(const ml_bitmap *b, bool value, uint64_t length, uint64_t *first) {
    if (!check(b)) return false;
    if (first == nullptr) {
        ML_FAIL("p_first_bit is NULL.");
        return false;
    }
    uint64_t n = b->bit_count, from = 0;
    while (from < n) {
        uint64_t start, end;
        if (!find(b, value, from, n, &start)) return false;
        // No opposite bit means that the run reaches the end of the bitmap; if it is too short,
        // nothing can follow it.
        if (!find(b, !value, start, n, &end)) {
            if (n - start >= length) {
                *first = start;
                return true;
            }
            return false;
        }
        if (end - start >= length) {
            *first = start;
            return true;
        }
        from = end;
    }
    return false;
}

bool ml_bitmap_get_set_extent(const ml_bitmap *b, uint64_t *first, uint64_t *count) {
    uint64_t lo = 0, hi = 0;
    if (!ml_bitmap_find_first(b, true, &lo)) return false;
    // The result needs no check, because a first set bit implies a last one. Bits 3 and 9 give
    // first 3 and count 7, including clear bits in between.
    ml_bitmap_find_last(b, true, &hi);
    *first = lo;
    *count = hi - lo + 1;
    return true;
}

uint64_t ml_bitmap_count_set_in_range(const ml_bitmap *b, uint64_t first, uint64_t count) {
    if (!check(b) || count == 0) return 0;
    if (!range_ok(b, first, count, "First bit not in bitmap.", "Last bit not in bitmap."))
        return 0;
    uint64_t end = first + count, total = 0;
    // A range inside a single word has no whole words to gain from, and the split below would
    // count bits outside it.
    if (b->popcount == 0 || first / 64 == (end - 1) / 64) {
        for (uint64_t i = first; i < end; ++i) total += get(b, i);
        return total;
    }
    // For first 60 and count 140, bits 60 to 63 are counted singly, words 1 and 2 as a whole, and
    // bits 192 to 199 singly again.
    uint64_t first_word_end = (first / 64 + 1) * 64, last_word_start = ((end - 1) / 64) * 64;
    for (uint64_t i = first; i < first_word_end; ++i) total += get(b, i);
    for (uint64_t k = first_word_end / 64; k < last_word_start / 64; ++k)
        total += static_cast<uint64_t>(__builtin_popcountll(words(b)[k]));
    for (uint64_t i = last_word_start; i < end; ++i) total += get(b, i);
    return total;
}

uint64_t ml_bitmap_count_set(const ml_bitmap *b) {
    if (!check(b)) return 0;
    return ml_bitmap_count_set_in_range(b, 0, b->bit_count);
}

uint64_t ml_bitmap_count_in_range(const ml_bitmap *b, bool value, uint64_t first, uint64_t count) {
    uint64_t set = ml_bitmap_count_set_in_range(b, first, count);
    return value ? set : count - set;
}

void ml_bitmap_store_bytes(const ml_bitmap *b, void *buffer, uint64_t length) {
    if (!stream_length_ok(b, length)) return;
    auto *out = static_cast<uint8_t *>(buffer);
    const uint64_t *w = words(b);
    // Bytes leave from the low end of each word with their bits reversed, so bit 0 of the bitmap
    // becomes the top bit of byte 0. Shifting instead of copying memory makes the stream
    // independent of the machine's byte order.
    for (uint64_t j = 0; j < length; ++j)
        out[j] = reverse8(static_cast<uint8_t>(w[j / 8] >> (8 * (j % 8))));
}

void ml_bitmap_load_bytes(ml_bitmap *b, const void *bytes, uint64_t length) {
    if (!stream_length_ok(b, length)) return;
    const auto *in = static_cast<const uint8_t *>(bytes);
    uint64_t *w = words(b);
    // The bytes are merged in by OR, so the old contents have to go first.
    memset(w, 0, b->word_bytes);
    for (uint64_t j = 0; j < length; ++j) w[j / 8] |= uint64_t{reverse8(in[j])} << (8 * (j % 8));
    // The last byte may carry bits above the bit count, for example six of them for a bitmap of 10
    // bits.
    trim(b);
}

void ml_bitmap_dump_range(const ml_bitmap *b, o_stream *out, const char *title, uint64_t first,
                          uint64_t count) {
    uint64_t n = ml_bitmap_get_bit_count(b);
    // Compared by subtraction so that a large first and count cannot wrap round and pass.
    if (first > n || count > n - first) {
        ML_FAIL("Bitmap range out of bounds.");
        return;
    }
    os_printf(out, "Bitmap Dump, first=%lu size=%lu\n", static_cast<unsigned long>(first),
              static_cast<unsigned long>(count));
    if (title != nullptr) os_printf(out, "%s\n", title);
    for (uint64_t i = first; i < first + count; ++i) {
        os_printf(out, "%u", ml_bitmap_test_bit(b, i) ? 1u : 0u);
        // Lines break by position in the bitmap, not by digits printed: a dump that starts at bit
        // 60 has ten digits on its first line.
        if (i != 0 && i % 70 == 69) os_write_str(out, "\n");
    }
    os_write_str(out, "\n");
}

void ml_bitmap_dump(const ml_bitmap *b, o_stream *out, const char *title) {
    uint64_t n = ml_bitmap_get_bit_count(b);
    // A refused bitmap also yields 0, so it prints this line after its assertion.
    if (n == 0) {
        os_write_str(out, "Bitmap Dump, size=0\n");
        return;
    }
    ml_bitmap_dump_range(b, out, title, 0, n);
}
