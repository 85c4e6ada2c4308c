// Parsed store: the matched store, the pattern store, new blocklets into
// the fill cluster (compaction for reuse, duplicate copies), row appending,
// the progress check, finish, cancel and the rollback of a failed store; the
// stores by hash, at a cluster, the look-up-only match and the reference
// increment of a stored BLOB.
#include "blockpool/store/blob/bp_store_parsed.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_compare_blocklets.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blocklet_filter.h"
#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"
#include "blockpool/store/blob/bp_remnant_clusters.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_disk_reserve.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"

namespace {

// Indexes of the counters these functions raise through bp_statistics_add and its two- and
// three-counter forms. The value alone selects the counter, so changing one silently charges a
// different statistic.
constexpr uint32_t STAT_DUPLICATE_BYTES = 9;
constexpr uint32_t STAT_DUPLICATE_BLOCKLETS = 10;
constexpr uint32_t STAT_OP_STORE_BLOB_COUNT = 24;
constexpr uint32_t STAT_FILTERED_BYTES = 67;
constexpr uint32_t STAT_FILTERED_BLOCKLETS = 68;
constexpr uint32_t STAT_FILTERED_BLOBS = 69;
constexpr uint32_t STAT_STORED_CLUSTER_NOT_EMPTY = 124;
constexpr uint32_t STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE = 140;
constexpr uint32_t STAT_BUDGET_LIMITED_BYTES = 141;
constexpr uint32_t STAT_BUDGET_LIMITED_BLOCKLETS = 142;
constexpr uint32_t STAT_BUDGET_LIMITED_BLOBS = 162;
constexpr uint32_t STAT_NON_LINEAR_SEGMENT_BYTES = 436;
constexpr uint32_t STAT_NON_LINEAR_SEGMENT_COUNT = 437;
constexpr uint32_t STAT_CLUSTER_COMPACTED_REUSE_COUNT = 448;

// Bytes that must gather in the blockpool's shared progress counter before progress makes its disk
// and termination checks; 0x100000 is 1,048,576.
constexpr uint64_t PROGRESS_STEP = 0x100000;
// Cluster-table flag of a cluster known to hold corrupt blocklets.
constexpr uint8_t TABLE_FLAG_CORRUPT = 16;

// Why the store has its cluster checked out, which decides how it is given up. A fill cluster may
// be handed back to the allocator by release, a lookup cluster is put back before a match or an
// add, and none goes together with an empty held pointer.
enum class Role { none, matched, fill, lookup };

// Two digits per byte: 8 bytes give a string of 16 characters, and the size passed on is 17 to
// take in the string's own terminator. Zero bytes give an empty string without a call.
std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(2 * n, '0');
    if (n != 0) misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    return s;
}

}  // namespace

// State of one store from create to destroy. At most one cluster is checked out at a time, in
// held, and its number may outlive the check-out in fill_number or lookup_number. The two magic
// values sit at the ends of the struct, so bp_store_parsed_check notices a destroyed store or an
// overrun from either side.
struct bp_store_parsed_t {
    uint32_t magic1;
    bp_delete_context_t c;
    bp_blob_budget_t *budget;
    // Scratch list lent to the matcher on each search; it is kept here so that its memory is
    // reused from one blocklet to the next.
    std::vector<uint32_t> candidates;
    bp_store_options_t options;
    // Whether rows keep the complete hash. Pattern rows depend on it, and without it the BLOB is
    // created with 8 hash bytes per row.
    bool full_hash;
    bool compact_on_reuse;
    // When off, a match sets the slot's count to 1 instead of raising it, and no duplicate copies
    // are made.
    bool reference_counting;
    // Reference count at which a stored blocklet gets a second copy; 0 turns the copies off.
    uint64_t duplicate_threshold;
    uint64_t hash_width;
    bp_blocklet_matcher_context_t matcher;
    bp_cluster_t *held;  // checked out in `role`
    Role role;
    // The cluster new blocklets go to, 0 for none. It stays set while that cluster is checked in,
    // so get_fill_cluster can fetch it again. Whoever changes it must call sync_pin afterwards.
    uint32_t fill_number;
    uint32_t pinned;  // the fill cluster pinned in the cluster cache, 0: none
    // Last cluster held for a look-up. It outlives the check-out and is tried first by the next
    // bp_store_parsed_match_blocklet; 0 means none so far.
    uint32_t lookup_number;
    // Lowest and highest cluster number among the rows, 0 while no row names a cluster. Pattern
    // rows carry cluster 0 and leave both alone.
    uint32_t lowest;
    uint32_t highest;
    bp_blob_t *blob;
    // Where the next row goes. It moves on after a blocklet was stored, or by
    // bp_store_parsed_set_offset, which leaves highest_offset as it was.
    uint64_t offset;
    uint64_t highest_offset;
    bool metadata_seen;
    // Set once a blocklet is added as new with the budget mark; finish turns it into a flag of the
    // BLOB and one count in the statistics.
    bool budget_limited;
    // errored refuses further storing calls, while done also makes cancel return without doing
    // anything. Code that still needs the rollback must therefore leave done false until cancel
    // has run.
    bool errored;
    bool done;
    bool out_of_room;                  // a storing call failed for lack of room on the disk
    std::vector<uint32_t> filled;      // the fill clusters the store added blocklets to
    bool operation_started;
    bp_statistics_operation_t statistics;
    // Input bytes times references, kept apart from the operation record and joined to it in
    // bp_store_parsed_merge_statistics.
    uint64_t input_bytes;
    uint64_t hole_rows;
    uint64_t pattern_rows;
    uint64_t new_rows;
    bp_blocklet_filter_t *filter;
    uint32_t magic2;
};

namespace {

using store_t = bp_store_parsed_t;

bp_statistics_t *stats_of(const store_t *s) { return bp_blockpool_get_statistics(s->c.blockpool); }
const bp_settings_t *settings_of(const store_t *s) { return bp_blockpool_get_settings(s->c.blockpool); }
int64_t setting(const store_t *s, uint64_t id) { return bp_settings_get_integer(settings_of(s), id); }

// Guard of the calls that go on with a store. These are assertions and not returned errors, so
// after a failure a caller has to ask bp_store_parsed_is_done before it calls again.
void usable(const store_t *s) {
    bp_store_parsed_check(s);
    ML_ASSERT(!s->errored, "Attempt to continue on error.");
    ML_ASSERT(!s->done, "The file has already been stored/cancelled.");
}

void statistic(const store_t *s, ml_log *log, uint32_t n, int64_t amount) {
    if (amount != 0) bp_statistics_add(stats_of(s), log, n, amount);
}

// Keeps the pin of the cluster cache on the current fill cluster, so that
// the other sessions' clusters do not evict it between its blocklets.
void sync_pin(store_t *s) {
    // At most one pin is held at a time: the old number is unpinned before the new one is pinned,
    // and pinned records what was done. With fill_number 0 the old pin is dropped and nothing
    // takes its place.
    if (s->pinned == s->fill_number) return;
    bp_cluster_cache_t *cache = bp_cluster_view_get_cache(s->c.view);
    if (s->pinned != 0) bp_cluster_cache_pin(cache, s->pinned, false);
    if (s->fill_number != 0) bp_cluster_cache_pin(cache, s->fill_number, true);
    s->pinned = s->fill_number;
}

// Puts the held cluster back: its added bytes go to the operation record;
// a fill cluster that is no longer reusable is given up by the view.
ml_error_stack *release(store_t *s, ml_log *log) {
    if (s->held == nullptr) return nullptr;
    bp_cluster_t *c = s->held;
    const Role role = s->role;
    // Cleared before anything below can fail, so a second release on an error path finds nothing
    // held and does not put the same cluster back twice.
    s->held = nullptr;
    s->role = Role::none;
    uint64_t before = 0, after = 0;
    // The added bytes are read and then reset, so a cluster that is checked out and put back
    // several times contributes each addition once.
    bp_cluster_get_added_bytes(c, &before, &after);
    bp_statistics_operation_add(&s->statistics, 0, before, after);
    bp_cluster_reset_added_bytes(c);
    // The number and the pin go before the view takes the cluster, since it may serve others from
    // then on. A fill cluster that is still reusable takes the path below and keeps fill_number
    // and pin, so the next new blocklet returns to it.
    if (role == Role::fill && !bp_cluster_is_reusable(c)) {
        s->fill_number = 0;
        sync_pin(s);
        return bp_cluster_view_release_fill_cluster(s->c.view, log, c);
    }
    return bp_cluster_view_put_cluster(s->c.view, c, 0);
}

// Overwrites held without a release, so the caller must have put back or taken out an earlier
// cluster first. Passing the cluster already held is fine and just changes its role, as when a
// lookup cluster becomes the matched one.
void hold(store_t *s, bp_cluster_t *c, Role role) {
    s->held = c;
    s->role = c == nullptr ? Role::none : role;
    if (c != nullptr && role == Role::fill) {
        s->fill_number = bp_cluster_get_number(c);
        sync_pin(s);
        // Each fill cluster is listed once, however often it is checked out again. The list
        // outlives the check-out because a cancel on a full disk records these numbers.
        if (std::find(s->filled.begin(), s->filled.end(), s->fill_number) == s->filled.end())
            s->filled.push_back(s->fill_number);
    }
    if (c != nullptr && role == Role::lookup) s->lookup_number = bp_cluster_get_number(c);
}

// Releases, gives back the unused fill clusters and flushes the view.
ml_error_stack *release_all(store_t *s, ml_log *log) {
    // The steps continue after an error and the first one is returned. The held cluster must go
    // back before the view returns its fill clusters and flushes, or it would be missing from
    // both.
    ml_error_stack *e = release(s, log);
    s->fill_number = 0;
    sync_pin(s);
    e = ml_error_stack_keep_first(e, bp_cluster_view_return_fill_clusters(s->c.view, log));
    return ml_error_stack_keep_first(e, bp_cluster_view_flush(s->c.view, log));
}

// Accepts a null error, whose code counts as 0 and so as not lacking room.
bool lacks_room(const ml_error_stack *e) {
    const int32_t code = ml_error_stack_code_or_zero(e);
    return code == BP_ERROR_DISK_FULL || code == BP_ERROR_FILE_DISK_FULL;
}

// A termination callback in the context replaces the process-wide request; the two are not
// combined.
bool hard_terminated(const store_t *s) {
    if (s->c.terminated != nullptr) return s->c.terminated(s->c.terminated_context);
    return ms_hard_termination_requested();
}

// The deadlock rule: never wait for a cycle lock with a cluster held.
ml_error_stack *lock_cycle(store_t *s, ml_log *log, bp_cycle_lock *lock, const uint8_t *hash) {
    // With a cluster held the lock is merely tried; if another holder has it, the cluster is put
    // back first and then the wait begins. The caller must therefore read s->held again after this
    // call, as a cluster pointer taken before it may be checked in by now. On an error the lock is
    // not held.
    ML_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
    if (s->held != nullptr) {
        if (bp_index_try_lock_blocklet(s->c.index, lock, hash)) return nullptr;
        ml_error_stack *e = release(s, log);
        if (e != nullptr) return e;
    }
    bp_index_lock_blocklet(s->c.index, log, lock, hash);
    return nullptr;
}

// Does nothing on a lock that is not held, so error paths may call it without knowing how far the
// locking got.
void unlock(store_t *s, ml_log *log, bp_cycle_lock *lock) {
    if (bp_cycle_lock_is_locked(lock)) bp_index_unlock(s->c.index, log, lock);
}

// Called before each blocklet is stored. Termination by force is tested on every call; the soft
// request, the disk checks and the saving of statistics run once per PROGRESS_STEP bytes.
ml_error_stack *progress(store_t *s, ml_log *log, uint64_t length) {
    // A forced end takes back no references: it checks the clusters in, marks the BLOB cancelled
    // and no longer partial, and writes that record. Setting done makes the cancel in fail a
    // no-op, which keeps this exit short.
    if (hard_terminated(s)) {
        ml_error_stack *x = release_all(s, log);
        if (x == nullptr) {
            bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_CANCELLED, true);
            bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_PARTIAL, false);
            x = bp_blob_write(s->blob, log);
        }
        // An error from writing the record is dropped, so the caller always sees the cancellation
        // as the cause.
        ml_error_stack_drop(x);
        s->done = true;
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_CANCELLED, "Internal reference #B78A38F3.");
        ml_error_stack_push(e, "Hard terminating, operation cancelled.");
        return e;
    }
    // The counter is shared by all stores of the blockpool. Load and add are separate relaxed
    // steps, so concurrent stores may lose or overshoot some bytes, which shifts the moment of the
    // checks and nothing else.
    std::atomic<uint64_t> &counter = s->c.blockpool->store_progress;
    // With blocklets of 65,536 bytes and a counter at 0, sixteen calls bring it to 1,048,576 and
    // return here; the seventeenth runs the checks and restarts the counter at 65,536. Stores by
    // hash pass length 0 and do not move it.
    if (counter.load(std::memory_order_relaxed) < PROGRESS_STEP) {
        counter.fetch_add(length, std::memory_order_relaxed);
        return nullptr;
    }
    counter.store(length, std::memory_order_relaxed);
    // Unlike the forced end this leaves done false, so fail goes on to roll the store back.
    if (ms_soft_termination_requested()) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_CANCELLED, "Internal reference #1FD3315D.");
        ml_error_stack_push(e, "Soft terminating, operation cancelled.");
        return e;
    }
    ml_error_stack *e = bp_blockpool_check_disk_usage(s->c.blockpool);
    if (e == nullptr) e = bp_disk_reserve_check(s->c.blockpool, log);
    if (e != nullptr) return e;
    // Saving the statistics is best effort; its failure must not fail the store.
    ml_error_stack_drop(bp_blockpool_save_statistics_if_changed(s->c.blockpool, log));
    return nullptr;
}

