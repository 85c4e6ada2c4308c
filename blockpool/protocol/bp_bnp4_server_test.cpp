// BNP4 end to end: the client store stream against the BNP4Server
// transaction over the stand-in store and over Blockpools on disk behind
// the local store (stitches, sequence tags), and the store server
// against hand-made menus for the sequence rules, queries and cancels.
#include "blockpool/protocol/bp_bnp4_server.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/bp_service.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_local_store_face_test_util.h"
#include "blockpool/filter/bp_filter.h"
#include "blockpool/filter/bp_filter_test_util.h"
#include "blockpool/filter/bp_master_filter.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_menu_reply.h"
#include "blockpool/protocol/bp_bnp4_menu_request.h"
#include "blockpool/protocol/bp_bnp4_received_check.h"
#include "blockpool/protocol/bp_bnp4_stitch.h"
#include "blockpool/protocol/bp_bnp4_tag_request.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_store_double_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/store/base/bp_store_forwarding.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/network/transact_send.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/signature.h"

using bp_test::text_of;

namespace {

class Bnp4Store : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ASSERT_EQ(bp_master_filter_library_initialise(), nullptr);
    }
    void TearDown() override {
        bp_master_filter_library_finalise();
        BankTest::TearDown();
    }
};

// Faults of the stores of blocklets: the store of a new blocklet and the
// store by reference to a cluster (none: the store's own).
struct Faults {
    std::function<ml_error_stack *(bp::ParsedStore &, ml_log *, const bp_parsed_blocklet *, bool)> store_new;
    std::function<ml_error_stack *(bp::ParsedStore &, ml_log *, const bp_parsed_blocklet *, uint32_t, bool *)>
        at_cluster;
};

// A parsed store that takes the faults, given the store it wraps.
struct FaultyParsed final : bp::ForwardingParsed {
    FaultyParsed(std::unique_ptr<bp::ParsedStore> inner, const Faults *f) : ForwardingParsed(std::move(inner)), faults(f) {}
    const Faults *faults;
    ml::Error store_new_blocklet(ml_log *log, const bp_parsed_blocklet *b, bool cycle_lock) override {
        if (faults->store_new) return faults->store_new(inner(), log, b, cycle_lock);
        return ForwardingParsed::store_new_blocklet(log, b, cycle_lock);
    }
    ml::Error store_at_cluster(ml_log *log, const bp_parsed_blocklet *b, uint32_t cluster, bool *found) override {
        if (faults->at_cluster) return faults->at_cluster(inner(), log, b, cluster, found);
        return ForwardingParsed::store_at_cluster(log, b, cluster, found);
    }
};

struct FaultySession final : bp::ForwardingSession {
    FaultySession(bp::StoreSession *inner, const Faults *f) : ForwardingSession(inner), faults(f) {}
    const Faults *faults;
    std::unique_ptr<bp::ParsedStore> wrap_parsed(std::unique_ptr<bp::ParsedStore> store) override {
        return std::make_unique<FaultyParsed>(std::move(store), faults);
    }
};

// One Blockpool of the stand-in store, or on disk, with a session on it.
struct Pool {
    bp_memory_store_t *store = nullptr;
    std::unique_ptr<bp_test::DiskPool> disk;
    std::unique_ptr<bp::PoolHandle> own_handle;
    std::unique_ptr<bp::StoreSession> own_session;
    bp::PoolHandle *handle = nullptr;
    bp::StoreSession *session = nullptr;
    Faults faults;
    explicit Pool(const std::vector<std::string> &settings, bool on_disk = false) {
        if (on_disk) {
            disk = std::make_unique<bp_test::DiskPool>(settings);
            handle = disk->handle.get();
            session = disk->session.get();
            return;
        }
        EXPECT_EQ(text_of(bp_memory_store_create(test_tmp::base().c_str(), &store)), "");
        for (const auto &s : settings) EXPECT_EQ(text_of(bp_memory_store_set_setting(store, s.c_str())), "");
        EXPECT_EQ(
            text_of(bp_memory_store_store(store).open("/pool", BP_RECOVER_BACKGROUND, nullptr, &own_handle).release()),
            "");
        handle = own_handle.get();
        EXPECT_EQ(text_of(handle->start_session(nullptr, &own_session).release()), "");
        session = own_session.get();
    }
    // On disk: the session's transaction commits, then the Blockpool is
    // closed and opened again, or only a new session started.
    void commit(bool reopen) {
        if (reopen) {
            disk->close();
            disk->open();
        } else {
            disk->commit();
        }
        handle = disk->handle.get();
        session = disk->session.get();
    }
    ~Pool() {
        if (disk) return;
        text_of(session->end(nullptr).release());
        own_session.reset();
        text_of(handle->close(nullptr).release());
        own_handle.reset();
        bp_memory_store_destroy(store);
    }
    const bp_settings_t *settings() const { return session->settings(); }
    std::string read_blob(const uint8_t *tag, uint64_t width) {
        std::unique_ptr<bp::RetrieveStream> rs;
        std::string out;
        EXPECT_EQ(text_of(session->open_retrieve(nullptr, tag, width, false, false, nullptr, &rs).release()), "");
        if (rs == nullptr) return out;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            uint64_t got = 0;
            std::string e = text_of(rs->read(nullptr, buffer.data(), buffer.size(), &got).release());
            EXPECT_EQ(e, "");
            if (!e.empty() || got == 0) break;
            out.append(buffer.data(), got);
        }
        rs.reset();
        return out;
    }
};

// Runs the server half on one end of a transaction pair while body plays
// the client on the other; both end the transaction afterwards.
struct Exchange {
    int server_result = -1;
    std::string client_end;
};

// Moves the bytes between two in-memory ends, one thread for both ways,
// until told to stop or both sides closed, keeping a copy of what went
// from the first to the second.
struct Relay {
    cs_t *near, *far;
    std::string *copy;
    std::atomic<bool> stop{false};
    std::thread thread;
    // One step from one end to the other; false once the sending side closed.
    static bool step(cs_t *from, cs_t *to, std::vector<char> &buffer, std::string *copy) {
        uint64_t got = 0;
        int64_t r = cs_read_timeout(from, buffer.data(), int64_t(buffer.size()), 500, &got);
        if (got != 0) {
            if (copy != nullptr) copy->append(buffer.data(), got);
            if (!cs_write(to, buffer.data(), int64_t(got)) || !cs_flush(to)) return false;
        }
        return r != -1;
    }
    Relay(cs_t *n, cs_t *f, std::string *c) : near(n), far(f), copy(c) {
        thread = std::thread([this] {
            std::vector<char> buffer(1 << 16);
            bool up = true, down = true;
            while (!stop && (up || down)) {
                if (up && !(up = step(near, far, buffer, copy))) cs_pipe_close(far);
                if (down && !(down = step(far, near, buffer, nullptr))) cs_pipe_close(near);
            }
        });
    }
    ~Relay() {
        stop = true;
        thread.join();
    }
};

// The client's end, the server's end and, with a capture, relays between
// two pairs that copy what the client sends.
struct Link {
    bp_test::TransactPair near, far;  // near: the client's pair; far: the server's
    std::unique_ptr<Relay> relay;
    transact_t *client, *server;
    cs_t *server_cs;
    // The client's read time-out is the one given; the server's is long, so
    // that a busy machine never ends the server's wait before the client's.
    Link(std::string *capture, uint64_t client_timeout_ms) : near(client_timeout_ms), far(client_timeout_ms) {
        client = near.client;
        server = capture != nullptr ? far.server : near.server;
        server_cs = capture != nullptr ? far.b : near.b;
        cs_set_read_timeout(server_cs, test_wait::kPeerLimitMs);
        if (capture != nullptr) {
            relay = std::make_unique<Relay>(near.b, far.a, capture);
            // The parcels' random prefix and padding, made the same each time.
            static const uint8_t filler = 0x5A;
            transact_send_set_fixed_filler(client->sender, &filler);
        }
        tr_set_channel_count(client, 32);
        tr_set_channel_count(server, 32);
    }
};

cs_t *g_server_end = nullptr;  // the server's end of the running exchange
cs_t *g_client_end = nullptr;  // and the client's

Exchange exchange(Pool &pool, const std::function<void(transact_t *)> &body,
                  const std::function<void(transact_t *)> &after_server = nullptr,
                  std::string *capture = nullptr, uint64_t client_timeout_ms = test_wait::kPeerLimitMs) {
    Link link(capture, client_timeout_ms);
    g_server_end = link.server_cs;
    g_client_end = link.near.a;
    struct {
        transact_t *client, *server;
        cs_t *b;
    } p{link.client, link.server, link.server_cs};
    Exchange x;
    std::thread server([&] {
        if (ml_error_stack *e = tr_wait_eoc(p.server, 0)) {
            ml_error_stack_destroy(e);
            return;
        }
        char name[64] = {};
        tr_read(p.server, 0, name, sizeof name - 1);
        EXPECT_STREQ(name, "BNP4Server");
        // The faults, when the test set any, through a session that takes them.
        FaultySession faulty(pool.session, &pool.faults);
        bp::StoreSession *session =
            pool.faults.store_new || pool.faults.at_cluster ? &faulty : pool.session;
        bp_server_session_call_t call{p.server, nullptr, nullptr, nullptr, session, 0, 4, nullptr, nullptr, nullptr, nullptr, nullptr};
        x.server_result = bp_bnp4_server_hello(&call);
        if (after_server) after_server(p.server);
        // As the server's connection handler: result 2 ends the connection.
        if (x.server_result == 2) cs_pipe_close(p.b);
    });
    body(p.client);
    ml_error_stack *e = tr_send_eot(p.client);
    if (e == nullptr) e = tr_wait_eot(p.client);
    if (e == nullptr) e = tr_next(p.client);
    x.client_end = text_of(e);
    server.join();
    return x;
}

struct Stored {
    std::string error;
    std::vector<uint8_t> tag;
    bp_bnp4_client_counts_t counts = {};
    uint64_t wire_sent = 0;
};

// Stores data in writes of piece bytes; finish or tag-then-finish; with a
// capture, what the client sent.
Stored store(Pool &pool, const std::vector<uint8_t> &data, uint64_t piece, uint32_t filter = BP_FILTER_TYPE_NONE,
             bool tag_first = false, std::string *capture = nullptr) {
    Stored st;
    Exchange x = exchange(pool, [&](transact_t *t) {
        bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
        bp_bnp4_client_t *s = nullptr;
        st.error = text_of(bp_bnp4_client_create(&c, filter, false, false, false, 0, nullptr, 1 << 20, &s));
        if (s == nullptr) return;
        uint64_t sent_before = cs_get_total_tx(tr_get_cs(t));
        for (uint64_t at = 0; at < data.size() && st.error.empty(); at += piece) {
            uint64_t n = std::min<uint64_t>(piece, data.size() - at);
            st.error = text_of(bp_bnp4_client_write(s, data.data() + at, n, BP_BNP4_WRITE_DATA));
        }
        if (st.error.empty() && tag_first) st.error = text_of(bp_bnp4_client_tag(s));
        if (st.error.empty()) st.error = text_of(bp_bnp4_client_finish(s));
        st.wire_sent = cs_get_total_tx(tr_get_cs(t)) - sent_before;
        if (st.error.empty()) {
            st.tag.resize(bp_bnp4_client_get_tag_width(s));
            bp_bnp4_client_get_tag(s, st.tag.data());
        }
        bp_bnp4_client_get_counts(s, &st.counts);
        if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_ACTIVE) text_of(bp_bnp4_client_abort(s));
        bp_bnp4_client_destroy(s);
    }, nullptr, capture);
    EXPECT_EQ(x.client_end, "");
    EXPECT_EQ(x.server_result, st.error.empty() ? 0 : 2) << st.error;
    return st;
}

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
    std::vector<uint8_t> v(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(v.data() + i, &x, 8);
    }
    return v;
}

// A store whose Nth store by reference finds the blocklet gone.
int g_refuse_at = 0;
ml_error_stack *refusing_at_cluster(bp::ParsedStore &store, ml_log *log, const bp_parsed_blocklet *b,
                                    uint32_t cluster, bool *found) {
    if (--g_refuse_at == 0) {
        *found = false;
        return nullptr;
    }
    return store.store_at_cluster(log, b, cluster, found).release();
}

const std::vector<std::string> kFlex = {"BlockletParser=Flex5", "MinimumBlockletLength=4096",
                                        "MeanBlockletLength=8192", "MaximumBlockletLength=32768"};

