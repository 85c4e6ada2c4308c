// corvane_bpadmin verify against damage it must mend or name, on the pool of
// a corvane_appliance process holding several BLOBs stored through it: four
// bytes of the BLOB index changed are repaired by the verify through the
// appliance's Blockpool service (whose work queue runs the repair) and by
// the verify of the pool directory itself, and every BLOB then reads back
// byte-identical; a damaged cluster body is named by the verify (the BLOB's
// tag, the cluster, the counts), through the service and locally; the
// repairs no verify has told yet are told once, by the first verify that
// prints them to an administrator, whatever verify ran before it.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/appliance_process_test_util.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/store/base/bp_untold_repairs.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace {

namespace fs = std::filesystem;
using appliance_test::Appliance;
using bp_maint_test::Session;
using bp_test::text_of;

constexpr uint32_t BLOBS = 4;

// Runs corvane_bpadmin; its exit status (-1 when it did not exit) and what
// it printed on standard output and error together.
int bpadmin(const std::vector<std::string> &args, std::string *output) {
    output->clear();
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char *> argv{const_cast<char *>(CORVANE_BPADMIN_BINARY)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_BPADMIN_BINARY, argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output->append(buffer, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class VerifyRepair : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        dir_ = bp_test::make_temp_dir("bpadmin_verify_repair");
    }
    void TearDown() override {
        if (appliance_ != nullptr) stop();
        fs::remove_all(dir_);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }

    // grant: the built-in virtual server lets its clients (without
    // security) administer the pool.
    void start(bool grant = true) {
        // The verify that mends needs the built-in virtual server's grant.
        fs::create_directories(dir_ + "/store");
        std::vector<std::string> args{"--mi-port", "0", "--bp-port", "0", "--store", dir_ + "/store",
                                      "--bp-store", "disk", "--bp-root", dir_ + "/bp"};
        if (grant) args.push_back("--bp-admin-without-security");
        appliance_ = std::make_unique<Appliance>(args, dir_ + "/appliance.err");
        ASSERT_NE(appliance_->port(), 0) << test_capture::slurp(dir_ + "/appliance.err");
    }
    void stop() {
        EXPECT_EQ(appliance_->stop(), 0);
        appliance_.reset();
    }
    std::string pool() const { return dir_ + "/bp/blockpool/"; }
    std::string online() const { return std::to_string(appliance_->port()); }

    // Stores the BLOBs through the appliance, which then stops.
    void fill() {
        start();
        {
            Session s;
            ASSERT_EQ(s.open_remote(appliance_->port()), "");
            for (uint32_t i = 0; i < BLOBS; i++) {
                data_.push_back(bp_maint_test::noise(150000 + 4099 * i, 40 + i));
                tags_.push_back(s.store(data_.back()));
                ASSERT_FALSE(tags_.back().empty());
            }
            EXPECT_EQ(s.close(), "");
        }
        stop();
    }
    // Every BLOB read through the session, compared byte for byte.
    void read_back(Session &s) {
        for (uint32_t i = 0; i < BLOBS; i++) {
            SCOPED_TRACE("BLOB " + std::to_string(i));
            bp_retrieve_stream_handle_t *r = nullptr;
            ASSERT_EQ(text_of(bp_handle_retrieve_stream_create(s.session, nullptr, tags_[i].data(), tags_[i].size(), 0,
                                                               false, nullptr, &r)),
                      "");
            std::vector<uint8_t> got;
            std::vector<uint8_t> buffer(65536);
            while (!bp_handle_retrieve_stream_is_at_end(r) && got.size() <= data_[i].size()) {
                uint64_t n = 0;
                ASSERT_EQ(text_of(bp_handle_retrieve_stream_read(r, nullptr, buffer.data(), buffer.size(), &n)), "");
                if (n == 0) break;
                got.insert(got.end(), buffer.begin(), buffer.begin() + int64_t(n));
            }
            EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, nullptr)), "");
            EXPECT_TRUE(got == data_[i]) << got.size() << " bytes of " << data_[i].size();
        }
    }
    // Changes four bytes of the BLOB index where it holds BLOB i's tag.
    void damage_index(uint32_t i) {
        const std::string path = pool() + "blobs/00000000/blob_index.dat";
        std::string bytes = test_capture::slurp(path);
        const size_t at = bytes.find(std::string(tags_[i].begin(), tags_[i].end()));
        ASSERT_NE(at, std::string::npos) << path;
        for (size_t k = 0; k < 4; k++) bytes[at + 2 + k] = char(bytes[at + 2 + k] ^ 0xA5);
        test_capture::spit(path, bytes);
    }
    // Changes a byte of BLOB i's data where a file of the pool holds it (a
    // cluster body); false when no file holds a run of it.
    bool damage_body(uint32_t i) {
        for (size_t from = 1000; from + 64 < data_[i].size(); from += 7919) {
            const std::string run(data_[i].begin() + int64_t(from), data_[i].begin() + int64_t(from + 64));
            for (const fs::directory_entry &f : fs::recursive_directory_iterator(pool())) {
                if (!f.is_regular_file()) continue;
                std::string bytes = test_capture::slurp(f.path().string());
                const size_t at = bytes.find(run);
                if (at == std::string::npos) continue;
                bytes[at + 20] = char(bytes[at + 20] ^ 0x5A);
                test_capture::spit(f.path().string(), bytes);
                return true;
            }
        }
        return false;
    }

    std::string dir_;
    std::unique_ptr<Appliance> appliance_;
    std::vector<std::vector<uint8_t>> data_;
    std::vector<std::vector<uint8_t>> tags_;
};