ml_error_stack *overwrite_error() {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Store does not support overwriting data.");
}

// Appends one row at the current offset.
ml_error_stack *append_row(store_t *s, ml_log *log, uint32_t cluster, uint32_t pattern, const uint8_t *hash,
                           uint64_t length, uint64_t unfiltered, uint32_t flags) {
    // Tested here again although callers check the offset earlier, because this is the last point
    // before the row exists. The refusal leaves the BLOB and the counters untouched.
    if (!bp_blob_can_write_at(s->blob, s->offset, unfiltered)) return overwrite_error();
    // The hash goes in with the BLOB's own width, which is 8 when full hashes are not kept, while
    // the filter below is given the store's full width.
    ml_error_stack *e = bp_blob_append_blocklet(s->blob, log, s->offset, cluster, pattern, hash,
                                                bp_blob_get_hash_width(s->blob), uint32_t(length),
                                                uint32_t(unfiltered), flags);
    if (e != nullptr) return e;
    if (flags & BP_BLOB_ROW_HOLE_FILL) s->hole_rows++;
    if (flags & BP_BLOB_ROW_PATTERN) s->pattern_rows++;
    if (flags & BP_BLOB_ROW_NEWLY_ADDED) s->new_rows++;
    // Cluster 0 stands for no cluster and must not enter the range. Rows in clusters 7, 3 and 9
    // give lowest 3 and highest 9.
    if (cluster != 0) {
        if (s->lowest == 0 || cluster < s->lowest) s->lowest = cluster;
        if (cluster > s->highest) s->highest = cluster;
    }
    // The filter hears of the row only after it was appended. Its error is returned like a failed
    // append although the row is already there, so the rollback covers that row.
    if (s->filter != nullptr) return bp_blocklet_filter_note_blocklet(s->filter, hash, s->hash_width, cluster);
    return nullptr;
}

// The length a new slot stands for in a BLOB: its data length, and for a
// metadata blocklet the sum of the lengths of the records it describes.
// Plain data is counted here; a compressed blocklet's stated input length
// is taken, bounded by its data length (its records lie within the data).
uint32_t slot_length(const uint8_t *data, uint32_t length, bool compressed, bool metadata, uint64_t input_length) {
    // A compressed metadata blocklet with input length 5000 and data length 4096 gives 4096, and
    // with input length 3000 it gives 3000. Plain metadata whose records cannot be summed, or that
    // comes without data, falls back to the same bound.
    if (!metadata) return length;
    uint64_t sum = 0;
    if (!compressed && data != nullptr && bp_meta_data_list_input_length(data, length, &sum)) return uint32_t(sum);
    return uint32_t(std::min<uint64_t>(input_length, length));
}

uint32_t row_flags(const bp_parsed_blocklet *b) {
    uint32_t f = 0;
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA) f |= BP_BLOB_ROW_METADATA;
    if (b->flags & BP_PARSED_BLOCKLET_HOLE) f |= BP_BLOB_ROW_HOLE_FILL;
    return f;
}

// Two measures are kept: input_bytes grows by the blocklet's input length, the blockpool's
// counters by the length passed in. With 3 references and a length of 4096 the counters rise by 3
// blocklets and 12,288 bytes.
void count_input(store_t *s, ml_log *log, const bp_parsed_blocklet *b, uint64_t length) {
    const uint64_t refs = s->options.references;
    s->input_bytes += refs * b->input_length;
    bp_statistics_add2(stats_of(s), log, BP_STAT_INPUT_BLOCKLETS, int64_t(refs), BP_STAT_INPUT_BYTES,
                       int64_t(refs * length));
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA)
        bp_statistics_add2(stats_of(s), log, STAT_FILTERED_BLOCKLETS, int64_t(refs), STAT_FILTERED_BYTES,
                           int64_t(refs * length));
}

// Stores a blocklet as a row alone: cluster 0 and the pattern value, with no cluster, index entry
// or reference count. Rows like this are passed over when clusters are checked in
// bp_store_parsed_increment_references.
ml_error_stack *pattern_store(store_t *s, ml_log *log, const bp_parsed_blocklet *b) {
    ML_ASSERT(s->full_hash && !s->options.check_data, "Can't store pattern blocklets when not storing complete hash.");
    ML_ASSERT(b->flags & BP_PARSED_BLOCKLET_PATTERN, "Not a pattern blocklet.");
    // Of the flags derived from the blocklet only the hole mark is passed on. A metadata pattern
    // gets no metadata mark on its row, yet count_input still counts it as filtered.
    ml_error_stack *e = append_row(s, log, 0, b->pattern, b->hash.hash, b->length, b->unfiltered_length,
                                   BP_BLOB_ROW_PATTERN | (row_flags(b) & BP_BLOB_ROW_HOLE_FILL));
    if (e != nullptr) return e;
    count_input(s, log, b, b->length);
    return nullptr;
}

ml_error_stack *get_fill_cluster(store_t *s, ml_log *log, const bp_parsed_blocklet *b, bool match,
                                 bp_cycle_lock *lock, bool *replace, bp_cluster_t **out, bool *matched);

// A second copy of a blocklet whose stored copy reached the duplicate
// threshold; the cluster of the first copy is checked in on return.
ml_error_stack *duplicate_copy(store_t *s, ml_log *log, bp_cluster_t *cluster, uint32_t slot) {
    // Marked before the copy is made, because matched_store tests this flag: later references to
    // the slot then no longer come here.
    bp_cluster_set_blocklet_flags(cluster, slot, BP_CLUSTER_BLOCKLET_COPIED, true);
    // The data has to be present before it can be read out below. An error is kept in e and not
    // returned at once, since the cluster is still checked out and must go back first.
    ml_error_stack *e = bp_cluster_view_complete_cluster(s->c.view, log, cluster);
    bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(cluster);
    const uint64_t key = bp_cluster_blocklets_get_hash_key(table, slot);
    // Copied out because the cluster is checked in before the hash is used for the new copy, the
    // lock and the index.
    std::vector<uint8_t> hash(bp_cluster_blocklets_get_hash(table, slot),
                              bp_cluster_blocklets_get_hash(table, slot) + s->hash_width);
    const bool metadata = (bp_cluster_blocklets_get_flags(table, slot) & BP_CLUSTER_BLOCKLET_METADATA) != 0;
    std::vector<uint8_t> data;
    uint32_t length = 0;
    if (e == nullptr) {
        // The slot is looked up again by its hash key, and a missing one is an error instead of
        // reading some other blocklet's data.
        const int64_t again = bp_cluster_find_blocklet_key(cluster, key);
        if (again < 0) {
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet vanished from cluster %u while copying it.",
                                      bp_cluster_get_number(cluster));
        } else {
            data.resize(bp_cluster_blocklets_get_data_length(table, uint32_t(again)) + 4);
            bp_cluster_context_t *context = bp_cluster_context_create(settings_of(s));
            e = bp_cluster_get_blocklet_data(cluster, log, context, uint32_t(again), data.data(), data.size(),
                                             &length);
            bp_cluster_context_destroy(context);
        }
    }
    // The caller had taken the cluster out of held. It is put in again just so that release counts
    // its added bytes and checks it in before a fill cluster is requested, as the store holds one
    // cluster at a time.
    hold(s, cluster, Role::matched);
    ml_error_stack *x = release(s, log);
    if (e == nullptr) e = x;
    else ml_error_stack_drop(x);
    if (e != nullptr) return e;

    bp_parsed_blocklet copy{};
    bp_parsed_blocklet_initialise(&copy, data.data(), length, 0, length, metadata ? 0 : length,
                                  metadata ? uint32_t(BP_PARSED_BLOCKLET_META_DATA) : 0u, 0, 0, hash.data(), s->hash_width);
    bp_cluster_t *fill = nullptr;
    // Matching is off, so the request cannot answer with a cluster chosen for already holding this
    // hash; the point is to get a further copy.
    for (;;) {
        bool replace = false, matched = false;
        e = get_fill_cluster(s, log, &copy, false, nullptr, &replace, &fill, &matched);
        if (e != nullptr) return e;
        ML_ASSERT(!matched, "Shouldn't match a full hash.");
        if (fill != nullptr) break;
    }
    s->held = nullptr;  // the fill cluster is checked in below, not kept
    s->role = Role::none;
    const uint32_t flags = BP_CLUSTER_BLOCKLET_COPY | (metadata ? uint32_t(BP_CLUSTER_BLOCKLET_METADATA) : 0u);
    // The copy starts with one reference of its own. The references of the running store were all
    // put on the first copy by matched_store, and the rows keep naming that cluster.
    const bool added = bp_cluster_add_blocklet(fill, stats_of(s), BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), length,
                                               slot_length(data.data(), length, false, metadata, length), hash.data(),
                                               flags, 1, log);
    ML_ASSERT(added, "Couldn't add blocklet?");
    // Read while the cluster is still checked out; after the release the pointer must not be used.
    const uint32_t number = bp_cluster_get_number(fill);
    hold(s, fill, Role::fill);
    e = release(s, log);
    if (e != nullptr) return e;
    // The copy was visible in its cluster before this lock: a verify may
    // have linked it meanwhile, and a second link would be a duplicate entry.
    bp_cycle_lock lock;
    // No cluster is held at this point, so waiting for the lock keeps the deadlock rule.
    bp_index_lock_blocklet(s->c.index, log, &lock, hash.data());
    bool linked = false;
    bp_cluster_t *none = nullptr;
    e = bp_blocklet_matcher_find_for_verify(&s->matcher, s->c.view, log, number, hash.data(), &none, &lock, &linked);
    if (e == nullptr && !linked) e = bp_index_add_entry(s->c.index, log, &lock, number, hash.data());
    bp_index_unlock(s->c.index, log, &lock);
    if (e != nullptr) return e;
    bp_statistics_add2(stats_of(s), log, STAT_DUPLICATE_BLOCKLETS, 1, STAT_DUPLICATE_BYTES, length);
    if (metadata) bp_statistics_add2(stats_of(s), log, STAT_FILTERED_BLOCKLETS, 1, STAT_FILTERED_BYTES, length);
    return nullptr;
}

