// Pathnames: the four-part split, merge, directory containment and the
// current-directory forms.
#include "common/containers/pathname.h"

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;

// Checks the split against a table, then the queries and merges built on it, then the search for a
// free temporary name. The split test also joins the parts again, so a byte lost or moved between
// parts shows up. The current-directory tests compare with what getcwd reports, and the
// temporary-name test changes the process's working directory and has to restore it.
class Pathname : public test_capture::BankTest {};

TEST_F(Pathname, Split) {
    struct {
        const char *in;
        char kind;
        const char *path, *ident, *exten, *vers;
    } cases[] = {
        {"/usr/lib/libz.so;12", '8', "/usr/lib/", "libz", ".so", ";12"},
        {"name.ext;1a", '8', "", "name", ".ext;1a", ""},
        {"a/b.c;7", '?', "", "a/b", ".c", ";7"},
        {"a.b.c;", '8', "", "a.b", ".c", ";"},
        {".profile", '8', "", "", ".profile", ""},
        {"/d.x/plain", '8', "/d.x/", "plain", "", ""},
        {"/d.x/plain", '?', "", "/d", ".x/plain", ""},
        {"dir/", '8', "dir/", "", "", ""},
        {"", '8', "", "", "", ""},
    };
    // The kind column uses the raw characters '8' (with directory) and '?' (without), so
    // "/d.x/plain" appears twice and splits at the slash in one row and at the dot in the other.
    for (auto c : cases) {
        pathname *p = pathname_create();
        pathname_split(p, c.in, strlen(c.in), c.kind);
        EXPECT_STREQ(rope_cstr(p->pnf_path), c.path) << c.in;
        EXPECT_STREQ(rope_cstr(p->pnf_ident), c.ident) << c.in;
        EXPECT_STREQ(rope_cstr(p->pnf_exten), c.exten) << c.in;
        EXPECT_STREQ(rope_cstr(p->pnf_vers), c.vers) << c.in;
        rope *joined = rope_create_cstr(nullptr);
        pathname_join(p, joined);
        EXPECT_STREQ(rope_cstr(joined), c.in);
        rope_destroy(joined);
        pathname_destroy(p);
    }
    pathname *p = pathname_create();
    // A kind that is neither constant must be reported, and the call must return so that the
    // pathname can still be destroyed.
    pathname_split(p, "x", 1, 'q');
    EXPECT_EQ(messages(), std::vector<std::string>{"pnip argument is not legal."});
    pathname_destroy(p);
}

TEST_F(Pathname, Queries) {
    rope *r = rope_create_cstr("/etc/app.conf");
    pathname_merge_cstr(r, "other");
    EXPECT_STREQ(rope_cstr(r), "/etc/other.conf");
    // "/var/;3" has no identifier or extension, so "other" and ".conf" survive while directory and
    // version are replaced.
    pathname_merge_cstr(r, "/var/;3");
    EXPECT_STREQ(rope_cstr(r), "/var/other.conf;3");
    rope_destroy(r);

    struct {
        const char *a, *b;
        bool in;
    } dirs[] = {{"a", "b", false},           {"/a/x", "/a/b/y", true}, {"/a/b/y", "/a/x", false},
                {"/a/x", "/a/y", true},      {"/a/x", "b", false},     {nullptr, "/a/", false}};
    for (auto d : dirs) EXPECT_EQ(pathname_in_directory(d.a, d.b), d.in) << d.a << " " << d.b;
    EXPECT_TRUE(pathname_has_name("/a/b"));
    EXPECT_FALSE(pathname_has_name("/a/"));
    EXPECT_FALSE(pathname_has_name(nullptr));
    EXPECT_EQ(pathname_get_name_length("a/b.c;1", 7, PATHNAME_PITH_IDENT), 3u);  // "a/b"
    EXPECT_EQ(pathname_get_name_length("a/b.c;1", 7, PATHNAME_PITH_NAME), 7u);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The slash is added because pathname_get_cwd ends its result with one.
    std::string here = std::string(cwd) + "/";
    rope *abs = pathname_absolute("f.txt");
    EXPECT_EQ(rope_cstr(abs), here + "f.txt");
    rope_set_cstr(abs, "f.txt");
    EXPECT_TRUE(pathname_make_absolute_rope(abs));
    EXPECT_EQ(rope_cstr(abs), here + "f.txt");
    rope_set_cstr(abs, "rel/f.txt");  // any directory part is kept
    EXPECT_TRUE(pathname_make_absolute_rope(abs));
    EXPECT_STREQ(rope_cstr(abs), "rel/f.txt");
    rope_destroy(abs);
}

TEST_F(Pathname, TemporaryName) {
    test_tmp::Dir dir("pathname_test");
    ASSERT_FALSE(dir.path().empty());
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The generated names are relative, so the search runs in the temporary directory.
    ASSERT_EQ(chdir(dir), 0);
    // Occupying the first name forces the loop to move on to the second.
    FILE *taken = fopen("tmpf0001.tmp", "w");
    ASSERT_NE(taken, nullptr);
    fclose(taken);
    // Twelve characters and the NUL fill these 13 bytes exactly.
    char buffer[13];
    EXPECT_STREQ(pathname_temporary_name(buffer), "tmpf0002.tmp");
    unlink("tmpf0001.tmp");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(pathname_temporary_name(nullptr), nullptr);
}

}  // namespace
