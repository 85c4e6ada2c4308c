// The verify operation on a disk-backed pool (real clusters, index and BLOB
// tree, the pool's access control and an observation set): which phases
// each action mask runs with its depth lines and status items, refusals
// made before any phase, a second verify refused as busy, cancellation,
// a bounded wait for access, damage found, repaired and reported (and
// named in the run's findings) through the whole operation, the wait for a
// BLOB sub-tree's repair, and the recovery's repair of damaged BLOBs.
#include "blockpool/store/maint/bp_verify_operation.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <type_traits>
#include <thread>

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_repair.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/maint/bp_verify_phases_test_util.h"
#include "blockpool/store/maint/bp_verify_statistics.h"
#include "blockpool/store/maint/bp_verify_work_items.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/test_wait.h"

namespace {

using disk_test::take;
using verify_test::SLOTS;

class VerifyOperation : public verify_test::PhaseFixture {
protected:
    void SetUp() override {
        PhaseFixture::SetUp();
        ASSERT_OK(bp_access_create(&bp->access, log));
        ASSERT_OK(ml_observe_create(&observe));
        context.observe = observe;
        ml_log_set_callback(log, collect_safely, this);
        // Two clusters, every blocklet referenced once by one of two BLOBs.
        for (uint32_t n : {1u, 2u}) fill_cluster(n, 1);
        for (uint32_t n : {1u, 2u}) {
            std::vector<std::pair<uint32_t, uint32_t>> rows;
            for (uint32_t i = 0; i < SLOTS; i++) rows.push_back({n, i});
            store_refs(int(n), rows);
        }
    }
    void TearDown() override {
        bp_access_destroy(bp->access);
        bp->access = nullptr;
        ml_observe_destroy(observe);
        PhaseFixture::TearDown();
    }
    // Log lines from every thread; at each depth line the status values the
    // observation set shows at that moment.
    static void collect_safely(void *c, uint32_t level, const char *, const char *, const char *, const char *, int,
                               const char *message) {
        auto *t = static_cast<VerifyOperation *>(c);
        t->add_line(std::to_string(level) + " " + message);
        std::lock_guard<std::mutex> g(t->mutex);
        if (t->capture && strstr(message, "Verifying depth") != nullptr) {
            ml_observe_refresh(t->observe);
            ml_observe *o = t->observe;
            t->seen.push_back(value_of(o, "Verify Depth") + " | " + value_of(o, "Verification Completed") + " | " +
                              value_of(o, "Currently Verifying") + " | " + value_of(o, "Verification Pending") +
                              " | " + value_of(o, "Verify Status"));
        }
    }
    static std::string value_of(ml_observe *o, const char *d) {
        ml_observe_value v{};
        ml_observe_get(o, d, 0, &v);
        return v.value;
    }
    int64_t phases() { return bp_statistics_get(statistics, bp_statistics_find_by_name("BP_STAT_OP_VERIFY_COUNT")); }
    std::string run(uint32_t actions, int32_t *status, int32_t *code = nullptr, const uint32_t *list = nullptr,
                    size_t count = 0) {
        clear_lines();
        {
            std::lock_guard<std::mutex> g(mutex);
            seen.clear();
        }
        // As a verify that tells its findings: it takes the repairs to tell.
        return take(bp_verify(&context, log, actions, false, list, count, status, &found, true), code);
    }
    int logged(const std::string &part) { return count_lines(part); }
    bool requested() { return bp_cluster_table_is_verify_requested(bp_cluster_cache_get_cluster_table(cache)); }
    // A work queue of one worker, attached to the tree as the pool's, for
    // the repairs a test holds on it; NULL when it could not be made.
    bp_work_queue_t *attach_repair_queue(ml_log *queue_log) {
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
        bp_work_queue_t *queue = nullptr;
        EXPECT_OK(bp_work_queue_create(settings, statistics, queue_log, &queue));
        if (queue == nullptr) return nullptr;
        bp->component_state[BP_COMPONENT_WORK_QUEUE] = queue;
        bp_blob_tree_attach_work_queue(tree, queue, queue_log);
        return queue;
    }
    void detach_repair_queue(bp_work_queue_t *queue, ml_log *queue_log) {
        bp_blob_tree_detach_work_queue(tree);
        bp_work_queue_terminate(queue, queue_log);
        bp_work_queue_destroy(queue);
        bp->component_state[BP_COMPONENT_WORK_QUEUE] = nullptr;
    }

    ml_observe *observe = nullptr;
    bp_verify_findings_t found;  // of the last run
    // Read the observation set at depth lines (inside the log's lock: only
    // where the depth lines come between phases, no other thread running).
    // The lines themselves are the base fixture's, under its own mutex.
    bool capture = false;
    std::mutex mutex;  // capture and seen
    std::vector<std::string> seen;
};

TEST_F(VerifyOperation, ActionsRunTheirPhasesByMaskAndDepth) {
    struct Case {
        uint32_t actions;
        int64_t phases;       // phases counted
        const char *depths;   // the depth lines, in order
        int32_t code;         // error of the run
    };
    const Case cases[] = {
        {0, 0, "", 0},
        {0x10, 1, "", 0},
        {0x20, 1, "", 0},
        // Index cluster references and blocklet references run only alone
        // or as part of the full depth.
        {0x30, 0, "", 0},
        {71, 3, "Data ", 0},
        {79, 4, "Data Index ", 0},
        {127, 6, "Data Index Full ", 0},
        {0x800, 0, "", 0},
        // Repopulation refuses an index that holds entries.
        {0x200, 1, "", BP_ERROR_UNSUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.actions);
        bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
        bp_cluster_cache_get_cluster_table(cache)->verify_requested = true;
        const int64_t before = phases();
        int32_t status = -1, code = 0;
        const std::string e = run(c.actions, &status, &code);
        EXPECT_EQ(code, c.code) << e;
        EXPECT_EQ(phases() - before, c.phases);
        std::string depths;
        for (const char *d : {"Data", "Index", "Full"})
            if (count_lines(std::string("5 Verifying depth ") + d + "...") == 1) depths += std::string(d) + " ";
        EXPECT_EQ(depths, c.depths);
        // Only a successful run clears the unclean state and the table's
        // request; the status values are gone afterwards either way.
        EXPECT_EQ(bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN), c.code == 0 ? 0 : 1);
        EXPECT_EQ(requested(), c.code != 0);
        EXPECT_EQ(count_lines("5 Verify complete."), c.code == 0 ? 1 : 0);
        EXPECT_EQ(count_lines("6 Verify failed."), c.code == 0 ? 0 : 1);
        EXPECT_EQ(status, c.code == 0 ? 0 : 2);
        if (c.code != 0) {
            EXPECT_NE(e.find("Error verifying the repository."), std::string::npos) << e;
        }
        EXPECT_EQ(ml_observe_count(observe), 0u);
    }
    // The values a client saw of the full run at each depth line.
    {
        std::lock_guard<std::mutex> g(mutex);
        capture = true;
    }
    int32_t status = -1;
    ASSERT_EQ(run(127, &status), "");
    std::lock_guard<std::mutex> g(mutex);
    const std::vector<std::string> want{
        "Unavailable |  | Initialising | Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References, "
        "Index Cluster References, Blocklet References | OK",
        "Data | Clusters, BLOB Index, BLOB Data | Statistics | Index Blocklet References, Index Cluster References, "
        "Blocklet References | OK",
        "Index | Clusters, BLOB Index, BLOB Data, Statistics | Index Blocklet References | Index Cluster References, "
        "Blocklet References | OK",
    };
    EXPECT_EQ(seen, want);
}

