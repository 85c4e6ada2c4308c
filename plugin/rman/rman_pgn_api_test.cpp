// SBT entry points in process: the entry table's slots, error recording and
// its cut, trace-level mapping, hex dump, the test command's log lines,
// sbtend from a forked child; against the stand-in appliance's MI and
// data-mover services run in this process: sbtinit2 failing on an allocation
// after its sessions opened, and sbtrestore whose data-mover open fails.
#include "plugin/rman/rman_pgn_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>

#include "appliance/appliance_state.h"
#include "appliance/dm_service.h"
#include "appliance/extent_source.h"
#include "appliance/mi_service.h"
#include "common/runtime/test_tmp.h"
#include "plugin/common/log.h"
#include "plugin/common/pgnconfig.h"
#include "plugin/common/pgnbfst_fake.h"
#include "transport/dm.h"

namespace fs = std::filesystem;

// Allocation failures on demand: when t_fail_new is n > 0, the n-th
// operator new from now on this thread throws std::bad_alloc (other threads,
// such as the services', are never failed).
namespace {
thread_local long t_fail_new = 0;
}

// The pair is malloc and free throughout; the compiler's check of matching
// allocation and release does not know the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n) {
    if (t_fail_new > 0 && --t_fail_new == 0) throw std::bad_alloc();
    void *p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    if (t_fail_new > 0 && --t_fail_new == 0) return nullptr;
    return malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

class ApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = test_tmp::make_dir("apitest-");
        ASSERT_FALSE(base_.empty());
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

// The stand-in appliance in this process on a random 127.A.B.1 address: MI
// on its port 10002, the data mover on a port of the system's choice, files
// in a store directory; the session variables name it.
class WithAppliance : public ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        // The services share the transport's process-wide log with the
        // plug-in; sbtend closes the plug-in's log under their threads.
        dm_set_log(PGN_LOG_ERROR, nullptr);
        std::random_device rd;
        addr_ = "127." + std::to_string(100 + rd() % 150) + "." + std::to_string(1 + rd() % 250) + ".1";
        store_ = base_ + "/store";
        fs::create_directories(store_ + "/s1");
        std::string users = base_ + "/users";
        std::ofstream(users) << "alice:s3cret\n";
        chmod(users.c_str(), 0600);
        ASSERT_EQ(state_.load_users(users), "");
        // Files stored by extents are read from the test double's BLOBs.
        fake_bfst::reset(true);
        extents_.state = &state_;
        extents_.read = [](const std::string &tag, uint64_t off, void *buf, uint64_t len) {
            auto &ctl = fake_bfst::control();
            std::lock_guard<std::mutex> l(ctl.mu);
            auto it = ctl.blobs.find(tag);
            if (it == ctl.blobs.end() || off > it->second.size() || len > it->second.size() - off)
                return false;
            memcpy(buf, it->second.data() + off, len);
            return true;
        };
        const std::string link = base_ + "/bfst_link.conf";
        std::ofstream(link) << "BFST_LINK_PASSWORD=" << kLinkPassword << "\n";
        chmod(link.c_str(), 0600);
        dm_service_opts_t o = {};
        o.store_dir = store_.c_str();
        o.bind_addr = addr_.c_str();
        o.extent_size = appliance::extent_size;
        o.extent_read = appliance::extent_read;
        o.extent_arg = &extents_;
        int rc = 0;
        dm_ = dm_service_create(&o, &rc);
        ASSERT_NE(dm_, nullptr) << rc;
        dm_service_start(dm_);
        appliance::MiConfig cfg;
        cfg.listen = {addr_};
        cfg.record_path = base_ + "/mi.record";
        mi_ = std::make_unique<appliance::MiService>(&state_, cfg);
        mi_->set_blob_length([](const std::string &tag, uint64_t *len) {
            auto &ctl = fake_bfst::control();
            std::lock_guard<std::mutex> l(ctl.mu);
            auto it = ctl.blobs.find(tag);
            if (it == ctl.blobs.end()) return false;
            *len = it->second.size();
            return true;
        });
        mi_->set_dm_port(dm_service_port(dm_));
        appliance::MiStore mi_store;
        mi_store.dir = store_;
        mi_store.on_open = [this](uint64_t id, const std::string &rel) {
            if (register_files_) dm_service_register_file(dm_, id, rel.c_str());
        };
        mi_->set_store(mi_store);
        ASSERT_EQ(mi_->start(), "");
        setenv("BACKUP_HOST", addr_.c_str(), 1);
        setenv("BACKUP_SHARE", "s1", 1);
        setenv("BACKUP_USERNAME", "alice", 1);
        setenv("BACKUP_PASSWORD", "s3cret", 1);
    }
    void TearDown() override {
        for (const char *v : {"BACKUP_HOST", "BACKUP_SHARE", "BACKUP_USERNAME", "BACKUP_PASSWORD"})
            unsetenv(v);
        if (mi_) mi_->stop();
        if (dm_) dm_service_destroy(dm_);
        ApiTest::TearDown();
    }
    // Lines of the MI service's record that start with prefix.
    size_t recorded(const std::string &prefix) const {
        std::ifstream f(base_ + "/mi.record");
        size_t n = 0;
        for (std::string line; std::getline(f, line);) n += line.starts_with(prefix);
        return n;
    }
    static constexpr const char *kLinkPassword = "tessellk";
    std::string addr_, store_;
    appliance::ExtentSource extents_;
    appliance::State state_;
    dm_service_t *dm_ = nullptr;
    std::unique_ptr<appliance::MiService> mi_;
    bool register_files_ = true;
};

