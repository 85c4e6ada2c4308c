// Verify transactions against the engine's server over a small Blockpool on
// disk on loopback: the handle operations give the same results on a local
// session (a copy of the pool) and a remote one; requests the server must
// refuse (a bad action, cluster 0, a short tag, a cluster list longer than
// the pool can name) leave the server serving; a Verify2 cancelled by the
// client still answers its status; without feature 6 the client falls back
// to Verify and says what it ignores.
#include "blockpool/engine/bp_trans_verify.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_maint_test::DiskService;
using bp_maint_test::Session;
using bp_maint_test::text_of;

// Delay of every half, so that a client's cancel byte is on the wire
// before the server starts watching for it.
std::atomic<int> g_delay_ms{0};

// Wires the halves these tests talk to into the server's table, the compact half among them for
// the store test at the end. The service gets this function through its options, before a client
// connects.
void install(bp_server_halves_t *h) {
    h->by_id[BP_TRANS_VERIFY_ID] = bp_trans_verify_half;
    h->by_id[BP_TRANS_VERIFY2_ID] = bp_trans_verify2_half;
    h->by_id[BP_TRANS_VERIFY_BLOB_ID] = bp_trans_verify_blob_half;
    h->by_id[BP_TRANS_VERIFY_CLUSTER_ID] = bp_trans_verify_cluster_half;
    h->by_id[BP_TRANS_COMPACT_ID] = bp_trans_compact_half;
    h->stream_blob = bp_trans_stream_blob_server_half;
    // The hook takes no captures and reads the global delay at each half, so a test can change the
    // delay while the service is running. The global is atomic because the test writes it while
    // the server may be reading it.
    h->before_half = [](void *, uint32_t) {
        if (int ms = g_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
}

struct Result {
    int32_t code = 0;
    int32_t status = -1;
    bool valid = false;
    std::string text;
};

// The error code is taken before the stack goes to text_of, an order kept throughout these tests.
// A null stack means success and gives code 0. Callers without a BLOB leave valid at false, which
// is why the verify and cluster rows of the table below expect false there.
Result result_of(ml_error_stack *e, int32_t status, bool valid = false) {
    Result r;
    r.code = e != nullptr ? ml_error_stack_code(e) : 0;
    r.text = text_of(e);
    r.status = status;
    r.valid = valid;
    return r;
}

class VerifyTrans : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        // The delay is a global and outlives a test, so it is cleared before the service starts
        // and its first halves run without waiting.
        g_delay_ms = 0;
        DiskService::Options o;
        o.install = install;
        o.blobs = 3;
        o.blob_bytes = 60000;
        service_ = new DiskService(o);
        // A failed ASSERT here skips the test body, but TearDown still runs. The service is
        // therefore already stored in service_ when the sessions are opened.
        ASSERT_EQ(local_.open_local(service_->local_pool()), "");
        ASSERT_EQ(remote_.open_remote(service_->port()), "");
    }
    void TearDown() override {
        // Both sessions are closed before the service they use is deleted. Only the local close is
        // checked, as the remote connection may already have been dropped by a refusal.
        EXPECT_EQ(local_.close(), "");
        remote_.close();
        delete service_;
        BankTest::TearDown();
    }
    // Looks the transaction up afresh on each call. A pointer kept from before reconnect() belongs
    // to the closed session and must not be used again.
    transact_t *wire() { return bp_client_get_transaction(bp_handle_get_client(remote_.handle)); }
    // A new remote session after the server dropped the last one.
    void reconnect() {
        remote_.close();
        ASSERT_EQ(remote_.open_remote(service_->port()), "");
    }
    DiskService *service_ = nullptr;
    Session local_, remote_;
};

