// Ropes against std::string as a model, and the listed edge cases.
#include "common/runtime/rope.h"

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common/runtime/ot.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class Ropes : public test_capture::BankTest {};

// Passes the length explicitly so that embedded NULs survive; building the string from the pointer
// alone would stop at the first one.
std::string str(const rope *r) { return std::string(rope_data(r), rope_length(r)); }

// The rope's bytes equal the model, are NUL-terminated, and its storage is
// exactly length + 1 bytes.
void expect_matches(const rope *r, const std::string &model) {
    // A failed ASSERT leaves only this helper, not the calling test. The bytes and length are
    // compared first, so the checks below can use the model's size for the rope.
    ASSERT_EQ(str(r), model);
    ASSERT_EQ(rope_data(r)[rope_length(r)], '\0');
    ASSERT_EQ(mb_block_length(rope_data(r)), model.size() + 1);
    ASSERT_EQ(rope_end(r), rope_data(r) + model.size());
}

// Applies each edit to the rope and to a std::string and compares them after every step. The fixed
// seed gives the same sequence of numbers on each run, so a failure can be repeated.
TEST_F(Ropes, RandomEditsAgainstStdString) {
    std::mt19937 rng(12345);
    rope *r = rope_create_cstr(nullptr);
    std::string model;
    // The count of 8 is needed because of the NUL in the literal; without it the alphabet would
    // end after "ab".
    const std::string alphabet("ab\0<&'\"c", 8);
    auto random_text = [&](size_t max) {
        std::string s;
        for (size_t n = rng() % (max + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int step = 0; step < 3000; ++step) {
        std::string t = random_text(6);
        uint64_t len = model.size();
        switch (rng() % 11) {
            case 0: rope_append_bytes(r, t.data(), t.size()); model += t; break;
            case 1: rope_prepend_bytes(r, t.data(), t.size()); model.insert(0, t); break;
            case 2: {
                // The range includes len itself, so inserting at the very end is covered.
                uint64_t at = len ? rng() % (len + 1) : 0;
                rope_insert_zeros(r, at, t.size());
                model.insert(at, std::string(t.size(), '\0'));
                break;
            }
            case 3: {
                // Offset and count are drawn so that they stay inside the rope, as a refused
                // deletion would leave a report and fail the check at the end.
                uint64_t at = len ? rng() % len : 0, n = len ? rng() % (len - at + 1) : 0;
                rope_delete(r, at, n);
                model.erase(at, n);
                break;
            }
            case 4: {
                // Goes up to 3 bytes past the end, to exercise overwriting, overlapping the end
                // and leaving a gap.
                uint64_t at = rng() % (len + 4);
                rope_write_at(r, at, t.data(), t.size());
                // An empty write must not lengthen the rope, even when the offset is past the end,
                // so the model stays as it is.
                if (!t.empty()) {
                    if (at > model.size()) {
                        // Bytes between the old end and the offset are undefined:
                        // take what the rope holds there.
                        model.resize(at + t.size());
                        // With len 5, offset 7 and 3 bytes of text, the model grows to 10; bytes 5
                        // and 6 are taken from the rope, and 7 to 9 come from the text below.
                        memcpy(model.data() + len, rope_data(r) + len, at - len);
                    }
                    if (model.size() < at + t.size()) model.resize(at + t.size());
                    model.replace(at, t.size(), t);
                }
                break;
            }
            case 5: {
                uint64_t n = len ? rng() % (len + 1) : 0;
                rope_remove_front(r, n);
                model.erase(0, n);
                break;
            }
            case 6: {
                // Can exceed the current length by up to 2, to show that truncating to a larger
                // length changes nothing.
                uint64_t n = rng() % (len + 3);
                rope_truncate(r, n);
                if (n < model.size()) model.resize(n);
                break;
            }
            case 7: rope_append_char(r, t.empty() ? 'z' : t[0]); model += t.empty() ? 'z' : t[0]; break;
            case 8: {
                std::string needle = t.substr(0, 2), repl = random_text(3);
                // The random text may hold NULs, which the rope function can't see past. Cutting
                // both strings the same way gives the model the same pattern and replacement. An
                // empty pattern is possible and matches at 0 on both sides.
                std::string n0(needle.c_str()), r0(repl.c_str());  // C strings
                bool found = rope_replace_first(r, n0.c_str(), r0.c_str());
                size_t at = model.find(n0);
                EXPECT_EQ(found, at != std::string::npos);
                if (at != std::string::npos) model.replace(at, n0.size(), r0);
                break;
            }
            case 9: {
                // Picks 'a', 'b' or NUL. Searching for NUL shows that the terminator isn't taken
                // for content.
                char c = alphabet[rng() % 3];
                size_t at = model.find(c), last = model.rfind(c);
                EXPECT_EQ(rope_find_char(r, c), at == std::string::npos ? -1 : static_cast<int64_t>(at));
                EXPECT_EQ(rope_find_last_char(r, c), last == std::string::npos ? -1 : static_cast<int64_t>(last));
                std::string needle(t.c_str());
                EXPECT_EQ(rope_contains_cstr(r, needle.c_str()), model.find(needle) != std::string::npos);
                break;
            }
            case 10:
                // Clearing only long ropes keeps the size in check while leaving enough steps for
                // content to build up.
                if (model.size() > 200) {
                    rope_clear(r);
                    model.clear();
                }
                break;
        }
        expect_matches(r, model);
        EXPECT_EQ(rope_has_nul(r), model.find('\0') != std::string::npos);
    }
    rope_destroy(r);
    // Every edit above stays within the permitted ranges, so any report at all is an error.
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Ropes, EmbeddedNulsAndCStringViews) {
    rope *r = rope_create_bytes("a\0b", 3);
    EXPECT_EQ(rope_length(r), 3u);
    EXPECT_TRUE(rope_has_nul(r));
    // The 'b' sits behind the NUL, where strstr doesn't reach; the next check finds it by length.
    EXPECT_EQ(rope_find_cstr(r, "b"), -1);
    EXPECT_TRUE(rope_contains_cstr(r, "b"));
    EXPECT_TRUE(rope_contains_cstr(r, ""));
    EXPECT_TRUE(rope_equal_bytes(r, "a\0b", 3));
    // The lengths differ, 3 against 1, although both read as "a" when taken as C strings.
    EXPECT_FALSE(rope_equal_cstr(r, "a"));
    rope_sync_length(r);
    expect_matches(r, "a");

    // Only "xabcab" is taken from this literal, since strlen stops at its NUL. The append below
    // adds the NUL and "ab", making 9 bytes, so the last match is at 7.
    rope *text = rope_create_cstr("xabcab\0ab");
    rope_append_bytes(text, "\0ab", 3);
    EXPECT_EQ(rope_find_cstr(text, "ab"), 1);
    EXPECT_EQ(rope_find_last_cstr(text, "ab"), 7);  // sees the text after the last NUL
    rope_set_cstr(text, "xabcabz");
    EXPECT_EQ(rope_find_last_cstr(text, "ab"), 4);
    EXPECT_EQ(rope_find_last_cstr(text, "q"), -1);
    rope_set_bytes(text, "b\0bab", 5);
    rope_remove_char(text, 'a');  // works on the C string: the rest is lost
    expect_matches(text, "b");
    rope_destroy(text);

    // An empty rope still has its terminator, so it reads as "" and not as null, and searches in
    // it give -1.
    rope *empty = rope_create_cstr(nullptr);
    EXPECT_STREQ(rope_cstr(empty), "");
    EXPECT_TRUE(rope_is_empty(empty));
    EXPECT_EQ(rope_find_last_char(empty, 'a'), -1);
    EXPECT_EQ(rope_find_char_from(empty, 0, 'a'), -1);
    rope_destroy(empty);
    rope_destroy(r);
}

TEST_F(Ropes, FormattingAgainstSnprintf) {
    rope *r = rope_create_printf("%s=%d", "key", 42);
    expect_matches(r, "key=42");
    // The width of 5 with zero padding turns 3.1 into "003.1". The text starts at offset 6, where
    // the old terminator was.
    rope_append_printf(r, "[%05.1f]", 3.14159);
    expect_matches(r, "key=42[003.1]");
    // Far longer than the earlier texts, to show that the rope grows to the measured length.
    std::string big(3000, 'q');
    rope_append_printf(r, "%s", big.c_str());
    expect_matches(r, "key=42[003.1]" + big);
    rope_printf(r, "%c%c%c", 'a', '\0', 'b');  // cut at the NUL
    expect_matches(r, "a");
    rope_append_printf(r, "%c%c", '\0', 'z');  // appending keeps it
    expect_matches(r, std::string("a\0z", 3));
    rope_destroy(r);
}

// The second case feeds in text that is already escaped: each '&' of the input is escaped once
// more, while those of newly written entities are left alone. The last case has its '<' behind a
// NUL.
TEST_F(Ropes, XmlEscaping) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
        {"&lt;&gt;&amp;&apos;&quot;", "&amp;lt;&amp;gt;&amp;amp;&amp;apos;&amp;quot;"},
        {"plain", "plain"},
        {"", ""},
        {std::string("a\0<", 3), std::string("a\0&lt;", 6)},
    };
    for (const Case &c : cases) {
        rope *r = rope_create_bytes(c.in.data(), c.in.size());
        rope_escape_xml(r);
        expect_matches(r, c.out);
        rope_destroy(r);
    }
    rope *r = rope_create_cstr("<>&'\"");
    rope_escape_xml(r);
    // The entities take 4 + 4 + 5 + 6 + 6 = 25 bytes.
    EXPECT_EQ(rope_length(r), 25u);
    rope_destroy(r);
}

