// Compact transaction against raw peers. The client object against a raw
// server: unknown status bytes, statistics that are short, cut by the
// server's end or above 32 bits, malformed reply errors and a connection
// closed mid-run end in the server's error or 10021 (or -1 for an unknown
// status) with the object closed where the server ended, never in a crash;
// the client run's request on the wire. The server half against a raw
// client on a real connection to the engine's server over a small pool on
// disk: unknown control bytes end the transaction with its error, bursts
// of commands are answered in order, and a client that goes away mid-run
// leaves the server serving (and the compaction free) for the next
// connection.
#include "blockpool/engine/bp_trans_compact.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/maint/bp_trans_peer_test_util.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_maint_test::DiskService;
using bp_maint_test::Session;
using maint_peer_test::against;
using maint_peer_test::be32;
using maint_peer_test::be64;
using maint_peer_test::code_read;
using maint_peer_test::Played;
using maint_peer_test::raw_client_service;
using maint_peer_test::reply_steps;
using maint_peer_test::Served;
using maint_peer_test::text_of;

class CompactPeer : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

std::string first_line(const std::string &e) { return e.empty() ? "ok" : e.substr(0, e.find('\n')); }

// Drives a compact object over t by ops: 'S' start, 'P' pause, 'p' one
// poll, 'w' polls until paused, 'e' polls until the server's end closed the
// object, 'T' statistics, 'C' close. Each op's outcome in turn; *closed
// whether the object ended closed.
std::string drive(transact_t *t, const std::string &ops, bool *closed) {
    bp_trans_compact_t *c = nullptr;
    const std::string opened = text_of(bp_trans_compact_open(t, 0, &c));
    if (!opened.empty()) {
        *closed = true;
        if (c != nullptr) bp_trans_compact_destroy(c);
        return "open:" + first_line(opened);
    }
    std::string out;
    for (char op : ops) {
        if (!out.empty()) out += ' ';
        out += std::string(1, op) + ":";
        bool running = false;
        std::string e;
        switch (op) {
        case 'S': out += first_line(text_of(bp_trans_compact_start(c))); break;
        case 'P': out += first_line(text_of(bp_trans_compact_pause(c))); break;
        case 'p':
        case 'w':
        case 'e':
            // One poll ('p'), or polls until the server pauses ('w') or
            // ends ('e').
            test_wait::until(
                [&] {
                    e = text_of(bp_trans_compact_poll_status(c, &running));
                    return op == 'p' || !e.empty() || bp_trans_compact_is_closed(c) || (op == 'w' && !running);
                },
                "the compaction's status");
            out += !e.empty()                      ? first_line(e)
                   : bp_trans_compact_is_closed(c) ? "ended"
                   : running                       ? "running"
                                                   : "paused";
            break;
        case 'T': {
            bp_compact_stat s{9, 9, 9};
            e = text_of(bp_trans_compact_get_stat(c, &s));
            out += !e.empty() ? first_line(e)
                              : std::to_string(s.clusters_compacted) + "," + std::to_string(s.clusters_remaining) +
                                    "," + std::to_string(s.bytes_reclaimed);
            break;
        }
        case 'C': out += first_line(text_of(bp_trans_compact_close(c))); break;
        }
    }
    *closed = bp_trans_compact_is_closed(c);
    c->closed = 1;
    bp_trans_compact_destroy(c);
    return out;
}

