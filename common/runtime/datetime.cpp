// Packed date-times and clocks: the 32-bit local date-time, its text forms
// and arithmetic, time stamps with microseconds, and the monotonic clocks.
// Every function here is pure or reads the system clocks; nothing is shared.
#include "common/runtime/datetime.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "common/runtime/ml_assertion.h"

namespace {

// Converts between a packed 32-bit local date-time, the C library's struct tm and text. Validated
// construction runs through dt_make, which the parser, the clock readers and dt_add all end in.
// Day and month arithmetic works on the unpacked fields by itself, while differences and weekdays
// go through mktime and so depend on the local zone. Refused input gives DT_INVALID, a fixed text
// or zero, in many functions after an assertion, so callers still get a defined result if the
// assertion returns.
constexpr uint32_t kTimeMask = 0x1FFFF;  // hour, minute and second bits

// Indexed by the zero-based month. The parser compares three bytes against these same entries, so
// each name must stay exactly three letters long and a changed spelling alters both the output and
// the accepted input.
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, matching tm_wday, which dt_day_of_week returns unchanged.
const char *const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

const char kNonDate[] = "<non-date>";

// The month indexes the table untested, so callers must have ruled out values above 11 first.
// February is month 1.
uint32_t month_length(uint32_t month, uint32_t year) {
    static const uint32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 1 && year % 4 == 0) return 29;
    return lengths[month];
}

// The fields are neither checked nor masked: a value too wide for its slot would spill into the
// next field up. For 29 February 2020 the parts are 50 << 26, 1 << 22 and 29 << 17.
dt_t pack(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
          uint32_t second) {
    return (year - DT_YEAR_MIN) << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 |
           second;
}

// Floor division and the matching non-negative remainder.
__int128 floor_div(__int128 a, __int128 b, __int128 *remainder) {
    __int128 q = a / b;
    __int128 r = a % b;
    // C++ division truncates towards zero, so a negative remainder is moved up by one divisor,
    // which must be positive. For -1 and 60 the division gives 0 and -1, corrected here to -1 and
    // 59: one minute borrowed, second 59.
    if (r < 0) {
        r += b;
        --q;
    }
    *remainder = r;
    return q;
}

// The flag steers mktime: 0 reads the fields as standard time, -1 lets mktime decide whether
// daylight time applies.
struct tm tm_of(dt_t v, int isdst) {
    struct tm t = dt_to_tm(v);
    t.tm_isdst = isdst;
    return t;
}

dt_t from_tm(const struct tm &t) {
    // The year is tested while still signed, before the cast to unsigned that dt_make needs.
    if (t.tm_year + 1900 < static_cast<int>(DT_YEAR_MIN) ||
        t.tm_year + 1900 > static_cast<int>(DT_YEAR_MAX))
        return DT_INVALID;
    // A struct tm may carry second 60 for a leap second. It is held at 59, since dt_make would
    // otherwise reject the whole moment.
    return dt_make(static_cast<uint32_t>(t.tm_year + 1900), static_cast<uint32_t>(t.tm_mon),
                   static_cast<uint32_t>(t.tm_mday), static_cast<uint32_t>(t.tm_hour),
                   static_cast<uint32_t>(t.tm_min),
                   static_cast<uint32_t>(t.tm_sec > 59 ? 59 : t.tm_sec));
}

}  // namespace

// The year sits in the top six bits and needs no mask. Those bits hold 0 to 63, so any packed
// value yields a year from 1970 to 2033, which is why dt_is_valid has no year test.
uint32_t dt_year(dt_t v) { return (v >> 26) + DT_YEAR_MIN; }
uint32_t dt_month(dt_t v) { return (v >> 22) & 0xF; }
uint32_t dt_day(dt_t v) { return (v >> 17) & 0x1F; }
uint32_t dt_hour(dt_t v) { return (v >> 12) & 0x1F; }
uint32_t dt_minute(dt_t v) { return (v >> 6) & 0x3F; }
uint32_t dt_second(dt_t v) { return v & 0x3F; }

uint32_t dt_days_in_month(uint32_t month, uint32_t year) {
    ML_ASSERT(month <= 11, "Bad month.");
    ML_ASSERT(year >= DT_YEAR_MIN, "Year too small.");
    ML_ASSERT(year <= DT_YEAR_MAX, "Year too big.");
    // The month is tested again so that it cannot index past the table if the assertion returns.
    // The year needs no second test, as it is only used modulo 4.
    if (month > 11) return 0;
    return month_length(month, year);
}

