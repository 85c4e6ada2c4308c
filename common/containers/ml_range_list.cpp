// Range lists over a red-black record set of [first, last] pairs.
#include "common/containers/ml_range_list.h"

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Range lists search with their own comparison of a value against a range.
int never_called(const void *, const void *) {
    // Given to the tree as its comparison function. Reaching it means a tree call tried to order
    // records itself instead of using a position found by search.
    ML_FAIL("The function must not be called");
    return 0;
}

// The pointer leads into the tree's own record, so writing through it changes the range in place.
// That is allowed only while the order of the ranges stays the same.
ml_range *range_of(const low_rbtree_node *n) { return static_cast<ml_range *>(ml_rbtree_record(n)); }

// Both ends of the result name the same node when v lies in a range; otherwise they are the
// neighbours on either side, null where there is none. With [5,9] and [20,30], 7 gives [5,9] twice
// and 12 gives [5,9] and [20,30]. v is 64 bits wide so that -1 and 4294967296, just outside the
// value range, can be looked up.
low_rbtree_position search(const ml_range_list *list, int64_t v) {
    low_rbtree_position position{nullptr, nullptr};
    low_rbtree_node *cursor = list->tree->root;
    while (cursor != nullptr) {
        const ml_range *r = range_of(cursor);
        int c = r->last < v ? 1 : (v < r->first ? -1 : 0);
        low_rbtree_search_step(&position, &cursor, c);
    }
    return position;
}

// Equal positions for a - 1 and b + 1 mean that both lie in one range or both in one gap; inside
// tells which.
bool same(const low_rbtree_position &a, const low_rbtree_position &b) {
    return a.predecessor == b.predecessor && a.successor == b.successor;
}

bool inside(const low_rbtree_position &p) {
    return p.predecessor != nullptr && p.predecessor == p.successor;
}

// Steps a copy, because low_rbtree_next moves the pointer it is given.
low_rbtree_node *next_of(low_rbtree_node *n) {
    low_rbtree_node *it = n;
    return low_rbtree_next(&it);
}

bool quick(const ml_range_list *list) { return ml_range_list_check(list, ML_CHECK_QUICK); }

// The positions of a - 1 and b + 1, the values just outside [a, b]; false
// (after a report) for a damaged list or a reversed range.
bool around(const ml_range_list *list, uint32_t a, uint32_t b, low_rbtree_position *s,
            low_rbtree_position *e) {
    if (!quick(list)) return false;
    if (a > b) {
        ML_FAIL("Range list contains invalid range: [%u-%u]", a, b);
        return false;
    }
    *s = search(list, int64_t{a} - 1);
    *e = search(list, int64_t{b} + 1);
    return true;
}

}  // namespace

bool ml_range_list_check(const ml_range_list *list, uint32_t strength) {
    if (list == nullptr) {
        ML_FAIL("NULL.");
        return false;
    }
    if (list->magic1 != ML_RANGE_LIST_MAGIC1) {
        ML_FAIL("MAG1.");
        return false;
    }
    if (list->magic2 != ML_RANGE_LIST_MAGIC2) {
        ML_FAIL("MAG2.");
        return false;
    }
    // The walk over all ranges below runs for any strength other than quick, so its cost grows
    // with the list.
    if (strength == ML_CHECK_QUICK) return true;
    bool ok = true, have_previous = false;
    uint32_t previous_last = 0;
    for (low_rbtree_node *n = ml_rbtree_first(list->tree); n != nullptr; low_rbtree_next(&n)) {
        const ml_range *r = range_of(n);
        if (r->first > r->last) {
            ML_FAIL("Range list contains invalid range: [%u-%u]", r->first, r->last);
            ok = false;
        }
        // Adjacent ranges count as damage: [1,4] and [5,9] should be stored as [1,9]. The sum is
        // done in 64 bits, as a last value of 4294967295 would otherwise wrap to 0.
        if (have_previous && uint64_t{previous_last} + 1 >= r->first) {
            ML_FAIL("Range list unsorted or contains non-merged adjacent range.");
            ok = false;
        }
        previous_last = r->last;
        have_previous = true;
    }
    return ok;
}

