// The session's first transactions, client and server halves together over
// a real TCP connection on 127.0.0.1: greeting, Hello, SelectServer and
// Authenticate with a password method and with TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "common/network/clientsv.h"
#include "common/network/ml_secure_socket.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/param.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

using bp_test::text_of;

namespace {

// The identity is applied once for the suite, before a Hello can carry it.
class Loopback : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() {
        ml_param p;
        param_initialise(&p);
        p.program_name = "blockpool";
        // One byte each for minor and patch below the major number: 3.5.6 packs to 196608 + 1280 +
        // 6 = 197894.
        p.version = 3u << 16 | 5u << 8 | 6u;
        p.version_separator = '.';
        p.build_date = dt_now();
        param_apply(&p);
    }
};

// A TCP relay between the client and the server that keeps every byte
// each side sent, so the wire can be read by a decoder of its own.
struct Relay {
    // -1 means no socket, which is what finish() checks before closing.
    int listener = -1;
    uint16_t port = 0;
    uint16_t target = 0;
    // Both strings are filled on the relay's thread, so read them after finish() has joined it.
    std::string upstream;    // client to server
    std::string downstream;  // server to client
    std::thread thread;

    // Binds to port 0 on loopback, so the system picks a free port, and getsockname reads it back
    // for the client to dial. The thread starts last, when listener and target are settled. After
    // a true return finish() must be called, because destroying a joinable std::thread terminates
    // the program.
    bool start(uint16_t to) {
        target = to;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { run(); });
        return true;
    }

    void run() {
        pollfd l{listener, POLLIN, 0};
        // The wait is limited to five seconds so that a client that never dials cannot leave
        // finish() stuck in its join.
        if (poll(&l, 1, 5000) != 1) return;
        int front = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int back = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target);
        if (front >= 0 && back >= 0 &&
            connect(back, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            // Index 0 is the client's side and 1 the server's, so 1 - i below is the opposite
            // socket.
            pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
            bool open[2] = {true, true};
            char buffer[65536];
            // Runs until both sides have ended, or until ten seconds pass with nothing to read
            // from either.
            while ((open[0] || open[1]) && poll(p, 2, 10000) > 0) {
                for (int i = 0; i < 2; ++i) {
                    // Hang-up and error also lead to the read, whose result of 0 or less is what
                    // marks the side as ended.
                    if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                    ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                    int other = p[1 - i].fd;
                    if (n <= 0) {
                        open[i] = false;
                        // poll skips a negative descriptor. Left in place, the ended socket would
                        // be reported ready on every pass and the loop would spin.
                        p[i].fd = -1;
                        shutdown(other, SHUT_WR);
                        continue;
                    }
                    (i == 0 ? upstream : downstream).append(buffer, static_cast<size_t>(n));
                    // A write may take fewer bytes than offered: if 600 of 1000 go out, the next
                    // turn offers the remaining 400. The chunk is already recorded by then,
                    // whatever the write does.
                    for (ssize_t done = 0; done < n;) {
                        ssize_t w = write(other, buffer + done, static_cast<size_t>(n - done));
                        if (w <= 0) break;
                        done += w;
                    }
                }
            }
        }
        if (front >= 0) close(front);
        if (back >= 0) close(back);
    }

    // Joins before closing the listener, since run() polls and accepts on it. The two checks let
    // it be called after a failed start, and a second time without effect.
    void finish() {
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
        listener = -1;
    }
};