const char *dt_month_name(uint32_t month) {
    if (month > 11) {
        ML_FAIL("Bad month number.");
        return "???";
    }
    return kMonthNames[month];
}

dt_t dt_make(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
             uint32_t second) {
    // This must come before the day test, because month_length uses the month as an index.
    if (year < DT_YEAR_MIN || year > DT_YEAR_MAX || month > 11) return DT_INVALID;
    if (day < 1 || day > month_length(month, year)) return DT_INVALID;
    if (hour > 23 || minute > 59 || second > 59) return DT_INVALID;
    return pack(year, month, day, hour, minute, second);
}

// Looks at the time bits alone, so a value with a meaningless date can pass. The test is needed
// because the slots are wider than the ranges: hour can hold 31, minute and second 63.
bool dt_time_is_valid(dt_t v) {
    return dt_hour(v) <= 23 && dt_minute(v) <= 59 && dt_second(v) <= 59;
}

// The four month bits can hold 12 to 15, so the month is checked before it reaches month_length.
// DT_INVALID and DT_ANY both have month bits of 15 and fail here.
bool dt_is_valid(dt_t v) {
    uint32_t month = dt_month(v);
    if (month > 11) return false;
    uint32_t day = dt_day(v);
    if (day < 1 || day > month_length(month, dt_year(v))) return false;
    return dt_time_is_valid(v);
}

// Months are zero-based on both sides and need no shift. Weekday, day of year and the daylight
// flag stay zero; mktime fills in the first two.
struct tm dt_to_tm(dt_t v) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = static_cast<int>(dt_year(v)) - 1900;
    t.tm_mon = static_cast<int>(dt_month(v));
    t.tm_mday = static_cast<int>(dt_day(v));
    t.tm_hour = static_cast<int>(dt_hour(v));
    t.tm_min = static_cast<int>(dt_minute(v));
    t.tm_sec = static_cast<int>(dt_second(v));
    return t;
}

dt_t dt_now() {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) return DT_INVALID;
    struct tm t;
    if (localtime_r(&now, &t) == nullptr) return DT_INVALID;
    return from_tm(t);
}

dt_t dt_today() {
    dt_t v = dt_now();
    // DT_INVALID is left whole: masking it would give 0xFFFE0000, which no longer compares equal
    // to the marker.
    if (v != DT_INVALID) v &= ~kTimeMask;
    return v;
}

void dt_clear_time(dt_t *v) {
    ML_ASSERT(v != nullptr && dt_is_valid(*v), "Argument date is illegal.");
    // The second null test keeps the pointer from being dereferenced if the assertion returns.
    if (v != nullptr) *v &= ~kTimeMask;
}

// Works from seconds upwards, passing each floor quotient on as the carry, so amounts of mixed
// sign combine. From 10:00:00 with -1 minute and 90 seconds, the seconds give 30 carry 1, the
// minutes 0 - 1 + 1 = 0, and the result is 10:00:30. The 128-bit sums keep even extreme 64-bit
// amounts from overflowing.
dt_t dt_add(dt_t v, int64_t days, int64_t hours, int64_t minutes, int64_t seconds) {
    if (!dt_is_valid(v)) {
        ML_FAIL("Argument date is illegal.");
        return DT_INVALID;
    }
    __int128 r;
    __int128 carry = floor_div(static_cast<__int128>(dt_second(v)) + seconds, 60, &r);
    uint32_t second = static_cast<uint32_t>(r);
    carry = floor_div(static_cast<__int128>(dt_minute(v)) + minutes + carry, 60, &r);
    uint32_t minute = static_cast<uint32_t>(r);
    carry = floor_div(static_cast<__int128>(dt_hour(v)) + hours + carry, 24, &r);
    uint32_t hour = static_cast<uint32_t>(r);
    __int128 count = static_cast<__int128>(days) + carry;
    // The whole range is fewer than 64 * 366 days: a longer walk ends outside.
    if (count > 64 * 366 || count < -64 * 366) return DT_INVALID;

    uint32_t year = dt_year(v), month = dt_month(v), day = dt_day(v);
    // Steps one day at a time so that month lengths and leap days fall out of month_length; the
    // bound above keeps the walk short.
    for (; count > 0; --count) {
        if (++day > month_length(month, year)) {
            day = 1;
            if (++month == 12) {
                month = 0;
                if (++year > DT_YEAR_MAX) return DT_INVALID;
            }
        }
    }
    for (; count < 0; ++count) {
        // The day is unsigned but starts at 1 or more, so it reaches 0 and is caught before it can
        // wrap. Going back from 1 March 2020 gives day 0, then month 1, then day 29.
        if (--day < 1) {
            if (month == 0) {
                month = 11;
                if (--year < DT_YEAR_MIN) return DT_INVALID;
            } else {
                --month;
            }
            day = month_length(month, year);
        }
    }
    return dt_make(year, month, day, hour, minute, second);
}

