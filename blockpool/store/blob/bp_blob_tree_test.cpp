// BLOB tree over two real sub-trees: the store-matching table (equal rows,
// same shape with other rows, another length, sequence tags), find, query
// and delete across sub-trees, deletes refused while a sub-tree is out of
// service, and the sub-tree count bounded by the maximum.
#include "blockpool/store/blob/bp_blob_tree.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/store/blob/bp_blob_tree_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_thread.h"

namespace {

using blob_test::take;

constexpr uint32_t STAT_BLOB_HASH_COLLISION_COUNT = 72;

using Tree = blob_test::TreeFixture;


// Each case stores a first BLOB of tag 1 in sub-tree 1, then a second one
// through the tree, and reads the outcome back after a reopen.
TEST_F(Tree, StoreMatching) {
    struct Case {
        const char *name;
        // Rows as (hash seed, length). The fixture appends them at running offsets, fills an
        // 8-byte hash with the seed and passes 100 + seed beside it, so seeds 2 and 3 differ in
        // the hash and in 102 against 103 while offsets and lengths stay equal.
        std::vector<std::pair<int, uint32_t>> second;
        // Asks the store to compare the data of two BLOBs that agree in shape but not in rows;
        // data_equal is then the answer the comparison double gives.
        bool check;
        bool data_equal;
        std::string error;
        std::string after;  // query of tag 1
        // Number of BLOBs in the whole tree after both stores: 1 when the second was merged or
        // refused, 2 when it was kept beside the first.
        uint64_t instances;
        int64_t collisions;
        int32_t compare_error = 0;  // returned by the data comparison
    };
    const std::vector<std::pair<int, uint32_t>> first = {{1, 4096}, {2, 4096}};
    // In the row without check, data_equal is false and yet a further instance is expected, so the
    // comparison must not decide the outcome unless it was asked for. A difference in length or
    // blocklet count is a collision even without check.
    const std::vector<Case> cases = {
        {"equal rows add references", first, false, false, "", "1/2", 1, 0},
        {"same shape, other rows: a further instance", {{1, 4096}, {3, 4096}}, false, false, "", "1/2", 2, 0},
        {"other rows, data compared equal", {{1, 4096}, {3, 4096}}, true, true, "", "1/2", 2, 0},
        {"other rows, data differs: collision", {{1, 4096}, {3, 4096}}, true, false,
         "12: BLOB hash collision.", "1/1", 1, 1},
        {"data comparison meets 17: a further instance", {{1, 4096}, {3, 4096}}, true, false, "", "1/2", 2, 0,
         BP_ERROR_AGAIN},
        {"another length: collision", {{1, 4096}, {2, 100}}, false, false, "12: BLOB hash collision.", "1/1", 1, 1},
        {"another blocklet count: collision", {{1, 4096}}, false, false, "12: BLOB hash collision.", "1/1", 1, 1},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A tree, states and statistics of its own for each case, so the instance and collision
        // counts start from zero; the lines logged while making it are dropped before the stores.
        make("case" + std::to_string(number++));
        clear_lines();
        ASSERT_EQ(store(1, 1, first), "");
        // The callback is a plain function pointer and cannot capture, so the current case travels
        // through the context pointer.
        struct Access {
            static ml_error_stack *compare(void *context, const bp_blob_blocklet_t *, const bp_blob_blocklet_t *,
                                           ml_log *, bool *equal) {
                const Case *c = static_cast<const Case *>(context);
                *equal = c->data_equal;
                // The comparison itself fails here, which is different from finding unequal data:
                // the store is expected to succeed and keep a further instance, with no collision
                // counted.
                if (c->compare_error != 0) return ml_error_stack_create(c->compare_error, "Sub-tree left service.");
                return nullptr;
            }
        };
        bp_blob_tree_cluster_access_t access{Access::compare, const_cast<Case *>(&c)};
        // The second BLOB is built for sub-tree 0 while the first sits in sub-tree 1, so the place
        // where the tag is found afterwards tells a merge from a new instance.
        EXPECT_EQ(store(1, 0, c.second, c.check, &access), c.error);
        // The checks below read what was persisted. The statistics object outlives a reopen, since
        // make() alone replaces it, so the collision count is still there.
        reopen();
        EXPECT_EQ(query(1), c.after);
        EXPECT_EQ(bp_blob_tree_get_blob_count(tree), c.instances);
        EXPECT_EQ(bp_statistics_get(statistics, STAT_BLOB_HASH_COLLISION_COUNT), c.collisions);
        // Two instances alone do not imply this message: when the comparison returned an error,
        // the further instance is stored without it.
        EXPECT_EQ(logged("no BLOB with a matching blocklet list"), c.instances == 2 && c.compare_error == 0);
        // The matched instance gained the blocklet reference too; a further
        // instance in sub-tree 0 is the one found first.
        bp_blob_t *b = nullptr;
        ASSERT_EQ(find(1, &b), c.instances == 2 ? 0 : 1);
        // A query result of 1/2 arises in two ways. Equal rows leave one instance whose blocklets
        // are referenced twice; other rows leave two instances with one reference each, which the
        // query adds up to 2 while the blocklet count of either stays 1. A collision leaves 1/1
        // and a blocklet count of 1.
        EXPECT_EQ(bp_blob_get_blocklet_reference_count(b), c.after == "1/2" && c.instances == 1 ? 2u : 1u);
        bp_blob_destroy(b, log);
    }
}

TEST_F(Tree, SequenceTagStoredTwiceIsATagCollision) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 2);
    reopen();
    ASSERT_EQ(store(4, 0, {{1, 10}}), "");
    // The same rows would be merged as a match under the setting StoreMatching runs with. Here
    // they are refused, although the first BLOB is in the other sub-tree, and the count stays at
    // one.
    EXPECT_EQ(store(4, 1, {{1, 10}}), "10000: BLOB tag collision.");
    EXPECT_EQ(bp_blob_tree_get_blob_count(tree), 1u);
}

