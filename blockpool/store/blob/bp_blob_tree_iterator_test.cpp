// BLOB tree iterators over two real sub-trees holding T1, T3 and T2, T4:
// the merge order, one tag stored in both sub-trees in both directions, the
// mode filters (0, 2, 4, 5 with a deleted tag, 6), protection of returned
// tags, and the answers once a sub-tree leaves service (complete: 17 at
// once; available: the healthy instance, then 17), and a sub-tree that
// fails the load of a chosen instance (complete: its own error).
#include "blockpool/store/blob/bp_blob_tree_iterator.h"

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/disk/ml_strand_system.h"

namespace {

using blob_test::take;

class Iterator : public blob_test::TreeFixture {
protected:
    // Tag number of a tag made by tag_of, or -1.
    int number_of(const uint8_t *tag) {
        for (int n = 0; n < 9; n++)
            if (tag_of(n) == std::vector<uint8_t>(tag, tag + width)) return n;
        return -1;
    }
    // "tag@sub" of every BLOB the iterator returns until its end or an
    // error ("!code" appended).
    std::string walk(bp_blob_tree_iterator_t *it) {
        std::string out;
        for (;;) {
            bp_blob_t *b = nullptr;
            ml_error_stack *e = bp_blob_tree_iterator_next(it, log, &b);
            if (e != nullptr) {
                out += "!" + std::to_string(ml_error_stack_code(e));
                ml_error_stack_destroy(e);
                break;
            }
            if (b == nullptr) break;
            std::vector<uint8_t> t(width);
            bp_blob_get_tag(b, t.data());
            out += std::to_string(number_of(t.data())) + "@" + std::to_string(bp_blob_get_sub_tree_id(b)) + " ";
            bp_blob_destroy(b, log);
        }
        bp_blob_tree_iterator_destroy(it);
        return out;
    }
    // The same through headers only.
    std::string walk_headers(bp_blob_tree_iterator_t *it) {
        std::string out;
        for (;;) {
            bp_blob_header_t *h = nullptr;
            uint64_t address = 0;
            ml_error_stack *e = bp_blob_tree_iterator_next_header(it, log, &h, &address);
            if (e != nullptr) {
                out += "!" + std::to_string(ml_error_stack_code(e));
                ml_error_stack_destroy(e);
                break;
            }
            if (h == nullptr) break;
            EXPECT_NE(address, UINT64_MAX);
            out += std::to_string(number_of(h->tag)) + " ";
            bp_blob_header_destroy(h);
        }
        bp_blob_tree_iterator_destroy(it);
        return out;
    }
    void store_four() {
        ASSERT_EQ(store(1, 0, {{1, 10}}), "");
        ASSERT_EQ(store(3, 0, {{3, 10}}), "");
        ASSERT_EQ(store(2, 1, {{2, 10}}), "");
        ASSERT_EQ(store(4, 1, {{4, 10}}), "");
    }
    void out_of_service(uint32_t n) {
        bp_blob_tree_get_sub_tree(tree, n)->corruption_code = 333;
        bp_blob_tree_corruption_handler(tree, n, log);
    }
};

TEST_F(Iterator, MergesSubTreesInTagOrder) {
    store_four();
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_READ)), "1@0 2@1 3@0 4@1 ");
    std::vector<uint8_t> t2 = tag_of(2);
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_from_tag(tree, t2.data(), BP_BLOB_LOCK_UNLOCKED)), "2@1 3@0 4@1 ");
    EXPECT_EQ(walk_headers(bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED)), "1 2 3 4 ");
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
    EXPECT_EQ(bp_blob_tree_iterator_get_expected_count(it), 4);
    EXPECT_EQ(walk(it), "1@0 2@1 3@0 4@1 ");
    // A sub-tree added after the first step joins from the next step on.
    it = bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
    bp_blob_t *b = nullptr;
    ASSERT_EQ(take(bp_blob_tree_iterator_next(it, log, &b)), "");
    bp_blob_destroy(b, log);
    ASSERT_EQ(take(bp_blob_tree_add_sub_trees(tree, log, 3)), "");
    ASSERT_EQ(store(5, 2, {{5, 10}}), "");
    EXPECT_EQ(walk(it), "2@1 3@0 4@1 5@2 ");
}

