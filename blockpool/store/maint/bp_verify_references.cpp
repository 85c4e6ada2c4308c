// Reference-count verification (see the header file): the batch plan, the
// three pools of a batch and the end of a run. Each pool shares one mutex
// for its work source, progress and first error; each batch record has a
// mutex of its own, held while an element is found, inserted or added to
// (with the check-out a placeholder needs). A thread never holds a record
// mutex while it waits for a BLOB lock or the pool mutex.
#include "blockpool/store/maint/bp_verify_references.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/maint/bp_blob_order_iterator.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/rope.h"

namespace {

// Not ranked: held across store operations (grants of the access mutex,
// check-outs, tag locks) while taken under others (the work queue's); its
// place in the order is not settled.
constexpr uint32_t POOL_MUTEX_LEVEL = ML_MUTEX_NO_ORDER;
// No order is declared for the record mutexes either: add_reference holds one across a cluster
// check-out and check-in, which are calls into the store.
constexpr uint32_t RECORD_MUTEX_LEVEL = ML_MUTEX_NO_ORDER;
// Upper bound for the threads of one pool. A larger setting is cut to this number, and
// run_clusters logs a notice saying so.
constexpr uint32_t MAX_THREADS = 1000;
// BLOBs finished between two progress updates of the calculation. A cancellation is noticed in the
// same call, so it is seen at BLOB 64, 128 and so on, not after every BLOB.
constexpr uint64_t PROGRESS_STEP = 64;
constexpr const char *TITLE = "Verifying blocklet reference counts";
constexpr const char *MISSING = "BLOB or blocklet data is missing or corrupt.";

#define RCV_LOG(log, level, ...) ml_log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

#pragma pack(push, 4)
// One blocklet key with the references found for it so far. Packing to 4 bytes drops the padding
// the 64-bit key would otherwise bring (16 bytes instead of 12), which matters because a batch can
// hold a cluster's full capacity of these for each record.
struct Ref {
    uint64_t key;
    uint32_t count;
};
#pragma pack(pop)
// bp_verify_references_batch_size counts 12 bytes for each blocklet of capacity, so a change of
// the layout has to change that formula too.
static_assert(sizeof(Ref) == 12, "a references element is 12 bytes");

// One cluster of the batch: its keys with the computed counts (sorted by
// key) and, beside each, whether that slot holds no data.
struct Record {
    // refs and no_data are parallel arrays: element p of both describes the same blocklet, so they
    // must be cleared, filled and inserted into together.
    uint32_t cluster = 0;
    std::vector<Ref> refs;
    std::vector<uint8_t> no_data;
    // Created once by run_clusters and kept from batch to batch; reset_records leaves it alone. It
    // is destroyed when the record is dropped or the run ends.
    ml_mutex *mutex = nullptr;
    uint8_t flags = 0;  // bit 0: a placeholder could not be added
};

// Clusters whose counts may only rise (the range of a BLOB whose list was
// cut short).
struct Range {
    // Both ends belong to the range.
    uint32_t low, high;
};

// State of one run, shared by the threads of its pools. The settings at the top are filled in
// before the first pool starts and only read afterwards. The records and iterators are renewed for
// each batch, while protect, cut and totals carry over from batch to batch.
struct Run {
    const bp_verify_context_t *context;
    ml_log *log;
    const bp_settings_t *settings;
    bp_states_t *states;
    bp_statistics_t *statistics;
    uint32_t capacity;
    uint32_t tenure;          // T
    bool increment;           // ReferenceCounting_ is 1
    bool suspect_by_count;    // CompactBlockletsWithSuspectReferences is 1
    bool skip_compact;
    bool give_back_unreferenced = false;  // compact every cluster holding unreferenced blocklets
    uint32_t threads;
    uint64_t tag_width;
    uint32_t batch, batches;

    std::vector<Record> records;
    size_t used = 0;  // records of this batch
    // Cluster number to index in records. It is filled before the pools of a batch start and not
    // changed while they run, so calculate_one looks clusters up without a lock.
    std::unordered_map<uint32_t, uint32_t> where;
    // Lowest and highest cluster of the batch, used to skip BLOBs whose recorded range lies wholly
    // outside. Clusters between the two need not be in the batch, so a lookup in where still
    // decides for each row.
    uint32_t batch_low = 0, batch_high = 0;

    // The running pool's shared state.
    ml_mutex *mutex = nullptr;
    // Index of the next record to hand out, used by the populate and update pools. The calculation
    // uses order_next instead.
    size_t next = 0;
    uint64_t done = 0;
    ml_error_stack *error = nullptr;
    ml_progress *progress = nullptr;
    // The live BLOBs in disk order, handed out in chunks of positions; then
    // the remnants of releases cut short, one at a time.
    bp_blob_order_iterator_t *order = nullptr;
    // order_next is the first position not yet handed out, and chunk is how many positions a
    // thread takes at a time.
    uint64_t order_next = 0, order_count = 0, chunk = 1;
    bp_blob_tree_iterator_t *remnants = nullptr;
    bool remnants_ended = false;

    // Cut BLOBs (guarded by the pool mutex while calc_refs runs).
    std::vector<Range> protect;
    // Set once a BLOB's list could not be read to its end, and never reset within the run. From
    // then on no cluster is compacted, and the suspect states are not cleared at the end.
    bool cut = false;

