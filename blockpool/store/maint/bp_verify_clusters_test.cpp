// Cluster verification over a disk-backed pool: a table of damage made on
// disk (a flipped body byte under the fast and the decompressing check, a
// truncated body, an overwritten header log entry) with the outcome, the
// repair from a copy elsewhere and the log line; numbers outside the pool
// refused; recovery and cluster-table-only passes that never read a body;
// the pool of verify threads with one and with eight workers leaving the
// same pool behind; cancellation; the RCVOL completion of a table pass.
#include "blockpool/store/maint/bp_verify_clusters.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_verify_test_util.h"
#include "common/runtime/ml_observe.h"

namespace {

using disk_test::take;
namespace fs = std::filesystem;
using verify_test::DATA;

constexpr uint32_t SLOTS = 4;
constexpr uint8_t TABLE_CORRUPT = 0x10;

class VerifyClusters : public verify_test::PoolFixture {
protected:
    // Clusters 1 .. count, SLOTS blocklets each; cluster `copies`, when not
    // 0, holds a second copy of every blocklet of cluster 1.
    void build(uint32_t count, uint32_t copies = 0) {
        for (uint32_t n = 1; n <= count; n++) store_cluster(n, SLOTS);
        if (copies != 0) store_copies(1, copies);
    }
    // Cluster into gets a second copy of every blocklet of cluster of.
    void store_copies(uint32_t of, uint32_t into) {
        bp_cluster_t *c = get(into, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < SLOTS; i++) {
            std::vector<uint8_t> d = data_of(of, i), h = hash(of, i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                h.data(), 0, 1, log));
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        for (uint32_t i = 0; i < SLOTS; i++) index_add(into, hash(of, i));
        settle({into});
    }
    std::string one(uint32_t n, bp_verify_cluster_options_t options, int32_t *corrupt, int32_t *code = nullptr) {
        *corrupt = -1;
        std::string e = take(bp_verify_one_cluster(&context, nullptr, &options, nullptr, n, true, corrupt, log), code);
        EXPECT_OK(bp_cluster_view_flush(view, log));
        EXPECT_OK(bp_cluster_cache_empty(cache, log));
        return e;
    }
    bool table_corrupt(uint32_t n) {
        bool set = false;
        EXPECT_OK(bp_cluster_view_test_flags(view, n, TABLE_CORRUPT, true, &set));
        return set;
    }
    // Slots of cluster n marked corrupt.
    uint32_t corrupt_slots(uint32_t n) {
        uint32_t out = 0;
        for (uint32_t i = 0; i < SLOTS; i++) out += (slot_of(n, i).flags & BP_CLUSTER_BLOCKLET_CORRUPT) != 0;
        return out;
    }
    // Whether the index names cluster n for hash h.
    bool indexed(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        bool found = false;
        uint32_t got = 0;
        auto accept = [](void *user, ml_log *, void *, uint32_t cluster, bool *matched) -> ml_error_stack * {
            *matched = cluster == *static_cast<uint32_t *>(user);
            return nullptr;
        };
        EXPECT_OK(bp_index_lookup(index, log, &lock, nullptr, h.data(), accept, &n, &found, &got));
        bp_index_unlock(index, log, &lock);
        return found;
    }
    std::string tree_pass(bp_verify_cluster_options_t options, uint32_t threads) {
        bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT, threads);
        bp_cluster_iterator_t *it = nullptr;
        EXPECT_OK(bp_cluster_iterator_create_all(view, &it));
        std::string e = take(bp_verify_cluster_tree(&context, log, it, nullptr, &options));
        bp_cluster_iterator_destroy(it);
        EXPECT_OK(bp_cluster_view_flush(view, log));
        EXPECT_OK(bp_cluster_cache_empty(cache, log));
        return e;
    }
};

constexpr bp_verify_cluster_options_t FAST{0, 0, 0};
constexpr bp_verify_cluster_options_t FULL{0, 0, 1};
constexpr bp_verify_cluster_options_t RECOVERY{1, 0, 1};
constexpr bp_verify_cluster_options_t TABLE{0, 1, 0};

