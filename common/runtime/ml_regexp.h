// Regular expressions over PCRE2: one compiled pattern per object, caseless
// on request, one match attempt from offset 0. Every allocation PCRE2 makes
// (compiled patterns, match data) comes from the default memory bank.
#pragma once
#include <stdint.h>

struct array;
struct ml_error_stack;

constexpr uint32_t ML_REGEXP_MAGIC1 = 0xB89AA35B;
constexpr uint32_t ML_REGEXP_MAGIC2 = 0xD37F728D;
constexpr uint32_t ML_REGEXP_DEAD1 = 0x47655CA4;
constexpr uint32_t ML_REGEXP_DEAD2 = 0x2C808D72;
constexpr uint32_t ML_REGEXP_CASELESS = 0x1;

struct ml_regexp {
    uint32_t magic1;
    void *compiled;  // pcre2_code_8
    uint64_t slots;  // 1 + the number of '(' in the pattern
    uint32_t magic2;
};

// Offsets of the whole match (record 0) or of a group; -1 in both for a
// group that did not take part.
struct ml_regexp_match_t {
    int64_t start;
    int64_t end;
};

ml_error_stack *ml_regexp_create(ml_regexp **out, const char *pattern, uint32_t flags);
void ml_regexp_check(const ml_regexp *r, uint32_t strength);
// matches: an array of ml_regexp_match_t whose length becomes the number of
// records reported (0 for no match or too few slots); slots 0 means the
// regexp's own count.
void ml_regexp_matches(const ml_regexp *r, const char *subject, uint64_t length, uint64_t slots,
                       array *matches);
bool ml_regexp_match(const ml_regexp *r, const char *subject, uint64_t length, bool whole);
void ml_regexp_destroy(ml_regexp *r);
