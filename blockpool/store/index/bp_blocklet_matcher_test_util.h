// Test support of the blocklet matcher: a disk-backed pool with a cluster
// cache and a view, a real blocklet index opened in the mode a case needs,
// blocklets with their parsed form, and one-call wrappers of the matcher's
// operations that put back the cluster they return.
#pragma once

#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/parse/bp_parsed_blocklet.h"

namespace matcher_test {

using disk_test::take;

// Turns each matcher call into an Outcome that a test can compare field by field. SetUp makes the
// pool, cache and view but no index, so a test calls open_index before any helper that locks or
// matches; that call also fills the context passed to the matcher. store and add_entry work apart
// from each other, which lets a test build a blocklet without an entry or an entry without a
// blocklet. uncache then forces reads from disk, and match, match_hash or find runs the search. A
// cluster taken with get has to go back through put.
constexpr uint32_t DATA = 2000;

// A name the statistics do not know fails the test here, with that name in the message.
inline uint32_t stat_id(const char *name) {
    uint32_t n = bp_statistics_find_by_name(name);
    EXPECT_LT(n, BP_STAT_COUNT) << name;
    return n;
}

// init hands the parser pointers into data and hash, so it has to run again after either vector is
// changed, as forged does.
struct Blocklet {
    std::vector<uint8_t> data, hash;
    bp_parsed_blocklet parsed{};
};

// What one match answered.
struct Outcome {
    // Empty when the call succeeded, so tests compare it with "".
    std::string error;
    bool matched = false;
    // Stays 0 when no cluster came back. It can be set without a match, because the matcher may
    // leave the last cluster with the caller.
    uint32_t cluster = 0;
    int32_t slot = -1;
    bool collision = false;
    bool no_cluster = false;
    bool locked = false;  // the caller's lock was taken
};

class Fixture : public chl_test::LogFixture {
protected:
    // A fatal failure leaves the later members null, which is why TearDown tests them.
    void SetUp() override {
        LogFixture::SetUp();
        set_cache_settings(2, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 0);
        set_small_index_settings();
        ASSERT_NO_FATAL_FAILURE(create_pool_files());
        ASSERT_NO_FATAL_FAILURE(open_cache_and_view(&cache, &view));
        ml_log_set_levels(log, 0xFFFFFFFF, ml_log_level::Debug_3);
    }
    // Releases users before what they use: index, view, cache, budgets, then the base fixture with
    // the log and settings. EXPECT rather than ASSERT lets the remaining steps run after a
    // failure.
    void TearDown() override {
        close_index();
        if (view != nullptr) {
            EXPECT_OK(bp_cluster_view_flush(view, log));
            bp_cluster_view_destroy(view);
        }
        if (cache != nullptr) EXPECT_OK(bp_cluster_cache_close(cache, log));
        for (auto *b : budgets) bp_blob_budget_destroy(b);
        LogFixture::TearDown();
    }
    // Each call takes a new directory (index1/, index2/ and so on), so entries of an earlier case
    // cannot leak into the next one.
    void open_index(uint32_t mode) {
        close_index();
        std::string dir = pool + "index" + std::to_string(++indexes) + "/";
        ASSERT_OK(bp_index_create(&index, statistics, nullptr, dir, settings, mode));
        bool created = false;
        ASSERT_OK(bp_index_open(index, log, 2 * bp_cycle_size(settings), &created));
        // The context holds the index pointer, so it is filled again for every index opened.
        context = {index, statistics, width()};
    }
    // Clearing the pointer makes a second call harmless; both open_index and TearDown rely on
    // that.
    void close_index() {
        if (index != nullptr) EXPECT_OK(bp_index_close(index, log));
        index = nullptr;
    }

