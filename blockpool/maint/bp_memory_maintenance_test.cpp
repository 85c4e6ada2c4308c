// The in-memory store's maintenance end to end: the engine's client halves
// on a remote session against the real server halves over the in-memory
// store on loopback: listing and deleting BLOBs, compaction and liberation
// giving back what no BLOB holds (and keeping what one still does), verify
// finding a damaged blocklet (and the data sent again repairing it), the
// reports, and what the store refuses; then through the store's own
// interfaces, what open stores and retrieves keep through compaction.
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_delete.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_liberate.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/store/base/bp_maintenance_common.h"
#include "blockpool/protocol/bp_blob_query_server.h"
#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_trans_compact_server.h"
#include "blockpool/protocol/bp_trans_delete_server.h"
#include "blockpool/protocol/bp_trans_dump_server.h"
#include "blockpool/protocol/bp_trans_liberate_server.h"
#include "blockpool/protocol/bp_trans_report_server.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "blockpool/protocol/bp_trans_verify_server.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/maint/bp_report.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using bp_maint_test::noise;
using bp_maint_test::Session;
using bp_test::text_of;

// Runs maintenance operations against an in-memory store and compares their replies with the
// store's own counters and with the data read back. One fixture goes through a loopback server and
// a remote session, so a call passes the client half, the network and the installed server half
// before it reaches the store. The other opens a pool directly and drives the store's C++
// interfaces, which lets a test hold streams open between steps. Test data comes from seeded
// noise, so the same size and seed give the same bytes and tag again. Many tests build on the
// state left by their earlier steps, so the order of statements matters.
std::string hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        // The high half goes first, so 0x5A becomes "5A". The digits are upper case because the
        // report rows and verify findings compared with this text are too.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The code of an error text made by text_of ("" for none).
std::string code_of(const std::string &text) { return text.substr(0, text.find(':')); }

