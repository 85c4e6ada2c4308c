// The appliance's Blockpool service on disk, its commit watch being the
// appliance's own (PieceRemoval over a catalogue), with clients of the
// engine's halves on loopback: a commit holds its tag's lock for the
// change of the count only, so that a second store of a BLOB commits while
// the first store's client idles before its session's end, and a store
// waits for the lock only once its checked-out cluster is back, so that
// two stores of one BLOB meeting at a cluster wait for nothing but the
// commit under way. Every change of a count (a store's finish, references
// added by StoreParsedTag, one or several) runs between the watch's begin
// and end, the count moved when end is told; only one reference by a
// session that names the backup program and came through its virtual
// server may be a backup's.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/appliance_state.h"
#include "appliance/bp_service.h"
#include "appliance/piece_removal.h"
#include "blockpool/core/bp_param.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/disk/ml_fence.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/param.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

namespace {

std::string text_of(ml_error_stack *e) { return bp_test::text_of(e, 1); }

std::string hex_of(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::string{digits[p[i] >> 4], digits[p[i] & 15]};
    return out;
}

// One client connection with a Blockpool transaction.
struct Client {
    cs_t *cs = nullptr;
    transact_t *t = nullptr;
    ~Client() {
        if (t != nullptr) tr_destroy(t);
        if (cs != nullptr) cs_destroy(cs);
    }
};

class Commits : public ::testing::Test {
protected:
    // What the watch was told, per change: the tag, whether it may be a
    // backup's, and the BLOB's count at begin and at end (-1: not stored).
    struct Seen {
        std::string tag;
        bool backup;
        int64_t at_begin, at_end;
        bool ok;
    };
    // The appliance's watch, noting each change and how many are in begin.
    struct Watch final : appliance::CommitWatch {
        Commits *test = nullptr;
        std::mutex mu;
        int entered = 0;
        std::vector<Seen> seen;
        struct Token {
            appliance::PieceRemoval::Commit commit;
            Seen seen;
        };
        bool begin(const std::string &tag, const std::string &address, bool backup, void **token,
                   std::string *why) override {
            {
                std::lock_guard<std::mutex> g(mu);
                ++entered;
            }
            auto own = std::make_unique<Token>();
            if (!test->removal_->commit_begin(tag, address, backup, &own->commit)) {
                *why = own->commit.why;
                return false;
            }
            if (test->fence_at_begin_.exchange(false)) test->fence();
            own->seen = Seen{tag, backup, test->count(tag), -1, false};
            *token = own.release();
            return true;
        }
        void end(void *token, bool ok) override {
            std::unique_ptr<Token> own(static_cast<Token *>(token));
            own->seen.at_end = test->count(own->seen.tag);
            own->seen.ok = ok;
            test->removal_->commit_end(&own->commit, ok);
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(own->seen);
        }
        int in_begin() {
            std::lock_guard<std::mutex> g(mu);
            return entered;
        }
        std::vector<Seen> changes() {
            std::lock_guard<std::mutex> g(mu);
            return seen;
        }
    };

