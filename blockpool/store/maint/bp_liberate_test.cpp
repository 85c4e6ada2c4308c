// Liberate on a disk-backed pool without reference counts (real clusters,
// index, BLOB tree and access control): a model of which hashes each BLOB
// holds says what stays; one pass or many, one thread or several, with or
// without compaction free exactly the rest; a store that began before the
// run and one that runs through it keep every byte; a BLOB whose list
// cannot be read ends the pass with nothing freed; bad cluster lists are
// refused before anything starts; the passes' descriptions; a cancel in the
// filter phase changes no cluster; runs killed at the file layer and at the
// cluster updates leave every held blocklet readable and a rerun right.
#include "blockpool/store/maint/bp_liberate.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "blockpool/store/blob/bp_blocklet_filter.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/maint/bp_verify_phases_test_util.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;
using verify_test::DATA;
using verify_test::PhaseFixture;
using Rows = std::vector<std::pair<uint32_t, uint32_t>>;
constexpr uint32_t CLUSTERS = 5;
constexpr uint32_t SLOTS = verify_test::SLOTS;

// One holder of the pool's access, as a transaction holds it.
struct Holder {
    bp_access_t *access = nullptr;
    bp_access_lock_t *lock = nullptr;
};
ml_error_stack *acquire(void *context, ml_log *, uint32_t mode, uint32_t operation) {
    auto *h = static_cast<Holder *>(context);
    return bp_access_acquire(h->access, mode, operation, false, &h->lock);
}
ml_error_stack *acquire_store(void *context, ml_log *log) {
    return acquire(context, log, BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_NONE);
}
void release(void *context) {
    auto *h = static_cast<Holder *>(context);
    bp_access_release(h->access, h->lock);
    h->lock = nullptr;
}

