// Latches.
#include "common/runtime/ml_latch.h"

#include "common/runtime/ml_assertion.h"

// Keeps a byte that can leave its starting value but not return to it, guarded by a magic number
// at each end that the other calls test before use. Finalising overwrites both magics, so later
// use of the latch is reported. Readers get 0 from a latch that fails the test.
bool ml_latch_check(const ml_latch *latch) {
    if (latch == nullptr) {
        ML_FAIL("NULL latch object.");
        return false;
    }
    if (latch->magic1 != ML_LATCH_MAGIC1) {
        ML_FAIL("Invalid latch leading magic.");
        return false;
    }
    if (latch->magic2 != ML_LATCH_MAGIC2) {
        ML_FAIL("Invalid latch trailing magic.");
        return false;
    }
    return true;
}

void ml_latch_init(ml_latch *latch, uint8_t value) {
    if (latch == nullptr) {
        ML_FAIL("NULL latch object.");
        return;
    }
    latch->magic1 = ML_LATCH_MAGIC1;
    latch->initial = value;
    __atomic_store_n(&latch->current, value, __ATOMIC_RELEASE);
    latch->magic2 = ML_LATCH_MAGIC2;
}

void ml_latch_fini(ml_latch *latch) {
    if (!ml_latch_check(latch)) return;
    latch->magic1 = ML_LATCH_DEAD1;
    latch->magic2 = ML_LATCH_DEAD2;
}

void ml_latch_set(ml_latch *latch, uint8_t value) {
    if (!ml_latch_check(latch)) return;
    // With initial 0, setting 1 and then 0 leaves 1. The release store pairs with the acquire load
    // in ml_latch_get, so a reader that sees 1 also sees what the setter wrote before it.
    if (value != latch->initial) __atomic_store_n(&latch->current, value, __ATOMIC_RELEASE);
}

uint8_t ml_latch_get(const ml_latch *latch) {
    return ml_latch_check(latch) ? __atomic_load_n(&latch->current, __ATOMIC_ACQUIRE) : 0;
}

uint8_t ml_latch_initial(const ml_latch *latch) {
    return ml_latch_check(latch) ? latch->initial : 0;
}
