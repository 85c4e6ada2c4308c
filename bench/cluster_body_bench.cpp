// Cluster body tree against fio on the same file system in the same run:
// 8 MiB bodies written (one file each, O_DIRECT, fdatasync per file) and
// read back whole with direct I/O, beside fio doing the same (one 8 MiB
// direct transfer per file, fdatasync after each write); and safe replaces
// (temporary file, delete, rename) beside plain writes of the same bodies.
// Without fio the fio rows are skipped with a line saying so.
//   cluster_body_bench [DIRECTORY] [MiB]   (default /var/tmp, 256)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/file.h"
#include "common/runtime/rope.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/usebanks.h"

namespace {

constexpr uint64_t BODY = 8u << 20;

// fio's bandwidth in MB/s for the job of `mode` ("write" or "read") over
// `count` files of 8 MiB in directory; 0 on failure.
double fio_mbps(const std::string &directory, const char *mode, uint64_t count) {
    std::string command = "fio --name=bodies --directory=" + directory + " --rw=" + mode +
                          " --bs=8M --filesize=8M --nrfiles=" + std::to_string(count) +
                          " --size=" + std::to_string(count * 8) +
                          "M --openfiles=1 --file_service_type=sequential --direct=1 --ioengine=psync" +
                          (std::string(mode) == "write" ? " --fdatasync=1 --create_on_open=1 --fallocate=none" : "");
    return bench::fio_value(command, directory + "/fio.json", mode, "bw_bytes") / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    uint32_t count = uint32_t(std::max<uint64_t>(4, mib / 8));
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();

    std::string directory = base + "/cluster_body_bench_XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, int64_t(BODY));
    bp_statistics_t *statistics = bp_statistics_create();
    bp_cluster_body_tree_t *tree = nullptr;
    std::string pool = directory + "/pool";
    bench::ok(bp_cluster_body_tree_create(&tree, nullptr, nullptr, settings, nullptr, statistics, pool.c_str()));
    bench::ok(bp_cluster_body_tree_make_directories(tree, nullptr, count));
    bp_cluster_body_t *body = nullptr;
    bench::ok(bp_cluster_body_create_sized("bench", BODY, &body));
    uint8_t *data = bp_cluster_body_get_data(body);
    for (uint64_t i = 0; i < BODY; i++) data[i] = uint8_t(i * 2654435761u >> 13);

    // Each phase starts with nothing owed to the disk (freed blocks are
    // discarded at the journal's next commit on some mounts).
    auto writes = [&](bool temporary) {
        sync();
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t c = 1; c <= count; c++) {
            int64_t pending = 0;
            bench::ok(bp_cluster_body_tree_write(tree, nullptr, c, body, temporary, &pending));
        }
        bench::ok(bp_cluster_body_tree_flush(tree, nullptr));
        return double(count) * BODY / bench::seconds_since(t0) / 1e6;
    };
    double fresh = writes(false);      // new files, as fio writes them
    double overwrite = writes(false);  // the same bodies again, in place
    double safe = writes(true);        // .tmp, delete, rename

    // Reads vary from run to run on shared disks: the best of three, for
    // fio too.
    auto best = [](auto &&measure) {
        double b = 0;
        for (int i = 0; i < 3; i++) b = std::max(b, measure());
        return b;
    };
    auto tree_reads = [&] {
        sync();
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t c = 1; c <= count; c++) {
            bp_cluster_body_t *in = bp_cluster_body_create();
            bench::ok(bp_cluster_body_tree_read(tree, nullptr, c, in));
            if (bp_cluster_body_get_length(in) != BODY) {
                fprintf(stderr, "cluster %u read back %lu bytes\n", c, (unsigned long)bp_cluster_body_get_length(in));
                exit(1);
            }
            bp_cluster_body_destroy(in);
        }
        return double(count) * BODY / bench::seconds_since(t0) / 1e6;
    };
    // The same loads into one buffer used again (the tree reads into a
    // fresh body each time): what the fresh buffer costs.
    auto reused_reads = [&] {
        sync();
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t c = 1; c <= count; c++) {
            rope *path = bp_cluster_body_tree_get_body_path(tree, c);
            int64_t got = 0;
            bench::ok(
                bp_wrap_load_file(nullptr, nullptr, true, rope_cstr(path), data, BODY, FILE_DIRECT, &got, nullptr));
            rope_destroy(path);
        }
        return double(count) * BODY / bench::seconds_since(t0) / 1e6;
    };
    double reads = best(tree_reads);
    double reused = best(reused_reads);

    printf("cluster_body_bench: %u bodies of 8 MiB in %s, DirectIO 1, fdatasync per body\n", count,
           directory.c_str());
    const char *writes_name = "writes to new files (8 MiB, direct, fdatasync)";
    const char *reads_name = "whole reads (8 MiB, direct, fresh buffer)";
    if (bench::have_fio()) {
        std::string fio_directory = directory + "/fio";
        std::filesystem::create_directories(fio_directory);
        double fio_write = fio_mbps(fio_directory, "write", count);
        double fio_read = best([&] { return fio_mbps(fio_directory, "read", count); });
        bench::row("cluster_body", writes_name, fresh, "MB/s", fio_write > 0 ? fresh / fio_write : -1,
                   "fio, same writes");
        bench::row("cluster_body", reads_name, reads, "MB/s", fio_read > 0 ? reads / fio_read : -1,
                   "fio, same reads");
        bench::row("cluster_body", "fio writes", fio_write, "MB/s");
        bench::row("cluster_body", "fio reads", fio_read, "MB/s");
    } else {
        printf("cluster_body_bench: SKIPPED the fio baselines: fio is not installed (Debian package fio)\n");
        bench::row("cluster_body", writes_name, fresh, "MB/s");
        bench::row("cluster_body", reads_name, reads, "MB/s");
    }
    bench::row("cluster_body", "the same loads into a reused buffer", reused, "MB/s", reads / reused,
               "whole reads over these");
    bench::row("cluster_body", "overwrites of existing bodies", overwrite, "MB/s");
    bench::row("cluster_body", "safe replaces (.tmp, delete, rename)", safe, "MB/s", safe / overwrite,
               "overwrites");
    bench::row("cluster_body", "safe replaces", safe, "MB/s", safe / fresh, "writes to new files");

    bp_cluster_body_destroy(body);
    bench::ok(bp_cluster_body_tree_destroy(tree, nullptr, true));
    bp_statistics_destroy(statistics);
    bp_settings_destroy(settings);
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
    ml_metrics_finalise();
    return 0;
}
