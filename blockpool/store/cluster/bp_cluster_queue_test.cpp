// Cluster queue over the real body tree (disk-backed directory) and an
// in-memory header log whose appends can be held at a gate: with the one
// "clu_queue_bg" thread held inside an append, later requests stay queued
// and the tests see exactly what merges, batches, blocks and waits.
#include "blockpool/store/cluster/bp_cluster_queue.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/array.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_failure_points.h"
#include "common/runtime/test_wait.h"

namespace {

namespace fs = std::filesystem;
using disk_test::take;

constexpr uint64_t BODY_SIZE = 65536;

// The header log stand-in: keeps the newest entry per cluster; appends wait
// while the gate is closed.
struct FakeLog {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    int inside = 0;
    std::map<uint32_t, std::vector<uint8_t>> stored;
    std::vector<uint32_t> batches;
    int reads = 0;
    int flushes = 0;
    uint64_t length = 0;
    const bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;

    void close() {
        std::lock_guard<std::mutex> g(m);
        closed = true;
    }
    void open() {
        std::lock_guard<std::mutex> g(m);
        closed = false;
        cv.notify_all();
    }
    bool wait_inside() {
        std::unique_lock<std::mutex> g(m);
        return test_wait::until(cv, g, [&] { return inside > 0; }, "an append to the log");
    }