TEST_F(VerifyOperation, StatusItemsFollowThePhaseCode) {
    struct Case {
        uint32_t actions, phase;
        const char *completed, *current, *pending;
    };
    const Case cases[] = {
        {127, 0, "", "Initialising",
         "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References, Index Cluster References, Blocklet "
         "References"},
        {127, 32, "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References, Index Cluster References",
         "Blocklet References", ""},
        // Statistics stands for the repair that needs clusters and BLOB data.
        {0x6, 4, "BLOB Index", "BLOB Data", ""},
        // A code that names no item only moves the boundary.
        {71, 64, "Clusters, BLOB Index, BLOB Data, Statistics", "", ""},
        {0x41, 256, "Clusters", "", ""},
        {0x10000, 32, "", "", "Blocklet References Online"},
        {0x4020, 0x4000, "Blocklet References", "Blocklet References Online", ""},
        {0x800, 2048, "", "", ""},
    };
    for (const Case &c : cases) {
        const bp_verify_status_lines_t s = bp_verify_status_lines(c.actions, c.phase);
        EXPECT_EQ(s.completed, c.completed) << c.actions << " " << c.phase;
        EXPECT_EQ(s.current, c.current) << c.actions << " " << c.phase;
        EXPECT_EQ(s.pending, c.pending) << c.actions << " " << c.phase;
    }
    EXPECT_STREQ(bp_verify_action_name(0x10000), "Blocklet References Online (resume)");
    EXPECT_EQ(bp_verify_action_name(0x8000), nullptr);
    EXPECT_EQ(bp_verify_action_name(0x3), nullptr);
    EXPECT_STREQ(bp_verify_depth_name(79), "Index");
    EXPECT_EQ(bp_verify_depth_name(0x4F | 0x800), nullptr);
    EXPECT_TRUE(bp_verify_actions_valid(0x17FFF));
    EXPECT_FALSE(bp_verify_actions_valid(0x20000));
    EXPECT_TRUE(bp_verify_cluster_action_valid(0x2000));
    EXPECT_FALSE(bp_verify_cluster_action_valid(0x3000));
}

TEST_F(VerifyOperation, RequestsThatCannotBeServedAreRefusedBeforeAnyPhase) {
    const uint32_t list[] = {1};
    struct Case {
        const char *name;
        uint32_t actions;
        bool with_list;
        int64_t rcvol_phase;
        int64_t compact_disabled;
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"unknown bit", 0x20001, false, BP_RCVOL_PHASE_IDLE, 0, BP_ERROR_INVALID_ARGUMENT, "Unknown verify actions."},
        {"start and resume", 0x14001, false, BP_RCVOL_PHASE_REBUILDING_REFERENCES, 0, BP_ERROR_INVALID_ARGUMENT,
         "RCVOL"},
        {"resume with a list", 0x10001, true, BP_RCVOL_PHASE_REBUILDING_REFERENCES, 0, BP_ERROR_INVALID_ARGUMENT,
         "Cluster list not allowed when resuming RCVOL."},
        {"start while rebuilding", 0x4001, false, BP_RCVOL_PHASE_REBUILDING_REFERENCES, 0, BP_ERROR_INVALID_ARGUMENT,
         "must be resumed using the \"+R\" argument."},
        {"resume while idle", 0x10001, false, BP_RCVOL_PHASE_IDLE, 0, BP_ERROR_INVALID_ARGUMENT,
         "because it isn't rebuilding or verifying."},
        {"start limited while compaction is off", 0x4001, true, BP_RCVOL_PHASE_IDLE, 1, BP_ERROR_INVALID_ARGUMENT,
         "the compact disabled state is active"},
        {"start", 0x4001, false, BP_RCVOL_PHASE_IDLE, 0, BP_ERROR_UNSUPPORTED, "is unsupported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bp_states_set(states, BP_STATES_RCVOL_PHASE, c.rcvol_phase);
        bp_states_set(states, BP_STATES_COMPACT_DISABLED, c.compact_disabled);
        bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
        const int64_t before = phases();
        int32_t status = -1, code = 0;
        const std::string e = run(c.actions, &status, &code, c.with_list ? list : nullptr, c.with_list ? 1 : 0);
        EXPECT_EQ(code, c.code) << e;
        EXPECT_NE(e.find(c.text), std::string::npos) << e;
        EXPECT_NE(e.find("Error verifying the repository."), std::string::npos) << e;
        EXPECT_EQ(status, 2);
        EXPECT_EQ(phases(), before);
        EXPECT_EQ(bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN), 1);
        EXPECT_EQ(ml_observe_count(observe), 0u);
    }
    // A limited reference-count run while counts are in doubt.
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    int32_t status = -1, code = 0;
    const std::string e = run(0x20, &status, &code, list, 1);
    EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(e.find("blocklet reference counts are in doubt"), std::string::npos) << e;
    // The whole pool is allowed.
    EXPECT_EQ(run(0x20, &status), "");
    EXPECT_EQ(status, 0);
}

