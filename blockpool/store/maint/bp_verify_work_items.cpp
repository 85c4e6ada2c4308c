// Verification work items (see the header file): Verify Cluster, Verify
// Scrub Clusters Fast and Verify Scrub BLOBs Fast with the callbacks the
// work queue calls (run, progress, compare, merge, destroy).
#include "blockpool/store/maint/bp_verify_work_items.h"

#include <stdio.h>

#include <mutex>
#include <vector>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Not ranked: held across store operations (grants of the access mutex,
// check-outs, tag locks) while taken under others (the work queue's); its
// place in the order is not settled.
constexpr uint32_t MUTEX_LEVEL = ML_MUTEX_NO_ORDER;
constexpr uint32_t STAT_OP_VERIFY_CLUSTER = 99;

// A context without its own clock falls back to dt_now, so whoever fills in the context can supply
// fixed times for the started and finished states.
dt_t now_of(const bp_verify_items_context_t *c) { return c->now != nullptr ? c->now() : dt_now(); }

// Does nothing when the context has no blockpool or the blockpool has no states record, so the
// passes can run without keeping their start and finish times.
void set_state(const bp_verify_items_context_t *c, uint32_t state) {
    if (c->blockpool != nullptr && c->blockpool->states != nullptr)
        bp_states_set(c->blockpool->states, state, int64_t(now_of(c)));
}

// Unlike set_state this reads through c->blockpool without testing it, so a context used to create
// a Verify Clusters item or to run a Verify BLOBs item needs a blockpool with settings.
int64_t setting(const bp_verify_items_context_t *c, uint64_t id) {
    return bp_settings_get_integer(c->blockpool->settings, id);
}

// Keeps the item's first error and hands it to every requester; a later
// one is logged and freed.
void store_error(ml_error_stack **stored, bp_work_result_slots_t *slots, ml_error_stack *e, ml_log *log) {
    // Several workers of one Verify Clusters pass can fail one after another; the second arrives
    // here with the slot already filled, and its error must not replace the one the requesters
    // were given.
    if (*stored != nullptr) {
        bp_work_entry_log_error(e, log);
        return;
    }
    *stored = e;
    // The item stays the owner of the stored error, which its destroy callback frees; requesters
    // are served through the slots.
    bp_work_entry_distribute_error(e, slots, log);
}

// Tags are raw bytes that may hold zeros or unprintable characters, so they are logged as two
// upper-case digits per byte: the bytes 0A F3 give "0AF3". The loop variable is unsigned because a
// negative char would be widened and print as more than two digits, which b could not hold.
std::string hex(const std::string &bytes) {
    std::string out;
    char b[3];
    for (unsigned char ch : bytes) {
        snprintf(b, sizeof b, "%02X", ch);
        out += b;
    }
    return out;
}

// ---- Verify Cluster ----

bp_verify_cluster_entry_t *make_cluster_entry(uint32_t cluster, uint32_t action,
                                              const bp_verify_items_context_t *context, void *transaction,
                                              ml_log *log, ml_error_stack **slot) {
    // Tested before anything is allocated, so a refused action leaves nothing to free; callers
    // have to expect NULL.
    if (action != BP_VERIFY_ACTION_CLUSTER && action != BP_VERIFY_ACTION_CLUSTER_FAST) {
        ML_FAIL("Invalid verify action %u.", action);
        return nullptr;
    }
    // The parentheses zero the entry, which is what gives done and error their starting values.
    auto *v = new bp_verify_cluster_entry_t();
    v->magic1 = BP_VERIFY_CLUSTER_ENTRY_MAGIC1;
    v->magic2 = BP_VERIFY_CLUSTER_ENTRY_MAGIC2;
    v->cluster = cluster;
    ml_mutex_initialise(&v->mutex, "Verify cluster mutex", MUTEX_LEVEL);
    v->context = context;
    v->transaction = transaction;
    v->log = transaction != nullptr ? log : nullptr;
    v->action = action;
    v->slots = bp_work_result_slots_create(slot);
    return v;
}

