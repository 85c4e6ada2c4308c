// Report transactions against the Blockpool server over a small pool on
// disk: reports and the BLOBs report remote and local over copies of one
// pool, the BLOBReport batches at their boundary, the connections report
// and its local-only rule; hostile replies from a raw server and hostile
// requests from a raw client.
#include "blockpool/engine/bp_trans_report.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/maint/bp_trans_report_test_util.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/network/transact.h"
#include "common/runtime/test_tmp.h"

namespace {

using bp_admin_test::take;
using maint_trans_test::Captured;

// Fills the server's table of halves, which is indexed by transaction id. It sets just the five
// entries these tests reach and leaves the rest of the table as it was given.
void install(bp_server_halves_t *h) {
    h->by_id[BP_TRANSACTION_BLOB_REPORT] = bp_trans_blob_report_half;
    h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half;
    h->by_id[BP_TRANSACTION_REPORT_SET] = bp_trans_report_set_half;
    h->by_id[BP_TRANSACTION_CONNECTIONS_REPORT] = bp_trans_connections_report_half;
    h->by_id[BP_TRANSACTION_DUMP] = bp_trans_dump_half;
}

// Blank lines inside the text are kept as empty strings, so a fixed index into the result counts
// them. A newline at the very end adds no extra empty line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The rows of a BLOBs report: the lines between the third and the last rule.
std::vector<std::string> rows_of(const std::string &text) {
    std::vector<std::string> lines = lines_of(text), rows;
    int rules = 0;
    for (const std::string &l : lines) {
        // A rule is a line made of '=' alone. The empty check is needed because find_first_not_of
        // also gives npos for an empty line, which would otherwise count as a rule and shift the
        // rows.
        if (!l.empty() && l.find_first_not_of('=') == std::string::npos) {
            ++rules;
            continue;
        }
        // The third rule opens the rows and a fourth makes the count 4, so a footer after it is
        // dropped. A text with fewer than three rules gives no rows.
        if (rules == 3) rows.push_back(l);
    }
    return rows;
}

class Reports : public maint_trans_test::PoolServer {
protected:
    // n distinct tags (in the pool's order: big-endian n first).
    void fill_distinct(uint32_t n, std::vector<std::vector<uint8_t>> extra = {}) {
        // Counting starts at 1, so tag_of(k) ends up as row k of the report, and extra tags are
        // stored after the distinct ones.
        std::vector<std::vector<uint8_t>> tags;
        for (uint32_t i = 1; i <= n; ++i) tags.push_back(tag_of(i));
        tags.insert(tags.end(), extra.begin(), extra.end());
        fill(tags);
    }
    // A pool of exactly one batch of distinct tags: made once per run and
    // copied, since a thousand stores take a while.
    void fill_one_batch() {
        // Static, so the path outlives the fixture object, which gtest makes anew for every test.
        // While it is empty, no copy has been made yet in this run.
        static std::string made;
        if (made.empty()) {
            fill_distinct(BP_BLOB_REPORT_BATCH);
            const std::string batch_dir = test_tmp::make_dir_removed_at_exit("bpbatch");
            ASSERT_FALSE(batch_dir.empty());
            made = batch_dir + "/pool/";
            // The destination does not exist yet, so cp makes it the pool itself. The first caller
            // goes on with the pool it has just filled and needs no copy back.
            ASSERT_EQ(system(("cp -a '" + pool_dir + "' '" + made + "'").c_str()), 0);
            return;
        }
        // The old pool directory has to go first: cp -a onto an existing directory would put the
        // copy inside it instead of replacing it. This swaps files on disk, so call it before
        // start().
        ASSERT_EQ(system(("rm -rf '" + pool_dir + "' && cp -a '" + made + "' '" + pool_dir + "'").c_str()), 0);
    }
    uint32_t blob_report_batches() const { return batches_.load(); }
    void start() {
        // Installs the halves together with a hook that counts BLOBReport transactions by id. The
        // lambda captures nothing and reaches the counter through its context pointer, which
        // points into this fixture, so the fixture has to outlive the server's use of it.
        start_server([this](bp_server_halves_t *h) {
            install(h);
            h->before_half = [](void *context, uint32_t id) {
                if (id == BP_TRANSACTION_BLOB_REPORT) ++*static_cast<std::atomic<uint32_t> *>(context);
            };
            h->before_half_context = &batches_;
        });
    }
    // Atomic so that the hook can count on another thread than the one where the test reads. It
    // starts at 0 for every test, as the fixture object is new.
    std::atomic<uint32_t> batches_{0};
};

TEST_F(Reports, EveryTypeRemoteMatchesTheLocalCopy) {
    fill_distinct(5);
    // The copy is taken after the fill and before the server starts, so both handles see the same
    // BLOBs in separate directories.
    bp_session_handle_t *l = local_copy();
    start();
    bp_session_handle_t *r = remote();
    for (uint32_t type : {BP_REPORT_FULL, BP_REPORT_SUMMARY, BP_REPORT_QUICK, BP_REPORT_INDEX, BP_REPORT_SETTINGS,
                          BP_REPORT_STATS}) {
        SCOPED_TRACE(type);
        // New reports for every type, so values left by an earlier type cannot make a later
        // comparison pass.
        bp_report_t *remote_report = bp_report_create(), *local_report = bp_report_create();
        ASSERT_EQ(take(bp_handle_report(r, log, type, remote_report)), "");
        ASSERT_EQ(take(bp_handle_report(l, log, type, local_report)), "");
        // The settings and the tag width travel whole; the BLOB count
        // (field 112 holds the tree's first u64 after its sums) and the
        // report fields of the distributions agree between the copies.
        EXPECT_EQ(bp_report_get_setting_integer(remote_report, BP_SETTINGS_BLOB_TAG),
                  bp_report_get_setting_integer(local_report, BP_SETTINGS_BLOB_TAG));
        for (uint32_t f = 27; f <= 48; ++f) EXPECT_EQ(remote_report->fields[f], local_report->fields[f]) << f;
        EXPECT_EQ(remote_report->creation_time, local_report->creation_time);
        // The start time tells the two paths apart: a remote report carries the server's, while a
        // local one has no server and keeps 0.
        EXPECT_NE(remote_report->server_start_time, 0u);
        EXPECT_EQ(local_report->server_start_time, 0u);
        if (type != BP_REPORT_STATS) {
            // The remote text is the path of the served pool, not that of the local copy, so it is
            // compared with pool_dir and not with the local report.
            EXPECT_EQ(std::string(bp_report_get_text(remote_report)), pool_dir);
        }
        bp_report_destroy(remote_report);
        bp_report_destroy(local_report);
    }
}

// Sends the request by hand, the name on channel 0 and the type on channel 1, then checks the
// sizes waiting on the reply's channels without going through the client half.
TEST_F(Reports, ReportSetCarriesTheTextWithItsLength) {
    fill_distinct(1);
    start();
    bp_server_test::Conn conn(master);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    ASSERT_EQ(take(tr_write_string_eoc(conn.t, 0, "ReportSet")), "");
    ASSERT_EQ(take(tr_write_string_eoc(conn.t, 1, "Sum")), "");
    ASSERT_EQ(take(tr_send_eot(conn.t)), "");
    ASSERT_EQ(take(tr_wait_eot(conn.t)), "");
    // The error reply on channels 0 and 1 is read first; no error there means that the report's
    // own channels can be looked at.
    EXPECT_EQ(take(bp_trans_receive_error(conn.t, 0, 1)), "");
    uint32_t one = 0, length = 0;
    ASSERT_EQ(take(tr_read_u32(conn.t, 2, &one)), "");
    ASSERT_EQ(take(tr_read_u32(conn.t, 3, &length)), "");
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(length, pool_dir.size());
    // The bytes waiting equal both the announced length and the size of the path, so the text
    // travels without a terminating zero.
    EXPECT_EQ(tr_available(conn.t, 4), length);
    EXPECT_EQ(tr_available(conn.t, 9), 16u);
    // Four bytes and then eight for every field; the states on channel 8 are laid out to the same
    // sum.
    EXPECT_EQ(tr_available(conn.t, 5), 4u + 8 * BP_REPORT_FIELD_COUNT);
    EXPECT_EQ(tr_available(conn.t, 8), 4u + 8 * BP_REPORT_STATE_COUNT);
    // Moves on although channels 4, 5, 8 and 9 were measured and never read. The ping then shows
    // that the leftovers do not disturb the next transaction.
    ASSERT_EQ(take(tr_next(conn.t)), "");
    EXPECT_EQ(conn.ping(), "");
}

// All cases share one connection, so a request that left the stream out of step would also break
// the ping and the cases after it.
TEST_F(Reports, BadRequestsAreAnsweredAndTheServerGoesOn) {
    fill_distinct(3);
    start();
    bp_server_test::Conn conn(master);
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    struct Case {
        const char *name;
        std::vector<std::pair<uint16_t, std::string>> channels;
        const char *reply;
    };
    const std::string eight(8, 'x');
    // A reply is the error code, then optionally a space and a text to look for; a bare "0" means
    // success. "Summary" is refused here, while the short name "Sum" is accepted in the ReportSet
    // test above.
    const Case cases[] = {
        {"Report", {{1, "Summary"}}, "7 The server received an unknown report type. Try upgrading the server."},
        {"Report", {{1, std::string(300, 'S')}}, "7 The server received an unknown report type. Try upgrading the server."},
        {"ReportSet", {}, "7 The server received an unknown report type. Try upgrading the server."},
        // An 8-byte start tag on a pool of 20-byte tags.
        {"BLOBReport", {{1, eight}}, "10018 The specified tag was an incorrect length. Expected 20 characters."},
        {"BLOBReport", {{1, std::string(100, 'x')}, {2, "\x01"}},
         "10018 The specified tag was an incorrect length. Expected 20 characters."},
        // A start tag that is not in the pool, with a skip count of a
        // wrong size: the listing goes on from the next tag.
        {"BLOBReport", {{1, std::string(20, '\0')}, {2, "abc"}}, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(take(tr_write_string_eoc(conn.t, 0, c.name)), "");
        // Written by pointer and size, so a tag of twenty zero bytes goes out whole. No end of
        // channel is sent; the end of transmission below closes the request.
        for (const auto &[channel, bytes] : c.channels) ASSERT_EQ(take(tr_write(conn.t, channel, bytes.data(), bytes.size())), "");
        ASSERT_EQ(take(tr_send_eot(conn.t)), "");
        ASSERT_EQ(take(tr_wait_eot(conn.t)), "");
        ml_error_stack *r = bp_trans_receive_error(conn.t, 0, 1);
        // Code and text are copied out of the stack before it is handed to take. A null stack
        // gives code 0, so a success reads "0" with no text after it.
        std::string reply = std::to_string(ml_error_stack_code_or_zero(r));
        if (r != nullptr) reply += std::string(" ") + ml_error_stack_text(r, 1);
        take(r);
        // The reply's code, then its text lines (newest first).
        EXPECT_EQ(reply.substr(0, reply.find(' ')), std::string(c.reply).substr(0, std::string(c.reply).find(' ')))
            << reply;
        const char *text = strchr(c.reply, ' ');
        if (text != nullptr) {
            EXPECT_NE(reply.find(text + 1), std::string::npos) << reply;
        }
        if (std::string(c.reply) == "0") {
            uint32_t rows = 0;
            ASSERT_EQ(take(tr_read_u32(conn.t, 3, &rows)), "");
            // A start tag of zeros sorts before tags 1 to 3, so all three rows come back. The
            // malformed skip count has not removed any of them.
            EXPECT_EQ(rows, 3u);
        }
        ASSERT_EQ(take(tr_next(conn.t)), "");
        EXPECT_EQ(conn.ping(), "");
    }
}

// A full batch cannot tell the client whether more rows follow, so it has to ask again. With
// exactly 1000 BLOBs the first reply has 1000 rows and the second none, which makes two
// transactions.
TEST_F(Reports, ExactlyOneBatchOfBlobsNeedsASecondEmptyBatch) {
    fill_one_batch();
    start();
    bp_session_handle_t *r = remote();
    Captured out;
    ASSERT_EQ(take(bp_trans_blob_report_listing(transaction_of(r), 20, "", out.stream())), "");
    EXPECT_EQ(rows_of(out.text()).size(), BP_BLOB_REPORT_BATCH);
    EXPECT_EQ(blob_report_batches(), 2u);
}

TEST_F(Reports, ATagAcrossABatchBoundaryIsListedOnceLikeTheLocalReport) {
    // Two more instances of the last tag of a full batch: its three
    // instances are rows 1000 to 1002.
    const std::vector<uint8_t> three = tag_of(BP_BLOB_REPORT_BATCH);
    fill_one_batch();
    // The first batch now ends on the first of the three instances. The client asks again from
    // that tag, skipping the one row already printed, and gets the other two. Those 2 rows are
    // fewer than a full batch, so the listing stops after two transactions.
    fill({three, three}, 1);
    bp_session_handle_t *l = local_copy();
    start();
    bp_session_handle_t *r = remote();
    Captured listed, dumped, local_text;
    ASSERT_EQ(take(bp_trans_blob_report_listing(transaction_of(r), 20, "", listed.stream())), "");
    // Read before the handle calls below, so it counts the batches of the direct listing alone.
    EXPECT_EQ(blob_report_batches(), 2u);
    // The handle's remote branch (the server offers the dump of the BLOBs
    // report) and the local one on the copy.
    ASSERT_EQ(take(bp_handle_blob_report(r, dumped.stream(), "", log)), "");
    ASSERT_EQ(take(bp_handle_blob_report(l, local_text.stream(), "", log)), "");
    const std::vector<std::string> rows = rows_of(local_text.text());
    ASSERT_EQ(rows.size(), 1002u);
    // Index 999 is row 1000, and 1000 is 3E8 in hex, hence the first eight digits of the tag.
    EXPECT_EQ(rows[999].substr(0, 8), "000003E8");
    EXPECT_EQ(rows[1001].substr(0, 8), "000003E8");
    EXPECT_EQ(rows_of(listed.text()), rows);
    EXPECT_EQ(rows_of(dumped.text()), rows);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string &s) { return s.find("000003E8") == 0; }), 3);
    // Both headers name the pool and end in the same column header.
    const std::vector<std::string> remote_lines = lines_of(listed.text()), local_lines = lines_of(local_text.text());
    // The indexes count blank lines too. The pool's name is checked on the remote side against
    // pool_dir; between the two texts just the column header is compared, since the local handle
    // works on a copy in another place.
    EXPECT_EQ(remote_lines[9], "BLOB Statistics for " + pool_dir);
    EXPECT_EQ(remote_lines[11], local_lines[11]);

    // One tag: its instances only, remote and local alike.
    Captured one_remote, one_local;
    // The 20-byte tag prints as 40 hex digits. The handle takes this text form, while the listing
    // call takes the raw bytes.
    const std::string hex = rows[999].substr(0, 40);
    ASSERT_EQ(take(bp_trans_blob_report_listing(transaction_of(r), 20, std::string(three.begin(), three.end()),
                                                one_remote.stream())),
              "");
    ASSERT_EQ(take(bp_handle_blob_report(l, one_local.stream(), hex.c_str(), log)), "");
    EXPECT_EQ(rows_of(one_remote.text()).size(), 3u);
    EXPECT_EQ(rows_of(one_remote.text()), rows_of(one_local.text()));
}

