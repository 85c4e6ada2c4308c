// Cluster table and reuse table: against brute-force models across run
// edges and reopened, damaged files, defaulted runs, the corrupt flag's
// durability and kills at every write, sync and rename of the table files.
#include "blockpool/store/cluster/bp_cluster_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "blockpool/store/cluster/bp_cluster_reuse_table.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/ml_range_list.h"
#include "common/disk/disk_test_util.h"

namespace {

using disk_test::take;

// The index ties this array to kBase: entry i is the flag whose files carry kBase[i], so 4 pairs
// 0x10 with "corrupt". A change of order in one array needs the same change in the other.
constexpr uint8_t kFlags[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
const char *const kBase[] = {"reuse", "compact", "compress", "dedupe", "corrupt", "verified"};

// Gives each test an open pool with the small geometry and a temporary directory of its own. The
// tests set `table` through open() and close(), and TearDown closes whatever is still open.
class ClusterTable : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
        small();
    }
    void TearDown() override {
        // The close comes before the check of the reports, so that anything reported while the
        // last dirty runs are written also fails the test. The base teardown goes last because the
        // table was opened on the fixture's log, statistics and states.
        if (table != nullptr) EXPECT_OK(bp_cluster_table_close(table));
        table = nullptr;
        EXPECT_TRUE(test_capture::reports().empty()) << test_capture::reports().front();
        Fixture::TearDown();
    }
    // R = 128, eight cached runs, written back after two changes.
    void small(int64_t cache_runs = 8, int64_t percent = 1) {
        // A block of 32 bytes leaves (32 - 16) x 8 = 128 bits for a run, which is 16 bytes of
        // bitmap. That is why the cache size is the number of runs times 16. The settings count
        // from the next open on, so a test may call small() again before it opens the table.
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE, 32);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_CACHE_SIZE, cache_runs * 16);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_FLUSH_PERCENT, percent);
    }
    // Closes the table that is open, if there is one, and opens the same directory again with
    // `highest` as the highest cluster, to which the file sizes are corrected. The ASSERT macros
    // return from this helper alone; the calling test goes on unless it checks for a fatal failure
    // itself.
    void open(uint32_t highest, bool correct = true) {
        if (table != nullptr) ASSERT_OK(bp_cluster_table_close(table));
        table = nullptr;
        ASSERT_OK(bp_cluster_table_open(&table, statistics, log, dir.dir.c_str(), settings, states, correct, highest));
    }
    void close() {
        ASSERT_OK(bp_cluster_table_close(table));
        table = nullptr;
    }
    uint8_t flags_of(uint32_t c) {
        // 0xFF lies outside the six flags, so a read that fails or leaves the output alone can't
        // match a model value.
        uint8_t f = 0xFF;
        EXPECT_OK(bp_cluster_table_get_flags(table, c, &f));
        return f;
    }
    std::string file(const char *base, bool counts) const {
        return dir.dir + "/cluster_table/" + base + (counts ? "_counts.dat" : ".dat");
    }
    // Every cluster 1..n given flags through the cluster cache's call.
    void prime(const std::vector<uint8_t> &model) {
        // Index 0 of a model is unused because cluster 0 is not a valid number. The mask 0x3F
        // overwrites all six flags, which also clears the corrupt default of a run that has just
        // come into being.
        for (uint32_t c = 1; c < model.size(); c++)
            ASSERT_OK(bp_cluster_table_update_flags(table, c, model[c], 0x3F, BP_CLUSTER_TABLE_SET_PLAIN));
    }
    void expect_model(const std::vector<uint8_t> &model, const std::string &where) {
        // Reads one cluster after the other in rising order, so with more runs than the cache
        // holds the walk itself forces evictions and loads.
        for (uint32_t c = 1; c < model.size(); c++) ASSERT_EQ(flags_of(c), model[c]) << where << " cluster " << c;
    }

    disk_test::TempDir dir{true};
    bp_cluster_table_t *table = nullptr;
};

// Must agree with the block size in small(); the run arithmetic of the tests rests on it.
// DefaultedRunClearedBitByBit works with the large geometry and so spells out 3968.
constexpr uint32_t R = 128;

// Model of the find call: a cluster matches when at least one asked flag has the wanted value.
// With flags 0x06, want false and a stored 0x02, the clear 0x04 is enough for a match. The result
// 0 means none, which no real cluster number can be mistaken for.
uint32_t brute_find(const std::vector<uint8_t> &m, uint32_t f, uint32_t l, uint8_t flags, bool want) {
    for (uint32_t c = f; c <= l && c < m.size(); c++)
        for (uint8_t x : kFlags)
            if ((flags & x) && bool(m[c] & x) == want) return c;
    return 0;
}

