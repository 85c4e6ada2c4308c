// Tests of cycle cache entries and their forms: one script of adds, deletes,
// lookups, check-out and in, flush, release and reload answering alike in
// all five modes; the Disk form's bucket reads and writes; the Hybrid
// form's folds, bitmap and disk-cache records; the Compact form's resizes;
// injected I/O failures that must lose nothing; a child killed at each
// write, sync, rename and delete reopening to a saved state.
#include "blockpool/store/index/bp_cycle_cache.h"

#include <errno.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_compact_cycle.h"
#include "blockpool/store/index/bp_hybrid_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_array.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_failure_points.h"

namespace {

constexpr uint32_t kStatCycleRead = 29;
constexpr uint32_t kStatCycleWrite = 30;
constexpr uint32_t kStatBucketRead = 31;
constexpr uint32_t kStatBucketWrite = 33;
constexpr uint32_t kStatNotFound = 80;
constexpr uint32_t kStatFull = 82;
constexpr uint32_t B = 7;  // buckets of a 4 KiB cycle

using Model = std::multimap<uint64_t, uint32_t>;

// Accepts the candidate cluster the test asks for (0: any).
struct Want {
    uint32_t cluster = 0;
    std::vector<uint32_t> offered;
};
ml_error_stack *accept(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    auto *w = static_cast<Want *>(user);
    w->offered.push_back(cluster);
    *matched = w->cluster == 0 || w->cluster == cluster;
    return nullptr;
}

class CycleCache : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        bucket = static_cast<uint8_t *>(aligned_alloc(512, 512));
    }
    void TearDown() override {
        close_all();
        free(bucket);
        test_failure_points::disarm();
        Fixture::TearDown();
    }
    // index_data with `cycles` empty cycles, and index_cache.dat.
    void open_all(uint32_t cycles = 1, bool create = true) {
        bool changed = false;
        ASSERT_OK(ml_disk_array_open(&array, nullptr, tmp.path(prefix + "index_data").c_str(), ".dat", 2, 0, 2,
                                     uint32_t(bp_cycle_size(settings)), 0, false, nullptr, &changed, nullptr));
        for (uint32_t c = 0; create && c < cycles; c++) {
            bp_cycle_t *image = bp_cycle_create(settings, c, 0, 0);
            ASSERT_OK(bp_cycle_write(array, log, st, image));
            bp_cycle_destroy(image);
        }
        ASSERT_OK(bp_index_disk_cache_open(settings, st, log, tmp.path(prefix + "index_cache.dat"), &dc));
    }
    void close_all() {
        if (dc != nullptr) EXPECT_OK(bp_index_disk_cache_destroy(dc, log));
        if (array != nullptr) EXPECT_OK(ml_disk_array_close(array, nullptr, nullptr));
        dc = nullptr;
        array = nullptr;
    }
    bp_cycle_cache_io io() const { return bp_cycle_cache_io{log, settings, st, dc, array}; }
    uint64_t thr() const { return bp_index_tree_threshold(settings, 0); }
    int64_t stat(uint32_t n) const { return bp_statistics_get(st, n); }

    // Whether (key, cluster) is found by a full lookup.
    bool found(bp_cycle_cache_entry *e, uint64_t key, uint32_t cluster) {
        Want w{cluster, {}};
        bool matched = false;
        uint32_t got = 0;
        bp_cycle_lookup_context ctx{key, 0};
        EXPECT_OK(bp_cycle_cache_lookup(e, io(), nullptr, bp_cycle_match{accept, &w, nullptr}, key, &matched, &got,
                                        &ctx, bucket));
        if (matched) {
            EXPECT_EQ(got, cluster);
        }
        return matched;
    }
    // The answer of the memory lookup, then the disk lookup when unknown.
    bool found_in_two_steps(bp_cycle_cache_entry *e, uint64_t key, uint32_t cluster) {
        Want w{cluster, {}};
        uint32_t status = 9, got = 0;
        bp_cycle_lookup_context ctx{key, 0};
        bp_cycle_match m{accept, &w, nullptr};
        EXPECT_OK(bp_cycle_cache_lookup_memory(e, io(), m, key, &status, &got, &ctx, bucket));
        if (status == BP_INDEX_LOOKUP_FOUND) return true;
        if (status == BP_INDEX_LOOKUP_ABSENT) return false;
        EXPECT_EQ(status, BP_INDEX_LOOKUP_UNKNOWN);
        bool matched = false;
        EXPECT_OK(bp_cycle_cache_lookup_disk(e, io(), nullptr, m, key, &matched, &got, &ctx, bucket));
        return matched;
    }
    void expect_model(bp_cycle_cache_entry *e, const Model &model, const std::vector<std::pair<uint64_t, uint32_t>> &gone) {
        for (const auto &[key, cluster] : model) {
            EXPECT_TRUE(found(e, key, cluster)) << key << " " << cluster;
            EXPECT_TRUE(found_in_two_steps(e, key, cluster)) << key << " " << cluster;
        }
        for (const auto &[key, cluster] : gone) {
            EXPECT_FALSE(found(e, key, cluster)) << key << " " << cluster;
            EXPECT_FALSE(found_in_two_steps(e, key, cluster)) << key << " " << cluster;
        }
    }

    ml_disk_array *array = nullptr;
    bp_index_disk_cache *dc = nullptr;
    uint8_t *bucket = nullptr;
    std::string prefix;
};

