// Tests of the blocklet extractor over a real cluster of LZJB-compressed and
// incompressible blocklets: jobs of 0, 1 and many records inline and on
// workers, segments of a body, two failures of which the first is thrown,
// the parameter (absent, not a number, changed to 4, 2, 0 and back while
// jobs are in flight, with no shutdown code reaching a caller), the job
// that used to hang (record 0 held back until the other worker waits for
// work) under a watchdog, and the plain-function face.
#include "blockpool/store/cluster/bp_blocklet_extractor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "common/containers/array.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_tmp.h"

using namespace cluster_test;

namespace {

constexpr uint32_t kCompressible = 40;
constexpr uint32_t kNoise = 8;
constexpr uint32_t kLength = 16384;

class Extractor : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
        ml_thread_package_init();
        ml_kvparam_init();
        dir_ = test_tmp::make_dir("extractor");
        ASSERT_FALSE(dir_.empty());
        cluster_ = bp_cluster_create(3, true, settings, states);
        for (uint32_t i = 0; i < kCompressible + kNoise; i++) {
            data_.push_back(i < kCompressible ? compressible(kLength, i) : noise(kLength - i, i));
            ASSERT_TRUE(bp_cluster_add_blocklet(cluster_, statistics, BP_CLUSTER_COMPRESSION_DEFAULT,
                                                data_[i].data(), uint32_t(data_[i].size()),
                                                uint32_t(data_[i].size()), digest(data_[i]).data(), 0, 1, log));
        }
        ASSERT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(cluster_), 0,
                                                   BP_CLUSTER_BLOCKLET_COMPRESSED));
        ASSERT_FALSE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(cluster_), kCompressible,
                                                    BP_CLUSTER_BLOCKLET_COMPRESSED));
        context_ = bp_cluster_context_create(settings);
    }
    void TearDown() override {
        bp::blocklet_extractor_set_test_hook(nullptr, nullptr);
        extractor_.reset();
        bp_cluster_context_destroy(context_);
        bp_cluster_destroy(cluster_);
        ml_kvparam_fini();
        ml_thread_package_fini();
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        Fixture::TearDown();
    }
    // Loads a parameter file with thread_count set to text (none: absent).
    void set_threads(std::optional<std::string> text) {
        std::string path = dir_ + "/p.ini";
        test_capture::spit(path, text ? "[blocklet_extractor]\nthread_count=" + *text + "\n" : "[other]\nx=1\n");
        ml::kvparam::load_file(path.c_str());
    }
    void make(std::optional<std::string> threads) {
        set_threads(threads);
        extractor_ = std::make_unique<bp::BlockletExtractor>(log, settings);
    }
    uint8_t *body() const { return bp_cluster_body_get_data(bp_cluster_get_body(cluster_)); }
    uint64_t used() const { return bp_cluster_get_used_length(cluster_); }
    uint64_t offset(uint32_t slot) const {
        return bp_cluster_blocklets_get_offset(bp_cluster_get_blocklets(cluster_), slot);
    }

    // Requests for the slots given, each with its own buffer.
    struct Requests {
        array *records = nullptr;
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<uint32_t> slots;
        explicit Requests(const std::vector<uint32_t> &s) : slots(s) {
            records = array_create(sizeof(bp_cluster_data_request_t));
            array_set_length(records, 0);
            buffers.resize(s.size(), std::vector<uint8_t>(kLength + 64));
            for (size_t i = 0; i < s.size(); i++) {
                bp_cluster_data_request_t q{buffers[i].data(), buffers[i].size(), s[i], 7, 7, 0};
                array_append(records, &q);
            }
        }
        ~Requests() { array_destroy(records); }
        bp_cluster_data_request_t &at(uint64_t i) {
            return *static_cast<bp_cluster_data_request_t *>(array_get(records, i));
        }
    };
    // Whether records first .. first + count - 1 hold their slot's data.
    bool served(Requests &r, uint64_t first, uint64_t count) {
        for (uint64_t i = first; i < first + count; i++) {
            const std::vector<uint8_t> &want = data_[r.slots[i]];
            bp_cluster_data_request_t &q = r.at(i);
            if (q.returned_length != want.size() || q.compressed != 0 ||
                memcmp(r.buffers[i].data(), want.data(), want.size()) != 0)
                return false;
        }
        return true;
    }
    static std::vector<uint32_t> all_slots() {
        std::vector<uint32_t> s;
        for (uint32_t i = 0; i < kCompressible + kNoise; i++) s.push_back(i);
        return s;
    }
    // The text of the error that get_data throws, "" when none.
    std::string get(Requests &r, uint64_t first, uint64_t count) {
        try {
            extractor_->get_data(log, bp_cluster_get_header(cluster_), ~0ull, context_, body(), 0, used(), r.records,
                                 first, count);
        } catch (ml::ErrorStack &e) {
            return std::to_string(ml_error_stack_code(e.get())) + " " + text(e.get());
        }
        return "";
    }

    std::string dir_;
    bp_cluster_t *cluster_ = nullptr;
    bp_cluster_context_t *context_ = nullptr;
    std::vector<std::vector<uint8_t>> data_;
    std::unique_ptr<bp::BlockletExtractor> extractor_;
};