// Adds the references of a blocklet to its stored copy at `slot` of
// `cluster`, which the store holds on return as its matched cluster.
ml_error_stack *matched_store(store_t *s, ml_log *log, const bp_parsed_blocklet *b, bp_cluster_t *cluster,
                              uint32_t slot) {
    // The cluster may be the one already held, or one just taken from the matcher or the view; in
    // either case the store owns it from here on, also when an error is returned.
    hold(s, cluster, Role::matched);
    bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(cluster);
    // The slot must carry exactly this hash. A stale slot number would otherwise raise the count
    // of a different blocklet, and a later delete could not put that right.
    ML_ASSERT(bp_parsed_blocklet_hash_width(b) == s->hash_width, "Hash width conflict.");
    ML_ASSERT(memcmp(bp_cluster_blocklets_get_hash(table, slot), b->hash.hash, s->hash_width) == 0,
              "Passed incorrect cluster/record.");
    // The row takes the blocklet's data length; the statistics the length
    // it stands for (a metadata slot's is its records' sum, or its data
    // length in slots written before that was recorded).
    const uint32_t length = bp_cluster_blocklets_get_length(table, slot);
    const uint32_t data_length = bp_cluster_blocklets_get_data_length(table, slot);
    const uint32_t number = bp_cluster_get_number(cluster);
    // The row comes before the reference: if it is refused, no count was raised that the rollback,
    // which works from the rows, would miss. A blocklet given by hash alone with both lengths 0
    // takes the slot's data length as its unfiltered length too, except for metadata.
    ml_error_stack *e = append_row(s, log, number, 0, b->hash.hash, data_length,
                                   b->length == 0 && b->unfiltered_length == 0 &&
                                           !(b->flags & BP_PARSED_BLOCKLET_META_DATA)
                                       ? data_length
                                       : b->unfiltered_length,
                                   row_flags(b));
    if (e != nullptr) return e;
    const uint32_t refs = s->options.references;
    // Without a length from the caller the slot's recorded length is counted in place of the
    // blocklet's input length.
    s->input_bytes += uint64_t(refs) * (b->length == 0 ? length : b->input_length);
    uint32_t now = 0;
    // The new count is needed for the duplicate threshold below. Without reference counting it is
    // pinned at 1, however many references the store stands for.
    if (s->reference_counting) {
        now = bp_cluster_increment_reference_count(cluster, stats_of(s), log, slot, refs);
    } else {
        bp_cluster_set_reference_count(cluster, log, stats_of(s), slot, 1, nullptr);
        now = 1;
    }
    bp_statistics_add2(stats_of(s), log, BP_STAT_INPUT_BLOCKLETS, refs, BP_STAT_INPUT_BYTES,
                       int64_t(uint64_t(refs) * length));
    const uint32_t flags = bp_cluster_blocklets_get_flags(table, slot);
    if (flags & BP_CLUSTER_BLOCKLET_METADATA)
        bp_statistics_add2(stats_of(s), log, STAT_FILTERED_BLOCKLETS, refs, STAT_FILTERED_BYTES,
                           int64_t(uint64_t(refs) * length));
    // The budget collects the clusters whose headers the store changes. Its cluster count ends up
    // in the BLOB at finish.
    bp_blob_budget_note_header_write(s->budget, number);
    // With a threshold of 100 and stores of one reference, the match that brings the count to 100
    // makes the copy. The copied mark stops the next match at 101 from making another, and a
    // corrupt blocklet is not spread.
    if (s->reference_counting && s->duplicate_threshold != 0 && uint64_t(now) >= s->duplicate_threshold &&
        !(flags & (BP_CLUSTER_BLOCKLET_COPIED | BP_CLUSTER_BLOCKLET_CORRUPT))) {
        // Ownership passes to duplicate_copy, which checks the cluster in. The store holds nothing
        // when this returns.
        s->held = nullptr;
        s->role = Role::none;
        return duplicate_copy(s, log, cluster, slot);
    }
    return nullptr;
}

// Compaction for reuse of a fill cluster the view handed out; *out is NULL
// when the cluster turned out not to be reusable.
ml_error_stack *prepare_fill_cluster(store_t *s, ml_log *log, bp_cluster_t *cluster, bp_cycle_lock *lock,
                                     const uint8_t *hash, bool *matched, bp_cluster_t **out) {
    *out = nullptr;
    // The lock, when given, comes in free and is held on return, on errors as well. That follows
    // from the order below: compact or check in first, then wait for the lock without a cluster,
    // then check the cluster out again by its number, since the old pointer is no longer valid.
    const uint32_t number = bp_cluster_get_number(cluster);
    bp_states_t *states = bp_blockpool_get_states(s->c.blockpool);
    // A cluster with a nonzero rcvol count is not compacted while the rcvol states say preparing
    // or rebuilding.
    const bool rcvol_held =
        bp_cluster_blocklets_get_rcvol_count(bp_cluster_get_blocklets(cluster)) != 0 &&
        bp_states_rcvol_preparing_or_rebuilding(states);
    ml_error_stack *e = nullptr;
    // Compaction is worth its cost only when there are unreferenced slots to reclaim, and both the
    // setting and the state may forbid it.
    if (s->compact_on_reuse && bp_cluster_get_unreferenced_count(cluster) != 0 &&
        bp_states_get(states, BP_STATES_COMPACT_DISABLED) == 0 && !rcvol_held) {
        statistic(s, log, STAT_CLUSTER_COMPACTED_REUSE_COUNT, 1);
        e = bp_compact_cluster_for_reuse(s->c.index, s->c.view, cluster, nullptr, nullptr, log, true);
        // BP_ERROR_AGAIN means the compaction did not take place this time. That is no failure:
        // the cluster is used as it is if it still qualifies.
        if (ml_error_stack_code_or_zero(e) == BP_ERROR_AGAIN) ml_error_stack_drop(e), e = nullptr;
        if (lock != nullptr) bp_index_lock_blocklet(s->c.index, log, lock, hash);
        if (e != nullptr) return e;
    } else if (lock != nullptr) {
        // Nothing to compact, but a lock is wanted. The cluster goes back first because a cycle
        // lock is not waited for with a cluster checked out.
        e = bp_cluster_view_put_cluster(s->c.view, cluster, 0);
        bp_index_lock_blocklet(s->c.index, log, lock, hash);
        if (e != nullptr) return e;
    } else {
        *out = cluster;
        return nullptr;
    }
    bp_cluster_t *again = nullptr;
    // Between check-in and this check-out other sessions had access to the cluster, so everything
    // known about it is tested again below.
    e = bp_cluster_view_get_cluster(s->c.view, log, number, 0, &again);
    if (e == nullptr) e = bp_cluster_view_complete_cluster(s->c.view, log, again);
    if (e != nullptr) {
        if (again != nullptr) ml_error_stack_drop(bp_cluster_view_release_fill_cluster(s->c.view, log, again));
        return e;
    }
    // The blocklet the view matched may have gone in the meantime, through compaction or another
    // session. Clearing the mark makes the caller add the data instead of matching a missing slot.
    if (*matched && bp_cluster_find_blocklet(again, hash) < 0) *matched = false;
    // Leaves *out NULL with the lock held. The loop in get_fill_cluster then lets the lock go and
    // asks the view for another cluster.
    if (!bp_cluster_is_reusable(again)) return bp_cluster_view_release_fill_cluster(s->c.view, log, again);
    *out = again;
    return nullptr;
}

// Room is asked for the bytes as they are handed over: the compressed length if the caller
// compressed them, otherwise the plain length.
uint64_t stored_length(const bp_parsed_blocklet *b) {
    return (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) ? b->compressed_length : b->length;
}

// A fill cluster with room for the blocklet, checked out and held in the
// fill role; a given lock is held again on return.
ml_error_stack *get_fill_cluster(store_t *s, ml_log *log, const bp_parsed_blocklet *b, bool match,
                                 bp_cycle_lock *lock, bool *replace, bp_cluster_t **out, bool *matched) {
    *out = nullptr;
    *matched = false;
    const uint8_t *hash = b->hash.hash;
    ml_error_stack *e = nullptr;
    // First choice is the store's current fill cluster. It is obtained without letting a given
    // lock go, so *replace stays valid on this path.
    if (s->fill_number != 0) {
        bp_cluster_t *c = nullptr;
        // Already checked out in the fill role: it is taken out of held and reused directly. Any
        // other held cluster goes back before the fill cluster is fetched.
        if (s->role == Role::fill) {
            c = s->held;
            s->held = nullptr;
            s->role = Role::none;
        } else {
            e = release(s, log);
            if (e == nullptr) e = bp_cluster_view_get_cluster(s->c.view, log, s->fill_number, 0, &c);
            if (e != nullptr) {
                if (c != nullptr) ml_error_stack_drop(bp_cluster_view_put_cluster(s->c.view, c, 0));
                return e;
            }
        }
        if (!bp_cluster_is_complete(c)) e = bp_cluster_view_complete_cluster(s->c.view, log, c);
        // Both the hash and the length count, so a cluster with free bytes can still be refused.
        if (e == nullptr && bp_cluster_has_room_for_key(c, hash, uint32_t(stored_length(b)))) {
            hold(s, c, Role::fill);
            *out = c;
            return nullptr;
        }
        // Checked in while still reusable, else handed back to the allocator.
        hold(s, c, Role::fill);
        // Held once more so that release counts its bytes. Release clears the number just for a
        // cluster that is no longer reusable; the lines after it clear number and pin in either
        // case, as this cluster did not fit.
        ml_error_stack *x = release(s, log);
        s->fill_number = 0;
        sync_pin(s);
        if (e != nullptr) {
            ml_error_stack_drop(x);
            return e;
        }
        if (x != nullptr) return x;
    }
    // Reached with another role's cluster still held when there was no fill cluster; that one has
    // to go back before the view hands out a new one.
    e = release(s, log);
    if (e != nullptr) return e;
    for (;;) {
        if (lock != nullptr && bp_cycle_lock_is_locked(lock)) {
            // The view may read or wait, so the lock is open during the request. An index entry
            // seen before that may have changed by the time the lock is back, so replacing it is
            // no longer allowed and the new entry is added instead.
            bp_index_unlock(s->c.index, log, lock);
            *replace = false;
        }
        bp_cluster_t *c = nullptr;
        bool has = false;
        // With match set the view may choose a cluster that already holds the blocklet, and says
        // so in has.
        e = bp_cluster_view_get_fill_cluster(s->c.view, log, b, match, &c, &has);
        if (e != nullptr) {
            ML_ASSERT(c == nullptr, "Cluster must be NULL on failed checkout.");
            // Taken again before the error goes out, so callers find the lock in the same state on
            // each way out and unlock it once.
            if (lock != nullptr) bp_index_lock_blocklet(s->c.index, log, lock, hash);
            return e;
        }
        bp_cluster_t *ready = nullptr;
        e = prepare_fill_cluster(s, log, c, lock, hash, &has, &ready);
        if (e != nullptr) return e;
        if (ready != nullptr) {
            // Counts fill clusters that were partly used when handed out, as opposed to empty
            // ones.
            if (bp_cluster_get_blocklet_count(ready) != 0) statistic(s, log, STAT_STORED_CLUSTER_NOT_EMPTY, 1);
            hold(s, ready, Role::fill);
            *out = ready;
            *matched = has && match;
            break;
        }
    }
    ML_ASSERT(lock == nullptr || bp_cycle_lock_is_locked(lock), "Cycle lock object must be NULL or locked.");
    return nullptr;
}

