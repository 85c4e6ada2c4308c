// TLS connections on loopback: in-process pairs, and the real openssl
// s_server and s_client on the other end. Certificates (RSA 2048, one test
// CA, a CRL) are made by the test with the openssl command.
#include "common/network/ml_secure_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/network/ml_socket.h"
#include "common/network/net_wait.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

namespace {

// The time limit (µs) of a connect, read or handshake that should get through.
constexpr uint64_t kPatience = test_wait::kPeerLimitMs * 1000;

// A null stack, which stands for success, gives an empty text, so callers can pass a result
// without testing it first.
std::string text_of(ml_error_stack *e) { return e != nullptr ? ml_error_stack_text(e, 3) : ""; }

const char kMakeCertificates[] = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA
printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n' > san.ext
for n in server client revoked; do
  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n
  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile san.ext
done
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other
cat > ca.cnf <<'C'
[ ca ]
default_ca = CA_default
[ CA_default ]
dir = .
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
default_md = sha256
default_crl_days = 2
policy = policy_any
[ policy_any ]
commonName = supplied
C
: > index.txt
openssl ca -config ca.cnf -revoke revoked.pem -batch
openssl ca -config ca.cnf -gencrl -out crl.pem -batch
)";

// Set by SetUpTestSuite before the first test; path() and the child process of OpensslPeer depend
// on it.
std::string g_dir;

std::string path(const std::string &name) { return g_dir + "/" + name; }

