// DeleteBLOB and defrag: the handle operations on a remote session through
// the engine's server on loopback over a small pool, and on a local session
// over a copy of that pool, with the same results; the server half against
// a hostile client (raw peer) and the client half against a hostile server.
#include "blockpool/engine/bp_trans_delete.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/maint/bp_blob_trans_test_util.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_server_features.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"

namespace {

using blob_trans_test::data_of;
using blob_trans_test::Session;
using blob_trans_test::take;

// Tests reference deletion and defragmentation over a pool that the fixture fills before each test
// with BLOBs of 3, 1 and 2 references. Errors are turned into text, where empty text means
// success, and reference counts are read back through a query, so results compare as plain strings
// and numbers. The protocol tests play a script of raw channel writes at one half of a
// transaction, with binary values written as \xNN. Where both halves run in one process, the
// server side gets its own thread, which is joined before its results are read.
std::string escaped(const std::string &bytes) {
    std::string out;
    // Room for four characters and the zero that snprintf adds: byte 0x0a becomes the text \x0a,
    // so a newline byte inside a tag cannot split a script line.
    char b[5];
    // The loop variable is unsigned because a negative char would widen to an int such as
    // 0xffffff80 and no longer print as two digits.
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
    }
    return out;
}

// The last entry of a text made by take().
std::string last_entry(const std::string &text) {
    // Empty text, meaning success, comes back unchanged; size() - 2 would wrap around for it.
    if (text.size() < 2) return text;
    // Entries end in '|', so the search starts before the closing one. For "a|b|" it starts at
    // index 2, finds the bar at 1, and the one character from index 2 gives "b".
    size_t from = text.rfind('|', text.size() - 2);
    return from == std::string::npos ? text.substr(0, text.size() - 1) : text.substr(from + 1, text.size() - from - 2);
}

class DeleteTrans : public blob_trans_test::PoolServer {
protected:
    void SetUp() override {
        PoolServer::SetUp();
        // The two halves are registered here, ahead of start_server(), which the tests call
        // themselves.
        halves_ = {{BP_TRANSACTION_DELETE_BLOB, bp_trans_delete_blob_half},
                   {BP_TRANSACTION_DEFRAG, bp_trans_defrag_half}};
        // Three BLOBs: a of three references, b of one, c of two.
        fill([this](bp_session_handle_t *s) {
            // Storing gives a BLOB its first reference. The increments below bring a to 1 + 2 = 3
            // and c to 1 + 1 = 2, while b stays at 1; the counts expected by the tests rest on
            // these numbers.
            a_ = store(s, data_of(70000, 1));
            b_ = store(s, data_of(50000, 2));
            c_ = store(s, data_of(30000, 3));
            bp_statistics_operation_t o;
            bp_statistics_operation_init(&o);
            EXPECT_EQ(take(bp_handle_store_parsed_increment_references(s, log, a_.data(), a_.size(), 2, false, false,
                                                                       false, &o)),
                      "");
            EXPECT_EQ(take(bp_handle_store_parsed_increment_references(s, log, c_.data(), c_.size(), 1, false, false,
                                                                       false, &o)),
                      "");
        });
    }
    // References of a tag on a session; 0 when it is not there.
    uint32_t references(bp_session_handle_t *s, const std::string &tag) {
        bp_query_blob_result_t r;
        ml_error_stack *e = bp_handle_query_blob(s, log, tag.data(), tag.size(), &r);
        std::string text = take(e);
        // r is read only when the query succeeded; after an error its content is not used.
        return text.empty() ? r.references : 0;
    }
    // The request holds a pointer into tag and no copy, so the string must outlive the call that
    // uses the request. A temporary string passed here would leave it dangling.
    bp_delete_request_t request(const std::string &tag, uint32_t amount, bool wait = true) {
        return bp_delete_request_t{reinterpret_cast<const uint8_t *>(tag.data()), amount, 0, uint8_t(wait ? 1 : 0)};
    }
    std::string a_, b_, c_;
};

