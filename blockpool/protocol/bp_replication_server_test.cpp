// The remote-session and replication transactions' server halves over a
// replication that dials nobody (a recording stand-in), on an in-memory
// connection pair, with nothing of the engine or the store linked: a
// request the half refuses never reaches the replication, a checked one
// reaches it as it was sent, what the replication answers reaches the
// client in the transactions' wire form, the connection's slot holds a
// source exactly from a successful RemoteConnect to its end, ReplicateBLOBV2
// runs on the source's transaction, and a server without replication
// refuses every one of these transactions with error 7.
#include "blockpool/protocol/bp_store_replication.h"

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_replicate_file.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_remote_server.h"
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"
#include "blockpool/protocol/bp_trans_replicate_server.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/protocol/bp_trans_stream_test_store.h"
#include "blockpool/protocol/bp_trans_write_file.h"
#include "common/network/clientsv.h"
#include "common/network/ml_trans_observe.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

// "code: text", the oldest entry first; "" for NULL.
std::string take(ml_error_stack *e) { return bp_test::text_of(e); }

std::string code_of(const std::string &reply) { return reply.substr(0, reply.find(':')); }

struct Recorder;

// A source that records how it was ended and that it was destroyed.
struct Source : bp::RemoteSource {
    Recorder *r;
    bool is_connected = true;
    bp_server_features_t *announced;
    transact_t *remote = nullptr;  // the connection's transaction
    explicit Source(Recorder *owner, const char *features = "ReplicateSession,ReplicatePull");
    ~Source() override;
    bool connected() const override { return is_connected; }
    std::string peer() const override { return "127.0.0.1:4242"; }
    std::string identifier() const override { return "remote-7"; }
    const bp_server_features_t *features() const override { return announced; }
    uint32_t difference_protocol() const override { return BP_BNP_4; }
    transact_t *transaction() const override { return remote; }
    uint32_t link_compression() const override { return 0; }
    ml_error_stack *end(bool abort) override;
};

// A replication that records what it was asked and answers what the test
// set.
struct Recorder : bp::StoreReplication {
    std::vector<std::string> calls;
    bp::RemoteSourceRequest dialled;
    std::string method;  // of the credential dialled with
    int error_code = 0;            // 0: success; else every operation fails with it
    int end_error_code = 0;        // what a source's end answers
    int destroyed = 0;
    bp::ReplicateOptions options;
    std::vector<uint8_t> tag;
    uint8_t answer_byte = 0x5A;  // the replicated tag: the sent width of this byte

    ml_error_stack *fail() {
        return error_code == 0 ? nullptr : ml_error_stack_create(error_code, "The stand-in failed.");
    }
    ml_error_stack *connect(const bp::RemoteSourceRequest &request, std::unique_ptr<bp::RemoteSource> *out) override {
        calls.push_back("connect");
        dialled = request;
        const char *m = bp_credential_get_security_method_name(request.credential);
        method = m != nullptr ? m : "";
        if (error_code != 0) return fail();
        *out = std::make_unique<Source>(this);
        return nullptr;
    }
    ml_error_stack *open_session(bp::RemoteSource *) override {
        calls.push_back("open");
        return fail();
    }
    ml_error_stack *close_session(bp::RemoteSource *) override {
        calls.push_back("close");
        return fail();
    }
    ml_error_stack *replicate(const char *what, const uint8_t *t, uint64_t n, bp_bnp4_tag_t *out, ml_observe *registry,
                              const bp::ReplicateOptions &o) {
        calls.push_back(what);
        tag.assign(t, t + n);
        options = o;
        if (registry != nullptr) ml_observe_set(registry, "Stand-in", what);
        if (error_code != 0) return fail();
        std::vector<uint8_t> answer(n, answer_byte);
        bp_bnp4_tag_set(out, answer.data(), answer.size());
        return nullptr;
    }
    ml_error_stack *push(bp::StoreSession *, bp::RemoteSource *, ml_log *, const uint8_t *t, uint64_t n,
                         bp_bnp4_tag_t *out, ml_observe *registry, const bp::ReplicateOptions &o) override {
        return replicate("push", t, n, out, registry, o);
    }
    ml_error_stack *pull(bp::StoreSession *, bp::RemoteSource *, ml_log *, const uint8_t *t, uint64_t n,
                         bp_bnp4_tag_t *out, ml_observe *registry, const bp::ReplicateOptions &o) override {
        return replicate("pull", t, n, out, registry, o);
    }
};

