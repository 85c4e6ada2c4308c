// Cluster queue: see bp_cluster_queue.h.
#include "blockpool/store/cluster/bp_cluster_queue.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include <list>
#include <unordered_map>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/array.h"
#include "common/runtime/condition.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_thread.h"

namespace {

using namespace bp_cluster_internal;

constexpr uint32_t QUEUE_MUTEX_LEVEL = 25;
// Longest sleep of one wait round. Every waiting loop tests its condition again after a round, so
// a signal that went to another thread costs at most about a second.
constexpr uint64_t ROUND_MS = 1000;
// The round at which wait_round logs: 60 rounds of 1000 ms make a minute when no signal cuts a
// round short.
constexpr uint64_t WARN_ROUNDS = 60;

// Numbers of the statistics the queue keeps. Active threads, waiters and bytes are levels that
// rise and fall: they are set to 0 at creation and must be back at 0 at destruction. The others
// only count up.
enum : uint32_t {
    STAT_Q_READ_BODY_TOTAL = 125,
    STAT_Q_READ_HEADERS_TOTAL = 126,
    STAT_Q_READ_RANDOM_TOTAL = 127,
    STAT_Q_TRUNCATE_BODY_TOTAL = 128,
    STAT_Q_WRITE_BODY_TOTAL = 130,
    STAT_Q_READ_BODY_PIGGYBACK = 131,
    STAT_Q_READ_HEADERS_PIGGYBACK = 132,
    STAT_Q_READ_RANDOM_PIGGYBACK = 133,
    STAT_Q_TRUNCATE_BODY_PIGGYBACK = 134,
    STAT_Q_WRITE_BODY_PIGGYBACK = 136,
    STAT_QUEUE_FULL_COUNT = 444,
    STAT_QUEUE_CONFLICT_COUNT = 445,
    STAT_NON_BLOCKING_HEADER_QUEUED = 482,
    STAT_NON_BLOCKING_HEADER_NOT_QUEUED = 483,
    STAT_NON_BLOCKING_BODY_QUEUED = 484,
    STAT_NON_BLOCKING_BODY_NOT_QUEUED = 485,
    STAT_Q_WRITE_HEADER_TOTAL = 486,
    STAT_Q_WRITE_HEADER_PIGGYBACK = 487,
    STAT_Q_DELETE_TEMPORARY_BODY_TOTAL = 488,
    STAT_Q_SHRINK_ALLOCATE_BODY_TOTAL = 489,
    STAT_Q_SHRINK_ALLOCATE_WRITE_TOTAL = 490,
    STAT_QUEUE_ACTIVE_THREADS = 587,
    STAT_QUEUE_WAITERS = 588,
    STAT_QUEUE_BYTES = 589,
};

// Indexed by the entry type, so the order must follow the BP_CLUSTER_QUEUE_* type constants; a new
// type needs its name at the same position.
const char *const TYPE_NAMES[] = {"body read",  "header read", "body random",       "body truncate",
                                  "header write", "body write", "body shrink alloc", "temp body delete"};
// Indexed by the entry state, in the order of the state constants.
const char *const STATE_NAMES[] = {"initial",     "read active", "read complete", "write pending",
                                   "write active", "write error", "write complete"};

// The list of its sub-queue that an entry is linked into. It is kept apart from the state because
// a new entry, and one being finished, is in no list at all.
enum ListId : uint8_t { NO_LIST, PENDING, ACTIVE, FAILED, READS };

// One queued or running operation. A header write carries records for many clusters; every other
// type concerns one cluster, whose number is then in lowest. Fields change under the queue mutex,
// except that the thread carrying out an active entry works on it with the mutex released.
struct Entry {
    uint32_t magic1;
    uint32_t type;
    uint32_t state;
    // Owned by the entry, and set only while it is in the write error state; a retry destroys it,
    // and so does the last release.
    ml_error_stack *error;
    // For a header write, the range and number of its records. The range may have gaps and serves
    // the log messages; the registry tells which clusters are really in the entry.
    uint32_t lowest, highest, count;
    // Bytes charged against the queue limit: entry_length for each record of a header write, the
    // body length for a body write, and 0 for reads, truncations and the other body operations.
    uint64_t size;
    bp_cluster_body_t *body;
    // The position of a record here is the index in its registry slot, and seqs runs parallel to
    // it. Moving a record therefore means moving its seq and updating its slot as well.
    std::vector<bp_cluster_header_log_record_t> records;
    // Header writes: the queue order of each record's newest version.
    std::vector<uint64_t> seqs;
    // Queue order of the entry (body writes: of its first version).
    uint64_t seq;
    // Length to cut the body to; used by truncate entries only.
    uint64_t new_size;
    // Net change in stored body length that this write brings, summed over all the versions merged
    // into it.
    int64_t byte_change;
    bool shrink, safe;
    condition cond;
    // One reference belongs to the queue, or to the reading call for a read, and each thread
    // asleep on cond holds another, so the condition outlives the entry's removal from the queue.
    uint32_t refs;
    ListId list;
    // Valid only while list is not NO_LIST; it makes unlinking possible without a search.
    std::list<Entry *>::iterator link;
    uint32_t magic2;
};

// Where a cluster's operation is found: the entry, and for header writes the position of the
// cluster's record in it. The index is 0 for the other types.
struct Slot {
    uint32_t index;
    Entry *entry;
};

// Headers and bodies have one of these each, so a cluster can have a header operation and a body
// operation queued side by side, but no more than one of each kind.
struct SubQueue {
    uint64_t reads = 0, pending = 0, active = 0, failed = 0, total = 0;
    uint64_t size = 0;
    std::list<Entry *> pending_list, active_list, error_list, read_list;
    // From cluster number to its entry, for reads in progress and for writes that are pending,
    // active or failed. A failed write keeps its slot, so later requests for the cluster find it.
    std::unordered_map<uint32_t, Slot> registry;
};

// A caller waiting for room. It lives on the stack of that caller and is in the queue's list only
// while the caller sleeps in admit.
struct SpaceWaiter {
    condition cond;
    uint64_t bytes;
};

bool is_header_type(uint32_t type) {
    return type == BP_CLUSTER_QUEUE_HEADER_READ || type == BP_CLUSTER_QUEUE_HEADER_WRITE;
}
bool is_read_type(uint32_t type) {
    return type == BP_CLUSTER_QUEUE_BODY_READ || type == BP_CLUSTER_QUEUE_HEADER_READ ||
           type == BP_CLUSTER_QUEUE_BODY_RANDOM;
}

}  // namespace

// The queue proper. Callers add entries through admit, the background threads carry out the
// writes, and reads run on the calling thread. The one mutex guards both sub-queues, the entries,
// the stop mark and the waiter list; it is given up around disk work.
struct bp_cluster_queue_t {
    uint32_t magic1;
    bp_cluster_body_tree_t *tree;
    bp_cluster_queue_log_t log;
    ml_log *ctx;
    bp_statistics_t *statistics;
    std::vector<ml_thread *> threads;
    // The most records a header write may hold before a new record opens another entry.
    uint32_t batch;
    SubQueue headers, bodies;
    ml_mutex *mutex;
    condition *done;
    condition *work;
    // Bytes allowed in both sub-queues together, including those of active and failed writes.
    uint64_t limit;
    // Body lengths must be multiples of this. A setting of 0 becomes 1 at creation, so the
    // remainder is defined and any length passes.
    uint64_t transfer_size;
    uint64_t entry_length;
    // Set under the mutex by stop_threads. The threads look at it between entries, so a write
    // already begun is finished.
    uint8_t stop;
    uint32_t running;  // threads not yet ended
    uint64_t next_seq;  // queue order of entries and header records
    // In order of arrival. While it is not empty, a newcomer that needs a new entry waits too.
    std::list<SpaceWaiter *> space_waiters;
    bp_cluster_queue_drop_hook dropped;  // the clusters of header writes dropped at destroy
    uint32_t magic2;
};

