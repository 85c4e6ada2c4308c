// Client connection, engine handle and session handle against a session
// server on 127.0.0.1 built from the server halves: the connect
// conversation, Open and Close, End, the report, socket options and the
// read time-out, the BNP4 check, the console pair, and the session
// bracket with its after-error rule.
#include "blockpool/engine/bp_client.h"

#include <string>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_credential.h"
#include "blockpool/engine/bp_engine_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/containers/hash_table.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

using bp_test::MiniBehaviour;
using bp_test::MiniServer;
using bp_test::text_of;

namespace {

class Engine : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        // ConsoleModeSelectors leaves this global at 2 and the read time-out test leaves it at 1.
        // Without the reset, the console text a test expects would depend on which test ran before
        // it.
        bp_quiet_level = 0;
    }
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
    // Port 0 lets the system choose a free port. The number has to be read while the listener is
    // still open; after the close nothing accepts there, so a connect fails.
    ml_socket_t *l = nullptr;
    EXPECT_EQ(text_of(ml_socket_listen("127.0.0.1", 0, 1, ML_SOCKET_REUSEADDR, &l)), "");
    uint16_t port = 0;
    EXPECT_EQ(text_of(ml_socket_addr_port(ml_socket_get_local_addr(l), &port)), "");
    ml_socket_close(l);
    return port;
}

// Connects without a credential and with BNP4 requested. compare_settings and open are both false,
// which is why local_settings may be null and why tests that need Open send it themselves. The
// 10000 is the connect time-out in ms, separate from the read time-out option.
ml_error_stack *connect(bp_client_t *c, uint16_t port, const char *vserver = "pool") {
    return bp_client_connect(c, "127.0.0.1", port, vserver, nullptr, BP_BNP_4, 10000, false, false,
                             nullptr, nullptr);
}

// The stream writes into the rope but does not own it, so both are destroyed here. The text is
// copied into a std::string before the rope goes away.
std::string report_of(bp_client_t *c) {
    rope *r = rope_create_cstr("");
    o_stream *s = os_create();
    os_att_rope(s, r);
    bp_client_report(c, s);
    os_destroy(s);
    std::string text = rope_cstr(r);
    rope_destroy(r);
    return text;
}

// Matches a whole line, not a part of one: "Settings count           : 4" is not found in a report
// that says 42. The newline put in front lets the first line match too; a last line without a
// newline at its end does not match.
bool has_line(const std::string &text, const std::string &line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Connect info of a remote handle to 127.0.0.1.
struct Info {
    bp_connect_info_t *info = bp_connect_info_create();
    // The new info already holds ropes for host name and server id, so those are destroyed before
    // being replaced; otherwise they would leak. The replacements then belong to the info.
    Info(uint16_t port, const char *vserver = "pool") {
        info->handle_type = BP_HANDLE_TYPE_REMOTE;
        rope_destroy(info->host_name);
        info->host_name = rope_create_cstr("127.0.0.1");
        rope_destroy(info->server_id);
        info->server_id = rope_create_cstr(vserver);
        info->port = port;
        info->difference_protocol = BP_BNP_4;
    }
    ~Info() { bp_connect_info_destroy(info); }
};

// A failed connect must leave the client unconnected but usable, so the second half connects the
// same object to a live server without creating it anew.
TEST_F(Engine, ClosedPortThenConnectOnTheSameClient) {
    bp_client_t *c = bp_client_create();
    const uint16_t dead = closed_port();
    std::string e = text_of(connect(c, dead));
    // rfind with position 0 can match only at the start of the string, so this is a prefix test:
    // the text must begin with the error code. The same form is used for the other 10021 checks.
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
    EXPECT_NE(e.find("Error connecting to 127.0.0.1:" + std::to_string(dead) + "."), std::string::npos) << e;
    EXPECT_FALSE(bp_client_is_connected(c));

    MiniServer server;
    server.serve({});
    EXPECT_EQ(text_of(connect(c, server.port())), "");
    EXPECT_TRUE(bp_client_is_connected(c));
    EXPECT_EQ(bp_client_get_difference_protocol(c), BP_BNP_4);
    EXPECT_EQ(std::string(bp_client_get_reported_address(c)), "127.0.0.1");
    EXPECT_EQ(text_of(bp_client_disconnect(c)), "");
    server.join();
    // The connect conversation leaves no entry, so a session that is opened and closed without
    // Open shows End alone.
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"End"}));
    bp_client_destroy(c);
}

