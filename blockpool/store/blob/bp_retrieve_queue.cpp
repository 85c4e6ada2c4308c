// Retrieve queue (see the header file): create with its workers, jobs cut
// into one entry per cluster, the worker loop, waits, destroy and the spare
// read-ahead buffers. One mutex guards the counters, the entry array, the job
// numbers and the spares; workers wait on `work` (signalled once per new
// entry), callers and destroy on `wake` (broadcast when a job has nothing
// left in flight, an entry failed, or the queue stops). The reader runs
// without the mutex.
#include "blockpool/store/blob/bp_retrieve_queue.h"

#include <sys/mman.h>

#include <algorithm>

#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"

namespace {

// Reads clusters in the background for callers that queue a job, do other work and then wait for
// it. Adding a job sorts its records and queues them by cluster; a worker takes the oldest pending
// entry, calls the reader and removes the entry on success, while a failed entry stays until the
// wait for its job collects the error. The entries only point into the caller's records, so those
// must stay in place until the wait returns. Shutdown first stops the workers, then lets waiting
// callers leave, and only then joins the threads and frees the queue.
constexpr uint32_t MUTEX_LEVEL = 20;
constexpr const char *THREAD_NAME = "retrieve_queue";
constexpr const char *METRIC_ADD = "retrieve queue add";
constexpr const char *METRIC_SWEEP_ACTIVE = "retrieve queue job active sweep (true)";
constexpr const char *METRIC_SWEEP_IDLE = "retrieve queue job active sweep (false)";

// Destroys an error nobody has taken; a caller that wants to keep it clears the field first. The
// records belong to the job's caller and are left alone.
void free_entry(bp_retrieve_queue_entry_t *entry) {
    if (entry->error != nullptr) ml_error_stack_destroy(entry->error);
    entry->magic1 = BP_RETRIEVE_QUEUE_ENTRY_DEAD1;
    entry->magic2 = BP_RETRIEVE_QUEUE_ENTRY_DEAD2;
    delete entry;
}

// Read-ahead buffers of a huge page or more are mappings of their own,
// aligned to huge pages and a whole number of them long, advised to be
// faulted in by them: a window segment is megabytes, and its first use
// otherwise faults in every 4 KiB page. Smaller ones come from the memory
// bank. Either is zero when new; the capacity tells which it is.
constexpr uint64_t kHugePage = uint64_t(2) << 20;

// Answers NULL with capacity 0 when no memory is to be had. The capacity can exceed the size asked
// for and has to be kept, as free_buffer needs it.
uint8_t *new_buffer(uint64_t size, uint64_t *capacity) {
    *capacity = 0;
    if (size < kHugePage) {
        // A size of 0 still allocates one byte, so that NULL can only mean failure; its capacity
        // remains 0.
        auto *p = static_cast<uint8_t *>(mb_try_allocate_zeroed(size == 0 ? 1 : size));
        if (p != nullptr) *capacity = size;
        return p;
    }
    // Rounds up to whole huge pages: 3 MiB becomes 4 MiB.
    const uint64_t length = (size + kHugePage - 1) & ~(kHugePage - 1);
    // Maps one huge page more than needed, because mmap aligns only to small pages; somewhere in
    // the larger range an aligned start with the full length behind it must exist.
    void *m = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    // The first huge page boundary at or after base. If base lies 1 MiB past a boundary, start is
    // 1 MiB further on, and the two unmaps below give back 1 MiB in front and 1 MiB behind.
    const uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
    if (start > base) munmap(m, start - base);
    const uintptr_t end = start + length;
    if (base + length + kHugePage > end) munmap(reinterpret_cast<void *>(end), base + length + kHugePage - end);
    madvise(reinterpret_cast<void *>(start), length, MADV_HUGEPAGE);  // only advice
    *capacity = length;
    return reinterpret_cast<uint8_t *>(start);
}

// The capacity must be the one new_buffer gave, not the size once asked for: it picks the right
// way to free, and a mapping of 4 MiB made for 3 MiB would otherwise be unmapped only in part.
void free_buffer(uint8_t *buffer, uint64_t capacity) {
    if (capacity < kHugePage)
        mb_free(buffer);
    else
        munmap(buffer, capacity);
}

// Only for a thread that was joined or never started, since a running worker uses both t and its
// context.
void free_thread(bp_retrieve_queue_thread_t *t) {
    if (t->context != nullptr) bp_cluster_context_destroy(t->context);
    t->magic1 = BP_RETRIEVE_QUEUE_THREAD_DEAD1;
    t->magic2 = BP_RETRIEVE_QUEUE_THREAD_DEAD2;
    delete t;
}

// With the mutex: the first pending entry in submission order.
bp_retrieve_queue_entry_t *first_pending(bp_retrieve_queue_t *q) {
    // Entries being read or failed also sit in the array, so the counter saves a scan that would
    // find nothing.
    if (q->pending == 0) return nullptr;
    for (bp_retrieve_queue_entry_t *e : q->entries) {
        if (e->state == BP_RETRIEVE_QUEUE_ENTRY_PENDING) return e;
    }
    return nullptr;
}

// With the mutex: removes the pending entries of a job and frees them.
void drop_pending(bp_retrieve_queue_t *q, uint64_t job) {
    auto &v = q->entries;
    for (size_t i = 0; i < v.size();) {
        if (v[i]->job == job && v[i]->state == BP_RETRIEVE_QUEUE_ENTRY_PENDING) {
            free_entry(v[i]);
            // The next entry moves into slot i, so the index stays where it is.
            v.erase(v.begin() + long(i));
            q->pending--;
        } else {
            i++;
        }
    }
}

// With the mutex: an entry of the job is pending or being read.
bool job_in_flight(const bp_retrieve_queue_t *q, uint64_t job) {
    for (const bp_retrieve_queue_entry_t *e : q->entries) {
        if (e->job == job && e->state != BP_RETRIEVE_QUEUE_ENTRY_FAILED) return true;
    }
    return false;
}

// Unlike job_in_flight this counts failed entries too: until their error is collected the job
// number must not be given out again, or the new job's wait would return the old error.
bool job_in_use(const bp_retrieve_queue_t *q, uint64_t job) {
    for (const bp_retrieve_queue_entry_t *e : q->entries) {
        if (e->job == job) return true;
    }
    return false;
}

// Thread body: picks an entry under the mutex, reads it without, and settles the result under the
// mutex again until stop is set.
void worker(void *argument) {
    auto *t = static_cast<bp_retrieve_queue_thread_t *>(argument);
    if (!bp_retrieve_queue_thread_check(t)) return;
    bp_retrieve_queue_t *q = t->queue;
    ml_mutex_lock(&q->mutex);
    for (;;) {
        // Tested before an entry is picked, so after a stop the pending ones are left for
        // stop_workers to fail.
        if (q->stop) break;
        bp_retrieve_queue_entry_t *entry = first_pending(q);
        if (entry == nullptr) {
            // Waking proves nothing, as another worker may have taken the entry first, so the loop
            // looks again.
            condition_wait(&q->work);
            continue;
        }
        bp_retrieve_queue_entry_check(entry, true);
        // Set before the mutex is released: from here no other worker picks the entry and
        // drop_pending does not free it while the reader uses it.
        entry->state = BP_RETRIEVE_QUEUE_ENTRY_READING;
        q->active++;
        q->pending--;
        ml_mutex_unlock(&q->mutex);

        // The array holds pointers, so the entry stays valid even if jobs added meanwhile make the
        // array grow.
        ml_error_stack *e = q->reader.read(q->reader.context, entry->session, entry->cluster, entry->queue_value,
                                           t->context, entry->records, entry->count, q->log);

        ml_mutex_lock(&q->mutex);
        // Copied because free_entry may delete the entry before the job number is needed for
        // job_in_flight.
        const uint64_t job = entry->job;
        bool wake = true;
        if (e != nullptr) {
            entry->error = e;
            // The entry stays in the array to carry the error to bp_retrieve_queue_wait_job. The
            // caller is woken even if other workers still read for this job; it then waits on, and
            // the last of them wakes it again.
            entry->state = BP_RETRIEVE_QUEUE_ENTRY_FAILED;
            drop_pending(q, job);
        } else {
            auto &v = q->entries;
            // Searched for only now, since positions may have shifted while the mutex was free.
            size_t i = 0;
            while (i < v.size() && v[i] != entry) i++;
            if (i == v.size()) {
                ML_FAIL("Entry not found.");
            } else {
                v.erase(v.begin() + long(i));
                free_entry(entry);
            }
            wake = !job_in_flight(q, job);
        }
        q->active--;
        // The job's caller, and destroy waiting for the active count.
        if (wake || q->stop) condition_broadcast(&q->wake);
    }
    ml_mutex_unlock(&q->mutex);
}

// Stops the workers: each finishes the entry it reads. Entries still pending
// fail with code 17; then waits for the callers waiting for jobs.
void stop_workers(bp_retrieve_queue_t *q) {
    ml_mutex_lock(&q->mutex);
    q->stop = 1;
    // Broadcast, not signal: each idle worker has to wake and see the stop, or joining it would
    // block.
    condition_broadcast(&q->work);
    condition_broadcast(&q->wake);
    while (q->active > 0) condition_wait(&q->wake);
    // With stop set and nothing active no worker can touch these entries. Failing them lets
    // callers already waiting for such a job return.
    for (bp_retrieve_queue_entry_t *e : q->entries) {
        if (e->state != BP_RETRIEVE_QUEUE_ENTRY_PENDING) continue;
        e->state = BP_RETRIEVE_QUEUE_ENTRY_FAILED;
        e->error = ml_error_stack_create(BP_ERROR_AGAIN, "Retrieve queue is shutting down; cluster %u was not read.",
                                         e->cluster);
    }
    q->pending = 0;
    condition_broadcast(&q->wake);
    while (q->waiters > 0) condition_wait(&q->wake);
    ml_mutex_unlock(&q->mutex);
}

// Joins the first n threads and frees them. The workers must have been told to stop before, and n
// counts only threads that were started.
void join_threads(bp_retrieve_queue_t *q, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        ml_thread_join(q->threads[i]->thread);
        free_thread(q->threads[i]);
    }
}

