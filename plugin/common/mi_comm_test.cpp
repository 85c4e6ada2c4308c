// MI message layer: the message table, round trips of every body, and
// miSendRequest against a scripted appliance, in particular its answers to
// replies that are not what they should be.
#include "plugin/common/mi_comm.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <set>
#include <string>
#include <vector>

namespace {

// One message received from the MI client's log function. The level is kept beside the text so
// that tests can pick out the error lines and compare them exactly, whatever else was logged.
struct LogLine {
    int level;
    std::string text;
};

// Formats the message before storing it, because the argument list is gone once the call returns.
// ctx must be the vector whose address was given to ost_mi_client_create. Text beyond 2047
// characters is cut by vsnprintf, and the trailing newline stays, so expected strings have to
// include it.
void capture_log(void *ctx, int level, const char *, int, const char *fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    static_cast<std::vector<LogLine> *>(ctx)->push_back({level, text});
}

// Big-endian body writer for replies built by hand.
struct Wire {
    std::vector<unsigned char> b;
    Wire &u32(uint32_t v) {
        // Takes the shifts 24, 16, 8 and 0, so 0x2000004B goes out as 20 00 00 4B. The counter has
        // to be signed: the loop ends when it reaches -8.
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
        return *this;
    }
    // XDR sends the high word of a 64-bit number first; the casts cut the value into its two
    // halves.
    Wire &u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    // XDR string: length, bytes, then zeros up to a multiple of 4. The length excludes the
    // padding, so "abc" takes 4 + 3 + 1 = 8 bytes. Padding is measured on the whole buffer, which
    // works because what was appended before is itself a multiple of 4 long.
    Wire &str(const std::string &s) {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // MI header of a reply: first, time, type, id, fifth, sixth.
    Wire &header(uint32_t type, uint32_t id) { return u64(0).u64(1).u32(type).u32(id).u64(0).u32(0); }
};

// The appliance side of the exchange: checks the request frame, keeps the
// request body and answers with a scripted reply frame.
struct Appliance {
    // Non-zero makes the exchange fail with this code after the request was captured and before a
    // reply is written.
    int transport_rc = 0;
    // The frame defaults describe a well-formed successful frame, so a test for a bad frame
    // changes just the one field it is about.
    uint8_t frame_type = OST_MI_TYPE_XDR;
    uint16_t frame_status = 0;
    size_t frame_size = OST_MI_FRAME_SIZE;
    // All zeros by default, which reads as a header of type 0, a request. A test that expects a
    // decoded reply must therefore script one first; a message without a reply body can do
    // without.
    std::vector<unsigned char> reply_body = std::vector<unsigned char>(OST_MI_BODY_SIZE);
    std::vector<unsigned char> request_body;
    // Counts the exchanges that got as far as the transport; zero shows that a request was refused
    // before sending.
    int calls = 0;

