/*
 * Runs the client and server halves of Hello and SelectServer against each other, or one half
 * against channels written by hand. Where a side has to answer, it runs in a thread, because each
 * half blocks until the other's EOT. The thread is joined before its return code or selected
 * virtual server is read, as these are plain variables shared with it. The hand-written cases send
 * what the real other half would not: an older version, too many channels, a short error code,
 * another protocol. The last tests cover a closed and a silent connection.
 */
#include "blockpool/protocol/bp_trans_hello.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/linemac.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/datetime.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

class Hello : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

using Pair = bp_test::TransactPair;

std::string rope_text(rope *r) {
    std::string s(rope_data(r), rope_length(r));
    // Takes the rope over, so callers can pass a fresh one straight in.
    rope_destroy(r);
    return s;
}

TEST_F(Hello, BothHalves) {
    Pair p;
    // Starts the server at a count other than the client's 32, so the check below proves that
    // Hello changed it.
    tr_set_channel_count(p.server, 8);
    int rc = -1;
    std::thread server([&] { rc = bp_trans_hello_server(p.server, nullptr, 7); });
    std::string version, address;
    bp_server_features_t *features = nullptr;
    EXPECT_EQ(text_of(bp_trans_hello_client(p.client, nullptr, &version, &features, &address)), "");
    server.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(version.rfind("blockpool V3.5.6", 0), 0u) << version;
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_NE(features, nullptr);
    EXPECT_TRUE(bp_server_features_has_names(features));
    // Both ends run the same code, so the names the server sent must equal the ones this process
    // would send.
    EXPECT_EQ(rope_text(bp_server_features_get_names(features)),
              rope_text(bp_server_features_client_names()));
    bp_server_features_destroy(features);
    // The server took the client's 32 channels; the client the server's id.
    EXPECT_EQ(tr_get_channel_count(p.server), 32u);
    EXPECT_EQ(tr_get_channel_count(p.client), 32u);
    EXPECT_STREQ(tr_get_name(p.client), "7");
}

// Plays the server side from scripted channels.
struct ScriptedReply {
    std::string version = "blockpool V3.5.6";
    std::string names;
    bool send_names = true;
    std::string session = "CHANNELS=16,CONNECTION_ID=3";
    // The length is given because a plain literal would end at its first zero byte. Four zero
    // bytes are the code for success.
    std::string code = std::string("\0\0\0\0", 4);
};

// Returns the client's result as text, empty on success. The features go to the caller, who must
// destroy them even when the text is an error, if the client got far enough to create them.
std::string run_scripted(const ScriptedReply &reply, bp_server_features_t **features) {
    Pair p;
    std::thread server([&] {
        if (tr_wait_eot(p.server) != nullptr) return;
        tr_write_string(p.server, 4, reply.version.c_str());
        // Skipping the write leaves channel 6 empty, which the client takes as a server that knows
        // no feature names.
        if (reply.send_names) tr_write_string(p.server, 6, reply.names.c_str());
        tr_write_string(p.server, 7, reply.session.c_str());
        tr_write_string(p.server, 8, "10.1.2.3");
        tr_write(p.server, 1, reply.code.data(), reply.code.size());
        tr_send_eot(p.server);
    });
    std::string version, address;
    std::string result = text_of(bp_trans_hello_client(p.client, nullptr, &version, features, &address));
    server.join();
    return result;
}

