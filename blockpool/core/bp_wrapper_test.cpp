// Tests of the engine wrappers: error mapping, counting, range reads and
// whole-file loads, path creation, huge-page allocation, the hashing thread
// and the lock file against another process; a failed change of a pool's
// file (an admin file's write, sync, rename or folder sync; a rename) fencing
// the folder, and the wrappers refusing changes under it.
#include "blockpool/core/bp_wrapper.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "blockpool/core/bp_admin_file.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/dirread.h"
#include "common/containers/file.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/rope.h"
#include "common/runtime/filetype.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/ml_huge_pool.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/hash_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"

namespace {

// The error's text, then destroys it; "" for NULL.
std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string t = ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    return t;
}

class Wrappers : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        st = bp_statistics_create();
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log, collect, this);
        base = testing::TempDir() + "bpwrap" + std::to_string(getpid());
        mkdir(base.c_str(), 0755);
    }
    void TearDown() override {
        ml_log_destroy(log);
        bp_statistics_destroy(st);
        std::string cmd = "rm -rf '" + base + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        BankTest::TearDown();
    }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<Wrappers *>(context)->lines.push_back(std::to_string(level) + " " + message);
    }
    bp_statistics_t *st = nullptr;
    ml_log *log = nullptr;
    std::vector<std::string> lines;
    std::string base;
};

TEST_F(Wrappers, NoSpaceMapsByPoolFlag) {
    for (bool pool : {true, false}) {
        ml_file_handle *f = nullptr;
        ASSERT_EQ(bp_wrap_file_open(st, log, pool, "/dev/full", FILE_WRONLY | FILE_BINARY, &f), nullptr);
        char data[4096] = {};
        ml_error_stack *e = bp_wrap_file_write(st, log, pool, f, data, sizeof data);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), pool ? 10014 : 10015);
        ml_error_stack_destroy(e);
        ml_error_stack *c = bp_wrap_file_close(st, log, pool, f);
        if (c) ml_error_stack_destroy(c);
    }
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_OPEN_COUNT), 2);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_WRITE_COUNT), 2);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_WRITE_BYTES), 0);
}

TEST_F(Wrappers, MappingTable) {
    struct {
        int32_t library;
        bool pool;
        int32_t engine;
    } cases[] = {{50007, true, 10014}, {50007, false, 10015}, {50010, true, 10009}, {50010, false, 10009},
                 {50014, true, 6},     {50014, false, 6},     {50005, true, 10007}, {50005, false, 11}};
    for (const auto &c : cases) {
        ml_error_stack *e = bp_wrap_map_error(ml_error_stack_create(c.library, "x"), c.pool);
        EXPECT_EQ(ml_error_stack_code(e), c.engine);
        EXPECT_STREQ(e->entries[0], "x");
        ml_error_stack_destroy(e);
    }
    EXPECT_EQ(bp_wrap_map_error(nullptr, true), nullptr);
}

TEST_F(Wrappers, RangeReads) {
    std::string missing = base + "/missing";
    char buffer[100];
    uint64_t got = 99;
    ASSERT_EQ(bp_wrap_file_read_range(st, log, true, missing.c_str(), 0, 100, 0, buffer, &got), nullptr);
    EXPECT_EQ(got, 0u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "6 File \"" + missing + "\" is missing.");
    std::string sixty = base + "/sixty";
    { std::ofstream(sixty) << std::string(60, 'z'); }
    ASSERT_EQ(bp_wrap_file_read_range(st, log, true, sixty.c_str(), 0, 100, 0, buffer, &got), nullptr);
    EXPECT_EQ(got, 60u);
    EXPECT_EQ(lines.back(), "6 File \"" + sixty + "\" is truncated.");
    ASSERT_EQ(bp_wrap_file_read_range(st, log, true, sixty.c_str(), 50, 10, 0, buffer, &got), nullptr);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_SEEK_COUNT), 1);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_READ_BYTES), 70);
}