    bp_verify_references_totals_t totals{};
};

// Two hex digits for each byte, so 32 bytes give 64 characters. The size passed is one larger than
// the string to count the terminating zero that std::string keeps behind its last character. With
// n of 0 the result is empty and bytes is not touched.
std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(n * 2, '\0');
    if (n != 0) misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    return s;
}

// Builds an error of three messages: the internal reference, the given format with the cluster
// number filled in, and the general text on missing data. The format must therefore take exactly
// one unsigned number.
ml_error_stack *corrupt(const char *reference, const char *format, uint32_t cluster) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", reference);
    ml_error_stack_push(e, format, cluster);
    ml_error_stack_push(e, "%s", MISSING);
    return e;
}

// With the pool mutex: keeps the first error.
void keep_error(Run *r, ml_error_stack *e) {
    // Takes ownership of e. The first error is stored and stops the pool, because the threads test
    // r->error before they take more work; a later one is destroyed here. Null is accepted, so
    // callers can pass a result on unchecked.
    if (e == nullptr) return;
    if (r->error == nullptr) {
        r->error = e;
    } else {
        ml_error_stack_destroy(e);
    }
}

// Reads protect without the pool mutex. That works because update_one is its caller, and the
// calculation pool, which appends to the list, has ended by then.
bool protected_cluster(const Run *r, uint32_t cluster) {
    for (const Range &x : r->protect)
        if (cluster >= x.low && cluster <= x.high) return true;
    return false;
}