TEST_F(VerifyRepair, DamagedBlobIndexIsRepairedByTheVerify) {
    struct Case {
        const char *name;
        bool online;
        uint32_t damaged;
    };
    const Case cases[] = {{"through the appliance", true, 1}, {"on the pool directory", false, 2}};
    fill();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        damage_index(c.damaged);
        std::string out;
        Session s;
        if (c.online) {
            start();
            EXPECT_EQ(bpadmin({"--host", "127.0.0.1", "--port", online(), "verify"}, &out), 0) << out;
            ASSERT_EQ(s.open_remote(appliance_->port()), "");
        } else {
            EXPECT_EQ(bpadmin({"--local", pool(), "verify", "--depth", "full"}, &out), 0) << out;
            ASSERT_EQ(s.open_local(pool()), "");
        }
        EXPECT_TRUE(has(out, "Verify status: OK\n")) << out;
        // The rebuild of the BLOB index is told, not only logged.
        EXPECT_TRUE(has(out, "Repaired BLOB sub-trees: 1\n")) << out;
        read_back(s);
        EXPECT_EQ(s.close(), "");
        if (c.online) stop();
    }
}

// The BLOB index repaired before a verify runs (a restore found the damage
// and the appliance rebuilt it): the verify that follows tells of the
// repair, once.
TEST_F(VerifyRepair, AnIndexRepairedBeforeTheVerifyIsToldByIt) {
    fill();
    damage_index(1);
    start();
    {
        Session s;
        ASSERT_EQ(s.open_remote(appliance_->port()), "");
        // Until the repair is done the BLOB cannot be read; a long watchdog.
        bool readable = false;
        for (int tries = 0; tries < 1200 && !readable; tries++) {
            bp_retrieve_stream_handle_t *r = nullptr;
            ml_error_stack *e = bp_handle_retrieve_stream_create(s.session, nullptr, tags_[1].data(), tags_[1].size(),
                                                                 0, false, nullptr, &r);
            readable = e == nullptr;
            if (e != nullptr) ml_error_stack_destroy(e);
            if (r != nullptr) EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, nullptr)), "");
            if (!readable) usleep(100000);
        }
        ASSERT_TRUE(readable) << "the damaged BLOB index was not repaired within 120 s";
        read_back(s);
        EXPECT_EQ(s.close(), "");
    }
    std::string out;
    EXPECT_EQ(bpadmin({"--host", "127.0.0.1", "--port", online(), "verify"}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Repaired BLOB sub-trees: 1\nVerify status: OK\n"))
        << out << test_capture::slurp(dir_ + "/appliance.err");
    EXPECT_EQ(bpadmin({"--host", "127.0.0.1", "--port", online(), "verify"}, &out), 0) << out;
    EXPECT_FALSE(has(out, "Repaired")) << out;
    stop();
}

// A repair made by one process is told by a verify another runs later:
// the appliance rebuilds the damaged BLOB index (a restore met the damage)
// and stops; the verify of the pool directory tells of the repair, once.
TEST_F(VerifyRepair, ARepairIsToldByTheVerifyOfALaterProcess) {
    fill();
    damage_index(2);
    start();
    {
        Session s;
        ASSERT_EQ(s.open_remote(appliance_->port()), "");
        bool readable = false;
        const bool done = test_wait::until(
            [&] {
                bp_retrieve_stream_handle_t *r = nullptr;
                ml_error_stack *e = bp_handle_retrieve_stream_create(s.session, nullptr, tags_[2].data(),
                                                                     tags_[2].size(), 0, false, nullptr, &r);
                readable = e == nullptr;
                if (e != nullptr) ml_error_stack_destroy(e);
                if (r != nullptr) EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, nullptr)), "");
                return readable;
            },
            "the damaged BLOB index to be repaired");
        ASSERT_TRUE(done);
        EXPECT_EQ(s.close(), "");
    }
    stop();
    std::string out;
    EXPECT_EQ(bpadmin({"--local", pool(), "verify"}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Repaired BLOB sub-trees: 1\nVerify status: OK\n")) << out;
    EXPECT_EQ(bpadmin({"--local", pool(), "verify"}, &out), 0) << out;
    EXPECT_FALSE(has(out, "Repaired")) << out;
}

// Repairs recorded as not yet told (a BLOB sub-tree repaired at run time,
// three cluster headers rebuilt at an open, as an earlier process leaves
// them in the pool's record): whichever verify runs first, the
// administrator's verify by depth that follows, and the first one if it
// is one too, tell each exactly once between them, and a verify after
// them tells none. A verify whose findings are not printed to an
// administrator leaves them: a Verify (its findings are not sent), a
// Verify2 of a client without security or the grant, a verify of the
// cluster table alone or of the BLOB index alone.
TEST_F(VerifyRepair, UntoldRepairsAreToldOnceByTheAdministratorsVerify) {
    using Run = std::function<std::string()>;  // what the verify printed or returned
    // The verify through the appliance's Blockpool service on an engine
    // session: the Verify transaction, or Verify2 (the service offers it).
    auto over_a_session = [this](bool verify2, uint32_t actions) {
        return [this, verify2, actions] {
            Session s;
            EXPECT_EQ(s.open_remote(appliance_->port()), "");
            int32_t status = -1;
            std::string findings;
            std::string e =
                verify2 ? text_of(bp_handle_verify(s.session, nullptr, actions, false, nullptr, 0, &status, &findings))
                        : text_of(bp_trans_verify_client(bp_client_get_transaction(bp_handle_get_client(s.handle)),
                                                         actions, &status));
            EXPECT_EQ(e, "");
            EXPECT_EQ(status, BP_VERIFY_STATUS_OK) << findings;
            EXPECT_EQ(s.close(), "");
            return findings;
        };
    };
    auto bpadmin_online = [this](std::vector<std::string> args) {
        return [this, args] {
            std::vector<std::string> all{"--host", "127.0.0.1", "--port", online(), "verify"};
            all.insert(all.end(), args.begin(), args.end());
            std::string out;
            EXPECT_EQ(bpadmin(all, &out), 0) << out;
            return out;
        };
    };
    struct Form {
        const char *name;
        bool online, grant;  // through the appliance (with its grant), or on the pool directory
        Run run;
        bool tells;
    };
    const Form forms[] = {
        {"Verify by depth full", true, true, over_a_session(false, BP_VERIFY_DEPTH_FULL), false},
        {"Verify2 of a client without security or the grant", true, false,
         over_a_session(true, BP_VERIFY_BLOB_INDEX | BP_VERIFY_BLOB_DATA), false},
        {"Verify2 by depth full with the grant", true, true, bpadmin_online({"--depth", "full"}), true},
        {"Verify2 of the cluster table alone", true, true, bpadmin_online({"--actions", "64"}), false},
        {"Verify2 of the BLOB index alone", true, true, bpadmin_online({"--actions", "2"}), false},
        {"corvane_bpadmin --local verify", false, false,
         [this] {
             std::string out;
             EXPECT_EQ(bpadmin({"--local", pool(), "verify"}, &out), 0) << out;
             return out;
         },
         true},
    };
    const std::string sub_trees = "Repaired BLOB sub-trees: 1\n", headers = "Rebuilt cluster headers: 3\n";
    auto count = [](const std::string &text, const std::string &line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
        return n;
    };
    fill();
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> record = bp_untold_repairs_image({1, 3});
        test_capture::spit(bp_untold_repairs_path(pool()),
                           std::string(reinterpret_cast<const char *>(record.data()), record.size()));
        if (f.online) start(f.grant);
        const std::string first = f.run();
        if (!f.online || !f.grant) {
            if (f.online) stop();
            start();
        }
        const std::string second = bpadmin_online({"--depth", "full"})();
        const std::string third = bpadmin_online({"--depth", "full"})();
        stop();
        EXPECT_EQ(count(first, sub_trees), f.tells ? 1u : 0u) << first;
        EXPECT_EQ(count(first, headers), f.tells ? 1u : 0u) << first;
        EXPECT_EQ(count(second, sub_trees), f.tells ? 0u : 1u) << second;
        EXPECT_EQ(count(second, headers), f.tells ? 0u : 1u) << second;
        EXPECT_FALSE(has(third, "Repaired") || has(third, "Rebuilt")) << third;
    }
}

