// Cluster iterator (see the header for the kinds and the invariants).
#include "blockpool/store/maint/bp_cluster_iterator.h"

#include <algorithm>
#include <utility>

#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_journal.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Hands out cluster numbers one at a time from several kinds of source behind one record. The
// create functions build the record here, which captures the highest cluster number, and then
// attach their source: a list, a header log iterator or a cluster table iterator. The next
// function switches on the kind, returns 0 for the end and sets the ended flag. The log and table
// iterators belong to the record and go with it, while the view is borrowed and is still used by
// next for the flag test.
bp_cluster_iterator_t *make(uint32_t kind, bp_cluster_view_t *view) {
    auto *it = new bp_cluster_iterator_t();
    it->magic1 = BP_CLUSTER_ITERATOR_MAGIC1;
    it->kind = kind;
    it->ended = 0;
    it->position = 0;
    it->table = nullptr;
    it->flags = 0;
    it->view = view;
    it->highest = bp_cluster_view_get_highest_cluster_number(view);
    it->log = nullptr;
    it->magic2 = BP_CLUSTER_ITERATOR_MAGIC2;
    return it;
}

ml_error_stack *create_log(bp_cluster_view_t *view, bool all, bp_cluster_iterator_t **out) {
    bp_cluster_view_check(view);
    *out = nullptr;
    // The cache must be open before the header log can be fetched from it below.
    ml_error_stack *e = bp_cluster_view_open_cache(view);
    if (e != nullptr) return e;
    bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(bp_cluster_view_get_cache(view));
    // Tested before the record is made, so this error return has nothing to free.
    if (chl == nullptr) return ml_error_stack_create(BP_ERROR_INTERNAL, "The cluster header log is not open.");
    bp_cluster_iterator_t *it = make(all ? BP_CLUSTER_ITERATOR_ALL : BP_CLUSTER_ITERATOR_HEADER_LOG, view);
    // The limit is the value captured in the record, so the log iterator and the record agree on
    // the highest number. The header-only kind passes 0 instead.
    it->log = bp_cluster_header_log_iterator_create(chl, all ? it->highest : 0, all);
    bp_cluster_iterator_check(it, ML_CHECK_THOROUGH);
    *out = it;
    return nullptr;
}

}  // namespace

void bp_cluster_iterator_check(const bp_cluster_iterator_t *it, uint32_t strength) {
    // Returns after the report, because the tests below would read through the pointer.
    if (it == nullptr) {
        ML_FAIL("Cluster_Iterator is NULL.");
        return;
    }
    if (it->magic1 != BP_CLUSTER_ITERATOR_MAGIC1) ML_FAIL("Cluster_Iterator MAG1.");
    if (it->magic2 != BP_CLUSTER_ITERATOR_MAGIC2) ML_FAIL("Cluster_Iterator MAG2.");
    // A quick check stops at the two magic numbers; the stronger ones also check the source
    // iterator. A list has none, so it needs no line here.
    if (strength == ML_CHECK_QUICK) return;
    if (it->kind == BP_CLUSTER_ITERATOR_CLUSTER_TABLE) bp_cluster_table_iterator_check(it->table);
    if (it->kind == BP_CLUSTER_ITERATOR_HEADER_LOG || it->kind == BP_CLUSTER_ITERATOR_ALL)
        bp_cluster_header_log_iterator_check(it->log);
}

ml_error_stack *bp_cluster_iterator_create(bp_cluster_view_t *view, bp_cluster_iterator_t **out) {
    return create_log(view, false, out);
}

ml_error_stack *bp_cluster_iterator_create_all(bp_cluster_view_t *view, bp_cluster_iterator_t **out) {
    return create_log(view, true, out);
}

// Returns the record directly, since nothing here opens the cache or can give an error stack. The
// numbers are neither sorted nor filtered, and an empty list is allowed: the first next then
// returns 0.
bp_cluster_iterator_t *bp_cluster_iterator_create_list(bp_cluster_view_t *view, std::vector<uint32_t> clusters) {
    bp_cluster_view_check(view);
    bp_cluster_iterator_t *it = make(BP_CLUSTER_ITERATOR_LIST, view);
    it->list = std::move(clusters);
    bp_cluster_iterator_check(it, ML_CHECK_THOROUGH);
    return it;
}

ml_error_stack *bp_cluster_iterator_create_from_journal(bp_cluster_view_t *view, bp_master_journal_t *master,
                                                        bp_cluster_iterator_t **out) {
    // A damaged master journal cannot be relied on to name all open clusters, so the pass widens
    // to the clusters that have a header.
    if (bp_master_journal_is_damaged(master)) return bp_cluster_iterator_create(view, out);
    std::vector<uint32_t> open = bp_master_journal_open_clusters(master);
    // Sorting comes first because std::unique drops only adjacent equals: {7, 3, 7} becomes {3,
    // 7}. It also matters to next, which stops at the first number above the highest. With a
    // highest of 8, {7, 12, 3} would lose 3, while {3, 7, 12} loses only 12.
    std::sort(open.begin(), open.end());
    open.erase(std::unique(open.begin(), open.end()), open.end());
    *out = bp_cluster_iterator_create_list(view, std::move(open));
    return nullptr;
}

