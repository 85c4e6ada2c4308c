// Compact transaction against the engine's server over a small Blockpool on
// disk on loopback (a deleted BLOB leaves clusters to compact), the same
// compaction on a local copy of the pool, and a hand-played server for the
// client's reading of status bytes.
#include "blockpool/engine/bp_trans_compact.h"

#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_maint_test::DiskService;
using bp_maint_test::Session;
using bp_maint_test::text_of;

void install(bp_server_halves_t *h) { h->by_id[BP_TRANS_COMPACT_ID] = bp_trans_compact_half; }

class CompactTrans : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void start(bool something_to_compact) {
        DiskService::Options o;
        o.install = install;
        o.blobs = 3;
        o.blob_bytes = 60000;
        o.settings = {{BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 1}};
        if (something_to_compact) {
            // The first two BLOBs lose their only reference; the delete
            // leaves their blocklets for a compaction.
            o.prepare = [](Session &s, const std::vector<std::vector<uint8_t>> &tags) {
                for (size_t i = 0; i < 2; ++i)
                    EXPECT_EQ(text_of(bp_session_handle_delete_blob(s.session, nullptr, tags[i].data(), 0, true,
                                                                    false, nullptr)),
                              "");
            };
        }
        service_ = new DiskService(o);
        ASSERT_EQ(local_.open_local(service_->local_pool()), "");
        ASSERT_EQ(remote_.open_remote(service_->port()), "");
    }
    void TearDown() override {
        local_.close();
        remote_.close();
        delete service_;
        BankTest::TearDown();
    }
    transact_t *wire() { return bp_client_get_transaction(bp_handle_get_client(remote_.handle)); }
    // Polls until the server pauses (or ends the transaction).
    std::string wait_paused(bp_trans_compact_t *c) {
        std::string e;
        bool running = true;
        if (!test_wait::until(
                [&] {
                    running = true;
                    e = text_of(bp_trans_compact_poll_status(c, &running));
                    return !e.empty() || !running;
                },
                "the server to pause"))
            return "still running";
        return e;
    }
    DiskService *service_ = nullptr;
    Session local_, remote_;
};

TEST_F(CompactTrans, NothingToCompactStartsThenPausesAndStatisticsChangeNothing) {
    start(false);
    bp_trans_compact_t *c = nullptr;
    ASSERT_EQ(text_of(bp_trans_compact_open(wire(), 1, &c)), "");
    // 'T' while paused: all zero, still paused.
    bp_compact_stat stat{1, 1, 1};
    ASSERT_EQ(text_of(bp_trans_compact_get_stat(c, &stat)), "");
    EXPECT_EQ(stat.clusters_compacted, 0u);
    EXPECT_EQ(stat.clusters_remaining, 0u);
    EXPECT_EQ(stat.bytes_reclaimed, 0u);
    EXPECT_EQ(c->status, 'P');
    // 'S' is answered with 'S'; the first step finds nothing and the server
    // says 'P' by itself.
    ASSERT_EQ(text_of(bp_trans_compact_start(c)), "");
    EXPECT_EQ(c->status, 'P') << "the answer is read by the next poll";
    bool running = false;
    ASSERT_EQ(text_of(bp_trans_compact_poll_status(c, &running)), "");
    EXPECT_EQ(wait_paused(c), "");
    EXPECT_EQ(c->status, 'P');
    EXPECT_FALSE(bp_trans_compact_is_closed(c));
    EXPECT_EQ(text_of(bp_trans_compact_close(c)), "");
    bp_trans_compact_destroy(c);
    // The session goes on.
    bool cancelled = true;
    EXPECT_EQ(text_of(bp_handle_compact(remote_.session, nullptr, &cancelled, nullptr)), "");
    EXPECT_FALSE(cancelled);
}

TEST_F(CompactTrans, LocalAndRemoteCompactionsOfCopiesAgree) {
    start(true);
    bp_compact_stat l{}, r{};
    bool lc = true, rc = true;
    ASSERT_EQ(text_of(bp_handle_compact(local_.session, nullptr, &lc, &l)), "");
    ASSERT_EQ(text_of(bp_handle_compact(remote_.session, nullptr, &rc, &r)), "");
    EXPECT_FALSE(lc);
    EXPECT_FALSE(rc);
    EXPECT_GT(l.clusters_compacted, 0u);
    EXPECT_GT(l.bytes_reclaimed, 0u);
    EXPECT_EQ(l.clusters_compacted, r.clusters_compacted);
    EXPECT_EQ(l.bytes_reclaimed, r.bytes_reclaimed);
    EXPECT_EQ(r.clusters_remaining, 0u);
    // A second run finds nothing left.
    ASSERT_EQ(text_of(bp_handle_compact(remote_.session, nullptr, &rc, &r)), "");
    EXPECT_EQ(r.clusters_compacted, 0u);
}