// A hand-made client's start of the BNP4Server transaction: open, name,
// version and configuration.
void open_bnp4(transact_t *t) {
    EXPECT_EQ(text_of(bp_bnp4_write_open(t, 0, 5)), "");
    EXPECT_EQ(text_of(tr_write_string_eoc(t, 0, "BNP4Server")), "");
    EXPECT_EQ(text_of(tr_wait_eoc(t, 0)), "");
    char answer[32] = {};
    tr_read(t, 0, answer, sizeof answer - 1);
    EXPECT_STREQ(answer, "BNP4Server_V5");
    tr_reset_channel(t, 0);
    bp_bnp4_header_t h;
    EXPECT_EQ(text_of(bp_bnp4_read_header(t, 6, &h)), "");
    uint32_t pending, size, format = 2;
    EXPECT_EQ(text_of(bp_bnp4_read_config(t, &h, &pending, &size, &format)), "");
}

// A hand-made client: the start, then menus.
Exchange converse(Pool &pool, const std::function<void(transact_t *)> &menus) {
    return exchange(pool, [&](transact_t *t) {
        open_bnp4(t);
        menus(t);
    });
}

// The error of the next menu reply, or "marks XY" for a reply of two
// entries without error.
std::string read_reply(transact_t *t, uint64_t width) {
    bp_bnp4_limits_t limits = {width, 1024, 0};
    bp_bnp4_header_t h;
    std::string e = text_of(bp_bnp4_read_header(t, 4, &h));
    bp_bnp4_menu_reply_t *r = nullptr;
    if (e.empty()) e = text_of(bp_bnp4_menu_reply_read(t, &h, &limits, &r));
    std::string out = e.empty() ? text_of(r->error ? ml_error_stack_copy(r->error) : nullptr) : e;
    if (r != nullptr && r->error == nullptr && r->count == 2)
        out = std::string("marks ") + (r->marks[0].mark == BP_BNP4_MARK_PRESENT ? "P" : "A") +
              (r->marks[1].mark == BP_BNP4_MARK_PRESENT ? "P" : "A");
    bp_bnp4_menu_reply_destroy(r);
    return out;
}

TEST_F(Bnp4Store, SecondStoreSendsOnlyMenusAndYieldsTheSameTag) {
    Pool pool(kFlex);
    std::vector<uint8_t> data = noise(24 << 20, 1);
    Stored first = store(pool, data, 1 << 20);
    ASSERT_EQ(first.error, "");
    EXPECT_GT(first.counts.blocklets_requested, 0u);
    EXPECT_EQ(pool.read_blob(first.tag.data(), first.tag.size()), std::string(data.begin(), data.end()));
    Stored second = store(pool, data, 256 << 10);
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.tag, first.tag);
    EXPECT_EQ(second.counts.blocklet_requests, 0u);
    EXPECT_EQ(second.counts.blocklet_replies, 0u);
    EXPECT_LT(second.wire_sent, data.size() / 33);  // at most 3 % of the stream
}

TEST_F(Bnp4Store, HashOfHashesTagIsTheClientsOwnDigest) {
    Pool pool(kFlex);
    const bp_settings_t *settings = pool.settings();
    ASSERT_EQ(bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG), 1);
    std::vector<uint8_t> data = noise(3 << 20, 2);
    Stored st = store(pool, data, 100000);
    ASSERT_EQ(st.error, "");
    // The digest of the blocklet hashes in order, computed here.
    blocklet_parser *parser = bp_settings_create_parser(settings);
    bp_blob_parser *p = nullptr;
    ASSERT_EQ(text_of(bp_blob_parser_create(settings, parser, nullptr, 0, nullptr, nullptr, BP_FILTER_TYPE_NONE,
                                            nullptr, &p)),
              "");
    ASSERT_EQ(text_of(bp_blob_parser_parse(p, data.data(), 0, data.size(), true)), "");
    signature_t *sg = sg_create(bp_settings_get_signature_id(settings));
    bp_parsed_blocklet b;
    while (bp_blob_parser_next_blocklet(p, &b)) sg_block(sg, bp_blocklet_hash_data(&b.hash), bp_blocklet_hash_width(&b.hash));
    std::vector<uint8_t> digest(sg_width(sg));
    sg_retrieve(sg, digest.data());
    EXPECT_EQ(digest, st.tag);
    sg_destroy(sg);
    bp_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
}

// 8 KiB RMAN-like blocks whose headers carry a block number.
std::vector<uint8_t> rman_stream(size_t blocks, uint32_t pass) {
    std::vector<uint8_t> v = noise(blocks * 8192, 3);
    for (size_t k = 0; k < blocks; ++k) {
        uint8_t *b = v.data() + k * 8192;
        b[4] = uint8_t(k);
        b[5] = uint8_t(k >> 8);
        b[8] = uint8_t(pass);
        bp_filter_test::rman8k_block(b);
    }
    return v;
}

TEST_F(Bnp4Store, FilteredStreamReadsBackByteIdentical) {
    Pool pool(kFlex);
    std::vector<uint8_t> data = rman_stream(400, 1);
    Stored st = store(pool, data, 77777, BP_FILTER_TYPE_RMAN8K);
    ASSERT_EQ(st.error, "");
    // The headers went as metadata: a second pass whose headers differ
    // sends only menus.
    std::vector<uint8_t> pass2 = rman_stream(400, 2);
    Stored second = store(pool, pass2, 1 << 20, BP_FILTER_TYPE_RMAN8K);
    ASSERT_EQ(second.error, "");
    EXPECT_LT(second.counts.blocklets_requested, st.counts.blocklets_requested / 10)
        << second.counts.blocklets_requested << " of " << st.counts.blocklets_requested;
    EXPECT_EQ(pool.read_blob(second.tag.data(), second.tag.size()), std::string(pass2.begin(), pass2.end()));
    EXPECT_EQ(pool.read_blob(st.tag.data(), st.tag.size()), std::string(data.begin(), data.end()));
    // Unfiltered, in other pieces, the same bytes come back too.
    Stored plain = store(pool, data, 5000);
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(pool.read_blob(plain.tag.data(), plain.tag.size()), std::string(data.begin(), data.end()));
}

// The pipeline's modes and hashing threads and the compressing threads
// change only who does the work: every combination sends the bytes mode 0
// with no helper thread sends, and the BLOB reads back.
TEST_F(Bnp4Store, EveryPipelineModeAndThreadCountSendsTheSameBytes) {
    const std::vector<std::string> settings = {"BlockletParser=Flex5", "MinimumBlockletLength=2048",
                                               "MeanBlockletLength=4096", "MaximumBlockletLength=16384",
                                               "CompressionFunction=LZJB"};
    // RMAN blocks (filtered), half of them compressible, written in pieces
    // that split blocks.
    std::vector<uint8_t> data = rman_stream(160, 1);
    for (size_t k = 0; k < 160; k += 2)
        for (size_t i = 64; i < 8192; ++i) data[k * 8192 + i] = uint8_t((i / 50) * k);
    struct Run {
        std::string wire;
        Stored stored;
    };
    ml_thread_package_init();
    auto run = [&](int32_t mode, uint32_t threads) {
        Pool pool(settings);  // each run stores into an empty pool
        bp_blob_parser_force_pipeline(mode, threads);
        bp_bnp4_client_force_compressors(int32_t(threads) - 1);
        Run r;
        r.stored = store(pool, data, 50000, BP_FILTER_TYPE_RMAN8K, false, &r.wire);
        bp_blob_parser_force_pipeline(-1, 1);
        bp_bnp4_client_force_compressors(-1);
        EXPECT_EQ(pool.read_blob(r.stored.tag.data(), r.stored.tag.size()), std::string(data.begin(), data.end()));
        return r;
    };
    const Run base = run(0, 1);
    ASSERT_EQ(base.stored.error, "");
    ASSERT_GT(base.stored.counts.blocklets_requested, 100u);
    for (int32_t mode = 0; mode <= 3; ++mode) {
        for (uint32_t threads = 1; threads <= 4; ++threads) {
            if (mode == 0 && threads == 1) continue;
            const Run r = run(mode, threads);
            EXPECT_EQ(r.stored.error, "") << mode << "/" << threads;
            EXPECT_EQ(r.stored.tag, base.stored.tag) << mode << "/" << threads;
            EXPECT_EQ(r.wire.size(), base.wire.size()) << mode << "/" << threads;
            EXPECT_TRUE(r.wire == base.wire) << "mode " << mode << ", " << threads << " threads";
        }
    }
    ml_thread_package_fini();
}

// The threads of this process, but the server's checkers of received
// blocklets (they belong to the server half, which may still run). A
// checker just started may not bear its name yet, so the checkers' pool's
// count is taken off: the pool counts a worker before it starts it, and
// every worker it counts has started once the count is read. Read first,
// the count is at least that of the other threads; read last, at most.
size_t thread_count(bool at_least) {
    const size_t first = at_least ? bp_bnp4_checker_t::pool_threads() : 0;
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    const size_t checkers = at_least ? first : bp_bnp4_checker_t::pool_threads();
    return n > checkers ? n - checkers : 0;
}

std::atomic<int> g_fault_at{0};
int g_fault_kind = 0;  // 1 stall past the client's read time-out, 2 close the connection, 3 refuse
std::atomic<bool> g_client_gave_up{false};
ml_error_stack *faulty_store_data(bp::ParsedStore &store, ml_log *log, const bp_parsed_blocklet *b,
                                  bool cycle_lock) {
    if (--g_fault_at == 0) {
        // The stall lasts until the client has given up on it.
        if (g_fault_kind == 1)
            test_wait::until([] { return g_client_gave_up.load(); }, "the client to give up on the stalled server");
        if (g_fault_kind == 2) cs_pipe_close(g_server_end);
        if (g_fault_kind == 3) return ml_error_stack_create(10003, "No room for the blocklet.");
    }
    return store.store_new_blocklet(log, b, cycle_lock).release();
}

// A server that stalls, closes the connection or refuses a blocklet while
// the client's helper threads hold blocklets cut, hashed and compressed
// ahead: the store fails (a stall at the read time-out), leaves no tag,
// and every helper thread is joined once the stream is destroyed.
TEST_F(Bnp4Store, FailuresWhileHelperThreadsWorkAheadEndTheStore) {
    ml_thread_package_init();
    bp_blob_parser_force_pipeline(3, 4);
    bp_bnp4_client_force_compressors(3);
    std::vector<uint8_t> data = noise(6 << 20, 9);
    for (size_t i = 0; i < data.size(); i += 2) data[i] = 0;  // compressible
    for (int kind = 1; kind <= 3; ++kind) {
        Pool pool({"BlockletParser=Flex5", "MinimumBlockletLength=2048", "MeanBlockletLength=4096",
                   "MaximumBlockletLength=16384", "CompressionFunction=LZJB"});
        pool.faults.store_new = faulty_store_data;
        g_fault_at = 40;
        g_fault_kind = kind;
        g_client_gave_up = false;
        std::string error;
        bool tagged = true, fault_reached = false;
        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration took{};
        // The client's read time-out: a stall ends there, long after any
        // wait for the server's work before the fault; the other faults end
        // the store by themselves.
        exchange(pool, [&](transact_t *t) {
            bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
            bp_bnp4_client_t *s = nullptr;
            const size_t threads_before = thread_count(true);
            error = text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr, 1 << 20, &s));
            if (s == nullptr) return;
            for (uint64_t at = 0; at < data.size() && error.empty(); at += 1 << 20)
                error = text_of(bp_bnp4_client_write(s, data.data() + at, 1 << 20, BP_BNP4_WRITE_DATA));
            if (error.empty()) error = text_of(bp_bnp4_client_finish(s));
            took = std::chrono::steady_clock::now() - started;
            fault_reached = g_fault_at.load() <= 0;
            g_client_gave_up = true;
            tagged = bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_FINISHED;
            if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_ACTIVE) text_of(bp_bnp4_client_abort(s));
            bp_bnp4_client_destroy(s);
            EXPECT_LE(thread_count(false), threads_before) << "kind " << kind;  // the server may have ended
            // A client that gave up leaves: the server's next read ends.
            cs_pipe_close(g_client_end);
        }, nullptr, nullptr, kind == 1 ? 5000 : test_wait::kPeerLimitMs);
        pool.faults.store_new = nullptr;
        EXPECT_TRUE(fault_reached) << "kind " << kind << ": the store ended before the fault: " << error;
        EXPECT_NE(error, "") << "kind " << kind;
        EXPECT_FALSE(tagged) << "kind " << kind;
        if (kind == 1) {
            EXPECT_EQ(error.substr(0, 6), "10021:") << error;
            // Ended by the read time-out (the server stalls until then, or
            // for the two minutes of its watchdog).
            EXPECT_LT(took, std::chrono::seconds(60)) << error;
        }
    }
    bp_blob_parser_force_pipeline(-1, 1);
    bp_bnp4_client_force_compressors(-1);
    ml_thread_package_fini();
}

