// The maintenance transactions' server halves over a store maintenance that
// is not a Blockpool (a recording stand-in), on an in-memory connection
// pair, with nothing of the engine or the store linked: what the client
// asks reaches the maintenance as it was sent, what the maintenance answers
// reaches the client in the transactions' wire form, a request the half
// refuses never reaches the maintenance, a compaction run is finished once
// before the reply, a client that may not list the pool receives no BLOB's
// tag (findings or errors), and a server without maintenance refuses every
// maintenance transaction with error 7.
#include "blockpool/protocol/bp_maint_server.h"

#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_blob_query_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_compact_server.h"
#include "blockpool/protocol/bp_trans_delete_server.h"
#include "blockpool/protocol/bp_trans_dump_server.h"
#include "blockpool/protocol/bp_trans_liberate_server.h"
#include "blockpool/protocol/bp_trans_report_server.h"
#include "blockpool/protocol/bp_trans_verify_server.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/test_capture.h"

namespace {

// Runs server halves on a thread of their own while the test's thread plays the client at the
// other end of the pair. Most tests go through exchange, which sends a request, waits for the
// server's EOT, reads the reply and joins the thread; the compaction and liberation tests drive
// the connection step by step. A Recorder stands behind the halves in all but the last test, and
// what it recorded is compared after the join. Turning an error into text here also destroys it,
// so comparing with "" both checks a call and frees its error.
std::string take(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string s = std::to_string(ml_error_stack_code(e)) + ": " + ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    return s;
}

// A verify's answer: corrupt, one damaged BLOB (not named).
bp::VerifyResult one_damaged_blob() {
    bp::VerifyResult r;
    r.status = BP_VERIFY_STATUS_CORRUPT;
    // The count is set without a tag, so the findings text has the line "Damaged BLOBs: 1" and no
    // name below it.
    r.findings.blobs = 1;
    return r;
}

// A store maintenance that records what it was asked and answers what the
// test set (failure: the text of the error its verifies, report and dump
// answer; empty: none).
struct Recorder : bp::StoreMaintenance {
    // In bytes. The four-byte tags the tests send match this 4; the error test raises it to 16,
    // because 2 x 4 digits would also withhold the eight-digit "0000000C" that it expects to
    // survive.
    uint64_t width = 4;
    // The refusal test lowers this to 1 to make a list of twelve clusters too long for the pool.
    uint64_t highest = 10;
    // One entry per operation, in the order of arrival, some with their arguments. The width, the
    // highest cluster and the pool dates leave no entry, so a half may ask for those and the list
    // still counts as empty.
    std::vector<std::string> calls;
    bp::VerifyRequest verified;
    bp::VerifyResult verify_answer = one_damaged_blob();
    std::string failure;
    // Builds a new stack at each call, so no two answers share one that a receiver may destroy.
    ml_error_stack *failed() const {
        return failure.empty() ? nullptr : ml_error_stack_create(BP_ERROR_CORRUPT, "%s", failure.c_str());
    }
    std::vector<uint8_t> blob;
    uint32_t compact_steps = 3;
    int compact_finished = 0;
    std::vector<uint32_t> liberated;
    std::vector<bp::BlobRecord> records;
    bp::DumpRequest dumped;

