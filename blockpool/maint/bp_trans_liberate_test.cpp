// Liberate through session handles, against the engine's Blockpool server
// over a real small pool on disk (no reference counts) on 127.0.0.1: a run
// driven over the wire leaves every cluster as a local run leaves a copy of
// the same pool; the server half refuses malformed start requests (a count
// that does not match its cluster numbers, missing flags) with an error
// record and the session goes on; an unknown command is answered and the
// run goes on; a missing command or a client that goes away mid-run ends
// the connection and the run, which is cancelled before it frees
// anything; reference counts on refuse the start. The client half against
// a raw server: its request bytes, status records of 48 and 64 bytes, and
// short or hostile replies (10021, the record zeroed).
#include "blockpool/engine/bp_trans_liberate.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/store/maint/bp_liberate_pool_test_util.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/network/server.h"
#include "common/network/transact.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_test::text_of;
using liberate_test::BLOCKLETS;
using liberate_test::noise;
using liberate_test::Session;

std::string u32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = char(v >> (24 - 8 * i));
    return s;
}

std::string u64(uint64_t v) { return u32(uint32_t(v >> 32)) + u32(uint32_t(v)); }

std::string status_bytes(uint32_t length, uint64_t first) {
    std::string s = u32(length);
    for (uint32_t i = 0; i < length / 8; i++) s += u64(first + i);
    return s + std::string(length % 8, 'x');
}

// A raw peer script's text for bytes.
std::string escaped(const std::string &bytes) {
    std::string out;
    char b[5];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "\\x%02X", c);
        out += b;
    }
    return out;
}

const std::string kEmptyRecord = u32(4) + u32(0);

// Lines the server logs, kept for the test to look at.
struct LogLines {
    std::mutex mutex;
    std::string text;
    static void write(void *self, const void *bytes, uint64_t n) {
        auto *l = static_cast<LogLines *>(self);
        std::lock_guard<std::mutex> hold(l->mutex);
        l->text.append(static_cast<const char *>(bytes), n);
    }
    bool has(const std::string &line) {
        std::lock_guard<std::mutex> hold(mutex);
        return text.find(line) != std::string::npos;
    }
};

// The engine's Blockpool server over one pool on disk, with the Liberate
// half, on 127.0.0.1 (port chosen by the system).
class Service {
public:
    Service(const std::string &dir, const std::string &pool) {
        const std::string config =
            "=====(BeginBlockpoolServerConfigV1)=====\n"
            "-----(BeginMasterServer)-----\nArguments None\nListenIP *\nServerIP *\nClientIP *\n"
            "Port 0\nMaxClients 8\nHardTerminationTimeout 10\nMemoryLimit None\nServerDir " + dir +
            "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
            "AdminEmail none@localhost\n-----(EndMasterServer)-----\n"
            "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP 127.0.0.0/8\n"
            "Domain None\nDomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\n"
            "TimeoutMillisecs 30000\nAdminEmail none@localhost\nFileWriteRoot " + dir + "/files/\n"
            // The maintenance under test runs without security.
            "AdminWithoutSecurity Yes\n"
            "-----(EndDefaultSettings)-----\n"
            "-----(BeginVirtualServer)-----\nID default\nDesc Pool\nSecurity None\nBPRootDir " + pool +
            "\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";
        EXPECT_EQ(text_of(bp_config_load_text("liberate.conf", config.c_str(), 0600, nullptr, &config_)), "");
        local_store_ = std::make_unique<bp::LocalStore>();
        o_stream *stream = os_create();
        os_att(stream, &lines, LogLines::write, nullptr);
        log_ = ml_log_create(nullptr, "service", stream);
        log_->stream_owned = 1;
        ml_log_set_level(log_, ML_LOG_STREAM, ml_log_level::Warning);
        port_ = running_.start(config_, log_, *local_store_, [](bp_server_halves_t *h) {
            h->maintenance = &bp::local_maintenance();
            h->by_id[BP_TRANSACTION_LIBERATE] = bp_trans_liberate_half;
        });
        EXPECT_NE(port_, 0);
    }
    // Stops the server and closes the pool.
    ~Service() {
        running_.stop();
        bp_config_destroy(config_);
        ml_log_destroy(log_);
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    uint16_t port() const { return port_; }
    size_t connections() {
        std::lock_guard<std::mutex> hold(running_.server()->mutex);
        return running_.server()->connections.size();
    }
    LogLines lines;

private:
    bp_config_t *config_ = nullptr;
    std::unique_ptr<bp::LocalStore> local_store_;  // outlives the server
    ml_log *log_ = nullptr;
    bp_test::LoopbackServer running_;
    uint16_t port_ = 0;
};

// What waits on a channel.
std::string channel(transact_t *t, uint16_t c) {
    std::string bytes(tr_available(t, c), '\0');
    bytes.resize(tr_read(t, c, bytes.data(), bytes.size()));
    return bytes;
}

// One raw transaction: writes (channel, bytes; channel 0 with its EOC),
// EOT both ways; the decoded error record of channel 1 ("" for none, the
// code and first text otherwise, "closed" when the connection ended) and
// the bytes of channel 2.
std::string raw(transact_t *t, const std::vector<std::pair<uint16_t, std::string>> &writes,
                std::string *channel2 = nullptr) {
    for (const auto &[channel, bytes] : writes) {
        ml_error_stack_drop(tr_write(t, channel, bytes.data(), bytes.size()));
        if (channel == 0) ml_error_stack_drop(tr_send_eoc(t, 0));
    }
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return "closed";
    }
    const std::string record = channel(t, 1);
    std::string reply;
    ml_error_stack *received = nullptr;
    uint64_t consumed = 0;
    ml_error_stack *bad = bp_trans_error_record_decode(record.data(), record.size(), &received, &consumed);
    if (bad != nullptr) {
        reply = "malformed " + text_of(bad);
    } else if (received != nullptr) {
        reply = std::to_string(ml_error_stack_code(received)) + ": " + ml_error_stack_text(received, 1);
        while (!reply.empty() && reply.back() == '\n') reply.pop_back();
        ml_error_stack_destroy(received);
    }
    if (channel2 != nullptr) *channel2 = channel(t, 2);
    ml_error_stack_drop(tr_next(t));
    return reply;
}

