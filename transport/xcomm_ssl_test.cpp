// TLS over the transport: this library on both sides, and against the real
// `openssl s_server` and `openssl s_client`, with certificates made by the
// `openssl` command for each run (good chain, other CA, revoked by CRL, wrong
// host, TLS 1.1 only). TLS runs on 127.0.0.2: connections on 127.0.0.1 are
// never upgraded.
#include "transport/xcomm_ssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"
#include "transport/xcomm_testlib.h"

using namespace xtest;

namespace {

std::string g_dir;

std::string d(const char *sub) { return g_dir + "/" + sub; }

int sh(const std::string &cmd) { return system(("bash -c '" + cmd + "' >/dev/null 2>&1").c_str()); }

const char *kMakeCerts = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key"; }
ca() { key $1; openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj "/CN=$1"; }
leaf() { key $1; openssl req -new -key $1.key -out $1.csr -subj "/CN=$1";
  printf "subjectAltName=%s\n" "$3" > $1.ext;
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 2 -extfile $1.ext; }
ca ca; ca ca2
leaf srv ca IP:127.0.0.2; leaf cli ca DNS:client; leaf revoked ca IP:127.0.0.2
leaf otherhost ca IP:127.0.0.3; leaf foreign ca2 IP:127.0.0.2
printf "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=2\n" > ca.cnf
: > index.txt; echo 01 > crlnumber
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke revoked.pem
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem
dir() { mkdir -p $1; cp $2.pem $1/cacert.pem; cp $3.pem $1/cert.pem; [ -z "$4" ] && cp $3.key $1/key.pem; true; }
dir srv_good ca srv; dir srv_revoked ca revoked; dir srv_otherhost ca otherhost
dir cli_good ca cli; dir cli_otherca ca2 cli; dir cli_crl ca cli; cp crl.pem cli_crl/crl.pem
dir cli_nokey ca cli nokey
)";

// An echo server on 127.0.0.2 with the good server credentials and a
// client connected to it over TLS with the host name checked.
void connect_good(EchoServer &srv, Client &cli) {
    ASSERT_EQ(srv.start("127.0.0.2", 4, 64, d("srv_good").c_str(), false), 0);
    ASSERT_EQ(cli.open(std::to_string(srv.port) + "@127.0.0.2", 64, d("cli_good").c_str(), true), 0);
}

class XcommTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_dir = test_tmp::make_dir("xcomm_tls_", sizeof "/s_client.sock");
        ASSERT_FALSE(g_dir.empty());
        std::ofstream(g_dir + "/make.sh") << kMakeCerts;
        ASSERT_EQ(system(("bash " + g_dir + "/make.sh " + g_dir + " >/dev/null 2>&1").c_str()), 0);
        signal(SIGPIPE, SIG_DFL);  // a stray SIGPIPE would end the test run
    }
    static void TearDownTestSuite() { sh("rm -rf " + g_dir); }
};

TEST_F(XcommTls, ThisLibraryOnBothSides) {
    struct Case {
        const char *what;
        const char *cli_dir;
        const char *srv_dir;
        bool host_check;
        int rc;
    } cases[] = {
        {"good chain", "cli_good", "srv_good", true, 0},
        {"client trusts another CA", "cli_otherca", "srv_good", true, XCOMM_ERR_AUTH},
        {"server certificate revoked", "cli_crl", "srv_revoked", true, XCOMM_ERR_AUTH},
        {"CRL present, certificate good", "cli_crl", "srv_good", true, 0},
        {"certificate names another host", "cli_good", "srv_otherhost", true, XCOMM_ERR_AUTH},
        {"host check switched off", "cli_good", "srv_otherhost", false, 0},
        {"client key missing", "cli_nokey", "srv_good", true, XCOMM_ERR_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EchoServer srv;
        ASSERT_EQ(srv.start("127.0.0.2", 4, 64, d(c.srv_dir).c_str(), false), 0);
        Client cli;
        int rc = cli.open(std::to_string(srv.port) + "@127.0.0.2", 64, d(c.cli_dir).c_str(), true,
                          c.host_check);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_NE(cli.endp.fds[0].ssl, nullptr);
            std::string big(300000, 'q'), out;
            big[7] = 'x';
            xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, big, 5);
            ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0);
            xcomm_msg_t *m = req;
            ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, nullptr, 1), 0);
            EXPECT_EQ(msg_bytes(req->rsp), std::string(big.rbegin(), big.rend()));
            xcomm_release_msg(req->rsp);
            xcomm_release_msg(req);
        }
        cli.close();
        srv.shutdown();
    }
}

