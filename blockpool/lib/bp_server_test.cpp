// The server's transaction table and connection handler, run over an
// in-memory connection against a small store double: the table's refusals
// as data, the local-only rule, the queries and administration
// transactions with their edge cases.
#include "blockpool/lib/bp_server.h"

#include <string.h>

#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/lib/bp_config.h"
#include "blockpool/lib/bp_server_access.h"
#include "blockpool/lib/bp_server_features.h"
#include "blockpool/lib/bp_session_test_util.h"
#include "blockpool/lib/bp_settings.h"
#include "blockpool/lib/bp_settings_array.h"
#include "blockpool/lib/bp_statistics.h"
#include "blockpool/lib/bp_trans.h"
#include "blockpool/lib/bp_trans_admin.h"
#include "blockpool/lib/bp_trans_authenticate.h"
#include "blockpool/lib/bp_trans_hello.h"
#include "blockpool/lib/bp_trans_open.h"
#include "blockpool/lib/bp_trans_query.h"
#include "blockpool/lib/bp_trans_select.h"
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

// Runs the real connection handler on a thread for each Conn and drives it with the client calls
// of the transactions. The fixture builds configuration, registry, server and master server around
// one Store, whose function table takes the place of the real store. Conn walks a session up to
// the state a test needs, and the test then sends its own transactions. Both ends share one
// process, so tests can also look at the Store, the configuration and the master server directly
// once a reply is in. One test plays the server by hand, and the last one reads only the static
// table.
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

// Two virtual servers with different root directories: reach always selects "default", while
// "other" is there for the test that needs a connection elsewhere.
const char kConfig[] =
    "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
    "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
    "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
    "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
    "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
    "BPRootDir /srv/d/\n-----(EndVirtualServer)-----\n-----(BeginVirtualServer)-----\nID other\n"
    "Desc o\nBPRootDir /srv/o/\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";

// The store double: one settings object; BLOBs of 16-byte tags with a
// reference count and a length; a Blockpool that fails to open on demand.
struct Store {
    bp_settings_t *settings = nullptr;  // made once the runtime runs
    // The key is the raw tag; first is the reference count and second the length, so {2, 1000} is
    // a BLOB of length 1000 with two references.
    std::map<std::string, std::pair<uint32_t, uint64_t>> blobs;
    // Read at the moment the registry opens a directory, so a test must set it before its
    // connection reaches Open.
    bool fail_open = false;
    std::string applied;  // names of the settings applied
    // Acts only when the fixture has not already destroyed the settings; TearDown clears the
    // pointer to prevent a second destroy.
    ~Store() {
        if (settings != nullptr) bp_settings_destroy(settings);
    }

