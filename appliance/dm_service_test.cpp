// The data-mover client against the stand-in's data-mover service over
// loopback: round trips, reads longer than one data-mover read, files named
// by MI identifier, attributes, name confinement, the ends of extent reads
// and of the uses of files, sessions beyond the limit, every fault switch of
// the service reaching the caller, an attribute set answered only once its
// file is synced, and a failed sync answered to every later sync of its file
// (by any handle or path, until it is removed or truncated) and to its
// close, failed syncs of more files than are kept never failing another
// file's (one beyond them answered by the handles open on its file until
// they close), and the store's files served where statx is missing or
// refused.
#include "appliance/dm_service.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dirent.h>

#include "common/runtime/test_failure_points.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"
#include "transport/dm.h"
#include "transport/file_io.h"
#include "transport/pcache.h"
#include "transport/util.h"
#include "transport/xcomm.h"

// The syncs this program makes, seen from the test: each fsync of a regular
// file notes its inode and the value its "user.backup_info" has then, before
// the real sync (this definition takes the C library's place in the program).
namespace {
std::mutex g_synced_mu;
std::vector<std::pair<ino_t, std::string>> g_synced;
}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char value[256];
        const ssize_t n = fgetxattr(fd, "user.backup_info", value, sizeof value);
        std::lock_guard<std::mutex> g(g_synced_mu);
        g_synced.emplace_back(st.st_ino, n < 0 ? std::string() : std::string(value, size_t(n)));
    }
    return int(syscall(SYS_fsync, fd));
}

namespace {

constexpr size_t kPg = DM_PAGE_SZ;

// Whether the file at path was synced while its "user.backup_info" held value.
bool synced_with(const std::string &path, const std::string &value) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    std::lock_guard<std::mutex> g(g_synced_mu);
    return std::find(g_synced.begin(), g_synced.end(), std::make_pair(st.st_ino, value)) != g_synced.end();
}

// A new folder under TMPDIR, removed with its content when the test program
// ends (also after a failure).
std::string make_tmp(const char *tag) { return test_tmp::make_dir_removed_at_exit(std::string("dmsvc_") + tag + "_"); }

std::string data_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (auto &c : s) c = char(r());
    return s;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Fixture : ::testing::Test {
    std::string store, shadow;
    dm_service_t *svc = nullptr;
    dm_client_t *dc = nullptr;

    void SetUp() override {
        store = make_tmp("store");
        shadow = make_tmp("shadow");
        ASSERT_EQ(file_io_set_shadow_dir(shadow.c_str()), 0);
        ASSERT_EQ(mkdir((store + "/share").c_str(), 0700), 0);
        dm_set_data_checksums(0);
        dm_set_read_ahead_mb(16);
        unsetenv("DMC_PAGE_CNT");
    }
    void TearDown() override {
        if (dc) dm_client_shutdown(dc);
        if (svc) dm_service_destroy(svc);
        file_io_set_shadow_dir(nullptr);
        unsetenv("DMC_PAGE_CNT");
        dm_set_data_checksums(0);
        std::string cmd = "rm -rf '" + store + "' '" + shadow + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void start(dm_service_opts_t o = {}) {
        o.store_dir = store.c_str();
        int rc = 0;
        svc = dm_service_create(&o, &rc);
        ASSERT_NE(svc, nullptr) << rc;
        ASSERT_EQ(dm_service_start(svc), 0);
    }
    void connect(int small = 0) {
        int err = 1;
        dc = dm_session("127.0.0.1", dm_service_port(svc), nullptr, small, nullptr, 0, &err);
        ASSERT_NE(dc, nullptr) << err;
        ASSERT_EQ(err, 0);
    }
    dmc_file_t *open(const std::string &name, int flags, int *err) {
        return dm_file_open(dc, name.c_str(), flags, err);
    }
    // Writes data in chunks; returns the first failure or 0.
    long write_all(dmc_file_t *df, const std::string &d, size_t chunk) {
        for (size_t at = 0; at < d.size(); at += chunk) {
            size_t n = std::min(chunk, d.size() - at);
            long rc = dm_file_write(df, d.data() + at, at, n);
            if (rc < 0) return rc;
            EXPECT_EQ(rc, long(n));
        }
        return 0;
    }
    // Reads the whole file in chunks; *rc the first failure.
    std::string read_back(dmc_file_t *df, size_t chunk, long *rc) {
        std::string out;
        std::vector<char> buf(chunk);
        *rc = 0;
        for (uint64_t at = 0;; at += chunk) {
            long n = dm_read_ra(df, buf.data(), at, chunk, nullptr);
            if (n < 0) {
                *rc = n;
                break;
            }
            if (n == 0) break;
            out.append(buf.data(), size_t(n));
        }
        return out;
    }
};

constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL;  // as a backup opens a piece

// ---- round trips ----

struct Trip {
    size_t size;
    size_t wchunk;
    size_t rchunk;
};

TEST_F(Fixture, RoundTripsOfManySizes) {
    start();
    connect();
    const Trip trips[] = {
        {0, kPg, kPg},                 // empty file
        {1, kPg, kPg},
        {kPg, kPg, kPg},               // one full page
        {kPg + 1, 100000, kPg},        // writes that straddle pages
        {300000, 300000, 7777},        // one write of two page pieces, odd reads
        {3 * kPg, kPg, 3 * kPg},       // a read of several pages
        {5 * 1024 * 1024 + 123, 65536, 1 << 20},
        // More pages in flight than the service keeps reply buffers for.
        {(20 << 20) + 5, 1 << 20, kPg},
        // Short pages read into reply buffers that held the pages above.
        {kPg + 7, kPg, kPg},
        {3, 3, kPg},
    };
    int i = 0;
    for (const Trip &t : trips) {
        SCOPED_TRACE(t.size);
        std::string name = "generic:/share/trip" + std::to_string(i);
        std::string d = data_of(t.size, unsigned(i++));
        int err = 1;
        dmc_file_t *df = open(name, kCreate, &err);
        ASSERT_NE(df, nullptr) << err;
        EXPECT_EQ(write_all(df, d, t.wchunk), 0);
        EXPECT_EQ(dm_file_close(df), 0);
        EXPECT_EQ(read_all(store + "/share/trip" + std::to_string(i - 1)), d);

        df = open(name, 0, &err);
        ASSERT_NE(df, nullptr) << err;
        EXPECT_EQ(df->stats.sz, t.size);
        long rc;
        EXPECT_EQ(read_back(df, t.rchunk, &rc), d);
        EXPECT_EQ(rc, 0);
        char c;
        EXPECT_EQ(dm_read_ra(df, &c, t.size, 1, nullptr), 0);  // at the end
        if (t.size > 10) {
            std::vector<char> buf(100);
            EXPECT_EQ(dm_read_ra(df, buf.data(), t.size - 10, 100, nullptr), 10);  // straddling it
            EXPECT_EQ(std::string(buf.data(), 10), d.substr(t.size - 10));
        }
        EXPECT_EQ(dm_file_close(df), 0);
    }
}

TEST_F(Fixture, ReadAheadOverAFileLargerThanTheCache) {
    setenv("DMC_PAGE_CNT", "8", 1);  // a 2 MiB cache under a 16x read-ahead
    start();
    connect();
    std::string d = data_of(9 * 1024 * 1024 + 5, 7);
    int err;
    dmc_file_t *df = open("generic:/share/big", kCreate, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_all(df, d, kPg), 0);
    ASSERT_EQ(dm_file_close(df), 0);
    df = open("generic:/share/big", 0, &err);
    ASSERT_NE(df, nullptr);
    long rc;
    EXPECT_TRUE(read_back(df, kPg, &rc) == d);
    EXPECT_EQ(rc, 0);
    // A backwards jump is served too.
    std::vector<char> buf(1000);
    EXPECT_EQ(dm_read_ra(df, buf.data(), 12345, 1000, nullptr), 1000);
    EXPECT_EQ(std::string(buf.data(), 1000), d.substr(12345, 1000));
    EXPECT_EQ(dm_file_close(df), 0);
    // 37 pages and the jump back: pages are read ahead, few are fetched twice.
    EXPECT_LE(dm_service_page_reads(svc), 37u + 8u);
}

TEST_F(Fixture, WritesLargerThanTheCacheGoThrough) {
    setenv("DMC_PAGE_CNT", "8", 1);  // 2 MiB of pages
    struct Case {
        size_t chunk;
        uint32_t delay_ms;  // replies held back, so pages stay referenced longer
    } cases[] = {{5 * 1024 * 1024 + 3, 0}, {3 * kPg + 1, 2}, {8 * kPg, 2}};
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        dm_service_opts_t o = {};
        o.delay_ms = c.delay_ms;
        start(o);
        connect();
        std::string name = "big" + std::to_string(i);
        std::string d = data_of(5 * 1024 * 1024 + 3, unsigned(40 + i++));
        int err;
        dmc_file_t *df = open("generic:/share/" + name, kCreate, &err);
        ASSERT_NE(df, nullptr);
        EXPECT_EQ(write_all(df, d, c.chunk), 0);
        EXPECT_EQ(dm_file_close(df), 0);
        EXPECT_TRUE(read_all(store + "/share/" + name) == d);
        dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
    }
}

