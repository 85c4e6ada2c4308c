// BLOB tree iterators: the merge of one sub-tree iterator per sub-tree by
// tag, the mode filters, protection of returned tags through the BLOB
// space, the epoch test that reports 17 when a sub-tree left or re-entered
// service, and the whole-sub-tree scan creation of maintenance.
//
// Invariants: the tree's sub-tree mutex is held only to read the slot
// array, the counts, the epoch and the repair-job counts, and released
// around every sub-tree call; a loaded header (and store) is either handed
// out or freed on every path; a held record is always that of the current
// tag and is given up at the end of the walk or passed to a BLOB object.
#include "blockpool/store/blob/bp_blob_tree_iterator.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Index of the statistics counter that bp_blob_tree_iterator_get_expected_count reads for a
// distinct walk.
constexpr uint32_t STAT_DATA_BLOBS = 5;
// Pause in milliseconds between two attempts of bp_blob_tree_create_sub_tree_iterator to scan a
// sub-tree that is out of service.
constexpr uint64_t SCAN_RETRY_MS = 100;

// Two digits per byte, high half first, so the byte 0x3F becomes "3F". Tags are raw bytes and may
// hold zeros, so log messages print them through this.
std::string hex_of(const uint8_t *tag, uint64_t width) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint64_t i = 0; i < width; i++) {
        s += digits[tag[i] >> 4];
        s += digits[tag[i] & 15];
    }
    return s;
}