// Adds the blocklet's data to a fill cluster and indexes it. The lock (when
// given) is released on return.
ml_error_stack *add_new(store_t *s, ml_log *log, const bp_parsed_blocklet *b, bp_cycle_lock *lock, bool replace,
                        bool no_index, bool budget_limited, bool quiet) {
    // A lock object that is not locked is treated as no lock, because get_fill_cluster must not
    // leave a lock held that was free before, as for a skipped hash.
    bp_cycle_lock *given = lock != nullptr && bp_cycle_lock_is_locked(lock) ? lock : nullptr;
    bp_cluster_t *fill = nullptr;
    bool in_fill = false;
    // Matching by hash alone is ruled out when data must be checked. This call may clear replace
    // if it had to open the lock.
    ml_error_stack *e = get_fill_cluster(s, log, b, !s->options.check_data, given, &replace, &fill, &in_fill);
    if (e != nullptr) {
        if (lock != nullptr) unlock(s, log, lock);
        return e;
    }
    // The view picked a cluster that has this hash. It is decided here whether that is the same
    // blocklet: by comparing bytes when there is data, otherwise by comparing lengths.
    if (in_fill) {
        int64_t slot = bp_cluster_find_blocklet(fill, b->hash.hash);
        bool equal = false, collision = false;
        if (slot >= 0 && b->data != nullptr) {
            e = bp_blocklet_matcher_compare_data(s->c.view, log, stats_of(s), fill, &slot, b, s->options.check_data,
                                                 &equal, &collision);
        } else if (slot >= 0) {
            bp_cluster_blocklet_t record{};
            bp_cluster_get_blocklet(fill, uint32_t(slot), &record);
            equal = bp_blocklet_matcher_check_length(stats_of(s), log, &record, b->hash.hash, b->length,
                                                     s->hash_width, BP_MATCH_NOT_COPIES, false, &collision);
        }
        if (e != nullptr) {
            if (lock != nullptr) unlock(s, log, lock);
            return e;
        }
        // The slot is tested again because the comparison receives its address and may change it.
        if (equal && slot >= 0) {
            if (!quiet)
                ML_LOG(log, ml_log_level::Debug,
                       "Cluster %u already contains the blocklet %s we are trying to add. Matching blocklet instead.",
                       bp_cluster_get_number(fill), hex(b->hash.hash, s->hash_width).c_str());
            // No index entry is made on this path, as the blocklet is stored already; the
            // references go to the existing slot.
            if (lock != nullptr) unlock(s, log, lock);
            return matched_store(s, log, b, fill, uint32_t(slot));
        }
        // A collision: another fill cluster, without matching.
        e = release(s, log);
        // The cluster holding the other blocklet with this hash is dropped as fill cluster,
        // otherwise the next request would return it again.
        s->fill_number = 0;
        sync_pin(s);
        bool again = false;
        if (e == nullptr) e = get_fill_cluster(s, log, b, false, given, &replace, &fill, &again);
        if (e != nullptr) {
            if (lock != nullptr) unlock(s, log, lock);
            return e;
        }
        ML_ASSERT(!again, "Shouldn't match a full hash.");
    }
    const uint32_t number = bp_cluster_get_number(fill);
    if (!no_index) {
        // From here the order is index entry, unlock, row, data. The fill cluster stays checked
        // out all the way, so a session that finds the new entry has to wait for the cluster and
        // does not see it without the blocklet.
        ML_ASSERT(lock != nullptr && bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
        e = replace ? bp_index_replace_entry(s->c.index, log, lock, number, b->hash.hash)
                    : bp_index_add_entry(s->c.index, log, lock, number, b->hash.hash);
        // Unlocked whether or not the entry was made; the error is looked at afterwards.
        unlock(s, log, lock);
    } else if (lock != nullptr) {
        unlock(s, log, lock);
    }
    if (e != nullptr) return e;

    uint32_t rflags = row_flags(b) | BP_BLOB_ROW_NEWLY_ADDED;
    if (budget_limited) {
        rflags |= BP_BLOB_ROW_BUDGET_LIMITED;
        s->budget_limited = true;
    }
    // As in matched_store the row precedes the reference, so an offset that cannot be written
    // leaves no slot behind.
    e = append_row(s, log, number, 0, b->hash.hash, b->length, b->unfiltered_length, rflags);
    if (e != nullptr) return e;
    const uint32_t refs = s->options.references;
    s->input_bytes += uint64_t(refs) * b->input_length;

    const bool compressed = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
    const bool incompressible = (b->flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0;
    // The two marks exclude each other: one says the data is compressed already, the other that
    // compressing it does not pay.
    ML_ASSERT(!(compressed && incompressible), "Compressed blocklet flagged as incompressible.");
    uint32_t f = 0;
    // These flags record how the slot came about. Skipped compression is noted just when the store
    // asked for it, the data is not known to be incompressible and the blockpool has a compression
    // function set; otherwise nothing was skipped.
    if (b->flags & BP_PARSED_BLOCKLET_COLLIDED) f |= BP_CLUSTER_BLOCKLET_HASH_COLLISION;
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA) f |= BP_CLUSTER_BLOCKLET_METADATA;
    if (compressed)
        f |= BP_CLUSTER_BLOCKLET_COMPRESSED;
    else if (s->options.skip_compression && !incompressible &&
             setting(s, BP_SETTINGS_COMPRESSION_FUNCTION) != 0)
        f |= BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION;
    // A slot left out of the index is marked, both for a store without deduplication and for a
    // skipped hash, so its missing entry can be told from a lost one.
    if (s->options.skip_deduplication) f |= BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE | BP_CLUSTER_BLOCKLET_NOT_INDEXED;
    if (no_index) f |= BP_CLUSTER_BLOCKLET_NOT_INDEXED;
    if (budget_limited) f |= BP_CLUSTER_BLOCKLET_BUDGET_LIMITED;
    if (s->options.unfiltered) f |= BP_CLUSTER_BLOCKLET_SKIPPED_FILTER;
    if (incompressible) f |= BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE;
    const uint32_t length = slot_length(b->data, uint32_t(b->length), compressed,
                                        (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0, b->input_length);
    // Compressed data goes in as it came, with its plain length beside it. Plain data is left to
    // the cluster's default compression.
    const bool added =
        compressed ? bp_cluster_add_compressed_blocklet(fill, stats_of(s), b->data, uint32_t(b->length), length,
                                                        uint32_t(b->compressed_length), b->hash.hash, f, refs, log)
                   : bp_cluster_add_blocklet(fill, stats_of(s), BP_CLUSTER_COMPRESSION_DEFAULT, b->data,
                                             uint32_t(b->length), length, b->hash.hash, f, refs, log);
    // get_fill_cluster tested the room for the same hash and length and the cluster has been
    // checked out since, so a refusal here is a broken invariant and not a full cluster.
    ML_ASSERT(added, "Couldn't add blocklet?");
    hold(s, fill, Role::fill);
    bp_blob_budget_note_header_write(s->budget, number);
    bp_statistics_add2(stats_of(s), log, BP_STAT_INPUT_BLOCKLETS, refs, BP_STAT_INPUT_BYTES,
                       int64_t(uint64_t(refs) * b->input_length));
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA)
        bp_statistics_add2(stats_of(s), log, STAT_FILTERED_BLOCKLETS, refs, STAT_FILTERED_BYTES,
                           int64_t(uint64_t(refs) * b->input_length));
    // Counted once and not per reference: it is about blocklets that were added, and the data was
    // added one time.
    if (budget_limited)
        bp_statistics_add2(stats_of(s), log, STAT_BUDGET_LIMITED_BLOCKLETS, 1, STAT_BUDGET_LIMITED_BYTES,
                           int64_t(b->input_length));
    return nullptr;
}

// Under a cycle lock: whether the store holds, or can check out without a
// disk read, a complete fill cluster with room for the blocklet; it is held
// in the fill role when so. A cluster held in another role is put back
// first (a check-out under a cycle lock keeps the lock order).
ml_error_stack *fill_at_hand(store_t *s, ml_log *log, const bp_parsed_blocklet *b, bool *ready) {
    *ready = false;
    const uint32_t room = uint32_t(stored_length(b));
    // The cluster is in hand; it is ready if its data is complete and the blocklet fits.
    if (s->role == Role::fill) {
        *ready = bp_cluster_is_complete(s->held) && bp_cluster_has_room_for_key(s->held, b->hash.hash, room);
        return nullptr;
    }
    if (s->fill_number == 0) return nullptr;
    ml_error_stack *e = release(s, log);
    if (e != nullptr) return e;
    bp_cluster_t *c = nullptr;
    e = bp_cluster_view_get_cluster(s->c.view, log, s->fill_number, BP_CLUSTER_GET_CACHED_ONLY, &c);
    // A null cluster without an error means it is not in the cache. *ready stays false and the
    // caller fetches it without the lock.
    if (e != nullptr || c == nullptr) {
        if (c != nullptr) ml_error_stack_drop(bp_cluster_view_put_cluster(s->c.view, c, 0));
        return e;
    }
    // Held even when it turns out incomplete or too full. get_fill_cluster then finds it in the
    // fill role and completes it or replaces it.
    hold(s, c, Role::fill);
    *ready = bp_cluster_is_complete(c) && bp_cluster_has_room_for_key(c, b->hash.hash, room);
    return nullptr;
}

// Rounds of a match whose fill cluster had to be read back (or replaced)
// outside the cycle lock before the add under the lock is made regardless.
constexpr uint32_t FILL_ROUNDS = 4;

// A blocklet with data: matched to a stored copy, else added to the fill
// cluster and indexed. The index lookup and the insert are made under one
// hold of the blocklet's cycle lock, so two stores of the same new blocklet
// are ordered by it and the second matches the first's copy. No disk read of
// the fill cluster is made under that lock: when the fill cluster is not at
// hand (evicted, full, or none yet) the lock is let go, the fill cluster is
// read back or a new one started, and the match is made again.
ml_error_stack *match_or_add_once(store_t *s, ml_log *log, const bp_parsed_blocklet *in, uint32_t mask,
                                  bool last_round, bool *again);

// Repeats the match until the blocklet is stored or fails. Each repeat follows a round that
// prepared a fill cluster with the lock open.
ml_error_stack *match_or_add(store_t *s, ml_log *log, const bp_parsed_blocklet *in, uint32_t mask) {
    for (uint32_t round = 0;; ++round) {
        bool again = false;
        // FILL_ROUNDS is 4: rounds 0, 1 and 2 may ask for another, and round 3 is the last, since
        // 3 + 1 reaches 4. It skips the test for a fill cluster at hand, which bounds the loop
        // when clusters keep being evicted.
        ml_error_stack *e = match_or_add_once(s, log, in, mask, round + 1 >= FILL_ROUNDS, &again);
        if (e != nullptr || !again) return e;
    }
}

ml_error_stack *match_or_add_once(store_t *s, ml_log *log, const bp_parsed_blocklet *in, uint32_t mask,
                                  bool last_round, bool *again) {
    *again = false;
    // A copy, because the collision mark may be set on it below and the caller's blocklet must
    // stay as it is.
    bp_parsed_blocklet b = *in;
    // A skipped hash has no index entry, so it needs neither the cycle lock nor an insert; its
    // duplicates are found through clusters alone.
    const bool skipped = bp_index_is_hash_skipped(s->c.index, b.hash.hash);
    ml_error_stack *e = nullptr;
    // A look-up cluster is not offered to the matcher as the hint; the matched or the fill cluster
    // of the previous blocklet is.
    if (s->role == Role::lookup) {
        e = release(s, log);
        if (e != nullptr) return e;
    }
    bp_cluster_t *hint = s->held;
    const Role hint_role = s->role;
    if (hint != nullptr) {
        // The matcher may put the hint back itself: its added bytes first.
        uint64_t before = 0, after = 0;
        bp_cluster_get_added_bytes(hint, &before, &after);
        bp_statistics_operation_add(&s->statistics, 0, before, after);
        bp_cluster_reset_added_bytes(hint);
    }
    bp_cluster_t *cluster = hint;
    bp_cycle_lock lock;
    bool matched = false, collision = false, no_cluster = false;
    int32_t slot = -1;
    // Bytes are compared when the caller marks the blocklet as collided or the store checks data;
    // otherwise the matcher is not asked to compare them.
    const bool compare = (b.flags & BP_PARSED_BLOCKLET_COLLIDED) || s->options.check_data;
    e = bp_blocklet_matcher_match_blocklet(&s->matcher, s->c.view, log, s->budget, &s->candidates, &b, compare, mask,
                                           &lock, &matched, &cluster, &slot, &collision, &no_cluster);
    // The matcher had the hint in its hands, so what it returns in cluster is the truth about what
    // is checked out. Getting the hint back keeps its role, so a fill cluster stays one; a
    // different cluster becomes the matched one.
    s->held = nullptr;
    s->role = Role::none;
    if (cluster != nullptr) hold(s, cluster, cluster == hint ? hint_role : Role::matched);
    if (e != nullptr) {
        unlock(s, log, &lock);
        return e;
    }
    if (matched) {
        // The lock can go before the references are added, since the cluster is checked out and
        // keeps the slot in place.
        unlock(s, log, &lock);
        return matched_store(s, log, &b, cluster, uint32_t(slot));
    }
    // True when the matcher reported no cluster, the index on disk was part of the search and the
    // budget now refuses header reads. The blocklet may then be stored although a copy exists, and
    // is marked for it.
    const bool budget_limited =
        no_cluster && (mask & BP_MATCH_INDEX_DISK) &&
        !bp_blob_budget_allows(s->budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS);
    // Without deduplication the data is added unindexed and without a cycle lock, since there is
    // no entry that two stores could race for.
    if (s->options.skip_deduplication) {
        e = add_new(s, log, &b, nullptr, false, true, false, true);
        unlock(s, log, &lock);
        return e;
    }
    if (collision) b.flags |= BP_PARSED_BLOCKLET_COLLIDED;
    // Remembers whether the lock comes from the matcher, which held it during its search, or is
    // taken here afterwards.
    const bool from_matcher = bp_cycle_lock_is_locked(&lock);
    if (!skipped && !from_matcher) {
        // May put the held cluster back in order to wait. The code below reads the store's state
        // and no longer uses cluster or hint.
        e = lock_cycle(s, log, &lock, b.hash.hash);
        if (e != nullptr) return e;
    }
    if (!last_round && bp_cycle_lock_is_locked(&lock)) {
        bool ready = false;
        e = fill_at_hand(s, log, &b, &ready);
        if (e == nullptr && !ready) {
            // The fill cluster is prepared with the lock open because that may read from disk,
            // compact or wait. Another store may add the same blocklet meanwhile, so the lookup
            // must be repeated and nothing is added in this round.
            unlock(s, log, &lock);
            bool replace = false, in_fill = false;
            bp_cluster_t *fill = nullptr;
            e = get_fill_cluster(s, log, &b, false, nullptr, &replace, &fill, &in_fill);
            if (e == nullptr) *again = true;
            return e;
        }
        if (e != nullptr) {
            unlock(s, log, &lock);
            return e;
        }
    }
    // Replacing is allowed only under the matcher's own lock and after the index on disk was
    // searched, since only then is the state of the entry known. In the other cases the entry is
    // added.
    return add_new(s, log, &b, &lock, from_matcher && (mask & BP_MATCH_INDEX_DISK), skipped, budget_limited, false);
}

// After a failed storing call: the errored mark and the rollback. An
// errored store accepts no further call and reports itself done, so its
// references are taken back now whatever the error, not left to a cancel
// that its callers would never make.
ml_error_stack *fail(store_t *s, ml_log *log, ml_error_stack *e, const char *context) {
    // Noted before the cancel below, which reads it to decide whether clusters must be recorded
    // for the next open.
    if (lacks_room(e)) s->out_of_room = true;
    if (context != nullptr) ml_error_stack_push(e, "%s", context);
    // The rollback's own error is dropped so that the caller gets the cause. After a forced
    // termination done is already set and no rollback runs.
    if (!s->done) ml_error_stack_drop(bp_store_parsed_cancel(s, log));
    s->errored = true;
    return e;
}

// Runs after a blocklet was stored and not on failure. The length is cut to 32 bits as append_row
// cuts it, so offset and row agree.
void advance(store_t *s, uint64_t unfiltered) {
    s->offset += uint32_t(unfiltered);
    // Storing 100 bytes at 500 gives 600. After set_offset(0) another 100 bytes bring the offset
    // to 100 and leave the highest at 600.
    s->highest_offset = std::max(s->highest_offset, s->offset);
    bp_blob_budget_add_bytes(s->budget, unfiltered);
}

// Refuses an overlap before any cluster is touched; append_row would refuse it later, after a
// match or a fill cluster had been fetched.
ml_error_stack *check_offset_free(store_t *s, const bp_parsed_blocklet *b) {
    if (!bp_blob_can_write_at(s->blob, s->offset, b->unfiltered_length)) return overwrite_error();
    return nullptr;
}

// Common path of the calls that bring data. The order matters: termination and disk room first,
// then the offset, then the store itself, and the offset moves on last, so a failure leaves it
// where the blocklet would have gone.
ml_error_stack *store_data(store_t *s, ml_log *log, const bp_parsed_blocklet *b, uint32_t mask) {
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA) s->metadata_seen = true;
    ml_error_stack *e = progress(s, log, b->length);
    if (e == nullptr) e = check_offset_free(s, b);
    if (e == nullptr) {
        // A pattern needs the full hash in its row and cannot be used when data must be checked.
        // Such a blocklet otherwise takes the normal path.
        if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) && s->full_hash && !s->options.check_data)
            e = pattern_store(s, log, b);
        else
            e = match_or_add(s, log, b, s->options.skip_deduplication ? BP_MATCH_LAST_CLUSTER : mask);
    }
    if (e != nullptr) return fail(s, log, e, "Error storing BLOB.");
    advance(s, b->unfiltered_length);
    return nullptr;
}

