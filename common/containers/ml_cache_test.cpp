// Keyed cache against a simple model of its aging list, for each rule.
#include "common/containers/ml_cache.h"

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Replays random puts, finds, tail lookups and removals on a cache and on a std::list model and
// compares the two orders after a step; two further tests check small hand-traced cases and the
// reports for bad arguments. The model applies the list rules in plain form, and cache_order reads
// the real list through an iterator, so a mismatch points at one step. Captured messages are part
// of the result: the random run must leave none, the other two an exact list.
class Caches : public test_capture::BankTest {};

struct Data {
    uint64_t value;
    uint64_t pad;
};

// The aging list as the rules describe it: front first, with use counts.
struct Model {
    uint32_t aging;
    struct Item {
        uint32_t key;
        uint64_t value;
        // Counted only under LFU; it stays 0 under LRU and None.
        uint64_t uses;
    };
    std::list<Item> items;

    std::list<Item>::iterator at(uint32_t key) {
        for (auto it = items.begin(); it != items.end(); ++it)
            if (it->key == key) return it;
        return items.end();
    }
    // Moves the item by splice, which relinks the node rather than copying it, so iterators held
    // by the callers stay valid.
    void age(std::list<Item>::iterator it) {
        if (aging == ML_CACHE_LRU) {
            items.splice(items.begin(), items, it);
        } else if (aging == ML_CACHE_LFU) {
            // Walks towards the front past items with fewer uses and stops at an equal count, so
            // equal counts keep their order. With counts 3, 1, 1 and the last item used, its count
            // becomes 2 and it lands second: 3, 2, 1. If nothing is passed, the splice changes
            // nothing.
            uint64_t count = ++it->uses;
            auto to = it;
            while (to != items.begin() && std::prev(to)->uses < count) --to;
            items.splice(to, items, it);
        }
    }
    // A new key joins at the tail with 0 uses and is then aged like a present one, so a put counts
    // as a use: under LRU it ends at the front, under LFU it has 1 use and stays last, under None
    // it does not move.
    void put(uint32_t key, uint64_t value) {
        auto it = at(key);
        if (it == items.end()) {
            items.push_back({key, value, 0});
            it = std::prev(items.end());
        }
        it->value = value;
        age(it);
    }
    std::vector<uint64_t> order() const {
        std::vector<uint64_t> out;
        for (const auto &i : items) out.push_back(i.value);
        return out;
    }
};

// Iterating must not age the entries: the tests call this between steps and the model does not
// change for it.
std::vector<uint64_t> cache_order(ml_cache *c, uint32_t direction) {
    std::vector<uint64_t> out;
    ml_cache_iterator it;
    ml_cache_iterator_initialise(&it, c, direction);
    while (void *d = ml_cache_iterator_next(&it)) out.push_back(static_cast<Data *>(d)->value);
    ml_cache_iterator_finalise(&it);
    return out;
}

TEST_F(Caches, RandomOperationsAgainstTheModel) {
    for (uint32_t aging : {ML_CACHE_LRU, ML_CACHE_LFU, ML_CACHE_NONE}) {
        // Capacity 8 with 24 possible keys lets the count pass 8, so put also has to add frames
        // during the run.
        ml_cache *c = ml_cache_create(8, sizeof(uint32_t), sizeof(Data), aging);
        Model model{aging, {}};
        // Fixed seeds 11, 12 and 13, so a failing step comes up again on the next run.
        std::mt19937 rng(11 + aging);
        uint64_t stamp = 0;
        for (int step = 0; step < 3000; ++step) {
            uint32_t key = rng() % 24;
            // Of ten values, 0 to 3 put, 4 to 6 find, 7 looks up the tail, 8 removes the tail and
            // 9 removes the drawn key if present.
            uint32_t op = rng() % 10;
            if (op < 4) {
                // The stamp is new for each put, so comparing values also catches an entry that
                // kept its old data.
                Data d{++stamp, 0};
                ml_cache_put(c, &key, &d);
                model.put(key, stamp);
            } else if (op < 7) {
                void *d = ml_cache_find(c, &key);
                auto it = model.at(key);
                ASSERT_EQ(d == nullptr, it == model.items.end());
                if (d) {
                    ASSERT_EQ(static_cast<Data *>(d)->value, it->value);
                    model.age(it);
                }
            } else if (op < 8) {
                void *d = ml_cache_get_last(c, step % 2 == 0);
                ASSERT_EQ(d == nullptr, model.items.empty());
                if (d) {
                    // The answer is the entry that was last before the aging, so the model is
                    // compared first and aged afterwards, on even steps only.
                    ASSERT_EQ(static_cast<Data *>(d)->value, model.items.back().value);
                    if (step % 2 == 0) model.age(std::prev(model.items.end()));
                }
            } else if (!model.items.empty()) {
                // Evict the tail the way an owner does, or a random present key.
                auto it = op == 8 ? std::prev(model.items.end()) : model.at(key);
                if (it == model.items.end()) continue;
                uint32_t k = it->key;
                void *d = ml_cache_remove(c, &k);
                ASSERT_NE(d, nullptr);
                ASSERT_EQ(static_cast<Data *>(d)->value, it->value);
                model.items.erase(it);
            }
            ASSERT_EQ(cache_order(c, ML_CACHE_FROM_FRONT), model.order())
                << ml_cache_aging_name(aging) << " step " << step;
            ASSERT_EQ(ml_cache_get_count(c), model.items.size());
        }
        auto reversed = model.order();
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(cache_order(c, ML_CACHE_FROM_TAIL), reversed);
        ml_cache_destroy(c);
    }
    EXPECT_TRUE(messages().empty());
}

