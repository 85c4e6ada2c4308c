// ReplicateBLOB between two servers on loopback over Blockpools on disk:
// push and pull of a new BLOB read back byte for byte on the target, a
// BLOB the target holds (matched by tag: one more reference, no data), the
// refusals (same Blockpool, no pull feature), sequence tags (no tag
// request: every push sends menus), and a puller that breaks the protocol
// or goes silent (the source answers 701, or cancels with 10031, or ends
// at its read time-out).
#include "blockpool/engine/bp_trans_replicate.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_bnp4_replicate.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_menu_request.h"
#include "blockpool/protocol/bp_bnp4_pull.h"
#include "blockpool/protocol/bp_bnp4_tag_request.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "common/network/transact.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_replicate_test::Client;
using bp_replicate_test::DiskService;
using bp_replicate_test::ServiceOptions;
using bp_replicate_test::TwoServiceTest;
using bp_replicate_test::connection_of;
using bp_replicate_test::store_blob;
using bp_test::random_bytes;
using bp_test::text_of;

std::string code_of(const std::string &reply) { return reply.substr(0, reply.find(':')); }

// The whole BLOB of a tag; "missing: ..." when it cannot be opened.
std::string read_back(const Client &c, const std::vector<uint8_t> &tag) {
    bp_trans_stream_connection_t k = connection_of(c);
    bp_transaction_stream_t *r = nullptr;
    std::string e = text_of(bp_trans_stream_open(&k, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ, nullptr,
                                                 nullptr, 1, tag.data(), &r));
    if (!e.empty()) return "missing: " + e;
    std::string back(bp_trans_stream_get_length(r), '\0');
    uint64_t at = 0;
    while (at < back.size()) {
        uint64_t n = 0;
        EXPECT_EQ(text_of(bp_trans_stream_read(r, back.data() + at, back.size() - at, &n)), "");
        if (n == 0) break;
        at += n;
    }
    EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
    bp_trans_stream_destroy(r);
    return back;
}

uint32_t references(const Client &c, const std::vector<uint8_t> &tag) {
    uint32_t refs = 0, values[4];
    uint64_t length = 0, last = 0;
    EXPECT_EQ(text_of(bp_trans_query_blob_client(c.t(), tag.data(), tag.size(), &refs, &length, values, &last)), "");
    return refs;
}

// RemoteConnect and OpenRemoteSession from c to the port.
std::string open_remote(const Client &c, uint16_t port) {
    bp_server_features_t *features = nullptr;
    uint32_t version = 0;
    ml_error_stack *e = bp_trans_remote_connect_client(c.t(), "127.0.0.1", "default", port, nullptr, BP_BNP_4, 0,
                                                       &features, &version);
    bp_server_features_destroy(features);
    if (e == nullptr) e = bp_trans_open_remote_session_client(c.t());
    return text_of(e);
}

std::string close_remote(const Client &c) {
    ml_error_stack *e = bp_trans_close_remote_session_client(c.t());
    if (e == nullptr) e = bp_trans_remote_disconnect_client(c.t());
    return text_of(e);
}

// Flags the BLOB of a tag Possibly Corrupt in the pool at dir (no server
// has it open).
std::string mark_corrupt(const std::string &dir, const std::vector<uint8_t> &tag) {
    bp::LocalStore store;
    std::unique_ptr<bp::PoolHandle> handle;
    ml_error_stack *e = store.open(dir.c_str(), BP_RECOVER_BACKGROUND, nullptr, &handle).release();
    if (e != nullptr) return text_of(e);
    std::unique_ptr<bp::StoreSession> session;
    e = handle->start_session(nullptr, &session).release();
    if (e == nullptr) {
        bp_local_session_t *local = bp::LocalStore::local_session(session.get());
        bp_delete_context_t context;
        bp_transaction_get_delete_context(bp_local_session_transaction(local), &context);
        auto *queue = static_cast<bp_retrieve_queue_t *>(bp_local_retrieve_queue(context.blockpool));
        bp_retrieve_parsed_t *p = nullptr;
        e = bp_retrieve_parsed_create(&context, queue, bp_local_session_token(local),
                                      tag.data(), tag.size(), ~0ull, true, &p, nullptr);
        if (e == nullptr) e = bp_retrieve_parsed_set_blob_flag(p, nullptr, BP_BLOB_FLAG_CORRUPT, true);
        bp_retrieve_parsed_destroy(p);
        e = ml_error_stack_keep_first(e, session->end(nullptr).release());
        session.reset();
    }
    e = ml_error_stack_keep_first(e, handle->close(nullptr).release());
    handle.reset();
    return text_of(e);
}