// Random changes through every setter, with clusters drawn near run edges,
// checked against a vector of flag bytes by every reader, across evictions
// and a reopen.
TEST_F(ClusterTable, MatchesModelAcrossRunEdgesAndReopen) {
    // Twelve runs for each of six flags make 72 cache keys against room for eight runs, so runs
    // are evicted and loaded again all through the test.
    const uint32_t N = R * 12;
    // The fixed seed gives the same sequence on each run, so a failing step can be repeated.
    std::mt19937 rng(41);
    std::vector<uint8_t> model(N + 1, 0);
    // 0x2F leaves the corrupt flag out of the starting state; it enters the model through the
    // random steps below.
    for (uint32_t c = 1; c <= N; c++) model[c] = rng() % 4 == 0 ? uint8_t(rng() & 0x2F) : 0;
    open(0);
    prime(model);
    // Two picks in three land within two clusters of a run edge. The edge values go from 1 x 128 -
    // 2 = 126 to 11 x 128 + 2 = 1410, so they stay inside 1..1536 and need no clamping.
    auto pick = [&] {
        uint32_t k = 1 + rng() % 11;
        int d = int(rng() % 5) - 2;
        return rng() % 3 == 0 ? 1 + rng() % N : uint32_t(int(k * R) + d);
    };
    // The model ignores the mode: the stored bits must come out the same for each of them, even
    // for 12345, which is none of the declared modes.
    const uint32_t modes[] = {BP_CLUSTER_TABLE_SET_PLAIN, BP_CLUSTER_TABLE_SET_CORRECT,
                              BP_CLUSTER_TABLE_SET_CORRECT_EMPTY, 12345};
    // The second round starts from a table that was closed and opened again, so the same changes
    // also run on bits loaded from disk.
    for (int round = 0; round < 2; round++) {
        for (int step = 0; step < 600; step++) {
            uint32_t c = pick();
            uint8_t flags = uint8_t(1 + rng() % 0x3F);
            bool v = rng() & 1;
            uint32_t mode = modes[rng() % 4];
            switch (rng() % 5) {
                case 0:
                case 1:
                    ASSERT_OK(bp_cluster_table_set_flags(table, c, flags, v, mode));
                    model[c] = v ? model[c] | flags : model[c] & ~flags;
                    break;
                case 2: {
                    uint8_t nf = uint8_t(rng() & 0x3F);
                    // Here `flags` is the mask: bits of nf outside it must leave the stored flags
                    // alone, as the model line below spells out.
                    ASSERT_OK(bp_cluster_table_update_flags(table, c, nf, flags, mode));
                    model[c] = uint8_t((model[c] & ~flags) | (nf & flags));
                    break;
                }
                case 3: {
                    // At most six clusters, yet enough to cross an edge: from 127 a range can
                    // reach 132, which touches bits 126 and 127 of one run and the first four of
                    // the next.
                    uint32_t last = std::min(N, c + uint32_t(rng() % 6));
                    ASSERT_OK(bp_cluster_table_set_flags_range(table, c, last, flags, v, mode));
                    for (uint32_t x = c; x <= last; x++) model[x] = v ? model[x] | flags : model[x] & ~flags;
                    break;
                }
                default: {
                    uint8_t one = kFlags[rng() % 6];
                    bool corrected = false;
                    // The call brings the flag to the expected value v and reports through
                    // `corrected` whether it had to change it. The model must therefore be
                    // compared before it is updated.
                    ASSERT_OK(bp_cluster_table_check_flag(table, c, one, v, &corrected));
                    EXPECT_EQ(corrected, bool(model[c] & one) != v);
                    model[c] = v ? model[c] | one : model[c] & ~one;
                }
            }
            if (step % 50 == 0) {
                // A length of up to 383 clusters past f can touch four runs: 128 to 511 starts on
                // the last bit of the first run and ends in the fourth. The search thus has to
                // carry on over whole runs.
                uint32_t f = pick(), l = std::min(N, f + uint32_t(rng() % (3 * R)));
                uint8_t q = uint8_t(1 + rng() % 0x3F);
                bool want = rng() & 1;
                uint32_t got = 1;
                ASSERT_OK(bp_cluster_table_find(table, f, l, q, want, &got));
                EXPECT_EQ(got, brute_find(model, f, l, q, want)) << f << "-" << l << " " << int(q) << want;
                bool any = false, all = false;
                ASSERT_OK(bp_cluster_table_test_flags(table, f, q, false, &any));
                ASSERT_OK(bp_cluster_table_test_flags(table, f, q, true, &all));
                EXPECT_EQ(any, (model[f] & q) != 0);
                EXPECT_EQ(all, (model[f] & q) == q);
                uint32_t cheap = bp_cluster_table_test_flags_cheap(table, f, q, false);
                // UNKNOWN is a valid answer whenever a needed run is not in memory, so only a
                // definite answer is held against the model.
                if (cheap != BP_CLUSTER_TABLE_UNKNOWN) {
                    EXPECT_EQ(cheap == BP_CLUSTER_TABLE_YES, any);
                }
            }
        }
        // Iterators over one and several flags, with their counts midway.
        for (uint8_t q : {uint8_t(0x01), uint8_t(0x10), uint8_t(0x06), uint8_t(0x3F)}) {
            uint32_t expected = 0;
            for (uint32_t c = 1; c <= N; c++) expected += (model[c] & q) != 0;
            bp_cluster_table_iterator_t *it = nullptr;
            ASSERT_OK(bp_cluster_table_iterator_create(table, q, &it));
            uint32_t n = 0, c = 0, walked = 0;
            ASSERT_OK(bp_cluster_table_iterator_count(it, &n));
            EXPECT_EQ(n, expected) << int(q);
            uint32_t prev = 0;
            do {
                ASSERT_OK(bp_cluster_table_iterator_next(it, &c));
                if (c != 0) {
                    // Searching the model from prev + 1 checks both that no cluster is skipped and
                    // that none comes back twice or out of order.
                    EXPECT_EQ(c, brute_find(model, prev + 1, N, q, true));
                    prev = c;
                    walked++;
                    // The count covers the clusters already returned, so halfway through the walk
                    // it must still be the full total and not the rest.
                    if (walked == expected / 2) {
                        ASSERT_OK(bp_cluster_table_iterator_count(it, &n));
                        EXPECT_EQ(n, expected);
                    }
                }
            } while (c != 0);
            EXPECT_EQ(walked, expected);
            bp_cluster_table_iterator_destroy(it);
        }
        // Best run of clear reuse bits, some numbers excluded.
        ml_range_list *ex = ml_range_list_create(0);
        // The first range covers 379 to 424 and so takes six clusters from one run and forty from
        // the next. The second, 897 to 1024, takes a whole run, which must then count as having
        // none.
        ml_range_list_add(ex, R * 3 - 5, R * 3 + 40);
        ml_range_list_add(ex, R * 7 + 1, R * 8);
        for (bool v : {false, true}) {
            uint32_t first = 0, count = 0;
            ASSERT_OK(bp_cluster_table_find_best_run(table, ex, 0x01, v, &first, &count));
            uint32_t best = 0, best_first = 0;
            for (uint32_t run = 0; run < N / R; run++) {
                uint32_t n = 0;
                for (uint32_t c = run * R + 1; c <= run * R + R; c++)
                    n += !ml_range_list_contains(ex, c, c) && bool(model[c] & 0x01) == v;
                // The strict comparison gives a tie to the lowest run. The test for best_first ==
                // 0 takes the first run even when it counts nothing, so a result is there in each
                // case.
                if (best_first == 0 || n > best) best = n, best_first = run * R + 1;
            }
            EXPECT_EQ(first, best_first) << v;
            EXPECT_EQ(count, best) << v;
        }
        ml_range_list_destroy(ex);
        expect_model(model, "round " + std::to_string(round));
        close();
        // Passing N keeps all twelve runs; a lower number would let the size correction cut runs
        // off before they are compared.
        open(N);
        expect_model(model, "reopened " + std::to_string(round));
    }
    EXPECT_EQ(count_lines("encountered corruption"), 0);
    EXPECT_GT(bp_statistics_get(statistics, 439), 0);  // runs were written back on eviction and flush
}

