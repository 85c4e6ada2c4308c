// Tests of the settings table, the settings object and its records, and
// verification.
#include "blockpool/core/bp_settings.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_param.h"
#include "common/runtime/datetime.h"
#include "common/runtime/param.h"
#include "common/runtime/low_log.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

// Each test in this fixture gets its own settings object holding the defaults, so a test may
// change s freely without affecting the next one.
class Settings : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        // The flag is static, so it outlives the fixture object that gtest builds anew for each
        // test. The parameter record is therefore applied by the first test of this fixture in the
        // process, before its settings object is created.
        static bool applied = false;  // the runtime keeps the first record only
        if (!applied) {
            ml_param p;
            bp_param_init(&p);
            param_apply(&p);
            applied = true;
        }
        s = bp_settings_create();
    }
    void TearDown() override {
        // The object goes before the base class is torn down, the reverse of the order in SetUp.
        bp_settings_destroy(s);
        BankTest::TearDown();
    }
    // Verifies one setting; "" when it passes, else "<code>|<newest>|<oldest>".
    std::string verify(uint64_t id) {
        // Only the setting with this id is verified. A test can leave other settings broken and
        // still get an empty result here.
        ml_error_stack *e = bp_settings_verify(s, id);
        if (!e) return "";
        // Entries are stored oldest first, so the last one is the newest. The text is copied into
        // the result before the stack is destroyed, because the entries go with it.
        std::string out = std::to_string(ml_error_stack_code(e)) + "|" + e->entries[e->count - 1];
        // A stack with one entry gives two parts, not three, so the same message is not repeated.
        // With two entries the result looks like "9|Unknown blocklet parser.|Internal reference
        // #E76FAF86."
        if (e->count > 1) out += std::string("|") + e->entries[0];
        ml_error_stack_destroy(e);
        return out;
    }
    bp_settings_t *s = nullptr;
};

// These tests use only the static table and the functions over it, so no settings object is
// created.
class SettingsTable : public test_capture::BankTest {};

// Error stack entries hold no line breaks: the runtime turns them to blanks.
std::string flat(std::string text) {
    // The text was passed by value, so the change is made in a private copy. One blank replaces
    // one line break and the length stays the same.
    for (char &c : text)
        if (c == '\n') c = ' ';
    return text;
}

// Takes ownership of the rope: the text is copied out and the rope destroyed, so a call to
// bp_settings_format_value can be passed in directly. The "<null>" marker lets a test compare a
// null result like any other text.
std::string text_of(rope *r) {
    if (!r) return "<null>";
    std::string t = rope_cstr(r);
    rope_destroy(r);
    return t;
}

TEST_F(SettingsTable, RowsClassesAndNames) {
    int classes[3] = {0, 0, 0}, deprecated = 0;
    std::vector<uint32_t> strings;
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
        // A row's position must equal its id, since this code and its callers index
        // bp_settings_fields directly by setting id.
        EXPECT_EQ(bp_settings_fields[i].id, int32_t(i));
        classes[bp_settings_fields[i].class_]++;
        if (bp_settings_fields[i].deprecated) deprecated++;
        if (bp_settings_is_string_field(i)) strings.push_back(i);
        // Looking up each name must lead back to its own row. This also shows the names to be
        // distinct, because two rows with one name would share a single lookup result and one of
        // them would fail here.
        EXPECT_EQ(bp_settings_find_by_name(bp_settings_fields[i].name), int64_t(i));
        // Every active integer default reads back from its own text.
        if (bp_settings_is_integer_field(i) && !bp_settings_fields[i].deprecated &&
            bp_settings_forms[i] != BP_SETTINGS_FORM_FIXED) {
            // The default is formatted and parsed again, and must come back unchanged. Deprecated
            // settings and those of the fixed form are skipped, as the round trip is not promised
            // for them.
            rope *r = bp_settings_format_value(i, bp_settings_fields[i].integer_default);
            // This must be an ASSERT, as the lines below read the rope's text.
            ASSERT_NE(r, nullptr) << i;
            int64_t v = 0;
            ml_error_stack *e = bp_settings_parse_value(i, rope_cstr(r), &v);
            EXPECT_EQ(e, nullptr) << i << " " << rope_cstr(r);
            if (e) ml_error_stack_destroy(e);
            EXPECT_EQ(v, bp_settings_fields[i].integer_default) << i;
            rope_destroy(r);
        }
    }
    // The three class counts add up to the table size: 43 + 115 + 38 = 196. A new setting
    // therefore changes one of these counts as well as BP_SETTINGS_COUNT.
    EXPECT_EQ(classes[0], 43);
    EXPECT_EQ(classes[1], 115);
    EXPECT_EQ(classes[2], 38);
    EXPECT_EQ(deprecated, 48);
    EXPECT_EQ(strings, (std::vector<uint32_t>{176, 177, 178, 179, 186}));
    // Lookup ignores case but not blanks: the lower case name finds id 4, while the same name with
    // a trailing blank gives -1. Callers must trim a name first.
    EXPECT_EQ(bp_settings_find_by_name("maximumblockletlength"), 4);
    EXPECT_EQ(bp_settings_find_by_name("MaximumBlockletLength "), -1);
    EXPECT_EQ(BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE, 94u);
    EXPECT_EQ(BP_SETTINGS_BLOB_TAG, 7u);
    EXPECT_EQ(BP_SETTINGS_INI_FILE_PATH, 186u);
    EXPECT_EQ(BP_SETTINGS_DIRECT_IO, 52u);
    // Being refused by bp_settings_is_changeable is not the same as being deprecated: the minimum
    // blocklet length is an active setting that other tests here do set and verify.
    EXPECT_FALSE(bp_settings_is_changeable(BP_SETTINGS_CLUSTER_HEADER_VERSION));
    EXPECT_FALSE(bp_settings_is_changeable(BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH));
    EXPECT_FALSE(bp_settings_is_changeable(BP_SETTINGS_DEPRECATED_LOG_LEVEL));
    EXPECT_TRUE(bp_settings_is_changeable(BP_SETTINGS_MAX_DISK));
    EXPECT_STREQ(bp_settings_pool_type_name(2), "S3");
    // The texts for an unknown value differ between the name functions. The sift method has a full
    // stop and the index cache mode has none, so neither can stand in for the other in a
    // comparison.
    EXPECT_STREQ(bp_settings_sift_method_name(7), "Unknown.");
    EXPECT_STREQ(bp_settings_index_cache_mode_name(5), "Unknown");
}

// The fixture records assertion messages and lets the calls return, which is how four misuses can
// follow one another in one test.
TEST_F(SettingsTable, MisuseIsAnAssertion) {
    // Ids run from 0 to 195, so 196 is the first value past the end of the table.
    bp_settings_name_of(196);
    bp_settings_assert_string_field(4);
    bp_settings_assert_integer_field(186);
    bp_settings_is_string_field(500);
    // The whole list is compared, so the messages must come in call order and an additional
    // assertion would fail the test too.
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Invalid setting field value 196 was passed.",
                                        "Expected a string settings field, not 4.",
                                        "Expected an integer settings field, not 186.",
                                        "Settings field 500 out of range."}));
}