// Binary search for the first element whose key is not below the given one; the result is
// refs.size() when all keys are smaller. It doubles as the insertion point: with keys 10, 20, 30,
// key 20 gives 1 and key 25 gives 2. The caller holds the record mutex.
size_t lower_bound(const Record &rec, uint64_t key) {
    size_t lo = 0, hi = rec.refs.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (rec.refs[mid].key < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Adds in 64 bits so that the sum cannot wrap, then cuts it to the limit. With a limit of 255, 250
// + 10 gives 255 and 250 + 4 gives 254.
uint32_t saturating_add(uint32_t a, uint32_t b, uint32_t limit) {
    uint64_t s = uint64_t(a) + b;
    return s >= limit ? limit : uint32_t(s);
}

// Runs body on the pool's threads with a fresh shared state.
ml_error_stack *run_pool(Run *r, const char *name, const char *mutex_name, void (*body)(void *)) {
    // The mutex lives for one pool only and is destroyed as soon as the start call returns, so
    // that call must not return before the threads have ended. The caller must have set
    // r->progress beforehand, since the threads report to it.
    r->mutex = ml_mutex_create(mutex_name, false, POOL_MUTEX_LEVEL);
    r->next = 0;
    r->done = 0;
    r->error = nullptr;
    ml_error_stack *e = bp_start_named_threads(body, r, name, r->threads);
    ml_mutex_destroy(r->mutex);
    r->mutex = nullptr;
    // An error from starting the threads wins over one kept by a thread. The other is destroyed,
    // and r->error is left null for the next pool.
    if (e != nullptr) {
        if (r->error != nullptr) ml_error_stack_destroy(r->error);
        r->error = nullptr;
        return e;
    }
    e = r->error;
    r->error = nullptr;
    return e;
}

// Creates and starts the display of one step. The caller stores it in r->progress before the pool
// runs and ends it with end_progress.
ml_progress *start_progress(Run *r, uint64_t total, const char *step) {
    ml_progress *p = bp_progress_create_formatted(r->log, total, r->context->observe, "%s: Batch %u of %u: %s", TITLE,
                                                  r->batch, r->batches, step);
    bp_progress_start(p);
    return p;
}

// Finishes the display with the result of the step and frees it. It has to come after run_pool,
// because the threads use the object until they end.
void end_progress(ml_progress *p, ml_error_stack *e) {
    bp_progress_finish(p, e);
    bp_progress_destroy(p);
}

// --- Populate ---------------------------------------------------------

ml_error_stack *populate_one(Run *r, Record *rec) {
    // Lists the blocklets the cluster holds now, each with a computed count of 0. A blocklet
    // nobody references stays at 0 through the calculation, which is how the update recognises it.
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(r->context->view, r->log, rec->cluster, 0, &c);
    if (e != nullptr) return e;
    const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(c);
    const uint32_t n = bp_cluster_get_blocklet_count(c);
    // A count above the capacity cannot be right, so it is rejected before any slot is read. The
    // cluster is still given back, and an error from doing so does not replace this one.
    if (n > r->capacity) {
        e = corrupt("5B0E81C4", "Too many blocklets in cluster %u.", rec->cluster);
        return ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(r->context->view, c, 0));
    }
    std::vector<std::pair<uint64_t, uint8_t>> keys(n);
    for (uint32_t s = 0; s < n; s++)
        keys[s] = {bp_cluster_blocklets_get_hash_key(t, s), uint8_t(bp_cluster_blocklets_is_corrupt_without_data(t, s))};
    // Pairs sort by key first, which gives the order the binary search in lower_bound relies on.
    std::sort(keys.begin(), keys.end());
    ml_mutex_lock(rec->mutex);
    rec->refs.clear();
    rec->no_data.clear();
    for (const auto &k : keys) {
        rec->refs.push_back({k.first, 0});
        rec->no_data.push_back(k.second);
    }
    ml_mutex_unlock(rec->mutex);
    return bp_cluster_view_put_cluster(r->context->view, c, 0);
}

// Takes one record at a time under the pool mutex and fills it outside, so clusters are read in
// parallel and no two threads get the same record. A cancellation reported by the progress call is
// kept like any other error and ends the pool.
void populate_thread(void *argument) {
    Run *r = static_cast<Run *>(argument);
    for (;;) {
        ml_mutex_lock(r->mutex);
        if (r->error != nullptr || r->next >= r->used) {
            ml_mutex_unlock(r->mutex);
            return;
        }
        Record *rec = &r->records[r->next++];
        ml_mutex_unlock(r->mutex);
        ml_error_stack *e = populate_one(r, rec);
        ml_mutex_lock(r->mutex);
        keep_error(r, e);
        r->done++;
        keep_error(r, bp_progress_update_and_check_cancel(r->progress, r->done));
        ml_mutex_unlock(r->mutex);
    }
}

// --- Calculate --------------------------------------------------------

// Sets Possibly Corrupt on the BLOB (read-locked by the walk) and writes
// its header; nothing when it is set already.
ml_error_stack *flag_possibly_corrupt(bp_blob_t *b, ml_log *log) {
    // The first test avoids asking for the write lock when there is nothing to do. The flag is
    // tested again once the write lock is held, because the first answer was obtained under the
    // read lock. calculate_one calls this with neither a record mutex nor the pool mutex held, as
    // the wait for the lock may be long.
    if (bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) return nullptr;
    ml_error_stack *e = bp_blob_relock(b, log, BP_BLOB_LOCK_READ, BP_BLOB_LOCK_WRITE);
    if (e != nullptr) return e;
    if (bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) return nullptr;
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    return bp_blob_update_header(b, false, false, log);
}

// The reference of one row to a batch cluster; *missing when the blocklet
// has no data in its cluster (or could not be added as a placeholder).
ml_error_stack *add_reference(Run *r, Record *rec, bp_blob_t *b, const bp_blob_blocklet_t *row, uint32_t rc,
                              bool *missing) {
    // The usual case is a key found while populating: its count grows by rc under the record mutex
    // alone, without touching the cluster. One row from a BLOB with rc 1 and two rows from a BLOB
    // with rc 3 add up to 7, or to T if that is smaller.
    const uint64_t key = bp_blob_blocklet_get_hash_key(row);
    ml_mutex_lock(rec->mutex);
    size_t p = lower_bound(*rec, key);
    if (p < rec->refs.size() && rec->refs[p].key == key) {
        rec->refs[p].count = saturating_add(rec->refs[p].count, rc, r->tenure);
        *missing = rec->no_data[p] != 0;
        ml_mutex_unlock(rec->mutex);
        return nullptr;
    }
    // The key is not in the record. The mutex stays locked during the check-out, so two threads
    // that meet the same unknown key cannot both add it, and the position p remains valid for the
    // insertion below.
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(r->context->view, r->log, rec->cluster, 0, &c);
    if (e != nullptr) {
        ml_mutex_unlock(rec->mutex);
        return e;
    }
    // Once a placeholder has failed for this cluster, an element added later starts at T instead
    // of rc.
    const uint32_t count = (rec->flags & 1) ? r->tenure : rc;
    int64_t slot = bp_cluster_find_blocklet_key(c, key);
    bool insert = false;
    uint8_t no_data = 1;
    if (slot < 0) {
        uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {};
        // The hash is cut to the size of the local buffer, whatever width the row reports.
        const uint64_t width = std::min<uint64_t>(bp_blob_blocklet_get_hash_width(row), sizeof hash);
        bp_blob_blocklet_get_hash(row, hash, width);
        const bool metadata = (bp_blob_blocklet_get_flags(row) & BP_BLOB_ROW_METADATA) != 0;
        // The capacity is tested first, so a full record never asks for a placeholder. On success
        // the new element keeps no_data at 1, and later rows with this key are reported missing by
        // the quick path above.
        if (rec->refs.size() < r->capacity &&
            bp_cluster_add_placeholder(c, r->log, bp_blob_blocklet_get_length(row), hash, metadata, 0)) {
            insert = true;
        } else {
            std::vector<uint8_t> tag(r->tag_width);
            bp_blob_get_tag(b, tag.data());
            RCV_LOG(r->log, ml_log_level::Warning, "BLOB %s was unable to add place holder blocklet %s to cluster %u.",
                    hex(tag.data(), tag.size()).c_str(), hex(hash, width).c_str(), rec->cluster);
            rec->flags |= 1;
        }
        *missing = true;
    } else {
        no_data = uint8_t(bp_cluster_blocklets_is_corrupt_without_data(bp_cluster_get_blocklets(c), uint32_t(slot)));
        // The cluster holds the blocklet although the record did not list it. It is added to the
        // record if there is room; without room its count cannot be kept, and the row is treated
        // as missing.
        insert = rec->refs.size() < r->capacity;
        *missing = no_data != 0 || !insert;
    }
    if (insert) {
        // Inserting both at p keeps the keys sorted and the two arrays in step. rc is already
        // contained in count, so nothing is added afterwards.
        rec->refs.insert(rec->refs.begin() + long(p), Ref{key, count});
        rec->no_data.insert(rec->no_data.begin() + long(p), no_data);
    }
    e = bp_cluster_view_put_cluster(r->context->view, c, 0);
    ml_mutex_unlock(rec->mutex);
    return e;
}

// One BLOB's references to the batch.
ml_error_stack *calculate_one(Run *r, bp_blob_t *b) {
    // Skips a BLOB whose recorded range misses the batch: with a batch of clusters 10 to 19, a
    // BLOB of 20 to 30 is skipped and one of 15 to 40 is read. A 0 at either end means that no
    // range is known, and then all rows are read.
    const uint32_t low = bp_blob_get_lowest_cluster(b), high = bp_blob_get_highest_cluster(b);
    if (low != 0 && high != 0 && (high < r->batch_low || low > r->batch_high)) return nullptr;
    const uint32_t rc = bp_blob_get_blocklet_reference_count(b);
    const uint64_t rows = bp_blob_get_blocklet_count(b);
    // One row object is reused for the whole list and destroyed after the loop, which every path
    // out of the loop reaches.
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(b);
    bool missing_any = false;
    ml_error_stack *e = nullptr;
    for (uint64_t n = 0; n < rows && e == nullptr; n++) {
        e = bp_blob_get_blocklet(b, n, r->log, row);
        if (e != nullptr) break;
        const uint32_t cluster = bp_blob_blocklet_get_cluster(row);
        if (cluster == 0) continue;  // a pattern: generated, never stored
        auto it = r->where.find(cluster);
        // A cluster of another batch. The same BLOB is read again when that batch runs.
        if (it == r->where.end()) continue;
        bool missing = false;
        e = add_reference(r, &r->records[it->second], b, row, rc, &missing);
        missing_any = missing_any || missing;
    }
    bp_blob_blocklet_destroy(row);
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        // The rest of the list cannot be read: what it references is
        // unknown, so nothing in its reach may be lowered or compacted.
        std::vector<uint8_t> tag(r->tag_width);
        bp_blob_get_tag(b, tag.data());
        ml_log_printf_error(r->log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                            "BLOB %s has a damaged blocklet list. Flagged as possibly corrupt; reference counts in "
                            "clusters %u to %u are only raised and no cluster is compacted.",
                            hex(tag.data(), tag.size()).c_str(), low != 0 && high != 0 ? low : 1,
                            low != 0 && high != 0 ? high : UINT32_MAX);
        ml_error_stack_destroy(e);
        e = nullptr;
        ml_mutex_lock(r->mutex);
        // Rows read before the damage have been counted, so the computed counts are lower bounds
        // and can justify raising a count but not lowering one. Without a recorded range the BLOB
        // could reach any cluster, hence 1 to UINT32_MAX.
        r->protect.push_back(low != 0 && high != 0 ? Range{low, high} : Range{1, UINT32_MAX});
        r->cut = true;
        ml_mutex_unlock(r->mutex);
        missing_any = true;
    }
    // Done once after the loop, so a BLOB with many missing rows has its header written at most
    // once here.
    if (e == nullptr && missing_any) e = flag_possibly_corrupt(b, r->log);
    return e;
}