// Carries the same code that is_again tests for, so callers treat an incomplete walk like a
// sub-tree's own 17.
ml_error_stack *unavailable() { return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB tree is temporarily unavailable."); }

// Atomic because the hook may be set while other threads step iterators; the release store pairs
// with the acquire load in the step. NULL means no hook.
std::atomic<bp_blob_tree_iterator_load_hook_fn> g_load_hook{nullptr};

// Accepts NULL, so the result of a call can be tested here before it is known to be an error.
bool is_again(const ml_error_stack *e) { return e != nullptr && ml_error_stack_code(e) == BP_ERROR_AGAIN; }

bool available_word(const bp_blob_tree_iterator_t *it) { return it->completeness == BP_BLOB_ITERATOR_AVAILABLE; }

bool descending(const bp_blob_tree_iterator_t *it) { return it->direction == BP_BLOB_ITERATOR_DESCENDING; }

// Unlocks and dereferences under it->tag, so it must run before that tag is overwritten. Does
// nothing when no record is held, which lets the end of a walk and the destroy both call it.
void give_up_record(bp_blob_tree_iterator_t *it) {
    if (it->record == nullptr) return;
    bp_blob_space_t *space = it->tree->space;
    // An unlocked walk holds only the reference; there is no lock to undo.
    if (it->lock_type != BP_BLOB_LOCK_UNLOCKED)
        bp_blob_space_unlock(space, it->record, it->tag.data(), bp_blob_lock_type(it->lock_type));
    bp_blob_space_drop_reference(space, it->record, it->tag.data());
    it->record = nullptr;
}

// Clears each slot as it goes, so the destroy of the iterator can run it again after a failed
// open.
void destroy_sub_iterators(bp_blob_tree_iterator_t *it) {
    for (bp_blob_bplus_tree_iterator_t *&s : it->sub_iterators) {
        if (s != nullptr) bp_blob_bplus_tree_iterator_destroy(s);
        s = nullptr;
    }
}

// Whether the header passes the iterator's mode.
bool accepted(const bp_blob_tree_iterator_t *it, const bp_blob_header_t *h) {
    // Both counts must be nonzero. A BLOB with 1 BLOB reference and 0 blocklet references is not
    // live: the unreferenced mode alone returns it. So a remnant whose rows were written but whose
    // counts were not is left out of a cancelled walk.
    bool live = bp_blob_header_get_blob_references(h) != 0 && bp_blob_header_get_blocklet_references(h) != 0;
    bool hidden = (bp_blob_header_get_flags(h) & (BP_BLOB_FLAG_CANCELLED | BP_BLOB_FLAG_PARTIAL)) != 0;
    switch (it->mode) {
        case BP_BLOB_ITERATOR_MODE_UNREFERENCED: return !live;
        case BP_BLOB_ITERATOR_MODE_CANCELLED: return live && hidden;
        case BP_BLOB_ITERATOR_MODE_FLAGGED:
            // Keeps live instances whose flag state equals wanted: with wanted false, one that has
            // the flag is rejected. Cancelled and partial instances are not filtered out in this
            // mode.
            return live && ((bp_blob_header_get_flags(h) & it->flag) != 0) == it->wanted;
        // Serves the tag, from-tag and distinct modes. List mode does not get here, as the step
        // refuses it.
        default: return live && !hidden;
    }
}

// Opens sub-tree iterators for the sub-trees not yet given one (all on the
// first step, those added to the tree since on later ones).
ml_error_stack *open_sub_iterators(bp_blob_tree_iterator_t *it, ml_log *log) {
    bp_blob_tree_t *t = it->tree;
    // Tag and cancelled walks visit a single key, it->tag. That suffices for cancelled remnants
    // because they are written under the zero tag, which the step asserts for that mode.
    uint32_t style = it->mode == BP_BLOB_ITERATOR_MODE_TAG || it->mode == BP_BLOB_ITERATOR_MODE_CANCELLED
                         ? BP_BLOB_ITERATE_ONE_KEY
                         : BP_BLOB_ITERATE_ALL;
    // Sized once to the tree's maximum, so sub-trees added later find their slot without the array
    // being resized.
    if (it->sub_iterators.empty()) it->sub_iterators.assign(it->slots, nullptr);
    ml_mutex_lock(&t->mutex);
    // The count is read again under the mutex on each turn, and it->opened persists between steps.
    // If the tree grows from 2 to 3 sub-trees during a walk, the next step opens slot 2 alone.
    while (it->opened < t->count && it->opened < it->slots) {
        uint32_t n = it->opened;
        bp_blob_bplus_tree_t *sub = t->sub_trees[n];
        ml_error_stack *e = nullptr;
        if (sub != nullptr) {
            // A sub-tree going out of service takes this mutex while holding its own lock, so
            // calling into one with the mutex held could deadlock. The pointer stays usable
            // because sub-tree objects live until shutdown.
            ml_mutex_unlock(&t->mutex);
            // it->tag is the walk's current position, not necessarily its start, so a sub-tree
            // added during the walk joins at the tag reached so far.
            e = bp_blob_bplus_tree_create_iterator(sub, style, descending(it), it->tag.data(), log,
                                                   &it->sub_iterators[n]);
            ml_mutex_lock(&t->mutex);
        }
        // Counted whether or not the open worked. A slot that failed, or held no sub-tree, stays
        // NULL, is not tried again, and usable_slot reports it as blocked from then on.
        it->opened++;
        if (e == nullptr) continue;
        // An available walk passes over a sub-tree out of service; any other error still ends the
        // open.
        if (is_again(e) && available_word(it)) {
            ml_error_stack_destroy(e);
            continue;
        }
        ml_mutex_unlock(&t->mutex);
        // The slots stay counted as opened although their iterators are gone, so a complete walk
        // stepped again finds them blocked and does not mistake them for exhausted ones.
        destroy_sub_iterators(it);
        return e;
    }
    ml_mutex_unlock(&t->mutex);
    return nullptr;
}

// Whether slot n can take part in the merge; *blocked set when it makes a
// complete walk incomplete.
bool usable_slot(const bp_blob_tree_iterator_t *it, uint32_t n, bool *blocked) {
    bp_blob_bplus_tree_iterator_t *s = it->sub_iterators[n];
    // The NULL test comes first because the other two need an iterator.
    bool bad = s == nullptr || bp_blob_bplus_tree_iterator_is_stale(s) || bp_blob_bplus_tree_iterator_sub_tree_corrupt(s);
    if (bad) {
        *blocked = true;
        return false;
    }
    // An exhausted slot gives false without setting *blocked: it has nothing more to offer, but
    // the walk is still complete.
    return !bp_blob_bplus_tree_iterator_is_at_end(s);
}

// Whether every opened slot holds a sound iterator.
bool all_sound(const bp_blob_tree_iterator_t *it) {
    for (uint32_t n = 0; n < it->opened; n++) {
        bool blocked = false;
        // The result is ignored on purpose: a slot at its end is sound too, and only blocked
        // matters here.
        usable_slot(it, n, &blocked);
        if (blocked) return false;
    }
    return true;
}

// Skips, in every slot, the entries of the tag just accepted (mode 4).
ml_error_stack *skip_tag(bp_blob_tree_iterator_t *it, ml_log *log) {
    // Covers all opened slots, including the one that supplied the instance. If slot 0 holds A, A,
    // B and slot 1 holds A, C, then after the first A is accepted slot 0 is left at B and slot 1
    // at C.
    for (uint32_t n = 0; n < it->opened; n++) {
        bp_blob_bplus_tree_iterator_t *s = it->sub_iterators[n];
        if (s == nullptr) continue;
        // Staleness is tested before the position and the tag are asked for, and again after each
        // advance.
        while (!bp_blob_bplus_tree_iterator_is_stale(s) && !bp_blob_bplus_tree_iterator_is_at_end(s) &&
               memcmp(bp_blob_bplus_tree_iterator_get_tag(s), it->tag.data(), it->tag_width) == 0) {
            ml_error_stack *e = bp_blob_bplus_tree_iterator_next(s, log);
            if (e == nullptr) continue;
            if (is_again(e) && available_word(it)) {
                ml_error_stack_destroy(e);
                break;
            }
            return e;
        }
    }
    return nullptr;
}

}  // namespace