TEST_F(Settings, ValueFormsBothWays) {
    // Each row gives an input text, the number it must parse to and the text that number must
    // format to. The two texts differ where input is looser than output: "flex5" comes back as
    // "Flex5", and "90" for an interval comes back as "90s". Sizes use a suffix only when it loses
    // nothing, so 32768 prints as "32K" but 1000 stays "1000". Durations act alike: 120 is "2m"
    // while 90 is not a whole number of minutes.
    struct {
        uint32_t id;
        const char *in;
        int64_t value;
        const char *out;
    } cases[] = {
        {BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, "32K", 32768, "32K"},
        {BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, "1000", 1000, "1000"},
        {BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, "512", 512, "512"},
        {BP_SETTINGS_INDEX_MAX_SIZE, "Unlimited", 0, "Unlimited"},
        {BP_SETTINGS_INDEX_MAX_SIZE, "1G", 1073741824, "1G"},
        {BP_SETTINGS_BLOB_BUDGET_READ_COUNT, "unlimited", -1, "Unlimited"},
        {BP_SETTINGS_BITMAP_SIZE, "Disabled", 0, "Disabled"},
        {BP_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE, "Unlimited", -1, "Unlimited"},
        {BP_SETTINGS_DUPLICATE_THRESHOLD, "disabled", 0, "Disabled"},
        {BP_SETTINGS_S3_REQUEST_RETRY_COUNT, "Infinite", -1, "Infinite"},
        {BP_SETTINGS_REFERENCE_COUNTING, "enabled", 1, "Enabled"},
        {BP_SETTINGS_SCRUB_INTERVAL, "2m", 120, "2m"},
        {BP_SETTINGS_SCRUB_INTERVAL, "90", 90, "90s"},
        {BP_SETTINGS_SCRUB_INTERVAL, "1", 1, "1s"},
        {BP_SETTINGS_BLOCKLET_PARSER, "flex5", 5, "Flex5"},
        {BP_SETTINGS_COMPRESSION_FUNCTION, "lzjb", 7, "LZJB"},
        {BP_SETTINGS_HASH_FUNCTION, "SHA1", 1, "sha1"},
        {BP_SETTINGS_HASH_FUNCTION, "sha256", 11, "sha256"},
        {BP_SETTINGS_BLOB_TAG, "sequence", 2, "Sequence"},
        {BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION, "Tanaka", 2, "Tanaka"},
        {BP_SETTINGS_INDEX_CACHE_MODE, "memory", 2, "Memory"},
        {BP_SETTINGS_INDEX_SIFT_METHOD, "ClusterAge", 5, "ClusterAge"},
        {BP_SETTINGS_POOL_TYPE, "Analysis", 1, "Analysis"},
        {BP_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM, "lfu", 1, "LFU"},
        {BP_SETTINGS_BLOB_BUDGET_OPERATIONS, "clusterheaderreads,IndexBucketReads", 5,
         "ClusterHeaderReads,IndexBucketReads"},
        {BP_SETTINGS_BLOB_BUDGET_OPERATIONS, "Disabled", 0, "Disabled"},
        {BP_SETTINGS_SCRUB_TYPES, "BLOBsFast, ClustersFast", 3, "ClustersFast,BLOBsFast"},
        {BP_SETTINGS_SCRUB_TYPES, "None", 0, "None"},
        {BP_SETTINGS_DISABLED_FILTERS, "tar, mtf", int64_t(~((uint64_t(1) << 10) | (uint64_t(1) << 22))), "tar, mtf"},
        {BP_SETTINGS_DISABLED_FILTERS, "None", -1, "None"},
    };
    // The number behind a word depends on the setting: "Unlimited" is 0 for the maximum index size
    // but -1 for the BLOB budget read count. Lists become bit masks and print in a fixed order, so
    // "BLOBsFast, ClustersFast" gives 3 and comes back as "ClustersFast,BLOBsFast". Disabled
    // filters use an inverted mask: "None" has all bits set (-1), and naming tar and mtf clears
    // bits 10 and 22.
    for (const auto &c : cases) {
        // No row expects 12345, so a parse that reports success without storing a value is caught.
        int64_t v = 12345;
        ml_error_stack *e = bp_settings_parse_value(c.id, c.in, &v);
        EXPECT_EQ(e, nullptr) << c.id << " " << c.in;
        if (e) ml_error_stack_destroy(e);
        EXPECT_EQ(v, c.value) << c.id << " " << c.in;
        // The expected number is formatted, not the parsed one, so a parsing failure does not also
        // show up as a formatting failure.
        EXPECT_EQ(text_of(bp_settings_format_value(c.id, c.value)), c.out) << c.id;
    }
    // Formatting and parsing are not symmetric for the pool type: 2 prints as "S3", yet the text
    // "S3" is refused when read, as ValueReadFailures shows.
    EXPECT_EQ(text_of(bp_settings_format_value(BP_SETTINGS_POOL_TYPE, 2)), "S3");
    // A null rope means the setting has no text form. ClusterHeaderVersion_ gives one here and is
    // also refused by the parser as not being a run time setting.
    EXPECT_EQ(text_of(bp_settings_format_value(BP_SETTINGS_CLUSTER_HEADER_VERSION, 2)), "<null>");
    EXPECT_EQ(text_of(bp_settings_format_value(BP_SETTINGS_DEADLOCK_DETECTION, 1)), "Enabled");
    EXPECT_EQ(text_of(bp_settings_format_value(BP_SETTINGS_CLUSTER_HEADER_CACHE2_FILE_COUNT, 3)), "3");
    // This setting is deprecated, and formatting it gives null whatever number is passed. That is
    // not general for old settings: the two checks above do get a text.
    EXPECT_EQ(text_of(bp_settings_format_value(BP_SETTINGS_INDEX_INITIAL_WIDTH, 1)), "<null>");
}

// The observer is a plain function pointer and gets no context argument, so what it sees has to be
// gathered in a global.
std::vector<std::string> g_syslog;
// The level is put in front of the text so that one comparison checks both. The middle argument is
// ignored.
void observe(int level, const char *, const char *text) { g_syslog.push_back(std::to_string(level) + " " + text); }