// Fixed cases on a nearly empty table: defaults, run edges, write-back counts, log lines, range
// clamping, argument errors and the correction of file sizes. The steps build on each other, so
// the flags set early are the ones expected near the end.
TEST_F(ClusterTable, PartEdgeCases) {
    open(0);
    // Runs that come into being read as corrupt (its default) until the
    // cluster cache writes a created cluster's flags.
    EXPECT_EQ(flags_of(R + 1), 0x10);
    // No stored runs: the best run is run 1 with R clear bits.
    uint32_t first = 0, count = 0;
    // A null exclusion list is allowed and excludes nothing.
    ASSERT_OK(bp_cluster_table_find_best_run(table, nullptr, 0x01, false, &first, &count));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, R);
    // An iterator over a table without set flags.
    bp_cluster_table_iterator_t *it = nullptr;
    ASSERT_OK(bp_cluster_table_iterator_create(table, 0x3F, &it));
    // Starts at a value that is not the answer, so the calls have to store the zero themselves.
    uint32_t c = 9;
    ASSERT_OK(bp_cluster_table_iterator_count(it, &c));
    EXPECT_EQ(c, 0u);
    ASSERT_OK(bp_cluster_table_iterator_next(it, &c));
    EXPECT_EQ(c, 0u);
    bp_cluster_table_iterator_destroy(it);
    // Cluster R and R + 1 lie in different runs.
    EXPECT_EQ(bp_cluster_table_get_run_position(table, R).first, 1u);
    // The bit is (c - 1) mod R: cluster 128 gives 127 mod 128 = 127 in the run that starts at 1,
    // and cluster 129 gives 128 mod 128 = 0 in the run that starts at 129.
    EXPECT_EQ(bp_cluster_table_get_run_position(table, R).bit, R - 1);
    EXPECT_EQ(bp_cluster_table_get_run_position(table, R + 1).first, R + 1);
    EXPECT_EQ(bp_cluster_table_get_run_position(table, R + 1).bit, 0u);
    // A vector of nine gives clusters 1 to 8. The highest cluster is then 8, as checked further
    // down; the earlier read of cluster 129 must not have raised it.
    prime(std::vector<uint8_t>(9, 0));
    // Leaves no dirty runs behind, so the write counts compared below come from the next calls
    // alone.
    ASSERT_OK(bp_cluster_table_flush(table));
    // Setting a set flag again changes nothing and logs nothing; the
    // corrupt flag is written at once.
    ASSERT_OK(bp_cluster_table_set_flags(table, 5, 0x02, true, BP_CLUSTER_TABLE_SET_PLAIN));
    int64_t writes = bp_statistics_get(statistics, 439);
    ASSERT_OK(bp_cluster_table_set_flags(table, 5, 0x02, true, BP_CLUSTER_TABLE_SET_CORRECT));
    EXPECT_EQ(bp_statistics_get(statistics, 439), writes);
    EXPECT_EQ(count_lines("is stale"), 0);
    ASSERT_OK(bp_cluster_table_set_flags(table, 6, 0x10, true, BP_CLUSTER_TABLE_SET_PLAIN));
    // This was a single change, below the two that start a normal write-back, so the higher count
    // shows that the corrupt flag does not wait for the threshold.
    EXPECT_GT(bp_statistics_get(statistics, 439), writes);
    // Corrections log; clearing corrupt for an empty cluster is silent.
    ASSERT_OK(bp_cluster_table_set_flags(table, 7, 0x04, true, BP_CLUSTER_TABLE_SET_CORRECT));
    EXPECT_EQ(count_lines("Cluster table: cluster 7 flag \"Skipped compression\" is stale (set)"), 1);
    ASSERT_OK(bp_cluster_table_set_flags(table, 6, 0x10, false, BP_CLUSTER_TABLE_SET_CORRECT_EMPTY));
    EXPECT_EQ(count_lines("cluster 6 flag"), 0);
    // A range up to the highest cluster.
    EXPECT_EQ(bp_cluster_table_get_highest_cluster(table), 8u);
    ASSERT_OK(bp_cluster_table_set_flags_range(table, 3, 0xFFFFFFFF, 0x20, true, BP_CLUSTER_TABLE_SET_PLAIN));
    // Cluster 7 keeps its 0x04 and gains 0x20. The huge upper bound is cut to the highest cluster,
    // 8, so the call must end there and not walk through four billion numbers.
    EXPECT_EQ(flags_of(7), 0x24);
    EXPECT_EQ(flags_of(8), 0x20);
    EXPECT_EQ(flags_of(2), 0);
    // Argument errors.
    struct Bad {
        // The calls run while the array is being filled. Each must be turned down because of its
        // arguments, with an error that carries both the text and the common code.
        ml_error_stack *e;
        const char *text;
    } bad[] = {
        {bp_cluster_table_set_flags(table, 0, 1, true, 0), "Invalid cluster number."},
        {bp_cluster_table_set_flags(table, 1, 0, true, 0), "Flags should not be empty."},
        {bp_cluster_table_set_flags_range(table, 9, 8, 1, true, 0), "Invalid cluster range 9-8."},
        {bp_cluster_table_pin_range(table, 0, 8, 1, 1), "Invalid cluster range 0-8."},
    };
    for (auto &b : bad) {
        int32_t code = 0;
        std::string t = take(b.e, &code);
        EXPECT_NE(t.find(b.text), std::string::npos) << t;
        EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(bp_cluster_table_dump_text(nullptr), "Dumping cluster table flags for each cluster.");
    std::vector<uint32_t> one{4}, two{4, 9};
    EXPECT_EQ(bp_cluster_table_dump_text(&one), "Dumping cluster table flags for cluster 4.");
    EXPECT_EQ(bp_cluster_table_dump_text(&two), "Dumping cluster table flags for clusters 4, 9.");
    close();
    // Sizes corrected to the highest cluster: cut back and extended.
    clear_lines();
    // The files hold one run for clusters 1 to 8 and need three for cluster 384, so they are
    // extended and no "too large" line may appear.
    open(3 * R);
    EXPECT_EQ(count_lines("too large"), 0);
    EXPECT_EQ(count_lines("Cluster table data file too small for flag \"Verified\", correcting..."), 1);
    close();
    clear_lines();
    // Cluster 129 needs two runs, so the third is cut off.
    open(R + 1);
    EXPECT_EQ(count_lines("Cluster table data file too large for flag \"Skipped compression\", correcting..."), 1);
    close();
    clear_lines();
    open(5 * R);
    EXPECT_EQ(count_lines("Cluster table data file too small for flag \"Verified\", correcting..."), 1);
    // The first run came through one cut and two extensions, so the flags written before the sizes
    // changed must still be there.
    EXPECT_EQ(flags_of(7), 0x24);
    // Per flag 5 x 32 = 160 bytes of runs plus 5 x 8 + 16 = 56 more make 216, and six flags make
    // 1296.
    EXPECT_EQ(bp_cluster_table_get_disk_size(table), 6 * (5 * 32 + 5 * 8 + 16u));
}

