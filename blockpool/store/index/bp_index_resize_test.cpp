// Tests of the index resize: growing splits breadth-first into the canonical
// tree; shrinking an ordered and an unordered index keeps every key (the
// unordered one through the reorder array); sizes out of range at open; a
// child killed at each write, sync, truncation, delete and rename of a grow,
// reorder and shrink reopens to an index that finds every saved key.
#include "blockpool/store/index/bp_index_resize.h"

#include <unistd.h>

#include <filesystem>
#include <random>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "blockpool/store/index/bp_index_tree.h"

namespace {

namespace fs = std::filesystem;

struct Hash {
    uint8_t bytes[16] = {};
    explicit Hash(uint64_t key) { bp_le_put64(bytes, key); }
};

ml_error_stack *accept(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<uint32_t *>(user);
    return nullptr;
}

class Resize : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        set(BP_SETTINGS_INDEX_FILE_COUNT, 1);
        set(BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
        sizes(1, 0);
        dir = tmp.dir + "/index/";
        keys.resize(60);
        std::mt19937_64 rng(7);
        for (auto &k : keys) k = rng();
    }
    void TearDown() override {
        if (index != nullptr) EXPECT_OK(bp_index_close(index, log));
        Fixture::TearDown();
    }
    uint64_t cycle() { return bp_cycle_size(settings); }
    void sizes(uint64_t min_cycles, uint64_t max_cycles) {
        set(BP_SETTINGS_INDEX_MIN_SIZE, int64_t(min_cycles * bp_cycle_size(settings)));
        set(BP_SETTINGS_INDEX_MAX_SIZE, int64_t(max_cycles * bp_cycle_size(settings)));
    }
    ml_error_stack *open(uint32_t mode) {
        EXPECT_OK(bp_index_create(&index, st, nullptr, dir, settings, mode));
        bool c = false;
        return bp_index_open(index, log, cycle(), &c);
    }
    void close() {
        EXPECT_OK(bp_index_close(index, log));
        index = nullptr;
    }
    void add_all() {
        for (uint32_t i = 0; i < keys.size(); i++) {
            Hash h(keys[i]);
            bp_cycle_lock lock;
            bp_index_lock_blocklet(index, log, &lock, h.bytes);
            EXPECT_OK(bp_index_add_entry(index, log, &lock, i + 1, h.bytes));
            bp_index_unlock(index, log, &lock);
        }
    }
    uint32_t missing() {
        uint32_t n = 0;
        for (uint32_t i = 0; i < keys.size(); i++) {
            Hash h(keys[i]);
            uint32_t want = i + 1, got = 0;
            bool f = false;
            bp_cycle_lock lock;
            bp_index_lock_blocklet(index, log, &lock, h.bytes);
            EXPECT_OK(bp_index_lookup(index, log, &lock, nullptr, h.bytes, accept, &want, &f, &got));
            bp_index_unlock(index, log, &lock);
            n += !f;
        }
        return n;
    }
    // The tree passes its full check and every cycle header agrees with it.
    void expect_consistent() {
        bp_index_tree *tree = bp_index_get_tree(index);
        bp_index_tree_check(tree, ML_CHECK_THOROUGH);
        for (uint32_t c = 0; c < bp_index_get_cycle_count(index); c++) {
            bp_cycle_t *image = bp_cycle_create(settings, c, 0, 0);
            EXPECT_OK(bp_cycle_read(index->array, log, st, settings, image, c));
            EXPECT_TRUE(bp_index_cycle_matches_tree(tree, log, image)) << c;
            bp_cycle_destroy(image);
        }
    }
    bool has_reorder_files() {
        for (const auto &f : fs::directory_iterator(dir))
            if (f.path().filename().string().find("_reorder") != std::string::npos) return true;
        return false;
    }

    bp_index *index = nullptr;
    std::string dir;
    std::vector<uint64_t> keys;
};

