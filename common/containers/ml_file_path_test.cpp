// Path buffers: inline-to-heap growth, canonicalising, cutting and composing,
// safe names, and the 32-bit length overflow.
#include "common/containers/ml_file_path.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Exercises the path buffers through their public functions and by reading the struct's fields
// directly. The growth test walks one buffer across each capacity boundary, while the editing and
// naming tests run tables of inputs and expected texts. Deliberate failures are checked by
// comparing the captured messages with the exact expected list, so an extra failure also breaks a
// test.
class FilePath : public test_capture::BankTest {};

TEST_F(FilePath, Growth) {
    ml_file_path p;
    // 1023 characters and the NUL fill the 1024-byte inline area exactly, so one more character
    // forces the move to the heap.
    ml_file_path_initialise(&p, std::string(1023, 'a').c_str());
    EXPECT_EQ(p.heap, nullptr);
    EXPECT_EQ(p.capacity, 0u);
    ml_file_path_append_string(&p, "b");
    ASSERT_NE(p.heap, nullptr);
    EXPECT_EQ(p.capacity, 1536u);
    EXPECT_EQ(p.inline_area[0], '\0');
    // Adds 511 characters to the 1024 present, which fills the 1536-byte heap area to its last
    // byte.
    ml_file_path_append_string(&p, std::string(1535 - 1024, 'c').c_str());
    EXPECT_EQ(p.capacity, 1536u);  // 1535 characters and the NUL fit
    // 1536 characters need 1537 bytes, which round up to 2048.
    ml_file_path_append_string(&p, "d");
    EXPECT_EQ(ml_file_path_get_length(&p), 1536u);
    EXPECT_EQ(p.capacity, 2048u);
    ml_file_path_clear(&p);  // never moves back inline
    EXPECT_NE(p.heap, nullptr);
    EXPECT_STREQ(ml_file_path_get_string(&p), "");
    ml_file_path_check(&p, ML_CHECK_THOROUGH);
    // A length that would wrap 32 bits is refused.
    p.length = UINT32_MAX - 1;
    // 4294967294 + 5 wraps to 3, so the call reports the overflow and leaves heap and capacity
    // alone.
    ml_file_path_reserve(&p, 5);
    // Puts back the length that matches the text, which was cleared above.
    p.length = 0;
    EXPECT_EQ(messages(), std::vector<std::string>{"Integer overflow"});
    ml_file_path_finalise(&p);
    EXPECT_EQ(p.magic1, ML_FILE_PATH_DEAD1);
}

TEST_F(FilePath, Edits) {
    struct {
        const char *in, *out;
    } canon[] = {
        {"a//b/./c/../d", "a/b/d"}, {"/a/b/../../c", "/c"}, {"/../x", "/../x"},
        {"/a/..", "/a/.."},         {"/a/./././b", "/a/b"}, {"\\a\\\\b", "/a/b"},
        {"/a/b/c/../../../d", "/d"}, {"x/../y", "y"},       {"///", "/"},
    };
    // One buffer serves all the tables; each row resets it, which frees what the previous row
    // left.
    ml_file_path *p = ml_file_path_create(nullptr);
    for (auto c : canon) {
        ml_file_path_reset(p, c.in);
        ml_file_path_canonicalise(p);
        EXPECT_STREQ(ml_file_path_get_string(p), c.out) << c.in;
    }
    struct {
        const char *in, *kept, *moved;
    } cuts[] = {{"/a/b", "/a/", "b"}, {"/a/b/", "/a/", "b/"}, {"/a", "", "/a"},
                {"a", "", "a"},       {"", "", ""},           {"/", "", "/"}};
    ml_file_path last;
    // Starts with text in it to show that remove_last clears its output: the row with an empty
    // path expects an empty result.
    ml_file_path_initialise(&last, "junk");
    for (auto c : cuts) {
        ml_file_path_reset(p, c.in);
        ml_file_path_remove_last(p, &last);
        EXPECT_STREQ(ml_file_path_get_string(p), c.kept) << c.in;
        EXPECT_STREQ(ml_file_path_get_string(&last), c.moved) << c.in;
    }
    ml_file_path_reset(p, "a/");
    ml_file_path_append_component(p, "/b");
    EXPECT_STREQ(ml_file_path_get_string(p), "a//b");
    ml_file_path_reset(p, "a");
    ml_file_path_append_directory(p, "b");
    // The result 3 counts "n42" alone; "a/b/" already ends in a slash, so none is added.
    EXPECT_EQ(ml_file_path_append_printf(p, "n%d", 42), 3);
    EXPECT_STREQ(ml_file_path_get_string(p), "a/b/n42");
    ml_file_path_reset(p, "/x.y/z");
    ml_file_path_get_extension(p, &last);
    EXPECT_STREQ(ml_file_path_get_string(&last), ".y/z");
    EXPECT_EQ(ml_file_path_count_components(p), 2u);
    ml_file_path_compose(p, "/dir", "name", "ext");
    EXPECT_STREQ(ml_file_path_get_string(p), "/dir/name.ext");
    ml_file_path_compose(p, "/dir/", nullptr, ".ext");
    EXPECT_STREQ(ml_file_path_get_string(p), "/dir/.ext");
    // Empty strings count as missing just like null, so this is the one call here that should
    // report a failure.
    ml_file_path_compose(p, "", nullptr, "");
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "All path components are NULL or empty strings. This is certainly wrong."});
    ml_file_path_reset(p, "rel");
    ml_file_path_make_absolute(p);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The expected text has a single slash after the directory, so this holds for a working
    // directory other than the root.
    EXPECT_EQ(std::string(ml_file_path_get_string(p)), std::string(cwd) + "/rel");
    ml_file_path_set_cwd(&last);
    EXPECT_EQ(std::string(ml_file_path_get_string(&last)), std::string(cwd) + "/");
    ml_file_path_finalise(&last);
    ml_file_path_destroy(p);
}

TEST_F(FilePath, SafeNames) {
    struct {
        const char *name;
        bool safe;
    } cases[] = {{"-x", false},   {" x", false},     {"x.", false},  {"a\tb", false},
                 {"caf\xc3\xa9", false}, {"", false}, {"a b", true}, {"x-", true},
                 {"name.ext", true}, {"~\x7f", true}};
    // The rows cover both ends of a name and both byte limits: tab lies below 0x20, 0xC3 above
    // 0x7F, and 0x7F itself passes. A dash is refused only in front.
    for (auto c : cases) EXPECT_EQ(ml_file_path_is_safe_name(c.name), c.safe) << c.name;
    ml_file_path_is_safe_name(nullptr);
    EXPECT_EQ(messages(), std::vector<std::string>{"NULL path supplied."});
}

}  // namespace
