// Tests of the binary settings file (image, crash-safe write, checked read,
// values of older pools and of newer programs), the presets and their
// texts, and the Python reader's view of the file.
#include "blockpool/core/bp_settings_file.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_save.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

using bp_admin_test::take;

// Appends v with its high byte first, whatever the byte order of the host: 130 becomes 00 00 00
// 82. The helpers from here to header() build file images by hand, byte by byte, so that the
// reader is tested against the layout itself and not just against what the serialiser happens to
// write. A test joins a header and records, closes them with with_digest() and passes the result
// to SettingsFile::read().
void be32(std::string *s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s->push_back(char(v >> (8 * i)));
}
// The high half goes first, so the two 32-bit words together form one big-endian 64-bit value.
void be64(std::string *s, uint64_t v) {
    be32(s, uint32_t(v >> 32));
    be32(s, uint32_t(v));
}
// A number record has a fixed size of 16 bytes: kind tag (4), id (4), value (8). A negative value
// is stored as its two's complement bits, so -5 ends in the byte fb.
std::string int_record(uint32_t id, int64_t v) {
    std::string r;
    be32(&r, BP_SETTING_TYPE_INTEGER);
    be32(&r, id);
    be64(&r, uint64_t(v));
    return r;
}
// A text record is 12 bytes plus the text, which has a length before it and no terminator: "later"
// takes 17 bytes.
std::string string_record(uint32_t id, const std::string &text) {
    std::string r;
    be32(&r, BP_SETTING_TYPE_STRING);
    be32(&r, id);
    be32(&r, uint32_t(text.size()));
    return r + text;
}
// The digest covers every byte of body and is added last, so anything changed after this call
// shows up as a checksum mismatch. Tests that want another check to fire must alter the body first
// and call this afterwards.
std::string with_digest(std::string body) {
    uint8_t d[16];
    signature_t *md5 = sg_create(9);
    sg_digest(md5, body.data(), body.size(), d);
    sg_destroy(md5);
    return body + std::string(reinterpret_cast<char *>(d), 16);
}
// A header of the current layout for version v (a zero creator record).
std::string header(uint32_t version) {
    // Only the first 8 bytes are set and the rest up to 156 is zero. The minor number is 18 even
    // when a test asks for an older version such as 120.
    std::string h;
    be32(&h, version);
    be32(&h, 18);
    h.resize(BP_SETTINGS_HEADER_SIZE, '\0');
    return h;
}
// The bytes are copied out with an explicit length, because the image is binary and holds zero
// bytes that would end a C string early. Comparing two of these images compares header, settings
// and extra ids in one step.
std::string image_of(const bp_settings_t *s) {
    rope *r = bp_settings_serialise(s);
    std::string out(rope_data(r), rope_length(r));
    rope_destroy(r);
    return out;
}

// Gives each test a fresh settings object and statistics object on top of the admin fixture, whose
// log and path() the tests also use. The base is set up first and torn down last, so both objects
// live entirely within its lifetime. A test may replace s, as long as it leaves a live object
// there for TearDown to destroy.
class SettingsFile : public bp_admin_test::AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        s = bp_settings_create();
        st = bp_statistics_create();
    }
    void TearDown() override {
        bp_settings_destroy(s);
        bp_statistics_destroy(st);
        AdminTest::TearDown();
    }
    // Reads an image from memory into s, without a file. An empty result means success, otherwise
    // it is the error text, with the error's code in *code.
    std::string read(const std::string &bytes, int32_t *code) {
        return take(bp_settings_read_image(st, log, s, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
                    code);
    }
    bp_settings_t *s = nullptr;
    bp_statistics_t *st = nullptr;
};

