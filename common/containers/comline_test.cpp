// Command-line parser: the documented lines, the error reports with their
// caret columns, printing back, and credentials masked in every echo.
#include "common/containers/comline.h"

#include <string>
#include <vector>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Drives the parser through two helpers: parse returns the error report as a string, and unparse
// prints the table back as a command line. The tests cover accepted lines, exact report text with
// caret columns, the round trip from table to line and back, and the masking of credentials in
// echoed lines. Assertion messages raised on the way collect in messages(), which is compared
// either with nothing or with a full list in call order, so adding or moving a misuse call means
// changing that list too.
class Comline : public test_capture::BankTest {};

// The report of a failed parse ("" on success).
std::string parse(comline *cl, const std::string &text, bool os = false) {
    // The 7 and the table's own address are the user value and user data that DocumentedLines
    // reads back.
    rope *report = cl_par(cl, text.c_str(), 7, cl, os);
    if (report == nullptr) return "";
    std::string out = rope_cstr(report);
    rope_destroy(report);
    return out;
}

std::string unparse(const comline *cl) {
    // cl_unp accepts only an empty rope, so each call gets a fresh one.
    rope *r = rope_create_cstr("");
    cl_unp(cl, r);
    std::string out = rope_cstr(r);
    rope_destroy(r);
    return out;
}

TEST_F(Comline, DocumentedLines) {
    comline *cl = cl_create();
    EXPECT_EQ(parse(cl, ""), "");
    for (int i = 0; i < COMLINE_PARAMETERS; ++i) {
        EXPECT_EQ(cl_g_b(cl, cl_itc(i)), CL_NEUTRAL);
        EXPECT_TRUE(cl_value_is_empty(cl, cl_itc(i)));
    }
    // The lower-case b is folded to B. The unnamed foo and "bar baz" take parameters 0 and 1, and
    // the quotes are not part of the value.
    EXPECT_EQ(parse(cl, "+A -b =Cxyz foo \"bar baz\""), "");
    EXPECT_TRUE(cl_is(cl, 'A'));
    EXPECT_FALSE(cl_is(cl, 'B'));
    EXPECT_EQ(cl_g_b(cl, 'C'), CL_NEUTRAL);
    EXPECT_STREQ(cl_get_value(cl, 'C'), "xyz");
    EXPECT_STREQ(cl_get_value(cl, '0'), "foo");
    EXPECT_STREQ(cl_get_value(cl, '1'), "bar baz");
    // The default counts only for a neutral parameter: Z was not given and yields true, while B
    // was switched off and yields false in spite of the default.
    EXPECT_TRUE(cl_ihb(cl, 'Z', true));
    EXPECT_FALSE(cl_ihb(cl, 'B', true));
    EXPECT_EQ(cl_get_user_value(cl), 7);
    EXPECT_EQ(cl_get_user_data(cl), cl);

    // Parameters 0, 1 and C have a neutral sign but are listed because they have values.
    rope *dump = cl_dump(cl);
    EXPECT_STREQ(rope_cstr(dump),
                 "--<Start of command line parameters dump>--\n"
                 "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n"
                 "   =0: \"foo\"\n"
                 "   =1: \"bar baz\"\n"
                 "   +A: \"\"\n"
                 "   -B: \"\"\n"
                 "   =C: \"xyz\"\n"
                 "--<End of command line parameters dump>--\n");
    rope_destroy(dump);
    rope *sw = cl_switches(cl);
    // On prints as a capital and off as a small letter; neutral C is left out although it has a
    // value.
    EXPECT_STREQ(rope_cstr(sw), "01Ab");
    rope_destroy(sw);
    // Unnamed arguments come back under their digit, and a value with a space has its whole token
    // quoted, sign and name included.
    EXPECT_EQ(unparse(cl), "=0foo \"=1bar baz\" +A -B =Cxyz");

    // Only spaces separate arguments, so +B directly after +A is the value of A.
    EXPECT_EQ(parse(cl, "+A+B --ignored -9x"), "");
    EXPECT_STREQ(cl_get_value(cl, 'A'), "+B");
    EXPECT_FALSE(cl_is(cl, '9'));
    EXPECT_STREQ(cl_get_value(cl, '9'), "x");
    EXPECT_EQ(parse(cl, "prog +3v"), "");  // not the OS line: '3' is '3'
    EXPECT_STREQ(cl_get_value(cl, '3'), "v");
    // On the OS line prog occupies 0, so a named 3 is stored one digit further on, in 4.
    EXPECT_EQ(parse(cl, "prog +3v", true), "");
    EXPECT_STREQ(cl_get_value(cl, '4'), "v");
    // The parse before this one left v in 3, so an empty 3 shows that parsing starts from a
    // cleared table.
    EXPECT_TRUE(cl_value_is_empty(cl, '3'));
    cl_destroy(cl);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Comline, ErrorReportsPointAtTheColumn) {
    struct Case {
        std::string line;
        bool os;
        std::string report;
    };
    // Columns count from 1 and a caret follows column - 1 spaces. In the line of eleven arguments,
    // a to j stand at columns 1, 3 and so on to 19, so kk is at 21 and gets 20 spaces. An error at
    // the end of the line points one past it: column 9 for the open quote, column 5 for the lone
    // '='.
    const Case cases[] = {
        {"-9x", true, "-9x\n ^\nArguments -9 and +9 can't be specified on the OS command line.\n"},
        {"a\tb", false, "a?b\n ^\nNon-printable character in command line.\n"},
        {"\x01 x \x7f", false, "? x ?\n^   ^\nNon-printable characters in command line.\n"},
        {"a b c d e f g h i j kk", false,
         "a b c d e f g h i j kk\n                    ^\nToo many unnamed arguments (max is 10).\n"},
        {"+A \"open", false, "+A \"open\n        ^\nMissing closing double quote.\n"},
        {"\"ab\"c +B", false, "\"ab\"c +B\n    ^\nArguments must be separated by one or more spaces.\n"},
        {"+? =", false,
         "+? =\n ^\nArgument name character expected.\n    ^\nArgument name character expected.\n"},
    };
    comline *cl = cl_create();
    for (const auto &c : cases) {
        EXPECT_EQ(parse(cl, c.line, c.os), c.report) << c.line;
        EXPECT_TRUE(cl_value_is_empty(cl, 'A')) << "table reset after " << c.line;
        // The line "ab"c +B switches B on, so a neutral sign here shows that a failed parse leaves
        // nothing behind.
        EXPECT_EQ(cl_g_b(cl, 'B'), CL_NEUTRAL);
    }
    cl_destroy(cl);
}