TEST_F(VerifyClusters, DamageOnDiskIsFoundRepairedFromACopyOrLeftMarked) {
    struct Case {
        const char *name;
        int kind;  // 0 none, 1 flipped byte, 2 truncated body, 3 header entry
        bp_verify_cluster_options_t options;
        bool with_copy;
        int32_t corrupt;  // outcome
        uint32_t marked;  // slots left marked corrupt
        bool repaired;    // "Repaired all referenced blocklets in cluster %u."
        const char *line; // what the check logs about the cluster ("" none)
    };
    const Case cases[] = {
        {"clean, fast", 0, FAST, false, 0, 0, false, ""},
        {"clean, decompressing", 0, FULL, false, 0, 0, false, ""},
        {"flipped byte, fast, no copy", 1, FAST, false, 1, 1, false, " contains corrupt data"},
        {"flipped byte, decompressing, no copy", 1, FULL, false, 1, 1, false, " contains corrupt data"},
        {"flipped byte, decompressing, copy", 1, FULL, true, 0, 0, true, " contains corrupt data"},
        {"truncated body, no copy", 2, FULL, false, 1, SLOTS, false, " contains corrupt data, cluster body size 64"},
        {"truncated body, copy", 2, FULL, true, 0, 0, true, " contains corrupt data, cluster body size 64"},
        {"damaged header entry", 3, FULL, false, 0, 0, false, " was reconstructed. Cluster contains 4 blocklets."},
    };
    // Case i: victim cluster 2i + 1, copies (when wanted) in 2i + 2.
    for (uint32_t i = 0; i < std::size(cases); i++) {
        store_cluster(2 * i + 1, SLOTS);
        store_cluster(2 * i + 2, 1);
        if (cases[i].with_copy) store_copies(2 * i + 1, 2 * i + 2);
    }
    for (uint32_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const uint32_t victim = 2 * i + 1;
        SCOPED_TRACE(c.name);
        if (c.kind == 1) flip_body(victim, 1);
        if (c.kind == 2) truncate_body(victim, 64);
        if (c.kind == 3) damage_header(victim);
        clear_lines();
        int32_t corrupt = -1;
        EXPECT_EQ(one(victim, c.options, &corrupt), "");
        EXPECT_EQ(corrupt, c.corrupt);
        EXPECT_EQ(corrupt_slots(victim), c.marked);
        EXPECT_EQ(table_corrupt(victim), c.marked > 0);
        EXPECT_EQ(count_lines("Repaired all referenced blocklets in cluster " + std::to_string(victim) + ".") > 0,
                  c.repaired);
        if (*c.line != 0) {
            EXPECT_GE(count_lines(std::to_string(victim) + c.line), 1);
        } else {
            EXPECT_EQ(count_lines("corrupt"), 0);
        }
        // A second check finds what the first left.
        EXPECT_EQ(one(victim, c.options, &corrupt), "");
        EXPECT_EQ(corrupt, c.marked > 0 ? 1 : 0);
    }
}

// A cluster whose blocklets no BLOB references holds nothing a BLOB reads:
// its body is not checked (a missing one is no damage of any BLOB); the
// cluster is given back as compaction gives it back (its index entries go,
// its body is cut) and the log says so, never that it is corrupt. A
// cluster with a referenced blocklet is checked as before.
TEST_F(VerifyClusters, AnUnreferencedClusterIsGivenBackWhateverItsBody) {
    struct Case {
        const char *name;
        uint32_t count;  // references of each blocklet
        off_t body;      // body cut to this length (-1: as written)
        bp_verify_cluster_options_t options;
        int32_t corrupt;
        bool given_back;
    };
    const Case cases[] = {
        {"unreferenced, body missing, decompressing", 0, 0, FULL, 0, true},
        {"unreferenced, body missing, fast", 0, 0, FAST, 0, true},
        {"unreferenced, body short", 0, 64, FULL, 0, true},
        {"unreferenced, body whole", 0, -1, FULL, 0, true},
        {"referenced, body missing", 1, 0, FULL, 1, false},
    };
    for (uint32_t i = 0; i < std::size(cases); i++) store_cluster(i + 1, SLOTS, cases[i].count);
    for (uint32_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const uint32_t n = i + 1;
        SCOPED_TRACE(c.name);
        if (c.body >= 0) truncate_body(n, c.body);
        clear_lines();
        int32_t corrupt = -1;
        EXPECT_EQ(one(n, c.options, &corrupt), "");
        EXPECT_EQ(corrupt, c.corrupt);
        const std::string given = "Cluster " + std::to_string(n) + " holds no referenced blocklets";
        EXPECT_EQ(count_lines(given) > 0, c.given_back);
        EXPECT_EQ(count_lines("corrupt") > 0, c.corrupt != 0);
        EXPECT_EQ(table_corrupt(n), c.corrupt != 0);
        if (c.given_back) {
            for (uint32_t b = 0; b < SLOTS; b++) {
                EXPECT_EQ(slot_of(n, b).flags, ~0u) << b;  // no longer held
                EXPECT_FALSE(indexed(n, hash(n, b))) << b;
            }
            struct stat st {};
            EXPECT_TRUE(stat(body_file(n).c_str(), &st) != 0 || st.st_size == 0);
            // Verified again, it stays given back and quiet.
            clear_lines();
            EXPECT_EQ(one(n, c.options, &corrupt), "");
            EXPECT_EQ(corrupt, 0);
            EXPECT_EQ(count_lines("corrupt"), 0);
        }
    }
}

TEST_F(VerifyClusters, NumbersOutsideThePoolAreRefused) {
    build(2);
    for (uint32_t n : {0u, 3u, 0xFFFFFFFFu}) {
        int32_t corrupt = -1, code = 0;
        const std::string e = one(n, FULL, &corrupt, &code);
        EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT) << n;
        EXPECT_NE(e.find("The cluster is not in the blockpool."), std::string::npos) << e;
        EXPECT_EQ(corrupt, 0);
    }
}

