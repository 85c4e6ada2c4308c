// Compaction on a disk-backed pool (real clusters, index and BLOB tree):
// runs of 250 and 200 flagged clusters in batches of 100 on one and four
// threads reclaiming exactly the unreferenced bytes, every BLOB reading back
// and the dropped blocklets gone from clusters and index; 17 while
// compaction is disabled; clusters held by online reference-count
// verification left alone; termination between batches reported as
// cancelled; a conflicting compaction refused with 10019; the analysis pool
// refused; an injected batch failure and kills of a child at every file
// write and at the batch point leaving every BLOB whole and, after a rerun
// and a reference-count verification, every cluster as small as a run
// without a kill leaves it; a rerun over a rewritten body left under its
// old header (same rounded length) keeping every BLOB byte for byte.
#include "blockpool/store/maint/bp_compact.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_verify_clusters.h"
#include "blockpool/store/maint/bp_verify_phases_test_util.h"
#include "blockpool/store/maint/bp_verify_references.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;
namespace fs = std::filesystem;

// Blocklets per cluster and the counts they are stored with: even clusters
// lose blocklets from the middle (the body is rewritten), odd ones from the
// end (the body is cut).
const std::vector<uint32_t> EVEN_COUNTS{1, 0, 1, 0};
const std::vector<uint32_t> ODD_COUNTS{1, 1, 0, 0};
constexpr uint32_t CLUSTERS_PER_BLOB = 10;

