// Huge pages and the huge-page pool. Most machines have no huge pages set
// aside; the fallback paths are tested with a limit that refuses every huge
// page, and the huge-page paths only where the system grants one.
#include "common/runtime/mb_hp.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>
#include <vector>

#include "common/runtime/log_capture.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_huge_pool.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

[[maybe_unused]] const auto *const kIdentity =
    ::testing::AddGlobalTestEnvironment(new log_capture::Identity);

class HugePages : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        mb_hp_bytes_in_use();  // the allocator's state is made on first use
        baseline_ = mb_bytes_allocated(mb_default_bank());
    }
    log_capture::Capture log_;
};

bool system_grants_huge_pages() {
    int id = shmget(IPC_PRIVATE, MB_HP_PAGE_SIZE, SHM_HUGETLB | IPC_CREAT | 0600);
    if (id < 0) return false;
    shmctl(id, IPC_RMID, nullptr);
    return true;
}

TEST_F(HugePages, LimitZeroFallsBackToAlignedMemoryAndWarnsOnce) {
    EXPECT_EQ(mb_hp_set_limit(0), nullptr);
    void *a = mb_hp_allocate_or_heap(100);
    void *b = mb_hp_try_allocate_or_heap(MB_HP_PAGE_SIZE + 1);
    for (void *p : {a, b}) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        EXPECT_FALSE(mb_hp_is_huge(p));
    }
    EXPECT_EQ(mb_hp_block_size(b), MB_HP_PAGE_SIZE + 1);
    EXPECT_EQ(mb_hp_try_allocate(100), nullptr);
    EXPECT_EQ(mb_hp_bytes_allocated(), 0u);
    EXPECT_EQ(mb_hp_bytes_in_use(), 100u + MB_HP_PAGE_SIZE + 1);
    auto warnings = log_capture::starting("Huge page memory limit reached.");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LOW_LOG_DEBUG);
    EXPECT_EQ(warnings[0].identifier, log_capture::Identity::kProgram);
    EXPECT_EQ(warnings[0].text,
              "Huge page memory limit reached. Perhaps more huge pages are needed? Current "
              "allocation: 0B, requested allocation: 2097152B.");
    mb_hp_free(a);
    mb_hp_free(b);
    EXPECT_EQ(mb_hp_bytes_in_use(), 0u);
    // A new limit clears the warned mark.
    EXPECT_EQ(mb_hp_set_limit(0), nullptr);
    mb_hp_free(mb_hp_allocate_or_heap(1));
    EXPECT_EQ(log_capture::starting("Huge page memory limit reached.").size(), 2u);
    EXPECT_FALSE(mb_hp_leak_dump());
    EXPECT_TRUE(messages().empty());
}

TEST_F(HugePages, WithoutHugePagesTheSystemRefusalFallsBack) {
    if (system_grants_huge_pages()) GTEST_SKIP() << "this system grants huge pages";
    void *p = mb_hp_allocate_or_heap(4096);
    EXPECT_FALSE(mb_hp_is_huge(p));
    EXPECT_EQ(mb_hp_bytes_allocated(), 0u);
    auto errors = log_capture::starting("Error allocating huge pages.");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, LOW_LOG_WARNING);
    EXPECT_EQ(errors[0].identifier, log_capture::Identity::kProgram);
    mb_hp_free(p);
    EXPECT_EQ(mb_hp_try_allocate_fixed(4096), nullptr);
}

TEST_F(HugePages, GrantedHugePagesAreCountedInWholePages) {
    if (!system_grants_huge_pages()) GTEST_SKIP() << "no huge pages on this system";
    void *p = mb_hp_allocate(MB_HP_PAGE_SIZE + 1);
    ASSERT_TRUE(mb_hp_is_huge(p));
    EXPECT_EQ(mb_hp_bytes_allocated(), 2 * MB_HP_PAGE_SIZE);
    EXPECT_EQ(mb_hp_bytes_in_use(), MB_HP_PAGE_SIZE + 1);
    ml_error_stack *e = mb_hp_set_limit(MB_HP_PAGE_SIZE);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(ml_error_stack_text(e, 3), "Huge page memory limit too low.");
    ml_error_stack_destroy(e);
    mb_hp_free(p);
    EXPECT_EQ(mb_hp_bytes_allocated(), 0u);
}

TEST_F(HugePages, RoundingAndZeroLengths) {
    // Nothing is allocated, so any limit is accepted.
    EXPECT_EQ(mb_hp_set_limit(~uint64_t{0}), nullptr);
    EXPECT_EQ(mb_hp_round_size(1), MB_HP_PAGE_SIZE);
    EXPECT_EQ(mb_hp_round_size(MB_HP_PAGE_SIZE + 1), 2 * MB_HP_PAGE_SIZE);
    EXPECT_EQ(mb_hp_try_allocate(0), nullptr);
    EXPECT_EQ(messages(), std::vector<std::string>{"Can't allocate 0 bytes."});
}

TEST_F(HugePages, PoolOffOrUnavailableFallsBackAndWarnsOnceForOversizedRequests) {
    ASSERT_TRUE(ml_huge_pool_init());
    // Pool off: aligned memory.
    void *p = ml_huge_pool_alloc(5000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_FALSE(ml_huge_pool_is_huge(p));
    EXPECT_EQ(ml_huge_pool_block_size(p), 5000u);
    ml_huge_pool_free(p);

    EXPECT_EQ(ml_huge_pool_set_size(10 * 1048576), nullptr);
    EXPECT_EQ(ml_huge_pool_take(11 * 1048576), nullptr);
    EXPECT_EQ(ml_huge_pool_take(12 * 1048576), nullptr);
    auto warnings = log_capture::starting("Attempt to allocate size larger than huge page");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].identifier, log_capture::Identity::kProgram);
    EXPECT_EQ(warnings[0].text,
              "Attempt to allocate size larger than huge page memory pool. Perhaps more huge "
              "pages are needed? Current allocation: 10485760B, Requested allocation: "
              "11534336B.");
    if (!system_grants_huge_pages()) {
        // The pool's one huge allocation fails: the pool turns off for good.
        EXPECT_EQ(ml_huge_pool_take(MB_HP_PAGE_SIZE), nullptr);
        EXPECT_EQ(ml_huge_pool_total_units(), 0u);
        void *q = ml_huge_pool_try_alloc(MB_HP_PAGE_SIZE);
        ASSERT_NE(q, nullptr);
        ml_huge_pool_free(q);
    } else {
        std::vector<void *> units;
        for (int i = 0; i < 5; ++i) units.push_back(ml_huge_pool_take(MB_HP_PAGE_SIZE));
        for (void *u : units) EXPECT_NE(u, nullptr);
        EXPECT_EQ(ml_huge_pool_take(MB_HP_PAGE_SIZE), nullptr);
        EXPECT_EQ(ml_huge_pool_used_units(), 5u);
        for (void *u : units) ml_huge_pool_free(u);
    }
    ml_huge_pool_fini();
    EXPECT_TRUE(messages().empty());
}

}  // namespace