class Liberate : public PhaseFixture {
protected:
    void SetUp() override {
        PhaseFixture::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, 0);
        ASSERT_OK(bp_access_create(&access, log));
        bp->hash_width = width();
    }
    void TearDown() override {
        test_failure_points::disarm();
        for (Holder *h : {&run_holder, &store_holder, &late_holder}) ASSERT_EQ(h->lock, nullptr);
        bp_access_destroy(access);
        PhaseFixture::TearDown();
    }
    bp_liberate_context_t liberate_context() {
        run_holder.access = access;
        return bp_liberate_context_t{bp, tree, index, view, observe, acquire, release, &run_holder};
    }
    std::string liberate(const std::vector<uint32_t> *list = nullptr, bool skip = false, int32_t *code = nullptr) {
        const bp_liberate_context_t c = liberate_context();
        return take(bp_liberate_run(&c, log, statistics, list == nullptr ? nullptr : list->data(),
                                    list == nullptr ? 0 : list->size(), skip),
                    code);
    }
    // Clusters 1 .. 5 of six blocklets; the BLOBs of the model.
    void build() {
        for (uint32_t n = 1; n <= CLUSTERS; n++) fill_cluster(n, 1);
        for (const auto &[t, rows] : model) store_blob(t, rows, true);
    }
    // Whether the model says some BLOB holds blocklet i of cluster n.
    bool held(uint32_t n, uint32_t i) const {
        for (const auto &[t, rows] : model)
            for (auto r : rows)
                if (r == std::pair<uint32_t, uint32_t>{n, i}) return true;
        return false;
    }
    // The data of blocklet i of cluster n as it reads back ("" when the
    // cluster does not hold it whole).
    bool reads_back(uint32_t n, const std::vector<uint8_t> &data) {
        bp_cluster_t *c = nullptr;
        if (!take(bp_cluster_view_get_cluster(view, log, n, BP_CLUSTER_GET_COMPLETE, &c)).empty() || c == nullptr)
            return false;
        const int64_t slot = bp_cluster_find_blocklet(c, digest(data).data());
        std::vector<uint8_t> got(data.size() + 64);
        uint32_t length = 0;
        bool ok = false;
        if (slot >= 0) {
            bp_cluster_context_t *cc = bp_cluster_context_create(settings);
            ok = take(bp_cluster_get_blocklet_data(c, log, cc, uint32_t(slot), got.data(), got.size(), &length))
                     .empty() &&
                 length == data.size() && std::equal(data.begin(), data.end(), got.begin());
            bp_cluster_context_destroy(cc);
        }
        EXPECT_OK(bp_cluster_view_put_cluster(view, c, 0));
        return ok;
    }
    // Every held blocklet reads back; every other one is gone (or, with
    // skip, kept at count 0) and has no index entry left (unless told: the
    // fixture's index is saved only at its close, so a killed run leaves
    // entries that lead to no blocklet, which lookups pass over).
    void expect_model(bool skip = false, bool index_saved = true) {
        for (uint32_t n = 1; n <= CLUSTERS; n++) {
            const std::vector<int64_t> got = counts(n);
            for (uint32_t i = 0; i < SLOTS; i++) {
                SCOPED_TRACE("cluster " + std::to_string(n) + " blocklet " + std::to_string(i));
                if (held(n, i)) {
                    EXPECT_EQ(got[i], 1);
                    EXPECT_TRUE(reads_back(n, data_of(n, i)));
                    EXPECT_TRUE(indexed(n, hash(n, i)));
                } else {
                    EXPECT_EQ(got[i], skip ? 0 : -1);
                    if (index_saved) {
                        EXPECT_EQ(indexed(n, hash(n, i)), skip);
                    }
                }
            }
        }
    }
    bp_parsed_blocklet blocklet(const std::vector<uint8_t> &data, std::vector<uint8_t> *h) {
        *h = digest(data);
        bp_parsed_blocklet b{};
        bp_parsed_blocklet_initialise(&b, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0, h->data(),
                                      width());
        return b;
    }
    // A store of a new BLOB of tag t on a view of its own, as a transaction
    // of its own would run it.
    struct Store {
        bp_cluster_view_t *view = nullptr;
        bp_store_parsed_t *store = nullptr;
        bp_delete_context_t context{};
        std::vector<std::vector<uint8_t>> written;
    };
    void store_begin(Store *s, Holder *holder) {
        holder->access = access;
        ASSERT_OK(bp_cluster_view_create(&s->view, log, cache, settings, statistics, states, nullptr));
        s->context.blockpool = bp;
        s->context.tree = tree;
        s->context.index = index;
        s->context.view = s->view;
        s->context.start_operation = acquire_store;
        s->context.finish_operation = release;
        s->context.operation_context = holder;
        bp_store_options_t options{};
        options.references = 1;
        ASSERT_OK(bp_store_parsed_create(&s->context, &options, nullptr, log, &s->store));
    }
    void store_write(Store *s, const std::vector<uint8_t> &data) {
        std::vector<uint8_t> h;
        bp_parsed_blocklet b = blocklet(data, &h);
        ASSERT_OK(bp_store_parsed_data(s->store, log, &b));
        s->written.push_back(data);
    }
    void store_end(Store *s, int t) {
        std::vector<uint8_t> tag = tag_of(t);
        EXPECT_OK(bp_store_parsed_finish(s->store, log, tag.data()));
        bp_store_parsed_destroy(s->store, log);
        EXPECT_OK(bp_cluster_view_flush(s->view, log));
        EXPECT_OK(bp_cluster_view_return_fill_clusters(s->view, log));
        bp_cluster_view_destroy(s->view);
        s->view = nullptr;
    }
    // Each written blocklet reads back from the cluster its row names.
    void expect_reads_back(int t, const std::vector<std::vector<uint8_t>> &written) {
        bp_blob_t *b = nullptr;
        std::vector<uint8_t> tag = tag_of(t);
        bool skipped = false;
        ASSERT_OK(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_READ, false,
                                         bp_blob_tree_completeness::complete, log, &skipped, &b));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(bp_blob_get_blocklet_count(b), written.size());
        bp_blob_blocklet_t *row = bp_blob_new_blocklet(b);
        for (uint64_t i = 0; i < written.size(); i++) {
            ASSERT_OK(bp_blob_get_blocklet(b, i, log, row));
            EXPECT_TRUE(reads_back(bp_blob_blocklet_get_cluster(row), written[i])) << "row " << i;
        }
        bp_blob_blocklet_destroy(row);
        bp_blob_destroy(b, log);
    }

    std::map<int, Rows> model = {
        {1, {{1, 0}, {1, 1}, {2, 3}, {0, 7}}},
        {2, {{2, 3}, {3, 5}, {1, 1}}},
        {3, {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}}},
    };
    bp_access_t *access = nullptr;
    ml_observe *observe = nullptr;
    Holder run_holder, store_holder, late_holder;
};

