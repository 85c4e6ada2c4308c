// A pool on a full file system (every write and every extension of a
// file's allocation fails with ENOSPC, as the file layers' failure points
// inject it) whose open has recovery work that writes: the cluster header
// log's own recovery of a header ahead of its body (a body file lost with
// the machine after its header reached the log: the header is rebuilt and
// appended), a rebuild of the cluster header index large
// enough that it writes while it adds, and a rebuild of the blocklet index
// tree (written at its end, and in Disk mode each cycle written with its
// cached changes as it is added). The open goes on without that room: read-
// only where the work is a recovery it cannot finish, else with what it
// could not write kept in memory; the finished pieces restore identical.
// Once there is room the next open does the work and a full verify is
// clean; that open killed anywhere leaves a pool that opens and holds every
// piece.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_local_store_face_test_util.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_failure_point.h"

namespace {

using bp_maint_test::noise;
using bp_maint_test::Session;

// The disk is full: no write and no extension of an allocation goes
// through (reads, truncations, removals and renames still do).
std::atomic<bool> g_full{false};
// While the disk is full, the small files (states, journals) still find
// room (the last free blocks).
std::atomic<bool> g_admin_room{false};

bool full_disk(uint64_t *value, const char *name) {
    if (!g_full.load()) return false;
    if (strcmp(name, "ADMIN_FILE_WRITE") == 0 && g_admin_room.load()) return false;
    for (const char *point : {"ARRAY_FILE_WRITE", "ARRAY_FILE_ALLOCATE", "ADMIN_FILE_WRITE", "CLUSTER_BODY_WRITE",
                              "CLUSTER_BODY_ALLOCATE", "INDEX_TREE_WRITE", "INDEX_DISK_CACHE_WRITE"}) {
        if (strcmp(name, point) == 0) {
            *value = ENOSPC;
            return true;
        }
    }
    return false;
}

// Cluster body files with data when the hook was set. After the first
// write to any other body file (a new cluster's), the header log's next
// write goes through (the queue writes a header only once its cluster's
// body has landed) and the call after it kills the process.
std::set<std::string> g_bodies_with_data;
int g_kill_phase = 0;
int kill_after_new_body_and_header(const char *operation, const char *path, uint64_t) {
    if (g_kill_phase == 2) return ML_DISK_KILL_NOW;
    if (strcmp(operation, "write") != 0) return ML_DISK_KILL_GO_ON;
    if (strstr(path, "cluster_bodies/") != nullptr && g_bodies_with_data.count(path) == 0) g_kill_phase = 1;
    else if (g_kill_phase == 1 && strstr(path, "cluster_headers") != nullptr) g_kill_phase = 2;
    return ML_DISK_KILL_GO_ON;
}

std::set<std::string> files_under(const std::string &directory) {
    std::set<std::string> out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file()) out.insert(entry.path().string());
    return out;
}

using bp_maint_test::text_of;

const uint64_t kDefaultPause = bp::LocalStore::reopen_pause();

