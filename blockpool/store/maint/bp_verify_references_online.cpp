// Online reference-count verification (see the header file): the start with
// its preparation of clusters and BLOBs, the work item's run (one batch of
// marked BLOBs) and its finish. The record's mutex guards the counters, the
// cluster bitmap, the error slot and the outcome flags, and is held only
// briefly; a second mutex guards the shared BLOB iterator alone (its step
// waits for the next BLOB's lock, so it is taken with nothing else held).
// Each run call has a cluster view of its own.
#include "blockpool/store/maint/bp_verify_references_online.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_clusters.h"
#include "blockpool/store/base/bp_work_entry_common.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

// Not ranked: held across store operations (grants of the access mutex,
// check-outs, tag locks) while taken under others (the work queue's); its
// place in the order is not settled.
constexpr uint32_t RECORD_MUTEX_LEVEL = ML_MUTEX_NO_ORDER;
// This flag marks single blocklet slots, while the next constant is tested on a whole cluster. The
// code here sets only the slot flag and reads only the cluster flag.
constexpr uint32_t BLOCKLET_RCVOL = BP_CLUSTER_BLOCKLET_RCVOL;
constexpr uint8_t CLUSTER_FLAG_RCVOL = 64;

// A macro rather than a function, so that file, function and line in the log are those of the
// place that logs.
#define RCVOL_LOG(log, level, ...) ml_log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// The two texts are logged by finish when the job leaves the phase short of Idle; which one is
// used depends on the phase still standing.
constexpr const char *RESUME_REBUILDING =
    "RCVOL has not completed rebuilding reference counts. It can be resumed using \"blockpool verify "
    "+Dblocklet_references_online +R\".";
constexpr const char *RESUME_VERIFYING =
    "RCVOL has not completed verifying the cluster table. It can be resumed using \"blockpool verify "
    "+Dblocklet_references_online +R\" or by performing a cluster table verify.";

// State of one queued job, shared by its run calls. The start allocates it and hands it to the
// work queue, and finish deletes it together with the iterator, mutexes, progress and access lock
// it holds.
struct Record {
    // The two magic numbers bracket the structure. Finish overwrites both before the delete, so
    // check stops on a stale or overwritten handle instead of working with it.
    uint32_t magic1 = BP_VERIFY_REFERENCES_ONLINE_MAGIC1;
    bp_verify_references_online_context_t context{};
    bp_access_lock_t *lock = nullptr;  // shared write, verify: the record's transaction
    bp_statistics_t *statistics = nullptr;
    // Counts the BLOBs taken from the iterator, a BLOB whose rebuild failed included, because run
    // counts it before the rebuild.
    uint64_t done = 0;
    // The number of BLOBs in the whole tree, not just the marked ones. A resumed job can therefore
    // reach its end with done well below total.
    uint64_t total = 0;
    bp_blob_tree_iterator_t *blobs = nullptr;
    // Guards only the iterator, whose step waits for a BLOB's lock: it is
    // never taken while a BLOB lock or the record's mutex is held.
    ml_mutex *walk_mutex = nullptr;
    ml_mutex *mutex = nullptr;
    std::vector<uint8_t> bitmap;  // bit n - 1: cluster n is being rebuilt
    // The first error of the job, owned by the record. Once it is set, the run calls stop taking
    // BLOBs and finish leaves out the cluster table verify.
    ml_error_stack *error = nullptr;
    // How many BLOBs one run call takes at most. The start replaces the default with the setting.
    uint64_t batch = 100;
    ml_progress *progress = nullptr;
    // Run and finish ignore the log passed to them and write to this one, so it must stay valid
    // until finish has returned.
    ml_log *log = nullptr;
    // True when the reference counting setting is 1: rows then add up. Otherwise a referenced slot
    // simply gets the count 1, however many rows name it.
    bool increment = true;
    uint32_t tenure = UINT32_MAX;
    // Outcome, under the mutex: a run met the end of the marked BLOBs; BLOBs
    // that kept their mark; a run found the phase at "Verifying cluster
    // table" (the finish then runs that verify).
    bool walked = false;
    uint64_t kept = 0;
    bool verify_due = false;
    uint32_t magic2 = BP_VERIFY_REFERENCES_ONLINE_MAGIC2;
};

// Guards the entry of run, work_units and finish. The bitmap test holds even for a pool without
// clusters, because the start allocates at least one byte.
void check(const Record *r) {
    ML_ASSERT(r != nullptr, "NULL context.");
    ML_ASSERT(r->magic1 == BP_VERIFY_REFERENCES_ONLINE_MAGIC1 && r->magic2 == BP_VERIFY_REFERENCES_ONLINE_MAGIC2,
              "Invalid magic.");
    ML_ASSERT(r->blobs != nullptr, "NULL blob iterator member.");
    ML_ASSERT(r->mutex != nullptr, "NULL mutex member.");
    ML_ASSERT(!r->bitmap.empty(), "NULL verify bitmap member.");
    ML_ASSERT(r->log != nullptr, "NULL log member.");
}

bp_states_t *states_of(const bp_verify_references_online_context_t *c) { return bp_blockpool_get_states(c->blockpool); }

// The phase is read again at each decision instead of being kept in the record, since a cluster
// table verify outside this job can change it meanwhile.
int64_t phase_of(const bp_verify_references_online_context_t *c) {
    return bp_states_get(states_of(c), BP_STATES_RCVOL_PHASE);
}

