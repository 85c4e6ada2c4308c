// Assertion reports, object table, low-level log levels, stack traces, OS
// error mapping and the small utilities.
#include "common/runtime/ml_assertion.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/runtime/low_log.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_utility.h"
#include "common/runtime/ot.h"
#include "common/runtime/stacktrace.h"
#include "common/runtime/test_capture.h"

using test_capture::Capture;
using test_capture::reports;

namespace {

// Checks the report text, its truncation and its handlers, then the object table, log levels,
// stack traces, error mapping and small utilities. Tests that expect reports create a Capture
// first, trigger failures and compare the collected texts, since the default handler would abort
// the run. The cases where aborting is the expected result are death tests. The object table keeps
// its entries between calls, so its tests clear it at both ends.
TEST(AssertionReport, LayoutOfFileFunctionAndLine) {
    Capture capture;
    ml_assertion_failure("src/x.cpp", "", 42, "Value %d is bad.", 7);
    ml_assertion_failure(nullptr, "fn", 0, "No place.");
    // A NULL format gives an empty message, so the report opens with a bare line feed.
    ml_assertion_failure("f.cpp", "", 3, nullptr);
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports()[0],
              "Value 7 is bad.\n   Filename = \"src/x.cpp\".\n   Function = \"\".\n   Line     = 42.\n");
    EXPECT_EQ(reports()[1], "No place.\n   Function = \"fn\".\n");
    EXPECT_EQ(reports()[2], "\n   Filename = \"f.cpp\".\n   Function = \"\".\n   Line     = 3.\n");
}

TEST(AssertionReport, DropsNonPrintableCharactersButKeepsLineFeeds) {
    Capture capture;
    // The literal is split after \xe9 because a hex escape takes every hex digit that follows, and
    // c is one.
    ml_assertion_failure(nullptr, "", 0, "a\tb\x01\x7f\xe9" "c\nd\re");
    ASSERT_EQ(reports().size(), 1u);
    // Cutting before the Function line leaves the filtered message and the line feed the report
    // adds after it.
    EXPECT_EQ(reports()[0].substr(0, reports()[0].find("   Function")), "abc\nde\n");
}

TEST(AssertionReport, AppendTruncatesAtTheLimitWithTheMarker) {
    static char buffer[ML_ASSERTION_REPORT_SIZE];
    struct Case {
        size_t first, second;
    };
    // Fill to just under, exactly at and far past the content limit.
    for (Case c : {Case{16000, 332}, Case{16332, 1}, Case{10000, 10000}, Case{16331, 2}}) {
        // The append finds its place by the first NUL, so the shared buffer has to be emptied for
        // each case. 16000 + 332 fits exactly; 16331 + 2 keeps one b and the second one brings the
        // marker; 10000 + 10000 keeps 6332 of the b's.
        memset(buffer, 0, sizeof(buffer));
        std::string a(c.first, 'a'), b(c.second, 'b');
        ml_assertion_text_append(buffer, a.c_str());
        ml_assertion_text_append(buffer, b.c_str());
        std::string got(buffer);
        size_t total = c.first + c.second;
        if (total <= ML_ASSERTION_CONTENT_MAX) {
            EXPECT_EQ(got, a + b);
            continue;
        }
        // 16332 characters of content and 51 of marker.
        ASSERT_EQ(got.size(), 16383u) << c.first;
        EXPECT_EQ(got.substr(ML_ASSERTION_CONTENT_MAX),
                  "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.");
        EXPECT_EQ(got.substr(0, ML_ASSERTION_CONTENT_MAX), (a + b).substr(0, ML_ASSERTION_CONTENT_MAX));
        // A full report takes nothing more.
        ml_assertion_text_append(buffer, "more");
        EXPECT_EQ(std::string(buffer), got);
    }
}

TEST(AssertionReport, SkippedCharactersUseNoRoom) {
    static char buffer[ML_ASSERTION_REPORT_SIZE];
    memset(buffer, 0, sizeof(buffer));
    // Leaves room for one character. The three tabs take none of it, so z lands in the last place
    // and no marker appears.
    std::string a(ML_ASSERTION_CONTENT_MAX - 1, 'a');
    ml_assertion_text_append(buffer, a.c_str());
    ml_assertion_text_append(buffer, "\t\t\tz");
    EXPECT_EQ(std::string(buffer), a + "z");
}

TEST(AssertionReport, LongMessageIsCutToTheMessageBuffer) {
    Capture capture;
    std::string big(5000, 'm');
    ml_assertion_failure(nullptr, "", 0, "%s", big.c_str());
    ASSERT_EQ(reports().size(), 1u);
    // The message keeps 1,023 characters; the piece formatted with it has no
    // room left for its line feed.
    EXPECT_EQ(reports()[0], std::string(1023, 'm') + "   Function = \"\".\n");
}

