// Versions, platform names and the identity record. Applying a record is
// once per process, so the cases under a version separator run in a child
// process each (a death-test fork) and report their mismatches there.
#include "common/runtime/version.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks version text, comparison, platform names and the applied identity record. Each case that
// needs a record runs in a death-test child, which applies it, counts its mismatches and passes
// the count to exit(), so that status 0 means success. The Version fixture's tests run in the
// parent and read raised assertions through messages(). The parent must not apply a record itself,
// since FormatWithoutSeparatorAndDefaults relies on the defaults.
class Version : public test_capture::BankTest {};

// A null error means the text must parse to value; otherwise the message must be equal and value
// is not looked at.
struct ParseCase {
    const char *text;
    const char *error;
    uint32_t value;
};

// Runs parse and format cases; returns the number of mismatches, each
// printed to standard error.
int run_cases(const ParseCase *cases, size_t n, const char *const (*formats)[2], size_t nf) {
    int bad = 0;
    for (size_t i = 0; i < n; ++i) {
        // A value that no case expects, so a parse that reports success without storing a result
        // shows up as a mismatch.
        uint32_t v = 0xDEADBEEF;
        const char *e = version_parse(cases[i].text, &v);
        // Both sides must first agree on success or failure, which also keeps null away from
        // strcmp.
        bool ok = (e == nullptr) == (cases[i].error == nullptr) &&
                  (e == nullptr ? v == cases[i].value : strcmp(e, cases[i].error) == 0);
        if (!ok) {
            fprintf(stderr, "parse %s: %s %08x\n", cases[i].text, e ? e : "ok", v);
            ++bad;
        }
    }
    for (size_t i = 0; i < nf; ++i) {
        // Formats cases give the packed number as hexadecimal text: "000A0200" is read as
        // 0x000A0200.
        uint32_t v = static_cast<uint32_t>(strtoul(formats[i][0], nullptr, 16));
        char b[VERSION_TEXT_SIZE];
        if (strcmp(version_format(v, b), formats[i][1]) != 0) {
            fprintf(stderr, "format %s: %s\n", formats[i][0], b);
            ++bad;
        }
    }
    return bad;
}

// Call this only in a child process and once there, because a second record would not take effect.
void apply_separator(char separator) {
    ml_param p;
    param_initialise(&p);
    p.version_separator = separator;
    param_apply(&p);
}

const char *kFirst = "Syntax error in first slot.";
const char *kSecond = "Syntax error in second slot.";
const char *kThird = "Syntax error in third slot.";

void full_stop_child() {
    apply_separator('.');
    // The cases include both sides of the slot limit: 254 is accepted, 255 is refused.
    // "V99999999999.1" has more digits than 32 bits can hold and must fail in the same way, not
    // wrap round to a valid slot.
    static const ParseCase cases[] = {
        {"V10.2.0", nullptr, 0x000A0200},
        {"V10.2", nullptr, 0x000A0200},
        {"v10.2.7", nullptr, 0x000A0207},
        {"V*.3", nullptr, 0x00FF0300},
        {"V*", nullptr, 0x00FFFFFF},
        {"V7", nullptr, 0x00070000},
        {"V1.*", nullptr, 0x0001FFFF},
        {"V1.*.*", nullptr, 0x0001FFFF},
        {"V254.254.254", nullptr, 0x00FEFEFE},
        {"V10.2.0 beta", nullptr, 0x020A0200},
        {"V10.2.0 BETA extra words", nullptr, 0x020A0200},
        {"V10.2.0 Gamma", nullptr, 0x0F0A0200},
        {"V10.2 ", nullptr, 0x000A0200},
        {"V01.2", kFirst, 0},
        {"V255.1", kFirst, 0},
        {"V99999999999.1", kFirst, 0},
        {"V1.255", kSecond, 0},
        {"V1.2.300", kThird, 0},
        {"V", kFirst, 0},
        {"Vx", kFirst, 0},
        {"V1.", kSecond, 0},
        {"V1.2x", kSecond, 0},
        {"V1.2.", kThird, 0},
        {"V1.2.3x", kThird, 0},
        {"", "Version string is empty.", 0},
        {"10.2.0", "Not a version string.", 0},
    };
    static const char *const formats[][2] = {
        {"000A0200", "V10.2.0"}, {"00FFFFFF", "V*.*.*"},
        {"0F0A0200", "V10.2.0 ???"}, {"020A0200", "V10.2.0 Beta"},
        {"7F000000", "V0.0.0 ???"},
    };
    // The last argument must equal the number of rows in formats. The count of mismatches stays
    // far below 256, so it cannot wrap to 0 as an exit status.
    exit(run_cases(cases, sizeof cases / sizeof *cases, formats, 5));
}

// With '-' set, a full stop after the second slot is an error, and parsing ends at the separator.
void other_separator_child() {
    apply_separator('-');
    static const ParseCase cases[] = {
        {"V10.2-", nullptr, 0x000A0200},
        {"V10.2-9", nullptr, 0x000A0200},  // nothing after the separator is read
        {"V10.*-", nullptr, 0x000AFFFF},
        {"V10.2.0", kSecond, 0},
    };
    // The formatter does write the third slot here, so "V10.2-3" does not parse back to the same
    // number.
    static const char *const formats[][2] = {{"000A0203", "V10.2-3"}};
    exit(run_cases(cases, sizeof cases / sizeof *cases, formats, 1));
}

