// A pool on a full file system, through a local session on a pool on disk:
// the file system fills (every write and every extension of a file's
// allocation fails with ENOSPC, as the file layers' failure points inject
// it) while a piece is stored. The pieces stored before still restore
// identical while the disk is full, also after the pool was closed and
// opened again on the full disk; once there is room again, deleting them
// and compacting gives back the space of the store that failed (also of
// stores whose take-back stopped part way on the full disk, and killed
// anywhere there without a reference given back twice, and of stores whose
// take-backs a close on the still full disk could not write, or wrote
// without their compactions, or whose newest header entries the next open
// found torn), and a verify
// of the pool then finds nothing corrupt and says so. Two opt-in
// runs do the same on a small file system of its own filled for real, one
// of them killed there. A running pool on a full disk restores in new
// sessions, deletes cleanly or not at all, and compacts what a delete
// frees. A pool the appliance was killed in opens on a full disk, read-only
// where its recovery needs room it cannot get, and recovers as usual once
// there is room; that open and its close killed anywhere leave a pool the
// next open recovers, with every finished piece.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/store/cluster/bp_cluster_header_log_header.h"
#include "blockpool/store/maint/bp_compact.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/runtime/ml_failure_point.h"

namespace {

using bp_maint_test::noise;
using bp_maint_test::Session;

std::atomic<bool> g_full{false};
// Cluster bodies still written before the disk is full (-1: no limit).
std::atomic<int> g_bodies_left{-1};
// Cluster bodies written before the process is killed (-1: never).
std::atomic<int> g_kill_after_bodies{-1};
// While the disk is full, the small files (states, journals) still find
// room (the last free blocks) until a log line holds g_room_ends_at.
std::atomic<bool> g_admin_room{false};
const char *g_room_ends_at = "";
// While the disk is full, writes within the files' allocation (and the
// small files) still go through: no file grows, no cluster body is written.
std::atomic<bool> g_in_place{false};
// The small file renamed last before the process is killed (0: none).
std::atomic<int> g_kill_at_admin_rename{0};
// While the disk is full, cluster bodies are still written (into the room
// their files were given before).
std::atomic<bool> g_bodies_room{false};
// The disk fills at the next write of the BLOB tree's files (as when a
// store's last write is the one that finds no room).
std::atomic<bool> g_fill_at_blobs{false};
// While the disk is full, the cluster table's files are not written even
// where writes in place go through (their runs were never given room).
std::atomic<bool> g_table_full{false};

// The file layer's test hook, by path: the two cases above.
int full_files(const char *operation, const char *path) {
    if (operation[0] != 'w') return 0;
    if (g_fill_at_blobs.load() && strstr(path, "/blobs/") != nullptr) {
        g_full = true;
        return ENOSPC;
    }
    if (g_table_full.load() && g_full.load() && strstr(path, "/cluster_table/") != nullptr) return ENOSPC;
    return 0;
}

// The disk is full: no write and no extension of an allocation goes
// through. Reads, truncations, removals and renames still work.
bool full_disk(uint64_t *value, const char *name) {
    if (strcmp(name, "ADMIN_FILE_RENAME") == 0 && g_kill_at_admin_rename.load() > 0 && --g_kill_at_admin_rename == 0)
        raise(SIGKILL);
    if (strcmp(name, "CLUSTER_BODY_WRITE") == 0 && g_kill_after_bodies.load() >= 0 && g_kill_after_bodies-- == 0)
        raise(SIGKILL);
    if (!g_full.load()) {
        if (strcmp(name, "CLUSTER_BODY_WRITE") != 0 || g_bodies_left.load() < 0 || g_bodies_left-- > 0)
            return false;
        g_full = true;
    }
    if (strcmp(name, "ADMIN_FILE_WRITE") == 0 && g_admin_room.load()) return false;
    if (strcmp(name, "ARRAY_FILE_WRITE") == 0 && g_in_place.load()) return false;
    if (strcmp(name, "CLUSTER_BODY_WRITE") == 0 && g_bodies_room.load()) return false;
    for (const char *point : {"ARRAY_FILE_WRITE", "ARRAY_FILE_ALLOCATE", "ADMIN_FILE_WRITE", "CLUSTER_BODY_WRITE",
                              "CLUSTER_BODY_ALLOCATE"}) {
        if (strcmp(name, point) == 0) {
            *value = ENOSPC;
            return true;
        }
    }
    return false;
}

using bp_maint_test::text_of;

using bp_maint_test::bytes_under;

// How a first life whose stores fail for lack of room ends (the rows of
// the take-back test below).
enum class FullLife {
    // Stores refused on a full disk: no header write of their take-backs
    // goes through, and the close drops them.
    header_writes_fail,
    // The same, then the newest entries the header log holds are found
    // torn at the next open, which rebuilds the log's tail.
    torn_tail,
    // A store whose bodies were written is refused at its end (the BLOB
    // tree finds no room), a second one on its bodies; both take back
    // without compaction. The header log is written in place, so the
    // lowered counts reach it; the cluster table is not, so the flags that
    // would have had the clusters compacted are lost.
    header_log_in_place,
};

// Zeroes the entry headers of the n newest entries of the pool's cluster
// header log, as a tail whose writes did not all reach the disk leaves
// them; answers how many it zeroed.
size_t tear_header_log_tail(const std::string &pool, size_t n) {
    struct Found {
        uint64_t time_stamp;
        std::string file;
        size_t offset;
    };
    std::vector<Found> found;
    for (const auto &f : std::filesystem::directory_iterator(pool + "clusters/cluster_headers")) {
        const std::string data = test_capture::slurp(f.path().string());
        for (size_t at = 0; at + 64 <= data.size(); at += 512) {
            bp_cluster_log_header_t h;
            if (bp_cluster_header_log_header_read(reinterpret_cast<const uint8_t *>(data.data()) + at, &h))
                found.push_back({h.time_stamp, f.path().string(), at});
        }
    }
    std::sort(found.begin(), found.end(), [](const Found &x, const Found &y) { return x.time_stamp > y.time_stamp; });
    size_t torn = 0;
    for (; torn < n && torn < found.size(); torn++) {
        FILE *f = fopen(found[torn].file.c_str(), "r+b");
        if (f == nullptr) break;
        static const uint8_t zeros[64] = {};
        const bool written = fseek(f, long(found[torn].offset), SEEK_SET) == 0 && fwrite(zeros, 1, 64, f) == 64;
        if (fclose(f) != 0 || !written) break;
    }
    return torn;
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
        const char *small = !small_dir_.empty() ? small_dir_.c_str() : getenv("CORVANE_SMALL_FS_DIR");
        real_ = small != nullptr && small[0] != 0;
        if (real_) {
            std::string tmpl = std::string(small) + "/bp_full_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
            dir_ = tmpl;
        } else {
            dir_ = bp_test::make_temp_dir("bp_full");
        }
        pool_ = dir_ + "/pool/";
        ASSERT_EQ(make_pool(pool_), "");
        log_ = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log_, collect, this);
        session_.log = log_;
        ml_failure_point_set_handler(full_disk);
        ml_array_file_set_fault(full_files);
    }
    void TearDown() override {
        g_full = false;
        g_bodies_left = -1;
        g_kill_after_bodies = -1;
        g_admin_room = false;
        g_kill_at_admin_rename = 0;
        g_in_place = false;
        g_bodies_room = false;
        g_fill_at_blobs = false;
        g_table_full = false;
        ml_array_file_set_fault(nullptr);
        ml_failure_point_reset_all();
        session_.close();
        ml_log_destroy(log_);
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    // A new pool at path (small: small caches, so that it opens quickly);
    // "" or the error's text.
    static std::string make_pool(const std::string &path, bool small = false) {
        bp_settings_t *settings = bp_settings_create();
        if (small) {
            bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
            bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
            bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 4 << 20);
            bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16 << 20);
        }
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 1048576);
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 65536);
        bool created = false;
        std::string e = text_of(bp::LocalStore::ensure_pool(path.c_str(), settings, nullptr, &created));
        bp_settings_destroy(settings);
        return e;
    }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<DiskFull *>(context)->lines_.push_back(std::to_string(level) + " " + message);
        if (g_admin_room.load() && g_room_ends_at[0] != 0 && strstr(message, g_room_ends_at) != nullptr)
            g_admin_room = false;
    }
    bool logged(const std::string &text) const {
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Stores data as one BLOB; "" or the error's text (its code in *code).
    // With skip_compaction a take-back checks its clusters in uncompacted;
    // before_finish runs once all the data is written.
    std::string store(const std::vector<uint8_t> &data, std::vector<uint8_t> *tag, int32_t *code = nullptr,
                      bool skip_compaction = false, const std::function<void()> &before_finish = nullptr) {
        return bp_maint_test::store_whole(session_.session, log_, data, tag, code, skip_compaction, before_finish);
    }
    // The whole BLOB; "" or the error's text.
    std::string retrieve(const std::vector<uint8_t> &tag, std::vector<uint8_t> *out,
                         bp_session_handle_t *session = nullptr) {
        return bp_maint_test::retrieve_whole(session != nullptr ? session : session_.session, log_, tag, out);
    }
    // A full verify of the session's pool: "" and its status, or what failed.
    std::string verify_full(int32_t *status) {
        *status = BP_VERIFY_STATUS_ERROR;
        return text_of(bp_handle_verify(session_.session, log_, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, status));
    }
    // A full verify that finds the pool sound; lines_ then holds its log
    // lines only.
    void expect_full_verify_ok() {
        lines_.clear();
        int32_t verified = BP_VERIFY_STATUS_ERROR;
        ASSERT_EQ(verify_full(&verified), "");
        EXPECT_EQ(verified, BP_VERIFY_STATUS_OK);
    }
    // After a kill and a reopen (session open): a compaction first (a count
    // given back twice would let it drop a blocklet the piece still needs),
    // the piece ta restores as a, a full verify finds no count too low; then
    // the piece deleted and compacted leaves no cluster and bodies of at most
    // an empty pool's size (empty) and one allocation unit. Closes the session.
    void expect_only_piece_then_empty(const std::vector<uint8_t> &ta, const std::vector<uint8_t> &a,
                                      const std::string &bodies, uint64_t empty) {
        std::vector<uint8_t> back;
        bp_compact_stat stat{};
        bool cancelled = false;
        ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
        ASSERT_EQ(next_session(), "");
        ASSERT_EQ(retrieve(ta, &back), "");
        EXPECT_TRUE(back == a);
        ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok());
        EXPECT_FALSE(logged(", with low reference count")) << testing::PrintToString(lines_);
        ASSERT_EQ(retrieve(ta, &back), "");
        EXPECT_TRUE(back == a);
        ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, ta.data(), 0, true, false, nullptr)),
                  "");
        ASSERT_EQ(next_session(), "");
        stat = {};
        ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
        EXPECT_EQ(stat.clusters_remaining, 0u);
        ASSERT_EQ(session_.close(), "");
        EXPECT_LE(bytes_under(bodies), empty + 262144);
    }
    // The open pool's counters of the data it holds: blocklets, their bytes
    // and their serialised bytes.
    std::vector<int64_t> data_statistics() const {
        std::vector<int64_t> v;
        for (const char *name : {"BP_STAT_DATA_BLOCKLETS", "BP_STAT_DATA_BYTES", "BP_STAT_SERIALISED_PRE_DATA_BYTES",
                                 "BP_STAT_SERIALISED_POST_DATA_BYTES"})
            v.push_back(bp_statistics_get(session_.handle->blockpool->statistics, bp_statistics_find_by_name(name)));
        return v;
    }
    // One row of the take-back test (see there).
    void take_backs_given_back(const std::string &pool, FullLife life, bool kill_life, bool kill_open,
                               bool lose_statistics) {
        const std::string bodies = pool + "clusters/cluster_bodies";
        ASSERT_EQ(make_pool(pool), "");
        ASSERT_EQ(session_.open_local(pool), "");
        const uint64_t empty = bytes_under(bodies);
        const std::vector<uint8_t> a = noise(1500000, 91);
        std::vector<uint8_t> ta, back;
        ASSERT_EQ(store(a, &ta), "");
        // What the pool holds once the failed stores are given back.
        const std::vector<int64_t> held = data_statistics();
        ASSERT_GT(held[0], 0);
        ASSERT_EQ(session_.close(), "");
        const std::string statistics_file = pool + "admin/statistics.dat";
        const std::string statistics_before = test_capture::slurp(statistics_file);
        ASSERT_FALSE(statistics_before.empty());
        const disk_test::DirSnapshot saved(pool);
        const bool in_place = life == FullLife::header_log_in_place;
        // Reports: 1 a store refused, 2 the pool closed.
        auto work = [&](const disk_test::Report &report) {
            lines_.clear();
            if (!session_.open_local(pool).empty()) _exit(2);
            // The small files find room to the end; nothing else does once
            // the first store has written three cluster bodies (or, written
            // in place, once its BLOB finds no room).
            g_admin_room = true;
            g_in_place = in_place;
            g_table_full = in_place;
            if (!in_place) g_bodies_left = 3;
            for (uint32_t seed : {92u, 93u}) {
                std::vector<uint8_t> data = a, tag;
                const std::vector<uint8_t> fresh = noise(6000000, seed);
                data.insert(data.end(), fresh.begin(), fresh.end());
                int32_t code = 0;
                auto fill = [&] {
                    if (!in_place || g_full.load()) return;
                    // Its bodies on disk first, as a store that ran long
                    // leaves them.
                    ml_error_stack_destroy(bp_cluster_cache_flush_queue(
                        bp_blockpool_get_cluster_cache(session_.handle->blockpool)));
                    g_fill_at_blobs = true;
                };
                store(data, &tag, &code, in_place, fill);
                g_fill_at_blobs = false;
                if (!g_full.load() || code != BP_ERROR_DISK_FULL) _exit(3);
                report(1);
                bp_session_handle_transaction_finish(session_.session);
                ml_error_stack_destroy(bp_session_handle_destroy(session_.session, log_));
                session_.session = nullptr;
                if (!session_.start().empty()) _exit(4);
            }
            if (logged("No room for the unreleased references")) _exit(5);
            session_.close();
            report(2);
        };
        const disk_test::KillRun full = disk_test::kill_run(0, false, work);
        ASSERT_FALSE(full.killed);
        ASSERT_EQ(full.exit_code, 0);
        ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 1, 2}));
        // Not killed (the run above), and where asked a small sample (the
        // tests above sample failed stores and closes more widely) and
        // every write of the record of clusters torn (the old record or the
        // new one stays; a kill before or after a write leaves one of them
        // whole, as the record's own tests show).
        std::vector<disk_test::KillPoint> points{{0, false}};
        if (kill_life)
            for (const disk_test::KillPoint &point : disk_test::sampled_kill_points(full, 2, false))
                points.push_back(point);
        size_t recorded = 0;
        for (const disk_test::KillPoint &point : disk_test::all_kill_points(full)) {
            if (full.names[point.at - 1].find("remnant_clusters.dat") == std::string::npos) continue;
            recorded++;
            if (kill_life && point.tear &&
                std::none_of(points.begin(), points.end(),
                             [&](const disk_test::KillPoint &p) { return p.at == point.at && p.tear == point.tear; }))
                points.push_back(point);
        }
        ASSERT_GT(recorded, 0u) << testing::PrintToString(full.names);
        // The pool the first life left, for the runs killed in the open.
        std::unique_ptr<disk_test::DirSnapshot> lived;
        for (const disk_test::KillPoint &point : points) {
            const uint64_t at = point.at;
            SCOPED_TRACE(at == 0 ? std::string("not killed")
                                 : std::string(point.tear ? "torn" : "killed") + " at " + std::to_string(at) + " of " +
                                       std::to_string(full.calls) + " (" + full.names[at - 1] + ")");
            if (at != 0) {
                saved.restore();
                const disk_test::KillRun run = disk_test::kill_run(at, point.tear, work);
                ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
            } else {
                if (life == FullLife::torn_tail) ASSERT_EQ(tear_header_log_tail(pool, 2), 2u);
                if (lose_statistics) {
                    // The close's write of the statistics did not reach the
                    // disk: the file the first life began with stays.
                    FILE *f = fopen(statistics_file.c_str(), "wb");
                    ASSERT_NE(f, nullptr);
                    const size_t n = fwrite(statistics_before.data(), 1, statistics_before.size(), f);
                    ASSERT_EQ(fclose(f), 0);
                    ASSERT_EQ(n, statistics_before.size());
                }
                lived = std::make_unique<disk_test::DirSnapshot>(pool);
            }
            lines_.clear();
            ASSERT_EQ(session_.open_local(pool), "");
            if (at != 0) {
                // A kill before the record leaves what a verify gives back.
                ASSERT_NO_FATAL_FAILURE(expect_only_piece_then_empty(ta, a, bodies, empty));
                continue;
            }
            EXPECT_FALSE(logged("The Blockpool was uncleanly shut down.")) << testing::PrintToString(lines_);
            EXPECT_TRUE(logged("Recounted the references of ")) << testing::PrintToString(lines_);
            if (life == FullLife::torn_tail)
                EXPECT_TRUE(logged("Corrupt cluster header log entry found")) << testing::PrintToString(lines_);
            EXPECT_EQ(data_statistics(), held);
            bp_compact_stat stat{};
            bool cancelled = false;
            ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
            ASSERT_EQ(next_session(), "");
            ASSERT_EQ(retrieve(ta, &back), "");
            EXPECT_TRUE(back == a);
            ASSERT_EQ(
                text_of(bp_session_handle_delete_blob(session_.session, log_, ta.data(), 0, true, false, nullptr)), "");
            ASSERT_EQ(next_session(), "");
            EXPECT_EQ(data_statistics(), std::vector<int64_t>(held.size(), 0));
            stat = {};
            ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
            EXPECT_EQ(stat.clusters_remaining, 0u);
            ASSERT_EQ(session_.close(), "");
            EXPECT_LE(bytes_under(bodies), empty + 262144);
            ASSERT_EQ(session_.open_local(pool), "");
            ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok());
            EXPECT_FALSE(logged("orphan blocklets")) << testing::PrintToString(lines_);
            ASSERT_EQ(session_.close(), "");
        }
        if (!kill_open) return;
        // The next open killed in its recount (and around it): the open
        // after the kill recounts again, giving back neither less nor more.
        lived->restore();
        auto reopen = [&](const disk_test::Report &report) {
            lines_.clear();
            if (!session_.open_local(pool).empty()) _exit(2);
            report(1);
            if (!session_.close().empty()) _exit(3);
            report(2);
        };
        const disk_test::KillRun opened = disk_test::kill_run(0, false, reopen);
        ASSERT_FALSE(opened.killed);
        ASSERT_EQ(opened.exit_code, 0);
        std::vector<disk_test::KillPoint> in_open;
        for (const disk_test::KillPoint &point : disk_test::sampled_kill_points(opened, 3, false))
            in_open.push_back(point);
        for (const disk_test::KillPoint &point : disk_test::all_kill_points(opened))
            if (!point.tear && opened.names[point.at - 1].rfind("write ", 0) == 0 &&
                opened.names[point.at - 1].find("remnant_clusters.dat") != std::string::npos)
                in_open.push_back(point);
        for (const disk_test::KillPoint &point : in_open) {
            SCOPED_TRACE("open killed at " + std::to_string(point.at) + " of " + std::to_string(opened.calls) + " (" +
                         opened.names[point.at - 1] + ")");
            lived->restore();
            const disk_test::KillRun run = disk_test::kill_run(point.at, false, reopen);
            ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
            lines_.clear();
            ASSERT_EQ(session_.open_local(pool), "");
            EXPECT_EQ(data_statistics(), held);
            ASSERT_NO_FATAL_FAILURE(expect_only_piece_then_empty(ta, a, bodies, empty));
        }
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

    // Leaves pool (new) unclean as the appliance killed in it leaves it: a
    // stored in a session closed cleanly, then b stored and committed in a
    // process killed right after the commit, or (kill_after_bodies >= 0)
    // in the middle of a third store, after that many cluster bodies.
    // A store of 6 MB of new data (noise of `seed`, after `shared` when
    // given) that fails on the disk filled after `bodies_left` body writes,
    // its session ended and a new one started: "" or what went otherwise.
    std::string fail_store(uint32_t seed, int bodies_left, const std::vector<uint8_t> *shared = nullptr) {
        g_full = false;
        g_bodies_left = bodies_left;
        std::vector<uint8_t> tc, data = shared != nullptr ? *shared : std::vector<uint8_t>();
        const std::vector<uint8_t> fresh = noise(6000000, seed);
        data.insert(data.end(), fresh.begin(), fresh.end());
        int32_t code = 0;
        const std::string t = store(data, &tc, &code);
        if (!g_full.load()) return "the disk never filled";
        if (code != BP_ERROR_DISK_FULL) return "the store did not fail for the full disk: " + t;
        bp_session_handle_transaction_finish(session_.session);
        ml_error_stack_destroy(bp_session_handle_destroy(session_.session, log_));
        session_.session = nullptr;
        g_full = false;
        g_bodies_left = -1;
        return session_.start();
    }

    void kill_in(const std::string &pool, int kill_after_bodies, const std::vector<uint8_t> &a,
                 const std::vector<uint8_t> &b, std::vector<uint8_t> *ta, std::vector<uint8_t> *tb) {
        ASSERT_EQ(make_pool(pool, true), "");
        ASSERT_EQ(session_.open_local(pool), "");
        ASSERT_EQ(store(a, ta), "");
        ASSERT_EQ(session_.close(), "");
        const std::string saved = pool + "../tag_b";
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!session_.open_local(pool).empty()) _exit(2);
            std::vector<uint8_t> tag;
            if (!store(b, &tag).empty() || !next_session().empty()) _exit(3);
            FILE *f = fopen(saved.c_str(), "wb");
            if (f == nullptr || fwrite(tag.data(), 1, tag.size(), f) != tag.size() || fclose(f) != 0) _exit(4);
            g_kill_after_bodies = kill_after_bodies;
            if (kill_after_bodies >= 0) store(noise(3000000, 99), &tag);
            raise(SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string tag = test_capture::slurp(saved);
        tb->assign(tag.begin(), tag.end());
        ASSERT_EQ(tb->size(), ta->size());
        ASSERT_EQ(unlink(saved.c_str()), 0);
    }
    // With room on the disk the pool opens, recovering as usual from an
    // unclean shutdown, a and b restore identical, a store goes through and
    // a verify finds nothing corrupt; the pool is closed again.
    void expect_recovered(const std::string &pool, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b,
                          const std::vector<uint8_t> &ta, const std::vector<uint8_t> &tb) {
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        EXPECT_FALSE(logged("is open read-only"));
        EXPECT_TRUE(logged("The Blockpool was uncleanly shut down.")) << testing::PrintToString(lines_);
        std::vector<uint8_t> back, td;
        for (const auto &[tag, data] : {std::pair{&ta, &a}, std::pair{&tb, &b}}) {
            ASSERT_EQ(retrieve(*tag, &back), "");
            EXPECT_TRUE(back == *data);
        }
        const std::vector<uint8_t> d = noise(300000, 98);
        ASSERT_EQ(store(d, &td), "");
        ASSERT_EQ(next_session(), "");
        ASSERT_EQ(retrieve(td, &back), "");
        EXPECT_TRUE(back == d);
        ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok());
        EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
        ASSERT_EQ(session_.close(), "");
    }

    std::string dir_, pool_;
    bool real_ = false;
    std::string small_dir_;  // a small file system of the test's own, else ""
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
    ASSERT_EQ(verify_full(&status), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
    EXPECT_LT(bytes_under(pool_ + "clusters"), before / 4);
}