// Keys forced into buckets 2 and 3 so that they overflow and wrap.
uint64_t key_of(uint32_t i) { return (uint64_t{i} << 32) | (2 + (i % 2) + B * (i + 1)); }

void erase_pair(Model *m, uint64_t key, uint32_t cluster) {
    auto r = m->equal_range(key);
    for (auto it = r.first; it != r.second; ++it)
        if (it->second == cluster) {
            m->erase(it);
            return;
        }
}

class AllModes : public CycleCache, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AllModes, OneScriptSameAnswers) {
    open_all();
    uint32_t mode = GetParam();
    bp_cycle_cache_entry *e = bp_cycle_cache_create(mode, 0, 0, thr());
    ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
    Model model;
    std::vector<std::pair<uint64_t, uint32_t>> gone;
    for (uint32_t i = 0; i < 120; i++) {
        ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 1000 + i, key_of(i), bucket));
        model.emplace(key_of(i), 1000 + i);
    }
    // A second cluster for one key, then an add at a lookup's context.
    ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 5, key_of(3), bucket));
    model.emplace(key_of(3), 5);
    bp_cycle_lookup_context ctx{key_of(500), 0};
    bool matched = true;
    uint32_t got = 0;
    ASSERT_OK(bp_cycle_cache_lookup(e, io(), nullptr, bp_cycle_match{}, key_of(500), &matched, &got, &ctx, bucket));
    EXPECT_FALSE(matched);
    ASSERT_OK(bp_cycle_cache_add_entry_at(e, io(), &ctx, 77, key_of(500), bucket));
    EXPECT_EQ(ctx.key, 0u);
    model.emplace(key_of(500), 77);
    for (uint32_t i = 0; i < 120; i += 3) {
        ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), 1000 + i, key_of(i), bucket, true));
        erase_pair(&model, key_of(i), 1000 + i);
        gone.emplace_back(key_of(i), 1000 + i);
    }
    gone.emplace_back(key_of(9999), 1);
    EXPECT_EQ(bp_cycle_cache_get_entry_count(e), model.size());
    expect_model(e, model, gone);

    // Check-out shows exactly the model; check-in keeps it.
    bp_cycle_t *image = nullptr;
    ASSERT_OK(bp_cycle_cache_check_out(e, io(), &image));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(bp_cycle_count_entries(image), model.size());
    for (const auto &[key, cluster] : model) EXPECT_NE(bp_cycle_find_entry(image, cluster, key), BP_CYCLE_NOT_FOUND);
    ASSERT_OK(bp_cycle_cache_check_in(e, io(), image));
    EXPECT_FALSE(bp_cycle_cache_is_checked_out(e));
    expect_model(e, model, gone);

    // More changes after the check-in, then flush (Hybrid: into the disk
    // cache), release and reload through a reopened disk cache.
    ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 900, key_of(900), bucket));
    model.emplace(key_of(900), 900);
    ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), 1001, key_of(1), bucket, true));
    erase_pair(&model, key_of(1), 1001);
    gone.emplace_back(key_of(1), 1001);
    ASSERT_OK(bp_cycle_cache_flush(e, io()));
    ASSERT_OK(bp_index_disk_cache_sync(dc, log));
    bp_cycle_cache_release(e);
    EXPECT_FALSE(bp_cycle_cache_is_loaded(e));
    bp_cycle_cache_destroy(e);
    close_all();
    open_all(1, false);
    // The index creates entries with the count its tree holds.
    e = bp_cycle_cache_create(mode, 0, model.size(), thr());
    ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
    EXPECT_EQ(bp_cycle_cache_get_entry_count(e), model.size());
    expect_model(e, model, gone);
    bp_cycle_cache_destroy(e);
    EXPECT_TRUE(test_capture::reports().empty()) << test_capture::messages()[0];
}

