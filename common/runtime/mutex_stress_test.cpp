// Stress of shared mutexes and mutex spaces from several threads. Meant for
// the ThreadSanitizer build (CORVANE_TSAN), where it runs longer; in other
// builds it runs a short pass.
#include <atomic>
#include <thread>
#include <vector>

#include "common/containers/hash_table.h"
#include "common/runtime/mutex_shared.h"
#include "common/runtime/mutex_space.h"
#include "common/runtime/test_capture.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 20000;
#else
constexpr int kRounds = 2000;
#endif
constexpr int kThreads = 4;

class MutexStress : public test_capture::BankTest {};

// Writers keep two counters equal under the exclusive lock; readers must
// never see them differ.
TEST_F(MutexStress, ReadersNeverSeeAHalfWrite) {
    mutex_shared *s = mutex_shared_create("stress", ML_MUTEX_NO_ORDER);
    uint64_t a = 0, b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 4 == 0) {
                    mutex_shared_lock(s, ML_LOCK_EXCLUSIVE);
                    ++a;
                    ++b;
                    mutex_shared_unlock(s, ML_LOCK_EXCLUSIVE);
                } else {
                    mutex_shared_lock(s, ML_LOCK_SHARED);
                    if (a != b) ++torn;
                    mutex_shared_unlock(s, ML_LOCK_SHARED);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, static_cast<uint64_t>(kThreads * kRounds / 4));
    mutex_shared_destroy(s);
}

// Per-key counters guarded only by the space's lock for that key; records
// are swept and reused while other threads look keys up.
TEST_F(MutexStress, SpaceLocksSerialisePerKey) {
    for (uint8_t kind : {MUTEX_SPACE_PLAIN, MUTEX_SPACE_SHARED}) {
        mutex_space *space = mutex_space_create("stress", 4, 4, ML_MUTEX_NO_ORDER, kind);
        constexpr uint32_t kKeys = 16;
        std::vector<uint64_t> counters(kKeys, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    uint32_t key = static_cast<uint32_t>((i * 7 + t) % kKeys);
                    mutex_space_lock(space, ML_LOCK_EXCLUSIVE, &key);
                    ++counters[key];
                    mutex_space_unlock(space, ML_LOCK_EXCLUSIVE, &key);
                }
            });
        }
        for (auto &t : threads) t.join();
        uint64_t total = 0;
        for (uint64_t c : counters) total += c;
        EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * kRounds);
        mutex_space_destroy(space);
    }
    EXPECT_TRUE(test_capture::messages().empty());
}

}  // namespace
