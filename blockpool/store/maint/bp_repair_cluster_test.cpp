// Repair cluster tests over a disk-backed cluster cache and view, once with
// a stand-in index (an in-memory map of hash keys to clusters that also
// checks the lock discipline) and once with the real blocklet index: some
// corrupt blocklets repaired from copies and the rest re-indexed, a cluster
// with nothing to repair, a placeholder that only fits after compaction,
// and an unreferenced corrupt blocklet left alone.
#include "blockpool/store/maint/bp_repair_cluster.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_cycle_cache.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_repair.h"
#include "blockpool/store/maint/bp_repair_test_util.h"

namespace {

using disk_test::take;

constexpr uint32_t DATA = 2000;

using repair_test::MapIndex;

// Which index the repair runs on.
enum class Kind { Map, Real };

class Repair : public chl_test::LogFixture, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        // Copies are found through the index under test, not the cache's own.
        set_cache_settings(2, 0);
        set_small_index_settings();
        ASSERT_NO_FATAL_FAILURE(create_pool_files());
        ASSERT_NO_FATAL_FAILURE(open_cache_and_view(&cache, &view));
        if (GetParam() == Kind::Real) {
            const std::string dir = pool + "index/";
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_OK(bp_index_create(&real, statistics, nullptr, dir, settings, BP_INDEX_CACHE_MEMORY));
            bool created = false;
            ASSERT_OK(bp_index_open(real, log, 4 * bp_cycle_size(settings), &created));
            side = std::make_unique<bp::IndexRepairSide>(real, log);
            index = side.get();
        } else {
            index = &map;
        }
    }
    void TearDown() override {
        side.reset();
        if (real != nullptr) EXPECT_OK(bp_index_close(real, log));
        if (view != nullptr) {
            EXPECT_OK(bp_cluster_view_flush(view, log));
            bp_cluster_view_destroy(view);
        }
        if (cache != nullptr) EXPECT_OK(bp_cluster_cache_close(cache, log));
        LogFixture::TearDown();
    }

    struct Blocklet {
        std::vector<uint8_t> data, hash;
    };
    Blocklet blocklet(uint32_t seed, uint32_t length = DATA) {
        Blocklet b{cluster_test::noise(length, seed), {}};
        b.hash = digest(b.data);
        return b;
    }
    bp_cluster_t *get(uint32_t n) {
        bp_cluster_t *c = nullptr;
        EXPECT_OK(bp_cluster_view_get_cluster(view, log, n, BP_CLUSTER_GET_COMPLETE, &c));
        return c;
    }
    void put(bp_cluster_t *c) { EXPECT_OK(bp_cluster_view_put_cluster(view, c, 0)); }
    // Cluster n gets the blocklets with their reference counts; the index
    // learns the referenced ones when asked to.
    void make_cluster(uint32_t n, const std::vector<std::pair<const Blocklet *, uint32_t>> &content,
                      bool index_them = true) {
        bp_cluster_t *c = get(n);
        ASSERT_NE(c, nullptr);
        for (const auto &[b, references] : content) {
            const uint32_t length = uint32_t(b->data.size());
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, b->data.data(), length,
                                                length, b->hash.data(), 0, references, log));
            if (references > 0 && index_them) index_add(*b, n);
        }
        put(c);
    }
    // Damages the stored bytes of the blocklet and flags its slot corrupt.
    void damage(uint32_t n, const Blocklet &b) {
        bp_cluster_t *c = get(n);
        ASSERT_NE(c, nullptr);
        const int64_t slot = bp_cluster_find_blocklet(c, b.hash.data());
        ASSERT_GE(slot, 0);
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, uint32_t(slot), &r);
        uint8_t *body = bp_cluster_body_get_data(bp_cluster_get_body(c));
        for (uint32_t i = 8; i < 64; i++) body[r.offset + i] ^= 0x5A;
        bp_cluster_set_blocklet_flags(c, uint32_t(slot), BP_CLUSTER_BLOCKLET_CORRUPT, true);
        bp_cluster_set_modified(c, BP_CLUSTER_MODIFIED_BODY);
        put(c);
    }
    void index_add(const Blocklet &b, uint32_t n) {
        if (GetParam() == Kind::Map) {
            map.entries.insert({bp_cycle_lock_key_of(b.hash.data()), n});
            return;
        }
        bp_cycle_lock lock;
        bp_index_lock_blocklet(real, log, &lock, b.hash.data());
        EXPECT_OK(bp_index_add_entry(real, log, &lock, n, b.hash.data()));
        bp_index_unlock(real, log, &lock);
    }
    bool indexed(const Blocklet &b, uint32_t n) {
        index->lock(b.hash.data());
        bool found = false;
        EXPECT_OK(index->find_for_verify(n, b.hash.data(), &found));
        index->unlock();
        return found;
    }
    // "ok" with the data intact, "corrupt" while flagged so, else "missing".
    std::string state_of(uint32_t n, const Blocklet &b) {
        bp_cluster_t *c = get(n);
        if (c == nullptr) return "no cluster";
        std::string out = "missing";
        const int64_t slot = bp_cluster_find_blocklet(c, b.hash.data());
        if (slot >= 0) {
            bp_cluster_blocklet_t r;
            bp_cluster_get_blocklet(c, uint32_t(slot), &r);
            if (r.flags & BP_CLUSTER_BLOCKLET_CORRUPT) {
                out = "corrupt";
            } else {
                std::vector<uint8_t> buffer(b.data.size() + 64);
                uint32_t got = 0;
                bp_cluster_context_t *context = bp_cluster_context_create(settings);
                std::string t = take(bp_cluster_get_blocklet_data(c, log, context, uint32_t(slot), buffer.data(),
                                                                  buffer.size(), &got));
                bp_cluster_context_destroy(context);
                buffer.resize(got);
                out = t.empty() && buffer == b.data ? "ok" : "bad data " + t;
            }
        }
        put(c);
        return out;
    }
    uint32_t repair(uint32_t n) {
        uint32_t status = 99;
        EXPECT_OK(bp_repair_cluster(index, view, n, &status, log));
        return status;
    }

    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;
    bp_index *real = nullptr;
    std::unique_ptr<bp::IndexRepairSide> side;
    MapIndex map;
    bp::RepairIndex *index = nullptr;
};