// After one BLOB: the pool's count, progress and first error; true when
// the thread is to stop.
bool blob_done(Run *r, ml_error_stack *e) {
    // Called after each BLOB that was opened or failed to open, but not for one that had vanished.
    // Testing r->error here lets a thread leave in the middle of its chunk when another thread has
    // failed.
    ml_mutex_lock(r->mutex);
    keep_error(r, e);
    r->done++;
    if (r->done % PROGRESS_STEP == 0) keep_error(r, bp_progress_update_and_check_cancel(r->progress, r->done));
    const bool stop = r->error != nullptr;
    ml_mutex_unlock(r->mutex);
    return stop;
}

// Works in two stages. While positions in the disk-order listing remain, a thread takes a chunk
// and opens those BLOBs without the pool mutex. After that it takes remnants one by one. The pool
// ends when the remnants run out or an error is kept.
void calculate_thread(void *argument) {
    Run *r = static_cast<Run *>(argument);
    for (;;) {
        ml_mutex_lock(r->mutex);
        if (r->error != nullptr) {
            ml_mutex_unlock(r->mutex);
            return;
        }
        if (r->order_next < r->order_count) {
            // The last chunk may be shorter: with 10 BLOBs and a chunk of 3, the threads get 0 to
            // 2, 3 to 5, 6 to 8 and 9.
            const uint64_t first = r->order_next, end = std::min(r->order_count, first + r->chunk);
            r->order_next = end;
            ml_mutex_unlock(r->mutex);
            for (uint64_t i = first; i < end; i++) {
                bp_blob_t *b = nullptr;
                ml_error_stack *e = bp_blob_order_iterator_open(r->order, i, r->log, &b);
                if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_BLOB_NOT_FOUND) {
                    // Gone since the listing: it references nothing now.
                    ml_error_stack_destroy(e);
                    continue;
                }
                if (e == nullptr && b != nullptr) {
                    e = calculate_one(r, b);
                    bp_blob_destroy(b, r->log);
                }
                if (blob_done(r, e)) return;
            }
            continue;
        }
        if (r->remnants_ended) {
            ml_mutex_unlock(r->mutex);
            return;
        }
        bp_blob_t *b = nullptr;
        // The remnant iterator is shared, so it is advanced under the pool mutex; the BLOB it
        // returns is then worked on without it. remnants_ended keeps the other threads from
        // calling the iterator again after its end or an error.
        ml_error_stack *e = bp_blob_tree_iterator_next(r->remnants, r->log, &b);
        if (e != nullptr || b == nullptr) {
            r->remnants_ended = true;
            keep_error(r, e);
            ml_mutex_unlock(r->mutex);
            return;
        }
        ml_mutex_unlock(r->mutex);
        e = calculate_one(r, b);
        bp_blob_destroy(b, r->log);
        if (blob_done(r, e)) return;
    }
}

