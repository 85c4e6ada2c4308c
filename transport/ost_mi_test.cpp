// MI frame layout and the request/reply exchange of the MI client, over a
// scripted frame exchange standing in for the transport.
#include "transport/ost_mi.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct LogLine {
    int level;
    std::string text;
};

// Has the signature the client expects of a log function; ctx must be the std::vector<LogLine>
// that receives the lines. The message is formatted here because the client passes its text as an
// argument to "%s". The 2048-byte buffer is larger than the 1024 bytes ost_mi_log formats at most,
// so captured text is not cut short.
void capture_log(void *ctx, int level, const char *, int, const char *fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    static_cast<std::vector<LogLine> *>(ctx)->push_back({level, text});
}

// Plays the transport: records the frame it was handed and answers with a
// scripted reply frame.
struct Script {
    // A non-zero value makes the exchange fail with that code before any reply is written.
    int rc = 0;
    std::vector<unsigned char> reply;  // whole reply frame
    std::vector<unsigned char> sent;   // last frame received
    int calls = 0;
};

// Copies the frame into sent, because the pointer is only good for the duration of the call, and
// counts the call so that tests can tell a refused request from a sent one.
int scripted_exchange(void *arg, const unsigned char *frame, size_t frame_len,
                      unsigned char *reply, size_t reply_cap, size_t *reply_len) {
    auto *s = static_cast<Script *>(arg);
    s->calls++;
    s->sent.assign(frame, frame + frame_len);
    if (s->rc != 0) return s->rc;
    // Copies no more than the client's buffer holds but reports the scripted size in full. A
    // 5000-byte script therefore arrives as a length of 5000, which the client has to notice for
    // itself.
    size_t n = std::min(reply_cap, s->reply.size());
    memcpy(reply, s->reply.data(), n);
    *reply_len = s->reply.size();
    return 0;
}

// Builds a reply whose bytes are all fill except the type, the spare byte and the status. The
// status is stored high byte first: 0xFFFE becomes FF FE. A size under 4 has no room for these
// fields and stays plain fill, which is how the empty reply is made.
std::vector<unsigned char> reply_frame(uint8_t type, uint16_t status, unsigned char fill,
                                       size_t size = OST_MI_FRAME_SIZE) {
    std::vector<unsigned char> f(size, fill);
    if (size >= 4) {
        f[0] = type;
        f[1] = 0x5A;  // not read
        f[2] = static_cast<unsigned char>(status >> 8);
        f[3] = static_cast<unsigned char>(status);
    }
    return f;
}

class OstMiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The client keeps the addresses of log and script, so both are members of the fixture and
        // outlive it. The null tls_dir is part of the check: it has to be accepted as an empty
        // one.
        client = ost_mi_client_create(&log, capture_log, nullptr, scripted_exchange, &script);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override { ost_mi_shutdown(client); }

    // Looks for an exact match of level and text, final newline included, anywhere among the
    // captured lines.
    bool logged(int level, const std::string &text) const {
        for (const auto &l : log) {
            if (l.level == level && l.text == text) return true;
        }
        return false;
    }

    std::vector<LogLine> log;
    Script script;
    ost_mi_client_t *client = nullptr;
};

