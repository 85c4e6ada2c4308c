// Keyed cache: lazy growth, LRU order through references, locking, detached
// references re-attaching, iterators following moved entries, and a random
// run checked at full strength against a model of statuses.
#include "common/disk/ml_cache_lib.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "common/runtime/test_capture.h"

using test_capture::messages;

namespace {

// An assertion in the cache shows up as a string in messages(). Tests that misuse nothing end by
// expecting it empty, and those that provoke an assertion compare the text and then clear the
// reports.
class CacheLibTest : public test_capture::BankTest {};

// Looks in the map directly, without a cache call that might change a status. An absent key gives
// 0, the value of ML_CACHE_LIB_FREE, so a non-zero result also proves that the key is mapped.
uint32_t status_of(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_entry *e = c->map.find(key);
    return e == nullptr ? 0 : e->status;
}

// The key map against std::map: clustered keys make long probe runs, so
// deletions have to shift members back across runs and the wrap.
TEST_F(CacheLibTest, KeyMapAgainstModel) {
    ml_cache_lib_map map;
    // The loop can draw 96 distinct keys, 48 low and 48 shifted, so the run also goes well past
    // the 20 reserved here.
    map.reserve(20);
    std::map<uint64_t, ml_cache_lib_entry *> model;
    std::mt19937_64 rng(5);
    std::vector<ml_cache_lib_entry> entries(64);
    for (int step = 0; step < 20000; step++) {
        uint64_t key = 1 + rng() % 48;
        if (rng() % 3 == 0) key = (key << 40) | 1;  // other home slots
        // The pointer depends only on the key, so a repeated insert offers the same one. Keys 1 to
        // 48 each have their own entry, while the shifted keys leave remainder 1 and share
        // entries[1].
        ml_cache_lib_entry *e = &entries[key % 64];
        if (rng() % 2 != 0) {
            bool fresh = map.insert(key, e);
            EXPECT_EQ(fresh, model.emplace(key, e).second);
        } else {
            EXPECT_EQ(map.erase(key), model.erase(key));
        }
        ASSERT_EQ(map.size(), model.size());
        // Looks up all 96 possible keys, absent ones included: an erase that broke a probe run
        // would hide a key stored further along it. With 20000 steps this happens 207 times.
        if (step % 97 == 0) {
            for (uint64_t k = 1; k <= 48; k++) {
                auto it = model.find(k);
                ASSERT_EQ(map.find(k), it == model.end() ? nullptr : it->second) << step;
                it = model.find((k << 40) | 1);
                ASSERT_EQ(map.find((k << 40) | 1), it == model.end() ? nullptr : it->second);
            }
        }
    }
}

TEST_F(CacheLibTest, GrowsLazilyUpToTheMaximum) {
    // Two entries exist from the start and three more may follow, so the first two adds leave the
    // size alone and the third raises it to 3.
    ml_cache_lib *c = ml_cache_lib_create(false, 8, 2, 5);
    EXPECT_EQ(ml_cache_lib_get_size(c), 2u);
    uint64_t v = 42;
    ml_cache_lib_add(c, 1, &v);
    ml_cache_lib_add(c, 2, &v);
    EXPECT_EQ(ml_cache_lib_get_size(c), 2u);
    EXPECT_FALSE(ml_cache_lib_is_full(c));  // fewer than the maximum exist
    ml_cache_lib_add(c, 3, &v);
    EXPECT_EQ(ml_cache_lib_get_size(c), 3u);
    ml_cache_lib_add(c, 4, &v);
    ml_cache_lib_add(c, 5, &v);
    EXPECT_TRUE(ml_cache_lib_is_full(c));
    EXPECT_EQ(ml_cache_lib_get_free_count(c), 0u);
    EXPECT_TRUE(messages().empty());
    ml_cache_lib_add(c, 6, &v);
    // ASSERT, because indexing an empty list on the next line would be undefined.
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages()[0], "ml_cache_lib.expand_cache: Cache at max size.");
    test_capture::reports().clear();
    // Read after the refused sixth add, which must leave the five existing entries usable.
    EXPECT_EQ(*static_cast<uint64_t *>(ml_cache_lib_get_item_by_key(c, 3)), 42u);
    ml_cache_lib_destroy(c);
}