// Each allocation of sbtinit2 in turn fails. Whatever step it hits, a failed
// sbtinit2 leaves no session behind, also after the MI and data-mover
// sessions were opened.
TEST_F(WithAppliance, AllocationFailureInSbtinit2ReleasesTheSessions) {
    rpgn_ctx_t *c = static_cast<rpgn_ctx_t *>(calloc(1, RPGN_CTX_SIZE));
    sbt_item items[] = {{SBT_END, 0}};
    int after_port = 0;
    bool succeeded = false;
    for (long k = 1; k < 5000 && !succeeded; k++) {
        memset(c, 0, RPGN_CTX_SIZE);
        const size_t ports = recorded("MI_DM_PORT");
        sbt_item *o = nullptr;
        t_fail_new = k;
        int rc = table_->sbtinit2(c, 0, items, &o);
        const bool failed_new = t_fail_new == 0;
        t_fail_new = 0;
        if (rc == 0) {
            EXPECT_EQ(c->state & RPGN_STATE_SERVER, RPGN_STATE_SERVER);
            succeeded = !failed_new;
            table_->sbtend(c, 0);
            continue;
        }
        ASSERT_TRUE(failed_new) << "sbtinit2 failed without a failed allocation: " << c->error_text;
        EXPECT_EQ(c->error_code, 7501u) << k;
        EXPECT_EQ(c->mi, nullptr) << k << ": " << c->error_text;
        EXPECT_EQ(c->dmc, nullptr) << k << ": " << c->error_text;
        EXPECT_EQ(c->state, 0u) << k;
        if (recorded("MI_DM_PORT") > ports) after_port++;
        // Clean up what a failure may have left, so that one fault is not
        // reported as leaks as well.
        c->state |= RPGN_STATE_INIT2 | RPGN_STATE_SERVER;
        c->pid = getpid();
        table_->sbtend(c, 0);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(after_port, 0) << "no allocation failed after the MI session was up";
    free(c);
}

// sbtrestore whose data-mover open fails closes its MI open again, so the
// appliance holds nothing open and the session can open the piece later.
TEST_F(WithAppliance, RestoreUndoesItsMiOpenWhenTheDataMoverOpenFails) {
    std::ofstream(store_ + "/s1/p") << std::string(100, 'p');
    const std::string info(80, 'i');  // a complete piece carries backup_info
    ASSERT_EQ(setxattr((store_ + "/s1/p").c_str(), "user.backup_info", info.data(), info.size(), 0), 0);
    rpgn_ctx_t *c = static_cast<rpgn_ctx_t *>(calloc(1, RPGN_CTX_SIZE));
    sbt_item items[] = {{SBT_END, 0}};
    sbt_item *o = nullptr;
    ASSERT_EQ(table_->sbtinit2(c, 0, items, &o), 0) << c->error_text;
    register_files_ = false;  // the data mover does not know the MI file
    EXPECT_EQ(table_->sbtrestore(c, 0, "p", 100), -1);
    EXPECT_EQ(c->error_code, 7501u);
    EXPECT_TRUE(std::string(c->error_text).starts_with("sbtrestore: ")) << c->error_text;
    appliance::File f;
    ASSERT_TRUE(state_.find("s1", "p", &f));
    EXPECT_EQ(f.open_count, 0);
    EXPECT_EQ(recorded("MI_CLOSE_FILE"), 1u);
    register_files_ = true;
    EXPECT_EQ(table_->sbtrestore(c, 0, "p", 100), 0) << c->error_text;
    EXPECT_EQ(table_->sbtclose2(c, 0), 0) << c->error_text;
    ASSERT_TRUE(state_.find("s1", "p", &f));
    EXPECT_EQ(f.open_count, 0);
    table_->sbtend(c, 0);
    free(c);
}


// ---- the Tessel path (IO_PATH 4) against the stand-in appliance and the
// in-memory BFST test double ----

class Tessel : public WithAppliance {
  protected:
    void SetUp() override {
        WithAppliance::SetUp();
        c_ = static_cast<rpgn_ctx_t *>(calloc(1, RPGN_CTX_SIZE));
    }
    void TearDown() override {
        if (c_->state) table_->sbtend(c_, 0);
        free(c_);
        WithAppliance::TearDown();
        EXPECT_EQ(fake_bfst::control().live_objects, 0);
    }
    int init2(const char *env = nullptr) {
        std::vector<sbt_item> items;
        if (env) items.push_back({SBT_SESS_ENV, reinterpret_cast<uint64_t>(env)});
        items.push_back({SBT_END, 0});
        sbt_item *o = nullptr;
        return table_->sbtinit2(c_, 0, items.data(), &o);
    }
    // Backs up size bytes of the pattern in blocks of bs; the close's result.
    int backup(const char *name, const std::vector<unsigned char> &data, size_t bs) {
        if (table_->sbtbackup(c_, 0, name, nullptr, bs, 0) != 0) return -2;
        std::vector<unsigned char> block(bs);
        for (size_t at = 0; at < data.size(); at += bs) {
            std::fill(block.begin(), block.end(), 0);
            memcpy(block.data(), data.data() + at, std::min(bs, data.size() - at));
            if (table_->sbtwrite2(c_, 0, block.data()) != 0) return -3;
        }
        return table_->sbtclose2(c_, 0);
    }
    std::vector<unsigned char> restore(const char *name, size_t bs) {
        std::vector<unsigned char> out;
        if (table_->sbtrestore(c_, 0, name, bs) != 0) return out;
        std::vector<unsigned char> block(bs);
        while (table_->sbtread2(c_, 0, block.data()) == 0) out.insert(out.end(), block.begin(), block.end());
        EXPECT_EQ(c_->error_code, 7504u) << c_->error_text;
        EXPECT_EQ(table_->sbtclose2(c_, 0), 0) << c_->error_text;
        return out;
    }
    std::vector<std::string> lines(const std::string &prefix) const {
        std::ifstream f(base_ + "/mi.record");
        std::vector<std::string> out;
        for (std::string line; std::getline(f, line);)
            if (line.starts_with(prefix + " ")) out.push_back(line);
        return out;
    }
    static uint64_t sum_field(const std::vector<std::string> &ls, const std::string &key) {
        uint64_t n = 0;
        for (const std::string &l : ls) {
            size_t at = l.find(" " + key + "=");
            if (at != std::string::npos) n += std::stoull(l.substr(at + key.size() + 2));
        }
        return n;
    }
    static std::vector<unsigned char> data(size_t n, unsigned seed) {
        std::vector<unsigned char> v(n);
        std::mt19937 rng(seed);
        for (auto &b : v) b = static_cast<unsigned char>(rng());
        return v;
    }
    rpgn_ctx_t *c_ = nullptr;
};

// Back up, restore byte for byte through the data mover, back up the same
// data again: the second piece sends almost nothing.
TEST_F(Tessel, BackupRestoreAndSecondBackupSendsLittle) {
    ASSERT_EQ(init2(), 0) << c_->error_text;
    const size_t bs = 65536;
    const auto d = data(40 * bs, 1);
    ASSERT_EQ(backup("t1", d, bs), 0) << c_->error_text;
    auto first = lines("MI_BFST_SET_EXTENT_ACCEL");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find(" length=" + std::to_string(d.size())), std::string::npos) << first[0];
    EXPECT_EQ(restore("t1", bs), d);
    ASSERT_EQ(backup("t2", d, bs), 0) << c_->error_text;
    auto all = lines("MI_BFST_SET_EXTENT_ACCEL");
    ASSERT_EQ(all.size(), 2u);
    const uint64_t sent = sum_field({all[1]}, "atx");
    EXPECT_LE(sent * 100, d.size() * 3) << all[1];
    EXPECT_GE(sum_field({all[0]}, "atx"), d.size());
    EXPECT_EQ(restore("t2", bs), d);
    // The piece description and a restore after removal.
    char n1[] = "t1";
    char *names[] = {n1, nullptr};
    sbt_item *info = nullptr;
    ASSERT_EQ(table_->sbtinfo2(c_, 0, names, &info), 0) << c_->error_text;
    EXPECT_EQ(info[1].type, 2u);
    ASSERT_EQ(table_->sbtremove2(c_, 0, names), 0) << c_->error_text;
    EXPECT_EQ(table_->sbtrestore(c_, 0, "t1", bs), -1);
    // The link secret is in neither the client log nor anything else written.
    sbt_item in[] = {{SBT_INIT_END, 0}};
    uint64_t code = 0;
    sbt_item *out = nullptr;
    ASSERT_EQ(sbtinit(&code, in, &out), 0);  // the configuration dump again
    EXPECT_NE(log().find("BFST_LINK_PASSWORD=set"), std::string::npos);
    EXPECT_NE(log().find("BFST_LINK_CREDENTIAL=not set"), std::string::npos);
    EXPECT_EQ(log().find(kLinkPassword), std::string::npos);
}

