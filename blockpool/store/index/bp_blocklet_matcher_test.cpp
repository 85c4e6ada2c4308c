// Blocklet matcher tests over a disk-backed pool: a real blocklet index in
// the mode each case needs and real clusters through a cluster view. Where a
// copy is found (the last cluster without any index lookup, the index in
// memory, the cached clusters, the index with bucket reads), budget
// refusals, collisions by length and by data (the slot marked), a corrupt
// copy repaired, stale entries (and a compacted cluster's) deleted at
// unlock, a cluster above the highest ignored, find-for-delete and
// find-other-copy, the length test's table, and a matcher that puts its
// cluster back before it waits for a busy cycle.
#include "blockpool/store/index/bp_blocklet_matcher.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/index/bp_blocklet_matcher_test_util.h"
#include "common/runtime/test_wait.h"

namespace {

using matcher_test::Outcome;
using matcher_test::take;
using Blocklet = matcher_test::Blocklet;
using Matcher = matcher_test::Fixture;

constexpr uint32_t DATA = matcher_test::DATA;

TEST_F(Matcher, FindsTheCopyWhereEachCandidateSourceHoldsIt) {
    Blocklet other = blocklet(2), b;
    struct Case {
        const char *name;
        uint32_t mode;
        uint32_t flags;
        bool entry;    // the index names the cluster
        bool cached;   // the cluster stays in the cache
        bool last;     // handed in as the last cluster
        bool lock;     // the index was consulted (the caller's lock taken)
    } cases[] = {
        {"last cluster", BP_INDEX_CACHE_MEMORY, 0xF, true, true, true, false},
        {"index in memory", BP_INDEX_CACHE_MEMORY, 0x2, true, false, false, true},
        {"cached cluster, index answers absent", BP_INDEX_CACHE_MEMORY, 0x6, false, true, false, true},
        {"cached cluster only", BP_INDEX_CACHE_DISK, 0x4, false, true, false, false},
        {"index with bucket reads", BP_INDEX_CACHE_DISK, 0xA, true, false, false, true},
        {"hybrid index, bucket reads", BP_INDEX_CACHE_HYBRID, 0xA, true, false, false, true},
    };
    uint32_t n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        open_index(k.mode);
        n += 2;
        b = blocklet(100 + n);  // a blocklet no earlier case left in the cache
        init(&b);
        store(n, {&other, &b});
        store(n + 1, {&other});  // a last cluster without the blocklet
        if (k.entry) add_entry(b, n);
        if (!k.cached) uncache();
        Outcome o = match(b, k.flags, false, nullptr, k.last ? n : n + 1);
        EXPECT_EQ(o.error, "");
        EXPECT_TRUE(o.matched);
        EXPECT_EQ(o.cluster, n);
        EXPECT_EQ(o.slot, 1);
        EXPECT_FALSE(o.collision);
        EXPECT_EQ(o.locked, k.lock);
        // The last cluster alone does not hold it: nothing found, the last
        // cluster kept.
        Outcome none = match(b, 0x1, false, nullptr, n + 1);
        EXPECT_FALSE(none.matched);
        EXPECT_EQ(none.cluster, n + 1);  // the last cluster is kept
    }
    // The same through the hash-and-length match, which locks on its own.
    Outcome h = match_hash(b, DATA, 0xE);
    EXPECT_EQ(h.error, "");
    EXPECT_TRUE(h.matched);
    EXPECT_EQ(h.cluster, n);
}