ml_range_list *ml_range_list_create(uint64_t count_hint) {
    auto *list = static_cast<ml_range_list *>(mb_allocate(sizeof(ml_range_list)));
    list->magic1 = ML_RANGE_LIST_MAGIC1;
    list->tree = ml_rbtree_create_whole_key(sizeof(ml_range), never_called, count_hint);
    list->magic2 = ML_RANGE_LIST_MAGIC2;
    ml_range_list_check(list, ML_CHECK_THOROUGH);
    return list;
}

ml_range_list *ml_range_list_duplicate(const ml_range_list *list) {
    if (!ml_range_list_check(list, ML_CHECK_NORMAL)) return nullptr;
    auto *copy = static_cast<ml_range_list *>(mb_allocate(sizeof(ml_range_list)));
    copy->magic1 = ML_RANGE_LIST_MAGIC1;
    copy->tree = ml_rbtree_duplicate(list->tree);
    copy->magic2 = ML_RANGE_LIST_MAGIC2;
    return copy;
}

void ml_range_list_destroy(ml_range_list *list) {
    if (!ml_range_list_check(list, ML_CHECK_NORMAL)) return;
    ml_rbtree_destroy(list->tree);
    list->tree = nullptr;
    list->magic1 = ML_RANGE_LIST_DEAD1;
    list->magic2 = ML_RANGE_LIST_DEAD2;
    mb_free(list);
}

void ml_range_list_add(ml_range_list *list, uint32_t a, uint32_t b) {
    low_rbtree_position s{}, e{};
    if (!around(list, a, b, &s, &e)) return;
    // Nothing needs merging: either one range already covers a - 1 to b + 1, or no range overlaps
    // or touches [a, b] and it is inserted as new.
    if (same(s, e)) {
        if (inside(s)) return;
        ml_range r{a, b};
        ml_rbtree_insert_at(list->tree, &s, &r);
        return;
    }
    if (s.successor == nullptr) {
        ML_FAIL("Invalid start pair.");
        return;
    }
    if (e.predecessor == nullptr) {
        ML_FAIL("Invalid end pair.");
        return;
    }
    // Read before the removal below, which may free this node.
    uint32_t first = range_of(s.successor)->first;
    // Removes the touched ranges except the last, which is then widened to cover them all. Adding
    // [10,19] to [5,9] and [20,30] drops [5,9] and turns [20,30] into [5,30]. When a single range
    // is touched, nothing is removed.
    ml_rbtree_remove_range(list->tree, s.successor, e.predecessor);
    ml_range *last = range_of(e.predecessor);
    last->first = first < a ? first : a;
    if (b > last->last) last->last = b;
}

void ml_range_list_add_list(ml_range_list *list, const ml_range_list *other) {
    if (!quick(list) || !quick(other)) return;
    for (low_rbtree_node *n = ml_rbtree_first(other->tree); n != nullptr; low_rbtree_next(&n))
        ml_range_list_add(list, range_of(n)->first, range_of(n)->last);
}

void ml_range_list_remove(ml_range_list *list, uint32_t a, uint32_t b) {
    low_rbtree_position s{}, e{};
    if (!around(list, a, b, &s, &e)) return;
    // Both outside values in one gap means there is nothing to remove; both in one range means
    // that range is split in two.
    if (same(s, e)) {
        if (!inside(s)) return;
        ml_range *x = range_of(s.predecessor);
        if (!(x->first < a)) {
            ML_FAIL("The first element of a tree range must be less than the first element of "
                    "removing range.");
            return;
        }
        if (!(b < x->last)) {
            ML_FAIL("The last element of a tree range must be greater than the last element of "
                    "removing range.");
            return;
        }
        // The tail is built before x->last is overwritten. Removing [10,19] from [5,30] leaves x
        // as [5,9] and inserts [20,30]. b + 1 cannot overflow, since b is below x->last.
        ml_range tail{b + 1, x->last};
        x->last = a - 1;
        // The tail belongs directly after x, so its position is built from x and its next node
        // without another search.
        low_rbtree_position after{s.predecessor, next_of(s.predecessor)};
        ml_rbtree_insert_at(list->tree, &after, &tail);
        return;
    }
    if (s.successor == nullptr) {
        ML_FAIL("Invalid start position.");
        return;
    }
    if (e.predecessor == nullptr) {
        ML_FAIL("Invalid end position.");
        return;
    }
    low_rbtree_node *begin, *end;
    // This range holds a - 1, so it keeps its start and is cut there: removing [8,25] turns [5,9]
    // into [5,7]. Deletion then begins with the range after it.
    if (inside(s)) {
        ml_range *r = range_of(s.predecessor);
        if (a - 1 > r->last) {
            ML_FAIL("Invalid truncation.");
            return;
        }
        r->last = a - 1;
        begin = next_of(s.predecessor);
    } else {
        begin = s.successor;
    }
    // This range holds b + 1, so it keeps its end: removing [8,25] turns [20,30] into [26,30]. It
    // becomes the stop of the deletion and is not deleted.
    if (inside(e)) {
        ml_range *r = range_of(e.predecessor);
        if (b + 1 < r->first) {
            ML_FAIL("Invalid truncation.");
            return;
        }
        r->first = b + 1;
        end = e.predecessor;
    } else {
        end = e.successor;
    }
    // end is exclusive, and null means up to the last range. begin is null when nothing follows
    // the range that was cut, and equals end when no whole range lies between the two cuts.
    if (begin != nullptr && begin != end) ml_rbtree_remove_range(list->tree, begin, end);
}

