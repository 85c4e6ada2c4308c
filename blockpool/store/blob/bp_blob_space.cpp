// BLOB space (see the header file): the tag table and record pool under the
// space mutex, the Read/Write/Delete protocol on each record's tag lock, and
// the Delete wait in bounded steps that gives up on termination.
#include "blockpool/store/blob/bp_blob_space.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_misc.h"
#include "common/containers/hash_table.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/object_pool.h"

namespace {

// Keeps one shared record for each tag in use, so threads that name the same tag meet at the same
// lock and counters. Taking a reference finds or draws a record under the space mutex, locking
// then works on that record, and dropping the last reference returns it to the pool. A caller has
// to hold a reference from before it locks until after it unlocks, because unlocking still touches
// the record's counters. A Delete becomes possible when the requests reach the reference count, so
// both taking and dropping references bear on waiting Deletes. Those waiters sleep on the record's
// condition for at most the step below before they look again.
constexpr uint64_t DELETE_WAIT_STEP_MS = 100;
// The largest int32_t. An increment that would reach it is taken back, so the highest count that
// stays is 2147483646.
constexpr int32_t COUNTER_LIMIT = 0x7FFFFFFF;

// Two digits for each byte, so a 16-byte tag gives 32 characters. The size passed on includes the
// string's own terminator slot, and an empty input skips the call.
std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(2 * n, '0');
    if (n > 0) misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    return s;
}

// The value-initialising new leaves every counter at 0. The condition is not set up here, since it
// has to be bound to a space mutex; add_record does that.
bp_blob_space_record_t *make_record() {
    auto *r = new bp_blob_space_record_t();
    r->magic1 = BP_BLOB_SPACE_RECORD_MAGIC1;
    r->magic2 = BP_BLOB_SPACE_RECORD_MAGIC2;
    if (!mutex_shared_initialise(&r->tag_lock, "BLOB tag shared mutex", 10)) {
        delete r;
        return nullptr;
    }
    return r;
}

// Takes only a fully set up record, as both the condition and the tag lock are finalised. The
// record must already be out of use, because nothing here looks at its counts.
void free_record(bp_blob_space_record_t *r) {
    condition_finalise(&r->wake);
    mutex_shared_finalise(&r->tag_lock);
    r->magic1 = BP_BLOB_SPACE_RECORD_DEAD1;
    r->magic2 = BP_BLOB_SPACE_RECORD_DEAD2;
    delete r;
}

// With the space mutex held: adds a record (bound to the space mutex).
bp_blob_space_record_t *add_record(bp_blob_space_t *s) {
    bp_blob_space_record_t *r = make_record();
    if (r == nullptr) return nullptr;
    // The record joins the list only after both the condition and the lock are set up. Failures
    // are undone by hand here, so bp_blob_space_destroy meets complete records only.
    if (!condition_initialise(&r->wake, &s->mutex)) {
        mutex_shared_finalise(&r->tag_lock);
        delete r;
        return nullptr;
    }
    // This list is what frees the record in the end. Putting it into the pool or straight into use
    // is left to the caller.
    s->records->push_back(r);
    return r;
}

// With the space mutex held.
void signal_if_deletable(bp_blob_space_record_t *r) {
    int32_t d = r->delete_requests.load();
    // With 3 references and 2 requests nobody is woken; once a drop brings the references to 2,
    // everyone is. It is a broadcast because each waiting Delete meets the condition at the same
    // moment, and the tag lock then picks one.
    if (d > 0 && uint32_t(d) >= r->references) condition_broadcast(&r->wake);
}

// Called before the tag lock is tried or waited for, so lock_count covers waiting threads as well
// as holders. Each success needs one uncount_lock, whether the lock is later released, refused or
// given up.
bool count_lock(bp_blob_space_record_t *r) {
    if (r->lock_count.fetch_add(1) + 1 >= COUNTER_LIMIT) {
        r->lock_count.fetch_sub(1);
        ML_FAIL("Too many locks on blob tag.");
        return false;
    }
    return true;
}

void uncount_lock(bp_blob_space_record_t *r) {
    if (r->lock_count.fetch_sub(1) - 1 < 0) ML_FAIL("BLOB tag lock count under run.");
}

// The request must be counted before the caller compares requests with references, since the
// caller's own reference is among those that have to be matched.
bool add_delete_request(bp_blob_space_record_t *r) {
    if (r->delete_requests.fetch_add(1) + 1 >= COUNTER_LIMIT) {
        r->delete_requests.fetch_sub(1);
        ML_FAIL("Too many delete requests.");
        return false;
    }
    return true;
}

