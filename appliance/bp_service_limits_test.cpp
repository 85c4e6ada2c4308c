// The Blockpool service's limits on its clients, over loopback TCP with a
// configuration file of short time-outs: connections that send nothing or
// half a message are closed while a correct client is served (and may stay
// idle once logged in); the administration transactions are refused to
// clients without security unless their virtual server grants them, and
// Terminate stays within the client's virtual server; failed
// authentications slow down the next attempts of their own address only.
#include "appliance/bp_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_admin.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// The code and format-1 text these tests compare.
std::string text_of(ml_error_stack *e) { return bp_test::text_of(e, 1); }

// A login time-out of 6 s (generous for a loaded machine), a parcel
// time-out of 3 s; "open" and "granted" use no security, "granted" may
// administer the server, "secure" needs a password.
std::string config_text(const std::string &dir) {
    return "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
           "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMaxClients 8\nMemoryLimit None\nServerDir " +
           dir + "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 6000\nNeedsSuper No\n"
                 "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
                 "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\nUser *\n"
                 "Group *\nTimeoutMillisecs 3000\nAdminEmail a@b\nFileWriteRoot " +
           dir + "/files/\n-----(EndDefaultSettings)-----\n" +
           "-----(BeginVirtualServer)-----\nID open\nDesc o\nBPRootDir " + dir + "/pool/\n-----(EndVirtualServer)-----\n" +
           "-----(BeginVirtualServer)-----\nID granted\nDesc g\nBPRootDir " + dir +
           "/pool/\nAdminWithoutSecurity Yes\n-----(EndVirtualServer)-----\n" +
           "-----(BeginVirtualServer)-----\nID secure\nDesc s\nBPRootDir " + dir +
           "/pool/\nSecurity SHA256-AES256:letmein\n-----(EndVirtualServer)-----\n"
           "=====(EndBlockpoolServerConfigV1)=====\n";
}

constexpr auto kBound = std::chrono::seconds(60);  // generous: far beyond the limits