// Checks a slot of a held cluster against hash and length; *slot < 0 when
// the cluster does not hold it.
bool slot_agrees(store_t *s, ml_log *log, bp_cluster_t *c, const bp_parsed_blocklet *b, bool accept_corrupt,
                 int64_t *slot, bool *collision) {
    *collision = false;
    *slot = bp_cluster_find_blocklet(c, b->hash.hash);
    // The callers tell a missing slot from a disagreeing one by *slot: negative means the hash is
    // not in this cluster.
    if (*slot < 0) return false;
    bp_cluster_blocklet_t record{};
    bp_cluster_get_blocklet(c, uint32_t(*slot), &record);
    return bp_blocklet_matcher_check_length(stats_of(s), log, &record, b->hash.hash, b->length, s->hash_width,
                                            BP_MATCH_NOT_COPIES, accept_corrupt, collision);
}

}  // namespace

void bp_store_parsed_check(const bp_store_parsed_t *s) {
    ML_ASSERT(s != nullptr, "Store is NULL.");
    ML_ASSERT(s->magic1 == BP_STORE_PARSED_MAGIC1, "Store MAG1.");
    ML_ASSERT(s->magic2 == BP_STORE_PARSED_MAGIC2, "Store MAG2.");
}

// Prepares the store and registers an empty BLOB with the filter before any row can be added. On
// failure *out stays NULL and what was begun, including the started operation, is undone here, so
// the caller has nothing to destroy.
ml_error_stack *bp_store_parsed_create(const bp_delete_context_t *context, const bp_store_options_t *options,
                                       bp_blocklet_filter_t *filter, ml_log *log, bp_store_parsed_t **out) {
    *out = nullptr;
    if (options->references == 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A store needs at least one reference.");
    if (context->start_operation != nullptr) {
        ml_error_stack *e = context->start_operation(context->operation_context, log);
        if (e != nullptr) return e;
    }
    auto *s = new bp_store_parsed_t{};
    s->magic1 = BP_STORE_PARSED_MAGIC1;
    s->magic2 = BP_STORE_PARSED_MAGIC2;
    // Must be in place before the settings are read: the helpers below reach the blockpool through
    // this copy.
    s->c = *context;
    s->operation_started = context->start_operation != nullptr;
    s->options = *options;
    s->full_hash = setting(s, BP_SETTINGS_BLOB_STORES_FULL_HASH) == 1;
    s->compact_on_reuse = setting(s, BP_SETTINGS_STORE_COMPACT_CLUSTERS) == 1;
    s->reference_counting = setting(s, BP_SETTINGS_REFERENCE_COUNTING) == 1;
    s->duplicate_threshold = uint64_t(setting(s, BP_SETTINGS_DUPLICATE_THRESHOLD));
    s->hash_width = bp_blockpool_get_hash_width(s->c.blockpool);
    s->matcher = {s->c.index, stats_of(s), s->hash_width};
    s->budget = options->budgeted ? bp_blob_budget_create(settings_of(s)) : bp_blob_budget_create_unlimited();
    s->candidates.reserve(BP_STORE_PARSED_CANDIDATES);
    // A liberate pass installs its filter only while no store runs, so a
    // store that started without one appends nothing the pass must know.
    if (filter == nullptr && s->c.blockpool != nullptr) filter = bp_blockpool_get_blocklet_filter(s->c.blockpool);
    s->filter = filter;
    bp_statistics_operation_init(&s->statistics);
    statistic(s, log, STAT_OP_STORE_BLOB_COUNT, 1);
    ml_error_stack *e = bp_blockpool_check_disk_usage(s->c.blockpool);
    if (e == nullptr && s->c.blockpool != nullptr) e = bp_disk_reserve_check(s->c.blockpool, log);
    // The row's hash width is fixed here for the life of the BLOB: the blockpool's width, or 8
    // bytes when full hashes are not kept.
    if (e == nullptr)
        e = bp_blob_tree_new_blob(s->c.tree, log, s->full_hash ? s->hash_width : 8, s->full_hash, &s->blob);
    if (e != nullptr) {
        // Destroy asserts that the store is finished or failed. Setting done satisfies it, and the
        // null BLOB is skipped there.
        s->done = true;
        bp_store_parsed_destroy(s, log);
        return e;
    }
    // The BLOB starts with all references of this store. A cancel passes the same number on when
    // it takes the rows' references back.
    bp_blob_set_reference_counts(s->blob, log, options->references, options->references);
    if (filter != nullptr) bp_blocklet_filter_register_blob(filter, s->blob);
    *out = s;
    return nullptr;
}

// Accepts null. The store must have been finished, cancelled or failed; destroying does not roll
// back, it only gives back clusters, the BLOB object, the budget and the operation.
void bp_store_parsed_destroy(bp_store_parsed_t *s, ml_log *log) {
    if (s == nullptr) return;
    bp_store_parsed_check(s);
    ML_ASSERT(s->errored || s->done, "Finish or cancel not called.");
    if (s->c.view != nullptr) ml_error_stack_drop(release_all(s, log));
    if (s->blob != nullptr) {
        // A successful finish has unregistered and destroyed the BLOB and set it to null, so this
        // does not happen twice. The filter must let go before the object is destroyed.
        if (s->filter != nullptr) bp_blocklet_filter_unregister_blob(s->filter, s->blob);
        bp_blob_destroy(s->blob, log);
    }
    bp_blob_budget_destroy(s->budget);
    if (s->operation_started && s->c.finish_operation != nullptr) s->c.finish_operation(s->c.operation_context);
    // Overwritten before the memory is freed, so that the check can fail for a pointer kept too
    // long.
    s->magic1 = BP_STORE_PARSED_DEAD1;
    s->magic2 = BP_STORE_PARSED_DEAD2;
    delete s;
}

// Searches all four places: last cluster, index in memory, cached clusters and index on disk.
ml_error_stack *bp_store_parsed_data(bp_store_parsed_t *s, ml_log *log, const bp_parsed_blocklet *b) {
    usable(s);
    return store_data(s, log, b, BP_MATCH_LAST_CLUSTER | BP_MATCH_INDEX_MEMORY | BP_MATCH_CACHED_CLUSTERS |
                                     BP_MATCH_INDEX_DISK);
}

// Stops at the first failure. By then the failing call has rolled back the whole store, the
// earlier blocklets of the array included.
ml_error_stack *bp_store_parsed_data_array(bp_store_parsed_t *s, ml_log *log, const bp_parsed_blocklet *blocklets,
                                           uint64_t count) {
    ML_ASSERT(count != 0 && blocklets != nullptr, "Empty blocklet array passed in.");
    for (uint64_t i = 0; i < count; i++) {
        ml_error_stack *e = bp_store_parsed_data(s, log, &blocklets[i]);
        if (e != nullptr) return e;
    }
    return nullptr;
}

ml_error_stack *bp_store_parsed_data_locked(bp_store_parsed_t *s, ml_log *log, const bp_parsed_blocklet *b,
                                            bool lock) {
    usable(s);
    const bool pattern = (b->flags & BP_PARSED_BLOCKLET_PATTERN) && s->full_hash && !s->options.check_data;
    // Without lock the blocklet is matched, but not through the index on disk. A skipped hash has
    // no index entry, so cached clusters are searched instead of the index in memory.
    if (pattern || !lock) {
        const uint32_t mask = bp_index_is_hash_skipped(s->c.index, b->hash.hash)
                                  ? (BP_MATCH_LAST_CLUSTER | BP_MATCH_CACHED_CLUSTERS)
                                  : (BP_MATCH_LAST_CLUSTER | BP_MATCH_INDEX_MEMORY);
        return store_data(s, log, b, mask);
    }
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA) s->metadata_seen = true;
    ml_error_stack *e = progress(s, log, b->length);
    if (e == nullptr) e = check_offset_free(s, b);
    if (e == nullptr) {
        if (s->role == Role::lookup) e = release(s, log);
        // With lock set the index is not searched at all: the cycle lock is taken here and the
        // blocklet goes straight to add_new, which marks it as budget limited. A match happens
        // just when a newly obtained fill cluster already holds it.
        bp_cycle_lock cycle;
        if (e == nullptr) e = lock_cycle(s, log, &cycle, b->hash.hash);
        if (e == nullptr) e = add_new(s, log, b, &cycle, false, false, true, true);
    }
    if (e != nullptr) return fail(s, log, e, "Error storing BLOB.");
    advance(s, b->unfiltered_length);
    return nullptr;
}

