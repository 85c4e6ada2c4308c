// A pool on a full file system, through a local session on a pool on disk:
// the file system fills (every write and every extension of a file's
// allocation fails with ENOSPC, as the file layers' failure points inject
// it) while a piece is stored. The pieces stored before still restore
// identical while the disk is full, also after the pool was closed and
// opened again on the full disk; once there is room again, deleting them
// and compacting gives back the space of the store that failed, and a
// verify of the pool then finds nothing corrupt and says so. Two opt-in
// runs do the same on a small file system of its own filled for real, one
// of them killed there.
#include <errno.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/store/maint/bp_compact.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/runtime/ml_failure_point.h"

namespace {

using bp_maint_test::noise;
using bp_maint_test::Session;

std::atomic<bool> g_full{false};
// Cluster bodies still written before the disk is full (-1: no limit).
std::atomic<int> g_bodies_left{-1};

// The disk is full: no write and no extension of an allocation goes
// through. Reads, truncations, removals and renames still work.
bool full_disk(uint64_t *value, const char *name) {
    if (!g_full.load()) {
        if (strcmp(name, "CLUSTER_BODY_WRITE") != 0 || g_bodies_left.load() < 0 || g_bodies_left-- > 0)
            return false;
        g_full = true;
    }
    for (const char *point : {"ARRAY_FILE_WRITE", "ARRAY_FILE_ALLOCATE", "ADMIN_FILE_WRITE", "CLUSTER_BODY_WRITE",
                              "CLUSTER_BODY_ALLOCATE"}) {
        if (strcmp(name, point) == 0) {
            *value = ENOSPC;
            return true;
        }
    }
    return false;
}

std::string text_of(ml_error_stack *e, int32_t *code = nullptr) {
    if (code != nullptr) *code = e != nullptr ? ml_error_stack_code(e) : 0;
    return bp_test::text_of(e);
}

uint64_t bytes_under(const std::string &directory) {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_blocks) * 512;
    }
    return total;
}

class DiskFull : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        // CORVANE_SMALL_FS_DIR names a directory on a small file system of
        // its own for the test that fills it for real.
        const char *small = getenv("CORVANE_SMALL_FS_DIR");
        real_ = small != nullptr && small[0] != 0;
        if (real_) {
            std::string tmpl = std::string(small) + "/bp_full_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
            dir_ = tmpl;
        } else {
            dir_ = bp_test::make_temp_dir("bp_full");
        }
        pool_ = dir_ + "/pool/";
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 1048576);
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 65536);
        bool created = false;
        ASSERT_EQ(text_of(bp_store_seam_local_ensure_pool(pool_.c_str(), settings, nullptr, &created)), "");
        bp_settings_destroy(settings);
        log_ = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log_, collect, this);
        session_.log = log_;
        ml_failure_point_set_handler(full_disk);
    }
    void TearDown() override {
        g_full = false;
        g_bodies_left = -1;
        ml_failure_point_reset_all();
        session_.close();
        ml_log_destroy(log_);
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<DiskFull *>(context)->lines_.push_back(std::to_string(level) + " " + message);
    }
    bool logged(const std::string &text) const {
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Stores data as one BLOB; "" or the error's text (its code in *code).
    std::string store(const std::vector<uint8_t> &data, std::vector<uint8_t> *tag, int32_t *code = nullptr) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        bp_store_stream_handle_t *s = nullptr;
        std::string e = text_of(bp_handle_store_stream_create(session_.session, log_, &params, &flags, false, false,
                                                              false, nullptr, &s),
                                code);
        if (!e.empty()) return e;
        tag->assign(bp_session_handle_get_tag_length(session_.session), 0);
        for (size_t at = 0; at < data.size() && e.empty();) {
            const size_t n = std::min<size_t>(262144, data.size() - at);
            e = text_of(bp_handle_store_stream_write(s, log_, data.data() + at, n, at + n == data.size()), code);
            at += n;
        }
        if (e.empty()) e = text_of(bp_handle_store_stream_finish(s, log_, tag->data()), code);
        std::string d = text_of(bp_handle_store_stream_destroy(s, log_));
        return e.empty() ? d : e;
    }
    // The whole BLOB; "" or the error's text.
    std::string retrieve(const std::vector<uint8_t> &tag, std::vector<uint8_t> *out,
                         bp_session_handle_t *session = nullptr) {
        out->clear();
        bp_retrieve_stream_handle_t *r = nullptr;
        std::string e = text_of(bp_handle_retrieve_stream_create(session != nullptr ? session : session_.session, log_,
                                                                 tag.data(), tag.size(), 0, false, nullptr, &r));
        if (!e.empty()) return e;
        std::vector<uint8_t> chunk(131072);
        while (e.empty() && !bp_handle_retrieve_stream_is_at_end(r)) {
            uint64_t got = 0;
            e = text_of(bp_handle_retrieve_stream_read(r, log_, chunk.data(), chunk.size(), &got));
            if (got == 0) break;
            out->insert(out->end(), chunk.begin(), chunk.begin() + long(got));
        }
        std::string d = text_of(bp_handle_retrieve_stream_destroy(r, log_));
        return e.empty() ? d : e;
    }
    // A session ended and begun again: what it did is committed.
    std::string next_session() {
        std::string e = text_of(bp_session_handle_transaction_finish(session_.session));
        std::string d = text_of(bp_session_handle_destroy(session_.session, log_));
        session_.session = nullptr;
        if (e.empty()) e = d;
        std::string s = session_.start();
        return e.empty() ? s : e;
    }

    std::string dir_, pool_;
    bool real_ = false;
    ml_log *log_ = nullptr;
    std::vector<std::string> lines_;
    Session session_;
};

