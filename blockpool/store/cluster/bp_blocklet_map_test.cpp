// Tests of the blocklet map against std::unordered_multimap: random
// operations whose probe runs wrap at the table end and whose backward
// shifts cross it, on a table small enough for one mutex per slot and on one
// where a mutex covers several slots; a probe round the whole table; the
// edge cases of one-slot tables, repeated pairs and early-stopping walks;
// the allocation failure; many threads at once with an exact count at rest.
#include "blockpool/store/cluster/bp_blocklet_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/containers/array.h"
#include "common/runtime/log_capture.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

namespace {

[[maybe_unused]] const auto *const kIdentity =
    ::testing::AddGlobalTestEnvironment(new log_capture::Identity);

class BlockletMap : public test_capture::BankTest {
protected:
    void TearDown() override {
        if (map_ != nullptr) bp_blocklet_map_destroy(map_);
        BankTest::TearDown();
    }
    void create(uint64_t n) {
        ASSERT_EQ(bp_blocklet_map_create(n, nullptr, &map_), nullptr);
        ASSERT_NE(map_, nullptr);
    }

public:
    std::vector<uint32_t> lookup(uint64_t key) {
        array *a = array_create(4);
        array_set_length(a, 0);
        uint32_t n = bp_blocklet_map_lookup(map_, key, a);
        EXPECT_EQ(n, array_get_length(a));
        std::vector<uint32_t> out(static_cast<uint32_t *>(array_get_data(a)),
                                  static_cast<uint32_t *>(array_get_data(a)) + array_get_length(a));
        array_destroy(a);
        return out;
    }
    // (slot order) every entry with its position, through iterate.
    std::vector<std::pair<uint64_t, uint32_t>> entries() {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        bp_blocklet_map_iterate(map_, &out, nullptr, [](void *c, uint64_t k, uint32_t v) {
            static_cast<std::vector<std::pair<uint64_t, uint32_t>> *>(c)->push_back({k, v});
            return true;
        });
        return out;
    }

protected:
    bp_blocklet_map *map_ = nullptr;
};

using Model = std::unordered_multimap<uint64_t, uint32_t>;

std::multiset<uint32_t> model_values(const Model &m, uint64_t key) {
    std::multiset<uint32_t> out;
    auto r = m.equal_range(key);
    for (auto it = r.first; it != r.second; ++it) out.insert(it->second);
    return out;
}

bool model_has(const Model &m, uint64_t key, uint32_t c) {
    auto r = m.equal_range(key);
    for (auto it = r.first; it != r.second; ++it)
        if (it->second == c) return true;
    return false;
}

void model_erase(Model &m, uint64_t key, uint32_t c) {
    auto r = m.equal_range(key);
    for (auto it = r.first; it != r.second; ++it)
        if (it->second == c) {
            m.erase(it);
            return;
        }
}

// Random inserts, removes and lookups against the model. Keys are drawn
// from a few homes near the table end (runs wrap, shifts cross the end),
// near the start and anywhere, with few clusters each so pairs repeat.
void random_against_model(BlockletMap *t, bp_blocklet_map *map, uint64_t n_entries, uint64_t ops, uint32_t seed,
                          Model model = {}) {
    const uint64_t slots = bp_blocklet_map_get_slot_count(map);
    std::mt19937_64 rng(seed);
    n_entries += model.size();
    auto draw_key = [&]() -> uint64_t {
        uint64_t base = rng() & ~uint64_t(0xFFFF);
        base -= base % slots;  // a multiple of N: home = offset
        switch (rng() % 4) {
        case 0: return base + slots - 1 - rng() % 4;  // homes at the end
        case 1: return base + rng() % 3;               // homes at the start
        default: return base + rng() % slots;
        }
    };
    std::vector<uint64_t> keys;
    for (int i = 0; i < 40; i++) keys.push_back(draw_key());
    for (uint64_t op = 0; op < ops; op++) {
        uint64_t key = keys[rng() % keys.size()];
        uint32_t c = 1 + uint32_t(rng() % 5);
        switch (rng() % 3) {
        case 0:
            if (model.size() < n_entries || model_has(model, key, c)) {
                uint64_t before = model_values(model, key).size();
                uint64_t same = bp_blocklet_map_insert(map, key, c);
                if (model_has(model, key, c)) {
                    EXPECT_GE(same, 1u);
                    EXPECT_LE(same, before);
                } else {
                    EXPECT_EQ(same, before);
                    model.insert({key, c});
                }
            }
            break;
        case 1: {
            uint64_t removed = bp_blocklet_map_remove(map, key, c);
            EXPECT_EQ(removed, model_has(model, key, c) ? 1u : 0u) << "op " << op;
            model_erase(model, key, c);
            break;
        }
        default: {
            std::vector<uint32_t> got = t->lookup(key);
            EXPECT_EQ(std::multiset<uint32_t>(got.begin(), got.end()), model_values(model, key)) << "op " << op;
        }
        }
        ASSERT_EQ(bp_blocklet_map_get_count(map), model.size()) << "op " << op;
    }
    // Every key answers its exact set, and the walk sees exactly the model.
    for (uint64_t key : keys) {
        std::vector<uint32_t> got = t->lookup(key);
        EXPECT_EQ(std::multiset<uint32_t>(got.begin(), got.end()), model_values(model, key));
    }
    std::multiset<std::pair<uint64_t, uint32_t>> walked, expected;
    for (auto &e : t->entries()) walked.insert(e);
    for (auto &e : model) expected.insert(e);
    EXPECT_EQ(walked, expected);
}

TEST_F(BlockletMap, RandomOperationsMatchMultimapOneMutexPerSlot) {
    create(30);  // N = 40: runs at slots 36..39 wrap to 0
    ASSERT_EQ(bp_blocklet_map_get_slot_count(map_), 40u);
    random_against_model(this, map_, 30, 20000, 1);
}

TEST_F(BlockletMap, RandomOperationsMatchMultimapSeveralSlotsPerMutex) {
    create(10000);  // N = 13334 > 4096: a mutex covers 4 slots
    ASSERT_EQ(bp_blocklet_map_get_slot_count(map_), 13334u);
    // Crowd the last mutex spans and the first so that runs cross the end.
    Model prefill;
    for (uint32_t i = 0; i < 600; i++) {
        uint64_t key = 13334ull * (i + 7) + 13320 + i % 14;
        bp_blocklet_map_insert(map_, key, 100 + i);
        prefill.insert({key, 100 + i});
    }
    random_against_model(this, map_, 500, 20000, 2, prefill);
    EXPECT_EQ(bp_blocklet_map_get_count(map_), entries().size());
}

// A slot of a region of the table never written reads as empty without
// the table being read. Runs that spill out of a written region into one
// never written (across every region edge, and across the table end into
// region 0), backward shifts that pull entries back over an edge, and a
// region emptied again: every lookup and the walk stay those of the model.
TEST_F(BlockletMap, RunsAcrossRegionsNeverWrittenBefore) {
    create(5000);
    const uint64_t slots = bp_blocklet_map_get_slot_count(map_);
    ASSERT_EQ(slots, 6667u);
    struct Case {
        const char *name;
        uint64_t home;   // first home slot of the run
        uint32_t count;  // entries with homes home, home + 1, ... (mod N)
    };
    std::vector<Case> cases;
    for (uint64_t edge = 256; edge < slots; edge += 256) cases.push_back({"edge", edge - 3, 9});
    cases.push_back({"table end", slots - 4, 12});
    cases.push_back({"one before an edge", 2 * 2560 - 1, 2});
    Model model;
    uint32_t cluster = 1;
    for (const Case &c : cases) {
        for (uint32_t k = 0; k < c.count; k++) {
            uint64_t key = slots * (7 + k) + (c.home + k / 2) % slots;  // two entries a home
            EXPECT_EQ(bp_blocklet_map_insert(map_, key, cluster), 0u) << c.name << " " << c.home;
            model.insert({key, cluster++});
        }
    }
    auto expect_model = [&](const char *when) {
        for (auto &e : model) {
            std::vector<uint32_t> got = lookup(e.first);
            EXPECT_EQ(std::multiset<uint32_t>(got.begin(), got.end()), model_values(model, e.first)) << when;
        }
        // Keys at homes in regions never written, and right after each run.
        for (uint64_t home : {uint64_t(1000), uint64_t(300), uint64_t(6500)})
            EXPECT_TRUE(lookup(slots * 3 + home).empty()) << when << " " << home;
        std::multiset<std::pair<uint64_t, uint32_t>> walked, expected;
        for (auto &e : entries()) walked.insert(e);
        for (auto &e : model) expected.insert(e);
        EXPECT_EQ(walked, expected) << when;
        EXPECT_EQ(bp_blocklet_map_get_count(map_), model.size()) << when;
    };
    expect_model("filled");
    // Remove the first entries of every run: the rest shift back over the edge.
    std::vector<std::pair<uint64_t, uint32_t>> first;
    for (auto &e : model)
        if (e.first / slots == 7 || e.first / slots == 8) first.push_back(e);
    for (auto &e : first) {
        EXPECT_EQ(bp_blocklet_map_remove(map_, e.first, e.second), 1u);
        model_erase(model, e.first, e.second);
    }
    expect_model("shifted back");
    // Empty the table, then fill runs again over regions written before.
    for (auto &e : entries()) EXPECT_EQ(bp_blocklet_map_remove(map_, e.first, e.second), 1u);
    model.clear();
    expect_model("emptied");
    for (uint64_t home = 250; home < 270; home++) {
        bp_blocklet_map_insert(map_, slots * 11 + home, cluster);
        model.insert({slots * 11 + home, cluster++});
    }
    expect_model("refilled");
}

TEST_F(BlockletMap, WrapAndBackwardShiftAcrossTheEnd) {
    create(6);  // N = 8
    const uint64_t n = 8;
    bp_blocklet_map_insert(map_, n - 1, 1);      // slot 7
    bp_blocklet_map_insert(map_, 2 * n - 1, 2);  // home 7, stored at 0
    bp_blocklet_map_insert(map_, n, 3);          // home 0, stored at 1
    std::vector<std::pair<uint64_t, uint32_t>> want = {{2 * n - 1, 2}, {n, 3}, {n - 1, 1}};
    EXPECT_EQ(entries(), want);
    // Removing slot 7 moves the wrapped entry back to 7 and the next into 0.
    EXPECT_EQ(bp_blocklet_map_remove(map_, n - 1, 1), 1u);
    want = {{n, 3}, {2 * n - 1, 2}};
    EXPECT_EQ(entries(), want);
    EXPECT_EQ(lookup(2 * n - 1), std::vector<uint32_t>{2});
    EXPECT_EQ(lookup(n), std::vector<uint32_t>{3});
    EXPECT_EQ(bp_blocklet_map_get_count(map_), 2u);
}

TEST_F(BlockletMap, ProbeRoundTheWholeTable) {
    create(6);  // N = 8
    // Only slot 2 empty: a probe from home 3 goes 3..7, wraps, and ends at 2.
    for (uint64_t s : {0, 1, 3, 4, 5, 6, 7}) bp_blocklet_map_insert(map_, 8 * 100 + s, uint32_t(s + 1));
    EXPECT_EQ(lookup(8 * 55 + 3), std::vector<uint32_t>{});
    EXPECT_EQ(bp_blocklet_map_remove(map_, 8 * 100 + 3, 4), 1u);
    EXPECT_EQ(bp_blocklet_map_insert(map_, 8 * 7 + 4, 9), 0u);  // home 4, stored at 2 after the wrap
    EXPECT_EQ(lookup(8 * 7 + 4), std::vector<uint32_t>{9});
    EXPECT_EQ(bp_blocklet_map_remove(map_, 8 * 100 + 4, 5), 1u);  // shifts 9 from slot 2 back to 4
    EXPECT_EQ(lookup(8 * 7 + 4), std::vector<uint32_t>{9});
    EXPECT_EQ(bp_blocklet_map_get_count(map_), 6u);
    EXPECT_TRUE(test_capture::messages().empty());
    // A table with no empty slot: the probe comes all the way round, takes
    // the whole table and reports, and the operation ends (no endless scan).
    bp_blocklet_map_insert(map_, 8 * 3 + 2, 20);
    bp_blocklet_map_insert(map_, 8 * 3 + 3, 21);
    ASSERT_EQ(bp_blocklet_map_get_count(map_), 8u);
    EXPECT_EQ(lookup(8 * 9 + 5), std::vector<uint32_t>{});
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Blocklet map hash table must always have an empty slot.",
                                        "Blocklet map hash table is full."}));
}