void bp_blob_tree_iterator_check(const bp_blob_tree_iterator_t *it) {
    ML_ASSERT(it != nullptr, "BLOB Iterator is NULL.");
    ML_ASSERT(it->magic1 == BP_BLOB_TREE_ITERATOR_MAGIC1, "BLOB Iterator MAG1.");
    ML_ASSERT(it->magic2 == BP_BLOB_TREE_ITERATOR_MAGIC2, "BLOB Iterator MAG2.");
    ML_ASSERT(it->epoch >= 0, "BLOB iterator's corruption epoch out of bounds.");
}

// Opens no sub-tree, so it cannot fail; errors of opening come from the first step. The start tag
// is copied and must hold the tree's tag width in bytes. The caller owns the result and frees it
// with bp_blob_tree_iterator_destroy.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create(bp_blob_tree_t *t, const uint8_t *start_tag,
                                                      uint32_t lock_type, uint32_t mode, uint32_t direction,
                                                      uint32_t completeness, std::vector<std::string> list,
                                                      uint32_t flag, bool wanted) {
    bp_blob_tree_check(t);
    // Any other word would silently act as complete, since available_word tests for one value
    // only.
    ML_ASSERT(completeness == BP_BLOB_ITERATOR_COMPLETE || completeness == BP_BLOB_ITERATOR_AVAILABLE,
              "Invalid completeness word.");
    auto *it = new bp_blob_tree_iterator_t();
    it->magic1 = BP_BLOB_TREE_ITERATOR_MAGIC1;
    it->settings = t->settings;
    it->statistics = t->statistics;
    it->tree = t;
    it->slots = t->maximum;
    it->completeness = completeness;
    // Taken at creation and not refreshed, so a sub-tree that leaves service before the first step
    // already counts as a change for a complete walk.
    it->epoch = bp_blob_tree_get_corruption_epoch(t);
    it->list = std::move(list);
    it->tag_width = t->tag_width;
    it->tag = start_tag != nullptr ? std::vector<uint8_t>(start_tag, start_tag + t->tag_width) : t->zero_tag;
    it->lock_type = lock_type;
    it->mode = mode;
    it->direction = direction;
    it->flag = flag;
    it->wanted = wanted;
    it->magic2 = BP_BLOB_TREE_ITERATOR_MAGIC2;
    return it;
}

