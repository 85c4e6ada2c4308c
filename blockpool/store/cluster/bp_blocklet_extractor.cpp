// Blocklet extractor (see the header). A job is a record in its caller's
// frame; the queue and the workers hold it through a shared pointer whose
// deleter finishes the job (wakes the caller) instead of freeing it, so the
// caller returns only when nobody can touch the job any more. A worker drops
// its reference as soon as its record is served: a reference kept across a
// wait for more work would keep a job whose other records are done from
// ever finishing. A worker takes a run of records at a time, read in one
// call so that their hashes are checked as one batch: a job of many records
// is cut into at least two runs a worker, of kMinRun to kMaxRun records; a
// job too small for that into runs of kMinRun (a job of at most kMinRun
// records is one run).
#include "blockpool/store/cluster/bp_blocklet_extractor.h"

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "common/containers/array.h"
#include "common/containers/ml_array_wrap.h"
#include "common/runtime/condition.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_named_mutex.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_thread_wrap.h"
#include "common/runtime/o_stream.h"

namespace bp {
namespace {

constexpr const char *kKey = "blocklet_extractor.thread_count";
constexpr uint64_t kStackSize = 0x80000;
constexpr uint32_t kThreadsMutexLevel = 47;
constexpr uint32_t kQueueMutexLevel = 48;
constexpr uint32_t kJobMutexLevel = 49;
// Runs of records a worker takes at once: kMinRun fills the sixteen MD5
// lanes of AVX-512 (twice those of AVX2); kMaxRun is the reader's batch
// length. A record read alone is hashed by the serial MD5, several times
// the cost of a lane, so even a small job goes as one run rather than
// record by record to several workers.
constexpr uint64_t kMinRun = 16;
constexpr uint64_t kMaxRun = 32;
constexpr const char *kShutDownText = "The thread pool working on this job has been shut down.";

void print_help(o_stream *out) {
    os_printf(out, "%s",
              "Blocklet Extractor Configuration (blocklet_extractor section)\n"
              "-------------------------------------------------------------\n"
              "thread_count\n"
              "  The number of threads to use when extracting blocklet data from cluster\n"
              "  body data after disk read I/O has taken place. By default, this is the\n"
              "  number of concurrently executing CPU threads supported on this system.\n"
              "  Pass zero to disable threads.\n");
}

// Registered at start-up, removed at exit.
struct Help {
    ml::kvparam::Documentation record;
    Help() { ml::kvparam::register_documentation(&record, print_help); }
    ~Help() { ml::kvparam::unregister_documentation(&record); }
} help;

std::atomic<ExtractorHook> g_hook{nullptr};
std::atomic<void *> g_hook_argument{nullptr};

void call_hook(ExtractorHookPoint point, uint64_t record) {
    ExtractorHook hook = g_hook.load();
    if (hook != nullptr) hook(point, record, g_hook_argument.load());
}

uint64_t hardware_threads() { return std::thread::hardware_concurrency(); }

class ConditionBox {
public:
    explicit ConditionBox(ml::NamedMutex &mutex) { condition_initialise(&c_, mutex.get()); }
    ~ConditionBox() { condition_finalise(&c_); }
    ConditionBox(const ConditionBox &) = delete;
    ConditionBox &operator=(const ConditionBox &) = delete;
    void wait() { condition_wait(&c_); }
    void signal() { condition_signal(&c_); }
    void broadcast() { condition_broadcast(&c_); }

private:
    condition c_{};
};

}  // namespace

namespace blocklet_extractor_detail {

// One get_data call, in the caller's frame.
struct Job {
    ml_log *log;
    bp_cluster_header_t *header;
    uint64_t decompress_set;
    const uint8_t *body;
    uint64_t body_offset;
    uint64_t body_length;
    bp_cluster_data_request_t *requests;
    uint64_t first;
    uint64_t count;
    uint64_t run = 1;  // records a worker takes at once
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> completed{0};
    ml::NamedMutex mutex;
    ConditionBox finished_condition{mutex};
    ml_error_stack *error = nullptr;  // the first error, owned
    bool finished = false;