// Needs a cache that is not empty, as the answer is dereferenced. Entries made by filled hold
// their key as value, and false keeps the lookup from reordering them.
uint64_t last_key(ml_cache *c) { return static_cast<Data *>(ml_cache_get_last(c, false))->value; }

TEST_F(Caches, WorkedExamplesOfTheThreeRules) {
    auto filled = [](uint32_t aging) {
        ml_cache *c = ml_cache_create(3, sizeof(uint32_t), sizeof(Data), aging);
        for (uint32_t k = 1; k <= 3; ++k) {
            Data d{k, 0};
            ml_cache_put(c, &k, &d);
        }
        return c;
    };
    uint32_t k1 = 1, k2 = 2, k3 = 3;
    ml_cache *lru = filled(ML_CACHE_LRU);
    // The puts leave 3, 2, 1 from the front; finding 1 gives 1, 3, 2, so 2 is last.
    ml_cache_find(lru, &k1);
    EXPECT_EQ(last_key(lru), 2u);
    ml_cache_destroy(lru);

    ml_cache *lfu = filled(ML_CACHE_LFU);
    EXPECT_EQ(cache_order(lfu, ML_CACHE_FROM_FRONT), (std::vector<uint64_t>{1, 2, 3}));
    // Each entry has 1 use from its put. The first find takes 3 past both others; the second
    // raises it to 3 uses, so it stays ahead when 2 reaches 2 uses below.
    ml_cache_find(lfu, &k3);
    ml_cache_find(lfu, &k3);
    EXPECT_EQ(cache_order(lfu, ML_CACHE_FROM_FRONT), (std::vector<uint64_t>{3, 1, 2}));
    ml_cache_find(lfu, &k2);
    EXPECT_EQ(cache_order(lfu, ML_CACHE_FROM_FRONT), (std::vector<uint64_t>{3, 2, 1}));
    ml_cache_destroy(lfu);

    ml_cache *none = filled(ML_CACHE_NONE);
    EXPECT_EQ(last_key(none), 3u);
    ml_cache_get_last(none, true);
    ml_cache_find(none, &k1);
    EXPECT_EQ(cache_order(none, ML_CACHE_FROM_FRONT), (std::vector<uint64_t>{1, 2, 3}));

    // Full at capacity 3: try_add refuses, put adds a second slab.
    uint32_t k4 = 4;
    Data d4{4, 0};
    EXPECT_FALSE(ml_cache_try_add(none, &k4, &d4));
    EXPECT_EQ(ml_cache_get_count(none), 3u);
    EXPECT_EQ(ml_cache_get_frame_count(none), 3u);
    uint64_t before = ml_cache_get_memory_size(none);
    ml_cache_put(none, &k4, &d4);
    EXPECT_EQ(ml_cache_get_frame_count(none), 6u);
    EXPECT_GT(ml_cache_get_memory_size(none), before);
    EXPECT_TRUE(ml_cache_try_add(none, &k4, &d4));  // present: updated in place

    // Removed data stays readable until a frame is taken again.
    auto *removed = static_cast<Data *>(ml_cache_remove(none, &k2));
    EXPECT_EQ(removed->value, 2u);
    EXPECT_EQ(ml_cache_peek(none, &k2), nullptr);
    ml_cache_remove(none, &k2);
    // The list is exact, so the refused try_add and the peek at an absent key must have reported
    // nothing.
    EXPECT_EQ(messages(), std::vector<std::string>{"Attempt to remove non-existent key."});
    ml_cache_clear(none);
    EXPECT_EQ(ml_cache_get_count(none), 0u);
    EXPECT_EQ(ml_cache_get_last(none, false), nullptr);
    ml_cache_destroy(none);
}

TEST_F(Caches, AgingNamesAndBadArguments) {
    struct Case {
        const char *name;
        uint32_t aging;
    } cases[] = {{"lru", 0}, {"LFU", 1}, {"lfu", 1}, {"NONE", 2}, {"MRU", 3}, {"", 3}};
    for (const auto &c : cases) EXPECT_EQ(ml_cache_aging_from_name(c.name), c.aging) << c.name;
    EXPECT_STREQ(ml_cache_aging_name(2), "None");
    EXPECT_EQ(ml_cache_aging_name(3), nullptr);
    EXPECT_EQ(ml_cache_create(0, 4, 4, 0), nullptr);
    EXPECT_EQ(ml_cache_create(1, 4, 4, 3), nullptr);
    ml_cache *c = ml_cache_create(1, 4, 4, 0);
    // Whatever create answers for direction 2 goes to destroy, which must add no message of its
    // own to the list below.
    ml_cache_iterator *it = ml_cache_iterator_create(c, 2);
    ml_cache_iterator_destroy(it);
    ml_cache_destroy(c);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Unknown cache enumeration!",
                                                    "Attempt to create 0 size cache!",
                                                    "Unknown cache aging algorithm.",
                                                    "Unknown iteration type."}));
}

}  // namespace