class FullOpen : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        dir_ = bp_test::make_temp_dir("bp_full_open");
        log_ = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log_, collect, this);
        session_.log = log_;
        ml_failure_point_set_handler(full_disk);
    }
    void TearDown() override {
        g_full = false;
        g_admin_room = false;
        bp::LocalStore::set_reopen_pause(kDefaultPause);
        ml_failure_point_reset_all();
        session_.close();
        ml_log_destroy(log_);
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    // A new pool with small caches, so that it opens quickly; "" or the
    // error's text.
    // header_buffer: the cluster header log's read batch in bytes (0: as
    // set by default).
    // index_mode: the blocklet index's cache mode; disk_cache: its write
    // caches kept in the disk cache at close.
    static std::string make_pool(const std::string &path, int64_t header_buffer = 0, int64_t index_mode = 2,
                                 bool disk_cache = false) {
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, index_mode);
        if (disk_cache) bp_settings_set_integer(settings, BP_SETTINGS_INDEX_DISK_CACHE, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 4 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 1048576);
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 65536);
        if (header_buffer > 0) {
            bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, header_buffer);
            bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, header_buffer / 4);
        }
        bool created = false;
        std::string e = text_of(bp::LocalStore::ensure_pool(path.c_str(), settings, nullptr, &created));
        bp_settings_destroy(settings);
        return e;
    }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<FullOpen *>(context)->lines_.push_back(std::to_string(level) + " " + message);
    }
    bool logged(const std::string &text) const {
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Stores data as one BLOB; "" or the error's text (*code, when given:
    // its code, 0 without one).
    std::string store(const std::vector<uint8_t> &data, std::vector<uint8_t> *tag, int32_t *code = nullptr) {
        return bp_maint_test::store_whole(session_.session, log_, data, tag, code);
    }
    // The whole BLOB; "" or the error's text.
    std::string retrieve(const std::vector<uint8_t> &tag, std::vector<uint8_t> *out) {
        return bp_maint_test::retrieve_whole(session_.session, log_, tag, out);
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
    // Every piece restores identical; "" or what differed.
    using Pieces = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;
    std::string restores(const Pieces &pieces) {
        std::vector<uint8_t> back;
        for (const auto &[tag, data] : pieces) {
            std::string e = retrieve(tag, &back);
            if (!e.empty()) return e;
            if (back != data) return "a piece restored different";
        }
        return "";
    }
    // A full verify finds nothing corrupt; "" or what it found.
    // told (may be NULL) receives what the verify tells beside its status.
    std::string verify_clean(std::string *told = nullptr) {
        lines_.clear();
        int32_t status = BP_VERIFY_STATUS_ERROR;
        std::string e =
            text_of(bp_handle_verify(session_.session, log_, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &status, told));
        if (!e.empty()) return e;
        if (status != BP_VERIFY_STATUS_OK) return "verify status " + std::to_string(status);
        for (const auto &l : lines_)
            if (l.find("corrupt") != std::string::npos) return l;
        return "";
    }

    // The open of pool (as saved) and its close killed at sampled points:
    // after each kill the pool opens, the pieces restore, it closes.
    void kill_open_and_close(const std::string &pool, const disk_test::DirSnapshot &saved, const Pieces &pieces) {
        auto work = [&](const disk_test::Report &report) {
            if (!session_.open_local(pool).empty()) _exit(2);
            report(1);
            if (!session_.close().empty()) _exit(3);
            report(2);
        };
        saved.restore();
        const disk_test::KillRun whole = disk_test::kill_run(0, false, work);
        ASSERT_EQ(whole.exit_code, 0);
        for (const disk_test::KillPoint &point : disk_test::sampled_kill_points(whole, 3)) {
            SCOPED_TRACE(std::to_string(point.at) + (point.tear ? " torn" : ""));
            saved.restore();
            const disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
            ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
            ASSERT_EQ(session_.open_local(pool), "");
            EXPECT_EQ(restores(pieces), "");
            ASSERT_EQ(session_.close(), "");
        }
    }

    std::string header_ahead(const std::string &pool, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b,
                             std::vector<uint8_t> *ta, std::vector<uint8_t> *tb);

    std::string dir_;
    ml_log *log_ = nullptr;
    std::vector<std::string> lines_;
    Session session_;
};

// Leaves pool (new) with a cluster's header in the log ahead of its body,
// as a pool whose new body files were lost with the machine (their
// directory not yet synced) is left: a stored in a session closed
// cleanly, b stored and committed, then a third store killed once a new
// cluster's body and then the header log were written, and the body files
// that store made taken away. Whether the header written was that
// cluster's depends on the queue's timing: tries until the recovery finds
// one ahead (an open on a scratch copy says so). "" or what went wrong.
std::string FullOpen::header_ahead(const std::string &pool, const std::vector<uint8_t> &a,
                                   const std::vector<uint8_t> &b, std::vector<uint8_t> *ta, std::vector<uint8_t> *tb) {
    for (int attempt = 0; attempt < 8; attempt++) {
        EXPECT_EQ(system(("rm -rf '" + pool + "'").c_str()), 0);
        std::string e = make_pool(pool);
        if (e.empty()) e = session_.open_local(pool);
        if (e.empty()) e = store(a, ta);
        if (e.empty()) e = session_.close();
        if (!e.empty()) return e;
        const std::string saved = dir_ + "/tag_b", kept = dir_ + "/bodies_before";
        const disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &report) {
            if (!session_.open_local(pool).empty()) _exit(2);
            std::vector<uint8_t> t;
            if (!store(b, &t).empty() || !next_session().empty()) _exit(3);
            FILE *f = fopen(saved.c_str(), "wb");
            if (f == nullptr || fwrite(t.data(), 1, t.size(), f) != t.size() || fclose(f) != 0) _exit(4);
            std::string names;
            for (const std::string &body : files_under(pool + "clusters/cluster_bodies"))
                if (std::filesystem::file_size(body) > 0) {
                    g_bodies_with_data.insert(body);
                    names += body + "\n";
                }
            f = fopen(kept.c_str(), "wb");
            if (f == nullptr || fwrite(names.data(), 1, names.size(), f) != names.size() || fclose(f) != 0) _exit(4);
            report(1);
            g_kill_phase = 0;
            ml_disk_set_kill_hook(kill_after_new_body_and_header);
            store(noise(3000000, 99), &t);
            _exit(5);
        });
        if (!run.killed) return "the store was not killed: " + std::to_string(run.exit_code);
        const std::string tag = test_capture::slurp(saved);
        tb->assign(tag.begin(), tag.end());
        std::set<std::string> before;
        std::istringstream lines(test_capture::slurp(kept));
        for (std::string line; std::getline(lines, line);) before.insert(line);
        for (const std::string &body : files_under(pool + "clusters/cluster_bodies"))
            if (before.count(body) == 0 && unlink(body.c_str()) != 0) return "unlink " + body;
        // A scratch copy's open (with room) says whether a header is ahead.
        const std::string scratch = dir_ + "/scratch/";
        EXPECT_EQ(system(("rm -rf '" + scratch + "' && cp -a '" + pool + "' '" + scratch + "'").c_str()), 0);
        lines_.clear();
        e = session_.open_local(scratch);
        session_.close();
        EXPECT_EQ(system(("rm -rf '" + scratch + "'").c_str()), 0);
        if (!e.empty()) return "the scratch copy: " + e;
        if (logged("ahead of its body")) return "";
    }
    return "no kill left a header ahead of its body";
}

