// Tests of local engine handles, session handles and transactions on a
// Blockpool on disk: connect, open and close through the handle; the
// operation bracket over the pool's access object; the commit order of
// read-only and writing transactions (cluster view, session journal,
// cluster table, BLOB tree when ReplicateDeferBlobTreeFlush is 1, states
// and statistics); the flush transaction in an operation of its own; a
// session handle destroyed in operation.
#include "blockpool/engine/bp_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/rope.h"

namespace {

using bp_admin_test::take;

// Log of hook calls in the order they ran. It is global because the hooks are plain function
// pointers that cannot capture a fixture, so it outlives each test and has to be cleared before a
// sequence is compared.
std::vector<std::string> g_events;

// The cluster store as a transaction and the pool's close see it.
const bp_transaction_cluster_hooks kViewHooks = {
    nullptr,
    [](bp_blockpool_t *, ml_log *, bp_session_journal_t *, void **view) -> ml_error_stack * {
        *view = &g_events;
        // The view only has to be a valid non-NULL pointer. The flush and destroy hooks ignore it,
        // so the address of the log serves.
        g_events.push_back("view create");
        return nullptr;
    },
    [](void *, ml_log *) -> ml_error_stack * {
        g_events.push_back("view flush");
        return nullptr;
    },
    [](void *, ml_log *) -> ml_error_stack * {
        g_events.push_back("view destroy");
        return nullptr;
    },
};

// Serves both components below. The recorded number is the flush type passed in, and it is all
// that tells the two apart in the expected lists.
ml_error_stack *record_flush(bp_blockpool_t *, void *, uint32_t type, bool, ml_log *) {
    g_events.push_back("flush " + std::to_string(type));
    return nullptr;
}
const bp_blockpool_component kCluster = {"cluster", nullptr, nullptr, record_flush, nullptr};
const bp_blockpool_component kBlobTree = {"blob", nullptr, nullptr, record_flush, nullptr};

class LocalHandle : public bp_admin_test::AdminTest {
protected:
    // The hooks and components are installed process-wide, so they have to be in place before a
    // test creates or opens its pool. Clearing the log drops entries left by the previous test.
    void SetUp() override {
        AdminTest::SetUp();
        g_events.clear();
        bp_transaction_set_cluster_hooks(&kViewHooks);
        bp_blockpool_set_component(BP_COMPONENT_CLUSTER_CACHE, &kCluster);
        bp_blockpool_set_component(BP_COMPONENT_BLOB_TREE, &kBlobTree);
        pool_dir = dir + "pool";
    }
    // Closes whatever handle the test left behind; a test that destroyed its own must have set the
    // member to nullptr. The hooks are taken out only after the close, because closing can still
    // call them.
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(take(bp_handle_close(handle, true, nullptr, log)), "");
            bp_handle_destroy(handle);
        }
        bp_transaction_set_cluster_hooks(nullptr);
        bp_blockpool_set_component(BP_COMPONENT_CLUSTER_CACHE, nullptr);
        bp_blockpool_set_component(BP_COMPONENT_BLOB_TREE, nullptr);
        AdminTest::TearDown();
    }
    // Creates the pool on disk, then connects and opens it through a new handle, replacing the
    // fixture's member. An ASSERT failing in here leaves only this helper, so the test body would
    // still go on. The log is cleared last, so that events of creating and opening do not count in
    // the test.
    void create_and_open(int64_t defer_blob_tree_flush = 0) {
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH, defer_blob_tree_flush);
        ASSERT_EQ(take(bp_handle_create_blockpool(pool_dir.c_str(), settings, log)), "");
        bp_settings_destroy(settings);
        handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_LOCAL;
        rope_set_cstr(info->root_directory, pool_dir.c_str());
        ASSERT_EQ(take(bp_handle_connect(handle, info)), "");
        bp_connect_info_destroy(info);
        EXPECT_EQ(bp_handle_get_settings(handle), nullptr);  // not open yet
        ASSERT_EQ(take(bp_handle_open(handle, BP_RECOVERY_BACKGROUND, nullptr, log)), "");
        EXPECT_NE(bp_handle_get_settings(handle), nullptr);
        EXPECT_EQ(bp_blockpool_get_recovery_mode(bp_handle_get_blockpool(handle)), BP_RECOVERY_BACKGROUND);
        g_events.clear();
    }
    // The caller owns the result and destroys it before the pool is closed. A failed create is
    // recorded as a test failure and gives nullptr.
    bp_session_handle_t *session() {
        bp_session_handle_t *s = nullptr;
        EXPECT_EQ(take(bp_session_handle_create(handle, log, &s)), "");
        return s;
    }

    std::string pool_dir;
    bp_handle_t *handle = nullptr;
};