TEST_F(SettingsFile, WrittenFileReadsBackEqualAndThePythonReaderAgrees) {
    // Both values differ from the table's defaults, so a reader that skipped the records and kept
    // its defaults would fail the comparison below.
    bp_settings_set_integer(s, BP_SETTINGS_MAX_DISK, 1234567);
    ASSERT_EQ(take(bp_settings_set_string(s, BP_SETTINGS_INI_FILE_PATH, "/etc/extra.ini")), "");
    std::string file = path("settings.dat");
    ASSERT_EQ(take(bp_settings_write_file(st, log, s, file.c_str())), "");
    // The size function computes its result separately from the writer, so the two have to be kept
    // in step when the layout changes.
    EXPECT_EQ(test_capture::slurp(file).size(), bp_settings_serialised_size(s));
    // The temporary file must be gone once the write has succeeded.
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);

    bp_settings_t *back = bp_settings_create();
    ASSERT_EQ(take(bp_settings_read_file(st, log, back, file.c_str())), "");
    // On a mismatch, differs is printed with the failure to help find the setting concerned.
    uint64_t differs = 0;
    EXPECT_TRUE(bp_settings_compare(s, back, BP_SETTINGS_COMPARE_ALL, &differs)) << differs;
    // The repository id and creation time belong to the header and are not settings, so they are
    // checked on their own. The image comparison after them covers whatever else is serialised.
    EXPECT_EQ(bp_settings_get_repository_id(back), bp_settings_get_repository_id(s));
    EXPECT_EQ(bp_settings_get_creation_time(back), bp_settings_get_creation_time(s));
    EXPECT_EQ(image_of(back), image_of(s));
    bp_settings_destroy(back);

    // A second, independent reader guards against the writer and the C++ reader sharing the same
    // mistake. It should list 196 records, ids 0 to 195, with 41 and 186 holding the two values
    // set above.
    auto py = bp_admin_test::python_read("settings", file);
    EXPECT_TRUE(bp_admin_test::has_line(py, "version 130")) << py.back();
    EXPECT_TRUE(bp_admin_test::has_line(py, "minor 18"));
    EXPECT_TRUE(bp_admin_test::has_line(py, "records 196"));
    EXPECT_TRUE(bp_admin_test::has_line(py, "setting 41 1234567"));
    EXPECT_TRUE(bp_admin_test::has_line(py, "setting 186 s:/etc/extra.ini"));
    EXPECT_TRUE(bp_admin_test::has_line(py, "repository " + std::to_string(bp_settings_get_repository_id(s))));
}

TEST_F(SettingsFile, A36ByteFileHoldsNoRecordsAndTakesTheOlderPoolValues) {
    // 20 header bytes plus the 16-byte digest make 36, which is the shortest file these tests
    // expect to be accepted; 35 bytes are refused further down.
    std::string bytes = with_digest(header(130).substr(0, 20));
    ASSERT_EQ(bytes.size(), 36u);
    int32_t code = 0;
    ASSERT_EQ(read(bytes, &code), "");
    // Some of these differ from the defaults of a new pool: the cluster header file count is 4 in
    // the table but 1 here, and the number of BLOBs to examine is 10 there but -1 here. Filling
    // the gaps from the table alone would therefore fail.
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_INDEX_FILE_COUNT), 1);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT), 1);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_FILE_GROWTH), 0);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_BNP4_MENU_COUNT), 1024);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_BNP4_PENDING_MENU_COUNT), 6);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE), -1);
    // The table gives 16384 for the filter length and 8192 for the minimum blocklet length, so
    // this holds only if the filter length follows the minimum and does not keep its own default.
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH),
              bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH));
    // A setting without a special older value falls back to the table.
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MAX_DISK), bp_settings_fields[BP_SETTINGS_MAX_DISK].integer_default);
    // Recorded as upgraded; the disk figure grows by twice the missing bytes.
    EXPECT_EQ(bp_settings_get_version(s), 130u);
    EXPECT_NE(bp_settings_get_upgrade_time(s), 0u);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), 2 * int64_t(bp_settings_serialised_size(s) - 36));
}