// A pool killed in a store with a cluster's header ahead of its body (the
// recovery rebuilds that header and appends it) opens on a full disk:
// every write fails, or the small files still find room (so the integrity
// tag is written and only the header log has none). It opens read-only,
// the finished pieces restore identical, and it closes without an error.
// With room again the next open rebuilds the header, and a full verify is
// clean; that open killed anywhere leaves a pool the next one recovers.
TEST_F(FullOpen, AHeaderAheadOfItsBodyOnAFullDiskOpensReadOnlyAndIsRebuiltWithRoom) {
    const std::vector<uint8_t> a = noise(1500000, 21), b = noise(900000, 22);
    for (const bool admin_room : {false, true}) {
        SCOPED_TRACE(admin_room ? "room for the small files" : "every write fails");
        const std::string pool = dir_ + "/pool/";
        std::vector<uint8_t> ta, tb;
        ASSERT_EQ(header_ahead(pool, a, b, &ta, &tb), "");
        const Pieces pieces{{ta, a}, {tb, b}};

        g_full = true;
        g_admin_room = admin_room;
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        EXPECT_TRUE(logged("is open read-only")) << testing::PrintToString(lines_);
        EXPECT_TRUE(logged("could not be written (no room on the disk, or the store is fenced); the next open "
                           "rebuilds it"))
            << testing::PrintToString(lines_);
        EXPECT_EQ(restores(pieces), "");
        EXPECT_EQ(session_.close(), "");
        g_full = false;
        g_admin_room = false;
        const disk_test::DirSnapshot saved(pool);

        // Room again: the header is rebuilt, and the verify that follows
        // tells of it (once), not only the open's log.
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        EXPECT_TRUE(logged("ahead of its body")) << testing::PrintToString(lines_);
        EXPECT_FALSE(logged("is open read-only"));
        EXPECT_EQ(restores(pieces), "");
        std::string told;
        EXPECT_EQ(verify_clean(&told), "");
        // (The killed store's blocklets are given back and its links added
        // too.)
        const size_t at = told.find("Rebuilt cluster headers: ");
        EXPECT_TRUE(at != std::string::npos && told.compare(at, 26, "Rebuilt cluster headers: 0") != 0)
            << testing::PrintToString(told);
        EXPECT_EQ(verify_clean(&told), "");
        EXPECT_EQ(told, "") << testing::PrintToString(told);
        EXPECT_EQ(restores(pieces), "");
        ASSERT_EQ(session_.close(), "");
        if (admin_room) continue;

        // That open (and its close) killed anywhere.
        ASSERT_NO_FATAL_FAILURE(kill_open_and_close(pool, saved, pieces));
    }
}

}  // namespace
namespace {

// A pool whose cluster header index must be rebuilt whole from a log longer
// than one batch of the rebuild (the index file lost), so that the rebuild
// writes the index while it adds, opens on a full disk (every write
// fails): the rebuilt index waits in memory, the pieces restore identical.
// With room again the next open rebuilds what was not written and a full
// verify is clean; that open killed anywhere leaves a pool that opens.
TEST_F(FullOpen, AClusterHeaderIndexRebuiltLargerThanABatchOpensOnAFullDisk) {
    const std::string pool = dir_ + "/pool/";
    // The smallest read batch: about 200 log entries.
    ASSERT_EQ(make_pool(pool, 1048576), "");
    ASSERT_EQ(session_.open_local(pool), "");
    Pieces pieces;
    // Each committed session appends its part-filled cluster's header.
    for (uint32_t i = 0; i < 230; i++) {
        std::vector<uint8_t> tag, data = noise(i % 60 == 0 ? 1200000 : 3000, 100 + i);
        ASSERT_EQ(store(data, &tag), "");
        ASSERT_EQ(next_session(), "");
        if (i % 20 == 0) pieces.emplace_back(tag, data);
    }
    ASSERT_EQ(session_.close(), "");
    ASSERT_EQ(truncate((pool + "clusters/cluster_header_index.dat").c_str(), 0), 0);

    g_full = true;
    lines_.clear();
    ASSERT_EQ(session_.open_local(pool), "");
    EXPECT_TRUE(logged("Complete cluster header log index rebuild finished")) << testing::PrintToString(lines_);
    EXPECT_TRUE(logged("it is written later")) << testing::PrintToString(lines_);
    EXPECT_EQ(restores(pieces), "");
    session_.close();  // the states find no room either
    g_full = false;
    const disk_test::DirSnapshot saved(pool);

    lines_.clear();
    ASSERT_EQ(session_.open_local(pool), "");
    EXPECT_TRUE(logged("cluster header log index rebuild finished")) << testing::PrintToString(lines_);
    EXPECT_EQ(restores(pieces), "");
    EXPECT_EQ(verify_clean(), "");
    ASSERT_EQ(session_.close(), "");

    ASSERT_NO_FATAL_FAILURE(kill_open_and_close(pool, saved, pieces));
}

}  // namespace

