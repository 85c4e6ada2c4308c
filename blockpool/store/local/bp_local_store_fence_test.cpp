// Fences of a Blockpool on disk through the local store: once a write,
// sync or truncation of one of its files fails (reported by path, as the
// file layers report it), the pool refuses every change naming the cause
// (a full disk keeps its code), serves reads, and its close writes nothing
// and keeps the lock file; the next session that finds no other using the
// pool opens it again from the disk, which serves stores again; a backup's
// start while others use the fenced pool waits for them, at most the hold.
// A fenced close and the next open after it, without any session, recover
// as after a kill. A reopen under a lasting failure of the disk is put off
// and the fenced pool goes on serving reads; one whose open fails leaves
// no pool: every use answers the fence and the failed reopen at once,
// without touching the disk, until the pause after the last reopen has
// passed; the next start then tries again.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/engine/bp_local_store_face_test_util.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_test::restore_blob;
using bp_test::store_blob;
using bp_test::text_of;

class LocalStoreFence : public test_capture::BankTest {
protected:
    void TearDown() override {
        ml_failure_point_set_handler(nullptr);
        ml_array_file_set_fault(nullptr);
        bp::LocalStore::set_reopen_pause(30000);
        bp::LocalStore::set_reopen_hold(10000);
        bp::LocalStore::set_reopen_wait(10000);
        BankTest::TearDown();
    }
};

const std::vector<std::string> kSettings = {"ClusterQueueThreadCount=1"};

std::string bytes_of(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : b) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return b;
}

// A log that collects the lines told to it.
struct CollectingLog {
    CollectingLog() { ml_log_set_callback(log, test_capture::CollectedLines::collect, &lines); }
    ~CollectingLog() { ml_log_destroy(log); }
    test_capture::CollectedLines lines;
    ml_log *log = ml_log_create(nullptr, "pool", nullptr);
};

// Stores three BLOBs through p's session (the first `first` bytes long,
// each next `step` more, seeded from seed) and commits them; their bytes
// and tags.
void store_three(bp_test::DiskPool &p, size_t first, size_t step, uint32_t seed, std::vector<std::string> *blobs,
                 std::vector<std::string> *tags) {
    for (uint32_t i = 0; i < 3; i++) {
        blobs->push_back(bytes_of(first + step * i, seed + i));
        tags->emplace_back();
        ASSERT_EQ(store_blob(p.session.get(), blobs->back(), &tags->back()), "");
    }
    p.commit();
}

// A pool on disk with a second handle opened with a collecting log (the
// pool tells its fence and reopens to it), and three BLOBs committed.
struct LoggedPool {
    void fill(size_t first, size_t step, uint32_t seed) {
        ASSERT_EQ(text_of(p.store->open(p.pool.c_str(), BP_RECOVER_BACKGROUND, log, &logged).release()), "");
        ASSERT_NO_FATAL_FAILURE(store_three(p, first, step, seed, &blobs, &tags));
    }
    CollectingLog collecting;
    test_capture::CollectedLines &lines = collecting.lines;
    ml_log *log = collecting.log;
    bp_test::DiskPool p{kSettings};
    std::unique_ptr<bp::PoolHandle> logged;
    std::vector<std::string> blobs, tags;
};