TEST_F(Settings, ValueReadFailures) {
    struct {
        uint32_t id;
        const char *in;
        // The code depends on which parser refuses the text: most words and plain numbers give -1,
        // while the operation list, the scrub types and the aging algorithm give 9. Callers cannot
        // test for one value.
        int32_t code;
        const char *message;
    } cases[] = {
        {BP_SETTINGS_REFERENCE_COUNTING, "yes", -1,
         "Expecting either \"Enabled\" or \"Disabled\" for setting \"ReferenceCounting_\"."},
        {BP_SETTINGS_BLOCKLET_PARSER, "zip", -1, "Unknown blocklet parser."},
        {BP_SETTINGS_COMPRESSION_FUNCTION, "nosuch", -1, "Unknown compression function."},
        {BP_SETTINGS_HASH_FUNCTION, "crc32", -1, "Unknown hash function."},
        {BP_SETTINGS_BLOB_TAG, "x", -1, "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."},
        {BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION, "x", -1, "Unknown bitmap compression function."},
        {BP_SETTINGS_INDEX_CACHE_MODE, "x", -1, "Unknown index cache mode."},
        {BP_SETTINGS_INDEX_SIFT_METHOD, "x", -1, "Unknown index sift method."},
        {BP_SETTINGS_POOL_TYPE, "S3", -1, "Pool type must be one of \"Normal\" or \"Analysis\"."},
        {BP_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM, "x", 9, "Invalid cluster cache aging algorithm"},
        {BP_SETTINGS_CLUSTER_HEADER_VERSION, "2", -1, "ClusterHeaderVersion_ is not a run time setting."},
        {BP_SETTINGS_DISABLED_FILTERS, "tar,,mtf", -1, "Missing ISV Filter option after ','."},
        {BP_SETTINGS_BLOB_BUDGET_OPERATIONS, "ClusterHeaderReads,Foo", 9,
         "\"Foo\" is not the name of an operation which can be budgeted."},
        {BP_SETTINGS_SCRUB_TYPES, "BLOBsFast,", 9, "Missing verify scrub type after ',' in \"BLOBsFast,\"."},
    };
    for (const auto &c : cases) {
        // 777 is a marker to show that a failed parse leaves the caller's variable untouched.
        int64_t v = 777;
        ml_error_stack *e = bp_settings_parse_value(c.id, c.in, &v);
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_EQ(ml_error_stack_code(e), c.code) << c.id;
        // The message for the user is the newest entry. Older entries may exist and are not
        // checked here.
        EXPECT_STREQ(e->entries[e->count - 1], c.message);
        EXPECT_EQ(v, 777);
        ml_error_stack_destroy(e);
    }
    // A number that does not parse, a duration that does not.
    int64_t v = 0;
    ml_error_stack *e = bp_settings_parse_value(BP_SETTINGS_CLUSTER_TREE_DEPTH, "4x", &v);
    ASSERT_NE(e, nullptr);
    // A bad number gives -1, but the bad duration below gives 9.
    EXPECT_EQ(ml_error_stack_code(e), -1);
    ml_error_stack_destroy(e);
    e = bp_settings_parse_value(BP_SETTINGS_SCRUB_INTERVAL, "4q", &v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 9);
    ml_error_stack_destroy(e);

    // A deprecated setting: accepted without a value, with a warning.
    g_syslog.clear();
    low_log_set_observer(observe);
    // It starts as true so that the check below proves the parser cleared it. The argument is
    // optional, as the shorter calls above show.
    bool has_value = true;
    e = bp_settings_parse_value(BP_SETTINGS_INDEX_INITIAL_WIDTH, "7", &v, &has_value);
    // The observer is removed straight after the call, so the list holds only what this parse
    // logged and later tests are not observed.
    low_log_set_observer(nullptr);
    EXPECT_EQ(e, nullptr);
    // A null error stack alone does not mean that v was set. A caller that may meet deprecated
    // settings has to look at has_value before storing the result.
    EXPECT_FALSE(has_value);
    EXPECT_EQ(g_syslog, std::vector<std::string>{
                            "6 The IndexInitialWidth setting has been deprecated. The setting no longer has an effect."});
    // 122 to 124 are read, then dropped by the setter.
    e = bp_settings_parse_value(BP_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC, "1M", &v, &has_value);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(has_value);
    // Unlike the deprecated setting above, this one does yield a value: 1M is 1048576.
    EXPECT_EQ(v, 1048576);
    bp_settings_set_integer(s, BP_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC, v);
    // The setter ignored the 1048576 without an error, so the default of 268435456 (256M) is still
    // there. A successful parse followed by a set does not prove that the setting changed.
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC), 268435456);
}

TEST_F(Settings, SettersAndStrings) {
    bp_settings_set_integer(s, BP_SETTINGS_DEPRECATED_LOG_LEVEL, 9);
    // The setter returns nothing and drops a value for this setting silently. The old value 4
    // remains instead of 9.
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_DEPRECATED_LOG_LEVEL), 4);
    bp_settings_set_integer(s, BP_SETTINGS_MAX_DISK, 55);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MAX_DISK), 55);

    // The limit of 4096 bytes includes the terminating zero. 4095 characters just fit, and 4096
    // need 4097 bytes, the number that appears in the error below.
    std::string ok(4095, 'a'), too_long(4096, 'b');
    ASSERT_EQ(bp_settings_set_string(s, BP_SETTINGS_INI_FILE_PATH, ok.c_str()), nullptr);
    char buffer[BP_SETTINGS_STRING_BUFFER];
    // The length returned leaves out the terminator, so it can be compared directly with the
    // string's size.
    EXPECT_EQ(bp_settings_get_string(s, BP_SETTINGS_INI_FILE_PATH, buffer), 4095);
    EXPECT_EQ(std::string(buffer), ok);
    ml_error_stack *e = bp_settings_set_string(s, BP_SETTINGS_INI_FILE_PATH, too_long.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 8);
    // The stack is built from the inside out: the cause is entry 0, and the setting's name is
    // added after it as entry 1.
    EXPECT_STREQ(e->entries[0], "Value requires 4097 bytes, maximum is 4096.");
    EXPECT_STREQ(e->entries[1], "Error setting INIFilePath.");
    ml_error_stack_destroy(e);
    // A refused string leaves the earlier value in place, with its full length.
    EXPECT_EQ(bp_settings_get_string(s, BP_SETTINGS_INI_FILE_PATH, buffer), 4095);

    test_capture::Capture capture;
    // Using the accessor of the wrong type, copying an object onto itself and asking for an
    // unknown comparison are programming mistakes. They raise assertions, where a string that is
    // too long returned an error stack.
    bp_settings_get_string(s, BP_SETTINGS_MAX_DISK, buffer);
    bp_settings_get_integer(s, BP_SETTINGS_S3_BUCKET);
    bp_settings_copy(s, s);
    uint64_t id;
    bp_settings_compare(s, s, 4, &id);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Must be a string setting.", "Must be an integer setting.",
                                        "Attempt to copy setting to itself", "Unknown comparison."}));
}