TEST_F(Extractor, JobsOfZeroOneAndManyRecordsInlineAndOnWorkers) {
    for (int threads : {0, 1, 4}) {
        SCOPED_TRACE(threads);
        make(std::to_string(threads));
        EXPECT_EQ(extractor_->get_thread_count(), uint64_t(threads));
        Requests r(all_slots());
        EXPECT_EQ(get(r, 0, 0), "");
        EXPECT_EQ(get(r, 5, 1), "");
        EXPECT_TRUE(served(r, 5, 1));
        EXPECT_EQ(r.at(4).returned_length, 0u);  // outside the job: untouched
        EXPECT_EQ(get(r, 0, r.slots.size()), "");
        EXPECT_TRUE(served(r, 0, r.slots.size()));
        // A segment of the body that starts at a slot's offset.
        Requests part({kCompressible - 2, kCompressible - 1, kCompressible});
        uint64_t from = offset(kCompressible - 2), to = offset(kCompressible + 1);
        extractor_->get_data(log, bp_cluster_get_header(cluster_), ~0ull, context_, body() + from, from, to - from,
                             part.records, 0, 3);
        EXPECT_TRUE(served(part, 0, 3));
        extractor_.reset();
    }
    EXPECT_EQ(count_lines("thread count changed"), 0);  // construction logs nothing
    EXPECT_TRUE(test_capture::messages().empty());
}

TEST_F(Extractor, ParameterAbsentOrNotANumberGivesTheHardwareThreads) {
    make(std::nullopt);
    EXPECT_EQ(extractor_->get_thread_count(), uint64_t(std::thread::hardware_concurrency()));
    extractor_.reset();
    EXPECT_EQ(count_lines("Unable to determine"), 0);
    make("many");
    EXPECT_EQ(extractor_->get_thread_count(), uint64_t(std::thread::hardware_concurrency()));
    EXPECT_EQ(count_lines("6 Unable to determine new blocklet extractor thread count. Error: "), 1);
    set_threads("-1");
    EXPECT_EQ(count_lines("6 Unable to determine new blocklet extractor thread count. Error: "), 2);
    EXPECT_EQ(extractor_->get_thread_count(), uint64_t(std::thread::hardware_concurrency()));
}

// Orders the workers through the test hook: BeforeRecord of record `held`
// waits until AfterRecord of `after` and then (when wait_for_idle) until a
// worker has gone to wait for work. The wait is for that event however long
// a loaded machine takes; only a watchdog far beyond it ends the wait, as a
// failure of the test.
struct Gate {
    uint64_t held = 0, after = 1;
    // Every record past this one is held as well, so that no worker can
    // take them all before record `after` is done.
    uint64_t hold_past = ~0ull;
    static constexpr std::chrono::seconds watchdog{120};
    bool wait_for_idle = false;
    std::mutex m;
    std::condition_variable cv;
    bool after_done = false;
    int idle_after = 0;
    std::atomic<int> before_records{0};