TEST_F(CompactPeer, ClientTakesOnlyWellFormedReplies) {
    // The server's end: its reply error on channels 1 and 2, EOT, the
    // client's EOT.
    const std::string ends = reply_steps(be32(0), "", 1, 2) + "eot\nwait-eot\n";
    const std::string closes = "wait-eot\n" + reply_steps(be32(0), "", 1, 2) + "eot\n";
    const std::string started = "wait 2 1\nwrite 0 S\nflush 0\n";
    // The transport's own words come first.
    const std::string lost = "10021: Remote server closed connection while reading header.";
    struct Case {
        const char *name;
        std::string script;
        const char *ops;
        std::string expected;
    };
    const Case cases[] = {
        {"started, paused, closed", started + "wait 2 2\nwrite 0 P\nflush 0\n" + closes, "SpPpC",
         "S:ok p:running P:ok p:paused C:ok"},
        {"status X after S", "wait 2 1\nwrite 0 SX\nflush 0\nwait-eot\neot\n", "Sp",
         "S:ok p:-1: Client received unknown status code 88."},
        {"status byte 0", "wait 2 1\nwrite 0 S\\x00\nflush 0\nwait-eot\neot\n", "Sp",
         "S:ok p:-1: Client received unknown status code 0."},
        {"5000 status bytes ending in P", "wait 2 1\nwrite 0 " + std::string(5000, 'S') + "P\nflush 0\n" + closes,
         "SwC", "S:ok w:paused C:ok"},
        {"statistics", "wait 2 1\nwrite 3 " + be64(7) + "\nwrite 4 " + be64(3) + "\nwrite 5 " + be64(4096) +
                           "\nflush 3\nflush 4\nflush 5\n" + closes,
         "TC", "T:7,3,4096 C:ok"},
        {"statistics of 32 bits and more count as 0",
         "wait 2 1\nwrite 3 " + be64(0xFFFFFFFFull) + "\nwrite 4 " + be64(1ull << 32) + "\nwrite 5 " +
             be64(~0ull) + "\nflush 3\nflush 4\nflush 5\n" + closes,
         "TC", "T:0,0,18446744073709551615 C:ok"},
        {"statistics short on an ended channel", "wait 2 1\nwrite 3 \\x00\\x00\\x00\\x01\neoc 3\n" + closes, "TC",
         "T:10021: Malformed compact statistics returned by server. C:ok"},
        {"statistics cut by the server's end with its error",
         "wait 2 1\nwrite 3 \\x00\\x00\n" + reply_steps(be32(7), "Broken.", 1, 2) + "eot\nwait-eot\n", "T",
         "T:7: Broken."},
        {"start answered by the server's end with its error",
         "wait 2 1\n" + reply_steps(be32(BP_ERROR_BUSY), "Busy.", 1, 2) + "eot\nwait-eot\n", "S",
         "S:" + std::to_string(BP_ERROR_BUSY) + ": Busy."},
        {"the server pauses by itself and ends", started + "write 0 P\nflush 0\n" + ends, "Se", "S:ok e:ended"},
        {"close answered by a code of 3 bytes", started + "wait-eot\nwrite 1 \\x00\\x00\\x00\neoc 1\neoc 2\neot\n",
         "SC", "S:ok C:10021: Malformed error code returned by server."},
        {"close answered by a code without text", started + "wait-eot\n" + reply_steps(be32(8), "", 1, 2) + "eot\n",
         "SC", "S:ok C:10021: Malformed error stack returned by server."},
        {"the connection closed after S", "wait 2 1\nclose\n", "S", "S:" + lost},
        {"the connection closed while running", started + "close\n", "Sw", "S:ok w:" + lost},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        bool closed = false;
        const Played p = against(c.script, [&](transact_t *t) -> ml_error_stack * {
            outcome = drive(t, c.ops, &closed);
            return nullptr;
        });
        EXPECT_EQ(p.peer_error, "");
        EXPECT_EQ(outcome, c.expected);
        EXPECT_TRUE(closed);
    }
}

