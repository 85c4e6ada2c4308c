// Tests of the link-secret file: shapes, permissions and wiping.
#include "plugin/common/pgnbfst_link.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/runtime/test_tmp.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own directory. No file exists at path_ until write() is called, which the
// missing-file check relies on.
class LinkFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_tmp::make_dir("linktest-");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/bfst_link.conf";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // mode changes. chmod sets the exact mode whatever the umask.
    void write(const std::string &text, mode_t mode = 0600) {
        std::ofstream(path_) << text;
        chmod(path_.c_str(), mode);
    }
    std::string dir_, path_;
};

// Every case rewrites the file and checks both the read and the state text, so the two functions
// must agree on what counts as set.
TEST_F(LinkFile, ValuesAndShapes) {
    struct Case {
        const char *text;
        const char *key;
        const char *want;  // value, or null when refused
        const char *why;   // part of the refusal text
    };
    const Case cases[] = {
        {"BFST_LINK_PASSWORD=abcdefgh\n", PGN_LINK_PASSWORD, "abcdefgh", nullptr},
        {"# c\n  BFST_LINK_PASSWORD = qwertyui \nX=1\n", PGN_LINK_PASSWORD, "qwertyui", nullptr},
        {"BFST_LINK_CREDENTIAL=0123456789ABCDEF0123456789ABCDEF", PGN_LINK_CREDENTIAL,
         "0123456789ABCDEF0123456789ABCDEF", nullptr},
        {"BFST_LINK_PASSWORD=abcdefg\n", PGN_LINK_PASSWORD, nullptr, "ill-shaped"},
        {"BFST_LINK_PASSWORD=abcdefghi\n", PGN_LINK_PASSWORD, nullptr, "ill-shaped"},
        {"BFST_LINK_PASSWORD=abcDefgh\n", PGN_LINK_PASSWORD, nullptr, "ill-shaped"},
        {"BFST_LINK_PASSWORD=\n", PGN_LINK_PASSWORD, nullptr, "ill-shaped"},
        {"BFST_LINK_CREDENTIAL=0123456789abcdef0123456789ABCDEF\n", PGN_LINK_CREDENTIAL, nullptr,
         "ill-shaped"},
        {"BFST_LINK_CREDENTIAL=0123456789ABCDEF0123456789ABCDE\n", PGN_LINK_CREDENTIAL, nullptr,
         "ill-shaped"},
        {"#BFST_LINK_PASSWORD=abcdefgh\n", PGN_LINK_PASSWORD, nullptr, "not set"},
        {"BFST_LINK_PASSWORDX=abcdefgh\n", PGN_LINK_PASSWORD, nullptr, "not set"},
        {"BFST_LINK_CREDENTIAL=0123456789ABCDEF0123456789ABCDEF\n", PGN_LINK_PASSWORD, nullptr,
         "not set"},
    };
    for (const Case &c : cases) {
        write(c.text);
        char buf[PGN_LINK_BUF];
        // Starts from non-zero bytes so that the zero checks below prove the reader cleared the
        // buffer, on success and on refusal.
        memset(buf, 'x', sizeof buf);
        std::string problem = pgnbfst_link_read(path_, c.key, buf);
        if (c.want) {
            EXPECT_EQ(problem, "") << c.text;
            EXPECT_STREQ(buf, c.want);
            // The rest of the buffer is zero.
            for (size_t i = strlen(c.want); i < sizeof buf; i++) ASSERT_EQ(buf[i], 0);
            EXPECT_STREQ(pgnbfst_link_state(path_, c.key), "set");
        } else {
            // A refusal must name the setting as well as the reason, since the caller has only
            // this text to show.
            EXPECT_NE(problem.find(c.key), std::string::npos) << problem;
            EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
            for (char b : buf) ASSERT_EQ(b, 0);
            EXPECT_STREQ(pgnbfst_link_state(path_, c.key), "not set");
        }
    }
}

// The refusal texts never carry the value.
TEST_F(LinkFile, ExposedOrMissingFilesAreRefusedWithoutTheValue) {
    char buf[PGN_LINK_BUF];
    // Nothing has been written yet, so this covers the failed open.
    std::string p = pgnbfst_link_read(path_, PGN_LINK_PASSWORD, buf);
    EXPECT_NE(p.find("BFST_LINK_PASSWORD is not set"), std::string::npos) << p;
    // Each mode adds at least one group or other bit to owner read and write; 0602 grants others
    // write access only, and that alone is enough to refuse.
    for (mode_t mode : {0644, 0640, 0604, 0660, 0602}) {
        write("BFST_LINK_PASSWORD=secretpw\n", mode);
        p = pgnbfst_link_read(path_, PGN_LINK_PASSWORD, buf);
        EXPECT_NE(p.find("BFST_LINK_PASSWORD is exposed"), std::string::npos) << p;
        EXPECT_EQ(p.find("secretpw"), std::string::npos) << p;
        EXPECT_EQ(buf[0], 0);
    }
    // Owner-only read access is enough. This mode comes last because a user other than root could
    // not rewrite the file afterwards.
    write("BFST_LINK_PASSWORD=secretpw\n", 0400);
    EXPECT_EQ(pgnbfst_link_read(path_, PGN_LINK_PASSWORD, buf), "");
    // A symbolic link is not followed; a directory is not a file.
    fs::rename(path_, dir_ + "/real");
    // The link's target was just read successfully, so the refusal can come only from the link
    // itself.
    fs::create_symlink(dir_ + "/real", path_);
    EXPECT_NE(pgnbfst_link_read(path_, PGN_LINK_PASSWORD, buf), "");
    fs::remove(path_);
    fs::create_directory(path_);
    chmod(path_.c_str(), 0700);
    // A directory can be opened read-only, so it is the file type check after the open that
    // refuses it, not the open itself.
    EXPECT_NE(pgnbfst_link_read(path_, PGN_LINK_PASSWORD, buf).find("not a regular file"),
              std::string::npos);
}

}  // namespace
