// Generic TCP server on loopback: the client limit and the rejected
// function, the client IP pattern, client numbers, the stop that gives
// connected clients the hard deadline, and the command-line reader.
#include "common/network/server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/network/clientsv.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

namespace {

// Runs a server on a loopback port in a second thread, connects to it as ordinary clients and
// compares what they read back. A Server test may adjust the record that SetUp made, then calls
// start(), which waits for the bound port. On the server's side serve and refuse answer with one
// line each. The result of server_start reaches result_ through text_of, so it may be read only
// after the thread is joined. The other two fixtures need no running server: one feeds bytes to
// the command-line reader, the other stops processes named in a PID file.
std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string t = ml_error_stack_text(e, 2);
    ml_error_stack_destroy(e);
    return t;
}

std::atomic<int> g_served{0};
std::vector<uint64_t> g_numbers;
std::mutex g_numbers_mutex;

// Answers "hi <client number>" and waits until the client goes away or the
// connection's deadline passes.
void serve(server_t *, cs_t *cs, ml_log *) {
    ++g_served;
    // The client number travels in the connection's user data as a pointer-sized integer, so it is
    // cast back here.
    uint64_t number = uint64_t(uintptr_t(cs_get_user_data(cs)));
    {
        // Clients are served at the same time on different threads, so the shared vector needs the
        // lock.
        std::lock_guard<std::mutex> hold(g_numbers_mutex);
        g_numbers.push_back(number);
    }
    std::string hi = "hi " + std::to_string(number) + "\n";
    cs_write(cs, hi.data(), int64_t(hi.size()));
    cs_flush(cs);
    // A silent client keeps this loop inside cs_read, and with it the server thread and the
    // client's place under the limit.
    char c;
    while (cs_read(cs, &c, 1) == 1) {
    }
}

void refuse(cs_t *cs) {
    static const char line[] = "FULL\r\n";
    // Sends six bytes; the array has a seventh, the terminating zero, which must not go out.
    cs_write(cs, line, sizeof line - 1);
    cs_flush(cs);
}

class Server : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        static const cs_hooks hooks = {nullptr, nullptr, 100000};
        cs_set_hooks(&hooks);
        g_served = 0;
        g_numbers.clear();
        m_ = server_create();
        m_->listen_ip = "127.0.0.1";
        // Port 0 lets the system pick a free port; start() learns which one from bound_port.
        m_->port = 0;
        m_->connection = serve;
        m_->rejected = refuse;
        m_->hard_timeout = 1;
        m_->timeout_ms = 5000;
    }
    void TearDown() override {
        // Some tests have stopped and joined already, in which case joinable() is false. The join
        // must come before server_destroy, since the thread uses m_ inside server_start.
        server_request_stop(m_);
        if (thread_.joinable()) thread_.join();
        server_destroy(m_);
        cs_set_hooks(nullptr);
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    uint16_t start() {
        thread_ = std::thread([this] { result_ = text_of(server_start(m_)); });
        test_wait::until([this] { return m_->bound_port.load() != 0; }, "the server to bind its port");
        return m_->bound_port.load();
    }
    // The first line the server sends, "" when it closes without one.
    static std::string line(cs_t *cs) {
        // The line feed is dropped but a carriage return is kept, so "FULL\r\n" comes back as
        // "FULL\r". An empty line and a failed read both give "".
        std::string s;
        char c;
        while (cs_read(cs, &c, 1) == 1 && c != '\n') s.push_back(c);
        return s;
    }
    cs_t *client(uint16_t port) {
        cs_t *cs = nullptr;
        EXPECT_EQ(text_of(cs_connect("127.0.0.1", port, test_wait::kPeerLimitMs, nullptr, nullptr, &cs)), "");
        // The read limit keeps line() from blocking without end when the server sends nothing.
        if (cs != nullptr) cs_set_read_timeout(cs, test_wait::kPeerLimitMs);
        return cs;
    }
    server_t *m_ = nullptr;
    std::thread thread_;
    std::string result_;
};

TEST_F(Server, ClientLimitAndNumbers) {
    server_set_max_clients(m_, 2);
    uint16_t port = start();
    ASSERT_NE(port, 0);
    cs_t *a = client(port);
    cs_t *b = client(port);
    // Numbers follow the order of acceptance and a connected before b, so the greetings are fixed
    // although two threads write them.
    EXPECT_EQ(line(a), "hi 1");
    EXPECT_EQ(line(b), "hi 2");
    cs_t *c = client(port);
    EXPECT_EQ(line(c), "FULL\r") << "the third client goes to the rejected function";
    EXPECT_EQ(line(c), "") << "and is closed";
    cs_destroy(c);
    cs_destroy(a);
    // Once a client has gone, a new one is served with the next number.
    test_wait::until([this] { return server_get_client_count(m_) <= 1; }, "the server to let the first client go");
    cs_t *d = client(port);
    // The number is 3 and not 4, because the refused client used none up.
    EXPECT_EQ(line(d), "hi 3");
    cs_destroy(d);
    cs_destroy(b);
    server_request_stop(m_);
    // The server thread writes result_, so the join must come before the comparison below.
    thread_.join();
    EXPECT_EQ(result_, "");
}

