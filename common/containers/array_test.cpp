// Dynamic arrays against std::vector under random operations, the capacity
// bounds of the growth and exact rules, paged arrays and the merge sort.
#include "common/containers/array.h"

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/containers/array2.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class Arrays : public test_capture::BankTest {};

// Two 32-bit fields leave no padding, so byte comparison and operator== agree. The tag tells
// elements with equal keys apart.
struct Elem {
    uint32_t key;
    uint32_t tag;
    bool operator==(const Elem &o) const { return key == o.key && tag == o.tag; }
};

std::vector<Elem> contents(const array *a) {
    auto *p = static_cast<const Elem *>(array_get_data(a));
    return std::vector<Elem>(p, p + array_get_length(a));
}

// Recomputes the need independently of the array code, from the same two fields.
uint64_t needed(const array *a) { return std::max(a->length, a->minimum); }

// The storage block really has capacity elements.
void expect_storage(const array *a) {
    // Asks the bank for the block's real length, so a capacity that was updated without its
    // storage, or the reverse, is caught.
    ASSERT_EQ(mb_block_length(a->storage), a->capacity * a->element_size);
    ASSERT_GE(a->capacity, needed(a));
    ASSERT_GE(a->minimum, 1u);
}

// After a change by the growth rule: the capacity is a doubling or halving
// of the old one, holds what is needed, and is below 2 x needed + 2 unless
// the need is at most 1 (then it only ever grows).
void expect_growth_bounds(const array *a, uint64_t old_capacity) {
    expect_storage(a);
    uint64_t c = a->capacity, n = needed(a);
    uint64_t ratio = c > old_capacity ? c / old_capacity : old_capacity / c;
    // A power of two has a single bit set: 8 & 7 is 0, while 6 & 5 is 4. An unchanged capacity has
    // ratio 1 and passes.
    ASSERT_EQ(ratio & (ratio - 1), 0u) << c << " from " << old_capacity;
    if (n >= 2) {
        // Shrinking is skipped when needed >= c / 2 in whole numbers, which allows c up to 2n + 1.
        ASSERT_LE(c, 2 * n + 1) << "needed " << n;
    } else {
        // A need of 0 or 1 does not trigger halving under the growth rule.
        ASSERT_GE(c, old_capacity);
    }
}

void expect_exact(const array *a) {
    expect_storage(a);
    ASSERT_EQ(a->capacity, needed(a));
}

int by_key(const void *a, const void *b) {
    uint32_t x = static_cast<const Elem *>(a)->key, y = static_cast<const Elem *>(b)->key;
    // Comparing instead of subtracting: an unsigned difference would wrap and give the wrong sign.
    return x < y ? -1 : (x > y ? 1 : 0);
}

