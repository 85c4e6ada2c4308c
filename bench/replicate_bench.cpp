// Replication between two Blockpool servers on loopback over Blockpools on
// disk in one directory: a BLOB of new data stored on server A with the
// BNP4 client store stream (the baseline, its data generated as it goes), then pushed to server B by ReplicateBLOB
// (all new there), pushed again (B holds it: one tag exchange), and a BLOB
// of the same size stored on B pulled to A. MB/s of each, the push against
// the client store, the repeated push's time against the first push's, and
// the pull against the push.
//
//   replicate_bench [MiB of BLOB, default 1024]   (REPLICATE_BENCH_DIR: where the pools go)
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/core/bp_param.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_bnp4_replicate.h"
#include "blockpool/protocol/bp_bnp4_source_server.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_local_replication.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/engine/bp_trans_remote.h"
#include "blockpool/engine/bp_trans_replicate.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_remote_server.h"
#include "blockpool/protocol/bp_trans_replicate_server.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "common/network/clientsv.h"
#include "common/network/server.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/param.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"

namespace {

using bench::ok;
using bench::row;
using bench::seconds_since;
using clock_type = std::chrono::steady_clock;

// One server of the bench, run inside this process over its own pool. The pointers are owned and
// given back by the destructor; the thread member makes the struct impossible to copy. Once the
// constructor returns, port holds a live listening port, so a Client can connect straight away.
struct Service {
    bp_config_t *config = nullptr;
    bp_server_access_t *access = nullptr;
    bp_server_t *server = nullptr;
    server_t *master = nullptr;
    std::thread thread;
    uint16_t port = 0;