TEST_F(Bnp4Store, EmptyBlobTagThenFinishAndAFullMenu) {
    Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192", "BNP4MenuCount_=64"});
    Stored empty = store(pool, {}, 1);
    ASSERT_EQ(empty.error, "");
    EXPECT_EQ(empty.counts.menus_sent, 1u);
    EXPECT_EQ(pool.read_blob(empty.tag.data(), empty.tag.size()), "");

    std::vector<uint8_t> data = noise(10 * 8192 + 100, 4);
    Stored tagged = store(pool, data, 30000, BP_FILTER_TYPE_NONE, true);
    ASSERT_EQ(tagged.error, "");
    EXPECT_EQ(pool.read_blob(tagged.tag.data(), tagged.tag.size()), std::string(data.begin(), data.end()));

    // Exactly a menu of blocklets with parse-all: one menu, no empty second.
    std::vector<uint8_t> menu = noise(64 * 8192, 5);
    Exchange x = exchange(pool, [&](transact_t *t) {
        bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
        bp_bnp4_client_t *s = nullptr;
        ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr, 1, &s)), "");
        EXPECT_EQ(text_of(bp_bnp4_client_write(s, menu.data(), menu.size(), BP_BNP4_WRITE_PARSE_ALL)), "");
        bp_bnp4_client_counts_t counts;
        bp_bnp4_client_get_counts(s, &counts);
        EXPECT_EQ(counts.menus_sent, 1u);
        EXPECT_EQ(counts.entries_sent, 64u);
        EXPECT_EQ(text_of(bp_bnp4_client_finish(s)), "");
        bp_bnp4_client_get_counts(s, &counts);
        EXPECT_EQ(counts.menus_sent, 2u);
        bp_bnp4_client_destroy(s);
    });
    EXPECT_EQ(x.server_result, 0);
}

TEST_F(Bnp4Store, RepeatedAndLostBlockletsAndCompression) {
    Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192", "CompressionFunction=LZJB"});
    // Twelve blocks, the same block twice in a menu: requested once.
    std::vector<uint8_t> data = noise(12 * 8192, 6);
    memcpy(data.data() + 5 * 8192, data.data() + 2 * 8192, 8192);
    for (size_t i = 8 * 8192; i < 10 * 8192; ++i) data[i] = uint8_t(i % 7);  // compressible
    Stored first = store(pool, data, data.size());
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.counts.blocklets_requested, first.counts.entries_sent - 1) << first.counts.entries_sent;
    EXPECT_EQ(pool.read_blob(first.tag.data(), first.tag.size()), std::string(data.begin(), data.end()));
    // A blocklet lost from its cluster is requested again and the store completes.
    signature_t *sg = sg_create(bp_settings_get_signature_id(pool.settings()));
    std::vector<uint8_t> h(sg_width(sg));
    sg_digest(sg, data.data() + 3 * 8192, 8192, h.data());
    char hex[80];
    for (size_t i = 0; i < h.size(); ++i) snprintf(hex + 2 * i, 3, "%02X", h[i]);
    sg_destroy(sg);
    ASSERT_TRUE(bp_memory_store_lose_blocklet(pool.store, hex));
    Stored again = store(pool, data, data.size());
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.tag, first.tag);
    EXPECT_EQ(again.counts.blocklets_requested, 1u);
    EXPECT_EQ(pool.read_blob(again.tag.data(), again.tag.size()), std::string(data.begin(), data.end()));

    // A blocklet matched by reference that its cluster no longer holds when
    // it is stored: the server asks for it again and the store completes.
    g_refuse_at = 4;
    pool.faults.at_cluster = refusing_at_cluster;
    Stored third = store(pool, data, data.size());
    pool.faults.at_cluster = nullptr;
    ASSERT_EQ(third.error, "");
    EXPECT_EQ(third.tag, first.tag);
    EXPECT_EQ(third.counts.blocklets_requested, 1u);
    EXPECT_EQ(pool.read_blob(third.tag.data(), third.tag.size()), std::string(data.begin(), data.end()));
}

// A store aborted after its tag: the server answers the cancel, keeps
// nothing of the BLOB and the session ends cleanly; the same data stored
// to its finish afterwards gets the same tag and reads back whole.
TEST_F(Bnp4Store, ATaggedStoreAbortedKeepsNothing) {
    Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192"});
    std::vector<uint8_t> data = noise(6 * 8192 + 17, 12);
    std::vector<uint8_t> tag;
    Exchange x = exchange(pool, [&](transact_t *t) {
        bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
        bp_bnp4_client_t *s = nullptr;
        ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr, 1, &s)), "");
        EXPECT_EQ(text_of(bp_bnp4_client_write(s, data.data(), data.size(), BP_BNP4_WRITE_DATA)), "");
        EXPECT_EQ(text_of(bp_bnp4_client_tag(s)), "");
        EXPECT_EQ(bp_bnp4_client_get_state(s), BP_BNP4_CLIENT_TAGGED);
        tag.resize(bp_bnp4_client_get_tag_width(s));
        bp_bnp4_client_get_tag(s, tag.data());
        EXPECT_EQ(text_of(bp_bnp4_client_abort(s)), "");
        EXPECT_EQ(bp_bnp4_client_get_state(s), BP_BNP4_CLIENT_ABORTED);
        bp_bnp4_client_destroy(s);
    });
    EXPECT_EQ(x.server_result, 0);
    EXPECT_EQ(x.client_end, "");
    ASSERT_FALSE(tag.empty());
    std::unique_ptr<bp::RetrieveStream> rs;
    EXPECT_NE(text_of(pool.session->open_retrieve(nullptr, tag.data(), tag.size(), false, false, nullptr, &rs).release()),
              "")
        << "the aborted store was kept";
    rs.reset();
    Stored st = store(pool, data, data.size(), BP_FILTER_TYPE_NONE, true);
    ASSERT_EQ(st.error, "");
    EXPECT_EQ(st.tag, tag);
    EXPECT_EQ(pool.read_blob(st.tag.data(), st.tag.size()), std::string(data.begin(), data.end()));
}

TEST_F(Bnp4Store, CancelQueryAndSequenceRefusals) {
    Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192"});
    std::vector<uint8_t> data = noise(4 * 8192, 7);
    // A cancel without error ends the session cleanly; the session's
    // observations count what came.
    std::string version, skip, predup;
    auto observed = [&](transact_t *server) {
        ml_observe_value v;
        ml_observe *o = tr_get_observe(server);
        ASSERT_EQ(text_of(ml_observe_refresh(o)), "");
        ml_observe_get(o, "BNP version", 0, &v);
        version = v.value;
        ml_observe_get(o, "Skip Compression", 0, &v);
        skip = v.value;
        ml_observe_get(o, "Pre-dedup Tx (bytes)", 0, &v);
        predup = v.value;
    };
    Exchange x = exchange(pool, [&](transact_t *t) {
        bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
        bp_bnp4_client_t *s = nullptr;
        ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr, 1, &s)), "");
        EXPECT_EQ(text_of(bp_bnp4_client_write(s, data.data(), data.size(), BP_BNP4_WRITE_DATA)), "");
        EXPECT_EQ(text_of(bp_bnp4_client_abort(s)), "");
        EXPECT_EQ(bp_bnp4_client_get_state(s), BP_BNP4_CLIENT_ABORTED);
        bp_bnp4_client_destroy(s);
    }, observed);
    EXPECT_EQ(x.server_result, 0);
    EXPECT_EQ(version, "BNP4");
    EXPECT_EQ(skip, "No");
    EXPECT_EQ(predup, std::to_string(3 * 8192));  // the last block is held back by the parser

    // Hand-made menus on an opened exchange.
    uint64_t width = bp_settings_get_hash_width(pool.settings());
    signature_t *sg = sg_create(bp_settings_get_signature_id(pool.settings()));
    std::vector<bp_parsed_blocklet> entries(2);
    for (int i = 0; i < 2; ++i) {
        uint8_t h[32];
        sg_digest(sg, data.data() + i * 8192, 8192, h);
        bp_parsed_blocklet_initialise(&entries[i], nullptr, 8192, 0, 8192, 8192, 0, 0, 0, h, width);
    }
    sg_destroy(sg);
    auto conversation = [&](const std::function<void(transact_t *)> &menus) { return converse(pool, menus); };
    auto reply = [&](transact_t *t) { return read_reply(t, width); };
    auto cancel = [](transact_t *t) { EXPECT_EQ(text_of(bp_bnp4_send_cancel(t, nullptr)), ""); };

    // A query of stored and unknown blocklets changes nothing.
    Exchange q = conversation([&](transact_t *t) {
        ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, 0, 0, entries.data(), 2, 0, nullptr)), "");
        EXPECT_EQ(reply(t), "marks PP");
        cancel(t);
    });
    EXPECT_EQ(q.server_result, 0);

    struct Case {
        uint16_t first_flags, second_flags;
        size_t second_entries;
        const char *error;
    } cases[] = {
        {0x10, 0, 0, "-1: Invalid BNP4 server command sequence. Only idle server streams may be opened."},
        {0x11, 0x11, 1, "-1: Invalid BNP4 server command sequence. Server stream is already open."},
        {0x51, 0x12, 1, "-1: Invalid BNP4 server command sequence. Server stream is tagged."},
    };
    for (const auto &c : cases) {
        Exchange r = conversation([&](transact_t *t) {
            ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, c.first_flags, 0, entries.data(),
                                                         c.first_flags & 0x40 ? 0 : 1, 0, nullptr)),
                      "");
            std::string first = reply(t);
            if (c.second_flags != 0) {
                EXPECT_NE(first.rfind("-1:", 0), 0u) << first;
                ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, c.second_flags, 1, entries.data() + 1,
                                                             c.second_entries, 8192, nullptr)),
                          "");
                first = reply(t);
            }
            EXPECT_EQ(first, c.error);
            cancel(t);
        });
        EXPECT_EQ(r.server_result, 2) << c.error;
    }
}

TEST_F(Bnp4Store, TagRequests) {
    struct Case {
        const char *setting;
        bool held;
        uint64_t length;
        uint16_t code;
    } cases[] = {
        {"UpdateReplicatedBlobReferenceCounts=Enabled", true, 5, BP_BNP4_TAG_MATCHED_REFERENCED},
        {"UpdateReplicatedBlobReferenceCounts=Disabled", true, 5, BP_BNP4_TAG_MATCHED_UNREFERENCED},
        {"UpdateReplicatedBlobReferenceCounts=Enabled", false, 0, BP_BNP4_TAG_MATCHED_REFERENCED},
        {"UpdateReplicatedBlobReferenceCounts=Enabled", false, 5, BP_BNP4_TAG_NOT_PRESENT},
    };
    for (const auto &c : cases) {
        Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192", c.setting});
        std::vector<uint8_t> data = noise(3 * 8192, 9);
        std::vector<uint8_t> tag(bp_settings_get_tag_width(pool.settings()), 0x77);
        if (c.held) {
            Stored st = store(pool, data, data.size());
            ASSERT_EQ(st.error, "");
            tag = st.tag;
        }
        Exchange x = converse(pool, [&](transact_t *t) {
            bp_bnp4_tag_request_t r = {};
            bp_bnp4_tag_set(&r.tag, tag.data(), tag.size());
            r.blob_length = c.length;
            r.reference_count = 1;
            ASSERT_EQ(text_of(bp_bnp4_tag_request_write(t, &r)), "");
            ASSERT_EQ(text_of(tr_flush(t, 3)), "");
            bp_bnp4_header_t h;
            ASSERT_EQ(text_of(bp_bnp4_read_header(t, 3, &h)), "");
            bp_bnp4_tag_reply_t reply;
            ASSERT_EQ(text_of(bp_bnp4_tag_reply_read(t, &h, &reply)), "");
            EXPECT_EQ(reply.result, c.code) << c.setting << " " << c.held << " " << c.length;
            EXPECT_EQ(reply.error, nullptr);
            // Not present: the source would now send menus; here it cancels.
            if (c.code == BP_BNP4_TAG_NOT_PRESENT) {
                EXPECT_EQ(text_of(bp_bnp4_send_cancel(t, nullptr)), "");
            }
        });
        EXPECT_EQ(x.server_result, 0);
        if (!c.held && c.length == 0) {
            EXPECT_EQ(pool.read_blob(tag.data(), tag.size()), "");
        }
    }
}

