// Cluster header index: the record form, the maps against a model of the
// log over wraps, the partial run written whole again, every way the load
// can find its file (lagging, deleted, damaged, too long, out of date),
// injected write and sync failures, and kills at every write and sync.
#include "blockpool/store/cluster/bp_cluster_header_index.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <random>

#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;

class HeaderIndex : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
        pool = dir.dir + "/";
        ASSERT_OK(bp_cluster_header_index_create(statistics, log, pool.c_str()));
        clusters.push_back(0);  // time stamps start at 1
        std::mt19937 rng(11);
        // As the log does, a slot is overwritten only once stale: an entry
        // that lands on its cluster's newest slot is that cluster's rewrite.
        std::map<uint64_t, uint32_t> holder;
        std::map<uint32_t, uint64_t> newest;
        for (uint64_t t = 1; t <= 4000; t++) {
            uint64_t s = (t - 1) % K;
            uint32_t c = holder.count(s) ? holder[s] : 1 + uint32_t(rng() % 30);
            if (newest.count(c)) holder.erase(newest[c]);
            holder[s] = c;
            newest[c] = s;
            clusters.push_back(c);
        }
    }
    void TearDown() override {
        if (index != nullptr) EXPECT_OK(bp_cluster_header_index_close(index, log));
        index = nullptr;
        test_failure_points::disarm();
        Fixture::TearDown();
    }
    void load() {
        if (index != nullptr) ASSERT_OK(bp_cluster_header_index_close(index, log));
        index = nullptr;
        clear_lines();
        ASSERT_OK(bp_cluster_header_index_load(settings, log, statistics, states, pool.c_str(), K, &index));
    }
    // The log's states after n appends.
    void log_states(uint64_t n) {
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, int64_t(n));
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, int64_t(n % K));
    }
    // Appends entries from..to (time stamps) one log write at a time, as the
    // log does: slot (t - 1) mod K, batches cut at the end of the log.
    void append(uint64_t from, uint64_t to, uint32_t batch = 5) {
        for (uint64_t t = from; t <= to;) {
            uint64_t slot = (t - 1) % K;
            uint64_t n = std::min<uint64_t>({batch, to - t + 1, K - slot});
            std::vector<bp_cluster_header_index_add_t> el(n);
            for (uint64_t i = 0; i < n; i++) el[i].cluster = clusters[t + i];
            ASSERT_OK(bp_cluster_header_index_add(index, log, el.data(), uint32_t(n), slot));
            t += n;
            log_states(t - 1);
        }
    }
    // The maps after time stamps 1..h-1 when the log holds K slots.
    void expect_model(uint64_t last, const std::string &where) {
        std::map<uint32_t, uint32_t> slot_of;
        for (uint64_t t = last > K ? last - K + 1 : 1; t <= last; t++) slot_of[clusters[t]] = uint32_t((t - 1) % K);
        EXPECT_EQ(bp_cluster_header_index_get_next_time_stamp(index), last + 1) << where;
        for (uint32_t c = 1; c <= 40; c++) {
            auto it = slot_of.find(c);
            uint32_t want = it == slot_of.end() ? BP_CLUSTER_HEADER_NO_SLOT : it->second;
            ASSERT_EQ(bp_cluster_header_index_find(index, c), want) << where << " cluster " << c;
        }
        for (uint32_t s = 0; s < K; s++) {
            uint32_t c = 0;
            bool live = bp_cluster_header_index_test_slot(index, s, &c);
            bool want = c != 0 && slot_of.count(c) && slot_of[c] == s;
            ASSERT_EQ(live, c != 0) << where;
            ASSERT_EQ(live, want) << where << " slot " << s;
        }
        EXPECT_EQ(bp_cluster_header_index_get_cluster_count(index), slot_of.size()) << where;
    }
    std::string file() const { return dir.dir + "/cluster_header_index.dat"; }
    std::vector<bp_cluster_log_header_t> records() const {
        std::string bytes = test_capture::slurp(file());
        std::vector<bp_cluster_log_header_t> out;
        for (size_t i = 0; i + 64 <= bytes.size(); i += 64) {
            bp_cluster_log_header_t h;
            h.time_stamp = 0;
            if (!bp_cluster_header_log_header_read(reinterpret_cast<const uint8_t *>(bytes.data()) + i, &h)) h.slot = ~0ull;
            out.push_back(h);
        }
        return out;
    }

    disk_test::TempDir dir{true};
    std::string pool;
    uint64_t K = 40;
    std::vector<uint32_t> clusters;
    bp_cluster_header_index_t *index = nullptr;
};

