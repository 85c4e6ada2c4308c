// Framed transport: header layout, addressing, a client and a server of this
// library on loopback, and scripted peers that break the protocol.
#include "transport/xcomm.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/test_wait.h"
#include "transport/xcomm_testlib.h"

using namespace xtest;

namespace {

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + seed * 7) & 0xFF);
    return s;
}

std::string reversed(const std::string &s) { return std::string(s.rbegin(), s.rend()); }

// Sends a request and waits for its reply; returns the reply's bytes.
int rpc(Client &c, const std::string &data, uint64_t tag, std::string *out) {
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, data, tag);
    int rc = xcomm_send_msg(&c.ctx, &c.endp, req, 0);
    if (rc != 0) {
        xcomm_release_msg(req);
        return rc;
    }
    xcomm_msg_t *m = req;
    rc = xcomm_endp_wait(&c.ctx, &c.endp, &m, nullptr, 1);
    if (rc != 0) return rc;  // still owned by the endpoint's lists
    EXPECT_EQ(m, req);
    int status = req->status;
    if (req->rsp) {
        *out = msg_bytes(req->rsp);
        EXPECT_EQ(req->rsp->hdr.tag, tag);
        xcomm_release_msg(req->rsp);
    }
    xcomm_release_msg(req);
    return status == XCOMM_STS_DONE ? 0 : -status;
}

TEST(XcommHeader, WireLayoutTable) {
    struct Case {
        uint32_t len;
        uint8_t sz_u;
        uint16_t sz_l;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {65535, 0, 65535}, {65536, 1, 0}, {16777215, 255, 65535}};
    for (const Case &c : cases) {
        xcomm_msg_t *m = xcomm_new_msg(c.len);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdr.sz_u, c.sz_u);
        EXPECT_EQ(m->hdr.sz_l, c.sz_l);
        EXPECT_EQ(m->sgl_ents, c.len ? 1 : 0);
        m->hdr.type = 2;
        m->hdr.rpc_id = 0x1234;
        m->hdr.msg_id = 0xBEEF;
        m->hdr.seq_no = 0xA1B2C3D4;
        m->hdr.gen_no = 7;
        m->hdr.tag = 0x0102030405060708ull;
        uint8_t out[25];
        xcomm_encode_hdr(nullptr, out + 1, m);  // odd address on purpose
        Hdr expect{2, c.sz_u, c.sz_l, 0x1234, 0xBEEF, 0xA1B2C3D4, 7, 0x0102030405060708ull};
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 1), 24), wire(expect));
        xcomm_hdr_t back;
        xcomm_decode_hdr(nullptr, out + 1, &back);
        EXPECT_EQ(memcmp(&back, &m->hdr, sizeof back), 0);
        EXPECT_EQ(xcomm_hdr_data_len(&back), c.len);
        xcomm_release_msg(m);
    }
}

TEST(XcommHeader, FieldCodecsAndFormat) {
    uint8_t buf[16];
    uint64_t v = 0x0102030405060708ull, back = 0;
    xcomm_enc_u64(nullptr, buf + 3, &v);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 3), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
    xcomm_dec_u64(nullptr, buf + 3, &back);
    EXPECT_EQ(back, v);
    uint32_t w = 0x11223344, w2 = 0;
    xcomm_enc_u32(nullptr, buf, &w);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "\x11\x22\x33\x44");
    xcomm_enc_raw32(nullptr, buf, &w);
    xcomm_dec_raw32(nullptr, buf, &w2);
    EXPECT_EQ(w2, w);
    char *s = nullptr;
    EXPECT_EQ(xcomm_dec_string(nullptr, "abc\0zz", 6, &s), 0);
    EXPECT_STREQ(s, "abc");
    free(s);
    EXPECT_EQ(xcomm_dec_string(nullptr, "abcdef", 6, &s), -1);  // no terminator in bounds

    xcomm_msg_t *m = xcomm_new_msg(70000);
    m->hdr.type = 1;
    char one[1] = {'x'};
    EXPECT_EQ(xcomm_format_msg(m, one, 1)[0], '\0');
    char small[20];
    xcomm_format_msg(m, small, sizeof small);
    EXPECT_EQ(strlen(small), 19u);
    char full[180];
    xcomm_format_msg(m, full, sizeof full);
    EXPECT_NE(strstr(full, "type[1] sz[70000]"), nullptr);
    xcomm_release_msg(m);
}