TEST_F(VerifyOperation, AnalysisPoolRefusesClusterPhases) {
    bp_settings_set_integer(settings, BP_SETTINGS_POOL_TYPE, 1);
    int32_t status = -1, code = 0;
    for (uint32_t a : {0x1u, 0x40u, 0x80u, 71u}) {
        const std::string e = run(a, &status, &code);
        EXPECT_EQ(code, BP_ERROR_UNSUPPORTED) << a;
        EXPECT_NE(e.find("Verify is unsupported on an analysis Blockpool."), std::string::npos) << e;
    }
    EXPECT_EQ(run(0x400, &status), "");
    EXPECT_EQ(status, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_POOL_TYPE, 0);
}

TEST_F(VerifyOperation, SecondVerifyIsBusy) {
    bp_access_lock_t *held = nullptr;
    ASSERT_OK(bp_access_acquire(bp->access, BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_VERIFY, true, &held));
    bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
    const int64_t before = phases();
    int32_t status = -1, code = 0;
    const std::string e = run(127, &status, &code);
    EXPECT_EQ(code, BP_ERROR_BUSY);
    EXPECT_NE(e.find("Repository verify operation is already running."), std::string::npos) << e;
    EXPECT_EQ(status, 2);
    EXPECT_EQ(phases(), before);
    EXPECT_EQ(count_lines("6 Verify failed."), 1);
    EXPECT_EQ(bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN), 1);
    bp_access_release(bp->access, held);
    EXPECT_EQ(run(127, &status), "");
    EXPECT_EQ(status, 0);
}

// A full verify needs the pool to itself for its statistics fix-up. While
// another operation (a client's BLOB retrieve, say) keeps shared access it
// waits, but only for its limit: then it fails and says why; an operation
// that ends within the limit lets it run.
TEST_F(VerifyOperation, FullVerifyWaitsForExclusiveAccessOnlyWithinItsLimit) {
    bp_access_lock_t *held = nullptr;
    ASSERT_OK(bp_access_acquire(bp->access, BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_NONE, true, &held));
    bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
    bp_verify_set_access_wait_ms(50);
    int32_t status = -1, code = 0;
    std::string e = run(127, &status, &code);
    EXPECT_EQ(code, BP_ERROR_BUSY);
    EXPECT_NE(e.find("Verify could not get exclusive access to the Blockpool within 50 ms"), std::string::npos) << e;
    EXPECT_EQ(status, 2);
    EXPECT_EQ(bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN), 1);

    // The holder lets go while the verify waits (a generous limit).
    bp_verify_set_access_wait_ms(600000);
    std::thread holder([&] {
        for (bool waiting = false; !waiting;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ml_mutex_lock(bp->access->mutex);
            waiting = bp->access->blocked_count != 0;
            ml_mutex_unlock(bp->access->mutex);
        }
        bp_access_release(bp->access, held);
    });
    e = run(127, &status, &code);
    holder.join();
    bp_verify_set_access_wait_ms(0);
    EXPECT_EQ(e, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN), 0);
}

TEST_F(VerifyOperation, CancelledRunEndsWithoutClearingTheUncleanState) {
    ml_observe_set(observe, "Cancel Transaction", "TRUE");
    bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
    int32_t status = -1, code = 0;
    const std::string e = run(127, &status, &code);
    EXPECT_EQ(code, BP_ERROR_CANCELLED) << e;
    EXPECT_NE(e.find("Error verifying the repository."), std::string::npos) << e;
    EXPECT_EQ(status, 2);
    EXPECT_EQ(count_lines("Verifying depth Index"), 0);
    EXPECT_EQ(bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN), 1);
    // Only the client's own value is left.
    EXPECT_EQ(ml_observe_count(observe), 1u);
    ml_observe_set(observe, "Cancel Transaction", "FALSE");
    EXPECT_EQ(run(127, &status), "");
    EXPECT_EQ(status, 0);
}

// One fault per row, made on a verified pool, then verify by the row's
// actions: the status, the line that reports it, what was repaired, and the
// status of a second run (damage without a good copy stays).
struct DamageCase {
    const char *name;
    uint32_t actions;
    std::function<void(VerifyOperation &)> damage;
    int32_t status;
    const char *line;
    std::function<void(VerifyOperation &)> check;  // after the first run
    int32_t again;
};

class VerifyDamage : public VerifyOperation, public ::testing::WithParamInterface<DamageCase> {
public:
    using VerifyOperation::blob_flags;
    using VerifyOperation::counts;
    using VerifyOperation::damage_header;
    using VerifyOperation::fill_cluster;
    using VerifyOperation::flip_body;
    using VerifyOperation::found;
    using VerifyOperation::hash;
    using VerifyOperation::index_add;
    using VerifyOperation::index_delete;
    using VerifyOperation::indexed;
    using VerifyOperation::log;
    using VerifyOperation::set_count;
    using VerifyOperation::statistics;
    using VerifyOperation::store_refs;
    using VerifyOperation::tag_of;
    using VerifyOperation::truncate_body;
    using VerifyOperation::view;
};

