// Simple files: open and close rules, truncation, filler text.
#include "common/containers/simple_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;

// Runs the simple file operations against a real file in a temporary directory and compares both
// the bytes on disk and the assertion reports. The fixture prepares the path, and content() reads
// the file back through a separate stream, so the comparison does not depend on the code under
// test. messages() returns the reports gathered so far, which lets a test tell a silent refusal
// from a reported misuse.
class SimpleFile : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        path_ = std::string(dir_) + "/f";
    }
    void TearDown() override { BankTest::TearDown(); }
    std::string content() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    test_tmp::Dir dir_{"simple_file_test"};
    std::string path_;
};

TEST_F(SimpleFile, OpenWriteTruncate) {
    simple_file *f = simple_file_create();
    ASSERT_TRUE(simple_file_open(f, path_.c_str(), false, false));
    int fd = f->fd;
    // Opening an open context must fail and keep the descriptor it has.
    EXPECT_FALSE(simple_file_open(f, path_.c_str(), true, false));
    EXPECT_EQ(f->fd, fd);
    EXPECT_TRUE(simple_file_write(f, "", 0));
    EXPECT_TRUE(simple_file_write(f, "hello world", 11));
    // The position is 11 after the write, so -5 from there leads to 6, the first letter of
    // "world".
    EXPECT_TRUE(simple_file_seek(f, -5, 1));
    EXPECT_TRUE(simple_file_write(f, "WORLD", 5));
    EXPECT_TRUE(simple_file_seek(f, 0, -1));
    EXPECT_TRUE(simple_file_write(f, "H", 1));
    EXPECT_TRUE(simple_file_flush(f));
    EXPECT_TRUE(simple_file_close(f));
    EXPECT_EQ(content(), "Hello WORLD");
    EXPECT_EQ(simple_file_get_size(path_.c_str()), 11u);
    EXPECT_TRUE(simple_file_truncate(path_.c_str(), 100));
    EXPECT_EQ(simple_file_get_size(path_.c_str()), 11u);
    EXPECT_TRUE(simple_file_truncate(path_.c_str(), -3));
    EXPECT_EQ(simple_file_get_size(path_.c_str()), 0u);
    EXPECT_TRUE(simple_file_exists(path_.c_str()));
    EXPECT_TRUE(simple_file_remove(path_.c_str()));
    EXPECT_FALSE(simple_file_exists(path_.c_str()));
    EXPECT_EQ(simple_file_get_size(path_.c_str()), 0u);
    EXPECT_TRUE(messages().empty());
    // Up to here no report was made, the refused second open included; these two calls on the
    // closed context must each add one, in call order.
    simple_file_close(f);
    simple_file_write(f, "x", 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"simple_file_close: File context is not open.",
                                                    "simple_file_write: File context is not open."}));
    simple_file_destroy(f);
}

TEST_F(SimpleFile, Rubbish) {
    ASSERT_TRUE(simple_file_append_rubbish(path_.c_str(), 10, false));
    ASSERT_TRUE(simple_file_append_rubbish(path_.c_str(), 70000, false));
    std::string text = content();
    ASSERT_EQ(text.size(), 70010u);
    std::string line = "This constitutes rubbish bytes.\n";
    std::string expect = line.substr(0, 10);
    // The 70000 bytes are written as 65536 and 4464, and a piece starts at the beginning of the
    // filler, hence modulo 65536 and then modulo the 32 bytes of the line.
    for (uint64_t i = 0; i < 70000; ++i) expect += line[(i % 65536) % 32];
    EXPECT_EQ(text, expect);
    ASSERT_TRUE(simple_file_append_rubbish(path_.c_str(), 5, true));
    EXPECT_EQ(content(), "This ");
    EXPECT_TRUE(simple_file_append_rubbish(path_.c_str(), 0, true));
    EXPECT_EQ(content(), "This ");
    EXPECT_FALSE(simple_file_append_rubbish((std::string(dir_) + "/no/such").c_str(), 5, false));
}

}  // namespace
