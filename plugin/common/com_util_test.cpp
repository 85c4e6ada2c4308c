// Common utilities: error texts of the mixed code space, token/list splitting,
// unquoting, formatting, and the failure-injection loader's error paths.
#include "plugin/common/com_util.h"

#include <gtest/gtest.h>
#include <string.h>

// Runs the utilities on literal inputs and compares the results, with most cases sitting on a
// boundary such as an unnamed code, an empty token or an unclosed quote. The loader test relies on
// no earlier successful load in the same process, because the table is a global.
TEST(ComUtil, ErrorStrings) {
    EXPECT_STREQ(rpgn_error_string(-701), "XCOMM_ERR_NOMEM");
    EXPECT_STREQ(rpgn_error_string(0x21E0001D), "MI_STS_EAUTH");
    EXPECT_STREQ(rpgn_error_string(0x21E00000), "MI_STS_BASE");
    // strerror reuses one buffer for unknown numbers: compare copies.
    std::string ours = rpgn_error_string(0x21E003FF);
    std::string sys = strerror(0x21E003FF);
    EXPECT_EQ(ours, sys);
    EXPECT_STREQ(rpgn_error_string(0x21E00021), "UNKNOWN server error");  // +33 has no name
    EXPECT_STREQ(rpgn_error_string(2), strerror(2));
    EXPECT_STREQ(rpgn_error_string(0), strerror(0));
    EXPECT_STREQ(mi_status_string(0x21E00040), "UNKNOWN server error");
    EXPECT_STREQ(mi_status_string(0), "MI_STS_EOK");
    // This offset is past MI_STS_LAST, yet the table names it.
    EXPECT_STREQ(mi_status_string(0x21E00000 + 1023), "MI_STS_ECMNMAX");
    EXPECT_STREQ(mi_status_string(0x21E00000 + 62), "MI_STS_EMAX");
}

TEST(ComUtil, StrtokKeepsEmptyTokens) {
    // An array, because com_strtok writes terminators into the text.
    char text[] = "a==b";
    char *pos = text;
    EXPECT_STREQ(com_strtok(&pos, "="), "a");
    EXPECT_STREQ(com_strtok(&pos, "="), "");
    EXPECT_STREQ(com_strtok(&pos, "="), "b");
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(com_strtok(&pos, "="), nullptr);
}

TEST(ComUtil, SplitKeyValueUnquoteAndList) {
    std::string k, v;
    com_split_key_value("ID=\"sles\"", &k, &v);
    EXPECT_EQ(k, "ID");
    EXPECT_EQ(v, "\"sles\"");
    // v still holds the value of the split before, so this also shows that it is cleared.
    com_split_key_value("NOEQ", &k, &v);
    EXPECT_EQ(k, "NOEQ");
    EXPECT_EQ(v, "");

    const std::pair<const char *, const char *> quotes[] = {
        {"\"12.3\"", "12.3"}, {"\"", "\""}, {"plain", "plain"},
        {"\"a\\\"b\"", "a\"b"}, {"\"ab\\", "ab"}, {"\"open", "open"},
    };
    for (auto &q : quotes) EXPECT_EQ(com_unquote(q.first), q.second) << q.first;

    // The blank piece in the middle stays as an empty entry; the one after the last comma goes.
    EXPECT_EQ(com_split_list(" a , ,b,"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(com_split_list("").empty());
    EXPECT_EQ(com_split_list("x"), (std::vector<std::string>{"x"}));
}

TEST(ComUtil, FormatAnyLength) {
    EXPECT_EQ(com_format("%s-%d", "a", 5), "a-5");
    // With the brackets this makes 5002 characters, too long for the 1024-byte buffer, so the
    // second formatting pass runs.
    std::string big(5000, 'q');
    EXPECT_EQ(com_format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(ComUtil, FailpointLoaderErrors) {
    EXPECT_EQ(failpoint_load("/nonexistent/libfp.so"), 22);
    EXPECT_EQ(failpoint_load("libm.so.6"), 5);  // a library without the entry point
    // Both failures return before the table is stored.
    EXPECT_EQ(failpoint_table(), nullptr);
}

TEST(ComUtilDeathTest, AssertAborts) {
    // The check runs in a child process, and the empty pattern accepts whatever it prints.
    EXPECT_DEATH(COM_ASSERT(1 == 2, "value %d", 3), "");
}