TEST_F(CacheLibTest, LeastRecentlyUsedThroughReferences) {
    ml_cache_lib *c = ml_cache_lib_create(true, 0, 4, 8);
    int a = 1, b = 2;
    ml_cache_lib_add(c, 10, &a);
    ml_cache_lib_add(c, 20, &b);
    ml_cache_lib_reference *ra = nullptr, *rb = nullptr;
    ml_cache_lib_get_reference(c, 10, &ra);
    ml_cache_lib_get_reference(c, 20, &rb);
    // Key 0 is never valid, so it can stand for "no candidate".
    EXPECT_EQ(ml_cache_lib_get_lowest_key(c, false), 0u);  // only referenced entries
    EXPECT_EQ(ml_cache_lib_get_lowest_key(c, true), 10u);
    // The order of release sets the new order of age: 10 becomes unreferenced before 20, so 10 is
    // again the lowest.
    ml_cache_lib_reference_destroy(ra);
    ml_cache_lib_reference_destroy(rb);
    EXPECT_EQ(ml_cache_lib_get_lowest_key(c, false), 10u);
    ml_cache_lib_reference *low = nullptr;
    // Unlike ml_cache_lib_get_lowest_key, this takes a reference, which moves entry 10 from
    // unreferenced to referenced.
    ml_cache_lib_get_lowest(c, false, &low);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(ml_cache_lib_get_item(low), &a);
    EXPECT_EQ(status_of(c, 10), ML_CACHE_LIB_REFERENCED);
    void *p = nullptr;
    // In pointer mode the item stays the caller's, here a local variable, so dropping the entry
    // hands the stored pointer back.
    ml_cache_lib_drop_release(low, &p);
    EXPECT_EQ(p, &a);
    EXPECT_FALSE(ml_cache_lib_contains_key(c, 10));
    ml_cache_lib_check(c, ML_CHECK_THOROUGH);
    ml_cache_lib_drop_release_key(c, 20, &p);
    EXPECT_EQ(p, &b);
    EXPECT_TRUE(ml_cache_lib_is_empty(c));
    ml_cache_lib_destroy(c);
    EXPECT_TRUE(messages().empty());
}

TEST_F(CacheLibTest, DetachedReferencesReattachByKey) {
    ml_cache_lib *c = ml_cache_lib_create(false, 4, 1, 4);
    uint32_t one = 1, two = 2;
    ml_cache_lib_reference *r1 = nullptr;
    ml_cache_lib_insert(c, 7, &one, &r1);
    ml_cache_lib_reference *r2 = ml_cache_lib_reference_create_copy(r1);
    // References do not prevent a drop by key; both are detached and keep only the key to find an
    // entry again.
    ml_cache_lib_drop_key(c, 7);
    EXPECT_FALSE(ml_cache_lib_reference_is_valid(r1));
    EXPECT_FALSE(ml_cache_lib_reference_is_valid(r2));
    // Starts non-null so that the null expected below must have been written by the call.
    void *item = &one;
    ml_cache_lib_get_referenced_item(r1, &item);
    EXPECT_EQ(item, nullptr);
    ml_cache_lib_add(c, 7, &two);
    // The look-up by key 7 attaches r1 to the new entry and makes that entry referenced. r2 was
    // not used for a look-up and stays detached.
    ml_cache_lib_get_referenced_item(r1, &item);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(item), 2u);
    EXPECT_EQ(status_of(c, 7), ML_CACHE_LIB_REFERENCED);
    ml_cache_lib_reference_destroy(r2);  // detached: no status change
    ml_cache_lib_reference_destroy(r1);
    EXPECT_EQ(status_of(c, 7), ML_CACHE_LIB_UNREFERENCED);
    // Initialising entries: allocate, fill, key.
    ml_cache_lib_reference *r = nullptr;
    // The new entry has no key yet, so it can be reached only through r until
    // ml_cache_lib_initialise_reference maps it under 8.
    ml_cache_lib_allocate(c, &r);
    EXPECT_EQ(r->entry->status, ML_CACHE_LIB_INITIALISING);
    *static_cast<uint32_t *>(ml_cache_lib_get_item(r)) = 99;
    ml_cache_lib_initialise_reference(c, r, 8);
    EXPECT_EQ(*static_cast<uint32_t *>(ml_cache_lib_get_item_by_key(c, 8)), 99u);
    ml_cache_lib_reference_destroy(r);
    // The other way out of initialising: the entry is given up without ever having a key.
    ml_cache_lib_allocate(c, &r);
    ml_cache_lib_deallocate(r);
    ml_cache_lib_check(c, ML_CHECK_THOROUGH);
    // Keys 7 and 8 are still mapped; in item mode destroy must accept that without an assertion.
    ml_cache_lib_destroy(c);
    EXPECT_TRUE(messages().empty());
}

