// The appliance's Blockpool service over loopback TCP with the engine's own
// client halves: a whole session to a query, the client limit answered
// "BNIP-EXHAUSTED", a delayed reply, the refusal of a transaction this
// server does not offer, WriteFile only with a file write root, the count
// of bytes received, and the service's pool fenced and opened again.
#include "appliance/bp_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/protocol/bp_trans_write_file.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

namespace {

// The code and format-1 text these tests compare.
std::string text_of(ml_error_stack *e) { return bp_test::text_of(e, 1); }

// A service on a port of 127.0.0.1 the system picks, over a new store
// directory under TMPDIR named from `prefix` (given back in *dir; removed
// with its content when the test program ends).
bool loopback_options(const char *prefix, std::string *dir, appliance::BpOptions *o) {
    std::string d = test_tmp::make_dir_removed_at_exit(prefix);
    if (d.empty()) return false;
    *dir = d;
    o->listen = {"127.0.0.1"};
    o->port = 0;
    o->port_given = true;
    o->store_dir = d;
    return true;
}

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        appliance::BpOptions o;
        ASSERT_TRUE(loopback_options("bp_service_test_", &dir_, &o));
        o.max_clients = 2;
        o.delays["QueryBLOBLength"] = 300;
        options_ = o;
    }
    void start() {
        ASSERT_EQ(service_.start(options_), "");
        ASSERT_NE(service_.port(), 0);
    }
    void TearDown() override {
        service_.stop();
        rmdir(dir_.c_str());
    }
    cs_t *connect() {
        cs_t *cs = nullptr;
        EXPECT_EQ(text_of(cs_connect("127.0.0.1", uint16_t(service_.port()), test_wait::kPeerLimitMs, nullptr,
                                     nullptr, &cs)),
                  "");
        if (cs != nullptr) cs_set_read_timeout(cs, test_wait::kPeerLimitMs);
        return cs;
    }
    // A session up to a Blockpool transaction.
    std::string session(cs_t *cs, transact_t **out) {
        ml_error_stack *e = bp_trans_bnip_greeting(cs);
        transact_t *t = tr_create(cs);
        *out = t;
        std::string version, address, offer, list, directory;
        bp_server_features_t *features = nullptr;
        uint32_t chosen = 0, count = 0;
        uint64_t set = 0;
        if (e == nullptr) e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
        bp_server_features_destroy(features);
        if (e == nullptr) e = bp_trans_select_server_client(t, "127.0.0.1", "default");
        if (e == nullptr) e = bp_trans_authenticate_client(t, nullptr, nullptr);
        if (e == nullptr) e = bp_trans_select_compression_client(t, &offer, &chosen);
        compression_ = chosen;
        if (e == nullptr) e = bp_trans_select_difference_client(t, &list, &chosen, BP_BNP_4);
        if (e == nullptr) {
            bp_settings_t *s = bp_settings_create();
            e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, s, &count, &set, &directory);
            bp_settings_destroy(s);
        }
        if (e == nullptr) e = bp_trans_transaction_start_client(t);
        return text_of(e);
    }
    appliance::BpService service_;
    appliance::BpOptions options_;
    uint32_t compression_ = 0;  // the link compression session() selected
    std::string dir_;
};

// First in this binary: the identity is applied once per process, and
// what a process announces stays changed (the other tests need neither).
TEST_F(Service, AnotherVersionAndAWithheldFeature) {
    options_.version = 3u << 16 | 5u << 8 | 6u;
    options_.withheld = {BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS};
    start();
    cs_t *cs = connect();
    ASSERT_NE(cs, nullptr);
    ASSERT_EQ(text_of(bp_trans_bnip_greeting(cs)), "");
    transact_t *t = tr_create(cs);
    std::string version, address;
    bp_server_features_t *features = nullptr;
    ASSERT_EQ(text_of(bp_trans_hello_client(t, nullptr, &version, &features, &address)), "");
    EXPECT_NE(version.find("3.5.6"), std::string::npos) << version;
    EXPECT_FALSE(bp_server_features_has(features, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS));
    EXPECT_TRUE(bp_server_features_has(features, BP_SERVER_FEATURES_QUERY_BLOB_LENGTH));
    bp_server_features_destroy(features);
    tr_destroy(t);
    cs_destroy(cs);
}