// A file that does not exist yet gives an empty string, so wait_for() can poll an output file
// before the child has created it.
std::string slurp(const std::string &file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PEM credential over text, which must outlive it.
ml_secure_socket_pem_t pem_of(const char *name, const std::string &text) {
    // The record borrows the string's storage: changing or destroying the string changes what the
    // record shows. An empty string gives length 0 with a pointer that is not null, which differs
    // from passing no record at all.
    ml_secure_socket_pem_t pem;
    pem.name = name;
    pem.bytes = text.data();
    pem.length = text.size();
    return pem;
}

// Binding to port 0 lets the kernel choose the port, and getsockname() reads the choice back in
// network byte order. The socket is closed before returning because s_server has to bind the same
// port itself.
uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// An openssl command line running beside the test; its output goes to a
// file, its input comes from a file.
struct OpensslPeer {
    // Stays -1 when fork() fails. The destructor tests for a positive value because kill() with -1
    // would signal every process it may reach.
    pid_t pid = -1;
    // Holds both standard output and standard error of the command, so text searched for with
    // wait_for() may come from either.
    std::string out;

    // The serial number gives each peer its own pair of files: the first uses peer1.out and
    // peer1.out.in, the second peer2.out and peer2.out.in.
    OpensslPeer(const std::vector<std::string> &args, const std::string &input) {
        static int serial = 0;
        out = path("peer" + std::to_string(++serial) + ".out");
        std::string in = out + ".in";
        // The temporary stream is flushed and closed at the end of this statement, so the input is
        // complete on disk before the child opens it.
        std::ofstream(in) << input;
        pid = fork();
        if (pid == 0) {
            int i = open(in.c_str(), O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            // The arguments name certificates relative to the suite's directory, such as
            // server.pem. On failure _exit() leaves without running the test program's exit
            // handlers or flushing its copied buffers; 126 and 127 follow the shell's codes for a
            // command that could not be run or found.
            if (chdir(g_dir.c_str()) != 0) _exit(126);
            // The pointers refer to the strings in args, which stay alive in the child until
            // execvp() replaces it. The list must end with a null pointer.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>("openssl"));
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
    }
    // True once text appears in the output (false after the watchdog).
    bool wait_for(const std::string &text) {
        return test_wait::until([&] { return slurp(out).find(text) != std::string::npos; },
                                "the peer's output to show what it did");
    }
    // The exit status, killing the peer when it runs on past the watchdog.
    int finish() {
        // The result is the raw waitpid() status, not the exit code: a peer that exits with 1
        // gives 256. After a kill the result is -1. Either way the child has been reaped here, so
        // the destructor finds nothing left to end.
        int status = 0;
        if (test_wait::until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, "the peer to exit"))
            return status;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // With WNOHANG, waitpid() gives 0 while the child still runs, so a live child is killed and
    // then reaped. This covers tests that return early from a failed ASSERT before finish(). A
    // child already reaped gives -1 and is left alone.
    ~OpensslPeer() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Fixture whose certificates are made once for the whole suite and shared by the tests, which
// therefore must not alter those files. Its helpers record failures without stopping the test, so
// a null result can come back to the caller.
class SecureSocketTest : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() {
        g_dir = test_tmp::make_dir("ml_secure_socket_");
        ASSERT_FALSE(g_dir.empty());
        std::ofstream(path("make.sh")) << kMakeCertificates;
        // The script's output goes to make.log, which becomes the failure message when the command
        // returns anything but 0.
        std::string cmd = "cd " + g_dir + " && sh make.sh >make.log 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << slurp(path("make.log"));
    }
    static void TearDownTestSuite() { test_tmp::remove_tree(g_dir); }
    // The termination source is removed first, because one test installs a source whose pipe it
    // has closed by then, and the next test must not see it. Collected assertion messages then
    // become failures, so a test whose own checks pass still fails if the library asserted.
    void TearDown() override {
        net_set_termination_source(nullptr, nullptr);
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        test_capture::reports().clear();
        BankTest::TearDown();
    }

    // The name and key arguments are stems, but crl is a full file name: context("server",
    // nullptr, "crl.pem") uses server.pem, server.key and crl.pem. Without a key argument the key
    // has the certificate's stem. The caller destroys the context.
    ml_secure_socket_ctx_t *context(const char *name, const char *key = nullptr,
                                    const char *crl = nullptr) {
        std::string cert = path(std::string(name) + ".pem");
        std::string k = path(std::string(key != nullptr ? key : name) + ".key");
        std::string c = crl != nullptr ? path(crl) : "";
        ml_secure_socket_ctx_t *ctx = nullptr;
        ml_error_stack *e = ml_secure_socket_context_create(path("ca.pem").c_str(), cert.c_str(),
                                                            k.c_str(), crl ? c.c_str() : nullptr, &ctx);
        EXPECT_EQ(e, nullptr) << text_of(e);
        ml_error_stack_drop(e);
        return ctx;
    }

    // A listener on 127.0.0.1 with a free port.
    ml_socket_t *listener(uint16_t *port) {
        // Port 0 asks for a free port, and the number is read back from the bound local address.
        // When listening fails, *port is left as the caller set it.
        ml_socket_t *l = nullptr;
        ml_error_stack *e = ml_socket_listen("127.0.0.1", 0, 4, ML_SOCKET_REUSEADDR, &l);
        EXPECT_EQ(e, nullptr) << text_of(e);
        ml_error_stack_drop(e);
        if (l != nullptr) ml_error_stack_drop(ml_socket_addr_port(ml_socket_get_local_addr(l), port));
        return l;
    }

    // Makes the plain TCP connection alone; TLS starts when the test calls
    // ml_socket_secure_connect() on the result.
    ml_socket_t *connect_to(uint16_t port, uint32_t flags = 0) {
        ml_socket_t *s = nullptr;
        ml_error_stack *e = ml_socket_connect("127.0.0.1", port, flags, nullptr, kPatience, &s);
        EXPECT_EQ(e, nullptr) << text_of(e);
        ml_error_stack_drop(e);
        return s;
    }

    // Defined further down, after InProcessServer, which it needs as a complete type.
    void expect_revoked_client_refused(ml_secure_socket_ctx_t *server_ctx);
};

// Reads exactly n bytes (retrying "retry" results after a wait).
std::string read_exactly(ml_socket_t *s, size_t n) {
    // A time-out, an error or a close ends the loop early and gives a shorter string, so a
    // caller's comparison with the expected text fails instead of hanging.
    std::string got;
    char buf[256];
    while (got.size() < n) {
        bool available = false;
        // The limit applies to each wait, not to the whole read, so bytes that trickle in can
        // extend the total time.
        ml_error_stack *e = ml_socket_wait_readable(s, kPatience, &available);
        if (e != nullptr || !available) {
            ml_error_stack_drop(e);
            break;
        }
        // Asking for no more than what is missing keeps later bytes unread. With n = 10 and a
        // 100-byte answer, 90 bytes remain for the caller's next read.
        ssize_t r = ml_socket_read(s, buf, std::min(sizeof buf, n - got.size()));
        // A readable descriptor can still give "retry": the bytes that arrived may be a TLS
        // message without application data, or part of a record.
        if (r == -2) continue;
        if (r <= 0) break;
        got.append(buf, size_t(r));
    }
    return got;
}

// The server end of an in-process pair: accepts one connection, runs the
// handshake and, when it succeeds, answers "hello" with 100 bytes in one
// write, then waits for the client to close.
struct InProcessServer {
    // The listener and the context are borrowed and must stay valid until join() returns.
    ml_socket_t *listener;
    ml_secure_socket_ctx_t *ctx;
    // Written by the thread without a lock, so it may be read only after join(), which orders the
    // two accesses.
    ml_error_stack *error = nullptr;
    // Must be joined before the object is destroyed, since destroying a joinable std::thread calls
    // std::terminate(). The thread also holds this, so the object must not move while it runs.
    std::thread thread;

    InProcessServer(ml_socket_t *l, ml_secure_socket_ctx_t *c) : listener(l), ctx(c) {
        thread = std::thread([this] {
            ml_socket_t *s = nullptr;
            error = ml_socket_accept(listener, 0, &s);
            if (error == nullptr) error = ml_socket_secure_accept(s, ctx, kPatience);
            // A client that closes without sending gives a short read, so the answer is skipped
            // and the thread goes straight to closing its socket.
            if (error == nullptr && read_exactly(s, 5) == "hello") {
                std::string answer(100, 'a');
                ml_socket_write(s, answer.data(), ssize_t(answer.size()));
                char b;
                bool available = false;
                // Keeps this end open until the client closes or sends something, so that the
                // client's checks on the unread part of the answer do not run against a closing
                // connection.
                ml_error_stack_drop(ml_socket_wait_readable(s, kPatience, &available));
                ml_socket_read(s, &b, 1);
            }
            // The socket is still null when the accept itself failed.
            if (s != nullptr) ml_socket_close(s);
        });
    }
    // Hands the stack to the caller, who drops it; null means that both the accept and the
    // handshake passed.
    ml_error_stack *join() {
        thread.join();
        return error;
    }
};

// The "client" certificate's handshake with a server on server_ctx passes;
// the "revoked" one's is refused by the server's CRL. TLS 1.3 ends the
// client's handshake before the server has checked the client's
// certificate: the refusal shows on the server.
void SecureSocketTest::expect_revoked_client_refused(ml_secure_socket_ctx_t *server_ctx) {
    for (const char *client : {"client", "revoked"}) {
        SCOPED_TRACE(client);
        // This context has no CRL: the revocation check under test belongs to server_ctx alone.
        ml_secure_socket_ctx_t *client_ctx = context(client);
        uint16_t port = 0;
        ml_socket_t *l = listener(&port);
        InProcessServer server(l, server_ctx);
        ml_socket_t *c = connect_to(port);
        ml_error_stack_drop(ml_socket_secure_connect(c, client_ctx, "127.0.0.1", kPatience));
        // A revoked client may get here too, as its own side can count as secure before the server
        // refuses it. The result of the write is therefore not checked.
        if (ml_socket_is_secure(c)) ml_socket_write(c, "hello", 5);
        // Closing has to come before the join: the server's thread waits for this close after its
        // answer and would otherwise sit until its time limit.
        ml_socket_close(c);
        ml_error_stack *e = server.join();
        if (strcmp(client, "client") == 0) {
            EXPECT_EQ(e, nullptr) << text_of(e);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_CERTIFICATE) << text_of(e);
        }
        ml_error_stack_drop(e);
        ml_socket_close(l);
        ml_secure_socket_context_destroy(client_ctx);
    }
}

TEST_F(SecureSocketTest, GoodChainInProcessNonBlockingClient) {
    // With the default action a SIGPIPE would kill the test process, so a write that raised the
    // signal could not go unnoticed.
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ml_secure_socket_ctx_t *server_ctx = context("server");
    ml_secure_socket_ctx_t *client_ctx = context("client");
    uint16_t port = 0;
    ml_socket_t *l = listener(&port);
    InProcessServer server(l, server_ctx);
    // The non-blocking descriptor makes the handshake meet "retry" results and wait for the peer
    // between its steps.
    ml_socket_t *c = connect_to(port, ML_SOCKET_NONBLOCKING);
    ASSERT_NE(c, nullptr);
    ml_error_stack *e = ml_socket_secure_connect(c, client_ctx, "127.0.0.1", kPatience);
    EXPECT_EQ(e, nullptr) << text_of(e);
    ml_error_stack_drop(e);
    ASSERT_TRUE(ml_socket_is_secure(c));
    EXPECT_STREQ(ml_secure_socket_protocol(c->secure), "TLSv1.3");

    // Nothing arrived yet: a retry, not an error.
    char buf[100];
    EXPECT_EQ(ml_socket_read(c, buf, 10), -2);
    EXPECT_EQ(ml_socket_write(c, "hello", 5), 5);
    // The answer comes in one record; after a short read the rest waits
    // inside TLS and the socket is readable without any new bytes.
    EXPECT_EQ(read_exactly(c, 10), std::string(10, 'a'));
    bool available = false;
    // A limit of 0 leaves no time for new bytes to arrive. The answer must come from the 90 bytes
    // already decrypted, 100 sent less 10 read.
    ASSERT_EQ(ml_socket_wait_readable(c, 0, &available), nullptr);
    EXPECT_TRUE(available);
    EXPECT_EQ(ml_socket_read(c, buf, 90), 90);

    ml_socket_close(c);
    e = server.join();
    EXPECT_EQ(e, nullptr) << text_of(e);
    ml_error_stack_drop(e);
    ml_socket_close(l);
    ml_secure_socket_context_destroy(server_ctx);
    ml_secure_socket_context_destroy(client_ctx);
}

TEST_F(SecureSocketTest, WritesToAClosedPeerFailWithoutSignal) {
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ml_secure_socket_ctx_t *server_ctx = context("server");
    ml_secure_socket_ctx_t *client_ctx = context("client");
    uint16_t port = 0;
    ml_socket_t *l = listener(&port);
    ml_socket_t *c = connect_to(port);
    ml_socket_t *s = nullptr;
    ASSERT_EQ(ml_socket_accept(l, 0, &s), nullptr);
    // Each side of a handshake needs the other's messages, so the accepting side runs in a thread
    // of its own while this one connects.
    std::thread t([&] { ml_error_stack_drop(ml_socket_secure_accept(s, server_ctx, kPatience)); });
    ml_error_stack_drop(ml_socket_secure_connect(c, client_ctx, nullptr, kPatience));
    t.join();
    ml_socket_close(s);  // the peer goes away (after its close_notify)
    char buf[4096] = {};
    // Keeps the last result of the polling below. A "retry" of -2 would end that loop as well, so
    // the check after it insists on -1, the value for an error.
    ssize_t r = 0;
    // Writes go on being taken until the peer's end is seen.
    test_wait::until([&] { return (r = ml_socket_write(c, buf, sizeof buf)) < 0; }, "a write to fail");
    EXPECT_EQ(r, -1);
    ml_socket_close(c);
    ml_socket_close(l);
    ml_secure_socket_context_destroy(server_ctx);
    ml_secure_socket_context_destroy(client_ctx);
}

TEST_F(SecureSocketTest, ClientAgainstOpensslServer) {
    ml_secure_socket_ctx_t *ctx = context("client");
    struct Case {
        std::vector<std::string> extra;
        const char *host;
        bool ok;
    };
    // The first three cases pass: two hosts named in the server's certificate, and no host check.
    // The fourth name is not in the certificate. The last limits the peer to TLS 1.1, with its
    // security level lowered so that it can offer that version, and expects this side to refuse
    // it.
    const Case cases[] = {
        {{}, "127.0.0.1", true},
        {{}, "localhost", true},
        {{}, nullptr, true},
        {{}, "wrong.example", false},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "127.0.0.1", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.host ? k.host : "(no host check)");
        uint16_t port = free_port();
        // -Verify makes the server demand a client certificate, -rev makes it send back each line
        // reversed, and -naccept 1 makes it exit after one connection, which finish() waits for.
        std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", "server.pem", "-key", "server.key",
                                         "-CAfile", "ca.pem", "-Verify", "1", "-rev",
                                         "-naccept", "1"};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        OpensslPeer peer(args, "");
        // The server prints ACCEPT once it listens; connecting earlier would be refused.
        ASSERT_TRUE(peer.wait_for("ACCEPT")) << slurp(peer.out);
        ml_socket_t *c = connect_to(port);
        ASSERT_NE(c, nullptr);
        ml_error_stack *e = ml_socket_secure_connect(c, ctx, k.host, kPatience);
        if (k.ok) {
            EXPECT_EQ(e, nullptr) << text_of(e);
            // The newline is needed because the server answers by whole lines; "abc" comes back as
            // "cba".
            EXPECT_EQ(ml_socket_write(c, "abc\n", 4), 4);
            EXPECT_EQ(read_exactly(c, 3), "cba");
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_NE(text_of(e).find("Failed to connect the secure socket."), std::string::npos)
                << text_of(e);
            // A case without extra options fails on the host name, which counts as a refused
            // certificate. The protocol mismatch fails before that and has the general network
            // code.
            if (k.extra.empty()) {
                EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_CERTIFICATE) << text_of(e);
            } else {
                EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK) << text_of(e);
            }
            // A failed handshake leaves the descriptor as a plain socket, which the test still has
            // to close.
            EXPECT_FALSE(ml_socket_is_secure(c));
        }
        ml_error_stack_drop(e);
        ml_socket_close(c);
        peer.finish();
    }
    ml_secure_socket_context_destroy(ctx);
}

