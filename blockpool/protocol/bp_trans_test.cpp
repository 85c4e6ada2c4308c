/*
 * Checks the text greeting between client and server, the binary error record, the two-channel
 * error reply and the session parameter string. Greeting tests run over a connected pair of
 * streams, mostly with one side's bytes queued before the other side starts, so that a single
 * thread is enough. Record tests compare exact wire bytes and then decode them, both from memory
 * and over a transaction. Transaction tests write on the server end, end the transaction and only
 * then read on the client end. Most cases sit in tables whose rows name the input and the expected
 * error text.
 */
#include "blockpool/protocol/bp_trans.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_session_test_util.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/network/transact_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

using bp_test::text_of;

namespace {

class Trans : public test_capture::BankTest {};

const std::string kBanner = "BNIP-V1 protocol on host:1062.\r\nThis is a server.\r\n";
// The prompt includes the line break before it. In inputs made of the banner plus "Command> ", the
// banner's last line break plays that part.
const std::string kPrompt = "\r\nCommand> ";

// Runs the client greeting against the given server bytes; *wrote gets what
// the client sent.
std::string greet(const std::string &server_bytes, std::string *wrote = nullptr) {
    cs_t *client = nullptr, *server = nullptr;
    cs_create_pair(&client, &server);
    cs_set_read_timeout(client, 2000);
    // The server's bytes are all written and its output closed before the client starts. The
    // client thus finds everything waiting, or the end of input where the bytes stop, and no
    // second thread is needed.
    if (!server_bytes.empty()) cs_write(server, server_bytes.data(), int64_t(server_bytes.size()));
    cs_flush(server);
    cs_pipe_close(server);
    std::string result = text_of(bp_trans_bnip_greeting(client));
    // Has to come after the greeting has returned, because only then is everything the client
    // sends in the pipe. Closing the server's output does not stop it from reading.
    if (wrote != nullptr) *wrote = transact_test::take_all(server);
    cs_destroy(client);
    cs_destroy(server);
    return result;
}

TEST_F(Trans, GreetingTable) {
    const std::string ok = kBanner + "Command> " + "OK\r\n";
    // After "BNIP-V1" the client collects at most 2001 characters.
    const std::string exact = "BNIP-V1" + std::string(2001 - kPrompt.size(), 'x') + kPrompt;
    // The prompt is 11 characters long, so the filler is 1990 characters in the row that fits and
    // 1991 here, which puts the end of the prompt at 2001 and 2002. The leading "BNIP-V1" is not
    // part of that count.
    const std::string over = "BNIP-V1" + std::string(2002 - kPrompt.size(), 'x') + kPrompt;
    struct Case {
        const char *name;
        std::string bytes;
        const char *expected;  // prefix of "code: text", "" for success
    };
    const Case cases[] = {
        {"plain greeting", "BNIP-V1 protocol\r\nCommand> OK\r\n", ""},
        {"prompt at character 2001", exact + "OK\r\n", ""},
        {"prompt at character 2002", over + "OK\r\n",
         "10022: This server appears to be a Blockpool-compatible server. However, its greeting "
         "message was implausibly long."},
        {"exhausted", "BNIP-EXHAUSTED\r\n",
         "10023: The server has reached its maximum number of client connections."},
        {"slash", "BNIP/V1\r\n", "10022: This server appears to be a Blockpool-compatible server. "
                                 "However, it is running a version of the BNIP protocol unknown"},
        {"version 2", "BNIP-V2\r\n", "10022: This server appears to be a Blockpool-compatible "
                                     "server. However, it is running a version"},
        {"exhausted misspelt", "BNIP-EXHAUSTION", "10022: This server appears to be a "
                                                  "Blockpool-compatible server. However, it is "
                                                  "running a version"},
        {"not blockpool", "HTTP/1.1 400\r\n", "10022: This server is not a Blockpool-compatible "
                                              "server. It did not greet with \"BNIP\""},
        {"nothing", "", "10022: This server has either terminated the connection unexpectedly"},
        {"lower-case ok", kBanner + "Command> ok\r\n",
         "10022: This server appears to be a Blockpool-compatible server. However, it did not "
         "reply OK"},
        {"OK without LF", kBanner + "Command> OK\r\r", "10022: This server appears to be a "
                                                       "Blockpool-compatible server. However, it "
                                                       "did not reply OK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string wrote;
        std::string got = greet(c.bytes, &wrote);
        // Only as many characters are compared as the table gives, so the rest of a long message
        // can change without touching the row. The full text is printed on a mismatch.
        EXPECT_EQ(got.substr(0, strlen(c.expected)), c.expected) << got;
        // The rows with an empty expectation also pin down the client's side: its single line, and
        // nothing before or after it.
        if (*c.expected == 0) {
            EXPECT_EQ(wrote, "BNTP-V1\r\n");
        }
    }
    // Closed in the middle: the connection's own error, never success.
    EXPECT_NE(greet("BNIP-V1 protocol\r\nComm"), "");
    EXPECT_NE(greet(kBanner + "Command> O"), "");
}

TEST_F(Trans, InteractiveServerAndClientGreeting) {
    cs_t *client = nullptr, *server = nullptr;
    cs_create_pair(&client, &server);
    cs_set_read_timeout(client, 5000);
    cs_set_read_timeout(server, 5000);
    // One input covers several rules of the command reader: blanks around a word, bytes that are
    // not text before a command, lower case, line ends with and without a carriage return, unknown
    // commands and an empty line. The last command leaves the interactive mode.
    const std::string commands = "  help \n\xff\xfb\x01testing123\r\nYOHO ho\nwhat\n\nbntp-v1\n";
    cs_write(client, commands.data(), int64_t(commands.size()));
    cs_flush(client);
    int rc = -1;
    // All commands are already queued, so the server can run on this thread. It returns 0 when the
    // client switches to the protocol, and 2 when the session ends by QUIT or the end of input, as
    // the last loop shows.
    rc = bp_trans_interactive_server(server, nullptr, "localhost");
    EXPECT_EQ(rc, 0);
    std::string out = transact_test::take_all(client);
    // The match stops at the colon, so the port that follows is left open.
    EXPECT_EQ(out.rfind("BNIP-V1 protocol on localhost:", 0), 0u) << out;
    EXPECT_NE(out.find("Type HELP for help and QUIT to end the session.\r\n"), std::string::npos);
    EXPECT_NE(out.find("   QUIT            - Terminates the interactive session.\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("Loud and clear!\r\n"), std::string::npos);
    // Commands are echoed in upper case, although the input was "YOHO ho".
    EXPECT_NE(out.find("BOTRUM\r\nUnknown command \"YOHO HO\".\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unknown command \"WHAT\".\r\n"), std::string::npos);
    // "Command> OK" and its line end are 13 characters, so this also proves that nothing is sent
    // after the OK.
    EXPECT_EQ(out.substr(out.size() - 13), "Command> OK\r\n");
    cs_destroy(client);
    cs_destroy(server);

    // Both halves together: each waits for the other's words, however late.
    cs_create_pair(&client, &server);
    cs_set_read_timeout(client, test_wait::kPeerLimitMs);
    cs_set_read_timeout(server, test_wait::kPeerLimitMs);
    // Here neither side's words are queued in advance, so the two halves need a thread each. The
    // thread writes rc, which may be read only after the join.
    std::thread t([&] { rc = bp_trans_interactive_server(server, nullptr, nullptr); });
    EXPECT_EQ(text_of(bp_trans_bnip_greeting(client)), "");
    t.join();
    EXPECT_EQ(rc, 0);
    cs_destroy(client);
    cs_destroy(server);

    // QUIT and the end of input end the session.
    for (const char *input : {"quit\n", "help\n"}) {
        cs_create_pair(&client, &server);
        cs_write(client, input, int64_t(strlen(input)));
        cs_flush(client);
        cs_pipe_close(client);
        EXPECT_EQ(bp_trans_interactive_server(server, nullptr, "h"), 2) << input;
        cs_destroy(client);
        cs_destroy(server);
    }
}

std::string bytes_of(const ml_error_stack *e) {
    rope *r = rope_create_cstr("");
    bp_trans_error_record_encode(e, r);
    // Built with an explicit length because the records are full of zero bytes.
    std::string s(rope_data(r), rope_length(r));
    rope_destroy(r);
    return s;
}

TEST_F(Trans, ErrorRecordGoldenBytes) {
    // Success is the short form: a big-endian length of 4 followed by code 0, with no text field.
    EXPECT_EQ(bytes_of(nullptr), std::string("\0\0\0\4\0\0\0\0", 8));
    // The size leaves out the four bytes of the length field, so a record of 8 bytes on the wire
    // reports 4.
    EXPECT_EQ(bp_trans_error_record_size(nullptr), 4u);
    ml_error_stack *bare = ml_error_stack_create(7, "%s", "");
    // A non-zero code always carries a text length, even for an empty text: the length field says
    // 8 for the code and a text length of 0.
    EXPECT_EQ(bytes_of(bare), std::string("\0\0\0\x08\0\0\0\x07\0\0\0\0", 12));
    EXPECT_EQ(bp_trans_error_record_size(bare), 8u);
    ml_error_stack_destroy(bare);
    ml_error_stack *e = ml_error_stack_create(10027, "Bad password.");
    ml_error_stack_push(e, "Authentication failed.");
    std::string text = "Bad password.\n-\nAuthentication failed.";
    // The entries of the stack are joined by a line holding a dash. That makes 13 + 3 + 22 = 38
    // bytes of text, 0x26, and 8 more for the code and the text length give 46, 0x2E. The code
    // 10027 is 0x272B.
    EXPECT_EQ(bytes_of(e), std::string("\0\0\0\x2E\0\0\x27\x2B\0\0\0\x26", 12) + text);
    EXPECT_EQ(bp_trans_error_record_size(e), 8 + text.size());
    // Round trip.
    ml_error_stack *back = nullptr;
    uint64_t consumed = 0;
    std::string wire = bytes_of(e);
    EXPECT_EQ(text_of(bp_trans_error_record_decode(wire.data(), wire.size(), &back, &consumed)), "");
    // Unlike the size, the consumed count includes the length field: 12 + 38 = 50 bytes here.
    EXPECT_EQ(consumed, wire.size());
    EXPECT_TRUE(ml_error_stack_equal(back, e));
    ml_error_stack_destroy(back);
    ml_error_stack_destroy(e);
}

TEST_F(Trans, ErrorRecordDecodeTable) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *error;     // prefix of the decode error, "" for none
        const char *received;  // "" for no received error
        // Four bytes of length field plus the length it states, or 0 when the record is refused.
        uint64_t consumed;
    };
    using std::string;
    // The stated length decides where a record ends. In "trailing bytes skipped" it is 11: 8 for
    // code and text length, 1 of text and 2 to skip, so 15 bytes are consumed. In "text longer
    // than the record" a length of 9 leaves one byte for a text of two. In "huge length", adding
    // the 4 bytes of the field in 32 bits would wrap to 3, so the row catches a bounds check done
    // in that width.
    const Case cases[] = {
        {"short null", string("\0\0\0\4\0\0\0\0", 8), "", "", 8},
        {"code 0 with extra bytes skipped", string("\0\0\0\6\0\0\0\0zz", 10), "", "", 10},
        {"long form without text", string("\0\0\0\x08\0\0\0\x05\0\0\0\0", 12), "",
         "5: The peer reported error 5 without a text.", 12},
        {"short form of a non-zero code", string("\0\0\0\4\0\0\0\5", 8), "10022: Malformed", "", 0},
        {"length below fields", string("\0\0\0\3\0\0\0", 7), "10022: Malformed", "", 0},
        {"text longer than the record", string("\0\0\0\x09\0\0\0\5\0\0\0\2a", 13),
         "10022: Malformed error record: the text is longer", "", 0},
        {"cut short", string("\0\0\0\x0C\0\0\0\5\0\0\0\4ab", 14), "10022: Malformed", "", 0},
        {"huge length", string("\xFF\xFF\xFF\xFF\0\0\0\5\0\0\0\4abcd", 16), "10022: Malformed", "",
         0},
        {"trailing bytes skipped", string("\0\0\0\x0B\0\0\0\5\0\0\0\1xyz", 15), "", "5: x", 15},
        {"empty", "", "10022: Malformed", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ml_error_stack *received = nullptr;
        // Starts at a value no row expects, so an expected 0 shows that the decoder wrote it.
        uint64_t consumed = 99;
        std::string got =
            text_of(bp_trans_error_record_decode(c.bytes.data(), c.bytes.size(), &received, &consumed));
        EXPECT_EQ(got.substr(0, strlen(c.error)), c.error) << got;
        EXPECT_EQ(text_of(received), c.received);
        EXPECT_EQ(consumed, c.consumed);
    }
}

struct Pair : bp_test::TransactPair {
    Pair() : TransactPair(2000) {}
};

TEST_F(Trans, ErrorRecordsOverTransaction) {
    Pair p;
    ml_error_stack *e = ml_error_stack_create(6, "Corrupt.");
    // Three records go out back to back on channel 3, the last one malformed. Nothing but their
    // length fields separates them, so each read must take exactly its own record for the next to
    // succeed.
    ASSERT_EQ(text_of(bp_trans_write_error_record(p.server, 3, nullptr)), "");
    ASSERT_EQ(text_of(bp_trans_write_error_record(p.server, 3, e)), "");
    ASSERT_EQ(text_of(tr_write(p.server, 3, "\0\0\0\x09\0\0\0\5\0\0\0\2a", 13)), "");
    ASSERT_EQ(text_of(tr_send_eot(p.server)), "");
    // With the whole transaction received before the first read, the final read on the drained
    // channel sees a record cut short, not data still on its way.
    ASSERT_EQ(text_of(tr_wait_eot(p.client)), "");
    ml_error_stack *got = nullptr;
    EXPECT_EQ(text_of(bp_trans_read_error_record(p.client, 3, &got)), "");
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(text_of(bp_trans_read_error_record(p.client, 3, &got)), "");
    EXPECT_TRUE(ml_error_stack_equal(got, e));
    ml_error_stack_destroy(got);
    // At this point got still has the address of the stack destroyed above, so the null check that
    // follows also proves that a failed read clears it.
    std::string bad = text_of(bp_trans_read_error_record(p.client, 3, &got));
    EXPECT_EQ(bad.rfind("10022: Malformed error record: the text is longer", 0), 0u) << bad;
    EXPECT_EQ(got, nullptr);
    // Nothing left: cut short.
    EXPECT_EQ(text_of(bp_trans_read_error_record(p.client, 3, &got)).rfind("10022: Malformed", 0), 0u);
    ml_error_stack_destroy(e);
}

TEST_F(Trans, ReplyErrorTable) {
    struct Case {
        const char *name;
        std::string code;
        std::string text;
        const char *expected;
    };
    // The code channel must hold exactly four bytes; three or five are malformed. A code of 0
    // means success whatever the text channel says, while any other code needs a text. In the last
    // row 0x272B is 10027, and the dash line in the text separates two entries of the stack.
    const Case cases[] = {
        {"success", std::string("\0\0\0\0", 4), "", ""},
        {"success with text", std::string("\0\0\0\0", 4), "ignored", ""},
        {"three bytes", std::string("\0\0\0", 3), "",
         "10021: Malformed error code returned by server.\n-\nNetwork connection lost."},
        {"five bytes", std::string("\0\0\0\0\0", 5), "",
         "10021: Malformed error code returned by server.\n-\nNetwork connection lost."},
        {"code without text", std::string("\0\0\0\x09", 4), "",
         "10021: Malformed error stack returned by server.\n-\nNetwork connection lost."},
        {"server's error", std::string("\0\0\x27\x2B", 4), "Wrong password.\n-\nRefused.",
         "10027: Wrong password.\n-\nRefused."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each row, so that nothing left on the channels of one row can reach the
        // next.
        Pair p;
        tr_write(p.server, 0, c.code.data(), c.code.size());
        tr_write(p.server, 1, c.text.data(), c.text.size());
        // Both channels and then the transaction are ended before the client reads, so a short
        // code is seen as final and the client does not wait for more.
        tr_send_eoc(p.server, 0);
        tr_send_eoc(p.server, 1);
        tr_send_eot(p.server);
        EXPECT_EQ(text_of(bp_trans_receive_error(p.client, 0, 1)), c.expected);
    }
    // The server side writes what the client reads back.
    Pair p;
    ml_error_stack *e = ml_error_stack_create(9, "Bad settings.");
    // Uses channels 1 and 2 where the table used 0 and 1, which shows that both sides follow the
    // numbers they are given. The transaction is ended separately afterwards.
    bp_trans_reply_error(p.server, e, 1, 2);
    tr_send_eot(p.server);
    EXPECT_EQ(text_of(bp_trans_receive_error(p.client, 1, 2)), "9: Bad settings.");
    ml_error_stack_destroy(e);
    // A lost connection.
    Pair q;
    cs_pipe_close(q.b);
    ml_error_stack *lost = bp_trans_receive_error(q.client, 0, 1);
    // Only the presence of an error matters here, not its wording.
    ASSERT_NE(lost, nullptr);
    ml_error_stack_destroy(lost);
    ml_error_stack *marked = nullptr;
    // Starting from no error, marking first creates the 10021 entry and then adds the line about
    // the lost connection, the same line that closes the malformed replies in the table.
    bp_trans_mark_network_lost(&marked);
    EXPECT_EQ(text_of(marked), "10021: Network transaction error.\n-\nNetwork connection lost.");
}

TEST_F(Trans, SessionParameters) {
    char buffer[256];
    bp_trans_format_session_parameters(buffer, 32, 0);
    EXPECT_STREQ(buffer, "CHANNELS=32,CONNECTION_ID=0");
    // The major version sits above bit 16 and the minor version above bit 8, so 3.2 is 0x030200
    // and 3.1 is 0x030100.
    const uint32_t v32 = 3 << 16 | 2 << 8, v31 = 3 << 16 | 1 << 8;
    struct Case {
        const char *name;
        const char *text;
        uint32_t version;
        bool client;
        const char *expected;
        uint32_t channels;  // after, from a start of 8
    };
    // The two sides apply different limits. The server refuses fewer than 16 channels, while the
    // client refuses more than the 32 it asked for; 64 on the server is no error but leaves the
    // count alone. When CHANNELS is missing, a client talking to version 3.2 takes 32, and with
    // 3.1 it keeps what it had.
    const Case cases[] = {
        {"normal", "CHANNELS=16,CONNECTION_ID=7", v32, true, "", 16},
        {"names ignore case, unknown ignored", "channels=24,Other=x", v32, false, "", 24},
        {"fewer than 16 on the server", "CHANNELS=5", v32, false,
         "10021: Invalid 'CHANNELS' value '5' conversion returned error Fewer than the 16 channels "
         "the session protocol needs.",
         8},
        {"zero", "CHANNELS=0", v32, true,
         "10021: Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero.",
         8},
        {"not a number", "CHANNELS=abc", v32, false, "10021: Invalid 'CHANNELS' value 'abc' conversion returned error Bad decimal constant.", 8},
        {"64 on the client", "CHANNELS=64", v32, true,
         "10021: The session parameter of 64 transaction channels exceeds the clients requested "
         "channel count of 32.",
         8},
        {"64 on the server", "CHANNELS=64", v32, false, "", 8},
        {"missing from 3.2", "CONNECTION_ID=1", v32, true, "", 32},
        {"missing from 3.1", "CONNECTION_ID=1", v31, true, "", 8},
        {"item without value", "CHANNELS", v32, true,
         "10021: Invalid 'CHANNELS' value '' conversion returned error No value.", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        // No row sets the count to 8, so finding 8 afterwards means the parser left it untouched,
        // as it must after an error.
        tr_set_channel_count(p.client, 8);
        EXPECT_EQ(text_of(bp_trans_parse_session_parameters(nullptr, c.text, c.version, p.client,
                                                             c.client)),
                  c.expected);
        EXPECT_EQ(tr_get_channel_count(p.client), c.channels);
    }
    Pair p;
    EXPECT_EQ(text_of(bp_trans_parse_session_parameters(nullptr, "CONNECTION_ID=abc-7", v32,
                                                         p.client, true)),
              "");
    // The connection ID need not be a number; its text becomes the name of the client's
    // transaction object.
    EXPECT_STREQ(tr_get_name(p.client), "abc-7");
}

}  // namespace
