// The blocklet matcher (see the header): candidate clusters from the last
// cluster, the index cycle, the cached clusters and the index with bucket
// reads, each examined through the cluster view; the slot tests, repair of
// a corrupt copy, and stale index entries noted in the cycle lock.
//
// Invariants: the matcher holds at most one cluster checked out (current);
// it never waits for a cycle lock while holding one; a stale entry is noted
// only under a locked cycle lock and only once per lock.
#include "blockpool/store/index/bp_blocklet_matcher.h"

#include <string.h>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_compact.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

constexpr uint32_t STAT_CLUSTER_HEADER_FAULT_COUNT = 47;
constexpr uint32_t STAT_BLOCKLET_HASH_COLLISION_COUNT = 73;
constexpr uint32_t STAT_STALE_ENTRIES_FOLLOWED = 95;
constexpr uint32_t STAT_STALE_ENTRIES_REMOVED = 96;
constexpr uint32_t STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE = 140;
constexpr uint32_t STAT_BUDGET_DENIED_INDEX_LOOKUP = 161;

constexpr uint32_t FLAG_COLLISION = BP_CLUSTER_BLOCKLET_HASH_COLLISION;
constexpr uint32_t FLAG_CORRUPT = BP_CLUSTER_BLOCKLET_CORRUPT;
constexpr uint32_t FLAG_COPY = BP_CLUSTER_BLOCKLET_COPY;
constexpr uint32_t FLAG_SKIPPED_DEDUPE = BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE;
constexpr uint32_t FLAG_NOT_INDEXED = BP_CLUSTER_BLOCKLET_NOT_INDEXED;

// Raises the assertion and also builds the matching logic error, so that a caller can report
// misuse and return in one statement.
ml_error_stack *misuse(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text);
}

// The 8-byte key the cluster's key map uses: the first hash bytes in host
// order.
uint64_t key_of(const uint8_t *hash) {
    uint64_t key;
    memcpy(&key, hash, sizeof key);
    return key;
}

// Compares the full hash, unlike the key map, which looks at 8 bytes only. The width goes first so
// that memcmp runs only on hashes of equal length.
bool same_hash(const bp_cluster_blocklet_t &slot, const uint8_t *hash, uint64_t width) {
    return slot.hash.width == width && memcmp(slot.hash.hash, hash, width) == 0;
}

void warn_collision(ml_log *log, const char *text) {
    if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "%s", text);
}

// bp_blocklet_matcher_finish overwrites both words, so a matcher used after it is reported here.
void bp_blocklet_matcher_check(const bp_blocklet_matcher_t *m) {
    if (m == nullptr) {
        ML_FAIL("Blocklet match is NULL.");
        return;
    }
    if (m->magic1 != BP_BLOCKLET_MATCHER_MAGIC1) ML_FAIL("Mag1.");
    if (m->magic2 != BP_BLOCKLET_MATCHER_MAGIC2) ML_FAIL("Mag2.");
}

ml_error_stack *bp_blocklet_matcher_init(bp_blocklet_matcher_t *m, const bp_blocklet_matcher_context_t *context,
                                         bp_cluster_view_t *view, ml_log *log, bp_blob_budget_t *budget,
                                         bp_cycle_lock *lock, bp_cluster_t *current, const uint8_t *hash,
                                         uint64_t length) {
    *m = bp_blocklet_matcher_t{};
    // The defaults are strict: originals only and no corrupt slots. Entry points relax them after
    // init. A cluster passed in as current is the matcher's to put back or hand on from now on.
    m->context = context;
    m->view = view;
    m->log = log;
    m->budget = budget;
    m->current = current;
    m->hash = hash;
    m->length = length;
    m->copy_kind = BP_MATCH_NOT_COPIES;
    m->matched_slot = -1;
    m->magic1 = BP_BLOCKLET_MATCHER_MAGIC1;
    m->magic2 = BP_BLOCKLET_MATCHER_MAGIC2;
    // Tested after the magic words are set, so a matcher refused here can still go through finish.
    // Its lock then stays null.
    if (lock != nullptr && !bp_cycle_lock_is_locked(lock)) return misuse("Cycle lock object must be NULL or locked.");
    m->lock = lock;
    return nullptr;
}

