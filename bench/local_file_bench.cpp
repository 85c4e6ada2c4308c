// Server-host files and the tunnel against their baselines, in one run on
// loopback and one file system (the appliance's Blockpool service on disk,
// started as a process):
// - StoreLocalBLOB and RetrieveLocalBLOB of a file of MiB megabytes
//   (default 256) beside the client API's store and retrieve of a file of
//   the same size over loopback (bfst2_store_file, bfst2_retrieve_file);
// - the client API's colocated store and retrieve (BFST2_FLAG_COLOCATED:
//   the server reads and writes the file) beside the same calls over
//   loopback;
// - a tunnel's throughput into a Unix socket beside the same bytes written
//   to that socket directly, and beside raw loopback TCP in the same blocks
//   (the connection the tunnel's bytes cross first).
//
//   local_file_bench APPLIANCE [MiB, default 256] [DIRECTORY, default /var/tmp]
//   (LOCAL_FILE_BENCH_MIB, when set, is the MiB)
// LOCAL_FILE_BENCH_TUNNEL_MIB sets the tunnel's bytes apart (the full
// scale: 4096; default the files' size).
#define BFST2_INTERNAL 1
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_remote_util.h"
#include "bench/bench_util.h"
#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_tunnel.h"

namespace {

// Times four ways of moving bytes, each over the same loopback appliance: the client API, its
// colocated mode, local-file transactions and a tunnel. main starts the Sink, then the appliance,
// fills one input file per store path, and runs the measurements one after another so that they
// don't compete. The file paths store an input, keep its tag in memory and retrieve by that tag
// into a second file. The socket paths share one Sink, whose byte count only grows, so each takes
// the count beforehand and stops its clock when the count has risen by the bytes it sent.
constexpr size_t kChunk = 65536;

// Writes bytes of xorshift output in 1 MiB blocks. The state x runs on from block to block, so the
// blocks differ from one another, and another seed gives another stream. A xorshift that starts at
// 0 stays at 0; the seeds 1 to 3 used here all give a nonzero start.
void fill_file(const std::string &path, size_t bytes, uint64_t seed) {
    std::vector<uint8_t> block(1 << 20);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) exit(1);
    for (size_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(block.data() + i, &x, 8);
        }
        // The last block is cut to what is left: for 2.5 MiB the writes are 1 MiB, 1 MiB and 0.5
        // MiB.
        fwrite(block.data(), 1, std::min(block.size(), bytes - done), f);
    }
    fclose(f);
}

// Decimal megabytes, although sizes are given in MiB: 256 MiB is 268435456 bytes, which in 2 s
// gives about 134.2 MB/s. A time of zero gives 0 instead of a division by zero.
double mbps(size_t bytes, double seconds) { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }

// A Unix socket that reads and drops what comes; received counts it.
struct Sink {
    int listener = -1;
    // Atomic because the sink's thread adds to it while the measuring thread polls it. It sums
    // over all connections and is not reset between measurements.
    std::atomic<uint64_t> received{0};
    std::thread thread;
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns. The thread keeps this, so the object must stay at its address
    // until the destructor has joined it.
    explicit Sink(const std::string &path) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
            exit(1);
        thread = std::thread([this] {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                // Connections are served one at a time: a second one waits in the backlog until
                // the first is closed. A measurement therefore has to close its socket before the
                // next one can make progress.
                int c = accept(listener, nullptr, nullptr);
                // This is how the thread ends: accept fails once the destructor has shut the
                // listener down.
                if (c < 0) return;
                for (;;) {
                    ssize_t n = read(c, buffer.data(), buffer.size());
                    // Both end of stream (0) and an error (-1) end this connection only; the loop
                    // then goes back to accept.
                    if (n <= 0) break;
                    received += uint64_t(n);
                }
                close(c);
            }
        });
    }
    ~Sink() {
        // The shutdown wakes a thread blocked in accept, which on Linux close alone does not do,
        // and join would then wait forever. Clients must have closed their connections by now, as
        // a thread blocked in read is not woken by this.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
    }
    // total is an absolute value of received, not a number of further bytes. Polling every 200
    // microseconds adds at least that granularity to the measured time, which is little against a
    // transfer of many megabytes. There is no time limit.
    void wait_for(uint64_t total) {
        while (received.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

// The same bytes written straight into the socket.
double direct_socket_mbps(Sink &sink, const std::string &path, size_t bytes) {
    // Taken before the first byte is sent, so that bytes of earlier measurements are not counted
    // as this one's.
    const uint64_t before = sink.received.load();
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) exit(1);
    std::vector<char> chunk(kChunk, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < bytes; at += kChunk)
        if (!bench::send_all(s, chunk.data(), std::min(kChunk, bytes - at))) exit(1);
    // A finished send only means that the kernel holds the bytes. Waiting for the sink to read
    // them puts the end of the clock at the same point as in tunnel_mbps.
    sink.wait_for(before + bytes);
    const double seconds = bench::seconds_since(t0);
    // Lets the sink's thread leave this connection and accept the tunnel's.
    close(s);
    return mbps(bytes, seconds);
}

// With open set, a transaction is also started on the connection, as local_mbps needs; tunnel_mbps
// passes false and goes without. The caller ends the client with end_client.
bp_client_t *connect_client(int port, bool open) {
    bp_client_t *c = bp_client_create();
    bench::ok(bp_client_connect(c, "127.0.0.1", uint16_t(port), "default", nullptr, 0, 60000, false, open, nullptr,
                                nullptr));
    if (open) bench::ok(bp_trans_transaction_start_client(bp_client_get_transaction(c)));
    return c;
}

void end_client(bp_client_t *c) {
    // An error from the abort is released and otherwise ignored, since the figures have been taken
    // by then and the client is destroyed either way.
    ml_error_stack *e = bp_client_abort(c);
    if (e != nullptr) ml_error_stack_destroy(e);
    bp_client_destroy(c);
}

double tunnel_mbps(Sink &sink, int port, const std::string &path, size_t bytes) {
    const uint64_t before = sink.received.load();
    bp_client_t *c = connect_client(port, false);
    bp_trans_tunnel_t *tunnel = nullptr;
    bench::ok(bp_trans_tunnel_create(bp_client_get_transaction(c), path.c_str(), nullptr, &tunnel));
    std::vector<char> chunk(kChunk, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < bytes; at += kChunk) {
        bench::ok(bp_trans_tunnel_write(tunnel, chunk.data(), std::min(kChunk, bytes - at)));
        // One flush per block is part of the figure: 256 MiB in blocks of 64 KiB makes 4096 writes
        // and 4096 flushes.
        bench::ok(bp_trans_tunnel_flush(tunnel));
    }
    sink.wait_for(before + bytes);
    const double seconds = bench::seconds_since(t0);
    // The tunnel is taken down after the clock has stopped and before the client whose transaction
    // it was created on.
    bench::ok(bp_trans_tunnel_destroy(tunnel));
    end_client(c);
    return mbps(bytes, seconds);
}

// The client API's file store and retrieve over loopback; with
// BFST2_FLAG_COLOCATED the server reads and writes the files itself.
void api_mbps(int port, const std::string &in, const std::string &out, size_t bytes, uint64_t flags, double *store,
              double *retrieve) {
    _bfst2_handle_t *handle = nullptr;
    _bfst2_session_t *session = nullptr;
    char *e = nullptr;
    int32_t width = 0;
    // The calls build on each other, and the || chain stops at the first that returns nonzero,
    // leaving its message in e. The tag length is asked for after the open and sizes the tag
    // below.
    if (bfst2_handle_create_remote("127.0.0.1", uint16_t(port), 0, BFST2_SECURITY_METHOD_NONE, "default", "", 0,
                                   &handle, &e) ||
        bfst2_connect(handle, 0, &e) || bfst2_open(handle, 0, &e) || bfst2_get_tag_length(handle, &width, &e) ||
        bfst2_session_create(handle, 0, &session, &e) || bfst2_session_start(session, 0, &e)) {
        fprintf(stderr, "client API: %s\n", e != nullptr ? e : "?");
        exit(1);
    }
    _bfst2_store_t *s = nullptr;
    _bfst2_tag_t *tag = nullptr;
    bfst2_tag_create(&tag, static_cast<uint32_t>(width), nullptr);
    // Connecting and opening are already done, so the clock covers creating the store, sending the
    // file and obtaining the tag.
    auto t0 = std::chrono::steady_clock::now();
    if (bfst2_store_create(session, 0, &s, &e) || bfst2_store_file(s, in.c_str(), nullptr, 512, flags, &e) ||
        bfst2_store_tag(s, 0, tag, &e)) {
        fprintf(stderr, "client API store: %s\n", e != nullptr ? e : "?");
        exit(1);
    }
    *store = mbps(bytes, bench::seconds_since(t0));
    bfst2_store_destroy(s, 0, nullptr);
    _bfst2_retrieve_t *r = nullptr;
    t0 = std::chrono::steady_clock::now();
    // Retrieves by the tag the store has just produced, with the same flags, so one call of
    // api_mbps measures both directions in one mode.
    if (bfst2_retrieve_create(session, 0, &r, &e) ||
        bfst2_retrieve_file(r, tag, nullptr, out.c_str(), nullptr, 512, flags, &e)) {
        fprintf(stderr, "client API retrieve: %s\n", e != nullptr ? e : "?");
        exit(1);
    }
    *retrieve = mbps(bytes, bench::seconds_since(t0));
    // Teardown runs in the reverse order of the setup, outside the timed parts, and passes no
    // place for error messages.
    bfst2_retrieve_destroy(r, 0, nullptr);
    bfst2_tag_destroy(tag, nullptr);
    bfst2_session_finish(session, 0, nullptr);
    bfst2_session_destroy(session, 0, nullptr);
    bfst2_close(handle, 0, nullptr);
    bfst2_disconnect(handle, 0, nullptr);
    bfst2_handle_destroy(handle, 0, nullptr);
}

void local_mbps(int port, const std::string &in, const std::string &out, size_t bytes, double *store,
                double *retrieve) {
    bp_client_t *c = connect_client(port, true);
    transact_t *t = bp_client_get_transaction(c);
    const uint64_t width = bp_settings_get_tag_width(bp_client_get_settings(c));
    // Only borrows the path: it points into in, and later into out, which both outlive the calls.
    bp_store_local_file_t file;
    file.path = in.c_str();
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    // Filled by the store and read by the retrieve; width, taken from the connected client's
    // settings, must fit in these 64 bytes.
    uint8_t tag[64] = {};
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_trans_store_local_blob_client(t, bp_client_get_server_features(c), &file, &params, &flags, tag, width,
                                               nullptr));
    *store = mbps(bytes, bench::seconds_since(t0));
    // The same structure now names the output file; the tag still identifies the stored input.
    file.path = out.c_str();
    t0 = std::chrono::steady_clock::now();
    bench::ok(bp_trans_retrieve_local_blob_client(t, &file, tag, width, false, 0, 0, true));
    *retrieve = mbps(bytes, bench::seconds_since(t0));
    end_client(c);
}

