// Tests of the parallel index load: more threads than cycles load each
// cycle once and set the loaded flag; a thread count of 0 is refused with
// the Warning and the default used; a loaded index starts no threads.
#include "blockpool/store/index/bp_index_load.h"

#include <fstream>

#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_cache.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_thread.h"

namespace {

constexpr uint32_t kStatCycleRead = 29;

class IndexLoad : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        // The index keeps the size it is created with (no grow at open).
        set(BP_SETTINGS_INDEX_MIN_SIZE, 0);
        set(BP_SETTINGS_INDEX_FILE_COUNT, 2);
        set(BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
        ml_thread_package_init();
        ml::kvparam::initialise();
    }
    void TearDown() override {
        if (index != nullptr) EXPECT_OK(bp_index_close(index, log));
        ml::kvparam::finalise();
        ml_thread_package_fini();
        Fixture::TearDown();
    }
    void parameter(const char *text) {
        std::string path = tmp.path("p.ini");
        std::ofstream(path) << "[blocklet_index]\nload_threads = " << text << "\n";
        ml::kvparam::load_file(path.c_str());
    }
    // A saved index of 4 Hybrid cycles, reopened (its tree read, nothing
    // loaded).
    void reopen() {
        bool created = false;
        ASSERT_OK(bp_index_create(&index, st, nullptr, tmp.dir + "/index/", settings, BP_INDEX_CACHE_HYBRID));
        ASSERT_OK(bp_index_open(index, log, 4 * bp_cycle_size(settings), &created));
        ASSERT_OK(bp_index_close(index, log));
        ASSERT_OK(bp_index_create(&index, st, nullptr, tmp.dir + "/index/", settings, BP_INDEX_CACHE_HYBRID));
        ASSERT_OK(bp_index_open(index, log, 4 * bp_cycle_size(settings), &created));
        ASSERT_FALSE(bp_index_is_loaded(index));
    }
    bp_index *index = nullptr;
};

TEST_F(IndexLoad, MoreThreadsThanCyclesLoadEachCycleOnce) {
    parameter("16");
    reopen();
    EXPECT_EQ(bp_index_load_thread_count(index, log), 16u);
    int64_t reads = bp_statistics_get(st, kStatCycleRead);
    ASSERT_OK(bp_index_load_parallel(index, log));
    EXPECT_TRUE(bp_index_is_loaded(index));
    EXPECT_EQ(bp_statistics_get(st, kStatCycleRead) - reads, 4);
    for (uint32_t c = 0; c < 4; c++) EXPECT_TRUE(bp_cycle_cache_is_loaded(bp_index_cache_get_entry(index->cache, c)));
    // Loaded: a second call reads nothing.
    ASSERT_OK(bp_index_load_parallel(index, log));
    EXPECT_EQ(bp_statistics_get(st, kStatCycleRead) - reads, 4);
}

TEST_F(IndexLoad, ThreadCountZeroGivesTheWarningAndTheDefault) {
    parameter("0");
    reopen();
    EXPECT_EQ(bp_index_load_thread_count(index, log), 8u);
    size_t warnings = 0;
    for (const auto &l : lines_now())
        warnings += l.rfind("6 Failed to parse a valid index load thread count. Defaulting to 8 threads.", 0) == 0;
    EXPECT_EQ(warnings, 1u);
    ASSERT_OK(bp_index_load_parallel(index, log));
    EXPECT_TRUE(bp_index_is_loaded(index));
}

TEST_F(IndexLoad, AbsentKeyUsesTheDefaultSilently) {
    reopen();
    clear_lines();
    EXPECT_EQ(bp_index_load_thread_count(index, log), 8u);
    EXPECT_TRUE(lines_now().empty());
}

}  // namespace