TEST(XcommAddress, ServiceNames) {
    const uint16_t def = 4647;  // network order: port 10002 on this host
    struct Case {
        const char *name;
        uint16_t def;
        int rc;
        uint32_t port;
        const char *text;
    } cases[] = {
        {"10002@127.0.0.1", 0, 0, 10002, "10002@127.0.0.1"},
        {"@", 0, 0, 0, "0@0.0.0.0"},
        {"@whatever", 0, 0, 0, "0@0.0.0.0"},
        {"127.0.0.2", 0, 0, 0, "0@127.0.0.2"},
        {"", 0, 0, 0, "0@0.0.0.0"},
        {"no_such_service_x@127.0.0.1", def, 0, ntohs(def), "10002@127.0.0.1"},
        {"no_such_service_x@127.0.0.1", 0, XCOMM_ERR_NAME, 0, nullptr},
        {"0@127.0.0.1", 0, XCOMM_ERR_NAME, 0, nullptr},
        {"1@no.such.host.invalid", 0, XCOMM_ERR_NAME, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xcomm_svc_t svc;
        EXPECT_EQ(xcomm_name_to_svc(c.def, &svc, c.name), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(svc.port, c.port);
        char buf[64];
        EXPECT_STREQ(xcomm_svc_to_name(&svc, buf, sizeof buf), c.text);
    }
    xcomm_svc_t lo, other;
    xcomm_name_to_svc(0, &lo, "1@127.0.0.1");
    xcomm_name_to_svc(0, &other, "1@127.0.0.2");
    EXPECT_FALSE(xcomm_is_remote(&lo));
    EXPECT_TRUE(xcomm_is_remote(&other));
    char *h = xcomm_svc_to_host_string(&other);
    EXPECT_STREQ(h, "127.0.0.2");
    free(h);
}

class XcommLoopback : public ::testing::Test {
  protected:
    EchoServer srv;
    Client cli;
    std::string remote() { return std::to_string(srv.port) + "@127.0.0.1"; }
};

TEST_F(XcommLoopback, RequestsRepliesAndAcknowledgements) {
    ASSERT_EQ(srv.start("127.0.0.1"), 0);
    ASSERT_EQ(cli.open(remote()), 0);
    EXPECT_EQ(cli.endp.state, XCOMM_ENDP_INIT | XCOMM_ENDP_CONNECTED);
    for (size_t len : {size_t(1), size_t(4108), size_t(65536), size_t(262160)}) {
        std::string data = pattern(len, unsigned(len)), out;
        ASSERT_EQ(rpc(cli, data, 0xABCD0000 + len, &out), 0);
        EXPECT_EQ(out, reversed(data));
    }
    // A one-way message completes once the peer acknowledged it.
    xcomm_msg_t *ow = make_msg(XCOMM_MSG_ONEWAY, "one way", 77);
    ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, ow, 0), 0);
    xcomm_msg_t *m = ow;
    ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, nullptr, 1), 0);
    EXPECT_EQ(m->status, XCOMM_STS_DONE);
    xcomm_release_msg(ow);
    // An unacknowledged one leaves no slot behind.
    xcomm_msg_t *na = make_msg(XCOMM_MSG_NOACK, "no ack");
    ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, na, 0), 0);
    EXPECT_EQ(cli.endp.pending_cnt, 0);
    xcomm_release_msg(na);
    std::string out;
    ASSERT_EQ(rpc(cli, "sync", 1, &out), 0);  // the server has seen everything before
    EXPECT_EQ(cli.endp.stats.rsp_matched, 5u);
    EXPECT_EQ(cli.endp.stats.ack_matched, 1u);
    // The last reply's acknowledgement waits for the next message (and
    // keeps nobody busy); it goes out with it.
    EXPECT_EQ(cli.endp.stats.snd_ack, 4u);
    EXPECT_FALSE(xcomm_endp_busy(&cli.endp));
    ASSERT_EQ(rpc(cli, "again", 2, &out), 0);
    EXPECT_EQ(cli.endp.stats.snd_ack, 5u);  // one per reply before the last
    std::vector<std::string> got = srv.got();
    EXPECT_EQ(got, (std::vector<std::string>{"one way", "no ack"}));
    EXPECT_TRUE(srv.errs().empty());
}