TEST_F(Tree, QuerySumsReferencesUpToTheTenureThreshold) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD, 6);
    reopen();
    // The last argument sets the reference counts before the store: 3 in sub-tree 0 and 5 in
    // sub-tree 1.
    ASSERT_EQ(store(2, 0, {{1, 10}}, false, nullptr, 3), "");
    ASSERT_EQ(store(2, 1, {{2, 10}}, false, nullptr, 5), "");  // same shape, other rows
    EXPECT_EQ(bp_blob_tree_get_blob_count(tree), 2u);
    // 3 + 5 = 8 passes the threshold of 6, and the sum is reported as 6. Neither 3 nor 5 reaches 6
    // alone, so the order in which the sub-trees are visited does not matter. The leading 1 is the
    // found flag, which stays 1 for two instances.
    EXPECT_EQ(query(2), "1/6");
    // Changed without a reopen: the query must pick up the threshold from the settings of the open
    // tree, and the full sum of 8 then shows.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD, 100);
    EXPECT_EQ(query(2), "1/8");
}

TEST_F(Tree, FindAndDeleteAcrossSubTrees) {
    ASSERT_EQ(store(5, 1, {{1, 10}}), "");
    ASSERT_EQ(store(6, 0, {{2, 10}}), "");
    EXPECT_EQ(find(5), 1);
    EXPECT_EQ(find(6), 0);
    EXPECT_EQ(find(7), -1);
    bp_blob_t *b = nullptr;
    // With an output pointer, find() hands the BLOB over to the caller, who has to destroy it;
    // without one it destroys the BLOB itself.
    ASSERT_EQ(find(5, &b), 1);
    EXPECT_EQ(take(bp_blob_tree_delete_blob(tree, b, log)), "");
    // Deleting removes the stored BLOB, not the object in memory, which the caller still owns and
    // must destroy.
    bp_blob_destroy(b, log);
    reopen();
    EXPECT_EQ(find(5), -1);
    EXPECT_EQ(query(5), "0/0");
    EXPECT_EQ(find(6), 0);
    // The outputs start at values the call must change (sub-tree 9, skipped true), so the checks
    // below cannot pass on leftovers.
    uint32_t sub = 9;
    bp_blob_header_t *h = nullptr;
    bool skipped = true;
    std::vector<uint8_t> t = tag_of(6);
    ASSERT_EQ(take(bp_blob_tree_find_header(tree, t.data(), false, bp_blob_tree_completeness::complete, log,
                                            &skipped, &sub, &h)),
              "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sub, 0u);
    EXPECT_FALSE(skipped);
    bp_blob_header_destroy(h);

    // By address: the instance in its own sub-tree only.
    ASSERT_EQ(find(6, &b), 0);
    // The address is copied out before the BLOB object goes away; the lookups below work from the
    // tag and this number.
    uint64_t address = bp_blob_get_disk_address(b);
    bp_blob_destroy(b, log);
    bp_blob_t *at = nullptr;
    EXPECT_EQ(take(bp_blob_tree_find_blob_at_address(tree, t.data(), address, 0, BP_BLOB_LOCK_READ, log, &at)), "");
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(bp_blob_get_disk_address(at), address);
    bp_blob_destroy(at, log);
    // The address is right but the sub-tree is not. The pointer still holds the BLOB destroyed
    // above, so the null check below also shows that a failed lookup clears its output.
    std::string missing =
        take(bp_blob_tree_find_blob_at_address(tree, t.data(), address, 1, BP_BLOB_LOCK_READ, log, &at));
    EXPECT_EQ(missing.substr(0, 8), "5: BLOB ");
    EXPECT_EQ(at, nullptr);
    // The tree has sub-trees 0 and 1, so 2 is the first number out of range; this is a different
    // error from a BLOB that is not found.
    EXPECT_EQ(take(bp_blob_tree_find_blob_at_address(tree, t.data(), address, 2, BP_BLOB_LOCK_READ, log, &at)),
              "1: Missing BLOB sub-tree. Internal reference #47796058");
    // Every reference was given back: the tag can be locked for deletion.
    EXPECT_TRUE(bp_blob_tree_try_lock_tag(tree, t.data(), BP_BLOB_LOCK_DELETE));
    // This lock was taken on the tag directly, with no BLOB object to release it, so it is given
    // back by hand.
    bp_blob_tree_unlock_tag(tree, t.data(), BP_BLOB_LOCK_DELETE);
}

// Sub-tree 0 (holding tag 6) leaves service; tag 5 lives in sub-tree 1.
TEST_F(Tree, SubTreeOutOfService) {
    ASSERT_EQ(store(5, 1, {{1, 10}}), "");
    ASSERT_EQ(store(6, 0, {{2, 10}}), "");
    bp_blob_t *b = nullptr;
    // Looked up while both sub-trees are in service, so that the delete below is refused by the
    // tree's state and not by a failing find.
    ASSERT_EQ(find(5, &b), 1);
    // Setting the code marks the sub-tree; the handler call then makes the tree take notice,
    // lowering the available count from 2 to 1 and raising the epoch from 0 to 1.
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, log);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 1u);
    EXPECT_EQ(bp_blob_tree_get_corruption_epoch(tree), 1);
    EXPECT_TRUE(bp_blob_tree_has_unavailable_sub_trees(tree));
    // Refused even though sub-tree 1, which holds this BLOB, is still in service. The object
    // remains the caller's to destroy after the refusal.
    EXPECT_EQ(take(bp_blob_tree_delete_blob(tree, b, log)), "17: BLOB tree out of service.");
    bp_blob_destroy(b, log);

    struct Case {
        int tag;
        bp_blob_tree_completeness completeness;
        std::string error;
        int sub;
    };
    // With available, a tag found in a working sub-tree is returned, but a miss is reported as 17,
    // because the tag may be in the sub-tree that is out. With complete, the lookup fails even for
    // tag 5, which could have been found.
    const Case cases[] = {
        {5, bp_blob_tree_completeness::available, "", 1},
        {6, bp_blob_tree_completeness::available, "17: BLOB tree is temporarily unavailable.", -1},
        {5, bp_blob_tree_completeness::complete, "17: BLOB tree is temporarily unavailable.", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        std::vector<uint8_t> t = tag_of(c.tag);
        bool skipped = true;
        bp_blob_t *found = nullptr;
        EXPECT_EQ(take(bp_blob_tree_find_blob(tree, t.data(), BP_BLOB_LOCK_READ, false, c.completeness, log, &skipped,
                                              &found)),
                  c.error);
        EXPECT_EQ(found == nullptr ? -1 : int(bp_blob_get_sub_tree_id(found)), c.sub);
        EXPECT_FALSE(skipped);
        if (found != nullptr) bp_blob_destroy(found, log);
    }
    // New BLOBs go to the sub-tree still in service; a store there matches
    // what the healthy sub-trees hold.
    bp_blob_t *fresh = nullptr;
    ASSERT_EQ(take(bp_blob_tree_new_blob(tree, log, 8, false, &fresh)), "");
    EXPECT_EQ(bp_blob_get_sub_tree_id(fresh), 1u);
    bp_blob_destroy(fresh, log);
    // Tag 6 already has an instance in sub-tree 0, which cannot be consulted now; the store goes
    // ahead without it and reports no error.
    EXPECT_EQ(store(6, 1, {{2, 10}}), "");
    // With the last sub-tree gone there is nowhere to place a new BLOB: the call fails and sets
    // the output to null, replacing the stale pointer from the earlier success.
    bp_blob_tree_get_sub_tree(tree, 1)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 1, log);
    EXPECT_EQ(take(bp_blob_tree_new_blob(tree, log, 8, false, &fresh)), "17: BLOB tree out of service.");
    EXPECT_EQ(fresh, nullptr);
}