TEST_F(SecureSocketTest, ServerAgainstOpensslClient) {
    ml_secure_socket_ctx_t *ctx = context("server");
    struct Case {
        std::vector<std::string> extra;
        bool ok;
    };
    // A client without a certificate and one limited to TLS 1.1 are both expected to give the
    // network code, unlike a revoked certificate, which has a code of its own.
    const Case cases[] = {
        {{"-cert", "client.pem", "-key", "client.key"}, true},
        {{}, false},  // no client certificate
        {{"-cert", "client.pem", "-key", "client.key", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         false},
    };
    for (const Case &k : cases) {
        uint16_t port = 0;
        ml_socket_t *l = listener(&port);
        ASSERT_NE(l, nullptr);
        // -quiet also keeps s_client running after the end of its input; without it the client
        // could leave after "ping" and miss the "pong".
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                         "-CAfile", "ca.pem", "-quiet"};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        // The listener is already open, so a connection made before the accept below waits in its
        // queue and no start-up check is needed.
        OpensslPeer peer(args, "ping\n");
        ml_socket_t *s = nullptr;
        ASSERT_EQ(ml_socket_accept(l, 0, &s), nullptr);
        ml_error_stack *e = ml_socket_secure_accept(s, ctx, kPatience);
        if (k.ok) {
            EXPECT_EQ(e, nullptr) << text_of(e);
            EXPECT_EQ(read_exactly(s, 5), "ping\n");
            EXPECT_EQ(ml_socket_write(s, "pong\n", 5), 5);
            EXPECT_EQ(ml_socket_unsecure(s), nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK) << text_of(e);
            EXPECT_NE(text_of(e).find("Failed to accept the secure socket."), std::string::npos)
                << text_of(e);
        }
        ml_error_stack_drop(e);
        ml_socket_close(s);
        // The output file is searched after the peer has ended, when everything it printed has
        // been written.
        peer.finish();
        if (k.ok) {
            EXPECT_NE(slurp(peer.out).find("pong"), std::string::npos) << slurp(peer.out);
        }
        ml_socket_close(l);
    }
    ml_secure_socket_context_destroy(ctx);
}