class LiberateWire : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        dir_ = bp_test::make_temp_dir("liberate_wire");
        pool_ = dir_ + "/a/";
        make_pool(pool_, 0);
    }
    void TearDown() override {
        service_.reset();
        ml_failure_point_reset_all();
        std::filesystem::remove_all(dir_);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    void make_pool(const std::string &directory, int64_t reference_counting) {
        ASSERT_EQ(liberate_test::make_pool(directory, reference_counting, &clusters_), "");
    }
    std::vector<int64_t> counts(const std::string &directory) { return liberate_test::counts(directory, clusters_); }
    std::vector<int64_t> expected(bool skip, const std::vector<uint32_t> *list) {
        std::vector<int64_t> out(BLOCKLETS, 1);
        for (uint32_t i = 1; i < BLOCKLETS; i += 2) {
            bool covered = list == nullptr;
            if (list != nullptr)
                for (uint32_t c : *list) covered = covered || c == clusters_[i];
            if (covered) out[i] = skip ? 0 : -1;
        }
        return out;
    }
    void start_service(const std::string &pool) {
        service_ = std::make_unique<Service>(dir_, pool);
    }
    // A run on the session to its end; the status of the finish, or of the
    // error.
    std::string run(Session &s, const std::vector<uint32_t> *list, uint16_t flags, bp_liberate_status_t *status) {
        bp_handle_liberate_t *l = bp_handle_liberate_create(s.session);
        std::string e = text_of(bp_handle_liberate_start(l, nullptr, list ? list->data() : nullptr,
                                                         list ? list->size() : 0, flags));
        bp_liberate_status_t during{};
        if (e.empty()) e = text_of(bp_handle_liberate_status(l, &during));
        if (e.empty()) {
            EXPECT_EQ(during.clusters_per_pass, 100000u);
        }
        if (e.empty()) e = text_of(bp_handle_liberate_finish(l));
        if (e.empty()) e = text_of(bp_handle_liberate_status(l, status));
        bp_handle_liberate_destroy(l);
        return e;
    }

    std::string dir_, pool_;
    std::vector<uint32_t> clusters_;  // where blocklet i went
    std::unique_ptr<Service> service_;
};