TEST_F(Ropes, TrimsCompareAndSubstrings) {
    struct Trim {
        const char *in;
        // A plain function pointer, so functions that take just the rope can be listed directly;
        // those that need a character are wrapped in lambdas without captures, which convert to
        // it.
        void (*op)(rope *);
        const char *out;
    } trims[] = {
        {"abccc", [](rope *r) { rope_trim_trailing_char(r, 'c'); }, "ab"},
        {"ccc", [](rope *r) { rope_trim_trailing_char(r, 'c'); }, ""},
        {" \t a b\t ", rope_trim_leading_blanks, "a b\t "},
        {" \t a b\t ", rope_trim_trailing_blanks, " \t a b"},
        {"   ", rope_trim_leading_blanks, ""},
    };
    for (const Trim &t : trims) {
        rope *r = rope_create_cstr(t.in);
        t.op(r);
        expect_matches(r, t.out);
        rope_destroy(r);
    }
    // The result is that of comparing a with b. The "\xff" row needs bytes ordered as unsigned,
    // and in the last row the trailing NUL makes a the longer rope.
    struct Cmp {
        std::string a, b;
        int result;
        bool equal_nocase;
    } cmps[] = {{"ab", "abc", -1, false}, {"abc", "ABC", 1, true}, {"", "", 0, true},
                {"\xff", "a", 1, false}, {std::string("a\0", 2), "a", 1, false}};
    for (const Cmp &c : cmps) {
        rope *a = rope_create_bytes(c.a.data(), c.a.size());
        rope *b = rope_create_bytes(c.b.data(), c.b.size());
        EXPECT_EQ(rope_compare(a, b), c.result);
        // Swapping the ropes must flip the sign, which also covers the opposite outcome of each
        // row.
        EXPECT_EQ(rope_compare(b, a), -c.result);
        EXPECT_EQ(rope_equal(a, b, true), c.equal_nocase);
        EXPECT_EQ(rope_equal(a, b, false), c.result == 0);
        rope_destroy(a);
        rope_destroy(b);
    }
    rope *r = rope_create_cstr("hello");
    rope *sub = rope_substring(r, 1, 3);
    expect_matches(sub, "ell");
    rope_destroy(sub);
    sub = rope_substring(r, 4, 1);
    expect_matches(sub, "o");
    rope_destroy(sub);
    // Both calls are refused, the first because offset 5 equals the length, the second because
    // only 3 bytes follow offset 2. The empty ropes they return still have to be destroyed.
    rope_destroy(rope_substring(r, 5, 0));
    rope_destroy(rope_substring(r, 2, 4));
    // From here on each call oversteps the five bytes of "hello" and must be refused. The messages
    // are expected in the order of the calls, and the rope must come out unchanged.
    rope_delete(r, 3, 3);
    rope_insert_zeros(r, 6, 1);
    rope_insert_cstr(r, 6, "x");
    rope_remove_front(r, 6);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Index is too large.", "Length too long.",
                                                    "Out of bounds.", "Out of bounds.",
                                                    "Offset is bigger than rope's length.",
                                                    "Not enough bytes."}));
    expect_matches(r, "hello");
    rope_destroy(r);
}