// With the disk well, the next start after no pause opens the pool again
// from the disk: it takes a store (seeded from seed), every BLOB reads back
// whole, and the lock file is this process's.
void opens_again_whole(bp_test::DiskPool &p, const std::vector<std::string> &blobs,
                       const std::vector<std::string> &tags, uint32_t seed) {
    bp::LocalStore::set_reopen_pause(0);
    ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
    EXPECT_FALSE(bp::LocalStore::fenced(p.pool.c_str()));
    const std::string next = bytes_of(190000, seed);
    std::string next_tag;
    EXPECT_EQ(store_blob(p.session.get(), next, &next_tag), "");
    p.commit();
    for (size_t i = 0; i < blobs.size(); i++) EXPECT_TRUE(restore_blob(p.session.get(), tags[i]) == blobs[i]) << i;
    EXPECT_TRUE(restore_blob(p.session.get(), next_tag) == next);
    EXPECT_TRUE(disk_test::locked_by_this_process(p.pool + BP_LOCK_FILE_NAME));
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The failure points the file layers queried (each a call on the disk),
// and whether changes fail meanwhile (see count_and_fail_as_set).
std::atomic<uint64_t> g_queries{0};
std::atomic<bool> g_failing{false};

struct Cause {
    int number;
    int32_t code;  // the refusals' code
};

// Fenced while a session uses the pool: that session's next store and a
// second session's store are refused naming the cause, with the code of a
// full disk or of an I/O error; both still read an earlier BLOB whole. Once
// both ended, the next session opens the pool again: it stores, and the
// earlier BLOBs read back.
TEST_F(LocalStoreFence, RefusesChangesServesReadsAndReopensForTheNextSession) {
    // The second session starts while the first is used (by this thread):
    // its hold for the first to end is kept short.
    bp::LocalStore::set_reopen_hold(200);
    for (const Cause c : {Cause{EIO, BP_ERROR_IO}, Cause{ENOSPC, BP_ERROR_DISK_FULL}}) {
        SCOPED_TRACE(c.number);
        bp_test::DiskPool p(kSettings);
        const std::string first = bytes_of(300000, 1);
        std::string first_tag, tag;
        ASSERT_EQ(store_blob(p.session.get(), first, &first_tag), "");
        p.commit();
        const std::string failed = p.pool + "index/some_file";
        ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", c.number));
        const std::string cause = ml_fence_describe(failed.c_str(), "fdatasync", c.number);
        std::unique_ptr<bp::StoreSession> second;
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &second).release()), "");
        for (bp::StoreSession *s : {p.session.get(), second.get()}) {
            int32_t code = 0;
            const std::string refused = store_blob(s, bytes_of(100000, 2), &tag, &code);
            EXPECT_NE(refused.find(cause), std::string::npos) << refused;
            EXPECT_NE(refused.find("is fenced"), std::string::npos) << refused;
            EXPECT_EQ(code, c.code) << refused;
            EXPECT_EQ(restore_blob(s, first_tag), first);
        }
        EXPECT_EQ(text_of(second->end(nullptr).release()), "");
        second.reset();
        // Still used by the fixture's session: no reopen yet.
        EXPECT_TRUE(bp::LocalStore::fenced(p.pool.c_str()));
        // The session's end commits nothing new (its stores were refused).
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
        EXPECT_FALSE(bp::LocalStore::fenced(p.pool.c_str()));
        const std::string next = bytes_of(200000, 3);
        std::string next_tag;
        EXPECT_EQ(store_blob(p.session.get(), next, &next_tag), "");
        p.commit();
        EXPECT_EQ(restore_blob(p.session.get(), first_tag), first);
        EXPECT_EQ(restore_blob(p.session.get(), next_tag), next);
        bp_blockpool_fence_record_t record;
        ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
        EXPECT_EQ(record.cause, cause);
        EXPECT_TRUE(record.reopened);
        EXPECT_NE(record.reopen_time, 0u);
        const std::string text = bp_blockpool_fence_record_text(p.pool.c_str());
        EXPECT_NE(text.find(cause), std::string::npos) << text;
        EXPECT_NE(text.find("Opened again from the disk at"), std::string::npos) << text;
        EXPECT_NE(text.find(": succeeded."), std::string::npos) << text;
    }
}

// A fenced pool's close saves neither states nor statistics, answers the
// fence and keeps the lock file; the next open recovers as after a kill,
// serves every BLOB committed before and notes the reopen.
TEST_F(LocalStoreFence, FencedCloseWritesNothingAndTheNextOpenRecovers) {
    bp_test::DiskPool p(kSettings);
    const std::string first = bytes_of(250000, 4);
    std::string tag;
    ASSERT_EQ(store_blob(p.session.get(), first, &tag), "");
    p.close();
    bp_blockpool_t *b = bp_blockpool_create(p.pool.c_str());
    ASSERT_EQ(text_of(bp_blockpool_open(b, BP_RECOVERY_BACKGROUND, nullptr)), "");
    const std::string states = p.pool + "admin/states.dat", statistics = p.pool + "admin/statistics.dat";
    const std::string lock = p.pool + BP_LOCK_FILE_NAME;
    const std::string states_before = file_bytes(states), statistics_before = file_bytes(statistics);
    const std::string failed = p.pool + "clusters/x";
    ASSERT_TRUE(ml_fence_failed(failed.c_str(), "write", EIO));
    EXPECT_TRUE(bp_blockpool_is_fenced(b));
    const std::string closed = text_of(bp_blockpool_close(b, true, nullptr));
    bp_blockpool_destroy(b);
    EXPECT_NE(closed.find(ml_fence_describe(failed.c_str(), "write", EIO)), std::string::npos) << closed;
    EXPECT_NE(closed.find("its next open recovers it"), std::string::npos) << closed;
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(file_bytes(states), states_before);
    EXPECT_EQ(file_bytes(statistics), statistics_before);
    // No domain holds the pool's files any more.
    EXPECT_FALSE(ml_fence_failed(failed.c_str(), "write", EIO));
    bp_blockpool_fence_record_t record;
    ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
    EXPECT_EQ(record.reopen_time, 0u);
    p.open();
    ASSERT_NE(p.session, nullptr);
    ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
    EXPECT_TRUE(record.reopened);
    EXPECT_EQ(restore_blob(p.session.get(), tag), first);
    std::string more;
    EXPECT_EQ(store_blob(p.session.get(), bytes_of(100000, 5), &more), "");
    p.close();
    EXPECT_FALSE(exists(lock));
}

