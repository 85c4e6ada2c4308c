// Directory path object: packing of components, the full and display forms,
// the name and path checks, canonicalising and containment.
#include "common/containers/dirpath.h"

#include <string>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks the path object through a fixture that owns one dirpath, p_, for each test, and the name
// and path checks through tables of cases. The text helper lends a fresh rope to whichever getter
// is passed in and returns its contents as a string. TearDown destroys p_ through the full check,
// so a test that damages the object has to repair it before it ends.
class DirPath : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        p_ = dirpath_create();
    }
    void TearDown() override {
        dirpath_destroy(p_);
        BankTest::TearDown();
    }
    template <typename F>
    std::string text(F f) {
        rope *r = rope_create_cstr(nullptr);
        f(r);
        // Built with an explicit length, so a nul in the path would show up and not cut the string
        // short.
        std::string s(rope_cstr(r), rope_length(r));
        rope_destroy(r);
        return s;
    }
    void push(const std::string &s) { dirpath_push(p_, s.data(), s.size()); }
    dirpath *p_ = nullptr;
};

TEST_F(DirPath, FullRelativeDisplayAndFilePaths) {
    dirpath_set_root(p_, "/base/", 6);
    push("a");
    push("bc");
    push("def");
    EXPECT_EQ(dirpath_get_depth(p_), 3u);
    // "/base/" has two slashes, and the leading one is not counted.
    EXPECT_EQ(dirpath_get_root_depth(p_), 1u);
    EXPECT_EQ(text([&](rope *r) { dirpath_get_full(p_, r); }), "/base/a/bc/def/");
    EXPECT_EQ(text([&](rope *r) { dirpath_get_full_unslashed(p_, r); }), "/base/a/bc/def");
    EXPECT_EQ(text([&](rope *r) { dirpath_get_relative(p_, r); }), "a/bc/def/");
    EXPECT_EQ(text([&](rope *r) { dirpath_get_display(p_, true, r); }), "/base/a/bc/def/");
    EXPECT_EQ(text([&](rope *r) { dirpath_get_display(p_, false, r); }), "#/a/bc/def/");
    EXPECT_EQ(text([&](rope *r) { dirpath_get_file_path(p_, "x.txt", 5, r); }),
              "/base/a/bc/def/x.txt");
    const char *b;
    uint64_t n;
    // Components count from 1, so 2 is "bc".
    ASSERT_TRUE(dirpath_get_component(p_, 2, &b, &n));
    EXPECT_EQ(std::string(b, n), "bc");
    dirpath_pop(p_);
    EXPECT_EQ(text([&](rope *r) { dirpath_get_full(p_, r); }), "/base/a/bc/");
    dirpath_clear_relative(p_);
    EXPECT_EQ(dirpath_get_depth(p_), 0u);
    EXPECT_TRUE(messages().empty());
    // Clearing drops only the components; the base stays.
    EXPECT_EQ(text([&](rope *r) { dirpath_get_full(p_, r); }), "/base/");

    dirpath_set_root(p_, "/", 1);
    EXPECT_EQ(dirpath_get_root_depth(p_), 0u);
    // Removing the only slash would leave nothing, hence "/.".
    EXPECT_EQ(text([&](rope *r) { dirpath_get_full_unslashed(p_, r); }), "/.");
}