TEST_F(Settings, SettingRecordsBothWays) {
    bp_setting_t integer, text, out;
    bp_setting_init_integer(&integer, 41, -2);
    bp_setting_init_string(&text, 186, "/a/b\"c", 6);
    // This record is reused for each read below and changes between integer and string on the way,
    // so it has to be a valid record before the first read.
    bp_setting_init_integer(&out, 0, 0);
    uint8_t buffer[BP_SETTING_RECORD_MAX];
    // An integer record has a fixed size: 4 bytes of magic, 4 of field id and 8 of value make 16.
    ASSERT_EQ(bp_setting_serialise(&integer, buffer), 16u);
    // All numbers are stored with the most significant byte first, whatever the machine. Id 41
    // ends up in the eighth byte, and -2 is written in two's complement as seven FF bytes and FE.
    const uint8_t expected[16] = {0x06, 0x20, 0x1E, 0x89, 0, 0, 0, 41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(memcmp(buffer, expected, 16), 0);
    size_t used = 0;
    ASSERT_EQ(bp_setting_deserialise(&out, buffer, 16, &used), nullptr);
    // The reader reports how many bytes it took, which lets a caller find the start of the next
    // record.
    EXPECT_EQ(used, 16u);
    EXPECT_TRUE(bp_setting_equal(&out, &integer));

    size_t n = bp_setting_serialise(&text, buffer);
    // A string record is 4 bytes of magic, 4 of field id, 4 of length and the characters
    // themselves: 12 + 6 = 18. No terminator is stored.
    ASSERT_EQ(n, 18u);
    ASSERT_EQ(bp_setting_deserialise(&out, buffer, n, &used), nullptr);
    EXPECT_TRUE(bp_setting_equal(&out, &text));

    // Cut at each field, a bad tag, a length of 4096.
    struct {
        // Each size ends inside or just before the field named with it. The magic covers bytes 0
        // to 3, the id 4 to 7, the length 8 to 11 and the text 12 to 17, so 17 bytes lack only the
        // last character.
        size_t size;
        const char *field;
    } cuts[] = {{0, "magic"}, {3, "magic"}, {7, "field"}, {11, "string length"}, {17, "string value"}};
    for (const auto &c : cuts) {
        ml_error_stack *e = bp_setting_deserialise(&out, buffer, c.size, &used);
        ASSERT_NE(e, nullptr) << c.size;
        EXPECT_EQ(ml_error_stack_code(e), 8);
        // Entry 1 names the field that was cut and entry 2 is the outer message. Entry 0 is the
        // lower level cause and is left unchecked.
        EXPECT_EQ(std::string(e->entries[1]), std::string("Not enough data to contain the setting's ") + c.field + ".");
        EXPECT_STREQ(e->entries[2], "Error deserializing setting.");
        ml_error_stack_destroy(e);
    }
    bp_setting_serialise(&integer, buffer);
    // One byte less than the 16 of a complete integer record, so magic and id are read and the
    // value is what is missing.
    ml_error_stack *e = bp_setting_deserialise(&out, buffer, 15, &used);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->entries[1], "Not enough data to contain the setting's integer value.");
    ml_error_stack_destroy(e);
    // Changing the first byte gives a magic that is neither the integer nor the string tag. The
    // message prints it in stored byte order, 0x12201e89.
    buffer[0] = 0x12;
    e = bp_setting_deserialise(&out, buffer, 16, &used);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->entries[0], "Invalid setting magic 0x12201e89.");
    ml_error_stack_destroy(e);
    // A string record whose length field is 0x1000, or 4096, one more than the longest string. No
    // characters follow, yet the error is about the length and not about missing data, so the
    // limit is checked before any text is read.
    const uint8_t long_string[12] = {0x07, 0x41, 0x0E, 0x5C, 0, 0, 0, 186, 0, 0, 0x10, 0x00};
    e = bp_setting_deserialise(&out, long_string, 12, &used);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->entries[0], "Setting string length of 4096 is greater than the maximum supported length.");
    ml_error_stack_destroy(e);
    bp_setting_finalise(&integer);
    bp_setting_finalise(&text);
    bp_setting_finalise(&out);
}

TEST_F(Settings, CompareKinds) {
    bp_settings_t *b = bp_settings_create();
    // The comparison returns true when the objects agree. When they differ, id receives the lowest
    // differing setting that this kind of comparison looks at.
    uint64_t id = 999;
    EXPECT_TRUE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_ALL, &id));
    bp_settings_set_integer(b, BP_SETTINGS_BLOCKLET_PARSER, 6);
    // Despite its name, the parser comparison does not look at the blocklet parser setting: 5
    // against 6 passes here, while the full comparison reports it as id 1.
    EXPECT_TRUE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_PARSER, &id));
    EXPECT_FALSE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_ALL, &id));
    EXPECT_EQ(id, 1u);
    bp_settings_set_integer(b, BP_SETTINGS_HASH_FUNCTION, 1);
    bp_settings_set_integer(b, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 65536);
    // Three settings differ now: 1, 4 and 6. The parser comparison skips 1 and stops at the first
    // one it covers, so it reports 4, although 6 was changed first.
    EXPECT_FALSE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_PARSER, &id));
    EXPECT_EQ(id, 4u);
    // Create-time kind ignores restart settings; kind 3 ignores run-time.
    bp_settings_copy(s, b);
    // The copy above goes from the first argument to the second, so b is back at the values of s
    // and the earlier differences are gone. With the direction reversed, the parser would be 6 in
    // both objects and the check for id 1 below would fail.
    bp_settings_set_integer(b, BP_SETTINGS_BLOCKLET_PARSER, 6);  // restart
    bp_settings_set_integer(b, BP_SETTINGS_MAX_DISK, 5);         // run
    EXPECT_TRUE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_CREATE_TIME, &id));
    EXPECT_FALSE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_NOT_RUN_TIME, &id));
    EXPECT_EQ(id, 1u);
    // 5 is the value s holds, so the maximum disk size is the only difference left, and this kind
    // of comparison ignores it.
    bp_settings_set_integer(b, BP_SETTINGS_BLOCKLET_PARSER, 5);
    EXPECT_TRUE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_NOT_RUN_TIME, &id));
    bp_settings_set_integer(b, BP_SETTINGS_HASH_FUNCTION, 1);  // create
    EXPECT_FALSE(bp_settings_compare(s, b, BP_SETTINGS_COMPARE_CREATE_TIME, &id));
    // The hash function is setting 6, the only one the create-time comparison covers that differs.
    // The maximum disk size still differs as well and is passed over.
    EXPECT_EQ(id, 6u);
    bp_settings_destroy(b);
}

