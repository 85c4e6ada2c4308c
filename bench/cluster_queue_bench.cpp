// Cluster queue beside its baseline in the same run: full fill clusters
// (ClusterBodySize bodies, 8 MiB by default) written through the queue, a
// body and a header each, then one flush, against fio writing the same
// number of files of the same size (direct I/O, a sync per file, as many
// jobs as queue threads); and the header-log bytes written per body byte.
// Without fio the fio row is skipped with a line saying so.
//   cluster_queue_bench [DIRECTORY] [CLUSTERS]   (default /var/tmp, 64)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/store/cluster/bp_cluster_queue.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

const char *NAME = "cluster_queue_bench";

// fio writing files of size bytes with direct I/O in 1 MiB blocks, fsync at
// each file's close, jobs in parallel: MB/s.
double fio_mbps(const std::string &directory, uint64_t files, uint64_t size, uint64_t jobs) {
    uint64_t per_job = (files + jobs - 1) / jobs;
    std::string command = "fio --name=clq --directory=" + directory + " --rw=write --bs=1M --direct=1" +
                          " --nrfiles=" + std::to_string(per_job) + " --filesize=" + std::to_string(size) +
                          " --size=" + std::to_string(per_job * size) + " --numjobs=" + std::to_string(jobs) +
                          " --file_service_type=sequential --fsync_on_close=1 --ioengine=psync --group_reporting";
    return bench::fio_value(command, directory + "/fio.json", "write", "bw_bytes") / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint32_t clusters = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 64;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    std::string directory = base + "/cluster_queue_bench_XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = directory + "/pool/";
    std::filesystem::create_directories(dir);
    bp_settings_t *settings = bp_settings_create();
    bp_states_t *states = bp_states_create();
    bp_statistics_t *statistics = bp_statistics_create();
    const uint64_t body_size = bp_cluster_body_size(settings);
    const uint64_t threads = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT));
    bp_cluster_pool_t *pool = nullptr;
    bp_cluster_body_tree_t *tree = nullptr;
    bp_cluster_header_log_t *chl = nullptr;
    bp_cluster_queue_t *queue = nullptr;
    bench::ok(bp_cluster_pool_create(settings, states, 4, nullptr, &pool));
    bench::ok(bp_cluster_header_index_create(statistics, nullptr, dir.c_str()));
    bench::ok(bp_cluster_header_log_create(statistics, settings, states, nullptr, dir.c_str()));
    bench::ok(bp_cluster_body_tree_create(&tree, nullptr, nullptr, settings, states, statistics, dir.c_str()));
    bench::ok(bp_cluster_header_log_open(tree, pool, nullptr, nullptr, settings, states, statistics, dir.c_str(), &chl));
    bench::ok(bp_cluster_queue_create(&queue, nullptr, tree, chl, statistics, settings, states));
    const uint64_t L = bp_cluster_header_log_entry_length(chl);

    std::vector<uint8_t> pattern(body_size);
    for (uint64_t i = 0; i < body_size; i++) pattern[i] = uint8_t(i * 131 + (i >> 12));
    bp_cluster_t *body_cluster = bp_cluster_create(1, true, settings, states);
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t c = 1; c <= clusters; c++) {
        // The body as a full fill cluster leaves it; the header is written
        // as its own record.
        bp_cluster_destroy(body_cluster);
        body_cluster = bp_cluster_create(c, true, settings, states);
        body_cluster->used_length = body_size;
        bp_cluster_body_t *body = nullptr;
        bench::ok(bp_cluster_body_create_sized("bench", body_size, &body));
        memcpy(bp_cluster_body_get_data(body), pattern.data(), body_size);
        bench::ok(bp_cluster_queue_write_body(queue, nullptr, body_cluster, body, false, false, true));
        bp_cluster_t *header = bp_cluster_create(c, false, settings, states);
        bench::ok(bp_cluster_queue_write_header(queue, header, true, nullptr));
        bp_cluster_destroy(header);
    }
    bench::ok(bp_cluster_queue_flush(queue, nullptr));
    const double s = bench::seconds_since(t0);
    bp_cluster_destroy(body_cluster);
    bp_cluster_queue_destroy(queue, nullptr);
    bench::ok(bp_cluster_header_log_close(chl, nullptr));
    bench::ok(bp_cluster_body_tree_destroy(tree, nullptr, false));
    bp_cluster_pool_destroy(pool, nullptr);
    std::filesystem::remove_all(dir);

    const uint64_t body_bytes = uint64_t(clusters) * body_size;
    const double mbps = double(body_bytes + uint64_t(clusters) * L) / s / 1e6;
    const std::string label = "Flush of " + std::to_string(clusters) + " full clusters of " +
                              std::to_string(body_size >> 20) + " MiB through the queue";
    if (!bench::have_fio()) {
        printf("fio not found: the flush row has no baseline\n");
        bench::row(NAME, label, mbps, "MB/s");
    } else {
        std::string fio_dir = directory + "/fio";
        std::filesystem::create_directories(fio_dir);
        const double fio = fio_mbps(fio_dir, clusters, body_size, threads);
        bench::row(NAME, label, mbps, "MB/s", fio > 0 ? mbps / fio : -1,
                   "fio, same files, direct, sync per file (target >= 0.80)");
    }
    bench::row(NAME, "Header-log bytes per body byte", double(L) / double(body_size) * 100, "%",
               double(L) / double(body_size) / 0.005, "share of 0.5 % (target <= 1.00)");
    std::filesystem::remove_all(directory);
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
