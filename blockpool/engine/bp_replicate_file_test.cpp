// File replication between two servers on loopback over Blockpools on
// disk: a client of server A stores a BLOB there, makes A connect to B and
// open a session, and asks A (ReplicateBLOBV2) to copy the BLOB into a file
// beneath B's FileWriteRoot, through B's WriteFile half; BLOB to BLOB and
// server-host file sources without a LocalFileRoot are refused and the
// session goes on. A server-host file of A beneath its LocalFileRoot goes
// into a new BLOB of A. WriteFile itself on B: its refusals are answered
// with their error before the connection ends.
#include "blockpool/protocol/bp_replicate_file.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/engine/bp_trans_remote.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"
#include "blockpool/protocol/bp_trans_write_file.h"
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
using bp_replicate_test::connection_of;
using bp_replicate_test::store_blob;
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
        std::filesystem::create_directories(dir_ + "/local");
        ServiceOptions a;
        a.vservers = {{"default", dir_ + "/a/"}, {"rooted", dir_ + "/a2/", dir_ + "/local/"}};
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
        const std::vector<uint8_t> tag = store_blob(c, data);
        return std::string(tag.begin(), tag.end());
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
    // A path that leaves B's FileWriteRoot: B answers why (11), which
    // reaches the client, and ends the remote connection.
    r.destination.path = "../escape";
    EXPECT_EQ(text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, nullptr, nullptr)),
              "11: The path \"../escape\" is not allowed.");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/sb/escape"));
}

// File to BLOB: a server-host file beneath A's LocalFileRoot becomes a new
// BLOB of A with one reference, which reads back whole.
TEST_F(ReplicateFile, AServerHostFileIntoANewBlob) {
    Client c;
    ASSERT_EQ(c.start(a_->port(), "rooted"), "");
    open_remote(c);
    const std::string data = random_bytes((1 << 20) + 777, 9);
    test_capture::spit(dir_ + "/local/src", data);
    bp_replicate_v2_request_t r;
    r.source_kind = BP_REPLICATE_KIND_FILE;
    r.source.path = dir_ + "/local/src";
    r.destination_kind = BP_REPLICATE_KIND_BLOB;
    r.has_destination = false;
    rope *tag = rope_create_cstr(nullptr);
    const std::string reply = text_of(bp_trans_replicate_blob_v2_client(c.t(), &r, tag, nullptr));
    const std::string stored(rope_data(tag), rope_length(tag));
    rope_destroy(tag);
    ASSERT_EQ(reply, "");
    ASSERT_EQ(stored.size(), bp_settings_get_tag_width(bp_client_get_settings(c.client)));
    ASSERT_EQ(text_of(bp_trans_close_remote_session_client(c.t())), "");
    ASSERT_EQ(text_of(bp_trans_remote_disconnect_client(c.t())), "");
    uint32_t refs = 0, values[4];
    uint64_t length = 0, last = 0;
    EXPECT_EQ(text_of(bp_trans_query_blob_client(c.t(), reinterpret_cast<const uint8_t *>(stored.data()),
                                                 stored.size(), &refs, &length, values, &last)),
              "");
    EXPECT_EQ(refs, 1u);
    EXPECT_EQ(length, data.size());
    // It reads back through StreamBLOB.
    bp_trans_stream_connection_t k = connection_of(c);
    bp_transaction_stream_t *in = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&k, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ, nullptr,
                                           nullptr, 1, reinterpret_cast<const uint8_t *>(stored.data()), &in)),
              "");
    std::string back(data.size() + 1, '\0');
    uint64_t at = 0;
    for (uint64_t n = 1; n != 0 && at < back.size(); at += n)
        ASSERT_EQ(text_of(bp_trans_stream_read(in, back.data() + at, back.size() - at, &n)), "");
    EXPECT_EQ(text_of(bp_trans_stream_finish(in, nullptr)), "");
    bp_trans_stream_destroy(in);
    back.resize(at);
    EXPECT_TRUE(back == data) << "read back " << back.size() << " of " << data.size() << " bytes";
}

// WriteFile on B by hand: a path out of the root, a missing directory and
// a start far beyond the file's end are answered with their error (then
// the connection ends); nothing is written.
TEST_F(ReplicateFile, WriteFileRefusalsAreAnsweredWithTheirError) {
    const std::string root = dir_ + "/sb/files/";
    struct Case {
        const char *name;
        const char *path;
        uint64_t offset;
        std::string reply;  // its beginning
    };
    const Case cases[] = {
        {"out of the root", "../escape", 0, "11: The path \"../escape\" is not allowed."},
        {"missing directory", "nodir/f", 0, "11: Unable to open file \"nodir/f\": No such file or directory."},
        {"far beyond the end", "far", 1ull << 40,
         "8: The offset 1099511627776 lies beyond the end of \"" + root + "far\" (0 bytes) and past 1073741824 bytes."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        ASSERT_EQ(c.start(b_->port()), "");
        bp_replicate_file_t to;
        to.path = k.path;
        to.offset = k.offset;
        to.block_size = 512;
        bp_trans_write_file_t *f = nullptr;
        ml_error_stack *e = bp_trans_write_file_open(c.t(), 0, &to, &f);
        if (e == nullptr) e = bp_trans_write_file_write(f, "data", 4);
        if (e == nullptr) e = bp_trans_write_file_finish_sync(f);
        if (!f->closed) text_of(bp_trans_write_file_close(f));
        bp_trans_write_file_destroy(f);
        const std::string reply = text_of(e);
        EXPECT_EQ(reply.substr(0, k.reply.size()), k.reply) << reply;
        EXPECT_EQ(text_of(bp_trans_ping_client(c.t())).substr(0, 6), "10021:") << "the connection ended";
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/sb/escape"));
    EXPECT_FALSE(std::filesystem::exists(root + "nodir"));
    EXPECT_LT(std::filesystem::file_size(root + "far"), 1u << 20) << "no huge sparse file";
}

}  // namespace
