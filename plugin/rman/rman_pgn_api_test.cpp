// SBT entry points in process: the entry table's slots, error recording and
// its cut, trace-level mapping, hex dump, the test command's log lines, and
// sbtend from a forked child.
#include "plugin/rman/rman_pgn_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plugin/common/log.h"

namespace fs = std::filesystem;

namespace {

class ApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/apitest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        std::ofstream(base_ + "/CorvanePlugin.conf") << "DEBUG_LEVEL=TRACE\n";
        setenv("CORVANE_BASE_DIR", base_.c_str(), 1);
        unsetenv("BACKUP_HOST");
        sbt_item in[] = {{SBT_INIT_END, 0}};
        uint64_t code = 0;
        ASSERT_EQ(sbtinit(&code, in, &out_), 0);
        for (sbt_item *it = out_; it->type != SBT_INITO_END; it++)
            if (it->type == SBT_INITO_ENTRY_TABLE) table_ = reinterpret_cast<sbt_entry_table *>(it->value);
        ASSERT_NE(table_, nullptr);
        ctx_ = static_cast<rpgn_ctx_t *>(calloc(1, RPGN_CTX_SIZE));
        sbt_item items[] = {{SBT_END, 0}};
        sbt_item *o = nullptr;
        ASSERT_EQ(table_->sbtinit2(ctx_, 0, items, &o), 0);
    }
    void TearDown() override {
        table_->sbtend(ctx_, 0);
        free(ctx_);
        unsetenv("CORVANE_BASE_DIR");
        fs::remove_all(base_);
    }
    std::string log() const {
        std::ifstream f(base_ + "/log/rman.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string base_;
    sbt_item *out_ = nullptr;
    sbt_entry_table *table_ = nullptr;
    rpgn_ctx_t *ctx_ = nullptr;
};

TEST_F(ApiTest, EntryTableSlotsHoldTheOperationsInOrder) {
    EXPECT_EQ(table_->sbtbackup, &rman_pgn_sbtbackup);
    EXPECT_EQ(table_->sbtclose2, &rman_pgn_sbtclose2);
    EXPECT_EQ(table_->sbtcommand, &rman_pgn_sbtcommand);
    EXPECT_EQ(table_->sbtend, &rman_pgn_sbtend);
    EXPECT_EQ(table_->sbterror, &rman_pgn_sbterror);
    EXPECT_EQ(table_->sbtinfo2, &rman_pgn_sbtinfo2);
    EXPECT_EQ(table_->sbtinit2, &rman_pgn_sbtinit2);
    EXPECT_EQ(table_->sbtread2, &rman_pgn_sbtread2);
    EXPECT_EQ(table_->sbtremove2, &rman_pgn_sbtremove2);
    EXPECT_EQ(table_->sbtrestore, &rman_pgn_sbtrestore);
    EXPECT_EQ(table_->sbtwrite2, &rman_pgn_sbtwrite2);
    for (void *p : table_->unused) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(sbtopen(), -1);
    EXPECT_EQ(sbtread(), -1);
    EXPECT_EQ(sbtwrite(), -1);
    EXPECT_EQ(sbtclose(), -1);
    EXPECT_EQ(sbtremove(), -1);
    EXPECT_EQ(sbtinfo(), 0);
}

TEST_F(ApiTest, SetErrorCutsLongTexts) {
    const struct {
        size_t len;
        size_t want;
        bool dots;
    } cases[] = {{10, 10, false}, {1023, 1023, false}, {1024, 1023, true}, {5000, 1023, true}};
    for (auto &c : cases) {
        std::string text(c.len, 'e');
        rpgn_set_error(ctx_, 7501, "%s", text.c_str());
        EXPECT_EQ(strlen(ctx_->error_text), c.want) << c.len;
        EXPECT_EQ(std::string(ctx_->error_text).ends_with("..."), c.dots) << c.len;
    }
    EXPECT_STREQ(rpgn_sbt_error_name(7504), "SBT_ERROR_EOF");
    EXPECT_STREQ(rpgn_sbt_error_name(7001), "Unknown SBT error");
}

TEST_F(ApiTest, PieceOperationsWithoutServer) {
    const struct {
        std::function<int()> call;
        const char *text;
    } cases[] = {
        {[&] { return table_->sbtbackup(ctx_, 0, "f", nullptr, 512, 0); },
         "sbtbackup: session to server is not established in sbtinit2(): storage host is not specified"},
        {[&] { return table_->sbtwrite2(ctx_, 0, nullptr); }, "sbtwrite2: file is not opened with sbtbackup"},
        {[&] { return table_->sbtread2(ctx_, 0, nullptr); }, "sbtread2: no file open"},
        {[&] { return table_->sbtclose2(ctx_, 0); }, "sbtclose2: no file open"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(ctx_->error_code, 7501u);
        EXPECT_STREQ(ctx_->error_text, c.text);
    }
}

TEST_F(ApiTest, TestCommandLogsEachWordMasked) {
    ASSERT_EQ(table_->sbtcommand(ctx_, 0, "test one  -p hush"), 0);
    std::string text = log();
    EXPECT_NE(text.find("argv[0] = test\n"), std::string::npos);
    EXPECT_NE(text.find("argv[1] = one\n"), std::string::npos);
    EXPECT_NE(text.find("argv[3] = ********\n"), std::string::npos);
    EXPECT_EQ(text.find("hush"), std::string::npos);
    std::string many = "test";
    for (int i = 0; i < 62; i++) many += " w";
    EXPECT_EQ(table_->sbtcommand(ctx_, 0, many.c_str()), -1);
    EXPECT_STREQ(ctx_->error_text, "sbtcommand: too many command parameters specified");
    EXPECT_EQ(table_->sbtcommand(ctx_, 0, ""), -1);
    EXPECT_STREQ(ctx_->error_text, "sbtcommand: Unknown command: \n");
}

TEST_F(ApiTest, TraceLevelsAndHexDump) {
    EXPECT_EQ(rpgn_trace_level(), 0);  // no trace file
    std::string trace = base_ + "/t.trc";
    sbt_item in[] = {{SBT_INIT_TRACE_FILE, reinterpret_cast<uint64_t>(trace.c_str())}, {SBT_INIT_END, 0}};
    uint64_t code = 0;
    sbt_item *out = nullptr;
    ASSERT_EQ(sbtinit(&code, in, &out), 0);
    EXPECT_EQ(out, out_);  // the same list again
    const std::pair<long, int> levels[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}};
    for (auto &l : levels) {
        rpgn_set_trace_level(l.first);
        EXPECT_EQ(rpgn_trace_level(), l.second) << l.first;
    }
    unsigned char buf[40];
    for (int i = 0; i < 40; i++) buf[i] = static_cast<unsigned char>(i * 7 + 250);
    char hex[65];
    rpgn_hex_dump(hex, buf, sizeof buf);
    EXPECT_STREQ(hex, "FA01080F161D242B323940474E555C636A71787F868D949BA2A9B0B7BEC5CCD3");
}

TEST_F(ApiTest, SbtendFromForkedChildReleasesNothing) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = table_->sbtend(ctx_, 0x1);
        _exit(rc == 0 && (ctx_->state & RPGN_STATE_INIT2) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(table_->sbtcommand(ctx_, 0, "test"), 0);
    // In the owning process flag 0x1 tears the session down.
    EXPECT_EQ(table_->sbtend(ctx_, 0x1), 0);
    EXPECT_EQ(ctx_->state, 0u);
    EXPECT_EQ(rpgn_main_log(), nullptr);
}

}  // namespace
