// Cluster header index files from disk: any bytes in
// "cluster_header_index.dat" with any tail hint and log states must load
// (or fail with an error), leave maps that agree with each other and a next
// time stamp within the log's, then take one record and flush and close
// without an assertion. Input: byte 0 the log count - 1 (mod 64), bytes 1-2
// the index tail hint, bytes 3-4 the log's last time stamp, byte 5 the
// log's tail; the file's bytes follow (at most 128 records).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/cluster_fuzz.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string g_dir;

struct Setup {
    Setup() {
        cluster_fuzz::pool(0);
        settings = bp_settings_create();
        states = bp_states_create();
        // In memory when there is a tmpfs: every run syncs the file.
        dir = fuzz_files::own_dir("cluster_header_index_fuzz.", true) + "/";
        g_dir = dir;
    }
    bp_settings_t *settings;
    bp_states_t *states;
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
    uint8_t head[6] = {};
    memcpy(head, data, size < 6 ? size : 6);
    const size_t at = size < 6 ? size : 6;
    const uint64_t K = head[0] % 64 + 1;
    bp_states_set(s.states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, head[1] | head[2] << 8);
    bp_states_set(s.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, head[3] | head[4] << 8);
    bp_states_set(s.states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, head[5]);
    const uint64_t G = head[3] | head[4] << 8;
    std::string path = s.dir + "cluster_header_index.dat";
    size_t n = size - at;
    if (n > 128 * 64) n = 128 * 64;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (n > 0 && fwrite(data + at, 1, n, f) != n) abort();
    fclose(f);
    bp_cluster_header_index_t *x = nullptr;
    ml_error_stack *e = bp_cluster_header_index_load(s.settings, nullptr, nullptr, s.states, s.dir.c_str(), K, &x);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 0;
    }
    bp_cluster_header_index_check(x, 1);
    if (bp_cluster_header_index_get_next_time_stamp(x) > G + 1) abort();
    uint32_t live = 0;
    for (uint64_t slot = 0; slot < K; slot++) {
        uint32_t c = 0;
        if (!bp_cluster_header_index_test_slot(x, slot, &c)) continue;
        live++;
        if (bp_cluster_header_index_find(x, c) != slot) abort();
    }
    if (live != bp_cluster_header_index_get_cluster_count(x)) abort();
    ml_error_stack_drop(bp_cluster_header_index_add_one(x, nullptr, bp_cluster_header_index_get_highest_cluster(x) + 1, 0, 0));
    ml_error_stack_drop(bp_cluster_header_index_close(x, nullptr));
    return 0;
}