// Needs all workers joined. Entries still here are failures that no caller waited for, and their
// errors go with them.
void free_queue(bp_retrieve_queue_t *q) {
    for (bp_retrieve_queue_entry_t *e : q->entries) free_entry(e);
    q->entries.clear();
    delete[] q->threads;
    for (auto &spare : q->spares) free_buffer(spare.first, spare.second);
    q->spares.clear();
    condition_finalise(&q->work);
    condition_finalise(&q->wake);
    ml_mutex_finalise(&q->mutex);
    q->magic2 = BP_RETRIEVE_QUEUE_DEAD2;
    delete q;
}

}  // namespace

bool bp_retrieve_queue_check(const bp_retrieve_queue_t *q) {
    // NULL is tested first, so a magic is read only through a real pointer.
    const char *fault = q == nullptr                             ? "Retrieve queue is NULL."
                        : q->magic1 != BP_RETRIEVE_QUEUE_MAGIC1 ? "Retrieve queue MAG1."
                        : q->magic2 != BP_RETRIEVE_QUEUE_MAGIC2 ? "Retrieve queue MAG2."
                                                                 : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

bool bp_retrieve_queue_thread_check(const bp_retrieve_queue_thread_t *t) {
    const char *fault = t == nullptr                                    ? "Retrieve thread is NULL."
                        : t->magic1 != BP_RETRIEVE_QUEUE_THREAD_MAGIC1 ? "Retrieve thread mag1."
                        : t->magic2 != BP_RETRIEVE_QUEUE_THREAD_MAGIC2 ? "Retrieve thread mag2."
                                                                        : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

// The full check adds that the state is known and that only a failed entry carries an error. State
// and error change under the mutex, so a caller asking for it holds the mutex.
bool bp_retrieve_queue_entry_check(const bp_retrieve_queue_entry_t *e, bool full) {
    const char *fault = e == nullptr                                   ? "Entry is NULL."
                        : e->magic1 != BP_RETRIEVE_QUEUE_ENTRY_MAGIC1 ? "Entry mag1."
                        : e->magic2 != BP_RETRIEVE_QUEUE_ENTRY_MAGIC2 ? "Entry mag2."
                                                                       : nullptr;
    if (fault == nullptr && full) {
        if (e->state > BP_RETRIEVE_QUEUE_ENTRY_FAILED) {
            fault = "Unknown entry state.";
        } else if (e->error != nullptr && e->state != BP_RETRIEVE_QUEUE_ENTRY_FAILED) {
            fault = "Error set on non-error state.";
        }
    }
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

ml_error_stack *bp_retrieve_queue_create(const bp_settings_t *settings, const bp_retrieve_queue_reader *reader,
                                         ml_log *log, bp_retrieve_queue_t **out) {
    *out = nullptr;
    if (reader == nullptr || reader->read == nullptr) {
        ML_FAIL("Retrieve queue needs a cluster reader.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Retrieve queue needs a cluster reader.");
    }
    // Kept signed until checked, so a negative setting is refused instead of turning into a huge
    // count.
    int64_t threads = bp_settings_get_integer(settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT);
    if (threads < 1) {
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS,
                                     "RetrieveQueueThreadCount is %ld; the retrieve queue needs at least 1 thread.",
                                     long(threads));
    }
    auto *q = new bp_retrieve_queue_t();
    q->magic1 = BP_RETRIEVE_QUEUE_MAGIC1;
    q->magic2 = BP_RETRIEVE_QUEUE_MAGIC2;
    q->log = log;
    // The reader struct is copied, but its context is only pointed to and must outlive the queue.
    q->reader = *reader;
    // Job numbers start at 1 because 0 stands for no job.
    q->next_job = 1;
    // A negative setting counts as 0, and then no buffer that has a capacity is kept as a spare.
    q->spare_limit =
        uint64_t(std::max<int64_t>(0, bp_settings_get_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE)));
    ml_mutex_initialise(&q->mutex, "retrieve queue mutex", MUTEX_LEVEL);
    // Remembered so that the error path finalises only a condition that was initialised.
    const bool wake = condition_initialise(&q->wake, &q->mutex);
    if (!wake || !condition_initialise(&q->work, &q->mutex)) {
        if (wake) condition_finalise(&q->wake);
        ml_mutex_finalise(&q->mutex);
        delete q;
        ml_error_stack *e =
            ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
        ml_error_stack_push(e, "Error creating condition.");
        return e;
    }
    q->thread_count = uint64_t(threads);
    q->threads = new bp_retrieve_queue_thread_t *[q->thread_count]();
    for (uint64_t i = 0; i < q->thread_count; i++) {
        auto *t = new bp_retrieve_queue_thread_t();
        t->magic1 = BP_RETRIEVE_QUEUE_THREAD_MAGIC1;
        t->magic2 = BP_RETRIEVE_QUEUE_THREAD_MAGIC2;
        t->queue = q;
        // One context for each worker, since several of them call the reader at the same time.
        t->context = bp_cluster_context_create(settings);
        uint64_t injected = 0;
        ml_error_stack *e = nullptr;
        // Lets a test force the failure path below without running out of threads.
        if (ml_failure_point_is_set(&injected, "RETRIEVE_QUEUE_THREAD_START")) {
            e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
        } else {
            e = bp_wrap_thread_start(worker, t, THREAD_NAME, &t->thread);
        }
        // This thread never ran, so it is freed directly. The i threads before it are already
        // waiting on the queue and must be stopped and joined before the queue can go.
        if (e != nullptr) {
            free_thread(t);
            stop_workers(q);
            join_threads(q, i);
            q->magic1 = BP_RETRIEVE_QUEUE_DEAD1;
            free_queue(q);
            return e;
        }
        // Stored after the start, which is fine because a worker reaches the queue through its own
        // t and does not read this array.
        q->threads[i] = t;
    }
    *out = q;
    return nullptr;
}

// Reorders the caller's records. With a count of 0 the job has no entries and its wait returns at
// once without an error.
uint64_t bp_retrieve_queue_add_job(bp_retrieve_queue_t *q, bp_session_handle_t *session, uint64_t queue_value,
                                   bp_retrieve_blocklet_t *records, uint64_t count) {
    if (!bp_retrieve_queue_check(q)) return 0;
    uint64_t start = ml_metrics_now();
    // Brings records of one cluster together, so each run becomes one entry: clusters 4, 5, 4 turn
    // into 4, 4, 5 and give two entries with counts 2 and 1. Done before locking, as only the
    // caller's array is involved.
    bp_retrieve_blocklet_sort(records, count);
    ml_mutex_lock(&q->mutex);
    // The loop below skips 0, which the counter reaches when it wraps, and numbers whose entries
    // have not been collected yet.
    uint64_t job = q->next_job;
    while (job == 0 || job_in_use(q, job)) job++;
    q->next_job = job + 1;
    for (uint64_t i = 0; i < count;) {
        uint64_t run = bp_retrieve_blocklet_run_length(records, count, i);
        auto *e = new bp_retrieve_queue_entry_t();
        e->magic1 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC1;
        e->magic2 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC2;
        e->queue_value = queue_value;
        e->session = session;
        e->job = job;
        e->cluster = records[i].cluster;
        e->records = records + i;
        e->count = run;
        if (q->stop) {
            // Nothing will read it any more: the job fails at once.
            e->state = BP_RETRIEVE_QUEUE_ENTRY_FAILED;
            e->error = ml_error_stack_create(BP_ERROR_AGAIN,
                                             "Retrieve queue is shutting down; cluster %u was not read.", e->cluster);
        } else {
            e->state = BP_RETRIEVE_QUEUE_ENTRY_PENDING;
            q->pending++;
        }
        q->entries.push_back(e);
        if (e->state == BP_RETRIEVE_QUEUE_ENTRY_PENDING) condition_signal(&q->work);
        i += run;
    }
    condition_broadcast(&q->wake);  // a job failed at once
    ml_mutex_unlock(&q->mutex);
    ml_metrics_record(METRIC_ADD, start);
    return job;
}

// Blocks until no entry of the job is pending or being read, then removes its failed entries. The
// error returned belongs to the caller; NULL means all reads succeeded.
ml_error_stack *bp_retrieve_queue_wait_job(bp_retrieve_queue_t *q, uint64_t job) {
    if (!bp_retrieve_queue_check(q)) return ml_error_stack_create(BP_ERROR_LOGIC, "Retrieve queue is not valid.");
    if (job == 0) {
        ML_FAIL("Invalid job number.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Invalid job number.");
    }
    ml_mutex_lock(&q->mutex);
    // Counted until the work here is done, so that destroy does not free the queue under a waiting
    // caller.
    q->waiters++;
    for (;;) {
        uint64_t start = ml_metrics_now();
        bool busy = false;
        // Scanned again after each wake, because all jobs share the one condition and the wake may
        // have been for another.
        for (const bp_retrieve_queue_entry_t *e : q->entries) {
            if (e->job == job && e->state != BP_RETRIEVE_QUEUE_ENTRY_FAILED) {
                busy = true;
                break;
            }
        }
        ml_metrics_record(busy ? METRIC_SWEEP_ACTIVE : METRIC_SWEEP_IDLE, start);
        if (!busy) break;
        condition_wait(&q->wake);
    }
    ml_error_stack *first = nullptr;
    auto &v = q->entries;
    for (size_t i = 0; i < v.size();) {
        bp_retrieve_queue_entry_t *e = v[i];
        if (e->job != job) {
            i++;
            continue;
        }
        bp_retrieve_queue_entry_check(e, true);
        if (e->state != BP_RETRIEVE_QUEUE_ENTRY_FAILED) {
            ML_FAIL("Job is still active.");
            i++;
            continue;
        }
        if (first == nullptr) {
            // The first error moves to the caller; clearing the field keeps free_entry from
            // destroying it. Errors of further entries are dropped.
            first = e->error;
            e->error = nullptr;
        }
        free_entry(e);
        v.erase(v.begin() + long(i));
    }
    q->waiters--;
    if (q->stop) condition_broadcast(&q->wake);  // destroy waits for the last caller
    ml_mutex_unlock(&q->mutex);
    return first;
}

void bp_retrieve_queue_destroy(bp_retrieve_queue_t *q) {
    if (!bp_retrieve_queue_check(q)) return;
    // Marked dead first, so that a call made from now on fails its check, while callers already
    // waiting are let out by stop_workers.
    q->magic1 = BP_RETRIEVE_QUEUE_DEAD1;
    stop_workers(q);
    join_threads(q, q->thread_count);
    free_queue(q);
}

// Prefers a spare over a new buffer. A spare still holds its old bytes, so the caller cannot count
// on zeros.
uint8_t *bp_retrieve_queue_take_buffer(bp_retrieve_queue_t *q, uint64_t size, uint64_t *capacity) {
    *capacity = 0;
    if (!bp_retrieve_queue_check(q)) return nullptr;
    ml_mutex_lock(&q->mutex);
    for (size_t i = 0; i < q->spares.size(); i++) {
        auto [p, n] = q->spares[i];
        // A spare must be large enough but at most about twice the size: one of 4 MiB serves
        // requests from 2 to 4 MiB, and a request for 1 MiB leaves it for a larger one.
        if (n < size || n / 2 > size) continue;
        // The order of the spares does not matter, so the last one fills the gap.
        q->spares[i] = q->spares.back();
        q->spares.pop_back();
        q->spare_bytes -= n;
        ml_mutex_unlock(&q->mutex);
        *capacity = n;
        return p;
    }
    ml_mutex_unlock(&q->mutex);
    // Allocated without the mutex, so that a slow mapping does not hold up the workers.
    return new_buffer(size, capacity);
}

// Takes over the buffer in every case. The capacity must be the one bp_retrieve_queue_take_buffer
// returned, as both the limit and the freeing go by it.
void bp_retrieve_queue_give_buffer(bp_retrieve_queue_t *q, uint8_t *buffer, uint64_t capacity) {
    if (buffer == nullptr) return;
    if (bp_retrieve_queue_check(q)) {
        ml_mutex_lock(&q->mutex);
        if (!q->stop && q->spare_bytes + capacity <= q->spare_limit) {
            q->spares.emplace_back(buffer, capacity);
            q->spare_bytes += capacity;
            // Marks the buffer as kept. Otherwise, with the limit reached, the queue stopping or
            // its check failed, it is freed below, outside the mutex.
            buffer = nullptr;
        }
        ml_mutex_unlock(&q->mutex);
    }
    if (buffer != nullptr) free_buffer(buffer, capacity);
}
