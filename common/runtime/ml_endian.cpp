// Byte order conversions for a little-endian host.
#include "common/runtime/ml_endian.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"

// Converts values in place by reversing their bytes for big-endian order and leaving them alone
// for little-endian order. A byte swap undoes itself, so each pair of opposite functions has the
// same effect, and the array forms share swap_array. This holds on a little-endian host alone,
// hence the check at compile time.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

namespace {

// The length is checked before the first write, so a bad one leaves the array untouched; 0 passes
// and changes nothing.
template <typename T>
void swap_array(void *address, uint64_t length, const char *message) {
    if (length % sizeof(T) != 0) {
        ML_FAIL("%s", message);
        return;
    }
    auto *p = static_cast<unsigned char *>(address);
    for (uint64_t i = 0; i < length; i += sizeof(T)) {
        T v;
        // Copying through a local lets the array start at any alignment.
        memcpy(&v, p + i, sizeof(T));
        if constexpr (sizeof(T) == 4) {
            v = __builtin_bswap32(v);
        } else {
            v = __builtin_bswap64(v);
        }
        memcpy(p + i, &v, sizeof(T));
    }
}

}  // namespace

bool en_is_big_endian() { return false; }

// 0x01020304 becomes 0x04030201, whose bytes in memory are 01 02 03 04.
void en_nat4_to_be4(uint32_t *value) { *value = __builtin_bswap32(*value); }
void en_be4_to_nat4(uint32_t *value) { *value = __builtin_bswap32(*value); }
void en_nat8_to_be8(uint64_t *value) { *value = __builtin_bswap64(*value); }
void en_be8_to_nat8(uint64_t *value) { *value = __builtin_bswap64(*value); }
void en_nat4_to_le4(uint32_t *) {}
void en_le4_to_nat4(uint32_t *) {}
void en_nat8_to_le8(uint64_t *) {}
void en_le8_to_nat8(uint64_t *) {}

void en_array_nat4_to_be4(void *address, uint64_t length) {
    swap_array<uint32_t>(address, length, "en_array_nat4_to_be4: Length.");
}
void en_array_be4_to_nat4(void *address, uint64_t length) {
    swap_array<uint32_t>(address, length, "en_array_be4_to_nat4: Length.");
}
void en_array_nat8_to_be8(void *address, uint64_t length) {
    swap_array<uint64_t>(address, length, "en_array_nat8_to_be8: Length.");
}
void en_array_be8_to_nat8(void *address, uint64_t length) {
    swap_array<uint64_t>(address, length, "en_array_be8_to_nat8: Length.");
}