    static void hook(bp::ExtractorHookPoint point, uint64_t record, void *argument) {
        Gate *g = static_cast<Gate *>(argument);
        std::unique_lock<std::mutex> lock(g->m);
        switch (point) {
        case bp::ExtractorHookPoint::BeforeRecord:
            g->before_records++;
            if ((record == g->held || (g->hold_past != ~0ull && record > g->hold_past)) &&
                !g->cv.wait_for(lock, watchdog,
                                [g] { return g->after_done && (!g->wait_for_idle || g->idle_after > 0); }))
                ADD_FAILURE() << "gate watchdog: record " << record << " waited " << watchdog.count()
                              << " s for record " << g->after << " to be done"
                              << (g->wait_for_idle ? " and a worker to go idle" : "");
            break;
        case bp::ExtractorHookPoint::AfterRecord:
            if (record == g->after) g->after_done = true;
            g->cv.notify_all();
            break;
        case bp::ExtractorHookPoint::QueueWait:
            if (g->after_done) g->idle_after++;
            g->cv.notify_all();
            break;
        }
    }
};

TEST_F(Extractor, TwoFailuresTheFirstIsThrown) {
    // Slot 2 (compressed) and the first noise slot (stored plain) are marked
    // corrupt; each read fails with its own text. The job is every slot four
    // times over, so on 4 workers it goes in runs of 24: slot 2 is record 2
    // of the first run, the noise slot record 40 of the second.
    bp_cluster_header_set_blocklet_flags(bp_cluster_get_header(cluster_), 2, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    bp_cluster_header_set_blocklet_flags(bp_cluster_get_header(cluster_), kCompressible, BP_CLUSTER_BLOCKLET_CORRUPT,
                                         true);
    std::vector<uint32_t> slots;
    for (int k = 0; k < 4; k++)
        for (uint32_t s : all_slots()) slots.push_back(s);
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        make(std::to_string(threads));
        Requests r(slots);
        // On workers every run after the first is held back until the
        // first run's failure is recorded; inline the records go in order
        // anyway.
        Gate gate;
        gate.held = kCompressible;
        gate.after = 2;
        gate.hold_past = 23;
        bp::blocklet_extractor_set_test_hook(Gate::hook, &gate);
        std::string thrown = get(r, 0, r.slots.size());
        bp::blocklet_extractor_set_test_hook(nullptr, nullptr);
        EXPECT_EQ(thrown.rfind("6 ", 0), 0u) << thrown;
        EXPECT_NE(thrown.find("Internal reference #0x45AC5412."), std::string::npos) << thrown;
        EXPECT_NE(thrown.find("Compressed blocklet in cluster 3 is corrupt."), std::string::npos) << thrown;
        EXPECT_EQ(thrown.find("Uncompressed"), std::string::npos) << thrown;
        // The job stopped handing out runs after the first error: at most
        // the runs the four workers had taken were started.
        if (threads > 0) {
            EXPECT_LE(gate.before_records.load(), 4 * 24);
        }
        extractor_.reset();
    }
    EXPECT_TRUE(test_capture::messages().empty());
}

TEST_F(Extractor, DamageFoundByWorkersAtOnceKeepsTheCountsExact) {
    // Every plain (noise) blocklet is damaged in the body, none flagged: the
    // workers that read them mark their slots corrupt at the same moment,
    // and the table's corrupt count must still equal the flagged slots.
    bp_cluster_header_t *h = bp_cluster_get_header(cluster_);
    bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(cluster_);
    std::vector<uint32_t> damaged;
    for (uint32_t i = kCompressible; i < kCompressible + kNoise; i++) {
        body()[offset(i) + 4 + 100] ^= 0x5A;
        damaged.push_back(i);
    }
    make("4");
    for (int round = 0; round < 20; round++) {
        for (uint32_t i : damaged) bp_cluster_header_set_blocklet_flags(h, i, BP_CLUSTER_BLOCKLET_CORRUPT, false);
        ASSERT_EQ(bp_cluster_blocklets_get_corrupt_count(t), 0u);
        Requests r(damaged);
        std::string thrown = get(r, 0, r.slots.size());
        EXPECT_EQ(thrown.rfind("6 ", 0), 0u) << thrown;
        uint32_t flagged = 0;
        for (uint32_t i : damaged) flagged += bp_cluster_blocklets_has_flags(t, i, BP_CLUSTER_BLOCKLET_CORRUPT);
        EXPECT_GE(flagged, 1u);
        EXPECT_EQ(bp_cluster_blocklets_get_corrupt_count(t), flagged);
    }
    EXPECT_TRUE(test_capture::messages().empty());
}

