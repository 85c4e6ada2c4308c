// Tests of the persistent states: the table, get and set with the dirty
// flag, the counters, the states file with its backup, crash-safe writes,
// and the Python reader's view of the file.
#include "blockpool/core/bp_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/transforms/signature.h"

namespace {

using bp_admin_test::take;

// Checks the persistent states against file images built byte by byte by an encoder of its own, so
// that an error shared by the writer and the parser would still show. The fixture gives each test
// a fresh states object, a statistics object and the paths of both files; the encoder and the
// numbered values supply whole, short, longer and damaged images. The tests go from single values
// through parsing and the fallback to the backup to writers killed midway. The count field is
// passed apart from the values, so an image can misstate its length under a correct digest.
std::string image(const std::vector<int64_t> &values, uint32_t count_field) {
    std::string out;
    for (int i = 0; i < 4; i++) out.push_back(char(count_field >> (8 * i)));
    for (int64_t v : values)
        for (int i = 0; i < 8; i++) out.push_back(char(uint64_t(v) >> (8 * i)));
    uint8_t d[16];
    signature_t *md5 = sg_create(9);
    sg_digest(md5, out.data(), out.size(), d);
    sg_destroy(md5);
    return out + std::string(reinterpret_cast<char *>(d), 16);
}
// Gives state i the value 1000i + 7, so that a value read from the wrong slot shows at once: state
// 5 must be 5007. State 24 is zeroed because it accepts a 0 or a 1. The code writes index 40, so n
// must be at least 41.
std::vector<int64_t> numbered(size_t n) {
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = int64_t(i) * 1000 + 7;
    v[24] = v[25] = v[28] = v[29] = v[40] = 0;
    return v;
}

// The base class is set up first and torn down last, because the directories, the paths and the
// log used here come from it. Both directories must exist before a test writes the primary file or
// its backup.
class States : public bp_admin_test::AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        mkdirs("admin");
        mkdirs("backup/admin");
        primary = path("admin/states.dat");
        backup = path("backup/admin/states.dat");
        s = bp_states_create();
        st = bp_statistics_create();
    }
    void TearDown() override {
        bp_states_destroy(s);
        bp_statistics_destroy(st);
        AdminTest::TearDown();
    }
    std::string primary, backup;
    bp_states_t *s = nullptr;
    bp_statistics_t *st = nullptr;
};

// Reading values and looking up names must leave the object clean, which the dirty check in the
// middle proves before the counters make it dirty.
TEST_F(States, TableDefaultsNamesAndCounters) {
    EXPECT_EQ(bp_states_get(s, BP_STATES_INITIAL_COMPRESSION_FUNCTION), BP_STATES_NOT_SET);
    EXPECT_EQ(bp_states_get(s, BP_STATES_CLUSTER_TABLE_VERIFY), 0xD80313E);
    EXPECT_EQ(bp_states_get(s, BP_STATES_RCVOL_PHASE), 0x56A6D861);
    EXPECT_EQ(bp_states_get(s, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), 0xFFFFFFFFLL);
    int64_t d = 0;
    EXPECT_EQ(bp_states_find_by_name("bp_states_integrity_tag", &d), 3);
    EXPECT_EQ(bp_states_find_by_name("BP_STATES_NONE", nullptr), -1);
    EXPECT_STREQ(bp_states_name_of(41), "BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY");
    EXPECT_FALSE(bp_states_is_dirty(s));

    // The sub-tree counter hands out 0 first, while the blob and epoch counters begin with 1.
    EXPECT_EQ(bp_states_next_sub_tree_id(s), 0u);
    EXPECT_EQ(bp_states_next_sub_tree_id(s), 1u);
    EXPECT_EQ(bp_states_next_blob_sequence_number(s), 1);
    EXPECT_EQ(bp_states_next_cluster_body_epoch(s), 1);
    EXPECT_TRUE(bp_states_is_dirty(s));

    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 3);
    // The first call replaces the not-set value with the setting, 3. The second must still give 3
    // although the setting is now 0, since the state, once set, wins over the setting.
    EXPECT_EQ(bp_states_get_initial_compression_function(s, settings), 3);
    bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 0);
    EXPECT_EQ(bp_states_get_initial_compression_function(s, settings), 3);
    bp_settings_destroy(settings);

    int32_t code = 0;
    EXPECT_NE(take(bp_states_check_value(24, 2), &code).find("Should contain a boolean (0/1) value."), std::string::npos);
    EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(take(bp_states_check_value(42, 0)).find("State field 42 is invalid."), std::string::npos);
    EXPECT_EQ(take(bp_states_check_value(24, 1)), "");
}

