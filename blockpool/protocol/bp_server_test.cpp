// The server's transaction table and connection handler, run over an
// in-memory connection against a small store double: the table's refusals
// as data, the local-only rule, the queries and administration
// transactions with their edge cases.
#include "blockpool/protocol/bp_server.h"

#include <string.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_server_test_util.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_admin.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/containers/array.h"
#include "common/network/clientsv.h"
#include "common/network/server.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

using namespace bp_server_test;

// Cuts a reply at its first space. Replies from bare carry the plain code, such as 10010, while
// error texts of the client functions put a colon after it, giving "10003:". A text without a
// space comes back whole.
std::string code_of(const std::string &reply) { return reply.substr(0, reply.find(' ')); }

// Each case gets a fresh connection, because some requests end it. reach brings it to the wanted
// state, the bare request goes out, the refusal is compared, and where usable is set one more
// transaction shows that the handler still answers.
TEST_F(Server, TableRefusalsAsData) {
    struct Case {
        uint32_t state;
        const char *name;
        uint16_t code_channel, text_channel;
        const char *expected;  // reply code, or "closed"
        bool usable;           // a Ping (or, before Hello, a Hello) still works afterwards
    } cases[] = {
        {BP_CONNECTION_STATE_GREETED, "Ping", 0, 1, "10010", true},
        {BP_CONNECTION_STATE_HELLO, "Hello", 1, 2, "10010", true},
        {BP_CONNECTION_STATE_CONNECTED, "QueryBLOB", 0, 1, "10010", true},
        {BP_CONNECTION_STATE_CONNECTED, "hello", 0, 1, "closed", false},
        {BP_CONNECTION_STATE_CONNECTED, "", 0, 1, "closed", false},
        {BP_CONNECTION_STATE_CONNECTED, "Idle", 0, 1, "closed", false},
        {BP_CONNECTION_STATE_CONNECTED, "Munge", 0, 1, "closed", false},
        {BP_CONNECTION_STATE_CONNECTED, "Unknown", 0, 1, "closed", false},
        // Authenticate has no error channels: out of order it ends the connection.
        {BP_CONNECTION_STATE_CONNECTED, "Authenticate", 0, 1, "closed", false},
        // Rows this server does not offer answer 7 and the connection goes on.
        {BP_CONNECTION_STATE_IN_TRANSACTION, "Verify", 0, 1, "7", true},
        {BP_CONNECTION_STATE_IN_TRANSACTION, "RetrieveLocalBLOB", 0, 1, "7", true},
        {BP_CONNECTION_STATE_IN_TRANSACTION, "RemoteConnect", 0, 1, "7", true},
        {BP_CONNECTION_STATE_IN_TRANSACTION, "WriteFile", 0, 1, "7", true},
        {BP_CONNECTION_STATE_IN_TRANSACTION, "StreamBLOB", 0, 1, "7", true},
        {BP_CONNECTION_STATE_CONNECTED, "Tunnel", 2, 2, "closed", true},
        {BP_CONNECTION_STATE_IN_TRANSACTION, "Dump", 1, 2, "7", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in state " + std::to_string(c.state));
        Conn conn(master_);
        ASSERT_EQ(conn.reach(c.state), "");
        // With a single channel there is no separate code to read, so the request is sent by hand
        // and the record parsed. This branch tests for 7 itself and does not use c.expected.
        if (c.code_channel == c.text_channel) {
            // An error record on the row's one error channel.
            ml_error_stack_drop(tr_write_string_eoc(conn.t, 0, c.name));
            ASSERT_EQ(tr_send_eot(conn.t), nullptr);
            ASSERT_EQ(tr_wait_eot(conn.t), nullptr);
            ml_error_stack *received = nullptr;
            ASSERT_EQ(text_of(bp_trans_read_error_record(conn.t, c.code_channel, &received)), "");
            EXPECT_EQ(ml_error_stack_code_or_zero(received), 7);
            ml_error_stack_drop(received);
            ml_error_stack_drop(tr_next(conn.t));
        } else {
            EXPECT_EQ(code_of(conn.bare(c.name, c.code_channel, c.text_channel)), c.expected);
        }
        if (c.usable) {
            // A Ping is itself refused in this state, as the first case shows, so going on to
            // Hello is the proof that the connection lives.
            if (c.state == BP_CONNECTION_STATE_GREETED) {
                EXPECT_EQ(conn.reach(BP_CONNECTION_STATE_HELLO), "");
            } else if (c.state < BP_CONNECTION_STATE_CONNECTED) {
                std::string version, address;
                EXPECT_EQ(text_of(bp_trans_select_server_client(conn.t, "127.0.0.1", "default")), "");
            } else {
                EXPECT_EQ(conn.ping(), "");
            }
        }
    }
}

// The request is answered with the word Cancelled as plain text on channel 0 instead of a code and
// a text. It is still an orderly answer, since the Ping afterwards works.
TEST_F(Server, BnpSourceIsCancelled) {
    Conn conn(master_);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    ml_error_stack_drop(tr_write_string_eoc(conn.t, 0, "BNP4Source"));
    ASSERT_EQ(tr_send_eot(conn.t), nullptr);
    ASSERT_EQ(tr_wait_eot(conn.t), nullptr);
    char answer[32];
    // The count returned by tr_read sets the string's length, so the buffer need not end in a zero
    // byte. Its 32 bytes leave room past the nine letters, and a longer answer would fail the
    // comparison.
    EXPECT_EQ(std::string(answer, tr_read(conn.t, 0, answer, sizeof answer)), "Cancelled");
    ml_error_stack_drop(tr_next(conn.t));
    EXPECT_EQ(conn.ping(), "");
}

TEST_F(Server, LocalOnlyRows) {
    // From another address the local-only rows answer 10024 and end the
    // connection; from the server's own address they run.
    for (const char *name : {"Terminate", "ServerSet", "ServerReopenLogs", "FailureSet"}) {
        SCOPED_TRACE(name);
        // The second argument is the address the server sees as the client's. The connection is
        // made anew for each name since the refusal ends it.
        Conn far(master_, "127.0.0.2");
        ASSERT_EQ(far.reach(BP_CONNECTION_STATE_CONNECTED), "");
        std::string reply = far.bare(name);
        EXPECT_EQ(code_of(reply), "10024");
        EXPECT_NE(reply.find(" from 127.0.0.2 is not allowed."), std::string::npos) << reply;
        EXPECT_EQ(far.ping().substr(0, 6), "10021:") << "the connection ends";
    }
    Conn near(master_, "127.0.0.1");
    ASSERT_EQ(near.reach(BP_CONNECTION_STATE_CONNECTED), "");
    EXPECT_EQ(text_of(bp_trans_terminate_client(near.t, 0)), "");
    EXPECT_EQ(text_of(bp_trans_server_set_client(near.t, "LogFileSeverity=Debug", "")), "");
    EXPECT_EQ(near.ping(), "");
}

// A failed open still moves the connection on: reach returns the failure, 10003, and a transaction
// reserved for the open state gets past the state check.
TEST_F(Server, FailedOpenStillReachesTheOpenState) {
    store_.fail_open = true;
    Conn conn(master_);
    std::string reached = conn.reach(BP_CONNECTION_STATE_OPEN);
    EXPECT_EQ(code_of(reached), "10003:");
    // SetSettings is allowed only when open: it runs (and finds no Blockpool).
    bp_settings_array_t *a = bp_settings_array_create();
    bp_settings_array_set_integer(a, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 9000);
    std::string r = text_of(bp_trans_set_settings_client(conn.t, a));
    bp_settings_array_destroy(a);
    // 10010 is also the code for a request made in the wrong state, so the full text is compared:
    // it shows that SetSettings itself ran.
    EXPECT_EQ(r, "10010: The Blockpool is not open.");
    EXPECT_EQ(conn.ping(), "");
}

// Runs the query transactions against the store double, whose BLOB a starts with 2 references and
// a length of 1000, and which has no BLOB z.
TEST_F(Server, Queries) {
    Conn conn(master_);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    // Outputs start at 9, a value that none of the expected results has, so one that the call left
    // alone would be noticed.
    uint32_t refs = 9, values[4] = {9, 9, 9, 9};
    uint64_t length = 9, last = 9;
    std::string a = tag_of('a'), z = tag_of('z');
    auto bytes = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
    EXPECT_EQ(text_of(bp_trans_query_blob_client(conn.t, bytes(a), 16, &refs, &length, values, &last)), "");
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[3], 4u);
    EXPECT_EQ(last, 77u);
    // A tag of the wrong width: 10021 ending in "Error retrieving BLOB tag.";
    // the connection stays usable.
    std::string wrong = text_of(bp_trans_query_blob_client(conn.t, bytes(a), 15, &refs, &length, values, &last));
    EXPECT_EQ(wrong.substr(0, 6), "10021:");
    EXPECT_NE(wrong.find("Error retrieving BLOB tag."), std::string::npos) << wrong;
    // The successful call before left 2 and 77 in refs and last, so the 0 and the all ones can
    // only come from the failing call.
    EXPECT_EQ(refs, 0u) << "outputs reset, not written on error";
    EXPECT_EQ(last, 0xFFFFFFFFFFFFFFFFull);
    // A BLOB the store does not hold (this store says so with error 5): a
    // reference count and length of 0.
    refs = 9;
    length = 9;
    EXPECT_EQ(text_of(bp_trans_query_blob_client(conn.t, bytes(z), 16, &refs, &length, values, &last)), "");
    EXPECT_EQ(refs, 0u);
    EXPECT_EQ(length, 0u);
    // QueryBLOBLength: a missing BLOB is "No" and 0.
    bool exists = true;
    EXPECT_EQ(text_of(bp_trans_query_blob_length_client(conn.t, bytes(z), 16, &exists, &length)), "");
    EXPECT_FALSE(exists);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(text_of(bp_trans_query_blob_length_client(conn.t, bytes(a), 16, &exists, &length)), "");
    EXPECT_TRUE(exists);
    EXPECT_EQ(length, 1000u);
    // StoreParsedTag adds references that QueryBLOB then sees; statistics
    // only from a server that announced them.
    rope *names = bp_server_features_client_names();
    // The names decide this set; the version 3.5.6 is not looked up. That matters because no
    // version row goes beyond bit 11, while the statistics feature tested below is bit 14.
    bp_server_features_t *all = bp_server_features_create(nullptr, 3u << 16 | 5u << 8 | 6u, rope_cstr(names));
    rope_destroy(names);
    bp_statistics_operation_t stats;
    EXPECT_EQ(text_of(bp_trans_store_parsed_tag_client(conn.t, all, bytes(a), 16, 3, false, &stats)), "");
    EXPECT_EQ(stats.valid, bp_server_features_has(all, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS) ? 1 : 0);
    EXPECT_EQ(text_of(bp_trans_store_parsed_tag_client(conn.t, nullptr, bytes(a), 16, 1, true, &stats)), "");
    EXPECT_EQ(stats.valid, 0) << "no feature: statistics stay invalid";
    bp_server_features_destroy(all);
    EXPECT_EQ(text_of(bp_trans_query_blob_client(conn.t, bytes(a), 16, &refs, &length, values, &last)), "");
    // 2 at the start, 3 from the first StoreParsedTag and 1 from the second.
    EXPECT_EQ(refs, 6u);
    EXPECT_EQ(conn.ping(), "");
}