// Makes the states set so far durable through the caller's callback. Without a callback there is
// nothing to do and the call counts as a success.
ml_error_stack *commit(const bp_verify_references_online_context_t *c, ml_log *log) {
    return c->commit == nullptr ? nullptr : c->commit(c->user, log);
}

// A failure point of the test builds: kill the process, or answer an error.
ml_error_stack *failure_point(const char *name) {
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, name)) return nullptr;
    if (value == ML_FAILURE_POINT_KILL) raise(SIGKILL);
    return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Injected failure at %s.", name);
}

// Cluster numbers start at 1, so cluster 10 gives n = 9, which is bit 1 of byte 1. A number past
// the bitmap answers true, which leaves the decision to the cluster's own flag in add_row.
bool bit(const std::vector<uint8_t> &bitmap, uint32_t cluster) {
    const uint64_t n = uint64_t(cluster) - 1;
    if (n >= uint64_t(bitmap.size()) * 8) return true;  // created since the start
    return (bitmap[n / 8] >> (n % 8)) & 1;
}
// A number outside the bitmap is ignored. That includes 0, whose n wraps round to the largest
// 64-bit value.
void set_bit(std::vector<uint8_t> &bitmap, uint32_t cluster, bool on) {
    const uint64_t n = uint64_t(cluster) - 1;
    if (n >= uint64_t(bitmap.size()) * 8) return;
    if (on) {
        bitmap[n / 8] |= uint8_t(1u << (n % 8));
    } else {
        bitmap[n / 8] &= uint8_t(~(1u << (n % 8)));
    }
}

// The caller owns the view and has to close it with end_view, which also writes back what was
// changed through it.
ml_error_stack *make_view(const bp_verify_references_online_context_t *c, bp_statistics_t *statistics, ml_log *log,
                          bp_cluster_view_t **out) {
    bp_blockpool_t *bp = c->blockpool;
    return bp_cluster_view_create(out, log, c->cache, bp_blockpool_get_settings(bp), statistics, states_of(c), nullptr);
}

// The flush runs even when e already holds an error, so changes made before the failure are still
// written. The earliest error is the one returned, and the view is destroyed in either case.
ml_error_stack *end_view(bp_cluster_view_t *view, ml_log *log, ml_error_stack *e) {
    if (view == nullptr) return e;
    e = ml_error_stack_keep_first(e, bp_cluster_view_flush(view, log));
    e = ml_error_stack_keep_first(e, bp_cluster_view_return_fill_clusters(view, log));
    bp_cluster_view_destroy(view);
    return e;
}

// --- Preparation ------------------------------------------------------

ml_error_stack *prepare_clusters(const bp_verify_references_online_context_t *c, ml_log *log,
                                 bp_statistics_t *statistics, std::vector<uint8_t> *bitmap, bool listed,
                                 uint64_t *slots, uint64_t *bytes) {
    // Sets the counts of the chosen clusters to zero and flags their slots, so that the later walk
    // over the BLOBs can add them up from nothing. The bitmap is input and output: clusters left
    // over from an earlier preparation are added to it. The slots and bytes met are summed for
    // reset_statistics.
    bp_cluster_view_t *view = nullptr;
    ml_error_stack *e = make_view(c, statistics, log, &view);
    if (e != nullptr) return e;
    bp_cluster_iterator_t *it = nullptr;
    e = bp_cluster_iterator_create_all(view, &it);
    uint64_t count = 0;
    if (e == nullptr) e = bp_cluster_iterator_count(it, &count);
    ml_progress *p = bp_progress_create_formatted(log, count, c->observe, "%s",
                                                  "Reference count verify online - preparing clusters");
    bp_progress_start(p);
    // An error from creating or counting the iterator skips this loop but still passes through the
    // cleanup below, which is why the iterator is tested for NULL there.
    uint64_t done = 0;
    while (e == nullptr) {
        uint32_t n = 0;
        e = bp_cluster_iterator_next(it, &n);
        // Cluster number 0 is the iterator's end mark, not a cluster.
        if (e != nullptr || n == 0) break;
        e = failure_point("VERIFY_REFERENCES_ONLINE_PREPARE");
        if (e != nullptr) break;
        bp_cluster_t *cl = nullptr;
        e = bp_cluster_view_get_cluster(view, log, n, 0, &cl);
        if (e != nullptr) break;
        bool prepare = !listed || bit(*bitmap, n);
        // Such a cluster had its counts zeroed by a run that did not get to its end. Leaving it
        // out of a listed run would leave those counts too low, so its bit is set and it is
        // prepared again.
        if (!prepare && (bp_cluster_get_cluster_flags(cl) & CLUSTER_FLAG_RCVOL) != 0) {
            RCVOL_LOG(log, ml_log_level::Information,
                      "Cluster number %u will also be verified because it was prepared by a previous RCVOL "
                      "operation.",
                      n);
            set_bit(*bitmap, n, true);
            prepare = true;
        }
        if (prepare) {
            bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(cl);
            bp_cluster_blocklets_set_reference_count_override(t, BP_CLUSTER_BLOCKLETS_OVERRIDE_OFF);
            const uint32_t k = bp_cluster_get_blocklet_count(cl);
            // Each slot is flagged, zeroed and relieved of its suspect mark, because its old count
            // no longer matters once it is recounted from the BLOBs.
            for (uint32_t s = 0; s < k; s++) {
                bp_cluster_set_blocklet_flags(cl, s, BLOCKLET_RCVOL, true);
                bp_cluster_set_reference_count(cl, log, statistics, s, 0, nullptr);
                bp_cluster_set_blocklet_flags(cl, s, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE, false);
                // The record is read only for its serialised length. With a count of zero the
                // slot's bytes belong to the deleted total until a reference is found.
                bp_cluster_blocklet_t rec{};
                bp_cluster_get_blocklet(cl, s, &rec);
                *slots += 1;
                *bytes += rec.serialised_length;
            }
            bp_cluster_set_modified(cl, 0x02);
        }
        // A prepared cluster is put back with the write-now option, while one that was only looked
        // at goes back without it.
        e = bp_cluster_view_put_cluster(view, cl, prepare ? BP_CLUSTER_PUT_WRITE_NOW : 0);
        // A cancel request comes back as an error here and ends the loop. The phase then stays at
        // preparing, so the next start prepares again.
        if (e == nullptr) e = bp_progress_update_and_check_cancel(p, ++done);
    }
    bp_progress_finish(p, e);
    bp_progress_destroy(p);
    if (it != nullptr) bp_cluster_iterator_destroy(it);
    return end_view(view, log, e);
}