// Starts the appliance (its Blockpool service on disk under dir) and gives
// its Blockpool port; 0 on failure. Its MI port is the system's choice too,
// so that it runs beside other appliances.
int start_appliance(const std::string &program, const std::string &dir, const std::string &root,
                    const std::string &sink, pid_t *pid) {
    // root must be the directory main puts its input files in, and sink the path that tunnel_mbps
    // later asks for.
    return bench::start_appliance(program,
                                  {"--store", dir + "/store", "--bp-port", "0", "--mi-port", "0", "--bp-root",
                                   dir + "/bproot", "--bp-local-file-root", root, "--bp-tunnel-socket", sink},
                                  pid);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: local_file_bench APPLIANCE [MiB] [DIRECTORY]\n");
        return 2;
    }
    // LOCAL_FILE_BENCH_MIB: the size of every file (the full scale, 4096 and more).
    const char *scale = getenv("LOCAL_FILE_BENCH_MIB");
    // The environment variable wins over the argument, and the argument over 256.
    const size_t mib = scale != nullptr ? size_t(atoll(scale)) : argc > 2 ? size_t(atoll(argv[2])) : 256;
    const std::string parent = argc > 3 ? argv[3] : "/var/tmp";
    const size_t bytes = mib << 20;
    std::string dir = parent + "/local_file_bench_XXXXXX";
    // mkdtemp replaces the six X in place, hence a string that is not const; paths derived from
    // dir must be built after this.
    if (mkdtemp(dir.data()) == nullptr) return 1;
    const std::string root = dir + "/local/";
    if (system(("mkdir -p " + root + " " + dir + "/store").c_str()) != 0) return 1;
    const std::string sink_path = dir + "/sink.sock";
    Sink sink(sink_path);
    pid_t appliance = -1;
    const int port = start_appliance(argv[1], dir, root, sink_path, &appliance);
    if (port == 0) {
        fprintf(stderr, "local_file_bench: the appliance did not start\n");
        return 1;
    }
    if (bfst2_initialize("local_file_bench", nullptr) != BFST2_SUCCESS) return 1;
    // The inputs are written before any clock starts. Each has a seed of its own, so that no store
    // meets data that an earlier one has already put into the pool.
    fill_file(root + "api.in", bytes, 1);
    fill_file(root + "local.in", bytes, 2);
    fill_file(root + "colocated.in", bytes, 3);
    double api_store = 0, api_retrieve = 0, local_store = 0, local_retrieve = 0;
    api_mbps(port, root + "api.in", root + "api.out", bytes, 0, &api_store, &api_retrieve);
    double colocated_store = 0, colocated_retrieve = 0;
    api_mbps(port, root + "colocated.in", root + "colocated.out", bytes, BFST2_FLAG_COLOCATED, &colocated_store,
             &colocated_retrieve);
    local_mbps(port, root + "local.in", root + "local.out", bytes, &local_store, &local_retrieve);
    bench::row("local_file", "client API store_file", api_store, "MB/s");
    // The last two values are the ratio to the baseline and the baseline's name: 300 MB/s against
    // 200 MB/s gives 1.5. A baseline of 0 gives a ratio of 0.
    bench::row("local_file", "StoreLocalBLOB", local_store, "MB/s", api_store > 0 ? local_store / api_store : 0,
               "client API store_file");
    bench::row("local_file", "client API retrieve_file", api_retrieve, "MB/s");
    bench::row("local_file", "RetrieveLocalBLOB", local_retrieve, "MB/s",
               api_retrieve > 0 ? local_retrieve / api_retrieve : 0, "client API retrieve_file");
    bench::row("local_file", "client API store_file colocated", colocated_store, "MB/s",
               api_store > 0 ? colocated_store / api_store : 0, "client API store_file");
    bench::row("local_file", "client API retrieve_file colocated", colocated_retrieve, "MB/s",
               api_retrieve > 0 ? colocated_retrieve / api_retrieve : 0, "client API retrieve_file");

    size_t tunnel_bytes = bytes;
    // Changes only the socket, tunnel and TCP measurements; the files keep their size.
    if (const char *env = getenv("LOCAL_FILE_BENCH_TUNNEL_MIB")) tunnel_bytes = size_t(atoll(env)) << 20;
    const double direct = direct_socket_mbps(sink, sink_path, tunnel_bytes);
    const double tunnel = tunnel_mbps(sink, port, sink_path, tunnel_bytes);
    bench::row("local_file", "Unix socket directly", direct, "MB/s");
    bench::row("local_file", "Tunnel", tunnel, "MB/s", direct > 0 ? tunnel / direct : 0, "Unix socket directly");
    // The tunnel's bytes cross a TCP connection first: its ceiling.
    const double tcp = bench::raw_tcp_mbps(kChunk, tunnel_bytes);
    bench::row("local_file", "raw loopback TCP, 64 KiB blocks", tcp, "MB/s");
    bench::row("local_file", "Tunnel against TCP", tunnel, "MB/s", tcp > 0 ? tunnel / tcp : 0,
               "raw loopback TCP, 64 KiB blocks");
    bfst2_finalize(nullptr);
    kill(appliance, SIGTERM);
    // Waits for the process to end before its directory is deleted, so that it no longer writes
    // there.
    waitpid(appliance, nullptr, 0);
    if (system(("rm -rf " + dir).c_str()) != 0) return 1;
    return 0;
}
