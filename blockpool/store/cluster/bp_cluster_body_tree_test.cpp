// The cluster body tree, its path arithmetic and its Filesystem and Analysis
// strategies, on a disk-backed directory (direct I/O is refused by tmpfs):
// paths and name parsing, directories and the highest-number scan, the
// .dat/.tmp matrix of reads and commits, safe replaces (failed or killed at
// every step), pre-allocation batches and the deferred directory sync; a
// failed file step fencing the folder that holds it.
#include "blockpool/store/cluster/bp_cluster_body_tree.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_file.h"
#include "blockpool/store/cluster/bp_cluster_body_tree_path.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/array.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_failure_points.h"

namespace {

namespace fs = std::filesystem;
using test_capture::messages;

constexpr uint64_t BODY_SIZE = 65536;

class BodyTree : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
        set(BP_SETTINGS_CLUSTER_BODY_SIZE, int64_t(BODY_SIZE));
        pool = dir.dir + "/pool/";
    }
    void TearDown() override {
        close_tree();
        test_failure_points::disarm();
        EXPECT_EQ(messages(), std::vector<std::string>{}) << "unexpected assertions";
        Fixture::TearDown();
    }
    void set(uint64_t id, int64_t value) { bp_settings_set_integer(settings, id, value); }
    void open_tree() {
        close_tree();
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_create(&tree, nullptr, log, settings, states, statistics, pool.c_str())),
                  "");
    }
    void close_tree() {
        if (tree != nullptr) {
            EXPECT_EQ(disk_test::take(bp_cluster_body_tree_destroy(tree, log, false)), "");
        }
        tree = nullptr;
    }
    bp::ClusterBodyTreePath path() const { return bp::ClusterBodyTreePath(pool, statistics, settings); }
    std::string file(uint32_t cluster, bool temporary) const { return path().file_path(cluster, temporary); }

    // Writes a body of the bytes; "" or the error's text.
    std::string write(uint32_t cluster, const std::vector<uint8_t> &bytes, bool temporary, int64_t *pending = nullptr,
                      int32_t *code = nullptr) {
        bp_cluster_body_t *body = nullptr;
        EXPECT_EQ(disk_test::take(bp_cluster_body_create_sized("test", bytes.size(), &body)), "");
        if (!bytes.empty()) memcpy(bp_cluster_body_get_data(body), bytes.data(), bytes.size());
        int64_t zero = 0;
        ml_error_stack *e = bp_cluster_body_tree_write(tree, log, cluster, body, temporary, pending ? pending : &zero);
        if (code != nullptr) *code = e == nullptr ? 0 : ml_error_stack_code(e);
        std::string t = text(e);
        if (e != nullptr) ml_error_stack_destroy(e);
        bp_cluster_body_destroy(body);
        return t;
    }
    std::vector<uint8_t> read(uint32_t cluster) {
        bp_cluster_body_t *body = bp_cluster_body_create();
        ml_error_stack *e = bp_cluster_body_tree_read(tree, log, cluster, body);
        EXPECT_EQ(text(e), "");
        if (e != nullptr) ml_error_stack_destroy(e);
        uint64_t n = bp_cluster_body_get_length(body);
        std::vector<uint8_t> out(n);
        if (n > 0) memcpy(out.data(), bp_cluster_body_get_data(body), n);
        bp_cluster_body_destroy(body);
        return out;
    }
    static void put(const std::string &p, const std::vector<uint8_t> &bytes) {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    int64_t stat_of(uint32_t n) const { return bp_statistics_get(statistics, n); }

    disk_test::TempDir dir;
    std::string pool;
    bp_cluster_body_tree_t *tree = nullptr;
};

std::vector<uint8_t> body_bytes(uint32_t length, uint32_t seed) { return cluster_test::noise(length, seed); }

