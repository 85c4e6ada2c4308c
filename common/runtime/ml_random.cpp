// MT19937 with array seeding, and the draws built on it.
#include "common/runtime/ml_random.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Produces pseudo-random numbers from a 624-word state. Seeding fills the state and sets the index
// to the end, so the first draw regenerates the whole block; later draws hand out one tempered
// word at a time until it is used up. The other draws reduce to ml_random_next, mostly through
// ml_random_range. The sequence therefore depends on how many words each call consumes, and
// changing that changes the results for a given seed.
constexpr uint32_t N = ML_RANDOM_STATE_WORDS;
constexpr uint32_t M = 397;
constexpr uint32_t kMatrix = 0x9908B0DFu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7FFFFFFFu;
// One past N, so it cannot be confused with a used-up block, whose index is N.
constexpr uint64_t kUnseeded = N + 1;

void init_genrand(ml_random *r, uint32_t seed) {
    r->state[0] = seed;
    for (uint32_t i = 1; i < N; ++i) {
        uint32_t prev = r->state[i - 1];
        r->state[i] = 1812433253u * (prev ^ (prev >> 30)) + i;
    }
    r->index = N;
}

// Mixes the key into a state first filled from a fixed seed. The index i runs from 1 to N - 1; on
// wrapping, the last word is copied to mt[0] so that the next step can read it as its predecessor.
// The length must be at least 1, because key[j] is read at once.
void init_by_array(ml_random *r, const uint32_t *key, uint64_t length) {
    init_genrand(r, 19650218u);
    uint32_t *mt = r->state;
    uint64_t i = 1, j = 0;
    // Enough rounds to use every key word and touch the whole state: a two-word key is cycled
    // through 624 rounds.
    uint64_t k = N > length ? N : length;
    for (; k > 0; --k) {
        uint32_t prev = mt[i - 1];
        mt[i] = (mt[i] ^ ((prev ^ (prev >> 30)) * 1664525u)) + key[j] + static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
        if (j >= length) j = 0;
    }
    for (k = N - 1; k > 0; --k) {
        uint32_t prev = mt[i - 1];
        mt[i] = (mt[i] ^ ((prev ^ (prev >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
        ++i;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
    }
    // A set top bit guarantees a state that is not all zero, from which the generator could never
    // leave zero.
    mt[0] = 0x80000000u;
    r->index = N;
}

// Works in place, and the ascending order is part of the algorithm: from i = 227 on, (i + M) % N
// wraps to 0 and reads words already renewed in this pass.
void regenerate(ml_random *r) {
    uint32_t *mt = r->state;
    for (uint32_t i = 0; i < N; ++i) {
        uint32_t y = (mt[i] & kUpper) | (mt[(i + 1) % N] & kLower);
        mt[i] = mt[(i + M) % N] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    r->index = 0;
}

void seed_words(ml_random *r, uint64_t seed) {
    uint32_t words[2] = {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)};
    init_by_array(r, words, 2);
}

bool check(const ml_random *r) {
    if (r == nullptr) {
        ML_FAIL("NULL random object!");
        return false;
    }
    return true;
}

}  // namespace

ml_random *ml_random_create_unseeded() {
    auto *r = static_cast<ml_random *>(mb_allocate(sizeof(ml_random)));
    memset(r, 0, sizeof(*r));
    r->magic1 = ML_RANDOM_MAGIC1;
    r->magic2 = ML_RANDOM_MAGIC2;
    r->index = kUnseeded;
    return r;
}

void ml_random_initialise_array(ml_random *r, const uint32_t *words, uint64_t count) {
    if (!check(r)) return;
    if (count > N) {
        ML_FAIL("Seed array length too large!");
        return;
    }
    r->magic1 = ML_RANDOM_MAGIC1;
    r->magic2 = ML_RANDOM_MAGIC2;
    memset(r->state, 0, sizeof(r->state));
    // An empty array gives the same sequence as an array holding the single word 0.
    if (count == 0) {
        // The array initialisation needs at least one key word.
        const uint32_t zero = 0;
        init_by_array(r, &zero, 1);
        return;
    }
    init_by_array(r, words, count);
}

void ml_random_initialise(ml_random *r, uint64_t seed) {
    uint32_t words[2] = {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)};
    ml_random_initialise_array(r, words, 2);
}

ml_random *ml_random_create(uint64_t seed) {
    auto *r = static_cast<ml_random *>(mb_allocate(sizeof(ml_random)));
    // Sets the magic words, the state and the index, so the fresh memory needs no clearing first.
    ml_random_initialise(r, seed);
    return r;
}

void ml_random_reseed(ml_random *r, uint64_t seed) {
    if (!check(r)) return;
    seed_words(r, seed);
}

void ml_random_finalise(ml_random *r) {
    if (!check(r)) return;
    r->index = 0;
    memset(r->state, 0, sizeof(r->state));
    r->magic1 = ML_RANDOM_DEAD1;
    r->magic2 = ML_RANDOM_DEAD2;
}

void ml_random_destroy(ml_random *r) {
    if (!check(r)) return;
    ml_random_finalise(r);
    mb_free(r);
}

uint32_t ml_random_next(ml_random *r) {
    // Must come before the next test: 625 is also at least N, and regenerating the zeroed state
    // would yield only zeros. Seeding sets the index to N, so the next line then regenerates.
    if (r->index == kUnseeded) init_genrand(r, 5489u);
    if (r->index >= N) regenerate(r);
    uint32_t y = r->state[r->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint64_t ml_random_range(ml_random *r, uint64_t n) {
    if (n == 0) {
        ML_FAIL("Argument is zero!");
        return 1;
    }
    double x = static_cast<double>(ml_random_next(r));
    // Scales the draw to a fraction below 1, multiplies by n and cuts. With n = 6, a draw of
    // 2147483648 is 0.5, giving 3 and so the result 4; a draw of 0 gives 1.
    return static_cast<uint64_t>(x * (1.0 / 4294967296.0) * static_cast<double>(n)) + 1;
}

uint64_t ml_random_u64(ml_random *r) {
    uint64_t value = 0;
    // Takes eight draws, lowest byte first. A range of 256 less one is the top byte of a draw.
    for (int i = 0; i < 8; ++i) value |= (ml_random_range(r, 256) - 1) << (8 * i);
    return value;
}

double ml_random_real(ml_random *r) {
    // The added half keeps a draw of 0 above 0.0 and the largest draw below 1.0.
    return (static_cast<double>(ml_random_next(r)) + 0.5) * (1.0 / 4294967296.0);
}

bool ml_random_bool(ml_random *r) { return ml_random_range(r, 2) == 1; }

void ml_random_bytes(ml_random *r, void *buffer, uint64_t length) {
    auto *b = static_cast<unsigned char *>(buffer);
    for (uint64_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(ml_random_range(r, 256) - 1);
}

void ml_random_fill(ml_random *r, void *buffer, uint64_t length) {
    auto *b = static_cast<unsigned char *>(buffer);
    uint64_t i = 0;
    // Uses all four bytes of a draw, where ml_random_bytes uses one. Ten bytes take two words and
    // two single draws here but ten draws there, so the two calls give different data from the
    // same seed.
    for (; i + 4 <= length; i += 4) {
        uint32_t w = ml_random_next(r);
        b[i] = static_cast<unsigned char>(w);
        b[i + 1] = static_cast<unsigned char>(w >> 8);
        b[i + 2] = static_cast<unsigned char>(w >> 16);
        b[i + 3] = static_cast<unsigned char>(w >> 24);
    }
    ml_random_bytes(r, b + i, length - i);
}

uint64_t ml_random_mean_bounded(ml_random *r, uint64_t min, uint64_t mean, uint64_t max) {
    // With min at least 1, max - min + 1 cannot wrap to 0 even for the largest max.
    if (min == 0) {
        ML_FAIL("minval is zero!");
        return min;
    }
    if (min > mean) {
        ML_FAIL("minval  > meanval!");
        return min;
    }
    if (mean > max) {
        ML_FAIL("meanval > maxval!");
        return min;
    }
    uint64_t span = max - min + 1;
    uint64_t e = mean - min + 1;
    for (;;) {
        // A span that has passed the whole range (or would overflow) stops.
        if (e > UINT64_MAX / 2) break;
        e *= 2;
        // For min 1, mean 10, max 100 the span starts at 100 and e at 10. Doubling comes first, so
        // the spans tried are 20, 40 and 80, with chances 1/2, 1/4 and 1/8; at 160 the loop ends
        // and the full 100 stays. If min, mean and max are equal, the span is 1 and the result is
        // min.
        if (span < e) break;
        if (!ml_random_bool(r)) {
            span = e;
            break;
        }
    }
    uint64_t result = min - 1 + ml_random_range(r, span);
    ML_ASSERT(result >= min, "Result is too small.");
    ML_ASSERT(result <= max, "Result is too big.");
    return result;
}
