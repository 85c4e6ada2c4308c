// Configuration file: a table of lines against the effective settings and the
// exact messages, a table of files against the settings and the lines their
// reading leaves in a log (comments, long lines, the file's own level, the
// bound on the parser's messages), files that are there but cannot be read
// (each read in a child under a watchdog, so that a read that never returns
// fails), files longer than the bound of what is read (a sparse file, a
// file without end), the heap a long file of bad lines takes, the settings
// dump and the base directory.
#include "plugin/common/pgnconfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define PGNCONFIG_TEST_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PGNCONFIG_TEST_HEAP_HOOKS 1
#endif
#endif
#ifdef PGNCONFIG_TEST_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

#include <atomic>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"
#include "plugin/common/log.h"

namespace {

struct Captured {
    int level;
    std::string text;
    int line;  // of the source file that logged it
};
std::vector<Captured> g_msgs;

void capture(int level, const char *, int line, LogContext *, void *, const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_msgs.push_back({level, buf, line});
}

// The lines of a log file as "<LEVEL> <text>", each checked to be a line of
// the log's format logged by the parser, whose line number goes to *lines.
std::vector<std::string> parser_log_lines(const std::string &path, std::vector<int> *lines = nullptr) {
    static const std::regex line_re(
        R"(^([A-Z0-9]+)\t - \d{8} \d\d:\d\d:\d\d\.\d{3} \d+ pgnconfig\.cpp:([1-9]\d*) (.*)$)");
    std::ifstream f(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) {
            out.push_back("not a line of the parser: " + line);
            continue;
        }
        out.push_back(m[1].str() + " " + m[3].str());
        if (lines) lines->push_back(std::stoi(m[2].str()));
    }
    return out;
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pgnconfig_reset();
        g_msgs.clear();
        log_ = LogOpenFile("/dev/null", capture);
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override {
        LogDestroy(&log_);
        pgnconfig_reset();
        pgnconfig_set_base_dir(nullptr);
    }
    LogContext *log_ = nullptr;
};

struct LineCase {
    const char *line;
    std::function<bool(const pgn_config_t &)> holds;
    int level;             // -1: no message
    const char *message;
};