// The in-memory store behind the engine's server on loopback, with the
// maintenance halves the stand-in appliance installs, and a remote session.
class MemoryMaintenance : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
    }
    // settings: "NAME=VALUE" of the pool, before it is opened.
    void start(const std::vector<std::string> &settings = {}) {
        // Each test calls start itself, since the settings differ. A failed ASSERT in here only
        // returns from start, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE; without
        // that a test would go on with a null session.
        dir_ = bp_test::make_temp_dir("bp_memory_maint");
        ASSERT_EQ(text_of(bp_memory_store_create(dir_.c_str(), &store_)), "");
        for (const std::string &s : settings) ASSERT_EQ(text_of(bp_memory_store_set_setting(store_, s.c_str())), "");
        // Port 0 leaves the choice of port to the system, so parallel runs do not collide; the
        // port in use is what server_.start returns. BPRootDir is dir_ + "/pool/", the same text
        // the report tests later expect as the pool's name.
        const std::string config =
            "=====(BeginBlockpoolServerConfigV1)=====\n"
            "-----(BeginMasterServer)-----\nArguments None\nListenIP *\nServerIP *\nClientIP *\n"
            "Port 0\nMaxClients 16\nHardTerminationTimeout 10\nMemoryLimit None\nServerDir " + dir_ +
            "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
            "AdminEmail none@localhost\n-----(EndMasterServer)-----\n"
            "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP 127.0.0.0/8\n"
            "Domain None\nDomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\n"
            "TimeoutMillisecs 30000\nAdminEmail none@localhost\nFileWriteRoot " + dir_ + "/files/\n"
            // The maintenance under test runs without security.
            "AdminWithoutSecurity Yes\n"
            "-----(EndDefaultSettings)-----\n"
            "-----(BeginVirtualServer)-----\nID default\nDesc Memory\nSecurity None\nBPRootDir " + dir_ +
            "/pool/\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";
        ASSERT_EQ(text_of(bp_config_load_text("memory.conf", config.c_str(), 0600, nullptr, &config_)), "");
        log_ = ml_log_create(nullptr, "service", nullptr);
        // The lambda captures this plain pointer by value and so does not depend on the fixture
        // object.
        bp_memory_store_t *store = store_;
        port_ = server_.start(config_, log_, bp_memory_store_store(store_), [store](bp_server_halves_t *h) {
            // The maintenance object must come from the same store that the server serves, because
            // the store refuses sessions that are not its own.
            h->maintenance = &bp_memory_store_maintenance(store);
            h->stream_blob = bp_trans_stream_blob_server_half;
            h->bnp4_server = bp_bnp4_server_hello;
            // Halves are filed under their transaction's id. A new test that uses another
            // maintenance transaction has to add its half here first.
            h->by_id[BP_TRANS_VERIFY_ID] = bp_trans_verify_half;
            h->by_id[BP_TRANS_VERIFY2_ID] = bp_trans_verify2_half;
            h->by_id[BP_TRANS_VERIFY_BLOB_ID] = bp_trans_verify_blob_half;
            h->by_id[BP_TRANS_VERIFY_CLUSTER_ID] = bp_trans_verify_cluster_half;
            h->by_id[BP_TRANS_COMPACT_ID] = bp_trans_compact_half;
            h->by_id[BP_TRANSACTION_LIBERATE] = bp_trans_liberate_half;
            h->by_id[BP_TRANSACTION_BLOB_REPORT] = bp_trans_blob_report_half;
            h->by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half;
            h->by_id[BP_TRANSACTION_DUMP] = bp_trans_dump_half;
            h->by_id[BP_TRANSACTION_DELETE_BLOB] = bp_trans_delete_blob_half;
            h->by_id[BP_TRANSACTION_DEFRAG] = bp_trans_defrag_half;
            h->by_id[BP_TRANSACTION_QUERY_ALL_BLOBS] = bp_trans_query_all_blobs_half;
        });
        ASSERT_NE(port_, 0);
        // The session can connect only once the server listens, so it is opened last. From here on
        // session_ holds a live connection that TearDown must close before the server stops.
        ASSERT_EQ(session_.open_remote(port_), "");
    }
    void TearDown() override {
        // Teardown runs against the order of start: the session's close still talks to the server,
        // and the server still uses the configuration, log and store it was started with. The null
        // checks cover a start that failed halfway.
        session_.close();
        server_.stop();
        if (config_ != nullptr) bp_config_destroy(config_);
        if (log_ != nullptr) ml_log_destroy(log_);
        if (store_ != nullptr) bp_memory_store_destroy(store_);
        if (!dir_.empty()) EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        ml_thread_package_fini();
        BankTest::TearDown();
    }

    bp_session_handle_t *s() { return session_.session; }
    // The report and dump calls take a transaction instead of a session handle, so this hands out
    // the one belonging to the session's client.
    transact_t *transaction() { return bp_client_get_transaction(bp_session_handle_get_client(s())); }
    std::vector<uint8_t> store(const std::vector<uint8_t> &data) { return session_.store(data); }
    bp_memory_store_counters_t counters() { return bp_memory_store_counters(store_); }

    // The BLOBs the server lists: tag and references.
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> listing() {
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> out;
        bp_handle_query_iterator_t *it = nullptr;
        EXPECT_EQ(text_of(bp_handle_query_iterator_create(s(), nullptr, &it)), "");
        if (it == nullptr) return out;
        rope *tag = rope_create_cstr("");
        // An empty tag marks the end of the listing. The bound of 1000 keeps a listing that never
        // ends from hanging the test; it would also cut off a longer one, so tests must store
        // fewer BLOBs than that.
        for (int guard = 0; guard < 1000; ++guard) {
            // The record points at the one rope made above, which is filled anew for each row and
            // stays owned by this method.
            bp_blob_query_record_t r{tag, 0, 0, 0, 0, 0, 0, 0};
            std::string e = text_of(bp_handle_query_iterator_next(it, nullptr, &r));
            EXPECT_EQ(e, "");
            if (!e.empty() || rope_length(tag) == 0) break;
            const auto *b = reinterpret_cast<const uint8_t *>(rope_data(tag));
            // The bytes are copied out here because the next row overwrites the rope.
            out.emplace_back(std::vector<uint8_t>(b, b + rope_length(tag)), r.reference_count);
        }
        rope_destroy(tag);
        bp_handle_query_iterator_destroy(it);
        return out;
    }

    std::string retrieve(const std::vector<uint8_t> &tag, std::vector<uint8_t> *out) {
        return bp_maint_test::retrieve_whole(s(), nullptr, tag, out);
    }

    std::string remove(const std::vector<uint8_t> &tag, uint32_t references, bp_statistics_operation_t *o = nullptr) {
        // Takes the figures when the caller passes no statistics of its own, since the delete
        // calls are given a valid pointer either way.
        bp_statistics_operation_t own;
        bp_statistics_operation_init(&own);
        bp_delete_request_t request{tag.data(), references, 0, 1};
        // A reference count of 0 selects the call that deletes the BLOB whatever its count; any
        // other number drops just that many references.
        return text_of(references == 0 ? bp_handle_delete_blob_all(s(), nullptr, &request, o != nullptr ? o : &own)
                                        : bp_handle_delete_blob_references(s(), nullptr, &request, o != nullptr ? o : &own));
    }

    std::string compact(bp_compact_stat *stat) {
        // Cancellation is reported apart from the error text, so it is checked here and callers
        // need to look only at the returned string.
        bool cancelled = false;
        std::string e = text_of(bp_handle_compact(s(), nullptr, &cancelled, stat));
        EXPECT_FALSE(cancelled);
        return e;
    }

    std::string verify(uint32_t actions, int32_t *status, std::string *findings) {
        return text_of(bp_handle_verify(s(), nullptr, actions, false, nullptr, 0, status, findings));
    }

    std::string dir_;
    bp_memory_store_t *store_ = nullptr;
    bp_config_t *config_ = nullptr;
    ml_log *log_ = nullptr;
    bp_test::LoopbackServer server_;
    uint16_t port_ = 0;
    Session session_;
};