TEST_F(DirPath, Misuse) {
    dirpath_pop(p_);
    EXPECT_EQ(messages().back(), "Zero length path.");
    // Ends with a slash but does not start with one; both are required.
    dirpath_set_root(p_, "rel/", 4);
    EXPECT_EQ(messages().back(), "Illegal absolute path.");
    const char *b;
    uint64_t n;
    EXPECT_FALSE(dirpath_get_component(p_, 0, &b, &n));
    EXPECT_EQ(messages().back(), "Index is out of range.");
    // A valid base is set so that the failures below come from the names and not from the base.
    dirpath_set_root(p_, "/r/", 3);
    rope *r = rope_create_cstr(nullptr);
    dirpath_get_file_path(p_, "..", 2, r);
    EXPECT_EQ(messages().back(), "Bad block arg.");
    // The push itself succeeds; the slash is noticed only when the full path is built.
    push("x/y");
    dirpath_get_full(p_, r);
    EXPECT_EQ(messages().back(), "Bad relative path.");
    rope_destroy(r);
    dirpath_clear_relative(p_);
    // Each push checks the object before adding to it, so the last one still sees 999 and goes
    // through. The object is then one over the limit, and the next check fails.
    for (int i = 0; i < 1000; ++i) push("d");
    // Empties the list so that the next message can only come from the check under test.
    test_capture::reports().clear();
    EXPECT_FALSE(dirpath_check(p_));
    EXPECT_EQ(messages().back(), "Relative path is too deep.");
    // The count now passes, but the 1000 records are still in the rope and remain as bytes left
    // over.
    p_->count = 0;
    EXPECT_FALSE(dirpath_check(p_));
    EXPECT_EQ(messages().back(), "Relpath ptr (post).");
    rope_set_cstr(p_->components, "");
    // One record is claimed in an empty rope, so there is no room even for its length field.
    p_->count = 1;
    EXPECT_FALSE(dirpath_check(p_));
    EXPECT_EQ(messages().back(), "Relpath ptr too high.");
    // Count and rope agree again, which TearDown needs in order to free the object.
    p_->count = 0;
}

// These checks are free functions on plain bytes, so no fixture object is needed.
TEST(DirPathChecks, NamesAndAbsolutePaths) {
    struct Case {
        // A std::string, because the case with an embedded nul needs its length of 3 kept.
        std::string name;
        const char *directory;
        const char *file;
    } cases[] = {
        {"ok", nullptr, nullptr},
        {".profile", nullptr, nullptr},
        {"", "Directory name is empty.", "Filename is empty."},
        {"a/b", "Directory name contains a slash (/).", "Filename contains a slash (/)."},
        {std::string("a\0b", 3), "Directory name contains a nul.", "Filename contains a nul."},
        {".", "Directory name is \".\".", "Filename is \".\"."},
        {"..", "Directory name is \"..\".", "Filename is \"..\"."},
    };
    for (const auto &c : cases) {
        const char *d = dirpath_name_error(c.name.data(), c.name.size());
        const char *f = dirpath_file_name_error(c.name.data(), c.name.size());
        // EXPECT_STREQ treats two null pointers as equal, so nullptr in the table means that the
        // name is accepted.
        EXPECT_STREQ(d, c.directory) << c.name;
        EXPECT_STREQ(f, c.file) << c.name;
    }
    EXPECT_STREQ(dirpath_absolute_error("", 0), "Path must be non-empty.");
    EXPECT_STREQ(dirpath_absolute_error("a/", 2), "Path must start with '/'.");
    EXPECT_STREQ(dirpath_absolute_error("/a", 2), "Path must end with '/'.");
    EXPECT_EQ(dirpath_absolute_error("/a/", 3), nullptr);
}

TEST_F(DirPath, CanonicaliseAndWithin) {
    struct Case {
        const char *in;
        const char *complaint;
        const char *out;
    } cases[] = {
        {"/a/b", nullptr, "/a/b/"},
        {"/a/b/", "Directory name is empty.", ""},
        {"a/b", "Path must start with '/'.", ""},
        {"/a/..", "Directory name is \"..\".", ""},
        {"/a/./b", nullptr, "/a/./b/"},
    };
    for (const auto &c : cases) {
        rope *r = rope_create_cstr(nullptr);
        EXPECT_STREQ(dirpath_canonicalise(c.in, strlen(c.in), r), c.complaint) << c.in;
        // Holds for the refused inputs too: the rope must still be empty.
        EXPECT_EQ(std::string(rope_cstr(r)), c.out) << c.in;
        rope_destroy(r);
    }
    EXPECT_TRUE(dirpath_is_within("/a/", 3, "/a/b/", 5));
    EXPECT_FALSE(dirpath_is_within("/a/b/", 5, "/a/", 3));
    // A bare prefix "/a" would match "/ab/"; the slash after it prevents that.
    EXPECT_FALSE(dirpath_is_within("/a/", 3, "/ab/", 4));
    EXPECT_TRUE(messages().empty());
    // "/a" lacks its closing slash, so the first argument is reported and no comparison is made.
    dirpath_is_within("/a", 2, "/a/", 3);
    EXPECT_EQ(messages().back(), "Arg1.");
}

}  // namespace
