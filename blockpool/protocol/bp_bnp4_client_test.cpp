// BNP4 client store stream against a scripted server (the raw peer): the
// version and configuration answers, the server's misbehaviour the
// messages allow (each an engine error with the cancel, never a crash or
// an endless wait), and the tag rules.
#include "blockpool/protocol/bp_bnp4_client.h"

#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_menu_reply.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

using bp_test::text_of;

namespace {

class Bnp4Client : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        settings_ = bp_settings_create();
        bp_settings_set_integer(settings_, BP_SETTINGS_BLOCKLET_PARSER, 5);
        bp_settings_set_integer(settings_, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, 2048);
        bp_settings_set_integer(settings_, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 8192);
        bp_settings_set_integer(settings_, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 65536);
        bp_settings_set_integer(settings_, BP_SETTINGS_HASH_FUNCTION, 0);
        bp_settings_set_integer(settings_, BP_SETTINGS_BLOB_TAG, 1);
        bp_settings_set_integer(settings_, BP_SETTINGS_COMPRESSION_FUNCTION, 0);
    }
    void TearDown() override {
        bp_settings_destroy(settings_);
        BankTest::TearDown();
    }
    bp_settings_t *settings_ = nullptr;
};

using bp_test::bnp4_header;
using bp_test::script_escape;

std::string config(uint32_t menu_size = 1024) {
    std::string s = bnp4_header(401, 12);
    bp_bnp4_put_u32(&s, 6);
    bp_bnp4_put_u32(&s, menu_size);
    bp_bnp4_put_u32(&s, 2);
    return s;
}

std::string menu_reply(uint32_t first, uint32_t count, const std::string &tag, uint16_t flags = 0) {
    std::string body;
    bp_bnp4_put_u16(&body, flags);
    bp_bnp4_put_error(&body, nullptr);
    bp_bnp4_put_u32(&body, first);
    bp_bnp4_put_u32(&body, count);
    for (uint32_t i = 0; i < count; ++i) body += std::string(9, '\0');
    body.push_back(char(tag.size()));
    body += tag;
    return bnp4_header(103, uint32_t(body.size() - 4)) + body;  // the record counts 4 less
}

std::string open_ok(uint32_t menu_size = 1024) {
    return "write 0 BNP4Server_V5\neoc 0\nwrite 6 " + script_escape(config(menu_size)) + "\neoc 6\n";
}

const std::string kCancelReply = "write 4 " + script_escape(bnp4_header(302, 0)) + "\neoc 4\n";

struct Outcome {
    std::string create;
    std::string operation;
    std::vector<uint32_t> commands;  // what the client sent on channel 4
    std::vector<uint16_t> menu_flags;  // the flags of each menu it sent
    std::string peer;
    bool dropped = false;  // the client closed the connection
    bool asserted = false;  // an assertion was reported
};

// Runs the client against the script; op runs on the created stream. The
// client waits for the server up to limit_ms: by default the long limit of
// a server that answers. A test of a server that falls silent passes a
// short limit and, as sent, the server's answers before the silence: they
// are written before the client starts, so that the short limit runs out
// only on the silence, never on an answer late on a loaded machine.
Outcome run(const bp_settings_t *settings, const std::string &script,
            const std::function<ml_error_stack *(bp_bnp4_client_t *)> &op,
            uint64_t limit_ms = test_wait::kPeerLimitMs, const std::string &sent = "") {
    bp_test::TransactPair p(limit_ms);
    tr_set_channel_count(p.client, 32);
    tr_set_channel_count(p.server, 32);
    Outcome o;
    bp_raw_peer_result r;
    test_capture::reports().clear();
    const std::string sent_error = text_of(bp_raw_peer_run(p.server, sent, &r));
    std::thread peer([&] { o.peer = sent_error + text_of(bp_raw_peer_run(p.server, script, &r)); });
    bp_bnp4_client_connection_t c = {p.client, settings, 0};
    bp_bnp4_client_t *s = nullptr;
    o.create = text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr,
                                             1 << 16, &s));
    if (s != nullptr) {
        o.operation = text_of(op(s));
        if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_ACTIVE) text_of(bp_bnp4_client_abort(s));
        bp_bnp4_client_destroy(s);
    }
    peer.join();
    o.asserted = !test_capture::reports().empty();
    for (;;) {
        while (tr_available(p.server, 4) >= 8) {
            bp_bnp4_header_t h;
            if (bp_bnp4_read_header(p.server, 4, &h) != nullptr) break;
            o.commands.push_back(h.command);
            uint32_t left = h.size;
            if (h.command == BP_BNP4_MENU_REQUEST && left >= 2) {
                uint8_t f[2];
                text_of(bp_bnp4_read_bytes(p.server, 4, f, 2, "short"));
                o.menu_flags.push_back(uint16_t(f[0] << 8 | f[1]));
                left -= 2;
            }
            if (left != 0) text_of(bp_bnp4_skip(p.server, 4, left));
        }
        bool ready = false;
        if (tr_has_error(p.server)) {
            o.dropped = true;
            break;
        }
        if (tr_eot_received(p.server)) break;
        ml_error_stack *e = tr_wait_receive(p.server, 100000, &ready);
        if (e != nullptr) {
            o.dropped = true;
            ml_error_stack_destroy(e);
            break;
        }
        if (!ready) break;
    }
    return o;
}