TEST(OstMiFrame, HeaderBytesAreBigEndianAndStatusSigned) {
    ost_mi_hdr_t h = {};
    h.type = OST_MI_TYPE_XDR;
    // In 16 bits -2 is 0xFFFE, so the two status bytes must come out as FF FE.
    h.status = -2;
    unsigned char out[OST_MI_HDR_SIZE];
    ost_mi_hdr_encode(&h, out);
    const unsigned char want[OST_MI_HDR_SIZE] = {0x01, 0x00, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(out, want, sizeof want));

    // Status bytes 80 01 are 0x8001, or 32769; as a signed 16-bit value that is 32769 - 65536 =
    // -32767. The spare bytes are non-zero to show that decoding keeps them.
    const unsigned char in[OST_MI_HDR_SIZE] = {0x02, 0x07, 0x80, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    ost_mi_hdr_decode(in, &h);
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(h.byte1, 7);
    EXPECT_EQ(h.status, -32767);
    EXPECT_EQ(h.tail[7], 8);

    EXPECT_EQ(ost_mi_max_msg_size(), 4096);
    EXPECT_EQ(get_ost_mi_xdr_req_size(), 4108);
    EXPECT_EQ(get_ost_mi_ping_req_size(), 4108);
}

TEST_F(OstMiTest, RequestGoesOutAsAFullZeroFilledFrame) {
    script.reply = reply_frame(OST_MI_TYPE_XDR, 0, 0xAB);
    const char req[] = "hello";
    unsigned char rsp[16];
    ASSERT_EQ(0, ost_mi_xdr_req(client, req, 5, rsp, sizeof rsp));
    ASSERT_EQ(script.sent.size(), 4108u);
    // The expected frame is 12 + 4096 = 4108 bytes: the type in byte 0, the five request bytes
    // from offset 12, and zero everywhere else. Comparing whole frames also catches stray bytes
    // after a short request.
    std::vector<unsigned char> want(4108, 0);
    want[0] = OST_MI_TYPE_XDR;
    memcpy(want.data() + 12, req, 5);
    EXPECT_EQ(script.sent, want);
    EXPECT_EQ(rsp[0], 0xAB);
    EXPECT_EQ(rsp[15], 0xAB);
    EXPECT_TRUE(logged(OST_LOG_DEBUG, "ost_mi_xdr_req ok\n"));
}

TEST_F(OstMiTest, RequestSizeLimitIs4096) {
    script.reply = reply_frame(OST_MI_TYPE_XDR, 0, 0);
    std::vector<unsigned char> req(4097, 0x11);
    // Exactly 4096 bytes must pass. A null reply buffer is allowed here because the reply length
    // is 0.
    EXPECT_EQ(0, ost_mi_xdr_req(client, req.data(), 4096, nullptr, 0));
    EXPECT_EQ(script.calls, 1);
    // The last request byte lands in the last frame byte, 12 + 4095 = 4107, so nothing was cut off
    // at the limit.
    EXPECT_EQ(script.sent.back(), 0x11);

    EXPECT_EQ(DM_ERR_BADMSG, ost_mi_xdr_req(client, req.data(), 4097, nullptr, 0));
    EXPECT_EQ(script.calls, 1);  // the connection is not touched
    EXPECT_TRUE(logged(OST_LOG_WARNING, "request size (4097), exceeds limit (4096)\n"));
}

// The reply frame's status is returned sign-extended and the body is copied
// whatever the status.
TEST_F(OstMiTest, FrameStatusIsReturnedAndBodyStillCopied) {
    // The wire values cover a small positive status, a small negative one (0xFFFE is 65534 - 65536
    // = -2) and both ends of the signed range, where a missing sign extension would show.
    const struct {
        uint16_t wire;
        int want;
    } cases[] = {{5, 5}, {0xFFFE, -2}, {0x7FFF, 32767}, {0x8000, -32768}};
    for (const auto &c : cases) {
        script.reply = reply_frame(OST_MI_TYPE_XDR, c.wire, 0x3C);
        unsigned char rsp[4096] = {};
        EXPECT_EQ(c.want, ost_mi_xdr_req(client, "x", 1, rsp, sizeof rsp)) << c.wire;
        EXPECT_EQ(rsp[0], 0x3C);
        EXPECT_EQ(rsp[4095], 0x3C);
    }
    EXPECT_TRUE(logged(OST_LOG_WARNING, "failed - [5]\n"));
}

// A reply frame is input: a wrong size or frame type is refused, and the
// caller's buffer is left alone.
TEST_F(OstMiTest, MalformedReplyFramesAreRefused) {
    // The sizes are one byte short, a bare header, nothing at all and too long. The types 0 and 3
    // lie just outside the accepted 1 and 2, and those two frames have the right size so that only
    // the type can be the reason.
    const struct {
        std::vector<unsigned char> frame;
        const char *log;
    } cases[] = {
        {reply_frame(OST_MI_TYPE_XDR, 0, 0x77, 4107), "reply size (4107), expected (4108)\n"},
        {reply_frame(OST_MI_TYPE_XDR, 0, 0x77, 12), "reply size (12), expected (4108)\n"},
        {reply_frame(OST_MI_TYPE_XDR, 0, 0x77, 0), "reply size (0), expected (4108)\n"},
        {reply_frame(OST_MI_TYPE_XDR, 0, 0x77, 5000), "reply size (5000), expected (4108)\n"},
        {reply_frame(0, 0, 0x77), "bad msg[0]\n"},
        {reply_frame(3, 0, 0x77), "bad msg[3]\n"},
    };
    for (const auto &c : cases) {
        script.reply = c.frame;
        log.clear();
        unsigned char rsp[64] = {};
        EXPECT_EQ(XCOMM_ERR_BADMSG, ost_mi_xdr_req(client, "x", 1, rsp, sizeof rsp)) << c.log;
        // The refused frames are filled with 0x77, so a zero here shows that no body byte reached
        // the caller.
        EXPECT_EQ(rsp[0], 0);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, c.log);
    }
}