TEST_F(Reports, LocalTagTextIsChecked) {
    fill_distinct(1);
    bp_session_handle_t *l = local_copy();
    struct Case {
        std::string text;
        const char *error;
    };
    // With 20-byte tags the text needs 40 digits. 39 digits cannot form whole bytes, 38 are valid
    // hex but give 19 bytes, and "XYZ0" has an even length but is not hex.
    const Case cases[] = {
        {std::string(39, 'A'), "Invalid BLOB tag: [" },
        {std::string(38, 'A'), "BLOB tag sizes do not match."},
        {"XYZ0", "Invalid BLOB tag: [XYZ0] -> "},
    };
    for (const Case &c : cases) {
        Captured out;
        int32_t code = 0;
        // Compared as a prefix, as the message goes on after the part given in the table. The code
        // starts at 0, so the -1 below must have come from the error.
        EXPECT_EQ(take(bp_handle_blob_report(l, out.stream(), c.text.c_str(), log), &code).substr(0, strlen(c.error)),
                  c.error);
        EXPECT_EQ(code, -1);
    }
}

TEST_F(Reports, ConnectionsReportIsLocalOnly) {
    fill_distinct(1);
    bp_session_handle_t *l = local_copy();
    start();
    bp_session_handle_t *r = remote();
    Captured xml;
    ASSERT_EQ(take(bp_handle_connections_report(r, xml.stream())), "");
    const std::string text = xml.text();
    // A result of 0 means that the text begins with this. The prefix stops before the time's
    // value, which changes from run to run.
    EXPECT_EQ(text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BFSTConnectionsReport version=\"2\" time=\""), 0u);
    // The count of 1 is the session that asks: no other client is connected at this point.
    EXPECT_NE(text.find("<Connection>\n\t<Id>default</Id>\n\t<Name>d</Name>\n\t<Count>1</Count>\n</Connection>\n"),
              std::string::npos)
        << text;
    // 24 is the length of the closing tag, so nothing may follow it, not even a newline.
    EXPECT_EQ(text.substr(text.size() - 24), "</BFSTConnectionsReport>");

    int32_t code = 0;
    Captured none;
    EXPECT_EQ(take(bp_handle_connections_report(l, none.stream()), &code),
              "Connections report should be run for BFST server. There is no server in local mode.|");
    EXPECT_EQ(code, 50008);

    // Connects from another loopback address. The server still accepts the session; it is the
    // transaction itself that is refused, with the address in its message.
    bp_server_test::Conn far(master, "127.0.0.2");
    ASSERT_EQ(far.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    EXPECT_EQ(far.bare("ConnectionsReport"), "10024 Transaction Connections Report from 127.0.0.2 is not allowed.\n");
    EXPECT_EQ(far.ping().substr(0, 6), "10021:") << "the connection ends";
    // The refusal ends just the connection that asked. The earlier session from the usual address
    // still answers a ping.
    EXPECT_EQ(bp_trans_ping_client(transaction_of(r)), nullptr) << "the server goes on";
}