TEST_F(Fixture, PageWritesAreSplitAtPageEnds) {
    start();
    connect();
    int err;
    dmc_file_t *df = open("generic:/share/split", kCreate, &err);
    ASSERT_NE(df, nullptr);
    std::string d = data_of(300000, 3);
    EXPECT_EQ(dm_file_write(df, d.data(), 0, d.size()), 300000);
    EXPECT_EQ(dm_file_close(df), 0);
    EXPECT_EQ(dm_service_page_writes(svc), 2u);  // 262144 + 37856
    EXPECT_EQ(read_all(store + "/share/split"), d);
}

// Whole pages are sent from the caller's buffer and a read's pages land in
// the caller's buffer, yet a buffer is free once its call has returned: one
// overwritten as soon as a write returns changes nothing stored (a small
// send buffer makes the sends wait for room), and a read writes nothing
// into the buffer of an earlier read, with replies in order or reordered.
TEST_F(Fixture, CallerBuffersAreFreeOnceACallReturns) {
    int saved = 0;
    ASSERT_EQ(dm_get_option(2, &saved, 4), 0);
    struct Case {
        size_t chunk;
        uint32_t reorder;
    } cases[] = {{kPg, 0}, {4 * kPg, 0}, {4 * kPg, 3}, {300000, 3}};
    const std::string d = data_of(9 * kPg + 1000, 77);
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunk << " " << c.reorder);
        dm_service_opts_t o = {};
        o.reorder = c.reorder;
        start(o);
        int snd = 16384;
        ASSERT_EQ(dm_set_option(2, &snd, 4), 0);
        connect();
        ASSERT_EQ(dm_set_option(2, &saved, 4), 0);
        std::string name = "free" + std::to_string(i++);
        int err;
        dmc_file_t *df = open("generic:/share/" + name, kCreate, &err);
        ASSERT_NE(df, nullptr);
        std::vector<char> buf(c.chunk);
        for (size_t at = 0; at < d.size(); at += c.chunk) {
            size_t n = std::min(c.chunk, d.size() - at);
            memcpy(buf.data(), d.data() + at, n);
            ASSERT_EQ(dm_file_write(df, buf.data(), at, n), long(n));
            memset(buf.data(), 0xEE, buf.size());
        }
        EXPECT_EQ(dm_file_close(df), 0);
        EXPECT_TRUE(read_all(store + "/share/" + name) == d);
        EXPECT_EQ(dm_service_page_writes(svc), 10u);  // whole pages, then the rest

        df = open("generic:/share/" + name, 0, &err);
        ASSERT_NE(df, nullptr);
        std::vector<char> two[2] = {std::vector<char>(c.chunk, 's'), std::vector<char>(c.chunk, 's')};
        std::string got;
        for (size_t at = 0, k = 0; at < d.size(); at += c.chunk, k ^= 1) {
            long n = dm_read_ra(df, two[k].data(), at, c.chunk, nullptr);
            ASSERT_EQ(n, long(std::min(c.chunk, d.size() - at)));
            got.append(two[k].data(), size_t(n));
            std::fill(two[k].begin(), two[k].end(), 's');
            EXPECT_EQ(std::count(two[k ^ 1].begin(), two[k ^ 1].end(), 's'), long(c.chunk));
        }
        EXPECT_TRUE(got == d);
        EXPECT_EQ(dm_file_close(df), 0);
        dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
    }
}

TEST_F(Fixture, ChecksumsCatchAPageThatChangedAfterArrival) {
    dm_set_data_checksums(1);
    start();
    connect();
    std::string d = data_of(2 * kPg, 9);
    int err;
    dmc_file_t *df = open("generic:/share/sum", kCreate, &err);
    ASSERT_EQ(write_all(df, d, kPg), 0);
    ASSERT_EQ(dm_file_close(df), 0);
    df = open("generic:/share/sum", 0, &err);
    ASSERT_NE(df, nullptr);
    std::vector<char> buf(2 * kPg);
    unsigned char md[16], want[16];
    ASSERT_EQ(dm_read_ra(df, buf.data(), 0, 2 * kPg, md), long(2 * kPg));
    ost_md5(d.data(), long(2 * kPg), want);
    EXPECT_EQ(memcmp(md, want, 16), 0);
    // Flip a byte of the cached first page.
    pcache_ent_t *pce = pcache_lookup_page(dc->pc, df->f, 0, 1, PCACHE_SYNC);
    ASSERT_NE(pce, nullptr);
    pce->data[100] ^= 1;
    pcache_freepg(dc->pc, pce, 0);
    pthread_mutex_unlock(&pce->mutex);
    EXPECT_EQ(dm_read_ra(df, buf.data(), 0, kPg, nullptr), DM_ERR_BADMSG);
    // The bad page was dropped: reading again fetches it afresh.
    EXPECT_EQ(dm_read_ra(df, buf.data(), 0, kPg, nullptr), long(kPg));
    EXPECT_EQ(std::string(buf.data(), kPg), d.substr(0, kPg));
    EXPECT_EQ(dm_file_close(df), 0);
}

// ---- opening, attributes, deleting ----

TEST_F(Fixture, OpenByMiIdentifierAndOpenStatuses) {
    start();
    connect();
    std::ofstream(store + "/share/known") << "hello";
    ASSERT_EQ(dm_service_register_file(svc, 77, "share/known"), 0);
    int err;
    dmc_file_t *df = open("generic:77:/share/known", 0, &err);
    ASSERT_NE(df, nullptr) << err;
    char buf[16] = {};
    EXPECT_EQ(dm_read_ra(df, buf, 0, sizeof buf, nullptr), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(dm_file_close(df), 0);

    struct Case {
        const char *name;
        int flags;
        int err;
    } cases[] = {
        {"generic:78:/share/known", 0, ENOENT},     // identifier MI never gave out
        {"generic:/share/known", kCreate, EEXIST},  // exclusive create finds the file
        {"generic:/share/missing", 0, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        err = 0;
        EXPECT_EQ(open(c.name, c.flags, &err), nullptr);
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);  // failed opens give their slots back
}

TEST_F(Fixture, NamesCannotLeaveTheStore) {
    start();
    connect();
    std::string outside = make_tmp("outside");
    std::ofstream(outside + "/secret") << "x";
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (store + "/share/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (store + "/share/dirlink").c_str()), 0);
    const char *names[] = {"generic:/../outside/secret", "generic:/share/../../x",
                           "generic:/share/link", "generic:/share/dirlink/secret"};
    for (const char *n : names) {
        SCOPED_TRACE(n);
        int err = 0;
        EXPECT_EQ(open(n, O_RDWR | O_CREAT | O_TRUNC, &err), nullptr);
        EXPECT_GT(err, 0);
        EXPECT_GT(dm_file_delete(dc, n), 0);
        char v[4] = "abc";
        EXPECT_GT(dm_file_set_xattr(dc, nullptr, n, "a", v, 3), 0);
    }
    EXPECT_EQ(read_all(outside + "/secret"), "x");
    std::string cmd = "rm -rf '" + outside + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Logins as the appliance keeps them, faked: 127.0.0.1 gets login 7 while
// granted; a file readable by others stands for another user's piece.
struct FakeLogins {
    std::atomic<bool> grant{true};
    std::atomic<bool> live{true};
    std::atomic<int> released{0};
    static uint64_t admit(void *arg, const char *address) {
        auto *f = static_cast<FakeLogins *>(arg);
        return f->grant && strcmp(address, "127.0.0.1") == 0 ? 7 : 0;
    }
    static int may(void *, uint64_t login, int fd) {
        struct stat st;
        if (login != 7 || fstat(fd, &st) != 0) return -EIO;
        return (st.st_mode & S_IROTH) ? -EACCES : 0;
    }
    static int is_live(void *arg, uint64_t login) {
        return login == 7 && static_cast<FakeLogins *>(arg)->live ? 1 : 0;
    }
    static void release(void *arg, uint64_t login) {
        if (login == 7) static_cast<FakeLogins *>(arg)->released++;
    }
};

// With logins a session is served only for a client its owner admits, on
// the files the login may touch ("share/name" only, never a "corvane."
// attribute); once its login ends it touches nothing more and is closed
// when idle for the login time-out.
TEST_F(Fixture, LoginsDecideWhoIsServedAndOnWhat) {
    FakeLogins logins;
    dm_service_opts_t o = {};
    o.admit = FakeLogins::admit;
    o.may = FakeLogins::may;
    o.live = FakeLogins::is_live;
    o.release = FakeLogins::release;
    o.login_arg = &logins;
    // The time-out also bounds the admission of each connection: over ten
    // times what a loaded machine takes to log a local client in, while the
    // wait for the idle close below stays short.
    o.login_timeout_ms = 5000;
    start(o);
    logins.grant = false;
    int err = 0;
    EXPECT_EQ(dm_session("127.0.0.1", dm_service_port(svc), nullptr, 1, nullptr, 0, &err), nullptr);
    EXPECT_NE(err, 0);
    logins.grant = true;
    connect();
    dmc_file_t *df = open("generic:/share/mine", kCreate, &err);
    ASSERT_NE(df, nullptr) << err;
    ASSERT_EQ(write_all(df, "mine", 4), 0);
    EXPECT_EQ(dm_file_close(df), 0);
    std::ofstream(store + "/share/theirs") << "theirs";
    ASSERT_EQ(chmod((store + "/share/theirs").c_str(), 0644), 0);
    std::ofstream(store + "/top") << "top";
    const char *refused[] = {"generic:/share/theirs", "generic:/top"};
    for (const char *n : refused) {
        SCOPED_TRACE(n);
        EXPECT_EQ(open(n, O_RDWR | O_CREAT | O_TRUNC, &err), nullptr);
        EXPECT_EQ(err, EACCES);
        EXPECT_EQ(dm_file_delete(dc, n), EACCES);
        char v[4] = "abc";
        EXPECT_EQ(dm_file_set_xattr(dc, nullptr, n, "a", v, 3), EACCES);
    }
    EXPECT_EQ(read_all(store + "/share/theirs"), "theirs");  // not truncated
    char v[4] = "abc";
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, "generic:/share/mine", "corvane.owner", v, 3), EACCES);
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, "generic:/share/mine", "a", v, 3), 0);
    logins.live = false;
    EXPECT_EQ(dm_file_delete(dc, "generic:/share/mine"), EACCES);
    EXPECT_EQ(access((store + "/share/mine").c_str(), F_OK), 0);
    // The session ends by itself (its thread gives the login back).
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = logins.released.load() == 1;
        if (!ended) usleep(10000);
    }
    EXPECT_TRUE(ended) << "a session without a live login stayed open";
}

