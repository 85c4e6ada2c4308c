// Checks of received BNP4 blocklet batches and the process's pool of check
// workers; see the header.
#include "blockpool/protocol/bp_bnp4_received_check.h"

#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

std::atomic<int> g_fill{-1};
std::atomic<int> g_workers{-1};

uint32_t cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return uint32_t(std::max(CPU_COUNT(&set), 1));
}

}  // namespace

// The process's check workers: one queue of batches of every checker.
struct bp_bnp4_check_pool_t {
    struct item_t {
        bp_bnp4_checker_t *owner;
        bp_bnp4_check_batch_t *batch;
    };
    std::mutex mutex;
    std::condition_variable work;
    std::deque<item_t> queue;
    uint32_t threads = 0;
    uint32_t idle = 0;

    // Made at first use and never destroyed: its workers live as long as
    // the process, and no exit path waits for them.
    static bp_bnp4_check_pool_t &get() {
        static bp_bnp4_check_pool_t *pool = new bp_bnp4_check_pool_t();
        return *pool;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            work.wait(lock, [this] { return !queue.empty(); });
            --idle;
            item_t it = queue.front();
            queue.pop_front();
            it.batch->queued = false;
            it.batch->running = true;
            lock.unlock();
            bp_bnp4_checker_t::check(it.owner->signature_id_, it.owner->slot_size_, it.batch);
            lock.lock();
            it.batch->running = false;
            // The owner waits under this mutex before it is destroyed, so
            // it is still there.
            it.owner->done_.notify_all();
        }
    }

    // Takes the batch off the queue when no worker has it; whether it did.
    bool unqueue(bp_bnp4_check_batch_t *b) {
        if (!b->queued) return false;
        for (auto i = queue.begin(); i != queue.end(); ++i)
            if (i->batch == b) {
                queue.erase(i);
                break;
            }
        b->queued = false;
        return true;
    }
};

void bp_bnp4_checker_t::set_fill(int value) { g_fill.store(value); }
void bp_bnp4_checker_t::set_workers(int workers) { g_workers.store(workers); }
uint32_t bp_bnp4_checker_t::default_workers() {
    int w = g_workers.load();
    if (w >= 0) return uint32_t(w);
    // A process on one CPU checks on its connection threads: workers
    // would only take turns with them.
    const uint32_t n = cpus();
    return n < 2 ? 0 : n;
}

uint32_t bp_bnp4_checker_t::pool_threads() {
    bp_bnp4_check_pool_t &pool = bp_bnp4_check_pool_t::get();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.threads;
}

bp_bnp4_checker_t::bp_bnp4_checker_t(uint32_t signature_id, uint32_t slots, uint64_t slot_size, uint32_t workers)
    : signature_id_(signature_id),
      slots_(std::min(std::max(slots, 1u), BP_BNP4_VERIFY_BATCH)),
      slot_size_(slot_size),
      worker_count_(workers) {
    // Without workers one batch is all there is: read, checked and stored
    // before the next is read.
    const uint32_t depth = workers == 0 ? 1 : BP_BNP4_CHECK_DEPTH;
    for (uint32_t i = 0; i < depth; ++i) batches_.push_back(std::make_unique<bp_bnp4_check_batch_t>());
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) free_.push_back(it->get());
}

bp_bnp4_checker_t::~bp_bnp4_checker_t() {
    if (worker_count_ != 0) {
        bp_bnp4_check_pool_t &pool = bp_bnp4_check_pool_t::get();
        std::unique_lock<std::mutex> lock(pool.mutex);
        for (auto &b : batches_) {
            pool.unqueue(b.get());
            done_.wait(lock, [&b] { return !b->running; });
        }
    }
    for (auto &b : batches_) {
        ML_ASSERT(!b->queued && !b->running, "A received batch is still being checked.");
        ml_error_stack_drop(b->read_error);
    }
}

