// Throughput of the data-mover client against the stand-in's data-mover
// service over loopback: write a file (1 GiB unless a size in MiB is given)
// in 256 KiB blocks, sync and close it, then read it back with read-ahead, beside raw
// TCP moving the same bytes in the same run: memory to memory, into a file
// in the same store directory and out of one (so that the file system's
// cost stands on both sides of the ratio). Prints MB/s of each and the
// ratios to the file baselines, as table rows for bench/run.sh.
//
// What each figure holds, so that the SBT benchmark can set its own beside
// them: "dm write" runs from the first block handed over until every page is
// answered; "dm write+sync+close" on to the end of the close (the appliance
// has synced the file), as sbtclose2 finishes a piece. The blocks come from
// a buffer far larger than the processor's caches (up to 256 MiB, then
// again from its start), as the SBT host hands over blocks of a mapped file
// and RMAN blocks it has just read; the opens are not timed. "dm read"
// times the reads alone into one buffer of the block size: the data is
// compared with a cheap look at each block inside the loop and in full in a
// pass of its own that is not timed. Every figure is the best of the rounds
// (kRounds, as many as the SBT benchmark runs).
//   dm_bench [MiB]
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "appliance/dm_service.h"
#include "transport/dm.h"
#include "transport/file_io.h"

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr int kRounds = 3;
constexpr size_t kSourceMax = 256u << 20;

// Byte i of the data written.
char byte_at(size_t i) { return char(i * 131 + 7 + (i >> 18)); }

std::string make_tmp(const char *tag) {
    std::string t = std::string("/tmp/dm_bench_") + tag + "_XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) == nullptr) return "";
    return b.data();
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? size_t(strtoul(argv[1], nullptr, 10)) : 1024;
    if (mib == 0) mib = 1024;
    size_t total = mib * 1024 * 1024;
    std::string store = make_tmp("store"), shadow = make_tmp("shadow");
    if (store.empty() || shadow.empty()) return 1;
    file_io_set_shadow_dir(shadow.c_str());

    dm_service_opts_t o = {};
    o.store_dir = store.c_str();
    int rc = 0;
    dm_service_t *svc = dm_service_create(&o, &rc);
    if (svc == nullptr || dm_service_start(svc) != 0) {
        fprintf(stderr, "service: %d\n", rc);
        return 1;
    }
    int err = 0;
    dm_client_t *dc = dm_session("127.0.0.1", dm_service_port(svc), nullptr, 0, nullptr, 0, &err);
    if (dc == nullptr) {
        fprintf(stderr, "session: %d\n", err);
        return 1;
    }
    // The blocks written: block k is bytes [k * kBlock % size, +kBlock) of
    // src, whose size is a multiple of the block size.
    const size_t src_size = std::min(kSourceMax, (total + kBlock - 1) / kBlock * kBlock);
    std::vector<char> src(src_size);
    for (size_t i = 0; i < src_size; i++) src[i] = byte_at(i);
    auto block_at = [&](size_t at) { return src.data() + at % src_size; };

    // Rounds of every figure, interleaved; the best of each counts (the
    // machine may be shared). Both writes into the store start from a clean
    // page cache.
    int store_fd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    double into = 0, outof = 0, raw = 0, wt = 1e9, st = 1e9, rt = 1e9;
    for (int round = 0; round < kRounds; round++) {
        if (store_fd >= 0) syncfs(store_fd);
        into = std::max(into, bench::raw_tcp_into_file_mbps(store, kBlock, total));
        if (store_fd >= 0) syncfs(store_fd);

        std::string name = "generic:/bench" + std::to_string(round) + ".dat";
        dmc_file_t *df = dm_file_open(dc, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, &err);
        if (df == nullptr) {
            fprintf(stderr, "open: %d\n", err);
            return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < total; at += kBlock) {
            long n = dm_file_write(df, block_at(at), at, kBlock);
            if (n != long(kBlock)) {
                fprintf(stderr, "write at %zu: %ld\n", at, n);
                return 1;
            }
        }
        // Every page answered: the write itself; then, as a backup piece is
        // finished, synced and closed.
        rc = dm_file_settle(df, 0);
        wt = std::min(wt, bench::seconds_since(t0));
        if (rc == 0) rc = dm_file_sync(df);
        if (rc == 0) rc = dm_file_close(df);
        st = std::min(st, bench::seconds_since(t0));
        if (rc != 0) {
            fprintf(stderr, "close: %d\n", rc);
            return 1;
        }

        df = dm_file_open(dc, name.c_str(), 0, &err);
        if (df == nullptr) {
            fprintf(stderr, "open for reading: %d\n", err);
            return 1;
        }
        std::vector<char> in(kBlock);
        t0 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < total; at += kBlock) {
            long n = dm_read_ra(df, in.data(), at, kBlock, nullptr);
            // A look at both ends of the block (a full compare would cost a
            // pass over the data that the baseline does not make).
            const char *want = block_at(at);
            if (n != long(kBlock) || memcmp(in.data(), want, 64) != 0 ||
                memcmp(in.data() + kBlock - 64, want + kBlock - 64, 64) != 0) {
                fprintf(stderr, "read at %zu: %ld\n", at, n);
                return 1;
            }
        }
        rt = std::min(rt, bench::seconds_since(t0));
        dm_file_close(df);
        if (round == 0) {
            // Every byte, once, untimed.
            df = dm_file_open(dc, name.c_str(), 0, &err);
            for (size_t at = 0; df != nullptr && at < total; at += kBlock) {
                if (dm_read_ra(df, in.data(), at, kBlock, nullptr) != long(kBlock) ||
                    memcmp(in.data(), block_at(at), kBlock) != 0) {
                    fprintf(stderr, "compare at %zu\n", at);
                    return 1;
                }
            }
            if (df == nullptr || dm_file_close(df) != 0) {
                fprintf(stderr, "compare: %d\n", err);
                return 1;
            }
        }
        outof = std::max(outof, bench::raw_tcp_out_of_file_mbps(store, kBlock, total));
        raw = std::max(raw, bench::raw_tcp_mbps(kBlock, total));
        dm_file_delete(dc, name.c_str());
    }
    dm_client_shutdown(dc);
    dm_service_destroy(svc);
    if (store_fd >= 0) close(store_fd);

    double w = double(total) / wt / 1e6, r = double(total) / rt / 1e6;
    double ws = double(total) / st / 1e6;
    printf("data mover, %zu MiB over loopback (256 KiB blocks)\n", mib);
    printf("  raw TCP        %8.1f MB/s\n", raw);
    printf("  raw TCP > file %8.1f MB/s\n", into);
    printf("  file > raw TCP %8.1f MB/s\n", outof);
    printf("  dm write       %8.1f MB/s  ratio %.2f\n", w, into > 0 ? w / into : 0.0);
    printf("  dm write+sync+close %8.1f MB/s\n", ws);
    printf("  dm read        %8.1f MB/s  ratio %.2f\n", r, outof > 0 ? r / outof : 0.0);
    bench::row("data mover", "raw TCP, memory to memory", raw, "MB/s");
    bench::row("data mover", "raw TCP into a store file", into, "MB/s");
    bench::row("data mover", "raw TCP out of a store file", outof, "MB/s");
    bench::row("data mover", "dm write (every page answered)", w, "MB/s", into > 0 ? w / into : 0,
               "raw TCP into a file");
    bench::row("data mover", "dm write+sync+close", ws, "MB/s");
    bench::row("data mover", "dm read", r, "MB/s", outof > 0 ? r / outof : 0,
               "raw TCP out of a file");
    std::string cmd = "rm -rf '" + store + "' '" + shadow + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