// Cluster 1 holds a, b, c referenced and d unreferenced, all corrupt;
// clusters 2 and 3 hold good copies of a and b. c has no copy and is
// re-indexed to cluster 1; d is left alone.
TEST_P(Repair, SomeRepairedFromCopiesTheRestReindexed) {
    const Blocklet a = blocklet(1), b = blocklet(2), c = blocklet(3), d = blocklet(4);
    make_cluster(1, {{&a, 1}, {&b, 2}, {&c, 1}, {&d, 0}}, false);
    EXPECT_FALSE(indexed(c, 1));
    make_cluster(2, {{&a, 1}});
    make_cluster(3, {{&b, 1}});
    for (const Blocklet *x : {&a, &b, &c, &d}) damage(1, *x);
    EXPECT_EQ(repair(1), uint32_t(BP_REPAIR_CLUSTER_SOME));
    EXPECT_EQ(count_lines("Repaired some blocklets in cluster 1."), 1);
    EXPECT_EQ(count_lines("Repaired all"), 0);
    EXPECT_EQ(state_of(1, a), "ok");
    EXPECT_EQ(state_of(1, b), "ok");
    EXPECT_EQ(state_of(1, c), "corrupt");
    EXPECT_EQ(state_of(1, d), "corrupt");
    EXPECT_TRUE(indexed(c, 1));
    EXPECT_FALSE(indexed(d, 1));
    // The copies were only read.
    EXPECT_EQ(state_of(2, a), "ok");
    EXPECT_EQ(state_of(3, b), "ok");
    // Repaired and re-indexed state survives the flush and a reopen.
    ASSERT_OK(bp_cluster_view_flush(view, log));
    bp_cluster_view_destroy(view);
    view = nullptr;
    ASSERT_OK(bp_cluster_cache_close(cache, log));
    cache = nullptr;
    ASSERT_OK(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr, nullptr,
                                      nullptr, true));
    ASSERT_OK(bp_cluster_view_create(&view, log, cache, settings, statistics, states, nullptr));
    EXPECT_EQ(state_of(1, a), "ok");
    EXPECT_EQ(state_of(1, c), "corrupt");
}