// Hands its results back through pointers because ASSERT needs a function returning void. A failed
// ASSERT leaves this function only, so the caller has to check both pointers for null.
void connect_pair(cs_t **client, cs_t **server, Relay *relay = nullptr) {
        ml_socket_t *l = nullptr;
        ASSERT_EQ(text_of(ml_socket_listen("127.0.0.1", 0, 4, ML_SOCKET_REUSEADDR, &l)), "");
        uint16_t port = 0;
        // The listener was opened on port 0, so the real port has to be asked for before anyone
        // can dial it.
        ASSERT_EQ(text_of(ml_socket_addr_port(ml_socket_get_local_addr(l), &port)), "");
        uint16_t dial = port;
        if (relay != nullptr) {
            ASSERT_TRUE(relay->start(port));
            dial = relay->port;
        }
        // Connecting before accepting works on one thread because the system completes the
        // connection into the listen queue. With a relay, the client reaches the relay's queue and
        // the relay's thread then dials the listener that cs_accept waits on.
        ASSERT_EQ(text_of(cs_connect("127.0.0.1", dial, 5000, nullptr, nullptr, client)), "");
        ASSERT_EQ(text_of(cs_accept(l, 5000, nullptr, server)), "");
        ml_socket_close(l);
        cs_set_read_timeout(*client, test_wait::kPeerLimitMs);
        cs_set_read_timeout(*server, test_wait::kPeerLimitMs);
}

// The default settings name no Security, so each virtual server states its own. "sha" takes the
// password "secret" or None; "tls" and "elsewhere" use the same method and differ in the
// certificate files passed in, given as authority, certificate and key joined by colons.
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

struct Result {
    // Error text of the client's half, "" when it got through.
    std::string client;
    // Result of the last server step that ran: 0 is success, and -1 means that Hello was never
    // reached.
    int server = -1;
    // Name of the transaction the server read after Authenticate; empty if it did not get that
    // far.
    std::string probe;
};

// Runs the conversation up to Authenticate and one probe transaction.
Result converse(bp_config_t *config, const char *vserver,
                const bp_credential_t *credential, Relay *relay = nullptr) {
    Result r;
    cs_t *c = nullptr, *s = nullptr;
    connect_pair(&c, &s, relay);
    if (c == nullptr || s == nullptr) return r;
    // The thread writes r and uses the caller's locals by reference, so r is read only after the
    // join below.
    std::thread server([&] {
        if (bp_trans_interactive_server(s, nullptr, "localhost") != 0) return;
        transact_t *t = tr_create(s);
        bp_config_vserver_t *selected = nullptr;
        // Each step runs only if the one before returned 0, so r.server keeps the code of the step
        // that failed, and selected is set by the time Authenticate reads its security entries.
        r.server = bp_trans_hello_server(t, nullptr, 1);
        if (r.server == 0) r.server = bp_trans_select_server_server(t, nullptr, config, &selected);
        if (r.server == 0) r.server = bp_trans_authenticate_server(t, nullptr, selected->security_entries);
        if (r.server == 0 && tr_wait_eot(t) == nullptr) {
            char name[64];
            // tr_read is evaluated before assign copies, so the buffer is already filled; its
            // result serves as the length.
            r.probe.assign(name, tr_read(t, 0, name, sizeof name));
            // This empty reply is what the client's last tr_wait_eot waits for.
            ml_error_stack_drop(tr_send_eot(t));
        }
        // Released whether or not Authenticate succeeded, since the selection happened before it.
        if (selected != nullptr) bp_config_vserver_release(config, selected);
        tr_destroy(t);
        cs_destroy(s);
    });
    // Pairs with bp_trans_interactive_server on the other thread; both run on the bare connection
    // before a transaction object exists.
    ml_error_stack *e = bp_trans_bnip_greeting(c);
    transact_t *t = tr_create(c);
    std::string version, address;
    bp_server_features_t *features = nullptr;
    if (e == nullptr) e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
    if (e == nullptr) e = bp_trans_select_server_client(t, "127.0.0.1", vserver);
    if (e == nullptr) e = bp_trans_authenticate_client(t, nullptr, credential);
    if (e == nullptr) {
        // Sent after Authenticate, so it shows that both halves agree on the protection they just
        // negotiated. Errors of the write and the send are dropped because the wait that follows
        // fails if the connection is broken.
        ml_error_stack_drop(tr_write_string(t, 0, "SelectCompression"));
        ml_error_stack_drop(tr_send_eot(t));
        e = tr_wait_eot(t);
    }
    r.client = text_of(e);
    bp_server_features_destroy(features);
    tr_destroy(t);
    // The client's end goes before the join: when the client gives up halfway, the server may
    // still be waiting for input, and the closed connection ends that wait without its full
    // time-out.
    cs_destroy(c);
    server.join();
    // Comes after both ends are destroyed, so the relay sees the two streams end and its
    // recordings are complete.
    if (relay != nullptr) relay->finish();
    return r;
}

