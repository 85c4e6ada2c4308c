// Retrieve queue on real worker threads over an in-memory cluster reader:
// a job over several clusters reads every record once per cluster, in
// parallel across workers; one worker serves entries in submission order; a
// failed cluster fails its job and drops the entries not yet started; job
// numbers (empty jobs, back-to-back jobs, a held number skipped); refusals
// (thread count 0, a failed thread start, job number 0); thread names; a
// destroy while jobs are queued and waited for; a waiter woken by jobs
// ending, not by each entry; spare read-ahead buffers; the check routines.
#include "blockpool/store/blob/bp_retrieve_queue.h"

#include <dirent.h>
#include <string.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"
#include "common/runtime/test_wait.h"

namespace {

constexpr uint64_t kLength = 64;
constexpr uint64_t kQueueValue = 0x5EED;
auto *const kSession = reinterpret_cast<bp_session_handle_t *>(0x5E55);

// The bytes a blocklet of (cluster, hash key) holds.
uint8_t byte_of(uint32_t cluster, uint64_t key, uint64_t i) { return uint8_t(cluster * 31 + key * 7 + i); }

// A gate a reader can wait on; every wait is bounded so that a fault shows
// as a failed expectation, not a hung test.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(m);
        return test_wait::until(cv, g, [&] { return open; }, "the gate to open");
    }
};

// The cluster store as the workers see it: every (cluster, key) exists
// unless the cluster is told to fail; reads are recorded.
struct Store {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> reads;                 // clusters, in the order reads started
    std::map<uint32_t, std::vector<uint64_t>> keys;  // cluster -> keys of its run, as handed over
    std::set<std::string> thread_names;
    std::map<uint32_t, Gate *> gates;           // cluster -> gate its read waits on
    std::set<uint32_t> failing;                 // clusters whose read fails with code 6
    int in_flight = 0, most_in_flight = 0;
    bool bad_arguments = false;

    void started(uint32_t cluster) {
        std::lock_guard<std::mutex> g(m);
        reads.push_back(cluster);
        most_in_flight = std::max(most_in_flight, ++in_flight);
        cv.notify_all();
    }
    // Waits (under the watchdog) until n reads have started.
    bool wait_started(size_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
        std::unique_lock<std::mutex> g(m);
        return test_wait::until(cv, g, [&] { return reads.size() >= n; }, "the reads to start", file, line);
    }
    std::vector<uint32_t> read_list() {
        std::lock_guard<std::mutex> g(m);
        return reads;
    }
};

ml_error_stack *read_cluster(void *context, bp_session_handle_t *session, uint32_t cluster, uint64_t queue_value,
                             bp_cluster_context_t *cluster_context, bp_retrieve_blocklet_t *records, uint64_t count,
                             ml_log *) {
    auto *s = static_cast<Store *>(context);
    s->started(cluster);
    Gate *gate = nullptr;
    bool fail = false;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (session != kSession || queue_value != kQueueValue || cluster_context == nullptr) s->bad_arguments = true;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        s->thread_names.insert(name);
        auto &k = s->keys[cluster];
        for (uint64_t i = 0; i < count; i++) {
            if (records[i].cluster != cluster) s->bad_arguments = true;
            k.push_back(records[i].hash_key);
        }
        auto it = s->gates.find(cluster);
        if (it != s->gates.end()) gate = it->second;
        fail = s->failing.count(cluster) != 0;
    }
    if (gate != nullptr) gate->wait();
    ml_error_stack *e = nullptr;
    if (fail) {
        e = ml_error_stack_create(BP_ERROR_CORRUPT, "Cluster %u is damaged.", cluster);
    } else {
        for (uint64_t r = 0; r < count; r++) {
            auto *out = static_cast<uint8_t *>(records[r].destination);
            if (cluster == 0) {
                bp_retrieve_blocklet_fill_pattern(out, records[r].length, records[r].pattern);
            } else {
                for (uint64_t i = 0; i < records[r].length; i++) out[i] = byte_of(cluster, records[r].hash_key, i);
            }
        }
    }
    std::lock_guard<std::mutex> g(s->m);
    s->in_flight--;
    return e;
}