TEST_F(Ropes, ReplaceSetMoveAndInPlaceRecords) {
    rope *r = rope_create_cstr("abc");
    // An empty pattern is found at offset 0, so the replacement is inserted in front.
    EXPECT_TRUE(rope_replace_first(r, "", ">"));
    expect_matches(r, ">abc");
    EXPECT_FALSE(rope_replace_first(r, "abcde", "x"));
    rope_set_rope(r, r);  // from itself
    expect_matches(r, ">abc");
    rope_append_rope(r, r);
    expect_matches(r, ">abc>abc");
    // The source is the last "abc" of the rope itself, which moves when the gap is opened at the
    // front; the right result depends on the copy made beforehand.
    rope_prepend_bytes(r, rope_data(r) + 5, 3);
    expect_matches(r, "abc>abc>abc");
    rope_set_char(r, 'q');
    expect_matches(r, "q");
    rope_prepend_char(r, 'p');
    rope_prepend_cstr(r, "<");
    expect_matches(r, "<pq");
    rope_zero(r);
    expect_matches(r, std::string(3, '\0'));
    // The two added bytes are undefined, so only the length is checked until the resize drops them
    // again.
    EXPECT_TRUE(rope_try_extend(r, 2));
    EXPECT_EQ(rope_length(r), 5u);
    rope_resize(r, 1);
    expect_matches(r, std::string(1, '\0'));
    rope_extend(r, 0);
    expect_matches(r, std::string(1, '\0'));

    // The record is on the stack, so it is finalised and not destroyed. Its fields can therefore
    // still be read after the release.
    rope in_place;
    rope_initialise_cstr(&in_place, "kept");
    rope *copy = rope_copy(&in_place);
    rope_move_to(copy, &in_place);  // copy's record is freed
    expect_matches(&in_place, "kept");
    rope_finalise(&in_place);
    EXPECT_EQ(in_place.magic1, ROPE_DEAD1);
    EXPECT_EQ(in_place.magic2, ROPE_DEAD2);
    // Asking a finalised rope for its length fails the check and gives 0. The first magic word is
    // tested first and ends the check, so just one message is recorded.
    EXPECT_EQ(rope_length(&in_place), 0u);
    EXPECT_EQ(messages(), std::vector<std::string>{"Rope MAG1."});
    rope_destroy(r);
}

