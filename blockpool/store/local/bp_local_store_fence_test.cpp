// Fences of a Blockpool on disk through the local store: once a write,
// sync or truncation of one of its files fails (reported by path, as the
// file layers report it), the pool refuses every change naming the cause
// (a full disk keeps its code), serves reads, and its close writes nothing
// and keeps the lock file; the next session that finds no other using the
// pool opens it again from the disk, which serves stores again. A fenced
// close and the next open after it, without any session, recover as after
// a kill. A reopen that fails is never published: every use of the pool
// answers the fence and the failed reopen at once, without touching the
// disk, until the pause after it has passed; the next start then opens it.
#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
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
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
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
        bp::LocalStore::set_reopen_pause(30000);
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

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The failure points the file layers queried (each a call on the disk),
// and whether every change fails with EIO meanwhile.
std::atomic<uint64_t> g_queries{0};
std::atomic<bool> g_failing{false};
bool count_and_fail(uint64_t *value, const char *name) {
    g_queries++;
    return g_failing.load() && bp_admin_test::fail_every_change(value, name);
}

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

// Fenced, then the reopen fails on the disk (every change refused): the
// pool is not published unopened. Under the lasting failure, 1,000 session
// starts within the pause answer the fence and the failed reopen at once,
// with no call on the disk and no second line in the log; once the pause
// has passed each start tries again (one line each). With the disk well
// again and the pause not over, every use answers the same error (a start,
// a handle check, a settings update, another open) while the handle's
// settings stay readable; after the pause the next start opens the pool
// again: it stores, and the earlier BLOB reads back.
TEST_F(LocalStoreFence, AReopenThatFailsIsNeverPublishedAndIsTriedAgainAtAPace) {
    bp::LocalStore::set_reopen_pause(3600 * 1000);
    test_capture::CollectedLines lines;
    std::unique_ptr<ml_log, void (*)(ml_log *)> owned_log(ml_log_create(nullptr, "pool", nullptr), ml_log_destroy);
    ml_log *log = owned_log.get();
    ml_log_set_callback(log, test_capture::CollectedLines::collect, &lines);
    {
        bp_test::DiskPool p(kSettings);
        // The pool tells its fence and reopens to this handle's log.
        std::unique_ptr<bp::PoolHandle> logged;
        ASSERT_EQ(text_of(p.store->open(p.pool.c_str(), BP_RECOVER_BACKGROUND, log, &logged).release()), "");
        const std::string first = bytes_of(300000, 11);
        std::string first_tag, tag;
        ASSERT_EQ(store_blob(p.session.get(), first, &first_tag), "");
        p.commit();
        const uint64_t width = p.session->tag_length();
        const std::string failed = p.pool + "clusters/x";
        ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
        const std::string cause = ml_fence_describe(failed.c_str(), "fdatasync", EIO);
        EXPECT_EQ(text_of(p.session->end(nullptr).release()), "");
        p.session.reset();
        const std::string tried = "again from the disk failed";

        ml_failure_point_set_handler(count_and_fail);
        g_failing = true;
        const std::string refused = text_of(p.handle->start_session(nullptr, &p.session).release());
        EXPECT_EQ(p.session, nullptr);
        for (const std::string &part : {std::string("is not open"), cause, std::string(" failed; "),
                                        std::string("next try at "), std::string(" or later.")})
            EXPECT_NE(refused.find(part), std::string::npos) << part << "\n" << refused;
        EXPECT_EQ(lines.count_lines(tried), 1);
        // The handle's settings stay readable (no pool object is open).
        ASSERT_NE(p.handle->settings(), nullptr);
        EXPECT_EQ(bp_settings_get_tag_width(p.handle->settings()), width);
        bp_blockpool_fence_record_t record;
        ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
        EXPECT_FALSE(record.reopened);
        EXPECT_GT(record.next_try_time, record.reopen_time);

        uint64_t queries = g_queries.load();
        int answered_otherwise = 0;
        for (int i = 0; i < 1000; i++) {
            std::unique_ptr<bp::StoreSession> s;
            answered_otherwise += text_of(p.handle->start_session(nullptr, &s).release()) != refused || s != nullptr;
        }
        EXPECT_EQ(answered_otherwise, 0);
        EXPECT_EQ(g_queries.load(), queries) << "a start within the pause called the disk";
        EXPECT_EQ(lines.count_lines(tried), 1);
        // The pause over, each start tries once more.
        bp::LocalStore::set_reopen_pause(0);
        for (int i = 0; i < 3; i++) {
            std::unique_ptr<bp::StoreSession> s;
            EXPECT_NE(text_of(p.handle->start_session(nullptr, &s).release()), "");
        }
        EXPECT_EQ(lines.count_lines(tried), 4);
        EXPECT_GT(g_queries.load(), queries);

        // The disk answers again; the pause is not over.
        bp::LocalStore::set_reopen_pause(3600 * 1000);
        g_failing = false;
        queries = g_queries.load();
        bp_settings_array_t *update = bp_settings_array_create();
        std::unique_ptr<bp::PoolHandle> another;
        struct Use {
            const char *name;
            std::string answer;
        };
        const std::string again = text_of(p.handle->start_session(nullptr, &p.session).release());
        const Use uses[] = {
            {"session start", again},
            {"handle check", text_of(p.handle->check_open(nullptr).release())},
            {"settings update", text_of(p.handle->apply_settings(nullptr, update, false).release())},
            {"remote settings update", text_of(logged->apply_settings(log, update, true).release())},
            {"open", text_of(p.store->open(p.pool.c_str(), BP_RECOVER_BACKGROUND, nullptr, &another).release())},
        };
        bp_settings_array_destroy(update);
        for (const Use &u : uses) {
            SCOPED_TRACE(u.name);
            EXPECT_NE(u.answer.find("is not open"), std::string::npos) << u.answer;
            EXPECT_NE(u.answer.find(cause), std::string::npos) << u.answer;
            EXPECT_NE(u.answer.find(" failed; next try at "), std::string::npos) << u.answer;
        }
        EXPECT_EQ(p.session, nullptr);
        EXPECT_EQ(another, nullptr);
        EXPECT_EQ(g_queries.load(), queries);
        EXPECT_TRUE(bp::LocalStore::fenced(p.pool.c_str()));
        ASSERT_NE(p.handle->settings(), nullptr);
        EXPECT_EQ(bp_settings_get_tag_width(p.handle->settings()), width);
        EXPECT_EQ(bp_settings_get_tag_width(logged->settings()), width);

        bp::LocalStore::set_reopen_pause(0);
        ASSERT_EQ(text_of(p.handle->start_session(nullptr, &p.session).release()), "");
        EXPECT_FALSE(bp::LocalStore::fenced(p.pool.c_str()));
        EXPECT_EQ(lines.count_lines("was opened again from the disk"), 1);
        const std::string next = bytes_of(200000, 12);
        std::string next_tag;
        EXPECT_EQ(store_blob(p.session.get(), next, &next_tag), "");
        p.commit();
        EXPECT_EQ(restore_blob(p.session.get(), first_tag), first);
        EXPECT_EQ(restore_blob(p.session.get(), next_tag), next);
        ASSERT_TRUE(bp_blockpool_fence_record(p.pool.c_str(), &record));
        EXPECT_TRUE(record.reopened);
        EXPECT_EQ(record.next_try_time, 0u);
        EXPECT_EQ(text_of(logged->close(log).release()), "");
        EXPECT_EQ(test_capture::reports().size(), 0u);
    }
}

}  // namespace