TEST_F(Fixture, DeleteRemovesTheFileAndLeavesTheShadowDirectory) {
    start();
    connect();
    std::ofstream(store + "/share/gone") << "x";
    // A local file the clean-up must not reach through "..".
    std::string victim = shadow + "_victim";
    std::ofstream(victim) << "keep";
    EXPECT_EQ(dm_file_delete(dc, "generic:/share/gone"), 0);
    EXPECT_NE(access((store + "/share/gone").c_str(), F_OK), 0);
    EXPECT_EQ(dm_file_delete(dc, "generic:/share/gone"), ENOENT);
    std::string sneaky = "/../" + victim.substr(victim.rfind('/') + 1);
    dm_file_delete(dc, sneaky.c_str());
    EXPECT_EQ(read_all(victim), "keep");
    EXPECT_EQ(access(shadow.c_str(), F_OK), 0);
    unlink(victim.c_str());
}

// A delete is answered once the file's removal is told, with what it
// answers: the file is gone before it is told (a kill in between leaves a
// record whose file is gone), and a removal that failed fails the delete.
TEST_F(Fixture, ADeleteAnswersWhatTheRemovalOfItsFileAnswers) {
    struct Told {
        std::string store;
        int answer = 0;
        std::vector<std::string> rels;
        bool file_was_gone = true;
    } told;
    told.store = store;
    dm_service_opts_t o = {};
    o.on_delete = [](void *arg, const char *rel) {
        auto *t = static_cast<Told *>(arg);
        t->rels.push_back(rel);
        t->file_was_gone = t->file_was_gone && access((t->store + "/" + rel).c_str(), F_OK) != 0;
        return t->answer;
    };
    o.delete_arg = &told;
    start(o);
    connect();
    const struct {
        const char *name;
        int answer;
        int expect;
    } cases[] = {{"ok", 0, 0}, {"failed", EIO, EIO}, {"nospace", ENOSPC, ENOSPC}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(store + "/share/" + c.name) << "x";
        told.answer = c.answer;
        EXPECT_EQ(dm_file_delete(dc, (std::string("generic:/share/") + c.name).c_str()), c.expect);
        EXPECT_NE(access((store + "/share/" + c.name).c_str(), F_OK), 0);
        ASSERT_FALSE(told.rels.empty());
        EXPECT_EQ(told.rels.back(), std::string("share/") + c.name);
    }
    EXPECT_EQ(told.rels.size(), 3u);
    EXPECT_TRUE(told.file_was_gone);
    // A delete that removed nothing tells nothing.
    EXPECT_EQ(dm_file_delete(dc, "generic:/share/ok"), ENOENT);
    EXPECT_EQ(told.rels.size(), 3u);
}

TEST_F(Fixture, AttributesByHandleAndByPath) {
    start();
    connect();
    int err;
    dmc_file_t *df = open("generic:/share/attr", kCreate, &err);
    ASSERT_NE(df, nullptr);
    std::string info = data_of(80, 5);
    EXPECT_EQ(dm_file_set_xattr(dc, df, nullptr, "backup_info", info.data(), info.size()), 0);
    EXPECT_EQ(dm_file_close(df), 0);

    char buf[128];
    size_t len = sizeof buf;
    EXPECT_EQ(dm_file_get_xattr(dc, nullptr, "generic:/share/attr", "backup_info", buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), info);
    len = 16;  // too small: 34 and the room needed
    EXPECT_EQ(dm_file_get_xattr(dc, nullptr, "generic:/share/attr", "backup_info", buf, &len), ERANGE);
    EXPECT_EQ(len, 80u);
    len = sizeof buf;
    EXPECT_EQ(dm_file_get_xattr(dc, nullptr, "generic:/share/attr", "none", buf, &len), ENODATA);

    // By path: the value can also be set, and names are bounded.
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, "generic:/share/attr", "backup_info", "v2", 2), 0);
    len = sizeof buf;
    EXPECT_EQ(dm_file_get_xattr(dc, nullptr, "generic:/share/attr", "backup_info", buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "v2");
    std::string n255(255, 'a'), n254(254, 'a');
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, n255.c_str(), "a", "v", 1), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, n254.c_str(), "a", "v", 1), ENOENT);  // sent, not found
    // Bad arguments never reach the wire.
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, nullptr, "a", "v", 1), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, "generic:/share/attr", "a", "v", 0), DM_ERR_INVALID_ARGS);
}

// An attribute set (a piece's completion mark among them) is answered only
// once the file is synced with it: a power cut after the answer keeps it.
// By handle and by path, the first value and a later one.
TEST_F(Fixture, AnAttributeSetIsSyncedBeforeItsAnswer) {
    start();
    connect();
    int err;
    dmc_file_t *df = open("generic:/share/mark", kCreate, &err);
    ASSERT_NE(df, nullptr);
    const std::string path = store + "/share/mark";
    struct Case {
        bool by_handle;
        std::string value;
    };
    for (const Case &c : {Case{true, "complete-1"}, Case{false, "complete-2"}, Case{true, "complete-3"}}) {
        ASSERT_FALSE(synced_with(path, c.value)) << c.value;
        if (c.by_handle)
            ASSERT_EQ(dm_file_set_xattr(dc, df, nullptr, "backup_info", c.value.data(), c.value.size()), 0);
        else
            ASSERT_EQ(dm_file_set_xattr(dc, nullptr, "generic:/share/mark", "backup_info", c.value.data(),
                                        c.value.size()),
                      0);
        EXPECT_TRUE(synced_with(path, c.value)) << c.value << (c.by_handle ? " by handle" : " by path");
    }
    EXPECT_EQ(dm_file_close(df), 0);
}

// A file whose sync failed answers that failure to every later sync, to an
// attribute set on it by handle (answered once synced) and to its close:
// the pages a failed sync could not write may never reach the disk, and no
// later sync proves them. The sync fails through the service's failure
// point, as the appliance arms it; raw sync requests, since the client lets
// go of a file whose sync failed. Another file of the session is not held
// by it.
TEST_F(Fixture, AFailedSyncIsTheAnswerOfEveryLaterSyncAndOfTheClose) {
    struct Case {
        const char *what;
        int error;
        bool synced_before;  // a sync answered success first
        bool attribute;      // an attribute set by handle after the failure
    } cases[] = {
        {"the first sync", EIO, false, false},
        {"a sync after one that succeeded", EIO, true, false},
        {"an attribute set after the failure", EIO, false, true},
        {"no room", ENOSPC, true, true},
    };
    start();
    connect();
    const std::string d = data_of(3 * kPg + 11, 4);
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int err;
        const std::string name = "generic:/share/failed" + std::to_string(i);
        dmc_file_t *df = open(name, kCreate, &err);
        ASSERT_NE(df, nullptr) << err;
        dmc_file_t *other = open("generic:/share/other" + std::to_string(i++), kCreate, &err);
        ASSERT_NE(other, nullptr) << err;
        ASSERT_EQ(write_all(df, d, kPg), 0);
        ASSERT_EQ(write_all(other, d, kPg), 0);
        ASSERT_EQ(dm_file_settle(df, 0), 0);
        if (c.synced_before) {
            ASSERT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), 0);
        }
        test_failure_points::arm("DM_FILE_SYNC", 1, uint64_t(c.error));
        EXPECT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), c.error);
        test_failure_points::disarm();
        EXPECT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), c.error) << "the sync after the failed one";
        EXPECT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), c.error) << "a third sync";
        if (c.attribute) {
            EXPECT_EQ(dm_file_set_xattr(dc, df, nullptr, "backup_info", "complete", 8), c.error);
        }
        EXPECT_EQ(dm_rmt_sync_or_close(other, DM_CMD_SYNC), 0) << "another file of the session";
        EXPECT_EQ(dm_file_close(df), c.error) << "the close";
        EXPECT_EQ(dm_file_close(other), 0);
    }
    EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
}

