// Latches: a byte that can be moved away from its initial value but never
// back to it. Not locked: one thread sets it, others read it.
#pragma once

#include <stdint.h>

constexpr uint32_t ML_LATCH_MAGIC1 = 0x5FF9816C;
constexpr uint32_t ML_LATCH_MAGIC2 = 0xA3B8A03D;
constexpr uint32_t ML_LATCH_DEAD1 = 0xA0067E93;
constexpr uint32_t ML_LATCH_DEAD2 = 0x5C475FC2;

struct ml_latch {
    uint32_t magic1;
    uint8_t initial;
    uint8_t current;
    uint32_t magic2;
};

void ml_latch_init(ml_latch *latch, uint8_t value);
void ml_latch_fini(ml_latch *latch);
// A value other than the initial one becomes current; the initial value is
// ignored.
void ml_latch_set(ml_latch *latch, uint8_t value);
uint8_t ml_latch_get(const ml_latch *latch);
uint8_t ml_latch_initial(const ml_latch *latch);
bool ml_latch_check(const ml_latch *latch);