TEST_F(CacheLibTest, LockingTransitions) {
    ml_cache_lib *c = ml_cache_lib_create(true, 0, 2, 2);
    int x = 0;
    ml_cache_lib_add(c, 5, &x);
    ml_cache_lib_lock_key(c, 5);
    EXPECT_EQ(status_of(c, 5), ML_CACHE_LIB_LOCKED);
    EXPECT_EQ(ml_cache_lib_get_lowest_key(c, true), 0u);  // locked is never offered
    ml_cache_lib_reference *r = nullptr;
    // Referencing and locking are independent: status 3 becomes 4, and releasing the last
    // reference returns it to 3, not 1.
    ml_cache_lib_get_reference(c, 5, &r);
    EXPECT_EQ(status_of(c, 5), ML_CACHE_LIB_LOCKED_REFERENCED);
    ml_cache_lib_reference_destroy(r);
    EXPECT_EQ(status_of(c, 5), ML_CACHE_LIB_LOCKED);
    ml_cache_lib_unlock_key(c, 5);
    EXPECT_EQ(status_of(c, 5), ML_CACHE_LIB_UNREFERENCED);
    ml_cache_lib_unlock_key(c, 5);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages()[0], "ml_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
    test_capture::reports().clear();
    void *p = nullptr;
    ml_cache_lib_drop_release_key(c, 5, &p);
    ml_cache_lib_destroy(c);
}

TEST_F(CacheLibTest, IteratorFollowsAnEntryThatMovedLists) {
    ml_cache_lib *c = ml_cache_lib_create(true, 0, 4, 4);
    int v[3] = {};
    for (uint64_t k = 1; k <= 3; k++) {
        ml_cache_lib_add(c, k, &v[k - 1]);
        // Each newly locked entry goes to the front of list 3, which gives the descending order
        // below.
        ml_cache_lib_lock_key(c, k);
    }
    // List 3 front to back: 3, 2, 1.
    ml_cache_lib_iterator *it = ml_cache_lib_get_first_reference(c, 3, 4);
    EXPECT_EQ(ml_cache_lib_iterator_get_item(it), &v[2]);
    ml_cache_lib_unlock_key(c, 3);  // moves to list 1: the iterator goes on there
    ml_cache_lib_iterator_next(it);
    // Entry 3 is alone on list 1: the walk goes on with the next list
    // above it, list 3 (front: entry 2).
    EXPECT_EQ(ml_cache_lib_iterator_get_item(it), &v[1]);
    // A restart begins again at list 3, the first of the range. Entry 3 now sits on list 1,
    // outside the range, so entry 2 comes first.
    ml_cache_lib_iterator_restart(it);
    EXPECT_EQ(ml_cache_lib_iterator_get_item(it), &v[1]);
    void *p = nullptr;
    // Dropping through the iterator also advances it, so entry 1 is current without a call to
    // next.
    ml_cache_lib_iterator_drop(it, &p);
    EXPECT_EQ(p, &v[1]);
    EXPECT_EQ(ml_cache_lib_iterator_get_item(it), &v[0]);
    ml_cache_lib_iterator_next(it);
    EXPECT_EQ(ml_cache_lib_iterator_get_item(it), nullptr);
    ml_cache_lib_iterator_destroy(it);
    ml_cache_lib_unlock_all(c);
    EXPECT_FALSE(ml_cache_lib_has_locked(c));
    // Key 2 already went through the iterator, leaving 1 and 3 to release before destroy.
    for (uint64_t k : {1, 3}) ml_cache_lib_drop_release_key(c, k, &p);
    ml_cache_lib_destroy(c);
    EXPECT_TRUE(messages().empty());
}