class RetrieveQueue : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        log = ml_log_create(nullptr, "test", nullptr);
        settings = bp_settings_create();
    }
    void TearDown() override {
        for (auto *q : queues) bp_retrieve_queue_destroy(q);
        bp_settings_destroy(settings);
        ml_log_destroy(log);
        test_failure_points::disarm();
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    ml_error_stack *create(int64_t threads, bp_retrieve_queue_t **out) {
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, threads);
        bp_retrieve_queue_reader reader{read_cluster, &store};
        return bp_retrieve_queue_create(settings, &reader, log, out);
    }
    // A queue that the fixture destroys at the end.
    bp_retrieve_queue_t *make(int64_t threads) {
        bp_retrieve_queue_t *q = nullptr;
        ml_error_stack *e = create(threads, &q);
        EXPECT_EQ(e, nullptr);
        if (e != nullptr) ml_error_stack_destroy(e);
        if (q != nullptr) queues.push_back(q);
        return q;
    }
    // Records for (cluster, key) pairs, each with kLength bytes of memory.
    struct Job {
        std::vector<bp_retrieve_blocklet_t> records;
        std::vector<std::vector<uint8_t>> memory;
    };
    static void fill(Job &job, const std::vector<std::pair<uint32_t, uint64_t>> &blocklets) {
        job.records.resize(blocklets.size());
        job.memory.assign(blocklets.size(), std::vector<uint8_t>(kLength, 0xEE));
        for (size_t i = 0; i < blocklets.size(); i++) {
            auto [cluster, key] = blocklets[i];
            uint32_t pattern = cluster == 0 ? uint32_t(key) : 0;
            bp_retrieve_blocklet_initialise(&job.records[i], nullptr, job.memory[i].data(), key, cluster, pattern,
                                            kLength, nullptr);
        }
    }
    static bool holds_its_bytes(const bp_retrieve_blocklet_t &r) {
        std::vector<uint8_t> want(kLength);
        if (r.cluster == 0) {
            bp_retrieve_blocklet_fill_pattern(want.data(), kLength, r.pattern);
        } else {
            for (uint64_t i = 0; i < kLength; i++) want[i] = byte_of(r.cluster, r.hash_key, i);
        }
        return memcmp(r.destination, want.data(), kLength) == 0;
    }
    uint64_t add(bp_retrieve_queue_t *q, Job &job) {
        return bp_retrieve_queue_add_job(q, kSession, kQueueValue, job.records.data(), job.records.size());
    }
    static uint64_t pending(bp_retrieve_queue_t *q) {
        ml_mutex_hold hold(&q->mutex);
        return q->pending;
    }
    static uint64_t waiters(bp_retrieve_queue_t *q) {
        ml_mutex_hold hold(&q->mutex);
        return q->waiters;
    }
    // Waits (under the watchdog) until f() holds.
    template <typename F>
    static bool eventually(F f, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
        return test_wait::until(f, "the queue's step", file, line);
    }

    ml_log *log = nullptr;
    bp_settings_t *settings = nullptr;
    Store store;
    std::vector<bp_retrieve_queue_t *> queues;
};

