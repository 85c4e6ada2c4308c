// B+ tree iterators: walks in key and serial order over all elements, the
// instances of one key or the first instance of each key. An iterator keeps
// copies of its current element and the tree's modification counter; when
// the counter moved it finds its place again by searching for its key and
// serial number, so the tree may change between calls. Crossing from leaf to
// leaf checks the order of the stored elements; a walk that crosses more
// leaves than the stash has blocks is corruption (a cycle).
#include <string.h>

#include "common/disk/bplustree.h"
#include "common/disk/bplustree_internal.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

using namespace bplustree_detail;

namespace {

ml_error_stack *corrupt(const char *text) { return bplustree_corruption_error(text); }

// The length is tested before memcmp reads the bytes, so a key of another width counts as
// different and is not read past its end.
bool same_key(const bplustree_t *t, const bplustree_element &e, const std::vector<uint8_t> &key) {
    return key.size() == t->h.key_width && memcmp(e.key.data(), key.data(), key.size()) == 0;
}

void set_end(bplustree_iterator_t *it) {
    it->at_end = true;
    // In the ONE_KEY style key is the filter place() compares with, so it outlives the end of the
    // walk. In the other styles it is a copy of the current element and goes with it.
    if (it->style != BPLUSTREE_STYLE_ONE_KEY) it->key.clear();
    it->user.clear();
    it->serial = 0;
    it->leaf = 0;
    it->value = 0;
}

// Places the iterator on the found element, or at the end without one.
void place(bplustree_iterator_t *it, const Found &f) {
    bplustree_t *t = it->tree;
    // The end shows in more than one way: step_one() drops the leaf and clears has after the last
    // leaf, and a find without a hit can leave pos equal to the element count.
    if (!f.leaf || !f.has || f.pos >= f.leaf->elements.size()) {
        set_end(it);
        return;
    }
    const bplustree_element &e = f.leaf->elements[f.pos];
    // Belongs with the leaf index stored below: find_current() uses that index only while this
    // counter still equals the tree's.
    it->modifications = t->h.modifications;
    if (it->style == BPLUSTREE_STYLE_ONE_KEY) {
        // A step out of the instances of the key ends the walk here. Going forward from (30,5) to
        // (40,1) the keys differ, so the iterator goes to its end.
        if (!same_key(t, e, it->key)) {
            set_end(it);
            return;
        }
    } else {
        it->key.assign(e.key.data(), e.key.data() + e.key.size());
    }
    it->at_end = false;
    it->user = e.user;
    it->serial = e.serial;
    it->leaf = f.leaf->index;
    it->value = e.value;
}

// One element forward or back; crossing leaves counts against *crossings
// and checks the order of the elements on either side of the crossing.
ml_error_stack *step_one(bplustree_t *t, Found *f, uint64_t *crossings, bool forward) {
    // The caller must pass a Found that holds a leaf and a valid pos. Inside a leaf only pos
    // changes, and exact keeps its old value.
    if (forward ? f->pos + 1 < f->leaf->elements.size() : f->pos > 0) {
        if (forward)
            f->pos++;
        else
            f->pos--;
        return nullptr;
    }
    // The count belongs to the caller, so the limit covers a whole step including the skip_key()
    // loop, which a ring of leaves could otherwise keep going.
    if (++*crossings > walk_limit(t)) return corrupt("B+ Tree leaf level has a cycle.");
    // A copy, because the leaf is released before its neighbour is fetched and the element is
    // still needed for the order check.
    bplustree_element edge = forward ? f->leaf->elements.back() : f->leaf->elements.front();
    uint64_t neighbour = forward ? f->leaf->right : f->leaf->left;
    f->leaf.release();
    f->has = false;
    f->exact = false;
    // Index 0 means no neighbour. The Found is left without a leaf and with has false, which
    // place() turns into the end.
    if (neighbour == 0) return nullptr;
    NodeRef next;
    ml_error_stack *e = node_get(t, 1, neighbour, &next);
    if (e != nullptr) return e;
    if (next->elements.empty()) return corrupt("Error accessing first element.");
    // last is the lower element in tree order and first the higher one, whichever way the step
    // goes. From a leaf ending in (30,2) to one starting with (30,5), memcmp gives 0 and 2 > 5 is
    // false, so the crossing passes.
    const bplustree_element &last = forward ? edge : next->elements.back();
    const bplustree_element &first = forward ? next->elements.front() : edge;
    int c = memcmp(last.key.data(), first.key.data(), t->h.key_width);
    if (c > 0) return corrupt("B+ Tree elements with different keys out of order.");
    if (c == 0 && last.serial > first.serial)
        return corrupt(forward ? "B+ Tree elements with same key out of order."
                               : "B+ Tree elements with same key out of order 2.");
    f->pos = forward ? 0 : next->elements.size() - 1;
    f->leaf = std::move(next);
    f->has = true;
    return nullptr;
}

// Steps on past the elements with this key.
ml_error_stack *skip_key(bplustree_t *t, Found *f, uint64_t *crossings, bool forward,
                         const std::vector<uint8_t> &key) {
    // has goes false after the outermost leaf, so the loop also ends when the key fills the rest
    // of the tree.
    while (f->has && same_key(t, f->leaf->elements[f->pos], key)) {
        ml_error_stack *e = step_one(t, f, crossings, forward);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// The current element again: through the recorded leaf while the tree is
// unchanged, else by a search from the root.
ml_error_stack *find_current(bplustree_iterator_t *it, bool next, Found *f) {
    bplustree_t *t = it->tree;
    *f = Found{};
    // After a change the recorded leaf may no longer hold the element, so only key and serial can
    // lead back to it.
    if (t->h.modifications != it->modifications)
        return search(t, it->key.data(), it->serial, next, f);
    NodeRef leaf;
    ml_error_stack *e = node_get(t, 1, it->leaf, &leaf);
    if (e != nullptr) return e;
    if (!leaf) return nullptr;
    // i is where the pair stands or would stand. It equals el.size() when the pair sorts after
    // everything in this leaf.
    size_t i = lower_bound(leaf.node, it->key.data(), it->serial, t->h.key_width);
    const auto &el = leaf->elements;
    uint32_t K = t->h.key_width;
    f->exact = i < el.size() &&
               compare(el[i], it->key.data(), bplustree_key_prefix(it->key.data(), K), it->serial,
                       K) == 0;
    // Without next only the element itself counts as found; with next its follower does too, and
    // exact tells the two apart.
    f->has = f->exact || (next && i < el.size());
    f->pos = i;
    f->leaf = std::move(leaf);
    // Reached only with i at the end of the leaf, so the follower is the first element of the
    // right neighbour. exact stays false, since this is not the element asked for.
    if (!f->has && next && f->leaf->right != 0) {
        NodeRef right;
        e = node_get(t, 1, f->leaf->right, &right);
        if (e != nullptr) return e;
        if (right->elements.empty()) return corrupt("Error accessing first element.");
        f->leaf = std::move(right);
        f->pos = 0;
        f->has = true;
    }
    return nullptr;
}

ml_error_stack *step(bplustree_iterator_t *it, bool forward) {
    bplustree_t *t = it->tree;
    Found f;
    ml_error_stack *e = find_current(it, true, &f);
    if (e != nullptr) return e;
    if (!f.has) {
        set_end(it);
        return nullptr;
    }
    uint64_t crossings = 0;
    // Without an exact hit the current element is gone and f is already on its follower, so a
    // forward walk must not step again. With 10 deleted, f stands on 11 and one more step would
    // lose it.
    if (f.exact) {
        e = step_one(t, &f, &crossings, forward);
        if (e != nullptr) return e;
    }
    // From (30,1) the plain step gives (30,2), and skip_key() goes on past (30,5) to (40,1). It
    // also runs after an inexact hit, because other instances of the old key may still follow.
    if (f.has && it->style == BPLUSTREE_STYLE_NEXT_KEY) {
        std::vector<uint8_t> current = it->key;
        e = skip_key(t, &f, &crossings, forward, current);
        if (e != nullptr) return e;
    }
    place(it, f);
    return nullptr;
}

// Each caller takes the tree's mutex first, so the stash is tested and used under one lock.
ml_error_stack *check_open(bplustree_t *t) {
    return t->stash == nullptr ? not_open() : nullptr;
}

}  // namespace

ml_error_stack *bplustree_iterator_create(bplustree_t *t, uint32_t style, uint32_t direction,
                                          const void *key, uint32_t key_length, ml_log *,
                                          bplustree_iterator_t **out) {
    bplustree_check(t);
    ML_ASSERT(direction == BPLUSTREE_FORWARD ||
                  (direction == BPLUSTREE_REVERSE && style == BPLUSTREE_STYLE_ONE_KEY),
              "Reverse iteration is only certian to work with single key style.");
    ML_ASSERT(out != nullptr, "Passed null reference to return iterator.");
    ML_ASSERT(style >= BPLUSTREE_STYLE_ALL && style <= BPLUSTREE_STYLE_NEXT_KEY,
              "Invalid iteration style");
    ML_ASSERT(!(style == BPLUSTREE_STYLE_ONE_KEY && key == nullptr), "1 key iteration needs a key!");
    ML_ASSERT(key == nullptr || key_length == t->h.key_width,
              "Provided key does not match tree key width!");
    if (out == nullptr) return not_open();
    *out = nullptr;
    ml_mutex_hold lock(&t->mutex);
    ml_error_stack *e = check_open(t);
    if (e != nullptr) return e;
    // The caller owns the iterator and gives it back with bplustree_iterator_destroy(). A walk
    // that finds nothing still succeeds and returns an iterator at its end; after an error *out
    // stays null.
    auto *it = new bplustree_iterator_t{};
    it->magic1 = BPLUSTREE_ITERATOR_MAGIC1;
    it->magic2 = BPLUSTREE_ITERATOR_MAGIC2;
    it->tree = t;
    it->modifications = t->h.modifications;
    it->style = style;
    it->direction = direction;
    it->has_key = key != nullptr;
    if (key != nullptr) {
        const auto *k = static_cast<const uint8_t *>(key);
        it->key.assign(k, k + key_length);
    }
    const auto *k = static_cast<const uint8_t *>(key);
    Found f;
    if (key != nullptr && style != BPLUSTREE_STYLE_ONE_KEY) {
        // Serial 0 asks for the first instance of the key, and next lets the search settle on a
        // later key. With keys 30 and 40 in the tree, a start key of 35 gives the first instance
        // of 40.
        e = search(t, k, 0, true, &f);
    } else if (key != nullptr && direction == BPLUSTREE_FORWARD) {
        e = search(t, k, 0, false, &f);
    } else if (key != nullptr && direction == BPLUSTREE_REVERSE) {
        // The highest instance takes two searches. For key 30 with serials 1, 2 and 5, the first
        // misses 0xFFFFFFFF and reports 5 in below, and the second fetches (30,5) itself. With
        // below 0 there is no instance and f stays empty.
        e = search(t, k, 0xFFFFFFFF, true, &f);
        if (e == nullptr) {
            uint32_t last = f.exact ? 0xFFFFFFFF : f.below;
            f = Found{};
            if (last != 0) e = search(t, k, last, false, &f);
        }
    } else if (key != nullptr || style == BPLUSTREE_STYLE_ONE_KEY) {
        // Left for a ONE_KEY walk without a key, or with a direction that is neither forward nor
        // reverse.
        ML_FAIL("Unsupported iterator direction.");
    } else {
        e = leftmost(t, 1, &f.leaf);
        // Without a leaf f stays empty and place() sets the end, while a leaf that has no elements
        // is reported as corruption.
        if (e == nullptr && f.leaf) {
            if (f.leaf->elements.empty()) {
                e = corrupt("Not a leaf.");
            } else {
                f.pos = 0;
                f.has = true;
            }
        }
    }
    if (e != nullptr) {
        it->magic1 = it->magic2 = 0;
        delete it;
        return e;
    }
    if (key != nullptr && style == BPLUSTREE_STYLE_ONE_KEY && !f.exact) f.has = false;
    place(it, f);
    *out = it;
    return nullptr;
}

void bplustree_iterator_check(const bplustree_iterator_t *it, uint32_t strength,
                              bool must_not_be_at_end) {
    ML_ASSERT(it != nullptr, "Null iterator.");
    if (it == nullptr) return;
    ML_ASSERT(it->magic1 == BPLUSTREE_ITERATOR_MAGIC1, "Header magic number wrong.");
    ML_ASSERT(it->magic2 == BPLUSTREE_ITERATOR_MAGIC2, "Trailer magic number wrong.");
    // The quick check reads only the iterator's own magic numbers, so destroying an iterator does
    // not touch its tree.
    if (strength == ML_CHECK_QUICK) return;
    ML_ASSERT(strength == ML_CHECK_NORMAL || strength == ML_CHECK_THOROUGH,
              "Invalid check_strength %d", static_cast<int>(strength));
    ML_ASSERT(it->tree != nullptr, "NULL bplustree");
    if (!it->at_end) {
        ML_ASSERT(!(it->style == BPLUSTREE_STYLE_ONE_KEY && it->key.empty()),
                  "1 key iteration always needs a key!");
        ML_ASSERT(!it->key.empty(), "Iterator not at end, but current key is null!");
        // Empty user data is valid only in a tree whose user length is 0.
        ML_ASSERT(it->tree == nullptr || it->tree->h.user_length == 0 || !it->user.empty(),
                  "Iterator not at end, but current user data is null!");
        ML_ASSERT(it->serial != 0, "Iterator not at end, but current serial is 0!");
    } else {
        ML_ASSERT(!must_not_be_at_end, "Shouldn't be at end, but it is.");
    }
    if (strength == ML_CHECK_THOROUGH && it->tree != nullptr) bplustree_check(it->tree);
}

ml_error_stack *bplustree_iterator_next(bplustree_iterator_t *it, ml_log *) {
    bplustree_iterator_check(it, ML_CHECK_THOROUGH, true);
    if (it->at_end) return nullptr;
    ml_mutex_hold lock(&it->tree->mutex);
    ml_error_stack *e = check_open(it->tree);
    // Forward here means ascending order, so next on a reverse iterator steps to the lower serial
    // number.
    return e != nullptr ? e : step(it, it->direction == BPLUSTREE_FORWARD);
}

ml_error_stack *bplustree_iterator_previous(bplustree_iterator_t *it, ml_log *) {
    bplustree_iterator_check(it, ML_CHECK_THOROUGH, true);
    if (it->at_end) return nullptr;
    ml_mutex_hold lock(&it->tree->mutex);
    ml_error_stack *e = check_open(it->tree);
    return e != nullptr ? e : step(it, it->direction != BPLUSTREE_FORWARD);
}

ml_error_stack *bplustree_iterator_refresh(bplustree_iterator_t *it, ml_log *, bool *was_updated) {
    ML_ASSERT(was_updated != nullptr, "Passed null pointer for was updated.");
    if (was_updated == nullptr) return nullptr;
    *was_updated = false;
    bplustree_iterator_check(it, ML_CHECK_THOROUGH, true);
    if (it->at_end) return nullptr;
    bplustree_t *t = it->tree;
    ml_mutex_hold lock(&t->mutex);
    ml_error_stack *e = check_open(t);
    if (e != nullptr) return e;
    // With an unchanged counter the copies in the iterator still match the tree, so no leaf has to
    // be read.
    if (t->h.modifications == it->modifications) return nullptr;
    Found f;
    e = find_current(it, false, &f);
    if (e != nullptr) return e;
    // The element survived, perhaps in another leaf. place() stores the new leaf and counter, so
    // the next call can use the recorded leaf again.
    if (f.exact) {
        place(it, f);
        return nullptr;
    }
    e = find_current(it, true, &f);
    if (e != nullptr) return e;
    // The flag tells the caller that the iterator now stands on another element or at its end.
    if (!f.exact) *was_updated = true;
    place(it, f);
    return nullptr;
}

ml_error_stack *bplustree_iterator_delete(bplustree_iterator_t *it, bool style_aware,
                                          ml_log *log, uint64_t *value) {
    ML_ASSERT(value != nullptr, "Value pointer NULL.");
    if (value == nullptr) return nullptr;
    *value = 0;
    bplustree_iterator_check(it, ML_CHECK_THOROUGH, true);
    if (it->at_end) return nullptr;
    bplustree_t *t = it->tree;
    ml_mutex_hold lock(&t->mutex);
    ml_error_stack *e = check_open(t);
    if (e != nullptr) return e;
    // Saved because place() below overwrites key and serial with those of the next element before
    // the deletion runs.
    std::vector<uint8_t> key = it->key;
    uint32_t serial = it->serial;
    {
        Found f;
        e = find_current(it, false, &f);
        // If the element is already gone this succeeds with *value 0, and the iterator stays where
        // it was.
        if (e != nullptr || !f.exact) return e;
        // Move on first: through the style filter, or one plain step.
        uint64_t crossings = 0;
        bool forward = it->direction == BPLUSTREE_FORWARD;
        // An error while moving on returns before anything is deleted. Once place() has run, the
        // iterator has moved even if the deletion then fails.
        e = step_one(t, &f, &crossings, forward);
        if (e == nullptr && style_aware && it->style == BPLUSTREE_STYLE_NEXT_KEY)
            e = skip_key(t, &f, &crossings, forward, key);
        if (e != nullptr) return e;
        place(it, f);
    }
    Found d;
    // f was moved off the element, so it is searched again by the saved pair. The block above has
    // ended, so its leaf reference is released by now.
    e = search(t, key.data(), serial, false, &d);
    if (e == nullptr && !d.exact) return nullptr;
    if (e == nullptr) e = delete_found(t, d, value);
    d.leaf.release();
    if (e != nullptr) *value = 0;
    return finish_operation(t, e, false, log);
}

bool bplustree_iterator_is_at_end(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, ML_CHECK_NORMAL, false);
    // The end is a valid answer here, so the check is told to accept it; the getters below insist
    // on a current element.
    return it->at_end;
}

bplustree_t *bplustree_iterator_get_tree(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, ML_CHECK_NORMAL, true);
    return it->tree;
}

const uint8_t *bplustree_iterator_get_key(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, ML_CHECK_NORMAL, true);
    // Points into the iterator's own copy, so it holds only until the iterator moves or is
    // destroyed.
    return it->key.data();
}

uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, ML_CHECK_NORMAL, true);
    return it->serial;
}

const uint8_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, ML_CHECK_NORMAL, true);
    return it->user.data();
}

uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, ML_CHECK_NORMAL, true);
    return it->value;
}

void bplustree_iterator_destroy(bplustree_iterator_t *it) {
    // Null is accepted. The iterator holds copies and a leaf index but no leaf reference, so there
    // is nothing to release in the cache, and the tree stays open.
    if (it == nullptr) return;
    bplustree_iterator_check(it, ML_CHECK_QUICK, false);
    it->magic1 = 0;
    it->magic2 = 0;
    delete it;
}
