// The store maintenance of local Blockpools (see the header).
#include "blockpool/store/local/bp_local_maintenance.h"

#include <string.h>

#include <mutex>
#include <string>

#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_runners.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_query_iterator.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/store/maint/bp_compact.h"
#include "blockpool/store/maint/bp_liberate.h"
#include "blockpool/store/maint/bp_report.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"

namespace bp {

namespace {

// Shared refusal of the operations below when local() finds no local session. It is returned
// before anything runs on a store, and a caller can tell it by its code, BP_ERROR_UNSUPPORTED.
ml_error_stack *not_local() {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported.");
}

// The observation set as the session's user data for the scope's lifetime.
class ObserveScope {
public:
    // The set travels through the transaction's user data because the runners take no observe
    // argument: they read the pointer back from the transaction while building their contexts. The
    // scope must therefore exist before a runner is called. A null observe is accepted and simply
    // leaves the user data null.
    ObserveScope(bp_local_session_t *session, ml_observe *observe) : session_(session) {
        bp_transaction_set_user_data(bp_local_session_transaction(session_), observe);
    }
    // The end writes null and does not put back an earlier value, so scopes on one session must
    // not overlap: the end of one would also detach the set of the other.
    ~ObserveScope() { bp_transaction_set_user_data(bp_local_session_transaction(session_), nullptr); }
    ObserveScope(const ObserveScope &) = delete;
    ObserveScope &operator=(const ObserveScope &) = delete;

private:
    bp_local_session_t *session_;
};

// The calling thread's cancel flag for the scope's lifetime (none: kept).
class CancelScope {
public:
    // A null cancel leaves the thread's present flag in force, so an outer cancel still works.
    // Otherwise the old flag is saved here and put back by the destructor, which must run on the
    // same thread because the flag belongs to the thread.
    explicit CancelScope(volatile uint8_t *cancel) : set_(cancel != nullptr) {
        if (!set_) return;
        previous_ = ms_get_thread_cancel_flag();
        ms_set_thread_cancel_flag(cancel);
    }
    ~CancelScope() {
        if (set_) ms_set_thread_cancel_flag(previous_);
    }
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    bool set_;
    volatile uint8_t *previous_ = nullptr;
};

// Two upper-case digits per byte, high half first: 0x3F gives 3F, since 0x3F >> 4 is 3 and 0x3F &
// 15 is 15. No bytes give an empty string.
std::string hex_of(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// ---- compaction ------------------------------------------------------------

ml_error_stack *start_shared_read(bp_local_session_t *session, ml_log *log) {
    return bp_transaction_start_operation(bp_local_session_transaction(session), log, BP_ACCESS_SHARED_READ, 0, 0);
}
void finish_operation(bp_local_session_t *session) {
    bp_transaction_finish_operation(bp_local_session_transaction(session));
}

// A compaction that outlives the call which started it. The caller drives it with step() until
// done is set and closes it with finish(); destroying the object early closes the context as well.
// The session must outlive the run, since the end of values_ still writes to its transaction.
class LocalCompactRun final : public CompactRun {
public:
    LocalCompactRun(bp_local_session_t *session, ml_observe *observe)
        : values_(session, observe), batch_(bp_local_compact_batch(session)) {
        // This reads the observation set out of the transaction's user data, so values_ must
        // already be built. Members are built in declaration order, which makes the place of
        // values_ ahead of the others matter.
        bp_local_compact_transaction(session, &record_);
    }
    ~LocalCompactRun() override {
        // Reached with a context when finish() was not called; there is no one left to take the
        // error, so it is dropped. The body runs before the members are destroyed, so the
        // observation set and record_ are still in place while the context closes.
        if (context_ != nullptr) ml_error_stack_drop(bp_compact_context_destroy(context_));
    }
    ml_error_stack *start(uint32_t flags, ml_log *log) {
        return bp_compact_context_create(&record_, flags, &context_, log);
    }
    ml::Error step(bool *done) override { return bp_compact_step(context_, batch_, done); }
    ml::Error statistics(bp_compact_stat *stat) override { return bp_compact_get_stat(context_, stat); }
    ml::Error finish() override {
        ml_error_stack *e = bp_compact_context_destroy(context_);
        // Cleared so that the destructor does not destroy the context a second time. step() and
        // statistics() need a live context and must not be called after this.
        context_ = nullptr;
        return e;
    }

private:
    ObserveScope values_;
    uint32_t batch_;
    bp_compact_transaction_t record_{};  // outlives the context
    bp_compact_context_t *context_ = nullptr;
};

// ---- liberation --------------------------------------------------------------

// A liberate run on the local pool, its status and cancel answered at once.
class LocalLiberateRun final : public LiberateRun {
public:
    // Takes ownership of a liberate that has already been started; the destructor ends it.
    explicit LocalLiberateRun(bp_liberate_t *liberate) : liberate_(liberate) {}
    // The runner's destroy is used rather than bp_liberate_destroy because it first cancels and
    // waits for a run that is still started.
    ~LocalLiberateRun() override { bp_local_liberate_destroy(liberate_); }
    ml::Error status(bp_liberate_status_t *out) override {
        bp_liberate_get_status(liberate_, out);
        return nullptr;
    }
    ml::Error cancel() override {
        bp_liberate_cancel(liberate_);
        return nullptr;
    }
    // Waits for the run and hands its error to the caller. The liberate itself stays allocated
    // until the destructor.
    ml::Error finish() override { return bp_liberate_wait(liberate_); }

private:
    bp_liberate_t *liberate_;
};

// ---- BLOBs report -------------------------------------------------------------

// The tag a running BLOBs report is at, for the transaction's named values.
struct CurrentTag {
    std::mutex mutex;
    std::string hex;
};

ml_error_stack *observe_current(void *context, char *value) {
    auto *c = static_cast<CurrentTag *>(context);
    // The report thread replaces hex for each row while an observer may be asking for the value,
    // so both sides take the mutex; without it the text could be reallocated during the copy.
    std::lock_guard<std::mutex> hold(c->mutex);
    strncpy(value, c->hex.c_str(), 127);
    return nullptr;
}

}  // namespace

LocalMaintenance::LocalMaintenance() = default;

LocalMaintenance::LocalMaintenance(bp_local_session_t *session) : bound_(session) {}

// A bound session wins whatever store session is named, even a null one. Without a binding the
// answer depends on the session given, and callers must test it for null.
bp_local_session_t *LocalMaintenance::local(bp::StoreSession *session) const {
    if (bound_ != nullptr) return bound_;
    return LocalStore::local_session(session);
}

// Has no error to return, so 0 stands for no local session.
uint64_t LocalMaintenance::tag_width(bp::StoreSession *session) {
    bp_local_session_t *s = local(session);
    return s != nullptr ? bp_blockpool_get_tag_width(bp_local_session_blockpool(s)) : 0;
}

// 0 is returned both without a local session and for a pool without a cluster cache, so a caller
// cannot tell these two cases apart by the number.
uint64_t LocalMaintenance::highest_cluster(bp::StoreSession *session) {
    bp_local_session_t *s = local(session);
    if (s == nullptr) return 0;
    bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(bp_local_session_blockpool(s));
    return cache != nullptr ? bp_cluster_table_get_highest_cluster(bp_cluster_cache_get_cluster_table(cache)) : 0;
}

// The result is reset before the session is looked up, so a refused call never leaves the findings
// of an earlier verify in it. An empty cluster list goes down as a null pointer with a count of 0.
ml::Error LocalMaintenance::verify(bp::StoreSession *session, ml_log *log, ml_observe *observe,
                                   const VerifyRequest &request, volatile uint8_t *cancel, VerifyResult *result) {
    *result = VerifyResult{};
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    ObserveScope values(s, observe);
    // The flag is set for the calling thread and restored on return, so the cancel pointer has to
    // stay valid for the whole call.
    CancelScope cancelled(cancel);
    return bp_local_verify(s, log, request.actions, request.skip_compact,
                           request.clusters.empty() ? nullptr : request.clusters.data(), request.clusters.size(),
                           request.tell_untold, &result->status, &result->findings);
}

// valid is cleared first and set by the runner, which also checks tag_width against the pool's
// width before it uses the tag. A tag of the wrong width therefore comes back as an error with
// valid false.
ml::Error LocalMaintenance::verify_blob(bp::StoreSession *session, ml_log *log, ml_observe *observe, const uint8_t *tag,
                                        uint64_t tag_width, bool *valid) {
    *valid = false;
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    ObserveScope values(s, observe);
    return bp_local_verify_blob(s, log, tag, tag_width, valid);
}

// Unlike the other verifies this attaches no observation set: the runner passes the work to the
// pool's work queue and does not read the transaction's user data. A refusal leaves status at the
// error value.
ml::Error LocalMaintenance::verify_cluster(bp::StoreSession *session, ml_log *log, uint32_t action, uint32_t cluster,
                                           bool wait, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    return bp_local_verify_cluster(s, log, action, cluster, wait, status);
}

ml::Error LocalMaintenance::compact(bp::StoreSession *session, ml_log *log, ml_observe *observe, uint32_t flags,
                                    std::unique_ptr<CompactRun> *run) {
    // An earlier run must go before the new one is built. Its end sets the session's user data to
    // null, so ending it later, at the assignment below, would detach the observation set that the
    // new run had just attached to the same session.
    run->reset();
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    auto r = std::make_unique<LocalCompactRun>(s, observe);
    // On failure r goes out of scope here, which closes a context if one was made and detaches the
    // observation set. The caller's run stays empty.
    if (ml_error_stack *e = r->start(flags, log)) return e;
    *run = std::move(r);
    return nullptr;
}

// Starts the liberation and returns while it may still be going; the caller follows it through the
// run object. The session's user data is not set here, so the runner takes whatever is attached at
// that moment.
ml::Error LocalMaintenance::liberate(bp::StoreSession *session, ml_log *log, const uint32_t *clusters, size_t count,
                                     uint16_t flags, std::unique_ptr<LiberateRun> *run) {
    run->reset();
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    bp_liberate_t *l = bp_liberate_create();
    ml_error_stack *e = bp_local_liberate_start(s, l, log, clusters, count, flags);
    // No run object owns l yet, so it is destroyed by hand. After a good start ownership passes to
    // LocalLiberateRun.
    if (e != nullptr) {
        bp_local_liberate_destroy(l);
        return e;
    }
    *run = std::make_unique<LocalLiberateRun>(l);
    return nullptr;
}

// The results are gathered in a temporary report and handed over only on success, so out keeps its
// former contents when the report fails or is refused.
ml::Error LocalMaintenance::report(bp::StoreSession *session, ml_log *log, uint32_t type, Report *out) {
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    bp_report_t *r = bp_report_create();
    ml_error_stack *e = bp_local_report(s, log, type, r);
    if (e == nullptr) {
        memcpy(out->fields, r->fields, sizeof out->fields);
        memcpy(out->statistics, r->statistics, sizeof out->statistics);
        memcpy(out->states, r->states, sizeof out->states);
        // The swap hands the settings over without a copy; what out held before goes into r and is
        // destroyed with it. All reads from r have to come before bp_report_destroy.
        std::swap(out->settings, r->settings);
        out->root = bp_report_get_text(r);
        out->fences = bp_report_get_fences(r);
        out->room = bp_report_get_room(r);
        out->creation_time = r->creation_time;
        out->upgrade_time = r->upgrade_time;
        out->open_time = r->open_time;
    }
    bp_report_destroy(r);
    return e;
}

// Collects at most request.maximum rows in tree order from the start tag, or from no given tag
// when start is empty. On an error the rows gathered so far stay in rows. The shared read is held
// from before the iterator is made until after it is destroyed.
ml::Error LocalMaintenance::blob_report(bp::StoreSession *session, ml_log *log, ml_observe *observe,
                                        const BlobReportRequest &request, std::vector<bp_report_blob_row_t> *rows) {
    rows->clear();
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    bp_blockpool_t *pool = bp_local_session_blockpool(s);
    const uint64_t width = bp_blockpool_get_tag_width(pool);
    if (ml_error_stack *e = start_shared_read(s, log)) return e;
    const uint8_t *start = request.start.empty() ? nullptr : request.start.data();
    bp_blob_tree_iterator_t *it =
        bp_blob_tree_iterator_create_from_tag(bp_blockpool_get_blob_tree(pool), start, BP_BLOB_LOCK_UNLOCKED);
    // Held on the heap for the whole walk because its address serves both as the callback's
    // context and as the key under which it is attached to the observation set.
    auto current = std::make_unique<CurrentTag>();
    if (observe != nullptr) {
        ml_observe_attach(observe, current.get());
        ml_error_stack_drop(ml_observe_register(observe, observe_current, current.get(), "Report Current BLOB"));
    }
    ml_error_stack *error = nullptr;
    uint32_t skipped = 0;
    // Skipping makes sense only with a start tag: it lets a caller resume in the middle of several
    // rows that carry the same tag.
    bool skipping = request.skip != 0 && start != nullptr;
    while (rows->size() < request.maximum) {
        bp_report_blob_row_t row;
        bool end = false;
        error = bp_report_next_blob_row(&row, &end, it, log);
        if (error != nullptr || end) break;
        {
            std::lock_guard<std::mutex> hold(current->mutex);
            current->hex = hex_of(row.tag, size_t(row.tag_length));
        }
        if (skipping) {
            // Only rows equal to the start tag are passed over. With skip 2 and three rows of that
            // tag, the first two are skipped and the third is returned. The first row kept turns
            // skipping off for good, so a tag that has vanished costs no other row. The lengths
            // are compared before the bytes.
            if (skipped < request.skip && row.tag_length == request.start.size() &&
                memcmp(row.tag, start, size_t(width)) == 0) {
                ++skipped;
                continue;
            }
            skipping = false;
        }
        ML_ASSERT(row.tag_length == width, "Invalid blob data write length.");
        if (row.tag_length != width) continue;
        rows->push_back(row);
    }
    // The loop leaves by break and not by return, so this is reached after an error too. The
    // callback must be removed before current is freed at the end of the function, or an observer
    // would read freed memory.
    if (observe != nullptr) {
        ml_error_stack_drop(ml_observe_deregister(observe, current.get(), "Report Current BLOB", true));
        ml_observe_detach(observe, current.get());
    }
    bp_blob_tree_iterator_destroy(it);
    finish_operation(s);
    return error;
}

// Without a local session the dates stay at their defaults; there is no error to tell this by.
void LocalMaintenance::pool_dates(bp::StoreSession *session, PoolDates *dates) {
    *dates = PoolDates{};
    bp_local_session_t *s = local(session);
    if (s == nullptr) return;
    bp_blockpool_t *pool = bp_local_session_blockpool(s);
    const bp_settings_t *settings = bp_blockpool_get_settings(pool);
    dates->root = bp_blockpool_get_root_directory(pool);
    dates->creation_time = bp_settings_get_creation_time(settings);
    dates->upgrade_time = bp_settings_get_upgrade_time(settings);
    dates->open_time = bp_blockpool_get_open_time(pool);
}

// The kind is matched exactly, including case: Cluster is known, cluster is refused as unknown.
// The tuple argument is not used by local dumps.
ml::Error LocalMaintenance::dump(bp::StoreSession *session, ml_log *log, const DumpRequest &r, o_stream *stream,
                                 dg_tuple *) {
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    const std::string &kind = r.kind;
    if (kind == "BLOBSReport") {
        ML_LOG(log, ml_log_level::Debug, "Generating BLOBs report.");
        // The tag's bytes are carried as a string, zeros included, since the length comes from the
        // range. The runner accepts an empty one or one of exactly the pool's tag width.
        return bp_local_blob_report(s, stream, std::string(r.tag.begin(), r.tag.end()), log);
    }
    // The other dumps of a pool in this process write nothing; a dump of a
    // tag holds a shared read while it runs.
    if (kind == "Tag") {
        ml_error_stack *e = start_shared_read(s, log);
        // The operation is finished only when its start succeeded. The result tells whether shared
        // read access could be had; nothing goes to the stream.
        if (e == nullptr) finish_operation(s);
        return e;
    }
    static const char *const kLocalDumps[] = {
        "All-Blocklets", "BLOBList",   "BLOB-Tree-Stats",   "BLOB-Tree-Free-List", "BLOB-Tree",
        "Blocklet",      "Cluster",    "ClusterStats",      "ClusterCache",        "ClusterCacheIndex",
        "ClusterQueue",  "ClusterTable", "ClusterHeaderLog", "ClusterHeaderIndex", "Cycle",
        "Find-Blocklet", "Index-Tree", "RetrieveQueue",     "WorkQueue",
    };
    // A known kind succeeds with an empty stream, so a name taken off the list would turn that
    // success into an error.
    for (const char *known : kLocalDumps) {
        if (kind == known) return nullptr;
    }
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Dump type \"%s\" is unknown.", kind.c_str());
}

// The statistics are initialised after the session check, so a refused call leaves them as they
// were. The delete runs on the session's transaction, with the observation set attached until it
// returns.
ml::Error LocalMaintenance::delete_blob(bp::StoreSession *session, ml_log *log, ml_observe *observe, const uint8_t *tag,
                                        uint32_t references, bool ignore_compact_disabled, bool wait,
                                        bp_statistics_operation_t *statistics) {
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    ObserveScope values(s, observe);
    bp_delete_request_t request{tag, references, uint8_t(ignore_compact_disabled ? 1 : 0), uint8_t(wait ? 1 : 0)};
    // A count of 0 removes every reference.
    bp_statistics_operation_init(statistics);
    return bp_local_delete_blob(bp_local_session_transaction(s), log, request.tag, request.amount,
                                request.no_compaction != 0, request.wait != 0, statistics);
}

// The set must be attached before the runner is called, as it copies the pointer into the access
// record it gives to the tree.
ml::Error LocalMaintenance::defragment(bp::StoreSession *session, ml_log *log, ml_observe *observe, uint32_t sub_tree) {
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    ObserveScope values(s, observe);
    return bp_local_defrag(s, log, sub_tree);
}

// Returns up to maximum records. With two BLOBs and a maximum of 3, the answer is two records and
// then an end record; with a maximum of 2, it is the two records alone. With a maximum of 0 the
// iterator is still created, so its error is still reported.
ml::Error LocalMaintenance::query_blobs(bp::StoreSession *session, ml_log *log, const std::vector<uint8_t> &start,
                                        uint32_t maximum, std::vector<BlobRecord> *records) {
    records->clear();
    bp_local_session_t *s = local(session);
    if (s == nullptr) return not_local();
    // From the first tag (counted in the pool's statistics) or from start.
    bp_transaction_t *t = bp_local_session_transaction(s);
    bp_query_iterator_t *it = nullptr;
    ml_error_stack *error = nullptr;
    if (start.empty()) {
        error = bp_query_iterator_create(t, log, &it);
    } else {
        rope *from = rope_create_bytes(start.data(), start.size());
        error = bp_query_iterator_create_from_tag(t, log, from, &it);
        rope_destroy(from);
    }
    if (error == nullptr && maximum > 0) {
        rope *tag = rope_create_cstr("");
        // The record holds the rope, and the iterator writes the tag into it on every turn. The
        // same rope is used again, so the bytes have to be copied out before the next call.
        bp_blob_query_record_t r{tag, 0, 0, 0, 0, 0, 0, 0};
        uint32_t count = 0;
        while (count < maximum) {
            error = bp_query_iterator_next(it, log, &r);
            if (error != nullptr) break;
            BlobRecord record;
            const auto *bytes = reinterpret_cast<const uint8_t *>(rope_data(tag));
            record.tag.assign(bytes, bytes + rope_length(tag));
            record.reference_count = r.reference_count;
            record.length = r.length;
            record.flags = r.flags;
            record.unique_clusters = r.unique_clusters;
            record.lowest_cluster = r.lowest_cluster;
            record.highest_cluster = r.highest_cluster;
            record.disk_address = r.disk_address;
            records->push_back(std::move(record));
            // The end record is stored before the loop stops, so a caller can see a reference
            // count of 0 as the end of the BLOBs. It still fits within maximum, because the loop
            // was entered with count below it.
            if (r.reference_count == 0) break;  // the end record
            ++count;
        }
        rope_destroy(tag);
    }
    bp_query_iterator_destroy(it);
    return error;
}

// Built on the first call, which the language makes thread-safe. It is not bound to a session, so
// it holds no state that the servers sharing it could disturb.
StoreMaintenance &local_maintenance() {
    static LocalMaintenance maintenance;
    return maintenance;
}

}  // namespace bp