TEST_F(CacheLibTest, DestroyWithAnIterationInProgressAsserts) {
    ml_cache_lib *c = ml_cache_lib_create(true, 0, 1, 2);
    int x;
    ml_cache_lib_add(c, 1, &x);
    // The range starts at list 1, where the unlocked entry 1 sits, so the iterator holds that
    // entry when destroy tries to drop it.
    ml_cache_lib_iterator *it = ml_cache_lib_get_first_reference(c, 1, 4);
    ml_cache_lib_destroy(c);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages()[0], "ml_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    test_capture::reports().clear();
    // Deleted directly, since its cache and entry pointers refer to structures already handed to
    // destroy.
    delete it;
}

// Random operations with a thorough check after each.
TEST_F(CacheLibTest, RandomRunKeepsItsInvariants) {
    // 24 possible keys compete for at most 16 entries, so the run can reach a full cache.
    ml_cache_lib *c = ml_cache_lib_create(true, 0, 3, 16);
    std::mt19937 rng(1);
    // References stay here after their entry is dropped, so detached ones are later released, or
    // find a new entry under the same key.
    std::map<uint64_t, std::vector<ml_cache_lib_reference *>> refs;
    static int items[64];
    for (int step = 0; step < 3000; step++) {
        uint64_t key = 1 + rng() % 24;
        bool present = ml_cache_lib_contains_key(c, key);
        switch (rng() % 7) {
            case 0:
                if (!present && !ml_cache_lib_is_full(c)) ml_cache_lib_add(c, key, &items[key]);
                break;
            case 1:
                if (present) {
                    ml_cache_lib_reference *r = nullptr;
                    ml_cache_lib_get_reference(c, key, &r);
                    refs[key].push_back(r);
                }
                break;
            case 2:
                if (!refs[key].empty()) {
                    ml_cache_lib_reference_destroy(refs[key].back());
                    refs[key].pop_back();
                }
                break;
            case 3:
                // The key may already be locked; locking it again must raise no assertion.
                if (present) ml_cache_lib_lock_key(c, key);
                break;
            case 4:
                // The guard is needed because unlocking an unlocked entry asserts.
                if (ml_cache_lib_is_locked_key(c, key)) ml_cache_lib_unlock_key(c, key);
                break;
            case 5:
                if (present) {
                    void *p = nullptr;
                    ml_cache_lib_drop_release_key(c, key, &p);
                    ASSERT_EQ(p, &items[key]);
                }
                break;
            default: {
                ml_cache_lib_reference *r = nullptr;
                ml_cache_lib_get_lowest(c, rng() % 2, &r);
                // Filed under the key of the entry found, which need not be the key drawn for this
                // step. r stays null when no entry qualifies.
                if (r != nullptr) refs[ml_cache_lib_get_referenced_key(r)].push_back(r);
            }
        }
        ml_cache_lib_check(c, ML_CHECK_THOROUGH);
        for (auto &kv : refs)
            for (ml_cache_lib_reference *r : kv.second) {
                if (r->entry != nullptr) ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
            }
        // The streamed part is evaluated only on failure, when messages()[0] exists.
        ASSERT_TRUE(messages().empty()) << step << " " << messages()[0];
    }
    for (auto &kv : refs)
        for (ml_cache_lib_reference *r : kv.second) ml_cache_lib_reference_destroy(r);
    // At most 16 of these 24 keys can be present, so the call must also accept an absent key
    // silently.
    for (uint64_t k = 1; k <= 24; k++) {
        void *p = nullptr;
        ml_cache_lib_drop_release_key(c, k, &p);
    }
    ml_cache_lib_destroy(c);
    EXPECT_TRUE(messages().empty());
}

}  // namespace