// A failed write fails every later write at once; the close records no
// further extent, writes no backup_info and fails.
TEST_F(Tessel, FailedWriteLatchesThePiece) {
    ASSERT_EQ(init2(), 0) << c_->error_text;
    ost_parse_line(nullptr, "WRITE_CACHE_SIZE=0");
    const size_t bs = 4096;
    std::vector<unsigned char> block(bs, 7);
    ASSERT_EQ(table_->sbtbackup(c_, 0, "f1", nullptr, bs, 0), 0) << c_->error_text;
    ASSERT_EQ(table_->sbtwrite2(c_, 0, block.data()), 0);
    fake_bfst::control().fail["bfst2_store_buffer"] = {BFST2_ERROR_FULL};
    EXPECT_EQ(table_->sbtwrite2(c_, 0, block.data()), -1);
    // The status, and the cause the server gave with the failure.
    EXPECT_STREQ(c_->error_text, "sbtwrite2 failed: error MI_STS_ENOSPC: the appliance said BFST is full: "
                                 "bfst2_store_buffer() failed: injected failure")
        << c_->error_text;
    EXPECT_EQ(table_->sbtwrite2(c_, 0, block.data()), -1);
    EXPECT_STREQ(c_->error_text, "sbtwrite2: an earlier write of this piece failed");
    EXPECT_EQ(fake_bfst::count("bfst2_store_buffer"), 2);
    EXPECT_EQ(table_->sbtclose2(c_, 0), -1);
    EXPECT_TRUE(lines("MI_BFST_SET_EXTENT_ACCEL").empty());
    char n1[] = "f1";
    char *names[] = {n1, nullptr};
    sbt_item *info = nullptr;
    ASSERT_EQ(table_->sbtinfo2(c_, 0, names, &info), 0) << c_->error_text;
    EXPECT_EQ(info[1].type, 8u);  // no backup_info: not found
    pgnconfig_reset();
}