class Compact : public verify_test::PhaseFixture {
protected:
    void SetUp() override {
        PhaseFixture::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 100);
        refresh();
    }
    void refresh() {
        transaction.blockpool = bp;
        transaction.index = index;
        transaction.view = view;
        transaction.observe = nullptr;
    }
    static const std::vector<uint32_t> &counts_of(uint32_t n) { return n % 2 == 0 ? EVEN_COUNTS : ODD_COUNTS; }
    // Clusters 1 .. clusters with their blocklets indexed, and one BLOB per
    // CLUSTERS_PER_BLOB clusters holding their referenced blocklets.
    void build(uint32_t clusters, uint32_t rcvol_cluster = 0) {
        std::vector<uint32_t> written;
        for (uint32_t n = 1; n <= clusters; n++) {
            bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
            ASSERT_NE(c, nullptr);
            const std::vector<uint32_t> &counts = counts_of(n);
            for (uint32_t i = 0; i < counts.size(); i++) {
                std::vector<uint8_t> d = data_of(n, i);
                std::vector<uint8_t> h = hash(n, i);
                const uint32_t flags = n == rcvol_cluster && counts[i] == 0 ? uint32_t(BP_CLUSTER_BLOCKLET_RCVOL) : 0;
                ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), verify_test::DATA,
                                                    verify_test::DATA, h.data(), flags, counts[i], log));
                index_add(n, h);
            }
            ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
            written.push_back(n);
        }
        settle(written);
        for (uint32_t first = 1; first <= clusters; first += CLUSTERS_PER_BLOB) {
            std::vector<std::pair<uint32_t, uint32_t>> rows;
            for (uint32_t n = first; n < first + CLUSTERS_PER_BLOB && n <= clusters; n++)
                for (uint32_t i = 0; i < counts_of(n).size(); i++)
                    if (counts_of(n)[i] != 0) rows.push_back({n, i});
            store_blob(int(first), rows);
            blobs_made[int(first)] = rows;
        }
    }
    // Bytes the unreferenced blocklets of clusters 1 .. clusters occupy.
    uint64_t unreferenced_bytes(uint32_t clusters) {
        uint64_t total = 0;
        for (uint32_t n = 1; n <= clusters; n++) {
            bp_cluster_t *c = get(n, 0);
            if (c == nullptr) continue;
            for (uint32_t i = 0; i < counts_of(n).size(); i++) {
                bp_cluster_blocklet_t r{};
                const int64_t slot = bp_cluster_find_blocklet(c, hash(n, i).data());
                if (slot >= 0) bp_cluster_get_blocklet(c, uint32_t(slot), &r);
                if (counts_of(n)[i] == 0) total += r.serialised_length;
            }
            EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        }
        return total;
    }
    uint64_t flagged_count() {
        bp_cluster_iterator_t *it = nullptr;
        EXPECT_OK(bp_cluster_iterator_create_flagged(view, BP_CLUSTER_TABLE_COMPACT, &it));
        uint64_t k = 0;
        if (it != nullptr) EXPECT_OK(bp_cluster_iterator_count(it, &k));
        if (it != nullptr) bp_cluster_iterator_destroy(it);
        return k;
    }
    // Every BLOB's rows, resolved through its clusters, give the bytes each
    // blocklet was stored with; "" or the first difference. Each cluster
    // is read once for all the rows that name it.
    std::string read_back() {
        struct Want {
            int blob;
            uint64_t row;
            uint64_t key;  // rows keep the hash key only
            std::vector<uint8_t> data;
        };
        std::map<uint32_t, std::vector<Want>> by_cluster;
        for (const auto &[t, expected] : blobs_made) {
            std::vector<uint8_t> tag = tag_of(t);
            bp_blob_t *b = nullptr;
            bool skipped = false;
            EXPECT_OK(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_READ, false,
                                             bp_blob_tree_completeness::complete, log, &skipped, &b));
            if (b == nullptr) return "BLOB " + std::to_string(t) + " missing";
            if (bp_blob_get_blocklet_count(b) != expected.size()) return "BLOB " + std::to_string(t) + " rows";
            bp_blob_blocklet_t *r = bp_blob_new_blocklet(b);
            for (uint64_t k = 0; k < expected.size(); k++) {
                EXPECT_OK(bp_blob_get_blocklet(b, k, log, r));
                std::vector<uint8_t> h(bp_blob_blocklet_get_hash_width(r));
                bp_blob_blocklet_get_hash(r, h.data(), h.size());
                const auto [n, i] = expected[k];
                by_cluster[bp_blob_blocklet_get_cluster(r)].push_back({t, k, bp_cycle_lock_key_of(h.data()),
                                                                       data_of(n, i)});
            }
            bp_blob_blocklet_destroy(r);
            bp_blob_destroy(b, log);
        }
        bp_cluster_context_t *cc = bp_cluster_context_create(settings);
        std::string bad;
        for (const auto &[n, wants] : by_cluster) {
            bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
            for (const Want &w : wants) {
                std::vector<uint8_t> got(verify_test::DATA + 4);
                uint32_t length = 0;
                const int64_t slot = c == nullptr ? -1 : bp_cluster_find_blocklet_key(c, w.key);
                if (slot >= 0)
                    EXPECT_OK(bp_cluster_get_blocklet_data(c, log, cc, uint32_t(slot), got.data(), got.size(), &length));
                got.resize(length);
                if (got != w.data && bad.empty()) bad = "BLOB " + std::to_string(w.blob) + " row " + std::to_string(w.row);
            }
            if (c != nullptr) EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        }
        bp_cluster_context_destroy(cc);
        return bad;
    }
    // Clusters 1 .. clusters hold only their referenced blocklets and the
    // index leads to those, and (unless a run was cut short between a
    // cluster's rewrite and the removal of its entries) only to those.
    std::string dropped_everywhere(uint32_t clusters, bool stale_entries_allowed = false) {
        for (uint32_t n = 1; n <= clusters; n++) {
            const uint32_t held = slot_count(n);
            if (held != 2) return "cluster " + std::to_string(n) + " holds " + std::to_string(held);
            for (uint32_t i = 0; i < counts_of(n).size(); i++)
                if (counts_of(n)[i] != 0 ? !indexed(n, hash(n, i))
                                         : !stale_entries_allowed && indexed(n, hash(n, i)))
                    return "index of " + std::to_string(n) + "/" + std::to_string(i);
        }
        return "";
    }
    // The used body length of clusters 1 .. clusters.
    std::vector<uint64_t> used_lengths(uint32_t clusters) {
        std::vector<uint64_t> out;
        for (uint32_t n = 1; n <= clusters; n++) {
            bp_cluster_t *c = get(n, 0);
            out.push_back(c == nullptr ? 0 : bp_cluster_get_used_length(c));
            if (c != nullptr) EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        }
        return out;
    }
    std::string run(bool *cancelled = nullptr, int32_t *code = nullptr) {
        bool c = false;
        std::string out = take(bp_compact_run(&transaction, &c, log), code);
        if (cancelled != nullptr) *cancelled = c;
        return out;
    }

    bp_compact_transaction_t transaction{};
    std::map<int, std::vector<std::pair<uint32_t, uint32_t>>> blobs_made;
};