TEST_F(ClusterTable, VerifyMarkersAndQuietUpgrades) {
    // Each row puts the two markers in place before the open and lists what must follow. A verify
    // marker other than the default asks for a verification, and the quiet value also silences
    // corrections. Both nonzero upgrade values ask for one too and silence the lines about missing
    // files; 3096 silences corrections as well.
    struct Case {
        int64_t upgrade, verify;
        bool requested, quiet_missing, quiet_corrections;
    } cases[] = {
        {0, BP_CLUSTER_TABLE_VERIFY_DEFAULT, false, false, false},
        {0, 5, true, false, false},
        {0, BP_CLUSTER_TABLE_VERIFY_QUIET, true, false, true},
        {2048, BP_CLUSTER_TABLE_VERIFY_DEFAULT, true, true, false},
        {3096, BP_CLUSTER_TABLE_VERIFY_DEFAULT, true, true, true},
    };
    int n = 0;
    for (const Case &k : cases) {
        clear_lines();
        // Each case needs a directory without table files, or there would be nothing to recreate.
        // The six expected lines are one for each flag.
        disk_test::TempDir fresh(true);
        bp_states_set(states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, k.upgrade);
        bp_states_set(states, BP_STATES_CLUSTER_TABLE_VERIFY, k.verify);
        ASSERT_OK(bp_cluster_table_open(&table, statistics, log, fresh.dir.c_str(), settings, states, true, 0));
        EXPECT_EQ(bp_cluster_table_is_verify_requested(table), k.requested) << n;
        EXPECT_EQ(count_lines("missing, recreated."), k.quiet_missing ? 0 : 6) << n;
        ASSERT_OK(bp_cluster_table_set_flags(table, 3, 0x08, true, BP_CLUSTER_TABLE_SET_CORRECT));
        EXPECT_EQ(count_lines("is stale"), k.quiet_corrections ? 0 : 1) << n;
        bp_cluster_table_clear_verify_request(table);
        EXPECT_FALSE(bp_cluster_table_is_verify_requested(table));
        // Clearing the request also puts the stored marker back to its default, so the next open
        // would not ask again because of it.
        EXPECT_EQ(bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY), BP_CLUSTER_TABLE_VERIFY_DEFAULT);
        close();
        n++;
    }
}