// A BLOB whose finish the Blockpool refuses names the server's state and
// cause: busy as MI_STS_EBUSY, out of space as MI_STS_ENOSPC.
TEST_F(Tessel, RefusedFinishNamesBusyAndFullAsSuch) {
    struct Case {
        uint32_t code;
        const char *text;
    };
    const Case cases[] = {
        {BFST2_ERROR_BUSY, "MI_STS_EBUSY: the appliance said Busy: bfst2_store_finish() failed: injected failure"},
        {BFST2_ERROR_OUT_OF_DISK_SPACE,
         "MI_STS_ENOSPC: the appliance said BFST out of disk space: bfst2_store_finish() failed: injected failure"},
        {BFST2_ERROR_OUT_OF_DISK_SPACE_ALT1,
         "MI_STS_ENOSPC: the appliance said BFST out of disk space: bfst2_store_finish() failed: injected failure"},
    };
    ASSERT_EQ(init2(), 0) << c_->error_text;
    const size_t bs = 4096;
    const auto d = data(3 * bs, 9);
    int n = 0;
    for (const Case &c : cases) {
        const std::string name = "busy" + std::to_string(n++);
        fake_bfst::control().fail["bfst2_store_finish"] = {c.code};
        EXPECT_EQ(backup(name.c_str(), d, bs), -1);
        EXPECT_NE(std::string(c_->error_text).find(c.text), std::string::npos) << c_->error_text;
        EXPECT_EQ(std::string(c_->error_text).find("ECONNECT"), std::string::npos) << c_->error_text;
    }
}