    static Store *of(void *c) { return static_cast<Store *>(c); }
    // The table holds plain function pointers, so the lambdas cannot capture anything; each gets
    // the Store back from its context argument through of().
    bp_store_seam_t seam() {
        bp_store_seam_t s;
        // Must come first: the assignments below replace single entries of the table this call
        // fills.
        bp_store_seam_init_unsupported(&s, this);
        // The handle is the Store's own address under another type. It is only passed around, but
        // it must not be null, because the registry asserts that an open gives either an error or
        // a handle.
        s.bp_handle_open = [](void *c, const char *, uint32_t, ml_log *, bp_store_handle_t **out) -> ml_error_stack * {
            if (of(c)->fail_open) return ml_error_stack_create(10003, "Blockpool not found.");
            *out = reinterpret_cast<bp_store_handle_t *>(c);
            return nullptr;
        };
        s.bp_handle_close = [](void *, bp_store_handle_t *, ml_log *) -> ml_error_stack * { return nullptr; };
        s.bp_handle_get_settings = [](void *c, bp_store_handle_t *) -> const bp_settings_t * { return of(c)->settings; };
        // The same directory is reported for whichever virtual server was opened.
        s.bp_handle_get_directory = [](void *, bp_store_handle_t *) -> const char * { return "/srv/d/"; };
        s.bp_session_handle_create = [](void *c, bp_store_handle_t *, ml_log *, bp_store_session_t **out) -> ml_error_stack * {
            *out = reinterpret_cast<bp_store_session_t *>(c);
            return nullptr;
        };
        s.bp_session_handle_destroy = [](void *, bp_store_session_t *, ml_log *) -> ml_error_stack * { return nullptr; };
        s.bp_session_handle_get_type = [](void *, bp_store_session_t *) { return BP_SESSION_HANDLE_TYPE_LOCAL; };
        // Must agree with tag_of, which makes the keys of the map; a query with a 15-byte tag is
        // the test's wrong width.
        s.bp_session_handle_get_tag_length = [](void *, bp_store_session_t *) -> uint64_t { return 16; };
        s.bp_session_handle_attach_observe = [](void *, bp_store_session_t *, ml_observe *) {};
        s.bp_session_handle_query_blob = [](void *c, bp_store_session_t *, ml_log *, const uint8_t *tag, uint64_t w,
                                            bp_blob_query_t *q) -> ml_error_stack * {
            // The string is built with an explicit width, so a tag containing zero bytes is
            // compared whole.
            auto it = of(c)->blobs.find(std::string(reinterpret_cast<const char *>(tag), w));
            if (it == of(c)->blobs.end()) return ml_error_stack_create(5, "BLOB is not in the blockpool.");
            q->references = it->second.first;
            q->length = it->second.second;
            // Distinct marks for the test to recognise after the trip through the reply; values[1]
            // and values[2] are not set here.
            q->values[0] = 1;
            q->values[3] = 4;
            q->last = 77;
            return nullptr;
        };
        // Unlike query_blob, a missing BLOB is a success here, with exists false and length 0.
        s.bp_session_handle_query_blob_length = [](void *c, bp_store_session_t *, ml_log *, const uint8_t *tag, uint64_t w,
                                                   bool *exists, uint64_t *length) -> ml_error_stack * {
            auto it = of(c)->blobs.find(std::string(reinterpret_cast<const char *>(tag), w));
            *exists = it != of(c)->blobs.end();
            *length = *exists ? it->second.second : 0;
            return nullptr;
        };
        s.bp_handle_store_parsed_increment_references =
            [](void *c, bp_store_session_t *, ml_log *, const uint8_t *tag, uint64_t w, uint32_t n, bool, bool, bool,
               bp_statistics_operation_t *o) -> ml_error_stack * {
            auto it = of(c)->blobs.find(std::string(reinterpret_cast<const char *>(tag), w));
            if (it == of(c)->blobs.end()) return ml_error_stack_create(5, "BLOB is not in the blockpool.");
            // The lookup has succeeded by now, so an unknown tag never creates an entry.
            it->second.first += n;
            // The first figure is the length times the references added: 3 more references to the
            // 1000-long BLOB give 3000.
            bp_statistics_operation_set(o, it->second.second * n, 0, 0);
            return nullptr;
        };
        s.bp_flush_transaction = [](void *, bp_store_session_t *, ml_log *, uint32_t, bool) -> ml_error_stack * {
            return nullptr;
        };
        s.bp_blockpool_apply_settings = [](void *c, bp_store_handle_t *, ml_log *, const bp_settings_array_t *a,
                                           bool) -> ml_error_stack * {
            // Each name ends with a semicolon, so the string shows which settings reached the
            // store and in what order; empty means none did.
            for (const auto &[id, v] : a->entries) of(c)->applied += std::string(bp_settings_name_of(id)) + ";";
            return nullptr;
        };
        return s;
    }
};

// Sixteen equal bytes, the tag length the double reports.
std::string tag_of(char c) { return std::string(16, c); }

