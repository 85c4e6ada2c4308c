// Reading clusters over random log entries: four clusters whose newest
// entries get the input's bytes xor-ed into their stored headers (after the
// 64-byte entry header, which is kept valid) are read, with and without
// extra checking.
// A read must load the header, rebuild it or fail with an error; the
// cluster object goes back to the pool every time.
// Input: byte 0 bit 0 turns ClusterHeaderExtraChecking on; the rest is
// spread over the four entries' stored headers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "fuzz/cluster_fuzz.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string g_dir;

// Unlike a harness that reopens its files, this one opens the log once and keeps it open; each
// input then rewrites the stored headers underneath it.
struct Setup {
    Setup() {
        cluster_fuzz::pool(0);
        ml_thread_package_init();
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 65536);
        bp_settings_set_integer(settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 16384);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE, 512);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1);
        states = bp_states_create();
        statistics = bp_statistics_create();
        // Measured after the size settings above, because the thresholds below are counted in
        // entries of this length.
        L = bp_cluster_header_log_get_entry_length(settings, states);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, int64_t(12 * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, int64_t(4 * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, int64_t(8 * L));
        dir = fuzz_files::own_dir("cluster_header_read_fuzz.", true) + "/";
        g_dir = dir;
        if (bp_cluster_pool_create(settings, states, 2, nullptr, &pool) != nullptr) abort();
        // The directory comes first, then the tree in it, then the log, whose open takes both the
        // tree and the pool.
        if (bp_cluster_body_tree_create_directory(statistics, nullptr, dir.c_str()) != nullptr) abort();
        if (bp_cluster_body_tree_create(&tree, nullptr, nullptr, settings, states, statistics, dir.c_str()) != nullptr)
            abort();
        if (bp_cluster_body_tree_make_directories(tree, nullptr, 8) != nullptr) abort();
        if (bp_cluster_header_index_create(nullptr, nullptr, dir.c_str()) != nullptr) abort();
        if (bp_cluster_header_log_create(nullptr, settings, states, nullptr, dir.c_str()) != nullptr) abort();
        if (bp_cluster_header_log_open(tree, pool, nullptr, nullptr, settings, states, statistics, dir.c_str(), &chl) !=
            nullptr)
            abort();
        bp_cluster_t *c = bp_cluster_create(1, false, settings, states);
        for (uint32_t n = 1; n <= 4; n++) {
            bp_cluster_header_log_record_t r;
            r.cluster = n;
            bp_cluster_reset(c, n, false);
            r.entry = bp_cluster_header_log_make_entry(chl, c);
            if (bp_cluster_header_log_append(chl, nullptr, &r, 1) != nullptr) abort();
            bp_cluster_header_log_free_entry(r.entry);
        }
        bp_cluster_destroy(c);
        // Each input overwrites the entries in the file itself, so they have to be written out
        // before the setup ends.
        if (bp_cluster_header_log_flush(chl, nullptr, true) != nullptr) abort();
        original.resize(4 * L);
        // Copies are stored by cluster number, not by slot: cluster 3 starts at 2 * L wherever the
        // log placed it. Each copy includes the 64-byte entry header.
        for (uint32_t n = 1; n <= 4; n++)
            if (bp_cluster_header_log_read_entries(chl, nullptr, bp_cluster_header_log_find_cluster(chl, n), 1,
                                                   reinterpret_cast<uint8_t *>(original.data()) + (n - 1) * L) != nullptr)
                abort();
    }
    std::string original;
    bp_settings_t *settings;
    bp_states_t *states;
    bp_statistics_t *statistics;
    bp_cluster_pool_t *pool = nullptr;
    bp_cluster_body_tree_t *tree = nullptr;
    // Stays open across inputs; it is never closed or reopened between them.
    bp_cluster_header_log_t *chl = nullptr;
    uint64_t L = 0;
    std::string dir;
};

Setup &setup() {
    static Setup s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    // Set in both directions on every input, since the settings object keeps the value from the
    // run before.
    bp_settings_set_integer(s.settings, BP_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING, size > 0 && (data[0] & 1) ? 1 : 0);
    const uint8_t *rest = size > 0 ? data + 1 : data;
    // With empty input n is 0, so the original headers are written back unchanged and read with
    // extra checking off.
    const size_t n = size > 0 ? size - 1 : 0;
    const size_t per = size_t(s.L) - 64;
    // Opening for both input and output keeps the existing contents. Output alone would truncate
    // the file and lose the entry headers.
    std::fstream f(s.dir + "cluster_headers.dat", std::ios::binary | std::ios::in | std::ios::out);
    for (uint32_t c = 1; c <= 4; c++) {
        const uint32_t slot = bp_cluster_header_log_find_cluster(s.chl, c);
        // All four clusters were appended in the setup, so the index must know each of them.
        if (slot == BP_CLUSTER_HEADER_LOG_NONE) abort();
        // Starting from the original bytes keeps damage from one input out of the next, so a
        // finding depends on its own input alone.
        std::string bytes = s.original.substr((c - 1) * s.L + 64, per);
        // The offset depends on the cluster, so the same input byte damages a different place in
        // each: the first one lands at 13, 26, 39 and 52 when per is larger than that. Steps of 7
        // scatter neighbouring bytes, and no position is hit twice unless per is a multiple of 7.
        // Input beyond per bytes is ignored.
        for (size_t i = 0; i < n && i < per; i++) bytes[(i * 7 + c * 13) % per] ^= char(rest[i]);
        // Slot 2 is written at 2 * L + 64, which steps over its entry header and leaves that as
        // the log wrote it.
        f.seekp(std::streamoff(slot * s.L + 64));
        f.write(bytes.data(), std::streamsize(per));
    }
    // The close pushes out the stream's buffer; without it the reads below could still find the
    // earlier bytes.
    f.close();
    // Cluster 5 was never appended, so the last read asks for a cluster the log does not hold.
    for (uint32_t c = 1; c <= 5; c++) {
        bp_cluster_t *got = nullptr;
        ml_error_stack_drop(bp_cluster_header_log_read_header(s.chl, nullptr, c, &got));
        if (got != nullptr) {
            // Whether the header was loaded or rebuilt, the object must carry the number asked
            // for. This is checked before the pool takes the object back.
            if (bp_cluster_get_number(got) != c) abort();
            bp_cluster_pool_put(s.pool, got);
        }
    }
    return 0;
}
