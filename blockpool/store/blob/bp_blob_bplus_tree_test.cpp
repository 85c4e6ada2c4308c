// BLOB sub-tree: creation (a missing BLOB directory recreated, an existing
// sub-tree refused), every sub-tree/defrag/temporary directory state with
// its recovery, a missing index taking the sub-tree out of service with one
// handler call, a corruption recorded under the sub-tree's lock while
// another thread looks at the sub-tree without it, sequence tags continuing
// after a reopen, and the recovery killed at each of its deletes, syncs and
// renames.
#include "blockpool/store/blob/bp_blob_bplus_tree.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/bplustree.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/test_wait.h"

namespace {

using blob_test::take;

struct Handler {
    int calls = 0;
    uint32_t last = 0;
    static void call(void *object, uint32_t subtree, ml_log *) {
        auto *h = static_cast<Handler *>(object);
        h->calls++;
        h->last = subtree;
    }
};

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

class SubTree : public blob_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        statistics = bp_statistics_create();
        blob = tmp.dir + "/blob/";
    }
    void TearDown() override {
        bp_statistics_destroy(statistics);
        Fixture::TearDown();
    }
    bp_blob_bplus_tree_t *make(uint32_t number = 1) {
        bp_blob_bplus_tree_t *t = nullptr;
        EXPECT_EQ(take(bp_blob_bplus_tree_create(&t, log, number, blob.c_str(), settings, nullptr, statistics, nullptr,
                                                 false, Handler::call, &handler)),
                  "");
        return t;
    }
    std::string sub(uint32_t number = 1) const { return bp_blob_bplus_tree_directory(blob, number); }
    // A complete strand system in <sub-tree>_<suffix> (suffix "" is M),
    // with a marker file naming it.
    void build(const std::string &suffix, uint32_t number = 1) {
        std::string staging = tmp.dir + "/staging/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(staging.c_str(), number, settings, nullptr, nullptr)), "");
        std::string from = bp_blob_bplus_tree_directory(staging, number);
        from.pop_back();
        std::string to = sub(number);
        to.pop_back();
        if (!suffix.empty()) to += "_" + suffix;
        mkdir(blob.c_str(), 0755);
        ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
        test_capture::spit(to + "/marker", suffix.empty() ? "M" : suffix);
    }
    std::string marker(uint32_t number = 1) const { return test_capture::slurp(sub(number) + "marker"); }

    disk_test::TempDir tmp;
    bp_statistics_t *statistics = nullptr;
    std::string blob;
    Handler handler;
};

