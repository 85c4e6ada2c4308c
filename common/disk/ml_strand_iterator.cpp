// Strand iterators and the strand order iterator. See ml_strand_iterator.h
// for the invariants.
#include "common/disk/ml_strand_iterator.h"

#include <string.h>

#include <algorithm>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/mutex_shared.h"

namespace {

// Walks strand entries through B+ tree iterators, one on the system's index and, when an open held
// index exists, a second on that. Create, next and refresh all finish in moving_rule, which picks
// the tree iterator in use and decides when a kept error comes out; the getters and open_strand
// read the entry it left current. Callers loop on at-end and next, then destroy. The order
// iterator runs one such walk to fill its position table, then finds each strand again by key when
// its position is claimed through a shared atomic counter.
ml_error_stack *stale(const char *tag) {
    return ml_error_stack_create(ML_STRAND_ERROR_STALE, "Strand iterator is stale. %s", tag);
}

// Appends b's entries after a's (a's code kept); either may be NULL.
ml_error_stack *append(ml_error_stack *a, ml_error_stack *b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    // Entries go through "%s" so that a percent sign in their text is not read as a format. b is
    // consumed: the caller must not use it afterwards.
    for (uint64_t i = 0; i < b->count; i++) ml_error_stack_push(a, "%s", b->entries[i]);
    ml_error_stack_destroy(b);
    return a;
}

// After a step with error e: moves on to the held index when the live walk
// is over, so that a walk during a repair sees both indexes.
ml_error_stack *moving_rule(ml_strand_iterator_t *it, ml_error_stack *e, ml_log *log,
                            bool *moved) {
    if (e == nullptr && !bplustree_iterator_is_at_end(it->current)) return nullptr;
    // A stale error skips the held index and leaves the saved error in place, to be freed by
    // destroy.
    if (e != nullptr && ml_error_stack_code(e) == ML_STRAND_ERROR_STALE) return e;
    // Reached at the end of the current walk or on an error, so a failing live walk is given up
    // rather than retried.
    if (it->held != nullptr && it->current != it->held && !bplustree_iterator_is_at_end(it->held)) {
        bool updated = false;
        // The held iterator was positioned in create, and the lock is released between calls, so
        // it is refreshed before its first entry is used.
        ml_error_stack *re = bplustree_iterator_refresh(it->held, log, &updated);
        if (re != nullptr || bplustree_iterator_is_at_end(it->held)) {
            e = append(e, re);
        } else {
            // The live walk's error is put aside and success returned, because the held index
            // still has entries to give.
            it->saved = append(it->saved, e);
            it->current = it->held;
            if (moved != nullptr) *moved = true;
            return nullptr;
        }
    }
    // The latest error leads and the saved one follows. If the live walk failed with A and the
    // held walk ends cleanly, A comes out with its own code; if the held walk fails with B, the
    // code is B's and A's entries come after. Clearing saved makes sure it is reported and freed
    // once.
    e = append(e, it->saved);
    it->saved = nullptr;
    return e;
}

}  // namespace

void ml_strand_iterator_check(const ml_strand_iterator_t *it) {
    ML_ASSERT(it != nullptr, "Iterator is NULL.");
    // Keeps a null pointer from being read below if the assertion lets execution go on.
    if (it == nullptr) return;
    ML_ASSERT(it->magic1 == ML_STRAND_ITERATOR_MAGIC1, "Iterator MAG1.");
    ML_ASSERT(it->magic2 == ML_STRAND_ITERATOR_MAGIC2, "Iterator MAG2.");
}