ml_error_stack *nothing(bp_bnp4_client_t *) { return nullptr; }

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x);
    }
    return v;
}

TEST_F(Bnp4Client, VersionAnswers) {
    struct Case {
        std::string script;
        const char *error;
        bool cancelled;
    } cases[] = {
        {"write 0 BNP4Server_V2\neoc 0\n" + kCancelReply, "10031: BNP4 store unsupported by remote server.", true},
        {"write 0 Cancelled\neoc 0\n" + kCancelReply, "10017: BNP4 cancelled by target server", true},
        {"write 0 bnp4server_v9\neoc 0\n" + kCancelReply, "10031: Incompatible BNP4 version.", true},
        {"write 0 Hello\neoc 0\n" + kCancelReply, "10031: Incompatible BNP4 version \"Hello\".", true},
        {"write 0 " + std::string(200, 'V') + "\neoc 0\n" + kCancelReply, "10031: Oversized command received.", true},
        {"write 0 BNP4Server_V5\neoc 0\nwrite 6 " + script_escape(bnp4_header(401, 10) + std::string(10, '\0')) + "\neoc 6\n" +
             kCancelReply,
         "10031: Configuration message of size 10 is malformed.", true},
    };
    for (const auto &c : cases) {
        Outcome o = run(settings_, c.script, nothing);
        EXPECT_EQ(o.create, c.error) << c.script.substr(0, 40);
        EXPECT_EQ(o.peer, "");
        EXPECT_EQ(o.commands, std::vector<uint32_t>({301})) << c.error;
    }
}

TEST_F(Bnp4Client, SilentServerEndsAtTheReadTimeout) {
    // No configuration after the version; then no menu reply. The server
    // sends nothing more, however long the client waits.
    Outcome a = run(settings_, "", nothing, 300, "write 0 BNP4Server_V5\neoc 0\n");
    EXPECT_EQ(a.create.rfind("10021: ", 0), 0u) << a.create;
    EXPECT_NE(a.create.find("Network connection lost."), std::string::npos) << a.create;
    Outcome b = run(settings_, "", [](bp_bnp4_client_t *s) {
        return bp_bnp4_client_finish(s);
    }, 300, open_ok());
    EXPECT_EQ(b.create, "");
    EXPECT_EQ(b.operation.rfind("10021: ", 0), 0u) << b.operation;
    EXPECT_EQ(b.commands, std::vector<uint32_t>({104}));  // no cancel on a lost connection
}

TEST_F(Bnp4Client, EmptyBlobTakesTheTagFromTheSignature) {
    // The reply carries no tag: with HashOfHashes the client's own digest
    // of no hashes is the tag.
    uint8_t tag[16] = {};
    Outcome o = run(settings_, open_ok() + "write 4 " + script_escape(menu_reply(0, 0, "", 1)) + "\neoc 4\n",
                    [&](bp_bnp4_client_t *s) {
                        ml_error_stack *e = bp_bnp4_client_finish(s);
                        if (e == nullptr) bp_bnp4_client_get_tag(s, tag);
                        EXPECT_TRUE(bp_bnp4_client_is_done(s));
                        return e;
                    });
    EXPECT_EQ(o.operation, "");
    EXPECT_EQ(o.commands, std::vector<uint32_t>({104}));
    EXPECT_EQ(o.menu_flags, std::vector<uint16_t>({0x13}));
    // MD5 of nothing.
    const uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                   0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(memcmp(tag, empty_md5, 16), 0);
}