class Replicate : public TwoServiceTest {
protected:
    Replicate() : TwoServiceTest("bp_replicate") {}
    void start(ServiceOptions a = {}, ServiceOptions b = {}) {
        a.vservers = {{"default", dir_ + "/a/"}};
        a_ = std::make_unique<DiskService>(dir_ + "/sa", a);
        b.vservers = {{"default", dir_ + "/b/"}};
        b_ = std::make_unique<DiskService>(dir_ + "/sb", b);
    }
};

TEST_F(Replicate, PushAndPullNewBlobsAndOneTheTargetHolds) {
    start();
    Client ca, cb;
    ASSERT_EQ(ca.start(a_->port()), "");
    ASSERT_EQ(cb.start(b_->port()), "");
    const std::string pushed = random_bytes(3 * 1048576 + 4321, 1);
    const std::string pulled = random_bytes(1048576 + 17, 2);
    std::vector<uint8_t> tag = store_blob(ca, pushed);
    std::vector<uint8_t> other = store_blob(cb, pulled);
    ASSERT_FALSE(tag.empty());
    ASSERT_EQ(read_back(cb, tag).substr(0, 8), "missing:");

    ASSERT_EQ(open_remote(ca, b_->port()), "");
    std::vector<uint8_t> out;
    ASSERT_EQ(text_of(bp_trans_replicate_blob_client(ca.t(), 0, tag.data(), tag.size(), &out)), "");
    EXPECT_EQ(out, tag);
    ASSERT_EQ(text_of(bp_trans_replicate_blob_client(ca.t(), BP_REPLICATE_PULL, other.data(), other.size(), &out)),
              "");
    EXPECT_EQ(out, other);
    // Again: the target holds it now; the tag alone settles it and adds a
    // reference.
    ASSERT_EQ(text_of(bp_trans_transaction_finish_client(cb.t())), "");
    ASSERT_EQ(text_of(bp_trans_transaction_start_client(cb.t())), "");
    const uint32_t before = references(cb, tag);
    ASSERT_EQ(text_of(bp_trans_replicate_blob_client(ca.t(), 0, tag.data(), tag.size(), &out)), "");
    EXPECT_EQ(out, tag);
    ASSERT_EQ(close_remote(ca), "");

    ASSERT_EQ(text_of(bp_trans_transaction_finish_client(cb.t())), "");
    ASSERT_EQ(text_of(bp_trans_transaction_start_client(cb.t())), "");
    EXPECT_TRUE(read_back(cb, tag) == pushed);
    EXPECT_EQ(references(cb, tag), before + 1);
    ASSERT_EQ(text_of(bp_trans_transaction_finish_client(ca.t())), "");
    ASSERT_EQ(text_of(bp_trans_transaction_start_client(ca.t())), "");
    EXPECT_TRUE(read_back(ca, other) == pulled);
}