// The failure is the file's, not its handle's: a handle opened after it
// and an attribute set by path answer it too (the system would tell it
// only to descriptors open when it happened), until the file is removed
// (by a delete, or beside the data mover) or written anew from its start;
// the handle whose sync failed keeps answering it whatever comes after.
TEST_F(Fixture, AFailedSyncIsTheAnswerOfEverySyncOfTheFileUntilItIsRemovedOrRewritten) {
    enum class Then { kDeleted, kUnlinked, kTruncated };
    struct Case {
        const char *what;
        Then then;
        int error;
    } cases[] = {
        {"deleted, then made anew", Then::kDeleted, EIO},
        {"removed beside the data mover, then made anew", Then::kUnlinked, EIO},
        {"opened with truncation", Then::kTruncated, ENOSPC},
    };
    start();
    connect();
    const std::string d = data_of(2 * kPg + 7, 5);
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int err;
        const std::string name = "generic:/share/kept" + std::to_string(i++);
        dmc_file_t *df = open(name, kCreate, &err);
        ASSERT_NE(df, nullptr) << err;
        ASSERT_EQ(write_all(df, d, kPg), 0);
        ASSERT_EQ(dm_file_settle(df, 0), 0);
        test_failure_points::arm("DM_FILE_SYNC", 1, uint64_t(c.error));
        ASSERT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), c.error);
        test_failure_points::disarm();

        dmc_file_t *later = open(name, O_RDWR, &err);
        ASSERT_NE(later, nullptr) << err;
        EXPECT_EQ(dm_rmt_sync_or_close(later, DM_CMD_SYNC), c.error) << "a handle opened after the failure";
        dmc_file_t *reader = open(name, 0, &err);
        ASSERT_NE(reader, nullptr) << err;
        EXPECT_EQ(dm_rmt_sync_or_close(reader, DM_CMD_SYNC), c.error) << "a reader opened after the failure";
        EXPECT_EQ(dm_file_set_xattr(dc, nullptr, name.c_str(), "backup_info", "complete", 8), c.error)
            << "an attribute set by path";
        EXPECT_EQ(dm_file_close(later), c.error) << "the close of a handle whose sync answered the failure";
        EXPECT_EQ(dm_file_close(reader), c.error);

        dmc_file_t *anew = nullptr;
        const std::string path = store + "/" + name.substr(strlen("generic:/"));
        switch (c.then) {
        case Then::kDeleted:
            EXPECT_EQ(dm_file_close(df), c.error);
            df = nullptr;
            ASSERT_EQ(dm_file_delete(dc, name.c_str()), 0);
            anew = open(name, kCreate, &err);
            break;
        case Then::kUnlinked:
            EXPECT_EQ(dm_file_close(df), c.error);
            df = nullptr;
            ASSERT_EQ(unlink(path.c_str()), 0);
            anew = open(name, kCreate, &err);
            break;
        case Then::kTruncated: anew = open(name, O_RDWR | O_CREAT | O_TRUNC, &err); break;
        }
        ASSERT_NE(anew, nullptr) << err;
        ASSERT_EQ(write_all(anew, d, kPg), 0);
        ASSERT_EQ(dm_file_settle(anew, 0), 0);
        EXPECT_EQ(dm_rmt_sync_or_close(anew, DM_CMD_SYNC), 0) << "the file written anew";
        EXPECT_EQ(dm_file_set_xattr(dc, nullptr, name.c_str(), "backup_info", "complete", 8), 0);
        if (df != nullptr) {
            EXPECT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), c.error) << "the handle whose sync failed";
            EXPECT_EQ(dm_file_close(df), c.error);
        }
        EXPECT_EQ(dm_file_close(anew), 0);
        EXPECT_EQ(read_all(path), d);
    }
    EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
}

// Failed syncs of more files than the service keeps at once by identity
// (256, each still there), each of its own file: no failure outlives what
// it concerns. A kept file still answers its failure; a new file written
// and synced, an attribute set on it (by handle and by path), its close
// and a handle of another file open all along answer 0; once every failed
// file is removed, the same.
TEST_F(Fixture, FailedSyncsOfMoreFilesThanAreKeptNeverFailAnotherFile) {
    start();
    connect();
    const std::string d = data_of(100, 7);
    int err = 0;
    dmc_file_t *bystander = open("generic:/share/bystander", kCreate, &err);
    ASSERT_NE(bystander, nullptr) << err;
    ASSERT_EQ(write_all(bystander, d, kPg), 0);
    ASSERT_EQ(dm_file_settle(bystander, 0), 0);
    constexpr int kFailed = 300;  // beyond the 256 kept
    for (int i = 0; i < kFailed; i++) {
        const std::string name = "generic:/share/failed" + std::to_string(i);
        dmc_file_t *df = open(name, kCreate, &err);
        ASSERT_NE(df, nullptr) << err;
        ASSERT_EQ(write_all(df, d, kPg), 0);
        ASSERT_EQ(dm_file_settle(df, 0), 0);
        test_failure_points::arm("DM_FILE_SYNC", 1, uint64_t(i % 2 == 0 ? EIO : ENOSPC));
        EXPECT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), i % 2 == 0 ? EIO : ENOSPC) << name;
        test_failure_points::disarm();
        EXPECT_EQ(dm_file_close(df), i % 2 == 0 ? EIO : ENOSPC) << name;
    }
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, "generic:/share/failed0", "backup_info", "v", 1), EIO)
        << "a kept failure";
    auto new_file_is_synced = [&](const std::string &name) {
        SCOPED_TRACE(name);
        int e = 0;
        dmc_file_t *df = open(name, kCreate, &e);
        ASSERT_NE(df, nullptr) << e;
        ASSERT_EQ(write_all(df, d, kPg), 0);
        ASSERT_EQ(dm_file_settle(df, 0), 0);
        EXPECT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), 0) << "the sync";
        EXPECT_EQ(dm_file_set_xattr(dc, df, nullptr, "backup_info", "complete", 8), 0) << "by handle";
        EXPECT_EQ(dm_file_set_xattr(dc, nullptr, name.c_str(), "backup_info", "complete", 8), 0) << "by path";
        EXPECT_EQ(dm_file_close(df), 0) << "the close";
        EXPECT_EQ(read_all(store + "/" + name.substr(strlen("generic:/"))), d);
        EXPECT_EQ(dm_rmt_sync_or_close(bystander, DM_CMD_SYNC), 0) << "another file open all along";
    };
    new_file_is_synced("generic:/share/new_while_kept");
    for (int i = 0; i < kFailed; i++)
        ASSERT_EQ(dm_file_delete(dc, ("generic:/share/failed" + std::to_string(i)).c_str()), 0);
    new_file_is_synced("generic:/share/new_once_removed");
    EXPECT_EQ(dm_file_close(bystander), 0);
}

