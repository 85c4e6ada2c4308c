// Tunnel end to end: the engine's client over loopback TCP against the
// appliance's service, whose virtual server lists an echo socket, a socket
// that closes every connection at once, one that never answers, and a path
// where nothing listens. Bytes go through in order both ways, with small
// socket buffers too; unlisted and over-long paths are refused in the end
// record with the connection kept; a Terminate from another connection ends
// an idle tunnel; a silent socket holds the client no longer than its read
// time-out.
#include "blockpool/protocol/bp_trans_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/bp_service.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_admin.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/transact.h"
#include "common/runtime/test_wait.h"

using bp_test::text_of;

namespace {

// A Unix socket served on a thread of its own. Echo sends back what each
// connection sends without ever blocking: it reads only when what it read
// before has gone back, and writes what the socket takes (an echo that
// blocks on a full socket while its own input fills stops for good).
// Closing closes what it accepts; silent keeps what it accepts and never
// reads or writes.
class SocketPeer {
public:
    enum class Mode { echo, closing, silent };

    SocketPeer(const std::string &path, Mode mode) : mode_(mode) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 listen(listener_, 8) == 0 && pipe2(wake_, O_CLOEXEC) == 0;
        if (bound_) thread_ = std::thread([this] { run(); });
    }
    ~SocketPeer() {
        if (thread_.joinable()) {
            const char stop = 0;
            EXPECT_EQ(write(wake_[1], &stop, 1), 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    bool bound() const { return bound_; }

private:
    struct Connection {
        int fd;
        std::vector<uint8_t> held = std::vector<uint8_t>(1 << 16);
        size_t at = 0, end = 0;  // held[at, end) is still to go back
    };

    void run() {
        std::vector<Connection> connections;
        for (;;) {
            std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Connection &c : connections) {
                short events = 0;
                if (mode_ == Mode::echo) events = c.at < c.end ? POLLOUT : POLLIN;
                p.push_back({c.fd, events, 0});
            }
            if (poll(p.data(), p.size(), -1) < 0) continue;
            if (p[0].revents != 0) break;
            if (p[1].revents != 0) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0 && mode_ == Mode::closing) close(fd);
                else if (fd >= 0) connections.push_back(Connection{fd});
            }
            std::vector<Connection> kept;
            for (size_t i = 0; i < connections.size(); i++) {
                Connection &c = connections[i];
                if (i + 2 < p.size() && p[i + 2].revents != 0 && !serve(c)) {
                    close(c.fd);
                    continue;
                }
                kept.push_back(std::move(c));
            }
            connections = std::move(kept);
        }
        for (const Connection &c : connections) close(c.fd);
    }

    // One step of an echo connection whose socket is ready: false when it
    // ended.
    bool serve(Connection &c) {
        if (mode_ != Mode::echo) return true;
        if (c.at < c.end) {
            ssize_t n = send(c.fd, c.held.data() + c.at, c.end - c.at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c.at += size_t(n);
            return true;
        }
        ssize_t n = recv(c.fd, c.held.data(), c.held.size(), MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.at = 0;
        c.end = size_t(n);
        return n > 0;
    }

    Mode mode_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    bool bound_ = false;
    std::thread thread_;
};

class Tunnel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(bp_test::make_temp_dir("bp_tunnel", sizeof "/closing.sock"));
        echo_ = new std::string(*dir_ + "/echo.sock");
        closing_ = new std::string(*dir_ + "/closing.sock");
        silent_ = new std::string(*dir_ + "/silent.sock");
        peers_ = new std::vector<SocketPeer *>{new SocketPeer(*echo_, SocketPeer::Mode::echo),
                                               new SocketPeer(*closing_, SocketPeer::Mode::closing),
                                               new SocketPeer(*silent_, SocketPeer::Mode::silent)};
        for (SocketPeer *peer : *peers_) ASSERT_TRUE(peer->bound());
        appliance::BpOptions o;
        o.listen = {"127.0.0.1"};
        o.port = 0;
        o.port_given = true;
        o.store_dir = *dir_;
        o.tunnel_sockets = {*echo_, *closing_, *silent_, *dir_ + "/nobody.sock"};
        o.admin_without_security = true;  // the Terminate below
        service_ = new appliance::BpService;
        ASSERT_EQ(service_->start(o), "");
    }
    static void TearDownTestSuite() {
        delete service_;
        for (SocketPeer *peer : *peers_) delete peer;
        delete peers_;
        system(("rm -rf " + *dir_).c_str());
        delete dir_;
        delete echo_;
        delete closing_;
        delete silent_;
    }
    void SetUp() override { client_ = connect(); }
    void TearDown() override { release(client_); }