TEST_F(Ropes, TryExtendRespectsTheLimit) {
    rope *r = rope_create_cstr("abc");
    // The limit is set relative to what is allocated now, leaving about 100 bytes: too few for
    // 1000 more, enough for a block of 14.
    usebanks_set_limit(mb_bytes_allocated(mb_default_bank()) + 100);
    EXPECT_FALSE(rope_try_extend(r, 1000));
    expect_matches(r, "abc");
    EXPECT_TRUE(rope_try_extend(r, 10));
    EXPECT_EQ(rope_length(r), 13u);
    usebanks_set_limit(MB_NO_LIMIT);
    rope_destroy(r);
}

// The first 65 bytes are the 9 of "line\none\t" and 56 of the 'x'. The newline and the tab are
// dropped, which leaves "lineone" and the 56.
TEST_F(Ropes, DumpShowsPrintableStart) {
    std::string text = "line\none\t" + std::string(70, 'x');
    rope *r = rope_create_bytes(text.data(), text.size());
    static char report[ML_ASSERTION_REPORT_SIZE];
    memset(report, 0, sizeof(report));
    rope_dump(r, report);
    EXPECT_EQ(std::string(report), "   \"lineone" + std::string(56, 'x') + "\".\n");
    rope_destroy(r);
}

}  // namespace