ml_error_stack *bp_store_parsed_data_array_locked(bp_store_parsed_t *s, ml_log *log,
                                                  const bp_parsed_blocklet *blocklets, uint64_t count) {
    ML_ASSERT(count != 0 && blocklets != nullptr, "Empty blocklet array passed in.");
    for (uint64_t i = 0; i < count; i++) {
        ml_error_stack *e = bp_store_parsed_data_locked(s, log, &blocklets[i], false);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// Stores a blocklet from its hash when a copy exists. The ways are tried from cheap to costly:
// pattern, held cluster, hinted cluster, then the index. With no match it succeeds with *matched
// false and does not move the offset, so the data can follow at the same place.
ml_error_stack *bp_store_parsed_hash(bp_store_parsed_t *s, ml_log *log, const bp_parsed_blocklet *b,
                                     uint32_t cluster_hint, bool *matched) {
    usable(s);
    *matched = false;
    // Refusals of what a peer may ask for; the store stays usable.
    if (s->options.check_data)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "I can't check data without the data!");
    if (b->flags & BP_PARSED_BLOCKLET_COLLIDED)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cannot hash-match collided blocklets.");
    if (b->data != nullptr)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Call bp_store_parsed_data() instead.");
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA) s->metadata_seen = true;
    ml_error_stack *e = progress(s, log, 0);
    if (e == nullptr) e = check_offset_free(s, b);
    bool limited = false;
    if (e == nullptr && (b->flags & BP_PARSED_BLOCKLET_PATTERN) && s->full_hash) {
        e = pattern_store(s, log, b);
        if (e == nullptr) *matched = true;
    }
    if (e == nullptr && !*matched && s->held != nullptr) {
        int64_t slot = -1;
        bool collision = false;
        if (slot_agrees(s, log, s->held, b, false, &slot, &collision)) {
            const uint32_t number = bp_cluster_get_number(s->held);
            // The budget is asked before the header is changed. A refusal sets limited, which ends
            // the search: the later ways would need a header write or more reads as well.
            if (!bp_blob_budget_allows_header_write(s->budget, number)) {
                ML_LOG(log, ml_log_level::Debug, "BLOB budget denied a write to a checked out cluster.");
                statistic(s, log, STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
                limited = true;
            } else {
                e = matched_store(s, log, b, s->held, uint32_t(slot));
                if (e == nullptr) *matched = true;
            }
        }
    }
    if (e == nullptr && !*matched && !limited && cluster_hint != 0) {
        // Asked before the check-out, so a cluster that may not be changed is not read in vain.
        if (bp_blob_budget_allows_header_write(s->budget, cluster_hint)) {
            e = release(s, log);
            bp_cluster_t *c = nullptr;
            if (e == nullptr) e = bp_cluster_view_get_cluster(s->c.view, log, cluster_hint, 0, &c);
            // Held as a look-up at first; matched_store turns it into the matched cluster. If the
            // blocklet is not there it goes back below, before the index is searched.
            if (c != nullptr) hold(s, c, Role::lookup);
            int64_t slot = -1;
            bool collision = false;
            if (e == nullptr && c != nullptr && slot_agrees(s, log, c, b, false, &slot, &collision)) {
                e = matched_store(s, log, b, c, uint32_t(slot));
                if (e == nullptr) *matched = true;
            } else if (e == nullptr) {
                e = release(s, log);
            }
        } else {
            statistic(s, log, STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
            limited = true;
        }
    }
    if (e == nullptr && !*matched && !limited) {
        // The matcher starts without a hint here and returns its own cluster, so nothing may be
        // held that hold would overwrite.
        e = release(s, log);
        bp_cluster_t *c = nullptr;
        int32_t slot = -1;
        bool found = false, no_cluster = false;
        if (e == nullptr)
            e = bp_blocklet_matcher_match_hash(&s->matcher, s->c.view, log, s->budget, &s->candidates, b->hash.hash,
                                               b->length,
                                               BP_MATCH_INDEX_MEMORY | BP_MATCH_CACHED_CLUSTERS | BP_MATCH_INDEX_DISK,
                                               false, &c, &slot, &found, nullptr, &no_cluster);
        if (c != nullptr) {
            ML_ASSERT(found || e != nullptr, "Got a cluster without match.");
            hold(s, c, Role::matched);
        }
        if (e == nullptr && found) {
            e = matched_store(s, log, b, c, uint32_t(slot));
            if (e == nullptr) *matched = true;
        }
    }
    // A real error rolls back the whole store, unlike a missing match or the refusals above.
    if (e != nullptr) {
        *matched = false;
        return fail(s, log, e, "Error storing BLOB.");
    }
    if (*matched) advance(s, b->unfiltered_length);
    return nullptr;
}

// Stores a blocklet known to be in a given cluster, without any index search. A missing or corrupt
// copy is either refused, with the store left usable, or accepted with the BLOB marked as possibly
// corrupt.
ml_error_stack *bp_store_parsed_at_cluster(bp_store_parsed_t *s, ml_log *log, const bp_parsed_blocklet *b,
                                           uint32_t cluster, bool allow_corrupt, bool *corrupt) {
    usable(s);
    *corrupt = false;
    if (b->flags & BP_PARSED_BLOCKLET_META_DATA) s->metadata_seen = true;
    ml_error_stack *e = progress(s, log, 0);
    if (e == nullptr) e = check_offset_free(s, b);
    if (e == nullptr && (b->flags & BP_PARSED_BLOCKLET_PATTERN) && s->full_hash) {
        e = pattern_store(s, log, b);
    } else if (e == nullptr) {
        // A run of blocklets in the same cluster keeps it checked out instead of fetching it again
        // for each one.
        bp_cluster_t *c = s->held != nullptr && bp_cluster_get_number(s->held) == cluster ? s->held : nullptr;
        if (c == nullptr) {
            e = release(s, log);
            if (e == nullptr) {
                e = bp_cluster_view_get_cluster(s->c.view, log, cluster, 0, &c);
                if (c != nullptr) hold(s, c, Role::matched);
            }
        }
        if (e == nullptr) {
            const int64_t slot = bp_cluster_find_blocklet(c, b->hash.hash);
            const bool bad = slot >= 0 && bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(c), uint32_t(slot)) &
                                              BP_CLUSTER_BLOCKLET_CORRUPT;
            if (bad) *corrupt = true;
            // Present and sound, or corrupt but accepted: the slot takes the references. With
            // corrupt copies accepted the BLOB is marked as well.
            if (slot >= 0 && (!bad || allow_corrupt)) {
                e = matched_store(s, log, b, c, uint32_t(slot));
                if (e == nullptr && bad) bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
            } else if (slot < 0 && allow_corrupt) {
                ML_LOG(log, ml_log_level::Warning, "Cluster %u does not contain blocklet: '%s'.", cluster,
                       hex(b->hash.hash, s->hash_width).c_str());
                // The cluster lacks the blocklet, so there is no slot whose count could rise. The
                // row still names the cluster and the offset moves on, which keeps the BLOB free
                // of holes.
                e = append_row(s, log, cluster, 0, b->hash.hash, b->length, b->unfiltered_length, row_flags(b));
                if (e == nullptr) {
                    bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
                    s->input_bytes += uint64_t(s->options.references) * b->input_length;
                }
            } else {
                // Neither row nor reference was made and the offset has not moved, so the caller
                // can store the blocklet another way at the same place. *corrupt tells a damaged
                // copy from a missing one.
                e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #0F24591C");
                ml_error_stack_push(e, "Cluster %u does not contain blocklet: '%s'.", cluster,
                                    hex(b->hash.hash, s->hash_width).c_str());
                ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
                return e;  // the store stays usable: the caller decides
            }
        }
    }
    if (e != nullptr) {
        // Also covers a corruption error from reading the cluster: it is passed on without a
        // rollback, whereas other errors end the store.
        if (ml_error_stack_code(e) == BP_ERROR_CORRUPT) return e;
        return fail(s, log, e, "Error storing BLOB.");
    }
    advance(s, b->unfiltered_length);
    return nullptr;
}

// Looks up and stores nothing: no row, no reference count, and the offset stays. *cluster has a
// meaning only together with *found.
ml_error_stack *bp_store_parsed_match_blocklet(bp_store_parsed_t *s, ml_log *log, const bp_parsed_blocklet *b,
                                               bool *found, uint32_t *cluster) {
    usable(s);
    *found = false;
    *cluster = 0;
    // Found without a cluster, since a pattern lives in its row; *cluster stays 0.
    if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) && s->full_hash && !s->options.check_data) {
        *found = true;
        return nullptr;
    }
    ml_error_stack *e = nullptr;
    bool collision = false;
    // The cluster of the previous look-up is tried first, so a run of blocklets stored together
    // costs one index search.
    if (s->lookup_number != 0) {
        bp_cluster_t *c = s->held != nullptr && bp_cluster_get_number(s->held) == s->lookup_number ? s->held : nullptr;
        if (c == nullptr) {
            e = release(s, log);
            if (e == nullptr) e = bp_cluster_view_get_cluster(s->c.view, log, s->lookup_number, 0, &c);
            if (c != nullptr) hold(s, c, Role::lookup);
        }
        int64_t slot = -1;
        if (e == nullptr && c != nullptr && slot_agrees(s, log, c, b, false, &slot, &collision)) {
            *found = true;
            *cluster = s->lookup_number;
        }
    }
    if (e == nullptr && !*found) {
        e = release(s, log);
        bp_cluster_t *c = nullptr;
        int32_t slot = -1;
        bool matched = false;
        if (e == nullptr)
            e = bp_blocklet_matcher_match_hash(&s->matcher, s->c.view, log, s->budget, &s->candidates, b->hash.hash,
                                               b->length,
                                               BP_MATCH_INDEX_MEMORY | BP_MATCH_CACHED_CLUSTERS | BP_MATCH_INDEX_DISK,
                                               false, &c, &slot, &matched, &collision, nullptr);
        if (c != nullptr) hold(s, c, Role::lookup);
        if (e == nullptr && matched && c != nullptr) {
            *found = true;
            *cluster = bp_cluster_get_number(c);
        }
    }
    // The hash was met but the copy did not agree with the blocklet, so it is not reported as
    // found.
    if (collision) *found = false;
    if (e != nullptr) {
        *found = false;
        ml_error_stack_push(e, "Error storing BLOB.");
        s->errored = true;
        return e;
    }
    return nullptr;
}