namespace {

using Lock = ml_mutex_hold;

void stat(bp_cluster_queue_t *q, uint32_t n, int64_t amount) {
    if (q->statistics != nullptr) bp_statistics_add(q->statistics, nullptr, n, amount);
}

SubQueue &sub_of(bp_cluster_queue_t *q, uint32_t type) { return is_header_type(type) ? q->headers : q->bodies; }

// Holds only between complete transitions: linking an entry for the first time and raising total,
// or unlinking it and lowering total, must both be done before this is called.
void tally(const SubQueue &s) {
    ML_ASSERT(s.reads + s.pending + s.active + s.failed == s.total, "Entry counts do not tally.");
}

// NO_LIST would fall into the default and give the read list, so callers test for it first.
std::list<Entry *> &list_of(SubQueue &s, ListId id) {
    switch (id) {
        case PENDING: return s.pending_list;
        case ACTIVE: return s.active_list;
        case FAILED: return s.error_list;
        default: return s.read_list;
    }
}
uint64_t &count_of(SubQueue &s, ListId id) {
    switch (id) {
        case PENDING: return s.pending;
        case ACTIVE: return s.active;
        case FAILED: return s.failed;
        default: return s.reads;
    }
}

// Does nothing for an entry in no list. Only the list and its counter are updated; total, the
// registry slot and the charged bytes are left to the caller.
void unlink(SubQueue &s, Entry *e) {
    if (e->list == NO_LIST) return;
    list_of(s, e->list).erase(e->link);
    count_of(s, e->list)--;
    e->list = NO_LIST;
}
// Moves the entry to the end of the list, taking it out of its present one first. The state is not
// touched, so the caller must set it to match.
void link_to(SubQueue &s, Entry *e, ListId id) {
    unlink(s, e);
    auto &l = list_of(s, id);
    e->link = l.insert(l.end(), e);
    e->list = id;
    count_of(s, id)++;
}

// The entry comes back zeroed, with one reference, in no list and in the initial state. Since
// release refuses to free an initial entry, the caller must move it on to a read or write state.
ml_error_stack *new_entry(ml_mutex *mutex, uint32_t type, uint32_t cluster, Entry **out) {
    *out = nullptr;
    auto *e = new Entry();
    e->magic1 = BP_CLUSTER_QUEUE_ENTRY_MAGIC1;
    e->type = type;
    e->state = BP_CLUSTER_QUEUE_INITIAL;
    e->lowest = e->highest = cluster;
    e->count = 1;
    e->refs = 1;
    e->list = NO_LIST;
    e->magic2 = BP_CLUSTER_QUEUE_ENTRY_MAGIC2;
    if (!condition_initialise(&e->cond, mutex)) {
        // Deleted directly and not through release, which would finalise a condition that was
        // never initialised.
        delete e;
        ml_error_stack *err = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
        ml_error_stack_push(err, "Error initializing cluster queue entry.");
        return err;
    }
    *out = e;
    return nullptr;
}

void free_records(bp_cluster_queue_t *q, Entry *e) {
    for (auto &r : e->records)
        if (r.entry != nullptr) q->log.free_entry(q->log.log, r.entry);
    e->records.clear();
}

// Drops one reference; the last frees the entry.
void release(bp_cluster_queue_t *q, Entry *e) {
    ML_ASSERT(e->refs > 0, "Cluster queue entry refs %u.", e->refs);
    if (--e->refs != 0) return;
    // A pending or active entry still carries the reference of the queue or of its reader, so
    // reaching 0 in one of these states means a miscount. The entry is then reported and left
    // allocated, because something may still be using it.
    switch (e->state) {
        case BP_CLUSTER_QUEUE_INITIAL:
        case BP_CLUSTER_QUEUE_READ_ACTIVE:
        case BP_CLUSTER_QUEUE_WRITE_PENDING:
        case BP_CLUSTER_QUEUE_WRITE_ACTIVE:
            ML_FAIL("Cannot finalise an entry in state: %s.", STATE_NAMES[e->state]);
            return;
        default: break;
    }
    // An entry freed while linked would leave a dangling pointer in its list.
    ML_ASSERT(e->list == NO_LIST, "Link not single at entry finalisation.");
    if (e->error != nullptr) ml_error_stack_destroy(e->error);
    free_records(q, e);
    if (e->body != nullptr) bp_cluster_body_destroy(e->body);
    condition_finalise(&e->cond);
    e->magic1 = ~BP_CLUSTER_QUEUE_ENTRY_MAGIC1;
    e->magic2 = ~BP_CLUSTER_QUEUE_ENTRY_MAGIC2;
    delete e;
}

uint64_t queued(const bp_cluster_queue_t *q) { return q->headers.size + q->bodies.size; }
// A request for 0 bytes fits even in a queue filled exactly to the limit: with limit 100 and 100
// queued, 0 passes and 1 does not.
bool room(const bp_cluster_queue_t *q, uint64_t n) { return queued(q) + n <= q->limit; }

// Wakes the waiters without regard to room, so that they test again whether waiting still makes
// sense and, if not, return the error.
void wake_all_space_waiters(bp_cluster_queue_t *q) {
    for (SpaceWaiter *w : q->space_waiters) condition_signal(&w->cond);
}

bool only_failed(const SubQueue &s) { return s.failed > 0 && s.pending == 0 && s.active == 0; }

// A sub-queue's size shrank by n: wake the waiters, in order, while what
// they need fits.
void shrink_size(bp_cluster_queue_t *q, SubQueue &s, uint64_t n) {
    // The sizes are unsigned: without the clamp a miscount would wrap to a huge value, and no
    // request would find room again.
    if (n > s.size) {
        ML_FAIL("Cluster queue size too small.");
        n = s.size;
    }
    s.size -= n;
    stat(q, STAT_QUEUE_BYTES, -int64_t(n));
    // With 45 bytes free and waiters for 10, 30 and 50 in that order, the running sums are 10, 40
    // and 90, so the first two are signalled. Each still tests the room for itself in admit, as
    // others may take it before.
    uint64_t sum = 0;
    for (SpaceWaiter *w : q->space_waiters) {
        sum += w->bytes;
        if (!room(q, sum)) break;
        condition_signal(&w->cond);
    }
}
// Tests no limit, since admit has found the room under the same hold of the mutex.
void grow_size(bp_cluster_queue_t *q, SubQueue &s, uint64_t n) {
    s.size += n;
    stat(q, STAT_QUEUE_BYTES, int64_t(n));
}
// Charges only the difference, so the sub-queue's size stays the sum of its entries' sizes.
// Shrinking can wake callers waiting for room.
void resize_entry(bp_cluster_queue_t *q, SubQueue &s, Entry *e, uint64_t size) {
    if (size < e->size) shrink_size(q, s, e->size - size);
    else grow_size(q, s, size - e->size);
    e->size = size;
}

// Puts a failed write back among the pending ones. Its registry slot, bytes and queue order stay
// as they were, so headers that waited for a failed body go on waiting for it.
void retry(bp_cluster_queue_t *q, Entry *e, const char *reason) {
    if (e->state != BP_CLUSTER_QUEUE_WRITE_ERROR) {
        ML_FAIL("Can't retry a non-failed entry.");
        return;
    }
    if (q->ctx != nullptr)
        ml_log_printf_error(q->ctx, LOG_WARNING, e->error, __FILE__, __func__, __LINE__,
                            "Retrying a write entry of type \"%s\" for %u clusters in range [%u, %u] due to %s.",
                            TYPE_NAMES[e->type], e->count, e->lowest, e->highest, reason);
    // The log message above was the last use of the error. It must be gone before the entry runs
    // again, because a new failure overwrites the pointer.
    ml_error_stack_destroy(e->error);
    e->error = nullptr;
    e->state = BP_CLUSTER_QUEUE_WRITE_PENDING;
    SubQueue &s = sub_of(q, e->type);
    // Goes to the end of the pending list, so a write that fails again and again does not keep the
    // others from their turn.
    link_to(s, e, PENDING);
    tally(s);
    condition_signal(q->work);
}

// Each retry takes the front entry off the error list, which ends the loop. The count lets flush
// compare it with the number of failed entries it saw.
uint64_t retry_all(bp_cluster_queue_t *q, SubQueue &s, const char *reason) {
    uint64_t n = 0;
    while (!s.error_list.empty()) {
        retry(q, s.error_list.front(), reason);
        n++;
    }
    return n;
}
void retry_all(bp_cluster_queue_t *q, const char *reason) {
    retry_all(q, q->headers, reason);
    retry_all(q, q->bodies, reason);
}

// The body write of a cluster queued before version seq of its header
// record and not yet done (pending, active or failed), or NULL. The record
// waits for it: a header on disk never names body bytes that did not land.
Entry *holding_body(const bp_cluster_queue_t *q, uint32_t cluster, uint64_t seq) {
    // A cluster has at most one body entry, so one lookup is enough.
    auto it = q->bodies.registry.find(cluster);
    if (it == q->bodies.registry.end()) return nullptr;
    Entry *b = it->second.entry;
    // Any queued body operation other than a read counts, truncations included. A body with order
    // 5 holds a header version with order 6; a body queued later, with order 8, does not. A merged
    // body keeps its first order, so it goes on holding the header.
    return is_read_type(b->type) || b->seq > seq ? nullptr : b;
}

// A pending header write whose every record waits for a failed body: only
// a retry of those bodies moves it.
bool stuck(const bp_cluster_queue_t *q, const Entry *e) {
    for (size_t i = 0; i < e->records.size(); i++) {
        const Entry *b = holding_body(q, e->records[i].cluster, e->seqs[i]);
        // One record that is free to go, or whose body is still pending or active, is enough for
        // the entry to move without a retry.
        if (b == nullptr || b->state != BP_CLUSTER_QUEUE_WRITE_ERROR) return false;
    }
    return true;
}

// The queued writes the threads can still carry out.
uint64_t live_writes(const bp_cluster_queue_t *q) {
    // Failed entries are left out, because nothing happens to them until someone retries them.
    // Reads are left out as well.
    uint64_t live = q->headers.active + q->bodies.pending + q->bodies.active;
    // No header can be stuck without a failed body, so the walk over the records is spared in the
    // usual case.
    if (q->bodies.failed == 0) return live + q->headers.pending;
    for (const Entry *e : q->headers.pending_list) live += stuck(q, e) ? 0 : 1;
    return live;
}

// True when no queued write can make progress by itself, so that waiting for one to free room or
// to finish would be pointless.
bool all_failed(const bp_cluster_queue_t *q) {
    uint64_t failed = q->headers.failed + q->bodies.failed;
    return failed > 0 && live_writes(q) == 0;
}

// Gives a copy, because the failed entry keeps its own error for later callers. Header errors come
// before body errors, and the result is NULL when nothing has failed.
ml_error_stack *first_failed_error(bp_cluster_queue_t *q) {
    for (SubQueue *s : {&q->headers, &q->bodies})
        if (!s->error_list.empty()) return ml_error_stack_copy(s->error_list.front()->error);
    return nullptr;
}

// A wait that can only end by a background thread's work fails when no
// thread is left.
ml_error_stack *threads_gone(const bp_cluster_queue_t *q, const char *what) {
    if (q->running != 0) return nullptr;
    return ml_error_stack_create(BP_ERROR_CANCELLED, "No \"clu_queue_bg\" thread is running; gave up waiting for %s.",
                                 what);
}

// One round of a bounded wait on c; logs once after a minute.
void wait_round(bp_cluster_queue_t *q, condition *c, uint64_t round, const char *what, uint32_t cluster) {
    // The mutex is given up during the sleep. Anything looked up before this call, registry
    // iterators above all, must be looked up again; an entry stays valid only if the caller holds
    // a reference.
    condition_timed_wait(c, ROUND_MS);
    if (round == WARN_ROUNDS && q->ctx != nullptr)
        BP_CLUSTER_LOG(q->ctx, LOG_WARNING, "Waited over a minute in the cluster queue for %s (cluster %u).", what,
                       cluster);
}

// The answer to a caller that asked not to block. Nothing has been queued, and the caller still
// owns what it passed in.
ml_error_stack *blocked(uint32_t type) {
    return ml_error_stack_create(BP_ERROR_AGAIN, "Entry type: %s block.", TYPE_NAMES[type]);
}

// A request can join only a queued write that carries the full data, from which reads are served
// and into which newer data goes. Truncations, allocation shrinks and temporary body deletions
// carry none, so a request that meets one waits for it to end.
bool mergeable(uint32_t request, uint32_t queued_type) {
    switch (request) {
        case BP_CLUSTER_QUEUE_HEADER_READ:
        case BP_CLUSTER_QUEUE_HEADER_WRITE: return queued_type == BP_CLUSTER_QUEUE_HEADER_WRITE;
        case BP_CLUSTER_QUEUE_BODY_READ:
        case BP_CLUSTER_QUEUE_BODY_RANDOM:
        case BP_CLUSTER_QUEUE_BODY_WRITE:
        case BP_CLUSTER_QUEUE_BODY_TRUNCATE: return queued_type == BP_CLUSTER_QUEUE_BODY_WRITE;
        default: return false;
    }
}

// Admission (mutex held). *merge gets the queued write to merge into, or
// NULL when a new entry is to be made.
ml_error_stack *admit(bp_cluster_queue_t *q, uint32_t type, uint32_t cluster, int64_t extra, uint64_t new_bytes,
                      bool blocking, Entry **merge, uint32_t *index) {
    *merge = nullptr;
    // Three outcomes: success with *merge NULL means room for a new entry and no entry for the
    // cluster; success with *merge set gives a queued write that no thread is working on; anything
    // else is an error. The result holds only until the mutex is next released, so the caller must
    // use it at once.
    SubQueue &s = sub_of(q, type);
    // Lets a caller that has already waited for room pass the test for other waiters; otherwise
    // those behind it in the list would hold it back.
    bool waited_room = false;
    // Every round starts from a new lookup, because the mutex was released while waiting.
    // Statistics and retries of failed writes belong to the first round only, so one request
    // counts once and does not retry for ever.
    for (uint64_t round = 1;; round++) {
        const bool first = round == 1;
        Entry *wait_entry = nullptr;
        uint64_t wait_bytes = 0;
        bool wait_for_room = false;
        auto it = s.registry.find(cluster);
        if (it == s.registry.end()) {
            // A newcomer joins the line even if its own bytes would fit, so it does not take the
            // room from a larger request that came first. This holds for reads too, although they
            // need 0 bytes.
            if ((q->space_waiters.empty() || waited_room) && room(q, new_bytes)) return nullptr;
            if (first) stat(q, STAT_QUEUE_FULL_COUNT, 1);
            if (!blocking) return blocked(type);
            // Failed writes keep their bytes, so trying them again may be the only way to get
            // room.
            if (first) retry_all(q, "queue flush");
            wait_for_room = true;
            wait_bytes = new_bytes;
        } else {
            Entry *e = it->second.entry;
            bool conflict = false;
            // The entry is in use with the mutex released, by a thread or a reader, so it must not
            // be changed or merged into; the request waits for it to end.
            if (e->state == BP_CLUSTER_QUEUE_READ_ACTIVE || e->state == BP_CLUSTER_QUEUE_WRITE_ACTIVE) {
                conflict = true;
            } else if (mergeable(type, e->type)) {
                // Only growth needs room. A merge that keeps or reduces the size goes through even
                // when the queue is full, and it need not line up behind the space waiters.
                if (extra <= 0 || room(q, uint64_t(extra))) {
                    // Joining a failed write, even by a read, gives that write another try.
                    if (e->state == BP_CLUSTER_QUEUE_WRITE_ERROR) retry(q, e, "piggyback");
                    *merge = e;
                    *index = it->second.index;
                    return nullptr;
                }
                if (first) stat(q, STAT_QUEUE_CONFLICT_COUNT, 1);
                if (!blocking) return blocked(type);
                if (first) retry_all(q, "queue flush");
                wait_for_room = true;
                wait_bytes = uint64_t(extra);
            } else if (first) {
                // A pending or failed write that this request cannot join. The first round treats
                // it as a conflict, which also retries it if it had failed; later rounds either
                // keep waiting or return its error.
                conflict = true;
            } else if (e->state == BP_CLUSTER_QUEUE_WRITE_ERROR) {
                // It was retried in the first round or failed since, and the request cannot go
                // past it.
                return ml_error_stack_copy(e->error);
            } else {
                wait_entry = e;
            }
            if (conflict) {
                if (first) stat(q, STAT_QUEUE_CONFLICT_COUNT, 1);
                if (!blocking) return blocked(type);
                if (first) retry_all(q, "queue flush");
                wait_entry = e;
            }
        }
        // Not tested in the first round, where the failed writes have only just been put back to
        // pending.
        if (!first && all_failed(q)) {
            ml_error_stack *err = first_failed_error(q);
            ml_error_stack_push(err, "Cluster queue is full with all entries in error.");
            return err;
        }
        if (wait_entry != nullptr) {
            // Only a pending entry needs a background thread to take it up. An active one is
            // already with the thread or reader that will finish it.
            if (wait_entry->state == BP_CLUSTER_QUEUE_WRITE_PENDING) {
                ml_error_stack *gone = threads_gone(q, "a queued write");
                if (gone != nullptr) return gone;
            }
            // Without this reference, the finishing thread could free the entry, and the condition
            // slept on, before this caller wakes.
            wait_entry->refs++;
            stat(q, STAT_QUEUE_WAITERS, 1);
            wait_round(q, &wait_entry->cond, round, "another request on the same cluster", cluster);
            stat(q, STAT_QUEUE_WAITERS, -1);
            release(q, wait_entry);
        } else if (wait_for_room) {
            ml_error_stack *gone = threads_gone(q, "room in the queue");
            if (gone != nullptr) return gone;
            SpaceWaiter w;
            w.bytes = wait_bytes;
            condition_initialise(&w.cond, q->mutex);
            // Joins the end of the list on each round and leaves it after the sleep. It must be
            // out of the list before the condition is finalised, because the list points into this
            // stack frame.
            auto pos = q->space_waiters.insert(q->space_waiters.end(), &w);
            stat(q, STAT_QUEUE_WAITERS, 1);
            wait_round(q, &w.cond, round, "room in the queue", cluster);
            stat(q, STAT_QUEUE_WAITERS, -1);
            q->space_waiters.erase(pos);
            condition_finalise(&w.cond);
            waited_room = true;
        }
    }
}

// The cluster must not be registered yet, which admit has ensured by returning no entry to merge
// into.
void register_entry(SubQueue &s, uint32_t cluster, uint32_t index, Entry *e) {
    auto r = s.registry.emplace(cluster, Slot{index, e});
    ML_ASSERT(r.second, "Unexpected entry in registry.");
}

// A header write gives up the slot of each of its records, other types the one slot of their
// cluster. A slot that points at a different entry is left alone.
void unregister_entry(SubQueue &s, Entry *e) {
    if (e->type == BP_CLUSTER_QUEUE_HEADER_WRITE) {
        for (const auto &r : e->records) {
            auto it = s.registry.find(r.cluster);
            if (it != s.registry.end() && it->second.entry == e) s.registry.erase(it);
        }
    } else {
        auto it = s.registry.find(e->lowest);
        if (it != s.registry.end() && it->second.entry == e) s.registry.erase(it);
    }
}

// Queues a new write entry (mutex held); the queue holds its reference.
void insert_pending(bp_cluster_queue_t *q, Entry *e) {
    // The caller fills in the entry, size included, and registers it under the same hold of the
    // mutex; the order number, state, list, total and bytes are set here.
    SubQueue &s = sub_of(q, e->type);
    e->seq = q->next_seq++;
    e->state = BP_CLUSTER_QUEUE_WRITE_PENDING;
    link_to(s, e, PENDING);
    s.total++;
    grow_size(q, s, e->size);
    tally(s);
    condition_signal(q->work);
}

// When the failure point is set, its value chooses the failure: the kill flag ends the process on
// the spot, 1 to 4095 is used as the errno, and any other value, such as 0 or 4096, gives EIO.
bool write_failure_injected(ml_error_stack **error, uint32_t type) {
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, "CLUSTER_QUEUE_WRITE")) return false;
    if (value & ML_FAILURE_POINT_KILL) raise(SIGKILL);
    *error = bp_wrap_map_error(
        ml_error_stack_create_os_error(value > 0 && value < 4096 ? int(value) : EIO, "Injected %s failure.",
                                       TYPE_NAMES[type]),
        true);
    return true;
}

