// Sockets and poll sets on loopback (127.0.0.1 and ::1): connect, listen,
// accept, options and their verification, reads and writes at the edges,
// and waits on many descriptors.
#include "common/network/ml_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/containers/hash_table.h"
#include "common/network/ml_socket_poll.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace {

// Exercises sockets and poll sets over connections and pipes that the tests open themselves, with
// one thread playing both ends. listen_on opens a listener on a port the system picks, and pair
// builds on it to hand a test a connected client and its accepted server end. Calls that can fail
// return an error stack that is null on success; a test reads it through text_of, which gives an
// empty string for null, before dropping it. TearDown turns leftover assertion messages into
// failures, so a test that provokes messages must check and clear them itself.
std::string text_of(ml_error_stack *e) { return e != nullptr ? ml_error_stack_text(e, 3) : ""; }

class SocketTest : public test_capture::BankTest {
protected:
    // The messages become failures before the reports are cleared; clearing first would hide them,
    // and not clearing would carry them past this test.
    void TearDown() override {
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        test_capture::reports().clear();
        BankTest::TearDown();
    }

    // A listener on host with a free port.
    ml_socket_t *listen_on(const char *host, uint16_t *port) {
        ml_socket_t *l = nullptr;
        // Port 0 makes the system choose a free port, so the number has to be read back from the
        // bound address below.
        ml_error_stack *e = ml_socket_listen(host, 0, 8, ML_SOCKET_REUSEADDR, &l);
        EXPECT_EQ(e, nullptr) << text_of(e);
        ml_error_stack_drop(e);
        // On this path *port keeps the caller's value, so callers test the returned pointer before
        // using the port.
        if (l == nullptr) return nullptr;
        EXPECT_EQ(ml_socket_addr_port(ml_socket_get_local_addr(l), port), nullptr);
        return l;
    }

    // A connected pair through host: client and the accepted server end.
    bool pair(const char *host, uint32_t flags, ml_socket_t **client, ml_socket_t **server) {
        uint16_t port = 0;
        ml_socket_t *l = listen_on(host, &port);
        if (l == nullptr) return false;
        ml_error_stack *e = ml_socket_connect(host, port, flags, nullptr, 5000000, client);
        EXPECT_EQ(e, nullptr) << text_of(e);
        ml_error_stack_drop(e);
        if (*client != nullptr) {
            // The accept can follow the connect on the same thread because the kernel completes
            // the handshake for a queued connection. It is skipped when the connect failed, since
            // there would be nothing to accept.
            e = ml_socket_accept(l, 0, server);
            EXPECT_EQ(e, nullptr) << text_of(e);
            ml_error_stack_drop(e);
        }
        // An accepted connection does not depend on its listener, so the pair outlives this close.
        ml_socket_close(l);
        return *client != nullptr && *server != nullptr;
    }
};

bool ipv6_loopback() {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *r = nullptr;
    if (getaddrinfo("::1", "1", &hints, &r) != 0) return false;
    freeaddrinfo(r);
    // Resolving the numeric text does not show that the kernel offers the address family, so a
    // socket is opened as well.
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    close(s);
    return true;
}