// Only days 1 to 28 are accepted, because those exist in every month and the result then needs no
// day adjustment. The time of day is carried over unchanged.
dt_t dt_add_years_months(dt_t v, int64_t years, int64_t months) {
    if (!dt_is_valid(v)) {
        ML_FAIL("Argument date is illegal.");
        return DT_INVALID;
    }
    uint32_t day = dt_day(v);
    if (day < 1 || day > 28) {
        ML_FAIL("Bad day.");
        return DT_INVALID;
    }
    __int128 r;
    // Months are counted from January of the current year. December 2021 plus 13 months is 11 + 13
    // = 24, which gives two years and month 0: January 2023.
    __int128 year = floor_div(static_cast<__int128>(dt_month(v)) + months, 12, &r) +
                    static_cast<__int128>(dt_year(v)) + years;
    // Tested at 128 bits, before the year is narrowed for pack, which checks nothing itself.
    if (year < DT_YEAR_MIN || year > DT_YEAR_MAX) return DT_INVALID;
    dt_t result = pack(static_cast<uint32_t>(year), static_cast<uint32_t>(r), day, dt_hour(v),
                       dt_minute(v), dt_second(v));
    ML_ASSERT(dt_is_valid(result), "result date is illegal.");
    return result;
}

// Both sides are converted as standard time, so a daylight change between them adds or removes no
// hour. dt_tv_diff makes the opposite choice.
int64_t dt_diff(dt_t a, dt_t b) {
    ML_ASSERT(dt_is_valid(a), "dt1 is illegal.");
    ML_ASSERT(dt_is_valid(b), "dt2 is illegal.");
    auto seconds_of_day = [](dt_t v) {
        return static_cast<int64_t>(dt_hour(v)) * 3600 + dt_minute(v) * 60 + dt_second(v);
    };
    // With equal date bits the answer comes from the time bits alone and mktime is not called.
    if ((a & ~kTimeMask) == (b & ~kTimeMask)) return seconds_of_day(a) - seconds_of_day(b);
    struct tm ta = tm_of(a, 0), tb = tm_of(b, 0);
    time_t ca = mktime(&ta);
    ML_ASSERT(ca != static_cast<time_t>(-1), "Tm1 didn't convert properly.");
    time_t cb = mktime(&tb);
    ML_ASSERT(cb != static_cast<time_t>(-1), "Tm2 didn't convert properly.");
    return static_cast<int64_t>(difftime(ca, cb));
}

// The weekday is the one mktime computes into tm_wday. On failure the result is 0, which is also
// Sunday's number, so only the assertion tells the two apart.
uint32_t dt_day_of_week(dt_t v) {
    // The daylight flag is left to the conversion so that a late evening in
    // summer stays on its own day.
    struct tm t = tm_of(v, -1);
    if (!dt_is_valid(v) || mktime(&t) == static_cast<time_t>(-1)) {
        ML_FAIL("Bad datetime.");
        return 0;
    }
    return static_cast<uint32_t>(t.tm_wday);
}

const char *dt_day_name(uint32_t day, bool short_name) {
    if (day > 6) {
        ML_FAIL("Bad argument.");
        return "???";
    }
    return short_name ? kShortDays[day] : kLongDays[day];
}

// Both ends are inclusive, and the masked values compare correctly as plain numbers because hour
// lies above minute and minute above second.
bool dt_time_in_window(dt_t lo, dt_t hi, dt_t v) {
    ML_ASSERT(dt_time_is_valid(lo), "arg_lo.");
    ML_ASSERT(dt_time_is_valid(hi), "Bad time: arg_hi.");
    ML_ASSERT(dt_time_is_valid(v), "Bad time: arg_v.");
    uint32_t l = lo & kTimeMask, h = hi & kTimeMask, x = v & kTimeMask;
    // When hi is below lo, the window crosses midnight. With 22:00 to 06:00, 23:00 passes as x >=
    // l and 05:59 as x <= h, while 12:00 fails both. Equal ends leave a window of one second.
    if (h >= l) return l <= x && x <= h;
    return x >= l || x <= h;
}

char *dt_date_text(dt_t v, char *buffer) {
    if (!dt_is_valid(v)) {
        ML_FAIL("Illegal date.");
        snprintf(buffer, DT_TEXT_SIZE, "%s", kNonDate);
        return buffer;
    }
    snprintf(buffer, DT_TEXT_SIZE, "%02u-%s-%04u", dt_day(v), kMonthNames[dt_month(v)],
             dt_year(v));
    return buffer;
}