// Runs without the mutex. It may read and change the entry because the active state keeps every
// other thread from merging into it.
ml_error_stack *perform(bp_cluster_queue_t *q, Entry *e) {
    ml_error_stack *err = nullptr;
    if (write_failure_injected(&err, e->type)) return err;
    switch (e->type) {
        case BP_CLUSTER_QUEUE_BODY_TRUNCATE:
            return bp_cluster_body_tree_truncate(q->tree, q->ctx, e->lowest, e->new_size, e->byte_change);
        case BP_CLUSTER_QUEUE_HEADER_WRITE:
            // All records of the batch go out in one append, so they succeed or fail as one entry.
            return q->log.append(q->log.log, q->ctx, e->records.data(), uint32_t(e->records.size()));
        case BP_CLUSTER_QUEUE_BODY_WRITE:
            err = bp_cluster_body_tree_write(q->tree, q->ctx, e->lowest, e->body, e->safe, &e->byte_change);
            if (err != nullptr || !e->shrink) return err;
            // Unused space is released only after the body has been written. If this step fails,
            // the whole entry fails, and a retry writes the body again.
            return bp_cluster_body_tree_release_unused(q->tree, q->ctx, e->lowest);
        case BP_CLUSTER_QUEUE_BODY_SHRINK_ALLOC:
            return bp_cluster_body_tree_release_unused(q->tree, q->ctx, e->lowest);
        case BP_CLUSTER_QUEUE_TEMP_BODY_DELETE:
            return bp_cluster_body_tree_commit_temporary(q->tree, q->ctx, e->lowest);
        default:
            ML_FAIL("Unexpected entry type.");
            return ml_error_stack_create(BP_ERROR_INTERNAL, "Unexpected entry type.");
    }
}