TEST_F(OstMiTest, TransportFailuresComeBackAsTheirCodes) {
    script.rc = XCOMM_ERR_CLOSED;
    EXPECT_EQ(XCOMM_ERR_CLOSED, ost_mi_xdr_req(client, "x", 1, nullptr, 0));
    // The number in the message is the value of XCOMM_ERR_CLOSED.
    EXPECT_TRUE(logged(OST_LOG_WARNING, "ost_mi_sync_rpc failed - [-730]\n"));

    script.rc = XCOMM_ERR_DROPPED;
    log.clear();
    EXPECT_EQ(XCOMM_ERR_DROPPED, ost_mi_xdr_req(client, "x", 1, nullptr, 0));
    // A cancelled request gives a single line at error level; the general failure line seen above
    // must not be added to it.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, OST_LOG_ERROR);
    EXPECT_NE(log[0].text.find("cancelled"), std::string::npos);
}

TEST_F(OstMiTest, BadLengthsAreRefusedBeforeSending) {
    unsigned char rsp[8];
    EXPECT_EQ(DM_ERR_INVALID_LEN, ost_mi_xdr_req(client, "x", -1, rsp, 8));
    EXPECT_EQ(DM_ERR_INVALID_LEN, ost_mi_xdr_req(client, "x", 1, rsp, -1));
    EXPECT_EQ(DM_ERR_INVALID_LEN, ost_mi_xdr_req(client, "x", 1, rsp, 4097));
    // A null pointer with a non-zero length counts as a bad length, for the request here and for
    // the reply buffer on the next line.
    EXPECT_EQ(DM_ERR_INVALID_LEN, ost_mi_xdr_req(client, nullptr, 1, rsp, 8));
    EXPECT_EQ(DM_ERR_INVALID_LEN, ost_mi_xdr_req(client, "x", 1, nullptr, 8));
    EXPECT_EQ(script.calls, 0);
}

TEST_F(OstMiTest, PingUsesFrameType2) {
    script.reply = reply_frame(OST_MI_TYPE_PING, 0, 0);
    EXPECT_EQ(0, ost_mi_ping_req(client, "p", 1, nullptr, 0));
    ASSERT_FALSE(script.sent.empty());
    EXPECT_EQ(script.sent[0], OST_MI_TYPE_PING);
}

TEST(OstMiClient, TlsDirectoryAndCreation) {
    Script s;
    ost_mi_client_t *c = ost_mi_client_create(nullptr, nullptr, nullptr, scripted_exchange, &s);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(ost_mi_ssl_config_path(c), "");
    // With no log function set, this call must simply do nothing.
    ost_mi_log(c, __FILE__, __LINE__, OST_LOG_ERROR, "dropped %d\n", 1);  // no log function
    ost_mi_shutdown(c);

    c = ost_mi_client_create(nullptr, nullptr, "/usr/Corvane", scripted_exchange, &s);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(ost_mi_ssl_config_path(c), "/usr/Corvane");
    ost_mi_shutdown(c);

    // A client without an exchange could not carry a request, so creation is refused.
    EXPECT_EQ(nullptr, ost_mi_client_create(nullptr, nullptr, "", nullptr, nullptr));
}

}  // namespace

// ---- over the real transport, against a server endpoint of the transport
// library that answers every request with its bytes reversed ----
#include "transport/xcomm_testlib.h"