TEST_F(BodyTree, PathsAndNames) {
    struct Case {
        uint32_t furcation, depth, cluster;
        std::string body, temporary;
    };
    for (const Case &c : std::vector<Case>{
             {256, 4, 1, "03_0000/02_0000/01_0000/0000.dat", "03_0000/02_0000/01_0000/0000.tmp"},
             {256, 4, 256, "03_0000/02_0000/01_0000/0255.dat", ""},
             {256, 4, 257, "03_0000/02_0000/01_0001/0000.dat", ""},
             {256, 4, 65537, "03_0000/02_0001/01_0000/0000.dat", ""},
             {256, 4, 4294967295u, "03_0255/02_0255/01_0255/0254.dat", ""},
             {20000, 2, 15000, "01_0000/14999.da", "01_0000/14999.tm"},
             {65536, 2, 4294967295u, "01_65535/65534.da", ""},
             {10, 1, 7, "0006.dat", "0006.tmp"},
         }) {
        set(BP_SETTINGS_CLUSTER_TREE_FURCATION, c.furcation);
        set(BP_SETTINGS_CLUSTER_TREE_DEPTH, c.depth);
        bp::ClusterBodyTreePath p = path();
        EXPECT_EQ(p.file_path(c.cluster, false), pool + "cluster_bodies/" + c.body) << c.cluster;
        if (!c.temporary.empty()) {
            EXPECT_EQ(p.file_path(c.cluster, true), pool + "cluster_bodies/" + c.temporary) << c.cluster;
        }
    }
    // Parsing, F = 256 and F = 20000.
    set(BP_SETTINGS_CLUSTER_TREE_DEPTH, 4);
    set(BP_SETTINGS_CLUSTER_TREE_FURCATION, 256);
    bp::ClusterBodyTreePath p = path();
    std::map<std::string, int64_t> files = {{"0007.dat", 7},   {"0255.tmp", 255}, {"0256.dat", -1},
                                            {"5000.dat", -1},  {"0007.dat.bak", -1}, {"007.dat", -1},
                                            {"00a7.dat", -1},  {"01234.da", -1},  {"0007.txt", -1}};
    for (const auto &[name, value] : files) EXPECT_EQ(p.parse_file_name(name), value) << name;
    EXPECT_EQ(p.parse_directory_name("03_0012", 3), 12);
    EXPECT_EQ(p.parse_directory_name("03_0012", 2), -1);
    EXPECT_EQ(p.parse_directory_name("03-0012", 3), -1);
    EXPECT_EQ(p.parse_directory_name("03_0256", 3), -1);
    EXPECT_EQ(p.parse_directory_name("03_012", 3), -1);
    set(BP_SETTINGS_CLUSTER_TREE_FURCATION, 20000);
    bp::ClusterBodyTreePath wide = path();
    EXPECT_EQ(wide.parse_file_name("14999.da"), 14999);
    EXPECT_EQ(wide.parse_file_name("14999.tm"), 14999);  // the temporary body this tree writes
    EXPECT_EQ(wide.parse_file_name("20000.da"), -1);
    EXPECT_EQ(wide.parse_directory_name("01_12345", 1), 12345);
}

// With F = 4, D = 3: cluster 1 makes the whole chain, cluster 2 nothing,
// F + 1 a new level-1 directory, F^2 + 1 new level-2 and level-1 ones.
TEST_F(BodyTree, DirectoriesForNewClusters) {
    set(BP_SETTINGS_CLUSTER_TREE_FURCATION, 4);
    set(BP_SETTINGS_CLUSTER_TREE_DEPTH, 3);
    open_tree();
    std::string root = pool + "cluster_bodies/";
    auto count_dirs = [&] {
        int n = 0;
        for (auto &e : fs::recursive_directory_iterator(root)) n += e.is_directory();
        return n;
    };
    std::vector<std::pair<uint32_t, int>> steps = {{1, 2}, {2, 2}, {5, 3}, {16, 5}, {17, 7}};
    for (auto [cluster, dirs] : steps) {
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, cluster)), "");
        EXPECT_EQ(count_dirs(), dirs) << cluster;
        EXPECT_EQ(bp_cluster_body_tree_get_body_count(tree), cluster);
    }
    EXPECT_TRUE(fs::is_directory(root + "02_0001/01_0000"));
    ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 3)), "");  // below the count: nothing
    EXPECT_EQ(bp_cluster_body_tree_get_body_count(tree), 17u);

    // F = 256: 0 -> 300 makes cluster 1's chain and the leaf of 257.
    close_tree();
    fs::remove_all(root);
    set(BP_SETTINGS_CLUSTER_TREE_FURCATION, 256);
    set(BP_SETTINGS_CLUSTER_TREE_DEPTH, 4);
    open_tree();
    ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 300)), "");
    EXPECT_EQ(bp_cluster_body_tree_get_body_count(tree), 300u);
    EXPECT_EQ(count_dirs(), 4);
    EXPECT_TRUE(fs::is_directory(root + "03_0000/02_0000/01_0001"));

    // A leaf directory removed behind the tree's back is made again by the
    // next write into it.
    fs::remove_all(root + "03_0000/02_0000/01_0001");
    EXPECT_EQ(write(260, body_bytes(4096, 1), false), "");
    EXPECT_EQ(count_lines("50FF6D26"), 1);
    EXPECT_EQ(read(260), body_bytes(4096, 1));
}