// Records of many messages gathered while the socket takes little at a
// time (a tiny send buffer): every byte still arrives, in order, replies
// match, and an unacknowledged message queued last goes out while the client
// waits.
TEST_F(XcommTls, GatheredRecordsThroughAFullSocket) {
    EchoServer srv;
    Client cli;
    ASSERT_NO_FATAL_FAILURE(connect_good(srv, cli));
    ASSERT_NE(cli.endp.fds[0].ssl, nullptr);
    int small = 4096;
    ASSERT_EQ(setsockopt(cli.endp.fds[0].sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const size_t sizes[] = {1, 5, 16384, 16385, 70000, 300000, 1u << 20, 2u << 20};
    std::vector<xcomm_msg_t *> reqs;
    std::vector<std::string> sent;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        std::string data(sizes[i], '\0');
        for (size_t j = 0; j < data.size(); j++) data[j] = char('a' + (j * 7 + i) % 26);
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, data, 9);
        ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0) << i;
        reqs.push_back(req);
        sent.push_back(data);
    }
    xcomm_msg_t *ow = make_msg(XCOMM_MSG_NOACK, "last one-way", 9);
    ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, ow, 0), 0);
    for (size_t i = 0; i < reqs.size(); i++) {
        xcomm_msg_t *m = reqs[i];
        timeval limit{time_t(test_wait::kPeerLimitMs / 1000), 0};  // bytes left behind would stall the exchange
        ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &limit, 1), 0) << i;
        ASSERT_NE(reqs[i]->rsp, nullptr) << i;
        EXPECT_TRUE(msg_bytes(reqs[i]->rsp) == std::string(sent[i].rbegin(), sent[i].rend())) << i;
        xcomm_release_msg(reqs[i]->rsp);
        xcomm_release_msg(reqs[i]);
    }
    auto t0 = std::chrono::steady_clock::now();
    while (srv.got().empty() && std::chrono::steady_clock::now() - t0 < test_wait::kWatchdog) {
        timeval tv{0, 10000};
        xcomm_select(&cli.ctx, &cli.endp, &tv);
    }
    EXPECT_EQ(srv.got(), std::vector<std::string>{"last one-way"});
    EXPECT_TRUE(srv.errs().empty());
    xcomm_release_msg(ow);
    cli.close();
    srv.shutdown();
}

// ---- connections whose socket is driven by an I/O stage ----

// Sets the stage mode for one scope and puts the default back.
struct StageMode {
    explicit StageMode(int mode) { xcomm_ssl_set_io_stage(mode); }
    ~StageMode() { xcomm_ssl_set_io_stage(0); }
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = 2654435761u * uint32_t(seed + 1);
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 23);
    }
    return s;
}

// Stops an echo server's thread without closing its connections: from then
// on nobody reads or answers on the server side.
void stall(EchoServer &srv) {
    srv.stop = true;
    srv.th.join();
    srv.running = false;
}

// The server's end of its one accepted connection.
xcomm_fd_t *accepted(EchoServer &srv) {
    for (int i = 1; i < srv.endp.n_fds; i++)
        if (srv.endp.fds[i].state & XCOMM_FD_ACTIVE) return &srv.endp.fds[i];
    return nullptr;
}