TEST_F(RetrieveQueue, JobOverSeveralClustersReadsEveryRecordOncePerCluster) {
    bp_retrieve_queue_t *q = make(3);
    Job job;
    fill(job, {{7, 20}, {3, 99}, {7, 10}, {0, 0x04030201}, {5, 1}, {3, 4}, {7, 15}, {0, 0}});
    uint64_t n = add(q, job);
    EXPECT_NE(n, 0u);
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, n), nullptr);
    for (const auto &r : job.records) EXPECT_TRUE(holds_its_bytes(r)) << r.cluster << "/" << r.hash_key;
    auto reads = store.read_list();
    std::multiset<uint32_t> clusters(reads.begin(), reads.end());
    EXPECT_EQ(clusters, (std::multiset<uint32_t>{0, 3, 5, 7}));
    EXPECT_EQ(store.keys[7], (std::vector<uint64_t>{10, 15, 20}));
    EXPECT_EQ(store.keys[3], (std::vector<uint64_t>{4, 99}));
    EXPECT_FALSE(store.bad_arguments);
    EXPECT_EQ(pending(q), 0u);
    EXPECT_TRUE(q->entries.empty());
    ml::metrics::Metric add_metric;
    ASSERT_TRUE(ml::metrics::get("retrieve queue add", &add_metric));
    EXPECT_EQ(add_metric.count, 1u);
}

TEST_F(RetrieveQueue, ClustersOfOneJobAreReadInParallel) {
    bp_retrieve_queue_t *q = make(2);
    Gate first, second;
    store.gates[1] = &first;
    store.gates[2] = &second;
    Job job;
    fill(job, {{2, 1}, {1, 1}});
    uint64_t n = add(q, job);
    // Both reads are in flight before either is let go.
    ASSERT_TRUE(store.wait_started(2));
    first.release();
    second.release();
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, n), nullptr);
    EXPECT_EQ(store.most_in_flight, 2);
    EXPECT_EQ(store.thread_names, (std::set<std::string>{"retrieve_queue"}));
}

TEST_F(RetrieveQueue, OneWorkerServesEntriesInSubmissionOrder) {
    bp_retrieve_queue_t *q = make(1);
    Gate hold;
    store.gates[9] = &hold;
    Job blocker, a, b;
    fill(blocker, {{9, 1}});
    fill(a, {{3, 1}, {1, 1}, {2, 1}});
    fill(b, {{4, 1}, {0, 0}});
    uint64_t nb = add(q, blocker);
    ASSERT_TRUE(store.wait_started(1));
    uint64_t na = add(q, a), nbb = add(q, b);
    EXPECT_EQ(pending(q), 5u);
    hold.release();
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, nbb), nullptr);
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, na), nullptr);
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, nb), nullptr);
    EXPECT_EQ(store.read_list(), (std::vector<uint32_t>{9, 1, 2, 3, 0, 4}));
}

TEST_F(RetrieveQueue, FailedClusterFailsTheJobAndDropsItsUnstartedEntries) {
    bp_retrieve_queue_t *q = make(1);
    Gate hold;
    store.gates[9] = &hold;
    store.failing = {2};
    Job blocker, job, other;
    fill(blocker, {{9, 1}});
    fill(job, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
    fill(other, {{5, 1}});
    uint64_t nblock = add(q, blocker);
    ASSERT_TRUE(store.wait_started(1));
    uint64_t n = add(q, job), no = add(q, other);
    hold.release();
    ml_error_stack *e = bp_retrieve_queue_wait_job(q, n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
    EXPECT_NE(std::string(ml_error_stack_text(e, 2)).find("Cluster 2 is damaged."), std::string::npos);
    ml_error_stack_destroy(e);
    // The other job is untouched; clusters 3 and 4 were never read.
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, no), nullptr);
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, nblock), nullptr);
    EXPECT_EQ(store.read_list(), (std::vector<uint32_t>{9, 1, 2, 5}));
    EXPECT_TRUE(holds_its_bytes(job.records[0]));
    EXPECT_TRUE(holds_its_bytes(other.records[0]));
    EXPECT_EQ(pending(q), 0u);
    EXPECT_TRUE(q->entries.empty());
}

