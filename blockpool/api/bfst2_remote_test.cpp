// End-to-end tests of the client API against real servers on 127.0.0.1: the
// engine's session server that misbehaves on purpose (handle states), and
// the Blockpool server over the stand-in store (sessions, BNP4 and
// StreamBLOB stores, retrieves by tag, statistics).
#define BFST2_INTERNAL 1
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"
#include "blockpool/api/bfst2_test_support.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/engine/bp_engine_test_util.h"
#include "blockpool/engine/bp_handle.h"
#include "common/network/clientsv.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

namespace {

using bfst2_testing::call;
using bfst2_testing::Outcome;

// Helpers for tests that start their own server and make their own handles. They are static and
// keep no state, so a test passes in the handle or session it works on and is itself responsible
// for taking it down.
class Remote : public bfst2_testing::ApiSuite {
protected:
    static void SetUpTestSuite() { initialise("BFST_RMAN"); }

    // Makes the handle without contacting the server; the tests connect it themselves. That lets a
    // test create two handles against a server that accepts one client.
    static _bfst2_handle_t *handle(uint16_t port, const char *id) {
        _bfst2_handle_t *h = nullptr;
        EXPECT_EQ(bfst2_handle_create_remote("127.0.0.1", port, 0, BFST2_SECURITY_METHOD_NONE, id, "", 0, &h,
                                             nullptr),
                  BFST2_SUCCESS);
        return h;
    }
    static int32_t state_of(_bfst2_handle_t *h) {
        // The start value of -1 keeps a failed query from passing for the disconnected state,
        // which is 0.
        int32_t s = -1;
        EXPECT_EQ(bfst2_handle_get_state(h, &s, 0, nullptr), BFST2_SUCCESS);
        return s;
    }
    // Connects and opens h; answers its tag width and a new session.
    static void open_with_session(_bfst2_handle_t *h, int32_t *width, _bfst2_session_t **session) {
        // An assertion here returns from this helper but not from the test, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE. The session is created but not started; that is left to
        // the caller.
        ASSERT_EQ(bfst2_connect(h, 0, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_open(h, 0, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_get_tag_length(h, width, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_session_create(h, 0, session, nullptr), BFST2_SUCCESS);
    }
    // Stores the file at path as a BNP store in session; answers its tag.
    static void store_file(_bfst2_session_t *session, const std::string &path, int32_t width,
                           _bfst2_tag_t **tag) {
        _bfst2_store_t *s = nullptr;
        ASSERT_EQ(bfst2_store_create(session, 0, &s, nullptr), BFST2_SUCCESS);
        // The file call does the whole store, so there is no start, buffer or finish around it.
        Outcome o = call([&](char **t) { return bfst2_store_file(s, path.c_str(), nullptr, 4096, BFST2_FLAG_BNP, t); });
        ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
        // The tag is created here but belongs to the caller, who destroys it. It is filled before
        // the store context goes away.
        bfst2_tag_create(tag, static_cast<uint32_t>(width), nullptr);
        ASSERT_EQ(bfst2_store_tag(s, 0, *tag, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_store_destroy(s, 0, nullptr), BFST2_SUCCESS);
    }
};

TEST_F(Remote, ServerDroppingDuringOpenLeavesNetworkErrorState) {
    bp_test::MiniServer server;
    bp_test::MiniBehaviour drop;
    // The server answers the connect conversation normally and drops the connection at the Open
    // request, so the failure falls in bfst2_open and not in bfst2_connect.
    drop.drop_on = "Open";
    server.serve(drop);
    _bfst2_handle_t *h = handle(server.port(), "pool");
    ASSERT_EQ(bfst2_connect(h, 0, nullptr), BFST2_SUCCESS);
    const char *identifier = nullptr;
    EXPECT_EQ(bfst2_handle_get_remote_identifier(h, 0, &identifier, nullptr), BFST2_SUCCESS);
    // While the handle is connected the identifier is the one this server gives. After the
    // disconnect below, the same query gives a fixed word instead.
    EXPECT_STREQ(identifier, "77");
    Outcome o = call([&](char **t) { return bfst2_open(h, BFST2_FLAG_FOREGROUND, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_NETWORK) << o.text;
    EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_NETWORK_ERROR);
    // From there: connect says connected, open says not connected, disconnect
    // always ends in state 0.
    EXPECT_EQ(bfst2_connect(h, 0, nullptr), BFST2_ERROR_HANDLE_IS_STILL_CONNECTED);
    // In this state the handle counts as connected for connect and destroy but as not connected
    // for open. Disconnect is the way out.
    EXPECT_EQ(bfst2_open(h, 0, nullptr), BFST2_ERROR_HANDLE_IS_NOT_CONNECTED);
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_ERROR_HANDLE_IS_STILL_CONNECTED);
    // The result is not checked, because the connection is already lost; what matters is the state
    // it ends in.
    bfst2_disconnect(h, 0, nullptr);
    EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_DISCONNECTED);
    EXPECT_EQ(bfst2_handle_get_remote_identifier(h, 0, &identifier, nullptr), BFST2_ERROR_HANDLE_IS_NOT_CONNECTED);
    // The failing query still sets the identifier, replacing the earlier \"77\".
    EXPECT_STREQ(identifier, "Unknown");
    server.join();
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Remote, ReadTimeOutEndsAWaitOnASilentServer) {
    bp_test::MiniServer server;
    bp_test::MiniBehaviour hang;
    hang.hang_on = "Open";
    server.serve(hang);
    _bfst2_handle_t *h = handle(server.port(), "pool");
    // A read time-out of zero is refused even before the handle is connected.
    EXPECT_EQ(bfst2_handle_set_socket_option(h, BFST2_SOCKET_OPTION_READ_TIMEOUT, 0, 0, nullptr),
              BFST2_ERROR_INVALID_ARGUMENT);
    // The connect conversation runs under a time-out that a busy machine
    // does not reach; only the wait for Open's reply has a short one.
    ASSERT_EQ(bfst2_handle_set_socket_option(h, BFST2_SOCKET_OPTION_READ_TIMEOUT,
                                             int64_t(test_wait::kPeerLimitMs / 1000), 0, nullptr),
              BFST2_SUCCESS);
    ASSERT_EQ(bfst2_connect(h, 0, nullptr), BFST2_SUCCESS);
    cs_t *connection = bp_handle_get_client(h->handle)->connection;
    // The option is given in seconds and the connection keeps milliseconds. The two agree only if
    // the limit is a whole number of seconds: 1500 ms would be passed as 1 and come back as 1000.
    EXPECT_EQ(connection->read_timeout_ms, test_wait::kPeerLimitMs);
    // The short time-out is set straight on the connection, since it has to change after the
    // connect; the check below shows a handle option being refused by then.
    cs_set_read_timeout(connection, 1000);
    EXPECT_EQ(bfst2_handle_set_socket_option(h, BFST2_SOCKET_OPTION_TCP_KEEPCNT, 3, 0, nullptr),
              BFST2_ERROR_HANDLE_IS_STILL_CONNECTED);
    Outcome o = call([&](char **t) { return bfst2_open(h, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_NETWORK) << o.text;
    // A time-out leaves the handle in the same state as a dropped connection, and it is left the
    // same way, by a disconnect.
    EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_NETWORK_ERROR);
    bfst2_disconnect(h, 0, nullptr);
    server.join();
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Remote, ServerWithoutBnp4IsRefusedThenANormalConnect) {
    bp_test::MiniServer server;
    bp_test::MiniBehaviour no_bnp4;
    // This server completes the conversation but does not offer BNP4, so the refusal comes from
    // the connect call itself.
    no_bnp4.no_bnp4 = true;
    server.serve(no_bnp4);
    _bfst2_handle_t *h = handle(server.port(), "pool");
    Outcome o = call([&](char **t) { return bfst2_connect(h, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED);
    EXPECT_NE(o.text.find("The requested differencing protocol \"BNP4\" is not supported by the server."),
              std::string::npos)
        << o.text;
    // A refused connect leaves the handle disconnected, unlike a failed open, which leaves the
    // network error state. No disconnect is needed before trying again.
    EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_DISCONNECTED);
    server.join();
    // The same server now serves with its default behaviour. The first serving is joined
    // beforehand, and the handle still holds the port it was created with.
    server.serve({});
    ASSERT_EQ(bfst2_connect(h, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_open(h, 0, nullptr), BFST2_SUCCESS);
    // A second open is refused without harming the first: the handle is still valid and closes
    // normally.
    EXPECT_EQ(bfst2_open(h, 0, nullptr), BFST2_ERROR_OPEN);
    EXPECT_EQ(bfst2_handle_is_valid(h, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_close(h, 0, nullptr), BFST2_SUCCESS);
    // Close goes back one step, to connected; the disconnect is a separate call.
    EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_CONNECTED);
    ASSERT_EQ(bfst2_disconnect(h, 0, nullptr), BFST2_SUCCESS);
    server.join();
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Remote, ClientLimitAnswersNetworkBusy) {
    bp_test::ServiceOptions options;
    options.max_clients = 1;
    bp_test::StandinService service(options);
    // Both handles can be created under a limit of one, because the limit counts connections and
    // not handles.
    _bfst2_handle_t *first = handle(service.port(), "default"), *second = handle(service.port(), "default");
    ASSERT_EQ(bfst2_connect(first, 0, nullptr), BFST2_SUCCESS);
    Outcome o = call([&](char **t) { return bfst2_connect(second, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_NETWORK_BUSY) << o.text;
    // The refused handle is back in the disconnected state, so it can be destroyed below without a
    // disconnect.
    EXPECT_EQ(state_of(second), BFST2_HANDLE_STATE_DISCONNECTED);
    ASSERT_EQ(bfst2_disconnect(first, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_handle_destroy(first, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_handle_destroy(second, 0, nullptr), BFST2_SUCCESS);
}

// The virtual server's own client limit: its next client is refused with
// Busy (the server's limit is not reached); one leaving makes room again.
TEST_F(Remote, VirtualServerLimitAnswersBusy) {
    bp_test::ServiceOptions options;
    // This limit is given as text, like a setting, while the server's own limit in the test above
    // is a number.
    options.vserver_max_clients = "1";
    bp_test::StandinService service(options);
    _bfst2_handle_t *first = handle(service.port(), "default"), *second = handle(service.port(), "default");
    ASSERT_EQ(bfst2_connect(first, 0, nullptr), BFST2_SUCCESS);
    Outcome o = call([&](char **t) { return bfst2_connect(second, 0, t); });
    // The code differs from the one for the server's own limit, which is BFST2_ERROR_NETWORK_BUSY,
    // so a client can tell the two apart.
    EXPECT_EQ(o.code, BFST2_ERROR_BUSY) << o.text;
    EXPECT_NE(o.text.find("limit reached"), std::string::npos) << o.text;
    EXPECT_EQ(state_of(second), BFST2_HANDLE_STATE_DISCONNECTED);
    ASSERT_EQ(bfst2_disconnect(first, 0, nullptr), BFST2_SUCCESS);
    // The server counts the first connection down when it ends.
    test_wait::until(
        [&] {
            // The outcome goes into the outer variable, so after the wait it holds the last
            // attempt and can be checked there.
            o = call([&](char **t) { return bfst2_connect(second, 0, t); });
            // Busy is the one answer worth another attempt. Any other error ends the wait at once
            // and fails the check after it, instead of running into the time limit.
            return o.code != BFST2_ERROR_BUSY;
        },
        "the server to count the first connection down");
    EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_EQ(bfst2_disconnect(second, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_handle_destroy(first, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_handle_destroy(second, 0, nullptr), BFST2_SUCCESS);
}

// A Blockpool whose tags are the data's hash: a file retrieve checks the
// data against the tag, so one stored byte flipped on the server (after
// its intake checks) gives Data corruption detected, unless the check is
// skipped.
TEST_F(Remote, RetrieveFileOfADamagedBlobWithHashTagsDetectsCorruption) {
    bp_test::ServiceOptions options;
    options.settings = {"BLOBTag=Hash"};
    bp_test::StandinService service(options);
    _bfst2_handle_t *h = handle(service.port(), "default");
    int32_t width = 0;
    _bfst2_session_t *session = nullptr;
    // Stops the test if the helper failed, since width and session would not be usable.
    ASSERT_NO_FATAL_FAILURE(open_with_session(h, &width, &session));
    ASSERT_EQ(bfst2_session_start(session, 0, nullptr), BFST2_SUCCESS);
    test_tmp::Dir tmp("bfst2_damage_");
    const std::string dir = tmp.path();
    std::string in = dir + "/in";
    std::vector<uint8_t> d(300000);
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 g(21);
    for (auto &b : d) b = static_cast<uint8_t>(g());
    test_capture::spit(in, std::string(d.begin(), d.end()));
    _bfst2_tag_t *tag = nullptr;
    ASSERT_NO_FATAL_FAILURE(store_file(session, in, width, &tag));

    _bfst2_retrieve_t *r = nullptr;
    ASSERT_EQ(bfst2_retrieve_create(session, 0, &r, nullptr), BFST2_SUCCESS);
    std::string good = dir + "/good", bad = dir + "/bad", unchecked = dir + "/unchecked";
    // A clean retrieve comes first. It shows that the store is intact, so the failure further down
    // is due to the damage alone.
    Outcome o = call([&](char **t) { return bfst2_retrieve_file(r, tag, nullptr, good.c_str(), nullptr, 512, 0, t); });
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_EQ(test_capture::slurp(good), std::string(d.begin(), d.end()));
    bp_memory_store_faults_t faults;
    faults.damage_at = 1;
    // The fault is set after the store and the good retrieve, so neither of them sees it.
    bp_memory_store_set_faults(service.store(), faults);
    // Each retrieve writes to its own path, so none of them meets a file left by another.
    o = call([&](char **t) { return bfst2_retrieve_file(r, tag, nullptr, bad.c_str(), nullptr, 512, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_DATA_CORRUPTION_DETECTED) << o.text;
    EXPECT_NE(o.text.find("Final hash check failed."), std::string::npos) << o.text;
    o = call([&](char **t) {
        // The damage is still in place. Skipping the check makes the call succeed and hand over
        // the damaged bytes, which are counted below.
        return bfst2_retrieve_file(r, tag, nullptr, unchecked.c_str(), nullptr, 512, BFST2_FLAG_SKIP_TAG_CHECK, t);
    });
    EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
    std::string back = test_capture::slurp(unchecked);
    // This is an assertion because the loop below indexes back with the size of d.
    ASSERT_EQ(back.size(), d.size());
    size_t differing = 0;
    // Both sides are compared as char. Without the cast a byte of 200 would be 200 on one side
    // and, where char is signed, -56 on the other, and would count as different. The comparison
    // adds 0 or 1.
    for (size_t i = 0; i < d.size(); ++i) differing += back[i] != static_cast<char>(d[i]);
    // Exactly one differing byte shows that the damage was really read, and that nothing else in
    // the file changed.
    EXPECT_EQ(differing, 1u);
    EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), BFST2_SUCCESS);
    bfst2_tag_destroy(tag, nullptr);
    EXPECT_EQ(bfst2_session_finish(session, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_session_destroy(session, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_close(h, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_disconnect(h, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
    system(("rm -rf " + dir).c_str());
}

// A connected, opened handle with a started session on the stand-in.
class Stored : public Remote {
protected:
    // The order follows what each step needs: the service gives the port, the credential goes into
    // the handle, the tag width is read once the handle is open, and the session comes last. Each
    // step is an assertion, so a failure stops the set-up there.
    void SetUp() override {
        service_ = new bp_test::StandinService();
        ASSERT_EQ(bfst2_credential_create_password(BFST2_SECURITY_METHOD_NONE, "", 0, &credential_, nullptr),
                  BFST2_SUCCESS);
        ASSERT_EQ(bfst2_handle_create_remote_with_credential("127.0.0.1", service_->port(), 0, "default",
                                                             credential_, 0, &handle_, nullptr),
                  BFST2_SUCCESS);
        ASSERT_EQ(bfst2_connect(handle_, 0x10000, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_open(handle_, 0, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_get_tag_length(handle_, &width_, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_session_create(handle_, 0, &session_, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_session_start(session_, 0, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_buffer_create(0, &buffer_, nullptr), BFST2_SUCCESS);
    }
    // Takes things down in reverse. The session must be gone before the handle closes, the
    // credential is destroyed after the handle that was made with it, and the service is deleted
    // last so that it can still answer the close and the disconnect.
    void TearDown() override {
        EXPECT_EQ(bfst2_buffer_destroy(buffer_, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_session_finish(session_, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_session_destroy(session_, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_close(handle_, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_disconnect(handle_, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_handle_destroy(handle_, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_credential_destroy(credential_, 0, nullptr), BFST2_SUCCESS);
        delete service_;
    }
    // Stores data in pieces of random sizes; answers the tag and the link
    // statistics.
    std::vector<uint8_t> store(const std::vector<uint8_t> &data, uint64_t flags, _bfst2_link_stat_t *link,
                               _bfst2_operation_statistics_t *operation) {
        // The context goes through start, buffers, tag, finish and statistics, and is destroyed at
        // the end. The steps use EXPECT because a function with a return value cannot use ASSERT.
        _bfst2_store_t *s = nullptr;
        EXPECT_EQ(bfst2_store_create(session_, 0, &s, nullptr), BFST2_SUCCESS);
        Outcome o = call([&](char **t) { return bfst2_store_start(s, flags, t); });
        EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
        // The seed is the same in each call, so storing data of the same length twice cuts it into
        // the same pieces.
        std::mt19937 g(5);
        size_t at = 0;
        while (at < data.size()) {
            // A piece has 1 to 200000 bytes and is cut to what is left: with 300 bytes to go and a
            // draw of 5000, n is 300. It is at least 1, so the loop always moves on.
            size_t n = std::min<size_t>(data.size() - at, 1 + g() % 200000);
            // The one buffer serves the whole test, so it is detached from its previous memory
            // before it is attached to the next piece.
            bfst2_buffer_detach(buffer_, 0, nullptr);
            // The cast is needed because the same call also attaches memory to be written into, as
            // retrieve does, and so takes a pointer to writable bytes.
            bfst2_buffer_attach_memory(buffer_, const_cast<uint8_t *>(data.data()) + at, n, 0, nullptr);
            o = call([&](char **t) { return bfst2_store_buffer(s, buffer_, 0, 0, t); });
            EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
            at += n;
        }
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, static_cast<uint32_t>(width_), nullptr);
        // The tag is asked for while the store is still running, and again after the finish below;
        // both answers must agree.
        o = call([&](char **t) { return bfst2_store_tag(s, 0, tag, t); });
        EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
        o = call([&](char **t) { return bfst2_store_finish(s, 0, t); });
        EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
        // The bytes are copied out because the tag record is destroyed before this returns.
        std::vector<uint8_t> out(tag->bytes, tag->bytes + tag->length);
        _bfst2_tag_t *again = nullptr;
        bfst2_tag_create(&again, static_cast<uint32_t>(width_), nullptr);
        EXPECT_EQ(bfst2_store_tag(s, 0, again, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(0, memcmp(again->bytes, tag->bytes, width_));
        bfst2_tag_destroy(again, nullptr);
        bfst2_tag_destroy(tag, nullptr);
        if (link != nullptr) {
            // Statistics are read after the finish, when the totals are complete, and before the
            // context is destroyed. A null pointer from the caller skips them.
            EXPECT_EQ(bfst2_store_get_link_statistics(s, 0, link, nullptr), BFST2_SUCCESS);
        }
        if (operation != nullptr) {
            o = call([&](char **t) { return bfst2_store_get_operation_statistics(s, 0, operation, t); });
            EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
        }
        EXPECT_EQ(bfst2_store_destroy(s, 0, nullptr), BFST2_SUCCESS);
        return out;
    }
    // Reads the BLOB back in random pieces after random seeks and once
    // whole; answers the whole.
    std::vector<uint8_t> retrieve(const std::vector<uint8_t> &tag_bytes, const std::vector<uint8_t> &expected) {
        _bfst2_retrieve_t *r = nullptr;
        EXPECT_EQ(bfst2_retrieve_create(session_, 0, &r, nullptr), BFST2_SUCCESS);
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, static_cast<uint32_t>(width_), nullptr);
        // Rebuilds a tag record from the plain bytes that store answered. The vector must hold at
        // least width_ bytes.
        memcpy(tag->bytes, tag_bytes.data(), width_);
        Outcome o = call([&](char **t) { return bfst2_retrieve_start(r, tag, 0, t); });
        EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
        uint64_t length = 0, got = 0, remaining = 0;
        EXPECT_EQ(bfst2_retrieve_get_length(r, 0, &length, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(length, expected.size());
        std::mt19937 g(9);
        // The test on length keeps an empty BLOB out of the loop, where the remainder by zero
        // below would be undefined.
        for (int i = 0; i < 8 && length > 0; i++) {
            uint64_t at = g() % length;
            EXPECT_EQ(bfst2_retrieve_seek(r, at, 0, &remaining, nullptr), BFST2_SUCCESS);
            // A seek reports how much lies after the new position: at 1000 in a BLOB of 300000
            // that is 299000.
            EXPECT_EQ(remaining, length - at);
            // A piece has 1 to 100000 bytes and may reach past the end of the BLOB; the loop below
            // allows for that.
            std::vector<uint8_t> piece(1 + g() % 100000);
            bfst2_buffer_detach(buffer_, 0, nullptr);
            bfst2_buffer_attach_memory(buffer_, piece.data(), piece.size(), 0, nullptr);
            uint64_t filled = 0;
            // Ends when the piece is full or the BLOB is exhausted. With a length of 300000, a
            // seek to 299000 and a piece of 50000, it stops at 1000 bytes.
            while (filled < piece.size() && filled < length - at) {
                // One call may deliver less than was asked for. The buffer is attached once before
                // the loop, so each call has to continue after the bytes already there.
                o = call([&](char **t) { return bfst2_retrieve_buffer(r, buffer_, 0, 0, &got, &remaining, t); });
                EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
                // A successful call that delivers nothing would otherwise repeat for ever.
                if (o.code != BFST2_SUCCESS || got == 0) break;
                filled += got;
            }
            // Compares just the bytes received, since the rest of the piece may lie beyond the end
            // of the BLOB.
            EXPECT_EQ(0, memcmp(piece.data(), expected.data() + at, filled)) << at;
        }
        std::vector<uint8_t> whole(length);
        // Goes back to the start after the random seeks. This also sets remaining to the whole
        // length, which drives the loop below.
        EXPECT_EQ(bfst2_retrieve_seek(r, 0, 0, &remaining, nullptr), BFST2_SUCCESS);
        bfst2_buffer_detach(buffer_, 0, nullptr);
        bfst2_buffer_attach_memory(buffer_, whole.data(), whole.size(), 0, nullptr);
        uint64_t offset = 0;
        while (remaining > 0) {
            o = call([&](char **t) { return bfst2_retrieve_buffer(r, buffer_, 0, 0, &got, &remaining, t); });
            EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
            if (o.code != BFST2_SUCCESS || got == 0) break;
            offset += got;
        }
        // Catches a loop that was left early, or a count of remaining bytes that reached zero too
        // soon.
        EXPECT_EQ(offset, length);
        EXPECT_EQ(bfst2_retrieve_finish(r, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), BFST2_SUCCESS);
        bfst2_tag_destroy(tag, nullptr);
        return whole;
    }
    // The same size and seed give the same bytes, so tests need not keep a copy elsewhere. Each
    // byte is the low eight bits of one draw.
    static std::vector<uint8_t> data(size_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        std::mt19937 g(seed);
        for (auto &b : v) b = static_cast<uint8_t>(g());
        return v;
    }
    bp_test::StandinService *service_ = nullptr;
    _bfst2_credential_t *credential_ = nullptr;
    _bfst2_handle_t *handle_ = nullptr;
    _bfst2_session_t *session_ = nullptr;
    _bfst2_buffer_t *buffer_ = nullptr;
    // Signed because the API answers the width as an int32_t, while bfst2_tag_create takes it
    // unsigned; hence the casts.
    int32_t width_ = 0;
};

TEST_F(Stored, BnpStoreWithStatisticsThenRetrieveByteForByte) {
    std::vector<uint8_t> d = data(3 << 20, 1);
    _bfst2_link_stat_t link{};
    _bfst2_operation_statistics_t operation{};
    std::vector<uint8_t> tag = store(d, 0x241, &link, &operation);
    ASSERT_EQ(tag.size(), static_cast<size_t>(width_));
    // The virtual count is the length of the stream as the caller sees it, here 3 << 20 = 3145728
    // bytes, however much went over the link. The actual count is merely required to be above
    // zero.
    EXPECT_EQ(link.virtual_tx, d.size());
    EXPECT_GT(link.actual_tx, 0u);
    // The server's view of the operation must agree with the number of bytes fed in.
    EXPECT_EQ(operation.input, d.size());
    EXPECT_EQ(retrieve(tag, d), d);
}

TEST_F(Stored, SecondPassOfTheSameStreamSendsLittle) {
    std::vector<uint8_t> d = data(4 << 20, 2);
    _bfst2_link_stat_t first{}, second{};
    std::vector<uint8_t> t1 = store(d, BFST2_FLAG_BNP, &first, nullptr);
    std::vector<uint8_t> t2 = store(d, BFST2_FLAG_BNP, &second, nullptr);
    // The same data gives the same tag, even though the second store sent only a fraction of it.
    EXPECT_EQ(t1, t2);
    // Asks for less than 3 percent in whole numbers. If the first pass sent 4200000 bytes, the
    // limit is 12600000 / 100, so the second must stay below 126000.
    EXPECT_LT(second.actual_tx * 100, first.actual_tx * 3) << first.actual_tx << " then " << second.actual_tx;
}

TEST_F(Stored, StreamBlobStoreAndBnpRefusals) {
    std::vector<uint8_t> d = data(300000, 3);
    // Flags of zero select the StreamBLOB store; the retrieve is the same for both kinds.
    std::vector<uint8_t> tag = store(d, 0, nullptr, nullptr);
    EXPECT_EQ(retrieve(tag, d), d);
    // A BNP4 store cannot tell its position: the context is then in error.
    _bfst2_store_t *s = nullptr;
    ASSERT_EQ(bfst2_store_create(session_, 0, &s, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_start(s, BFST2_FLAG_BNP, nullptr), BFST2_SUCCESS);
    uint64_t position = 0;
    Outcome o = call([&](char **t) { return bfst2_store_tell(s, 0, &position, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED) << o.text;
    // The null argument is reported first, although the context is already in error. The same call
    // with a valid pointer then gives the error of the operation.
    EXPECT_EQ(bfst2_store_get_operation_statistics(s, 0, nullptr, nullptr), BFST2_ERROR_INVALID_ARGUMENT);
    _bfst2_operation_statistics_t op;
    EXPECT_EQ(bfst2_store_get_operation_statistics(s, 0, &op, nullptr), BFST2_ERROR_OPERATION_IN_ERROR);
    // A context in error can still be finished, and after that destroyed, but it gives out no tag.
    EXPECT_EQ(bfst2_store_finish(s, 0, nullptr), BFST2_SUCCESS);
    _bfst2_tag_t *t = nullptr;
    bfst2_tag_create(&t, static_cast<uint32_t>(width_), nullptr);
    EXPECT_EQ(bfst2_store_tag(s, 0, t, nullptr), BFST2_ERROR_OPERATION_IN_ERROR);
    bfst2_tag_destroy(t, nullptr);
    EXPECT_EQ(bfst2_store_destroy(s, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Stored, RetrieveOfAnUnknownTagFails) {
    _bfst2_retrieve_t *r = nullptr;
    ASSERT_EQ(bfst2_retrieve_create(session_, 0, &r, nullptr), BFST2_SUCCESS);
    _bfst2_tag_t *tag = nullptr;
    bfst2_tag_create(&tag, static_cast<uint32_t>(width_), nullptr);
    // The tag has the right width, and the store behind this test is new and empty, so the refusal
    // is about the unknown tag and not about its form.
    memset(tag->bytes, 0x42, width_);
    Outcome o = call([&](char **t) { return bfst2_retrieve_start(r, tag, 0, t); });
    EXPECT_NE(o.code, BFST2_SUCCESS);
    EXPECT_EQ(o.text.rfind("bfst2_retrieve_start() failed: ", 0), 0u) << o.text;
    // The failed start leaves the context idle, so it is destroyed without a finish.
    EXPECT_EQ(r->state, BFST_RETRIEVE_IDLE);
    EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), BFST2_SUCCESS);
    bfst2_tag_destroy(tag, nullptr);
}

}  // namespace

namespace {

TEST_F(Stored, FileStoreAndFileRetrieve) {
    test_tmp::Dir tmp("bfst2_remote_");
    const std::string dir = tmp.path();
    std::string in = dir + "/in", out = dir + "/out";
    std::vector<uint8_t> d = data(700000, 4);
    test_capture::spit(in, std::string(d.begin(), d.end()));
    _bfst2_tag_t *tag = nullptr;
    // An assertion inside the helper would not stop this test by itself, and the tag would then be
    // unusable.
    ASSERT_NO_FATAL_FAILURE(store_file(session_, in, width_, &tag));

    _bfst2_retrieve_t *r = nullptr;
    ASSERT_EQ(bfst2_retrieve_create(session_, 0, &r, nullptr), BFST2_SUCCESS);
    Outcome o = call([&](char **t) { return bfst2_retrieve_file(r, tag, nullptr, out.c_str(), nullptr, 512, 0x4, t); });
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_EQ(test_capture::slurp(out), std::string(d.begin(), d.end()));
    // The same call again now meets the file that the first one wrote, and is refused.
    o = call([&](char **t) { return bfst2_retrieve_file(r, tag, nullptr, out.c_str(), nullptr, 512, 0x4, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_LOCATION_EXISTS);
    // A range of the BLOB into a file at an offset.
    uint64_t range[2] = {1000, 5000}, file_range[2] = {0, 0};
    std::string part = dir + "/part";
    // The range holds an offset and a length: 1000 and 5000 mean bytes 1000 to 5999, the slice
    // compared below. The file range is read and written: it goes in as zeros and comes back with
    // the number of bytes written.
    o = call([&](char **t) { return bfst2_retrieve_file(r, tag, range, part.c_str(), file_range, 512, 0, t); });
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_EQ(file_range[1], 5000u);
    EXPECT_EQ(test_capture::slurp(part), std::string(d.begin() + 1000, d.begin() + 6000));
    EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), BFST2_SUCCESS);
    bfst2_tag_destroy(tag, nullptr);
    system(("rm -rf " + dir).c_str());
}

TEST_F(Remote, NodeTextHandleConnects) {
    bp_test::StandinService service;
    // The text carries what the other tests pass as separate arguments: the pool, the security
    // method, a password that is empty here, and the host with its port.
    std::string node = "default/None:@127.0.0.1:" + std::to_string(service.port());
    _bfst2_handle_t *h = nullptr;
    Outcome o = call([&](char **t) { return bfst2_handle_create_remote_string(node.c_str(), 0, 0, &h, t); });
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    ASSERT_EQ(bfst2_connect(h, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_open(h, 0, nullptr), BFST2_SUCCESS);
    int32_t width = 0;
    EXPECT_EQ(bfst2_get_tag_length(h, &width, nullptr), BFST2_SUCCESS);
    EXPECT_GT(width, 0);
    ASSERT_EQ(bfst2_disconnect(h, 0, nullptr), BFST2_SUCCESS);  // opened remote handles may disconnect
    EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_DISCONNECTED);
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
}

}  // namespace

namespace {

// A server that ends a store on its own (it has no BNP4 half and cancels
// the BNP4 transaction, or its store fails part-way): the calls of that
// store fail with an error, never an assertion. Where the server keeps the
// connection, it stays in step: the session finishes, a new store on it
// succeeds, the handle closes. Where the server drops it (a failed BNP4
// store), the session finish reports the lost connection and so does the
// disconnect, which still closes. Either way the handle ends disconnected.
TEST_F(Remote, StoreEndedByTheServerFailsAndTheConnectionStaysInStep) {
    struct Case {
        const char *name;
        bool bnp4_half;
        // Zero in the first row sets no failing point; there the missing BNP4 half is what ends
        // the store.
        uint64_t fail_store_at;
        uint64_t flags;
        bool kept;  // the server keeps the connection
    };
    const Case cases[] = {
        {"BNP4 store on a server without BNP4", false, 0, BFST2_FLAG_BNP, true},
        {"BNP4 store failing part-way", true, 3, BFST2_FLAG_BNP, false},
        {"StreamBLOB store failing part-way", true, 3, 0, true},
    };
    std::vector<uint8_t> d(1 << 20);
    std::mt19937 g(11);
    for (auto &b : d) b = static_cast<uint8_t>(g());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bp_test::ServiceOptions options;
        options.bnp4 = c.bnp4_half;
        // Each case has its own service and handle, so a connection lost in one does not touch the
        // next.
        bp_test::StandinService service(options);
        bp_memory_store_faults_t faults;
        faults.fail_store_at = c.fail_store_at;
        bp_memory_store_set_faults(service.store(), faults);
        _bfst2_handle_t *h = handle(service.port(), "default");
        int32_t width = 0;
        _bfst2_session_t *session = nullptr;
        ASSERT_NO_FATAL_FAILURE(open_with_session(h, &width, &session));
        _bfst2_buffer_t *buffer = nullptr;
        ASSERT_EQ(bfst2_buffer_create(0, &buffer, nullptr), BFST2_SUCCESS);
        // The failing store, then a good one (StreamBLOB when the server has
        // no BNP4 half) on the same connection.
        for (int pass = 0; pass < (c.kept ? 2 : 1); ++pass) {
            ASSERT_EQ(bfst2_session_start(session, 0, nullptr), BFST2_SUCCESS);
            _bfst2_store_t *s = nullptr;
            ASSERT_EQ(bfst2_store_create(session, 0, &s, nullptr), BFST2_SUCCESS);
            // The condition covers the whole conjunction. In the first case the second pass uses
            // 0, a StreamBLOB store, since BNP4 would fail there again; the other cases keep their
            // flags.
            uint64_t flags = pass == 1 && !c.bnp4_half ? 0 : c.flags;
            bfst2_error_t failed = bfst2_store_start(s, flags, nullptr);
            // The error may come from the start, from one of the buffers or from the finish, so
            // each step runs only while all before it succeeded. Up to four pieces of 1 MiB are
            // sent, which gives a failure that the server reports late the chance to arrive.
            for (int i = 0; i < 4 && failed == BFST2_SUCCESS; ++i) {
                // Attaching the memory again makes the whole megabyte available to the next call,
                // after the previous one has used it up.
                bfst2_buffer_detach(buffer, 0, nullptr);
                bfst2_buffer_attach_memory(buffer, d.data(), d.size(), 0, nullptr);
                failed = bfst2_store_buffer(s, buffer, 0, 0, nullptr);
            }
            if (failed == BFST2_SUCCESS) failed = bfst2_store_finish(s, 0, nullptr);
            if (pass == 0) {
                EXPECT_NE(failed, BFST2_SUCCESS);
                // A store that had begun is finished after its failure, with the result left
                // unchecked. The call is skipped when the error says that no operation was
                // started.
                if (failed != BFST2_ERROR_OPERATION_NOT_STARTED) bfst2_store_finish(s, 0, nullptr);
            } else {
                // The fault settings were not reset, so this shows that the connection is usable
                // after the failed store and not just that the handle survived.
                EXPECT_EQ(failed, BFST2_SUCCESS);
                _bfst2_tag_t *tag = nullptr;
                bfst2_tag_create(&tag, static_cast<uint32_t>(width), nullptr);
                EXPECT_EQ(bfst2_store_tag(s, 0, tag, nullptr), BFST2_SUCCESS);
                bfst2_tag_destroy(tag, nullptr);
            }
            EXPECT_EQ(bfst2_store_destroy(s, 0, nullptr), BFST2_SUCCESS);
            Outcome o = call([&](char **t) { return bfst2_session_finish(session, 0, t); });
            // This is where a dropped connection is reported. Where it was kept, the finish shows
            // that client and server are still in step.
            EXPECT_EQ(o.code, c.kept ? BFST2_SUCCESS : BFST2_ERROR_NETWORK) << o.text;
        }
        // The handle still counts as opened even after the connection was lost, unlike in the
        // tests where open itself failed.
        EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_OPENED);
        EXPECT_EQ(bfst2_session_destroy(session, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_buffer_destroy(buffer, 0, nullptr), BFST2_SUCCESS);
        // Close needs the server's answer, so it is left out when the connection is gone.
        if (c.kept) {
            EXPECT_EQ(bfst2_close(h, 0, nullptr), BFST2_SUCCESS);
        }
        // The disconnect reports the lost connection but still does its work: the state below is
        // disconnected in each case, and the handle can be destroyed.
        EXPECT_EQ(bfst2_disconnect(h, 0, nullptr), c.kept ? BFST2_SUCCESS : BFST2_ERROR_NETWORK);
        EXPECT_EQ(state_of(h), BFST2_HANDLE_STATE_DISCONNECTED);
        EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
    }
}

}  // namespace