// A failed sync beyond the kept files is answered by every handle open on
// its file when it failed, not only by the one whose sync it was: by their
// later syncs, attribute sets and closes, however the table changes
// meanwhile (every kept file removed, the table empty), until they close.
// Handles of other files answer 0 throughout.
TEST_F(Fixture, AFailedSyncBeyondTheKeptFilesIsAnsweredByTheHandlesOpenOnItUntilTheyClose) {
    start();
    connect();
    const std::string d = data_of(100, 8);
    int err = 0;
    for (int i = 0; i < 256; i++) {
        const std::string name = "generic:/share/kept" + std::to_string(i);
        dmc_file_t *df = open(name, kCreate, &err);
        ASSERT_NE(df, nullptr) << err;
        ASSERT_EQ(write_all(df, d, kPg), 0);
        ASSERT_EQ(dm_file_settle(df, 0), 0);
        test_failure_points::arm("DM_FILE_SYNC", 1, uint64_t(EIO));
        EXPECT_EQ(dm_rmt_sync_or_close(df, DM_CMD_SYNC), EIO);
        test_failure_points::disarm();
        EXPECT_EQ(dm_file_close(df), EIO);
    }
    const std::string name = "generic:/share/beyond";
    dmc_file_t *writer = open(name, kCreate, &err);
    ASSERT_NE(writer, nullptr) << err;
    ASSERT_EQ(write_all(writer, d, kPg), 0);
    ASSERT_EQ(dm_file_settle(writer, 0), 0);
    dmc_file_t *second = open(name, O_RDWR, &err);
    ASSERT_NE(second, nullptr) << err;
    dmc_file_t *reader = open(name, 0, &err);
    ASSERT_NE(reader, nullptr) << err;
    dmc_file_t *other = open("generic:/share/other", kCreate, &err);
    ASSERT_NE(other, nullptr) << err;
    test_failure_points::arm("DM_FILE_SYNC", 1, uint64_t(ENOSPC));
    ASSERT_EQ(dm_rmt_sync_or_close(writer, DM_CMD_SYNC), ENOSPC);
    test_failure_points::disarm();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(dm_file_delete(dc, ("generic:/share/kept" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(dm_rmt_sync_or_close(second, DM_CMD_SYNC), ENOSPC) << "another handle open on the file";
    EXPECT_EQ(dm_file_set_xattr(dc, reader, nullptr, "backup_info", "complete", 8), ENOSPC)
        << "an attribute set by a reader open on the file";
    EXPECT_EQ(dm_rmt_sync_or_close(writer, DM_CMD_SYNC), ENOSPC) << "the handle whose sync failed";
    EXPECT_EQ(dm_rmt_sync_or_close(other, DM_CMD_SYNC), 0) << "a handle of another file";
    EXPECT_EQ(dm_file_close(second), ENOSPC);
    EXPECT_EQ(dm_file_close(reader), ENOSPC);
    EXPECT_EQ(dm_file_close(writer), ENOSPC);
    EXPECT_EQ(dm_file_close(other), 0);
    EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
}

// Where statx is missing or refused, the store's files are still served
// (told from a file bind mount by their devices, mount_check_test.cpp): a
// create, an open, an attribute set by path and a delete.
std::atomic<int> g_statx_error{0};

TEST_F(Fixture, WithoutStatxTheStoresFilesAreServed) {
    start();
    connect();
    const std::string d = data_of(kPg + 3, 6);
    for (int e : {ENOSYS, EPERM}) {
        SCOPED_TRACE(strerror(e));
        g_statx_error = e;
        ml_failure_point_set_handler([](uint64_t *value, const char *name) {
            if (strcmp(name, "MOUNT_STATX") != 0) return false;
            *value = uint64_t(g_statx_error.load());
            return true;
        });
        int err = 0;
        const std::string name = "generic:/share/nostatx" + std::to_string(e);
        dmc_file_t *df = open(name, kCreate, &err);
        ASSERT_NE(df, nullptr) << err;
        EXPECT_EQ(write_all(df, d, kPg), 0);
        EXPECT_EQ(dm_file_close(df), 0);
        df = open(name, 0, &err);
        ASSERT_NE(df, nullptr) << err;
        long rc = 0;
        EXPECT_EQ(read_back(df, kPg, &rc), d);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(dm_file_close(df), 0);
        EXPECT_EQ(dm_file_set_xattr(dc, nullptr, name.c_str(), "backup_info", "complete", 8), 0);
        EXPECT_EQ(dm_file_delete(dc, name.c_str()), 0);
        ml_failure_point_reset_all();
    }
}

TEST_F(Fixture, ThirtyThreeOpensRunOutOfSlots) {
    start();
    connect();
    std::vector<dmc_file_t *> open_files;
    int err = 0;
    for (int i = 0; i < DM_MAX_FILES; ++i) {
        dmc_file_t *df = open("generic:/share/f" + std::to_string(i), kCreate, &err);
        ASSERT_NE(df, nullptr) << err;
        open_files.push_back(df);
    }
    EXPECT_EQ(open("generic:/share/one_more", kCreate, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_NOFILES);
    for (dmc_file_t *df : open_files) EXPECT_EQ(dm_file_close(df), 0);
}

// ---- session set-up ----

TEST_F(Fixture, SessionSettings) {
    start();
    struct Case {
        const char *env;
        uint64_t pages;
    } cases[] = {{"2", 4}, {"100000", 4096}, {"64x", 128}, {nullptr, 128}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env) setenv("DMC_PAGE_CNT", c.env, 1);
        else unsetenv("DMC_PAGE_CNT");
        connect();
        EXPECT_EQ(dc->pc_size, c.pages * kPg);
        EXPECT_EQ(dc->attrs.pref_bsz, uint32_t(kPg));
        dm_client_shutdown(dc);
        dc = nullptr;
    }
}

TEST_F(Fixture, SmallPageSizeFailsTheSession) {
    dm_service_opts_t o = {};
    o.pref_bsz = 131072;
    start(o);
    int err = 0;
    EXPECT_EQ(dm_session("127.0.0.1", dm_service_port(svc), nullptr, 0, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_PAGESZ);
}

// ---- extent reads end with the file's reads ----

// A file stored by extents: three pages of a fixed pattern, and a count of
// the ends of its reads.
struct FakeExtents {
    std::atomic<int> done{0};
    std::atomic<int> reads{0};
    static int size(void *, const char *rel, int, uint64_t *sz) {
        if (strcmp(rel, "share/x") != 0) return 0;
        *sz = 3 * kPg;
        return 1;
    }
    static int read(void *arg, uint64_t, const char *, uint64_t off, void *buf, uint64_t len, uint64_t *got) {
        static_cast<FakeExtents *>(arg)->reads++;
        uint64_t n = off >= 3 * kPg ? 0 : std::min<uint64_t>(len, 3 * kPg - off);
        memset(buf, 'x', n);
        *got = n;
        return 0;
    }
    static void end(void *arg, uint64_t, const char *rel) {
        if (strcmp(rel, "share/x") == 0) static_cast<FakeExtents *>(arg)->done++;
    }
};

bool wait_for(const std::function<bool()> &ready, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    return test_wait::until(ready, "the service's step", file, line);
}

// What the reader keeps open for a file's reads is let go when they end:
// at its close, when its connection goes, or after it has been idle while
// open; never while it is read.
TEST_F(Fixture, ExtentReadsEndAtCloseDisconnectOrIdle) {
    enum End { kClose, kDisconnect, kIdle };
    for (End how : {kClose, kDisconnect, kIdle}) {
        SCOPED_TRACE(how);
        FakeExtents fx;
        dm_service_opts_t o = {};
        o.extent_size = FakeExtents::size;
        o.extent_read = FakeExtents::read;
        o.extent_done = FakeExtents::end;
        o.extent_arg = &fx;
        o.extent_idle_ms = how == kIdle ? 200 : 600000;
        close(::open((store + "/share/x").c_str(), O_CREAT | O_WRONLY, 0600));
        start(o);
        connect(1);
        int err = 0;
        dmc_file_t *df = open("generic:/share/x", O_RDONLY, &err);
        ASSERT_NE(df, nullptr) << err;
        // The whole file in one call: no read-ahead comes after it.
        std::vector<char> buf(3 * kPg);
        ASSERT_EQ(dm_read_ra(df, buf.data(), 0, buf.size(), nullptr), long(buf.size()));
        EXPECT_EQ(buf[0], 'x');
        EXPECT_EQ(buf.back(), 'x');
        EXPECT_GT(fx.reads.load(), 0);
        if (how == kClose) {
            EXPECT_EQ(fx.done.load(), 0);
            EXPECT_EQ(dm_file_close(df), 0);
            EXPECT_EQ(fx.done.load(), 1);
        } else if (how == kDisconnect) {
            // The client's connection goes with the file still open.
            EXPECT_EQ(fx.done.load(), 0);
            for (int i = 0; i < dc->endp->n_fds; ++i)
                if (dc->endp->fds[i].state & XCOMM_FD_ACTIVE) ::shutdown(dc->endp->fds[i].sock, SHUT_RDWR);
            EXPECT_TRUE(wait_for([&] { return fx.done.load() == 1; }));
            EXPECT_NE(dm_file_close(df), 0);
        } else {
            EXPECT_TRUE(wait_for([&] { return fx.done.load() == 1; }));
            EXPECT_EQ(dm_file_close(df), 0);  // no reads since: nothing more to end
        }
        if (dc) dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
        EXPECT_EQ(fx.done.load(), 1);  // once per run of reads
    }
}

// The uses the service takes of files, by path: the live ones, and the
// ends in order.
struct FakeUses {
    std::mutex mu;
    std::map<std::string, int> live;
    std::vector<std::string> ended;
    std::string refuse;  // a path whose use is refused (EBUSY)
    static int use(void *arg, const char *rel) {
        auto *u = static_cast<FakeUses *>(arg);
        std::lock_guard<std::mutex> g(u->mu);
        if (u->refuse == rel) return EBUSY;
        u->live[rel]++;
        return 0;
    }
    static void end(void *arg, const char *rel) {
        auto *u = static_cast<FakeUses *>(arg);
        std::lock_guard<std::mutex> g(u->mu);
        if (--u->live[rel] == 0) u->live.erase(rel);
        u->ended.push_back(rel);
    }
    std::map<std::string, int> now() {
        std::lock_guard<std::mutex> g(mu);
        return live;
    }
    std::vector<std::string> ends() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        out.swap(ended);
        return out;
    }
};

// Each open and each attribute request by path holds a use of its file: an
// open until its close or its connection's end, a request by path while it
// is served; a refused use answers the request; every use taken ends once.
TEST_F(Fixture, UsesOfFilesEndWithTheirClosesRequestsAndConnection) {
    FakeUses uses;
    uses.refuse = "share/busy";
    dm_service_opts_t o = {};
    o.use = FakeUses::use;
    o.end_use = FakeUses::end;
    o.use_arg = &uses;
    start(o);
    connect();
    using Uses = std::map<std::string, int>;
    using Ends = std::vector<std::string>;
    int err = 0;
    dmc_file_t *a = open("generic:/share/a", kCreate, &err);
    ASSERT_NE(a, nullptr) << err;
    dmc_file_t *again = open("generic:/share//a", O_RDONLY, &err);
    ASSERT_NE(again, nullptr) << err;
    EXPECT_EQ(uses.now(), (Uses{{"share/a", 1}, {"share//a", 1}}));
    char buf[16];
    size_t len = sizeof buf;
    EXPECT_EQ(dm_file_set_xattr(dc, nullptr, "generic:/share/a", "backup_info", "v", 1), 0);
    EXPECT_EQ(dm_file_get_xattr(dc, nullptr, "generic:/share/a", "backup_info", buf, &len), 0);
    EXPECT_EQ(uses.ends(), (Ends{"share/a", "share/a"}));
    // Refused uses answer their requests; a failed open ends its use.
    EXPECT_EQ(open("generic:/share/busy", kCreate, &err), nullptr);
    EXPECT_EQ(err, EBUSY);
    len = sizeof buf;
    EXPECT_EQ(dm_file_get_xattr(dc, nullptr, "generic:/share/busy", "backup_info", buf, &len), EBUSY);
    EXPECT_FALSE(std::ifstream(store + "/share/busy").good());
    EXPECT_EQ(open("generic:/share/missing", O_RDONLY, &err), nullptr);
    EXPECT_EQ(uses.ends(), (Ends{"share/missing"}));
    EXPECT_EQ(dm_file_close(a), 0);
    EXPECT_EQ(uses.ends(), (Ends{"share/a"}));
    EXPECT_EQ(uses.now(), (Uses{{"share//a", 1}}));
    // The client's connection goes with a file still open: its use ends.
    for (int i = 0; i < dc->endp->n_fds; ++i)
        if (dc->endp->fds[i].state & XCOMM_FD_ACTIVE) ::shutdown(dc->endp->fds[i].sock, SHUT_RDWR);
    EXPECT_TRUE(wait_for([&] { return uses.now().empty(); }));
    EXPECT_EQ(uses.ends(), (Ends{"share//a"}));
    EXPECT_NE(dm_file_close(again), 0);
}

// Extent reads that meet: each read waits (under the watchdog) until reads of two
// different files are under way at once, and records which file (reader)
// each read and each end named.
struct MeetingExtents {
    std::mutex mu;
    std::condition_variable cv;
    std::set<uint64_t> inside;  // readers in a read now
    bool met = false;
    std::vector<uint64_t> read_by, ended;
    static int size(void *, const char *rel, int, uint64_t *sz) {
        *sz = 2 * kPg;
        return 1;
    }
    static int read(void *arg, uint64_t reader, const char *, uint64_t off, void *buf, uint64_t len,
                    uint64_t *got) {
        auto *m = static_cast<MeetingExtents *>(arg);
        std::unique_lock<std::mutex> l(m->mu);
        m->read_by.push_back(reader);
        m->inside.insert(reader);
        if (m->inside.size() >= 2) m->met = true;
        m->cv.notify_all();
        const bool met = test_wait::until(m->cv, l, [m] { return m->met; }, "reads of two files at once");
        m->inside.erase(reader);
        if (!met) return -ETIMEDOUT;
        uint64_t n = off >= 2 * kPg ? 0 : std::min<uint64_t>(len, 2 * kPg - off);
        memset(buf, int('a' + reader % 26), n);
        *got = n;
        return 0;
    }
    static void end(void *arg, uint64_t reader, const char *) {
        auto *m = static_cast<MeetingExtents *>(arg);
        std::lock_guard<std::mutex> l(m->mu);
        m->ended.push_back(reader);
    }
};

// Two connections read at once: the service serves each on its own, so a
// read of one is under way while the other's runs (a service that served
// them one after the other would time the first out). Each open file's
// reads carry a reader of their own, and its end names it once.
TEST_F(Fixture, ConnectionsAreServedSideBySide) {
    MeetingExtents mx;
    dm_service_opts_t o = {};
    o.extent_size = MeetingExtents::size;
    o.extent_read = MeetingExtents::read;
    o.extent_done = MeetingExtents::end;
    o.extent_arg = &mx;
    o.extent_idle_ms = 600000;
    for (const char *n : {"share/a", "share/b"}) close(::open((store + "/" + n).c_str(), O_CREAT | O_WRONLY, 0600));
    start(o);
    std::string got[2];
    long rc[2] = {0, 0};
    int close_rc[2] = {-1, -1};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            int err = 1;
            dm_client_t *c = dm_session("127.0.0.1", dm_service_port(svc), nullptr, 1, nullptr, 0, &err);
            if (c == nullptr) {
                rc[i] = -1000 - err;
                return;
            }
            dmc_file_t *df = dm_file_open(c, i == 0 ? "generic:/share/a" : "generic:/share/b", O_RDONLY, &err);
            if (df == nullptr) {
                rc[i] = -2000 - err;
            } else {
                std::vector<char> buf(2 * kPg);
                rc[i] = dm_read_ra(df, buf.data(), 0, buf.size(), nullptr);
                got[i].assign(buf.data(), buf.size());
                close_rc[i] = dm_file_close(df);
            }
            dm_client_shutdown(c);
        });
    }
    for (auto &t : readers) t.join();
    std::lock_guard<std::mutex> l(mx.mu);
    ASSERT_TRUE(mx.met);
    std::set<uint64_t> names(mx.read_by.begin(), mx.read_by.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count(0), 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rc[i], long(2 * kPg)) << i;
        EXPECT_EQ(close_rc[i], 0) << i;
        // Every byte of a file came from its own reader's reads.
        ASSERT_EQ(got[i].size(), 2 * kPg);
        EXPECT_EQ(got[i].find_first_not_of(got[i][0]), std::string::npos) << i;
    }
    EXPECT_NE(got[0][0], got[1][0]);
    std::vector<uint64_t> ended = mx.ended;
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, std::vector<uint64_t>(names.begin(), names.end()));
}

