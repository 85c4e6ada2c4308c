// Blocklet matcher beside its baseline in the same run: store-side matches
// (index cycle in memory, clusters already in the header cache, cycle lock
// taken and released per blocklet, the matched cluster put back) against a
// std::unordered_map lookup of the hash key plus a memcmp of the full hash.
//   blocklet_matcher_bench [DIRECTORY] [ROUNDS]   (default /var/tmp, 1000000)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/signature.h"

namespace {

const char *NAME = "blocklet_matcher_bench";
constexpr uint32_t CLUSTERS = 32;
// With 32 clusters this makes 2048 blocklets of 1 KiB. All 64 of a cluster have to fit into it,
// because a refused blocklet ends the run.
constexpr uint32_t PER_CLUSTER = 64;
constexpr uint32_t LENGTH = 1024;

// parsed is initialised from the addresses of data and hash, and the baseline map points at whole
// elements. The vector of these is therefore sized once and must not grow afterwards.
struct Blocklet {
    std::vector<uint8_t> data;
    // Room for up to 64 bytes, of which the comparison uses the first width bytes.
    uint8_t hash[64];
    bp_parsed_blocklet parsed;
    uint32_t cluster;
};

// Takes the first 8 hash bytes in the machine's own byte order, which is enough for a key used
// only inside this process. memcpy avoids an unaligned read.
uint64_t key_of(const uint8_t *hash) {
    uint64_t k;
    memcpy(&k, hash, 8);
    return k;
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t rounds = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    const std::string dir = bench::make_run_dir(base, "blocklet_matcher_bench");
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_MIN_SIZE, 0);
    bp_states_t *states = bp_states_create();
    bp_statistics_t *statistics = bp_statistics_create();
    bench::create_cluster_store(statistics, settings, states, dir);
    bp_cluster_cache_t *cache = nullptr;
    bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr, nullptr,
                                      nullptr, true));
    bp_cluster_view_t *view = nullptr;
    bench::ok(bp_cluster_view_create(&view, nullptr, cache, settings, statistics, states, nullptr));
    bp_index *index = nullptr;
    // The index is opened with its cache in memory, and the match call below asks for
    // BP_MATCH_INDEX_MEMORY to go with it.
    bench::ok(bp_index_create(&index, statistics, nullptr, dir + "index/", settings, BP_INDEX_CACHE_MEMORY));
    bool created = false;
    bench::ok(bp_index_open(index, nullptr, 16 * bp_cycle_size(settings), &created));
    const uint64_t width = bp_settings_get_hash_width(settings);
    bp_blocklet_matcher_context_t context{index, statistics, width};

    // The blocklets, stored and indexed once; their clusters stay cached.
    std::vector<Blocklet> blocklets(CLUSTERS * PER_CLUSTER);
    signature_t *sg = sg_create(bp_settings_get_signature_id(settings));
    // The generator state runs on from one blocklet to the next and is not seeded again, so the
    // blocklets get different contents.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < blocklets.size(); i++) {
        Blocklet &b = blocklets[i];
        b.data.resize(LENGTH);
        for (auto &byte : b.data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            byte = uint8_t(x);
        }
        sg_digest(sg, b.data.data(), LENGTH, b.hash);
        bp_parsed_blocklet_initialise(&b.parsed, b.data.data(), LENGTH, 0, LENGTH, LENGTH, 0, 0, 0, b.hash, width);
        // Must agree with the filling loop below, which puts blocklets (n - 1) * 64 + j into
        // cluster n: numbers 0 to 63 belong to cluster 1, 64 to 127 to cluster 2, and 2047 to
        // cluster 32.
        b.cluster = 1 + i / PER_CLUSTER;
    }
    sg_destroy(sg);
    for (uint32_t n = 1; n <= CLUSTERS; n++) {
        bp_cluster_t *c = nullptr;
        bench::ok(bp_cluster_view_get_cluster(view, nullptr, n, BP_CLUSTER_GET_COMPLETE, &c));
        for (uint32_t j = 0; j < PER_CLUSTER; j++) {
            Blocklet &b = blocklets[(n - 1) * PER_CLUSTER + j];
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, b.data.data(), LENGTH, LENGTH,
                                         b.hash, 0, 1, nullptr)) {
                fprintf(stderr, "%s: cluster %u is full\n", NAME, n);
                return 1;
            }
            // The lock is chosen by the blocklet's hash, so it is taken anew for each entry and
            // released as soon as the entry is added.
            bp_cycle_lock lock;
            bp_index_lock_blocklet(index, nullptr, &lock, b.hash);
            bench::ok(bp_index_add_entry(index, nullptr, &lock, n, b.hash));
            bp_index_unlock(index, nullptr, &lock);
        }
        // Each cluster taken from the view is handed back before the next one is requested.
        bench::ok(bp_cluster_view_put_cluster(view, c, 0));
    }
    // Flushing here keeps the writes of the filling out of the timed loops.
    bench::ok(bp_cluster_view_flush(view, nullptr));

    // Baseline: a map from hash key to cluster, and the full hash compared.
    std::unordered_map<uint64_t, const Blocklet *> map;
    for (const Blocklet &b : blocklets) map[key_of(b.hash)] = &b;
    // Being volatile, it forces the result of each comparison to be used, so the compiler cannot
    // drop the loop.
    volatile uint64_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < rounds; i++) {
        // The stride is odd and the count is 2048, a power of two, so 2048 rounds visit each
        // blocklet once in scattered order. Rounds 0, 1 and 2 take blocklets 0, 1775 and 1502,
        // which lie in clusters 1, 28 and 24.
        const Blocklet &b = blocklets[(i * 7919) % blocklets.size()];
        // The result of find is used without a test for end, which holds because each key looked
        // up was put into the map just above.
        const Blocklet *hit = map.find(key_of(b.hash))->second;
        sink = sink + (memcmp(hit->hash, b.hash, width) == 0 ? hit->cluster : 0);
    }
    const double baseline = double(rounds) / bench::seconds_since(t0);

    // Declared outside the loop so that its storage can be reused from one match to the next.
    std::vector<uint32_t> array;
    uint64_t matched = 0;
    t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < rounds; i++) {
        // The same sequence of blocklets as in the baseline, so both loops have the same access
        // pattern.
        const Blocklet &b = blocklets[(i * 7919) % blocklets.size()];
        bp_cycle_lock lock;
        bp_cluster_t *c = nullptr;
        bool hit = false, collision = false, none = false;
        int32_t slot = -1;
        bench::ok(bp_blocklet_matcher_match_blocklet(&context, view, nullptr, nullptr, &array, &b.parsed, false,
                                                     BP_MATCH_INDEX_MEMORY, &lock, &hit, &c, &slot, &collision,
                                                     &none));
        // The match may come back with the cycle locked and with a cluster, and releasing both is
        // left to the caller. Without this a round would carry its lock and its cluster into the
        // next ones, so both releases count as part of the measured time.
        if (bp_cycle_lock_is_locked(&lock)) bp_index_unlock(index, nullptr, &lock);
        if (c != nullptr) bench::ok(bp_cluster_view_put_cluster(view, c, 0));
        matched += hit;
    }
    const double rate = double(rounds) / bench::seconds_since(t0);
    if (matched != rounds) fprintf(stderr, "%s: %lu of %lu matched\n", NAME, (unsigned long)matched, (unsigned long)rounds);
    // baseline / rate says how many times as long a match takes: 50 M/s against 5 M/s is shown as
    // 10.
    bench::row(NAME, "Store-side matches on cached clusters (index in memory)", rate / 1e6, "M/s", baseline / rate,
               "unordered_map lookup + memcmp of the hash per match");

    // The view works on the cache, so it is flushed and destroyed before the cache is closed. The
    // directory goes after the index and the cache are closed, and the statistics, states and
    // settings they were given go last.
    bench::ok(bp_cluster_view_flush(view, nullptr));
    bp_cluster_view_destroy(view);
    bench::ok(bp_index_close(index, nullptr));
    bench::ok(bp_cluster_cache_close(cache, nullptr));
    std::filesystem::remove_all(dir);
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    // A single missed blocklet makes the run fail, though only after the row is printed and
    // everything is cleaned up.
    return matched == rounds ? 0 : 1;
}