// The last handle's close of a fenced pool answers its closer success (its
// own work was answered), keeps the lock file, and the next open recovers.
TEST_F(LocalStoreFence, LastHandleClosesAFencedPoolQuietly) {
    bp_test::DiskPool p(kSettings);
    const std::string first = bytes_of(150000, 6);
    std::string tag;
    ASSERT_EQ(store_blob(p.session.get(), first, &tag), "");
    p.commit();
    const std::string failed = p.pool + "blobs/y";
    ASSERT_TRUE(ml_fence_failed(failed.c_str(), "ftruncate", EIO));
    EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
    p.session.reset();
    EXPECT_EQ(text_of(p.handle->close(nullptr).release()), "");
    p.handle.reset();
    EXPECT_TRUE(exists(p.pool + BP_LOCK_FILE_NAME));
    p.open();
    ASSERT_NE(p.session, nullptr);
    EXPECT_EQ(restore_blob(p.session.get(), tag), first);
    EXPECT_EQ(store_blob(p.session.get(), bytes_of(50000, 7), &tag), "");
}

// Fenced with a store of the session not yet committed, and every later
// write, sync or truncation of the file layers failing (as they refuse them
// under the fence): a session that only reads is served and ends well, a
// new session is served too or (its journal refused) fails naming the
// file, the writing
// session's end answers the fence, the last handle's
// close frees everything (no assertion, crash or leak) and keeps the lock
// file; the next open, with the disk well again, recovers every BLOB
// committed before and stores again.
TEST_F(LocalStoreFence, FencedCloseWithEveryWriteFailingFreesEverything) {
    // A session starts while another is used (by this thread): its hold
    // for that one to end is kept short.
    bp::LocalStore::set_reopen_hold(200);
    bp_test::DiskPool p(kSettings);
    const std::string first = bytes_of(300000, 8);
    std::string tag, pending;
    ASSERT_EQ(store_blob(p.session.get(), first, &tag), "");
    p.commit();
    ASSERT_EQ(store_blob(p.session.get(), bytes_of(300000, 9), &pending), "");
    std::unique_ptr<bp::StoreSession> reader;
    ASSERT_EQ(text_of(p.handle->start_session(nullptr, &reader).release()), "");
    const std::string failed = p.pool + "clusters/z";
    ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
    ml_failure_point_set_handler(bp_admin_test::fail_every_change);
    // A session that only reads is served whole and ends well.
    EXPECT_EQ(restore_blob(reader.get(), tag), first);
    EXPECT_EQ(text_of(reader->end(nullptr).release()), "");
    reader.reset();
    // A new session is served as well, or (its journal refused) fails
    // naming the file.
    std::unique_ptr<bp::StoreSession> late;
    const std::string started = text_of(p.handle->start_session(nullptr, &late).release());
    if (started.empty()) {
        EXPECT_EQ(restore_blob(late.get(), tag), first);
        EXPECT_EQ(text_of(late->end(nullptr).release()), "");
        late.reset();
    } else {
        EXPECT_NE(started.find(p.pool), std::string::npos) << started;
    }
    const std::string ended = text_of(p.session->end(nullptr).release());
    EXPECT_NE(ended, "");
    p.session.reset();
    EXPECT_EQ(text_of(p.handle->close(nullptr).release()), "");
    p.handle.reset();
    ml_failure_point_set_handler(nullptr);
    EXPECT_TRUE(exists(p.pool + BP_LOCK_FILE_NAME));
    p.open();
    ASSERT_NE(p.session, nullptr);
    EXPECT_EQ(restore_blob(p.session.get(), tag), first);
    std::string more;
    EXPECT_EQ(store_blob(p.session.get(), bytes_of(100000, 10), &more), "");
}

// How the disk fails: every change of the pool's file layers and the
// reopen's probe fails with errno (or nothing fails); or only the pool's
// file layers fail (the probe passes, the open fails).
std::atomic<int> g_errno{EIO};
std::atomic<bool> g_probe_passes{false};
bool count_and_fail_as_set(uint64_t *value, const char *name) {
    g_queries++;
    if (!g_failing.load()) return false;
    const std::string n = name;
    if (n.rfind("REOPEN_PROBE_", 0) == 0 && g_probe_passes.load()) return false;
    if (!bp_admin_test::fail_every_change(value, name)) return false;
    *value = uint64_t(g_errno.load());
    return true;
}