TEST(AssertionReport, HandlerInstallAndDefault) {
    EXPECT_EQ(ml_assertion_get_handler(), ml_assertion_default_handler);
    {
        Capture capture;
        EXPECT_EQ(ml_assertion_get_handler(), test_capture::handler);
        // The false condition reports and the test goes on, because the capturing handler returns.
        ML_ASSERT(1 + 1 == 3, "Arithmetic is %s.", "broken");
        ML_ASSERT(1 + 1 == 2, "never");
        ASSERT_EQ(test_capture::messages(), std::vector<std::string>{"Arithmetic is broken."});
        EXPECT_NE(reports()[0].find("ml_assertion_test.cpp"), std::string::npos);
    }
    // Leaving the inner scope has to bring the default handler back.
    EXPECT_EQ(ml_assertion_get_handler(), ml_assertion_default_handler);
}

TEST(AssertionReportDeathTest, DefaultHandlerAborts) {
    // The bracket expression matches line feeds as well, so it spans the report lines between the
    // file name and the closing text.
    EXPECT_DEATH(ml_assertion_failure("f.c", "", 9, "Boom."),
                 "Boom\\.\n   Filename = \"f.c\"[^$]*An assertion has failed! See the messages "
                 "above\\.\nAborting\\.");
}

// Fails again while its own report is still being handled. The nested call finds the active flag
// set and stores the default handler before calling it; otherwise the two functions would call
// each other without end.
void raising_handler(const char *) { ml_assertion_failure(nullptr, "", 0, "Second."); }

TEST(AssertionReportDeathTest, FailureInsideAHandlerFallsBackToTheDefault) {
    EXPECT_DEATH(
        {
            ml_assertion_set_handler(raising_handler);
            ml_assertion_failure(nullptr, "", 0, "First.");
        },
        "Second\\.\n   Function = \"\"\\.\nAn assertion failed during assertion failure "
        "recovery!\nSwitching over to the default assertion failure handler\\.\n"
        "An assertion has failed!");
}

TEST(AssertionReport, ClearActiveLetsTheNextReportUseTheHandler) {
    Capture capture;
    // A handler that stops its report with clear_active behaves as if it had
    // returned: the next report still goes to the installed handler.
    ml_assertion_failure(nullptr, "", 0, "one");
    // The handler has already returned and the flag is down, so this extra clear must change
    // nothing.
    ml_assertion_clear_active();
    ml_assertion_failure(nullptr, "", 0, "two");
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"one", "two"}));
}

TEST(ObjectTable, RegistrationRepeatsAndLookup) {
    Capture capture;
    ot_clr();
    EXPECT_TRUE(ot_empty());
    ot_add(0xA2B59D1F, "rope", nullptr);
    ot_add(0xBBF97D80, nullptr, nullptr);
    // A known key counts as a repeat and the first name stays, as the lookup of entry 0 shows.
    ot_add(0xA2B59D1F, "other", nullptr);
    EXPECT_EQ(ot_count(), 2u);
    EXPECT_EQ(ot_repeats(), 1u);
    EXPECT_TRUE(ot_has(0xBBF97D80));
    EXPECT_FALSE(ot_has(1));
    uint32_t key = 0;
    char name[16];
    ASSERT_TRUE(ot_get(0, &key, name, sizeof(name)));
    EXPECT_EQ(key, 0xA2B59D1Fu);
    EXPECT_STREQ(name, "rope");
    ASSERT_TRUE(ot_get(1, &key, name, sizeof(name)));
    EXPECT_STREQ(name, "[NULL]");
    // Two entries occupy indexes 0 and 1, so index 2 is the first to be refused.
    EXPECT_FALSE(ot_get(2, &key, name, sizeof(name)));
    // The size includes the terminator: 3 bytes hold two letters of "rope" and the NUL.
    ASSERT_TRUE(ot_get(0, &key, name, 3));
    EXPECT_STREQ(name, "ro");
    ot_clr();
    EXPECT_EQ(ot_count(), 0u);
    EXPECT_EQ(ot_repeats(), 0u);
    EXPECT_TRUE(reports().empty());
}

TEST(ObjectTable, FullTableRefusesNewKeys) {
    Capture capture;
    ot_clr();
    // Fills the table to its last place, which must still succeed without a report.
    for (uint32_t k = 1; k <= OT_MAX_ENTRIES; ++k) ot_add(k, "kind", nullptr);
    EXPECT_TRUE(reports().empty());
    ot_add(OT_MAX_ENTRIES + 1, "extra", nullptr);
    ot_add(5, "again", nullptr);  // a known key is only a repeat
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"ot_add: Object table is full."});
    EXPECT_EQ(ot_count(), OT_MAX_ENTRIES);
    EXPECT_FALSE(ot_has(OT_MAX_ENTRIES + 1));
    EXPECT_EQ(ot_repeats(), 1u);
    ot_clr();
}

