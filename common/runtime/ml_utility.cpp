// One-line utilities of the runtime.
#include "common/runtime/ml_utility.h"

#include <string.h>

// Compares two u64 values, copied out bytewise so their addresses need no alignment, and tests
// version numbers.
int ml_compare_u64(const void *a, const void *b) {
    uint64_t x, y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool version_is_valid(uint32_t version) { return (version & 0x80000000u) == 0; }