void bp_blocklet_matcher_finish(bp_blocklet_matcher_t *m) {
    bp_blocklet_matcher_check(m);
    // Counted once per matcher, not at each denial. Obtaining a later candidate resets no_cluster,
    // so a denial that was made up for afterwards is not counted.
    if (m->no_cluster && m->budget_denied)
        bp_statistics_add(m->context->statistics, m->log, STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
    m->magic1 = BP_BLOCKLET_MATCHER_DEAD1;
    m->magic2 = BP_BLOCKLET_MATCHER_DEAD2;
}

// Puts the current cluster back into the view.
ml_error_stack *put_current(bp_blocklet_matcher_t *m) {
    if (m->current == nullptr) return nullptr;
    bp_cluster_t *c = m->current;
    // Cleared before the put, so that a put that fails can't be repeated on the same cluster.
    m->current = nullptr;
    return bp_cluster_view_put_cluster(m->view, c, 0);
}

// Takes lock for the matcher's hash. A cluster held while the cycle is busy
// is put back first, so that no cluster is held while waiting; the lock is
// taken even when that put fails (its error is returned).
ml_error_stack *bp_blocklet_matcher_lock(bp_blocklet_matcher_t *m, bp_cycle_lock *lock) {
    bp_blocklet_matcher_check(m);
    // Taking the same lock twice is harmless, which lets several search steps each ask for it. A
    // second, different lock is refused.
    if (m->lock != nullptr) return m->lock == lock ? nullptr : misuse("Conflicting cycle locks.");
    ml_error_stack *e = nullptr;
    // A lock that the caller already holds is simply adopted.
    if (!bp_cycle_lock_is_locked(lock)) {
        bp_index *index = m->context->index;
        // While a cluster is held only the non-waiting attempt is made; if that fails the cluster
        // goes back before the blocking call. With no cluster held the attempt is skipped and the
        // put does nothing.
        if (m->current == nullptr || !bp_index_try_lock_blocklet(index, lock, m->hash)) {
            e = put_current(m);
            bp_index_lock_blocklet(index, m->log, lock, m->hash);
        }
    }
    // Recorded even when the put failed, because the cycle is locked in that case too.
    m->lock = lock;
    return e;
}

// Notes {hash, cluster} as stale under the matcher's lock, once.
void note_stale(bp_blocklet_matcher_t *m, const uint8_t *hash, uint32_t cluster) {
    // Several candidates can lead to the same entry; a repeat must neither be added nor counted
    // again.
    if (bp_cycle_lock_has_stale_entry(m->lock, hash, cluster)) return;
    bp_cycle_lock_add_stale_entry(m->lock, hash, cluster);
    bp_statistics_add(m->context->statistics, m->log, STAT_STALE_ENTRIES_REMOVED, 1);
}

// The index entry {hash, a} led to a cluster that does not hold the
// blocklet. When compaction removed it, every compacted, indexed blocklet
// the cluster no longer holds live is stale too.
void record_stale(bp_blocklet_matcher_t *m, bp_cluster_t *c, uint32_t a) {
    // Counts each fruitless entry followed, whereas note_stale counts the entries queued for
    // removal, which may be several for one call.
    bp_statistics_add(m->context->statistics, m->log, STAT_STALE_ENTRIES_FOLLOWED, 1);
    const uint64_t width = m->context->hash_width;
    uint32_t p = bp_cluster_get_compacted_count(c);
    bool compacted = false;
    bp_cluster_blocklet_t r;
    // Runs from the last compacted record to the first and stops at a match. The test before the
    // decrement keeps the unsigned index from wrapping: 3 records give 2, 1, 0, and none give no
    // pass.
    for (uint32_t i = p; i-- > 0 && !compacted;) {
        bp_cluster_get_compacted(c, i, &r);
        // Records with this flag are not taken as evidence that compaction removed the blocklet.
        if (r.flags & FLAG_SKIPPED_DEDUPE) continue;
        compacted = same_hash(r, m->hash, width);
    }
    // Nothing shows that compaction caused the miss, so only the entry that was followed is noted.
    if (!compacted) {
        note_stale(m, m->hash, a);
        return;
    }
    // One miss caused by compaction is used to note the other entries it left behind, so later
    // lookups need not open this cluster in vain for each of them.
    for (uint32_t i = p; i-- > 0;) {
        bp_cluster_get_compacted(c, i, &r);
        // A blocklet that was not indexed has no index entry to remove.
        if (r.flags & FLAG_NOT_INDEXED) continue;
        // The cluster still holds this hash in a live slot, so the index entry remains correct.
        if (bp_cluster_find_blocklet(c, r.hash.hash) >= 0) continue;
        note_stale(m, r.hash.hash, a);
    }
}

// Repairs the corrupt copy in slot *slot from the blocklet's data, making
// room by compaction when that is what it takes.
bool bp_blocklet_matcher_repair(bp_cluster_view_t *view, ml_log *log, bp_cluster_t *c, int64_t *slot,
                                const bp_parsed_blocklet *p) {
    if (p->data == nullptr) {
        ML_FAIL("Parsed blocklet has no data.");
        return false;
    }
    const uint32_t n = bp_cluster_get_number(c);
    const uint32_t length = static_cast<uint32_t>(p->length);
    // 0 means that the data can't be made to fit and 2 that compaction must come first; with any
    // other result the repair goes ahead directly.
    int room = bp_cluster_check_repair_space(c, static_cast<uint32_t>(*slot), length);
    if (room == 0) {
        ML_LOG(log, ml_log_level::Warning,
               "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. "
               "Internal reference #%s.",
               n, "E4944460");
        return false;
    }
    if (room == 2) {
        uint64_t freed = 0;
        bool done = false;
        // A compaction error is logged and dropped here. Repair is a side effort of matching, so
        // failing at it means false, not an error for the lookup.
        ml_error_stack *e = bp_cluster_view_compact_cluster(view, log, c, &freed, &done);
        if (e != nullptr) {
            ml_log_printf_error(log, ml_log_level::Information, e, __FILE__, __func__, __LINE__,
                                "Failed to compact cluster %u.", n);
            ml_error_stack_destroy(e);
            return false;
        }
        *slot = bp_cluster_find_blocklet_key(c, key_of(p->hash.hash));
    }
    // Compaction may renumber slots, so the slot was looked up again by key just above. A negative
    // result means that the blocklet is gone.
    if (*slot < 0) {
        ML_LOG(log, ml_log_level::Warning,
               "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after compaction. "
               "Internal reference #%s.",
               n, "3CD1084F");
        return false;
    }
    // The repair calls take a 32-bit slot by pointer and can change it. The copy is written back
    // whether or not the repair worked, so callers must go on with the updated *slot.
    uint32_t s = static_cast<uint32_t>(*slot);
    bool repaired = (p->flags & BP_PARSED_BLOCKLET_COMPRESSED)
                        ? bp_cluster_check_repair_data(c, log, &s, p->data,
                                                       static_cast<uint32_t>(p->compressed_length), length)
                        : bp_cluster_repair_blocklet(c, log, &s, p->data, length);
    *slot = s;
    return repaired;
}

// Compares the stored bytes of a slot of a complete cluster with the
// blocklet's; damaged stored data is repaired from the blocklet instead.
ml_error_stack *bp_blocklet_matcher_compare_bytes(bp_cluster_view_t *view, ml_log *log, bp_cluster_t *c,
                                                  int64_t *slot, const bp_parsed_blocklet *p, bool *equal) {
    *equal = false;
    bp_cluster_blocklet_t r;
    bp_cluster_get_blocklet(c, static_cast<uint32_t>(*slot), &r);
    // Different lengths can't hold equal bytes, so this returns before anything is read. The
    // caller decides whether that makes a collision.
    if (r.data_length != p->length) return nullptr;
    std::vector<uint8_t> buffer(p->length);
    // The context serves this single read and is destroyed before the error is examined, so that
    // no return path below can leak it.
    bp_cluster_context_t *context = bp_cluster_context_create(c->settings);
    uint32_t got = 0;
    ml_error_stack *e = bp_cluster_get_blocklet_data(c, log, context, static_cast<uint32_t>(*slot), buffer.data(),
                                                     buffer.size(), &got);
    bp_cluster_context_destroy(context);
    // Corrupt stored data is not passed on as an error. After a successful repair the slot holds
    // the blocklet's own bytes, so the two count as equal.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        ml_error_stack_destroy(e);
        *equal = bp_blocklet_matcher_repair(view, log, c, slot, p);
        return nullptr;
    }
    if (e != nullptr) return e;
    if (got != p->length) return nullptr;
    return bp_parsed_blocklet_compare_data(p, buffer.data(), equal);
}