TEST_F(Server, QueryReplyFromAnOlderServer) {
    // A QueryBLOB reply without channels 4 to 8 gives zeros and all ones.
    bp_test::TransactPair pair;
    std::thread peer([&] {
        ml_error_stack_drop(tr_wait_eot(pair.server));
        ml_error_stack_drop(tr_write_u32(pair.server, 0, 0));
        ml_error_stack_drop(tr_send_eoc(pair.server, 0));
        ml_error_stack_drop(tr_send_eoc(pair.server, 1));
        ml_error_stack_drop(tr_write_u32(pair.server, 2, 5));
        ml_error_stack_drop(tr_write_u64(pair.server, 3, 123));
        ml_error_stack_drop(tr_send_eot(pair.server));
        ml_error_stack_drop(tr_next(pair.server));
    });
    // values starts at 1 and last at 0, unlike the expected results, so the defaults must be
    // written by the client call.
    uint32_t refs = 0, values[4] = {1, 1, 1, 1};
    uint64_t length = 0, last = 0;
    uint8_t tag[16] = {0};
    EXPECT_EQ(text_of(bp_trans_query_blob_client(pair.client, tag, 16, &refs, &length, values, &last)), "");
    // The thread uses pair and must be joined before pair goes out of scope. The check before the
    // join is an EXPECT, as a failing ASSERT would return with the thread still joinable, and its
    // destructor would then end the program.
    peer.join();
    EXPECT_EQ(refs, 5u);
    EXPECT_EQ(length, 123u);
    for (uint32_t v : values) EXPECT_EQ(v, 0u);
    EXPECT_EQ(last, 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(Server, AnOlderServersErrorFiveForAQueryIsNotStored) {
    // An older server answers QueryBLOB of a BLOB it does not hold with
    // error 5: read as a count and length of 0; any other error stays one.
    struct Case {
        uint32_t code;
        std::string reply;
    };
    // Pairs 5, which the client turns into success, with 6, which it passes on, and checks that
    // the outputs are reset alike in both.
    const Case cases[] = {{5, ""}, {6, "6: BLOB is corrupt."}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        bp_test::TransactPair pair;
        std::thread peer([&] {
            ml_error_stack_drop(tr_wait_eot(pair.server));
            ml_error_stack_drop(tr_write_u32(pair.server, 0, c.code));
            ml_error_stack_drop(tr_send_eoc(pair.server, 0));
            const std::string text = c.code == 5 ? "BLOB is not in the blockpool." : "BLOB is corrupt.";
            ml_error_stack_drop(tr_write(pair.server, 1, text.data(), text.size()));
            ml_error_stack_drop(tr_send_eoc(pair.server, 1));
            ml_error_stack_drop(tr_send_eot(pair.server));
            ml_error_stack_drop(tr_next(pair.server));
            // The next transaction: a Ping.
            ml_error_stack_drop(tr_wait_eot(pair.server));
            ml_error_stack_drop(tr_write_u32(pair.server, 0, 0));
            ml_error_stack_drop(tr_send_eoc(pair.server, 0));
            ml_error_stack_drop(tr_send_eoc(pair.server, 1));
            ml_error_stack_drop(tr_send_eot(pair.server));
            ml_error_stack_drop(tr_next(pair.server));
        });
        uint32_t refs = 7, values[4] = {7, 7, 7, 7};
        uint64_t length = 7, last = 7;
        uint8_t tag[16] = {0};
        EXPECT_EQ(text_of(bp_trans_query_blob_client(pair.client, tag, 16, &refs, &length, values, &last)), c.reply);
        EXPECT_EQ(refs, 0u);
        EXPECT_EQ(length, 0u);
        for (uint32_t v : values) EXPECT_EQ(v, 0u);
        EXPECT_EQ(last, 0xFFFFFFFFFFFFFFFFull);
        // This Ping has to come before the join: the peer waits for a second request and would not
        // finish without it.
        EXPECT_EQ(text_of(bp_trans_ping_client(pair.client)), "") << "the connection goes on";
        peer.join();
    }
}

// Sends the count as 3 and then as 5 bytes. Either width ends the connection without an error code
// and adds no reference. The request is written by hand, because the client function takes the
// count as a number and leaves no choice of width.
TEST_F(Server, StoreParsedTagWithABadCountEndsTheConnection) {
    for (size_t width : {3u, 5u}) {
        SCOPED_TRACE(width);
        Conn conn(master_);
        ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
        std::string a = tag_of('a');
        ml_error_stack_drop(tr_write_string_eoc(conn.t, 0, "StoreParsedTag"));
        ml_error_stack_drop(tr_write(conn.t, 1, a.data(), a.size()));
        // The literal holds five bytes before its closing zero, so both widths stay within it.
        ml_error_stack_drop(tr_write(conn.t, 2, "\0\0\0\1\0", width));
        ml_error_stack_drop(tr_write_string_eoc(conn.t, 3, "No"));
        ASSERT_EQ(tr_send_eot(conn.t), nullptr);
        ASSERT_EQ(tr_wait_eot(conn.t), nullptr);
        std::string reply = text_of(bp_trans_receive_error(conn.t, 0, 1));
        // The client finds no error code to read, so this text is its own account of the closed
        // connection and not a reply of the server.
        EXPECT_EQ(reply, "10021: Malformed error code returned by server.\n-\nNetwork connection lost.");
        ml_error_stack_drop(tr_next(conn.t));
        EXPECT_EQ(conn.ping().substr(0, 6), "10021:");
        EXPECT_EQ(store_.blobs[a].first, 2u) << "nothing added";
    }
}

TEST_F(Server, ServerSetIsCheckedOnTheClient) {
    // Malformed texts fail before anything is sent: the transaction after
    // them is the next one the server sees.
    struct Case {
        const char *master, *vserver, *expected;
    } cases[] = {
        {"MaxClients=1501", "", "9: Maximum number of clients must not be greater than 1500.\n-\n"
                                "MaxClients setting invalid.\n-\nThe settings provided are invalid."},
        {"MaxClients=0", "", "9: Value must be greater than 0.\n-\nMaxClients setting invalid.\n-\n"
                             "The settings provided are invalid."},
        {"LogFileSeverity=Loud", "", "9: The settings provided are invalid."},
        {"Port=1063", "", "9: Port is not a run time setting."},
        {"=x", "", "9: Invalid single setting \"=x\"."},
        {"", "MaxClients=lots", "9: \"lots\" is not a valid number.\n-\nVServer MaxClients setting invalid.\n-\n"
                                "The settings provided are invalid."},
        {"", "Desc=x", "9: Desc is not a run time setting."},
    };
    Conn conn(master_);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_CONNECTED), "");
    for (const Case &c : cases) {
        EXPECT_EQ(text_of(bp_trans_server_set_client(conn.t, c.master, c.vserver)), c.expected);
    }
    // Applied: the generic server's limit and the virtual server's, in lower case.
    EXPECT_EQ(text_of(bp_trans_server_set_client(conn.t, "maxclients=7", "MaxClients=UNLIMITED")), "");
    // Checks the server object itself and not just the reply: the new limit is stored by the time
    // the call returns, and the key was matched without regard to case.
    EXPECT_EQ(master_->max_clients.load(), 7u);
    bp_config_vserver_t *v = bp_config_find_vserver(config_, "default");
    EXPECT_EQ(v->max_clients_value, BP_CONFIG_UNLIMITED);
    char *got = nullptr;
    EXPECT_EQ(text_of(bp_trans_server_get_client(conn.t, &got, true)), "");
    EXPECT_STREQ(got, "");
    free(got);
    EXPECT_EQ(conn.ping(), "");
}