TEST_F(Arrays, RandomOperationsAgainstVector) {
    // A fixed seed makes a failing step come back on each run.
    std::mt19937 rng(2024);
    array *a = array_create(sizeof(Elem));
    // The same operation is applied to this vector at each step, and the contents are then
    // compared in full.
    std::vector<Elem> model;
    uint32_t tag = 0;
    for (int step = 0; step < 6000; ++step) {
        uint64_t len = model.size();
        // Taken before the operation, because the growth check needs the capacity it started from.
        uint64_t old_capacity = a->capacity;
        // With just 50 base keys, duplicates are frequent, while the running tag keeps the
        // elements distinct.
        Elem e{static_cast<uint32_t>(rng() % 50), ++tag};
        bool exact = false;
        // Bias towards growth early, towards shrinking later.
        int op = static_cast<int>(rng() % 12);
        // Late in the run, operations 0 to 3 turn into 6 to 9, so appends and inserts give way to
        // removals and overwrites, and the halving path is used.
        if (step > 4000 && op < 4) op += 6;
        switch (op) {
            case 0: case 1:
                array_append(a, &e);
                model.push_back(e);
                break;
            case 2:
                array_append(a, nullptr);
                // Null data must produce a zeroed element even where the slot held a removed one
                // before.
                model.push_back(Elem{0, 0});
                break;
            case 3: {
                // The position may equal the length, which is the insert-at-end case.
                uint64_t at = rng() % (len + 1);
                array_insert(a, at, &e);
                model.insert(model.begin() + at, e);
                break;
            }
            case 4: {
                uint64_t at = rng() % (len + 1), n = rng() % 20;
                array_insert_gap(a, at, n);
                model.insert(model.begin() + at, n, Elem{0, 0});
                break;
            }
            case 5: {
                Elem more[3] = {e, {e.key + 1, ++tag}, {e.key + 2, ++tag}};
                array_append_many(a, more, 3);
                model.insert(model.end(), more, more + 3);
                break;
            }
            case 6: case 7:
                // Leaves the switch, not the loop, so the checks below still run on the unchanged
                // array.
                if (len == 0) break;
                {
                    uint64_t at = rng() % len;
                    array_remove(a, at);
                    model.erase(model.begin() + at);
                }
                break;
            case 8: {
                // The count reaches at most to the end and may be 0.
                uint64_t at = rng() % (len + 1), n = rng() % (len - at + 1);
                array_remove_range(a, at, n);
                model.erase(model.begin() + at, model.begin() + at + n);
                break;
            }
            case 9:
                if (len == 0) break;
                {
                    uint64_t at = rng() % len;
                    array_set(a, at, &e);
                    model[at] = e;
                }
                break;
            case 10: {
                // Either halves the length or raises it by 0 to 29, so the exact rule is tried in
                // both directions.
                uint64_t n = rng() % 2 ? len / 2 : len + rng() % 30;
                array_set_length(a, n);
                model.resize(n, Elem{0, 0});
                exact = true;
                break;
            }
            case 11: {
                // A new minimum applies the exact rule; the same one does nothing.
                uint64_t old_minimum = a->minimum, m = rng() % 40;
                array_set_minimum_length(a, m);
                // A minimum of 0 is stored as 1.
                ASSERT_EQ(a->minimum, m == 0 ? 1 : m);
                if (a->minimum != old_minimum) {
                    exact = true;
                } else {
                    ASSERT_EQ(a->capacity, old_capacity);
                }
                break;
            }
        }
        ASSERT_EQ(contents(a), model) << "step " << step << " op " << op;
        // An unchanged minimum runs neither rule, so just the storage invariants are checked.
        if (op == 11 && !exact) {
            expect_storage(a);
        } else if (exact) {
            expect_exact(a);
        } else {
            expect_growth_bounds(a, old_capacity);
        }
        // array_first and array_last report an assertion on an empty array, which would spoil the
        // check for no messages at the end.
        if (!model.empty()) {
            ASSERT_EQ(*static_cast<Elem *>(array_first(a)), model.front());
            ASSERT_EQ(*static_cast<Elem *>(array_last(a)), model.back());
        }
    }
    // Searching and sorting against the standard algorithms.
    Elem probe{7, 0};
    uint64_t index = 99;
    auto it = std::find_if(model.begin(), model.end(), [](const Elem &x) { return x.key == 7; });
    // 99 is just a starting value for index, which is compared only if the key was found.
    EXPECT_EQ(array_find(a, &probe, by_key, &index), it != model.end());
    if (it != model.end()) {
        EXPECT_EQ(index, static_cast<uint64_t>(it - model.begin()));
    }
    // Keys stay at 51 or below (49 from the generator plus 2 in the group of three), so 1000
    // cannot be present.
    probe.key = 1000;
    EXPECT_FALSE(array_contains(a, &probe, by_key));
    array_sort(a, by_key);
    std::vector<Elem> sorted = contents(a);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const Elem &x, const Elem &y) { return x.key < y.key; }));
    // array_sort does not promise an order for equal keys, so the test asks for sorted keys and
    // the same set of elements, not one exact sequence.
    EXPECT_TRUE(std::is_permutation(sorted.begin(), sorted.end(), model.begin(), model.end()));
    EXPECT_TRUE(messages().empty());
    array_destroy(a);
}

TEST_F(Arrays, GrowthAndShrinkSequence) {
    array *a = array_create(sizeof(uint64_t));
    EXPECT_EQ(a->capacity, 1u);
    for (uint64_t i = 0; i < 1000; ++i) array_append(a, &i);
    // Doubling from 1 first reaches 1000 elements at 1024.
    EXPECT_EQ(a->capacity, 1024u);
    // Remove one at a time down to one element: the capacity halves at
    // 511, 255, ... and stays at 4 from length 3 on.
    std::vector<std::pair<uint64_t, uint64_t>> shrinks;  // (length, new capacity)
    uint64_t capacity = a->capacity;
    while (a->length > 1) {
        // Removing from the front shifts the rest down each time, so the last value appended, 999,
        // is the one left over.
        array_remove(a, 0);
        if (a->capacity != capacity) shrinks.emplace_back(a->length, a->capacity);
        capacity = a->capacity;
    }
    // At length 511 the need is below 1024 / 2 and capacity halves to 512; at 512 it was not. At
    // length 3 it goes from 8 to 4, and length 2 is not below 4 / 2, so it stays there.
    EXPECT_EQ(shrinks, (std::vector<std::pair<uint64_t, uint64_t>>{
                           {511, 512}, {255, 256}, {127, 128}, {63, 64}, {31, 32}, {15, 16},
                           {7, 8}, {3, 4}}));
    EXPECT_EQ(*static_cast<uint64_t *>(array_get(a, 0)), 999u);
    array_clear(a);  // the exact rule goes below
    EXPECT_EQ(a->capacity, 1u);
    array_destroy(a);

    array *m = array_create_with_minimum(4, 16);
    EXPECT_EQ(m->capacity, 16u);
    for (uint32_t i = 0; i < 100; ++i) array_append(m, &i);
    // Doubling starts from the minimum: 16, 32, 64, 128.
    EXPECT_EQ(m->capacity, 128u);
    array_clear(m);
    // Clearing stops at the minimum of 16, not at 1.
    EXPECT_EQ(m->capacity, 16u);
    EXPECT_EQ(m->length, 0u);
    // 56 is the size of the record with 8-byte alignment: five 8-byte fields, and two 4-byte magic
    // words each padded to 8.
    EXPECT_EQ(array_get_memory_size(m), 16u * 4 + 56);
    array_destroy(m);
}