// Sets a header write's range, count and size from its records and points
// their registry slots at it (mutex held).
void adopt_records(bp_cluster_queue_t *q, Entry *e) {
    e->count = uint32_t(e->records.size());
    // Start values that any cluster number replaces. The records must not be empty, or the range
    // would stay inverted.
    e->lowest = UINT32_MAX;
    e->highest = 0;
    for (uint32_t i = 0; i < e->count; i++) {
        const uint32_t c = e->records[i].cluster;
        e->lowest = std::min(e->lowest, c);
        e->highest = std::max(e->highest, c);
        auto it = q->headers.registry.find(c);
        ML_ASSERT(it != q->headers.registry.end(), "Queued header of cluster %u not registered.", c);
        // The index is set anew as well as the entry, since a record's position changes when its
        // neighbours move out.
        it->second = Slot{i, e};
    }
    e->size = uint64_t(e->count) * q->entry_length;
}

// Moves the records of the pending header write e that wait for their
// bodies (held) to a new pending entry in e's place; e keeps the others
// (mutex held). False, and e unchanged, when no entry could be made.
bool split_held(bp_cluster_queue_t *q, Entry *e, const std::vector<bool> &held) {
    Entry *h = nullptr;
    // The cluster number is only a placeholder; adopt_records sets the real range below.
    ml_error_stack *err = new_entry(q->mutex, BP_CLUSTER_QUEUE_HEADER_WRITE, e->lowest, &h);
    if (err != nullptr) {
        // The error is not passed on: the batch simply stays whole and waits until a later
        // attempt.
        ml_error_stack_destroy(err);
        return false;
    }
    std::vector<bp_cluster_header_log_record_t> keep;
    std::vector<uint64_t> keep_seqs;
    for (size_t i = 0; i < e->records.size(); i++) {
        // A record and its order number go to the same side, which keeps the two vectors parallel
        // in both entries.
        auto &records = held[i] ? h->records : keep;
        auto &seqs = held[i] ? h->seqs : keep_seqs;
        records.push_back(e->records[i]);
        seqs.push_back(e->seqs[i]);
    }
    e->records.swap(keep);
    e->seqs.swap(keep_seqs);
    // The two sizes add up to the old one, for example 3 and 2 entry lengths out of 5, so the
    // sub-queue's byte count needs no change.
    adopt_records(q, e);
    adopt_records(q, h);
    h->seq = e->seq;
    h->state = BP_CLUSTER_QUEUE_WRITE_PENDING;
    // Inserted directly before e, which the caller is about to take away, so the waiting records
    // keep their place in the queue.
    h->link = q->headers.pending_list.insert(e->link, h);
    h->list = PENDING;
    q->headers.pending++;
    q->headers.total++;
    tally(q->headers);
    return true;
}

// The first pending header write with a record whose cluster has no body
// write queued before it (mutex held). Its records that still wait are
// split off and stay queued in its place; other clusters' headers never
// wait behind them. NULL when a header write is active or every pending
// record waits.
Entry *next_header(bp_cluster_queue_t *q) {
    // One append at a time, so a newer header of a cluster cannot overtake an older one that is
    // still being written.
    if (q->headers.active != 0) return nullptr;
    std::vector<bool> held;
    for (Entry *e : q->headers.pending_list) {
        held.assign(e->records.size(), false);
        size_t waiting = 0;
        for (size_t i = 0; i < e->records.size(); i++)
            if (holding_body(q, e->records[i].cluster, e->seqs[i]) != nullptr) {
                held[i] = true;
                waiting++;
            }
        if (waiting == 0) return e;
        // With records for clusters 4, 9 and 12 and a body write queued before that of 9, clusters
        // 4 and 12 go out now and 9 stays behind. If the split fails, the search goes on with the
        // next entry.
        if (waiting < e->records.size() && split_held(q, e, held)) return e;
    }
    return nullptr;
}

// The mutex is held throughout except while perform runs and while the thread sleeps. Each turn
// picks one entry, carries it out and then either removes it or files it as failed.
void thread_body(void *argument) {
    auto *q = static_cast<bp_cluster_queue_t *>(argument);
    Lock hold(q->mutex);
    stat(q, STAT_QUEUE_ACTIVE_THREADS, 1);
    for (;;) {
        if (q->stop != 0) break;
        ML_ASSERT(q->headers.active <= 1, "Illegal number of active header writes.");
        SubQueue *s = nullptr;
        // Headers that are free to go come before bodies. Headers that wait are passed over here,
        // so the bodies they wait for get their turn.
        Entry *e = next_header(q);
        if (e != nullptr) {
            s = &q->headers;
        } else if (q->bodies.pending > 0) {
            s = &q->bodies;
            e = s->pending_list.front();
        }
        if (s == nullptr) {
            // The statistic counts threads that have work, so a sleeping thread takes itself out
            // for the time of its sleep.
            stat(q, STAT_QUEUE_ACTIVE_THREADS, -1);
            condition_timed_wait(q->work, ROUND_MS);
            stat(q, STAT_QUEUE_ACTIVE_THREADS, 1);
            continue;
        }
        // Must be set before the mutex is released: it tells admit that records and body may no
        // longer be exchanged.
        e->state = BP_CLUSTER_QUEUE_WRITE_ACTIVE;
        link_to(*s, e, ACTIVE);
        tally(*s);
        ml_mutex_unlock(q->mutex);
        ml_error_stack *err = perform(q, e);
        ml_mutex_lock(q->mutex);
        if (err != nullptr) {
            // The failed entry keeps its registry slot, its bytes and the queue's reference. It
            // stays until a retry, a merge or the destruction of the queue deals with it.
            e->state = BP_CLUSTER_QUEUE_WRITE_ERROR;
            e->error = err;
            link_to(*s, e, FAILED);
            tally(*s);
            // No completion will come to free room for the waiters, so they are woken to find that
            // out.
            if (only_failed(*s) || all_failed(q)) wake_all_space_waiters(q);
            // A waiter on the header that waits for this body looks again.
            if (s == &q->bodies) {
                auto it = q->headers.registry.find(e->lowest);
                if (it != q->headers.registry.end()) condition_broadcast(&it->second.entry->cond);
            }
        } else {
            // Done in full before the mutex is released again: from here on a request for the
            // cluster finds no slot and may make a new entry.
            e->state = BP_CLUSTER_QUEUE_WRITE_COMPLETE;
            unlink(*s, e);
            unregister_entry(*s, e);
            s->total--;
            tally(*s);
            uint64_t size = e->size;
            e->size = 0;
            shrink_size(q, *s, size);
            // The bytes just freed may be too few for the first waiter, and the entries left will
            // free no more by themselves, so all waiters look again.
            if (only_failed(*s)) wake_all_space_waiters(q);
        }
        condition_broadcast(&e->cond);
        condition_broadcast(q->done);
        // Comes after the broadcasts, since it may free the entry and its condition. Waiters with
        // a reference keep the entry alive; a failed entry stays with the queue.
        if (e->state == BP_CLUSTER_QUEUE_WRITE_COMPLETE) release(q, e);
    }
    stat(q, STAT_QUEUE_ACTIVE_THREADS, -1);
    // Lowered under the mutex and then announced, so a caller waiting on done sees that no thread
    // is left instead of waiting on.
    q->running--;
    condition_broadcast(q->done);
}

// A registered read (mutex held on entry and exit; released for the read).
template <typename Read>
ml_error_stack *registered_read(bp_cluster_queue_t *q, uint32_t type, uint32_t cluster, Read read) {
    SubQueue &s = sub_of(q, type);
    Entry *e = nullptr;
    ml_error_stack *err = new_entry(q->mutex, type, cluster, &e);
    if (err != nullptr) return err;
    ML_ASSERT(e->count == 1, "Read entries must pertain to a single cluster.");
    ML_ASSERT(e->size == 0, "Read entries must not have any size.");
    // While registered, the read keeps other requests of the same kind, header or body, off this
    // cluster. A second read of the cluster waits as well.
    register_entry(s, cluster, 0, e);
    e->state = BP_CLUSTER_QUEUE_READ_ACTIVE;
    // The read list is never searched for work: the read runs on this thread, not on a background
    // one.
    link_to(s, e, READS);
    s.total++;
    tally(s);
    ml_mutex_unlock(q->mutex);
    err = read();
    ml_mutex_lock(q->mutex);
    // The entry is taken out whether the read succeeded or not; a failed read leaves nothing in
    // the queue, and its error goes to this caller alone.
    e->state = BP_CLUSTER_QUEUE_READ_COMPLETE;
    unregister_entry(s, e);
    unlink(s, e);
    s.total--;
    tally(s);
    condition_broadcast(&e->cond);
    condition_broadcast(q->done);
    release(q, e);
    return err;
}