TEST_F(Server, ClientPatternClosesBeforeAnyByte) {
    m_->client_ip = "127.0.0.9";
    uint16_t port = start();
    ASSERT_NE(port, 0);
    cs_t *a = client(port);
    EXPECT_EQ(line(a), "");
    cs_destroy(a);
    EXPECT_EQ(g_served.load(), 0);
}

TEST_F(Server, StopGivesConnectedClientsTheHardDeadline) {
    server_set_max_clients(m_, 4);
    uint16_t port = start();
    ASSERT_NE(port, 0);
    cs_t *a = client(port);
    // Reading the greeting first makes certain that the client is being served when the stop is
    // requested.
    EXPECT_EQ(line(a), "hi 1");
    // The client stays connected and silent; the stop must not wait for it
    // beyond the hard deadline (1 s) and a wait slice (1 s): a bound ten
    // times that, where without the deadline it would wait for ever.
    auto t0 = std::chrono::steady_clock::now();
    server_request_stop(m_);
    thread_.join();
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(line(a), "") << "its connection was closed";
    cs_destroy(a);
}

class ServerCommandLine : public test_capture::BankTest {};

TEST_F(ServerCommandLine, TelnetAndControlBytesDropped) {
    struct Case {
        // Inputs with control bytes are built with a byte count that must match the literal: Q, U,
        // three control bytes, I, T and the line feed make 8.
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"HELP\r\n", {"HELP"}},
        {std::string("QU\xff\xfb\x01IT\n", 8), {"QUIT"}},    // IAC WILL ECHO inside the word
        {std::string("\xff\xf4  stat \x01us \n", 14), {"stat us"}},  // IAC IP, a control byte, blanks
        {"one\ntwo\n", {"one", "two"}},
        {"no newline", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        i_stream *in = is_create();
        is_att_buffer(in, c.input.data(), c.input.size());
        rope *line = rope_create_cstr("");
        std::vector<std::string> got;
        while (server_read_command_line(in, line)) got.push_back(rope_cstr(line));
        // The case without a line feed expects no line at all, so unfinished text at the end of
        // the input is not handed out.
        EXPECT_EQ(got, c.lines);
        EXPECT_STREQ(rope_cstr(line), "") << "emptied at the end of input";
        rope_destroy(line);
        is_destroy(in);
    }
}

class ServerStop : public test_capture::BankTest {};

TEST_F(ServerStop, ByPidFile) {
    test_tmp::Dir dir("server_stop_");
    ASSERT_FALSE(dir.path().empty());
    std::string path = std::string(dir) + "/master.pid";
    // Writes the content to the PID file, runs the stop against it with the problem counter at 0,
    // and returns the counter with the printed text. Each run rewrites the file, so nothing
    // carries over in it.
    auto run = [&](const std::string &content, char severity) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(content.c_str(), f);
        fclose(f);
        rope *out = rope_create_cstr("");
        o_stream *s = os_create();
        os_att_rope(s, out);
        uint32_t problems = 0;
        server_stop_by_pid_file(s, &problems, path.c_str(), "corvane", severity);
        os_destroy(s);
        std::string text = rope_cstr(out);
        rope_destroy(out);
        return std::make_pair(problems, text);
    };
    auto empty = run("", '8');
    EXPECT_EQ(empty.first, 1u);
    EXPECT_NE(empty.second.find("S: The server was not running (PID file is empty)."), std::string::npos) << empty.second;
    auto corrupt = run("12ab\n", '8');
    EXPECT_EQ(corrupt.first, 1u);
    EXPECT_NE(corrupt.second.find("did not consist of a decimal"), std::string::npos) << corrupt.second;
    // A live process (a child of ours, reaped as soon as it ends) stopped hard.
    pid_t child = fork();
    if (child == 0) {
        // The child ends by itself after 60 seconds, so the reaper's join returns even when the
        // stop has no effect.
        execlp("sleep", "sleep", "60", (char *)nullptr);
        // Reached only when the exec failed; _exit leaves without running the exit handlers
        // inherited from the test process.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // An ended child keeps its PID until it is waited for, so without a reaper running alongside,
    // the process could still be found after it was stopped.
    std::thread reaper([child] { waitpid(child, nullptr, 0); });
    auto live = run(std::to_string(child) + "\n", 'Y');
    reaper.join();
    EXPECT_EQ(live.first, 0u) << live.second;
    EXPECT_NE(live.second.find("The server will stop immediately..."), std::string::npos) << live.second;
    EXPECT_NE(live.second.find("(PID=" + std::to_string(child) + ") was successfully stopped."), std::string::npos);
    // The child has been reaped by now, so the same PID that gave no problem before counts as one.
    auto gone = run(std::to_string(child) + "\n", 'Y');
    EXPECT_EQ(gone.first, 1u);
    EXPECT_NE(gone.second.find("However, no process could be found with that PID."), std::string::npos) << gone.second;
}

}  // namespace
