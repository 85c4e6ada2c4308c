// The appliance's stand-in Blockpool service on loopback: Ping and QueryBLOB
// round trips per second on one and on eight connections, beside a raw TCP
// one-byte ping-pong measured in the same run; and the time to match a
// 1,024-hash menu in the stand-in store, beside 1,024 lookups in a plain
// hash table of the same keys.
//   bp_server_bench [round trips per connection, default 20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "appliance/bp_service.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/transforms/signature.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Raw results adopt into the owner, which releases the stack.
bool ok(ml::Error e, const char *what) {
    // An empty Error means success. A failure is only printed; the caller decides whether to stop,
    // and many set-up calls below ignore the result and go on.
    if (!e) return true;
    fprintf(stderr, "%s: %s\n", what, ml_error_stack_text(e.get(), 3));
    return false;
}

// A ratio of zero or less prints as a dash. Callers pass 0 both for rows without a baseline and
// when the baseline itself failed.
void row(const char *measure, double value, const char *unit, double ratio, const char *against) {
    if (ratio > 0) {
        printf("ROW\tbp_server\t%s\t%.1f\t%s\t%.2f\t%s\n", measure, value, unit, ratio, against);
    } else {
        printf("ROW\tbp_server\t%s\t%.1f\t%s\t-\t%s\n", measure, value, unit, against);
    }
}

// Raw TCP: one byte there and back, n times, on one connection.
double raw_round_trips(int n) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the system pick a free one; getsockname then writes it
    // into a, which connect uses below. That lets eight copies of this function run at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    // The socket is already listening here, so the client's connect can succeed before this thread
    // reaches accept. The loop ends after n bytes or when the peer closes and read returns 0.
    std::thread echo([l, n] {
        int c = accept(l, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char b;
        for (int i = 0; i < n && read(c, &b, 1) == 1; ++i) {
            if (write(c, &b, 1) != 1) break;
        }
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Set on both ends so that a byte is sent at once and not held back while earlier data awaits
    // its acknowledgement.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    double rate = 0;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        char b = 'x';
        auto t = Clock::now();
        // Declared outside the loop so that, after an early break, the rate counts only the
        // completed round trips.
        int i = 0;
        for (; i < n; ++i) {
            if (write(s, &b, 1) != 1 || read(s, &b, 1) != 1) break;
        }
        rate = i / seconds_since(t);
    }
    // Closed before the join: if the loop above broke off early, the echo thread may still wait in
    // read, and this close is what ends it.
    close(s);
    echo.join();
    close(l);
    return rate;
}

// One client connection brought to the point where Ping and QueryBLOB can be sent. It owns both
// the connection and the transaction layer on it, also when open() stops halfway.
struct Client {
    cs_t *cs = nullptr;
    transact_t *t = nullptr;
    bool open(int port) {
        if (!ok(cs_connect("127.0.0.1", uint16_t(port), 30000, nullptr, nullptr, &cs), "connect")) return false;
        cs_set_read_timeout(cs, 30000);
        // The greeting is exchanged on the bare connection, before the transaction layer is
        // created on top of it.
        if (!ok(bp_trans_bnip_greeting(cs), "greeting")) return false;
        t = tr_create(cs);
        std::string version, address, offer, list, directory;
        bp_server_features_t *features = nullptr;
        uint32_t chosen = 0, count = 0;
        uint64_t set = 0;
        // From here each step runs only if the one before returned null, so e holds the first
        // failure and the single ok() at the end reports and releases it. The negotiated values
        // are not used afterwards.
        ml_error_stack *e = bp_trans_hello_client(t, nullptr, &version, &features, &address);
        bp_server_features_destroy(features);
        if (e == nullptr) e = bp_trans_select_server_client(t, "127.0.0.1", "default");
        if (e == nullptr) e = bp_trans_authenticate_client(t, nullptr, nullptr);
        if (e == nullptr) e = bp_trans_select_compression_client(t, &offer, &chosen);
        if (e == nullptr) e = bp_trans_select_difference_client(t, &list, &chosen, BP_BNP_4);
        if (e == nullptr) {
            // The settings are needed only for the open call and are released whether or not it
            // succeeds.
            bp_settings_t *s = bp_settings_create();
            e = bp_trans_open_client(t, BP_RECOVER_BACKGROUND, s, &count, &set, &directory);
            bp_settings_destroy(s);
        }
        if (e == nullptr) e = bp_trans_transaction_start_client(t);
        return ok(e, "session");
    }
    // The end message is sent whenever t exists, even after a failed set-up, and its error is
    // dropped since nobody could act on it. t goes before cs because it was created on that
    // connection.
    ~Client() {
        if (t != nullptr) {
            ml_error_stack *e = bp_trans_end_client(t);
            if (e != nullptr) ml_error_stack_destroy(e);
            tr_destroy(t);
        }
        if (cs != nullptr) cs_destroy(cs);
    }
};

// Round trips per second over all connections, each running n of them.
double round_trips(int port, int connections, int n, bool query) {
    std::vector<std::thread> threads;
    // ready counts the threads that have finished their set-up, failed ones included; without
    // those the main thread would wait for ever.
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false};
    Clock::time_point start;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            Client client;
            if (!client.open(port)) {
                ++failed;
                ++ready;
                return;
            }
            ++ready;
            while (!go.load()) std::this_thread::yield();
            // The first byte is the connection number and the rest is zero, the same tags main
            // stores for 0 to 7. Connection 3 therefore asks for the BLOB tagged 3, and queries
            // with more than eight connections would need more BLOBs stored.
            uint8_t tag[16] = {uint8_t(c)};
            for (int i = 0; i < n; ++i) {
                ml_error_stack *e = nullptr;
                if (query) {
                    uint32_t refs, values[4];
                    uint64_t length, last;
                    e = bp_trans_query_blob_client(client.t, tag, 16, &refs, &length, values, &last);
                } else {
                    e = bp_trans_ping_client(client.t);
                }
                if (!ok(e, query ? "QueryBLOB" : "Ping")) {
                    ++failed;
                    return;
                }
            }
        });
    }
    while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken before go is set, so no round trip can begin ahead of the clock. Connecting and
    // session set-up are already over and stay out of the figure.
    start = Clock::now();
    go = true;
    // Each Client is destroyed inside its thread, so the measured time also includes ending the
    // sessions.
    for (std::thread &t : threads) t.join();
    double elapsed = seconds_since(start);
    // One failed connection voids the whole measurement, because the total below assumes that all
    // of them ran n round trips.
    if (failed.load() != 0) return 0;
    // Converting first keeps the product out of int range: 8 connections of 10,000 in 2 s give
    // 40,000 per second.
    return double(connections) * n / elapsed;
}

