// Store dispatch against a scripted server (the raw peer) on an in-memory
// connection: a BLOB whose tag the server assigns is confirmed with
// QueryBLOBLength before the tag is handed out, so a server that names
// another BLOB, or one of another length, fails the store; the same holds
// for a file the server stores from its own host, whose request names the
// file by its absolute path.
#include "blockpool/engine/bp_handle_store.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

using bp_test::bnp4_header;
using bp_test::script_escape;

// The BNP4 opening and the answer to the finishing menu of an empty BLOB,
// finished and tagged with the server's tag.
std::string bnp4_store(const std::string &tag) {
    std::string config = bnp4_header(401, 12);
    bp_bnp4_put_u32(&config, 6);
    bp_bnp4_put_u32(&config, 1024);
    bp_bnp4_put_u32(&config, 2);
    std::string body;
    bp_bnp4_put_u16(&body, 1);  // finished
    bp_bnp4_put_error(&body, nullptr);
    bp_bnp4_put_u32(&body, 0);
    bp_bnp4_put_u32(&body, 0);
    body.push_back(char(tag.size()));
    body += tag;
    std::string reply = bnp4_header(103, uint32_t(body.size() - 4)) + body;
    return "write 0 BNP4Server_V5\neoc 0\nwrite 6 " + script_escape(config) + "\neoc 6\nwrite 4 " + script_escape(reply) +
           "\neoc 4\neot\nwait-eot\nnext\n";
}

// The QueryBLOBLength answer.
std::string length_answer(const char *found, uint64_t length) {
    std::string l;
    bp_bnp4_put_u64(&l, length);
    return "wait-eot\nread 0\nread 1\nwrite 2 " + std::string(found) + "\nwrite 3 " + script_escape(l) +
           "\nwrite 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\neot\nnext\n";
}

class StorePeer : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

TEST_F(StorePeer, ServerAssignedTagIsConfirmedOncePerBlob) {
    const std::string tag(16, 'S');
    struct Case {
        const char *name;
        std::string script;
        const char *error;
    } cases[] = {
        {"held", bnp4_store(tag) + length_answer("Yes", 0), ""},
        {"not held", bnp4_store(tag) + length_answer("No", 0),
         "10022: The server named the BLOB 53535353535353535353535353535353 as stored, but holds no such BLOB.\n-\n"
         "0 bytes were stored."},
        {"held with another length", bnp4_store(tag) + length_answer("Yes", 4096),
         "10022: The server named the BLOB 53535353535353535353535353535353 as stored, but holds it with "
         "another length.\n-\n0 bytes were stored."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bp_test::TransactPair p;
        tr_set_channel_count(p.client, 32);
        tr_set_channel_count(p.server, 32);
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_PARSER, 5);
        bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 0);
        ASSERT_EQ(bp_settings_get_tag_width(settings), 16u);
        bp_server_features_t *features = bp_server_features_create(nullptr, 0, nullptr);
        features->bits = 1u << BP_SERVER_FEATURES_BNP4 | 1u << BP_SERVER_FEATURES_QUERY_BLOB_LENGTH;
        bp_handle_t *handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
        bp_client_destroy(handle->client);
        handle->client = bp_client_create_connected(p.a, p.client, "", features, "", 0, settings);
        handle->difference_protocol = BP_BNP_4;
        bp_session_handle_t *session = nullptr;
        ASSERT_EQ(text_of(bp_session_handle_create(handle, nullptr, &session)), "");

        bp_raw_peer_result r;
        std::string peer;
        std::thread server([&] { peer = text_of(bp_raw_peer_run(p.server, c.script, &r)); });
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        bp_store_stream_handle_t *s = nullptr;
        EXPECT_EQ(text_of(bp_handle_store_stream_create(session, nullptr, &params, &flags, false, false, true,
                                                        nullptr, &s)),
                  "");
        std::vector<uint8_t> out(16, 0);
        if (s != nullptr) {
            EXPECT_EQ(text_of(bp_handle_store_stream_finish(s, nullptr, out.data())), c.error);
            EXPECT_EQ(text_of(bp_handle_store_stream_destroy(s, nullptr)), "");
        }
        server.join();
        EXPECT_EQ(peer, "");
        // The query named the tag the server gave.
        ASSERT_EQ(r.reads.size(), 2u);
        EXPECT_EQ(r.reads[0], "0:QueryBLOBLength");
        EXPECT_EQ(r.reads[1], "1:" + tag);
        EXPECT_TRUE(test_capture::messages().empty());

        EXPECT_EQ(text_of(bp_session_handle_destroy(session, nullptr)), "");
        handle->client->connected = 0;  // the pair owns connection and transactions
        bp_handle_destroy(handle);
    }
}

