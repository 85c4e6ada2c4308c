// Remote connect and remote sessions between two servers on loopback over
// Blockpools on disk: the whole cycle (connect, open, close, disconnect)
// with the source's features and differencing protocol returned, the
// request checks that refuse before anything is dialled (a listener that
// must see no connection), the server dialling itself, and the remote
// client ended with the connection that holds it.
#include "blockpool/engine/bp_trans_remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_replicate_test::Client;
using bp_replicate_test::DiskService;
using bp_replicate_test::ServiceOptions;
using bp_replicate_test::TwoServiceTest;
using bp_test::text_of;

// A loopback listener that never accepts: whether anybody dialled it.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Listener() { close(fd); }
    bool dialled() {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return false;
        close(c);
        return true;
    }
};

// A RemoteConnect request written field by field; the reply's code.
struct Request {
    std::string address = "127.0.0.1";
    std::string vserver = "default";
    std::string port;  // the raw bytes of channel 3
    std::string method = "None";
    std::string secret;
    std::string version = "BNP4";
};

std::string code_of(const std::string &reply) { return reply.substr(0, reply.find(':')); }

std::string port_bytes(uint32_t port) {
    std::string b(4, '\0');
    b[0] = char(port >> 24);
    b[1] = char(port >> 16);
    b[2] = char(port >> 8);
    b[3] = char(port);
    return b;
}

std::string send(transact_t *t, const Request &r) {
    tr_write_string_eoc(t, 0, "RemoteConnect");
    tr_write_string_eoc(t, 1, r.address.c_str());
    tr_write_string_eoc(t, 2, r.vserver.c_str());
    tr_write(t, 3, r.port.data(), r.port.size());
    tr_send_eoc(t, 3);
    tr_write_string_eoc(t, 4, r.method.c_str());
    tr_write_string_eoc(t, 5, r.secret.c_str());
    tr_write_string_eoc(t, 6, r.version.c_str());
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return "transport " + text_of(e);
    ml_error_stack *reply = bp_trans_receive_error(t, 0, 1);
    e = tr_next(t);
    if (e != nullptr) {
        text_of(reply);
        return "transport " + text_of(e);
    }
    return text_of(reply);
}

class RemoteSession : public TwoServiceTest {
protected:
    RemoteSession() : TwoServiceTest("bp_remote") {}
    // Server A ("default" on pool a, "other" on pool c, "twin" on pool a
    // by another spelling) and server B ("default" on pool b).
    void start() {
        ServiceOptions a;
        a.vservers = {{"default", dir_ + "/a/"}, {"other", dir_ + "/c/"}, {"twin", dir_ + "/./a/"}};
        a_ = std::make_unique<DiskService>(dir_ + "/sa", a);
        ServiceOptions b;
        b.vservers = {{"default", dir_ + "/b/"}};
        b_ = std::make_unique<DiskService>(dir_ + "/sb", b);
    }
};

TEST_F(RemoteSession, ConnectOpenCloseDisconnectReturnsTheSourceFeatures) {
    start();
    Client c;
    ASSERT_EQ(c.start(a_->port()), "");
    bp_server_features_t *features = nullptr;
    uint32_t version = 0;
    ASSERT_EQ(text_of(bp_trans_remote_connect_client(c.t(), "127.0.0.1", "default", b_->port(), nullptr, BP_BNP_4,
                                                     0, &features, &version)),
              "");
    ASSERT_NE(features, nullptr);
    EXPECT_TRUE(bp_server_features_has_names(features));
    EXPECT_TRUE(bp_server_features_has(features, BP_SERVER_FEATURES_REPLICATE_SESSION));
    EXPECT_EQ(version, BP_BNP_4);
    bp_server_features_destroy(features);
    // The states order the rest: a second connect is out of order.
    features = nullptr;
    EXPECT_EQ(text_of(bp_trans_remote_connect_client(c.t(), "127.0.0.1", "default", b_->port(), nullptr, BP_BNP_4,
                                                     0, &features, &version))
                  .substr(0, 6),
              "10010:");
    EXPECT_EQ(text_of(bp_trans_open_remote_session_client(c.t())), "");
    EXPECT_EQ(text_of(bp_trans_close_remote_session_client(c.t())), "");
    EXPECT_EQ(text_of(bp_trans_remote_disconnect_client(c.t())), "");
    // Back in the working state: the session goes on.
    EXPECT_EQ(text_of(bp_trans_transaction_finish_client(c.t())), "");
}