// Common entry test of the lock functions and the drop. A null tag or null record gives false; a
// wrong magic is reported but does not change the result.
bool checked(const bp_blob_space_t *s, const bp_blob_space_record_t *r, const uint8_t *tag) {
    bp_blob_space_check(s);
    bp_blob_space_record_check(r);
    if (tag == nullptr) {
        ML_FAIL("NULL BLOB tag.");
        return false;
    }
    return r != nullptr;
}

}  // namespace

void bp_blob_lock_type_check(uint32_t type) {
    if (type > BP_BLOB_LOCK_DELETE) ML_FAIL("Unknown BLOB lock type %d.", static_cast<int>(type));
}

const char *bp_blob_lock_type_name(uint32_t type) {
    // Indexed by the enum value, so the order here must follow bp_blob_lock_type.
    static const char *const names[] = {"Unlocked", "Read", "Write", "Delete"};
    if (type > BP_BLOB_LOCK_DELETE) {
        ML_FAIL("Unknown BLOB lock type %d.", static_cast<int>(type));
        return "";
    }
    return names[type];
}

bool bp_blob_lock_type_is_locked(bp_blob_lock_type type) {
    bp_blob_lock_type_check(type);
    return type != BP_BLOB_LOCK_UNLOCKED;
}

void bp_blob_space_check(const bp_blob_space_t *s) {
    // The chain reports just the first problem found, and the null test has to come first because
    // the others read the object.
    if (s == nullptr) ML_FAIL("NULL BLOB space object.");
    else if (s->magic1 != BP_BLOB_SPACE_MAGIC1) ML_FAIL("BLOB space magic 1.");
    else if (s->magic2 != BP_BLOB_SPACE_MAGIC2) ML_FAIL("BLOB space magic 2.");
}

void bp_blob_space_record_check(const bp_blob_space_record_t *r) {
    if (r == nullptr) ML_FAIL("NULL BLOB record object.");
    else if (r->magic1 != BP_BLOB_SPACE_RECORD_MAGIC1) ML_FAIL("BLOB record magic 1.");
    else if (r->magic2 != BP_BLOB_SPACE_RECORD_MAGIC2) ML_FAIL("BLOB record magic 2.");
}

bp_blob_space_t *bp_blob_space_create(uint64_t record_count, uint64_t tag_width) {
    // 32 is the widest tag accepted, and a wider one is refused before anything is allocated.
    if (tag_width > 32) {
        ML_FAIL("BLOB tag width is too long.");
        return nullptr;
    }
    auto *s = new bp_blob_space_t();
    s->magic1 = BP_BLOB_SPACE_MAGIC1;
    s->magic2 = BP_BLOB_SPACE_MAGIC2;
    ml_mutex_initialise(&s->mutex, "BLOB space mutex", ML_MUTEX_NO_ORDER);
    s->tag_width = tag_width;
    // The containers get at least 1 for their sizes, while s->tag_width keeps the value given. The
    // table's value is a record pointer, hence the pointer-sized entries.
    s->tags = hash_table_create(HASH_TABLE_LINEAR, record_count > 0 ? record_count : 1, tag_width > 0 ? tag_width : 1,
                                sizeof(void *));
    s->pool = object_pool_create(record_count > 0 ? record_count : 1);
    s->records = new std::vector<bp_blob_space_record_t *>();
    for (uint64_t i = 0; i < record_count; i++) {
        bp_blob_space_record_t *r = add_record(s);
        if (r == nullptr) {
            // The space is already complete enough for destroy here: the records made so far are
            // in the list, and the one that failed has freed itself.
            bp_blob_space_destroy(s);
            return nullptr;
        }
        object_pool_put_object(s->pool, r);
    }
    return s;
}

// Takes no lock, so no other thread may still be using the space. Null is accepted and ignored.
void bp_blob_space_destroy(bp_blob_space_t *s) {
    if (s == nullptr) return;
    bp_blob_space_check(s);
    uint64_t referenced = hash_table_get_count(s->tags);
    if (referenced != 0)
        ML_FAIL("Destroying BLOB space with %lu referenced records.", static_cast<unsigned long>(referenced));
    // Drawing the records only empties the pool. They are freed through the records list, which
    // also holds those still referenced, so each is freed once.
    while (object_pool_count(s->pool) > 0) {
        void *r = nullptr;
        object_pool_get_object(s->pool, &r);
    }
    // The records go before the space mutex is finalised, because their conditions are bound to
    // it.
    for (bp_blob_space_record_t *r : *s->records) free_record(r);
    delete s->records;
    object_pool_destroy(s->pool);
    hash_table_destroy(s->tags);
    ml_mutex_finalise(&s->mutex);
    s->magic1 = BP_BLOB_SPACE_DEAD1;
    s->magic2 = BP_BLOB_SPACE_DEAD2;
    delete s;
}