TEST_F(MemoryMaintenance, ListsAndDeletesReferencesAsTheDiskStoreAnswers) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<uint8_t> a = store(noise(90000, 1));
    const std::vector<uint8_t> b = store(noise(70000, 2));
    // Storing the same bytes again must return the same tag and add a reference, which gives a the
    // count of 2 that the cases below start from.
    EXPECT_EQ(store(noise(90000, 1)), a) << "the same bytes are the same BLOB";
    // Tags depend on the content, so the test cannot know whether a or b comes first. Only the
    // expected side is sorted; the listing is compared as it came, which also checks its order.
    auto sorted = [](std::vector<std::pair<std::vector<uint8_t>, uint32_t>> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(listing(), sorted({{a, 2}, {b, 1}})) << "tags in order with their references";

    // Has the length of a real tag, so that the refusal is about a BLOB that is not there and not
    // about the tag's width.
    const std::vector<uint8_t> absent(a.size(), 0x5A);
    struct Case {
        const char *what;
        std::vector<uint8_t> tag;
        uint32_t references;
        std::string code;  // of the error; "" for none
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> after;
    } cases[] = {
        {"more references than the BLOB holds", a, 3, std::to_string(BP_ERROR_INVALID_ARGUMENT), sorted({{a, 2}, {b, 1}})},
        {"a tag that is not stored", absent, 1, std::to_string(BP_ERROR_BLOB_NOT_FOUND), sorted({{a, 2}, {b, 1}})},
        {"all of a tag that is not stored", absent, 0, std::to_string(BP_ERROR_BLOB_NOT_FOUND), sorted({{a, 2}, {b, 1}})},
        {"one of two references", a, 1, "", sorted({{a, 1}, {b, 1}})},
        {"the last reference", a, 1, "", sorted({{b, 1}})},
        {"all references", b, 0, "", {}},
    };
    // The cases form a sequence. The three refused ones must leave a at 2 and b at 1; then a goes
    // from 2 to 1 to gone, and b goes in one call. Reordering them breaks the expected listings.
    for (const Case &c : cases) {
        bp_statistics_operation_t o;
        bp_statistics_operation_init(&o);
        const std::string e = remove(c.tag, c.references, &o);
        EXPECT_EQ(code_of(e), c.code) << c.what << ": " << e;
        // Released bytes are expected only of a delete that succeeded.
        if (c.code.empty()) EXPECT_GT(o.input_bytes, 0u) << c.what << ": the bytes the delete released";
        EXPECT_EQ(listing(), c.after) << c.what;
    }
}

TEST_F(MemoryMaintenance, CompactAfterDeleteGivesBackOnlyWhatNoBlobHolds) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<uint8_t> data_a = noise(300000, 11);
    // c begins with a's bytes: most of their blocklets are shared.
    std::vector<uint8_t> data_c(data_a.begin(), data_a.begin() + 200000);
    // c becomes 200000 bytes of a followed by 100000 of its own, 300000 in all. The blocklet
    // around the seam may differ from a's, so the test does not count on an exact shared size.
    const std::vector<uint8_t> tail = noise(100000, 13);
    data_c.insert(data_c.end(), tail.begin(), tail.end());
    const std::vector<uint8_t> a = store(data_a);
    const std::vector<uint8_t> b = store(noise(200000, 12));
    const std::vector<uint8_t> c = store(data_c);

    bp_compact_stat stat{};
    // A first run with nothing deleted is the baseline: it must find nothing to reclaim, so
    // whatever the later run reports comes from the delete.
    ASSERT_EQ(compact(&stat), "");
    EXPECT_EQ(stat.bytes_reclaimed, 0u) << "every blocklet is held";
    EXPECT_EQ(stat.clusters_compacted, 0u);

    const bp_memory_store_counters_t before = counters();
    // Deleting removes the BLOB but not its data, so bytes_held has to stay equal until the next
    // compaction.
    ASSERT_EQ(remove(a, 0), "");
    EXPECT_EQ(counters().bytes_held, before.bytes_held) << "a delete leaves the blocklets to compaction";

    ASSERT_EQ(compact(&stat), "");
    const bp_memory_store_counters_t after = counters();
    EXPECT_GT(stat.bytes_reclaimed, 0u);
    // a is 300000 bytes long. Reclaiming that much would mean that blocklets c still needs went
    // with it; reclaiming 0 would mean that a's own last part was kept.
    EXPECT_LT(stat.bytes_reclaimed, 300000u) << "a's blocklets that c shares stay";
    // Two separate measures must agree: the figure sent back in the reply, and the drop in the
    // store's counter.
    EXPECT_EQ(before.bytes_held - after.bytes_held, stat.bytes_reclaimed) << "the reply says what memory gave back";
    EXPECT_LT(after.blocklets_held, before.blocklets_held);
    EXPECT_EQ(stat.clusters_compacted, 1u);
    EXPECT_EQ(stat.clusters_remaining, 0u);

    std::vector<uint8_t> got;
    // Figures alone would not show that the wrong blocklets went, so both remaining BLOBs are read
    // back and compared byte for byte.
    EXPECT_EQ(retrieve(b, &got), "");
    EXPECT_TRUE(got == noise(200000, 12)) << "b reads back whole";
    EXPECT_EQ(retrieve(c, &got), "");
    EXPECT_TRUE(got == data_c) << "c reads back whole: its shared blocklets were kept";

    // A second run straight after the first must reclaim 0, which shows that the first one left
    // nothing behind.
    ASSERT_EQ(compact(&stat), "");
    EXPECT_EQ(stat.bytes_reclaimed, 0u) << "nothing is left to give back";

    // a stored again after its blocklets went: its data comes again.
    EXPECT_EQ(store(data_a), a);
    // a's unshared blocklets were reclaimed, so a whole read shows that the second store brought
    // their data back and did not merely file a BLOB that refers to them.
    EXPECT_EQ(retrieve(a, &got), "");
    EXPECT_TRUE(got == data_a);
    int32_t status = -1;
    std::string findings;
    EXPECT_EQ(verify(BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_INDEX | BP_VERIFY_BLOB_DATA, &status, &findings), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK) << findings;
}