// Maintenance asks every sub-tree; one out of service makes the walk
// report 17 while the healthy one still answers.
TEST_F(Tree, MaintenanceOverAllSubTrees) {
    ASSERT_EQ(store(5, 1, {{1, 10}}), "");
    ASSERT_EQ(store(6, 0, {{2, 10}}), "");
    ASSERT_EQ(store(7, 0, {{3, 10}}), "");
    EXPECT_EQ(bp_blob_tree_get_blob_count(tree), 3u);
    EXPECT_EQ(take(bp_blob_tree_flush(tree, log, true)), "");
    EXPECT_EQ(take(bp_blob_tree_verify(tree, false, log)), "");
    EXPECT_EQ(take(bp_blob_tree_empty_caches(tree, log)), "");
    // The total must exceed the size of sub-tree 1 alone, which shows that sub-tree 0 is counted
    // as well.
    uint64_t size = 0, one = 0;
    EXPECT_EQ(take(bp_blob_tree_get_disk_size(tree, &size)), "");
    EXPECT_EQ(take(bp_blob_bplus_tree_get_size(bp_blob_tree_get_sub_tree(tree, 1), &one)), "");
    EXPECT_GT(one, 0u);
    EXPECT_GT(size, one);
    bp_blob_tree_info_t info;
    bp_blob_tree_get_info(tree, &info);
    EXPECT_EQ(info.open, 1);
    EXPECT_EQ(info.slots, 2u);
    EXPECT_EQ(info.reported, 2u);
    EXPECT_EQ(info.complete_reports, 2u);
    EXPECT_EQ(info.complete, 1);
    EXPECT_EQ(info.corruption_epoch, 0);

    // From here verify meets one sub-tree out of service. The message has to name sub-tree 0 and
    // not sub-tree 1, and the info drops to incomplete with an epoch of 1.
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, log);
    clear_lines();
    EXPECT_EQ(take(bp_blob_tree_verify(tree, true, log)).substr(0, 3), "17:");
    EXPECT_TRUE(logged("BLOB tree is unable to verify sub-tree 0x00000000."));
    EXPECT_FALSE(logged("unable to verify sub-tree 0x00000001"));
    bp_blob_tree_get_info(tree, &info);
    EXPECT_EQ(info.complete, 0);
    EXPECT_EQ(info.corruption_epoch, 1);
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 0;
}

