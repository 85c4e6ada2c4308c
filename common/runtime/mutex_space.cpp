// Mutex spaces: per-key lock records found through a table under a shared
// main lock, recycled through an object pool by a periodic sweep.
#include "common/runtime/mutex_space.h"

#include <string.h>

#include "common/containers/hash_table.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_lock_rank.h"
#include "common/runtime/object_pool.h"
#include "common/runtime/rope.h"

namespace {

// Gives each key its own lock by way of counted records. Locking, trying and unlocking all go
// through `find_record`, which looks the key up under the main lock and adds a reference before
// letting go; the key's own lock is then taken with the main lock free. A successful lock keeps
// its reference, a failed try drops it, and an unlock drops two: the lock's and that of its own
// look-up. Unlocks are counted, and when the count reaches the period, `sweep` moves unreferenced
// records from the table to the pool, where `find_record` takes them up again for other keys.
constexpr uint64_t kSpare = 100;

// Returns a record with no references, or NULL with nothing left allocated. The lock inside is
// made without an order level because the space applies its own rank, with the key, when a key is
// locked.
mutex_space_record *make_record(mutex_space *s) {
    auto *r = static_cast<mutex_space_record *>(mb_try_allocate(sizeof(mutex_space_record)));
    if (r == nullptr) return nullptr;
    r->magic = MUTEX_SPACE_RECORD_MAGIC;
    ml_atomic32_init(&r->references, 0);
    if (s->kind == MUTEX_SPACE_SHARED) {
        r->lock = mutex_shared_create(rope_cstr(s->record_name), ML_MUTEX_NO_ORDER);
    } else {
        r->lock = ml_mutex_create(rope_cstr(s->record_name), false, ML_MUTEX_NO_ORDER);
    }
    if (r->lock == nullptr) {
        mb_free(r);
        return nullptr;
    }
    return r;
}

// The record must be out of use. `lock` is an untyped pointer, so the space's kind alone decides
// which destroy function fits it; the kind must therefore never change after creation.
void destroy_record(mutex_space *s, mutex_space_record *r) {
    if (s->kind == MUTEX_SPACE_SHARED) {
        mutex_shared_destroy(static_cast<mutex_shared *>(r->lock));
    } else {
        ml_mutex_destroy(static_cast<ml_mutex *>(r->lock));
    }
    r->magic = MUTEX_SPACE_RECORD_DEAD;
    mb_free(r);
}

bool record_ok(const mutex_space_record *r) {
    if (r == nullptr || r->magic != MUTEX_SPACE_RECORD_MAGIC) {
        ML_FAIL("Mutex space record mag1.");
        return false;
    }
    return true;
}

// Table values are read by copy, whatever the key length.
mutex_space_record *record_at(const void *value) {
    mutex_space_record *r;
    memcpy(&r, value, sizeof(r));
    return r;
}

// The caller holds the main lock in either mode, or the table could change during the look-up.
mutex_space_record *stored(const mutex_space *s, const void *key) {
    const void *slot = hash_table_find(s->table, key);
    return slot ? record_at(slot) : nullptr;
}

// Finds or makes the key's record and adds one reference to it.
mutex_space_record *find_record(mutex_space *s, const void *key) {
    // The reference is added before the main lock is released. A sweep needs that lock
    // exclusively, so it cannot see a count of 0 and recycle the record between the look-up and
    // the addition.
    mutex_shared_lock(&s->main, ML_LOCK_SHARED);
    mutex_space_record *r = stored(s, key);
    if (r != nullptr) ml_atomic32_add(&r->references, 1);
    mutex_shared_unlock(&s->main, ML_LOCK_SHARED);
    if (r != nullptr) return r;

    mutex_shared_lock(&s->main, ML_LOCK_EXCLUSIVE);
    // Looks again because the main lock was free for a moment, and another thread may have entered
    // the same key meanwhile. Without this, two threads could end up with different records for
    // one key.
    r = stored(s, key);
    if (r != nullptr) {
        ml_atomic32_add(&r->references, 1);
    } else {
        // An empty pool is no error: a new record is made, so the space can grow past the number
        // it was created with.
        if (object_pool_count(s->pool) > 0) {
            void *idle = nullptr;
            object_pool_get_object(s->pool, &idle);
            r = static_cast<mutex_space_record *>(idle);
            if (ml_atomic32_get(&r->references) != 0) {
                ML_FAIL("Mutex from pool has non-zero refcount.");
            }
        } else {
            r = make_record(s);
            if (r == nullptr) ML_FAIL("Could not create mutex record.");
        }
        if (r != nullptr) {
            // The one reference belongs to the caller. It is set before the main lock is released,
            // so a sweep cannot take the new entry away first.
            ml_atomic32_set(&r->references, 1);
            if (hash_table_put(s->table, key, &r)) ML_FAIL("Mutex already present.");
        }
    }
    mutex_shared_unlock(&s->main, ML_LOCK_EXCLUSIVE);
    return r;
}

// May block, so it is called without the main lock; otherwise a wait for one key would hold up
// look-ups of others. The caller's reference keeps the record in the table during the wait.
void lock_record(mutex_space *s, mutex_space_record *r, int32_t mode) {
    if (s->kind == MUTEX_SPACE_SHARED) {
        mutex_shared_lock(static_cast<mutex_shared *>(r->lock), mode);
    } else {
        ml_mutex_lock(static_cast<ml_mutex *>(r->lock));
    }
}

ml::LockRank rank_of(const mutex_space *s) {
    return {s->rank, rope_cstr(s->rank_name), ml::LockRankRule::ascending};
}

ml::LockRankKey rank_key(const mutex_space *s, const void *key) {
    // Integers need their own order. On a little-endian machine 256 is stored as 00 01 00 00 and 1
    // as 01 00 00 00, so comparing bytes would put 256 below 1. The copy also allows a key pointer
    // that is not aligned.
    if (s->key_length == 4) {
        uint32_t n;
        memcpy(&n, key, 4);
        return ml::lock_rank_key(uint64_t{n});
    }
    if (s->key_length == 8) {
        uint64_t n;
        memcpy(&n, key, 8);
        return ml::lock_rank_key(n);
    }
    return ml::lock_rank_key(std::string_view(static_cast<const char *>(key), s->key_length));
}

void sweep(mutex_space *s) {
    // Exclusive mode keeps `find_record` out for the whole walk, so a count read as 0 stays 0
    // until the record is in the pool. The caller must not hold the main lock.
    mutex_shared_lock(&s->main, ML_LOCK_EXCLUSIVE);
    uint64_t index = 0;
    hash_table_iterate_first(s->table, &index);
    for (;;) {
        void *value = nullptr;
        const void *key = hash_table_iterate_next(s->table, &index, &value);
        if (key == nullptr) break;
        if (value == nullptr) {
            ML_FAIL("Value not found.");
            break;
        }
        mutex_space_record *r = record_at(value);
        // A count above 0 means that a thread holds the key, waits for it or is about to try it.
        if (ml_atomic32_get(&r->references) != 0) continue;
        // The key bytes live in the table: copy them before removal.
        uint8_t copy[256];
        uint8_t *k = s->key_length <= sizeof(copy)
                         ? copy
                         : static_cast<uint8_t *>(mb_allocate(s->key_length));
        memcpy(k, key, s->key_length);
        bool removed = hash_table_remove_iterating(s->table, k, &index);
        if (k != copy) mb_free(k);
        if (!removed) {
            ML_FAIL("Key not removed.");
            continue;
        }
        object_pool_put_object(s->pool, r);
    }
    // Unlocks counted while the sweep ran are forgotten here as well; the period is a trigger for
    // tidying, not an exact tally.
    ml_atomic32_set(&s->unlocks, 0);
    mutex_shared_unlock(&s->main, ML_LOCK_EXCLUSIVE);
}

}  // namespace