TEST_F(Replicate, ACorruptCopyOnTheTargetIsSentAgain) {
    start();
    const std::string data = random_bytes(400000, 6);
    std::vector<uint8_t> tag;
    {
        Client ca;
        ASSERT_EQ(ca.start(a_->port()), "");
        tag = store_blob(ca, data);
        ASSERT_EQ(open_remote(ca, b_->port()), "");
        std::vector<uint8_t> out;
        ASSERT_EQ(text_of(bp_trans_replicate_blob_client(ca.t(), 0, tag.data(), tag.size(), &out)), "");
        ASSERT_EQ(close_remote(ca), "");
    }
    b_.reset();
    ASSERT_EQ(mark_corrupt(dir_ + "/b/", tag), "");
    ServiceOptions b;
    b.vservers = {{"default", dir_ + "/b/"}};
    b_ = std::make_unique<DiskService>(dir_ + "/sb", b);
    Client ca, cb;
    ASSERT_EQ(ca.start(a_->port()), "");
    ASSERT_EQ(open_remote(ca, b_->port()), "");
    std::vector<uint8_t> out;
    // The target answers "corrupt" (3) and takes the menus.
    ASSERT_EQ(text_of(bp_trans_replicate_blob_client(ca.t(), 0, tag.data(), tag.size(), &out)), "");
    EXPECT_EQ(out, tag);
    ASSERT_EQ(close_remote(ca), "");
    ASSERT_EQ(cb.start(b_->port()), "");
    EXPECT_TRUE(read_back(cb, tag) == data);
}

TEST_F(Replicate, RefusedIntoTheSameBlockpoolAndPullWithoutTheFeature) {
    ServiceOptions same;
    same.repository_id = 0x5EED;
    start(same, same);
    Client ca;
    ASSERT_EQ(ca.start(a_->port()), "");
    std::vector<uint8_t> tag = store_blob(ca, random_bytes(70000, 3));
    ASSERT_EQ(open_remote(ca, b_->port()), "");
    std::vector<uint8_t> out;
    std::string reply = text_of(bp_trans_replicate_blob_client(ca.t(), 0, tag.data(), tag.size(), &out));
    EXPECT_EQ(code_of(reply), "7") << reply;
    EXPECT_NE(reply.find("must not be the same"), std::string::npos) << reply;
    ASSERT_EQ(close_remote(ca), "");

    // A source that does not announce pulls is not asked for one.
    bp_server_features_withhold(BP_SERVER_FEATURES_REPLICATE_PULL);
    std::string opened = open_remote(ca, b_->port());
    bp_server_features_announce(BP_SERVER_FEATURES_REPLICATE_PULL);
    ASSERT_EQ(opened, "");
    reply = text_of(bp_trans_replicate_blob_client(ca.t(), BP_REPLICATE_PULL, tag.data(), tag.size(), &out));
    EXPECT_EQ(code_of(reply), "7") << reply;
    EXPECT_NE(reply.find("pull feature"), std::string::npos) << reply;
    EXPECT_EQ(close_remote(ca), "");
}

std::string hex_of(const std::vector<uint8_t> &tag) {
    bp_bnp4_tag_t x{};
    bp_bnp4_tag_set(&x, tag.data(), tag.size());
    return bp_bnp4_tag_hex(&x);
}

// The value of one observation ("" when absent).
std::string observed(ml_observe *o, const char *name) {
    ml_observe_value v{};
    ml_observe_get(o, name, 0, &v);
    return v.value;
}