TEST_F(Bnp4Store, HashTagsNeedTheClientsTag) {
    Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192", "BLOBTag=Hash"});
    std::vector<uint8_t> data = noise(5 * 8192 + 3, 10);
    Stored st = store(pool, data, 10000);
    ASSERT_EQ(st.error, "");
    signature_t *sg = sg_create(bp_settings_get_signature_id(pool.settings()));
    std::vector<uint8_t> digest(sg_width(sg));
    sg_digest(sg, data.data(), data.size(), digest.data());
    sg_destroy(sg);
    EXPECT_EQ(st.tag, digest);
    EXPECT_EQ(pool.read_blob(st.tag.data(), st.tag.size()), std::string(data.begin(), data.end()));

    // A finishing menu without a tag of the pool's width is refused.
    uint64_t width = bp_settings_get_hash_width(pool.settings());
    Exchange x = converse(pool, [&](transact_t *t) {
        ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, 0x13, 0, nullptr, 0, 0, nullptr)), "");
        std::string e = read_reply(t, width);
        EXPECT_EQ(e.rfind("10031: ", 0), 0u) << e;
        EXPECT_NE(e.find("Unexpected BLOB tag."), std::string::npos) << e;
        EXPECT_EQ(text_of(bp_bnp4_send_cancel(t, nullptr)), "");
    });
    EXPECT_EQ(x.server_result, 2);

    // A stitch request is answered with an error.
    Exchange y = converse(pool, [&](transact_t *t) {
        bp_bnp4_stitch_request_t r = {};
        bp_bnp4_tag_set(&r.tag, st.tag.data(), st.tag.size());
        r.length = 100;
        ASSERT_EQ(text_of(bp_bnp4_stitch_request_write(t, &r)), "");
        bp_bnp4_header_t h;
        ASSERT_EQ(text_of(bp_bnp4_read_header(t, 4, &h)), "");
        bp_bnp4_stitch_reply_t reply;
        ASSERT_EQ(text_of(bp_bnp4_stitch_reply_read(t, &h, &reply)), "");
        EXPECT_EQ(reply.bytes_stored, 0u);
        EXPECT_EQ(text_of(reply.error).rfind("7: ", 0), 0u);
        EXPECT_EQ(text_of(bp_bnp4_send_cancel(t, nullptr)), "");
    });
    EXPECT_EQ(y.server_result, 2);
}

TEST_F(Bnp4Store, CancelWithAnErrorEndsTheSessionWithIt) {
    Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192"});
    Exchange x = converse(pool, [&](transact_t *t) {
        ml_error_stack *why = ml_error_stack_create(10007, "The disk failed.");
        EXPECT_EQ(text_of(bp_bnp4_send_cancel(t, why)), "");
        ml_error_stack_destroy(why);
    });
    EXPECT_EQ(x.server_result, 2);
}

TEST_F(Bnp4Store, DataShiftAppliesToEachWrittenPiece) {
    Pool pool(kFlex);
    std::vector<uint8_t> data = noise(200001, 12);
    std::vector<uint8_t> expected = data;
    std::vector<uint64_t> pieces = {1001, 65536, 133464};  // odd lengths leave a byte unshifted
    Stored st;
    Exchange x = exchange(pool, [&](transact_t *t) {
        bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
        bp_bnp4_client_t *s = nullptr;
        ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0x0102, nullptr,
                                                4096, &s)),
                  "");
        uint64_t at = 0;
        for (uint64_t n : pieces) {
            EXPECT_EQ(text_of(bp_bnp4_client_write(s, data.data() + at, n, BP_BNP4_WRITE_DATA)), "");
            bp_shift_buffer(expected.data() + at, n, 0x0102);
            at += n;
        }
        EXPECT_EQ(text_of(bp_bnp4_client_finish(s)), "");
        st.tag.resize(bp_bnp4_client_get_tag_width(s));
        bp_bnp4_client_get_tag(s, st.tag.data());
        EXPECT_EQ(bp_bnp4_client_get_length(s), data.size());
        bp_bnp4_client_destroy(s);
    });
    EXPECT_EQ(x.server_result, 0);
    EXPECT_NE(expected, data);
    EXPECT_EQ(pool.read_blob(st.tag.data(), st.tag.size()), std::string(expected.begin(), expected.end()));
}

// The whole road over loopback TCP: a session to the appliance's Blockpool
// service, the BNP4Server transaction through the server's dispatcher, and
// the same stream stored again sending no blocklet data.
// The service starts the runtime itself: no bank fixture here.
// Through the appliance's Blockpool service over each of its stores: the
// in-memory stand-in and Blockpools on disk.
class Bnp4Service : public ::testing::TestWithParam<std::string> {};

// The appliance's Blockpool service over a store of the kind in dir, on a
// port of its own choosing on 127.0.0.1.
appliance::BpOptions service_options(const std::string &store_kind, const char *dir) {
    appliance::BpOptions o;
    o.store_kind = store_kind;
    o.listen = {"127.0.0.1"};
    o.port = 0;
    o.port_given = true;
    o.store_dir = dir;
    return o;
}

// A client connection over loopback TCP to the service, up to a started
// Blockpool transaction (error holds why not).
struct ServiceSession {
    cs_t *cs = nullptr;
    transact_t *t = nullptr;
    bp_settings_t *settings = bp_settings_create();
    uint64_t set = 0;
    std::string error;
    explicit ServiceSession(appliance::BpService &service) {
        error = text_of(cs_connect("127.0.0.1", uint16_t(service.port()), 5000, nullptr, nullptr, &cs));
        if (!error.empty()) return;
        // A whole reply's bound, generous for a sanitizer build on a loaded
        // machine: the service checks every received blocklet first.
        cs_set_read_timeout(cs, 60000);
        ml_error_stack *e = bp_trans_bnip_greeting(cs);
        t = tr_create(cs);
        std::string version, address, offer, list, directory;
        bp_server_features_t *features = nullptr;
        uint32_t chosen = 0, count = 0;
        if (e == nullptr) e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
        bp_server_features_destroy(features);
        if (e == nullptr) e = bp_trans_select_server_client(t, "127.0.0.1", "default");
        if (e == nullptr) e = bp_trans_authenticate_client(t, nullptr, nullptr);
        if (e == nullptr) e = bp_trans_select_compression_client(t, &offer, &chosen);
        if (e == nullptr) e = bp_trans_select_difference_client(t, &list, &chosen, BP_BNP_4);
        if (e == nullptr) e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, settings, &count, &set, &directory);
        if (e == nullptr) e = bp_trans_transaction_start_client(t);
        error = text_of(e);
    }
    ~ServiceSession() {
        if (t != nullptr) tr_destroy(t);
        if (cs != nullptr) cs_destroy(cs);
        bp_settings_destroy(settings);
    }
};

TEST_P(Bnp4Service, StoreThroughTheBlockpoolService) {
    test_tmp::Dir dir("bp_bnp4_service_");
    ASSERT_FALSE(dir.path().empty());
    appliance::BpOptions o = service_options(GetParam(), dir);
    // A Blockpool on disk takes only the content-defined parsers.
    if (GetParam() == "memory")
        o.settings = {"BlockletParser=Fixed", "MeanBlockletLength=8192", "CompressionFunction=LZJB"};
    else
        o.settings = {"CompressionFunction=LZJB"};
    appliance::BpService service;
    ASSERT_EQ(service.start(o), "");
    auto session = std::make_unique<ServiceSession>(service);
    ASSERT_EQ(session->error, "");
    transact_t *t = session->t;
    bp_settings_t *settings = session->settings;
    const uint64_t set = session->set;

    std::vector<uint8_t> data = noise(3 << 20, 13);
    auto store_once = [&](bp_bnp4_client_counts_t *counts) {
        std::vector<uint8_t> tag;
        bp_bnp4_client_connection_t c = {t, settings, set};
        bp_bnp4_client_t *s = nullptr;
        EXPECT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr,
                                                BP_BNP4_CLIENT_BUFFER_SIZE, &s)),
                  "");
        if (s == nullptr) return tag;
        EXPECT_EQ(text_of(bp_bnp4_client_write(s, data.data(), data.size(), BP_BNP4_WRITE_FINISH)), "");
        if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_FINISHED) {
            tag.resize(bp_bnp4_client_get_tag_width(s));
            bp_bnp4_client_get_tag(s, tag.data());
        }
        bp_bnp4_client_get_counts(s, counts);
        bp_bnp4_client_destroy(s);
        ml_error_stack *end = tr_send_eot(t);
        if (end == nullptr) end = tr_wait_eot(t);
        if (end == nullptr) end = tr_next(t);
        EXPECT_EQ(text_of(end), "");
        return tag;
    };
    bp_bnp4_client_counts_t first = {}, second = {};
    std::vector<uint8_t> tag1 = store_once(&first);
    std::vector<uint8_t> tag2 = store_once(&second);
    EXPECT_FALSE(tag1.empty());
    EXPECT_EQ(tag1, tag2);
    EXPECT_GT(first.blocklets_requested, 0u);
    EXPECT_EQ(second.blocklet_requests, 0u);
    uint32_t refs = 0, values[4];
    uint64_t length = 0, last = 0;
    EXPECT_EQ(text_of(bp_trans_query_blob_client(t, tag1.data(), tag1.size(), &refs, &length, values, &last)), "");
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(text_of(bp_trans_end_client(t)), "");
    session.reset();
    service.stop();
}

INSTANTIATE_TEST_SUITE_P(Stores, Bnp4Service, ::testing::Values("memory", "disk"));

TEST_F(Bnp4Store, WriteFromTagStitchesARangeOfAStoredBlob) {
    Pool pool({"BlockletParser=Fixed", "MeanBlockletLength=8192"});
    std::vector<uint8_t> source = noise(6 * 8192, 14);
    Stored a = store(pool, source, source.size());
    ASSERT_EQ(a.error, "");
    std::vector<uint8_t> head = noise(2 * 8192, 15);
    std::vector<uint8_t> tag;
    Exchange x = exchange(pool, [&](transact_t *t) {
        bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
        bp_bnp4_client_t *s = nullptr;
        ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr, 4096, &s)), "");
        EXPECT_EQ(text_of(bp_bnp4_client_write(s, head.data(), head.size(), BP_BNP4_WRITE_DATA)), "");
        uint64_t stored = 0;
        bool corrupt = true;
        EXPECT_EQ(text_of(bp_bnp4_client_write_from_tag(s, a.tag.data(), a.tag.size(), false, 8192, 3 * 8192,
                                                        &stored, &corrupt)),
                  "");
        EXPECT_EQ(stored, 3u * 8192);
        EXPECT_FALSE(corrupt);
        EXPECT_EQ(bp_bnp4_client_get_length(s), head.size() + stored);
        EXPECT_EQ(text_of(bp_bnp4_client_finish(s)), "");
        if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_FINISHED) {
            tag.resize(bp_bnp4_client_get_tag_width(s));
            bp_bnp4_client_get_tag(s, tag.data());
        }
        bp_bnp4_client_counts_t counts;
        bp_bnp4_client_get_counts(s, &counts);
        EXPECT_EQ(counts.stitch_requests, 1u);
        EXPECT_EQ(counts.stitch_replies, 1u);
        bp_bnp4_client_destroy(s);
    });
    EXPECT_EQ(x.server_result, 0);
    ASSERT_FALSE(tag.empty());
    std::string expected(head.begin(), head.end());
    expected.append(reinterpret_cast<const char *>(source.data()) + 8192, 3 * 8192);
    EXPECT_EQ(pool.read_blob(tag.data(), tag.size()), expected);
}

}  // namespace

