/*
 * Runs the client and server halves of Open, Close, TransactionStart and TransactionFinish against
 * each other over a connected transact pair. The server half runs on a second thread, because each
 * half waits for the other; what that thread writes is read after join, when the access is no
 * longer concurrent. Most tests go through one server access over a store double, whose counters
 * and recorded mode show what reached the store. Where a half could not produce the wanted traffic
 * itself, the other side is written by hand, channel by channel: odd mode texts for the server,
 * bad settings for the client.
 */
#include "blockpool/protocol/bp_trans_open.h"

#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/compress.h"

using bp_test::text_of;

namespace {

// The store double: repository 0x123456789, compression function 7.
struct StoreDouble : bp_test::StoreDouble {
    StoreDouble() {
        // The ID needs more than 32 bits on purpose: if a half cut it to 32 bits, the client would
        // see 0x23456789 and the comparison would fail.
        repository_id = 0x123456789ull;
        compression_function = 7;
    }
};

// Each test gets a fresh store double, server access and virtual server. The access works on the
// store's face, so it has to be destroyed while store_ still exists, which TearDown sees to.
class Open : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        access_ = bp_server_access_create(nullptr, store_.face);
        // The flag marks the directory as set; the text is what the client must get back as its
        // directory.
        vserver_.bp_root_dir = {true, "/srv/pool/"};
    }
    void TearDown() override {
        // Some tests leave their Blockpool open, so everything is closed before the access is
        // destroyed.
        bp_server_access_close_all(access_);
        bp_server_access_destroy(access_);
        BankTest::TearDown();
    }
    StoreDouble store_;
    bp_server_access_t *access_ = nullptr;
    bp_config_vserver_t vserver_;
};

using Pair = bp_test::TransactPair;

// Opens through both real halves and compares the client's settings, one by one, with those of the
// handle the server half gave out.
TEST_F(Open, BothHalvesCarryTheSettings) {
    Pair p;
    int rc = -1;
    bp::PoolHandle *handle = nullptr;
    std::thread server([&] { rc = bp_trans_open_server(p.server, nullptr, &vserver_, access_, &handle); });
    bp_settings_t *mine = bp_settings_create();
    uint32_t count = 0;
    // The caller offers an empty compression set, so whatever is in it afterwards came from the
    // server.
    uint64_t set = 0;
    std::string directory;
    EXPECT_EQ(text_of(bp_trans_open_client(p.client, BP_RECOVER_FOREGROUND, mine, &count, &set, &directory)), "");
    // The return code, the handle and the recorded mode are written on the server thread and may
    // be read only from here on.
    server.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(store_.last_mode, BP_RECOVER_FOREGROUND);
    EXPECT_EQ(directory, "/srv/pool/");
    EXPECT_EQ(set, compress_set_available());
    const bp_settings_t *theirs = handle->settings();
    EXPECT_EQ(count, bp_settings_count(theirs));
    for (uint64_t id : {BP_SETTINGS_BLOCKLET_PARSER, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH,
                        BP_SETTINGS_MEAN_BLOCKLET_LENGTH, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH,
                        BP_SETTINGS_HASH_FUNCTION, BP_SETTINGS_BLOB_TAG, BP_SETTINGS_STORE_BUFFER_SIZE,
                        BP_SETTINGS_RETRIEVE_BUFFER_SIZE, BP_SETTINGS_COMPRESSION_FUNCTION}) {
        EXPECT_EQ(bp_settings_get_integer(mine, id), bp_settings_get_integer(theirs, id)) << id;
    }
    EXPECT_EQ(bp_settings_get_repository_id(mine), 0x123456789ull);
    bp_settings_destroy(mine);
}

