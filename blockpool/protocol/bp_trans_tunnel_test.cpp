// Tunnel end to end: the engine's client over loopback TCP against the
// appliance's service, whose virtual server lists an echo socket served by
// socat, a socket that closes every connection at once, and a path where
// nothing listens. Bytes go through in order both ways; unlisted and
// over-long paths are refused in the end record with the connection kept;
// a Terminate from another connection ends an idle tunnel.
#include "blockpool/protocol/bp_trans_tunnel.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "common/network/transact.h"

using bp_test::text_of;

namespace {

class Tunnel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(bp_test::make_temp_dir("bp_tunnel"));
        echo_ = new std::string(*dir_ + "/echo.sock");
        closing_ = new std::string(*dir_ + "/closing.sock");
        // socat echoes every connection through a pipe.
        socat_ = fork();
        if (socat_ == 0) {
            const std::string listen = "UNIX-LISTEN:" + *echo_ + ",fork";
            execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char *>(nullptr));
            _exit(127);
        }
        struct stat st;
        for (int i = 0; i < 500 && stat(echo_->c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(stat(echo_->c_str(), &st), 0) << "socat did not start";
        // A socket that closes what it accepts.
        closer_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", closing_->c_str());
        ASSERT_EQ(bind(closer_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(closer_, 8), 0);
        closer_thread_ = new std::thread([] {
            for (;;) {
                int c = accept(closer_, nullptr, nullptr);
                if (c < 0) return;
                close(c);
            }
        });
        appliance::BpOptions o;
        o.listen = {"127.0.0.1"};
        o.port = 0;
        o.port_given = true;
        o.store_dir = *dir_;
        o.tunnel_sockets = {*echo_, *closing_, *dir_ + "/nobody.sock"};
        o.admin_without_security = true;  // the Terminate below
        service_ = new appliance::BpService;
        ASSERT_EQ(service_->start(o), "");
    }
    static void TearDownTestSuite() {
        delete service_;
        shutdown(closer_, SHUT_RDWR);
        close(closer_);
        closer_thread_->join();
        delete closer_thread_;
        kill(socat_, SIGTERM);
        waitpid(socat_, nullptr, 0);
        system(("rm -rf " + *dir_).c_str());
        delete dir_;
        delete echo_;
        delete closing_;
    }
    void SetUp() override { client_ = connect(); }
    void TearDown() override { release(client_); }

    static bp_client_t *connect() {
        bp_client_t *c = bp_client_create();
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
    // what came back read in between.
    void echo(size_t count, uint32_t seed) {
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
        for (size_t at = 0; at < data.size(); at += buffer.size()) {
            const size_t n = std::min(buffer.size(), data.size() - at);
            ASSERT_EQ(text_of(bp_trans_tunnel_write(tunnel, data.data() + at, n)), "");
            ASSERT_EQ(text_of(bp_trans_tunnel_flush(tunnel)), "");
            bool ready = true;
            while (ready) {
                ASSERT_EQ(text_of(bp_trans_tunnel_wait(tunnel, 0, &ready)), "");
                if (ready && !take()) break;
            }
        }
        while (back.size() < data.size())
            if (!take()) break;
        EXPECT_TRUE(back == data) << "echoed " << back.size() << " of " << data.size() << " bytes, not in order";
        EXPECT_EQ(text_of(bp_trans_tunnel_destroy(tunnel)), "");
    }

    static std::string *dir_, *echo_, *closing_;
    static pid_t socat_;
    static int closer_;
    static std::thread *closer_thread_;
    static appliance::BpService *service_;
    bp_client_t *client_ = nullptr;
};

std::string *Tunnel::dir_ = nullptr;
std::string *Tunnel::echo_ = nullptr;
std::string *Tunnel::closing_ = nullptr;
pid_t Tunnel::socat_ = -1;
int Tunnel::closer_ = -1;
std::thread *Tunnel::closer_thread_ = nullptr;
appliance::BpService *Tunnel::service_ = nullptr;

// A MiB each way, in order, and a second tunnel on the same connection.
TEST_F(Tunnel, EchoesAMebibyteInOrder) {
    echo(1 << 20, 1);
    echo(70000, 2);
    EXPECT_EQ(text_of(bp_trans_ping_client(t())), "");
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
    for (int i = 0; i < 500 && id == 0; ++i) {
        {
            std::lock_guard<std::mutex> hold(server->mutex);
            for (bp_connection_t *c : server->connections)
                if (c->current_transaction.load() == BP_TRANSACTION_TUNNEL) id = bp_connection_get_id(c);
        }
        if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    EXPECT_LT(waited, std::chrono::seconds(2));
    ml_error_stack_drop(bp_trans_tunnel_destroy(tunnel));
    release(other);
}

}  // namespace