Source::Source(Recorder *owner, const char *features)
    : r(owner), announced(bp_server_features_create(nullptr, 0, features)) {}
Source::~Source() {
    ++r->destroyed;
    bp_server_features_destroy(announced);
}
ml_error_stack *Source::end(bool abort) {
    r->calls.push_back(abort ? "abort" : "end");
    is_connected = false;
    return r->end_error_code == 0 ? nullptr : ml_error_stack_create(r->end_error_code, "The End failed.");
}

// The thread package is started for each test: a BLOB copy runs the file
// transfer's threads. No test may leave an assertion report behind.
class ReplicationServer : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
    }
    void TearDown() override {
        EXPECT_TRUE(test_capture::reports().empty()) << test_capture::reports().front();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
};

// Runs the half on the server end while the client sends the request
// (channel writes, then EOT), waits for the server's EOT and reads the
// reply with read; the half's result.
// client_address (NULL: the pair's own, the server's address) is the
// address the server sees the client on.
int exchange(const std::function<int(transact_t *)> &half, const std::function<void(transact_t *)> &request,
             const std::function<void(transact_t *)> &read, const char *client_address = nullptr) {
    bp_test::TransactPair p;
    if (client_address != nullptr) snprintf(p.b->remote_address, sizeof p.b->remote_address, "%s", client_address);
    int result = -1;
    std::thread server([&] { result = half(p.server); });
    request(p.client);
    EXPECT_EQ(take(tr_send_eot(p.client)), "");
    EXPECT_EQ(take(tr_wait_eot(p.client)), "");
    read(p.client);
    take(tr_next(p.client));
    server.join();
    return result;
}

std::string channel(transact_t *t, uint16_t c) {
    std::string s(tr_available(t, c), '\0');
    if (!s.empty()) s.resize(tr_read(t, c, s.data(), s.size()));
    return s;
}

void write(transact_t *t, uint16_t c, const std::string &text) {
    EXPECT_EQ(take(tr_write(t, c, text.data(), text.size())), "");
    EXPECT_EQ(take(tr_send_eoc(t, c)), "");
}

std::string port_bytes(uint32_t port) {
    return std::string{char(port >> 24), char(port >> 16), char(port >> 8), char(port)};
}

// A RemoteConnect request, field by field.
struct Connect {
    std::string address = "127.0.0.1";
    std::string vserver = "target";
    std::string port = port_bytes(4242);  // the raw bytes of channel 3
    std::string method = "None";
    std::string secret;
    std::string version = "BNP4";
    void send(transact_t *t) const {
        write(t, 0, "RemoteConnect");
        write(t, 1, address);
        write(t, 2, vserver);
        write(t, 3, port);
        write(t, 4, method);
        write(t, 5, secret);
        write(t, 6, version);
    }
};

// The reply of a RemoteConnect and of the plain remote transactions.
struct Reply {
    std::string error, features, version;
    void read(transact_t *t) {
        if (tr_available(t, 2) != 0) {
            rope *names = rope_create(0);
            EXPECT_EQ(take(tr_read_rope(t, 2, names)), "");
            features = rope_cstr(names);
            rope_destroy(names);
        }
        version = channel(t, 3);
        error = take(bp_trans_receive_error(t, 0, 1));
    }
};