TEST_F(Replicate, AskedObservationsComeFromTheServer) {
    start();
    Client ca;
    ASSERT_EQ(ca.start(a_->port()), "");
    const std::string data = random_bytes(300000, 7);
    std::vector<uint8_t> tag = store_blob(ca, data);
    ASSERT_EQ(open_remote(ca, b_->port()), "");
    struct Case {
        uint8_t flags;
        const char *skip;
    };
    // The first push sends menus, the second is matched by its tag. A push
    // from this server's own pool adds one reference on the target whatever
    // the client asked ("DontUpdateRefcounts" travels only with a request
    // passed on), and says so.
    for (const Case &k : {Case{BP_REPLICATE_DONT_UPDATE_REFERENCES, "No"},
                          Case{BP_REPLICATE_SKIP_COMPRESSION, "Yes"}}) {
        SCOPED_TRACE(k.skip);
        ml_observe *o = nullptr;
        ASSERT_EQ(text_of(ml_observe_create(&o)), "");
        std::vector<uint8_t> out;
        ASSERT_EQ(text_of(bp_trans_replicate_blob_client(ca.t(), k.flags, tag.data(), tag.size(), &out, o)), "");
        EXPECT_EQ(out, tag);
        EXPECT_EQ(observed(o, "BNP version"), "BNP4");
        EXPECT_EQ(observed(o, "Update Reference Counts on Target"), "Yes");
        EXPECT_EQ(observed(o, "Skip Compression"), k.skip);
        EXPECT_EQ(observed(o, "BLOB Tag"), hex_of(tag));
        EXPECT_EQ(observed(o, "Pre-dedup size (bytes)"), std::to_string(data.size()));
        EXPECT_EQ(observed(o, "Pre-dedup Tx (bytes)"), std::to_string(data.size()));
        EXPECT_EQ(observed(o, "Replication Target"), "127.0.0.1");
        EXPECT_NE(observed(o, "Start Time"), "");
        EXPECT_NE(observed(o, "Actual Tx (bytes)"), "");
        ml_observe_destroy(o);
    }
    // Without a registry no observation travels.
    std::vector<uint8_t> out;
    ASSERT_EQ(text_of(bp_trans_replicate_blob_client(ca.t(), 0, tag.data(), tag.size(), &out)), "");
    EXPECT_EQ(tr_available(ca.t(), 3), 0u);
    EXPECT_EQ(close_remote(ca), "");
}

// A session on another server passes the request on: this process's
// session on A asks A (ReplicateBLOB over the session's own connection),
// and A pushes to B, or pulls from it, with the remote client it has.
TEST_F(Replicate, ARemoteSessionPassesTheRequestOn) {
    start();
    Client ca, cb;
    ASSERT_EQ(ca.start(a_->port()), "");
    ASSERT_EQ(cb.start(b_->port()), "");
    const std::string pushed = random_bytes(500000, 8);
    const std::string pulled = random_bytes(200000, 9);
    std::vector<uint8_t> tag = store_blob(ca, pushed);
    std::vector<uint8_t> other = store_blob(cb, pulled);
    ASSERT_EQ(text_of(bp_trans_transaction_finish_client(cb.t())), "");
    ASSERT_EQ(open_remote(ca, b_->port()), "");

    bp_handle_t *handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    bp_client_destroy(handle->client);
    handle->client = ca.client;  // the session works over ca's connection
    handle->difference_protocol = BP_BNP_4;
    bp_session_handle_t *session = nullptr;
    ASSERT_EQ(text_of(bp_session_handle_create(handle, nullptr, &session)), "");
    ml_observe *o = nullptr;
    ASSERT_EQ(text_of(ml_observe_create(&o)), "");
    bp_bnp4_tag_t out{};
    EXPECT_EQ(text_of(bp_handle_replicate_remote(session, tag.data(), tag.size(), &out, o, false, true, false, false)),
              "");
    EXPECT_EQ(bp_bnp4_tag_hex(&out), hex_of(tag));
    // The flags travelled, and A's own observations came back.
    EXPECT_EQ(observed(o, "Skip Compression"), "Yes");
    EXPECT_EQ(observed(o, "BNP version"), "BNP4");
    EXPECT_EQ(observed(o, "Replication Target"), "127.0.0.1");
    ml_observe_destroy(o);
    EXPECT_EQ(text_of(bp_handle_replicate_remote(session, other.data(), other.size(), &out, nullptr, true, false,
                                                 false, true)),
              "");
    EXPECT_EQ(bp_bnp4_tag_hex(&out), hex_of(other));
    ASSERT_EQ(text_of(bp_session_handle_destroy(session, nullptr)), "");
    handle->client = bp_client_create();
    bp_handle_destroy(handle);

    ASSERT_EQ(close_remote(ca), "");
    ASSERT_EQ(text_of(bp_trans_transaction_start_client(cb.t())), "");
    EXPECT_TRUE(read_back(cb, tag) == pushed);
    ASSERT_EQ(text_of(bp_trans_transaction_finish_client(ca.t())), "");
    ASSERT_EQ(text_of(bp_trans_transaction_start_client(ca.t())), "");
    EXPECT_TRUE(read_back(ca, other) == pulled);
}