TEST_F(RemoteSession, RequestsRefusedBeforeAnythingIsDialled) {
    start();
    Listener target;
    struct Case {
        const char *name;
        Request request;
        const char *code;
    };
    Request base;
    base.port = port_bytes(target.port);
    Case cases[] = {
        {"password on a None session", base, "10028"},
        {"three-byte port", base, "10021"},
        {"five-byte port", base, "10021"},
        {"port 66598", base, "8"},
        {"port 0", base, "8"},
        {"unknown protocol", base, "7"},
        {"unresolvable address", base, "8"},
    };
    cases[0].request.secret = "secret";
    cases[0].request.method = "SHA-AES";
    cases[1].request.port = port_bytes(target.port).substr(1);
    cases[2].request.port = port_bytes(target.port) + "x";
    cases[3].request.port = port_bytes(66598);
    cases[4].request.port = port_bytes(0);
    cases[5].request.version = "BNP";
    cases[6].request.address = "no such host.invalid";
    Client c;
    ASSERT_EQ(c.start(a_->port()), "");
    for (const Case &k : cases) {
        std::string reply = send(c.t(), k.request);
        EXPECT_EQ(reply.substr(0, reply.find(':')), k.code) << k.name << ": " << reply;
        EXPECT_FALSE(target.dialled()) << k.name;
    }
    // The client half keeps a password off an unencrypted session.
    bp_credential_t *credential = nullptr;
    ASSERT_EQ(text_of(bp_credential_create("SHA-AES", "secret", &credential)), "");
    bp_server_features_t *features = nullptr;
    uint32_t version = 0;
    EXPECT_EQ(text_of(bp_trans_remote_connect_client(c.t(), "127.0.0.1", "default", target.port, credential,
                                                     BP_BNP_4, 0, &features, &version))
                  .substr(0, 6),
              "10028:");
    bp_credential_destroy(credential);
    EXPECT_FALSE(target.dialled());
    // Every refusal left the connection in its working state.
    EXPECT_EQ(text_of(bp_trans_transaction_finish_client(c.t())), "");
}

TEST_F(RemoteSession, OwnAddressAndPortNeedAnotherBlockpool) {
    start();
    Client c;
    ASSERT_EQ(c.start(a_->port()), "");
    Request r;
    r.port = port_bytes(a_->port());
    r.vserver = "missing";
    std::string reply = send(c.t(), r);
    EXPECT_EQ(reply.substr(0, 6), "10026:") << reply;
    EXPECT_NE(reply.find("\"missing\""), std::string::npos) << reply;
    r.vserver = "twin";  // the same directory spelt otherwise
    reply = send(c.t(), r);
    EXPECT_EQ(reply.substr(0, 2), "7:") << reply;
    EXPECT_NE(reply.find("same blockpool"), std::string::npos) << reply;
    // The whole text: the line break of the second entry is folded into a
    // space, as every error stack entry's is, on the server and again when
    // the client parses the reply.
    EXPECT_EQ(reply, "7: Internal reference #36F0D08C.\n-\n"
                     "The source and destination virtual servers must not refer to the same blockpool.");
    r.vserver = "default";
    reply = send(c.t(), r);
    EXPECT_EQ(reply.substr(0, 2), "7:") << reply;
    // Another virtual server of the same server on another Blockpool is fine.
    r.vserver = "other";
    EXPECT_EQ(send(c.t(), r), "");
    EXPECT_EQ(text_of(bp_trans_open_remote_session_client(c.t())), "");
    EXPECT_EQ(text_of(bp_trans_close_remote_session_client(c.t())), "");
    EXPECT_EQ(text_of(bp_trans_remote_disconnect_client(c.t())), "");
}

// The client's own check: a source that is the destination itself.
TEST_F(RemoteSession, ClientRefusesTheDestinationAsItsOwnSource) {
    start();
    Client c;
    ASSERT_EQ(c.start(a_->port()), "");
    std::string e = text_of(bp_trans_replicate_check_source(c.t(), "default", "default", "127.0.0.1", a_->port()));
    EXPECT_EQ(code_of(e), "7") << e;
    EXPECT_NE(e.find("must not be identical"), std::string::npos) << e;
    EXPECT_EQ(text_of(bp_trans_replicate_check_source(c.t(), "other", "default", "127.0.0.1", a_->port())), "");
    EXPECT_EQ(text_of(bp_trans_replicate_check_source(c.t(), "default", "default", "127.0.0.1", b_->port())), "");
    EXPECT_EQ(code_of(text_of(bp_trans_replicate_check_source(c.t(), "default", "default", "no such host.invalid",
                                                              a_->port()))),
              "8");
}

