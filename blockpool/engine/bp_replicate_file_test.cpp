// File replication between two servers on loopback over Blockpools on
// disk: a client of server A stores a BLOB there, makes A connect to B and
// open a session, and asks A (ReplicateBLOBV2) to copy the BLOB into a file
// beneath B's FileWriteRoot, through B's WriteFile half; BLOB to BLOB and
// server-host file sources without a LocalFileRoot are refused and the
// session goes on.
#include "blockpool/engine/bp_replicate_file.h"

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/engine/bp_trans_remote.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "common/network/transact.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_replicate_test::Client;
using bp_replicate_test::DiskService;
using bp_replicate_test::ServiceOptions;
using bp_replicate_test::TwoServiceTest;
using bp_test::text_of;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(g() % 7);  // some repetition for the store
    return s;
}

class ReplicateFile : public TwoServiceTest {
protected:
    ReplicateFile() : TwoServiceTest("bp_replicate_file") {}
    void SetUp() override {
        TwoServiceTest::SetUp();
        ServiceOptions a;
        a.vservers = {{"default", dir_ + "/a/"}};
        a.install = bp_replicate_file_install;
        a_ = std::make_unique<DiskService>(dir_ + "/sa", a);
        ServiceOptions b;
        b.vservers = {{"default", dir_ + "/b/"}};
        b.install = bp_replicate_file_install;
        b_ = std::make_unique<DiskService>(dir_ + "/sb", b);
        std::filesystem::create_directories(dir_ + "/sb/files/sub");
    }

    // Stores data as a new BLOB on A over the client's session.
    std::string store(Client &c, const std::string &data) {
        bp_trans_stream_connection_t connection;
        connection.transaction = c.t();
        connection.features = bp_client_get_server_features(c.client);
        connection.settings = bp_client_get_settings(c.client);
        connection.link_compression = bp_client_get_compression_method(c.client);
        bp_transaction_stream_t *s = nullptr;
        EXPECT_EQ(text_of(bp_trans_stream_open(&connection, BP_TRANS_STREAM_MODE_CREATE, BP_TRANS_STREAM_ACCESS_WRITE,
                                               nullptr, nullptr, 1, nullptr, &s)),
                  "");
        if (s == nullptr) return "";
        EXPECT_EQ(text_of(bp_trans_stream_write(s, data.data(), data.size())), "");
        uint8_t tag[32] = {};
        EXPECT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
        bp_trans_stream_destroy(s);
        return std::string(reinterpret_cast<char *>(tag), bp_settings_get_tag_width(connection.settings));
    }
    // A connects to B and opens a session there.
    void open_remote(Client &c) {
        bp_server_features_t *features = nullptr;
        uint32_t version = 0;
        ASSERT_EQ(text_of(bp_trans_remote_connect_client(c.t(), "127.0.0.1", "default", b_->port(), nullptr, BP_BNP_4,
                                                         0, &features, &version)),
                  "");
        EXPECT_TRUE(bp_server_features_has(features, BP_SERVER_FEATURES_REPLICATE_BLOB_V2));
        bp_server_features_destroy(features);
        ASSERT_EQ(text_of(bp_trans_open_remote_session_client(c.t())), "");
    }
};

TEST_F(ReplicateFile, BlobToARemoteFileThenRefusalsAndTheSessionGoesOn) {
    Client c;
    ASSERT_EQ(c.start(a_->port()), "");
    const std::string data = random_bytes((3 << 20) + 4321, 5);
    const std::string tag = store(c, data);
    ASSERT_FALSE(tag.empty());
    open_remote(c);

    bp_replicate_v2_request_t r;
    r.source_kind = BP_REPLICATE_KIND_BLOB;
    r.source_tag = tag;
    r.destination_kind = BP_REPLICATE_KIND_FILE;
    r.destination.path = "sub/copy";
    r.destination.sync = 1;
    EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, nullptr, nullptr)), "");
    EXPECT_EQ(test_capture::slurp(dir_ + "/sb/files/sub/copy"), data);

    // A range at an offset of the destination.
    r.destination.path = "range";
    r.source.offset = 1000;
    r.source.length = 5000;
    r.destination.offset = 10;
    EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, nullptr, nullptr)), "");
    EXPECT_EQ(test_capture::slurp(dir_ + "/sb/files/range"), std::string(10, '\0') + data.substr(1000, 5000));
    EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, nullptr, nullptr)), "") << "and again";

    // BLOB to BLOB, and a server-host file source on a server without a
    // LocalFileRoot.
    bp_replicate_v2_request_t blob_blob = r;
    blob_blob.destination_kind = BP_REPLICATE_KIND_BLOB;
    blob_blob.has_destination = false;
    EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &blob_blob, nullptr, nullptr)),
              "7: BNP3 has been removed and can no longer be selected.");
    bp_replicate_v2_request_t from_file;
    from_file.source_kind = BP_REPLICATE_KIND_FILE;
    from_file.source.path = dir_ + "/sa/anything";
    from_file.destination_kind = BP_REPLICATE_KIND_BLOB;
    from_file.has_destination = false;
    EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &from_file, nullptr, nullptr)).substr(0, 2), "7:");
    // A path that leaves B's FileWriteRoot ends the remote connection: A
    // answers 10029 and ends the client's connection.
    r.destination.path = "../escape";
    EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, nullptr, nullptr)).substr(0, 6), "10029:");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/sb/escape"));
}

}  // namespace