TEST_F(Hello, ClientReadsScriptedReplies) {
    bp_server_features_t *features = nullptr;
    // No names from an older server: the version's features.
    ScriptedReply old;
    old.version = "server V3.4.2 release";
    old.send_names = false;
    EXPECT_EQ(run_scripted(old, &features), "");
    ASSERT_NE(features, nullptr);
    EXPECT_FALSE(bp_server_features_has_names(features));
    EXPECT_TRUE(bp_server_features_has(features, BP_SERVER_FEATURES_PATTERN_BLOCKLETS));
    EXPECT_FALSE(bp_server_features_has(features, BP_SERVER_FEATURES_TAG_AND_FINISH));
    bp_server_features_destroy(features);

    ScriptedReply no_v;
    no_v.version = "server 3.5.6";
    // The client stops before it creates any features. It also resets the pointer on entry, so the
    // NULL below is not left over from the case before.
    std::string e = run_scripted(no_v, &features);
    EXPECT_EQ(e.rfind("10022: ", 0), 0u) << e;
    EXPECT_NE(e.find("Version not found."), std::string::npos) << e;
    EXPECT_EQ(features, nullptr);

    ScriptedReply wide;
    // The client offers 32 channels, so 64 must be refused. The version was readable, so features
    // exist and are destroyed after the check.
    wide.session = "CHANNELS=64";
    e = run_scripted(wide, &features);
    EXPECT_NE(e.find("exceeds the clients requested channel count of 32."), std::string::npos) << e;
    bp_server_features_destroy(features);

    ScriptedReply malformed;
    // One byte short of the four that make up a code, which the client has to report and not read
    // as zero.
    malformed.code = std::string("\0\0\0", 3);
    e = run_scripted(malformed, &features);
    EXPECT_EQ(e, "10021: Malformed error code returned by server.\n-\nNetwork connection lost.");
    bp_server_features_destroy(features);
}

TEST_F(Hello, ServerRefusesOtherProtocolAfterItsReply) {
    Pair p;
    int rc = -1;
    std::thread server([&] { rc = bp_trans_hello_server(p.server, nullptr, 1); });
    tr_write_string(p.client, 0, "Hello");
    tr_write_string(p.client, 1, "BNSP-V26");
    // The version and the parameters are valid, so the protocol is the only thing left to refuse.
    tr_write_string(p.client, 2, "client V3.5.0");
    tr_write_string(p.client, 3, "CHANNELS=32,CONNECTION_ID=0");
    tr_send_eot(p.client);
    ASSERT_EQ(text_of(tr_wait_eot(p.client)), "");
    server.join();
    EXPECT_EQ(rc, 2);
    uint64_t n = 0;
    // Channels 3 to 7 are written whatever the outcome. Channel 8 stays empty because the address
    // is left out once an error is pending.
    for (uint16_t ch : {3, 4, 5, 6, 7}) EXPECT_NE(tr_available(p.client, ch), 0u) << ch;
    EXPECT_EQ(tr_available(p.client, 8), 0u);
    (void)n;
    std::string e = text_of(bp_trans_receive_error(p.client, 1, 2));
    EXPECT_EQ(e,
              "10022: The client requested unknown protocol \"BNSP-V26\". The server only knows "
              "the \"BNSP-V27\" protocol.");
}

// Each virtual server serves a case of SelectServerTable: "a" is found by its domain, the twins
// claim one name by Domain and DomainAlias, and the last four each fail a different check. "both"
// blocks both addresses, to show which is reported first.
const char kConfig[] = R"(=====(BeginBlockpoolServerConfigV1)=====
-----(BeginMasterServer)-----
Arguments None
ListenIP *
ServerIP *
ClientIP *
Port 1062
MemoryLimit None
ServerDir /srv/
LogFile None
PIDFile None
User *
Group *
TimeoutMillisecs 30000
NeedsSuper No
AdminEmail a@b
-----(EndMasterServer)-----
-----(BeginDefaultSettings)-----
Enabled Yes
ServerIP *
ClientIP *
Domain None
DomainAlias None
Security None
Compression None
User *
Group *
TimeoutMillisecs 30000
AdminEmail a@b
FileWriteRoot /srv/files/
-----(EndDefaultSettings)-----
-----(BeginVirtualServer)-----
ID default
Desc The default
BPRootDir /srv/default/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID a
Desc By address
Domain 127.0.0.1
BPRootDir /srv/a/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID twin1
Desc Twin
Domain twin.example
BPRootDir /srv/t1/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID twin2
Desc Twin
DomainAlias twin.example
BPRootDir /srv/t2/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID off
Desc Disabled
Enabled No
BPRootDir /srv/off/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID restricted
Desc Clients from 10/8 only
ClientIP 10.0.0.0/8
BPRootDir /srv/r/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID both
Desc Server and client restricted
ServerIP 10.0.0.0/8
ClientIP 10.0.0.0/8
BPRootDir /srv/b/
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID tiny
Desc No room
MaxClients 0
BPRootDir /srv/tiny/
-----(EndVirtualServer)-----
=====(EndBlockpoolServerConfigV1)=====
)";