TEST_F(Arrays, EdgeCasesAndMisuse) {
    array *a = array_create_with_length(sizeof(Elem), 2);
    EXPECT_EQ(contents(a), (std::vector<Elem>{{0, 0}, {0, 0}}));
    Elem x{1, 1};
    array_insert(a, 2, &x);  // at length: an append
    array_insert_gap(a, 3, 3);
    EXPECT_EQ(contents(a), (std::vector<Elem>{{0, 0}, {0, 0}, {1, 1}, {0, 0}, {0, 0}, {0, 0}}));
    // A value that lives inside the array survives the move.
    array_insert(a, 0, array_get(a, 2));
    // Element 0 is now the copy of x just inserted. Its address is inside the block that the
    // append may move.
    array_append(a, array_get(a, 0));
    EXPECT_EQ(*static_cast<Elem *>(array_first(a)), x);
    EXPECT_EQ(*static_cast<Elem *>(array_last(a)), x);

    // A start at the length with count 0 is valid and gives an empty array.
    array *empty = array_copy_range(a, array_get_length(a), 0);
    EXPECT_EQ(array_get_length(empty), 0u);
    array *part = array_copy_range(a, 2, 2);
    EXPECT_EQ(contents(part), (std::vector<Elem>{{0, 0}, {1, 1}}));
    // A copied range is sized exactly, whatever capacity its source has.
    EXPECT_EQ(part->capacity, 2u);

    // append_array: source first, then destination.
    array_append_array(part, empty);
    EXPECT_TRUE(array_is_equal(empty, part));
    array *dup = array_duplicate(a);
    EXPECT_TRUE(array_is_equal(dup, a));
    EXPECT_EQ(dup->capacity, a->capacity);
    array_assign(part, a);
    EXPECT_TRUE(array_is_equal(part, a));
    EXPECT_EQ(part->capacity, a->capacity);
    array *like = array_create_like(a);
    EXPECT_EQ(array_get_element_size(like), sizeof(Elem));
    // The first append fits the single slot the array starts with; the second needs the doubling
    // to 2.
    EXPECT_TRUE(array_try_append(like, &x));
    EXPECT_TRUE(array_try_append(like, &x));
    EXPECT_EQ(like->capacity, 2u);
    array *t = array_try_create_with_length(12, 5);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(array_get_length(t), 5u);

    // Everything so far was valid use. From here on the calls are misuse, except where a case is
    // marked or plainly valid, and the messages must come in call order.
    EXPECT_TRUE(messages().empty());
    uint64_t n = array_get_length(a);
    array_get(a, n);
    array_set(a, n, &x);
    array_set(a, 0, nullptr);
    array_insert(a, n + 1, &x);
    array_insert_gap(a, n + 1, 1);
    // Starts at the last element and asks for two, one more than there is.
    array_remove_range(a, n - 1, 2);
    array_remove_range(a, n + 5, 0);  // count 0 does nothing
    array *none = array_copy_range(a, n, 1);
    array_append_array(a, a);
    array_append_array(t, a);
    array_assign(a, a);
    // Clearing is valid and reports nothing; it prepares the empty array for array_last.
    array_clear(like);
    array_last(like);
    array *bad = array_create_with_minimum(4, 0);
    EXPECT_EQ(none, nullptr);
    std::string oob = "Out of bounds (" + std::to_string(n) + " >= " + std::to_string(n) + ").";
    // The texts are compared exactly: the range copy reports without a full stop, while array_get
    // alone adds the numbers.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{oob, "Out of bounds.", "Data pointer is NULL.",
                                        "Out of bounds.", "Out of bounds.", "Out of bounds.",
                                        "Out of bounds", "Attempt to add an array to itself.",
                                        "Arrays have different element sizes",
                                        "Source and destination must be different.",
                                        "Array is empty.", "Minimum array length check."}));
    // The refused calls must have left the length as it was.
    EXPECT_EQ(array_get_length(a), n);
    // none is left out because it is null, which array_destroy would report. bad is included,
    // since its minimum was corrected and the array created.
    for (array *p : {a, empty, part, dup, like, t, bad}) array_destroy(p);
}

