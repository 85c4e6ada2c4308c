// BLOB budget: allowance per window, charges inside and outside the mask,
// the written-cluster set and its limit, clipping, the mask's text forms and
// the assertions for misuse.
#include "blockpool/core/bp_blob_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

// Checks the budget's accounting by creating budgets with small known counts and comparing what is
// allowed, charged and reported. Most read tests go through drain, which spends an allowance until
// it is refused and returns the number spent. Some tests set the budget's fields directly to reach
// extremes that would take too many calls. Assertion failures are captured rather than fatal, so
// tests can compare their messages or require that there were none.
constexpr uint32_t R = BP_BLOB_BUDGET_CLUSTER_HEADER_READS;
constexpr uint32_t I = BP_BLOB_BUDGET_INDEX_BUCKET_READS;

class Budget : public test_capture::BankTest {};

// How many times the operation is allowed (and charged) before a refusal.
int64_t drain(bp_blob_budget_t *b, uint32_t op, int64_t cap = 1000) {
    // The cap ends the loop for an operation that is never refused, so a result equal to the cap
    // means no limit was met.
    int64_t n = 0;
    while (n < cap && bp_blob_budget_allows(b, op)) {
        bp_blob_budget_consume(b, op);
        n++;
    }
    return n;
}

std::string text(rope *r) {
    // The bytes are copied out before the rope is destroyed; the caller must not use the rope
    // afterwards.
    std::string s(rope_data(r), rope_length(r));
    rope_destroy(r);
    return s;
}

TEST_F(Budget, WindowsEarnReads) {
    bp_blob_budget_t *b = bp_blob_budget_create_with(1048576, 10, -1, 1u << R);
    EXPECT_EQ(drain(b, R), 10);
    // Bytes within the first window earn nothing more.
    bp_blob_budget_add_bytes(b, 1048576);
    // 1048576 bytes fill exactly one window, and that one was credited at creation.
    EXPECT_EQ(drain(b, R), 0);
    // One byte into the second window earns ten more; the third window's
    // bytes arrive in pieces and earn ten once.
    bp_blob_budget_add_bytes(b, 1);
    EXPECT_EQ(drain(b, R), 10);
    bp_blob_budget_add_bytes(b, 1000);
    bp_blob_budget_add_bytes(b, 1048576);
    // The total is now 1 + 1000 + 2 * 1048576 = 2098153 bytes: two full windows and 1001 bytes of
    // a third. The 1000 bytes alone stayed in the second window and earned nothing.
    EXPECT_EQ(drain(b, R), 10);
    EXPECT_EQ(b->windows_credited, 3u);
    // IndexBucketReads is outside the mask: always allowed, never charged.
    int64_t before = b->read_allowance;
    EXPECT_EQ(drain(b, I, 50), 50);
    EXPECT_EQ(b->read_allowance, before);
    bp_blob_budget_destroy(b);
    EXPECT_TRUE(test_capture::reports().empty());
}

// Covers which limit applies to an operation. An expected 1000 in the table is drain's default
// cap, so it stands for "never refused". The case with zero writes passes because a read costs 0
// writes and 0 >= 0 holds.
TEST_F(Budget, AllowanceRules) {
    struct Case {
        const char *name;
        int64_t reads, writes;
        uint64_t mask;
        uint32_t op;
        int64_t allowed;
    } cases[] = {
        {"no limits", -1, -1, 7, R, 1000},
        {"write count -1 lets every read test pass", 3, -1, 7, I, 3},
        {"reads shared by two operations", 4, -1, 5, R, 4},
        {"reads unlimited, writes exhausted: reads cost no write", -1, 0, 7, R, 1000},
        {"zero reads", 0, 5, 1, R, 0},
        {"operation outside the mask", 0, 0, 1u << R, I, 1000},
    };
    for (const auto &c : cases) {
        bp_blob_budget_t *b = bp_blob_budget_create_with(65536, c.reads, c.writes, c.mask);
        EXPECT_EQ(drain(b, c.op), c.allowed) << c.name;
        bp_blob_budget_destroy(b);
    }
    // Two read operations draw on one read allowance.
    bp_blob_budget_t *b = bp_blob_budget_create_with(65536, 4, -1, 5);
    // Mask 5 selects both read operations. Three header reads leave 4 - 3 = 1, which the bucket
    // read then takes.
    EXPECT_EQ(drain(b, R, 3), 3);
    EXPECT_EQ(drain(b, I), 1);
    bp_blob_budget_destroy(b);
    // A NULL budget allows everything and ignores charges.
    EXPECT_TRUE(bp_blob_budget_allows(nullptr, R));
    bp_blob_budget_consume(nullptr, I);
    bp_blob_budget_add_bytes(nullptr, 1);
    EXPECT_TRUE(bp_blob_budget_allows_header_write(nullptr, 9));
    bp_blob_budget_note_header_write(nullptr, 9);
    EXPECT_EQ(bp_blob_budget_get_written_cluster_count(nullptr), 0u);
    EXPECT_TRUE(test_capture::reports().empty());
}