ml_error_stack *ml_strand_iterator_create(ml_strand_iterator_t **out, ml_strand_system *sys,
                                          uint32_t style, uint32_t direction, const uint8_t *key,
                                          ml_log *log) {
    ml_strand_system_check(sys);
    *out = nullptr;
    // Shared mode lets walks run side by side while strand creation, writes and deletes, which
    // take the lock exclusively, are kept out.
    ml_strand_guard g(sys, ML_LOCK_SHARED);
    ml_error_stack *e =
        ml_strand_system_open_check(sys, true, false, true, "Internal reference #416CCF3A.");
    if (e != nullptr) return e;
    const uint32_t bstyle = style == ML_STRAND_ITERATE_ONE_KEY ? BPLUSTREE_STYLE_ONE_KEY
                                                               : BPLUSTREE_STYLE_ALL;
    const uint32_t kw = bplustree_get_key_width(sys->index);
    bplustree_iterator_t *live = nullptr;
    bplustree_iterator_t *held = nullptr;
    e = bplustree_iterator_create(sys->index, bstyle, direction, key, key ? kw : 0, log, &live);
    if (sys->held_index != nullptr && bplustree_is_open(sys->held_index)) {
        ml_error_stack *he = bplustree_iterator_create(sys->held_index, bstyle, direction, key,
                                                       key ? kw : 0, log, &held);
        e = append(e, he);
    }
    // With neither index readable there is nothing to walk: *out stays null and the error goes to
    // the caller now.
    if (live == nullptr && held == nullptr) return e;
    auto *it = new ml_strand_iterator_t();
    it->magic1 = ML_STRAND_ITERATOR_MAGIC1;
    it->magic2 = ML_STRAND_ITERATOR_MAGIC2;
    it->system = sys;
    // One index opened, so the other's error waits until the walk is over.
    it->saved = e;
    it->live = live;
    it->held = held;
    it->current = live != nullptr ? live : held;
    it->generation = sys->generation.load();
    *out = it;
    // The live index may have no matching entry, so the rule runs once before the first read. It
    // can return an error with *out already set; the caller must destroy the iterator in that case
    // too.
    return moving_rule(it, nullptr, log, nullptr);
}

ml_error_stack *ml_strand_iterator_next(ml_strand_iterator_t *it, ml_log *log) {
    ml_strand_iterator_check(it);
    ml_strand_guard g(it->system, ML_LOCK_SHARED);
    if (ml_strand_iterator_is_stale(it)) return stale("Internal reference #D2A8EAC6.");
    // The tree iterator is not stepped past its end; the rule alone runs, which may still move to
    // the held index.
    if (bplustree_iterator_is_at_end(it->current)) return moving_rule(it, nullptr, log, nullptr);
    ml_error_stack *e = bplustree_iterator_next(it->current, log);
    return moving_rule(it, e, log, nullptr);
}

ml_error_stack *ml_strand_iterator_refresh(ml_strand_iterator_t *it, ml_log *log, bool *moved) {
    ml_strand_iterator_check(it);
    *moved = false;
    ml_strand_guard g(it->system, ML_LOCK_SHARED);
    if (ml_strand_iterator_is_stale(it)) return stale("Internal reference #15B6DF02.");
    ml_error_stack *e = nullptr;
    if (!bplustree_iterator_is_at_end(it->current))
        e = bplustree_iterator_refresh(it->current, log, moved);
    return moving_rule(it, e, log, moved);
}

// Staleness counts as the end, so a loop that tests only this stops before it reads an outdated
// entry.
bool ml_strand_iterator_is_at_end(ml_strand_iterator_t *it) {
    ml_strand_iterator_check(it);
    return ml_strand_iterator_is_stale(it) || bplustree_iterator_is_at_end(it->current);
}

bool ml_strand_iterator_is_stale(const ml_strand_iterator_t *it) {
    return it->generation != it->system->generation.load();
}

// This getter and the three after it test neither staleness nor the end; call them only while
// is_at_end is false.
const uint8_t *ml_strand_iterator_get_key(const ml_strand_iterator_t *it) {
    return bplustree_iterator_get_key(it->current);
}
uint32_t ml_strand_iterator_get_serial(const ml_strand_iterator_t *it) {
    return bplustree_iterator_get_serial(it->current);
}
const uint8_t *ml_strand_iterator_get_user_data(const ml_strand_iterator_t *it) {
    return bplustree_iterator_get_user_data(it->current);
}
uint64_t ml_strand_iterator_get_data_address(const ml_strand_iterator_t *it) {
    return bplustree_iterator_get_value(it->current);
}

ml_error_stack *ml_strand_iterator_open_strand(ml_strand_iterator_t *it, ml_strand **out) {
    ml_strand_iterator_check(it);
    ML_ASSERT(out != nullptr, "NULL pp_strand object.");
    *out = nullptr;
    if (ml_strand_iterator_is_stale(it)) return stale("Internal reference #D2A8EAC6.");
    if (bplustree_iterator_is_at_end(it->current))
        return ml_error_stack_create(ML_STRAND_ERROR_NO_KEY, "Strand system does not contain key.");
    // The handle is built from the current entry without a new lookup. It takes the tree that
    // entry came from, so a strand found in the held index has its later index changes made there,
    // and the serial tells apart entries with the same key. The caller must close it.
    const bplustree_iterator_t *c = it->current;
    *out = ml_strand_make(it->system, bplustree_iterator_get_tree(c), it->generation,
                          bplustree_iterator_get_key(c), bplustree_iterator_get_serial(c),
                          bplustree_iterator_get_user_data(c), bplustree_iterator_get_value(c));
    return nullptr;
}