bp_blob_space_record_t *bp_blob_space_take_reference(bp_blob_space_t *s, const uint8_t *tag) {
    bp_blob_space_check(s);
    if (tag == nullptr) {
        ML_FAIL("NULL BLOB tag.");
        return nullptr;
    }
    ml_mutex_lock(&s->mutex);
    bp_blob_space_record_t *r = nullptr;
    void *found = hash_table_find(s->tags, tag);
    if (found != nullptr) {
        // The table hands back the address of its stored value, which is itself a pointer, so the
        // record address is copied out of it.
        memcpy(&r, found, sizeof(r));
        if (r->references == 0xFFFFFFFFu) {
            ml_mutex_unlock(&s->mutex);
            ML_FAIL("Too many references on BLOB tag %s.", hex(tag, s->tag_width).c_str());
            return r;
        }
        r->references++;
    } else {
        if (object_pool_count(s->pool) > 0) {
            void *p = nullptr;
            object_pool_get_object(s->pool, &p);
            r = static_cast<bp_blob_space_record_t *>(p);
        } else {
            // Every record in use: one more (waiting could deadlock a thread
            // that already holds references).
            r = add_record(s);
            if (r == nullptr) {
                ml_mutex_unlock(&s->mutex);
                ML_FAIL("Pool is empty.");
                return nullptr;
            }
        }
        // A record from the pool still carries the generation of its previous tag, so the state is
        // reset before the table makes it findable. The generation therefore restarts at 0
        // whenever a tag comes back into use.
        r->references = 1;
        r->delete_requests = 0;
        r->lock_count = 0;
        r->generation = 0;
        hash_table_put(s->tags, tag, &r);
    }
    s->take_requests++;
    ml_mutex_unlock(&s->mutex);
    return r;
}

// The tag must be the one the record was taken under, since the last drop removes the table entry
// by tag and not by record.
void bp_blob_space_drop_reference(bp_blob_space_t *s, bp_blob_space_record_t *r, const uint8_t *tag) {
    if (!checked(s, r, tag)) return;
    ml_mutex_lock(&s->mutex);
    if (r->references == 0) {
        ml_mutex_unlock(&s->mutex);
        ML_FAIL("Referenced tag has 0 volatile reference count.");
        return;
    }
    r->references--;
    if (r->references == 0) {
        if (r->lock_count.load() != 0) ML_FAIL("BLOB tag became unreferenced, but still has locked/locking threads.");
        if (r->delete_requests.load() != 0)
            ML_FAIL("BLOB tag became unreferenced, with thread performing delete operation.");
        // Removal and return to the pool happen in one hold of the mutex, so a concurrent take
        // finds either the live entry or a free record, never a record that is both.
        hash_table_remove(s->tags, tag);
        object_pool_put_object(s->pool, r);
    } else {
        // One reference fewer may be what a Delete waits for: with 2 references and 1 request,
        // this drop makes it 1 against 1.
        signal_if_deletable(r);
    }
    s->drop_requests++;
    ml_mutex_unlock(&s->mutex);
}

// Adds no reference. The result stays bound to this tag only while somebody holds a reference,
// because after the last drop the record may serve another tag.
bp_blob_space_record_t *bp_blob_space_find_reference(bp_blob_space_t *s, const uint8_t *tag) {
    bp_blob_space_check(s);
    if (tag == nullptr) {
        ML_FAIL("NULL BLOB tag.");
        return nullptr;
    }
    ml_mutex_lock(&s->mutex);
    bp_blob_space_record_t *r = nullptr;
    void *found = hash_table_find(s->tags, tag);
    if (found != nullptr) memcpy(&r, found, sizeof(r));
    ml_mutex_unlock(&s->mutex);
    return r;
}