// A backup retries a store that fails on a full disk, several times; the
// room comes back, every piece is deleted, and the store's own reclamation
// (a compaction, no verify) gives back what the failed stores wrote: the
// cluster bodies shrink to about an empty pool's and no cluster remains to
// be compacted, also on a second run. Cases: how many cluster bodies each
// failed store still wrote before the disk was full (none: the bodies wait
// in the cluster queue and are written once there is room), and whether
// the pool was closed and opened again before the delete. Where no body
// was written, the rollback compacts on the full disk and stops at the
// first index write it cannot make: what it did not take back waits in a
// remnant (kept in memory for lack of room, written by the close of the
// pool that is restarted), which the compaction releases.
TEST_F(DiskFull, RetriedStoresThatFailedOnAFullDiskAreReclaimedByCompaction) {
    struct Case {
        const char *name;
        int bodies_left;  // cluster bodies each failed store still writes
        bool restart;     // the pool closed and opened again with room
    };
    const Case cases[] = {
        {"bodies written, restarted", 3, true},
        {"bodies written, kept open", 3, false},
        {"no body written, restarted", 0, true},
        {"no body written, kept open", 0, false},
    };
    const std::vector<uint8_t> a = noise(1500000, 51);
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string pool = dir_ + "/retried" + std::to_string(n++) + "/";
        const std::string bodies = pool + "clusters/cluster_bodies";
        ASSERT_EQ(make_pool(pool), "");
        ASSERT_EQ(session_.open_local(pool), "");
        const uint64_t empty = bytes_under(bodies);
        std::vector<uint8_t> ta;
        ASSERT_EQ(store(a, &ta), "");
        ASSERT_EQ(next_session(), "");
        for (int retry = 0; retry < 3; retry++) {
            SCOPED_TRACE(retry);
            // Data of its own each time, so that every try fills the disk
            // (a try with the data of the last one would find it there).
            ASSERT_EQ(fail_store(52 + retry, k.bodies_left), "");
        }
        if (k.restart) {
            ASSERT_EQ(session_.close(), "");
            ASSERT_EQ(session_.open_local(pool), "");
        }
        ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, ta.data(), 0, true, false, nullptr)),
                  "");
        ASSERT_EQ(next_session(), "");
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run);
            bp_compact_stat stat{};
            bool cancelled = false;
            ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
            EXPECT_FALSE(cancelled);
            EXPECT_EQ(stat.clusters_remaining, 0u) << stat.clusters_compacted;
            ASSERT_EQ(next_session(), "");
        }
        // Measured once the pool is closed: what waited in its caches is
        // written by then.
        ASSERT_EQ(session_.close(), "");
        EXPECT_LE(bytes_under(bodies), empty + 262144);
    }
}