    void SetUp() override {
        dir_ = test_tmp::make_dir_removed_at_exit("bp_service_commit_");
        ASSERT_FALSE(dir_.empty());
        options_.listen = {"127.0.0.1"};
        options_.port = 0;
        options_.port_given = true;
        options_.store_dir = dir_;
        options_.store_kind = "disk";
        options_.root = dir_;
        options_.local_file_root = dir_ + "/local/";
        // StoreParsedTag adds references only for an administrator.
        options_.admin_without_security = true;
        options_.virtual_servers = {{"default", "None"}, {"other", "None"}};
        // This process's clients name its program in their Hello: the
        // engine's, which the service's start sets.
        ml_param identity;
        bp_param_init(&identity);
        options_.backup_program = identity.program_name;
        options_.backup_vserver = "default";
        ASSERT_EQ(mkdir(options_.local_file_root.c_str(), 0700), 0);
        ASSERT_EQ(state_.use_catalogue(dir_ + "/mi_catalogue"), "");
        watch_.test = this;
    }
    void start() {
        appliance::BlobReferences references;
        references.count = [this](const std::string &tag, bool *exists, uint32_t *n) {
            return service_.blob_references(tag, exists, n);
        };
        references.drop_one = [this](const std::string &tag) { return service_.drop_reference(tag); };
        references.settled = [this] { return service_.references_settled(); };
        references.unsettled_cause = [this] { return service_.unsettled_cause(); };
        removal_ = std::make_unique<appliance::PieceRemoval>(&state_, references, dir_ + "/store");
        service_.set_commit_watch(&watch_);
        ASSERT_EQ(service_.start(options_), "");
    }
    void stop() {
        service_.stop();
        removal_.reset();
    }
    void TearDown() override {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int64_t count(const std::string &tag) {
        bool exists = false;
        uint32_t n = 0;
        if (!service_.blob_references(tag, &exists, &n) || !exists) return -1;
        return n;
    }
    // A client of the virtual server vserver up to a Blockpool transaction.
    // software: the client's software text its Hello names (NULL: this
    // process's program and version).
    void connect(Client *c, const char *vserver = "default", const char *software = nullptr) {
        ASSERT_EQ(text_of(cs_connect("127.0.0.1", uint16_t(service_.port()), test_wait::kPeerLimitMs, nullptr,
                                     nullptr, &c->cs)),
                  "");
        cs_set_read_timeout(c->cs, test_wait::kPeerLimitMs);
        ml_error_stack *e = bp_trans_bnip_greeting(c->cs);
        c->t = tr_create(c->cs);
        std::string version, address, offer, list, directory;
        bp_server_features_t *features = nullptr;
        uint32_t chosen = 0, n = 0;
        uint64_t set = 0;
        if (e == nullptr) e = bp_trans_hello_client(c->t, nullptr, &version, &features, &address, software);
        bp_server_features_destroy(features);
        if (e == nullptr) e = bp_trans_select_server_client(c->t, "127.0.0.1", vserver);
        if (e == nullptr) e = bp_trans_authenticate_client(c->t, nullptr, nullptr);
        if (e == nullptr) e = bp_trans_select_compression_client(c->t, &offer, &chosen);
        if (e == nullptr) e = bp_trans_select_difference_client(c->t, &list, &chosen, BP_BNP_4);
        if (e == nullptr) {
            bp_settings_t *s = bp_settings_create();
            e = bp_trans_open_client(c->t, BP_RECOVER_BACKGROUND, s, &n, &set, &directory);
            bp_settings_destroy(s);
        }
        if (e == nullptr) e = bp_trans_transaction_start_client(c->t);
        ASSERT_EQ(text_of(e), "");
    }
    // A file of the server's host holding the same bytes for every seed.
    std::string file(unsigned seed) {
        const std::string path = options_.local_file_root + "f" + std::to_string(seed);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 60000; i++) out << (i * seed) % 99991 << ',';
        return path;
    }
    // Stores the file through the client's transaction (its finish runs
    // on the server): "" and its tag, or the error.
    std::string store(Client *c, const std::string &path, std::string *tag) {
        bp_store_local_file_t f;
        f.path = path.c_str();
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        uint8_t bytes[16] = {};
        const std::string e = text_of(
            bp_trans_store_local_blob_client(c->t, nullptr, &f, &params, &flags, bytes, sizeof bytes, nullptr));
        if (tag != nullptr) *tag = hex_of(bytes, sizeof bytes);
        return e;
    }
    // A store in a session of its own, ended.
    std::string stored(const std::string &path) {
        Client c;
        connect(&c);
        std::string tag;
        EXPECT_EQ(store(&c, path, &tag), "");
        EXPECT_EQ(text_of(bp_trans_end_client(c.t)), "");
        return tag;
    }

