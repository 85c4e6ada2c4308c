// MT19937 against golden outputs of CPython's random module and the
// standard library's engine, and the draws built on it.
#include "common/runtime/ml_random.h"

#include <map>
#include <random>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class Random : public test_capture::BankTest {};

// Output positions checked: the first five, both sides of the first and
// second regeneration, and two far ones.
const int kPicks[] = {0, 1, 2, 3, 4, 623, 624, 625, 1000, 1999};

// Golden outputs made once with CPython 3 (random.Random().seed(n), whose
// integer seed is split into 32-bit key words least significant first and
// seeded through init_by_array, then getrandbits(32) per output; for the
// unseeded case the init_genrand(5489) state was set with setstate):
//   r.seed(sum(w << 32*i for i, w in enumerate(words)))
//   [r.getrandbits(32) for _ in range(2000)][pick]
struct Golden {
    const char *name;
    std::vector<uint32_t> key;  // empty: never seeded
    uint32_t out[10];
};

std::vector<uint32_t> long_key() {
    std::vector<uint32_t> k;
    for (uint32_t i = 0; i < 624; ++i) k.push_back(i * 2654435761u + 7u);
    return k;
}

const Golden kGolden[] = {
    {"published key", {0x123, 0x234, 0x345, 0x456},
     {0x3fa23623, 0x38fa935f, 0x1c72dc38, 0xf4cf2f5f, 0xfc110f5c, 0x89b5f90, 0xe09d5b09,
      0x2ea60da1, 0xc343dfe0, 0xb8b8e92e}},
    {"unseeded", {},
     {0xd091bb5c, 0x22ae9ef6, 0xe7e1faee, 0xd5c31f79, 0x2082352c, 0xefa14dff, 0xf914dc58,
      0x246858c1, 0x950e47fd, 0xeb6335d3}},
    {"words 1 2", {1, 2},
     {0x95a2b837, 0x189bf818, 0x422f2773, 0x6f9550b0, 0x667f9e03, 0x680e3ab, 0x9365b5cc,
      0x427ad498, 0xaad8916, 0x67436eee}},
    {"words deadbeef 12345678", {0xDEADBEEF, 0x12345678},
     {0x535680ce, 0x8aedf9ab, 0xd0a68448, 0xa013d161, 0x892500e9, 0xde5835bb, 0xab71174,
      0x1a680d81, 0xbf6356af, 0x5f6ae362}},
    {"624 words", long_key(),
     {0xdb7146e0, 0xf314e592, 0x7830948a, 0x684e1fb8, 0x23ff1809, 0x5b7a5fe, 0x756beb03,
      0x6f92497d, 0x7b88427b, 0x13d61968}},
};

std::vector<uint32_t> draw(ml_random *r, int count) {
    std::vector<uint32_t> v;
    for (int i = 0; i < count; ++i) v.push_back(ml_random_next(r));
    return v;
}