TEST_F(CompactTrans, ClientEndOrLossMidRunReleasesTheCompaction) {
    start(true);
    // The client ends the transaction right after starting: the server stops
    // after its batch and answers no error.
    bp_trans_compact_t *c = nullptr;
    ASSERT_EQ(text_of(bp_trans_compact_open(wire(), 0, &c)), "");
    ASSERT_EQ(text_of(bp_trans_compact_start(c)), "");
    EXPECT_EQ(text_of(bp_trans_compact_close(c)), "");
    bp_trans_compact_destroy(c);
    // The client's connection goes away mid-run: the server lets go of the
    // compaction, so a new session may compact at once (no 10019).
    ASSERT_EQ(text_of(bp_trans_compact_open(wire(), 0, &c)), "");
    ASSERT_EQ(text_of(bp_trans_compact_start(c)), "");
    c->closed = 1;
    bp_trans_compact_destroy(c);
    text_of(bp_handle_abort(remote_.handle));
    remote_.close();
    std::string e = "not tried";
    bool cancelled = true;
    // Busy until the server has ended the first run.
    test_wait::until(
        [&] {
            Session again;
            EXPECT_EQ(again.open_remote(service_->port()), "");
            bp_compact_stat stat{};
            ml_error_stack *x = bp_handle_compact(again.session, nullptr, &cancelled, &stat);
            const int32_t code = x != nullptr ? ml_error_stack_code(x) : 0;
            e = text_of(x);
            return code != BP_ERROR_BUSY;
        },
        "the server to end the first run");
    EXPECT_EQ(e, "");
    EXPECT_FALSE(cancelled);
}

TEST_F(CompactTrans, UnknownControlCodeEndsTheServiceWithItsError) {
    start(false);
    transact_t *t = wire();
    bp_trans_compact_t *c = nullptr;
    ASSERT_EQ(text_of(bp_trans_compact_open(t, 0, &c)), "");
    ASSERT_EQ(text_of(tr_write(t, 2, "Z", 1)), "");
    ASSERT_EQ(text_of(tr_flush(t, 2)), "");
    std::string e;
    test_wait::until(
        [&] {
            if (bp_trans_compact_is_closed(c)) return true;
            bool running = false;
            e = text_of(bp_trans_compact_poll_status(c, &running));
            return false;
        },
        "the server to end the service");
    EXPECT_TRUE(bp_trans_compact_is_closed(c));
    EXPECT_NE(e.find("Server received unknown control code 90."), std::string::npos) << e;
    bp_trans_compact_destroy(c);
    bool cancelled = true;
    EXPECT_EQ(text_of(bp_handle_compact(remote_.session, nullptr, &cancelled, nullptr)), "");
}

TEST_F(CompactTrans, PausedServerUsesNoCore) {
    start(false);
    bp_trans_compact_t *c = nullptr;
    ASSERT_EQ(text_of(bp_trans_compact_open(wire(), 0, &c)), "");
    bp_compact_stat stat{};
    ASSERT_EQ(text_of(bp_trans_compact_get_stat(c, &stat)), "");  // the service runs, paused
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &after);
    auto us = [](const rusage &u) {
        return int64_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    // Polling without waiting would cost the whole second.
    EXPECT_LT(us(after) - us(before), 250000);
    EXPECT_EQ(text_of(bp_trans_compact_close(c)), "");
    bp_trans_compact_destroy(c);
}

class CompactClient : public test_capture::BankTest {};

TEST_F(CompactClient, UnknownStatusByteEndsThePoll) {
    bp_test::TransactPair pair;
    std::thread server([&] {
        transact_t *t = pair.server;
        EXPECT_EQ(text_of(tr_wait_eoc(t, 0)), "");
        while (tr_available(t, 2) == 0 && text_of(tr_receive(t)).empty()) {
        }
        uint8_t b = 0;
        EXPECT_EQ(tr_read(t, 2, &b, 1), 1u);
        EXPECT_EQ(text_of(tr_write(t, 0, "X", 1)), "");
        EXPECT_EQ(text_of(tr_flush(t, 0)), "");
        EXPECT_EQ(text_of(tr_wait_eot(t)), "");
        EXPECT_EQ(text_of(tr_send_eot(t)), "");
        EXPECT_EQ(text_of(tr_next(t)), "");
    });
    bp_trans_compact_t *c = nullptr;
    ASSERT_EQ(text_of(bp_trans_compact_open(pair.client, 0, &c)), "");
    EXPECT_EQ(text_of(bp_trans_compact_start(c)), "");
    bool running = true;
    ml_error_stack *e = bp_trans_compact_poll_status(c, &running);
    const int32_t code = e != nullptr ? ml_error_stack_code(e) : 0;
    const std::string text = text_of(e);
    EXPECT_EQ(code, -1);
    EXPECT_NE(text.find("Client received unknown status code 88."), std::string::npos) << text;
    EXPECT_FALSE(running);
    EXPECT_TRUE(bp_trans_compact_is_closed(c));
    bp_trans_compact_destroy(c);
    server.join();
}

}  // namespace