// Runtime for the tests that need no service.
class ReplicateUnit : public test_capture::BankTest {};

// A session of this process is not on another server.
TEST_F(ReplicateUnit, ALocalSessionIsNotPassedOn) {
    bp_session_handle_t local{};
    local.magic1 = BP_SESSION_HANDLE_MAGIC1;
    local.magic2 = BP_SESSION_HANDLE_MAGIC2;
    local.type = BP_SESSION_HANDLE_TYPE_LOCAL;
    const uint8_t tag[4] = {1, 2, 3, 4};
    bp_bnp4_tag_t out{};
    EXPECT_EQ(code_of(text_of(bp_handle_replicate_remote(&local, tag, sizeof tag, &out, nullptr, true, false, false,
                                                         false))),
              std::to_string(BP_ERROR_SESSION));
}

// A corrupt source found while part of the BLOB tree was out of service is
// "try again" (17); every other outcome is kept.
TEST_F(ReplicateUnit, OnlyACorruptSourceSeenPartiallyBecomesAgain) {
    struct Case {
        int code;
        bool transient;
        int want;
    };
    const uint8_t tag[4] = {0xAB, 0x01, 0x02, 0x03};
    for (const Case &k : {Case{BP_ERROR_CORRUPT, true, BP_ERROR_AGAIN}, Case{BP_ERROR_CORRUPT, false, BP_ERROR_CORRUPT},
                          Case{BP_ERROR_BLOB_NOT_FOUND, true, BP_ERROR_BLOB_NOT_FOUND}, Case{0, true, 0}}) {
        SCOPED_TRACE(k.code);
        bp_replicate_request_t *r = bp_replicate_request_create(tag, sizeof tag, -1, false, 1, false);
        if (k.code != 0) r->error = ml_error_stack_create(k.code, "Source trouble.");
        bp_replicate_request_transient(r, k.transient, nullptr);
        const std::string e = text_of(bp_replicate_request_get_error(r));
        EXPECT_EQ(code_of(e), k.want != 0 ? std::to_string(k.want) : "") << e;
        const bool told = e.find("Transient Blockpool issues prevented replicating BLOB AB010203.") != std::string::npos;
        EXPECT_EQ(told, k.want == BP_ERROR_AGAIN) << e;
        bp_replicate_request_destroy(r);
    }
}

// --- A puller that is not this system -----------------------------------

