// bp::LocalReplication against a real server on loopback over a Blockpool
// on disk: a connect dials through the whole handshake and its source
// reports the server's features, differencing protocol and address, with
// reads bounded by the asked time-out; sessions open and close there; end
// leaves it unconnected. A connect that fails hands nothing out, and a
// source this implementation did not make is refused with error 7 before
// anything runs.
#include "blockpool/engine/bp_local_replication.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/clientsv.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_replicate_test::DiskService;
using bp_replicate_test::ServiceOptions;
using bp_replicate_test::TwoServiceTest;
using bp_test::text_of;

std::string code_of(const std::string &e) { return e.substr(0, e.find(':')); }

// A loopback port nobody listens on (bound, then closed).
uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A source of some other implementation.
struct Foreign : bp::RemoteSource {
    bool connected() const override { return true; }
    std::string peer() const override { return "elsewhere"; }
    std::string identifier() const override { return ""; }
    const bp_server_features_t *features() const override { return nullptr; }
    uint32_t difference_protocol() const override { return BP_BNP_4; }
    transact_t *transaction() const override { return nullptr; }
    uint32_t link_compression() const override { return 0; }
    ml_error_stack *end(bool) override { return nullptr; }
};

class LocalReplication : public TwoServiceTest {
protected:
    LocalReplication() : TwoServiceTest("bp_local_replication") {}
    void start() {
        ServiceOptions b;
        b.vservers = {{"default", dir_ + "/b/"}};
        b_ = std::make_unique<DiskService>(dir_ + "/sb", b);
    }
    // The request for the virtual server of B, or of port.
    bp::RemoteSourceRequest request(const char *vserver, uint16_t port) {
        bp::RemoteSourceRequest r;
        r.address = "127.0.0.1";
        r.virtual_server = vserver;
        r.port = port;
        r.bnp_version = BP_BNP_4;
        r.credential = credential_;
        return r;
    }
    void SetUp() override {
        TwoServiceTest::SetUp();
        ASSERT_EQ(text_of(bp_credential_create("None", "", &credential_)), "");
    }
    void TearDown() override {
        bp_credential_destroy(credential_);
        TwoServiceTest::TearDown();
    }

    bp_credential_t *credential_ = nullptr;
    bp::StoreReplication &replication_ = bp::local_replication();
};

TEST_F(LocalReplication, ASourceReportsTheServerAndRunsSessionsThere) {
    start();
    bp::RemoteSourceRequest r = request("default", b_->port());
    r.read_timeout_seconds = uint32_t(test_wait::kPeerLimitMs / 1000);
    std::unique_ptr<bp::RemoteSource> source;
    ASSERT_EQ(text_of(replication_.connect(r, &source)), "");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->connected());
    EXPECT_TRUE(bp_server_features_has(source->features(), BP_SERVER_FEATURES_REPLICATE_SESSION));
    EXPECT_TRUE(bp_server_features_has(source->features(), BP_SERVER_FEATURES_REPLICATE_PULL));
    EXPECT_EQ(source->difference_protocol(), BP_BNP_4);
    EXPECT_NE(source->peer().find(std::to_string(b_->port())), std::string::npos) << source->peer();
    EXPECT_NE(source->transaction(), nullptr);
    bp_client_t *client = bp::LocalReplication::client_of(source.get());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->connection->read_timeout_ms, test_wait::kPeerLimitMs) << "the asked bound on every read";
    EXPECT_EQ(text_of(replication_.open_session(source.get())), "");
    EXPECT_EQ(text_of(replication_.close_session(source.get())), "");
    EXPECT_EQ(text_of(source->end(false)), "");
    EXPECT_FALSE(source->connected());
    EXPECT_EQ(text_of(source->end(false)), "") << "ending an ended source is nothing";
}

// A source dropped without its end is closed at once; the server goes on
// serving.
TEST_F(LocalReplication, ASourceNotEndedIsClosedWithItsObject) {
    start();
    std::unique_ptr<bp::RemoteSource> source;
    ASSERT_EQ(text_of(replication_.connect(request("default", b_->port()), &source)), "");
    EXPECT_EQ(text_of(replication_.open_session(source.get())), "");
    source.reset();
    ASSERT_EQ(text_of(replication_.connect(request("default", b_->port()), &source)), "");
    EXPECT_EQ(text_of(source->end(false)), "");
}

TEST_F(LocalReplication, AFailedConnectHandsNothingOut) {
    start();
    struct Case {
        const char *name;
        const char *vserver;
        uint16_t port;
        const char *code;  // NULL: any error
    };
    const Case cases[] = {
        {"unknown virtual server", "nothere", b_->port(), "10026"},
        {"nobody listening", "default", closed_port(), nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<bp::RemoteSource> source;
        const std::string e = text_of(replication_.connect(request(k.vserver, k.port), &source));
        EXPECT_NE(e, "");
        if (k.code != nullptr) EXPECT_EQ(code_of(e), k.code) << e;
        EXPECT_EQ(source, nullptr);
    }
    // The refusals left the server serving.
    std::unique_ptr<bp::RemoteSource> source;
    ASSERT_EQ(text_of(replication_.connect(request("default", b_->port()), &source)), "");
    EXPECT_EQ(text_of(source->end(false)), "");
}

TEST_F(LocalReplication, ASourceOfAnotherImplementationIsRefused) {
    Foreign foreign;
    EXPECT_EQ(bp::LocalReplication::client_of(&foreign), nullptr);
    EXPECT_EQ(bp::LocalReplication::client_of(nullptr), nullptr);
    const uint8_t tag[4] = {1, 2, 3, 4};
    bp_bnp4_tag_t out{};
    const bp::ReplicateOptions options;
    // No store session is given: past the refusal, a push or pull would
    // answer another error.
    EXPECT_EQ(code_of(text_of(replication_.open_session(&foreign))), "7");
    EXPECT_EQ(code_of(text_of(replication_.close_session(&foreign))), "7");
    EXPECT_EQ(code_of(text_of(replication_.push(nullptr, &foreign, nullptr, tag, 4, &out, nullptr, options))), "7");
    EXPECT_EQ(code_of(text_of(replication_.pull(nullptr, &foreign, nullptr, tag, 4, &out, nullptr, options))), "7");
    EXPECT_EQ(out.width, 0);
}

}  // namespace