    Job() { ml_named_mutex_construct(&mutex, kJobMutexLevel, "blocklet extractor job"); }
    ~Job() {
        if (error != nullptr) ml_error_stack_destroy(error);
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    // Keeps the first error (a copy); stops handing out records.
    void record_error(const ml_error_stack *e) {
        ml::NamedMutexLock lock(mutex);
        if (error == nullptr) {
            next.store(count);
            error = ml_error_stack_copy(e);
        }
        ML_ASSERT(next.load() >= count, "Don't present more work to workers after recording an error.");
    }
};

// Runs when the last reference to a job goes.
struct Finisher {
    void operator()(Job *job) const {
        ml::NamedMutexLock lock(job->mutex);
        ML_ASSERT(job->error != nullptr || job->completed.load() == job->count,
                  "Job must either be in error or complete.");
        ML_ASSERT(!job->finished, "Job must not already have been finished.");
        job->finished = true;
        job->finished_condition.signal();
    }
};

using JobReference = std::shared_ptr<Job>;

// The part of the extractor that workers share.
struct Pool {
    bool running = true;
    ml::NamedMutex mutex;
    ConditionBox condition{mutex};
    std::deque<JobReference> queue;

    Pool() { ml_named_mutex_construct(&mutex, kQueueMutexLevel, "blocklet extractor queue"); }
};

class Thread : public ml::IRunnable {
public:
    Thread(Pool *pool, const bp_settings_t *settings) : context_(bp_cluster_context_create(settings)), pool_(pool) {}
    ~Thread() override { bp_cluster_context_destroy(context_); }

    void run() override {
        for (;;) {
            JobReference job;
            {
                ml::NamedMutexLock lock(pool_->mutex);
                if (pool_->queue.empty() && !stopping()) {
                    call_hook(ExtractorHookPoint::QueueWait, 0);
                    pool_->condition.wait();
                }
                while (!stopping() && !pool_->queue.empty()) {
                    JobReference &front = pool_->queue.front();
                    if (front->next.load() < front->count) {
                        job = front;
                        break;
                    }
                    pool_->queue.pop_front();
                }
            }
            if (!job) {
                if (stopping()) return;
                continue;
            }
            uint64_t i = job->next.fetch_add(job->run);
            if (i >= job->count) continue;  // another worker took the last record
            uint64_t record = job->first + i;
            uint64_t n = job->count - i < job->run ? job->count - i : job->run;
            for (uint64_t k = 0; k < n; k++) call_hook(ExtractorHookPoint::BeforeRecord, record + k);
            ml_error_stack *e = bp_cluster_header_get_blocklets_data(job->header, job->log, job->decompress_set,
                                                                     context_, job->body, job->body_offset,
                                                                     job->body_length, job->requests + record, n);
            if (e == nullptr) {
                job->completed.fetch_add(n);
            } else {
                job->record_error(e);
                ml_error_stack_destroy(e);
            }
            for (uint64_t k = 0; k < n; k++) call_hook(ExtractorHookPoint::AfterRecord, record + k);
        }
    }

    void stop() { stop_.store(true, std::memory_order_seq_cst); }

private:
    bool stopping() const { return stop_.load(std::memory_order_seq_cst); }

    bp_cluster_context_t *context_;
    std::atomic<bool> stop_{false};
    Pool *pool_;
};

using Worker = ml::ThreadWrap<Thread>;

}  // namespace blocklet_extractor_detail

using namespace blocklet_extractor_detail;

class BlockletExtractor::Private : public ml::kvparam::INotify {
public:
    Private(ml_log *log, const bp_settings_t *settings) : log_(log), settings_(settings) {
        ml_named_mutex_construct(&threads_mutex_, kThreadsMutexLevel, "blocklet extractor threads mutex");
    }
    ~Private() override {
        if (subscribed_) ml::kvparam::unsubscribe(this);
        magic1_ = BP_BLOCKLET_EXTRACTOR_DEAD1;
        {
            ml::NamedMutexLock lock(threads_mutex_);
            stop_workers(0);
        }
        magic2_ = BP_BLOCKLET_EXTRACTOR_DEAD2;
        ml::NamedMutexLock lock(pool_.mutex);
        pool_.queue.clear();
    }
    Private(const Private &) = delete;
    Private &operator=(const Private &) = delete;

    void start() {
        if (ml::kvparam::is_initialised()) {
            ml::kvparam::subscribe(this);
            subscribed_ = true;
        } else {
            // A process without a parameter store runs with the default.
            notify();
        }
        ml::NamedMutexLock lock(threads_mutex_);
        notifications_on_ = true;
    }

    bool check() const {
        if (magic1_ != BP_BLOCKLET_EXTRACTOR_MAGIC1) {
            ML_FAIL("Blocklet extractor MAG1.");
            return false;
        }
        if (magic2_ != BP_BLOCKLET_EXTRACTOR_MAGIC2) {
            ML_FAIL("Blocklet extractor MAG2.");
            return false;
        }
        return true;
    }