TEST_F(LocalHandle, OperationsAreBracketedByTheAccessObject) {
    create_and_open();
    bp_session_handle_t *a = session();
    bp_session_handle_t *b = session();
    EXPECT_EQ(bp_session_handle_get_type(a), BP_SESSION_HANDLE_TYPE_LOCAL);
    EXPECT_EQ(take(bp_session_handle_start_operation(a, log, BP_ACCESS_EXCLUSIVE, 0, 0)), "");
    int32_t code = 0;
    // A second start in the same session is refused even for a weaker mode, and with a session
    // error, not a busy one: the session's own state decides, not the lock. In the expected text
    // each message of the stack ends with a bar.
    EXPECT_EQ(take(bp_session_handle_start_operation(a, log, BP_ACCESS_SHARED_READ, 0, 0), &code),
              "Already in operation.|");
    EXPECT_EQ(code, BP_ERROR_SESSION);
    // The other session tries once and is refused while the exclusive runs.
    take(bp_session_handle_start_operation(b, log, BP_ACCESS_SHARED_READ, 0, 1), &code);
    EXPECT_EQ(code, BP_ERROR_BUSY);
    // A refused start must leave the session outside any operation, or its next start would fail
    // with "Already in operation.".
    EXPECT_FALSE(bp_session_handle_in_operation(b));
    bp_session_handle_finish_operation(a);
    // The same request that was busy a moment ago now succeeds, which shows that finishing
    // released the exclusive access.
    EXPECT_EQ(take(bp_session_handle_start_operation(b, log, BP_ACCESS_SHARED_READ, 0, 1)), "");
    bp_session_handle_finish_operation(b);
    // Statistics reach the pool.
    bp_session_handle_add_statistics(a, log, BP_STAT_INPUT_BYTES, 7);
    EXPECT_EQ(bp_statistics_get(bp_blockpool_get_statistics(bp_handle_get_blockpool(handle)), BP_STAT_INPUT_BYTES),
              7);
    EXPECT_EQ(take(bp_session_handle_destroy(a, log)), "");
    EXPECT_EQ(take(bp_session_handle_destroy(b, log)), "");
}

// Each case gives the defer setting, the access mode of one operation and the events its commit
// must log. Reading logs nothing. Shared writing flushes the view, then type 16. With deferral set
// to 1, a flush of type 1 comes in between.
TEST_F(LocalHandle, CommitOrderOfReadingAndWritingTransactions) {
    struct Case {
        int64_t defer;
        uint32_t mode;
        std::vector<std::string> commit;
    };
    for (const Case &c : std::vector<Case>{
             {0, BP_ACCESS_SHARED_READ, {}},
             {0, BP_ACCESS_SHARED_WRITE, {"view flush", "flush 16"}},
             {1, BP_ACCESS_EXCLUSIVE_WRITE, {"view flush", "flush 1", "flush 16"}},
         }) {
        SCOPED_TRACE(c.mode);
        create_and_open(c.defer);
        bp_session_handle_t *s = session();
        EXPECT_EQ(g_events, std::vector<std::string>{"view create"});
        g_events.clear();
        // The operation is already finished when the commit runs, so the transaction has to
        // remember from the mode alone that it may have written.
        ASSERT_EQ(take(bp_session_handle_start_operation(s, log, c.mode, 0, 0)), "");
        bp_session_handle_finish_operation(s);
        // States and statistics are written at every commit.
        unlink((pool_dir + "/admin/statistics.dat").c_str());
        EXPECT_EQ(take(bp_transaction_commit(bp_session_handle_get_transaction(s), log)), "");
        EXPECT_EQ(g_events, c.commit);
        struct stat st {};
        // The file was unlinked just before the commit, so finding it shows that the commit wrote
        // it again. This holds for the reading case too, which flushes nothing.
        EXPECT_EQ(stat((pool_dir + "/admin/statistics.dat").c_str(), &st), 0);
        g_events.clear();
        EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
        // Destroying the session runs the commit sequence once more and then drops the view. For
        // the shared write case that is "view flush", "flush 16", "view destroy"; for the reading
        // case only "view destroy".
        std::vector<std::string> finish = c.commit;
        finish.push_back("view destroy");
        EXPECT_EQ(g_events, finish);
        EXPECT_EQ(take(bp_handle_close(handle, true, nullptr, log)), "");
        bp_handle_destroy(handle);
        // Resetting the member keeps TearDown from closing a destroyed handle when the last case
        // ends. Removing the directory lets the next case create its pool at the same path.
        handle = nullptr;
        ASSERT_EQ(system(("rm -rf '" + pool_dir + "'").c_str()), 0);
    }
}

