// Blocklets pipeline: forced boundaries, batch hashing in mode 0, waits past
// the end, every mode with one to four hash threads against serial MD5, the
// file check against the in-memory parse, and misuse.
#include "common/transforms/blocklets.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/pf_flex5.h"

namespace {

using test_capture::messages;

// The hash id handed to every blocklets_create here. The tests hold its output against EVP_md5, so
// each hash buffer is 16 bytes.
constexpr int32_t kMd5 = 9;

// A fixed seed gives the same bytes on every run, so a failing blocklet index can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(g());
    return v;
}

// The serial reference: it hashes one range in a single call, independent of the pipeline's
// batching and threads.
std::vector<uint8_t> md5(const uint8_t *p, uint64_t n) {
    std::vector<uint8_t> d(16);
    unsigned int len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_md5(), nullptr);
    return d;
}

// Holds one parser and one pipeline per test. A test that destroys either early must set its
// pointer back to nullptr, or TearDown would destroy it a second time.
class Blocklets : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
    }
    void TearDown() override {
        // The pipeline goes before the parser it was created with, and both go before the thread
        // package is shut down.
        if (b_ != nullptr) blocklets_destroy(b_);
        if (parser_ != nullptr) blocklet_parser_destroy(parser_);
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    // Overwrites parser_ and b_ without releasing them, so a test that calls it in a loop destroys
    // the old pair first. A failed ASSERT_EQ leaves only this function, not the calling test.
    void make(uint32_t mode, uint64_t threads, uint64_t min = 512, uint64_t mean = 2048,
              uint64_t max = 8192, uint64_t hash_block = 64) {
        parser_ = blocklet_parser_create(blocklet_parser_find(PF_ID_FLEX5));
        blocklet_parser_set_min(parser_, min);
        blocklet_parser_set_mean(parser_, mean);
        blocklet_parser_set_max(parser_, max);
        ASSERT_EQ(blocklets_create(nullptr, parser_, kMd5, mode, hash_block, threads, &b_),
                  nullptr);
    }
    // Collects lengths from index 0 until blocklets_get refuses one, so a missing or an extra
    // blocklet shows up as a vector of another size.
    std::vector<uint64_t> lengths() {
        std::vector<uint64_t> out;
        uint64_t len;
        for (uint64_t n = 0; blocklets_get(b_, n, &len, nullptr); ++n) out.push_back(len);
        return out;
    }
    blocklet_parser *parser_ = nullptr;
    blocklets *b_ = nullptr;
};

TEST_F(Blocklets, ForcedBoundaries) {
    make(BLOCKLETS_MODE_SYNCHRONOUS, 1, 8192, 16384, 32768);
    std::vector<uint8_t> zeros(65536, 0);  // no content cut: the maximum each time
    // distance is the least gap between a forced boundary and the cut before it. For {5000, 7000,
    // 40000} with 4096: 7000 is 2000 after the cut at 5000 and is dropped; the parser then cuts at
    // 37768, 40000 is 2232 after that and is dropped too, and 65536 - 37768 leaves 27768.
    struct {
        std::vector<uint64_t> bounds;
        uint64_t distance;
        std::vector<uint64_t> want;
    } cases[] = {
        {{}, 16384, {32768, 32768}},
        {{32868}, 16384, {32768, 32768}},          // 100 after a cut: dropped
        {{20000}, 4096, {20000, 32768, 12768}},    // clips the parser's cut
        {{5000}, 4096, {5000, 32768, 27768}},      // within min: no parse
        {{5000, 7000, 40000}, 4096, {5000, 32768, 27768}},  // both too close
        {{5000, 20000}, 4096, {5000, 15000, 32768, 12768}},
    };
    for (const auto &c : cases) {
        // Without the reset, the lengths of the previous case would still be in front of this
        // one's.
        blocklets_reset(b_);
        blocklets_parse(b_, zeros.data(), zeros.size(), c.bounds.data(), c.bounds.size(),
                        c.distance);
        EXPECT_EQ(lengths(), c.want);
    }
    // A block shorter than the minimum is one blocklet.
    blocklets_reset(b_);
    blocklets_parse(b_, zeros.data(), 100, nullptr, 0, 0);
    EXPECT_EQ(lengths(), std::vector<uint64_t>{100});
    EXPECT_TRUE(messages().empty());
    blocklets_reset(b_);
    // The second offset is lower than the first. Only the report is checked, not the blocklets
    // that come of it.
    std::vector<uint64_t> bad{30000, 10000};
    blocklets_parse(b_, zeros.data(), zeros.size(), bad.data(), bad.size(), 4096);
    EXPECT_EQ(messages(), std::vector<std::string>{"Boundary offsets are not increasing."});
}

