// Byte ranges and block objects. Misuse is reported through the assertion
// routine; when a handler returns, the operation does nothing (or answers a
// neutral value) instead of touching memory it was not given.
#include "common/runtime/block.h"

#include <stdint.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/rope.h"

namespace {

// Two overloads keep a const range const through the cast, so writing needs a non-const address.
const unsigned char *bytes(const void *p) { return static_cast<const unsigned char *>(p); }
unsigned char *bytes(void *p) { return static_cast<unsigned char *>(p); }

// memcmp() promises only the sign of its answer; this narrows it to -1, 0 or 1.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Address and length must be both set or both empty. NULL with 0 passes as a valid empty block, so
// an accepted block with a nonzero length has a non-NULL address. Whether that address still
// points at live memory cannot be seen here.
bool valid(const block *b) {
    if (b == nullptr) {
        ML_FAIL("Passed NULL block object.");
        return false;
    }
    if (b->blk_adr != nullptr && b->length == 0) {
        ML_FAIL("Block address is != NULL, but length is 0.");
        return false;
    }
    if (b->blk_adr == nullptr && b->length != 0) {
        ML_FAIL("Block length is != 0, but address is NULL.");
        return false;
    }
    return true;
}

// The first differing byte of the common prefix decides; without one, the shorter range sorts
// first. With lower set, both bytes are mapped before comparing, so "_" (0x5F) sorts before "A"
// (mapped to 0x61), although unmapped "A" (0x41) sorts before "_".
int compare_mapped(const void *a, uint64_t an, const void *b, uint64_t bn, bool lower) {
    uint64_t n = an < bn ? an : bn;
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char x = bytes(a)[i], y = bytes(b)[i];
        if (lower) {
            x = static_cast<unsigned char>(ml_char_to_lower(static_cast<char>(x)));
            y = static_cast<unsigned char>(ml_char_to_lower(static_cast<char>(y)));
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

// Zero has to be stopped before the loops, which take an index modulo the pattern length and would
// divide by zero.
bool pattern_ok(uint64_t pattern_length) {
    if (pattern_length == 0) {
        ML_FAIL("Sequence length must be greater than zero.");
        return false;
    }
    return true;
}

}  // namespace

void block_memmove(void *destination, const void *source, uint64_t length) {
    // An empty block has a NULL address, and the C library functions do not allow NULL even for
    // zero bytes, so a zero length must not reach them.
    if (length) memmove(destination, source, length);
}
void block_memcpy(void *destination, const void *source, uint64_t length) {
    // The ranges must not overlap here; block_memmove is the one for ranges that may.
    if (length) memcpy(destination, source, length);
}
void block_memset(void *address, uint64_t length, uint8_t byte) {
    if (length) memset(address, byte, length);
}
bool block_mem_equal(const void *a, const void *b, uint64_t length) {
    return length == 0 || memcmp(a, b, length) == 0;
}

int block_mem_compare(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
    uint64_t n = a_length < b_length ? a_length : b_length;
    // With either side empty n is 0, memcmp() is skipped and the lengths alone decide.
    int c = n ? memcmp(a, b, n) : 0;
    if (c != 0) return sign(c);
    return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

int block_mem_compare_nocase(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
    return compare_mapped(a, a_length, b, b_length, true);
}

// Both numbers are lined up at their last byte, and positions before the start of the shorter one
// read as 0. For 01 00 against FF, n is 2: position 0 compares 01 with the padding 00 and answers
// 1. For 00 00 05 against 05 all three positions match, so the answer is 0.
int block_mem_compare_be(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
    uint64_t n = a_length > b_length ? a_length : b_length;
    for (uint64_t i = 0; i < n; ++i) {
        // Position i counted from the most significant end of the longer one.
        unsigned char x = i < n - a_length ? 0 : bytes(a)[i - (n - a_length)];
        unsigned char y = i < n - b_length ? 0 : bytes(b)[i - (n - b_length)];
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool block_mem_has_nul(const void *address, uint64_t length) {
    return length && memchr(address, 0, length) != nullptr;
}
bool block_mem_has_char(uint8_t byte, const void *address, uint64_t length) {
    return length && memchr(address, byte, length) != nullptr;
}
uint64_t block_mem_find_char(const void *address, uint64_t length, uint8_t byte) {
    const void *p = length ? memchr(address, byte, length) : nullptr;
    // A hit is at most length - 1, so an answer equal to length can only mean absent.
    return p ? static_cast<uint64_t>(bytes(p) - bytes(address)) : length;
}
uint64_t block_mem_rfind_char(const void *address, uint64_t position, uint8_t byte) {
    const void *p = position ? memrchr(address, byte, position) : nullptr;
    return p ? static_cast<uint64_t>(bytes(p) - bytes(address)) : position;
}
int64_t block_mem_rskip_char(const void *address, uint64_t position, uint8_t byte) {
    // i stays one above the tested offset, so the unsigned counter stops at 0 without wrapping.
    // For "abccc", position 5 and 'c', the steps 5, 4 and 3 see 'c', and step 2 finds 'b' at
    // offset 1.
    for (uint64_t i = position; i > 0; --i) {
        if (bytes(address)[i - 1] != byte) return static_cast<int64_t>(i - 1);
    }
    return -1;
}
uint64_t block_mem_count_char(const void *address, uint64_t length, uint8_t byte) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < length; ++i) n += bytes(address)[i] == byte;
    return n;
}
bool block_mem_is_filled(const void *address, uint64_t length, uint8_t byte) {
    // An empty range counts as filled, whatever the byte.
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes(address)[i] != byte) return false;
    }
    return true;
}
void block_mem_xor(void *destination, const void *a, const void *b, uint64_t length) {
    // Each index is read before it is written, so destination may be exactly a or b.
    for (uint64_t i = 0; i < length; ++i) bytes(destination)[i] = bytes(a)[i] ^ bytes(b)[i];
}
void block_mem_xor_into(void *destination, const void *source, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) bytes(destination)[i] ^= bytes(source)[i];
}