// The same stores killed: the last one's take-back stops part way on the
// full disk (the compactions it makes cannot write the index) and what it
// did not take back waits in a remnant, kept in memory for lack of room;
// room comes back and a compaction writes the remnant and releases it. A
// child does it and is killed at sampled calls of the file layer, before
// and after the compaction began (every call with CORVANE_FULL_KILL_LOOP).
// With room, the next open and a compaction leave the finished piece whole
// and a verify finds no blocklet whose count is too low: no reference was
// given back twice. Once the piece is deleted, compaction (after that
// verify, which gives back what a kill left referenced by no piece) brings
// the cluster bodies back to about an empty pool's.
TEST_F(DiskFull, AStoreCancelledOnAFullDiskKilledAnywhereGivesBackNoReferenceTwice) {
    const std::string pool = dir_ + "/killed/";
    const std::string bodies = pool + "clusters/cluster_bodies";
    ASSERT_EQ(make_pool(pool), "");
    ASSERT_EQ(session_.open_local(pool), "");
    const uint64_t empty = bytes_under(bodies);
    const std::vector<uint8_t> a = noise(1500000, 61);
    std::vector<uint8_t> ta, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(session_.close(), "");
    const disk_test::DirSnapshot saved(pool);
    // Reports: 1 a failed store, 2 the compaction ended, 3 the pool closed.
    auto work = [&](const disk_test::Report &report) {
        lines_.clear();
        if (!session_.open_local(pool).empty()) _exit(2);
        for (int retry = 0; retry < 3; retry++) {
            if (!fail_store(62 + retry, 0).empty()) _exit(3);
            report(1);
        }
        if (!logged("No room for the unreleased references")) _exit(5);
        ml_disk_kill_point("mark", "compaction", 1);
        bp_compact_stat stat{};
        bool cancelled = false;
        if (!text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)).empty()) _exit(6);
        if (!next_session().empty()) _exit(7);
        report(2);
        if (!session_.close().empty()) _exit(8);
        report(3);
    };
    const disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 1, 1, 2, 3}));
    const auto mark = std::find(full.names.begin(), full.names.end(), "mark compaction");
    ASSERT_NE(mark, full.names.end());
    const uint64_t compaction = uint64_t(mark - full.names.begin()) + 1;
    // Calls: the stores and their take-backs, then the compaction's.
    std::vector<uint64_t> points;
    const bool every = disk_test::full_kill_loop();
    const uint64_t before = every ? compaction - 1 : 1, after = every ? full.calls - compaction + 1 : 4;
    for (uint64_t i = 1; i <= before; i++) points.push_back(1 + (compaction - 1) * i / (before + 1));
    for (uint64_t i = 0; i < after; i++) points.push_back(compaction + (full.calls - compaction) * i / after);
    if (!every) points.push_back(full.calls);
    std::set<uint64_t> reached;
    for (const uint64_t at : points) {
        const std::string where = "killed at " + std::to_string(at) + " of " + std::to_string(full.calls) + " (" +
                                  full.names[at - 1] + ")";
        SCOPED_TRACE(where);
        saved.restore();
        const disk_test::KillRun run = disk_test::kill_run(at, false, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
        const uint64_t done = run.reports.empty() ? 0 : run.reports.back();
        reached.insert(done);
        g_full = false;
        g_bodies_left = -1;
        ASSERT_EQ(session_.open_local(pool), "");
        // A compaction first: a count given back twice would let it drop a
        // blocklet the piece still needs.
        ASSERT_NO_FATAL_FAILURE(expect_only_piece_then_empty(ta, a, bodies, empty));
    }
    // Killed before the compaction and after it ended.
    EXPECT_TRUE(reached.count(1) == 1 && reached.count(2) + reached.count(3) >= 1) << reached.size();
}