char *dt_time_text(dt_t v, char *buffer) {
    // The date must be valid too, although only the time is printed.
    if (!dt_is_valid(v)) {
        ML_FAIL("Illegal date.");
        snprintf(buffer, DT_TEXT_SIZE, "%s", kNonDate);
        return buffer;
    }
    snprintf(buffer, DT_TEXT_SIZE, "%02u:%02u:%02u", dt_hour(v), dt_minute(v), dt_second(v));
    return buffer;
}

// Unlike the date-only and time-only forms, this one asserts nothing, so it can print DT_INVALID
// or DT_ANY as the non-date text.
char *dt_text(dt_t v, char *buffer) {
    if (!dt_is_valid(v)) {
        snprintf(buffer, DT_TEXT_SIZE, "%s", kNonDate);
        return buffer;
    }
    snprintf(buffer, DT_TEXT_SIZE, "%02u-%s-%04u %02u:%02u:%02u", dt_day(v),
             kMonthNames[dt_month(v)], dt_year(v), dt_hour(v), dt_minute(v), dt_second(v));
    return buffer;
}

const char *dt_parse_date(const char *text, dt_t *out) {
    *out = DT_INVALID;
    const char *format_error = "Date format is dd-Mmm-yyyy.";
    // The exact length is settled first, so every fixed index below lies inside the string.
    if (text == nullptr || strlen(text) != 11) return format_error;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!digit(text[0]) || !digit(text[1]) || text[2] != '-' || !letter(text[3]) ||
        !letter(text[4]) || !letter(text[5]) || text[6] != '-' || !digit(text[7]) ||
        !digit(text[8]) || !digit(text[9]) || !digit(text[10]))
        return format_error;
    // 12 means no match. The comparison is case-sensitive, so "jan" passes the letter test but
    // finds no month.
    uint32_t month = 12;
    for (uint32_t m = 0; m < 12; ++m)
        if (memcmp(text + 3, kMonthNames[m], 3) == 0) month = m;
    if (month == 12) return "Unknown month. Use Jan, Feb, etc.";
    uint32_t year = static_cast<uint32_t>((text[7] - '0') * 1000 + (text[8] - '0') * 100 +
                                          (text[9] - '0') * 10 + (text[10] - '0'));
    if (year < DT_YEAR_MIN || year > DT_YEAR_MAX) return "Year must be in the range [1970,2033].";
    uint32_t day = static_cast<uint32_t>((text[0] - '0') * 10 + (text[1] - '0'));
    dt_t v = dt_make(year, month, day, 0, 0, 0);
    // Year and month are already known to be good, so only the day can fail here, such as 00 or 31
    // April.
    if (v == DT_INVALID) return "Non-existent date.";
    *out = v;
    return nullptr;
}

// Only the exact text "*" is special. Anything else, null included, goes to dt_parse_date, which
// also sets the output on failure.
const char *dt_parse_date_or_any(const char *text, dt_t *out) {
    if (text != nullptr && strcmp(text, "*") == 0) {
        *out = DT_ANY;
        return nullptr;
    }
    return dt_parse_date(text, out);
}

// Breaks one clock reading down as UTC and as local time and takes the difference. An offset of
// 330 minutes prints as +0530, one of -210 as -0330.
char *dt_zone_text(char *buffer) {
    time_t now = time(nullptr);
    struct tm utc, local;
    dt_t u = DT_INVALID, l = DT_INVALID;
    if (now != static_cast<time_t>(-1) && gmtime_r(&now, &utc) != nullptr &&
        localtime_r(&now, &local) != nullptr) {
        u = from_tm(utc);
        l = from_tm(local);
    }
    if (u == DT_INVALID || l == DT_INVALID) {
        snprintf(buffer, DT_ZONE_TEXT_SIZE, "+????");
        return buffer;
    }
    int64_t minutes = dt_diff(l, u) / 60;
    uint64_t magnitude = static_cast<uint64_t>(minutes < 0 ? -minutes : minutes);
    // Keeps the hours at two digits, so sign, digits and terminator fit the six-byte buffer
    // exactly.
    if (magnitude > 24 * 60) {
        snprintf(buffer, DT_ZONE_TEXT_SIZE, "+????");
        return buffer;
    }
    int n = snprintf(buffer, DT_ZONE_TEXT_SIZE, "%c%02lu%02lu", minutes < 0 ? '-' : '+',
                     static_cast<unsigned long>(magnitude / 60),
                     static_cast<unsigned long>(magnitude % 60));
    ML_ASSERT(n == 5, "Result.");
    return buffer;
}

