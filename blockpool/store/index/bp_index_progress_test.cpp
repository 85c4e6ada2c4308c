// Tests of the index's progress reporters: a cancel of the transaction that
// owns the parent progress stops the build, the rebuild, a flush and a grow
// at their next update, leaving files that the next open uses (nothing lost,
// nothing half-built left behind); close saves whatever a cancel stopped;
// each reporter logs its own step, and one with nothing to write is not
// started.
#include <filesystem>
#include <fstream>
#include <random>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_load.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/ml_thread.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStatCycleWrite = 30;

struct Hash {
    uint8_t bytes[16] = {};
    explicit Hash(uint64_t key) { bp_le_put64(bytes, key); }
};

ml_error_stack *accept(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<uint32_t *>(user);
    return nullptr;
}

class IndexProgress : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        set(BP_SETTINGS_INDEX_MIN_SIZE, 0);
        set(BP_SETTINGS_INDEX_FILE_COUNT, 2);
        set(BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
        dir = tmp.dir + "/index/";
        ml_thread_package_init();
        ml::kvparam::initialise();
        ASSERT_OK(ml_observe_create(&observe));
        parent = bp_progress_create(log, "Opening Blockpool", 1, observe);
    }
    void TearDown() override {
        if (index != nullptr) EXPECT_OK(bp_index_close(index, log));
        bp_progress_destroy(parent);
        ml_observe_destroy(observe);
        ml::kvparam::finalise();
        ml_thread_package_fini();
        Fixture::TearDown();
    }
    void cancel(bool on) { ml_observe_set(observe, "Cancel Transaction", on ? "TRUE" : "FALSE"); }
    ml_error_stack *open(uint32_t mode, uint64_t cycles) {
        EXPECT_OK(bp_index_create(&index, st, nullptr, dir, settings, mode));
        bool created = false;
        return bp_index_open(index, log, cycles * bp_cycle_size(settings), &created, parent);
    }
    // An open the test expects to fail: its code; the index is closed.
    int32_t failed_open(uint32_t mode, uint64_t cycles) {
        int32_t code = 0;
        disk_test::take(open(mode, cycles), &code);
        EXPECT_OK(bp_index_close(index, log));
        index = nullptr;
        return code;
    }
    void close() {
        ASSERT_OK(bp_index_close(index, log));
        index = nullptr;
    }
    void add_keys(uint32_t n) {
        std::mt19937_64 rng(3);
        for (uint32_t i = 0; i < n; i++) {
            Hash h(rng());
            bp_cycle_lock lock;
            bp_index_lock_blocklet(index, log, &lock, h.bytes);
            EXPECT_OK(bp_index_add_entry(index, log, &lock, i + 1, h.bytes));
            bp_index_unlock(index, log, &lock);
        }
    }
    uint32_t count_found(uint32_t n) {
        std::mt19937_64 rng(3);
        uint32_t hits = 0;
        for (uint32_t i = 0; i < n; i++) {
            Hash h(rng());
            uint32_t want = i + 1, got = 0;
            bool f = false;
            bp_cycle_lock lock;
            bp_index_lock_blocklet(index, log, &lock, h.bytes);
            EXPECT_OK(bp_index_lookup(index, log, &lock, nullptr, h.bytes, accept, &want, &f, &got));
            bp_index_unlock(index, log, &lock);
            hits += f;
        }
        return hits;
    }
    bool logged_prefix(uint32_t level, const std::string &text) const {
        for (const auto &l : lines_now())
            if (l.rfind(std::to_string(level) + " " + text, 0) == 0) return true;
        return false;
    }
    bool data_files_left() const {
        if (!fs::exists(dir)) return false;
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("index_data", 0) == 0) return true;
        return false;
    }

    std::string dir;
    bp_index *index = nullptr;
    ml_observe *observe = nullptr;
    ml_progress *parent = nullptr;
};