TEST_F(MemoryMaintenance, VerifyFindsADamagedBlockletAndTheBlobThatHoldsIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<uint8_t> a = store(noise(150000, 21));
    // Read between the two stores, so it counts a's blocklets alone. If a kept 5, b's first
    // blocklet is number 6, the number used for the damage below.
    const uint64_t kept = counters().blocklets_kept;
    const std::vector<uint8_t> b = store(noise(150000, 22));
    ASSERT_GT(counters().blocklets_kept, kept);

    int32_t status = -1;
    // Starts with text in it, so that the empty result expected below shows that verify really
    // wrote to the string.
    std::string findings = "x";
    ASSERT_EQ(verify(BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA, &status, &findings), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
    EXPECT_EQ(findings, "");

    // One byte of b's first blocklet flipped behind the store's back.
    bp_memory_store_faults_t faults;
    // Blocklets are numbered from 1 in the order in which they were kept, so kept + 1 is the first
    // one b added. The two BLOBs are different noise, which keeps a out of the damage.
    faults.damage_at = kept + 1;
    bp_memory_store_set_faults(store_, faults);

    ASSERT_EQ(verify(BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA, &status, &findings), "");
    EXPECT_EQ(status, BP_VERIFY_STATUS_CORRUPT);
    // One damaged blocklet shows up three times: through the BLOB that holds it, through its
    // cluster, and in the count. The whole text is compared, so a change in its wording or line
    // breaks fails here.
    EXPECT_EQ(findings, "Damaged BLOBs: 1\n  BLOB " + hex(b) + "\nDamaged clusters: 1\n  Cluster 1\nDamaged blocklets: 1\n");

    struct Case {
        const std::vector<uint8_t> *tag;
        bool valid;
    } cases[] = {{&a, true}, {&b, false}};
    for (const Case &c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves it untouched fails
        // the check.
        bool valid = !c.valid;
        EXPECT_EQ(text_of(bp_handle_verify_blob(s(), nullptr, c.tag->data(), c.tag->size(), &valid)), "");
        EXPECT_EQ(valid, c.valid) << hex(*c.tag);
    }
    std::vector<uint8_t> absent(a.size(), 0x11);
    // Set to true so that the later check shows that the failed call cleared it.
    bool valid = true;
    EXPECT_EQ(code_of(text_of(bp_handle_verify_blob(s(), nullptr, absent.data(), absent.size(), &valid))),
              std::to_string(BP_ERROR_BLOB_NOT_FOUND));
    EXPECT_FALSE(valid);

    // The blocklet verify marked corrupt is matched as such: a client that
    // stores the same bytes again sends its data, which repairs it.
    EXPECT_EQ(store(noise(150000, 22)), b);
    ASSERT_EQ(verify(BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA, &status, &findings), "");
    // The findings are printed on failure, because the status alone would not tell which blocklet
    // is still bad.
    EXPECT_EQ(status, BP_VERIFY_STATUS_OK) << findings;
    std::vector<uint8_t> got;
    EXPECT_EQ(retrieve(b, &got), "");
    EXPECT_TRUE(got == noise(150000, 22));
}

TEST_F(MemoryMaintenance, VerifyClusterChecksTheClustersThePoolHas) {
    ASSERT_NO_FATAL_FAILURE(start());
    // These 100000 bytes are expected to fit into one cluster, which makes 1 the valid number and
    // puts 0 and 2 just outside the range on either side.
    store(noise(100000, 31));
    // The status matters on failures too: a refused call must still set ERROR. Without waiting,
    // the answer is REQUESTED, as the call returns before there is a result; only the waiting call
    // can say OK.
    struct Case {
        uint32_t cluster;
        bool wait;
        std::string code;
        int32_t status;
    } cases[] = {
        {0, true, std::to_string(BP_ERROR_INVALID_ARGUMENT), BP_VERIFY_STATUS_ERROR},
        {2, true, std::to_string(BP_ERROR_INVALID_ARGUMENT), BP_VERIFY_STATUS_ERROR},
        {1, true, "", BP_VERIFY_STATUS_OK},
        {1, false, "", BP_VERIFY_STATUS_REQUESTED},
    };
    for (const Case &c : cases) {
        int32_t status = -1;
        const std::string e =
            text_of(bp_handle_verify_cluster(s(), nullptr, BP_VERIFY_ONE_CLUSTER, c.cluster, c.wait, &status));
        EXPECT_EQ(code_of(e), c.code) << "cluster " << c.cluster << ": " << e;
        EXPECT_EQ(status, c.status) << "cluster " << c.cluster;
    }
}

// A liberate run to its end: the start's error, else the finish's.
std::string liberate(bp_session_handle_t *s, const std::vector<uint32_t> &clusters, bp_liberate_status_t *status,
                     uint16_t flags = 0) {
    // Works in three stages, start, finish and status, and stops at the first error. *status is
    // written only if start and finish both succeeded, so after an error it holds what the caller
    // had in it.
    bp_handle_liberate_t *l = bp_handle_liberate_create(s);
    // An empty list is passed as a null pointer with length 0, which asks for the whole pool and
    // not for no clusters.
    std::string e = text_of(bp_handle_liberate_start(l, nullptr, clusters.empty() ? nullptr : clusters.data(),
                                                     clusters.size(), flags));
    if (e.empty()) {
        e = text_of(bp_handle_liberate_finish(l));
        if (e.empty()) e = text_of(bp_handle_liberate_status(l, status));
    }
    // Reached on both paths, so the handle is also released after a refused start.
    bp_handle_liberate_destroy(l);
    return e;
}

TEST_F(MemoryMaintenance, LiberateIsRefusedWhileReferencesAreCounted) {
    ASSERT_NO_FATAL_FAILURE(start());
    store(noise(50000, 41));
    bp_liberate_status_t status{};
    // The pool was started with its default settings, under which references are counted; the test
    // below has to switch that off before it can liberate.
    const std::string e = liberate(s(), {}, &status);
    EXPECT_EQ(code_of(e), std::to_string(BP_ERROR_INVALID_ARGUMENT)) << e;
    EXPECT_NE(e.find("Cannot liberate when reference counts are enabled."), std::string::npos) << e;
}

TEST_F(MemoryMaintenance, LiberateGivesBackWhatNoBlobHolds) {
    ASSERT_NO_FATAL_FAILURE(start({"ReferenceCounting_=Disabled"}));
    const std::vector<uint8_t> a = store(noise(120000, 51));
    const std::vector<uint8_t> b = store(noise(80000, 52));
    // Leaves a's 120000 bytes held by no BLOB, and these are what the runs below may or may not
    // give back.
    ASSERT_EQ(remove(a, 0), "");
    const bp_memory_store_counters_t before = counters();
    bp_liberate_status_t status{};
    // The second list starts with cluster 1, which exists, and then names 9, which does not. The
    // whole list must be refused, so the check after the loop would catch a run that handled 1
    // before it rejected 9.
    for (const std::vector<uint32_t> &bad : {std::vector<uint32_t>{0}, std::vector<uint32_t>{1, 9}})
        EXPECT_EQ(code_of(liberate(s(), bad, &status)), std::to_string(BP_ERROR_INVALID_ARGUMENT)) << bad.back();
    EXPECT_EQ(counters().bytes_held, before.bytes_held) << "a refused run gives back nothing";
    // This run goes over the cluster and still frees nothing, so a's bytes are there for the next
    // run to give back.
    ASSERT_EQ(liberate(s(), {}, &status, BP_LIBERATE_FLAG_SKIP_COMPACTION), "");
    EXPECT_EQ(status.clusters_processed, 1u);
    EXPECT_EQ(counters().bytes_held, before.bytes_held) << "a run that only counts gives back nothing";

    ASSERT_EQ(liberate(s(), {1}, &status), "");
    EXPECT_EQ(status.clusters_total, 1u);
    EXPECT_EQ(status.clusters_processed, 1u);
    EXPECT_EQ(status.blobs_in_pool, 1u);
    // The difference can be exact here, unlike in the compaction test, because a and b are
    // separate noise and share no blocklet. Any more than 120000 would have come from b.
    EXPECT_EQ(before.bytes_held - counters().bytes_held, 120000u) << "a's bytes went, b's stayed";
    std::vector<uint8_t> got;
    EXPECT_EQ(retrieve(b, &got), "");
    EXPECT_TRUE(got == noise(80000, 52));
}

TEST_F(MemoryMaintenance, ReportsCountWhatThePoolHolds) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<uint8_t> a = store(noise(60000, 61));
    // The second store of a's bytes adds a reference but no BLOB. That gives three references on
    // two BLOBs, and the checks below depend on the difference.
    store(noise(60000, 61));
    const std::vector<uint8_t> b = store(noise(40000, 62));
    bp_report_t *r = bp_report_create();
    ASSERT_EQ(text_of(bp_handle_report(s(), nullptr, BP_REPORT_SUMMARY, r)), "");
    // Input bytes count what was sent, repeats included: 2 * 60000 + 40000 = 160000, although only
    // 100000 of those bytes are distinct.
    EXPECT_EQ(r->statistics[BP_STAT_INPUT_BYTES], 2 * 60000 + 40000);
    EXPECT_EQ(r->statistics[2], 3) << "BLOB references";
    EXPECT_EQ(r->fields[17], a.size()) << "tag width";
    EXPECT_NE(r->creation_time, 0u);
    // The path goes through the server's configuration and comes back in the report, so it must
    // equal the BPRootDir given in start.
    EXPECT_EQ(std::string(rope_data(r->text), rope_length(r->text)), dir_ + "/pool/");
    bp_report_destroy(r);

    // The BLOBs report two ways: the server's dump of it, and the client's
    // listing of the rows the server sends in batches. Their rows agree.
    auto printed = [](const std::function<ml_error_stack *(o_stream *)> &print, std::string *text) {
        // Catches what a print function writes to a stream in a rope and hands it on as a string,
        // so that both kinds of report can be compared as text. The error text is returned
        // separately.
        rope *r = rope_create_cstr("");
        o_stream *out = os_create();
        os_att_rope(out, r);
        std::string e = text_of(print(out));
        // Must come before the rope is read, or text still buffered in the stream would be
        // missing.
        os_flush(out);
        text->assign(rope_data(r), rope_length(r));
        os_destroy(out);
        rope_destroy(r);
        return e;
    };
    // Picks the BLOB rows out of a report by shape: a row starts with exactly 2 * a.size()
    // upper-case hex digits and then a space. Titles, headings and totals do not match, so the two
    // reports may differ in those.
    auto rows_of = [&a](const std::string &text) {
        std::vector<std::string> rows;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // The last line may lack a line break; it then ends where the text does.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.size() > 2 * a.size() && line[2 * a.size()] == ' ' &&
                line.find_first_not_of("0123456789ABCDEF") == 2 * a.size())
                rows.push_back(line);
            at = end + 1;
        }
        return rows;
    };
    std::string dumped, listed;
    ASSERT_EQ(printed([this](o_stream *out) { return bp_trans_dump_blobs_report(out, nullptr, transaction(), ""); },
                      &dumped),
              "");
    ASSERT_EQ(printed([this, &a](o_stream *out) { return bp_trans_blob_report_listing(transaction(), a.size(), "", out); },
                      &listed),
              "");
    const std::vector<std::string> rows = rows_of(dumped);
    // Two rows for three stores: the repeated BLOB takes one row with a count of 2.
    ASSERT_EQ(rows.size(), 2u) << dumped;
    EXPECT_EQ(rows_of(listed), rows) << listed;
    // Rows come in tag order, and which of a and b is smaller depends on their content, so the
    // expected order is worked out here.
    const std::vector<uint8_t> &first = std::min(a, b), &second = std::max(a, b);
    // Compares the tag's digits and the ten characters after them, which hold the row's position:
    // nine blanks and a 1 for the first row.
    EXPECT_EQ(rows[0].substr(0, 2 * a.size() + 10), hex(first) + "         1");
    EXPECT_EQ(rows[1].substr(0, 2 * a.size() + 10), hex(second) + "         2");
    const std::string &row_a = rows[a < b ? 0 : 1];
    // Expects the reference count 2 and the length 60000 side by side, with the column widths
    // written out as blanks. The length is that of one copy, not of both stores together.
    EXPECT_NE(row_a.find("        2            60000 "), std::string::npos) << "a's references and length: " << row_a;
    EXPECT_NE(dumped.find("BLOB Statistics for " + dir_ + "/pool/"), std::string::npos) << dumped;

    std::string one;
    // The filter takes the tag as raw bytes, not as hex digits, so the vector is copied into a
    // string as it is. The report must then hold b's row alone.
    ASSERT_EQ(printed([this, &b](o_stream *out) {
        return bp_trans_dump_blobs_report(out, nullptr, transaction(), std::string(b.begin(), b.end()));
    }, &one),
              "");
    ASSERT_EQ(rows_of(one).size(), 1u) << one;
    EXPECT_EQ(rows_of(one)[0].substr(0, 2 * b.size()), hex(b));
}