void ml_strand_iterator_destroy(ml_strand_iterator_t *it) {
    if (it == nullptr) return;
    ml_strand_iterator_check(it);
    // Still set when the walk is abandoned before its end; the error is then dropped unreported.
    if (it->saved != nullptr) ml_error_stack_destroy(it->saved);
    if (it->live != nullptr) bplustree_iterator_destroy(it->live);
    if (it->held != nullptr) bplustree_iterator_destroy(it->held);
    it->magic1 = ML_STRAND_ITERATOR_DEAD1;
    it->magic2 = ML_STRAND_ITERATOR_DEAD2;
    delete it;
}

// Strand order iterator.

void ml_strand_order_iterator_check(const ml_strand_order_iterator *it) {
    ML_ASSERT(it != nullptr, "Null check.");
    if (it == nullptr) return;
    ML_ASSERT(it->magic1 == ML_STRAND_ORDER_ITERATOR_MAGIC1, "Mag1 check.");
    ML_ASSERT(it->magic2 == ML_STRAND_ORDER_ITERATOR_MAGIC2, "Mag2 check.");
}

ml_error_stack *ml_strand_order_iterator_create(ml_strand_system *sys, ml_log *log,
                                                ml_strand_order_iterator **out) {
    ML_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
    std::vector<ml_strand_order_element> positions;
    // The count only sizes the first allocation; the walk decides how many positions there are.
    positions.reserve(ml_strand_system_get_initial_data_list_count(sys));
    ml_strand_iterator_t *walk = nullptr;
    ml_error_stack *e = ml_strand_iterator_create(&walk, sys, ML_STRAND_ITERATE_ALL,
                                                  BPLUSTREE_FORWARD, nullptr, log);
    const uint32_t kw = ml_strand_system_get_key_width(sys);
    while (e == nullptr && walk != nullptr && !ml_strand_iterator_is_at_end(walk)) {
        const uint8_t *k = ml_strand_iterator_get_key(walk);
        // The key is copied before the step below moves the iterator. UINT64_MAX marks a position
        // whose value has not been set.
        positions.push_back({std::vector<uint8_t>(k, k + kw),
                             ml_strand_iterator_get_data_address(walk), UINT64_MAX});
        e = ml_strand_iterator_next(walk, log);
    }
    // Runs on success and failure alike, since create may return an error together with an
    // iterator; null is accepted.
    ml_strand_iterator_destroy(walk);
    if (e != nullptr) return e;
    // Walk order A at 900, B at 100, C at 500 becomes position 0 for B, 1 for C and 2 for A. Equal
    // addresses come in no defined order.
    std::sort(positions.begin(), positions.end(),
              [](const ml_strand_order_element &a, const ml_strand_order_element &b) {
                  return a.address < b.address;
              });
    auto *it = new ml_strand_order_iterator();
    it->magic1 = ML_STRAND_ORDER_ITERATOR_MAGIC1;
    it->magic2 = ML_STRAND_ORDER_ITERATOR_MAGIC2;
    it->system = sys;
    it->positions = std::move(positions);
    it->next_position = 0;
    it->done = 0;
    *out = it;
    return nullptr;
}

// Looks the strand up again through a one-key walk, because the table holds no handles. A match
// needs both the key and the first data address, so a strand deleted or given a new first list
// since the snapshot yields null without an error.
ml_error_stack *ml_strand_order_iterator_get(ml_strand_order_iterator *it, uint64_t p,
                                             ml_log *log, ml_strand **out) {
    ml_strand_order_iterator_check(it);
    *out = nullptr;
    ML_ASSERT(p < it->positions.size(), "Offset is out of bound.");
    if (p >= it->positions.size()) return nullptr;
    const ml_strand_order_element &el = it->positions[p];
    ml_strand_iterator_t *walk = nullptr;
    ml_error_stack *e = ml_strand_iterator_create(&walk, it->system, ML_STRAND_ITERATE_ONE_KEY,
                                                  BPLUSTREE_FORWARD, el.key.data(), log);
    while (e == nullptr && walk != nullptr && !ml_strand_iterator_is_at_end(walk)) {
        ml_strand *s = nullptr;
        e = ml_strand_iterator_open_strand(walk, &s);
        if (e != nullptr) break;
        if (ml_strand_get_data_address(s) == el.address) {
            *out = s;
            break;
        }
        // Another strand with the same key: closing it frees the handle and lowers the system's
        // open strand count.
        ml_strand_close(s);
        e = ml_strand_iterator_next(walk, log);
    }
    // The opened strand outlives the walk, as it has its own copies of key and user data.
    ml_strand_iterator_destroy(walk);
    if (e == nullptr && *out == nullptr)
        ML_LOG(log, ml_log_level::Information, "Strand at %lu has been deleted.",
               static_cast<unsigned long>(p));
    return e;
}

