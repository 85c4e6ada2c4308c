// Cluster cache body operation tests over a disk-backed pool: blocklet data
// of an uncached cluster read in merged ranges (counted as queue reads), of
// a cached one out of its body, with and without the extractor's workers; a
// corrupt slot refused before any read; the body check reporting damage
// without failing; liberation skipping a busy cluster and keeping or
// writing a cluster by its keep flag, and a liberating child killed at
// every write and sync leaving the old counts or the new, never a mix.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_cache_body.h"
#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_states.h"
#include "common/containers/array.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;

constexpr uint32_t DATA = 16384;
// Slot 0, 64 fillers (1 MiB), slot 65, 192 fillers (3 MiB), slot 258.
constexpr uint32_t SLOTS = 259;
constexpr uint32_t STAT_Q_READ_RANDOM_TOTAL = 127;

class CacheBody : public cache_test::CacheFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open_cache(GetParam());
        context = bp_cluster_context_create(settings);
        requests = array_create(sizeof(bp_cluster_data_request_t));
        array_set_length(requests, 0);
    }
    void TearDown() override {
        array_destroy(requests);
        if (context != nullptr) bp_cluster_context_destroy(context);
        CacheFixture::TearDown();
    }
    static std::vector<uint8_t> data_of(uint32_t i) { return cluster_test::noise(DATA, 7000 + i); }
    // Cluster 1 with SLOTS blocklets, written and dropped from the cache.
    void store_cluster() {
        bp_cluster_t *c = get(1, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < SLOTS; i++) {
            std::vector<uint8_t> d = data_of(i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                digest(d).data(), 0, 1, log))
                << i;
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, {1}));
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
        ASSERT_FALSE(bp_cluster_cache_is_body_cached(cache, 1));
    }
    // Asks for the slots; returns the error text (and code) and the number
    // of queue range reads it made; checks the data on success.
    std::string fetch(bp_cluster_t *c, const std::vector<uint32_t> &slots, int64_t *reads, int32_t *code = nullptr) {
        buffers.assign(slots.size(), std::vector<uint8_t>(DATA + 64));
        array_set_length(requests, 0);
        for (size_t i = 0; i < slots.size(); i++) {
            bp_cluster_data_request_t q{buffers[i].data(), buffers[i].size(), slots[i], 0, 0, 0};
            array_append(requests, &q);
        }
        int64_t before = bp_statistics_get(statistics, STAT_Q_READ_RANDOM_TOTAL);
        std::string t = take(bp_cluster_cache_get_blocklets_data(cache, log, context, c, ~0ull, requests), code);
        *reads = bp_statistics_get(statistics, STAT_Q_READ_RANDOM_TOTAL) - before;
        if (t.empty()) {
            for (size_t i = 0; i < slots.size(); i++) {
                auto *q = static_cast<bp_cluster_data_request_t *>(array_get(requests, i));
                EXPECT_EQ(q->returned_length, DATA) << "slot " << slots[i];
                buffers[i].resize(q->returned_length);
                EXPECT_EQ(buffers[i], data_of(slots[i])) << "slot " << slots[i];
            }
        }
        return t;
    }

    bp_cluster_context_t *context = nullptr;
    array *requests = nullptr;
    std::vector<std::vector<uint8_t>> buffers;
};