TEST_F(BlockletMap, EdgeCases) {
    create(0);
    EXPECT_EQ(bp_blocklet_map_get_slot_count(map_), 1u);
    EXPECT_EQ(bp_blocklet_map_get_memory_size(map_), bp_blocklet_map_estimate_memory_size(0));
    bp_blocklet_map_destroy(map_);
    map_ = nullptr;

    create(100);
    EXPECT_EQ(bp_blocklet_map_get_memory_size(map_), bp_blocklet_map_estimate_memory_size(100));
    EXPECT_EQ(bp_blocklet_map_insert(map_, 42, 7), 0u);
    EXPECT_EQ(bp_blocklet_map_insert(map_, 42, 7), 1u);  // present: counts itself, stored once
    EXPECT_EQ(bp_blocklet_map_insert(map_, 42, 8), 1u);
    EXPECT_EQ(bp_blocklet_map_get_count(map_), 2u);
    // Appended after what the array held, in probe order.
    array *a = array_create(4);
    uint32_t old = 99;
    array_set_length(a, 0);
    array_append(a, &old);
    EXPECT_EQ(bp_blocklet_map_lookup(map_, 42, a), 2u);
    ASSERT_EQ(array_get_length(a), 3u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 0)), 99u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 1)), 7u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 2)), 8u);
    array_destroy(a);
    EXPECT_EQ(bp_blocklet_map_remove(map_, 42, 9), 0u);
    EXPECT_EQ(bp_blocklet_map_remove(map_, 43, 7), 0u);
    EXPECT_EQ(bp_blocklet_map_remove(map_, 42, 7), 1u);
    EXPECT_EQ(lookup(42), std::vector<uint32_t>{8});

    // A walk stopped at the first entry visits one; begin sees the count.
    bp_blocklet_map_insert(map_, 5, 1);
    struct Walk {
        uint64_t begun = ~0ull;
        int visits = 0;
    } w;
    bp_blocklet_map_iterate(
        map_, &w, [](void *c, uint64_t count) { static_cast<Walk *>(c)->begun = count; },
        [](void *c, uint64_t, uint32_t) {
            static_cast<Walk *>(c)->visits++;
            return false;
        });
    EXPECT_EQ(w.begun, 2u);
    EXPECT_EQ(w.visits, 1);

    // Cluster 0 is never a value.
    EXPECT_EQ(bp_blocklet_map_insert(map_, 1, 0), 0u);
    EXPECT_EQ(bp_blocklet_map_remove(map_, 1, 0), 0u);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Invalid cluster number.", "Cannot remove the \"empty slot\" value."}));
    EXPECT_EQ(bp_blocklet_map_get_count(map_), 2u);
}