bool mutex_space_check(const mutex_space *space) {
    if (space == nullptr) {
        ML_FAIL("NULL.");
        return false;
    }
    if (space->magic1 != MUTEX_SPACE_MAGIC1) {
        ML_FAIL("Magic1.");
        return false;
    }
    if (space->magic2 != MUTEX_SPACE_MAGIC2) {
        ML_FAIL("Magic2.");
        return false;
    }
    return true;
}

mutex_space *mutex_space_create(const char *name, uint64_t key_length, uint64_t expected_keys,
                                uint32_t level, uint8_t kind) {
    if (kind > MUTEX_SPACE_SHARED) {
        ML_FAIL("Unknown mutex space kind.");
        return nullptr;
    }
    if (key_length < 4) {
        ML_FAIL("Lockname_size must be at least 4.");
        return nullptr;
    }
    auto *s = static_cast<mutex_space *>(mb_allocate(sizeof(mutex_space)));
    s->magic1 = MUTEX_SPACE_MAGIC1;
    s->key_length = key_length;
    s->level = level;
    s->main_name = rope_create_printf("%s main mutex", name);
    s->record_name = rope_create_printf("%s mutex space shared mutex", name);
    s->table = hash_table_create(HASH_TABLE_LINEAR, expected_keys ? expected_keys : 1, key_length,
                                 sizeof(mutex_space_record *));
    ml_atomic32_init(&s->unlocks, 0);
    s->sweep_period = MUTEX_SPACE_SWEEP_PERIOD;
    s->pool = object_pool_create(expected_keys + kSpare);
    s->kind = kind;
    s->rank = ml::lock_rank_of_level(level);
    s->rank_name = rope_create_printf("%s", name);
    // Set before the steps that can fail, because the failure path calls `mutex_space_destroy`,
    // which does nothing unless both marks are right.
    s->magic2 = MUTEX_SPACE_MAGIC2;
    bool ok = mutex_shared_initialise(&s->main, rope_cstr(s->main_name), ML_MUTEX_NO_ORDER);
    if (!ok) {
        // Tells `mutex_space_destroy` that the main lock was not set up and must not be finalised.
        s->main.magic1 = 0;
    }
    // Fills the pool in advance: 20 expected keys give 120 records. If one cannot be made, those
    // already in the pool are released by the destroy call below.
    for (uint64_t i = 0; ok && i < expected_keys + kSpare; ++i) {
        mutex_space_record *r = make_record(s);
        if (r == nullptr) {
            ok = false;
            break;
        }
        object_pool_put_object(s->pool, r);
    }
    if (!ok) {
        mutex_space_destroy(s);
        return nullptr;
    }
    return s;
}