void block_mem_swap(void *a, void *b, uint64_t length) {
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Ranges that merely touch are allowed, and block_mem_rotate depends on that: with length 2,
    // addresses 100 and 102 pass because 102 < 102 is false. Addresses 100 and 101 share a byte
    // and are refused.
    if (length && x < y + length && y < x + length) {
        ML_FAIL("Overlapping argument blocks.");
        return;
    }
    unsigned char *p = bytes(a), *q = bytes(b);
    for (uint64_t i = 0; i < length; ++i) {
        unsigned char t = p[i];
        p[i] = q[i];
        q[i] = t;
    }
}

// All three pointers must lie in one buffer, with end one past its last byte. The rotation works
// in place through swaps and needs no extra memory.
void block_mem_rotate(void *start, void *middle, void *end) {
    unsigned char *s = bytes(start), *m = bytes(middle), *e = bytes(end);
    if (m < s || e < m) {
        ML_FAIL("Args out of order.");
        return;
    }
    uint64_t left = static_cast<uint64_t>(m - s), right = static_cast<uint64_t>(e - m);
    // Each round puts the smaller part in its final place and leaves a shorter rotation to do.
    // "abcde" split after 2: left 2 and right 3 swap "ab" with "de", giving "decab"; then left 2
    // and right 1 give "cedab"; then the equal parts "e" and "d" swap, giving "cdeab".
    while (left != 0 && right != 0) {
        if (left == right) {
            block_mem_swap(s, s + left, left);
            return;
        }
        if (left < right) {
            // The left part goes to its final place at the end.
            block_mem_swap(s, s + left + right - left, left);
            // The bytes swapped to the front are the tail of the right part. They still belong
            // behind the rest of it, so left keeps its size.
            right -= left;
        } else {
            // The right part goes to its final place at the front.
            block_mem_swap(s, s + left, right);
            s += right;
            left -= right;
        }
    }
}

void block_mem_fill_pattern(void *address, uint64_t length, const void *pattern,
                            uint64_t pattern_length) {
    if (!pattern_ok(pattern_length)) return;
    unsigned char *p = bytes(address);
    const unsigned char *pat = bytes(pattern);
    uint64_t i = 0;
    // Powers of two up to 16 divide 16 evenly, so a 16-byte word holds whole repeats and can be
    // stored again and again without the pattern shifting.
    bool pow2 = (pattern_length & (pattern_length - 1)) == 0 && pattern_length <= 16;
    if (length > 62 && pow2) {
        // At most 15 single bytes reach a 16-byte boundary. The length is above 62 here, so this
        // loop needs no bound check.
        for (; (reinterpret_cast<uintptr_t>(p + i) & 15) != 0; ++i) p[i] = pat[i % pattern_length];
        alignas(16) unsigned char word[16];
        // The word starts at the phase reached by the alignment loop, not at pat[0]. With "wxyz"
        // and i = 3 it begins with 'z'.
        for (uint64_t k = 0; k < 16; ++k) word[k] = pat[(i + k) % pattern_length];
        for (; i + 64 <= length; i += 64) {
            memcpy(p + i, word, 16);
            memcpy(p + i + 16, word, 16);
            memcpy(p + i + 32, word, 16);
            memcpy(p + i + 48, word, 16);
        }
        for (; i + 16 <= length; i += 16) memcpy(p + i, word, 16);
    }
    // Finishes the tail after the word stores, or does the whole job when the fast path was not
    // taken.
    for (; i < length; ++i) p[i] = pat[i % pattern_length];
}

