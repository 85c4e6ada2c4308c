/*
 * Runs the client and server halves against each other over a connected pair, the server in a
 * thread of its own and the client in the test's thread. Tables drive the selections: each row
 * builds a new pair, runs both halves, joins the server and compares error text, result and
 * choices. One test replaces the client with raw writes, to send names the real client would not
 * pick. Results start at -1 and choices at 99, which no half produces, so an output left unwritten
 * shows. Where the client gives up, its pipe is closed before the join, because it leaves the
 * transaction unfinished.
 */
#include "blockpool/protocol/bp_trans_select.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

class Select : public test_capture::BankTest {};

using Pair = bp_test::TransactPair;

TEST_F(Select, CompressionOffers) {
    struct Case {
        const char *configured;
        const char *expected;  // error prefix, or "=id"
        uint32_t id;
        int server;
    };
    // An empty expected text means agreement; any other is compared whole with the client's error.
    // With "*" the client takes LZJB, the first of its preferences, whose id is 7. "Toofast" is a
    // name the client does not look for, so it ends with 11 and the server, told "Bye", with 2.
    const Case cases[] = {
        {"*", "", 7, 0},
        {"None", "", 0, 0},
        {"GZip", "", 2, 0},
        {"RLC", "", 1, 0},
        {"Toofast",
         "10022: The server provided the following list of compression methods. \"Toofast\". "
         "Unfortunately this client software does not know any of these methods.",
         11, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.configured);
        Pair p;
        int rc = -1;
        uint32_t server_choice = 99, client_choice = 99;
        std::thread server([&] {
            rc = bp_trans_select_compression_server(p.server, nullptr, c.configured, &server_choice);
        });
        std::string offer;
        std::string e = text_of(bp_trans_select_compression_client(p.client, &offer, &client_choice));
        // Must come before the join: after its "Bye" the client does nothing more on this
        // connection, and the server thread has to end all the same.
        if (*c.expected != '\0') cs_pipe_close(p.a);
        server.join();
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(rc, c.server);
        // Checked for failures too, because the client sets 11 at its start; the server's choice
        // and the offer count only after an agreement.
        EXPECT_EQ(client_choice, c.id);
        if (c.server == 0) {
            EXPECT_EQ(server_choice, c.id);
            EXPECT_EQ(offer, strcmp(c.configured, "*") == 0 ? BP_COMPRESSION_OFFER_ALL : c.configured);
        }
    }
}

// A raw client naming a method: the server's acceptance.
TEST_F(Select, CompressionServerAcceptance) {
    struct Case {
        const char *configured;
        const char *name;
        int rc;
    };
    // With "*" any known name passes, listed in the offer or not. With one configured method the
    // name must match exactly, which "gzip" and "LZJB" do not. "Bye" and an unknown name are
    // refused in any configuration.
    const Case cases[] = {
        {"*", "Toofast", 0}, {"GZip", "GZip", 0}, {"GZip", "gzip", 2},
        {"GZip", "LZJB", 2}, {"*", "Zstd", 2},    {"*", "Bye", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " / " + c.name);
        Pair p;
        int rc = -1;
        uint32_t chosen = 99;
        std::thread server(
            [&] { rc = bp_trans_select_compression_server(p.server, nullptr, c.configured, &chosen); });
        // The raw client sends its whole side without reading the offer. This works because the
        // server looks at channel 1 only after writing its list, and the EOT ends that channel.
        ml_error_stack_drop(tr_write_string_eoc(p.client, 0, "SelectCompression"));
        ml_error_stack_drop(tr_write_string(p.client, 1, c.name));
        ml_error_stack_drop(tr_send_eot(p.client));
        // Accepting and refusing servers both send an EOT, so this wait succeeds in every row; the
        // two are told apart by the reply channels.
        ASSERT_EQ(text_of(tr_wait_eot(p.client)), "");
        std::string reply = text_of(bp_trans_receive_error(p.client, 0, 1));
        server.join();
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(reply, "");
        } else {
            // Refused without reply channels.
            EXPECT_EQ(reply, "10021: Malformed error code returned by server.\n-\nNetwork connection lost.");
        }
    }
}

TEST_F(Select, DifferenceTable) {
    struct Case {
        uint32_t requested;
        const char *list;
        const char *expected;
        uint32_t chosen;
    };
    // The blank in "None, BNP4" must not hide a name, and BP_BNP_UNKNOWN has to settle on BNP4.
    // The failing rows expect 99, as the client then leaves its choice untouched. The request for
    // 3 fails whatever the list holds.
    const Case cases[] = {
        {BP_BNP_4, "None,BNP4", "", BP_BNP_4},
        {BP_BNP_NONE, "None, BNP4", "", BP_BNP_NONE},
        {BP_BNP_UNKNOWN, "None,BNP4", "", BP_BNP_4},
        {BP_BNP_4, "None",
         "7: The server provided the following list of differencing protocols. \"None\". The BNP "
         "version 4 is not in this list and is required in order to perform differencing.",
         99},
        {BP_BNP_NONE, "BNP4",
         "7: The server provided the following list of differencing protocols. \"BNP4\". The server "
         "did not provide the None differencing protocol which allows this transaction not to use "
         "differencing.",
         99},
        {3, "None,BNP4",
         "7: The requested differencing protocol \"Unsupported\" is unsupported by the client.", 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        Pair p;
        int rc = -1;
        uint32_t server_choice = 99, client_choice = 99;
        std::thread server(
            [&] { rc = bp_trans_select_difference_server(p.server, nullptr, c.list, &server_choice); });
        std::string list;
        std::string e = text_of(bp_trans_select_difference_client(p.client, &list, &client_choice, c.requested));
        if (*c.expected != '\0') cs_pipe_close(p.a);
        server.join();
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(client_choice, c.chosen);
        if (*c.expected == '\0') {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(server_choice, c.chosen);
            // The caller gets the list as the server sent it, blanks included, not the split form
            // used for the search.
            EXPECT_EQ(list, c.list);
        } else {
            EXPECT_EQ(rc, 2);
        }
    }
}

TEST_F(Select, CloseAndEnd) {
    Pair p;
    int rc = -1;
    std::thread server([&] {
        // Leaving early keeps rc at -1, so the final check reports the failure.
        if (tr_wait_eot(p.server) != nullptr) return;
        ml_error_stack *busy = ml_error_stack_create(10019, "Blockpool is in use.");
        bp_trans_reply_error(p.server, busy, 0, 1);
        ml_error_stack_destroy(busy);
        ml_error_stack_drop(tr_send_eot(p.server));
        // Ends the Close transaction on this side; the wait for an EOT in bp_trans_end_server must
        // see the one of End.
        ml_error_stack_drop(tr_next(p.server));
        rc = bp_trans_end_server(p.server, nullptr);
    });
    // A refused Close leaves the connection in step, which the following End proves by succeeding
    // on it.
    EXPECT_EQ(text_of(bp_trans_close_client(p.client)), "10019: Blockpool is in use.");
    EXPECT_EQ(text_of(bp_trans_end_client(p.client)), "");
    server.join();
    EXPECT_EQ(rc, 0);
}

}  // namespace