// Tag 6 has two instances in sub-tree 0 (A, then C) and one in sub-tree 1
// (B): lower sub-tree first in both directions, each sub-tree in its own
// order.
TEST_F(Iterator, OneTagInBothSubTrees) {
    store_four();
    ASSERT_EQ(store(6, 0, {{10, 10}}), "");
    ASSERT_EQ(store(6, 1, {{11, 10}}), "");
    ASSERT_EQ(store(6, 0, {{12, 10}}), "");
    std::vector<uint8_t> t = tag_of(6);
    auto seeds = [&](uint32_t direction) {
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_tag(tree, t.data(), BP_BLOB_LOCK_WRITE, direction);
        std::string out;
        for (;;) {
            bp_blob_t *b = nullptr;
            EXPECT_EQ(take(bp_blob_tree_iterator_next(it, log, &b)), "");
            if (b == nullptr) break;
            // The returned tag is write-locked until the BLOB goes.
            EXPECT_FALSE(bp_blob_tree_try_lock_tag(tree, t.data(), BP_BLOB_LOCK_READ));
            out += std::to_string(bp_blob_get_sub_tree_id(b)) + ":" + std::to_string(bp_blob_get_sequence_number(b)) +
                   " ";
            bp_blob_destroy(b, log);
        }
        bp_blob_tree_iterator_destroy(it);
        return out;
    };
    std::string up = seeds(BP_BLOB_ITERATOR_ASCENDING), down = seeds(BP_BLOB_ITERATOR_DESCENDING);
    // Sequence numbers grow with each store: A < B < C.
    uint64_t a = 0, c = 0, bseq = 0;
    ASSERT_EQ(sscanf(up.c_str(), "0:%lu 0:%lu 1:%lu", &a, &c, &bseq), 3) << up;
    EXPECT_LT(a, bseq);
    EXPECT_LT(bseq, c);
    EXPECT_EQ(down, "0:" + std::to_string(c) + " 0:" + std::to_string(a) + " 1:" + std::to_string(bseq) + " ");
    EXPECT_TRUE(bp_blob_tree_try_lock_tag(tree, t.data(), BP_BLOB_LOCK_DELETE));
    bp_blob_tree_unlock_tag(tree, t.data(), BP_BLOB_LOCK_DELETE);
    // Distinct: tag 6 once.
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_mode_4(tree, nullptr, BP_BLOB_LOCK_READ)), "1@0 2@1 3@0 4@1 6@0 ");
}

// Mode filters: unreferenced instances, cancelled ones under the zero
// tag, flagged ones, and a list naming a tag that is not stored.
TEST_F(Iterator, ModeFilters) {
    store_four();
    ASSERT_EQ(store(5, 1, {{5, 10}}, false, nullptr, 0), "");
    bp_blob_t *b = nullptr;
    ASSERT_EQ(find(3, &b), 0);
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    ASSERT_EQ(take(bp_blob_write(b, log)), "");
    bp_blob_destroy(b, log);
    bp_blob_t *cancelled = bp_blob_create_new(settings, statistics, log, tree->space,
                                              bp_blob_tree_get_sub_tree(tree, 1), 8, false);
    std::vector<uint8_t> h(8, 9);
    ASSERT_EQ(take(bp_blob_append_blocklet(cancelled, log, 0, 109, 0, h.data(), 8, 10, 10, 0x2)), "");
    bp_blob_set_flag(cancelled, log, BP_BLOB_FLAG_CANCELLED, true);
    ASSERT_EQ(take(bp_blob_write(cancelled, log)), "");
    bp_blob_destroy(cancelled, log);

    EXPECT_EQ(walk(bp_blob_tree_iterator_create_from_tag_instances(tree, nullptr, BP_BLOB_LOCK_UNLOCKED)), "5@1 ");
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_cancelled(tree, BP_BLOB_LOCK_UNLOCKED);
    bp_blob_header_t *header = nullptr;
    ASSERT_EQ(take(bp_blob_tree_iterator_next_header(it, log, &header, nullptr)), "");
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(bp_blob_header_test_flag(header, BP_BLOB_FLAG_CANCELLED));
    bp_blob_header_destroy(header);
    ASSERT_EQ(take(bp_blob_tree_iterator_next_header(it, log, &header, nullptr)), "");
    EXPECT_EQ(header, nullptr);
    bp_blob_tree_iterator_destroy(it);
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_flagged(tree, nullptr, BP_BLOB_LOCK_UNLOCKED,
                                                        BP_BLOB_FLAG_POSSIBLY_CORRUPT, true)),
              "3@0 ");
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_flagged(tree, nullptr, BP_BLOB_LOCK_UNLOCKED,
                                                        BP_BLOB_FLAG_POSSIBLY_CORRUPT, false)),
              "-1@1 1@0 2@1 4@1 ");  // the cancelled instance (zero tag, -1) is live and unflagged

    std::vector<std::string> list;
    for (int n : {1, 7, 4}) {
        std::vector<uint8_t> t = tag_of(n);
        list.emplace_back(t.begin(), t.end());
    }
    it = bp_blob_tree_iterator_create(tree, nullptr, BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_MODE_LIST,
                                      BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE, list, 0, false);
    EXPECT_EQ(bp_blob_tree_iterator_get_expected_count(it), 3);
    clear_lines();
    EXPECT_EQ(walk(it), "1@0 4@1 ");
    EXPECT_TRUE(logged("BLOB tree list iterator skipped missing BLOB: "));
    // Without journals the list falls back to one instance per tag.
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_list(tree, nullptr, nullptr, BP_BLOB_LOCK_UNLOCKED)),
              "1@0 2@1 3@0 4@1 ");
}