TEST_F(XcommLoopback, ManyOutstandingRequestsAndBusy) {
    ASSERT_EQ(srv.start("127.0.0.1", 4, 256), 0);
    const int kSlots = 100;
    ASSERT_EQ(cli.open(remote(), kSlots), 0);
    std::vector<xcomm_msg_t *> reqs;
    for (int i = 0; i < kSlots; i++) {
        xcomm_msg_t *r = make_msg(XCOMM_MSG_REQ, pattern(100 + i * 37, unsigned(i)), uint64_t(i));
        ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, r, 0), 0);
        EXPECT_EQ(r->hdr.rpc_id, r->hdr.msg_id);
        reqs.push_back(r);
    }
    xcomm_msg_t *extra = make_msg(XCOMM_MSG_REQ, "x");
    EXPECT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, extra, 0), XCOMM_ERR_BUSY);
    EXPECT_EQ(cli.endp.stats.busy_refused, 1u);
    xcomm_release_msg(extra);
    // Collect in reverse order: earlier replies wait on the completed list.
    for (int i = kSlots - 1; i >= 0; i--) {
        xcomm_msg_t *m = reqs[size_t(i)];
        ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, nullptr, 0), 0);
        ASSERT_EQ(m, reqs[size_t(i)]);
        ASSERT_NE(m->rsp, nullptr);
        EXPECT_EQ(msg_bytes(m->rsp), reversed(pattern(100 + size_t(i) * 37, unsigned(i))));
        EXPECT_EQ(m->rsp->hdr.tag, uint64_t(i));
        xcomm_release_msg(m->rsp);
        xcomm_release_msg(m);
    }
    EXPECT_EQ(cli.endp.free_slot_cnt, kSlots);
}

TEST_F(XcommLoopback, PartialWritesWithSmallSocketBuffers) {
    int rcv = 0, snd = 0;
    xcomm_get_config_sockopt(1, &rcv);
    xcomm_get_config_sockopt(2, &snd);
    xcomm_set_config_sockopt(1, 4096);
    xcomm_set_config_sockopt(2, 4096);
    ASSERT_EQ(srv.start("127.0.0.1"), 0);
    int rc = cli.open(remote());
    xcomm_set_config_sockopt(1, rcv);
    xcomm_set_config_sockopt(2, snd);
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < 3; i++) {
        std::string data = pattern(3 * 1024 * 1024 + 13 * size_t(i), unsigned(i)), out;
        ASSERT_EQ(rpc(cli, data, uint64_t(i), &out), 0);
        EXPECT_TRUE(out == reversed(data));
    }
    srv.stop = true;
    srv.th.join();
    srv.running = false;
    EXPECT_GT(srv.endp.stats.partial_writes, 0u);
    EXPECT_GT(srv.endp.stats.partial_rcv, 0u);
}

TEST_F(XcommLoopback, WaitLoopTimeLimits) {
    ASSERT_EQ(srv.start("127.0.0.1"), 0);
    ASSERT_EQ(cli.open(remote()), 0);
    xcomm_msg_t *m = nullptr;
    timeval tv{0, 100000};
    EXPECT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &tv, 0), XCOMM_ERR_TIMEOUT);
    EXPECT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, XCOMM_QUEUE_POLL, 0), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, nullptr, 1), XCOMM_ERR_NOMSG);
    // A reply that arrives within the limit ends the wait.
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, "abc");
    ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0);
    m = req;
    timeval limit{time_t(test_wait::kPeerLimitMs / 1000), 0};
    ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &limit, 1), 0);
    EXPECT_EQ(msg_bytes(req->rsp), "cba");
    xcomm_release_msg(req->rsp);
    xcomm_release_msg(req);
    // A select with no message pointer runs one pass and returns.
    EXPECT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, nullptr, &tv, 0), XCOMM_ERR_TIMEOUT);
}

int g_disconnect_code = 0;
void on_disconnect(xcomm_endp_t *, xcomm_fd_t *, int code) { g_disconnect_code = code; }