    // Stores data as one BLOB through a BNP4 store (its blocklets parsed by
    // the client, stored by a parsed store on the server); its tag, empty
    // when the store failed.
    static std::vector<uint8_t> parsed_store(bp_maint_test::Session *s, const std::vector<uint8_t> &data) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        bp_store_stream_handle_t *h = nullptr;
        if (text_of(bp_handle_store_stream_create(s->session, nullptr, &params, &flags, false, false, true, nullptr,
                                                  &h)) != "")
            return {};
        std::vector<uint8_t> tag(bp_session_handle_get_tag_length(s->session));
        std::string e = text_of(bp_handle_store_stream_write(h, nullptr, data.data(), data.size(), true));
        if (e.empty()) e = text_of(bp_handle_store_stream_finish(h, nullptr, tag.data()));
        const std::string d = text_of(bp_handle_store_stream_destroy(h, nullptr));
        EXPECT_EQ(e, "");
        EXPECT_EQ(d, "");
        return e.empty() && d.empty() ? tag : std::vector<uint8_t>{};
    }

    // A failed sync of one of the pool's files, as the file layers report
    // it: the pool is fenced. Its cause.
    std::string fence() {
        const std::string failed = service_.blockpool_directory() + "clusters/cluster_bodies/x.dat";
        EXPECT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
        return ml_fence_describe(failed.c_str(), "fdatasync", EIO);
    }

    std::string dir_;
    appliance::BpOptions options_;
    // Set: the next change the watch lets begin fences the pool right
    // before it reaches the disk.
    std::atomic<bool> fence_at_begin_{false};
    appliance::State state_;
    std::unique_ptr<appliance::PieceRemoval> removal_;
    Watch watch_;
    appliance::BpService service_;  // stopped before the removal and the watch go
};

// A client that stored a BLOB and idles before the end of its session (no
// TransactionFinish, no End) holds nothing: a second client's store of the
// same BLOB commits at once, and both references are counted.
TEST_F(Commits, AnIdleHolderDoesNotHoldASecondStoreOfItsBlob) {
    start();
    const std::string path = file(3);
    Client idle;
    connect(&idle);
    std::string tag;
    ASSERT_EQ(store(&idle, path, &tag), "");
    EXPECT_EQ(count(tag), 1);
    Client second;
    connect(&second);
    std::string again;
    EXPECT_EQ(store(&second, path, &again), "");
    EXPECT_EQ(again, tag);
    EXPECT_EQ(count(tag), 2);
    EXPECT_EQ(text_of(bp_trans_end_client(second.t)), "");
    EXPECT_EQ(text_of(bp_trans_end_client(idle.t)), "");
    EXPECT_EQ(count(tag), 2);
}

// Holds the first parsed store's finish that reaches it once armed, at
// the point where its cluster is back and its changed clusters are not
// yet written (its commit begun: it holds the tag's lock); every other
// finish passes.
struct FinishGate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, arrived = false, open = false;
    static void hook(void *context) {
        auto *g = static_cast<FinishGate *>(context);
        std::unique_lock<std::mutex> l(g->mu);
        if (!g->armed) return;
        g->armed = false;
        g->arrived = true;
        g->cv.notify_all();
        test_wait::until(g->cv, l, [g] { return g->open; }, "the gate's opening");
    }
    void release() {
        std::lock_guard<std::mutex> l(mu);
        open = true;
        cv.notify_all();
    }
};

