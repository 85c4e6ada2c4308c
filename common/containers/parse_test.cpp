// Field helpers and the name/value reader over string streams: the exact
// messages, what each helper leaves unread, and the field-once rule.
#include "common/containers/parse.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/containers/parse_name_value.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

// Drives the parsing helpers with short strings and compares three things: the exact error text,
// the value produced and the characters left unread. The fixture's open makes a stream and keeps
// it for destruction in TearDown, so tests can drop their pointer and open another. take turns an
// error stack into a string and frees it, and rest drains a stream to show where a helper stopped.
// Misuse of an interface is checked through the captured messages instead.
class Parse : public test_capture::BankTest {
protected:
    i_stream *open(const char *text) {
        i_stream *s = is_create();
        is_att_string(s, text);
        streams_.push_back(s);
        return s;
    }
    void TearDown() override {
        // Streams go before the base class is torn down, while its set-up is still in place.
        for (auto *s : streams_) is_destroy(s);
        test_capture::BankTest::TearDown();
    }
    std::vector<i_stream *> streams_;
};

// Entries oldest first, joined by " | "; "" for success. Destroys the stack.
std::string take(ml_error_stack *e) {
    // Success becomes the empty string, so one comparison covers both outcomes.
    if (e == nullptr) return "";
    EXPECT_EQ(ml_error_stack_code(e), -1);
    std::string out;
    for (uint64_t i = 0; i < e->count; ++i) out += (i ? " | " : "") + std::string(e->entries[i]);
    ml_error_stack_destroy(e);
    return out;
}

// Reads the stream to its end, so a test calls it last on that stream or goes on knowing that
// nothing is left.
std::string rest(i_stream *s) {
    std::string out;
    while (!is_at_end(s)) out += static_cast<char>(is_take(s));
    return out;
}

TEST_F(Parse, AlternativesPreferTheShortestMatch) {
    uint32_t index = 0;
    // The input ends after the 'Y' that "Yes" accepted, so no keyword is complete.
    i_stream *s = open("Y");
    EXPECT_EQ(take(pa_alt2(s, "Yes", "No", false, &index)),
              "Expecting one of \"Yes\", \"No\" on line 1.");
    // "A" is complete after one character and wins over "AB", leaving the "B".
    s = open("AB");
    EXPECT_EQ(take(pa_alt2(s, "A", "AB", false, &index)), "");
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(rest(s), "B");
    // The leading newlines are not skipped by pa_alt3, so the first character already fits no
    // keyword. Being quiet, the message has no line.
    s = open("\n\ncat");
    EXPECT_EQ(take(pa_alt3(s, "cow", "cat", "ca", true, &index)), "Expecting one of \"cow\", \"cat\", \"ca\".");
    // The keyword form, by contrast, skips the spaces and the comment before it compares.
    s = open("  # note\n dog!");
    EXPECT_EQ(take(pa_keyword_alt2(s, "cat", "dog", false)), "");
    EXPECT_EQ(rest(s), "!");
    const char *one[] = {"x"};
    // A bad count returns null just as success does, so the captured messages are what tells the
    // two apart.
    EXPECT_EQ(pa_alt(s, 1, one, false, &index), nullptr);
    const char *eleven[11] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    EXPECT_EQ(pa_alt(s, 11, eleven, false, &index), nullptr);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{
                                            "pa_alt: Too few alternatives.",
                                            "pa_alt: Too many alternatives."}));
}

