// A pool on a small ext4 file system of its own (a loop image; skipped,
// saying what is missing, where root, loop devices or mkfs.ext4 are not
// there) filled to its last block: pieces stored until a store is refused
// for room, then a file outside the pool takes every block left. Every
// piece deleted and the pool compacted while the disk is that full give
// the room back through the pool's disk reserve: the cluster bodies'
// folder holds an empty pool's bytes again, the reserve is whole, a new
// piece is stored, and the file outside the pool is still there. No
// restart between.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_disk_reserve.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/store/maint/bp_compact.h"
#include "common/disk/disk_test_util.h"

namespace {

using bp_maint_test::noise;

constexpr uint64_t kMiB = uint64_t(1) << 20;

using bp_maint_test::text_of;

using bp_maint_test::bytes_under;

// "path size allocated" of each file holding blocks, for a failure's message.
std::string files_under(const std::string &directory) {
    std::string out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks != 0)
            out += "\n" + entry.path().string() + " " + std::to_string(st.st_size) + " " +
                   std::to_string(uint64_t(st.st_blocks) * 512);
    }
    return out;
}

using disk_test::SmallExt4;

class ReserveOnExt4 : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        log_ = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log_, collect, this);
        session_.log = log_;
    }
    void TearDown() override {
        session_.close();
        ml_log_destroy(log_);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<ReserveOnExt4 *>(context)->lines_.push_back(std::to_string(level) + " " + message);
    }
    bool logged(const std::string &text) const {
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string make_pool(const std::string &path) {
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 4 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 1048576);
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 65536);
        bool created = false;
        std::string e = text_of(bp::LocalStore::ensure_pool(path.c_str(), settings, nullptr, &created));
        bp_settings_destroy(settings);
        return e;
    }
    std::string store(const std::vector<uint8_t> &data, std::vector<uint8_t> *tag, int32_t *code) {
        return bp_maint_test::store_whole(session_.session, log_, data, tag, code);
    }
    std::string next_session() {
        std::string e = text_of(bp_session_handle_transaction_finish(session_.session));
        std::string d = text_of(bp_session_handle_destroy(session_.session, log_));
        session_.session = nullptr;
        if (e.empty()) e = d;
        std::string s = session_.start();
        return e.empty() ? s : e;
    }

    ml_log *log_ = nullptr;
    std::vector<std::string> lines_;
    bp_maint_test::Session session_;
};

TEST_F(ReserveOnExt4, EveryPieceRemovedAndCompactedOnAFullDiskGivesTheRoomBack) {
    SmallExt4 fs(96 * kMiB);
    if (fs.dir.empty()) GTEST_SKIP() << "a full ext4 needs a loop-mounted file system as root: " << fs.why_not;
    const std::string pool = fs.dir + "/pool/", bodies = pool + "clusters/cluster_bodies";
    ASSERT_EQ(make_pool(pool), "");
    ASSERT_EQ(session_.open_local(pool), "");
    const uint64_t empty = bytes_under(bodies);
    const std::string reserve = bp_blockpool_disk_reserve_path(pool.c_str());
    const uint64_t reserve_size = bp_disk_reserve_size(kMiB);
    EXPECT_GE(bytes_under(pool + "admin"), reserve_size);

    // Pieces until a store is refused for room.
    std::vector<std::vector<uint8_t>> tags;
    std::vector<uint32_t> seeds;
    int32_t code = 0;
    std::string t;
    for (uint32_t seed = 10; seed < 200 && code == 0; seed++) {
        std::vector<uint8_t> tag;
        t = store(noise(2000000, seed), &tag, &code);
        const std::string n = next_session();
        if (code == 0 && n.empty()) {
            tags.push_back(tag);
            seeds.push_back(seed);
        } else if (code == 0) {
            t = n;
            break;
        }
    }
    ASSERT_EQ(code, BP_ERROR_DISK_FULL) << t;
    ASSERT_GE(tags.size(), 10u);
    // Every block left taken by a file outside the pool.
    const std::string filler = fs.dir + "/filler";
    {
        FILE *f = fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
    }
    struct statvfs v;
    ASSERT_EQ(statvfs(fs.dir.c_str(), &v), 0);
    ASSERT_LT(uint64_t(v.f_bavail) * v.f_frsize, 64 * 1024u);
    const uint64_t filler_bytes = bytes_under(fs.dir) - bytes_under(pool);
    // A store on the full disk is refused as a full disk.
    {
        std::vector<uint8_t> tag;
        store(noise(2000000, 999), &tag, &code);
        EXPECT_EQ(code, BP_ERROR_DISK_FULL);
        next_session();
    }
    // A piece restores while the disk is full.
    std::vector<uint8_t> back;
    ASSERT_EQ(bp_maint_test::retrieve_whole(session_.session, log_, tags.front(), &back), "");
    EXPECT_TRUE(back == noise(2000000, seeds.front()));

    // Every piece removed and the pool compacted, the disk still full.
    for (size_t i = 0; i < tags.size(); i++) {
        ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, tags[i].data(), 0, true, false,
                                                        nullptr)),
                  "")
            << i;
        ASSERT_EQ(next_session(), "") << i;
    }
    bp_compact_stat compacted{};
    bool cancelled = false;
    ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &compacted)), "");
    EXPECT_EQ(compacted.clusters_remaining, 0u);
    ASSERT_EQ(next_session(), "");
    EXPECT_TRUE(logged("disk reserve")) << testing::PrintToString(lines_);

    // The room is back: the bodies as an empty pool's, the reserve whole,
    // a new piece stored and restored; the file outside the pool untouched.
    EXPECT_LE(bytes_under(bodies), empty + 4096) << empty << files_under(bodies);
    std::vector<uint8_t> tag;
    ASSERT_EQ(store(noise(2000000, 500), &tag, &code), "");
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(bp_maint_test::retrieve_whole(session_.session, log_, tag, &back), "");
    EXPECT_TRUE(back == noise(2000000, 500));
    struct stat st;
    ASSERT_EQ(stat(reserve.c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, reserve_size);
    EXPECT_EQ(bytes_under(fs.dir) - bytes_under(pool), filler_bytes);
    ASSERT_EQ(session_.close(), "");
}

}  // namespace