TEST_F(SecureSocketTest, ContextRefusesBadCredentials) {
    struct Case {
        std::string cert, key, crl, message;
    };
    // In order: a key file that is absent, a CRL file that is absent, a readable key that belongs
    // to another certificate, and a key file given in place of a certificate.
    const Case cases[] = {
        {"server.pem", "missing.key", "", "Error reading security credential " + path("missing.key") + "."},
        {"server.pem", "server.key", "missing.crl", "Error reading security credential " + path("missing.crl") + "."},
        {"server.pem", "other.key", "", "Private key does not match the certificate public key."},
        {"server.key", "server.key", "", "Error reading security credential " + path("server.key") + "."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        ml_secure_socket_ctx_t *ctx = nullptr;
        // A named string keeps the pointer valid during the call. An empty crl field would turn
        // into the directory's own path, so the call passes NULL for it.
        std::string crl = path(k.crl);
        ml_error_stack *e = ml_secure_socket_context_create(
            path("ca.pem").c_str(), path(k.cert).c_str(), path(k.key).c_str(),
            k.crl.empty() ? nullptr : crl.c_str(), &ctx);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK);
        // The message is the oldest entry; OpenSSL's reason may sit on top.
        std::string all = ml_error_stack_text(e, 2);
        EXPECT_EQ(all.substr(0, k.message.size()), k.message) << all;
        ml_error_stack_drop(e);
    }
}