TEST_F(LocalHandle, FlushTransactionRunsInAnOperationOfItsOwn) {
    create_and_open();
    bp_session_handle_t *s = session();
    bp_transaction_t *t = bp_session_handle_get_transaction(s);
    // Drops the "view create" entry logged by making the session.
    g_events.clear();
    EXPECT_EQ(take(bp_flush_transaction(t, BP_FLUSH_CLUSTER_TABLE | BP_FLUSH_BLOB_TREE, false, log)), "");
    EXPECT_EQ(g_events, (std::vector<std::string>{"flush 1", "flush 16"}));
    // The flush opened and closed an operation of its own, so the session is idle again.
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    // A store running meanwhile does not block it; one in the same
    // transaction refuses it.
    bp_session_handle_t *store = session();
    ASSERT_EQ(take(bp_session_handle_start_operation(store, log, BP_ACCESS_SHARED_WRITE, 0, 0)), "");
    EXPECT_EQ(take(bp_flush_transaction(t, BP_FLUSH_CLUSTER_TABLE, false, log)), "");
    ASSERT_EQ(take(bp_session_handle_start_operation(s, log, BP_ACCESS_SHARED_READ, 0, 0)), "");
    int32_t code = 0;
    // The inner cause comes first and the flush adds its own line after it, while the code stays
    // that of the cause.
    EXPECT_EQ(take(bp_flush_transaction(t, BP_FLUSH_CLUSTER_TABLE, false, log), &code),
              "Already in operation.|Error flushing the Blockpool.|");
    EXPECT_EQ(code, BP_ERROR_SESSION);
    bp_session_handle_finish_operation(s);
    bp_session_handle_finish_operation(store);
    EXPECT_EQ(take(bp_session_handle_destroy(store, log)), "");
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
}

TEST_F(LocalHandle, DestroyedInOperationReleasesTheLock) {
    create_and_open();
    bp_session_handle_t *a = session();
    ASSERT_EQ(take(bp_session_handle_start_operation(a, log, BP_ACCESS_EXCLUSIVE, 0, 0)), "");
    // Destroying a busy session is no error to the caller; the event is only logged. The lock must
    // still be released, or the exclusive start of the second session below would be refused.
    EXPECT_EQ(take(bp_session_handle_destroy(a, log)), "");
    EXPECT_TRUE(logged("Transaction destroyed while still in operation."));
    bp_session_handle_t *b = session();
    EXPECT_EQ(take(bp_session_handle_start_operation(b, log, BP_ACCESS_EXCLUSIVE, 0, 1)), "");
    // This session is also still in its exclusive operation here, so the same path runs a second
    // time.
    EXPECT_EQ(take(bp_session_handle_destroy(b, log)), "");
}

TEST_F(LocalHandle, SessionsNeedAnOpenPoolAndCloseLeavesItReopenable) {
    handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    rope_set_cstr(info->root_directory, (dir + "absent").c_str());
    // Connecting to a directory that does not exist succeeds, because connect only makes the
    // Blockpool object and leaves the disk alone until the open. The failure appears first when a
    // session is requested.
    ASSERT_EQ(take(bp_handle_connect(handle, info)), "");
    bp_connect_info_destroy(info);
    bp_session_handle_t *s = nullptr;
    // Only the outer message is looked for, since the stack also carries the underlying cause.
    EXPECT_NE(take(bp_session_handle_create(handle, log, &s)).find("Error starting new transaction."),
              std::string::npos);
    EXPECT_EQ(s, nullptr);
    bp_handle_destroy(handle);
    handle = nullptr;
    create_and_open();
    EXPECT_EQ(take(bp_handle_close(handle, true, nullptr, log)), "");
    // The same handle is opened again after its close, without a new connect, and TearDown closes
    // it. The pool must not count as unclean, because the close before it was made with save set.
    EXPECT_EQ(take(bp_handle_open(handle, BP_RECOVERY_FOREGROUND, nullptr, log)), "");
    EXPECT_FALSE(bp_integrity_is_unclean(bp_blockpool_get_integrity(bp_handle_get_blockpool(handle))));
}

}  // namespace
