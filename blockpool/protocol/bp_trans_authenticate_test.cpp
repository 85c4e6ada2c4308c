/*
 * Runs both halves of Authenticate against each other and checks the texts, results and bytes that
 * come out. A pump thread joins two connection pairs and records what the client sends, so a test
 * can look at the wire itself. The helper run() puts the server half on its own thread, runs the
 * client half on the test thread and, when the client succeeds, sends one more transaction to see
 * whether the session still works and is encrypted. Two further tests play one half by hand, to
 * send answers that the real half would not give.
 */
#include "blockpool/protocol/bp_trans_authenticate.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/network/transact_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

using bp_test::text_of;

namespace {

class Authenticate : public test_capture::BankTest {};

// client <-> [cx | pump thread | sy] <-> server; records the client's bytes.
struct Link {
    // Two separate pairs: client_end talks to cx and server_end to sy. Only the pump carries bytes
    // between cx and sy.
    cs_t *client_end = nullptr, *cx = nullptr, *sy = nullptr, *server_end = nullptr;
    transact_t *client = nullptr, *server = nullptr;
    std::string sent;
    std::atomic<bool> stop{false};
    std::thread pump;
    Link() {
        cs_create_pair(&client_end, &cx);
        cs_create_pair(&sy, &server_end);
        // Bounds each read on all four ends, so a half that waits for a parcel that never comes
        // gets an error instead of hanging the test.
        for (cs_t *c : {client_end, cx, sy, server_end}) cs_set_read_timeout(c, test_wait::kPeerLimitMs);
        client = tr_create(client_end);
        server = tr_create(server_end);
        tr_set_channel_count(client, 32);
        tr_set_channel_count(server, 32);
        // Each turn moves what has arrived in both directions and then sleeps 200 microseconds.
        // The client's bytes are recorded before they are passed on, so whatever the server has
        // seen is already in sent.
        pump = std::thread([this] {
            while (!stop) {
                std::string up = transact_test::take_all(cx);
                sent += up;
                transact_test::put(sy, up);
                transact_test::put(cx, transact_test::take_all(sy));
                usleep(200);
            }
        });
    }
    // The pump uses cx and sy, so it must be stopped and joined before any connection goes away.
    // The transactions are destroyed before the connections they were created on.
    ~Link() {
        stop = true;
        pump.join();
        tr_destroy(client);
        tr_destroy(server);
        for (cs_t *c : {client_end, cx, sy, server_end}) cs_destroy(c);
    }
};

// The caller owns the entries and releases them with bp_config_free_security.
std::vector<bp_config_security_entry_t> entries_of(const char *security) {
    std::vector<bp_config_security_entry_t> entries;
    ml_error_stack *e = bp_config_parse_security(security, &entries);
    EXPECT_EQ(text_of(e), "");
    return entries;
}

// The caller destroys the credential. A creation error fails the expectation and leaves the result
// to whatever the call stored, initially NULL.
bp_credential_t *credential(const char *method, const char *password) {
    bp_credential_t *c = nullptr;
    EXPECT_EQ(text_of(bp_credential_create(method, password, &c)), "");
    return c;
}

// An empty client text means success. The server result stays -1 until the server half has
// returned, so -1 cannot be mistaken for 0 or 2.
struct Outcome {
    std::string client;
    int server = -1;
    bool probe_ok = false;         // a transaction after Authenticate worked
    bool probe_in_clear = false;   // its name was readable on the wire
};

// Runs one Authenticate with the server set up from the security text. The credential stays the
// caller's, and NULL entries for the log keep both halves without one.
Outcome run(const char *security, const bp_credential_t *cred) {
    auto entries = entries_of(security);
    Link link;
    Outcome out;
    std::string received;
    std::thread server([&] {
        out.server = bp_trans_authenticate_server(link.server, nullptr, entries);
        // Without an agreed session there is no probe to wait for, so the thread ends here and
        // received stays empty.
        if (out.server != 0) return;
        if (tr_wait_eot(link.server) != nullptr) return;
        char buffer[64] = {0};
        received.assign(buffer, tr_read(link.server, 0, buffer, sizeof buffer));
        ml_error_stack_drop(tr_send_eot(link.server));
    });
    out.client = text_of(bp_trans_authenticate_client(link.client, nullptr, cred));
    if (out.client.empty()) {
        // Marks where the Authenticate bytes end, so the search below looks only at what was sent
        // afterwards.
        size_t before = link.sent.size();
        ml_error_stack_drop(tr_write_string(link.client, 0, "ProbeTransactionName"));
        ml_error_stack_drop(tr_send_eot(link.client));
        out.probe_ok = tr_wait_eot(link.client) == nullptr;
        usleep(20000);
        out.probe_in_clear = link.sent.find("ProbeTransactionName", before) != std::string::npos;
    } else {
        // The client gave up: the connection ends.
        cs_pipe_close(link.client_end);
    }
    // The server thread writes out.server and received, so both may be read only after this join.
    server.join();
    // The client's view alone is not enough: the probe counts only if the server also read exactly
    // the name that was sent.
    if (out.server == 0) out.probe_ok = out.probe_ok && received == "ProbeTransactionName";
    bp_config_free_security(&entries);
    return out;
}

// Each row must succeed on both sides and carry the probe. The "sha-none" row shows that method
// names match regardless of case, and "None, SHA-AES:secret" with SHA-AES shows that a named
// method wins over an earlier entry.
TEST_F(Authenticate, EachMethod) {
    struct Case {
        const char *security;
        const char *method;
        const char *password;
        bool encrypted;
    };
    const Case cases[] = {
        {"SHA-AES:secret", "SHA-AES", "secret", true},
        {"SHA-None:secret", "sha-none", "secret", false},
        {"SHA256-AES256:secret", "SHA256-AES256", "secret", true},
        {"SHA256-None:secret, None", "SHA256-None", "secret", false},
        {"None", "None", "", false},
        {"None, SHA-AES:secret", "SHA-AES", "secret", true},
        // No method named: the server's first method, None included.
        {"None, SHA-AES:secret", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.security);
        bp_credential_t *cred = credential(c.method, c.password);
        Outcome o = run(c.security, cred);
        EXPECT_EQ(o.client, "");
        EXPECT_EQ(o.server, 0);
        EXPECT_TRUE(o.probe_ok);
        // An encrypted session must hide the probe's name and an unencrypted one must show it. The
        // second half proves that the search would find the name if it were readable.
        EXPECT_EQ(o.probe_in_clear, !c.encrypted);
        bp_credential_destroy(cred);
    }
}

TEST_F(Authenticate, Refusals) {
    struct Case {
        const char *name;
        const char *security;
        const char *method;
        const char *password;
        const char *expected;  // prefix
        const char *contains;
    };
    const Case cases[] = {
        {"wrong password", "SHA-AES:secret", "SHA-AES", "guess",
         "10027: Internal reference #AD286E52.", "identified the password you provided as incorrect"},
        {"wrong password, SHA-256", "SHA256-None:secret", "SHA256-None", "guess",
         "10027: Internal reference #3B8C2E19.", "(Note: The password was not disclosed"},
        {"password to a None server", "None", "SHA-AES", "pw", "10028: You specified the \"SHA-AES\"",
         "server uses security method(s) \"None\""},
        {"password with None", "None", "None", "", "", ""},
        {"unlisted method", "SHA-AES:secret", "SHA256-AES256", "secret",
         "10028: You specified the \"SHA256-AES256\" security method for this connection. "
         "However, the server uses security method(s) \"SHA-AES\".",
         ""},
        {"no method: the server's first method, which needs a password", "SHA-AES:secret, None", "", "",
         "10027: Internal reference #77468D7D.", "The server uses the SHA-AES security method"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bp_credential_t *cred = credential(c.method, c.password);
        Outcome o = run(c.security, cred);
        // Compares only as many characters as the row gives. An empty expected text matches any
        // answer, as does an empty contains text below, so the server's result is checked only for
        // rows that expect a refusal.
        EXPECT_EQ(o.client.substr(0, strlen(c.expected)), c.expected) << o.client;
        EXPECT_NE(o.client.find(c.contains), std::string::npos) << o.client;
        if (*c.expected != 0) {
            EXPECT_EQ(o.server, 2);
        }
        bp_credential_destroy(cred);
    }
    // A None credential that holds a password cannot be made; a None server
    // refuses a password given with the method named by the server.
    bp_credential_t *none_pw = nullptr;
    ASSERT_EQ(text_of(bp_credential_create_password(BP_SECURITY_METHOD_NONE, "pw", &none_pw)), "");
    Outcome o = run("None", none_pw);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(o.client.rfind("10027: Internal reference #C802D089.", 0), 0u) << o.client;
    EXPECT_NE(o.client.find("You provided a password, but the server is using the None security"),
              std::string::npos);
    EXPECT_EQ(o.server, 2);
    bp_credential_destroy(none_pw);
}

// Runs the program with python3 and returns what it printed. Error output is merged in, so a
// Python traceback shows up in the failed comparison; if the process cannot be started the result
// is empty.
std::string python(const std::string &program) {
    std::string path = bp_test::make_temp_dir("bp_auth_py") + "/check.py";
    bp_test::write_file(path, program);
    FILE *f = popen(("python3 " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[256];
    while (f != nullptr && fgets(buffer, sizeof buffer, f) != nullptr) out += buffer;
    if (f != nullptr) pclose(f);
    return out;
}

std::string hex(const std::string &bytes) {
    std::string s;
    char b[3];
    // The unsigned type matters: a negative char would be widened with its sign, and 0xff would no
    // longer print as the two digits "ff" that b has room for.
    for (unsigned char x : bytes) {
        snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

// A server that says "OK" to any challenge but cannot answer with the
// verifier; the client's challenge block is checked outside this code.
TEST_F(Authenticate, SpoofServerAndProofCheckedOutside) {
    bp_credential_t *cred = credential("SHA-AES", "secret");
    Link link;
    std::string challenge, client_answer;
    std::thread server([&] {
        transact_t *t = link.server;
        // Both channels name SHA-AES, which brings the client to send its challenge on channel 2.
        ml_error_stack_drop(tr_write_string_eoc(t, 5, "SHA-AES"));
        ml_error_stack_drop(tr_write_string_eoc(t, 1, "SHA-AES"));
        if (tr_wait_eoc(t, 2) != nullptr) return;
        char block[128];
        challenge.assign(block, tr_read(t, 2, block, sizeof block));
        ml_error_stack_drop(tr_write_string_eoc(t, 2, "OK"));
        char noise[48];
        // A fixed pattern (1, 8, 15 and so on) that is not derived from the password, as an
        // impostor's answer would be.
        for (int i = 0; i < 48; ++i) noise[i] = char(i * 7 + 1);
        ml_error_stack_drop(tr_write(t, 3, noise, sizeof noise));
        ml_error_stack_drop(tr_send_eoc(t, 3));
        // The client's verdict on the noise comes back on channel 3.
        if (tr_wait_eoc(t, 3) != nullptr) return;
        char answer[16];
        client_answer.assign(answer, tr_read(t, 3, answer, sizeof answer));
    });
    std::string e = text_of(bp_trans_authenticate_client(link.client, nullptr, cred));
    server.join();
    EXPECT_EQ(e.rfind("10021: Internal reference #BA543092.", 0), 0u) << e;
    EXPECT_NE(e.find("could be a spoof server"), std::string::npos);
    EXPECT_EQ(client_answer, "Bye");
    // 48 bytes are the 28 of Nc and the 20 of its SHA-1 digest. That is exactly three AES blocks,
    // so the decryption below runs without padding.
    ASSERT_EQ(challenge.size(), 48u);
    // V = H(H(P)); the block decrypted with the first 16 bytes of V is Nc
    // followed by H(Nc).
    std::string out = python(
        "import hashlib, subprocess\n"
        "v = hashlib.sha1(hashlib.sha1(b'secret').digest()).digest()\n"
        "block = bytes.fromhex('" + hex(challenge) + "')\n"
        "plain = subprocess.run(['openssl', 'enc', '-d', '-aes-128-cbc', '-nopad', '-iv', '0'*32,"
        " '-K', v[:16].hex()], input=block, capture_output=True, check=True).stdout\n"
        "print('ok' if hashlib.sha1(plain[:28]).digest() == plain[28:48] else 'bad')\n");
    EXPECT_EQ(out, "ok\n");
    bp_credential_destroy(cred);
}

TEST_F(Authenticate, ServerEndsUnlistedKnownMethod) {
    auto entries = entries_of("SHA-AES:secret");
    Link link;
    int rc = -1;
    std::thread server([&] { rc = bp_trans_authenticate_server(link.server, nullptr, entries); });
    transact_t *t = link.client;
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Authenticate"));
    ASSERT_EQ(text_of(tr_wait_eoc(t, 1)), "");
    // None is a method the server knows but its only entry is SHA-AES, which is the case that must
    // end in "Bye" and result 2.
    ml_error_stack_drop(tr_write_string_eoc(t, 5, "None"));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, "OK"));
    ASSERT_EQ(text_of(tr_wait_eoc(t, 2)), "");
    char answer[8];
    EXPECT_EQ(std::string(answer, tr_read(t, 2, answer, sizeof answer)), "Bye");
    server.join();
    EXPECT_EQ(rc, 2);
    bp_config_free_security(&entries);
}

}  // namespace