struct BatchCase {
    uint32_t clusters;
    uint32_t threads;
    std::vector<uint32_t> totals_after_step;  // the last step reports done
};

class CompactBatches : public Compact, public ::testing::WithParamInterface<BatchCase> {};

// Batches of 100: 250 clusters end on the third step with work, 200 on a
// third, empty one; one thread and four compact the same bytes: every
// unreferenced one.
TEST_P(CompactBatches, ReclaimEveryUnreferencedByte) {
    const BatchCase &k = GetParam();
    build(k.clusters);
    bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_THREAD_COUNT, k.threads);
    const uint64_t expected = unreferenced_bytes(k.clusters);
    ASSERT_GT(expected, 0u);
    ASSERT_EQ(flagged_count(), k.clusters);
    bp_compact_context_t *c = nullptr;
    ASSERT_OK(bp_compact_context_create(&transaction, 0, &c, log));
    for (size_t s = 0; s < k.totals_after_step.size(); s++) {
        bool done = false;
        ASSERT_OK(bp_compact_step(c, 100, &done));
        EXPECT_EQ(done, s + 1 == k.totals_after_step.size()) << s;
        EXPECT_EQ(bp_compact_get_clusters_compacted(c), k.totals_after_step[s]) << s;
    }
    bp_compact_stat stat{};
    ASSERT_OK(bp_compact_get_stat(c, &stat));
    EXPECT_EQ(stat.bytes_reclaimed, expected);
    EXPECT_EQ(stat.clusters_compacted, k.clusters);
    EXPECT_EQ(stat.clusters_remaining, 0u);
    ASSERT_OK(bp_compact_context_destroy(c));
    EXPECT_EQ(count_lines("Compact started using " + std::to_string(k.threads) + " threads. Expecting to compact " +
                          std::to_string(k.clusters) + " of " + std::to_string(k.clusters) + " clusters."),
              1);
    EXPECT_EQ(count_lines("Compaction performed for " + std::to_string(k.clusters) + " clusters."), 1);
    EXPECT_EQ(flagged_count(), 0u);
    EXPECT_EQ(dropped_everywhere(k.clusters), "");
    EXPECT_EQ(read_back(), "");
    // And after a restart, from the files alone.
    close_all();
    open_all();
    refresh();
    EXPECT_EQ(dropped_everywhere(k.clusters), "");
    EXPECT_EQ(read_back(), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, CompactBatches,
                         ::testing::Values(BatchCase{250, 1, {100, 200, 250}}, BatchCase{250, 4, {100, 200, 250}},
                                           BatchCase{200, 4, {100, 200, 200}}),
                         [](const ::testing::TestParamInfo<BatchCase> &i) {
                             return std::to_string(i.param.clusters) + "Clusters" + std::to_string(i.param.threads) +
                                    "Threads";
                         });

TEST_F(Compact, NothingFlaggedEndsOnTheFirstStep) {
    bool cancelled = true;
    ASSERT_EQ(run(&cancelled), "");
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(count_lines("Compaction performed for 0 clusters. Reclaimed approximately 0 bytes."), 1);
}