// Takes the report twice in one session, because Open is what fills in the settings count and the
// settings text, and then checks which values outlive the disconnect.
TEST_F(Engine, ReportBeforeAndAfterOpenAndWhatDisconnectKeeps) {
    MiniServer server;
    server.serve({});
    bp_client_t *c = bp_client_create();
    ASSERT_EQ(text_of(connect(c, server.port())), "");
    std::string before = report_of(c);
    // Labels are padded to 25 columns and followed by a colon and a space, so values begin after
    // 27 characters. The second item of a list is indented by the same 27.
    EXPECT_EQ(before.rfind("\nServer Information\n------------------\nVersion                  : ", 0), 0u)
        << before;
    EXPECT_TRUE(has_line(before, "Settings count           : Unknown")) << before;
    EXPECT_TRUE(has_line(before, "Virtual server           : pool")) << before;
    EXPECT_TRUE(has_line(before, "Negotiated channels      : 32")) << before;
    // Lists: the first item after one space, the others under it.
    EXPECT_NE(before.find("Differencing protocols   : None\n                           BNP4\n"),
              std::string::npos)
        << before;
    // The plain label appears when the server sent feature names; without names it becomes
    // "Features (V)", as the next test shows.
    EXPECT_NE(before.find("Features                 : "), std::string::npos) << before;
    EXPECT_NE(before.find("Compression set          : COMPRESS_NONE\n"), std::string::npos) << before;

    ASSERT_EQ(text_of(bp_client_open(c, BP_RECOVER_BACKGROUND)), "");
    // Before Open this reader returns the 0xFFFFFFFF marker, which the report prints as "Unknown".
    // The number is kept to compare with the second report and again after the disconnect.
    const uint32_t count = bp_client_get_settings_count(c);
    EXPECT_NE(count, BP_CLIENT_SETTINGS_COUNT_UNKNOWN);
    std::string after = report_of(c);
    EXPECT_TRUE(has_line(after, "Settings count           : " + std::to_string(count))) << after;
    EXPECT_TRUE(has_line(after, "Repository ID            : 4660")) << after;
    EXPECT_EQ(std::string(bp_client_get_settings_text(c)), "/srv/pool/");
    EXPECT_EQ(text_of(bp_client_close(c)), "");

    EXPECT_EQ(text_of(bp_client_disconnect(c)), "");
    EXPECT_FALSE(bp_client_is_connected(c));
    // Disconnect empties the reported address but leaves the settings count from Open in place.
    // Both readers may be called while unconnected, unlike those that require a connection.
    EXPECT_EQ(std::string(bp_client_get_reported_address(c)), "");
    EXPECT_EQ(bp_client_get_settings_count(c), count);
    server.join();
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"Open", "Close", "End"}));
    EXPECT_EQ(server.store().opens, 1);
    bp_client_destroy(c);
}

// Features known only from the server's version, and a list of one item.
TEST_F(Engine, ReportOfAServerWithoutFeatureNames) {
    MiniServer server;
    MiniBehaviour b;
    b.no_names = true;
    b.difference_list = "BNP4";
    server.serve(b);
    bp_client_t *c = bp_client_create();
    ASSERT_EQ(text_of(connect(c, server.port())), "");
    std::string report = report_of(c);
    EXPECT_NE(report.find("\nFeatures (V)             : "), std::string::npos) << report;
    // With one offered protocol there is no continuation line, so the whole entry can be matched
    // as a single line.
    EXPECT_TRUE(has_line(report, "Differencing protocols   : BNP4")) << report;
    EXPECT_FALSE(bp_server_features_has_names(bp_client_get_server_features(c)));
    EXPECT_EQ(text_of(bp_client_disconnect(c)), "");
    server.join();
    bp_client_destroy(c);
}

