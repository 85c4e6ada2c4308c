// BLOB sub-tree iterators and verification (see the header file).
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/core/bp_error.h"
#include "common/disk/ml_strand_iterator.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

using phase = bp_blob_bplus_tree_phase;
// Written over the two magic fields just before the iterator is freed, so that the handle no
// longer carries the live values that bp_blob_bplus_tree_iterator_check compares with.
constexpr uint32_t DEAD1 = 0x50AF3A46, DEAD2 = 0xA6C03793;

// Both cases answer BP_ERROR_AGAIN; a nonzero corruption_code changes only the text. The code
// matters to callers here, because it is what marks an iterator stale.
ml_error_stack *unavailable(bp_blob_bplus_tree_t *t, const char *reference) {
    if (t->corruption_code != 0)
        return ml_error_stack_create(BP_ERROR_AGAIN,
                                     "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s",
                                     t->number, reference);
    return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open. %s", t->number, reference);
}

// Tests only that the strand system exists, not that it is open, which
// bp_blob_bplus_tree_create_iterator checks as well.
bool has_strands(bp_blob_bplus_tree_t *t, const char *reference) {
    if (t->strands != nullptr) return true;
    ML_FAIL("BLOB sub-tree 0x%08X files not open. %s", t->number, reference);
    return false;
}

// Classifies an iterator error under the exclusive lock and ends the section.
ml_error_stack *classify(bp_blob_bplus_tree_iterator_t *it, ml_log *log, const char *reference, ml_error_stack *e) {
    bp_blob_bplus_tree_t *t = it->tree;
    // The caller must have released its shared lock and must pass a real error, since the code of
    // e is read below without a null test.
    bp_blob_bplus_tree_lock(t, true);
    e = bp_blob_bplus_tree_classify_error(t, log, phase::iterate, reference, e);
    // Finish takes the place of an unlock here. Its own error is dropped because e is already the
    // one to report.
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
    if (f != nullptr) ml_error_stack_destroy(f);
    // Looks at the code after classification, which may have replaced the error that the caller
    // passed in.
    if (ml_error_stack_code(e) == BP_ERROR_AGAIN) ml_latch_set(&it->stale, 1);
    return e;
}

}  // namespace

// The else-if chain keeps a null handle from being dereferenced and reports only the first
// mismatch. Nothing is returned, so callers carry on if ML_FAIL does.
void bp_blob_bplus_tree_iterator_check(const bp_blob_bplus_tree_iterator_t *it) {
    if (it == nullptr) ML_FAIL("BLOB B+ tree iterator is NULL.");
    else if (it->magic1 != BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1) ML_FAIL("BLOB B+ tree iterator MAG1.");
    else if (it->magic2 != BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2) ML_FAIL("BLOB B+ tree iterator MAG2.");
}

ml_error_stack *bp_blob_bplus_tree_create_iterator(bp_blob_bplus_tree_t *t, uint32_t style, bool reverse,
                                                   const uint8_t *start_key, ml_log *log,
                                                   bp_blob_bplus_tree_iterator_t **out) {
    bp_blob_bplus_tree_check(t);
    if (out == nullptr) {
        ML_FAIL("Passed null handle for iterator.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Passed null handle for iterator.");
    }
    *out = nullptr;
    if (!bp_blob_bplus_tree_is_open(t)) return unavailable(t, "Internal reference #E02F2909");
    // The failure paths below hand this object to destroy before strands is set, so it has to
    // start with strands null and counted_scan false.
    auto *it = new bp_blob_bplus_tree_iterator_t();
    it->magic1 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1;
    it->tree = t;
    ml_latch_init(&it->stale, 0);
    it->magic2 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2;
    // A scan is walked like BP_BLOB_ITERATE_ALL; the difference is that the sub-tree counts it
    // while the iterator lives. counted_scan remembers this, because style is overwritten here and
    // destroy must take back exactly one count.
    if (style == BP_BLOB_ITERATE_SCAN) {
        bp_blob_bplus_tree_lock(t, true);
        t->scan_count++;
        bp_blob_bplus_tree_unlock(t, true);
        it->counted_scan = true;
        style = BP_BLOB_ITERATE_ALL;
    }
    bp_blob_bplus_tree_lock(t, false);
    // The look above was a hint: an exclusive section since may have closed
    // the strand system.
    if (t->strands == nullptr || !ml_strand_system_is_open(t->strands)) {
        ml_error_stack *e = unavailable(t, "Internal reference #E02F2909");
        // Unlock before destroy: for a counted scan destroy takes the same lock exclusively.
        bp_blob_bplus_tree_unlock(t, false);
        bp_blob_bplus_tree_iterator_destroy(it);
        return e;
    }
    ml_error_stack *e = ml_strand_iterator_create(&it->strands, t->strands, style, reverse ? 1 : 0, start_key, log);
    bp_blob_bplus_tree_unlock(t, false);
    if (e != nullptr) {
        // Classify needs the iterator for its tree and its stale latch, so it runs before destroy.
        e = classify(it, log, "Internal reference #1441AD3A.", e);
        bp_blob_bplus_tree_iterator_destroy(it);
        ml_error_stack_push(e, "Error creating BLOB sub-tree 0x%08X iterator.", t->number);
        return e;
    }
    *out = it;
    return nullptr;
}