ml_error_stack *bp_blob_space_lock(bp_blob_space_t *s, bp_blob_space_record_t *r, const uint8_t *tag,
                                   bp_blob_lock_type type) {
    if (!checked(s, r, tag)) return nullptr;
    bp_blob_lock_type_check(type);
    if (type == BP_BLOB_LOCK_UNLOCKED) {
        ML_FAIL("Invalid lock type %d.", static_cast<int>(type));
        return nullptr;
    }
    // Counted before any waiting, so a drop of the last reference can report threads that are
    // still queued for the lock.
    if (!count_lock(r)) return nullptr;
    if (type == BP_BLOB_LOCK_READ) {
        mutex_shared_lock(&r->tag_lock, ML_LOCK_SHARED);
        return nullptr;
    }
    if (type == BP_BLOB_LOCK_WRITE) {
        mutex_shared_lock(&r->tag_lock, ML_LOCK_EXCLUSIVE);
        return nullptr;
    }
    if (!add_delete_request(r)) {
        uncount_lock(r);
        return nullptr;
    }
    for (;;) {
        ml_mutex_lock(&s->mutex);
        signal_if_deletable(r);  // this request may be the one the others wait for
        ml_error_stack *stop = nullptr;
        // References change only under the space mutex, so the comparison holds until the trylock
        // below. Termination is looked at before each wait, so a request made earlier ends the
        // loop without sleeping.
        while (uint32_t(r->delete_requests.load()) < r->references) {
            stop = bp_check_terminated();
            if (stop != nullptr) break;
            condition_timed_wait(&r->wake, DELETE_WAIT_STEP_MS);
        }
        // Only tried, since waiting here would keep the space mutex: a Read holder that then took
        // another reference would block on it and never release its lock.
        bool locked = stop == nullptr && mutex_shared_trylock(&r->tag_lock, ML_LOCK_EXCLUSIVE);
        if (stop == nullptr && !locked) stop = bp_check_terminated();
        if (stop != nullptr) {
            // Both counts are taken back before returning, so the caller must not unlock after an
            // error. The error stack passes to the caller.
            r->delete_requests.fetch_sub(1);
            uncount_lock(r);
            ml_mutex_unlock(&s->mutex);
            ml_error_stack_push(stop, "Gave up waiting to delete BLOB %s.", hex(tag, s->tag_width).c_str());
            return stop;
        }
        ml_mutex_unlock(&s->mutex);
        if (locked) return nullptr;
        // Someone holds Read or Write: wait a step for it to go.
        ml_mutex_lock(&s->mutex);
        // After this wait the loop starts over with the reference count, since new references may
        // have been taken meanwhile. A broadcast missed between the two holds of the mutex costs
        // at most one step.
        condition_timed_wait(&r->wake, DELETE_WAIT_STEP_MS);
        ml_mutex_unlock(&s->mutex);
    }
}

bool bp_blob_space_try_lock(bp_blob_space_t *s, bp_blob_space_record_t *r, const uint8_t *tag,
                            bp_blob_lock_type type) {
    if (!checked(s, r, tag)) return false;
    bp_blob_lock_type_check(type);
    if (type == BP_BLOB_LOCK_UNLOCKED) {
        ML_FAIL("Invalid lock type %d.", static_cast<int>(type));
        return false;
    }
    if (!count_lock(r)) return false;
    bool locked = false;
    if (type == BP_BLOB_LOCK_READ) {
        locked = mutex_shared_trylock(&r->tag_lock, ML_LOCK_SHARED);
    } else if (type == BP_BLOB_LOCK_WRITE) {
        locked = mutex_shared_trylock(&r->tag_lock, ML_LOCK_EXCLUSIVE);
    } else {
        ml_mutex_lock(&s->mutex);
        // With 2 references and no other request, this makes 1 against 2, so the tag lock is not
        // even tried and the request is withdrawn. On success the request stays counted until
        // unlock.
        if (add_delete_request(r)) {
            if (uint32_t(r->delete_requests.load()) >= r->references)
                locked = mutex_shared_trylock(&r->tag_lock, ML_LOCK_EXCLUSIVE);
            if (!locked) r->delete_requests.fetch_sub(1);
        }
        ml_mutex_unlock(&s->mutex);
    }
    if (!locked) uncount_lock(r);
    return locked;
}

