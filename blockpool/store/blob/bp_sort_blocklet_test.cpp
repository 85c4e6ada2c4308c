// Sort-blocklet records: the 32-byte layout and fill, the four orders as one
// table over the same records (each order's ties fall back to the input
// order), the refusal of arrays of another element size, and the batch size.
#include "blockpool/store/blob/bp_sort_blocklet.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/containers/array.h"
#include "common/runtime/test_capture.h"

namespace {

// Builds small sets of records with known fields, runs the sort and batch-size functions over them
// and compares the results with hand-worked expectations. The order test feeds one set of six rows
// to four sorts and turns each result into a word, so a wrong order shows as a wrong spelling. The
// refusal test counts the failure messages captured while sorting an array of a different element
// size.
class SortBlocklet : public test_capture::BankTest {};

TEST_F(SortBlocklet, RecordLayoutAndInit) {
    EXPECT_EQ(sizeof(bp_sort_blocklet_t), 32u);
    EXPECT_EQ(offsetof(bp_sort_blocklet_t, hash_key), 0u);
    EXPECT_EQ(offsetof(bp_sort_blocklet_t, cluster), 8u);
    EXPECT_EQ(offsetof(bp_sort_blocklet_t, header_position), 12u);
    EXPECT_EQ(offsetof(bp_sort_blocklet_t, first_occurrence), 16u);
    EXPECT_EQ(offsetof(bp_sort_blocklet_t, blocklet_index), 24u);
    bp_sort_blocklet_t r;
    // The fill pattern makes a field that init leaves alone show up as 0xEE bytes, so the zero
    // expected in first_occurrence proves that init writes it.
    memset(&r, 0xEE, sizeof(r));
    bp_sort_blocklet_init(&r, 7, 0xAABBCCDDEEFF0011ull, 3, 99);
    EXPECT_EQ(r.cluster, 7u);
    EXPECT_EQ(r.hash_key, 0xAABBCCDDEEFF0011ull);
    EXPECT_EQ(r.header_position, 3u);
    EXPECT_EQ(r.first_occurrence, 0u);
    EXPECT_EQ(r.blocklet_index, 99u);
}

// name: a letter per record, so an order reads as a word.
struct Row {
    char name;
    uint32_t position, cluster;
    uint64_t key, first, index;
};

TEST_F(SortBlocklet, OrdersTable) {
    // Position 5 is shared by a, c and d: cluster 1 puts c first, then key 20 puts d before a with
    // key 30. Ordered by index instead, the same three come out as d (1), c (3), a (4).
    const std::vector<Row> rows = {
        {'a', 5, 2, 30, 0, 4}, {'b', 1, 9, 10, 6, 0}, {'c', 5, 1, 50, 6, 3},
        {'d', 5, 2, 20, 2, 1}, {'e', 1, 9, 10, 9, 5}, {'f', 0, 0x80000000u, 0xF000000000000000ull, 1, 2},
    };
    struct Case {
        const char *name;
        void (*sort)(array *);
        std::string order;
    };
    const std::vector<Case> cases = {
        {"header position, cluster, hash key (b and e tie: input order)", bp_sort_blocklet_sort, "fbecda"},
        {"header position, blocklet index", bp_sort_blocklet_sort_by_header_position, "fbedca"},
        {"blocklet index", bp_sort_blocklet_sort_by_index, "bdfcae"},
        {"first occurrence descending (b and c tie: input order)", bp_sort_blocklet_sort_by_first_occurrence,
         "ebcdfa"},
    };
    for (const auto &c : cases) {
        array *a = array_create(sizeof(bp_sort_blocklet_t));
        for (const Row &row : rows) {
            bp_sort_blocklet_t r;
            bp_sort_blocklet_init(&r, row.cluster, row.key, row.position, row.index);
            // Set after init, which resets the first occurrence to 0.
            r.first_occurrence = row.first;
            array_append(a, &r);
        }
        c.sort(a);
        std::string got;
        for (uint64_t i = 0; i < array_get_length(a); i++) {
            auto *r = static_cast<bp_sort_blocklet_t *>(array_get(a, i));
            // A letter is added only when all five fields match a row, so a record whose fields
            // were mixed up in a sort leaves its letter out and the word comes up short.
            for (const Row &row : rows) {
                if (row.index == r->blocklet_index && row.key == r->hash_key && row.cluster == r->cluster &&
                    row.position == r->header_position && row.first == r->first_occurrence)
                    got += row.name;
            }
        }
        EXPECT_EQ(got, c.order) << c.name;
        array_destroy(a);
    }
}

TEST_F(SortBlocklet, OtherElementSizeIsRefused) {
    array *a = array_create(24);
    uint8_t zero[24] = {};
    array_append(a, zero);
    array_append(a, zero);
    test_capture::Capture capture;
    bp_sort_blocklet_sort(a);
    bp_sort_blocklet_sort_by_first_occurrence(a);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Invalid array size.", "Invalid array size."}));
    array_destroy(a);
}

TEST_F(SortBlocklet, BatchSizeTable) {
    struct Case {
        uint64_t count, memory, size;
    };
    // 16 / 32 is 0 and is raised to 1. 32 * 7 + 31 is 255 bytes, which still gives 7. A count of 0
    // gives 0, since the minimum with the count is taken last.
    const std::vector<Case> cases = {
        {10, 16, 1}, {10, 0, 1}, {10, 32 * 100, 10}, {100, 32 * 7, 7}, {100, 32 * 7 + 31, 7}, {0, 4096, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bp_sort_blocklet_batch_size(c.count, c.memory), c.size) << c.count << " " << c.memory;
    }
}

}  // namespace