class HeaderRecord : public test_capture::BankTest {};

TEST_F(HeaderRecord, RoundTripAndEveryFlippedByteRefused) {
    bp_cluster_log_header_t h;
    h.slot = 0x0102030405060708ull;
    h.time_stamp = 0x1112131415161718ull;
    h.cluster = 0x21222324;
    h.rewrite_count = 7;
    h.flags = 1;
    uint8_t b[64];
    bp_cluster_header_log_header_write(h, b);
    EXPECT_EQ(b[0], 0x08);  // little-endian
    EXPECT_EQ(b[16], 0x24);
    for (int i = 28; i < 56; i++) EXPECT_EQ(b[i], 0) << i;
    bp_cluster_log_header_t r;
    ASSERT_TRUE(bp_cluster_header_log_header_read(b, &r));
    EXPECT_EQ(r.slot, h.slot);
    EXPECT_EQ(r.time_stamp, h.time_stamp);
    EXPECT_EQ(r.cluster, h.cluster);
    EXPECT_EQ(r.rewrite_count, 7u);
    EXPECT_EQ(r.flags, 1u);
    for (int i = 0; i < 64; i++)
        for (int bit = 0; bit < 8; bit++) {
            b[i] ^= uint8_t(1 << bit);
            EXPECT_FALSE(bp_cluster_header_log_header_read(b, &r)) << i;
            b[i] ^= uint8_t(1 << bit);
        }
    // A passing check with flags above 1 is an invalid header, not an assertion.
    h.flags = 2;
    bp_cluster_header_log_header_write(h, b);
    EXPECT_FALSE(bp_cluster_header_log_header_read(b, &r));
}

// Several wraps of the log, reloaded after each step, against the model;
// dummies hold positions without entering the maps.
TEST_F(HeaderIndex, MapsFollowTheLogOverWrapsAndReloads) {
    load();
    append(1, 3);
    ASSERT_OK(bp_cluster_header_index_add_dummies(index, log, 4, 3));
    // Dummies take slots 3..6 and no time stamp; the log then goes on at slot 7.
    for (uint32_t s = 3; s < 7; s++) EXPECT_FALSE(bp_cluster_header_index_test_slot(index, s, nullptr));
    EXPECT_EQ(bp_cluster_header_index_get_next_time_stamp(index), 4u);
    EXPECT_EQ(take(bp_cluster_header_index_add_dummies(index, log, 0, 7)), "Zero dummy count.\n");
    ASSERT_OK(bp_cluster_header_index_close(index, log));
    index = nullptr;
    // Start over on a clean file for the model run (slots = time stamps - 1).
    ASSERT_EQ(unlink(file().c_str()), 0);
    bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    log_states(0);
    load();
    uint64_t done = 0;
    for (uint64_t step : {7u, 33u, 1u, 40u, 79u, 3u, 120u}) {
        append(done + 1, done + step, 1 + uint32_t(step % 9));
        done += step;
        expect_model(done, "before reload at " + std::to_string(done));
        load();
        expect_model(done, "after reload at " + std::to_string(done));
        EXPECT_EQ(count_lines("out of date"), 0);
        EXPECT_EQ(count_lines("corrupt"), 0);
        uint32_t first = bp_cluster_header_index_next_valid(index, 0);
        ASSERT_NE(first, BP_CLUSTER_HEADER_NO_SLOT);
        EXPECT_TRUE(bp_cluster_header_index_test_slot(index, first, nullptr));
        for (uint32_t s = 0; s < first; s++) EXPECT_FALSE(bp_cluster_header_index_test_slot(index, s, nullptr));
    }
    EXPECT_EQ(bp_cluster_header_index_get_highest_cluster(index), 30u);
    EXPECT_EQ(records().size(), K);
}

