// The session's first transactions, client and server halves together over
// a real TCP connection on 127.0.0.1: greeting, Hello, SelectServer and
// Authenticate with a password method and with TLS.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/lib/bp_config.h"
#include "blockpool/lib/bp_credential.h"
#include "blockpool/lib/bp_server_features.h"
#include "blockpool/lib/bp_session_test_util.h"
#include "blockpool/lib/bp_trans.h"
#include "blockpool/lib/bp_trans_authenticate.h"
#include "blockpool/lib/bp_trans_hello.h"
#include "common/network/clientsv.h"
#include "common/network/ml_secure_socket.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/param.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

// Disposes of an error the caller has chosen to ignore. A null pointer means success and needs no
// destroying.
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

class Loopback : public test_capture::BankTest {
protected:
    // Runs once, before the first test of the suite, so the program identity is in place before
    // either half speaks. The version packs one byte per part: 3, 5 and 6 give 0x030506.
    static void SetUpTestSuite() {
        ml_param p;
        param_initialise(&p);
        p.program_name = "blockpool";
        p.version = 3u << 16 | 5u << 8 | 6u;
        p.version_separator = '.';
        p.build_date = dt_now();
        param_apply(&p);
    }
};

// Port 0 lets the system pick a free port, which is read back for the client to dial. Connecting
// before accepting works on one thread because the kernel completes the connection into the listen
// backlog. A failed ASSERT returns from this function only, so the caller has to check both
// pointers.
void connect_pair(cs_t **client, cs_t **server) {
        ml_socket_t *l = nullptr;
        ASSERT_EQ(text_of(ml_socket_listen("127.0.0.1", 0, 4, ML_SOCKET_REUSEADDR, &l)), "");
        uint16_t port = 0;
        ASSERT_EQ(text_of(ml_socket_addr_port(ml_socket_get_local_addr(l), &port)), "");
        ASSERT_EQ(text_of(cs_connect("127.0.0.1", port, 5000, nullptr, nullptr, client)), "");
        ASSERT_EQ(text_of(cs_accept(l, 5000, nullptr, server)), "");
        // The accepted connection does not depend on the listener, which has served its one
        // client.
        ml_socket_close(l);
        // Bounds the reads on both sides, so a half that waits for a message that never comes ends
        // in an error instead of hanging the join in converse.
        cs_set_read_timeout(*client, 10000);
        cs_set_read_timeout(*server, 10000);
}

// Three virtual servers that differ mainly in their Security line; their IDs are the names
// converse selects by. Each argument is a colon-separated list of authority, certificate and key
// paths, pasted directly after the TLS method name.
std::string config_text(const std::string &tls_files, const std::string &elsewhere_files) {
    return "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\n"
           "ServerDir /srv/\nLogFile None\nPIDFile None\nUser *\nGroup *\n"
           "TimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\n-----(EndMasterServer)-----\n"
           "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP 127.0.0.0/8\n"
           "Domain None\nDomainAlias None\nCompression None\nUser *\nGroup *\n"
           "TimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
           "-----(EndDefaultSettings)-----\n"
           "-----(BeginVirtualServer)-----\nID sha\nDesc Password\n"
           "Security SHA256-AES256:secret, None\nBPRootDir /srv/sha/\n-----(EndVirtualServer)-----\n"
           "-----(BeginVirtualServer)-----\nID tls\nDesc Certificates\nSecurity TLS-SHA256-AES256:" +
           tls_files + "\nBPRootDir /srv/tls/\n-----(EndVirtualServer)-----\n"
           "-----(BeginVirtualServer)-----\nID elsewhere\nDesc Another name\n"
           "Security TLS-SHA256-AES256:" + elsewhere_files +
           "\nBPRootDir /srv/elsewhere/\n-----(EndVirtualServer)-----\n"
           "=====(EndBlockpoolServerConfigV1)=====\n";
}

// What each side saw. An empty client text means success; server stays -1 until Hello has
// returned, then holds 0 or the code of the first step that failed; probe is filled only after
// authentication succeeded.
struct Result {
    std::string client;
    int server = -1;
    std::string probe;
};