namespace {

// One part of a composed store: bytes sent as data, or (with a source tag)
// a range of a stored BLOB stitched in.
struct Piece {
    std::vector<uint8_t> data;
    std::vector<uint8_t> source;
    uint64_t offset = 0, length = 0;
};
Piece sent(const std::vector<uint8_t> &data) { return Piece{data, {}, 0, 0}; }
Piece range(const std::vector<uint8_t> &source, uint64_t offset, uint64_t length) {
    return Piece{{}, source, offset, length};
}

Stored compose(Pool &pool, const std::vector<Piece> &pieces) {
    Stored st;
    Exchange x = exchange(pool, [&](transact_t *t) {
        bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
        bp_bnp4_client_t *s = nullptr;
        st.error = text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr, 1 << 20, &s));
        if (s == nullptr) return;
        for (const Piece &p : pieces) {
            if (!st.error.empty()) break;
            if (p.source.empty()) {
                st.error = text_of(bp_bnp4_client_write(s, p.data.data(), p.data.size(), BP_BNP4_WRITE_DATA));
                continue;
            }
            uint64_t stored = 0;
            bool corrupt = true;
            st.error = text_of(bp_bnp4_client_write_from_tag(s, p.source.data(), p.source.size(), false, p.offset,
                                                             p.length, &stored, &corrupt));
            if (st.error.empty() && (stored != p.length || corrupt))
                st.error = "stitched " + std::to_string(stored) + (corrupt ? " corrupt" : "");
        }
        if (st.error.empty()) st.error = text_of(bp_bnp4_client_finish(s));
        if (st.error.empty()) {
            st.tag.resize(bp_bnp4_client_get_tag_width(s));
            bp_bnp4_client_get_tag(s, st.tag.data());
        }
        bp_bnp4_client_get_counts(s, &st.counts);
        if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_ACTIVE) text_of(bp_bnp4_client_abort(s));
        bp_bnp4_client_destroy(s);
    });
    // A refused stitch ends the session (the server closes the connection).
    if (st.error.empty()) {
        EXPECT_EQ(x.client_end, "");
    }
    EXPECT_EQ(x.server_result, st.error.empty() ? 0 : 2) << st.error;
    return st;
}

std::string text(const std::vector<uint8_t> &v, uint64_t offset = 0, uint64_t length = UINT64_MAX) {
    return std::string(v.begin(), v.end()).substr(offset, length);
}

// On disk: a whole stored BLOB stitched from offset 0 references every row
// where it lies (the same rows, so the same hash-of-hashes tag, and no
// cluster bytes); ranges that cut blocklets between the client's own data
// read back byte-identical after the Blockpool was closed and opened again.
TEST_F(Bnp4Store, StitchesOnDiskReadBackAndAWholeSourceAddsNoData) {
    Pool pool(kFlex, true);
    std::vector<uint8_t> source = noise(1 << 20, 31);
    Stored a = store(pool, source, 300000);
    ASSERT_EQ(a.error, "");
    pool.commit(false);
    const uint64_t bytes = pool.disk->cluster_bytes();
    EXPECT_GT(bytes, 0u);

    Stored whole = compose(pool, {range(a.tag, 0, source.size())});
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(whole.tag, a.tag);
    EXPECT_EQ(whole.counts.stitch_replies, 1u);
    EXPECT_EQ(whole.counts.blocklets_requested, 0u);
    pool.commit(false);
    EXPECT_EQ(pool.disk->cluster_bytes(), bytes) << "a whole-source stitch adds no cluster data";

    std::vector<uint8_t> head = noise(50000, 32), tail = noise(70001, 33);
    Stored mixed = compose(pool, {sent(head), range(a.tag, 12345, 300000), sent(tail), range(a.tag, 0, 4096)});
    ASSERT_EQ(mixed.error, "");
    EXPECT_EQ(mixed.counts.stitch_replies, 2u);
    EXPECT_NE(mixed.tag, a.tag);
    pool.commit(true);
    EXPECT_EQ(pool.read_blob(a.tag.data(), a.tag.size()), text(source));
    EXPECT_EQ(pool.read_blob(mixed.tag.data(), mixed.tag.size()),
              text(head) + text(source, 12345, 300000) + text(tail) + text(source, 0, 4096));

    // A range beyond the source's end is refused with the stitch reply; the
    // store ends and nothing of it is kept.
    Stored beyond = compose(pool, {sent(head), range(a.tag, source.size() - 10, 11)});
    EXPECT_NE(beyond.error, "");
    EXPECT_TRUE(beyond.tag.empty());
}

// A cluster goes back only to the view it was checked out of: one put back
// on another session's view, of its own store or of the other store, is
// refused (error 8) and stays checked out, to go back to its own view
// afterwards.
TEST_F(Bnp4Store, ClustersGoBackOnlyToTheViewTheyCameFrom) {
    Pool memory(kFlex), disk(kFlex, true);
    ASSERT_EQ(store(memory, noise(100000, 41), 30000).error, "");
    ASSERT_EQ(store(disk, noise(100000, 41), 30000).error, "");
    disk.commit(false);
    std::unique_ptr<bp::StoreSession> other_memory, other_disk;
    ASSERT_EQ(text_of(memory.handle->start_session(nullptr, &other_memory).release()), "");
    ASSERT_EQ(text_of(disk.handle->start_session(nullptr, &other_disk).release()), "");
    for (bp::StoreSession *session : {memory.session, disk.session}) {
        SCOPED_TRACE(session == memory.session ? "in memory" : "on disk");
        bp::ClusterView *own = session->cluster_view();
        bp::Cluster *cluster = nullptr;
        ASSERT_EQ(text_of(own->check_out(nullptr, 1, 0, &cluster).release()), "");
        ASSERT_NE(cluster, nullptr);
        for (bp::StoreSession *foreign : {memory.session, disk.session, other_memory.get(), other_disk.get()}) {
            if (foreign == session) continue;
            EXPECT_EQ(text_of(foreign->cluster_view()->put_back(cluster, 0).release()).substr(0, 3), "8: ");
        }
        EXPECT_EQ(text_of(own->put_back(nullptr, 0).release()).substr(0, 3), "8: ");
        EXPECT_EQ(cluster->number(), 1u) << "a refused cluster is left as it was";
        EXPECT_EQ(text_of(own->put_back(cluster, 0).release()), "");
    }
    EXPECT_EQ(text_of(other_memory->end(nullptr).release()), "");
    EXPECT_EQ(text_of(other_disk->end(nullptr).release()), "");
}

// On disk with BLOBTag Sequence: each store of a BNP4 session is named by
// its sub-tree's next sequence number, also when it holds the same data
// (which adds no cluster bytes) or a stitch; all read back after a reopen.
TEST_F(Bnp4Store, SequenceTagsOnDisk) {
    std::vector<std::string> settings = kFlex;
    settings.push_back("BLOBTag=Sequence");
    Pool pool(settings, true);
    ASSERT_EQ(bp_settings_get_integer(pool.settings(), BP_SETTINGS_BLOB_TAG), 2);
    std::vector<uint8_t> data = noise(600000, 41);
    Stored a = store(pool, data, 100000);
    ASSERT_EQ(a.error, "");
    pool.commit(false);
    const uint64_t bytes = pool.disk->cluster_bytes();
    Stored b = store(pool, data, data.size());
    ASSERT_EQ(b.error, "");
    pool.commit(false);
    EXPECT_EQ(b.counts.blocklets_requested, 0u);
    EXPECT_EQ(pool.disk->cluster_bytes(), bytes);
    ASSERT_EQ(a.tag.size(), 16u);
    ASSERT_EQ(b.tag.size(), 16u);
    auto number = [](const std::vector<uint8_t> &t) { return ml_load_be64(t.data() + 8); };
    EXPECT_EQ(std::vector<uint8_t>(a.tag.begin(), a.tag.begin() + 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(std::vector<uint8_t>(a.tag.begin(), a.tag.begin() + 8), std::vector<uint8_t>(b.tag.begin(), b.tag.begin() + 8));
    EXPECT_EQ(number(b.tag), number(a.tag) + 1);

    Stored c = compose(pool, {range(a.tag, 1000, 200000)});
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(number(c.tag), number(b.tag) + 1);
    pool.commit(true);
    EXPECT_EQ(pool.read_blob(a.tag.data(), a.tag.size()), text(data));
    EXPECT_EQ(pool.read_blob(b.tag.data(), b.tag.size()), text(data));
    EXPECT_EQ(pool.read_blob(c.tag.data(), c.tag.size()), text(data, 1000, 200000));
}


// ---------------------------------------------------------------------------
// A raw client's claims: nothing is stored under a hash or a tag that the
// server has not seen to belong to the bytes.

// A blocklet the pool's parser cuts the data into.
struct Cut {
    uint64_t offset, length;
    std::vector<uint8_t> hash;
};

std::vector<Cut> cuts_of(const bp_settings_t *settings, const std::vector<uint8_t> &data) {
    std::vector<Cut> cuts;
    blocklet_parser *parser = bp_settings_create_parser(settings);
    bp_blob_parser *p = nullptr;
    EXPECT_EQ(text_of(bp_blob_parser_create(settings, parser, nullptr, 0, nullptr, nullptr, BP_FILTER_TYPE_NONE,
                                            nullptr, &p)),
              "");
    EXPECT_EQ(text_of(bp_blob_parser_parse(p, data.data(), 0, data.size(), true)), "");
    bp_parsed_blocklet b;
    uint64_t at = 0;
    while (bp_blob_parser_next_blocklet(p, &b)) {
        const uint8_t *h = bp_blocklet_hash_data(&b.hash);
        cuts.push_back({at, b.length, std::vector<uint8_t>(h, h + bp_blocklet_hash_width(&b.hash))});
        at += b.length;
    }
    EXPECT_EQ(at, data.size());
    bp_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
    return cuts;
}

bp_parsed_blocklet entry_of(const Cut &c, const uint8_t *bytes, uint32_t flags = 0, uint32_t pattern = 0) {
    bp_parsed_blocklet b;
    bp_parsed_blocklet_initialise(&b, bytes, c.length, 0, c.length, c.length, flags, 0, pattern, c.hash.data(),
                                  c.hash.size());
    return b;
}

// Sends a cancel and reads its answer, past the server's requests for
// blocklets, within the connection's read time-out: true when the server
// answered it.
bool cancel_answered(transact_t *t) {
    text_of(bp_bnp4_send_cancel(t, nullptr));
    while (tr_available(t, BP_BNP4_CHANNEL_MENU) < 8 && !tr_eot_received(t))
        if (!text_of(tr_receive(t)).empty()) break;
    bp_bnp4_header_t h;
    return tr_available(t, BP_BNP4_CHANNEL_MENU) >= 8 && text_of(bp_bnp4_read_header(t, 4, &h)).empty() &&
           h.command == BP_BNP4_CANCEL_REPLY;
}

// Blocklet data framed as a compressed block: a real one, or a header that
// names an algorithm and describes the blocklet exactly in front of a body
// that is not its encoding.
struct Framed {
    std::vector<uint8_t> block;
    bp_parsed_blocklet blocklet;
};

Framed compressed(const Cut &c, const uint8_t *bytes) {
    Framed f;
    f.blocklet = entry_of(c, bytes);
    std::vector<uint8_t> work(c.length + 4);
    f.block.resize(c.length + 64);
    EXPECT_EQ(text_of(bp_parsed_blocklet_compress(&f.blocklet, COMPRESS_LZ_JB, 3, work.data(), work.size(),
                                                  f.block.data(), f.block.size())),
              "");
    EXPECT_TRUE(f.blocklet.flags & BP_PARSED_BLOCKLET_COMPRESSED);
    return f;
}

Framed garbled(const Cut &c, const uint8_t *bytes, uint32_t algorithm) {
    Framed f;
    std::vector<uint8_t> source(c.length + 4);
    for (int i = 0; i < 4; ++i) source[i] = uint8_t(c.length >> (8 * i));
    memcpy(source.data() + 4, bytes, c.length);
    std::vector<uint8_t> body = noise(c.length / 4, algorithm + 100);
    compress_header_t h;
    compress_header_initialise(&h, 3, algorithm, 0);
    compress_header_fill(&h, 3, true, true, true, source.data(), source.size(), body.data(), body.size());
    f.block.resize(32 + body.size());
    compress_header_store(&h, f.block.data());
    compress_header_finalise(&h);
    memcpy(f.block.data() + 32, body.data(), body.size());
    f.blocklet = entry_of(c, f.block.data());
    f.blocklet.flags |= BP_PARSED_BLOCKLET_COMPRESSED;
    f.blocklet.compressed_length = f.block.size();
    return f;
}

// One opening and finishing store menu of entries (with tag when given),
// then the replies; the menu reply's error text and the server's result.
struct Forged {
    std::string reply;
    std::vector<uint8_t> tag;  // the reply's
    int server_result = -1;
};

// Menu flags of a forged store: open, store and compressed blocklets, with
// finish (one menu) or tag (a tag menu, then an empty finishing one).
constexpr uint16_t kForgeFinish = 0x1B;
constexpr uint16_t kForgeTag = 0x59;

// The menu reply's error text into f (and its tag).
void read_forged_reply(transact_t *t, uint64_t width, Forged *f) {
    bp_bnp4_limits_t limits = {width, 1024, 0};
    bp_bnp4_header_t h;
    bp_bnp4_menu_reply_t *r = nullptr;
    f->reply = text_of(bp_bnp4_read_header(t, 4, &h));
    if (f->reply.empty()) f->reply = text_of(bp_bnp4_menu_reply_read(t, &h, &limits, &r));
    if (r != nullptr) {
        f->reply = text_of(r->error != nullptr ? ml_error_stack_copy(r->error) : nullptr);
        f->tag.assign(r->tag.bytes, r->tag.bytes + r->tag.width);
    }
    bp_bnp4_menu_reply_destroy(r);
}

// The menu, the replies and the menu reply on an opened transaction; after
// an accepted tag menu, the empty finishing menu and its reply.
void forge_on(transact_t *t, uint64_t width, const std::vector<bp_parsed_blocklet> &entries,
              const std::vector<bp_parsed_blocklet> &replies, uint64_t length, const std::vector<uint8_t> &tag,
              Forged *f, uint16_t flags = kForgeFinish) {
    bp_bnp4_tag_t claimed;
    bp_bnp4_tag_set(&claimed, tag.data(), tag.size());
    ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, flags, 0, entries.data(), entries.size(), length,
                                                 tag.empty() ? nullptr : &claimed)),
              "");
    for (const auto &r : replies) ASSERT_EQ(text_of(bp_bnp4_blocklet_reply_write(t, 5, 0, nullptr, &r, nullptr)), "");
    ASSERT_EQ(text_of(tr_flush(t, 5)), "");
    read_forged_reply(t, width, f);
    if (f->reply.empty() && (flags & 0x40) != 0) {
        ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, 0x12, uint32_t(entries.size()), nullptr, 0, length,
                                                     tag.empty() ? nullptr : &claimed)),
                  "");
        read_forged_reply(t, width, f);
    }
    if (!f->reply.empty()) text_of(bp_bnp4_send_cancel(t, nullptr));
}