// Link secret problems fail the open and leave nothing; the next backup works.
TEST_F(Tessel, WrongOrExposedSecretFailsTheOpenCleanly) {
    ASSERT_EQ(init2(), 0) << c_->error_text;
    const size_t bs = 4096;
    const auto d = data(3 * bs, 2);
    fake_bfst::control().accepted_secret = "othersec";
    EXPECT_EQ(backup("w1", d, bs), -2);
    EXPECT_TRUE(std::string(c_->error_text).starts_with("sbtbackup: failed to initialize Tessel io path"))
        << c_->error_text;
    EXPECT_FALSE(fs::exists(store_ + "/s1/w1"));
    EXPECT_EQ(lines("MI_CLOSE_FILE").size(), 1u);
    fake_bfst::control().accepted_secret.clear();
    chmod((base_ + "/bfst_link.conf").c_str(), 0644);
    EXPECT_EQ(backup("w1", d, bs), -2);
    EXPECT_NE(std::string(c_->error_text).find("BFST_LINK_PASSWORD is exposed"), std::string::npos)
        << c_->error_text;
    EXPECT_EQ(c_->error_code, 7501u);
    chmod((base_ + "/bfst_link.conf").c_str(), 0600);
    EXPECT_EQ(backup("w1", d, bs), 0) << c_->error_text;
    EXPECT_EQ(restore("w1", bs), d);
}