// Completes the cluster (loads its body) and finds the blocklet again.
ml_error_stack *complete(bp_cluster_view_t *view, ml_log *log, bp_cluster_t *c, const bp_parsed_blocklet *p,
                         int64_t *slot) {
    // The slot is looked up again even when loading fails, so callers never go on with a number
    // from before the load. They must test both the error and a negative slot.
    ml_error_stack *e = bp_cluster_view_complete_cluster(view, log, c);
    *slot = bp_cluster_find_blocklet(c, p->hash.hash);
    return e;
}

// The flag stays on the slot, so later calls of bp_blocklet_matcher_compare_data compare bytes
// even when their caller did not ask for it.
void mark_collision(bp_cluster_t *c, bp_statistics_t *statistics, ml_log *log, int64_t slot, const char *text) {
    warn_collision(log, text);
    bp_cluster_set_blocklet_flags(c, static_cast<uint32_t>(slot), FLAG_COLLISION, true);
    bp_statistics_add(statistics, log, STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
}

// Gets cluster a as the candidate: the current one, else checked out when
// the budget allows (a number above the highest is ignored with a warning).
ml_error_stack *obtain(bp_blocklet_matcher_t *m, uint32_t a, bp_cluster_t **candidate) {
    *candidate = nullptr;
    // A cluster already checked out needs neither budget nor a second check-out.
    if (m->current != nullptr && bp_cluster_get_number(m->current) == a) {
        *candidate = m->current;
        return nullptr;
    }
    // The budget is asked before the current cluster is put back, so a denial leaves that cluster
    // held.
    if (!bp_blob_budget_allows_header_write(m->budget, a)) {
        // Tries to fetch the cluster although it can't be used for this match: whatever comes back
        // is put straight back and errors are dropped, so the outcome of the lookup does not
        // change.
        if (m->prefetch) {
            bp_cluster_t *c = nullptr;
            ml_error_stack *e =
                bp_cluster_view_get_cluster_with_budget(m->view, m->log, m->budget, a, BP_CLUSTER_GET_TRY, &c);
            if (c != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(m->view, c, 0));
            if (e != nullptr) ml_error_stack_destroy(e);
            // Cleared after one attempt, so a lookup with many denied candidates makes only one
            // such fetch.
            m->prefetch = 0;
        }
        // No candidate and no error together tell the caller that this cluster could not be
        // examined.
        m->budget_denied = 1;
        return nullptr;
    }
    // The held cluster goes back before the next is checked out, which keeps the matcher to one
    // cluster at a time.
    ml_error_stack *e = put_current(m);
    if (e != nullptr) {
        // A failure is reported through its error, not as a missing cluster, so finish must not
        // count it as a denial.
        m->no_cluster = 0;
        return e;
    }
    // Zero and numbers above the highest cluster are never requested from the view. They end as a
    // missing candidate with a warning.
    if (a != 0 && a <= bp_cluster_view_get_highest_cluster_number(m->view)) {
        e = bp_cluster_view_get_cluster_with_budget(m->view, m->log, m->budget, a, 0, candidate);
        if (e != nullptr) {
            // A cluster may arrive together with an error. It is put back here, and a second error
            // from the put does not replace the first.
            if (*candidate != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(m->view, *candidate, 0));
            *candidate = nullptr;
            m->no_cluster = 0;
            return e;
        }
    } else {
        ML_LOG(m->log, ml_log_level::Warning, "Request for non-existent cluster %u. Ignored.", a);
    }
    return nullptr;
}

// The match callback of every index lookup, and the test of every other
// candidate.
ml_error_stack *bp_blocklet_matcher_match_in_cluster(void *user, ml_log *, void *blocklet, uint32_t a, bool *matched) {
    auto *m = static_cast<bp_blocklet_matcher_t *>(user);
    bp_blocklet_matcher_check(m);
    *matched = false;
    const uint64_t width = m->context->hash_width;
    // Direct callers pass the matcher's own hash pointer, which makes the byte comparison
    // unnecessary. Index lookups hand in a hash that must equal it.
    if (blocklet != m->hash && memcmp(blocklet, m->hash, width) != 0) return misuse("Different hash!");
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = obtain(m, a, &c);
    // The candidate could not be examined, which is not the same as a mismatch. The flag lets
    // entry points tell "not found" from "not known".
    if (c == nullptr) {
        if (e == nullptr) m->no_cluster = 1;
        return e;
    }
    m->no_cluster = 0;
    // Searches by the first 8 hash bytes only, so a hit may belong to another hash; both tests
    // below compare the full hash.
    int64_t slot = bp_cluster_find_blocklet_key(c, key_of(m->hash));
    if (slot >= 0) {
        bool equal = false;
        bool collision = false;
        // With a parsed blocklet the data can be compared and a corrupt slot repaired. With only a
        // hash the decision rests on the slot's record.
        if (m->blocklet != nullptr) {
            e = bp_blocklet_matcher_compare_data(m->view, m->log, m->context->statistics, c, &slot, m->blocklet,
                                                 m->compare_data != 0, &equal, &collision);
        } else {
            bp_cluster_blocklet_t r;
            bp_cluster_get_blocklet(c, static_cast<uint32_t>(slot), &r);
            equal = bp_blocklet_matcher_check_length(m->context->statistics, m->log, &r, m->hash, m->length, width,
                                                     m->copy_kind, m->accept_corrupt != 0, &collision);
        }
        // Overwritten for each slot examined, so after a search it describes the last one.
        m->collision = collision;
        // The slot is tested again because a repair during the comparison may compact the cluster
        // and lose it.
        if (e == nullptr && equal && slot >= 0) {
            *matched = true;
            m->matched = 1;
            m->matched_slot = static_cast<int32_t>(slot);
        }
    }
    // Reached only when the cluster has no slot for the key, not when a slot was found and
    // rejected. Without a lock nothing is noted, as stale entries are kept in the cycle lock.
    if (slot < 0 && e == nullptr && m->lock != nullptr) {
        if (!bp_cycle_lock_is_locked(m->lock)) e = misuse("Cycle lock object must be locked.");
        else record_stale(m, c, a);
    }
    // A matching cluster stays checked out and later goes to the caller. One that does not match
    // goes back at once, unless it is the cluster that was already held.
    if (*matched) {
        m->current = c;
    } else if (c != m->current) {
        e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(m->view, c, 0));
    }
    return e;
}