// The bodies' directories are synced before the header log, so that a
// header made durable never names a body file whose name is not.
ml_error_stack *flush_files(bp_cluster_queue_t *q, ml_log *ctx) {
    // Called without the queue mutex, so other requests go on during the sync. If this fails, the
    // header log is not synced.
    ml_error_stack *e = bp_cluster_body_tree_flush(q->tree, ctx);
    if (e == nullptr) e = q->log.flush(q->log.log, ctx);
    return e;
}

// Clamps to the 32-bit range: -5 gives 0, which the caller rejects, and 4294967296 gives
// 4294967295.
uint32_t setting_u32(const bp_settings_t *settings, uint32_t id) {
    int64_t v = bp_settings_get_integer(settings, id);
    return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
}

// The mutex must be released before joining, because each thread needs it to see the stop mark and
// to leave. Pending entries are not carried out any more.
void stop_threads(bp_cluster_queue_t *q) {
    {
        Lock hold(q->mutex);
        q->stop = 1;
        condition_broadcast(q->work);
    }
    for (ml_thread *t : q->threads) ml_thread_join(t);
    q->threads.clear();
}

// Also used for a queue that was only partly created, hence the NULL tests. The threads must have
// ended, and the conditions go before the mutex they are bound to.
void free_queue(bp_cluster_queue_t *q) {
    if (q->work != nullptr) condition_destroy(q->work);
    if (q->done != nullptr) condition_destroy(q->done);
    if (q->mutex != nullptr) ml_mutex_destroy(q->mutex);
    q->magic1 = BP_CLUSTER_QUEUE_DEAD1;
    q->magic2 = BP_CLUSTER_QUEUE_DEAD2;
    delete q;
}

}  // namespace

const char *bp_cluster_queue_entry_type_name(uint32_t type) {
    if (type > BP_CLUSTER_QUEUE_TEMP_BODY_DELETE) {
        ML_FAIL("Bad entry type %u.", type);
        return "unknown";
    }
    return TYPE_NAMES[type];
}

void bp_cluster_queue_check(const bp_cluster_queue_t *q) {
    if (q == nullptr) ML_FAIL("Cluster queue is NULL.");
    else if (q->magic1 != BP_CLUSTER_QUEUE_MAGIC1) ML_FAIL("Mag1.");
    else if (q->magic2 != BP_CLUSTER_QUEUE_MAGIC2) ML_FAIL("Mag2.");
}

ml_error_stack *bp_cluster_queue_create_over(bp_cluster_queue_t **out, ml_log *ctx, bp_cluster_body_tree_t *tree,
                                             const bp_cluster_queue_log_t *log, bp_statistics_t *statistics,
                                             const bp_settings_t *settings, bp_states_t *) {
    *out = nullptr;
    uint64_t limit = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_SIZE));
    uint32_t batch = setting_u32(settings, BP_SETTINGS_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH);
    uint32_t threads = setting_u32(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT);
    // The limit must hold at least one header record and one full body. A request larger than the
    // whole limit would not find room even in an empty queue.
    if (limit < log->entry_length || limit < bp_cluster_body_size(settings)) {
        ML_FAIL("Cluster queue must be big enough for headers and bodies.");
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Cluster queue must be big enough for headers and bodies.");
    }
    if (batch == 0) {
        ML_FAIL("Cluster queue append batch must be one or more.");
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Cluster queue append batch must be one or more.");
    }
    if (threads == 0) {
        ML_FAIL("Cluster queue needs one or more threads.");
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Cluster queue needs one or more threads.");
    }
    auto *q = new bp_cluster_queue_t();
    q->magic1 = BP_CLUSTER_QUEUE_MAGIC1;
    q->tree = tree;
    q->log = *log;
    q->ctx = ctx;
    q->statistics = statistics;
    q->batch = batch;
    q->limit = limit;
    q->transfer_size = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    if (q->transfer_size == 0) q->transfer_size = 1;
    q->entry_length = log->entry_length;
    q->magic2 = BP_CLUSTER_QUEUE_MAGIC2;
    // Destruction warns when one of these is not 0, so a value left from earlier use must not
    // remain.
    if (statistics != nullptr)
        for (uint32_t n : {STAT_QUEUE_ACTIVE_THREADS, STAT_QUEUE_WAITERS, STAT_QUEUE_BYTES})
            bp_statistics_set(statistics, nullptr, n, 0);
    ml_error_stack *e = bp_wrap_mutex_create(&q->mutex, QUEUE_MUTEX_LEVEL, "cluster queue mutex");
    if (e == nullptr) e = bp_wrap_condition_create(q->mutex, &q->done);
    if (e == nullptr) e = bp_wrap_condition_create(q->mutex, &q->work);
    for (uint32_t i = 0; e == nullptr && i < threads; i++) {
        ml_thread *t = nullptr;
        {
            Lock hold(q->mutex);
            // Counted before the thread starts, because the thread lowers the count itself when it
            // ends; the count is taken back below if the start fails.
            q->running++;
        }
        e = bp_wrap_thread_start(thread_body, q, "clu_queue_bg", &t);
        if (e != nullptr) {
            Lock hold(q->mutex);
            q->running--;
        } else {
            q->threads.push_back(t);
        }
    }
    if (e != nullptr) {
        // Threads started before the failure already use the queue, so they are stopped and joined
        // before it is freed. Without the work condition none was started.
        if (q->mutex != nullptr && q->work != nullptr) stop_threads(q);
        free_queue(q);
        return e;
    }
    *out = q;
    return nullptr;
}

namespace {

// The header log behind the queue's table.
bp_cluster_header_log_t *chl_of(void *log) { return static_cast<bp_cluster_header_log_t *>(log); }

// These small functions fit the header log to the queue's function table, so that the queue itself
// calls the log only through that table.
ml_error_stack *chl_append(void *log, ml_log *ctx, bp_cluster_header_log_record_t *records, uint32_t count) {
    return bp_cluster_header_log_append(chl_of(log), ctx, records, count);
}
ml_error_stack *chl_flush(void *log, ml_log *ctx) { return bp_cluster_header_log_flush(chl_of(log), ctx, true); }
ml_error_stack *chl_make_entry(void *log, bp_cluster_t *cluster, uint8_t **entry) {
    *entry = bp_cluster_header_log_make_entry(chl_of(log), cluster);
    return nullptr;
}
void chl_free_entry(void *, uint8_t *entry) { bp_cluster_header_log_free_entry(entry); }
// The header log reports a failed rebuild as NULL; the queue's table needs an error, so one is
// made here.
ml_error_stack *chl_entry_to_cluster(void *log, uint32_t cluster, const uint8_t *entry, bp_cluster_t **out) {
    *out = bp_cluster_header_log_entry_to_cluster(chl_of(log), cluster, entry);
    if (*out != nullptr) return nullptr;
    return ml_error_stack_create(BP_ERROR_INTERNAL, "Cluster %u could not be rebuilt from its queued header.", cluster);
}
ml_error_stack *chl_read_header(void *log, ml_log *ctx, uint32_t cluster, bp_cluster_t **out) {
    return bp_cluster_header_log_read_header(chl_of(log), ctx, cluster, out);
}

}  // namespace

ml_error_stack *bp_cluster_queue_create(bp_cluster_queue_t **out, ml_log *ctx, bp_cluster_body_tree_t *tree,
                                        bp_cluster_header_log_t *log, bp_statistics_t *statistics,
                                        const bp_settings_t *settings, bp_states_t *states) {
    // The values are given by position and must follow the field order of the table type. The
    // table may be local because bp_cluster_queue_create_over copies it.
    bp_cluster_queue_log_t table{log,         bp_cluster_header_log_entry_length(log),
                                 chl_append,  chl_flush,
                                 chl_make_entry, chl_free_entry,
                                 chl_entry_to_cluster, chl_read_header};
    return bp_cluster_queue_create_over(out, ctx, tree, &table, statistics, settings, states);
}