// Puts the references-required mark on the BLOBs. The mark is the job's to-do list: rebuild_blob
// takes it off one BLOB at a time, so a resumed job walks just those that still carry it.
ml_error_stack *prepare_blobs(const bp_verify_references_online_context_t *c, ml_log *log) {
    // Every live instance, Cancelled and Partial remnants included: their
    // rows hold references until they are released.
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_flagged(c->tree, nullptr, BP_BLOB_LOCK_WRITE,
                                                                       BP_BLOB_FLAG_REFERENCES_REQUIRED, false);
    ml_progress *p = bp_progress_create_formatted(log, bp_blob_tree_get_blob_count(c->tree), c->observe, "%s",
                                                  "Reference count verify online - preparing BLOBs");
    bp_progress_start(p);
    ml_error_stack *e = nullptr;
    uint64_t done = 0;
    for (;;) {
        bp_blob_t *b = nullptr;
        e = bp_blob_tree_iterator_next(it, log, &b);
        if (e != nullptr || b == nullptr) break;
        e = failure_point("VERIFY_REFERENCES_ONLINE_PREPARE");
        // A BLOB that still has the mark from an interrupted preparation needs no second header
        // update.
        if (e == nullptr && !bp_blob_test_flag(b, BP_BLOB_FLAG_REFERENCES_REQUIRED)) {
            bp_blob_set_flag(b, log, BP_BLOB_FLAG_REFERENCES_REQUIRED, true);
            e = bp_blob_update_header(b, false, false, log);
        }
        // Released before the error is looked at, so the BLOB is let go on the failing paths too.
        bp_blob_destroy(b, log);
        if (e == nullptr) e = bp_progress_update_and_check_cancel(p, ++done);
        if (e != nullptr) break;
    }
    bp_blob_tree_iterator_destroy(it);
    // The marks are flushed before prepare moves the phase on. If the phase reached the disk
    // first, a crash could leave BLOBs unmarked and their references would not be counted on
    // resuming.
    if (e == nullptr) e = bp_blob_tree_flush(c->tree, log, true);
    bp_progress_finish(p, e);
    bp_progress_destroy(p);
    return e;
}

// Matches the totals to the state after prepare_clusters: with zero references throughout, the
// data totals are 0 and the slots and bytes found count as deleted. The count changes in add_row
// are given the same statistics object.
void reset_statistics(bp_statistics_t *s, ml_log *log, uint64_t slots, uint64_t bytes) {
    static const char *const ZEROED[] = {
        "BP_STAT_TENURE_BLOCKLETS",         "BP_STAT_TENURE_BYTES",         "BP_STAT_BUDGET_LIMITED_BLOCKLETS",
        "BP_STAT_BUDGET_LIMITED_BYTES",     "BP_STAT_COMPRESS_BLOCKLETS",   "BP_STAT_COMPRESS_INPUT_BYTES",
        "BP_STAT_COMPRESS_OUTPUT_BYTES",    "BP_STAT_DATA_BLOCKLETS",       "BP_STAT_DATA_BYTES",
        "BP_STAT_DUPLICATE_BLOCKLETS",      "BP_STAT_DUPLICATE_BYTES",      "BP_STAT_SERIALISED_PRE_DATA_BYTES",
        "BP_STAT_SERIALISED_POST_DATA_BYTES"};
    for (const char *name : ZEROED) bp_statistics_set(s, log, bp_statistics_find_by_name(name), 0);
    bp_statistics_set(s, log, bp_statistics_find_by_name("BP_STAT_DELETED_BLOCKLETS"), int64_t(slots));
    bp_statistics_set(s, log, BP_STAT_DELETED_BYTES, int64_t(bytes));
}

