// Online reference-count verification on a disk-backed pool with a real
// work queue and access object: rebuilt counts that a following offline
// verification finds nothing to fix in, presence counting, a cluster list
// (refused lists, clusters outside it not counted again), a close during
// rebuilding and a closing queue leaving "Rebuilding references" for a
// resume, a damaged BLOB keeping the phase until it is deleted, the
// "Verifying cluster table" resume, a store during rebuilding that reads
// back byte for byte, and runs killed in each phase that a resume brings
// to the same counts.
#include "blockpool/store/maint/bp_verify_references_online.h"

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/maint/bp_verify_phases_test_util.h"
#include "blockpool/store/maint/bp_verify_references.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;
using verify_test::PhaseFixture;
namespace fs = std::filesystem;

class Rcvol : public PhaseFixture {
protected:
    void SetUp() override {
        PhaseFixture::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT, 1);
        ASSERT_OK(bp_access_create(&access, log));
        states_file = pool + "/admin/states";
        ASSERT_OK(bp_states_write(states, statistics, log, states_file.c_str(), true));
    }
    void TearDown() override {
        stop_queue();
        if (access != nullptr) bp_access_destroy(access);
        test_failure_points::disarm();
        PhaseFixture::TearDown();
    }
    void start_queue(int64_t threads = 1) {
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, threads);
        ASSERT_OK(bp_work_queue_create(settings, statistics, log, &queue));
        workers = threads != 0;
    }
    // A close: what is queued is cancelled, then the queue goes.
    void stop_queue() {
        if (queue == nullptr) return;
        bp_work_queue_terminate(queue, log);
        bp_work_queue_destroy(queue);
        queue = nullptr;
    }
    static ml_error_stack *commit(void *user, ml_log *l) {
        Rcvol *t = static_cast<Rcvol *>(user);
        return bp_states_write(t->states, t->statistics, l, t->states_file.c_str(), true);
    }
    bp_verify_references_online_context_t rcvol_context() {
        return {bp, tree, cache, index, access, queue, nullptr, commit, this};
    }
    // Starts RCVOL and, when a job was queued, waits until it has finished.
    std::string run_rcvol(const std::vector<uint32_t> *list = nullptr, int32_t *code = nullptr) {
        if (queue == nullptr) start_queue();
        const bp_verify_references_online_context_t c = rcvol_context();
        uint64_t job = 0;
        std::string e = take(bp_verify_references_online_start(&c, log, statistics, list ? list->data() : nullptr,
                                                               list ? list->size() : 0, true, &job),
                             code);
        if (job != 0 && workers) bp_work_queue_wait_for_job(queue, job, log);
        stop_queue();  // the finish has run once the queue is gone
        return e;
    }
    int64_t phase() { return bp_states_get(states, BP_STATES_RCVOL_PHASE); }
    // What an offline verification still finds wrong (orphans/high/low/missing).
    std::string rcv_findings() {
        bp_verify_references_totals_t t{};
        std::string e = take(bp_verify_references(&context, log, true, nullptr, 0, &t));
        if (!e.empty()) return e;
        return std::to_string(t.orphans) + "/" + std::to_string(t.high) + "/" + std::to_string(t.low) + "/" +
               std::to_string(t.missing);
    }
    // Three clusters with wrong counts; BLOBs over them, one holding a
    // blocklet twice, and an unreferenced blocklet in each cluster.
    void build_pool() {
        fill_cluster(1, 7, 4);
        fill_cluster(2, 0, 4);
        fill_cluster(3, 1, 4);
        store_refs(1, {{1, 0}, {2, 0}, {3, 0}, {1, 0}});
        store_refs(2, {{1, 1}, {2, 1}}, 1, 3);
        store_refs(3, {{2, 2}, {3, 1}, {3, 2}});
        store_refs(4, {{1, 2}});
        store_refs(5, {{3, 0}});
    }
    const std::vector<std::vector<int64_t>> WANT = {{2, 3, 1, 0}, {1, 3, 1, 0}, {2, 1, 1, 0}};
    std::vector<std::vector<int64_t>> all_counts() { return {counts(1, 4), counts(2, 4), counts(3, 4)}; }

    bp_access_t *access = nullptr;
    bp_work_queue_t *queue = nullptr;
    bool workers = false;
    std::string states_file;
};