TEST_F(SettingsFile, DamagedOrForeignFilesAreRefusedWithTheirCodes) {
    std::string good_records;
    for (uint32_t id = 0; id < 3; id++)
        good_records += int_record(id, bp_settings_fields[id].integer_default);
    // The records are valid and one bit of the digest is flipped, so the checksum is the only
    // thing wrong with this image.
    std::string bad_digest = with_digest(header(130) + good_records);
    bad_digest[bad_digest.size() - 1] ^= 1;
    // The header is stretched to 168 bytes, so the big-endian value count sits at 164 to 167 and
    // byte 167 is its low byte. The 100 values it announces would need 800 more bytes.
    std::string old_short = header(120);
    old_short.resize(168);
    old_short[164 + 3] = 100;  // 100 values announced, none present
    // Apart from the checksum case, each image carries a correct digest, so the reader gets past
    // that check and reaches the one the case is named after. The 35-byte image is 19 bytes plus
    // the digest, one short of the accepted 36. The cut record keeps 12 of its 16 bytes, so its
    // value is half there. Id 4000000 fails because the first id past the table must be 196.
    // Expected texts are fragments, so the wording around them may change.
    struct Case {
        const char *name;
        std::string bytes;
        int32_t code;
        const char *text;
    } cases[] = {
        {"35 bytes", with_digest(std::string(19, '\0')), BP_ERROR_CORRUPT, "far too small"},
        {"checksum", bad_digest, BP_ERROR_CORRUPT, "Settings file checksum mismatch."},
        {"version 131", with_digest(header(131)), BP_ERROR_VERSION_TOO_NEW, "You need a newer version"},
        {"version 109", with_digest(header(109)), BP_ERROR_VERSION_TOO_OLD, "You need an older version"},
        {"text under a number", with_digest(header(130) + string_record(BP_SETTINGS_MAX_DISK, "1G")), BP_ERROR_CORRUPT,
         "holds a text value"},
        {"number under a text", with_digest(header(130) + int_record(BP_SETTINGS_S3_BUCKET, 5)), BP_ERROR_CORRUPT,
         "holds a number value"},
        {"id gap past the table", with_digest(header(130) + int_record(4000000, 1)), BP_ERROR_CORRUPT,
         "settings must follow in order"},
        {"cut record", with_digest(header(130) + int_record(2, 8192).substr(0, 12)), BP_ERROR_CORRUPT,
         "Error deserializing setting."},
        {"unknown record tag", with_digest(header(130) + std::string(16, '\x01')), BP_ERROR_CORRUPT,
         "Invalid setting magic"},
        {"old layout short of its values", with_digest(old_short), BP_ERROR_CORRUPT, "shorter than the number"},
        {"parser 8", with_digest(header(130) + int_record(BP_SETTINGS_BLOCKLET_PARSER, 8)), BP_ERROR_VERSION_TOO_NEW,
         "Unknown blocklet parser."},
        {"invalid value", with_digest(header(130) + int_record(BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, -5)),
         BP_ERROR_BAD_SETTINGS, "not valid for this system"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A failed read can leave the object partly filled, so each case starts with a new one.
        // Otherwise values from one case could change the outcome of the next. TearDown frees the
        // last.
        bp_settings_destroy(s);
        s = bp_settings_create();
        int32_t code = 0;
        std::string text = read(c.bytes, &code);
        EXPECT_EQ(code, c.code) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST_F(SettingsFile, MissingFileIsCorrupt) {
    int32_t code = 0;
    // A missing file is reported as corruption with its own text; the reader does not fall back to
    // default settings.
    std::string text = take(bp_settings_read_file(st, log, s, path("nothing.dat").c_str()), &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_NE(text.find("The settings file is missing."), std::string::npos) << text;
}

TEST_F(SettingsFile, OlderLayoutValuesAndNewerProgramSettingsSurviveARewrite) {
    // Version 120: 3 plain values at 168, then a serialised record.
    std::string h = header(120);
    // In this layout the value count sits at 164 and plain 8-byte values follow from 168, with
    // neither tag nor id: the position is the id. The three values are thus settings 0, 1 and 2,
    // and the tagged record starts at 168 + 3 * 8 = 192.
    h.resize(164);
    be32(&h, 3);
    be64(&h, 0);
    be64(&h, 5);
    be64(&h, 4096);
    h += int_record(BP_SETTINGS_MAX_DISK, 777);
    int32_t code = 0;
    ASSERT_EQ(read(with_digest(h), &code), "");
    // 4096 was the third plain value, so it lands in id 2, whose default is 8192. An error of one
    // position in the reader would show here.
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH), 4096);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MAX_DISK), 777);
    // The version in the old file's header is kept as the one the pool was created with.
    EXPECT_EQ(bp_settings_get_created_version(s), 120u);

    // A newer program's file: every setting, then ids 196 and 197.
    bp_settings_t *fresh = bp_settings_create();
    std::string image = image_of(fresh);
    bp_settings_destroy(fresh);
    // The old digest has to come off before records are added, as it must cover the new ones too
    // and stay at the very end.
    std::string body = image.substr(0, image.size() - 16) + int_record(196, 42) + string_record(197, "later");
    std::string newer = with_digest(body);
    // The object still holds the values of the version 120 file, so this also shows that a read
    // replaces what was there before.
    ASSERT_EQ(read(newer, &code), "");
    EXPECT_EQ(s->extra_count, 2u);
    // Byte equality means that the unknown ids are written back with their kind, order and value,
    // and that the header's ids and times come through unchanged. An older program can then
    // rewrite the file without losing a newer one's settings.
    EXPECT_EQ(image_of(s), newer);
    bp_settings_t *copy = bp_settings_create();
    // A copy has to take the extra values along as well, or a write from the copy would drop them.
    bp_settings_copy(s, copy);
    EXPECT_EQ(image_of(copy), newer);
    bp_settings_destroy(copy);
}