TEST_F(Parse, DecimalAndHexadecimalNumbers) {
    struct Case {
        const char *text;
        uint64_t digits;
        int letter_case;  // 0: decimal
        std::string error;
        uint32_t value;
        const char *left;
    };
    // The rows come in pairs around the limits: 4294967295 is accepted and 4294967296 refused, as
    // are ffffffff and 100000000 in hexadecimal. A refused overflow leaves its last digit, whereas
    // a number that is too short has been consumed in full.
    const Case cases[] = {
        {"12345", 4, 0, "", 1234, "5"},
        {"4294967295x", 0, 0, "", 0xFFFFFFFFu, "x"},
        {"4294967296", 0, 0, "Decimal number is too large (>=2^32) on line 1.", 0, "6"},
        {"x1", 0, 0, "Expecting a decimal digit on line 1.", 0, "x1"},
        {"12", 4, 0, "Not enough decimal digits (expecting 4 digits) on line 1.", 0, ""},
        {"ff", 0, ML_HEX_UPPER, "Expecting an upper case hexadecimal digit on line 1.", 0, "ff"},
        {"FF", 0, ML_HEX_LOWER, "Expecting a lower case hexadecimal digit on line 1.", 0, "FF"},
        {"g", 0, ML_HEX_EITHER, "Expecting a mixed case hexadecimal digit on line 1.", 0, "g"},
        {"fFfFfFfF", 0, ML_HEX_EITHER, "", 0xFFFFFFFFu, ""},
        {"abc", 2, ML_HEX_LOWER, "", 0xAB, "c"},
        {"100000000", 0, ML_HEX_EITHER, "Hexadecimal number is too large (>=2^32) on line 1.", 0,
         "0"},
        {"AB", 3, ML_HEX_UPPER,
         "Too few hexadecimal digits. Expecting (upper case) hexadecimal digits) on line 1.", 0, ""},
    };
    for (const auto &c : cases) {
        i_stream *s = open(c.text);
        uint32_t value = 0;
        ml_error_stack *e = c.letter_case == 0 ? pa_decimal(s, c.digits, false, &value)
                                               : pa_hex(s, c.digits, c.letter_case, false, &value);
        EXPECT_EQ(take(e), c.error) << c.text;
        // The value is compared on success alone, since the helpers do not write it on failure.
        if (c.error.empty()) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        EXPECT_EQ(rest(s), c.left) << c.text;
    }
    uint32_t value = 0;
    // 7 is none of the letter cases, so the call reports misuse and returns null instead of an
    // error stack.
    EXPECT_EQ(pa_hex(open("1"), 0, 7, false, &value), nullptr);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Bad case argument."});
}

TEST_F(Parse, BlanksLiteralsAndCharacters) {
    i_stream *s = open("  # comment line\n  word");
    pa_skip_blanks(s);
    EXPECT_EQ(is_peek(s), 'w');
    EXPECT_EQ(is_line(s), 2u);
    // "wor" matches and is consumed; the 'd' that should have been an 'm' is what remains.
    EXPECT_EQ(take(pa_keyword(s, "worm", false)), "Expecting \"m\" (to complete \"worm\") on line 2.");
    EXPECT_EQ(rest(s), "d");
    s = open("ab\nc");
    EXPECT_EQ(take(pa_literal(s, "ab", true)), "");
    EXPECT_EQ(take(pa_newline(s)), "");
    // The refused 'c' stays unread, so the next check can match it as the start of "cd" and then
    // fail at the end of input on "d".
    EXPECT_EQ(take(pa_char(s, 'x', false)), "Expecting \"x\" on line 2.");
    EXPECT_EQ(take(pa_literal(s, "cd", true)), "Expecting \"d\" (to complete \"cd\").");
    // pa_skip_space stops at the '#', which pa_skip_blanks would have passed over.
    s = open(" \n # x\n");
    pa_skip_space(s);
    EXPECT_EQ(rest(s), "# x\n");
    // The first 'a' matches and the second does not, and both are consumed. The 'b' is passed over
    // too, and matching then runs through "abc".
    s = open("aababc tail");
    EXPECT_TRUE(pa_skip_to(s, "abc"));
    EXPECT_EQ(rest(s), " tail");
    // "ab" is matched more than once but no 'c' follows, so the input runs out.
    s = open("ababab");
    EXPECT_FALSE(pa_skip_to(s, "abc"));
}

TEST_F(Parse, NameValueLines) {
    // Both ropes start with old text to show that it is cleared and not added to.
    rope *name = rope_create_cstr("old");
    rope *value = rope_create_cstr("old");
    // An empty line, a comment and indentation precede the pair. The space within "10 KiB"
    // survives, while the space and tab after it are trimmed.
    i_stream *s = open("\n# settings\n  size   10 KiB \t\nnext");
    EXPECT_EQ(take(pa_name_value(s, true, name, value)), "");
    EXPECT_STREQ(rope_cstr(name), "size");
    EXPECT_STREQ(rope_cstr(value), "10 KiB");
    EXPECT_EQ(is_peek(s), '\n');
    s = open("lonely\n");
    EXPECT_EQ(take(pa_name_value(s, true, name, value)),
              "Expecting a value after the name on this line. | Error on line 1.");
    // Nothing but blanks, so the end of input is reached. Without with_line the error has a single
    // entry.
    s = open("  \n\n");
    EXPECT_EQ(take(pa_name_value(s, false, name, value)), "Expecting a name and a value.");
    rope_destroy(name);
    rope_destroy(value);
}

