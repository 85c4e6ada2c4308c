// Throughput of the data-mover client against the stand-in's data-mover
// service over loopback: write a file (1 GiB unless a size in MiB is given)
// in 256 KiB blocks, sync and close it, then read it back with read-ahead, beside raw
// TCP moving the same bytes in the same run: memory to memory, into a file
// in the same store directory and out of one (so that the file system's
// cost stands on both sides of the ratio). Prints MB/s of each and the
// ratios to the file baselines, as table rows for bench/run.sh.
//
// What each figure holds: "dm write" runs from the first block handed over
// until every page is answered; "dm write+sync+close" on to the end of the
// close (the appliance has synced the file), as sbtclose2 finishes a piece.
// The blocks come from a buffer far larger than the processor's caches (up
// to 256 MiB, then again from its start), as the SBT host hands over blocks
// of a mapped file; the raw TCP baseline into a file sends from the same
// buffer. The opens are not timed. "dm read" times the reads alone into one
// buffer of the block size: the data is compared with a cheap look at each
// block inside the loop and in full in a pass of its own that is not timed.
// Every figure is the best of kRounds rounds.
//
// Given an appliance's address and data-mover port, one round of the write
// (with sync and close) and the read (with the close, as sbtclose2 ends a
// restore) runs against that appliance instead, a process of its own as the
// SBT host's peer is: the SBT benchmark sets these figures beside its own,
// round by round, so that its ratios show what the SBT layer adds. The
// appliance serves the data mover only to a client logged in to its MI
// service (port 10002) that asked it for the data-mover port, as the plug-in
// does; the login is not timed.
//   dm_bench [MiB]
//   dm_bench MiB ADDRESS PORT USER PASSWORD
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
#include "plugin/common/mi_comm.h"
#include "plugin/common/pgnauth.h"
#include "transport/dm.h"
#include "transport/file_io.h"
#include "transport/ost_mi.h"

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

// The blocks written: block k is bytes [k * kBlock % size, +kBlock) of a
// source buffer whose size is a multiple of the block size.
struct Source {
    std::vector<char> bytes;
    explicit Source(size_t total) : bytes(std::min(kSourceMax, (total + kBlock - 1) / kBlock * kBlock)) {
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = byte_at(i);
    }
    const char *at(size_t off) const { return bytes.data() + off % bytes.size(); }
};

// Seconds of one write of `name` (every page answered; then synced and
// closed) and of one read of it (then closed). With verify every byte is
// also compared in an untimed pass. False (with a message) on any failure.
bool dm_round(dm_client_t *dc, const std::string &name, const Source &src, size_t total,
              bool verify, double *wt, double *st, double *rt, double *rct) {
    int err = 0;
    dmc_file_t *df = dm_file_open(dc, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, &err);
    if (df == nullptr) {
        fprintf(stderr, "open: %d\n", err);
        return false;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < total; at += kBlock) {
        long n = dm_file_write(df, src.at(at), at, kBlock);
        if (n != long(kBlock)) {
            fprintf(stderr, "write at %zu: %ld\n", at, n);
            return false;
        }
    }
    // Every page answered: the write itself; then, as a backup piece is
    // finished, synced and closed.
    int rc = dm_file_settle(df, 0);
    *wt = bench::seconds_since(t0);
    if (rc == 0) rc = dm_file_sync(df);
    if (rc == 0) rc = dm_file_close(df);
    *st = bench::seconds_since(t0);
    if (rc != 0) {
        fprintf(stderr, "close: %d\n", rc);
        return false;
    }

    df = dm_file_open(dc, name.c_str(), 0, &err);
    if (df == nullptr) {
        fprintf(stderr, "open for reading: %d\n", err);
        return false;
    }
    std::vector<char> in(kBlock);
    t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < total; at += kBlock) {
        long n = dm_read_ra(df, in.data(), at, kBlock, nullptr);
        // A look at both ends of the block (a full compare would cost a
        // pass over the data that the baseline does not make).
        const char *want = src.at(at);
        if (n != long(kBlock) || memcmp(in.data(), want, 64) != 0 ||
            memcmp(in.data() + kBlock - 64, want + kBlock - 64, 64) != 0) {
            fprintf(stderr, "read at %zu: %ld\n", at, n);
            return false;
        }
    }
    *rt = bench::seconds_since(t0);
    rc = dm_file_close(df);
    *rct = bench::seconds_since(t0);
    if (rc != 0) {
        fprintf(stderr, "close after reading: %d\n", rc);
        return false;
    }
    if (verify) {
        df = dm_file_open(dc, name.c_str(), 0, &err);
        for (size_t at = 0; df != nullptr && at < total; at += kBlock) {
            if (dm_read_ra(df, in.data(), at, kBlock, nullptr) != long(kBlock) ||
                memcmp(in.data(), src.at(at), kBlock) != 0) {
                fprintf(stderr, "compare at %zu\n", at);
                return false;
            }
        }
        if (df == nullptr || dm_file_close(df) != 0) {
            fprintf(stderr, "compare: %d\n", err);
            return false;
        }
    }
    return true;
}

