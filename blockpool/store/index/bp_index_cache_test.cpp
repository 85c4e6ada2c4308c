// Tests of the index cache: roll-over from Memory to Hybrid to Disk with its
// notices, sweeps that give up on locked cycles, cycles sharing a pool
// mutex, a roll-over whose flush fails, memory figures, and eight threads
// locking and changing cycles while a ninth rolls them over.
#include "blockpool/store/index/bp_index_cache.h"

#include <errno.h>

#include <atomic>
#include <random>
#include <thread>

#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "common/disk/ml_disk_array.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_failure_points.h"

namespace {

// The roll-over test counts how often each full text was logged, so a changed wording in the cache
// shows up here as a count of 0.
const std::string kMemoryToHybrid =
    "Running low on memory. Rolling index cache mode from memory to hybrid mode. Unknown reason.";
const std::string kHybridToDisk =
    "Running low on memory. Rolling index cache mode from hybrid to disk mode. Unknown reason.";

// Match callback that found hands to the lookup. The user pointer leads to the wanted cluster
// number, and a candidate matches when its cluster equals it; the key is not compared here.
ml_error_stack *accept(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<uint32_t *>(user);
    return nullptr;
}

// Owns the disk array, the disk cache and the index cache built over both. make fills the three
// pointers and TearDown takes them apart in reverse order, so a test that rebuilds them midway
// must destroy and reset them itself.
class IndexCache : public index_test::Fixture {
protected:
    // A test that needs other sweep settings changes them after this and before make, so that the
    // cache is created with them.
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        set(BP_SETTINGS_INDEX_SWEEP_DELAY, 1);
        set(BP_SETTINGS_INDEX_SWEEP_COUNT, 3);
        // add and found share this one aligned buffer without a lock, so both belong to the test's
        // main thread. The eight-thread test gives each adding thread a buffer of its own.
        bucket = static_cast<uint8_t *>(aligned_alloc(512, 512));
    }
    void TearDown() override {
        // The cache holds pointers to the disk cache and the array in its io, so it has to go
        // before them.
        bp_index_cache_destroy(cache);
        // The pointer may still be NULL when make stopped early at a failed ASSERT.
        if (dc != nullptr) EXPECT_OK(bp_index_disk_cache_destroy(dc, log));
        if (array != nullptr) EXPECT_OK(ml_disk_array_close(array, nullptr, nullptr));
        free(bucket);
        // A fault still armed after a test that ended early would otherwise hit the next one.
        test_failure_points::disarm();
        Fixture::TearDown();
    }
    // An index cache in `mode` over `cycles` empty cycles, each loaded.
    void make(uint32_t mode, uint32_t cycles, bool load = true) {
        bool changed = false;
        ASSERT_OK(ml_disk_array_open(&array, nullptr, tmp.path("index_data").c_str(), ".dat", 2, 0, 2,
                                     uint32_t(bp_cycle_size(settings)), 0, false, nullptr, &changed, nullptr));
        ASSERT_OK(bp_index_disk_cache_open(settings, st, log, tmp.path("index_cache.dat"), &dc));
        ASSERT_OK(bp_index_cache_create(bp_cycle_cache_io{log, settings, st, dc, array}, mode, &cache));
        for (uint32_t c = 0; c < cycles; c++) {
            // A loaded cycle needs an image in the array, so an empty one is written first.
            // Without load this step is skipped, which keeps a test with thousands of cycles
            // cheap.
            if (load) {
                bp_cycle_t *image = bp_cycle_create(settings, c, 0, 0);
                ASSERT_OK(bp_cycle_write(array, log, st, image));
                bp_cycle_destroy(image);
            }
            ASSERT_OK(bp_index_cache_add_cycle(cache, 0, bp_index_tree_threshold(settings, c), load, nullptr));
        }
    }
    void add(uint32_t n, uint32_t cluster, uint64_t key) {
        bp_cycle_cache_entry *e = bp_index_cache_lock_cycle(cache, n);
        // EXPECT rather than ASSERT: an ASSERT would return at once and leave the cycle locked.
        EXPECT_OK(bp_cycle_cache_add_entry(e, cache->io, cluster, key, bucket));
        bp_index_cache_unlock_cycle(cache, e);
    }
    bool found(uint32_t n, uint32_t cluster, uint64_t key) {
        bp_cycle_cache_entry *e = bp_index_cache_lock_cycle(cache, n);
        bool matched = false;
        uint32_t got = 0;
        bp_cycle_lookup_context ctx{key, 0};
        EXPECT_OK(bp_cycle_cache_lookup(e, cache->io, nullptr, bp_cycle_match{accept, &cluster, nullptr}, key, &matched,
                                        &got, &ctx, bucket));
        bp_index_cache_unlock_cycle(cache, e);
        return matched;
    }
    // The position in the result is the mode number, from 0 for Disk over 1 for Hybrid to 2 for
    // Memory and on to 4. So {1, 3, 0, 0, 0} means one Disk and three Hybrid cycles.
    std::vector<int32_t> counts() {
        std::vector<int32_t> c;
        for (uint32_t m = 0; m < 5; m++) c.push_back(bp_index_cache_get_mode_cycle_count(cache, m));
        return c;
    }