TEST_F(SubTree, CreateOpenFlush) {
    // The BLOB directory is missing: recreated with a warning.
    ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 7, settings, log, statistics)), "");
    EXPECT_EQ(lines_now().size(), 1u);
    EXPECT_NE(lines_now()[0].find("BLOB directory [" + blob + "] is missing. Recreating..."), std::string::npos);
    EXPECT_GT(bp_statistics_get(statistics, BP_STAT_DISK), 0);
    EXPECT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 7, settings, log, statistics)),
              "2: Unable to create new BLOB sub-tree 0x00000007.");
    bp_blob_bplus_tree_t *t = make(7);
    EXPECT_FALSE(bp_blob_bplus_tree_is_open(t));
    EXPECT_EQ(take(bp_blob_bplus_tree_open(t, log)), "");
    EXPECT_TRUE(bp_blob_bplus_tree_is_usable(t));
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(t, log), 0u);
    EXPECT_EQ(take(bp_blob_bplus_tree_open(t, log)), "");  // already open: nothing changes
    uint64_t size = 0;
    EXPECT_EQ(take(bp_blob_bplus_tree_get_size(t, &size)), "");
    EXPECT_GT(size, 0u);
    EXPECT_EQ(take(bp_blob_bplus_tree_flush(t, log, true)), "");
    EXPECT_EQ(take(bp_blob_bplus_tree_empty_caches(t, log)), "");
    bp_blob_bplus_tree_destroy(t, log);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_FALSE(bp_blob_bplus_tree_files_absent(sub(7).c_str()));
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(SubTree, DirectoryStates) {
    struct Case {
        const char *name;
        std::vector<std::string> built;  // "" M, "defrag", "temp"; "-x" an empty directory
        std::string opened;              // marker now in M ("" a fresh one)
        std::string error;               // code of the open's error
        bool defrag_left, temp_left;
    } cases[] = {
        {"M complete", {""}, "M", "", false, false},
        // Leftovers beside a live M go (a swap cut short after its rename
        // would otherwise make the next swap meet all three).
        {"M complete, D leftover", {"", "-defrag"}, "M", "", false, false},
        {"M complete, T complete leftover", {"", "temp"}, "M", "", false, false},
        {"M missing, D complete", {"defrag"}, "defrag", "", false, false},
        {"M missing, D and T complete", {"defrag", "temp"}, "defrag", "", false, false},
        {"M missing, T complete", {"temp"}, "temp", "", false, false},
        {"M empty, T complete", {"-", "temp"}, "temp", "", false, false},
        {"M empty, D complete", {"-", "defrag"}, "defrag", "", false, false},
        {"M missing, D complete, T empty", {"defrag", "-temp"}, "defrag", "", false, false},
        {"M empty, nothing else", {"-"}, "", "17", false, false},
        {"M missing, D empty", {"-defrag"}, "", "17", false, false},
        {"all three present", {"", "defrag", "temp"}, "M", "10000", true, true},
        {"all three present, M empty", {"-", "defrag", "temp"}, "", "10000", true, true},
        {"nothing", {}, "", "", false, false},
    };
    uint32_t number = 0;
    for (const auto &c : cases) {
        number++;
        for (const auto &b : c.built) {
            if (!b.empty() && b[0] == '-') {
                mkdir(blob.c_str(), 0755);
                std::string d = sub(number);
                d.pop_back();
                if (b.size() > 1) d += "_" + b.substr(1);
                ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << c.name;
            } else {
                build(b, number);
            }
        }
        handler.calls = 0;
        bp_blob_bplus_tree_t *t = make(number);
        ml_error_stack *e = bp_blob_bplus_tree_open(t, log);
        EXPECT_EQ(e == nullptr ? "" : std::to_string(ml_error_stack_code(e)), c.error) << c.name;
        if (e != nullptr) ml_error_stack_destroy(e);
        EXPECT_EQ(marker(number), c.opened) << c.name;
        std::string m = sub(number);
        m.pop_back();
        EXPECT_EQ(exists(m + "_defrag"), c.defrag_left) << c.name;
        EXPECT_EQ(exists(m + "_temp"), c.temp_left) << c.name;
        EXPECT_EQ(handler.calls, c.error == "17" ? 1 : 0) << c.name;
        bp_blob_bplus_tree_destroy(t, log);
    }
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
}

TEST_F(SubTree, MissingIndexTakesItOutOfService) {
    build("");
    ml_error_stack_drop(bplustree_delete_files((sub() + "blob_index").c_str()));
    bp_blob_bplus_tree_t *t = make();
    ml_error_stack *e = bp_blob_bplus_tree_open(t, log);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_AGAIN);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(bp_blob_bplus_tree_is_corrupt(t));
    EXPECT_EQ(t->corruption_code, 331u);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.last, 1u);
    // Out of service: 17 from every gate, and no second handler call.
    EXPECT_EQ(take(bp_blob_bplus_tree_flush(t, log, false)),
              "17: BLOB sub-tree 0x00000001 is temporarily unavailable due to corruption. Internal reference #48B8085F.");
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(t, log), 0u);
    EXPECT_EQ(take(bp_blob_bplus_tree_open(t, log)).substr(0, 3), "17:");
    EXPECT_EQ(handler.calls, 1);
    bp_blob_bplus_tree_destroy(t, log);
}

// The look without the lock (is_usable, is_corrupt: the BLOB tree's walks
// take it before they lock the sub-tree) meets the code that an error
// records under the exclusive lock on another thread: no data race (the
// ThreadSanitizer run of this test shows one on a plain field), and the
// looking thread sees the sub-tree go out of service.
TEST_F(SubTree, ACorruptionRecordedUnderTheLockIsSeenWithoutIt) {
    ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 1, settings, nullptr, statistics)), "");
    bp_blob_bplus_tree_t *t = make();
    ASSERT_EQ(take(bp_blob_bplus_tree_open(t, log)), "");
    ASSERT_TRUE(bp_blob_bplus_tree_is_usable(t));
    bool seen = false;
    std::thread looker([&] {
        seen = test_wait::until([t] { return !bp_blob_bplus_tree_is_usable(t) && bp_blob_bplus_tree_is_corrupt(t); },
                                "the sub-tree out of service");
    });
    bp_blob_bplus_tree_lock(t, true);
    ml_error_stack *e = bp_blob_bplus_tree_classify_error(t, log, bp_blob_bplus_tree_phase::read, "Test.",
                                                          ml_error_stack_create(311, "A damaged node."));
    bp_blob_bplus_tree_notify_and_release(t, log);
    looker.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(e != nullptr ? ml_error_stack_code(e) : 0, BP_ERROR_AGAIN);
    ml_error_stack_drop(e);
    EXPECT_EQ(t->corruption_code.load(), 311u);
    EXPECT_EQ(handler.calls, 1);
    bp_blob_bplus_tree_destroy(t, log);
}

