// A Blockpool server's pool on disk fenced by a failed sync during a
// backup, end to end through remote sessions: the failed store names the
// file, another store meanwhile is refused naming the fence, a restore of
// an earlier BLOB reads back whole; once no session uses the pool the next
// one opens it again from the disk (in place while another handle keeps the
// pool open, as the appliance's service does), its store succeeds, the
// server's log tells the fence and the reopen, and the report names both.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_trans_report_server.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "blockpool/store/maint/bp_report.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_maint_test::noise;
using bp_maint_test::Session;
using bp_test::text_of;

// While armed, the next sync of a cluster body file fails with EIO (its
// failure point) and is reported by path, as the file layers report a
// failed call. The kill hook, consulted at the body's write just before,
// tells the file.
std::atomic<bool> g_armed{false};
std::mutex g_mutex;
std::string g_failed;
thread_local std::string t_last_write;

int note_call(const char *operation, const char *path, uint64_t) {
    if (strcmp(operation, "write") == 0) t_last_write = path;
    return ML_DISK_KILL_GO_ON;
}

bool fail_body_sync(uint64_t *value, const char *name) {
    if (strcmp(name, "CLUSTER_BODY_SYNC") != 0) return false;
    bool armed = true;
    if (!g_armed.compare_exchange_strong(armed, false)) return false;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_failed = t_last_write;
    }
    ml_fence_failed(t_last_write.c_str(), "fdatasync", EIO);
    *value = EIO;
    return true;
}

// A store through session: "" or the error of its first failing step.
std::string try_store(Session &s, const std::vector<uint8_t> &data) {
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    bp_store_stream_handle_t *w = nullptr;
    std::string e =
        text_of(bp_handle_store_stream_create(s.session, s.log, &params, &flags, false, false, false, nullptr, &w));
    if (!e.empty()) return e;
    e = text_of(bp_handle_store_stream_write(w, s.log, data.data(), data.size(), true));
    std::vector<uint8_t> tag(bp_session_handle_get_tag_length(s.session));
    if (e.empty()) e = text_of(bp_handle_store_stream_finish(w, s.log, tag.data()));
    const std::string d = text_of(bp_handle_store_stream_destroy(w, s.log));
    return e.empty() ? d : e;
}

class PoolFence : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        // The huge-page counters a report reads are made on their first
        // reading and freed with the banks, after the leak check: made up
        // front, their bytes join the baseline.
        const uint64_t before = mb_bytes_allocated(mb_default_bank());
        (void)mb_hp_bytes_allocated();
        baseline_ += mb_bytes_allocated(mb_default_bank()) - before;
    }
};

// held: another handle of the process keeps the pool open throughout (as
// the appliance's Blockpool service does), so that the pool is opened again
// in place by the next session; else the last connection's close closes
// it and the next one opens it.
void fence_and_reopen(bool held) {
    bp_maint_test::DiskService::Options o;
    o.blobs = 2;
    o.install = [](bp_server_halves_t *h) {
        h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half;
        h->stream_blob = bp_trans_stream_blob_server_half;
        h->bnp4_server = bp_bnp4_server_hello;
    };
    bp_maint_test::DiskService service(o);
    bp::LocalStore store;
    std::unique_ptr<bp::PoolHandle> keeper;
    if (held) {
        ASSERT_EQ(text_of(store.open(service.remote_pool().c_str(), BP_RECOVER_BACKGROUND, nullptr, &keeper).release()),
                  "");
    }
    ml_disk_set_kill_hook(note_call);
    ml_failure_point_set_handler(fail_body_sync);

    // A restore's session holds the pool throughout the failure.
    Session reader;
    ASSERT_EQ(reader.open_remote(service.port()), "");
    Session backup;
    ASSERT_EQ(backup.open_remote(service.port()), "");
    g_armed = true;
    std::string failure = try_store(backup, noise(300000, 100));
    const std::string commit = backup.close();
    if (failure.empty()) failure = commit;
    ASSERT_FALSE(g_armed.load()) << "no cluster body was synced: " << failure << " / " << commit;
    std::string failed;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        failed = g_failed;
    }
    EXPECT_NE(failure.find(failed), std::string::npos) << failure;

    // Meanwhile another backup is refused naming the fence.
    Session other;
    ASSERT_EQ(other.open_remote(service.port()), "");
    const std::string refused = try_store(other, noise(100000, 101));
    EXPECT_NE(refused.find("is fenced after a failure"), std::string::npos) << refused;
    EXPECT_NE(refused.find(ml_fence_describe(failed.c_str(), "fdatasync", EIO)), std::string::npos) << refused;
    (void)other.close();
    // The restore reads an earlier BLOB whole.
    std::vector<uint8_t> back;
    EXPECT_EQ(bp_maint_test::retrieve_whole(reader.session, reader.log, service.tags()[0], &back), "");
    EXPECT_TRUE(back == noise(200000, 0));
    EXPECT_EQ(reader.close(), "");
    EXPECT_TRUE(service.logged("is fenced after a failure: " + ml_fence_describe(failed.c_str(), "fdatasync", EIO)));

    // No session uses the pool: the next one opens it again and stores.
    Session next;
    ASSERT_EQ(next.open_remote(service.port()), "");
    const std::vector<uint8_t> data = noise(150000, 102);
    const std::vector<uint8_t> tag = next.store(data);
    EXPECT_EQ(bp_maint_test::retrieve_whole(next.session, next.log, tag, &back), "");
    EXPECT_TRUE(back == data);
    EXPECT_EQ(bp_maint_test::retrieve_whole(next.session, next.log, service.tags()[1], &back), "");
    EXPECT_TRUE(back == noise(200000, 1));
    EXPECT_TRUE(service.logged("was opened again from the disk and takes changes again"));
    bp_report_t *report = bp_report_create();
    EXPECT_EQ(text_of(bp_handle_report(next.session, next.log, BP_REPORT_SUMMARY, report)), "");
    const std::string fences = bp_report_get_fences(report);
    bp_report_destroy(report);
    EXPECT_NE(fences.find(ml_fence_describe(failed.c_str(), "fdatasync", EIO)), std::string::npos) << fences;
    EXPECT_NE(fences.find("Opened again from the disk at"), std::string::npos) << fences;
    EXPECT_NE(fences.find(": succeeded."), std::string::npos) << fences;
    EXPECT_EQ(next.close(), "");
    ml_failure_point_set_handler(nullptr);
    ml_disk_set_kill_hook(nullptr);
    if (keeper != nullptr) EXPECT_EQ(text_of(keeper->close(nullptr).release()), "");
}

TEST_F(PoolFence, FailedSyncFencesUntilTheNextSessionReopensThePool) {
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by another handle" : "closed with the last connection");
        fence_and_reopen(held);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
