// Tests of the transport's locks, wrappers, log gating, error texts and helpers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "transport/dm.h"
#include "transport/pthread_locks.h"
#include "transport/util.h"

namespace {

// Checks the shared helpers by calling them and comparing results, without a network. The logging
// tests install capture as the plug-in log function, directly or through dm_set_log; it formats a
// line the way a real sink would and appends it to g_logged, which the test then inspects. That
// list and the log switches are process-wide, so the StdmsgTest fixture clears the list before a
// test and removes functions and switches after it. The other tests stand alone, and the two death
// tests expect an assertion to end a child process.
struct Logged {
    int level;
    std::string text;
};
std::vector<Logged> g_logged;

// Formats into 2048 bytes, twice the 1024-byte limit of stdmsg_forward, so a cut seen by
// ForwardCutsAt1024 comes from the forwarder and not from this buffer.
void capture(void *, int level, const char *, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_logged.push_back({level, buf});
}

class StdmsgTest : public ::testing::Test {
  protected:
    void SetUp() override { g_logged.clear(); }
    // Both functions and both switches outlive a test, so leaving one set would let a later test
    // log into g_logged.
    void TearDown() override {
        stdmsg_init(nullptr, nullptr, nullptr);
        stdmsg_set_plugin_log(nullptr);
        stdmsg_set_switches(0, 0);
    }
};

TEST_F(StdmsgTest, NothingInstalledDropsEverything) {
    stdmsg_set_plugin_log(capture);  // forwarding target set, but no log function
    stdmsg_init(nullptr, nullptr, nullptr);
    // Both gates are open here (debug 1, trace 9), so the missing log function is the one
    // remaining reason for an empty list.
    stdmsg_set_switches(1, 9);
    stdmsg_debug(__FILE__, __LINE__, "a");
    stdmsg_debug_if(__FILE__, __LINE__, "b");
    stdmsg_trace(__FILE__, __LINE__, 1, "c");
    stdmsg_info(__FILE__, __LINE__, "d");
    stdmsg_log(__FILE__, __LINE__, 1, "e");
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(StdmsgTest, LevelSevenEnablesDebugNotTrace) {
    // Level 7 is expected to set the debug switch but leave trace at 0, so the trace call at
    // verbosity 1 is dropped and one entry remains.
    dm_set_log(7, capture);
    stdmsg_debug_if(__FILE__, __LINE__, "dbg %d", 1);
    stdmsg_trace(__FILE__, __LINE__, 1, "trace");
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].level, 7);
    EXPECT_EQ(g_logged[0].text, "dbg 1");
}

TEST_F(StdmsgTest, TraceVerbosityGate) {
    dm_set_log(8, capture);
    stdmsg_trace(__FILE__, __LINE__, 1, "v1");
    // Level 8 opens trace at verbosity 1; a line at verbosity 2 lies above that and must not
    // arrive.
    stdmsg_trace(__FILE__, __LINE__, 2, "v2");
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].level, 8);
    EXPECT_EQ(g_logged[0].text, "v1");
}

TEST_F(StdmsgTest, SeverityMapping) {
    dm_set_log(6, capture);
    // Severities 9 and 0 stand for values without a mapping of their own; both fall to level 4.
    const struct {
        int severity, level;
    } rows[] = {{1, 3}, {2, 5}, {3, 3}, {9, 4}, {0, 4}};
    for (auto r : rows) {
        g_logged.clear();
        stdmsg_log(__FILE__, __LINE__, r.severity, "x");
        ASSERT_EQ(g_logged.size(), 1u);
        EXPECT_EQ(g_logged[0].level, r.level) << "severity " << r.severity;
    }
    g_logged.clear();
    stdmsg_info(__FILE__, __LINE__, "i");
    // At level 6 the debug switch is off, yet this call still arrives: the switch gates
    // stdmsg_debug_if, not stdmsg_debug.
    stdmsg_debug(__FILE__, __LINE__, "d");  // unconditional debug
    ASSERT_EQ(g_logged.size(), 2u);
    EXPECT_EQ(g_logged[0].level, 6);
    EXPECT_EQ(g_logged[1].level, 7);
}

