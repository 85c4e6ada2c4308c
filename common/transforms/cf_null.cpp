// The Null coder: block copy and plain-bitmap bit operations.
#include "common/transforms/cf_null.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

// Copies a block unchanged when it fits, and reads or changes single bits of a rope's bytes in
// place. The four bit operations share bit_byte, which checks the index and yields the byte and
// its mask, or reports and gives null. Each of them tests for that null before touching the byte.
bool cf_null_copy(const void *input, uint64_t length, void *output, uint64_t capacity,
                  uint64_t *out_length) {
    if (capacity < length) return false;
    // memcpy requires valid pointers even for a size of zero, so an empty block skips it.
    if (length != 0) memcpy(output, input, length);
    if (out_length != nullptr) *out_length = length;
    return true;
}

namespace {

// The byte holding bit index, or NULL (after the report) when it is out of range.
uint8_t *bit_byte(const rope *bytes, uint64_t index, uint8_t *mask) {
    // Dividing the index, rather than multiplying the length by 8, cannot overflow.
    if (index / 8 >= rope_length(bytes)) {
        ML_FAIL("Bit out of range.");
        return nullptr;
    }
    *mask = static_cast<uint8_t>(0x80u >> (index % 8));
    // Index 9 gives byte 1 with mask 0x40.
    return reinterpret_cast<uint8_t *>(rope_data(bytes)) + index / 8;
}

}  // namespace

bool cf_null_test_bit(const rope *bytes, uint64_t index) {
    uint8_t mask = 0;
    const uint8_t *b = bit_byte(bytes, index, &mask);
    return b != nullptr && (*b & mask) != 0;
}

bool cf_null_set_bit(rope *bytes, uint64_t index) {
    uint8_t mask = 0;
    uint8_t *b = bit_byte(bytes, index, &mask);
    if (b == nullptr) return false;
    *b = static_cast<uint8_t>(*b | mask);
    return true;
}

bool cf_null_clear_bit(rope *bytes, uint64_t index) {
    uint8_t mask = 0;
    uint8_t *b = bit_byte(bytes, index, &mask);
    if (b == nullptr) return false;
    *b = static_cast<uint8_t>(*b & ~mask);
    return true;
}

bool cf_null_test_and_set_bit(rope *bytes, uint64_t index) {
    uint8_t mask = 0;
    uint8_t *b = bit_byte(bytes, index, &mask);
    // A refused index answers false, just as a bit that was clear does.
    if (b == nullptr) return false;
    // Must be read before the OR below, which destroys the old value.
    bool was = (*b & mask) != 0;
    *b = static_cast<uint8_t>(*b | mask);
    return was;
}

const char *cf_null_name() { return "Null"; }
const char *cf_null_description() { return "Null compression algorithm"; }
const char *cf_none_name() { return "None"; }
const char *cf_none_description() { return "No compression algorithm"; }
