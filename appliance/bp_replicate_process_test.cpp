// File to file between two appliance processes: a client of appliance A
// makes A connect to appliance B and open a session there (RemoteConnect,
// OpenRemoteSession), then asks A (ReplicateBLOBV2, File to File) to copy a
// file beneath A's LocalFileRoot into B's FileWriteRoot. The copy is byte
// for byte the source, and both processes end cleanly on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/engine/bp_trans_remote.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_replicate_test::Client;
using bp_test::text_of;

// One appliance process with its Blockpool service on a port of its own
// choosing on 127.0.0.1; its standard error goes to a file.
class Appliance {
public:
    Appliance(const std::vector<std::string> &args, const std::string &errors) : errors_(errors) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err >= 0) dup2(err, 2);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(CORVANE_APPLIANCE_BINARY));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(CORVANE_APPLIANCE_BINARY, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        // "corvane_appliance: ready mi_port=P dm_port=Q bp_port=R", within 20 s.
        std::string line;
        pollfd p = {out_, POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
            char c;
            if (read(out_, &c, 1) != 1) break;
            line += c;
        }
        const size_t at = line.find("bp_port=");
        if (line.rfind("corvane_appliance: ready", 0) == 0 && at != std::string::npos)
            port_ = uint16_t(std::stoul(line.substr(at + 8)));
    }
    ~Appliance() { stop(); }
    uint16_t port() const { return port_; }
    // SIGTERM; the exit status (-1 when it did not start, was killed or a
    // sanitizer reported).
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        if (out_ >= 0) close(out_);
        out_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::string said = test_capture::slurp(errors_);
        EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
        if (said.find("Sanitizer") != std::string::npos) status_ = -1;
        return status_;
    }

private:
    std::string errors_;
    pid_t pid_ = 0;
    int out_ = -1;
    int status_ = -1;
    uint16_t port_ = 0;
};

class ReplicateProcesses : public bp_replicate_test::TwoServiceTest {
protected:
    ReplicateProcesses() : TwoServiceTest("bp_replicate_process") {}
    std::vector<std::string> service(const std::string &name) {
        std::filesystem::create_directories(dir_ + "/" + name);
        return {"--mi-port", "0", "--bp-port", "0", "--store", dir_ + "/" + name, "--bp-store", "disk",
                "--bp-root", dir_ + "/" + name + "/bp"};
    }
};

TEST_F(ReplicateProcesses, FileToFileThroughARemoteSession) {
    std::filesystem::create_directories(dir_ + "/src/in");
    std::filesystem::create_directories(dir_ + "/dst");
    std::string data((2 << 20) + 4099, '\0');
    std::mt19937 g(11);
    for (char &c : data) c = char(g());
    std::ofstream(dir_ + "/src/in/data.bin", std::ios::binary) << data;

    std::vector<std::string> a_args = service("a");
    a_args.insert(a_args.end(), {"--bp-local-file-root", dir_ + "/src/"});
    std::vector<std::string> b_args = service("b");
    b_args.insert(b_args.end(), {"--bp-file-write-root", dir_ + "/dst/"});
    Appliance a(a_args, dir_ + "/a.err"), b(b_args, dir_ + "/b.err");
    ASSERT_NE(a.port(), 0);
    ASSERT_NE(b.port(), 0);
    {
        Client c;
        ASSERT_EQ(c.start(a.port()), "");
        bp_server_features_t *features = nullptr;
        uint32_t version = 0;
        ASSERT_EQ(text_of(bp_trans_remote_connect_client(c.t(), "127.0.0.1", "default", b.port(), nullptr, BP_BNP_4,
                                                         0, &features, &version)),
                  "");
        EXPECT_TRUE(bp_server_features_has(features, BP_SERVER_FEATURES_REPLICATE_BLOB_V2));
        bp_server_features_destroy(features);
        ASSERT_EQ(text_of(bp_trans_open_remote_session_client(c.t())), "");

        bp_replicate_v2_request_t r;
        r.source_kind = BP_REPLICATE_KIND_FILE;
        r.source.path = dir_ + "/src/in/data.bin";
        r.destination_kind = BP_REPLICATE_KIND_FILE;
        r.destination.path = "copy.bin";
        r.destination.sync = 1;
        EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, nullptr, nullptr)), "");
        EXPECT_TRUE(test_capture::slurp(dir_ + "/dst/copy.bin") == data);
        // A source outside A's LocalFileRoot is refused and nothing is written.
        r.source.path = dir_ + "/a/elsewhere";
        r.destination.path = "refused.bin";
        EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, nullptr, nullptr)).substr(0, 2), "8:");
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/dst/refused.bin"));

        EXPECT_EQ(text_of(bp_trans_close_remote_session_client(c.t())), "");
        EXPECT_EQ(text_of(bp_trans_remote_disconnect_client(c.t())), "");
    }
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

}  // namespace