// Takes the pool from Idle to Rebuilding under exclusive access. The order is phase, clusters,
// suspect states, BLOB marks, then the next phase, with a commit between the stages. A failure at
// any stage before the last leaves the phase at preparing, and the start then repeats the
// preparation from the beginning.
ml_error_stack *prepare(const bp_verify_references_online_context_t *c, ml_log *log, bp_statistics_t *statistics,
                        std::vector<uint8_t> *bitmap, bool listed) {
    bp_states_t *states = states_of(c);
    bp_access_lock_t *lock = nullptr;
    if (c->access != nullptr) {
        ml_error_stack *e =
            bp_access_acquire(c->access, BP_ACCESS_MODE_EXCLUSIVE, BP_ACCESS_OPERATION_VERIFY, true, &lock);
        if (e != nullptr) return e;
    }
    RCVOL_LOG(log, ml_log_level::Debug, "RCVOL is preparing the pool.");
    // Committed before the first cluster is touched, so that zeroed counts are not found on disk
    // under an Idle phase after a crash.
    bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_PREPARING_POOL);
    ml_error_stack *e = commit(c, log);
    uint64_t slots = 0, bytes = 0;
    if (e == nullptr) e = prepare_clusters(c, log, statistics, bitmap, listed, &slots, &bytes);
    if (e == nullptr) {
        // The suspect states are dropped only after the clusters have been prepared. From here on
        // the phase and the flags record that counts are unfinished.
        bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 0);
        bp_states_set(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
        e = commit(c, log);
    }
    // A listed run leaves the other clusters' counts in place, so the pool-wide totals must not be
    // restarted for it.
    if (e == nullptr && statistics != nullptr && !listed) reset_statistics(statistics, log, slots, bytes);
    if (e == nullptr) e = prepare_blobs(c, log);
    if (e == nullptr) e = commit(c, log);
    if (lock != nullptr) bp_access_release(c->access, lock);
    // Set last, because this phase tells a later start to skip the preparation and go straight to
    // the marked BLOBs.
    if (e == nullptr) {
        bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_REBUILDING_REFERENCES);
        e = commit(c, log);
    }
    return e;
}

// --- The work item ----------------------------------------------------

// With the mutex: keeps the first error.
void keep_error(Record *r, ml_error_stack *e) {
    // Takes ownership of e: it is either stored in the record or destroyed, so the caller must not
    // use it afterwards.
    if (e == nullptr) return;
    if (r->error == nullptr) {
        r->error = e;
    } else {
        ml_error_stack_destroy(e);
    }
}

// What one run call carries from row to row. Keeping the last cluster checked out saves a
// check-out when neighbouring rows lie in the same cluster: rows in clusters 5, 5, 7 need two
// check-outs, not three.
struct Walk {
    bp_cluster_view_t *view = nullptr;
    bp_cluster_t *cluster = nullptr;  // checked out, the last one met
};

// The pointer is cleared even when the put fails, so a second call does nothing and the cluster is
// not put back twice.
ml_error_stack *put_back(Walk *w) {
    if (w->cluster == nullptr) return nullptr;
    ml_error_stack *e = bp_cluster_view_put_cluster(w->view, w->cluster, 0);
    w->cluster = nullptr;
    return e;
}

// Adds one row's reference; *missing when its blocklet has no data here.
ml_error_stack *add_row(Record *r, Walk *w, const bp_blob_blocklet_t *row, uint32_t rc, bool *missing) {
    const uint32_t n = bp_blob_blocklet_get_cluster(row);
    if (n == 0) {
        // Only a pattern is generated instead of stored; anything else
        // naming no cluster has lost its data.
        *missing = (bp_blob_blocklet_get_flags(row) & BP_BLOB_ROW_PATTERN) == 0;
        return nullptr;
    }
    // The lock covers only the bit test. The cluster is fetched without it, so other run calls are
    // not held up by that work.
    ml_mutex_lock(r->mutex);
    const bool rebuilding = bit(r->bitmap, n);
    ml_mutex_unlock(r->mutex);
    // The cluster was not prepared, so its count still includes this reference and adding it again
    // would make the count too high.
    if (!rebuilding) return nullptr;
    if (w->cluster == nullptr || bp_cluster_get_number(w->cluster) != n) {
        ml_error_stack *e = put_back(w);
        if (e == nullptr) e = bp_cluster_view_get_cluster(w->view, r->log, n, 0, &w->cluster);
        if (e != nullptr) return e;
    }
    bp_cluster_t *c = w->cluster;
    // Clearing the shared bit spares later rows of this cluster the check-out, in the other run
    // calls as well. A cluster beyond the bitmap has no bit to clear and is looked up again each
    // time.
    if ((bp_cluster_get_cluster_flags(c) & CLUSTER_FLAG_RCVOL) == 0) {
        // Nothing of it is being rebuilt any more.
        ml_mutex_lock(r->mutex);
        set_bit(r->bitmap, n, false);
        ml_mutex_unlock(r->mutex);
        return nullptr;
    }
    const uint64_t key = bp_blob_blocklet_get_hash_key(row);
    int64_t slot = bp_cluster_find_blocklet_key(c, key);
    bool placeholder = false;
    // The row names a blocklet the cluster does not have. A placeholder is added to hold the
    // reference, so that the count is not lost although the data is.
    if (slot < 0) {
        RCVOL_LOG(r->log, ml_log_level::Warning, "Partial hash %lX not found in cluster %u.", (unsigned long)key, n);
        // The buffer starts as zeros and the width is capped at its size, so a narrower hash
        // leaves zeros behind it and a wider one cannot overrun it.
        uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {};
        const uint64_t width = std::min<uint64_t>(bp_blob_blocklet_get_hash_width(row), sizeof hash);
        bp_blob_blocklet_get_hash(row, hash, width);
        const bool metadata = (bp_blob_blocklet_get_flags(row) & BP_BLOB_ROW_METADATA) != 0;
        // The add gives no slot number, so the key is looked up again. If the add or the second
        // lookup fails, no reference is counted and the row is only reported as missing.
        if (bp_cluster_add_placeholder(c, r->log, bp_blob_blocklet_get_length(row), hash, metadata, 0))
            slot = bp_cluster_find_blocklet_key(c, key);
        if (slot < 0) {
            *missing = true;
            return nullptr;
        }
        placeholder = true;
    }
    const uint32_t s = uint32_t(slot);
    // The BLOB's own reference count is added for each of its rows. With rc = 3 and two rows
    // naming the same blocklet, the slot gains 6.
    if (r->increment) {
        bp_cluster_increment_reference_count(c, r->statistics, r->log, s, rc);
    } else {
        bp_cluster_set_reference_count(c, r->log, r->statistics, s, 1, nullptr);
    }
    bp_cluster_set_modified(c, 0x02);
    // The reference has been counted in either case. The row is still reported as missing, because
    // a placeholder or a corrupt slot cannot supply its data.
    if (placeholder || bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), s, BP_CLUSTER_BLOCKLET_CORRUPT))
        *missing = true;
    return nullptr;
}