// In a pool that numbers its BLOBs (sequence tags), the BLOBs report's
// sequence column is each tag's number, as the disk store's header keeps it.
TEST_F(MemoryMaintenance, BlobsReportOfSequenceTagsShowsTheirNumbers) {
    ASSERT_NO_FATAL_FAILURE(start({"BLOBTag=Sequence"}));
    const std::vector<uint8_t> first = store(noise(30000, 71));
    const std::vector<uint8_t> second = store(noise(30000, 72));
    // Sequence tags are 16 bytes wide here, which shows that the setting took effect before the
    // pool was opened.
    ASSERT_EQ(first.size(), 16u);
    rope *r = rope_create_cstr("");
    o_stream *out = os_create();
    os_att_rope(out, r);
    EXPECT_EQ(text_of(bp_trans_dump_blobs_report(out, nullptr, transaction(), "")), "");
    os_flush(out);
    const std::string text(rope_data(r), rope_length(r));
    os_destroy(out);
    rope_destroy(r);
    // Tag, position, sequence.
    EXPECT_NE(text.find(hex(first) + "         1         1 "), std::string::npos) << text;
    // Position and sequence are both 2, as no BLOB was deleted between the stores. The two
    // ten-wide columns are matched as one string directly after the tag.
    EXPECT_NE(text.find(hex(second) + "         2         2 "), std::string::npos) << text;
}