class Server : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ASSERT_EQ(text_of(bp_config_load_text("test.conf", kConfig, 0600, nullptr, &config_)), "");
        // Needs the runtime that BankTest::SetUp prepares, which is why the Store does not create
        // its settings itself.
        store_.settings = bp_settings_create();
        // The table has to be complete before the registry is created, since the registry takes a
        // copy.
        seam_ = store_.seam();
        access_ = bp_server_access_create(nullptr, &seam_);
        server_ = bp_server_create(config_, nullptr, nullptr, access_);
        master_ = server_create();
        bp_server_configure_master(server_, master_, "127.0.0.1");
        master_->log = nullptr;
        bp_server_add_master(server_, master_);
        // The counts that Queries and the StoreParsedTag test expect start from these 2
        // references.
        store_.blobs[tag_of('a')] = {2, 1000};
    }
    // Takes things down from the server to the store. The registry must be emptied by close_all
    // before its destroy, which asserts that no Blockpool is left. Each Conn is a local of its
    // test body, so its handler thread has been joined by the time this runs.
    void TearDown() override {
        bp_server_remove_master(server_, master_);
        server_destroy(master_);
        bp_server_destroy(server_);
        bp_server_access_close_all(access_);
        bp_server_access_destroy(access_);
        bp_config_destroy(config_);
        bp_settings_destroy(store_.settings);
        // Keeps the Store's destructor, which runs later, from destroying the settings again.
        store_.settings = nullptr;
        BankTest::TearDown();
    }
    bp_config_t *config_ = nullptr;
    Store store_;
    bp_store_seam_t seam_{};
    bp_server_access_t *access_ = nullptr;
    bp_server_t *server_ = nullptr;
    server_t *master_ = nullptr;
};

// One client connection served by the handler on its own thread.
struct Conn {
    // The test talks through a; the handler serves b.
    cs_t *a = nullptr, *b = nullptr;
    transact_t *t = nullptr;
    std::thread thread;
    bool served = false;
    // The remote address and the identifier are put on the server's end, where the handler finds
    // them: the address decides the local-only rows, and the identifier is the number Terminate
    // names a connection by.
    Conn(server_t *master, const char *remote = "127.0.0.1", uint64_t id = 1) {
        cs_create_pair(&a, &b);
        // Bounds the reads on both ends, so a side that waits for an answer that never comes fails
        // instead of hanging the test.
        cs_set_read_timeout(a, 5000);
        cs_set_read_timeout(b, 5000);
        snprintf(b->remote_address, sizeof b->remote_address, "%s", remote);
        cs_set_user_data(b, reinterpret_cast<void *>(uintptr_t(id)));
        // Started only after b is fully set up, because the handler may read it at once. The
        // lambda captures this, so a Conn must stay where it is until its destructor has joined
        // the thread.
        thread = std::thread([this, master] {
            bp_server_connection_handler(master, b, nullptr);
            served = true;
            // Lets the client see the end as soon as the handler returns; without it, reads on the
            // other end would wait for their timeout.
            cs_pipe_close(b);
        });
        // The greeting comes from the handler, so the thread must already be running, and it is
        // read off the raw connection before transactions are laid over it. It is an EXPECT
        // because a fatal assertion cannot be used in a constructor.
        EXPECT_EQ(text_of(bp_trans_bnip_greeting(a)), "");
        t = tr_create(a);
    }
    // The order matters: closing the client's end makes the handler's read end and its thread
    // finish, the join waits for that, and only then may b be destroyed, as the handler uses it
    // until it returns.
    ~Conn() {
        cs_pipe_close(a);
        thread.join();
        tr_destroy(t);
        cs_destroy(a);
        cs_destroy(b);
    }
    // Runs the session up to the state (a bit of the table's states).
    std::string reach(uint32_t state) {
        std::string version, address, offer, list, directory;
        uint32_t chosen = 0, count = 0;
        uint64_t set = 0;
        bp_server_features_t *features = nullptr;
        ml_error_stack *e = nullptr;
        // Each step runs when the wanted state is at or beyond its own and the steps before it
        // succeeded, so the state values must ascend in session order. It always starts with
        // Hello, which is refused a second time, so only a call for the greeted state, which sends
        // nothing, can be followed by another.
        if (state >= BP_CONNECTION_STATE_HELLO) e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
        bp_server_features_destroy(features);
        if (e == nullptr && state >= BP_CONNECTION_STATE_SERVER_SELECTED)
            e = bp_trans_select_server_client(t, "127.0.0.1", "default");
        if (e == nullptr && state >= BP_CONNECTION_STATE_AUTHENTICATED) e = bp_trans_authenticate_client(t, nullptr, nullptr);
        if (e == nullptr && state >= BP_CONNECTION_STATE_COMPRESSION_SELECTED)
            e = bp_trans_select_compression_client(t, &offer, &chosen);
        if (e == nullptr && state >= BP_CONNECTION_STATE_CONNECTED)
            e = bp_trans_select_difference_client(t, &list, &chosen, BP_BNP_4);
        if (e == nullptr && state >= BP_CONNECTION_STATE_OPEN) {
            bp_settings_t *s = bp_settings_create();
            e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, s, &count, &set, &directory);
            bp_settings_destroy(s);
        }
        if (e == nullptr && state >= BP_CONNECTION_STATE_IN_TRANSACTION) e = bp_trans_transaction_start_client(t);
        // The first failure stops the walk and is what the caller gets; an empty string means the
        // state was reached.
        return text_of(e);
    }
    // A transaction with only its name; the reply error of the channels.
    std::string bare(const char *name, uint16_t code = 0, uint16_t text = 1) {
        drop(tr_write_string_eoc(t, 0, name));
        ml_error_stack *e = tr_send_eot(t);
        if (e == nullptr) e = tr_wait_eot(t);
        // A connection that fails while sending and one that ends before a reply both count as
        // closed.
        if (e != nullptr) {
            drop(e);
            return "closed";
        }
        // The error has to be read before tr_next, which leaves this reply for the next
        // transaction.
        ml_error_stack *r = bp_trans_receive_error(t, code, text);
        drop(tr_next(t));
        // Gives "0" for success, otherwise the code, a space and the text, a form that code_of can
        // cut.
        std::string reply = std::to_string(ml_error_stack_code_or_zero(r)) + (r ? std::string(" ") + ml_error_stack_text(r, 1) : "");
        drop(r);
        return reply;
    }
    std::string ping() { return text_of(bp_trans_ping_client(t)); }
};