TEST_P(VerifyDamage, FoundRepairedAndReported) {
    const DamageCase &c = GetParam();
    int32_t status = -1;
    ASSERT_EQ(run(127, &status), "");
    ASSERT_EQ(status, 0);
    c.damage(*this);
    ASSERT_EQ(run(c.actions, &status), "");
    EXPECT_EQ(status, c.status);
    EXPECT_GE(count_lines(c.line), 1) << c.line;
    // The run names the damaged BLOBs exactly when it says it found damage.
    EXPECT_EQ(found.blobs != 0, c.status == BP_VERIFY_STATUS_CORRUPT);
    EXPECT_EQ(found.blob_tags.size(), found.blobs);
    // Every cluster the run logs as corrupt or rebuilt is named in what it
    // prints, repaired or not.
    const std::string printed = bp_verify_findings_text(found);
    const std::regex said("Cluster (header )?([0-9]+) (contains corrupt data|was reconstructed|was partially)");
    int named = 0;
    for (const std::string &l : lines_now()) {
        std::smatch m;
        if (!std::regex_search(l, m, said)) continue;
        named++;
        EXPECT_NE(printed.find("  Cluster " + m[2].str() + "\n"), std::string::npos) << l << "\n" << printed;
    }
    EXPECT_EQ(named != 0, std::string(c.line).find(" contains corrupt data") != std::string::npos ||
                              std::string(c.line).find(" was reconstructed") != std::string::npos);
    c.check(*this);
    ASSERT_EQ(run(c.actions, &status), "");
    EXPECT_EQ(status, c.again);
}

constexpr uint32_t FAST_DATA = 0x80 | 0x4;  // clusters without decompression, BLOB data

uint32_t first_verified_counter() { return bp_verify_statistics_counter(0); }
std::string counter_name(uint32_t n) {
    char name[BP_STATISTICS_NAME_SIZE];
    bp_statistics_get_name(n, name);
    return name;
}