// Run callback: the whole check is a single slice, so it answers completed, or would-block while
// another thread holds the entry. An entry bound to a transaction uses that one; otherwise a
// transaction is begun and ended around the check. The outcome goes to the requesters through
// store_error.
uint32_t cluster_run(void *handle, ml_log *log) {
    auto *v = static_cast<bp_verify_cluster_entry_t *>(handle);
    if (!bp_verify_cluster_entry_check(v)) return BP_WORK_STATUS_COMPLETED;
    // The mutex stays held during the whole check, so a second worker must not wait for it here;
    // it hands the entry back instead.
    if (!ml_mutex_trylock(&v->mutex)) return BP_WORK_STATUS_WOULD_BLOCK;
    if (v->done) {
        ml_mutex_unlock(&v->mutex);
        return BP_WORK_STATUS_COMPLETED;
    }
    const bp_verify_items_context_t *c = v->context;
    // A transaction-bound entry logs to the log given at its creation, others to the log of the
    // worker that runs them.
    ml_log *l = v->log != nullptr ? v->log : log;
    void *txn = v->transaction;
    ml_error_stack *e = nullptr;
    // Only a transaction begun here is ended here; a bound one is left open for its owner.
    bool own = txn == nullptr;
    uint32_t highest = bp_cluster_table_get_highest_cluster(c->table);
    // With a highest cluster of 40, numbers 1 to 40 pass and 0 and 41 are refused, before a
    // transaction is begun or the statistic is counted.
    if (v->cluster == 0 || v->cluster > highest) {
        // Cluster 0 is never a real cluster: refused like one past the end.
        e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #B9730C72.");
        ml_error_stack_push(e, "The cluster is not in the blockpool.");
    } else {
        if (own) e = c->ops->begin(c->ops_context, false, &txn, l);
        if (e == nullptr) {
            if (c->blockpool->statistics != nullptr)
                bp_statistics_add(c->blockpool->statistics, l, STAT_OP_VERIFY_CLUSTER, 1);
            if (c->blockpool->verbose)
                ML_LOG(l, ml_log_level::Information, "Verifying %s with cluster number %u.",
                       v->action == BP_VERIFY_ACTION_CLUSTER ? "Cluster" : "Cluster (fast)", v->cluster);
            int32_t corrupt = 0;
            // The full action 0x1000 asks for decompression and the fast one does not. Neither
            // collects per-cluster statistics nor uses a prepared cluster context, and both ask
            // for a reload, unlike the clusters pass below.
            e = c->ops->verify_cluster(c->ops_context, txn, v->cluster, nullptr, false, false,
                                       v->action == BP_VERIFY_ACTION_CLUSTER, nullptr, true, &corrupt, l);
            // Corruption comes back as a flag and not as an error, so it is turned into one here;
            // otherwise the requester would see success.
            if (e == nullptr && corrupt)
                e = ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB or blocklet data is missing or corrupt.");
            // The transaction has to be ended even when the check failed. The check's error takes
            // precedence over one from ending the transaction.
            if (own) e = ml_error_stack_keep_first(e, c->ops->end(c->ops_context, txn, l));
        }
    }
    if (e != nullptr) {
        // The done flag lets the body run once per entry, so an error already stored at this point
        // means that rule was broken.
        if (v->error != nullptr) ML_FAIL("Error stack not NULL.");
        store_error(&v->error, v->slots, e, l);
    }
    // Set for refused and failed checks as well: an entry is not tried again, and its stored error
    // is the final outcome.
    v->done = 1;
    ml_mutex_unlock(&v->mutex);
    return BP_WORK_STATUS_COMPLETED;
}

void cluster_units(void *handle, uint64_t *done, uint64_t *remaining) {
    auto *v = static_cast<bp_verify_cluster_entry_t *>(handle);
    *done = v->done ? 1 : 0;
    *remaining = v->done ? 0 : 1;
}

// Orders by cluster, then by action; 0 marks a duplicate. Cluster 7 with action 0x1000 sorts
// before cluster 7 with 0x2000, so a fast check and a full check of one cluster remain separate
// items.
int cluster_compare(void *a, void *b) {
    auto *x = static_cast<bp_verify_cluster_entry_t *>(a);
    auto *y = static_cast<bp_verify_cluster_entry_t *>(b);
    if (x->cluster != y->cluster) return x->cluster < y->cluster ? -1 : 1;
    if (x->action != y->action) return x->action < y->action ? -1 : 1;
    return 0;
}

// The fresh entry's requesters move over to the queued one. The queued entry's mutex and error are
// passed along because that entry may already have run and stored its outcome.
void cluster_merge(void *queued, void *fresh) {
    auto *q = static_cast<bp_verify_cluster_entry_t *>(queued);
    auto *f = static_cast<bp_verify_cluster_entry_t *>(fresh);
    bp_work_entry_merge_results(f->slots, &q->mutex, &q->error, &q->slots);
}