TEST_F(Server, TerminateAndStatus) {
    Conn me(master_, "127.0.0.1", 11);
    ASSERT_EQ(me.reach(BP_CONNECTION_STATE_CONNECTED), "");
    // 0 names no single connection but asks for the others to end; the asking one is spared, as
    // the Ping at the end shows.
    EXPECT_EQ(text_of(bp_trans_terminate_client(me.t, 0)), "") << "nothing else to end";
    EXPECT_EQ(text_of(bp_trans_terminate_client(me.t, 999)), "8: Connection identifier [999] not found.");
    // An identifier of 4 bytes instead of 8.
    ml_error_stack_drop(tr_write_string_eoc(me.t, 0, "Terminate"));
    // tr_write_u32 puts four bytes on the channel. The wrong length is answered with error 8, the
    // code also given for an unknown identifier, and the connection goes on.
    ml_error_stack_drop(tr_write_u32(me.t, 1, 5));
    ASSERT_EQ(tr_send_eot(me.t), nullptr);
    ASSERT_EQ(tr_wait_eot(me.t), nullptr);
    EXPECT_EQ(text_of(bp_trans_receive_error(me.t, 0, 1)), "8: Invalid argument length.");
    ml_error_stack_drop(tr_next(me.t));
    EXPECT_EQ(me.ping(), "");
}