TEST_F(Extractor, ThreadCountChangesWithJobsInFlightNeverShowTheShutdown) {
    make("4");
    // Slow records so that jobs are queued and part-served at each change.
    bp::blocklet_extractor_set_test_hook(
        [](bp::ExtractorHookPoint point, uint64_t, void *) {
            if (point == bp::ExtractorHookPoint::BeforeRecord) std::this_thread::sleep_for(std::chrono::microseconds(200));
        },
        nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> jobs{0};
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; t++) {
        callers.emplace_back([&, t] {
            bp_cluster_context_t *mine = bp_cluster_context_create(settings);
            Requests r(all_slots());
            while (!done.load()) {
                uint64_t first = uint64_t(t * 5 + jobs.load()) % 20, count = 16;
                std::string error;
                try {
                    extractor_->get_data(log, bp_cluster_get_header(cluster_), ~0ull, mine, body(), 0, used(),
                                         r.records, first, count);
                    if (!served(r, first, count)) error = "wrong data";
                } catch (ml::ErrorStack &e) {
                    error = std::to_string(ml_error_stack_code(e.get())) + " " + text(e.get());
                }
                if (!error.empty()) {
                    std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(error);
                }
                jobs++;
            }
            bp_cluster_context_destroy(mine);
        });
    }
    auto run_jobs = [&](int n) {
        int target = jobs.load() + n;
        while (jobs.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    run_jobs(6);
    for (const char *count : {"2", "0", "3", "0", "4"}) {
        set_threads(count);
        EXPECT_EQ(extractor_->get_thread_count(), uint64_t(atoi(count)));
        run_jobs(6);
    }
    done = true;
    for (auto &c : callers) c.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    for (const char *line : {"5 Blocklet extractor thread count changed from 4 to 2.",
                             "5 Blocklet extractor thread count changed from 2 to 0.",
                             "5 Blocklet extractor thread count changed from 0 to 3.",
                             "5 Blocklet extractor thread count changed from 3 to 0.",
                             "5 Blocklet extractor thread count changed from 0 to 4."})
        EXPECT_EQ(count_lines(line), 1) << line;
}

TEST_F(Extractor, JobWhoseLastRecordFinishesAfterTheOtherWorkerIdlesCompletes) {
    make("2");
    // Two runs of sixteen records on two workers: the worker on the first
    // run is held at its first record until the other has finished the
    // second run and gone to wait for work, so the job's last record is
    // done after every other worker has left it.
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < 32; i++) slots.push_back(i);
    Requests r(slots);
    Gate gate;
    gate.held = 0;
    gate.after = 31;
    gate.wait_for_idle = true;
    bp::blocklet_extractor_set_test_hook(Gate::hook, &gate);
    std::promise<std::string> result;
    std::future<std::string> future = result.get_future();
    std::thread caller([&] { result.set_value(get(r, 0, r.slots.size())); });
    if (future.wait_for(2 * Gate::watchdog) != std::future_status::ready) {
        fprintf(stderr, "watchdog: the extraction job never finished\n");
        std::abort();
    }
    caller.join();
    extractor_.reset();  // its workers are done with the gate
    bp::blocklet_extractor_set_test_hook(nullptr, nullptr);
    EXPECT_EQ(future.get(), "");
    EXPECT_TRUE(served(r, 0, r.slots.size()));
    {
        std::lock_guard<std::mutex> lock(gate.m);
        EXPECT_GT(gate.idle_after, 0);  // the scenario really happened
    }
}

TEST_F(Extractor, PlainFunctionFace) {
    set_threads("2");
    bp_blocklet_extractor_holder *h = bp_blocklet_extractor_create_c(log, settings);
    EXPECT_EQ(bp_blocklet_extractor_queue_length_c(h), 2u);
    Requests r(all_slots());
    EXPECT_EQ(bp_blocklet_extractor_run_c(h, log, bp_cluster_get_header(cluster_), ~0ull, context_, body(), 0, used(),
                                          r.records, 0, r.slots.size()),
              nullptr);
    EXPECT_TRUE(served(r, 0, r.slots.size()));
    bp_cluster_header_set_blocklet_flags(bp_cluster_get_header(cluster_), 9, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    ml_error_stack *e = bp_blocklet_extractor_run_c(h, log, bp_cluster_get_header(cluster_), ~0ull, context_, body(),
                                                    0, used(), r.records, 8, 4);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 6);
    ml_error_stack_destroy(e);
    // Wrong element size and a run past the array's end are the caller's faults.
    array *wrong = array_create(8);
    e = bp_blocklet_extractor_run_c(h, log, bp_cluster_get_header(cluster_), ~0ull, context_, body(), 0, used(), wrong,
                                    0, 0);
    EXPECT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    array_destroy(wrong);
    EXPECT_EQ(bp_blocklet_extractor_run_c(h, log, bp_cluster_get_header(cluster_), ~0ull, context_, body(), 0, used(),
                                          r.records, 46, 5),
              nullptr);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Element size mismatch.",
                                                                  "Expect at least 46 + 5 copy blocklets, have 48."}));
    bp_blocklet_extractor_destroy_c(h);
    bp_blocklet_extractor_destroy_c(nullptr);
}

}  // namespace

