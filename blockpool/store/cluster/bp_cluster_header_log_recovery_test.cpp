// Cluster header log recovery: copies of a closed, wrapped log opened after
// every kind of damage the open must survive (states lost, last entries
// garbled or cut, an index lagging, deleted, damaged or longer than the
// log, files longer than the entries), and a child appending and flushing
// that is killed before each write and sync. Every reopen finds the tail,
// leaves the index equal to one rebuilt from the log alone and reads every
// cluster's newest flushed header. An index rebuilt over the wrap on a
// full disk fails the open for the disk.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>

#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"

namespace {

constexpr uint32_t CLUSTERS = 60;

class Recovery : public chl_test::LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1);
    }
    std::string log_path() const { return pool + "cluster_headers.dat"; }
    std::string index_path() const { return pool + "cluster_header_index.dat"; }
    struct Saved {
        std::string log_bytes, index_bytes;
        int64_t tail, stamp, index_tail;
    };
    Saved save() const {
        return {test_capture::slurp(log_path()), test_capture::slurp(index_path()),
                bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET),
                bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP),
                bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET)};
    }
    void restore(const Saved &s) {
        test_capture::spit(log_path(), s.log_bytes);
        test_capture::spit(index_path(), s.index_bytes);
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, s.tail);
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, s.stamp);
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, s.index_tail);
    }
    std::vector<uint32_t> slots() {
        std::vector<uint32_t> out;
        for (uint32_t c = 1; c <= CLUSTERS; c++) out.push_back(bp_cluster_header_log_find_cluster(chl, c));
        return out;
    }
    // The open log's index against one rebuilt from the log alone.
    void expect_index_as_rebuilt(const std::string &where) {
        const auto got = slots();
        const auto p = positions();
        close();
        unlink(index_path().c_str());
        bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        open();
        EXPECT_EQ(slots(), got) << where;
        EXPECT_EQ(positions().tail, p.tail) << where;
        EXPECT_EQ(count_lines("Complete cluster header log index rebuild finished"), 1) << where;
    }
    // A closed log that has wrapped, flushed whole; the index snapshot k
    // records before its end, taken so that the k records cross the wrap.
    void build(uint64_t lag, Saved *lagging_index) {
        create_files();
        open();
        std::mt19937 rng(21);
        bool snapped = false;
        uint64_t since = 0;
        while (bp_statistics_get(statistics, 152) < 2 || !snapped || since < lag) {
            const auto p = positions();
            std::vector<uint32_t> b;
            if (!snapped && bp_statistics_get(statistics, 152) >= 1 && p.capacity - p.tail <= lag / 2 &&
                p.capacity - p.tail > 0) {
                b.push_back(1 + rng() % CLUSTERS);
                ASSERT_EQ(disk_test::take(append(b)), "");
                ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, true)), "");
                *lagging_index = save();
                snapped = true;
                since = 0;
                continue;
            }
            b.resize(1 + rng() % (snapped ? std::max<uint64_t>(1, std::min<uint64_t>(5, lag - since)) : 9));
            if (snapped && since >= lag) b.resize(1);
            for (auto &c : b) c = 1 + rng() % CLUSTERS;
            ASSERT_EQ(disk_test::take(append(b)), "");
            since += b.size();
            if (snapped && since >= lag) break;
        }
        ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, true)), "");
        close();
    }
};