    static ml_error_stack *append(void *p, ml_log *, bp_cluster_header_log_record_t *r, uint32_t n) {
        auto *f = static_cast<FakeLog *>(p);
        std::unique_lock<std::mutex> g(f->m);
        f->inside++;
        f->cv.notify_all();
        f->cv.wait(g, [&] { return !f->closed; });
        f->inside--;
        f->batches.push_back(n);
        for (uint32_t i = 0; i < n; i++) f->stored[r[i].cluster].assign(r[i].entry, r[i].entry + f->length);
        return nullptr;
    }
    static ml_error_stack *flush(void *p, ml_log *) {
        auto *f = static_cast<FakeLog *>(p);
        std::lock_guard<std::mutex> g(f->m);
        f->flushes++;
        return nullptr;
    }
    static ml_error_stack *make_entry(void *p, bp_cluster_t *c, uint8_t **out) {
        auto *f = static_cast<FakeLog *>(p);
        *out = new uint8_t[f->length]();
        bp_cluster_serialise_header(c, *out + 64);
        return nullptr;
    }
    static void free_entry(void *, uint8_t *entry) { delete[] entry; }
    static ml_error_stack *to_cluster(void *p, uint32_t, const uint8_t *entry, bp_cluster_t **out) {
        auto *f = static_cast<FakeLog *>(p);
        bp_cluster_t *c = bp_cluster_create(1, false, f->settings, f->states);
        ml_error_stack *e = bp_cluster_load_header(c, entry + 64);
        if (e != nullptr) {
            bp_cluster_destroy(c);
            return e;
        }
        *out = c;
        return nullptr;
    }
    static ml_error_stack *read_header(void *p, ml_log *, uint32_t cluster, bp_cluster_t **out) {
        auto *f = static_cast<FakeLog *>(p);
        std::vector<uint8_t> entry;
        {
            std::lock_guard<std::mutex> g(f->m);
            f->reads++;
            auto it = f->stored.find(cluster);
            if (it == f->stored.end()) return ml_error_stack_create(BP_ERROR_NOT_FOUND, "No header.");
            entry = it->second;
        }
        return to_cluster(p, cluster, entry.data(), out);
    }
    bp_cluster_queue_log_t table() {
        return {this, length, append, flush, make_entry, free_entry, to_cluster, read_header};
    }
};

// Counts the threads of this process with a given name.
int threads_named(const std::string &name) {
    int n = 0;
    for (const auto &t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    return n;
}

class Queue : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        ml_thread_package_init();
        open_pool();
        set(BP_SETTINGS_CLUSTER_BODY_SIZE, int64_t(BODY_SIZE));
        set(BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        set(BP_SETTINGS_CLUSTER_QUEUE_SIZE, 64 << 20);
        pool = dir.dir + "/pool/";
        ASSERT_OK(bp_cluster_body_tree_create(&tree, nullptr, log, settings, states, statistics, pool.c_str()));
        fake.settings = settings;
        fake.states = states;
        fake.length = bp_cluster_header_serialised_size(settings, states);
        cluster = bp_cluster_create(1, true, settings, states);
    }
    void TearDown() override {
        fake.open();
        if (queue != nullptr) bp_cluster_queue_destroy(queue, log);
        test_failure_points::disarm();
        bp_cluster_destroy(cluster);
        EXPECT_OK(bp_cluster_body_tree_destroy(tree, log, false));
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
        ml_thread_package_fini();
        Fixture::TearDown();
    }
    void set(uint64_t id, int64_t value) { bp_settings_set_integer(settings, id, value); }
    // A new complete, empty cluster of the number in place of *c.
    void renew(bp_cluster_t **c, uint32_t number) {
        bp_cluster_destroy(*c);
        *c = bp_cluster_create(number, true, settings, states);
    }
    void create() {
        bp_cluster_queue_log_t t = fake.table();
        ASSERT_OK(bp_cluster_queue_create_over(&queue, log, tree, &t, statistics, settings, states));
    }
    // The one writer thread held inside the append of cluster 900000's header.
    void plug() {
        fake.close();
        renew(&cluster, 900000);
        ASSERT_OK(bp_cluster_queue_write_header(queue, cluster, true, log));
        ASSERT_TRUE(fake.wait_inside());
    }
    ml_error_stack *write_header(uint32_t number, bool blocking = true) {
        renew(&cluster, number);
        return bp_cluster_queue_write_header(queue, cluster, blocking, log);
    }
    // A body of length bytes (seeded) for cluster number; the cluster object
    // claims that length and remembers the stored one.
    ml_error_stack *write_body(uint32_t number, uint64_t length, uint32_t seed, bool blocking = true,
                               uint64_t stored = 0) {
        renew(&cluster, number);
        cluster->used_length = length;
        bp_cluster_set_stored_body_length(cluster, stored);
        bp_cluster_body_t *body = nullptr;
        EXPECT_OK(bp_cluster_body_create_sized("test", length, &body));
        std::vector<uint8_t> bytes = cluster_test::noise(uint32_t(length), seed);
        memcpy(bp_cluster_body_get_data(body), bytes.data(), length);
        ml_error_stack *e = bp_cluster_queue_write_body(queue, log, cluster, body, false, false, blocking);
        if (e != nullptr) bp_cluster_body_destroy(body);
        return e;
    }
    std::vector<uint8_t> on_disk(uint32_t number) {
        rope *r = bp_cluster_body_tree_get_body_path(tree, number);
        std::string p = rope_cstr(r);
        rope_destroy(r);
        std::string s = test_capture::slurp(p);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    void counts(bool headers, uint64_t *pending, uint64_t *active, uint64_t *failed) {
        bp_cluster_queue_get_counts(queue, headers, pending, active, failed);
    }
    uint64_t pending_of(bool headers) {
        uint64_t p = 0, a = 0, f = 0;
        counts(headers, &p, &a, &f);
        return p;
    }
    uint64_t failed_of(bool headers) {
        uint64_t p = 0, a = 0, f = 0;
        counts(headers, &p, &a, &f);
        return f;
    }
    int64_t st(uint32_t n) { return bp_statistics_get(statistics, n); }

    disk_test::TempDir dir;
    std::string pool;
    bp_cluster_body_tree_t *tree = nullptr;
    bp_cluster_queue_t *queue = nullptr;
    bp_cluster_t *cluster = nullptr;
    FakeLog fake;
};

// Headers: a read of a queued header comes from the queue, not the log; a
// second write of a queued cluster replaces its serialised header; other
// clusters join the pending append.
TEST_F(Queue, HeaderReadsAndWritesPiggybackOnAQueuedHeader) {
    create();
    plug();
    ASSERT_OK(write_header(1));
    ASSERT_OK(write_header(2));
    EXPECT_EQ(pending_of(true), 1u);
    bp_cluster_t *got = nullptr;
    ASSERT_OK(bp_cluster_queue_read_header(queue, log, 1, &got));
    EXPECT_EQ(bp_cluster_get_number(got), 1u);
    EXPECT_EQ(bp_cluster_get_blocklet_count(got), 0u);
    bp_cluster_destroy(got);
    EXPECT_EQ(fake.reads, 0);
    EXPECT_EQ(st(132), 1);  // header read piggyback
    // Cluster 1 again, now with a blocklet: merged, not queued twice.
    renew(&cluster, 1);
    std::vector<uint8_t> data = cluster_test::compressible(700, 3);
    ASSERT_TRUE(bp_cluster_add_blocklet(cluster, nullptr, 11, data.data(), 700, 700, digest(data).data(), 0, 1, log));
    ASSERT_OK(bp_cluster_queue_write_header(queue, cluster, true, log));
    EXPECT_EQ(st(487), 1);  // header write piggyback
    EXPECT_EQ(pending_of(true), 1u);
    EXPECT_EQ(bp_cluster_queue_get_size(queue), 3 * fake.length);  // plug + 1 + 2
    EXPECT_TRUE(bp_cluster_queue_has_writes(queue, 2));
    EXPECT_FALSE(bp_cluster_queue_has_writes(queue, 3));
    fake.open();
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    EXPECT_EQ(fake.batches, (std::vector<uint32_t>{1, 2}));
    EXPECT_GE(fake.flushes, 1);
    // After the flush the header comes from the log: the merged version.
    ASSERT_OK(bp_cluster_queue_read_header(queue, log, 1, &got));
    EXPECT_EQ(fake.reads, 1);
    EXPECT_EQ(bp_cluster_get_blocklet_count(got), 1u);
    bp_cluster_destroy(got);
    EXPECT_EQ(bp_cluster_queue_get_size(queue), 0u);
    EXPECT_EQ(st(589), 0);  // queued bytes
}

// With the default batch of 1920 a pending append holding 1919 headers
// takes one more; holding 1920 it does not, and a new entry starts.
TEST_F(Queue, AppendBatchOf1920) {
    create();
    plug();
    for (uint32_t c = 1; c <= 1919; c++) ASSERT_OK(write_header(c));
    EXPECT_EQ(pending_of(true), 1u);
    ASSERT_OK(write_header(1920));
    EXPECT_EQ(pending_of(true), 1u);
    ASSERT_OK(write_header(1921));
    EXPECT_EQ(pending_of(true), 2u);
    fake.open();
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    EXPECT_EQ(fake.batches, (std::vector<uint32_t>{1, 1920, 1}));
    EXPECT_EQ(fake.stored.size(), 1922u);
}

// Bodies: reads of a queued body come from the queue (a range past the end
// reads 0xFE); a truncate cuts the queued body instead of queuing; a
// rewrite replaces the queued body; the file ends up with the last state.
// Without a queued write a truncate is queued and cuts the file.
TEST_F(Queue, BodyReadsTruncateAndRewritePiggyback) {
    create();
    plug();
    ASSERT_OK(write_body(5, 8192, 1));
    std::vector<uint8_t> first = cluster_test::noise(8192, 1);
    bp_cluster_body_t *body = bp_cluster_body_create();
    renew(&cluster, 5);
    cluster->used_length = 8192;
    ASSERT_OK(bp_cluster_queue_read_body(queue, log, cluster, body));
    ASSERT_EQ(bp_cluster_body_get_length(body), 8192u);
    EXPECT_EQ(memcmp(bp_cluster_body_get_data(body), first.data(), 8192), 0);
    bp_cluster_body_destroy(body);
    std::vector<uint8_t> range(1000);
    uint64_t read = 0;
    ASSERT_OK(bp_cluster_queue_read_range(queue, log, 5, 7692, 1000, range.data(), &read));
    EXPECT_EQ(read, 500u);
    EXPECT_EQ(memcmp(range.data(), first.data() + 7692, 500), 0);
    EXPECT_EQ(range[500], 0xFE);
    EXPECT_EQ(st(131), 1);
    EXPECT_EQ(st(133), 1);
    // Truncate to 4096: the queued body is cut, nothing more is queued.
    renew(&cluster, 5);
    cluster->used_length = 4096;
    bp_cluster_set_stored_body_length(cluster, 8192);
    ASSERT_OK(bp_cluster_queue_truncate_body(queue, log, cluster));
    EXPECT_EQ(st(134), 1);
    EXPECT_EQ(pending_of(false), 1u);
    EXPECT_EQ(bp_cluster_get_stored_body_length(cluster), 4096u);
    EXPECT_EQ(bp_cluster_queue_get_size(queue), fake.length + 4096);
    // A rewrite of cluster 6 twice: one write, the second body.
    ASSERT_OK(write_body(6, 4096, 2));
    ASSERT_OK(write_body(6, 2048, 3, true, 4096));
    EXPECT_EQ(st(136), 1);
    EXPECT_EQ(pending_of(false), 2u);
    fake.open();
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    EXPECT_EQ(on_disk(5), std::vector<uint8_t>(first.begin(), first.begin() + 4096));
    EXPECT_EQ(on_disk(6), cluster_test::noise(2048, 3));
    // No write queued: the truncate is queued and the file is cut.
    renew(&cluster, 5);
    cluster->used_length = 1024;
    bp_cluster_set_stored_body_length(cluster, 4096);
    ASSERT_OK(bp_cluster_queue_truncate_body(queue, log, cluster));
    ASSERT_OK(bp_cluster_queue_wait_cluster(queue, log, 5));
    EXPECT_EQ(on_disk(5), std::vector<uint8_t>(first.begin(), first.begin() + 1024));
    // An empty cluster without a body file reads an empty body.
    renew(&cluster, 77);
    body = bp_cluster_body_create();
    ASSERT_OK(bp_cluster_queue_read_body(queue, log, cluster, body));
    EXPECT_EQ(bp_cluster_body_get_length(body), 0u);
    bp_cluster_body_destroy(body);
}

// A non-blocking write fails with 17 when the queue is full or the cluster
// is being written; a blocking one waits for room and goes in when the
// writer drains the queue.
TEST_F(Queue, NonBlockingWritesFailWith17AndBlockingOnesWaitForRoom) {
    set(BP_SETTINGS_CLUSTER_QUEUE_SIZE, 2 * BODY_SIZE);
    create();
    plug();
    ASSERT_OK(write_body(5, BODY_SIZE, 1, false));
    int32_t code = 0;
    std::string t = take(write_body(6, BODY_SIZE, 2, false), &code);
    EXPECT_EQ(code, BP_ERROR_AGAIN);
    EXPECT_NE(t.find("Entry type: body write block."), std::string::npos) << t;
    EXPECT_EQ(st(444), 1);  // full
    EXPECT_EQ(st(484), 1);  // non-blocking body queued
    EXPECT_EQ(st(485), 1);  // not queued
    t = take(write_header(900000, false), &code);
    EXPECT_EQ(code, BP_ERROR_AGAIN);
    EXPECT_NE(t.find("Entry type: header write block."), std::string::npos) << t;
    EXPECT_EQ(st(445), 1);  // conflict
    EXPECT_EQ(st(483), 1);
    // Blocking: waits (counted as a waiter) until the writer makes room.
    std::atomic<bool> done{false};
    bp_cluster_t *other = bp_cluster_create(6, true, settings, states);
    other->used_length = BODY_SIZE;
    bp_cluster_body_t *body = nullptr;
    ASSERT_OK(bp_cluster_body_create_sized("test", BODY_SIZE, &body));
    std::thread writer([&] {
        EXPECT_OK(bp_cluster_queue_write_body(queue, log, other, body, false, false, true));
        done = true;
    });
    test_wait::until([&] { return st(588) != 0; }, "a waiter on the queued write");
    EXPECT_EQ(st(588), 1);
    EXPECT_FALSE(done);
    fake.open();
    writer.join();
    EXPECT_TRUE(done);
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    EXPECT_EQ(on_disk(6).size(), BODY_SIZE);
    EXPECT_EQ(st(588), 0);
    bp_cluster_destroy(other);
}

// A failed write keeps its data: a flush retries it (and reports a second
// failure, keeping the entry), a wait for its cluster retries it, and so
// does a write that merges into it.
TEST_F(Queue, FailedWritesAreRetriedByFlushWaitAndMerge) {
    create();
    struct Case {
        const char *how;
        int failures;  // injected in a row
    };
    uint32_t number = 10;
    for (Case c : {Case{"flush", 1}, Case{"flush twice", 2}, Case{"wait", 1}, Case{"merge", 1}, Case{"header", 1}}) {
        SCOPED_TRACE(c.how);
        number++;
        clear_lines();
        for (int i = 0; i < c.failures; i++) test_failure_points::arm("CLUSTER_QUEUE_WRITE", 1, EIO);
        bool header = std::string(c.how) == "header";
        if (header) ASSERT_OK(write_header(number));
        else ASSERT_OK(write_body(number, 4096, number));
        test_wait::until([&] { return failed_of(header) != 0; }, "the injected write failure");
        ASSERT_EQ(failed_of(header), 1u);
        const std::string what = header ? "header write" : "body write";
        const std::string range = " for 1 clusters in range [" + std::to_string(number) + ", " +
                                  std::to_string(number) + "] due to ";
        if (c.how == std::string("flush")) {
            ASSERT_OK(bp_cluster_queue_flush(queue, log));
            EXPECT_EQ(count_lines("6 Retrying a write entry of type \"body write\"" + range + "queue flush."), 1);
        } else if (c.how == std::string("flush twice")) {
            int32_t code = 0;
            std::string t = take(bp_cluster_queue_flush(queue, log), &code);
            EXPECT_EQ(code, BP_ERROR_IO) << t;
            EXPECT_EQ(failed_of(false), 1u);
            EXPECT_EQ(bp_cluster_queue_get_size(queue), 4096u);
            ASSERT_OK(bp_cluster_queue_flush(queue, log));
        } else if (c.how == std::string("merge")) {
            ASSERT_OK(write_body(number, 4096, number + 100, true, 4096));
            EXPECT_EQ(count_lines("Retrying" + std::string(" a write entry of type \"body write\"") + range +
                                  "piggyback."),
                      1);
            ASSERT_OK(bp_cluster_queue_flush(queue, log));
            EXPECT_EQ(on_disk(number), cluster_test::noise(4096, number + 100));
            continue;
        } else {
            ASSERT_OK(bp_cluster_queue_wait_cluster(queue, log, number));
            EXPECT_EQ(count_lines("6 Retrying a write entry of type \"" + what + "\"" + range + "cluster flush."), 1);
        }
        if (header) EXPECT_EQ(fake.stored.count(number), 1u);
        else EXPECT_EQ(on_disk(number), cluster_test::noise(4096, number));
        EXPECT_EQ(bp_cluster_queue_get_size(queue), 0u);
    }
}

// A wait that begins while the cluster's write is still in flight, which
// then fails once: the waiter retries it before giving up, so a single
// failure that nobody tried again never ends a flush with an error.
TEST_F(Queue, AWaitBegunDuringTheWriteRetriesItsFailure) {
    create();
    static std::atomic<int> writes{0};
    static bp_statistics_t *counts = nullptr;
    writes = 0;
    counts = statistics;
    ml_failure_point_set_handler([](uint64_t *value, const char *name) {
        if (strcmp(name, "CLUSTER_QUEUE_WRITE") != 0) return false;
        if (writes++ != 0) return false;
        // The first write goes on once the waiter is waiting for it, and
        // then fails.
        test_wait::until([] { return bp_statistics_get(counts, 588) > 0; }, "the wait for the cluster to begin");
        *value = ENOSPC;
        return true;
    });
    ASSERT_OK(write_body(21, 4096, 21));
    test_wait::until([&] { return writes != 0; }, "the first write");
    ASSERT_OK(bp_cluster_queue_wait_cluster(queue, log, 21));
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(on_disk(21), cluster_test::noise(4096, 21));
    ml_failure_point_reset_all();
}

// Every write failing: a request that would wait for room gets the first
// failed entry's error instead of hanging; once the fault is gone a flush
// writes everything.
TEST_F(Queue, AllEntriesFailedGivesTheErrorNotAHang) {
    set(BP_SETTINGS_CLUSTER_QUEUE_SIZE, 2 * BODY_SIZE);
    create();
    ml_failure_point_set_handler([](uint64_t *value, const char *name) {
        if (strcmp(name, "CLUSTER_QUEUE_WRITE") != 0) return false;
        *value = ENOSPC;
        return true;
    });
    ASSERT_OK(write_body(5, BODY_SIZE, 5));
    test_wait::until([&] { return failed_of(false) != 0; }, "the first failed write");
    ASSERT_OK(write_body(6, BODY_SIZE / 2, 6));
    test_wait::until([&] { return failed_of(false) >= 2; }, "the second failed write");
    ASSERT_EQ(failed_of(false), 2u);
    int32_t code = 0;
    std::string t = take(write_body(7, BODY_SIZE, 7), &code);
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    EXPECT_NE(t.find("Cluster queue is full with all entries in error."), std::string::npos) << t;
    // A wait for one of them ends with its error too.
    t = take(bp_cluster_queue_wait_cluster(queue, log, 5), &code);
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    ml_failure_point_reset_all();
    ASSERT_OK(write_body(7, BODY_SIZE / 2, 7));
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    EXPECT_EQ(on_disk(5), cluster_test::noise(uint32_t(BODY_SIZE), 5));
    EXPECT_EQ(on_disk(7), cluster_test::noise(uint32_t(BODY_SIZE / 2), 7));
}

// A header waits for the body write of its cluster queued before it: the
// log does not get it while that write is under way or after it failed,
// while another cluster's header queued in the same batch is appended
// meanwhile. A failed body keeps its header out of the log through a
// flush and a wait for the cluster (both end with the body's error), and
// through the shutdown (dropped and logged); once the body is written, the
// header follows it. A body write queued after the header holds nothing.
TEST_F(Queue, AHeaderIsNotAppendedBeforeItsBody) {
    set(BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
    static std::mutex m;
    static std::condition_variable cv;
    static bool hold = false, fail = false;
    static int writes = 0;
    ml_failure_point_set_handler([](uint64_t *value, const char *name) {
        if (strcmp(name, "CLUSTER_BODY_WRITE") != 0) return false;
        std::unique_lock<std::mutex> g(m);
        writes++;
        cv.notify_all();
        test_wait::until(cv, g, [] { return !hold; }, "the test to let the body write go on");
        if (!fail) return false;
        *value = ENOSPC;
        return true;
    });
    auto until = [](const std::function<bool()> &done, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
        return test_wait::until(done, "the queue's step", file, line);
    };
    struct Case {
        const char *how;
        bool fails;
        bool shutdown;  // destroyed with the body failed
    };
    auto stored = [&](uint32_t n) {
        std::lock_guard<std::mutex> g(fake.m);
        return fake.stored.count(n);
    };
    auto batches = [&] {
        std::lock_guard<std::mutex> g(fake.m);
        return fake.batches;
    };
    uint32_t number = 0;
    for (Case c : {Case{"under way", false, false}, Case{"failed, then written", true, false},
                   Case{"failed at shutdown", true, true}}) {
        SCOPED_TRACE(c.how);
        clear_lines();
        number += 10;
        const uint32_t other = number + 1;
        {
            std::lock_guard<std::mutex> g(fake.m);
            fake.batches.clear();
        }
        {
            std::lock_guard<std::mutex> g(m);
            hold = !c.fails;
            fail = c.fails;
            writes = 0;
        }
        create();
        ASSERT_OK(write_body(number, 4096, number));
        ASSERT_OK(write_header(number));
        ASSERT_OK(write_header(other));
        ASSERT_TRUE(until([&] { return stored(other) == 1; }));
        if (c.fails) ASSERT_TRUE(until([&] { return failed_of(false) == 1; }));
        EXPECT_EQ(stored(number), 0u);
        EXPECT_EQ(batches(), std::vector<uint32_t>{1});  // other split off the batch it shares with number
        EXPECT_EQ(pending_of(true), 1u);
        if (c.fails) {
            int32_t code = 0;
            std::string t = take(bp_cluster_queue_flush(queue, log), &code);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
            t = take(bp_cluster_queue_wait_cluster(queue, log, number), &code);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
            EXPECT_EQ(stored(number), 0u);
            EXPECT_TRUE(on_disk(number).empty());
        }
        if (c.shutdown) {
            // The dropped header's cluster goes to the drop hook (for the
            // pool to recount it), not the one written.
            std::vector<uint32_t> dropped;
            bp_cluster_queue_set_drop_hook(queue,
                                           [&](ml_log *, const std::vector<uint32_t> &clusters) { dropped = clusters; });
            bp_cluster_queue_destroy(queue, log);
            queue = nullptr;
            const std::string range = std::to_string(number) + ", " + std::to_string(number);
            EXPECT_EQ(count_lines("Dropping a header write for 1 clusters in range [" + range +
                                  "] at shutdown: the body writes before it failed."),
                      1);
            EXPECT_EQ(stored(number), 0u);
            EXPECT_EQ(dropped, std::vector<uint32_t>{number});
            continue;
        }
        {
            std::lock_guard<std::mutex> g(m);
            hold = fail = false;
            cv.notify_all();
        }
        ASSERT_OK(bp_cluster_queue_wait_cluster(queue, log, number));
        EXPECT_EQ(stored(number), 1u);
        EXPECT_EQ(on_disk(number), cluster_test::noise(4096, number));
        EXPECT_EQ(batches(), (std::vector<uint32_t>{1, 1}));
        EXPECT_EQ(bp_cluster_queue_get_size(queue), 0u);
        bp_cluster_queue_destroy(queue, log);
        queue = nullptr;
    }
    // A body write queued after the header does not hold it: the header
    // names the body on disk before that write.
    {
        std::lock_guard<std::mutex> g(m);
        hold = true;
        fail = false;
        writes = 0;
    }
    create();
    number += 10;
    ASSERT_OK(write_header(number));
    ASSERT_OK(write_body(number, 4096, number));
    EXPECT_TRUE(until([&] {
        std::lock_guard<std::mutex> g(m);
        return writes == 1;
    }));
    EXPECT_TRUE(until([&] { return stored(number) == 1; }));  // while the body write is under way
    {
        std::lock_guard<std::mutex> g(m);
        hold = false;
        cv.notify_all();
    }
    ASSERT_OK(bp_cluster_queue_wait_cluster(queue, log, number));
    EXPECT_EQ(on_disk(number), cluster_test::noise(4096, number));
    ml_failure_point_reset_all();
}

// Threads are named, started at creation and joined at destruction; a
// failed write left at shutdown is logged and dropped.
TEST_F(Queue, ThreadsStartAndJoinAndShutdownDropsFailedWrites) {
    set(BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 3);
    create();
    test_wait::until([&] { return threads_named("clu_queue_bg") >= 3; }, "the three queue threads");
    EXPECT_EQ(threads_named("clu_queue_bg"), 3);
    EXPECT_FALSE(bp_cluster_queue_is_progressing(queue));
    test_failure_points::arm("CLUSTER_QUEUE_WRITE", 1, EIO);
    ASSERT_OK(write_body(9, 4096, 9));
    test_wait::until([&] { return failed_of(false) != 0; }, "the first failed write");
    // A dropped body write alone leaves no header behind: the hook is not called.
    bool hooked = false;
    bp_cluster_queue_set_drop_hook(queue, [&](ml_log *, const std::vector<uint32_t> &) { hooked = true; });
    bp_cluster_queue_destroy(queue, log);
    queue = nullptr;
    EXPECT_FALSE(hooked);
    EXPECT_EQ(threads_named("clu_queue_bg"), 0);
    EXPECT_EQ(count_lines("6 Destroying an entry (in the error state) of type \"body write\" for 1 clusters in "
                          "range [9, 9] at shutdown."),
              1);
    EXPECT_EQ(count_lines("should be 0"), 0);
    EXPECT_TRUE(on_disk(9).empty());
}

// Shrink-allocate and the temporary-body settle never merge: they wait for
// the queued write of their cluster and run after it.
TEST_F(Queue, ShrinkAndTemporaryDeleteWaitForAQueuedWrite) {
    create();
    plug();
    ASSERT_OK(write_body(5, 4096, 5));
    std::atomic<int> done{0};
    std::thread t([&] {
        EXPECT_OK(bp_cluster_queue_shrink_allocate(queue, log, 5));
        EXPECT_OK(bp_cluster_queue_delete_temporary_body(queue, log, 5));
        done = 1;
    });
    test_wait::until([&] { return st(588) != 0; }, "a waiter on the queued write");
    EXPECT_EQ(done, 0);
    EXPECT_EQ(st(445), 1);  // conflict
    fake.open();
    t.join();
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    EXPECT_EQ(on_disk(5), cluster_test::noise(4096, 5));
    EXPECT_EQ(st(489), 1);
    EXPECT_EQ(st(488), 1);
}

// Several threads write, rewrite, truncate and read bodies and headers of
// a few clusters at once; afterwards each file and header is the last one
// written, and every read saw a whole version.
TEST_F(Queue, ConcurrentRequestsEndInTheLastState) {
    set(BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 3);
    set(BP_SETTINGS_CLUSTER_QUEUE_SIZE, 4 * BODY_SIZE);
    create();
    constexpr int kThreads = 4;
    std::vector<uint32_t> last_seed(kThreads * 2);
    std::atomic<bool> bad{false};
    auto worker = [&](int id) {
        std::mt19937 rng(id);
        bp_cluster_t *c = bp_cluster_create(1, true, settings, states);
        bp_cluster_t *h = bp_cluster_create(1, true, settings, states);
        std::map<uint32_t, uint64_t> stored;  // this thread's clusters
        for (int step = 0; step < 60; step++) {
            uint32_t slot = uint32_t(id * 2 + rng() % 2);
            uint32_t number = 100 + slot;
            renew(&c, number);
            uint64_t length = 512 * (1 + rng() % 16);
            c->used_length = length;
            bp_cluster_set_stored_body_length(c, stored[number]);
            uint32_t seed = rng();
            bp_cluster_body_t *body = nullptr;
            ASSERT_OK(bp_cluster_body_create_sized("test", length, &body));
            std::vector<uint8_t> bytes = cluster_test::noise(uint32_t(length), seed);
            memcpy(bp_cluster_body_get_data(body), bytes.data(), length);
            ASSERT_OK(bp_cluster_queue_write_body(queue, log, c, body, false, rng() % 4 == 0, true));
            stored[number] = bp_cluster_get_stored_body_length(c);
            renew(&h, number);
            ASSERT_OK(bp_cluster_queue_write_header(queue, h, true, log));
            last_seed[slot] = seed;
            // Direct I/O reads need an aligned buffer.
            auto *back = static_cast<uint8_t *>(std::aligned_alloc(4096, 8192));
            uint64_t read = 0;
            ASSERT_OK(bp_cluster_queue_read_range(queue, log, number, 0, length, back, &read));
            if (read != length || memcmp(back, bytes.data(), length) != 0) bad = true;
            std::free(back);
        }
        bp_cluster_destroy(c);
        bp_cluster_destroy(h);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) threads.emplace_back(worker, i);
    for (auto &t : threads) t.join();
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    EXPECT_FALSE(bad);
    for (uint32_t slot = 0; slot < last_seed.size(); slot++) {
        std::vector<uint8_t> disk = on_disk(100 + slot);
        EXPECT_EQ(disk, cluster_test::noise(uint32_t(disk.size()), last_seed[slot])) << slot;
        EXPECT_EQ(fake.stored.count(100 + slot), 1u);
    }
    EXPECT_EQ(bp_cluster_queue_get_size(queue), 0u);
}

// Over the real header log: headers written through the queue (some twice)
// read back through the queue after a flush, and from the reopened log.
class QueueOverLog : public chl_test::LogFixture {
protected:
    void TearDown() override {
        if (queue != nullptr) bp_cluster_queue_destroy(queue, log);
        close();
        if (body_tree != nullptr) EXPECT_OK(bp_cluster_body_tree_destroy(body_tree, log, false));
        LogFixture::TearDown();
    }
    bp_cluster_queue_t *queue = nullptr;
};

TEST_F(QueueOverLog, FlushedHeadersReadBackThroughQueueAndReopenedLog) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_SIZE, 16 << 20);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH, 7);
    create_files();
    ASSERT_OK(bp_cluster_body_tree_create(&body_tree, nullptr, log, settings, states, statistics, pool.c_str()));
    open();
    ASSERT_OK(bp_cluster_queue_create(&queue, log, body_tree, chl, statistics, settings, states));
    for (uint32_t round = 0; round < 2; round++)
        for (uint32_t c = 1; c <= 30; c++) {
            if (round == 1 && c % 3 != 0) continue;
            bp_cluster_t *h = bp_cluster_create(c, false, settings, states);
            bp_cluster_set_integrity_tag(h, ++sequence);
            model[c] = sequence;
            ASSERT_OK(bp_cluster_queue_write_header(queue, h, true, log));
            bp_cluster_destroy(h);
        }
    ASSERT_OK(bp_cluster_queue_flush(queue, log));
    for (const auto &[c, tag] : model) {
        bp_cluster_t *got = nullptr;
        ASSERT_OK(bp_cluster_queue_read_header(queue, log, c, &got));
        EXPECT_EQ(bp_cluster_get_integrity_tag(got), tag) << c;
        bp_cluster_pool_put(cpool, got);
    }
    bp_cluster_queue_destroy(queue, log);
    queue = nullptr;
    open();
    expect_model("reopened");
}