// A sub-tree opened on one thread (as the BLOB tree opens one it adds
// while clients place new BLOBs) is looked at without the lock on another:
// no data race on the strand system, and the look sees it open once the
// open's exclusive section ends.
TEST_F(SubTree, AnOpenUnderTheLockIsSeenWithoutIt) {
    ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 1, settings, nullptr, statistics)), "");
    bp_blob_bplus_tree_t *t = make();
    EXPECT_FALSE(bp_blob_bplus_tree_is_open(t));
    bool seen = false;
    std::thread looker([&] {
        seen = test_wait::until([t] { return bp_blob_bplus_tree_is_usable(t); }, "the sub-tree open");
    });
    ASSERT_EQ(take(bp_blob_bplus_tree_open(t, log)), "");
    looker.join();
    EXPECT_TRUE(seen);
    bp_blob_bplus_tree_destroy(t, log);
}

TEST_F(SubTree, SequenceTagsContinueAfterReopen) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 2);
    ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 0x1234, settings, log, nullptr)), "");
    for (int round = 0; round < 2; round++) {
        bp_blob_bplus_tree_t *t = make(0x1234);
        ASSERT_EQ(take(bp_blob_bplus_tree_open(t, log)), "");
        for (int i = 0; i < 3; i++) {
            uint8_t tag[16];
            bp_blob_bplus_tree_next_sequence_tag(t, tag);
            EXPECT_EQ(std::vector<uint8_t>(tag, tag + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x12, 0x34}));
            EXPECT_EQ(tag[15], uint8_t(round * 3 + i + 1));
            bp_blob_header_t *h = bp_blob_header_create(settings);
            bp_blob_header_set_tag(h, tag);
            std::vector<uint8_t> record, block;
            bp_blob_header_write_record(h, false, &record, &block);
            bp_blob_header_destroy(h);
            if (round == 0 && i == 0) blob_test::golden("bp_blob_header_record", "v3_sequence_tag.rec", record);
            ml_disk_heap_data item{record.data(), record.size()};
            ml_strand *s = nullptr;
            ASSERT_EQ(take(ml_strand_create(t->strands, tag, block.data(), &item, 1, log, &s)), "");
            ml_strand_close(s);
        }
        EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(t, log), uint64_t(3 * (round + 1)));
        EXPECT_EQ(take(bp_blob_bplus_tree_flush(t, log, true)), "");
        bp_blob_bplus_tree_destroy(t, log);
    }
    // A hash-tag sub-tree has no sequence tags.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 1);
    bp_blob_bplus_tree_t *t = make(2);
    uint8_t tag[16];
    bp_blob_bplus_tree_next_sequence_tag(t, tag);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"BLOB tag is not the sequence tag."}));
    bp_blob_bplus_tree_destroy(t, log);
}