// The offset is the one in force now, not the one that applied at v.
char *dt_text_with_zone(dt_t v, char *buffer) {
    if (!dt_is_valid(v)) {
        ML_FAIL("Illegal date.");
        snprintf(buffer, DT_TEXT_SIZE, "%s", kNonDate);
        return buffer;
    }
    char zone[DT_ZONE_TEXT_SIZE];
    dt_zone_text(zone);
    dt_text(v, buffer);
    size_t n = strlen(buffer);
    buffer[n] = ' ';
    // The copied size includes the terminator from zone. The 20 characters of dt_text, the space
    // and these 6 bytes make 27, within DT_TEXT_SIZE.
    memcpy(buffer + n + 1, zone, sizeof zone);
    return buffer;
}

void dt_tv_now(dt_tv *out) {
    if (out == nullptr) {
        ML_FAIL("NULL input!");
        return;
    }
    struct timeval tv;
    // Seconds and microseconds come from a single reading, so they belong to the same moment.
    if (gettimeofday(&tv, nullptr) != 0) {
        ML_FAIL("gettimeofday() failed! (errno=%d)", errno);
        out->dt = DT_INVALID;
        out->usec = 0;
        return;
    }
    struct tm t;
    time_t seconds = tv.tv_sec;
    out->dt = localtime_r(&seconds, &t) != nullptr ? from_tm(t) : DT_INVALID;
    out->usec = static_cast<uint32_t>(tv.tv_usec);
}

char *dt_tv_stamp(const dt_tv *v, char *buffer) {
    if (v == nullptr || !dt_is_valid(v->dt)) {
        snprintf(buffer, DT_TEXT_SIZE, "%s", kNonDate);
        return buffer;
    }
    dt_t d = v->dt;
    // Microseconds are cut, not rounded: 123999 prints as .123, and 999999 can never turn into a
    // four-digit 1000. The month is printed from 1.
    snprintf(buffer, DT_TEXT_SIZE, "%04u%02u%02u %02u:%02u:%02u.%03u", dt_year(d),
             dt_month(d) + 1, dt_day(d), dt_hour(d), dt_minute(d), dt_second(d),
             v->usec / 1000);
    return buffer;
}

double dt_tv_diff(const dt_tv *a, const dt_tv *b) {
    if (a == nullptr) {
        ML_FAIL("p_dt_tv1 is NULL!");
        return 0;
    }
    if (b == nullptr) {
        ML_FAIL("p_dt_tv2 is NULL!");
        return 0;
    }
    ML_ASSERT(dt_is_valid(a->dt), "dt1 is illegal.");
    ML_ASSERT(dt_is_valid(b->dt), "dt2 is illegal.");
    // Time stamps are read from the clock in local time: the conversion back
    // decides the daylight flag so that a stamp on each side of a change
    // still measures real elapsed time.
    struct tm ta = tm_of(a->dt, -1), tb = tm_of(b->dt, -1);
    time_t ca = mktime(&ta);
    ML_ASSERT(ca != static_cast<time_t>(-1), "tm1 didn't convert properly.");
    time_t cb = mktime(&tb);
    ML_ASSERT(cb != static_cast<time_t>(-1), "tm2 didn't convert properly.");
    // The microseconds become double before the subtraction, since the unsigned difference would
    // wrap whenever b has the larger part.
    return difftime(ca, cb) +
           (static_cast<double>(a->usec) - static_cast<double>(b->usec)) / 1e6;
}

// Measured on the wall clock, so a clock set back in between can make the result negative. The
// monotonic functions below do not have that property.
double dt_tv_elapsed(const dt_tv *a) {
    dt_tv now;
    dt_tv_now(&now);
    return dt_tv_diff(&now, a);
}

uint64_t dt_monotonic_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        ML_FAIL("Error getting time (errno=%d).", errno);
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Adding half a unit before dividing rounds to nearest, halves upwards: 1499999 ns gives 1 ms and
// 1500000 gives 2.
uint64_t dt_ns_to_ms(uint64_t ns) { return (ns + 500000) / 1000000; }
uint64_t dt_ns_to_us(uint64_t ns) { return (ns + 500) / 1000; }
uint64_t dt_monotonic_ms() { return dt_ns_to_ms(dt_monotonic_ns()); }
uint64_t dt_monotonic_us() { return dt_ns_to_us(dt_monotonic_ns()); }