// A child writing clusters through the queue, a flush after each, killed
// at every write, sync and rename of the log, index and body files, and at
// each queue write: after the reopen every cluster whose flush returned has
// its header and its body.
TEST_F(QueueOverLog, KilledWriterKeepsEveryFlushedCluster) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_SIZE, 16 << 20);
    const uint32_t steps = 3;
    // Cluster n: one blocklet of noise, integrity tag n.
    auto make = [&](uint32_t n) {
        bp_cluster_t *c = bp_cluster_create(n, true, settings, states);
        std::vector<uint8_t> data = cluster_test::noise(3000, n);
        EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, 11, data.data(), 3000, 3000, digest(data).data(), 0, 1, log));
        bp_cluster_round_body(c);
        bp_cluster_set_integrity_tag(c, n);
        return c;
    };
    auto body_of = [&](uint32_t n) {
        bp_cluster_t *c = make(n);
        bp_cluster_body_t *b = bp_cluster_get_body(c);
        std::vector<uint8_t> v(bp_cluster_body_get_data(b), bp_cluster_body_get_data(b) + bp_cluster_body_get_length(b));
        bp_cluster_destroy(c);
        return v;
    };
    auto prepare = [&] {
        close();
        if (body_tree != nullptr) EXPECT_OK(bp_cluster_body_tree_destroy(body_tree, log, false));
        body_tree = nullptr;
        std::filesystem::remove_all(pool);
        std::filesystem::create_directories(pool);
        create_files();
    };
    auto work = [&](const disk_test::Report &report) {
        if (bp_cluster_body_tree_create(&body_tree, nullptr, log, settings, states, statistics, pool.c_str()) != nullptr)
            _exit(2);
        if (bp_cluster_header_log_open(body_tree, cpool, nullptr, log, settings, states, statistics, pool.c_str(),
                                       &chl) != nullptr)
            _exit(3);
        bp_cluster_queue_t *q = nullptr;
        if (bp_cluster_queue_create(&q, log, body_tree, chl, statistics, settings, states) != nullptr) _exit(4);
        for (uint32_t n = 1; n <= steps; n++) {
            bp_cluster_t *c = make(n);
            bp_cluster_body_t *b = nullptr;
            if (bp_cluster_body_duplicate(bp_cluster_get_body(c), "test", &b) != nullptr) _exit(5);
            if (bp_cluster_queue_write_body(q, log, c, b, false, false, true) != nullptr) _exit(6);
            if (bp_cluster_queue_write_header(q, c, true, log) != nullptr) _exit(7);
            if (bp_cluster_queue_flush(q, log) != nullptr) _exit(8);
            bp_cluster_destroy(c);
            report(n);
        }
        bp_cluster_queue_destroy(q, log);
    };
    auto check = [&](const disk_test::KillRun &run, const std::string &where) {
        ASSERT_TRUE(run.killed) << where << " exit " << run.exit_code;
        ASSERT_OK(bp_cluster_body_tree_create(&body_tree, nullptr, log, settings, states, statistics, pool.c_str()));
        close();
        int32_t code = 0;
        std::string t = take(bp_cluster_header_log_open(body_tree, cpool, nullptr, log, settings, states, statistics,
                                                        pool.c_str(), &chl),
                             &code);
        // A header that reached the log ahead of its body (the flush never
        // returned) is rebuilt by the open, never a refusal.
        ASSERT_EQ(t, "") << where << " code " << code;
        for (uint64_t n : run.reports) {
            EXPECT_EQ(read_tag(uint32_t(n)), n) << where;
            rope *r = bp_cluster_body_tree_get_body_path(body_tree, uint32_t(n));
            std::string bytes = test_capture::slurp(rope_cstr(r));
            rope_destroy(r);
            std::vector<uint8_t> want = body_of(uint32_t(n));
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), want) << where << " cluster " << n;
        }
    };
    prepare();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.calls, 3 * steps);
    for (const disk_test::KillPoint &k : disk_test::kill_points(full)) {
        const std::string where =
            "point " + std::to_string(k.at) + (k.tear ? " torn " : " ") + full.names[k.at - 1];
        prepare();
        check(disk_test::kill_run(k.at, k.tear, work), where);
        if (HasFailure()) return;
    }
    for (uint64_t at = 1; at <= 2 * steps; at++) {
        prepare();
        disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &report) {
            test_failure_points::arm("CLUSTER_QUEUE_WRITE", at, ML_FAILURE_POINT_KILL);
            work(report);
        });
        check(run, "queue write " + std::to_string(at));
        EXPECT_EQ(run.reports.size(), (at - 1) / 2);
        if (HasFailure()) return;
    }
}

}  // namespace