TEST_F(Bnp4Client, ContradictingTagIsRefusedWithACancel) {
    // The tag answer carries the client's own digest (MD5 of no hashes);
    // the finish answer another tag.
    const std::string t1("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16),
        t2(16, 'B');
    Outcome o = run(settings_,
                    open_ok() + "write 4 " + script_escape(menu_reply(0, 0, t1) + menu_reply(0, 0, t2, 1)) + "\neoc 4\n" +
                        "sleep 100\n" + kCancelReply,
                    [](bp_bnp4_client_t *s) {
                        ml_error_stack *e = bp_bnp4_client_tag(s);
                        if (e != nullptr) return e;
                        return bp_bnp4_client_finish(s);
                    });
    EXPECT_EQ(o.operation, "10031: Unexpected BLOB tag.");
    EXPECT_EQ(o.commands, std::vector<uint32_t>({104, 104, 301}));
    // Tag, then finish with no data between: the finish is not an open.
    EXPECT_EQ(o.menu_flags, std::vector<uint16_t>({0x51, 0x12}));
}

// A server's answers to a menu of blocklets that the messages allow but
// that do not fit the conversation: each ends the store with 10031 and the
// cancel.
TEST_F(Bnp4Client, MisbehavingMenuAnswers) {
    std::string request_zero = bnp4_header(203, 7);
    bp_bnp4_put_u16(&request_zero, 0);
    request_zero.push_back(0);
    bp_bnp4_put_u32(&request_zero, 0);

    std::string stranger;  // names a blocklet that is not in the menu
    {
        std::string body;
        bp_bnp4_put_u16(&body, 0);
        body.push_back(0);
        bp_bnp4_put_u32(&body, 1);
        bp_bnp4_put_u16(&body, 16 + 14);
        bp_bnp4_put_u16(&body, 16);
        body += std::string(16, 'Z');
        bp_bnp4_put_u32(&body, 100);
        bp_bnp4_put_u64(&body, 0);
        stranger = bnp4_header(203, uint32_t(body.size())) + body;
    }
    std::string wide;  // a short entry whose hash is not the session's width
    {
        std::string body;
        bp_bnp4_put_u16(&body, 0);
        body.push_back(0);
        bp_bnp4_put_u32(&body, 1);
        bp_bnp4_put_u16(&body, 20 + 14);
        bp_bnp4_put_u16(&body, 20);
        body += std::string(20, 'Z');
        bp_bnp4_put_u32(&body, 100);
        bp_bnp4_put_u64(&body, 0);
        wide = bnp4_header(203, uint32_t(body.size())) + body;
    }
    std::string oversized_reply = bnp4_header(103, 14);
    bp_bnp4_put_u16(&oversized_reply, 0);
    bp_bnp4_put_error(&oversized_reply, nullptr);
    bp_bnp4_put_u32(&oversized_reply, 0);
    bp_bnp4_put_u32(&oversized_reply, 5000);

    // A message that cannot be read, or that names what the conversation
    // does not hold, drops the connection at once: the server's next words
    // (its answer to a cancel included) cannot be trusted. A readable answer
    // to another menu is refused with the cancel.
    struct Case {
        std::string channel;
        std::string bytes;
        const char *error;
        bool dropped;
    } cases[] = {
        {"5", request_zero, "10031: Received blocklet request with zero blocklets", true},
        {"5", stranger, "10031: Blocklet request names a blocklet not in the current menu.", true},
        {"5", wide, "10031: Incorrect hash length.", true},
        {"4", menu_reply(7, 0, ""), "10031: Menu reply for entries 7 to 7 does not answer the menu.", false},
        {"4", oversized_reply,
         "10031: Menu reply of 5000 entries does not fit its size or the menu size.", true},
        {"4", bnp4_header(302, 0), "10031: Unexpected command received.", true},
    };
    std::vector<uint8_t> data = noise(200000, 1);
    for (const auto &c : cases) {
        Outcome o = run(settings_,
                        open_ok() + "write " + c.channel + " " + script_escape(c.bytes) + "\neoc " + c.channel +
                            "\nsleep 100\n" + kCancelReply,
                        [&](bp_bnp4_client_t *s) {
                            return bp_bnp4_client_write(s, data.data(), data.size(), BP_BNP4_WRITE_DATA);
                        });
        EXPECT_EQ(o.create, "");
        EXPECT_EQ(o.operation, c.error);
        EXPECT_EQ(o.dropped, c.dropped) << c.error;
        EXPECT_EQ(o.commands, c.dropped ? std::vector<uint32_t>({104}) : std::vector<uint32_t>({104, 301}))
            << c.error;
    }
}

// The answers to a finishing menu: the stream ends tagged with the BLOB's
// own tag or fails (with the cancel, or dropping the connection for a tag
// of the wrong width); no answer reaches an assertion or a success
// without a tag.
TEST_F(Bnp4Client, AnswersToTheFinishingMenu) {
    const std::string own("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16);
    struct Case {
        const char *name;
        int64_t tag_algorithm;  // 1: the client's digest; 2: the server's
        std::string reply;
        const char *error;
        std::vector<uint32_t> commands;
    } cases[] = {
        {"neither finished nor tagged", 1, menu_reply(0, 0, ""),
         "10031: The server answered the finishing menu without a BLOB tag.", {104, 301}},
        {"neither finished nor tagged, server tags", 2, menu_reply(0, 0, ""),
         "10031: The server answered the finishing menu without a BLOB tag.", {104, 301}},
        {"another BLOB's tag", 1, menu_reply(0, 0, std::string(16, 'A'), 1), "10031: Unexpected BLOB tag.",
         {104, 301}},
        {"a tag too wide", 2, menu_reply(0, 0, std::string(20, 'A'), 1), "10031: Unexpected BLOB tag.", {104}},
        {"finished without a tag, server tags", 2, menu_reply(0, 0, "", 1), "10031: Unexpected BLOB tag.",
         {104, 301}},
        {"its own tag", 1, menu_reply(0, 0, own, 1), "", {104}},
        {"the server's tag", 2, menu_reply(0, 0, std::string(16, 'S'), 1), "", {104}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bp_settings_set_integer(settings_, BP_SETTINGS_BLOB_TAG, c.tag_algorithm);
        uint8_t tag[16] = {};
        Outcome o = run(settings_, open_ok() + "write 4 " + script_escape(c.reply) + "\nflush 4\nsleep 100\n" + kCancelReply,
                        [&](bp_bnp4_client_t *s) {
                            ml_error_stack *e = bp_bnp4_client_finish(s);
                            if (e == nullptr) bp_bnp4_client_get_tag(s, tag);
                            return e;
                        });
        EXPECT_FALSE(o.asserted) << test_capture::messages()[0];
        EXPECT_EQ(o.operation, c.error);
        EXPECT_EQ(o.commands, c.commands);
        if (*c.error == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(tag), 16), c.tag_algorithm == 1 ? own : std::string(16, 'S'));
        }
    }
}

// A server that dribbles its answer, one byte now and then, is cut off at
// the read time-out of the whole answer; a server that leaves a cancel
// unanswered is waited for no longer than that time-out either.
TEST_F(Bnp4Client, DribblingOrSilentServerEndsAtTheReadTimeout) {
    // The 43 bytes of the answer take 4.3 s or more: over 10 times the
    // 300 ms the client waits for the whole answer, so a loaded machine
    // still sees the cut; each pause alone stays below the time-out.
    std::string reply = menu_reply(0, 0, std::string(16, 'S'), 1), dribble;
    ASSERT_EQ(reply.size(), 43u);
    for (char b : reply) dribble += "write 4 " + script_escape(std::string(1, b)) + "\nflush 4\nsleep 100\n";
    bp_settings_set_integer(settings_, BP_SETTINGS_BLOB_TAG, 2);
    Outcome a = run(settings_, dribble + "eoc 4\n", [](bp_bnp4_client_t *s) {
        return bp_bnp4_client_finish(s);
    }, 300, open_ok());
    EXPECT_EQ(a.operation.rfind("10021: ", 0), 0u) << a.operation;
    EXPECT_NE(a.operation.find("Network connection lost."), std::string::npos) << a.operation;

    // A reply to another menu is refused politely; the cancel's answer
    // never comes.
    auto started = std::chrono::steady_clock::now();
    Outcome b = run(settings_, "", [](bp_bnp4_client_t *s) { return bp_bnp4_client_finish(s); }, 300,
                    open_ok() + "write 4 " + script_escape(menu_reply(7, 0, "")) + "\neoc 4\n");
    EXPECT_EQ(b.operation, "10031: Menu reply for entries 7 to 7 does not answer the menu.");
    EXPECT_EQ(b.commands, std::vector<uint32_t>({104, 301}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(Bnp4Client, ServerErrorInAMenuReplyIsTheResult) {
    std::string body;
    bp_bnp4_put_u16(&body, 0);
    ml_error_stack *e = ml_error_stack_create(10031, "Incorrect hash length.");
    bp_bnp4_put_error(&body, e);
    uint32_t l = bp_bnp4_error_size(e);
    ml_error_stack_destroy(e);
    bp_bnp4_put_u32(&body, 0);
    bp_bnp4_put_u32(&body, 0);
    body.push_back(0);
    std::string reply = bnp4_header(103, uint32_t(2 + l + 9)) + body;
    Outcome o = run(settings_, open_ok() + "write 4 " + script_escape(reply) + "\neoc 4\nsleep 100\n" + kCancelReply,
                    [](bp_bnp4_client_t *s) { return bp_bnp4_client_finish(s); });
    EXPECT_EQ(o.operation, "10031: Incorrect hash length.");
    EXPECT_EQ(o.commands, std::vector<uint32_t>({104, 301}));
}

}  // namespace