bool block_mem_matches_pattern(const void *address, uint64_t length, const void *pattern,
                               uint64_t pattern_length) {
    if (!pattern_ok(pattern_length)) return false;
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes(address)[i] != bytes(pattern)[i % pattern_length]) return false;
    }
    return true;
}

block *block_create(void *address, uint64_t length) {
    auto *b = static_cast<block *>(mb_allocate(sizeof(block)));
    // The block starts as a valid empty one because block_set leaves it unchanged when it refuses
    // the pair.
    b->blk_adr = nullptr;
    b->length = 0;
    block_set(b, address, length);
    return b;
}

// The old fields are not checked or freed, since the memory may be fresh from the allocator.
// Calling this on a block that still owns bytes would lose them.
void block_initialise_zeroed(block *b, uint64_t length) {
    if (b == nullptr) {
        ML_FAIL("Passed NULL block object.");
        return;
    }
    b->blk_adr = length ? mb_allocate(length) : nullptr;
    if (b->blk_adr) memset(b->blk_adr, 0, length);
    // The length follows the allocation: if no bytes were obtained, the block becomes empty rather
    // than breaking the NULL/0 rule.
    b->length = b->blk_adr ? length : 0;
}

block *block_create_zeroed(uint64_t length) {
    auto *b = static_cast<block *>(mb_allocate(sizeof(block)));
    block_initialise_zeroed(b, length);
    return b;
}

block *block_create_copy(const void *address, uint64_t length) {
    // The probe borrows the address only so that valid() can judge the pair; nothing writes
    // through it.
    block probe{const_cast<void *>(address), length};
    // A bad pair still gives the caller an empty block to destroy, not NULL.
    if (!valid(&probe)) return block_create_zeroed(0);
    block *b = block_create_zeroed(length);
    block_memcpy(b->blk_adr, address, b->length);
    return b;
}

// The result owns its bytes even when the original only refers to its caller's memory.
block *block_duplicate(const block *b) {
    if (!valid(b)) return block_create_zeroed(0);
    return block_create_copy(b->blk_adr, b->length);
}

// A refused pair leaves the old fields in place. An accepted one replaces the old address without
// freeing it, so owned bytes must be released first.
void block_set(block *b, void *address, uint64_t length) {
    if (b == nullptr) {
        ML_FAIL("p_block is NULL");
        return;
    }
    if (address != nullptr && length == 0) {
        ML_FAIL("blk_adr is not NULL, but length is 0");
        return;
    }
    if (address == nullptr && length != 0) {
        ML_FAIL("Length is not 0, but blk_adr is NULL");
        return;
    }
    b->blk_adr = address;
    b->length = length;
}

uint64_t block_check(const block *b) { return valid(b) ? b->length : 0; }
void *block_address(const block *b) { return valid(b) ? b->blk_adr : nullptr; }
uint64_t block_length(const block *b) { return valid(b) ? b->length : 0; }
// A block that fails the check counts as empty, so callers that skip empty blocks skip it too.
bool block_is_empty(const block *b) { return !valid(b) || b->length == 0; }

// An empty block has no end position, so even a NULL pointer does not match it.
bool block_is_end(const block *b, const void *pointer) {
    return valid(b) && b->length && pointer == bytes(b->blk_adr) + b->length;
}

bool block_contains_range(const block *b, const void *pointer, uint64_t size) {
    if (!valid(b)) return false;
    if (pointer == nullptr) {
        ML_FAIL("Pointer to check is NULL");
        return false;
    }
    if (b->length == 0) return false;
    uintptr_t start = reinterpret_cast<uintptr_t>(b->blk_adr);
    uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    if (p < start || p - start >= b->length) return false;
    // Comparing size with the bytes remaining avoids computing p + size, which could overflow. In
    // a block of 5, a pointer at offset 3 leaves 2, so size 2 fits and size 3 does not.
    return size <= b->length - (p - start);
}