INSTANTIATE_TEST_SUITE_P(Modes, AllModes, ::testing::Values(0u, 1u, 2u, 3u, 4u));

TEST_F(CycleCache, DiskFormBucketReadsAndWrites) {
    open_all();
    bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_DISK, 0, 0, thr());
    ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
    // An absent key whose home bucket has room: one bucket read.
    int64_t reads = stat(kStatBucketRead);
    EXPECT_FALSE(found(e, 3, 1));
    EXPECT_EQ(stat(kStatBucketRead) - reads, 1);
    EXPECT_EQ(stat(kStatNotFound), 1);
    // A delete from a home bucket with room rewrites that bucket only.
    ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 9, 3, bucket));
    int64_t cycle_writes = stat(kStatCycleWrite), bucket_writes = stat(kStatBucketWrite);
    ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), 9, 3, bucket, true));
    EXPECT_EQ(stat(kStatCycleWrite), cycle_writes);
    EXPECT_EQ(stat(kStatBucketWrite) - bucket_writes, 1);
    // Fill every bucket: a lookup reads B + 1 buckets, the add clobbers the
    // home bucket's oldest entry.
    for (uint32_t i = 0; i < B * 42; i++) ASSERT_OK(bp_cycle_cache_add_entry(e, io(), i + 1, i, bucket));
    reads = stat(kStatBucketRead);
    EXPECT_FALSE(found(e, 1000 * B + 2, 1));
    EXPECT_EQ(stat(kStatBucketRead) - reads, int64_t{B} + 1);
    EXPECT_EQ(stat(kStatFull), 1);
    ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 5555, 1000 * B + 2, bucket));
    EXPECT_TRUE(found(e, 1000 * B + 2, 5555));
    EXPECT_FALSE(found(e, 2, 3));  // the oldest entry of bucket 2
    // A delete from a full home bucket rewrites the whole cycle.
    cycle_writes = stat(kStatCycleWrite);
    int64_t cycle_reads = stat(kStatCycleRead);
    ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), 5555, 1000 * B + 2, bucket, true));
    EXPECT_EQ(stat(kStatCycleWrite) - cycle_writes, 1);
    EXPECT_EQ(stat(kStatCycleRead) - cycle_reads, 1);
    bp_cycle_cache_destroy(e);
}

TEST_F(CycleCache, MemoryLookupOnDiskAndExtended) {
    open_all();
    struct {
        uint32_t mode;
        uint32_t status;
        int64_t reads;
    } cases[] = {{BP_INDEX_CACHE_DISK, BP_INDEX_LOOKUP_UNKNOWN, 0}, {BP_INDEX_CACHE_EXTENDED, BP_INDEX_LOOKUP_FOUND, 1}};
    for (const auto &c : cases) {
        bp_cycle_cache_entry *e = bp_cycle_cache_create(c.mode, 0, 0, thr());
        ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 4, 100 + c.mode, bucket));
        int64_t reads = stat(kStatBucketRead);
        uint32_t status = 9, got = 0;
        bp_cycle_lookup_context ctx{100 + c.mode, 0};
        Want w;
        ASSERT_OK(bp_cycle_cache_lookup_memory(e, io(), bp_cycle_match{accept, &w, nullptr}, 100 + c.mode, &status, &got,
                                               &ctx, bucket));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(stat(kStatBucketRead) - reads, c.reads);
        // The disk lookup: Disk reads, Extended answers no match without I/O.
        bool matched = false;
        reads = stat(kStatBucketRead);
        ASSERT_OK(bp_cycle_cache_lookup_disk(e, io(), nullptr, bp_cycle_match{accept, &w, nullptr}, 100 + c.mode,
                                             &matched, &got, &ctx, bucket));
        EXPECT_EQ(matched, c.mode == BP_INDEX_CACHE_DISK);
        EXPECT_EQ(stat(kStatBucketRead) - reads, c.mode == BP_INDEX_CACHE_DISK ? 1 : 0);
        bp_cycle_cache_destroy(e);
    }
}