// Options are collected on the unconnected client, used at connect and refused from then on. The
// cases run in order on one client, so later ones see what earlier ones stored.
TEST_F(Engine, SocketOptions) {
    bp_client_t *c = bp_client_create();
    struct Case {
        uint32_t option, value;
        const char *error;
    };
    const Case cases[] = {
        {ML_SOCKET_OPT_KEEPIDLE, 30, ""},
        {ML_SOCKET_OPT_KEEPIDLE, 45, ""},  // replaces the first
        {ML_SOCKET_OPT_KEEPCNT, 3, ""},
        {BP_CLIENT_OPTION_READ_TIMEOUT, 5, ""},
        {BP_CLIENT_OPTION_READ_TIMEOUT, 0, "8: The read time-out must be at least one second."},
        {0x7777, 1, "8: Invalid socket option."},
    };
    for (const Case &k : cases) EXPECT_EQ(text_of(bp_client_set_socket_option(c, k.option, k.value)), k.error);
    uint32_t key = ML_SOCKET_OPT_KEEPIDLE;
    EXPECT_EQ(*static_cast<uint32_t *>(hash_table_find(c->socket_options, &key)), 45u);
    // Four sets succeed, but the second KEEPIDLE replaces the first: KEEPIDLE, KEEPCNT and the
    // read time-out make three entries. The two refused sets add nothing.
    EXPECT_EQ(hash_table_get_count(c->socket_options), 3u);

    // The options reach a real socket at connect; none is taken while connected.
    MiniServer server;
    server.serve({});
    ASSERT_EQ(text_of(connect(c, server.port())), "");
    // The option is in seconds and the connection keeps milliseconds, so 5 becomes 5000. It also
    // shows that the refused value 0 did not overwrite the 5.
    EXPECT_EQ(c->connection->read_timeout_ms, 5000u);
    test_capture::reports().clear();
    // Setting an option while connected is misuse: the call returns an error and also records a
    // message, and both are checked.
    EXPECT_NE(text_of(bp_client_set_socket_option(c, ML_SOCKET_OPT_KEEPCNT, 4)), "");
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Already connected."}));
    EXPECT_EQ(text_of(bp_client_disconnect(c)), "");
    server.join();
    bp_client_destroy(c);

    // Without the option every read waits at most 600 s.
    MiniServer other;
    other.serve({});
    bp_client_t *d = bp_client_create();
    ASSERT_EQ(text_of(connect(d, other.port())), "");
    EXPECT_EQ(d->connection->read_timeout_ms, 600000u);
    EXPECT_EQ(text_of(bp_client_disconnect(d)), "");
    other.join();
    bp_client_destroy(d);
}