void identity_child() {
    // This test has no fixture to start the banks, and the banner is a rope, so they are started
    // here. Status 9 marks a failed start.
    if (!usebanks_initialise(0, UINT64_MAX)) exit(9);
    ml_param p;
    param_initialise(&p);
    p.program_name = "Blockpool";
    p.version = 0x000A0200;
    p.version_separator = '.';
    p.revision = "4711";
    // Months count from 0 here: 6 appears as "Jul" in the expected banner.
    p.build_date = dt_make(2021, 6, 9, 0, 0, 0);
    // The width of 79 and the log count of 0 are meant to be replaced: the checks below expect 80
    // and 10 after param_apply.
    p.width = 79;
    p.log_count = 0;
    param_apply(&p);
    // The second record must change nothing, so the banner still has to show the first program
    // name.
    ml_param q;
    param_initialise(&q);
    q.program_name = "Other";
    param_apply(&q);
    rope *banner = param_banner(true);
    // Copied so that the rope can be destroyed before usebanks_finalise, which reports blocks
    // still allocated.
    std::string text = rope_cstr(banner);
    rope_destroy(banner);
    // The underline is as long as the line above it: 9 for the name, 7 for the version, 13 for the
    // date in brackets, 5 for the revision and 3 blanks make 37.
    std::string want = "Blockpool V10.2.0 (09-Jul-2021) r4711\n" +
                       std::string(37, '-');
    int bad = text != want;
    if (bad) fprintf(stderr, "banner [%s]\n", text.c_str());
    bad += param_width() != 80 || param_log_count() != 10;
    bad += strcmp(param_server_noun(), "server") != 0;
    usebanks_finalise();
    exit(bad);
}

TEST(VersionSeparator, FullStop) {
    EXPECT_EXIT(full_stop_child(), ::testing::ExitedWithCode(0), "");
}

TEST(VersionSeparator, OtherCharacter) {
    EXPECT_EXIT(other_separator_child(), ::testing::ExitedWithCode(0), "");
}

TEST(VersionSeparator, IdentityRecordAppliedOnce) {
    EXPECT_EXIT(identity_child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Version, FormatWithoutSeparatorAndDefaults) {
    char b[VERSION_TEXT_SIZE];
    // No separator is set in this process, so the slots 2 and 0 stand together as "20".
    EXPECT_STREQ(version_format(0x000A0200, b), "V10.20");
    EXPECT_FALSE(param_buffered_files());
    EXPECT_STREQ(param_data_file(), "0blockpool.vxf");
    EXPECT_STREQ(param_bom_file(), "0merilund.bom");
    // Bit 31 makes the number invalid. The exact list below also shows that the calls before this
    // one raised nothing.
    version_format(0x80000000, b);
    EXPECT_EQ(messages(), std::vector<std::string>{"Invalid argument."});
}

TEST_F(Version, Comparison) {
    // The rows cover which slot decides. 0x000B0000 is at least 0x000A0900 because 11 beats 10
    // before the second slot is read, and 0x00090200 fails against 0x000AFFFF because 9 is below
    // 10 before any wildcard is reached.
    struct {
        uint32_t a, b;
        bool at_least, matches;
    } cases[] = {
        {0x000A0200, 0x000A0200, true, true},  {0x000A0200, 0x000A0100, true, false},
        {0x000A0100, 0x000A0200, false, false}, {0x000B0000, 0x000A0900, true, false},
        {0x000A0200, 0x000A0201, false, false}, {0x000AFF00, 0x000A0205, true, false},
        {0x000A0200, 0x00FFFFFF, true, true},  {0x020A0200, 0x000A0200, false, false},
        {0xFF0A0200, 0x020A0200, true, true},  {0x000A0205, 0x000A02FF, true, true},
        {0x00090200, 0x000AFFFF, false, false},
    };
    for (auto c : cases) {
        EXPECT_EQ(version_at_least(c.a, c.b), c.at_least) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(version_matches(c.a, c.b), c.matches) << std::hex << c.a << " " << c.b;
    }
}

TEST_F(Version, TypesAndPlatforms) {
    EXPECT_STREQ(version_type_name(0), "");
    EXPECT_STREQ(version_type_name(15), "???");
    EXPECT_STREQ(version_type_name(127), "???");
    EXPECT_STREQ(pl_str(10), "Linux");
    EXPECT_STREQ(pl_str(15), "Non-Stop Kernel");
    EXPECT_EQ(pl_code("Linux"), 10u);
    EXPECT_EQ(pl_code("linux"), 17u);
    EXPECT_EQ(pl_code("*"), 0u);
    EXPECT_EQ(pl_code("Darwin"), 16u);
    // The round trip shows that each code from 1 to 16 has a name of its own, as a duplicate would
    // return the lower code.
    for (uint32_t i = 1; i <= 16; ++i) EXPECT_EQ(pl_code(pl_str(i)), i);
    // Has to come before the two calls below, which raise one message each.
    EXPECT_TRUE(messages().empty());
    pl_str(0);
    // 17 is what pl_code gives for an unknown name, so its result needs a check before it is
    // passed to pl_str.
    pl_str(17);
    EXPECT_EQ(messages(), (std::vector<std::string>{"pl_str: Argument.", "pl_str: Argument."}));
}

}  // namespace