TEST_F(Tree, AddSubTreesStopsAtTheMaximum) {
    // The fixture sets the maximum to 3 and the tree starts with 2, so one of the 7 requested is
    // added. Hitting the limit is logged and is not an error.
    EXPECT_EQ(take(bp_blob_tree_add_sub_trees(tree, log, 7)), "");
    EXPECT_EQ(bp_blob_tree_get_sub_tree_count(tree), 3u);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 3u);
    EXPECT_TRUE(logged("reached the maximum allowable number of sub-trees (3)"));
    reopen();
    EXPECT_EQ(bp_blob_tree_get_sub_tree_count(tree), 3u);
    // A maximum below the 3 existing sub-trees makes the open fail instead of dropping one.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 2);
    bp_blob_tree_shutdown(tree);
    // Cleared because reopen() and TearDown() both shut down whatever this pointer holds.
    tree = nullptr;
    EXPECT_EQ(take(bp_blob_tree_open(&tree, nullptr, false, log, dir.c_str(), settings, statistics, states, 8)),
              "6: BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
    // The limit is raised back before the reopen, which would otherwise be refused in the same
    // way.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 3);
    reopen();
}

// The single-directory layout (the strand files directly in the BLOB
// directory, no sub-tree counted) and each state an upgrade can be cut
// short in: the next open completes it and the stored BLOB is found in
// sub-tree 0; sub-tree 0 beside the temporary directory is refused.
TEST_F(Tree, SingleDirectoryUpgrade) {
    namespace fs = std::filesystem;
    // The flags replay the upgrade's directory steps in order, each one building on those before
    // it; the last flag adds a temporary directory that should be gone by then.
    struct Case {
        const char *name;
        bool first_rename;   // BLOB directory moved to the temporary name
        bool recreated;      // and the BLOB directory made again
        bool second_rename;  // and the temporary directory moved to sub-tree 0
        bool stray_temporary;
        std::string error;
    };
    const Case cases[] = {
        {"not started", false, false, false, false, ""},
        {"after the first rename", true, false, false, false, ""},
        {"after the directory creation", true, true, false, false, ""},
        {"after the second rename", true, true, true, false, ""},
        {"sub-tree 0 beside the temporary directory", true, true, true, true,
         "6: BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to prevent possible data "
         "loss."},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "old" + std::to_string(number++);
        make(name, 1);
        ASSERT_EQ(store(5, 0, {{1, 10}}), "");
        bp_blob_tree_shutdown(tree);
        tree = nullptr;
        std::string base = tmp.dir + "/" + name, temporary = base + "_tmp";
        // Turns the new layout into the old one. The sub-tree directory is moved aside first
        // because it lies inside the directory whose name it is to take; remove() accepts an empty
        // directory only, so it also proves that nothing else was left there.
        fs::rename(base + "/00000000", tmp.dir + "/moving");
        fs::remove(base);
        fs::rename(tmp.dir + "/moving", base);
        // A count of zero, together with strand files directly in the directory, is what the
        // single-directory layout looks like to the open.
        bp_states_set(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 0);
        if (c.first_rename) fs::rename(base, temporary);
        if (c.recreated) fs::create_directory(base);
        if (c.second_rename) fs::rename(temporary, base + "/00000000");
        if (c.stray_temporary) fs::create_directory(temporary);
        clear_lines();
        std::string error =
            take(bp_blob_tree_open(&tree, nullptr, false, log, dir.c_str(), settings, statistics, states, 8));
        EXPECT_EQ(error, c.error);
        // A refused upgrade must leave things as they were: the count stays 0 and the temporary
        // directory is kept.
        if (!c.error.empty()) {
            EXPECT_EQ(bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 0);
            EXPECT_TRUE(fs::exists(temporary));
            continue;
        }
        ASSERT_EQ(take(bp_blob_tree_start(tree)), "");
        EXPECT_EQ(bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
        EXPECT_EQ(bp_blob_tree_get_sub_tree_count(tree), 1u);
        EXPECT_FALSE(fs::exists(temporary));
        // The message marks the resumption of an interrupted upgrade, so it is absent when no
        // directory had been moved yet.
        EXPECT_EQ(logged("BLOB tree upgrade continuing."), c.first_rename);
        EXPECT_EQ(find(5), 0);
    }
}

// A child stores tag 4 in sub-tree 1 (rows A), stores A again (a match:
// the stored instance gains a reference), stores B of the same shape (a
// further instance in sub-tree 0) and deletes the instance found first,
// killed before every file operation and through every tearable write.
// After reopen, start and repair of what is out of service, the tag holds
// A with 1 or 2 references and at most B with 1, as far as the child got.
TEST_F(Tree, CrashDuringStoreMatchAndDelete) {
    namespace fs = std::filesystem;
    disk_test::TempDir memory(true);
    // The fixture's tree is closed before dir is pointed at the new location, because the child
    // opens a tree of its own there.
    bp_blob_tree_shutdown(tree);
    tree = nullptr;
    dir = memory.dir + "/blobs/";
    // Does the work of the fixture's build() without log, statistics or test expectations, since
    // it runs in the child. The child reports failures by exit code: 6 for open or start, 7 for
    // building, 8 for a store, 9 for find or delete.
    auto blob_of = [&](uint32_t sub, int seed) {
        bp_blob_t *b = bp_blob_create_new(settings, nullptr, nullptr, tree->space,
                                          bp_blob_tree_get_sub_tree(tree, sub), 8, false);
        for (int n = 0; n < 2; n++) {
            // Seed 10 gives rows 10 and 11, seed 20 gives 20 and 21, each 4096 long at offsets 0
            // and 4096, so A and B agree in shape and differ in rows.
            std::vector<uint8_t> h(8, uint8_t(seed + n));
            if (bp_blob_append_blocklet(b, nullptr, uint64_t(n) * 4096, uint32_t(100 + seed + n), 0, h.data(), 8,
                                        4096, 4096, 0x2) != nullptr)
                _exit(7);
        }
        std::vector<uint8_t> t = tag_of(4);
        bp_blob_set_tag(b, t.data());
        bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_PARTIAL, false);
        return b;
    };
    auto work = [&](const disk_test::Report &report) {
        if (bp_blob_tree_open(&tree, nullptr, false, nullptr, dir.c_str(), settings, nullptr, states, 8) != nullptr ||
            bp_blob_tree_start(tree) != nullptr)
            _exit(6);
        // Pairs of sub-tree and seed. The second step offers A in sub-tree 0, yet it has to match
        // the instance in sub-tree 1 and create nothing in sub-tree 0.
        const std::pair<uint32_t, int> steps[] = {{1, 10}, {0, 10}, {0, 20}};
        for (auto [sub, seed] : steps) {
            bp_blob_t *b = blob_of(sub, seed);
            if (bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, nullptr) != nullptr) _exit(8);
            bp_blob_destroy(b, nullptr);
            // Reported once the store has returned, so the number of reports equals the number of
            // steps known to be complete.
            report(1);
        }
        std::vector<uint8_t> t = tag_of(4);
        bool skipped = false;
        bp_blob_t *b = nullptr;
        if (bp_blob_tree_find_blob(tree, t.data(), BP_BLOB_LOCK_DELETE, false, bp_blob_tree_completeness::complete,
                                   nullptr, &skipped, &b) != nullptr ||
            b == nullptr || bp_blob_tree_delete_blob(tree, b, nullptr) != nullptr)
            _exit(9);
        bp_blob_destroy(b, nullptr);
        report(1);
        bp_blob_tree_shutdown(tree);
    };
    // Each run starts from an empty tree of two sub-trees. The states object is shared between the
    // runs, so the count left by the previous one is reset together with the files.
    auto setup = [&] {
        fs::remove_all(memory.dir + "/blobs");
        bp_states_set(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 0);
        ASSERT_EQ(take(bp_blob_tree_create(dir.c_str(), 2, settings, states, nullptr, nullptr)), "");
    };
    setup();
    // Kill point 0 lets the child run to its end. This run must give four reports, three stores
    // and one delete, and its list of file operations supplies the points to kill at.
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), 4u);
    int checked = 0;
    for (const auto &p : disk_test::kill_points(full)) {
        setup();
        disk_test::KillRun r = disk_test::kill_run(p.at, p.tear, work);
        // A child that was not killed would mean its file operations no longer follow the full
        // run, and the point would test nothing.
        ASSERT_TRUE(r.killed) << p.at;
        size_t done = r.reports.size();
        std::string where = std::to_string(p.at) + (p.tear ? " (torn) " : " ") + full.names[p.at - 1] + " after " +
                            std::to_string(done);
        ASSERT_EQ(take(bp_blob_tree_open(&tree, nullptr, false, log, dir.c_str(), settings, statistics, states, 8)),
                  "");
        ASSERT_EQ(take(bp_blob_tree_start(tree)), "") << where;
        // A kill can leave a sub-tree that opens but is not usable; it is repaired before its
        // contents are judged.
        for (uint32_t sub = 0; sub < 2; sub++) {
            bp_blob_bplus_tree_t *s = bp_blob_tree_get_sub_tree(tree, sub);
            if (!bp_blob_bplus_tree_is_usable(s)) {
                EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(s, log)), "") << where;
            }
        }
        // "sub-tree:references" of every instance of tag 4.
        std::vector<std::string> seen;
        // Each sub-tree is walked by key because a query gives one sum and could not tell A with 2
        // references from A and B with 1 each.
        for (uint32_t sub = 0; sub < 2; sub++) {
            bp_blob_bplus_tree_iterator_t *it = nullptr;
            std::vector<uint8_t> t = tag_of(4);
            ASSERT_EQ(take(bp_blob_bplus_tree_create_iterator(bp_blob_tree_get_sub_tree(tree, sub),
                                                              BP_BLOB_ITERATE_ONE_KEY, false, t.data(), log, &it)),
                      "")
                << where;
            while (!bp_blob_bplus_tree_iterator_is_at_end(it)) {
                bp_blob_header_t *h = nullptr;
                ASSERT_EQ(take(bp_blob_bplus_tree_iterator_read_header(it, log, &h)), "") << where;
                seen.push_back(std::to_string(sub) + ":" + std::to_string(h->blob_references));
                bp_blob_header_destroy(h);
                ASSERT_EQ(take(bp_blob_bplus_tree_iterator_next(it, log)), "") << where;
            }
            bp_blob_bplus_tree_iterator_destroy(it);
        }
        std::sort(seen.begin(), seen.end());
        std::string got;
        // Every entry is followed by a space, which is why the allowed strings below end in one.
        for (const std::string &x : seen) got += x + " ";
        // A lives in sub-tree 1, B in sub-tree 0.
        std::vector<std::string> allowed;
        // With n steps reported, step n + 1 may have taken effect or not, so both results are
        // accepted. After 1 report A is stored and the second store of A may have counted: 1:1 or
        // 1:2. After 3 the delete may have removed B from sub-tree 0.
        switch (done) {
            case 0: allowed = {"", "1:1 "}; break;
            case 1: allowed = {"1:1 ", "1:2 "}; break;
            case 2: allowed = {"1:2 ", "0:1 1:2 "}; break;
            default: allowed = {"0:1 1:2 ", "1:2 "}; break;
        }
        // All four steps are complete and just the shutdown was cut short, so B must be gone.
        if (done == 4) allowed = {"1:2 "};
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end()) << where << ": " << got;
        bp_blob_tree_shutdown(tree);
        tree = nullptr;
        checked++;
    }
    // Guards against a loop that passes because it had hardly any points to run.
    EXPECT_GT(checked, 10);
    test_capture::reports().clear();
    // Leaves the fixture with a tree under its own temporary directory, as the one used here ends
    // with this test body, before TearDown().
    make("after");
}