TEST_F(CycleCache, MemoryFormLruMovesHitAndModeChangeDropsUnflushed) {
    open_all();
    set(BP_SETTINGS_INDEX_SIFT_METHOD, 6);
    bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_MEMORY, 0, 0, thr());
    for (uint32_t i = 0; i < 3; i++) ASSERT_OK(bp_cycle_cache_add_entry(e, io(), i + 1, B * i + 1, bucket));
    EXPECT_TRUE(found(e, 1, 1));
    bp_cycle_t *image = nullptr;
    ASSERT_OK(bp_cycle_cache_check_out(e, io(), &image));
    EXPECT_EQ(bp_cycle_bucket_get_key(bp_cycle_get_bucket(image, 1), 2), 1u);
    ASSERT_OK(bp_cycle_cache_check_in(e, io(), image));
    // Unflushed memory changes go with a mode change.
    ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 50, 50, bucket));
    bp_cycle_cache_set_mode(e, BP_INDEX_CACHE_DISK);
    EXPECT_FALSE(found(e, 50, 50));
    EXPECT_TRUE(found(e, 1, 1));
    bp_cycle_cache_destroy(e);
}

TEST_F(CycleCache, HybridFoldAtCapacityAndDeletedKeyAbsent) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 512 * 1024);
    open_all();
    bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_HYBRID, 0, 0, thr());
    ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
    auto *h = static_cast<bp_hybrid_cycle *>(e->form);
    uint16_t capacity = h->write_cache.capacity;
    int64_t writes = stat(kStatCycleWrite);
    // capacity - 1 adds fit; the next finds the cache full and folds first.
    for (uint32_t i = 0; i + 1 < capacity; i++) ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 1, 10 + i, bucket));
    EXPECT_EQ(stat(kStatCycleWrite), writes);
    ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 2, 5, bucket));
    EXPECT_EQ(stat(kStatCycleWrite) - writes, 1);
    EXPECT_EQ(bp_index_write_cache_get_new_count(&h->write_cache), 1);
    EXPECT_EQ(bp_cycle_cache_get_entry_count(e), capacity);
    // A deleted key is absent from memory while the disk still holds it.
    ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), 1, 10, bucket, true));
    uint32_t status = 9, got = 0;
    bp_cycle_lookup_context ctx{10, 0};
    Want w;
    ASSERT_OK(bp_cycle_cache_lookup_memory(e, io(), bp_cycle_match{accept, &w, nullptr}, 10, &status, &got, &ctx, bucket));
    EXPECT_EQ(status, BP_INDEX_LOOKUP_ABSENT);
    bp_cycle_t *disk = bp_cycle_create(settings, 0, 0, 0);
    ASSERT_OK(bp_cycle_read(array, log, st, settings, disk, 0));
    EXPECT_NE(bp_cycle_find_entry(disk, 1, 10), BP_CYCLE_NOT_FOUND);
    bp_cycle_destroy(disk);
    // An absent key that the bitmap rules out costs no read.
    int64_t reads = stat(kStatBucketRead);
    uint32_t misses = 0;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; i++) misses += !found(e, rng() | (uint64_t{1} << 40), 1);
    EXPECT_EQ(misses, 200u);
    EXPECT_LT(stat(kStatBucketRead) - reads, 20);
    bp_cycle_cache_destroy(e);
}