const DamageCase DAMAGE_CASES[] = {
    {"FlippedBodyByteDecompressing", 127, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).flip_body(1, 1); },
     1, "1 contains corrupt data",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         EXPECT_NE(d.blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
         EXPECT_EQ(d.blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
         // What the run found: BLOB 1, cluster 1 and its damaged blocklet.
         const std::vector<uint8_t> tag = d.tag_of(1);
         EXPECT_EQ(d.found.blob_tags, std::vector<std::string>{bp_verify_tag_text(tag.data(), tag.size())});
         EXPECT_EQ(d.found.cluster_numbers, std::vector<uint32_t>{1});
         EXPECT_EQ(d.found.clusters, 1u);
         EXPECT_GE(d.found.blocklets, 1u);
         EXPECT_NE(bp_verify_findings_text(d.found).find("Damaged BLOBs: 1\n  BLOB " +
                                                         bp_verify_tag_text(tag.data(), tag.size()) +
                                                         "\nDamaged clusters: 1\n  Cluster 1\nDamaged blocklets: "),
                   std::string::npos)
             << bp_verify_findings_text(d.found);
     },
     1},
    {"FlippedBodyByteFast", FAST_DATA, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).flip_body(2, 3); }, 1,
     "2 contains corrupt data",
     [](VerifyOperation &f) {
         EXPECT_NE(static_cast<VerifyDamage &>(f).blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
     },
     1},
    {"TruncatedBody", 127, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).truncate_body(2, 64); }, 1,
     "2 contains corrupt data, cluster body size 64",
     [](VerifyOperation &f) {
         EXPECT_NE(static_cast<VerifyDamage &>(f).blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
     },
     1},
    {"DamagedHeaderEntry", 127, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).damage_header(1); }, 0,
     "1 was reconstructed.", [](VerifyOperation &) {}, 0},
    {"CountHigh", 127, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).set_count(1, 0, 5); }, 0,
     ", with high reference count 5, should be 1. Fixed.",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         EXPECT_EQ(d.counts(1)[0], 1);
         // The caller is told what was fixed, not only the log.
         EXPECT_NE(bp_verify_findings_text(d.found).find("Blocklets with high reference counts fixed: 1\n"),
                   std::string::npos)
             << bp_verify_findings_text(d.found);
     },
     0},
    {"CountLow", 127, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).store_refs(3, {{1, 4}}); }, 0,
     ", with low reference count 1, should be 2. Fixed.",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         EXPECT_EQ(d.counts(1)[4], 2);
         EXPECT_NE(bp_verify_findings_text(d.found).find("Blocklets with low reference counts fixed: 1\n"),
                   std::string::npos)
             << bp_verify_findings_text(d.found);
     },
     0},
    {"Orphans", 127, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).fill_cluster(3, 1, 2); }, 0,
     "Cluster 3 had 2 orphan blocklets",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         for (int64_t k : d.counts(3, 2)) EXPECT_LE(k, 0);
         EXPECT_NE(bp_verify_findings_text(d.found).find("Orphan blocklets given back: 2\n"), std::string::npos)
             << bp_verify_findings_text(d.found);
     },
     0},
    // A whole cluster no BLOB references, given back by a verify of the
    // data: the caller is told, as of orphan blocklets.
    {"UnreferencedCluster", 71, [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).fill_cluster(3, 0, 2); }, 0,
     "Cluster 3 holds no referenced blocklets; given back",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         EXPECT_NE(bp_verify_findings_text(d.found).find("Orphan clusters given back: 1\n"), std::string::npos)
             << bp_verify_findings_text(d.found);
     },
     0},
    {"MissingIndexLink", 127,
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         d.index_delete(1, d.hash(1, 2));
     },
     0, "Index missing links to cluster 1. Fixed.",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         EXPECT_TRUE(d.indexed(1, d.hash(1, 2)));
         // The index repair is told, not only logged.
         EXPECT_NE(bp_verify_findings_text(d.found).find("Clusters with missing index links fixed: 1\n"),
                   std::string::npos)
             << bp_verify_findings_text(d.found);
     },
     0},
    // The index entry links alone (the full depth's cycle check would take
    // the entry out first, as a damaged cycle body).
    {"IndexEntryBeyondTheHighestCluster", 0x10,
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         d.index_add(9, d.hash(7, 0));
     },
     0, "contained bad links. Fixed.",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         EXPECT_FALSE(d.indexed(9, d.hash(7, 0)));
         EXPECT_NE(bp_verify_findings_text(d.found).find("Index cycles with bad links fixed: 1\n"), std::string::npos)
             << bp_verify_findings_text(d.found);
     },
     0},
    {"WrongStatistic", 71,
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         bp_statistics_set(d.statistics, d.log, first_verified_counter(), 123456789);
     },
     0, " was 123456789 should be ",
     [](VerifyOperation &f) {
         auto &d = static_cast<VerifyDamage &>(f);
         EXPECT_NE(bp_statistics_get(d.statistics, first_verified_counter()), 123456789)
             << counter_name(first_verified_counter());
     },
     0},
    {"BlobListNamesAMissingBlocklet", 127,
     [](VerifyOperation &f) { static_cast<VerifyDamage &>(f).store_refs(3, {{1, 0}, {2, 9}}); }, 1,
     "is missing from cluster 2.",
     [](VerifyOperation &f) {
         EXPECT_NE(static_cast<VerifyDamage &>(f).blob_flags(3) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
         EXPECT_EQ(static_cast<VerifyDamage &>(f).blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
     },
     1},
};
INSTANTIATE_TEST_SUITE_P(Rows, VerifyDamage, ::testing::ValuesIn(DAMAGE_CASES),
                         [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

// Puts a job on the queue that runs `run` on `object` on a worker: a test
// holds the worker with it until its scenario is ready.
uint64_t hold_worker(bp_work_queue_t *queue, void *object, bp_work_execute_fn run, ml_log *log) {
    auto compare = [](void *a, void *b) { return a < b ? -1 : a > b ? 1 : 0; };
    auto merge = [](void *, void *) {};
    auto progress = [](void *, uint64_t *done, uint64_t *remaining) { *done = *remaining = 0; };
    auto destroy = [](void *, ml_log *) {};
    return bp_work_queue_add_custom_entry(queue, "TST", "Hold the worker", BP_WORK_PRIORITY_HIGH, object, run, compare,
                                          merge, progress, destroy, true, log);
}

// A sub-tree that goes out of service while the pool runs has its repair
// queued on the pool's work queue; the BLOB Index phase waits for it and
// passes, and the run counts the sub-tree repaired. The queue's one worker
// is held by another job until the verify says it waits, so the repair
// cannot end before the phase met the damage.
TEST_F(VerifyOperation, BlobIndexWaitsForTheRepairOfADamagedSubTree) {
    bp_work_queue_t *queue = attach_repair_queue(log);
    ASSERT_NE(queue, nullptr);
    using Self = std::remove_pointer_t<decltype(this)>;
    struct Hold {
        Self *fixture;
        std::atomic<bool> running{false};
    } hold{this};
    auto run_hold = [](void *object, ml_log *) -> uint32_t {
        auto *h = static_cast<Hold *>(object);
        h->running = true;
        test_wait::until([h] { return h->fixture->logged("Waiting for the repair of damaged BLOB sub-trees.") != 0; },
                         "the verify to wait for the repair");
        return BP_WORK_STATUS_COMPLETED;
    };
    ASSERT_NE(hold_worker(queue, &hold, run_hold, log), 0u);
    ASSERT_TRUE(test_wait::until([&] { return hold.running.load(); }, "the worker to be held"));
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, log);

    int32_t status = -1;
    EXPECT_EQ(run(BP_VERIFY_BLOB_INDEX, &status), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_EQ(logged("Waiting for the repair of damaged BLOB sub-trees."), 1);
    EXPECT_EQ(found.repaired_sub_trees, 1u);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 1u);
    EXPECT_EQ(bp_verify_findings_text(found), "Repaired BLOB sub-trees: 1\n");

    detach_repair_queue(queue, log);
}

// The repair ends after the phase met the out-of-service sub-tree and
// before it looked for sub-trees still out of service: it finds none, and
// verifies the tree again instead of answering with the 17. The verify's
// log line for the sub-tree it could not verify holds the verify until the
// repair has ended; the queue and the repair log elsewhere, so that the
// held line stops nothing of theirs.
TEST_F(VerifyOperation, BlobIndexVerifiesAgainWhenTheRepairEndsAsItMeetsTheDamage) {
    ml_log *repair_log = ml_log_create(nullptr, "repair", nullptr);
    bp_work_queue_t *queue = attach_repair_queue(repair_log);
    ASSERT_NE(queue, nullptr);
    struct Hold {
        VerifyOperation *fixture;
        bp_blob_tree_t *tree;
        std::atomic<bool> running{false}, met{false};
        bool waited = false;
    } hold{this, tree};
    // The worker is held until the verify meets the damage.
    auto run_hold = [](void *object, ml_log *) -> uint32_t {
        auto *h = static_cast<Hold *>(object);
        h->running = true;
        test_wait::until([h] { return h->met.load(); }, "the verify to meet the damaged sub-tree");
        return BP_WORK_STATUS_COMPLETED;
    };
    ASSERT_NE(hold_worker(queue, &hold, run_hold, repair_log), 0u);
    ASSERT_TRUE(test_wait::until([&] { return hold.running.load(); }, "the worker to be held"));
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, repair_log);
    ml_log_set_callback(
        log,
        [](void *c, uint32_t level, const char *identifier, const char *context, const char *file,
           const char *function, int line, const char *message) {
            auto *h = static_cast<Hold *>(c);
            collect_safely(h->fixture, level, identifier, context, file, function, line, message);
            if (h->waited || strstr(message, "BLOB tree is unable to verify sub-tree") == nullptr) return;
            h->waited = true;
            h->met = true;
            test_wait::until([h] { return bp_blob_tree_get_available_count(h->tree) == 1; },
                             "the repair to end");
        },
        &hold);

    int32_t status = -1;
    EXPECT_EQ(run(BP_VERIFY_BLOB_INDEX, &status), "");
    ml_log_set_callback(log, collect_safely, this);
    EXPECT_TRUE(hold.waited);
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_EQ(logged("Waiting for the repair of damaged BLOB sub-trees."), 0);
    EXPECT_EQ(found.repaired_sub_trees, 1u);
    EXPECT_EQ(bp_verify_findings_text(found), "Repaired BLOB sub-trees: 1\n");

    detach_repair_queue(queue, repair_log);
    ml_log_destroy(repair_log);
}

// The wait for repairs is bounded: with the queue's worker held past the
// limit the verify ends with the 17 of the sub-tree still out of service
// and says why, instead of waiting for the worker.
TEST_F(VerifyOperation, BlobIndexWaitForRepairsEndsAtItsLimit) {
    ml_log *repair_log = ml_log_create(nullptr, "repair", nullptr);
    bp_work_queue_t *queue = attach_repair_queue(repair_log);
    ASSERT_NE(queue, nullptr);
    struct Hold {
        std::atomic<bool> running{false}, done{false};
    } hold;
    auto run_hold = [](void *object, ml_log *) -> uint32_t {
        auto *h = static_cast<Hold *>(object);
        h->running = true;
        test_wait::until([h] { return h->done.load(); }, "the verify to end");
        return BP_WORK_STATUS_COMPLETED;
    };
    ASSERT_NE(hold_worker(queue, &hold, run_hold, repair_log), 0u);
    ASSERT_TRUE(test_wait::until([&] { return hold.running.load(); }, "the worker to be held"));
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, repair_log);

    bp_verify_set_repair_wait_ms(200);
    int32_t status = -1, code = 0;
    EXPECT_NE(run(BP_VERIFY_BLOB_INDEX, &status, &code), "");
    bp_verify_set_repair_wait_ms(0);
    hold.done = true;
    EXPECT_EQ(code, BP_ERROR_AGAIN);
    EXPECT_EQ(status, BP_VERIFY_STATUS_ERROR);
    EXPECT_EQ(logged("BLOB sub-tree repairs did not end within 200 ms."), 1);

    detach_repair_queue(queue, repair_log);
    ml_log_destroy(repair_log);
}