TEST_F(Wrappers, PathsAndFiles) {
    ml_error_stack *e = bp_wrap_create_path(st, log, true, base.c_str(), FT_DIRECTORY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 2);
    ml_error_stack_destroy(e);
    std::string a = base + "/a", b = base + "/b";
    int64_t written = 0;
    ASSERT_EQ(bp_wrap_save_file(st, log, true, a.c_str(), "hello", 5, &written), nullptr);
    EXPECT_EQ(written, 5);
    ASSERT_EQ(bp_wrap_file_rename(st, log, true, a.c_str(), b.c_str()), nullptr);
    e = bp_wrap_file_rename(st, log, false, a.c_str(), b.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 11);
    EXPECT_EQ(std::string(e->entries[e->count - 1]), "Error renaming file from \"" + a + "\" to \"" + b + "\".");
    ml_error_stack_destroy(e);
    bool exists = false;
    ASSERT_EQ(bp_wrap_file_exists(st, log, true, b.c_str(), &exists), nullptr);
    EXPECT_TRUE(exists);
    ASSERT_EQ(bp_wrap_path_exists(st, log, base.c_str(), &exists), nullptr);
    EXPECT_TRUE(exists);
    ASSERT_EQ(bp_wrap_delete_path(st, log, true, b.c_str(), FT_FILE), nullptr);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_RENAME_COUNT), 2);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DELETE_COUNT), 1);
    bp_wrap_delete_path(st, log, true, base.c_str(), FT_DIRECTORY);
    EXPECT_EQ(test_capture::messages().back(), "Wrapper does not capture dir delete stats.");
    // A NULL statistics object counts nothing and behaves the same.
    ASSERT_EQ(bp_wrap_save_file(nullptr, nullptr, true, a.c_str(), "x", 1, &written), nullptr);
}

TEST_F(Wrappers, AllocationAndDirectories) {
    std::string f = base + "/alloc";
    ASSERT_EQ(bp_wrap_file_allocate(st, log, true, f.c_str(), 65536, FT_FILE), nullptr);
    uint64_t allocated = 0, size = 0;
    bool exists = false;
    ASSERT_EQ(bp_wrap_file_get_sizes(f.c_str(), true, &allocated, &size, &exists), nullptr);
    EXPECT_TRUE(exists);
    EXPECT_EQ(size, 65536u);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_ALLOC_BYTES), 65536);
    std::string missing = base + "/none";
    ml_error_stack *e = bp_wrap_file_get_sizes(missing.c_str(), true, &allocated, &size, &exists);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(exists);
    EXPECT_EQ(ml_error_stack_code(e), 10007);
    ml_error_stack_destroy(e);

    dirread *reader = nullptr;
    ASSERT_EQ(bp_wrap_directory_open(true, base.c_str(), &reader), nullptr);
    std::vector<std::string> names;
    for (;;) {
        rope *name = rope_create_cstr("");
        bool end = false;
        uint32_t kind = 0;
        ASSERT_EQ(bp_wrap_directory_next(true, reader, name, &end, &kind), nullptr);
        if (!end) names.push_back(rope_cstr(name));
        rope_destroy(name);
        if (end) break;
    }
    ASSERT_EQ(bp_wrap_directory_close(true, reader), nullptr);
    EXPECT_NE(std::find(names.begin(), names.end(), "alloc"), names.end());
    e = bp_wrap_directory_open(false, missing.c_str(), &reader);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 11);
    EXPECT_EQ(reader, nullptr);
    ml_error_stack_destroy(e);
}

TEST_F(Wrappers, MutexAndMemory) {
    ml_mutex *m = nullptr;
    ASSERT_EQ(bp_wrap_mutex_create(&m, 42, "test %d", 1), nullptr);
    ASSERT_NE(m, nullptr);
    ml_mutex_destroy(m);
    void *p = nullptr;
    ASSERT_EQ(bp_wrap_allocate("00000001", 100, &p), nullptr);
    mb_free(p);
    const uint8_t md5_abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_TRUE(bp_wrap_check_md5("abc", 3, md5_abc));
    EXPECT_FALSE(bp_wrap_check_md5("abd", 3, md5_abc));
}