// Moves the place of the next row and nothing else. Overlaps show up when a blocklet is stored
// there, and a gap left behind is refused by finish.
void bp_store_parsed_set_offset(bp_store_parsed_t *s, uint64_t offset) {
    usable(s);
    s->offset = offset;
}

uint64_t bp_store_parsed_get_offset(const bp_store_parsed_t *s) {
    usable(s);
    return s->offset;
}

// The highest end reached by a stored blocklet, not the current offset. It is kept in the store
// itself and can be read after finish.
uint64_t bp_store_parsed_get_length(const bp_store_parsed_t *s) {
    bp_store_parsed_check(s);
    return s->highest_offset;
}

uint64_t bp_store_parsed_get_blocklet_count(const bp_store_parsed_t *s) {
    bp_store_parsed_check(s);
    return s->blob == nullptr ? 0 : bp_blob_get_blocklet_count(s->blob);
}

// The store keeps ownership. The result is null after a successful finish, which destroys the
// object.
bp_blob_t *bp_store_parsed_get_blob(const bp_store_parsed_t *s) {
    bp_store_parsed_check(s);
    return s->blob;
}

uint32_t bp_store_parsed_get_blob_flags(const bp_store_parsed_t *s) {
    bp_store_parsed_check(s);
    return s->blob == nullptr ? 0 : bp_blob_get_flags(s->blob);
}

void bp_store_parsed_set_blob_flag(bp_store_parsed_t *s, ml_log *log, uint32_t flag, bool value) {
    usable(s);
    bp_blob_set_flag(s->blob, log, flag, value);
}

bool bp_store_parsed_find_hole(const bp_store_parsed_t *s, uint64_t start, uint64_t *offset, uint64_t *length) {
    bp_store_parsed_check(s);
    return bp_blob_find_hole(s->blob, start, offset, length);
}

ml_error_stack *bp_store_parsed_find_blocklet_at_offset(bp_store_parsed_t *s, ml_log *log, uint64_t offset,
                                                        uint64_t index, bool *found, bool *more,
                                                        bp_blob_blocklet_t *row) {
    bp_store_parsed_check(s);
    *found = false;
    *more = false;
    // An offset no row covers is not an error: *found stays false.
    if (!bp_blob_contains_offset(s->blob, offset)) return nullptr;
    ml_error_stack *e = bp_blob_blocklet_at_offset(s->blob, offset, index, log, more, row);
    if (e != nullptr) return e;
    // With one row from 0 to 4096, offset 0 is found, while offset 100 lies inside the row and is
    // reported as corrupt.
    if (bp_blob_blocklet_get_offset(row) != offset)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet does not start at given offset.");
    *found = true;
    return nullptr;
}

// Checks in the held cluster and no more. A fill cluster that is still reusable keeps its number
// and pin, so the next new blocklet continues in it.
ml_error_stack *bp_store_parsed_flush_clusters(bp_store_parsed_t *s, ml_log *log) {
    usable(s);
    ml_error_stack *e = release(s, log);
    if (e != nullptr) return fail(s, log, e, "Error storing BLOB.");
    return nullptr;
}

namespace {
std::atomic<void (*)(void *)> g_finish_hook{nullptr};
std::atomic<void *> g_finish_hook_context{nullptr};
}  // namespace

void bp_store_parsed_set_finish_hook(void (*hook)(void *context), void *context) {
    // The context is stored before the hook and read after it in finish, so a hook that is seen
    // there finds its own context in place.
    g_finish_hook_context = context;
    g_finish_hook = hook;
}

// Turns the collected rows into a stored BLOB. The clusters are checked in and flushed before the
// BLOB goes into the tree under its tag; the statistics follow when that has worked.
ml_error_stack *bp_store_parsed_finish(bp_store_parsed_t *s, ml_log *log, const uint8_t *tag) {
    usable(s);
    const std::string tag_text = hex(tag, bp_blob_tree_get_tag_width(s->c.tree));
    uint64_t hole = 0, hole_length = 0;
    // The rows must cover the BLOB from offset 0 without a gap; otherwise the store is rolled
    // back, not left open for more data.
    if (bp_blob_find_hole(s->blob, 0, &hole, &hole_length)) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cannot store a BLOB with holes.");
        ml_error_stack_push(e, "Error storing BLOB %s.", tag_text.c_str());
        ml_error_stack_drop(bp_store_parsed_cancel(s, log));
        s->errored = true;
        return e;
    }
    // Released before the hook, which therefore runs with no cluster checked out by this store.
    ml_error_stack *e = release(s, log);
    if (void (*hook)(void *) = g_finish_hook.load()) hook(g_finish_hook_context.load());
    if (e == nullptr) e = release_all(s, log);
    if (e != nullptr) {
        if (lacks_room(e)) s->out_of_room = true;
        ml_error_stack_push(e, "Error storing BLOB %s.", tag_text.c_str());
        // Called while done is still false, since cancel does nothing otherwise.
        ml_error_stack_drop(bp_store_parsed_cancel(s, log));
        s->errored = true;
        s->done = true;
        return e;
    }
    // The flags were collected as plain fields while storing and are put on the BLOB once, before
    // it is written.
    if (s->metadata_seen) bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_FILTERED, true);
    if (s->options.unfiltered) bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_SKIPPED_FILTER, true);
    if (s->budget_limited) bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_BUDGET_LIMITED, true);
    bp_blob_set_tag(s->blob, tag);
    bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_cluster_range(s->blob, log, uint32_t(bp_blob_budget_get_written_cluster_count(s->budget)), s->lowest,
                              s->highest);
    if (bp_blob_test_flag(s->blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT))
        ML_LOG(log, ml_log_level::Warning, "Storing corrupt BLOB %s.", tag_text.c_str());
    // Read now because the BLOB object is destroyed before the statistics are counted.
    const uint64_t length = bp_blob_get_length(s->blob);
    const uint64_t segments = bp_blob_get_non_linear_segment_count(s->blob);
    // Only a BLOB the session journal opened is closed in it: an open that
    // failed to reach the journal file left nothing to close.
    bool journaled = false;
    if (s->c.journal != nullptr) {
        e = bp_session_journal_open_blob(s->c.journal, log, tag);
        journaled = e == nullptr;
    }
    if (e == nullptr) {
        // With check data, an instance of the tag whose rows differ is told
        // from a collision by the blocklets' data.
        compare_blob_rows_context_t rows{bp_blockpool_get_signature_id(s->c.blockpool), s->c.view};
        const bp_blob_tree_cluster_access_t access{compare_blob_rows, &rows};
        const bool check = s->options.check_data != 0;
        e = bp_blob_tree_store_blob(s->c.tree, check ? &access : nullptr, check, s->blob, BP_BLOB_LOCK_WRITE, log);
    }
    // Closed after a failed store too: the journal entry covers just the time in which the tree is
    // being changed.
    if (journaled) bp_session_journal_close_blob(s->c.journal, log, tag);
    if (e != nullptr) {
        if (lacks_room(e)) s->out_of_room = true;
        ml_error_stack_push(e, "Error storing BLOB %s.", tag_text.c_str());
        // The error code decides about the rollback. For the other codes the references stay as
        // they are and only the marks are set, in that order, because cancel would skip a store
        // that is already done.
        if (bp_error_requires_rollback(ml_error_stack_code(e))) ml_error_stack_drop(bp_store_parsed_cancel(s, log));
        s->errored = true;
        s->done = true;
        return e;
    }
    // The filter must forget the object before it is destroyed, and the null pointer keeps
    // bp_store_parsed_destroy from repeating both.
    if (s->filter != nullptr) bp_blocklet_filter_unregister_blob(s->filter, s->blob);
    bp_blob_destroy(s->blob, log);
    s->blob = nullptr;
    const int64_t refs = s->options.references;
    statistic(s, log, BP_STAT_INPUT_BLOBS, refs);
    if (s->metadata_seen) statistic(s, log, STAT_FILTERED_BLOBS, refs);
    if (s->budget_limited) statistic(s, log, STAT_BUDGET_LIMITED_BLOBS, 1);
    statistic(s, log, bp_statistics_blob_size_bucket(length), refs);
    statistic(s, log, STAT_NON_LINEAR_SEGMENT_BYTES, refs * int64_t(length));
    statistic(s, log, STAT_NON_LINEAR_SEGMENT_COUNT, refs * int64_t(segments));
    s->done = true;
    return nullptr;
}