    void notify() override {
        if (!check()) return;
        ml::NamedMutexLock lock(threads_mutex_);
        set_thread_count(wanted_thread_count());
    }

    uint64_t thread_count() {
        ml::NamedMutexLock lock(threads_mutex_);
        return workers_.size();
    }

    void run(Job &job, bp_cluster_context_t *caller_context) {
        bool queued = false;
        {
            ml::NamedMutexLock lock(pool_.mutex);
            if (pool_.running) {
                uint64_t workers = worker_count_.load();
                uint64_t run = workers == 0 ? kMaxRun : job.count / (2 * workers);
                if (run < kMinRun) run = kMinRun;
                job.run = run > kMaxRun ? kMaxRun : run;
                pool_.queue.push_back(JobReference(&job, Finisher()));
                if (job.count <= job.run)
                    pool_.condition.signal();
                else
                    pool_.condition.broadcast();
                queued = true;
            }
        }
        if (queued) {
            {
                ml::NamedMutexLock lock(job.mutex);
                while (!job.finished) job.finished_condition.wait();
            }
            if (job.error == nullptr) return;
            if (ml_error_stack_code(job.error) != BP_BLOCKLET_EXTRACTOR_SHUT_DOWN) {
                ml_error_stack *e = job.error;
                job.error = nullptr;
                throw ml::ErrorStack(e);
            }
            // The pool was shut down under the job: serve it here.
        }
        ml_error_stack *e =
            bp_cluster_header_get_blocklets_data(job.header, job.log, job.decompress_set, caller_context, job.body,
                                                 job.body_offset, job.body_length, job.requests + job.first, job.count);
        if (e != nullptr) throw ml::ErrorStack(e);
    }

private:
    uint64_t wanted_thread_count() {
        if (!ml::kvparam::is_initialised()) return hardware_threads();
        try {
            return uint64_t(ml::kvparam::get_integer(kKey, 0, INT64_MAX));
        } catch (ml::ErrorStack &error) {
            ml_error_stack *s = error.take();
            if (s != nullptr && ml_error_stack_code(s) != ML_ERROR_NOT_FOUND)
                ml_log_printf_error(log_, ml_log_level::Warning, s, __FILE__, __func__, __LINE__,
                                    "Unable to determine new blocklet extractor thread count.");
            if (s != nullptr) ml_error_stack_destroy(s);
        }
        return hardware_threads();
    }

    // Under the threads mutex.
    void set_thread_count(uint64_t wanted) {
        const uint64_t current = workers_.size();
        if (wanted < current) {
            if (wanted == 0) shut_down();
            stop_workers(wanted);
        } else if (wanted > current) {
            {
                ml::NamedMutexLock lock(pool_.mutex);
                pool_.running = true;
            }
            while (workers_.size() < wanted) {
                try {
                    auto worker = std::make_unique<Worker>("blocklet_extractor", kStackSize, &pool_, settings_);
                    worker->start();
                    workers_.push_back(std::move(worker));
                    worker_count_.store(workers_.size());
                } catch (ml::ErrorStack &error) {
                    ml_error_stack *s = error.take();
                    ml_log_printf_error(log_, ml_log_level::Error, s, __FILE__, __func__, __LINE__,
                                        "Failed to increase blocklet extractor thread count from %zu to %zu.",
                                        size_t(current), size_t(wanted));
                    if (s != nullptr) ml_error_stack_destroy(s);
                    break;
                }
            }
        }
        // With no worker (none wanted, or none could start) jobs run inline.
        if (workers_.empty()) shut_down();
        if (notifications_on_ && workers_.size() != current)
            ML_LOG(log_, ml_log_level::Notice, "Blocklet extractor thread count changed from %lu to %lu.",
                   static_cast<unsigned long>(current), static_cast<unsigned long>(wanted));
    }

    // Stops handing jobs to workers; queued jobs fail with the shutdown
    // code, which sends their callers to serve them inline.
    void shut_down() {
        ml::NamedMutexLock lock(pool_.mutex);
        pool_.running = false;
        if (pool_.queue.empty()) return;
        ml_error_stack *e = ml_error_stack_create(BP_BLOCKLET_EXTRACTOR_SHUT_DOWN, "%s", kShutDownText);
        for (JobReference &job : pool_.queue) job->record_error(e);
        ml_error_stack_destroy(e);
        pool_.queue.clear();
    }