// Storing the value a state already holds is no change, so the unforced write has nothing to do
// and must not even create the file. With the tag set to 9 the same call writes all 42 values, 4 +
// 42 * 8 + 16 = 356 bytes, and clears the flag.
TEST_F(States, UnchangedValueStaysCleanAndAnUnforcedWriteWritesNothing) {
    bp_states_set(s, BP_STATES_INTEGRITY_TAG, 0);
    EXPECT_FALSE(bp_states_is_dirty(s));
    ASSERT_EQ(take(bp_states_write(s, st, log, primary.c_str(), false)), "");
    EXPECT_NE(access(primary.c_str(), F_OK), 0);
    bp_states_set(s, BP_STATES_INTEGRITY_TAG, 9);
    ASSERT_EQ(take(bp_states_write(s, st, log, primary.c_str(), false)), "");
    EXPECT_FALSE(bp_states_is_dirty(s));
    auto py = bp_admin_test::python_read("states", primary);
    EXPECT_TRUE(bp_admin_test::has_line(py, "count 42")) << py.back();
    EXPECT_TRUE(bp_admin_test::has_line(py, "state 3 9"));
    EXPECT_TRUE(bp_admin_test::has_line(py, "state 12 9223372036854775807"));
    EXPECT_EQ(test_capture::slurp(primary).size(), 356u);
}

// Each case gives the expected error code, the count held afterwards, the growth of the disk
// statistic and the dirty flag. A file of 41 values loads, but the next write will be 356 bytes
// instead of 348, hence the 8 and the dirty flag. With 45 values the object grows to 45 and stays
// clean.
TEST_F(States, FilesOfEachShapeLoadOrFail) {
    struct Case {
        const char *name;
        std::string bytes;
        int32_t code;
        uint32_t count;
        int64_t disk;
        bool dirty;
    } cases[] = {
        {"356 bytes, count 42", image(numbered(42), 42), 0, 42, 0, false},
        {"348 bytes, count 41", image(numbered(41), 41), 0, 42, 8, true},
        {"348 bytes, count says 42", image(numbered(41), 42), BP_ERROR_CORRUPT, 42, 0, false},
        {"newer program, 45", image(numbered(45), 45), 0, 45, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case keeps a larger count or a dirty flag left by one case from
        // deciding the next.
        bp_states_destroy(s);
        s = bp_states_create();
        bp_statistics_reset(st);
        int32_t code = 0;
        std::string text = take(bp_states_parse(s, st, log, primary.c_str(),
                                                reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), false),
                                &code);
        EXPECT_EQ(code, c.code) << text;
        EXPECT_EQ(s->count, c.count);
        EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), c.disk);
        EXPECT_EQ(bp_states_is_dirty(s), c.dirty);
        if (c.code == 0) {
            EXPECT_EQ(bp_states_get(s, 5), 5007);
        } else {
            // The count field says 42, which calls for 356 bytes, but 41 values make 348. The
            // digest is correct here, so the length check alone must reject the image.
            EXPECT_NE(text.find("States file length is 348. Expected 356."), std::string::npos) << text;
            EXPECT_EQ(bp_states_get(s, 5), 0);  // back to defaults
        }
    }
    // The newer program's states go back out unchanged.
    ASSERT_EQ(take(bp_states_write(s, st, log, primary.c_str(), true)), "");
    // This relies on the 45-value case being the last in the table, because s still holds what
    // that case loaded.
    EXPECT_EQ(test_capture::slurp(primary), image(numbered(45), 45));
}

// A value outside its range is reported in the log, yet the parse succeeds and keeps the 2 rather
// than putting the default in its place.
TEST_F(States, InvalidBooleanIsLoggedAndKept) {
    auto values = numbered(42);
    values[24] = 2;
    std::string bytes = image(values, 42);
    ASSERT_EQ(take(bp_states_parse(s, st, log, primary.c_str(), reinterpret_cast<const uint8_t *>(bytes.data()),
                                   bytes.size(), false)),
              "");
    EXPECT_EQ(bp_states_get(s, 24), 2);
    EXPECT_TRUE(logged("contains invalid value (2)"));
}