// The next open gives back the references that a take-back cut short on
// the full disk left in a remnant (kept in memory for lack of room, written
// by the close once there is room): no remnant is left after the open, and
// no compaction is needed for it; an open on a full disk leaves them for
// later and still opens. The failed stores begin with the data of
// the piece stored before, so the remnant holds references on its
// blocklets: the piece still restores and a verify finds no count too low;
// once it is deleted a compaction brings the cluster bodies back to about
// an empty pool's.
TEST_F(DiskFull, ARemnantWrittenAtTheCloseIsReleasedByTheNextOpen) {
    const std::string pool = dir_ + "/remnant/";
    const std::string bodies = pool + "clusters/cluster_bodies";
    ASSERT_EQ(make_pool(pool), "");
    ASSERT_EQ(session_.open_local(pool), "");
    const uint64_t empty = bytes_under(bodies);
    const std::vector<uint8_t> a = noise(1500000, 71);
    std::vector<uint8_t> ta, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(next_session(), "");
    for (int retry = 0; retry < 3; retry++) ASSERT_EQ(fail_store(72 + retry, 0, &a), "");
    ASSERT_TRUE(logged("No room for the unreleased references"));
    ASSERT_EQ(bp_blob_tree_get_kept_remnant_count(bp_blockpool_get_blob_tree(session_.handle->blockpool)), 3u);
    ASSERT_EQ(session_.close(), "");
    EXPECT_FALSE(logged("could not be written at the close"));
    // Opened on a full disk (where only the small files still find room)
    // the pool recovers, opens and restores; the remnants wait.
    lines_.clear();
    g_full = true;
    g_admin_room = true;
    ASSERT_EQ(session_.open_local(pool), "");
    EXPECT_FALSE(logged("is open read-only")) << testing::PrintToString(lines_);
    EXPECT_TRUE(logged("Remnants of cancelled releases wait for a compaction.")) << testing::PrintToString(lines_);
    bool found = false;
    ASSERT_EQ(text_of(bp_delete_has_remnants(bp_blockpool_get_blob_tree(session_.handle->blockpool), log_, &found)),
              "");
    EXPECT_TRUE(found);
    ASSERT_EQ(retrieve(ta, &back), "");
    EXPECT_TRUE(back == a);
    g_full = false;
    g_admin_room = false;
    ASSERT_EQ(session_.close(), "");
    lines_.clear();
    ASSERT_EQ(session_.open_local(pool), "");
    EXPECT_TRUE(logged("Released the references of 3 remnants of cancelled releases at the open."))
        << testing::PrintToString(lines_);
    ASSERT_EQ(text_of(bp_delete_has_remnants(bp_blockpool_get_blob_tree(session_.handle->blockpool), log_, &found)),
              "");
    EXPECT_FALSE(found);
    ASSERT_EQ(retrieve(ta, &back), "");
    EXPECT_TRUE(back == a);
    ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok());
    EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
    EXPECT_FALSE(logged(", with low reference count")) << testing::PrintToString(lines_);
    ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, ta.data(), 0, true, false, nullptr)), "");
    ASSERT_EQ(next_session(), "");
    lines_.clear();
    bp_compact_stat stat{};
    bool cancelled = false;
    ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
    EXPECT_EQ(stat.clusters_remaining, 0u);
    EXPECT_FALSE(logged("remnants of cancelled releases")) << testing::PrintToString(lines_);
    ASSERT_EQ(session_.close(), "");
    EXPECT_LE(bytes_under(bodies), empty + 262144);
}