// The running transaction's access as a defragmentation sees it: starts
// from number `refuse_from` on are refused and the wait then fails; at the
// swap's start a new BLOB is placed to see where it goes.
struct AccessDouble {
    bp_blob_tree_t *tree = nullptr;
    // A start is counted even when it is refused. The default of 1000 lies far beyond the two
    // starts a full run makes, so nothing is refused.
    int starts = 0, finishes = 0, refuse_from = 1000;
    int new_blob_sub_tree = -1;
    static ml_error_stack *start(void *context, ml_log *log, uint32_t mode) {
        auto *a = static_cast<AccessDouble *>(context);
        EXPECT_EQ(mode, BP_BLOB_TREE_ACCESS_EXCLUSIVE);
        // The counter is raised before the comparison: with refuse_from 2 the first start is
        // granted and the second refused, before a BLOB is placed.
        if (++a->starts >= a->refuse_from) return ml_error_stack_create(BP_ERROR_BUSY, "Access refused.");
        if (a->starts == 2) {
            bp_blob_t *b = nullptr;
            // The BLOB is created to learn its sub-tree and destroyed without being stored, so the
            // tree's contents do not change.
            EXPECT_EQ(take(bp_blob_tree_new_blob(a->tree, log, 8, false, &b)), "");
            if (b != nullptr) a->new_blob_sub_tree = int(bp_blob_get_sub_tree_id(b));
            bp_blob_destroy(b, log);
        }
        return nullptr;
    }
    static void finish(void *context) { static_cast<AccessDouble *>(context)->finishes++; }
    static ml_error_stack *wait(void *, ml_log *) {
        // The swap's start fails with BUSY, but the defragmentation is expected to return this
        // error, which shows that it went on to wait for access.
        return ml_error_stack_create(BP_ERROR_CANCELLED, "Waiting for access cancelled.");
    }
};

