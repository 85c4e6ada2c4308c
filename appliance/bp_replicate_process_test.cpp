// File to file between two appliance processes: a client of appliance A
// makes A connect to appliance B and open a session there (RemoteConnect,
// OpenRemoteSession), then asks A (ReplicateBLOBV2, File to File) to copy a
// file beneath A's LocalFileRoot into B's FileWriteRoot. The copy is byte
// for byte the source, and both processes end cleanly on SIGTERM.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/appliance_process_test_util.h"
#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/engine/bp_trans_remote.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_replicate_test::Client;
using appliance_test::Appliance;
using bp_test::text_of;

class ReplicateProcesses : public bp_replicate_test::TwoServiceTest {
protected:
    ReplicateProcesses() : TwoServiceTest("bp_replicate_process") {}
    std::vector<std::string> service(const std::string &name) {
        std::filesystem::create_directories(dir_ + "/" + name);
        return {"--mi-port", "0", "--bp-port", "0", "--store", dir_ + "/" + name, "--bp-store", "disk",
                "--bp-root", dir_ + "/" + name + ".bp"};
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