// A TCP connection to the service, from source when given (an address of
// the loopback network), without any protocol.
int raw_connect(int port, const char *source = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (source != nullptr) {
        inet_pton(AF_INET, source, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The connection as the engine's client/server connection.
cs_t *wrap(int fd) {
    sockaddr_storage l{}, r{};
    socklen_t ll = sizeof l, rl = sizeof r;
    getsockname(fd, reinterpret_cast<sockaddr *>(&l), &ll);
    getpeername(fd, reinterpret_cast<sockaddr *>(&r), &rl);
    auto *s = static_cast<ml_socket_t *>(mb_allocate(sizeof(ml_socket_t)));
    s->magic1 = ML_SOCKET_MAGIC1;
    s->fd = fd;
    s->secure = nullptr;
    s->remote = nullptr;
    s->local = nullptr;
    s->flags = 0;
    s->magic2 = ML_SOCKET_MAGIC2;
    ml_error_stack *e = ml_socket_addr_create(reinterpret_cast<sockaddr *>(&r), rl, &s->remote);
    if (e == nullptr) e = ml_socket_addr_create(reinterpret_cast<sockaddr *>(&l), ll, &s->local);
    EXPECT_EQ(text_of(e), "");
    char local[64], remote[64];
    auto *li = reinterpret_cast<sockaddr_in *>(&l);
    auto *ri = reinterpret_cast<sockaddr_in *>(&r);
    inet_ntop(AF_INET, &li->sin_addr, local, sizeof local);
    inet_ntop(AF_INET, &ri->sin_addr, remote, sizeof remote);
    cs_t *cs = cs_create(s, local, ntohs(li->sin_port), remote, ntohs(ri->sin_port), 10000, nullptr);
    cs_set_read_timeout(cs, 30000);
    return cs;
}

// Reads until the text seen so far holds marker (bounded).
bool read_until(int fd, const std::string &marker) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (seen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char b[512];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        seen.append(b, size_t(n));
    }
    return seen.find(marker) != std::string::npos;
}

// Whether the server ends the connection within the bound.
bool closed_within(int fd, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char b[512];
        if (recv(fd, b, sizeof b, 0) <= 0) return true;
    }
    return false;
}

// The bytes a fresh client sends for its first transaction (Hello's name
// and the end of the transaction): two parcels.
std::string first_transaction_bytes() {
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    transact_t *t = tr_create(a);
    EXPECT_EQ(text_of(tr_write_string_eoc(t, 0, "Hello")), "");
    EXPECT_EQ(text_of(tr_send_eot(t)), "");
    std::string bytes(4096, '\0');
    uint64_t got = 0;
    cs_read_timeout(b, bytes.data(), int64_t(bytes.size()), 200000, &got);
    bytes.resize(got);
    tr_destroy(t);
    cs_destroy(a);
    cs_destroy(b);
    return bytes;
}

struct Session {
    cs_t *cs = nullptr;
    transact_t *t = nullptr;
    ~Session() {
        if (t != nullptr) tr_destroy(t);
        if (cs != nullptr) cs_destroy(cs);
    }
    int fd() const { return ml_socket_get_fd(cs->socket); }
    std::string ping() { return text_of(bp_trans_ping_client(t)); }
};

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/bp_service_limits_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string path = dir_ + "/blockpool.conf";
        {
            std::ofstream out(path);
            out << config_text(dir_);
        }
        chmod(path.c_str(), 0600);  // it holds a password
        appliance::BpOptions o;
        o.listen = {"127.0.0.1"};
        o.port = 0;
        o.port_given = true;
        o.store_dir = dir_;
        o.store_kind = "memory";
        o.config_path = path;
        ASSERT_EQ(service_.start(o), "");
        ASSERT_NE(service_.port(), 0);
    }
    void TearDown() override {
        service_.stop();
        std::string cleanup = "rm -rf " + dir_;
        EXPECT_EQ(system(cleanup.c_str()), 0);
    }

    // A session logged in to the virtual server with the password ("": none),
    // up to the established state.
    std::string session(Session *s, const char *vserver, const char *password = "", const char *source = nullptr) {
        int fd = raw_connect(service_.port(), source);
        if (fd < 0) return "cannot connect";
        s->cs = wrap(fd);
        ml_error_stack *e = bp_trans_bnip_greeting(s->cs);
        s->t = tr_create(s->cs);
        std::string version, address, offer, list;
        uint32_t chosen = 0;
        bp_server_features_t *features = nullptr;
        if (e == nullptr) e = bp_trans_hello_client(s->t, nullptr, &version, &features, &address);
        bp_server_features_destroy(features);
        if (e == nullptr) e = bp_trans_select_server_client(s->t, "127.0.0.1", vserver);
        bp_credential_t *credential = nullptr;
        if (e == nullptr && *password != '\0')
            e = bp_credential_create_password(BP_SECURITY_METHOD_SHA256_AES256, password, &credential);
        if (e == nullptr) e = bp_trans_authenticate_client(s->t, nullptr, credential);
        if (credential != nullptr) bp_credential_destroy(credential);
        if (e == nullptr) e = bp_trans_select_compression_client(s->t, &offer, &chosen);
        if (e == nullptr) e = bp_trans_select_difference_client(s->t, &list, &chosen, BP_BNP_4);
        return text_of(e);
    }

    // The identifier of the one connection of the virtual server.
    uint64_t connection_of(const char *vserver) {
        bp_server_t *server = service_.server();
        std::lock_guard<std::mutex> hold(server->mutex);
        uint64_t id = 0;
        for (bp_connection_t *c : server->connections)
            if (bp_connection_get_vserver_id(c) == vserver) id = bp_connection_get_id(c);
        return id;
    }

    appliance::BpService service_;
    std::string dir_;
};