TEST_F(Settings, UpgradesAndVersionTexts) {
    EXPECT_EQ(bp_settings_get_version(s), 130u);
    EXPECT_EQ(bp_settings_get_minor_version(s), 18u);
    EXPECT_NE(bp_settings_get_repository_id(s), 0u);
    // The creator fields are set by hand to fixed values, because the text checked below has to be
    // exact.
    s->creator_version = 0x00090000;
    s->creator_date = 0xC6B60000;
    s->creator_revision = 111;
    rope *before = bp_settings_describe_versions(s);
    EXPECT_EQ(text_of(before), "This Blockpool was created with V9.0.0 (27-Nov-2019) r111.");
    bp_settings_record_upgrade(s, nullptr, 120, 3);
    // With no upgrade recorded yet, the previous version is the creator's. That is why the
    // creator's revision 111 appears here too.
    EXPECT_EQ(bp_settings_get_previous_version(s), 0x00090000u);
    EXPECT_EQ(bp_settings_get_previous_revision(s), 111u);
    EXPECT_EQ(bp_settings_get_version(s), 120u);
    EXPECT_EQ(bp_settings_get_minor_version(s), 3u);
    s->upgrader_revision = 222;  // a first upgrader of a known revision
    // The upgrader's version must be read before the next upgrade replaces it, since it is what
    // should then become the previous version.
    uint64_t first = bp_settings_get_upgrader_version(s);
    bp_settings_record_upgrade(s, nullptr, 130, 0);
    // From the second upgrade on, the previous version comes from the last upgrader and no longer
    // from the creator: the revision is 222, not 111.
    EXPECT_EQ(bp_settings_get_previous_version(s), first);
    EXPECT_EQ(bp_settings_get_previous_revision(s), 222u);
    // The version is now 130 with minor version 0. The main number decides first, so 129 with
    // minor 99 counts as older, and the minor number matters only when the main ones are equal.
    EXPECT_TRUE(bp_settings_version_at_least(s, 129, 99));
    EXPECT_TRUE(bp_settings_version_at_least(s, 130, 0));
    EXPECT_FALSE(bp_settings_version_at_least(s, 130, 1));
    s->creator_version = 0;
    std::string d = text_of(bp_settings_describe_versions(s));
    // The compared text is 56 characters long. What follows depends on the upgrade recorded above,
    // so only the fixed start is checked.
    EXPECT_EQ(d.substr(0, 56), "This Blockpool was created with an unknown older version");
    EXPECT_NE(d.find(",\nand upgraded with "), std::string::npos);
    // Dates read from a file that no program wrote are named, never asserted.
    uint32_t bad = 0xFFFFFFFF;
    while (dt_is_valid(bad)) bad--;
    // The loop above walks down from the largest 32-bit value until the date library refuses one,
    // so the test does not depend on which bit patterns are invalid.
    s->upgrader_date = bad;
    d = text_of(bp_settings_describe_versions(s));
    // A bad date makes the description treat the whole upgrader as unknown, though its version
    // number is intact. The single version text below keeps the version and replaces only the date
    // with "(unknown date)".
    EXPECT_NE(d.find("and upgraded with an unknown version."), std::string::npos);
    char text[BP_VERSION_TEXT_SIZE];
    EXPECT_NE(std::string(bp_version_text(130, bad, 7, text)).find("(unknown date)"),
              std::string::npos);
}

std::vector<std::string> g_log_lines;
void collect_line(void *, uint32_t level, const char *, const char *, const char *, const char *, int, const char *m) {
    // Only level and message are kept. The source position and the names passed along would tie
    // the expected lines to details of the logger.
    g_log_lines.push_back(std::to_string(level) + " " + m);
}

TEST_F(Settings, ChangeReport) {
    bp_settings_t *next = bp_settings_create();
    ml_log *log = ml_log_create(nullptr, "test", nullptr);
    ml_log_set_callback(log, collect_line, nullptr);
    g_log_lines.clear();
    bp_settings_report_changes(s, next, log);
    // The summary line is written even when nothing changed, so the number of log lines is the
    // number of changes plus one.
    EXPECT_EQ(g_log_lines, std::vector<std::string>{"5 Changed 0 repository settings."});
    bp_settings_set_integer(next, BP_SETTINGS_MAX_DISK, 1073741824);
    ASSERT_EQ(bp_settings_set_string(next, BP_SETTINGS_INI_FILE_PATH, "/a\\b\"c"), nullptr);
    g_log_lines.clear();
    bp_settings_report_changes(s, next, log);
    // The summary comes first and the changes follow in id order, 41 before 186. Numbers appear in
    // their setting's text form, so 1073741824 reads "1G". Strings are quoted, with backslashes
    // and quotes inside them escaped.
    EXPECT_EQ(g_log_lines, (std::vector<std::string>{"5 Changed 2 repository settings.",
                                                     "5 MaxDisk has changed from Unlimited to 1G.",
                                                     "5 INIFilePath has changed from \"\" to \"/a\\\\b\\\"c\"."}));
    ml_log_destroy(log);
    bp_settings_destroy(next);
}

TEST_F(Settings, DerivedFigures) {
    EXPECT_EQ(bp_settings_get_signature_id(s), 9u);
    EXPECT_EQ(bp_settings_get_hash_width(s), 16u);
    EXPECT_EQ(bp_settings_get_tag_width(s), 16u);
    EXPECT_EQ(bp_settings_get_blob_hash_width(s), 16u);
    bp_settings_set_integer(s, BP_SETTINGS_HASH_FUNCTION, 11);
    // With the default tag setting the tag is as wide as the hash, so choosing sha256 (11) raises
    // it from 16 to 32 bytes.
    EXPECT_EQ(bp_settings_get_tag_width(s), 32u);
    bp_settings_set_integer(s, BP_SETTINGS_BLOB_TAG, 2);
    // Tag algorithm 2 is "Sequence", which has a width of 16 regardless of the hash function,
    // still sha256 here.
    EXPECT_EQ(bp_settings_get_tag_width(s), 16u);
    // This is 102912, the same figure that the rules for the retrieve and store buffer sizes name
    // as their minimum with default settings.
    EXPECT_EQ(bp_settings_get_read_buffer_size(s), 102400 + 512);
    EXPECT_EQ(bp_settings_parse_hash_function("MD5"), 0);
    // An unknown name gives 12, one past sha256 at 11, and not -1. A caller must compare with that
    // value, because a test for a negative result would miss it.
    EXPECT_EQ(bp_settings_parse_hash_function("crc"), 12);
    // An algorithm out of range is turned into 3, which verification itself rejects as an unknown
    // BLOB tag algorithm.
    EXPECT_EQ(bp_settings_check_blob_tag_algorithm(5), 3);
    EXPECT_EQ(bp_settings_signature_id(4), 25u);
}

TEST_F(Settings, DefaultsVerify) {
    uint64_t id = 0;
    ml_error_stack *e = bp_settings_verify_all(s, &id);
    EXPECT_EQ(e, nullptr) << (e ? ml_error_stack_text(e, 1) : "");
    if (e) ml_error_stack_destroy(e);
    // When the walk finds no error, id ends at 196, the number of settings. On failure it is the
    // setting that was refused.
    EXPECT_EQ(id, 196u);
}