// Stores that fail on a full disk keep what their take-back did not give
// back in memory, and the pool is closed before there is room again: the
// remnants are lost, but their clusters were recorded. With room made, the
// next open recounts those clusters' references and gives the orphans
// back: the finished piece still restores and a verify then finds no count
// to fix (none too low: nothing was given back twice, none referenced by
// nothing); with every piece removed, one compaction brings the cluster
// bodies back to an empty pool's, without a verify.
TEST_F(DiskFull, RemnantsLostAtACloseOnAFullDiskAreGivenBackByTheNextOpen) {
    const std::string pool = dir_ + "/lost/";
    const std::string bodies = pool + "clusters/cluster_bodies";
    ASSERT_EQ(make_pool(pool), "");
    ASSERT_EQ(session_.open_local(pool), "");
    const uint64_t empty = bytes_under(bodies);
    const std::vector<uint8_t> a = noise(1500000, 81);
    std::vector<uint8_t> ta, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(next_session(), "");
    for (int retry = 0; retry < 3; retry++) ASSERT_EQ(fail_store(82 + retry, 0, &a), "");
    ASSERT_EQ(bp_blob_tree_get_kept_remnant_count(bp_blockpool_get_blob_tree(session_.handle->blockpool)), 3u);
    lines_.clear();
    // Full as a disk is whose files have their room (writes in place and
    // cluster bodies go through, nothing grows): the close is clean, the
    // remnants are lost.
    g_full = true;
    g_admin_room = true;
    g_in_place = true;
    g_bodies_room = true;
    ASSERT_EQ(session_.close(), "");
    g_full = false;
    g_admin_room = false;
    g_in_place = false;
    g_bodies_room = false;
    const disk_test::DirSnapshot saved(pool);
    // Reports: 1 the open returned, 2 the pool closed.
    auto work = [&](const disk_test::Report &report) {
        lines_.clear();
        if (!session_.open_local(pool).empty()) _exit(2);
        report(1);
        if (!session_.close().empty()) _exit(3);
        report(2);
    };
    const disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 2}));
    // Untouched, then killed at a sample of the open's and the close's
    // calls of the file layer (every call with CORVANE_FULL_KILL_LOOP).
    std::vector<uint64_t> points{0};
    for (const disk_test::KillPoint &point : disk_test::sampled_kill_points(full, 6, false))
        points.push_back(point.at);
    for (const uint64_t at : points) {
        SCOPED_TRACE(at == 0 ? std::string("not killed")
                             : "killed at " + std::to_string(at) + " of " + std::to_string(full.calls) + " (" +
                                   full.names[at - 1] + ")");
        saved.restore();
        if (at != 0) {
            const disk_test::KillRun run = disk_test::kill_run(at, false, work);
            ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
        }
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        if (at == 0) EXPECT_TRUE(logged("Recounted the references of ")) << testing::PrintToString(lines_);
        ASSERT_EQ(retrieve(ta, &back), "");
        EXPECT_TRUE(back == a);
        ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok());
        EXPECT_FALSE(logged("orphan blocklets")) << testing::PrintToString(lines_);
        EXPECT_FALSE(logged(", with low reference count")) << testing::PrintToString(lines_);
        ASSERT_EQ(retrieve(ta, &back), "");
        EXPECT_TRUE(back == a);
        ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, ta.data(), 0, true, false, nullptr)),
                  "");
        ASSERT_EQ(next_session(), "");
        bp_compact_stat stat{};
        bool cancelled = false;
        ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
        EXPECT_EQ(stat.clusters_remaining, 0u);
        ASSERT_EQ(session_.close(), "");
        EXPECT_LE(bytes_under(bodies), empty + 262144);
    }
}

// The same open killed anywhere (a sample of its calls of the file layer,
// every call with CORVANE_FULL_KILL_LOOP), in the release of the remnant
// or after it: the open after the kill recovers and releases what is left,
// no remnant stays, and after a compaction (which would drop a blocklet
// whose count fell too low) the piece restores identical and a verify finds
// no blocklet whose count is too low: no reference was given back twice.
// Once the piece is deleted, compaction brings the cluster bodies back to
// about an empty pool's.
TEST_F(DiskFull, AnOpenKilledWhileItReleasesARemnantGivesBackNoReferenceTwice) {
    const std::string pool = dir_ + "/killed_open/";
    const std::string bodies = pool + "clusters/cluster_bodies";
    ASSERT_EQ(make_pool(pool), "");
    ASSERT_EQ(session_.open_local(pool), "");
    const uint64_t empty = bytes_under(bodies);
    const std::vector<uint8_t> a = noise(1500000, 75);
    std::vector<uint8_t> ta, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(next_session(), "");
    for (int retry = 0; retry < 3; retry++) ASSERT_EQ(fail_store(76 + retry, 0, &a), "");
    ASSERT_EQ(bp_blob_tree_get_kept_remnant_count(bp_blockpool_get_blob_tree(session_.handle->blockpool)), 3u);
    ASSERT_EQ(session_.close(), "");
    const disk_test::DirSnapshot saved(pool);
    // Reports: 1 the open (and its release) returned, 2 the pool closed.
    auto work = [&](const disk_test::Report &report) {
        lines_.clear();
        if (!session_.open_local(pool).empty()) _exit(2);
        if (!logged("Released the references of 3 remnants")) _exit(3);
        report(1);
        if (!session_.close().empty()) _exit(4);
        report(2);
    };
    const disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 2}));
    // The open's release comes first: its calls end where the flush after
    // it writes the index. By default: its first call, one halfway through
    // it, and the close's last call.
    const auto flushed = std::find_if(full.names.begin(), full.names.end(), [](const std::string &name) {
        return name.find("index/index_tree") != std::string::npos;
    });
    ASSERT_NE(flushed, full.names.end());
    const uint64_t released = uint64_t(flushed - full.names.begin());
    std::vector<uint64_t> points{1, 1 + released / 2, full.calls};
    if (disk_test::full_kill_loop()) {
        points.clear();
        for (const disk_test::KillPoint &point : disk_test::sampled_kill_points(full, 1, false)) points.push_back(point.at);
    }
    std::set<uint64_t> reached;
    for (const uint64_t at : points) {
        SCOPED_TRACE("killed at " + std::to_string(at) + " of " + std::to_string(full.calls) + " (" +
                     full.names[at - 1] + ")");
        saved.restore();
        const disk_test::KillRun run = disk_test::kill_run(at, false, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
        reached.insert(run.reports.empty() ? 0 : run.reports.back());
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        bool found = true;
        ASSERT_EQ(text_of(bp_delete_has_remnants(bp_blockpool_get_blob_tree(session_.handle->blockpool), log_,
                                                 &found)),
                  "");
        EXPECT_FALSE(found) << testing::PrintToString(lines_);
        ASSERT_NO_FATAL_FAILURE(expect_only_piece_then_empty(ta, a, bodies, empty));
    }
    // Killed in the open and after it returned.
    EXPECT_TRUE(reached.count(0) == 1 && reached.count(1) + reached.count(2) >= 1) << reached.size();
}