TEST_F(ConfigTest, LinesAgainstSettingsAndMessages) {
    const unsigned MiB = 1048576;
    const LineCase cases[] = {
        {"WRITE_CACHE_SIZE=0", [](auto &c) { return c.write_cache_size == 0; }, -1, ""},
        {"WRITE_CACHE_SIZE=31", [&](auto &c) { return c.write_cache_size == 30 * MiB; }, -1, ""},
        {"READ_CACHE_SIZE=1000", [&](auto &c) { return c.read_cache_size == 30 * MiB; }, -1, ""},
        {"WRITE_CACHE_SIZE=-5", [&](auto &c) { return c.write_cache_size == 16 * MiB; }, -1, ""},
        {"IO_PATH=2", [](auto &c) { return c.io_path == 4; }, 3,
         "\"2\" is not a supported value for IO_PATH, ignoring.\n"},
        {"IO_PATH=-1", [](auto &c) { return c.io_path == 4; }, 3,
         "\"4294967295\" is not a supported value for IO_PATH, ignoring.\n"},
        {"IO_PATH=abc", [](auto &c) { return c.io_path == 4; }, 3,
         "Unable to parse \"abc\" as a numeric value for IO_PATH, ignoring.\n"},
        {"IO_PATH=", [](auto &c) { return c.io_path == 4; }, 3,
         "Unable to parse \"\" as a numeric value for IO_PATH, ignoring.\n"},
        {"IO_PATH=99999999999999999999", [](auto &c) { return c.io_path == 4; }, 3,
         "Unable to parse \"99999999999999999999\" as a numeric value for IO_PATH, ignoring.\n"},
        {"IO_PATH=1", [](auto &c) { return c.io_path == 1; }, -1, ""},
        {"LOG_LIMIT=1000", [](auto &c) { return c.log_limit == 104857600; }, -1, ""},
        {"LOG_LIMIT=32768", [](auto &c) { return c.log_limit == 32768; }, -1, ""},
        {"LOG_FILE_LIMIT=0", [](auto &c) { return c.log_file_limit == 10; }, -1, ""},
        {"DEBUG_LEVEL=trace", [](auto &c) { return c.debug_level == 8; }, -1, ""},
        {"DEBUG_LEVEL=8", [](auto &c) { return c.debug_level == -1; }, -1, ""},
        {"  TCP_KEEPCNT = 5", [](auto &c) { return c.tcp_keepcnt == 5; }, -1, ""},
        {"TCP_KEEPIDLE=0", [](auto &c) { return c.tcp_keepidle == -1; }, 3,
         "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring.\n"},
        {"TCP_KEEPINTVL=276447", [](auto &c) { return c.tcp_keepintvl == -1; }, 3,
         "ost_parse_line: TCP_KEEPINTVL has invalid value, ignoring.\n"},
        {"TCP_KEEPCNT=1215752192", [](auto &c) { return c.tcp_keepcnt == -1; }, 3,
         "ost_parse_line: TCP_KEEPCNT has invalid value, ignoring.\n"},
        {" #IO_PATH=1", [](auto &c) { return c.io_path == 4; }, 3,
         "ost_parse_line: Invalid option: #IO_PATH\n"},
        {"BOGUS_KEY=1", [](auto &) { return true; }, 3, "ost_parse_line: Invalid option: BOGUS_KEY\n"},
        // A key is a name only when it equals it; blanks before the "=" aside.
        {"IO_PATHWAY=1", [](auto &c) { return c.io_path == 4; }, 3,
         "ost_parse_line: Invalid option: IO_PATHWAY\n"},
        {"APPLIANCE_TIMEOUT_MS=5", [](auto &c) { return c.appliance_timeout == 600; }, 3,
         "ost_parse_line: Invalid option: APPLIANCE_TIMEOUT_MS\n"},
        {"IO_PATH =1", [](auto &c) { return c.io_path == 1; }, -1, ""},
        {"LOG_PATH=/anything", [](auto &) { return true; }, -1, ""},
        {"RECONNECT_ALLOWED=1", [](auto &) { return true; }, 4,
         "Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n"},
        {"USE_POLL=1", [](auto &) { return true; }, 4, "Ignoring obsolete parameter \"USE_POLL\".\n"},
        {"no equals sign here", [](auto &) { return true; }, -1, ""},
        {"     ", [](auto &) { return true; }, -1, ""},
        {"SERVER_READ_BUFFERED=7", [](auto &c) { return c.server_read_buffered == 1; }, -1, ""},
        {"SERVER_READ_BUFFERED=0", [](auto &c) { return c.server_read_buffered == 0; }, -1, ""},
        {"ENCRYPTION_REQUIRED=2", [](auto &c) { return c.encryption_required == 0; }, -1, ""},
        {"DMC_READ_AHEAD_SIZE_MB=33", [](auto &c) { return c.dmc_read_ahead_size_mb == -1; }, -1, ""},
        {"DMC_READ_AHEAD_SIZE_MB=32", [](auto &c) { return c.dmc_read_ahead_size_mb == 32; }, -1, ""},
        {"TCP_NODELAY=", [](auto &c) { return c.tcp_nodelay == 0; }, -1, ""},
        {"OPDUP_TIMEOUT=-1", [](auto &c) { return c.opdup_timeout == 43200; }, -1, ""},
        {"PATH_OPTIMIZATION_BLACKLIST= 10.0.0.1 , 10.0.0.2\n",
         [](auto &c) { return c.path_optimization_blacklist == "10.0.0.1 , 10.0.0.2"; }, -1, ""},
        {"TLS_CHECK_HOSTNAME=0", [](auto &c) { return c.tls_check_hostname == 0; }, -1, ""},
        {"TLS_CHECK_HOSTNAME=2", [](auto &c) { return c.tls_check_hostname == 1; }, -1, ""},
        {"APPLIANCE_TIMEOUT=2", [](auto &c) { return c.appliance_timeout == 2; }, -1, ""},
        {"APPLIANCE_TIMEOUT=0", [](auto &c) { return c.appliance_timeout == 0; }, -1, ""},
        {"APPLIANCE_TIMEOUT=-5", [](auto &c) { return c.appliance_timeout == 600; }, 4,
         "Ignoring APPLIANCE_TIMEOUT=-5: not a number of seconds up to 86400\n"},
        {"APPLIANCE_TIMEOUT=9999999", [](auto &c) { return c.appliance_timeout == 600; }, 4,
         "Ignoring APPLIANCE_TIMEOUT=9999999: not a number of seconds up to 86400\n"},
    };
    for (const LineCase &tc : cases) {
        SCOPED_TRACE(tc.line);
        pgnconfig_reset();
        g_msgs.clear();
        ost_parse_line(log_, tc.line);
        EXPECT_TRUE(tc.holds(pgnconfig_get()));
        if (tc.level < 0) {
            EXPECT_TRUE(g_msgs.empty()) << g_msgs[0].text;
        } else {
            ASSERT_EQ(g_msgs.size(), 1u);
            EXPECT_EQ(g_msgs[0].level, tc.level);
            EXPECT_EQ(g_msgs[0].text, tc.message);
        }
    }
}