ml_error_stack *ml_strand_order_iterator_next(ml_strand_order_iterator *it, ml_log *log,
                                              ml_strand **out, uint64_t *position) {
    ml_strand_order_iterator_check(it);
    *out = nullptr;
    const uint64_t count = it->positions.size();
    for (;;) {
        // The increment returns the new value, so n counts from 1 and the claimed position is n -
        // 1. With 5 positions and the counter at 4, n is 5 and position 4 is claimed; the next
        // call gets 6 and takes its increment back.
        uint64_t n = ++it->next_position;
        if (n > count) {
            --it->next_position;
            return nullptr;
        }
        // Counted at the claim, before the strand is opened, so deleted and failing ones are
        // included.
        ++it->done;
        if (position != nullptr) *position = n - 1;
        ml_error_stack *e = ml_strand_order_iterator_get(it, n - 1, log, out);
        // A deleted strand leaves both null and the loop claims the next position. An error
        // returns at once, and its position is not handed out again.
        if (e != nullptr || *out != nullptr) return e;
    }
}

const uint8_t *ml_strand_order_iterator_next_key(ml_strand_order_iterator *it,
                                                 uint64_t *position) {
    ml_strand_order_iterator_check(it);
    // Uses the same counter as ml_strand_order_iterator_next, so callers may mix the two without
    // getting a position twice.
    uint64_t n = ++it->next_position;
    if (n > it->positions.size()) {
        *position = --it->next_position;
        return nullptr;
    }
    ++it->done;
    *position = n - 1;
    return it->positions[n - 1].key.data();
}

// Peeks at the next unclaimed position without claiming it; UINT64_MAX means that all have been
// handed out.
uint64_t ml_strand_order_iterator_current_address(ml_strand_order_iterator *it) {
    ml_strand_order_iterator_check(it);
    uint64_t n = it->next_position.load();
    return n < it->positions.size() ? it->positions[n].address : UINT64_MAX;
}

namespace {
// Scans from the front; the first position with this address decides, and a different key there
// ends the search. The caller's key must be at least as long as the stored one.
int64_t find(ml_strand_order_iterator *it, const uint8_t *key, uint64_t address) {
    for (size_t i = 0; i < it->positions.size(); i++) {
        if (it->positions[i].address != address) continue;
        const auto &k = it->positions[i].key;
        if (memcmp(k.data(), key, k.size()) == 0) return static_cast<int64_t>(i);
        return -1;
    }
    return -1;
}
}  // namespace

uint64_t ml_strand_order_iterator_get_value(ml_strand_order_iterator *it, const uint8_t *key,
                                            uint64_t address, uint64_t *position) {
    ml_strand_order_iterator_check(it);
    int64_t i = find(it, key, address);
    if (position != nullptr) *position = i < 0 ? UINT64_MAX : static_cast<uint64_t>(i);
    // UINT64_MAX is also the value of a position never set; the position output tells the two
    // cases apart.
    return i < 0 ? UINT64_MAX : it->positions[static_cast<size_t>(i)].value;
}

void ml_strand_order_iterator_set_value(ml_strand_order_iterator *it, uint64_t position,
                                        uint64_t value) {
    ml_strand_order_iterator_check(it);
    ML_ASSERT(position < it->positions.size(), "Offset is out of bound.");
    // An out-of-range position changes nothing if the assertion lets execution go on.
    if (position < it->positions.size()) it->positions[position].value = value;
}

bool ml_strand_order_iterator_set_value_by_key(ml_strand_order_iterator *it, const uint8_t *key,
                                               uint64_t address, uint64_t value) {
    ml_strand_order_iterator_check(it);
    int64_t i = find(it, key, address);
    if (i < 0) return false;
    it->positions[static_cast<size_t>(i)].value = value;
    return true;
}

// Gives positions claimed so far, not strands whose processing has finished.
uint64_t ml_strand_order_iterator_done_count(ml_strand_order_iterator *it) {
    return it->done.load();
}
// Fixed at creation: strands added or deleted later do not change it.
uint64_t ml_strand_order_iterator_get_count(ml_strand_order_iterator *it) {
    return it->positions.size();
}

void ml_strand_order_iterator_destroy(ml_strand_order_iterator *it) {
    if (it == nullptr) return;
    ml_strand_order_iterator_check(it);
    // Zeroed marks no longer match the expected pair, so the check rejects them.
    it->magic1 = 0;
    it->magic2 = 0;
    delete it;
}