    Service(const std::string &dir, const std::string &pool) {
        std::filesystem::create_directories(dir);
        // dir comes without a trailing slash and gets one in the text, while pool must bring its
        // own, as "/a/" does in main.
        std::string text =
            "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\nListenIP *\n"
            "ServerIP *\nClientIP *\nPort 0\nMaxClients 16\nHardTerminationTimeout 10\nMemoryLimit None\nServerDir " +
            dir + "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 600000\nNeedsSuper No\n"
                  "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
                  "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression None\nUser *\n"
                  "Group *\nTimeoutMillisecs 600000\nAdminEmail a@b\nFileWriteRoot " +
            dir + "/files/\n-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
                  "BPRootDir " +
            pool + "\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";
        bp_settings_t *settings = bp_settings_create();
        bool created = false;
        ok(bp::LocalStore::ensure_pool(pool.c_str(), settings, nullptr, &created));
        bp_settings_destroy(settings);
        ok(bp_config_load_text("bench.conf", text.c_str(), 0600, nullptr, &config));
        // Built by the first Service and shared by both, so servers A and B reach their two pools
        // through one store object.
        static bp::LocalStore local_store;  // outlives every server
        access = bp_server_access_create(nullptr, local_store);
        server = bp_server_create(config, nullptr, nullptr, access);
        // The handlers go in before the thread below starts, so the running server sees a finished
        // table. Both servers get the same set, which lets either end of a replication answer.
        server->halves.stream_blob = bp_trans_stream_blob_server_half;
        server->halves.bnp4_server = bp_bnp4_server_hello;
        server->halves.replication = &bp::local_replication();
        bp_trans_remote_install(&server->halves);
        bp_trans_replicate_install(&server->halves);
        server->halves.by_id[BP_TRANSACTION_BNP4_SOURCE] = bp_bnp4_source_server;
        master = server_create();
        bp_server_configure_master(server, master, "127.0.0.1");
        // Port 0 has the system pick a free port, so two servers can listen side by side. The
        // number picked is read back from bound_port.
        master->port = 0;
        master->log = nullptr;
        bp_server_add_master(server, master);
        std::atomic<bool> ended{false};
        thread = std::thread([this, &ended] {
            if (ml_error_stack *e = server_start(master)) ml_error_stack_destroy(e);
            ended = true;
        });
        // Polls up to 3000 times 10 ms, about 30 s; a bound_port of 0 means that nothing is
        // listening yet.
        for (int i = 0; i < 3000 && master->bound_port.load() == 0 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = uint16_t(master->bound_port.load());
        if (port == 0) {
            fprintf(stderr, "replicate_bench: the server did not start\n");
            exit(1);
        }
    }
    // The join comes right after the stop request, so the server thread has ended before anything
    // it uses is taken apart. The master leaves the server before it is destroyed, and the
    // configuration goes last because the server was created from it.
    ~Service() {
        server_request_stop(master);
        thread.join();
        bp_server_remove_master(server, master);
        server_destroy(master);
        bp_server_access_close_all(access);
        bp_server_destroy(server);
        bp_server_access_destroy(access);
        bp_config_destroy(config);
    }
};

// A connection with its transaction session open for as long as the object lives. The destructor
// undoes the constructor's steps in reverse, so the last transaction must have been read to its
// end by then; store() sees to that for its own.
struct Client {
    bp_client_t *client = bp_client_create();
    explicit Client(uint16_t port) {
        ok(bp_client_connect(client, "127.0.0.1", port, "default", nullptr, BP_BNP_4, BP_CLIENT_CONNECT_TIMEOUT_MS,
                             false, true, nullptr, nullptr));
        ok(bp_trans_transaction_start_client(t()));
    }
    ~Client() {
        ok(bp_trans_transaction_finish_client(t()));
        ok(bp_client_disconnect(client));
        bp_client_destroy(client);
    }
    transact_t *t() const { return bp_client_get_transaction(client); }
};

// Fills the piece with pseudo-random words of the seed (xorshift): every
// piece of a BLOB new data.
void fill(std::vector<uint8_t> &piece, uint64_t seed) {
    // The + 1 gives seed 0 the state 1; xorshift never leaves a state of zero.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto *w = reinterpret_cast<uint64_t *>(piece.data());
    for (size_t i = 0; i < piece.size() / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w[i] = x;
    }
}

// Stores bytes of new data (generated piece by piece from salt) with the
// BNP4 client store stream; the tag.
std::vector<uint8_t> store(const Client &c, std::vector<uint8_t> &piece, uint64_t bytes, uint64_t salt) {
    bp_bnp4_client_connection_t k{c.t(), bp_client_get_settings(c.client), bp_client_get_compression_set(c.client)};
    bp_bnp4_client_t *s = nullptr;
    ok(bp_bnp4_client_create(&k, 1, false, false, false, 0, nullptr, BP_BNP4_CLIENT_BUFFER_SIZE, &s));
    // The last piece is the one that reaches bytes. For 20 MiB in 8 MiB pieces, at is 0, 8 and 16
    // MiB: two full writes, then 4 MiB sent with FINISH, since 16 + 8 >= 20. With bytes of 0 the
    // loop sends nothing, and the finish below has to end the stream.
    for (uint64_t at = 0, n = 0; at < bytes; at += piece.size(), ++n) {
        // The salt fills the upper half of the seed and the piece number the lower: salt 2, piece
        // 3 gives 0x200000003. BLOBs of different salts thus share no seed, which keeps the pulled
        // BLOB new to A.
        fill(piece, salt << 32 | n);
        ok(bp_bnp4_client_write(s, piece.data(), std::min<uint64_t>(piece.size(), bytes - at),
                                at + piece.size() >= bytes ? BP_BNP4_WRITE_FINISH : BP_BNP4_WRITE_DATA));
    }
    // The FINISH write may already have completed the stream, so it is finished here only if it is
    // not done. The tag must be copied out before the stream is destroyed.
    if (!bp_bnp4_client_is_done(s)) ok(bp_bnp4_client_finish(s));
    std::vector<uint8_t> tag(bp_bnp4_client_get_tag_width(s));
    bp_bnp4_client_get_tag(s, tag.data());
    bp_bnp4_client_destroy(s);
    transact_t *t = c.t();
    // Ends the transaction on both sides and moves to the next, so that the same connection can
    // carry further calls. Each step runs only if the one before gave no error, and the first
    // error is the one reported.
    ml_error_stack *e = t->eot_sent ? nullptr : tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    ok(e);
    return tag;
}

// Seconds of one replication as the client sees it, from request to answer. The connection must
// already have a remote session open; flags of 0 push from its server to the remote one, and
// BP_REPLICATE_PULL turns the direction round. What comes back in out is not used.
double replicate(const Client &c, uint8_t flags, const std::vector<uint8_t> &tag) {
    std::vector<uint8_t> out;
    const auto t0 = clock_type::now();
    ok(bp_trans_replicate_blob_client(c.t(), flags, tag.data(), tag.size(), &out));
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t bytes = mib << 20;
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    ml_thread_package_init();
    ml_metrics_initialise();
    ml_param identity;
    bp_param_init(&identity);
    param_apply(&identity);
    compress_initialise();
    const char *base = getenv("REPLICATE_BENCH_DIR");
    // The process id keeps runs at the same time apart; the removal below clears what an earlier
    // process of the same id left.
    const std::string dir = std::string(base != nullptr ? base : "/tmp") + "/replicate_bench." + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::vector<uint8_t> piece(8 << 20);
    {
        // Clients are declared after the servers and so are destroyed first, disconnecting while
        // their server still runs. The block ends before the directory is removed, when both pools
        // are closed.
        Service a(dir + "/sa", dir + "/a/"), b(dir + "/sb", dir + "/b/");
        Client ca(a.port);
        auto t0 = clock_type::now();
        std::vector<uint8_t> tag = store(ca, piece, bytes, 1);
        const double stored = seconds_since(t0);
        std::vector<uint8_t> other;
        {
            Client cb(b.port);
            other = store(cb, piece, bytes, 2);  // another BLOB, stored on B
        }
        bp_server_features_t *features = nullptr;
        uint32_t version = 0;
        // Server A is told to connect to B, so the replications below all run over ca, with A as
        // the near end.
        ok(bp_trans_remote_connect_client(ca.t(), "127.0.0.1", "default", b.port, nullptr, BP_BNP_4, 0, &features,
                                          &version));
        bp_server_features_destroy(features);
        ok(bp_trans_open_remote_session_client(ca.t()));
        const double pushed = replicate(ca, 0, tag);
        // The same tag again: B holds the BLOB from the push just before, so the order of these
        // two lines matters.
        const double again = replicate(ca, 0, tag);
        const double pulled = replicate(ca, BP_REPLICATE_PULL, other);
        ok(bp_trans_close_remote_session_client(ca.t()));
        ok(bp_trans_remote_disconnect_client(ca.t()));
        const double mb = double(bytes) / 1e6;
        row("replicate", "BNP4 client store " + std::to_string(mib) + " MiB", mb / stored, "MB/s");
        // The sizes cancel, so the ratio of times is the ratio of speeds: a store of 4 s and a
        // push of 2 s give 2.0, and above 1 the push is faster. The next row is a plain ratio of
        // times, where smaller is better.
        row("replicate", "push, new BLOB", mb / pushed, "MB/s", stored / pushed, "BNP4 client store");
        row("replicate", "push, BLOB held", again * 1000, "ms", again / pushed, "first push (time)");
        row("replicate", "pull, new BLOB", mb / pulled, "MB/s", pushed / pulled, "push");
    }
    std::filesystem::remove_all(dir);
    // Taken down in the reverse of the order they were set up in, the memory banks last.
    compress_finalise();
    ml_metrics_finalise();
    ml_thread_package_fini();
    usebanks_finalise();
    return 0;
}