TEST_F(CycleCache, HybridOversizedRecordWrittenAtLoad) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 512 * 1024);
    open_all();
    // A record from a larger write cache than cycle 0's: the load applies
    // it to the cycle and writes it instead of moving it to memory.
    uint16_t capacity = bp_index_write_cache_capacity(settings, 0);
    bp_index_write_cache big;
    uint32_t donor = 0;
    while (bp_index_write_cache_capacity(settings, donor) <= capacity + 10) donor++;
    bp_index_write_cache_init(&big, settings, donor);
    for (uint32_t i = 0; i < uint32_t(capacity) + 5; i++) bp_index_write_cache_add_new(&big, 3, 7 + uint64_t{B} * i);
    ASSERT_OK(bp_index_disk_cache_write_cycle(dc, log, 0, &big));
    bp_index_write_cache_finalise(&big);
    int64_t writes = stat(kStatCycleWrite);
    bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_HYBRID, 0, 0, thr());
    ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
    EXPECT_EQ(stat(kStatCycleWrite) - writes, 1);
    EXPECT_TRUE(bp_index_disk_cache_is_empty(dc));
    EXPECT_EQ(bp_cycle_cache_get_entry_count(e), uint64_t{capacity} + 5);
    bp_cycle_cache_destroy(e);
}

TEST_F(CycleCache, HybridLargeWriteCacheSavedAndReloaded) {
    set(BP_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 524288);
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 512 * 1024);
    uint32_t c = 0;
    while (bp_index_write_cache_capacity(settings, c) <= 40001) c++;
    open_all(c + 1);
    bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_HYBRID, c, 0, thr());
    for (uint32_t i = 0; i < 40000; i++) ASSERT_OK(bp_cycle_cache_add_entry(e, io(), i + 1, 0x1000 + i, bucket));
    ASSERT_OK(bp_cycle_cache_flush(e, io()));
    EXPECT_EQ(stat(kStatCycleWrite), c + 1);  // saved as a record, not folded
    bp_cycle_cache_destroy(e);
    close_all();
    open_all(c + 1, false);
    e = bp_cycle_cache_create(BP_INDEX_CACHE_HYBRID, c, 0, thr());
    ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
    EXPECT_EQ(bp_cycle_cache_get_entry_count(e), 40000u);
    for (uint32_t i = 0; i < 40000; i += 997) EXPECT_TRUE(found(e, 0x1000 + i, i + 1));
    bp_cycle_cache_destroy(e);
    EXPECT_TRUE(test_capture::reports().empty()) << test_capture::messages()[0];
}

TEST_F(CycleCache, CompactGrowsAndShrinksAndRefusesTargetAbove100) {
    open_all();
    EXPECT_EQ(bp_compact_cycle_bucket_count(0, 90), 1u);
    uint32_t low = 0, high = 0;
    bp_compact_cycle_marks(1, 90, 5, &low, &high);
    EXPECT_EQ(low, 36u);
    EXPECT_EQ(high, 40u);
    bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_COMPACT, 0, 0, thr());
    ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
    EXPECT_EQ(bp_compact_cycle_record(e)->bucket_count, 1u);
    for (uint32_t i = 0; i < 40; i++) ASSERT_OK(bp_cycle_cache_add_entry(e, io(), i + 1, 1000 + i, bucket));
    EXPECT_EQ(bp_compact_cycle_record(e)->bucket_count, 1u);
    ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 41, 1040, bucket));
    EXPECT_EQ(bp_compact_cycle_record(e)->bucket_count, 2u);
    EXPECT_EQ(bp_compact_cycle_record(e)->entry_count, 41u);
    for (uint32_t i = 0; i <= 40; i++) EXPECT_TRUE(found(e, 1000 + i, i + 1));
    for (uint32_t i = 0; i < 30; i++) ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), i + 1, 1000 + i, bucket, true));
    EXPECT_EQ(bp_compact_cycle_record(e)->bucket_count, 1u);
    for (uint32_t i = 0; i <= 40; i++) EXPECT_EQ(found(e, 1000 + i, i + 1), i >= 30);
    bp_cycle_cache_destroy(e);

    set(BP_SETTINGS_INDEX_COMPACT_TARGET, 96);
    set(BP_SETTINGS_INDEX_COMPACT_TOLERANCE, 5);
    test_capture::Capture capture;
    e = bp_cycle_cache_create(BP_INDEX_CACHE_COMPACT, 0, 0, thr());
    ml_error_stack *err = bp_cycle_cache_ensure_loaded(e, io(), nullptr);
    EXPECT_NE(disk_test::take(err), "");
    EXPECT_FALSE(bp_cycle_cache_is_loaded(e));
    EXPECT_EQ(test_capture::messages().size(), 1u);
    bp_cycle_cache_destroy(e);
}

