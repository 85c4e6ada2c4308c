// Cluster pool: an object pool of idle cluster objects with the counts that
// keep idle = total - outstanding. Objects are made outside the mutex only
// at creation; afterwards every change of the counts happens under it.
#include "blockpool/store/cluster/bp_cluster_pool.h"

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/object_pool.h"

namespace {
// Lends cluster objects out and takes them back, making new ones when no idle object is left. Get
// moves an object from the object pool to the caller and put brings it back, while total and
// outstanding record the split under one mutex. All the clusters share one set of spare body
// buffers, so a body destroyed on put can serve a later cluster. Resize changes total through idle
// objects alone, and destroy expects every cluster to have been returned.
constexpr uint32_t POOL_MUTEX_LEVEL = 31;
}  // namespace

struct bp_cluster_pool_t {
    uint32_t magic1 = BP_CLUSTER_POOL_MAGIC1;
    ml_mutex *mutex = nullptr;
    const bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    object_pool *objects = nullptr;
    uint64_t total = 0;
    uint64_t outstanding = 0;
    uint64_t memory_per_cluster = 0;
    bp_cluster_spares_t *spares = nullptr;  // bodies of the pool's clusters, reused
    uint32_t magic2 = BP_CLUSTER_POOL_MAGIC2;
};

namespace {

using Lock = ml_mutex_hold;

// Spare bodies kept for new clusters: enough for a few channels filling at
// once while the bodies they filled before are being written.
constexpr uint32_t SPARE_BODIES = 4;

// The number 0 and the incomplete state are placeholders: bp_cluster_pool_get resets the object to
// its real number before handing it out.
bp_cluster_t *make(bp_cluster_pool_t *p) {
    bp_cluster_t *c = bp_cluster_create(0, false, p->settings, p->states);
    bp_cluster_set_spares(c, p->spares);
    return c;
}

// Takes no lock and leaves total alone, so the caller sees to both. The caller must also make sure
// that at least n objects are idle, because the object taken out is not tested.
void destroy_idle(bp_cluster_pool_t *p, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        void *o = nullptr;
        object_pool_get_object(p->objects, &o);
        bp_cluster_destroy(static_cast<bp_cluster_t *>(o));
    }
}

void free_pool(bp_cluster_pool_t *p) {
    destroy_idle(p, object_pool_count(p->objects));
    object_pool_destroy(p->objects);
    // Closed after the idle clusters are gone, as they were made with these spares. A body
    // detached earlier may still be in use here; it is freed, not kept, when it is destroyed
    // later.
    bp_cluster_spares_close(p->spares);
    if (p->mutex != nullptr) ml_mutex_destroy(p->mutex);
    p->magic1 = BP_CLUSTER_POOL_DEAD1;
    p->magic2 = BP_CLUSTER_POOL_DEAD2;
    delete p;
}

}  // namespace

void bp_cluster_pool_check(const bp_cluster_pool_t *p, uint32_t strength) {
    if (p == nullptr) {
        ML_FAIL("Cluster pool is NULL.");
        return;
    }
    if (p->magic1 != BP_CLUSTER_POOL_MAGIC1) ML_FAIL("Cluster pool MAG1.");
    if (p->magic2 != BP_CLUSTER_POOL_MAGIC2) ML_FAIL("Cluster pool MAG2.");
    // Only this exact value asks for the count check; any other strength stops at the magics. The
    // check takes the mutex itself, so it belongs outside a locked section. With 10 clusters in
    // total and 8 handed out, it expects 2 idle.
    if (strength == BP_CLUSTER_POOL_CHECK_FULL) {
        Lock l(p->mutex);
        uint64_t idle = object_pool_count(p->objects);
        if (idle != p->total - p->outstanding)
            ML_FAIL("Object pool count is %lu, we expected %lu.", static_cast<unsigned long>(idle),
                    static_cast<unsigned long>(p->total - p->outstanding));
    }
}

ml_error_stack *bp_cluster_pool_create(const bp_settings_t *settings, bp_states_t *states, uint64_t count,
                                       ml_log *log, bp_cluster_pool_t **out) {
    *out = nullptr;
    auto *p = new bp_cluster_pool_t();
    p->settings = settings;
    p->states = states;
    p->memory_per_cluster = bp_cluster_get_memory_size(settings, states);
    // The spares are limited both in number and in bytes, the byte limit being four bodies of the
    // size the settings give.
    p->spares = bp_cluster_spares_create(SPARE_BODIES, SPARE_BODIES * bp_cluster_body_size(settings));
    ml_error_stack *e = bp_wrap_mutex_create(&p->mutex, POOL_MUTEX_LEVEL, "Cluster pool mutex.");
    if (e == nullptr) {
        p->objects = object_pool_create(count);
        ml_progress *progress = bp_progress_create(log, "Creating cluster pool", count, nullptr);
        bp_progress_start(progress);
        // No lock is needed because no other thread knows the pool yet. Total rises with each
        // object put in, so a cancel after the third leaves three idle objects for free_pool to
        // destroy.
        for (uint64_t i = 0; i < count && e == nullptr; i++) {
            object_pool_put_object(p->objects, make(p));
            p->total++;
            e = bp_progress_update_and_check_cancel(progress, i + 1);
        }
        bp_progress_finish(progress, e);
        bp_progress_destroy(progress);
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error creating cluster pool.");
        free_pool(p);
        return e;
    }
    *out = p;
    return nullptr;
}