// One sequence of deletes and defragmentations, run on a remote session
// and on a local one over a copy of the pool: the same errors, statistics
// validity and references remain.
TEST_F(DeleteTrans, SameResultsLocalAndRemote) {
    // The copy is taken before the server starts and before either session deletes anything, so
    // both sides begin with the same references and neither sees the other's deletes.
    copy_pool();
    start_server();
    Session remote, local;
    open_remote(&remote);
    open_local(&local, copy_);
    ASSERT_NE(remote.session, nullptr);
    ASSERT_NE(local.session, nullptr);
    // It has the length of a real tag, so this step tests a failed lookup and not a wrong length.
    const std::string unknown(a_.size(), '\x5a');
    struct Step {
        const char *what;
        std::function<ml_error_stack *(bp_session_handle_t *, bp_statistics_operation_t *)> run;
    };
    // The steps build on each other: each runs on the references the earlier ones left, so
    // reordering them changes what they test.
    const std::vector<Step> steps = {
        {"one of three references of a",
         [this](bp_session_handle_t *s, bp_statistics_operation_t *o) {
             auto r = request(a_, 1);
             return bp_handle_delete_blob_references(s, log, &r, o);
         }},
        {"more references than c holds",
         [this](bp_session_handle_t *s, bp_statistics_operation_t *o) {
             auto r = request(c_, 5);
             return bp_handle_delete_blob_references(s, log, &r, o);
         }},
        {"a count of 0 through the references call deletes all of c",
         [this](bp_session_handle_t *s, bp_statistics_operation_t *o) {
             auto r = request(c_, 0);
             return bp_handle_delete_blob_references(s, log, &r, o);
         }},
        {"all of b",
         [this](bp_session_handle_t *s, bp_statistics_operation_t *o) {
             // The amount is 7 although b has a single reference; the call for all references is
             // still expected to leave b at 0.
             auto r = request(b_, 7);
             return bp_handle_delete_blob_all(s, log, &r, o);
         }},
        {"a tag not in the pool",
         [this, &unknown](bp_session_handle_t *s, bp_statistics_operation_t *o) {
             auto r = request(unknown, 1);
             return bp_handle_delete_blob_references(s, log, &r, o);
         }},
        {"defragment sub-tree 0",
         [this](bp_session_handle_t *s, bp_statistics_operation_t *) {
             return bp_handle_defrag(s, log, 0);
         }},
        {"defragment a sub-tree that does not exist",
         [this](bp_session_handle_t *s, bp_statistics_operation_t *) {
             return bp_handle_defrag(s, log, 99);
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        bp_statistics_operation_t on_remote, on_local;
        bp_statistics_operation_init(&on_remote);
        bp_statistics_operation_init(&on_local);
        int32_t remote_code = 0, local_code = 0;
        // The same step runs on both sessions, each with its own freshly initialised statistics,
        // so nothing carries over from the step before.
        std::string r = take(step.run(remote.session, &on_remote), &remote_code);
        std::string l = take(step.run(local.session, &on_local), &local_code);
        // The codes must be equal, but the texts need not be: the remote error may hold further
        // entries, so below only the last local entry is searched for in it.
        EXPECT_EQ(remote_code, local_code) << r << "\n" << l;
        // The remote error carries the local one's last line.
        EXPECT_NE(r.find(last_entry(l)), std::string::npos) << r << "\n" << l;
        // Statistics are compared only after success. The defrag steps ignore the statistics
        // argument, so for them both sides still hold the initial values.
        if (local_code == 0) {
            EXPECT_EQ(r, "");
            EXPECT_EQ(on_remote.valid, on_local.valid);
            EXPECT_EQ(on_remote.input_bytes, on_local.input_bytes);
        }
        // The counts are compared after failed steps too, which would show a refused delete that
        // changed one side only.
        for (const std::string *tag : {&a_, &b_, &c_})
            EXPECT_EQ(references(remote.session, *tag), references(local.session, *tag));
    }
    // Only the first step touches a, so 3 - 1 = 2 references remain.
    EXPECT_EQ(references(remote.session, a_), 2u);
    EXPECT_EQ(references(remote.session, b_), 0u);
    EXPECT_EQ(references(remote.session, c_), 0u);
}

// Hostile requests on a connection of the server: a malformed DeleteBLOB
// ends the connection without a reply, a defrag failure keeps it; the
// server goes on serving new connections.
TEST_F(DeleteTrans, HostileRequestsAgainstTheServer) {
    start_server();
    const std::string tag = escaped(a_), short_tag = escaped(a_.substr(1));
    // Builds a complete DeleteBLOB request: the name on channel 0, the tag on 1, the count on 2, a
    // fixed "No" on 3 and the wait word on 4. It then waits for the server's end and reads reply
    // channels 0 and 1.
    auto delete_script = [](const std::string &tag_bytes, const std::string &count, const char *wait) {
        return "write 0 DeleteBLOB\neoc 0\nwrite 1 " + tag_bytes + "\neoc 1\nwrite 2 " + count +
               "\neoc 2\nwrite 3 No\neoc 3\nwrite 4 " + wait + "\neoc 4\neot\nwait-eot\nread 0\nread 1\nnext\n";
    };
    struct Case {
        const char *what;
        std::string script;
        bool kept;  // the connection answers a Ping afterwards
    };
    // The counts of 3 and 5 bytes lie on either side of the 4 bytes of a u32. Sub-tree 0x63 is 99
    // and well formed, so that case gets an error reply instead of losing the connection.
    const Case cases[] = {
        {"a 3-byte count", delete_script(tag, "\\x00\\x00\\x01", "Yes"), false},
        {"a 5-byte count", delete_script(tag, "\\x00\\x00\\x00\\x00\\x01", "Yes"), false},
        {"a tag one byte short", delete_script(short_tag, "\\x00\\x00\\x00\\x01", "Yes"), false},
        {"no tag", delete_script("", "\\x00\\x00\\x00\\x01", "Yes"), false},
        {"a sub-tree number of 2 bytes", "write 0 defrag\neoc 0\nwrite 1 \\x00\\x01\neot\nwait-eot\nnext\n", false},
        {"a sub-tree that does not exist",
         "write 0 defrag\neoc 0\nwrite 1 \\x00\\x00\\x00\\x63\neoc 1\neot\nwait-eot\nread 0\nnext\n", true},
        {"an unknown tag, not waiting", delete_script(escaped(std::string(a_.size(), '\x01')), "\\x00\\x00\\x00\\x01", "No"),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own connection, because several of them are expected to end it.
        bp_server_test::Conn conn(running_.master());
        ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
        bp_raw_peer_result r;
        // The script's own error is taken but not checked: when the server drops the connection
        // the script cannot finish, and the Ping below decides the case.
        take(bp_raw_peer_run(conn.t, c.script, &r));
        EXPECT_EQ(conn.ping() == "", c.kept);
        if (std::string(c.what) == "a sub-tree that does not exist") {
            // A read is recorded as channel number, colon and bytes. The code therefore starts at
            // 6: two characters of prefix and four bytes of record length.
            ASSERT_EQ(r.reads.size(), 1u);
            // u32 record length, u32 code 8, u32 text length, the text.
            EXPECT_EQ(r.reads[0].substr(6, 4), std::string("\0\0\0\x08", 4));
            EXPECT_NE(r.reads[0].find("BLOB sub-tree 0x00000063 does not exist."), std::string::npos);
        }
        if (std::string(c.what) == "an unknown tag, not waiting") {
            // The delete script reads two channels. The first holds the code, here 5, as four
            // big-endian bytes after "0:".
            ASSERT_EQ(r.reads.size(), 2u);
            EXPECT_EQ(r.reads[0], std::string("0:\0\0\0\x05", 6));
        }
    }
    // Nothing of the above changed a; a new session still works.
    Session remote;
    open_remote(&remote);
    // All three references from SetUp must still be there, although several scripts named a's tag
    // or a part of it.
    EXPECT_EQ(references(remote.session, a_), 3u);
}

// The server half on a local session: wait-for-lock is cleared only by
// exactly "No"; with "no" the delete waits for the lock and then deletes.
TEST_F(DeleteTrans, OnlyNoMeansDoNotWait) {
    Session s;
    open_local(&s, pool_);
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(bp_session_handle_get_blockpool(s.session));
    auto run = [&](const char *wait, bool unlock_later) {
        // The test itself holds the delete lock on a, so the server half runs into it in every
        // call of run.
        EXPECT_EQ(take(bp_blob_tree_lock_tag(tree, reinterpret_cast<const uint8_t *>(a_.data()), BP_BLOB_LOCK_DELETE)),
                  "");
        bp_test::TransactPair p;
        int result = -1;
        bp::LocalMaintenance m(bp_session_handle_get_local(s.session));
        // The server half needs its own thread: in the waiting case it blocks on the lock that
        // this thread releases further down.
        std::thread server([&] { result = bp_trans_delete_blob_server(p.server, log, &m, nullptr); });
        const std::string script = "write 0 DeleteBLOB\neoc 0\nwrite 1 " + escaped(a_) +
                                   "\neoc 1\nwrite 2 \\x00\\x00\\x00\\x01\neoc 2\nwrite 3 No\neoc 3\nwrite 4 " + wait +
                                   "\neoc 4\neot\n";
        bp_raw_peer_result r;
        EXPECT_EQ(take(bp_raw_peer_run(p.client, script, &r)), "");
        // Not waiting: the reply comes while the lock is held. Waiting: the
        // reply comes only once it is released.
        if (unlock_later) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!unlock_later) {
            // This wait comes before the unlock on purpose. If the server half waited for the lock
            // here, its end would not arrive and the test would hang.
            EXPECT_EQ(take(tr_wait_eot(p.client)), "");
        }
        bp_blob_tree_unlock_tag(tree, reinterpret_cast<const uint8_t *>(a_.data()), BP_BLOB_LOCK_DELETE);
        if (unlock_later) {
            EXPECT_EQ(take(tr_wait_eot(p.client)), "");
        }
        // The code comes from channel 0 and the text from channel 1. The result is joined as "code
        // text", or just "0" on success.
        ml_error_stack *reply = bp_trans_receive_error(p.client, 0, 1);
        std::string text = reply != nullptr ? ml_error_stack_text(reply, 1) : "";
        int32_t code = ml_error_stack_code_or_zero(reply);
        take(reply);
        server.join();
        EXPECT_EQ(result, 0);
        return std::to_string(code) + (text.empty() ? "" : " ") + text;
    };
    // The refused delete leaves all 3 references; the two waiting ones below remove one each,
    // which gives the 1 checked at the end.
    const std::string busy = run("No", false);
    EXPECT_EQ(busy.rfind("10019 ", 0), 0u) << busy;
    EXPECT_NE(busy.find("BLOB is in use by another operation."), std::string::npos) << busy;
    EXPECT_EQ(run("no", true), "0");
    EXPECT_EQ(run("Yes", true), "0");
    EXPECT_EQ(references(s.session, a_), 1u);
}

// The client halves against a hostile or older server (raw peer): the
// statistics only from a server with feature 16 and 24 bytes or more;
// malformed replies end in 10021.
TEST_F(DeleteTrans, ClientHalvesAgainstARawServer) {
    bp_server_features_t *with = bp_server_features_create(log, 0, "BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS");
    bp_server_features_t *without = bp_server_features_create(log, 0, "BP_SERVER_FEATURES_BNP4");
    const std::string ok = "write 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\n";
    // Three big-endian u64 values, 7, 5 and 3, make up the 24 bytes. The first is the one checked
    // as input_bytes below.
    const std::string stats24 = "write 2 " + escaped(std::string("\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\x03", 24)) + "\n";
    struct Case {
        const char *what;
        const bp_server_features_t *features;
        std::string reply;
        std::string error;  // prefix
        bool valid;
    };
    const Case cases[] = {
        {"statistics from a server with feature 16", with, ok + stats24, "", true},
        {"no statistics without feature 16", without, ok + stats24, "", false},
        {"23 bytes of statistics", with, ok + "write 2 " + std::string(23, 'x') + "\n", "", false},
        {"a reply error", with, "write 0 \\x00\\x00\\x00\\x05\neoc 0\nwrite 1 BLOB is not here.\neoc 1\n",
         "5: BLOB is not here.", false},
        {"a code of 3 bytes", with, "write 0 \\x00\\x00\\x00\neoc 0\n", "10021: Malformed error code", false},
        {"a code without text", with, "write 0 \\x00\\x00\\x00\\x08\neoc 0\n", "10021: Malformed error stack", false},
    };
    std::string tag(20, '\x11');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bp_test::TransactPair p;
        bp_raw_peer_result r;
        std::thread server([&] {
            // The peer reads the five request channels before it replies, so r.reads shows exactly
            // what the client sent even when the reply is malformed.
            take(bp_raw_peer_run(p.server, "wait-eot\nread 0\nread 1\nread 2\nread 3\nread 4\n" + c.reply + "eot\n",
                                 &r));
        });
        bp_statistics_operation_t o;
        // The amount is 0, the third field is 1 and the wait field is 0; the checks below expect
        // these as four zero bytes, "Yes" and "No" on channels 2, 3 and 4.
        auto request = bp_delete_request_t{reinterpret_cast<const uint8_t *>(tag.data()), 0, 1, 0};
        std::string e = bp_test::text_of(bp_trans_delete_blob_exchange(p.client, c.features, false, &request, tag.size(), &o));
        server.join();
        EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
        EXPECT_EQ(o.valid != 0, c.valid);
        if (c.valid) {
            EXPECT_EQ(o.input_bytes, 7u);
        }
        ASSERT_EQ(r.reads.size(), 5u);
        EXPECT_EQ(r.reads[0], "0:DeleteBLOB");
        EXPECT_EQ(r.reads[1], "1:" + tag);
        // 0 references through the references call are sent as 0.
        EXPECT_EQ(r.reads[2], std::string("2:\0\0\0\0", 6));
        EXPECT_EQ(r.reads[3], "3:Yes");
        EXPECT_EQ(r.reads[4], "4:No");
    }
    // defrag: the error record of channel 0 is the result.
    const std::pair<std::string, std::string> records[] = {
        {"write 0 \\x00\\x00\\x00\\x04\\x00\\x00\\x00\\x00\n", ""},
        {"write 0 \\x00\\x00\\x00\\x0c\\x00\\x00\\x00\\x08\\x00\\x00\\x00\\x04gone\n", "8: gone"},
        {"write 0 \\x00\\x00\n", "10022: Malformed error record"},
        {"write 0 \\x00\\x00\\x00\\x40\\x00\\x00\\x00\\x08\\x00\\x00\\x00\\x04gone\n", "10022: Malformed error record"},
        {"close\n", "10021: "},
    };
    // A good record is a u32 length, then the code, and for an error a text length and the text: 4
    // + 4 + 4 = 12 for "gone". One bad record stops after 2 bytes, and the other claims 0x40 = 64
    // bytes where 12 follow.
    for (const auto &record : records) {
        const std::string &reply = record.first, &expected = record.second;
        SCOPED_TRACE(reply);
        bp_test::TransactPair p;
        bp_raw_peer_result r;
        std::thread server([&] {
            take(bp_raw_peer_run(p.server, "wait-eot\nread 0\nread 1\n" + reply + "eot\n", &r));
            // After a "close" script the pipe is closed from this side, so the client meets a lost
            // connection instead of a reply.
            if (r.closed) cs_pipe_close(p.b);
        });
        // Four different bytes make the byte order visible: 0x01020304 must arrive as 01 02 03 04.
        std::string e = bp_test::text_of(bp_trans_defrag_client(p.client, 0x01020304));
        server.join();
        EXPECT_EQ(e.substr(0, expected.size()), expected) << e;
        // An empty prefix matches any text, so success needs this separate comparison.
        if (expected.empty()) {
            EXPECT_EQ(e, "");
        }
        ASSERT_EQ(r.reads.size(), 2u);
        EXPECT_EQ(r.reads[0], "0:defrag");
        EXPECT_EQ(r.reads[1], "1:\x01\x02\x03\x04");
    }
    // The feature sets are shared by all the cases above and are destroyed only after the last
    // exchange.
    bp_server_features_destroy(with);
    bp_server_features_destroy(without);
}

}  // namespace
