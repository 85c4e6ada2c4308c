// A new pool's creation with the local components (the blocklet index makes
// its files with the pool) when a file write, sync or rename fails with
// ENOSPC or EIO at one of its first queries: the creation answers that
// cause, no assertion fires, neither the pool nor its half-built directory
// is left, and the next creation makes a pool that opens and closes clean.
// A new pool is not a damaged one: its creation and first open warn of
// nothing missing, while an open of a pool that lost its states backup and
// its index data does. Every folder of a new pool is synced with fsync.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/local/bp_local_components.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"

// The folders this program syncs, seen from the test: each fsync of a
// folder notes its inode (fdatasync notes nothing: a folder's entries are
// what its sync is for). These definitions take the C library's place in
// the program.
namespace {
std::mutex g_synced_mu;
std::vector<ino_t> g_synced_folders;
}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> g(g_synced_mu);
        g_synced_folders.push_back(st.st_ino);
    }
    return int(syscall(SYS_fsync, fd));
}

namespace {

std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string t = ml_error_stack_text(e, 2);
    ml_error_stack_destroy(e);
    return t;
}

bool pending(const char *point) {
    std::lock_guard<std::mutex> hold(test_failure_points::lock());
    for (const auto &p : test_failure_points::points())
        if (p.name == point) return true;
    return false;
}

class PoolCreateFailure : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_components_install();
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/bp_pool_create_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        root_ = dir_ + "/pool/";
        settings_ = bp_settings_create();
        bp_settings_set_integer(settings_, BP_SETTINGS_DIRECT_IO, 0);
    }
    void TearDown() override {
        test_failure_points::disarm();
        bp_settings_destroy(settings_);
        std::filesystem::remove_all(dir_);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    // Only the parent directory, nothing beside it.
    std::vector<std::string> left() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        return names;
    }
    std::string open_and_close(ml_log *log = nullptr) {
        bp_blockpool_t *pool = bp_blockpool_create(root_.c_str());
        std::string e = text_of(bp_blockpool_open(pool, BP_RECOVERY_BACKGROUND, log));
        if (e.empty()) e = text_of(bp_blockpool_close(pool, true, log));
        bp_blockpool_destroy(pool);
        return e;
    }
    std::string dir_, root_;
    bp_settings_t *settings_ = nullptr;
};

TEST_F(PoolCreateFailure, AFailedWriteSyncOrRenameAnswersItsCauseAndLeavesNoPool) {
    const char *const points[] = {"ADMIN_FILE_WRITE",          "ADMIN_FILE_SYNC",        "ADMIN_FILE_RENAME",
                                  "ADMIN_FILE_DIRECTORY_SYNC", "ARRAY_FILE_WRITE",       "ARRAY_FILE_SYNC",
                                  "ARRAY_FILE_RENAME",         "BLOCKPOOL_CREATE_RENAME"};
    const int numbers[] = {ENOSPC, EIO};
    int failed = 0;
    for (const char *point : points) {
        for (int number : numbers) {
            for (uint64_t query = 1; query <= 8; query++) {
                SCOPED_TRACE(std::string(point) + " #" + std::to_string(query) + " errno " + std::to_string(number));
                test_failure_points::arm(point, query, uint64_t(number));
                std::string e = text_of(bp_blockpool_create_new(root_.c_str(), settings_, nullptr));
                const bool fired = !pending(point);
                test_failure_points::disarm();
                // Under the default handler an assertion report aborts the process.
                ASSERT_EQ(test_capture::messages(), std::vector<std::string>{}) << e;
                if (!fired) {
                    // Past the point's last query: the pool is whole.
                    EXPECT_EQ(e, "");
                    EXPECT_EQ(open_and_close(), "");
                    std::filesystem::remove_all(root_);
                    break;
                }
                failed++;
                EXPECT_NE(e.find(strerror(number)), std::string::npos) << e;
                EXPECT_NE(e.find("Error creating the Blockpool"), std::string::npos) << e;
                // The next query's run is the next creation over what this
                // one left: nothing.
                EXPECT_EQ(left(), std::vector<std::string>{});
            }
        }
    }
    EXPECT_GT(failed, 0);
}

// A new pool's folders are on disk once its creation and first open have
// answered: every folder of the pool (the components' own among them), the
// pool's own and the one it was made in, synced with fsync.
TEST_F(PoolCreateFailure, EveryFolderOfANewPoolIsSyncedWithFsync) {
    {
        std::lock_guard<std::mutex> g(g_synced_mu);
        g_synced_folders.clear();
    }
    ASSERT_EQ(text_of(bp_blockpool_create_new(root_.c_str(), settings_, nullptr)), "");
    ASSERT_EQ(open_and_close(), "");
    std::vector<std::string> folders = {dir_, root_};
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root_))
        if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path().string());
    EXPECT_GT(folders.size(), 4u);
    std::lock_guard<std::mutex> g(g_synced_mu);
    for (const std::string &folder : folders) {
        struct stat st;
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_NE(std::find(g_synced_folders.begin(), g_synced_folders.end(), st.st_ino), g_synced_folders.end())
            << folder << " never synced with fsync";
    }
}

// The warnings a log was given, one text each.
struct Warnings {
    Warnings() : log(ml_log_create(nullptr, "test", nullptr)) { ml_log_set_callback(log, collect, this); }
    ~Warnings() { ml_log_destroy(log); }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        if (level >= ml_log_level::Warning) static_cast<Warnings *>(context)->texts.push_back(message);
    }
    bool has(const std::string &text) const {
        for (const std::string &t : texts)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
    ml_log *log;
    std::vector<std::string> texts;
};

TEST_F(PoolCreateFailure, ANewPoolWarnsOfNothingMissingAndALossIsWarnedOf) {
    {
        Warnings made;
        ASSERT_EQ(text_of(bp_blockpool_create_new(root_.c_str(), settings_, made.log)), "");
        ASSERT_EQ(open_and_close(made.log), "");
        EXPECT_EQ(made.texts, std::vector<std::string>{});
    }
    // The states backup and the index data lost: the open says so and
    // makes them again.
    std::filesystem::remove(root_ + "backup/admin/states.dat");
    int removed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(root_ + "index"))
        if (entry.path().filename().string().rfind("index_data", 0) == 0) removed += std::filesystem::remove(entry.path());
    ASSERT_GT(removed, 0);
    Warnings lost;
    ASSERT_EQ(open_and_close(lost.log), "");
    for (const char *text : {"The states backup file", "Index data file(s) are missing.", "Recreating index data array"})
        EXPECT_TRUE(lost.has(text)) << text;
    Warnings again;
    ASSERT_EQ(open_and_close(again.log), "");
    EXPECT_EQ(again.texts, std::vector<std::string>{});
}

}  // namespace