TEST_F(StdmsgTest, ForwardCutsAt1024) {
    dm_set_log(6, capture);
    std::string big(3000, 'x');
    stdmsg_info(__FILE__, __LINE__, "%s", big.c_str());
    ASSERT_EQ(g_logged.size(), 1u);
    // 1024 bytes less the terminator leave 1023 characters.
    EXPECT_EQ(g_logged[0].text.size(), 1023u);
}

TEST(TransportErrors, Texts) {
    EXPECT_STREQ(ost_strerror(-730), "XCOMM_ERR_CLOSED");
    EXPECT_STREQ(ost_strerror(-501), "FILE_ERR_NOMEM");
    EXPECT_STREQ(ost_strerror(-603), "PCACHE_ERR_PGSTATE");
    EXPECT_STREQ(ost_strerror(-814), "DM_ERR_INVALID_ARGS");
    EXPECT_STREQ(ost_strerror(-727), "XCOMM_ERR_PARTIAL_WRITE");
    // -600 lies between the file codes, which end at -511, and the page-cache codes, which begin
    // at -601.
    EXPECT_STREQ(ost_strerror(-600), "undefined");
    EXPECT_STREQ(ost_strerror(0), "undefined");
    EXPECT_STREQ(ost_strerror(-1), "undefined");
    EXPECT_STREQ(ost_strerror(2), strerror(ENOENT));
    EXPECT_EQ(file_errno_to_error(ENOMEM), FILE_ERR_NOMEM);
    EXPECT_EQ(file_errno_to_error(ENOSPC), FILE_ERR_NOSPC);
    EXPECT_EQ(file_errno_to_error(EIO), FILE_ERR_AIO);
}

TEST(TransportHelpers, PrimeBelow) {
    const struct {
        uint64_t n, p;
    } rows[] = {{100, 97}, {9, 7}, {2, 1}, {1, 1}, {3, 3}, {7, 7}, {25, 23}, {49, 47}, {1000, 997},
                {121, 113}};
    // 9, 25, 49 and 121 are squares of primes: a divisor search that stopped just short of the
    // square root would take them for primes.
    for (auto r : rows) EXPECT_EQ(ost_prime_below(r.n), r.p) << r.n;
}

TEST(TransportHelpers, Strlcpy) {
    char buf[8];
    memset(buf, 'z', sizeof buf);
    // The return value is the source length plus terminator, 10 + 1 = 11, even though seven
    // characters fit.
    EXPECT_EQ(ost_strlcpy(buf, "0123456789", sizeof buf), 11u);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(ost_strlcpy(buf, "ab", sizeof buf), 3u);
    EXPECT_STREQ(buf, "ab");
    char one = 'q';
    // With size 0 not even a terminator may be written, while the needed size, 3 + 1, is still
    // reported.
    EXPECT_EQ(ost_strlcpy(&one, "abc", 0), 4u);
    EXPECT_EQ(one, 'q');
}

TEST(TransportHelpers, Md5Rfc1321Vectors) {
    const struct {
        const char *in, *hex;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto r : rows) {
        unsigned char d[16];
        char hex[33];
        ost_md5(r.in, (long)strlen(r.in), d);
        ASSERT_EQ(ost_md5_hex(d, hex), 0);
        EXPECT_STREQ(hex, r.hex) << r.in;
        // Same digest when fed in uneven pieces.
        ost_md5_ctx ctx;
        ost_md5_init(&ctx);
        // Piece sizes run 1, 4, 13, 40 and so on. For the 80-byte input that makes 58 bytes, and
        // the last 22 cross the 64-byte block boundary.
        size_t len = strlen(r.in), off = 0, step = 1;
        while (off < len) {
            size_t n = std::min(step, len - off);
            ost_md5_update(&ctx, r.in + off, (long)n);
            off += n;
            step = step * 3 + 1;
        }
        // Zero and negative lengths must leave the digest state untouched.
        ost_md5_update(&ctx, r.in, 0);
        ost_md5_update(&ctx, r.in, -5);
        unsigned char d2[16];
        ost_md5_final(&ctx, d2);
        EXPECT_EQ(memcmp(d, d2, 16), 0) << r.in;
    }
    char hex[33];
    EXPECT_EQ(ost_md5_hex(nullptr, hex), -1);
    unsigned char d[16] = {};
    EXPECT_EQ(ost_md5_hex(d, nullptr), -1);
}