Forged forge(Pool &pool, const std::vector<bp_parsed_blocklet> &entries, const std::vector<bp_parsed_blocklet> &replies,
             uint64_t length, const std::vector<uint8_t> &tag = {}, uint16_t flags = kForgeFinish) {
    Forged f;
    const uint64_t width = bp_settings_get_hash_width(pool.settings());
    Exchange x = converse(pool, [&](transact_t *t) { forge_on(t, width, entries, replies, length, tag, &f, flags); });
    f.server_result = x.server_result;
    return f;
}

const char kMismatch[] = "10021: Blocklet hash or CRC does not match contents.";

// Each claim is refused, stores nothing, and the real data stored after it
// reads back byte-identical: in the stand-in store and on disk.
TEST_F(Bnp4Store, ClaimsThatDoNotMatchTheBytesAreRefused) {
    for (bool on_disk : {false, true}) {
        std::vector<uint8_t> data = noise(300000, 50);
        std::vector<uint8_t> other(data.size());
        for (size_t i = 0; i < other.size(); ++i) other[i] = uint8_t(i % 7);  // compressible
        struct Case {
            const char *what;
            std::function<void(const std::vector<Cut> &, std::vector<bp_parsed_blocklet> *,
                               std::vector<bp_parsed_blocklet> *, std::vector<Framed> *)>
                make;
        } cases[] = {
            {"patterns of zeros under the blocklets' hashes",
             [&](const std::vector<Cut> &cuts, auto *entries, auto *, auto *) {
                 for (const Cut &c : cuts) entries->push_back(entry_of(c, nullptr, BP_PARSED_BLOCKLET_PATTERN, 0));
             }},
            {"a compressed blocklet of other bytes",
             [&](const std::vector<Cut> &cuts, auto *entries, auto *replies, auto *frames) {
                 frames->push_back(compressed(cuts[1], other.data() + cuts[1].offset));
                 for (size_t i = 0; i < cuts.size(); ++i) {
                     entries->push_back(entry_of(cuts[i], nullptr));
                     replies->push_back(i == 1 ? frames->back().blocklet
                                               : entry_of(cuts[i], data.data() + cuts[i].offset));
                 }
             }},
        };
        for (const auto &c : cases) {
            Pool pool(kFlex, on_disk);
            std::vector<Cut> cuts = cuts_of(pool.settings(), data);
            ASSERT_GT(cuts.size(), 3u);
            std::vector<bp_parsed_blocklet> entries, replies;
            std::vector<Framed> frames;
            frames.reserve(4);
            c.make(cuts, &entries, &replies, &frames);
            Forged f = forge(pool, entries, replies, data.size());
            EXPECT_EQ(f.reply, kMismatch) << c.what << (on_disk ? " on disk" : "");
            EXPECT_EQ(f.server_result, 2) << c.what;
            Stored real = store(pool, data, 70000);
            ASSERT_EQ(real.error, "") << c.what;
            EXPECT_TRUE(pool.read_blob(real.tag.data(), real.tag.size()) == text(data)) << c.what;
        }
    }
}

// A lying blocklet among many replies, in the first, a later or the last
// batch of received replies, checked on the connection thread or on worker
// threads while later batches are read: the store fails with the mismatch
// as before, and the real data stored after it reads back byte-identical.
TEST_F(Bnp4Store, ALyingBlockletInABatchCheckedOnWorkersFailsTheStore) {
    std::vector<uint8_t> data = noise(900000, 51);
    for (size_t i = 0; i < data.size(); ++i)
        if ((i & 63) < 40) data[i] = uint8_t(i >> 6);  // compressible
    std::vector<uint8_t> other(data.size());
    for (size_t i = 0; i < other.size(); ++i) other[i] = uint8_t(i % 11);
    enum Lie { kOtherBytes, kOtherCompressed, kUndecodable };
    for (uint32_t workers : {0u, 2u}) {
        bp_bnp4_checker_t::set_workers(int(workers));
        for (Lie lie : {kOtherBytes, kOtherCompressed, kUndecodable}) {
            Pool pool(kFlex, true);
            std::vector<Cut> cuts = cuts_of(pool.settings(), data);
            ASSERT_GT(cuts.size(), 2 * size_t(BP_BNP4_VERIFY_BATCH) + 2);
            for (size_t at : {size_t(0), size_t(BP_BNP4_VERIFY_BATCH) + 3, cuts.size() - 1}) {
                std::vector<bp_parsed_blocklet> entries, replies;
                std::vector<Framed> frames;
                frames.reserve(cuts.size());
                for (size_t i = 0; i < cuts.size(); ++i) {
                    entries.push_back(entry_of(cuts[i], nullptr));
                    const uint8_t *real = data.data() + cuts[i].offset;
                    if (i != at) {
                        frames.push_back(compressed(cuts[i], real));
                        replies.push_back(frames.back().blocklet);
                    } else if (lie == kOtherBytes) {
                        replies.push_back(entry_of(cuts[i], other.data() + cuts[i].offset));
                    } else if (lie == kOtherCompressed) {
                        frames.push_back(compressed(cuts[i], other.data() + cuts[i].offset));
                        replies.push_back(frames.back().blocklet);
                    } else {
                        frames.push_back(garbled(cuts[i], real, COMPRESS_LZ_JB));
                        replies.push_back(frames.back().blocklet);
                    }
                }
                Forged f = forge(pool, entries, replies, data.size());
                EXPECT_EQ(f.reply, kMismatch) << workers << " workers, lie " << lie << " at " << at;
                EXPECT_EQ(f.server_result, 2) << workers << " workers, lie " << lie << " at " << at;
            }
            Stored real = store(pool, data, 70000);
            ASSERT_EQ(real.error, "") << workers << " workers, lie " << lie;
            EXPECT_TRUE(pool.read_blob(real.tag.data(), real.tag.size()) == text(data)) << workers << " workers";
        }
    }
    bp_bnp4_checker_t::set_workers(-1);
}

// A client that cancels while the server still waits for blocklets it
// asked for (the first few sent, the rest never): the cancel is answered
// and the session ends cleanly, not at the read time-out.
TEST_F(Bnp4Store, ACancelAfterSomeOfTheAskedBlockletsIsAnswered) {
    Pool pool(kFlex);
    std::vector<uint8_t> data = noise(600000, 53);
    std::vector<Cut> cuts = cuts_of(pool.settings(), data);
    ASSERT_GT(cuts.size(), 8u);
    std::vector<bp_parsed_blocklet> entries;
    for (const Cut &c : cuts) entries.push_back(entry_of(c, nullptr));
    bool answered = false;
    Exchange x = converse(pool, [&](transact_t *t) {
        ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, kForgeFinish, 0, entries.data(), entries.size(),
                                                     data.size(), nullptr)),
                  "");
        for (size_t i = 0; i < 3; ++i) {
            bp_parsed_blocklet r = entry_of(cuts[i], data.data() + cuts[i].offset);
            ASSERT_EQ(text_of(bp_bnp4_blocklet_reply_write(t, 5, 0, nullptr, &r, nullptr)), "");
        }
        ASSERT_EQ(text_of(tr_flush(t, 5)), "");
        answered = cancel_answered(t);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(x.server_result, 0);
}

// A store of another session on the pool, on a thread of its own: the
// blocklets of data with their bytes (each a reference to the stored copy,
// so it checks out the clusters that hold them), then its finish, which
// writes the clusters it changed.
struct OtherStore {
    std::atomic<bool> done{false};
    std::string error;
    std::thread thread;
    OtherStore(bp::StoreSession *session, const std::vector<Cut> &cuts, const std::vector<uint8_t> &data,
               const std::vector<uint8_t> &tag) {
        thread = std::thread([this, session, cuts, data, tag] {
            bp_store_parsed_options_t options;
            options.initial_references = 1;
            std::unique_ptr<bp::ParsedStore> p;
            error = text_of(session->create_parsed_store(nullptr, &options, &p).release());
            for (size_t i = 0; i < cuts.size() && error.empty(); ++i) {
                bp_parsed_blocklet b = entry_of(cuts[i], data.data() + cuts[i].offset);
                error = text_of(p->store_blocklet(nullptr, &b).release());
            }
            if (error.empty()) error = text_of(p->finish(nullptr, tag.data(), tag.size()).release());
            if (p != nullptr && !p->done()) text_of(p->cancel(nullptr).release());
            done = true;
        });
    }
    // Its end, waited for under the watchdog while the idle client holds
    // its session (a store stuck behind that client fails here).
    void finishes_while_the_client_idles() {
        test_wait::until([this] { return done.load(); }, "another session's store to finish while a client idles");
    }
    ~OtherStore() { thread.join(); }
};

// A client that idles between two requests of its store keeps no cluster
// checked out, whether it idles after a menu's reply (its blocklets stored
// by reference to the clusters that hold them) or after a stitch's reply:
// a store of another session that references the same blocklets finishes
// while the client still idles; the client's BLOB is then finished as well.
TEST_F(Bnp4Store, AClientIdleBetweenItsRequestsHoldsNoClusterAnotherStoreNeeds) {
    Pool pool(kFlex, true);
    const std::vector<uint8_t> source = noise(300000, 71);
    Stored a = store(pool, source, source.size());
    ASSERT_EQ(a.error, "");
    pool.commit(false);
    const std::vector<Cut> cuts = cuts_of(pool.settings(), source);
    ASSERT_GT(cuts.size(), 2u);
    std::vector<bp_parsed_blocklet> entries;
    for (const Cut &c : cuts) entries.push_back(entry_of(c, nullptr));
    const uint64_t width = bp_settings_get_hash_width(pool.settings());
    std::unique_ptr<bp::StoreSession> other;
    ASSERT_EQ(text_of(pool.disk->handle->start_session(nullptr, &other).release()), "");
    std::vector<uint8_t> other_tag = a.tag;
    for (const bool stitch : {false, true}) {
        SCOPED_TRACE(stitch ? "idle after a stitch" : "idle after a menu");
        other_tag.back() ^= 0x5A;
        std::string other_error;
        std::vector<uint8_t> tag;
        Exchange x;
        if (!stitch) {
            // Hand-made menus: the opening one (no finish), its reply, the
            // idle, then the finishing one.
            x = converse(pool, [&](transact_t *t) {
                Forged f;
                ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, 0x19, 0, entries.data(), entries.size(),
                                                             source.size(), nullptr)),
                          "");
                read_forged_reply(t, width, &f);
                ASSERT_EQ(f.reply, "");
                {
                    OtherStore o(other.get(), cuts, source, other_tag);
                    o.finishes_while_the_client_idles();
                    EXPECT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, 0x12, uint32_t(entries.size()), nullptr, 0,
                                                                 source.size(), nullptr)),
                              "");
                    read_forged_reply(t, width, &f);
                    other_error = o.error;
                }
                EXPECT_EQ(f.reply, "");
                tag = f.tag;
            });
        } else {
            x = exchange(pool, [&](transact_t *t) {
                bp_bnp4_client_connection_t c = {t, pool.settings(), 0};
                bp_bnp4_client_t *s = nullptr;
                ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr,
                                                        1 << 20, &s)),
                          "");
                uint64_t stored = 0;
                bool corrupt = true;
                EXPECT_EQ(text_of(bp_bnp4_client_write_from_tag(s, a.tag.data(), a.tag.size(), false, 0,
                                                                source.size(), &stored, &corrupt)),
                          "");
                EXPECT_EQ(stored, source.size());
                {
                    OtherStore o(other.get(), cuts, source, other_tag);
                    o.finishes_while_the_client_idles();
                    EXPECT_EQ(text_of(bp_bnp4_client_finish(s)), "");
                    other_error = o.error;
                }
                if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_FINISHED) {
                    tag.resize(bp_bnp4_client_get_tag_width(s));
                    bp_bnp4_client_get_tag(s, tag.data());
                }
                bp_bnp4_client_destroy(s);
            });
        }
        EXPECT_EQ(x.server_result, 0);
        EXPECT_EQ(other_error, "");
        EXPECT_EQ(tag, a.tag);
    }
    EXPECT_EQ(text_of(other->end(nullptr).release()), "");
}