// A run whose digest fails takes its flag's default with the message; its
// count is the population of those bits, so it can be cleared bit by bit,
// and it is written back at the next flush. A flipped byte in a counts file
// only makes the counts be rebuilt. Every byte of the runs and counts files
// of one flag set and one flag clear by default is flipped in turn.
TEST_F(ClusterTable, FlippedBytesGiveDefaultsNeverAnAssertion) {
    const uint32_t N = 2 * R;
    std::vector<uint8_t> model(N + 1, 0);
    // Every third cluster has the reuse flag and every fifth the corrupt flag, so 15 has 0x11.
    // Neither bitmap is uniform, which makes both an all-clear and an all-set default visible.
    for (uint32_t c = 1; c <= N; c++) model[c] = uint8_t((c % 3 == 0 ? 0x01 : 0) | (c % 5 == 0 ? 0x10 : 0));
    open(0);
    prime(model);
    close();
    std::map<std::string, std::string> pristine;
    for (const char *base : kBase)
        for (bool counts : {false, true}) pristine[file(base, counts)] = test_capture::slurp(file(base, counts));
    // Puts back all twelve files and not just the damaged one, because each pass opens the table,
    // changes it and closes it.
    auto restore = [&] {
        for (const auto &[path, bytes] : pristine) test_capture::spit(path, bytes);
    };
    for (uint32_t which : {0u, 4u}) {
        const uint8_t flag = kFlags[which];
        for (bool counts : {false, true}) {
            const std::string path = file(kBase[which], counts);
            const std::string original = test_capture::slurp(path);
            ASSERT_FALSE(original.empty());
            for (size_t at = 0; at < original.size(); at++) {
                restore();
                std::string damaged = original;
                // Flipping one bit guarantees that the byte differs, whatever it held.
                damaged[at] = char(damaged[at] ^ 0x40);
                test_capture::spit(path, damaged);
                clear_lines();
                open(N);
                const std::string where = path + " byte " + std::to_string(at);
                std::vector<uint8_t> expected = model;
                // A run takes 32 bytes on disk, so byte 40 belongs to run 1. For a counts file the
                // number merely picks the run that is cleared and set again below.
                const uint32_t run = uint32_t(at / 32);
                if (!counts) {
                    for (uint32_t c = run * R + 1; c <= run * R + R; c++)
                        expected[c] = flag == 0x10 ? expected[c] | flag : expected[c] & ~flag;
                }
                expect_model(expected, where);
                // Exactly one line is expected although the walk reads all 128 clusters of the
                // run: damage is reported when the run is loaded, not for each look-up.
                EXPECT_EQ(count_lines("Cluster table run " + std::to_string(run) + " read for " +
                                      bp_cluster_table_flag_name(flag) + " encountered corruption. Ignored. Cached " +
                                      "bitmap are all default to " + (flag == 0x10 ? "set." : "cleared.")),
                          counts ? 0 : 1)
                    << where;
                // Clear the defaulted run bit by bit, then restore it.
                for (uint32_t c = run * R + 1; c <= run * R + R; c++)
                    ASSERT_OK(bp_cluster_table_set_flags(table, c, flag, false, BP_CLUSTER_TABLE_SET_PLAIN));
                for (uint32_t c = run * R + 1; c <= run * R + R; c++)
                    ASSERT_OK(bp_cluster_table_set_flags(table, c, flag, (model[c] & flag) != 0,
                                                         BP_CLUSTER_TABLE_SET_PLAIN));
                ASSERT_TRUE(test_capture::reports().empty()) << where << ": " << test_capture::reports().front();
                close();
                clear_lines();
                // The second open reads what the close has written, so a clean log here means that
                // the rewritten run has a valid digest and not just good bits in memory.
                open(N);
                expect_model(model, where + " rewritten");
                EXPECT_EQ(count_lines("encountered corruption"), 0) << where;
                close();
                // A failed ASSERT inside open(), close() or expect_model() leaves that helper
                // only. Without this check the loops would go on through all remaining bytes with
                // a table in an unknown state.
                if (HasFatalFailure()) return;
            }
        }
    }
}

// The real geometry (R = 3968): a damaged run of the corrupt flag reads as
// all set; clearing all of it one bit at a time meets no bound, and the
// defaulted run is written back at the flush.
TEST_F(ClusterTable, DefaultedRunClearedBitByBit) {
    open_pool();
    open(0);
    for (uint32_t c : {2u, 300u}) ASSERT_OK(bp_cluster_table_set_flags(table, c, 0x10, true, BP_CLUSTER_TABLE_SET_PLAIN));
    close();
    std::string runs = test_capture::slurp(file("corrupt", false));
    // One block of 512 bytes holds (512 - 16) x 8 = 3968 clusters, so both clusters set above lie
    // in the same single run.
    ASSERT_EQ(runs.size(), 512u);
    runs[100] = char(runs[100] ^ 1);
    test_capture::spit(file("corrupt", false), runs);
    open(3968);
    EXPECT_EQ(flags_of(3968), 0x10);
    for (uint32_t c = 1; c <= 3968; c++)
        ASSERT_OK(bp_cluster_table_set_flags(table, c, 0x10, false, BP_CLUSTER_TABLE_SET_PLAIN));
    bp_cluster_table_iterator_t *it = nullptr;
    ASSERT_OK(bp_cluster_table_iterator_create(table, 0x10, &it));
    uint32_t n = 1;
    ASSERT_OK(bp_cluster_table_iterator_count(it, &n));
    EXPECT_EQ(n, 0u);
    bp_cluster_table_iterator_destroy(it);
    // Setting one flag after all were cleared tells the new run from the damaged one: after the
    // reopen cluster 2 must be set, while 300, set in the old run, must be clear.
    ASSERT_OK(bp_cluster_table_set_flags(table, 2, 0x10, true, BP_CLUSTER_TABLE_SET_PLAIN));
    close();
    clear_lines();
    open(3968);
    EXPECT_EQ(flags_of(2), 0x10);
    EXPECT_EQ(flags_of(300), 0);
    EXPECT_EQ(count_lines("encountered corruption"), 0);
}