// While compaction is disabled the first cluster's 17 ends the run with
// the run's own entry, and nothing changes; enabled again, a run finishes.
TEST_F(Compact, DisabledCompactionIsSeventeenAndChangesNothing) {
    build(12);
    for (uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_THREAD_COUNT, threads);
        bp_states_set(states, BP_STATES_COMPACT_DISABLED, 1);
        int32_t code = 0;
        const std::string text = run(nullptr, &code);
        EXPECT_EQ(code, BP_ERROR_AGAIN);
        EXPECT_NE(text.find("Compact operations are temporarily unavailable."), std::string::npos) << text;
        EXPECT_NE(text.find("Error compacting the repository."), std::string::npos) << text;
        EXPECT_EQ(flagged_count(), 12u);
        for (uint32_t n = 1; n <= 12; n++) EXPECT_EQ(slot_count(n), 4u) << n;
    }
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);
    ASSERT_EQ(run(), "");
    EXPECT_EQ(dropped_everywhere(12), "");
    EXPECT_EQ(read_back(), "");
}

// A cluster with slots held by online reference-count verification keeps
// its blocklets (their zero counts are not yet true) while it prepares or
// rebuilds; the others are compacted.
TEST_F(Compact, ClustersHeldByOnlineReferenceVerificationAreLeftAlone) {
    build(6, 3);
    bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_REBUILDING_REFERENCES);
    bool rcvol = true;
    transaction.rcvol_preparing_or_rebuilding = [](void *c) { return *static_cast<bool *>(c); };
    transaction.rcvol_context = &rcvol;
    ASSERT_EQ(run(), "");
    EXPECT_EQ(slot_count(3), 4u);
    EXPECT_EQ(flagged_count(), 1u);
    for (uint32_t n : {1u, 2u, 4u, 5u, 6u}) EXPECT_EQ(slot_count(n), 2u) << n;
    EXPECT_EQ(count_lines("RCVOL is preparing or rebuilding and may prevent some clusters from being compacted."), 1);
    EXPECT_EQ(read_back(), "");
    // The cluster cache's compaction guards the marked cluster as well.
    rcvol = false;
    ASSERT_EQ(run(), "");
    EXPECT_EQ(slot_count(3), 4u);
    EXPECT_TRUE(indexed(3, hash(3, 2)));
    // Rebuilt, the cluster goes like any other.
    transaction.rcvol_preparing_or_rebuilding = nullptr;
    bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_IDLE);
    ASSERT_EQ(run(), "");
    EXPECT_EQ(slot_count(3), 2u);
    EXPECT_EQ(flagged_count(), 0u);
    EXPECT_EQ(dropped_everywhere(6), "");
    EXPECT_EQ(read_back(), "");
}

// A termination request between batches ends the run without error,
// cancelled, after the batches already done.
TEST_F(Compact, TerminationBetweenBatchesReportsCancelled) {
    bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 4);
    build(10);
    bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_THREAD_COUNT, 2);
    int asked = 0;
    transaction.terminated = [](void *c) { return ++*static_cast<int *>(c) >= 2; };
    transaction.terminated_context = &asked;
    bool cancelled = false;
    ASSERT_EQ(run(&cancelled), "");
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(flagged_count(), 2u);
    EXPECT_EQ(count_lines("Compaction performed for"), 0);
    EXPECT_EQ(read_back(), "");
    // The next run takes the rest.
    asked = -100;
    ASSERT_EQ(run(&cancelled), "");
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(dropped_everywhere(10), "");
}