// Matched exactly when the candidate is the expected cluster.
ml_error_stack *bp_blocklet_matcher_is_expected_cluster(void *user, ml_log *, void *, uint32_t a, bool *matched) {
    // Decides from the cluster number in the index entry alone; no cluster is opened and the
    // matcher's own matched flag stays clear.
    auto *m = static_cast<bp_blocklet_matcher_t *>(user);
    bp_blocklet_matcher_check(m);
    *matched = a == m->other_cluster;
    return nullptr;
}

// Every cluster but the excluded one is tested.
ml_error_stack *bp_blocklet_matcher_match_other_cluster(void *user, ml_log *log, void *blocklet, uint32_t a,
                                                        bool *matched) {
    auto *m = static_cast<bp_blocklet_matcher_t *>(user);
    bp_blocklet_matcher_check(m);
    *matched = false;
    // Refused before the cluster is obtained, so the excluded cluster is neither loaded nor
    // searched, and no stale entry is noted for it.
    if (a == m->other_cluster) return nullptr;
    return bp_blocklet_matcher_match_in_cluster(user, log, blocklet, a, matched);
}

ml_error_stack *bp_blocklet_matcher_try_cached_clusters(bp_blocklet_matcher_t *m, bool require_data,
                                                        const std::vector<uint32_t> &array) {
    if (require_data && m->blocklet == nullptr) return misuse("trace data must have blocklet object.");
    // Ends at the first match or error. A cluster that can't be obtained does not stop the loop,
    // so the remaining cached clusters still get their turn.
    for (uint32_t a : array) {
        bool matched = false;
        ml_error_stack *e =
            bp_blocklet_matcher_match_in_cluster(m, m->log, const_cast<uint8_t *>(m->hash), a, &matched);
        if (e != nullptr || matched) return e;
    }
    return nullptr;
}