TEST_F(HeaderIndex, AClusterNumberCostsOnePage) {
    load();
    uint64_t before = bp_cluster_header_index_get_memory_usage(index);
    ASSERT_OK(bp_cluster_header_index_add_one(index, log, 0xFFFFFFF0u, 0, 0));
    uint64_t grown = bp_cluster_header_index_get_memory_usage(index) - before;
    EXPECT_GE(grown, uint64_t(BP_CLUSTER_HEADER_INDEX_PAGE) * 4);
    EXPECT_LT(grown, uint64_t(BP_CLUSTER_HEADER_INDEX_PAGE) * 4 * 3);
    EXPECT_EQ(bp_cluster_header_index_find(index, 0xFFFFFFF0u), 0u);
    EXPECT_EQ(bp_cluster_header_index_find(index, 5), BP_CLUSTER_HEADER_NO_SLOT);
}

// A flush of 3 writes blocks 0..2 and keeps them queued; 5 more records
// make the run of 8 written again whole; a wrap writes the partial run first.
TEST_F(HeaderIndex, PartialRunIsWrittenWholeAgain) {
    load();
    append(1, 3);
    ASSERT_OK(bp_cluster_header_index_flush(index, log));
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].time_stamp, 3u);
    EXPECT_EQ(bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 3);
    append(4, 8);
    // Still queued: the run fills only now; the next add writes it.
    append(9, 9);
    r = records();
    ASSERT_EQ(r.size(), 8u);
    for (uint64_t i = 0; i < 8; i++) EXPECT_EQ(r[i].time_stamp, i + 1) << i;
    // Up to the end of the log, then a wrap: the partial run 32..39 goes first.
    append(10, 43);
    r = records();
    ASSERT_EQ(r.size(), K);
    EXPECT_EQ(r[39].time_stamp, 40u);
    EXPECT_EQ(bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 0);
    // Disk use follows the file, also when a reset cuts it.
    EXPECT_EQ(bp_statistics_get(statistics, BP_STAT_DISK), int64_t(K * 64));
    ASSERT_OK(bp_cluster_header_index_close(index, log));
    index = nullptr;
    log_states(0);
    load();
    EXPECT_EQ(bp_statistics_get(statistics, BP_STAT_DISK), 0);
}

// Every way a reopen can find the file; each loads what the file holds up to
// the log's states, or empties the index for the log to rebuild.
TEST_F(HeaderIndex, LoadFindsTheTailOrEmptiesTheIndex) {
    struct Case {
        const char *name;
        uint64_t written, log_at;  // entries indexed; entries in the log
        std::function<void()> damage;
        uint64_t want;  // next time stamp - 1 after load (0: empty)
        const char *message;
    };
    auto flip = [this](uint64_t block) {
        return [this, block]() {
            std::string b = test_capture::slurp(file());
            b[block * 64 + 9] ^= 0x40;
            test_capture::spit(file(), b);
        };
    };
    auto nothing = []() {};
    std::vector<Case> cases = {
        {"equal", 50, 50, nothing, 50, nullptr},
        {"lagging 5", 50, 55, nothing, 50, nullptr},
        {"lagging over the wrap", 38, 45, nothing, 38, nullptr},
        {"lagging a whole log", 50, 90, nothing, 0, "out of date"},
        {"stale tail state", 50, 50, [this]() {
             bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 3); }, 50, "tail offset state 3"},
        {"deleted", 50, 50, [this]() { unlink(file().c_str()); }, 0, "missing or damaged"},
        {"one bad record", 50, 50, flip(17), 0, "corrupt"},
        {"bad record at the tail", 50, 50, flip(9), 0, "corrupt"},
        {"longer than the log", 50, 50, [this]() {
             std::string b = test_capture::slurp(file());
             test_capture::spit(file(), b + b.substr(0, 64 * 8)); }, 50, "FA174ACC"},
        {"log emptied", 50, 0, nothing, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (index != nullptr) ASSERT_OK(bp_cluster_header_index_close(index, log));
        index = nullptr;
        unlink(file().c_str());
        ASSERT_OK(bp_cluster_header_index_create(statistics, log, pool.c_str()));
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        log_states(0);
        load();
        append(1, c.written, 3);
        ASSERT_OK(bp_cluster_header_index_close(index, log));
        index = nullptr;
        log_states(c.log_at);
        c.damage();
        load();
        if (c.want == 0) {
            EXPECT_EQ(bp_cluster_header_index_get_next_time_stamp(index), 1u);
            EXPECT_EQ(bp_cluster_header_index_get_cluster_count(index), 0u);
            EXPECT_EQ(bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 0);
            EXPECT_EQ(records().size(), 0u);
        } else {
            expect_model(c.want, c.name);
        }
        if (c.message != nullptr) {
            EXPECT_EQ(count_lines(c.message), 1) << c.name;
        }
        if (HasFailure()) return;
        // The index goes on from there: the log adds what it lacks, a reload agrees.
        uint64_t have = bp_cluster_header_index_get_next_time_stamp(index) - 1;
        uint64_t top = std::max<uint64_t>(have, c.log_at);
        if (have < top) append(have + 1, top);
        append(top + 1, top + 12);
        expect_model(top + 12, "went on");
        load();
        expect_model(top + 12, "reloaded");
    }
}