TEST_F(ConfigTest, ChecksumsStayOnOnceSet) {
    ost_parse_line(log_, "COMP_DATA_CHECKSUMS=1");
    ost_parse_line(log_, "COMP_DATA_CHECKSUMS=0");
    EXPECT_EQ(pgnconfig_get().comp_data_checksums, 1);
}

struct FileCase {
    const char *what;
    std::string text;  // the file
    std::function<bool(const pgn_config_t &)> holds;
    std::vector<std::string> logged;  // the log's lines, as parser_log_lines gives them
};

// n copies of text.
std::string times(int n, const std::string &text) {
    std::string out;
    for (int i = 0; i < n; i++) out += text;
    return out;
}

// Runs of lines: each run's count of copies of its line, in order.
std::vector<std::string> runs(std::initializer_list<std::pair<int, std::string>> list) {
    std::vector<std::string> out;
    for (const auto &[n, line] : list) out.insert(out.end(), static_cast<size_t>(n), line);
    return out;
}

TEST_F(ConfigTest, FilesAgainstSettingsAndTheLog) {
    const std::string max = std::to_string(PGN_CONF_LINE_MAX);
    const int kMax = PGN_CONF_MESSAGES_MAX;
    const std::string bogus = "ERROR ost_parse_line: Invalid option: BOGUS",
                      poll = "WARNING Ignoring obsolete parameter \"USE_POLL\".";
    const auto more = [&](const char *level, int n) {
        return std::string(level) + " pgnconfig_read: " + std::to_string(n) +
               " more messages about the configuration file not written (the first " + std::to_string(kMax) +
               " are).";
    };
    std::string list;  // a blacklist of 300 characters and more
    for (int i = 10; list.size() < 300; i++) list += (list.empty() ? "" : ", ") + ("10.100.2." + std::to_string(i));
    // A line of PGN_CONF_LINE_MAX characters before its "\r\n".
    std::string at_max = "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=250";
    at_max.resize(PGN_CONF_LINE_MAX, ' ');
    const FileCase cases[] = {
        {"comments; a line of 126 characters and more is one line",
         "# IO_PATH=1\n; IO_PATH=1\nLOG_FILE_LIMIT=3\nUSE_POLL=1\n" + std::string(126, 'Z') + "OPDUP_MBYTES=77\n",
         [](auto &c) { return c.io_path == 4 && c.log_file_limit == 3 && c.opdup_mbytes == 1024; },
         {"ERROR ost_parse_line: Invalid option: " + std::string(126, 'Z') + "OPDUP_MBYTES"}},
        {"a blacklist of 300 characters, a NUL byte, no newline at the end",
         "PATH_OPTIMIZATION_BLACKLIST=" + list + "\nLOG_LIMIT=40000" + std::string(1, '\0') + "IO_PATH=1\nIO_PATH=1",
         [&](auto &c) { return c.path_optimization_blacklist == list && c.log_limit == 40000 && c.io_path == 1; },
         {}},
        {"a line longer than the bound is ignored whole, its tail too",
         at_max + "\r\nPATH_OPTIMIZATION_BLACKLIST=10.0.0.1," + std::string(PGN_CONF_LINE_MAX, ' ') +
             "LOG_FILE_LIMIT=3\n" + std::string(PGN_CONF_LINE_MAX + 1, 'Q') + "\n#" +
             std::string(PGN_CONF_LINE_MAX, '#') + "\n" + std::string(PGN_CONF_LINE_MAX + 1, ' ') + "\n",
         [](auto &c) {
             return c.path_optimization_probe_timeout_ms == "250" && c.path_optimization_blacklist.empty() &&
                    c.log_file_limit == 10;
         },
         {"ERROR pgnconfig_read: Line longer than " + max + " characters, ignoring it: PATH_OPTIMIZATION_BLACKLIST",
          "ERROR pgnconfig_read: Line longer than " + max + " characters, ignoring it: " + std::string(64, 'Q') +
              "..."}},
        {"an obsolete key at DEBUG_LEVEL=INFO reaches the log",
         "DEBUG_LEVEL=INFO\nUSE_POLL=1\nBOGUS=1\n",
         [](auto &c) { return c.debug_level == PGN_LOG_INFO; },
         {"WARNING Ignoring obsolete parameter \"USE_POLL\".", "ERROR ost_parse_line: Invalid option: BOGUS"}},
        {"the file's level decides for the lines before it too",
         "APPLIANCE_TIMEOUT=abc\nRECONNECT_ALLOWED=1\nDEBUG_LEVEL=TRACE\n",
         [](auto &c) { return c.debug_level == PGN_LOG_TRACE && c.appliance_timeout == 600; },
         {"WARNING Ignoring APPLIANCE_TIMEOUT=abc: not a number of seconds up to 86400",
          "WARNING Ignoring obsolete parameter \"RECONNECT_ALLOWED\"."}},
        // The messages written are bounded, then counted; what the level
        // leaves out is neither written nor counted.
        {"more errors than the bound, no level set",
         times(kMax + 50, "BOGUS=1\n") + times(30, "USE_POLL=1\n"),
         [](auto &c) { return c.debug_level == -1; },
         runs({{kMax, bogus}, {1, more("ERROR", 50)}})},
        {"warnings and errors in order up to the bound; the level set last",
         times(kMax / 2, "USE_POLL=1\n") + times(kMax, "BOGUS=1\n") + "DEBUG_LEVEL=WARNING\n",
         [](auto &c) { return c.debug_level == PGN_LOG_WARNING; },
         runs({{kMax / 2, poll}, {kMax / 2, bogus}, {1, more("ERROR", kMax / 2)}})},
        {"only warnings left out: the count at WARNING",
         "BOGUS=1\nDEBUG_LEVEL=TRACE\n" + times(kMax + 7, "USE_POLL=1\n"),
         [](auto &c) { return c.debug_level == PGN_LOG_TRACE; },
         runs({{1, bogus}, {kMax - 1, poll}, {1, more("WARNING", 8)}})},
        {"exactly the bound: no count",
         times(kMax, "USE_POLL=1\n") + times(kMax, "BOGUS=1\n") + "DEBUG_LEVEL=ERROR\n",
         [](auto &c) { return c.debug_level == PGN_LOG_ERROR; }, runs({{kMax, bogus}})},
        {"at CRITICAL nothing is written", times(3 * kMax, "BOGUS=1\nUSE_POLL=1\n") + "DEBUG_LEVEL=CRITICAL\n",
         [](auto &c) { return c.debug_level == PGN_LOG_CRITICAL; }, {}},
    };
    test_tmp::Dir dir("conftest-");
    ASSERT_FALSE(dir.path().empty());
    int n = 0;
    for (const FileCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        pgnconfig_reset();
        const std::string conf = dir.at("conf" + std::to_string(n)), log_path = dir.at("log" + std::to_string(n));
        n++;
        std::ofstream(conf, std::ios::binary) << tc.text;
        LogContext *log = LogOpenFile(log_path.c_str(), nullptr);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(pgnconfig_read(log, conf.c_str()), 0);
        LogDestroy(&log);
        EXPECT_TRUE(tc.holds(pgnconfig_get()));
        EXPECT_EQ(parser_log_lines(log_path), tc.logged);
    }

    // A held message keeps the source line the parser gives it at once.
    pgnconfig_reset();
    g_msgs.clear();
    ost_parse_line(log_, "USE_POLL=1");
    ASSERT_EQ(g_msgs.size(), 1u);
    std::ofstream(dir.at("conf-line")) << "DEBUG_LEVEL=WARNING\nUSE_POLL=1\n";
    LogContext *log = LogOpenFile(dir.at("log-line").c_str(), nullptr);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(pgnconfig_read(log, dir.at("conf-line").c_str()), 0);
    LogDestroy(&log);
    std::vector<int> lines;
    EXPECT_EQ(parser_log_lines(dir.at("log-line"), &lines).size(), 1u);
    EXPECT_EQ(lines, std::vector<int>{g_msgs[0].line});
}

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of this thread's
// effective capabilities, so that file modes hold for root too; false when
// the system refuses.
bool drop_file_access_override() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