// No other thread may be using the space, since nothing is locked here. A record is either in the
// table or in the pool, so the two loops together reach each one once.
void mutex_space_destroy(mutex_space *space) {
    if (!mutex_space_check(space)) return;
    space->magic1 = MUTEX_SPACE_DEAD1;
    space->magic2 = MUTEX_SPACE_DEAD2;
    if (space->main.magic1 == MUTEX_SHARED_MAGIC1) mutex_shared_finalise(&space->main);
    uint64_t index = 0;
    hash_table_iterate_first(space->table, &index);
    void *value = nullptr;
    while (hash_table_iterate_next(space->table, &index, &value) != nullptr) {
        destroy_record(space, record_at(value));
    }
    while (object_pool_count(space->pool) > 0) {
        void *idle = nullptr;
        object_pool_get_object(space->pool, &idle);
        auto *r = static_cast<mutex_space_record *>(idle);
        if (ml_atomic32_get(&r->references) != 0) ML_FAIL("Mutex from pool has non-zero refcount.");
        destroy_record(space, r);
    }
    hash_table_destroy(space->table);
    object_pool_destroy(space->pool);
    // The names go after the locks, because a shared mutex keeps a pointer to its name without
    // owning it.
    rope_destroy(space->main_name);
    rope_destroy(space->record_name);
    rope_destroy(space->rank_name);
    mb_free(space);
}