TEST(LowLog, LevelLettersAndPriorities) {
    const char *letters[] = {"D3", "D2", "D1", "D", "I", "N", "W", "E", "S", "F", "A"};
    // The four debug levels share priority 7; from level 4 up the priority is 10 minus the level,
    // so W at level 6 gives 4.
    const int priorities[] = {7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0};
    for (int level = 0; level <= 10; ++level) {
        EXPECT_STREQ(low_log_level_letter(level), letters[level]);
        EXPECT_EQ(low_log_level_priority(level), priorities[level]);
    }
    Capture capture;
    EXPECT_EQ(low_log_level_letter(11), nullptr);
    EXPECT_EQ(low_log_level_letter(-1), nullptr);
    // Level 11 is the first past the end. This call accounts for the third message, the two letter
    // lookups for the others.
    low_log_syslog("test", 11, "text");
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Unknown log level encountered",
                                        "Unknown log level encountered",
                                        "Invalid log level encountered."}));
}

// Dump callback: context is the caller's string vector, which gains one element per call, cut to
// 1,023 characters.
void collect(void *context, const char *format, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

TEST(Stacktrace, CaptureAndDumpThroughACallback) {
    stacktrace trace;
    stacktrace_capture(&trace);
    ASSERT_GT(stacktrace_count(&trace), 1u);
    ASSERT_LE(stacktrace_count(&trace), 32u);
    std::vector<std::string> lines;
    stacktrace_dmp_callback(&trace, collect, &lines);
    // One base line comes before the frames, so lines[i] holds frame i, counted from 1.
    ASSERT_EQ(lines.size(), stacktrace_count(&trace) + 1);
    EXPECT_EQ(lines[0].rfind("stacktrace_dmp(base): 0x", 0), 0u);
    EXPECT_EQ(lines[1].rfind("stacktrace_dmp(1): ", 0), 0u);
    EXPECT_EQ(lines.back().rfind("stacktrace_dmp(" + std::to_string(trace.count) + "): ", 0), 0u);

    // A zeroed trace has no frames and yields a single notice in place of the base line.
    stacktrace empty{};
    lines.clear();
    stacktrace_dmp_callback(&empty, collect, &lines);
    EXPECT_EQ(lines, std::vector<std::string>{"Stacktrace data unavailable."});
}

TEST(OsErrors, CodesAndTexts) {
    struct Case {
        int number, code;
    } cases[] = {{0, 0},           {ENOENT, 50005}, {ENOMEM, 50010},     {EFAULT, 50003},
                 {EINVAL, 50003},  {EEXIST, 50006}, {ENOSPC, 50007},     {EPIPE, 50015},
                 {ECONNRESET, 50015}, {EACCES, 50000}, {EIO, 50000}};
    for (const Case &c : cases) EXPECT_EQ(ml_os_error_code(c.number), c.code) << c.number;
    // A library code has a text of its own, while a plain errno value gets the strerror text.
    EXPECT_STREQ(ml_os_error_text(ML_ERROR_FAILURE_POINT), "Failure point triggered");
    EXPECT_STREQ(ml_os_error_text(ENOENT), strerror(ENOENT));
    // The socket getter reads what the errno setter stored, and the socket clear zeroes it for the
    // errno getter: both pairs work on one value.
    ml_errno_set(EPIPE);
    EXPECT_EQ(ml_socket_error_get(), EPIPE);
    ml_socket_error_clear();
    EXPECT_EQ(ml_errno_get(), 0);
}

TEST(Utilities, CompareVersionAndFailurePoints) {
    // Far-apart values catch a comparison done by subtraction: 1 - UINT64_MAX wraps to 2, which
    // would look greater.
    uint64_t a = 1, b = UINT64_MAX;
    EXPECT_EQ(ml_compare_u64(&a, &b), -1);
    EXPECT_EQ(ml_compare_u64(&b, &a), 1);
    EXPECT_EQ(ml_compare_u64(&a, &a), 0);
    // The two values on either side of the limit: bit 31 alone makes a version invalid.
    EXPECT_FALSE(version_is_valid(0x80000000u));
    EXPECT_TRUE(version_is_valid(0x7FFFFFFFu));
    // A marker value: asking for a point that is not set must leave the output untouched.
    uint64_t value = 99;
    ml_failure_point_init();
    EXPECT_FALSE(ml_failure_point_is_set(&value, "DIR_MISSING"));
    EXPECT_EQ(value, 99u);
    ml_failure_point_reset_all();
    ml_failure_point_fini();
}

}  // namespace