// The step itself needs only the shared lock. Just a failure goes on to the exclusive lock, inside
// classify, after the shared one is released.
ml_error_stack *bp_blob_bplus_tree_iterator_next(bp_blob_bplus_tree_iterator_t *it, ml_log *log) {
    bp_blob_bplus_tree_iterator_check(it);
    bp_blob_bplus_tree_t *t = it->tree;
    if (!has_strands(t, "Internal reference #3E774F38.")) return nullptr;
    bp_blob_bplus_tree_lock(t, false);
    ml_error_stack *e = ml_strand_iterator_next(it->strands, log);
    bp_blob_bplus_tree_unlock(t, false);
    if (e == nullptr) return nullptr;
    e = classify(it, log, "Internal reference #3E774F38.", e);
    ml_error_stack_push(e, "Error advancing BLOB sub-tree 0x%08X iterator.", t->number);
    return e;
}

ml_error_stack *bp_blob_bplus_tree_iterator_refresh(bp_blob_bplus_tree_iterator_t *it, ml_log *log, bool *moved) {
    bp_blob_bplus_tree_iterator_check(it);
    bp_blob_bplus_tree_t *t = it->tree;
    if (!has_strands(t, "Internal reference #D73B5904.")) return nullptr;
    bp_blob_bplus_tree_lock(t, false);
    // moved is filled in by the strand iterator; nothing here reads or changes it.
    ml_error_stack *e = ml_strand_iterator_refresh(it->strands, log, moved);
    bp_blob_bplus_tree_unlock(t, false);
    if (e == nullptr) return nullptr;
    e = classify(it, log, "Internal reference #D73B5904.", e);
    ml_error_stack_push(e, "Error refreshing BLOB sub-tree 0x%08X iterator.", t->number);
    return e;
}

bool bp_blob_bplus_tree_iterator_is_at_end(bp_blob_bplus_tree_iterator_t *it) {
    bp_blob_bplus_tree_iterator_check(it);
    return ml_strand_iterator_is_at_end(it->strands);
}

// Hands on the strand iterator's pointer without a copy, so a caller that needs the tag after
// moving or destroying the iterator should copy it first.
const uint8_t *bp_blob_bplus_tree_iterator_get_tag(bp_blob_bplus_tree_iterator_t *it) {
    bp_blob_bplus_tree_iterator_check(it);
    return ml_strand_iterator_get_key(it->strands);
}

uint32_t bp_blob_bplus_tree_iterator_get_serial(bp_blob_bplus_tree_iterator_t *it) {
    bp_blob_bplus_tree_iterator_check(it);
    return ml_strand_iterator_get_serial(it->strands);
}

// Builds the header from the user data in the current index entry, without opening the strand.
// Unlike next and refresh, it holds the exclusive lock from the start and ends the section with
// finish on success too.
ml_error_stack *bp_blob_bplus_tree_iterator_read_header(bp_blob_bplus_tree_iterator_t *it, ml_log *log,
                                                        bp_blob_header_t **out) {
    bp_blob_bplus_tree_iterator_check(it);
    if (out == nullptr) {
        ML_FAIL("Passed NULL handle.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Passed NULL handle.");
    }
    *out = nullptr;
    bp_blob_bplus_tree_t *t = it->tree;
    bp_blob_bplus_tree_lock(t, true);
    ml_error_stack *e = nullptr;
    // This asks the strand iterator whether it is stale, which is separate from the stale latch of
    // this iterator.
    if (ml_strand_iterator_is_at_end(it->strands) || ml_strand_iterator_is_stale(it->strands)) {
        e = ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X iterator has no entry.", t->number);
    } else {
        const uint8_t *user = ml_strand_iterator_get_user_data(it->strands);
        e = bp_blob_header_read(t->settings, user, ml_strand_system_get_user_data_length(t->strands),
                                ml_strand_iterator_get_key(it->strands), ml_strand_iterator_get_serial(it->strands),
                                out);
    }
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
    if (f != nullptr) ml_error_stack_destroy(f);
    // The error made above for a missing entry counts too, so reading a header at the end of the
    // walk also marks the iterator stale.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_AGAIN) ml_latch_set(&it->stale, 1);
    return e;
}