// Connections that send nothing or stop in the middle of a message are
// closed within the time-out, before and after login; a correct client is
// served meanwhile and, logged in, may stay idle longer than it.
TEST_F(Limits, IdleAndHalfMessagesAreClosed) {
    const std::string hello = first_transaction_bytes();
    ASSERT_GT(hello.size(), 40u);
    struct Case {
        const char *name;
        std::function<bool(int)> send;  // what the client sends before it stops
    };
    auto switched = [](int fd) {
        static const char line[] = "BNTP-V1\r\n";
        return read_until(fd, "Command> ") && send(fd, line, sizeof line - 1, MSG_NOSIGNAL) > 0 &&
               read_until(fd, "OK\r\n");
    };
    const Case cases[] = {
        {"nothing", [](int) { return true; }},
        {"half a command line",
         [](int fd) { return read_until(fd, "Command> ") && send(fd, "BNTP", 4, MSG_NOSIGNAL) == 4; }},
        {"half a parcel header",
         [&](int fd) { return switched(fd) && send(fd, hello.data(), 10, MSG_NOSIGNAL) == 10; }},
        {"half a parcel",
         [&](int fd) {
             return switched(fd) &&
                    send(fd, hello.data(), hello.size() - 3, MSG_NOSIGNAL) == ssize_t(hello.size() - 3);
         }},
    };
    std::vector<int> fds;
    for (const Case &c : cases) {
        int fd = raw_connect(service_.port());
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_TRUE(c.send(fd)) << c.name;
        fds.push_back(fd);
    }
    // Logged in, then half a parcel header.
    Session half;
    ASSERT_EQ(session(&half, "open"), "");
    ASSERT_EQ(send(half.fd(), hello.data(), 10, MSG_NOSIGNAL), 10);
    // A correct client is served while those wait.
    Session good;
    ASSERT_EQ(session(&good, "open"), "");
    EXPECT_EQ(good.ping(), "");
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_TRUE(closed_within(fds[i], kBound)) << cases[i].name;
        close(fds[i]);
    }
    EXPECT_TRUE(closed_within(half.fd(), kBound)) << "half a parcel header after login";
    // Longer idle than the time-out, between transactions, is no fault.
    EXPECT_EQ(good.ping(), "");
    EXPECT_EQ(text_of(bp_trans_end_client(good.t)), "");
}

// The transactions that act on the whole server, on a fresh connection
// each: refused (10024, the connection ends) on a virtual server without
// security that is not granted them; run on one that is, and with a
// password method.
TEST_F(Limits, AdministrationNeedsSecurityOrAGrant) {
    struct Transaction {
        const char *name, *display;
        std::function<ml_error_stack *(transact_t *)> run;
    };
    const Transaction transactions[] = {
        {"Terminate", "Terminate", [](transact_t *t) { return bp_trans_terminate_client(t, 0); }},
        {"ServerSet MaxClients", "Server Set",
         [](transact_t *t) { return bp_trans_server_set_client(t, "MaxClients=8", ""); }},
        {"ServerSet log level", "Server Set",
         [](transact_t *t) { return bp_trans_server_set_client(t, "LogStreamSeverity=Warning", ""); }},
        {"ServerSet network log level", "Server Set",
         [](transact_t *t) { return bp_trans_server_set_client(t, "NetworkLogSeverity=Warning", ""); }},
        {"FailureSet", "Failure Set", [](transact_t *t) { return bp_trans_failure_set_client(t, ""); }},
        {"FailureUnSet", "Failure Unset", [](transact_t *t) { return bp_trans_failure_unset_client(t); }},
    };
    struct Server {
        const char *id, *password;
        bool allowed;
    };
    const Server servers[] = {{"open", "", false}, {"granted", "", true}, {"secure", "letmein", true}};
    for (const Server &v : servers) {
        for (const Transaction &x : transactions) {
            SCOPED_TRACE(std::string(v.id) + ": " + x.name);
            Session s;
            ASSERT_EQ(session(&s, v.id, v.password), "");
            std::string reply = text_of(x.run(s.t));
            if (v.allowed) {
                EXPECT_EQ(reply, "");
                EXPECT_EQ(s.ping(), "");
            } else {
                EXPECT_EQ(reply, std::string("10024: Transaction ") + x.display +
                                     " is not allowed without security on virtual server \"open\".\n");
                EXPECT_EQ(s.ping().substr(0, 6), "10021:") << "the connection ends";
            }
        }
    }
}