// A tag may have instances in several sub-trees, so with the complete word a sub-tree out of
// service gives 17 where an instance could otherwise be missed.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_tag(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type,
                                                          uint32_t direction) {
    ML_ASSERT(tag != nullptr, "Must give a specfic tag.");
    return bp_blob_tree_iterator_create(t, tag, lock_type, BP_BLOB_ITERATOR_MODE_TAG, direction,
                                        BP_BLOB_ITERATOR_COMPLETE, {}, 0, false);
}

// Returns the instances that the healthy sub-trees hold; the step that finds no more then reports
// 17 if a sub-tree was unavailable.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_tag_available(bp_blob_tree_t *t, const uint8_t *tag,
                                                                    uint32_t lock_type, uint32_t direction) {
    ML_ASSERT(tag != nullptr, "Must give a specfic tag.");
    return bp_blob_tree_iterator_create(t, tag, lock_type, BP_BLOB_ITERATOR_MODE_TAG, direction,
                                        BP_BLOB_ITERATOR_AVAILABLE, {}, 0, false);
}

// The NULL start tag becomes the zero tag, the key under which remnants are stored.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_cancelled(bp_blob_tree_t *t, uint32_t lock_type) {
    return bp_blob_tree_iterator_create(t, nullptr, lock_type, BP_BLOB_ITERATOR_MODE_CANCELLED,
                                        BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE, {}, 0, false);
}

// Returns every live, unhidden instance, so one tag can come up several times; the distinct walk
// gives it once.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_from_tag(bp_blob_tree_t *t, const uint8_t *start_tag,
                                                               uint32_t lock_type) {
    return bp_blob_tree_iterator_create(t, start_tag, lock_type, BP_BLOB_ITERATOR_MODE_FROM_TAG,
                                        BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE, {}, 0, false);
}

// Uses the available word, so one sub-tree out of service does not keep the unreferenced BLOBs of
// the others from being returned.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_unreferenced(bp_blob_tree_t *t, const uint8_t *start_tag,
                                                                   uint32_t lock_type) {
    return bp_blob_tree_iterator_create(t, start_tag, lock_type, BP_BLOB_ITERATOR_MODE_UNREFERENCED,
                                        BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_AVAILABLE, {}, 0, false);
}

bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_distinct(bp_blob_tree_t *t, const uint8_t *start_tag,
                                                               uint32_t lock_type) {
    return bp_blob_tree_iterator_create(t, start_tag, lock_type, BP_BLOB_ITERATOR_MODE_DISTINCT,
                                        BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE, {}, 0, false);
}

bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_list(bp_blob_tree_t *t, bp_master_journal_t *master,
                                                           const uint8_t *start_tag, uint32_t lock_type) {
    // Without a journal that can be read there is no list, so the walk covers all distinct tags
    // instead. The iterator then has the distinct mode and is stepped through the merge.
    if (master == nullptr || bp_master_journal_is_damaged(master))
        return bp_blob_tree_iterator_create_distinct(t, start_tag, lock_type);
    // Sorted and distinct; only the tags of the tree's width can be stored.
    std::vector<std::string> tags;
    // The width test matters because list walks pass the bare bytes to the lookup and copy
    // tag_width of them; a shorter string would be read past its end.
    for (std::string &tag : bp_master_journal_open_blobs(master))
        if (tag.size() == t->tag_width) tags.push_back(std::move(tag));
    // std::string compares its bytes as unsigned values, so this order agrees with the memcmp
    // order of the merge. The sort must come first, as std::unique drops only neighbouring
    // duplicates.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return bp_blob_tree_iterator_create(t, start_tag, lock_type, BP_BLOB_ITERATOR_MODE_LIST,
                                        BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE, std::move(tags), 0,
                                        false);
}

bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_flagged(bp_blob_tree_t *t, const uint8_t *start_tag,
                                                              uint32_t lock_type, uint32_t flag, bool wanted) {
    // Requires exactly one bit: 4 & 3 is 0 and passes, while 6 & 5 is 4 and fails.
    ML_ASSERT(flag != 0 && (flag & (flag - 1)) == 0 && flag <= BP_BLOB_FLAG_REFERENCES_REQUIRED,
              "Invalid BLOB flag.");
    return bp_blob_tree_iterator_create(t, start_tag, lock_type, BP_BLOB_ITERATOR_MODE_FLAGGED,
                                        BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE, {}, flag, wanted);
}