TEST_F(XcommLoopback, PeerGoneCancelsPendingRequests) {
    ASSERT_EQ(srv.start("127.0.0.1"), 0);
    ASSERT_EQ(cli.open(remote()), 0);
    cli.endp.disconnect_cb = on_disconnect;
    g_disconnect_code = 0;
    srv.shutdown();
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, "lost");
    int rc = xcomm_send_msg(&cli.ctx, &cli.endp, req, 0);
    if (rc != 0) {  // the close may already be visible to the send
        xcomm_release_msg(req);
        return;
    }
    xcomm_msg_t *m = req;
    rc = xcomm_endp_wait(&cli.ctx, &cli.endp, &m, nullptr, 1);
    EXPECT_TRUE(rc == XCOMM_ERR_CLOSED || rc == XCOMM_ERR_RCV) << rc;
    EXPECT_EQ(req->status, XCOMM_STS_CANCELLED);
    EXPECT_EQ(g_disconnect_code, XCOMM_ERR_CLOSED);
    EXPECT_EQ(cli.endp.active_fds, 0);
    m = req;
    ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, XCOMM_QUEUE_POLL, 0), 0);
    EXPECT_EQ(m, req);
    xcomm_release_msg(req);
    // A later send finds no connection.
    xcomm_msg_t *late = make_msg(XCOMM_MSG_REQ, "late");
    EXPECT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, late, 0), XCOMM_ERR_FD);
    xcomm_release_msg(late);
}

TEST(XcommConnect, RefusedConnectionFailsAtOnce) {
    uint32_t port = 0;
    int s = listen_any("127.0.0.1", &port);
    ASSERT_GE(s, 0);
    close(s);
    Client c;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.open(std::to_string(port) + "@127.0.0.1"), XCOMM_ERR_CONN_REFUSED);
    // Not after the pauses between tries (3 s in all) that other failures take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

TEST(XcommConnect, NoSigpipeWhenPeerVanishes) {
    // With SIGPIPE at its default action a send on a dead socket would kill
    // the test process.
    signal(SIGPIPE, SIG_DFL);
    uint32_t port = 0;
    int ls = listen_any("127.0.0.1", &port);
    std::thread peer([&] {
        int s = accept(ls, nullptr, nullptr);
        recv_n(s, 24);
        send_all(s, wire(negotiate(XCOMM_NEG_PLAIN, 0, 0)));
        close(s);
    });
    Client c;
    ASSERT_EQ(c.open(std::to_string(port) + "@127.0.0.1"), 0);
    peer.join();
    close(ls);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; i++) {
        xcomm_msg_t *m = make_msg(XCOMM_MSG_NOACK, pattern(200000, 1));
        rc = xcomm_send_msg(&c.ctx, &c.endp, m, 0);
        xcomm_release_msg(m);
    }
    EXPECT_EQ(rc, XCOMM_ERR_SEND);
}

// ---- a scripted peer against a server of this library ----

class XcommBadClient : public ::testing::Test {
  protected:
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    std::vector<xcomm_msg_t *> taken;
    void SetUp() override {
        ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
        ASSERT_EQ(xcomm_endp_init(&ctx, &endp, "127.0.0.1", 8, 8, 0, 0), 0);
        endp.max_data_len = 4096;
        ASSERT_EQ(xcomm_endp_listen(&ctx, &endp), 0);
    }
    void TearDown() override {
        for (xcomm_msg_t *m : taken) xcomm_release_msg(m);
        drain(&ctx, &endp);
        xcomm_ctx_shutdown(&ctx);
    }
    // Runs select passes until one fails, or for about a second; returns the
    // failure or 0.
    int pump(int passes = 50) {
        for (int i = 0; i < passes; i++) {
            timeval tv{0, 20000};
            int rc = xcomm_select(&ctx, &endp, &tv);
            if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) return rc;
            xcomm_msg_t *m = nullptr;
            while (xcomm_endp_wait(&ctx, &endp, &m, XCOMM_QUEUE_POLL, 0) == 0 && m) {
                taken.push_back(m);
                m = nullptr;
            }
        }
        return 0;
    }
    int connect_negotiated() {
        int s = dial("127.0.0.1", xcomm_endp_local_port(&endp));
        send_all(s, wire(negotiate(XCOMM_NEG_PLAIN)));
        EXPECT_EQ(pump(5), 0);
        std::string reply = recv_n(s, 24);
        EXPECT_EQ(reply.size(), 24u);
        Hdr h = parse(reply);
        EXPECT_EQ(h.type, 6);
        EXPECT_EQ(h.rpc_id, XCOMM_NEG_PLAIN);
        EXPECT_EQ(h.seq_no, 0u);
        EXPECT_EQ(h.gen_no, 1u);
        return s;
    }
};