bool ml_range_list_contains(const ml_range_list *list, uint32_t first, uint32_t last) {
    if (!quick(list)) return false;
    // One lookup is enough: adjacent ranges are merged, so a fully covered interval lies within a
    // single range. A reversed interval gives false without a report.
    low_rbtree_position p = search(list, first);
    return inside(p) && last <= range_of(p.predecessor)->last && first <= last;
}

bool ml_range_list_contains_list(const ml_range_list *list, const ml_range_list *other) {
    if (!quick(list) || !quick(other)) return false;
    // An empty other list is contained in any list.
    for (low_rbtree_node *n = ml_rbtree_first(other->tree); n != nullptr; low_rbtree_next(&n)) {
        if (!ml_range_list_contains(list, range_of(n)->first, range_of(n)->last)) return false;
    }
    return true;
}

uint64_t ml_range_list_count(const ml_range_list *list) {
    if (!quick(list)) return 0;
    uint64_t total = 0;
    // Counted in 64 bits, since the full range 0 to 4294967295 has 4294967296 values.
    for (low_rbtree_node *n = ml_rbtree_first(list->tree); n != nullptr; low_rbtree_next(&n))
        total += uint64_t{range_of(n)->last} - range_of(n)->first + 1;
    return total;
}

void ml_range_list_to_array(const ml_range_list *list, array *values) {
    if (!quick(list)) return;
    // Checked before anything is appended, so a mismatched array is left unchanged.
    if (array_get_element_size(values) != sizeof(uint32_t)) {
        ML_FAIL("Array elements wrong size.");
        return;
    }
    for (low_rbtree_node *n = ml_rbtree_first(list->tree); n != nullptr; low_rbtree_next(&n)) {
        const ml_range *r = range_of(n);
        array_set_minimum_length(values, array_get_length(values) + (uint64_t{r->last} - r->first + 1));
        // v is 64 bits wide so that the loop ends when last is 4294967295; a 32-bit counter would
        // wrap to 0 and never pass it.
        for (uint64_t v = r->first; v <= r->last; ++v) {
            auto value = static_cast<uint32_t>(v);
            array_append(values, &value);
        }
    }
}

// Starts at the range holding value, or else at the next one above it, and at null when there is
// none. The range is later returned whole: with [5,9], starting at 7 still yields 5 to 9.
void ml_range_list_iterator_at(const ml_range_list *list, uint32_t value,
                               ml_range_list_iterator *iterator) {
    if (!quick(list)) return;
    if (iterator == nullptr) {
        ML_FAIL("Iterator is NULL.");
        return;
    }
    *iterator = search(list, value).successor;
}

bool ml_range_list_iterator_next(const ml_range_list *list, ml_range_list_iterator *iterator,
                                 uint32_t *first, uint32_t *last) {
    if (!quick(list)) return false;
    if (iterator == nullptr) {
        ML_FAIL("Iterator is NULL.");
        return false;
    }
    // The end of the list: both outputs are set to 0, and further calls keep returning false.
    if (*iterator == nullptr) {
        *first = *last = 0;
        return false;
    }
    const ml_range *r = range_of(*iterator);
    *first = r->first;
    *last = r->last;
    // Moves on after the bounds were copied. The iterator is a pointer to a tree node, so that
    // node must not be removed between calls.
    low_rbtree_next(iterator);
    return true;
}
