// Cluster table files from disk: any bytes in the twelve files (runs and
// counts of the six flags) must open, or fail with an error, and then read,
// change, count, flush and close without an assertion; damaged runs take
// their flag's default. Input: byte 0 the highest cluster / 3, bytes 1-2 a
// mask of the files present, bytes 3-14 their lengths; their bytes follow
// in order (short input reads as zeros). Runs hold 128 bits (blocks of 32
// bytes) and four runs are cached, so evictions happen.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/cluster_fuzz.h"
#include "fuzz/fuzz_files.h"

namespace {

const char *const kBase[] = {"reuse", "compact", "compress", "dedupe", "corrupt", "verified"};

struct Setup {
    Setup() {
        cluster_fuzz::pool(0);
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE, 32);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_CACHE_SIZE, 4 * 16);
        states = bp_states_create();
        dir = fuzz_files::own_dir("cluster_table_fuzz.");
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
    std::vector<uint8_t> head(15, 0);
    memcpy(head.data(), data, size < 15 ? size : 15);
    size_t at = size < 15 ? size : 15;
    const uint32_t highest = uint32_t(head[0]) * 3;
    const uint32_t mask = head[1] | uint32_t(head[2]) << 8;
    std::string table = s.dir + "/cluster_table/";
    mkdir(table.c_str(), 0700);
    for (unsigned i = 0; i < 12; i++) {
        std::string path = table + kBase[i / 2] + (i % 2 ? "_counts.dat" : ".dat");
        unlink(path.c_str());
        if (!(mask & (1u << i))) continue;
        std::vector<uint8_t> bytes(head[3 + i], 0);
        for (size_t j = 0; j < bytes.size() && at < size; j++) bytes[j] = data[at++];
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) abort();
        if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
        fclose(f);
    }
    bp_cluster_table_t *t = nullptr;
    ml_error_stack *e = bp_cluster_table_open(&t, nullptr, nullptr, s.dir.c_str(), s.settings, s.states, true, highest);
    if (e != nullptr) {
        if (t != nullptr) abort();
        ml_error_stack_drop(e);
        return 0;
    }
    const uint32_t top = highest == 0 ? 1 : highest;
    for (uint32_t c = 1; c <= top; c++) {
        uint8_t flags = 0;
        ml_error_stack_drop(bp_cluster_table_get_flags(t, c, &flags));
        if (flags & ~0x3F) abort();
    }
    // Every bit of the first corrupt run cleared and set back: a count
    // taken from damaged bytes would reach a bound here.
    for (uint32_t c = 1; c <= 128; c++) ml_error_stack_drop(bp_cluster_table_set_flags(t, c, 0x10, false, BP_CLUSTER_TABLE_SET_PLAIN));
    for (uint32_t c = 1; c <= 128; c++) ml_error_stack_drop(bp_cluster_table_set_flags(t, c, 0x11, true, BP_CLUSTER_TABLE_SET_PLAIN));
    for (uint8_t q : {uint8_t(0x10), uint8_t(0x3F)}) {
        bp_cluster_table_iterator_t *it = nullptr;
        ml_error_stack_drop(bp_cluster_table_iterator_create(t, q, &it));
        uint32_t n = 0, c = 0, walked = 0;
        ml_error_stack_drop(bp_cluster_table_iterator_count(it, &n));
        do {
            ml_error_stack_drop(bp_cluster_table_iterator_next(it, &c));
            walked += c != 0;
        } while (c != 0 && walked <= n);
        if (walked != n) abort();
        bp_cluster_table_iterator_destroy(it);
    }
    uint32_t first = 0, count = 0;
    ml_error_stack_drop(bp_cluster_table_find_best_run(t, nullptr, 0x01, false, &first, &count));
    ml_error_stack_drop(bp_cluster_table_close(t));
    // Reopened as the cluster cache would: with the highest cluster written.
    e = bp_cluster_table_open(&t, nullptr, nullptr, s.dir.c_str(), s.settings, s.states, true,
                              highest < 128 ? 128 : highest);
    if (e == nullptr) {
        uint8_t flags = 0;
        ml_error_stack_drop(bp_cluster_table_get_flags(t, 1, &flags));
        if (flags != 0x11) abort();
        ml_error_stack_drop(bp_cluster_table_close(t));
    } else {
        ml_error_stack_drop(e);
    }
    return 0;
}