TEST_F(Matcher, BudgetRefusalsEndTheSearchWithoutACluster) {
    open_index(BP_INDEX_CACHE_DISK);
    Blocklet b = blocklet(1);
    store(2, {&b});
    add_entry(b, 2);
    uncache();
    const int64_t lookups = stat("BP_STAT_BUDGET_DENIED_INDEX_LOOKUP");
    const int64_t writes = stat("BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE");
    // Header reads refused when the disk lookup is due: counted, no cluster.
    Outcome o = match(b, 0xA, false, budget(1u << BP_BLOB_BUDGET_CLUSTER_HEADER_READS));
    EXPECT_FALSE(o.matched);
    EXPECT_TRUE(o.no_cluster);
    EXPECT_EQ(stat("BP_STAT_BUDGET_DENIED_INDEX_LOOKUP"), lookups + 1);
    // Bucket reads refused to the hash match: no cluster, nothing counted.
    o = match_hash(b, DATA, 0xA, budget(1u << BP_BLOB_BUDGET_INDEX_BUCKET_READS));
    EXPECT_FALSE(o.matched);
    EXPECT_TRUE(o.no_cluster);
    EXPECT_EQ(stat("BP_STAT_BUDGET_DENIED_INDEX_LOOKUP"), lookups + 1);
    // Header writes refused for the candidate: no cluster, the denial counted
    // once at the end; the entry is not taken for stale; the store-side
    // match reads nothing ahead.
    auto cached = [&] {
        uint64_t objects = 0;
        bool full = false;
        return bp_cluster_cache_get_counts(cache, &objects, &full);
    };
    const uint64_t before = cached();
    o = match(b, 0xA, false, budget(1u << BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES));
    EXPECT_FALSE(o.matched);
    EXPECT_TRUE(o.no_cluster);
    EXPECT_EQ(stat("BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE"), writes + 1);
    EXPECT_TRUE(indexed(b, 2));
    EXPECT_EQ(cached(), before);
    // The hash match, refused the same way, reads the candidate's header
    // into the cache for a later match (prefetch), once.
    o = match_hash(b, DATA, 0xA, budget(1u << BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES));
    EXPECT_FALSE(o.matched);
    EXPECT_TRUE(o.no_cluster);
    EXPECT_EQ(cached(), before + 1);
    // A header write already charged for that cluster is no refusal.
    bp_blob_budget_t *charged = budget(1u << BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
    bp_blob_budget_note_header_write(charged, 2);
    o = match(b, 0xA, false, charged);
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.cluster, 2u);
}

TEST_F(Matcher, CollisionsByLengthAndByDataMarkTheSlot) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet b = blocklet(1), c = blocklet(2);
    store(2, {&b});
    store(3, {&c});
    add_entry(b, 2);
    add_entry(c, 3);
    const int64_t collisions = stat("BP_STAT_BLOCKLET_HASH_COLLISION_COUNT");
    struct Case {
        const char *name;
        const Blocklet *stored;
        uint32_t cluster;
        uint32_t length;  // of the other data under the same hash
        bool compare;
        const char *warning;
    } cases[] = {
        {"length", &b, 2, DATA + 100, false, "Blocklet hash collision detected by blocklet length check."},
        {"data", &c, 3, DATA, true, "Blocklet hash collision detected by blocklet length check or data comparison."},
    };
    int64_t n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Blocklet f = forged(*k.stored, 77, k.length);
        clear_lines();
        Outcome o = match(f, 0x2, k.compare);
        EXPECT_EQ(o.error, "");
        EXPECT_FALSE(o.matched);
        EXPECT_TRUE(o.collision);
        EXPECT_EQ(count_lines(k.warning), 1);
        EXPECT_EQ(stat("BP_STAT_BLOCKLET_HASH_COLLISION_COUNT"), collisions + ++n);
        EXPECT_EQ(slot_flags(k.cluster, *k.stored) & BP_CLUSTER_BLOCKLET_HASH_COLLISION,
                  BP_CLUSTER_BLOCKLET_HASH_COLLISION);
        // The entry is no stale one: the cluster holds the hash.
        EXPECT_TRUE(indexed(*k.stored, k.cluster));
        // From now on the bytes decide, even without compare: the real data
        // matches (with the collision reported), the other data does not.
        uncache();
        Outcome good = match(*k.stored, 0x2, false);
        EXPECT_TRUE(good.matched);
        EXPECT_TRUE(good.collision);
        Outcome bad = match(f, 0x2, false);
        EXPECT_FALSE(bad.matched);
        EXPECT_TRUE(bad.collision);
    }
    // A hash-only match sees the length differ.
    Blocklet f = forged(b, 78, DATA + 5);
    Outcome o = match_hash(f, DATA + 5, 0x2);
    EXPECT_FALSE(o.matched);
    EXPECT_TRUE(o.collision);
}