struct RunCase {
    const char *name;
    int64_t threads;
    int64_t per_pass;
    bool skip;
    bool listed;
};

class LiberateRuns : public Liberate, public ::testing::WithParamInterface<RunCase> {};

TEST_P(LiberateRuns, FreeExactlyWhatNoBlobHolds) {
    const RunCase &k = GetParam();
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, k.threads);
    bp_settings_set_integer(settings, BP_SETTINGS_LIBERATE_CLUSTER_COUNT, k.per_pass);
    build();
    const std::vector<uint32_t> all = {5, 3, 1, 4, 2, 3};
    ASSERT_EQ(liberate(k.listed ? &all : nullptr, k.skip), "");
    expect_model(k.skip);
    EXPECT_EQ(bp_blockpool_get_blocklet_filter(bp), nullptr);
    // Cluster 5, which no BLOB holds, is emptied.
    if (!k.skip) {
        EXPECT_EQ(slot_count(5), 0u);
    }
    // A second run finds nothing more to free.
    ASSERT_EQ(liberate(), "");
    expect_model(k.skip);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiberateRuns,
                         ::testing::Values(RunCase{"OnePassOneThread", 1, 100000, false, false},
                                           RunCase{"PassesOfTwoFourThreads", 4, 2, false, false},
                                           RunCase{"ListedPassesOfOneTwoThreads", 2, 1, false, true},
                                           RunCase{"CountsOnly", 2, 100000, true, false}),
                         [](const ::testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

TEST_F(Liberate, StatusCountsThePassesOfARun) {
    bp_settings_set_integer(settings, BP_SETTINGS_LIBERATE_CLUSTER_COUNT, 2);
    build();
    const std::vector<uint32_t> list = {1, 2, 3, 4, 5};
    bp_liberate_t *l = bp_liberate_create();
    const bp_liberate_context_t c = liberate_context();
    ASSERT_OK(bp_liberate_start(l, &c, log, statistics, list.data(), list.size(), false));
    ASSERT_OK(bp_liberate_wait(l));
    bp_liberate_status_t s{};
    bp_liberate_get_status(l, &s);
    EXPECT_EQ(s.state, BP_LIBERATE_IDLE);
    EXPECT_EQ(s.clusters_per_pass, 2u);
    EXPECT_EQ(s.clusters_total, 5u);
    EXPECT_EQ(s.clusters_processed, 5u);
    EXPECT_EQ(s.passes, 3u);
    EXPECT_EQ(s.blobs_in_pool, 3u);
    EXPECT_EQ(s.blobs_processed, 3u);
    bp_liberate_destroy(l);
}

TEST_F(Liberate, PassesAreDescribedAsPassOfPasses) {
    bp_settings_set_integer(settings, BP_SETTINGS_LIBERATE_CLUSTER_COUNT, 2);
    build();
    std::set<std::string> seen;
    // Each phase's progress logs its description when it starts.
    const std::vector<uint32_t> list = {1, 2, 3, 4, 5};
    ASSERT_EQ(liberate(&list), "");
    ASSERT_EQ(liberate(), "");
    for (const std::string &line : lines_now())
        for (const char *d : {"Verify holds array [1,3]: Updating holds", "Verify holds array [2,3]: Updating holds",
                              "Verify holds array [3,3]: Updating holds", "Verify holds all [1,3]: Building filters",
                              "Verify holds all [3,3]: Updating holds"})
            if (line.find(d) != std::string::npos) seen.insert(d);
    EXPECT_EQ(seen.size(), 5u);
}

TEST_F(Liberate, BadClusterListsAreRefusedBeforeTheRun) {
    build();
    struct Case {
        std::vector<uint32_t> list;
        const char *text;
    };
    const Case cases[] = {
        {{2, 0, 3}, "0 is not a valid cluster number. Cluster numbers start at 1."},
        {{1, 99}, "99 is not a valid cluster number. The highest cluster number in the blockpool is 5."},
    };
    for (const Case &k : cases) {
        int32_t code = 0;
        EXPECT_NE(liberate(&k.list, false, &code).find(k.text), std::string::npos) << k.text;
        EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(counts(5), std::vector<int64_t>(SLOTS, 1));
    }
    // Duplicates are merged: a list naming cluster 5 twice frees it once.
    const std::vector<uint32_t> twice = {5, 5};
    ASSERT_EQ(liberate(&twice), "");
    EXPECT_EQ(slot_count(5), 0u);
    EXPECT_EQ(counts(1), std::vector<int64_t>(SLOTS, 1));
    // A pool that keeps reference counts is refused.
    bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, 1);
    int32_t code = 0;
    EXPECT_NE(liberate(nullptr, false, &code).find("reference counts are enabled"), std::string::npos);
    EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
}