// The mode travels as text. Only the exact spelling "RecoverForeground" selects the foreground; a
// lower-case spelling or a missing field means background. The second part checks how a store that
// fails to open is reported.
TEST_F(Open, ModeTextAndFailedOpen) {
    for (const char *mode : {"recoverforeground", "", "RecoverForeground"}) {
        Pair p;
        bp::PoolHandle *handle = nullptr;
        std::thread server([&] { bp_trans_open_server(p.server, nullptr, &vserver_, access_, &handle); });
        // The request is written by hand because the client half takes a mode value and could not
        // send these spellings.
        ml_error_stack_drop(tr_write_string_eoc(p.client, 0, "Open"));
        // For the empty entry channel 1 is not written at all, which covers a request without a
        // mode.
        if (*mode != '\0') ml_error_stack_drop(tr_write_string_eoc(p.client, 1, mode));
        ml_error_stack_drop(tr_send_eot(p.client));
        ASSERT_EQ(text_of(tr_wait_eot(p.client)), "");
        server.join();
        EXPECT_EQ(store_.last_mode, strcmp(mode, "RecoverForeground") == 0 ? BP_RECOVER_FOREGROUND
                                                                           : BP_RECOVER_BACKGROUND)
            << mode;
        // Nothing stays open between rounds, so each round's mode is judged on an open of its own.
        bp_server_access_close_all(access_);
    }
    // Set after the last round's close, so that the next Open has to go to the store and meets the
    // failure.
    store_.fail_open = true;
    Pair p;
    int rc = -1;
    bp::PoolHandle *handle = nullptr;
    std::thread server([&] { rc = bp_trans_open_server(p.server, nullptr, &vserver_, access_, &handle); });
    bp_settings_t *mine = bp_settings_create();
    uint32_t count = 0;
    uint64_t set = 0;
    std::string directory;
    EXPECT_EQ(text_of(bp_trans_open_client(p.client, BP_RECOVER_BACKGROUND, mine, &count, &set, &directory)),
              "10003: Blockpool /srv/pool/ not found.");
    server.join();
    EXPECT_EQ(rc, 0);  // the connection is open even so
    bp_settings_destroy(mine);
}

// A raw server's Open reply, channel by channel.
std::string open_with(std::map<uint16_t, std::string> channels, uint32_t *count, uint64_t *set) {
    // Plays a server that answers with exactly the given channels and returns the client half's
    // error text, empty on success. Only the client's checks are under test, so no server access
    // is involved.
    Pair p;
    std::thread server([&] {
        if (tr_wait_eot(p.server) != nullptr) return;
        // Four zero bytes on channel 0 report success, so the client goes on to examine the
        // settings channels.
        ml_error_stack_drop(tr_write(p.server, 0, "\0\0\0\0", 4));
        for (const auto &[channel, text] : channels) {
            // An empty text leaves its channel unwritten.
            if (!text.empty()) ml_error_stack_drop(tr_write(p.server, channel, text.data(), text.size()));
        }
        ml_error_stack_drop(tr_send_eot(p.server));
    });
    bp_settings_t *mine = bp_settings_create();
    std::string directory;
    std::string e = text_of(bp_trans_open_client(p.client, BP_RECOVER_BACKGROUND, mine, count, set, &directory));
    server.join();
    bp_settings_destroy(mine);
    return e;
}