TEST_F(VerifyClusters, RecoveryAndTableOnlyPassesNeverReadABody) {
    build(2);
    flip_body(1, 1);
    truncate_body(2, 0);
    for (bp_verify_cluster_options_t o : {RECOVERY, TABLE}) {
        for (uint32_t n : {1u, 2u}) {
            int32_t corrupt = -1;
            EXPECT_EQ(one(n, o, &corrupt), "");
            EXPECT_EQ(corrupt, 0);
            EXPECT_EQ(corrupt_slots(n), 0u);
        }
    }
    // A full check then finds both.
    for (uint32_t n : {1u, 2u}) {
        int32_t corrupt = -1;
        EXPECT_EQ(one(n, FULL, &corrupt), "");
        EXPECT_EQ(corrupt, 1);
    }
    // Recovery counts a cluster whose slots are already marked.
    int32_t corrupt = -1;
    EXPECT_EQ(one(1, RECOVERY, &corrupt), "");
    EXPECT_EQ(corrupt, 1);
}

TEST_F(VerifyClusters, OneAndEightThreadsLeaveTheSamePool) {
    constexpr uint32_t COUNT = 12;
    build(COUNT, COUNT);
    for (uint32_t n : {1u, 4u, 7u}) flip_body(n, n % SLOTS);
    truncate_body(9, 100);
    close_all();
    const std::string saved = fs::path(pool).parent_path().string() + ".saved";
    fs::copy(pool, saved, fs::copy_options::recursive);
    std::map<uint32_t, std::vector<uint32_t>> results[2];
    int index_of = 0;
    for (uint32_t threads : {1u, 8u}) {
        fs::remove_all(pool);
        fs::copy(saved, pool, fs::copy_options::recursive);
        open_all();
        clear_lines();
        EXPECT_EQ(tree_pass(FULL, threads), "");
        for (uint32_t n = 1; n <= COUNT; n++) {
            std::vector<uint32_t> &r = results[index_of][n];
            for (uint32_t i = 0; i < SLOTS; i++) r.push_back(slot_of(n, i).flags);
            r.push_back(table_corrupt(n));
        }
        EXPECT_GE(count_lines("Repaired all referenced blocklets in cluster 1."), 1);
        close_all();
        index_of++;
    }
    fs::remove_all(saved);
    EXPECT_EQ(results[0], results[1]);
    // Cluster 1 was mended from its copies; 4, 7 and 9 stay marked.
    EXPECT_EQ(results[0][1][SLOTS], 0u);
    for (uint32_t n : {4u, 7u, 9u}) EXPECT_EQ(results[0][n][SLOTS], 1u) << n;
    open_all();
}

TEST_F(VerifyClusters, GathersStatisticsOncePerClusterAndStopsOnCancel) {
    build(5);
    // Workers gather at the same time: the callback must be thread safe.
    struct Count {
        std::atomic<int> clusters{0};
    } count;
    context.add_cluster_statistics = [](void *user, bp_statistics_t *, bp_cluster_t *, ml_log *) -> ml_error_stack * {
        static_cast<Count *>(user)->clusters++;
        return nullptr;
    };
    context.statistics_user = &count;
    bp_statistics_t *computed = bp_statistics_create();
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT, 3);
    bp_cluster_iterator_t *it = nullptr;
    ASSERT_OK(bp_cluster_iterator_create(view, &it));
    bp_verify_cluster_options_t options = FAST;
    EXPECT_OK(bp_verify_cluster_tree(&context, log, it, computed, &options));
    bp_cluster_iterator_destroy(it);
    EXPECT_EQ(count.clusters.load(), 5);

    ml_observe *observe = nullptr;
    ASSERT_OK(ml_observe_create(&observe));
    ml_observe_set(observe, "Cancel Transaction", "TRUE");
    context.observe = observe;
    ASSERT_OK(bp_cluster_iterator_create(view, &it));
    int32_t code = 0;
    take(bp_verify_cluster_tree(&context, log, it, computed, &options), &code);
    EXPECT_EQ(code, BP_ERROR_CANCELLED);
    bp_cluster_iterator_destroy(it);
    EXPECT_LE(count.clusters.load(), 5 + 1);
    context.observe = nullptr;
    ml_observe_destroy(observe);
    bp_statistics_destroy(computed);
}

TEST_F(VerifyClusters, AnEmptyTablePassCompletesRcvolInItsVerifyingPhase) {
    fs::create_directories(pool + "/admin");
    bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_list(view, {});
    bp_verify_cluster_options_t options = TABLE;
    EXPECT_OK(bp_verify_cluster_tree(&context, log, it, nullptr, &options));
    bp_cluster_iterator_destroy(it);
    EXPECT_EQ(bp_states_get(states, BP_STATES_RCVOL_PHASE), int64_t(BP_RCVOL_PHASE_IDLE));
    EXPECT_EQ(count_lines("RCVOL has been completed by a cluster table verify."), 1);
}

}  // namespace