TEST_F(Liberate, CancelInTheFilterPhaseChangesNoCluster) {
    build();
    bp_liberate_t *l = bp_liberate_create();
    static bp_liberate_t *running = nullptr;
    running = l;
    // The first BLOB added cancels the run.
    ml_failure_point_set_handler([](uint64_t *, const char *name) {
        if (std::string(name) == "LIBERATE_FILTER_BLOB") bp_liberate_cancel(running);
        return false;
    });
    const bp_liberate_context_t c = liberate_context();
    ASSERT_OK(bp_liberate_start(l, &c, log, statistics, nullptr, 0, false));
    int32_t code = 0;
    EXPECT_EQ(take(bp_liberate_wait(l), &code), "Liberate cancelled by user.\n");
    EXPECT_EQ(code, BP_ERROR_CANCELLED);
    bp_liberate_destroy(l);
    test_failure_points::disarm();
    for (uint32_t n = 1; n <= CLUSTERS; n++) EXPECT_EQ(counts(n), std::vector<int64_t>(SLOTS, 1)) << n;
}

TEST_F(Liberate, DamagedBlobEndsThePassWithNothingFreed) {
    // Two rows per stored chunk of a blocklet list.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, 64);
    model[4] = {{5, 0}, {5, 1}, {5, 2}, {5, 3}};
    build();
    close_all();
    // Damage the chunk of rows 2 and 3 of BLOB 4.
    const std::vector<uint8_t> h = hash(5, 2);
    ASSERT_GE(verify_test::flip_everywhere(blobs, std::vector<uint8_t>(h.begin(), h.begin() + 8)), 1);
    open_all();
    int32_t code = 0;
    const std::string e = liberate(nullptr, false, &code);
    EXPECT_NE(e.find("could not be read whole"), std::string::npos) << e;
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    // Blocklets 5/2 and 5/3 are held by the unreadable rest of the list.
    for (uint32_t n = 1; n <= CLUSTERS; n++) EXPECT_EQ(counts(n), std::vector<int64_t>(SLOTS, 1)) << n;
    EXPECT_TRUE(reads_back(5, data_of(5, 3)));
}