TEST_F(XcommBadClient, ProtocolViolationsDropTheConnection) {
    struct Case {
        const char *what;
        std::string bytes;
        int rc;
    };
    std::string big(10, 'b');
    Hdr oversize = data_hdr(5, 1, "");
    oversize.sz_l = 4097;
    std::vector<Case> cases = {
        {"unknown type", wire(data_hdr(9, 1, "")), XCOMM_ERR_NOSUP},
        {"future sequence number", wire(data_hdr(5, 7, "x"), "x"), XCOMM_ERR_RCV},
        {"reply for an unknown slot", wire(data_hdr(2, 1, "r", 8), "r"), XCOMM_ERR_BADMSG},
        {"reply for a free slot", wire(data_hdr(2, 1, "r", 3), "r"), XCOMM_ERR_BADMSG},
        {"ack for nothing pending", wire(data_hdr(4, 1, "", 0, 2)), XCOMM_ERR_BADMSG},
        {"ack for an unknown slot", wire(data_hdr(4, 1, "", 0, 500)), XCOMM_ERR_BADMSG},
        {"header above the endpoint limit", wire(oversize), XCOMM_ERR_BADMSG},
        {"close inside the data", wire(data_hdr(5, 1, std::string(100, 'd'))) + big, XCOMM_ERR_CONN},
        {"close inside the header", wire(data_hdr(5, 1, "abc")).substr(0, 10), XCOMM_ERR_CONN},
        {"close between messages", "", XCOMM_ERR_CLOSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int s = connect_negotiated();
        EXPECT_EQ(endp.active_fds, 2);
        send_all(s, c.bytes);
        if (c.rc == XCOMM_ERR_CONN || c.rc == XCOMM_ERR_CLOSED) shutdown(s, SHUT_WR);
        EXPECT_EQ(pump(), c.rc);
        EXPECT_EQ(endp.active_fds, 1);  // only the listening socket is left
        close(s);
    }
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(endp.free_slot_cnt, 8);
}

TEST_F(XcommBadClient, BadNegotiationIsRefused) {
    struct Case {
        const char *what;
        Hdr hdr;
    };
    Hdr not6 = data_hdr(1, 0, "");
    Hdr gen2 = negotiate(XCOMM_NEG_PLAIN);
    gen2.gen_no = 2;
    Hdr szu = negotiate(XCOMM_NEG_PLAIN);
    szu.sz_u = 0;
    std::vector<Case> cases = {
        {"request before negotiation", not6},
        {"unknown version", gen2},
        {"size byte not 1", szu},
        {"unknown rpc id", negotiate(0x1234)},
        {"TLS asked of a plain server", negotiate(XCOMM_NEG_TLS, 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int s = dial("127.0.0.1", xcomm_endp_local_port(&endp));
        send_all(s, wire(c.hdr));
        EXPECT_EQ(pump(), XCOMM_ERR_NEGOTIATE);
        EXPECT_EQ(endp.active_fds, 1);
        EXPECT_EQ(recv_n(s, 24), "");  // closed without a reply
        close(s);
    }
}

// Connections the owner has not admitted are bounded per remote address and
// in all (the address holding the most gives up its oldest for a newcomer),
// and in time; an admitted one is left alone.
TEST_F(XcommBadClient, ConnectionsNotAdmittedAreBounded) {
    endp.unadmitted_max = 4;
    endp.unadmitted_per_addr = 2;
    auto dial_from = [&](const char *src) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, src, &a.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << src;
        a.sin_port = htons(uint16_t(xcomm_endp_local_port(&endp)));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(pump(5), 0);
        return s;
    };
    // The server has closed s (end of stream or reset waiting).
    auto closed = [](int s) {
        char c;
        ssize_t n = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    struct Step {
        const char *from;
        std::vector<int> open;  // steps whose connections are still open after this one
    };
    const std::vector<Step> steps = {
        {"127.0.0.2", {0}},
        {"127.0.0.2", {0, 1}},
        {"127.0.0.2", {0, 1}},           // a third from one address
        {"127.0.0.3", {0, 1, 3}},
        {"127.0.0.4", {0, 1, 3, 4}},     // all four taken
        {"127.0.0.5", {1, 3, 4, 5}},     // the address holding two gives up its oldest
        {"127.0.0.6", {1, 3, 4, 5}},     // none holds more than one: the newcomer goes
    };
    std::vector<int> socks;
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        socks.push_back(dial_from(steps[i].from));
        for (size_t j = 0; j <= i; j++) {
            const bool open = std::count(steps[i].open.begin(), steps[i].open.end(), int(j)) > 0;
            EXPECT_EQ(closed(socks[j]), !open) << "connection of step " << j;
        }
    }
    // An admitted connection leaves its room: one more address gets in.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(socks[3], reinterpret_cast<sockaddr *>(&mine), &len);
    xcomm_fd_t *admitted = nullptr;
    for (int i = 1; i < endp.n_fds; i++)
        if ((endp.fds[i].state & XCOMM_FD_ACTIVE) && endp.fds[i].remote.port == ntohs(mine.sin_port))
            admitted = &endp.fds[i];
    ASSERT_NE(admitted, nullptr);
    xcomm_fd_admit(&endp, admitted);
    socks.push_back(dial_from("127.0.0.7"));
    EXPECT_FALSE(closed(socks.back()));
    // Past the time-out every connection not admitted is closed.
    endp.admit_timeout_ms = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto open_ones = [&] {
        int n = 0;
        for (int s : socks) n += closed(s) ? 0 : 1;
        return n;
    };
    while (open_ones() > 1 && std::chrono::steady_clock::now() < deadline) EXPECT_EQ(pump(1), 0);
    EXPECT_EQ(open_ones(), 1) << "connections not admitted outlived the time-out";
    EXPECT_FALSE(closed(socks[3]));
    for (int s : socks) close(s);
}

TEST_F(XcommBadClient, DuplicatesAreDiscardedAndShortReadsReassembled) {
    int s = connect_negotiated();
    // Message 1 arrives a few bytes at a time.
    std::string first = wire(data_hdr(5, 1, "first message"), "first message");
    for (size_t off = 0; off < first.size(); off += 5) {
        send_all(s, first.substr(off, 5));
        EXPECT_EQ(pump(2), 0);
    }
    // A repeat of sequence number 1 is read and dropped; it still counts, as
    // the sender's counter moved on when it wrote the repeat.
    send_all(s, wire(data_hdr(5, 1, "again"), "again") + wire(data_hdr(3, 3, "second"), "second"));
    EXPECT_EQ(pump(5), 0);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(msg_bytes(taken[0]), "first message");
    EXPECT_EQ(msg_bytes(taken[1]), "second");
    EXPECT_EQ(endp.stats.seq_errors, 1u);
    EXPECT_EQ(endp.stats.bytes_discarded, 29u);
    EXPECT_GT(endp.stats.partial_rcv, 0u);
    // The one-way message was acknowledged with its msg_id and tag.
    Hdr ack = parse(recv_n(s, 24));
    EXPECT_EQ(ack.type, 4);
    EXPECT_EQ(ack.seq_no, 1u);
    close(s);
}

// ---- a scripted server against a client of this library ----

struct BadServer {
    int ls = -1;
    uint32_t port = 0;
    std::thread th;
    explicit BadServer(std::string reply, std::string after = "") {
        ls = listen_any("127.0.0.1", &port);
        th = std::thread([this, reply, after] {
            int s = accept(ls, nullptr, nullptr);
            recv_n(s, 24);
            send_all(s, reply);
            if (reply.size() < 24) {  // none or a part of a header, then the end
                close(s);
                return;
            }
            if (!after.empty()) {
                recv_n(s, 24 + 3);  // the client's request
                send_all(s, after);
            }
            recv_n(s, 1);  // until the client closes
            close(s);
        });
    }
    ~BadServer() {
        th.join();
        close(ls);
    }
};

TEST(XcommBadServer, NegotiateRepliesTable) {
    Hdr type1 = data_hdr(1, 0, "");
    struct Case {
        const char *what;
        std::string reply;
        int rc;
    } cases[] = {
        {"short reply", wire(negotiate(XCOMM_NEG_PLAIN, 0, 0)).substr(0, 10), XCOMM_ERR_RCV},
        {"not a negotiate message", wire(type1), XCOMM_ERR_NEGOTIATE},
        {"unknown rpc id", wire(negotiate(0x4242, 0, 0)), XCOMM_ERR_NEGOTIATE},
        {"closed", "", XCOMM_ERR_CLOSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BadServer bs(c.reply);
        Client cli;
        EXPECT_EQ(cli.open(std::to_string(bs.port) + "@127.0.0.1"), c.rc);
        cli.close();
    }
}

TEST(XcommBadServer, ReplyToAnotherSlotDropsTheConnection) {
    Hdr h = data_hdr(2, 1, "zzz", 5, 0);
    BadServer bs(wire(negotiate(XCOMM_NEG_PLAIN, 0, 0)), wire(h, "zzz"));
    Client cli;
    ASSERT_EQ(cli.open(std::to_string(bs.port) + "@127.0.0.1"), 0);
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, "abc");
    ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0);
    xcomm_msg_t *m = req;
    EXPECT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, nullptr, 1), XCOMM_ERR_BADMSG);
    EXPECT_EQ(req->status, XCOMM_STS_CANCELLED);
    EXPECT_EQ(cli.endp.stats.unknown_rsps, 1u);
    m = req;
    ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, XCOMM_QUEUE_POLL, 0), 0);
    xcomm_release_msg(req);
    cli.close();
}

}  // namespace