// Runs the conversation up to Authenticate and one probe transaction.
Result converse(bp_config_t *config, const char *vserver,
                const bp_credential_t *credential) {
    Result r;
    cs_t *c = nullptr, *s = nullptr;
    connect_pair(&c, &s);
    // connect_pair has already recorded the test failure; the default Result carries server -1.
    if (c == nullptr || s == nullptr) return r;
    // The thread captures locals by reference, so the join below must come before they go out of
    // scope. The two threads write different members of r, and r is read only after the join.
    std::thread server([&] {
        if (bp_trans_interactive_server(s, nullptr, "localhost") != 0) return;
        transact_t *t = tr_create(s);
        bp_config_vserver_t *selected = nullptr;
        r.server = bp_trans_hello_server(t, nullptr, 1);
        if (r.server == 0) r.server = bp_trans_select_server_server(t, nullptr, config, &selected);
        // Reached only if SelectServer returned 0, which is why selected can be dereferenced here.
        if (r.server == 0) r.server = bp_trans_authenticate_server(t, nullptr, selected->security_entries);
        // Plays the server for one plain transaction: reads the name on channel 0 and answers with
        // an empty reply, which is what the client's last wait needs. This proves that the
        // connection still carries data after authentication, over TLS too.
        if (r.server == 0 && tr_wait_eot(t) == nullptr) {
            char name[64];
            r.probe.assign(name, tr_read(t, 0, name, sizeof name));
            drop(tr_send_eot(t));
        }
        if (selected != nullptr) bp_config_vserver_release(config, selected);
        tr_destroy(t);
        cs_destroy(s);
    });
    // The greeting runs on the bare connection, before the transaction layer is created on it,
    // matching the order on the server thread. From here the first error is kept and the later
    // steps are skipped.
    ml_error_stack *e = bp_trans_bnip_greeting(c);
    transact_t *t = tr_create(c);
    std::string version, address;
    bp_server_features_t *features = nullptr;
    if (e == nullptr) e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
    if (e == nullptr) e = bp_trans_select_server_client(t, "127.0.0.1", vserver);
    if (e == nullptr) e = bp_trans_authenticate_client(t, nullptr, credential);
    if (e == nullptr) {
        drop(tr_write_string(t, 0, "SelectCompression"));
        drop(tr_send_eot(t));
        e = tr_wait_eot(t);
    }
    r.client = text_of(e);
    bp_server_features_destroy(features);
    tr_destroy(t);
    // Closing before the join matters when the client gave up early: a server still reading sees
    // the connection end and the thread can finish.
    cs_destroy(c);
    server.join();
    return r;
}

TEST_F(Loopback, PasswordAndTls) {
    std::string dir = bp_test::make_temp_dir("bp_loopback");
    ASSERT_TRUE(bp_test::make_certificates(dir));
    ml_secure_socket_initialise();
    bp_config_t *config = nullptr;
    std::string server_files = dir + "/ca.pem:" + dir + "/server.pem:" + dir + "/server.key";
    std::string elsewhere_files =
        dir + "/ca.pem:" + dir + "/elsewhere.pem:" + dir + "/elsewhere.key";
    ASSERT_EQ(text_of(bp_config_load_text("t.conf",
                                          config_text(server_files, elsewhere_files).c_str(), 0600,
                                          nullptr, &config)),
              "");
    bp_credential_t *password = nullptr, *wrong = nullptr, *tls = nullptr, *other_ca = nullptr;
    ASSERT_EQ(text_of(bp_credential_create("SHA256-AES256", "secret", &password)), "");
    // Differs from the configured password only in the case of its first letter.
    ASSERT_EQ(text_of(bp_credential_create("SHA256-AES256", "Secret", &wrong)), "");
    std::string client_files = dir + "/ca.pem:" + dir + "/client.pem:" + dir + "/client.key";
    ASSERT_EQ(text_of(bp_credential_create("TLS-SHA256-AES256", client_files.c_str(), &tls)), "");
    // Same client certificate and key as above with only the authority swapped, so the failure
    // comes from the client's check of the server.
    std::string foreign = dir + "/other-ca.pem:" + dir + "/client.pem:" + dir + "/client.key";
    ASSERT_EQ(text_of(bp_credential_create("TLS-SHA256-AES256", foreign.c_str(), &other_ca)), "");

    Result r = converse(config, "sha", password);
    EXPECT_EQ(r.client, "");
    EXPECT_EQ(r.server, 0);
    EXPECT_EQ(r.probe, "SelectCompression");

    r = converse(config, "sha", wrong);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.client.rfind("10027: Internal reference #3B8C2E19.", 0), 0u) << r.client;
    EXPECT_EQ(r.server, 2);

    r = converse(config, "tls", tls);
    EXPECT_EQ(r.client, "");
    EXPECT_EQ(r.server, 0);
    EXPECT_EQ(r.probe, "SelectCompression");

    // A server certificate from an authority the client does not trust.
    r = converse(config, "tls", other_ca);
    EXPECT_NE(r.client, "");
    EXPECT_EQ(r.server, 2);

    // A trusted certificate for a name other than the dialled 127.0.0.1: the
    // secure socket's name check refuses it.
    r = converse(config, "elsewhere", tls);
    EXPECT_EQ(r.client.rfind("50004: ", 0), 0u) << r.client;
    EXPECT_NE(r.client.find("Failed to connect the secure socket."), std::string::npos) << r.client;
    EXPECT_NE(r.client.find("Error securing socket:"), std::string::npos) << r.client;
    EXPECT_EQ(r.server, 2);

    // A password client at a TLS virtual server gives up before any proof.
    r = converse(config, "tls", password);
    EXPECT_EQ(r.client.rfind("10028: ", 0), 0u) << r.client;
    EXPECT_EQ(r.server, 2);

    // Every converse call has joined its server thread by now, so nothing still uses the
    // credentials or the configuration. They go before the secure socket library is shut down.
    for (bp_credential_t *c : {password, wrong, tls, other_ca}) bp_credential_destroy(c);
    bp_config_destroy(config);
    ml_secure_socket_finalise();
}

}  // namespace