    uint64_t tag_width(bp::StoreSession *) override { return width; }
    uint64_t highest_cluster(bp::StoreSession *) override { return highest; }
    // The findings are written even when an error is returned with them, so a failing verify hands
    // the half a filled result as well.
    ml::Error verify(bp::StoreSession *, ml_log *, ml_observe *, const bp::VerifyRequest &r, volatile uint8_t *,
                     bp::VerifyResult *out) override {
        calls.push_back("verify");
        verified = r;
        *out = verify_answer;
        return failed();
    }
    ml::Error verify_blob(bp::StoreSession *, ml_log *, ml_observe *, const uint8_t *tag, uint64_t n,
                          bool *valid) override {
        calls.push_back("verify_blob");
        // The bytes are copied, to be compared once the server's thread is gone.
        blob.assign(tag, tag + n);
        *valid = failure.empty();
        return failed();
    }
    ml::Error verify_cluster(bp::StoreSession *, ml_log *, uint32_t action, uint32_t cluster, bool wait,
                             int32_t *status) override {
        // Action 8192 on cluster 12 without waiting is recorded as "verify_cluster 8192 12";
        // waiting would append " wait".
        calls.push_back("verify_cluster " + std::to_string(action) + " " + std::to_string(cluster) +
                        (wait ? " wait" : ""));
        *status = BP_VERIFY_STATUS_REQUESTED;
        return failed();
    }
    // A run of compact_steps batches that do nothing but count. It reads the limit through the
    // Recorder, which must therefore outlive it. With the limit at 3, the first two steps leave
    // *finished false and the third sets it.
    struct Compaction : bp::CompactRun {
        Recorder *r;
        uint32_t done = 0;
        explicit Compaction(Recorder *owner) : r(owner) {}
        ml::Error step(bool *finished) override {
            *finished = ++done >= r->compact_steps;
            return nullptr;
        }
        // After the third step this answers {3000, 3, 0}. The last number is an unsigned
        // difference, so it holds only while no step is taken after the one that finished.
        ml::Error statistics(bp_compact_stat *s) override {
            *s = bp_compact_stat{uint64_t(done) * 1000, done, r->compact_steps - done};
            return nullptr;
        }
        // Counted in the Recorder and not in the run, so the test can still read the number when
        // the run is gone.
        ml::Error finish() override {
            ++r->compact_finished;
            return nullptr;
        }
    };
    ml::Error compact(bp::StoreSession *, ml_log *, ml_observe *, uint32_t flags,
                      std::unique_ptr<bp::CompactRun> *run) override {
        calls.push_back("compact " + std::to_string(flags));
        *run = std::make_unique<Compaction>(this);
        return nullptr;
    }
    // Seven different values, so that two fields swapped or one dropped on the way to the client
    // would show in the reply.
    struct Liberation : bp::LiberateRun {
        ml::Error status(bp_liberate_status_t *out) override {
            *out = bp_liberate_status_t{1, 2, 3, 4, 5, 6, 7};
            return nullptr;
        }
        ml::Error cancel() override { return nullptr; }
        ml::Error finish() override { return nullptr; }
    };
    ml::Error liberate(bp::StoreSession *, ml_log *, const uint32_t *clusters, size_t count, uint16_t,
                       std::unique_ptr<bp::LiberateRun> *run) override {
        calls.push_back("liberate");
        // With a NULL list nothing is copied and liberated keeps what it had, whatever the count
        // says.
        if (clusters != nullptr) liberated.assign(clusters, clusters + count);
        *run = std::make_unique<Liberation>();
        return nullptr;
    }
    ml::Error report(bp::StoreSession *, ml_log *, uint32_t type, bp::Report *report) override {
        calls.push_back("report " + std::to_string(type));
        report->root = "/pool/";
        return failed();
    }
    // Succeeds without adding a row, so the report a client gets from it has no BLOBs.
    ml::Error blob_report(bp::StoreSession *, ml_log *, ml_observe *, const bp::BlobReportRequest &,
                          std::vector<bp_report_blob_row_t> *) override {
        calls.push_back("blob_report");
        return nullptr;
    }
    void pool_dates(bp::StoreSession *, bp::PoolDates *) override {}
    ml::Error dump(bp::StoreSession *, ml_log *, const bp::DumpRequest &r, o_stream *stream, dg_tuple *) override {
        calls.push_back("dump " + r.kind);
        dumped = r;
        // The text goes out before the error is returned, so a failing dump has already written
        // its seven bytes.
        os_write(stream, "dumped\n", 7);
        return failed();
    }
    // Only the reference count is recorded; a test cannot tell from the Recorder which tag or
    // flags arrived. The three numbers set here are the ones expected on the wire.
    ml::Error delete_blob(bp::StoreSession *, ml_log *, ml_observe *, const uint8_t *, uint32_t references, bool, bool,
                          bp_statistics_operation_t *statistics) override {
        calls.push_back("delete " + std::to_string(references));
        bp_statistics_operation_set(statistics, 100, 50, 40);
        return nullptr;
    }
    ml::Error defragment(bp::StoreSession *, ml_log *, ml_observe *, uint32_t sub_tree) override {
        calls.push_back("defragment " + std::to_string(sub_tree));
        return nullptr;
    }
    // The maximum is recorded but not applied: the caller gets whatever records the test set,
    // however many.
    ml::Error query_blobs(bp::StoreSession *, ml_log *, const std::vector<uint8_t> &, uint32_t maximum,
                          std::vector<bp::BlobRecord> *out) override {
        calls.push_back("query " + std::to_string(maximum));
        *out = records;
        return nullptr;
    }
};

class MaintServer : public test_capture::BankTest {
protected:
    // Googletest calls this once, before the first test of the suite.
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

using Half = std::function<int(transact_t *, bp::StoreMaintenance *)>;

// Runs the half on the server end while the client sends the request
// (channel writes, then EOT), waits for the server's EOT and reads the
// reply with read; the half's result.
int exchange(Recorder *m, const Half &half, const std::function<void(transact_t *)> &request,
             const std::function<void(transact_t *)> &read) {
    bp_test::TransactPair p;
    // Stays at -1 if the half never returns a value; it is read only after the join, which orders
    // the two threads.
    int result = -1;
    // The half starts before the request is written, so it works through the channels as they
    // arrive, as it would on a real connection.
    std::thread server([&] { result = half(p.server, m); });
    request(p.client);
    EXPECT_EQ(take(tr_send_eot(p.client)), "");
    EXPECT_EQ(take(tr_wait_eot(p.client)), "");
    // The reply is read after the server's EOT, when its channels have come in, and before tr_next
    // moves the connection on.
    read(p.client);
    EXPECT_EQ(take(tr_next(p.client)), "");
    server.join();
    return result;
}

// Takes what has already arrived and does not wait: before the server's EOT it may return part of
// a reply, and a channel that carried nothing gives "".
std::string channel(transact_t *t, uint16_t c) {
    std::string s(tr_available(t, c), '\0');
    // The buffer is sized for all that is available and then cut to the number of bytes really
    // read.
    if (!s.empty()) s.resize(tr_read(t, c, s.data(), s.size()));
    return s;
}

// Sends the text and closes the channel with an EOC, so it serves once per channel and exchange.
// The length goes along explicitly, so bytes of zero would be sent too.
void write(transact_t *t, uint16_t c, const std::string &text) {
    EXPECT_EQ(take(tr_write(t, c, text.data(), text.size())), "");
    EXPECT_EQ(take(tr_send_eoc(t, c)), "");
}

TEST_F(MaintServer, Verify2CarriesTheRequestAndTheFindings) {
    Recorder m;
    std::string status, findings, error;
    // Channel 4's "3,7" must become the list {3, 7}, channel 3's "Yes" the skip_compact flag and
    // channel 1's decimal "39" the actions.
    const int r = exchange(
        &m, [](transact_t *t, bp::StoreMaintenance *s) { return bp_trans_verify2_server(t, nullptr, s, nullptr, nullptr); },
        [](transact_t *t) {
            write(t, 0, "Verify2");
            write(t, 3, "Yes");
            write(t, 4, "3,7");
            write(t, 1, "39");
        },
        [&](transact_t *t) {
            error = take(bp_trans_receive_error(t, 0, 1));
            findings = channel(t, BP_TRANS_VERIFY2_FINDINGS_CHANNEL);
            status = channel(t, 2);
        });
    // Damage is a finding and not a failure: the half returns 0, the error channels stay empty,
    // and the word on channel 2 tells that the pool is corrupt.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(status, "Corrupt");
    EXPECT_EQ(findings, "Damaged BLOBs: 1\n");
    EXPECT_EQ(m.verified.actions, 39u);
    EXPECT_TRUE(m.verified.skip_compact);
    EXPECT_EQ(m.verified.clusters, (std::vector<uint32_t>{3, 7}));
}

// The damaged BLOBs a Verify2 found are named only to a client that may
// list the pool: another (one refused repairs) gets their count, and the
// clusters as found.
TEST_F(MaintServer, Verify2NamesDamagedBlobsOnlyToClientsThatMayListThePool) {
    const std::string found =
        "Damaged BLOBs: 3\n  BLOB 0A1B\n  BLOB FF00\n  and 1 more\nDamaged clusters: 1\n  Cluster 4\n"
        "Damaged blocklets: 2\n";
    // Three BLOBs are counted but two named, which gives the line "and 1 more" (3 - 2). The single
    // cluster is both counted and listed, so it needs no such line.
    bp_verify_findings_t data;
    data.blobs = 3;
    data.blob_tags = {"0A1B", "FF00"};
    data.clusters = 1;
    data.cluster_numbers = {4};
    data.blocklets = 2;
    // The client refused repairs loses the "and 1 more" line along with the names, since it only
    // completes their list. The cluster's number stays, as it is no tag.
    struct Case {
        const char *who;
        bool may_list;
        std::string findings;
    } cases[] = {
        {"a client that may list the pool", true, found},
        {"a client refused repairs", false,
         "Damaged BLOBs: 3\nDamaged clusters: 1\n  Cluster 4\nDamaged blocklets: 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        Recorder m;
        m.verify_answer.findings = data;
        std::string status, findings, error;
        const bool may_list = c.may_list;
        const int r = exchange(
            &m,
            [may_list](transact_t *t, bp::StoreMaintenance *s) {
                // A refusal handed to the half does not end this transaction: the verify still
                // runs, and the client is expected to see no error. It only marks the client as
                // one that may not list the pool.
                ml_error_stack *refusal =
                    may_list ? nullptr : ml_error_stack_create(10024, "Transaction Verify2 is not allowed.");
                return bp_trans_verify2_server(t, nullptr, s, nullptr, nullptr, refusal);
            },
            [](transact_t *t) {
                write(t, 0, "Verify2");
                write(t, 1, "4");  // the BLOBs' data: reads, repairs nothing
            },
            [&](transact_t *t) {
                error = take(bp_trans_receive_error(t, 0, 1));
                findings = channel(t, BP_TRANS_VERIFY2_FINDINGS_CHANNEL);
                status = channel(t, 2);
            });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(error, "");
        EXPECT_EQ(status, "Corrupt");
        EXPECT_EQ(findings, c.findings);
        // Only the client that is told takes the repairs not yet told.
        EXPECT_EQ(m.verified.tell_untold, c.may_list);
    }
}

// An error of the store that names a BLOB (a read error while a BLOB is
// verified, say) reaches a client that may list the pool as it is, and
// another with the tag withheld, from each half that serves the latter:
// the verifies, the report and the dump.
TEST_F(MaintServer, ErrorsToAClientThatMayNotListThePoolNameNoTag) {
    // 32 digits, the text of a 16-byte tag, which is exactly the shortest run withheld at that
    // width. The suffix in the failure below has eight digits and must come through.
    const std::string tag = "00112233445566778899AABBCCDDEEFF";
    const std::string failure = "Error reading blocklets from BLOB " + tag + ".0000000C.";
    using Server = std::function<int(transact_t *, bp::StoreMaintenance *, bool may_list)>;
    // Makes a new stack for each run, as the half is handed one of its own every time; NULL stands
    // for a client that may list the pool.
    auto refusal = [](bool may_list) {
        return may_list ? nullptr : ml_error_stack_create(10024, "Transaction is not allowed.");
    };
    // The halves learn of the client's standing in two ways: Verify, Verify2 and Dump take the
    // refusal itself, while VerifyBLOB, VerifyCluster and Report take a flag. Each entry's server
    // hides that difference behind the one may_list argument.
    struct Form {
        const char *name;
        Server server;
        std::function<void(transact_t *)> request;
        uint16_t text_channel;  // the error's text: format 2 on the dump's channel 2, else channels 0 and 1
    } forms[] = {
        {"Verify", [&](transact_t *t, bp::StoreMaintenance *s, bool may) {
             return bp_trans_verify_server(t, nullptr, s, nullptr, refusal(may)); },
         [](transact_t *t) { write(t, 0, "Verify"); write(t, 2, "4"); }, 1},
        {"Verify2", [&](transact_t *t, bp::StoreMaintenance *s, bool may) {
             return bp_trans_verify2_server(t, nullptr, s, nullptr, nullptr, refusal(may)); },
         [](transact_t *t) { write(t, 0, "Verify2"); write(t, 1, "4"); }, 1},
        {"VerifyBLOB", [](transact_t *t, bp::StoreMaintenance *s, bool may) {
             return bp_trans_verify_blob_server(t, nullptr, s, nullptr, may); },
         [](transact_t *t) { write(t, 0, "VerifyBLOB"); write(t, 1, std::string(16, '\x11')); }, 1},
        {"VerifyCluster", [](transact_t *t, bp::StoreMaintenance *s, bool may) {
             return bp_trans_verify_cluster_server(t, nullptr, s, nullptr, may); },
         [](transact_t *t) { write(t, 0, "VerifyCluster"); write(t, 2, "4096"); write(t, 1, "3"); }, 1},
        {"Report", [](transact_t *t, bp::StoreMaintenance *s, bool may) {
             return bp_trans_report_server(t, nullptr, s, nullptr, 0, 0, may); },
         [](transact_t *t) { write(t, 0, "Report"); write(t, 1, "Full"); }, 1},
        {"Dump", [&](transact_t *t, bp::StoreMaintenance *s, bool may) {
             return bp_trans_dump_server(t, nullptr, s, nullptr, refusal(may)); },
         [](transact_t *t) { write(t, 3, "42"); write(t, 1, "Cluster"); }, 2},
    };
    for (const Form &f : forms) {
        for (const bool may_list : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + (may_list ? " to a client that may list the pool" : " to another"));
            // A new Recorder for each run, so that the count of calls checked below belongs to
            // this run alone.
            Recorder m;
            m.width = 16;
            m.failure = failure;
            std::string error;
            exchange(
                &m, [&](transact_t *t, bp::StoreMaintenance *s) { return f.server(t, s, may_list); }, f.request,
                [&](transact_t *t) {
                    error = f.text_channel == 2 ? channel(t, 2) : take(bp_trans_receive_error(t, 0, 1));
                });
            // Exactly one recorded call shows that the request passed the half's own checks, so
            // the error compared below is the store's and not a refusal of the request.
            ASSERT_EQ(m.calls.size(), 1u) << "the store answered";
            // Asked for both clients: the words around the tag must survive, so dropping the whole
            // text would not pass for withholding the tag.
            EXPECT_NE(error.find("Error reading blocklets from BLOB "), std::string::npos) << error;
            if (may_list) {
                EXPECT_NE(error.find(tag + ".0000000C."), std::string::npos) << error;
            } else {
                EXPECT_EQ(error.find(tag), std::string::npos) << error;
                EXPECT_NE(error.find("BLOB <tag withheld>.0000000C."), std::string::npos) << error;
            }
        }
    }
}

// Requests the half refuses never reach the maintenance.
TEST_F(MaintServer, RefusedRequestsNeverReachTheMaintenance) {
    // Each case breaks one rule. 4294967295 is the largest 32-bit number, so it is readable as a
    // number and fails for its bits; "1,,2" has an empty item between its commas; twelve clusters
    // are too many for a pool whose highest cluster is 1.
    struct Case {
        const char *what;
        uint32_t highest;
        std::string actions, list;
    } cases[] = {
        {"actions beyond the mask", 10, "4294967295", ""},
        {"actions not a number", 10, "seven", ""},
        {"a list longer than the pool's clusters allow", 1, "1", "1,2,3,4,5,6,7,8,9,10,11,12"},
        {"a list that is not numbers", 10, "1", "1,,2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder m;
        m.highest = c.highest;
        std::string status;
        exchange(
            &m, [](transact_t *t, bp::StoreMaintenance *s) { return bp_trans_verify2_server(t, nullptr, s, nullptr, nullptr); },
            [&](transact_t *t) {
                write(t, 0, "Verify2");
                // Without a list, channel 4 is left untouched instead of being sent empty.
                if (!c.list.empty()) write(t, 4, c.list);
                write(t, 1, c.actions);
            },
            [&](transact_t *t) {
                // The error's wording is not compared here; take is called to free it.
                take(bp_trans_receive_error(t, 0, 1));
                status = channel(t, 2);
            });
        EXPECT_EQ(status, "Error");
        // Holds although a half may ask for the highest cluster to judge the list, because that
        // question is not recorded.
        EXPECT_TRUE(m.calls.empty());
    }
}

TEST_F(MaintServer, VerifyBlobAndClusterReachTheMaintenance) {
    // One Recorder serves both exchanges, so its calls at the end show the two operations in order
    // and nothing between them.
    Recorder m;
    std::string word;
    exchange(
        &m, [](transact_t *t, bp::StoreMaintenance *s) { return bp_trans_verify_blob_server(t, nullptr, s, nullptr); },
        [](transact_t *t) {
            write(t, 0, "VerifyBLOB");
            write(t, 1, "\x01\x02\x03\x04");
        },
        [&](transact_t *t) {
            EXPECT_EQ(take(bp_trans_receive_error(t, 0, 1)), "");
            word = channel(t, 2);
        });
    // The Recorder calls a BLOB valid when no failure is set, and the half turns that into the
    // word sent on channel 2.
    EXPECT_EQ(word, "Valid");
    EXPECT_EQ(m.blob, (std::vector<uint8_t>{1, 2, 3, 4}));
    // The action travels on channel 2 and the cluster on channel 1. The "No" on channel 3 is the
    // choice not to wait, which is why the recorded call has no " wait" at its end.
    exchange(
        &m, [](transact_t *t, bp::StoreMaintenance *s) { return bp_trans_verify_cluster_server(t, nullptr, s, nullptr); },
        [](transact_t *t) {
            write(t, 0, "VerifyCluster");
            write(t, 2, "8192");
            write(t, 1, "12");
            write(t, 3, "No");
        },
        [&](transact_t *t) {
            EXPECT_EQ(take(bp_trans_receive_error(t, 0, 1)), "");
            word = channel(t, 2);
        });
    EXPECT_EQ(word, "Requested");
    EXPECT_EQ(m.calls, (std::vector<std::string>{"verify_blob", "verify_cluster 8192 12"}));
}

// The client starts, the run compacts batch after batch until it is done
// and says 'P' by itself; the statistics travel on channels 3 to 5; the run
// is finished once before the reply.
TEST_F(MaintServer, CompactRunsTheMaintenanceRunToItsEnd) {
    Recorder m;
    bp_test::TransactPair p;
    int result = -1;
    // Started by hand, as exchange would send its EOT before reading anything, and this client has
    // to go on giving commands after the first answers.
    std::thread server([&] { result = bp_trans_compact_server(p.server, nullptr, &m, nullptr); });
    transact_t *t = p.client;
    write(t, 1, "K");
    write(t, 0, "Compact");
    const uint8_t start = 'S';
    EXPECT_EQ(take(tr_write(t, 2, &start, 1)), "");
    // The command is one byte on a channel that stays open for the next one, so it is flushed and
    // not closed with an EOC.
    EXPECT_EQ(take(tr_flush(t, 2)), "");
    // 'S' answered, then 'P' once nothing is left.
    while (tr_available(t, 0) < 2 && !tr_eot_received(t)) ASSERT_EQ(take(tr_receive(t)), "");
    // The wait also ends at the server's EOT, so a half that gives up early fails this comparison
    // and does not leave the client waiting for a second byte.
    EXPECT_EQ(channel(t, 0), "SP");
    // Asked only after the 'P', when all three batches are done, so the numbers no longer change
    // and can be compared exactly.
    const uint8_t stat = 'T';
    EXPECT_EQ(take(tr_write(t, 2, &stat, 1)), "");
    EXPECT_EQ(take(tr_flush(t, 2)), "");
    uint64_t v[3] = {};
    // Each channel holds one eight-byte number; channel c fills v[c - 3], so 3, 4 and 5 land in
    // v[0], v[1] and v[2].
    for (uint16_t c = 3; c <= 5; ++c) {
        while (tr_available(t, c) < 8 && !tr_eot_received(t)) ASSERT_EQ(take(tr_receive(t)), "");
        EXPECT_EQ(take(tr_read_u64(t, c, &v[c - 3])), "");
    }
    // The wire order differs from the record's: the batches done (3) come first, then those left
    // (0), and the record's first field, 3 x 1000, comes last on channel 5.
    EXPECT_EQ(v[0], 3u);
    EXPECT_EQ(v[1], 0u);
    EXPECT_EQ(v[2], 3000u);
    EXPECT_EQ(take(tr_send_eot(t)), "");
    EXPECT_EQ(take(tr_wait_eot(t)), "");
    // The error uses channels 1 and 2 here, because channel 0 carries the answers to the commands.
    EXPECT_EQ(take(bp_trans_receive_error(t, 1, 2)), "");
    EXPECT_EQ(take(tr_next(t)), "");
    server.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"compact 1"}));
    EXPECT_EQ(m.compact_finished, 1);
}