TEST_F(BodyTree, HighestClusterNumber) {
    struct Case {
        const char *name;
        uint32_t furcation, depth;
        std::vector<std::string> files, directories;
        uint32_t highest;
        int foreign;
    };
    std::vector<Case> cases = {
        {"empty", 256, 4, {}, {}, 0, 0},
        {"one body", 256, 4, {"03_0000/02_0000/01_0000/0000.dat"}, {}, 1, 0},
        {"temporary counts",
         256, 4, {"03_0000/02_0000/01_0001/0003.tmp", "03_0000/02_0000/01_0000/0200.dat"}, {}, 260, 0},
        // The higher subtree 03_0001 is empty: the highest body of 03_0000.
        {"empty higher subtree", 256, 4, {"03_0000/02_0001/01_0002/0009.dat"}, {"03_0001/02_0000/01_0000"},
         65536 + 512 + 10, 0},
        {"foreign files",
         256, 4,
         {"03_0000/02_0000/01_0000/0007.dat", "03_0000/02_0000/01_0000/0007.dat.bak",
          "03_0000/02_0000/01_0000/5000.dat", "03_0000/stray.txt"},
         {"03_0000/02_0000/03_0000", "03_0000/02_0000/01_0000/0100.dat"}, 8, 5},
        {"depth one", 256, 1, {"0000.dat", "0041.dat", "x"}, {}, 42, 1},
        {"five digits", 20000, 2, {"01_0000/14999.da", "01_0000/15000.tm"}, {}, 15001, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pool);
        set(BP_SETTINGS_CLUSTER_TREE_FURCATION, c.furcation);
        set(BP_SETTINGS_CLUSTER_TREE_DEPTH, c.depth);
        std::string root = pool + "cluster_bodies/";
        fs::create_directories(root);
        for (const auto &d : c.directories) fs::create_directories(root + d);
        for (const auto &f : c.files) put(root + f, {1});
        clear_lines();
        open_tree();
        EXPECT_EQ(bp_cluster_body_tree_get_body_count(tree), c.highest);
        EXPECT_EQ(count_lines("Found foreign file"), c.foreign);
        close_tree();
    }
    // A pool that lost its cluster_bodies directory gets it back at open.
    fs::remove_all(pool + "cluster_bodies");
    clear_lines();
    open_tree();
    EXPECT_TRUE(fs::is_directory(pool + "cluster_bodies"));
    EXPECT_EQ(count_lines("CFC22D9F"), 1);
}

// Reads and commits over every combination of .dat and .tmp.
TEST_F(BodyTree, DatTmpMatrix) {
    open_tree();
    std::vector<uint8_t> old_body = body_bytes(8192, 1), new_body = body_bytes(4096, 2);
    struct Case {
        bool dat, tmp;
        std::vector<uint8_t> read;  // what a read gives, and .dat after a commit
        int warnings;               // of the read
    };
    std::vector<Case> cases = {
        {true, false, old_body, 0},
        {false, true, new_body, 1},
        {true, true, old_body, 0},
        {false, false, {}, 2},
    };
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < cases.size(); i++) {
            const Case &c = cases[i];
            uint32_t cluster = uint32_t(10 + i);
            ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, cluster)), "");
            fs::remove(file(cluster, false));
            fs::remove(file(cluster, true));
            if (c.dat) put(file(cluster, false), old_body);
            if (c.tmp) put(file(cluster, true), new_body);
            clear_lines();
            if (pass == 0) {
                EXPECT_EQ(read(cluster), c.read) << i;
                EXPECT_EQ(count_lines("6 Cluster"), c.warnings) << i;
            } else {
                EXPECT_EQ(disk_test::take(bp_cluster_body_tree_commit_temporary(tree, log, cluster)), "") << i;
                EXPECT_FALSE(fs::exists(file(cluster, true))) << i;
                if (c.dat || c.tmp) {
                    EXPECT_EQ(test_capture::slurp(file(cluster, false)), std::string(c.read.begin(), c.read.end()))
                        << i;
                }
            }
        }
    }
}

// A safe replace writes .tmp from a file cut to zero: a longer .tmp left by
// an earlier interrupted replace leaves no tail behind (with and without
// pre-allocation of temporary bodies).
TEST_F(BodyTree, StaleLongerTemporaryBody) {
    for (int64_t threshold : {0, 1}) {
        set(BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD, threshold);
        open_tree();
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 3)), "");
        EXPECT_EQ(write(3, body_bytes(BODY_SIZE, 7), false), "");
        put(file(3, true), std::vector<uint8_t>(BODY_SIZE, 0x55));
        std::vector<uint8_t> shorter = body_bytes(4096, 8);
        EXPECT_EQ(write(3, shorter, true), "") << threshold;
        EXPECT_FALSE(fs::exists(file(3, true)));
        EXPECT_EQ(fs::file_size(file(3, false)), 4096u) << threshold;
        EXPECT_EQ(read(3), shorter) << threshold;
        close_tree();
    }
}