class HostilePuller : public Replicate {
protected:
    virtual void configure(ServiceOptions *) {}
    void SetUp() override {
        Replicate::SetUp();
        ServiceOptions a;
        // The source's read time-out: long, so that only the test that waits
        // for it sets a short one.
        a.timeout_ms = test_wait::kPeerLimitMs;
        configure(&a);
        a.vservers = {{"default", dir_ + "/a/"}};
        a_ = std::make_unique<DiskService>(dir_ + "/sa", a);
        ASSERT_EQ(owner_.start(a_->port()), "");
        tag_ = store_blob(owner_, random_bytes(200000, 5));
        ASSERT_EQ(text_of(bp_trans_transaction_finish_client(owner_.t())), "");
        ASSERT_EQ(puller_.start(a_->port()), "");
    }
    void TearDown() override {
        // Both connections end before the service.
        puller_.reset();
        owner_.reset();
        Replicate::TearDown();
    }
    transact_t *t() { return puller_.t(); }
    uint64_t hash_width() { return bp_settings_get_hash_width(bp_client_get_settings(puller_.client)); }
    // Sends the 601 and "BNP4Source"; sent, when given, writes in between
    // the answers the source is to find waiting when it starts.
    void ask(uint8_t width, uint32_t pending, uint32_t menu, const std::function<void()> &sent = {}) {
        bp_bnp4_pull_request_t q;
        q.version = 5;
        q.pending = pending;
        q.menu_size = menu;
        bp_bnp4_tag_set(&q.tag, tag_.data(), width);
        ASSERT_EQ(text_of(bp_bnp4_write_pull_request(t(), &q)), "");
        if (sent) sent();
        ASSERT_EQ(text_of(tr_write_string_eoc(t(), BP_BNP4_CHANNEL_STRING, "BNP4Source")), "");
    }
    // The source's 602 (version) or its 701's code.
    std::string answer() {
        uint32_t flags = 0;
        uint16_t version = 0;
        ml_error_stack *received = nullptr;
        std::string e = text_of(bp_bnp4_read_pull_reply(t(), &flags, &version, &received));
        if (!e.empty()) return "read " + e;
        if (received != nullptr) return code_of(text_of(received));
        return "version " + std::to_string(version);
    }
    // The tag reply "not here", for the source to find waiting.
    void not_here() {
        bp_bnp4_tag_t tag{};
        bp_bnp4_tag_set(&tag, tag_.data(), tag_.size());
        ASSERT_EQ(text_of(bp_bnp4_tag_reply_write(t(), &tag, BP_BNP4_TAG_NOT_PRESENT, nullptr)), "");
        ASSERT_EQ(text_of(tr_flush(t(), BP_BNP4_CHANNEL_TAG)), "");
    }
    // Answers the tag request "not here" (unless not_here sent the answer
    // already) and reads the first menu.
    bp_bnp4_menu_request_t *first_menu(bool answered = false) {
        bp_bnp4_header_t h;
        EXPECT_EQ(text_of(bp_bnp4_read_header(t(), BP_BNP4_CHANNEL_TAG, &h)), "");
        bp_bnp4_tag_request_t q{};
        EXPECT_EQ(text_of(bp_bnp4_tag_request_read(t(), &h, &q)), "");
        if (!answered) {
            EXPECT_EQ(text_of(bp_bnp4_tag_reply_write(t(), &q.tag, BP_BNP4_TAG_NOT_PRESENT, nullptr)), "");
            EXPECT_EQ(text_of(tr_flush(t(), BP_BNP4_CHANNEL_TAG)), "");
        }
        EXPECT_EQ(text_of(bp_bnp4_read_header(t(), BP_BNP4_CHANNEL_MENU, &h)), "");
        bp_bnp4_limits_t limits{hash_width(), 1 << 20, 0};
        bp_bnp4_menu_request_t *m = nullptr;
        EXPECT_EQ(text_of(bp_bnp4_menu_request_read(t(), &h, &limits, &m)), "");
        return m;
    }
    // The source's cancel: the code it carries ("" when none came).
    std::string cancel(bool answer) {
        bp_bnp4_header_t h;
        std::string e = text_of(bp_bnp4_read_header(t(), BP_BNP4_CHANNEL_MENU, &h));
        while (e.empty() && h.command == BP_BNP4_MENU_REQUEST) {
            // Later menus may precede the cancel.
            bp_bnp4_limits_t limits{hash_width(), 1 << 20, 0};
            bp_bnp4_menu_request_t *m = nullptr;
            e = text_of(bp_bnp4_menu_request_read(t(), &h, &limits, &m));
            bp_bnp4_menu_request_destroy(m);
            if (e.empty()) e = text_of(bp_bnp4_read_header(t(), BP_BNP4_CHANNEL_MENU, &h));
        }
        if (!e.empty()) return "read " + e;
        if (h.command != BP_BNP4_CANCEL) return "command " + std::to_string(h.command);
        bp_bnp4_in_t in = {t(), BP_BNP4_CHANNEL_MENU, int64_t(h.size)};
        ml_error_stack *why = nullptr;
        e = text_of(bp_bnp4_read_error(&in, &why));
        if (!e.empty()) return "read " + e;
        if (answer) {
            EXPECT_EQ(text_of(bp_bnp4_write_cancel_reply(t())), "");
        }
        return code_of(text_of(why));
    }
    // Whether the source ended the connection (a silent wait ends in the
    // source's read time-out).
    bool ended() {
        ml_error_stack *e = tr_send_eot(t());
        if (e == nullptr) e = tr_wait_eot(t());
        if (e == nullptr) e = tr_next(t());
        if (e == nullptr) e = bp_trans_transaction_finish_client(t());
        return !text_of(e).empty();
    }
    void request(const std::string &payload_entries, uint32_t count) {
        std::string s;
        bp_bnp4_tag_t none{};
        std::string body;
        bp_bnp4_put_u16(&body, 0);
        bp_bnp4_put_tag(&body, &none);
        bp_bnp4_put_u32(&body, count);
        body += payload_entries;
        bp_bnp4_put_header(&s, BP_BNP4_BLOCKLET_REQUEST, uint32_t(body.size()));
        s += body;
        ASSERT_EQ(text_of(tr_write(t(), BP_BNP4_CHANNEL_BLOCKLET, s.data(), s.size())), "");
        ASSERT_EQ(text_of(tr_flush(t(), BP_BNP4_CHANNEL_BLOCKLET)), "");
    }
    Client owner_, puller_;
    std::vector<uint8_t> tag_;
};