// The client run opens with "K", starts, and ends when the server pauses;
// a server that ends the transaction with its error ends the run with it.
TEST_F(CompactPeer, ClientRunRequestAndEnd) {
    const std::string request = "wait 2 1\nread 0\nread 1\nread 2\n";
    const std::pair<std::string, std::string> cases[] = {
        {request + "write 0 SP\nflush 0\nwait-eot\n" + reply_steps(be32(0), "", 1, 2) + "eot\n", ""},
        {request + reply_steps(be32(BP_ERROR_BUSY), "Busy.", 1, 2) + "eot\nwait-eot\n",
         std::to_string(BP_ERROR_BUSY) + ": Busy."},
    };
    for (const auto &[script, error] : cases) {
        SCOPED_TRACE(error);
        bool cancelled = true;
        const Played p = against(script, [&](transact_t *t) { return bp_trans_compact_client_run(t, &cancelled); });
        EXPECT_EQ(p.peer_error, "");
        EXPECT_EQ(first_line(p.error), error.empty() ? "ok" : error);
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(p.reads, (std::vector<std::string>{"0:Compact", "1:K", "2:S"}));
    }
}

// ---------------------------------------------------------------------------
// The server half against a raw client

void install(bp_server_halves_t *h) { h->by_id[BP_TRANS_COMPACT_ID] = bp_trans_compact_half; }

TEST_F(CompactPeer, ServerHalfAnswersInOrderAndGoesOnServing) {
    DiskService service(raw_client_service(install));
    const std::string open = "write 0 Compact\neoc 0\neoc 1\n";
    const std::string end = "eot\nwait-eot\nread 0\nread 1\nread 2\nnext\n";
    const std::string zero = code_read(1, 0);
    const std::string u64_zero(8, '\0');
    struct Case {
        const char *name;
        std::string script;
        std::vector<std::string> reads;
        bool kept;
    };
    const Case cases[] = {
        {"nothing but the end", open + end, {"0:", zero, "2:"}, true},
        {"start, pause and statistics in one parcel",
         open + "write 2 SPT\nflush 2\nwait 5 8\nread 3\nread 4\nread 5\n" + end,
         {"3:" + u64_zero, "4:" + u64_zero, "5:" + u64_zero, "0:SP", zero, "2:"}, true},
        {"1024 statistics requests in one parcel",
         open + "write 2 " + std::string(1024, 'T') + "\nflush 2\nwait 5 8192\nread 3\nread 4\nread 5\n" + end,
         {"3:" + std::string(8192, '\0'), "4:" + std::string(8192, '\0'), "5:" + std::string(8192, '\0'), "0:",
          zero, "2:"},
         true},
        {"a flags text of 1 KiB", "write 0 Compact\neoc 0\nwrite 1 " + std::string(1024, 'K') + "\neoc 1\n" + end,
         {"0:", zero, "2:"}, true},
        {"an unknown control code",
         open + "write 2 Z\nflush 2\nwait-eot\nread 0\nread 1\nread 2\neot\nnext\n",
         {"0:", code_read(1, 0xFFFFFFFF), "2:Server received unknown control code 90."}, true},
        {"a control byte 0 after a start",
         open + "write 2 S\\x00\nflush 2\nwait-eot\nread 0\nread 1\nread 2\neot\nnext\n",
         {"0:S", code_read(1, 0xFFFFFFFF), "2:Server received unknown control code 0."}, true},
        {"the connection closed while running", open + "write 2 S\nflush 2\nwait 0 1\nclose\n", {}, false},
    };
    // A case after one that ended its connection runs on a new one.
    maint_peer_test::RawClient client(service.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Served s = client.run(c.script);
        EXPECT_EQ(s.peer_error, "");
        EXPECT_EQ(s.reads, c.reads);
        EXPECT_EQ(s.kept, c.kept);
    }
    // A new connection compacts: the compaction of the one that went away
    // was let go of once its loss was seen (busy until then).
    std::string e = "not tried";
    test_wait::until(
        [&] {
            Session next;
            EXPECT_EQ(next.open_remote(service.port()), "");
            bool cancelled = true;
            ml_error_stack *x = bp_handle_compact(next.session, nullptr, &cancelled, nullptr);
            const bool busy = x != nullptr && ml_error_stack_code(x) == BP_ERROR_BUSY;
            e = text_of(x);
            return !busy;
        },
        "the server to let go of the compaction");
    EXPECT_EQ(e, "");
}

}  // namespace