// A server that stops answering during Open: the read time-out ends the
// call with a lost connection, and the handle is closed without End. The
// connect conversation runs under a time-out that a busy machine does not
// reach; only the wait for Open's reply has the short one.
TEST_F(Engine, ReadTimeOutEndsOpenAndTheConsolePairAborts) {
    MiniServer server;
    MiniBehaviour hang;
    hang.hang_on = "Open";
    server.serve(hang);
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    // The option takes whole seconds, so the limit is divided by 1000. The comparison with
    // kPeerLimitMs after the connect holds only if that constant is a multiple of 1000.
    ASSERT_EQ(text_of(bp_handle_set_socket_option(h, BP_CLIENT_OPTION_READ_TIMEOUT,
                                                  uint32_t(test_wait::kPeerLimitMs / 1000))),
              "");
    Info info(server.port());
    ASSERT_EQ(text_of(bp_handle_connect(h, info.info)), "");
    // Borrowed from the client and good only while it is connected. The pointer must not be used
    // after the abort below.
    cs_t *connection = bp_handle_get_client(h)->connection;
    EXPECT_EQ(connection->read_timeout_ms, test_wait::kPeerLimitMs);
    // Sets the wait on the live connection directly, in ms, because the option call is refused
    // once connected.
    cs_set_read_timeout(connection, 1000);
    std::string e = text_of(bp_handle_open(h, BP_RECOVER_BACKGROUND, nullptr, nullptr));
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
    EXPECT_NE(e.find("Network connection lost."), std::string::npos) << e;
    // Abort's own error text is not compared here; what counts is that the client ends up
    // unconnected. ServerDropsDuringOpenThenAbort checks the text.
    text_of(bp_handle_abort(h));
    EXPECT_FALSE(bp_client_is_connected(bp_handle_get_client(h)));
    server.join();
    // Open is listed although it was never answered, and no End follows, since abort closes the
    // connection without sending one.
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"Open"}));

    // The console pair: a connection lost during Open ends the call, and
    // the handle is closed without End.
    MiniBehaviour drop;
    drop.drop_on = "Open";
    // The same MiniServer serves again on the same port, so the info built at the top stays valid
    // for the later connects.
    server.serve(drop);
    rope *out = rope_create_cstr("");
    o_stream *s = os_create();
    os_att_rope(s, out);
    e = text_of(bp_handle_connect_and_open(h, info.info, nullptr, BP_HANDLE_OPEN_DEFAULT, nullptr, s));
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
    EXPECT_FALSE(bp_client_is_connected(bp_handle_get_client(h)));
    // At quiet level 0 the line about connecting is written before the attempt, so it is there
    // even though the call fails. No success line may follow it.
    EXPECT_EQ(std::string(rope_cstr(out)), "Connecting to server \"127.0.0.1\"...\n");
    server.join();
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"Open", "Open"}));

    // The same handle connects again afterwards.
    server.serve({});
    // A fresh stream and rope keep the text of the failed attempt out of the next comparison. The
    // stream is destroyed before the rope it writes to.
    os_destroy(s);
    rope_destroy(out);
    out = rope_create_cstr("");
    s = os_create();
    os_att_rope(s, out);
    // Level 1 drops the "Connecting to server" line but keeps the success line and the remote
    // identifier. Level 2, used in ConsoleModeSelectors, silences those as well.
    bp_quiet_level = 1;
    EXPECT_EQ(text_of(bp_handle_connect_and_open(h, info.info, nullptr, BP_HANDLE_OPEN_DEFAULT, nullptr, s)), "");
    EXPECT_EQ(std::string(rope_cstr(out)), "Successfully connected.\nRemote identifier: \"77\".\n");
    EXPECT_EQ(text_of(bp_handle_close_and_disconnect(h, nullptr, nullptr)), "");
    server.join();
    // The list has grown over three serve() calls: two failed Opens without End, then a full
    // session. With no error passed in, close_and_disconnect sends End, but no Close for this
    // remote handle.
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"Open", "Open", "Open", "End"}));
    os_destroy(s);
    rope_destroy(out);
    bp_handle_destroy(h);
}

// Maps the console selector to the recovery mode the server receives. A selector that is not
// known, such as 0x12345678, falls back to background, just like the default one.
TEST_F(Engine, ConsoleModeSelectors) {
    struct Case {
        uint32_t selector, mode;
    };
    const Case cases[] = {
        {BP_HANDLE_OPEN_DEFAULT, BP_RECOVER_BACKGROUND},
        {BP_HANDLE_OPEN_FOREGROUND, BP_RECOVER_FOREGROUND},
        {0x12345678, BP_RECOVER_BACKGROUND},
    };
    bp_quiet_level = 2;
    for (const Case &c : cases) {
        // A new server for each case means last_mode can only come from this case's Open, not from
        // an earlier one.
        MiniServer server;
        server.serve({});
        bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
        Info info(server.port());
        rope *out = rope_create_cstr("");
        o_stream *s = os_create();
        os_att_rope(s, out);
        EXPECT_EQ(text_of(bp_handle_connect_and_open(h, info.info, nullptr, c.selector, nullptr, s)), "");
        EXPECT_EQ(std::string(rope_cstr(out)), "");  // quiet
        EXPECT_EQ(text_of(bp_handle_close_and_disconnect(h, nullptr, nullptr)), "");
        server.join();
        EXPECT_EQ(server.store().last_mode.load(), c.mode) << std::hex << c.selector;
        os_destroy(s);
        rope_destroy(out);
        bp_handle_destroy(h);
    }
}

// The loss is reported twice: once as Open's result and again by abort, which meets the read error
// on the dead connection. Abort returning an error does not mean it failed to close; the client is
// unconnected afterwards.
TEST_F(Engine, ServerDropsDuringOpenThenAbort) {
    MiniServer server;
    MiniBehaviour drop;
    drop.drop_on = "Open";
    server.serve(drop);
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    Info info(server.port());
    ASSERT_EQ(text_of(bp_handle_connect(h, info.info)), "");
    std::string e = text_of(bp_handle_open(h, BP_RECOVER_FOREGROUND, nullptr, nullptr));
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
    // The connection is gone: close it here without End.
    e = text_of(bp_handle_abort(h));
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
    EXPECT_NE(e.find("Error reading from server."), std::string::npos) << e;
    EXPECT_FALSE(bp_client_is_connected(bp_handle_get_client(h)));
    server.join();
    bp_handle_destroy(h);
}