// Defragmenting the only sub-tree adds a second one, where new BLOBs go
// during the run; an access refused at the swap abandons the copy and
// keeps the live sub-tree.
TEST_F(Tree, DefragmentThroughTheTree) {
    namespace fs = std::filesystem;
    ml_thread_package_init();  // the copy workers are engine threads
    struct Case {
        const char *name;
        int refuse_from;
        std::string error;
        int finishes;
    };
    // Each granted start must be matched by one finish and a refused start by none: 2 when both
    // are granted, 1 when the second is refused.
    const Case cases[] = {
        {"swapped", 1000, "", 2},
        {"access refused at the swap", 2, "10017: Waiting for access cancelled.", 1},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make("defrag" + std::to_string(number++), 1);
        for (int n = 1; n <= 3; n++) ASSERT_EQ(store(n, 0, {{n, 10}, {n + 5, 30}}), "");
        AccessDouble a;
        a.tree = tree;
        a.refuse_from = c.refuse_from;
        bp_blob_tree_access_t access = {AccessDouble::start, AccessDouble::finish, AccessDouble::wait, nullptr, &a};
        EXPECT_EQ(take(bp_blob_tree_defrag_sub_tree(tree, &access, log, 0)), c.error);
        EXPECT_EQ(a.finishes, c.finishes);
        // The added sub-tree stays in both cases, also when the copy was abandoned.
        EXPECT_EQ(bp_blob_tree_get_sub_tree_count(tree), 2u);
        // When the swap is refused the double returns before placing a BLOB, and new_blob_sub_tree
        // is still -1.
        if (c.error.empty()) {
            EXPECT_EQ(a.new_blob_sub_tree, 1);
        }
        EXPECT_FALSE(fs::exists(dir + "00000000_defrag"));
        // The BLOBs must be found in sub-tree 0 whether the copy replaced it or not, first in the
        // running tree and then again from disk.
        for (int n = 1; n <= 3; n++) EXPECT_EQ(find(n), 0) << n;
        reopen();
        for (int n = 1; n <= 3; n++) EXPECT_EQ(find(n), 0) << n;
    }
    AccessDouble a;
    a.tree = tree;
    bp_blob_tree_access_t access = {AccessDouble::start, AccessDouble::finish, AccessDouble::wait, nullptr, &a};
    EXPECT_EQ(take(bp_blob_tree_defrag_sub_tree(tree, &access, log, 7)), "8: BLOB sub-tree 0x00000007 does not exist.");
    // Closed here and not left to TearDown(), which would run after the thread package is taken
    // down below.
    bp_blob_tree_shutdown(tree);
    tree = nullptr;
    ml_thread_package_fini();
}

}  // namespace
