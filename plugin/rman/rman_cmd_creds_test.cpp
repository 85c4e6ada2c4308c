// Credentials file and creds command on temporary files: set, get, delete,
// create_empty, every check's text, malformed files, permissions, the saved
// file validated by xmllint, password masking, and two processes setting at
// once.
#include "plugin/rman/rman_cmd_creds.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/runtime/test_tmp.h"

namespace fs = std::filesystem;

namespace {

// The usage text a refused command appends to its reason. Messages are compared whole, so a
// changed option or wording in the command has to be repeated here character for character.
const std::string kUsage =
    "Usage: creds [-s|--set|-g|--get|-d|--delete] -c|--cred <cred_id> -H|--host <hostip> "
    "-u|--user <username> -p|--password <password>\n";

// Gives each test its own temporary directory. SetUp does not create the "creds" subdirectory in
// path_, so the first command has to make it, which is what lets the round trip check its mode.
class CredsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_tmp::make_dir("credstest-");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/creds/creds.xml";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Splits the line at whitespace only and involves no shell: quotes, & and < reach the command
    // literally, and a value cannot contain a blank.
    int run(const std::string &line, std::string *msg_out = nullptr) {
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string w; in >> w;) words.push_back(w);
        // The pointers refer to the strings inside words, so they are collected only once words is
        // complete; a later push_back could move the strings.
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        // Ends the array as main's argv ends. It is not counted, since argc comes from
        // words.size().
        argv.push_back(nullptr);
        char msg[CREDS_MSG];
        // The filler makes a message copied without its terminator show up as trailing X's, while
        // the zero first byte makes an untouched buffer read as empty.
        memset(msg, 'X', sizeof msg);
        msg[0] = '\0';
        int rc = creds_command(static_cast<int>(words.size()), argv.data(), path_.c_str(), msg);
        if (msg_out) *msg_out = msg;
        return rc;
    }
    // A missing file reads as an empty string, the same as an empty one.
    std::string file() const {
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Plants content directly, without the lock or the rename, and makes the directory itself
    // because no command may have run yet.
    void write(const std::string &text) {
        fs::create_directories(fs::path(path_).parent_path());
        std::ofstream(path_) << text;
    }
    // Needs xmllint on the PATH: without it the shell returns a non-zero status and the check
    // fails as if the file were malformed.
    bool xmllint_ok() const {
        std::string cmd = "xmllint --noout '" + path_ + "' 2>/dev/null";
        return system(cmd.c_str()) == 0;
    }
    std::string dir_, path_;
};

TEST_F(CredsTest, SetGetDeleteRoundTrip) {
    std::string msg;
    ASSERT_EQ(run("creds --set --cred c1 --host h1 --user u --password p", &msg), 0) << msg;
    EXPECT_TRUE(xmllint_ok());
    EXPECT_EQ(file(),
              "<?xml version=\"1.0\"?>\n<rman_creds>\n  <host ip=\"h1\">\n    <cred id=\"c1\">\n"
              "      <user>u</user>\n      <password>p</password>\n    </cred>\n  </host>\n"
              "</rman_creds>\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits too, so the comparison also demands that
    // they are clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((dir_ + "/creds").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Setting an existing id and host pair is refused even with identical values; changing a
    // password takes a delete first.
    EXPECT_EQ(run("creds --set -c c1 -H h1 -u u -p p", &msg), -1);
    EXPECT_EQ(msg, "Credentials with id c1 for host h1 already exist.\n");

    // A successful get prints nothing. The values themselves come back only through creds_get.
    EXPECT_EQ(run("creds -g -c c1 -H h1", &msg), 0);
    EXPECT_EQ(msg, "");

    rpgn_creds_t rec = {};
    strcpy(rec.cred_id, "c1");
    strcpy(rec.host, "h1");
    ASSERT_EQ(creds_get(path_.c_str(), &rec, nullptr), 0);
    EXPECT_STREQ(rec.user, "u");
    EXPECT_STREQ(rec.password, "p");

    EXPECT_EQ(run("creds -d -c c1 -H h1", &msg), 0);
    // Deleting the last cred leaves its host element in place, and the document is then saved on
    // one line, unlike the indented form after a set.
    EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<rman_creds><host ip=\"h1\"/></rman_creds>\n");
    EXPECT_TRUE(xmllint_ok());
    EXPECT_EQ(run("creds -d -c c1 -H h1", &msg), -1);
    EXPECT_EQ(msg, "Requested credentials are not found.\n");
    // A failed get says why.
    EXPECT_EQ(run("creds -g -c c1 -H h1", &msg), -1);
    EXPECT_EQ(msg, "Requested credentials are not found.\n");
}