TEST_F(CycleCache, CompactDeleteFromFullBucketKeepsEveryOther) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 512 * 1024);
    open_all();
    bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_COMPACT, 0, 0, thr());
    std::mt19937_64 rng(7);
    Model model;
    std::vector<std::pair<uint64_t, uint32_t>> gone;
    for (uint32_t i = 0; i < 3000; i++) {
        uint64_t k = rng() & 0xFFFFFFFF0000000Full;  // few homes per bucket count
        ASSERT_OK(bp_cycle_cache_add_entry(e, io(), i + 1, k, bucket));
        model.emplace(k, i + 1);
    }
    uint32_t i = 0;
    for (auto it = model.begin(); it != model.end();) {
        if (i++ % 2 == 0) {
            ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), it->second, it->first, bucket, true));
            gone.emplace_back(it->first, it->second);
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(bp_compact_cycle_record(e)->entry_count, model.size());
    for (const auto &[k, c] : model) ASSERT_TRUE(found(e, k, c));
    for (const auto &[k, c] : gone) ASSERT_FALSE(found(e, k, c));
    bp_cycle_cache_destroy(e);
}

// Injected failures on folds and loads: the operation fails and nothing of
// the changes in memory is lost. A write refused for space before any byte
// was written changed nothing: the retry succeeds. After an I/O error the
// file takes no change until it is opened again: the retry is refused
// naming the first failure and changes nothing, the close answers the
// failure, and opened again the cycle loads and takes the changes.
TEST_F(CycleCache, FailedFoldOrLoadLosesNothing) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 512 * 1024);
    for (int fault : {EIO, ENOSPC}) {
        SCOPED_TRACE(fault);
        const bool kept = fault != ENOSPC;
        prefix = std::to_string(fault) + "_";
        const std::string refused = "opened again: pwrite of \"" + tmp.path(prefix + "index_data");
        // Closes the files (the array's close answers the kept failure) and
        // opens them again from the disk.
        auto reopen = [&] {
            if (dc != nullptr) EXPECT_OK(bp_index_disk_cache_destroy(dc, log));
            const std::string closed = disk_test::take(ml_disk_array_close(array, nullptr, nullptr));
            EXPECT_NE(closed.find(refused), std::string::npos) << closed;
            dc = nullptr;
            array = nullptr;
            open_all(1, false);
        };
        open_all();
        bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_HYBRID, 0, 0, thr());
        ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
        uint16_t capacity = static_cast<bp_hybrid_cycle *>(e->form)->write_cache.capacity;
        for (uint32_t i = 0; i + 1 < capacity; i++) ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 1, 10 + i, bucket));
        // The fold before the add fails: neither the add nor the write
        // cache's changes are lost.
        test_failure_points::arm("ARRAY_FILE_WRITE", 1, uint64_t(fault));
        EXPECT_NE(disk_test::take(bp_cycle_cache_add_entry(e, io(), 2, 5, bucket)), "");
        test_failure_points::disarm();
        EXPECT_EQ(bp_cycle_cache_get_entry_count(e), capacity - 1u);
        if (kept) {
            const std::string retry = disk_test::take(bp_cycle_cache_add_entry(e, io(), 2, 5, bucket));
            EXPECT_NE(retry.find(refused), std::string::npos) << retry;
            EXPECT_NE(retry.find("Input/output error"), std::string::npos) << retry;
            EXPECT_EQ(bp_cycle_cache_get_entry_count(e), capacity - 1u);
            for (uint32_t i = 0; i + 1 < capacity; i += 50) EXPECT_TRUE(found(e, 10 + i, 1));
            EXPECT_FALSE(found(e, 5, 2));
            // Opened again, the changes (replayed, as the index's journal
            // does) fold into the cycle.
            bp_cycle_cache_destroy(e);
            ASSERT_NO_FATAL_FAILURE(reopen());
            e = bp_cycle_cache_create(BP_INDEX_CACHE_HYBRID, 0, 0, thr());
            ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
            for (uint32_t i = 0; i + 1 < capacity; i++)
                ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 1, 10 + i, bucket));
        }
        ASSERT_OK(bp_cycle_cache_add_entry(e, io(), 2, 5, bucket));
        for (uint32_t i = 0; i + 1 < capacity; i += 50) EXPECT_TRUE(found(e, 10 + i, 1));
        EXPECT_TRUE(found(e, 5, 2));
        // Save a record; a Memory load keeps it pending (its changes are
        // only in memory), a Disk load whose write fails keeps it too.
        ASSERT_OK(bp_cycle_cache_delete_entry(e, io(), 1, 10, bucket, true));
        ASSERT_OK(bp_cycle_cache_flush(e, io()));
        bp_cycle_cache_destroy(e);
        e = bp_cycle_cache_create(BP_INDEX_CACHE_MEMORY, 0, 0, thr());
        ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
        EXPECT_FALSE(found(e, 10, 1));
        EXPECT_FALSE(bp_index_disk_cache_is_empty(dc));
        bp_cycle_cache_destroy(e);
        e = bp_cycle_cache_create(BP_INDEX_CACHE_DISK, 0, 0, thr());
        test_failure_points::arm("ARRAY_FILE_WRITE", 1, uint64_t(fault));
        EXPECT_NE(disk_test::take(bp_cycle_cache_ensure_loaded(e, io(), nullptr)), "");
        test_failure_points::disarm();
        EXPECT_FALSE(bp_cycle_cache_is_loaded(e));
        EXPECT_FALSE(bp_index_disk_cache_is_empty(dc));
        if (kept) {
            const std::string retry = disk_test::take(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
            EXPECT_NE(retry.find(refused), std::string::npos) << retry;
            EXPECT_FALSE(bp_cycle_cache_is_loaded(e));
            EXPECT_FALSE(bp_index_disk_cache_is_empty(dc));
            bp_cycle_cache_destroy(e);
            ASSERT_NO_FATAL_FAILURE(reopen());
            // The saved record is still there to fold.
            EXPECT_FALSE(bp_index_disk_cache_is_empty(dc));
            e = bp_cycle_cache_create(BP_INDEX_CACHE_DISK, 0, 0, thr());
        }
        ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
        EXPECT_TRUE(bp_index_disk_cache_is_empty(dc));
        EXPECT_FALSE(found(e, 10, 1));
        EXPECT_TRUE(found(e, 5, 2));
        EXPECT_TRUE(found(e, 11, 1));
        bp_cycle_cache_destroy(e);
        close_all();
    }
}