// The low n bytes of v, highest first: be(2, 4) is 00 00 00 02. n may be at most 8, as a larger
// one would shift a 64-bit value by its full width or more.
std::string be(uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += char(v >> (8 * i));
    return s;
}

// The start's cluster list reaches the maintenance; the finish returns the
// run's status record.
TEST_F(MaintServer, LiberateStartsAndFinishesTheMaintenanceRun) {
    Recorder m;
    bp_test::TransactPair p;
    int result = -1;
    std::thread server([&] { result = bp_trans_liberate_server(p.server, nullptr, &m, nullptr); });
    transact_t *t = p.client;
    write(t, 0, "Liberate");
    // Sixteen bytes: the count 2 in eight, then clusters 5 and 6 in four each. The count must
    // agree with the number of clusters that follow it.
    EXPECT_EQ(take(tr_write(t, 3, (be(2, 8) + be(5, 4) + be(6, 4)).data(), 16)), "");
    EXPECT_EQ(take(tr_write_u16(t, 2, 0)), "");
    EXPECT_EQ(take(tr_send_eot(t)), "");
    EXPECT_EQ(take(tr_wait_eot(t)), "");
    ml_error_stack *received = nullptr;
    // Two errors are checked: first that of reading the record, then the one the record carried
    // from the server, which take also frees.
    EXPECT_EQ(take(bp_trans_read_error_record(t, 1, &received)), "");
    EXPECT_EQ(take(received), "");
    EXPECT_EQ(take(tr_next(t)), "");
    // The second round of the same transaction: the half is still running and holds the run
    // started in the first, so the thread is joined only after this round's reply.
    EXPECT_EQ(take(tr_write_u32(t, 1, BP_LIBERATE_COMMAND_FINISH)), "");
    EXPECT_EQ(take(tr_send_eot(t)), "");
    EXPECT_EQ(take(tr_wait_eot(t)), "");
    EXPECT_EQ(take(bp_trans_read_error_record(t, 1, &received)), "");
    EXPECT_EQ(take(received), "");
    // A four-byte length, then the seven values of the Liberation's status in eight bytes each and
    // in their order, 60 bytes in all.
    std::string expected = be(BP_LIBERATE_STATUS_WIRE_LENGTH, 4);
    for (uint64_t i = 1; i <= 7; ++i) expected += be(i, 8);
    EXPECT_EQ(channel(t, 2), expected);
    EXPECT_EQ(take(tr_next(t)), "");
    server.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m.liberated, (std::vector<uint32_t>{5, 6}));
}