// Grow 1 to 4 gives the canonical tree of four leaves at depth 2 (cycle 0
// split, then 0 and 1); shrinking back to 2 folds 3 into 1 and 2 into 0
// without a reorder. Every key is found after each, reopened, in the modes
// that hold cycles differently.
TEST_F(Resize, GrowCanonicalThenShrinkOrderedKeepsEveryKey) {
    for (uint32_t mode : {BP_INDEX_CACHE_DISK, BP_INDEX_CACHE_HYBRID, BP_INDEX_CACHE_MEMORY, BP_INDEX_CACHE_COMPACT}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir);
        sizes(1, 0);
        ASSERT_OK(open(mode));
        add_all();
        close();
        sizes(4, 0);
        ASSERT_OK(open(mode));
        ASSERT_EQ(bp_index_get_cycle_count(index), 4u);
        bp_index_tree *tree = bp_index_get_tree(index);
        for (uint32_t c = 0; c < 4; c++) EXPECT_EQ(bp_index_tree_get_mask_bits(tree, c), 2u) << c;
        bool ordered = false;
        bp_index_tree_get_order(tree, &ordered);
        EXPECT_TRUE(ordered);
        EXPECT_EQ(bp_index_get_entry_count(index), keys.size());
        EXPECT_EQ(missing(), 0u);
        expect_consistent();
        close();
        ASSERT_OK(open(mode));
        EXPECT_EQ(bp_index_get_cycle_count(index), 4u);
        EXPECT_EQ(missing(), 0u);
        close();
        clear_lines();
        sizes(1, 2);
        ASSERT_OK(open(mode));
        EXPECT_EQ(logged(uint32_t(ml_log_level::Notice), "The index is already ordered."), 1u);
        EXPECT_EQ(bp_index_get_cycle_count(index), 2u);
        EXPECT_EQ(bp_index_get_data_size(index), 2 * cycle());
        EXPECT_EQ(missing(), 0u);
        expect_consistent();
        close();
        ASSERT_OK(open(mode));
        EXPECT_EQ(bp_index_get_cycle_count(index), 2u);
        EXPECT_EQ(missing(), 0u);
        close();
    }
}

// Splits made by adds number cycles out of canonical order; a shrink then
// goes through the reorder array, which is gone afterwards.
TEST_F(Resize, ShrinkUnorderedReordersFirst) {
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 8);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 10);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
    add_all();
    ASSERT_GT(bp_index_get_cycle_count(index), 2u);
    bool ordered = true;
    bp_index_tree_get_order(bp_index_get_tree(index), &ordered);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(missing(), 0u);
    close();
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
    EXPECT_EQ(missing(), 0u);
    close();
    // Room for the folded entries.
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 40);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 50);
    sizes(1, 2);
    clear_lines();
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
    EXPECT_EQ(logged(uint32_t(ml_log_level::Notice), "The index is already ordered."), 0u);
    EXPECT_EQ(bp_index_get_cycle_count(index), 2u);
    EXPECT_EQ(missing(), 0u);
    expect_consistent();
    EXPECT_FALSE(has_reorder_files());
    close();
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
    EXPECT_EQ(missing(), 0u);
}

// A fold whose split threshold is at or above the cycle's capacity is
// refused before anything is written (the merge would leave the folded
// cycle's entries behind); the index reopens whole.
TEST_F(Resize, ShrinkRefusesAThresholdAboveCapacity) {
    sizes(4, 0);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
    add_all();
    close();
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 100);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 120);
    sizes(1, 2);
    int32_t code = 0;
    std::string text = disk_test::take(open(BP_INDEX_CACHE_MEMORY), &code);
    EXPECT_NE(text.find("Split threshold is too large."), std::string::npos) << text;
    EXPECT_NE(text.find("Error resizing index."), std::string::npos) << text;
    close();
    sizes(1, 0);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
    EXPECT_EQ(bp_index_get_cycle_count(index), 4u);
    EXPECT_EQ(missing(), 0u);
    expect_consistent();
}