TEST_F(CredsTest, SpecialCharactersAndLongValuesSurviveTheFile) {
    // 100 characters do not fit a 64-byte field: 63 are kept and the last byte holds the
    // terminator.
    std::string longuser(100, 'u');
    ASSERT_EQ(run("creds -s -c c<1> -H h&1 -u " + longuser + " -p a&b<c>\"d'"), 0);
    EXPECT_TRUE(xmllint_ok());
    rpgn_creds_t rec = {};
    strcpy(rec.cred_id, "c<1>");
    strcpy(rec.host, "h&1");
    ASSERT_EQ(creds_get(path_.c_str(), &rec, nullptr), 0);
    EXPECT_EQ(std::string(rec.user), std::string(63, 'u'));
    EXPECT_STREQ(rec.password, "a&b<c>\"d'");
}

TEST_F(CredsTest, CommandChecksAndTheirTexts) {
    // Each row shows which check answers first. "-s -H h1 -u u -p p" lacks only the credential
    // name, while "-C -u u" passes the action check and fails on the user name. An option missing
    // its value, as in "--set -c", gets the unknown-option text, and -h also returns -1, with the
    // usage alone.
    const struct {
        const char *line;
        const char *text;
        bool usage;
    } cases[] = {
        {"creds -h", "", true},
        {"creds -x", "Unknown option ?.\n", true},
        {"creds --set -c", "Unknown option ?.\n", true},
        {"creds -c c1 -H h1", "action must be specified\n", true},
        {"creds -C -u u", "User name and password must not be specified when not setting credentials\n", true},
        {"creds -s -H h1 -u u -p p", "Credential name must be specified\n", true},
        {"creds -g -c c1", "Backup host name must be specified\n", true},
        {"creds -s -c c1 -H h1 -u u", "User name and password must be specified when setting credentials\n", true},
        {"creds -g -c c1 -H h1 -u u", "User name and password must not be specified when not setting credentials\n", true},
        {"creds -d -c c1 -H h1 -p p", "User name and password must not be specified when not setting credentials\n", true},
        {"creds -g -c c1 -H h1 extra", "Invalid extra parameters at the end of command.\n", true},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        std::string msg;
        EXPECT_EQ(run(tc.line, &msg), -1);
        EXPECT_EQ(msg, std::string(tc.text) + (tc.usage ? kUsage : ""));
    }
    EXPECT_FALSE(fs::exists(path_));  // no check touched the file

    // Calls the command directly because run() always supplies path_. The count 6 leaves out the
    // closing null.
    char *argv[] = {const_cast<char *>("creds"), const_cast<char *>("-g"),
                    const_cast<char *>("-c"), const_cast<char *>("c"),
                    const_cast<char *>("-H"), const_cast<char *>("h"), nullptr};
    char msg[CREDS_MSG];
    EXPECT_EQ(creds_command(6, argv, nullptr, msg), -1);
    EXPECT_EQ(std::string(msg), "Internal error. Credentials filename is not set.\n" + kUsage);
}

TEST_F(CredsTest, MalformedFilesFailEveryOperation) {
    // A null text stands for the message that contains path_, which is known only at run time. The
    // rows with a cred use c1 under h1, the pair looked up below, so the lookup reaches the faulty
    // element.
    const struct {
        const char *content;
        const char *text;
    } cases[] = {
        {"<other/>", "Wrong creds file\n"},
        {"not xml at all", nullptr},  // parse failure names the file
        {"<rman_creds><junk/></rman_creds>", "Wrong contents of the creds file, unexpected junk node\n"},
        {"<rman_creds><host/></rman_creds>",
         "Wrong contents of the creds file, host node without an attribute.\n"},
        {"<rman_creds><host ip=\"h1\"><x/></host></rman_creds>",
         "Wrong contents of the creds file, unexpected x node\n"},
        {"<rman_creds><host ip=\"h1\"><cred/></host></rman_creds>",
         "Wrong contents of the creds file, cred node without an attribute.\n"},
        {"<rman_creds><host ip=\"h1\"><cred id=\"c1\"><user>u</user></cred></host></rman_creds>",
         "Password is missing for cred c1\n"},
        {"<rman_creds><host ip=\"h1\"><cred id=\"c1\"><password>p</password></cred></host></rman_creds>",
         "User name is missing for cred c1\n"},
        {"<rman_creds><host ip=\"h1\"><cred id=\"c1\"><user>u</user><pw/></cred></host></rman_creds>",
         "Wrong contents of the creds file, unexpected pw node\n"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.content);
        write(tc.content);
        std::string expected = tc.text ? tc.text : "Failed to parse file " + path_ + "\n";
        rpgn_creds_t rec = {};
        strcpy(rec.cred_id, "c1");
        strcpy(rec.host, "h1");
        char msg[CREDS_MSG] = {0};
        EXPECT_EQ(creds_get(path_.c_str(), &rec, msg), -1);
        EXPECT_EQ(std::string(msg), expected);
    }
    write("<other/>");
    std::string msg;
    EXPECT_EQ(run("creds -s -c c1 -H h1 -u u -p p", &msg), -1);
    EXPECT_EQ(msg, "Wrong creds file\n");
    EXPECT_EQ(file(), "<other/>");  // a failed set leaves the file alone
}

