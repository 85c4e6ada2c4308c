// Packed date-times and clocks.
//
// A packed date-time is a 32-bit local date-time whose fields run from the
// year down (year-1970 in bits 26-31, month 0-11 in 22-25, day 1-31 in 17-21,
// hour in 12-16, minute in 6-11, second in 0-5), so valid values order like
// the moments they stand for. DT_INVALID (all ones) is the result for an
// invalid date-time and DT_ANY stands for "any date" where a parser allows
// "*". Years run from 1970 to 2033; every year divisible by 4 is a leap year
// (exact in that range). The monotonic clocks are the base of every timing.
#pragma once
#include <stdint.h>
#include <time.h>

typedef uint32_t dt_t;

constexpr dt_t DT_INVALID = 0xFFFFFFFFu;
constexpr dt_t DT_ANY = 0xFFFFFFFEu;
constexpr uint32_t DT_YEAR_MIN = 1970;
constexpr uint32_t DT_YEAR_MAX = 2033;
// Room a caller gives the text forms.
constexpr uint64_t DT_TEXT_SIZE = 40;
constexpr uint64_t DT_ZONE_TEXT_SIZE = 6;

// Packed date-time with the microseconds within its second.
struct dt_tv {
    dt_t dt;
    uint32_t usec;  // 0 to 999,999
};

uint32_t dt_days_in_month(uint32_t month, uint32_t year);
const char *dt_month_name(uint32_t month);
dt_t dt_make(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
             uint32_t second);
// Fields of a packed value (no validity test).
uint32_t dt_year(dt_t v);
uint32_t dt_month(dt_t v);
uint32_t dt_day(dt_t v);
uint32_t dt_hour(dt_t v);
uint32_t dt_minute(dt_t v);
uint32_t dt_second(dt_t v);
struct tm dt_to_tm(dt_t v);
bool dt_is_valid(dt_t v);
bool dt_time_is_valid(dt_t v);
dt_t dt_now();
dt_t dt_today();
void dt_clear_time(dt_t *v);
dt_t dt_add(dt_t v, int64_t days, int64_t hours, int64_t minutes, int64_t seconds);
dt_t dt_add_years_months(dt_t v, int64_t years, int64_t months);
// a minus b in whole seconds.
int64_t dt_diff(dt_t a, dt_t b);
uint32_t dt_day_of_week(dt_t v);
const char *dt_day_name(uint32_t day, bool short_name);
bool dt_time_in_window(dt_t lo, dt_t hi, dt_t v);
// Text forms into buffers of at least DT_TEXT_SIZE bytes; each returns the
// buffer.
char *dt_date_text(dt_t v, char *buffer);
char *dt_time_text(dt_t v, char *buffer);
char *dt_text(dt_t v, char *buffer);
// NULL on success, else a fixed message; *out is DT_INVALID on failure.
const char *dt_parse_date(const char *text, dt_t *out);
const char *dt_parse_date_or_any(const char *text, dt_t *out);
// "+hhmm"/"-hhmm" of the local zone now, "+????" when it cannot be had;
// buffer of at least DT_ZONE_TEXT_SIZE bytes.
char *dt_zone_text(char *buffer);
char *dt_text_with_zone(dt_t v, char *buffer);

void dt_tv_now(dt_tv *out);
char *dt_tv_stamp(const dt_tv *v, char *buffer);
double dt_tv_diff(const dt_tv *a, const dt_tv *b);
double dt_tv_elapsed(const dt_tv *a);

uint64_t dt_monotonic_ns();
uint64_t dt_monotonic_ms();
uint64_t dt_monotonic_us();
// The rounding of the two forms above, for a nanosecond count.
uint64_t dt_ns_to_ms(uint64_t ns);
uint64_t dt_ns_to_us(uint64_t ns);