TEST_F(Iterator, SubTreeLeavingService) {
    store_four();
    ASSERT_EQ(store(6, 0, {{10, 10}}), "");
    ASSERT_EQ(store(6, 1, {{11, 10}}), "");
    // A complete iterator started before the corruption answers 17 next.
    bp_blob_tree_iterator_t *complete = bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
    bp_blob_t *b = nullptr;
    ASSERT_EQ(take(bp_blob_tree_iterator_next(complete, log, &b)), "");
    bp_blob_destroy(b, log);
    out_of_service(1);
    EXPECT_EQ(take(bp_blob_tree_iterator_next(complete, log, &b)), "17: BLOB tree is temporarily unavailable.");
    EXPECT_EQ(b, nullptr);
    bp_blob_tree_iterator_destroy(complete);
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED)), "!17");
    // An available iterator returns the healthy instance, then 17.
    std::vector<uint8_t> t = tag_of(6);
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_tag_available(tree, t.data(), BP_BLOB_LOCK_READ,
                                                              BP_BLOB_ITERATOR_ASCENDING)),
              "6@0 !17");
    EXPECT_EQ(walk(bp_blob_tree_iterator_create_unreferenced(tree, nullptr, BP_BLOB_LOCK_UNLOCKED)), "!17");
    // Every reference was given back.
    EXPECT_TRUE(bp_blob_tree_try_lock_tag(tree, t.data(), BP_BLOB_LOCK_DELETE));
    bp_blob_tree_unlock_tag(tree, t.data(), BP_BLOB_LOCK_DELETE);
    bp_blob_tree_get_sub_tree(tree, 1)->corruption_code = 0;
}

// Sub-tree 1's files closed and reopened between the choice of its
// instance and the load: its walk is stale from then on.
void reopen_files_of_sub_tree_1(bp_blob_tree_t *tree, uint32_t sub_tree) {
    if (sub_tree != 1) return;
    bp_blob_tree_iterator_set_load_hook(nullptr);
    ml_strand_system *s = bp_blob_tree_get_sub_tree(tree, 1)->strands;
    ml_error_stack *e = ml_strand_system_close_files(s, nullptr);
    if (e == nullptr) e = ml_strand_system_reopen_files(s, nullptr, nullptr);
    EXPECT_EQ(take(e), "");
}

TEST_F(Iterator, LoadFailingWithSeventeen) {
    store_four();
    struct Case {
        uint32_t completeness;
        const char *walk;   // headers returned, then "!code"
        const char *error;  // the error's newest entry
    };
    // Complete: the sub-tree's own error at once. Available: the other
    // sub-tree's instances, then the tree's 17 at the end.
    const Case cases[] = {
        {BP_BLOB_ITERATOR_COMPLETE, "1 !17", "17: Strand iterator is stale. Internal reference #D2A8EAC6."},
        {BP_BLOB_ITERATOR_AVAILABLE, "1 3 !17", "17: BLOB tree is temporarily unavailable."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.completeness);
        bp_blob_tree_iterator_t *it =
            bp_blob_tree_iterator_create(tree, nullptr, BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_MODE_FROM_TAG,
                                         BP_BLOB_ITERATOR_ASCENDING, c.completeness, {}, 0, false);
        std::string out, error;
        bp_blob_tree_iterator_set_load_hook(reopen_files_of_sub_tree_1);
        for (;;) {
            bp_blob_header_t *h = nullptr;
            ml_error_stack *e = bp_blob_tree_iterator_next_header(it, log, &h, nullptr);
            if (e != nullptr) {
                out += "!" + std::to_string(ml_error_stack_code(e));
                error = take(e);
                break;
            }
            if (h == nullptr) break;
            out += std::to_string(number_of(h->tag)) + " ";
            bp_blob_header_destroy(h);
        }
        bp_blob_tree_iterator_set_load_hook(nullptr);
        bp_blob_tree_iterator_destroy(it);
        EXPECT_EQ(out, c.walk);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(bp_blob_tree_get_sub_tree(tree, 1)->corruption_code, 0u);
    }
}

}  // namespace
