// The host-address field reader: filter texts of either family or both are
// read against the loop-back addresses, names are taken as they are and
// never resolved, and a bad filter gives the filter's exact error, with the
// parse helpers' line conventions.
#include "common/network/parse_host_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime/i_stream.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

class HostAddressField : public test_capture::BankTest {
protected:
    // A stream standing on line 2, as a record reader would be.
    i_stream *open() {
        s_ = is_create();
        is_att_string(s_, "a\nb\nc");
        is_advance(s_);
        is_advance(s_);
        return s_;
    }
    void TearDown() override {
        if (s_ != nullptr) is_destroy(s_);
        test_capture::BankTest::TearDown();
    }
    i_stream *s_ = nullptr;
};

struct Outcome {
    int32_t code = 0;  // 0: success
    std::string text;  // entries oldest first, joined by " | "
};

// Destroys the stack.
Outcome take(ml_error_stack *e) {
    Outcome out;
    if (e == nullptr) return out;
    out.code = ml_error_stack_code(e);
    for (uint64_t i = 0; i < e->count; ++i) {
        out.text += (i ? " | " : "") + std::string(e->entries[i]);
    }
    ml_error_stack_destroy(e);
    return out;
}

constexpr int32_t kParse = -1;
constexpr int32_t kSyntax = 50002;
constexpr int32_t kUnsupported = 50008;
// The filter's text has a newline after the full stop; an error stack keeps
// each entry on one line, with a blank in its place.
constexpr const char *kDoubleCommas = "Error parsing filters.  Check for double commas";

struct Case {
    const char *text;
    int32_t code;
    const char *message;  // "" for success
};

const Case kCases[] = {
    // Texts without '.' or ':' are not filters of either kind: taken as they are.
    {"*", 0, ""},
    {"localhost", 0, ""},
    {"backup-host", 0, ""},
    // IPv4 filters, with wildcards and widths; whether 127.0.0.1 matches does not count.
    {"10.1.*.*", 0, ""},
    {"10.1.0.0/16", 0, ""},
    {"127.0.0.1", 0, ""},
    {"10.0.0.0/8, 192.168.1.5", 0, ""},
    {"0.0.0.0/0", 0, ""},
    // IPv6 filters, shorthand expanded.
    {"fe80::/10", 0, ""},
    {"::1", 0, ""},
    {"::", 0, ""},
    {"::/0", 0, ""},
    {"1:2:3:4:5:6:7:8/128", 0, ""},
    {"*:*:*:*:*:*:*:1", 0, ""},
    // Both kinds: each is read against its own loop-back address.
    {"10.0.0.0/8,fd00::/8", 0, ""},
    {"fd00::/8,127.*.*.*", 0, ""},
    // A dotted host name is an IPv4 filter element, and not a valid one.
    {"localhost.localdomain", kParse, "Expecting a decimal digit."},
    {"db.example,10.0.0.1", kParse, "Expecting a decimal digit."},
    // Bad IPv4 elements.
    {"300.1.1.1", kParse, "IPv4 field value is greater than 255."},
    {"192.168.1.0/33", kParse, "Mask /width value is greater than 32."},
    {"10.0.0", kParse, "Expecting \".\" (to complete \".\")."},
    {"10.0.0.1 x", kParse, "Expecting EOS or comma."},
    {"10.0.0.1/", kParse, "Expecting a decimal digit."},
    {"10.0.0.1/99999999999", kParse, "Decimal number is too large (>=2^32)."},
    // Empty elements anywhere, of either kind.
    {"10.0.0.1,,10.0.0.2", kUnsupported, kDoubleCommas},
    {"10.0.0.1,", kUnsupported, kDoubleCommas},
    {",fe80::1", kUnsupported, kDoubleCommas},
    // Bad IPv6 elements.
    {"fe80::1/129", kParse, "Mask /width value is greater than 128."},
    {"12345::1", kParse, "IPv6 field value is greater than 0xFFFF."},
    {"fe80::g", kParse, "Expecting a mixed case hexadecimal digit."},
    {"1:2:3", kSyntax, "Error Parsing address: Missing :: from shorthand IPv6 address"},
    // The filter syntax has no dotted IPv4 tail: the IPv4 check refuses it.
    {"::ffff:10.0.0.1", kParse, "Expecting a decimal digit."},
    // Both kinds: the IPv4 check runs first, the IPv6 one only after it passed.
    {"10.0.0.1,fe80::1/129", kParse, "Mask /width value is greater than 128."},
    {"fe80::1/129,300.1.1.1", kParse, "IPv4 field value is greater than 255."},
};

TEST_F(HostAddressField, FilterTextsOfEitherKind) {
    i_stream *s = open();
    for (const Case &c : kCases) {
        rope *slot = nullptr;
        Outcome o = take(pa_field_host_address(s, false, &slot, c.text));
        EXPECT_EQ(o.code, c.code) << c.text;
        EXPECT_EQ(o.text, c.message) << c.text;
        // The slot holds the text whether or not it passed, as for every field reader.
        ASSERT_NE(slot, nullptr) << c.text;
        EXPECT_STREQ(rope_cstr(slot), c.text);
        rope_destroy(slot);
    }
    EXPECT_TRUE(test_capture::messages().empty());
}

TEST_F(HostAddressField, LineConventionsOfTheFieldReaders) {
    i_stream *s = open();
    rope *slot = nullptr;
    // A bad filter, quiet: the filter's error and the line pushed after it.
    Outcome o = take(pa_field_host_address(s, true, &slot, "192.168.1.0/33"));
    EXPECT_EQ(o.code, kParse);
    EXPECT_EQ(o.text, "Mask /width value is greater than 32. | Parsing error on line 2.");
    rope_destroy(slot);
    slot = nullptr;
    o = take(pa_field_host_address(s, true, &slot, "a.b,,c"));
    EXPECT_EQ(o.code, kUnsupported);
    EXPECT_EQ(o.text, std::string(kDoubleCommas) + " | Parsing error on line 2.");
    rope_destroy(slot);

    // The field once per record: the second one fails before any check,
    // with the line unless quiet, and leaves the first text in the slot.
    slot = nullptr;
    EXPECT_EQ(take(pa_field_host_address(s, false, &slot, "10.0.0.0/8")).text, "");
    o = take(pa_field_host_address(s, false, &slot, "300.1.1.1"));
    EXPECT_EQ(o.code, kParse);
    EXPECT_EQ(o.text, "Error on line 2, field has already appeared in this record.");
    o = take(pa_field_host_address(s, true, &slot, "10.0.0.1"));
    EXPECT_EQ(o.text, "Error, field has already appeared in this record.");
    EXPECT_STREQ(rope_cstr(slot), "10.0.0.0/8");
    rope_destroy(slot);

    // The reader consumes nothing from the stream.
    EXPECT_EQ(is_line(s), 2u);
    EXPECT_EQ(is_take(s), 'b');
}

}  // namespace