// The access operation: a compaction already running refuses a second at
// once (10019); an analysis pool is refused before any access is taken.
TEST_F(Compact, AccessConflictAndAnalysisPoolAreRefused) {
    build(4);
    struct Access {
        bp_access_t *access = nullptr;
        bp_access_lock_t *lock = nullptr;
        int started = 0;
        int finished = 0;
    } a;
    ASSERT_OK(bp_access_create(&a.access, log));
    transaction.operation_context = &a;
    transaction.start_operation = [](void *c, ml_log *) {
        auto *x = static_cast<Access *>(c);
        ++x->started;
        return bp_access_acquire(x->access, BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_COMPACT, true, &x->lock);
    };
    transaction.finish_operation = [](void *c) {
        auto *x = static_cast<Access *>(c);
        ++x->finished;
        bp_access_release(x->access, x->lock);
        x->lock = nullptr;
    };
    bp_access_lock_t *other = nullptr;
    ASSERT_OK(bp_access_acquire(a.access, BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_COMPACT, true, &other));
    int32_t code = 0;
    EXPECT_NE(run(nullptr, &code), "");
    EXPECT_EQ(code, BP_ERROR_BUSY);
    EXPECT_EQ(flagged_count(), 4u);
    bp_access_release(a.access, other);
    ASSERT_EQ(run(), "");
    EXPECT_EQ(a.finished, a.started - 1);  // the refused start holds nothing
    EXPECT_EQ(flagged_count(), 0u);

    bp_settings_set_integer(settings, BP_SETTINGS_POOL_TYPE, 1);
    const int before = a.started;
    const std::string text = run(nullptr, &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_NE(text.find("Compact is unsupported on an analysis Blockpool."), std::string::npos) << text;
    EXPECT_EQ(a.started, before);
    bp_settings_set_integer(settings, BP_SETTINGS_POOL_TYPE, 0);
    bp_access_destroy(a.access);
}

// An injected failure at the end of the second batch fails the run with
// the totals of both batches kept; a second run finishes the rest.
TEST_F(Compact, InjectedBatchFailureEndsTheRunAndARerunFinishes) {
    build(10);
    bp_compact_context_t *c = nullptr;
    ASSERT_OK(bp_compact_context_create(&transaction, 1, &c, log));
    test_failure_points::arm("COMPACT_BATCH", 2, 5);
    bool done = false;
    ASSERT_OK(bp_compact_step(c, 4, &done));
    int32_t code = 0;
    const std::string text = take(bp_compact_step(c, 4, &done), &code);
    EXPECT_EQ(code, BP_ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_NE(text.find("Error compacting the repository."), std::string::npos) << text;
    EXPECT_TRUE(done);
    EXPECT_EQ(bp_compact_get_clusters_compacted(c), 8u);
    ASSERT_OK(bp_compact_context_destroy(c));
    EXPECT_EQ(flagged_count(), 2u);
    ASSERT_EQ(run(), "");
    EXPECT_EQ(dropped_everywhere(10), "");
    EXPECT_EQ(read_back(), "");
}

// A rewrite that drops only a small blocklet leaves a body of the same
// rounded length: after a kill between the body and the header, the new
// body sits on disk under the old header, and every range read at the old
// offsets comes back whole but holds the wrong bytes. The rerun must see
// that the blocklets it would copy do not match their hashes, take the
// whole body, rebuild the header from it, and compact from that; every
// BLOB then reads back byte for byte, before and after a restart.
TEST_F(Compact, OldHeaderOverANewBodyOfTheSameRoundedLength) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    std::vector<uint8_t> small = data_of(1, 1);
    small.resize(20);
    bp_cluster_t *c = get(1, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    for (uint32_t i = 0; i < 4; i++) {
        const std::vector<uint8_t> d = i == 1 ? small : data_of(1, i);
        const std::vector<uint8_t> h = digest(d);
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), uint32_t(d.size()),
                                            uint32_t(d.size()), h.data(), 0, i == 1 ? 0 : 1, log));
        index_add(1, h);
    }
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
    settle({1});
    const std::vector<std::pair<uint32_t, uint32_t>> rows{{1, 0}, {1, 2}, {1, 3}};
    store_blob(1, rows);
    blobs_made[1] = rows;
    const uint64_t before = used_lengths(1)[0];
    close_all();
    const disk_test::DirSnapshot saved(pool);

    // The compacted body, as a run without a kill writes it.
    open_all();
    refresh();
    ASSERT_EQ(run(), "");
    const uint64_t after = used_lengths(1)[0];
    ASSERT_LT(after, before);
    close_all();
    const uint64_t unit = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    ASSERT_EQ((before + unit - 1) / unit, (after + unit - 1) / unit);
    std::string body;
    {
        std::ifstream in(body_file(1), std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(body.empty());

    // Everything as before the run but the body.
    saved.restore();
    {
        std::ofstream out(body_file(1), std::ios::binary | std::ios::trunc);
        out.write(body.data(), std::streamsize(body.size()));
    }
    open_all();
    refresh();
    EXPECT_EQ(run(), "");
    EXPECT_EQ(read_back(), "");
    EXPECT_EQ(slot_count(1), 3u);
    close_all();
    open_all();
    refresh();
    EXPECT_EQ(read_back(), "");
}

// A child compacting is killed before sampled calls of the file layer (torn
// writes included) and at the batch point; after a reopen a rerun goes
// first, meeting the clusters as the kill left them, and every BLOB then
// reads back byte for byte. A rewritten cluster's new body may be on disk
// under its old header: the rerun must not read the referenced ranges at
// the old offsets (the body is shorter than the header says; the whole
// body is loaded and the header rebuilt from it). Or the new header may be
// in the log over the old body: the full read rebuilds the header from the
// body, and the blocklets the new header had dropped come back tenured with
// their index state unknown, so that neither compaction nor a rerun frees
// them (for all the header tells, a store may hold them). A reference-count
// verification counts them again from the BLOBs and compacts them: then
// every cluster holds only its referenced blocklets and is as small as
// after a run without a kill.
TEST_F(Compact, KilledCompactionLeavesEveryBlobWhole) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 4);
    constexpr uint32_t CLUSTERS = 10;
    build(CLUSTERS);
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto reopen = [&] {
        open_all();
        refresh();
    };
    std::vector<uint64_t> compacted;  // used lengths after a run without a kill
    auto check = [&] {
        reopen();
        // The recovery of the clusters a cut session left open in its
        // journal: their cluster-table flags brought up to date.
        const bp_verify_cluster_options_t table_only{0, 1, 0};
        for (uint32_t n = 1; n <= CLUSTERS; n++) {
            int32_t corrupt = 0;
            EXPECT_OK(bp_verify_one_cluster(&context, nullptr, &table_only, nullptr, n, false, &corrupt, log));
        }
        EXPECT_EQ(run(), "");
        EXPECT_EQ(read_back(), "");
        for (uint32_t n = 1; n <= CLUSTERS; n++) {
            const uint32_t held = slot_count(n);
            EXPECT_TRUE(held == 2 || held == 4) << n;
            if (held != 4) continue;
            // Whole again: the dropped blocklets are back, tenured.
            for (uint32_t i = 0; i < counts_of(n).size(); i++) {
                if (counts_of(n)[i] != 0) continue;
                EXPECT_NE(slot_flags(n, i) & BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN, 0u) << n;
            }
        }
        EXPECT_OK(bp_verify_references(&context, log, false, nullptr, 0, nullptr));
        EXPECT_EQ(run(), "");
        // A stale entry is harmless: a match looks in the cluster first.
        EXPECT_EQ(dropped_everywhere(CLUSTERS, true), "");
        EXPECT_EQ(used_lengths(CLUSTERS), compacted);
        EXPECT_EQ(read_back(), "");
        close_all();
    };
    auto work = [&](const disk_test::Report &report) {
        reopen();
        if (!run().empty()) _exit(3);
        report(1);
        close_all();
    };
    restore();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    reopen();
    compacted = used_lengths(CLUSTERS);
    ASSERT_EQ(dropped_everywhere(CLUSTERS), "");
    close_all();
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 10);
    ASSERT_FALSE(points.empty());
    for (const disk_test::KillPoint &point : points) {
        SCOPED_TRACE(point.at);
        restore();
        disk_test::KillRun r = disk_test::kill_run(point.at, point.tear, work);
        ASSERT_TRUE(r.killed || r.exit_code == 0) << r.exit_code;
        check();
    }
    for (uint64_t batch : {1u, 2u}) {
        SCOPED_TRACE(batch);
        restore();
        disk_test::KillRun r = disk_test::kill_run(0, false, [&](const disk_test::Report &) {
            test_failure_points::arm("COMPACT_BATCH", batch, ML_FAILURE_POINT_KILL);
            reopen();
            run();
            _exit(0);
        });
        EXPECT_TRUE(r.killed);
        check();
    }
    open_all();
    refresh();
}

}  // namespace