// One round trip, so that both ends have finished the handshake.
void round_trip(Client &cli) {
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, "ping", 1);
    ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0);
    xcomm_msg_t *m = req;
    timeval limit{time_t(test_wait::kPeerLimitMs / 1000), 0};
    ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &limit, 1), 0);
    EXPECT_EQ(msg_bytes(req->rsp), "gnip");
    xcomm_release_msg(req->rsp);
    xcomm_release_msg(req);
}

// Runs body with the I/O stage and without it, each time against a fresh
// echo server and a checked TLS client connected to it.
template <typename Body>
void each_stage_mode(Body body) {
    for (int mode : {1, -1}) {
        SCOPED_TRACE(mode > 0 ? "I/O stage" : "socket");
        StageMode sm(mode);
        EchoServer srv;
        Client cli;
        ASSERT_NO_FATAL_FAILURE(connect_good(srv, cli));
        body(mode, srv, cli);
    }
}

// Many requests in flight at once (the rings wrap many times), sizes around
// a record and around the rings' room, and a stream of one-way messages:
// every byte comes back in order, with the stage and without it.
TEST_F(XcommTls, LargeTransfersWithAndWithoutStage) {
    each_stage_mode([&](int mode, EchoServer &srv, Client &cli) {
        EXPECT_EQ(xcomm_ssl_staged(&cli.endp.fds[0]), mode > 0);
        const size_t sizes[] = {1, 16383, 16385, 524287, 524288, 524289, (4u << 20) + 7, 999};
        std::vector<xcomm_msg_t *> reqs;
        std::vector<std::string> sent;
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            sent.push_back(pattern(sizes[i], int(i)));
            reqs.push_back(make_msg(XCOMM_MSG_REQ, sent.back(), i));
            ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, reqs.back(), 0), 0) << i;
        }
        for (size_t i = 0; i < reqs.size(); i++) {
            xcomm_msg_t *m = reqs[i];
            timeval limit{time_t(test_wait::kPeerLimitMs / 1000), 0};
            ASSERT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &limit, 1), 0) << i;
            ASSERT_NE(reqs[i]->rsp, nullptr) << i;
            EXPECT_TRUE(msg_bytes(reqs[i]->rsp) == std::string(sent[i].rbegin(), sent[i].rend())) << i;
            xcomm_release_msg(reqs[i]->rsp);
            xcomm_release_msg(reqs[i]);
        }
        std::vector<std::string> stream;
        for (int i = 0; i < 24; i++) {
            stream.push_back(pattern(256 * 1024 + size_t(i), 100 + i));
            xcomm_msg_t *ow = make_msg(XCOMM_MSG_NOACK, stream.back(), 0);
            ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, ow, 0), 0) << i;
            for (int pass = 0; ow->status == XCOMM_STS_PENDING && pass < 100000; pass++) {
                timeval tv{1, 0};
                xcomm_select(&cli.ctx, &cli.endp, &tv);
            }
            ASSERT_EQ(ow->status, XCOMM_STS_DONE) << i;
            xcomm_release_msg(ow);
        }
        auto t0 = std::chrono::steady_clock::now();
        while (srv.got().size() < stream.size() &&
               std::chrono::steady_clock::now() - t0 < test_wait::kWatchdog) {
            timeval tv{0, 10000};
            xcomm_select(&cli.ctx, &cli.endp, &tv);
        }
        std::vector<std::string> got = srv.got();
        ASSERT_EQ(got.size(), stream.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == stream[i]) << i;
        EXPECT_TRUE(srv.errs().empty());
        cli.close();
        srv.shutdown();
    });
}

// Messages the transport cancelled (they go to the completed list, which the
// client's close empties and frees).
std::set<xcomm_msg_t *> g_cancelled;
int note_cancelled(xcomm_endp_t *, xcomm_msg_t *m) {
    g_cancelled.insert(m);
    return 0;
}