TEST_F(SettingsFile, PresetsAndTheirTexts) {
    // A marker value that tells whether a preset touches settings it does not name.
    bp_settings_set_integer(s, BP_SETTINGS_MAX_DISK, 99);
    // The name is given in capitals here and in lower case further down, as case does not matter.
    // The three values checked next all differ from the table's defaults: 4294967295, 1 and
    // 1073741824.
    ASSERT_EQ(take(bp_save_load_predefined_settings("EMPTY", s)), "");
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MAX_CLUSTER_COUNT), 1);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_INDEX_CACHE_MODE), 0);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA), 0);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MAX_DISK), 99);  // not named by the preset
    uint64_t id = 0;
    // A preset must leave a combination of values that passes the full check.
    EXPECT_EQ(take(bp_settings_verify_all(s, &id)), "");

    uint64_t before = bp_settings_get_repository_id(s);
    // Unlike the empty preset, this one resets the settings it is given, so the marker 99 goes
    // back to the default. The object also gets a new repository id and so no longer counts as the
    // same pool.
    ASSERT_EQ(take(bp_save_load_predefined_settings("Default", s)), "");
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MAX_DISK), bp_settings_fields[BP_SETTINGS_MAX_DISK].integer_default);
    EXPECT_NE(bp_settings_get_repository_id(s), before);

    int32_t code = 0;
    rope *header_text = rope_create_cstr(nullptr);
    // An unknown name must fail before anything is added to the caller's text.
    std::string text = take(bp_save_apply_predefined_settings("fast", header_text, s), &code);
    EXPECT_EQ(code, BP_ERROR_GENERIC);
    EXPECT_NE(text.find("The predefined settings name \"fast\" is not recognized."), std::string::npos);
    EXPECT_TRUE(rope_is_empty(header_text));
    rope_destroy(header_text);

    rope *preset = rope_create_cstr(nullptr);
    ASSERT_EQ(take(bp_save_predefined_text("empty", false, preset)), "");
    std::string t(rope_cstr(preset));
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the whole text.
    EXPECT_EQ(t.rfind(std::string(78, '#') + "\n#\n# Blockpool Settings File\n", 0), 0u) << t;
    EXPECT_NE(t.find("# for the empty blockpool.\n"), std::string::npos);
    EXPECT_NE(t.find("Embedded in the Blockpool as the predefined \"empty\" settings.\n#\n"), std::string::npos);
    // The closing rule is 78 signs and two newlines, 80 characters in all.
    EXPECT_EQ(t.substr(t.size() - 80), std::string(78, '#') + "\n\n");
    rope_destroy(preset);
    rope *server = rope_create_cstr(nullptr);
    // For the server name the call succeeds and adds no text, so callers have to handle an empty
    // result as well as an error.
    ASSERT_EQ(take(bp_save_predefined_text("SERVER", false, server)), "");
    EXPECT_TRUE(rope_is_empty(server));
    rope_destroy(server);

    rope *name = rope_create_cstr(nullptr);
    bp_save_default_file_name("server", name);
    std::string n(rope_cstr(name));
    // The expected ending is 21 characters long. Only the end is compared, since the directory
    // before it depends on the installation.
    EXPECT_EQ(n.substr(n.size() - 21), "/blockpool_config.txt");
    rope_destroy(name);
    rope *help = bp_save_help_text_with_server();
    EXPECT_NE(std::string(rope_cstr(help)).find("      server                        - default server config template."),
              std::string::npos);
    rope_destroy(help);
}