TEST_F(HostilePuller, PullRequestsRefusedWith701) {
    struct Case {
        const char *name;
        uint8_t width;
        uint32_t pending, menu;
    };
    const Case cases[] = {{"no tag", 0, 6, 1024}, {"short tag", 3, 6, 1024}, {"no pending menus", 32, 0, 1024},
                          {"menus of nothing", 32, 6, 0}};
    for (const Case &k : cases) {
        ask(k.width == 32 ? uint8_t(tag_.size()) : k.width, k.pending, k.menu);
        EXPECT_EQ(answer(), "10031") << k.name;
        // The source ends the connection after its refusal.
        EXPECT_TRUE(ended()) << k.name;
        ASSERT_EQ(puller_.start(a_->port()), "");
    }
}

TEST_F(HostilePuller, BlockletRequestsOutsideTheMenusAreCancelled) {
    bp_parsed_blocklet entry{};
    struct Case {
        const char *name;
        int kind;
    };
    const Case cases[] = {{"zero blocklets", 0}, {"more than the menus hold", 1}, {"unknown hash", 2},
                          {"known hash, other length", 3}};
    for (const Case &k : cases) {
        ask(uint8_t(tag_.size()), 6, 4);  // menus of 4 blocklets
        ASSERT_EQ(answer(), "version 5") << k.name;
        bp_bnp4_menu_request_t *m = first_menu();
        ASSERT_NE(m, nullptr);
        ASSERT_FALSE(m->entries.empty());
        entry = m->entries[0];
        std::string entries;
        uint32_t count = 0;
        if (k.kind == 1) {
            for (int i = 0; i < 4 * 6 + 1; ++i) bp_bnp4_put_short_entry(&entries, &entry);
            count = 4 * 6 + 1;
        } else if (k.kind >= 2) {
            bp_parsed_blocklet b = entry;
            if (k.kind == 2) b.hash.hash[0] ^= 0xFF;
            if (k.kind == 3) b.length += 1;
            bp_bnp4_put_short_entry(&entries, &b);
            count = 1;
        }
        bp_bnp4_menu_request_destroy(m);
        request(entries, count);
        EXPECT_EQ(cancel(true), "10031") << k.name;
        EXPECT_TRUE(ended()) << k.name;
        ASSERT_EQ(puller_.start(a_->port()), "");
    }
}

// A source whose read time-out is a second. The test's answers are written
// before the source starts, so that the second runs out only on the
// silences the test keeps, never on an answer late on a loaded machine.
class SilentPuller : public HostilePuller {
protected:
    void configure(ServiceOptions *o) override { o->timeout_ms = 1000; }
};