// Two BNP4 stores (parsed on the server) of one stored BLOB meet at the
// cluster holding its blocklets: the first, in its commit (the tag's lock
// held), is about to write the cluster its matches changed, which the
// second has checked out when it reaches its own finish. The second puts
// the cluster back before it waits for the tag's lock, so the first
// commits and then the second: neither waits beyond the commit under way.
TEST_F(Commits, TwoStoresOfOneBlobMeetingAtAClusterWaitOnlyForTheCommitUnderWay) {
    start();
    const std::vector<uint8_t> data = bp_maint_test::noise(300000, 5);
    std::vector<uint8_t> bytes;
    {
        bp_maint_test::Session s;
        ASSERT_EQ(s.open_remote(uint16_t(service_.port())), "");
        bytes = parsed_store(&s, data);
        // Its Blockpool stays open (the service's own handle of it).
        (void)s.close();
    }
    const std::string tag = hex_of(bytes.data(), bytes.size());
    ASSERT_EQ(count(tag), 1);
    FinishGate gate;
    gate.armed = true;
    bp_store_parsed_set_finish_hook(FinishGate::hook, &gate);
    bp_maint_test::Session first, second;
    ASSERT_EQ(first.open_remote(uint16_t(service_.port()), 150), "");
    ASSERT_EQ(second.open_remote(uint16_t(service_.port()), 150), "");
    const int before = watch_.in_begin();
    std::vector<uint8_t> first_tag, second_tag;
    std::thread a([&] { first_tag = parsed_store(&first, data); });
    {
        std::unique_lock<std::mutex> l(gate.mu);
        test_wait::until(gate.cv, l, [&] { return gate.arrived; }, "the first store in its commit");
    }
    std::thread b([&] { second_tag = parsed_store(&second, data); });
    test_wait::until([&] { return watch_.in_begin() >= before + 2; }, "the second store at its finish");
    gate.release();
    a.join();
    b.join();
    bp_store_parsed_set_finish_hook(nullptr, nullptr);
    EXPECT_EQ(first_tag, bytes);
    EXPECT_EQ(second_tag, bytes);
    EXPECT_EQ(count(tag), 3);
    (void)first.close();
    (void)second.close();
}

// Every change of a count runs between the watch's begin and end, and has
// moved the count (on disk: the BLOB tree is written) when end is told,
// references added several at once included; only one reference added by a
// session that names the backup program in its Hello and came through the
// backup virtual server may be a backup's.
TEST_F(Commits, EveryChangeOfACountRunsBetweenBeginAndEnd) {
    struct Case {
        const char *what;
        const char *vserver;
        const char *software;  // its Hello's (NULL: this process's program and version)
        uint32_t increment;
        bool backup;
    } cases[] = {
        {"one reference by the backup program through its virtual server", "default", nullptr, 1, true},
        {"several references at once", "default", nullptr, 3, false},
        {"through another virtual server", "other", nullptr, 1, false},
        {"by another program", "default", "ANOTHER_PROGRAM V1.0.0", 1, false},
        {"by a program whose name begins as the backup's", "default", nullptr, 1, false},
    };
    start();
    EXPECT_TRUE(service_.counts_backups());
    const std::string tag = stored(file(7));
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < tag.size(); i += 2) bytes.push_back(uint8_t(std::stoul(tag.substr(i, 2), nullptr, 16)));
    const std::string longer = options_.backup_program + "X V1.0.0";
    cases[4].software = longer.c_str();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = watch_.changes().size();
        Client client;
        connect(&client, c.vserver, c.software);
        const int64_t was = count(tag);
        bp_statistics_operation_t statistics;
        bp_statistics_operation_init(&statistics);
        EXPECT_EQ(text_of(bp_trans_store_parsed_tag_client(client.t, nullptr, bytes.data(), bytes.size(), c.increment,
                                                           false, &statistics)),
                  "");
        // Told before the client heard the answer.
        const std::vector<Seen> seen = watch_.changes();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().tag, tag);
        EXPECT_EQ(seen.back().backup, c.backup);
        EXPECT_EQ(seen.back().at_begin, was);
        EXPECT_EQ(seen.back().at_end, was + c.increment);
        EXPECT_TRUE(seen.back().ok);
        EXPECT_EQ(text_of(bp_trans_end_client(client.t)), "");
    }
}