// --- Update -----------------------------------------------------------

struct Counts {
    // Tallies of corrected slots by class, plus keys no longer found in their cluster. One set is
    // kept for a single cluster, for its log lines, and one for each update thread.
    uint32_t orphans = 0, high = 0, low = 0, tenure = 0, missing = 0;
};

// NONE means that nothing is logged or tallied, not that the count is unchanged: classify can
// return it along with a new count of 0.
enum Class { NONE, ORPHAN, TENURE, HIGH, LOW };

// The class and new count of a slot with stored count u and computed w.
Class classify(const Run *r, uint32_t u, bool referenced, uint32_t *w, uint32_t *to) {
    // Leaves the new count in *to; the returns use the comma operator to set it and yield the
    // class in one statement. The caller writes the slot when *to differs from u, whatever the
    // class is.
    const uint32_t t = r->tenure;
    *to = u;
    // Full counting: the stored count becomes the computed one. With T = 100, stored 5 and
    // computed 2 is HIGH, 2 and 5 is LOW, and 100 and 3 is TENURE with a new count of 3. A
    // referenced slot with no computed reference is an ORPHAN, and this test must come before the
    // others, or it would be taken for HIGH or TENURE.
    if (r->increment) {
        if (referenced && *w == 0) return *to = 0, ORPHAN;
        if (u >= t) return *to = *w, TENURE;
        if (u > *w) return *to = *w, HIGH;
        if (u < *w) return *to = *w, LOW;
        return NONE;
    }
    // Without counting, a stored count says only whether the blocklet is used, so any computed
    // number becomes 1. Stored 4 and computed 3 is HIGH with a new count of 1. ORPHAN is not
    // returned in this mode.
    if (*w != 0) {
        *w = 1;
        if (u >= t) return *to = 1, TENURE;
        if (u > 1) return *to = 1, HIGH;
        if (u == 0) return *to = 1, LOW;
        return NONE;
    }
    // The count is cleared without a class, so this change shows up neither in the log nor in the
    // totals.
    if (referenced) return *to = 0, NONE;
    if (u >= t) return *to = 0, TENURE;
    if (u == 0) return NONE;
    return *to = 0, HIGH;
}

// Ends the check-out of c on its paths: the caller must not use the cluster afterwards.
ml_error_stack *check_in(Run *r, bp_cluster_t *c, bool compact) {
    uint64_t injected = 0;
    // Test hook. One value kills the process before the changed cluster is checked in; any other
    // gives the cluster back without the write-now flag and reports an error.
    if (ml_failure_point_is_set(&injected, "VERIFY_REFERENCES_CHECK_IN")) {
        if (injected == ML_FAILURE_POINT_KILL) raise(SIGKILL);
        const uint32_t n = bp_cluster_get_number(c);
        ml_error_stack *e = bp_cluster_view_put_cluster(r->context->view, c, 0);
        if (e != nullptr) ml_error_stack_destroy(e);
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error checking in cluster %u.", n);
    }
    // No put follows on this path, so the check-out passes to the compaction call.
    if (compact) {
        bool compacted = false;
        ml_error_stack *e =
            bp_compare_blocklets_cluster(r->context->index, r->context->view, c, &compacted, nullptr, r->log, true);
        // Compaction disabled: the orphans stay until a later compaction.
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_AGAIN) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        return e;
    }
    return bp_cluster_view_put_cluster(r->context->view, c, BP_CLUSTER_PUT_WRITE_NOW);
}