namespace {

// ---- a scripted server against a client of this library ----

// Replies that arrive a byte at a time and replies that arrive together
// are put together right; their acknowledgements go out before the client
// waits again or with its next message, numbered in order before it.
TEST(XcommScriptedServer, SplitAndJoinedRepliesThenAcksRideWithTheNextRequest) {
    uint32_t port = 0;
    int ls = listen_any("127.0.0.1", &port);
    ASSERT_GE(ls, 0);
    std::string a = pattern(5, 3), b = pattern(70001, 4);
    std::vector<Hdr> seen;  // what the client sent after the replies
    std::thread peer([&] {
        int s = accept(ls, nullptr, nullptr);
        recv_n(s, 24);
        send_all(s, wire(negotiate(XCOMM_NEG_PLAIN, 0, 0)));
        Hdr r1 = parse(recv_n(s, 24));
        std::string d1 = recv_n(s, size_t(r1.sz_u) << 16 | r1.sz_l);
        Hdr r2 = parse(recv_n(s, 24));
        std::string d2 = recv_n(s, size_t(r2.sz_u) << 16 | r2.sz_l);
        Hdr h1 = data_hdr(XCOMM_MSG_RSP, 1, d1, r1.rpc_id, 7);
        h1.tag = r1.tag;
        Hdr h2 = data_hdr(XCOMM_MSG_RSP, 2, d2, r2.rpc_id, 8);
        h2.tag = r2.tag;
        std::string both = wire(h1, d1) + wire(h2, d2);
        // The first 60 bytes one at a time, the rest in one go.
        for (size_t i = 0; i < 60; i++) {
            send_all(s, both.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        send_all(s, both.substr(60));
        for (int i = 0; i < 3; i++) {
            Hdr h = parse(recv_n(s, 24));
            recv_n(s, size_t(h.sz_u) << 16 | h.sz_l);
            seen.push_back(h);
        }
        close(s);
    });
    Client c;
    ASSERT_EQ(c.open(std::to_string(port) + "@127.0.0.1"), 0);
    xcomm_msg_t *q1 = make_msg(XCOMM_MSG_REQ, a, 11), *q2 = make_msg(XCOMM_MSG_REQ, b, 12);
    ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, q1, 0), 0);
    ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, q2, 0), 0);
    for (xcomm_msg_t *q : {q1, q2}) {
        xcomm_msg_t *m = q;
        timeval tv{time_t(test_wait::kPeerLimitMs / 1000), 0};
        ASSERT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 1), 0);
        ASSERT_NE(q->rsp, nullptr);
        EXPECT_EQ(msg_bytes(q->rsp), q == q1 ? a : b);
        xcomm_release_msg(q->rsp);
        q->rsp = nullptr;
    }
    // The last acknowledgement waits for the next message.
    EXPECT_EQ(c.endp.stats.snd_ack, 1u);
    xcomm_msg_t *q3 = make_msg(XCOMM_MSG_NOACK, "next", 13);
    ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, q3, 0), 0);
    peer.join();
    close(ls);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, XCOMM_MSG_ACK);
    EXPECT_EQ(seen[0].msg_id, 7);
    EXPECT_EQ(seen[0].tag, 11u);
    EXPECT_EQ(seen[0].seq_no, 3u);
    EXPECT_EQ(seen[1].type, XCOMM_MSG_ACK);
    EXPECT_EQ(seen[1].msg_id, 8);
    EXPECT_EQ(seen[1].tag, 12u);
    EXPECT_EQ(seen[1].seq_no, 4u);
    EXPECT_EQ(seen[2].type, XCOMM_MSG_NOACK);
    EXPECT_EQ(seen[2].seq_no, 5u);
    xcomm_release_msg(q1);
    xcomm_release_msg(q2);
    xcomm_release_msg(q3);
}

}  // namespace