TEST_F(Settings, EachRuleBrokenOnce) {
    // Many values lie one step outside a limit, such as 63 for a minimum of 64, so a shifted bound
    // is noticed. An id appears more than once when its setting has several rules: for 105, 512
    // breaks the range and 3 breaks the power of two. Rows without a message fix what must be let
    // through, such as 0x100000007 for setting 5, whose low 32 bits are 7, the number of LZJB.
    struct {
        uint32_t id;
        int64_t value;
        const char *message;  // the newest entry; NULL when the value passes
    } cases[] = {
        {2, 63, "The minimum blocklet length must be at least 64."},
        {7, 3, "Unknown BLOB tag algorithm."},
        {8, 2, "Unknown reference counting mode."},
        {11, 0, "Bitmap set bit count must be between 1 and 10."},
        {13, 5, "Unknown index cache mode."},
        {21, 0, "Unknown index sift method."},
        {22, 101, "The index sift strength must be between 1 and 100."},
        {24, 49, "Cluster fat blocklet percent must be between 50 and 100."},
        {25, 1048575, "The cluster header cache size must be at least 1M."},
        {28, 129, "The number of cluster queue write threads must be between 1 and 128."},
        {30, 0, "Cluster tree furcation must be between 1 and 65536."},
        {41, -1, "Max disk parameter must be non-negative."},
        {45, 1, "Duplicate threshold must be between 2 and 1000000000."},
        {60, 0, "Max cluster count must be between 1 and 4294967295."},
        {65, 10485759, "The replicate target buffer size must be at least 10M."},
        {69, 2, "Invalid cache algorithm, must be \"LRU\" or \"LFU\"."},
        {73, 1023, "The BLOB index B+ node size must be between 1024 and 1G."},
        {87, 10239, "The journal file size must be at least 10240 and no more than 1048576."},
        {88, 1000, "The index cycle bitmap size must be at least 1024 and no more than 536870912, or \"Disabled\"."},
        {89, 32769, "The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet length (32K)."},
        {95, 0, "The cluster table flush percentage must be at least 1% and less than or equal to 100%."},
        {105, 512, "The blocklet index frequency must be at least 1 and less than or equal to 256."},
        {111, 16383, "The BLOB budget window size must be at least 16384 and less than or equal to 9223372036854775807."},
        {112, -2, "The BLOB budget read and write counts must either be \"Unlimited\", or be at least 0 and less than or "
                  "equal to 9223372036854775807."},
        {125, 4294967296LL, "BLOB index data growth blocks must be no more than 4294967295, value is 4294967296."},
        {129, 1048575, "Cluster header buffer size must be between 1048576 and 1073741824."},
        {133, 511, "Cluster header index buffer size must not be smaller than the optimum block size."},
        {134, 104857600, "ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold "
                         "settings."},
        {138, 41943041, "Cluster header min read size must be between 0 and cluster header buffer size."},
        {140, -2, "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\""},
        {156, 1, nullptr},
        {161, 0, "Verify scrub clusters interval must be between 1 and 4294967295."},
        {165, 0, "BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295."},
        {187, 1001, "Cluster header log base rewrite ratio must be between 1 and 1000."},
        {194, -1, "Liberate BLOB buffer size must be a positive integer or \"Disabled\"."},
        {4, 1048577, "The maximum blocklet length must be less than or equal to 1M."},
        {5, 5, "Unsupported compression function \"LZ Compression Algorithm\"."},
        {5, 0x100000007LL, nullptr},
        {6, 2, "Unknown hash function."},
        {10, 2, "Multiple bitmap runs per cycle is only supported for compressed bitmaps."},
        {12, 11, "Unknown bitmap compression function."},
        {12, 99, nullptr},
        {15, 96, "The minimum index cycle split threshold must be betweeen 5 and 95."},
        {16, 44, "The maximum index cycle split threshold must be greater or equal to the\nminimum split threshold."},
        {19, 1023, "The index cycle write cache must be at least 1K."},
        {20, 524287, "The maximum index size must be at least 512K."},
        {20, 1048576 + 512, "The maximum index size must be a multiple of 512K."},
        {23, 65535, "Average cluster body size must be at least twice the maximum blocklet length."},
        {26, 16777215, "The cluster body cache size must be at least 16M."},
        {31, 11, "Cluster tree depth must be between 1 and 10."},
        {32, 100, "The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (512), and "
                  "a maximum value of ClusterBodySize (8M)."},
        {35, 1, "The retrieve buffer size must be at least 102912."},
        {36, 1, "The store buffer size must be at least 102912."},
        {46, 3, "Deduplicate threshold must be disabled if duplicate threshold is."},
        {51, 2, "Unknown pool type."},
        {53, 513, "Optimum block transfer size is not valid."},
        {61, 1, "Cluster allocation is not supported by this build."},
        {64, 50331647, "The replicate source buffer size must be at least 10M greater than the retrieve stream buffer "
                       "size which is 40M."},
        {70, 1, "Cluster blocklet runs are not supported. Cannot open a blockpool that has the ClusterRunSize setting "
                "enabled or MaxClusterRunSize greater than zero."},
        {76, 258, "The BLOB index strand data block size must be between 256 and 1G, and a multiple of 4."},
        {79, 524288 * 3 / 2, "The minimum index size must be a multiple of 512K."},
        {93, 600000, nullptr},
        {94, 262145, "The cluster table block size must be at least 17 bytes and less than 262145."},
        {96, 1000, "The cluster table cache size must be at least 1024 bytes and less than 8192P."},
        {97, 2097024, "The cluster table reuse threshold must be less than or equal to the cluster table block size "
                      "(in clusters), which is 3968."},
        {103, 2, "The cluster header file blocks per run and index file cycles per run settings may only be larger "
                 "than one if the corresponding file count is also larger than one."},
        {105, 3, "The blocklet index frequency must be a power of 2."},
        {110, 8, "The BLOB budget mask has invalid bits set."},
        {128, 3, "Unsupported cluster header version."},
        {131, 104857600, "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
                         "settings is invalid."},
        {144, 4294967296LL, "The must filter skip length must be most 4294967295."},
        {144, -5, nullptr},
        {155, -1, "ClusterBodyQuarantineQuota must be a positive value no more than 100T, or \"Disabled\"."},
        {156, 0, nullptr},
        {159, -1, "Work queue throttle percent must be between 0 and 100."},
        {160, 4, "The verify scrub type is invalid."},
        {173, 2, "Expecting either \"Enabled\" or \"Disabled\" for setting \"FileAffinities\"."},
        {175, 4194304, "BLOBTreeRepairBatchBlocks must be a value between 1 and 4194303."},
        {181, 0, "S3RequestTimeout value 0, must be greater than 0."},
    };
    for (const auto &c : cases) {
        // A new object for each row means that just one setting departs from its default, so an
        // error can only come from that value or its relation to the defaults.
        bp_settings_t *t = bp_settings_create();
        bp_settings_set_integer(t, c.id, c.value);
        // The setter ignores deprecated settings, so without this direct write verification would
        // see the default and these rows would test nothing.
        if (bp_settings_fields[c.id].deprecated) t->values[c.id].integer = c.value;  // as a file may hold it
        ml_error_stack *e = bp_settings_verify(t, c.id);
        if (!c.message) {
            EXPECT_EQ(e, nullptr) << c.id;
        } else {
            ASSERT_NE(e, nullptr) << c.id;
            EXPECT_EQ(ml_error_stack_code(e), 9) << c.id;
            // Some expected messages are written with line breaks, while the stack holds blanks in
            // their place, so the expected text is flattened before comparing.
            EXPECT_EQ(std::string(e->entries[e->count - 1]), flat(c.message)) << c.id;
            uint64_t id = 0;
            ml_error_stack *all = bp_settings_verify_all(t, &id);
            ASSERT_NE(all, nullptr);
            // The walk stops at the first refused setting. That may be an earlier one whose own
            // rule reads the changed value, so the id can be lower than c.id but not higher.
            EXPECT_LE(id, c.id);
            ml_error_stack_destroy(all);
        }
        // Both branches meet here: e is null for a row that passes, and otherwise it is still
        // owned by the test.
        if (e) ml_error_stack_destroy(e);
        bp_settings_destroy(t);
    }
}

