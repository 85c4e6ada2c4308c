// corvane_bpadmin's report commands on a remote session of the Blockpool
// server over a small pool and on a local session of a copy: what they
// print (the report's fields by name, and the pool's fence record, a
// failed reopen told as failed), the report served while the pool is not
// open (what needs no pool, and the open's refusal), and the refusals of a
// dump and a connections report locally.
#include <stdio.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "bpadmin/bpadmin.h"
#include "blockpool/maint/bp_trans_report_test_util.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/datetime.h"
#include "common/runtime/param.h"
#include "common/runtime/ml_error_stack.h"

#include <stdlib.h>

namespace {

class BpadminReport : public maint_trans_test::PoolServer {
protected:
    // Runs a command; its exit status, with what it printed in out and err.
    int run(bp_session_handle_t *session, std::vector<std::string> words) {
        FILE *o = tmpfile(), *e = tmpfile();
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        bpadmin_t admin{session, o, e, nullptr};
        const std::string name = words[0];
        bpadmin_command_t command = name == "report" ? bpadmin_report
                                    : name == "dump" ? bpadmin_dump
                                                     : bpadmin_blobs_report;
        int status = command(&admin, int(argv.size()), argv.data());
        out = slurp(o);
        err = slurp(e);
        return status;
    }
    static std::string slurp(FILE *f) {
        fflush(f);
        rewind(f);
        std::string text;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) != 0;) text.append(buffer, n);
        fclose(f);
        return text;
    }
    std::string out, err;
};