TEST_F(Recovery, ReopenSurvivesEveryDamageOfAClosedLog) {
    const uint64_t lag = 7;
    Saved lagging;
    build(lag, &lagging);
    const Saved pristine = save();
    const auto full_model = model;
    open();
    const auto tail = positions().tail;
    const auto good_slots = slots();
    close();
    ASSERT_EQ(uint64_t(pristine.tail), tail);

    auto flip_log = [this](uint64_t slot, uint64_t at) {
        std::string b = test_capture::slurp(log_path());
        b[slot * L + at] ^= 0x5A;
        test_capture::spit(log_path(), b);
    };
    struct Case {
        const char *name;
        std::function<void()> damage;
        const char *message;  // expected in the open's log (nullptr: no warning at all)
        bool same_slots;      // the index maps every cluster as before
    };
    std::vector<Case> cases = {
        {"clean", [] {}, nullptr, true},
        {"states zeroed",
         [this] {
             bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0);
             bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 0);
         },
         "tail offset state 0 is invalid", true},
        {"tail state past the log",
         [this] { bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 1 << 30); }, "is invalid", true},
        {"index lagging over the wrap", [&] {
             test_capture::spit(index_path(), lagging.index_bytes);
             bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, lagging.index_tail);
         },
         "entries are missing from the tail of the cluster header log index", true},
        {"index deleted", [this] { unlink(index_path().c_str()); }, "Complete cluster header log index rebuild", true},
        {"index with one bad record",
         [this] {
             std::string b = test_capture::slurp(index_path());
             b[64 * 5 + 3] ^= 1;
             test_capture::spit(index_path(), b);
         },
         "Complete cluster header log index rebuild", true},
        {"index longer than the log",
         [this] {
             std::string b = test_capture::slurp(index_path());
             test_capture::spit(index_path(), b + b.substr(0, 64 * 16));
         },
         "FA174ACC", true},
        {"newest entry garbled", [&] { flip_log(tail - 1, 70); flip_log(tail - 1, 3); }, "Corrupt cluster header log entry", false},
        {"log cut by two entries",
         [this] {
             std::string b = test_capture::slurp(log_path());
             test_capture::spit(log_path(), b.substr(0, b.size() - 2 * L));
         },
         nullptr, false},
    };
    for (const Case &c : cases) {
        restore(pristine);
        c.damage();
        clear_lines();
        ASSERT_EQ(disk_test::take(bp_cluster_header_log_open(nullptr, cpool, nullptr, log, settings, states, statistics,
                                                            pool.c_str(), &chl)),
                  "")
            << c.name;
        if (c.message != nullptr) {
            EXPECT_GE(count_lines(c.message), 1) << c.name;
        } else if (std::string(c.name) == "clean") {
            EXPECT_EQ(count_lines(""), 0) << c.name << (lines_now().empty() ? "" : lines_now()[0]);
        }
        if (c.same_slots) {
            EXPECT_EQ(slots(), good_slots) << c.name;
            EXPECT_EQ(positions().tail, tail) << c.name;
            expect_model(c.name, &full_model);
        } else {
            // The lost entries' clusters fall back to an older header (or
            // none); every other cluster reads its newest.
            std::set<uint32_t> moved;
            for (uint32_t cl = 1; cl <= CLUSTERS; cl++)
                if (bp_cluster_header_log_find_cluster(chl, cl) != good_slots[cl - 1]) moved.insert(cl);
            EXPECT_LE(moved.size(), 2u) << c.name;
            for (const auto &[cl, tag] : full_model)
                if (!moved.count(cl)) {
                    EXPECT_EQ(read_tag(cl), tag) << c.name << " cluster " << cl;
                }
        }
        EXPECT_EQ(uint64_t(bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET)), positions().tail) << c.name;
        // A cut log has lost the slots its live region wrapped over.
        if (c.same_slots || c.message != nullptr) expect_consecutive(c.name);
        expect_index_as_rebuilt(c.name);
        // The log takes appends again and keeps them.
        auto m = full_model;
        model.clear();
        ASSERT_EQ(disk_test::take(append({3, 4})), "") << c.name;
        close();
        open();
        EXPECT_EQ(read_tag(3), model[3]) << c.name;
        EXPECT_EQ(read_tag(4), model[4]) << c.name;
        model = m;
        close();
    }
}

// A full disk (no write of the log's files goes through) under an open
// whose index rebuild crosses the wrap of a wrapped log. A whole rebuild
// must write what is queued where the index file starts again, finds no
// room, and the open fails with the disk-full error (the files as they
// were). An index lagging by a few entries across the wrap fails the same
// way when its queue holds entries where the file starts again, and opens
// when it adds them all to its queue (its final flush waits for room):
// which one depends on where the log's batches fell. Never another error;
// with room the next open holds the index as the log does.
TEST_F(Recovery, AnIndexRebuiltOverTheWrapOnAFullDisk) {
    Saved lagging;
    build(7, &lagging);
    const Saved pristine = save();
    open();
    const auto good_slots = slots();
    close();
    const struct {
        const char *name;
        std::function<void()> damage;
        bool may_open;
    } cases[] = {
        {"index deleted", [this] { unlink(index_path().c_str()); }, false},
        {"index lagging over the wrap",
         [&] {
             test_capture::spit(index_path(), lagging.index_bytes);
             bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, lagging.index_tail);
         },
         true},
    };
    for (const auto &[name, damage, may_open] : cases) {
        restore(pristine);
        damage();
        ml_failure_point_set_handler([](uint64_t *value, const char *point) {
            if (strcmp(point, "ARRAY_FILE_WRITE") != 0 && strcmp(point, "ARRAY_FILE_ALLOCATE") != 0) return false;
            *value = ENOSPC;
            return true;
        });
        int32_t code = 0;
        const std::string e = disk_test::take(
            bp_cluster_header_log_open(nullptr, cpool, nullptr, log, settings, states, statistics, pool.c_str(), &chl),
            &code);
        ml_failure_point_reset_all();
        if (!(may_open && code == 0)) EXPECT_EQ(code, BP_ERROR_DISK_FULL) << name << ": " << e;
        EXPECT_EQ(chl == nullptr, code != 0) << name;
        if (chl != nullptr) close();
        open();
        EXPECT_EQ(slots(), good_slots) << name;
        close();
    }
}