TEST_F(DiskFull, FinishedPiecesRestoreOnAFullDiskAndTheFailedStoreIsReclaimed) {
    ASSERT_EQ(session_.open_local(pool_), "");
    const std::vector<uint8_t> a = noise(1500000, 1), b = noise(1200000, 2), c = noise(8000000, 3);
    std::vector<uint8_t> ta, tb, tc, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(store(b, &tb), "");
    ASSERT_EQ(next_session(), "");
    const uint64_t before = bytes_under(pool_ + "clusters");

    // A restore begins (its session holds its journal) while the disk
    // fills with a third piece: its first cluster body writes still go
    // through.
    bp_session_handle_t *reader = nullptr;
    ASSERT_EQ(text_of(bp_session_handle_create(session_.handle, log_, &reader)), "");
    g_bodies_left = 4;
    int32_t code = 0;
    std::string t = store(c, &tc, &code);
    ASSERT_TRUE(g_full.load());
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    const uint64_t failed = bytes_under(pool_ + "clusters");
    EXPECT_GT(failed, before);
    // The session of the failed store cannot commit either.
    t = text_of(bp_session_handle_transaction_finish(session_.session));
    t += text_of(bp_session_handle_destroy(session_.session, log_), &code);
    session_.session = nullptr;
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    // What was stored before restores while the disk is full, and the
    // restore's session ends without an error.
    ASSERT_EQ(retrieve(ta, &back, reader), "");
    EXPECT_TRUE(back == a);
    ASSERT_EQ(retrieve(tb, &back, reader), "");
    EXPECT_TRUE(back == b);
    EXPECT_EQ(text_of(bp_session_handle_destroy(reader, log_)), "");
    // Room again; the pool is closed and opened as after a restart, every
    // piece is deleted, and the store's own reclamation gives back what
    // the stores wrote, the failed one's too.
    g_full = false;
    g_bodies_left = -1;
    ASSERT_EQ(session_.close(), "");
    ASSERT_EQ(session_.open_local(pool_), "");
    for (const auto *tag : {&ta, &tb})
        ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, tag->data(), 1, true, false,
                                                        nullptr)),
                  "");
    ASSERT_EQ(next_session(), "");
    bp_compact_stat stat{};
    bool cancelled = false;
    ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
    EXPECT_FALSE(cancelled);
    EXPECT_GT(stat.clusters_compacted, 0u);
    EXPECT_EQ(stat.clusters_remaining, 0u);
    ASSERT_EQ(next_session(), "");
    const uint64_t after = bytes_under(pool_ + "clusters");
    EXPECT_LT(after, before / 4) << before << " " << failed << " " << after;

    // A verify finds nothing corrupt and its status says the same as the log.
    lines_.clear();
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ASSERT_EQ(text_of(bp_handle_verify(session_.session, log_, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &status)), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
    EXPECT_LT(bytes_under(pool_ + "clusters"), before / 4);
}

