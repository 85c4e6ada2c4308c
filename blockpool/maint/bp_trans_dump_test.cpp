// Dump transaction against the Blockpool server over a small pool on disk:
// the request checks of every dump type, the Metrics and BLOBs-report
// dumps, the server's named values; the client's one "Cancel" and its
// tuple against a raw server; the remote context's cancel check.
#include "blockpool/engine/bp_trans_dump.h"

#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/maint/bp_trans_report_test_util.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/network/transact.h"
#include "common/runtime/dg.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_admin_test::take;
using maint_trans_test::Captured;

// Fixture for the tests that need a real pool: it adds only the dump transaction's server half to
// what PoolServer provides. Tests that drive the server function themselves fill the pool and skip
// start().
class Dump : public maint_trans_test::PoolServer {
protected:
    void start() {
        // The pool is filled before the server starts, with two BLOBs so that a report has more
        // than one line to show.
        fill({tag_of(1), tag_of(2)});
        start_server([](bp_server_halves_t *h) { h->by_id[BP_TRANSACTION_DUMP] = bp_trans_dump_half; });
    }
};

// All cases share one connection, so a refused request that left unread bytes or a broken state
// behind would show up in the ping or in the case after it.
TEST_F(Dump, EachTypeChecksItsRequest) {
    start();
    bp_server_test::Conn conn(master);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    // Tag is tried at 16 and 20 bytes and BLOBSReport at 8; only the 20-byte tag is accepted.
    const std::string tag20(20, '\x01'), tag16(16, '\x01'), tag8(8, '\x01');
    struct Case {
        const char *type;
        std::vector<std::string> arguments;
        int32_t code;
        // Matched as a substring. An empty text matches any error, so for those rows the code
        // alone decides, as with "1,x", where only code 8 is required.
        const char *text;  // a line of the reply error
    };
    // The type travels on channel 1 and argument i (from 0) on channel 3 + i, channel 2 being kept
    // for the cancel. So the fifth Cluster argument "x" is reported on channel 7, and the second
    // CLUSTERSTATS argument on channel 4. The empty fourth Cluster argument, on channel 6, is not
    // what gets reported. Both spellings of clusterstats are accepted, while "cluster" is unknown:
    // the case of a type name matters for some types and not for others.
    const Case cases[] = {
        {"Cluster", {"5", "DumpData", "ListMetaData", "", "x"}, 7, "Dump type Cluster received unexpected data on channel 7."},
        {"Cluster", {"5", "DumpData", "ListMetaData"}, 0, ""},
        {"Cluster", {"5x"}, 8, "Error parsing received cluster number."},
        {"clusterstats", {"YES"}, 0, ""},
        {"CLUSTERSTATS", {"NO", "extra"}, 7, "Dump type CLUSTERSTATS received unexpected data on channel 4."},
        {"cluster", {"5"}, 7, "Dump type \"cluster\" is unknown."},
        {"Tag", {tag16, "ListMetaData", "ClusterInfo"}, 8, "Tag width was 16 but should be 20."},
        {"Tag", {tag20, "ListMetaData", "ClusterInfo"}, 0, ""},
        {"BLOBSReport", {tag8}, 10018, "The specified tag was an incorrect length. Expected 20 characters."},
        {"All-Blocklets", {"DumpData", "ListMetaData", "abc"}, 8,
         "Error parsing received received minimum reference count (abc)."},
        {"All-Blocklets", {"DumpData", "ListMetaData", "7"}, 0, ""},
        {"BLOBList", {""}, 8, "Didn't receive any cluster number arguments."},
        {"BLOBList", {"1,x"}, 8, ""},
        {"BLOBList", {"1,2,3"}, 0, ""},
        {"Blocklet", {"zz", "4", "DumpData", "ListMetaData"}, 8, "Error parsing received blocklet hash."},
        {"Blocklet", {"00AB", "-4"}, 8, "Error parsing received cluster number."},
        {"Blocklet", {"00AB", "4", "DumpData", "ListMetaData"}, 0, ""},
        {"ClusterTable", {"DumpEntireTable", "1,2"}, 0, ""},
        {"ClusterTable", {"DumpEntireTable", "1,", "x"}, 7, "Dump type ClusterTable received unexpected data on channel 5."},
        {"Cycle", {"x"}, 8, "Error parsing received cycle number."},
        {"Index-Tree", {"DumpArray", "DumpGraph", "x"}, 8, "'x' is not a valid uint32."},
        {"Index-Tree", {"DumpArray", "DumpGraph", "12"}, 0, ""},
        {"BLOB-Tree-Stats", {"a", "b", "c", "d", "e", "f", "g"}, 0, ""},
        {"Find-Blocklet", {std::string(300, 'f')}, 0, ""},
        {"", {}, 7, "Dump type \"\" is unknown."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        Captured out;
        int32_t code = 0;
        const std::string error = take(bp_trans_dump_send(out.stream(), nullptr, conn.t, c.type, c.arguments), &code);
        EXPECT_EQ(code, c.code) << error;
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        // Holds for the accepted rows too: these requests end with code 0 and no dump text, so the
        // table tests request checking and not dump contents.
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(conn.ping(), "") << "the connection goes on";
    }
}

TEST_F(Dump, MetricsAndTheBlobsReportStreamBack) {
    start();
    bp_session_handle_t *r = remote();
    Captured metrics;
    dg_tuple tuple{};
    // Preset to a value other than zero, so that a tuple left alone can be told from one that was
    // reset.
    tuple.warnings = 2;
    ASSERT_EQ(take(bp_trans_dump_metrics(metrics.stream(), &tuple, transaction_of(r), false)), "");
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(metrics.text().rfind("Times are in nanoseconds.\n", 0), 0u) << metrics.text();
    EXPECT_EQ(tuple.warnings, 2u) << "an empty tuple text leaves the caller's tuple";
    Captured report;
    ASSERT_EQ(take(bp_trans_dump_blobs_report(report.stream(), nullptr, transaction_of(r), "")), "");
    const std::string text = report.text();
    EXPECT_NE(text.find("BLOCKPOOL BLOBS REPORT"), std::string::npos);
    // The leading newline ties the match to the start of a line, so the same digits inside another
    // column do not count.
    EXPECT_NE(text.find("\n00000001"), std::string::npos);
    EXPECT_NE(text.find("\n00000002"), std::string::npos);
}

// Runs the server function directly on one end of a transaction pair instead of through start(),
// because the named values are read afterwards from the server end's observe object.
TEST_F(Dump, TheServerPublishesWhatItDumps) {
    fill({tag_of(1)});
    bp_session_handle_t *l = local_copy();
    struct Case {
        const char *type;
        std::vector<std::string> arguments;
        std::vector<std::pair<const char *, const char *>> values;
    };
    // The published values are in display form: an empty cluster list becomes "All Clusters",
    // "DumpEntireTable" becomes "Yes", and the 20 tag bytes of 0xAB become 40 hex digits.
    const Case cases[] = {
        {"ClusterTable", {"DumpEntireTable", ""}, {{"Cluster Number", "All Clusters"}, {"Dump Cache?", "Yes"}}},
        {"ClusterTable", {"No", "3,4"}, {{"Cluster Number", "3,4"}, {"Dump Cache?", "No"}}},
        {"Blocklet", {"00AB", "4"}, {{"Cluster Number", "4"}, {"Blocklet Hash", "00AB"}}},
        {"Cycle", {"9"}, {{"Cycle Number", "9"}, {"Dump Type", "Cycle"}}},
        {"Tag", {std::string(20, '\xAB')}, {{"BLOB Tag", "ABABABABABABABABABABABABABABABABABABABAB"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        bp_test::TransactPair p;
        // Starts at -1 so that the later check for 0 proves the server function returned success.
        int served = -1;
        bp::LocalMaintenance m(bp_session_handle_get_local(l));
        std::thread server([&] { served = bp_trans_dump_server(p.server, log, &m, nullptr, nullptr); });
        Captured out;
        EXPECT_EQ(take(bp_trans_dump_send(out.stream(), nullptr, p.client, c.type, c.arguments)), "");
        // The join must come before the checks: served and the named values are written by the
        // server thread, and both are read without a lock.
        server.join();
        EXPECT_EQ(served, 0);
        for (const auto &[name, value] : c.values) {
            ml_observe_value v;
            ml_observe_get(tr_get_observe(p.server), name, 0, &v);
            EXPECT_STREQ(v.value, value) << name;
        }
    }
}

// ---------------------------------------------------------------------------
// Against a raw server

class RawServer : public test_capture::BankTest {
protected:
    // Plays the script as the server on a second thread while the client runs on the caller's. The
    // result r is filled by that thread, so it may be read only once run() has returned.
    std::string run(const std::string &script, const std::function<ml_error_stack *(transact_t *)> &client,
                    bp_raw_peer_result *r) {
        bp_test::TransactPair p;
        std::thread server([&] {
            take(bp_raw_peer_run(p.server, script, r));
            if (r->closed) cs_pipe_close(p.b);
        });
        std::string e = take(client(p.client));
        server.join();
        return e;
    }
};

// The waits count bytes: 7 for "Metrics" on channel 1, 6 for "Cancel" on channel 2. The second
// read of channel 2, after the pause, would pick up a repeated cancel; it has to come back empty.
TEST_F(RawServer, CancelIsSentOnceAndTheDumpReadToItsEnd) {
    // The server sends text, sees the cancel, sends more and ends.
    const std::string script =
        "wait 1 7\nread 1\nread 3\nwrite 0 first\nflush 0\nwait 2 6\nread 2\nwrite 0  second\nflush 0\n"
        "sleep 50\nread 2\nwrite 0  last\nwrite 1 \\x00\\x00\\x00\\x00\neoc 1\neoc 2\nwrite 3 (W1)\neoc 3\neot\n"
        "wait-eot\nnext\n";
    Captured out;
    dg_tuple tuple{};
    int asked = 0;
    // Answers yes from the first call on and counts the calls. Since it never goes back to no,
    // sending the cancel just once has to be the client's own doing.
    bp_dump_cancel_t cancel{[](void *user) { return ++*static_cast<int *>(user) > 0; }, &asked};
    bp_raw_peer_result r;
    const std::string e = run(script, [&](transact_t *t) {
        return bp_trans_dump_send(out.stream(), &tuple, t, "Metrics", {"NoResetMetrics"}, &cancel);
    }, &r);
    EXPECT_EQ(e, "");
    // Text written after the cancel still arrives: the client keeps reading until the server ends
    // the dump.
    EXPECT_EQ(out.text(), "first second last");
    ASSERT_EQ(r.reads.size(), 4u);
    EXPECT_EQ(r.reads[0], "1:Metrics");
    EXPECT_EQ(r.reads[1], "3:NoResetMetrics");
    EXPECT_EQ(r.reads[2], "2:Cancel");
    EXPECT_EQ(r.reads[3], "2:") << "sent once";
    // More than one call shows that the client went on polling, so the single "Cancel" is not due
    // to a single question.
    EXPECT_GT(asked, 1);
    EXPECT_EQ(tuple.warnings, 1u);
}

// The server's tuple is added to the caller's, which starts at 2 warnings: "(W3,E1)" gives 2 + 3 =
// 5. Empty or unreadable text leaves 2. With "(W1)" the count rises to 3 although the reply code
// is cut to two bytes, so a malformed code does not stop the tuple from being merged.
TEST_F(RawServer, TupleTextIsChecked) {
    struct Case {
        const char *tuple;
        const char *reply_code;
        const char *error;
        uint64_t warnings;
    };
    const Case cases[] = {
        {"(W3,E1)", "\\x00\\x00\\x00\\x00", "", 5},
        {"", "\\x00\\x00\\x00\\x00", "", 2},
        {"garbage", "\\x00\\x00\\x00\\x00", "Received invalid diagnostic tuple from the server.|", 2},
        {"garbage", "\\x00\\x00\\x00\\x08", "Received invalid diagnostic tuple from the server.|", 2},
        {"(W1)", "\\x00\\x00", "Malformed error code returned by server.", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tuple);
        // The reply puts the code on channel 1, the error text on channel 2 and the tuple on
        // channel 3.
        const std::string script = std::string("wait 1 4\nwrite 1 ") + c.reply_code + "\nwrite 2 failed\nwrite 3 " +
                                   c.tuple + "\neot\nwait-eot\nnext\n";
        dg_tuple tuple{};
        tuple.warnings = 2;
        Captured out;
        bp_raw_peer_result r;
        const std::string e = run(script, [&](transact_t *t) {
            return bp_trans_dump_send(out.stream(), &tuple, t, "WorkQueue", {});
        }, &r);
        EXPECT_NE(e.find(c.error), std::string::npos) << e;
        // Finding an empty string always succeeds, so the rows that expect no error need this
        // exact comparison.
        if (*c.error == '\0') {
            EXPECT_EQ(e, "");
        }
        EXPECT_EQ(tuple.warnings, c.warnings);
    }
}

TEST_F(RawServer, TheRemoteContextSeesTheClientsCancel) {
    bp_test::TransactPair p(2000);
    ml_log *log = ml_log_create(nullptr, "dump", nullptr);
    // The remote context is given the server's transaction besides its output stream; that is
    // where it finds the client's cancel.
    bp_dump_context_t *c = bp_dump_context_create_remote(tr_get_output_stream(p.server, 0), nullptr, log, p.server);
    EXPECT_EQ(take(bp_dump_context_check_cancel(c)), "");
    ASSERT_EQ(take(tr_write_string_eoc(p.client, 2, "Cancel")), "");
    // The flush pushes the short message out now, as no later write on this channel would carry it
    // along.
    ASSERT_EQ(take(tr_flush(p.client, 2)), "");
    std::string seen;
    // Delivery takes time, so the check is polled. The assignment inside the condition keeps the
    // error text of the round that succeeded.
    test_wait::until([&] { return !(seen = take(bp_dump_context_check_cancel(c))).empty(); },
                     "the context to see the cancel");
    EXPECT_EQ(seen, "Dump cancelled by remote client.|");
    EXPECT_EQ(take(bp_dump_context_check_cancel(c)), "Dump cancelled by remote client.|") << "latched";
    bp_dump_context_destroy(c);

    // A local context knows only the process's termination.
    bp_dump_context_t *local = bp_dump_context_create_local(tr_get_output_stream(p.server, 0), nullptr, log);
    // The "Cancel" has already reached the server end, but this context was created without the
    // transaction and therefore reports nothing.
    EXPECT_EQ(take(bp_dump_context_check_cancel(local)), "");
    dg_tuple tuple{};
    // The tuple and the stream are set on the context by hand: the warning must both appear in the
    // redirected output, with its "W: " prefix and a newline, and be counted in the tuple.
    local->tuple = &tuple;
    Captured out;
    local->stream = out.stream();
    bp_dump_warning_printf(local, "cluster %u", 7u);
    EXPECT_EQ(out.text(), "W: cluster 7\n");
    EXPECT_EQ(tuple.warnings, 1u);
    bp_dump_context_destroy(local);
    // Destroyed last, because both contexts were created with this log.
    ml_log_destroy(log);
}

}  // namespace