TEST_F(Settings, RelatedRules) {
    // Mean against minimum and maximum.
    bp_settings_set_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, 16321);
    // The default mean is 16384, and 16384 - 16321 = 63, one byte short of the required distance
    // of 64.
    EXPECT_EQ(verify(3), flat("9|The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and "
                         "the minimum distance between the mean and the minimum\nblocklet lengths must be 64 bytes."));
    // Now 16447 - 16384 = 63 as well, so both distances are too small. The message about the
    // maximum appears, which shows that this rule is checked before the one on the minimum.
    bp_settings_set_integer(s, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 16447);
    EXPECT_EQ(verify(3), flat("9|The maximum blocklet length must be at least 64 bytes greater than the mean\nblocklet length."));
    bp_settings_reset_defaults(s);
    // Tree too small, and a power that overflows counts as large enough.
    bp_settings_set_integer(s, BP_SETTINGS_CLUSTER_TREE_DEPTH, 1);
    bp_settings_set_integer(s, BP_SETTINGS_MAX_CLUSTER_COUNT, 257);
    // The tree holds furcation to the power of depth: 256 to the power of 1 is 256, one less than
    // the 257 clusters asked for.
    EXPECT_EQ(verify(31), flat("9|The cluster tree depth and furcation do not create a large enough tree (256) to\nhold the "
                          "maximum number of clusters (257)."));
    bp_settings_set_integer(s, BP_SETTINGS_CLUSTER_TREE_DEPTH, 10);
    // 65536 to the power of 10 is 2 to the power of 160, far beyond 64 bits. A plain product would
    // wrap round to zero and look too small.
    bp_settings_set_integer(s, BP_SETTINGS_CLUSTER_TREE_FURCATION, 65536);
    EXPECT_EQ(verify(31), flat(""));
    bp_settings_reset_defaults(s);
    // Index size with duplication.
    bp_settings_set_integer(s, BP_SETTINGS_INDEX_MAX_SIZE, 1048576);
    // 1048576 is a valid index size by itself, being two times 512K, so the error below is due to
    // the pairing with duplication alone.
    bp_settings_set_integer(s, BP_SETTINGS_DUPLICATE_THRESHOLD, 2);
    EXPECT_EQ(verify(20), flat("9|You cannot use both a maximum index size and enable blocklet duplication."));
    bp_settings_set_integer(s, BP_SETTINGS_DUPLICATE_THRESHOLD, 0);
    EXPECT_EQ(verify(20), flat(""));
    // Thresholds equal: the combination entry and code 9.
    bp_settings_set_integer(s, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 104857600);
    // The critical threshold also defaults to 104857600, and equal is not enough: it has to be
    // lower. The precise reason is the oldest entry and the general message is put on top of it.
    EXPECT_EQ(verify(131), flat("9|The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
                           "settings is invalid.|Cluster header critical space threshold must be lower than the cluster "
                           "header low space threshold."));
    bp_settings_reset_defaults(s);
    // S3 strings while the pool type is not S3.
    ASSERT_EQ(bp_settings_set_string(s, BP_SETTINGS_S3_ENDPOINT, "http://x"), nullptr);
    // The endpoint is refused only because the pool type is still the default, not for its own
    // text.
    EXPECT_EQ(verify(176), flat("9|S3 settings must not be set unless PoolType is set to \"S3\"."));
    // The S3 endpoint is still set and would still be refused. Verifying 186 by itself does not
    // look at it, which is why the valid path below gives an empty result.
    ASSERT_EQ(bp_settings_set_string(s, BP_SETTINGS_INI_FILE_PATH, "plain"), nullptr);
    EXPECT_EQ(verify(186), flat("9|INIFilePath must be a syntactically valid path to a file."));
    ASSERT_EQ(bp_settings_set_string(s, BP_SETTINGS_INI_FILE_PATH, "/etc/pool.ini"), nullptr);
    EXPECT_EQ(verify(186), flat(""));
    // Divisors zero, checked first.
    bp_settings_reset_defaults(s);
    bp_settings_set_integer(s, BP_SETTINGS_INDEX_CYCLE_SIZE, 0);
    // The minimum index size depends on the index cycle size. The rule of the cycle size is
    // applied first, so a zero is reported as such before anything is divided by it.
    EXPECT_EQ(verify(79), flat("9|The index cycle size must be at least 512K and no more than 512M."));
    bp_settings_set_integer(s, BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE, 0);
    EXPECT_NE(verify(175), "");
    // Parser rule of the blocklet lengths.
    bp_settings_reset_defaults(s);
    bp_settings_set_integer(s, BP_SETTINGS_BLOCKLET_PARSER, 0);
    // The limits of the blocklet lengths depend on the parser, so an unknown parser is reported
    // even though setting 2 itself still holds its default.
    EXPECT_EQ(verify(2), flat("9|Unknown blocklet parser.|Internal reference #E76FAF86."));
}

TEST_F(Settings, UpdateMayNotLowerSubTrees) {
    bp_settings_t *next = bp_settings_create();
    bp_settings_set_integer(s, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 4);
    bp_settings_set_integer(next, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 3);
    // 3 is a valid number of sub-trees in a new object. Verification sees one object only, so the
    // refusal has to come from bp_settings_check_update, which compares the current settings with
    // the next ones.
    ml_error_stack *e = bp_settings_verify(next, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    EXPECT_EQ(e, nullptr);
    e = bp_settings_check_update(s, next);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 9);
    EXPECT_STREQ(e->entries[0], "BLOBTreeMaximumSubTrees is currently set to 4. It cannot be set lower than this.");
    ml_error_stack_destroy(e);
    // Keeping the current number is allowed; the limit is inclusive.
    bp_settings_set_integer(next, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 4);
    EXPECT_EQ(bp_settings_check_update(s, next), nullptr);
    bp_settings_destroy(next);
}