// A refused protocol is not a network failure: the connection still works, so the client says End
// before it closes. The handle stays usable and connects to the next session.
TEST_F(Engine, ServerWithoutBnp4IsRefusedThenAnotherConnects) {
    MiniServer server;
    MiniBehaviour no_bnp4;
    no_bnp4.no_bnp4 = true;
    server.serve(no_bnp4);
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    Info info(server.port());
    EXPECT_EQ(text_of(bp_handle_connect(h, info.info)),
              "7: The requested differencing protocol \"BNP4\" is not supported by the server.");
    EXPECT_FALSE(bp_client_is_connected(bp_handle_get_client(h)));
    server.join();
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"End"}));

    server.serve({});
    ASSERT_EQ(text_of(bp_handle_connect(h, info.info)), "");
    EXPECT_EQ(bp_handle_get_bnp_version(h), BP_BNP_4);
    EXPECT_EQ(info.info->difference_protocol, BP_BNP_4);
    EXPECT_EQ(std::string(bp_handle_get_peer_address(h)), "77");
    EXPECT_EQ(std::string(bp_handle_get_reported_address(h)), "127.0.0.1");
    ASSERT_EQ(text_of(bp_handle_open(h, BP_RECOVER_BACKGROUND, nullptr, nullptr)), "");
    // The tag length is taken from the settings, which a remote handle has only after Open, so
    // this check cannot move above it.
    EXPECT_EQ(bp_handle_get_tag_length(h), bp_settings_get_tag_width(bp_handle_get_settings(h)));
    EXPECT_GT(bp_handle_get_tag_length(h), 0u);
    // Close left out on a remote handle sends nothing.
    EXPECT_EQ(text_of(bp_handle_close(h, false, nullptr, nullptr)), "");
    EXPECT_EQ(text_of(bp_handle_disconnect(h)), "");
    server.join();
    // The first End belongs to the refused connect. In the second session no Close stands between
    // Open and End, which confirms that bp_handle_close with false sent nothing.
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"End", "Open", "End"}));
    bp_handle_destroy(h);
}

// This program links bp_engine_remote, the plug-in's engine build.
TEST_F(Engine, LocalBlockpoolsAreRefusedInThePluginBuild) {
    const char *unsupported = "7: Blockpool feature is not supported.";
    // Creating a local handle succeeds even in this build; the refusal comes from the calls that
    // would use it.
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "local", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    EXPECT_EQ(text_of(bp_handle_connect(h, info)), unsupported);
    EXPECT_EQ(text_of(bp_handle_open(h, BP_RECOVER_FOREGROUND, nullptr, nullptr)), unsupported);
    EXPECT_EQ(text_of(bp_handle_create_blockpool("/tmp/nowhere", nullptr, nullptr)), unsupported);
    bp_session_handle_t *session = nullptr;
    // The error stack prints the code and the first cause, a line with "-", then the message added
    // by the outer call. The session pointer must remain null on failure.
    EXPECT_EQ(text_of(bp_session_handle_create(h, nullptr, &session)),
              "7: Blockpool feature is not supported.\n-\nError starting new transaction.");
    EXPECT_EQ(session, nullptr);
    // Remote-only calls on a local handle are misuse.
    test_capture::reports().clear();
    EXPECT_NE(text_of(bp_handle_set_socket_option(h, ML_SOCKET_OPT_KEEPCNT, 3)), "");
    EXPECT_NE(text_of(bp_handle_ping(h)), "");
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Socket options cannot be set on a local handle.", "Not remote!"}));
    bp_connect_info_destroy(info);
    bp_handle_destroy(h);
}