TEST_F(SocketTest, ExchangeOnBothLoopbacks) {
    for (const char *host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        if (strchr(host, ':') != nullptr && !ipv6_loopback()) continue;
        ml_socket_t *c = nullptr, *s = nullptr;
        ASSERT_TRUE(pair(host, ML_SOCKET_NODELAY | ML_SOCKET_KEEPALIVE, &c, &s));
        EXPECT_EQ(ml_socket_write(c, "hello", 5), 5);
        // The zeroed buffer ends the five bytes read below with a NUL, which the string comparison
        // needs.
        char buf[16] = {};
        bool available = false;
        ASSERT_EQ(ml_socket_wait_readable(s, 5000000, &available), nullptr);
        EXPECT_TRUE(available);
        EXPECT_EQ(ml_socket_read(s, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "hello");
        // Addresses of both ends agree.
        EXPECT_TRUE(ml_socket_addr_equal(ml_socket_get_remote_addr(c), ml_socket_get_local_addr(s)));
        uint16_t a = 0, b = 0;
        EXPECT_EQ(ml_socket_addr_port(ml_socket_get_local_addr(c), &a), nullptr);
        EXPECT_EQ(ml_socket_addr_port(ml_socket_get_remote_addr(s), &b), nullptr);
        // The client's port was picked by the system, so it is compared between the two ends and
        // not with a fixed number.
        EXPECT_EQ(a, b);
        // The client is shut down but not yet closed here, so the 0 read by the server comes from
        // the shutdown alone.
        EXPECT_TRUE(ml_socket_shutdown(c, 1));
        EXPECT_EQ(ml_socket_read(s, buf, sizeof buf), 0);  // end of stream
        ml_socket_close(c);
        ml_socket_close(s);
    }
}

// The connect loop moves on from a refusing address to an accepting one and
// keeps no error of the first.
TEST_F(SocketTest, ConnectFallsBackToTheNextAddress) {
    uint16_t port = 0;
    ml_socket_t *l = listen_on("127.0.0.1", &port);
    ASSERT_NE(l, nullptr);
    // The port is passed as digits because AI_NUMERICSERV rules out service names.
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *refusing = nullptr, *accepting = nullptr;
    // Nothing listens on 127.0.0.2 (the listener is bound to 127.0.0.1 only).
    const char *first = ipv6_loopback() ? "::1" : "127.0.0.2";
    ASSERT_EQ(getaddrinfo(first, service.c_str(), &hints, &refusing), 0);
    ASSERT_EQ(getaddrinfo("127.0.0.1", service.c_str(), &hints, &accepting), 0);
    // Joins two separate resolver results into one list with the refusing address at its head, so
    // the connect has to fail once before it reaches the listener. The joined list is handed over
    // below and the test frees neither part.
    refusing->ai_next = accepting;
    ml_socket_t *c = nullptr;
    ml_error_stack *e = ml_socket_connect_addr(ml_socket_addr_adopt_list(refusing), 0, nullptr,
                                               5000000, &c);
    EXPECT_EQ(e, nullptr) << text_of(e);
    ml_error_stack_drop(e);
    ASSERT_NE(c, nullptr);
    // The remote address shows which entry of the list was used; a non-null socket alone would
    // not.
    rope *r = rope_create_cstr(nullptr);
    EXPECT_EQ(ml_socket_addr_host_text(ml_socket_get_remote_addr(c), r), nullptr);
    EXPECT_STREQ(rope_cstr(r), "127.0.0.1");
    rope_destroy(r);
    ml_socket_close(c);

    // With only the refusing address the connect reports it.
    ASSERT_EQ(getaddrinfo(first, service.c_str(), &hints, &refusing), 0);
    e = ml_socket_connect_addr(ml_socket_addr_adopt_list(refusing), 0, nullptr, 5000000, &c);
    ASSERT_NE(e, nullptr);
    // Before this call c still held the pointer of the socket closed above, so null here shows
    // that a failed connect resets the result.
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(text_of(e).find("Error connecting socket: "), std::string::npos) << text_of(e);
    ml_error_stack_drop(e);
    ml_socket_close(l);
}

TEST_F(SocketTest, OptionTableIsSetAndVerified) {
    uint16_t port = 0;
    ml_socket_t *l = listen_on("127.0.0.1", &port);
    ASSERT_NE(l, nullptr);
    struct Case {
        uint32_t id, value;
        const char *error;  // nullptr: verifies
    };
    // For buffer sizes the verification expects twice the value that was set, as Linux reports it:
    // 65536 must come back as 131072. A request for 1 therefore expects 2, and the kernel's larger
    // minimum makes it fail.
    const Case cases[] = {
        {ML_SOCKET_OPT_RCVBUF, 65536, nullptr},  // the kernel reports 131072
        {ML_SOCKET_OPT_NODELAY, 0, nullptr},
        {ML_SOCKET_OPT_KEEPALIVE, 1, nullptr},
        {ML_SOCKET_OPT_KEEPIDLE, 30, nullptr},
        {ML_SOCKET_OPT_NONE, 5, nullptr},
        // The kernel raises a tiny buffer to its minimum.
        {ML_SOCKET_OPT_SNDBUF, 1, "Failed to verify buffer socket option: 7, expected 2, got"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id);
        // Each case gets a fresh table holding a single option, so a failure belongs to that
        // option and nothing carries over from the case before.
        hash_table *options = hash_table_create(HASH_TABLE_LINEAR, 4, 4, 4);
        hash_table_put(options, &k.id, &k.value);
        ml_socket_t *c = nullptr;
        ml_error_stack *e = ml_socket_connect("127.0.0.1", port, 0, options, 5000000, &c);
        if (k.error == nullptr) {
            EXPECT_EQ(e, nullptr) << text_of(e);
            ml_socket_t *s = nullptr;
            // Accepting and closing the server end takes this case's connection off the listener's
            // queue before the next case connects.
            ml_error_stack_drop(ml_socket_accept(l, 0, &s));
            ml_socket_close(s);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK);
            EXPECT_NE(text_of(e).find(k.error), std::string::npos) << text_of(e);
            EXPECT_EQ(c, nullptr);
        }
        ml_error_stack_drop(e);
        ml_socket_close(c);
        hash_table_destroy(options);
    }
    ml_socket_close(l);
}