// Six connections read files of their own at once, each with a 16 MiB
// read-ahead and its replies held a while: more page replies are in flight
// than the service keeps data buffers for, so buffers are cut from its slabs, allocated beside them and
// freed again, and reused by the other files' pages; every file reads back
// exactly, its short last page included.
TEST_F(Fixture, ReplyBuffersSharedByConnectionsCarryOnlyTheirOwnPages) {
    dm_service_opts_t o = {};
    o.delay_ms = 100;  // replies held: many in flight at once
    start(o);
    constexpr int kFiles = 6;
    const size_t size = (10 << 20) + 77;
    std::string d[kFiles];
    for (int i = 0; i < kFiles; ++i) {
        d[i] = data_of(size, unsigned(100 + i));
        std::ofstream(store + "/share/f" + std::to_string(i), std::ios::binary) << d[i];
    }
    std::string got[kFiles];
    long rc[kFiles] = {};
    std::vector<std::thread> readers;
    for (int i = 0; i < kFiles; ++i) {
        readers.emplace_back([&, i] {
            int err = 1;
            dm_client_t *c = dm_session("127.0.0.1", dm_service_port(svc), nullptr, 0, nullptr, 0, &err);
            if (c == nullptr) {
                rc[i] = -1000 - err;
                return;
            }
            dmc_file_t *df = dm_file_open(c, ("generic:/share/f" + std::to_string(i)).c_str(), O_RDONLY, &err);
            if (df == nullptr) {
                rc[i] = -2000 - err;
            } else {
                std::vector<char> buf(kPg);
                for (uint64_t at = 0; rc[i] == 0; at += kPg) {
                    long n = dm_read_ra(df, buf.data(), at, kPg, nullptr);
                    if (n <= 0) {
                        rc[i] = n;
                        break;
                    }
                    got[i].append(buf.data(), size_t(n));
                }
                dm_file_close(df);
            }
            dm_client_shutdown(c);
        });
    }
    for (auto &t : readers) t.join();
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(rc[i], 0) << i;
        EXPECT_TRUE(got[i] == d[i]) << i;
    }
}