TEST_F(Rcvol, RebuildsCountsOfferingOfflineVerificationNothingToFix) {
    build_pool();
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 1);
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(all_counts(), WANT);
    EXPECT_EQ(bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT), 0);
    EXPECT_EQ(bp_states_get(states, BP_STATES_COMPACT_DISABLED), 0);
    // Every BLOB has its references back; no slot keeps the mark once the
    // cluster is read again.
    for (int t = 1; t <= 5; t++) EXPECT_EQ(blob_flags(t) & BP_BLOB_FLAG_REFERENCES_REQUIRED, 0u) << t;
    EXPECT_EQ(slot_flags(1, 3) & BP_CLUSTER_BLOCKLET_RCVOL, 0u);
    EXPECT_EQ(rcv_findings(), "0/0/0/0");
    EXPECT_EQ(count_lines("Verifying blocklet reference counts online - job number 1."), 1);
    EXPECT_EQ(count_lines("RCVOL has not completed"), 0);
    // The states reached the disk.
    bp_states_t *read = bp_states_create();
    ASSERT_OK(bp_states_read(read, statistics, log, states_file.c_str(), true));
    EXPECT_EQ(bp_states_get(read, BP_STATES_RCVOL_PHASE), int64_t(BP_RCVOL_PHASE_IDLE));
    bp_states_destroy(read);
}

TEST_F(Rcvol, SeveralQueueWorkersRebuildTheSameCounts) {
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE, 1);
    build_pool();
    start_queue(3);
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(all_counts(), WANT);
}

TEST_F(Rcvol, PresenceCountingSetsOneWhateverTheReferences) {
    bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, 0);
    build_pool();
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(all_counts(), (std::vector<std::vector<int64_t>>{{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}}));
    EXPECT_EQ(rcv_findings(), "0/0/0/0");
}

TEST_F(Rcvol, BadListsAreRefusedBeforeAnythingChanges) {
    build_pool();
    struct Case {
        std::vector<uint32_t> list;
        const char *text;
    };
    const Case cases[] = {
        {{4, 0}, "4 is not a valid cluster number. The highest cluster number in the blockpool is 3."},
        {{2, 0}, "0 is not a valid cluster number. Cluster numbers start at 1."},
    };
    for (const Case &k : cases) {
        int32_t code = 0;
        EXPECT_NE(run_rcvol(&k.list, &code).find(k.text), std::string::npos) << k.text;
        EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    }
    // A partial run needs sound counts elsewhere.
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    const std::vector<uint32_t> one{1};
    EXPECT_NE(run_rcvol(&one).find("Full RCVOL is needed if reference counts are suspect."), std::string::npos);
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(blob_flags(1) & BP_BLOB_FLAG_REFERENCES_REQUIRED, 0u);
}

TEST_F(Rcvol, ListedClustersAloneAreRebuilt) {
    build_pool();
    const std::vector<uint32_t> list{2};
    ASSERT_EQ(run_rcvol(&list), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    // Cluster 2 is right; clusters 1 and 3 keep what they had, BLOB 1's
    // rows there are not counted again.
    EXPECT_EQ(all_counts(), (std::vector<std::vector<int64_t>>{{7, 7, 7, 7}, {1, 3, 1, 0}, {1, 1, 1, 1}}));
}

TEST_F(Rcvol, CloseDuringRebuildingLeavesThePhaseAndAResumeEndsIt) {
    build_pool();
    // A queue without workers: the item is queued and cancelled by the close.
    start_queue(0);
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_REBUILDING_REFERENCES));
    EXPECT_EQ(count_lines("RCVOL has not completed rebuilding reference counts. It can be resumed using "
                          "\"blockpool verify +Dblocklet_references_online +R\"."),
              1);
    EXPECT_TRUE(bp_verify_references_online_is_preparing_or_rebuilding(states));
    // Marked slots are at 0 and kept so through a reread.
    EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_NE(slot_flags(1, 0) & BP_CLUSTER_BLOCKLET_RCVOL, 0u);
    // A closing pool's queue answers 10017 and changes nothing.
    start_queue(1);
    bp_work_queue_terminate(queue, log);
    const bp_verify_references_online_context_t c = rcvol_context();
    int32_t code = 0;
    EXPECT_NE(take(bp_verify_references_online_start(&c, log, statistics, nullptr, 0, true, nullptr), &code)
                  .find("The Blockpool is closing."),
              std::string::npos);
    EXPECT_EQ(code, BP_ERROR_CANCELLED);
    bp_work_queue_destroy(queue);
    queue = nullptr;
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_REBUILDING_REFERENCES));
    // A list is refused on resumption.
    const std::vector<uint32_t> one{1};
    EXPECT_NE(run_rcvol(&one).find("Cluster list not allowed when resuming RCVOL."), std::string::npos);
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(all_counts(), WANT);
}