struct UnreadableCase {
    const char *what;
    std::function<bool(const std::string &path)> make;  // makes the file at path
    const char *cause;                                   // nullptr: nothing logged
};

// Waits for the child reading a configuration file under the watchdog
// (which fails the test); a child still reading then is killed.
bool child_read_ended(pid_t pid, int *status) {
    if (test_wait::until([&] { return waitpid(pid, status, WNOHANG) == pid; }, "the read of the configuration file"))
        return true;
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// Each file is read in a child under the watchdog: a read that waits on a
// FIFO or reads a device without end fails the row instead of hanging.
TEST_F(ConfigTest, FileThereButUnreadableLogsOnceAndKeepsTheDefaults) {
    test_tmp::Dir dir("confunreadable-");
    ASSERT_FALSE(dir.path().empty());
    const UnreadableCase cases[] = {
        {"missing", [](const std::string &) { return true; }, nullptr},
        {"no read permission (file modes held for root too)",
         [](const std::string &p) {
             std::ofstream(p) << "IO_PATH=1\nDEBUG_LEVEL=TRACE\n";
             return chmod(p.c_str(), 0) == 0;
         },
         "Permission denied"},
        {"a folder", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, "a folder"},
        {"a FIFO with no writer", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, "a FIFO"},
        {"a link to /dev/zero", [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; },
         "a character device"},
        {"a link to nothing", [&](const std::string &p) { return symlink(dir.at("none").c_str(), p.c_str()) == 0; },
         "a symbolic link to nothing"},
        {"a link to itself", [](const std::string &p) { return symlink(p.c_str(), p.c_str()) == 0; },
         "Too many levels of symbolic links"},
    };
    int n = 0;
    for (const UnreadableCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string conf = dir.at("conf" + std::to_string(n)), log_path = dir.at("log" + std::to_string(n));
        n++;
        ASSERT_TRUE(tc.make(conf)) << strerror(errno);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 0: read as it should be; 1: the read's result or the settings
            // wrong; 2: the file could still be opened (no way to make it
            // unreadable here).
            const bool permission = tc.cause != nullptr && strcmp(tc.cause, "Permission denied") == 0;
            if (permission) {
                const int fd = drop_file_access_override() ? open(conf.c_str(), O_RDONLY) : 0;
                if (fd >= 0) _exit(2);
            }
            pgnconfig_reset();
            LogContext *log = LogOpenFile(log_path.c_str(), nullptr);
            const int rc = pgnconfig_read(log, conf.c_str());
            LogDestroy(&log);
            const pgn_config_t &c = pgnconfig_get();
            _exit(rc == 1 && c.io_path == 4 && c.debug_level == -1 ? 0 : 1);
        }
        int status = 0;
        if (!child_read_ended(pid, &status)) continue;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 2) {
            ADD_FAILURE() << "the file could not be made unreadable here";
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the read answered other than 1 or changed the settings";
        std::vector<std::string> want;
        if (tc.cause)
            want.push_back("ERROR pgnconfig_read: Cannot read the configuration file " + conf + ": " + tc.cause +
                           "; the defaults apply.");
        EXPECT_EQ(parser_log_lines(log_path), want);
    }
}

