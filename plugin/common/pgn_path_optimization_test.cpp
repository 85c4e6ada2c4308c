// Path optimisation: ranking, settings, and the fallback to the first
// session when something throws, against the stand-in appliance's MI service
// run in this process.
#include "plugin/common/pgn_path_optimization.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appliance/mi_service.h"
#include "common/runtime/test_wait.h"

namespace {

TEST(ApoRanking, CandidateOrder) {
    std::vector<apo_address_t> list = {
        {"10.0.0.1", 1, 1}, {"10.0.0.2", 5, 9}, {"10.0.0.3", 5, 2},
        {"10.0.0.4", 5, 2}, {"10.0.0.5", 0, 0},
    };
    std::stable_sort(list.begin(), list.end(), apo_candidate_order{"10.0.0.4"});
    std::vector<std::string> got;
    for (auto &a : list) got.push_back(a.address);
    // Weight first, then cost, then the primary among equals.
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1",
                                             "10.0.0.5"}));
    apo_candidate_order plain{""};
    EXPECT_FALSE(plain({"a", 5, 2}, {"b", 5, 2}));
    EXPECT_FALSE(plain({"b", 5, 2}, {"a", 5, 2}));
}

TEST(ApoSettings, BlacklistAndProbeTimeoutAndIdentityText) {
    struct {
        const char *text;
        const char *shown;
    } lists[] = {
        {"", ""},
        {"h1, 10.0.0.2 ,h3", "h1, 10.0.0.2, h3"},
        {"h1, *", "*"},
        {"*", "*"},
    };
    for (auto &c : lists) {
        apo_set_blacklist(c.text);
        EXPECT_EQ(apo_blacklist_string(), c.shown) << c.text;
    }
    apo_set_blacklist("h1,H2");
    EXPECT_TRUE(apo_blacklist_contains("H2"));
    EXPECT_FALSE(apo_blacklist_contains("h2"));  // case matters
    apo_set_blacklist("");

    struct {
        const char *text;
        int64_t expected;  // timeout afterwards, starting from 1000
    } timeouts[] = {
        {"250", 250}, {"  +40ms", 40}, {"0", 1000}, {"-5", 1000},
        {"abc", 1000}, {"99999999999999999999", 1000},
    };
    for (auto &c : timeouts) {
        apo_set_probe_timeout("1000");
        apo_set_probe_timeout(c.text);
        EXPECT_EQ(apo_get_probe_timeout(), c.expected) << c.text;
    }
    apo_set_probe_timeout("1000");

    EXPECT_EQ(apo_server_id_string({}), "<empty ID>");
    EXPECT_EQ(apo_server_id_string({0x00, 0xAB, 0x0F}), "00AB0F");
}

struct LogLine {
    int level;
    std::string text;
};

void capture(void *ctx, int level, const char *, int, const char *fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    static_cast<std::vector<LogLine> *>(ctx)->push_back({level, text});
}

// How many descriptors the process has open.
int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The lowest descriptor free now, after filling every gap below the highest
// open one.
std::vector<int> fill_descriptor_gaps(int *next) {
    int highest = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
    closedir(d);
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fillers.push_back(fd);
        if (fd >= highest) break;
    }
    *next = fillers.back() + 1;
    return fillers;
}

TEST(ApoFallback, ProbeSocketFailureKeepsTheFirstSession) {
    appliance::State state;
    appliance::MiConfig cfg;
    cfg.listen = {"127.0.0.4", "127.0.0.5"};
    cfg.port = 0;
    cfg.addresses = {{"127.0.0.4", 1, 5}, {"127.0.0.5", 5, 1}};
    cfg.identity = {1, 2, 3};
    appliance::MiService svc(&state, cfg);
    ASSERT_EQ(svc.start(), "");
    const int before = open_descriptors();
    // The probes that should get through wait for their answer however
    // slow a loaded machine is; the one that fails does so at once.
    apo_set_probe_timeout("120000");

    std::vector<LogLine> log;
    int err = 0;
    // One session with descriptors to spare first, so that every thread
    // of the service and the client runs before they are scarce (a
    // sanitizer's first look at an object's type needs a descriptor).
    ost_mi_client_t *mi = mi_session("127.0.0.4", svc.port(), &log, capture, "", false, &err);
    ASSERT_NE(mi, nullptr);
    ost_mi_shutdown(mi);
    // The service closes its end of that session on its own thread: a
    // descriptor it frees after the gaps are filled would be the probe's.
    test_wait::until([&] { return open_descriptors() <= before; }, "the service to close the first session");
    log.clear();
    int next = 0;
    std::vector<int> fillers = fill_descriptor_gaps(&next);
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    // Two more descriptors: the first session's socket and the one the
    // service (in this process) accepts; the probe's socket fails.
    struct rlimit tight = old;
    tight.rlim_cur = rlim_t(next + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    mi = mi_session("127.0.0.4", svc.port(), &log, capture, "", false, &err);
    setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers) close(fd);

    ASSERT_NE(mi, nullptr);
    char *addr = ost_mi_client_remote_addr(mi);
    EXPECT_STREQ(addr, "127.0.0.4");
    free(addr);
    bool reported = std::any_of(log.begin(), log.end(), [](const LogLine &l) {
        return l.level == 3 && l.text.find("APO: Path optimization failed: Error creating socket") == 0;
    });
    EXPECT_TRUE(reported);
    // The first session still works.
    mi_identity_reply_t id = {};
    EXPECT_EQ(miSendRequest(mi, MI_IDENTITY, nullptr, &id), 0);
    EXPECT_EQ(id.identity.len, 3u);
    miFreeReply(MI_IDENTITY, &id);
    ost_mi_shutdown(mi);

    // Without the limit the same server moves the session to the better address.
    log.clear();
    mi = mi_session("127.0.0.4", svc.port(), &log, capture, "", false, &err);
    ASSERT_NE(mi, nullptr);
    addr = ost_mi_client_remote_addr(mi);
    EXPECT_STREQ(addr, "127.0.0.5");
    free(addr);
    ost_mi_shutdown(mi);
    apo_set_probe_timeout("1000");
    svc.stop();
}

// Probe timeouts far beyond any real wait (up to the largest the setting
// takes) still wait for the probes: the session moves to the better address.
TEST(ApoProbe, HugeTimeoutsStillProbe) {
    appliance::State state;
    appliance::MiConfig cfg;
    cfg.listen = {"127.0.0.4", "127.0.0.5"};
    cfg.port = 0;
    cfg.addresses = {{"127.0.0.4", 1, 5}, {"127.0.0.5", 5, 1}};
    cfg.identity = {1, 2, 3};
    appliance::MiService svc(&state, cfg);
    ASSERT_EQ(svc.start(), "");
    for (const char *timeout : {"2147483648", "9300000000000", "9223372036854775807"}) {
        apo_set_probe_timeout(timeout);
        ASSERT_NE(apo_get_probe_timeout(), 1000) << timeout;
        std::vector<LogLine> log;
        int err = 0;
        ost_mi_client_t *mi = mi_session("127.0.0.4", svc.port(), &log, capture, "", false, &err);
        ASSERT_NE(mi, nullptr) << timeout;
        char *addr = ost_mi_client_remote_addr(mi);
        EXPECT_STREQ(addr, "127.0.0.5") << timeout;
        free(addr);
        ost_mi_shutdown(mi);
    }
    apo_set_probe_timeout("1000");
    svc.stop();
}

}  // namespace