// Merges the sub-tree iterators and returns the next instance the mode accepts. Success with a
// NULL header is the end of the walk. The caller owns the header and the store. With protect set,
// the tag's record stays in it->record on success, at the end and on errors after it was taken;
// the caller must pass it on or give it up.
ml_error_stack *bp_blob_tree_iterator_step(bp_blob_tree_iterator_t *it, bool protect, bool want_store, ml_log *log,
                                           uint32_t *sub_tree, bp_blob_header_t **header, bp_blob_store_t **store) {
    bp_blob_tree_iterator_check(it);
    ML_ASSERT(header != nullptr, "NULL pp_blob_header.");
    // List walks look up each tag in the tree and have no sub-tree iterators to merge.
    ML_ASSERT(it->mode != BP_BLOB_ITERATOR_MODE_LIST, "Iterator mode not supported.");
    ML_ASSERT(it->mode != BP_BLOB_ITERATOR_MODE_CANCELLED || it->tag == it->tree->zero_tag,
              "Attempt to create cancelled iterator with non-zero tag.");
    *header = nullptr;
    if (store != nullptr) *store = nullptr;
    if (sub_tree != nullptr) *sub_tree = 0;
    bp_blob_tree_t *t = it->tree;
    ml_error_stack *e = open_sub_iterators(it, log);
    if (e != nullptr) return e;
    bool complete = !available_word(it);
    bp_blob_header_t *h = nullptr;
    bp_blob_store_t *s = nullptr;
    uint32_t slot = 0;
    bool blocked = false;
    for (;;) {
        // Merge: the smallest (largest descending) current tag, lower slot
        // first on equal tags.
        int best = -1;
        // The comparison below is strict, so equal tags keep the lower slot: with slots at 05, 03
        // and 03 an ascending walk picks slot 1.
        for (uint32_t n = 0; n < it->opened; n++) {
            bool bad = false;
            if (!usable_slot(it, n, &bad)) {
                blocked = blocked || bad;
                continue;
            }
            if (best < 0) {
                best = int(n);
                continue;
            }
            int c = memcmp(bp_blob_bplus_tree_iterator_get_tag(it->sub_iterators[n]),
                           bp_blob_bplus_tree_iterator_get_tag(it->sub_iterators[best]), it->tag_width);
            if (descending(it) ? c > 0 : c < 0) best = int(n);
        }
        // Either all usable slots are exhausted, or a complete walk met a blocked one. In the
        // second case h is still NULL and the validity test below turns the stop into 17.
        if (best < 0 || (blocked && complete)) break;
        bp_blob_bplus_tree_iterator_t *sub = it->sub_iterators[best];
        const uint8_t *candidate = bp_blob_bplus_tree_iterator_get_tag(sub);
        bool same = memcmp(candidate, it->tag.data(), it->tag_width) == 0;
        if (!protect) {
            // The tag is tracked without protection too, because skip_tag and sub-trees opened
            // later depend on it.
            if (!same) memcpy(it->tag.data(), candidate, it->tag_width);
        } else if (!(same && it->record != nullptr)) {
            // Reached when the tag changes or no record is held. Further instances of the same
            // tag, after one the mode rejected, run under the lock already taken. The tag is
            // copied because the wait for the lock may be long.
            std::vector<uint8_t> next(candidate, candidate + it->tag_width);
            // The old tag is released before the new one is locked, so the iterator itself holds
            // at most one tag and does not wait for a lock while keeping another.
            give_up_record(it);
            bp_blob_space_record_t *r = bp_blob_space_take_reference(t->space, next.data());
            if (it->lock_type != BP_BLOB_LOCK_UNLOCKED) {
                e = bp_blob_space_lock(t->space, r, next.data(), bp_blob_lock_type(it->lock_type));
                if (e != nullptr) {
                    // The record is not in it->record yet, so give_up_record would not find it;
                    // the reference must be dropped here.
                    bp_blob_space_drop_reference(t->space, r, next.data());
                    return e;
                }
            }
            // Tag and record change together, after the lock is granted, so that give_up_record
            // always unlocks under the tag the record belongs to.
            it->tag = next;
            it->record = r;
            // The lock may have waited while the sub-tree changed.
            bool moved = false;
            e = bp_blob_bplus_tree_iterator_refresh(sub, log, &moved);
            if (is_again(e) && !complete) {
                ml_error_stack_destroy(e);
                continue;
            }
            if (e != nullptr) return e;
            // The slot may now stand at another tag, so the merge chooses again. If the same tag
            // wins, its record is already held and the load follows without another lock or
            // refresh.
            if (moved) continue;
        }
        // Load the instance, then advance past it.
        if (bp_blob_tree_iterator_load_hook_fn hook = g_load_hook.load(std::memory_order_acquire))
            hook(t, uint32_t(best));
        e = want_store ? bp_blob_bplus_tree_iterator_open_store(sub, log, &s)
                       : bp_blob_bplus_tree_iterator_read_header(sub, log, &h);
        // The header is copied because it and the store are handed out and destroyed separately.
        if (e == nullptr && want_store) h = bp_blob_store_copy_header(s);
        if (e != nullptr) {
            // An available walk goes on without the sub-tree; a complete
            // one ends with the sub-tree's own error (17 included).
            if (is_again(e) && !complete) {
                ml_error_stack_destroy(e);
                continue;
            }
            return e;
        }
        slot = uint32_t(best);
        // Advancing now lets the next step start at a fresh entry. The instance is already loaded,
        // so an available walk can drop a 17 from here and still return it; a complete walk frees
        // the instance and fails.
        e = bp_blob_bplus_tree_iterator_next(sub, log);
        if (is_again(e) && !complete) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        if (e == nullptr && !accepted(it, h)) {
            bp_blob_header_destroy(h);
            // Both pointers outlive this turn of the loop, so they are cleared to keep the code
            // after it from using or freeing them again.
            h = nullptr;
            if (s != nullptr) bp_blob_store_destroy(s);
            s = nullptr;
            continue;
        }
        // Done only after an instance was accepted: a tag whose first instance is cancelled or
        // unreferenced is still returned from a later one.
        if (e == nullptr && it->mode == BP_BLOB_ITERATOR_MODE_DISTINCT) e = skip_tag(it, log);
        if (e != nullptr) {
            bp_blob_header_destroy(h);
            if (s != nullptr) bp_blob_store_destroy(s);
            return e;
        }
        break;
    }
    // Validity: an instance found with the available word stands whatever
    // happened; otherwise an epoch change or an unsound slot is 17.
    bool valid = h != nullptr && !complete;
    // Also decides the end of an available walk, where h is NULL. The epoch catches a sub-tree
    // that left and came back: created at epoch 4 with the tree now at 6, a complete walk keeps
    // failing although all slots may look sound.
    if (!valid) valid = bp_blob_tree_get_corruption_epoch(t) == it->epoch && !blocked && all_sound(it);
    if (!valid) {
        if (h != nullptr) bp_blob_header_destroy(h);
        if (s != nullptr) bp_blob_store_destroy(s);
        return unavailable();
    }
    // The end of the walk: no header and no error.
    if (h == nullptr) return nullptr;
    if (sub_tree != nullptr) *sub_tree = slot;
    *header = h;
    if (store != nullptr)
        *store = s;
    else if (s != nullptr)
        bp_blob_store_destroy(s);
    return nullptr;
}