// A RemoteConnect against the recorder: the virtual server the request
// came in on reads with time-outs of 1.5 s.
int connect(Recorder *r, const Connect &request, Reply *reply, bp::RemoteSource **slot,
            const bp_settings_t *settings = nullptr, const char *client_address = nullptr) {
    bp_config_vserver_t current;
    current.timeout_millisecs_value = 1500;
    return exchange(
        [&](transact_t *t) { return bp_trans_remote_connect_server(t, nullptr, r, &current, nullptr, settings, slot); },
        [&](transact_t *t) { request.send(t); }, [&](transact_t *t) { reply->read(t); }, client_address);
}

TEST_F(ReplicationServer, ConnectPassesTheCheckedRequestAndAnswersTheSourcesFeatures) {
    Recorder r;
    bp::RemoteSource *slot = nullptr;
    Reply reply;
    const auto *settings = reinterpret_cast<const bp_settings_t *>(&r);  // passed through, never read
    EXPECT_EQ(connect(&r, Connect{}, &reply, &slot, settings), 0);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.features, "ReplicateSession,ReplicatePull");
    EXPECT_EQ(reply.version, "BNP4");
    ASSERT_EQ(r.calls, std::vector<std::string>{"connect"});
    EXPECT_EQ(r.dialled.address, "127.0.0.1");
    EXPECT_EQ(r.dialled.virtual_server, "target");
    EXPECT_EQ(r.dialled.port, 4242);
    EXPECT_EQ(r.dialled.bnp_version, BP_BNP_4);
    EXPECT_EQ(r.dialled.read_timeout_seconds, 2u) << "TimeoutMillisecs 1500, rounded up";
    EXPECT_EQ(r.dialled.settings, settings);
    EXPECT_EQ(r.method, "None");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(r.destroyed, 0);
    EXPECT_FALSE(bp_trans_remote_source_end(slot, false, nullptr));
    EXPECT_EQ(r.destroyed, 1);
}

// The source's own failure reaches the client; nothing is left in the slot.
TEST_F(ReplicationServer, AFailedConnectAnswersItsErrorAndLeavesTheSlotEmpty) {
    Recorder r;
    r.error_code = BP_ERROR_NETWORK_ARGUMENT;
    bp::RemoteSource *slot = nullptr;
    Reply reply;
    EXPECT_EQ(connect(&r, Connect{}, &reply, &slot), 1);
    EXPECT_EQ(reply.error, "10026: The stand-in failed.");
    EXPECT_EQ(reply.features, "");
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(r.calls, std::vector<std::string>{"connect"});
}

// Each refusal is answered before anything is dialled; the slot stays
// empty. Files of a TLS credential are server-host paths: named by a client
// that is not on the server's host, they end the connection as a
// local-only transaction does; without a LocalFileRoot they are refused.
TEST_F(ReplicationServer, ConnectRequestsRefusedBeforeAnythingIsDialled) {
    struct Case {
        const char *name;
        Connect request;
        const char *code;
        int result;
        const char *client_address = nullptr;
    };
    std::vector<Case> cases = {
        {"password on an unencrypted session", {}, "10028", 1},
        {"three-byte port", {}, "10021", 1},
        {"five-byte port", {}, "10021", 1},
        {"port above 65535", {}, "8", 1},
        {"port 0", {}, "8", 1},
        {"unknown differencing protocol", {}, "7", 1},
        {"unresolvable address", {}, "8", 1},
        {"TLS files from a client on another host", {}, "10024", 2, "192.0.2.9"},
        {"TLS files without a LocalFileRoot", {}, "7", 1},
    };
    cases[0].request.method = "SHA-AES";
    cases[0].request.secret = "secret";
    cases[1].request.port = port_bytes(4242).substr(1);
    cases[2].request.port = port_bytes(4242) + "x";
    cases[3].request.port = port_bytes(66598);
    cases[4].request.port = port_bytes(0);
    cases[5].request.version = "BNP";
    cases[6].request.address = "no such host.invalid";
    cases[7].request.method = "TLS-SHA256-AES256";
    cases[7].request.secret = "/ca.pem:/cert.pem:/key.pem";
    cases[8].request = cases[7].request;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder r;
        bp::RemoteSource *slot = nullptr;
        Reply reply;
        EXPECT_EQ(connect(&r, k.request, &reply, &slot, nullptr, k.client_address), k.result);
        EXPECT_EQ(code_of(reply.error), k.code) << reply.error;
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(slot, nullptr);
    }
}