// Mask 2 selects only header writes, and each window earns two of them.
TEST_F(Budget, HeaderWrites) {
    bp_blob_budget_t *b = bp_blob_budget_create_with(65536, -1, 2, 2);
    EXPECT_TRUE(bp_blob_budget_allows_header_write(b, 7));
    bp_blob_budget_note_header_write(b, 7);
    bp_blob_budget_note_header_write(b, 7);  // once per cluster
    // The second note for cluster 7 finds it in the set, so the allowance goes from 2 to 1 and not
    // to 0.
    EXPECT_EQ(b->write_allowance, 1);
    bp_blob_budget_note_header_write(b, 8);
    EXPECT_EQ(b->write_allowance, 0);
    // Writes exhausted: a cluster already written may be rewritten.
    EXPECT_FALSE(bp_blob_budget_allows_header_write(b, 9));
    EXPECT_TRUE(bp_blob_budget_allows_header_write(b, 7));
    EXPECT_EQ(bp_blob_budget_get_written_cluster_count(b), 2u);
    // The next window earns two writes.
    bp_blob_budget_add_bytes(b, 65537);
    // 65537 bytes reach into the second window, so the allowance rises from 0 to 2 and the new
    // cluster 9 is accepted.
    EXPECT_TRUE(bp_blob_budget_allows_header_write(b, 9));
    bp_blob_budget_destroy(b);
}

TEST_F(Budget, WrittenSetStopsAtLimit) {
    bp_blob_budget_t *b = bp_blob_budget_create_unlimited();
    // An unlimited budget has an empty mask and would charge nothing, so the header write bit is
    // set by hand.
    b->mask = 2;
    b->write_count = 0;
    b->write_allowance = 0;  // each charge shows as one below zero
    // Notes ten clusters more than the limit of 262144. Noting does not ask for allowance, so the
    // charges go on below zero and can be counted.
    for (uint32_t c = 1; c <= BP_BLOB_BUDGET_WRITTEN_LIMIT + 10; c++) bp_blob_budget_note_header_write(b, c);
    EXPECT_EQ(bp_blob_budget_get_written_cluster_count(b), BP_BLOB_BUDGET_WRITTEN_LIMIT);
    // The last ten clusters must leave no charge either: the allowance stops at -262144.
    EXPECT_EQ(b->write_allowance, -int64_t(BP_BLOB_BUDGET_WRITTEN_LIMIT));
    bp_blob_budget_destroy(b);
}

TEST_F(Budget, ClippedNotWrapped) {
    // Credits clip at the largest value...
    bp_blob_budget_t *b = bp_blob_budget_create_with(1, INT64_MAX / 2, INT64_MAX / 2, 7);
    bp_blob_budget_add_bytes(b, 100);
    // With a window of one byte, 100 bytes give 100 windows, 99 of them new. Adding 99 times
    // INT64_MAX / 2 to the starting allowance passes the largest value many times over.
    EXPECT_EQ(b->read_allowance, INT64_MAX);
    EXPECT_EQ(b->write_allowance, INT64_MAX);
    EXPECT_EQ(b->windows_credited, 100u);
    bp_blob_budget_destroy(b);
    // ...and charges at the smallest.
    b = bp_blob_budget_create_with(1, 0, -1, 1);
    b->read_allowance = INT64_MIN;
    // Consuming does not check the allowance, so the charge of 1 reaches the clipping at the
    // lowest value.
    bp_blob_budget_consume(b, R);
    EXPECT_EQ(b->read_allowance, INT64_MIN);
    bp_blob_budget_destroy(b);
}