// A plain write over a longer body with a pending shrink of 100 bytes cuts
// the file to the bytes written and counts -100 on the disk.
TEST_F(BodyTree, ShorterBodyAndTruncation) {
    open_tree();
    ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 1)), "");
    EXPECT_EQ(write(1, body_bytes(1124, 1), false), "");
    int64_t disk = stat_of(BP_STAT_DISK);
    int64_t pending = -100;
    EXPECT_EQ(write(1, body_bytes(1024, 2), false, &pending), "");
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(stat_of(BP_STAT_DISK) - disk, -100);
    EXPECT_EQ(read(1), body_bytes(1024, 2));

    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_truncate(tree, log, 1, 512, -512)), "");
    EXPECT_EQ(fs::file_size(file(1, false)), 512u);
    EXPECT_EQ(stat_of(BP_STAT_DISK) - disk, -612);
    // A missing body: success with a warning, the disk count unchanged.
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_truncate(tree, log, 2, 0, -4096)), "");
    EXPECT_EQ(count_lines("Cluster body 2 not found for truncation. Ignored."), 1);
    EXPECT_EQ(stat_of(BP_STAT_DISK) - disk, -612);
}

TEST_F(BodyTree, RangeReads) {
    open_tree();
    ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 1)), "");
    std::vector<uint8_t> body = body_bytes(6000, 3);
    EXPECT_EQ(write(1, body, false), "");
    void *buffer = nullptr;
    ASSERT_EQ(posix_memalign(&buffer, 512, 8192), 0);
    uint8_t *b = static_cast<uint8_t *>(buffer);
    uint64_t got = 0;
    // Direct and aligned, reaching past the end: the rest is 0xFE.
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_read_range(tree, log, 1, 4096, 4096, b, &got)), "");
    EXPECT_EQ(got, 6000u - 4096);
    EXPECT_EQ(memcmp(b, body.data() + 4096, got), 0);
    EXPECT_EQ(std::vector<uint8_t>(b + got, b + 4096), std::vector<uint8_t>(4096 - got, 0xFE));
    // Not a multiple of 512: buffered, at any offset.
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_read_range(tree, log, 1, 100, 4000, b, &got)), "");
    EXPECT_EQ(got, 4000u);
    EXPECT_EQ(memcmp(b, body.data() + 100, 4000), 0);
    // A multiple of 512 at an unaligned offset with direct I/O on.
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_read_range(tree, log, 1, 100, 4096, b, &got)), "");
    EXPECT_EQ(memcmp(b, body.data() + 100, 4096), 0);
    EXPECT_EQ(messages(),
              std::vector<std::string>{"Offset is not aligned for a direct I/O random cluster body read."});
    test_capture::reports().clear();
    // A cluster without a body reads as all 0xFE.
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_read_range(tree, log, 9, 0, 512, b, &got)), "");
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(b[0], 0xFE);
    free(buffer);
}

// 300 bodies from cluster 250 with F = 256: batches 250-256, 257-512 and
// 513-549, each one bulk allocation.
TEST_F(BodyTree, PreallocationBatches) {
    open_tree();
    int64_t bulks = stat_of(BP_STAT_BULK_ALLOC_COUNT);
    ASSERT_EQ(disk_test::take(bp_cluster_body_tree_preallocate(tree, log, 250, 300, BODY_SIZE)), "");
    EXPECT_EQ(stat_of(BP_STAT_BULK_ALLOC_COUNT) - bulks, 3);
    array *set = bp_cluster_body_tree_get_preallocated(tree);
    std::vector<uint32_t> numbers;
    for (uint64_t i = 0; i < array_get_length(set); i++) numbers.push_back(*static_cast<uint32_t *>(array_get(set, i)));
    array_destroy(set);
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), 300u);
    EXPECT_EQ(numbers.front(), 250u);
    EXPECT_EQ(numbers.back(), 549u);
    EXPECT_EQ(fs::file_size(file(549, false)), 0u);
    struct stat s;
    ASSERT_EQ(stat(file(549, false).c_str(), &s), 0);
    EXPECT_EQ(uint64_t(s.st_blocks) * 512, BODY_SIZE) << "space reserved";

    bool exists = true;
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_body_exists(tree, log, 300, false, &exists)), "");
    EXPECT_FALSE(exists);
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_body_exists(tree, log, 300, true, &exists)), "");
    EXPECT_TRUE(exists);
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_body_exists(tree, log, 600, true, &exists)), "");
    EXPECT_FALSE(exists);

    // A write takes the cluster out of the set; removing it later keeps the
    // written file. An unwritten one is deleted.
    EXPECT_EQ(write(300, body_bytes(4096, 1), false), "");
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_body_exists(tree, log, 300, false, &exists)), "");
    EXPECT_TRUE(exists);
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_remove_preallocated(tree, log, 300)), "");
    EXPECT_EQ(read(300), body_bytes(4096, 1));
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_remove_preallocated(tree, log, 301)), "");
    EXPECT_FALSE(fs::exists(file(301, false)));
    set = bp_cluster_body_tree_get_preallocated(tree);
    EXPECT_EQ(array_get_length(set), 298u);
    array_destroy(set);
}