// sbtend with an open Tessel piece: nothing recorded, the piece removed.
TEST_F(Tessel, SbtendRemovesTheOpenPiece) {
    ASSERT_EQ(init2(), 0) << c_->error_text;
    ost_parse_line(nullptr, "WRITE_CACHE_SIZE=0");
    std::vector<unsigned char> block(8192, 3);
    ASSERT_EQ(table_->sbtbackup(c_, 0, "e1", nullptr, block.size(), 0), 0) << c_->error_text;
    ASSERT_EQ(table_->sbtwrite2(c_, 0, block.data()), 0);
    EXPECT_TRUE(fs::exists(store_ + "/s1/e1"));
    EXPECT_EQ(table_->sbtend(c_, 0), 0);
    EXPECT_FALSE(fs::exists(store_ + "/s1/e1"));
    EXPECT_TRUE(lines("MI_BFST_SET_EXTENT_ACCEL").empty());
    EXPECT_EQ(fake_bfst::count("bfst2_store_cancel"), 1);
    EXPECT_EQ(fake_bfst::count("bfst2_finalize"), 1);
    pgnconfig_reset();
}

// A finalisation of the API that fails (something of a piece still
// allocated) is logged as such and leaves the API running: the next session
// of the process uses it, and its own end finalises it.
TEST_F(Tessel, FailedFinalisationLeavesTheApiToTheNextSession) {
    ASSERT_EQ(init2(), 0) << c_->error_text;
    fake_bfst::control().fail["bfst2_finalize"] = {BFST2_ERROR_HANDLES_STILL_ALLOCATED};
    EXPECT_EQ(table_->sbtend(c_, 0), 0);
    EXPECT_NE(log().find("BFST API finalization failed."), std::string::npos);
    EXPECT_NE(log().find("rpgn_finibfst: BFST API not finalized, it stays running"), std::string::npos);
    EXPECT_EQ(log().find("BFST API Finalized."), std::string::npos);
    sbt_item in[] = {{SBT_INIT_END, 0}};
    uint64_t code = 0;
    sbt_item *out = nullptr;
    ASSERT_EQ(sbtinit(&code, in, &out), 0);
    memset(c_, 0, RPGN_CTX_SIZE);
    ASSERT_EQ(init2(), 0) << c_->error_text;
    EXPECT_EQ(fake_bfst::count("bfst2_initialize"), 1);
    EXPECT_NE(log().find("BFST API still running after a failed finalization, using it"), std::string::npos);
    const auto d = data(4 * 4096, 5);
    ASSERT_EQ(backup("n1", d, 4096), 0) << c_->error_text;
    EXPECT_EQ(table_->sbtend(c_, 0), 0);
    EXPECT_NE(log().find("BFST API Finalized."), std::string::npos);
    EXPECT_EQ(fake_bfst::count("bfst2_finalize"), 2);
    pgnconfig_reset();
}

// Session parameters may not set the loader's or the BFST API's debug file.
TEST_F(Tessel, RefusedSessionSettings) {
    const std::pair<const char *, const char *> cases[] = {
        {"LD_PRELOAD=/tmp/x.so", "sbtinit2: LD_PRELOAD may not be set through SBT parameters"},
        {"BFST2_API_DEBUG_FILE=/tmp/d", "sbtinit2: BFST2_API_DEBUG_FILE may not be set through SBT parameters"},
        {"BP_OOM_HOOK=x", "sbtinit2: BP_OOM_HOOK may not be set through SBT parameters"},
    };
    for (const auto &c : cases) {
        memset(c_, 0, RPGN_CTX_SIZE);
        EXPECT_EQ(init2(c.first), -1);
        EXPECT_STREQ(c_->error_text, c.second);
    }
    EXPECT_EQ(getenv("BFST2_API_DEBUG_FILE"), nullptr);
}

// A failed BFST API start fails sbtinit2 with its own text.
TEST_F(Tessel, FailedApiStartFailsSbtinit2) {
    fake_bfst::control().fail["bfst2_initialize"] = {BFST2_ERROR_OUT_OF_MEMORY};
    EXPECT_EQ(init2(), -1);
    EXPECT_EQ(c_->error_code, 7501u);
    EXPECT_STREQ(c_->error_text, "sbtinit2: failed to initialize BFST API: MI_STS_EMALLOC");
    EXPECT_EQ(c_->state, 0u);
    EXPECT_EQ(init2(), 0) << c_->error_text;
}

}  // namespace