// A parser that cuts every 100 bytes and notes how many blocklets were
// hashed when each cut was asked for.
blocklets *g_watched = nullptr;
// Entry i is the number of blocklets hashed when the cut of blocklet i was requested.
std::vector<uint64_t> g_hashed_at_cut;

// Never looks at the data, so the cuts depend on the length alone. Counts are noted only while
// g_watched is set, which limits them to the one parse under test.
uint64_t watching_parser(uint32_t op, void *, uint64_t, uint64_t b) {
    switch (op) {
    case PF_OP_IDENTIFY:
        return PF_IDENTITY;
    case PF_OP_STATE_SIZE:
        return 8;
    case PF_OP_GET_MINIMUM:
    case PF_OP_GET_MEAN:
    case PF_OP_GET_MAXIMUM:
        return 100;
    case PF_OP_PARSE:
        if (g_watched != nullptr) g_hashed_at_cut.push_back(blocklets_hashed_count(g_watched));
        // The last argument limits the cut: with 50 bytes left the answer is 50, not 100.
        return b < 100 ? b : 100;
    default:
        return 0;
    }
}

// A parser that claims a mean of 1000 bytes but cuts every 10, so the
// records outgrow what the array set aside for the block.
uint64_t short_cut_parser(uint32_t op, void *, uint64_t, uint64_t b) {
    switch (op) {
    case PF_OP_IDENTIFY:
        return PF_IDENTITY;
    case PF_OP_STATE_SIZE:
        return 8;
    case PF_OP_GET_MINIMUM:
        return 10;
    // The claimed mean drives the estimate: 30000 / 1000 expects 30 blocklets where cuts of 10
    // bytes make 3000.
    case PF_OP_GET_MEAN:
    case PF_OP_GET_MAXIMUM:
        return 1000;
    case PF_OP_PARSE:
        return b < 10 ? b : 10;
    default:
        return 0;
    }
}

// The context is the test's vector of lines; the level is put in front of the text, so an expected
// line starts with "3 ".
void collect_log(void *context, uint32_t level, const char *, const char *, const char *,
                 const char *, int, const char *message) {
    static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(level) + " " +
                                                                 message);
}

TEST_F(Blocklets, ArrayGrowthIsLoggedAndKeepsEveryRecord) {
    std::vector<std::string> lines;
    ml_log *log = ml_log_create(nullptr, "test", nullptr);
    ml_log_set_callback(log, collect_log, &lines);
    parser_ = blocklet_parser_create(short_cut_parser);
    ASSERT_EQ(blocklets_create(log, parser_, kMd5, BLOCKLETS_MODE_FPBH, 64, 3, &b_), nullptr);
    std::vector<uint8_t> data = random_bytes(30000, 5);
    // Reserved for the block: max(1024, 4 * (30000 / 1000)) records, twice
    // raised by 1024 as the 3000 blocklets come in.
    blocklets_parse(b_, data.data(), data.size(), nullptr, 0, 0);
    // Parsing and hashing may still be running in other threads; the lines are compared only once
    // the pipeline is idle.
    blocklets_wait_idle(b_);
    // Two raises take the room from 1024 to 2048 to 3072 records, which holds all 3000, so a third
    // note would be wrong.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "3 Blocklets array resizing. Anticipated 1024 blocklets in 30000 bytes.",
                         "3 Blocklets array resizing. Anticipated 2048 blocklets in 30000 bytes."}));
    uint64_t len = 0;
    uint8_t hash[16];
    // Blocklet n starts at byte 10 * n, so a record lost or moved while the array grew would give
    // a hash of the wrong bytes.
    for (uint64_t n = 0; n < 3000; ++n) {
        ASSERT_TRUE(blocklets_get(b_, n, &len, hash));
        ASSERT_EQ(len, 10u);
        ASSERT_EQ(std::vector<uint8_t>(hash, hash + 16), md5(data.data() + 10 * n, 10)) << n;
    }
    EXPECT_FALSE(blocklets_get(b_, 3000, &len, nullptr));
    // The next block sets aside enough again: no note.
    lines.clear();
    blocklets_reset(b_);
    // 5000 bytes make 500 blocklets, well under 1024.
    blocklets_parse(b_, data.data(), 5000, nullptr, 0, 0);
    blocklets_wait_idle(b_);
    EXPECT_TRUE(lines.empty());
    // The pipeline was given the log, so it is destroyed first; the nullptr keeps TearDown from
    // repeating it.
    blocklets_destroy(b_);
    b_ = nullptr;
    ml_log_destroy(log);
}