// Stores refused for lack of room take their references back, but only in
// memory, or with their counts written but not their compactions: the
// clusters they touched are recorded first (also those they filled), and
// the clusters whose header writes the close drops. With room made, the
// next open recounts them whatever it finds in the header log (the
// take-backs' counts, the stores' own, or a tail it rebuilds) and gives
// back every one that holds unreferenced blocklets: a compaction leaves the
// finished piece whole (none of its counts fell too low), and with every
// piece removed one compaction brings the cluster bodies back to an empty
// pool's, without a verify; a verify then finds no orphan left. The data
// statistics after that open count what the pool holds (the finished
// piece), and nothing once it is deleted, also when the close's write of
// the statistics was lost. Each row
// is one way the first life ends (FullLife). The first life killed at a
// sample of its calls of the file layer (every call with
// CORVANE_FULL_KILL_LOOP) and torn at every write of the record of
// clusters, and the next open killed at a sample of its calls and at the
// write that clears the record, leave a pool that opens with the finished
// piece whole, no count too low (a cluster another BLOB uses keeps its
// blocklets), and everything else given back.
TEST_F(DiskFull, TakeBacksWhoseHeaderWritesFailedAreGivenBackByTheNextOpen) {
    const struct {
        const char *name;
        FullLife life;
        bool kill_life;  // the first life killed at a sample of its calls
        bool kill_open;        // the next open killed at a sample of its calls
        bool lose_statistics;  // the close's write of the statistics lost
    } rows[] = {
        {"header writes fail", FullLife::header_writes_fail, true, false, false},
        {"statistics write lost at the close", FullLife::header_writes_fail, false, false, true},
        {"torn header log tail", FullLife::torn_tail, false, false, false},
        {"header log written in place", FullLife::header_log_in_place, false, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(take_backs_given_back(dir_ + "/taken_back_" + std::to_string(&row - rows) + "/", row.life,
                                                      row.kill_life, row.kill_open, row.lose_statistics));
    }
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
    ASSERT_EQ(verify_full(&status), "");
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
    ASSERT_NO_FATAL_FAILURE(expect_full_verify_ok());
    EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
    EXPECT_LT(bytes_under(pool_ + "clusters/cluster_bodies"), full / 20);
}

}  // namespace


namespace {

// Every tag a listing of the session's pool holds, in order; "" or the
// error's text.
std::string list_tags(bp_session_handle_t *session, ml_log *log, std::vector<std::string> *out) {
    out->clear();
    bp_handle_query_iterator_t *it = nullptr;
    std::string e = text_of(bp_handle_query_iterator_create(session, log, &it));
    if (!e.empty()) return e;
    rope *tag = rope_create_cstr("");
    for (;;) {
        bp_blob_query_record_t r{tag, 0, 0, 0, 0, 0, 0, 0};
        e = text_of(bp_handle_query_iterator_next(it, log, &r));
        if (!e.empty() || rope_length(tag) == 0) break;
        out->push_back(std::string(rope_data(tag), rope_length(tag)));
    }
    rope_destroy(tag);
    bp_handle_query_iterator_destroy(it);
    return e;
}

std::string as_text(const std::vector<uint8_t> &tag) { return std::string(tag.begin(), tag.end()); }

// A pool the appliance was killed in (so its open recovers: journals found
// open, the recovery verify) opens on a full disk. Where the recovery needs
// room it cannot get, the pool opens read-only: the pieces finished before
// restore identical, a query and a listing find them; a store, a delete, a
// compaction and a verify are refused with the disk-full error that names
// the read-only pool, and the read-only session and the close end without
// an error. Where it needs none (killed between two sessions, with room for
// the integrity tag) it opens as usual and only a store finds the disk
// full. Either way, with room again the next open recovers as usual. Cases:
// killed after a committed store or in the middle of one (where writes
// within the files' allocation still go through, as on a real file system,
// so that the cluster header log's own recovery finds room); the disk full
// from the integrity tag of the recovery on, or with room left for that
// small write (and the states' backup) but none from the cluster cache's
// open on.
TEST_F(DiskFull, AnUncleanPoolOpensOnAFullDiskAndRecoversWithRoom) {
    struct Case {
        const char *name;
        int kill_after_bodies;     // -1: killed after the commit
        const char *room_ends_at;  // small files find room until this log line ("": none)
        bool in_place;             // writes within the files' allocation go through
        const char *why;           // what the log says (nullptr: opens as usual)
    };
    // Logged by the open of the cluster cache, after the integrity tag.
    const char *const cache = "Creating cluster pool";
    const Case cases[] = {
        {"killed in a store, full", 2, "", true,
         "The integrity tag of the recovery could not be written (no room on the disk"},
        {"killed after a commit, room for the tag", -1, cache, false, nullptr},
        {"killed in a store, room for the tag", 2, cache, true, "No room on the disk to recover the Blockpool"},
    };
    const std::vector<uint8_t> a = noise(1500000, 21), b = noise(900000, 22), d = noise(600000, 24);
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string pool = dir_ + "/unclean" + std::to_string(n++) + "/";
        std::vector<uint8_t> ta, tb, td, back;
        kill_in(pool, k.kill_after_bodies, a, b, &ta, &tb);
        if (HasFatalFailure()) return;

        // The disk is full: the open recovers nothing it needs room for.
        const bool read_only = k.why != nullptr;
        g_full = true;
        g_room_ends_at = k.room_ends_at;
        g_admin_room = k.room_ends_at[0] != 0;
        g_in_place = k.in_place;
        lines_.clear();
        ASSERT_EQ(session_.open_local(pool), "");
        EXPECT_EQ(logged("is open read-only"), read_only) << testing::PrintToString(lines_);
        if (read_only) EXPECT_TRUE(logged(k.why)) << testing::PrintToString(lines_);
        ASSERT_EQ(retrieve(ta, &back), "");
        EXPECT_TRUE(back == a);
        ASSERT_EQ(retrieve(tb, &back), "");
        EXPECT_TRUE(back == b);
        bp_query_blob_result_t found;
        ASSERT_EQ(text_of(bp_handle_query_blob(session_.session, log_, tb.data(), tb.size(), &found)), "");
        EXPECT_EQ(found.references, 1u);
        EXPECT_EQ(found.length, b.size());
        std::vector<std::string> tags;
        ASSERT_EQ(list_tags(session_.session, log_, &tags), "");
        EXPECT_NE(std::find(tags.begin(), tags.end(), as_text(ta)), tags.end());
        EXPECT_NE(std::find(tags.begin(), tags.end(), as_text(tb)), tags.end());
        EXPECT_EQ(next_session(), "");
        int32_t code = 0;
        std::string t = store(d, &td, &code);
        EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
        EXPECT_EQ(t.find("is open read-only") != std::string::npos, read_only) << t;
        if (read_only) {
            // What writes is refused, and says why.
            t = text_of(bp_session_handle_delete_blob(session_.session, log_, ta.data(), 0, true, false, nullptr),
                        &code);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
            EXPECT_NE(t.find("is open read-only"), std::string::npos) << t;
            bp_compact_stat stat{};
            bool cancelled = false;
            t = text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat), &code);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
            int32_t verified = BP_VERIFY_STATUS_OK;
            t = text_of(bp_handle_verify(session_.session, log_, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &verified),
                        &code);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
            t = text_of(bp_handle_verify_cluster(session_.session, log_, 0x1000, 1, true, &verified), &code);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
            EXPECT_NE(t.find("is open read-only"), std::string::npos) << t;
            EXPECT_EQ(next_session(), "");
            ASSERT_EQ(retrieve(ta, &back), "");
            EXPECT_TRUE(back == a);
            EXPECT_EQ(session_.close(), "");
        } else {
            // The close cannot save the states: the next open still finds
            // the pool unclean.
            session_.close();
        }

        // Room again: the open recovers as usual.
        g_full = false;
        g_admin_room = false;
        g_in_place = false;
        expect_recovered(pool, a, b, ta, tb);
    }
}

