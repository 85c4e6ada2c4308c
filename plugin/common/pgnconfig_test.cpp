// Configuration file: a table of lines against the effective settings and the
// exact messages, the file reader (comments, long lines), the settings dump
// and the base directory.
#include "plugin/common/pgnconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/runtime/test_tmp.h"
#include "plugin/common/log.h"

namespace {

struct Captured {
    int level;
    std::string text;
};
std::vector<Captured> g_msgs;

void capture(int level, const char *, int, LogContext *, void *, const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_msgs.push_back({level, buf});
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

TEST_F(ConfigTest, FileReaderSkipsCommentsAndSplitsLongLines) {
    test_tmp::File tmpl("conftest-");
    ASSERT_FALSE(tmpl.path().empty());
    {
        std::ofstream f(tmpl);
        f << "# IO_PATH=1\n; IO_PATH=1\nLOG_FILE_LIMIT=3\n";
        // 126 characters of an unknown key, then a second piece starting at
        // the 127th character that is a valid line of its own.
        f << std::string(126, 'Z') << "OPDUP_MBYTES=77\n";
    }
    EXPECT_EQ(pgnconfig_read(log_, tmpl), 0);
    EXPECT_EQ(pgnconfig_get().io_path, 4);
    EXPECT_EQ(pgnconfig_get().log_file_limit, 3);
    EXPECT_EQ(pgnconfig_get().opdup_mbytes, 77);
    ASSERT_EQ(g_msgs.size(), 0u);  // the Z piece has no "=": ignored
    EXPECT_EQ(pgnconfig_read(log_, "/nonexistent/conf"), 1);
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