TEST_F(CredsTest, LookupInMissingFileCreatesItEmpty) {
    rpgn_creds_t rec = {};
    strcpy(rec.cred_id, "c1");
    strcpy(rec.host, "h1");
    char msg[CREDS_MSG] = {0};
    // The lookup fails as not found, yet creates both the directory and an empty document on the
    // way.
    EXPECT_EQ(creds_get(path_.c_str(), &rec, msg), -1);
    EXPECT_STREQ(msg, "Requested credentials are not found.\n");
    EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<rman_creds/>\n");
}

TEST_F(CredsTest, CreateEmptyReplacesTheFile) {
    ASSERT_EQ(run("creds -s -c c1 -H h1 -u u -p p"), 0);
    ASSERT_EQ(run("creds --create_empty"), 0);
    EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<rman_creds/>\n");
    EXPECT_TRUE(xmllint_ok());
    ASSERT_EQ(creds_create_empty_file(path_.c_str()), 0);
    EXPECT_EQ(run("creds -g -c c1 -H h1"), -1);
}

TEST_F(CredsTest, UnwritableFileIsRefused) {
    // Permission bits do not stop root, so the refusal could not be seen.
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    write("<rman_creds/>");
    // The file stays readable, so this shows that even a get requires write access.
    chmod(path_.c_str(), 0400);
    std::string msg;
    EXPECT_EQ(run("creds -g -c c1 -H h1", &msg), -1);
    EXPECT_EQ(msg, "Failed to access file " + path_ + "\n");
}

TEST_F(CredsTest, TwoCommandsInOneProcessKeepSeparateMessages) {
    std::string msg;
    EXPECT_EQ(run("creds -x", &msg), -1);
    // run() uses a fresh buffer each time, so text left from the first command could only come
    // from state kept inside creds_command.
    EXPECT_EQ(run("creds -s -c c1 -H h1 -u u -p p", &msg), 0);
    EXPECT_EQ(msg, "");
}

// Two processes each add many credentials at once: no entry is lost and the
// file stays well-formed throughout.
TEST_F(CredsTest, ConcurrentSetFromTwoProcessesKeepsAllEntries) {
    const int kEach = 25;
    // Reports by return value, since a failed expectation in the forked child would not reach the
    // parent's test result; the child turns it into its exit status.
    auto setter = [&](const char *tag) {
        for (int i = 0; i < kEach; i++) {
            // Ids run a0 to a24 and b0 to b24, spread over h0 to h2 (i = 7 goes to h1), so both
            // processes change the same host elements.
            std::string line = std::string("creds -s -c ") + tag + std::to_string(i) +
                               " -H h" + std::to_string(i % 3) + " -u u -p p";
            if (run(line) != 0) return false;
        }
        return true;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips TearDown and the rest of the test run in the child, which would otherwise delete
    // the directory the parent is still using.
    if (child == 0) _exit(setter("a") ? 0 : 1);
    // Does not abort the test on failure, so the child is still waited for.
    EXPECT_TRUE(setter("b"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(xmllint_ok());
    for (const char *tag : {"a", "b"}) {
        for (int i = 0; i < kEach; i++) {
            // The host must follow the same i % 3 rule as the setter, or the lookup would miss.
            std::string line = std::string("creds -g -c ") + tag + std::to_string(i) + " -H h" +
                               std::to_string(i % 3);
            EXPECT_EQ(run(line), 0) << line;
        }
    }
    // No temporary file is left behind.
    for (auto &e : fs::directory_iterator(dir_ + "/creds")) {
        // The lock file is expected to remain after the commands.
        std::string name = e.path().filename();
        EXPECT_TRUE(name == "creds.xml" || name == "creds.xml.lock") << name;
    }
}

TEST(CredsMask, PasswordValuesAreMasked) {
    // The mask is eight asterisks whatever the value's length, so the six letters of "secret" do
    // not show. Option spelling is kept: "-psecret" becomes "-p********", and in the group "-sp"
    // the value is the next word. A trailing -p has nothing to mask, and runs of blanks or tabs
    // shrink to one blank.
    const std::pair<const char *, const char *> cases[] = {
        {"creds -s -c c1 -H h -u u -p secret", "creds -s -c c1 -H h -u u -p ********"},
        {"creds -s -psecret", "creds -s -p********"},
        {"creds -sp secret", "creds -sp ********"},
        {"creds --password secret -g", "creds --password ******** -g"},
        {"creds --password=secret", "creds --password=********"},
        {"creds --pass=secret", "creds --pass=********"},
        {"creds --p secret", "creds --p ********"},
        {"creds -u -p x", "creds -u -p ********"},  // errs on the side of masking
        {"creds  -c\tc1", "creds -c c1"},
        {"test -p", "test -p"},
        {"", ""},
    };
    for (auto &c : cases) EXPECT_EQ(creds_mask_command(c.first), c.second) << c.first;
}

}  // namespace