// OpenRemoteSession and CloseRemoteSession: the replication runs only on a
// connected source; a failure there ends the client's connection.
TEST_F(ReplicationServer, RemoteSessionsRunOnAConnectedSourceOnly) {
    struct Case {
        const char *name;
        bool open;
        int source;  // 0 none, 1 connected, 2 no longer connected
        int error_code;
        const char *reply;
        std::vector<std::string> calls;
        int result;
    };
    const Case cases[] = {
        {"open without a source", true, 0, 0, "10010: No remote connection is open.", {}, 2},
        {"close without a source", false, 0, 0, "10010: No remote connection is open.", {}, 2},
        {"open on a lost source", true, 2, 0, "10021: Network connection lost.", {}, 2},
        {"close on a lost source", false, 2, 0, "", {}, 0},
        {"open", true, 1, 0, "", {"open"}, 0},
        {"close", false, 1, 0, "", {"close"}, 0},
        {"open failing there", true, 1, BP_ERROR_NETWORK, "10021: The stand-in failed.", {"open"}, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder r;
        Source source(&r);
        source.is_connected = k.source == 1;
        r.error_code = k.error_code;
        bp::RemoteSource *s = k.source == 0 ? nullptr : &source;
        Reply reply;
        const int result = exchange(
            [&](transact_t *t) {
                return k.open ? bp_trans_open_remote_session_server(t, nullptr, &r, s)
                              : bp_trans_close_remote_session_server(t, nullptr, &r, s);
            },
            [&](transact_t *t) { write(t, 0, k.open ? "OpenRemoteSession" : "CloseRemoteSession"); },
            [&](transact_t *t) { reply.read(t); });
        EXPECT_EQ(reply.error, k.reply);
        EXPECT_EQ(r.calls, k.calls);
        EXPECT_EQ(result, k.result);
    }
}

// RemoteDisconnect ends a connected source (End, not an abort), destroys
// it and empties the slot, whatever the End answered.
TEST_F(ReplicationServer, DisconnectEndsTheSourceAndEmptiesTheSlot) {
    struct Case {
        const char *name;
        bool connected;
        int end_error_code;
        const char *reply;
        std::vector<std::string> calls;
        int result;
    };
    const Case cases[] = {
        {"connected", true, 0, "", {"end"}, 0},
        {"End failing", true, BP_ERROR_NETWORK, "10021: The End failed.", {"end"}, 2},
        {"no longer connected", false, 0, "", {}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder r;
        r.end_error_code = k.end_error_code;
        auto *source = new Source(&r);
        source->is_connected = k.connected;
        bp::RemoteSource *slot = source;
        Reply reply;
        const int result = exchange([&](transact_t *t) { return bp_trans_remote_disconnect_server(t, nullptr, &slot); },
                                    [&](transact_t *t) { write(t, 0, "RemoteDisconnect"); },
                                    [&](transact_t *t) { reply.read(t); });
        EXPECT_EQ(reply.error, k.reply);
        EXPECT_EQ(r.calls, k.calls);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(r.destroyed, 1);
    }
}

// The end of a connection ends its source: an abort closes it at once and
// its failure is not one of the connection's; a failed End is.
TEST_F(ReplicationServer, TheConnectionsEndEndsItsSource) {
    struct Case {
        bool abort;
        int end_error_code;
        bool connected;
        std::vector<std::string> calls;
        bool failed;
    };
    const Case cases[] = {
        {false, 0, true, {"end"}, false},
        {false, BP_ERROR_NETWORK, true, {"end"}, true},
        {true, BP_ERROR_NETWORK, true, {"abort"}, false},
        {false, BP_ERROR_NETWORK, false, {}, false},
    };
    for (const Case &k : cases) {
        Recorder r;
        r.end_error_code = k.end_error_code;
        auto *source = new Source(&r);
        source->is_connected = k.connected;
        EXPECT_EQ(bp_trans_remote_source_end(source, k.abort, nullptr), k.failed);
        EXPECT_EQ(r.calls, k.calls);
        EXPECT_EQ(r.destroyed, 1);
    }
    bp_server_halves_t halves;
    bp_trans_remote_install(&halves);
    EXPECT_EQ(halves.remote_client_end, bp_trans_remote_source_end);
}

// ReplicateBLOB: the flag words reach the replication as options, its tag
// comes back on channel 2, asked observations on channel 3.
TEST_F(ReplicationServer, ReplicateBlobPassesTheOptionsAndAnswersTheTag) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint16_t, std::string>> words;
        const char *call;
        bool update_references, skip_compression, open_flag;
    };
    const Case cases[] = {
        {"push", {{5, "No"}, {6, "No"}}, "push", true, false, false},
        {"pull", {{5, "No"}, {6, "Yes"}}, "pull", true, false, false},
        {"push, every option",
         {{3, "DontUpdateRefcounts"}, {4, "DontCompress"}, {5, "Yes"}, {6, "No"}},
         "push",
         false,
         true,
         true},
        // The words are compared exactly.
        {"words not quite right", {{3, "dontupdaterefcounts"}, {4, "DontCompress "}, {5, "yes"}, {6, "Yes!"}},
         "push", true, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder r;
        Source source(&r);
        auto *session = reinterpret_cast<bp::StoreSession *>(&r);  // passed through, never used
        std::string tag, error;
        const int result = exchange(
            [&](transact_t *t) { return bp_trans_replicate_blob_server(t, nullptr, &r, session, &source); },
            [&](transact_t *t) {
                write(t, 0, "ReplicateBLOB");
                write(t, 1, std::string(20, '\x09'));
                for (const auto &[c, w] : k.words) write(t, c, w);
            },
            [&](transact_t *t) {
                tag = channel(t, 2);
                error = take(bp_trans_receive_error(t, 0, 1));
            });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, "");
        EXPECT_EQ(tag, std::string(20, '\x5A'));
        EXPECT_EQ(r.calls, std::vector<std::string>{k.call});
        EXPECT_EQ(r.tag, std::vector<uint8_t>(20, 9));
        EXPECT_EQ(r.options.update_references, k.update_references);
        EXPECT_EQ(r.options.skip_compression, k.skip_compression);
        EXPECT_EQ(r.options.open_flag, k.open_flag);
    }

    // Observations asked for: the server's values and the replication's.
    Recorder r;
    Source source(&r);
    ml_observe *o = nullptr;
    ASSERT_EQ(take(ml_observe_create(&o)), "");
    std::string error;
    exchange(
        [&](transact_t *t) {
            return bp_trans_replicate_blob_server(t, nullptr, &r, reinterpret_cast<bp::StoreSession *>(&r), &source);
        },
        [&](transact_t *t) {
            write(t, 0, "ReplicateBLOB");
            write(t, 1, std::string(4, '\x01'));
            write(t, 2, "RequestObservation");
            write(t, 3, "DontUpdateRefcounts");
        },
        [&](transact_t *t) {
            EXPECT_EQ(take(ml_trans_observe_receive(o, t, 3)), "");
            error = take(bp_trans_receive_error(t, 0, 1));
        });
    EXPECT_EQ(error, "");
    const std::pair<const char *, const char *> expected[] = {{"BNP version", "BNP4"},
                                                              {"Update Reference Counts on Target", "No"},
                                                              {"Skip Compression", "No"},
                                                              {"Stand-in", "push"}};
    for (const auto &[name, value] : expected) {
        ml_observe_value v{};
        ml_observe_get(o, name, 0, &v);
        EXPECT_STREQ(v.value, value) << name;
    }
    ml_observe_destroy(o);
}