// A repaired read must both load the backup's values and put the good image back in the primary's
// place.
TEST_F(States, DamagedPrimaryFallsBackToTheBackupAndIsRestored) {
    std::string good = image(numbered(42), 42);
    test_capture::spit(backup, good);
    std::string bad = good;
    // Byte 10 lies inside state 0, which fills bytes 4 to 11. The length and the count stay right,
    // so the digest has to catch the flipped bit.
    bad[10] ^= 1;
    test_capture::spit(primary, bad);
    ASSERT_EQ(take(bp_states_read(s, st, log, primary.c_str(), false)), "");
    EXPECT_EQ(bp_states_get(s, 7), 7007);
    EXPECT_TRUE(logged("checksum mismatch. Trying to read backup file..."));
    EXPECT_EQ(test_capture::slurp(primary), good);

    // Read-only opens never fall back.
    test_capture::spit(primary, bad);
    int32_t code = 0;
    take(bp_states_read(s, st, log, primary.c_str(), true), &code);
    EXPECT_EQ(code, BP_ERROR_IO);
    EXPECT_EQ(test_capture::slurp(primary), bad);
}

// State 3 is first set to 5, so that reading 0 afterwards proves the failed read went back to the
// defaults instead of leaving the object alone. One warning is expected for each of the two files.
TEST_F(States, BothFilesMissingGiveDefaultsAnd10007) {
    bp_states_set(s, 3, 5);
    int32_t code = 0;
    std::string text = take(bp_states_read(s, st, log, primary.c_str(), false), &code);
    EXPECT_EQ(code, BP_ERROR_IO);
    EXPECT_NE(text.find("Unable to read the states files."), std::string::npos);
    EXPECT_EQ(bp_states_get(s, 3), 0);
    int warnings = 0;
    for (const auto &l : lines) warnings += l.find("is missing.") != std::string::npos;
    EXPECT_EQ(warnings, 2);
}

TEST_F(States, BackupCopiesThePrimaryAndCountsItsDisk) {
    bp_states_set(s, 3, 11);
    ASSERT_EQ(take(bp_states_write(s, st, log, primary.c_str(), true)), "");
    // Resetting here removes what the first write counted, so the 356 checked below comes from the
    // backup alone.
    bp_statistics_reset(st);
    ASSERT_EQ(take(bp_states_backup(s, log, st, primary.c_str())), "");
    EXPECT_TRUE(logged("The states backup file"));
    EXPECT_EQ(test_capture::slurp(backup), test_capture::slurp(primary));
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), 356);
    EXPECT_EQ(bp_states_backup_path("/p/admin/states.dat"), "/p/backup/admin/states.dat");
    EXPECT_EQ(bp_states_backup_path("/p/other.dat"), "");
}

// Killed at any step of a write or a backup: the next read gets the old
// values or the new ones.
TEST_F(States, KilledWriterOrBackupLeavesOldOrNewStates) {
    bp_states_set(s, 3, 1);
    ASSERT_EQ(take(bp_states_write(s, st, log, primary.c_str(), true)), "");
    ASSERT_EQ(take(bp_states_backup(s, log, st, primary.c_str())), "");
    // Each crash point is tried on a write and then on a backup. The work runs in a process of its
    // own, so the tag set to 2 there does not reach this process's object, which keeps 1. An exit
    // with 3 marks an operation that returned an error instead of being killed.
    for (const auto &point : bp_admin_test::crash_points()) {
        SCOPED_TRACE(point.name);
        EXPECT_TRUE(bp_admin_test::run_killed(point, 1, [&] {
            bp_states_set(s, 3, 2);
            if (bp_states_write(s, nullptr, nullptr, primary.c_str(), false)) _exit(3);
        }));
        bp_states_t *back = bp_states_create();
        // Opening read-only rules out the fallback, so the primary itself must be whole after the
        // kill.
        ASSERT_EQ(take(bp_states_read(back, nullptr, log, primary.c_str(), true)), "");
        int64_t tag = bp_states_get(back, 3);
        EXPECT_TRUE(tag == 1 || tag == 2) << tag;
        bp_states_destroy(back);
        EXPECT_TRUE(bp_admin_test::run_killed(point, 1, [&] {
            if (bp_states_backup(s, nullptr, nullptr, primary.c_str())) _exit(3);
        }));
        std::string copy = test_capture::slurp(backup);
        bp_states_t *copied = bp_states_create();
        EXPECT_EQ(take(bp_states_parse(copied, nullptr, log, backup.c_str(),
                                       reinterpret_cast<const uint8_t *>(copy.data()), copy.size(), true)),
                  "");
        bp_states_destroy(copied);
        // The write has to be forced: the object here is clean, and an unforced write would leave
        // a 2 from the killed writer in the file.
        ASSERT_EQ(take(bp_states_write(s, st, log, primary.c_str(), true)), "");  // restore 1
    }
}

}  // namespace
