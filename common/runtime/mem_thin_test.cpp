// Memory banks: accounting, the mapping threshold, reallocation across it,
// limits, the emergency protocol, the reserve block and BP_OOM_HOOK.
#include "common/runtime/mem_thin.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"
#include "common/runtime/usebanks.h"

namespace {

using test_capture::BankTest;

uint8_t flags_of(const void *p) { return static_cast<const uint8_t *>(p)[-8]; }
uint64_t size_of(const void *p) {
    uint64_t v;
    memcpy(&v, static_cast<const char *>(p) - 16, sizeof(v));
    return v;
}
mb_bank *bank() { return mb_default_bank(); }
uint64_t allocated() { return mb_bytes_allocated(bank()); }

void fill(void *p, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; ++i) static_cast<unsigned char *>(p)[i] = static_cast<unsigned char>(i * 31 + seed);
}
bool same(const void *p, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<const unsigned char *>(p)[i] != static_cast<unsigned char>(i * 31 + seed)) return false;
    return true;
}

class Banks : public BankTest {};

TEST_F(Banks, RootBankIsTheDefaultAndStaticBank) {
    ASSERT_NE(bank(), nullptr);
    EXPECT_STREQ(bank()->name, "Base");
    EXPECT_EQ(mb_static_bank(), bank());
    EXPECT_STREQ(mb_implementation_name(), "thin");
    EXPECT_EQ(baseline_, 0u);  // a reserve of no bytes takes no block
    EXPECT_EQ(usebanks_get_limit(), MB_NO_LIMIT);
}