TEST_F(Random, MatchesCPythonGoldenOutputs) {
    for (const Golden &g : kGolden) {
        SCOPED_TRACE(g.name);
        ml_random *r = ml_random_create_unseeded();
        if (!g.key.empty()) ml_random_initialise_array(r, g.key.data(), g.key.size());
        std::vector<uint32_t> v = draw(r, 2000);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(v[kPicks[i]], g.out[i]) << "output " << kPicks[i];
        ml_random_destroy(r);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Random, SeedsAreHighWordFirstAndMatchStdMt19937) {
    // A 64-bit seed is the key (high word, low word).
    ml_random *a = ml_random_create(0x0000000100000002ull);
    ml_random *b = ml_random_create_unseeded();
    const uint32_t words[2] = {1, 2};
    ml_random_initialise_array(b, words, 2);
    EXPECT_EQ(draw(a, 700), draw(b, 700));

    // Reseeding restarts the sequence.
    ml_random_reseed(a, 0xDEADBEEF12345678ull);
    std::vector<uint32_t> first = draw(a, 50);
    ml_random_reseed(a, 0xDEADBEEF12345678ull);
    EXPECT_EQ(draw(a, 50), first);
    EXPECT_EQ(first[0], 0x535680ceu);

    // The standard engine seeded by seed_seq does not use init_by_array, but
    // from the same state the two must agree: compare the unseeded stream
    // against the default-seeded engine (init_genrand(5489)).
    ml_random *c = ml_random_create_unseeded();
    std::mt19937 model;
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(ml_random_next(c), model()) << i;
    ml_random_destroy(a);
    ml_random_destroy(b);
    ml_random_destroy(c);
}

TEST_F(Random, RangesBytesAndReals) {
    ml_random *r = ml_random_create(42);
    std::map<uint64_t, int> seen;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(ml_random_range(r, 1), 1u);
        uint64_t v = ml_random_range(r, 256) - 1;
        ASSERT_LT(v, 256u);
        ++seen[v];
        double x = ml_random_real(r);
        ASSERT_GT(x, 0.0);
        ASSERT_LT(x, 1.0);
    }
    EXPECT_EQ(seen.size(), 256u);

    // range is floor(x * 2^-32 * n) + 1 of the next output.
    ml_random *s = ml_random_create(7), *t = ml_random_create(7);
    for (uint64_t n : {2ull, 3ull, 1000ull, 1ull << 40}) {
        uint64_t x = ml_random_next(t);
        EXPECT_EQ(ml_random_range(s, n), static_cast<uint64_t>(x * (1.0 / 4294967296.0) * n) + 1);
    }
    // fill: whole words least significant byte first, the tail through
    // range(256); u64 draws the least significant byte first.
    unsigned char buf[7];
    ml_random_fill(s, buf, sizeof(buf));
    uint32_t w = ml_random_next(t);
    EXPECT_EQ(buf[0], w & 0xFF);
    EXPECT_EQ(buf[3], w >> 24);
    for (int i = 4; i < 7; ++i) EXPECT_EQ(buf[i], ml_random_range(t, 256) - 1);
    uint64_t u = ml_random_u64(s);
    for (int i = 0; i < 8; ++i) EXPECT_EQ((u >> (8 * i)) & 0xFF, ml_random_range(t, 256) - 1);
    ml_random_destroy(r);
    ml_random_destroy(s);
    ml_random_destroy(t);
}

TEST_F(Random, MeanBounded) {
    ml_random *r = ml_random_create(3);
    EXPECT_EQ(ml_random_mean_bounded(r, 5, 5, 5), 5u);
    // The span starts at 2 x (mean - min + 1) = 20 and doubles with
    // probability one half: about half the draws fall in [10, 29].
    int low = 0;
    const int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
        uint64_t v = ml_random_mean_bounded(r, 10, 19, 1000);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 1000u);
        if (v < 30) ++low;
    }
    // P(v < 30) = 1/2 + 1/4 x 1/2 + 1/8 x 1/4 + ... = 2/3 (with the cap
    // at 991 changing it by less than 1%).
    EXPECT_NEAR(static_cast<double>(low) / kDraws, 2.0 / 3.0, 0.03);
    // Never beyond the range even when the mean is the maximum.
    for (int i = 0; i < 1000; ++i) ASSERT_LE(ml_random_mean_bounded(r, 1, 7, 7), 7u);
    ml_random_destroy(r);
}

TEST_F(Random, MisuseIsReported) {
    ml_random *r = ml_random_create(1);
    std::vector<uint32_t> big(625, 1);
    ml_random_initialise_array(r, big.data(), big.size());
    ml_random_initialise(nullptr, 1);
    ml_random_range(r, 0);
    ml_random_mean_bounded(r, 0, 1, 2);
    ml_random_mean_bounded(r, 3, 2, 4);
    ml_random_mean_bounded(r, 1, 5, 4);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Seed array length too large!",
                                                    "NULL random object!", "Argument is zero!",
                                                    "minval is zero!", "minval  > meanval!",
                                                    "meanval > maxval!"}));
    ml_random_finalise(r);
    EXPECT_EQ(r->magic1, ML_RANDOM_DEAD1);
    EXPECT_EQ(r->magic2, ML_RANDOM_DEAD2);
    EXPECT_EQ(r->index, 0u);
    mb_free(r);
}

}  // namespace
