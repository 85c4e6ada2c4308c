// Regular expressions: matching from offset 0, groups, caseless option,
// compile errors, and PCRE2's memory coming from the default bank.
#include "common/runtime/ml_regexp.h"

#include <string.h>

#include <string>
#include <vector>

#include "common/containers/array.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class Regexp : public test_capture::BankTest {};

// A failed compile is recorded as a test failure and its error stack released; the caller then
// gets null.
ml_regexp *compile(const char *pattern, uint32_t flags = 0) {
    ml_regexp *r = nullptr;
    ml_error_stack *e = ml_regexp_create(&r, pattern, flags);
    EXPECT_EQ(e, nullptr) << pattern;
    if (e != nullptr) ml_error_stack_destroy(e);
    return r;
}

TEST_F(Regexp, MatchAndWhole) {
    // Taken before the compile so that the difference covers just what creating the object
    // allocates.
    uint64_t before = mb_bytes_allocated(mb_default_bank());
    ml_regexp *r = compile("[0-9]{4}\\.dat$");
    // The compiled pattern lives in the bank, not only the small record.
    EXPECT_GT(mb_bytes_allocated(mb_default_bank()) - before, sizeof(ml_regexp) + 32);
    // The pattern needs four digits, a literal dot and "dat" at the end. In "journal_0001.dat" the
    // match is [8, 16), so it is found but is not whole; ".bak" fails the end anchor, "001.dat" is
    // a digit short, and the X in "0001XDAT" is not the escaped dot.
    struct {
        const char *subject;
        bool any, whole;
    } cases[] = {
        {"journal_0001.dat", true, false}, {"0001.dat", true, true},
        {"0001.dat.bak", false, false},    {"001.dat", false, false},
        {"0001XDAT", false, false},        {"", false, false},
    };
    for (auto c : cases) {
        EXPECT_EQ(ml_regexp_match(r, c.subject, strlen(c.subject), false), c.any) << c.subject;
        EXPECT_EQ(ml_regexp_match(r, c.subject, strlen(c.subject), true), c.whole) << c.subject;
    }
    ml_regexp_destroy(r);

    ml_regexp *caseless = compile("abc", ML_REGEXP_CASELESS);
    ml_regexp *exact = compile("abc");
    EXPECT_TRUE(ml_regexp_match(caseless, "xABCx", 5, false));
    EXPECT_FALSE(ml_regexp_match(exact, "xABCx", 5, false));
    // The subject length counts, not a terminating NUL.
    EXPECT_FALSE(ml_regexp_match(exact, "xabcx", 3, false));
    // The NUL at offset 2 is an ordinary byte of the subject; the match lies after it, at [3, 6).
    EXPECT_TRUE(ml_regexp_match(exact, "ab\0abc", 6, false));
    ml_regexp_destroy(caseless);
    ml_regexp_destroy(exact);
}

TEST_F(Regexp, GroupRecords) {
    ml_regexp *r = compile("(a+)(x)?(b+)");
    // Three opening parentheses plus the whole match.
    EXPECT_EQ(r->slots, 4u);
    array *m = array_create(sizeof(ml_regexp_match_t));
    ml_regexp_matches(r, "zzaab", 5, 0, m);
    ASSERT_EQ(array_get_length(m), 4u);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (uint64_t i = 0; i < 4; ++i) {
        auto *x = static_cast<ml_regexp_match_t *>(array_get(m, i));
        got.push_back({x->start, x->end});
    }
    // The a's stand at 2 and 3 and the b at 4, so the whole match is [2, 5). The optional x takes
    // no part but lies below the third group, so it is reported as -1, -1 and not dropped.
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{2, 5}, {2, 4}, {-1, -1}, {4, 5}}));
    // Too few slots for the groups: no records.
    ml_regexp_matches(r, "zzaab", 5, 2, m);
    EXPECT_EQ(array_get_length(m), 0u);
    // Here the slots suffice and the pattern simply does not occur; the length is again zero.
    ml_regexp_matches(r, "zzz", 3, 0, m);
    EXPECT_EQ(array_get_length(m), 0u);
    // Elements of 8 bytes, where a record of two int64_t takes 16.
    array *wrong = array_create(8);
    ml_regexp_matches(r, "aab", 3, 0, wrong);
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "ml_regexp_matches: p_matches not an array of ml_regexp_match_t."});
    array_destroy(wrong);
    array_destroy(m);
    ml_regexp_destroy(r);
}

TEST_F(Regexp, CompileErrorAndChecks) {
    // Starts as a non-null dummy, so the null check below proves that a failed create writes to
    // it.
    ml_regexp *r = reinterpret_cast<ml_regexp *>(1);
    ml_error_stack *e = ml_regexp_create(&r, "ab(cd", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), -1);
    std::string text = e->entries[0];
    EXPECT_EQ(text.rfind("Unable to create regexp, ", 0), 0u) << text;
    // The group is still open when the pattern ends, so the error offset is the pattern's length,
    // 5.
    EXPECT_NE(text.find(" at character 5"), std::string::npos) << text;
    ml_error_stack_destroy(e);

    // Only one magic number is wrong at a time, so each check of the record yields exactly one
    // message. The null check also yields one, since it returns before reading any field.
    ml_regexp bad{0, nullptr, 1, ML_REGEXP_MAGIC2};
    ml_regexp_check(nullptr, ML_CHECK_QUICK);
    ml_regexp_check(&bad, ML_CHECK_QUICK);
    bad.magic1 = ML_REGEXP_MAGIC1;
    bad.magic2 = 0;
    ml_regexp_check(&bad, ML_CHECK_QUICK);
    EXPECT_EQ(messages(), (std::vector<std::string>{"ml_regexp_check: Regexp is NULL.",
                                                    "ml_regexp_check: Regexp MAG1.",
                                                    "ml_regexp_check: Regexp MAG2."}));
}

}  // namespace