TEST_F(Wrappers, LoadFile) {
    std::string small = base + "/small", big = base + "/big", missing = base + "/missing";
    { std::ofstream(small) << "0123456789"; }
    { std::ofstream(big) << std::string(3 * 1048576 + 5, 'b'); }
    struct {
        std::string path;
        bool pool;
        uint64_t maximum;
        int32_t code;  // 0: success
        bool missing;
        int64_t length;
        int64_t reads;  // counted reads on success
    } cases[] = {
        {small, true, 100, 0, false, 10, 1},
        {small, false, 4, 0, false, 4, 1},           // at most the maximum
        {big, true, 4 * 1048576, 0, false, 3 * 1048576 + 5, 4},
        {missing, true, 100, 10007, true, 0, 0},
        {missing, false, 100, 11, true, 0, 0},
        {base, true, 100, 10007, false, 0, 0},       // a directory: a failure, not missing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " maximum " + std::to_string(c.maximum));
        for (bool counted : {true, false}) {
            bp_statistics_t *stats = counted ? st : nullptr;
            bp_statistics_reset(st);
            std::vector<char> buffer(c.maximum, '\0');
            int64_t length = -1;
            bool is_missing = !c.missing;
            ml_error_stack *e = bp_wrap_load_file(stats, log, c.pool, c.path.c_str(), buffer.data(), c.maximum, 0,
                                                  &length, &is_missing);
            EXPECT_EQ(is_missing, c.missing);
            if (c.code == 0) {
                ASSERT_EQ(e, nullptr) << ml_error_stack_text(e, 3);
                EXPECT_EQ(length, c.length);
                EXPECT_EQ(std::string(buffer.data(), 4), c.path == small ? "0123" : "bbbb");
            } else {
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(ml_error_stack_code(e), c.code);
                ml_error_stack_destroy(e);
            }
            // Only a successful load is counted, from its accounting record.
            bool success = c.code == 0 && counted;
            EXPECT_EQ(bp_statistics_get(st, BP_STAT_OPEN_COUNT), success ? 1 : 0);
            EXPECT_EQ(bp_statistics_get(st, BP_STAT_READ_COUNT), success ? c.reads : 0);
            EXPECT_EQ(bp_statistics_get(st, BP_STAT_READ_BYTES), success ? c.length : 0);
        }
    }
    // The missing flag may be left out.
    char one[1];
    ml_error_stack *e = bp_wrap_load_file(st, log, true, missing.c_str(), one, 1, 0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10007);
    ml_error_stack_destroy(e);
}