// With any port asked for, every address listens on the port the first
// one is given; an address that can never take it (here the first one
// again) fails the start after a bounded number of new ports, naming the
// cause, and the service still stops cleanly.
TEST_F(Service, EveryAddressListensOnTheOnePortOrTheStartSaysWhy) {
    options_.listen = {"127.0.0.1", "127.0.0.2"};
    start();
    for (const char *address : {"127.0.0.1", "127.0.0.2"}) {
        cs_t *cs = nullptr;
        EXPECT_EQ(text_of(cs_connect(address, uint16_t(service_.port()), test_wait::kPeerLimitMs, nullptr, nullptr,
                                     &cs)),
                  "")
            << address;
        if (cs != nullptr) cs_destroy(cs);
    }
    service_.stop();

    appliance::BpService twice;
    appliance::BpOptions o = options_;
    o.listen = {"127.0.0.1", "127.0.0.1"};
    const std::string failure = twice.start(o);
    EXPECT_EQ(failure.rfind("cannot start the Blockpool service on 127.0.0.1: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("Address already in use"), std::string::npos) << failure;
    twice.stop();
}

// The server-host file options reach every virtual server of the built-in
// configuration; a path that would add lines to it is refused.
TEST_F(Service, FileOptionsReachTheVirtualServers) {
    appliance::BpOptions bad = options_;
    bad.tunnel_sockets = {dir_ + "/a.sock\nSecurity None"};
    appliance::BpService refused;
    EXPECT_NE(refused.start(bad).find("control character"), std::string::npos);
    bad.tunnel_sockets = {dir_ + "/a.sock,/run/other.sock"};
    EXPECT_NE(refused.start(bad).find("control character"), std::string::npos);

    options_.local_file_root = dir_ + "/local/";
    options_.tunnel_sockets = {dir_ + "/a.sock", dir_ + "/b.sock"};
    options_.file_write_root = dir_ + "/written/";
    options_.virtual_servers = {{"one", "None"}, {"two", "None"}};
    start();
    for (const char *id : {"one", "two"}) {
        bp_config_vserver_t *v = bp_config_find_vserver(service_.config(), id);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->local_file_root.text, dir_ + "/local/");
        EXPECT_EQ(v->tunnel_socket_paths, options_.tunnel_sockets);
        EXPECT_EQ(v->file_write_root.text, dir_ + "/written/");
    }
}

TEST_F(Service, SessionQueriesAndRefusals) {
    start();
    cs_t *cs = connect();
    ASSERT_NE(cs, nullptr);
    transact_t *t = nullptr;
    ASSERT_EQ(session(cs, &t), "");
    EXPECT_EQ(text_of(bp_trans_ping_client(t)), "");
    uint8_t tag[16] = {1, 2, 3};
    uint32_t refs = 0, values[4];
    uint64_t length = 0, last = 0;
    // A BLOB not stored: a reference count and length of 0.
    refs = 9;
    length = 9;
    EXPECT_EQ(text_of(bp_trans_query_blob_client(t, tag, 16, &refs, &length, values, &last)), "");
    EXPECT_EQ(refs, 0u);
    EXPECT_EQ(length, 0u);
    // The delayed transaction still answers.
    bool exists = true;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(bp_trans_query_blob_length_client(t, tag, 16, &exists, &length)), "");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_FALSE(exists);
    // Server-host files on a virtual server without a LocalFileRoot: 7, and
    // the connection goes on.
    bp_store_local_file_t file;
    file.path = "/tmp/any";
    std::string refused = text_of(bp_trans_retrieve_local_blob_client(t, &file, tag, 16, false, 0, 0, false));
    EXPECT_EQ(refused.substr(0, 2), "7:");
    EXPECT_NE(refused.find("LocalFileRoot"), std::string::npos) << refused;
    EXPECT_EQ(text_of(bp_trans_ping_client(t)), "");
    EXPECT_EQ(text_of(bp_trans_end_client(t)), "");
    tr_destroy(t);
    cs_destroy(cs);
}