// One round against an appliance of its own process (the one the SBT
// benchmark drives): the system's dirty pages are written out first, as
// before each of that benchmark's runs. Prints the figures.
int against_appliance(size_t total, const char *addr, int port, const char *user, const char *password) {
    std::string shadow = make_tmp("shadow");
    if (shadow.empty()) return 1;
    file_io_set_shadow_dir(shadow.c_str());
    int err = 0;
    ost_mi_client_t *mi = ost_mi_session(addr, 10002, nullptr, nullptr, "", false, &err);
    if (mi == nullptr) {
        fprintf(stderr, "MI session: %d\n", err);
        return 1;
    }
    mi_dm_port_req_t port_req = {};
    mi_dm_port_reply_t port_reply = {};
    err = pgnauth_authenticate(mi, user, password, nullptr);
    if (err == 0) err = miSendRequest(mi, MI_DM_PORT, &port_req, &port_reply);
    if (err == 0) err = port_reply.status;
    miFreeReply(MI_DM_PORT, &port_reply);
    if (err != 0) {
        fprintf(stderr, "MI login: %d\n", err);
        ost_mi_shutdown(mi);
        return 1;
    }
    dm_client_t *dc = dm_session(addr, port, nullptr, 0, nullptr, 0, &err);
    if (dc == nullptr) {
        fprintf(stderr, "session: %d\n", err);
        ost_mi_shutdown(mi);
        return 1;
    }
    Source src(total);
    sync();
    double wt = 0, st = 0, rt = 0, rct = 0;
    std::string name = "generic:/dm_bench/" + std::to_string(getpid()) + ".dat";
    bool ok = dm_round(dc, name, src, total, false, &wt, &st, &rt, &rct);
    dm_file_delete(dc, name.c_str());
    dm_client_shutdown(dc);
    ost_mi_shutdown(mi);
    std::string cmd = "rm -rf '" + shadow + "'";
    if (!ok || system(cmd.c_str()) != 0) return 1;
    printf("  appliance dm write %8.1f MB/s\n", double(total) / wt / 1e6);
    printf("  appliance dm write+sync+close %8.1f MB/s\n", double(total) / st / 1e6);
    printf("  appliance dm read+close %8.1f MB/s\n", double(total) / rct / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? size_t(strtoul(argv[1], nullptr, 10)) : 1024;
    if (mib == 0) mib = 1024;
    size_t total = mib * 1024 * 1024;
    if (argc > 5) return against_appliance(total, argv[2], atoi(argv[3]), argv[4], argv[5]);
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
    const Source src(total);

    // Rounds of every figure, interleaved; the best of each counts (the
    // machine may be shared). Both writes into the store start from a clean
    // page cache.
    int store_fd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    double into = 0, outof = 0, raw = 0, wt = 1e9, st = 1e9, rt = 1e9;
    for (int round = 0; round < kRounds; round++) {
        if (store_fd >= 0) syncfs(store_fd);
        into = std::max(into, bench::raw_tcp_into_file_mbps(store, src.bytes.data(), src.bytes.size(),
                                                     kBlock, total));
        if (store_fd >= 0) syncfs(store_fd);

        std::string name = "generic:/bench" + std::to_string(round) + ".dat";
        double w1, s1, r1, rc1;
        if (!dm_round(dc, name, src, total, round == 0, &w1, &s1, &r1, &rc1)) return 1;
        wt = std::min(wt, w1);
        st = std::min(st, s1);
        rt = std::min(rt, r1);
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
