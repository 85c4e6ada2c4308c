// Cluster creator: the counts of existing clusters and the highest number,
// the gap set of free numbers below the highest, and the making of new
// clusters. A new cluster is refused before anything changes (limit, body
// directories), so a refusal leaves the creator as it was.
#include "blockpool/store/cluster/bp_cluster_creator.h"

#include <unordered_set>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"

namespace {
// Gives out cluster numbers and keeps the count, the highest number and the gaps in step under one
// mutex. A caller asks bp_cluster_creator_new_cluster for a number of its choice: the number is
// tested, body directories are made, the counts move, and the cluster comes from the pool already
// marked modified. bp_cluster_creator_discard takes such a cluster back and frees its number for
// another try. The settings, body tree and pool are borrowed; the mutex and the gap set belong to
// the creator.
constexpr uint32_t CREATOR_MUTEX_LEVEL = 26;
constexpr uint32_t STAT_HIGHEST_CLUSTER_NUMBER = 590;
}  // namespace

struct bp_cluster_creator_t {
    uint32_t magic1 = BP_CLUSTER_CREATOR_MAGIC1;
    const bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_body_tree_t *body_tree = nullptr;
    bp_cluster_pool_t *pool = nullptr;
    ml_mutex *mutex = nullptr;
    uint32_t count = 0;
    uint32_t highest = 0;
    uint32_t max_cluster_count = 0xFFFFFFFFu;
    std::unordered_set<uint32_t> gaps;
    uint32_t magic2 = BP_CLUSTER_CREATOR_MAGIC2;
};

namespace {
using Lock = ml_mutex_hold;

// The caller must hold the mutex. With highest 5 and gaps {3}, numbers 3 and 6 are new while 4 is
// taken.
bool is_new_locked(const bp_cluster_creator_t *c, uint32_t n) { return n > c->highest || c->gaps.count(n) != 0; }
}  // namespace

void bp_cluster_creator_check(const bp_cluster_creator_t *c) {
    if (c == nullptr) {
        ML_FAIL("Cluster creator is NULL.");
        return;
    }
    if (c->magic1 != BP_CLUSTER_CREATOR_MAGIC1) ML_FAIL("Cluster creator MAG1.");
    if (c->magic2 != BP_CLUSTER_CREATOR_MAGIC2) ML_FAIL("Cluster creator MAG2.");
}

ml_error_stack *bp_cluster_creator_create(const bp_settings_t *settings, bp_states_t *states,
                                          bp_statistics_t *statistics, ml_log *log, bp_cluster_header_log_t *header_log,
                                          bp_cluster_body_tree_t *body_tree, bp_cluster_pool_t *pool,
                                          bp_cluster_creator_t **out) {
    *out = nullptr;
    auto *c = new bp_cluster_creator_t();
    ml_error_stack *e = bp_wrap_mutex_create(&c->mutex, CREATOR_MUTEX_LEVEL, "cluster creator mutex");
    if (e != nullptr) {
        delete c;
        return e;
    }
    c->settings = settings;
    c->states = states;
    c->statistics = statistics;
    c->body_tree = body_tree;
    c->pool = pool;
    if (header_log != nullptr) {
        c->count = bp_cluster_header_log_get_cluster_count(header_log);
        c->highest = bp_cluster_header_log_get_highest_cluster(header_log);
    }
    int64_t m = bp_settings_get_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT);
    // A negative or too large setting becomes the full 32-bit range: -1 gives 0xFFFFFFFF, which no
    // uint32_t number can exceed.
    c->max_cluster_count = m < 0 || m > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(m);
    if (statistics != nullptr) bp_statistics_set(statistics, log, STAT_HIGHEST_CLUSTER_NUMBER, c->count);
    *out = c;
    return nullptr;
}

bool bp_cluster_creator_is_new(bp_cluster_creator_t *c, uint32_t n) {
    bp_cluster_creator_check(c);
    Lock l(c->mutex);
    return is_new_locked(c, n);
}

ml_error_stack *bp_cluster_creator_new_cluster(bp_cluster_creator_t *c, ml_log *log, uint32_t n, bp_cluster_t **out) {
    bp_cluster_creator_check(c);
    *out = nullptr;
    Lock l(c->mutex);
    if (n == 0 || !is_new_locked(c, n)) {
        ML_FAIL("Cluster is not new.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Cluster is not new.");
    }
    // The limit applies to the number, not to the count: with a maximum of 10, number 11 is
    // refused even when only three clusters exist.
    if (n > c->max_cluster_count) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_FULL, "Reached maximum number of clusters.");
        ml_error_stack_push(e, "Blockpool is full.");
        return e;
    }
    // This is the last step that can return an error, so it comes before the counts move and
    // nothing in the creator has to be undone.
    if (c->body_tree != nullptr) {
        ml_error_stack *e = bp_cluster_body_tree_make_directories(c->body_tree, log, n);
        if (e != nullptr) return e;
    }
    if (n > c->highest) {
        // Skipped numbers become gaps: going from highest 3 to n = 6 adds 4 and 5.
        for (uint32_t g = c->highest + 1; g < n; g++) c->gaps.insert(g);
        c->highest = n;
        if (c->statistics != nullptr) bp_statistics_set(c->statistics, log, STAT_HIGHEST_CLUSTER_NUMBER, n);
    }
    bp_cluster_t *cluster = bp_cluster_pool_get(c->pool, n, true);
    bp_cluster_set_modified(cluster, BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY);
    c->count++;
    // Has no effect when n was above the old highest, because the loop above stops short of n.
    c->gaps.erase(n);
    *out = cluster;
    return nullptr;
}

// The highest stays put even when the discarded cluster held it, so its number counts as new again
// through the gap set alone.
void bp_cluster_creator_discard(bp_cluster_creator_t *c, bp_cluster_t *cluster) {
    bp_cluster_creator_check(c);
    {
        Lock l(c->mutex);
        c->gaps.insert(bp_cluster_get_number(cluster));
        c->count--;
    }
    // The number was read before this call hands the cluster back, and the creator mutex is
    // already released here.
    bp_cluster_pool_put(c->pool, cluster);
}

uint32_t bp_cluster_creator_get_count(bp_cluster_creator_t *c) {
    Lock l(c->mutex);
    return c->count;
}

uint32_t bp_cluster_creator_get_highest(bp_cluster_creator_t *c) {
    Lock l(c->mutex);
    return c->highest;
}

void bp_cluster_creator_destroy(bp_cluster_creator_t *c) {
    bp_cluster_creator_check(c);
    ml_mutex_destroy(c->mutex);
    // The dead marks make bp_cluster_creator_check fail on a stale pointer for as long as the
    // memory still holds them.
    c->magic1 = BP_CLUSTER_CREATOR_DEAD1;
    c->magic2 = BP_CLUSTER_CREATOR_DEAD2;
    delete c;
}