TEST_F(Settings, ExtremeIntegersNeverCrash) {
    // Every integer setting at both ends of the range, alone and in a walk.
    for (int64_t extreme : {INT64_MIN, INT64_MAX}) {
        for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
            if (!bp_settings_is_integer_field(i)) continue;
            bp_settings_t *t = bp_settings_create();
            // Deprecated settings drop the value and keep their defaults; the others take the
            // extreme. This puts sums, products and divisions in the rules under stress one
            // setting at a time.
            bp_settings_set_integer(t, i, extreme);
            ml_error_stack *e = bp_settings_verify(t, i);
            if (e) ml_error_stack_destroy(e);
            uint64_t id;
            e = bp_settings_verify_all(t, &id);
            if (e) ml_error_stack_destroy(e);
            bp_settings_destroy(t);
        }
        // With all settings at the extreme together, rules that relate two settings meet it on
        // both sides, which the loop above cannot produce.
        bp_settings_t *t = bp_settings_create();
        for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++)
            if (bp_settings_is_integer_field(i)) bp_settings_set_integer(t, i, extreme);
        // Each id is verified separately because a full walk would stop at the first error and
        // leave the later rules untried. String settings are included.
        for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
            ml_error_stack *e = bp_settings_verify(t, i);
            if (e) ml_error_stack_destroy(e);
        }
        bp_settings_destroy(t);
    }
    // Error stacks are a proper answer to such values and are simply freed. What must not happen
    // is an assertion.
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace

namespace {

// A settings text is read between these two lines. They are matched exactly, including case, as
// the refusals below show.
const std::string kBegin = "=====(BeginBlockpoolSettingsV2)=====";
const std::string kEnd = "=====(EndBlockpoolSettingsV2)=====";

// "" on success, else "<code>|<newest entry>".
std::string outcome(ml_error_stack *e) {
    // Takes ownership of the stack, like verify above, but leaves out the oldest entry, since the
    // reader's tests look only at the final message.
    if (e == nullptr) return "";
    std::string out = std::to_string(ml_error_stack_code(e)) + "|" + e->entries[e->count - 1];
    ml_error_stack_destroy(e);
    return out;
}

}  // namespace

// A settings file as an administrator writes it: a comment header, blank
// lines, names in any order, a string with blanks inside; what the text
// leaves out keeps its default, and everything is verified.
TEST_F(Settings, TextFormIntoTheObject) {
    bp_settings_set_integer(s, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 20000);  // reset by the read
    std::string text = "#######\n# Blockpool Settings File\n#\n\n" + kBegin +
                       "\nBLOBTag Sequence\n  MinimumBlockletLength 4096\nINIFilePath /a b/c.ini  \n\n" + kEnd +
                       "\n# the end\n";
    rope *r = rope_create_cstr(text.c_str());
    uint64_t count = 0, line = 0;
    EXPECT_EQ(outcome(bp_settings_read_text(r, s, &count, &line)), "");
    rope_destroy(r);
    // On success the count is the whole table and not the three settings given in the text,
    // because settings left at their defaults are verified too.
    EXPECT_EQ(count, BP_SETTINGS_COUNT);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_BLOB_TAG), 2);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH), 4096);
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MEAN_BLOCKLET_LENGTH), 16384);
    char buffer[BP_SETTINGS_STRING_BUFFER];
    bp_settings_get_string(s, BP_SETTINGS_INI_FILE_PATH, buffer);
    // The value runs to the end of the line: the blank inside it is kept, and the two after it are
    // dropped.
    EXPECT_STREQ(buffer, "/a b/c.ini");

    // A value that reads but does not verify names the line it was given on.
    text = kBegin + "\nBLOBTag Hash\n\nMinimumBlockletLength 63\n" + kEnd + "\n";
    r = rope_create_cstr(text.c_str());
    EXPECT_EQ(outcome(bp_settings_read_text(r, s, &count, &line)), "9|Error at line 4.");
    rope_destroy(r);
    // After a failed verification the same variable holds the id of the refused setting, so count
    // has to be read together with the result.
    EXPECT_EQ(count, uint64_t(BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH));
    EXPECT_EQ(line, 4u);

    // From a file; a missing file is an error of code 9.
    std::string path = std::string(testing::TempDir()) + "/settings_text.txt";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\nMinimumBlockletLength 2048\n%s\n", kBegin.c_str(), kEnd.c_str());
    fclose(f);
    EXPECT_EQ(outcome(bp_settings_read_text_file(s, path.c_str())), "");
    EXPECT_EQ(bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH), 2048);
    // The file is removed so that the very same path can serve as the missing file in the next
    // read.
    unlink(path.c_str());
    ml_error_stack *e = bp_settings_read_text_file(s, path.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 9);
    ml_error_stack_destroy(e);
}

// Every way a text can be wrong ends the read with code 9 and a message that
// names the place; the object's reader says "at line" where the generic one
// says "on line".
TEST_F(Settings, TextFormRefusals) {
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"", "Expecting \"=====(BeginBlockpoolSettingsV2)=====\" (to complete "
             "\"=====(BeginBlockpoolSettingsV2)=====\")."},
        {"=====(BeginBlockpool", "Expecting \"SettingsV2)=====\" (to complete "
                                 "\"=====(BeginBlockpoolSettingsV2)=====\")."},
        {"=====(beginBlockpoolSettingsV2)=====", "Expecting \"BeginBlockpoolSettingsV2)=====\" (to complete "
                                                "\"=====(BeginBlockpoolSettingsV2)=====\")."},
        {kBegin + "\nMinimumBlockletLength 4096\n", "Expecting a name and a value on line 3."},
        {kBegin + "\nMinimumBlockletLength\n" + kEnd, "Expecting a value after the name on line 2."},
        {kBegin + "\nNoSuchSetting 1\n" + kEnd, "Unknown setting \"NoSuchSetting\" on line 2."},
        {kBegin + "\nBLOBTag Hash\nBLOBTag Sequence\n" + kEnd, "Field BLOBTag on line 3 has been specified twice."},
        {kBegin + "\nBLOBTag Nonsense\n" + kEnd,
         "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."},
        {kBegin + "\n" + kEnd + "\nextra", "Expecting EOF at line 3."},
        {kBegin + "\n=====(EndBlockpoolSettings)", "Expecting \"V2)=====\" (to complete "
                                                   "\"=====(EndBlockpoolSettingsV2)=====\")."},
    };
    for (const auto &c : cases) {
        rope *r = rope_create_cstr(c.text.c_str());
        uint64_t count = 0, line = 0;
        // The code is 9 even for the bad tag value, for which bp_settings_parse_value alone gives
        // -1. The reader keeps the message and changes the code.
        EXPECT_EQ(outcome(bp_settings_read_text(r, s, &count, &line)), std::string("9|") + c.message) << c.text;
        rope_destroy(r);
    }
    rope *r = rope_create_cstr((kBegin + "\n" + kEnd + "\n\nextra").c_str());
    EXPECT_EQ(outcome(bp_settings_parse_text(r, s, bp_settings_set_integer_callback,
                                             bp_settings_set_string_callback)),
              "9|Expecting EOF on line 4.");
    rope_destroy(r);
}