bool block_equal(const block *a, const block *b) {
    return valid(a) && valid(b) && a->length == b->length &&
           block_mem_equal(a->blk_adr, b->blk_adr, a->length);
}
// 0 means equal, but it is also the neutral answer for a refused block, whereas block_equal
// answers false there.
int block_compare(const block *a, const block *b) {
    if (!valid(a) || !valid(b)) return 0;
    return block_mem_compare(a->blk_adr, a->length, b->blk_adr, b->length);
}
int block_compare_case(const block *a, const block *b, bool ignore_case) {
    if (!valid(a) || !valid(b)) return 0;
    return compare_mapped(a->blk_adr, a->length, b->blk_adr, b->length, ignore_case);
}
int block_compare_be(const block *a, const block *b) {
    if (!valid(a) || !valid(b)) return 0;
    return block_mem_compare_be(a->blk_adr, a->length, b->blk_adr, b->length);
}
bool block_has_nul(const block *b) { return valid(b) && block_mem_has_nul(b->blk_adr, b->length); }
bool block_has_char(const block *b, uint8_t byte) {
    return valid(b) && block_mem_has_char(byte, b->blk_adr, b->length);
}
uint64_t block_rfind_char(const block *b, uint8_t byte) {
    return valid(b) ? block_mem_rfind_char(b->blk_adr, b->length, byte) : 0;
}
uint64_t block_count_char(const block *b, uint8_t byte) {
    return valid(b) ? block_mem_count_char(b->blk_adr, b->length, byte) : 0;
}
bool block_is_filled(const block *b, uint8_t byte) {
    return valid(b) && block_mem_is_filled(b->blk_adr, b->length, byte);
}

void block_copy(block *destination, const block *source, uint64_t count) {
    if (!valid(destination) || !valid(source)) return;
    // Zero is replaced before the length checks, so the default count fits both blocks by
    // construction.
    if (count == 0) count = destination->length < source->length ? destination->length : source->length;
    if (count > destination->length) {
        ML_FAIL("Destination length too short");
        return;
    }
    if (count > source->length) {
        ML_FAIL("Source length too short");
        return;
    }
    // The move form is used because two block objects may refer to overlapping memory.
    block_memmove(destination->blk_adr, source->blk_adr, count);
}

void block_copy_from(block *b, const void *source, uint64_t count) {
    if (!valid(b)) return;
    // A NULL source is reported even when the block is empty and nothing would be copied.
    if (source == nullptr) {
        ML_FAIL("Source is NULL");
        return;
    }
    if (count == 0) count = b->length;
    if (count > b->length) {
        ML_FAIL("Destination length too short");
        return;
    }
    block_memmove(b->blk_adr, source, count);
}

// Differing lengths are no error here, unlike an explicit count in block_copy; bytes past the
// shorter length stay as they were.
void block_copy_prefix(block *destination, const block *source) {
    if (!valid(destination) || !valid(source)) return;
    uint64_t n = destination->length < source->length ? destination->length : source->length;
    block_memmove(destination->blk_adr, source->blk_adr, n);
}

void block_swap(block *a, block *b) {
    if (!valid(a) || !valid(b)) return;
    if (a->length != b->length) {
        ML_FAIL("Different sized blocks.");
        return;
    }
    // The bytes change places, not the addresses, so each block keeps the memory it owns or refers
    // to.
    block_mem_swap(a->blk_adr, b->blk_adr, a->length);
}

void block_fill(block *b, uint8_t byte) {
    if (valid(b)) block_memset(b->blk_adr, b->length, byte);
}
void block_zero(block *b) { block_fill(b, 0); }

void block_xor_into(block *destination, const block *source) {
    if (!valid(destination) || !valid(source)) return;
    // Bytes of the destination beyond the source's length are left unchanged.
    uint64_t n = destination->length < source->length ? destination->length : source->length;
    block_mem_xor_into(destination->blk_adr, source->blk_adr, n);
}

void block_gather_ropes(block *b, rope *const *ropes, uint64_t count) {
    if (!valid(b)) return;
    uint64_t total = 0;
    // The total is settled before anything is written, so a block that is too small is left
    // untouched instead of half filled.
    for (uint64_t i = 0; i < count; ++i) total += rope_length(ropes[i]);
    if (total > b->length) {
        ML_FAIL("Block too small");
        return;
    }
    unsigned char *p = bytes(b->blk_adr);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t n = rope_length(ropes[i]);
        block_memcpy(p, rope_data(ropes[i]), n);
        p += n;
    }
}

void block_free_data(block *b) {
    if (!valid(b)) return;
    if (b->blk_adr) mb_free(b->blk_adr);
    // Resetting the fields leaves a valid empty block, so a second call frees nothing and
    // block_destroy still works.
    b->blk_adr = nullptr;
    b->length = 0;
}

void block_destroy(block *b) {
    if (!valid(b)) return;
    // The bytes go first, because their address is stored in the object freed next. Use this only
    // for blocks that own their bytes.
    if (b->blk_adr) mb_free(b->blk_adr);
    mb_free(b);
}

void block_release(block *b) {
    if (!valid(b)) return;
    // Only the object is freed; the bytes stay with the caller. On an owning block this would leak
    // them.
    mb_free(b);
}