TEST_F(Budget, FromSettings) {
    bp_settings_t *s = bp_settings_create();
    bp_blob_budget_t *b = bp_blob_budget_create(s);
    // These are the values a fresh settings object gives: no limits and an empty mask.
    EXPECT_EQ(b->window, 1048576u);
    EXPECT_EQ(b->read_count, -1);
    EXPECT_EQ(b->write_count, -1);
    EXPECT_EQ(b->mask, 0u);
    EXPECT_EQ(b->windows_credited, 1u);
    bp_blob_budget_destroy(b);
    bp_settings_set_integer(s, BP_SETTINGS_BLOB_BUDGET_OPERATIONS, 5);
    bp_settings_set_integer(s, BP_SETTINGS_BLOB_BUDGET_READ_COUNT, 2);
    b = bp_blob_budget_create(s);
    // Mask 5 includes bucket reads, and the first window's two reads are available at once. The
    // write count is still -1 and does not interfere.
    EXPECT_EQ(drain(b, I), 2);
    bp_blob_budget_destroy(b);
    bp_settings_destroy(s);
    b = bp_blob_budget_create_unlimited();
    EXPECT_EQ(b->window, 0x7FFFFFFFFFFFFFFFull);
    bp_blob_budget_destroy(b);
}

TEST_F(Budget, MaskTexts) {
    // 99 is no valid mask, so it shows whether the parser wrote to its output.
    uint64_t m = 99;
    ASSERT_EQ(bp_blob_budget_parse_mask("clusterheaderreads,IndexBucketReads", &m), nullptr);
    EXPECT_EQ(m, 5u);
    ASSERT_EQ(bp_blob_budget_parse_mask("DISABLED", &m), nullptr);
    EXPECT_EQ(m, 0u);
    ASSERT_EQ(bp_blob_budget_parse_mask(",,", &m), nullptr);
    // Empty items are skipped, so a text of commas alone is accepted and selects nothing.
    EXPECT_EQ(m, 0u);
    m = 99;
    ml_error_stack *e = bp_blob_budget_parse_mask("ClusterHeaderWrites,Bogus,AlsoBad", &m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_BAD_SETTINGS);
    // Parsing stops at the first unknown name; "AlsoBad" is not reported.
    EXPECT_STREQ(e->entries[e->count - 1], "\"Bogus\" is not the name of an operation which can be budgeted.");
    // The valid name before the bad one must not leak into the output.
    EXPECT_EQ(m, 99u);
    ml_error_stack_destroy(e);
    const char *expected[8] = {"Disabled",
                               "ClusterHeaderReads",
                               "ClusterHeaderWrites",
                               "ClusterHeaderReads,ClusterHeaderWrites",
                               "IndexBucketReads",
                               "ClusterHeaderReads,IndexBucketReads",
                               "ClusterHeaderWrites,IndexBucketReads",
                               "ClusterHeaderReads,ClusterHeaderWrites,IndexBucketReads"};
    // Each mask must give its expected text and parse back to the same number, which ties the name
    // order to the bit order.
    for (uint64_t mask = 0; mask < 8; mask++) {
        EXPECT_EQ(text(bp_blob_budget_mask_to_text(mask)), expected[mask]);
        ASSERT_EQ(bp_blob_budget_parse_mask(expected[mask], &m), nullptr);
        EXPECT_EQ(m, mask);
        EXPECT_EQ(bp_blob_budget_check_mask(mask), nullptr);
    }
    e = bp_blob_budget_check_mask(8);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_BAD_SETTINGS);
    EXPECT_STREQ(e->entries[e->count - 1], "The BLOB budget mask has invalid bits set.");
    ml_error_stack_destroy(e);
}

// Misuse must be reported and must leave the allowances alone. The expected messages are compared
// in the order of the calls.
TEST_F(Budget, MisuseIsReported) {
    bp_blob_budget_t *b = bp_blob_budget_create_with(65536, 1, 1, 7);
    EXPECT_FALSE(bp_blob_budget_allows(b, BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES));
    // 3 is the first number past the valid operations.
    bp_blob_budget_consume(b, 3);
    text(bp_blob_budget_mask_to_text(8));
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"This function is not for cluster header writes.",
                                        "Not a valid BLOB budget operation: 3.", "Invalid BLOB budget mask."}));
    // Nothing was charged by the refused calls.
    EXPECT_EQ(b->read_allowance, 1);
    EXPECT_EQ(b->write_allowance, 1);
    // Cleared so that the second comparison sees only the messages of the checks below.
    test_capture::reports().clear();
    uint32_t saved = b->magic2;
    b->magic2 = 0;
    bp_blob_budget_check(b);
    // The magic word is restored before the next steps, because destroying the budget checks it
    // again.
    b->magic2 = saved;
    bp_blob_budget_check(nullptr);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"BLOB Budget MAG2.", "BLOB Budget is NULL."}));
    bp_blob_budget_destroy(b);
}

}  // namespace