// Three connections, two on default and one on other: Status asked from the first must list only
// the two on its own virtual server.
TEST_F(Server, StatusIsLimitedToTheVirtualServer) {
    Conn me(master_, "127.0.0.1", 21);
    Conn same(master_, "127.0.0.1", 22);
    Conn other(master_, "127.0.0.1", 23);
    ASSERT_EQ(me.reach(BP_CONNECTION_STATE_CONNECTED), "");
    ASSERT_EQ(same.reach(BP_CONNECTION_STATE_CONNECTED), "");
    std::string v, addr;
    bp_server_features_t *f = nullptr;
    // This connection goes through the handshake by hand, since it has to select other instead of
    // default.
    ASSERT_EQ(text_of(bp_trans_hello_client(other.t, nullptr, &v, &f, &addr)), "");
    bp_server_features_destroy(f);
    ASSERT_EQ(text_of(bp_trans_select_server_client(other.t, "127.0.0.1", "other")), "");
    array *sets = array_create(sizeof(ml_observe *));
    EXPECT_EQ(text_of(bp_trans_status_client(me.t, sets)), "");
    EXPECT_EQ(array_get_length(sets), 2u) << "this connection and the other one of \"default\"";
    for (uint64_t i = 0; i < array_get_length(sets); ++i) {
        // The array holds pointers, so array_get gives the address of one. Each set belongs to the
        // caller and is destroyed here, before the array that held the pointers.
        ml_observe *o = *static_cast<ml_observe **>(array_get(sets, i));
        ml_observe_value value;
        ml_observe_get(o, "Virtual Server ID", 0, &value);
        EXPECT_STREQ(value.value, "default");
        ml_observe_destroy(o);
    }
    array_destroy(sets);
    // Terminating the other connection of the same server by its identifier.
    EXPECT_EQ(text_of(bp_trans_terminate_client(me.t, 22)), "");
    EXPECT_EQ(me.ping(), "");
}