    ml_disk_array *array = nullptr;
    bp_index_disk_cache *dc = nullptr;
    bp_index_cache *cache = nullptr;
    uint8_t *bucket = nullptr;
};

TEST_F(IndexCache, RollOverFromMemoryToHybridToDisk) {
    make(BP_INDEX_CACHE_MEMORY, 3);
    for (uint32_t c = 0; c < 3; c++) add(c, 10 + c, 100 + c);
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 0, 3, 0, 0}));
    // One call moves one cycle one step down, yet the mode of the whole cache changes with the
    // first of them.
    EXPECT_TRUE(bp_index_cache_roll_over(cache));
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 1, 2, 0, 0}));
    EXPECT_EQ(bp_index_cache_get_mode(cache), BP_INDEX_CACHE_HYBRID);
    // The notice waits for the next lock.
    EXPECT_EQ(logged(5, kMemoryToHybrid), 0u);
    // found locks cycle 0, and that lock brings out the notice the roll-over left waiting.
    EXPECT_TRUE(found(0, 10, 100));
    EXPECT_EQ(logged(5, kMemoryToHybrid), 1u);
    // New cycles are Hybrid from now on.
    bp_cycle_t *image = bp_cycle_create(settings, 3, 0, 0);
    ASSERT_OK(bp_cycle_write(array, log, st, image));
    bp_cycle_destroy(image);
    ASSERT_OK(bp_index_cache_add_cycle(cache, 0, bp_index_tree_threshold(settings, 3), true, nullptr));
    EXPECT_EQ(bp_cycle_cache_get_mode(bp_index_cache_get_entry(cache, 3)), BP_INDEX_CACHE_HYBRID);
    // Two Memory cycles are left, so two calls empty that mode. With the cycle moved first and the
    // new cycle 3 that makes 1 + 1 + 2 = 4 Hybrid ones.
    EXPECT_TRUE(bp_index_cache_roll_over(cache));
    EXPECT_TRUE(bp_index_cache_roll_over(cache));
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 4, 0, 0, 0}));
    // The last Memory cycle is gone: the next call moves a Hybrid one to Disk.
    EXPECT_TRUE(bp_index_cache_roll_over(cache));
    EXPECT_EQ(counts(), (std::vector<int32_t>{1, 3, 0, 0, 0}));
    EXPECT_EQ(bp_index_cache_get_mode(cache), BP_INDEX_CACHE_DISK);
    // Besides checking that the pairs survived the moves, these lookups take the locks that bring
    // out the second notice, so they must stay ahead of the count below.
    for (uint32_t c = 0; c < 3; c++) EXPECT_TRUE(found(c, 10 + c, 100 + c));
    EXPECT_EQ(logged(5, kHybridToDisk), 1u);
    EXPECT_EQ(logged(5, kMemoryToHybrid), 1u);
    // Ends once a call finds no cycle left to move and returns false.
    while (bp_index_cache_roll_over(cache)) {
    }
    EXPECT_EQ(counts(), (std::vector<int32_t>{4, 0, 0, 0, 0}));
    for (uint32_t c = 0; c < 3; c++) EXPECT_TRUE(found(c, 10 + c, 100 + c));
    bp_index_memory_usage usage{};
    bp_index_cache_get_memory_usage(cache, &usage);
    // With all four cycles on Disk no image counts as memory, just the fixed cost per entry. The
    // cache's own structures are reported in their own field and are not part of this total.
    EXPECT_EQ(usage.total, 4 * BP_CYCLE_CACHE_ENTRY_MEMORY);
    EXPECT_EQ(usage.index_structures, BP_INDEX_CACHE_OWN_MEMORY);
}

