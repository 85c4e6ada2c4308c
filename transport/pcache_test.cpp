// Tests of the page cache: loads and write-back against real files, page
// matching, reuse order, read-ahead, concurrent use of a small cache and
// failing asynchronous I/O (a full device, a size-limited file system).
#include "transport/pcache.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/test_tmp.h"
#include "transport/pthread_locks.h"

namespace {

constexpr uint32_t kPg = 4096;

std::string make_tmpdir() { return test_tmp::make_dir("pcache_test."); }

void write_file(const std::string &path, const std::vector<unsigned char> &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::vector<unsigned char> out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
}

// Byte i of a page-aligned pattern file.
unsigned char pat(size_t i) { return (unsigned char)((i * 7 + i / kPg) & 0xff); }

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = pat(i);
    return v;
}

class PcacheTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_tmpdir(); }
    void TearDown() override {
        if (f_) file_io_close(f_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    file_t *open_file(const std::string &name, size_t size) {
        path_ = dir_ + "/" + name;
        write_file(path_, pattern(size));
        int rc = -1;
        f_ = file_io_open(path_.c_str(), 0, O_RDWR, &rc);
        EXPECT_EQ(rc, 0);
        return f_;
    }
    std::string dir_, path_;
    file_t *f_ = nullptr;
};

TEST_F(PcacheTest, LoadModifyFlushRoundTrip) {
    file_t *f = open_file("data", 3 * kPg + 100);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 4, 2, &rc);
    ASSERT_NE(pc, nullptr);
    // Synchronous and asynchronous loads both give the file's bytes.
    for (int flags : {(int)PCACHE_SYNC, 0}) {
        for (int pg = 0; pg < 4; ++pg) {
            pcache_ent_t *p = pcache_get_page(pc, f, (dmoff_t)pg * kPg + 10, kPg, 1, flags);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(pcache_iodone(pc, p), 0);
            uint32_t want = pg < 3 ? kPg : 100;
            ASSERT_EQ(p->usz, want) << "page " << pg;
            EXPECT_EQ(p->off, (dmoff_t)pg * kPg);
            for (uint32_t i = 0; i < want; ++i) ASSERT_EQ(p->data[i], pat(pg * kPg + i));
            EXPECT_EQ(pcache_freepg(pc, p, 0), 1);
            ost_mutex_unlock(&p->mutex);
        }
    }
    // Change two pages (one grows the file), then flush everything.
    pcache_ent_t *p = pcache_get_page(pc, f, kPg, kPg, 1, PCACHE_SYNC);
    memset(p->data, 0xAA, 10);
    EXPECT_EQ(pcache_dirty(pc, p, 1), 1);
    EXPECT_EQ(pcache_dirty(pc, p, 1), 0);
    pcache_freepg(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
    p = pcache_get_page(pc, f, 3 * kPg, kPg, 1, PCACHE_SYNC);
    memset(p->data + 100, 0xBB, 50);
    p->usz = 150;
    pcache_dirty(pc, p, 2);
    pcache_freepg(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
    EXPECT_EQ(pc->dirty_cnt, 2);
    EXPECT_EQ(pcache_cleanup(pc, 1), 2);  // pages written
    std::vector<unsigned char> want = pattern(3 * kPg + 150);
    memset(want.data() + kPg, 0xAA, 10);
    memset(want.data() + 3 * kPg + 100, 0xBB, 50);
    EXPECT_EQ(read_file(path_), want);
}

TEST_F(PcacheTest, MatchUsesValidBytesUnlessWholePageAsked) {
    file_t *f = open_file("small", 50);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 2, 1, &rc);
    ASSERT_NE(pc, nullptr);
    pcache_ent_t *p = pcache_get_page(pc, f, 0, kPg, 1, PCACHE_SYNC);
    ASSERT_EQ(p->usz, 50u);
    pcache_freepg(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
    struct {
        dmoff_t off;
        int flags;
        bool hit;
    } cases[] = {
        {0, 0, true}, {49, 0, true}, {50, 0, false}, {100, 0, false},
        {100, PCACHE_MATCH_PAGE, true}, {kPg - 1, PCACHE_MATCH_PAGE, true},
        {kPg, PCACHE_MATCH_PAGE, false},
    };
    for (auto &c : cases) {
        pcache_ent_t *q = pcache_lookup_page(pc, f, c.off, 1, c.flags);
        EXPECT_EQ(q != nullptr, c.hit) << "off " << c.off << " flags " << c.flags;
        if (q) {
            EXPECT_EQ(q, p);
            EXPECT_FALSE(q->state & PCE_FREE);  // referenced pages leave the free list
            pcache_freepg(pc, q, 0);
            ost_mutex_unlock(&q->mutex);
        }
    }
    // Another key is another page set.
    EXPECT_EQ(pcache_lookup_page(pc, f, 0, 2, 0), nullptr);
    EXPECT_EQ(pcache_cleanup(pc, 0), 0);
}

TEST_F(PcacheTest, DirtyHeadIsSkippedThenWrittenBackAndReused) {
    file_t *f = open_file("reuse", 4 * kPg);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 2, 1, &rc);
    ASSERT_NE(pc, nullptr);
    pcache_ent_t *pages[2];
    for (int i = 0; i < 2; ++i) {
        pages[i] = pcache_get_page(pc, f, (dmoff_t)i * kPg, kPg, 1, PCACHE_SYNC);
        memset(pages[i]->data, 0x10 + i, kPg);
        pcache_dirty(pc, pages[i], 0);
        pcache_freepg(pc, pages[i], 0);
        ost_mutex_unlock(&pages[i]->mutex);
    }
    // Both free pages are dirty: the first pass moves page 0 behind page 1,
    // the second writes page 1 back and reuses it.
    pcache_ent_t *p = pcache_get_page(pc, f, 2 * kPg, kPg, 1, PCACHE_SYNC);
    EXPECT_EQ(p, pages[1]);
    EXPECT_EQ(p->off, 2 * kPg);
    EXPECT_EQ(p->data[0], pat(2 * kPg));
    std::vector<unsigned char> now = read_file(path_);
    EXPECT_EQ(now[kPg], 0x11);      // written back before reuse
    EXPECT_EQ(now[0], pat(0));      // page 0 still only in the cache
    EXPECT_TRUE(pages[0]->state & PCE_DIRTY);
    EXPECT_EQ(pc->free_list.head, pages[0]);
    pcache_freepg(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
    EXPECT_EQ(pcache_cleanup(pc, 1), 1);
    EXPECT_EQ(read_file(path_)[0], 0x10);
}

TEST_F(PcacheTest, PutPageResults) {
    file_t *f = open_file("put", 2 * kPg);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 4, 2, &rc);
    ASSERT_NE(pc, nullptr);
    // A clean page is not written, even with its read still in flight.
    pcache_ent_t *p = pcache_get_page(pc, f, 0, kPg, 1, 0);
    ost_mutex_unlock(&p->mutex);
    EXPECT_EQ(pcache_put_page(pc, p, 0, nullptr), 0);
    ost_mutex_lock(&p->mutex);
    pcache_iodone(pc, p);
    memset(p->data, 0x55, kPg);
    pcache_dirty(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
    // Dirty: submitted; again while that write is in flight (it stays busy
    // until a completion pass collects it): 2.
    EXPECT_EQ(pcache_put_page(pc, p, 0, nullptr), 1);
    EXPECT_EQ(pcache_put_page(pc, p, 0, nullptr), 2);
    ost_mutex_lock(&p->mutex);
    EXPECT_EQ(pcache_iodone(pc, p), 0);
    EXPECT_FALSE(p->state & (PCE_DIRTY | PCE_BUSY | PCE_IOPEND));
    pcache_freepg(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
    EXPECT_EQ(read_file(path_)[kPg - 1], 0x55);
    EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// Forgetting a file's pages waits for reads still in flight into them, so
// a page is never reused (or its file closed) under a running request.
TEST_F(PcacheTest, ForgettingFilePagesWaitsForTheirIo) {
    file_t *f = open_file("forget", 4 * kPg);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 4, 4, &rc);
    ASSERT_NE(pc, nullptr);
    pcache_ent_t *pages[3];
    for (int i = 0; i < 3; ++i) {
        pages[i] = pcache_get_page(pc, f, (dmoff_t)i * kPg, kPg, 1, 0);  // asynchronous
        pcache_freepg(pc, pages[i], 0);
        ost_mutex_unlock(&pages[i]->mutex);
    }
    EXPECT_EQ(f->pg_cnt, 3);
    EXPECT_EQ(pcache_flush_file(f, pcache_free, PCACHE_SYNC), 0);  // nothing dirty
    EXPECT_EQ(f->pg_cnt, 0);
    EXPECT_EQ(f->pg_head, nullptr);
    for (pcache_ent_t *p : pages) {
        EXPECT_FALSE(p->state & (PCE_BUSY | PCE_IOPEND | PCE_ACTIVE));
        EXPECT_TRUE(p->state & PCE_FREE);
    }
    EXPECT_EQ(pc->aio_free_cnt, pc->aio_cnt);
    EXPECT_EQ(pcache_lookup_page(pc, f, 0, 1, 0), nullptr);
    EXPECT_EQ(pcache_free(pc, pages[0]), PCACHE_ERR_PGSTATE);
    EXPECT_EQ(pcache_cleanup(pc, 0), 0);
}

TEST_F(PcacheTest, ReadAheadStopsAtCachedPage) {
    file_t *f = open_file("ra", 32 * kPg);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 24, 4, &rc);
    ASSERT_NE(pc, nullptr);
    pcache_ent_t *q = pcache_get_page(pc, f, 5 * kPg, kPg, 1, PCACHE_SYNC);
    pcache_freepg(pc, q, 0);
    ost_mutex_unlock(&q->mutex);
    pcache_ent_t *p = pcache_get_page_ra(pc, f, 0, 1, 16, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->usz, kPg);
    EXPECT_EQ(p->data[7], pat(7));
    pcache_freepg(pc, p, 0);
    ost_mutex_unlock(&p->mutex);
    EXPECT_EQ(pc->stats.ra_tried, 5u);
    EXPECT_EQ(pc->stats.ra_stops, 1u);
    // Pages 1..4 were read ahead and are served from the cache.
    for (int i = 1; i <= 4; ++i) {
        pcache_ent_t *r = pcache_lookup_page(pc, f, (dmoff_t)i * kPg, 1, PCACHE_SYNC);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_TRUE(r->state & PCE_RA);
        EXPECT_EQ(r->data[1], pat(i * kPg + 1));
        pcache_freepg(pc, r, 0);
        ost_mutex_unlock(&r->mutex);
    }
    EXPECT_EQ(pcache_lookup_page(pc, f, 6 * kPg, 1, 0), nullptr);
    EXPECT_EQ(pcache_cleanup(pc, 0), 0);
}

TEST_F(PcacheTest, GetPageWaitsWhileEveryPageIsReferenced) {
    file_t *f = open_file("wait", 8 * kPg);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 3, 1, &rc);
    ASSERT_NE(pc, nullptr);
    pcache_ent_t *held[3];
    for (int i = 0; i < 3; ++i) {
        held[i] = pcache_get_page(pc, f, (dmoff_t)i * kPg, kPg, 1, PCACHE_SYNC);
        ost_mutex_unlock(&held[i]->mutex);
    }
    std::atomic<pcache_ent_t *> got{nullptr};
    std::thread t([&] {
        pcache_ent_t *p = pcache_get_page(pc, f, 5 * kPg, kPg, 1, PCACHE_SYNC);
        got = p;
        pcache_freepg(pc, p, 0);
        ost_mutex_unlock(&p->mutex);
    });
    while (__atomic_load_n(&pc->stats.free_waits, __ATOMIC_RELAXED) == 0) sched_yield();
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_EQ(pcache_relpg(pc, held[1], 0), 1);
    t.join();
    EXPECT_EQ(got.load(), held[1]);
    EXPECT_EQ(pcache_relpg(pc, held[0], 0), 1);
    EXPECT_EQ(pcache_relpg(pc, held[2], 0), 1);
    EXPECT_EQ(pcache_cleanup(pc, 0), 0);
}

// Several threads share a cache much smaller than their working set: every
// page is in use most of the time, pages are reused constantly and written
// back before reuse. Each thread owns its own pages, stamps them with a
// version and checks that it always reads its last version back.
TEST_F(PcacheTest, ConcurrentUseOfSmallCacheKeepsEveryWrite) {
    constexpr int kThreads = 4, kPagesPerThread = 6, kRounds = 40;
    file_t *f = open_file("conc", (size_t)kThreads * kPagesPerThread * kPg);
    int rc = 0;
    pcache_t *pc = pcache_init(nullptr, kPg, 4, 1, &rc);
    ASSERT_NE(pc, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            std::vector<int> version(kPagesPerThread, 0);
            unsigned seed = (unsigned)t * 7919u + 1u;
            for (int r = 0; r < kRounds; ++r) {
                int i = (int)(rand_r(&seed) % kPagesPerThread);
                dmoff_t off = (dmoff_t)(t * kPagesPerThread + i) * kPg;
                int flags = (r % 3 == 0) ? 0 : PCACHE_SYNC;
                pcache_ent_t *p = pcache_get_page(pc, f, off, kPg, 1, flags);
                pcache_iodone(pc, p);
                unsigned char want = version[i] == 0 ? pat((size_t)off) : (unsigned char)version[i];
                if (p->off != off || p->usz != kPg || p->data[0] != want || p->data[kPg - 1] != (version[i] == 0 ? pat((size_t)off + kPg - 1) : want))
                    failures++;
                version[i] = (t * 50 + r) % 250 + 1;
                memset(p->data, version[i], kPg);
                pcache_dirty(pc, p, 0);
                pcache_freepg(pc, p, 0);
                ost_mutex_unlock(&p->mutex);
                if (r % 5 == 0) pcache_put_page(pc, p, 0, nullptr);  // some write-backs in flight
            }
        });
    }
    for (auto &th : ts) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(pc->stats.free_waits + pc->stats.writes, 0u);
    EXPECT_GE(pcache_cleanup(pc, 1), 0);
    // Every page on disk holds either its original pattern or one version.
    std::vector<unsigned char> disk = read_file(path_);
    ASSERT_EQ(disk.size(), (size_t)kThreads * kPagesPerThread * kPg);
    for (size_t pg = 0; pg < disk.size() / kPg; ++pg) {
        const unsigned char *d = disk.data() + pg * kPg;
        bool original = d[0] == pat(pg * kPg) && d[kPg - 1] == pat(pg * kPg + kPg - 1);
        bool uniform = std::all_of(d, d + kPg, [&](unsigned char c) { return c == d[0]; });
        EXPECT_TRUE(original || uniform) << "page " << pg;
    }
}