// A copy that went missing between the match and its store by reference
// makes the server drop the replies it had asked for and ask again; while
// it waits for those replies, a client that idles holds no cluster: the one
// of the entries stored before the missing copy is back, and a store of
// another session that references the same blocklets finishes.
TEST_F(Bnp4Store, AClientIdleWhileTheServerAsksAgainHoldsNoClusterAnotherStoreNeeds) {
    Pool pool(kFlex, true);
    const std::vector<uint8_t> source = noise(300000, 73);
    Stored a = store(pool, source, source.size());
    ASSERT_EQ(a.error, "");
    pool.commit(false);
    const std::vector<Cut> cuts = cuts_of(pool.settings(), source);
    ASSERT_GT(cuts.size(), 3u);
    const std::vector<uint8_t> fresh = noise(100000, 74);
    const std::vector<Cut> fresh_cuts = cuts_of(pool.settings(), fresh);
    // The menu: the stored blocklets (by reference), then new ones.
    std::vector<bp_parsed_blocklet> entries;
    for (const Cut &c : cuts) entries.push_back(entry_of(c, nullptr));
    for (const Cut &c : fresh_cuts) entries.push_back(entry_of(c, nullptr));
    // The third store by reference finds its copy gone.
    std::mutex mu;
    std::condition_variable cv;
    bool refused = false;
    int stores = 0;
    pool.faults.at_cluster = [&](bp::ParsedStore &store, ml_log *log, const bp_parsed_blocklet *b, uint32_t cluster,
                                 bool *found) -> ml_error_stack * {
        std::lock_guard<std::mutex> l(mu);
        if (++stores == 3) {
            *found = false;
            refused = true;
            cv.notify_all();
            return nullptr;
        }
        return store.store_at_cluster(log, b, cluster, found).release();
    };
    std::unique_ptr<bp::StoreSession> other;
    ASSERT_EQ(text_of(pool.disk->handle->start_session(nullptr, &other).release()), "");
    std::vector<uint8_t> other_tag = a.tag;
    other_tag.back() ^= 0x5A;
    std::string other_error;
    bool answered = false;
    Exchange x = converse(pool, [&](transact_t *t) {
        ASSERT_EQ(text_of(bp_bnp4_menu_request_write(t, 5, 0x19, 0, entries.data(), entries.size(),
                                                     source.size() + fresh.size(), nullptr)),
                  "");
        {
            std::unique_lock<std::mutex> l(mu);
            ASSERT_TRUE(test_wait::until(cv, l, [&] { return refused; }, "the server to find a copy gone"));
        }
        {
            OtherStore o(other.get(), cuts, source, other_tag);
            o.finishes_while_the_client_idles();
            // The replies the server had asked for, then the cancel.
            for (const Cut &c : fresh_cuts) {
                bp_parsed_blocklet r = entry_of(c, fresh.data() + c.offset);
                EXPECT_EQ(text_of(bp_bnp4_blocklet_reply_write(t, 5, 0, nullptr, &r, nullptr)), "");
            }
            EXPECT_EQ(text_of(tr_flush(t, 5)), "");
            answered = cancel_answered(t);
            other_error = o.error;
        }
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(x.server_result, 0);
    EXPECT_EQ(other_error, "");
    EXPECT_EQ(text_of(other->end(nullptr).release()), "");
}

// Whether a file under dir holds a run of 48 bytes of value.
bool run_in_files(const std::string &dir, uint8_t value) {
    const std::string run(48, char(value));
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        FILE *f = fopen(e.path().c_str(), "rb");
        if (f == nullptr) continue;
        std::string bytes;
        char buffer[1 << 16];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) != 0;) bytes.append(buffer, got);
        fclose(f);
        if (bytes.find(run) != std::string::npos) return true;
    }
    return false;
}

// A tar of system files, cut at n bytes (empty when there is no tar).
std::vector<uint8_t> system_tar(size_t n) {
    std::vector<uint8_t> v;
    FILE *p = popen("tar cf - -C /usr/share . 2>/dev/null", "r");
    if (p == nullptr) return v;
    v.resize(n);
    size_t got = fread(v.data(), 1, n, p);
    v.resize(got);
    std::vector<char> rest(1 << 16);
    while (fread(rest.data(), 1, rest.size(), p) != 0) {
    }
    pclose(p);
    return v;
}

// Backups through the checks of received batches on worker threads (one,
// the default) and on the connection thread alone leave the same BLOB tag
// and the same blocklet hashes on disk, and restore byte-identical:
// generated data and a tar of system files. The batches' slots and scratch
// are filled with a pattern before first use, and no run of it reaches the
// pool's files.
TEST_F(Bnp4Store, ReceivedChecksOnWorkersStoreWhatTheConnectionThreadStores) {
    const std::vector<std::string> settings = {"BlockletParser=Flex5", "MinimumBlockletLength=2048",
                                               "MeanBlockletLength=4096", "MaximumBlockletLength=16384",
                                               "CompressionFunction=LZJB"};
    std::vector<uint8_t> generated = noise(3 << 20, 61);  // stretches of it compressible
    for (size_t k = 0; k < generated.size(); k += 40000)
        for (size_t i = k; i < std::min(generated.size(), k + 25000); ++i) generated[i] = uint8_t((i / 97) % 5);
    std::vector<uint8_t> tar = system_tar(4 << 20);
    constexpr uint8_t kFill = 0xA5;
    bp_bnp4_checker_t::set_fill(kFill);
    for (const std::vector<uint8_t> *input : {&generated, &tar}) {
        const std::vector<uint8_t> &data = *input;
        if (data.size() < (1u << 20)) continue;  // no tar on this machine
        struct Result {
            std::vector<uint8_t> tag;
            std::vector<std::vector<uint8_t>> hashes;
        };
        std::vector<Result> results;
        for (int workers : {0, 1, -1}) {
            bp_bnp4_checker_t::set_workers(workers);
            Pool pool(settings, true);
            Stored st = store(pool, data, 300000);
            ASSERT_EQ(st.error, "") << workers;
            EXPECT_TRUE(pool.read_blob(st.tag.data(), st.tag.size()) == std::string(data.begin(), data.end()))
                << workers << " workers";
            Result r{st.tag, {}};
            std::unique_ptr<bp::ParsedRetrieve> pr;
            bool partial = false;
            ASSERT_EQ(
                text_of(pool.session->open_parsed_retrieve(nullptr, st.tag.data(), st.tag.size(), true, &pr, &partial)
                            .release()),
                "");
            std::vector<bp_parsed_blocklet> rows;
            do {
                ASSERT_EQ(text_of(pr->collect(nullptr, 256, &rows).release()), "");
                for (const auto &b : rows) {
                    const uint8_t *h = bp_blocklet_hash_data(&b.hash);
                    r.hashes.emplace_back(h, h + bp_blocklet_hash_width(&b.hash));
                }
            } while (!rows.empty());
            pr.reset();
            std::vector<std::vector<uint8_t>> cut;
            for (const Cut &c : cuts_of(pool.settings(), data)) cut.push_back(c.hash);
            EXPECT_TRUE(r.hashes == cut) << workers << " workers: " << r.hashes.size() << " of " << cut.size();
            pool.commit(true);
            EXPECT_FALSE(run_in_files(pool.disk->dir, kFill)) << workers << " workers";
            results.push_back(r);
        }
        for (size_t i = 1; i < results.size(); ++i) {
            EXPECT_EQ(results[i].tag, results[0].tag) << i;
            EXPECT_TRUE(results[i].hashes == results[0].hashes) << i;
        }
    }
    bp_bnp4_checker_t::set_fill(-1);
    bp_bnp4_checker_t::set_workers(-1);
}