TEST_P(CacheBody, UncachedRangesMergeWithinTheGapAndCachedBodiesNeedNoRead) {
    store_cluster();
    bp_cluster_t *c = get(1, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(bp_cluster_is_complete(c));
    struct Case {
        std::vector<uint32_t> slots;
        int64_t reads;
    } cases[] = {
        {{0, 65}, 1},      // 1 MiB apart
        {{65, 258}, 2},    // 3 MiB apart
        {{0, 65, 258}, 2}, // the first two merged
        {{0, 1, 2}, 1},    // adjacent
        {{258}, 1},        // the last slot, end of the body
    };
    for (const Case &k : cases) {
        int64_t reads = 0;
        EXPECT_EQ(fetch(c, k.slots, &reads), "") << k.slots.size();
        EXPECT_EQ(reads, k.reads) << "first slot " << k.slots[0] << ", " << k.slots.size() << " slots";
    }
    int64_t hits = bp_statistics_get(statistics, 454);
    EXPECT_EQ(hits, 0);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
    c = get(1, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    int64_t reads = 0;
    EXPECT_EQ(fetch(c, {258, 0, 65}, &reads), "");
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(bp_statistics_get(statistics, 454), 3);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
}

TEST_P(CacheBody, CorruptSlotFailsTheCallBeforeAnyRead) {
    store_cluster();
    bp_cluster_t *c = get(1, 0);
    ASSERT_NE(c, nullptr);
    bp_cluster_set_blocklet_flags(c, 65, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    int64_t reads = 0;
    int32_t code = 0;
    std::string t = fetch(c, {0, 65, 258}, &reads, &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_NE(t.find("Internal reference #1AD947DD."), std::string::npos) << t;
    EXPECT_EQ(reads, 0);
    bp_cluster_set_blocklet_flags(c, 65, BP_CLUSTER_BLOCKLET_CORRUPT, false);
    EXPECT_EQ(fetch(c, {0, 65, 258}, &reads), "");
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
}

TEST_P(CacheBody, BodyCheckReportsDamageAsCorruptNotAsFailure) {
    store_cluster();
    bp_cluster_t *c = get(1, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    bool corrupt = true;
    ASSERT_OK(bp_cluster_cache_check_cluster_body(cache, log, context, c, true, &corrupt));
    EXPECT_FALSE(corrupt);
    bp_cluster_blocklet_t r;
    bp_cluster_get_blocklet(c, 65, &r);
    bp_cluster_body_get_data(bp_cluster_get_body(c))[r.offset + r.serialised_length / 2] ^= 0x55;
    ASSERT_OK(bp_cluster_cache_check_cluster_body(cache, log, context, c, true, &corrupt));
    EXPECT_TRUE(corrupt);
    // One blocklet is marked damaged; its neighbours are served.
    EXPECT_EQ(bp_cluster_count_corrupt_blocklets(c), 1u);
    int64_t reads = 0;
    EXPECT_EQ(fetch(c, {64, 66}, &reads), "");
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
}

TEST_P(CacheBody, CompactionReadsOnlyReferencedRangesTruncatesTailsAndHonoursItsGate) {
    store_cluster();
    auto unreference = [&](const std::vector<uint32_t> &slots) {
        bp_cluster_t *c = get(1, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i : slots) {
            bool too_low = false;
            bp_cluster_decrement_reference_count(c, statistics, log, i, 1, nullptr, &too_low);
            ASSERT_FALSE(too_low);
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, {1}));
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
    };
    auto compact = [&](uint64_t *freed, bool *done, int64_t *random_reads, int64_t *whole_reads) {
        bp_cluster_t *c = get(1, 0);
        EXPECT_FALSE(bp_cluster_is_complete(c));
        int64_t random = bp_statistics_get(statistics, STAT_Q_READ_RANDOM_TOTAL);
        int64_t whole = bp_statistics_get(statistics, 125);  // whole-body queue reads
        std::string t = take(bp_cluster_cache_compact_cluster(cache, log, c, freed, done));
        *random_reads = bp_statistics_get(statistics, STAT_Q_READ_RANDOM_TOTAL) - random;
        *whole_reads = bp_statistics_get(statistics, 125) - whole;
        EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        EXPECT_OK(bp_cluster_cache_flush_clusters(cache, log, {1}));
        EXPECT_OK(bp_cluster_cache_empty(cache, log));
        return t;
    };
    // Kept blocklets come back with their data, in order.
    auto expect_kept = [&](const std::vector<uint32_t> &kept) {
        bp_cluster_t *c = get(1, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(bp_cluster_get_blocklet_count(c), kept.size());
        std::vector<uint32_t> slots(kept.size());
        for (uint32_t i = 0; i < kept.size(); i++) slots[i] = i;
        buffers.assign(slots.size(), std::vector<uint8_t>(DATA + 64));
        array_set_length(requests, 0);
        for (size_t i = 0; i < slots.size(); i++) {
            bp_cluster_data_request_t q{buffers[i].data(), buffers[i].size(), slots[i], 0, 0, 0};
            array_append(requests, &q);
        }
        EXPECT_OK(bp_cluster_cache_get_blocklets_data(cache, log, context, c, ~0ull, requests));
        for (size_t i = 0; i < kept.size(); i++) {
            auto *q = static_cast<bp_cluster_data_request_t *>(array_get(requests, i));
            buffers[i].resize(q->returned_length);
            EXPECT_EQ(buffers[i], data_of(kept[i])) << "slot " << i;
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
    };
    std::vector<uint32_t> kept{0};
    std::vector<uint32_t> dropped;
    for (uint32_t i = 1; i <= 64; i++) dropped.push_back(i);
    for (uint32_t i = 65; i < SLOTS; i++) kept.push_back(i);
    unreference(dropped);

    uint64_t freed = 0;
    bool done = false;
    int64_t random_reads = 0, whole_reads = 0;
    // Gate closed: nothing is done.
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 1);
    {
        bp_cluster_t *c = get(1, 0);
        int32_t code = 0;
        EXPECT_NE(take(bp_cluster_cache_compact_cluster(cache, log, c, &freed, &done), &code), "");
        EXPECT_EQ(code, BP_ERROR_AGAIN);
        EXPECT_FALSE(done);
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
    }
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);

    // Hole in the middle: only the referenced ranges are read.
    EXPECT_EQ(compact(&freed, &done, &random_reads, &whole_reads), "");
    EXPECT_TRUE(done);
    EXPECT_GE(freed, 64u * DATA);
    EXPECT_GE(random_reads, 1);
    EXPECT_EQ(whole_reads, 0);
    expect_kept(kept);

    // Unreferenced tail: truncated when the body tree can, without a read.
    unreference({uint32_t(kept.size() - 1)});
    kept.pop_back();
    EXPECT_EQ(compact(&freed, &done, &random_reads, &whole_reads), "");
    EXPECT_TRUE(done);
    EXPECT_GE(freed, uint64_t(DATA));
    EXPECT_EQ(whole_reads, 0);
    if (bp_cluster_body_tree_supports_truncation(bp_cluster_cache_get_body_tree(cache))) {
        EXPECT_EQ(random_reads, 0);
    }
    expect_kept(kept);

    // Nothing unreferenced: done at once, nothing read or freed.
    EXPECT_EQ(compact(&freed, &done, &random_reads, &whole_reads), "");
    EXPECT_TRUE(done);
    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(random_reads + whole_reads, 0);
    expect_kept(kept);
}

// A compaction that fails after reading only the referenced ranges must not
// leave that body (0xFB over the unreferenced blocklets) in the cache, where
// a later change would write it back over data a store may match again.
TEST_P(CacheBody, FailedCompactionDropsItsPartialBody) {
    store_cluster();
    bp_cluster_t *c = get(1, 0);
    ASSERT_NE(c, nullptr);
    bool too_low = false;
    for (uint32_t i = 1; i <= 64; i++) bp_cluster_decrement_reference_count(c, statistics, log, i, 1, nullptr, &too_low);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
    ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, {1}));
    ASSERT_OK(bp_cluster_cache_empty(cache, log));

    c = get(1, 0);
    ASSERT_NE(c, nullptr);
    test_failure_points::arm("CLUSTER_CACHE_COMPACT", 1, 1);
    uint64_t freed = 0;
    bool done = true;
    EXPECT_NE(take(bp_cluster_cache_compact_cluster(cache, log, c, &freed, &done)), "");
    EXPECT_FALSE(done);
    EXPECT_FALSE(bp_cluster_is_complete(c));
    EXPECT_FALSE(bp_cluster_cache_is_body_cached(cache, 1));
    EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache), 0u);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));

    // The next check-out of the whole body gets the unreferenced blocklets
    // whole, as any change written back from it would.
    c = get(1, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    int64_t reads = 0;
    EXPECT_EQ(fetch(c, {1, 32, 64}, &reads), "");
    EXPECT_EQ(reads, 0);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
}