// Extent reads held until the test lets them go (or the watchdog ends the wait).
struct GatedExtents {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
    static int size(void *, const char *, int, uint64_t *sz) {
        *sz = kPg;
        return 1;
    }
    static int read(void *arg, uint64_t, const char *, uint64_t off, void *buf, uint64_t len, uint64_t *got) {
        auto *g = static_cast<GatedExtents *>(arg);
        std::unique_lock<std::mutex> l(g->mu);
        ++g->inside;
        g->cv.notify_all();
        const bool opened = test_wait::until(g->cv, l, [g] { return g->open; }, "the test to let the read go");
        if (!opened) return -ETIMEDOUT;
        uint64_t n = off >= kPg ? 0 : std::min<uint64_t>(len, kPg - off);
        memset(buf, 's', n);
        *got = n;
        return 0;
    }
};

// While a slow request is served the I/O thread waits on its sockets and
// is woken by the reply, not by a clock: its passes while the request is in
// flight stay within one per idle wait (a loop that polled for the reply
// would make hundreds), and the reply goes out once it is made.
TEST_F(Fixture, ASlowRequestsReplyWakesTheIdleLoop) {
    GatedExtents gx;
    dm_service_opts_t o = {};
    o.extent_size = GatedExtents::size;
    o.extent_read = GatedExtents::read;
    o.extent_arg = &gx;
    close(::open((store + "/share/slow").c_str(), O_CREAT | O_WRONLY, 0600));
    start(o);
    connect(1);
    int err = 0;
    dmc_file_t *df = open("generic:/share/slow", O_RDONLY, &err);
    ASSERT_NE(df, nullptr) << err;
    long rc = 0;
    std::vector<char> buf(kPg);
    std::thread reader([&] { rc = dm_read_ra(df, buf.data(), 0, buf.size(), nullptr); });
    {
        std::unique_lock<std::mutex> l(gx.mu);
        ASSERT_TRUE(test_wait::until(gx.cv, l, [&] { return gx.inside > 0; }, "the read to reach the store"));
    }
    // The request is in flight and nothing else moves.
    const uint64_t before = dm_service_io_wakeups(svc);
    const auto t0 = std::chrono::steady_clock::now();
    usleep(300000);
    const uint64_t passes = dm_service_io_wakeups(svc) - before;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // One pass per 20 ms wait at most, and a few for what came in.
    EXPECT_LE(passes, uint64_t(waited / 20 + 5)) << waited << " ms";
    {
        std::lock_guard<std::mutex> l(gx.mu);
        gx.open = true;
        gx.cv.notify_all();
    }
    reader.join();
    EXPECT_EQ(rc, long(kPg));
    EXPECT_EQ(buf[0], 's');
    EXPECT_EQ(buf.back(), 's');
    EXPECT_EQ(dm_file_close(df), 0);
}

// ---- sessions beyond the limit ----

std::mutex g_log_mu;
std::vector<std::string> g_log;

void keep_log(void *, int, const char *, int, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.push_back(buf);
}

