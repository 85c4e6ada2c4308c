// BLOB map (see the header file): ranges kept sorted and joined as
// blocklets are appended, start numbers assigned on completion, and lookups
// that try the cursor's range and its neighbours before a binary search of
// the sorted ranges (the answers are those of a scan from the cursor).
#include "blockpool/store/blob/bp_blob_map.h"

#include "common/containers/array.h"
#include "common/runtime/ml_assertion.h"

namespace {

using range = bp_blob_map_range_t;

range *at(const bp_blob_map_t *m, uint64_t i) { return static_cast<range *>(array_get(m->ranges, i)); }
uint64_t count(const bp_blob_map_t *m) { return array_get_length(m->ranges); }
uint64_t end_of(const range *r) { return r->offset + r->length; }

// Half-open extents: ranges that only touch do not overlap, so 100+200 is clear of both [0,100)
// and [300,400), while 100+201 hits the second.
bool overlaps(const range *r, uint64_t offset, uint64_t length) {
    if (r->length == 0 || length == 0) return false;
    return r->offset < offset + length && offset < end_of(r);
}

// Compares rather than subtracts, because the difference of two 64-bit offsets need not fit the
// int result.
int by_offset(const void *a, const void *b) {
    uint64_t x = static_cast<const range *>(a)->offset, y = static_cast<const range *>(b)->offset;
    return x < y ? -1 : x > y ? 1 : 0;
}

void insert(bp_blob_map_t *m, uint64_t index, const range &r) { array_insert(m->ranges, index, &r); }

// Joins range i with range i + 1 when they touch and number on.
void join_next(bp_blob_map_t *m, uint64_t i) {
    if (i + 1 >= count(m)) return;
    range *r = at(m, i), *n = at(m, i + 1);
    // Both conditions matter: a range stands for one contiguous extent and one run of numbers, so
    // touching ranges numbered 1-2 and 0-0 must stay apart.
    if (end_of(r) != n->offset || n->first != r->last + 1) return;
    r->length += n->length;
    r->last = n->last;
    array_remove(m->ranges, i + 1);
}

bool holds_number(const range *r, uint64_t n) { return r->start <= n && n <= r->start + (r->last - r->first); }
bool holds_offset(const range *r, uint64_t x) { return r->offset <= x && x < end_of(r); }

// Index of the last range whose key is at or below the value (count when none).
template <typename Key>
uint64_t last_at_or_below(const bp_blob_map_t *m, uint64_t value, Key key) {
    // Finds the first key above the value and steps back one, so keys must not decrease with the
    // index. With keys 0, 2, 5 and value 4, lo ends at 2 and the result is 1.
    uint64_t lo = 0, hi = count(m);
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (key(at(m, mid)) <= value) lo = mid + 1;
        else hi = mid;
    }
    return lo == 0 ? count(m) : lo - 1;
}

}  // namespace

void bp_blob_map_check(const bp_blob_map_t *m) {
    if (m == nullptr) ML_FAIL("BLOB map is NULL.");
    else if (m->magic1 != BP_BLOB_MAP_MAGIC1) ML_FAIL("BLOB map MAG1.");
    else if (m->magic2 != BP_BLOB_MAP_MAGIC2) ML_FAIL("BLOB map MAG2.");
}

bp_blob_map_t *bp_blob_map_create() {
    // The parentheses zero the struct, so a new map starts incomplete with its cursor at 0.
    auto *m = new bp_blob_map_t();
    m->magic1 = BP_BLOB_MAP_MAGIC1;
    m->ranges = array_create(sizeof(range));
    m->magic2 = BP_BLOB_MAP_MAGIC2;
    return m;
}

void bp_blob_map_destroy(bp_blob_map_t *m) {
    if (m == nullptr) return;
    bp_blob_map_check(m);
    array_destroy(m->ranges);
    m->magic1 = BP_BLOB_MAP_DEAD1;
    m->magic2 = BP_BLOB_MAP_DEAD2;
    delete m;
}

void bp_blob_map_clear(bp_blob_map_t *m) {
    bp_blob_map_check(m);
    array_clear(m->ranges);
    // The cursor must go back to 0 because no index is valid in an empty list.
    m->cursor = 0;
    m->complete = 0;
}

bool bp_blob_map_is_complete(const bp_blob_map_t *m) {
    bp_blob_map_check(m);
    return m->complete != 0;
}

uint64_t bp_blob_map_get_count(const bp_blob_map_t *m) {
    bp_blob_map_check(m);
    return count(m);
}

void bp_blob_map_get_range(const bp_blob_map_t *m, uint64_t index, uint64_t *first, uint64_t *last,
                           uint64_t *offset, uint64_t *length) {
    bp_blob_map_check(m);
    // Checked before any output is written, so a refused call leaves the caller's variables as
    // they were.
    if (index >= count(m)) return (void)ML_FAIL("Range out of bounds.");
    if (!first || !last || !offset || !length) return (void)ML_FAIL("NULL input parameters.");
    const range *r = at(m, index);
    *first = r->first;
    *last = r->last;
    *offset = r->offset;
    *length = r->length;
}