TEST_F(Matcher, CorruptCopyIsRepairedFromTheBlockletsData) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet a = blocklet(1), b = blocklet(2);
    store(2, {&a, &b});
    add_entry(b, 2);
    bp_cluster_t *c = get(2, BP_CLUSTER_GET_COMPLETE);
    bp_cluster_blocklet_t r;
    bp_cluster_get_blocklet(c, 1, &r);
    bp_cluster_body_get_data(bp_cluster_get_body(c))[r.offset + r.serialised_length / 2] ^= 0x55;
    bp_cluster_set_blocklet_flags(c, 1, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    ASSERT_OK(bp_cluster_view_put_cluster(view, c, BP_CLUSTER_PUT_WRITE_NOW));
    uncache();
    // Hash-only matching never takes a corrupt copy.
    EXPECT_FALSE(match_hash(b, DATA, 0x2).matched);
    Outcome o = match(b, 0x2, true);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.cluster, 2u);
    EXPECT_EQ(slot_flags(2, b) & BP_CLUSTER_BLOCKLET_CORRUPT, 0u);
    // The repair is stored: read back from disk, the bytes are the good ones.
    uncache();
    c = get(2, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    int64_t s = bp_cluster_find_blocklet(c, b.hash.data());
    ASSERT_GE(s, 0);
    std::vector<uint8_t> back(DATA);
    uint32_t got = 0;
    bp_cluster_context_t *cc = bp_cluster_context_create(settings);
    EXPECT_OK(bp_cluster_get_blocklet_data(c, log, cc, uint32_t(s), back.data(), back.size(), &got));
    bp_cluster_context_destroy(cc);
    EXPECT_EQ(back, b.data);
    put(c);
}

TEST_F(Matcher, StaleEntriesAndACompactedClustersBlockletsAreDeletedAtUnlock) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet a = blocklet(1), b = blocklet(2), c = blocklet(3), d = blocklet(4), x = blocklet(5);
    store(2, {&x});
    add_entry(a, 2);  // cluster 2 never held a
    store(3, {&a, &b, &c, &d});
    for (const Blocklet *k : {&a, &b, &c}) add_entry(*k, 3);
    // a and b lose their references and are compacted out of cluster 3; d
    // (compacted too) was never indexed.
    bp_cluster_t *cl = get(3, BP_CLUSTER_GET_COMPLETE);
    for (uint32_t s : {0u, 1u, 3u}) {
        bool low = false;
        bp_cluster_decrement_reference_count(cl, statistics, log, s, 1, nullptr, &low);
    }
    bp_cluster_set_blocklet_flags(cl, 3, BP_CLUSTER_BLOCKLET_NOT_INDEXED, true);
    uint64_t freed = 0;
    bool done = false;
    ASSERT_OK(bp_cluster_view_compact_cluster(view, log, cl, &freed, &done));
    ASSERT_EQ(bp_cluster_get_compacted_count(cl), 3u);
    put(cl);
    uncache();
    const int64_t followed = stat("BP_STAT_STALE_ENTRIES_FOLLOWED");
    const int64_t removed = stat("BP_STAT_STALE_ENTRIES_REMOVED");
    // {a, 2}: cluster 2 never had it. {a, 3}: compacted out, and with it b.
    Outcome o = match(a, 0x2);
    EXPECT_FALSE(o.matched);
    EXPECT_EQ(stat("BP_STAT_STALE_ENTRIES_FOLLOWED"), followed + 2);
    EXPECT_EQ(stat("BP_STAT_STALE_ENTRIES_REMOVED"), removed + 3);
    EXPECT_FALSE(indexed(a, 2));
    EXPECT_FALSE(indexed(a, 3));
    EXPECT_FALSE(indexed(b, 3));
    EXPECT_TRUE(indexed(c, 3));
}

TEST_F(Matcher, ClusterAboveTheHighestIsIgnored) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet b = blocklet(1);
    store(2, {&b});
    add_entry(b, 999);
    add_entry(b, 2);
    Outcome o = match(b, 0x2);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.cluster, 2u);
    EXPECT_EQ(count_lines("Request for non-existent cluster 999. Ignored."), 1);
    EXPECT_EQ(bp_cluster_view_get_highest_cluster_number(view), 2u);
}

TEST_F(Matcher, FindForDeleteMatchesOnlyCopiesAndOtherCopyAnyGoodOne) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet b = blocklet(1);
    store(2, {&b});
    store(3, {&b}, BP_CLUSTER_BLOCKLET_COPY);
    store(4, {&b});
    bp_cluster_t *c = get(4);
    bp_cluster_set_blocklet_flags(c, 0, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    put(c);
    for (uint32_t n : {2u, 3u, 4u}) add_entry(b, n);
    uncache();
    struct Case {
        bool for_delete;
        uint32_t excluded;
        bool matched;
        uint32_t cluster;
    } cases[] = {
        {true, 3, false, 0},  // the plain blocklet in 2 is no copy
        {true, 2, true, 3},
        {false, 2, true, 3},  // any copy kind
        {false, 3, true, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.for_delete ? "delete" : "other copy") + " excluding " + std::to_string(k.excluded));
        Outcome o = find(b, k.excluded, k.for_delete);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.matched, k.matched);
        EXPECT_EQ(o.cluster, k.cluster);
    }
    // The entries all stay: every cluster holds the hash.
    for (uint32_t n : {2u, 3u, 4u}) EXPECT_TRUE(indexed(b, n));
}