void bp_blob_tree_iterator_set_load_hook(bp_blob_tree_iterator_load_hook_fn fn) {
    g_load_hook.store(fn, std::memory_order_release);
}

// Success with *out NULL is the end of the walk. Outside list mode the returned BLOB object takes
// over the tag's reference and lock from the iterator.
ml_error_stack *bp_blob_tree_iterator_next(bp_blob_tree_iterator_t *it, ml_log *log, bp_blob_t **out) {
    bp_blob_tree_iterator_check(it);
    ML_ASSERT(out != nullptr, "BLOB handle is NULL.");
    *out = nullptr;
    bp_blob_tree_t *t = it->tree;
    if (it->mode == BP_BLOB_ITERATOR_MODE_LIST) {
        while (it->list_position < it->list.size()) {
            // The position moves on before the lookup, so after an error the next call continues
            // with the following tag.
            const std::string &tag = it->list[it->list_position++];
            const auto *bytes = reinterpret_cast<const uint8_t *>(tag.data());
            bool skipped = false;
            ml_error_stack *e = bp_blob_tree_find_blob(t, bytes, bp_blob_lock_type(it->lock_type), false,
                                                       bp_blob_tree_completeness::complete, log, &skipped, out);
            if (e != nullptr) return e;
            // List mode holds no record, so overwriting the tag here leaves no lock behind under
            // the old one.
            memcpy(it->tag.data(), bytes, it->tag_width);
            if (*out != nullptr) {
                it->returned++;
                return nullptr;
            }
            // A tag listed in the journal may no longer have a BLOB in the tree; that is logged
            // and passed over, not treated as an error.
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Information, "BLOB tree list iterator skipped missing BLOB: %s.",
                       hex_of(bytes, it->tag_width).c_str());
        }
        return nullptr;
    }
    uint32_t slot = 0;
    bp_blob_header_t *h = nullptr;
    bp_blob_store_t *s = nullptr;
    ml_error_stack *e = bp_blob_tree_iterator_step(it, true, true, log, &slot, &h, &s);
    // The step leaves its record held at the end and on errors, so it is released here.
    if (e != nullptr || h == nullptr) {
        give_up_record(it);
        return e;
    }
    bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(t, slot);
    ML_ASSERT(sub != nullptr, "Impossible to have NULL sub-tree with valid BLOB store.");
    *out = bp_blob_open(it->settings, it->statistics, t->space, it->record, bp_blob_lock_type(it->lock_type), sub, h,
                        s);
    // The record now belongs to the BLOB object; keeping it would release it twice. The next step
    // therefore takes reference and lock anew, even for another instance of the same tag.
    it->record = nullptr;
    it->returned++;
    return nullptr;
}