// Starts from one reply the client accepts and spoils a single channel per case, so an error can
// be traced to that channel.
TEST_F(Open, ClientRefusesBadReplies) {
    bp_settings_t *d = bp_settings_create();
    auto num = [&](uint64_t id) { return std::to_string(bp_settings_get_integer(d, id)); };
    // Parser, lengths, hash and tag are taken from default settings so that they agree with each
    // other; the spoiled values are then the only reason for a refusal.
    const std::map<uint16_t, std::string> good = {
        {2, num(BP_SETTINGS_BLOCKLET_PARSER)},      {3, num(BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH)},
        {4, num(BP_SETTINGS_MEAN_BLOCKLET_LENGTH)}, {5, num(BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH)},
        {6, num(BP_SETTINGS_HASH_FUNCTION)},        {7, num(BP_SETTINGS_BLOB_TAG)},
        {8, "1048576"},                             {9, "1048576"},
        {10, "/srv/x/"},                            {11, "2"},
        {12, "-5"},                                 {14, "40"},
    };
    bp_settings_destroy(d);
    struct Case {
        const char *name;
        uint16_t channel;
        std::string value;
        const char *expected;
    };
    // Channel 0 means that nothing is replaced. The store buffer case sits just past the limit: 1
    // GiB is 1073741824, so 1073741825 is the first size refused. The mean and maximum cases give
    // only the error number, leaving the wording of the settings rules open.
    const Case cases[] = {
        {"as sent", 0, "", ""},
        {"parser not a number", 2, "abc", "9: The server sent an unknown Blockpool blocklet parser."},
        {"parser unknown", 2, "4", "9: The server sent an unknown Blockpool blocklet parser."},
        {"minimum", 3, "1x", "9: Could not parse minimum blocklet length sent from server."},
        {"mean zero", 4, "0", "9: "},
        {"maximum below mean", 5, "100", "9: "},
        {"hash", 6, "9999", "9: The server sent an unknown Blockpool hash function."},
        {"tag", 7, "-1", "9: The server sent an unknown BLOB tag algorithm."},
        {"store buffer over 1 GiB", 8, "1073741825", "9: The server sent a store buffer size"},
        {"retrieve buffer zero", 9, "0", "9: The server sent a retrieve buffer size"},
        {"retrieve buffer text", 9, "big", "9: Could not parse retrieve buffer size sent from server."},
        {"compression", 11, "12", "9: Could not parse compression algorithm sent from server."},
        {"repository", 12, "0x10", "9: Could not parse repository ID sent from server."},
        {"settings count", 14, "many", "10021: Could not parse settings count sent from server: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so that one case's bad value does not leak into the next.
        auto channels = good;
        if (c.channel != 0) channels[c.channel] = c.value;
        uint32_t count = 0;
        uint64_t set = 1;
        std::string e = open_with(channels, &count, &set);
        EXPECT_EQ(e.substr(0, strlen(c.expected)), c.expected) << e;
        if (*c.expected == '\0') {
            EXPECT_EQ(count, 40u);
            // No channel 13: the caller's set with GZip added.
            EXPECT_EQ(set, compress_set_add(1, 2));
        }
    }
    // Empty channels 13 and 14.
    auto channels = good;
    channels.erase(14);
    uint32_t count = 0;
    uint64_t set = 0;
    EXPECT_EQ(open_with(channels, &count, &set), "");
    // A missing settings count is not an error. It comes back as 0xFFFFFFFF, which can be told
    // from a count of 0, the value the variable started with.
    EXPECT_EQ(count, 0xFFFFFFFFu);
}

// Walks one connection through start, second start, refused close, finish, second finish and
// close. Both threads must make these six calls in the same order, since each server half serves
// just the next request.
TEST_F(Open, SessionsAndClose) {
    Pair p;
    std::unique_ptr<bp::StoreSession> session;
    std::vector<bool> failed;
    std::vector<int> closed;
    std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
            failed.push_back(bp_trans_transaction_start_server(p.server, nullptr, access_, &vserver_, &session));
        }
        closed.push_back(bp_trans_close_server(p.server, nullptr, &vserver_, access_));
        failed.push_back(bp_trans_transaction_finish_server(p.server, nullptr, access_, &vserver_, &session));
        failed.push_back(bp_trans_transaction_finish_server(p.server, nullptr, access_, &vserver_, &session));
        closed.push_back(bp_trans_close_server(p.server, nullptr, &vserver_, access_));
    });
    EXPECT_EQ(text_of(bp_trans_transaction_start_client(p.client)), "");
    EXPECT_EQ(text_of(bp_trans_transaction_start_client(p.client)),
              "10010: Attempt to create a handle when one is already created.");
    // The close is refused while the session exists. The server half still returns 0, so a refused
    // close does not end the connection.
    EXPECT_EQ(text_of(bp_trans_close_client(p.client)),
              "10019: Unable to close Blockpool \"/srv/pool/\" due to active client connections.");
    EXPECT_EQ(text_of(bp_trans_transaction_finish_client(p.client)), "");
    EXPECT_EQ(text_of(bp_trans_transaction_finish_client(p.client)),
              "10010: Attempt to destroy a handle when none is create.\n-\nUnable to finish the "
              "current transaction.");
    EXPECT_EQ(text_of(bp_trans_close_client(p.client)), "");
    server.join();
    // The second start returns true. The second finish returns false, although its client gets
    // error 10010.
    EXPECT_EQ(failed, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(closed, (std::vector<int>{0, 0}));
    // No Open was sent: the first start opened the Blockpool itself. One open and one close also
    // show that the refused close left the store open and that the repeated start did not open it
    // again.
    EXPECT_EQ(store_.opens, 1);
    EXPECT_EQ(store_.closes, 1);
    EXPECT_EQ(store_.sessions, 0);
    // A lost connection during TransactionStart.
    Pair q;
    cs_pipe_close(q.b);
    std::string e = text_of(bp_trans_transaction_start_client(q.client));
    // Only the error number is compared; the rest of the text is left open.
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
}

}  // namespace