TEST_F(Comline, PrintedTableParsesBack) {
    comline *cl = cl_create();
    cl_set(cl, 'A', CL_ON, "x y");
    EXPECT_EQ(unparse(cl), "\"+Ax y\"");
    // A quote inside a value without spaces needs no quoting, because the token does not begin
    // with it.
    cl_set(cl, 'Q', CL_OFF, "a\"b");
    cl_set(cl, '5', CL_NEUTRAL, "five");
    cl_set_default(cl, 'Z', CL_ON, "zed");
    // Q already has a sign and a value, so neither default is taken.
    cl_set_default(cl, 'Q', CL_ON, "ignored");
    std::string line = unparse(cl);
    // Output runs in index order, digits before letters, whatever the order of the cl_set calls.
    EXPECT_EQ(line, "=5five \"+Ax y\" -Qa\"b +Zzed");
    comline *back = cl_create();
    EXPECT_EQ(parse(back, line), "");
    EXPECT_EQ(unparse(back), line);
    comline *copy = cl_duplicate(back);
    EXPECT_EQ(unparse(copy), line);
    cl_destroy(copy);
    cl_destroy(back);

    // From here on the calls are deliberate misuse, matched in order by the list at the end.
    rope *full = rope_create_cstr("x");
    cl_unp(cl, full);
    rope_destroy(full);
    // A space forces quotes around the token, and a quote inside would then end it early, so such
    // a value cannot be printed.
    cl_set_value(cl, 'A', "a \"b");
    full = rope_create_cstr("");
    cl_unp(cl, full);
    rope_destroy(full);
    cl_s_b(cl, 'A', 'q');
    cl_cti('a');
    // The last valid index is 35.
    cl_itc(36);
    errmess(nullptr, 0, "x");
    cl_reset(cl);
    EXPECT_FALSE(cl_is(cl, 'A'));
    cl->magic1 = 0;
    cl_reset(cl);
    // The magic word is put back so that cl_destroy accepts the table and adds no message.
    cl->magic1 = COMLINE_MAGIC1;
    cl_destroy(cl);
    cl_destroy(nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "cl_unp: Argument rope is non-empty.",
                              "cl_unp: Parameter string contains both ' ' and '\"'.",
                              "cl_s_b: Sign argument has bad value.",
                              "comline.cl_cti: Bad parameter name argument!",
                              "Argument is out of range.",
                              "errmess: Position argument is zero.",
                              "cl_is: Parameter has unspecified value.",
                              "Magic1 failed!",
                              "p_cl==NULL!",
                          }));
}

TEST_F(Comline, CredentialsNeverReachTheReport) {
    comline *cl = cl_create();
    // A bad token elsewhere makes the line echo.
    std::string report = parse(cl, "+Nbackup/SHA-AES:s3cr:et@host:1062 +?");
    EXPECT_EQ(report.find("s3cr"), std::string::npos);
    // The mask runs from the first ':' to the '@', so the seven characters of s3cr:et, inner colon
    // included, become seven stars, and the port after the '@' stays readable.
    EXPECT_EQ(report.substr(0, report.find('\n')), "+Nbackup/SHA-AES:*******@host:1062 +?");
    EXPECT_NE(report.find("\n                                    ^\n"), std::string::npos);
    // The lone quote at the end makes the parse fail and so forces the echo; the credential here
    // contains a space inside a quoted token.
    report = parse(cl, "\"=1id:pass word@h\" \"");
    EXPECT_EQ(report.find("pass"), std::string::npos);
    // The tab lies inside the credential, so it is echoed as '*' and not '?', while the caret
    // still marks its column, 7.
    report = parse(cl, "+N:tab\there@h");
    EXPECT_EQ(report, "+N:********@h\n      ^\nNon-printable character in command line.\n");
    // A successful parse keeps the credential in the table.
    EXPECT_EQ(parse(cl, "+Nid:pw@h"), "");
    EXPECT_STREQ(cl_get_value(cl, 'N'), "id:pw@h");
    cl_destroy(cl);
}

}  // namespace