TEST_F(IndexCache, SweepsGiveUpWhenEveryCandidateIsLocked) {
    make(BP_INDEX_CACHE_MEMORY, 2);
    // The stage goes from 0 to 1 when both locks are held, and to 2 when the holder may let go.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        bp_cycle_cache_entry *a = bp_index_cache_lock_cycle(cache, 0);
        bp_cycle_cache_entry *b = bp_index_cache_lock_cycle(cache, 1);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        bp_index_cache_unlock_cycle(cache, b);
        bp_index_cache_unlock_cycle(cache, a);
    });
    while (stage.load() != 1) std::this_thread::yield();
    // A roll-over that waited for a lock would hang here, since the holder releases its locks only
    // after stage 2 is set below.
    EXPECT_FALSE(bp_index_cache_roll_over(cache));
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 0, 2, 0, 0}));
    stage = 2;
    holder.join();
    // The roll-over went down to the Disk level, where nothing qualifies.
    EXPECT_EQ(bp_index_cache_get_mode(cache), BP_INDEX_CACHE_DISK);
    EXPECT_EQ(cache->level, BP_INDEX_CACHE_DISK);
    // Both cycles are unlocked by now and still in Memory mode, but the level stays at Disk, so
    // this call finds nothing to move either.
    EXPECT_FALSE(bp_index_cache_roll_over(cache));
}

TEST_F(IndexCache, CyclesOfOneMutexBlockEachOther) {
    // No images are loaded, as this test needs just the locks and the counts.
    make(BP_INDEX_CACHE_DISK, 6000, false);
    bp_cycle_cache_entry *seven = bp_index_cache_lock_cycle(cache, 7);
    bp_cycle_cache_entry *shared = nullptr, *other = nullptr;
    // The attempts come from a second thread while this one holds cycle 7. Cycle 5007 lies 5000
    // further on and shares its mutex, while 5008 has another one and can be locked.
    std::thread t([&] {
        shared = bp_index_cache_try_lock_cycle(cache, 5007);
        other = bp_index_cache_try_lock_cycle(cache, 5008);
        if (other != nullptr) bp_index_cache_unlock_cycle(cache, other);
    });
    // The join makes the two plain pointers safe to read here.
    t.join();
    EXPECT_EQ(shared, nullptr);
    EXPECT_NE(other, nullptr);
    bp_index_cache_unlock_cycle(cache, seven);
    bp_index_cache_remove_last_cycle(cache);
    EXPECT_EQ(bp_index_cache_get_cycle_count(cache), 5999u);
    EXPECT_EQ(counts()[0], 5999);
}