bp_bnp4_check_batch_t *bp_bnp4_checker_t::take() {
    if (free_.empty()) return nullptr;
    bp_bnp4_check_batch_t *b = free_.back();
    free_.pop_back();
    if (b->data == nullptr) {
        // Made at first use, without zero-fill: the reads write every byte
        // that is looked at.
        b->data.reset(new uint8_t[uint64_t(slots_) * slot_size_]);
        b->plain.resize(slots_);
        int fill = g_fill.load();
        if (fill >= 0) {
            memset(b->data.get(), fill, uint64_t(slots_) * slot_size_);
            for (auto &p : b->plain) p.assign(slot_size_ + 4, uint8_t(fill));
        }
    }
    b->first = 0;
    b->count = 0;
    b->read_error = nullptr;
    b->read_result = 0;
    b->read_failed_at = 0;
    b->undecodable = 0;
    b->mismatched = 0;
    return b;
}

void bp_bnp4_checker_t::check(uint32_t signature_id, uint64_t slot_size, bp_bnp4_check_batch_t *b) {
    const uint32_t n = b->count;
    sg_vector_record records[BP_BNP4_VERIFY_BATCH];
    b->undecodable = n;
    b->mismatched = n;
    for (uint32_t k = 0; k < n; ++k) {
        const bp_parsed_blocklet &e = b->entries[k];
        const uint8_t *bytes = nullptr;
        // Compressed data never decodes to more than the blocklet buffer.
        bool ok = !((e.flags & BP_PARSED_BLOCKLET_COMPRESSED) && e.length > slot_size) &&
                  bp_parsed_blocklet_plain_bytes(&e, &b->plain[k], &bytes);
        if (!ok) {
            b->undecodable = k;
            return;
        }
        records[k] = {bytes, e.length, b->digests[k]};
    }
    if (n != 0) sg_vector(signature_id, records, n);
    for (uint32_t k = 0; k < n; ++k) {
        const bp_parsed_blocklet &e = b->entries[k];
        if (memcmp(b->digests[k], bp_blocklet_hash_data(&e.hash), bp_blocklet_hash_width(&e.hash)) != 0) {
            b->mismatched = k;
            return;
        }
    }
}

void bp_bnp4_checker_t::submit(bp_bnp4_check_batch_t *b) {
    if (worker_count_ == 0 || b->read_error != nullptr) return;  // checked (or not at all) at its wait
    bp_bnp4_check_pool_t &pool = bp_bnp4_check_pool_t::get();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.idle == 0 && pool.threads < worker_count_) {
            ++pool.threads;
            std::thread([&pool] {
                pthread_setname_np(pthread_self(), "bnp4_check");
                pool.run();
            }).detach();
        }
        b->queued = true;
        pool.queue.push_back({this, b});
    }
    pool.work.notify_one();
}

void bp_bnp4_checker_t::wait(bp_bnp4_check_batch_t *b) {
    ML_ASSERT(b->read_error == nullptr, "A batch whose read failed is not checked.");
    if (worker_count_ == 0) {
        check(signature_id_, slot_size_, b);
        return;
    }
    bp_bnp4_check_pool_t &pool = bp_bnp4_check_pool_t::get();
    std::unique_lock<std::mutex> lock(pool.mutex);
    if (pool.unqueue(b)) {
        // No worker has it: checked here rather than waited for.
        lock.unlock();
        check(signature_id_, slot_size_, b);
        return;
    }
    done_.wait(lock, [b] { return !b->running; });
}

void bp_bnp4_checker_t::give_back(bp_bnp4_check_batch_t *b) {
    if (worker_count_ != 0) {
        bp_bnp4_check_pool_t &pool = bp_bnp4_check_pool_t::get();
        std::unique_lock<std::mutex> lock(pool.mutex);
        pool.unqueue(b);
        done_.wait(lock, [b] { return !b->running; });
    }
    ml_error_stack_drop(b->read_error);
    b->read_error = nullptr;
    free_.push_back(b);
}