// Failing asynchronous I/O: the page comes back with the error bit, no valid
// bytes and the error; the file records the code.
TEST_F(PcacheTest, FailedAsyncIoMarksPageAndFile) {
    struct {
        const char *what;
        const char *target;  // what the file's descriptor is replaced by
        bool write;
        int want;
    } cases[] = {
        {"write to a full device", "/dev/full", true, FILE_ERR_NOSPC},
        {"read from a directory", "/", false, FILE_ERR_AIO},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = dir_ + "/fail";
        write_file(p, pattern(kPg));
        int rc = 0;
        file_t *f = file_io_open(p.c_str(), 0, O_RDWR, &rc);
        ASSERT_NE(f, nullptr);
        pcache_t *pc = pcache_init(nullptr, kPg, 2, 1, &rc);
        ASSERT_NE(pc, nullptr);
        pcache_ent_t *pg = nullptr;
        if (c.write) {
            pg = pcache_get_page(pc, f, 0, kPg, 1, PCACHE_SYNC);
            pcache_dirty(pc, pg, 0);
            ost_mutex_unlock(&pg->mutex);
        }
        int bad = open(c.target, c.write ? O_WRONLY : O_RDONLY);
        ASSERT_GE(bad, 0);
        ASSERT_GE(dup2(bad, f->fd), 0);
        close(bad);
        if (c.write) {
            EXPECT_EQ(pcache_put_page(pc, pg, 0, nullptr), 1);
            ost_mutex_lock(&pg->mutex);
        } else {
            pg = pcache_get_page(pc, f, 0, kPg, 1, 0);
        }
        EXPECT_EQ(pcache_iodone(pc, pg), c.want);
        EXPECT_TRUE(pg->state & PCE_IOERR);
        EXPECT_EQ(pg->usz, 0u);
        EXPECT_FALSE(pg->state & (PCE_BUSY | PCE_IOPEND | PCE_DIRTY));
        EXPECT_EQ(f->error, c.want);
        pcache_freepg(pc, pg, 0);
        ost_mutex_unlock(&pg->mutex);
        EXPECT_EQ(pcache_flush_file(f, pcache_free, PCACHE_SYNC), 0);
        EXPECT_EQ(f->pg_cnt, 0);
        EXPECT_EQ(pcache_cleanup(pc, 0), 0);
        file_io_close(f);
    }
}