// What a run over the wire leaves is what a local run leaves on a copy of
// the same pool: every cluster, or a list with compaction skipped.
TEST_F(LiberateWire, RemoteRunLeavesWhatALocalRunLeavesOnACopy) {
    const std::vector<uint32_t> first{clusters_[1]};
    struct Case {
        const char *name;
        const std::vector<uint32_t> *list;
        uint16_t flags;
    } cases[] = {{"every cluster", nullptr, 0},
                 {"a list, no compaction", &first, BP_LIBERATE_FLAG_SKIP_COMPACTION}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = dir_ + "/copy/";
        std::filesystem::remove_all(copy);
        std::filesystem::copy(pool_, copy, std::filesystem::copy_options::recursive);
        const std::vector<int64_t> before = counts(pool_);
        EXPECT_EQ(before, std::vector<int64_t>(BLOCKLETS, 1));

        bp_liberate_status_t remote{}, local{};
        start_service(pool_);
        {
            Session s(service_->port());
            ASSERT_EQ(s.error, "");
            EXPECT_EQ(run(s, c.list, c.flags, &remote), "");
            // The conversation is over: the session's transactions go on.
            EXPECT_EQ(text_of(bp_trans_ping_client(s.transaction())), "");
        }
        service_.reset();
        {
            Session s(copy);
            ASSERT_EQ(s.error, "");
            EXPECT_EQ(run(s, c.list, c.flags, &local), "");
        }
        EXPECT_EQ(remote.state, BP_LIBERATE_IDLE);
        EXPECT_EQ(remote.passes, 1u);
        EXPECT_EQ(remote.blobs_in_pool, BLOCKLETS / 2);
        EXPECT_EQ(remote.blobs_processed, BLOCKLETS / 2);
        EXPECT_EQ(remote.clusters_processed, remote.clusters_total);
        for (auto [a, b] : {std::pair{uint64_t(remote.state), uint64_t(local.state)},
                            {remote.clusters_per_pass, local.clusters_per_pass},
                            {remote.blobs_in_pool, local.blobs_in_pool},
                            {remote.blobs_processed, local.blobs_processed},
                            {remote.clusters_total, local.clusters_total},
                            {remote.clusters_processed, local.clusters_processed},
                            {remote.passes, local.passes}})
            EXPECT_EQ(a, b);
        const std::vector<int64_t> want = expected(c.flags != 0, c.list);
        EXPECT_EQ(counts(pool_), want);
        EXPECT_EQ(counts(copy), want);
        // The next case starts again from a pool where every blocklet is held.
        std::filesystem::remove_all(pool_);
        make_pool(pool_, 0);
    }
}

std::string start(transact_t *t, const std::string &list, const std::string &flags) {
    std::vector<std::pair<uint16_t, std::string>> w{{0, "Liberate"}, {3, list}};
    if (!flags.empty()) w.push_back({2, flags});
    return raw(t, w);
}

// Start requests the server refuses before a run exists: an error record
// on channel 1, and the session goes on (a ping, then a run that works).
TEST_F(LiberateWire, MalformedStartsAreRefusedAndTheSessionGoesOn) {
    const std::string flag0(2, '\0');
    struct Case {
        const char *name;
        std::string list, flags, reply;
    } cases[] = {
        {"count above its numbers", u64(2) + u32(1), flag0, "10022: The liberate request announces 2 clusters"},
        {"count below its numbers", u64(0) + u32(1), flag0, "10022: The liberate request announces 0 clusters"},
        {"a count nothing backs", u64(uint64_t(1) << 61) + u32(1), flag0, "10022: The liberate request announces"},
        {"numbers cut short", u64(1) + std::string(3, '\1'), flag0, "10022: The liberate request announces 1"},
        {"no count", std::string(5, '\0'), flag0, "10022: The liberate request holds no cluster count."},
        {"no flags", u64(0), "", "10022: The liberate request holds no valid flags."},
        {"flags too long", u64(0), std::string(3, '\0'), "10022: The liberate request holds no valid flags."},
        {"cluster 0", u64(1) + u32(0), flag0, "is not a valid cluster number. Cluster numbers start at 1."},
        {"a cluster past the highest", u64(1) + u32(4000000000u), flag0, "is not a valid cluster number."},
    };
    start_service(pool_);
    Session s(service_->port());
    ASSERT_EQ(s.error, "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = start(s.transaction(), c.list, c.flags);
        EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
        EXPECT_EQ(text_of(bp_trans_ping_client(s.transaction())), "");
    }
    bp_liberate_status_t status{};
    EXPECT_EQ(run(s, nullptr, 0, &status), "");
    EXPECT_EQ(status.passes, 1u);
}