// A context made from the files' contents works as the file-made one: the
// texts are wiped before the handshakes, the CRL in memory refuses the
// revoked client, and the CA text may hold several certificates.
TEST_F(SecureSocketTest, ContextFromPemTextsInMemory) {
    std::string cert_text = slurp(path("server.pem")), key_text = slurp(path("server.key")),
                crl_text = slurp(path("crl.pem"));
    // The unrelated certificate comes first and the real CA second. Reading just the first entry
    // would leave the "client" certificate without a known issuer, and its handshake would fail.
    const std::string bundle = slurp(path("other.pem")) + slurp(path("ca.pem"));
    ml_secure_socket_pem_t ca = pem_of("bundle", bundle), cert = pem_of("server.pem", cert_text),
                           key = pem_of("server.key", key_text), crl = pem_of("crl.pem", crl_text);
    ml_secure_socket_ctx_t *server_ctx = nullptr;
    ml_error_stack *e = ml_secure_socket_context_create_pem(&ca, &cert, &key, &crl, &server_ctx);
    ASSERT_EQ(e, nullptr) << text_of(e);
    // Assigning the same size overwrites the characters in place, so the PEM records still point
    // at these bytes. A context that had kept a pointer instead of parsing the text would now find
    // zeros.
    for (std::string *t : {&cert_text, &key_text, &crl_text}) t->assign(t->size(), '\0');
    expect_revoked_client_refused(server_ctx);
    ml_secure_socket_context_destroy(server_ctx);
}

