// StreamBLOB retrieve on loopback TCP against raw TCP of the same run: the
// engine's client stream reads a BLOB of an in-memory store through the
// server half, without and with link compression (LZJB, Toofast), in reads
// of 4 MiB; raw TCP moves the same bytes in 1 MiB blocks. The BLOB holds
// alternate 512-byte runs of random and repeated bytes, so compression has
// some work to do but does not hide the transfer.
//   stream_blob_bench [MiB, default 1024]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "blockpool/protocol/bp_trans_stream_test_store.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"

namespace {

// Null means success. An error is printed, freed, and ends the whole process, including a server
// thread that is still running.
void check(ml_error_stack *e, const char *what) {
    if (e == nullptr) return;
    fprintf(stderr, "%s: %s\n", what, ml_error_stack_text(e, 3));
    ml_error_stack_destroy(e);
    exit(1);
}

// Counts the calling thread alone, so client and server must each call it on their own thread.
double thread_cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The fixed seed gives the same BLOB in each run.
std::string blob_bytes(uint64_t n) {
    std::mt19937_64 random(11);
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; i += 8) {
        // Even 512-byte runs repeat the number of their 4096-byte block, odd runs are random.
        // Bytes 0 to 511 hold zeros, 512 to 1023 random values, and 4096 to 4607 repeat the value
        // 1.
        uint64_t v = (i / 512) % 2 ? random() : i / 4096;
        // Copies fewer than 8 bytes at the end when n isn't a multiple of 8.
        memcpy(s.data() + i, &v, std::min<uint64_t>(8, n - i));
    }
    return s;
}

// MB/s of reading `total` bytes as repeated reads of the stored BLOB.
// *client_cpu gets the client thread's CPU seconds.
double retrieve(bp_test::MemoryStore *store, const std::string &tag, uint64_t total, uint32_t compression,
                double *client_cpu) {
    ml_socket_t *l = nullptr;
    // Port 0 lets the system pick a free port, which is read back from the socket for the connect.
    check(ml_socket_listen("127.0.0.1", 0, 4, ML_SOCKET_REUSEADDR, &l), "listen");
    uint16_t port = 0;
    check(ml_socket_addr_port(ml_socket_get_local_addr(l), &port), "port");
    cs_t *c = nullptr, *s = nullptr;
    // Connecting before accepting on the same thread works because the kernel queues the finished
    // connection on the listening socket.
    check(cs_connect("127.0.0.1", port, 60000, nullptr, nullptr, &c), "connect");
    check(cs_accept(l, 60000, nullptr, &s), "accept");
    ml_socket_close(l);
    transact_t *ct = tr_create(c), *st = tr_create(s);
    tr_set_channel_count(ct, 32);
    tr_set_channel_count(st, 32);
    // Built by the first call from that call's store and kept for later calls, so all calls must
    // pass the same store, as main does.
    static bp_test::MemoryStoreFace face(store);  // outlives the server
    bp_server_access_t *access = bp_server_access_create(nullptr, face);
    bp_trans_stream_server_options_t options;
    // The same value goes into the client's connection below, so both ends are set up for the same
    // compression.
    options.link_compression = compression;
    double server_cpu = 0;
    std::thread server([&] {
        // Serves until the client is finished. The CPU time is written last and read after the
        // join, so the two threads don't touch it at once. It needs no start value, since the
        // thread's clock begins with the thread.
        bp_test::serve_stream_blob(st, access, &options);
        server_cpu = thread_cpu();
    });

    bp_trans_stream_connection_t connection;
    connection.transaction = ct;
    connection.settings = store->settings;
    connection.link_compression = compression;
    std::vector<char> buffer(4 << 20);
    uint64_t moved = 0;
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = thread_cpu();
    // Each round reads the whole BLOB, so moved can pass total: with 300 MiB asked for and a 256
    // MiB BLOB, two rounds move 512 MiB. The rate is therefore worked out from moved.
    while (moved < total) {
        bp_transaction_stream_t *r = nullptr;
        check(bp_trans_stream_open(&connection, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ, nullptr,
                                   nullptr, 1, reinterpret_cast<const uint8_t *>(tag.data()), &r),
              "open");
        uint64_t n = 0;
        do {
            check(bp_trans_stream_read(r, buffer.data(), buffer.size(), &n), "read");
            // A read of 0 bytes marks the end of the BLOB and leaves the loop.
            moved += n;
        } while (n != 0);
        check(bp_trans_stream_finish(r, nullptr), "finish");
        bp_trans_stream_destroy(r);
    }
    // Time and CPU are taken before the goodbye and the teardown, which don't belong to the
    // transfer.
    double secs = bench::seconds_since(t0);
    *client_cpu = thread_cpu() - cpu0;
    // Goes out before the join, which waits for serve_stream_blob to return.
    check(tr_write_string_eoc(ct, 0, "Bye"), "bye");
    server.join();
    // The server thread used the access object and st, so they are destroyed after the join; the
    // transactions go before the connections they were created over.
    bp_server_access_destroy(access);
    tr_destroy(ct);
    tr_destroy(st);
    cs_destroy(c);
    cs_destroy(s);
    fprintf(stderr, "link compression %u: %.2f s, client CPU %.2f s, server CPU %.2f s\n", compression, secs,
            *client_cpu, server_cpu);
    return double(moved) / secs / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    uint64_t total = mib << 20;
    usebanks_initialise(0, MB_NO_LIMIT);
    // Keeps the in-memory BLOB to 256 MiB at most. Larger totals read it several times: 1024 MiB
    // takes four rounds.
    uint64_t blob = std::min<uint64_t>(total, 256ull << 20);
    std::string tag;
    double plain = 0, lzjb = 0, toofast = 0, raw = 0;
    double plain_cpu = 0, lzjb_cpu = 0, toofast_cpu = 0;
    {
        bp_test::MemoryStore store;
        tag = store.put(blob_bytes(blob));
        // Raw TCP runs before and after the retrieves and the better result counts, so a slow
        // first run doesn't flatter the ratios.
        raw = bench::raw_tcp_mbps(1 << 20, total);
        plain = retrieve(&store, tag, total, 0, &plain_cpu);
        lzjb = retrieve(&store, tag, total, COMPRESS_LZ_JB, &lzjb_cpu);
        toofast = retrieve(&store, tag, total, COMPRESS_TOOFAST, &toofast_cpu);
        double raw2 = bench::raw_tcp_mbps(1 << 20, total);
        if (raw2 > raw) raw = raw2;
    }
    bench::row("stream_blob", "raw TCP, 1 MiB blocks (baseline)", raw, "MB/s");
    bench::row("stream_blob", "retrieve, no link compression", plain, "MB/s", plain / raw, "raw TCP");
    bench::row("stream_blob", "retrieve, LZJB link", lzjb, "MB/s", lzjb / raw, "raw TCP");
    bench::row("stream_blob", "retrieve, Toofast link", toofast, "MB/s", toofast / raw, "raw TCP");
    bench::row("stream_blob", "client CPU, no link compression", plain_cpu, "s");
    bench::row("stream_blob", "client CPU, LZJB link", lzjb_cpu, "s");
    bench::row("stream_blob", "client CPU, Toofast link", toofast_cpu, "s");
    usebanks_finalise();
    return 0;
}