std::string tag_text(const Record *r, bp_blob_t *b) {
    std::vector<uint8_t> tag(bp_blob_tree_get_tag_width(r->context.tree));
    bp_blob_get_tag(b, tag.data());
    return bp_verify_tag_text(tag.data(), tag.size());
}

// One BLOB's references; *kept when its list could not be read whole.
ml_error_stack *rebuild_blob(Record *r, Walk *w, bp_blob_t *b, bool *kept) {
    // Goes through the BLOB's rows, adds rc for each, flushes the counts and only then takes the
    // mark off. The BLOB comes locked for writing from the iterator, and the caller destroys it.
    const uint32_t rc = bp_blob_get_blocklet_reference_count(b);
    const uint64_t rows = bp_blob_get_blocklet_count(b);
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(b);
    uint64_t missing = 0;
    ml_error_stack *e = failure_point("VERIFY_REFERENCES_ONLINE_BATCH");
    for (uint64_t i = 0; i < rows && e == nullptr; i++) {
        e = bp_blob_get_blocklet(b, i, r->log, row);
        if (e != nullptr) break;
        bool m = false;
        e = add_row(r, w, row, rc, &m);
        if (m) missing++;
    }
    bp_blob_blocklet_destroy(row);
    // The last cluster is still checked out, also after an error. It has to go back before the
    // view is flushed below.
    e = ml_error_stack_keep_first(e, put_back(w));
    // Only this error code is absorbed, whichever call above returned it, so one damaged list does
    // not end the job. Other errors are returned and stop it.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        // What the unread rest holds is unknown: the BLOB keeps its mark,
        // so the marked clusters stay out of compaction's reach.
        ml_log_printf_error(r->log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                            "BLOB %s has a damaged blocklet list; its references stay required.",
                            tag_text(r, b).c_str());
        ml_error_stack_destroy(e);
        e = nullptr;
        *kept = true;
    }
    if (e != nullptr) return e;
    if (missing != 0)
        RCVOL_LOG(r->log, ml_log_level::Warning, "BLOB %s has %lu missing blocklets.", tag_text(r, b).c_str(),
                  (unsigned long)missing);
    // Covers both known gaps and a list that could not be read to its end. The flag is written by
    // the header update at the end of the function.
    if (missing != 0 || *kept) bp_blob_set_flag(b, r->log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    // The counts reach the disk before the mark goes.
    e = bp_cluster_view_flush(w->view, r->log);
    if (e == nullptr) e = failure_point("VERIFY_REFERENCES_ONLINE_MARK");
    if (e != nullptr) return e;
    // A kept BLOB still gets its header update, which saves the Possibly Corrupt flag. Its
    // remaining mark makes finish hold the phase at rebuilding.
    if (!*kept) bp_blob_set_flag(b, r->log, BP_BLOB_FLAG_REFERENCES_REQUIRED, false);
    return bp_blob_update_header(b, false, false, r->log);
}