// A store from a file of the server's host (StoreLocalBLOB) is watched as
// any store: the watch is told the new BLOB's tag and the client's address
// before the finish takes its reference, and the end right after it, before
// the client hears the answer (the session itself stays open). The client
// is no backup's: it does not name the backup program in its Hello.
TEST_F(Service, AStoreFromAFileIsWatched) {
    struct Recorder final : appliance::CommitWatch {
        std::mutex mu;
        std::vector<std::string> events;
        bool begin(const std::string &tag, const std::string &address, bool backup, void **token,
                   std::string *) override {
            std::lock_guard<std::mutex> g(mu);
            events.push_back("begin " + tag + " " + address + (backup ? " backup" : ""));
            *token = this;
            return true;
        }
        void end(void *token, bool ok) override {
            std::lock_guard<std::mutex> g(mu);
            events.push_back(token == this && ok ? "end ok" : "end failed");
        }
        std::vector<std::string> seen() {
            std::lock_guard<std::mutex> g(mu);
            return events;
        }
    } watch;
    const std::string local = dir_ + "/local/", path = local + "f";
    ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 50000; i++) out << i << ',';
    }
    options_.local_file_root = local;
    options_.backup_program = "BACKUP_PROGRAM";
    options_.backup_vserver = "default";
    service_.set_commit_watch(&watch);
    start();
    cs_t *cs = connect();
    ASSERT_NE(cs, nullptr);
    transact_t *t = nullptr;
    ASSERT_EQ(session(cs, &t), "");
    bp_store_local_file_t file;
    file.path = path.c_str();
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    uint8_t tag[16] = {};
    EXPECT_EQ(text_of(bp_trans_store_local_blob_client(t, nullptr, &file, &params, &flags, tag, 16, nullptr)), "");
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : tag) hex += std::string{digits[b >> 4], digits[b & 15]};
    EXPECT_EQ(watch.seen(), (std::vector<std::string>{"begin " + hex + " 127.0.0.1", "end ok"}));
    EXPECT_EQ(text_of(bp_trans_end_client(t)), "");
    tr_destroy(t);
    cs_destroy(cs);
    service_.stop();
    EXPECT_EQ(watch.seen().size(), 2u);
    std::error_code ec;
    std::filesystem::remove_all(local, ec);
}

// WriteFile writes beneath --bp-file-write-root only: without it the
// service answers error 11 with its reason (and ends the connection), and
// writes nothing.
TEST_F(Service, WriteFileOnlyBeneathAGivenFileWriteRoot) {
    const std::string written = dir_ + "/written/";
    ASSERT_EQ(mkdir(written.c_str(), 0700), 0);
    struct Case {
        const char *name;
        std::string root;
        std::string reply;
    };
    const Case cases[] = {
        {"without --bp-file-write-root", "", "11: Received WRITE FILE transaction but FileWriteRoot not defined.\n"},
        {"with it", written, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service_.stop();
        options_.file_write_root = c.root;
        start();
        cs_t *cs = connect();
        ASSERT_NE(cs, nullptr);
        transact_t *t = nullptr;
        ASSERT_EQ(session(cs, &t), "");
        bp_replicate_file_t to;
        to.path = "f";
        to.block_size = 512;
        bp_trans_write_file_t *f = nullptr;
        ml_error_stack *e = bp_trans_write_file_open(t, compression_, &to, &f);
        if (e == nullptr) e = bp_trans_write_file_write(f, "data", 4);
        if (e == nullptr) e = bp_trans_write_file_finish_sync(f);
        if (!f->closed) text_of(bp_trans_write_file_close(f));
        bp_trans_write_file_destroy(f);
        EXPECT_EQ(text_of(e), c.reply);
        std::ifstream in(written + "f");
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, c.root.empty() ? "" : "data");
        EXPECT_NE(access((dir_ + "/files/f").c_str(), F_OK), 0) << "never beneath the scratch directory";
        tr_destroy(t);
        cs_destroy(cs);
    }
    unlink((written + "f").c_str());
    rmdir(written.c_str());
}