// First lets the threads carry out what they still can, then stops them, discards what failed or
// is stuck, checks that nothing remains, and reports the lost headers. No other call may use the
// queue from here on.
void bp_cluster_queue_destroy(bp_cluster_queue_t *q, ml_log *ctx) {
    if (q == nullptr) return;
    bp_cluster_queue_check(q);
    {
        Lock hold(q->mutex);
        for (uint64_t round = 1; q->running > 0; round++) {
            // Failed writes are not retried at this point, and headers stuck behind failed bodies
            // do not count, so this wait cannot hang on them.
            if (live_writes(q) == 0) break;
            wait_round(q, q->done, round, "the queued writes at shutdown", 0);
        }
    }
    stop_threads(q);
    std::vector<uint32_t> dropped;
    auto drop = [&dropped](const Entry *e) {
        for (const bp_cluster_header_log_record_t &r : e->records) dropped.push_back(r.cluster);
    };
    ml_mutex_lock(q->mutex);
    // Headers must come first: whether a header is stuck is read from the failed body entries,
    // which the second pass destroys.
    for (SubQueue *s : {&q->headers, &q->bodies}) {
        // Left pending: header writes whose bodies failed. The old headers
        // stay on disk.
        const std::list<Entry *> left = s == &q->headers ? s->pending_list : std::list<Entry *>();
        // Walks a copy of the list, because unlinking changes the original during the walk.
        for (Entry *e : left) {
            // A header that could still have been written is not dropped quietly; it stays and
            // trips the assertion on pending entries below.
            if (!stuck(q, e)) continue;
            if (ctx != nullptr)
                BP_CLUSTER_LOG(ctx, LOG_WARNING,
                               "Dropping a header write for %u clusters in range [%u, %u] at shutdown: the body "
                               "writes before it failed.",
                               e->count, e->lowest, e->highest);
            drop(e);
            unlink(*s, e);
            shrink_size(q, *s, e->size);
            e->size = 0;
            unregister_entry(*s, e);
            s->total--;
            // Release refuses to free a pending entry, so it is marked as failed first. Its error
            // pointer is NULL, so there is no error to destroy.
            e->state = BP_CLUSTER_QUEUE_WRITE_ERROR;
            release(q, e);
        }
        ML_ASSERT(s->read_list.empty(), "Active read entries remain.");
        ML_ASSERT(s->pending_list.empty(), "Pending write entries remain.");
        ML_ASSERT(s->active_list.empty(), "Active write entries remain.");
        while (!s->error_list.empty()) {
            Entry *e = s->error_list.front();
            if (ctx != nullptr)
                ml_log_printf_error(ctx, LOG_WARNING, e->error, __FILE__, __func__, __LINE__,
                                    "Destroying an entry (in the error state) of type \"%s\" for %u clusters in "
                                    "range [%u, %u] at shutdown.",
                                    TYPE_NAMES[e->type], e->count, e->lowest, e->highest);
            // Only header writes are reported to the hook; a failed body is just logged.
            if (is_header_type(e->type)) drop(e);
            unlink(*s, e);
            // The bytes are given back entry by entry, so the size check below shows whether the
            // accounting was right.
            shrink_size(q, *s, e->size);
            e->size = 0;
            unregister_entry(*s, e);
            s->total--;
            release(q, e);
        }
        ML_ASSERT(s->size == 0, "Size not zero.");
        ML_ASSERT(s->error_list.empty(), "Error write entries remain.");
        ML_ASSERT(s->registry.empty(), "Registry not empty.");
        ML_ASSERT(s->reads == 0, "Read entries remain.");
        ML_ASSERT(s->pending == 0, "Pending write entries remain.");
        ML_ASSERT(s->active == 0, "Active write entries remain.");
        ML_ASSERT(s->failed == 0, "Failed write entries remain.");
    }
    if (q->statistics != nullptr)
        for (uint32_t n : {STAT_QUEUE_ACTIVE_THREADS, STAT_QUEUE_WAITERS, STAT_QUEUE_BYTES}) {
            // Each increase should have been matched by a decrease by now: the threads have ended,
            // nobody waits and all bytes were given back.
            int64_t v = bp_statistics_get(q->statistics, n);
            char name[128] = "";
            bp_statistics_get_name(n, name);
            if (v != 0 && ctx != nullptr)
                BP_CLUSTER_LOG(ctx, LOG_WARNING,
                               "Statistic %s should be 0 when the cluster queue is destroyed, not %ld.", name, long(v));
        }
    ml_mutex_unlock(q->mutex);
    // Called after the mutex is released, so the hook does not run under it, and before the queue
    // is freed.
    if (!dropped.empty() && q->dropped) {
        // unique drops only neighbouring duplicates, so the list is sorted first: 9, 4, 9 becomes
        // 4, 9.
        std::sort(dropped.begin(), dropped.end());
        dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
        q->dropped(ctx, dropped);
    }
    free_queue(q);
}

void bp_cluster_queue_set_drop_hook(bp_cluster_queue_t *q, bp_cluster_queue_drop_hook hook) {
    bp_cluster_queue_check(q);
    // Replaces any earlier hook. The hook is called at most once, from the destruction of the
    // queue.
    Lock hold(q->mutex);
    q->dropped = std::move(hook);
}

ml_error_stack *bp_cluster_queue_read_header(bp_cluster_queue_t *q, ml_log *ctx, uint32_t cluster,
                                             bp_cluster_t **out) {
    bp_cluster_queue_check(q);
    *out = nullptr;
    stat(q, STAT_Q_READ_HEADERS_TOTAL, 1);
    Lock hold(q->mutex);
    Entry *merge = nullptr;
    uint32_t index = 0;
    // Reads ask for 0 bytes and always block. A queued header write of the cluster, even one that
    // failed, is newer than the log and must answer the read.
    ml_error_stack *err = admit(q, BP_CLUSTER_QUEUE_HEADER_READ, cluster, 0, 0, true, &merge, &index);
    if (err != nullptr) return err;
    if (merge != nullptr) {
        const bp_cluster_header_log_record_t &r = merge->records[index];
        if (r.cluster != cluster) {
            ML_FAIL("Cluster mismatch.");
            return ml_error_stack_create(BP_ERROR_INTERNAL, "Cluster mismatch.");
        }
        stat(q, STAT_Q_READ_HEADERS_PIGGYBACK, 1);
        // Rebuilt with the mutex still held, since a newer header write for the cluster would free
        // these entry bytes.
        return q->log.entry_to_cluster(q->log.log, cluster, r.entry, out);
    }
    // Runs without the mutex on the calling thread; the registered entry meanwhile keeps header
    // writes of this cluster waiting.
    return registered_read(q, BP_CLUSTER_QUEUE_HEADER_READ, cluster, [&] {
        uint64_t start = ml_metrics_now();
        ml_error_stack *e = q->log.read_header(q->log.log, ctx, cluster, out);
        ml_metrics_record("cluster queue read header", start);
        return e;
    });
}

ml_error_stack *bp_cluster_queue_read_body(bp_cluster_queue_t *q, ml_log *ctx, bp_cluster_t *cluster,
                                           bp_cluster_body_t *body) {
    bp_cluster_queue_check(q);
    uint32_t n = bp_cluster_get_number(cluster);
    stat(q, STAT_Q_READ_BODY_TOTAL, 1);
    Lock hold(q->mutex);
    Entry *merge = nullptr;
    uint32_t index = 0;
    ml_error_stack *err = admit(q, BP_CLUSTER_QUEUE_BODY_READ, n, 0, 0, true, &merge, &index);
    if (err != nullptr) return err;
    if (merge != nullptr) {
        stat(q, STAT_Q_READ_BODY_PIGGYBACK, 1);
        // The mutex is held, so no newer write can exchange the queued body in the meantime.
        return bp_cluster_body_set(body, "61214EBA", bp_cluster_body_get_data(merge->body),
                                   bp_cluster_body_get_length(merge->body));
    }
    // A cluster without blocklets may have no body file. In that case the read succeeds and body
    // stays as the caller passed it.
    bool empty = bp_cluster_get_blocklet_count(cluster) == 0;
    return registered_read(q, BP_CLUSTER_QUEUE_BODY_READ, n, [&] {
        if (empty) {
            bool exists = false;
            ml_error_stack *e = bp_cluster_body_tree_body_exists(q->tree, ctx, n, false, &exists);
            if (e != nullptr || !exists) return e;
        }
        return bp_cluster_body_tree_read(q->tree, ctx, n, body);
    });
}

ml_error_stack *bp_cluster_queue_read_range(bp_cluster_queue_t *q, ml_log *ctx, uint32_t cluster, uint64_t offset,
                                            uint64_t length, void *buffer, uint64_t *read) {
    bp_cluster_queue_check(q);
    *read = 0;
    stat(q, STAT_Q_READ_RANDOM_TOTAL, 1);
    Lock hold(q->mutex);
    Entry *merge = nullptr;
    uint32_t index = 0;
    ml_error_stack *err = admit(q, BP_CLUSTER_QUEUE_BODY_RANDOM, cluster, 0, 0, true, &merge, &index);
    if (err != nullptr) return err;
    if (merge != nullptr) {
        uint64_t have = bp_cluster_body_get_length(merge->body);
        // With 1000 bytes queued, offset 900 and length 300 give 100 bytes of data and 200 bytes
        // of 0xFE. An offset of 1000 or more gives no data, and the test before the subtraction
        // keeps it from wrapping.
        uint64_t n = offset < have ? std::min(length, have - offset) : 0;
        if (n > 0) memcpy(buffer, bp_cluster_body_get_data(merge->body) + offset, n);
        if (n < length) memset(static_cast<uint8_t *>(buffer) + n, 0xFE, length - n);
        *read = n;
        stat(q, STAT_Q_READ_RANDOM_PIGGYBACK, 1);
        return nullptr;
    }
    return registered_read(q, BP_CLUSTER_QUEUE_BODY_RANDOM, cluster, [&] {
        uint64_t start = ml_metrics_now();
        ml_error_stack *e = bp_cluster_body_tree_read_range(q->tree, ctx, cluster, offset, length, buffer, read);
        ml_metrics_record("cluster queue random read", start);
        return e;
    });
}