void mutex_space_reserve(mutex_space *space, uint64_t n) {
    if (!mutex_space_check(space)) return;
    // The pool is changed under the exclusive main lock here, as in `find_record` and `sweep`.
    mutex_shared_lock(&space->main, ML_LOCK_EXCLUSIVE);
    for (uint64_t i = 0; i < n; ++i) {
        mutex_space_record *r = make_record(space);
        if (r == nullptr) {
            ML_FAIL("Could not create mutex record.");
            break;
        }
        object_pool_put_object(space->pool, r);
    }
    mutex_shared_unlock(&space->main, ML_LOCK_EXCLUSIVE);
}

void mutex_space_lock(mutex_space *space, int32_t mode, const void *key) {
    if (!mutex_space_check(space)) return;
    mutex_space_record *r = find_record(space, key);
    // A NULL record was already reported by `find_record`, so it returns before `record_ok` can
    // report it again.
    if (r == nullptr || !record_ok(r)) return;
    if constexpr (ml::kLockRankChecked) {
        if (space->rank != ml::kLockRankNone) {
            ml::LockRankKey k = rank_key(space, key);
            // The rank step comes before the call that may block. `mutex_space_trylock` does not
            // wait, so it notes the rank only once the lock is taken.
            ml::lock_rank_acquire(r->lock, rank_of(space), &k);
        }
    }
    lock_record(space, r, mode);
}

bool mutex_space_trylock(mutex_space *space, int32_t mode, const void *key) {
    if (!mutex_space_check(space)) return false;
    mutex_space_record *r = find_record(space, key);
    if (r == nullptr || !record_ok(r)) return false;
    bool taken = space->kind == MUTEX_SPACE_SHARED
                     ? mutex_shared_trylock(static_cast<mutex_shared *>(r->lock), mode)
                     : ml_mutex_trylock(static_cast<ml_mutex *>(r->lock));
    // Gives back the look-up's reference; on success it stays until the unlock.
    if (!taken) ml_atomic32_dec(&r->references);
    if constexpr (ml::kLockRankChecked) {
        if (taken && space->rank != ml::kLockRankNone) {
            ml::LockRankKey k = rank_key(space, key);
            ml::lock_rank_note(r->lock, rank_of(space), &k);
        }
    }
    return taken;
}

void mutex_space_unlock(mutex_space *space, int32_t mode, const void *key) {
    if (!mutex_space_check(space)) return;
    mutex_space_record *r = find_record(space, key);
    if (r == nullptr || !record_ok(r)) return;
    if (space->rank != ml::kLockRankNone) ml::lock_rank_release(r->lock);
    if (space->kind == MUTEX_SPACE_SHARED) {
        mutex_shared_unlock(static_cast<mutex_shared *>(r->lock), mode);
    } else {
        ml_mutex_unlock(static_cast<ml_mutex *>(r->lock));
    }
    // Adding 0xFFFFFFFE wraps to a subtraction of 2. A sole holder has 1, the look-up above makes
    // it 2, and this leaves 0; with one waiter it goes 2, 3, 1. It follows the release of the
    // lock, and `r` must not be used afterwards, as a sweep may recycle it.
    ml_atomic32_add(&r->references, ~uint32_t{0} - 1);  // minus 2
    // Tests for at least the period, since several threads can pass it before one of them resets
    // the count. Each then sweeps in turn, and a later sweep simply finds fewer idle records.
    if (ml_atomic32_add_fetch(&space->unlocks, 1) >= space->sweep_period) sweep(space);
}

void mutex_space_assert_locked(const mutex_space *, int32_t, const void *) {}