// A peer that stops reading: sends back up through the stage's ring and the
// socket, a wait with a limit ends with the time-out, and closing the
// connection neither waits on the peer nor leaves the stage's thread behind
// (the sanitizers see it). The same for a reply that never comes.
TEST_F(XcommTls, StageWithStalledPeer) {
    each_stage_mode([&](int mode, EchoServer &srv, Client &cli) {
        round_trip(cli);
        stall(srv);
        // A reply that never comes.
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, "no answer", 2);
        ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0);
        xcomm_msg_t *m = req;
        timeval limit{0, 300000};
        EXPECT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &limit, 1), XCOMM_ERR_TIMEOUT);
        // Sends until nothing moves for the length of a wait.
        std::string chunk = pattern(1 << 20, 7);
        std::vector<xcomm_msg_t *> queued;
        int rc = 0;
        for (int i = 0; i < 64 && rc == 0; i++) {
            xcomm_msg_t *ow = make_msg(XCOMM_MSG_NOACK, chunk, 0);
            ow->complete_cb = note_cancelled;
            ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, ow, 0), 0);
            queued.push_back(ow);
            for (int pass = 0; rc == 0 && ow->status == XCOMM_STS_PENDING && pass < 100000; pass++) {
                timeval tv{0, 300000};
                rc = xcomm_select(&cli.ctx, &cli.endp, &tv);
            }
        }
        EXPECT_EQ(rc, XCOMM_ERR_TIMEOUT);
        EXPECT_EQ(queued.back()->status, XCOMM_STS_PENDING);
        // The close sends what the socket still takes and cancels (and
        // frees) the rest with the request; what went out is the caller's.
        g_cancelled.clear();
        cli.close();
        for (xcomm_msg_t *q : queued)
            if (g_cancelled.count(q) == 0) xcomm_release_msg(q);
        srv.shutdown();
    });
}

// A peer that closes, or that sends bytes that are no TLS record, while the
// client waits for a reply: the wait ends at once with the connection's
// failure (the same codes with the stage and without it), not with the
// time-out.
TEST_F(XcommTls, StagePeerClosesOrSendsGarbage) {
    for (bool garbage : {false, true}) {
        std::vector<int> codes;
        for (int mode : {1, -1}) {
            SCOPED_TRACE(std::string(garbage ? "garbage, " : "close, ") +
                         (mode > 0 ? "I/O stage" : "socket"));
            StageMode sm(mode);
            EchoServer srv;
            Client cli;
            ASSERT_NO_FATAL_FAILURE(connect_good(srv, cli));
            round_trip(cli);
            stall(srv);
            xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, pattern(100000, 3), 4);
            ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0);
            xcomm_fd_t *sfd = accepted(srv);
            ASSERT_NE(sfd, nullptr);
            if (garbage) {
                std::string junk = pattern(70000, 9);
                ASSERT_TRUE(send_all(sfd->sock, junk));
            } else {
                shutdown(sfd->sock, SHUT_RDWR);
            }
            xcomm_msg_t *m = req;
            timeval limit{time_t(test_wait::kPeerLimitMs / 1000), 0};
            int rc = xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &limit, 1);
            EXPECT_NE(rc, 0);
            EXPECT_NE(rc, XCOMM_ERR_TIMEOUT);
            codes.push_back(rc);
            cli.close();  // frees the cancelled request
            srv.shutdown();
        }
        EXPECT_EQ(codes[0], codes[1]);
    }
}

