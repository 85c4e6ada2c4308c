// File kinds: every code against its name and key, and the refusals.
#include "common/runtime/filetype.h"

#include <string>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks each row in both directions, code to name and key and key back to code, then feeds in
// values just outside the table. The capture collects the reports so that they can be compared in
// call order.
TEST(FileType, Table) {
    test_capture::Capture capture;
    struct {
        ft_k code;
        const char *name;
        char key;
    } rows[] = {{1, "directory", 'D'},     {2, "file", 'F'},         {3, "symbolic link", 'S'},
                {4, "volatile file", 'V'}, {5, "registry key", 'K'}, {6, "registry value", 'A'},
                {7, "socket", 'T'}};
    for (auto r : rows) {
        EXPECT_TRUE(ft_is_valid(r.code));
        EXPECT_STREQ(ft_name(r.code), r.name);
        EXPECT_EQ(ft_ktc(r.code), r.key);
        EXPECT_EQ(ft_ctk(r.key), r.code);
    }
    // No valid row may report; this also keeps the list below limited to the refusals.
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(ft_is_valid(0));
    EXPECT_FALSE(ft_is_valid(8));
    EXPECT_EQ(ft_name(0), nullptr);
    EXPECT_EQ(ft_ktc(8), 0);
    // Keys are case-sensitive, so a lower-case 'd' is not a directory.
    EXPECT_EQ(ft_ctk('d'), 0u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Bad argument.", "ft_ktc: Bad argument.",
                                                    "ft_ctk: Bad argument."}));
}

}  // namespace