namespace {

// A pool whose blocklet index tree was lost (it is rebuilt from the cycle
// headers, and the rebuild writes it) opens on a full disk (every write
// fails): the rebuilt tree serves from memory, the pieces restore
// identical. With room again the next open rebuilds it again and writes it,
// and a full verify is clean; that open killed anywhere leaves a pool that
// opens. The index was Hybrid with its write caches kept in the disk cache
// at close; cases: opened as it was (the rebuild loads the cached changes
// into the write caches), or in Disk mode (the rebuild writes each cycle
// with its cached changes as it adds it).
TEST_F(FullOpen, ALostIndexTreeIsRebuiltOnAFullDisk) {
    for (const bool disk_mode : {false, true}) {
        SCOPED_TRACE(disk_mode ? "opened in Disk mode" : "opened as it was");
        const std::string pool = dir_ + "/pool" + std::to_string(disk_mode) + "/";
        ASSERT_EQ(make_pool(pool, 0, 1, true), "");
        ASSERT_EQ(session_.open_local(pool), "");
        Pieces pieces;
        for (uint32_t i = 0; i < 3; i++) {
            std::vector<uint8_t> tag, data = noise(900000, 200 + i);
            ASSERT_EQ(store(data, &tag), "");
            ASSERT_EQ(next_session(), "");
            pieces.emplace_back(tag, data);
        }
        ASSERT_EQ(session_.close(), "");
        ASSERT_EQ(access((pool + "index/index_cache.dat").c_str(), F_OK), 0);
        if (disk_mode) {
            bp_settings_t *settings = bp_settings_create();
            const std::string file = pool + "admin/settings.dat";
            ASSERT_EQ(text_of(bp_settings_read_file(nullptr, log_, settings, file.c_str())), "");
            bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 0);
            ASSERT_EQ(text_of(bp_settings_write_file(nullptr, log_, settings, file.c_str())), "");
            bp_settings_destroy(settings);
        }
        const std::string tree = pool + "index/index_tree.dat";
        ASSERT_EQ(unlink(tree.c_str()), 0);

        g_full = true;
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        EXPECT_TRUE(logged("Index tree rebuilt.")) << testing::PrintToString(lines_);
        EXPECT_TRUE(logged("No room on the disk to write the rebuilt index tree")) << testing::PrintToString(lines_);
        EXPECT_EQ(logged("with its cached changes"), disk_mode) << testing::PrintToString(lines_);
        EXPECT_EQ(restores(pieces), "");
        session_.close();  // the states find no room either
        g_full = false;
        EXPECT_NE(access(tree.c_str(), F_OK), 0);
        const disk_test::DirSnapshot saved(pool);

        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        EXPECT_TRUE(logged("Index tree rebuilt.")) << testing::PrintToString(lines_);
        EXPECT_FALSE(logged("No room on the disk"));
        EXPECT_EQ(restores(pieces), "");
        EXPECT_EQ(verify_clean(), "");
        ASSERT_EQ(session_.close(), "");
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        EXPECT_FALSE(logged("Rebuilding index tree")) << testing::PrintToString(lines_);
        ASSERT_EQ(session_.close(), "");
        if (!disk_mode) continue;

        ASSERT_NO_FATAL_FAILURE(kill_open_and_close(pool, saved, pieces));
    }
}

}  // namespace