// Takes back what the store added: clusters are checked in and written, then the references of the
// rows go, then the BLOB's record. It can be called again without effect, since done is set on
// each way out.
ml_error_stack *bp_store_parsed_cancel(bp_store_parsed_t *s, ml_log *log) {
    bp_store_parsed_check(s);
    if (s->done) return nullptr;
    // The store's own cluster has to be back first, because the take-back below works on the
    // clusters of the rows, which may include it.
    ml_error_stack *e = release_all(s, log);
    if (e == nullptr)
        e = bp_cluster_cache_flush_queue(bp_cluster_view_get_cache(s->c.view));
    bool disk_full = false;
    // Lack of room does not stop the rollback, since giving references back is what can make room;
    // it is remembered and handled below.
    if (lacks_room(e)) {
        ml_error_stack_drop(e);
        e = nullptr;
        disk_full = true;
    }
    // Any other failure to write the clusters ends the rollback here with the references still in
    // place.
    if (e != nullptr) {
        s->done = true;
        return e;
    }
    if (disk_full) ML_LOG(log, ml_log_level::Warning, "Disk full while cancelling a store; references are taken back.");
    // On a full disk (this flush found it, or the store failed for it) the
    // counts taken back may stay in memory until a close that still has no
    // room drops them, and what the store wrote may not all reach the disk:
    // the clusters it filled are recorded first, those of its rows before
    // each batch of the take-back, and the next open recounts them all.
    disk_full = disk_full || s->out_of_room;
    if (disk_full && !s->filled.empty() && s->c.blockpool != nullptr) {
        const std::string path = bp_remnant_clusters_path(bp_blockpool_get_root_directory(s->c.blockpool));
        // A failure to write this list is logged and not returned, so the take-back still runs.
        if (const ml::ErrorStackPtr x{bp_remnant_clusters_add(path, s->filled)})
            ML_LOG(log, ml_log_level::Warning,
                   "The clusters a store cancelled for lack of room filled could not be recorded; a verify gives "
                   "back what they keep: %s",
                   ml_error_stack_text(x.get(), 1));
    }
    // A copy, so that recording the clusters is switched on for this take-back without changing
    // the store's context.
    bp_delete_context_t c = s->c;
    c.record_clusters = disk_full;
    e = bp_delete_blob_blocklets(&c, s->blob, bp_blob_get_blob_reference_count(s->blob), s->options.references,
                                 s->options.no_compaction_on_rollback != 0, false, log);
    // The record goes even if the take-back reported an error; the first error is the one
    // returned.
    ml_error_stack *x = bp_blob_delete_record(s->blob, log);
    e = ml_error_stack_keep_first(e, x);
    if (e == nullptr) e = bp_cluster_view_flush(s->c.view, log);
    s->done = true;
    return e;
}

// True after an error as well: such a store accepts no further storing call.
bool bp_store_parsed_is_done(const bp_store_parsed_t *s) {
    bp_store_parsed_check(s);
    return s->errored || s->done;
}

bool bp_store_parsed_checks_data(const bp_store_parsed_t *s) {
    bp_store_parsed_check(s);
    return s->options.check_data != 0;
}

// Overwrites *into and adds nothing to what was there. While the rcvol states say preparing or
// rebuilding the result is an empty record. Bytes added to a cluster count once it was released,
// so clusters still held are not included.
void bp_store_parsed_merge_statistics(const bp_store_parsed_t *s, bp_statistics_operation_t *into) {
    bp_store_parsed_check(s);
    if (bp_states_rcvol_preparing_or_rebuilding(bp_blockpool_get_states(s->c.blockpool))) {
        bp_statistics_operation_init(into);
        return;
    }
    bp_statistics_operation_t copy = s->statistics;
    bp_statistics_operation_set(&copy, s->input_bytes, s->statistics.unique_before, s->statistics.unique_after);
    bp_statistics_operation_copy(into, &copy);
}

// The row counters live in the store, while blocklets, metadata, segments and the corrupt mark
// come from the BLOB and read as 0 after a successful finish. Read the counts before that.
void bp_store_parsed_get_counts(const bp_store_parsed_t *s, bp_store_parsed_counts_t *counts) {
    bp_store_parsed_check(s);
    *counts = {};
    counts->blocklets = bp_store_parsed_get_blocklet_count(s);
    counts->new_rows = s->new_rows;
    counts->metadata = s->blob == nullptr ? 0 : bp_blob_get_metadata_blocklet_count(s->blob);
    counts->pattern_rows = s->pattern_rows;
    counts->hole_rows = s->hole_rows;
    counts->unique_clusters = uint32_t(bp_blob_budget_get_written_cluster_count(s->budget));
    counts->non_linear_segments = s->blob == nullptr ? 0 : bp_blob_get_non_linear_segment_count(s->blob);
    counts->possibly_corrupt = s->blob != nullptr && bp_blob_test_flag(s->blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
}

// ----- reference increments of a stored BLOB -----

ml_error_stack *bp_store_parsed_increment_references(const bp_delete_context_t *c, ml_log *log, const uint8_t *tag,
                                                     uint32_t count, bool allow_corrupt, bool verbose,
                                                     bool header_update, bp_store_increment_t *record) {
    // Adds references to a stored BLOB as a whole, without touching the counts of its blocklets.
    // The BLOB is found under a write lock and checked for damage, its header is updated, and the
    // statistics are raised as if it had been stored count times more.
    const bp_settings_t *settings = bp_blockpool_get_settings(c->blockpool);
    if (bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG) == 2)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "This operation is not supported for Blockpools using BLOB sequence tags.");
    const std::string tag_text = hex(tag, bp_blob_tree_get_tag_width(c->tree));
    if (c->start_operation != nullptr) {
        ml_error_stack *e = c->start_operation(c->operation_context, log);
        if (e != nullptr) return e;
    }
    bp_statistics_t *st = bp_blockpool_get_statistics(c->blockpool);
    bp_statistics_add(st, log, STAT_OP_STORE_BLOB_COUNT, 1);
    bp_blob_t *blob = nullptr;
    bool skipped = false;
    ml_error_stack *e = bp_blob_tree_find_blob(c->tree, tag, BP_BLOB_LOCK_WRITE, true,
                                               bp_blob_tree_completeness::complete, log, &skipped, &blob);
    // Turned into a null BLOB so that a missing, a cancelled and a partial BLOB all end in the
    // same message below.
    if (ml_error_stack_code_or_zero(e) == BP_ERROR_BLOB_NOT_FOUND) ml_error_stack_drop(e), e = nullptr;
    if (e == nullptr && (blob == nullptr || bp_blob_test_flag(blob, BP_BLOB_FLAG_CANCELLED) ||
                         bp_blob_test_flag(blob, BP_BLOB_FLAG_PARTIAL))) {
        e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference #5D9BE981.");
        ml_error_stack_push(e, "BLOB %s is not in the blockpool.", tag_text.c_str());
    }
    const bool corrupt = e == nullptr && bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
    if (corrupt && !allow_corrupt) {
        e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #87DD6CA0.");
        ml_error_stack_push(e, "Blob corrupt flag set.");
        ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    }
    if (e == nullptr && corrupt) ML_LOG(log, ml_log_level::Warning, "Incrementing reference count of corrupt BLOB %s.", tag_text.c_str());
    if (e == nullptr && verbose && bp_blockpool_get_verbose(c->blockpool) != 0)
        ML_LOG(log, ml_log_level::Information, "Incrementing %u BLOB %s.", count, tag_text.c_str());
    // With count 0 the existence and corrupt checks above still apply, but nothing is read or
    // changed.
    if (e == nullptr && count != 0) {
        const uint64_t length = bp_blob_get_length(blob);
        const uint64_t rows = bp_blob_get_blocklet_count(blob);
        // Unless corruption is accepted, each row is checked before the count rises, so a BLOB
        // that can no longer be read gains no references.
        if (!allow_corrupt) {
            bp_blob_blocklet_t *row = bp_blob_new_blocklet(blob);
            for (uint64_t n = 0; n < rows && e == nullptr; n++) {
                e = bp_blob_get_blocklet(blob, n, log, row);
                if (e != nullptr) break;
                const uint32_t number = bp_blob_blocklet_get_cluster(row);
                if (number == 0 || (bp_blob_blocklet_get_flags(row) & BP_BLOB_ROW_PATTERN)) continue;
                bool flagged = false;
                // The cluster table is asked first, and clusters without the corrupt flag are not
                // fetched. An intact BLOB thus costs no cluster check-outs.
                e = bp_cluster_view_test_flags(c->view, number, TABLE_FLAG_CORRUPT, false, &flagged);
                if (e != nullptr || !flagged) continue;
                bp_cluster_t *cluster = nullptr;
                e = bp_cluster_view_get_cluster(c->view, log, number, 0, &cluster);
                if (e == nullptr) {
                    // Compared by hash key, as a row may hold just 8 bytes of the hash.
                    const uint64_t key = bp_blob_blocklet_get_hash_key(row);
                    const int64_t slot = bp_cluster_find_blocklet_key(cluster, key);
                    if (slot < 0) {
                        e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #AC9D7630");
                        ml_error_stack_push(e, "Cluster %u does not contain blocklet with partial hash %lx.", number,
                                            (unsigned long)key);
                        ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
                    } else if (bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(cluster), uint32_t(slot)) &
                               BP_CLUSTER_BLOCKLET_CORRUPT) {
                        e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #73338910");
                        ml_error_stack_push(e, "Cluster %u does not contain blocklet with partial hash %lx.", number,
                                            (unsigned long)key);
                        ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
                    }
                }
                // Put back on the error paths of this row as well; an error found in the cluster
                // is kept in preference to one from the check-in.
                if (cluster != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(c->view, cluster, 0));
            }
            bp_blob_blocklet_destroy(row);
        }
        if (e == nullptr) {
            // Only the BLOB's own count rises: its rows hold the slot
            // references its store took and no more, and a delete of the
            // last BLOB reference gives back exactly the blocklet count.
            bp_blob_add_reference_counts(blob, log, count, 0);
            e = bp_blob_update_header(blob, header_update, false, log);
        }
        if (e == nullptr) {
            // The caller's record changes only after the header was written. Sums are added to
            // bytes, so one record can serve several calls.
            record->changed = 1;
            record->bytes += uint64_t(count) * length;
            // Raising a BLOB of 250 rows and 1,000,000 bytes by 2 counts 2 BLOBs, 500 blocklets
            // and 2,000,000 bytes.
            const int64_t n = count;
            bp_statistics_add3(st, log, BP_STAT_INPUT_BLOBS, n, BP_STAT_INPUT_BLOCKLETS, n * int64_t(rows),
                               BP_STAT_INPUT_BYTES, n * int64_t(length));
            if (bp_blob_test_flag(blob, BP_BLOB_FLAG_FILTERED))
                bp_statistics_add3(st, log, STAT_FILTERED_BLOBS, n, STAT_FILTERED_BLOCKLETS,
                                   n * int64_t(bp_blob_get_metadata_blocklet_count(blob)), STAT_FILTERED_BYTES,
                                   n * int64_t(bp_blob_get_metadata_length(blob)));
            if (bp_blob_test_flag(blob, BP_BLOB_FLAG_NEW_STATS))
                bp_statistics_add3(st, log, STAT_NON_LINEAR_SEGMENT_BYTES, n * int64_t(length),
                                   STAT_NON_LINEAR_SEGMENT_COUNT,
                                   n * int64_t(bp_blob_get_non_linear_segment_count(blob)),
                                   bp_statistics_blob_size_bucket(length), n);
        }
    }
    // Reached on success and failure alike: the paths after the search set e instead of returning,
    // so the BLOB is destroyed and the operation finished once.
    if (blob != nullptr) bp_blob_destroy(blob, log);
    if (c->finish_operation != nullptr && c->start_operation != nullptr) c->finish_operation(c->operation_context);
    if (e != nullptr)
        ml_error_stack_push(e, "Error storing BLOB %s.", tag_text.c_str());
    return e;
}