// Walks the sorted ranges to the first place where the blocklet extends a range or must go in
// front of one. Ranges ending at or before its offset are passed over.
void bp_blob_map_add_blocklet(bp_blob_map_t *m, uint64_t n, uint64_t offset, uint64_t length) {
    bp_blob_map_check(m);
    // New or changed ranges make the start numbers stale, so number lookups are refused until
    // bp_blob_map_complete runs again. This holds even when the blocklet is then refused.
    m->complete = 0;
    for (uint64_t i = 0; i < count(m); i++) {
        range *r = at(m, i);
        // Growing this range may close the gap to the next one. With {0,0,0,100}{2,2,200,100},
        // blocklet 1 at 100 of length 100 gives {0,1,0,200}, and join_next then makes {0,2,0,300}.
        if (end_of(r) == offset && r->last + 1 == n) {
            r->length += length;
            r->last = n;
            join_next(m, i);
            return;
        }
        if (r->offset == offset + length) {
            // Touching the start is not enough to merge; the blocklet must also be numbered just
            // before the range. Otherwise it becomes a range of its own in front, which keeps the
            // offset order.
            if (r->first == n + 1) {
                r->offset = offset;
                r->length += length;
                r->first = n;
                if (i > 0) join_next(m, i - 1);
            } else {
                insert(m, i, range{n, n, 0, offset, length});
            }
            return;
        }
        if (r->offset > offset + length) {
            insert(m, i, range{n, n, 0, offset, length});
            return;
        }
        if (overlaps(r, offset, length)) return (void)ML_FAIL("Overlaps are not supported.");
        // A zero-length range (a metadata row) covers no bytes: one at the
        // blocklet's offset stays before it, one inside its extent after it.
        if (r->length == 0 && r->offset == offset) continue;
        if (r->length == 0 && r->offset > offset && r->offset < offset + length) {
            insert(m, i, range{n, n, 0, offset, length});
            return;
        }
        if (r->offset >= offset) return (void)ML_FAIL("This should be the only case left.");
    }
    // No range belongs after the blocklet, or the map is empty, so appending keeps the order.
    insert(m, count(m), range{n, n, 0, offset, length});
}

// Appends without sorting or joining: offset order comes only with bp_blob_map_complete, and
// touching ranges stay separate. The overlap scan therefore visits every range instead of stopping
// early.
void bp_blob_map_add_range(bp_blob_map_t *m, uint64_t first, uint64_t last, uint64_t offset, uint64_t length) {
    bp_blob_map_check(m);
    m->complete = 0;
    if (length != 0) {
        for (uint64_t i = 0; i < count(m); i++)
            if (overlaps(at(m, i), offset, length)) return (void)ML_FAIL("Overlaps are not supported.");
    }
    insert(m, count(m), range{first, last, 0, offset, length});
}

void bp_blob_map_complete(bp_blob_map_t *m) {
    bp_blob_map_check(m);
    if (m->complete) return (void)ML_FAIL("Complete start numbers already called.");
    if (count(m) > 1) ml_merge_sort(array_get_data(m->ranges), count(m), sizeof(range), by_offset);
    // A running total of blocklets gives each range its start. Ranges 2-3, 4-4 and 0-1 in offset
    // order get starts 0, 2 and 3, so logical 3 becomes stored 0. Zero-length ranges are counted
    // too.
    uint64_t start = 0;
    for (uint64_t i = 0; i < count(m); i++) {
        range *r = at(m, i);
        r->start = start;
        start += r->last - r->first + 1;
    }
    m->cursor = 0;
    m->complete = 1;
}

uint64_t bp_blob_map_number(bp_blob_map_t *m, uint64_t logical) {
    bp_blob_map_check(m);
    if (!m->complete) {
        ML_FAIL("Complete start numbers has not been called.");
        return 0;
    }
    uint64_t n = count(m);
    // The cursor's range and the next one serve sequential reads; else the
    // start numbers grow with the index and a binary search finds the one.
    uint64_t found = n;
    // The index wraps, so after the last range the first is tried. The k < n bound skips the
    // modulo for an empty map and avoids testing a lone range twice.
    for (uint64_t k = 0; k < 2 && k < n; k++) {
        uint64_t i = (m->cursor + k) % n;
        if (holds_number(at(m, i), logical)) {
            found = i;
            break;
        }
    }
    if (found == n) {
        // The search only proposes a range; a number past the end of the map still yields the last
        // one, hence the second test.
        uint64_t i = last_at_or_below(m, logical, [](const range *r) { return r->start; });
        if (i < n && holds_number(at(m, i), logical)) found = i;
    }
    if (found == n) {
        ML_FAIL("The blocklet number is not found.");
        return 0;
    }
    // Left on the range just used, for the next lookup and for bp_blob_map_number_run, which reads
    // it straight after the call.
    m->cursor = found;
    const range *r = at(m, found);
    return r->first + (logical - r->start);
}