// A filter by slot: the slots in drop are not members, every other slot is.
struct SlotFilter {
    std::set<uint32_t> drop;
    int calls = 0;
    static bool apply(void *f, bp_cluster_t *c, bp_statistics_t *st, ml_log *log) {
        auto *self = static_cast<SlotFilter *>(f);
        self->calls++;
        bool changed = false;
        for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
            uint32_t want = self->drop.count(i) ? 0 : 1;
            if ((bp_cluster_get_blocklet_reference_count(c, i) != 0) == (want != 0)) continue;
            bp_cluster_set_reference_count(c, log, st, i, want, nullptr);
            changed = true;
        }
        return changed;
    }
};

TEST_P(CacheBody, LiberationSkipsABusyClusterAndKeepsOrWritesByTheKeepFlag) {
    store_cluster();
    SlotFilter f;
    bp_cluster_liberation_filter_t filter{SlotFilter::apply, &f};
    bp_statistics_t *mine = bp_statistics_create();
    bool modified = true, cached = true;
    auto liberate = [&](bool keep) {
        return take(bp_cluster_cache_liberate_cluster(cache, &filter, log, 1, mine, keep, &modified, &cached));
    };
    auto is_cached = [&]() {
        bp_cluster_t *c = get(1, BP_CLUSTER_GET_CACHED_ONLY);
        if (c != nullptr) EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        return c != nullptr;
    };
    auto counts_on_disk = [&]() {
        EXPECT_OK(bp_cluster_cache_flush_clusters(cache, log, {1}));
        EXPECT_OK(bp_cluster_cache_empty(cache, log));
        EXPECT_FALSE(is_cached());
        bp_cluster_t *c = get(1, 0);
        std::vector<uint32_t> counts;
        for (uint32_t i = 0; c != nullptr && i < bp_cluster_get_blocklet_count(c); i++)
            counts.push_back(bp_cluster_get_blocklet_reference_count(c, i));
        if (c != nullptr) EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        EXPECT_OK(bp_cluster_cache_empty(cache, log));
        return counts;
    };

    // Held by another holder: skipped without a look.
    f.drop = {1, 2, 3};
    bp_cluster_t *held = get(1, 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(liberate(true), "");
    EXPECT_FALSE(modified);
    EXPECT_FALSE(cached);
    EXPECT_EQ(f.calls, 0);
    EXPECT_EQ(bp_statistics_get(mine, 582), 0);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, held, 0));
    ASSERT_OK(bp_cluster_cache_empty(cache, log));

    // Uncached, kept: it stays cached with its new counts, written later.
    EXPECT_EQ(liberate(true), "");
    EXPECT_TRUE(modified);
    EXPECT_TRUE(cached);
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(bp_statistics_get(mine, 582), 1);
    EXPECT_EQ(bp_statistics_get(mine, 583), 1);
    EXPECT_GE(bp_statistics_get(mine, 584), int64_t(3 * DATA));
    EXPECT_TRUE(is_cached());
    std::vector<uint32_t> counts = counts_on_disk();
    ASSERT_EQ(counts.size(), SLOTS);
    for (uint32_t i = 0; i < SLOTS; i++) EXPECT_EQ(counts[i], i >= 1 && i <= 3 ? 0u : 1u) << i;

    // Uncached, not kept: written at once and let go.
    f.drop = {5};
    EXPECT_EQ(liberate(false), "");
    EXPECT_TRUE(modified);
    EXPECT_FALSE(cached);
    EXPECT_FALSE(is_cached());
    counts = counts_on_disk();
    ASSERT_EQ(counts.size(), SLOTS);
    for (uint32_t i = 0; i < SLOTS; i++) EXPECT_EQ(counts[i], i == 5 ? 0u : 1u) << i;

    // Kept, but nothing unreferenced after the filter: let go, not cached.
    f.drop = {};
    EXPECT_EQ(liberate(true), "");
    EXPECT_TRUE(modified);
    EXPECT_FALSE(cached);
    EXPECT_FALSE(is_cached());
    counts = counts_on_disk();
    for (uint32_t i = 0; i < counts.size(); i++) EXPECT_EQ(counts[i], 1u) << i;

    // Cached already: changed in place, not reported as newly cached.
    bp_cluster_t *c = get(1, 0);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
    f.drop = {7};
    EXPECT_EQ(liberate(false), "");
    EXPECT_TRUE(modified);
    EXPECT_FALSE(cached);
    EXPECT_TRUE(is_cached());
    // Nothing to change: not modified.
    EXPECT_EQ(liberate(false), "");
    EXPECT_FALSE(modified);
    counts = counts_on_disk();
    for (uint32_t i = 0; i < counts.size(); i++) EXPECT_EQ(counts[i], i == 7 ? 0u : 1u) << i;
    EXPECT_EQ(bp_statistics_get(mine, 582), 5);
    EXPECT_EQ(bp_statistics_get(mine, 583), 4);
    bp_statistics_destroy(mine);
}