void fill_cached(bp_blocklet_matcher_t *m, std::vector<uint32_t> *array) {
    // The vector may belong to the caller and hold the result of an earlier lookup.
    array->clear();
    bp_cluster_view_find_cached_clusters(m->view, m->context->statistics, m->hash, array);
}

bool holds_hash(const bp_cluster_t *c, const uint8_t *hash) { return c != nullptr && bp_cluster_find_blocklet(c, hash) >= 0; }

// Copies the results out and finishes the matcher.
ml_error_stack *finish(bp_blocklet_matcher_t *m, ml_error_stack *e, bp_cluster_t **cluster, int32_t *slot) {
    *cluster = m->current;
    if (slot != nullptr) *slot = m->matched_slot;
    // Whatever cluster the matcher still holds passes to the caller, matched or not, and may be
    // null. The caller has to put it back.
    bool matched = m->matched != 0;
    bp_blocklet_matcher_finish(m);
    if (matched && *cluster == nullptr) e = ml_error_stack_keep_first(e, misuse("Must return a cluster if a matching blocklet is found."));
    return e;
}

}  // namespace

bool bp_blocklet_matcher_check_length(bp_statistics_t *statistics, ml_log *log, const bp_cluster_blocklet_t *slot,
                                      const uint8_t *hash, uint64_t length, uint64_t hash_width, uint32_t copy_kind,
                                      bool accept_corrupt, bool *collision) {
    // Example: equal hashes with length 4096 asked and 8192 stored count as a collision and do not
    // match. A length of 0 means that the caller doesn't know it, and skips that test.
    bool same = same_hash(*slot, hash, hash_width);
    if (length != 0 && length != slot->data_length && same) {
        warn_collision(log, "Blocklet hash collision detected by blocklet length check.");
        bp_statistics_add(statistics, log, STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
        *collision = true;
        return false;
    }
    if (same) {
        *collision = (slot->flags & FLAG_COLLISION) != 0;
        // The collision flag has been reported by now, so a caller learns of it even when the slot
        // is then rejected as corrupt or as the wrong kind of copy.
        if ((slot->flags & FLAG_CORRUPT) && !accept_corrupt) return false;
        // The kind decides whether slots flagged as copies qualify: all slots, originals only, or
        // copies only.
        switch (copy_kind) {
        case BP_MATCH_ANY_COPY: return true;
        case BP_MATCH_NOT_COPIES: return (slot->flags & FLAG_COPY) == 0;
        case BP_MATCH_ONLY_COPIES: return (slot->flags & FLAG_COPY) != 0;
        default: ML_FAIL("Unknown match blocklet copy flag."); return false;
        }
    }
    *collision = false;
    // The key map pointed at a slot of another full hash.
    if (key_of(slot->hash.hash) == key_of(hash)) bp_statistics_add(statistics, log, STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
    return false;
}

ml_error_stack *bp_blocklet_matcher_compare_data(bp_cluster_view_t *view, ml_log *log, bp_statistics_t *statistics,
                                                 bp_cluster_t *c, int64_t *slot, const bp_parsed_blocklet *p,
                                                 bool compare_data, bool *equal, bool *collision) {
    *equal = false;
    *collision = false;
    // Stored bytes are compared with the blocklet's own data, which is not possible while that
    // data is compressed. Without comparison a compressed blocklet is accepted and can still serve
    // for a repair.
    if ((p->flags & BP_PARSED_BLOCKLET_COMPRESSED) && compare_data)
        return misuse("Checking compressed blocklet data is not currently supported.");
    if (p->data == nullptr) return misuse("Parsed blocklet contains no blocklet data.");
    bp_cluster_blocklet_t r;
    bp_cluster_get_blocklet(c, static_cast<uint32_t>(*slot), &r);
    const uint64_t length = p->length;
    // The slot was found by its first 8 hash bytes. If those agree but the full hash does not, the
    // event is counted and the slot is no match.
    if (!bp_blocklet_hash_equal(&r.hash, &p->hash)) {
        if (key_of(r.hash.hash) == key_of(p->hash.hash))
            bp_statistics_add(statistics, log, STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
        return nullptr;
    }
    // Kept apart from r because it is refreshed only after a repair attempt. If none is made the
    // corrupt bit remains and the slot is rejected below.
    uint32_t flags = r.flags;
    if (flags & FLAG_CORRUPT) {
        ml_error_stack *e = complete(view, log, c, p, slot);
        if (e != nullptr) return e;
        if (*slot >= 0) {
            bp_cluster_get_blocklet(c, static_cast<uint32_t>(*slot), &r);
            // Data of another length can't be what the slot once held, so no repair is tried with
            // it.
            if (r.data_length == length) {
                // The result is not needed: the flags read back afterwards show whether the slot
                // is still corrupt, provided that it still exists.
                bp_blocklet_matcher_repair(view, log, c, slot, p);
                if (*slot >= 0) {
                    bp_cluster_get_blocklet(c, static_cast<uint32_t>(*slot), &r);
                    flags = r.flags;
                }
            }
        }
    }
    // A slot that vanished, is still corrupt or is only a copy gives no match and no error.
    if (*slot < 0 || (flags & (FLAG_CORRUPT | FLAG_COPY))) return nullptr;
    // This hash is known to stand for differing data, so equal hash and length prove nothing and
    // the bytes are compared whatever compare_data says. The collision is reported even if they
    // turn out equal.
    if (flags & FLAG_COLLISION) {
        ml_error_stack *e = complete(view, log, c, p, slot);
        if (*slot < 0) return e;
        *collision = true;
        if (e != nullptr) return e;
        return bp_blocklet_matcher_compare_bytes(view, log, c, slot, p, equal);
    }
    // Without byte comparison, equal hash and length are enough. A different length proves a
    // collision, which is recorded on the slot.
    if (!compare_data) {
        if (r.data_length == length) {
            *equal = true;
        } else {
            mark_collision(c, statistics, log, *slot, "Blocklet hash collision detected by blocklet length check.");
            *collision = true;
        }
        return nullptr;
    }
    // Comparing bytes needs the cluster's body, and loading it may change the slot.
    ml_error_stack *e = complete(view, log, c, p, slot);
    if (e != nullptr || *slot < 0) return e;
    e = bp_blocklet_matcher_compare_bytes(view, log, c, slot, p, equal);
    // The slot is tested again because a repair inside the comparison may have lost it, and the
    // flag can only be set on an existing slot.
    if (e == nullptr && !*equal && *slot >= 0) {
        mark_collision(c, statistics, log, *slot,
                       "Blocklet hash collision detected by blocklet length check or data comparison.");
        *collision = true;
    }
    return e;
}

// Tries the last cluster, the index in memory, the cached clusters and finally the index with disk
// reads, each only if its flag is set and nothing earlier settled the search. The caller's lock is
// taken when an index step first needs it and is still held on return, so the caller must release
// it.
ml_error_stack *bp_blocklet_matcher_match_blocklet(const bp_blocklet_matcher_context_t *context,
                                                   bp_cluster_view_t *view, ml_log *log, bp_blob_budget_t *budget,
                                                   std::vector<uint32_t> *array, const bp_parsed_blocklet *p,
                                                   bool compare_data, uint32_t flags, bp_cycle_lock *lock,
                                                   bool *matched, bp_cluster_t **cluster, int32_t *slot,
                                                   bool *collision, bool *no_cluster) {
    *matched = false;
    *collision = false;
    *no_cluster = false;
    // These checks come before the matcher exists, so on misuse *cluster still belongs to the
    // caller unchanged.
    if ((flags & BP_MATCH_CACHED_CLUSTERS) && array == nullptr)
        return misuse("p_array can not be NULL if cluster cache is enabled.");
    if ((flags & (BP_MATCH_INDEX_MEMORY | BP_MATCH_INDEX_DISK)) && lock == nullptr)
        return misuse("Cycle lock object must be given for an index lookup.");
    bp_blocklet_matcher_t m;
    ml_error_stack *e =
        bp_blocklet_matcher_init(&m, context, view, log, budget, nullptr, *cluster, p->hash.hash, p->length);
    m.blocklet = p;
    m.compare_data = compare_data;
    uint32_t status = BP_INDEX_LOOKUP_UNKNOWN;
    uint32_t found_cluster = 0;
    bool done = false;
    if (e == nullptr && (flags & BP_MATCH_LAST_CLUSTER) && holds_hash(m.current, p->hash.hash)) {
        bool ok = false;
        e = bp_blocklet_matcher_match_in_cluster(&m, log, const_cast<uint8_t *>(m.hash), bp_cluster_get_number(m.current),
                                                 &ok);
    }
    // Here a candidate that could not be examined also ends the search, since a blocklet that may
    // exist must not be reported as absent.
    done = e != nullptr || m.matched || m.no_cluster;
    if (!done && (flags & BP_MATCH_INDEX_MEMORY)) {
        e = bp_blocklet_matcher_lock(&m, lock);
        if (e == nullptr)
            e = bp_index_lookup_all(context->index, log, lock, m.hash, bp_blocklet_matcher_match_in_cluster, &m,
                                    &status, &found_cluster);
        done = e != nullptr || m.matched || m.no_cluster;
    }
    if (!done && (flags & BP_MATCH_CACHED_CLUSTERS)) {
        fill_cached(&m, array);
        // Only the matcher's pointer is set aside; the cycle itself stays locked. Cached
        // candidates did not come from an index entry, so a miss in one says nothing about the
        // index.
        bp_cycle_lock *held = m.lock;
        m.lock = nullptr;  // no stale entries for these candidates
        e = bp_blocklet_matcher_try_cached_clusters(&m, true, *array);
        m.lock = held;
        done = e != nullptr || m.matched;
    }
    // Disk is read only if the lookup in memory was skipped or left the status unknown, and only
    // if no candidate was left unexamined.
    if (!done && (flags & BP_MATCH_INDEX_DISK) && status == BP_INDEX_LOOKUP_UNKNOWN && !m.no_cluster) {
        if (bp_blob_budget_allows(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS)) {
            e = bp_blocklet_matcher_lock(&m, lock);
            bool found = false;
            if (e == nullptr)
                e = bp_index_lookup_next(context->index, log, lock, budget, m.hash,
                                         bp_blocklet_matcher_match_in_cluster, &m, &found, &found_cluster);
        } else {
            // Without budget the answer is open, so it is returned as no_cluster and not as a
            // plain miss.
            bp_statistics_add(context->statistics, log, STAT_BUDGET_DENIED_INDEX_LOOKUP, 1);
            m.no_cluster = 1;
        }
    }
    *matched = m.matched != 0;
    *collision = m.collision != 0;
    *no_cluster = m.no_cluster != 0;
    return finish(&m, e, cluster, slot);
}

// Finds a blocklet by hash and length without its data, so nothing is compared byte by byte or
// repaired. Cached clusters come before the index here, as they need no cycle lock; the lock is a
// local one, taken only for the index steps and released before returning.
ml_error_stack *bp_blocklet_matcher_match_hash(const bp_blocklet_matcher_context_t *context, bp_cluster_view_t *view,
                                               ml_log *log, bp_blob_budget_t *budget, std::vector<uint32_t> *array,
                                               const uint8_t *hash, uint64_t length, uint32_t flags,
                                               bool accept_corrupt, bp_cluster_t **cluster, int32_t *slot,
                                               bool *matched, bool *collision, bool *no_cluster) {
    *matched = false;
    if (collision != nullptr) *collision = false;
    if (no_cluster != nullptr) *no_cluster = false;
    if ((flags & BP_MATCH_CACHED_CLUSTERS) && array == nullptr)
        return misuse("p_array can not be NULL if cluster cache is enabled.");
    bp_blocklet_matcher_t m;
    ml_error_stack *e = bp_blocklet_matcher_init(&m, context, view, log, budget, nullptr, *cluster, hash, length);
    m.accept_corrupt = accept_corrupt;
    bp_cycle_lock own;
    uint32_t status = BP_INDEX_LOOKUP_UNKNOWN;
    uint32_t found_cluster = 0;
    // A collision or an unexamined candidate ends the search only if the caller passed a pointer
    // to learn of it. Otherwise the search goes on to the next source.
    auto ended = [&]() {
        return e != nullptr || m.matched || (m.collision && collision != nullptr) ||
               (m.no_cluster && no_cluster != nullptr);
    };
    if (e == nullptr && (flags & BP_MATCH_LAST_CLUSTER) && holds_hash(m.current, hash)) {
        bool ok = false;
        e = bp_blocklet_matcher_match_in_cluster(&m, log, const_cast<uint8_t *>(hash), bp_cluster_get_number(m.current),
                                                 &ok);
    }
    bool done = ended();
    if (!done && (flags & BP_MATCH_CACHED_CLUSTERS)) {
        fill_cached(&m, array);
        // No lock has been taken yet, so misses among these clusters note no stale entries.
        e = bp_blocklet_matcher_try_cached_clusters(&m, false, *array);
        done = ended();
    }
    if (!done && (flags & BP_MATCH_INDEX_MEMORY)) {
        e = bp_blocklet_matcher_lock(&m, &own);
        if (e == nullptr)
            e = bp_index_lookup_all(context->index, log, &own, hash, bp_blocklet_matcher_match_in_cluster, &m,
                                    &status, &found_cluster);
        done = ended();
    }
    if (!done && (flags & BP_MATCH_INDEX_DISK) && status == BP_INDEX_LOOKUP_UNKNOWN) {
        if (bp_blob_budget_allows(budget, BP_BLOB_BUDGET_INDEX_BUCKET_READS)) {
            e = bp_blocklet_matcher_lock(&m, &own);
            // Set only for this step: if the budget then refuses a candidate's header, obtain may
            // make its single fetch attempt.
            m.prefetch = 1;
            bool found = false;
            if (e == nullptr)
                e = bp_index_lookup_next(context->index, log, &own, budget, hash, bp_blocklet_matcher_match_in_cluster,
                                         &m, &found, &found_cluster);
        } else {
            m.no_cluster = 1;
        }
    }
    *matched = m.matched != 0;
    if (collision != nullptr) *collision = m.collision != 0;
    if (no_cluster != nullptr) *no_cluster = m.no_cluster != 0;
    // Depends on the lock's state, not on e, because the lock is held even when putting back a
    // cluster failed on the way to it.
    if (bp_cycle_lock_is_locked(&own)) bp_index_unlock(context->index, log, &own);
    return finish(&m, e, cluster, slot);
}

ml_error_stack *bp_blocklet_matcher_find_for_verify(const bp_blocklet_matcher_context_t *context,
                                                    bp_cluster_view_t *view, ml_log *log, uint32_t expected,
                                                    const uint8_t *hash, bp_cluster_t **cluster, bp_cycle_lock *lock,
                                                    bool *found) {
    *found = false;
    if (lock == nullptr || !bp_cycle_lock_is_locked(lock)) return misuse("Cycle lock object must be locked.");
    bp_blocklet_matcher_t m;
    // No budget applies, and length 0 turns off the length test. The caller's lock is adopted and
    // not released here.
    ml_error_stack *e = bp_blocklet_matcher_init(&m, context, view, log, nullptr, lock, *cluster, hash, 0);
    m.other_cluster = expected;
    m.copy_kind = BP_MATCH_ANY_COPY;
    m.accept_corrupt = 1;
    uint32_t at = 0;
    // Asks only whether the index has an entry from this hash to the expected cluster. The lookup
    // writes the answer to found; no cluster is opened, so the caller gets its own cluster back.
    if (e == nullptr)
        e = bp_index_lookup(context->index, log, lock, nullptr, hash, bp_blocklet_matcher_is_expected_cluster, &m,
                            found, &at);
    return finish(&m, e, cluster, nullptr);
}

ml_error_stack *bp_blocklet_matcher_find_other_copy(const bp_blocklet_matcher_context_t *context,
                                                    bp_cluster_view_t *view, ml_log *log, bp_blob_budget_t *budget,
                                                    uint32_t excluded, const uint8_t *hash, bp_cycle_lock *lock,
                                                    bp_cluster_t **cluster, int32_t *slot, bool *collision) {
    *slot = -1;
    *collision = false;
    if (lock == nullptr || !bp_cycle_lock_is_locked(lock)) return misuse("Cycle lock object must be locked.");
    bp_blocklet_matcher_t m;
    ml_error_stack *e = bp_blocklet_matcher_init(&m, context, view, log, budget, lock, *cluster, hash, 0);
    m.other_cluster = excluded;
    // Originals and copies both qualify, but corrupt slots do not, since accept_corrupt keeps its
    // default.
    m.copy_kind = BP_MATCH_ANY_COPY;
    if (e == nullptr) {
        std::vector<uint32_t> array;
        // Cached clusters are tried first; the index lookup below runs only when none of them
        // matched.
        fill_cached(&m, &array);
        for (uint32_t a : array) {
            // Skipped by hand because this loop calls the plain test, not the callback that knows
            // the excluded cluster.
            if (a == excluded) continue;
            bool matched = false;
            e = bp_blocklet_matcher_match_in_cluster(&m, log, const_cast<uint8_t *>(hash), a, &matched);
            if (e != nullptr || matched) break;
        }
    }
    if (e == nullptr && !m.matched) {
        bool found = false;
        uint32_t at = 0;
        e = bp_index_lookup(context->index, log, lock, budget, hash, bp_blocklet_matcher_match_other_cluster, &m,
                            &found, &at);
    }
    *collision = m.collision != 0;
    return finish(&m, e, cluster, slot);
}

// Looks for a slot flagged as a copy in any cluster but the excluded one. Unlike
// bp_blocklet_matcher_find_other_copy it relies on the index alone and accepts corrupt slots. The
// caller must hold the cycle lock and keeps it; a matching cluster is returned checked out.
ml_error_stack *bp_blocklet_matcher_find_for_delete(const bp_blocklet_matcher_context_t *context,
                                                    bp_cluster_view_t *view, ml_log *log, bp_blob_budget_t *budget,
                                                    uint32_t excluded, const uint8_t *hash, bp_cycle_lock *lock,
                                                    bp_cluster_t **cluster, int32_t *slot, bool *collision) {
    *slot = -1;
    *collision = false;
    // Returning before the matcher is set up leaves *cluster untouched and *slot at -1.
    if (lock == nullptr || !bp_cycle_lock_is_locked(lock)) return misuse("Cycle lock object must be locked.");
    bp_blocklet_matcher_t m;
    ml_error_stack *e = bp_blocklet_matcher_init(&m, context, view, log, budget, lock, *cluster, hash, 0);
    m.other_cluster = excluded;
    m.copy_kind = BP_MATCH_ONLY_COPIES;
    m.accept_corrupt = 1;
    if (e == nullptr) {
        bool found = false;
        uint32_t at = 0;
        e = bp_index_lookup(context->index, log, lock, budget, hash, bp_blocklet_matcher_match_other_cluster, &m,
                            &found, &at);
    }
    *collision = m.collision != 0;
    return finish(&m, e, cluster, slot);
}