// A verify that starts while a repair is finishing: the repair is held on
// its worker right after its finish returned, before the job went on, and
// the verify of the BLOB index and data then runs. It must either wait for
// the repair or find it whole (back in service and counted as repaired
// together), never the sub-tree in service with the repair untold, nor 17
// from a later phase. The hold ends when the verify says it waits, or
// after it returned.
TEST_F(VerifyOperation, AVerifyStartingAsARepairEndsReportsIt) {
    ml_log *repair_log = ml_log_create(nullptr, "repair", nullptr);
    bp_work_queue_t *queue = attach_repair_queue(repair_log);
    ASSERT_NE(queue, nullptr);
    using Self = std::remove_pointer_t<decltype(this)>;
    struct Hold {
        Self *fixture;
        std::atomic<bool> reached{false}, done{false};
    } hold{this};
    bp_blob_tree_repair_set_finish_hook(
        [](void *c, uint32_t, bool) {
            auto *h = static_cast<Hold *>(c);
            h->reached = true;
            test_wait::until([h] { return h->done.load() || h->fixture->logged("Waiting for the") != 0; },
                             "the verify to wait or end");
        },
        &hold);
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, repair_log);
    ASSERT_TRUE(test_wait::until([&] { return hold.reached.load(); }, "the repair to finish"));

    int32_t status = -1, code = 0;
    const std::string error = run(BP_VERIFY_BLOB_INDEX | BP_VERIFY_BLOB_DATA, &status, &code);
    hold.done = true;
    EXPECT_EQ(error, "");
    EXPECT_NE(code, BP_ERROR_AGAIN);
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_EQ(found.repaired_sub_trees, 1u);
    EXPECT_EQ(bp_verify_findings_text(found), "Repaired BLOB sub-trees: 1\n");

    detach_repair_queue(queue, repair_log);
    bp_blob_tree_repair_set_finish_hook(nullptr, nullptr);
    ml_log_destroy(repair_log);
}

// A verify that starts while another thread is reporting damage it found:
// that thread has taken the sub-tree out of service and released its lock,
// and is held before its corruption handler runs. The verify meets the
// sub-tree out of service; it must wait for the repair (queued once the
// hold ends, when the verify says it waits) and report it, never end with
// 17 because the tree had not yet counted the sub-tree out of service.
TEST_F(VerifyOperation, AVerifyMeetingDamageBeingReportedWaitsForItsRepair) {
    ml_log *repair_log = ml_log_create(nullptr, "repair", nullptr);
    bp_work_queue_t *queue = attach_repair_queue(repair_log);
    ASSERT_NE(queue, nullptr);
    using Self = std::remove_pointer_t<decltype(this)>;
    struct Hold {
        Self *fixture;
        std::atomic<bool> reached{false}, done{false};
    } hold{this};
    bp_blob_bplus_tree_set_reported_hook(
        [](void *c, uint32_t) {
            auto *h = static_cast<Hold *>(c);
            h->reached = true;
            test_wait::until([h] { return h->done.load() || h->fixture->logged("Waiting for the") != 0; },
                             "the verify to wait or end");
        },
        &hold);
    // The finder's path: the damage recorded under the exclusive lock, then
    // reported as the lock is released.
    bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(tree, 0);
    std::thread finder([&] {
        bp_blob_bplus_tree_lock(sub, true);
        sub->corruption_code = 333;
        bp_blob_bplus_tree_notify_and_release(sub, repair_log);
    });
    EXPECT_TRUE(test_wait::until([&] { return hold.reached.load(); }, "the finder to report"));

    int32_t status = -1, code = 0;
    const std::string error = run(BP_VERIFY_BLOB_INDEX | BP_VERIFY_BLOB_DATA, &status, &code);
    hold.done = true;
    finder.join();
    EXPECT_EQ(error, "");
    EXPECT_NE(code, BP_ERROR_AGAIN);
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_EQ(logged("Waiting for the repair of damaged BLOB sub-trees."), 1);
    EXPECT_EQ(found.repaired_sub_trees, 1u);
    EXPECT_EQ(bp_verify_findings_text(found), "Repaired BLOB sub-trees: 1\n");

    detach_repair_queue(queue, repair_log);
    bp_blob_bplus_tree_set_reported_hook(nullptr, nullptr);
    ml_log_destroy(repair_log);
}