TEST_F(Banks, HeapAndMappedBlocksAtTheThreshold) {
    struct Case {
        bool no_heap;
        size_t size;
        uint8_t flags;
        uint64_t header_size;
    } cases[] = {
        {false, 0, 0, 16},
        {false, 100, 0, 116},
        {false, 786416, 0, 786432},  // ordinary requests never map
        {true, 100, MB_FLAG_NO_HEAP, 116},
        {true, 786415, MB_FLAG_NO_HEAP, 786431},
        {true, 786416, MB_FLAG_NO_HEAP | MB_FLAG_MAPPED, 786432},
        {true, 786417, MB_FLAG_NO_HEAP | MB_FLAG_MAPPED, 790528},
    };
    for (const Case &c : cases) {
        uint64_t before = allocated();
        void *p = c.no_heap ? mb_allocate_no_heap(c.size) : mb_allocate(c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(flags_of(p), c.flags) << c.size;
        EXPECT_EQ(size_of(p), c.header_size) << c.size;
        EXPECT_EQ(allocated() - before, c.header_size) << c.size;
        EXPECT_EQ(mb_block_length(p), c.header_size - 16);
        mb_statistics stats;
        mb_get_statistics(bank(), &stats);
        EXPECT_EQ(stats.mapped_blocks, (c.flags & MB_FLAG_MAPPED) ? 1u : 0u);
        EXPECT_EQ(stats.mapped_bytes, (c.flags & MB_FLAG_MAPPED) ? c.header_size : 0u);
        memset(p, 0x5A, c.size);
        mb_free(p);
        EXPECT_EQ(allocated(), before);
    }
    mb_statistics stats;
    mb_get_statistics(bank(), &stats);
    EXPECT_EQ(stats.mapped_blocks, 0u);
    EXPECT_EQ(stats.peak_mapped_bytes, 790528u);
    EXPECT_GE(stats.peak_bytes, baseline_ + 790528u);
    EXPECT_GT(stats.virtual_size, 0u);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Banks, ReallocationAcrossTheThresholdKeepsData) {
    // Each step: new size, flags and header size afterwards.
    struct Step {
        size_t size;
        uint8_t flags;
        uint64_t header_size;
    } steps[] = {
        {786415, MB_FLAG_NO_HEAP, 786431},                   // heap, just below
        {786416, MB_FLAG_NO_HEAP | MB_FLAG_MAPPED, 786432},  // moves into a mapping
        {3000000, MB_FLAG_NO_HEAP | MB_FLAG_MAPPED, 3002368},  // remapped
        {800000, MB_FLAG_NO_HEAP | MB_FLAG_MAPPED, 802816},  // shrinks, stays mapped
        {1000, MB_FLAG_NO_HEAP, 1016},                       // moves back to the heap
        {200000, MB_FLAG_NO_HEAP, 200016},                   // grows on the heap
    };
    void *p = mb_allocate_no_heap(1000);
    fill(p, 1000, 3);
    size_t valid = 1000;
    for (const Step &s : steps) {
        mb_reallocate(&p, s.size);
        ASSERT_NE(p, nullptr);
        size_t kept = valid < s.size ? valid : s.size;
        EXPECT_TRUE(same(p, kept, 3)) << s.size;
        EXPECT_EQ(flags_of(p), s.flags) << s.size;
        EXPECT_EQ(size_of(p), s.header_size) << s.size;
        EXPECT_EQ(allocated(), baseline_ + s.header_size) << s.size;
        fill(p, s.size, 3);
        valid = s.size;
    }
    // Unchanged size: nothing moves.
    void *before = p;
    EXPECT_TRUE(mb_try_reallocate(&p, 200000));
    EXPECT_EQ(p, before);
    mb_free(p);
    mb_statistics stats;
    mb_get_statistics(bank(), &stats);
    EXPECT_EQ(stats.mapped_blocks, 0u);
    EXPECT_EQ(stats.mapped_bytes, 0u);
}

TEST_F(Banks, OrdinaryBlocksGrowOnTheHeap) {
    void *p = mb_allocate(10);
    fill(p, 10, 9);
    mb_reallocate(&p, 2000000);
    EXPECT_EQ(flags_of(p), 0);
    EXPECT_TRUE(same(p, 10, 9));
    EXPECT_EQ(allocated(), baseline_ + 2000016);
    mb_free(p);
}

// A zeroed block reads zero wherever it came from: the memory of a freed
// block that read 0xA5 as well as fresh pages; it is an ordinary heap block
// (never mapped by the bank, so never counted as a mapping), accounted like
// one, and the try form is refused by the limit like mb_try_allocate.
TEST_F(Banks, ZeroedBlocksReadZeroAndAreOrdinaryBlocks) {
    for (size_t size : {size_t(0), size_t(1), size_t(100), size_t(4096), size_t(786416), size_t(4u << 20)}) {
        for (bool try_only : {false, true}) {
            void *old = mb_allocate(size);
            memset(old, 0xA5, size);
            mb_free(old);
            uint64_t before = allocated();
            void *p = try_only ? mb_try_allocate_zeroed(size) : mb_allocate_zeroed(size);
            ASSERT_NE(p, nullptr) << size;
            EXPECT_EQ(flags_of(p), 0) << size;
            EXPECT_EQ(size_of(p), size + 16) << size;
            EXPECT_EQ(allocated() - before, size + 16) << size;
            const auto *b = static_cast<const unsigned char *>(p);
            size_t nonzero = 0;
            for (size_t i = 0; i < size; ++i) nonzero += b[i] != 0;
            EXPECT_EQ(nonzero, 0u) << size;
            // It grows and is freed as any heap block.
            mb_reallocate(&p, size + 100);
            EXPECT_EQ(flags_of(p), 0) << size;
            mb_free(p);
            EXPECT_EQ(allocated(), before) << size;
        }
    }
    mb_statistics stats;
    mb_get_statistics(bank(), &stats);
    EXPECT_EQ(stats.mapped_blocks, 0u);
    usebanks_set_limit(baseline_ + 1000);
    EXPECT_EQ(mb_try_allocate_zeroed(985), nullptr);
    EXPECT_EQ(mb_bank_last_reason(bank()), MB_REASON_SOFT_LIMIT);
    EXPECT_EQ(allocated(), baseline_);
    void *a = mb_try_allocate_zeroed(984);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mb_bank_last_reason(bank()), MB_REASON_NONE);
    mb_free(a);
    usebanks_set_limit(MB_NO_LIMIT);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Banks, LimitRefusesAndLeavesCountersAlone) {
    usebanks_set_limit(baseline_ + 1000);
    EXPECT_EQ(usebanks_get_limit(), baseline_ + 1000);
    void *a = mb_try_allocate(984);  // exactly up to the limit
    ASSERT_NE(a, nullptr);
    uint64_t full = allocated();
    EXPECT_EQ(full, baseline_ + 1000);
    EXPECT_EQ(mb_try_allocate(1), nullptr);
    EXPECT_EQ(mb_bank_last_reason(bank()), MB_REASON_SOFT_LIMIT);
    EXPECT_EQ(allocated(), full);
    mb_free(a);

    // Growing in place needs room for the old and the new size at once.
    void *p = mb_try_allocate(400);
    fill(p, 400, 5);
    void *q = p;
    EXPECT_FALSE(mb_try_reallocate(&q, 600));
    EXPECT_EQ(q, p);
    EXPECT_TRUE(same(p, 400, 5));
    EXPECT_EQ(allocated(), baseline_ + 416);
    EXPECT_EQ(mb_bank_last_reason(bank()), MB_REASON_SOFT_LIMIT);
    EXPECT_TRUE(mb_try_reallocate(&q, 500));  // 416 + 516 fits
    EXPECT_EQ(mb_bank_last_reason(bank()), MB_REASON_NONE);
    EXPECT_TRUE(same(q, 400, 5));
    mb_free(q);

    // Sizes whose header overflows are hard failures.
    EXPECT_EQ(mb_try_allocate(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(mb_bank_last_reason(bank()), MB_REASON_OUT_OF_MEMORY);
    usebanks_set_limit(MB_NO_LIMIT);
    EXPECT_TRUE(test_capture::reports().empty());
}

std::vector<void *> g_held;
int g_reclaims = 0;
int g_fatals = 0;

bool reclaim_one() {
    ++g_reclaims;
    if (g_held.empty()) return false;
    mb_free(g_held.back());
    g_held.pop_back();
    return true;
}
void count_fatal() { ++g_fatals; }

TEST_F(Banks, EmergencyProtocolReclaimsThenEnds) {
    g_held.clear();
    g_reclaims = g_fatals = 0;
    usebanks_set_reclaim_callback(reclaim_one);
    usebanks_set_limit(baseline_ + 3 * 116);
    for (int i = 0; i < 3; ++i) g_held.push_back(mb_allocate(100));
    // The fourth block needs one reclaim.
    void *p = mb_allocate(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g_reclaims, 1);
    EXPECT_EQ(g_held.size(), 2u);
    EXPECT_EQ(usebanks_last_reason(), MB_REASON_SOFT_LIMIT);
    EXPECT_EQ(usebanks_failed_request_size(), 116u);
    EXPECT_STREQ(usebanks_reason_text(), "The application ran into its self-imposed memory limit.");
    // Nothing left to reclaim for a large request: fatal callback, then
    // the bank's own "Out of memory." (the test handler returns, so NULL).
    usebanks_set_fatal_callback(count_fatal);
    g_reclaims = 0;
    EXPECT_EQ(mb_allocate(10000), nullptr);
    EXPECT_EQ(g_reclaims, 3);  // two blocks freed, then a refusal
    EXPECT_EQ(g_fatals, 1);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Out of memory."});
    // Reallocation runs the same protocol.
    test_capture::reports().clear();
    void *q = p;
    mb_reallocate(&q, 10000);
    EXPECT_EQ(q, p);
    EXPECT_EQ(g_fatals, 2);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Out of memory."});
    mb_free(p);
    usebanks_set_limit(MB_NO_LIMIT);
    usebanks_set_reclaim_callback(nullptr);
}

TEST(BanksReserve, ReserveIsGivenBackByTheOutOfMemoryReport) {
    test_capture::Capture capture;
    ASSERT_TRUE(usebanks_initialise(65536, 65552 + 1000));
    EXPECT_EQ(mb_bytes_allocated(mb_default_bank()), 65552u);
    void *p = mb_allocate(900);
    // The built-in report releases the reserve first, then reports.
    EXPECT_EQ(mb_allocate(5000), nullptr);
    ASSERT_EQ(test_capture::reports().size(), 2u);
    const std::string &report = test_capture::reports()[0];
    EXPECT_EQ(report.rfind("Out of memory.\nThe application ran into its self-imposed memory "
                           "limit.\nBytes allocated (malloc)  = 916.\nBytes available from OS   = ",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("Bytes in failed request   = 5016.\n"), std::string::npos);
    EXPECT_EQ(test_capture::messages()[1], "Out of memory.");
    // With the reserve gone, a request of its size fits again.
    void *q = mb_allocate(5000);
    EXPECT_NE(q, nullptr);
    mb_free(q);
    // A new reserve of the same size is taken again.
    EXPECT_TRUE(usebanks_set_reserve(65536));
    EXPECT_EQ(mb_bytes_allocated(mb_default_bank()), 916u + 65552u);
    EXPECT_TRUE(usebanks_set_reserve(65536));
    EXPECT_FALSE(usebanks_set_reserve(1 << 20));  // over the limit
    mb_free(p);
    EXPECT_EQ(mb_bytes_allocated(mb_default_bank()), 0u);
    usebanks_finalise();
}

TEST(BanksHook, OomHookRunsOnPowersOfTwo) {
    test_capture::Capture capture;
    std::string file = testing::TempDir() + "oom_hook_count";
    remove(file.c_str());
    std::string command = "echo run >> " + file;
    setenv("BP_OOM_HOOK", command.c_str(), 1);
    ASSERT_TRUE(usebanks_initialise(0, MB_NO_LIMIT));
    unsetenv("BP_OOM_HOOK");
    usebanks_set_fatal_callback(nullptr);
    // A size whose header overflows is a hard shortage.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(mb_allocate(SIZE_MAX - 4), nullptr);
    EXPECT_EQ(usebanks_last_reason(), MB_REASON_OUT_OF_MEMORY);
    // Shortages 1, 2, 4 and 8 ran the command.
    std::ifstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += line == "run";
    EXPECT_EQ(lines, 4);
    // Each shortage: the handler's own "Out of memory." (no fatal callback)
    // and then the bank's.
    EXPECT_EQ(test_capture::reports().size(), 18u);
    usebanks_finalise();
    remove(file.c_str());
}

TEST(BanksLife, PackageStateChecks) {
    test_capture::Capture capture;
    EXPECT_FALSE(usebanks_is_initialised());
    usebanks_set_limit(5);
    usebanks_set_reserve(5);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Usebanks package is not initialized.",
                                        "Usebanks package is not initialised."}));
    test_capture::reports().clear();
    ASSERT_TRUE(usebanks_initialise(0, MB_NO_LIMIT));
    EXPECT_FALSE(usebanks_initialise(0, MB_NO_LIMIT));
    mb_set_emergency_handler(mb_default_bank(), [](uint32_t, mb_bank *, uint64_t, uint64_t) {
        return false;
    });
    mem_thin_set_limit(77);
    usebanks_get_limit();
    mem_thin_set_limit(MB_NO_LIMIT);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"This package is already initialised.",
                                        "Emergency function stack not supported!",
                                        "Memory limit mismatch between usebanks and mem_thin."}));
    usebanks_finalise();
    EXPECT_FALSE(usebanks_is_initialised());
}

TEST(BanksLife, SecondBankDoesNotTakeOverTheDefault) {
    test_capture::Capture capture;
    mb_bank first, second;
    ASSERT_TRUE(mem_thin_initialise(&first, "first"));
    mem_thin_set_limit(1234);
    ASSERT_TRUE(mem_thin_initialise(&second, "second"));
    EXPECT_EQ(mb_default_bank(), &first);
    EXPECT_EQ(mem_thin_get_limit(), 1234u);
    void *p = mb_bank_allocate(&second, 10);
    EXPECT_EQ(mb_bytes_allocated(&second), 26u);
    mem_thin_finalise(&second);
    EXPECT_EQ(second.magic1, MB_BANK_DEAD1);
    EXPECT_EQ(second.magic2, MB_BANK_DEAD2);
    free(static_cast<char *>(p) - 16);  // the dead bank's block, by hand
    mem_thin_finalise(&first);
    EXPECT_EQ(mb_default_bank(), nullptr);
    mem_thin_finalise(&first);
    EXPECT_EQ(test_capture::messages(),
              std::vector<std::string>{"All root banks are already finalised."});
    mem_thin_set_limit(MB_NO_LIMIT);
}

}  // namespace