ml_error_stack *bp_cluster_queue_write_header(bp_cluster_queue_t *q, bp_cluster_t *cluster, bool blocking,
                                              ml_log *) {
    bp_cluster_queue_check(q);
    uint32_t n = bp_cluster_get_number(cluster);
    stat(q, STAT_Q_WRITE_HEADER_TOTAL, 1);
    uint8_t *buffer = nullptr;
    // Made before the mutex is taken, so that building it does not hold up the queue. The buffer
    // belongs to this function until an entry takes it, which is marked by setting the pointer to
    // NULL.
    ml_error_stack *err = q->log.make_entry(q->log.log, cluster, &buffer);
    if (err != nullptr) return err;
    Lock hold(q->mutex);
    Entry *merge = nullptr;
    uint32_t index = 0;
    err = admit(q, BP_CLUSTER_QUEUE_HEADER_WRITE, n, 0, q->entry_length, blocking, &merge, &index);
    if (err == nullptr && merge != nullptr) {
        bp_cluster_header_log_record_t &r = merge->records[index];
        if (r.cluster != n) {
            ML_FAIL("Cluster number mismatch.");
            err = ml_error_stack_create(BP_ERROR_INTERNAL, "Cluster number mismatch.");
        } else {
            q->log.free_entry(q->log.log, r.entry);
            r.entry = buffer;
            // The replaced record keeps its place but takes a new order number. If the old version
            // had 3, a body was queued with 5 and this one gets 6, the record now waits for that
            // body, as its content may name those bytes.
            merge->seqs[index] = q->next_seq++;
            buffer = nullptr;
            stat(q, STAT_Q_WRITE_HEADER_PIGGYBACK, 1);
        }
    } else if (err == nullptr) {
        bp_cluster_header_log_record_t record{n, 0, buffer, 0, 0};
        // Only the last pending entry is open for more records; adding to an earlier one would let
        // this header overtake others.
        Entry *last = q->headers.pending > 0 ? q->headers.pending_list.back() : nullptr;
        if (last != nullptr && (last->type != BP_CLUSTER_QUEUE_HEADER_WRITE ||
                                last->state != BP_CLUSTER_QUEUE_WRITE_PENDING)) {
            ML_FAIL("Expected pending write headers.");
            last = nullptr;
        }
        // With a batch of 3, an entry holding 2 records takes a third, and the next cluster opens
        // a new entry.
        if (last != nullptr && last->records.size() < q->batch) {
            uint32_t at = uint32_t(last->records.size());
            last->records.push_back(record);
            last->seqs.push_back(q->next_seq++);
            last->lowest = std::min(last->lowest, n);
            last->highest = std::max(last->highest, n);
            last->count++;
            // This entry is already queued, so insert_pending is not called, and both the entry
            // and the sub-queue are charged by hand.
            last->size += q->entry_length;
            grow_size(q, q->headers, q->entry_length);
            register_entry(q->headers, n, at, last);
            buffer = nullptr;
            // A thread may have passed the entry over while all of its
            // records waited for their bodies.
            condition_signal(q->work);
        } else {
            Entry *e = nullptr;
            err = new_entry(q->mutex, BP_CLUSTER_QUEUE_HEADER_WRITE, n, &e);
            if (err == nullptr) {
                // The cap of 4096 keeps a very large batch setting from reserving much memory for
                // each entry; the vector can still grow past it.
                e->records.reserve(std::min<uint32_t>(q->batch, 4096));
                e->records.push_back(record);
                e->seqs.push_back(q->next_seq++);
                e->size = q->entry_length;
                register_entry(q->headers, n, 0, e);
                insert_pending(q, e);
                buffer = nullptr;
            }
        }
    }
    // Reached with a buffer only when no entry took it: admission failed, the request would have
    // blocked, or no entry could be made.
    if (buffer != nullptr) q->log.free_entry(q->log.log, buffer);
    if (!blocking) stat(q, err == nullptr ? STAT_NON_BLOCKING_HEADER_QUEUED : STAT_NON_BLOCKING_HEADER_NOT_QUEUED, 1);
    return err;
}

// On success the queue owns body; on any error the caller still does. The write reaches the disk
// later, so success here means only that it is queued.
ml_error_stack *bp_cluster_queue_write_body(bp_cluster_queue_t *q, ml_log *, bp_cluster_t *cluster,
                                            bp_cluster_body_t *body, bool shrink_allocate, bool safe,
                                            bool blocking) {
    bp_cluster_queue_check(q);
    uint32_t n = bp_cluster_get_number(cluster);
    uint64_t length = bp_cluster_body_get_length(body);
    const char *bad = nullptr;
    // The body must match the cluster's own length and consist of whole transfer units, because it
    // is written as it stands.
    if (length != bp_cluster_get_body_length(cluster)) bad = "Cluster size/length mismatch.";
    else if (length % q->transfer_size != 0) bad = "Cluster body is improperly sized.";
    else if (shrink_allocate && safe) bad = "Senseless to shrink_allocate a safe write.";
    if (bad != nullptr) {
        ML_FAIL("%s", bad);
        return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", bad);
    }
    stat(q, STAT_Q_WRITE_BODY_TOTAL, 1);
    if (shrink_allocate) stat(q, STAT_Q_SHRINK_ALLOCATE_WRITE_TOTAL, 1);
    // Measured against the length last queued, not the one on disk. It is therefore also the
    // growth of a body still in the queue, and so the extra room that a merge needs.
    int64_t change = int64_t(length) - int64_t(bp_cluster_get_stored_body_length(cluster));
    Lock hold(q->mutex);
    Entry *merge = nullptr;
    uint32_t index = 0;
    ml_error_stack *err = admit(q, BP_CLUSTER_QUEUE_BODY_WRITE, n, change, length, blocking, &merge, &index);
    if (err == nullptr && merge != nullptr) {
        // The older version is never written: the newest body takes over its entry, order number
        // and place.
        bp_cluster_body_destroy(merge->body);
        merge->body = body;
        // Once asked for by any version, both options stay on for the merged write.
        merge->shrink = merge->shrink || shrink_allocate;
        merge->safe = merge->safe || safe;
        // A cluster stored with 4096 bytes and queued with 8192 gives +4096; a second write of
        // 6144 adds -2048. The sum, 2048, is the step from 4096 to 6144 that the disk will see.
        merge->byte_change += change;
        resize_entry(q, q->bodies, merge, length);
        stat(q, STAT_Q_WRITE_BODY_PIGGYBACK, 1);
    } else if (err == nullptr) {
        Entry *e = nullptr;
        err = new_entry(q->mutex, BP_CLUSTER_QUEUE_BODY_WRITE, n, &e);
        if (err == nullptr) {
            e->body = body;
            e->size = length;
            e->byte_change = change;
            e->shrink = shrink_allocate;
            e->safe = safe;
            register_entry(q->bodies, n, 0, e);
            insert_pending(q, e);
        }
    }
    // Set as soon as the write is queued, so the next request computes its change from this
    // length. After an error it must stay as it was.
    if (err == nullptr) bp_cluster_set_stored_body_length(cluster, length);
    if (!blocking) stat(q, err == nullptr ? STAT_NON_BLOCKING_BODY_QUEUED : STAT_NON_BLOCKING_BODY_NOT_QUEUED, 1);
    return err;
}

ml_error_stack *bp_cluster_queue_truncate_body(bp_cluster_queue_t *q, ml_log *, bp_cluster_t *cluster) {
    bp_cluster_queue_check(q);
    uint32_t n = bp_cluster_get_number(cluster);
    uint64_t size = bp_cluster_get_body_length(cluster);
    int64_t change = int64_t(size) - int64_t(bp_cluster_get_stored_body_length(cluster));
    stat(q, STAT_Q_TRUNCATE_BODY_TOTAL, 1);
    Lock hold(q->mutex);
    Entry *merge = nullptr;
    uint32_t index = 0;
    // A new truncate entry costs no bytes, and it cannot ask not to block.
    ml_error_stack *err = admit(q, BP_CLUSTER_QUEUE_BODY_TRUNCATE, n, change, 0, true, &merge, &index);
    if (err == nullptr && merge != nullptr) {
        uint64_t old = bp_cluster_body_get_length(merge->body);
        // A queued body may keep its length or lose bytes, but not grow, since a truncation brings
        // no data to fill the new part.
        if (old < size) {
            ML_FAIL("Attempt to truncate a cluster body to a larger size. New size %lu, old size %lu.",
                    (unsigned long)size, (unsigned long)old);
            return ml_error_stack_create(BP_ERROR_INTERNAL,
                                         "Attempt to truncate a cluster body to a larger size. New size %lu, old "
                                         "size %lu.",
                                         (unsigned long)size, (unsigned long)old);
        }
        // Cuts the queued body in memory, so that one write puts the final length on disk and no
        // truncate entry is needed.
        bp_cluster_body_resize(merge->body, size);
        merge->byte_change += change;
        resize_entry(q, q->bodies, merge, size);
        stat(q, STAT_Q_TRUNCATE_BODY_PIGGYBACK, 1);
    } else if (err == nullptr) {
        Entry *e = nullptr;
        err = new_entry(q->mutex, BP_CLUSTER_QUEUE_BODY_TRUNCATE, n, &e);
        if (err == nullptr) {
            e->new_size = size;
            e->byte_change = change;
            register_entry(q->bodies, n, 0, e);
            insert_pending(q, e);
        }
    }
    // As with a body write, later changes are counted from the new length at once.
    if (err == nullptr) bp_cluster_set_stored_body_length(cluster, size);
    return err;
}