// A full disk in the middle of a pre-allocation leaves none of its files.
TEST_F(BodyTree, PreallocationOutOfSpace) {
    open_tree();
    // The 21st file of the third batch, then again when that batch is
    // retried a file at a time.
    test_failure_points::arm("CLUSTER_BODY_ALLOCATE", 270, ENOSPC);
    test_failure_points::arm("CLUSTER_BODY_ALLOCATE", 7, ENOSPC);
    int32_t code = 0;
    std::string t = disk_test::take(bp_cluster_body_tree_preallocate(tree, log, 250, 300, BODY_SIZE), &code);
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    for (uint32_t n = 250; n < 550; n++) ASSERT_FALSE(fs::exists(file(n, false))) << n;
    array *set = bp_cluster_body_tree_get_preallocated(tree);
    EXPECT_EQ(array_get_length(set), 0u);
    array_destroy(set);
}

// On a full disk a new body refused for space, and a pre-allocation of
// bodies refused for space, take no room: the file system's free room is
// what it was, no body file holds a block (ext4 keeps what a refused
// fallocate got unless it is given back; tmpfs gives it back itself), the
// pool is not fenced (neither wrote a byte of a body), and a smaller body
// that fits is then written.
TEST_F(BodyTree, ARefusedBodyOrPreallocationTakesNoRoomOnExt4AsOnTmpfs) {
    constexpr uint64_t BIG = 4ull << 20, ROOM = 1536 * 1024;
    set(BP_SETTINGS_CLUSTER_BODY_SIZE, int64_t(BIG));
    std::string skipped;
    int ran = 0;
    for (const bool ext4 : {false, true}) {
        SCOPED_TRACE(ext4 ? "ext4" : "tmpfs");
        disk_test::SmallFileSystem fs(ext4, 16ull << 20, 48ull << 20);
        if (fs.dir.empty()) {
            skipped += fs.why_not + "; ";
            continue;
        }
        const std::string where = fs.dir;
        ran++;
        for (const bool preallocation : {false, true}) {
            SCOPED_TRACE(preallocation ? "a pre-allocation" : "a new body");
            pool = where + "/pool" + std::to_string(preallocation) + "/";
            open_tree();
            ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 20)), "");
            const std::string filler = where + "/filler";
            unlink(filler.c_str());
            {
                const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                const uint64_t free_now = disk_test::free_bytes(where);
                ASSERT_GT(free_now, ROOM + (1 << 20));
                ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(free_now - ROOM)), 0) << strerror(errno);
                ASSERT_EQ(fsync(fd), 0);
                close(fd);
            }
            ml_fence *domain = ml_fence_open(pool.c_str(), nullptr, nullptr);
            const uint64_t before = disk_test::free_bytes(where);
            int32_t code = 0;
            std::string t;
            if (preallocation)
                t = disk_test::take(bp_cluster_body_tree_preallocate(tree, log, 10, 2, BIG), &code);
            else
                t = write(1, body_bytes(uint32_t(BIG), 7), false, nullptr, &code);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
            EXPECT_FALSE(ml_fence_is_fenced(domain)) << ml_fence_cause(domain);
            EXPECT_EQ(disk_test::free_bytes(where), before);
            // No body file is left, nor a block of one.
            for (uint32_t n : {1u, 10u, 11u}) {
                SCOPED_TRACE(n);
                EXPECT_EQ(disk_test::disk_bytes(file(n, false)), 0u);
                EXPECT_FALSE(fs::exists(file(n, false)));
                EXPECT_FALSE(fs::exists(file(n, true)));
            }
            if (preallocation) {
                array *set = bp_cluster_body_tree_get_preallocated(tree);
                EXPECT_EQ(array_get_length(set), 0u);
                array_destroy(set);
            }
            // A smaller body that fitted before fits still.
            EXPECT_EQ(write(2, body_bytes(65536, 8), false), "");
            EXPECT_EQ(read(2), body_bytes(65536, 8));
            EXPECT_FALSE(ml_fence_is_fenced(domain)) << ml_fence_cause(domain);
            ml_fence_close(domain);
            close_tree();
            unlink(filler.c_str());
        }
    }
    if (ran == 0) GTEST_SKIP() << skipped;
    if (!skipped.empty()) fprintf(stderr, "partly skipped: %s\n", skipped.c_str());
}