// Compares the computed counts with the stored ones, corrects the slots and checks the cluster in,
// compacted if it held orphans. The log lines and tallies come after the check-in, and its error
// is returned last.
ml_error_stack *update_one(Run *r, Record *rec, Counts *k) {
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(r->context->view, r->log, rec->cluster, 0, &c);
    if (e != nullptr) return e;
    bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(c);
    bp_cluster_blocklets_set_reference_count_override(t, BP_CLUSTER_BLOCKLETS_OVERRIDE_OFF);
    const bool raise_only = protected_cluster(r, rec->cluster);
    Counts here;
    for (size_t p = 0; p < rec->refs.size(); p++) {
        // The record keeps keys and not slot numbers, so the slot is looked up afresh in the
        // cluster as it is now. A key that is gone is tallied as missing and nothing is written
        // for it.
        const int64_t found = bp_cluster_find_blocklet_key(c, rec->refs[p].key);
        if (found < 0) {
            here.missing++;
            continue;
        }
        const uint32_t slot = uint32_t(found);
        const uint32_t u = bp_cluster_blocklets_get_reference_count(t, slot);
        const bool referenced = bp_cluster_blocklets_is_referenced(t, slot, r->suspect_by_count);
        uint32_t w = rec->refs[p].count, to = u;
        Class cls = classify(r, u, referenced, &w, &to);
        // In a protected cluster a lowering is dropped and a raise goes through: stored 5 and
        // computed 2 stays at 5, while stored 2 and computed 5 becomes 5.
        if (raise_only && to < u) {
            cls = NONE;
            to = u;
        }
        if (to != u) {
            bp_cluster_set_reference_count(c, r->log, r->statistics, slot, to, nullptr);
            bp_cluster_set_modified(c, 0x02);
        }
        switch (cls) {
            case ORPHAN: here.orphans++; break;
            case TENURE: here.tenure++; break;
            case HIGH:
            case LOW: {
                cls == HIGH ? here.high++ : here.low++;
                rope *h = bp_cluster_blocklets_format_hash(t, slot);
                RCV_LOG(r->log, ml_log_level::Information,
                        cls == HIGH
                            ? "Cluster %u contains a blocklet with hash %s, with high reference count %u, should be %u. Fixed."
                            : "Cluster %u contains a blocklet with hash %s, with low reference count %u, should be %u. Fixed.",
                        rec->cluster, rope_cstr(h), u, to);
                rope_destroy(h);
                break;
            }
            case NONE: break;
        }
        // The count has been settled above, so the mark is removed, also from a slot whose count
        // was already right.
        if (bp_cluster_blocklets_has_flags(t, slot, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE)) {
            bp_cluster_set_blocklet_flags(c, slot, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE, false);
            bp_cluster_set_modified(c, 0x02);
        }
    }
    // A cluster whose counts reached the disk before its compaction did
    // (found already at zero) is given back as one that held orphans.
    const bool unreferenced = r->give_back_unreferenced && bp_cluster_get_unreferenced_count(c) != 0;
    ml_mutex_lock(r->mutex);
    // Compaction gives up unreferenced blocklets, so it is held back for the whole run once a
    // BLOB's list was cut short, and not just for the clusters in that BLOB's range.
    const bool compact = (here.orphans != 0 || unreferenced) && !r->skip_compact && !r->cut;
    ml_mutex_unlock(r->mutex);
    e = check_in(r, c, compact);
    if (here.orphans + here.high + here.low + here.tenure != 0)
        RCV_LOG(r->log, ml_log_level::Warning,
                "Cluster %u had %u orphan blocklets, %u blocklets with high reference counts, %u blocklets with low "
                "reference counts and %u blocklets in tenure. Fixed.",
                rec->cluster, here.orphans, here.high, here.low, here.tenure);
    if (here.missing != 0)
        RCV_LOG(r->log, ml_log_level::Warning, "Cluster %u is missing %u referenced blocklets. NOT fixed.",
                rec->cluster, here.missing);
    // k belongs to the calling thread, so no lock is needed here.
    k->orphans += here.orphans;
    k->high += here.high;
    k->low += here.low;
    k->tenure += here.tenure;
    k->missing += here.missing;
    return e;
}

// Same hand-out of records as in populate_thread, but with the tallies kept per thread and added
// to the run's totals once, at the end.
void update_thread(void *argument) {
    Run *r = static_cast<Run *>(argument);
    Counts k;
    for (;;) {
        ml_mutex_lock(r->mutex);
        // Leaves the loop with the pool mutex still locked. The additions to the totals below rely
        // on that, and the unlock after them matches this lock.
        if (r->error != nullptr || r->next >= r->used) break;
        Record *rec = &r->records[r->next++];
        ml_mutex_unlock(r->mutex);
        ml_error_stack *e = update_one(r, rec, &k);
        ml_mutex_lock(r->mutex);
        keep_error(r, e);
        r->done++;
        keep_error(r, bp_progress_update_and_check_cancel(r->progress, r->done));
        ml_mutex_unlock(r->mutex);
    }
    r->totals.orphans += k.orphans;
    r->totals.high += k.high;
    r->totals.low += k.low;
    r->totals.tenure += k.tenure;
    r->totals.missing += k.missing;
    ml_mutex_unlock(r->mutex);
}

// --- The batch engine -------------------------------------------------

ml_error_stack *run_batch(Run *r) {
    // Runs the three pools strictly one after another: the counts must start at zero for every key
    // before BLOBs are read, and every BLOB must have been read before a cluster is changed.
    uint32_t low = UINT32_MAX, high = 0;
    for (size_t i = 0; i < r->used; i++) {
        low = std::min(low, r->records[i].cluster);
        high = std::max(high, r->records[i].cluster);
    }
    r->batch_low = low;
    r->batch_high = high;

    r->progress = start_progress(r, r->used, "Populating references array");
    ml_error_stack *e = run_pool(r, "pop_refs", "Populate_RCV_array", populate_thread);
    end_progress(r->progress, e);
    if (e != nullptr) return e;

    r->order = nullptr;
    e = bp_blob_order_iterator_create_tree(r->context->tree, r->log, &r->order);
    if (e != nullptr) return e;
    r->order_next = 0;
    r->order_count = bp_blob_order_iterator_get_count(r->order);
    // Rounded up, so that the listing is split into at most one chunk per thread: 1000 BLOBs on 8
    // threads give chunks of 125. The lower bound of 1 covers an empty listing.
    r->chunk = std::max<uint64_t>(1, (r->order_count + r->threads - 1) / r->threads);
    r->remnants = bp_blob_tree_iterator_create_cancelled(r->context->tree, BP_BLOB_LOCK_READ);
    r->remnants_ended = false;
    // The total is only for the display, and at least 1 even in an empty pool.
    const uint64_t blobs = std::max<uint64_t>(1, bp_blob_tree_get_blob_count(r->context->tree));
    r->progress = start_progress(r, blobs, "Calculating references");
    e = run_pool(r, "calc_refs", "calculate_references", calculate_thread);
    end_progress(r->progress, e);
    // Both iterators are released before the error is looked at, so a failed calculation does not
    // leak them.
    bp_blob_tree_iterator_destroy(r->remnants);
    r->remnants = nullptr;
    bp_blob_order_iterator_destroy(r->order);
    r->order = nullptr;
    // A failed or cancelled calculation has incomplete sums. Returning here keeps the update from
    // lowering counts, or compacting clusters, on the strength of them.
    if (e != nullptr) return e;

    r->progress = start_progress(r, r->used, "Updating clusters");
    e = run_pool(r, "up_refs", "update_references", update_thread);
    end_progress(r->progress, e);
    return e;
}