    // Places hand-made bytes at the start of the body and leaves the rest zero, as in a real body.
    // The size check comes first because the copy would otherwise run past the end of the body. A
    // failed ASSERT leaves only this helper, not the test that called it.
    void reply_raw(const Wire &w) {
        ASSERT_LE(w.b.size(), static_cast<size_t>(OST_MI_BODY_SIZE));
        reply_body.assign(OST_MI_BODY_SIZE, 0);
        std::copy(w.b.begin(), w.b.end(), reply_body.begin());
    }
    // Encodes a well-formed reply to message id with the table's routine.
    void reply(uint32_t id, const void *body, int type = MI_MSG_REPLY) {
        mi_header_t h = {0, 1234, type, static_cast<int32_t>(id), 0, 0};
        const mi_message_t *m = miFindMessage(id);
        // Stops here for an id that is not in the table, before the row is dereferenced below.
        ASSERT_NE(m, nullptr);
        // Restores the full body size, since the encoder is told the vector's current length.
        reply_body.assign(OST_MI_BODY_SIZE, 0);
        ASSERT_EQ(0, mi_xdr_encode(&h, m->reply_routine, body, reply_body.data(),
                                   reply_body.size(), nullptr));
    }
};

// Exchange callback handed to the MI client in place of a network connection. It records the
// request, then either fails with transport_rc or builds a reply frame from the Appliance fields.
// The checks on the request are EXPECTs because the fatal ASSERT forms work only in functions
// returning void.
int appliance_exchange(void *arg, const unsigned char *frame, size_t frame_len,
                       unsigned char *reply, size_t reply_cap, size_t *reply_len) {
    auto *a = static_cast<Appliance *>(arg);
    a->calls++;
    EXPECT_EQ(frame_len, static_cast<size_t>(OST_MI_FRAME_SIZE));
    EXPECT_EQ(frame[0], OST_MI_TYPE_XDR);
    // Captured without the frame header, so that sent_header can hand the bytes straight to
    // mi_xdr_decode. This is done before the transport failure below, so the request is kept in
    // that case too.
    a->request_body.assign(frame + OST_MI_HDR_SIZE, frame + frame_len);
    if (a->transport_rc != 0) return a->transport_rc;
    std::vector<unsigned char> f(a->frame_size, 0);
    // frame_size is set by the test and could be smaller than a frame header; such a frame stays
    // all zero instead of being written past its end.
    if (f.size() >= OST_MI_HDR_SIZE) {
        f[0] = a->frame_type;
        // The status is 16 bits, high byte first. A test value of 0xFFFF is reported by the client
        // as -1, so it is read there as a signed number.
        f[2] = static_cast<unsigned char>(a->frame_status >> 8);
        f[3] = static_cast<unsigned char>(a->frame_status);
        // The copy takes the shorter of the body and the room in the frame. A frame one byte short
        // loses the last body byte, and one four bytes too long ends in four zeros.
        std::copy(a->reply_body.begin(),
                  a->reply_body.begin() +
                      static_cast<long>(std::min(a->reply_body.size(), f.size() - OST_MI_HDR_SIZE)),
                  f.begin() + OST_MI_HDR_SIZE);
    }
    // The copy stops at the caller's capacity, but the length reported below is the full frame
    // size. That is how a frame of the wrong length becomes visible to the client without
    // overrunning its buffer.
    memcpy(reply, f.data(), std::min(reply_cap, f.size()));
    *reply_len = f.size();
    return 0;
}

// Gives each test its own client wired to a scripted appliance and a log capture. The client holds
// the addresses of both members, so a test may assign a fresh Appliance to the member between
// cases, but the members must outlive the client; TearDown shuts it down before they are
// destroyed.
class MiSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client = ost_mi_client_create(&log, capture_log, "", appliance_exchange, &appliance);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override { ost_mi_shutdown(client); }

    // Returns the error-level texts in the order they were logged. Lines of other levels are
    // dropped, so they cannot upset an exact comparison.
    std::vector<std::string> error_lines() const {
        std::vector<std::string> out;
        for (const auto &l : log) {
            if (l.level == OST_LOG_ERROR) out.push_back(l.text);
        }
        return out;
    }

    // Decodes the last request body that reached the appliance.
    mi_header_t sent_header(const mi_message_t *m, void *req, size_t req_size) {
        // Decoding allocates the strings in req, which then belong to the caller and are released
        // with miFreeRequest. The returned header is a plain value and needs no release.
        mi_header_t h = {};
        size_t used = 0;
        EXPECT_EQ(0, mi_xdr_decode(appliance.request_body.data(), appliance.request_body.size(),
                                   &h, m->request_routine, req, req_size, &used));
        // Everything after the encoding is zero.
        for (size_t i = used; i < appliance.request_body.size(); i++) {
            EXPECT_EQ(appliance.request_body[i], 0) << i;
        }
        return h;
    }