// A peer that stops in the middle of a record (a header announcing 16 KiB,
// then a few bytes): the part of a record the session holds is no input to
// act on, so the wait sleeps and ends with the time-out instead of spinning
// past its limit, with the stage and without it.
TEST_F(XcommTls, PeerStallsInMidRecord) {
    each_stage_mode([&](int mode, EchoServer &srv, Client &cli) {
        round_trip(cli);
        stall(srv);
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQ, "half a record back", 6);
        ASSERT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, req, 0), 0);
        xcomm_fd_t *sfd = accepted(srv);
        ASSERT_NE(sfd, nullptr);
        ASSERT_TRUE(send_all(sfd->sock, std::string("\x17\x03\x03\x40\x00", 5) + pattern(100, 5)));
        xcomm_msg_t *m = req;
        timeval limit{0, 500000};
        EXPECT_EQ(xcomm_endp_wait(&cli.ctx, &cli.endp, &m, &limit, 1), XCOMM_ERR_TIMEOUT);
        EXPECT_EQ(req->status, XCOMM_STS_PENDING);
        cli.close();  // frees the cancelled request
        srv.shutdown();
    });
}

TEST_F(XcommTls, NegotiationRules) {
    {  // a loopback server never upgrades; a client that requires TLS refuses it
        EchoServer srv;
        ASSERT_EQ(srv.start("127.0.0.1", 4, 64, d("srv_good").c_str(), false), 0);
        Client cli;
        EXPECT_EQ(cli.open(std::to_string(srv.port) + "@127.0.0.1", 64, d("cli_good").c_str(), true),
                  XCOMM_ERR_NEGOTIATE);
    }
    {  // a server that requires TLS upgrades a client that offers it
        EchoServer srv;
        ASSERT_EQ(srv.start("127.0.0.2", 4, 64, d("srv_good").c_str(), true), 0);
        Client cli;
        ASSERT_EQ(cli.open(std::to_string(srv.port) + "@127.0.0.2", 64, d("cli_good").c_str(), false),
                  0);
        EXPECT_NE(cli.endp.fds[0].ssl, nullptr);
    }
    {  // ... and refuses a client that does not
        EchoServer srv;
        ASSERT_EQ(srv.start("127.0.0.2", 4, 64, d("srv_good").c_str(), true), 0);
        Client cli;
        EXPECT_EQ(cli.open(std::to_string(srv.port) + "@127.0.0.2"), XCOMM_ERR_CLOSED);
    }
}

// ---- the openssl command-line tools as peers ----

struct Proc {
    pid_t pid = -1;
    explicit Proc(const std::string &cmd) {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Proc() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};


// Copies bytes both ways until both directions ended (or the watchdog passed).
void splice_both(int a, int b) {
    bool open_a = true, open_b = true;
    auto until = std::chrono::steady_clock::now() + test_wait::kWatchdog;
    while ((open_a || open_b) && std::chrono::steady_clock::now() < until) {
        pollfd p[2] = {{a, short(open_a ? POLLIN : 0), 0}, {b, short(open_b ? POLLIN : 0), 0}};
        if (poll(p, 2, 100) <= 0) continue;
        char buf[16384];
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i ? b : a, to = i ? a : b;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                shutdown(to, SHUT_WR);
                (i ? open_b : open_a) = false;
            } else {
                send_all(to, std::string(buf, size_t(n)));
            }
        }
    }
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Our client negotiates with a relay that answers "use TLS" and then hands
// the connection to openssl s_server.
int client_against_s_server(const std::string &server_args, const std::string &out, std::string payload) {
    uint32_t sport = 0;
    close(listen_any("127.0.0.2", &sport));  // a free port for s_server
    // Its input stays open (an end of it would end the session) until the
    // process group is killed.
    Proc srv("sleep 600 | env -i PATH=/usr/bin:/bin openssl s_server -accept 127.0.0.2:" + std::to_string(sport) + " -naccept 1 -CAfile " + g_dir + "/ca.pem -Verify 2 " +
             server_args + " > " + out + " 2>&1");
    uint32_t port = 0;
    int ls = listen_any("127.0.0.2", &port);
    std::thread relay([&] {
        int c = accept(ls, nullptr, nullptr);
        recv_n(c, 24);
        send_all(c, wire(negotiate(XCOMM_NEG_TLS, 2, 0)));
        int u = -1;
        test_wait::until([&] { return (u = dial("127.0.0.2", sport)) >= 0; }, "s_server to listen");
        if (u >= 0) {
            splice_both(c, u);
            close(u);
        }
        close(c);
    });
    Client cli;
    int rc = cli.open(std::to_string(port) + "@127.0.0.2", 64, d("cli_good").c_str(), true);
    if (rc == 0) {
        xcomm_msg_t *m = make_msg(XCOMM_MSG_NOACK, payload);
        EXPECT_EQ(xcomm_send_msg(&cli.ctx, &cli.endp, m, 0), 0);
        xcomm_release_msg(m);
        // Closed once s_server has shown the message: a close with bytes
        // of the server's still unread would reset the connection.
        test_wait::until([&] { return slurp(out).find(payload) != std::string::npos; }, "s_server to show the message");
    }
    cli.close();
    relay.join();
    close(ls);
    return rc;
}