TEST_F(Rcvol, StartWhileVerifyingTheTableRunsOnlyThatVerify) {
    build_pool();
    bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{7, 7, 7, 7}));
}

// Flips the first byte of every copy of the bytes in the files under dir.
int flip_everywhere(const std::string &dir, const std::vector<uint8_t> &bytes) {
    int flipped = 0;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        bool changed = false;
        for (size_t i = 0; i + bytes.size() <= data.size(); i++) {
            if (memcmp(data.data() + i, bytes.data(), bytes.size()) != 0) continue;
            data[i] = char(data[i] ^ 0x5A);
            changed = true;
            flipped++;
        }
        if (changed) {
            std::ofstream out(e.path(), std::ios::binary | std::ios::trunc);
            out.write(data.data(), std::streamsize(data.size()));
        }
    }
    return flipped;
}

TEST_F(Rcvol, DamagedBlobKeepsItsMarkAndThePhase) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, 64);
    build_pool();
    store_refs(7, {{2, 3}, {1, 3}, {2, 3}, {3, 3}});
    close_all();
    // Damage the chunk of rows 2 and 3 of BLOB 7.
    const std::vector<uint8_t> h = hash(3, 3);
    ASSERT_GE(flip_everywhere(blobs, std::vector<uint8_t>(h.begin(), h.begin() + 8)), 1);
    open_all();
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_REBUILDING_REFERENCES));
    EXPECT_EQ(blob_flags(7) & (BP_BLOB_FLAG_REFERENCES_REQUIRED | BP_BLOB_FLAG_POSSIBLY_CORRUPT),
              uint32_t(BP_BLOB_FLAG_REFERENCES_REQUIRED | BP_BLOB_FLAG_POSSIBLY_CORRUPT));
    EXPECT_EQ(count_lines("has a damaged blocklet list; its references stay required."), 1);
    EXPECT_EQ(count_lines("RCVOL has not completed rebuilding reference counts."), 1);
    // Marks stay, so compaction leaves the clusters alone.
    EXPECT_TRUE(bp_verify_references_online_is_preparing_or_rebuilding(states));
    EXPECT_NE(slot_flags(3, 3) & BP_CLUSTER_BLOCKLET_RCVOL, 0u);
    // The others are rebuilt.
    EXPECT_EQ(counts(1, 4)[0], 2);
    // Once the BLOB is deleted a resume ends it; what its readable rows
    // added stays (too high, never too low) for an offline verification.
    const std::vector<uint8_t> tag = tag_of(7);
    bp_delete_context_t dc{};
    dc.blockpool = bp;
    dc.tree = tree;
    dc.index = index;
    dc.view = view;
    const bp_delete_request_t request{tag.data(), 0, 1, 1};
    take(bp_delete_blob_all(&dc, log, &request, nullptr));
    ASSERT_OK(bp_cluster_view_flush(view, log));
    ASSERT_EQ(blob_flags(7), ~0u);
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{2, 3, 1, 1}));
    EXPECT_EQ(rcv_findings(), "2/0/0/0");
}

TEST_F(Rcvol, StoreDuringRebuildingIsCountedOnceAndReadsBack) {
    build_pool();
    start_queue(0);
    ASSERT_EQ(run_rcvol(), "");
    ASSERT_EQ(phase(), int64_t(BP_RCVOL_PHASE_REBUILDING_REFERENCES));
    // A store while rebuilding: a new cluster, and a duplicate of a marked
    // slot whose count the store raises itself.
    fill_cluster(4, 1, 2);
    store_refs(8, {{4, 0}, {4, 1}, {1, 3}});
    {
        bp_cluster_t *c = get(1, 0);
        ASSERT_NE(c, nullptr);
        const int64_t s = bp_cluster_find_blocklet(c, hash(1, 3).data());
        ASSERT_GE(s, 0);
        bp_cluster_increment_reference_count(c, statistics, log, uint32_t(s), 1);
        bp_cluster_set_modified(c, 0x02);
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        settle({1});
    }
    ASSERT_EQ(run_rcvol(), "");
    EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{2, 3, 1, 1}));
    EXPECT_EQ(counts(4, 2), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(rcv_findings(), "0/0/0/0");
    for (auto [n, i] : std::vector<std::pair<uint32_t, uint32_t>>{{4, 0}, {4, 1}, {1, 3}}) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        const int64_t s = bp_cluster_find_blocklet(c, hash(n, i).data());
        ASSERT_GE(s, 0);
        std::vector<uint8_t> data(verify_test::DATA + 64);
        uint32_t got = 0;
        bp_cluster_context_t *cc = bp_cluster_context_create(settings);
        EXPECT_OK(bp_cluster_get_blocklet_data(c, log, cc, uint32_t(s), data.data(), data.size(), &got));
        bp_cluster_context_destroy(cc);
        data.resize(got);
        EXPECT_EQ(data, data_of(n, i)) << n << "/" << i;
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
    }
}