TEST_F(BpadminReport, CommandsPrintTheReports) {
    fill({tag_of(1), tag_of(2)});
    bp_session_handle_t *l = local_copy();
    start_server([](bp_server_halves_t *h) {
        h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half;
        h->by_id[BP_TRANSACTION_BLOB_REPORT] = bp_trans_blob_report_half;
        h->by_id[BP_TRANSACTION_CONNECTIONS_REPORT] = bp_trans_connections_report_half;
        h->by_id[BP_TRANSACTION_DUMP] = bp_trans_dump_half;
    });
    bp_session_handle_t *r = remote();

    EXPECT_EQ(run(r, {"report", "quick"}), 0) << err;
    EXPECT_EQ(out.rfind("Quick report of " + pool_dir + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("Blockpool server start           = "), std::string::npos);
    EXPECT_EQ(run(r, {"report", "Connections"}), 0) << err;
    EXPECT_NE(out.find("<Id>default</Id>"), std::string::npos) << out;
    EXPECT_EQ(run(r, {"blobs-report"}), 0) << err;
    EXPECT_NE(out.find("BLOCKPOOL BLOBS REPORT"), std::string::npos);
    EXPECT_NE(out.find("\n00000001"), std::string::npos);
    EXPECT_EQ(run(r, {"dump", "Metrics", "NoResetMetrics"}), 0) << err;
    EXPECT_EQ(out.rfind("Times are in nanoseconds.", 0), 0u);
    EXPECT_EQ(run(r, {"dump", "cluster", "1"}), 1);
    EXPECT_EQ(err, "Dump type \"cluster\" is unknown.\n");

    EXPECT_EQ(run(l, {"report", "Summary"}), 0) << err;
    EXPECT_NE(out.find("Blockpool server start           = Not running."), std::string::npos);
    EXPECT_EQ(run(l, {"report", "Connections"}), 1);
    EXPECT_EQ(err, "Connections report should be run for BFST server. There is no server in local mode.\n");
    EXPECT_EQ(run(l, {"blobs-report", "0102"}), 1);
    EXPECT_EQ(err, "BLOB tag sizes do not match.\n");
    EXPECT_EQ(run(l, {"dump", "Metrics"}), 1);
    EXPECT_EQ(run(l, {"report", "Monthly"}), 2);
}

// The report's fields are printed by what they hold, with their values;
// the index-only "Field N" lines are gone for every field that has a name.
TEST_F(BpadminReport, ReportNamesItsFields) {
    fill({tag_of(1)});
    bp_session_handle_t *l = local_copy();
    ASSERT_EQ(run(l, {"report", "Summary"}), 0) << err;
    struct Line {
        const char *name;
        const char *value;
    };
    const Line lines[] = {
        {"entries per index bucket", "42"},
        {"index bucket size in bytes", "512"},
        {"BLOB tag width in bytes", "20"},
    };
    // The build date of the running program reads as a date.
    char build[DT_TEXT_SIZE];
    dt_date_text(param_build_date(), build);
    std::string built = "build date of the running program";
    built.resize(52, ' ');
    EXPECT_NE(out.find("\n" + built + " = " + build + "\n"), std::string::npos) << out;
    for (const Line &l : lines) {
        std::string line = l.name;
        line.resize(52, ' ');
        line += std::string(" = ") + l.value + "\n";
        EXPECT_NE(out.find("\n" + line), std::string::npos) << line << out;
    }
    for (const char *gone : {"Field 9 ", "Field 16 ", "Field 17 "}) EXPECT_EQ(out.find(gone), std::string::npos) << out;
}

// A report of a pool this server saw fenced prints the fence's record: the
// file, the call and the error, and that the pool is not opened again yet
// (a session still uses it); a pool never fenced prints none.
TEST_F(BpadminReport, ReportTellsTheLastFence) {
    fill({tag_of(1)});
    bp_session_handle_t *l = local_copy();
    start_server([](bp_server_halves_t *h) { h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half; });
    bp_session_handle_t *r = remote();
    const std::string failed = pool_dir + "index/index_data.dat";
    ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
    EXPECT_EQ(run(r, {"report", "Summary"}), 0) << err;
    const std::string line = "\nBlockpool fences                 = Fenced 1 time since this process started; last at ";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find(" after a failure: " + ml_fence_describe(failed.c_str(), "fdatasync", EIO) +
                       ". Not opened again yet.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(run(l, {"report", "Summary"}), 0) << err;
    EXPECT_EQ(out.find("Blockpool fences"), std::string::npos) << out;
}

// Every report tells the room of the pool's disk and its disk reserve,
// remotely as locally.
TEST_F(BpadminReport, ReportTellsTheRoomOfThePoolsDisk) {
    fill({tag_of(1)});
    bp_session_handle_t *l = local_copy();
    start_server([](bp_server_halves_t *h) { h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half; });
    bp_session_handle_t *r = remote();
    for (bp_session_handle_t *session : {r, l}) {
        EXPECT_EQ(run(session, {"report", "Quick"}), 0) << err;
        const size_t at = out.find("\nBlockpool disk room              = ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(" bytes free"), std::string::npos) << line;
        EXPECT_NE(line.find("its disk reserve of "), std::string::npos) << line;
    }
}

using bp_admin_test::take;

// Every change of the pool's file layers fails with g_errno; the reopen's
// probe of the disk passes, so that the reopen's open runs.
std::atomic<int> g_errno{EIO};
std::atomic<bool> g_fail_reads{false};  // the array files' reads fail too
bool fail_every_change_but_the_probe(uint64_t *value, const char *name) {
    if (std::string(name).rfind("REOPEN_PROBE_", 0) == 0) return false;
    if (g_fail_reads.load() && std::string(name) == "ARRAY_FILE_READ") {
        *value = EIO;
        return true;
    }
    if (!bp_admin_test::fail_every_change(value, name)) return false;
    *value = uint64_t(g_errno.load());
    return true;
}

// The pool fenced by a failed sync of its index (r's transaction ended
// on it), then the next start's reopen failing on the disk (every change
// refused, the probe passing) within a pause that keeps it from being
// tried again during the test: the fenced pool is kept and serves that
// start. With not_open, the pool is then left not open: a reopen whose
// disk is full opens it read-only, and the next one (the disk failing
// every change and every read) closes that first and fails (the disk
// fences it again on the way: cause is then the last fence's). The pause and the
// disk are set back when this goes.
struct FailedReopen {
    FailedReopen(const std::string &pool_dir, bp_session_handle_t *r, bool not_open = false) {
        const std::string failed = pool_dir + "index/index_data.dat";
        fenced = ml_fence_failed(failed.c_str(), "fdatasync", EIO);
        cause = ml_fence_describe(failed.c_str(), "fdatasync", EIO);
        finished = take(bp_session_handle_transaction_finish(r));
        bp::LocalStore::set_reopen_pause(not_open ? 0 : 3600 * 1000);
        g_errno = not_open ? ENOSPC : EIO;
        ml_failure_point_set_handler(fail_every_change_but_the_probe);
        started = take(bp_session_handle_transaction_start(r));
        if (not_open) {
            read_only = take(bp_session_handle_transaction_finish(r));
            g_errno = EIO;
            g_fail_reads = true;
            started = take(bp_session_handle_transaction_start(r));
            g_fail_reads = false;
            bp::LocalStore::set_reopen_pause(3600 * 1000);
            // The read-only pool's close, on that disk, fenced it again.
            bp_blockpool_fence_record_t record;
            if (bp_blockpool_fence_record(pool_dir.c_str(), &record)) cause = record.cause;
        }
        ml_failure_point_set_handler(nullptr);
    }
    ~FailedReopen() {
        ml_failure_point_set_handler(nullptr);
        g_errno = EIO;
        g_fail_reads = false;
        bp::LocalStore::set_reopen_pause(30000);
    }
    bool fenced = false;
    std::string cause, finished, started, read_only;
};

// The pool fenced, and its reopen by the next transaction start failing on
// the disk: the fenced pool is kept, and that start, and (with the disk
// well again) an administrator's open and start within the pause, are
// served; the report tells the fence, the failed reopen and when it is
// tried next. After the pause the next start opens the pool again and the
// report tells that reopen as succeeded.
TEST_F(BpadminReport, AReopenThatFailedIsToldAsFailedWithTheNextTry) {
    fill({tag_of(1)});
    start_server([](bp_server_halves_t *h) { h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half; });
    bp_session_handle_t *r = remote();
    FailedReopen reopen(pool_dir, r);
    ASSERT_TRUE(reopen.fenced);
    ASSERT_EQ(reopen.finished, "");
    EXPECT_EQ(reopen.started, "");
    // An administrator's connection, as corvane_bpadmin makes it.
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "admin", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_REMOTE;
    rope_set_cstr(info->host_name, "127.0.0.1");
    rope_set_cstr(info->server_id, "default");
    info->port = port;
    info->difference_protocol = BP_BNP_4;
    ASSERT_EQ(take(bp_handle_connect(h, info)), "");
    bp_connect_info_destroy(info);
    EXPECT_EQ(take(bp_handle_open(h, BP_RECOVER_BACKGROUND, nullptr, nullptr)), "");
    EXPECT_EQ(take(bp_handle_disconnect(h)), "");
    bp_handle_destroy(h);
    EXPECT_EQ(take(bp_session_handle_transaction_finish(r)), "");
    EXPECT_EQ(take(bp_session_handle_transaction_start(r)), "");
    const std::string record = bp_blockpool_fence_record_text(pool_dir.c_str());
    EXPECT_NE(record.find(" failed: "), std::string::npos) << record;
    EXPECT_NE(record.find(" Next try at "), std::string::npos) << record;
    EXPECT_EQ(record.find("succeeded"), std::string::npos) << record;
    // The record tells the last fence (the reopen's own open may have
    // been fenced by the disk too) and the failed reopen.
    EXPECT_EQ(run(r, {"report", "Summary"}), 0) << err;
    EXPECT_NE(out.find(". Opening it again from the disk at "), std::string::npos) << out;
    EXPECT_NE(out.find(" failed: "), std::string::npos) << out;
    EXPECT_NE(out.find(" Next try at "), std::string::npos) << out;
    EXPECT_EQ(take(bp_session_handle_transaction_finish(r)), "");
    bp::LocalStore::set_reopen_pause(0);
    ASSERT_EQ(take(bp_session_handle_transaction_start(r)), "");
    EXPECT_EQ(run(r, {"report", "Summary"}), 0) << err;
    EXPECT_NE(out.find(". Opened again from the disk at "), std::string::npos) << out;
    EXPECT_NE(out.find(": succeeded.\n"), std::string::npos) << out;
}

// The report while the pool is not open (fenced, opened again read-only,
// and its next reopen failed, within the pause), as corvane_bpadmin asks for it: its open is refused,
// and the report is served all the same with what needs no pool (the
// pool's directory, the server's start, the running program's build date,
// the fence record) and the Blockpool's part the refusal: the fence, its
// cause, the failed reopen and the next try; exit status 1, the refusal on
// err. Of a directory that does not open (no pool there), the same from
// this process.
TEST_F(BpadminReport, TheReportIsServedWhileThePoolIsNotOpen) {
    fill({tag_of(1)});
    start_server([](bp_server_halves_t *h) { h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half; });
    bp_session_handle_t *r = remote();
    FailedReopen reopen(pool_dir, r, true);
    ASSERT_TRUE(reopen.fenced);
    ASSERT_EQ(reopen.finished, "");
    ASSERT_NE(reopen.started, "");
    const std::string &cause = reopen.cause;
    unsetenv(BPADMIN_PASSWORD_VARIABLE);

    struct Case {
        const char *what;
        bool local;
        const char *type;
    } cases[] = {{"through the server", false, "Summary"},
                 {"a Quick report", false, "quick"},
                 {"a directory that does not open", true, "Summary"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bpadmin_connection_t connection;
        connection.host = "127.0.0.1";
        connection.port = uint16_t(port);
        const std::string nowhere = dir + "no_pool/";
        if (c.local) connection.local = nowhere;
        bpadmin_session_t session;
        ml_error_stack *refused = bpadmin_open(&connection, nullptr, &session);
        ASSERT_NE(refused, nullptr);
        const std::string refusal = ml_error_stack_text(refused, 1);
        FILE *o = tmpfile(), *e = tmpfile();
        bpadmin_t admin{nullptr, o, e, nullptr};
        std::string words[] = {"report", c.type};
        char *argv[] = {words[0].data(), words[1].data()};
        EXPECT_EQ(bpadmin_report_unopened(&admin, &connection, 2, argv, refused), 1);
        out = slurp(o);
        err = slurp(e);
        const std::string root = c.local ? nowhere : pool_dir;
        EXPECT_EQ(out.rfind(std::string(c.local ? "Summary" : c.type[0] == 'q' ? "Quick" : "Summary") +
                                " report of " + root + "\n",
                            0),
                  0u)
            << out;
        std::string built = "build date of the running program";
        built.resize(52, ' ');
        char date[DT_TEXT_SIZE];
        dt_date_text(param_build_date(), date);
        EXPECT_NE(out.find("\n" + built + " = " + date + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nBlockpool                        = Not open: "), std::string::npos) << out;
        EXPECT_NE(err.find(refusal.substr(0, refusal.find('\n'))), std::string::npos) << err;
        if (c.local) {
            EXPECT_NE(out.find("Blockpool server start           = Not running."), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(out.find("Blockpool server start           = Not running."), std::string::npos) << out;
        // The fence record, and the refusal naming the fence, its cause,
        // the failed reopen and the next try.
        EXPECT_NE(out.find("\nBlockpool fences                 = Fenced "), std::string::npos) << out;
        const size_t at = out.find("= Not open: ");
        const std::string part = at == std::string::npos ? std::string() : out.substr(at);
        for (const std::string &said : {std::string("is not open"), cause, std::string("Opening it again from the disk at "),
                                        std::string(" failed; next try at ")})
            EXPECT_NE(part.find(said), std::string::npos) << said << "\n" << part;
    }
    // After the pause the pool opens again.
    bp::LocalStore::set_reopen_pause(0);
    ASSERT_EQ(take(bp_session_handle_transaction_start(r)), "");
}

}  // namespace