TEST_F(RetrieveQueue, EntriesAlreadyBeingReadFinishWhenTheirJobFails) {
    bp_retrieve_queue_t *q = make(2);
    Gate slow;
    store.gates[1] = &slow;
    store.failing = {2};
    Job job;
    fill(job, {{1, 1}, {2, 1}});
    uint64_t n = add(q, job);
    ASSERT_TRUE(store.wait_started(2));
    std::atomic<bool> returned{false};
    ml_error_stack *e = nullptr;
    std::thread waiter([&] {
        e = bp_retrieve_queue_wait_job(q, n);
        returned = true;
    });
    // The failure alone does not end the wait while cluster 1 is being read.
    ASSERT_TRUE(eventually([&] { return waiters(q) == 1; }));
    EXPECT_FALSE(returned.load());
    slow.release();
    waiter.join();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(holds_its_bytes(job.records[0]));
}

// A caller waiting for its job is woken when that job is over (or when
// another job ends), not once for every entry the workers finish: each wake
// is a sweep of the entries, counted by the metric.
TEST_F(RetrieveQueue, AWaiterIsWokenByJobsEndingNotByEachEntry) {
    bp_retrieve_queue_t *q = make(1);
    Gate hold;
    store.gates[9] = &hold;
    Job blocker, many, mine;
    fill(blocker, {{9, 1}});
    std::vector<std::pair<uint32_t, uint64_t>> clusters;
    for (uint32_t c = 10; c < 40; c++) clusters.emplace_back(c, 1);
    fill(many, clusters);
    fill(mine, {{5, 1}});
    uint64_t nb = add(q, blocker);
    ASSERT_TRUE(store.wait_started(1));
    uint64_t nm = add(q, many), n = add(q, mine);
    auto sweeps = [] {
        ml::metrics::Metric m;
        return ml::metrics::get("retrieve queue job active sweep (true)", &m) ? m.count : 0;
    };
    const uint64_t before = sweeps();
    ml_error_stack *got = nullptr;
    std::thread waiter([&] { got = bp_retrieve_queue_wait_job(q, n); });
    ASSERT_TRUE(eventually([&] { return waiters(q) == 1; }));
    hold.release();
    waiter.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_TRUE(holds_its_bytes(mine.records[0]));
    // The first sweep, then one each for the blocker's and the 30-entry
    // job's ends (a spurious wake-up or two aside); a wake per entry is 30 more.
    EXPECT_LE(sweeps() - before, 6u);
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, nm), nullptr);
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, nb), nullptr);
}

// Spare read-ahead buffers: a buffer given back is handed out again for a
// size it fits (never one more than twice the size asked), the spares stay
// within RetrieveStreamBufferSize, and what the queue does not keep, or
// still keeps at destroy, is freed (the sanitizer build finds a leak).
TEST_F(RetrieveQueue, SpareBuffersAreReusedWithinTheirLimit) {
    bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 1 << 20);
    bp_retrieve_queue_t *q = make(1);
    uint64_t capacity = 0;
    uint8_t *a = bp_retrieve_queue_take_buffer(q, 400 << 10, &capacity);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(capacity, 400u << 10);
    memset(a, 1, capacity);
    bp_retrieve_queue_give_buffer(q, a, capacity);
    uint64_t again = 0;
    EXPECT_EQ(bp_retrieve_queue_take_buffer(q, 300 << 10, &again), a);  // fits
    EXPECT_EQ(again, 400u << 10);
    bp_retrieve_queue_give_buffer(q, a, again);
    uint64_t small = 0;
    uint8_t *b = bp_retrieve_queue_take_buffer(q, 100 << 10, &small);  // a is more than twice that
    EXPECT_NE(b, a);
    EXPECT_EQ(small, 100u << 10);
    uint64_t big = 0;
    uint8_t *c = bp_retrieve_queue_take_buffer(q, 800 << 10, &big);  // a is too small
    EXPECT_NE(c, a);
    // 400 KiB kept; 100 KiB more fits the 1 MiB; 800 KiB more does not.
    bp_retrieve_queue_give_buffer(q, b, small);
    bp_retrieve_queue_give_buffer(q, c, big);
    {
        ml_mutex_hold hold(&q->mutex);
        EXPECT_EQ(q->spares.size(), 2u);
        EXPECT_EQ(q->spare_bytes, 500u << 10);
    }
    bp_retrieve_queue_give_buffer(q, nullptr, 0);
}