// A child runs saves, folds and writes of three forms and is killed before
// each write, sync, rename and delete of index_data and index_cache.dat (and
// in the middle of each write that can tear). Reopened through Disk-mode
// loads, the cycle holds every pair of the last completed step, and
// nothing that neither that step nor the next one holds.
TEST_F(CycleCache, KilledAtEachWriteReopensToAStep) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 512 * 1024);
    using Pair = std::pair<uint64_t, uint32_t>;
    // The pairs the cycle holds after each step.
    std::vector<std::set<Pair>> states(1);
    auto next = [&](std::set<Pair> s) { states.push_back(std::move(s)); };
    std::set<Pair> s;
    for (uint32_t i = 0; i < 60; i++) s.insert({0x100 + i, 1});
    next(s);  // 1: Hybrid adds, saved into index_cache.dat and synced
    for (uint32_t i = 0; i < 10; i++) s.erase({0x100 + i, 1});
    for (uint32_t i = 0; i < 60; i++) s.insert({0x200 + i, 2});
    next(s);  // 2: Hybrid deletes and adds, folded into index_data
    for (uint32_t i = 0; i < 20; i++) s.insert({0x300 + i, 3});
    next(s);  // 3: Hybrid adds saved again
    for (uint32_t i = 0; i < 20; i++) s.insert({0x400 + i, 4});
    next(s);  // 4: a Memory load of the record, adds, flush
    for (uint32_t i = 0; i < 5; i++) s.erase({0x200 + i, 2});
    next(s);  // 5: Disk-mode deletes

    auto work = [&](const disk_test::Report &report) {
        bp_cycle_cache_io w{nullptr, settings, nullptr, nullptr, nullptr};
        bool changed = false;
        if (ml_disk_array_open(&w.array, nullptr, tmp.path(prefix + "index_data").c_str(), ".dat", 2, 0, 2,
                               uint32_t(bp_cycle_size(settings)), 0, false, nullptr, &changed, nullptr) != nullptr ||
            bp_index_disk_cache_open(settings, nullptr, nullptr, tmp.path(prefix + "index_cache.dat"), &w.disk_cache) !=
                nullptr)
            _exit(2);
        auto ok = [](ml_error_stack *e) {
            if (e != nullptr) _exit(3);
        };
        bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_HYBRID, 0, 0, thr());
        for (uint32_t i = 0; i < 60; i++) ok(bp_cycle_cache_add_entry(e, w, 1, 0x100 + i, bucket));
        ok(bp_cycle_cache_flush(e, w));
        ok(bp_index_disk_cache_sync(w.disk_cache, nullptr));
        report(1);
        for (uint32_t i = 0; i < 10; i++) ok(bp_cycle_cache_delete_entry(e, w, 1, 0x100 + i, bucket, false));
        for (uint32_t i = 0; i < 60; i++) ok(bp_cycle_cache_add_entry(e, w, 2, 0x200 + i, bucket));
        bp_cycle_t *spare = bp_cycle_create(settings, 0, 0, 0);
        ok(bp_cycle_cache_flush_into(e, w, spare));
        report(2);
        for (uint32_t i = 0; i < 20; i++) ok(bp_cycle_cache_add_entry(e, w, 3, 0x300 + i, bucket));
        ok(bp_cycle_cache_flush(e, w));
        ok(bp_index_disk_cache_sync(w.disk_cache, nullptr));
        report(3);
        bp_cycle_cache_set_mode(e, BP_INDEX_CACHE_MEMORY);
        for (uint32_t i = 0; i < 20; i++) ok(bp_cycle_cache_add_entry(e, w, 4, 0x400 + i, bucket));
        ok(bp_cycle_cache_flush(e, w));
        report(4);
        bp_cycle_cache_set_mode(e, BP_INDEX_CACHE_DISK);
        for (uint32_t i = 0; i < 5; i++) ok(bp_cycle_cache_delete_entry(e, w, 2, 0x200 + i, bucket, false));
        report(5);
    };
    auto fresh = [&](uint64_t run) {
        prefix = "run" + std::to_string(run) + "_";
        open_all();
        close_all();
    };
    fresh(0);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), 5u);
    auto points = disk_test::kill_points(full);
    ASSERT_GT(points.size(), 10u);
    uint64_t run = 1;
    for (const auto &p : points) {
        SCOPED_TRACE("kill at " + std::to_string(p.at) + (p.tear ? " torn " : " ") + full.names[p.at - 1]);
        fresh(run++);
        disk_test::KillRun k = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(k.killed);
        size_t done = k.reports.empty() ? 0 : size_t(k.reports.back());
        open_all(1, false);
        bp_cycle_cache_entry *e = bp_cycle_cache_create(BP_INDEX_CACHE_DISK, 0, 0, thr());
        ASSERT_OK(bp_cycle_cache_ensure_loaded(e, io(), nullptr));
        bp_cycle_t *image = nullptr;
        ASSERT_OK(bp_cycle_cache_check_out(e, io(), &image));
        std::set<Pair> held;
        for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image); b++) {
            uint8_t *bk = bp_cycle_get_bucket(image, b);
            for (uint32_t i = 0; i < bp_cycle_bucket_get_count(bk); i++)
                held.insert({bp_cycle_bucket_get_key(bk, i), bp_cycle_bucket_get_cluster(bk, i)});
        }
        ASSERT_OK(bp_cycle_cache_check_in(e, io(), image));
        bp_cycle_cache_destroy(e);
        close_all();
        const auto &old_state = states[done];
        const auto &new_state = states[std::min(done + 1, states.size() - 1)];
        for (const auto &pr : old_state) {
            if (new_state.count(pr)) {
                EXPECT_TRUE(held.count(pr)) << "lost " << pr.first << " after step " << done;
            }
        }
        for (const auto &pr : held)
            EXPECT_TRUE(old_state.count(pr) || new_state.count(pr)) << "stray " << pr.first << " after step " << done;
    }
}

}  // namespace