// A child that sets the corrupt flag and is killed right after the call
// returns leaves it set; a plain flag set with it may be lost.
TEST_F(ClusterTable, CorruptFlagDurableInAKilledChild) {
    open(0);
    prime(std::vector<uint8_t>(R + 6, 0));
    close();
    // Checks on a fresh open that the neighbouring cluster is clear on disk, so a corrupt flag
    // found there at the end would have come from a defaulted run.
    open(R + 5);
    EXPECT_EQ(flags_of(R + 2), 0);
    // Closed before the fork, so that the parent holds no cached runs of its own while the child
    // changes the same files.
    close();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bp_cluster_table_t *t = nullptr;
        // The child leaves through _exit with a different code for each failing step. A return or
        // an ASSERT would run the rest of the test program a second time in the child.
        if (bp_cluster_table_open(&t, nullptr, log, dir.dir.c_str(), settings, states, true, R + 5) != nullptr)
            _exit(2);
        if (bp_cluster_table_set_flags(t, R + 3, 0x10 | 0x02, true, BP_CLUSTER_TABLE_SET_PLAIN) != nullptr) _exit(3);
        // SIGKILL can't be caught, so neither a close nor a flush runs; what the parent finds was
        // written before the set call returned.
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    open(R + 3);
    // Only the corrupt bit is compared, since 0x02 from the same call had no promise of reaching
    // the disk.
    EXPECT_EQ(flags_of(R + 3) & 0x10, 0x10);
    EXPECT_EQ(flags_of(R + 2) & 0x10, 0);
}

// Two phases (three with CORVANE_FULL_KILL_LOOP). Writes happen only at syncs (a dirty threshold of R, no evictions) and
// at each corrupt flag set: killed before any write, sync, truncation,
// rename or removal, or in the middle of a write, every run of every flag
// reads back as it was after the last finished step or the next one.
TEST_F(ClusterTable, KilledAtEveryWriteAndSyncReopensToOldOrNew) {
    // Two runs for each of six flags need 12 cache places, so 64 rule out evictions, and at 100
    // percent a run would need 128 changed bits before it is written early.
    small(64, 100);
    const uint32_t N = 2 * R;
    std::mt19937 rng(7);
    // Entry i is the expected state after i finished phases, with the primed table as entry 0, so
    // a progress report can serve as an index.
    std::vector<std::vector<uint8_t>> states_seen(1, std::vector<uint8_t>(N + 1, 0));
    open(0);
    prime(states_seen[0]);
    close();
    std::map<std::string, std::string> pristine;
    for (const char *base : kBase)
        for (bool counts : {false, true}) pristine[file(base, counts)] = test_capture::slurp(file(base, counts));
    // Three phases: flag changes, one corrupt set, then a sync (the last a close).
    struct Change {
        uint32_t c;
        uint8_t flags;
        bool v;
    };
    std::vector<std::vector<Change>> phases(disk_test::full_kill_loop() ? 3 : 2);
    for (auto &p : phases) {
        std::vector<uint8_t> next = states_seen.back();
        for (int i = 0; i < 16; i++) {
            // The corrupt flag is masked out because setting it writes at once. A draw of exactly
            // 0x10 becomes 0 that way and is skipped below, as an empty flag set is an argument
            // error.
            Change ch{1 + uint32_t(rng() % N), uint8_t((1 + rng() % 0x2F) & ~0x10u), bool(rng() & 1)};
            if (ch.flags == 0) continue;
            p.push_back(ch);
            next[ch.c] = ch.v ? next[ch.c] | ch.flags : next[ch.c] & ~ch.flags;
        }
        // The corrupt flag goes last in its phase, so its run can already be new on disk while the
        // other flags still wait for the sync.
        Change corrupt{1 + uint32_t(rng() % N), 0x10, true};
        p.push_back(corrupt);
        next[corrupt.c] |= 0x10;
        states_seen.push_back(next);
    }
    auto restore = [&] {
        for (const auto &[path, bytes] : pristine) test_capture::spit(path, bytes);
    };
    // Runs in the process that is killed, so it opens its own table and reports a phase only once
    // the sync or close has returned. The number it reports is the index of the state that must at
    // least be on disk.
    auto work = [&](const disk_test::Report &report) {
        bp_cluster_table_t *t = nullptr;
        if (bp_cluster_table_open(&t, nullptr, log, dir.dir.c_str(), settings, states, true, N) != nullptr)
            _exit(2);
        for (size_t i = 0; i < phases.size(); i++) {
            for (const Change &ch : phases[i])
                if (bp_cluster_table_set_flags(t, ch.c, ch.flags, ch.v, BP_CLUSTER_TABLE_SET_PLAIN) != nullptr)
                    _exit(3);
            ml_error_stack *e = i + 1 < phases.size() ? bp_cluster_table_sync(t) : bp_cluster_table_close(t);
            if (e != nullptr) _exit(4);
            report(i + 1);
        }
    };
    restore();
    // With point 0 nothing is killed. This full pass must succeed, and its record supplies the
    // kill points for the loop below.
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), phases.size());
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        restore();
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << p.at;
        // No report means that not even the first phase finished, so the old state is the primed
        // one.
        const size_t done = got.reports.empty() ? 0 : got.reports.back();
        const auto &before = states_seen[done];
        // The next state is allowed because its writes may have reached the disk before the report
        // did. After the last phase there is no next one, so the index is held at the end: with
        // two phases done, min(3, 2) = 2.
        const auto &after = states_seen[std::min(done + 1, states_seen.size() - 1)];
        const std::string where = "point " + std::to_string(p.at) + (p.tear ? " torn " : " ") + full.names[p.at - 1];
        clear_lines();
        open(N);
        std::vector<uint8_t> now_flags(N + 1);
        for (uint32_t c = 1; c <= N; c++) now_flags[c] = flags_of(c);
        for (uint8_t flag : kFlags)
            for (uint32_t run = 0; run < N / R; run++) {
                // Both answers are kept over the whole run, so a run that mixes old and new bits
                // fails on both counts. Different runs and flags may differ from each other, as
                // each is written on its own.
                bool old_ok = true, new_ok = true;
                for (uint32_t c = run * R + 1; c <= run * R + R; c++) {
                    bool now = now_flags[c] & flag;
                    old_ok = old_ok && now == bool(before[c] & flag);
                    new_ok = new_ok && now == bool(after[c] & flag);
                }
                EXPECT_TRUE(old_ok || new_ok) << where << " flag " << int(flag) << " run " << run;
            }
        EXPECT_EQ(count_lines("encountered corruption"), 0) << where;
        close();
        // The comparisons above are EXPECTs, so this looks for any failure and stops at the first
        // bad kill point.
        if (HasFailure()) return;
    }
}

