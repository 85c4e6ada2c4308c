/*
 * Tests the script runner itself and uses it as a misbehaving server against the real client
 * halves of the transactions. Each exchange runs the script in a thread on the server end of an
 * in-memory pair while the client call runs on the test's own thread. The two share only the pair,
 * the result struct and an error string, so the thread is joined before the test looks at what the
 * peer left. The runner only reports a close step; the thread then closes the pipe, which is what
 * the client notices.
 */
#include "blockpool/protocol/bp_raw_peer.h"

#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/core/bp_settings.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/param.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

class RawPeer : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

struct Pair : bp_test::TransactPair {
    Pair() {
        // Matches the channels a script may name, 0 to 31.
        tr_set_channel_count(server, 32);
    }
};

// Plays script against one Hello call and returns the client's error text, "" on success. The
// peer's own error must be empty, so a mistake in a script fails the test instead of passing for a
// client error.
std::string hello_against(const std::string &script, bp_raw_peer_result *r) {
    Pair p;
    std::string peer_error;
    std::thread server([&] {
        peer_error = text_of(bp_raw_peer_run(p.server, script, r));
        // Must follow the run at once: a client still waiting for its reply learns of the close
        // only from this call.
        if (r->closed) cs_pipe_close(p.b);
    });
    std::string version, address;
    bp_server_features_t *features = nullptr;
    std::string e = text_of(bp_trans_hello_client(p.client, nullptr, &version, &features, &address));
    // The thread writes peer_error and *r, so neither may be read before this.
    server.join();
    EXPECT_EQ(peer_error, "");
    bp_server_features_destroy(features);
    return e;
}

TEST_F(RawPeer, PlaysTheServerOfHello) {
    // The wait-eot comes first because a read step takes only what has already arrived. The
    // doubled backslashes leave \x00 in the script, which the runner turns into one zero byte;
    // four of them on channel 1 are code 0, success.
    const char reply[] =
        "wait-eot\nread 1\nread 3\n"
        "write 4 server V3.5.6\nwrite 6 BP_SERVER_FEATURES_BNP4\nwrite 7 CHANNELS=32\n"
        "write 8 127.0.0.1\nwrite 1 \\x00\\x00\\x00\\x00\neoc 1\neoc 2\neot\n";
    bp_raw_peer_result r;
    EXPECT_EQ(hello_against(reply, &r), "");
    ASSERT_EQ(r.reads.size(), 2u);
    EXPECT_EQ(r.reads[0], "1:BNSP-V27");
    EXPECT_EQ(r.reads[1], "3:CHANNELS=32,CONNECTION_ID=0");

    // A code channel of 5 bytes, a code without text, a close inside Hello.
    struct Case {
        const char *code;
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"\\x00\\x00\\x00\\x00\\x00", "", "10021: Malformed error code returned by server."},
        {"\\x00\\x00\\x00\\x07", "", "10021: Malformed error stack returned by server."},
    };
    for (const auto &c : cases) {
        // Channel 2 is written only for a case that has text; both cases leave it empty, so the
        // code 7 arrives with nothing to explain it.
        std::string script = std::string("wait-eot\nwrite 4 server V3.5.6\nwrite 7 CHANNELS=32\nwrite 1 ") +
                             c.code + "\n" + (*c.text ? std::string("write 2 ") + c.text + "\n" : "") + "eot\n";
        // A new result for each case, since a run adds to the reads already there.
        bp_raw_peer_result rr;
        std::string e = hello_against(script, &rr);
        // Compares only the start, which leaves room for entries the client adds after it.
        EXPECT_EQ(e.substr(0, strlen(c.expected)), c.expected) << e;
    }
    bp_raw_peer_result closed;
    std::string e = hello_against("wait-eot\nwrite 4 server V3.5.6\nclose\n", &closed);
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
}

// Needs no thread and no client: each script fails while its line is being read, before any
// transaction call could wait for the other end.
TEST_F(RawPeer, ScriptErrors) {
    Pair p;
    bp_raw_peer_result r;
    EXPECT_EQ(text_of(bp_raw_peer_run(p.server, "write 40 x\n", &r)), "8: Bad channel on script line 1.");
    EXPECT_EQ(text_of(bp_raw_peer_run(p.server, "# c\nwrite 1 \\q\n", &r)), "8: Bad escape on script line 2.");
    EXPECT_EQ(text_of(bp_raw_peer_run(p.server, "dance\n", &r)),
              "8: Unknown step \"dance\" on script line 1.");
}