namespace {

// A pool kept open by a handle (as the appliance's service keeps it) that
// opens read-only for want of room to recover it, with its sessions
// through the local store. Cases: the pool was open and took changes, a
// failed sync fenced it, and its reopen by the next session start found the
// disk full; or its first open found the disk full. Either way it is
// published as it is (it is open): sessions start on it, restores read the
// pieces identical, a store is refused with the full disk's code, and the
// handles' users are told to let go of what they keep (LocalStore::fenced).
// The reopen of the fenced pool is not told as taking changes: its log and
// record say it opened read-only and when it is tried next. With the pause
// over and still no room, a session start opens it again once (read-only
// again) and starts on it. Once room is back and the pause is over the
// next session start opens it again from the disk, and a store succeeds;
// the record says the reopen succeeded.
TEST_F(FullOpen, AReadOnlyPoolIsOpenedAgainOnceThereIsRoom) {
    const std::vector<uint8_t> a = noise(1500000, 31), b = noise(900000, 32), more = noise(400000, 33);
    const std::string c(more.begin(), more.end());
    for (const bool fenced : {true, false}) {
        SCOPED_TRACE(fenced ? "fenced, reopened on a full disk" : "first opened on a full disk");
        const std::string pool = dir_ + "/pool" + std::to_string(fenced) + "/";
        std::vector<uint8_t> ta, tb;
        ASSERT_EQ(header_ahead(pool, a, b, &ta, &tb), "");
        // (tag, bytes) of each piece stored.
        std::vector<std::pair<std::string, std::string>> pieces{
            {std::string(ta.begin(), ta.end()), std::string(a.begin(), a.end())},
            {std::string(tb.begin(), tb.end()), std::string(b.begin(), b.end())}};
        auto restores = [&](bp::StoreSession *s) {
            for (const auto &[tag, data] : pieces)
                if (bp_test::restore_blob(s, tag) != data) return false;
            return true;
        };
        const disk_test::DirSnapshot ahead(pool);

        bp::LocalStore local;
        std::unique_ptr<bp::PoolHandle> keeper;
        std::unique_ptr<bp::StoreSession> s;
        g_full = !fenced;
        lines_.clear();
        ASSERT_EQ(text_of(local.open(pool.c_str(), BP_RECOVER_BACKGROUND, log_, &keeper).release()), "");
        EXPECT_EQ(logged("is open read-only"), !fenced) << testing::PrintToString(lines_);
        if (fenced) {
            // Open with room (the header is rebuilt), then fenced by a
            // failed sync while the handle keeps it open. The disk is left
            // again as the kill left it (the fenced pool writes nothing
            // more), so that the reopen's recovery needs room.
            ASSERT_EQ(text_of(keeper->start_session(log_, &s).release()), "");
            EXPECT_TRUE(restores(s.get()));
            ASSERT_EQ(text_of(s->end(log_).release()), "");
            s.reset();
            const std::string file = *files_under(pool + "clusters/cluster_bodies").begin();
            ASSERT_TRUE(ml_fence_failed(file.c_str(), "fdatasync", EIO));
            EXPECT_TRUE(bp::LocalStore::fenced(pool.c_str()));
            ahead.restore();
            g_full = true;
        }

        // The session start reopens the fenced pool read-only; the pool
        // open read-only at its first open is used as it is.
        lines_.clear();
        ASSERT_EQ(text_of(keeper->start_session(log_, &s).release()), "");
        EXPECT_EQ(logged("is open read-only"), fenced) << testing::PrintToString(lines_);
        EXPECT_FALSE(logged("takes changes again")) << testing::PrintToString(lines_);
        EXPECT_TRUE(bp::LocalStore::fenced(pool.c_str()));
        EXPECT_TRUE(restores(s.get()));
        int32_t code = 0;
        std::string tc;
        const std::string refused = bp_test::store_blob(s.get(), c, &tc, &code);
        EXPECT_EQ(code, BP_ERROR_DISK_FULL) << refused;
        EXPECT_NE(refused.find("is open read-only"), std::string::npos) << refused;
        bp_blockpool_fence_record_t r;
        if (fenced) {
            EXPECT_TRUE(logged("was opened again from the disk read-only")) << testing::PrintToString(lines_);
            ASSERT_TRUE(bp_blockpool_fence_record(pool.c_str(), &r));
            EXPECT_FALSE(r.reopened);
            EXPECT_NE(r.reopen_failure.find("is open read-only"), std::string::npos) << r.reopen_failure;
            EXPECT_NE(r.next_try_time, 0u);
            const std::string told = bp_blockpool_fence_record_text(pool.c_str());
            EXPECT_NE(told.find(" failed: "), std::string::npos) << told;
            EXPECT_NE(told.find("is open read-only"), std::string::npos) << told;
            EXPECT_NE(told.find(" Next try at "), std::string::npos) << told;
        } else {
            EXPECT_FALSE(logged("opened again")) << testing::PrintToString(lines_);
            EXPECT_FALSE(bp_blockpool_fence_record(pool.c_str(), &r));
        }
        (void)s->end(log_).release();
        s.reset();

        // The pause over, still no room: the session start opens it again
        // once, read-only again, and starts on it.
        bp::LocalStore::set_reopen_pause(0);
        lines_.clear();
        ASSERT_EQ(text_of(keeper->start_session(log_, &s).release()), "");
        EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                                [](const std::string &l) { return l.find("is open read-only") != std::string::npos; }),
                  1)
            << testing::PrintToString(lines_);
        EXPECT_TRUE(restores(s.get()));
        EXPECT_EQ(bp_test::store_blob(s.get(), c, &tc, &code).substr(0, 6), "10014:");
        (void)s->end(log_).release();
        s.reset();