struct BoundCase {
    const char *what;
    std::function<bool(const std::string &path)> make;  // makes the file at path
    int rc;                                             // what the read answers
    std::function<bool(const pgn_config_t &)> holds;    // the settings after it
    bool over;       // the bound's ERROR line is the log's last
    bool only_last;  // the lines before it are the file's own (junk): not compared
};

// Writes text at offset of the file at path (made when missing).
bool write_at(const std::string &path, off_t offset, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, text.data(), text.size(), offset) == ssize_t(text.size());
    return close(fd) == 0 && ok;
}

// Only the file's first PGN_CONF_FILE_MAX bytes are read, whatever follows
// them: a line whole within them applies, one the bound cuts does not, and
// a file without end (a link to /proc/self/pagemap, a sparse file of 256
// GiB) is read as quickly as any other. Each file is read in a child under
// the watchdog, so that a read of the whole file fails the row.
TEST_F(ConfigTest, FileLongerThanTheBoundIsReadUpToIt) {
    test_tmp::Dir dir("confbound-");
    ASSERT_FALSE(dir.path().empty());
    const off_t kMax = PGN_CONF_FILE_MAX;
    const std::string head = "IO_PATH=1\n", last = "LOG_FILE_LIMIT=3\n";
    // head, a comment up to where the last line begins, the last line.
    const auto up_to = [&](const std::string &p, off_t at) {
        return write_at(p, 0, head + "#" + std::string(size_t(at) - head.size() - 2, '#') + "\n" + last);
    };
    const BoundCase cases[] = {
        {"exactly the bound", [&](const std::string &p) { return up_to(p, kMax - off_t(last.size())); }, 0,
         [](auto &c) { return c.io_path == 1 && c.log_file_limit == 3; }, false, false},
        {"a last line the bound cuts by one byte",
         [&](const std::string &p) { return up_to(p, kMax - off_t(last.size()) + 1); }, 1,
         [](auto &c) { return c.io_path == 1 && c.log_file_limit == 10; }, true, false},
        {"a sparse file of 256 GiB: a line ending at the bound applies, the next does not",
         [&](const std::string &p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             const bool sized = fd >= 0 && ftruncate(fd, off_t(1) << 38) == 0;
             if (fd >= 0) close(fd);
             return sized && write_at(p, 0, head) && write_at(p, kMax - 17, "\nLOG_LIMIT=40000\n") &&
                    write_at(p, kMax, last);
         },
         1, [](auto &c) { return c.io_path == 1 && c.log_limit == 40000 && c.log_file_limit == 10; }, true, false},
        {"a link to /proc/self/pagemap",
         [](const std::string &p) { return symlink("/proc/self/pagemap", p.c_str()) == 0; }, 1,
         [](auto &) { return true; }, true, true},
    };
    int n = 0;
    for (const BoundCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string conf = dir.at("conf" + std::to_string(n)), log_path = dir.at("log" + std::to_string(n));
        n++;
        ASSERT_TRUE(tc.make(conf)) << strerror(errno);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            pgnconfig_reset();
            LogContext *log = LogOpenFile(log_path.c_str(), nullptr);
            const int rc = pgnconfig_read(log, conf.c_str());
            LogDestroy(&log);
            _exit(rc == tc.rc && tc.holds(pgnconfig_get()) ? 0 : 1);
        }
        int status = 0;
        if (!child_read_ended(pid, &status)) continue;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the read answered other than " << tc.rc << " or the settings differ";
        std::vector<std::string> logged = parser_log_lines(log_path), want;
        if (tc.over)
            want.push_back("ERROR pgnconfig_read: The configuration file " + conf + " is longer than " +
                           std::to_string(PGN_CONF_FILE_MAX) +
                           " bytes; its lines within them apply, the rest of it is ignored.");
        if (tc.only_last && logged.size() > 1) logged.erase(logged.begin(), logged.end() - 1);
        EXPECT_EQ(logged, want);
        unlink(conf.c_str());
    }
}

