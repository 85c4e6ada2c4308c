// Tests of journal files (layout, compaction, checked reads, crash-safe
// writes) and the master journal (lending, numbering, collector, corrupt
// files, counts, clearing, a take whose writes fail), with the Python
// reader's view of a journal.
#include "blockpool/core/bp_journal.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/ml_quarantine.h"
#include "common/disk/ml_fence.h"
#include "common/transforms/signature.h"

namespace {

using bp_admin_test::take;

// Runs journals and the master journal against real files in a test directory, then checks the raw
// bytes, the error texts and codes, and what a second open reads back. The fixture owns the
// settings, statistics, states and quarantine that these calls share, while a test closes its own
// journals and gives lent ones back before closing the master. Errors pass through take, where an
// empty string means success and an optional second argument receives the code. Write failures are
// armed by point name, pass number and errno, and a point must be armed right before the call it
// is meant to hit.
std::string tag(uint8_t seed, uint32_t width) { return std::string(width, char(seed)); }
// Points into the string's own storage, so the string must outlive the use. A temporary such as
// bytes(tag(i, width)) inside a call is fine, because it lives until the full expression ends.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Whether a point armed with test_failure_points is still waiting to fire.
bool pending(const char *point) {
    // Held for the whole scan, so the list cannot change under the loop.
    std::lock_guard<std::mutex> hold(test_failure_points::lock());
    for (const auto &p : test_failure_points::points())
        if (p.name == point) return true;
    return false;
}

class Journal : public bp_admin_test::AdminTest {
protected:
    // The base fixture comes first, since the directories and paths below are made with its
    // helpers.
    void SetUp() override {
        AdminTest::SetUp();
        mkdirs("journal");
        mkdirs("admin");
        mkdirs("quarantine");
        settings = bp_settings_create();
        st = bp_statistics_create();
        states = bp_states_create();
        // Read once, under the default hash function. A test that changes the hash function has to
        // read the width again, or its tags have the wrong length.
        width = uint32_t(bp_settings_get_tag_width(settings));
        states_path = path("admin/states.dat");
    }
    // Destroys in the reverse order of SetUp, with the base fixture last. The quarantine is absent
    // when a test opened no master, hence the check.
    void TearDown() override {
        if (q) ml_quarantine_destroy(q);
        bp_states_destroy(states);
        bp_statistics_destroy(st);
        bp_settings_destroy(settings);
        AdminTest::TearDown();
    }
    // Uses EXPECT because ASSERT needs a function returning void. After a failed open the test
    // therefore goes on with whatever j holds, which starts as null.
    bp_journal_t *open(const std::string &name) {
        bp_journal_t *j = nullptr;
        EXPECT_EQ(take(bp_journal_open(path(name).c_str(), log, settings, st, &j)), "");
        return j;
    }
    // With error given, the text is handed to the caller unchecked; without it, a non-empty text
    // fails the test. Calling this again after closing the previous master plays the part of the
    // next start of the pool, because the states and files stay.
    bp_master_journal_t *master(std::string *error = nullptr) {
        // Made on the first call and kept for later masters of the same test; TearDown destroys
        // it.
        if (!q) {
            EXPECT_EQ(take(ml_quarantine_create(log, nullptr, path("quarantine/").c_str(), 1 << 30, 100, &q)), "");
        }
        bp_master_journal_t *m = nullptr;
        std::string e = take(bp_master_journal_open(log, dir.c_str(), settings, st, states, states_path.c_str(), q, &m));
        if (error) {
            *error = e;
        } else {
            EXPECT_EQ(e, "");
        }
        return m;
    }
    bp_settings_t *settings = nullptr;
    bp_statistics_t *st = nullptr;
    bp_states_t *states = nullptr;
    ml_quarantine *q = nullptr;
    // Bytes in one tag, which is the length the blob calls read from the pointer they are given.
    uint32_t width = 0;
    std::string states_path;
};

// The header block adds up as 6 bytes of fixed start, 16 of digest, 474 of filler and a 16-byte
// trailer: 6 + 16 + 474 = 496, and 496 + 16 = 512.
TEST_F(Journal, EmptyJournalIsOneHeaderBlock) {
    bp_journal_t *j = open("journal/0000.dat");
    ASSERT_EQ(take(bp_journal_close(j, log, false)), "");
    std::string file = test_capture::slurp(path("journal/0000.dat"));
    ASSERT_EQ(file.size(), 512u);
    // The length 6 is passed because the last byte is zero and a plain C string would stop before
    // it. The byte at index 4 is the format version, here 2; raising it is what makes
    // DamagedFilesAreRefused see a file that is too new.
    EXPECT_EQ(file.substr(0, 6), std::string("\xAB\xED\x3C\x4B\x02\x00", 6));
    uint8_t empty_md5[16];
    signature_t *md5 = sg_create(9);
    // With no entries, the digest stored at byte 6 is that of zero bytes of input.
    sg_digest(md5, "", 0, empty_md5);
    sg_destroy(md5);
    EXPECT_EQ(file.substr(6, 16), std::string(reinterpret_cast<char *>(empty_md5), 16));
    // The filler starts at 22, right after the digest, and ends at 495, where the trailer begins.
    EXPECT_EQ(file.substr(22, 474), std::string(474, '\xF1'));
    EXPECT_EQ(bp_admin_test::python_read("journal", path("journal/0000.dat"), std::to_string(width)).front(), "blocks 0");
}

// Nineteen entries are written: 17 tags with sequence numbers 0 to 16, then clusters 7 and 9 with
// 17 and 18. Sixteen tags fill the first entry block, the seventeenth shares the second with the
// clusters, and the header makes three blocks.
TEST_F(Journal, SixteenTwentyByteTagsFillABlockAndThePythonReaderAgrees) {
    bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, 1);  // SHA-1: 20-byte tags
    // SetUp read the width before the hash function changed.
    width = uint32_t(bp_settings_get_tag_width(settings));
    ASSERT_EQ(width, 20u);
    bp_journal_t *j = open("journal/0001.dat");
    for (uint8_t i = 0; i < 17; i++) ASSERT_EQ(take(bp_journal_open_blob(j, log, bytes(tag(i, width)))), "");
    ASSERT_EQ(take(bp_journal_open_clusters(j, log, {7, 9})), "");
    EXPECT_EQ(bp_journal_size(j), 3u * 512);
    ASSERT_EQ(take(bp_journal_close(j, log, false)), "");
    auto py = bp_admin_test::python_read("journal", path("journal/0001.dat"), std::to_string(width));
    EXPECT_EQ(py.front(), "blocks 2");
    // The chained string calls end as 40 hex digits, "10" twenty times: the tag of seed 16, which
    // is 0x10. It is the seventeenth tag, so its sequence number is 16.
    EXPECT_TRUE(bp_admin_test::has_line(py, "entry 0 0 16 " + std::string(20 * 2, '0').replace(0, 40, std::string(40, '0')).insert(0, "") .replace(0, 40, [] {
        std::string hex;
        for (int i = 0; i < 20; i++) hex += "10";
        return hex;
    }())));
    // Cluster 9 is the last entry written. The second number is 1 for a cluster where the tag line
    // above has 0.
    EXPECT_TRUE(bp_admin_test::has_line(py, "entry 0 1 18 9"));
    // A second open proves that the lists come from the file and not from the memory of the first
    // journal.
    j = open("journal/0001.dat");
    EXPECT_EQ(bp_journal_open_blobs(j).size(), 17u);
    EXPECT_EQ(bp_journal_open_cluster_list(j), (std::vector<uint32_t>{7, 9}));
    // Numbering resumes one past the highest number read, 18, so later entries still sort after
    // the old ones.
    EXPECT_EQ(j->next_sequence, 19u);
    ASSERT_EQ(take(bp_journal_close(j, log, true)), "");
}