TEST(TransportWrappers, AtomicCas) {
    volatile uint64_t v = 5;
    // The arguments are the expected value, then the new one; the result is the value found. 5 is
    // not 0, so nothing is stored.
    EXPECT_EQ(ost_atomic_cas(&v, 0, 5), 5u);
    EXPECT_EQ(v, 5u);
    v = 0;
    EXPECT_EQ(ost_atomic_cas(&v, 0, 5), 0u);
    EXPECT_EQ(v, 5u);
}

TEST(TransportWrappers, AtomicCountersLoseNothing) {
    volatile uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) ost_atomic_inc(&counter);
            for (int i = 0; i < 5000; ++i) ost_atomic_dec(&counter);
        });
    for (auto &t : threads) t.join();
    // A thread adds 20000 and takes away 5000, so four threads leave 60000; a lost update would
    // change the sum.
    EXPECT_EQ(counter, 4u * 15000u);
}

TEST(TransportWrappers, StrerrorR) {
    // The failing open puts ENOENT into errno, which the call with code 0 below is expected to
    // pick up.
    int fd = open("/nonexistent/definitely/not/here", O_RDONLY);
    ASSERT_LT(fd, 0);
    char buf[16];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ost_strerror_r(0, buf, sizeof buf), ENOENT);
    EXPECT_EQ(strlen(buf), 15u);
    EXPECT_EQ(strncmp(buf, strerror(ENOENT), 15), 0);
    EXPECT_EQ(ost_strerror_r(EACCES, nullptr, 0), EACCES);
}

TEST(TransportWrappers, NonblockSetsExactFlags) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(ost_fcntl_nonblock(p[0]), 0);
    EXPECT_EQ(fcntl(p[0], F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK);
    EXPECT_EQ(ost_close(p[0]), 0);
    EXPECT_EQ(ost_close(p[1]), 0);
}

TEST(TransportLocksDeathTest, DoubleLockAsserts) {
    // This style starts the test program afresh for the child instead of just forking, which
    // GoogleTest advises where threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            pthread_mutex_t m;
            ost_mutex_init(&m);
            ost_mutex_lock(&m);
            ost_mutex_lock(&m);
        },
        "err == 0");
}

TEST(TransportLocksDeathTest, UnlockNotHeldAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            pthread_mutex_t m;
            ost_mutex_init(&m);
            ost_mutex_unlock(&m);
        },
        "err == 0");
}

TEST(TransportLocks, CondSignalWakesWaiter) {
    pthread_mutex_t m;
    pthread_cond_t c;
    ost_mutex_init(&m);
    ost_cond_init(&c);
    bool ready = false;
    std::thread t([&] {
        ost_mutex_lock(&m);
        ready = true;
        EXPECT_EQ(ost_cond_signal(&c), 0);
        ost_mutex_unlock(&m);
    });
    // The predicate loop covers both orders: if the thread signals before this lock is taken,
    // ready is already true and no wait happens.
    ost_mutex_lock(&m);
    while (!ready) ost_cond_wait(&c, &m);
    ost_mutex_unlock(&m);
    t.join();
    ost_cond_broadcast(&c);
    ost_cond_destroy(&c);
    ost_mutex_destroy(&m);
}

}  // namespace