INSTANTIATE_TEST_SUITE_P(Extractor, CacheBody, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Workers" : "Inline"; });

// A cluster whose body was loaded from disk takes a new blocklet: the body,
// read at its file's length, grows to full size keeping its bytes.
TEST_P(CacheBody, ReloadedClusterTakesANewBlocklet) {
    store_cluster();
    bp_cluster_t *c = get(1, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> d = cluster_test::noise(3000, 99);
    EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), 3000, 3000,
                                        digest(d).data(), 0, 1, log));
    int64_t reads = 0;
    EXPECT_EQ(fetch(c, {0, 258}, &reads), "");
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
}

class LiberationKill : public cache_test::CacheFixture {};

// A child liberates an uncached cluster without keeping it (so it is written
// at once), waits for the queue, reports and ends without closing; killed before any write, sync
// or rename (or in the middle of a write), the reopened cluster has every
// count as before or every count as the filter set them, and the new ones
// once the child reported.
TEST_F(LiberationKill, KilledChildLeavesTheOldCountsOrTheNew) {
    disk_test::TempDir memory(true);
    pool = memory.dir + "/";
    constexpr uint32_t N = 8;
    const std::vector<uint32_t> before(N, 1);
    const std::vector<uint32_t> after{1, 0, 0, 0, 1, 0, 1, 1};
    auto prepare = [&] {
        std::filesystem::remove_all(pool);
        std::filesystem::create_directories(pool);
        open_cache(false);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        bp_cluster_t *c = get(1, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < N; i++) {
            std::vector<uint8_t> d = cluster_test::noise(5000, 300 + i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), 5000, 5000,
                                                digest(d).data(), 0, 1, log));
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        ASSERT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
    };
    SlotFilter f;
    f.drop = {1, 2, 3, 5};
    bp_cluster_liberation_filter_t filter{SlotFilter::apply, &f};
    auto work = [&](const disk_test::Report &report) {
        bp_cluster_cache_t *k = nullptr;
        if (bp_cluster_cache_create(&k, nullptr, statistics, states, pool.c_str(), settings, nullptr, nullptr,
                                    nullptr, true) != nullptr)
            _exit(2);
        bool modified = false, cached = true;
        if (bp_cluster_cache_liberate_cluster(k, &filter, nullptr, 1, nullptr, false, &modified, &cached) != nullptr)
            _exit(3);
        if (!modified || cached) _exit(4);
        if (bp_cluster_cache_flush_queue(k) != nullptr) _exit(5);
        report(1);
        // What the queue wrote must hold without a close: the child ends
        // here with the cache open.
    };
    auto counts = [&]() {
        std::vector<uint32_t> out;
        bp_cluster_t *c = get(1, 0);
        for (uint32_t i = 0; c != nullptr && i < bp_cluster_get_blocklet_count(c); i++)
            out.push_back(bp_cluster_get_blocklet_reference_count(c, i));
        if (c != nullptr) EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        return out;
    };
    prepare();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.calls, 0u);
    for (const disk_test::KillPoint &k : disk_test::kill_points(full)) {
        const std::string where = "point " + std::to_string(k.at) + (k.tear ? " torn " : " ") + full.names[k.at - 1];
        prepare();
        disk_test::KillRun run = disk_test::kill_run(k.at, k.tear, work);
        if (!run.killed) {
            ASSERT_EQ(run.exit_code, 0) << where;
        }
        ASSERT_EQ(take(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr,
                                               nullptr, nullptr, true)),
                  "")
            << where;
        std::vector<uint32_t> got = counts();
        if (!run.reports.empty())
            EXPECT_EQ(got, after) << where;
        else
            EXPECT_TRUE(got == before || got == after) << where;
        ASSERT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
        if (HasFailure()) return;
    }
}

}  // namespace