// A pool closed cleanly opens on a full disk (as after a restart): the
// open refreshes nothing it cannot, the pieces restore and the restore's
// session ends without an error; with room again the pool stores.
TEST_F(DiskFull, ACleanPoolOpensOnAFullDiskAndRestores) {
    ASSERT_EQ(session_.open_local(pool_), "");
    const std::vector<uint8_t> a = noise(1500000, 4), b = noise(700000, 5);
    std::vector<uint8_t> ta, tb, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(session_.close(), "");
    g_full = true;
    ASSERT_EQ(session_.open_local(pool_), "");
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(retrieve(ta, &back), "");
        EXPECT_TRUE(back == a);
        EXPECT_EQ(next_session(), "");
    }
    int32_t code = 0;
    std::string t = store(b, &tb, &code);
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    g_full = false;
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(store(b, &tb), "");
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(retrieve(tb, &back), "");
    EXPECT_TRUE(back == b);
}

// The same on a small file system filled for real (opt-in: the directory
// is named by CORVANE_SMALL_FS_DIR): pieces are stored until the file
// system is full; the finished ones restore while it is full; once they
// are deleted, compaction gives back what every store, the failed one
// too, left in the cluster bodies, and a verify agrees with its log.
TEST_F(DiskFull, OnASmallFileSystemFilledForReal) {
    if (!real_) GTEST_SKIP() << "CORVANE_SMALL_FS_DIR is not set";
    ASSERT_EQ(session_.open_local(pool_), "");
    std::vector<std::vector<uint8_t>> tags;
    std::vector<uint32_t> seeds;
    bp_session_handle_t *reader = nullptr;
    ASSERT_EQ(text_of(bp_session_handle_create(session_.handle, log_, &reader)), "");
    int32_t code = 0;
    std::string t;
    for (uint32_t seed = 10; seed < 400 && code == 0; seed++) {
        std::vector<uint8_t> tag;
        t = store(noise(2000000, seed), &tag, &code);
        if (code == 0) {
            tags.push_back(tag);
            seeds.push_back(seed);
            t = next_session();
            if (!t.empty()) break;
        }
    }
    ASSERT_EQ(code, BP_ERROR_DISK_FULL) << t;
    ASSERT_GE(tags.size(), 2u);
    // What the failed store gave back is taken by another file: the file
    // system stays full while the pieces are restored.
    const std::string filler = dir_ + "/filler";
    {
        FILE *f = fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> block(65536, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
    }
    std::vector<uint8_t> back;
    for (size_t i = 0; i < tags.size(); i += tags.size() - 1) {
        ASSERT_EQ(retrieve(tags[i], &back, reader), "") << i;
        EXPECT_TRUE(back == noise(2000000, seeds[i])) << i;
    }
    EXPECT_EQ(text_of(bp_session_handle_destroy(reader, log_)), "");
    ASSERT_EQ(unlink(filler.c_str()), 0);
    bp_session_handle_transaction_finish(session_.session);
    ml_error_stack_destroy(bp_session_handle_destroy(session_.session, log_));
    session_.session = nullptr;
    ml_error_stack_destroy(bp_handle_close(session_.handle, true, nullptr, log_));
    bp_handle_destroy(session_.handle);
    session_.handle = nullptr;
    // Room again (the test's own files are the only ones there): everything
    // is deleted and compacted.
    ASSERT_EQ(session_.open_local(pool_), "");
    for (const auto &tag : tags)
        ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, tag.data(), 0, true, false, nullptr)),
                  "");
    ASSERT_EQ(next_session(), "");
    const uint64_t full = bytes_under(pool_ + "clusters/cluster_bodies");
    bp_compact_stat stat{};
    bool cancelled = false;
    ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
    EXPECT_EQ(stat.clusters_remaining, 0u);
    ASSERT_EQ(next_session(), "");
    const uint64_t left = bytes_under(pool_ + "clusters/cluster_bodies");
    EXPECT_LT(left, full / 20) << full << " " << left;
    lines_.clear();
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ASSERT_EQ(text_of(bp_handle_verify(session_.session, log_, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &status)), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
}