// A close cancels one earlier open of the same key. With nothing open before it, it has no effect
// on a later open, so "close then open" leaves one entry. "Open twice, close once" leaves one as
// well, because a close does not cancel both opens.
TEST_F(Journal, CompactionPairsClosesWithEarlierOpens) {
    struct Step {
        // 0 opens the cluster, 1 closes it.
        uint32_t kind;
        uint32_t cluster;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        // Entries still open after the steps, which is also the number expected in the file.
        size_t open;
    } cases[] = {
        {"open close open", {{0, 5}, {1, 5}, {0, 5}}, 1},
        {"close then open", {{1, 5}, {0, 5}}, 1},
        {"open twice, close once", {{0, 5}, {0, 5}, {1, 5}}, 1},
        {"open close", {{0, 5}, {1, 5}}, 0},
        {"two keys", {{0, 5}, {0, 6}, {1, 5}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bp_journal_t *j = open("journal/0002.dat");
        // The cases share one file name, so entries left by the previous case have to go first.
        ASSERT_EQ(take(bp_journal_clear(j, log)), "");
        for (const Step &s : c.steps) {
            // An open reaches the file before it returns and can fail, so its error is checked. A
            // close hands back no error here; the flush further down is what gets it to the file.
            if (s.kind == 0)
                ASSERT_EQ(take(bp_journal_open_clusters(j, log, {s.cluster})), "");
            else
                bp_journal_close_cluster(j, s.cluster);
        }
        // Checked in memory before the flush and again after a new open, so a difference between
        // the two places the fault in pairing or in writing.
        EXPECT_EQ(bp_journal_compacted(j).size(), c.open);
        ASSERT_EQ(take(bp_journal_flush(j, log)), "");
        ASSERT_EQ(take(bp_journal_close(j, log, true)), "");
        j = open("journal/0002.dat");
        // Counts entries, not steps: "open close open" makes three steps and comes back as one
        // entry.
        EXPECT_EQ(j->entries.size(), c.open);
        ASSERT_EQ(take(bp_journal_close(j, log, true)), "");
    }
}

// Starts from one good file and damages a copy for each case, so that a single check has to catch
// it. Where the damage lies inside a block, the trailer is recomputed; otherwise the trailer check
// would refuse the block first and the intended check would not be reached.
TEST_F(Journal, DamagedFilesAreRefused) {
    bp_journal_t *j = open("journal/0003.dat");
    // Forty tags need three entry blocks, which with the header gives the four blocks asserted
    // below.
    for (uint8_t i = 0; i < 40; i++) ASSERT_EQ(take(bp_journal_open_blob(j, log, bytes(tag(i, width)))), "");
    ASSERT_EQ(take(bp_journal_close(j, log, false)), "");
    std::string good = test_capture::slurp(path("journal/0003.dat"));
    ASSERT_EQ(good.size(), 4u * 512);
    auto refix = [](std::string block) {  // a block whose trailer matches its bytes
        signature_t *md5 = sg_create(9);
        uint8_t d[16];
        // The trailer covers the first 496 bytes and occupies the last 16.
        sg_digest(md5, block.data(), 496, d);
        sg_destroy(md5);
        return block.substr(0, 496) + std::string(reinterpret_cast<char *>(d), 16);
    };
    std::string bad_trailer = good;
    // Flips one bit in the last block and leaves its trailer stale.
    bad_trailer[3 * 512 + 5] ^= 1;
    std::string version3 = good;
    version3[4] = 3;
    // The version stands in the header block, so that block alone gets a new trailer and the entry
    // blocks stay as they were.
    version3 = refix(version3.substr(0, 512)) + version3.substr(512);
    std::string mixed = good;  // block 2 replaced by a valid block of another write
    // The replacement is 3 + 509 = 512 bytes with a correct trailer of its own, so the refusal has
    // to come from comparing the blocks as a whole.
    mixed.replace(2 * 512, 512, refix(std::string(1, '\x01') + std::string(1, '\0') + std::string(1, '\0') +
                                      std::string(509, '\xF1')));
    std::string bad_type = good;
    // Starts with a count of 1 in two bytes, then type 7, which the reader does not know. The
    // explicit length 3 keeps the zero byte inside the string.
    bad_type.replace(512, 512, refix(std::string("\x01\x00\x07", 3) + std::string(509, '\xF1')));
    std::string too_long = good;
    // Claims 255 entries. Even at two bytes apiece they would need 510 bytes, and 494 lie between
    // the count and the trailer.
    too_long.replace(512, 512, refix(std::string("\xFF", 1) + std::string(511, '\0')));
    struct Case {
        const char *name;
        std::string bytes;
        int32_t code;
        // Searched for as a part of the whole text, so other messages around it do not matter. A
        // "|" separates two messages of one error.
        const char *text;
    } cases[] = {
        {"block 3 trailer", bad_trailer, BP_ERROR_CORRUPT, "#DB5BB5A5."},
        {"version 3", version3, BP_ERROR_VERSION_TOO_NEW, "Unknown journal file format.|You need a newer version"},
        {"blocks of two writes", mixed, BP_ERROR_CORRUPT, "#1A1B1430."},
        {"unknown entry type", bad_type, BP_ERROR_CORRUPT, "Unknown entry type."},
        {"entries past byte 495", too_long, BP_ERROR_CORRUPT, "Log entry too big."},
        {"empty file", "", BP_ERROR_CORRUPT, "#59FDD5CA."},
        {"header trailer", std::string(512, '\0'), BP_ERROR_CORRUPT, "#F7447DB1."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_capture::spit(path("journal/0003.dat"), c.bytes);
        bp_journal_t *k = nullptr;
        int32_t code = 0;
        std::string text = take(bp_journal_open(path("journal/0003.dat").c_str(), log, settings, st, &k), &code);
        // A refused open hands out no journal, so there is nothing to close.
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(code, c.code) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

// The child process is stopped at one write step after another while it adds cluster 2 to a
// journal holding cluster 1. Whatever the step, the file must open and show {1} or {1, 2}, with no
// third outcome.
TEST_F(Journal, KilledWriterLeavesTheOldJournalOrTheNew) {
    bp_journal_t *j = open("journal/0004.dat");
    ASSERT_EQ(take(bp_journal_open_clusters(j, log, {1})), "");
    for (const auto &point : bp_admin_test::crash_points()) {
        SCOPED_TRACE(point.name);
        EXPECT_TRUE(bp_admin_test::run_killed(point, 1, [&] {
            // Reached when the open returns an error instead of being killed. _exit ends the child
            // without running the exit handlers or flushing the stdio buffers it inherited from
            // the parent.
            if (bp_journal_open_clusters(j, nullptr, {2})) _exit(3);
        }));
        bp_journal_t *back = open("journal/0004.dat");
        ASSERT_NE(back, nullptr);
        auto open_now = bp_journal_open_cluster_list(back);
        // Both lists are right: which one appears depends on whether the kill came before or after
        // the new file took the old one's place.
        EXPECT_TRUE(open_now == std::vector<uint32_t>{1} || open_now == (std::vector<uint32_t>{1, 2}));
        ASSERT_EQ(take(bp_journal_close(back, log, true)), "");
        // The child changed its own copy of j, so the parent's still holds cluster 1 alone. Its
        // flush has to succeed although another process has written the file in the meantime.
        ASSERT_EQ(take(bp_journal_flush(j, log)), "");
    }
    // A failed open write leaves neither the file nor the memory changed.
    test_failure_points::arm("ADMIN_FILE_RENAME", 1, EIO);
    EXPECT_NE(take(bp_journal_open_clusters(j, log, {3})), "");
    // Cluster 3 must be rolled back in memory too, or a later write of j would carry an entry
    // whose open was reported as failed.
    EXPECT_FALSE(bp_journal_is_cluster_open(j, 3));
    ASSERT_EQ(take(bp_journal_close(j, log, false)), "");
}

// The first journal given back with open entries becomes the collector, and the next one is merged
// into it. Here a brings {7} and b brings {9, 7}; the cluster in both is listed once, giving {7,
// 9}.
TEST_F(Journal, MasterLendsReusesNumbersAndCollectsOpenEntries) {
    bp_master_journal_t *m = master();
    bp_journal_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(take(bp_master_journal_take(m, log, &a)), "");
    ASSERT_EQ(take(bp_master_journal_take(m, log, &b)), "");
    EXPECT_EQ(bp_states_get(states, BP_STATES_MASTER_JOURNAL_COUNT), 2);
    EXPECT_EQ(b->path, path("journal/0001.dat"));
    ASSERT_EQ(take(bp_journal_open_clusters(a, log, {7})), "");
    ASSERT_EQ(take(bp_journal_open_clusters(b, log, {9, 7})), "");
    ASSERT_EQ(take(bp_master_journal_give_back(m, log, a, true)), "");  // becomes the collector
    ASSERT_EQ(take(bp_master_journal_give_back(m, log, b, true)), "");  // merged into it, freed
    // The merge empties b, which makes it free to lend again; a and b stay readable here because
    // the master keeps them until it is closed.
    EXPECT_TRUE(bp_journal_is_empty(b));
    EXPECT_EQ(bp_journal_open_cluster_list(a), (std::vector<uint32_t>{7, 9}));
    ASSERT_EQ(take(bp_master_journal_take(m, log, &c)), "");
    // The emptied journal is lent again, with its old number, before a new file 0002.dat is made.
    EXPECT_EQ(c, b);
    ASSERT_EQ(take(bp_master_journal_give_back(m, log, c, true)), "");
    ASSERT_EQ(take(bp_master_journal_close(m, log)), "");

    // The next open (a crash before anything closed them) finds 7 and 9.
    m = master();
    // Entries found open make the master unclean but not damaged: the files are readable and their
    // number matches the count.
    EXPECT_FALSE(bp_master_journal_is_clean(m));
    EXPECT_FALSE(bp_master_journal_is_damaged(m));
    EXPECT_EQ(bp_master_journal_open_clusters(m), (std::vector<uint32_t>{7, 9}));
    EXPECT_TRUE(logged("Journal is not empty."));
    ASSERT_EQ(take(bp_master_journal_clear(m, log)), "");
    EXPECT_TRUE(bp_master_journal_is_clean(m));
    ASSERT_EQ(take(bp_master_journal_close(m, log)), "");
}

// When the merge into the collector fails, give_back returns the error, and the entries it could
// not move are reported as found open, so they are not lost from view.
TEST_F(Journal, AJournalThatCannotBeMergedStaysFoundOpen) {
    bp_master_journal_t *m = master();
    bp_journal_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(take(bp_master_journal_take(m, log, &a)), "");
    ASSERT_EQ(take(bp_master_journal_take(m, log, &b)), "");
    ASSERT_EQ(take(bp_journal_open_clusters(a, log, {1})), "");
    ASSERT_EQ(take(bp_journal_open_clusters(b, log, {2})), "");
    ASSERT_EQ(take(bp_master_journal_give_back(m, log, a, true)), "");
    // Armed after a was given back, so the first rename it meets belongs to the merge of b.
    test_failure_points::arm("ADMIN_FILE_RENAME", 1, ENOSPC);
    EXPECT_NE(take(bp_master_journal_give_back(m, log, b, true)), "");
    EXPECT_FALSE(bp_master_journal_is_clean(m));
    // Cluster 1 sits in the collector, which was written properly, and is not listed; the answer
    // is {2} and not {1, 2}.
    EXPECT_EQ(bp_master_journal_open_clusters(m), (std::vector<uint32_t>{2}));
    ASSERT_EQ(take(bp_master_journal_close(m, log)), "");  // nothing left lent
}

// Files 0 and 2 exist, so two takes use them up and the third has to make one. It gets number 1,
// the lowest free, and not 3.
TEST_F(Journal, MasterFillsTheLowestGap) {
    // Opening a missing journal and closing it leaves an empty journal file behind.
    for (const char *name : {"journal/0000.dat", "journal/0002.dat"})
        ASSERT_EQ(take(bp_journal_close(open(name), log, false)), "");
    bp_master_journal_t *m = master();
    EXPECT_EQ(bp_states_get(states, BP_STATES_MASTER_JOURNAL_COUNT), 2);  // count 0 with two files
    EXPECT_TRUE(logged("Master journal count has been set to 2."));
    bp_journal_t *x = nullptr, *y = nullptr, *z = nullptr;
    ASSERT_EQ(take(bp_master_journal_take(m, log, &x)), "");
    ASSERT_EQ(take(bp_master_journal_take(m, log, &y)), "");
    ASSERT_EQ(take(bp_master_journal_take(m, log, &z)), "");
    EXPECT_EQ(z->path, path("journal/0001.dat"));
    for (bp_journal_t *j : {x, y, z}) ASSERT_EQ(take(bp_master_journal_give_back(m, log, j, true)), "");
    ASSERT_EQ(take(bp_master_journal_close(m, log)), "");
}

// A failed write of a new journal or of the count that names it fails that
// take alone, with its cause: a full disk lends an unsaved journal (the
// session can only read), another failure answers the error. Either way
// the count stays that of the files, the master goes on lending and the
// next open finds it undamaged.
TEST_F(Journal, AFailedTakeAnswersItsCauseAndTheMasterGoesOn) {
    struct Case {
        const char *point;
        // The errno the armed point reports.
        int number;
        int32_t code;  // 0: an unsaved journal is lent
    };
    const Case cases[] = {{"ADMIN_FILE_WRITE", EIO, BP_ERROR_IO},          {"ADMIN_FILE_WRITE", ENOSPC, 0},
                          {"ADMIN_FILE_SYNC", EIO, BP_ERROR_IO},           {"ADMIN_FILE_SYNC", ENOSPC, 0},
                          {"ADMIN_FILE_RENAME", EIO, BP_ERROR_IO},         {"ADMIN_FILE_RENAME", ENOSPC, 0},
                          {"ADMIN_FILE_DIRECTORY_SYNC", EIO, BP_ERROR_IO}, {"ADMIN_FILE_DIRECTORY_SYNC", ENOSPC, 0}};
    for (const Case &c : cases) {
        // Query 1 fails the first pass through the point during the take, query 2 the second.
        // Should a take pass the point fewer times, nothing fires and the run is checked as an
        // ordinary success.
        for (uint64_t query = 1; query <= 2; query++) {
            SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(query) + " errno " + std::to_string(c.number));
            bp_master_journal_t *m = master();
            // Stays lent during the failing take, so that the take has to make a new file and
            // cannot reuse a free one. It is taken before the point is armed and so uses up no
            // pass.
            bp_journal_t *held = nullptr;
            ASSERT_EQ(take(bp_master_journal_take(m, log, &held)), "");
            test_failure_points::arm(c.point, query, uint64_t(c.number));
            bp_journal_t *j = nullptr;
            int32_t code = 0;
            std::string text = take(bp_master_journal_take(m, log, &j), &code);
            // Must come before disarm, which also clears a point that has not fired.
            const bool fired = !pending(c.point);
            test_failure_points::disarm();
            // Under the default handler an assertion report aborts the process.
            EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
            if (fired && c.code != 0) {
                EXPECT_EQ(code, c.code) << text;
                EXPECT_EQ(j, nullptr);
            } else {
                EXPECT_EQ(text, "");
                ASSERT_NE(j, nullptr);
                if (fired) EXPECT_TRUE(bp_journal_is_unsaved(j));
                ASSERT_EQ(take(bp_master_journal_give_back(m, log, j, true)), "");
            }
            // Counts held alone when the take failed or lent an unsaved journal; 2 when a second
            // file was really made.
            EXPECT_EQ(bp_states_get(states, BP_STATES_MASTER_JOURNAL_COUNT), fired ? 1 : 2);
            bp_journal_t *next = nullptr;
            ASSERT_EQ(take(bp_master_journal_take(m, log, &next)), "");
            // The earlier failure must not stick: with the point disarmed the same master makes a
            // file again.
            EXPECT_FALSE(bp_journal_is_unsaved(next));
            for (bp_journal_t *g : {held, next}) ASSERT_EQ(take(bp_master_journal_give_back(m, log, g, false)), "");
            ASSERT_EQ(take(bp_master_journal_close(m, log)), "");
            m = master();
            EXPECT_FALSE(bp_master_journal_is_damaged(m));
            ASSERT_EQ(take(bp_master_journal_close(m, log)), "");
            // The star stands outside the quotes so that the shell expands it. Files and count are
            // both reset, since a count that disagrees with the files would make the next master
            // start out damaged.
            ASSERT_EQ(system(("rm -f '" + path("journal") + "'/*").c_str()), 0);
            bp_states_set(states, BP_STATES_MASTER_JOURNAL_COUNT, 0);
        }
    }
}

// Under a fence over the pool a take lends a journal held in memory, even
// with a free file at hand, and writes nothing: the session it serves only
// reads, and its first open entry is refused naming the fence (a full
// disk keeps its code). Once the fence is gone files are lent again.
TEST_F(Journal, AFencedPoolLendsJournalsHeldInMemory) {
    for (const int number : {EIO, ENOSPC}) {
        SCOPED_TRACE(number);
        bp_master_journal_t *m = master();
        bp_journal_t *free_one = nullptr;
        ASSERT_EQ(take(bp_master_journal_take(m, log, &free_one)), "");
        // Leaves 0000.dat on disk and free, which an unfenced take would lend.
        ASSERT_EQ(take(bp_master_journal_give_back(m, log, free_one, true)), "");
        const std::string before = test_capture::slurp(path("journal/0000.dat"));
        ml_fence *fence = ml_fence_open(dir.c_str(), nullptr, nullptr);
        // Names a place below the pool directory, which is what ties the reported failure to this
        // fence. No such file is made here.
        const std::string failed = path("clusters/x");
        ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", number));
        bp_journal_t *j = nullptr;
        ASSERT_EQ(take(bp_master_journal_take(m, log, &j)), "");
        ASSERT_NE(j, nullptr);
        EXPECT_TRUE(bp_journal_is_unsaved(j));
        // The free file is passed over although it is at hand.
        EXPECT_NE(j, free_one);
        int32_t code = 0;
        const std::string refused = take(bp_journal_open_blob(j, log, bytes(tag(1, width))), &code);
        EXPECT_NE(refused.find(ml_fence_describe(failed.c_str(), "fdatasync", number)), std::string::npos) << refused;
        EXPECT_EQ(code, number == ENOSPC ? BP_ERROR_DISK_FULL : BP_ERROR_IO) << refused;
        ASSERT_EQ(take(bp_master_journal_give_back(m, log, j, true)), "");
        // Three signs that nothing was written: the count still names one file, that file has the
        // same bytes, and no second one appeared.
        EXPECT_EQ(bp_states_get(states, BP_STATES_MASTER_JOURNAL_COUNT), 1);
        EXPECT_EQ(test_capture::slurp(path("journal/0000.dat")), before);
        EXPECT_NE(access(path("journal/0001.dat").c_str(), F_OK), 0);
        ml_fence_close(fence);
        ASSERT_EQ(take(bp_master_journal_take(m, log, &j)), "");
        // Shows that the free journal stayed available throughout and was merely held back by the
        // fence.
        EXPECT_EQ(j, free_one);
        ASSERT_EQ(take(bp_master_journal_give_back(m, log, j, true)), "");
        ASSERT_EQ(take(bp_master_journal_close(m, log)), "");
        ASSERT_EQ(system(("rm -f '" + path("journal") + "'/*").c_str()), 0);
        bp_states_set(states, BP_STATES_MASTER_JOURNAL_COUNT, 0);
    }
}

// Three things are wrong at once: 0001.dat holds no journal, notes.txt does not belong there, and
// the count says 3. The corrupt file still counts as a journal file and the foreign one does not,
// hence "there are 2".
TEST_F(Journal, MasterMarksLostAndCorruptJournalsDamaged) {
    ASSERT_EQ(take(bp_journal_close(open("journal/0000.dat"), log, false)), "");
    test_capture::spit(path("journal/0001.dat"), std::string(1024, 'x'));
    test_capture::spit(path("journal/notes.txt"), "hello");
    bp_states_set(states, BP_STATES_MASTER_JOURNAL_COUNT, 3);
    bp_master_journal_t *m = master();
    EXPECT_TRUE(bp_master_journal_is_damaged(m));
    EXPECT_TRUE(logged("Journal file \"" + path("journal/0001.dat") + "\" is corrupt."));
    EXPECT_TRUE(logged("Repository contains foreign file \"notes.txt\"."));
    EXPECT_TRUE(logged("Expected master journal count was 3, but there are 2 journal files."));
    EXPECT_GT(bp_statistics_get(st, 447), 0);
    // Records are indexed by file number, so 1 is 0001.dat.
    EXPECT_EQ(m->records[1].state, BP_JOURNAL_FILE_CORRUPT);
    ASSERT_EQ(take(bp_master_journal_clear(m, log)), "");
    EXPECT_FALSE(bp_master_journal_is_damaged(m));
    // Clearing brings the corrupt file back into use as a free journal.
    EXPECT_EQ(m->records[1].state, BP_JOURNAL_FILE_FREE);
    ASSERT_EQ(take(bp_master_journal_close(m, log)), "");

    // A missing directory is recreated and counts as damaged.
    ASSERT_EQ(system(("rm -rf '" + path("journal") + "'").c_str()), 0);
    m = master();
    EXPECT_TRUE(bp_master_journal_is_damaged(m));
    EXPECT_TRUE(logged("Journal directory is missing. Recreating..."));
    ASSERT_EQ(take(bp_master_journal_close(m, log)), "");

    std::string name;
    int32_t code = 0;
    m = master();
    // File names carry four digits and 10000 needs five. The text is ignored because the code is
    // what is checked.
    take(bp_master_journal_file_name(m, 10000, &name), &code);
    EXPECT_EQ(code, BP_ERROR_NO_SYSTEM_RESOURCES);
    ASSERT_EQ(take(bp_master_journal_close(m, log)), "");
}

}  // namespace