TEST_F(Blocklets, SynchronousModeHashesEvery64Blocklets) {
    parser_ = blocklet_parser_create(watching_parser);
    ASSERT_EQ(blocklets_create(nullptr, parser_, kMd5, BLOCKLETS_MODE_SYNCHRONOUS, 64, 1, &b_),
              nullptr);
    // 20050 bytes: 200 blocklets of 100 and a tail of 50, 201 in all.
    auto data = random_bytes(200 * 100 + 50, 1);
    g_watched = b_;
    g_hashed_at_cut.clear();
    blocklets_parse(b_, data.data(), data.size(), nullptr, 0, 0);
    g_watched = nullptr;
    ASSERT_EQ(g_hashed_at_cut.size(), 201u);
    // The count moves in whole batches: 0 at cuts 0 to 63, 64 at cut 64, and 192 at cut 200.
    for (uint64_t i = 0; i < g_hashed_at_cut.size(); ++i)
        EXPECT_EQ(g_hashed_at_cut[i], i / 64 * 64) << i;
    EXPECT_EQ(blocklets_hashed_count(b_), 201u);  // the tail at the end of the block
    uint8_t hash[16];
    uint64_t len;
    ASSERT_TRUE(blocklets_get(b_, 200, &len, hash));
    EXPECT_EQ(len, 50u);
    EXPECT_EQ(std::vector<uint8_t>(hash, hash + 16), md5(data.data() + 20000, 50));
    // Past the end of a finished block.
    EXPECT_TRUE(blocklets_wait_parsed(b_, 200));
    // Index 200 is the last, so a wait for 201 has to answer false rather than block forever.
    EXPECT_FALSE(blocklets_wait_parsed(b_, 201));
    EXPECT_FALSE(blocklets_get(b_, 5000, &len, hash));
    EXPECT_EQ(blocklets_parsed_count(b_), 201u);
}