TEST_F(MaintServer, BlobTransactionsCarryTheMaintenanceAnswers) {
    Recorder m;
    bp::BlobRecord a;
    a.tag = {9, 9, 9, 9};
    a.reference_count = 2;
    a.length = 77;
    // Two equal BLOBs and an empty record that closes the listing. The closing record adds no tag
    // bytes and a reference count of 0, so the reply has two tags, three reference counts and a
    // count of 2.
    m.records = {a, a, bp::BlobRecord{}};
    std::string width, count, tags, references;
    exchange(
        &m, [](transact_t *t, bp::StoreMaintenance *s) { return bp_trans_query_all_blobs_server(t, nullptr, s, nullptr); },
        [](transact_t *t) {
            write(t, 0, "QueryAllBLOBs");
            EXPECT_EQ(take(tr_write_u32(t, 2, 5)), "");
        },
        [&](transact_t *t) {
            EXPECT_EQ(take(bp_trans_receive_error(t, 0, 1)), "");
            // Channel 2 is used in both directions: the request sent the maximum 5 on it, and the
            // reply brings the tag width.
            width = channel(t, 2);
            count = channel(t, 3);
            tags = channel(t, 4);
            references = channel(t, 5);
        });
    EXPECT_EQ(width, be(4, 4));
    EXPECT_EQ(count, be(2, 4)) << "the end record is written, not counted";
    EXPECT_EQ(tags, std::string(8, '\x09'));
    EXPECT_EQ(references, be(2, 4) + be(2, 4) + be(0, 4));
    std::string statistics;
    exchange(
        &m, [](transact_t *t, bp::StoreMaintenance *s) { return bp_trans_delete_blob_server(t, nullptr, s, nullptr); },
        [](transact_t *t) {
            write(t, 0, "DeleteBLOB");
            write(t, 1, "\x09\x09\x09\x09");
            EXPECT_EQ(take(tr_write_u32(t, 2, 1)), "");
            write(t, 3, "No");
            write(t, 4, "No");
        },
        [&](transact_t *t) {
            statistics = channel(t, 2);
            EXPECT_EQ(take(bp_trans_receive_error(t, 0, 1)), "");
        });
    // The operation's three statistics in the order the Recorder set them, each as an eight-byte
    // number.
    EXPECT_EQ(statistics, be(100, 8) + be(50, 8) + be(40, 8));
    EXPECT_EQ(m.calls, (std::vector<std::string>{"query 5", "delete 1"}));
}