// The verification work items over the pool's real checks, on a real work
// queue.
class VerifyItemsOnPool : public VerifyOperation {
protected:
    void SetUp() override {
        VerifyOperation::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, 2);
        ASSERT_OK(bp_work_queue_create(settings, statistics, log, &queue));
        items = bp_verify_items_context_t{bp, bp_cluster_cache_get_cluster_table(cache), bp_verify_items_pool_ops(),
                                          &context, nullptr};
    }
    void TearDown() override {
        bp_work_queue_terminate(queue, log);
        bp_work_queue_destroy(queue);
        VerifyOperation::TearDown();
    }
    bool table_flag(uint32_t n, uint8_t flag) {
        bool set = false;
        EXPECT_OK(bp_cluster_table_test_flags(items.table, n, flag, true, &set));
        return set;
    }
    // Runs a scrub item to its end.
    void scrub(uint32_t type, void *item, const char *finished) {
        const uint64_t job = bp_work_queue_add_entry(queue, type, nullptr, BP_WORK_PRIORITY_LOW, item, false, log);
        ASSERT_NE(job, 0u);
        bp_work_queue_wait_for_job(queue, job, log);
        // The finish line follows the job's end on the worker.
        test_wait::until([&] { return logged(finished) >= 1; }, "the finish line");
        ASSERT_EQ(logged(finished), 1);
    }

    bp_work_queue_t *queue = nullptr;
    bp_verify_items_context_t items{};
};

TEST_F(VerifyItemsOnPool, OneClusterThroughTheWorkQueue) {
    flip_body(1, 1);
    struct Case {
        uint32_t cluster, action;
        bool wait;
        int32_t status, code;
        const char *text;
    };
    const Case cases[] = {
        {0, 0x1000, true, 2, BP_ERROR_INVALID_ARGUMENT, "The cluster is not in the blockpool."},
        {3, 0x1000, true, 2, BP_ERROR_INVALID_ARGUMENT, "The cluster is not in the blockpool."},
        {2, 0x3000, true, 2, BP_ERROR_INVALID_ARGUMENT, "Invalid or unsupported actions 12288."},
        {2, 0x1000, true, 0, 0, ""},
        {1, 0x1000, true, 2, BP_ERROR_CORRUPT, "BLOB or blocklet data is missing or corrupt."},
        // The mark stays: the fast check finds it too.
        {1, 0x2000, true, 2, BP_ERROR_CORRUPT, "BLOB or blocklet data is missing or corrupt."},
        {2, 0x2000, false, 3, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cluster) + " " + std::to_string(c.action));
        int32_t status = -1, code = 0;
        const std::string e = take(bp_verify_cluster(queue, &items, log, c.action, c.cluster, c.wait, 10000, &status), &code);
        EXPECT_EQ(code, c.code) << e;
        EXPECT_EQ(status, c.status);
        EXPECT_NE(e.find(c.text), std::string::npos) << e;
        if (c.code != 0) {
            EXPECT_NE(e.find("Error verifying cluster " + std::to_string(c.cluster) + "."), std::string::npos) << e;
        }
    }
    EXPECT_TRUE(table_flag(1, BP_CLUSTER_TABLE_CORRUPT));
    EXPECT_FALSE(table_flag(2, BP_CLUSTER_TABLE_CORRUPT));
}