// Kill safety of the read-only open and of its close: a pool killed in a
// store opens on a disk full but for the integrity tag and for writes
// within the files' allocation (so the recovery verify runs until it finds
// no room), restores, and room returns before the close, which writes what
// waited. A child doing that is killed before each
// (sampled) file-layer call, and before the rename of the states with the
// integrity tag; after each kill the pool opens with room, recovers and
// holds both pieces.
TEST_F(DiskFull, AReadOnlyOpenKilledAnywhereLeavesThePoolToRecover) {
    const std::string pool = dir_ + "/killed/";
    const std::vector<uint8_t> a = noise(1500000, 31), b = noise(900000, 32);
    std::vector<uint8_t> ta, tb;
    kill_in(pool, 2, a, b, &ta, &tb);
    if (HasFatalFailure()) return;
    const disk_test::DirSnapshot saved(pool);
    auto work = [&](const disk_test::Report &report) {
        g_full = true;
        g_room_ends_at = "Creating cluster pool";
        g_admin_room = true;
        g_in_place = true;
        if (!session_.open_local(pool).empty()) _exit(3);
        std::vector<uint8_t> back;
        if (!retrieve(tb, &back).empty() || back != b) _exit(4);
        report(1);
        g_full = false;
        if (!session_.close().empty()) _exit(5);
        report(2);
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 2}));
    std::vector<std::function<void()>> kills;
    for (const disk_test::KillPoint &point : disk_test::sampled_kill_points(full, 4))
        kills.push_back([&, point] {
            SCOPED_TRACE(std::to_string(point.at) + (point.tear ? " torn" : ""));
            disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
            ASSERT_TRUE(run.killed || run.exit_code == 0) << "exit " << run.exit_code;
        });
    // The second small file renamed: the states with the tag (the first is
    // their backup).
    kills.push_back([&] {
        SCOPED_TRACE("the states renamed");
        g_kill_at_admin_rename = 2;
        disk_test::KillRun run = disk_test::kill_run(0, false, work);
        g_kill_at_admin_rename = 0;
        ASSERT_TRUE(run.killed) << "exit " << run.exit_code;
    });
    for (const auto &kill : kills) {
        saved.restore();
        kill();
        if (HasFatalFailure()) return;
        g_full = false;
        g_admin_room = false;
        g_in_place = false;
        expect_recovered(pool, a, b, ta, tb);
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

// A running pool (open, the appliance serving it) on a full disk: a store
// fills it and fails. A restore then needs no room: it runs in new
// sessions too (there is no room for the journal file a new session would
// take; it gets one held in memory, which only reads). A delete on a disk
// full to the last block fails cleanly and leaves the piece as it was;
// with room only for writes within the files' own allocation (no file
// grows, no cluster body is written) the delete goes through and a
// compaction gives back the deleted piece's cluster bodies, while the other
// piece still restores. With room again the pool stores.
TEST_F(DiskFull, ARunningPoolOnAFullDiskRestoresDeletesAndCompacts) {
    ASSERT_EQ(session_.open_local(pool_), "");
    const std::vector<uint8_t> a = noise(1500000, 41), b = noise(1200000, 42), c = noise(8000000, 43),
                               d = noise(500000, 44);
    std::vector<uint8_t> ta, tb, tc, td, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(store(b, &tb), "");
    ASSERT_EQ(next_session(), "");
    g_bodies_left = 4;
    int32_t code = 0;
    std::string t = store(c, &tc, &code);
    ASSERT_TRUE(g_full.load());
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    // Its session cannot commit either.
    t = text_of(bp_session_handle_transaction_finish(session_.session));
    t += text_of(bp_session_handle_destroy(session_.session, log_));
    session_.session = nullptr;
    EXPECT_EQ(t.rfind("10014:", 0), 0u) << t;

    // Restores in sessions begun on the full disk.
    lines_.clear();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(session_.start(), "");
        for (const auto &[tag, data] : {std::pair{&ta, &a}, std::pair{&tb, &b}}) {
            ASSERT_EQ(retrieve(*tag, &back), "");
            EXPECT_TRUE(back == *data);
        }
        EXPECT_EQ(text_of(bp_session_handle_transaction_finish(session_.session)), "");
        EXPECT_EQ(text_of(bp_session_handle_destroy(session_.session, log_)), "");
        session_.session = nullptr;
    }
    EXPECT_TRUE(logged("No room on the disk for a journal; the session can only read.")) << testing::PrintToString(lines_);

    // Full to the last block: the delete fails and b stays whole.
    ASSERT_EQ(session_.start(), "");
    t = text_of(bp_session_handle_delete_blob(session_.session, log_, tb.data(), 0, true, false, nullptr), &code);
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    t = next_session();
    EXPECT_TRUE(t.empty() || t.rfind("10014:", 0) == 0) << t;
    ASSERT_NE(session_.session, nullptr);
    bp_query_blob_result_t found;
    ASSERT_EQ(text_of(bp_handle_query_blob(session_.session, log_, tb.data(), tb.size(), &found)), "");
    EXPECT_EQ(found.references, 1u);
    ASSERT_EQ(retrieve(tb, &back), "");
    EXPECT_TRUE(back == b);

    // Room for writes in place only: the delete goes through and the
    // compaction gives back b's cluster bodies.
    g_in_place = true;
    g_admin_room = true;
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, tb.data(), 0, true, false, nullptr)), "");
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(text_of(bp_handle_query_blob(session_.session, log_, tb.data(), tb.size(), &found)), "");
    EXPECT_EQ(found.references, 0u);
    const uint64_t before = bytes_under(pool_ + "clusters");
    bp_compact_stat stat{};
    bool cancelled = false;
    ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
    EXPECT_GT(stat.clusters_compacted, 0u);
    ASSERT_EQ(next_session(), "");
    const uint64_t after = bytes_under(pool_ + "clusters");
    EXPECT_LT(after + b.size() / 2, before) << before << " " << after;
    ASSERT_EQ(retrieve(ta, &back), "");
    EXPECT_TRUE(back == a);

    // Room again.
    g_full = false;
    g_in_place = false;
    g_admin_room = false;
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(store(d, &td), "");
    ASSERT_EQ(next_session(), "");
    ASSERT_EQ(retrieve(td, &back), "");
    EXPECT_TRUE(back == d);
}

}  // namespace

namespace {

// Stores that fail on a full disk append to the cluster that pieces which
// returned success left part-filled: a, stored before the pool was closed,
// and a1, stored and committed in the session just before the failures.
// Then, with room again, b is stored: the start of a failed store's data,
// so that it finds the blocklets that store appended. A child does that
// and is killed at sampled calls of the file layer, and at the end with
// nothing left to write. Opened again with room, each finished piece
// restores identical, before and after a full verify.
// A pool on an ext4 of its own (a loop image), where a refused fallocate
// keeps what it got unless it is given back; skipped, saying why, where
// root, a loop device or mkfs.ext4 is missing.
class DiskFullOnExt4 : public DiskFull {
protected:
    void SetUp() override {
        image_ = std::make_unique<disk_test::SmallExt4>(96ull << 20);
        if (image_->dir.empty()) GTEST_SKIP() << "no ext4 image here: " << image_->why_not;
        small_dir_ = image_->dir;
        DiskFull::SetUp();
    }
    void TearDown() override {
        if (!small_dir_.empty()) DiskFull::TearDown();
        image_.reset();
    }
    // The regular files under directory that hold blocks past their end:
    // "path length bytes-held" each. A file written on a nearly full disk
    // lies in many pieces, and the blocks of its extent tree count too: two
    // of them are allowed; an empty file holds none.
    static std::vector<std::string> holding_room(const std::string &directory) {
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(directory)) {
            struct stat st {};
            if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const uint64_t length = uint64_t(st.st_size), held = uint64_t(st.st_blocks) * 512;
            if (length == 0 ? held != 0 : held > (length + 4095) / 4096 * 4096 + 2 * 4096)
                out.push_back(entry.path().string() + " " + std::to_string(length) + " " + std::to_string(held));
        }
        return out;
    }
    std::unique_ptr<disk_test::SmallExt4> image_;
};