// A buffer of a huge page or more is a mapping of whole huge pages of its
// own, aligned to them and zero when new; given back it is reused with its
// capacity, and one the spares cannot keep is unmapped.
TEST_F(RetrieveQueue, LargeBuffersAreWholeHugePages) {
    bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 8 << 20);
    bp_retrieve_queue_t *q = make(1);
    const uint64_t huge = uint64_t(2) << 20;
    uint64_t capacity = 0;
    uint8_t *a = bp_retrieve_queue_take_buffer(q, (5 << 20) + 1, &capacity);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(capacity, 6u << 20);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % huge, 0u);
    std::vector<uint8_t> zero(capacity, 0);
    EXPECT_EQ(memcmp(a, zero.data(), capacity), 0);
    memset(a, 0xA5, capacity);  // every byte is the caller's
    bp_retrieve_queue_give_buffer(q, a, capacity);
    uint64_t again = 0;
    EXPECT_EQ(bp_retrieve_queue_take_buffer(q, 4 << 20, &again), a);
    EXPECT_EQ(again, 6u << 20);
    uint64_t other = 0;
    uint8_t *b = bp_retrieve_queue_take_buffer(q, 3 << 20, &other);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(other, 4u << 20);
    memset(b, 0x5A, other);
    // 6 MiB kept; 4 MiB more is over the 8 MiB: unmapped.
    bp_retrieve_queue_give_buffer(q, a, again);
    bp_retrieve_queue_give_buffer(q, b, other);
    {
        ml_mutex_hold hold(&q->mutex);
        EXPECT_EQ(q->spares.size(), 1u);
        EXPECT_EQ(q->spare_bytes, 6u << 20);
    }
}

TEST_F(RetrieveQueue, JobNumbers) {
    bp_retrieve_queue_t *q = make(1);
    Job empty;
    uint64_t n0 = add(q, empty);
    EXPECT_EQ(n0, 1u);
    EXPECT_EQ(bp_retrieve_queue_wait_job(q, n0), nullptr);

    Gate hold;
    store.gates[9] = &hold;
    Job held, next;
    fill(held, {{9, 1}});
    fill(next, {{8, 1}});
    uint64_t n1 = add(q, held), n2 = add(q, next);
    EXPECT_EQ(n1, 2u);
    EXPECT_EQ(n2, 3u);
    // A number still carried by entries is skipped.
    {
        ml_mutex_hold g(&q->mutex);
        q->next_job = n1;
    }
    Job again;
    fill(again, {{8, 2}});
    EXPECT_EQ(add(q, again), 4u);
    hold.release();
    for (uint64_t n : {n1, n2, uint64_t(4)}) EXPECT_EQ(bp_retrieve_queue_wait_job(q, n), nullptr);
}

TEST_F(RetrieveQueue, RefusedCreatesAndCalls) {
    bp_retrieve_queue_t *q = nullptr;
    ml_error_stack *e = create(0, &q);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_BAD_SETTINGS);
    EXPECT_EQ(q, nullptr);
    ml_error_stack_destroy(e);

    // The third thread does not start: the two running are stopped and joined.
    test_failure_points::arm("RETRIEVE_QUEUE_THREAD_START", 3, 1);
    e = create(4, &q);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(q, nullptr);
    ml_error_stack_destroy(e);

    q = make(1);
    test_capture::Capture capture;
    e = bp_retrieve_queue_wait_job(q, 0);
    EXPECT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Invalid job number."});
}

// Names of this process's threads.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent *entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(in, name)) names.insert(name);
    }
    closedir(d);
    return names;
}