void cluster_destroy(void *handle, ml_log *) {
    auto *v = static_cast<bp_verify_cluster_entry_t *>(handle);
    if (!bp_verify_cluster_entry_check(v)) return;
    bp_work_result_slots_destroy(v->slots);
    if (v->error != nullptr) ml_error_stack_destroy(v->error);
    ml_mutex_finalise(&v->mutex);
    // Both check values are overwritten before the memory is released, so the entry no longer
    // matches what bp_verify_cluster_entry_check expects.
    v->magic1 = 0x9E77F850;
    v->magic2 = 0xE8D47216;
    delete v;
}

// Handed to the bounded wait in bp_verify_cluster_queued, for a requester that gives up: its slot
// has to leave the entry before the variable behind it disappears.
void cluster_withdraw(void *handle, void *slot) {
    auto *v = static_cast<bp_verify_cluster_entry_t *>(handle);
    bp_work_entry_withdraw_result(&v->slots, &v->mutex, static_cast<ml_error_stack **>(slot));
}

}  // namespace

// ---- Verify Clusters (SCF) ----

struct bp_verify_clusters_t {
    uint32_t magic1;
    void *iterator;
    // Counts clusters whose check returned without an error; clusters skipped because they were
    // already flagged are not in it.
    uint64_t done;
    // Starts as the iterator's count. Skipped clusters do not lower it, so it can stay too high
    // during a resumed pass until the end of the iterator sets it to 0.
    uint32_t remaining;
    // Guards the iterator, the counters, the status and the busy marks. It is released only while
    // a cluster is being checked.
    ml_mutex mutex;
    // One transaction for the whole pass, shared by its workers: begun by the first slice and
    // ended in clusters_free.
    void *transaction;
    uint32_t status;  // 0 working, 1 every cluster context busy, 2 finished
    ml_error_stack *error;
    const bp_verify_items_context_t *context;
    bp_statistics_t *statistics;
    uint8_t recovery, table_only, decompress;
    // One context per possible concurrent check; an index here belongs to the same index in busy.
    std::vector<void *> contexts;
    // Neighbouring elements of a vector<bool> share storage, so even marks of different slots may
    // be changed only under the mutex.
    std::vector<bool> busy;
    bp_work_result_slots_t *slots;
    ml_log *log;
    uint32_t magic2;
};

// For example, recovery off with table_only and decompress on gives "non-recovery,
// cluster-table-only, decompress".
std::string bp_verify_clusters_description(const bp_verify_clusters_t *v) {
    return std::string(v->recovery ? "recovery, " : "non-recovery, ") +
           (v->table_only ? "cluster-table-only, " : "non-cluster-table-only, ") +
           (v->decompress ? "decompress" : "non-decompress");
}