    // A connected client; buffers: its socket's send and receive buffers
    // (0: the defaults).
    static bp_client_t *connect(uint32_t buffers = 0) {
        bp_client_t *c = bp_client_create();
        if (buffers != 0) {
            EXPECT_EQ(text_of(bp_client_set_socket_option(c, ML_SOCKET_OPT_SNDBUF, buffers)), "");
            EXPECT_EQ(text_of(bp_client_set_socket_option(c, ML_SOCKET_OPT_RCVBUF, buffers)), "");
        }
        EXPECT_EQ(text_of(bp_client_connect(c, "127.0.0.1", uint16_t(service_->port()), "default", nullptr, 0, 10000,
                                            false, false, nullptr, nullptr)),
                  "");
        return c;
    }
    static void release(bp_client_t *c) {
        ml_error_stack_drop(bp_client_abort(c));
        bp_client_destroy(c);
    }
    transact_t *t() { return bp_client_get_transaction(client_); }

    // Opens a tunnel to path and reads until its end: the end's error.
    std::string refused(const std::string &path) {
        bp_trans_tunnel_t *tunnel = nullptr;
        EXPECT_EQ(text_of(bp_trans_tunnel_create(t(), path.c_str(), nullptr, &tunnel)), "");
        if (tunnel == nullptr) return "no tunnel";
        char buffer[16];
        uint64_t count = 1;
        std::string e = text_of(bp_trans_tunnel_read(tunnel, buffer, sizeof buffer, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(text_of(bp_trans_tunnel_read(tunnel, buffer, sizeof buffer, &count)),
                  "10007: Tunnelled Unix socket was closed by remote end.");
        EXPECT_EQ(text_of(bp_trans_tunnel_destroy(tunnel)), "");
        return e;
    }
    // count bytes echoed through a tunnel, written in 64 KiB pieces with
    // what came back read in between. At most kWindow bytes are on their
    // way at once: a client that writes on without reading the echo fills
    // every buffer between the two ends until both sides write and neither
    // reads.
    void echo(size_t count, uint32_t seed) {
        constexpr size_t kWindow = 256 << 10;
        std::mt19937 g(seed);
        std::string data(count, '\0');
        for (char &c : data) c = char(g());
        bp_trans_tunnel_t *tunnel = nullptr;
        ASSERT_EQ(text_of(bp_trans_tunnel_create(t(), echo_->c_str(), nullptr, &tunnel)), "");
        std::string back;
        std::vector<char> buffer(1 << 16);
        auto take = [&] {
            uint64_t n = 0;
            EXPECT_EQ(text_of(bp_trans_tunnel_read(tunnel, buffer.data(), buffer.size(), &n)), "");
            EXPECT_NE(n, 0u) << "the tunnel ended early";
            back.append(buffer.data(), n);
            return n != 0;
        };
        bool ended = false;
        for (size_t at = 0; at < data.size() && !ended; at += buffer.size()) {
            const size_t n = std::min(buffer.size(), data.size() - at);
            while (!ended && at + n - back.size() > kWindow) ended = !take();
            ASSERT_EQ(text_of(bp_trans_tunnel_write(tunnel, data.data() + at, n)), "");
            ASSERT_EQ(text_of(bp_trans_tunnel_flush(tunnel)), "");
            bool ready = true;
            while (ready && !ended) {
                ASSERT_EQ(text_of(bp_trans_tunnel_wait(tunnel, 0, &ready)), "");
                if (ready) ended = !take();
            }
        }
        while (!ended && back.size() < data.size()) ended = !take();
        EXPECT_TRUE(back == data) << "echoed " << back.size() << " of " << data.size() << " bytes, not in order";
        EXPECT_EQ(text_of(bp_trans_tunnel_destroy(tunnel)), "");
    }

    static std::string *dir_, *echo_, *closing_, *silent_;
    static std::vector<SocketPeer *> *peers_;
    static appliance::BpService *service_;
    bp_client_t *client_ = nullptr;
};

std::string *Tunnel::dir_ = nullptr;
std::string *Tunnel::echo_ = nullptr;
std::string *Tunnel::closing_ = nullptr;
std::string *Tunnel::silent_ = nullptr;
std::vector<SocketPeer *> *Tunnel::peers_ = nullptr;
appliance::BpService *Tunnel::service_ = nullptr;

// A MiB each way, in order, and a second tunnel on the same connection.
TEST_F(Tunnel, EchoesAMebibyteInOrder) {
    echo(1 << 20, 1);
    echo(70000, 2);
    EXPECT_EQ(text_of(bp_trans_ping_client(t())), "");
}

// The same through a connection of small socket buffers, so that the
// relay's writes to the client wait on the client's reads.
TEST_F(Tunnel, EchoesThroughSmallSocketBuffers) {
    release(client_);
    client_ = connect(8192);
    echo(1 << 20, 4);
    echo(1000, 5);
}

// A socket that never answers: the client's read ends with its read
// time-out (2 s here) instead of waiting for the server for ever. Should
// the read not return, the test ends the connection under it after 60 s.
// The connection is made under the default time-out; the short one is set
// only for the read of the silent tunnel.
TEST_F(Tunnel, SilentSocketEndsTheReadAtTheReadTimeOut) {
    bp_trans_tunnel_t *tunnel = nullptr;
    ASSERT_EQ(text_of(bp_trans_tunnel_create(t(), silent_->c_str(), nullptr, &tunnel)), "");
    cs_set_read_timeout(tr_get_cs(t()), 2000);
    std::mutex m;
    std::condition_variable changed;
    bool returned = false;
    const int fd = ml_socket_get_fd(tr_get_cs(t())->socket);
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(m);
        if (!changed.wait_for(hold, std::chrono::seconds(60), [&] { return returned; })) shutdown(fd, SHUT_RDWR);
    });
    char buffer[16];
    uint64_t count = 1;
    const std::string e = text_of(bp_trans_tunnel_read(tunnel, buffer, sizeof buffer, &count));
    {
        std::lock_guard<std::mutex> hold(m);
        returned = true;
    }
    changed.notify_all();
    watchdog.join();
    EXPECT_EQ(count, 0u);
    EXPECT_NE(e.find("Timeout after 2000(ms) reading"), std::string::npos) << e;
    ml_error_stack_drop(bp_trans_tunnel_destroy(tunnel));
}