namespace {

// ---- limits of a client's waits on its peer ----

// A reply that trickles in, each byte well within the wait's limit, still
// ends the wait when the limit has passed since the wait began: the limit
// bounds the whole reply, not the gap between two of its bytes.
TEST(XcommPeerLimits, TricklingReplyEndsTheWaitAtItsLimit) {
    uint32_t port = 0;
    int ls = listen_any("127.0.0.1", &port);
    ASSERT_GE(ls, 0);
    std::atomic<bool> stop{false}, first_sent{false};
    std::thread peer([&] {
        int s = accept(ls, nullptr, nullptr);
        recv_n(s, 24);
        send_all(s, wire(negotiate(XCOMM_NEG_PLAIN, 0, 0)));
        Hdr r = parse(recv_n(s, 24));
        std::string d = recv_n(s, size_t(r.sz_u) << 16 | r.sz_l);
        Hdr h = data_hdr(XCOMM_MSG_RSP, 1, pattern(200, 5), r.rpc_id, 7);
        h.tag = r.tag;
        const std::string reply = wire(h, pattern(200, 5));
        // The first bytes at once (so that the wait surely sees some of the
        // reply however busy the machine is), then one byte every 50 ms: the
        // whole reply would take over 10 s, ten times the wait's second.
        if (!send_all(s, reply.substr(0, 10))) return;
        first_sent = true;
        for (size_t i = 10; i < reply.size() && !stop.load(); i++) {
            if (!send_all(s, reply.substr(i, 1))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(s);
    });
    Client c;
    ASSERT_EQ(c.open(std::to_string(port) + "@127.0.0.1"), 0);
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, "question", 3);
    ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, req, 0), 0);
    EXPECT_TRUE(test_wait::until([&] { return first_sent.load(); }, "the reply's first bytes"));
    xcomm_msg_t *m = req;
    timeval tv{1, 0};
    EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 1), XCOMM_ERR_TIMEOUT);
    EXPECT_EQ(req->rsp, nullptr);
    EXPECT_GT(c.endp.stats.partial_rcv, 0u);  // bytes of it did come in
    stop = true;
    c.close();  // cancels the request onto the completed list, which close releases
    peer.join();
    close(ls);
}