        // Room again, and the pause over: the next session start opens it
        // again from the disk, and a store succeeds.
        g_full = false;
        lines_.clear();
        ASSERT_EQ(text_of(keeper->start_session(log_, &s).release()), "");
        EXPECT_FALSE(bp::LocalStore::fenced(pool.c_str()));
        EXPECT_TRUE(logged("ahead of its body")) << testing::PrintToString(lines_);
        EXPECT_FALSE(logged("is open read-only")) << testing::PrintToString(lines_);
        ASSERT_EQ(bp_test::store_blob(s.get(), c, &tc), "");
        pieces.emplace_back(tc, c);
        ASSERT_EQ(text_of(s->end(log_).release()), "");
        s.reset();
        ASSERT_EQ(text_of(keeper->start_session(log_, &s).release()), "");
        EXPECT_TRUE(restores(s.get()));
        if (fenced) {
            EXPECT_TRUE(logged("takes changes again")) << testing::PrintToString(lines_);
            ASSERT_TRUE(bp_blockpool_fence_record(pool.c_str(), &r));
            EXPECT_TRUE(r.reopened);
            const std::string told = bp_blockpool_fence_record_text(pool.c_str());
            EXPECT_NE(told.find(": succeeded."), std::string::npos) << told;
        }
        EXPECT_EQ(text_of(s->end(log_).release()), "");
        s.reset();
        EXPECT_EQ(text_of(keeper->close(log_).release()), "");
        bp::LocalStore::set_reopen_pause(kDefaultPause);
    }
}

}  // namespace
