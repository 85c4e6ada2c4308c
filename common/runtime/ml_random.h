// The library's pseudo-random generator: 32-bit Mersenne Twister MT19937
// seeded by the classic array initialisation (a 64-bit seed is the array of
// its high and low words). Not cryptographic and not locked: a generator
// belongs to one user at a time. index is the next state word to use; 624
// means the state is regenerated before the next output, 625 that the
// generator was never seeded (its first output seeds it with 5489).
#pragma once

#include <stdint.h>

constexpr uint32_t ML_RANDOM_MAGIC1 = 0x187404AA;
constexpr uint32_t ML_RANDOM_MAGIC2 = 0x69A9B7E6;
constexpr uint32_t ML_RANDOM_DEAD1 = 0xE78BFB55;
constexpr uint32_t ML_RANDOM_DEAD2 = 0x96564819;
constexpr uint32_t ML_RANDOM_STATE_WORDS = 624;

struct ml_random {
    uint32_t magic1;
    uint32_t state[ML_RANDOM_STATE_WORDS];
    uint64_t index;
    uint32_t magic2;
};

ml_random *ml_random_create_unseeded();
ml_random *ml_random_create(uint64_t seed);
void ml_random_initialise(ml_random *r, uint64_t seed);
// At most 624 words.
void ml_random_initialise_array(ml_random *r, const uint32_t *words, uint64_t count);
// Restarts the sequence from the seed; the magic words are left alone.
void ml_random_reseed(ml_random *r, uint64_t seed);
void ml_random_finalise(ml_random *r);
void ml_random_destroy(ml_random *r);

uint32_t ml_random_next(ml_random *r);
// Uniform in 1..n; n must not be 0.
uint64_t ml_random_range(ml_random *r, uint64_t n);
uint64_t ml_random_u64(ml_random *r);
// Strictly between 0 and 1.
double ml_random_real(ml_random *r);
bool ml_random_bool(ml_random *r);
void ml_random_bytes(ml_random *r, void *buffer, uint64_t length);
// Whole words least significant byte first, then single bytes.
void ml_random_fill(ml_random *r, void *buffer, uint64_t length);
// In [min, max], uniform over min .. min + span - 1, the span doubling from
// mean - min + 1 with probability one half each time, capped by the range.
uint64_t ml_random_mean_bounded(ml_random *r, uint64_t min, uint64_t mean, uint64_t max);
