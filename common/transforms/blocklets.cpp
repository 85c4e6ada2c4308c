// Blocklets pipeline (see the header): the blocklets array, the counter with
// its waits, the hash threads, the background parser and the parse loop.
//
// Locks: the parse-data mutex (posting a block; the background parser holds
// it while parsing), the counter mutex (counts, idle flag and every wait),
// each hash thread's mutex (its pending count and flags), and the array's
// shared mutex (shared for appends within capacity, reads and hashing;
// exclusive for growth and clearing). The array lock is never held while
// waiting on a condition.
#include "common/transforms/blocklets.h"

#include <sched.h>
#include <string.h>

#include "common/containers/file.h"
#include "common/runtime/condition.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/mutex_shared.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/signature.h"

namespace {

// Cuts blocks of memory or a file into blocklets, records each one and hashes it, in the calling
// thread or in background threads. A blocklet takes the same path in each mode: the parsing side
// appends a record to the array, raises the parsed count, then posts the record to a hash thread
// or hashes a batch itself, which raises the hashed count. Consumers wait on the counter and then
// read the array. Records add up over successive blocks until a reset, and input bytes must stay
// in place until their blocklets are hashed.
constexpr uint32_t kArrayMagic1 = 0xD0A05B33, kArrayMagic2 = 0x6E496410;
constexpr uint32_t kArrayDead1 = 0x2F5FA4CC, kArrayDead2 = 0x91B69BEF;
constexpr uint32_t kCounterMagic1 = 0xAEBB9453, kCounterMagic2 = 0xBF375A03;
constexpr uint32_t kCounterDead1 = 0x51446BAC, kCounterDead2 = 0x40C8A5FC;
constexpr uint32_t kThreadMagic1 = 0xD1F30905, kThreadMagic2 = 0xF910CE20;
constexpr uint32_t kThreadDead1 = 0x2E0CF6FA, kThreadDead2 = 0x06EF31DF;
constexpr uint64_t kFilePiece = 1048576;

// Describes one blocklet without owning its bytes. The hash is zero until a hasher writes the
// digest through a pointer to this very field, so records must not move while a batch is being
// hashed.
struct record {
    const uint8_t *data;
    uint64_t length;
    uint64_t offset;
    uint8_t hash[BLOCKLETS_MAX_HASH_WIDTH];
};

// Growable list of records, filled by one thread at a time. The anticipated value is a length in
// bytes; divided by the mean it gives the number of blocklets to expect.
struct blocklets_array {
    uint32_t magic1;
    ml_log *log;  // the owner's, may be null
    mutex_shared *lock;
    record *records;
    uint64_t count;
    uint64_t capacity;
    uint64_t hash_width;
    uint64_t anticipated;
    uint64_t mean;
    uint32_t magic2;
};

// Progress shared by the parser, the hashers and the consumers. The counts run from the last
// reset, not per block. Idle means that the parser adds nothing at the moment; hashing may still
// be going on.
struct blocklets_counter {
    uint32_t magic1;
    uint64_t hashed;
    uint64_t parsed;
    ml_mutex *mutex;
    condition *cond;
    bool idle;
    uint32_t waiters;
    bool finishing;
    uint64_t threads;  // hash threads (0: hashing in the parsing thread)
    // The total cannot tell whether a given blocklet is hashed, because the threads do not advance
    // in step; a count per thread can.
    uint64_t *done;    // per hash thread: blocklets hashed
    uint32_t magic2;
};

// One hasher and its queue, which is no list but a position: next is the record to hash next,
// stride the distance to the one after it, and pending the number posted and not yet finished.
// Hasher 1 of 3 takes records 1, 4, 7 and so on.
struct blocklets_hash_thread {
    uint32_t magic1;
    ml_mutex *mutex;
    condition *cond;
    sg_vector_record *batch;
    uint64_t capacity;
    bool stop;
    uint64_t pending;
    uint64_t next;
    // Changed under the mutex around the wait, so a poster signals only when the thread is asleep.
    bool waiting;
    blocklets_array *array;
    blocklets_counter *counter;
    uint64_t hash_block_count;
    uint64_t stride;
    uint64_t index;
    int32_t signature_id;
    ml_thread *thread;
    uint32_t magic2;
};

// Holds a single posted block for the background parser, not a queue. The data and the boundaries
// remain the caller's arrays.
struct blocklets_parse_data {
    ml_mutex *mutex;
    condition *cond;
    ml_thread *thread;
    bool stop;
    bool pending;
    blocklets *owner;
    const uint8_t *data;
    uint64_t length;
    const uint64_t *boundaries;
    uint64_t boundary_count;
    uint64_t distance;
};

uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

// Ties the parts together. The parser is borrowed: taking the pipeline down leaves it to the
// caller.
struct blocklets {
    uint32_t magic1;
    blocklets_array *array;
    blocklet_parser *parser;
    int32_t signature_id;
    blocklets_counter *counter;
    blocklets_parse_data *parse_data;
    blocklets_hash_thread **hash_threads;
    uint64_t hash_thread_count;
    bool background_parser;
    uint64_t hash_block_count;
    uint32_t magic2;
};

namespace {

// ---- array ----------------------------------------------------------------

blocklets_array *array_create(ml_log *log, uint64_t hash_width, uint64_t mean) {
    // The growth computation divides by the mean, so 0 is reported and replaced by 1.
    if (mean == 0) {
        ML_FAIL("Mean blocklet length must not be zero.");
        mean = 1;
    }
    auto *a = static_cast<blocklets_array *>(mb_allocate(sizeof(blocklets_array)));
    memset(a, 0, sizeof(*a));
    a->lock = mutex_shared_create("Blocklets array mutex.", ML_MUTEX_NO_ORDER);
    if (a->lock == nullptr) {
        mb_free(a);
        return nullptr;
    }
    a->magic1 = kArrayMagic1;
    a->magic2 = kArrayMagic2;
    a->log = log;
    a->hash_width = hash_width;
    a->mean = mean;
    return a;
}

void array_destroy(blocklets_array *a) {
    if (a == nullptr) return;
    a->magic1 = kArrayDead1;
    a->magic2 = kArrayDead2;
    mutex_shared_destroy(a->lock);
    if (a->records != nullptr) mb_free(a->records);
    mb_free(a);
}

void array_check(const blocklets_array *a) {
    if (a == nullptr) {
        ML_FAIL("Blocklets array is NULL.");
        return;
    }
    if (a->magic1 != kArrayMagic1) ML_FAIL("Blocklets array MAG1.");
    if (a->magic2 != kArrayMagic2) ML_FAIL("Blocklets array MAG2.");
}

// Capacity floor for the records still to come (exclusive lock held).
void array_grow(blocklets_array *a) {
    // Reserves four times the number of blocklets expected at the mean length: 1 MiB at a mean of
    // 2048 gives 4 * 512 = 2048 records. Short inputs still get 1024. The room is counted from the
    // records already present, so those of earlier blocks are kept.
    uint64_t more = 4 * (a->anticipated / a->mean);
    if (more < 1024) more = 1024;
    uint64_t floor = a->count + more;
    if (floor <= a->capacity) return;
    auto *records = static_cast<record *>(mb_allocate(floor * sizeof(record)));
    if (a->count != 0) memcpy(records, a->records, a->count * sizeof(record));
    if (a->records != nullptr) mb_free(a->records);
    a->records = records;
    a->capacity = floor;
}

// Makes room before parsing starts, so that appending needs the exclusive lock only when the
// blocklets outrun the reserve.
void array_expect(blocklets_array *a, uint64_t length) {
    mutex_shared_lock(a->lock, ML_LOCK_EXCLUSIVE);
    a->anticipated = length;
    array_grow(a);
    mutex_shared_unlock(a->lock, ML_LOCK_EXCLUSIVE);
}

// Fills the next record; the caller holds the lock and has made room.
void array_put(blocklets_array *a, const uint8_t *data, uint64_t length, uint64_t offset) {
    record &r = a->records[a->count];
    r.data = data;
    r.length = length;
    r.offset = offset;
    // A slot used before a clear may still hold an old digest.
    memset(r.hash, 0, sizeof(r.hash));
    ++a->count;
}

void array_append(blocklets_array *a, const uint8_t *data, uint64_t length, uint64_t offset) {
    // Shared mode is enough for this write: one thread appends, and the hashers touch only records
    // already posted to them. Exclusive mode would have to wait for the hashers, which keep the
    // shared lock while they have work.
    mutex_shared_lock(a->lock, ML_LOCK_SHARED);
    if (a->count < a->capacity) {
        const record *before = a->records;
        array_put(a, data, length, offset);
        if (before != a->records) ML_FAIL("Blocklet array data has moved.");
        mutex_shared_unlock(a->lock, ML_LOCK_SHARED);
        return;
    }
    // The shared lock has to go first, because the exclusive one cannot be granted while this
    // thread still holds it. No other thread appends, so the array is still full once the
    // exclusive lock is held.
    mutex_shared_unlock(a->lock, ML_LOCK_SHARED);
    mutex_shared_lock(a->lock, ML_LOCK_EXCLUSIVE);
    if (a->log != nullptr)
        ML_LOG(a->log, ml_log_level::Debug,
               "Blocklets array resizing. Anticipated %lu blocklets in %lu bytes.",
               static_cast<unsigned long>(a->count), static_cast<unsigned long>(a->anticipated));
    // Growth is certain here, as count equals capacity and the new floor is at least 1024 above
    // count.
    array_grow(a);
    array_put(a, data, length, offset);
    mutex_shared_unlock(a->lock, ML_LOCK_EXCLUSIVE);
}

void array_clear(blocklets_array *a) {
    mutex_shared_lock(a->lock, ML_LOCK_EXCLUSIVE);
    // The storage and its capacity stay for the next blocks.
    a->count = 0;
    mutex_shared_unlock(a->lock, ML_LOCK_EXCLUSIVE);
}

// ---- counter --------------------------------------------------------------

blocklets_counter *counter_create(uint64_t threads) {
    auto *c = static_cast<blocklets_counter *>(mb_allocate(sizeof(blocklets_counter)));
    memset(c, 0, sizeof(*c));
    c->mutex = ml_mutex_create("Blocklets counter mutex.", false, ML_MUTEX_NO_ORDER);
    c->cond = c->mutex != nullptr ? condition_create(c->mutex) : nullptr;
    // A null condition stands for either failure, since it is not created without the mutex.
    if (c->cond == nullptr) {
        if (c->mutex != nullptr) ml_mutex_destroy(c->mutex);
        mb_free(c);
        return nullptr;
    }
    c->threads = threads;
    if (threads != 0) {
        c->done = static_cast<uint64_t *>(mb_allocate(threads * sizeof(uint64_t)));
        memset(c->done, 0, threads * sizeof(uint64_t));
    }
    // Idle from the start, so a wait before the first block returns at once instead of blocking.
    c->idle = true;
    c->magic1 = kCounterMagic1;
    c->magic2 = kCounterMagic2;
    return c;
}

void counter_destroy(blocklets_counter *c) {
    if (c == nullptr) return;
    c->magic1 = kCounterDead1;
    c->magic2 = kCounterDead2;
    condition_destroy(c->cond);
    ml_mutex_destroy(c->mutex);
    if (c->done != nullptr) mb_free(c->done);
    mb_free(c);
}

void counter_check(const blocklets_counter *c) {
    if (c == nullptr) {
        ML_FAIL("Blocklets counter is NULL.");
        return;
    }
    if (c->magic1 != kCounterMagic1) ML_FAIL("Blocklets counter MAG1.");
    if (c->magic2 != kCounterMagic2) ML_FAIL("Blocklets counter MAG2.");
}

// The caller holds the mutex and tests its own condition again after the return. The number of
// waiters changes under that mutex, which lets counter_wake leave out the broadcast when nobody
// waits.
void counter_wait(blocklets_counter *c) {
    ++c->waiters;
    condition_wait(c->cond);
    --c->waiters;
}

// Wakes all waiters because they wait for different things: a blocklet number, a digest or
// idleness.
void counter_wake(blocklets_counter *c) {
    if (c->waiters != 0) condition_broadcast(c->cond);
}

// Blocklets are numbered from 0, so number n exists once the parsed count is above n. False means
// the parser went idle without reaching it; lacking that test, a request past the last blocklet
// would wait for ever.
bool counter_wait_parsed(blocklets_counter *c, uint64_t n) {
    ml_mutex_lock(c->mutex);
    bool found = true;
    while (!(n < c->parsed)) {
        if (c->idle) {
            found = false;
            break;
        }
        counter_wait(c);
    }
    ml_mutex_unlock(c->mutex);
    return found;
}

// Counter mutex held. With hash threads blocklet n belongs to thread
// n mod T, which hashes its blocklets in order.
bool counter_is_hashed(const blocklets_counter *c, uint64_t n) {
    // With 3 threads, blocklet 7 is the third one of thread 1, after 1 and 4: 7 / 3 is 2, so
    // done[1] must be at least 3.
    if (c->threads == 0) return n < c->hashed;
    return c->done[n % c->threads] > n / c->threads;
}

// Has no way out for a blocklet that does not exist, so a caller first makes sure that n has been
// parsed.
void counter_wait_hashed(blocklets_counter *c, uint64_t n) {
    ml_mutex_lock(c->mutex);
    while (!counter_is_hashed(c, n)) counter_wait(c);
    ml_mutex_unlock(c->mutex);
}

// Waits in two steps: until the parser adds nothing more and then, unless the parser alone
// matters, until hashing has caught up. The order counts, because equal counts in the middle of a
// block do not mean that the block is finished.
void counter_wait_idle(blocklets_counter *c, bool parser_only) {
    ml_mutex_lock(c->mutex);
    while (!c->idle) counter_wait(c);
    if (!parser_only) {
        while (c->parsed != c->hashed) counter_wait(c);
        if (!c->idle || c->parsed != c->hashed) ML_FAIL("Postconditions violated.");
    }
    ml_mutex_unlock(c->mutex);
}

void counter_set_idle(blocklets_counter *c, bool idle) {
    ml_mutex_lock(c->mutex);
    c->idle = idle;
    // Going busy cannot satisfy a wait, so only the change to idle wakes anybody.
    if (idle) counter_wake(c);
    ml_mutex_unlock(c->mutex);
}

void counter_add_parsed(blocklets_counter *c) {
    ml_mutex_lock(c->mutex);
    // The counter must be made busy before the first blocklet is added, or a consumer could be
    // told that a blocklet does not exist while it is still on its way.
    if (c->idle) ML_FAIL("Incrementing parse count while parser is idle.");
    ++c->parsed;
    counter_wake(c);
    ml_mutex_unlock(c->mutex);
}

void counter_add_hashed(blocklets_counter *c, uint64_t thread, uint64_t k) {
    ml_mutex_lock(c->mutex);
    c->hashed += k;
    if (c->threads != 0) c->done[thread] += k;
    // Holds as long as a blocklet is counted as parsed before it is given to a hasher, which is
    // the order in add_blocklet.
    if (c->hashed > c->parsed) ML_FAIL("Hashed count greater than parsed count.");
    counter_wake(c);
    ml_mutex_unlock(c->mutex);
}

void counter_reset(blocklets_counter *c) {
    ml_mutex_lock(c->mutex);
    c->finishing = true;
    // Lets earlier waiters leave before the counts return to 0, since one still inside would test
    // its number against the next run. The mutex is released in each round because a woken waiter
    // needs it to get out.
    while (c->waiters != 0) {
        ml_mutex_unlock(c->mutex);
        sched_yield();
        ml_mutex_lock(c->mutex);
    }
    c->parsed = 0;
    c->hashed = 0;
    for (uint64_t i = 0; i < c->threads; ++i) c->done[i] = 0;
    c->idle = true;
    c->finishing = false;
    ml_mutex_unlock(c->mutex);
}

// ---- hashing --------------------------------------------------------------

// Hashes the unhashed blocklets in the parsing thread.
void hash_synchronously(blocklets *b) {
    blocklets_counter *c = b->counter;
    // One reading of the counts is enough: in this mode the same thread adds and hashes, so the
    // parsed count cannot move during the loop.
    ml_mutex_lock(c->mutex);
    uint64_t a = c->parsed, h = c->hashed;
    ml_mutex_unlock(c->mutex);
    if (h > a) {
        ML_FAIL("Hashed count greater than parsed count.");
        return;
    }
    // The batch array is on the stack, hence the upper limit. The block count is at least 1, as
    // creation refuses 0; with 0 the loop below would never advance.
    const uint64_t batch = min64(b->hash_block_count, BLOCKLETS_MAX_BATCH);
    sg_vector_record records[BLOCKLETS_MAX_BATCH];
    blocklets_array *arr = b->array;
    // Kept during the hashing too, because the batch points at the hash fields inside the records.
    mutex_shared_lock(arr->lock, ML_LOCK_SHARED);
    while (h < a) {
        uint64_t k = min64(batch, a - h);
        for (uint64_t i = 0; i < k; ++i) {
            record &r = arr->records[h + i];
            records[i] = {r.data, r.length, r.hash};
        }
        sg_vector(static_cast<uint32_t>(b->signature_id), records, k);
        // Counted batch by batch, so a consumer can fetch early digests while later ones are still
        // being computed.
        counter_add_hashed(c, 0, k);
        h += k;
    }
    mutex_shared_unlock(arr->lock, ML_LOCK_SHARED);
}

// Works off one thread's share: takes up to a batch from the pending count, hashes it without
// holding the thread mutex, then counts it. The array's shared lock is kept while there is work
// and given up before sleeping or ending.
void hash_thread_body(void *argument) {
    auto *t = static_cast<blocklets_hash_thread *>(argument);
    blocklets_array *arr = t->array;
    mutex_shared_lock(arr->lock, ML_LOCK_SHARED);
    for (;;) {
        ml_mutex_lock(t->mutex);
        if (t->pending == 0) {
            // Stop is obeyed only when nothing is pending, so blocklets already posted are hashed
            // before the thread ends.
            if (t->stop) {
                ml_mutex_unlock(t->mutex);
                break;
            }
            // Released before sleeping, or the parsing thread could not get the exclusive lock to
            // grow the array.
            mutex_shared_unlock(arr->lock, ML_LOCK_SHARED);
            t->waiting = true;
            condition_wait(t->cond);
            t->waiting = false;
            ml_mutex_unlock(t->mutex);
            // Taken with the thread mutex free, so posting and flushing are not held up while this
            // thread waits for a growth to finish. Work or a stop can arrive in that gap, which is
            // why both are read again below.
            mutex_shared_lock(arr->lock, ML_LOCK_SHARED);
            ml_mutex_lock(t->mutex);
            if (t->stop && t->pending == 0) {
                ml_mutex_unlock(t->mutex);
                break;
            }
        }
        // Can be less than a full batch after a flush, and 0 after a wake-up without work, which
        // simply goes round again.
        uint64_t k = min64(t->capacity, t->pending);
        ml_mutex_unlock(t->mutex);
        if (k == 0) continue;
        for (uint64_t i = 0; i < k; ++i) {
            // No thread mutex is needed: the position belongs to this thread while it has work,
            // and pending records were filled before they were posted.
            record &r = arr->records[t->next];
            t->batch[i] = {r.data, r.length, r.hash};
            t->next += t->stride;
        }
        sg_vector(static_cast<uint32_t>(t->signature_id), t->batch, k);
        // The pending count drops before the hashed count rises, so a
        // consumer that saw every blocklet hashed finds no pending work.
        ml_mutex_lock(t->mutex);
        t->pending -= k;
        ml_mutex_unlock(t->mutex);
        counter_add_hashed(t->counter, t->index, k);
    }
    mutex_shared_unlock(arr->lock, ML_LOCK_SHARED);
}

// Also takes down a half-built thread, which is why each part is tested for null. The join comes
// before the first release, because the running body still uses the mutex, the condition and the
// batch.
void hash_thread_destroy(blocklets_hash_thread *t) {
    if (t == nullptr) return;
    if (t->thread != nullptr) {
        ml_mutex_lock(t->mutex);
        // Set under the mutex, so the thread either reads it before it goes to sleep or is already
        // asleep and gets the signal.
        t->stop = true;
        condition_signal(t->cond);
        ml_mutex_unlock(t->mutex);
        ml_thread_join(t->thread);
    }
    t->magic1 = kThreadDead1;
    t->magic2 = kThreadDead2;
    if (t->cond != nullptr) condition_destroy(t->cond);
    if (t->mutex != nullptr) ml_mutex_destroy(t->mutex);
    if (t->batch != nullptr) mb_free(t->batch);
    mb_free(t);
}

blocklets_hash_thread *hash_thread_create(blocklets *b, uint64_t index) {
    auto *t = static_cast<blocklets_hash_thread *>(mb_allocate(sizeof(blocklets_hash_thread)));
    memset(t, 0, sizeof(*t));
    t->magic1 = kThreadMagic1;
    t->magic2 = kThreadMagic2;
    t->mutex = ml_mutex_create("Blocklets hash thread mutex.", false, ML_MUTEX_NO_ORDER);
    t->cond = t->mutex != nullptr ? condition_create(t->mutex) : nullptr;
    t->capacity = min64(b->hash_block_count, BLOCKLETS_MAX_BATCH);
    t->batch = static_cast<sg_vector_record *>(mb_allocate(t->capacity * sizeof(sg_vector_record)));
    // The share starts at the thread's own index and advances by the number of threads, so no two
    // threads get the same record.
    t->next = index;
    t->index = index;
    t->array = b->array;
    t->counter = b->counter;
    t->hash_block_count = b->hash_block_count;
    t->stride = b->hash_thread_count;
    t->signature_id = b->signature_id;
    // Started last, when the fields that the body reads are in place. The array, the counter and
    // the thread count are copied from the pipeline, so they have to be set there before this
    // call.
    if (t->cond != nullptr) t->thread = ml_thread_create(hash_thread_body, t, "blocklets_hasher");
    if (t->thread == nullptr) {
        hash_thread_destroy(t);
        return nullptr;
    }
    return t;
}

void hash_thread_check(const blocklets_hash_thread *t) {
    if (t == nullptr) {
        ML_FAIL("Blocklets hash thread is NULL.");
        return;
    }
    if (t->magic1 != kThreadMagic1) ML_FAIL("Blocklets hash thread MAG1.");
    if (t->magic2 != kThreadMagic2) ML_FAIL("Blocklets hash thread MAG2.");
}

// Wakes every waiting hash thread so that it hashes what it has.
void flush(blocklets *b) {
    if (b->hash_thread_count == 0) {
        hash_synchronously(b);
        return;
    }
    for (uint64_t i = 0; i < b->hash_thread_count; ++i) {
        blocklets_hash_thread *t = b->hash_threads[i];
        ml_mutex_lock(t->mutex);
        // Adding blocklets wakes a thread only when a full block is pending. With a block count of
        // 64 and 10 left over, those 10 would stay unhashed without this signal. A thread that is
        // awake finds them on its next round.
        if (t->waiting && t->pending != 0) condition_signal(t->cond);
        ml_mutex_unlock(t->mutex);
    }
}

// The order matters: the record is in the array before the parsed count shows it to consumers, and
// it is counted as parsed before a hasher can count it as hashed.
void add_blocklet(blocklets *b, const uint8_t *data, uint64_t length, uint64_t offset) {
    array_append(b->array, data, length, offset);
    counter_add_parsed(b->counter);
    if (b->hash_thread_count != 0) {
        // The counter mutex is not needed: only this thread adds.
        uint64_t n = b->array->count - 1;
        blocklets_hash_thread *t = b->hash_threads[n % b->hash_thread_count];
        ml_mutex_lock(t->mutex);
        ++t->pending;
        // The block count applies to each thread. With 3 threads and a block count of 4, the tenth
        // blocklet is the first to cause a signal here, because thread 0 then has 0, 3, 6 and 9
        // pending.
        if (t->waiting && t->pending >= t->hash_block_count) condition_signal(t->cond);
        ml_mutex_unlock(t->mutex);
    } else if (b->array->count % b->hash_block_count == 0) {
        // Hashes all that has gathered since the last time; an incomplete block at the end is left
        // to flush.
        hash_synchronously(b);
    }
}

// ---- parse loop -----------------------------------------------------------

// The first boundary v at or after index i with v - sum >= distance
// (unsigned), or count.
uint64_t next_boundary(const uint64_t *bounds, uint64_t count, uint64_t i, uint64_t sum,
                       uint64_t distance) {
    while (i < count && bounds[i] - sum < distance) ++i;
    // A boundary behind sum also ends the search, because the subtraction wraps to a very large
    // value. The parse loop finds such a case by comparing with the boundary before it.
    return i;
}

// Cuts one block, ending each blocklet at the parser's cut or at the next usable boundary,
// whichever comes first. Boundaries and recorded offsets count from the start of this block, while
// record numbers run on from earlier blocks.
void parse_loop(blocklets *b, const uint8_t *data, uint64_t length, const uint64_t *bounds,
                uint64_t count, uint64_t distance) {
    if (data == nullptr) {
        ML_FAIL("NULL input block.");
        // The counter was made busy before this call, so it has to go idle on this way out as
        // well, or the next wait would not end.
        counter_set_idle(b->counter, true);
        return;
    }
    blocklet_parser *parser = b->parser;
    const uint64_t min = blocklet_parser_get_min(parser);
    const uint64_t max = blocklet_parser_get_max(parser);
    array_expect(b->array, length);
    // A boundary too near the start of the block is passed over: with a distance of 100, one at 60
    // is skipped.
    uint64_t bi = next_boundary(bounds, count, 0, 0, distance);
    uint64_t sum = 0;
    while (sum < length) {
        const uint64_t r = length - sum;
        uint64_t len;
        if (bi < count) {
            // Does not wrap: a blocklet never goes past the current boundary, and one that reaches
            // it makes bi move on.
            const uint64_t d = bounds[bi] - sum;
            // The parser is not asked when the boundary is no further away than the minimum. With
            // a minimum of 512 and a boundary 300 bytes ahead, the blocklet is 300 bytes long. A
            // boundary beyond the block is limited to the bytes that are left.
            if (d <= min) {
                len = min64(d, r);
            } else {
                uint64_t cut = blocklet_parser_parse(parser, data + sum, r);
                // A cut below the minimum is right only when it takes all the remaining bytes.
                if (cut < min && r > cut) ML_FAIL("Blocklet too short.");
                len = min64(d, cut);
            }
        } else {
            len = blocklet_parser_parse(parser, data + sum, r);
            if (len < min && r > len) ML_FAIL("Blocklet too short.");
        }
        // A zero length would never move sum forward, so the loop is left. The blocklets added so
        // far are kept, and the code after the loop still sets idle and flushes.
        if (len == 0) {
            ML_FAIL("Blocklet length is 0.");
            break;
        }
        if (len > r) {
            ML_FAIL("Blocklet length out of bounds.");
            break;
        }
        // Reported only; the blocklet is still added.
        if (len > max) ML_FAIL("Blocklet too long.");
        const uint64_t at = sum;
        sum += len;
        // The boundary is given up once the cut lies at it or no more than distance before it.
        // With a distance of 100, a cut at 950 drops a boundary at 1000, and the search goes on
        // from the new position.
        if (bi < count && sum + distance >= bounds[bi]) {
            uint64_t v = bounds[bi];
            uint64_t nb = next_boundary(bounds, count, bi + 1, sum, distance);
            // Boundaries have to rise, since the subtraction at the top of the loop depends on it.
            // At the first one that does not, the remaining boundaries are ignored and the parser
            // alone decides.
            if (nb < count && bounds[nb] <= v) {
                ML_FAIL("Boundary offsets are not increasing.");
                nb = count;
            }
            bi = nb;
        }
        if (sum > length) ML_FAIL("Ran past end of block.");
        add_blocklet(b, data + at, len, at);
    }
    // Idle is set before the flush, so a consumer asking for a blocklet past the end gets its
    // answer without waiting for the last digests. A full wait still lasts until the hashed count
    // has caught up.
    counter_set_idle(b->counter, true);
    flush(b);
}

void background_parser_body(void *argument) {
    auto *pd = static_cast<blocklets_parse_data *>(argument);
    // Held from here on and given up only while waiting, so a new block cannot be written over one
    // that is being parsed.
    ml_mutex_lock(pd->mutex);
    for (;;) {
        while (!pd->pending && !pd->stop) condition_wait(pd->cond);
        // Looked at before the stop flag, so a block posted just before the shutdown is still
        // parsed.
        if (pd->pending) {
            parse_loop(pd->owner, pd->data, pd->length, pd->boundaries, pd->boundary_count,
                       pd->distance);
            // Cleared after the parsing, together with the pointers, so that none to the caller's
            // arrays is kept beyond the block.
            pd->pending = false;
            pd->data = nullptr;
            pd->length = 0;
            pd->boundaries = nullptr;
            pd->boundary_count = 0;
            pd->distance = 0;
            continue;
        }
        if (pd->stop) break;
    }
    ml_mutex_unlock(pd->mutex);
}

// Stops and joins the thread first, since its body sleeps on the condition and holds the mutex.
// The null tests let it clean up after a failed creation.
void parse_data_destroy(blocklets_parse_data *pd) {
    if (pd == nullptr) return;
    if (pd->thread != nullptr) {
        ml_mutex_lock(pd->mutex);
        pd->stop = true;
        condition_signal(pd->cond);
        ml_mutex_unlock(pd->mutex);
        ml_thread_join(pd->thread);
    }
    if (pd->cond != nullptr) condition_destroy(pd->cond);
    if (pd->mutex != nullptr) ml_mutex_destroy(pd->mutex);
    mb_free(pd);
}

blocklets_parse_data *parse_data_create(blocklets *b) {
    auto *pd = static_cast<blocklets_parse_data *>(mb_allocate(sizeof(blocklets_parse_data)));
    memset(pd, 0, sizeof(*pd));
    pd->owner = b;
    pd->mutex = ml_mutex_create("Blocklets parse data mutex.", false, ML_MUTEX_NO_ORDER);
    pd->cond = pd->mutex != nullptr ? condition_create(pd->mutex) : nullptr;
    bool ok = pd->cond != nullptr;
    // In modes that parse in the calling thread, the mutex and the condition exist but no thread
    // is started, and its null pointer then does not count as a failure.
    if (ok && b->background_parser) {
        pd->thread = ml_thread_create(background_parser_body, pd, "background_parser");
        ok = pd->thread != nullptr;
    }
    if (!ok) {
        parse_data_destroy(pd);
        return nullptr;
    }
    return pd;
}

// Ends the threads in the direction of the data: the background parser first, because it feeds the
// hash threads, then those, because they use the counter and the array. Works on a partly built
// pipeline too, where missing parts are null.
void free_pipeline(blocklets *b) {
    parse_data_destroy(b->parse_data);
    if (b->hash_threads != nullptr) {
        for (uint64_t i = 0; i < b->hash_thread_count; ++i) hash_thread_destroy(b->hash_threads[i]);
        mb_free(b->hash_threads);
    }
    counter_destroy(b->counter);
    array_destroy(b->array);
    b->magic1 = BLOCKLETS_DEAD1;
    b->magic2 = BLOCKLETS_DEAD2;
    mb_free(b);
}

}  // namespace

// Builds the array and the counter first, then the hash threads, which keep pointers to both, and
// the parser thread last. A failure on the way frees what exists and returns an error stack, with
// the output left null.
ml_error_stack *blocklets_create(ml_log *log, blocklet_parser *parser, int32_t signature_id,
                                 uint32_t mode, uint64_t hash_block_count,
                                 uint64_t hash_thread_count, blocklets **out) {
    *out = nullptr;
    blocklet_parser_check(parser);
    uint64_t width = sg_id_width(static_cast<uint32_t>(signature_id));
    if (width < 4) ML_FAIL("Hash width too small.");
    if (width > BLOCKLETS_MAX_HASH_WIDTH) ML_FAIL("Hash width too large.");
    if (hash_block_count == 0) ML_FAIL("Zero hash block count.");
    if (mode == BLOCKLETS_MODE_FPBH && hash_thread_count == 0) ML_FAIL("No hash threads for FPBH.");
    if (mode == BLOCKLETS_MODE_BPBH && hash_thread_count == 0) ML_FAIL("No hash threads for BPBH.");
    // The same cases were reported as misuse just above; this test makes the caller get an error
    // as well.
    if (width < 4 || width > BLOCKLETS_MAX_HASH_WIDTH || hash_block_count == 0 ||
        ((mode == BLOCKLETS_MODE_FPBH || mode == BLOCKLETS_MODE_BPBH) && hash_thread_count == 0))
        return ml_error_stack_create(ML_ERROR_INVALID, "Error creating blocklets pipeline.");
    // An unknown mode falls back to parsing and hashing in the calling thread.
    if (mode > BLOCKLETS_MODE_BPBH) mode = BLOCKLETS_MODE_SYNCHRONOUS;
    auto *b = static_cast<blocklets *>(mb_allocate(sizeof(blocklets)));
    memset(b, 0, sizeof(*b));
    b->magic1 = BLOCKLETS_MAGIC1;
    b->magic2 = BLOCKLETS_MAGIC2;
    b->parser = parser;
    b->signature_id = signature_id;
    b->hash_block_count = hash_block_count;
    b->background_parser = mode == BLOCKLETS_MODE_BACKGROUND_PARSE || mode == BLOCKLETS_MODE_BPBH;
    // Forced to 0 in modes without hash threads, whatever the caller passed, because the code
    // elsewhere takes 0 to mean hashing in the parsing thread.
    b->hash_thread_count =
        (mode == BLOCKLETS_MODE_FPBH || mode == BLOCKLETS_MODE_BPBH) ? hash_thread_count : 0;
    b->array = array_create(log, width, blocklet_parser_get_mean(parser));
    if (b->array == nullptr) {
        free_pipeline(b);
        return ml_error_stack_create(ML_ERROR_OS, "Error creating blocklet array.");
    }
    b->counter = counter_create(b->hash_thread_count);
    if (b->counter == nullptr) {
        free_pipeline(b);
        return ml_error_stack_create(ML_ERROR_OS, "Error creating blocklets counter.");
    }
    if (b->hash_thread_count != 0) {
        b->hash_threads = static_cast<blocklets_hash_thread **>(
            mb_allocate(b->hash_thread_count * sizeof(blocklets_hash_thread *)));
        // The slots must be null before the first thread is made, since a failure halfway makes
        // free_pipeline walk over all of them.
        memset(b->hash_threads, 0, b->hash_thread_count * sizeof(blocklets_hash_thread *));
        for (uint64_t i = 0; i < b->hash_thread_count; ++i) {
            b->hash_threads[i] = hash_thread_create(b, i);
            if (b->hash_threads[i] == nullptr) {
                free_pipeline(b);
                return ml_error_stack_create(ML_ERROR_OS, "Error creating blocklets hash thread.");
            }
        }
    }
    b->parse_data = parse_data_create(b);
    if (b->parse_data == nullptr) {
        free_pipeline(b);
        return ml_error_stack_create(ML_ERROR_OS, "Error creating blocklets parse thread.");
    }
    *out = b;
    return nullptr;
}

void blocklets_destroy(blocklets *b) {
    blocklets_check(b, ML_CHECK_NORMAL);
    if (b == nullptr) return;
    // Lets a posted block finish parsing and hashing, so the background threads are done with the
    // caller's data before they are ended.
    blocklets_wait_idle(b);
    free_pipeline(b);
}

// Works in three depths: quick stops after the magic numbers, normal also looks for missing parts,
// and thorough goes into the array, the counter, the parser and each hash thread. Faults go to the
// assertion report, and the caller gets no result.
void blocklets_check(const blocklets *b, uint32_t strength) {
    if (b == nullptr) {
        ML_FAIL("Blocklets is NULL.");
        return;
    }
    if (b->magic1 != BLOCKLETS_MAGIC1) {
        ML_FAIL("Blocklets MAG1.");
        return;
    }
    if (b->magic2 != BLOCKLETS_MAGIC2) {
        ML_FAIL("Blocklets MAG2.");
        return;
    }
    if (strength == ML_CHECK_QUICK) return;
    if (b->array == nullptr) ML_FAIL("Blocklets array is NULL.");
    if (b->counter == nullptr) ML_FAIL("Blocklets counter is NULL.");
    if (b->parse_data == nullptr) ML_FAIL("Blocklets parse data is NULL");
    if (strength != ML_CHECK_THOROUGH) return;
    array_check(b->array);
    counter_check(b->counter);
    blocklet_parser_check(b->parser);
    for (uint64_t i = 0; i < b->hash_thread_count; ++i) hash_thread_check(b->hash_threads[i]);
}

// With a background parser this returns once the block is posted. The data must then stay until
// the blocklets are hashed, and the boundaries until the parser is idle. Blocks do not queue up:
// the call first waits until the previous one is parsed and hashed.
void blocklets_parse(blocklets *b, const void *data, uint64_t length, const uint64_t *boundaries,
                     uint64_t boundary_count, uint64_t distance) {
    blocklets_wait_idle(b);
    // An empty block leaves the counter idle and adds no record.
    if (length == 0) return;
    // Done here and not in the background thread: a consumer that asks right after this call must
    // find the parser busy, or it would be told that its blocklet does not exist.
    counter_set_idle(b->counter, false);
    if (!b->background_parser) {
        parse_loop(b, static_cast<const uint8_t *>(data), length, boundaries, boundary_count,
                   distance);
        return;
    }
    blocklets_parse_data *pd = b->parse_data;
    ml_mutex_lock(pd->mutex);
    pd->data = static_cast<const uint8_t *>(data);
    pd->length = length;
    pd->boundaries = boundaries;
    pd->boundary_count = boundary_count;
    pd->distance = distance;
    pd->pending = true;
    condition_signal(pd->cond);
    ml_mutex_unlock(pd->mutex);
}

bool blocklets_wait_parsed(blocklets *b, uint64_t n) { return counter_wait_parsed(b->counter, n); }

// The digest is waited for only when it is asked for, so lengths are available while hashing lags
// behind. The hash buffer must have room for the signature's width in bytes.
bool blocklets_get(blocklets *b, uint64_t n, uint64_t *length, uint8_t *hash) {
    if (!counter_wait_parsed(b->counter, n)) return false;
    if (hash != nullptr) counter_wait_hashed(b->counter, n);
    blocklets_array *a = b->array;
    // Taken after the waits: held during one, it could keep the parser from growing the array, and
    // the wait would not end.
    mutex_shared_lock(a->lock, ML_LOCK_SHARED);
    const record &r = a->records[n];
    if (length != nullptr) *length = r.length;
    if (hash != nullptr) memcpy(hash, r.hash, a->hash_width);
    mutex_shared_unlock(a->lock, ML_LOCK_SHARED);
    return true;
}

// The offset counts from the start of the block for blocklets_parse and from the start of the file
// for blocklets_check_file.
bool blocklets_get_offset(blocklets *b, uint64_t n, uint64_t *offset) {
    if (!counter_wait_parsed(b->counter, n)) return false;
    blocklets_array *a = b->array;
    mutex_shared_lock(a->lock, ML_LOCK_SHARED);
    *offset = a->records[n].offset;
    mutex_shared_unlock(a->lock, ML_LOCK_SHARED);
    return true;
}

void blocklets_wait_idle(blocklets *b) { counter_wait_idle(b->counter, false); }

// Waits for the parser alone, so the count covers the whole posted block although digests may
// still be missing.
uint32_t blocklets_parsed_count(blocklets *b) {
    counter_wait_idle(b->counter, true);
    ml_mutex_lock(b->counter->mutex);
    auto n = static_cast<uint32_t>(b->counter->parsed);
    ml_mutex_unlock(b->counter->mutex);
    return n;
}

// Does not wait, so the value can be out of date as soon as it is returned.
uint64_t blocklets_hashed_count(blocklets *b) {
    ml_mutex_lock(b->counter->mutex);
    uint64_t n = b->counter->hashed;
    ml_mutex_unlock(b->counter->mutex);
    return n;
}

uint64_t blocklets_hash_width(const blocklets *b) { return b->array->hash_width; }

// Waits for all work, then takes three positions back together: each thread's next record, the
// counts and the array's length. If one were left behind, the hashers would work on records other
// than those being added.
void blocklets_reset(blocklets *b) {
    blocklets_wait_idle(b);
    for (uint64_t i = 0; i < b->hash_thread_count; ++i) {
        blocklets_hash_thread *t = b->hash_threads[i];
        ml_mutex_lock(t->mutex);
        // Holds after the wait, because a hasher lowers its pending count before it raises the
        // hashed count.
        if (t->pending != 0) ML_FAIL("Resetting hash thread which has not finished working.");
        // Thread 1 of 3 would otherwise go on from 1, 4, 7 to record 10, while the new blocklets
        // are stored from 0.
        t->next = i;
        ml_mutex_unlock(t->mutex);
    }
    counter_reset(b->counter);
    array_clear(b->array);
}

// Parses the file in the calling thread and returns when its blocklets are hashed. The records are
// added to those already there. Their data pointers refer to a buffer that is gone on return, so
// only lengths, offsets and digests can be used afterwards.
ml_error_stack *blocklets_check_file(blocklets *b, const char *path) {
    blocklets_wait_idle(b);
    ml_file_handle *f = nullptr;
    ml_error_stack *err = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
    if (err != nullptr) return err;
    blocklet_parser *parser = b->parser;
    const uint64_t min = blocklet_parser_get_min(parser);
    const uint64_t max = blocklet_parser_get_max(parser);
    // Leaves room for at least 1 MiB of new data behind a rest that is shorter than max.
    const uint64_t size = max + kFilePiece;
    auto *buffer = static_cast<uint8_t *>(mb_allocate(size));
    uint64_t start = 0, end = 0;  // unparsed rest: buffer[start .. end)
    uint64_t offset = 0;          // file offset of buffer[start]
    bool exhausted = false;
    counter_set_idle(b->counter, false);
    for (;;) {
        // The parser should see max bytes, or all that the file still has, at each cut. With
        // fewer, a cut could depend on where a read happened to end.
        if (end - start < max && !exhausted) {
            // The buffer is about to be shifted, so the records that point into it have to be
            // hashed first. Flush hands over the incomplete batches, and the full wait can return
            // only with the counter idle.
            counter_set_idle(b->counter, true);
            flush(b);
            counter_wait_idle(b->counter, false);
            memmove(buffer, buffer + start, end - start);
            end -= start;
            start = 0;
            int64_t got = 0;
            err = file_read(f, buffer + end, size - end, &got);
            if (err != nullptr) break;
            // A short read is not taken for the end of the file; only a read that brings nothing
            // is.
            if (got <= 0) exhausted = true;
            end += got > 0 ? static_cast<uint64_t>(got) : 0;
            array_expect(b->array, end);
            // Busy again before the next blocklet is added, as counter_add_parsed requires.
            counter_set_idle(b->counter, false);
            continue;
        }
        const uint64_t r = end - start;
        if (r == 0) break;
        uint64_t len = blocklet_parser_parse(parser, buffer + start, r);
        if (len == 0) {
            ML_FAIL("blocklet_length==0.");
            break;
        }
        // A length below the minimum is right only for the last blocklet, which takes all that is
        // left.
        if (len >= min) {
            if (len > r) {
                ML_FAIL("Blocklet base.");
                break;
            }
        } else {
            if (len != r) ML_FAIL("Blocklet too short.");
            if (len > r) {
                ML_FAIL("Blocklet base.");
                break;
            }
        }
        if (len > max) ML_FAIL("Blocklet too long.");
        // The start position returns to 0 at each refill while offset keeps counting, so the
        // record gets its place in the file.
        add_blocklet(b, buffer + start, len, offset);
        start += len;
        offset += len;
    }
    // The first error is kept, so a failed close does not hide a failed read.
    err = ml_error_stack_keep_first(err, file_close(f));
    // The same sequence as before a refill. Here it protects the buffer from being freed while
    // hash threads still read from it.
    counter_set_idle(b->counter, true);
    flush(b);
    counter_wait_idle(b->counter, false);
    mb_free(buffer);
    return err;
}