TEST_F(BlockletMap, TableAllocationFailureNamesItsReference) {
    bp_blocklet_map *m = reinterpret_cast<bp_blocklet_map *>(1);
    ml_error_stack *e = bp_blocklet_map_create(uint64_t(1) << 62, nullptr, &m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(m, nullptr);
    std::string text = ml_error_stack_text(e, 3);
    EXPECT_NE(text.find("DB64CA84"), std::string::npos) << text;
    ml_error_stack_destroy(e);
}

TEST_F(BlockletMap, ManyThreadsKeepEveryPairAndAnExactCountAtRest) {
    create(20000);
    const uint64_t slots = bp_blocklet_map_get_slot_count(map_);
    const int threads = 8;
    std::vector<std::thread> pool;
    std::vector<std::multimap<uint64_t, uint32_t>> kept(threads);
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            auto &mine = kept[t];
            for (int op = 0; op < 3000; op++) {
                // Keys of thread t share homes with other threads' keys (so
                // runs interleave), many at the end of the table.
                uint64_t home = (rng() % 2) ? slots - 1 - rng() % 64 : rng() % slots;
                uint64_t key = (uint64_t(t + 1) << 40) * slots + home + slots * (rng() % 4);
                uint32_t c = 1 + uint32_t(rng() % 3);
                bool present = false;
                for (auto r = mine.equal_range(key); r.first != r.second; ++r.first) present |= r.first->second == c;
                if (rng() % 3 != 0) {
                    if (!present && mine.size() < 2000) {
                        bp_blocklet_map_insert(map_, key, c);
                        mine.insert({key, c});
                    }
                } else if (present) {
                    failures[t] += bp_blocklet_map_remove(map_, key, c) != 1;
                    for (auto r = mine.equal_range(key); r.first != r.second; ++r.first)
                        if (r.first->second == c) {
                            mine.erase(r.first);
                            break;
                        }
                }
                if (op % 7 == 0) {
                    array *a = array_create(4);
                    array_set_length(a, 0);
                    bp_blocklet_map_lookup(map_, key, a);
                    std::multiset<uint32_t> got(static_cast<uint32_t *>(array_get_data(a)),
                                                static_cast<uint32_t *>(array_get_data(a)) + array_get_length(a));
                    std::multiset<uint32_t> want;
                    for (auto r = mine.equal_range(key); r.first != r.second; ++r.first) want.insert(r.first->second);
                    failures[t] += got != want;
                    array_destroy(a);
                }
            }
        });
    }
    for (auto &th : pool) th.join();
    uint64_t total = 0;
    std::multiset<std::pair<uint64_t, uint32_t>> expected;
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        total += kept[t].size();
        for (auto &e : kept[t]) expected.insert(e);
    }
    EXPECT_EQ(bp_blocklet_map_get_count(map_), total);
    std::multiset<std::pair<uint64_t, uint32_t>> walked;
    for (auto &e : entries()) walked.insert(e);
    EXPECT_EQ(walked, expected);
}

}  // namespace