// A job big enough to be cut into runs (every slot four times over, 4
// workers: runs of 24): the data is what the caller's own reading gives,
// every run is checked as one batch, and a blocklet damaged in the middle
// of a run fails the job with the error of the one-at-a-time reader, its
// slot flagged, and no wrong byte in its request.
TEST_F(Extractor, RunsOfRecordsGiveWhatOneAtATimeGives) {
    std::vector<uint32_t> slots;
    for (int k = 0; k < 4; k++)
        for (uint32_t s : all_slots()) slots.push_back(s);
    Gate gate;  // counts the records handed out
    gate.held = ~0ull;
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        make(std::to_string(threads));
        Requests r(slots);
        bp::blocklet_extractor_set_test_hook(Gate::hook, &gate);
        EXPECT_EQ(get(r, 0, slots.size()), "");
        bp::blocklet_extractor_set_test_hook(nullptr, nullptr);
        EXPECT_TRUE(served(r, 0, slots.size()));
        extractor_.reset();
    }
    EXPECT_EQ(gate.before_records.load(), int(slots.size()));  // on workers, every record once

    // Damage inside the second run (record 41 is stored slot 41). The
    // runs after it, which hold the slot again, start once record 41 is
    // done: a worker reading a later copy of the slot after it was flagged
    // must not be the first to record its error.
    const uint32_t bad = kCompressible + 1;
    bp_cluster_header_t *h = bp_cluster_get_header(cluster_);
    body()[offset(bad) + 4 + 100] ^= 0x5A;
    std::string expected;
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        bp_cluster_header_set_blocklet_flags(h, bad, BP_CLUSTER_BLOCKLET_CORRUPT, false);
        make(std::to_string(threads));
        Requests r(slots);
        std::vector<uint8_t> before = r.buffers[bad];
        Gate order;
        order.held = ~0ull;
        order.after = bad;
        order.hold_past = 47;
        bp::blocklet_extractor_set_test_hook(Gate::hook, &order);
        std::string thrown = get(r, 0, slots.size());
        extractor_.reset();  // its workers are done with the gate
        bp::blocklet_extractor_set_test_hook(nullptr, nullptr);
        EXPECT_EQ(thrown.rfind("6 ", 0), 0u) << thrown;
        if (threads == 0) expected = thrown;
        EXPECT_EQ(thrown, expected);
        EXPECT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(cluster_), bad, BP_CLUSTER_BLOCKLET_CORRUPT));
        EXPECT_TRUE(r.buffers[bad] == before);
        EXPECT_TRUE(served(r, 0, bad));
    }
}