// An index of 41-byte (version 1) user data, as older pools kept it: the
// open upgrades it to 104 bytes and records the node size; the instance
// reads as version 1, and its first header update rewrites the record as
// version 3.
TEST_F(SubTree, OlderIndexUpgradedOnOpen) {
    std::string dir = sub(4);
    mkdir(blob.c_str(), 0755);
    ASSERT_EQ(mkdir(dir.substr(0, dir.size() - 1).c_str(), 0755), 0);
    uint64_t size = 0;
    ASSERT_EQ(take(ml_strand_system_create(dir.c_str(), nullptr, nullptr, "blob", 16, 41, 4096, 1024, 64, 4, nullptr,
                                           nullptr, nullptr, &size)),
              "");
    ml_strand_system *sys = nullptr;
    ASSERT_EQ(take(ml_strand_system_open(&sys, dir.c_str(), nullptr, "blob", 16, "old", 16, 16, 1024, 64, 4, nullptr,
                                         nullptr, nullptr)),
              "");
    // A legacy version 1 header: eight zero bytes, length 0x0903, one row,
    // count 2; its record is header, tag and MD5.
    std::vector<uint8_t> block(41, 0), tag(16, 0x5A);
    block[15] = 0x03;
    block[14] = 0x09;  // length 0x0903, big-endian
    block[23] = 1;
    block[27] = 2;
    std::vector<uint8_t> record = block;
    record.insert(record.end(), tag.begin(), tag.end());
    std::vector<uint8_t> digest = blob_test::md5(record.data(), record.size());
    record.insert(record.end(), digest.begin(), digest.end());
    ml_disk_heap_data item{record.data(), record.size()};
    ml_strand *s = nullptr;
    ASSERT_EQ(take(ml_strand_create(sys, tag.data(), block.data(), &item, 1, log, &s)), "");
    ml_strand_close(s);
    ASSERT_EQ(take(ml_strand_system_close(sys, log, &size)), "");

    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE, 1234);
    bp_blob_bplus_tree_t *t = make(4);
    ASSERT_EQ(take(bp_blob_bplus_tree_open(t, log)), "");
    EXPECT_EQ(ml_strand_system_get_user_data_length(t->strands), 104u);
    // The setting now holds the node size the upgrade reported.
    EXPECT_NE(bp_settings_get_integer(settings, BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE), 1234);
    EXPECT_GE(bp_settings_get_integer(settings, BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE), 4096);
    ASSERT_EQ(take(ml_strand_open(t->strands, tag.data(), log, &s)), "");
    bp_blob_store_t *store = nullptr;
    ASSERT_EQ(take(bp_blob_store_open(t, s, log, &store)), "");
    EXPECT_EQ(store->header->version, 1u);
    EXPECT_EQ(store->header->length, 0x0903u);
    EXPECT_EQ(store->header->blocklet_references, 2u);
    bp_blob_header_t *h = bp_blob_store_copy_header(store);
    bp_blob_header_set_length(h, 1000);
    EXPECT_EQ(take(bp_blob_store_update_header(store, h, false, log)), "");
    bp_blob_header_destroy(h);
    bp_blob_store_destroy(store);
    ASSERT_EQ(take(ml_strand_open(t->strands, tag.data(), log, &s)), "");
    uint64_t offset = 0;
    std::vector<uint8_t> first;
    ASSERT_EQ(take(ml_strand_read_at(s, log, &offset, &first, nullptr)), "");
    EXPECT_EQ(first.size(), 136u);
    EXPECT_EQ(bp_blob_header_detect_version(first.data(), first.size(), bp_blob_header_detect_mode::checksum, 16), 3u);
    ml_strand_close(s);
    bp_blob_bplus_tree_destroy(t, log);
    EXPECT_TRUE(test_capture::reports().empty());
}

// The recovery of "M missing, D complete, T empty" killed before each of its
// hooked calls (deletes, syncs, the rename) and at every later call of the
// open: the next open finds the defrag copy in place, never a third state.
TEST_F(SubTree, RecoveryKilledAtEveryPoint) {
    auto setup = [&] {
        std::string m = sub();
        m.pop_back();
        if (exists(m)) {
            std::string cmd = "rm -rf '" + tmp.dir + "/blob' '" + tmp.dir + "/staging'";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }
        mkdir(blob.c_str(), 0755);
        build("defrag");
        ASSERT_EQ(mkdir((m + "_temp").c_str(), 0755), 0);
    };
    auto work = [&](const disk_test::Report &) {
        bp_blob_bplus_tree_t *t = make();
        ml_error_stack *e = bp_blob_bplus_tree_open(t, nullptr);
        int rc = e == nullptr ? 0 : 1;
        if (e != nullptr) ml_error_stack_destroy(e);
        bp_blob_bplus_tree_destroy(t, nullptr);
        if (rc != 0) _exit(rc);
    };
    setup();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.calls, 3u);
    for (const auto &p : disk_test::kill_points(full)) {
        setup();
        disk_test::KillRun r = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(r.killed) << p.at;
        bp_blob_bplus_tree_t *t = make();
        EXPECT_EQ(take(bp_blob_bplus_tree_open(t, log)), "") << p.at << " " << full.names[p.at - 1];
        EXPECT_EQ(marker(), "defrag") << p.at;
        std::string m = sub();
        m.pop_back();
        EXPECT_FALSE(exists(m + "_defrag")) << p.at;
        EXPECT_FALSE(exists(m + "_temp")) << p.at;
        bp_blob_bplus_tree_destroy(t, log);
    }
}

}  // namespace