// ---------------------------------------------------------------------------
// Client halves against a raw server

class HostileServer : public test_capture::BankTest {
protected:
    // Runs the client half against a raw server playing script; the
    // half's error text.
    std::string against(const std::string &script, const std::function<ml_error_stack *(transact_t *)> &half) {
        // The script waits for the client's end of transmission while the half waits for the
        // reply, so the two sides have to run on separate threads.
        bp_test::TransactPair p;
        tr_set_channel_count(p.server, 32);
        tr_set_channel_count(p.client, 32);
        bp_raw_peer_result r;
        std::thread server([&] {
            take(bp_raw_peer_run(p.server, script, &r));
            if (r.closed) cs_pipe_close(p.b);
        });
        std::string e = take(half(p.client));
        // The thread uses the pair, the script and the result by reference, so it must finish
        // before this function returns and they go away.
        server.join();
        return e;
    }
};

// Gives the bytes as script escapes, highest byte first, not as raw bytes: 1000 becomes
// \x00\x00\x03\xE8.
std::string u32(uint32_t v) {
    char b[32];
    snprintf(b, sizeof b, "\\x%02X\\x%02X\\x%02X\\x%02X", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    return b;
}

// A BLOBReport row of tag width t (field T given separately).
std::string row(uint32_t t_field, uint32_t t) {
    std::string r = u32(t_field);
    // A row is 73 bytes plus the tag. For t = 20 that is 93: the 4-byte T field and 89 filler
    // bytes. Passing T apart from t lets a case announce a width that differs from what it sends.
    for (uint32_t i = 4; i < 73 + t; ++i) r += "\\x01";
    return r;
}

TEST_F(HostileServer, BlobReportRepliesAreCheckedBeforeUse) {
    // The opening shared by all cases: code 0 with both error channels ended, then the pool's root
    // on channel 4. Each body adds the row count on channel 3 and the rows on channel 2.
    const std::string ok = "wait-eot\nwrite 0 " + u32(0) + "\neoc 0\neoc 1\nwrite 4 /pool/\n";
    struct Case {
        const char *what;
        std::string body;
        const char *error;
    };
    // In the case with T of 33, thirteen zero bytes are added to the 93 sent, which makes the 106
    // that such a row would take. The reply is therefore not short, and the refusal rests on T
    // itself.
    const Case cases[] = {
        {"two rows", "write 3 " + u32(2) + "\nwrite 2 " + row(20, 20) + row(20, 20) + "\n", ""},
        {"short channel 2", "write 3 " + u32(2) + "\nwrite 2 " + row(20, 20) + "\n",
         "Malformed BLOB report returned by server.|Network connection lost.|"},
        {"a T of 33", "write 3 " + u32(1) + "\nwrite 2 " + row(33, 20) + "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\n",
         "Malformed BLOB report returned by server.|Network connection lost.|"},
        {"a huge count", "write 3 " + u32(0xFFFFFFFF) + "\nwrite 2 " + row(20, 20) + "\n",
         "Malformed BLOB report returned by server.|Network connection lost.|"},
        {"no count", "", "Malformed BLOB report returned by server.|Network connection lost.|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bp_blob_report_batch_t batch;
        // A marker value. The script sends the root in every case, so finding the marker
        // afterwards shows that the batch is not filled before the rest of the reply has been
        // checked.
        batch.root = "untouched";
        const std::string e = against(ok + c.body + "eot\nwait-eot\nnext\n", [&](transact_t *t) {
            return bp_trans_blob_report_client(t, 20, "", 0, &batch);
        });
        EXPECT_EQ(e, c.error);
        EXPECT_EQ(batch.root, *c.error == '\0' ? "/pool/" : "untouched") << "a refused reply is dropped";
        if (*c.error == '\0') {
            EXPECT_EQ(batch.rows.size(), 2u);
        }
    }
}

TEST_F(HostileServer, ReportRepliesAreCheckedBeforeUse) {
    const std::string ok = "wait-eot\nwrite 0 " + u32(0) + "\neoc 0\neoc 1\n";
    struct Case {
        const char *what;
        std::string body;
        const char *error;
    };
    // The values follow the count on channel 3, eight bytes apiece. A count of 2 would need 16
    // bytes, but the last case sends a single one.
    const Case cases[] = {
        {"nothing on 4, 6 and 7", "write 2 text\nwrite 3 " + u32(0) + "\n",
         "The client and server report transactions are incompatible. Try upgrading the server.|"},
        {"a count beyond the fields", "write 3 " + u32(1000) + "\nwrite 4 " + u32(0) + "\nwrite 6 " + u32(0) + "\n",
         "Error retrieving report values.|Network connection lost.|"},
        {"values missing", "write 3 " + u32(2) + "\\x00\nwrite 4 " + u32(0) + "\nwrite 6 " + u32(0) + "\n",
         "Error retrieving report values.|Network connection lost.|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bp_report_t *report = bp_report_create();
        // A marker in a field that the half could overwrite; it must survive every refusal,
        // including those where a count had already been read.
        report->fields[5] = 55;
        const std::string e = against(ok + c.body + "eot\nwait-eot\nnext\n", [&](transact_t *t) {
            return bp_trans_report_client(t, BP_REPORT_SUMMARY, report);
        });
        EXPECT_EQ(e, c.error);
        EXPECT_EQ(report->fields[5], 55u) << "the report keeps its contents";
        bp_report_destroy(report);
    }
}

TEST_F(HostileServer, ConnectionsRepliesAreCheckedBeforeUse) {
    const std::string ok = "wait-eot\nwrite 0 " + u32(0) + "\neoc 0\neoc 1\nwrite 2 " + u32(7) + "\n";
    struct Case {
        const char *what;
        std::string body;
        const char *error;
    };
    // The time comes on channel 2 and the number of records on 3. Channels 6 and 4 hold the id and
    // the name, each after its length, and channel 5 holds a 4-byte count per record. The second
    // case announces 0x10000000 records with just 4 bytes waiting there.
    const Case cases[] = {
        {"one record", "write 3 " + u32(1) + "\nwrite 6 " + u32(2) + "id\nwrite 4 " + u32(1) + "n\nwrite 5 " + u32(3) + "\n",
         ""},
        {"a count beyond channel 5", "write 3 " + u32(0x10000000) + "\nwrite 5 " + u32(3) + "\n",
         "Malformed connections report returned by server.|Network connection lost.|"},
        {"a name longer than what waits",
         "write 3 " + u32(1) + "\nwrite 6 " + u32(2) + "id\nwrite 4 " + u32(0xFFFFFF00) + "n\nwrite 5 " + u32(3) + "\n",
         "Malformed connections report returned by server.|Network connection lost.|"},
        {"no count", "", "Malformed connections report returned by server.|Network connection lost.|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t time = 0;
        std::vector<bp_connections_record_t> records;
        const std::string e = against(ok + c.body + "eot\nwait-eot\nnext\n", [&](transact_t *t) {
            return bp_trans_connections_report_client(t, &time, &records);
        });
        EXPECT_EQ(e, c.error);
        // A refused reply must leave the list empty, with no partly read record in it. An empty
        // expected error marks the case that is accepted.
        EXPECT_EQ(records.size(), *c.error == '\0' ? 1u : 0u);
        if (*c.error == '\0') {
            EXPECT_EQ(time, 7u);
            EXPECT_EQ(records[0].id, "id");
            EXPECT_EQ(records[0].name, "n");
            EXPECT_EQ(records[0].count, 3u);
        }
    }
}

}  // namespace

namespace {

// A row of tag c (20 bytes of it) as a raw server writes it.
std::string tag_row(char c) {
    std::string r = u32(20);
    for (uint32_t i = 4; i < 73; ++i) r += "\\x00";
    for (int i = 0; i < 20; ++i) r += c;
    return r;
}

TEST_F(HostileServer, ATagWithMoreInstancesThanABatchIsListedWhole) {
    // A server whose first batch is 1000 instances of tag A; asked again
    // from A skipping the 1000 printed, it has one more A and then B.
    std::string script = "wait-eot\nread 1\nread 2\nwrite 0 " + u32(0) + "\neoc 0\neoc 1\nwrite 4 /pool/\nwrite 3 " +
                         u32(1000) + "\n";
    // A thousand writes to one channel add up to a single run of 93000 bytes, which the client
    // sees as one full batch.
    for (int i = 0; i < 1000; ++i) script += "write 2 " + tag_row('A') + "\n";
    script += "eot\nwait-eot\nnext\nwait-eot\nread 1\nread 2\nwrite 0 " + u32(0) + "\neoc 0\neoc 1\nwrite 3 " + u32(2) +
              "\nwrite 2 " + tag_row('A') + tag_row('B') + "\neot\nwait-eot\nnext\n";
    Captured out;
    bp_raw_peer_result r;
    // The pair's long peer limit: a thousand scripted writes in a sanitizer
    // build on a loaded machine are waited for.
    bp_test::TransactPair p;
    tr_set_channel_count(p.server, 32);
    tr_set_channel_count(p.client, 32);
    std::thread server([&] { take(bp_raw_peer_run(p.server, script, &r)); });
    EXPECT_EQ(take(bp_trans_blob_report_listing(p.client, 20, "", out.stream())), "");
    server.join();
    const std::vector<std::string> rows = rows_of(out.text());
    ASSERT_EQ(rows.size(), 1002u);
    // Index 1000 is the A from the second batch. The number after its 40 hex digits goes on to
    // 1001 instead of starting again at 1, so the count carries over between batches.
    EXPECT_EQ(rows[1000].substr(40, 10), "      1001");
    EXPECT_EQ(rows[1001].substr(0, 2), "42");
    // Two batches with two reads each. The first asks with an empty start tag and a skip count of
    // zero.
    ASSERT_EQ(r.reads.size(), 4u);
    EXPECT_EQ(r.reads[0], "1:");
    EXPECT_EQ(r.reads[1], std::string("2:") + std::string(4, '\0'));
    EXPECT_EQ(r.reads[2], "1:" + std::string(20, 'A'));
    // The explicit length of 6 is needed because the string holds zero bytes, which would
    // otherwise end it after "2:". The four bytes are 0x3E8, or 1000, highest byte first.
    EXPECT_EQ(r.reads[3], std::string("2:\x00\x00\x03\xE8", 6)) << "skips the 1000 rows of A printed";
}

}  // namespace