// A backup's duplicate store (references added to its stored BLOB) whose
// change ends on a fenced pool leaves its tag locked until the pool has been
// opened again, which the client's own session keeps from happening: the
// client's retry of the store is answered at once (well within a watchdog
// far shorter than the commit's longest wait), refused naming the fence
// and its cause, not as another store being committed. Once the session
// ends, the next one opens the pool again, the tag is settled and the
// store is counted.
TEST_F(Commits, ARetriedDuplicateStoreOnAFencedTagIsRefusedAtOnceNamingTheFence) {
    start();
    const std::string tag = stored(file(7));
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < tag.size(); i += 2) bytes.push_back(uint8_t(std::stoul(tag.substr(i, 2), nullptr, 16)));
    // A backup from this address holds the tag: its stores are counted.
    uint64_t id = 0;
    ASSERT_EQ(state_.open("s1", "p", true, false, &id), appliance::Result::Ok);
    ASSERT_EQ(removal_->hold(id, tag, 7, "127.0.0.1"), appliance::Result::Ok);
    Client client;
    connect(&client);
    auto duplicate = [&] {
        bp_statistics_operation_t statistics;
        bp_statistics_operation_init(&statistics);
        return text_of(bp_trans_store_parsed_tag_client(client.t, nullptr, bytes.data(), bytes.size(), 1, false,
                                                        &statistics));
    };
    fence_at_begin_ = true;
    const std::string failed = duplicate();
    const std::string cause = ml_fence_describe(
        (service_.blockpool_directory() + "clusters/cluster_bodies/x.dat").c_str(), "fdatasync", EIO);
    EXPECT_NE(failed.find(cause), std::string::npos) << failed;
    ASSERT_TRUE(removal_->tag_locked(tag)) << "the change's outcome waits for the reopen";
    // The retry, answered under a watchdog of its own.
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    std::string refused;
    std::thread retry([&] {
        std::string e = duplicate();
        std::lock_guard<std::mutex> g(mu);
        refused = e;
        answered = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(mu);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return answered; }))
            << "the retried store waits for its tag";
    }
    retry.join();
    EXPECT_NE(refused.find("The reference count of the BLOB is not settled"), std::string::npos) << refused;
    EXPECT_NE(refused.find("The Blockpool is fenced after: " + cause), std::string::npos) << refused;
    EXPECT_EQ(refused.find("being committed"), std::string::npos) << refused;
    EXPECT_EQ(count(tag), 1);
    (void)bp_trans_end_client(client.t);
    // The next session opens the pool again; the worker's round settles
    // the tag by the count then, and the store is counted.
    Client next;
    connect(&next);
    EXPECT_FALSE(bp::LocalStore::fenced(service_.blockpool_directory().c_str()));
    removal_->retry();
    EXPECT_FALSE(removal_->tag_locked(tag));
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    EXPECT_EQ(text_of(bp_trans_store_parsed_tag_client(next.t, nullptr, bytes.data(), bytes.size(), 1, false,
                                                       &statistics)),
              "");
    EXPECT_EQ(count(tag), 2);
    EXPECT_EQ(text_of(bp_trans_end_client(next.t)), "");
}

// Without the stream tag feature a backup's finish comes before its hold,
// so no change is a backup's, whoever makes it: the service says it counts
// none (the removal then keeps no hold pending, and a piece records its
// extent claiming nothing).
TEST_F(Commits, NoChangeIsABackupsWhereTheFinishComesBeforeTheHold) {
    options_.withheld = {BP_SERVER_FEATURES_TAG_AND_FINISH};
    struct Announced {
        ~Announced() { bp_server_features_announce(BP_SERVER_FEATURES_TAG_AND_FINISH); }
    } again;
    start();
    EXPECT_FALSE(service_.counts_backups());
    stored(file(3));
    const std::vector<Seen> seen = watch_.changes();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].backup);
    EXPECT_TRUE(seen[0].ok);
}

}  // namespace