// Requests refused before the replication runs, and the replication's own
// failures: each names the BLOB it failed; a lost remote connection
// (10021) reaches the client as 10029 and ends its connection.
TEST_F(ReplicationServer, ReplicateBlobRefusalsAndFailures) {
    struct Case {
        const char *name;
        std::string tag;
        bool session;
        int error_code;
        const char *reply;
        std::vector<std::string> calls;
        int result;
    };
    const Case cases[] = {
        {"no tag", "", true, 0, "8: A BLOB tag of 0 bytes cannot be replicated.\n-\nFailed to replicate.", {}, 1},
        {"33-byte tag", std::string(33, '\x01'), true, 0,
         "8: A BLOB tag of over 32 bytes cannot be replicated.\n-\nFailed to replicate.", {}, 1},
        {"no Blockpool transaction", "\x0A\x0B", false, 0,
         "10010: No Blockpool transaction is active.\n-\nFailed to replicate BLOB 0A0B.", {}, 1},
        {"refused by the replication", "\x0A\x0B", true, BP_ERROR_UNSUPPORTED,
         "7: The stand-in failed.\n-\nFailed to replicate BLOB 0A0B.", {"push"}, 1},
        {"remote connection lost", "\x0A\x0B", true, BP_ERROR_NETWORK,
         "10029: The stand-in failed.\n-\nFailed to replicate BLOB 0A0B.", {"push"}, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder r;
        r.error_code = k.error_code;
        Source source(&r);
        auto *session = k.session ? reinterpret_cast<bp::StoreSession *>(&r) : nullptr;
        std::string tag, error;
        const int result = exchange(
            [&](transact_t *t) { return bp_trans_replicate_blob_server(t, nullptr, &r, session, &source); },
            [&](transact_t *t) {
                write(t, 0, "ReplicateBLOB");
                write(t, 1, k.tag);
            },
            [&](transact_t *t) {
                tag = channel(t, 2);
                error = take(bp_trans_receive_error(t, 0, 1));
            });
        EXPECT_EQ(error, k.reply);
        EXPECT_EQ(tag, "");
        EXPECT_EQ(r.calls, k.calls);
        EXPECT_EQ(result, k.result);
    }
}

// ReplicateBLOBV2 takes its remote side from the connection's source: its
// transaction, when it is connected and announced ReplicateBLOBV2.
TEST_F(ReplicationServer, ReplicateBlobV2TakesTheRemoteSideFromTheSource) {
    const std::string dir = bp_test::make_temp_dir("bp_replication_server");
    const std::string local_root = dir + "/local/", remote_root = dir + "/remote/";
    std::filesystem::create_directories(local_root);
    std::filesystem::create_directories(remote_root);
    bp_test::write_file(local_root + "src", "0123456789");
    bp_config_vserver_t vserver;
    vserver.local_file_root = {true, local_root};
    const std::string with_v2 = std::string("ReplicateSession,") +
                                bp_server_features_name(BP_SERVER_FEATURES_REPLICATE_BLOB_V2);
    struct Case {
        const char *name;
        int source;  // 0 none, 1 connected, 2 no longer connected
        std::string features;
        const char *reply;
    };
    const Case cases[] = {
        {"no source", 0, with_v2, "7: Replicate file not supported."},
        {"lost source", 2, with_v2, "7: Replicate file not supported."},
        {"source without ReplicateBLOBV2", 1, "ReplicateSession", "7: Replicate file not supported."},
        {"source with ReplicateBLOBV2", 1, with_v2, ""},
    };
    // The copy runs as an operation of the connection's store session.
    bp_test::MemoryStore store;
    bp_test::MemorySession session;
    session.store = &store;
    session.operations = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder r;
        bp_test::TransactPair client, remote;
        for (transact_t *t : {client.client, client.server, remote.client, remote.server}) tr_set_channel_count(t, 32);
        Source source(&r, k.features.c_str());
        source.is_connected = k.source == 1;
        source.remote = remote.client;
        auto connection = std::make_unique<bp_connection_t>();
        connection->remote_client = k.source == 0 ? nullptr : &source;
        bp_server_session_call_t call{};
        call.transaction = client.server;
        call.connection = connection.get();
        call.vserver = &vserver;
        call.session = &session;
        const bool served = *k.reply == '\0';
        int written = -1;
        std::thread writer;
        if (served) writer = std::thread([&] { written = bp_trans_write_file_server(remote.server, nullptr, remote_root.c_str(), 0); });
        int result = -1;
        std::thread half([&] { result = bp_trans_replicate_blob_v2_half(&call); });
        bp_replicate_v2_request_t request;
        request.source_kind = BP_REPLICATE_KIND_FILE;
        request.source.path = local_root + "src";
        request.destination_kind = BP_REPLICATE_KIND_FILE;
        request.destination.path = "copy";
        const std::string reply = take(bp_trans_replicate_blob_v2_client(client.client, &request, nullptr, nullptr));
        half.join();
        if (served) writer.join();
        EXPECT_EQ(reply, k.reply);
        EXPECT_EQ(result, served ? 0 : 1);
        if (served) {
            EXPECT_EQ(written, 0);
            EXPECT_EQ(test_capture::slurp(remote_root + "copy"), "0123456789");
        }
        connection->remote_client = nullptr;
    }
    std::filesystem::remove_all(dir);
}