TEST_F(Loopback, PasswordAndTls) {
    std::string dir = bp_test::make_temp_dir("bp_loopback");
    ASSERT_TRUE(bp_test::make_certificates(dir));
    // Done before the TLS files are loaded into the configuration and credentials; the matching
    // finalise comes after all of them are destroyed.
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
    // Differs from the right password only in the case of one letter.
    ASSERT_EQ(text_of(bp_credential_create("SHA256-AES256", "Secret", &wrong)), "");
    std::string client_files = dir + "/ca.pem:" + dir + "/client.pem:" + dir + "/client.key";
    ASSERT_EQ(text_of(bp_credential_create("TLS-SHA256-AES256", client_files.c_str(), &tls)), "");
    // Has the same client certificate and key as the good credential; only the authority that the
    // client checks the server against is different.
    std::string foreign = dir + "/other-ca.pem:" + dir + "/client.pem:" + dir + "/client.key";
    ASSERT_EQ(text_of(bp_credential_create("TLS-SHA256-AES256", foreign.c_str(), &other_ca)), "");

    Result r = converse(config, "sha", password);
    EXPECT_EQ(r.client, "");
    EXPECT_EQ(r.server, 0);
    EXPECT_EQ(r.probe, "SelectCompression");

    r = converse(config, "sha", wrong);
    // rfind with position 0 can match at the start only, so comparing with 0 tests for a prefix.
    EXPECT_EQ(r.client.rfind("10027: Internal reference #3B8C2E19.", 0), 0u) << r.client;
    EXPECT_EQ(r.server, 2);

    r = converse(config, "tls", tls);
    EXPECT_EQ(r.client, "");
    EXPECT_EQ(r.server, 0);
    EXPECT_EQ(r.probe, "SelectCompression");

    // A server certificate from an authority the client does not trust.
    r = converse(config, "tls", other_ca);
    // Only the presence of an error is checked here, not its text.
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

    // The wire of a password session, read by an independent decoder: the
    // text phase, Hello's parcels in clear, and after the proof nothing but
    // whole cipher blocks with no transaction name in them.
    Relay relay;
    r = converse(config, "sha", password, &relay);
    EXPECT_EQ(r.client, "");
    EXPECT_EQ(r.probe, "SelectCompression");
    std::string up = dir + "/up.bin", down = dir + "/down.bin";
    // Each temporary stream is closed at the end of its statement, so both files are complete on
    // disk before the decoder starts. Binary mode keeps the bytes as they were on the wire.
    std::ofstream(up, std::ios::binary) << relay.upstream;
    std::ofstream(down, std::ios::binary) << relay.downstream;
    // The variable must name the source tree, because the decoder script is run from there.
    const char *source = getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::string command = std::string("python3 ") + source +
                          "/blockpool/protocol/bp_session_wire_check.py " + up + " " + down;
    // The decoder's verdict is its exit status, 0 for a wire that passes; the command is printed
    // on failure so it can be run by hand.
    EXPECT_EQ(system(command.c_str()), 0) << command;

    for (bp_credential_t *c : {password, wrong, tls, other_ca}) bp_credential_destroy(c);
    bp_config_destroy(config);
    ml_secure_socket_finalise();
}

}  // namespace