// Two writes into one leaf directory and a third into another: one
// directory sync, made by the third; the third's directory waits for the
// flush.
TEST_F(BodyTree, OneDirectorySyncPerLeaf) {
    open_tree();
    ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 300)), "");
    static std::vector<std::string> synced;
    synced.clear();
    ml_failure_point_set_handler([](uint64_t *, const char *name) {
        if (strcmp(name, "CLUSTER_BODY_DIRECTORY_SYNC") == 0) synced.push_back(name);
        return false;
    });
    EXPECT_EQ(write(1, body_bytes(4096, 1), false), "");
    EXPECT_EQ(write(2, body_bytes(4096, 2), true), "");
    EXPECT_EQ(synced.size(), 0u);
    EXPECT_EQ(write(257, body_bytes(4096, 3), false), "");
    EXPECT_EQ(synced.size(), 1u);
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_flush(tree, log)), "");
    EXPECT_EQ(synced.size(), 2u);
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_flush(tree, log)), "");
    EXPECT_EQ(synced.size(), 2u);
    ml_failure_point_reset_all();
}

// A safe replace failing at each step (an error, a full disk, a short
// write) reports the failure, and the body reads back old or new, whole.
TEST_F(BodyTree, FailedSafeReplaceKeepsOldOrNew) {
    struct Case {
        const char *point;
        uint64_t count, value;
        int32_t code;
        bool new_body;  // the new body is in place after the failure
    };
    std::vector<Case> cases = {
        {"CLUSTER_BODY_WRITE", 1, EIO, BP_ERROR_IO, false},
        {"CLUSTER_BODY_WRITE", 1, ENOSPC, BP_ERROR_DISK_FULL, false},
        {"CLUSTER_BODY_WRITE", 1, ML_FAILURE_POINT_SHORT_WRITE, BP_ERROR_IO, false},
        {"CLUSTER_BODY_SYNC", 1, EIO, BP_ERROR_IO, false},
        {"CLUSTER_BODY_DELETE", 1, EIO, BP_ERROR_IO, false},
        {"CLUSTER_BODY_RENAME", 1, EIO, 0, true},  // logged; the next read puts it in place
        {"CLUSTER_BODY_ALLOCATE", 1, ENOSPC, BP_ERROR_DISK_FULL, false},
    };
    set(BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 1);
    open_tree();
    std::vector<uint8_t> old_body = body_bytes(BODY_SIZE, 1), new_body = body_bytes(BODY_SIZE / 2, 2);
    uint32_t cluster = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.value));
        cluster++;
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, cluster)), "");
        ASSERT_EQ(write(cluster, old_body, false), "");
        test_failure_points::arm(c.point, c.count, c.value);
        int32_t code = 0;
        std::string t = write(cluster, new_body, true, nullptr, &code);
        test_failure_points::disarm();
        EXPECT_EQ(code, c.code) << t;
        EXPECT_EQ(read(cluster), c.new_body ? new_body : old_body);
        EXPECT_EQ(disk_test::take(bp_cluster_body_tree_commit_temporary(tree, log, cluster)), "");
        EXPECT_FALSE(fs::exists(file(cluster, true)));
        EXPECT_EQ(read(cluster), c.new_body ? new_body : old_body);
    }
}

// A body file's removal checks the fence, and one that fails (it may have
// removed the file or not) fences the pool keeping its error; a missing
// file is told as missing and fences nothing.
TEST_F(BodyTree, AFailedRemovalFencesAndAFencedOneIsRefused) {
    fs::create_directories(pool);
    const std::string file = pool + "/body";
    struct Case {
        const char *what;
        bool fenced_before;
        int inject;
        bool exists;
        bool fenced_after;
    } cases[] = {
        {"under a fence", true, 0, true, true},
        {"failing with EIO", false, EIO, true, true},
        {"of a missing file", false, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.exists) std::ofstream(file) << "x";
        ml_fence *domain = ml_fence_open(pool.c_str(), nullptr, nullptr);
        if (c.fenced_before) ASSERT_TRUE(ml_fence_failed((pool + "/other").c_str(), "fdatasync", EIO));
        if (c.inject != 0) test_failure_points::arm("CLUSTER_BODY_DELETE", 1, c.inject);
        bool missing = false;
        const std::string t = disk_test::take(bp_cluster_body_file_delete(nullptr, log, file, &missing));
        test_failure_points::disarm();
        EXPECT_NE(t, "");
        EXPECT_EQ(missing, !c.exists);
        EXPECT_EQ(ml_fence_is_fenced(domain), c.fenced_after) << t;
        if (c.inject != 0) EXPECT_NE(ml_fence_cause(domain).find(strerror(c.inject)), std::string::npos);
        if (c.fenced_before) EXPECT_TRUE(fs::exists(file)) << "removed under the fence";
        ml_fence_close(domain);
        fs::remove(file);
    }
}