// Makes the records ready for the next batch. Clearing the vectors keeps their reserved memory,
// and the mutexes stay as they are.
void reset_records(Run *r) {
    for (Record &rec : r->records) {
        rec.refs.clear();
        rec.no_data.clear();
        rec.cluster = 0;
        rec.flags = 0;
    }
    r->where.clear();
    r->used = 0;
}

}  // namespace

// Adds from to to, field by field, for callers that sum up several runs. to must be initialised
// beforehand.
void bp_verify_references_add_totals(bp_verify_references_totals_t *to, const bp_verify_references_totals_t *from) {
    to->orphans += from->orphans;
    to->high += from->high;
    to->low += from->low;
    to->tenure += from->tenure;
    to->missing += from->missing;
}

uint64_t bp_verify_references_batch_size(bp_blockpool_t *bp) {
    const uint64_t capacity = bp_cluster_get_capacity(bp->settings, bp->states);
    // Estimated memory for one cluster, dominated by 12 bytes for each blocklet it can hold. With
    // a capacity of 1000 this is 12056, and a cache size of 1216100 then gives 1216100 / 12161 =
    // 100 clusters in a batch. A cache too small for one cluster still gives 1, so a run always
    // advances.
    const uint64_t s = 12 * capacity + 56;
    const uint64_t memory = uint64_t(bp_settings_get_integer(bp->settings, BP_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE));
    return std::clamp<uint64_t>(memory / (s + 105), 1, 0xFFFFFFFFull);
}

// Between 1 and MAX_THREADS. It must not be 0, because run_batch divides by it.
uint32_t bp_verify_references_thread_count(bp_blockpool_t *bp) {
    const int64_t n = bp_settings_get_integer(bp->settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT);
    return uint32_t(std::clamp<int64_t>(n, 1, MAX_THREADS));
}