// A server whose owner installed no replication refuses each of these
// transactions as one it does not offer, and leaves the slot alone.
TEST_F(ReplicationServer, WithoutReplicationEveryHalfRefusesWithError7) {
    struct Case {
        const char *wire, *name;
        bp_server_session_half_t half;
    } cases[] = {
        {"RemoteConnect", "Remote Connect", bp_trans_remote_connect_half},
        {"RemoteDisconnect", "Remote Disconnect", bp_trans_remote_disconnect_half},
        {"OpenRemoteSession", "Open Remote Session", bp_trans_open_remote_session_half},
        {"CloseRemoteSession", "Close Remote Session", bp_trans_close_remote_session_half},
        {"ReplicateBLOB", "Replicate BLOB", bp_trans_replicate_blob_half},
    };
    bp_server_halves_t installed;
    bp_trans_remote_install(&installed);
    bp_trans_replicate_install(&installed);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(installed.by_id[bp_server_transaction_find(c.name)], c.half);
        Recorder r;
        Source *source = new Source(&r);
        auto server = std::make_unique<bp_server_t>();
        auto connection = std::make_unique<bp_connection_t>();
        connection->remote_client = source;
        bp_test::TransactPair p;
        bp_server_session_call_t call{};
        call.transaction = p.server;
        call.server = server.get();
        call.connection = connection.get();
        call.session = reinterpret_cast<bp::StoreSession *>(&call);
        int result = -1;
        std::thread half([&] { result = c.half(&call); });
        Connect request;
        if (std::string(c.wire) == "RemoteConnect") {
            request.send(p.client);
        } else {
            write(p.client, 0, c.wire);
        }
        EXPECT_EQ(take(tr_send_eot(p.client)), "");
        EXPECT_EQ(take(tr_wait_eot(p.client)), "");
        const std::string error = take(bp_trans_receive_error(p.client, 0, 1));
        take(tr_next(p.client));
        half.join();
        EXPECT_EQ(error.substr(0, error.find('\n')),
                  std::string("7: The transaction \"") + c.name +
                      "\" is not supported by this server. Try upgrading the server.");
        EXPECT_EQ(result, 1);
        EXPECT_EQ(connection->remote_client, source);
        EXPECT_TRUE(r.calls.empty());
        delete source;
    }
}

}  // namespace
