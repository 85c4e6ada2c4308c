// The received-blocklet checkers of many sessions on the process's one pool
// of check workers: every batch's verdict (all good, a lying blocklet, a
// compressed one that does not decode) is the one the connection thread
// reaches alone, the pool starts no more workers than asked for however
// many checkers submit, a checker without workers starts none, and a
// checker destroyed with batches queued and running takes them back.
#include "blockpool/protocol/bp_bnp4_received_check.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <thread>
#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

// The hashing's scratch comes from the memory banks, set up once for the
// process (the pool's workers outlive every test).
const bool g_banks = usebanks_initialise(0, MB_NO_LIMIT);

constexpr uint32_t kSig = SG_MD5;
constexpr uint64_t kWidth = 16;
constexpr uint32_t kSlots = 8;
constexpr uint64_t kSlotSize = 4096;

// What a batch is made to hold: all good, a blocklet whose bytes are not
// its hash's at `at`, or a compressed one that does not decode at `at`.
enum class Fill { good, lie, undecodable };

struct Made {
    uint32_t count;
    uint32_t undecodable;  // expected verdicts
    uint32_t mismatched;
};

// Fills a taken batch with count blocklets of random bytes.
Made fill(bp_bnp4_check_batch_t *b, std::mt19937 &rng, Fill kind, uint32_t count, uint32_t at,
          std::vector<std::vector<uint8_t>> &hashes) {
    b->count = count;
    hashes.assign(count, std::vector<uint8_t>(kWidth));
    for (uint32_t k = 0; k < count; ++k) {
        uint8_t *slot = b->data.get() + k * kSlotSize;
        const uint32_t length = 512 + rng() % 3000;
        for (uint32_t i = 0; i < length; ++i) slot[i] = uint8_t(rng());
        sg_vector_record record{slot, length, hashes[k].data()};
        sg_vector(kSig, &record, 1);
        uint32_t flags = 0;
        if (k == at && kind == Fill::lie) slot[length / 2] ^= 0x40;
        if (k == at && kind == Fill::undecodable) flags = BP_PARSED_BLOCKLET_COMPRESSED;
        bp_parsed_blocklet_initialise(&b->entries[k], slot, length, flags ? length - 16 : 0, length, length, flags, 0,
                                      0, hashes[k].data(), kWidth);
    }
    const bool bad = at < count && kind != Fill::good;
    return {count, bad && kind == Fill::undecodable ? at : count, bad && kind == Fill::lie ? at : count};
}

// One session's traffic through its checker: rounds of up to three batches
// in flight, waited for in order as the store waits for them.
void session(uint32_t workers, uint32_t seed, uint32_t rounds, std::string *failure) {
    bp_bnp4_checker_t checker(kSig, kSlots, kSlotSize, workers);
    std::mt19937 rng(seed);
    for (uint32_t r = 0; r < rounds && failure->empty(); ++r) {
        struct InFlight {
            bp_bnp4_check_batch_t *b;
            Made made;
            std::vector<std::vector<uint8_t>> hashes;
        };
        std::vector<InFlight> flight;
        while (bp_bnp4_check_batch_t *b = checker.take()) {
            InFlight f{b, {}, {}};
            const Fill kind = Fill(rng() % 3);
            f.made = fill(b, rng, kind, 1 + rng() % kSlots, rng() % kSlots, f.hashes);
            checker.submit(b);
            flight.push_back(std::move(f));
        }
        for (InFlight &f : flight) {
            checker.wait(f.b);
            if (f.b->undecodable != f.made.undecodable || (f.made.undecodable == f.made.count &&
                                                           f.b->mismatched != f.made.mismatched))
                *failure = "seed " + std::to_string(seed) + " round " + std::to_string(r) + ": undecodable " +
                           std::to_string(f.b->undecodable) + " (expected " + std::to_string(f.made.undecodable) +
                           "), mismatched " + std::to_string(f.b->mismatched) + " (expected " +
                           std::to_string(f.made.mismatched) + ")";
            checker.give_back(f.b);
        }
    }
}

TEST(Bnp4ReceivedCheck, ManySessionsShareAPoolOfAtMostTheWorkersAskedFor) {
    ASSERT_TRUE(g_banks);
    // Without workers no pool thread is started and the verdicts hold.
    std::string alone;
    session(0, 1, 20, &alone);
    EXPECT_EQ(alone, "");
    EXPECT_EQ(bp_bnp4_checker_t::pool_threads(), 0u);

    constexpr uint32_t kSessions = 24, kWorkers = 3;
    std::vector<std::string> failures(kSessions);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < kSessions; ++i)
        threads.emplace_back([&, i] { session(kWorkers, 100 + i, 30, &failures[i]); });
    for (auto &t : threads) t.join();
    for (uint32_t i = 0; i < kSessions; ++i) EXPECT_EQ(failures[i], "") << "session " << i;
    const uint32_t started = bp_bnp4_checker_t::pool_threads();
    EXPECT_GE(started, 1u);
    EXPECT_LE(started, kWorkers);
}

TEST(Bnp4ReceivedCheck, ACheckerDestroyedWithBatchesInFlightTakesThemBack) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        auto checker = std::make_unique<bp_bnp4_checker_t>(kSig, kSlots, kSlotSize, 2);
        std::vector<std::vector<uint8_t>> hashes[BP_BNP4_CHECK_DEPTH];
        int n = 0;
        while (bp_bnp4_check_batch_t *b = checker->take()) {
            fill(b, rng, Fill::good, kSlots, kSlots, hashes[n++]);
            checker->submit(b);
        }
        checker.reset();  // queued ones taken off, running ones waited for
    }
}

}  // namespace