struct KillCase {
    const char *point;
    uint64_t hits;                // queries of the point in one uninterrupted run
    std::vector<uint64_t> sample;  // the hits tried unless the full loop is asked for
    bool exact;                   // killed before anything of its BLOB was written
};

TEST_F(Rcvol, KilledInEachPhaseAResumeEndsIdleWithCountsRcvAccepts) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    build_pool();
    close_all();
    disk_test::TempDir saved;
    fs::copy(pool, saved.dir, fs::copy_options::recursive);
    auto restore = [&] {
        for (const auto &e : fs::directory_iterator(pool)) fs::remove_all(e.path());
        fs::copy(saved.dir, pool, fs::copy_options::recursive);
    };
    // Preparation: 3 clusters, then 5 BLOBs; rebuilding: 5 BLOBs.
    const KillCase cases[] = {
        {"VERIFY_REFERENCES_ONLINE_PREPARE", 8, {2, 4, 8}, true},
        {"VERIFY_REFERENCES_ONLINE_BATCH", 5, {1, 4}, true},
        {"VERIFY_REFERENCES_ONLINE_MARK", 5, {3}, false},
    };
    for (const KillCase &k : cases) {
        std::vector<uint64_t> hits = k.sample;
        if (disk_test::full_kill_loop()) {
            hits.clear();
            for (uint64_t h = 1; h <= k.hits; h++) hits.push_back(h);
        }
        for (uint64_t hit : hits) {
            SCOPED_TRACE(std::string(k.point) + " " + std::to_string(hit));
            restore();
            disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &) {
                test_failure_points::arm(k.point, hit, ML_FAILURE_POINT_KILL);
                open_all();
                run_rcvol();
                _exit(0);
            });
            ASSERT_TRUE(run.killed);
            ASSERT_OK(bp_states_read(states, statistics, log, states_file.c_str(), true));
            EXPECT_NE(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
            open_all();
            clear_lines();
            ASSERT_EQ(run_rcvol(), "");
            EXPECT_EQ(phase(), int64_t(BP_RCVOL_PHASE_IDLE));
            const std::vector<std::vector<int64_t>> got = all_counts();
            if (k.exact) {
                EXPECT_EQ(got, WANT);
                EXPECT_EQ(rcv_findings(), "0/0/0/0");
            } else {
                // The BLOB in flight may be counted twice: never fewer.
                for (size_t n = 0; n < got.size(); n++)
                    for (size_t i = 0; i < got[n].size(); i++) EXPECT_GE(got[n][i], WANT[n][i]) << n << "/" << i;
                const std::string found = rcv_findings();
                EXPECT_EQ(found.substr(0, 2), "0/");
                EXPECT_EQ(found.substr(found.size() - 4), "/0/0");
            }
            close_all();
        }
    }
    open_all();
}

TEST_F(Rcvol, PhaseNames) {
    EXPECT_STREQ(bp_verify_references_online_phase_name(BP_RCVOL_PHASE_IDLE), "Idle");
    EXPECT_STREQ(bp_verify_references_online_phase_name(BP_RCVOL_PHASE_PREPARING_POOL), "Preparing pool");
    EXPECT_STREQ(bp_verify_references_online_phase_name(BP_RCVOL_PHASE_REBUILDING_REFERENCES),
                 "Rebuilding references");
    EXPECT_STREQ(bp_verify_references_online_phase_name(BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE),
                 "Verifying cluster table");
    EXPECT_STREQ(bp_verify_references_online_phase_name(5), "Unknown");
    EXPECT_TRUE(bp_verify_references_online_phase_is_preparing_or_rebuilding(BP_RCVOL_PHASE_PREPARING_POOL));
    EXPECT_FALSE(bp_verify_references_online_phase_is_preparing_or_rebuilding(BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE));
}

}  // namespace