// The follow-ups of a run started with a count of 0 (every cluster): an
// unknown command is answered and the run goes on; status and finish carry
// a 56-byte record before an empty error record; after the finish the
// session's transactions go on.
TEST_F(LiberateWire, FollowUpCommandsOverTheWire) {
    start_service(pool_);
    {
        Session s(service_->port());
        ASSERT_EQ(s.error, "");
        transact_t *t = s.transaction();
        ASSERT_EQ(start(t, u64(0), std::string(2, '\0')), "");
        std::string status;
        EXPECT_EQ(raw(t, {{1, u32(1)}}, &status), "7: Unknown liberate command.");
        EXPECT_EQ(status, "");
        EXPECT_EQ(raw(t, {{1, u32(BP_LIBERATE_COMMAND_STATUS)}}, &status), "");
        ASSERT_EQ(status.size(), 60u);
        EXPECT_EQ(status.substr(0, 4), u32(56));
        EXPECT_EQ(raw(t, {{1, u32(BP_LIBERATE_COMMAND_FINISH)}}, &status), "");
        ASSERT_EQ(status.size(), 60u);
        EXPECT_EQ(status.substr(0, 12), u32(56) + u64(BP_LIBERATE_IDLE));
        // clusters total (bytes 36..43) equals clusters processed (44..51).
        EXPECT_EQ(status.substr(36, 8), status.substr(44, 8));
        EXPECT_EQ(status.substr(52, 8), u64(1)) << "one pass";
        EXPECT_EQ(text_of(bp_trans_ping_client(t)), "");
    }
    service_.reset();
    EXPECT_EQ(counts(pool_), expected(false, nullptr));
}

// A follow-up without its command ends the connection; the server serves
// the next one, whose run finds the pool free.
TEST_F(LiberateWire, AMissingCommandEndsTheConnection) {
    start_service(pool_);
    {
        Session s(service_->port());
        ASSERT_EQ(s.error, "");
        ASSERT_EQ(start(s.transaction(), u64(0), std::string(2, '\0')), "");
        EXPECT_EQ(raw(s.transaction(), {{3, "x"}}), "closed");
        s.dropped = true;
    }
    Session again(service_->port());
    ASSERT_EQ(again.error, "");
    bp_liberate_status_t status{};
    EXPECT_EQ(run(again, nullptr, 0, &status), "");
    EXPECT_EQ(status.passes, 1u);
}

// Reference counts on: the start is refused with error 7, locally and over
// the wire, no run starts and the session goes on.
TEST_F(LiberateWire, ReferenceCountsOnRefuseTheStart) {
    const std::string counted = dir_ + "/counted/";
    make_pool(counted, 1);
    const char *refusal = "7: Liberate is only supported when reference counts are disabled.";
    bp_liberate_status_t status{};
    {
        Session s(counted);
        ASSERT_EQ(s.error, "");
        EXPECT_EQ(run(s, nullptr, 0, &status), refusal);
    }
    start_service(counted);
    Session s(service_->port());
    ASSERT_EQ(s.error, "");
    bp_handle_liberate_t *l = bp_handle_liberate_create(s.session);
    EXPECT_EQ(text_of(bp_handle_liberate_start(l, nullptr, nullptr, 0, 0)), refusal);
    status.passes = 9;
    EXPECT_EQ(text_of(bp_handle_liberate_status(l, &status)), "");
    EXPECT_EQ(status.passes, 0u) << "no run to ask";
    EXPECT_EQ(text_of(bp_handle_liberate_finish(l)), "");
    bp_handle_liberate_destroy(l);
    EXPECT_EQ(text_of(bp_trans_ping_client(s.transaction())), "");
}

// A server that does not offer the conversation (the in-memory stand-in
// store) refuses it with error 7 as a reply error; the client reads it as
// such, keeps no run to talk to and the session goes on.
TEST_F(LiberateWire, AServerWithoutTheConversationRefusesIt) {
    bp_test::StandinService standin;
    Session s(standin.port());
    ASSERT_EQ(s.error, "");
    bp_handle_liberate_t *l = bp_handle_liberate_create(s.session);
    EXPECT_EQ(text_of(bp_handle_liberate_start(l, nullptr, nullptr, 0, 0)),
              "7: The transaction \"Liberate\" is not supported by this server. Try upgrading the server.");
    bp_liberate_status_t status{};
    EXPECT_EQ(text_of(bp_handle_liberate_status(l, &status)), "");
    EXPECT_EQ(text_of(bp_handle_liberate_cancel(l)), "");
    EXPECT_EQ(text_of(bp_handle_liberate_finish(l)), "");
    bp_handle_liberate_destroy(l);
    EXPECT_EQ(text_of(bp_trans_ping_client(s.transaction())), "");
}

