// Integrity tracking: the unclean-shutdown decision at open, the suspect
// clusters from the master journal, the integrity tag of this open, and
// mark-clean after a complete verification.
#include "blockpool/core/bp_integrity.h"

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/mutex_shared.h"

ml_error_stack *bp_integrity_create(bp_master_journal_t *master, ml_log *log, bp_statistics_t *statistics,
                                    bp_states_t *states, const char *states_path, bool unclean,
                                    bp_integrity_t **out) {
    *out = nullptr;
    mutex_shared *mutex = nullptr;
    if (ml_error_stack *e = bp_wrap_shared_mutex_create(&mutex, "integrity mutex", BP_INTEGRITY_MUTEX_LEVEL))
        return e;
    auto *g = new bp_integrity_t{};
    g->magic1 = BP_INTEGRITY_MAGIC1;
    g->magic2 = BP_INTEGRITY_MAGIC2;
    g->mutex = mutex;
    g->states = states;
    g->master = master;
    bool counts_unclean = unclean;
    if (unclean) {
        if (statistics != nullptr) bp_statistics_add(statistics, log, BP_STAT_UNCLEAN_SHUTDOWN_COUNT, 1);
        bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
        if (log) ML_LOG(log, ml_log_level::Warning, "The Blockpool was uncleanly shut down.");
    } else if (bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN) == 1) {
        if (log)
            ML_LOG(log, ml_log_level::Warning,
                   "The Blockpool has been shut down uncleanly in the past and verify has not yet\ncompleted.");
        counts_unclean = true;
    }
    g->tag = uint32_t(bp_states_get(states, BP_STATES_INTEGRITY_TAG));
    if (master != nullptr && bp_master_journal_is_damaged(master)) {
        g->checking = 1;
        g->all_clusters = 1;
    } else if (counts_unclean || (master != nullptr && !bp_master_journal_is_clean(master))) {
        g->checking = 1;
        std::vector<uint32_t> open = master != nullptr ? bp_master_journal_open_clusters(master)
                                                       : std::vector<uint32_t>{};
        std::sort(open.begin(), open.end());
        open.erase(std::unique(open.begin(), open.end()), open.end());
        if (!open.empty()) g->suspects = new std::vector<uint32_t>(std::move(open));
    }
    if (g->checking) {
        g->tag += 1;
        bp_states_set(states, BP_STATES_INTEGRITY_TAG, int64_t(g->tag));
    }
    // The new tag and the unclean flag reach the disk before any cluster can
    // be stamped with the tag: a crash of this open never lets the next one
    // reuse it.
    // A clean open changed neither, so on a full disk (or a disk that
    // failed the write) it goes on without the write: the file already
    // holds the tag in use. An open that checks goes on without it too,
    // with the tag marked unsaved: its pool opens read-only, so no cluster
    // is ever stamped with it, and the next open finds the pool as unclean
    // as this one did.
    if (states_path != nullptr) {
        if (ml_error_stack *e = bp_states_write(states, statistics, log, states_path, false)) {
            const int32_t code = ml_error_stack_code(e);
            if (code != BP_ERROR_DISK_FULL && code != BP_ERROR_IO) {
                bp_integrity_destroy(g);
                return e;
            }
            const bool checks = g->checking != 0 || unclean;
            if (checks) g->unsaved = 1;
            if (checks) g->unsaved_code = code;
            if (log)
                ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                    checks ? "The integrity tag of the recovery could not be written (no room on the "
                                             "disk, or the disk failed)."
                                           : "The states could not be rewritten at open (no room on the disk, or the "
                                             "disk failed); the file holds them.");
            ml_error_stack_destroy(e);
        }
    }
    *out = g;
    return nullptr;
}

void bp_integrity_check(const bp_integrity_t *g) {
    ML_ASSERT(g != nullptr, "bp_integrity_check: Integrity is NULL.");
    if (g == nullptr) return;
    ML_ASSERT(g->magic1 == BP_INTEGRITY_MAGIC1, "bp_integrity_check: Integrity MAG1.");
    ML_ASSERT(g->magic2 == BP_INTEGRITY_MAGIC2, "bp_integrity_check: Integrity MAG2.");
    ML_ASSERT(!g->all_clusters || g->checking, "Can not check all clusters without enabling checking.");
    ML_ASSERT(!g->all_clusters || g->suspects == nullptr, "Cluster array must be NULL if checking all clusters.");
}

bool bp_integrity_is_unclean(const bp_integrity_t *g) {
    bp_integrity_check(g);
    return g->checking != 0;
}

bool bp_integrity_checks_all(const bp_integrity_t *g) {
    bp_integrity_check(g);
    return g->all_clusters != 0;
}

bool bp_integrity_tag_is_unsaved(const bp_integrity_t *g) {
    bp_integrity_check(g);
    return g->unsaved != 0;
}

int32_t bp_integrity_unsaved_code(const bp_integrity_t *g) {
    bp_integrity_check(g);
    return g->unsaved_code;
}

uint32_t bp_integrity_get_tag(const bp_integrity_t *g) {
    bp_integrity_check(g);
    return g->tag;
}

std::vector<uint32_t> bp_integrity_get_suspects(bp_integrity_t *g) {
    bp_integrity_check(g);
    mutex_shared_hold lock(g->mutex, ML_LOCK_SHARED);
    return g->suspects != nullptr ? *g->suspects : std::vector<uint32_t>{};
}

bool bp_integrity_cluster_needs_check(bp_integrity_t *g, uint32_t cluster, uint32_t stored_tag) {
    bp_integrity_check(g);
    if (!g->checking) return false;
    if (g->all_clusters) return stored_tag != g->tag;
    mutex_shared_hold lock(g->mutex, ML_LOCK_SHARED);
    if (g->suspects == nullptr || !std::binary_search(g->suspects->begin(), g->suspects->end(), cluster))
        return false;
    return stored_tag != g->tag;
}

void bp_integrity_clear_suspects(bp_integrity_t *g) {
    bp_integrity_check(g);
    mutex_shared_hold lock(g->mutex, ML_LOCK_EXCLUSIVE);
    delete g->suspects;
    g->suspects = nullptr;
    g->all_clusters = 0;
}

ml_error_stack *bp_integrity_mark_clean(bp_integrity_t *g, ml_log *log) {
    bp_integrity_check(g);
    if (g->master != nullptr)
        if (ml_error_stack *e = bp_master_journal_clear(g->master, log)) return e;
    bp_states_set(g->states, BP_STATES_UNCLEAN_SHUTDOWN, 0);
    bp_integrity_clear_suspects(g);
    g->checking = 0;
    return nullptr;
}

void bp_integrity_destroy(bp_integrity_t *g) {
    if (g == nullptr) return;
    bp_integrity_check(g);
    delete g->suspects;
    mutex_shared_destroy(g->mutex);
    g->magic1 = BP_INTEGRITY_DEAD1;
    g->magic2 = BP_INTEGRITY_DEAD2;
    delete g;
}
