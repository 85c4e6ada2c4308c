// The Blockpool service's limits on its clients, over loopback TCP with a
// configuration file of short time-outs: connections that send nothing or
// half a message are closed while a correct client is served (and may stay
// idle once logged in); one address's connections without a secret
// (silent, half-negotiated, reconnecting at once, or idle after a Security
// None login) hold at most its share of the slots, while clients that
// authenticated with a secret are not held to it; the administration
// transactions, and those that destroy or list what other clients stored,
// are refused to clients without security unless their virtual server
// grants them (no listing tells such a client what another stored), and
// Terminate stays within the client's virtual server;
// failed authentications slow down the next attempts of their address and,
// up to the cap, of every address on that virtual server.
#include "appliance/bp_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_delete.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_liberate.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/store/blob/bp_delete_blob.h"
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
#include "common/containers/array.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/server.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_failure_points.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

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
    cs_set_read_timeout(cs, test_wait::kPeerLimitMs);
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
    virtual const char *store_kind() const { return "memory"; }
    void SetUp() override {
        dir_ = test_tmp::make_dir("bp_service_limits_test_");
        ASSERT_FALSE(dir_.empty());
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
        o.store_kind = store_kind();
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

    // The connections the service's listener holds slots for.
    uint32_t clients() {
        bp_server_t *server = service_.server();
        std::lock_guard<std::mutex> hold(server->masters_mutex);
        return server->masters.empty() ? 0 : server_get_client_count(server->masters[0]);
    }

    // Whether every connection has ended and left its slot within bound.
    bool no_clients_within(std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (clients() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return clients() == 0;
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

// Opens a connection from source and reads its first line: true when the
// server greets it (it holds a slot), false when it is refused at once.
bool greeted(int port, const char *source, int *fd_out) {
    *fd_out = raw_connect(port, source);
    if (*fd_out < 0) return false;
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
        if (seen.find("Command> ") != std::string::npos) return true;
        if (seen.find("EXHAUSTED") != std::string::npos) break;
        pollfd p{*fd_out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char b[512];
        ssize_t n = recv(*fd_out, b, sizeof b, 0);
        if (n <= 0) break;
        seen.append(b, size_t(n));
    }
    close(*fd_out);
    *fd_out = -1;
    return false;
}

// One address's clients without a secret take at most its share of the
// eight slots, whatever they do once in (each kind from a fresh address):
// the next is refused at once, a correct client of another address is
// served meanwhile with and without security, and clients that logged in
// with a secret are not held to the share.
TEST_F(Limits, OneAddressWithoutASecretLeavesSlotsToOthers) {
    const uint32_t share = bp_server_anonymous_limit(8);
    ASSERT_EQ(share, 6u);
    const std::string hello = first_transaction_bytes();
    struct Kind {
        const char *name;
        const char *source;
        // Takes one slot as this kind of client; false when refused.
        std::function<bool(const char *, std::vector<int> *, std::vector<std::unique_ptr<Session>> *)> take;
    };
    const int port = service_.port();
    const Kind kinds[] = {
        {"silent", "127.0.0.2",
         [&](const char *source, std::vector<int> *fds, std::vector<std::unique_ptr<Session>> *) {
             int fd = -1;
             if (!greeted(port, source, &fd)) return false;
             fds->push_back(fd);
             return true;
         }},
        {"half-negotiated", "127.0.0.3",
         [&](const char *source, std::vector<int> *fds, std::vector<std::unique_ptr<Session>> *) {
             int fd = -1;
             if (!greeted(port, source, &fd)) return false;
             fds->push_back(fd);
             static const char line[] = "BNTP-V1\r\n";
             EXPECT_EQ(send(fd, line, sizeof line - 1, MSG_NOSIGNAL), ssize_t(sizeof line - 1));
             EXPECT_TRUE(read_until(fd, "OK\r\n"));
             EXPECT_EQ(send(fd, hello.data(), 10, MSG_NOSIGNAL), 10);
             return true;
         }},
        {"idle after a Security None login", "127.0.0.4",
         [&](const char *source, std::vector<int> *, std::vector<std::unique_ptr<Session>> *sessions) {
             auto s = std::make_unique<Session>();
             if (!session(s.get(), "open", "", source).empty()) return false;
             sessions->push_back(std::move(s));
             return true;
         }},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        // The connections of the kind before have ended and left their slots.
        ASSERT_TRUE(no_clients_within(kBound));
        std::vector<int> fds;
        std::vector<std::unique_ptr<Session>> held;
        uint32_t taken = 0;
        while (taken < 8 && k.take(k.source, &fds, &held)) ++taken;
        EXPECT_EQ(taken, share) << "the address holds its share, no more";
        Session secure, open;
        EXPECT_EQ(session(&secure, "secure", "letmein", "127.0.0.1"), "");
        EXPECT_EQ(secure.ping(), "");
        EXPECT_EQ(session(&open, "open", "", "127.0.0.5"), "");
        EXPECT_EQ(open.ping(), "");
        for (int fd : fds) close(fd);
    }
    // Clients that authenticated with the password: more than the share
    // from one address.
    ASSERT_TRUE(no_clients_within(kBound));
    std::vector<std::unique_ptr<Session>> secured;
    for (uint32_t i = 0; i < share + 1; ++i) {
        secured.push_back(std::make_unique<Session>());
        EXPECT_EQ(session(secured.back().get(), "secure", "letmein", "127.0.0.6"), "") << i;
    }
    EXPECT_EQ(secured.back()->ping(), "");
}

// A client that reconnects at once whenever a connection of its own ends
// (cut at the login time-out) keeps only its address's share: a correct
// client is served after the first cut, again and again.
TEST_F(Limits, ReconnectingAtOnceKeepsOnlyTheAddressShare) {
    const int port = service_.port();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> cuts{0};
    // The connections it held when it was first refused (later, a cut
    // connection's socket closes a moment after its slot is free, so the
    // client may see more open than the server serves).
    std::atomic<size_t> held_at_refusal{0};
    std::thread hostile([&] {
        std::vector<int> fds;
        while (!stop.load()) {
            // First the connections the server cut: each is replaced at once.
            std::vector<pollfd> p;
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            if (!p.empty() && poll(p.data(), p.size(), fds.size() < 8 ? 0 : 50) > 0) {
                for (size_t i = p.size(); i-- > 0;) {
                    if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                    char b[512];
                    if (recv(p[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
                    close(p[i].fd);
                    fds.erase(fds.begin() + long(i));
                    ++cuts;
                }
            }
            if (fds.size() >= 8) continue;
            int fd = -1;
            if (greeted(port, "127.0.0.2", &fd)) {
                fds.push_back(fd);
            } else {
                if (held_at_refusal.load() == 0) held_at_refusal = fds.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        for (int fd : fds) close(fd);
    });
    // After the mend the hostile client never holds eight: it keeps trying
    // for its missing slots; its first cut comes at the login time-out.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (cuts.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(cuts.load(), 0u) << "no connection was cut within " << kBound.count() << " s";
    // A slot a cut connection leaves is counted free a moment after the
    // hostile client may have seen the cut, so a correct client that finds
    // the server full for that moment tries again, within the bound.
    for (int i = 0; i < 5; ++i) {
        std::string result = "not tried";
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!result.empty() && std::chrono::steady_clock::now() < deadline) {
            Session good;
            result = session(&good, "secure", "letmein", "127.0.0.1");
            if (result.empty()) result = good.ping();
            if (!result.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(result, "") << "attempt " << i << " not served within " << kBound.count() << " s";
    }
    stop = true;
    hostile.join();
    EXPECT_EQ(held_at_refusal.load(), size_t(bp_server_anonymous_limit(8))) << "refused at another count than its share";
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

// The fixture's service over a Blockpool on disk that its three virtual
// servers share, with engine sessions on any of them.
class PoolLimits : public Limits {
protected:
    const char *store_kind() const override { return "disk"; }

    // A session of the engine's client on the virtual server, with the
    // password ("": none), in a Blockpool transaction.
    std::string open(bp_maint_test::Session *s, const char *vserver, const char *password = "") {
        s->handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_REMOTE;
        rope_set_cstr(info->host_name, "127.0.0.1");
        rope_set_cstr(info->server_id, vserver);
        info->port = uint16_t(service_.port());
        info->difference_protocol = BP_BNP_4;
        bp_credential_t *credential = nullptr;
        std::string e;
        if (*password != '\0')
            e = text_of(bp_credential_create_password(BP_SECURITY_METHOD_SHA256_AES256, password, &credential));
        info->credential = credential;
        if (e.empty()) e = text_of(bp_handle_set_socket_option(s->handle, BP_CLIENT_OPTION_READ_TIMEOUT, 60));
        if (e.empty()) e = text_of(bp_handle_connect(s->handle, info));
        bp_connect_info_destroy(info);
        if (credential != nullptr) bp_credential_destroy(credential);
        if (e.empty()) e = text_of(bp_handle_open(s->handle, BP_RECOVER_BACKGROUND, nullptr, s->log));
        if (e.empty()) e = s->start();
        return e;
    }
};

// The transactions that destroy or list what any client stored: a client
// of a virtual server without security that is not granted them is
// refused (10024, the connection ends) when it aims them at another
// client's BLOB, which still reads back identical with its one reference;
// a client of the granted virtual server runs them on a BLOB of its own.
// A verify that only reads, and a StoreParsedTag that adds nothing, are
// served without security.
TEST_F(PoolLimits, DestructiveAndListingTransactionsNeedSecurityOrAGrant) {
    bp_test::apply_test_identity();
    bp_maint_test::Session victim;
    ASSERT_EQ(open(&victim, "secure", "letmein"), "");
    const std::vector<uint8_t> data = bp_maint_test::noise(300000, 11);
    const std::vector<uint8_t> stored = victim.store(data);
    ASSERT_FALSE(stored.empty());
    // Its session ends, so that the granted client's maintenance may have
    // the pool to itself.
    ASSERT_EQ(victim.close(), "");
    struct Transaction {
        const char *name, *display;
        std::function<std::string(bp_maint_test::Session &, const std::vector<uint8_t> &)> run;
        std::string granted = "";  // the reply to the granted client: the pool's own
    };
    const Transaction transactions[] = {
        {"DeleteBLOB", "Delete BLOB",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &tag) {
             bp_delete_request_t request{tag.data(), 0, 0, 1};
             bp_statistics_operation_t o;
             bp_statistics_operation_init(&o);
             return text_of(bp_handle_delete_blob_all(s.session, nullptr, &request, &o));
         }},
        {"StoreParsedTag adding references", "Store Parsed Tag",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &tag) {
             bp_statistics_operation_t o;
             bp_statistics_operation_init(&o);
             return text_of(bp_handle_store_parsed_increment_references(s.session, nullptr, tag.data(), tag.size(),
                                                                        1000, false, false, false, &o));
         }},
        {"QueryAllBLOBs", "Query All BLOBs",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &) {
             bp_handle_query_iterator_t *it = nullptr;
             std::string e = text_of(bp_handle_query_iterator_create(s.session, nullptr, &it));
             bp_blob_query_record_t record{};
             if (e.empty()) e = text_of(bp_handle_query_iterator_next(it, nullptr, &record));
             if (it != nullptr) bp_handle_query_iterator_destroy(it);
             return e;
         }},
        {"Compact", "Compact",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &) {
             bool cancelled = false;
             bp_compact_stat stat{};
             return text_of(bp_handle_compact(s.session, nullptr, &cancelled, &stat));
         }},
        {"Liberate", "Liberate",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &) {
             bp_handle_liberate_t *l = bp_handle_liberate_create(s.session);
             std::string e = text_of(bp_handle_liberate_start(l, nullptr, nullptr, 0, BP_LIBERATE_FLAG_SKIP_COMPACTION));
             if (e.empty()) e = text_of(bp_handle_liberate_finish(l));
             bp_handle_liberate_destroy(l);
             return e;
         },
         // The pool answers for itself: its reference counts are on.
         "7: Liberate is only supported when reference counts are disabled.\n"},
        {"Verify2 mending the statistics", "Verify2",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &) {
             int32_t status = -1;
             std::string findings;
             return text_of(bp_handle_verify(s.session, nullptr, BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA, false,
                                             nullptr, 0, &status, &findings));
         }},
        {"Verify2 of the reference counts", "Verify2",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &) {
             int32_t status = -1;
             std::string findings;
             return text_of(bp_handle_verify(s.session, nullptr, BP_VERIFY_BLOCKLET_REFERENCES, true, nullptr, 0,
                                             &status, &findings));
         }},
        {"Verify full", "Verify",
         [](bp_maint_test::Session &s, const std::vector<uint8_t> &) {
             int32_t status = -1;
             return text_of(bp_trans_verify_client(bp_client_get_transaction(bp_handle_get_client(s.handle)), 127,
                                                   &status));
         }},
    };
    for (const Transaction &x : transactions) {
        SCOPED_TRACE(x.name);
        {
            bp_maint_test::Session open_client;
            ASSERT_EQ(open(&open_client, "open"), "");
            EXPECT_EQ(x.run(open_client, stored), std::string("10024: Transaction ") + x.display +
                                                      " is not allowed without security on virtual server \"open\".\n");
            EXPECT_NE(text_of(bp_session_handle_transaction_finish(open_client.session)), "") << "the connection ends";
        }
        {
            bp_maint_test::Session granted;
            ASSERT_EQ(open(&granted, "granted"), "");
            const std::vector<uint8_t> own = granted.store(bp_maint_test::noise(5000, 12));
            EXPECT_EQ(x.run(granted, own), x.granted);
            EXPECT_EQ(granted.close(), "");
        }
    }
    // What a client without security may still do.
    bp_maint_test::Session reader;
    ASSERT_EQ(open(&reader, "open"), "");
    int32_t status = -1;
    std::string findings;
    EXPECT_EQ(text_of(bp_handle_verify(reader.session, nullptr, BP_VERIFY_BLOB_INDEX | BP_VERIFY_CLUSTERS_FAST, false,
                                       nullptr, 0, &status, &findings)),
              "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK) << findings;
    bp_statistics_operation_t o;
    bp_statistics_operation_init(&o);
    EXPECT_EQ(text_of(bp_handle_store_parsed_increment_references(reader.session, nullptr, stored.data(), stored.size(),
                                                                  0, false, false, false, &o)),
              "");
    EXPECT_EQ(reader.close(), "");
    // The victim's BLOB: whole, with its one reference.
    ASSERT_EQ(open(&victim, "secure", "letmein"), "");
    bp_query_blob_result_t q;
    EXPECT_EQ(text_of(bp_handle_query_blob(victim.session, nullptr, stored.data(), stored.size(), &q)), "");
    EXPECT_EQ(q.references, 1u);
    std::vector<uint8_t> back;
    EXPECT_EQ(bp_maint_test::retrieve_whole(victim.session, nullptr, stored, &back), "");
    EXPECT_TRUE(back == data) << "read back " << back.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(victim.close(), "");
}

// Lower-case hexadecimal of bytes, as a listing may print a tag.
std::string hex(const uint8_t *bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::string{kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
    return out;
}

std::string lower(std::string text) {
    for (char &c : text) c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

transact_t *transaction_of(bp_maint_test::Session &s) {
    return bp_client_get_transaction(bp_handle_get_client(s.handle));
}
uint64_t width_of(bp_maint_test::Session &s) { return bp_session_handle_get_tag_length(s.session); }

// What a dump streams back, as text.
class Printed {
public:
    Printed() : text_(rope_create_cstr(nullptr)), stream_(os_create()) { os_att_rope(stream_, text_); }
    ~Printed() {
        os_destroy(stream_);
        rope_destroy(text_);
    }
    Printed(const Printed &) = delete;
    Printed &operator=(const Printed &) = delete;
    o_stream *stream() { return stream_; }
    std::string text() {
        os_flush(stream_);
        return std::string(rope_cstr(text_), size_t(rope_length(text_)));
    }

private:
    rope *text_;
    o_stream *stream_;
};

// The listings that name what other clients stored, and Status, which lists
// the other connections: of two clients of a virtual server without
// security that is not granted them, the second is refused each listing
// (10024, the connection ends) and receives nothing that names the BLOB the
// first stored (a tag is all it would need to read it), while the first
// one's session goes on and reads it back; a client of the granted virtual
// server and one that authenticated with a password get each listing, the
// BLOB in it. The errors a verify sends tell alike: with a read error met
// while the first BLOB's data is verified, each client's verify fails
// naming that BLOB to the two that may list the pool and with its tag
// withheld to the other, whose connection goes on. The reports of counts
// and the server's own state answer a client without security on one
// connection.
TEST_F(PoolLimits, ListingsNeedSecurityOrAGrant) {
    bp_test::apply_test_identity();
    bp_maint_test::Session victim;
    ASSERT_EQ(open(&victim, "open"), "");
    const std::vector<uint8_t> data = bp_maint_test::noise(200000, 21);
    const std::vector<uint8_t> stored = victim.store(data);
    ASSERT_FALSE(stored.empty());
    const std::string victim_tag = hex(stored.data(), stored.size());
    const std::string stored_bytes(stored.begin(), stored.end());
    // A request on the session's connection: its reply error, with what it
    // listed (a tag as lower-case hexadecimal) in listed.
    using Run = std::function<std::string(bp_maint_test::Session &, std::string *listed)>;
    struct Listing {
        const char *name, *display;
        Run run;
        bool names_the_blob = true;  // what the allowed clients get holds the victim's tag
    };
    const Listing listings[] = {
        {"BLOBReport", "BLOB Report",
         [](bp_maint_test::Session &s, std::string *listed) {
             bp_blob_report_batch_t batch;
             std::string e = text_of(bp_trans_blob_report_client(transaction_of(s), width_of(s), "", 0, &batch));
             for (const bp_report_blob_row_t &row : batch.rows) *listed += hex(row.tag, size_t(row.tag_length)) + "\n";
             return e;
         }},
        {"BLOBReport from the lowest tag", "BLOB Report",
         [](bp_maint_test::Session &s, std::string *listed) {
             bp_blob_report_batch_t batch;
             const std::string lowest(size_t(width_of(s)), '\0');
             std::string e = text_of(bp_trans_blob_report_client(transaction_of(s), width_of(s), lowest, 1, &batch));
             for (const bp_report_blob_row_t &row : batch.rows) *listed += hex(row.tag, size_t(row.tag_length)) + "\n";
             return e;
         }},
        {"Dump BLOBSReport", "Dump",
         [](bp_maint_test::Session &s, std::string *listed) {
             Printed out;
             std::string e = text_of(bp_trans_dump_blobs_report(out.stream(), nullptr, transaction_of(s), ""));
             *listed = out.text();
             return e;
         }},
        {"Dump BLOBSReport of a tag", "Dump",
         [&stored_bytes](bp_maint_test::Session &s, std::string *listed) {
             Printed out;
             std::string e = text_of(bp_trans_dump_blobs_report(out.stream(), nullptr, transaction_of(s), stored_bytes));
             *listed = out.text();
             return e;
         }},
        {"QueryAllBLOBs", "Query All BLOBs",
         [](bp_maint_test::Session &s, std::string *listed) {
             bp_handle_query_iterator_t *it = nullptr;
             std::string e = text_of(bp_handle_query_iterator_create(s.session, nullptr, &it));
             rope *tag = rope_create_cstr("");
             bp_blob_query_record_t record{tag, 0, 0, 0, 0, 0, 0, 0};
             // Up to the end record (an empty tag), or a bound far beyond the pool.
             for (int i = 0; e.empty() && i < 1000; ++i) {
                 e = text_of(bp_handle_query_iterator_next(it, nullptr, &record));
                 if (!e.empty() || rope_length(tag) == 0) break;
                 *listed += hex(reinterpret_cast<const uint8_t *>(rope_data(tag)), size_t(rope_length(tag))) + "\n";
             }
             rope_destroy(tag);
             if (it != nullptr) bp_handle_query_iterator_destroy(it);
             return e;
         }},
        {"Status", "Status",
         [](bp_maint_test::Session &s, std::string *listed) {
             array *sets = array_create(sizeof(ml_observe *));
             std::string e = text_of(bp_trans_status_client(transaction_of(s), sets));
             for (uint64_t i = 0; i < array_get_length(sets); ++i) {
                 ml_observe *o = *static_cast<ml_observe **>(array_get(sets, i));
                 ml_observe_value value;
                 ml_observe_get(o, "Virtual Server ID", 0, &value);
                 *listed += std::string(value.value) + "\n";
                 ml_observe_destroy(o);
             }
             array_destroy(sets);
             return e;
         },
         false},
    };
    struct Client {
        const char *vserver, *password;
        bool allowed;
    };
    const Client clients[] = {{"open", "", false}, {"granted", "", true}, {"secure", "letmein", true}};
    for (const Listing &x : listings) {
        for (const Client &c : clients) {
            SCOPED_TRACE(std::string(x.name) + " from " + c.vserver);
            bp_maint_test::Session client;
            ASSERT_EQ(open(&client, c.vserver, c.password), "");
            std::string listed;
            const std::string reply = x.run(client, &listed);
            if (c.allowed) {
                EXPECT_EQ(reply, "");
                EXPECT_NE(listed, "");
                if (x.names_the_blob) EXPECT_NE(lower(listed).find(victim_tag), std::string::npos) << listed;
                // (The pool stays open for the victim: the client ends its
                // Blockpool transaction, its handle is dropped with it.)
                EXPECT_EQ(text_of(bp_session_handle_transaction_finish(client.session)), "") << "the connection goes on";
            } else {
                EXPECT_EQ(reply, std::string("10024: Transaction ") + x.display +
                                     " is not allowed without security on virtual server \"open\".\n");
                EXPECT_EQ(lower(listed).find(victim_tag), std::string::npos) << listed;
                EXPECT_NE(text_of(bp_session_handle_transaction_finish(client.session)), "") << "the connection ends";
            }
        }
    }
    // The verify forms a client without security may run (they only read):
    // their errors, the failure point failing the first read of a BLOB's
    // blocklets (the victim's, the one BLOB yet).
    const std::pair<const char *, std::function<std::string(bp_maint_test::Session &)>> verifies[] = {
        {"Verify",
         [](bp_maint_test::Session &s) {
             int32_t status = -1;
             return text_of(bp_trans_verify_client(transaction_of(s), BP_VERIFY_BLOB_DATA, &status));
         }},
        {"Verify2",
         [](bp_maint_test::Session &s) {
             int32_t status = -1;
             std::string findings;
             return text_of(
                 bp_handle_verify(s.session, nullptr, BP_VERIFY_BLOB_DATA, false, nullptr, 0, &status, &findings));
         }},
    };
    for (const auto &[name, verify] : verifies) {
        for (const Client &c : clients) {
            SCOPED_TRACE(std::string(name) + " meeting a read error, from " + c.vserver);
            bp_maint_test::Session client;
            ASSERT_EQ(open(&client, c.vserver, c.password), "");
            test_failure_points::arm("BLOB_STORE_READ", 1, EIO);
            const std::string reply = verify(client);
            test_failure_points::disarm();
            EXPECT_NE(reply.find("Error reading blocklets from BLOB "), std::string::npos) << reply;
            if (c.allowed) {
                EXPECT_NE(lower(reply).find(victim_tag), std::string::npos) << reply;
            } else {
                EXPECT_EQ(lower(reply).find(victim_tag), std::string::npos) << reply;
                EXPECT_NE(reply.find("BLOB <tag withheld>."), std::string::npos) << reply;
            }
            EXPECT_EQ(text_of(bp_session_handle_transaction_finish(client.session)), "") << "the connection goes on";
        }
    }
    // What stays open, one after the other on one connection without
    // security: none of it names the victim's BLOB.
    bp_maint_test::Session reader;
    ASSERT_EQ(open(&reader, "open"), "");
    const std::vector<uint8_t> own = reader.store(bp_maint_test::noise(5000, 22));
    ASSERT_FALSE(own.empty());
    const std::string own_bytes(own.begin(), own.end());
    const std::pair<const char *, Run> open_forms[] = {
        {"Report Full",
         [](bp_maint_test::Session &s, std::string *listed) {
             bp_report_t *report = bp_report_create();
             std::string e = text_of(bp_trans_report_client(transaction_of(s), BP_REPORT_FULL, report));
             *listed = bp_report_get_text(report);
             bp_report_destroy(report);
             return e;
         }},
        {"ConnectionsReport",
         [](bp_maint_test::Session &s, std::string *listed) {
             uint32_t time = 0;
             std::vector<bp_connections_record_t> records;
             std::string e = text_of(bp_trans_connections_report_client(transaction_of(s), &time, &records));
             for (const bp_connections_record_t &r : records) *listed += r.id + "\n";
             return e;
         }},
        {"Dump Metrics",
         [](bp_maint_test::Session &s, std::string *listed) {
             Printed out;
             std::string e = text_of(bp_trans_dump_metrics(out.stream(), nullptr, transaction_of(s), false));
             *listed = out.text();
             return e;
         }},
        {"Dump Tag of its own BLOB",
         [&own_bytes](bp_maint_test::Session &s, std::string *listed) {
             Printed out;
             std::string e = text_of(bp_trans_dump_tag(out.stream(), nullptr, transaction_of(s), own_bytes, true, true));
             *listed = out.text();
             return e;
         }},
    };
    for (const auto &[name, run] : open_forms) {
        SCOPED_TRACE(name);
        std::string listed;
        EXPECT_EQ(run(reader, &listed), "");
        EXPECT_EQ(lower(listed).find(victim_tag), std::string::npos) << listed;
    }
    std::vector<uint8_t> back;
    EXPECT_EQ(bp_maint_test::retrieve_whole(reader.session, nullptr, own, &back), "");
    EXPECT_EQ(text_of(bp_session_handle_transaction_finish(reader.session)), "");
    // The victim's session went on through every refusal.
    back.clear();
    EXPECT_EQ(bp_maint_test::retrieve_whole(victim.session, nullptr, stored, &back), "");
    EXPECT_TRUE(back == data) << "read back " << back.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(victim.close(), "");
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

void forget_sleeps() {
    std::lock_guard<std::mutex> hold(g_slept_mutex);
    g_slept.clear();
}

// Each failed authentication doubles the wait before the next attempt from
// that address on that virtual server, up to the cap, and before the next
// attempt from any address on that virtual server; another virtual server
// waits for nothing; a success clears its address's count, not the virtual
// server's.
TEST_F(Limits, FailedAuthenticationsDelayTheirAddressAndVirtualServer) {
    bp_server_t *server = service_.server();
    {
        std::lock_guard<std::mutex> hold(server->auth_failures.mutex);
        server->auth_failures.sleep = record_sleep;
    }
    forget_sleeps();
    auto attempt = [&](const char *source, const char *vserver, const char *password) {
        Session s;
        std::string result = session(&s, vserver, password, source);
        // The server has recorded the outcome once it ends the connection.
        if (!result.empty()) {
            EXPECT_TRUE(closed_within(s.fd(), kBound));
        }
        return result;
    };
    auto counted = [&](const std::string &key) {
        std::lock_guard<std::mutex> hold(server->auth_failures.mutex);
        return server->auth_failures.entries.count(key) != 0;
    };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(attempt("127.0.0.1", "secure", "guess").substr(0, 6), "10027:") << i;
    std::vector<uint64_t> expected = {250, 500, 1000, 2000, 4000, 8000, 8000};
    EXPECT_EQ(slept(), expected);
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.1", "secure"), BP_AUTH_DELAY_MAX_MS);
    // Another virtual server of this address: no wait.
    EXPECT_EQ(attempt("127.0.0.1", "open", ""), "");
    EXPECT_EQ(slept(), expected);
    // Another address on this virtual server waits the cap, no longer, and
    // the right password gets in.
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.2", "secure"), BP_AUTH_DELAY_MAX_MS);
    EXPECT_EQ(attempt("127.0.0.2", "secure", "letmein"), "");
    expected.push_back(BP_AUTH_DELAY_MAX_MS);
    EXPECT_EQ(slept(), expected);
    // The right password from the guessing address: after the wait, its own
    // count is cleared; the virtual server's stays.
    EXPECT_EQ(attempt("127.0.0.1", "secure", "letmein"), "");
    expected.push_back(BP_AUTH_DELAY_MAX_MS);
    EXPECT_EQ(slept(), expected);
    EXPECT_FALSE(counted("127.0.0.1/secure"));
    EXPECT_TRUE(counted("*/secure"));
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.1", "secure"), BP_AUTH_DELAY_MAX_MS);
    EXPECT_EQ(bp_server_auth_delay_ms(server, "127.0.0.1", "open"), 0u);
}

// A guesser that takes a new source address for every attempt is slowed as
// one: the waits double from attempt to attempt up to the cap and never
// beyond it, and the holder of the password, from yet another address,
// waits at most the cap and gets in.
TEST_F(Limits, RotatingAddressesAreDelayedAsOneUpToTheCap) {
    bp_server_t *server = service_.server();
    {
        std::lock_guard<std::mutex> hold(server->auth_failures.mutex);
        server->auth_failures.sleep = record_sleep;
    }
    const size_t before = slept().size();
    for (int i = 0; i < 10; ++i) {
        const std::string source = "127.0.1." + std::to_string(i + 1);
        Session s;
        EXPECT_EQ(session(&s, "secure", "guess", source.c_str()).substr(0, 6), "10027:") << source;
        EXPECT_TRUE(closed_within(s.fd(), kBound)) << source;
    }
    const std::vector<uint64_t> all = slept();
    const std::vector<uint64_t> waits(all.begin() + long(before), all.end());
    EXPECT_EQ(waits, (std::vector<uint64_t>{250, 500, 1000, 2000, 4000, 8000, 8000, 8000, 8000}));
    Session holder;
    EXPECT_EQ(session(&holder, "secure", "letmein", "127.0.2.1"), "");
    EXPECT_EQ(holder.ping(), "");
    EXPECT_EQ(slept().back(), BP_AUTH_DELAY_MAX_MS);
}

}  // namespace