#ifdef PGNCONFIG_TEST_HEAP_HOOKS
// The heap in use, and its peak since counting began, through the
// sanitizer's allocation hooks.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_in_use{0}, g_peak{0};

void on_alloc(const volatile void *, size_t size) {
    if (!g_counting) return;
    const long long now = g_in_use += static_cast<long long>(size);
    long long peak = g_peak;
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void on_free(const volatile void *p) {
    if (!g_counting || p == nullptr) return;
    g_in_use -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void *>(p)));
}
#endif

// A long file of bad lines: what the parser holds for its messages stays
// within a bound, whatever the file's length and level.
TEST_F(ConfigTest, LongFileOfBadLinesTakesBoundedHeap) {
#ifndef PGNCONFIG_TEST_HEAP_HOOKS
    GTEST_SKIP() << "the heap is counted through the address sanitizer's hooks";
#else
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free) != 0;
    ASSERT_TRUE(hooked);
    test_tmp::Dir dir("confheap-");
    ASSERT_FALSE(dir.path().empty());
    // Within the file's bound, its last line too.
    const size_t kFile = PGN_CONF_FILE_MAX - 32;
    for (const char *last : {"", "DEBUG_LEVEL=CRITICAL\n", "DEBUG_LEVEL=TRACE\n"}) {
        SCOPED_TRACE(*last ? last : "no level");
        const std::string conf = dir.at("junk"), log_path = dir.at("log");
        {
            std::ofstream f(conf, std::ios::binary | std::ios::trunc);
            const std::string bad = "BOGUS=1\nUSE_POLL=1\n";
            for (size_t size = 0; size + bad.size() <= kFile; size += bad.size()) f << bad;
            f << last;
        }
        pgnconfig_reset();
        LogContext *log = LogOpenFile(log_path.c_str(), nullptr);
        ASSERT_NE(log, nullptr);
        g_in_use = 0;
        g_peak = 0;
        g_counting = true;
        const int rc = pgnconfig_read(log, conf.c_str());
        g_counting = false;
        LogDestroy(&log);
        EXPECT_EQ(rc, 0);
        // At most PGN_CONF_MESSAGES_MAX messages of each level, a line each;
        // the file is nearly 1 MiB.
        EXPECT_LT(g_peak.load(), 256 << 10) << "bytes of heap at the peak";
        unlink(log_path.c_str());
    }