ml_error_stack *bp_blob_bplus_tree_iterator_open_store(bp_blob_bplus_tree_iterator_t *it, ml_log *log,
                                                       bp_blob_store_t **out) {
    bp_blob_bplus_tree_iterator_check(it);
    *out = nullptr;
    bp_blob_bplus_tree_t *t = it->tree;
    ml_strand *strand = nullptr;
    bp_blob_bplus_tree_lock(t, false);
    ml_error_stack *e = ml_strand_iterator_open_strand(it->strands, &strand);
    // Released on both paths before going on, since classify takes the lock exclusively.
    bp_blob_bplus_tree_unlock(t, false);
    if (e != nullptr) return classify(it, log, "Internal reference #73D79A25.", e);
    // From here the strand is left to bp_blob_store_open, whether it succeeds or fails; this
    // function does not close it.
    e = bp_blob_store_open(t, strand, log, out);
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_AGAIN) ml_latch_set(&it->stale, 1);
    // The two tests are equal when both pointers are null (true == true) or both are set (false ==
    // false), which are the two forbidden outcomes.
    if ((e == nullptr) == (*out == nullptr)) ML_FAIL("Must return exactly one of error stack or BLOB store.");
    return e;
}

// The latch is set when an operation on this iterator ends in BP_ERROR_AGAIN. A successful refresh
// does not clear it.
bool bp_blob_bplus_tree_iterator_is_stale(const bp_blob_bplus_tree_iterator_t *it) {
    bp_blob_bplus_tree_iterator_check(it);
    return ml_latch_get(&it->stale) != 0;
}

// Answers for the whole sub-tree, so corruption recorded through another iterator or a
// verification shows here too.
bool bp_blob_bplus_tree_iterator_sub_tree_corrupt(const bp_blob_bplus_tree_iterator_t *it) {
    bp_blob_bplus_tree_iterator_check(it);
    return it->tree->corruption_code != 0;
}

// The tree must outlive its iterators, and the caller must not hold the tree's lock, because a
// counted scan takes it exclusively here.
void bp_blob_bplus_tree_iterator_destroy(bp_blob_bplus_tree_iterator_t *it) {
    if (it == nullptr) return;
    bp_blob_bplus_tree_iterator_check(it);
    if (it->strands != nullptr) ml_strand_iterator_destroy(it->strands);
    ml_latch_fini(&it->stale);
    if (it->counted_scan) {
        bp_blob_bplus_tree_lock(it->tree, true);
        // The test keeps the count from going below zero.
        if (it->tree->scan_count > 0) it->tree->scan_count--;
        bp_blob_bplus_tree_unlock(it->tree, true);
    }
    it->magic1 = DEAD1;
    it->magic2 = DEAD2;
    delete it;
}

// Does the least work that answers the request. After a light pass only index_verified is set, so
// a later full call still checks the data; after a full pass both flags are set and either kind of
// call is skipped.
ml_error_stack *bp_blob_bplus_tree_verify(bp_blob_bplus_tree_t *t, bool light, ml_log *log) {
    bp_blob_bplus_tree_check(t);
    if (!bp_blob_bplus_tree_is_usable(t)) return unavailable(t, "Internal reference #0789E590.");
    if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "Verifying BLOB sub-tree 0x%08X.", t->number);
    // Held exclusively for the whole verification, so other users of the sub-tree wait until it
    // ends.
    bp_blob_bplus_tree_lock(t, true);
    ml_error_stack *e = bp_blob_bplus_tree_check_available(t, "Internal reference #3821E0D6");
    if (e == nullptr) {
        // Runs before the shortcuts below, so a sub-tree already marked as verified still fails
        // when its files do not pass.
        e = bp_blob_bplus_tree_check_files(t);
        if (e != nullptr) {
            e = bp_blob_bplus_tree_classify_error(t, log, phase::iterate, "Internal reference #6C58D020.", e);
        } else if (t->fully_verified) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Notice,
                       "BLOB sub-tree 0x%08X data verify not needed, unchanged since created or rebuilt.", t->number);
            // A full verification covers the index as well.
            t->index_verified = true;
        } else if (!light) {
            e = ml_strand_system_verify(t->strands, t->read_errors, false, log);
            // Called without testing e first, so classification has to pass a null through as null
            // for the success test below.
            e = bp_blob_bplus_tree_classify_error(t, log, phase::iterate, "Internal reference #6C58D020.", e);
            // The flags are set only on success, so a failed verification is run again by the next
            // call.
            if (e == nullptr) t->index_verified = t->fully_verified = true;
        } else if (t->index_verified) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Notice,
                       "BLOB sub-tree 0x%08X data index verify not needed, unchanged since created or rebuilt.",
                       t->number);
        } else {
            // The true argument limits the pass to the index, hence only index_verified is set
            // afterwards.
            e = ml_strand_system_verify(t->strands, t->read_errors, true, log);
            e = bp_blob_bplus_tree_classify_error(t, log, phase::iterate, "Internal reference #6C58D020.", e);
            if (e == nullptr) t->index_verified = true;
        }
    }
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
    // Unlike in the iterator functions, an error from finish is returned here when the
    // verification itself had none.
    e = ml_error_stack_keep_first(e, f);
    if (e != nullptr) ml_error_stack_push(e, "Error verifying BLOB sub-tree 0x%08X data.", t->number);
    return e;
}
