// WriteFile file to file on loopback against its baselines of the same run:
// a server-host file copied into a file beneath the other end's
// FileWriteRoot (read ahead on one thread, sent in 1 MiB blocks over a
// transaction on a loopback TCP connection, written by the WriteFile
// server and synchronised once at the end), beside fio writing the same
// bytes sequentially in 1 MiB blocks with one fdatasync at the end, and
// raw loopback TCP moving the same bytes in 1 MiB blocks. The ratio is
// against the lower of the two. Without fio its row is skipped.
//   write_file_bench [DIRECTORY] [MiB]   (default /var/tmp, 256)
// WRITE_FILE_BENCH_MIB overrides the size (the full scale: 4096).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_store_double_test_util.h"
#include "blockpool/protocol/bp_trans_write_file.h"
#include "blockpool/protocol/bp_write_file_replicate.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

double copy_mbps(const std::string &dir, uint64_t bytes) {
    ml_socket_t *l = nullptr;
    bench::ok(ml_socket_listen("127.0.0.1", 0, 4, ML_SOCKET_REUSEADDR, &l));
    uint16_t port = 0;
    bench::ok(ml_socket_addr_port(ml_socket_get_local_addr(l), &port));
    cs_t *c = nullptr, *s = nullptr;
    bench::ok(cs_connect("127.0.0.1", port, 60000, nullptr, nullptr, &c));
    bench::ok(cs_accept(l, 60000, nullptr, &s));
    ml_socket_close(l);
    transact_t *ct = tr_create(c), *st = tr_create(s);

    // A session whose operations are bracketed; the copy reads no BLOB.
    struct Session final : bp_test::RefusingSession {
        ml::Error start_operation(ml_log *) override { return nullptr; }
    } session;
    const std::string source_root = dir + "/src/", target_root = dir + "/dst/";
    bp_host_path_policy_t policy;
    policy.root = source_root.c_str();
    bp_write_file_local_t local;
    local.session = &session;
    local.policy = &policy;
    bp_write_file_remote_t remote;
    remote.t = ct;
    bp_replicate_file_t from, to;
    from.path = source_root + "file";
    to.path = "copy";
    to.sync = 1;

    sync();
    auto t0 = std::chrono::steady_clock::now();
    int rc = -1;
    std::thread server([&] { rc = bp_trans_write_file_server(st, nullptr, target_root.c_str(), 0); });
    bench::ok(bp_write_file_replicate_file(&local, &remote, nullptr, &from, &to, nullptr));
    server.join();
    double t = bench::seconds_since(t0);
    tr_destroy(ct);
    tr_destroy(st);
    cs_destroy(c);
    cs_destroy(s);
    bool same = rc == 0 && std::filesystem::file_size(target_root + "copy") == bytes;
    std::filesystem::remove(target_root + "copy");
    return same && t > 0 ? double(bytes) / t / 1e6 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    if (const char *env = getenv("WRITE_FILE_BENCH_MIB")) mib = strtoull(env, nullptr, 10);
    const uint64_t bytes = mib * kMiB;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_thread_package_init();
    std::string dir = base + "/write_file_bench_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::filesystem::create_directories(dir + "/src");
    std::filesystem::create_directories(dir + "/dst");
    {
        std::vector<char> block(kMiB);
        for (uint64_t i = 0; i < kMiB; i++) block[i] = char(i * 2654435761u >> 13);
        FILE *f = fopen((dir + "/src/file").c_str(), "wb");
        for (uint64_t i = 0; i < mib; i++) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    // The source is read from the page cache in every run, as fio's
    // writes come from memory.
    copy_mbps(dir, bytes);
    double copy = 0;
    for (int i = 0; i < 3; i++) copy = std::max(copy, copy_mbps(dir, bytes));
    double tcp = 0;
    for (int i = 0; i < 3; i++) tcp = std::max(tcp, bench::raw_tcp_mbps(kMiB, bytes));
    double fio = 0;
    if (bench::have_fio()) {
        std::string command = "fio --name=seq --directory=" + dir + "/dst --rw=write --bs=1M --size=" +
                              std::to_string(mib) + "M --ioengine=psync --end_fsync=1 --fallocate=none";
        for (int i = 0; i < 3; i++) fio = std::max(fio, bench::fio_value(command, dir + "/fio.json", "write", "bw_bytes") / 1e6);
    } else {
        printf("write_file_bench: fio is not installed; its row is skipped\n");
    }
    bench::row("write_file", "raw loopback TCP, 1 MiB blocks", tcp, "MB/s");
    if (fio > 0) bench::row("write_file", "fio sequential write, 1 MiB, end fdatasync", fio, "MB/s");
    double lower = fio > 0 ? std::min(fio, tcp) : tcp;
    bench::row("write_file", "WriteFile file to file, " + std::to_string(mib) + " MiB, synced", copy, "MB/s",
               lower > 0 ? copy / lower : -1, fio > 0 ? "lower of fio and raw TCP (target 0.70)" : "raw TCP (target 0.70)");
    std::filesystem::remove_all(dir);
    ml_thread_package_fini();
    return copy > 0 ? 0 : 1;
}
