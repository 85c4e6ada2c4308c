// Client/server connections on real loopback sockets (127.0.0.1 and ::1):
// a peer that closes mid-read, a silent peer and a stalled writer timing
// out, the grace period after termination (on a test clock), peer texts,
// TCP_NODELAY on both ends, the TLS upgrade with unread bytes refused, and transactions over TLS;
// the read time-out as a bound of each whole reply.
#include "common/network/clientsv.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "common/network/ml_secure_socket.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/ml_socket_poll.h"
#include "common/network/transact.h"
#include "common/network/transact_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

using namespace transact_test;

namespace {

std::string peer(cs_t *cs) {
    rope *r = cs_peer_text(cs);
    std::string s = rope_cstr(r);
    rope_destroy(r);
    return s;
}

class ClientsvTest : public test_capture::BankTest {
protected:
    void TearDown() override {
        cs_set_hooks(nullptr);
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        BankTest::TearDown();
    }
    // A connected pair on host: client and accepted server end.
    void connect(const char *host, cs_t **client, cs_t **server) {
        ml_socket_t *l = nullptr;
        ASSERT_EQ(text_of(ml_socket_listen(host, 0, 4, ML_SOCKET_REUSEADDR, &l)), "");
        uint16_t port = 0;
        ASSERT_EQ(text_of(ml_socket_addr_port(ml_socket_get_local_addr(l), &port)), "");
        ASSERT_EQ(text_of(cs_connect(host, port, test_wait::kPeerLimitMs, nullptr, nullptr, client)), "");
        ASSERT_EQ(text_of(cs_accept(l, test_wait::kPeerLimitMs, nullptr, server)), "");
        ml_socket_close(l);
    }
};

TEST_F(ClientsvTest, PeerTexts) {
    for (const char *host : {"127.0.0.1", "::1"}) {
        cs_t *c = nullptr, *s = nullptr;
        connect(host, &c, &s);
        ASSERT_NE(c, nullptr);
        std::string expected = std::string(host[0] == ':' ? "[::1]" : "127.0.0.1") + ":" +
                               std::to_string(cs_get_remote_port(c));
        EXPECT_EQ(peer(c), expected);
        EXPECT_EQ(cs_get_local_port(s), cs_get_remote_port(c));
        EXPECT_EQ(std::string(cs_get_remote_address(s)), host);
        cs_destroy(c);
        cs_destroy(s);
    }
}

// A transaction is several small writes (parcel, then end of transaction);
// with Nagle's algorithm on either end the second write waits for the
// peer's delayed ACK. Both ends must have it off, even when the listener
// was made without it (accepted sockets inherit the listener's setting).
TEST_F(ClientsvTest, BothEndsHaveNagleOff) {
    for (const char *host : {"127.0.0.1", "::1"}) {
        cs_t *c = nullptr, *s = nullptr;
        connect(host, &c, &s);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(s, nullptr);
        for (cs_t *end : {c, s}) {
            int on = 0;
            socklen_t len = sizeof on;
            ASSERT_EQ(getsockopt(ml_socket_get_fd(end->socket), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
            EXPECT_NE(on, 0) << host << (end == c ? " client" : " server");
        }
        cs_destroy(c);
        cs_destroy(s);
    }
}

TEST_F(ClientsvTest, PeerClosesAfter40Of100Bytes) {
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    char bytes[100] = {};
    ASSERT_TRUE(cs_write(s, bytes, 40));
    cs_destroy(s);
    EXPECT_EQ(cs_read(c, bytes, 100), 40);
    std::string e = text_of(cs_read_error(c));
    EXPECT_NE(e.find("Socket has been closed at remote."), std::string::npos) << e;
    EXPECT_NE(e.find(peer(c)), std::string::npos) << e;
    EXPECT_EQ(cs_get_total_rx(c), 40u);
    EXPECT_EQ(cs_read(c, bytes, 1), -1) << "the error is final";
    cs_destroy(c);
}

TEST_F(ClientsvTest, BytesFromTheBufferCountWhenThePeerCloses) {
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    char bytes[100] = {};
    ASSERT_TRUE(cs_write(s, bytes, 50));
    ASSERT_EQ(cs_read(c, bytes, 10), 10);
    while (c->fill < 50) ASSERT_EQ(cs_read(c, bytes, 1), 1);  // the rest sits in the buffer
    uint64_t buffered = c->fill - c->position;
    cs_destroy(s);
    // The step hands out the buffered bytes, then its raw read meets the end.
    EXPECT_EQ(cs_read(c, bytes, 100), int64_t(buffered));
    EXPECT_TRUE(cs_has_read_error(c));
    cs_destroy(c);
}

TEST_F(ClientsvTest, PollSetSeesAReadableConnection) {
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    ml_socket_poll_t *set = ml_socket_poll_create();
    cs_poll_add(c, set, ML_SOCKET_POLL_READ, c);
    ASSERT_TRUE(cs_write(s, "x", 1));
    bool available = false;
    EXPECT_EQ(text_of(ml_socket_poll_wait(set, int(test_wait::kPeerLimitMs), &available)), "");
    EXPECT_TRUE(available);
    cs_poll_remove(c, set);
    ml_socket_poll_destroy(set);
    cs_destroy(c);
    cs_destroy(s);
}

TEST_F(ClientsvTest, SilentPeerAndStalledWriterTimeOut) {
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    cs_set_read_timeout(c, 200);
    char bytes[100];
    EXPECT_EQ(cs_read(c, bytes, 100), -1);
    std::string e = text_of(cs_read_error(c));
    EXPECT_NE(e.find("Timeout after 200(ms) reading 100 bytes from network socket: " + peer(c) + "."),
              std::string::npos)
        << e;
    EXPECT_EQ(ml_error_stack_code(c->read_error), ML_ERROR_NETWORK);

    cs_set_write_timeout(s, 300);
    std::string big(64 << 20, 'x');
    EXPECT_FALSE(cs_write(s, big.data(), int64_t(big.size())));
    e = text_of(cs_write_error(s));
    EXPECT_NE(e.find("Timeout after "), std::string::npos) << e;
    EXPECT_NE(e.find("(ms) writing "), std::string::npos) << e;
    cs_destroy(c);
    cs_destroy(s);
}

// The read time-out bounds a whole reply: a peer that sends one byte now
// and then (30 bytes over 4.5 s or more, over ten times the time-out, each
// pause well inside it) cannot hold the reader past it, while a peer that
// answers each request in time is never cut off, however long the
// conversation lasts (here 60 answers of 50 ms each under a time-out of
// 2 s, so that a loaded machine's delays stay far inside it).
TEST_F(ClientsvTest, ReadTimeOutBoundsEachReplyNotEachByte) {
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    cs_set_read_timeout(c, 400);
    std::atomic<bool> cut{false};
    std::thread dribbler([s, &cut] {
        for (int i = 0; i < 30 && !cut; ++i) {
            usleep(150000);
            if (!cs_write(s, "x", 1)) break;
        }
    });
    char bytes[30];
    EXPECT_EQ(cs_read(c, bytes, 30), -1);
    cut = true;
    std::string e = text_of(cs_read_error(c));
    EXPECT_NE(e.find("Timeout after 400(ms) reading "), std::string::npos) << e;
    dribbler.join();
    cs_destroy(c);
    cs_destroy(s);

    connect("127.0.0.1", &c, &s);
    cs_set_read_timeout(c, 2000);
    std::thread answerer([s] {
        char request = 0;
        for (int i = 0; i < 60; ++i) {
            if (cs_read(s, &request, 1) != 1) break;
            usleep(50000);
            if (!cs_write(s, "ab", 2)) break;
        }
    });
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(cs_write(c, "?", 1));
        ASSERT_EQ(cs_read(c, bytes, 2), 2) << "round " << i << ": " << text_of(cs_read_error(c));
    }
    answerer.join();
    cs_destroy(c);
    cs_destroy(s);
}

uint32_t g_clock_calls = 0;
dt_t g_start = 0;
dt_t test_clock() { return dt_add(g_start, 0, 0, 0, int64_t(g_clock_calls++)); }
bool terminating() { return true; }

TEST_F(ClientsvTest, GraceOf30SecondsAfterTermination) {
    g_start = dt_now();
    g_clock_calls = 0;
    cs_hooks hooks = {test_clock, terminating, 1000};
    cs_set_hooks(&hooks);
    cs_t *a, *b;
    cs_create_pair(&a, &b);
    char byte;
    EXPECT_EQ(cs_read(a, &byte, 1), -1);
    EXPECT_NE(text_of(cs_read_error(a)).find("connection terminated"), std::string::npos);
    // The deadline is set at the first check (clock second 0 -> 30) and
    // passes once the clock shows second 31.
    EXPECT_GE(g_clock_calls, 32u);
    EXPECT_LE(g_clock_calls, 34u);
    cs_destroy(a);
    cs_destroy(b);
}

TEST_F(ClientsvTest, DeadlineEndsBothDirections) {
    g_start = dt_now();
    g_clock_calls = 0;
    cs_t *a, *b;
    cs_create_pair(&a, &b);
    cs_set_deadline(a, 0);
    cs_hooks hooks = {test_clock, nullptr, 1000};
    cs_set_hooks(&hooks);
    g_clock_calls = 5;
    EXPECT_TRUE(cs_deadline_passed(a));
    EXPECT_EQ(cs_wait_readable(a, 0), -1);
    EXPECT_FALSE(cs_write(a, "x", 1));
    EXPECT_NE(text_of(cs_write_error(a)).find("connection terminated"), std::string::npos);
    cs_destroy(a);
    cs_destroy(b);
}

TEST_F(ClientsvTest, TlsUpgradeRefusedWithUnreadBytes) {
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    ASSERT_TRUE(cs_write(s, "GREETING\nextra", 14));
    char byte;
    ASSERT_EQ(cs_read(c, &byte, 1), 1);
    for (int i = 0; i < 8 && c->fill < 14; ++i) cs_read(c, &byte, 1);
    std::string e = text_of(cs_secure_connect(c, nullptr, nullptr));
    EXPECT_NE(e.find("Clientsv read buffer is not empty."), std::string::npos) << e;
    EXPECT_NE(e.find("Error securing socket:"), std::string::npos) << e;
    cs_destroy(c);
    cs_destroy(s);
}

const char kCertificates[] = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA
printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n' > san.ext
for n in server client; do
  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n
  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile san.ext
done
)";

// A peer that never answers the TLS handshake: the handshake gives up at
// the connection's read time-out.
TEST_F(ClientsvTest, SilentPeerDuringTheTlsHandshakeTimesOut) {
    test_tmp::Dir tmp("clientsv_tls_");
    ASSERT_FALSE(tmp.path().empty());
    const std::string &dir = tmp.path();
    std::ofstream(dir + "/make.sh") << kCertificates;
    ASSERT_EQ(system(("cd " + dir + " && sh make.sh >make.log 2>&1").c_str()), 0);
    ml_secure_socket_initialise();
    ml_secure_socket_ctx_t *cctx = nullptr;
    ASSERT_EQ(text_of(ml_secure_socket_context_create((dir + "/ca.pem").c_str(),
                                                      (dir + "/client.pem").c_str(),
                                                      (dir + "/client.key").c_str(), nullptr, &cctx)),
              "");
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    cs_set_read_timeout(c, 300);
    ml_error_stack *error = cs_secure_connect(c, cctx, "127.0.0.1");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(ml_error_stack_code(error), ML_ERROR_NETWORK);
    std::string e = text_of(error);
    EXPECT_NE(e.find("Timed out waiting for the peer."), std::string::npos) << e;
    EXPECT_FALSE(cs_is_secure(c));
    cs_destroy(c);
    cs_destroy(s);
    ml_secure_socket_context_destroy(cctx);
    ml_secure_socket_finalise();
}

TEST_F(ClientsvTest, TransactionsOverTls) {
    test_tmp::Dir tmp("clientsv_tls_");
    ASSERT_FALSE(tmp.path().empty());
    const std::string &dir = tmp.path();
    std::ofstream(dir + "/make.sh") << kCertificates;
    ASSERT_EQ(system(("cd " + dir + " && sh make.sh >make.log 2>&1").c_str()), 0);
    ml_secure_socket_initialise();
    ml_secure_socket_ctx_t *sctx = nullptr, *cctx = nullptr;
    ASSERT_EQ(text_of(ml_secure_socket_context_create((dir + "/ca.pem").c_str(),
                                                      (dir + "/server.pem").c_str(),
                                                      (dir + "/server.key").c_str(), nullptr, &sctx)),
              "");
    ASSERT_EQ(text_of(ml_secure_socket_context_create((dir + "/ca.pem").c_str(),
                                                      (dir + "/client.pem").c_str(),
                                                      (dir + "/client.key").c_str(), nullptr, &cctx)),
              "");
    cs_t *c = nullptr, *s = nullptr;
    connect("127.0.0.1", &c, &s);
    transact_t *ct = tr_create(c), *st = tr_create(s);
    // First transaction in the clear, then the upgrade on both sides.
    EXPECT_EQ(text_of(tr_send_eot(ct)), "");
    EXPECT_EQ(text_of(tr_send_eot(st)), "");
    EXPECT_EQ(text_of(tr_wait_eot(ct)), "");
    EXPECT_EQ(text_of(tr_wait_eot(st)), "");
    std::string server_error;
    std::thread server([&] {
        server_error = text_of(tr_secure_accept(st, sctx));
        if (!server_error.empty()) return;
        server_error = text_of(tr_next(st));
        if (!server_error.empty()) return;
        std::string got;
        ml_error_stack *e = tr_wait_eot(st);
        if (e != nullptr) {
            server_error = text_of(e);
            return;
        }
        char buffer[65536];
        while (uint64_t n = tr_read(st, 1, buffer, sizeof buffer)) got.append(buffer, n);
        if (got.size() != 3000000) server_error = "short: " + std::to_string(got.size());
        server_error += text_of(tr_write_string(st, 2, "thanks"));
        server_error += text_of(tr_send_eot(st));
    });
    ASSERT_NE(cs_get_dialled_host(c), nullptr);
    EXPECT_STREQ(cs_get_dialled_host(c), "127.0.0.1");
    EXPECT_EQ(cs_get_dialled_host(s), nullptr);
    EXPECT_EQ(text_of(tr_secure_connect(ct, cctx, cs_get_dialled_host(c))), "");
    EXPECT_TRUE(cs_is_secure(c));
    EXPECT_EQ(text_of(tr_next(ct)), "");
    std::string big(3000000, 'q');
    EXPECT_EQ(text_of(tr_write(ct, 1, big.data(), big.size())), "");
    EXPECT_EQ(text_of(tr_send_eot(ct)), "");
    EXPECT_EQ(text_of(tr_wait_eot(ct)), "");
    server.join();
    EXPECT_EQ(server_error, "");
    char reply[16] = {};
    EXPECT_EQ(tr_read(ct, 2, reply, sizeof reply), 6u);
    EXPECT_STREQ(reply, "thanks");
    tr_destroy(ct);
    tr_destroy(st);
    cs_destroy(c);
    cs_destroy(s);
    ml_secure_socket_context_destroy(sctx);
    ml_secure_socket_context_destroy(cctx);
    ml_secure_socket_finalise();
}

}  // namespace