// Killed on a small file system filled for real (opt-in, as above): a
// child stores until the file system is full and is killed. Once there is
// room again, the pool opens, every piece is deleted, and compaction gives
// back what every store left in the cluster bodies, the failed one's too;
// a verify then agrees with its log.
TEST_F(DiskFull, KilledOnAFullSmallFileSystemAndReclaimedWithRoomAgain) {
    if (!real_) GTEST_SKIP() << "CORVANE_SMALL_FS_DIR is not set";
    // Room kept aside for after the kill; the tags of finished pieces.
    const std::string spare = dir_ + "/spare", tags = dir_ + "/tags";
    {
        FILE *f = fopen(spare.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> block(1 << 20, 's');
        for (int i = 0; i < 8; i++) ASSERT_EQ(fwrite(block.data(), 1, block.size(), f), block.size());
        fclose(f);
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!session_.open_local(pool_).empty()) _exit(2);
        int32_t code = 0;
        for (uint32_t seed = 10; seed < 400 && code == 0; seed++) {
            std::vector<uint8_t> tag;
            store(noise(2000000, seed), &tag, &code);
            if (code != 0) break;
            if (!next_session().empty()) break;
            FILE *f = fopen(tags.c_str(), "ab");
            if (f == nullptr || fwrite(tag.data(), 1, tag.size(), f) != tag.size() || fclose(f) != 0) break;
        }
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(unlink(spare.c_str()), 0);
    ASSERT_EQ(session_.open_local(pool_), "");
    const std::string list = test_capture::slurp(tags);
    const size_t width = bp_session_handle_get_tag_length(session_.session);
    ASSERT_GE(list.size(), 2 * width);
    const uint64_t full = bytes_under(pool_ + "clusters/cluster_bodies");
    for (size_t at = 0; at + width <= list.size(); at += width)
        EXPECT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, list.data() + at, 0, true, false,
                                                        nullptr)),
                  "");
    ASSERT_EQ(next_session(), "");
    bp_compact_stat stat{};
    bool cancelled = false;
    ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
    EXPECT_EQ(stat.clusters_remaining, 0u);
    ASSERT_EQ(next_session(), "");
    const uint64_t left = bytes_under(pool_ + "clusters/cluster_bodies");
    EXPECT_LT(left, full / 20) << full << " " << left << " " << stat.clusters_compacted;
    lines_.clear();
    int32_t verified = BP_VERIFY_STATUS_ERROR;
    ASSERT_EQ(text_of(bp_handle_verify(session_.session, log_, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &verified)),
              "");
    EXPECT_EQ(verified, BP_VERIFY_STATUS_OK);
    EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
    EXPECT_LT(bytes_under(pool_ + "clusters/cluster_bodies"), full / 20);
}

}  // namespace