// Requests whose buffers lie end to end in one block filled with a pattern
// first (memory reused from an earlier read): compressed blocklets are
// decompressed straight into their place there, borrowing the 4 bytes before
// each. Every worker count and job size (one run, runs of 16 from 64
// records on 8 workers, runs of 24) gives back exactly the data; a blocklet whose
// check fails after it was decompressed in place leaves its bytes untouched
// or zeroed, never unchecked data, and the request before it keeps its last
// bytes.
TEST_F(Extractor, BuffersEndToEndOverStaleBytesGiveTheDataOrNothing) {
    std::vector<uint32_t> slots;
    for (int k = 0; k < 4; k++)
        for (uint32_t s : all_slots()) slots.push_back(s);
    std::vector<uint64_t> at;  // each record's place in the block
    uint64_t total = 0;
    for (uint32_t s : slots) {
        at.push_back(total);
        total += data_[s].size();
    }
    std::vector<uint8_t> block(total + 8);
    array *records = array_create(sizeof(bp_cluster_data_request_t));
    auto fill = [&] {
        memset(block.data(), 0xA5, block.size());
        array_set_length(records, 0);
        for (uint32_t i = 0; i < slots.size(); i++) {
            bp_cluster_data_request_t q{block.data() + 4 + at[i], data_[slots[i]].size(), slots[i], 7, 7, 0};
            array_append(records, &q);
        }
    };
    auto run = [&](uint64_t first, uint64_t count) -> std::string {
        try {
            extractor_->get_data(log, bp_cluster_get_header(cluster_), ~0ull, context_, body(), 0, used(), records,
                                 first, count);
        } catch (ml::ErrorStack &e) {
            return std::to_string(ml_error_stack_code(e.get())) + " " + text(e.get());
        }
        return "";
    };
    // Record i holds its data, and returned its length.
    auto holds = [&](uint64_t i) {
        const std::vector<uint8_t> &want = data_[slots[i]];
        auto &q = *static_cast<bp_cluster_data_request_t *>(array_get(records, i));
        return q.returned_length == want.size() && q.compressed == 0 &&
               memcmp(block.data() + 4 + at[i], want.data(), want.size()) == 0;
    };
    auto untouched = [&](uint64_t from, uint64_t to) {
        for (uint64_t b = from; b < to; b++)
            if (block[b] != 0xA5) return false;
        return true;
    };
    const std::pair<uint64_t, uint64_t> jobs[] = {{3, 5}, {0, 64}, {10, 100}, {0, slots.size()}};
    for (int threads : {0, 1, 4, 8}) {
        SCOPED_TRACE(threads);
        make(std::to_string(threads));
        for (auto [first, count] : jobs) {
            SCOPED_TRACE(count);
            fill();
            ASSERT_EQ(run(first, count), "");
            for (uint64_t i = first; i < first + count; i++) ASSERT_TRUE(holds(i)) << i;
            // Nothing written outside the job's records.
            EXPECT_TRUE(untouched(0, 4 + at[first]));
            EXPECT_TRUE(untouched(4 + (first + count < slots.size() ? at[first + count] : total), block.size()));
        }
        extractor_.reset();
    }

    // The stored hash of a compressed slot no longer matches its data: its
    // decompression succeeds and its check fails.
    const uint32_t bad = 21;
    uint8_t *hash = const_cast<uint8_t *>(bp_cluster_blocklets_get_hash(bp_cluster_get_blocklets(cluster_), bad));
    hash[3] ^= 0x40;
    std::string expected;
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        bp_cluster_header_set_blocklet_flags(bp_cluster_get_header(cluster_), bad, BP_CLUSTER_BLOCKLET_CORRUPT, false);
        make(std::to_string(threads));
        fill();
        std::string thrown = run(0, slots.size());
        EXPECT_EQ(thrown.rfind("6 ", 0), 0u) << thrown;
        // The slot stands in the job four times: the first record is found
        // corrupt by its own check, or by the mark a worker's check of a
        // later copy left first (on a busy machine either comes first).
        // Both say the same but for the internal reference.
        for (const char *reference : {"#0x45AC5412.", "#A6934712."}) {
            size_t at_reference = thrown.find(reference);
            if (at_reference != std::string::npos) thrown.replace(at_reference, strlen(reference), "#<corrupt>.");
        }
        if (threads == 0) expected = thrown;
        EXPECT_EQ(thrown, expected);
        for (uint64_t i = 0; i < bad; i++) EXPECT_TRUE(holds(i)) << i;
        // Every record is its data, or untouched or zero throughout (the
        // damaged one never holds its unchecked bytes).
        for (uint64_t i = 0; i < slots.size(); i++) {
            if (slots[i] != bad && holds(i)) continue;
            const uint8_t *p = block.data() + 4 + at[i];
            bool blank = true;
            for (uint64_t b = 0; b < data_[slots[i]].size(); b++) blank = blank && (p[b] == 0xA5 || p[b] == 0);
            EXPECT_TRUE(blank) << i;
        }
        extractor_.reset();
    }
    hash[3] ^= 0x40;
    array_destroy(records);
}