bp_cluster_t *bp_cluster_pool_get(bp_cluster_pool_t *p, uint32_t cluster, bool complete) {
    bp_cluster_pool_check(p, ML_CHECK_QUICK);
    bp_cluster_t *c = nullptr;
    {
        Lock l(p->mutex);
        if (object_pool_count(p->objects) > 0) {
            void *o = nullptr;
            object_pool_get_object(p->objects, &o);
            c = static_cast<bp_cluster_t *>(o);
        } else {
            // With nothing idle the pool grows by one. Total is raised before outstanding, so
            // going from 10 of 10 handed out to 11 of 11 passes the check below.
            c = make(p);
            p->total++;
        }
        p->outstanding++;
        if (p->outstanding > p->total) ML_FAIL("Outstanding clusters outnumber total clusters.");
    }
    // Runs after the mutex is released: the object has left the object pool, so only this caller
    // holds it.
    bp_cluster_reset(c, cluster, complete);
    return c;
}

void bp_cluster_pool_put(bp_cluster_pool_t *p, bp_cluster_t *c) {
    bp_cluster_pool_check(p, ML_CHECK_QUICK);
    bp_cluster_check(c, ML_CHECK_QUICK);
    // The body goes before the object becomes idle, and outside the pool mutex. Detach returns
    // null when the body was taken earlier, for example for a write.
    if (bp_cluster_is_complete(c)) {
        bp_cluster_body_t *body = bp_cluster_detach_body(c);
        if (body != nullptr) bp_cluster_body_destroy(body);
    }
    Lock l(p->mutex);
    // Lowering a count of 0 would wrap the unsigned value, so the put is refused before anything
    // changes.
    if (p->outstanding == 0) {
        ML_FAIL("No clusters are outstanding.");
        return;
    }
    // From here another thread can get the cluster as soon as the mutex is released, so the caller
    // must not use it again.
    object_pool_put_object(p->objects, c);
    p->outstanding--;
}

// The count covers clusters handed out as well as idle ones. Growing adds only the difference, and
// an equal count changes nothing.
ml_error_stack *bp_cluster_pool_resize(bp_cluster_pool_t *p, uint64_t count) {
    bp_cluster_pool_check(p, ML_CHECK_QUICK);
    Lock l(p->mutex);
    if (count > p->total) {
        for (uint64_t i = p->total; i < count; i++) object_pool_put_object(p->objects, make(p));
        p->total = count;
    } else if (count < p->total) {
        // Only idle objects can be destroyed. With 10 in total and 8 out, a resize to 5 has to
        // drop 5 but finds 2 idle, so it returns an error with the pool unchanged.
        uint64_t shrink = p->total - count, idle = object_pool_count(p->objects);
        if (idle < shrink) {
            ml_error_stack *e = ml_error_stack_create(
                BP_ERROR_INTERNAL, "Need to shrink the cluster pool by %lu clusters, but only %lu clusters are in its object pool.",
                static_cast<unsigned long>(shrink), static_cast<unsigned long>(idle));
            ml_error_stack_push(e, "Error shrinking cluster pool.");
            return e;
        }
        destroy_idle(p, shrink);
        p->total = count;
    }
    if (p->total != count) ML_FAIL("Must either return an error stack or have the expected size.");
    return nullptr;
}

// Needs no pool mutex, since the spares pointer stays the same from creation until the pool is
// freed.
uint32_t bp_cluster_pool_get_spare_bodies(bp_cluster_pool_t *p) { return bp_cluster_spares_get_count(p->spares); }

uint64_t bp_cluster_pool_get_count(bp_cluster_pool_t *p) {
    Lock l(p->mutex);
    return p->total;
}

uint64_t bp_cluster_pool_get_outstanding(bp_cluster_pool_t *p) {
    Lock l(p->mutex);
    return p->outstanding;
}

// Clusters handed out count too, each at the size computed once at creation. No term is added for
// the spare buffers.
uint64_t bp_cluster_pool_get_memory_size(bp_cluster_pool_t *p) {
    Lock l(p->mutex);
    return object_pool_memory_size(p->objects) + p->total * p->memory_per_cluster + sizeof(*p);
}

void bp_cluster_pool_destroy(bp_cluster_pool_t *p, ml_log *log) {
    bp_cluster_pool_check(p, ML_CHECK_QUICK);
    if (p->outstanding != 0) {
        ML_FAIL("There are outstanding clusters.");
        return;
    }
    ml_progress *progress = bp_progress_create(log, "Destroying cluster pool", p->total, nullptr);
    bp_progress_start(progress);
    uint64_t n = object_pool_count(p->objects);
    for (uint64_t i = 0; i < n; i++) {
        // Going one at a time lets the progress advance per cluster. Total is not lowered, and
        // free_pool afterwards finds no idle object left.
        destroy_idle(p, 1);
        bp_progress_update(progress, i + 1);
    }
    bp_progress_finish(progress, nullptr);
    bp_progress_destroy(progress);
    free_pool(p);
}