// An analysis pool refuses compaction as the disk store's does, and keeps
// what it holds.
TEST_F(MemoryMaintenance, AnalysisPoolRefusesCompaction) {
    ASSERT_NO_FATAL_FAILURE(start({"PoolType_=Analysis"}));
    store(noise(30000, 73));
    bp_compact_stat stat{};
    const std::string e = compact(&stat);
    EXPECT_EQ(code_of(e), std::to_string(BP_ERROR_UNSUPPORTED)) << e;
    // The reference and the wording are matched as well as the code, since both have to be the
    // same as the disk store's answer.
    EXPECT_NE(e.find("Internal reference #E06C2124."), std::string::npos) << e;
    EXPECT_NE(e.find("Compact is unsupported on an analysis Blockpool."), std::string::npos) << e;
    // The refused compaction must leave the BLOB listed.
    EXPECT_EQ(listing().size(), 1u);
}

TEST_F(MemoryMaintenance, WhatHasNoMeaningInMemoryGetsTheDiskStoresAnswer) {
    ASSERT_NO_FATAL_FAILURE(start());
    store(noise(30000, 71));
    EXPECT_EQ(text_of(bp_handle_defrag(s(), nullptr, 0)), "") << "the only BLOB sub-tree";
    // Sub-tree 0 was accepted above; 5 is not there. The message shows the number as eight hex
    // digits, hence 0x00000005 below.
    const std::string e = text_of(bp_handle_defrag(s(), nullptr, 5));
    EXPECT_EQ(code_of(e), std::to_string(BP_ERROR_INVALID_ARGUMENT)) << e;
    EXPECT_NE(e.find("BLOB sub-tree 0x00000005 does not exist."), std::string::npos) << e;

    // The dumps of structures on disk: refused, and the connection goes on.
    using Dump = ml_error_stack *(*)(o_stream *, dg_tuple *, transact_t *);
    // The three dumps have the same signature, so casting them to one pointer type lets a single
    // loop check them.
    for (Dump dump : {Dump(bp_trans_dump_cluster_cache), Dump(bp_trans_dump_blob_tree_stats),
                      Dump(bp_trans_dump_work_queue)}) {
        o_stream *out = os_create();
        const std::string refused = text_of(dump(out, nullptr, transaction()));
        os_destroy(out);
        EXPECT_EQ(code_of(refused), std::to_string(BP_ERROR_UNSUPPORTED)) << refused;
        EXPECT_NE(refused.find("is not supported by this store."), std::string::npos) << refused;
    }
    // Repeats a call that worked before the refusals. It succeeds only if the refused dumps left
    // the connection in step for the next transaction.
    EXPECT_EQ(text_of(bp_handle_defrag(s(), nullptr, 0)), "");
}

