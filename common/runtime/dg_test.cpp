// Diagnostic counters: the sentence and tuple forms of the documented
// examples, the parser's refusals and round trips, and the tuple-text limit.
#include "common/runtime/dg.h"

#include <string>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/test_capture.h"

namespace {

// Runs the dg functions on tuples that make builds from literal counts. str and tup turn a tuple's
// text into a std::string, so expectations compare plain values. The fixture clears the assertion
// handler before each test, so the test that expects a report sets up its own capture just before
// the call that makes it. The parser is tested on refused texts and on round trips through the
// tuple text.
class Diagnostics : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_assertion_set_handler(nullptr);  // an unexpected report is fatal
    }
};

// Arguments follow the member order of dg_tuple, W first, because the initializer is positional;
// X, Y and Z default to 0.
dg_tuple make(uint64_t w, uint64_t e, uint64_t s, uint64_t f, uint64_t a, uint64_t x = 0,
              uint64_t y = 0, uint64_t z = 0) {
    return dg_tuple{w, e, s, f, a, x, y, z};
}

// The std::string is built before the local buffer goes out of scope.
std::string str(const dg_tuple &t) {
    char text[DG_STR_SIZE];
    return dg_str(&t, text);
}

std::string tup(const dg_tuple &t) {
    char text[DG_TUP_SIZE];
    return dg_tup(&t, text);
}

TEST_F(Diagnostics, Sentences) {
    struct Case {
        dg_tuple t;
        const char *sentence;
    } cases[] = {
        {make(0, 0, 0, 0, 0, 5, 5, 5), "SUCCESS: No diagnostics."},
        {make(3, 0, 1, 2, 0), "There were 2 Fatal errors, 1 Severe error and 3 Warnings."},
        {make(1, 0, 0, 0, 0), "There was 1 Warning."},
        {make(2, 1, 0, 0, 0), "There was 1 Error and 2 Warnings."},
        {make(1, 1, 1, 1, 1),
         "There was 1 Assertion error, 1 Fatal error, 1 Severe error, 1 Error and 1 Warning."},
        {make(0, 0, 0, 0, 12), "There were 12 Assertion errors."},
    };
    for (const auto &c : cases) EXPECT_EQ(str(c.t), c.sentence);
}

TEST_F(Diagnostics, TupleTextAndSeverity) {
    EXPECT_EQ(tup(make(3, 0, 1, 2, 0)), "(W3,S1,F2)");
    EXPECT_EQ(tup(make(0, 0, 0, 0, 0)), "()");
    EXPECT_EQ(tup(make(0, 0, 0, 0, 0, 7, 0, 4294967295u)), "(X7,Z4294967295)");
    dg_tuple t = make(3, 0, 1, 2, 0);
    EXPECT_EQ(dg_severity(&t), 4u);
    // 3 + 0 + 1 + 2 = 6, so warnings count here as well as the real errors.
    EXPECT_EQ(dg_error_count(&t), 6u);
    dg_tuple none = make(0, 0, 0, 0, 0, 9);
    // Nine X messages leave the severity at 0, as the user counters do not take part.
    EXPECT_EQ(dg_severity(&none), 0u);

    test_capture::Capture capture;
    // 4,294,967,296 is one above the largest count the text can carry; the report is compared, the
    // returned text is not.
    dg_tuple big = make(0, 4294967296u, 0, 0, 0);
    tup(big);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"dg_tup: err."});
}

TEST_F(Diagnostics, ParseRefusals) {
    const char *bad[] = {"",        "(",          "(W1",       "(E1,W1)", "(W01)",  "(W0)",
                         "(W1,)",   "(W1)x",      "()x",       "W1",      "(Q1)",   "(W)",
                         "(W1,W2)", "(W4294967296)", "(W1 ,E2)", "(w1)",    "(W-1)",  ")"};
    for (const char *text : bad) {
        // Every counter starts at 1 for each text, so no case begins with an already empty tuple.
        dg_tuple t = make(1, 1, 1, 1, 1, 1, 1, 1);
        EXPECT_FALSE(dg_parse(&t, text)) << text;
    }
    dg_tuple t = make(1, 1, 1, 1, 1);
    // The tuple held non-zero counts, so equality with zero below shows that parsing cleared it.
    EXPECT_TRUE(dg_parse(&t, "()"));
    dg_tuple zero = make(0, 0, 0, 0, 0);
    EXPECT_TRUE(dg_equal(&t, &zero));
}

TEST_F(Diagnostics, RoundTripAndArithmetic) {
    const dg_tuple samples[] = {make(3, 0, 1, 2, 0), make(1, 2, 3, 4, 5, 6, 7, 8),
                                make(0, 0, 0, 0, 0, 0, 0, 4294967295u), make(0, 0, 0, 0, 0)};
    for (const auto &s : samples) {
        // Left uninitialised on purpose, as dg_parse zeroes it before reading.
        dg_tuple back;
        char text[DG_TUP_SIZE];
        ASSERT_TRUE(dg_parse(&back, dg_tup(&s, text))) << text;
        EXPECT_TRUE(dg_equal(&back, &s)) << text;
    }
    dg_tuple *t = dg_create();
    dg_tuple a = make(1, 2, 3, 4, 5, 6, 7, 8);
    dg_add(t, &a);
    // Adding the same tuple twice to a new one doubles each counter, so Z becomes 8 + 8 = 16.
    dg_add(t, &a);
    EXPECT_EQ(tup(*t), "(W2,E4,S6,F8,A10,X12,Y14,Z16)");
    dg_tuple copy;
    dg_copy(&copy, t);
    EXPECT_TRUE(dg_equal(&copy, t));
    dg_clear(t);
    EXPECT_EQ(tup(*t), "()");
    dg_destroy(t);
}

}  // namespace