TEST_F(Liberate, StoresBeforeAndDuringTheRunKeepTheirData) {
    build();
    // Store 6 began before the run: it holds blocklets 1/2 and 2/0, which no
    // stored BLOB holds, and new data.
    Store early;
    store_begin(&early, &store_holder);
    store_write(&early, data_of(1, 2));
    store_write(&early, cluster_test::noise(DATA, 9001));
    // The run waits for it (it can only install its filter while no store
    // runs); store 7 begins while the run builds its filter.
    std::mutex m;
    std::condition_variable cv;
    bool filtering = false, late_written = false;
    // The first filter thread at the point (of the several that reach it,
    // at once on a loaded machine) holds the run.
    static std::function<void()> hook;
    static std::atomic<bool> taken;
    hook = [&] {
        std::unique_lock<std::mutex> g(m);
        filtering = true;
        cv.notify_all();
        cv.wait(g, [&] { return late_written; });
    };
    taken = false;
    ml_failure_point_set_handler([](uint64_t *, const char *name) {
        if (std::string(name) == "LIBERATE_FILTER_BLOB" && !taken.exchange(true)) hook();
        return false;
    });
    std::string result = "not run";
    std::thread run([&] { result = liberate(); });
    store_write(&early, data_of(2, 0));
    store_end(&early, 6);
    Store late;
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return filtering; });
    }
    store_begin(&late, &late_holder);
    store_write(&late, data_of(3, 0));
    store_write(&late, cluster_test::noise(DATA, 9002));
    store_write(&late, data_of(3, 1));
    {
        std::lock_guard<std::mutex> g(m);
        late_written = true;
        cv.notify_all();
    }
    // The run's passes end and it removes its filter; it frees the filter
    // only after this store, which still notes rows in it, has ended.
    while (bp_blockpool_get_blocklet_filter(bp) != nullptr) std::this_thread::yield();
    store_write(&late, data_of(4, 0));
    store_end(&late, 7);
    run.join();
    ASSERT_EQ(result, "");
    test_failure_points::disarm();
    expect_reads_back(6, early.written);
    expect_reads_back(7, late.written);
    model[6] = {{1, 2}, {2, 0}};
    model[7] = {{3, 0}, {3, 1}, {4, 0}};
    // (The run skipped the cluster the late store held checked out.) A run
    // with no store beside it frees exactly the rest.
    ASSERT_EQ(liberate(), "");
    expect_model();
    expect_reads_back(6, early.written);
    expect_reads_back(7, late.written);
}

TEST_F(Liberate, KilledRunsLeaveHeldDataAndARerunFinishes) {
    namespace fs = std::filesystem;
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_LIBERATE_FLUSH_COUNT, 2);
    build();
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto check = [&] {
        open_all();
        for (uint32_t n = 1; n <= CLUSTERS; n++)
            for (uint32_t i = 0; i < SLOTS; i++)
                if (held(n, i)) {
                    EXPECT_TRUE(reads_back(n, data_of(n, i))) << n << "/" << i;
                }
        ASSERT_EQ(liberate(), "");
        expect_model(false, false);
        close_all();
    };
    // Killed at the cluster updates: before each, and before each compaction.
    for (const char *point : {"LIBERATE_UPDATE_CLUSTER", "LIBERATE_COMPACT_CLUSTER"}) {
        for (uint64_t k : {1, 4}) {
            SCOPED_TRACE(std::string(point) + " " + std::to_string(k));
            restore();
            disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &) {
                open_all();
                test_failure_points::arm(point, k, ML_FAILURE_POINT_KILL);
                if (!liberate().empty()) _exit(3);
                close_all();
            });
            ASSERT_TRUE(run.killed) << "exit " << run.exit_code;
            check();
        }
    }
    // Killed before calls of the file layer (a sample by default).
    auto work = [&](const disk_test::Report &report) {
        open_all();
        if (!liberate().empty()) _exit(3);
        report(1);
        close_all();
    };
    restore();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 6);
    ASSERT_FALSE(points.empty());
    for (const disk_test::KillPoint &point : points) {
        SCOPED_TRACE(std::to_string(point.at) + (point.tear ? " torn" : ""));
        restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << "exit " << run.exit_code;
        check();
    }
    open_all();
}

}  // namespace