// Pattern entries as a replicating source sends them (runs of the pool's
// maximum blocklet length, one byte value each, the same run twice) are
// stored by their value in a Blockpool on disk and read back as their runs.
TEST_F(Bnp4Store, GenuinePatternEntriesAreStoredAndReadBack) {
    Pool pool(kFlex, true);
    const uint64_t run = 32768;
    std::vector<uint8_t> expected;
    std::vector<bp_parsed_blocklet> entries;
    signature_t *sg = sg_create(bp_settings_get_signature_id(pool.settings()));
    for (uint8_t value : {0x00, 0xAB, 0x00}) {
        std::vector<uint8_t> bytes(run, value);
        Cut c{expected.size(), run, std::vector<uint8_t>(sg_width(sg))};
        sg_digest(sg, bytes.data(), bytes.size(), c.hash.data());
        entries.push_back(entry_of(c, nullptr, BP_PARSED_BLOCKLET_PATTERN, value * 0x01010101u));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    sg_destroy(sg);
    Forged f = forge(pool, entries, {}, expected.size());
    EXPECT_EQ(f.reply, "");
    EXPECT_EQ(f.server_result, 0);
    ASSERT_FALSE(f.tag.empty());
    EXPECT_TRUE(pool.read_blob(f.tag.data(), f.tag.size()) == text(expected));
    // The run's four pattern bytes must be its one byte.
    entries[1].pattern = 0xABABABAC;
    Forged mixed = forge(pool, entries, {}, expected.size());
    EXPECT_EQ(mixed.reply, kMismatch);
}

// A header that describes the blocklet exactly, with a correct body CRC,
// in front of a body that is not its encoding: refused under every
// algorithm id by a Blockpool on disk (whose store keeps compressed data
// as it comes). Every id the dispatcher knows, the first unknown ones and
// the last; all 256 with CORVANE_LONG_TESTS.
TEST_F(Bnp4Store, UndecodableCompressedBlockletsAreRefusedUnderEveryAlgorithm) {
    Pool pool(kFlex, true);
    std::vector<uint8_t> data = noise(100000, 51);
    std::vector<Cut> cuts = cuts_of(pool.settings(), data);
    ASSERT_FALSE(cuts.empty());
    const Cut &alone = cuts[0];
    std::vector<uint32_t> ids;
    for (uint32_t algorithm = 0; algorithm < 256; ++algorithm)
        if (getenv("CORVANE_LONG_TESTS") != nullptr || algorithm <= 16 || algorithm >= 254) ids.push_back(algorithm);
    for (uint32_t algorithm : ids) {
        Framed f = garbled(alone, data.data(), algorithm);
        Forged r = forge(pool, {entry_of(alone, nullptr)}, {f.blocklet}, alone.length);
        EXPECT_EQ(r.reply, kMismatch) << "algorithm " << algorithm;
        EXPECT_EQ(r.server_result, 2) << "algorithm " << algorithm;
    }
    Stored real = store(pool, data, data.size());
    ASSERT_EQ(real.error, "");
    EXPECT_TRUE(pool.read_blob(real.tag.data(), real.tag.size()) == text(data));
}

// BLOBTag Hash: the tag is the digest of the BLOB's bytes, which the client
// names.
const std::vector<std::string> kHashFlex = {"BlockletParser=Flex5", "MinimumBlockletLength=4096",
                                            "MeanBlockletLength=8192", "MaximumBlockletLength=32768",
                                            "BLOBTag=Hash"};

std::vector<uint8_t> digest_of(const bp_settings_t *settings, const std::vector<uint8_t> &data) {
    signature_t *sg = sg_create(bp_settings_get_signature_id(settings));
    std::vector<uint8_t> digest(sg_width(sg));
    sg_digest(sg, data.data(), data.size(), digest.data());
    sg_destroy(sg);
    return digest;
}

bool filed(Pool &pool, const std::vector<uint8_t> &tag) {
    bool exists = false;
    uint64_t length = 0;
    EXPECT_EQ(text_of(pool.session->query_blob_length(nullptr, tag.data(), tag.size(), &exists, &length).release()),
              "");
    return exists;
}

// A raw client stores bytes Y under the tag of other bytes X: as new data
// or wholly by reference to Y stored before, the tag in the finishing menu
// or in a tag menu. Refused; nothing is filed under X's tag, and a real
// store of X then gets that tag and reads back as X. In the stand-in store
// and on disk.
TEST_F(Bnp4Store, HashTagsOfOtherBytesAreRefused) {
    const std::vector<uint8_t> x = noise(300000, 60), y = noise(300000, 61);
    const struct Case {
        const char *what;
        bool by_reference;
        uint16_t flags;
    } cases[] = {
        {"new data, tag in the finishing menu", false, kForgeFinish},
        {"new data, tag menu", false, kForgeTag},
        {"by reference, tag in the finishing menu", true, kForgeFinish},
        {"by reference, tag menu", true, kForgeTag},
    };
    for (bool on_disk : {false, true}) {
        for (const Case &c : cases) {
            const std::string what = std::string(c.what) + (on_disk ? " on disk" : "");
            Pool pool(kHashFlex, on_disk);
            ASSERT_EQ(bp_settings_get_integer(pool.settings(), BP_SETTINGS_BLOB_TAG), 0);
            const std::vector<uint8_t> x_tag = digest_of(pool.settings(), x);
            if (c.by_reference) {
                Stored before = store(pool, y, 70000);
                ASSERT_EQ(before.error, "") << what;
                ASSERT_EQ(before.tag, digest_of(pool.settings(), y)) << what;
            }
            std::vector<bp_parsed_blocklet> entries, replies;
            for (const Cut &cut : cuts_of(pool.settings(), y)) {
                entries.push_back(entry_of(cut, nullptr));
                if (!c.by_reference) replies.push_back(entry_of(cut, y.data() + cut.offset));
            }
            Forged f = forge(pool, entries, replies, y.size(), x_tag, c.flags);
            EXPECT_EQ(f.reply.rfind("10031: ", 0), 0u) << what << ": " << f.reply;
            EXPECT_NE(f.reply.find("Unexpected BLOB tag."), std::string::npos) << what << ": " << f.reply;
            EXPECT_EQ(f.server_result, 2) << what;
            EXPECT_FALSE(filed(pool, x_tag)) << what;
            Stored real = store(pool, x, 70000);
            ASSERT_EQ(real.error, "") << what;
            EXPECT_EQ(real.tag, x_tag) << what;
            EXPECT_TRUE(pool.read_blob(real.tag.data(), real.tag.size()) == text(x)) << what;
        }
    }
}

// Genuine stores under BLOBTag Hash keep the client's digest as their tag:
// an empty BLOB, a second store of the same bytes wholly by reference (tagged before it
// finishes), a filtered stream whose headers went as metadata, and pattern
// runs between received and repeated blocklets. Menus of 16 blocklets: the
// bytes are read back in many steps.
TEST_F(Bnp4Store, GenuineHashTaggedStoresKeepTheirDigest) {
    std::vector<std::string> settings = kHashFlex;
    settings.push_back("BNP4MenuCount_=16");
    for (bool on_disk : {false, true}) {
        const char *where = on_disk ? "on disk" : "stand-in";
        Pool pool(settings, on_disk);
        Stored empty = store(pool, {}, 1);
        ASSERT_EQ(empty.error, "") << where;
        EXPECT_EQ(empty.tag, digest_of(pool.settings(), {})) << where;
        EXPECT_EQ(pool.read_blob(empty.tag.data(), empty.tag.size()), "") << where;

        const std::vector<uint8_t> data = noise(1 << 20, 62);
        Stored first = store(pool, data, 100000);
        ASSERT_EQ(first.error, "") << where;
        EXPECT_EQ(first.tag, digest_of(pool.settings(), data)) << where;
        Stored again = store(pool, data, 65536, BP_FILTER_TYPE_NONE, true);
        ASSERT_EQ(again.error, "") << where;
        EXPECT_EQ(again.tag, first.tag) << where;
        EXPECT_EQ(again.counts.blocklet_replies, 0u) << where;
        EXPECT_TRUE(pool.read_blob(again.tag.data(), again.tag.size()) == text(data)) << where;

        for (uint32_t pass : {1u, 2u}) {
            const std::vector<uint8_t> rman = rman_stream(400, pass);
            Stored filtered = store(pool, rman, 77777, BP_FILTER_TYPE_RMAN8K);
            ASSERT_EQ(filtered.error, "") << where << " pass " << pass;
            EXPECT_EQ(filtered.tag, digest_of(pool.settings(), rman)) << where << " pass " << pass;
            EXPECT_TRUE(pool.read_blob(filtered.tag.data(), filtered.tag.size()) == text(rman))
                << where << " pass " << pass;
        }

        // Zeros, a new blocklet, a run of 0xAB, the same blocklet again
        // (stored by reference to the first). On disk only: the stand-in
        // store holds no pattern blocklets to store by reference.
        if (!on_disk) continue;
        const uint64_t run = 32768;
        const std::vector<uint8_t> fresh = noise(100000, 63);
        const Cut cut = cuts_of(pool.settings(), fresh)[0];
        const uint8_t *bytes = fresh.data() + cut.offset;
        std::vector<uint8_t> expected;
        std::vector<bp_parsed_blocklet> entries;
        for (uint8_t value : {0x00, 0xAB}) {
            std::vector<uint8_t> pattern(run, value);
            Cut c{expected.size(), run, digest_of(pool.settings(), pattern)};
            entries.push_back(entry_of(c, nullptr, BP_PARSED_BLOCKLET_PATTERN, value * 0x01010101u));
            expected.insert(expected.end(), pattern.begin(), pattern.end());
            entries.push_back(entry_of(cut, nullptr));
            expected.insert(expected.end(), bytes, bytes + cut.length);
        }
        Forged f = forge(pool, entries, {entry_of(cut, bytes)}, expected.size(), digest_of(pool.settings(), expected));
        EXPECT_EQ(f.reply, "") << where;
        EXPECT_EQ(f.server_result, 0) << where;
        EXPECT_EQ(f.tag, digest_of(pool.settings(), expected)) << where;
        EXPECT_TRUE(pool.read_blob(f.tag.data(), f.tag.size()) == text(expected)) << where;
    }
}

// On an opened session: the BNP4Server transaction of a raw client that
// names the data's blocklets as patterns of zeros; the menu reply's error.
std::string forge_patterns_on(transact_t *t, const bp_settings_t *settings, const std::vector<uint8_t> &data) {
    std::vector<bp_parsed_blocklet> entries;
    for (const Cut &c : cuts_of(settings, data)) entries.push_back(entry_of(c, nullptr, BP_PARSED_BLOCKLET_PATTERN, 0));
    Forged f;
    open_bnp4(t);
    forge_on(t, bp_settings_get_hash_width(settings), entries, {}, data.size(), {}, &f);
    return f.reply;
}

// Over loopback TCP to a Blockpool on disk made with BLOBTag Hash: a raw
// client's BNP4Server transaction that sends bytes Y under the tag of bytes
// X is refused (and the service ends that connection); nothing answers to
// X's tag until a real store of X on a new connection gets it.
TEST(Bnp4ServiceClaims, HashTagOfOtherBytesIsRefused) {
    test_tmp::Dir dir("bp_bnp4_hash_tag_");
    ASSERT_FALSE(dir.path().empty());
    appliance::BpOptions o = service_options("disk", dir);
    o.settings = {"BLOBTag=Hash"};
    appliance::BpService service;
    ASSERT_EQ(service.start(o), "");
    const std::vector<uint8_t> x = noise(400000, 64), y = noise(400000, 65);
    std::vector<uint8_t> x_tag;
    {
        ServiceSession forger(service);
        ASSERT_EQ(forger.error, "");
        ASSERT_EQ(bp_settings_get_integer(forger.settings, BP_SETTINGS_BLOB_TAG), 0);
        x_tag = digest_of(forger.settings, x);
        std::vector<bp_parsed_blocklet> entries, replies;
        for (const Cut &cut : cuts_of(forger.settings, y)) {
            entries.push_back(entry_of(cut, nullptr));
            replies.push_back(entry_of(cut, y.data() + cut.offset));
        }
        Forged f;
        open_bnp4(forger.t);
        forge_on(forger.t, bp_settings_get_hash_width(forger.settings), entries, replies, y.size(), x_tag, &f);
        EXPECT_NE(f.reply.find("Unexpected BLOB tag."), std::string::npos) << f.reply;
    }
    auto session = std::make_unique<ServiceSession>(service);
    ServiceSession &real = *session;
    ASSERT_EQ(real.error, "");
    // Nothing is filed under the claimed tag: a tag not stored has no
    // references and no length.
    uint32_t refs = 1, values[4];
    uint64_t length = 1, last = 0;
    EXPECT_EQ(text_of(bp_trans_query_blob_client(real.t, x_tag.data(), x_tag.size(), &refs, &length, values, &last)),
              "");
    EXPECT_EQ(refs, 0u);
    EXPECT_EQ(length, 0u);
    bp_bnp4_client_connection_t c = {real.t, real.settings, real.set};
    bp_bnp4_client_t *s = nullptr;
    ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr,
                                            BP_BNP4_CLIENT_BUFFER_SIZE, &s)),
              "");
    const std::string written = text_of(bp_bnp4_client_write(s, x.data(), x.size(), BP_BNP4_WRITE_FINISH));
    EXPECT_EQ(written, "");
    std::vector<uint8_t> tag;
    if (written.empty()) {
        tag.resize(bp_bnp4_client_get_tag_width(s));
        bp_bnp4_client_get_tag(s, tag.data());
    }
    bp_bnp4_client_destroy(s);
    EXPECT_EQ(tag, x_tag);
    ml_error_stack *end = tr_send_eot(real.t);
    if (end == nullptr) end = tr_wait_eot(real.t);
    if (end == nullptr) end = tr_next(real.t);
    EXPECT_EQ(text_of(end), "");
    EXPECT_EQ(text_of(bp_trans_query_blob_client(real.t, x_tag.data(), x_tag.size(), &refs, &length, values, &last)),
              "");
    EXPECT_EQ(length, x.size());
    EXPECT_EQ(text_of(bp_trans_end_client(real.t)), "");
    session.reset();  // before the service's runtime ends
    service.stop();
}

// Over loopback TCP to a Blockpool on disk: the BNP4Server transaction of a
// raw client that names a file's blocklets as patterns of zeros is refused
// (and the service ends that connection); a real store of the file on a
// new connection stores every byte.
TEST(Bnp4ServiceClaims, PatternsUnderForeignHashesAreRefused) {
    test_tmp::Dir dir("bp_bnp4_claims_");
    ASSERT_FALSE(dir.path().empty());
    appliance::BpOptions o = service_options("disk", dir);
    appliance::BpService service;
    ASSERT_EQ(service.start(o), "");
    std::vector<uint8_t> data = noise(400000, 52);
    {
        ServiceSession forger(service);
        ASSERT_EQ(forger.error, "");
        std::string reply = forge_patterns_on(forger.t, forger.settings, data);
        EXPECT_EQ(reply, "10021: Blocklet hash or CRC does not match contents.");
    }
    auto session = std::make_unique<ServiceSession>(service);
    ServiceSession &real = *session;
    ASSERT_EQ(real.error, "");
    bp_bnp4_client_connection_t c = {real.t, real.settings, real.set};
    bp_bnp4_client_t *s = nullptr;
    ASSERT_EQ(text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr,
                                            BP_BNP4_CLIENT_BUFFER_SIZE, &s)),
              "");
    EXPECT_EQ(text_of(bp_bnp4_client_write(s, data.data(), data.size(), BP_BNP4_WRITE_FINISH)), "");
    std::vector<uint8_t> tag(bp_bnp4_client_get_tag_width(s));
    bp_bnp4_client_get_tag(s, tag.data());
    bp_bnp4_client_destroy(s);
    ml_error_stack *end = tr_send_eot(real.t);
    if (end == nullptr) end = tr_wait_eot(real.t);
    if (end == nullptr) end = tr_next(real.t);
    EXPECT_EQ(text_of(end), "");
    uint32_t refs = 0, values[4];
    uint64_t length = 0, last = 0;
    EXPECT_EQ(text_of(bp_trans_query_blob_client(real.t, tag.data(), tag.size(), &refs, &length, values, &last)), "");
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(text_of(bp_trans_end_client(real.t)), "");
    session.reset();  // before the service's runtime ends
    service.stop();
}

}  // namespace
