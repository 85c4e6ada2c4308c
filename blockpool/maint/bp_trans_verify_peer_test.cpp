// Verify transactions against raw peers. The client halves against a raw
// server: every reply the server may give, short or malformed reply
// channels, unknown status words and a connection closed mid-reply end in
// the server's error or 10021 with the error status, never in a crash; the
// request each half puts on the wire; the findings a Verify2 reply names. The server halves against a raw
// client on a real connection to the engine's server over a small pool on
// disk: malformed requests are refused (without a reply, or with "Error")
// or answered with the operation's error, a refusal ends the connection
// (an answer keeps it), and the server still serves the next one.
#include "blockpool/engine/bp_trans_verify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/maint/bp_trans_peer_test_util.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/runtime/miscsys.h"

namespace {

using bp_maint_test::DiskService;
using bp_maint_test::Session;
using maint_peer_test::against;
using maint_peer_test::be32;
using maint_peer_test::code_read;
using maint_peer_test::Played;
using maint_peer_test::raw_client_service;
using maint_peer_test::reply_steps;
using maint_peer_test::Served;
using maint_peer_test::text_of;

class VerifyPeer : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

// ---------------------------------------------------------------------------
// Client halves against a raw server

enum Half { kVerify, kVerify2, kBlob, kCluster };

// The request each half sends here, as the raw server reads it.
const std::vector<std::string> &request_of(Half h) {
    static const std::vector<std::string> requests[] = {
        {"0:Verify", "2:127"},
        {"0:Verify2", "1:127", "3:Yes", "4:1,20"},
        {"0:VerifyBLOB", "1:ABCDEFGHIJKLMNOPQRST"},
        {"0:VerifyCluster", "1:7", "2:8192", "3:No"},
    };
    return requests[h];
}

// The raw server's script: read the request, then reply. A reply without
// "eot" in it ends with the server's EOT after the client's (Verify2
// waits for the status before it ends its half).
std::string server_script(Half h, const std::string &reply) {
    std::string s = h == kVerify2 ? "wait 1 64\n" : "wait-eot\n";
    for (const std::string &r : request_of(h)) s += "read " + r.substr(0, r.find(':')) + "\n";
    if (reply.find("close") != std::string::npos || reply.find("eot") != std::string::npos) return s + reply;
    return s + reply + (h == kVerify2 ? "wait-eot\neot\n" : "eot\n");
}

// The half's outcome: status (Verify, Verify2, VerifyCluster) or valid
// (VerifyBLOB) as 1 or 0.
Played run_half(Half h, const std::string &reply, int32_t *outcome) {
    return against(server_script(h, reply), [h, outcome](transact_t *t) -> ml_error_stack * {
        const uint32_t list[] = {1, 20};
        bool valid = true;
        ml_error_stack *e = nullptr;
        switch (h) {
        case kVerify: return bp_trans_verify_client(t, BP_VERIFY_DEPTH_FULL, outcome);
        case kVerify2: return bp_trans_verify2_client(t, BP_VERIFY_DEPTH_FULL, true, list, 2, outcome);
        case kBlob:
            e = bp_trans_verify_blob_client(t, reinterpret_cast<const uint8_t *>("ABCDEFGHIJKLMNOPQRST"), 20, &valid);
            *outcome = valid ? 1 : 0;
            return e;
        case kCluster: return bp_trans_verify_cluster_client(t, BP_VERIFY_ONE_CLUSTER_FAST, 7, false, outcome);
        }
        return nullptr;
    });
}

// A reply without error and the status word.
std::string word(const std::string &w) { return reply_steps(be32(0), "") + "write 2 " + w + "\neoc 2\n"; }

TEST_F(VerifyPeer, ClientHalvesTakeOnlyWellFormedReplies) {
    const std::string lost = "10021: ";
    const std::string bad_code = "10021: Malformed error code returned by server.";
    const std::string bad_stack = "10021: Malformed error stack returned by server.";
    const std::string bad_status = "10021: Malformed verify status returned by server.";
    const std::string failed = reply_steps(be32(5), "Gone.");
    struct Case {
        const char *name;
        Half half;
        std::string reply;
        std::string error;  // prefix; "" for none
        int32_t outcome;
    };
    const Case cases[] = {
        {"Verify OK", kVerify, word("OK"), "", BP_VERIFY_STATUS_OK},
        {"Verify Corrupt", kVerify, word("Corrupt"), "", BP_VERIFY_STATUS_CORRUPT},
        {"Verify Requested (only VerifyCluster's)", kVerify, word("Requested"), bad_status, BP_VERIFY_STATUS_ERROR},
        {"Verify, a status word of 4 KiB", kVerify, word(std::string(4096, 'K')), bad_status, BP_VERIFY_STATUS_ERROR},
        {"Verify, Error without an error", kVerify, word("Error"), "8: The server refused the verify request.",
         BP_VERIFY_STATUS_ERROR},
        {"Verify, the server's error", kVerify, failed + "write 2 Error\neoc 2\n", "5: Gone.", BP_VERIFY_STATUS_ERROR},
        {"Verify, the server's error and OK", kVerify, failed + "write 2 OK\neoc 2\n", "5: Gone.",
         BP_VERIFY_STATUS_ERROR},
        {"Verify, a code of 3 bytes", kVerify, "write 0 \\x00\\x00\\x00\neoc 0\nwrite 2 OK\neoc 2\n", bad_code,
         BP_VERIFY_STATUS_ERROR},
        {"Verify, a code of 5 bytes", kVerify, "write 0 \\x00\\x00\\x00\\x00\\x00\neoc 0\nwrite 2 OK\neoc 2\n",
         bad_code, BP_VERIFY_STATUS_ERROR},
        {"Verify, a code without text", kVerify, reply_steps(be32(7), "") + "write 2 Error\neoc 2\n", bad_stack,
         BP_VERIFY_STATUS_ERROR},
        {"Verify, an empty reply", kVerify, "", bad_code, BP_VERIFY_STATUS_ERROR},
        {"Verify, closed before the reply", kVerify, "close\n", lost, BP_VERIFY_STATUS_ERROR},
        {"Verify2 OK", kVerify2, word("OK"), "", BP_VERIFY_STATUS_OK},
        {"Verify2 Corrupt", kVerify2, word("Corrupt"), "", BP_VERIFY_STATUS_CORRUPT},
        {"Verify2, an unknown word", kVerify2, word("Bogus"), bad_status, BP_VERIFY_STATUS_ERROR},
        {"Verify2, Error without an error", kVerify2, word("Error"), "8: The server refused the verify request.",
         BP_VERIFY_STATUS_ERROR},
        {"Verify2, the server's error", kVerify2, failed + "write 2 Error\neoc 2\n", "5: Gone.",
         BP_VERIFY_STATUS_ERROR},
        {"Verify2, the server ends without a reply", kVerify2, "eot\nwait-eot\n", bad_code, BP_VERIFY_STATUS_ERROR},
        {"Verify2, the server ends without a status", kVerify2, reply_steps(be32(0), "") + "eot\nwait-eot\n",
         bad_status, BP_VERIFY_STATUS_ERROR},
        {"Verify2, a code of 3 bytes", kVerify2, "write 0 \\x00\\x00\\x00\neoc 0\nwrite 2 OK\neoc 2\n", bad_code,
         BP_VERIFY_STATUS_ERROR},
        {"Verify2, closed while verifying", kVerify2, "close\n", lost, BP_VERIFY_STATUS_ERROR},
        {"VerifyBLOB Valid", kBlob, word("Valid"), "", 1},
        {"VerifyBLOB Fail", kBlob, word("Fail"), "", 0},
        {"VerifyBLOB, a word in lower case", kBlob, word("valid"), bad_status, 0},
        {"VerifyBLOB, no word", kBlob, reply_steps(be32(0), ""), bad_status, 0},
        {"VerifyBLOB, the server's error and Valid", kBlob,
         reply_steps(be32(10018), "Expected 20 characters.") + "write 2 Valid\neoc 2\n", "10018: Expected 20", 0},
        {"VerifyBLOB, a code without text", kBlob, reply_steps(be32(10018), ""), bad_stack, 0},
        {"VerifyBLOB, closed before the reply", kBlob, "close\n", lost, 0},
        {"VerifyCluster Requested", kCluster, word("Requested"), "", BP_VERIFY_STATUS_REQUESTED},
        {"VerifyCluster OK", kCluster, word("OK"), "", BP_VERIFY_STATUS_OK},
        {"VerifyCluster Corrupt", kCluster, word("Corrupt"), "", BP_VERIFY_STATUS_CORRUPT},
        {"VerifyCluster, a word with more", kCluster, word("Requested!"), bad_status, BP_VERIFY_STATUS_ERROR},
        {"VerifyCluster, the server's error", kCluster, reply_steps(be32(8), "Cluster 0 is invalid.") +
                                                              "write 2 Error\neoc 2\n",
         "8: Cluster 0 is invalid.", BP_VERIFY_STATUS_ERROR},
        {"VerifyCluster, a code of 5 bytes", kCluster, "write 0 \\x00\\x00\\x00\\x00\\x00\neoc 0\n", bad_code,
         BP_VERIFY_STATUS_ERROR},
        {"VerifyCluster, closed before the reply", kCluster, "close\n", lost, BP_VERIFY_STATUS_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t outcome = -1;
        const Played p = run_half(c.half, c.reply, &outcome);
        EXPECT_EQ(p.peer_error, "");
        EXPECT_EQ(p.error.substr(0, c.error.size()), c.error) << p.error;
        if (c.error.empty()) {
            EXPECT_EQ(p.error, "");
        }
        if (c.error == lost) {
            EXPECT_NE(p.error.find("Network connection lost."), std::string::npos) << p.error;
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(p.reads, request_of(c.half));
    }
}

// A Verify2 reply names what the run found on channel 5 before the status:
// the client hands it on as printable text, nothing from a server that
// names nothing, and nothing beside the server's error.
TEST_F(VerifyPeer, Verify2ClientTakesTheFindingsAsPrintableText) {
    const std::string none = reply_steps(be32(0), "");
    struct Case {
        const char *name;
        std::string reply;
        std::string findings;
        int32_t status;
    };
    const Case cases[] = {
        {"named", none + "write 5 Damaged BLOBs: 1\\n  BLOB 0A1B\\n\neoc 5\nwrite 2 Corrupt\neoc 2\n",
         "Damaged BLOBs: 1\n  BLOB 0A1B\n", BP_VERIFY_STATUS_CORRUPT},
        {"control and high bytes", none + "write 5 A\\x07\\xFF\\x1BB\\n\neoc 5\nwrite 2 Corrupt\neoc 2\n", "A???B\n",
         BP_VERIFY_STATUS_CORRUPT},
        {"none", word("OK"), "", BP_VERIFY_STATUS_OK},
        {"beside the server's error",
         reply_steps(be32(5), "Gone.") + "write 5 Damaged BLOBs: 1\neoc 5\nwrite 2 Error\neoc 2\n", "",
         BP_VERIFY_STATUS_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t status = -1;
        std::string findings = "left from before";
        const Played p = against(server_script(kVerify2, c.reply), [&](transact_t *t) -> ml_error_stack * {
            const uint32_t list[] = {1, 20};
            return bp_trans_verify2_client(t, BP_VERIFY_DEPTH_FULL, true, list, 2, &status, &findings);
        });
        EXPECT_EQ(p.peer_error, "");
        EXPECT_EQ(findings, c.findings);
        EXPECT_EQ(status, c.status);
    }
}

// A Verify2 client asked to terminate while the server works sends 'C'
// once and still takes the server's status.
TEST_F(VerifyPeer, Verify2CancelIsSentOnceAndTheStatusStillTaken) {
    volatile uint8_t cancel = 1;
    const std::string script = "wait 1 64\nwait 2 1\nsleep 600\nread 2\n" + word("Corrupt") + "wait-eot\neot\n";
    int32_t status = -1;
    const Played p = against(script, [&](transact_t *t) {
        volatile uint8_t *before = ms_get_thread_cancel_flag();
        ms_set_thread_cancel_flag(&cancel);
        ml_error_stack *e = bp_trans_verify2_client(t, 0, false, nullptr, 0, &status);
        ms_set_thread_cancel_flag(before);
        return e;
    });
    EXPECT_EQ(p.peer_error, "");
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_CORRUPT);
    EXPECT_EQ(p.reads, std::vector<std::string>{"2:C"});
}

// ---------------------------------------------------------------------------
// Server halves against a raw client

void install(bp_server_halves_t *h) {
    h->by_id[BP_TRANS_VERIFY_ID] = bp_trans_verify_half;
    h->by_id[BP_TRANS_VERIFY2_ID] = bp_trans_verify2_half;
    h->by_id[BP_TRANS_VERIFY_BLOB_ID] = bp_trans_verify_blob_half;
    h->by_id[BP_TRANS_VERIFY_CLUSTER_ID] = bp_trans_verify_cluster_half;
}

// Steps writing text on a channel with its end; nothing but the end for
// an empty text.
std::string put(int channel, const std::string &text) {
    const std::string c = std::to_string(channel);
    return (text.empty() ? "" : "write " + c + " " + text + "\n") + "eoc " + c + "\n";
}

TEST_F(VerifyPeer, ServerHalvesRefuseMalformedRequestsAndGoOnServing) {
    DiskService service(raw_client_service(install));
    const size_t width = service.tags()[0].size();
    const std::string expected_width = "Expected " + std::to_string(width) + " characters.";
    auto verify = [](const std::string &actions) { return put(0, "Verify") + put(2, actions); };
    // Verify2 answers before the client ends its half: the client waits
    // for the status, so that its end cannot complete the request.
    auto verify2 = [](const std::string &actions, const std::string &list) {
        return put(0, "Verify2") + put(3, "No") + (list.empty() ? "" : put(4, list)) + put(1, actions) +
               "wait 2 16\n";
    };
    auto blob = [](const std::string &tag) { return put(0, "VerifyBLOB") + put(1, tag); };
    auto cluster = [](const std::string &action, const std::string &number, const std::string &wait) {
        return put(0, "VerifyCluster") + put(2, action) + put(1, number) + put(3, wait);
    };
    constexpr int64_t kNone = -1;  // no reply code at all
    struct Case {
        const char *name;
        std::string request;
        int64_t code;
        std::string text;  // found in the reply's text channel
        const char *status;
        bool kept;
    };
    const Case cases[] = {
        {"Verify, actions not a number", verify("12a"), kNone, "", "", false},
        {"Verify, actions above 32 bits", verify("4294967296"), kNone, "", "", false},
        {"Verify, 300 digits of actions", verify(std::string(300, '1')), kNone, "", "", false},
        {"Verify, an unknown action bit", verify("131072"), kNone, "", "", false},
        {"Verify, no actions", verify(""), 0, "", "OK", true},
        {"Verify2, no actions channel", put(0, "Verify2"), 0, "", "Error", false},
        {"Verify2, actions with a sign", verify2("+127", ""), 0, "", "Error", false},
        {"Verify2, a malformed cluster list", verify2("127", "1,,2"), 0, "", "Error", false},
        {"Verify2, a cluster list without its end",
         put(0, "Verify2") + "write 4 1\nflush 4\n" + put(1, "32") + "wait 2 16\n", 0, "", "Error", false},
        {"Verify2, a cluster the pool does not have", verify2("32", "99999"), BP_ERROR_INVALID_ARGUMENT,
         "99999 is not a valid cluster number.", "Error", true},
        {"Verify2, a skip word of binary bytes",
         put(0, "Verify2") + put(3, "\\xFF\\x00") + put(1, "0") + "wait 2 16\n", 0, "", "OK", true},
        {"VerifyBLOB, no tag", blob(""), BP_ERROR_TAG_LENGTH, expected_width, "", true},
        {"VerifyBLOB, a tag one byte short", blob(std::string(width - 1, 'T')), BP_ERROR_TAG_LENGTH, expected_width,
         "", true},
        {"VerifyBLOB, a tag one byte long", blob(std::string(width + 1, 'T')), BP_ERROR_TAG_LENGTH, expected_width,
         "", true},
        {"VerifyBLOB, a tag of 33 bytes", blob(std::string(33, 'T')), BP_ERROR_TAG_LENGTH, expected_width, "", true},
        {"VerifyBLOB, a tag of 64 KiB", blob(std::string(65536, 'T')), BP_ERROR_TAG_LENGTH, expected_width, "",
         true},
        {"VerifyBLOB, a tag not in the pool", blob(std::string(width, 'T')), BP_ERROR_BLOB_NOT_FOUND, "", "Fail",
         true},
        {"VerifyCluster, an action in hex", cluster("0x1000", "1", "Yes"), kNone, "", "", false},
        {"VerifyCluster, a wait word in lower case", cluster("4096", "1", "yes"), kNone, "", "", false},
        {"VerifyCluster, no cluster number", cluster("4096", "", "Yes"), kNone, "", "", false},
        {"VerifyCluster, a cluster above 32 bits", cluster("4096", "4294967297", "Yes"), kNone, "", "", false},
        {"VerifyCluster, a negative cluster", cluster("4096", "-1", "Yes"), kNone, "", "", false},
        {"VerifyCluster, cluster 0", cluster("4096", "0", "Yes"), BP_ERROR_INVALID_ARGUMENT,
         "The cluster is not in the blockpool.", "Error", true},
        {"VerifyCluster, a cluster the pool does not have", cluster("4096", "99999", "Yes"),
         BP_ERROR_INVALID_ARGUMENT, "The cluster is not in the blockpool.", "Error", true},
        {"VerifyCluster, no action and no wait word", cluster("", "1", ""), 0, "", "OK", true},
        {"VerifyCluster, fast and not waiting", cluster("8192", "1", "No"), 0, "", "Requested", true},
    };
    // A case after one that ended its connection runs on a new one.
    maint_peer_test::RawClient client(service.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Served s = client.run(c.request + "eot\nwait-eot\nread 0\nread 1\nread 2\nnext\n");
        EXPECT_EQ(s.peer_error, "");
        ASSERT_EQ(s.reads.size(), 3u);
        EXPECT_EQ(s.reads[0], c.code == kNone ? "0:" : code_read(0, uint32_t(c.code)));
        EXPECT_NE(s.reads[1].find(c.text), std::string::npos) << s.reads[1];
        if (c.code <= 0) {
            EXPECT_EQ(s.reads[1], "1:");
        }
        EXPECT_EQ(s.reads[2], std::string("2:") + c.status);
        EXPECT_EQ(s.kept, c.kept);
    }
    // The server still serves a new connection.
    Session next;
    ASSERT_EQ(next.open_remote(service.port()), "");
    int32_t status = -1;
    EXPECT_EQ(text_of(bp_handle_verify(next.session, nullptr, 0, false, nullptr, 0, &status)), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_TRUE(service.logged("Invalid verify action value."));
    EXPECT_TRUE(service.logged("Invalid wait verify value."));
    EXPECT_TRUE(service.logged("Invalid cluster list value."));
}

}  // namespace