namespace {

// Cuts the clusters from the iterator into batches that fit the configured memory and runs them in
// turn. Every batch walks the BLOBs again, so a larger cache means fewer walks. The iterator stays
// the caller's.
ml_error_stack *run_clusters(const bp_verify_context_t *context, ml_log *log, bp_cluster_iterator_t *clusters,
                             bool whole, bool skip_compact, bool give_back_unreferenced,
                             bp_verify_references_totals_t *totals) {
    bp_blockpool_t *bp = context->blockpool;
    Run r;
    r.give_back_unreferenced = give_back_unreferenced;
    r.context = context;
    r.log = log;
    r.settings = bp->settings;
    r.states = bp->states;
    r.statistics = bp->statistics;
    r.capacity = bp_cluster_get_capacity(bp->settings, bp->states);
    // At least 1, because with a threshold of 0 saturating_add would turn every computed count
    // into 0.
    r.tenure = uint32_t(std::clamp<int64_t>(bp_settings_get_integer(bp->settings, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD),
                                            1, UINT32_MAX));
    r.increment = bp_settings_get_integer(bp->settings, BP_SETTINGS_REFERENCE_COUNTING) == 1;
    r.suspect_by_count = bp_settings_get_integer(bp->settings, BP_SETTINGS_COMPACT_BLOCKLETS_WITH_SUSPECT_REFERENCES) == 1;
    r.skip_compact = skip_compact;
    r.threads = bp_verify_references_thread_count(bp);
    r.tag_width = bp_blob_tree_get_tag_width(context->tree);
    const int64_t asked = bp_settings_get_integer(bp->settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT);
    if (asked > int64_t(MAX_THREADS))
        RCV_LOG(log, ml_log_level::Notice, "VerifyBlockletsThreadCount is %ld; %u threads are started per pool.",
                long(asked), MAX_THREADS);

    uint64_t total = 0;
    ml_error_stack *counted = bp_cluster_iterator_count(clusters, &total);
    // Returning directly is fine here, as no record mutex has been created yet.
    if (counted != nullptr) return counted;
    const uint64_t b = bp_verify_references_batch_size(bp);
    // Rounded up: 250 clusters in batches of 100 make 3 batches, numbered from 1 in the progress
    // text. There are never more records than clusters, but at least one.
    r.batches = uint32_t(std::max<uint64_t>(1, (total + b - 1) / b));
    r.records.resize(size_t(std::max<uint64_t>(1, std::min(b, total))));
    for (size_t i = 0; i < r.records.size(); i++) {
        r.records[i].mutex = ml_mutex_create_printf(RECORD_MUTEX_LEVEL, "Cluster references: %lu", (unsigned long)(i + 1));
        // Room for a full cluster is reserved once. Since add_reference stops inserting at the
        // capacity, the vectors do not have to grow during the calculation.
        r.records[i].refs.reserve(r.capacity);
        r.records[i].no_data.reserve(r.capacity);
    }

    ml_error_stack *e = nullptr;
    uint64_t done = 0;
    bool last = total == 0;
    for (r.batch = 1; !last && e == nullptr; r.batch++) {
        // With 250 clusters and batches of 100, n is 100, 100 and 50, and before the third batch
        // 50 records are dropped.
        const uint64_t n = std::min<uint64_t>(b, total - done);
        // Records beyond this batch's need are not kept.
        while (r.records.size() > n && r.records.size() > 1) {
            ml_mutex_destroy(r.records.back().mutex);
            r.records.pop_back();
        }
        while (r.used < n) {
            uint32_t cluster = 0;
            e = bp_cluster_iterator_next(clusters, &cluster);
            if (e != nullptr) break;
            // Cluster 0 marks the end of the iterator. If it comes earlier than the count
            // promised, the clusters gathered so far are still processed as the last batch.
            if (cluster == 0) {
                last = true;
                break;
            }
            if (r.where.count(cluster) != 0) continue;  // listed twice
            r.where[cluster] = uint32_t(r.used);
            r.records[r.used++].cluster = cluster;
        }
        if (e == nullptr && r.used != 0) e = run_batch(&r);
        done += n;
        reset_records(&r);
        if (done >= total) last = true;
    }
    // The flush has to succeed before the states below change; otherwise the pool could be marked
    // as correct while corrected counts are not yet written.
    if (e == nullptr) e = bp_cluster_view_flush(context->view, log);
    // The pool-wide marks may go only when every cluster was covered and every BLOB list was read
    // to its end. A run over a list, or one with a cut BLOB, leaves them as they were.
    if (e == nullptr && whole && !r.cut) {
        bp_states_set(bp->states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 0);
        bp_states_set(bp->states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
        bp_states_set(bp->states, BP_STATES_COMPACT_DISABLED, 0);
    }
    for (Record &rec : r.records) ml_mutex_destroy(rec.mutex);
    // Handed out on failure as well, and then holds the tallies gathered up to that point.
    if (totals != nullptr) *totals = r.totals;
    return e;
}

// The listed clusters (sorted, without repeats, checked), or every cluster.
ml_error_stack *run(const bp_verify_context_t *context, ml_log *log, bool skip_compact, bool give_back_unreferenced,
                    const uint32_t *list, size_t list_count, bp_verify_references_totals_t *totals) {
    // Zeroed first, so the caller reads zeros when the arguments are refused.
    if (totals != nullptr) *totals = {};
    bp_cluster_iterator_t *clusters = nullptr;
    // A null list means every cluster. An empty list that is not null means none: the batches are
    // skipped, and the run does not count as whole.
    if (list != nullptr) {
        std::vector<uint32_t> sorted(list, list + list_count);
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        const uint32_t highest = bp_cluster_view_get_highest_cluster_number(context->view);
        // After sorting, the last entry is the highest and the first is the lowest, so testing
        // these two covers the whole list. For 7, 3, 7 the list becomes 3, 7. The checks come
        // before the iterator is created, so the early returns have nothing to free.
        if (!sorted.empty() && sorted.back() > highest)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                         "%u is not a valid cluster number. The highest cluster number in the "
                                         "blockpool is %u.",
                                         sorted.back(), highest);
        if (!sorted.empty() && sorted.front() == 0)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                         "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
        clusters = bp_cluster_iterator_create_list(context->view, std::move(sorted));
    } else {
        ml_error_stack *e = bp_cluster_iterator_create_all(context->view, &clusters);
        if (e != nullptr) return e;
    }
    // The run counts as whole exactly when no list was given, which is what permits clearing the
    // suspect states.
    ml_error_stack *e =
        run_clusters(context, log, clusters, list == nullptr, skip_compact, give_back_unreferenced, totals);
    bp_cluster_iterator_destroy(clusters);
    return e;
}

}  // namespace

ml_error_stack *bp_verify_references_clusters(const bp_verify_context_t *context, ml_log *log,
                                              bp_cluster_iterator_t *clusters, bool whole, bool skip_compact,
                                              bp_verify_references_totals_t *totals) {
    // Here the caller supplies the iterator and vouches for whole: passing true for a partial set
    // of clusters would clear the suspect states for clusters that were not verified.
    return run_clusters(context, log, clusters, whole, skip_compact, false, totals);
}

ml_error_stack *bp_verify_references(const bp_verify_context_t *context, ml_log *log, bool skip_compact,
                                     const uint32_t *list, size_t list_count, bp_verify_references_totals_t *totals) {
    // Clusters are compacted for orphans found in this run, unless skip_compact is set. One whose
    // counts were already 0 is not compacted for that alone.
    return run(context, log, skip_compact, false, list, list_count, totals);
}

ml_error_stack *bp_verify_references_give_back(const bp_verify_context_t *context, ml_log *log, const uint32_t *list,
                                               size_t list_count, bp_verify_references_totals_t *totals) {
    // Also compacts clusters in which unreferenced blocklets are left over, even if no count
    // changes in this run. Compaction can still be held back by a BLOB with a damaged list.
    return run(context, log, false, true, list, list_count, totals);
}