TEST_F(SilentPuller, AndAMissingCancelReplyEndAtTheSourcesReadTimeOut) {
    ask(uint8_t(tag_.size()), 6, 4, [&] { not_here(); });
    ASSERT_EQ(answer(), "version 5");
    bp_bnp4_menu_request_t *m = first_menu(true);
    ASSERT_NE(m, nullptr);
    bp_bnp4_menu_request_destroy(m);
    // Nothing more: the source gives up at its read time-out.
    EXPECT_TRUE(ended());
    ASSERT_EQ(puller_.start(a_->port()), "");
    // With a request of no blocklets, which the source reads once its
    // menus are out.
    ask(uint8_t(tag_.size()), 6, 4, [&] {
        not_here();
        request("", 0);
    });
    ASSERT_EQ(answer(), "version 5");
    m = first_menu(true);
    ASSERT_NE(m, nullptr);
    bp_bnp4_menu_request_destroy(m);
    // The cancel comes, but no 302: the source still ends.
    EXPECT_EQ(cancel(false), "10031");
    EXPECT_TRUE(ended());
}

// The client half against a scripted server: a reply tag of another width
// than the one asked about is refused as a broken reply.
class ReplicateBlobClient : public test_capture::BankTest {};

TEST_F(ReplicateBlobClient, ReplyTagMustHaveTheSessionsWidth) {
    const std::vector<uint8_t> tag(16, 0x42);
    for (size_t width : {size_t(16), size_t(17), size_t(8), size_t(0)}) {
        bp_test::TransactPair pair;
        std::string request;
        std::thread server([&] {
            ml_error_stack *e = tr_wait_eot(pair.server);
            char name[32];
            request.assign(name, tr_read(pair.server, 0, name, sizeof name));
            std::vector<uint8_t> reply(width, 0x24);
            if (e == nullptr && width != 0) e = tr_write(pair.server, 2, reply.data(), reply.size());
            bp_trans_server_reply(pair.server, nullptr, nullptr);
            if (e == nullptr) e = tr_send_eot(pair.server);
            text_of(e);
        });
        std::vector<uint8_t> out;
        std::string reply = text_of(bp_trans_replicate_blob_client(pair.client, BP_REPLICATE_SKIP_COMPRESSION,
                                                                     tag.data(), tag.size(), &out));
        server.join();
        EXPECT_EQ(request, "ReplicateBLOB");
        if (width == tag.size()) {
            EXPECT_EQ(reply, "");
            EXPECT_EQ(out, std::vector<uint8_t>(width, 0x24));
        } else {
            EXPECT_EQ(code_of(reply), "10021") << width;
            EXPECT_TRUE(out.empty());
        }
    }
}

// A source with sequence tags (BLOBTag 2) has no tag to offer: its first
// word is a menu.
class SequencePuller : public HostilePuller {
protected:
    void configure(ServiceOptions *o) override { o->settings = {{BP_SETTINGS_BLOB_TAG, BP_BLOB_TAG_SEQUENCE}}; }
};

TEST_F(SequencePuller, FirstWordIsAMenu) {
    ask(uint8_t(tag_.size()), 6, 4);
    ASSERT_EQ(answer(), "version 5");
    bp_bnp4_header_t h;
    ASSERT_EQ(text_of(bp_bnp4_read_header(t(), BP_BNP4_CHANNEL_MENU, &h)), "");
    EXPECT_EQ(h.command, uint32_t(BP_BNP4_MENU_REQUEST));
    EXPECT_EQ(tr_available(t(), BP_BNP4_CHANNEL_TAG), 0u);
    bp_bnp4_limits_t limits{hash_width(), 1 << 20, 0};
    bp_bnp4_menu_request_t *m = nullptr;
    ASSERT_EQ(text_of(bp_bnp4_menu_request_read(t(), &h, &limits, &m)), "");
    EXPECT_EQ(m->first_index, 0u);
    EXPECT_TRUE(m->flags & BP_BNP4_MENU_OPEN);
    bp_bnp4_menu_request_destroy(m);
    request("", 0);
    EXPECT_EQ(cancel(true), "10031");
}

}  // namespace