uint64_t bp_blob_map_number_run(bp_blob_map_t *m, uint64_t logical, uint64_t *run) {
    *run = 0;
    const uint64_t stored = bp_blob_map_number(m, logical);
    if (m->complete && m->cursor < count(m)) {
        const range *r = at(m, m->cursor);
        // After a failed lookup the cursor's range does not hold the number, so run stays 0, which
        // tells failure apart from a genuine stored number 0. For range 2-3 with start 0, logical
        // 1 gives stored 3 and a run of 1.
        if (holds_number(r, logical)) *run = r->last - r->first + 1 - (logical - r->start);
    }
    return stored;
}

// Uses the caller's cursor and leaves the map's alone. It must be below the range count, or 0 for
// an empty map; a miss resets it to 0 and writes no other output. The range end returned is
// exclusive.
bool bp_blob_map_find_range(const bp_blob_map_t *m, uint64_t offset, uint64_t *range_start, uint64_t *range_end,
                            uint64_t *first, uint64_t *last, uint64_t *cursor) {
    bp_blob_map_check(m);
    if (!m->complete) {
        ML_FAIL("Complete start numbers has not been called.");
        return false;
    }
    uint64_t n = count(m);
    if (*cursor >= n && !(n == 0 && *cursor == 0)) {
        ML_FAIL("Map index out of range.");
        return false;
    }
    uint64_t found = n;
    // Unlike the number lookup, this does not wrap; earlier offsets are left to the binary search.
    for (uint64_t k = 0; k < 2 && *cursor + k < n; k++) {
        if (holds_offset(at(m, *cursor + k), offset)) {
            found = *cursor + k;
            break;
        }
    }
    if (found == n) {
        // Sorted, non-overlapping ranges: only the last one starting at or
        // before the offset can hold it (zero-length ranges hold nothing).
        uint64_t i = last_at_or_below(m, offset, [](const range *r) { return r->offset; });
        while (i < n && at(m, i)->length == 0 && i > 0 && !holds_offset(at(m, i), offset)) i--;
        // The walk back matters when a zero-length row lies inside an extent: with bytes [0,200)
        // and a row at 150, a search for 180 lands on the row and must step back.
        if (i < n && holds_offset(at(m, i), offset)) found = i;
    }
    if (found == n) {
        *cursor = 0;
        return false;
    }
    const range *r = at(m, found);
    *range_start = r->offset;
    *range_end = end_of(r);
    *first = r->first;
    *last = r->last;
    *cursor = found;
    return true;
}

bool bp_blob_map_overlaps(const bp_blob_map_t *m, uint64_t offset, uint64_t length) {
    bp_blob_map_check(m);
    if (length == 0) return false;
    for (uint64_t i = 0; i < count(m); i++) {
        const range *r = at(m, i);
        // Stopping here relies on offset order, which ranges given to bp_blob_map_add_range have
        // for certain only after completion.
        if (r->offset > offset + length) break;
        if (overlaps(r, offset, length)) return true;
    }
    return false;
}

bool bp_blob_map_contains(const bp_blob_map_t *m, uint64_t offset) {
    // A plain scan that needs neither sorted ranges nor a completed map.
    bp_blob_map_check(m);
    for (uint64_t i = 0; i < count(m); i++)
        if (holds_offset(at(m, i), offset)) return true;
    return false;
}

bool bp_blob_map_find_hole(const bp_blob_map_t *m, uint64_t offset, uint64_t *hole_start, uint64_t *hole_length) {
    bp_blob_map_check(m);
    *hole_start = 0;
    *hole_length = 0;
    uint64_t covered = 0;
    for (uint64_t i = 0; i < count(m); i++) {
        const range *r = at(m, i);
        // Zero-length ranges are exempt, since a row inside an earlier extent rightly starts below
        // the covered end.
        if (r->length != 0 && r->offset < covered) {
            ML_FAIL("Ranges are not sorted.");
            return false;
        }
        // The hole is clipped to begin no earlier than the offset asked for: between [0,100) and
        // [300,400), offset 0 gives 100+200 and offset 150 gives 150+150. A zero-length row in a
        // gap ends the hole at its offset.
        if (r->offset > covered && r->offset > offset) {
            uint64_t start = offset > covered ? offset : covered;
            *hole_start = start;
            *hole_length = r->offset - start;
            return true;
        }
        // Must never move backwards: after bytes [0,200), a row at 150 would otherwise pull it
        // down and show a false hole before a range starting at 200.
        if (end_of(r) > covered) covered = end_of(r);
    }
    // Space after the last range is not reported as a hole.
    return false;
}