// Field 0 is a valid number, so it must be recorded like any other; -1 marks the names it does not
// know.
int lookup(const char *name) {
    if (std::string(name) == "size") return 0;
    if (std::string(name) == "mode") return 7;
    return -1;
}

TEST_F(Parse, NameValueReaderRefusesARepeatedField) {
    rope *name = rope_create_cstr("");
    rope *value = rope_create_cstr("");
    // The lines place the spaces differently around '=': both sides, neither, after and before.
    i_stream *s = open("size = 10\nother=x y  \nmode= fast\nsize =11\n");
    parse_name_value *p = parse_name_value_create(s, lookup, 2);
    EXPECT_EQ(parse_name_value_get_stream(p), s);
    parse_name_value_set_separator(p, '=');
    int field = 5;
    EXPECT_EQ(take(parse_name_value_next(p, name, value, &field)), "");
    EXPECT_STREQ(rope_cstr(name), "size");
    EXPECT_STREQ(rope_cstr(value), "10");
    EXPECT_EQ(field, 0);
    // The reader stops in front of the newline. The test has to consume it before each further
    // call, or the next one would start on it and fail.
    EXPECT_EQ(is_take(s), '\n');
    EXPECT_EQ(take(parse_name_value_next(p, name, value, &field)), "");
    EXPECT_STREQ(rope_cstr(name), "other");
    EXPECT_STREQ(rope_cstr(value), "x y");
    // An unknown name still succeeds and delivers its value, with the field as -1.
    EXPECT_EQ(field, -1);
    is_advance(s);
    EXPECT_EQ(take(parse_name_value_next(p, name, value, &field)), "");
    EXPECT_EQ(field, 7);
    is_advance(s);
    EXPECT_EQ(take(parse_name_value_next(p, name, value, &field)),
              "Field size on line 4 has been specified twice.");
    EXPECT_EQ(parse_name_value_find(p, 0), 1u);
    EXPECT_EQ(parse_name_value_find(p, 7), 3u);
    EXPECT_EQ(parse_name_value_find(p, 3), 0u);
    parse_name_value_destroy(p);

    struct Bad {
        const char *text;
        std::string error;
    };
    // One row for each way to fail before the look-up: a leading space, a missing separator, and a
    // value missing at a newline or at the end of input.
    const Bad bad[] = {
        {" size=1", "Expecting a name and a value on line 1."},
        {"size 1", "Tuple separator not found on line 1."},
        {"size=\n", "Expecting a value after the name on line 1."},
        {"size= ", "Expecting a value after the name on line 1."},
    };
    for (const auto &b : bad) {
        p = parse_name_value_create(open(b.text), lookup, 2);
        parse_name_value_set_separator(p, '=');
        EXPECT_EQ(take(parse_name_value_next(p, name, value, &field)), b.error) << b.text;
        EXPECT_EQ(field, -1);
        parse_name_value_destroy(p);
    }
    // The default separator is a space.
    p = parse_name_value_create(open("mode  slow  "), lookup, 1);
    // Several spaces count as one separator, and those after the value are trimmed.
    EXPECT_EQ(take(parse_name_value_next(p, name, value, &field)), "");
    EXPECT_STREQ(rope_cstr(value), "slow");
    // Breaks one magic number to see it reported, then restores it so that destroy passes its own
    // check and frees the object.
    p->magic2 = 1;
    parse_name_value_check(p);
    p->magic2 = PARSE_NAME_VALUE_MAGIC2;
    parse_name_value_destroy(p);
    parse_name_value_check(nullptr);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{
                                            "Parse name value object magic2 failed.",
                                            "NULL parse name value object."}));
    rope_destroy(name);
    rope_destroy(value);
}