// A reply error of 55,189 entries (1 MiB of text): the client keeps the
// first ones and one entry that counts the rest, and still adds its own
// line; nothing of it reaches an assertion.
TEST_F(RawPeer, HugeErrorStackInAReply) {
    std::string text;
    // The separators are written as escapes because a real line break would end the write step;
    // the runner turns them into line breaks.
    for (int i = 0; i < 55189; ++i) text += (i != 0 ? "\\n-\\n" : "") + std::string("entry ") + std::to_string(i);
    // The code goes out high byte first: 0x272f is 39 * 256 + 47 = 10031, the code expected below.
    // This reply has its code on channel 0 and its text on channel 1, where Hello uses 1 and 2.
    const std::string script = "wait-eot\nwrite 0 \\x00\\x00\\x27\\x2f\neoc 0\nwrite 1 " + text +
                               "\neoc 1\neot\n";
    Pair p;
    bp_raw_peer_result r;
    std::thread server([&] { EXPECT_EQ(text_of(bp_raw_peer_run(p.server, script, &r)), ""); });
    test_capture::reports().clear();
    ml_error_stack *e = bp_trans_transaction_finish_client(p.client);
    server.join();
    EXPECT_TRUE(test_capture::messages().empty()) << test_capture::messages()[0];
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10031);
    EXPECT_LE(e->count, ML_ERROR_STACK_MAX_ENTRIES / 2 + 1);
    std::string t = text_of(e);
    EXPECT_EQ(t.rfind("10031: entry 0\n-\nentry 1\n-\n", 0), 0u) << t.substr(0, 100);
    // 55189 sent less 55180 dropped leaves nine entries kept, 0 to 8, followed by the counting
    // entry and the client's own line.
    EXPECT_NE(t.find("\n-\n55180 further error stack entries dropped.\n-\nUnable to finish the current transaction."),
              std::string::npos)
        << t;
}

// A server that closes the connection inside each client transaction,
// before anything and once the client's request is in: the client reports
// 10021 with "Network connection lost.", never hangs. The server closes at
// once: its script reaches the close without waiting for anything the
// client does not send (Authenticate, SelectCompression and
// SelectDifference wait for the server's offer before they end their half,
// so their request is in when channel 0 ends).
TEST_F(RawPeer, CloseInsideEachTransaction) {
    using Call = std::function<ml_error_stack *(transact_t *)>;
    // Shared by the Authenticate runs through the lambda's reference, so it is destroyed only
    // after the loop.
    bp_credential_t *none = nullptr;
    ASSERT_EQ(text_of(bp_credential_create("", "", &none)), "");
    const char *const after_half = "wait-eot\n", *const after_name = "wait 0 4096\n";
    const std::tuple<const char *, const char *, Call> calls[] = {
        {"SelectServer", after_half, [](transact_t *t) { return bp_trans_select_server_client(t, "h", "a"); }},
        {"Authenticate", after_name, [&](transact_t *t) { return bp_trans_authenticate_client(t, nullptr, none); }},
        {"SelectCompression", after_name,
         [](transact_t *t) {
             std::string offer;
             uint32_t id = 0;
             return bp_trans_select_compression_client(t, &offer, &id);
         }},
        {"SelectDifference", after_name,
         [](transact_t *t) {
             std::string list;
             uint32_t v = 0;
             return bp_trans_select_difference_client(t, &list, &v, BP_BNP_4);
         }},
        {"Open", after_half,
         [](transact_t *t) {
             bp_settings_t *s = bp_settings_create();
             uint32_t count = 0;
             uint64_t set = 0;
             std::string dir;
             ml_error_stack *e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, s, &count, &set, &dir);
             bp_settings_destroy(s);
             return e;
         }},
        {"TransactionStart", after_half, [](transact_t *t) { return bp_trans_transaction_start_client(t); }},
        {"TransactionFinish", after_half, [](transact_t *t) { return bp_trans_transaction_finish_client(t); }},
        {"Close", after_half, [](transact_t *t) { return bp_trans_close_client(t); }},
        {"End", after_half, [](transact_t *t) { return bp_trans_end_client(t); }},
    };
    // Nine calls with two scripts each make 18 runs, each on a new pair because the one before it
    // ended closed.
    for (const auto &[transaction, request_in, call] : calls) {
        // The second script waits for the request, writes a single zero byte on channel 0 and
        // closes without ending the channel or its half. In "wait 0 4096" the count is far above
        // the length of a transaction name, so it is the end of channel 0 that ends the wait.
        for (const std::string &script : {std::string("close\n"), request_in + std::string("write 0 \\x00\nclose\n")}) {
            SCOPED_TRACE(std::string(transaction) + " / " + script);
            Pair p;
            bp_raw_peer_result r;
            std::string peer;
            std::thread server([&] {
                peer = text_of(bp_raw_peer_run(p.server, script, &r));
                // Closes without testing r.closed, since both scripts end in close; if a script
                // failed earlier, the client would still be released and the checks below would
                // report it.
                cs_pipe_close(p.b);
            });
            std::string e = text_of(call(p.client));
            server.join();
            EXPECT_EQ(peer, "");
            // Shows that the script got as far as its close step.
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
            // Searched for anywhere in the text, while the code must stand at its start.
            EXPECT_NE(e.find("Network connection lost."), std::string::npos) << e;
        }
    }
    bp_credential_destroy(none);
}

}  // namespace