TEST_F(SecureSocketTest, ContextFromPemTextsRefusesBadTexts) {
    struct Case {
        std::string ca, cert, key, crl, message;
    };
    const std::string ca = slurp(path("ca.pem")), cert = slurp(path("server.pem")), key = slurp(path("server.key"));
    // The credentials are named by role here, so the messages end in ca, cert or key. An empty key
    // or CA is passed as a text of length 0 and must be refused, whereas an empty crl field means
    // no CRL. A malformed CRL has a message of its own, without the credential's name.
    const Case cases[] = {
        {ca, cert, slurp(path("other.key")), "", "Private key does not match the certificate public key."},
        {ca, key, key, "", "Error reading security credential cert."},
        {ca, cert, cert, "", "Error reading security credential key."},
        {ca, cert, "", "", "Error reading security credential key."},
        {"", cert, key, "", "Error reading security credential ca."},
        {"not a certificate", cert, key, "", "Error reading security credential ca."},
        {ca, cert, key, "not a list", "Error retrieving secure socket resource X509_CRL."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        ml_secure_socket_pem_t a = pem_of("ca", k.ca), b = pem_of("cert", k.cert), c = pem_of("key", k.key),
                               d = pem_of("crl", k.crl);
        ml_secure_socket_ctx_t *ctx = nullptr;
        ml_error_stack *e = ml_secure_socket_context_create_pem(&a, &b, &c, k.crl.empty() ? nullptr : &d, &ctx);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK);
        std::string all = ml_error_stack_text(e, 2);
        EXPECT_EQ(all.substr(0, k.message.size()), k.message) << all;
        ml_error_stack_drop(e);
    }
}