TEST_F(Matcher, LengthTestTable) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet b = blocklet(1);
    struct Case {
        uint32_t flags;
        uint64_t length;
        uint32_t kind;
        bool accept_corrupt;
        bool match;
        bool collision;
    } cases[] = {
        {0, DATA, BP_MATCH_NOT_COPIES, false, true, false},
        {0, 0, BP_MATCH_NOT_COPIES, false, true, false},
        {0, DATA + 1, BP_MATCH_ANY_COPY, false, false, true},
        {BP_CLUSTER_BLOCKLET_HASH_COLLISION, DATA, BP_MATCH_ANY_COPY, false, true, true},
        {BP_CLUSTER_BLOCKLET_CORRUPT, DATA, BP_MATCH_ANY_COPY, false, false, false},
        {BP_CLUSTER_BLOCKLET_CORRUPT, DATA, BP_MATCH_ANY_COPY, true, true, false},
        {BP_CLUSTER_BLOCKLET_COPY, DATA, BP_MATCH_NOT_COPIES, false, false, false},
        {BP_CLUSTER_BLOCKLET_COPY, DATA, BP_MATCH_ONLY_COPIES, false, true, false},
        {0, DATA, BP_MATCH_ONLY_COPIES, false, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << k.flags << " length " << k.length << " kind " << k.kind);
        bp_cluster_blocklet_t r{};
        r.data_length = DATA;
        r.flags = k.flags;
        bp_blocklet_hash_initialise(&r.hash, b.hash.data(), b.hash.size());
        bool collision = !k.collision;
        EXPECT_EQ(bp_blocklet_matcher_check_length(statistics, log, &r, b.hash.data(), k.length, width(), k.kind,
                                                   k.accept_corrupt, &collision),
                  k.match);
        EXPECT_EQ(collision, k.collision);
    }
    // Another full hash under the same key: the key map was wrong.
    const int64_t faults = stat("BP_STAT_CLUSTER_HEADER_FAULT_COUNT");
    Blocklet f = blocklet(9);
    std::copy(b.hash.begin(), b.hash.begin() + 8, f.hash.begin());
    bp_cluster_blocklet_t r{};
    r.data_length = DATA;
    bp_blocklet_hash_initialise(&r.hash, f.hash.data(), f.hash.size());
    bool collision = true;
    EXPECT_FALSE(bp_blocklet_matcher_check_length(statistics, log, &r, b.hash.data(), DATA, width(),
                                                  BP_MATCH_ANY_COPY, false, &collision));
    EXPECT_FALSE(collision);
    EXPECT_EQ(stat("BP_STAT_CLUSTER_HEADER_FAULT_COUNT"), faults + 1);
}

// The matcher holds the caller's last cluster when it needs a cycle that
// another thread holds: it must put the cluster back before it waits, or
// that thread, which wants the cluster before it lets the cycle go, would
// wait forever.
TEST_F(Matcher, PutsItsClusterBackBeforeWaitingForABusyCycle) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet b = blocklet(1), other = blocklet(2);
    store(2, {&b});
    store(3, {&other});
    add_entry(b, 2);
    bp_cycle_lock held;
    bp_index_lock_blocklet(index, log, &held, b.hash.data());
    std::atomic<bool> holding{false}, done{false};
    Outcome o;
    std::thread t([&] {
        bp_cluster_t *last = get(3);
        holding = true;
        bp_cycle_lock lock;
        std::vector<uint32_t> array;
        o.error = take(bp_blocklet_matcher_match_blocklet(&context, view, log, nullptr, &array, &b.parsed, false, 0x2,
                                                          &lock, &o.matched, &last, &o.slot, &o.collision,
                                                          &o.no_cluster));
        if (bp_cycle_lock_is_locked(&lock)) bp_index_unlock(index, log, &lock);
        finish(&o, last);
        done = true;
    });
    while (!holding) std::this_thread::yield();
    // Wait (under the watchdog) until cluster 3 can be checked out: the
    // matcher gave it back.
    bp_cluster_t *c = nullptr;
    test_wait::until(
        [&] {
            EXPECT_OK(bp_cluster_view_get_cluster(view, log, 3, BP_CLUSTER_GET_TRY, &c));
            return c != nullptr;
        },
        "the matcher to give cluster 3 back");
    EXPECT_NE(c, nullptr);
    EXPECT_FALSE(done);
    if (c != nullptr) put(c);
    bp_index_unlock(index, log, &held);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.cluster, 2u);
}

}  // namespace
