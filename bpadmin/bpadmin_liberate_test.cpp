// corvane_bpadmin liberate on a local session over a small pool on disk:
// a run over every cluster or over the clusters named (compaction skipped)
// prints its start, its status and its end and leaves the counts the run
// sets; bad arguments are a usage error; the run's own refusals (cluster 0,
// reference counts on) are printed with exit status 1; SIGINT cancels the
// run, which then frees nothing.
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bpadmin/bpadmin.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/store/maint/bp_liberate_pool_test_util.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace {

using liberate_test::BLOCKLETS;
using liberate_test::Session;

// Each test gets its own directory holding a fresh pool, and its checks read the counts back from
// the pool's path after the block holding the Session has ended.
class BpadminLiberate : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        dir_ = bp_test::make_temp_dir("bpadmin_liberate");
        // The pool sits in a subdirectory, so run() can keep its out and err files beside it and a
        // test can delete the pool alone.
        pool_ = dir_ + "/pool/";
        ASSERT_EQ(liberate_test::make_pool(pool_, 0, &clusters_), "");
    }
    void TearDown() override {
        // Handlers go first, so one left by a test that ended early can't act during the rest of
        // the teardown, which undoes SetUp in reverse order.
        ml_failure_point_reset_all();
        std::filesystem::remove_all(dir_);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    // Runs the command on a session; its exit status, what it printed to
    // out and to err.
    int run(Session &s, std::vector<std::string> args, std::string *out, std::string *err,
            volatile sig_atomic_t *interrupted = nullptr) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void; a session that failed to open is reported but the command still runs.
        EXPECT_EQ(s.error, "");
        const std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
        // Opening with "w+" empties the file, so a test's second run sees only its own output.
        FILE *o = fopen(out_path.c_str(), "w+");
        FILE *e = fopen(err_path.c_str(), "w+");
        // The name goes in before argv is built: argv points into these strings, and a later
        // insert could move them and leave the pointers dangling.
        args.insert(args.begin(), "liberate");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        bpadmin_t admin{s.session, o, e, interrupted};
        const int status = bpadmin_liberate(&admin, int(argv.size()), argv.data());
        // Closing flushes what stdio still buffers; the files are read back by path below, so text
        // would be missing without it.
        fclose(o);
        fclose(e);
        *out = test_capture::slurp(out_path);
        *err = test_capture::slurp(err_path);
        return status;
    }
    std::string dir_, pool_;
    std::vector<uint32_t> clusters_;
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(BpadminLiberate, RunsOverEveryClusterOrTheClustersNamed) {
    std::string out, err;
    const std::string first = std::to_string(clusters_[1]);
    {
        Session s(pool_);
        EXPECT_EQ(run(s, {"--skip-compaction", first}, &out, &err), 0) << err;
    }
    EXPECT_TRUE(has(out, "Liberate started on 1 clusters.\n")) << out;
    EXPECT_TRUE(has(out, "Pass 1: 3 of 3 BLOBs read, 1 of 1 clusters liberated.\nLiberate finished.\n")) << out;
    std::vector<int64_t> counts = liberate_test::counts(pool_, clusters_);
    // Even blocklets keep their count of 1 and odd ones drop to 0, for example 1, 0, 1, 0 for the
    // first four.
    for (uint32_t i = 0; i < BLOCKLETS; i++) EXPECT_EQ(counts[i], i % 2 == 0 ? 1 : 0) << i;

    // Counts already 0 change nothing more: a fresh pool for the whole run.
    std::filesystem::remove_all(pool_);
    ASSERT_EQ(liberate_test::make_pool(pool_, 0, &clusters_), "");
    {
        Session s(pool_);
        EXPECT_EQ(run(s, {}, &out, &err), 0) << err;
    }
    EXPECT_TRUE(has(out, "Liberate started on every cluster.\n")) << out;
    EXPECT_TRUE(has(out, "Liberate finished.\n")) << out;
    EXPECT_EQ(err, "");
    counts = liberate_test::counts(pool_, clusters_);
    // Odd blocklets read -1 here instead of 0; this run names no cluster and does not pass
    // --skip-compaction.
    for (uint32_t i = 0; i < BLOCKLETS; i++) EXPECT_EQ(counts[i], i % 2 == 0 ? 1 : -1) << i;
}

TEST_F(BpadminLiberate, RefusalsAndUsage) {
    const std::string counted = dir_ + "/counted/";
    // A separate list, so that clusters_ still describes pool_ for the final check.
    std::vector<uint32_t> ignored;
    ASSERT_EQ(liberate_test::make_pool(counted, 1, &ignored), "");
    {
        Session plain(pool_), with_counts(counted);
        struct Case {
            const char *name;
            Session *session;
            std::vector<std::string> args;
            int status;
            std::string err;
        } cases[] = {
            {"not a number", &plain, {"1,x"}, 2, "usage: liberate"},
            {"an empty item", &plain, {"1,"}, 2, "usage: liberate"},
            {"past 32 bits", &plain, {"4294967296"}, 2, "usage: liberate"},
            {"cluster 0", &plain, {"0"}, 1, "0 is not a valid cluster number."},
            {"reference counts on", &with_counts, {}, 1,
             "Liberate is only supported when reference counts are disabled."},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::string out, err;
            EXPECT_EQ(run(*c.session, c.args, &out, &err), c.status);
            EXPECT_TRUE(has(err, c.err)) << err;
            EXPECT_EQ(out, "");
        }
    }
    // Neither the usage errors nor the refusals may touch the pool: every count is still 1.
    EXPECT_EQ(liberate_test::counts(pool_, clusters_), std::vector<int64_t>(BLOCKLETS, 1));
}

// Holds the run at its first BLOB until the command has cancelled it.
struct Gate {
    std::string out_path;
    static Gate &the() {
        static Gate g;
        return g;
    }
    // The handler is a plain function and can't capture, so it finds the path through the().
    static bool handler(uint64_t *, const char *name) {
        if (strcmp(name, "LIBERATE_FILTER_BLOB") != 0) return false;
        Gate &g = the();
        // This reads the out file while the command still has it open, so the command must flush
        // its message for the wait to end.
        test_wait::until([&] { return has(test_capture::slurp(g.out_path), "Cancelling"); },
                         "bpadmin to say it is cancelling");
        return false;
    }
};

TEST_F(BpadminLiberate, InterruptCancelsTheRun) {
    // Has to be the path run() writes to, and set before the handler is installed.
    Gate::the().out_path = dir_ + "/out";
    ml_failure_point_set_handler(Gate::handler);
    // Already set when the command starts, so the test needs no real signal and no timing.
    volatile sig_atomic_t interrupted = 1;
    std::string out, err;
    {
        Session s(pool_);
        EXPECT_EQ(run(s, {}, &out, &err, &interrupted), 1);
    }
    EXPECT_TRUE(has(out, "Cancelling the liberate run.\n")) << out;
    EXPECT_TRUE(has(err, "Liberate cancelled by user.")) << err;
    ml_failure_point_reset_all();
    // A completed run would have left the odd blocklets at -1.
    EXPECT_EQ(liberate_test::counts(pool_, clusters_), std::vector<int64_t>(BLOCKLETS, 1)) << "nothing freed";
}

}  // namespace