// The type must be the one the lock was taken with, as it selects the mode to release and whether
// a Delete request is withdrawn.
void bp_blob_space_unlock(bp_blob_space_t *s, bp_blob_space_record_t *r, const uint8_t *tag,
                          bp_blob_lock_type type) {
    if (!checked(s, r, tag)) return;
    bp_blob_lock_type_check(type);
    switch (type) {
        case BP_BLOB_LOCK_READ: mutex_shared_unlock(&r->tag_lock, ML_LOCK_SHARED); break;
        case BP_BLOB_LOCK_WRITE: mutex_shared_unlock(&r->tag_lock, ML_LOCK_EXCLUSIVE); break;
        case BP_BLOB_LOCK_DELETE:
            mutex_shared_unlock(&r->tag_lock, ML_LOCK_EXCLUSIVE);
            if (r->delete_requests.fetch_sub(1) - 1 < 0) ML_FAIL("Delete reference becomes negative.");
            break;
        default: ML_FAIL("Can not unlock %d.", static_cast<int>(type)); return;
    }
    uncount_lock(r);
    // Waiters for the tag lock itself (a Delete behind a Read) wake too. A
    // Delete request counts itself before it tries the tag lock, and this
    // release comes before the test, so one of the two sees the other; the
    // Delete wait is in bounded steps besides.
    if (r->delete_requests.load() > 0) {
        ml_mutex_lock(&s->mutex);
        condition_broadcast(&r->wake);
        ml_mutex_unlock(&s->mutex);
    }
}

ml_error_stack *bp_blob_space_relabel(bp_blob_space_t *s, bp_blob_space_record_t *old_record,
                                      const uint8_t *old_tag, bp_blob_space_record_t *new_record,
                                      const uint8_t *new_tag, bp_blob_lock_type type) {
    // Both tags are tested before the old lock is released, so a null new tag leaves that lock in
    // place.
    if (old_tag == nullptr) {
        ML_FAIL("NULL old BLOB tag.");
        return nullptr;
    }
    if (new_tag == nullptr) {
        ML_FAIL("NULL new BLOB tag.");
        return nullptr;
    }
    // The move is not atomic: between the two calls neither lock is held. If the Delete wait on
    // the new tag gives up, the old lock is gone already.
    bp_blob_space_unlock(s, old_record, old_tag, type);
    return bp_blob_space_lock(s, new_record, new_tag, type);
}

int32_t bp_blob_space_record_bump_generation(bp_blob_space_record_t *r) {
    bp_blob_space_record_check(r);
    // The addition is atomic, so concurrent callers get different values; the first bump after a
    // fresh take gives 1.
    return r->generation.fetch_add(1) + 1;
}

int32_t bp_blob_space_record_get_generation(const bp_blob_space_record_t *r) {
    bp_blob_space_record_check(r);
    return r->generation.load();
}

void bp_blob_space_trace_lock(bp_blob_space_t *, const uint8_t *, bp_blob_lock_type) {}

uint64_t bp_blob_space_get_free_count(bp_blob_space_t *s) {
    bp_blob_space_check(s);
    ml_mutex_lock(&s->mutex);
    uint64_t n = object_pool_count(s->pool);
    ml_mutex_unlock(&s->mutex);
    return n;
}

void bp_blob_space_dump(bp_blob_space_t *s, o_stream *stream) {
    bp_blob_space_check(s);
    // Held through the whole printout so the totals and the list describe one moment; takes and
    // drops in other threads wait until it ends.
    ml_mutex_lock(&s->mutex);
    os_printf(stream,
              "Total Volatile Reference Take Requests:  %lu\nTotal Volatile Referenced Drop Requests: %lu\n"
              "Current Number of Referenced Tags:       %lu\nCurrent Number of Free Records:          %lu\n",
              static_cast<unsigned long>(s->take_requests), static_cast<unsigned long>(s->drop_requests),
              static_cast<unsigned long>(hash_table_get_count(s->tags)),
              static_cast<unsigned long>(object_pool_count(s->pool)));
    os_write_str(stream, "\nBLOB Space Referenced Tags: \n");
    uint64_t index = 0;
    hash_table_iterate_first(s->tags, &index);
    void *value = nullptr;
    // The index is the cursor between calls, a null key ends the walk, and value is set to the
    // stored pointer's slot.
    while (const void *key = hash_table_iterate_next(s->tags, &index, &value)) {
        bp_blob_space_record_t *r = nullptr;
        memcpy(&r, value, sizeof(r));
        os_printf(stream, "Tag %s Volatile Reference Count: %10u\n",
                  hex(static_cast<const uint8_t *>(key), s->tag_width).c_str(), r->references);
    }
    os_write_str(stream, "\n");
    ml_mutex_unlock(&s->mutex);
}