// Paths the virtual server does not list, ropes that are too long or run
// past their channel, and a listed path where nothing listens end the
// tunnel at once with the reason in the end record; the connection goes on.
TEST_F(Tunnel, RefusedPathsEndTheTunnelAndKeepTheConnection) {
    std::string e = refused(*dir_ + "/other.sock");
    EXPECT_EQ(e, "10024: A tunnel to \"" + *dir_ + "/other.sock\" is not allowed.");
    e = refused("/" + std::string(199, 'p'));
    EXPECT_EQ(e, "8: The tunnel's socket path of 200 bytes is not valid.");
    e = refused(*dir_ + "/nobody.sock");
    EXPECT_NE(e.find("Failed to open Unix socket \"" + *dir_ + "/nobody.sock\"."), std::string::npos) << e;
    // A rope whose length runs past the bytes of channel 1.
    ml_error_stack_drop(tr_write_string_eoc(t(), 0, "Tunnel"));
    const uint8_t rope[6] = {0, 0, 0, 50, '/', 'x'};
    ml_error_stack_drop(tr_write(t(), 1, rope, sizeof rope));
    ml_error_stack_drop(tr_send_eoc(t(), 1));
    ASSERT_EQ(text_of(tr_send_eot(t())), "");
    ASSERT_EQ(text_of(tr_wait_eot(t())), "");
    bool closed = false;
    EXPECT_EQ(text_of(bp_trans_tunnel_read_end(t(), &closed)), "8: The tunnel's socket path of 50 bytes is not valid.");
    EXPECT_TRUE(closed);
    ASSERT_EQ(text_of(tr_next(t())), "");
    echo(1000, 3);
}

// A socket that closes gives an empty end record: no bytes and no error,
// then 10007.
TEST_F(Tunnel, ClosedSocketEndsTheTunnel) {
    EXPECT_EQ(refused(*closing_), "");
    EXPECT_EQ(text_of(bp_trans_ping_client(t())), "");
}

// An idle tunnel ends soon after another connection terminates its
// connection: the client's read returns rather than wait for ever.
TEST_F(Tunnel, TerminateEndsAnIdleTunnel) {
    bp_trans_tunnel_t *tunnel = nullptr;
    ASSERT_EQ(text_of(bp_trans_tunnel_create(t(), echo_->c_str(), nullptr, &tunnel)), "");
    // The tunnel's connection, once its server half runs.
    bp_server_t *server = service_->server();
    uint64_t id = 0;
    test_wait::until(
        [&] {
            std::lock_guard<std::mutex> hold(server->mutex);
            for (bp_connection_t *c : server->connections)
                if (c->current_transaction.load() == BP_TRANSACTION_TUNNEL) id = bp_connection_get_id(c);
            return id != 0;
        },
        "the tunnel's server half to run");
    ASSERT_NE(id, 0u);
    bp_client_t *other = connect();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(bp_trans_terminate_client(bp_client_get_transaction(other), id)), "");
    char buffer[16];
    uint64_t count = 0;
    std::string e = text_of(bp_trans_tunnel_read(tunnel, buffer, sizeof buffer, &count));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(e.rfind("10017: The tunnel to", 0), 0u) << e;
    // Far below the 600 s read time-out it would otherwise wait; wide enough
    // for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(20));
    ml_error_stack_drop(bp_trans_tunnel_destroy(tunnel));
    release(other);
}

}  // namespace