// The set-up of sessions counts only the time its waits take: work of the
// process between them leaves the limit of the next wait as it was, and a
// wait on a silent peer takes what it waited from it. An exchange, by
// contrast, ends by its deadline whatever the time went on.
TEST(XcommPeerLimits, SetUpCountsOnlyWaitingTime) {
    xcomm_set_peer_timeout(1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        xcomm_setup_scope setup;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // local work
        EXPECT_EQ(xcomm_wait_limit_ms(-1), 1000);
        EXPECT_EQ(xcomm_wait_sock(sv[0], POLLIN, 300), 0);  // a silent peer
        const long left = xcomm_wait_limit_ms(-1);
        EXPECT_LE(left, 700);
        EXPECT_EQ(xcomm_wait_limit_ms(200), std::min(left, 200L));
        {
            xcomm_exchange_scope exchange;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // A loaded machine may have used up the rest: none is left then.
            EXPECT_LE(xcomm_wait_limit_ms(-1), std::max(left - 300, 0L));
        }
        EXPECT_LE(xcomm_wait_limit_ms(-1), left);
    }
    EXPECT_EQ(xcomm_wait_limit_ms(-1), 1000);
    xcomm_set_peer_timeout(0);
    EXPECT_EQ(xcomm_wait_limit_ms(-1), -1);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