// Sizes out of range at open; a maximum below one cycle keeps one.
TEST_F(Resize, SizeLimitsAtOpen) {
    struct Case {
        int64_t min, max;
        int32_t code;
        uint32_t cycles;
    } cases[] = {
        {-1, 0, BP_ERROR_LOGIC, 0},
        {0, -1, BP_ERROR_LOGIC, 0},
        {8192, 4096, BP_ERROR_LOGIC, 0},
        {0, 100, 0, 1},
        {3 * 4096 + 1, 0, 0, 4},  // a grow rounds up to whole cycles
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + " " + std::to_string(c.max));
        fs::remove_all(dir);
        set(BP_SETTINGS_INDEX_MIN_SIZE, c.min);
        set(BP_SETTINGS_INDEX_MAX_SIZE, c.max);
        int32_t code = 0;
        std::string text = disk_test::take(open(BP_INDEX_CACHE_DISK), &code);
        EXPECT_EQ(code, c.code) << text;
        if (c.code == 0) {
            EXPECT_EQ(bp_index_get_cycle_count(index), c.cycles);
        }
        close();
    }
    test_capture::reports().clear();
}

// A child saves keys into an index whose cycles split out of order, then
// grows it, then shrinks it (reorder first), and is killed before each
// write, sync, truncation, delete and rename (and in the middle of each
// write that can tear). The reopened index finds every saved key, its tree
// passes the full check and agrees with every cycle header.
TEST_F(Resize, KilledAtEachStepFindsEverySavedKey) {
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 8);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 10);
    disk_test::TempDir memory(true);
    dir = memory.dir + "/index/";
    auto work = [&](const disk_test::Report &report) {
        bp_index *x = nullptr;
        bool created = false;
        auto reopen = [&](uint64_t lo, uint64_t hi) {
            sizes(lo, hi);
            if (bp_index_create(&x, nullptr, nullptr, dir, settings, BP_INDEX_CACHE_MEMORY) != nullptr ||
                bp_index_open(x, nullptr, bp_cycle_size(settings), &created) != nullptr)
                _exit(2);
        };
        reopen(1, 0);
        for (uint32_t i = 0; i < keys.size(); i++) {
            Hash h(keys[i]);
            bp_cycle_lock lock;
            bp_index_lock_blocklet(x, nullptr, &lock, h.bytes);
            if (bp_index_add_entry(x, nullptr, &lock, i + 1, h.bytes) != nullptr) _exit(3);
            bp_index_unlock(x, nullptr, &lock);
        }
        if (bp_index_close(x, nullptr) != nullptr) _exit(4);
        report(1);
        reopen(8, 0);
        if (bp_index_close(x, nullptr) != nullptr) _exit(5);
        report(2);
        // Room for the folded entries.
        set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 40);
        set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 50);
        reopen(1, 3);
        if (bp_index_close(x, nullptr) != nullptr) _exit(6);
        report(3);
    };
    fs::remove_all(dir);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), 3u);
    size_t reorder_calls = 0;
    for (const auto &n : full.names) reorder_calls += n.find("index_data_reorder") != std::string::npos;
    EXPECT_GT(reorder_calls, 0u);
    sizes(1, 0);
    {
        // The workload splits out of order, then grows and shrinks.
        ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
        EXPECT_EQ(bp_index_get_cycle_count(index), 3u);
        EXPECT_EQ(missing(), 0u);
        close();
    }
    size_t points = 0;
    for (const auto &p : disk_test::kill_points(full)) {
        SCOPED_TRACE("kill at " + std::to_string(p.at) + (p.tear ? " torn " : " ") + full.names[p.at - 1]);
        fs::remove_all(dir);
        disk_test::KillRun run = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(run.killed);
        size_t done = run.reports.empty() ? 0 : size_t(run.reports.back());
        ASSERT_OK(open(BP_INDEX_CACHE_MEMORY));
        if (done >= 1) {
            EXPECT_EQ(missing(), 0u) << "after step " << done;
        }
        expect_consistent();
        close();
        points++;
    }
    // Every point of this process visited; the workload has enough of them.
    EXPECT_EQ(points, disk_test::kill_points(full).size());
    EXPECT_GT(disk_test::all_kill_points(full).size(), 20u);
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