// A remote session over an in-memory connection whose server is the raw
// peer; tags of 16 bytes.
struct PeerSession {
    bp_test::TransactPair pair;
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
    explicit PeerSession(uint32_t feature_bits) {
        tr_set_channel_count(pair.client, 32);
        tr_set_channel_count(pair.server, 32);
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_PARSER, 5);
        bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 0);
        bp_server_features_t *features = bp_server_features_create(nullptr, 0, nullptr);
        features->bits = feature_bits;
        handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
        bp_client_destroy(handle->client);
        handle->client = bp_client_create_connected(pair.a, pair.client, "", features, "", 0, settings);
        EXPECT_EQ(text_of(bp_session_handle_create(handle, nullptr, &session)), "");
    }
    ~PeerSession() {
        EXPECT_EQ(text_of(bp_session_handle_destroy(session, nullptr)), "");
        handle->client->connected = 0;  // the pair owns connection and transactions
        bp_handle_destroy(handle);
    }
};

// The StoreLocalBLOB answer: no error, the tag, and the server's statistics
// when input is not negative.
std::string store_local_answer(const std::string &tag, int64_t input) {
    std::string script = "wait-eot\nread 0\nread 1\nread 7\nread 11\n";
    if (input >= 0) {
        std::string values;
        for (uint64_t v : {uint64_t(input), uint64_t(input), uint64_t(input / 2)}) bp_bnp4_put_u64(&values, v);
        script += "write 3 " + script_escape(values) + "\neoc 3\n";
    }
    return script + "write 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\nwrite 2 " + script_escape(tag) + "\neot\nnext\n";
}