// A connection whose client went away stays listed while its handler ends
// the session: Status from another connection of the same virtual server
// leaves it out, answers success and keeps the asking connection.
TEST_F(Server, StatusWhileAnotherConnectionLeaves) {
    // leaving tells the test that the handler has reached the end of the session, and release lets
    // it go on. Both are declared before the connections and so outlive them. The hook captures
    // its future by copy, which a plain std::future does not allow; hence the shared one.
    std::promise<void> leaving, release;
    std::shared_future<void> released = release.get_future().share();
    store_.on_session_end = [&leaving, released] {
        leaving.set_value();
        released.wait();
    };
    Conn me(master_, "127.0.0.1", 31);
    ASSERT_EQ(me.reach(BP_CONNECTION_STATE_CONNECTED), "");
    {
        Conn leaver(master_, "127.0.0.1", 32);
        ASSERT_EQ(leaver.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
        // Closing the pipe stands for the client going away. The wait after it makes sure the
        // handler is inside the hook before Status is asked, and its limit of 60 seconds turns a
        // hang into a failure.
        cs_pipe_close(leaver.a);
        ASSERT_EQ(leaving.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        array *sets = array_create(sizeof(ml_observe *));
        EXPECT_EQ(text_of(bp_trans_status_client(me.t, sets)), "");
        EXPECT_EQ(array_get_length(sets), 1u) << "the leaving connection is left out";
        for (uint64_t i = 0; i < array_get_length(sets); ++i) ml_observe_destroy(*static_cast<ml_observe **>(array_get(sets, i)));
        array_destroy(sets);
        EXPECT_EQ(me.ping(), "") << "the asking connection goes on";
        // Released while leaver is still in scope, so the hook no longer holds the handler when
        // that connection is torn down.
        release.set_value();
    }
    // The hook refers to a local promise and must not stay in store_ past the end of this test.
    store_.on_session_end = nullptr;
    EXPECT_EQ(me.ping(), "");
}

// The array takes the path without complaint; it is the transaction that refuses it, even in the
// state where SetSettings is allowed.
TEST_F(Server, SetSettingsNeverTakesTheSettingsFilePath) {
    Conn conn(master_);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_OPEN), "");
    bp_settings_array_t *a = bp_settings_array_create();
    ASSERT_EQ(text_of(bp_settings_array_set_string(a, BP_SETTINGS_INI_FILE_PATH, "/etc/elsewhere")), "");
    EXPECT_EQ(text_of(bp_trans_set_settings_client(conn.t, a)), "9: INIFilePath can only be changed locally.");
    bp_settings_array_destroy(a);
    EXPECT_EQ(store_.applied, "");
    a = bp_settings_array_create();
    bp_settings_array_set_integer(a, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 9000);
    EXPECT_EQ(text_of(bp_trans_set_settings_client(conn.t, a)), "");
    bp_settings_array_destroy(a);
    // The store double notes the name of an applied setting followed by a semicolon. A single
    // entry means that the refused path left nothing behind.
    EXPECT_EQ(store_.applied, std::string(bp_settings_name_of(BP_SETTINGS_MEAN_BLOCKLET_LENGTH)) + ";");
    EXPECT_EQ(conn.ping(), "");
}

TEST(ServerTable, RowsAndNames) {
    // Each row sits at the index equal to its id, so an id can be used directly as an index.
    for (uint32_t i = 0; i < BP_SERVER_TRANSACTION_COUNT; ++i) EXPECT_EQ(bp_server_transactions[i].id, i);
    EXPECT_STREQ(bp_server_transaction_name(53), "Unknown");
    EXPECT_STREQ(bp_server_transaction_name(43), "BNP4 Target");
    EXPECT_EQ(bp_server_transaction_find("Reopen Logs"), 45u);
    // Names are matched with regard to case, and 0 is the answer when no row matches.
    EXPECT_EQ(bp_server_transaction_find("reopen logs"), 0u);
}

}  // namespace