// Returns a header owned by the caller, without holding a lock on the tag afterwards, so the
// stored BLOB may change once this returns.
ml_error_stack *bp_blob_tree_iterator_next_header(bp_blob_tree_iterator_t *it, ml_log *log, bp_blob_header_t **out,
                                                  uint64_t *address) {
    bp_blob_tree_iterator_check(it);
    ML_ASSERT(out != nullptr, "BLOB header handle is NULL.");
    *out = nullptr;
    // UINT64_MAX stands for no address and remains when the walk ends or fails.
    if (address != nullptr) *address = UINT64_MAX;
    if (it->mode == BP_BLOB_ITERATOR_MODE_LIST) {
        // The preferred instance of each listed tag, through an unlocked
        // BLOB object: its header and data address.
        while (it->list_position < it->list.size()) {
            const std::string &tag = it->list[it->list_position++];
            const auto *bytes = reinterpret_cast<const uint8_t *>(tag.data());
            bool skipped = false;
            bp_blob_t *b = nullptr;
            ml_error_stack *e = bp_blob_tree_find_blob(it->tree, bytes, BP_BLOB_LOCK_UNLOCKED, false,
                                                       bp_blob_tree_completeness::complete, log, &skipped, &b);
            if (e != nullptr) return e;
            memcpy(it->tag.data(), bytes, it->tag_width);
            if (b != nullptr) {
                *out = bp_blob_header_duplicate(b->header);
                // The header was duplicated and the address is read before the BLOB object is
                // destroyed, since both come from it.
                if (address != nullptr) *address = bp_blob_get_disk_address(b);
                bp_blob_destroy(b, log);
                it->returned++;
                return nullptr;
            }
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Information, "BLOB tree list iterator skipped missing BLOB: %s.",
                       hex_of(bytes, it->tag_width).c_str());
        }
        return nullptr;
    }
    bp_blob_store_t *s = nullptr;
    // Unprotected, so there is no record to give up on any path below. The store is asked for
    // because the data address comes from it.
    ml_error_stack *e = bp_blob_tree_iterator_step(it, false, true, log, nullptr, out, &s);
    if (e != nullptr || *out == nullptr) return e;
    if (address != nullptr) *address = bp_blob_store_get_disk_address(s);
    bp_blob_store_destroy(s);
    it->returned++;
    return nullptr;
}