TEST_F(Hello, SelectServerTable) {
    bp_config_t *config = nullptr;
    ASSERT_EQ(text_of(bp_config_load_text("t.conf", kConfig, 0600, nullptr, &config)), "");
    struct Case {
        const char *id;
        const char *host;
        const char *expected;  // error prefix, or "=ID" of the selection
    };
    // "a" ignores the host since an ID was given, and "A" shows that IDs are case-sensitive. A
    // name claimed by both twins selects neither and falls back to "default". "tiny" has a limit
    // of 0, so its first client is already one too many.
    const Case cases[] = {
        {"a", "ignored", "=a"},
        {"", "127.0.0.1", "=a"},
        {"", "other.example", "=default"},
        {"", "", "=default"},
        {"", "twin.example", "=default"},
        {"A", "", "10026: Server does not have a virtual server with an ID of \"A\"."},
        {"a/b", "", "10026: Server rejected ID argument because it contains a syntax error."},
        {"a@b", "", "10026: Server rejected ID argument"},
        {"", "my_host", "10026: Server rejected domain argument because it contains a syntax error."},
        {"off", "", "10025: The virtual server is currently disabled."},
        {"restricted", "", "10024: Connection rejected because the client's IP address of 127.0.0.1 "
                           "is not a permissible client IP address."},
        {"both", "", "10024: Connection rejected because the client's target IP address of "
                     "127.0.0.1 is not a permissible server IP address."},
        {"tiny", "", "10019: VServer \"tiny\" limit reached (limit 0)."},
    };
    // Each case gets a new connection, but the configuration and its connection counts are shared
    // by all of them.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " @ " + c.host);
        Pair p;
        int rc = -1;
        bp_config_vserver_t *selected = nullptr;
        std::thread server([&] { rc = bp_trans_select_server_server(p.server, nullptr, config, &selected); });
        std::string e = text_of(bp_trans_select_server_client(p.client, c.host, c.id));
        server.join();
        if (c.expected[0] == '=') {
            EXPECT_EQ(e, "");
            EXPECT_EQ(rc, 0);
            ASSERT_NE(selected, nullptr);
            EXPECT_EQ("=" + selected->id.text, c.expected);
            EXPECT_EQ(selected->connections, 1u);
            // Without the release, the next case that selects the same virtual server would count
            // 2 connections and fail the check above.
            bp_config_vserver_release(config, selected);
        } else {
            // Only the start is compared, so a case may give just the first words of its message.
            EXPECT_EQ(e.substr(0, strlen(c.expected)), c.expected) << e;
            EXPECT_EQ(rc, 2);
            EXPECT_EQ(selected, nullptr);
        }
    }
    bp_config_destroy(config);
}

TEST_F(Hello, ClientSeesLostConnection) {
    Pair p;
    // The server's end is closed before the client writes anything, so no thread is needed.
    cs_pipe_close(p.b);
    std::string version, address;
    bp_server_features_t *features = nullptr;
    std::string e = text_of(bp_trans_hello_client(p.client, nullptr, &version, &features, &address));
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
    // The expected sentence is 24 characters long, so this compares the end of the text whatever
    // comes before it.
    EXPECT_EQ(e.substr(e.size() - 24), "Network connection lost.") << e;
    EXPECT_EQ(features, nullptr);
    // The same broken connection is used again: SelectServer must report the loss as well and not
    // wait.
    e = text_of(bp_trans_select_server_client(p.client, "h", "a"));
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
}

}  // namespace

namespace {

// A server that accepts the request and never answers: every client wait
// ends with the connection's read time-out as 10021.
TEST_F(Hello, SilentServerEndsWithNetworkLost) {
    Pair p;
    // No thread answers here, so the time-out is what ends the client's wait for EOT.
    cs_set_read_timeout(p.a, 200);
    std::string version, address;
    bp_server_features_t *features = nullptr;
    std::string e = text_of(bp_trans_hello_client(p.client, nullptr, &version, &features, &address));
    EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
    EXPECT_EQ(e.substr(e.size() - 24), "Network connection lost.") << e;
    EXPECT_EQ(features, nullptr);
}

}  // namespace