// A forked child replaces a body safely and is killed before each write,
// sync, truncation, deletion and rename of it, and in the middle of each
// write. Reopened, the body reads back old or new, whole; new once the
// replace returned.
TEST_F(BodyTree, KilledSafeReplaceReadsOldOrNew) {
    for (int64_t threshold : {0, 1}) {
        SCOPED_TRACE(threshold);
        set(BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD, threshold);
        std::vector<uint8_t> old_body = body_bytes(BODY_SIZE, 11), new_body = body_bytes(BODY_SIZE - 4096, 12);
        auto prepare = [&] {
            fs::remove_all(pool);
            open_tree();
            ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 5)), "");
            ASSERT_EQ(write(5, old_body, false), "");
            ASSERT_EQ(disk_test::take(bp_cluster_body_tree_flush(tree, log)), "");
            close_tree();
        };
        auto work = [&](const disk_test::Report &report) {
            bp_cluster_body_tree_t *t = nullptr;
            if (bp_cluster_body_tree_create(&t, nullptr, nullptr, settings, states, nullptr, pool.c_str()) != nullptr)
                _exit(3);
            tree = t;
            if (!write(5, new_body, true).empty()) _exit(4);
            report(1);
            if (bp_cluster_body_tree_flush(t, nullptr) != nullptr) _exit(5);
            report(2);
        };
        prepare();
        disk_test::KillRun full = disk_test::kill_run(0, false, work);
        ASSERT_EQ(full.exit_code, 0);
        ASSERT_GE(full.calls, 4u);
        for (const disk_test::KillPoint &k : disk_test::kill_points(full)) {
            SCOPED_TRACE(std::to_string(k.at) + (k.tear ? " torn" : ""));
            prepare();
            disk_test::KillRun run = disk_test::kill_run(k.at, k.tear, work);
            ASSERT_TRUE(run.killed);
            open_tree();
            std::vector<uint8_t> got = read(5);
            bool returned = !run.reports.empty();
            EXPECT_TRUE(got == new_body || (!returned && got == old_body)) << got.size();
            EXPECT_EQ(disk_test::take(bp_cluster_body_tree_commit_temporary(tree, log, 5)), "");
            EXPECT_EQ(read(5), got);
            close_tree();
        }
        // The failure points' own kill values: before a step, or half-way
        // through the write.
        struct Point {
            const char *name;
            uint64_t value;
        };
        for (Point p : {Point{"CLUSTER_BODY_WRITE", ML_FAILURE_POINT_KILL | ML_FAILURE_POINT_SHORT_WRITE},
                        Point{"CLUSTER_BODY_SYNC", ML_FAILURE_POINT_KILL},
                        Point{"CLUSTER_BODY_DELETE", ML_FAILURE_POINT_KILL},
                        Point{"CLUSTER_BODY_RENAME", ML_FAILURE_POINT_KILL}}) {
            SCOPED_TRACE(p.name);
            prepare();
            disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &report) {
                test_failure_points::arm(p.name, 1, p.value);
                work(report);
            });
            ASSERT_TRUE(run.killed);
            open_tree();
            std::vector<uint8_t> got = read(5);
            EXPECT_TRUE(got == new_body || got == old_body) << got.size();
            EXPECT_EQ(got == new_body, std::string(p.name) == "CLUSTER_BODY_RENAME");
            close_tree();
        }
    }
}

