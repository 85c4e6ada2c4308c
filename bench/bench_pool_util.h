// Shared pool-building steps of the block-pool benchmarks: a fresh run
// directory, the empty cluster store files, a started BLOB tree, a
// blockpool record lent the benchmark's own settings, the same
// pseudo-random unique blocklets, clusters of them and BLOBs over them;
// the start-up of a process that serves a pool and its server's
// configuration. Every step ends the benchmark with the error printed when
// it fails, so callers never see a half-built pool.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/protocol/bp_config.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/param.h"
#include "common/runtime/usebanks.h"

namespace bench {

// A new directory BASE/NAME_XXXXXX, given back with a trailing '/'.
inline std::string make_run_dir(const std::string &base, const char *name) {
    std::string dir = base + "/" + name + "_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    return dir + "/";
}

// The empty cluster store in `dir`: header index, header log, cluster
// table and body tree directory.
inline void create_cluster_store(bp_statistics_t *statistics, bp_settings_t *settings, bp_states_t *states,
                                 const std::string &dir) {
    ok(bp_cluster_header_index_create(statistics, nullptr, dir.c_str()));
    ok(bp_cluster_header_log_create(statistics, settings, states, nullptr, dir.c_str()));
    ok(bp_cluster_table_create(statistics, nullptr, dir.c_str()));
    ok(bp_cluster_body_tree_create_directory(statistics, nullptr, dir.c_str()));
}

// A new BLOB tree of one sub-tree in DIR/blobs/, opened and started.
inline bp_blob_tree_t *create_blob_tree(bp_settings_t *settings, bp_states_t *states, bp_statistics_t *statistics,
                                        const std::string &dir) {
    const std::string blobs = dir + "blobs/";
    ok(bp_blob_tree_create(blobs.c_str(), 1, settings, states, nullptr, statistics));
    bp_blob_tree_t *tree = nullptr;
    ok(bp_blob_tree_open(&tree, nullptr, false, nullptr, blobs.c_str(), settings, statistics, states, 8));
    ok(bp_blob_tree_start(tree));
    return tree;
}

// A blockpool record for `dir` that uses the benchmark's settings, states
// and statistics; its own settings go to *own until release_blockpool.
inline bp_blockpool_t *lend_blockpool(const std::string &dir, bp_settings_t *settings, bp_states_t *states,
                                      bp_statistics_t *statistics, bp_settings_t **own) {
    bp_blockpool_t *bp = bp_blockpool_create(dir.c_str());
    *own = bp->settings;
    bp->settings = settings;
    bp->states = states;
    bp->statistics = statistics;
    return bp;
}

// Gives the record its own settings back and destroys it.
inline void release_blockpool(bp_blockpool_t *bp, bp_settings_t *own) {
    bp->settings = own;
    bp->states = nullptr;
    bp->statistics = nullptr;
    bp_blockpool_destroy(bp);
}

// Blocklet `i` of a run of unique ones: data.size() bytes of xorshift
// output seeded by i, and a 64-byte hash that differs for every i.
inline void unique_blocklet(uint64_t i, std::vector<uint8_t> &data, std::vector<uint8_t> &hash) {
    uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(data.data() + k, &x, 8);
    }
    for (uint32_t k = 0; k < 64; k += 8) memcpy(hash.data() + k, &(x = x * 0x2545F4914F6CDD1Dull + i), 8);
}

// The store of a run: about `mib` MiB of `size`-byte blocklets in clusters
// of at most 512 slots, the header cache sized to hold every cluster, the
// cluster cache, one view over it and a started BLOB tree.
struct RunStore {
    uint32_t slots;
    uint32_t clusters;
    bp_cluster_cache_t *cache;
    bp_cluster_view_t *view;
    bp_blob_tree_t *tree;
};
inline RunStore open_run_store(bp_settings_t *settings, bp_states_t *states, bp_statistics_t *statistics,
                               const std::string &dir, uint64_t mib, uint32_t size) {
    RunStore r{};
    const uint32_t capacity = bp_cluster_get_capacity(settings, states);
    r.slots = std::min<uint32_t>(capacity - 1, 512);
    r.clusters = uint32_t(std::max<uint64_t>(8, (mib << 20) / (uint64_t(r.slots) * size)));
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE,
                            int64_t(uint64_t(r.clusters + 8) * bp_cluster_get_memory_size(settings, states)));
    create_cluster_store(statistics, settings, states, dir);
    ok(bp_cluster_cache_create(&r.cache, nullptr, statistics, states, dir.c_str(), settings, nullptr, nullptr,
                               nullptr, true));
    ok(bp_cluster_view_create(&r.view, nullptr, r.cache, settings, statistics, states, nullptr));
    r.tree = create_blob_tree(settings, states, statistics, dir);
    return r;
}