namespace {

// NULL is tested first because the later tests read through the pointer.
bool clusters_check(const bp_verify_clusters_t *v) {
    const char *fault = v == nullptr                               ? "Verify clusters is NULL."
                        : v->magic1 != BP_VERIFY_CLUSTERS_MAGIC1 ? "Verify clusters MAG1."
                        : v->magic2 != BP_VERIFY_CLUSTERS_MAGIC2 ? "Verify clusters MAG2."
                                                                   : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

// With the mutex: the pass ends with an error.
uint32_t clusters_fail(bp_verify_clusters_t *v, ml_error_stack *e, ml_log *log) {
    // Status 2 is final: no path leads from it back to 0 or 1, so later slices take no more
    // clusters.
    v->status = 2;
    ml_error_stack_push(e, "Verify clusters error reported.");
    store_error(&v->error, v->slots, e, log);
    // The mutex is released here on the caller's behalf, so a caller must return at once and not
    // unlock or touch the item again.
    ml_mutex_unlock(&v->mutex);
    return BP_WORK_STATUS_COMPLETED;
}

// Run callback: each slice checks one cluster, and several workers may run slices of the same item
// at once. Under the mutex a slice reserves a free context and takes the next unverified cluster;
// the check runs unlocked; then the mutex is taken again to record the result. The answer is
// continue until the iterator is exhausted or an error ends the pass.
uint32_t clusters_run(void *handle, ml_log *log) {
    auto *v = static_cast<bp_verify_clusters_t *>(handle);
    if (!clusters_check(v)) return BP_WORK_STATUS_COMPLETED;
    const bp_verify_items_context_t *c = v->context;
    ml_mutex_lock(&v->mutex);
    if (v->status != 0) {
        uint32_t s = v->status == 1 ? BP_WORK_STATUS_WOULD_BLOCK : BP_WORK_STATUS_COMPLETED;
        ml_mutex_unlock(&v->mutex);
        return s;
    }
    // Begun by the first slice and not at creation, so an item still waiting in the queue holds no
    // transaction. A recovery pass asks to wait for conflicting operations. The started time is
    // written only once the transaction exists.
    if (v->transaction == nullptr) {
        ml_error_stack *e = c->ops->begin(c->ops_context, v->recovery != 0, &v->transaction, log);
        if (e != nullptr) return clusters_fail(v, e, log);
        ML_LOG(log, ml_log_level::Information, "Verify clusters (%s) is started.",
               bp_verify_clusters_description(v).c_str());
        set_state(c, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME);
    }
    size_t slot = 0;
    while (slot < v->busy.size() && v->busy[slot]) slot++;
    // With two contexts and two checks running, a third worker ends up here and sets status 1;
    // later workers are then turned away by the status test above until a check finishes.
    if (slot == v->busy.size()) {
        v->status = 1;
        ml_mutex_unlock(&v->mutex);
        return BP_WORK_STATUS_WOULD_BLOCK;
    }
    uint32_t cluster = 0;
    for (;;) {
        // Called under the mutex, so two workers do not advance the iterator at the same time.
        ml_error_stack *e = c->ops->iterator_next(c->ops_context, v->iterator, &cluster);
        if (e != nullptr) return clusters_fail(v, e, log);
        if (cluster == 0) break;
        bool verified = false;
        // Clusters flagged by an earlier, interrupted pass are skipped here; this is how a pass
        // resumes. The loop goes on within the same slice until it finds an unflagged cluster or
        // the end.
        e = bp_cluster_table_test_flags(c->table, cluster, BP_CLUSTER_TABLE_VERIFIED, true, &verified);
        if (e != nullptr) return clusters_fail(v, e, log);
        if (!verified) break;
    }
    if (cluster == 0) {
        // Other workers may still be checking their last clusters. They see status 2 when they
        // return and answer completed too.
        v->remaining = 0;
        v->status = 2;
        ml_mutex_unlock(&v->mutex);
        return BP_WORK_STATUS_COMPLETED;
    }
    // The mark reserves the context before the mutex is released; without it another worker could
    // pick the same one during the check.
    v->busy[slot] = true;
    ml_mutex_unlock(&v->mutex);
    int32_t corrupt = 0;
    ml_error_stack *e = c->ops->verify_cluster(c->ops_context, v->transaction, cluster, v->statistics,
                                               v->recovery != 0, v->table_only != 0, v->decompress != 0,
                                               v->contexts[slot], false, &corrupt, log);
    ml_mutex_lock(&v->mutex);
    v->busy[slot] = false;
    if (e != nullptr) return clusters_fail(v, e, log);
    v->done++;
    // The guard matters once the end of the iterator has set the count to 0 while checks are still
    // running: an unsigned decrement would wrap to a huge number.
    if (v->remaining > 0) v->remaining--;
    // The flag is set only after the check has returned without an error, so an interrupted
    // cluster is checked again. A table-only pass leaves it alone, because a later full pass would
    // otherwise skip the cluster.
    if (!v->table_only) {
        e = bp_cluster_table_set_flags(c->table, cluster, BP_CLUSTER_TABLE_VERIFIED, true, BP_CLUSTER_TABLE_SET_PLAIN);
        if (e != nullptr) return clusters_fail(v, e, log);
    }
    // A context has just become free, so workers may enter again. Only status 1 is lifted; a
    // finished or failed pass stays at 2.
    if (v->status == 1) v->status = 0;
    uint32_t s = v->status == 2 ? BP_WORK_STATUS_COMPLETED : BP_WORK_STATUS_CONTINUE;
    ml_mutex_unlock(&v->mutex);
    return s;
}

void clusters_units(void *handle, uint64_t *done, uint64_t *remaining) {
    auto *v = static_cast<bp_verify_clusters_t *>(handle);
    // The mutex is not held during a check, so progress can be read while clusters are being
    // verified.
    ml_mutex_lock(&v->mutex);
    *done = v->done;
    *remaining = v->remaining;
    ml_mutex_unlock(&v->mutex);
}

// Answers equality only: any difference gives 1 in both directions, so the result cannot be used
// for sorting. The statistics pointer counts as well, since merged requests would fill only one of
// two different records.
int clusters_compare(void *a, void *b) {
    auto *x = static_cast<bp_verify_clusters_t *>(a);
    auto *y = static_cast<bp_verify_clusters_t *>(b);
    return x->recovery == y->recovery && x->table_only == y->table_only && x->decompress == y->decompress &&
                   x->statistics == y->statistics
               ? 0
               : 1;
}

void clusters_merge(void *queued, void *fresh) {
    auto *q = static_cast<bp_verify_clusters_t *>(queued);
    auto *f = static_cast<bp_verify_clusters_t *>(fresh);
    bp_work_entry_merge_results(f->slots, &q->mutex, &q->error, &q->slots);
}

// Releases whatever the item holds, also for an item whose creation failed halfway; that is why
// the transaction, the iterator and the error are each tested.
void clusters_free(bp_verify_clusters_t *v, ml_log *log) {
    const bp_verify_items_context_t *c = v->context;
    if (v->transaction != nullptr) {
        // By now no requester can be told about a failure to end the transaction, so it is only
        // logged.
        ml_error_stack *e = c->ops->end(c->ops_context, v->transaction, log);
        if (e != nullptr) {
            ML_LOG(log, ml_log_level::Error, "Failed to destroy verify clusters transaction.");
            bp_work_entry_log_error(e, log);
        }
    }
    for (void *cc : v->contexts) c->ops->cluster_context_destroy(c->ops_context, cc);
    if (v->iterator != nullptr) c->ops->iterator_destroy(c->ops_context, v->iterator);
    bp_work_result_slots_destroy(v->slots);
    if (v->error != nullptr) ml_error_stack_destroy(v->error);
    ml_mutex_finalise(&v->mutex);
    v->magic1 = 0x7A91254E;
    v->magic2 = 0xB498C5E7;
    delete v;
}

void clusters_destroy(void *handle, ml_log *log) {
    auto *v = static_cast<bp_verify_clusters_t *>(handle);
    if (!clusters_check(v)) return;
    const bp_verify_items_context_t *c = v->context;
    // Status 2 covers both the end of the iterator and an error. An item destroyed earlier, for
    // instance at a close, writes no finished time, and its flags stay in the table for the next
    // pass.
    if (v->status == 2) {
        // The closing bookkeeping needs a pass that covered all clusters without an error; a
        // recovery pass visits only those the master journal names. The operation is optional in
        // the function table.
        if (v->error == nullptr && !v->recovery && c->ops->cluster_table_finish != nullptr) {
            ml_error_stack *e = c->ops->cluster_table_finish(c->ops_context, log);
            if (e != nullptr) bp_work_entry_log_error(e, log);
        }
        ML_LOG(log, ml_log_level::Information, "Verify clusters (%s) is finished.",
               bp_verify_clusters_description(v).c_str());
        set_state(c, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME);
    }
    clusters_free(v, log);
}

}  // namespace

ml_error_stack *bp_verify_clusters_create(const bp_verify_items_context_t *context, bp_statistics_t *statistics,
                                          bool recovery, bool table_only, bool decompress, ml_log *log,
                                          ml_error_stack **slot, bp_verify_clusters_t **out) {
    *out = nullptr;
    bp_verify_work_items_register();
    auto *v = new bp_verify_clusters_t();
    v->magic1 = BP_VERIFY_CLUSTERS_MAGIC1;
    v->magic2 = BP_VERIFY_CLUSTERS_MAGIC2;
    v->context = context;
    v->statistics = statistics;
    v->recovery = recovery;
    v->table_only = table_only;
    v->decompress = decompress;
    v->log = log;
    ml_mutex_initialise(&v->mutex, "Verify cluster mutex", MUTEX_LEVEL);
    v->slots = bp_work_result_slots_create(slot);
    const bp_verify_items_ops_t *ops = context->ops;
    ml_error_stack *e = ops->iterator_create(context->ops_context, recovery, &v->iterator, &v->remaining);
    if (e == nullptr) {
        int64_t n = setting(context, BP_SETTINGS_VERIFY_THREAD_COUNT);
        // With no contexts the search for a free one would fail at once (0 of 0), and every slice
        // would answer would-block without checking anything.
        if (n < 1) n = 1;
        for (int64_t i = 0; i < n; i++) v->contexts.push_back(ops->cluster_context_create(context->ops_context));
        v->busy.assign(size_t(n), false);
    }
    if (e != nullptr) {
        // The error is returned directly to the caller, so the slots are dropped first, and the
        // pointer is cleared because clusters_free passes it on again.
        v->slots = (bp_work_result_slots_destroy(v->slots), nullptr);
        clusters_free(v, log);
        return e;
    }
    *out = v;
    return nullptr;
}

// ---- Verify BLOBs (SBF) ----

struct bp_verify_blobs_t {
    uint32_t magic1;
    uint8_t recovery;
    const bp_verify_items_context_t *context;
    uint64_t done;
    // Starts as the count taken at creation, which the BLOBs found later need not match; blobs_run
    // therefore stops it at 0.
    uint64_t remaining;
    // Held by blobs_run for a whole batch, so reading the progress or merging a request can wait
    // until the running batch ends.
    ml_mutex mutex;
    uint8_t started;
    std::string resume;  // the tag the next batch starts at; empty: the first
    // Set at the last BLOB and also on an error; either way no further batch starts.
    uint8_t complete;
    uint64_t running;
    ml_error_stack *error;
    bp_work_result_slots_t *slots;
    uint32_t magic2;
};

namespace {

bool blobs_check(const bp_verify_blobs_t *v) {
    const char *fault = v == nullptr                            ? "Verify BLOBs is NULL."
                        : v->magic1 != BP_VERIFY_BLOBS_MAGIC1 ? "Verify BLOBs MAG1."
                        : v->magic2 != BP_VERIFY_BLOBS_MAGIC2 ? "Verify BLOBs MAG2."
                                                                : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

const char *mode(const bp_verify_blobs_t *v) { return v->recovery ? "recovery" : "non-recovery"; }

// One batch of BLOBs: the visitor's state.
struct Batch {
    // The iteration hands this record to visit_blob as its argument. The visitor can answer only
    // true or false, so the resume position and the error travel back in here.
    bp_verify_blobs_t *item = nullptr;
    void *transaction = nullptr;
    ml_log *log = nullptr;
    uint64_t size = 1;
    // Counts every BLOB handed to the check, corrupt and failing ones included.
    uint64_t count = 0;
    std::string last_tag;  // the tag of BLOB size - 1
    bool more = false;
    std::string resume;
    ml_error_stack *error = nullptr;
};

// Visitor for one batch. A batch may exceed its size, because instances sharing a tag must not be
// split: the resume position is a tag, and the next batch would start again at the first instance.
// With size 2 and tags A, A, A, B, the second A is noted as last_tag, the third is still checked,
// and B ends the batch and becomes the resume tag.
bool visit_blob(void *argument, const std::string &tag, void *blob) {
    auto *b = static_cast<Batch *>(argument);
    if (b->count >= b->size && tag != b->last_tag) {
        b->resume = tag;
        b->more = true;
        return false;
    }
    if (b->count == b->size - 1) b->last_tag = tag;
    const bp_verify_items_context_t *c = b->item->context;
    bool flagged = false;
    ml_error_stack *e = c->ops->verify_blob(c->ops_context, b->transaction, blob, &flagged, b->log);
    b->count++;
    // A corrupt BLOB does not end the pass: it is logged, its error is freed and the iteration
    // goes on. Other errors stop it and are passed to blobs_run.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        ML_LOG(b->log, ml_log_level::Error, "Verify BLOBs found %s corruption in BLOB %s.",
               flagged ? "pre-existing" : "new", hex(tag).c_str());
        ml_error_stack_destroy(e);
        return true;
    }
    if (e != nullptr) {
        b->error = e;
        return false;
    }
    return true;
}

// Run callback: each slice checks one batch in a transaction of its own, so no transaction stays
// open between batches. The position is carried from batch to batch in resume, and the item
// completes when a batch ends without a further tag or with an error.
uint32_t blobs_run(void *handle, ml_log *log) {
    auto *v = static_cast<bp_verify_blobs_t *>(handle);
    if (!blobs_check(v)) return BP_WORK_STATUS_COMPLETED;
    const bp_verify_items_context_t *c = v->context;
    ml_mutex_hold guard(&v->mutex);
    if (v->complete) return BP_WORK_STATUS_COMPLETED;
    int64_t threads = setting(c, BP_SETTINGS_VERIFY_BLO_BS_THREAD_COUNT);
    // A thread count of 0 or less lets no batch start: the item answers would-block and keeps its
    // position.
    if (threads < 0 || v->running >= uint64_t(threads)) return BP_WORK_STATUS_WOULD_BLOCK;
    v->running++;
    if (!v->started) {
        ML_LOG(log, ml_log_level::Information, "Verify BLOBs (%s) has started.", mode(v));
        set_state(c, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME);
        v->resume.clear();
        v->started = 1;
    }
    Batch b;
    b.item = v;
    b.log = log;
    int64_t size = setting(c, BP_SETTINGS_VERIFY_BLO_BS_BATCH_SIZE);
    // A size of 0 would stop at the first BLOB with that same BLOB as resume tag, so the item
    // would continue forever without checking anything.
    if (size < 1) {
        ML_FAIL("Non-zero batch size.");
        size = 1;
    }
    b.size = uint64_t(size);
    ml_error_stack *e = c->ops->begin(c->ops_context, v->recovery != 0, &b.transaction, log);
    if (e == nullptr) {
        // The position is taken out and cleared, so that it is set afterwards only if this batch
        // stopped before a further tag.
        std::string from = v->resume;
        v->resume.clear();
        e = c->ops->blob_iterate(c->ops_context, b.transaction, v->recovery != 0, from, visit_blob, &b);
        // The order sets the precedence: first the iteration's own error, then the visitor's, then
        // the one from ending the transaction.
        e = ml_error_stack_keep_first(e, b.error);
        e = ml_error_stack_keep_first(e, c->ops->end(c->ops_context, b.transaction, log));
    }
    v->done += b.count;
    // Clamped, since a batch can hold more BLOBs than were expected: 3 remaining and 4 checked
    // gives 0 and not a wrapped number.
    v->remaining = v->remaining > b.count ? v->remaining - b.count : 0;
    v->running--;
    if (e != nullptr) {
        v->complete = 1;
        ml_error_stack_push(e, "Verify BLOBs error reported.");
        store_error(&v->error, v->slots, e, log);
        return BP_WORK_STATUS_COMPLETED;
    }
    // The stored tag has not been checked yet; the next batch starts with its first instance.
    if (b.more) {
        v->resume = b.resume;
        return BP_WORK_STATUS_CONTINUE;
    }
    v->complete = 1;
    return BP_WORK_STATUS_COMPLETED;
}

void blobs_units(void *handle, uint64_t *done, uint64_t *remaining) {
    auto *v = static_cast<bp_verify_blobs_t *>(handle);
    ml_mutex_hold guard(&v->mutex);
    *done = v->done;
    *remaining = v->remaining;
}

// Only the recovery mode tells two passes apart, so a second request of the same mode counts as a
// duplicate.
int blobs_compare(void *a, void *b) {
    return static_cast<bp_verify_blobs_t *>(a)->recovery == static_cast<bp_verify_blobs_t *>(b)->recovery ? 0 : 1;
}

void blobs_merge(void *queued, void *fresh) {
    auto *q = static_cast<bp_verify_blobs_t *>(queued);
    auto *f = static_cast<bp_verify_blobs_t *>(fresh);
    bp_work_entry_merge_results(f->slots, &q->mutex, &q->error, &q->slots);
}

void blobs_destroy(void *handle, ml_log *log) {
    auto *v = static_cast<bp_verify_blobs_t *>(handle);
    if (!blobs_check(v)) return;
    if (v->running != 0) ML_FAIL("Threads remain at destruction.");
    // An item that never ran a batch logs nothing. The finished time is written only for a pass
    // that reached the last BLOB without an error; corrupt BLOBs found on the way do not prevent
    // it.
    if (v->started) {
        ML_LOG(log, ml_log_level::Information, "Verify BLOBs (%s) is finished.", mode(v));
        if (v->complete && v->error == nullptr) set_state(v->context, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME);
    }
    bp_work_result_slots_destroy(v->slots);
    if (v->error != nullptr) ml_error_stack_destroy(v->error);
    ml_mutex_finalise(&v->mutex);
    v->magic1 = 0xEB1C73DE;
    v->magic2 = 0x8C5933B7;
    delete v;
}

}  // namespace