TEST_F(SecureSocketTest, RevokedClientIsRefusedByTheCrl) {
    // The null key argument keeps server.key; the CRL is what sets this context apart from the
    // plain server one.
    ml_secure_socket_ctx_t *server_ctx = context("server", nullptr, "crl.pem");
    expect_revoked_client_refused(server_ctx);
    ml_secure_socket_context_destroy(server_ctx);
}

// Counts user and system time of the calling thread alone, so other threads cannot distort the
// figure. For example, 1 s and 250000 µs give 1.25.
double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A listener that never answers: the handshake waits in poll, not in a
// loop, and ends at the caller's time-out.
TEST_F(SecureSocketTest, SilentPeerEndsAtTheTimeOutNearIdle) {
    ml_secure_socket_ctx_t *ctx = context("client");
    uint16_t port = 0;
    // Nobody accepts on this listener. The kernel still completes the TCP connection from the
    // queue, so connect_to() passes and the handshake then waits for bytes that do not come.
    ml_socket_t *l = listener(&port);
    for (uint32_t flags : {0u, uint32_t(ML_SOCKET_NONBLOCKING)}) {
        ml_socket_t *c = connect_to(port, flags);
        double cpu = thread_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        ml_error_stack *e = ml_socket_secure_connect(c, ctx, nullptr, 400000);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = thread_cpu_seconds() - cpu;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK);
        EXPECT_NE(text_of(e).find("Timed out"), std::string::npos) << text_of(e);
        // The limit is 400000 µs, or 0.4 s; the bound sits slightly below it to allow for clock
        // rounding. The CPU bound is a quarter of the elapsed time, about 0.1 s here, which a loop
        // that kept retrying would exceed.
        EXPECT_GE(wall, 0.39);
        EXPECT_LT(cpu, wall / 4) << "the handshake spun";
        ml_error_stack_drop(e);
        ml_socket_close(c);
    }
    ml_socket_close(l);
    ml_secure_socket_context_destroy(ctx);
}

// Atomic because the helper thread sets it while the handshake's thread reads it.
std::atomic<bool> g_terminate{false};
int g_pipe[2] = {-1, -1};

// Creates a new error stack on each call once termination is requested, and gives null before
// that.
ml_error_stack *test_termination() {
    return g_terminate ? ml_error_stack_create(ML_ERROR_TERMINATED, "Soft terminating, operation cancelled.")
                       : nullptr;
}
// The read end of the pipe becomes readable when the helper writes its byte, which can wake a wait
// that polls it.
int test_termination_fd() { return g_pipe[0]; }