// Cuts at the first space. Without one, find gives npos and the whole string comes back, so
// "closed" and "0" pass unchanged. A text_of result keeps its colon, as in "10003:".
std::string code_of(const std::string &reply) { return reply.substr(0, reply.find(' ')); }

TEST_F(Server, TableRefusalsAsData) {
    // One row for each refusal: the state to reach, the name sent without arguments, the channels
    // the error is read from and whether the connection must survive. Names are matched exactly,
    // so "hello" ends a connection where "Hello" is a known name.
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
        // A new connection for each case, since some of them end theirs.
        Conn conn(master_);
        ASSERT_EQ(conn.reach(c.state), "");
        // Equal channels mark a transaction that answers with one error record instead of a code
        // and a text on two channels. Tunnel, with 2 and 2, takes this branch, and the code
        // required of it is 7.
        if (c.code_channel == c.text_channel) {
            // An error record on the row's one error channel.
            drop(tr_write_string_eoc(conn.t, 0, c.name));
            ASSERT_EQ(tr_send_eot(conn.t), nullptr);
            ASSERT_EQ(tr_wait_eot(conn.t), nullptr);
            ml_error_stack *received = nullptr;
            ASSERT_EQ(text_of(bp_trans_read_error_record(conn.t, c.code_channel, &received)), "");
            EXPECT_EQ(ml_error_stack_code_or_zero(received), 7);
            drop(received);
            drop(tr_next(conn.t));
        } else {
            EXPECT_EQ(code_of(conn.bare(c.name, c.code_channel, c.text_channel)), c.expected);
        }
        // The proof of life depends on the state: Ping is itself refused before the session is
        // connected, so the next legal step stands in for it there.
        if (c.usable) {
            if (c.state == BP_CONNECTION_STATE_GREETED) {
                // Reaching the greeted state sent nothing, so this is the first Hello of the
                // connection.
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

TEST_F(Server, LocalOnlyRows) {
    // From another address the local-only rows answer 10024 and end the
    // connection; from the server's own address they run.
    for (const char *name : {"Terminate", "ServerSet", "ServerReopenLogs", "FailureSet"}) {
        SCOPED_TRACE(name);
        // The fixture gave the server one loopback address; this client shows another, so it is
        // not local although it is on the same machine.
        Conn far(master_, "127.0.0.2");
        ASSERT_EQ(far.reach(BP_CONNECTION_STATE_CONNECTED), "");
        // Only the name is sent. The reply must still be the address refusal, which shows that it
        // comes ahead of any complaint about missing arguments.
        std::string reply = far.bare(name);
        EXPECT_EQ(code_of(reply), "10024");
        EXPECT_NE(reply.find(" from 127.0.0.2 is not allowed."), std::string::npos) << reply;
        // 10021 is what the client reports for a lost connection; the six characters compared are
        // the code and its colon.
        EXPECT_EQ(far.ping().substr(0, 6), "10021:") << "the connection ends";
    }
    Conn near(master_, "127.0.0.1");
    ASSERT_EQ(near.reach(BP_CONNECTION_STATE_CONNECTED), "");
    // Identifier 0 asks for the other connections to end and spares the caller, as the later Ping
    // shows.
    EXPECT_EQ(text_of(bp_trans_terminate_client(near.t, 0)), "");
    EXPECT_EQ(text_of(bp_trans_server_set_client(near.t, "LogFileSeverity=Debug", "")), "");
    EXPECT_EQ(near.ping(), "");
}

TEST_F(Server, FailedOpenStillReachesTheOpenState) {
    // Set before the walk, because the registry asks the store only while the directory is not yet
    // open.
    store_.fail_open = true;
    Conn conn(master_);
    std::string reached = conn.reach(BP_CONNECTION_STATE_OPEN);
    EXPECT_EQ(code_of(reached), "10003:");
    // SetSettings is allowed only when open: it runs (and finds no Blockpool).
    bp_settings_array_t *a = bp_settings_array_create();
    bp_settings_array_set_integer(a, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 9000);
    std::string r = text_of(bp_trans_set_settings_client(conn.t, a));
    bp_settings_array_destroy(a);
    // A transaction refused for its state also gets 10010, so the full text is compared to show
    // that SetSettings itself ran.
    EXPECT_EQ(r, "10010: The Blockpool is not open.");
    EXPECT_EQ(conn.ping(), "");
}

TEST_F(Server, Queries) {
    Conn conn(master_);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    // Starts from 9, a number the double never returns, so an output that was not written shows
    // up.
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
    EXPECT_EQ(refs, 0u) << "outputs reset, not written on error";
    // All ones is the value of last when there is nothing to report, which keeps it apart from a
    // real 0.
    EXPECT_EQ(last, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(text_of(bp_trans_query_blob_client(conn.t, bytes(z), 16, &refs, &length, values, &last)).substr(0, 2), "5:");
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
    // Made from the client's own list of names, so the set holds what the client knows. The
    // version packs 3, 5 and 6 into one number, 0x030506.
    bp_server_features_t *all = bp_server_features_create(nullptr, 3u << 16 | 5u << 8 | 6u, rope_cstr(names));
    rope_destroy(names);
    bp_statistics_operation_t stats;
    EXPECT_EQ(text_of(bp_trans_store_parsed_tag_client(conn.t, all, bytes(a), 16, 3, false, &stats)), "");
    // Asks the set itself, so the check follows whether the list of names includes the statistics
    // feature.
    EXPECT_EQ(stats.valid, bp_server_features_has(all, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS) ? 1 : 0);
    EXPECT_EQ(text_of(bp_trans_store_parsed_tag_client(conn.t, nullptr, bytes(a), 16, 1, true, &stats)), "");
    EXPECT_EQ(stats.valid, 0) << "no feature: statistics stay invalid";
    bp_server_features_destroy(all);
    EXPECT_EQ(text_of(bp_trans_query_blob_client(conn.t, bytes(a), 16, &refs, &length, values, &last)), "");
    // 2 from the fixture, 3 from the first StoreParsedTag and 1 from the second make 6.
    EXPECT_EQ(refs, 6u);
    EXPECT_EQ(conn.ping(), "");
}

TEST_F(Server, QueryReplyFromAnOlderServer) {
    // A QueryBLOB reply without channels 4 to 8 gives zeros and all ones.
    bp_test::TransactPair pair;
    // The client call blocks until it has a reply, so the hand-written server needs a thread of
    // its own.
    std::thread peer([&] {
        // The request is taken in whole before the answer starts.
        drop(tr_wait_eot(pair.server));
        // Code 0 on channel 0 and an empty channel 1 say there is no error; the reference count
        // and the length follow on channels 2 and 3, and the reply ends there.
        drop(tr_write_u32(pair.server, 0, 0));
        drop(tr_send_eoc(pair.server, 0));
        drop(tr_send_eoc(pair.server, 1));
        drop(tr_write_u32(pair.server, 2, 5));
        drop(tr_write_u64(pair.server, 3, 123));
        drop(tr_send_eot(pair.server));
        drop(tr_next(pair.server));
    });
    // The values start at 1, so the zeros expected below must have been written by the client
    // call.
    uint32_t refs = 0, values[4] = {1, 1, 1, 1};
    uint64_t length = 0, last = 0;
    uint8_t tag[16] = {0};
    EXPECT_EQ(text_of(bp_trans_query_blob_client(pair.client, tag, 16, &refs, &length, values, &last)), "");
    // Joined before the checks and before pair goes out of scope, since the thread still uses its
    // server end.
    peer.join();
    EXPECT_EQ(refs, 5u);
    EXPECT_EQ(length, 123u);
    for (uint32_t v : values) EXPECT_EQ(v, 0u);
    EXPECT_EQ(last, 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(Server, StoreParsedTagWithABadCountEndsTheConnection) {
    // One byte short of and one byte beyond the 4 bytes of a count.
    for (size_t width : {3u, 5u}) {
        SCOPED_TRACE(width);
        Conn conn(master_);
        ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
        std::string a = tag_of('a');
        drop(tr_write_string_eoc(conn.t, 0, "StoreParsedTag"));
        // The tag is valid and known, so the count is the only thing wrong with the request.
        drop(tr_write(conn.t, 1, a.data(), a.size()));
        // The literal has five bytes: width 3 sends three zeros, and width 5 sends a well-formed
        // big-endian 1 with one byte too many.
        drop(tr_write(conn.t, 2, "\0\0\0\1\0", width));
        drop(tr_write_string_eoc(conn.t, 3, "No"));
        ASSERT_EQ(tr_send_eot(conn.t), nullptr);
        ASSERT_EQ(tr_wait_eot(conn.t), nullptr);
        // Sending and waiting both succeed; the loss shows only when the reply's code is read and
        // is not there.
        std::string reply = text_of(bp_trans_receive_error(conn.t, 0, 1));
        EXPECT_EQ(reply, "10021: Malformed error code returned by server.\n-\nNetwork connection lost.");
        drop(tr_next(conn.t));
        EXPECT_EQ(conn.ping().substr(0, 6), "10021:");
        // Still the fixture's 2, for both widths: the count is refused before the store is asked
        // to add anything.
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
        // All cases use one connection; a request that slipped out would put the replies below out
        // of step.
        EXPECT_EQ(text_of(bp_trans_server_set_client(conn.t, c.master, c.vserver)), c.expected);
    }
    // Applied: the generic server's limit and the virtual server's, in lower case.
    EXPECT_EQ(text_of(bp_trans_server_set_client(conn.t, "maxclients=7", "MaxClients=UNLIMITED")), "");
    // Read from the shared server object through an atomic load, because the handler's thread
    // stored it.
    EXPECT_EQ(master_->max_clients.load(), 7u);
    bp_config_vserver_t *v = bp_config_find_vserver(config_, "default");
    EXPECT_EQ(v->max_clients_value, BP_CONFIG_UNLIMITED);
    char *got = nullptr;
    EXPECT_EQ(text_of(bp_trans_server_get_client(conn.t, &got, true)), "");
    EXPECT_STREQ(got, "");
    // The text belongs to the caller and is released with free.
    free(got);
    EXPECT_EQ(conn.ping(), "");
}

TEST_F(Server, TerminateAndStatus) {
    // Identifier 11, so neither 0 nor 999 below names this connection.
    Conn me(master_, "127.0.0.1", 11);
    ASSERT_EQ(me.reach(BP_CONNECTION_STATE_CONNECTED), "");
    EXPECT_EQ(text_of(bp_trans_terminate_client(me.t, 0)), "") << "nothing else to end";
    EXPECT_EQ(text_of(bp_trans_terminate_client(me.t, 999)), "8: Connection identifier [999] not found.");
    // An identifier of 4 bytes instead of 8.
    drop(tr_write_string_eoc(me.t, 0, "Terminate"));
    drop(tr_write_u32(me.t, 1, 5));
    ASSERT_EQ(tr_send_eot(me.t), nullptr);
    ASSERT_EQ(tr_wait_eot(me.t), nullptr);
    EXPECT_EQ(text_of(bp_trans_receive_error(me.t, 0, 1)), "8: Invalid argument length.");
    drop(tr_next(me.t));
    // Both refusals, the unknown identifier and the wrong length, leave the connection running.
    EXPECT_EQ(me.ping(), "");
}

TEST_F(Server, StatusIsLimitedToTheVirtualServer) {
    Conn me(master_, "127.0.0.1", 21);
    Conn same(master_, "127.0.0.1", 22);
    Conn other(master_, "127.0.0.1", 23);
    ASSERT_EQ(me.reach(BP_CONNECTION_STATE_CONNECTED), "");
    ASSERT_EQ(same.reach(BP_CONNECTION_STATE_CONNECTED), "");
    // These steps are done by hand because reach can only select "default"; the connection stops
    // after choosing "other".
    std::string v, addr;
    bp_server_features_t *f = nullptr;
    ASSERT_EQ(text_of(bp_trans_hello_client(other.t, nullptr, &v, &f, &addr)), "");
    bp_server_features_destroy(f);
    ASSERT_EQ(text_of(bp_trans_select_server_client(other.t, "127.0.0.1", "other")), "");
    // The array holds pointers. array_get gives the address of an element, hence the double
    // pointer below, and each set must be destroyed before the array that lists it.
    array *sets = array_create(sizeof(ml_observe *));
    EXPECT_EQ(text_of(bp_trans_status_client(me.t, sets)), "");
    EXPECT_EQ(array_get_length(sets), 2u) << "this connection and the other one of \"default\"";
    for (uint64_t i = 0; i < array_get_length(sets); ++i) {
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

TEST_F(Server, SetSettingsNeverTakesTheSettingsFilePath) {
    Conn conn(master_);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_OPEN), "");
    bp_settings_array_t *a = bp_settings_array_create();
    ASSERT_EQ(text_of(bp_settings_array_set_string(a, BP_SETTINGS_INI_FILE_PATH, "/etc/elsewhere")), "");
    // Refused even though this client shows the server's own address, so being on the same machine
    // does not make a request local in this sense.
    EXPECT_EQ(text_of(bp_trans_set_settings_client(conn.t, a)), "9: INIFilePath can only be changed locally.");
    bp_settings_array_destroy(a);
    // Empty means the refusal came before the store was asked to apply anything.
    EXPECT_EQ(store_.applied, "");
    // A fresh array without the path: the same connection can still change an ordinary setting,
    // and the store sees just that one name.
    a = bp_settings_array_create();
    bp_settings_array_set_integer(a, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 9000);
    EXPECT_EQ(text_of(bp_trans_set_settings_client(conn.t, a)), "");
    bp_settings_array_destroy(a);
    EXPECT_EQ(store_.applied, std::string(bp_settings_name_of(BP_SETTINGS_MEAN_BLOCKLET_LENGTH)) + ";");
    EXPECT_EQ(conn.ping(), "");
}

TEST(ServerTable, RowsAndNames) {
    // A row's id must equal its position, so that an id can serve as an index into the table; a
    // row put in the wrong place fails here.
    for (uint32_t i = 0; i < BP_SERVER_TRANSACTION_COUNT; ++i) EXPECT_EQ(bp_server_transactions[i].id, i);
    EXPECT_STREQ(bp_server_transaction_name(53), "Unknown");
    EXPECT_STREQ(bp_server_transaction_name(43), "BNP4 Target");
    EXPECT_EQ(bp_server_transaction_find("Reopen Logs"), 45u);
    // 0 is the answer for a name that does not match, and the comparison is exact, so lower case
    // is not found.
    EXPECT_EQ(bp_server_transaction_find("reopen logs"), 0u);
}

}  // namespace