// Adds a reuse table on top of the cluster table. A test calls open() first and create() second,
// because the reuse table takes the open cluster table.
class ReuseTable : public ClusterTable {
protected:
    void TearDown() override {
        // The reuse table goes first, since it was built on the cluster table that the base
        // teardown closes.
        if (reuse != nullptr) EXPECT_OK(bp_cluster_reuse_table_destroy(reuse));
        ClusterTable::TearDown();
    }
    void create() {
        if (reuse != nullptr) ASSERT_OK(bp_cluster_reuse_table_destroy(reuse));
        ASSERT_OK(bp_cluster_reuse_table_create(&reuse, table, log, settings));
    }
    bp_cluster_reuse_table_t *reuse = nullptr;
};

// With reuse off, numbers are handed out upwards from the highest cluster: 10 gives 11 and 12, and
// then the maximum of 12 is reached. Cluster 4 has its reuse bit cleared, which would mark it
// reusable, and must still be passed over.
TEST_F(ReuseTable, ReuseOffHandsOutFreshNumbersUntilFull) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT, 12);
    open(10);
    ASSERT_OK(bp_cluster_table_set_flags(table, 4, 0x01, false, BP_CLUSTER_TABLE_SET_PLAIN));
    create();
    uint32_t c = 0;
    ASSERT_OK(bp_cluster_reuse_table_get_next(reuse, nullptr, &c));
    EXPECT_EQ(c, 11u);
    ASSERT_OK(bp_cluster_reuse_table_get_next(reuse, nullptr, &c));
    EXPECT_EQ(c, 12u);
    int32_t code = 0;
    std::string t = take(bp_cluster_reuse_table_get_next(reuse, nullptr, &c), &code);
    EXPECT_EQ(code, BP_ERROR_FULL);
    EXPECT_NE(t.find("Blockpool is full."), std::string::npos) << t;
    // On failure the output is set to 0, so the 12 from the call before does not linger.
    EXPECT_EQ(c, 0u);
    // Without a table nothing below the fresh numbers is reusable.
    uint32_t a = 9;
    ASSERT_OK(bp_cluster_reuse_table_get_is_reusable(reuse, 4, false, &a));
    EXPECT_EQ(a, 0u);
}