// Terminate from a virtual server reaches only its own connections.
TEST_F(Limits, TerminateStaysWithinTheVirtualServer) {
    Session target;
    ASSERT_EQ(session(&target, "secure", "letmein"), "");
    const uint64_t id = connection_of("secure");
    ASSERT_NE(id, 0u);
    Session admin;
    ASSERT_EQ(session(&admin, "granted"), "");
    EXPECT_EQ(text_of(bp_trans_terminate_client(admin.t, id)),
              "8: Connection identifier [" + std::to_string(id) + "] not found.\n");
    EXPECT_EQ(text_of(bp_trans_terminate_client(admin.t, 0)), "");
    EXPECT_EQ(target.ping(), "") << "another virtual server's connection was not terminated";
    Session same;
    ASSERT_EQ(session(&same, "secure", "letmein"), "");
    EXPECT_EQ(text_of(bp_trans_terminate_client(same.t, id)), "") << "its own virtual server's is";
}

std::mutex g_slept_mutex;
std::vector<uint64_t> g_slept;

void record_sleep(void *, uint64_t ms) {
    std::lock_guard<std::mutex> hold(g_slept_mutex);
    g_slept.push_back(ms);
}

std::vector<uint64_t> slept() {
    std::lock_guard<std::mutex> hold(g_slept_mutex);
    return g_slept;
}

// Each failed authentication doubles the wait before the next attempt from
// that address on that virtual server, up to the cap; another address, or
// another virtual server, waits for nothing; a success clears the address.
TEST_F(Limits, FailedAuthenticationsDelayTheirAddressOnly) {
    bp_server_t *server = service_.server();
    {
        std::lock_guard<std::mutex> hold(server->auth_failures.mutex);
        server->auth_failures.sleep = record_sleep;
    }
    auto attempt = [&](const char *source, const char *vserver, const char *password) {
        Session s;
        std::string result = session(&s, vserver, password, source);
        // The server has recorded the outcome once it ends the connection.
        if (!result.empty()) {
            EXPECT_TRUE(closed_within(s.fd(), kBound));
        }
        return result;
    };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(attempt("127.0.0.1", "secure", "guess").substr(0, 6), "10027:") << i;
    const std::vector<uint64_t> growing = {250, 500, 1000, 2000, 4000, 8000, 8000};
    EXPECT_EQ(slept(), growing);
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.1", "secure"), BP_AUTH_DELAY_MAX_MS);
    // Another address, and another virtual server of this address: no wait.
    EXPECT_EQ(attempt("127.0.0.2", "secure", "letmein"), "");
    EXPECT_EQ(attempt("127.0.0.1", "open", ""), "");
    EXPECT_EQ(slept(), growing);
    EXPECT_EQ(attempt("127.0.0.2", "secure", "guess").substr(0, 6), "10027:");
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.2", "secure"), BP_AUTH_DELAY_FIRST_MS);
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.1", "secure"), BP_AUTH_DELAY_MAX_MS);
    // The right password still gets in after the wait, and clears it.
    EXPECT_EQ(attempt("127.0.0.1", "secure", "letmein"), "");
    EXPECT_EQ(slept().back(), BP_AUTH_DELAY_MAX_MS);
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.1", "secure"), 0u);
}

}  // namespace