    // The hash is the real digest of the data. Tests pass different seeds to get different
    // blocklets.
    Blocklet blocklet(uint32_t seed, uint32_t length = DATA) {
        Blocklet b;
        b.data = cluster_test::noise(length, seed);
        b.hash = digest(b.data);
        init(&b);
        return b;
    }
    // Other data under the same hash.
    Blocklet forged(const Blocklet &b, uint32_t seed, uint32_t length) {
        Blocklet f = blocklet(seed, length);
        f.hash = b.hash;
        // blocklet() parsed the data with its own digest, so the parsed form is rebuilt with the
        // borrowed hash. For example, 2100 bytes can carry the hash of a 2000-byte blocklet.
        init(&f);
        return f;
    }
    // ASSERT returns from this function alone; the caller carries on after a failure.
    void init(Blocklet *b) {
        ASSERT_OK(bp_parsed_blocklet_try_initialise(&b->parsed, b->data.data(), b->data.size(), 0, b->data.size(),
                                                    b->data.size(), 0, 0, 0, b->hash.data(), b->hash.size()));
    }
    // Null after a failed check-out. The caller owns the check-out and ends it with put.
    bp_cluster_t *get(uint32_t n, uint32_t flags = 0) {
        bp_cluster_t *c = nullptr;
        EXPECT_OK(bp_cluster_view_get_cluster(view, log, n, flags, &c));
        return c;
    }
    void put(bp_cluster_t *c) { EXPECT_OK(bp_cluster_view_put_cluster(view, c, 0)); }
    // Stores the blocklets in cluster n (new or complete), each with its
    // slot flags, and writes the cluster.
    void store(uint32_t n, const std::vector<const Blocklet *> &bs, uint32_t flags = 0) {
        // The index is left alone: until add_entry names cluster n, the blocklet can be found only
        // through the cluster itself.
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        for (const Blocklet *b : bs)
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, b->data.data(),
                                                uint32_t(b->data.size()), uint32_t(b->data.size()), b->hash.data(),
                                                flags, 1, log));
        ASSERT_OK(bp_cluster_view_put_cluster(view, c, BP_CLUSTER_PUT_WRITE_NOW));
        ASSERT_OK(bp_cluster_view_flush(view, log));
    }
    // Drops every cluster from the cache: the next check-out reads it.
    void uncache() {
        // Flushed first, so that changes held by the view reach the pool before the cached
        // clusters go.
        ASSERT_OK(bp_cluster_view_flush(view, log));
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
    }
    // Cluster n need not exist or hold the blocklet; tests use this to plant stale entries and the
    // cluster number 999.
    void add_entry(const Blocklet &b, uint32_t n) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, b.hash.data());
        EXPECT_OK(bp_index_add_entry(index, log, &lock, n, b.hash.data()));
        bp_index_unlock(index, log, &lock);
    }
    // Asks for the exact pair of hash and cluster, so an entry for the same hash in another
    // cluster does not count.
    bool indexed(const Blocklet &b, uint32_t n) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, b.hash.data());
        bool found = false;
        bp_cluster_t *none = nullptr;
        EXPECT_OK(bp_blocklet_matcher_find_for_verify(&context, view, log, n, b.hash.data(), &none, &lock, &found));
        bp_index_unlock(index, log, &lock);
        return found;
    }
    uint32_t slot_flags(uint32_t n, const Blocklet &b) {
        bp_cluster_t *c = get(n);
        int64_t s = bp_cluster_find_blocklet(c, b.hash.data());
        bp_cluster_blocklet_t r{};
        if (s >= 0) bp_cluster_get_blocklet(c, uint32_t(s), &r);
        put(c);
        // With all bits set for a missing blocklet, a test that expects a flag to be clear fails
        // instead of passing by accident.
        return s >= 0 ? r.flags : ~0u;
    }
    // Each bit of mask, 1 << resource, names a resource the budget refuses. The fixture keeps
    // ownership until TearDown, so callers must not destroy it.
    bp_blob_budget_t *budget(uint64_t mask) {
        budgets.push_back(bp_blob_budget_create_with(1 << 20, 0, 0, mask));
        return budgets.back();
    }
    // A store-side match with a fresh caller lock, unlocked afterwards; the
    // cluster returned is put back.
    Outcome match(const Blocklet &b, uint32_t flags, bool compare = false, bp_blob_budget_t *bb = nullptr,
                  uint32_t last = 0) {
        Outcome o;
        // 0 stands for no last cluster, so cluster 0 cannot be handed in.
        bp_cluster_t *c = last == 0 ? nullptr : get(last);
        bp_cycle_lock lock;
        std::vector<uint32_t> array;
        o.error = take(bp_blocklet_matcher_match_blocklet(&context, view, log, bb, &array, &b.parsed, compare, flags,
                                                          &lock, &o.matched, &c, &o.slot, &o.collision,
                                                          &o.no_cluster));
        // Read before the unlock, as it records whether the matcher took the lock. A match in the
        // last cluster leaves it untaken.
        o.locked = bp_cycle_lock_is_locked(&lock);
        if (o.locked) bp_index_unlock(index, log, &lock);
        finish(&o, c);
        return o;
    }
    // The length is passed apart from the blocklet, so a test can claim one that differs from the
    // data. There is no caller lock, hence locked stays false.
    Outcome match_hash(const Blocklet &b, uint64_t length, uint32_t flags, bp_blob_budget_t *bb = nullptr) {
        Outcome o;
        bp_cluster_t *c = nullptr;
        std::vector<uint32_t> array;
        o.error = take(bp_blocklet_matcher_match_hash(&context, view, log, bb, &array, b.hash.data(), length, flags,
                                                      false, &c, &o.slot, &o.matched, &o.collision, &o.no_cluster));
        finish(&o, c);
        return o;
    }
    // find_for_delete (or find_other_copy) under a lock of the hash.
    Outcome find(const Blocklet &b, uint32_t excluded, bool for_delete) {
        Outcome o;
        bp_cluster_t *c = nullptr;
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, b.hash.data());
        // Both functions share one signature and report through the slot alone, so matched is
        // derived from a slot of 0 or more.
        auto fn = for_delete ? bp_blocklet_matcher_find_for_delete : bp_blocklet_matcher_find_other_copy;
        o.error = take(fn(&context, view, log, nullptr, excluded, b.hash.data(), &lock, &c, &o.slot, &o.collision));
        bp_index_unlock(index, log, &lock);
        o.matched = o.slot >= 0;
        finish(&o, c);
        return o;
    }
    // Puts back whatever cluster came out, matched or not. The number is read first, because the
    // pointer is no longer ours after put.
    void finish(Outcome *o, bp_cluster_t *c) {
        if (c != nullptr) {
            o->cluster = bp_cluster_get_number(c);
            put(c);
        }
    }
    int64_t stat(const char *name) { return bp_statistics_get(statistics, stat_id(name)); }

    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;
    bp_index *index = nullptr;
    bp_blocklet_matcher_context_t context{};
    uint32_t indexes = 0;
    std::vector<bp_blob_budget_t *> budgets;
};

}  // namespace matcher_test