namespace {

// Opens a real session for the length of a scope. err starts at 1, so a later 0 proves that
// ost_mi_session wrote it. client stays null when the session could not be opened, and the
// destructor then has nothing to shut down.
struct Session {
    std::vector<LogLine> log;
    ost_mi_client_t *client = nullptr;
    int err = 1;
    Session(const char *host, int port, const char *tls_dir = "", bool tls = false) {
        client = ost_mi_session(host, port, &log, capture_log, tls_dir, tls, &err);
    }
    ~Session() {
        if (client) ost_mi_shutdown(client);
    }
};

TEST(OstMiSession, RoundTripOverTcpAndConnectionFacts) {
    xtest::EchoServer srv;
    ASSERT_EQ(srv.start("127.0.0.3"), 0);
    // An empty TLS directory gives a plain connection even when TLS is asked for.
    Session s("127.0.0.3", int(srv.port), "", true);
    ASSERT_NE(s.client, nullptr);
    EXPECT_EQ(s.err, 0);
    EXPECT_TRUE(ost_mi_client_is_connected(s.client));
    EXPECT_FALSE(ost_mi_client_is_tls(s.client));
    char *addr = ost_mi_client_remote_addr(s.client);
    EXPECT_STREQ(addr, "127.0.0.3");
    // The address is a new string that belongs to the caller.
    free(addr);

    // The reversed frame is the reply: the request's last body byte becomes
    // the reply's frame type, so 1 makes a valid reply with status 0 whose
    // body ends with the request frame's first bytes.
    std::vector<unsigned char> req(OST_MI_BODY_SIZE, 0);
    req[0] = 0xAB;
    req.back() = OST_MI_TYPE_XDR;
    // Filled with 0xEE beforehand, so that bytes the client failed to copy would stand out.
    std::vector<unsigned char> reply(OST_MI_BODY_SIZE, 0xEE);
    EXPECT_EQ(0, ost_mi_xdr_req(s.client, req.data(), int(req.size()), reply.data(),
                                int(reply.size())));
    EXPECT_EQ(reply[OST_MI_BODY_SIZE - 1], OST_MI_TYPE_XDR);    // request frame byte 0
    // Frame byte i comes back as byte 4107 - i. Body byte 0 is frame byte 12 and returns as frame
    // byte 4095, which is body index 4095 - 12 = 4083, the index computed here.
    EXPECT_EQ(reply[OST_MI_BODY_SIZE - 1 - OST_MI_HDR_SIZE], 0xAB);  // request body byte 0
    // Several requests in a row on one connection.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, ost_mi_xdr_req(s.client, req.data(), int(req.size()), nullptr, 0));
}

TEST(OstMiSession, ReplyOfUnknownFrameTypeIsRefusedNotTrusted) {
    xtest::EchoServer srv;
    ASSERT_EQ(srv.start("127.0.0.3"), 0);
    // Each type gets a session of its own, since the refused reply costs the connection. The type
    // travels as the last request byte, which the reversal turns into the first byte of the reply.
    for (unsigned char type : {0, 3}) {
        Session s("127.0.0.3", int(srv.port));
        ASSERT_NE(s.client, nullptr);
        std::vector<unsigned char> req(OST_MI_BODY_SIZE, 0);
        req.back() = type;
        // Only the sign of the result is checked; the reason for the failure is taken from the log
        // line.
        int rc = ost_mi_xdr_req(s.client, req.data(), int(req.size()), nullptr, 0);
        EXPECT_LT(rc, 0) << int(type);
        bool seen = std::any_of(s.log.begin(), s.log.end(), [&](const LogLine &l) {
            return l.level == OST_LOG_WARNING && l.text == "bad msg[" + std::to_string(type) + "]\n";
        });
        EXPECT_TRUE(seen) << int(type);
        // The refused reply ended the connection; later requests fail cleanly.
        EXPECT_FALSE(ost_mi_client_is_connected(s.client));
        EXPECT_LT(ost_mi_xdr_req(s.client, req.data(), 16, nullptr, 0), 0);
    }
}

TEST(OstMiSession, ServerGoingAwayFailsTheRequest) {
    auto srv = std::make_unique<xtest::EchoServer>();
    ASSERT_EQ(srv->start("127.0.0.3"), 0);
    Session s("127.0.0.3", int(srv->port));
    ASSERT_NE(s.client, nullptr);
    // Stops the server while the session is still open.
    srv.reset();
    std::vector<unsigned char> req(OST_MI_BODY_SIZE, 0);
    // With this byte an echoed reply would be valid, so a failure can only come from the lost
    // connection.
    req.back() = OST_MI_TYPE_XDR;
    EXPECT_LT(ost_mi_xdr_req(s.client, req.data(), int(req.size()), nullptr, 0), 0);
}

TEST(OstMiSession, NothingListeningGivesNullAndTheTransportCode) {
    uint32_t port = 0;
    // Listening first finds a port number that is free on this machine.
    int l = xtest::listen_any("127.0.0.3", &port);
    ASSERT_GE(l, 0);
    close(l);  // the port is now free: connections are refused
    Session s("127.0.0.3", int(port));
    EXPECT_EQ(s.client, nullptr);
    EXPECT_EQ(s.err, XCOMM_ERR_CONN_REFUSED);
    ASSERT_FALSE(s.log.empty());
    // rfind with position 0 tests for a prefix, so the transport's own error text after the colon
    // may vary.
    EXPECT_EQ(s.log.back().text.rfind("xcomm_endp_open failed: ", 0), 0u) << s.log.back().text;
}

}  // namespace