bool logged(const char *part) {
    std::lock_guard<std::mutex> g(g_log_mu);
    for (const std::string &l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// A service that serves no more sessions answers the config exchange with
// EBUSY; the client tries again for its busy limit, then fails with
// DM_ERR_NOSESS; a session that ends within the limit lets it in.
TEST_F(Fixture, SessionsBeyondTheLimitAreRefusedAndRetried) {
    dm_service_opts_t o = {};
    o.max_sessions = 1;
    start(o);
    connect();
    stdmsg_set_plugin_log(keep_log);
    int err = 0;
    dm_set_busy_timeout(0);
    EXPECT_EQ(dm_session("127.0.0.1", dm_service_port(svc), nullptr, 1, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_NOSESS);
    EXPECT_TRUE(logged("serves no more sessions; gave up after 1 tries"));

    dm_set_busy_timeout(120);
    dm_client_t *second = nullptr;
    int second_err = 1;
    std::thread t([&] {
        second = dm_session("127.0.0.1", dm_service_port(svc), nullptr, 1, nullptr, 0, &second_err);
    });
    EXPECT_TRUE(wait_for([] { return logged("serves no more sessions - retrying"); }));
    dm_client_shutdown(dc);  // the first session ends: the retry gets in
    dc = nullptr;
    t.join();
    dm_set_busy_timeout(300);
    stdmsg_set_plugin_log(nullptr);
    ASSERT_NE(second, nullptr) << second_err;
    EXPECT_EQ(second_err, 0);
    dc = second;
    int ferr = 0;
    dmc_file_t *df = open("generic:/share/after", kCreate, &ferr);
    ASSERT_NE(df, nullptr) << ferr;
    EXPECT_EQ(dm_file_close(df), 0);
}

TEST(DmOptions, UnknownOptionOrSizeChangesNothing) {
    int v = 123, before = 0, after = 0;
    ASSERT_EQ(dm_get_option(1, &before, 4), 0);
    EXPECT_EQ(dm_set_option(7, &v, 4), DM_ERR_INVALID_LEN);
    long long big = 5;
    EXPECT_EQ(dm_set_option(1, &big, 8), DM_ERR_INVALID_LEN);
    ASSERT_EQ(dm_get_option(1, &after, 4), 0);
    EXPECT_EQ(before, after);
    EXPECT_EQ(dm_get_option(7, &after, 4), DM_ERR_INVALID_LEN);
}

// ---- faults from the service ----

TEST_F(Fixture, NoSpaceIsSeenByTheSynchronousWrite) {
    dm_service_opts_t o = {};
    o.pref_reserve_mb = 1;
    o.nospc_after = 3 * kPg / 2 * 4;  // 1.5 MiB
    start(o);
    connect();
    int err;
    dmc_file_t *df = open("generic:/share/full", kCreate, &err);
    ASSERT_NE(df, nullptr);
    std::string d = data_of(kPg, 1);
    long rc = 0;
    uint64_t at = 0;
    for (; at < 16 * kPg; at += kPg) {
        rc = dm_file_write(df, d.data(), at, kPg);
        if (rc < 0) break;
    }
    EXPECT_EQ(rc, DM_ERR_NOSPC);
    // The first refused page is at 1.5 MiB; the next synchronous write (one
    // per MiB) is at 2 MiB at the latest.
    EXPECT_LE(at, 8 * kPg);
    EXPECT_EQ(dm_file_write(df, d.data(), at + kPg, kPg), DM_ERR_NOSPC);  // latched
    EXPECT_EQ(dm_file_close(df), DM_ERR_NOSPC);  // and reported at close
}

TEST_F(Fixture, AnErrorOnTheNthPageWriteIsReportedAtClose) {
    dm_service_opts_t o = {};
    o.fail_page = 3;
    start(o);
    connect();
    int err;
    dmc_file_t *df = open("generic:/share/nth", kCreate, &err);
    ASSERT_NE(df, nullptr);
    std::string d = data_of(6 * kPg, 2);
    EXPECT_EQ(write_all(df, d, kPg), 0);  // the replies are not in yet
    EXPECT_EQ(dm_file_close(df), EIO);
}

// The sync goes out before the page replies are in: a refused page write
// still comes first (with its offset, the file left open for the close),
// also when the appliance answers the sync before held-back page replies;
// without a refusal the sync's answer is the result and the data is there.
TEST_F(Fixture, SyncBeforeTheLastRepliesStillReportsARefusal) {
    struct Case {
        uint32_t fail_page;
        uint32_t reorder;
    } cases[] = {{0, 0}, {0, 4}, {3, 0}, {3, 4}, {6, 4}};
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fail_page << " " << c.reorder);
        dm_service_opts_t o = {};
        o.fail_page = c.fail_page;
        o.reorder = c.reorder;
        start(o);
        connect();
        std::string name = "sync" + std::to_string(i++);
        int err;
        dmc_file_t *df = open("generic:/share/" + name, kCreate, &err);
        ASSERT_NE(df, nullptr);
        std::string d = data_of(6 * kPg + 5, 9);
        ASSERT_EQ(write_all(df, d, 65536), 0);  // the replies are not in yet
        int rc = dm_file_sync_settle(df);
        if (c.fail_page != 0) {
            EXPECT_EQ(rc, EIO);
            EXPECT_EQ(df->error_off, uint64_t(c.fail_page - 1) * kPg);
            ASSERT_NE(df->f, nullptr);  // open still: the caller closes it
            EXPECT_EQ(dm_file_close(df), EIO);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(dm_file_close(df), 0);
            EXPECT_TRUE(read_all(store + "/share/" + name) == d);
        }
        EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
        dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
    }
}

TEST_F(Fixture, AnErrorOnTheNthPageWriteFailsTheNextWrites) {
    setenv("DMC_PAGE_CNT", "4", 1);  // replies are collected to free pages
    dm_service_opts_t o = {};
    o.fail_page = 3;
    start(o);
    connect();
    int err;
    dmc_file_t *df = open("generic:/share/nth", kCreate, &err);
    ASSERT_NE(df, nullptr);
    std::string d = data_of(kPg, 2);
    long rc = 0;
    int failed_at = -1;
    for (int i = 0; i < 20; ++i) {
        rc = dm_file_write(df, d.data(), uint64_t(i) * kPg, kPg);
        if (rc < 0 && failed_at < 0) failed_at = i;
        if (failed_at >= 0) {
            EXPECT_EQ(rc, DM_ERR_UNKNOWN) << i;  // every later write
        }
    }
    EXPECT_GE(failed_at, 3);
    EXPECT_LE(failed_at, 10);
    EXPECT_EQ(dm_file_close(df), EIO);
}

TEST_F(Fixture, PageReadErrors) {
    struct Case {
        uint32_t count;  // page requests failing from the second on
        bool ok;
    } cases[] = {{1, true}, {1000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        dm_service_opts_t o = {};
        o.fail_page = 4 + 2;  // the 4 writes, then the second page read
        o.fail_page_count = c.count;
        start(o);
        connect();
        std::string d = data_of(4 * kPg, 4);
        int err;
        dmc_file_t *df = open("generic:/share/rd", O_RDWR | O_CREAT | O_TRUNC, &err);
        ASSERT_NE(df, nullptr);
        ASSERT_EQ(write_all(df, d, kPg), 0);
        ASSERT_EQ(dm_file_close(df), 0);
        df = open("generic:/share/rd", 0, &err);
        ASSERT_NE(df, nullptr);
        long rc;
        std::string got = read_back(df, kPg, &rc);
        if (c.ok) {
            EXPECT_EQ(rc, 0);  // the page is fetched again
            EXPECT_TRUE(got == d);
        } else {
            EXPECT_EQ(rc, DM_ERR_UNKNOWN);  // EIO, never zeros handed back as data
            EXPECT_LE(got.size(), kPg);
        }
        dm_file_close(df);
        dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
    }
}

// A read longer than one data-mover read takes several; one read is still
// refused above the limit.
TEST_F(Fixture, ReadsOfAnyLengthTakeSeveralDataMoverReads) {
    constexpr size_t kMiB = size_t(1) << 20;
    const size_t size = 17 * kMiB + 5;
    const std::string d = data_of(size, 12);
    std::ofstream(store + "/share/long", std::ios::binary) << d;
    {
        start();
        connect();
        int err;
        dmc_file_t *df = open("generic:/share/long", 0, &err);
        ASSERT_NE(df, nullptr) << err;
        std::vector<char> one(DM_READ_MAX + 1);
        EXPECT_EQ(dm_read_ra(df, one.data(), 0, DM_READ_MAX + 1, nullptr), DM_ERR_INVALID_LEN);
        const struct {
            uint64_t off;
            size_t len;
        } reads[] = {
            {0, DM_READ_MAX},                 // one read
            {0, DM_READ_MAX + 1},             // the least that takes two
            {kPg, 8 * kMiB},                  // page-aligned
            {3 * kPg + 17, 16 * kMiB + 3},    // three reads, from inside a page
            {size - 100, 24 * kMiB},          // cut at the end of the file
            {size, 9 * kMiB},                 // at the end
            {size + 5, 9 * kMiB},             // past it
        };
        for (const auto &r : reads) {
            SCOPED_TRACE(testing::Message() << r.off << " " << r.len);
            std::vector<char> buf(r.len, 'z');
            const size_t want = r.off >= size ? 0 : std::min<size_t>(r.len, size - r.off);
            const long n = dm_read_block(df, buf.data(), r.off, r.len);
            EXPECT_EQ(n, long(want));
            if (n != long(want)) continue;
            const size_t from = size_t(std::min<uint64_t>(r.off, size));
            EXPECT_TRUE(std::string(buf.data(), want) == d.substr(from, want));
            EXPECT_TRUE(std::all_of(buf.begin() + long(want), buf.end(), [](char c) { return c == 'z'; }));
        }
        EXPECT_EQ(dm_file_close(df), 0);
        dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
    }
    // A page that fails in the second read fails the whole, never a short
    // read of what the first one brought.
    dm_service_opts_t o = {};
    o.fail_page = 40;  // page 39; the first read takes pages 0 to 30
    o.fail_page_count = 1000;
    start(o);
    connect();
    int err;
    dmc_file_t *df = open("generic:/share/long", 0, &err);
    ASSERT_NE(df, nullptr) << err;
    std::vector<char> buf(16 * kMiB);
    EXPECT_EQ(dm_read_block(df, buf.data(), 0, buf.size()), DM_ERR_UNKNOWN);
    dm_file_close(df);
}

TEST_F(Fixture, DelayedAndReorderedRepliesKeepTheData) {
    dm_service_opts_t o = {};
    o.delay_ms = 3;
    o.reorder = 7;
    start(o);
    connect();
    std::string d = data_of(3 * 1024 * 1024 + 99, 6);
    int err;
    dmc_file_t *df = open("generic:/share/slow", kCreate, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_all(df, d, 200000), 0);
    ASSERT_EQ(dm_file_close(df), 0);
    EXPECT_EQ(read_all(store + "/share/slow"), d);
    df = open("generic:/share/slow", 0, &err);
    ASSERT_NE(df, nullptr);
    long rc;
    EXPECT_TRUE(read_back(df, kPg, &rc) == d);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dm_file_close(df), 0);
}

TEST_F(Fixture, AReadReplyLongerThanAskedIsRefused) {
    dm_service_opts_t o = {};
    o.read_extra = 100;
    start(o);
    connect();
    std::ofstream(store + "/share/long") << data_of(3 * kPg, 8);
    int err;
    dmc_file_t *df = open("generic:/share/long", 0, &err);
    ASSERT_NE(df, nullptr);
    // The page after the one read is watched: nothing may spill into it.
    std::vector<char> buf(kPg, 'z');
    EXPECT_EQ(dm_read_ra(df, buf.data(), 0, kPg, nullptr), DM_ERR_BADMSG);
    EXPECT_EQ(buf, std::vector<char>(kPg, 'z'));
    dm_file_close(df);
}

TEST_F(Fixture, ConnectionClosedMidFile) {
    struct Case {
        bool write;
    } cases[] = {{true}, {false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write);
        std::string d = data_of(4 * 1024 * 1024, 10);
        std::ofstream(store + "/share/src", std::ios::binary) << d;
        dm_service_opts_t o = {};
        o.close_after_bytes = 1024 * 1024;
        start(o);
        connect();
        int err;
        dmc_file_t *df = c.write ? open("generic:/share/dst", O_RDWR | O_CREAT | O_TRUNC, &err)
                                 : open("generic:/share/src", 0, &err);
        ASSERT_NE(df, nullptr);
        long rc = 0;
        if (c.write) {
            rc = write_all(df, d, kPg);
            int crc = dm_file_close(df);
            EXPECT_TRUE(rc < 0 || crc < 0) << rc << " " << crc;
        } else {
            std::string got = read_back(df, kPg, &rc);
            EXPECT_LT(rc, 0);
            EXPECT_LT(got.size(), d.size());
            EXPECT_LT(dm_file_close(df), 0);
        }
        EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
        dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
    }
}

}  // namespace

namespace {

int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Refused opens, a lost connection and failing page requests, each followed
// by the session's end: every descriptor (shadow files, sockets, the
// appliance's files) is closed again.
TEST_F(Fixture, ErrorPathsLeaveNoDescriptorsOpen) {
    std::string d = data_of(4 * 1024 * 1024, 10);
    std::ofstream(store + "/share/src", std::ios::binary) << d;
    const int before = open_fds();
    struct Case {
        uint64_t close_after_bytes;
        uint32_t fail_page;
    } cases[] = {{0, 0}, {1024 * 1024, 0}, {0, 3}};
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(i);
        dm_service_opts_t o = {};
        o.close_after_bytes = c.close_after_bytes;
        o.fail_page = c.fail_page;
        o.fail_page_count = 1000;
        start(o);
        connect();
        int err;
        EXPECT_EQ(open("generic:/share/src", kCreate, &err), nullptr);  // exists
        EXPECT_EQ(open("generic:/share/missing", 0, &err), nullptr);
        dmc_file_t *df = open("generic:/share/src", 0, &err);
        ASSERT_NE(df, nullptr);
        long rc;
        read_back(df, kPg, &rc);
        dm_file_close(df);
        df = open("generic:/share/w" + std::to_string(i++), O_RDWR | O_CREAT | O_TRUNC, &err);
        if (df != nullptr) {
            write_all(df, d, 3 * kPg + 5);
            if (dm_file_sync(df) == 0) dm_file_close(df);  // a failed sync released it
        }
        dm_client_shutdown(dc);
        dc = nullptr;
        dm_service_destroy(svc);
        svc = nullptr;
        EXPECT_EQ(open_fds(), before);
    }
}

}  // namespace