TEST_F(XcommTls, ClientAgainstOpensslServer) {
    std::string out = g_dir + "/s_server.out";
    std::string good = "-cert " + d("srv") + ".pem -key " + d("srv") + ".key";
    EXPECT_EQ(client_against_s_server(good, out, "hello s_server"), 0);
    EXPECT_NE(slurp(out).find("hello s_server"), std::string::npos) << slurp(out);

    std::string foreign = "-cert " + d("foreign") + ".pem -key " + d("foreign") + ".key";
    EXPECT_EQ(client_against_s_server(foreign, out, "x"), XCOMM_ERR_AUTH);

    std::string old = good + " -tls1_1 -cipher DEFAULT@SECLEVEL=0";
    EXPECT_EQ(client_against_s_server(old, out, "x"), XCOMM_ERR_AUTH);
}

// openssl s_client reaches our server through a relay that has negotiated
// TLS on its behalf; s_client then sends one framed message.
std::vector<int> s_client_against_server(const std::string &client_args, std::vector<std::string> *got) {
    EchoServer srv;
    EXPECT_EQ(srv.start("127.0.0.2", 4, 64, d("srv_good").c_str(), false), 0);
    std::string sock = g_dir + "/s_client.sock";
    unlink(sock.c_str());
    int us = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    EXPECT_EQ(bind(us, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(us, 1);
    int s = dial("127.0.0.2", srv.port);
    send_all(s, wire(negotiate(XCOMM_NEG_TLS, 2)));
    Hdr reply = parse(recv_n(s, 24));
    EXPECT_EQ(reply.rpc_id, XCOMM_NEG_TLS);
    std::string msgfile = g_dir + "/frame.bin";
    std::ofstream(msgfile, std::ios::binary) << wire(data_hdr(5, 1, "hello from s_client"), "hello from s_client");
    Proc cli("(cat " + msgfile + "; sleep 1) | openssl s_client -unix " + sock + " -CAfile " +
             g_dir + "/ca.pem -cert " + d("cli") + ".pem -key " + d("cli") + ".key -quiet -no_ign_eof " +
             client_args + " > " + g_dir + "/s_client.out 2>&1");
    int c = accept(us, nullptr, nullptr);
    splice_both(s, c);
    close(c);
    close(s);
    close(us);
    test_wait::until([&] { return !srv.got().empty() || !srv.errs().empty(); },
                     "the server to take the message or fail the session");
    *got = srv.got();
    std::vector<int> errs = srv.errs();
    srv.shutdown();
    return errs;
}

TEST_F(XcommTls, OpensslClientAgainstServer) {
    std::vector<std::string> got;
    s_client_against_server("", &got);
    EXPECT_EQ(got, std::vector<std::string>{"hello from s_client"});

    std::vector<int> errs = s_client_against_server("-tls1_1 -cipher DEFAULT@SECLEVEL=0", &got);
    EXPECT_TRUE(got.empty());
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs[0], XCOMM_ERR_AUTH);
}

}  // namespace