// Reuse on: against a model of the reuse flags, every number handed out is
// reusable and not excluded; runs with more reusable clusters come first;
// a cluster made reusable behind the next candidate is found again; fresh
// numbers follow; then the pool is full.
TEST_F(ReuseTable, HandsOutOnlyReusableClustersThenFreshThenFull) {
    const uint32_t N = 6 * R;
    bp_settings_set_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT, N + 20);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD, 10);
    std::mt19937 rng(3);
    // A set bit means not reusable, so the model starts with nothing to reuse and a 0 marks a
    // candidate.
    std::vector<uint8_t> model(N + 1, 0x01);
    // Run 4 holds the most reusable clusters, run 1 a few, the others none.
    for (uint32_t c = 4 * R + 1; c <= 5 * R; c++) model[c] = rng() % 2 ? 0 : 0x01;
    // 135, 136 and 256 all lie in run 1, as (256 - 1) / 128 = 1. Three candidates stay under the
    // threshold, while run 4 with about half of its clusters is above it.
    for (uint32_t c : {R + 7, R + 8, 2 * R}) model[c] = 0;
    open(0);
    prime(model);
    create();
    std::set<uint32_t> reusable;
    for (uint32_t c = 1; c <= N; c++)
        if (model[c] == 0) reusable.insert(c);
    ml_range_list *handed = ml_range_list_create(0);
    ml_range_list_add(handed, 4 * R + 1, 4 * R + 1);  // excluded up front
    // Taken out of the expected set because the exclusion must keep this number from being handed
    // out. The erase does nothing if the random draw left the cluster not reusable.
    reusable.erase(4 * R + 1);
    std::vector<uint32_t> order;
    for (;;) {
        uint32_t c = 0;
        ml_error_stack *e = bp_cluster_reuse_table_get_next(reuse, handed, &c);
        if (e != nullptr) {
            int32_t code = 0;
            std::string t = take(e, &code);
            EXPECT_EQ(code, BP_ERROR_FULL) << t;
            EXPECT_NE(t.find("Blockpool is full."), std::string::npos) << t;
            break;
        }
        ASSERT_FALSE(ml_range_list_contains(handed, c, c)) << c;
        ASSERT_TRUE(c > N || model[c] == 0) << c;
        // The caller's list is what keeps a number from coming back: handing it out does not set
        // its reuse flag here.
        ml_range_list_add(handed, c, c);
        order.push_back(c);
        if (order.size() == 5) {
            // Made reusable behind the next candidate in the current run.
            uint32_t back = 0;
            // Looks for a cluster below the fifth number that is not reusable so far. The number
            // before the current position shows whether the table can go back within the run it is
            // working on.
            for (uint32_t b = 4 * R + 2; b < order[4] && back == 0; b++)
                if (model[b] == 0x01) back = b;
            ASSERT_NE(back, 0u);
            ASSERT_OK(bp_cluster_reuse_table_set_reusable(reuse, back, true, BP_CLUSTER_TABLE_SET_PLAIN));
            model[back] = 0;
            reusable.insert(back);
            ASSERT_OK(bp_cluster_reuse_table_get_next(reuse, handed, &c));
            EXPECT_EQ(c, back);
            ml_range_list_add(handed, c, c);
            order.push_back(c);
        }
        // The loop ends when the pool is full. This bound stops it if numbers keep coming, as
        // fewer than 800 exist.
        ASSERT_LT(order.size(), 2000u);
    }
    ml_range_list_destroy(handed);
    // The best run first, every reusable cluster before a fresh number.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ((order[0] - 1) / R, 4u);
    std::set<uint32_t> got;
    // The size of the list stands for "no fresh number seen" until the first number above N turns
    // up.
    size_t first_fresh = order.size();
    for (size_t i = 0; i < order.size(); i++) {
        got.insert(order[i]);
        if (order[i] > N && first_fresh == order.size()) first_fresh = i;
    }
    for (uint32_t c = N + 1; c <= N + 20; c++) EXPECT_TRUE(got.count(c)) << c;
    for (uint32_t c : reusable) EXPECT_TRUE(got.count(c)) << c;
    // A repeated number would make the set smaller than the list.
    EXPECT_EQ(got.size(), order.size());
    // Runs under the threshold (run 1) go after the fresh numbers start.
    for (size_t i = 0; i < first_fresh; i++) EXPECT_EQ((order[i] - 1) / R, 4u) << order[i];
}

// Each run has a single reusable cluster, too few for the threshold, so 257 and 258 come before 5
// and 137. The second half checks that verification brings a wrong reuse flag in line, in either
// direction.
TEST_F(ReuseTable, FreshBeforeRunsBelowTheThresholdAndVerifyCorrects) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD, 50);
    std::vector<uint8_t> model(2 * R + 1, 0x01);
    model[5] = 0;
    model[R + 9] = 0;
    open(0);
    prime(model);
    create();
    uint32_t c = 0;
    ml_range_list *handed = ml_range_list_create(0);
    ASSERT_OK(bp_cluster_reuse_table_get_next(reuse, handed, &c));
    EXPECT_EQ(c, 2 * R + 1);
    ml_range_list_add(handed, c, c);
    ASSERT_OK(bp_cluster_reuse_table_get_next(reuse, handed, &c));
    EXPECT_EQ(c, 2 * R + 2);
    ml_range_list_destroy(handed);
    uint32_t a = 0;
    ASSERT_OK(bp_cluster_reuse_table_get_is_reusable(reuse, 2 * R + 50, false, &a));
    EXPECT_EQ(a, 1u);  // fresh, no table look-up
    // Recorded as reusable but not: one level-3 message, the flag set.
    ASSERT_OK(bp_cluster_reuse_table_verify_cluster(reuse, 5, false));
    EXPECT_EQ(count_lines("3 Cluster reuse table cluster 5, incorrectly recorded as reusable, correcting..."), 1);
    EXPECT_EQ(flags_of(5), 0x01);
    // The flag was set by the first call, so the same check finds nothing to correct and adds no
    // line.
    ASSERT_OK(bp_cluster_reuse_table_verify_cluster(reuse, 5, false));
    EXPECT_EQ(count_lines("incorrectly recorded"), 1);
    // The last argument says whether the cluster really is reusable. Here it is, so the flag must
    // be cleared.
    ASSERT_OK(bp_cluster_reuse_table_verify_cluster(reuse, 6, true));
    EXPECT_EQ(count_lines("3 Cluster reuse table cluster 6, incorrectly recorded as not reusable, correcting..."), 1);
    EXPECT_EQ(flags_of(6), 0);
}

}  // namespace