// Microseconds to match one menu of 1,024 stored hashes, and to look the
// same keys up in a hash table.
void menus(double *match_us, double *table_us) {
    bp_memory_store_t *store = nullptr;
    // On this return the outputs are left untouched; main sets them to 0 beforehand, so the ratio
    // prints as a dash.
    if (!ok(bp_memory_store_create("/tmp", &store), "store")) return;
    std::unique_ptr<bp::PoolHandle> h;
    std::unique_ptr<bp::StoreSession> s;
    ok(bp_memory_store_store(store).open("/bench/", BP_RECOVER_BACKGROUND, nullptr, &h), "open");
    ok(h->start_session(nullptr, &s), "session");
    std::unique_ptr<bp::ParsedStore> p;
    bp_store_parsed_options_t options;
    options.initial_references = 1;
    ok(s->create_parsed_store(nullptr, &options, &p), "parsed");
    std::vector<std::string> hashes;
    signature_t *sg = sg_create(9);
    std::unordered_map<std::string, uint32_t> table;
    for (uint32_t i = 0; i < 1024; ++i) {
        std::string bytes(4096, char(i));
        // The fill byte repeats every 256 blocks, so blocks 5 and 261 would be identical. Writing
        // i over the first four bytes makes all 1,024 differ, and with them their hashes.
        memcpy(bytes.data(), &i, sizeof i);
        uint8_t digest[64];
        sg_digest(sg, bytes.data(), bytes.size(), digest);
        // Only the first 16 bytes of the digest form the key, the same length that is given to the
        // blocklet here and to match below.
        hashes.emplace_back(reinterpret_cast<char *>(digest), 16);
        table.emplace(hashes.back(), i);
        bp_parsed_blocklet b;
        ok(bp_parsed_blocklet_try_initialise(&b, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0,
                                             bytes.size(), bytes.size(), 0, 0, 0, digest, 16),
           "blocklet");
        ok(p->store_blocklet(nullptr, &b), "store");
    }
    sg_destroy(sg);
    // The parsed store is released before the view is taken from the same session.
    p.reset();
    bp::ClusterView *view = s->cluster_view();
    const int rounds = 200;
    auto t = Clock::now();
    uint64_t found_count = 0;
    for (int r = 0; r < rounds; ++r) {
        // match receives last by address, so it carries over from one hash to the next within a
        // round and starts again at 0 for a new menu.
        uint32_t last = 0;
        for (const std::string &hash : hashes) {
            uint32_t slot = 0;
            bool found = false, unusable = false, limited = false;
            bp::Cluster *cluster = nullptr;
            ok(view->match(nullptr, nullptr, reinterpret_cast<const uint8_t *>(hash.data()), 16, 4096, 15, 1, &last,
                           &cluster, &slot, &found, &unusable, &limited),
               "match");
            found_count += found;
            // A cluster handed out by match is given back before the next hash is tried, so this
            // loop holds at most one at a time.
            if (cluster != nullptr) ok(view->put_back(cluster, 0), "put");
        }
    }
    *match_us = seconds_since(t) * 1e6 / rounds;
    t = Clock::now();
    uint64_t sum = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const std::string &hash : hashes) sum += table.find(hash)->second;
    }
    *table_us = seconds_since(t) * 1e6 / rounds;
    // All 200 rounds must find all 1,024 hashes, 204,800 in total. Testing sum also keeps the
    // compiler from removing the table loop; it cannot be 0 when the lookups work, as the values
    // are 0 to 1,023.
    if (found_count != uint64_t(rounds) * 1024 || sum == 0) fprintf(stderr, "menu matches went wrong\n");
    // Taken down from the inside out: session, then pool handle, then the store that both came
    // from.
    ok(s->end(nullptr), "session end");
    s.reset();
    ok(h->close(nullptr), "close");
    h.reset();
    bp_memory_store_destroy(store);
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    // Text that is not a number makes atoi return 0, so it falls back to the default like zero and
    // negative counts do.
    if (n <= 0) n = 20000;
    // mkdtemp writes the chosen name into this array, so it has to be a writable copy and not a
    // pointer to the literal.
    char dir[] = "/tmp/bp_server_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    appliance::BpService service;
    appliance::BpOptions o;
    o.listen = {"127.0.0.1"};
    // No fixed port is asked for; the clients below get the actual one from service.port().
    o.port = 0;
    o.port_given = true;
    o.store_dir = dir;
    o.store_kind = "memory";  // the stand-in store the BLOBs below are put in
    o.max_clients = 64;
    std::string err = service.start(o);
    if (!err.empty()) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    // One stored BLOB for each connection's queries.
    {
        // The BLOBs go straight into the service's own store, in process, and under the directory
        // the service uses, so that the clients' queries can find them. h is declared before s so
        // that the session is destroyed first.
        std::unique_ptr<bp::PoolHandle> h;
        std::unique_ptr<bp::StoreSession> s;
        ok(bp_memory_store_store(service.store()).open(service.blockpool_directory().c_str(), BP_RECOVER_BACKGROUND,
                                                        nullptr, &h),
           "open");
        ok(h->start_session(nullptr, &s), "session");
        for (uint8_t c = 0; c < 8; ++c) {
            std::unique_ptr<bp::ParsedStore> p;
            bp_store_parsed_options_t options;
            options.initial_references = 1;
            ok(s->create_parsed_store(nullptr, &options, &p), "parsed");
            uint8_t tag[16] = {c};
            ok(p->finish(nullptr, tag, 16), "finish");
            p.reset();
        }
        ok(s->end(nullptr), "session end");
    }
    double raw = raw_round_trips(n);
    // The machine's own scaling: eight raw ping-pongs at once.
    double raw8 = 0;
    {
        std::vector<double> rates(8);
        std::vector<std::thread> threads;
        // Each thread writes only its own element of rates, so no lock is needed, and the sum is
        // taken after all have been joined.
        for (int c = 0; c < 8; ++c) threads.emplace_back([&rates, c, n] { rates[c] = raw_round_trips(n / 2); });
        for (std::thread &t : threads) t.join();
        for (double r : rates) raw8 += r;
    }
    double ping1 = round_trips(service.port(), 1, n, false);
    double ping8 = round_trips(service.port(), 8, n / 2, false);
    double query1 = round_trips(service.port(), 1, n, true);
    double query8 = round_trips(service.port(), 8, n / 2, true);
    double match_us = 0, table_us = 0;
    menus(&match_us, &table_us);
    // Stopped only after the last measurement, and before rmdir, which removes the directory only
    // if it is empty.
    service.stop();
    rmdir(dir);
    row("raw TCP ping-pong, 1 connection", raw, "rt/s", 0, "");
    // Perfect scaling would give 8. This ratio shows what the machine itself allows, for reading
    // the eight-connection Ping and QueryBLOB rows.
    row("raw TCP ping-pong, 8 connections", raw8, "rt/s", raw > 0 ? raw8 / raw : 0, "raw TCP ping-pong, 1 connection");
    row("Ping, 1 connection", ping1, "rt/s", raw > 0 ? ping1 / raw : 0, "raw TCP ping-pong");
    row("Ping, 8 connections", ping8, "rt/s", ping1 > 0 ? ping8 / ping1 : 0, "Ping, 1 connection");
    row("QueryBLOB, 1 connection", query1, "rt/s", raw > 0 ? query1 / raw : 0, "raw TCP ping-pong");
    row("QueryBLOB, 8 connections", query8, "rt/s", query1 > 0 ? query8 / query1 : 0, "QueryBLOB, 1 connection");
    // These are times, not rates, so here a ratio above 1 means the menu match is slower than the
    // plain table.
    row("match a 1,024-hash menu", match_us, "us", table_us > 0 ? match_us / table_us : 0, "1,024 hash-table lookups");
    printf("targets: Ping >= 10000 rt/s on one connection; a 1,024-entry menu under 500 us\n");
    // Only the single-connection figures decide the exit status. The targets printed above are for
    // the reader and are not checked.
    return ping1 > 0 && query1 > 0 ? 0 : 1;
}