// Pieces are stored until the ext4 is full: no file in the cluster bodies'
// folder holds a block past its end (a body refused for space gave back
// what it got and left no file). Once room is made (a file of the test's
// own is removed) every piece is deleted and compacted, and the folder
// holds what it held when the pool was new.
TEST_F(DiskFullOnExt4, ABodyRefusedForSpaceLeavesNoRoomTakenAndAnEmptiedPoolHoldsWhatANewOneDid) {
    const std::string bodies = pool_ + "clusters/cluster_bodies";
    const uint64_t empty = bytes_under(bodies);
    const std::string spare = dir_ + "/spare";
    {
        const int fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fallocate(fd, 0, 0, 8 << 20), 0) << strerror(errno);
        close(fd);
    }
    ASSERT_EQ(session_.open_local(pool_), "");
    std::vector<std::vector<uint8_t>> tags;
    int32_t code = 0;
    std::string t;
    for (uint32_t seed = 10; seed < 400 && code == 0; seed++) {
        std::vector<uint8_t> tag;
        t = store(noise(2000000, seed), &tag, &code);
        if (code == 0) {
            tags.push_back(tag);
            t = next_session();
            if (!t.empty()) break;
        }
    }
    ASSERT_EQ(code, BP_ERROR_DISK_FULL) << t;
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(holding_room(bodies), std::vector<std::string>{});
    bp_session_handle_transaction_finish(session_.session);
    ml_error_stack_destroy(bp_session_handle_destroy(session_.session, log_));
    session_.session = nullptr;
    ml_error_stack_destroy(bp_handle_close(session_.handle, true, nullptr, log_));
    bp_handle_destroy(session_.handle);
    session_.handle = nullptr;
    EXPECT_EQ(holding_room(bodies), std::vector<std::string>{});
    ASSERT_EQ(unlink(spare.c_str()), 0);
    ASSERT_EQ(session_.open_local(pool_), "");
    for (const auto &tag : tags)
        ASSERT_EQ(text_of(bp_session_handle_delete_blob(session_.session, log_, tag.data(), 0, true, false, nullptr)),
                  "");
    ASSERT_EQ(next_session(), "");
    bp_compact_stat stat{};
    bool cancelled = false;
    ASSERT_EQ(text_of(bp_handle_compact(session_.session, log_, &cancelled, &stat)), "");
    EXPECT_EQ(stat.clusters_remaining, 0u);
    ASSERT_EQ(next_session(), "");
    EXPECT_EQ(holding_room(bodies), std::vector<std::string>{});
    EXPECT_EQ(bytes_under(bodies), empty);
    lines_.clear();
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ASSERT_EQ(verify_full(&status), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_FALSE(logged("corrupt")) << testing::PrintToString(lines_);
}

class FailedAppends : public DiskFull {
protected:
    void run(size_t share) {
        const std::string pool = dir_ + "/appended/";
        const std::string tag_file = dir_ + "/tag_";
        ASSERT_EQ(make_pool(pool), "");
        ASSERT_EQ(session_.open_local(pool), "");
        const std::vector<uint8_t> a = noise(1500000, 71), a1 = noise(300000, 72);
        const std::vector<uint8_t> b = [] {
            std::vector<uint8_t> v = noise(2000000, 73);
            v.resize(700000);
            return v;
        }();
        std::vector<uint8_t> ta, back;
        ASSERT_EQ(store(a, &ta), "");
        ASSERT_EQ(session_.close(), "");
        const disk_test::DirSnapshot saved(pool);
        auto keep = [&](const std::vector<uint8_t> &tag, int which) {
            const std::string path = tag_file + std::to_string(which);
            FILE *f = fopen(path.c_str(), "wb");
            if (f == nullptr || fwrite(tag.data(), 1, tag.size(), f) != tag.size() || fclose(f) != 0) _exit(4);
        };
        // Reports: 1 a1 committed, 2 a failed store, 3 b committed.
        bool kill_at_end = false;
        auto work = [&](const disk_test::Report &report) {
            if (!session_.open_local(pool).empty()) _exit(2);
            std::vector<uint8_t> t;
            if (!store(a1, &t).empty() || !next_session().empty()) _exit(3);
            keep(t, 1);
            report(1);
            for (int retry = 0; retry < 2; retry++) {
                g_full = false;
                g_bodies_left = 0;
                int32_t code = 0;
                store(noise(2000000, 73 + retry), &t, &code);
                if (code != BP_ERROR_DISK_FULL) _exit(5);
                bp_session_handle_transaction_finish(session_.session);
                ml_error_stack_destroy(bp_session_handle_destroy(session_.session, log_));
                session_.session = nullptr;
                g_full = false;
                g_bodies_left = -1;
                if (!session_.start().empty()) _exit(6);
                report(2);
            }
            if (!store(b, &t).empty() || !next_session().empty()) _exit(7);
            keep(t, 3);
            report(3);
            if (kill_at_end) raise(SIGKILL);
        };
        const disk_test::KillRun full = disk_test::kill_run(0, false, work);
        ASSERT_FALSE(full.killed);
        ASSERT_EQ(full.exit_code, 0);
        ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 2, 2, 3}));
        std::vector<uint64_t> points;
        for (const disk_test::KillPoint &p : disk_test::sampled_kill_points(full, share, false)) points.push_back(p.at);
        points.push_back(0);  // killed at the end
        for (const uint64_t at : points) {
            const std::string where = "killed at " + std::to_string(at) + " of " + std::to_string(full.calls) +
                                      (at > 0 ? " (" + full.names[at - 1] + ")" : "");
            SCOPED_TRACE(where);
            saved.restore();
            unlink((tag_file + "1").c_str());
            unlink((tag_file + "3").c_str());
            kill_at_end = at == 0;
            const disk_test::KillRun run = disk_test::kill_run(at, false, work);
            // The last calls (the close's) vary in number with the threads'
            // timing: a run that never reached its point ended as a whole one.
            if (!run.killed) ASSERT_TRUE(at > 0 && run.exit_code == 0) << run.exit_code;
            g_full = false;
            g_bodies_left = -1;
            std::vector<std::pair<std::vector<uint8_t>, const std::vector<uint8_t> *>> finished{{ta, &a}};
            for (const auto &[which, data] : {std::pair{1, &a1}, std::pair{3, &b}}) {
                if (std::find(run.reports.begin(), run.reports.end(), uint64_t(which)) == run.reports.end()) continue;
                const std::string tag = test_capture::slurp(tag_file + std::to_string(which));
                ASSERT_EQ(tag.size(), ta.size());
                finished.emplace_back(std::vector<uint8_t>(tag.begin(), tag.end()), data);
            }
            lines_.clear();
            ASSERT_EQ(session_.open_local(pool), "");
            for (const auto &[tag, data] : finished) {
                ASSERT_EQ(retrieve(tag, &back), "");
                EXPECT_TRUE(back == *data);
            }
            int32_t verified = BP_VERIFY_STATUS_ERROR;
            ASSERT_EQ(verify_full(&verified), "");
            for (const auto &[tag, data] : finished) {
                ASSERT_EQ(retrieve(tag, &back), "");
                EXPECT_TRUE(back == *data);
            }
            ASSERT_EQ(session_.close(), "");
        }
    }
};

// A piece that returned success restores identical however the failed
// appends after it were killed: the bytes of a finished piece are never in
// the path of a write that failed.
TEST_F(FailedAppends, KilledAfterStoresFailedOnAFullDiskFinishedPiecesRestore) {
    run(4);
}

// Killed right after stores failed on the full disk: a header of a failed
// store's cluster waits in the queue for its body, whose write failed, so
// the log never names blocklets whose bytes did not reach the disk. The
// next open rolls the stores back over the old headers and the verify
// finds nothing corrupt.
TEST_F(FailedAppends, KilledRightAfterStoresFailedOnAFullDiskNothingIsFoundCorrupt) {
    const std::string pool = dir_ + "/failed/";
    ASSERT_EQ(make_pool(pool), "");
    ASSERT_EQ(session_.open_local(pool), "");
    const std::vector<uint8_t> a = noise(1500000, 81);
    std::vector<uint8_t> ta, back;
    ASSERT_EQ(store(a, &ta), "");
    ASSERT_EQ(session_.close(), "");
    const disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &report) {
        if (!session_.open_local(pool).empty()) _exit(2);
        for (int retry = 0; retry < 3; retry++) {
            if (!fail_store(82 + retry, 0).empty()) _exit(3);
            report(1);
        }
        raise(SIGKILL);
    });
    ASSERT_TRUE(run.killed) << run.exit_code;
    ASSERT_EQ(run.reports, (std::vector<uint64_t>{1, 1, 1}));
    g_full = false;
    g_bodies_left = -1;
    lines_.clear();
    ASSERT_EQ(session_.open_local(pool), "");
    ASSERT_EQ(retrieve(ta, &back), "");
    EXPECT_TRUE(back == a);
    int32_t verified = BP_VERIFY_STATUS_ERROR;
    ASSERT_EQ(verify_full(&verified), "");
    EXPECT_EQ(verified, BP_VERIFY_STATUS_OK);
    std::vector<std::string> corrupt;
    for (const auto &l : lines_)
        if (l.find("contains corrupt data") != std::string::npos || l.find("Corrupt blocklet count") != std::string::npos)
            corrupt.push_back(l);
    EXPECT_EQ(corrupt, std::vector<std::string>{});
    ASSERT_EQ(retrieve(ta, &back), "");
    EXPECT_TRUE(back == a);
    ASSERT_EQ(session_.close(), "");
}

}  // namespace