TEST_F(RetrieveQueue, WorkersAreNamedAndEndAtDestroy) {
    bp_retrieve_queue_t *q = nullptr;
    ASSERT_EQ(create(3, &q), nullptr);
    // Each worker names itself as it starts.
    EXPECT_TRUE(eventually([] { return thread_names().count("retrieve_queue") == 3; }));
    bp_retrieve_queue_destroy(q);
    EXPECT_EQ(thread_names().count("retrieve_queue"), 0u);
}

TEST_F(RetrieveQueue, DestroyWhileJobsAreQueuedAndWaitedFor) {
    bp_retrieve_queue_t *q = nullptr;
    ASSERT_EQ(create(1, &q), nullptr);
    Gate hold;
    store.gates[1] = &hold;
    Job waited, unwaited;
    fill(waited, {{1, 1}, {2, 1}, {3, 1}});
    fill(unwaited, {{4, 1}});
    uint64_t n = add(q, waited);
    add(q, unwaited);
    ASSERT_TRUE(store.wait_started(1));
    ml_error_stack *e = nullptr;
    std::thread waiter([&] { e = bp_retrieve_queue_wait_job(q, n); });
    ASSERT_TRUE(eventually([&] { return waiters(q) == 1; }));
    std::atomic<bool> destroyed{false};
    std::thread closer([&] {
        bp_retrieve_queue_destroy(q);
        destroyed = true;
    });
    // The close waits for the cluster being read.
    ASSERT_TRUE(eventually([&] {
        ml_mutex_hold g(&q->mutex);
        return q->stop != 0;
    }));
    EXPECT_FALSE(destroyed.load());
    hold.release();
    waiter.join();
    closer.join();
    EXPECT_TRUE(destroyed.load());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_AGAIN);
    EXPECT_NE(std::string(ml_error_stack_text(e, 2)).find("cluster 2 was not read"), std::string::npos);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(holds_its_bytes(waited.records[0]));
    EXPECT_EQ(store.read_list(), std::vector<uint32_t>{1});
}

}  // namespace

namespace {

TEST(RetrieveQueueChecks, EntryThreadAndQueueChecksTable) {
    test_capture::Capture capture;
    bp_retrieve_queue_entry_t e{};
    e.magic1 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC1;
    e.magic2 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC2;
    e.state = BP_RETRIEVE_QUEUE_ENTRY_PENDING;
    EXPECT_TRUE(bp_retrieve_queue_entry_check(&e, true));
    e.state = 3;
    EXPECT_TRUE(bp_retrieve_queue_entry_check(&e, false));
    EXPECT_FALSE(bp_retrieve_queue_entry_check(&e, true));
    e.state = BP_RETRIEVE_QUEUE_ENTRY_READING;
    e.error = reinterpret_cast<ml_error_stack *>(0x1);
    EXPECT_FALSE(bp_retrieve_queue_entry_check(&e, true));
    e.error = nullptr;
    e.magic2 = BP_RETRIEVE_QUEUE_ENTRY_DEAD2;
    EXPECT_FALSE(bp_retrieve_queue_entry_check(&e, false));
    e.magic1 = BP_RETRIEVE_QUEUE_ENTRY_DEAD1;
    EXPECT_FALSE(bp_retrieve_queue_entry_check(&e, false));
    EXPECT_FALSE(bp_retrieve_queue_entry_check(nullptr, false));
    bp_retrieve_queue_thread_t t{};
    EXPECT_FALSE(bp_retrieve_queue_thread_check(&t));
    EXPECT_FALSE(bp_retrieve_queue_check(nullptr));
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Unknown entry state.", "Error set on non-error state.", "Entry mag2.",
                                        "Entry mag1.", "Entry is NULL.", "Retrieve thread mag1.",
                                        "Retrieve queue is NULL."}));
}

}  // namespace