TEST_F(SocketTest, ListenRefusesBadArgumentsBeforeTheNetwork) {
    ml_socket_t *l = nullptr;
    // The .invalid domain never resolves, so a lookup made first would give another error; this
    // exact text shows that the port is checked before it.
    ml_error_stack *e = ml_socket_listen("no-such-host.invalid", 70000, 8, 0, &l);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), -1);
    EXPECT_EQ(text_of(e), "Port (70000) not in [0,65535]");
    ml_error_stack_drop(e);
    // The port is valid now, which leaves the queue length of 0 as the argument to refuse.
    e = ml_socket_listen("no-such-host.invalid", 1, 0, 0, &l);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), -1);
    EXPECT_EQ(text_of(e), "Queuelen == 0.");
    ml_error_stack_drop(e);
    EXPECT_EQ(l, nullptr);
}

TEST_F(SocketTest, IdleNonBlockingReadAndClosedPeerWrite) {
    // Under the default action a SIGPIPE ends the process, so merely getting past the refused
    // write below shows that the socket write raises none.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL) != SIG_ERR, true);
    ml_socket_t *c = nullptr, *s = nullptr;
    // The flag goes to the connecting end only; pair accepts the server end with no flags.
    ASSERT_TRUE(pair("127.0.0.1", ML_SOCKET_NONBLOCKING, &c, &s));
    char buf[64];
    // -2 means that nothing has arrived yet, which keeps an idle socket apart from end of stream
    // (0) and failure (-1).
    EXPECT_EQ(ml_socket_read(c, buf, sizeof buf), -2);
    // Starts as true so that the check below proves the wait itself stored false.
    bool available = true;
    ASSERT_EQ(ml_socket_wait_readable(c, 1500, &available), nullptr);
    EXPECT_FALSE(available);

    ml_socket_close(s);
    // The first writes may still be taken; the peer's reset then refuses.
    ssize_t r = 0;
    test_wait::until([&] { return (r = ml_socket_write(c, buf, sizeof buf)) < 0; }, "a write to be refused");
    EXPECT_EQ(r, -1);
    // Which of the two appears depends on timing: a write that meets the peer's reset gives
    // ECONNRESET, a later one EPIPE.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    ml_socket_close(c);
}

// ---- poll sets ----

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    // An end that a test closes early must be set to -1, or it would be closed twice here,
    // possibly hitting an unrelated descriptor that has since received the same number.
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