// Rebuilds up to one batch of marked BLOBs and asks to be called again while there may be more.
// With a batch of 100, 250 marked BLOBs and a single caller, the calls take 100, 100 and 50, and
// the third completes. With exactly 200, the third takes none but is the one that meets the end.
uint32_t run(void *handle, ml_log *) {
    Record *r = static_cast<Record *>(handle);
    check(r);
    const bp_verify_references_online_context_t *c = &r->context;
    const int64_t phase = phase_of(c);
    // A job resumed in the verifying phase has no BLOBs to walk: it completes at once and leaves
    // the table verify to finish. In other phases verify_due stays false and finish has nothing to
    // run.
    if (phase != BP_RCVOL_PHASE_REBUILDING_REFERENCES) {
        ml_mutex_lock(r->mutex);
        r->verify_due = phase == BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE;
        ml_mutex_unlock(r->mutex);
        return BP_WORK_STATUS_COMPLETED;
    }
    Walk w;
    ml_error_stack *e = make_view(c, r->statistics, r->log, &w.view);
    if (e != nullptr) {
        ml_mutex_lock(r->mutex);
        keep_error(r, e);
        ml_mutex_unlock(r->mutex);
        return BP_WORK_STATUS_COMPLETED;
    }
    uint64_t taken = 0;
    bool ended = false;
    while (taken < r->batch && e == nullptr) {
        bp_blob_t *b = nullptr;
        ml_mutex_lock(r->mutex);
        // Another run call may have failed meanwhile. Its error ends this one too, without walked
        // being set.
        ended = r->error != nullptr;
        ml_mutex_unlock(r->mutex);
        if (ended) break;
        ml_mutex_lock(r->walk_mutex);
        e = bp_blob_tree_iterator_next(r->blobs, r->log, &b);
        ml_mutex_unlock(r->walk_mutex);
        // NULL without an error is the end of the marked BLOBs. Finish relies on walked to tell a
        // complete walk from one that was broken off.
        if (e == nullptr && b == nullptr) {
            ended = true;
            ml_mutex_lock(r->mutex);
            r->walked = true;
            ml_mutex_unlock(r->mutex);
        }
        if (e != nullptr || b == nullptr) break;
        taken++;
        bool kept = false;
        e = rebuild_blob(r, &w, b, &kept);
        // The BLOB is released whether or not the rebuild succeeded, before the next iterator step
        // waits for another lock.
        bp_blob_destroy(b, r->log);
        if (kept) {
            ml_mutex_lock(r->mutex);
            r->kept++;
            ml_mutex_unlock(r->mutex);
        }
    }
    // The view is closed before the result is recorded, so that a failed flush counts as an error
    // of the job.
    e = end_view(w.view, r->log, e);
    ml_mutex_lock(r->mutex);
    keep_error(r, e);
    r->done += taken;
    // A cancel arrives as an error and is stored like one, which stops the other run calls at
    // their next check.
    if (r->error == nullptr) keep_error(r, bp_progress_update_and_check_cancel(r->progress, r->done));
    const bool stop = ended || r->error != nullptr;
    ml_mutex_unlock(r->mutex);
    return stop ? BP_WORK_STATUS_COMPLETED : BP_WORK_STATUS_CONTINUE;
}

void work_units(void *handle, uint64_t *done, uint64_t *remaining) {
    Record *r = static_cast<Record *>(handle);
    check(r);
    ML_ASSERT(done != nullptr, "p_work_units_done is NULL.");
    ML_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
    // Both numbers are read under one lock so that they belong together. The remainder is cut off
    // at 0 because done can pass total when BLOBs are added after the start, and the unsigned
    // difference would wrap.
    ml_mutex_lock(r->mutex);
    *done = r->done;
    *remaining = r->total > r->done ? r->total - r->done : 0;
    ml_mutex_unlock(r->mutex);
}

// Compare gives 0 for any pair and merge touches neither handle, so neither record changes or
// loses its owner here.
int compare(void *, void *) { return 0; }
void merge(void *, void *) {}

// The cluster-table pass that ends RCVOL (it sets the phase to Idle).
ml_error_stack *verify_table(Record *r) {
    // Runs on a view of its own, since the views of the run calls are closed by then. The iterator
    // is built on that view and so is destroyed before it.
    const bp_verify_references_online_context_t *c = &r->context;
    bp_cluster_view_t *view = nullptr;
    ml_error_stack *e = make_view(c, r->statistics, r->log, &view);
    if (e != nullptr) return e;
    bp_cluster_iterator_t *it = nullptr;
    e = bp_cluster_iterator_create_all(view, &it);
    if (e == nullptr) {
        const bp_verify_context_t vc{c->blockpool, c->tree, c->index, view, c->observe,
                                     nullptr,      nullptr, nullptr};
        const bp_verify_cluster_options_t table_only{0, 1, 0};
        e = bp_verify_cluster_tree(&vc, r->log, it, r->statistics, &table_only);
        bp_cluster_iterator_destroy(it);
    }
    e = end_view(view, r->log, e);
    // Saves the Idle phase. If this commit fails, the error is returned and the assertion below is
    // not reached.
    if (e == nullptr) e = commit(c, r->log);
    if (e == nullptr)
        ML_ASSERT(phase_of(c) == BP_RCVOL_PHASE_IDLE, "Successful cluster table verify should set RCVOL to idle.");
    return e;
}