TEST_F(VerifyTrans, HandleOperationsAgreeOnLocalAndRemoteSessions) {
    const std::vector<uint8_t> tag = service_->tags()[0];
    std::vector<uint8_t> absent = tag;
    // Flipping the first byte gives a tag of the right length that differs from the stored one, so
    // the request passes the length check and fails in the lookup. The short tag below fails on
    // its length instead.
    absent[0] ^= 0xFF;
    const std::vector<uint8_t> short_tag(tag.begin(), tag.end() - 1);
    struct Case {
        const char *name;
        std::function<Result(bp_session_handle_t *)> run;
        int32_t code;
        int32_t status;
        bool valid;
    };
    // Each factory returns a closure that holds its arguments by value, because they are gone by
    // the time the table runs it. The same closure then runs on both sessions.
    auto verify = [](uint32_t actions) {
        return [actions](bp_session_handle_t *s) {
            int32_t status = -1;
            ml_error_stack *e = bp_handle_verify(s, nullptr, actions, false, nullptr, 0, &status);
            return result_of(e, status);
        };
    };
    auto blob = [](std::vector<uint8_t> t) {
        return [t](bp_session_handle_t *s) {
            // Starts at true, the opposite of what the absent and short tags expect, so those rows
            // also show that the call clears the flag when it fails.
            bool valid = true;
            ml_error_stack *e = bp_handle_verify_blob(s, nullptr, t.data(), t.size(), &valid);
            return result_of(e, 0, valid);
        };
    };
    auto cluster = [](uint32_t action, uint32_t number, bool wait) {
        return [=](bp_session_handle_t *s) {
            int32_t status = -1;
            ml_error_stack *e = bp_handle_verify_cluster(s, nullptr, action, number, wait, &status);
            return result_of(e, status);
        };
    };
    // The expected values hold for both sessions. 0x14000 is 0x10000 together with 0x4000; the
    // second bit alone is the accepted start of the next row, so it is the pair that is refused.
    // BLOB rows have no status of their own and carry the 0 that their closure passes.
    const Case cases[] = {
        {"no actions", verify(0), 0, BP_VERIFY_STATUS_OK, false},
        {"depth Full", verify(BP_VERIFY_DEPTH_FULL), 0, BP_VERIFY_STATUS_OK, false},
        {"fast clusters and BLOB data", verify(0x480), 0, BP_VERIFY_STATUS_OK, false},
        {"start and resume of RCVOL", verify(0x14000), BP_ERROR_INVALID_ARGUMENT, BP_VERIFY_STATUS_ERROR, false},
        {"RCVOL start", verify(0x4000), 0, BP_VERIFY_STATUS_OK, false},
        {"stored BLOB", blob(tag), 0, 0, true},
        {"absent BLOB", blob(absent), BP_ERROR_BLOB_NOT_FOUND, 0, false},
        {"tag one byte short", blob(short_tag), BP_ERROR_TAG_LENGTH, 0, false},
        {"cluster 1, waiting", cluster(0x1000, 1, true), 0, BP_VERIFY_STATUS_OK, false},
        {"cluster 1 fast, queued", cluster(0x2000, 1, false), 0, BP_VERIFY_STATUS_REQUESTED, false},
        {"cluster 0", cluster(0x1000, 0, true), BP_ERROR_INVALID_ARGUMENT, BP_VERIFY_STATUS_ERROR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The two runs work on separate pools, so what the local run changes cannot alter the
        // remote result.
        const Result l = c.run(local_.session), r = c.run(remote_.session);
        EXPECT_EQ(l.code, c.code) << l.text;
        EXPECT_EQ(r.code, c.code) << r.text;
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(l.valid, c.valid);
        EXPECT_EQ(r.valid, c.valid);
        // The remote error is the server's own.
        if (c.code != 0) {
            // Compares the texts from their first colon on, since what stands before it may differ
            // between the sessions. Both texts must hold a colon, because substr throws when find
            // returns npos.
            EXPECT_EQ(l.text.substr(l.text.find(':')), r.text.substr(r.text.find(':')));
        }
    }
    // The online reference-count run went through to its end on both pools.
    EXPECT_EQ(bp_states_get(bp_handle_get_blockpool(local_.handle)->states, BP_STATES_RCVOL_PHASE),
              BP_RCVOL_PHASE_IDLE);
}

TEST_F(VerifyTrans, RefusedRequestsLeaveTheServerServing) {
    transact_t *t = wire();
    // Verify with nothing on channel 2 verifies nothing and says "OK".
    ASSERT_EQ(text_of(tr_write_string_eoc(t, 0, "Verify")), "");
    ASSERT_EQ(text_of(tr_send_eot(t)), "");
    // The answer is read only after both sides have ended their sending: first the error on
    // channels 0 and 1, then the status word on channel 2.
    ASSERT_EQ(text_of(tr_wait_eot(t)), "");
    EXPECT_EQ(text_of(bp_trans_receive_error(t, 0, 1)), "");
    char word[8] = {};
    // The buffer starts zeroed and is longer than the answer, so the two bytes read are followed
    // by a terminator for the string comparison.
    EXPECT_EQ(tr_read(t, 2, word, sizeof word), 2u);
    EXPECT_STREQ(word, "OK");
    // Ends this transaction so that the next one can start on the same connection.
    ASSERT_EQ(text_of(tr_next(t)), "");

    // Refusals without a reply: the client reads no error code.
    struct Case {
        const char *name;
        uint32_t action;
        // True for a request written channel by channel. The client function takes the wait word
        // as a bool and so cannot send an unknown one.
        bool raw;
        const char *log;
    };
    const Case cases[] = {
        {"action 0x41", 0x41, false, "Invalid verify action value."},
        {"action 0x1000 with an unknown wait word", 0x1000, true, "Invalid wait verify value."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t status = -1;
        ml_error_stack *e = nullptr;
        if (!c.raw) {
            e = bp_trans_verify_cluster_client(wire(), c.action, 1, true, &status);
        } else {
            t = wire();
            tr_write_string_eoc(t, 0, "VerifyCluster");
            // The decimal form of 0x1000, the action of this row. The action is valid here, which
            // leaves the wait word as the only thing to refuse.
            tr_write_string_eoc(t, 2, "4096");
            tr_write_string_eoc(t, 1, "1");
            tr_write_string_eoc(t, 3, "Maybe");
            e = tr_send_eot(t);
            // Each step runs only if the one before it succeeded, so e keeps the first error of
            // the exchange.
            if (e == nullptr) e = tr_wait_eot(t);
            if (e == nullptr) e = bp_trans_receive_error(t, 0, 1);
        }
        int32_t code = e != nullptr ? ml_error_stack_code(e) : 0;
        const std::string text = text_of(e);
        EXPECT_EQ(code, BP_ERROR_NETWORK) << text;
        EXPECT_NE(text.find("Malformed error code returned by server."), std::string::npos) << text;
        if (!c.raw) {
            // Only the client function writes a status. In the raw case it still has its starting
            // value of -1.
            EXPECT_EQ(status, BP_VERIFY_STATUS_ERROR);
        }
        // The server writes its log on its own time, possibly after the client has seen its error,
        // so the line is waited for.
        EXPECT_TRUE(test_wait::until([&] { return service_->logged(c.log); }, "the server's log line"));
        reconnect();
        int32_t ok = -1;
        // A verify without actions on a fresh session shows that the refusal ended one connection
        // and not the service.
        EXPECT_EQ(text_of(bp_handle_verify(remote_.session, nullptr, 0, false, nullptr, 0, &ok)), "");
        EXPECT_EQ(ok, BP_VERIFY_STATUS_OK);
    }
}

TEST_F(VerifyTrans, Verify2RefusesAClusterListLongerThanThePoolCanName) {
    // A few clusters allow 11 bytes each plus 11; this list is far longer.
    std::string list;
    while (list.size() < 4000) list += "1,";
    // The closing number avoids a trailing comma, which the parser would refuse for another
    // reason. The list is 2000 pairs of two bytes plus this one, 4001 bytes in all. At 11 bytes a
    // cluster plus 11, a pool would need 363 clusters to allow it.
    list += "1";
    transact_t *t = wire();
    tr_write_string_eoc(t, 0, "Verify2");
    tr_write_string_eoc(t, 3, "No");
    tr_write_string_eoc(t, 4, list.c_str());
    ASSERT_EQ(text_of(tr_write_string_eoc(t, 1, "32")), "");
    // Waits for the server to finish the status channel before ending the client's side, so the
    // request is still open while the server answers.
    ASSERT_EQ(text_of(tr_wait_eoc(t, 2)), "");
    ASSERT_EQ(text_of(tr_send_eot(t)), "");
    ASSERT_EQ(text_of(tr_wait_eot(t)), "");
    // Unlike the refused VerifyCluster requests, this one brings a proper reply: no error on the
    // error channels and the word "Error" as the status.
    EXPECT_EQ(text_of(bp_trans_receive_error(t, 0, 1)), "");
    char word[8] = {};
    EXPECT_EQ(tr_read(t, 2, word, sizeof word), 5u);
    EXPECT_STREQ(word, "Error");
    // Checked at once, without polling, so the test relies on the server logging the line before
    // its answer is complete.
    EXPECT_TRUE(service_->logged("Invalid cluster list value."));
    reconnect();
    // A list within the bound reaches the verify, which checks the numbers.
    const uint32_t clusters[] = {1};
    int32_t status = -1;
    // 0x20 is the 32 of the refused request, so the list is what makes the difference.
    EXPECT_EQ(text_of(bp_handle_verify(remote_.session, nullptr, 0x20, false, clusters, 1, &status)), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
}

TEST_F(VerifyTrans, Verify2CancelledByTheClientStillAnswersItsStatus) {
    // The server starts the half only after the client's cancel byte left:
    // the client sends it after one poll (250 ms), the server waits ten
    // times that.
    g_delay_ms = int(10 * BP_TRANS_VERIFY2_POLL_US / 1000);
    // Already set before the call, so the client finds the cancel at its first poll.
    volatile uint8_t cancel = 1;
    volatile uint8_t *before = ms_get_thread_cancel_flag();
    ms_set_thread_cancel_flag(&cancel);
    int32_t status = -1;
    ml_error_stack *e = bp_trans_verify2_client(wire(), BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &status);
    // The thread's flag points at a local variable, so the earlier one is put back right after the
    // call and before any check.
    ms_set_thread_cancel_flag(before);
    // Without this the verify at the end would also wait out the delay before its half.
    g_delay_ms = 0;
    const int32_t code = e != nullptr ? ml_error_stack_code(e) : 0;
    const std::string text = text_of(e);
    EXPECT_EQ(code, BP_ERROR_CANCELLED) << text;
    EXPECT_EQ(status, BP_VERIFY_STATUS_ERROR);
    // The session goes on.
    EXPECT_EQ(text_of(bp_handle_verify(remote_.session, nullptr, 0, false, nullptr, 0, &status)), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
}

// The feature bit is cleared only in the client's own record of the server. The server still has
// its Verify2 half, so the test covers the client's choice and not a server's refusal.
TEST_F(VerifyTrans, WithoutFeature6TheClientFallsBackAndSaysWhatItIgnores) {
    // The server as one that does not announce Verify2.
    bp_client_get_server_features(bp_handle_get_client(remote_.handle))->bits &= ~(1u << BP_SERVER_FEATURES_VERIFY2);
    std::vector<std::string> lines;
    ml_log *log = ml_log_create(nullptr, "client", nullptr);
    ml_log_set_callback(
        log,
        [](void *c, uint32_t, const char *, const char *, const char *, const char *, int, const char *m) {
            // The callback has no captures, so the list of lines comes in as its context pointer.
            // The list has to outlive the log.
            static_cast<std::vector<std::string> *>(c)->push_back(m);
        },
        &lines);
    const uint32_t clusters[] = {1};
    int32_t status = -1;
    // Asks for both things that plain Verify cannot carry, the skip flag and a cluster list. Each
    // should cost one log line, while the verify itself still succeeds.
    EXPECT_EQ(text_of(bp_handle_verify(remote_.session, log, 0x20, true, clusters, 1, &status)), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    ml_log_destroy(log);
    const std::vector<std::string> expected = {
        "The verify skip compact flag is not supported by this server. Ignoring.",
        "The blocklet references verify with specific clusters is not supported by this server. Ignoring."};
    EXPECT_EQ(lines, expected);
}

// A maintenance transaction publishes its values on the session only while
// it runs: a store on the same session afterwards (which registers values
// of its own when a set is there) succeeds and reads back.
TEST_F(VerifyTrans, AStoreOnTheSameSessionSucceedsAfterEachMaintenanceTransaction) {
    const std::vector<uint8_t> tag = service_->tags()[0];
    struct Case {
        const char *name;
        std::function<std::string()> run;
    };
    const Case cases[] = {
        {"Verify", [&] { int32_t s = -1; return text_of(bp_trans_verify_client(wire(), 0, &s)); }},
        {"Verify2", [&] { int32_t s = -1; return text_of(bp_trans_verify2_client(wire(), 0, false, nullptr, 0, &s)); }},
        {"VerifyBLOB",
         [&] { bool v = false; return text_of(bp_trans_verify_blob_client(wire(), tag.data(), tag.size(), &v)); }},
        {"Compact", [&] { bool c = false; return text_of(bp_trans_compact_client_run(wire(), &c)); }},
    };
    // A new seed for each row, 100 to 103, gives each store data of its own instead of data an
    // earlier row has already put in the pool.
    uint32_t seed = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.run(), "");
        const std::vector<uint8_t> data = bp_maint_test::noise(30000, seed++);
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        bp_store_stream_handle_t *w = nullptr;
        std::string e = text_of(
            bp_handle_store_stream_create(remote_.session, nullptr, &params, &flags, false, false, false, nullptr, &w));
        // The finish call writes the tag here, so the buffer takes its size from the session's tag
        // length.
        std::vector<uint8_t> stored(bp_session_handle_get_tag_length(remote_.session));
        if (e.empty()) e = text_of(bp_handle_store_stream_write(w, nullptr, data.data(), data.size(), true));
        if (e.empty()) e = text_of(bp_handle_store_stream_finish(w, nullptr, stored.data()));
        // Runs even when a write or the finish failed, and before the ASSERT that could leave the
        // test, so the stream is destroyed either way.
        if (w != nullptr) text_of(bp_handle_store_stream_destroy(w, nullptr));
        ASSERT_EQ(e, "") << "the store after " << c.name;
        bool valid = false;
        // Looks the new BLOB up by the tag that the store returned, which checks the tag together
        // with the data.
        EXPECT_EQ(text_of(bp_handle_verify_blob(remote_.session, nullptr, stored.data(), stored.size(), &valid)), "");
        EXPECT_TRUE(valid);
    }
}

class VerifyLists : public test_capture::BankTest {};

TEST_F(VerifyLists, FormatAndParse) {
    std::string text;
    // The last number is the largest that 32 bits hold. One more, 4294967296, is among the refused
    // texts below.
    const uint32_t list[] = {1, 20, 4294967295u};
    bp_trans_format_u32_list(list, 3, &text);
    EXPECT_EQ(text, "1,20,4294967295");
    std::vector<uint32_t> back;
    EXPECT_EQ(text_of(bp_trans_parse_cluster_numbers(text.data(), text.size(), &back)), "");
    EXPECT_EQ(back, std::vector<uint32_t>(list, list + 3));
    // Covers empty items at the end, the start and the middle, a number too large by one, a space,
    // a sign and a letter. None of them is skipped or cut short; the whole list is refused.
    for (const char *bad : {"1,", ",1", "1,,2", "4294967296", "1 ,2", "-1", "x"}) {
        SCOPED_TRACE(bad);
        ml_error_stack *e = bp_trans_parse_cluster_numbers(bad, strlen(bad), &back);
        EXPECT_EQ(e != nullptr ? ml_error_stack_code(e) : 0, BP_ERROR_INVALID_ARGUMENT);
        text_of(e);
    }
    // An empty text is a valid list of no clusters, although an empty item within a list is an
    // error.
    EXPECT_EQ(text_of(bp_trans_parse_cluster_numbers("", 0, &back)), "");
    EXPECT_TRUE(back.empty());
}

}  // namespace
