// Packed date-times: the edge rows and the assertions. The whole range is
// held against Python's datetime by datetime_test.py.
#include "common/runtime/datetime.h"

#include <stdlib.h>

#include <string>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks packed date-times against fixed expected values, from bit layout and range ends to
// parsing messages and rounding. Most cases build their input through a helper that also expects
// the date to be valid, then compare packed values directly, which works because equal moments
// have equal bits. Misuse is tested by provoking assertions and reading the captured messages, so
// the calls must return after asserting. Months are zero-based in the numeric arguments.
class DateTime : public test_capture::BankTest {};

// The expectation is not fatal: a bad date is reported and DT_INVALID is still returned to the
// caller.
dt_t at(uint32_t y, uint32_t mo, uint32_t d, uint32_t h = 0, uint32_t mi = 0, uint32_t s = 0) {
    dt_t v = dt_make(y, mo, d, h, mi, s);
    EXPECT_NE(v, DT_INVALID);
    return v;
}

// The returned string copies the characters before the local buffer goes away.
std::string text(dt_t v) {
    char b[DT_TEXT_SIZE];
    return dt_text(v, b);
}

TEST_F(DateTime, MakeBoundsAndOrder) {
    // The latest valid moment, which pins the bit layout: year 63, month 11, day 31, then 23, 59
    // and 59 in their slots.
    EXPECT_EQ(dt_make(2033, 11, 31, 23, 59, 59), 0xFEFF7EFBu);
    EXPECT_EQ(dt_make(2034, 0, 1, 0, 0, 0), DT_INVALID);
    EXPECT_EQ(dt_make(2021, 1, 29, 0, 0, 0), DT_INVALID);
    EXPECT_TRUE(dt_is_valid(dt_make(2020, 1, 29, 0, 0, 0)));
    EXPECT_FALSE(dt_is_valid(DT_INVALID));
    EXPECT_FALSE(dt_is_valid(DT_ANY));
    // Order follows the moments across field boundaries.
    EXPECT_LT(at(2019, 11, 31, 23, 59, 59), at(2020, 0, 1));
    EXPECT_LT(at(2020, 0, 31, 23, 59, 59), at(2020, 1, 1));
    EXPECT_EQ(dt_days_in_month(1, 2000), 29u);
    EXPECT_EQ(dt_days_in_month(1, 2001), 28u);
}

TEST_F(DateTime, Arithmetic) {
    // One second past the last valid moment carries through every field and out of the year range.
    EXPECT_EQ(dt_add(at(2033, 11, 31, 23, 59, 59), 0, 0, 0, 1), DT_INVALID);
    EXPECT_EQ(dt_add(at(2020, 2, 1), -1, 0, 0, 0), at(2020, 1, 29));
    // 90 seconds leave 30 and carry a minute, which cancels the -1.
    EXPECT_EQ(dt_add(at(2020, 2, 1, 10), 0, 0, -1, 90), at(2020, 2, 1, 10, 0, 30));
    EXPECT_EQ(dt_add(at(1970, 0, 1), 0, 0, 0, -1), DT_INVALID);
    // Extreme counts end outside the range instead of overflowing.
    EXPECT_EQ(dt_add(at(2000, 0, 1), INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX), DT_INVALID);
    EXPECT_EQ(dt_add(at(2000, 0, 1), INT64_MIN, 0, 0, INT64_MIN), DT_INVALID);
    EXPECT_EQ(dt_add_years_months(at(2021, 11, 15), 0, 13), at(2023, 0, 15));
    // The shift is -623 months: 11 - 623 = -612, exactly 51 years back with month 0, which lands
    // in the first permitted year.
    EXPECT_EQ(dt_add_years_months(at(2021, 11, 15, 8, 9, 10), 0, -12 * 51 - 11),
              at(1970, 0, 15, 8, 9, 10));
    EXPECT_EQ(dt_add_years_months(at(2021, 11, 15), 13, 0), DT_INVALID);
    EXPECT_EQ(dt_add_years_months(at(2021, 11, 15), INT64_MIN, 0), DT_INVALID);
    EXPECT_EQ(dt_diff(at(2020, 5, 1, 10), at(2020, 5, 1, 9, 30)), 1800);
    // 1 January 1970 was a Thursday, number 4 when Sunday is 0.
    EXPECT_EQ(dt_day_of_week(at(1970, 0, 1)), 4u);
}