// Checks that a remote session handle takes its client, protocol and tag length from the blockpool
// handle, and that finishing after an error depends on the kind of error.
TEST_F(Engine, SessionBracketAndFinishAfterError) {
    MiniServer server;
    server.serve({});
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    Info info(server.port());
    ASSERT_EQ(text_of(bp_handle_connect(h, info.info)), "");
    ASSERT_EQ(text_of(bp_handle_open(h, BP_RECOVER_BACKGROUND, nullptr, nullptr)), "");
    bp_session_handle_t *s = nullptr;
    ASSERT_EQ(text_of(bp_session_handle_create(h, nullptr, &s)), "");
    EXPECT_EQ(bp_session_handle_get_type(s), uint32_t(BP_SESSION_HANDLE_TYPE_REMOTE));
    EXPECT_EQ(bp_session_handle_get_bnp_version(s), BP_BNP_4);
    EXPECT_EQ(bp_session_handle_get_client(s), bp_handle_get_client(h));
    EXPECT_TRUE(bp_session_handle_has_feature(s, BP_SERVER_FEATURES_BNP4));
    EXPECT_EQ(bp_session_handle_get_tag_length(s), bp_handle_get_tag_length(h));

    rope *out = rope_create_cstr("");
    o_stream *stream = os_create();
    os_att_rope(stream, out);
    bp_message_tally tally{};
    // Opens the one transaction that both calls to finish_after_error below refer to. The first
    // gets a network error and sends nothing, so the transaction is still open on the server for
    // the second to finish.
    EXPECT_EQ(text_of(bp_session_handle_transaction_start(s)), "");
    // A lost connection: the error is written and nothing is sent.
    EXPECT_EQ(text_of(bp_session_handle_finish_after_error(
                  s, ml_error_stack_create(BP_ERROR_NETWORK, "Network connection lost."), stream, &tally)),
              "");
    // Any other error: written, then TransactionFinish.
    EXPECT_EQ(text_of(bp_session_handle_finish_after_error(
                  s, ml_error_stack_create(BP_ERROR_CORRUPT, "Broken."), stream, &tally)),
              "");
    // The network error is written with "S" and counted as severe, the corrupt one with "E" and
    // counted as an error, so the shared tally ends at one of each.
    EXPECT_EQ(std::string(rope_cstr(out)), "S: Network connection lost.\n\nE: Broken.\n\n");
    EXPECT_EQ(tally.severe, 1u);
    EXPECT_EQ(tally.errors, 1u);
    os_destroy(stream);
    rope_destroy(out);

    // Local-only calls on a remote session handle are misuse.
    test_capture::reports().clear();
    // The misused calls answer differently: one returns an error stack, the other a null
    // transaction. Both record a message, compared below in call order.
    EXPECT_NE(text_of(bp_session_handle_start_operation(s, nullptr, 0, 0, 0)), "");
    EXPECT_EQ(bp_session_handle_get_transaction(s), nullptr);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Cannot start operation on remote session handle!",
                                        "Not a local session handle!"}));
    // The session handle goes first because it uses the client of the blockpool handle, which the
    // next call disconnects.
    EXPECT_EQ(text_of(bp_session_handle_destroy(s, nullptr)), "");
    EXPECT_EQ(text_of(bp_handle_close_and_disconnect(h, nullptr, nullptr)), "");
    server.join();
    // Two calls to finish_after_error give a single TransactionFinish, the one for the corrupt
    // error.
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"Open", "TransactionStart", "TransactionFinish", "End"}));
    bp_handle_destroy(h);
}

// The server here is healthy and the connection intact; the error passed in alone decides that no
// End is sent. The caller gets that same error back as the result.
TEST_F(Engine, CloseAndDisconnectAfterANetworkErrorSendsNoEnd) {
    MiniServer server;
    server.serve({});
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    Info info(server.port());
    ASSERT_EQ(text_of(bp_handle_connect(h, info.info)), "");
    std::string e = text_of(bp_handle_close_and_disconnect(
        h, nullptr, ml_error_stack_create(BP_ERROR_NETWORK, "Network connection lost.")));
    EXPECT_EQ(e, "10021: Network connection lost.");
    EXPECT_FALSE(bp_client_is_connected(bp_handle_get_client(h)));
    server.join();
    // No Open was sent and the connect conversation is not recorded, so even a lone End would show
    // up here.
    EXPECT_TRUE(server.seen().empty());
    bp_handle_destroy(h);
}

}  // namespace