// Runs in a child process inside its own mount namespace, on a 64 KiB tmpfs.
// Writes pages until the file system is full: no write is reported as done
// that did not reach the file, and the file records no space.
int nospace_child(const char *mnt) {
    std::string path = std::string(mnt) + "/big";
    int rc = 0;
    file_t *f = file_io_open(path.c_str(), 0, O_RDWR | O_CREAT, &rc);
    if (f == nullptr) return 10;
    pcache_t *pc = pcache_init(nullptr, kPg * 5, 8, 4, &rc);  // 20 KiB pages
    if (pc == nullptr) return 11;
    std::vector<pcache_ent_t *> pages;
    for (int i = 0; i < 8; ++i) {
        pcache_ent_t *p = pcache_get_page(pc, f, (dmoff_t)i * pc->pg_sz, pc->pg_sz, 1, PCACHE_SYNC);
        memset(p->data, 'a' + i, pc->pg_sz);
        p->usz = pc->pg_sz;
        pcache_dirty(pc, p, 0);
        ost_mutex_unlock(&p->mutex);
        pages.push_back(p);
    }
    for (pcache_ent_t *p : pages)
        if (pcache_put_page(pc, p, 0, nullptr) != 1) return 12;
    int ok = 0, failed = 0;
    for (pcache_ent_t *p : pages) {
        ost_mutex_lock(&p->mutex);
        int e = pcache_iodone(pc, p);
        if (e == 0 && p->usz == pc->pg_sz) ok++;
        else if (e == FILE_ERR_NOSPC && (p->state & PCE_IOERR) && p->usz == 0) failed++;
        else return 13;
        pcache_freepg(pc, p, 0);
        ost_mutex_unlock(&p->mutex);
    }
    if (failed == 0 || f->error != FILE_ERR_NOSPC) return 14;
    // Every page reported written is in the file in full.
    for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i]->state & PCE_IOERR) continue;
        std::vector<unsigned char> buf(pc->pg_sz);
        if (pread(f->fd, buf.data(), buf.size(), (off_t)(i * pc->pg_sz)) != (ssize_t)buf.size()) return 15;
        for (unsigned char c : buf)
            if (c != 'a' + i) return 16;
    }
    (void)ok;
    pcache_flush_file(f, pcache_free, PCACHE_SYNC);
    if (pcache_cleanup(pc, 0) != 0) return 17;
    file_io_close(f);
    return 0;
}

TEST(PcacheNoSpace, AsyncWritesOnSizeLimitedFileSystem) {
    const char *mnt = getenv("PCACHE_NOSPACE_MNT");
    if (mnt != nullptr) {  // the re-executed child
        int r = nospace_child(mnt);
        EXPECT_EQ(r, 0);
        return;
    }
    test_tmp::Dir tmpl("pcache_nospace.");
    ASSERT_FALSE(tmpl.path().empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("tmpfs", tmpl, "tmpfs", 0, "size=64k") != 0) _exit(77);
        setenv("PCACHE_NOSPACE_MNT", tmpl, 1);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) _exit(78);
        self[n] = '\0';
        char filter[] = "--gtest_filter=PcacheNoSpace.AsyncWritesOnSizeLimitedFileSystem";
        char *argv[] = {self, filter, nullptr};
        execv(self, argv);
        _exit(79);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    rmdir(tmpl);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