TEST_F(Blocklets, EveryModeGivesEachBlockletItsMd5) {
    auto data = random_bytes(3 << 20, 2);
    for (uint32_t mode = 0; mode <= 3; ++mode) {
        for (uint64_t threads = 1; threads <= 4; ++threads) {
            // Modes 0 and 1 are run with one thread only.
            if (mode < 2 && threads > 1) continue;
            // Batches of one, of an odd size that seldom divides the blocklet count, and of the
            // size the other tests use.
            for (uint64_t hash_block : {uint64_t{1}, uint64_t{7}, uint64_t{64}}) {
                make(mode, threads, 512, 2048, 8192, hash_block);
                // The second round reuses the pipeline on a block 12345 bytes shorter, so records
                // left from the first round would show as wrong hashes or a wrong total.
                for (int round = 0; round < 2; ++round) {
                    blocklets_reset(b_);
                    uint64_t length = data.size() - round * 12345;
                    blocklets_parse(b_, data.data(), length, nullptr, 0, 0);
                    // Take each hash as soon as it is ready.
                    uint64_t offset = 0, len = 0, n = 0;
                    uint8_t hash[16];
                    // There is no wait before this loop: blocklets_get itself has to hold back
                    // until the hash is there, and answer false only past the last blocklet.
                    for (; blocklets_get(b_, n, &len, hash); ++n) {
                        ASSERT_EQ(std::vector<uint8_t>(hash, hash + 16),
                                  md5(data.data() + offset, len))
                            << "mode " << mode << " threads " << threads << " blocklet " << n;
                        offset += len;
                    }
                    // The lengths must add up to the whole block, with no gap or overlap.
                    EXPECT_EQ(offset, length);
                    EXPECT_EQ(blocklets_parsed_count(b_), n);
                }
                EXPECT_EQ(messages(), std::vector<std::string>{});
                // make overwrites both pointers, so this pair is released before the next
                // combination.
                blocklets_destroy(b_);
                b_ = nullptr;
                blocklet_parser_destroy(parser_);
                parser_ = nullptr;
            }
        }
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Blocklets, FileCheckCutsAsTheBlockDoes) {
    make(BLOCKLETS_MODE_SYNCHRONOUS, 1, 8192, 16384, 32768);
    auto data = random_bytes((5 << 20) + 777, 3);
    test_tmp::Dir dir("blocklets_test");
    std::string file_name = dir.at("fileXXXXXX");
    // mkstemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
    char *name = file_name.data();
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    blocklets_parse(b_, data.data(), data.size(), nullptr, 0, 0);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> in_memory;
    uint64_t len;
    uint8_t hash[16];
    for (uint64_t n = 0; blocklets_get(b_, n, &len, hash); ++n)
        in_memory.push_back({len, std::vector<uint8_t>(hash, hash + 16)});
    // The in-memory results are already copied out, since the file check fills the same pipeline
    // again.
    blocklets_reset(b_);
    ASSERT_EQ(blocklets_check_file(b_, name), nullptr);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> from_file;
    uint64_t expected_offset = 0, offset = 0;
    for (uint64_t n = 0; blocklets_get(b_, n, &len, hash); ++n) {
        ASSERT_TRUE(blocklets_get_offset(b_, n, &offset));
        EXPECT_EQ(offset, expected_offset);
        expected_offset += len;
        from_file.push_back({len, std::vector<uint8_t>(hash, hash + 16)});
    }
    EXPECT_EQ(from_file, in_memory);
    unlink(name);
    blocklets_reset(b_);
    // The file is gone by now, so opening it must fail. The failure comes back as an error stack
    // that the caller destroys, and nothing is reported, as the last check shows.
    ml_error_stack *e = blocklets_check_file(b_, name);
    ASSERT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Blocklets, CreationRefusesMisuse) {
    parser_ = blocklet_parser_create(blocklet_parser_find(PF_ID_FLEX5));
    // Each case has one bad value and the rest valid, so the message can only come from that
    // value.
    struct {
        uint32_t mode;
        uint64_t hash_block, threads;
        const char *message;
    } cases[] = {
        {BLOCKLETS_MODE_FPBH, 64, 0, "No hash threads for FPBH."},
        {BLOCKLETS_MODE_BPBH, 64, 0, "No hash threads for BPBH."},
        {BLOCKLETS_MODE_SYNCHRONOUS, 0, 1, "Zero hash block count."},
    };
    for (const auto &c : cases) {
        // Reports add up within a test; clearing them lets each case expect exactly one message.
        test_capture::reports().clear();
        ml_error_stack *e =
            blocklets_create(nullptr, parser_, kMd5, c.mode, c.hash_block, c.threads, &b_);
        ASSERT_NE(e, nullptr);
        ml_error_stack_destroy(e);
        // A refused creation must leave the output pointer null, or TearDown would destroy
        // something that was never made.
        EXPECT_EQ(b_, nullptr);
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    }
    test_capture::reports().clear();
    blocklets_check(nullptr, ML_CHECK_QUICK);
    EXPECT_EQ(messages(), std::vector<std::string>{"Blocklets is NULL."});
}

}  // namespace