// The store through its own interfaces: one pool, sessions on it, and
// whole runs of its maintenance.
class MemoryStoreMaintenance : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        dir_ = bp_test::make_temp_dir("bp_memory_store_maint");
        ASSERT_EQ(text_of(bp_memory_store_create(dir_.c_str(), &store_)), "");
        // The interface returns an owning error object, and release() passes its plain pointer to
        // text_of. No error gives a null pointer and an empty text.
        ASSERT_EQ(text_of(bp_memory_store_store(store_).open("/pool/", 0, nullptr, &pool_).release()), "");
    }
    void TearDown() override {
        // The pool handle came from the store, so it has to go before the store is destroyed.
        pool_.reset();
        if (store_ != nullptr) bp_memory_store_destroy(store_);
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        BankTest::TearDown();
    }
    std::unique_ptr<bp::StoreSession> session() {
        std::unique_ptr<bp::StoreSession> s;
        EXPECT_EQ(text_of(pool_->start_session(nullptr, &s).release()), "");
        return s;
    }
    bp::StoreMaintenance &maintenance() { return bp_memory_store_maintenance(store_); }
    // Leaves the stream open for the caller, so a test can write part of a BLOB and do other work
    // before it finishes.
    std::unique_ptr<bp::StoreStream> open_stream(bp::StoreSession *s) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        std::unique_ptr<bp::StoreStream> w;
        EXPECT_EQ(text_of(s->create_store_stream(nullptr, &params, &flags, false, false, 0, nullptr, &w).release()),
                  "");
        return w;
    }
    std::vector<uint8_t> store(bp::StoreSession *s, const std::vector<uint8_t> &data) {
        std::unique_ptr<bp::StoreStream> w = open_stream(s);
        std::vector<uint8_t> tag(s->tag_length());
        // The true marks this write as the last one; finish then fills in the tag, which was sized
        // from the session's tag length beforehand.
        EXPECT_EQ(text_of(w->write(nullptr, data.data(), data.size(), true).release()), "");
        EXPECT_EQ(text_of(w->finish(nullptr, tag.data(), tag.size()).release()), "");
        return tag;
    }
    // n bytes of a BLOB from its start.
    std::string read(bp::RetrieveStream *r, uint64_t n, std::vector<uint8_t> *out) {
        out->assign(n, 0);
        uint64_t got = 0;
        std::string e = text_of(r->read(nullptr, out->data(), n, &got).release());
        // Cuts the buffer down to what arrived, so a short read shows up as a shorter vector and
        // not as trailing zeros.
        out->resize(got);
        return e;
    }
    std::string read_all(bp::StoreSession *s, const std::vector<uint8_t> &tag, std::vector<uint8_t> *out) {
        std::unique_ptr<bp::RetrieveStream> r;
        std::string e = text_of(s->open_retrieve(nullptr, tag.data(), tag.size(), false, false, nullptr, &r).release());
        return e.empty() ? read(r.get(), r->length(), out) : e;
    }
    // A whole compaction on the session; its figures.
    bp_compact_stat compact(bp::StoreSession *s) {
        std::unique_ptr<bp::CompactRun> run;
        // Zeroed first, so a compaction that could not start returns empty figures after its
        // failed check.
        bp_compact_stat stat{};
        EXPECT_EQ(text_of(maintenance().compact(s, nullptr, nullptr, 1, &run).release()), "");
        if (run == nullptr) return stat;
        bool done = false;
        // The work is done in steps until the run says it is done. The bound of 1000 turns a run
        // that never ends into a failed check on done.
        for (int guard = 0; guard < 1000 && !done; ++guard) EXPECT_EQ(text_of(run->step(&done).release()), "");
        EXPECT_TRUE(done);
        // The figures are fetched while the run is still open, before finish closes it.
        EXPECT_EQ(text_of(run->statistics(&stat).release()), "");
        EXPECT_EQ(text_of(run->finish().release()), "");
        return stat;
    }
    std::string dir_;
    bp_memory_store_t *store_ = nullptr;
    std::unique_ptr<bp::PoolHandle> pool_;
};