// A thread's call, watched from the test's thread: whether it returned.
struct Watched {
    std::atomic<bool> done{false};
    std::thread thread;
    template <class F>
    explicit Watched(F f) : thread([this, f] {
        f();
        done = true;
    }) {}
    ~Watched() {
        if (thread.joinable()) thread.join();
    }
    // Waits (under a watchdog of a minute) until it returned; false if not.
    bool wait_done() {
        const uint64_t until = dt_monotonic_ms() + 60000;
        while (!done.load() && dt_monotonic_ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done.load();
    }
};

// Fenced, then the reopen is due under a lasting failure of the disk
// (every change and the reopen's probe fail, with EIO or as a full disk):
// the reopen is put off and the fenced pool goes on serving. Every BLOB
// committed before reads back whole through new sessions, a store is
// refused naming the fence (with the code of the failure), the record and
// the pool's log tell the put-off reopen and its next try; starts within
// the pause try no reopen (no second line in the log), and each start
// after the pause tries one. Once the probe passes but the open itself
// fails, the fenced pool is kept beside it and serves as before (its lock
// file still this process's), and no start within the pause tries again;
// with the disk well, the start after the pause opens the pool again: it
// stores, the earlier BLOBs read back, and the lock is the new pool's.
TEST_F(LocalStoreFence, AReopenUnderALastingFailureKeepsTheFencedPoolServingReads) {
    for (const Cause c : {Cause{EIO, BP_ERROR_IO}, Cause{ENOSPC, BP_ERROR_DISK_FULL}}) {
        SCOPED_TRACE(c.number);
        bp::LocalStore::set_reopen_pause(3600 * 1000);
        g_failing = false;
        g_probe_passes = false;
        g_errno = c.number;
        LoggedPool pool;
        ASSERT_NO_FATAL_FAILURE(pool.fill(150000, 70000, 60));
        auto &[collecting, lines, log, p, logged, blobs, tags] = pool;
        const uint64_t width = p.session->tag_length();
        const std::string failed = p.pool + "clusters/x";
        ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", c.number));
        const std::string cause = ml_fence_describe(failed.c_str(), "fdatasync", c.number);
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        const std::string put_off = "is not opened again from the disk yet";

        ml_failure_point_set_handler(count_and_fail_as_set);
        g_failing = true;
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
        EXPECT_EQ(lines.count_lines(put_off), 1);
        EXPECT_TRUE(bp::LocalStore::fenced(p.pool.c_str()));
        for (size_t i = 0; i < blobs.size(); i++) EXPECT_TRUE(restore_blob(p.session.get(), tags[i]) == blobs[i]) << i;
        std::string tag;
        int32_t code = 0;
        const std::string refused = store_blob(p.session.get(), bytes_of(100000, 70), &tag, &code);
        EXPECT_NE(refused.find(cause), std::string::npos) << refused;
        EXPECT_NE(refused.find("is fenced"), std::string::npos) << refused;
        EXPECT_EQ(code, c.code) << refused;
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        bp_blockpool_fence_record_t record;
        ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
        EXPECT_FALSE(record.reopened);
        EXPECT_NE(record.reopen_failure.find("probe file"), std::string::npos) << record.reopen_failure;
        EXPECT_GT(record.next_try_time, record.reopen_time);

        // Within the pause: starts are served and try no reopen.
        for (int i = 0; i < 50; i++) {
            std::unique_ptr<bp::StoreSession> s;
            ASSERT_EQ(text_of(p.handle->start_session(nullptr, &s).release()), "");
            if (i % 10 == 0) EXPECT_TRUE(restore_blob(s.get(), tags[i % 3]) == blobs[i % 3]) << i;
            EXPECT_EQ(text_of(s->end(nullptr).release()), "");
        }
        EXPECT_EQ(lines.count_lines(put_off), 1);
        // The pause over, each start tries once more (and is served).
        bp::LocalStore::set_reopen_pause(0);
        for (int i = 0; i < 3; i++) {
            std::unique_ptr<bp::StoreSession> s;
            ASSERT_EQ(text_of(p.handle->start_session(nullptr, &s).release()), "");
            EXPECT_TRUE(restore_blob(s.get(), tags[2]) == blobs[2]);
            EXPECT_EQ(text_of(s->end(nullptr).release()), "");
        }
        EXPECT_EQ(lines.count_lines(put_off), 4);

        // The probe passes. On a full disk the open recovers nothing and
        // opens read-only: it serves reads, refuses stores for want of room.
        g_probe_passes = true;
        if (c.number == ENOSPC) {
            ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
            EXPECT_TRUE(restore_blob(p.session.get(), tags[0]) == blobs[0]);
            EXPECT_NE(store_blob(p.session.get(), bytes_of(100000, 72), &tag, &code), "");
            EXPECT_EQ(code, BP_ERROR_DISK_FULL);
            EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
            p.session.reset();
        }
        // Else every change of its files fails: the open goes on unrecovered,
        // read-only, and the fenced pool is kept instead. It serves every
        // BLOB whole, refuses a store naming the fence, keeps its lock file
        // this process's, and within the pause no start tries another
        // reopen.
        if (c.number == EIO) {
            const std::string tried = "is kept: it serves reads";
            ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
            bp::LocalStore::set_reopen_pause(3600 * 1000);
            EXPECT_EQ(lines.count_lines(tried), 1);
            EXPECT_EQ(lines.count_lines("read-only: the disk failed its recovery"), 1);
            EXPECT_TRUE(bp::LocalStore::fenced(p.pool.c_str()));
            EXPECT_TRUE(disk_test::locked_by_this_process(p.pool + BP_LOCK_FILE_NAME));
            for (size_t i = 0; i < blobs.size(); i++)
                EXPECT_TRUE(restore_blob(p.session.get(), tags[i]) == blobs[i]) << i;
            const std::string again = store_blob(p.session.get(), bytes_of(100000, 73), &tag, &code);
            EXPECT_NE(again.find(cause), std::string::npos) << again;
            EXPECT_EQ(code, BP_ERROR_IO) << again;
            EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
            p.session.reset();
            std::unique_ptr<bp::PoolHandle> another;
            EXPECT_EQ(text_of(p.store->open(p.pool.c_str(), BP_RECOVER_BACKGROUND, nullptr, &another).release()), "");
            EXPECT_EQ(text_of(p.handle->check_open(nullptr).release()), "");
            std::unique_ptr<bp::StoreSession> s;
            ASSERT_EQ(text_of(another->start_session(nullptr, &s).release()), "");
            EXPECT_TRUE(restore_blob(s.get(), tags[1]) == blobs[1]);
            EXPECT_EQ(text_of(s->end(nullptr).release()), "");
            s.reset();
            EXPECT_EQ(text_of(another->close(nullptr).release()), "");
            EXPECT_EQ(lines.count_lines(tried), 1);
            ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
            EXPECT_FALSE(record.reopened);
            EXPECT_NE(record.reopen_failure, "");
            EXPECT_NE(record.next_try_time, 0u);
            EXPECT_EQ(bp_settings_get_tag_width(p.handle->settings()), width);
        }

        // The disk is well again; after the pause the next start opens it.
        g_failing = false;
        bp::LocalStore::set_reopen_pause(0);
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
        EXPECT_FALSE(bp::LocalStore::fenced(p.pool.c_str()));
        EXPECT_EQ(lines.count_lines("opened again from the disk and takes changes"), 1);
        const std::string next = bytes_of(200000, 71);
        std::string next_tag;
        EXPECT_EQ(store_blob(p.session.get(), next, &next_tag), "");
        p.commit();
        for (size_t i = 0; i < blobs.size(); i++) EXPECT_TRUE(restore_blob(p.session.get(), tags[i]) == blobs[i]) << i;
        EXPECT_TRUE(restore_blob(p.session.get(), next_tag) == next);
        ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
        EXPECT_TRUE(record.reopened);
        EXPECT_EQ(record.next_try_time, 0u);
        EXPECT_TRUE(disk_test::locked_by_this_process(p.pool + BP_LOCK_FILE_NAME));
        EXPECT_EQ(text_of(logged->close(log).release()), "");
        ml_failure_point_set_handler(nullptr);
    }
    EXPECT_EQ(test_capture::reports().size(), 0u);
}

// One file of the pool fails from the fence on while the disk takes the
// reopen's probe: the reopen's open fails on that file, and the fenced
// pool is kept beside it. Every BLOB committed before reads back whole, a
// store is refused naming the fence; once the file is well, the next
// reopen opens the pool (stores, reads back, holds the lock file).
const char *g_failing_call = "";
const char *g_failing_file = "";
int fail_one_file(const char *operation, const char *path) {
    return strcmp(operation, g_failing_call) == 0 && strstr(path, g_failing_file) != nullptr ? EIO : 0;
}

TEST_F(LocalStoreFence, AReopenWhoseOpenFailsOnOneFileKeepsTheFencedPoolServingReads) {
    struct Row {
        const char *call, *file;
    };
    for (const Row row : {Row{"sync", "cluster_header_index.dat"}, Row{"sync", "blob_index.dat"}}) {
        SCOPED_TRACE(std::string(row.call) + " " + row.file);
        bp::LocalStore::set_reopen_pause(3600 * 1000);
        LoggedPool pool;
        ASSERT_NO_FATAL_FAILURE(pool.fill(180000, 50000, 80));
        auto &[collecting, lines, log, p, logged, blobs, tags] = pool;
        // The file fails from a store's commit on: the pool is fenced by it.
        g_failing_call = row.call;
        g_failing_file = row.file;
        ml_array_file_set_fault(fail_one_file);
        std::string lost;
        store_blob(p.session.get(), bytes_of(150000, 89), &lost);
        EXPECT_NE(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        ASSERT_TRUE(bp::LocalStore::fenced(p.pool.c_str()));
        bp_blockpool_fence_record_t record;
        ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
        const std::string cause = record.cause;
        EXPECT_NE(cause.find(row.file), std::string::npos) << cause;
        // A start waits for the running reopen at most the wait (10 s), then
        // is answered that it runs: started again until served.
        std::string started;
        for (const uint64_t until = dt_monotonic_ms() + 120000; dt_monotonic_ms() < until;) {
            started = text_of(p.handle->start_session(nullptr, &p.session).release());
            if (started.find("is being opened again") == std::string::npos) break;
        }
        ASSERT_EQ(started, "");
        ASSERT_EQ(lines.count_lines("is kept: it serves reads"), 1) << "the open did not fail on the file";
        EXPECT_TRUE(bp::LocalStore::fenced(p.pool.c_str()));
        for (size_t i = 0; i < blobs.size(); i++) EXPECT_TRUE(restore_blob(p.session.get(), tags[i]) == blobs[i]) << i;
        std::string tag;
        int32_t code = 0;
        const std::string refused = store_blob(p.session.get(), bytes_of(120000, 90), &tag, &code);
        EXPECT_NE(refused.find(cause), std::string::npos) << refused;
        EXPECT_EQ(code, BP_ERROR_IO) << refused;
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        EXPECT_TRUE(disk_test::locked_by_this_process(p.pool + BP_LOCK_FILE_NAME));

        ml_array_file_set_fault(nullptr);
        ASSERT_NO_FATAL_FAILURE(opens_again_whole(p, blobs, tags, 91));
        EXPECT_EQ(text_of(logged->close(log).release()), "");
    }
}

// A start (the pool's first open in the process) after a fence, the disk
// still failing: the open's recovery is cut short, and the pool opens
// read-only and unrecovered (fenced when the failure fenced it), serving
// what the disk lets be read: each BLOB committed before reads back whole,
// or its read answers an error (never other bytes); a store is refused
// naming why. With the disk well, the next start after the pause opens it
// again: it stores, and every BLOB reads back.
TEST_F(LocalStoreFence, AStartUnderALastingFailureServesWhatTheDiskLetsBeRead) {
    struct Row {
        const char *what;
        const char *call, *file;  // the array files' calls failing ("" none)
        bool every_change;        // every change of the file layers fails
        bool reads;               // the BLOBs read back (else their reads fail)
        const char *refusal;      // in a store's refusal
    };
    const Row rows[] = {
        {"every change fails", "", "", true, true, "the disk failed while it was recovered"},
        {"the cluster header index's syncs fail", "sync", "cluster_header_index.dat", false, true, "is fenced"},
        {"the BLOB index's syncs fail", "sync", "blob_index.dat", false, false, "is fenced"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        bp::LocalStore::set_reopen_pause(3600 * 1000);
        bp_test::DiskPool p(kSettings);
        std::vector<std::string> blobs, tags;
        ASSERT_NO_FATAL_FAILURE(store_three(p, 160000, 40000, 100, &blobs, &tags));
        // The failure fences the pool (a store's commit meets it, or it is
        // reported), which then closes under its fence: unclean.
        g_failing_call = row.call;
        g_failing_file = row.file;
        ml_array_file_set_fault(fail_one_file);
        std::string lost;
        (void)store_blob(p.session.get(), bytes_of(150000, 109), &lost);
        (void)text_of(p.session->end(nullptr).release());
        p.session.reset();
        if (!bp::LocalStore::fenced(p.pool.c_str()))
            ASSERT_TRUE(ml_fence_failed((p.pool + "clusters/x").c_str(), "fdatasync", EIO));
        EXPECT_EQ(text_of(p.handle->close(nullptr).release()), "");
        p.handle.reset();
        ASSERT_TRUE(exists(p.pool + BP_LOCK_FILE_NAME));
        if (row.every_change) {
            g_errno = EIO;
            g_probe_passes = true;
            g_failing = true;
            ml_failure_point_set_handler(count_and_fail_as_set);
        }

        ASSERT_EQ(text_of(p.store->open(p.pool.c_str(), BP_RECOVER_BACKGROUND, nullptr, &p.handle).release()), "");
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
        EXPECT_TRUE(bp::LocalStore::fenced(p.pool.c_str()));
        for (size_t i = 0; i < blobs.size(); i++) {
            const std::string got = restore_blob(p.session.get(), tags[i]);
            if (row.reads)
                EXPECT_TRUE(got == blobs[i]) << i << ": " << got.substr(0, 200);
            else
                EXPECT_EQ(got.rfind("error: ", 0), 0u) << i << ": " << got.substr(0, 200);
        }
        std::string tag;
        int32_t code = 0;
        const std::string refused = store_blob(p.session.get(), bytes_of(120000, 110), &tag, &code);
        EXPECT_NE(refused.find(row.refusal), std::string::npos) << refused;
        EXPECT_EQ(code, BP_ERROR_IO) << refused;
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();

        g_failing = false;
        ml_failure_point_set_handler(nullptr);
        ml_array_file_set_fault(nullptr);
        ASSERT_NO_FATAL_FAILURE(opens_again_whole(p, blobs, tags, 111));
    }
}

// The pause before a reopen is tried again counts from the last reopen that
// was put off, not from the pool's first open: the pool opened, then more
// than the pause passed; a reopen put off by the disk is then followed by
// starts within the pause, which try none; once the pause since that
// reopen has passed, the next start tries one.
TEST_F(LocalStoreFence, TheReopenPauseCountsFromTheLastReopenPutOff) {
    CollectingLog collecting;
    test_capture::CollectedLines &lines = collecting.lines;
    ml_log *log = collecting.log;
    g_errno = EIO;
    g_probe_passes = false;
    const std::string put_off = "is not opened again from the disk yet";
    // Each round doubles the pause, until the starts within it ran faster
    // than it (the check holds on any machine).
    bool checked = false;
    for (uint64_t pause = 1000; !checked && pause <= 64000; pause *= 2) {
        SCOPED_TRACE(pause);
        g_failing = false;
        bp::LocalStore::set_reopen_pause(pause);
        bp_test::DiskPool p(kSettings);
        std::unique_ptr<bp::PoolHandle> logged;
        ASSERT_EQ(text_of(p.store->open(p.pool.c_str(), BP_RECOVER_BACKGROUND, log, &logged).release()), "");
        const uint64_t opened = dt_monotonic_ms();
        const std::string first = bytes_of(100000, 80);
        std::string tag;
        ASSERT_EQ(store_blob(p.session.get(), first, &tag), "");
        p.commit();
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        // More than the pause passes since the open.
        while (dt_monotonic_ms() - opened <= pause) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string failed = p.pool + "clusters/x";
        ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
        ml_failure_point_set_handler(count_and_fail_as_set);
        g_failing = true;
        const int before = lines.count_lines(put_off);
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
        const uint64_t put_off_at = dt_monotonic_ms();
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        ASSERT_EQ(lines.count_lines(put_off), before + 1);
        for (int i = 0; i < 5; i++) {
            std::unique_ptr<bp::StoreSession> s;
            ASSERT_EQ(text_of(p.handle->start_session(nullptr, &s).release()), "");
            EXPECT_TRUE(restore_blob(s.get(), tag) == first);
            EXPECT_EQ(text_of(s->end(nullptr).release()), "");
        }
        const int within = lines.count_lines(put_off) - before;
        if (dt_monotonic_ms() - put_off_at < pause) {
            checked = true;
            EXPECT_EQ(within, 1) << "starts within the pause after the last put-off reopen tried again";
            // The pause since that reopen passes: the next start tries.
            while (dt_monotonic_ms() - put_off_at < pause) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::unique_ptr<bp::StoreSession> s;
            ASSERT_EQ(text_of(p.handle->start_session(nullptr, &s).release()), "");
            EXPECT_EQ(lines.count_lines(put_off) - before, 2);
            EXPECT_EQ(text_of(s->end(nullptr).release()), "");
        }
        g_failing = false;
        ml_failure_point_set_handler(nullptr);
        EXPECT_EQ(text_of(logged->close(log).release()), "");
    }
    EXPECT_TRUE(checked);
}

// A reopen is due (fenced) while a restore's session is in use: a backup's
// session start is held back until that session ends (the restore in
// progress finishes whole), then the pool is opened again and the backup
// is stored. While the session in use outlasts the hold, the start returns
// after the hold on the fenced pool (its store refused naming the fence),
// and the next start once the session ended opens the pool again.
TEST_F(LocalStoreFence, ABackupAfterAFenceWaitsBoundedForSessionsInUseThenIsStored) {
    bp_test::DiskPool p(kSettings);
    const std::string first = bytes_of(400000, 90);
    std::string first_tag;
    ASSERT_EQ(store_blob(p.session.get(), first, &first_tag), "");
    p.commit();
    EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
    p.session.reset();
    struct Case {
        const char *name;
        bool restore_ends;  // the restore's session ends while the backup waits
    };
    for (const Case c : {Case{"the restore ends within the hold", true}, Case{"the restore outlasts the hold", false}}) {
        SCOPED_TRACE(c.name);
        bp::LocalStore::set_reopen_hold(c.restore_ends ? 60000 : 300);
        std::unique_ptr<bp::StoreSession> restore;
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &restore).release()), "");
        const std::string failed = p.pool + "index/some_file";
        ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
        const std::string cause = ml_fence_describe(failed.c_str(), "fdatasync", EIO);
        std::string stored, tag;
        const std::string backup_bytes = bytes_of(150000, c.restore_ends ? 91 : 92);
        std::unique_ptr<bp::StoreSession> backup;
        Watched start([&] {
            stored = text_of(p.handle->start_session(nullptr, &backup).release());
            if (stored.empty()) stored = store_blob(backup.get(), backup_bytes, &tag);
        });
        // The restore goes on while the backup waits; it ends once the
        // backup's start returned (as a start that is not held does at
        // once), or after half a second in it.
        const uint64_t since = dt_monotonic_ms();
        EXPECT_TRUE(restore_blob(restore.get(), first_tag) == first);
        while (!start.done.load() && dt_monotonic_ms() - since < 500)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c.restore_ends) {
            EXPECT_TRUE(restore_blob(restore.get(), first_tag) == first);
            EXPECT_EQ(text_of(restore->end(nullptr).release()), "");
            restore.reset();
            ASSERT_TRUE(start.wait_done());
            EXPECT_EQ(stored, "");
            EXPECT_FALSE(bp::LocalStore::fenced(p.pool.c_str()));
            EXPECT_EQ(text_of(backup->end(nullptr).release()), "");
            backup.reset();
        } else {
            ASSERT_TRUE(start.wait_done());
            EXPECT_NE(stored.find(cause), std::string::npos) << stored;
            EXPECT_TRUE(restore_blob(restore.get(), first_tag) == first);
            EXPECT_EQ(text_of(backup->end(nullptr).release()), "");
            backup.reset();
            EXPECT_EQ(text_of(restore->end(nullptr).release()), "");
            restore.reset();
            ASSERT_EQ(text_of(p.handle->start_session(nullptr, &backup).release()), "");
            EXPECT_FALSE(bp::LocalStore::fenced(p.pool.c_str()));
            EXPECT_EQ(store_blob(backup.get(), backup_bytes, &tag), "");
            EXPECT_EQ(text_of(backup->end(nullptr).release()), "");
            backup.reset();
        }
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
        EXPECT_TRUE(restore_blob(p.session.get(), tag) == backup_bytes);
        EXPECT_TRUE(restore_blob(p.session.get(), first_tag) == first);
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
    }
}
// A reopen that takes long (its open held at its first write) keeps no
// session start waiting longer than the wait: a start that finds it
// running answers after the wait that the pool is being opened again,
// naming the fence (10019); once the open goes on, the next start is on
// the reopened pool and stores.
std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;
bool g_gate_closed = false;
std::atomic<bool> g_gate_reached{false};
bool hold_at_the_gate(uint64_t *, const char *name) {
    if (std::string(name) != "ADMIN_FILE_WRITE") return false;
    std::unique_lock<std::mutex> hold(g_gate_mutex);
    g_gate_reached = true;
    // Under a watchdog: a test that fails never keeps the open for good.
    g_gate_changed.wait_for(hold, std::chrono::seconds(120), [] { return !g_gate_closed; });
    return false;
}