namespace {

// For body operations that carry no data and never merge. If the cluster already has a body
// operation, admit waits for it to end, so a queued write lands before the operation that follows
// it.
ml_error_stack *queue_plain(bp_cluster_queue_t *q, uint32_t type, uint32_t cluster) {
    Lock hold(q->mutex);
    Entry *merge = nullptr;
    uint32_t index = 0;
    ml_error_stack *err = admit(q, type, cluster, 0, 0, true, &merge, &index);
    if (err != nullptr) return err;
    // Mergeable refuses these types, so an entry to merge into can only come from an internal
    // mistake.
    if (merge != nullptr) {
        const char *text =
            type == BP_CLUSTER_QUEUE_BODY_SHRINK_ALLOC ? "Can't piggyback shrink allocate." : "Can't piggyback delete temporary.";
        ML_FAIL("%s", text);
        return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", text);
    }
    Entry *e = nullptr;
    err = new_entry(q->mutex, type, cluster, &e);
    if (err != nullptr) return err;
    register_entry(q->bodies, cluster, 0, e);
    insert_pending(q, e);
    return nullptr;
}

// Waits for the queued writes of one cluster (mutex held). A failed write
// is retried once by each waiter before its error ends the wait: also one
// that was still in flight at the first look, so that a waiter never
// reports a failure that nobody tried again.
ml_error_stack *wait_one(bp_cluster_queue_t *q, uint32_t cluster) {
    // Headers first: waiting for the header also covers the bodies queued before it, and the
    // second pass takes a body that is still queued. The retry marks start afresh for each.
    for (SubQueue *s : {&q->headers, &q->bodies}) {
        bool retried = false, body_retried = false;
        for (uint64_t round = 1;; round++) {
            // Looked up again each round, as the entry may be done, split or replaced by a newer
            // one. A newer write of the same cluster is waited for too.
            auto it = s->registry.find(cluster);
            if (it == s->registry.end()) break;
            Entry *e = it->second.entry;
            if (is_read_type(e->type)) break;
            if (e->state == BP_CLUSTER_QUEUE_WRITE_ERROR) {
                // This caller's retry has been used up, so the second failure it sees is returned.
                // The entry stays queued as failed.
                if (retried) return ml_error_stack_copy(e->error);
                retry(q, e, "cluster flush");
                retried = true;
            }
            // A header waiting for a failed body: the body is retried the
            // same way, and its error ends the wait.
            if (s == &q->headers && e->state == BP_CLUSTER_QUEUE_WRITE_PENDING) {
                // The slot's index selects the order number of this cluster's own record; the
                // other records of the entry may wait for other bodies.
                Entry *b = holding_body(q, cluster, e->seqs[it->second.index]);
                if (b != nullptr && b->state == BP_CLUSTER_QUEUE_WRITE_ERROR) {
                    if (body_retried) return ml_error_stack_copy(b->error);
                    retry(q, b, "cluster flush");
                    body_retried = true;
                }
            }
            if (e->state == BP_CLUSTER_QUEUE_WRITE_PENDING) {
                ml_error_stack *gone = threads_gone(q, "a queued write");
                if (gone != nullptr) return gone;
            }
            // The reference keeps the entry's condition valid during the sleep, even when a thread
            // finishes the entry meanwhile.
            e->refs++;
            stat(q, STAT_QUEUE_WAITERS, 1);
            wait_round(q, &e->cond, round, "the queued writes of a cluster", cluster);
            stat(q, STAT_QUEUE_WAITERS, -1);
            release(q, e);
        }
    }
    return nullptr;
}

}  // namespace

ml_error_stack *bp_cluster_queue_shrink_allocate(bp_cluster_queue_t *q, ml_log *, uint32_t cluster) {
    bp_cluster_queue_check(q);
    stat(q, STAT_Q_SHRINK_ALLOCATE_BODY_TOTAL, 1);
    return queue_plain(q, BP_CLUSTER_QUEUE_BODY_SHRINK_ALLOC, cluster);
}

// The entry ends in bp_cluster_body_tree_commit_temporary, run by a background thread after any
// earlier body operation of the cluster.
ml_error_stack *bp_cluster_queue_delete_temporary_body(bp_cluster_queue_t *q, ml_log *, uint32_t cluster) {
    bp_cluster_queue_check(q);
    stat(q, STAT_Q_DELETE_TEMPORARY_BODY_TOTAL, 1);
    return queue_plain(q, BP_CLUSTER_QUEUE_TEMP_BODY_DELETE, cluster);
}

ml_error_stack *bp_cluster_queue_flush(bp_cluster_queue_t *q, ml_log *ctx) {
    bp_cluster_queue_check(q);
    ml_error_stack *err = nullptr;
    {
        Lock hold(q->mutex);
        uint64_t failed = q->headers.failed + q->bodies.failed;
        // Each failed write gets one more try, so an error returned below is fresh and not left
        // from before this call.
        uint64_t retried = retry_all(q, q->headers, "queue flush") + retry_all(q, q->bodies, "queue flush");
        ML_ASSERT(retried == failed, "Unexpected error count.");
        for (uint64_t round = 1;; round++) {
            // Watches the whole queue, so writes that others add during the wait prolong it.
            // Headers stuck behind failed bodies do not count; the error of such a body ends the
            // flush below.
            if (live_writes(q) == 0) break;
            err = threads_gone(q, "the queued writes");
            if (err != nullptr) return err;
            wait_round(q, q->done, round, "the queued writes to finish", 0);
        }
        for (SubQueue *s : {&q->headers, &q->bodies}) {
            if (s->failed == 0) continue;
            if (s->error_list.empty()) {
                ML_FAIL(s == &q->headers ? "No header error entry found." : "No body error entry found.");
                continue;
            }
            // One error stands for all. The failed entries stay queued, and the next flush tries
            // them again.
            err = ml_error_stack_copy(s->error_list.front()->error);
            break;
        }
    }
    if (err != nullptr) return err;
    // Reached only when no write has failed, and with the mutex released. Carrying out the writes
    // alone does not make them durable; this sync does.
    return flush_files(q, ctx);
}

// Waits for one cluster only, but the sync that follows covers the whole body tree and header log.
ml_error_stack *bp_cluster_queue_wait_cluster(bp_cluster_queue_t *q, ml_log *ctx, uint32_t cluster) {
    bp_cluster_queue_check(q);
    {
        Lock hold(q->mutex);
        ml_error_stack *err = wait_one(q, cluster);
        if (err != nullptr) return err;
    }
    return flush_files(q, ctx);
}

ml_error_stack *bp_cluster_queue_wait_clusters(bp_cluster_queue_t *q, ml_log *ctx, const array *clusters) {
    bp_cluster_queue_check(q);
    // The elements are read below through a uint32_t pointer, so their size must match.
    if (clusters == nullptr || array_get_element_size(clusters) != sizeof(uint32_t)) {
        ML_FAIL("Array is not an array of cluster numbers.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Array is not an array of cluster numbers.");
    }
    {
        Lock hold(q->mutex);
        // The clusters are waited for one after another, and the first error ends the call without
        // looking at the rest or syncing. On success one sync serves them all; an empty array
        // leads straight to it.
        for (uint64_t i = 0; i < array_get_length(clusters); i++) {
            ml_error_stack *err = wait_one(q, *static_cast<const uint32_t *>(array_get(clusters, i)));
            if (err != nullptr) return err;
        }
    }
    return flush_files(q, ctx);
}

// Failed writes count, since they are still queued and their data is not on disk. A read in
// progress does not.
bool bp_cluster_queue_has_writes(bp_cluster_queue_t *q, uint32_t cluster) {
    bp_cluster_queue_check(q);
    Lock hold(q->mutex);
    for (SubQueue *s : {&q->headers, &q->bodies}) {
        auto it = s->registry.find(cluster);
        if (it != s->registry.end() && !is_read_type(it->second.entry->type)) return true;
    }
    return false;
}

// Looks at the queue up to ten times, a second apart, so it can take about nine seconds. Failed
// writes are not counted, and writes added meanwhile can hide the ones that were finished.
bool bp_cluster_queue_is_progressing(bp_cluster_queue_t *q) {
    bp_cluster_queue_check(q);
    uint64_t first = 0;
    for (int look = 1; look <= 10; look++) {
        // Never blocks on the mutex. If it is busy at the first look the answer is false; at a
        // later look it is true, because first is then above 0.
        if (!ml_mutex_trylock(q->mutex)) return look == 1 ? false : first > 0;
        uint64_t count = q->headers.pending + q->headers.active + q->bodies.pending + q->bodies.active;
        ml_mutex_unlock(q->mutex);
        if (look == 1) {
            if (count == 0) return false;
            first = count;
        } else {
            if (count == 0) return true;
            // With 8 writes at the first look, 5 at the tenth count as progress, and 8 or more do
            // not.
            if (look == 10) return count < first;
        }
        struct timespec pause = {1, 0};
        // An interrupted nanosleep stores the time left in pause, so the loop sleeps only the
        // remainder.
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return false;
}

// An estimate: the charged bytes plus assumed costs for registry buckets, nodes and entries.
// Allocator overhead is not included.
uint64_t bp_cluster_queue_get_memory_usage(bp_cluster_queue_t *q) {
    bp_cluster_queue_check(q);
    Lock hold(q->mutex);
    uint64_t bytes = sizeof(bp_cluster_queue_t) + q->headers.size + q->bodies.size;
    for (SubQueue *s : {&q->headers, &q->bodies}) {
        bytes += s->registry.bucket_count() * sizeof(void *) + s->registry.size() * (sizeof(Slot) + 2 * sizeof(void *));
        bytes += s->total * sizeof(Entry);
    }
    uint64_t header_writes = q->headers.total - q->headers.reads;
    // Each header write is counted with a full batch of records, however few it holds.
    bytes += header_writes * q->batch * sizeof(bp_cluster_header_log_record_t);
    return bytes;
}

bp_cluster_body_tree_t *bp_cluster_queue_get_body_tree(bp_cluster_queue_t *q) {
    bp_cluster_queue_check(q);
    // Read without the mutex, as the tree pointer is set at creation and not changed afterwards.
    return q->tree;
}

const bp_cluster_queue_log_t *bp_cluster_queue_get_header_log(bp_cluster_queue_t *q) {
    bp_cluster_queue_check(q);
    return &q->log;
}

uint64_t bp_cluster_queue_get_size(bp_cluster_queue_t *q) {
    bp_cluster_queue_check(q);
    Lock hold(q->mutex);
    // Includes the bytes of active and failed writes, which count against the limit until they are
    // removed.
    return queued(q);
}

void bp_cluster_queue_get_counts(bp_cluster_queue_t *q, bool headers, uint64_t *pending, uint64_t *active,
                                 uint64_t *failed) {
    bp_cluster_queue_check(q);
    Lock hold(q->mutex);
    // The three numbers are taken under one hold of the mutex, so they fit together. Headers
    // waiting for their bodies appear as pending, and reads are not reported.
    const SubQueue &s = headers ? q->headers : q->bodies;
    *pending = s.pending;
    *active = s.active;
    *failed = s.failed;
}