TEST_P(Repair, NothingToRepairIsSilent) {
    const Blocklet a = blocklet(1), b = blocklet(2);
    make_cluster(1, {{&a, 1}, {&b, 0}});
    damage(1, b);  // unreferenced: not this repair's business
    clear_lines();
    EXPECT_EQ(repair(1), uint32_t(BP_REPAIR_CLUSTER_NONE));
    EXPECT_EQ(lines_now(), std::vector<std::string>{});
    EXPECT_EQ(state_of(1, b), "corrupt");
    EXPECT_FALSE(indexed(b, 1));
    if (GetParam() == Kind::Map) {
        EXPECT_EQ(map.replaced, 0);
    }
}

TEST_P(Repair, NoCopyAnywhereLeavesStatusNoneAndReindexes) {
    const Blocklet a = blocklet(1);
    make_cluster(1, {{&a, 1}}, false);
    damage(1, a);
    clear_lines();
    EXPECT_EQ(repair(1), uint32_t(BP_REPAIR_CLUSTER_NONE));
    EXPECT_EQ(count_lines("Repaired"), 0);
    EXPECT_EQ(state_of(1, a), "corrupt");
    EXPECT_TRUE(indexed(a, 1));
}

// A placeholder (a corrupt slot without data) in a cluster whose free room
// is too small: compaction of its unreferenced blocklets makes the room.
// Without unreferenced blocklets it stays corrupt with a warning.
TEST_P(Repair, PlaceholderFitsOnlyAfterCompaction) {
    const Blocklet p = blocklet(100);
    for (bool compactable : {true, false}) {
        SCOPED_TRACE(compactable ? "unreferenced filler" : "referenced filler");
        const uint32_t n = compactable ? 1 : 3;
        bp_cluster_t *k = get(n);
        ASSERT_NE(k, nullptr);
        ASSERT_TRUE(bp_cluster_add_placeholder(k, log, DATA, p.hash.data(), false, 1));
        std::vector<Blocklet> filler;
        for (uint32_t i = 0; k->body_size - bp_cluster_get_used_length(k) >= DATA; i++) {
            const uint64_t room = k->body_size - bp_cluster_get_used_length(k);
            filler.push_back(blocklet(200 + 100 * n + i, uint32_t(std::min<uint64_t>(30000, room - DATA / 2))));
            const uint32_t length = uint32_t(filler.back().data.size());
            ASSERT_TRUE(bp_cluster_add_blocklet(k, statistics, BP_CLUSTER_COMPRESSION_DEFAULT, filler.back().data.data(),
                                                length, length, filler.back().hash.data(), 0, compactable ? 0 : 1,
                                                log));
        }
        put(k);
        if (n == 1) make_cluster(2, {{&p, 1}});
        index_add(p, n);
        clear_lines();
        EXPECT_EQ(repair(n), uint32_t(compactable ? BP_REPAIR_CLUSTER_ALL : BP_REPAIR_CLUSTER_NONE));
        EXPECT_EQ(state_of(n, p), compactable ? "ok" : "corrupt");
        EXPECT_EQ(count_lines("6 Repaired all referenced blocklets in cluster 1."), compactable ? 1 : 0);
        EXPECT_EQ(count_lines("Cluster body does not have enough space. Internal reference #16CFAF7A."),
                  compactable ? 0 : 1);
        if (compactable) {
            for (const Blocklet &f : filler) EXPECT_EQ(state_of(n, f), "missing");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Index, Repair, ::testing::Values(Kind::Map, Kind::Real),
                         [](const auto &info) { return info.param == Kind::Map ? "StandIn" : "Real"; });

}  // namespace