    // Stops, joins and frees the workers from index keep on (threads mutex
    // held). A stopped worker finishes the record it serves first.
    void stop_workers(uint64_t keep) {
        if (workers_.size() <= keep) return;
        for (uint64_t i = keep; i < workers_.size(); i++) workers_[i]->runnable().stop();
        {
            ml::NamedMutexLock lock(pool_.mutex);
            pool_.condition.broadcast();
        }
        for (uint64_t i = keep; i < workers_.size(); i++) workers_[i]->join();
        workers_.resize(keep);
        worker_count_.store(keep);
    }

    uint32_t magic1_ = BP_BLOCKLET_EXTRACTOR_MAGIC1;
    ml_log *log_;
    const bp_settings_t *settings_;
    ml::NamedMutex threads_mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
    // The number of workers, for submitters, which do not take the threads
    // mutex.
    std::atomic<uint64_t> worker_count_{0};
    Pool pool_;
    bool notifications_on_ = false;
    bool subscribed_ = false;
    uint32_t magic2_ = BP_BLOCKLET_EXTRACTOR_MAGIC2;
};

BlockletExtractor::BlockletExtractor(ml_log *log, const bp_settings_t *settings)
    : private_(new Private(log, settings)) {
    private_->start();
}

BlockletExtractor::~BlockletExtractor() { delete private_; }

void BlockletExtractor::get_data(ml_log *log, bp_cluster_header_t *header, uint64_t decompress_set,
                                 bp_cluster_context_t *context, const uint8_t *body, uint64_t body_offset,
                                 uint64_t body_length, array *requests, uint64_t first, uint64_t count) {
    if (private_ == nullptr) {
        ML_FAIL("Blocklet extractor is nullptr.");
        return;
    }
    if (!private_->check()) return;
    uint64_t length = requests == nullptr ? 0 : array_get_length(requests);
    if (first + count < first || first + count > length) {
        ML_FAIL("Expect at least %zu + %zu copy blocklets, have %zu.", size_t(first), size_t(count), size_t(length));
        return;
    }
    uint64_t started = ml::metrics::now();
    Job job;
    job.log = log;
    job.header = header;
    job.decompress_set = decompress_set;
    job.body = body;
    job.body_offset = body_offset;
    job.body_length = body_length;
    job.requests = requests == nullptr ? nullptr : static_cast<bp_cluster_data_request_t *>(array_get_data(requests));
    job.first = first;
    job.count = count;
    try {
        private_->run(job, context);
    } catch (...) {
        ml::metrics::record("blocklet extractor get data", started);
        throw;
    }
    ml::metrics::record("blocklet extractor get data", started);
}

uint64_t BlockletExtractor::get_thread_count() const {
    if (private_ == nullptr || !private_->check()) return 0;
    return private_->thread_count();
}

void blocklet_extractor_set_test_hook(ExtractorHook hook, void *argument) {
    g_hook_argument.store(argument);
    g_hook.store(hook);
}

}  // namespace bp

struct bp_blocklet_extractor_holder {
    bp::BlockletExtractor *extractor;
};

bp_blocklet_extractor_holder *bp_blocklet_extractor_create_c(ml_log *log, const bp_settings_t *settings) {
    return new bp_blocklet_extractor_holder{new bp::BlockletExtractor(log, settings)};
}

void bp_blocklet_extractor_destroy_c(bp_blocklet_extractor_holder *holder) {
    if (holder == nullptr) return;
    delete holder->extractor;
    delete holder;
}

uint64_t bp_blocklet_extractor_queue_length_c(bp_blocklet_extractor_holder *holder) {
    return holder->extractor->get_thread_count();
}

ml_error_stack *bp_blocklet_extractor_run_c(bp_blocklet_extractor_holder *holder, ml_log *log,
                                            bp_cluster_header_t *header, uint64_t decompress_set,
                                            bp_cluster_context_t *context, const uint8_t *body, uint64_t body_offset,
                                            uint64_t body_length, array *requests, uint64_t first, uint64_t count) {
    ml::ArrayWrap<bp_cluster_data_request_t> wrap(requests, false);
    if (wrap.get() == nullptr)
        return ml_error_stack_create(ML_ERROR_INVALID, "Blocklet request array has the wrong element size.");
    try {
        holder->extractor->get_data(log, header, decompress_set, context, body, body_offset, body_length, wrap.get(),
                                    first, count);
    } catch (ml::ErrorStack &error) {
        return error.take();
    }
    return nullptr;
}