TEST_F(VerifyItemsOnPool, ScrubsFindDamageOnThePool) {
    flip_body(1, 1);
    ml_error_stack *result = nullptr;
    bp_verify_clusters_t *clusters = nullptr;
    ASSERT_OK(bp_verify_clusters_create(&items, nullptr, false, false, false, log, &result, &clusters));
    scrub(BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, clusters, "Verify clusters (non-recovery, non-cluster-table-only, non-decompress) is finished.");
    EXPECT_EQ(take(result), "");
    result = nullptr;
    EXPECT_TRUE(table_flag(1, BP_CLUSTER_TABLE_CORRUPT));
    EXPECT_FALSE(table_flag(2, BP_CLUSTER_TABLE_CORRUPT));
    // The fast BLOB check looks at the clusters marked corrupt only.
    bp_verify_blobs_t *blobs = nullptr;
    ASSERT_OK(bp_verify_blobs_create(&items, false, log, &result, &blobs));
    scrub(BP_WORK_TYPE_SCRUB_BLOBS_FAST, blobs, "Verify BLOBs (non-recovery) is finished.");
    EXPECT_EQ(take(result), "");
    EXPECT_EQ(count_lines("Verify BLOBs found new corruption in BLOB " + bp_verify_tag_text(tag_of(1).data(), tag_of(1).size())), 1);
    EXPECT_NE(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_EQ(blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

TEST_F(VerifyOperation, OneBlobTag) {
    struct Case {
        int tag;
        bool flip;
        bool valid;
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {2, false, true, 0, ""},
        {1, true, false, 0, ""},
        {9, false, false, BP_ERROR_BLOB_NOT_FOUND, " is not in the blockpool."},
    };
    const int64_t before = bp_statistics_get(statistics, bp_statistics_find_by_name("BP_STAT_OP_VERIFY_BLOB_COUNT"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.flip) flip_body(uint32_t(c.tag), 1);
        bool valid = !c.valid;
        int32_t code = 0;
        const std::vector<uint8_t> tag = tag_of(c.tag);
        const std::string e = take(bp_verify_blob(&context, log, tag.data(), &valid), &code);
        EXPECT_EQ(code, c.code) << e;
        EXPECT_EQ(valid, c.valid);
        EXPECT_NE(e.find(c.text), std::string::npos) << e;
        if (c.code != 0) {
            EXPECT_NE(e.find("Error verifying BLOB " + bp_verify_tag_text(tag.data(), tag.size()) + "."),
                      std::string::npos)
                << e;
        }
    }
    EXPECT_EQ(bp_statistics_get(statistics, bp_statistics_find_by_name("BP_STAT_OP_VERIFY_BLOB_COUNT")) - before, 3);
    EXPECT_NE(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

TEST_F(VerifyOperation, RecoveryChecksMarksAndRemovesPartiallyDeletedBlobs) {
    // An instance whose delete wrote its counts as zero and stopped there.
    store_refs(3, {{1, 5}}, 0, 0);
    flip_body(1, 1);
    // Recovery reads no bodies: an unmarked flipped byte goes unseen.
    int32_t status = -1;
    ASSERT_EQ(take(bp_verify_recovery(&context, log, nullptr, &status)), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    const std::vector<uint8_t> t3 = tag_of(3);
    EXPECT_EQ(count_lines("6 Removed partially deleted BLOB " + bp_verify_tag_text(t3.data(), t3.size()) + "."), 1);
    EXPECT_TRUE(instance_flags(3).empty());
    // Once a check has marked the cluster, recovery finds the BLOB on it.
    ASSERT_EQ(run(0x1, &status), "");
    clear_lines();
    ASSERT_EQ(take(bp_verify_recovery(&context, log, nullptr, &status)), "");
    EXPECT_EQ(status, 1);
    EXPECT_NE(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_EQ(blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_EQ(count_lines("Removed partially deleted BLOB"), 0);
}

// Both BLOBs damaged as a power cut leaves a header commit (the index
// names the new header, the data file is as before it), and the counts of
// both their clusters wrong: the recovery repairs both BLOBs and recounts
// the clusters of each, not only of the last.
TEST_F(VerifyOperation, RecoveryRecountsTheClustersOfEveryRepairedBlob) {
    set_count(1, 0, 5);
    set_count(2, 1, 7);
    close_all();
    const std::string data = blobs + "00000000/blob_data.dat";
    const std::string earlier = test_capture::slurp(data);
    ASSERT_FALSE(earlier.empty());
    open_all();
    auto find = [&](int t) {
        const std::vector<uint8_t> tag = tag_of(t);
        bp_blob_t *b = nullptr;
        bool skipped = false;
        EXPECT_OK(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_WRITE, false,
                                         bp_blob_tree_completeness::complete, log, &skipped, &b));
        return b;
    };
    auto commit = [&](int t) {
        bp_blob_t *b = find(t);
        ASSERT_NE(b, nullptr);
        bp_blob_set_reference_counts(b, log, 2, 2);
        ASSERT_OK(bp_blob_write(b, log));
        bp_blob_destroy(b, log);
    };
    // Between the two commits a third BLOB takes the blocks the first one
    // gave back (and goes again), so that each new header lies where the
    // data file as before holds none.
    commit(1);
    store_refs(3, {{1, 5}});
    commit(2);
    bp_blob_t *third = find(3);
    ASSERT_NE(third, nullptr);
    ASSERT_OK(bp_blob_tree_delete_blob(tree, third, log));
    bp_blob_destroy(third, log);
    close_all();
    test_capture::spit(data, earlier);
    open_all();
    clear_lines();
    // The sub-tree's repair runs on the pool's work queue.
    bp_work_queue_t *queue = attach_repair_queue(log);
    ASSERT_NE(queue, nullptr);
    int32_t status = -1;
    EXPECT_EQ(take(bp_verify_recovery(&context, log, nullptr, &status)), "");
    detach_repair_queue(queue, log);
    EXPECT_EQ(status, 0);
    const std::string t1 = bp_verify_tag_text(tag_of(1).data(), tag_of(1).size());
    const std::string t2 = bp_verify_tag_text(tag_of(2).data(), tag_of(2).size());
    EXPECT_EQ(count_lines("Repaired at the open: damaged BLOBs " + t1 + ", " + t2 + " whole again"), 1);
    EXPECT_EQ(count_lines("the reference counts of their 2 clusters recounted"), 1);
    EXPECT_EQ(counts(1)[0], 1);
    EXPECT_EQ(counts(2)[1], 1);
}

TEST_F(VerifyOperation, ReuseTableFollowsTheSetting) {
    for (int64_t setting : {1, 0}) {
        bp_settings_set_integer(settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS, setting);
        bp_states_set(states, BP_STATES_STORE_COMPACT_CLUSTERS, 1 - setting);
        clear_lines();
        ASSERT_EQ(take(bp_verify_reuse_table(&context, log)), "");
        EXPECT_EQ(bp_states_get(states, BP_STATES_STORE_COMPACT_CLUSTERS), setting);
        EXPECT_EQ(count_lines("5 Cluster reuse table verify required due to settings change."), 1);
    }
}

// A forked child runs the full verify over a damaged pool (a body byte
// flipped with no copy, a count too high, a missing index link, a wrong
// statistic) and is killed before each call of the file layer in turn (a
// sample by default). After every kill the pool reopens, the recovery
// verify runs, a full verify ends with status 1 (the uncopied damage), the
// sound BLOB reads back whole and the repairs the child may have lost are
// made.
TEST_F(VerifyOperation, KilledFullVerifyLeavesAPoolThatRecoversAndVerifies) {
    namespace fs = std::filesystem;
    flip_body(2, 3);
    set_count(1, 0, 5);
    index_delete(1, hash(1, 2));
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto work = [&](const disk_test::Report &report) {
        open_all();
        int32_t status = -1;
        ml_error_stack *e = bp_verify(&context, log, 127, false, nullptr, 0, &status);
        if (e != nullptr) _exit(3);
        if (status != 1) _exit(4);
        report(1);
        close_all();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 4, false);
    ASSERT_FALSE(points.empty());
    std::set<size_t> seen;
    for (const disk_test::KillPoint &point : points) {
        SCOPED_TRACE(std::to_string(point.at));
        restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, false, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << "exit " << run.exit_code;
        seen.insert(run.reports.size());
        open_all();
        int32_t status = -1;
        EXPECT_EQ(take(bp_verify_recovery(&context, log, nullptr, &status)), "");
        EXPECT_EQ(take(bp_verify(&context, log, 127, false, nullptr, 0, &status)), "");
        EXPECT_EQ(status, 1);
        bool valid = false;
        const std::vector<uint8_t> t1 = tag_of(1);
        EXPECT_EQ(take(bp_verify_blob(&context, log, t1.data(), &valid)), "");
        EXPECT_TRUE(valid);
        EXPECT_EQ(counts(1)[0], 1);
        EXPECT_TRUE(indexed(1, hash(1, 2)));
        EXPECT_NE(blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
        close_all();
    }
    EXPECT_EQ(seen, (std::set<size_t>{0, 1})) << points.size();
    open_all();
}

}  // namespace