TEST_F(SecureSocketTest, TerminationMidHandshakeGivesTheTerminationError) {
    ASSERT_EQ(pipe(g_pipe), 0);
    // Cleared here because the flag outlives the test and would end the first handshake at once if
    // the test ran again in the same process.
    g_terminate = false;
    net_set_termination_source(test_termination, test_termination_fd);
    ml_secure_socket_ctx_t *ctx = context("client");
    uint16_t port = 0;
    ml_socket_t *l = listener(&port);
    ml_socket_t *c = connect_to(port);
    // The delay gives the handshake time to reach its wait. The flag is set before the byte is
    // written, so a wait woken by the pipe already finds termination requested.
    std::thread t([] {
        usleep(200000);
        g_terminate = true;
        if (write(g_pipe[1], "t", 1) != 1) abort();
    });
    auto t0 = std::chrono::steady_clock::now();
    ml_error_stack *e = ml_socket_secure_connect(c, ctx, nullptr, 0);  // no time limit
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.join();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_TERMINATED);
    EXPECT_FALSE(ml_socket_is_secure(c));
    // The handshake polls in slices of up to 10 s, so ending within 5 s shows that the pipe woke
    // it rather than the end of a slice.
    EXPECT_LT(wall, 5.0);
    ml_error_stack_drop(e);
    // Once requested, no handshake starts.
    e = ml_socket_secure_connect(c, ctx, nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_TERMINATED);
    ml_error_stack_drop(e);
    ml_socket_close(c);
    ml_socket_close(l);
    ml_secure_socket_context_destroy(ctx);
    close(g_pipe[0]);
    close(g_pipe[1]);
}

}  // namespace

namespace {

// The process's own termination: a SIGINT caught by the runtime's signal
// thread ends a handshake that waits without a time limit.
TEST_F(SecureSocketTest, SignalledTerminationEndsTheHandshake) {
    // The "fast" style forks at the EXPECT_EXIT statement, so the child inherits the context and
    // the connected socket made above instead of running the test again from its start.
    GTEST_FLAG_SET(death_test_style, "fast");
    ml_secure_socket_ctx_t *ctx = context("client");
    uint16_t port = 0;
    ml_socket_t *l = listener(&port);
    ml_socket_t *c = connect_to(port);
    // The signal thread is started in the forked child, which leaves the test process's signal
    // handling alone. Exit code 0 needs both the termination error and the runtime's own record of
    // the request; a SIGINT that nothing caught would kill the child and fail the check as well.
    EXPECT_EXIT(
        {
            ms_start_signal_thread();
            std::thread t([] {
                usleep(200000);
                kill(getpid(), SIGINT);
            });
            ml_error_stack *e = ml_socket_secure_connect(c, ctx, nullptr, 0);
            t.join();
            int code = e != nullptr ? ml_error_stack_code(e) : 0;
            _exit(code == ML_ERROR_TERMINATED && ms_soft_termination_requested() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ml_socket_close(c);
    ml_socket_close(l);
    ml_secure_socket_context_destroy(ctx);
}

}  // namespace

namespace {

// A peer that hangs up during the handshake gives an error, never a
// secure socket over a connection that was not secured.
TEST_F(SecureSocketTest, PeerClosingMidHandshakeIsAnError) {
    ml_secure_socket_ctx_t *ctx = context("client");
    uint16_t port = 0;
    ml_socket_t *l = listener(&port);
    ml_socket_t *c = connect_to(port);
    ml_socket_t *s = nullptr;
    ASSERT_EQ(ml_socket_accept(l, 0, &s), nullptr);
    // Closed before the client starts its handshake, so no TLS answer can reach it. The end of the
    // connection has to be reported as a network error, and the socket must not count as secure.
    ml_socket_close(s);
    ml_error_stack *e = ml_socket_secure_connect(c, ctx, nullptr, kPatience);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK);
    EXPECT_NE(text_of(e).find("Failed to connect the secure socket."), std::string::npos) << text_of(e);
    EXPECT_FALSE(ml_socket_is_secure(c));
    ml_error_stack_drop(e);
    ml_socket_close(c);
    ml_socket_close(l);
    ml_secure_socket_context_destroy(ctx);
}

}  // namespace