#endif
}

TEST_F(ConfigTest, DumpShowsEveryEffectiveSetting) {
    ost_parse_line(log_, "TCP_NODELAY=0");
    ost_parse_line(log_, "TCP_KEEPCNT=5");
    ost_parse_line(log_, "PATH_OPTIMIZATION_BLACKLIST=a, *");
    g_msgs.clear();
    pgnconfig_dump(log_, "Tessel");
    std::vector<std::string> got;
    for (auto &m : g_msgs) {
        EXPECT_EQ(m.level, 6);
        got.push_back(m.text);
    }
    const std::vector<std::string> want = {
        "IO_PATH=Tessel\n", "OPDUP_TIMEOUT=43200 secs\n", "OPDUP_MBYTES=1024\n",
        "ADMIN_ALERT_TIME=300\n", "ADMIN_ALERT_LIMIT=1\n", "LOG_LIMIT=104857600\n",
        "LOG_FILE_LIMIT=10\n", "WRITE_CACHE_SIZE=16777216\n", "READ_CACHE_SIZE=16777216\n",
        "SERVER_READ_BUFFERED=1\n", "DATA_CONNECTION_BUSY_TIMEOUT=300\n", "SERVER_ENCRYPTION=1\n",
        "ENCRYPTION_REQUIRED=0\n", "PATH_OPTIMIZATION_BLACKLIST=*\n",
        "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=1000\n", "TCP_RCVBUF=4294967295\n",
        "TCP_SNDBUF=4294967295\n", "TCP_NODELAY=DISABLED\n", "TCP_KEEPIDLE=current OS setting\n",
        "TCP_KEEPCNT=5\n", "TCP_KEEPINTVL=current OS setting\n", "DMC_READ_AHEAD_SIZE_MB=-1\n",
        "LEGACY_BACKUP_OPT=10\n", "TLS_CHECK_HOSTNAME=1\n", "APPLIANCE_TIMEOUT=600 secs\n",
    };
    EXPECT_EQ(got, want);
    EXPECT_STREQ(iopath_name(1, "Tessel"), "DM");
    EXPECT_STREQ(iopath_name(7, "Tessel"), "Unknown");
}

TEST_F(ConfigTest, BaseDirectoryOverride) {
    EXPECT_EQ(pgnconfig_conf_path(), "/usr/Corvane/CorvanePlugin.conf");
    EXPECT_EQ(pgnconfig_log_dir(), "/usr/Corvane/log");
    EXPECT_EQ(pgnconfig_creds_path(), "/usr/Corvane/creds/creds.xml");
    pgnconfig_set_base_dir("/tmp/x//");
    EXPECT_EQ(pgnconfig_creds_path(), "/tmp/x/creds/creds.xml");
    EXPECT_EQ(pgnconfig_tls_dir(), "/tmp/x");
    pgnconfig_set_base_dir("");
    EXPECT_EQ(pgnconfig_base_dir(), "/usr/Corvane");
}

}  // namespace