// A writer killed at any step leaves the old file or the new one, and the
// reader opens it.
TEST_F(SettingsFile, KilledWriterLeavesTheOldFileOrTheNew) {
    // The two images differ in one setting, 1 against 2, so a later read can tell which file
    // survived. The new image is taken before any writer runs, to have something to compare with.
    std::string file = path("settings.dat");
    bp_settings_set_integer(s, BP_SETTINGS_MAX_DISK, 1);
    ASSERT_EQ(take(bp_settings_write_file(st, log, s, file.c_str())), "");
    std::string old_image = test_capture::slurp(file);
    bp_settings_set_integer(s, BP_SETTINGS_MAX_DISK, 2);
    std::string new_image = image_of(s);
    int kills = 0;
    for (const auto &point : bp_admin_test::crash_points()) {
        SCOPED_TRACE(point.name);
        bool killed = bp_admin_test::run_killed(point, 1, [&] {
            ml_error_stack *e = bp_settings_write_file(nullptr, nullptr, s, file.c_str());
            // The writer is meant to die inside the call. If it returns an error instead, _exit
            // ends the process at once, without running exit handlers or the rest of the test.
            if (e) _exit(3);
        });
        EXPECT_TRUE(killed);
        kills += killed;
        std::string now = test_capture::slurp(file);
        // Whole images are compared, so a mix of old and new bytes or a short file fails,
        // whichever step was interrupted.
        EXPECT_TRUE(now == old_image || now == new_image);
        bool is_new = now == new_image;
        bp_settings_t *back = bp_settings_create();
        // Equal bytes are not enough: the surviving file must also open and give the value that
        // belongs to it. A leftover temporary file is not checked here, because a killed writer
        // has no chance to remove it.
        EXPECT_EQ(take(bp_settings_read_file(nullptr, log, back, file.c_str())), "");
        EXPECT_EQ(bp_settings_get_integer(back, BP_SETTINGS_MAX_DISK), is_new ? 2 : 1);
        bp_settings_destroy(back);
        // Points before the rename keep the old file; the directory sync
        // comes after it.
        EXPECT_EQ(is_new, std::string(point.name) == "ADMIN_FILE_DIRECTORY_SYNC");
        // Each round must start from the old file, or the is_new check would see the result of an
        // earlier round. The last pass also prepares the file for the error cases below.
        test_capture::spit(file, old_image);
    }
    // Guards against an empty or shortened list of crash points, with which the loop would pass
    // without testing much. Adding a step to the file writer means changing this number.
    EXPECT_EQ(kills, 5);
    // A failing step returns its error and leaves the old file, no leftover.
    for (const char *name : {"ADMIN_FILE_WRITE", "ADMIN_FILE_SYNC", "ADMIN_FILE_RENAME"}) {
        // The step fails with ENOSPC, which must come back as the disk-full code and not as a
        // general write error. The directory sync is not in this list, since by then the new file
        // is already in place.
        test_failure_points::arm(name, 1, ENOSPC);
        int32_t code = 0;
        std::string text = take(bp_settings_write_file(st, log, s, file.c_str()), &code);
        EXPECT_EQ(code, BP_ERROR_DISK_FULL) << name;
        EXPECT_NE(text.find("Error writing settings to settings file."), std::string::npos);
        EXPECT_EQ(test_capture::slurp(file), old_image);
        // Unlike a killed writer, one that gets an error back is still running and must remove its
        // temporary file.
        EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);
    }
}

}  // namespace