// An estimate, not a limit. From-tag mode counts the BLOBs of the whole tree whatever the start
// tag. List mode counts listed tags, so 5 tags of which 2 are missing give 5 here and a returned
// count of 3.
int64_t bp_blob_tree_iterator_get_expected_count(bp_blob_tree_iterator_t *it) {
    bp_blob_tree_iterator_check(it);
    switch (it->mode) {
        case BP_BLOB_ITERATOR_MODE_FROM_TAG: return int64_t(bp_blob_tree_get_blob_count(it->tree));
        case BP_BLOB_ITERATOR_MODE_DISTINCT: {
            // Missing statistics or a negative counter give 0.
            int64_t n = it->statistics != nullptr ? bp_statistics_get(it->statistics, STAT_DATA_BLOBS) : 0;
            return n < 0 ? 0 : n;
        }
        case BP_BLOB_ITERATOR_MODE_LIST: return int64_t(it->list.size());
        default: ML_FAIL("Unsupported iterator mode."); return 0;
    }
}

uint64_t bp_blob_tree_iterator_get_returned_count(const bp_blob_tree_iterator_t *it) {
    bp_blob_tree_iterator_check(it);
    return it->returned;
}

bp_blob_tree_t *bp_blob_tree_iterator_get_tree(const bp_blob_tree_iterator_t *it) {
    bp_blob_tree_iterator_check(it);
    return it->tree;
}

// Points into the iterator's own storage, so a later step changes it and the destroy ends it.
// Before the first step it is the start tag.
const uint8_t *bp_blob_tree_iterator_get_tag(const bp_blob_tree_iterator_t *it) {
    bp_blob_tree_iterator_check(it);
    return it->tag.data();
}

uint64_t bp_blob_tree_iterator_get_tag_length(const bp_blob_tree_iterator_t *it) {
    bp_blob_tree_iterator_check(it);
    return it->tag_width;
}

void bp_blob_tree_iterator_destroy(bp_blob_tree_iterator_t *it) {
    if (it == nullptr) return;
    bp_blob_tree_iterator_check(it);
    // Needs the tree's BLOB space and the current tag, so an iterator must be destroyed before its
    // tree is shut down.
    give_up_record(it);
    destroy_sub_iterators(it);
    it->magic1 = BP_BLOB_TREE_ITERATOR_DEAD1;
    it->magic2 = BP_BLOB_TREE_ITERATOR_DEAD2;
    delete it;
}

// Scans one sub-tree directly, without merge, mode filter or tag protection, and waits out a
// repair instead of returning 17 at once. The caller owns *out.
ml_error_stack *bp_blob_tree_create_sub_tree_iterator(bp_blob_tree_t *t, ml_log *log, uint32_t n,
                                                      bp_blob_bplus_tree_iterator_t **out) {
    bp_blob_tree_check(t);
    ML_ASSERT(out != nullptr, "NULL iterator pointer.");
    *out = nullptr;
    for (;;) {
        bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(t, n);
        if (sub == nullptr)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOB sub-tree 0x%08X does not exist.", n);
        ml_error_stack *e = bp_blob_bplus_tree_create_iterator(sub, BP_BLOB_ITERATE_SCAN, false, nullptr, log, out);
        ML_ASSERT(e == nullptr || *out == nullptr, "NULL iterator returned on error.");
        if (!is_again(e)) return e;
        // Out of service: worth waiting only while a repair may bring it
        // back.
        if (bp_blob_tree_get_repair_jobs(t, n) == 0 || ms_termination_requested()) return e;
        ml_error_stack_destroy(e);
        ms_sleep_ms(SCAN_RETRY_MS);
    }
}