// The client limit: a third client reads BNIP-EXHAUSTED while two are
// served. Each comes from an address of its own, so that no address holds
// more than its share of the slots (bp_server_anonymous_limit).
TEST_F(Service, ThirdClientIsExhausted) {
    start();
    auto from = [&](const char *source) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << source;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(service_.port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << source;
        timeval bound{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        return fd;
    };
    // Up to n bytes, or all until the end when n is 0.
    auto read_from = [](int fd, size_t n) {
        std::string got;
        char ch;
        while ((n == 0 || got.size() < n) && recv(fd, &ch, 1, 0) == 1) got.push_back(ch);
        return got;
    };
    const int a = from("127.0.0.1"), b = from("127.0.0.2");
    // Both are being served: each has its greeting.
    EXPECT_EQ(read_from(a, 7), "BNIP-V1");
    EXPECT_EQ(read_from(b, 7), "BNIP-V1");
    const int c = from("127.0.0.3");
    EXPECT_EQ(read_from(c, 0), "BNIP-EXHAUSTED\r\n");
    for (int fd : {a, b, c}) close(fd);
}

// The service's count of received bytes equals what the clients wrote, over
// a connection that ends with End and one the client drops; the record has
// a line for each.
TEST_F(Service, CountsBytesReceivedOverAllConnections) {
    options_.record_path = dir_ + "/record";
    start();
    uint64_t written = 0;
    auto wait_for = [&](uint64_t n) {
        test_wait::until([&] { return service_.received() == n; }, "the service to count what was written");
        return service_.received();
    };
    {
        cs_t *cs = connect();
        ASSERT_NE(cs, nullptr);
        transact_t *t = nullptr;
        ASSERT_EQ(session(cs, &t), "");
        EXPECT_EQ(text_of(bp_trans_ping_client(t)), "");
        EXPECT_EQ(text_of(bp_trans_end_client(t)), "");
        written += cs_get_total_tx(cs);
        tr_destroy(t);
        cs_destroy(cs);
    }
    EXPECT_EQ(wait_for(written), written);
    uint64_t first = written;
    {
        cs_t *cs = connect();
        ASSERT_NE(cs, nullptr);
        transact_t *t = nullptr;
        ASSERT_EQ(session(cs, &t), "");
        written += cs_get_total_tx(cs);
        tr_destroy(t);
        cs_destroy(cs);
    }
    EXPECT_EQ(wait_for(written), written);
    EXPECT_GT(written, first) << "the second connection counts too";
    std::vector<std::string> lines;
    std::ifstream in(options_.record_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "BP_CONNECTION_END at=127.0.0.1 received=" + std::to_string(first) +
                            " total=" + std::to_string(first) + " open=0");
    EXPECT_EQ(lines[1], "BP_CONNECTION_END at=127.0.0.1 received=" + std::to_string(written - first) +
                            " total=" + std::to_string(written) + " open=0");
    unlink(options_.record_path.c_str());
}

// ---- the service's own BLOB reads ----

// A service over the in-memory store (or Blockpools on disk) with BLOBs
// stored in its pool.
class BlobReads : public ::testing::Test {
protected:
    void SetUp() override { start_on("memory"); }
    void start_on(const std::string &kind) {
        ASSERT_TRUE(loopback_options("bp_service_reads_", &dir_, &options_));
        options_.store_kind = kind;
        ASSERT_EQ(service_.start(options_), "");
        open_pool();
    }
    // The test's own handle of the service's pool (on disk, the same
    // Blockpool: one process opens it once).
    void open_pool() {
        bp::Store &store = options_.store_kind == "memory" ? bp_memory_store_store(service_.store()) : local_;
        ASSERT_EQ(
            text_of(
                store.open(service_.blockpool_directory().c_str(), BP_RECOVER_BACKGROUND, nullptr, &pool_).release()),
            "");
    }
    void close_pool() {
        if (pool_ != nullptr) (void)pool_->close(nullptr);
        pool_.reset();
    }
    void TearDown() override {
        close_pool();
        service_.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Stores bytes as a BLOB (in the service's pool unless another is
    // given); its tag in hexadecimal.
    std::string put(const std::string &bytes, bp::PoolHandle *pool = nullptr) {
        std::unique_ptr<bp::StoreSession> session;
        EXPECT_EQ(text_of((pool != nullptr ? pool : pool_.get())->start_session(nullptr, &session).release()), "");
        if (session == nullptr) return "";
        std::unique_ptr<bp::StoreStream> s;
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        // On disk the field carries the new BLOB's reference count.
        if (options_.store_kind == "disk") flags.bnp = 1;
        EXPECT_EQ(
            text_of(session->create_store_stream(nullptr, &params, &flags, false, false, 0, nullptr, &s).release()),
            "");
        uint8_t tag[16] = {};
        if (s != nullptr) {
            EXPECT_EQ(text_of(s->write(nullptr, bytes.data(), bytes.size(), false).release()), "");
            EXPECT_EQ(text_of(s->finish(nullptr, tag, 16).release()), "");
        }
        s.reset();
        EXPECT_EQ(text_of(session->end(nullptr).release()), "");
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : tag) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }
    static std::string bytes_of(size_t n, unsigned seed) {
        std::string out(n, '\0');
        uint32_t x = seed * 2654435761u + 1;
        for (char &c : out) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        return out;
    }
    // len bytes of the BLOB at off for reader, or "FAILED".
    std::string read(uint64_t reader, const std::string &tag, uint64_t off, uint64_t len) {
        std::string out(len, '\0');
        if (!service_.read_blob(reader, tag, off, out.data(), len)) return "FAILED";
        return out;
    }
    appliance::BpService service_;
    appliance::BpOptions options_;
    bp::LocalStore local_;
    std::unique_ptr<bp::PoolHandle> pool_;
    std::string dir_;
};

class BlobReadsOnDisk : public BlobReads {
protected:
    void SetUp() override { start_on("disk"); }
};

// The service drops one reference of a BLOB through the store's own
// maintenance, on either store: the BLOB's count falls by one, and a BLOB
// that is gone has none to drop.
void drop_references(appliance::BpService *service, const std::string &tag) {
    bool exists = false;
    uint32_t n = 0;
    ASSERT_TRUE(service->blob_references(tag, &exists, &n));
    ASSERT_TRUE(exists);
    ASSERT_EQ(n, 1u);
    EXPECT_TRUE(service->drop_reference(tag));
    ASSERT_TRUE(service->blob_references(tag, &exists, &n));
    EXPECT_TRUE(!exists || n == 0) << n;
    EXPECT_FALSE(service->drop_reference(tag));
}

TEST_F(BlobReads, AReferenceIsDroppedThroughTheStoresMaintenance) {
    drop_references(&service_, put(bytes_of(70000, 7)));
}

TEST_F(BlobReadsOnDisk, AReferenceIsDroppedThroughTheStoresMaintenance) {
    drop_references(&service_, put(bytes_of(70000, 7)));
}

// Many tags' counts through one session agree with the one-tag query: a
// BLOB stored twice, one stored once, one whose reference was dropped and a
// tag never stored (no references; the tags after it answered too).
TEST_F(BlobReadsOnDisk, ManyTagsAreCountedAsOneAtATimeIs) {
    const std::string twice = put(bytes_of(70000, 3));
    ASSERT_EQ(put(bytes_of(70000, 3)), twice);
    const std::string once = put(bytes_of(90000, 4)), dropped = put(bytes_of(80000, 5));
    ASSERT_TRUE(service_.drop_reference(dropped));
    std::string never = twice;
    never[never.size() - 1] = never.back() == '1' ? '2' : '1';
    std::vector<std::string> tags = {twice, never, once, dropped};
    std::map<std::string, std::pair<bool, uint32_t>> seen;
    ASSERT_TRUE(service_.blob_references_each(
        tags, [&](const std::string &tag, bool exists, uint32_t n) { seen[tag] = {exists, n}; }));
    ASSERT_EQ(seen.size(), tags.size());
    for (const std::string &tag : tags) {
        SCOPED_TRACE(tag);
        bool exists = false;
        uint32_t n = 0;
        ASSERT_TRUE(service_.blob_references(tag, &exists, &n));
        EXPECT_EQ(seen[tag], std::make_pair(exists, n));
    }
    EXPECT_EQ(seen[twice], std::make_pair(true, 2u));
    EXPECT_EQ(seen[once], std::make_pair(true, 1u));
    EXPECT_EQ(seen[never].second, 0u);
}

// Two readers read two BLOBs page by page in turns: each keeps its BLOB
// open between its pages (the other's pages do not close it), lets it go
// at the BLOB's end or when its reads end; a reader that reads elsewhere in
// its BLOB gets those bytes; reader 0 keeps nothing.
TEST_F(BlobReads, EachReaderKeepsItsBlobUntilItsReadsEnd) {
    const std::string a = bytes_of(600000, 1), b = bytes_of(450000, 2);
    const std::string ta = put(a), tb = put(b);
    ASSERT_NE(ta, tb);
    const uint64_t page = 65536;
    for (uint64_t off = 0; off < 4 * page; off += page) {
        ASSERT_EQ(read(1, ta, off, page), a.substr(off, page)) << off;
        ASSERT_EQ(read(2, tb, off, page), b.substr(off, page)) << off;
        EXPECT_EQ(service_.kept_reads(), 2u);
    }
    EXPECT_EQ(service_.read_seeks(), 0u) << "pages that start where the last ended never seek";
    // Elsewhere in its BLOB, back and forth.
    struct Case {
        uint64_t off, len;
    };
    for (Case c : {Case{1000, 70000}, Case{300000, 1}, Case{0, page}, Case{599999, 0}, Case{512345, 4096}}) {
        ASSERT_EQ(read(1, ta, c.off, c.len), a.substr(c.off, c.len)) << c.off;
        EXPECT_EQ(service_.kept_reads(), 2u) << c.off;
    }
    EXPECT_EQ(service_.read_seeks(), 5u);
    // Past the end: refused, and the reader's retrieve goes.
    EXPECT_EQ(read(1, ta, 599000, 2000), "FAILED");
    EXPECT_EQ(service_.kept_reads(), 1u);
    // A read to the end is the BLOB's last.
    EXPECT_EQ(read(2, tb, 4 * page, b.size() - 4 * page), b.substr(4 * page));
    EXPECT_EQ(service_.kept_reads(), 0u);
    EXPECT_EQ(read(2, tb, 0, page), b.substr(0, page));
    EXPECT_EQ(service_.kept_reads(), 1u);
    service_.end_reads(2);
    EXPECT_EQ(service_.kept_reads(), 0u);
    EXPECT_EQ(read(0, ta, page, page), a.substr(page, page));
    EXPECT_EQ(service_.kept_reads(), 0u);
    EXPECT_EQ(read(3, "00", 0, 1), "FAILED");  // no such BLOB
    EXPECT_EQ(service_.kept_reads(), 0u);
}

// What is kept open is bounded: a few BLOBs per reader, kKeptReads over all
// readers; reads beyond the bounds still give the right bytes.
TEST_F(BlobReads, KeptReadsAreBounded) {
    std::vector<std::string> data, tags;
    for (unsigned i = 0; i < appliance::BpService::kKeptPerReader + 2; ++i) {
        data.push_back(bytes_of(100000, 10 + i));
        tags.push_back(put(data.back()));
    }
    for (size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(read(7, tags[i], 10, 1000), data[i].substr(10, 1000)) << i;
    EXPECT_EQ(service_.kept_reads(), appliance::BpService::kKeptPerReader);
    service_.end_reads(7);
    const uint64_t readers = appliance::BpService::kKeptReads + 6;
    for (uint64_t r = 1; r <= readers; ++r)
        ASSERT_EQ(read(r, tags[r % tags.size()], 5, 100), data[r % tags.size()].substr(5, 100)) << r;
    EXPECT_EQ(service_.kept_reads(), appliance::BpService::kKeptReads);
    for (uint64_t r = 1; r <= readers; ++r) service_.end_reads(r);
    EXPECT_EQ(service_.kept_reads(), 0u);
}

// Readers on several threads at once, each through its BLOBs page by page
// (two of them the same BLOB), get every byte right.
TEST_F(BlobReads, ReadersReadSideBySide) {
    std::vector<std::string> data, tags;
    for (unsigned i = 0; i < 3; ++i) {
        data.push_back(bytes_of(300000 + 1000 * i, 20 + i));
        tags.push_back(put(data.back()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (uint64_t r = 1; r <= 4; ++r) {
        threads.emplace_back([&, r] {
            const size_t i = r % 3;
            for (uint64_t off = 0; off < data[i].size(); off += 32768) {
                const uint64_t n = std::min<uint64_t>(32768, data[i].size() - off);
                if (read(r, tags[i], off, n) != data[i].substr(off, n)) ++wrong;
            }
            service_.end_reads(r);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(service_.kept_reads(), 0u);
}

// Readers on threads read their BLOBs page by page, over and over, their
// retrieves kept (and reading ahead on the retrieve queue's workers)
// between pages, when the service stops: stop waits for the reads under
// way and closes every kept retrieve before the pool and its queue close,
// whichever thread read last; no read gives a wrong byte, reads after the
// stop fail, nothing is left open. Started again on the same root, every
// BLOB reads back whole.
TEST_F(BlobReadsOnDisk, AStopInTheMiddleOfReadsClosesThemBeforeThePool) {
    std::vector<std::string> data, tags;
    for (unsigned i = 0; i < 3; ++i) {
        data.push_back(bytes_of((3u << 20) + 1000 * i, 30 + i));
        tags.push_back(put(data.back()));
    }
    // The service's handle is the pool's last: its close closes the pool.
    close_pool();
    constexpr uint64_t kPage = 262144;
    std::atomic<int> wrong{0};
    std::atomic<uint64_t> pages{0};
    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> failed_after{0};
    std::vector<std::thread> threads;
    for (uint64_t r = 1; r <= 4; ++r) {
        threads.emplace_back([&, r] {
            const size_t i = r % 3;
            while (!stopped.load()) {
                for (uint64_t off = 0; off < data[i].size() && !stopped.load(); off += kPage) {
                    const uint64_t n = std::min<uint64_t>(kPage, data[i].size() - off);
                    const std::string got = read(r, tags[i], off, n);
                    if (got == "FAILED") {
                        if (stopped.load()) ++failed_after;
                        continue;
                    }
                    if (got != data[i].substr(off, n)) ++wrong;
                    ++pages;
                }
            }
            // A read after the stop fails; its end is nothing to do.
            if (read(r, tags[i], 0, 1) == "FAILED") ++failed_after;
            service_.end_reads(r);
        });
    }
    // Under way: every reader has read pages, and retrieves are kept.
    test_wait::until([&] { return pages.load() >= 16 && service_.kept_reads() > 0; }, "the readers to be under way");
    EXPECT_GT(service_.kept_reads(), 0u);
    service_.stop();
    EXPECT_EQ(service_.kept_reads(), 0u);
    stopped = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(failed_after.load(), 4u);
    EXPECT_EQ(service_.kept_reads(), 0u);
    // Again on the same root: the BLOBs read back whole, in pages.
    appliance::BpService again;
    ASSERT_EQ(again.start(options_), "");
    for (size_t i = 0; i < tags.size(); ++i) {
        std::string back(data[i].size(), '\0');
        for (uint64_t off = 0; off < back.size(); off += kPage) {
            const uint64_t n = std::min<uint64_t>(kPage, back.size() - off);
            ASSERT_TRUE(again.read_blob(9, tags[i], off, &back[off], n)) << i << " at " << off;
        }
        EXPECT_TRUE(back == data[i]) << i;
    }
    again.stop();
}

// A read that fails names its cause in the service's log and as the errno
// value the data mover answers: a BLOB that is not stored, a read past a
// BLOB's end, and (the service started again over a damaged settings file)
// a pool that cannot be opened.
TEST_F(BlobReadsOnDisk, AFailedReadNamesItsCause) {
    const std::string data = bytes_of(100000, 7);
    const std::string tag = put(data);
    const std::string absent(tag.size(), '0');
    close_pool();
    struct Case {
        const char *what;
        const std::string *tag;
        uint64_t off, len;
        int cause;
        std::string logged;
    };
    const Case cases[] = {
        {"a BLOB that is not stored", &absent, 0, 4096, ENODATA,
         "Reading BLOB " + absent + " failed: it cannot be opened: "},
        {"past the end", &tag, data.size() - 10, 4096, ENODATA, "Read past the end of the BLOB."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out(c.len, '\0');
        int cause = 0;
        testing::internal::CaptureStderr();
        const bool ok = service_.read_blob(0, *c.tag, c.off, out.data(), c.len, &cause);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(cause, c.cause);
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
    // The BLOB that is not stored is named as such.
    char one = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service_.read_blob(0, absent, 0, &one, 1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is not in the blockpool"), std::string::npos);
    service_.stop();

    const std::string settings = service_.blockpool_directory() + "/admin/settings.dat";
    ASSERT_TRUE(std::filesystem::exists(settings)) << settings;
    test_capture::spit(settings, "not the settings of a Blockpool\n");
    appliance::BpService again;
    ASSERT_EQ(again.start(options_), "");
    std::string out(4096, '\0');
    int cause = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(again.read_blob(3, tag, 0, out.data(), out.size(), &cause));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cause, ENOMEDIUM);
    EXPECT_NE(err.find("Reading BLOB " + tag + " failed: the Blockpool cannot be opened: "), std::string::npos)
        << err;
    again.stop();
}

// A failed write, sync or truncation of a file of the service's pool
// (reported by path, as the file layers report it) fences the pool: the
// service's log names the file, the call and the error; a store meanwhile
// is refused naming them while a reader's BLOB stays open; the reader's
// next page lets its kept retrieve go, so that the pool, used by no session
// any more, is opened again from the disk (the log says so) and the page is
// read from it, byte-identical; the next store succeeds.
TEST_F(BlobReadsOnDisk, AFencedPoolIsOpenedAgainAndServesTheNextStore) {
    const std::string data = bytes_of(600000, 11);
    const std::string tag = put(data);
    const uint64_t page = 65536;
    EXPECT_EQ(read(5, tag, 0, page), data.substr(0, page));
    ASSERT_EQ(service_.kept_reads(), 1u);
    const std::string failed = service_.blockpool_directory() + "clusters/cluster_bodies/x.dat";
    const std::string cause = ml_fence_describe(failed.c_str(), "fdatasync", EIO);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ml_fence_failed(failed.c_str(), "fdatasync", EIO));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is fenced after a failure: " + cause), std::string::npos) << err;
    EXPECT_TRUE(bp::LocalStore::fenced(service_.blockpool_directory().c_str()));
    {
        std::unique_ptr<bp::StoreSession> session;
        ASSERT_EQ(text_of(pool_->start_session(nullptr, &session).release()), "");
        std::unique_ptr<bp::StoreStream> s;
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        const std::string refused =
            text_of(session->create_store_stream(nullptr, &params, &flags, false, false, 0, nullptr, &s).release());
        EXPECT_NE(refused.find(cause), std::string::npos) << refused;
        EXPECT_EQ(text_of(session->end(nullptr).release()), "");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(5, tag, page, page), data.substr(page, page));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("was opened again from the disk and takes changes again"), std::string::npos) << err;
    EXPECT_FALSE(bp::LocalStore::fenced(service_.blockpool_directory().c_str()));
    const std::string more = bytes_of(200000, 12);
    const std::string more_tag = put(more);
    EXPECT_EQ(read(0, more_tag, 0, more.size()), more);
    EXPECT_EQ(read(5, tag, 2 * page, data.size() - 2 * page), data.substr(2 * page));
    service_.end_reads(5);
}

// With a configuration file the service's own pool is the BPRootDir of the
// virtual server the plug-in stores through: a BLOB is found, read and
// counted there, and never in another virtual server's pool; a file
// without that virtual server leaves the service no pool of its own.
class BlobReadsWithConfiguration : public BlobReads {
protected:
    void SetUp() override {}
    void start_with(const std::string &backup_vserver) {
        ASSERT_TRUE(loopback_options("bp_service_config_", &dir_, &options_));
        const std::string config = dir_ + "/bp.conf";
        test_capture::spit(
            config,
            "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
            "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMaxClients 8\nMemoryLimit None\nServerDir " +
                dir_ + "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
                "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
                "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\nUser *\n"
                "Group *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot " + dir_ +
                "/files/\n-----(EndDefaultSettings)-----\n"
                "-----(BeginVirtualServer)-----\nID mine\nDesc m\nBPRootDir " + dir_ +
                "/mine/\n-----(EndVirtualServer)-----\n-----(BeginVirtualServer)-----\nID other\nDesc o\n"
                "BPRootDir " + dir_ + "/other/\n-----(EndVirtualServer)-----\n"
                "=====(EndBlockpoolServerConfigV1)=====\n");
        ASSERT_EQ(chmod(config.c_str(), 0600), 0);
        options_.store_kind = "disk";
        options_.config_path = config;
        options_.backup_program = "BACKUP_PROGRAM";
        options_.backup_vserver = backup_vserver;
        ASSERT_EQ(service_.start(options_), "");
    }
    // A pool of the configuration, opened by the test.
    std::unique_ptr<bp::PoolHandle> pool_at(const std::string &directory) {
        std::unique_ptr<bp::PoolHandle> pool;
        EXPECT_EQ(text_of(local_.open(directory.c_str(), BP_RECOVER_BACKGROUND, nullptr, &pool).release()), "");
        return pool;
    }
};

TEST_F(BlobReadsWithConfiguration, TheOwnPoolIsThePluginsVirtualServers) {
    start_with("mine");
    EXPECT_EQ(service_.blockpool_directory(), dir_ + "/mine/");
    open_pool();
    std::unique_ptr<bp::PoolHandle> other = pool_at(dir_ + "/other/");
    ASSERT_NE(other, nullptr);
    const std::string data = bytes_of(70000, 5);
    const std::string own = put(data), foreign = put(bytes_of(50000, 6), other.get());
    uint64_t length = 0;
    EXPECT_TRUE(service_.blob_length(own, &length));
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(read(0, own, 100, 1000), data.substr(100, 1000));
    bool exists = false;
    uint32_t n = 0;
    EXPECT_TRUE(service_.blob_references(own, &exists, &n));
    EXPECT_TRUE(exists);
    EXPECT_EQ(n, 1u);
    // Another virtual server's BLOB is not the service's.
    EXPECT_FALSE(service_.blob_length(foreign, &length));
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(0, foreign, 0, 1000), "FAILED");
    EXPECT_TRUE(service_.blob_references(foreign, &exists, &n));
    EXPECT_TRUE(!exists || n == 0) << n;
    EXPECT_FALSE(service_.drop_reference(foreign));
    testing::internal::GetCapturedStderr();
    (void)other->close(nullptr);
}

TEST_F(BlobReadsWithConfiguration, NoPoolWithoutThePluginsVirtualServer) {
    start_with("absent");
    EXPECT_EQ(service_.blockpool_directory(), "");
    std::unique_ptr<bp::PoolHandle> mine = pool_at(dir_ + "/mine/");
    ASSERT_NE(mine, nullptr);
    const std::string tag = put(bytes_of(70000, 5), mine.get());
    uint64_t length = 0;
    EXPECT_FALSE(service_.blob_length(tag, &length));
    (void)mine->close(nullptr);
}

}  // namespace