TEST_F(HeaderIndex, FailedWritesAndSyncsKeepRecordsQueued) {
    load();
    append(1, 8);
    test_failure_points::arm("CLUSTER_HEADER_INDEX_WRITE", 1, 5);
    bp_cluster_header_index_add_t el;
    el.cluster = clusters[9];
    int32_t code = 0;
    EXPECT_NE(take(bp_cluster_header_index_add(index, log, &el, 1, 8), &code), "");
    EXPECT_EQ(records().size(), 0u);
    EXPECT_EQ(bp_cluster_header_index_get_next_time_stamp(index), 9u);
    append(9, 10);
    EXPECT_EQ(records().size(), 8u);
    test_failure_points::arm("CLUSTER_HEADER_INDEX_SYNC", 1, 5);
    EXPECT_NE(take(bp_cluster_header_index_flush(index, log)), "");
    ASSERT_OK(bp_cluster_header_index_flush(index, log));
    load();
    expect_model(10, "after retries");
}

// A child appends and flushes; killed before any write or sync of the file
// (or in the middle of a write), a reload with the log's final states keeps
// every flushed record, or empties the index for the rebuild, and never
// maps a slot wrongly.
TEST_F(HeaderIndex, KilledAtEveryWriteAndSyncReloadsToAFlushedPrefix) {
    load();
    append(1, 30);
    ASSERT_OK(bp_cluster_header_index_close(index, log));
    index = nullptr;
    const std::string pristine = test_capture::slurp(file());
    const int64_t S0 = bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    const uint64_t last = disk_test::full_kill_loop() ? 68 : 55;
    auto work = [&](const disk_test::Report &report) {
        bp_cluster_header_index_t *x = nullptr;
        if (bp_cluster_header_index_load(settings, nullptr, nullptr, states, pool.c_str(), K, &x) != nullptr)
            _exit(2);
        for (uint64_t t = 31; t <= last; t++) {
            if (bp_cluster_header_index_add_one(x, nullptr, clusters[t], 0, (t - 1) % K) != nullptr) _exit(3);
            if (t % 7 == 0 || t == last) {
                if (bp_cluster_header_index_flush(x, nullptr) != nullptr) _exit(4);
                report(t);
            }
        }
        if (bp_cluster_header_index_close(x, nullptr) != nullptr) _exit(5);
    };
    auto restore = [&] {
        test_capture::spit(file(), pristine);
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, S0);
        log_states(30);
    };
    restore();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    int emptied = 0;
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        restore();
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << p.at;
        const uint64_t flushed = got.reports.empty() ? 30 : got.reports.back();
        const std::string where = "point " + std::to_string(p.at) + (p.tear ? " torn " : " ") + full.names[p.at - 1];
        // The log flushed all it had; the states file kept the old tail hint.
        log_states(last);
        load();
        uint64_t h = bp_cluster_header_index_get_next_time_stamp(index);
        if (h == 1) {
            emptied++;
            EXPECT_GE(count_lines("Cluster header log index is"), 1) << where;
        } else {
            EXPECT_GE(h - 1, flushed) << where;
            expect_model(h - 1, where);
        }
        ASSERT_OK(bp_cluster_header_index_close(index, log));
        index = nullptr;
        if (HasFailure()) return;
    }
    // Only a torn record can cost the index (never the log) its content.
    EXPECT_LE(emptied, int(full.tearable.size()));
}

}  // namespace