// A roll-over whose write fails keeps the cycle in memory. A write refused
// for space before any byte changed nothing, and the flush after it goes
// on; an I/O error leaves the file's content unknown, so every later write
// of it is refused, naming that first failure, until it is opened again.
TEST_F(IndexCache, FailedRollOverFlushKeepsTheCycle) {
    set(BP_SETTINGS_INDEX_SWEEP_COUNT, 1);
    // Tells the next round whether the array it closes has failed, in which case the close must
    // report an error.
    bool fenced = false;
    // EIO comes first on purpose: the round that ends the test must leave an array that closes
    // without error, because TearDown expects that.
    for (int fault : {EIO, ENOSPC}) {
        SCOPED_TRACE(fault);
        bp_index_cache_destroy(cache);
        cache = nullptr;
        if (dc != nullptr) EXPECT_OK(bp_index_disk_cache_destroy(dc, log));
        if (array != nullptr) {
            ml_error_stack *closed = ml_disk_array_close(array, nullptr, nullptr);
            if (fenced) EXPECT_NE(disk_test::take(closed), "") << "the close of a failed array wrote";
            else EXPECT_OK(closed);
        }
        dc = nullptr;
        array = nullptr;
        // Opening the array again lifts the refusal the EIO round left behind, and the fresh empty
        // image replaces cycle 0.
        make(BP_INDEX_CACHE_MEMORY, 1);
        add(0, 7, 70);
        // Both attempts of the call (at the Memory and the Hybrid level) fail.
        clear_lines();
        test_failure_points::arm("ARRAY_FILE_WRITE", 1, uint64_t(fault));
        test_failure_points::arm("ARRAY_FILE_WRITE", 1, uint64_t(fault));
        EXPECT_FALSE(bp_index_cache_roll_over(cache));
        // Drops whatever is still armed, so the flush below meets the real file.
        test_failure_points::disarm();
        EXPECT_EQ(counts()[BP_INDEX_CACHE_MEMORY], 1);
        size_t errors = 0;
        // rfind with position 0 tests for a prefix. One such line is expected for each of the two
        // failed attempts.
        for (const auto &l : lines_now()) errors += l.rfind("7 Index cycle 0 was not rolled over", 0) == 0;
        EXPECT_EQ(errors, 2u);
        EXPECT_TRUE(found(0, 7, 70));
        bp_cycle_cache_entry *e = bp_index_cache_lock_cycle(cache, 0);
        fenced = fault != ENOSPC;
        if (fenced) {
            const std::string refused = disk_test::take(bp_cycle_cache_flush(e, cache->io));
            EXPECT_NE(refused.find("pwrite of"), std::string::npos) << refused;
            EXPECT_NE(refused.find("opened again"), std::string::npos) << refused;
        } else {
            EXPECT_OK(bp_cycle_cache_flush(e, cache->io));
            // Once the cycle is on Disk, the lookup below has to get the pair from the file, which
            // proves that the flush wrote it.
            bp_cycle_cache_set_mode(e, BP_INDEX_CACHE_DISK);
        }
        bp_index_cache_unlock_cycle(cache, e);
        EXPECT_TRUE(found(0, 7, 70));
    }
}

TEST_F(IndexCache, MemoryFiguresOfMemoryCycles) {
    make(BP_INDEX_CACHE_MEMORY, 2);
    bp_index_memory_usage usage{};
    bp_index_cache_get_memory_usage(cache, &usage);
    EXPECT_EQ(usage.memory_cycles, 2 * bp_cycle_size(settings));
    // Each Memory cycle counts with its whole image plus the fixed cost of its entry.
    EXPECT_EQ(usage.total, 2 * (bp_cycle_size(settings) + BP_CYCLE_CACHE_ENTRY_MEMORY));
}

// Eight threads add under cycle locks while a ninth rolls cycles over;
// every pair is found afterwards.
TEST_F(IndexCache, EightLockersAndARollOver) {
    set(BP_SETTINGS_INDEX_SWEEP_DELAY, 0);
    make(BP_INDEX_CACHE_MEMORY, 8);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; t++) {
        threads.emplace_back([this, t] {
            uint8_t *own = static_cast<uint8_t *>(aligned_alloc(512, 512));
            for (uint32_t i = 0; i < 25; i++) {
                // Thread t starts at cycle t and moves on by one each time, so the threads meet on
                // the same cycles in changing order. Thread 3, for example, visits 3, 4, 5, 6, 7,
                // 0 and so on.
                uint32_t n = (t + i) % 8;
                bp_cycle_cache_entry *e = bp_index_cache_lock_cycle(cache, n);
                // The thread number in the upper bits keeps the keys of different threads apart,
                // so all 200 pairs are distinct.
                ml_error_stack *err = bp_cycle_cache_add_entry(e, cache->io, t + 1, uint64_t{t} << 40 | i, own);
                bp_index_cache_unlock_cycle(cache, e);
                EXPECT_OK(err);
            }
            free(own);
        });
    }
    std::thread roller([&] {
        while (!stop.load()) bp_index_cache_roll_over(cache);
    });
    for (auto &t : threads) t.join();
    // Set only after the adding threads are done, so the roll-overs can run against them the whole
    // time.
    stop = true;
    roller.join();
    for (uint32_t t = 0; t < 8; t++)
        for (uint32_t i = 0; i < 25; i++) EXPECT_TRUE(found((t + i) % 8, t + 1, uint64_t{t} << 40 | i)) << t << " " << i;
    auto c = counts();
    // How many cycles were moved depends on timing, so just their sum is checked: none may be lost
    // or counted twice.
    EXPECT_EQ(c[0] + c[1] + c[2], 8);
}

}  // namespace