TEST_F(Arrays, ShuffleIsFixedBySeed101) {
    // Golden permutations made with CPython: random.seed(101 << 32) (the key
    // words 0, 101), j = int(getrandbits(32) * 2**-32 * n), swap(i, j).
    struct Case {
        std::vector<uint32_t> expect;
    } cases[] = {{{9, 3, 0, 5, 2, 4, 7, 8, 6, 1}}, {{0, 1}}, {{2, 3, 0, 4, 1}}, {{0}}, {{}}};
    for (const Case &c : cases) {
        array *a = array_create(4);
        // Filling with 0 to n - 1 makes the shuffled contents the permutation itself. Lengths 0
        // and 1 return before a generator is set up.
        for (uint32_t i = 0; i < c.expect.size(); ++i) array_append(a, &i);
        array_shuffle(a);
        auto *p = static_cast<uint32_t *>(array_get_data(a));
        EXPECT_EQ(std::vector<uint32_t>(p, p + array_get_length(a)), c.expect);
        array_destroy(a);
    }
}

TEST_F(Arrays, MergeSortIsStable) {
    std::mt19937 rng(9);
    // The small counts cover the edges of the recursion: 0 and 1 return at once, 2 merges without
    // recursing, 3 splits into 1 and 2, and 4 into 2 and 2.
    for (uint64_t n : {0, 1, 2, 3, 4, 5, 17, 100, 1000}) {
        std::vector<Elem> v;
        // Seven keys give many ties, and the tag is the starting position, so swapped equal
        // elements show up in the comparison.
        for (uint32_t i = 0; i < n; ++i) v.push_back(Elem{static_cast<uint32_t>(rng() % 7), i});
        std::vector<Elem> model = v;
        std::stable_sort(model.begin(), model.end(),
                         [](const Elem &x, const Elem &y) { return x.key < y.key; });
        ml_merge_sort(n ? v.data() : nullptr, n, sizeof(Elem), by_key);
        EXPECT_EQ(v, model) << n;
    }
}

TEST_F(Arrays, PagedArrayKeepsAddresses) {
    // Four per page, so ten elements take three pages and the page table itself has to grow twice.
    array2 *p = array2_create(sizeof(uint64_t), 4);
    std::vector<uint64_t *> addresses;
    for (uint64_t i = 0; i < 10; ++i) {
        array2_append(p, &i);
        addresses.push_back(static_cast<uint64_t *>(array2_get(p, i)));
    }
    for (uint64_t i = 0; i < 10; ++i) {
        // Checked after all the appends: addresses handed out while there was one page must still
        // be right with three.
        EXPECT_EQ(array2_get(p, i), addresses[i]);
        EXPECT_EQ(*addresses[i], i);
    }
    EXPECT_EQ(p->capacity, 12u);
    EXPECT_EQ(array2_get_memory_size(p),
              array_get_memory_size(p->pages) + 12 * sizeof(uint64_t) + sizeof(array2));
    uint64_t v = 77;
    array2_set(p, 9, &v);
    // Read through the address saved earlier, which shows that array2_set writes in place.
    EXPECT_EQ(*addresses[9], 77u);

    // Shrinking to 0 keeps one page; growing inside it shows the old bytes,
    // added pages come zeroed.
    array2_set_length(p, 0);
    EXPECT_EQ(p->capacity, 4u);
    array2_set_length(p, 6);
    // Index 3 is in page 0, which survived the shrink with its bytes; index 4 is the first slot of
    // a newly added page.
    EXPECT_EQ(*static_cast<uint64_t *>(array2_get(p, 3)), 3u);
    EXPECT_EQ(*static_cast<uint64_t *>(array2_get(p, 4)), 0u);
    EXPECT_EQ(array2_get_length(p), 6u);
    EXPECT_EQ(p->capacity, 8u);

    EXPECT_TRUE(messages().empty());
    // Index 6 equals the length but is below the capacity of 8, so this shows that the bound is
    // the length.
    array2_get(p, 6);
    array2_set(p, 6, &v);
    array2_set(p, 0, nullptr);
    array2_append(p, nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Out of bounds (6 >= 6).", "Out of bounds.",
                                                    "Data pointer is NULL.", "NULL data."}));
    array2_destroy(p);
}

}  // namespace