// A log that never wrapped in files holding more blocks than entries, its
// index gone: dummies for the unwritten slots, time stamps from 1.
TEST_F(Recovery, IndexRebuiltOverUnwrittenSlots) {
    create_files();
    open();
    ASSERT_EQ(disk_test::take(append({4, 5, 6, 4})), "");
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, true)), "");
    close();
    {
        // Six more blocks that never held an entry (preallocated space).
        ml_disk_array *a = nullptr;
        bool changed = false;
        ASSERT_EQ(disk_test::take(bp_disk_array_open(nullptr, log, &a, nullptr, (pool + "cluster_headers").c_str(),
                                                     ".dat", 1, 0, 1, uint32_t(L), 0, false, &changed)),
                  "");
        std::vector<uint8_t> zeros(6 * L, 0x11);
        ASSERT_EQ(disk_test::take(bp_disk_array_write_blocks(nullptr, log, a, 4, 6, zeros.data(), nullptr)), "");
        ASSERT_EQ(disk_test::take(bp_disk_array_close(nullptr, log, a)), "");
    }
    unlink(index_path().c_str());
    bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    open();
    EXPECT_EQ(count_lines("Complete cluster header log index rebuild finished. 10 index entries rebuilt."), 1);


    EXPECT_EQ(positions().tail, 4u);
    EXPECT_EQ(positions().next_time_stamp, 5u);
    EXPECT_EQ(bp_cluster_header_log_find_cluster(chl, 4), 3u);
    EXPECT_EQ(bp_cluster_header_log_get_cluster_count(chl), 3u);
    expect_model("unwritten slots");
    ASSERT_EQ(disk_test::take(append({7})), "");
    close();
    open();
    expect_model("appended");
}

// A child appends and flushes; killed before any write or sync (or in the
// middle of a write), the reopened log reads every cluster's header of its
// last flush or a later one the child wrote.
TEST_F(Recovery, KilledAtEveryWriteAndSyncReopensToTheFlushedState) {
    disk_test::TempDir memory(true);
    pool = memory.dir + "/";
    create_files();
    open();
    std::mt19937 rng(9);
    // A log about to wrap, closed cleanly.
    while (positions().capacity - positions().tail > 12) ASSERT_EQ(disk_test::take(append({uint32_t(1 + rng() % 20)})), "");
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, true)), "");
    close();
    const Saved pristine = save();
    const auto base_model = model;
    const uint32_t base_sequence = sequence;
    const uint64_t rounds = disk_test::full_kill_loop() ? 16 : 8;
    // The child's work, replayed by the parent to know each cluster's tags.
    auto batches = [&] {
        std::mt19937 r(33);
        std::vector<std::vector<uint32_t>> out;
        for (uint64_t i = 0; i < rounds; i++) {
            std::vector<uint32_t> b(1 + r() % 4);
            for (auto &c : b) c = 1 + r() % 20;
            out.push_back(b);
        }
        return out;
    }();
    auto work = [&](const disk_test::Report &report) {
        bp_cluster_header_log_t *x = nullptr;
        if (bp_cluster_header_log_open(nullptr, cpool, nullptr, nullptr, settings, states, nullptr, pool.c_str(), &x) !=
            nullptr)
            _exit(2);
        chl = x;
        for (uint64_t i = 0; i < batches.size(); i++) {
            if (append(batches[i]) != nullptr) _exit(3);
            if (i % 2 == 1) {
                if (bp_cluster_header_log_flush(x, nullptr, i % 4 == 3) != nullptr) _exit(4);
                report(i + 1);
            }
        }
        if (bp_cluster_header_log_close(x, nullptr) != nullptr) _exit(5);
        chl = nullptr;
    };
    // tags[c] in order of writing, from the pristine model on.
    std::vector<std::map<uint32_t, uint32_t>> after(batches.size() + 1);
    std::map<uint32_t, std::set<uint32_t>> written;
    after[0] = base_model;
    uint32_t seq = base_sequence;
    for (uint64_t i = 0; i < batches.size(); i++) {
        after[i + 1] = after[i];
        for (uint32_t c : batches[i]) {
            after[i + 1][c] = ++seq;
            written[c].insert(seq);
        }
    }
    restore(pristine);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.calls, 5u);
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        restore(pristine);
        model = base_model;
        sequence = base_sequence;
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        // A run can make fewer file calls than the first one did (the log's
        // thread decides when some of them happen): one that ends whole is
        // checked the same way.
        if (!got.killed) {
            ASSERT_EQ(got.exit_code, 0) << p.at;
        }
        const std::string where =
            "point " + std::to_string(p.at) + (p.tear ? " torn " : " ") + full.names[p.at - 1];
        const uint64_t flushed = got.reports.empty() ? 0 : got.reports.back();
        open();
        for (const auto &[c, tag] : after[flushed]) {
            uint32_t now = read_tag(c);
            bool later = written[c].count(now) && now >= tag;
            EXPECT_TRUE(now == tag || later) << where << " cluster " << c << " read " << now << " flushed " << tag;
        }
        expect_consecutive(where);
        expect_index_as_rebuilt(where);
        close();
    }
}

}  // namespace