// Decides from the outcome of the run calls whether RCVOL can end, runs the closing table verify
// if so, logs how to resume if not, and then frees the record.
void finish(void *handle, ml_log *) {
    Record *r = static_cast<Record *>(handle);
    check(r);
    const bp_verify_references_online_context_t *c = &r->context;
    bp_states_t *states = states_of(c);
    ml_mutex_lock(r->mutex);
    // All three are needed: a walk without an error may still have been cut short, and a kept BLOB
    // has references that are not in the counts. One kept BLOB is enough to leave the phase at
    // rebuilding.
    const bool rebuilt = r->error == nullptr && r->walked && r->kept == 0;
    ml_mutex_unlock(r->mutex);
    if (rebuilt && phase_of(c) == BP_RCVOL_PHASE_REBUILDING_REFERENCES)
        bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
    // Only a run that rebuilt everything, or found the rebuild done, ends
    // RCVOL; a phase changed meanwhile (a cluster-table verify of its own
    // finished it) leaves nothing to do.
    ml_mutex_lock(r->mutex);
    const bool verify = r->error == nullptr && (rebuilt || r->verify_due) &&
                        phase_of(c) == BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE;
    ml_mutex_unlock(r->mutex);
    if (verify) {
        // The counts are complete at this point, so compaction is allowed again. The commit below
        // saves this together with the new phase before the table is verified, so a crash during
        // the verify resumes there and does not repeat the rebuild.
        bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);
        if (r->statistics != nullptr)
            bp_statistics_set(r->statistics, r->log, bp_statistics_find_by_name("BP_STAT_RESURRECTED_BLOCKLETS"), 0);
        ml_error_stack *e = commit(c, r->log);
        if (e == nullptr) {
            RCVOL_LOG(r->log, ml_log_level::Debug, "RCVOL is verifying the cluster table.");
            e = verify_table(r);
        }
        if (e != nullptr) {
            ml_log_printf_error(r->log, ml_log_level::Error, e, __FILE__, __func__, __LINE__,
                                "Unable to verify cluster table for RCVOL");
            keep_error(r, e);
        }
    }
    // Read after the verify. A successful one has left the phase at Idle, and then neither message
    // is logged.
    const int64_t phase = phase_of(c);
    if (phase == BP_RCVOL_PHASE_REBUILDING_REFERENCES) {
        RCVOL_LOG(r->log, ml_log_level::Notice, "%s", RESUME_REBUILDING);
    } else if (phase == BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE) {
        RCVOL_LOG(r->log, ml_log_level::Notice, "%s", RESUME_VERIFYING);
    }
    // Reports the job's final result, so it has to come before the error is destroyed.
    bp_progress_finish(r->progress, r->error);
    if (r->lock != nullptr) bp_access_release(c->access, r->lock);
    bp_blob_tree_iterator_destroy(r->blobs);
    bp_progress_destroy(r->progress);
    if (r->error != nullptr) ml_error_stack_destroy(r->error);
    ml_mutex_destroy(r->walk_mutex);
    // The pointer is copied out because the record is deleted before its mutex is destroyed.
    ml_mutex *m = r->mutex;
    r->magic1 = BP_VERIFY_REFERENCES_ONLINE_DEAD1;
    r->magic2 = BP_VERIFY_REFERENCES_ONLINE_DEAD2;
    delete r;
    ml_mutex_destroy(m);
}

// The order of the entries is that of the callback structure: run, work units, compare, merge,
// finish.
const bp_work_callbacks_t CALLBACKS = {run, work_units, compare, merge, finish};

}  // namespace

// The start calls this on each use, before it queues an entry of the type. It is public so that
// the type can also be registered without starting a job.
void bp_verify_references_online_register() {
    bp_work_queue_register_type(BP_WORK_TYPE_REFERENCES_ONLINE, &CALLBACKS);
}

bool bp_verify_references_online_phase_is_preparing_or_rebuilding(int64_t phase) {
    // The verifying phase is left out: by then the references have been rebuilt and only the
    // cluster table remains to be checked.
    return phase == BP_RCVOL_PHASE_PREPARING_POOL || phase == BP_RCVOL_PHASE_REBUILDING_REFERENCES;
}

bool bp_verify_references_online_is_preparing_or_rebuilding(bp_states_t *states) {
    return bp_verify_references_online_phase_is_preparing_or_rebuilding(bp_states_get(states, BP_STATES_RCVOL_PHASE));
}

const char *bp_verify_references_online_phase_name(int64_t phase) {
    switch (phase) {
        case BP_RCVOL_PHASE_IDLE: return "Idle";
        case BP_RCVOL_PHASE_PREPARING_POOL: return "Preparing pool";
        case BP_RCVOL_PHASE_REBUILDING_REFERENCES: return "Rebuilding references";
        case BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE: return "Verifying cluster table";
        // The phase is a stored number, so an unexpected value gets a name instead of stopping the
        // program.
        default: return "Unknown";
    }
}