TEST_F(BodyTree, PoolTypes) {
    set(BP_SETTINGS_POOL_TYPE, 2);
    int32_t code = 0;
    std::string t = disk_test::take(
        bp_cluster_body_tree_create(&tree, nullptr, log, settings, states, statistics, pool.c_str()), &code);
    EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(t.find("Pool type must be one of \"Normal\" or \"Analysis\"."), std::string::npos);
    EXPECT_EQ(tree, nullptr);

    // Analysis: nothing reaches the disk; reads are full-size, ranges 0xFE.
    set(BP_SETTINGS_POOL_TYPE, 1);
    open_tree();
    ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(tree, log, 1)), "");
    EXPECT_EQ(write(1, body_bytes(4096, 1), false), "");
    EXPECT_FALSE(fs::exists(file(1, false)));
    EXPECT_EQ(read(1).size(), BODY_SIZE);
    uint8_t b[100];
    uint64_t got = 1;
    EXPECT_EQ(disk_test::take(bp_cluster_body_tree_read_range(tree, log, 1, 0, sizeof b, b, &got)), "");
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), std::vector<uint8_t>(sizeof b, 0xFE));
}

// A body file step that fails after it may have changed a file (a write, a
// sync, a truncation, a rename, a folder sync) fences an open domain over
// the folder: the next save of another body there is refused naming the
// first failure, and leaves no file. A reservation refused before the file
// changed, and a write refused for space before any byte of it was written,
// fence nothing (a sync refused for space does).
TEST_F(BodyTree, AFailedFileStepFencesTheFolder) {
    enum Step { SAVE, TRUNCATE, RENAME, DIRECTORY_SYNC, ALLOCATE };
    struct Case {
        const char *point;
        Step step;
        int number;
        bool fences;
    };
    const Case cases[] = {
        {"CLUSTER_BODY_WRITE", SAVE, EIO, true},         {"CLUSTER_BODY_SYNC", SAVE, EIO, true},
        {"CLUSTER_BODY_TRUNCATE", TRUNCATE, EIO, true},  {"CLUSTER_BODY_SYNC", TRUNCATE, EIO, true},
        {"CLUSTER_BODY_RENAME", RENAME, EIO, true},      {"CLUSTER_BODY_DIRECTORY_SYNC", DIRECTORY_SYNC, EIO, true},
        {"CLUSTER_BODY_ALLOCATE", ALLOCATE, EIO, false}, {"CLUSTER_BODY_WRITE", SAVE, ENOSPC, false},
        {"CLUSTER_BODY_WRITE", SAVE, EDQUOT, false},     {"CLUSTER_BODY_SYNC", SAVE, ENOSPC, true},
    };
    const std::vector<uint8_t> bytes = body_bytes(4096, 3);
    int n = 0;
    for (const Case &c : cases) {
        const std::string folder = dir.path("fence" + std::to_string(n++));
        SCOPED_TRACE(std::string(c.point) + " " + folder);
        fs::create_directories(folder);
        const std::string a = folder + "/0001.dat", b = folder + "/0002.dat";
        uint64_t written = 0;
        ASSERT_OK(bp_cluster_body_file_save(statistics, log, a, bytes.data(), bytes.size(), false, true, &written, nullptr));
        ml_fence *fence = ml_fence_open(folder.c_str(), nullptr, nullptr);
        test_failure_points::arm(c.point, 1, uint64_t(c.number));
        const std::string first = disk_test::take(
            c.step == SAVE       ? bp_cluster_body_file_save(statistics, log, a, bytes.data(), bytes.size(), false, false,
                                                             &written, nullptr)
            : c.step == TRUNCATE ? bp_cluster_body_file_truncate(statistics, log, a, 512, nullptr)
            : c.step == RENAME   ? bp_cluster_body_file_rename(statistics, log, a, folder + "/0003.dat", nullptr)
            : c.step == DIRECTORY_SYNC ? bp_cluster_body_directory_sync(statistics, log, folder, nullptr)
                                       : bp_cluster_body_file_allocate(statistics, log, folder + "/0004.dat", 8192, nullptr));
        test_failure_points::disarm();
        EXPECT_NE(first, "");
        EXPECT_EQ(ml_fence_is_fenced(fence), c.fences);
        const std::string next = disk_test::take(
            bp_cluster_body_file_save(statistics, log, b, bytes.data(), bytes.size(), false, true, &written, nullptr));
        if (c.fences) {
            EXPECT_NE(next.find("takes no change until it is opened again"), std::string::npos) << next;
            EXPECT_NE(next.find(c.step == DIRECTORY_SYNC ? folder + "/" : a), std::string::npos) << next;
            EXPECT_FALSE(fs::exists(b));
        } else {
            EXPECT_EQ(next, "");
        }
        ml_fence_close(fence);
        fence = ml_fence_open(folder.c_str(), nullptr, nullptr);
        EXPECT_OK(bp_cluster_body_file_save(statistics, log, b, bytes.data(), bytes.size(), false, true, &written, nullptr));
        ml_fence_close(fence);
    }
}

}  // namespace