// A file stored on the server's host: the request names it by its absolute
// path, with the default block size and the socket permission; the tag the
// server names is handed out only once QueryBLOBLength finds that BLOB, of
// the length the server says it read; a refusal of the server is the
// error, and no tag is made up either way.
TEST_F(StorePeer, FileStoredOnTheServersHostIsConfirmedBeforeItsTagIsHandedOut) {
    const std::string tag(16, 'L');
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string absolute = std::string(cwd) + "/sub/file";
    constexpr uint32_t kQuery = 1u << BP_SERVER_FEATURES_QUERY_BLOB_LENGTH;
    constexpr uint32_t kStatistics = 1u << BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS;
    const char *kNotHeld =
        "10022: The server named the BLOB 4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C as stored, but holds no such BLOB.\n"
        "-\nError storing file \"sub/file\".";
    struct Case {
        const char *name;
        uint32_t features;
        std::string script;
        std::string error;
        bool queried;
    } cases[] = {
        {"held", kQuery, store_local_answer(tag, -1) + length_answer("Yes", 123), "", true},
        {"held with the length read", kQuery | kStatistics, store_local_answer(tag, 4096) + length_answer("Yes", 4096),
         "", true},
        {"held with another length", kQuery | kStatistics, store_local_answer(tag, 4096) + length_answer("Yes", 100),
         "10022: The server named the BLOB 4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C as stored, but holds it with another "
         "length.\n-\n4096 bytes were stored.\n-\nError storing file \"sub/file\".",
         true},
        {"not held", kQuery, store_local_answer(tag, -1) + length_answer("No", 0), kNotHeld, true},
        {"refused", kQuery,
         "wait-eot\nread 0\nread 1\nread 7\nread 11\nwrite 0 \\x00\\x00\\x00\\x08\nwrite 1 The path is not "
         "allowed.\neoc 0\neoc 1\nwrite 2 " + script_escape(tag) + "\neot\nnext\n",
         "8: The path is not allowed.\n-\nError storing file \"sub/file\".", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession p(c.features);
        bp_raw_peer_result r;
        std::string peer;
        std::thread server([&] { peer = text_of(bp_raw_peer_run(p.pair.server, c.script, &r)); });
        bp_file_spec_t file{};
        file.path = "sub/file";
        file.sockets_allowed = 1;
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        std::vector<uint8_t> out(16, 0xEE);
        bp_link_statistics_t link{};
        bp_statistics_operation_t operation;
        EXPECT_EQ(text_of(bp_handle_store_file_on_server(p.session, nullptr, &file, &params, &flags, out.data(), &link,
                                                         &operation)),
                  c.error);
        server.join();
        EXPECT_EQ(peer, "");
        EXPECT_EQ(std::string(out.begin(), out.end()), c.error.empty() ? tag : std::string(16, '\0'));
        EXPECT_GT(link.bytes_sent, 0u);
        EXPECT_EQ(link.bytes_written, 0u);
        EXPECT_EQ(operation.valid != 0, (c.features & kStatistics) != 0 && c.error.empty());
        ASSERT_EQ(r.reads.size(), c.queried ? 6u : 4u);
        EXPECT_EQ(r.reads[0], "0:StoreLocalBLOB");
        EXPECT_EQ(r.reads[1], "1:" + absolute);
        EXPECT_EQ(r.reads[2], "7:512");
        EXPECT_EQ(r.reads[3], "11:Yes");
        if (c.queried) {
            EXPECT_EQ(r.reads[5], "1:" + tag);
        }
    }
}

// A retrieve into a file of the server's host names the file by its
// absolute path and the range; "-" goes as it is, for the server to
// refuse; a block size the server would take for a malformed request is
// refused before anything is sent.
TEST_F(StorePeer, RetrieveOnTheServersHostNamesTheFile) {
    PeerSession p(1u << BP_SERVER_FEATURES_QUERY_BLOB_LENGTH);
    const std::string tag(16, 'R');
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string answer = "wait-eot\nread 0\nread 2\nread 3\nread 4\nread 5\nread 8\nwrite 0 \\x00\\x00\\x00\\x00\n"
                         "eoc 0\neoc 1\neot\nnext\n";
    bp_raw_peer_result r;
    std::string peer;
    std::thread server([&] { peer = text_of(bp_raw_peer_run(p.pair.server, answer + answer, &r)); });
    bp_file_spec_t file{};
    file.path = "out";
    file.block_size = 0;
    EXPECT_EQ(text_of(bp_handle_retrieve_file_on_server(p.session, nullptr, tag.data(), 16, &file, true, 10, 20, false)),
              "");
    file.block_size = (64u << 20) + 1;
    EXPECT_EQ(text_of(bp_handle_retrieve_file_on_server(p.session, nullptr, tag.data(), 16, &file, false, 0, 0, true)),
              "8: The block size 67108865 is larger than a server-host file transfer allows (67108864).\n-\n"
              "Error retrieving BLOB to file \"out\".");
    file.path = "-";
    file.block_size = 4096;
    EXPECT_EQ(text_of(bp_handle_retrieve_file_on_server(p.session, nullptr, tag.data(), 16, &file, false, 0, 0, true)),
              "");
    server.join();
    EXPECT_EQ(peer, "");
    std::string offset(8, '\0'), count(8, '\0');
    offset[7] = 10;
    count[7] = 20;
    const std::vector<std::string> expected = {
        "0:RetrieveLocalBLOB", "2:" + std::string(cwd) + "/out", "3:RandomAccess", "4:" + offset, "5:" + count, "8:512",
        "0:RetrieveLocalBLOB", "2:-",                           "3:File",         "4:",          "5:",          "8:4096",
    };
    EXPECT_EQ(r.reads, expected);
}

}  // namespace