TEST_F(MemoryStoreMaintenance, OpenStoresAndRetrievesKeepTheirBlockletsThroughCompaction) {
    // One session keeps streams open while the other deletes and compacts, so the blocklets must
    // be protected across sessions and not just within one.
    std::unique_ptr<bp::StoreSession> a = session(), b = session();
    // A retrieve open on a BLOB whose last reference goes.
    const std::vector<uint8_t> gone_data = noise(200000, 81);
    const std::vector<uint8_t> gone = store(a.get(), gone_data);
    std::unique_ptr<bp::RetrieveStream> reading;
    ASSERT_EQ(text_of(a->open_retrieve(nullptr, gone.data(), gone.size(), false, false, nullptr, &reading).release()),
              "");
    std::vector<uint8_t> head;
    // Reads 1000 of the 200000 bytes, which leaves the retrieve in the middle of the BLOB when the
    // delete comes.
    ASSERT_EQ(read(reading.get(), 1000, &head), "");
    bp_statistics_operation_t o;
    bp_statistics_operation_init(&o);
    ASSERT_EQ(text_of(maintenance().delete_blob(b.get(), nullptr, nullptr, gone.data(), 0, false, true, &o).release()),
              "");
    // A store under way: its first rows are cut, the BLOB is not filed yet.
    const std::vector<uint8_t> coming_data = noise(200000, 82);
    std::unique_ptr<bp::StoreStream> coming = open_stream(a.get());
    // 150000 of 200000 bytes, not marked as last. The blocklets cut so far belong to no filed
    // BLOB, so only the open stream can keep them from being reclaimed.
    ASSERT_EQ(text_of(coming->write(nullptr, coming_data.data(), 150000, false).release()), "");

    // Expects 0 for two reasons at once: the deleted BLOB is still being read, and the new one is
    // still being written.
    EXPECT_EQ(compact(b.get()).bytes_reclaimed, 0u) << "everything is still in use";

    std::vector<uint8_t> rest;
    // Asks for the other 199000 bytes; joined to the first 1000 they must give the deleted BLOB
    // whole.
    ASSERT_EQ(read(reading.get(), gone_data.size() - 1000, &rest), "");
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_TRUE(head == gone_data) << "the open retrieve reads on";
    // Sends the last 50000 bytes, now marked as last. The BLOB comes out right only if the
    // blocklets of the first write are still there after the compaction.
    ASSERT_EQ(text_of(coming->write(nullptr, coming_data.data() + 150000, 50000, true).release()), "");
    std::vector<uint8_t> tag(a->tag_length());
    ASSERT_EQ(text_of(coming->finish(nullptr, tag.data(), tag.size()).release()), "");
    std::vector<uint8_t> got;
    ASSERT_EQ(read_all(b.get(), tag, &got), "");
    EXPECT_TRUE(got == coming_data) << "the store files whole";

    // Once the retrieve is closed the deleted BLOB's blocklets go.
    reading.reset();
    coming.reset();
    // With both streams closed, the reclaimed amount is exactly the 200000 bytes of the deleted
    // BLOB. The finished BLOB is now kept by its own filing, not by the stream that wrote it.
    EXPECT_EQ(compact(b.get()).bytes_reclaimed, gone_data.size());
    ASSERT_EQ(read_all(b.get(), tag, &got), "");
    EXPECT_TRUE(got == coming_data);
}

TEST_F(MemoryStoreMaintenance, DataSentAgainRepairsABlockletVerifyFoundDamaged) {
    std::unique_ptr<bp::StoreSession> s = session();
    const std::vector<uint8_t> data = noise(100000, 91);
    const std::vector<uint8_t> tag = store(s.get(), data);
    bp_memory_store_faults_t faults;
    // The store is new and holds only this BLOB, so blocklet 1 is the first one of data.
    faults.damage_at = 1;
    bp_memory_store_set_faults(store_, faults);

    bp::VerifyRequest request;
    request.actions = BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA;
    bp::VerifyResult found;
    ASSERT_EQ(text_of(maintenance().verify(s.get(), nullptr, nullptr, request, nullptr, &found).release()), "");
    EXPECT_EQ(found.status, BP_VERIFY_STATUS_CORRUPT) << bp_verify_findings_text(found.findings);
    std::vector<uint8_t> got;
    ASSERT_EQ(read_all(s.get(), tag, &got), "");
    // The read itself reports no error, so comparing the bytes is what reveals the damage; verify
    // is the operation that names it.
    EXPECT_FALSE(got == data) << "the damage reads back";

    // The verify above has to come first, as it is what marks the blocklet as damaged. The equal
    // tag shows that the content is still recognised as the same BLOB.
    EXPECT_EQ(store(s.get(), data), tag) << "the same bytes, stored again";
    ASSERT_EQ(text_of(maintenance().verify(s.get(), nullptr, nullptr, request, nullptr, &found).release()), "");
    EXPECT_EQ(found.status, BP_VERIFY_STATUS_OK) << bp_verify_findings_text(found.findings);
    ASSERT_EQ(read_all(s.get(), tag, &got), "");
    EXPECT_TRUE(got == data) << "the copy sent again replaced the damaged bytes";
}

using MemoryMaintenanceSession = test_capture::BankTest;

TEST_F(MemoryMaintenanceSession, ASessionOfAnotherStoreIsRefused) {
    bp_memory_store_t *store = nullptr;
    ASSERT_EQ(text_of(bp_memory_store_create(test_tmp::base().c_str(), &store)), "");
    bp::StoreMaintenance &m = bp_memory_store_maintenance(store);
    bp::VerifyResult result;
    // A null session stands in for one that this store did not create. The calls must answer with
    // an error, without using the pointer.
    EXPECT_EQ(code_of(text_of(m.verify(nullptr, nullptr, nullptr, bp::VerifyRequest{}, nullptr, &result).release())),
              std::to_string(BP_ERROR_UNSUPPORTED));
    std::vector<bp::BlobRecord> records;
    EXPECT_EQ(code_of(text_of(m.query_blobs(nullptr, nullptr, {}, 10, &records).release())),
              std::to_string(BP_ERROR_UNSUPPORTED));
    // This call has no error to return, so a width of 0 is its refusal.
    EXPECT_EQ(m.tag_width(nullptr), 0u);
    bp_memory_store_destroy(store);
}

}  // namespace