// A dump's checked arguments reach the maintenance, whose text streams back
// on channel 0.
TEST_F(MaintServer, DumpPassesTheCheckedArguments) {
    Recorder m;
    std::string text, code;
    exchange(
        &m,
        [](transact_t *t, bp::StoreMaintenance *s) { return bp_trans_dump_server(t, nullptr, s, nullptr, nullptr); },
        [](transact_t *t) {
            // The arguments first: the type's end starts the dump.
            write(t, 3, "42");
            write(t, 4, "DumpData");
            write(t, 1, "Cluster");
        },
        [&](transact_t *t) {
            // The text arrives on channel 0, so the outcome is on channel 1, where four zero bytes
            // mean no error.
            text = channel(t, 0);
            code = channel(t, 1);
        });
    EXPECT_EQ(text, "dumped\n");
    EXPECT_EQ(code, be(0, 4));
    EXPECT_EQ(m.dumped.kind, "Cluster");
    EXPECT_EQ(m.dumped.number, 42u);
    // The one option sent was "DumpData"; it must set its own flag and leave the other alone.
    EXPECT_TRUE(m.dumped.data);
    EXPECT_FALSE(m.dumped.metadata);
}

// A server whose owner installed no maintenance refuses each maintenance
// transaction as one it does not offer.
TEST_F(MaintServer, WithoutMaintenanceEveryHalfRefusesWithError7) {
    // The wire name, the name the refusal gives and the reply error's
    // channels of each.
    struct Case {
        const char *wire, *name;
        // Compact and Dump answer errors one channel higher than the rest, since their channel 0
        // carries command answers or the dump's text.
        uint16_t code_channel, text_channel;
        bp_server_session_half_t half;
    } cases[] = {
        {"Verify", "Verify", 0, 1, bp_trans_verify_half},
        {"Verify2", "Verify2", 0, 1, bp_trans_verify2_half},
        {"VerifyBLOB", "Verify BLOB", 0, 1, bp_trans_verify_blob_half},
        {"VerifyCluster", "Verify Cluster", 0, 1, bp_trans_verify_cluster_half},
        {"Compact", "Compact", 1, 2, bp_trans_compact_half},
        {"Report", "Report", 0, 1, bp_trans_report_half},
        {"BLOBReport", "BLOB Report", 0, 1, bp_trans_blob_report_half},
        {"Dump", "Dump", 1, 2, bp_trans_dump_half},
        {"DeleteBLOB", "Delete BLOB", 0, 1, bp_trans_delete_blob_half},
        {"QueryAllBLOBs", "Query All BLOBs", 0, 1, bp_trans_query_all_blobs_half},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        auto server = std::make_unique<bp_server_t>();
        bp_test::TransactPair p;
        // Value-initialized, so the connection stays NULL. The session below is set to show that
        // the missing maintenance alone brings the refusal; its address is only compared with NULL
        // and never followed.
        bp_server_session_call_t call{};
        call.transaction = p.server;
        call.server = server.get();
        call.session = reinterpret_cast<bp::StoreSession *>(&call);  // any session: there is no maintenance
        int result = -1;
        std::thread half([&] { result = c.half(&call); });
        // The name is the whole request: the refusal must come without any of the arguments a
        // transaction would otherwise need.
        write(p.client, 0, c.wire);
        EXPECT_EQ(take(tr_send_eot(p.client)), "");
        EXPECT_EQ(take(tr_wait_eot(p.client)), "");
        const std::string error = take(bp_trans_receive_error(p.client, c.code_channel, c.text_channel));
        take(tr_next(p.client));
        half.join();
        // Only the first line is compared. Without a line break, find gives npos and substr keeps
        // the whole text.
        EXPECT_EQ(error.substr(0, error.find('\n')),
                  std::string("7: The transaction \"") + c.name +
                      "\" is not supported by this server. Try upgrading the server.");
        // The refusal gives 1 or 2 and never 0, and which of them is left open here.
        EXPECT_NE(result, 0);
    }
}

}  // namespace