// Holds the first BLOB of a filter phase until released (or a minute).
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, open = false;
    static Gate &the() {
        static Gate g;
        return g;
    }
    static bool handler(uint64_t *, const char *name) {
        if (strcmp(name, "LIBERATE_FILTER_BLOB") != 0) return false;
        Gate &g = the();
        std::unique_lock<std::mutex> hold(g.mutex);
        g.entered = true;
        g.cv.notify_all();
        test_wait::until(g.cv, hold, [&] { return g.open; }, "the test to let the filter go on");
        return false;
    }
};

// A client that goes away mid-run: the server cancels the run before it
// frees anything, waits for it, and serves the next client, whose run finds
// the pool free.
TEST_F(LiberateWire, ADisconnectMidRunCancelsTheRun) {
    Gate &gate = Gate::the();
    gate.entered = gate.open = false;
    ml_failure_point_set_handler(Gate::handler);
    start_service(pool_);
    {
        Session s(service_->port());
        ASSERT_EQ(s.error, "");
        bp_handle_liberate_t *l = bp_handle_liberate_create(s.session);
        ASSERT_EQ(text_of(bp_handle_liberate_start(l, nullptr, nullptr, 0, 0)), "");
        {
            std::unique_lock<std::mutex> hold(gate.mutex);
            ASSERT_TRUE(test_wait::until(gate.cv, hold, [&] { return gate.entered; }, "the run's filter"));
        }
        bp_liberate_status_t status{};
        EXPECT_EQ(text_of(bp_handle_liberate_status(l, &status)), "");
        EXPECT_EQ(status.state, BP_LIBERATE_STARTED);
        bp_trans_drop_connection(s.transaction());
        s.dropped = true;
        bp_handle_liberate_destroy(l);
    }
    // Released once the server has cancelled the run.
    EXPECT_TRUE(test_wait::until([&] { return service_->lines.has("the run is cancelled"); },
                                 "the server to cancel the run"));
    {
        std::lock_guard<std::mutex> hold(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    test_wait::until([&] { return service_->connections() == 0; }, "the server to end the connection");
    EXPECT_EQ(service_->connections(), 0u);
    ml_failure_point_reset_all();
    service_.reset();
    EXPECT_EQ(counts(pool_), std::vector<int64_t>(BLOCKLETS, 1)) << "nothing freed";
    start_service(pool_);
    Session next(service_->port());
    ASSERT_EQ(next.error, "");
    bp_liberate_status_t status{};
    EXPECT_EQ(run(next, nullptr, 0, &status), "");
}

// --- The client half against a raw server ------------------------------

class LiberateClient : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    // Runs client against a raw peer playing script as the server.
    std::string against(const std::string &script, const std::function<ml_error_stack *(transact_t *)> &client,
                        bp_raw_peer_result *result = nullptr) {
        bp_test::TransactPair p;
        bp_raw_peer_result r;
        std::string peer;
        std::thread server([&] {
            peer = text_of(bp_raw_peer_run(p.server, script, &r));
            if (r.closed) cs_pipe_close(p.b);
        });
        std::string e = text_of(client(p.client));
        server.join();
        if (result != nullptr) *result = r;
        return e;
    }
};

// The start's request: the name, the count and the numbers big-endian on
// channel 3, the flag on channel 2.
TEST_F(LiberateClient, StartRequestBytes) {
    const uint32_t list[] = {5, 0x01020304};
    bp_raw_peer_result r;
    const std::string reply = "wait-eot\nread 0\nread 3\nread 2\nwrite 1 " + escaped(kEmptyRecord) + "\neot\n";
    EXPECT_EQ(against(reply, [&](transact_t *t) { return bp_trans_liberate_start_client(t, list, 2, 1); }, &r), "");
    ASSERT_EQ(r.reads.size(), 3u);
    EXPECT_EQ(r.reads[0], "0:Liberate");
    EXPECT_EQ(r.reads[1], "3:" + u64(2) + u32(5) + u32(0x01020304));
    EXPECT_EQ(r.reads[2], "2:" + std::string("\0\1", 2));
    EXPECT_EQ(against(reply, [&](transact_t *t) { return bp_trans_liberate_start_client(t, nullptr, 0, 0); }, &r),
              "");
    EXPECT_EQ(r.reads[1], "3:" + u64(0)) << "every cluster";
    EXPECT_EQ(against("wait-eot\nread 1\nwrite 1 " + escaped(kEmptyRecord) + "\neot\n",
                      [&](transact_t *t) { return bp_trans_liberate_cancel_client(t); }, &r),
              "");
    EXPECT_EQ(r.reads[0], "1:" + u32(BP_LIBERATE_COMMAND_CANCEL));
}

// Status replies: 56 and 64 bytes are read (the last 8 of 64 dropped); a
// shorter record, bytes missing, or a broken error record are 10021 with
// the record zeroed; the server's own error comes back as it is, also as
// the reply error of a refusal.
TEST_F(LiberateClient, StatusReplies) {
    struct Case {
        const char *name;
        std::string channel2, channel1, error, channel0 = "";
    } cases[] = {
        {"56 bytes", status_bytes(56, 1), kEmptyRecord, ""},
        {"64 bytes", status_bytes(64, 1), kEmptyRecord, ""},
        {"48 bytes", status_bytes(48, 1), kEmptyRecord, "10021: Incomplete liberate status returned."},
        {"56 announced, 40 sent", status_bytes(56, 1).substr(0, 44), kEmptyRecord,
         "10021: Incomplete liberate status returned."},
        {"no status", "", kEmptyRecord, "10021: Incomplete liberate status returned."},
        {"a state past 32 bits", u32(56) + u64(uint64_t(1) << 40) + status_bytes(48, 2).substr(4), kEmptyRecord,
         "10021: Malformed liberate status returned."},
        {"no error record", status_bytes(56, 1), "", "10021: Malformed error record"},
        {"a record longer than its channel", status_bytes(56, 1), u32(0xFFFFFFF0) + u32(7),
         "10021: Malformed error record"},
        {"a text longer than its record", status_bytes(56, 1), u32(8) + u32(7) + u32(100),
         "10021: Malformed error record"},
        {"the server's error", "", u32(8 + 4) + u32(10017) + u32(4) + "Stop", "10017: "},
        {"a refusal", "", "No.", "7: No.", u32(7)},
        {"a refusal's code cut short", "", "No.", "10021: Malformed error code returned by server.", u32(7).substr(1)},
        {"a refusal without text", "", "", "10021: Malformed error stack returned by server.", u32(7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "wait-eot\n";
        if (!c.channel0.empty()) script += "write 0 " + escaped(c.channel0) + "\n";
        if (!c.channel2.empty()) script += "write 2 " + escaped(c.channel2) + "\n";
        if (!c.channel1.empty()) script += "write 1 " + escaped(c.channel1) + "\n";
        script += "eot\n";
        for (bool finish : {false, true}) {
            bp_liberate_status_t s{};
            s.passes = 99;
            const std::string e = against(script, [&](transact_t *t) {
                return finish ? bp_trans_liberate_finish_client(t, &s) : bp_trans_liberate_status_client(t, &s);
            });
            EXPECT_EQ(e.substr(0, c.error.size()), c.error);
            EXPECT_EQ(e.empty(), c.error.empty()) << e;
            if (c.error.empty()) {
                EXPECT_EQ(s.state, 1u);
                EXPECT_EQ(s.clusters_per_pass, 2u);
                EXPECT_EQ(s.passes, 7u);
            } else {
                EXPECT_EQ(s.state, 0u);
                EXPECT_EQ(s.passes, 0u);
            }
        }
    }
}

// A server that closes the connection: 10021, whichever transaction.
TEST_F(LiberateClient, ClosedConnection) {
    bp_liberate_status_t s{};
    EXPECT_EQ(against("wait-eot\nclose\n", [&](transact_t *t) { return bp_trans_liberate_status_client(t, &s); })
                  .substr(0, 7),
              "10021: ");
    EXPECT_EQ(against("close\n", [&](transact_t *t) { return bp_trans_liberate_start_client(t, nullptr, 0, 0); })
                  .substr(0, 7),
              "10021: ");
    const uint32_t none[] = {1};
    test_capture::Capture capture;
    EXPECT_EQ(text_of(bp_trans_liberate_start_client(nullptr, none, 0, 0)), "8: Zero length array.");
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Zero length array."});
}

}  // namespace