TEST_F(Wrappers, HugeAllocate) {
    // The huge-page allocator's state is made on first use and kept until
    // the banks stop.
    uint64_t before = mb_bytes_allocated(mb_default_bank());
    mb_hp_bytes_in_use();
    baseline_ += mb_bytes_allocated(mb_default_bank()) - before;
    ASSERT_TRUE(ml_huge_pool_init());
    // The pool off, then sized: without huge pages both give 4,096-aligned
    // bank blocks; with them the pool serves whole units. Either way the
    // block is usable and goes back through the pool.
    for (uint64_t pool_size : {uint64_t(0), uint64_t(4 * 2097152)}) {
        ml_error_stack *sized = ml_huge_pool_set_size(pool_size);
        ASSERT_EQ(sized, nullptr);
        void *p = nullptr;
        ASSERT_EQ(bp_wrap_huge_allocate("1A2B3C4D", 3 * 1048576, &p), nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        memset(p, 0x5a, 3 * 1048576);
        ml_huge_pool_free(p);
    }
    ASSERT_EQ(ml_huge_pool_set_size(0), nullptr);
    // No room anywhere: the out-of-memory error names the reference and the
    // size asked for.
    uint64_t limit = usebanks_get_limit();
    usebanks_set_limit(usebanks_bytes_allocated() + 65536);
    void *p = reinterpret_cast<void *>(1);
    ml_error_stack *e = bp_wrap_huge_allocate("1A2B3C4D", 64 * 1048576, &p);
    usebanks_set_limit(limit);
    EXPECT_EQ(p, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10008);
    EXPECT_STREQ(e->entries[0], "Internal reference #1A2B3C4D.");
    EXPECT_EQ(std::string(e->entries[1]).rfind("Requested 67108864 Allocated ", 0), 0u) << e->entries[1];
    EXPECT_STREQ(e->entries[e->count - 1], "Out of memory.");
    ml_error_stack_destroy(e);
    ml_huge_pool_fini();
}

TEST_F(Wrappers, HashThreadHashesPiecesInOrder) {
    struct {
        uint32_t id;
        const char *hex;
        size_t width;
    } cases[] = {{9, "900150983cd24fb0d6963f7d28e17f72", 16},  // MD5("abc")
                 {15, "a9993e364706816aba3e25717850c26c9cd0d89d", 20}};  // SHA-1("abc")
    for (const auto &c : cases) {
        hash_thread_t *h = reinterpret_cast<hash_thread_t *>(1);
        ASSERT_EQ(bp_wrap_hash_thread_create(&h, log, c.id), nullptr);
        ASSERT_NE(h, nullptr);
        static const char a[] = "a", bc[] = "bc";
        hash_thread_block(h, a, 1);
        hash_thread_block(h, bc, 2);
        uint8_t digest[64] = {};
        hash_thread_retrieve(h, digest);
        hash_thread_destroy(h);
        std::string hex;
        for (size_t i = 0; i < c.width; i++) {
            char two[3];
            snprintf(two, sizeof two, "%02x", digest[i]);
            hex += two;
        }
        EXPECT_EQ(hex, c.hex);
    }
}

TEST_F(Wrappers, LockFileHeldByAnotherProcess) {
    std::string path = base + "/file_lock.txt";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Hold an fcntl lock on the file with our PID in it, then wait.
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        std::string pid = std::to_string(getpid());
        pid.resize(50, '\0');
        if (write(fd, pid.data(), pid.size()) != 50) _exit(1);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ml_file_handle *f = nullptr;
    ml_error_stack *e = bp_wrap_lock_file_create(st, true, path.c_str(), log, &f);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10002);
    EXPECT_NE(std::string(e->entries[0]).find("process ID of " + std::to_string(child) + "."), std::string::npos)
        << e->entries[0];
    ml_error_stack_destroy(e);
    c = 1;
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Free now: this process takes it, then releases and deletes it.
    ASSERT_EQ(bp_wrap_lock_file_create(st, true, path.c_str(), log, &f), nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(bp_wrap_lock_file_release(st, true, f, log), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_WRITE_BYTES), 50);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A failed rename or folder sync of an admin file's save, or a failed
// rename of a pool file, fences an open domain over the folder: the next
// save, rename, truncation or folder sync of a pool file there is refused
// naming the first failure and changes nothing; files outside the pool
// (pool_file false) are not held. Opened again, the domain takes changes.
// A failed write or sync of the save's temporary file (removed, never put
// in place) and a rename refused for space change nothing the pool holds:
// they fence nothing, and the next save goes through.
TEST_F(Wrappers, AFailedChangeOfAPoolFileFencesTheFolder) {
    struct Case {
        const char *point;  // nullptr: a rename onto a folder
        int number;         // the error the point fails with
        const char *names;  // the failure names this; nullptr: no fence
    };
    const Case cases[] = {
        {"ADMIN_FILE_WRITE", EIO, nullptr},         {"ADMIN_FILE_SYNC", EIO, nullptr},
        {"ADMIN_FILE_WRITE", ENOSPC, nullptr},      {"ADMIN_FILE_RENAME", ENOSPC, nullptr},
        {"ADMIN_FILE_RENAME", EIO, "a.dat.tmp"},    {"ADMIN_FILE_DIRECTORY_SYNC", EIO, "fsync of"},
        {nullptr, 0, "rename of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point != nullptr ? c.point : "rename");
        const std::string pool = base + "/pool" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(pool.c_str(), 0755), 0);
        const std::string a = pool + "/a.dat", b = pool + "/b.dat";
        ml_fence *fence = ml_fence_open(pool.c_str(), nullptr, nullptr);
        std::string first;
        if (c.point != nullptr) {
            test_failure_points::arm(c.point, 1, uint64_t(c.number));
            first = text_of(bp_admin_file_save(st, log, a.c_str(), "one", 3));
            test_failure_points::disarm();
        } else {
            ASSERT_EQ(mkdir((pool + "/folder").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((pool + "/folder/inside").c_str(), 0755), 0);
            std::ofstream(a) << "one";
            first = text_of(bp_wrap_file_rename(st, log, true, a.c_str(), (pool + "/folder").c_str()));
        }
        EXPECT_NE(first, "");
        if (c.names == nullptr) {
            EXPECT_FALSE(ml_fence_is_fenced(fence)) << ml_fence_cause(fence);
            struct stat sb;
            EXPECT_NE(stat(a.c_str(), &sb), 0);
            EXPECT_NE(stat((a + ".tmp").c_str(), &sb), 0);
            EXPECT_EQ(text_of(bp_admin_file_save(st, log, a.c_str(), "two", 3)), "");
            std::ifstream in(a);
            std::string got;
            in >> got;
            EXPECT_EQ(got, "two");
            ml_fence_close(fence);
            continue;
        }
        ASSERT_TRUE(ml_fence_is_fenced(fence));
        EXPECT_NE(ml_fence_cause(fence).find(c.names), std::string::npos) << ml_fence_cause(fence);
        const std::vector<std::pair<const char *, std::string>> later = {
            {"admin save", text_of(bp_admin_file_save(st, log, b.c_str(), "two", 3))},
            {"rename", text_of(bp_wrap_file_rename(st, log, true, a.c_str(), b.c_str()))},
            {"truncation", text_of(bp_wrap_file_truncate(st, log, true, a.c_str(), 0))},
            {"folder sync", text_of(bp_wrap_directory_sync(st, log, true, pool.c_str()))},
        };
        for (const auto &[what, t] : later)
            EXPECT_NE(t.find("takes no change until it is opened again: " + ml_fence_cause(fence)), std::string::npos)
                << what << ": " << t;
        struct stat sb;
        EXPECT_NE(stat(b.c_str(), &sb), 0);
        // Not a pool file: not held.
        EXPECT_EQ(text_of(bp_wrap_directory_sync(st, log, false, pool.c_str())), "");
        ml_fence_close(fence);
        fence = ml_fence_open(pool.c_str(), nullptr, nullptr);
        EXPECT_EQ(text_of(bp_admin_file_save(st, log, b.c_str(), "two", 3)), "");
        ml_fence_close(fence);
    }
}

// A removal of a pool file checks the fence (refused, the file kept) and a
// failed one fences, keeping its error number; a write of a pool file cut
// short by a full disk fences with the error of space, so that every later
// change is refused with the space error (10014), not the I/O one.
TEST_F(Wrappers, RemovalsKeepTheFenceAndAFullDiskKeepsTheSpaceError) {
    const std::string pool = base + "/pool";
    ASSERT_EQ(mkdir(pool.c_str(), 0755), 0);
    const std::string a = pool + "/a.dat";
    std::ofstream(a) << "one";
    std::ofstream(pool + "/bits.dat") << "runs";
    std::ofstream(pool + "/bits_counts.dat") << "counts";
    ml_fence *fence = ml_fence_open(pool.c_str(), nullptr, nullptr);
    ASSERT_TRUE(ml_fence_failed((pool + "/x").c_str(), "fdatasync", EIO));
    for (const std::string &t : {text_of(bp_wrap_delete_path(st, log, true, a.c_str(), FT_FILE)),
                                 text_of(bp_wrap_disk_bitmap_delete(st, log, (pool + "/bits").c_str()))})
        EXPECT_NE(t.find("takes no change until it is opened again"), std::string::npos) << t;
    struct stat sb;
    for (const char *name : {"/a.dat", "/bits.dat", "/bits_counts.dat"})
        EXPECT_EQ(stat((pool + name).c_str(), &sb), 0) << name << " was removed under the fence";
    ml_fence_close(fence);

    // A removal that fails (here a folder with files taken for a file) is
    // not known undone in general (an EIO unlink may or may not have
    // happened): it fences, naming its error.
    fence = ml_fence_open(pool.c_str(), nullptr, nullptr);
    ASSERT_EQ(mkdir((pool + "/folder").c_str(), 0755), 0);
    std::ofstream(pool + "/folder/f") << "f";
    EXPECT_NE(text_of(bp_wrap_delete_path(st, log, true, (pool + "/folder").c_str(), FT_FILE)), "");
    EXPECT_TRUE(ml_fence_is_fenced(fence));
    EXPECT_NE(ml_fence_cause(fence).find(strerror(ENOTEMPTY)), std::string::npos) << ml_fence_cause(fence);
    ml_fence_close(fence);
    // A file that is not there is answered as before, and fences nothing.
    fence = ml_fence_open(pool.c_str(), nullptr, nullptr);
    EXPECT_NE(text_of(bp_wrap_delete_path(st, log, true, (pool + "/never").c_str(), FT_FILE)), "");
    EXPECT_FALSE(ml_fence_is_fenced(fence));
    ml_fence_close(fence);

    disk_test::SmallTmpfs full(64 * 1024);
    if (full.dir.empty()) GTEST_SKIP() << "no small file system to fill here: " << full.why_not;
    fence = ml_fence_open(full.dir.c_str(), nullptr, nullptr);
    std::vector<uint8_t> big(128 * 1024, 1);
    int64_t written = 0;
    ml_error_stack *e = bp_wrap_save_file(st, log, true, full.path("states.dat").c_str(), big.data(), big.size(), &written);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_DISK_FULL) << text_of(ml_error_stack_copy(e));
    ml_error_stack_destroy(e);
    ASSERT_TRUE(ml_fence_is_fenced(fence));
    EXPECT_NE(ml_fence_cause(fence).find(strerror(ENOSPC)), std::string::npos) << ml_fence_cause(fence);
    e = bp_wrap_file_truncate(st, log, true, full.path("states.dat").c_str(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_DISK_FULL) << text_of(ml_error_stack_copy(e));
    ml_error_stack_destroy(e);
    ml_fence_close(fence);
}

}  // namespace