TEST_F(IndexProgress, CancelStopsEachLongStepAndTheNextOpenLosesNothing) {
    constexpr uint32_t kKeys = 300;
    // Build: the half-built array is removed; no index_data of any name.
    cancel(true);
    EXPECT_EQ(failed_open(BP_INDEX_CACHE_MEMORY, 4), BP_ERROR_CANCELLED);
    EXPECT_TRUE(logged_prefix(5, "Building index failed after"));
    EXPECT_FALSE(data_files_left());
    cancel(false);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 4));
    add_keys(kKeys);

    // Flush: stopped at its first update, after one cycle's write; close
    // (which never checks) saves the rest.
    cancel(true);
    int64_t writes = bp_statistics_get(st, kStatCycleWrite);
    int32_t code = 0;
    disk_test::take(bp_index_flush(index, log), &code);
    EXPECT_EQ(code, BP_ERROR_CANCELLED);
    EXPECT_EQ(bp_statistics_get(st, kStatCycleWrite) - writes, 1);
    EXPECT_TRUE(logged_prefix(5, "Saving index failed after"));
    close();
    cancel(false);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 4));
    EXPECT_EQ(count_found(kKeys), kKeys);
    close();

    // Rebuild from the cycle headers: stopped, then done by the next open.
    fs::remove(dir + "index_tree.dat");
    cancel(true);
    EXPECT_EQ(failed_open(BP_INDEX_CACHE_MEMORY, 4), BP_ERROR_CANCELLED);
    EXPECT_TRUE(logged_prefix(5, "Loading index failed after"));
    cancel(false);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 4));
    EXPECT_TRUE(bp_index_is_loaded(index));
    EXPECT_EQ(count_found(kKeys), kKeys);
    close();

    // Grow to the minimum size: stopped after its first split, which the
    // tree written at the stop records; the next open grows the rest.
    set(BP_SETTINGS_INDEX_MIN_SIZE, int64_t(8 * bp_cycle_size(settings)));
    cancel(true);
    disk_test::take(open(BP_INDEX_CACHE_MEMORY, 4), &code);
    EXPECT_EQ(code, BP_ERROR_CANCELLED);
    EXPECT_EQ(bp_index_get_cycle_count(index), 5u);
    EXPECT_TRUE(logged_prefix(5, "Growing index failed after"));
    close();
    cancel(false);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 4));
    EXPECT_EQ(bp_index_get_cycle_count(index), 8u);
    EXPECT_EQ(count_found(kKeys), kKeys);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(IndexProgress, ReportersNameTheirSteps) {
    // A Disk-mode index has nothing in memory to save: no reporter.
    ASSERT_OK(open(BP_INDEX_CACHE_DISK, 4));
    EXPECT_EQ(logged(5, "Creating an index of size 16K..."), 1u);
    EXPECT_EQ(logged(5, "Building index..."), 1u);
    EXPECT_EQ(logged(5, "Building index (100% complete)"), 1u);
    EXPECT_TRUE(logged_prefix(5, "Building index completed after"));
    add_keys(50);
    ASSERT_OK(bp_index_flush(index, log));
    EXPECT_EQ(logged(5, "Saving index..."), 0u);
    close();

    // Memory mode saves through a reporter; the parallel load of a Hybrid
    // index names its thread count.
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 4));
    EXPECT_EQ(count_found(50), 50u);
    ASSERT_OK(bp_index_flush(index, log));
    EXPECT_EQ(logged(5, "Saving index..."), 1u);
    EXPECT_TRUE(logged_prefix(5, "Saving index completed after"));
    close();
    ASSERT_OK(open(BP_INDEX_CACHE_HYBRID, 4));
    ASSERT_OK(bp_index_load_parallel(index, log));
    EXPECT_EQ(logged(5, "Loading blocklet index (with 8 threads)..."), 1u);
    EXPECT_TRUE(logged_prefix(5, "Loading blocklet index (with 8 threads) completed after"));
    EXPECT_EQ(count_found(50), 50u);
}

}  // namespace