// Clusters 1..clusters written through `cache`, each of `slots` unique
// blocklets of `size` bytes (blocklet i = (cluster - 1) * slots + slot, one
// reference each), then flushed.
inline void fill_unique_clusters(bp_cluster_cache_t *cache, const char *name, uint32_t clusters, uint32_t slots,
                                 uint32_t size) {
    std::vector<uint8_t> data(size), hash(64);
    for (uint32_t n = 1; n <= clusters; n++) {
        bp_cluster_t *c = nullptr;
        ok(bp_cluster_cache_get_cluster_no_budget(cache, nullptr, n, 0, &c));
        for (uint32_t s = 0; s < slots; s++) {
            unique_blocklet(uint64_t(n - 1) * slots + s, data, hash);
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), size, size,
                                         hash.data(), 0, 1, nullptr)) {
                fprintf(stderr, "%s: cluster %u refused slot %u\n", name, n, s);
                exit(1);
            }
        }
        ok(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
    }
    ok(bp_cluster_cache_flush(cache, nullptr));
}

// One complete BLOB per run of `rows` of the `total` blocklets that
// fill_unique_clusters wrote, holding those of its run for which held(i),
// back to back; BLOB k's tag is k in its first bytes and 1 in its last.
// The tree is flushed at the end.
inline void store_run_blobs(bp_blob_tree_t *tree, uint64_t width, uint64_t total, uint32_t slots, uint32_t rows,
                            uint32_t size, const std::function<bool(uint64_t)> &held) {
    std::vector<uint8_t> data(size), hash(64);
    std::vector<uint8_t> tag(bp_blob_tree_get_tag_width(tree));
    for (uint64_t first = 0, k = 0; first < total; first += rows, k++) {
        bp_blob_t *b = nullptr;
        ok(bp_blob_tree_new_blob(tree, nullptr, width, false, &b));
        const uint64_t last = std::min(total, first + rows) - 1;
        uint64_t offset = 0;
        for (uint64_t i = first; i <= last; i++) {
            if (!held(i)) continue;
            unique_blocklet(i, data, hash);
            ok(bp_blob_append_blocklet(b, nullptr, offset, uint32_t(i / slots + 1), 0, hash.data(), width, size, size,
                                       0));
            offset += size;
        }
        const uint32_t lo = uint32_t(first / slots + 1), hi = uint32_t(last / slots + 1);
        std::fill(tag.begin(), tag.end(), 0);
        memcpy(tag.data(), &k, std::min<size_t>(8, tag.size()));
        tag[tag.size() - 1] = 1;
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_PARTIAL, false);
        bp_blob_set_cluster_range(b, nullptr, hi - lo + 1, lo, hi);
        bp_blob_set_reference_counts(b, nullptr, 1, 1);
        ok(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, nullptr));
        bp_blob_destroy(b, nullptr);
    }
    ok(bp_blob_tree_flush(tree, nullptr, true));
}

// Start-up of a process that serves a pool: memory banks, the identity
// the server's greeting names (program and version), threads, metrics and
// the local store.
inline void start_pool_server_process() {
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_param identity;
    param_initialise(&identity);
    identity.program_name = "blockpool";
    identity.version = 3u << 16 | 5u << 8 | 6u;
    identity.version_separator = '.';
    identity.build_date = dt_now();
    param_apply(&identity);
    ml_thread_package_init();
    ml_metrics_initialise();
    bp_local_store_install();
}

// The configuration of a Blockpool server on any free port with one
// virtual server, "default", over the pool in `pool`; connections time out
// after timeout_ms.
inline bp_config_t *load_pool_server_config(const std::string &pool, uint32_t timeout_ms) {
    const std::string t = std::to_string(timeout_ms);
    const std::string text =
        "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
        "ListenIP *\nServerIP *\nClientIP *\nPort 0\nMemoryLimit None\nServerDir /srv/\n"
        "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs " + t + "\nNeedsSuper No\n"
        "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
        "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\n"
        "User *\nGroup *\nTimeoutMillisecs " + t + "\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
        "AdminWithoutSecurity Yes\n"  // the maintenance measured runs without security
        "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
        "BPRootDir " + pool + "\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";
    bp_config_t *config = nullptr;
    ok(bp_config_load_text("bench.conf", text.c_str(), 0600, nullptr, &config));
    return config;
}

}  // namespace bench