    std::vector<LogLine> log;
    Appliance appliance;
    ost_mi_client_t *client = nullptr;
};

// ---------------------------------------------------------------------------

TEST(MiTable, HoldsTheFiftyEightMessagesWithTheirShape) {
    size_t n = 0;
    const mi_message_t *t = mi_message_table(&n);
    ASSERT_EQ(n, 58u);
    // Written out by hand rather than taken from the table, so that a row added, lost or
    // renumbered shows up as a difference.
    const std::set<uint32_t> ids = {
        0x20000001, 0x20000002, 0x20000003, 0x20000006, 0x2000000B, 0x2000000D, 0x2000000E,
        0x2000000F, 0x20000010, 0x20000011, 0x20000012, 0x20000013, 0x20000014, 0x20000015,
        0x20000016, 0x20000017, 0x20000018, 0x20000019, 0x2000001A, 0x2000001B, 0x2000001C,
        0x2000001D, 0x2000001E, 0x2000001F, 0x20000020, 0x20000021, 0x20000022, 0x20000023,
        0x20000024, 0x20000028, 0x20000029, 0x2000002A, 0x20000032, 0x20000033, 0x20000034,
        0x20000035, 0x20000036, 0x20000037, 0x20000038, 0x20000039, 0x2000003A, 0x2000003B,
        0x2000003C, 0x2000003D, 0x2000003E, 0x2000003F, 0x20000040, 0x20000041, 0x20000042,
        0x20000043, 0x20000044, 0x20000045, 0x20000046, 0x20000047, 0x20000048, 0x20000049,
        0x2000004A, 0x2000004B};
    const std::set<uint32_t> flag0 = {0x20000001, 0x20000002, 0x2000001B, 0x2000004A,
                                      0x2000004B};
    // These two sets decide what callers may pass to miSendRequest: the request or reply pointer
    // must be null exactly for the messages listed here.
    const std::set<uint32_t> no_request = {0x20000003, 0x2000004A, 0x2000004B};
    const std::set<uint32_t> no_reply = {0x20000049};
    std::set<uint32_t> seen;
    for (size_t i = 0; i < n; i++) {
        const mi_message_t &m = t[i];
        SCOPED_TRACE(m.id);
        if (i > 0) {
            // Strictly less, so a duplicate id fails as well; the set of seen ids alone would
            // swallow it.
            EXPECT_LT(t[i - 1].id, m.id);
        }
        seen.insert(m.id);
        EXPECT_EQ(m.protocol, 9u);
        EXPECT_EQ(m.spare, 0u);
        EXPECT_EQ(m.flag, flag0.count(m.id) ? 0u : 1u);
        EXPECT_EQ(m.request_routine == nullptr, no_request.count(m.id) == 1);
        EXPECT_EQ(m.reply_routine == nullptr, no_reply.count(m.id) == 1);
        EXPECT_EQ(m.request_size == 0, m.request_routine == nullptr);
        EXPECT_EQ(m.reply_size == 0, m.reply_routine == nullptr);
        // Compares addresses: the lookup must return the table's own row, not an equal one
        // elsewhere.
        EXPECT_EQ(miFindMessage(m.id), &m);
    }
    EXPECT_EQ(seen, ids);
    // Covers both edges of the table (just below 0x20000001 and just above 0x2000004B), two gaps
    // inside it, and zero.
    for (uint32_t unknown : {0x20000000u, 0x20000004u, 0x20000025u, 0x2000004Cu, 0u}) {
        EXPECT_EQ(miFindMessage(unknown), nullptr) << unknown;
    }
}

TEST(MiCodec, HeaderIs36BytesInFieldOrder) {
    // Nearly all bytes differ, so swapped fields or a wrong byte order change the result. The -2
    // checks the signed last field, which travels as FF FF FF FE.
    mi_header_t h = {0x0102030405060708ull, 0x1112131415161718ull, 1, 0x2000004B,
                     0x2122232425262728ull, -2};
    unsigned char buf[64];
    size_t used = 0;
    ASSERT_EQ(0, mi_xdr_encode(&h, nullptr, nullptr, buf, sizeof buf, &used));
    // Three 8-byte and three 4-byte fields: 24 + 12 = 36.
    ASSERT_EQ(used, 36u);
    const unsigned char want[36] = {1,    2,    3,    4,    5,    6,    7,    8,    0x11,
                                    0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0,    0,
                                    0,    1,    0x20, 0,    0,    0x4B, 0x21, 0x22, 0x23,
                                    0x24, 0x25, 0x26, 0x27, 0x28, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(0, memcmp(buf, want, sizeof want));
    mi_header_t back = {};
    // The input ends exactly where the encoding ended, so decoding fails if it needs even one byte
    // more.
    ASSERT_EQ(0, mi_xdr_decode(buf, used, &back, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(back.first, h.first);
    EXPECT_EQ(back.send_time, h.send_time);
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.msg_id, h.msg_id);
    EXPECT_EQ(back.fifth, h.fifth);
    EXPECT_EQ(back.sixth, h.sixth);
}

// Every request and reply routine turns an all-zero body (empty strings,
// zero numbers, empty arrays, the zero arm of each union) into a structure
// and back into the same bytes.
TEST(MiCodec, EveryRowRoundTripsAnEmptyBody) {
    size_t n = 0;
    const mi_message_t *t = mi_message_table(&n);
    for (size_t i = 0; i < n; i++) {
        // The direction also serves as the message type in the header below: 0 is a request, 1 a
        // reply.
        for (int dir = 0; dir < 2; dir++) {
            const mi_xdr_routine_t routine = dir ? t[i].reply_routine : t[i].request_routine;
            const size_t size = dir ? t[i].reply_size : t[i].request_size;
            if (routine == nullptr) continue;
            SCOPED_TRACE(testing::Message() << std::hex << t[i].id << (dir ? " reply" : " request"));
            std::vector<unsigned char> zeros(OST_MI_BODY_SIZE, 0);
            mi_header_t h = {0, 0, dir, static_cast<int32_t>(t[i].id), 0, 0};
            // Encodes the header alone. The encoder clears the rest of the buffer, which is what
            // makes the message body after it all zeros.
            ASSERT_EQ(0, mi_xdr_encode(&h, nullptr, nullptr, zeros.data(), zeros.size(), nullptr));
            // The 16 extra bytes are a guard zone: decoding is told only the structure's size, so
            // the first byte after it must still be 0xCD afterwards.
            std::vector<unsigned char> body(size + 16, 0xCD);  // decoding zero-fills it
            mi_header_t got = {};
            size_t used = 0;
            ASSERT_EQ(0, mi_xdr_decode(zeros.data(), zeros.size(), &got, routine, body.data(),
                                       size, &used));
            EXPECT_EQ(got.msg_id, h.msg_id);
            // More than the 36 header bytes, so the routine really consumed something and did not
            // just report success.
            EXPECT_GT(used, 36u);
            EXPECT_EQ(body[size], 0xCD);  // nothing written past the structure
            // Filled with 0xEE so that the comparison with zeros also proves that the encoder
            // clears the tail of the buffer.
            std::vector<unsigned char> again(OST_MI_BODY_SIZE, 0xEE);
            size_t used2 = 0;
            ASSERT_EQ(0, mi_xdr_encode(&got, routine, body.data(), again.data(), again.size(),
                                       &used2));
            EXPECT_EQ(used2, used);
            EXPECT_EQ(again, zeros);
            mi_xdr_free(routine, body.data());
            mi_xdr_free(routine, body.data());  // a second release finds nothing
        }
    }
}

TEST(MiCodec, PluginUnionsRefuseUnlistedDiscriminants) {
    // MI_CONFIG_GET_AUTH_ATTR reply: arm 0 has no value, arm 2 does not exist.
    mi_config_get_auth_attr_reply_t r = {};
    Wire ok;
    // Ends right after the status and the kind, 36 + 8 = 44 bytes. Decoding can succeed only if
    // arm 0 reads no value.
    ok.header(1, MI_CONFIG_GET_AUTH_ATTR).u32(0).u32(0);
    EXPECT_EQ(0, mi_check_reply(nullptr, MI_CONFIG_GET_AUTH_ATTR, ok.b.data(), ok.b.size(), &r));
    EXPECT_EQ(r.kind, 0);
    Wire bad;
    bad.header(1, MI_CONFIG_GET_AUTH_ATTR).u32(0).u32(2);
    // Adds the 64 bytes a value would take, so the refusal comes from the kind 2 and not from
    // running out of input.
    bad.b.resize(bad.b.size() + 64);
    EXPECT_EQ(ERANGE, mi_check_reply(nullptr, MI_CONFIG_GET_AUTH_ATTR, bad.b.data(), bad.b.size(), &r));

    // The credential union of MI_AUTHENTICATE_CLIENT does not encode arm 2.
    mi_authenticate_client_req_t cred = {};
    cred.kind = 2;
    // A valid user name, so that a null user cannot be the reason for the refusal.
    cred.user = const_cast<char *>("u");
    unsigned char buf[OST_MI_BODY_SIZE];
    mi_header_t h = {};
    EXPECT_EQ(ERANGE, mi_xdr_encode(&h, miFindMessage(MI_AUTHENTICATE_CLIENT)->request_routine,
                                    &cred, buf, sizeof buf, nullptr));
}

// ---------------------------------------------------------------------------

TEST_F(MiSendTest, OpenFileRequestAndReply) {
    // The top bit of the flags and the distinct bytes of the file id would expose a sign extension
    // or swapped halves.
    mi_open_file_reply_t canned = {0, 0x80000001u, 0x0123456789ABCDEFull};
    appliance.reply(MI_OPEN_FILE, &canned);

    // The bits combine to 2 + 8 = 10, the mode expected in the captured request further down.
    mi_open_file_req_t req = {MI_OPEN_WRITE | MI_OPEN_CREATE,
                              const_cast<char *>("generic:/share/piece")};
    mi_open_file_reply_t rep = {};
    // The header's time comes from gettimeofday; time() may read a coarser
    // clock that is still in the second before, so the bounds read the same.
    auto seconds_now = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<uint64_t>(tv.tv_sec);
    };
    const uint64_t before = seconds_now();
    ASSERT_EQ(0, miSendRequest(client, MI_OPEN_FILE, &req, &rep));
    const uint64_t after = seconds_now();
    EXPECT_EQ(rep.status, 0);
    EXPECT_EQ(rep.flags, 0x80000001u);
    EXPECT_EQ(rep.file_id, 0x0123456789ABCDEFull);
    miFreeReply(MI_OPEN_FILE, &rep);

    mi_open_file_req_t got = {};
    // Reads back what the appliance received, so the request is checked as it was sent and not as
    // the caller filled it in. The decoded path is a separate allocation, released below.
    mi_header_t h = sent_header(miFindMessage(MI_OPEN_FILE), &got, sizeof got);
    EXPECT_EQ(h.first, 0u);
    EXPECT_GE(h.send_time, before);
    EXPECT_LE(h.send_time, after);
    EXPECT_EQ(h.type, MI_MSG_REQUEST);
    EXPECT_EQ(static_cast<uint32_t>(h.msg_id), MI_OPEN_FILE);
    EXPECT_EQ(h.fifth, 0u);
    EXPECT_EQ(h.sixth, 0);
    EXPECT_EQ(got.mode, 10u);
    EXPECT_STREQ(got.path, "generic:/share/piece");
    miFreeRequest(MI_OPEN_FILE, &got);
    EXPECT_TRUE(log.empty() || error_lines().empty());
}

TEST_F(MiSendTest, ServerAddressesDecodeIntoAllocatedArrays) {
    // The canned reply points at local arrays and literals. Encoding only reads them, so it must
    // not be given to miFreeReply; only the decoded reply is released. The all-ones weight checks
    // that both halves of a 64-bit number survive.
    mi_server_address_t addrs[2] = {{const_cast<char *>("127.0.0.2"), 10, 3},
                                    {const_cast<char *>("127.0.0.3"), ~0ull, 0}};
    unsigned char id[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    mi_get_server_addresses_reply_t canned = {0, {2, addrs}, {5, id}};
    appliance.reply(MI_GET_SERVER_ADDRESSES, &canned);

    mi_get_server_addresses_reply_t rep = {};
    ASSERT_EQ(0, miSendRequest(client, MI_GET_SERVER_ADDRESSES, nullptr, &rep));
    ASSERT_EQ(rep.addresses.len, 2u);
    EXPECT_STREQ(rep.addresses.val[0].address, "127.0.0.2");
    EXPECT_EQ(rep.addresses.val[0].weight, 10u);
    EXPECT_EQ(rep.addresses.val[0].cost, 3u);
    EXPECT_STREQ(rep.addresses.val[1].address, "127.0.0.3");
    EXPECT_EQ(rep.addresses.val[1].weight, ~0ull);
    ASSERT_EQ(rep.identity.len, 5u);
    EXPECT_EQ(0, memcmp(rep.identity.val, id, 5));
    miFreeReply(MI_GET_SERVER_ADDRESSES, &rep);
    EXPECT_EQ(rep.addresses.val, nullptr);
    EXPECT_EQ(rep.addresses.len, 0u);
    EXPECT_EQ(rep.identity.val, nullptr);
    miFreeReply(MI_GET_SERVER_ADDRESSES, &rep);  // twice is harmless

    // No addresses and an empty identity: two empty arrays.
    mi_get_server_addresses_reply_t empty = {};
    appliance.reply(MI_GET_SERVER_ADDRESSES, &empty);
    // A stale value that the next call has to overwrite. Reusing the structure is allowed here
    // because the earlier decode has been released; otherwise its arrays would leak.
    rep.status = 99;
    ASSERT_EQ(0, miSendRequest(client, MI_GET_SERVER_ADDRESSES, nullptr, &rep));
    EXPECT_EQ(rep.status, 0);
    EXPECT_EQ(rep.addresses.len, 0u);
    EXPECT_EQ(rep.identity.len, 0u);
    miFreeReply(MI_GET_SERVER_ADDRESSES, &rep);
}

TEST_F(MiSendTest, MessageWithoutReplyBodyOnlyExchanges) {
    // The appliance answers with junk: nothing is decoded.
    appliance.reply_raw(Wire().u32(0xFFFFFFFF).u32(7));
    mi_set_user_agent_req_t ua = {const_cast<char *>("Corvane RMAN plugin 1.2.1.4146")};
    EXPECT_EQ(0, miSendRequest(client, MI_SET_USER_AGENT, &ua, nullptr));
    EXPECT_EQ(appliance.calls, 1);
    mi_set_user_agent_req_t got = {};
    sent_header(miFindMessage(MI_SET_USER_AGENT), &got, sizeof got);
    EXPECT_STREQ(got.user_agent, "Corvane RMAN plugin 1.2.1.4146");
    miFreeRequest(MI_SET_USER_AGENT, &got);
    // A non-zero frame status still fails it.
    appliance.frame_status = 3;
    EXPECT_EQ(EIO, miSendRequest(client, MI_SET_USER_AGENT, &ua, nullptr));
}

// Mistakes of the caller: refused before anything is sent.
TEST_F(MiSendTest, CallerMistakesAreRefusedUnsent) {
    mi_identity_reply_t idr = {};
    mi_dm_port_req_t dm = {0};
    mi_open_file_req_t open = {MI_OPEN_READ, const_cast<char *>("p")};
    mi_open_file_req_t open_null = {MI_OPEN_READ, nullptr};
    mi_open_file_reply_t open_rep = {};
    // With 36 bytes of header, 4 of mode and 4 of length, 5000 characters cannot fit in 4096
    // bytes.
    std::string huge(5000, 'x');
    mi_open_file_req_t open_huge = {MI_OPEN_READ, huge.data()};
    // Each case breaks one rule, with rc and the exact error text expected; a null log means that
    // nothing at all may be logged. The texts show the message id in decimal: 536870987 is
    // 0x2000004B, MI_IDENTITY. The user agent case passes a request of another type, which does no
    // harm as long as the reply mismatch is found before encoding.
    const struct {
        const char *what;
        ost_mi_client_t *client;
        uint32_t id;
        const void *req;
        void *rep;
        int rc;
        const char *log;
    } cases[] = {
        {"null client", nullptr, MI_IDENTITY, nullptr, &idr, EINVAL, nullptr},
        {"unknown id", client, 0x20000025, nullptr, &idr, EBADMSG, nullptr},
        {"request for a message without one", client, MI_IDENTITY, &dm, &idr, EINVAL,
         "miSendRequest: req_data doesn't match request handling for message 536870987\n"},
        {"missing request", client, MI_DM_PORT, nullptr, &idr, EINVAL,
         "miSendRequest: req_data doesn't match request handling for message 536870968\n"},
        {"missing reply", client, MI_OPEN_FILE, &open, nullptr, EINVAL,
         "miSendRequest: reply_data doesn't match reply handling for message 536870966\n"},
        {"reply for a message without one", client, MI_SET_USER_AGENT, &open, &open_rep, EINVAL,
         "miSendRequest: reply_data doesn't match reply handling for message 536870985\n"},
        {"request over 4096 bytes", client, MI_OPEN_FILE, &open_huge, &open_rep, ERANGE,
         "xdr_request failed\n"},
        {"null string", client, MI_OPEN_FILE, &open_null, &open_rep, ERANGE,
         "xdr_request failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_EQ(c.rc, miSendRequest(c.client, c.id, c.req, c.rep));
        if (c.log == nullptr) {
            EXPECT_TRUE(log.empty());
        } else {
            // Compares the whole list, so a second error line for the same mistake fails the test
            // too.
            EXPECT_EQ(error_lines(), std::vector<std::string>{c.log});
        }
    }
    EXPECT_EQ(appliance.calls, 0);
}

// The encoded request must fit in the 4096-byte body: header 36, string
// length 4, text padded to a multiple of 4.
TEST_F(MiSendTest, RequestMustFitTheBody) {
    // The limits around a full body: 36 + 4 + 4056 is exactly 4096. 4053 characters are padded to
    // 4056 and fit as well, while 4057 are padded to 4060 and would need 4100 bytes.
    const struct {
        size_t text_len;
        int rc;
    } cases[] = {{4056, 0}, {4053, 0}, {4057, ERANGE}, {8192, ERANGE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text_len);
        // Resets the call count and the captured request, so the checks below see only this case.
        // The client keeps working because the object stays at the same address.
        appliance = Appliance();
        std::string text(c.text_len, 'u');
        mi_set_user_agent_req_t ua = {text.data()};
        EXPECT_EQ(c.rc, miSendRequest(client, MI_SET_USER_AGENT, &ua, nullptr));
        EXPECT_EQ(appliance.calls, c.rc == 0 ? 1 : 0);
        if (c.rc == 0) {
            mi_set_user_agent_req_t got = {};
            sent_header(miFindMessage(MI_SET_USER_AGENT), &got, sizeof got);
            EXPECT_EQ(strlen(got.user_agent), c.text_len);
            miFreeRequest(MI_SET_USER_AGENT, &got);
        }
    }
}

// Replies are input: each way a reply can be wrong is an error code and a
// log line, and the reply structure is left holding nothing to release.
TEST_F(MiSendTest, BadRepliesGiveTheirCodes) {
    // Builds an address list that claims count entries but carries only present ones, each 28
    // bytes: 4 of length, 8 of text, 16 of numbers. The smallest possible entry, with empty text,
    // is 20 bytes, so 204 of them need 4080, more than the 4060 that follow the header.
    auto addr_entries = [](uint32_t count, uint32_t present) {
        Wire w;
        w.header(1, MI_GET_SERVER_ADDRESSES).u32(0).u32(count);
        // With 140 entries the reply takes 44 + 3920 = 3964 bytes. The zeros after it still decode
        // as six empty entries of 20 bytes, and the next one hits the end of the body.
        for (uint32_t i = 0; i < present; i++) w.str("10.0.0.1").u64(1).u64(2);
        return w;
    };
    struct Case {
        const char *what;
        // A plain function pointer, so the setup lambdas cannot capture anything and get the
        // appliance and the bytes as arguments.
        void (*setup)(Appliance &, const Wire &);
        Wire body;
        int rc;
        const char *log;
    };
    auto raw = [](Appliance &a, const Wire &w) { a.reply_raw(w); };
    // The first six cases spoil the frame or the transport and end in EIO; the others arrive in a
    // good frame and fail in the header or the body. In the last one the address list is complete
    // before the identity fails, since 1016 units of 4 bytes are 4064 and exceed the 4060 after
    // the header; the list then has to be released too.
    const Case cases[] = {
        {"reply frame one byte short",
         [](Appliance &a, const Wire &) { a.frame_size = OST_MI_FRAME_SIZE - 1; }, Wire(), EIO,
         "ost_mi_xdr_req() failed. Mapping error -715 to EIO.\n"},
        {"reply frame too long",
         [](Appliance &a, const Wire &) { a.frame_size = OST_MI_FRAME_SIZE + 4; }, Wire(), EIO,
         "ost_mi_xdr_req() failed. Mapping error -715 to EIO.\n"},
        {"reply frame of unknown type",
         [](Appliance &a, const Wire &) { a.frame_type = 7; }, Wire(), EIO,
         "ost_mi_xdr_req() failed. Mapping error -715 to EIO.\n"},
        {"non-zero frame status",
         [](Appliance &a, const Wire &) { a.frame_status = 5; }, Wire(), EIO,
         "ost_mi_xdr_req() failed. Mapping error 5 to EIO.\n"},
        {"negative frame status",
         [](Appliance &a, const Wire &) { a.frame_status = 0xFFFF; }, Wire(), EIO,
         "ost_mi_xdr_req() failed. Mapping error -1 to EIO.\n"},
        {"connection lost",
         [](Appliance &a, const Wire &) { a.transport_rc = XCOMM_ERR_CLOSED; }, Wire(), EIO,
         "ost_mi_xdr_req() failed. Mapping error -730 to EIO.\n"},
        {"request echoed back (type 0)", raw,
         Wire().header(0, MI_GET_SERVER_ADDRESSES).u32(0).u32(0).u32(0), EBADMSG,
         "bad reply received\n"},
        {"reply to another message", raw,
         Wire().header(1, MI_IDENTITY).u32(0).u32(0).u32(0), EBADMSG, "bad reply received\n"},
        {"reply type out of range", raw,
         Wire().header(2, MI_GET_SERVER_ADDRESSES).u32(0).u32(0).u32(0), EBADMSG,
         "bad reply received\n"},
        {"address text longer than the body", raw,
         Wire().header(1, MI_GET_SERVER_ADDRESSES).u32(0).u32(1).u32(5000), ERANGE,
         "xdr_reply failed\n"},
        {"string length 2^32-1", raw,
         Wire().header(1, MI_GET_SERVER_ADDRESSES).u32(0).u32(1).u32(0xFFFFFFFF), ERANGE,
         "xdr_reply failed\n"},
        {"address list longer than its field", raw, addr_entries(204, 0), ERANGE,
         "xdr_reply failed\n"},
        {"address count 2^32-1", raw, addr_entries(0xFFFFFFFF, 0), ERANGE, "xdr_reply failed\n"},
        // 203 entries pass the count check but run out of body half way:
        // the entries decoded so far are released.
        {"address list cut by the end of the body", raw, addr_entries(203, 140), ERANGE,
         "xdr_reply failed\n"},
        {"identity longer than the body", raw,
         Wire().header(1, MI_GET_SERVER_ADDRESSES).u32(0).u32(1).str("10.0.0.9").u64(1).u64(1).u32(1016),
         ERANGE, "xdr_reply failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before the setup, which changes only what its case needs and would otherwise
        // inherit the faults of the case before.
        appliance = Appliance();
        c.setup(appliance, c.body);
        log.clear();
        mi_get_server_addresses_reply_t rep = {};
        EXPECT_EQ(c.rc, miSendRequest(client, MI_GET_SERVER_ADDRESSES, nullptr, &rep));
        // The MI client may report the frame itself first; the layer's line ends it.
        ASSERT_FALSE(error_lines().empty());
        EXPECT_EQ(error_lines().back(), c.log);
        // Null pointers and a zero count after a failure are what let a caller release the reply
        // without knowing how far decoding got.
        EXPECT_EQ(rep.addresses.val, nullptr);
        EXPECT_EQ(rep.addresses.len, 0u);
        EXPECT_EQ(rep.identity.val, nullptr);
        miFreeReply(MI_GET_SERVER_ADDRESSES, &rep);
    }
}

// Calls mi_check_reply directly, because through miSendRequest a body always has its full length.
// The client serves only to receive log lines; as there is no fixture here, the test has to shut
// it down itself.
TEST(MiCheckReply, ShortOrMissingBodies) {
    std::vector<LogLine> log;
    Appliance a;
    ost_mi_client_t *c = ost_mi_client_create(&log, capture_log, "", appliance_exchange, &a);
    ASSERT_NE(c, nullptr);
    mi_dm_port_reply_t rep = {};
    Wire w;
    w.header(1, MI_DM_PORT).u32(0).u32(3095);
    // The body is 36 + 4 + 4 = 44 bytes with no zero tail, just enough for header, status and
    // port.
    EXPECT_EQ(0, mi_check_reply(c, MI_DM_PORT, w.b.data(), w.b.size(), &rep));
    EXPECT_EQ(rep.port, 3095);
    // Header cut short.
    EXPECT_EQ(ERANGE, mi_check_reply(c, MI_DM_PORT, w.b.data(), 35, &rep));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().text, "reply xdr_mi_header failed\n");
    // Body cut short.
    EXPECT_EQ(ERANGE, mi_check_reply(c, MI_DM_PORT, w.b.data(), w.b.size() - 1, &rep));
    EXPECT_EQ(log.back().text, "xdr_reply failed\n");
    // An id outside the table gives the same code as a reply to another message, although the
    // bytes themselves are well formed.
    EXPECT_EQ(EBADMSG, mi_check_reply(c, 0x2000004C, w.b.data(), w.b.size(), &rep));
    ost_mi_shutdown(c);

    miFreeReply(0x2000004C, &rep);          // unknown id: nothing
    miFreeReply(MI_SET_USER_AGENT, &rep);   // no reply routine: nothing
    miFreeReply(MI_OPEN_FILE, nullptr);     // no reply: nothing
}

}  // namespace