TEST_F(SocketTest, PollReportsReadyMembersOnceInInsertionOrder) {
    ml_socket_t *c = nullptr, *s = nullptr;
    ASSERT_TRUE(pair("127.0.0.1", 0, &c, &s));
    Pipe a, b, hup;
    ml_socket_poll_t *set = ml_socket_poll_create();
    // Each member's user data points at its tag, and the tags follow the order of adding, so the
    // tags collected later show the reporting order directly.
    int tags[4] = {0, 1, 2, 3};
    ml_socket_poll_add_fd(set, a.fd[0], &tags[0]);
    ml_socket_poll_add_fd(set, hup.fd[0], &tags[1]);
    ml_socket_poll_add_socket(set, s, &tags[2]);
    ml_socket_poll_add_fd(set, b.fd[0], &tags[3]);
    ml_socket_poll_add_fd(set, b.fd[0], &tags[0]);  // present: nothing changes
    ml_socket_poll_enable_fd(set, a.fd[0], ML_SOCKET_POLL_READ);
    ml_socket_poll_enable_fd(set, hup.fd[0], ML_SOCKET_POLL_READ);
    ml_socket_poll_enable_socket(set, s, ML_SOCKET_POLL_READ | ML_SOCKET_POLL_WRITE);
    // A fresh connection is writable at once, so if this did not take the write interest away, the
    // ready flags checked below would include it.
    ml_socket_poll_disable_socket(set, s, ML_SOCKET_POLL_WRITE);
    ml_socket_poll_enable_fd(set, b.fd[0], ML_SOCKET_POLL_READ);

    // b is written before a although a was added first, so an order of arrival could not pass for
    // the insertion order.
    ASSERT_EQ(write(b.fd[1], "x", 1), 1);
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(ml_socket_write(c, "x", 1), 1);
    close(hup.fd[1]);  // only a hang-up on this one
    hup.fd[1] = -1;

    bool available = false;
    ASSERT_EQ(ml_socket_poll_wait(set, 5000, &available), nullptr);
    ASSERT_TRUE(available);
    std::vector<int> order;
    ml_socket_t *sock = nullptr;
    int fd = 0;
    uint32_t ready = 0;
    void *user = nullptr;
    // Each successful call takes one member's events, which is what makes the loop end.
    while (ml_socket_poll_next(set, &sock, &fd, &ready, &user)) {
        int tag = *static_cast<int *>(user);
        order.push_back(tag);
        EXPECT_EQ(ready, uint32_t(ML_SOCKET_POLL_READ));
        if (tag == 2) {
            EXPECT_EQ(sock, s);
            EXPECT_EQ(fd, -1);
        } else {
            EXPECT_EQ(sock, nullptr);
            EXPECT_GE(fd, 0);
        }
    }
    // Tag 1 is missing because its pipe has only a hang-up. Tag 3 at the end shows that adding b a
    // second time with tag 0 neither moved it nor replaced its user data.
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    EXPECT_FALSE(ml_socket_poll_next(set, &sock, &fd, &ready, &user));

    // A removed member is no longer waited on; absent members are ignored.
    ml_socket_poll_remove_fd(set, a.fd[0]);
    ml_socket_poll_remove_socket(set, s);
    ml_socket_poll_remove_fd(set, b.fd[0]);
    ml_socket_poll_remove_fd(set, b.fd[0]);
    ml_socket_poll_remove_fd(set, hup.fd[0]);
    // The set is empty by now, so this wait sleeps out its 1 ms and must overwrite the true left
    // in available.
    ASSERT_EQ(ml_socket_poll_wait(set, 1, &available), nullptr);
    EXPECT_FALSE(available);

    // Misuse is reported.
    ml_socket_poll_enable_fd(set, a.fd[0], ML_SOCKET_POLL_READ);
    // The descriptor is absent here too, yet only the flag message is expected, so the flags are
    // checked before the membership.
    ml_socket_poll_enable_fd(set, a.fd[0], 4);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Attempt to enable non-existent socket in ml_socket_poll_t.",
                                        "Illegal poll operation(s)"}));
    // Without this TearDown would report the two expected messages as failures.
    test_capture::reports().clear();
    ml_socket_poll_destroy(set);
    ml_socket_close(c);
    ml_socket_close(s);
}

}  // namespace