TEST_F(LocalStoreFence, AStartWaitsForARunningReopenAtMostTheWait) {
    bp::LocalStore::set_reopen_wait(500);
    bp_test::DiskPool p(kSettings);
    const std::string first = bytes_of(200000, 95);
    std::string first_tag;
    ASSERT_EQ(store_blob(p.session.get(), first, &first_tag), "");
    p.commit();
    EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
    p.session.reset();
    const std::string failed = p.pool + "index/some_file";
    ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
    const std::string cause = ml_fence_describe(failed.c_str(), "fdatasync", EIO);
    {
        std::lock_guard<std::mutex> hold(g_gate_mutex);
        g_gate_closed = true;
    }
    g_gate_reached = false;
    ml_failure_point_set_handler(hold_at_the_gate);
    struct Open {
        ~Open() {
            {
                std::lock_guard<std::mutex> hold(g_gate_mutex);
                g_gate_closed = false;
            }
            g_gate_changed.notify_all();
        }
    } open_gate;
    std::string answer;
    int32_t code = 0;
    std::unique_ptr<bp::StoreSession> s;
    Watched start([&] {
        ml_error_stack *e = p.handle->start_session(nullptr, &s).release();
        code = e != nullptr ? ml_error_stack_code(e) : 0;
        answer = text_of(e);
    });
    ASSERT_TRUE(start.wait_done()) << "a start waited for the reopen without bound";
    EXPECT_TRUE(g_gate_reached.load());
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(code, BP_ERROR_BUSY) << answer;
    EXPECT_NE(answer.find("is being opened again from the disk"), std::string::npos) << answer;
    EXPECT_NE(answer.find(cause), std::string::npos) << answer;
    {
        std::lock_guard<std::mutex> hold(g_gate_mutex);
        g_gate_closed = false;
    }
    g_gate_changed.notify_all();
    bp::LocalStore::set_reopen_wait(60000);
    ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
    ml_failure_point_set_handler(nullptr);
    EXPECT_FALSE(bp::LocalStore::fenced(p.pool.c_str()));
    std::string tag;
    EXPECT_EQ(store_blob(p.session.get(), bytes_of(100000, 96), &tag), "");
    EXPECT_TRUE(restore_blob(p.session.get(), first_tag) == first);
}

}  // namespace