ml_error_stack *bp_verify_blobs_create(const bp_verify_items_context_t *context, bool recovery, ml_log *log,
                                       ml_error_stack **slot, bp_verify_blobs_t **out) {
    *out = nullptr;
    bp_verify_work_items_register();
    uint64_t count = 0;
    // Counted before the item is allocated, so a failure here can return without any cleanup and
    // the slot stays unused.
    ml_error_stack *e = context->ops->blob_count(context->ops_context, recovery, &count);
    if (e != nullptr) return e;
    auto *v = new bp_verify_blobs_t();
    v->magic1 = BP_VERIFY_BLOBS_MAGIC1;
    v->magic2 = BP_VERIFY_BLOBS_MAGIC2;
    v->recovery = recovery;
    v->context = context;
    v->remaining = count;
    ml_mutex_initialise(&v->mutex, "Verify BLOBs mutex", MUTEX_LEVEL);
    v->slots = bp_work_result_slots_create(slot);
    (void)log;
    *out = v;
    return nullptr;
}

// ---- Verify Cluster: creation and the queued request ----

bool bp_verify_cluster_entry_check(const bp_verify_cluster_entry_t *v) {
    const char *fault = v == nullptr                                    ? "Cluster verify is NULL."
                        : v->magic1 != BP_VERIFY_CLUSTER_ENTRY_MAGIC1 ? "Cluster verify MAG1."
                        : v->magic2 != BP_VERIFY_CLUSTER_ENTRY_MAGIC2 ? "Cluster verify MAG2."
                                                                        : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

bp_verify_cluster_entry_t *bp_verify_cluster_entry_create(uint32_t cluster, uint32_t action,
                                                          const bp_verify_items_context_t *context,
                                                          ml_error_stack **slot) {
    if (context == nullptr) {
        ML_FAIL("Invalid blockpool and transaction combination.");
        return nullptr;
    }
    bp_verify_work_items_register();
    return make_cluster_entry(cluster, action, context, nullptr, nullptr, slot);
}

// The transaction and the log are borrowed: neither running nor destroying the entry ends them, so
// both must stay valid until the entry has run.
bp_verify_cluster_entry_t *bp_verify_cluster_entry_create_in_transaction(uint32_t cluster, uint32_t action,
                                                                         const bp_verify_items_context_t *context,
                                                                         void *transaction, ml_log *log,
                                                                         ml_error_stack **slot) {
    if (context == nullptr || transaction == nullptr) {
        ML_FAIL("Invalid blockpool and transaction combination.");
        return nullptr;
    }
    bp_verify_work_items_register();
    return make_cluster_entry(cluster, action, context, transaction, log, slot);
}

ml_error_stack *bp_verify_cluster_queued(bp_work_queue_t *queue, const bp_verify_items_context_t *context,
                                         uint32_t cluster, uint32_t action, uint64_t wait_limit_ms, ml_log *log) {
    // The item writes to this local variable through its slot, so the function must not return
    // while the slot is still registered; on a wait that ends early, cluster_withdraw removes it.
    ml_error_stack *result = nullptr;
    bp_verify_cluster_entry_t *v = bp_verify_cluster_entry_create(cluster, action, context, &result);
    if (v == nullptr) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid verify action %u.", action);
    uint64_t job = 0;
    ml_error_stack *e =
        bp_work_entry_queue(queue, BP_WORK_TYPE_VERIFY_CLUSTER, BP_WORK_PRIORITY_NORMAL, v, false, log, &job);
    if (e != nullptr) return e;
    e = bp_work_queue_wait_for_job_bounded(queue, job, wait_limit_ms, cluster_withdraw, &result, log);
    if (e != nullptr) {
        // Withdrawn: the item may still have written its error before.
        if (result != nullptr) ml_error_stack_destroy(result);
        return e;
    }
    // NULL when the cluster passed; otherwise an error the caller has to free.
    return result;
}

// Each of the public create functions calls this first, so the types are known before an item can
// be queued. With call_once, threads arriving together wait until the first has registered all
// three types.
void bp_verify_work_items_register() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The initialisers are positional: run, units, compare, merge, destroy. Since the handles
        // are untyped, a callback of another item in this list would cast to the wrong struct
        // without a compile error.
        bp_work_callbacks_t vc{cluster_run, cluster_units, cluster_compare, cluster_merge, cluster_destroy};
        bp_work_callbacks_t scf{clusters_run, clusters_units, clusters_compare, clusters_merge, clusters_destroy};
        bp_work_callbacks_t sbf{blobs_run, blobs_units, blobs_compare, blobs_merge, blobs_destroy};
        bp_work_queue_register_type(BP_WORK_TYPE_VERIFY_CLUSTER, &vc);
        bp_work_queue_register_type(BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, &scf);
        bp_work_queue_register_type(BP_WORK_TYPE_SCRUB_BLOBS_FAST, &sbf);
    });
}