ml_error_stack *bp_cluster_iterator_create_flagged(bp_cluster_view_t *view, uint8_t flags,
                                                   bp_cluster_iterator_t **out) {
    bp_cluster_view_check(view);
    *out = nullptr;
    ml_error_stack *e = bp_cluster_view_open_cache(view);
    if (e != nullptr) return e;
    bp_cluster_table_iterator_t *table = nullptr;
    // The record is made only after this succeeds, so the error returns leave nothing allocated by
    // this function.
    e = bp_cluster_table_iterator_create(bp_cluster_cache_get_cluster_table(bp_cluster_view_get_cache(view)), flags,
                                         &table);
    if (e != nullptr) return e;
    bp_cluster_iterator_t *it = make(BP_CLUSTER_ITERATOR_CLUSTER_TABLE, view);
    it->table = table;
    it->flags = flags;
    bp_cluster_iterator_check(it, ML_CHECK_THOROUGH);
    *out = it;
    return nullptr;
}

ml_error_stack *bp_cluster_iterator_next(bp_cluster_iterator_t *it, uint32_t *cluster) {
    bp_cluster_iterator_check(it, ML_CHECK_NORMAL);
    *cluster = 0;
    ml_error_stack *e = nullptr;
    switch (it->kind) {
    case BP_CLUSTER_ITERATOR_LIST:
        // The end is final: a list cut at a number beyond the pool never
        // hands out what followed it.
        if (!it->ended && it->position < it->list.size()) {
            // The position moves on before the number is tested. With a highest of 10, {5, 900, 6}
            // gives 5, then 0 at 900; the ended flag keeps 6 from coming out on a later call. A 0
            // inside the list ends it in the same way.
            const uint32_t n = it->list[it->position++];
            // A number beyond the pool ends the list: what follows is not
            // trusted to be in order either.
            if (n <= it->highest) *cluster = n;
        }
        break;
    case BP_CLUSTER_ITERATOR_HEADER_LOG:
    case BP_CLUSTER_ITERATOR_ALL:
        *cluster = bp_cluster_header_log_iterator_next(it->log);
        break;
    case BP_CLUSTER_ITERATOR_CLUSTER_TABLE:
        // The table iterator yields clusters with any of the flags; more
        // than one flag asks for all of them.
        for (;;) {
            // Loops because a cluster with only some of the flags is skipped; it stops on a match,
            // an error or the table's own end.
            uint32_t n = 0;
            e = bp_cluster_table_iterator_next(it->table, &n);
            if (e != nullptr || n == 0) break;
            bool all = true;
            // Clearing the lowest set bit leaves something only when two or more are set: 0x02 &
            // 0x01 is 0, but 0x12 & 0x11 is 0x10. With a single flag, any and all mean the same,
            // so the extra test is skipped and the initial true stands.
            if ((it->flags & (it->flags - 1)) != 0) e = bp_cluster_view_test_flags(it->view, n, it->flags, true, &all);
            if (e != nullptr) break;
            if (all) {
                *cluster = n;
                break;
            }
        }
        break;
    default:
        ML_FAIL("Unknown iterator type.");
        break;
    }
    // An error never comes with a usable number. The next line then sets ended as well, so callers
    // must look at the error before taking 0 as a normal end.
    if (e != nullptr) *cluster = 0;
    if (*cluster == 0) it->ended = 1;
    return e;
}

ml_error_stack *bp_cluster_iterator_count(bp_cluster_iterator_t *it, uint64_t *count) {
    bp_cluster_iterator_check(it, ML_CHECK_NORMAL);
    if (count == nullptr) {
        ML_FAIL("Count pointer is NULL");
        return nullptr;
    }
    switch (it->kind) {
    // This is the full length, whatever has been handed out and wherever next will stop: {5, 900,
    // 6} with a highest of 10 counts 3 but yields 1.
    case BP_CLUSTER_ITERATOR_LIST:
        *count = it->list.size();
        return nullptr;
    case BP_CLUSTER_ITERATOR_CLUSTER_TABLE: {
        uint32_t n = 0;
        ml_error_stack *e = bp_cluster_table_iterator_count(it->table, &n);
        *count = n;
        return e;
    }
    // Both header log kinds hold a log iterator and share this branch.
    default:
        *count = bp_cluster_header_log_iterator_get_count(it->log);
        return nullptr;
    }
}

bool bp_cluster_iterator_is_log_order(const bp_cluster_iterator_t *it) {
    bp_cluster_iterator_check(it, ML_CHECK_NORMAL);
    // The all kind is left out although it starts in log order, because the numbers without a
    // header that follow have no place in the log.
    return it->kind == BP_CLUSTER_ITERATOR_HEADER_LOG;
}

void bp_cluster_iterator_destroy(bp_cluster_iterator_t *it) {
    if (it == nullptr) return;
    bp_cluster_iterator_check(it, ML_CHECK_NORMAL);
    // The pointers start out NULL and a create function sets at most one, so these two tests serve
    // all the kinds. The view is not touched.
    if (it->table != nullptr) bp_cluster_table_iterator_destroy(it->table);
    if (it->log != nullptr) bp_cluster_header_log_iterator_destroy(it->log);
    // Each dead mark is the bitwise complement of the live magic number, so the check reports a
    // record that carries it.
    it->magic1 = BP_CLUSTER_ITERATOR_DEAD1;
    it->magic2 = BP_CLUSTER_ITERATOR_DEAD2;
    delete it;
}