TEST_F(VerifyRepair, VerifyNamesTheDamageItFinds) {
    fill();
    ASSERT_TRUE(damage_body(1));
    const std::string blob = "Damaged BLOBs: 1\n  BLOB " + hex(tags_[1]) + "\n";
    start();
    for (bool through_appliance : {true, false}) {
        SCOPED_TRACE(through_appliance ? "through the appliance" : "on the pool directory");
        if (!through_appliance) stop();
        std::string out;
        const std::vector<std::string> where =
            through_appliance ? std::vector<std::string>{"--host", "127.0.0.1", "--port", online()}
                              : std::vector<std::string>{"--local", pool()};
        std::vector<std::string> args = where;
        args.push_back("verify");
        EXPECT_EQ(bpadmin(args, &out), 1) << out;
        EXPECT_TRUE(has(out, blob)) << out;
        EXPECT_TRUE(has(out, "Damaged clusters: 1\n  Cluster ")) << out;
        EXPECT_TRUE(has(out, "Damaged blocklets: ")) << out;
        EXPECT_TRUE(has(out, "Verify status: Corrupt\n")) << out;
        // The undamaged BLOBs are not named.
        for (uint32_t i : {0u, 2u, 3u}) EXPECT_FALSE(has(out, hex(tags_[i]))) << i;
    }
}

}  // namespace