// The files a TLS credential names are server-host paths: beneath the
// LocalFileRoot of the virtual server, or refused before anything is
// dialled.
TEST_F(RemoteSession, TlsCredentialFilesAreServerHostPaths) {
    const std::string root = dir_ + "/files/";
    std::filesystem::create_directories(root + "sub");
    bp_test::write_file(root + "ca.pem", "not a certificate");
    bp_test::write_file(root + "sub/key.pem", "not a key");
    ASSERT_EQ(symlink("/etc/hostname", (root + "out.pem").c_str()), 0);
    ServiceOptions a;
    a.vservers = {{"default", dir_ + "/a/", ""}, {"files", dir_ + "/c/", root}};
    a_ = std::make_unique<DiskService>(dir_ + "/sa", a);
    Listener target;
    struct Case {
        const char *vserver;
        std::string files;
        const char *code;
    };
    const Case cases[] = {
        {"default", root + "ca.pem:" + root + "ca.pem:" + root + "sub/key.pem", "7"},  // no LocalFileRoot
        {"files", "/etc/hostname:" + root + "ca.pem:" + root + "sub/key.pem", "8"},
        {"files", "ca.pem:" + root + "ca.pem:" + root + "sub/key.pem", "8"},
        {"files", root + "ca.pem:-:" + root + "sub/key.pem", "8"},
        {"files", root + "sub/../ca.pem:" + root + "ca.pem:" + root + "sub/key.pem", "8"},
        {"files", root + "out.pem:" + root + "ca.pem:" + root + "sub/key.pem", "8"},
        {"files", root + "ca.pem:/dev/zero:" + root + "sub/key.pem", "8"},
        {"files", root + "ca.pem:" + root + "ca.pem:" + root + "sub/key.pem", ""},  // allowed
    };
    // Every refusal leaves the session usable: one per virtual server.
    Client plain, files;
    ASSERT_EQ(plain.start(a_->port(), "default"), "");
    ASSERT_EQ(files.start(a_->port(), "files"), "");
    for (const Case &k : cases) {
        const Client &c = std::string(k.vserver) == "files" ? files : plain;
        Request r;
        r.port = port_bytes(target.port);
        r.method = "TLS-SHA256-AES256";
        r.secret = k.files;
        std::string reply = send(c.t(), r);
        if (*k.code != '\0') {
            EXPECT_EQ(code_of(reply), k.code) << k.files << ": " << reply;
            if (std::string(k.code) == "8") {
                EXPECT_NE(reply.find("is not allowed"), std::string::npos) << reply;
            }
        } else {
            // Past the path rules: the files are no certificates.
            EXPECT_EQ(reply.find("is not allowed"), std::string::npos) << reply;
            EXPECT_NE(code_of(reply), "7") << reply;
        }
        EXPECT_FALSE(target.dialled()) << k.files;
    }
}

TEST_F(RemoteSession, ConnectionEndsItsRemoteClient) {
    start();
    {
        Client c;
        ASSERT_EQ(c.start(a_->port()), "");
        Request r;
        r.port = port_bytes(b_->port());
        ASSERT_EQ(send(c.t(), r), "");
        ASSERT_EQ(text_of(bp_trans_open_remote_session_client(c.t())), "");
        // The client leaves with the remote session open; the server ends
        // the remote connection with its own (the bank check at the end
        // shows nothing of it is left).
    }
    // A failed connect leaves no client behind: the next connect works.
    Client c;
    ASSERT_EQ(c.start(a_->port()), "");
    Request r;
    r.port = port_bytes(b_->port());
    r.vserver = "nothere";
    EXPECT_EQ(send(c.t(), r).substr(0, 6), "10026:");
    r.vserver = "default";
    EXPECT_EQ(send(c.t(), r), "");
    EXPECT_EQ(text_of(bp_trans_remote_disconnect_client(c.t())), "");
}

}  // namespace