TEST_F(DateTime, Assertions) {
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer.
    struct Case {
        void (*call)();
        const char *message;
    } cases[] = {
        {[] { dt_days_in_month(12, 2000); }, "Bad month."},
        {[] { dt_days_in_month(0, 1969); }, "Year too small."},
        {[] { dt_days_in_month(0, 2034); }, "Year too big."},
        {[] { dt_month_name(12); }, "Bad month number."},
        {[] { dt_day_name(7, true); }, "Bad argument."},
        {[] { dt_add(DT_INVALID, 0, 0, 0, 0); }, "Argument date is illegal."},
        {[] { dt_add_years_months(dt_make(2020, 0, 29, 0, 0, 0), 0, 1); }, "Bad day."},
        {[] { dt_diff(DT_INVALID, dt_make(2020, 0, 1, 0, 0, 0)); }, "dt1 is illegal."},
        {[] {
             char b[DT_TEXT_SIZE];
             dt_date_text(DT_INVALID, b);
         },
         "Illegal date."},
        {[] { dt_tv_now(nullptr); }, "NULL input!"},
        {[] {
             dt_tv a{DT_INVALID, 0};
             dt_tv_diff(nullptr, &a);
         },
         "p_dt_tv1 is NULL!"},
        {[] {
             dt_t v = DT_INVALID;
             dt_clear_time(&v);
         },
         "Argument date is illegal."},
    };
    for (const Case &c : cases) {
        // Clearing before each call keeps an earlier case's message from satisfying this one.
        test_capture::reports().clear();
        c.call();
        // Must be the fatal form, as the next line reads the first element. Only that first
        // message is compared, because a call may continue and assert again.
        ASSERT_FALSE(messages().empty()) << c.message;
        EXPECT_EQ(messages()[0], c.message);
    }
}

TEST_F(DateTime, TimeWindow) {
    // The end is earlier in the day than the start, so this window crosses midnight; swapping the
    // two gives the daytime window tested below.
    dt_t lo = at(2020, 0, 1, 22), hi = at(2020, 0, 1, 6);
    struct {
        uint32_t h, m;
        bool in;
    } cases[] = {{23, 0, true}, {5, 59, true}, {12, 0, false}, {22, 0, true}, {6, 0, true},
                 {6, 1, false}};
    for (auto c : cases) {
        // The date part does not count.
        EXPECT_EQ(dt_time_in_window(lo, hi, at(2031, 6, 9, c.h, c.m)), c.in) << c.h << ":" << c.m;
        // Both windows include their ends, so 06:00 and 22:00 are expected in each, while 06:01
        // belongs only to this one.
        EXPECT_EQ(dt_time_in_window(hi, lo, at(2031, 6, 9, c.h, c.m)),
                  c.h >= 6 && (c.h < 22 || (c.h == 22 && c.m == 0)));
    }
}

TEST_F(DateTime, TextsAndParsing) {
    dt_t v = at(2009, 2, 7, 4, 5, 6);
    EXPECT_EQ(text(v), "07-Mar-2009 04:05:06");
    EXPECT_EQ(text(DT_INVALID), "<non-date>");
    dt_tv tv{v, 123999};
    char b[DT_TEXT_SIZE];
    EXPECT_STREQ(dt_tv_stamp(&tv, b), "20090307 04:05:06.123");
    dt_tv later{at(2009, 2, 7, 4, 6, 0), 1};
    // The seconds differ by 54 and the microseconds by 1 - 123999, which covers the case where the
    // later stamp has the smaller fraction.
    EXPECT_DOUBLE_EQ(dt_tv_diff(&later, &tv), 54 - 0.123998);
    struct {
        const char *text, *error;
    } cases[] = {
        {"01-jan-2020", "Unknown month. Use Jan, Feb, etc."},
        {"31-Apr-2020", "Non-existent date."},
        {"29-Feb-2021", "Non-existent date."},
        {"00-Feb-2021", "Non-existent date."},
        {"01-Jan-1969", "Year must be in the range [1970,2033]."},
        {"01-Jan-2034", "Year must be in the range [1970,2033]."},
        {"1-Jan-2020", "Date format is dd-Mmm-yyyy."},
        {"01-Jan-2020 ", "Date format is dd-Mmm-yyyy."},
        {"01/Jan/2020", "Date format is dd-Mmm-yyyy."},
        {"*", "Date format is dd-Mmm-yyyy."},
        {"29-Feb-2020", nullptr},
    };
    for (auto c : cases) {
        // Starts at 0, so a failing parse must really write DT_INVALID to pass.
        dt_t out = 0;
        EXPECT_STREQ(dt_parse_date(c.text, &out), c.error) << c.text;
        // The table has a single row that succeeds, 29-Feb-2020, so one expected date is enough.
        EXPECT_EQ(out, c.error ? DT_INVALID : at(2020, 1, 29)) << c.text;
    }
    dt_t any = 0;
    EXPECT_EQ(dt_parse_date_or_any("*", &any), nullptr);
    EXPECT_EQ(any, DT_ANY);
}

TEST_F(DateTime, ClocksRoundToNearest) {
    EXPECT_EQ(dt_ns_to_ms(1499999), 1u);
    EXPECT_EQ(dt_ns_to_ms(1500000), 2u);
    EXPECT_EQ(dt_ns_to_us(1499), 1u);
    EXPECT_EQ(dt_ns_to_us(1500), 2u);
    uint64_t a = dt_monotonic_ns(), b = dt_monotonic_ns();
    // Two readings may be equal on a coarse clock, so only a step backwards fails.
    EXPECT_LE(a, b);
    dt_t today = dt_today();
    EXPECT_TRUE(dt_is_valid(today));
    EXPECT_EQ(today & 0x1FFFF, 0u);
}

}  // namespace
