// Store dispatch against a scripted server (the raw peer) on an in-memory
// connection: a BLOB whose tag the server assigns is confirmed with
// QueryBLOBLength before the tag is handed out, so a server that names
// another BLOB, or one of another length, fails the store.
#include "blockpool/engine/bp_handle_store.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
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
        bp_test::TransactPair p(2000);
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

}  // namespace