ml_error_stack *bp_verify_references_online_start(const bp_verify_references_online_context_t *context, ml_log *log,
                                                  bp_statistics_t *statistics, const uint32_t *list,
                                                  size_t list_count, bool announce, uint64_t *job) {
    // Starts, restarts or resumes RCVOL depending on the stored phase. Idle and preparing run the
    // preparation first, while rebuilding and verifying go straight to queuing the job. The job
    // number is cleared first, so a caller reads 0 whenever nothing was queued.
    if (job != nullptr) *job = 0;
    bp_verify_references_online_register();
    const bp_verify_references_online_context_t *c = context;
    bp_blockpool_t *bp = c->blockpool;
    bp_states_t *states = states_of(c);
    const int64_t phase = phase_of(c);
    const uint32_t highest = bp_cluster_cache_get_highest_cluster_number(c->cache);
    const bool resuming =
        phase == BP_RCVOL_PHASE_REBUILDING_REFERENCES || phase == BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE;
    // Which clusters are rebuilt was settled by the preparation and is recorded in their flags, so
    // a new list could not be honoured now.
    if (resuming && list != nullptr)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cluster list not allowed when resuming RCVOL.");
    // Rounds up to whole bytes: a highest number of 17 gives (17 + 7) / 8 = 3 bytes. Widening
    // before the addition keeps a very high number from overflowing 32 bits.
    std::vector<uint8_t> bitmap(std::max<size_t>(1, (size_t(highest) + 7) / 8), 0);
    bool listed = false;
    if (phase == BP_RCVOL_PHASE_IDLE || phase == BP_RCVOL_PHASE_PREPARING_POOL) {
        if (phase == BP_RCVOL_PHASE_IDLE) RCVOL_LOG(log, ml_log_level::Debug, "RCVOL has been triggered.");
        // A list with no entries is still a listed run: it rebuilds just the clusters that an
        // earlier preparation left flagged.
        if (list != nullptr) {
            // The whole list is checked before a bit is set or the pool is touched, so a refused
            // list changes nothing.
            for (size_t i = 0; i < list_count; i++) {
                if (list[i] > highest)
                    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                                 "%u is not a valid cluster number. The highest cluster number in "
                                                 "the blockpool is %u.",
                                                 list[i], highest);
                if (list[i] == 0)
                    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                                 "%u is not a valid cluster number. Cluster numbers start at %u.", 0u,
                                                 1u);
            }
            // A partial run needs counts that are otherwise sound.
            if (bp_states_get(states, BP_STATES_COMPACT_DISABLED) != 0)
                return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Full RCVOL is needed if compact is disabled.");
            if (bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT) != 0)
                return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                             "Full RCVOL is needed if reference counts are suspect.");
            if (bp_states_get(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 0)
                return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                             "Full RCVOL is needed if cluster reference counts are suspect.");
            // A duplicate in the list sets the same bit again and has no further effect.
            for (size_t i = 0; i < list_count; i++) set_bit(bitmap, list[i], true);
            listed = true;
        }
        ml_error_stack *e = prepare(c, log, statistics, &bitmap, listed);
        if (e != nullptr) {
            if (ml_error_stack_code(e) == BP_ERROR_BUSY) {
                RCVOL_LOG(log, ml_log_level::Notice,
                          "RCVOL could not start preparing the pool because an exclusive lock could not be "
                          "obtained. Please try again later.");
            } else {
                RCVOL_LOG(log, ml_log_level::Notice,
                          "RCVOL has not completed preparing the pool. It can be restarted using \"blockpool verify "
                          "+Dblocklet_references_online\".");
            }
            return e;
        }
    }
    // Read again because a successful preparation has moved the phase to rebuilding.
    const int64_t now = phase_of(c);
    if (now == BP_RCVOL_PHASE_REBUILDING_REFERENCES) {
        if (announce) RCVOL_LOG(log, ml_log_level::Debug, "RCVOL is rebuilding reference counts.");
    } else if (now != BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE) {
        // In a phase outside the known ones there is nothing to queue. The call succeeds with job
        // number 0.
        return nullptr;
    }
    // A full run and a resumed one start with all bits set. After a resumed partial run this is
    // more than was prepared, but add_row drops each cluster without the flag when it first meets
    // it.
    if (!listed) std::fill(bitmap.begin(), bitmap.end(), uint8_t(0xFF));

    Record *r = new Record;
    r->context = *c;
    r->statistics = statistics;
    r->log = log;
    r->bitmap = std::move(bitmap);
    // At least 1, because with a batch of 0 run would take no BLOB, never meet the end and ask to
    // be continued for ever.
    r->batch = uint64_t(std::max<int64_t>(
        1, bp_settings_get_integer(bp_blockpool_get_settings(bp), BP_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE)));
    r->increment = bp_settings_get_integer(bp_blockpool_get_settings(bp), BP_SETTINGS_REFERENCE_COUNTING) == 1;
    r->mutex = ml_mutex_create("RCVOL", false, RECORD_MUTEX_LEVEL);
    r->walk_mutex = ml_mutex_create("RCVOL BLOBs", false, RECORD_MUTEX_LEVEL - 1);
    // Held from here until finish releases it, across all the run calls. It is taken before the
    // iterator and the progress exist, so a failure has only the mutexes and the record to undo.
    // The phase stays as it is and the job can be resumed.
    if (c->access != nullptr) {
        ml_error_stack *e = bp_access_acquire(c->access, BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_VERIFY,
                                              false, &r->lock);
        if (e != nullptr) {
            ml_mutex_destroy(r->walk_mutex);
            ml_mutex_destroy(r->mutex);
            delete r;
            return e;
        }
    }
    r->total = bp_blob_tree_get_blob_count(c->tree);
    // Here the flag has to be set, so BLOBs already rebuilt are passed over. The write lock is
    // needed because rebuild_blob changes flags and updates the header.
    r->blobs = bp_blob_tree_iterator_create_flagged(c->tree, nullptr, BP_BLOB_LOCK_WRITE,
                                                    BP_BLOB_FLAG_REFERENCES_REQUIRED, true);
    r->progress = bp_progress_create_formatted(log, r->total, c->observe, "%s",
                                               "Reference count verify online - rebuilding references");
    bp_progress_start(r->progress);
    uint64_t number = 0;
    // The record belongs to the work queue from here on. The job may already have finished and
    // freed it when the call returns, so the code below uses only its own variables.
    ml_error_stack *e = bp_work_entry_queue(c->queue, BP_WORK_TYPE_REFERENCES_ONLINE, BP_WORK_PRIORITY_NORMAL, r,
                                            false, log, &number);
    if (e != nullptr) return e;
    RCVOL_LOG(log, ml_log_level::Notice, "Verifying blocklet reference counts online - job number %lu.",
              (unsigned long)number);
    if (job != nullptr) *job = number;
    return nullptr;
}