TEST_F(Parse, ReadsAFileIntoARopeAndParsesIt) {
    test_tmp::Dir dir("parse_test_");
    std::string path_name = dir.at("fileXXXXXX");
    // mkstemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    char *path = path_name.data();
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "# header\nlimit Unlimited\n";
    // One byte less than the array, so that the terminator is not written to the file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    rope *content = rope_create_cstr("");
    EXPECT_EQ(pa_read_file(path, content), nullptr);
    // The file can go now, as its text is already in the rope.
    unlink(path);
    EXPECT_STREQ(rope_cstr(content), text);
    i_stream *s = is_create();
    pa_attach_rope(s, content);
    rope *name = rope_create_cstr("");
    rope *value = rope_create_cstr("");
    EXPECT_EQ(take(pa_name_value(s, true, name, value)), "");
    EXPECT_STREQ(rope_cstr(name), "limit");
    EXPECT_STREQ(rope_cstr(value), "Unlimited");
    EXPECT_EQ(is_line(s), 2u);
    is_destroy(s);
    // Just the presence of an error is checked here, not its text or code.
    ml_error_stack *missing = pa_read_file("/nonexistent/parse_test", content);
    EXPECT_NE(missing, nullptr);
    ml_error_stack_destroy(missing);
    rope_destroy(name);
    rope_destroy(value);
    rope_destroy(content);
}

TEST_F(Parse, FieldReaders) {
    i_stream *s = open("a\nb\nc");
    is_advance(s);
    is_advance(s);  // line 2
    rope *slot = nullptr;
    // 9 is neither of the two results, so the write of 1 shows.
    uint8_t yes = 9;
    EXPECT_EQ(take(pa_field_yes_no(s, false, &slot, "yEs", &yes)), "");
    EXPECT_EQ(yes, 1);
    EXPECT_STREQ(rope_cstr(slot), "yEs");
    // The slot is still set from the first call, so the repeat is refused before "no" is looked
    // at.
    EXPECT_EQ(take(pa_field_yes_no(s, false, &slot, "no", &yes)),
              "Error on line 2, field has already appeared in this record.");
    rope_destroy(slot);
    slot = nullptr;
    EXPECT_EQ(take(pa_field_yes_no(s, true, &slot, "maybe", &yes)),
              "Error, field must have a value of either \"Yes\" or \"No\".");
    // The refused "maybe" was stored in the slot all the same, so it has to be destroyed.
    rope_destroy(slot);

    struct Number {
        const char *text;
        bool quiet;
        bool unlimited;
        uint32_t value;
        bool ok;
        const char *line;  // the pushed line entry when quiet and failing
    };
    // "unlimited" fails in the plain number reader, which does not know the word. The two quiet
    // failures carry the line as a second entry, and the last one shows that the unlimited reader
    // passes other text on to the number reader.
    const Number numbers[] = {
        {"4096", false, false, 4096, true, nullptr},
        {"Unlimited", false, true, 0xFFFFFFFFu, true, nullptr},
        {"unlimited", false, false, 0, false, nullptr},
        {"12x", true, false, 0, false, "Parsing error on line 2."},
        {"99999999999", true, true, 0, false, "Parsing error on line 2."},
    };
    for (const auto &n : numbers) {
        slot = nullptr;
        uint32_t value = 0;
        ml_error_stack *e = n.unlimited ? pa_field_unlimited(s, n.quiet, &slot, n.text, &value)
                                        : pa_field_unsigned(s, n.quiet, &slot, n.text, &value);
        EXPECT_EQ(e == nullptr, n.ok) << n.text;
        if (n.ok) {
            EXPECT_EQ(value, n.value);
        }
        if (e != nullptr) {
            // A failure that is not quiet has the conversion message alone; a quiet one has the
            // line entry as well.
            EXPECT_EQ(e->count, n.line ? 2u : 1u) << n.text;
            if (n.line) {
                EXPECT_STREQ(e->entries[1], n.line);
            }
            ml_error_stack_destroy(e);
        }
        // Destroyed after success and failure alike, as the slot is filled before the conversion.
        rope_destroy(slot);
    }
    // Covers the wildcard, an IPv4 and an IPv6 form, prefix lengths and both letter cases.
    for (const char *good : {"*", "10.0.0.0/8", "fe80::1", "ABCD:ef::/64"}) {
        slot = nullptr;
        EXPECT_EQ(take(pa_field_ip_address(s, false, &slot, good)), "") << good;
        rope_destroy(slot);
    }
    slot = nullptr;
    // 'h' is outside the allowed characters, so a host name is refused at its first letter.
    EXPECT_EQ(take(pa_field_ip_address(s, false, &slot, "host.example")),
              "Invalid IP address specification on line 2.");
    rope_destroy(slot);
}

}  // namespace
