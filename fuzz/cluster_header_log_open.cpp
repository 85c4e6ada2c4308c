// Cluster header log open over damaged files: a wrapped log, its index and
// its states, built once, are mutated by the input and opened. The open
// (tail scan, index load, rebuild, open-time move, take rule) must succeed
// or fail with an error; an opened log must have an index whose maps agree,
// take an append, read every cluster and close without an assertion.
// Input: byte 0 selects what the states say (bit 0 tail lost, bit 1 time
// stamp lost, bit 2 index tail lost, bit 3 index file removed, bit 4 log cut
// by byte 1 entries); then records of 4 bytes: file (bit 0 of byte 0: log or
// index), a 16-bit byte offset (scaled to the file), a value xor-ed in.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "fuzz/cluster_fuzz.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string g_dir;

// A file that cannot be opened gives an empty string rather than an error, and the mutation loop
// passes over an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in the file before the next call opens it. A failed write is not reported.
void spit(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// build() draws cluster numbers 1 to 24 from this; the lookups after an open go to 26, so two
// numbers that were never written are asked for too.
constexpr uint32_t CLUSTERS = 24;

// Built once per process. It keeps the intact file bytes and the matching states in memory, so
// that each input starts from the same log whatever the run before it did to the files.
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
        // The entry length is taken from the settings, so the size settings above have to be in
        // place first. The thresholds and buffer sizes below are then multiples of it: low space
        // at 12 entries, critical at 4, a buffer of 8.
        L = bp_cluster_header_log_get_entry_length(settings, states);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, int64_t(12 * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, int64_t(4 * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, int64_t(8 * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, int64_t(L));
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, int64_t(2 * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 0);
        dir = fuzz_files::own_dir("cluster_header_log_fuzz.", true) + "/";
        g_dir = dir;
        if (bp_cluster_pool_create(settings, states, 2, nullptr, &pool) != nullptr) abort();
        build();
    }
    // A log that has wrapped twice, flushed and closed.
    void build() {
        // Both files have to exist before the open below, which takes only the directory.
        if (bp_cluster_header_index_create(nullptr, nullptr, dir.c_str()) != nullptr) abort();
        if (bp_cluster_header_log_create(nullptr, settings, states, nullptr, dir.c_str()) != nullptr) abort();
        bp_cluster_header_log_t *chl = nullptr;
        if (bp_cluster_header_log_open(nullptr, pool, nullptr, nullptr, settings, states, nullptr, dir.c_str(), &chl) !=
            nullptr)
            abort();
        bp_cluster_t *c = bp_cluster_create(1, false, settings, states);
        uint32_t x = 1;
        for (int i = 0; i < 150; i++) {
            // A fixed generator, so every process builds the same sequence. Unsigned overflow
            // wraps, and the upper half is used because the low bits repeat quickly. The first
            // step gives 1103527590; shifted right by 16 that is 16838, and 16838 % 24 + 1 makes
            // cluster 15.
            x = x * 1103515245 + 12345;
            bp_cluster_header_log_record_t r;
            r.cluster = 1 + (x >> 16) % CLUSTERS;
            bp_cluster_reset(c, r.cluster, false);
            // Tags run from 1 to 150, so two appends of the same cluster carry different tags.
            bp_cluster_set_integrity_tag(c, uint32_t(i + 1));
            r.entry = bp_cluster_header_log_make_entry(chl, c);
            if (bp_cluster_header_log_append(chl, nullptr, &r, 1) != nullptr) abort();
            bp_cluster_header_log_free_entry(r.entry);
            // Flushes fall after i = 36, 73, 110 and 147, which leaves the last two appends to the
            // close.
            if (i % 37 == 36 && bp_cluster_header_log_flush(chl, nullptr, true) != nullptr) abort();
        }
        bp_cluster_destroy(c);
        // The close has to come before the files and states are copied, so that both describe the
        // finished log.
        if (bp_cluster_header_log_close(chl, nullptr) != nullptr) abort();
        log_bytes = slurp(dir + "cluster_headers.dat");
        index_bytes = slurp(dir + "cluster_header_index.dat");
        // The order matters: saved[0], saved[1] and saved[2] are put back by position and pair
        // with mode bits 0, 1 and 2.
        for (uint32_t s : {BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                           BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET})
            saved.push_back(bp_states_get(states, s));
    }
    bp_settings_t *settings;
    bp_states_t *states;
    bp_cluster_pool_t *pool = nullptr;
    uint64_t L = 0;
    // The two byte strings are the undamaged files. Inputs change copies of them, never these.
    std::string dir, log_bytes, index_bytes;
    std::vector<int64_t> saved;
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
    // Missing bytes count as zero, so an empty input opens the undamaged files with the saved
    // states.
    const uint8_t mode = size > 0 ? data[0] : 0;
    const uint8_t cut = size > 1 ? data[1] : 0;
    std::string log_bytes = s.log_bytes, index_bytes = s.index_bytes;
    // At most 64 records are used and an incomplete last one is ignored: with 9 input bytes, the
    // record at 2 is applied and bytes 6 to 8 are not.
    for (size_t i = 2; i + 4 <= size && i < 2 + 4 * 64; i += 4) {
        std::string &b = data[i] & 1 ? index_bytes : log_bytes;
        if (b.empty()) continue;
        // The factor stretches a 16-bit offset over a large file, and the modulo keeps it inside.
        // In a file of 10000 bytes the factor is 10000 / 4096 + 1 = 3, so offset 4000 becomes
        // 12000 % 10000 = 2000.
        const size_t at = (size_t(data[i + 1]) | size_t(data[i + 2]) << 8) * (b.size() / 4096 + 1) % b.size();
        b[at] = char(uint8_t(b[at]) ^ data[i + 3]);
    }
    // Whole entries come off the end, 0 to 7 of them: cut 10 removes two, cut 8 none. The minimum
    // keeps the unsigned subtraction from wrapping when the log is shorter than the cut.
    if ((mode & 16) && cut != 0) log_bytes.resize(log_bytes.size() - std::min<size_t>(log_bytes.size(), (cut % 8) * s.L));
    spit(s.dir + "cluster_headers.dat", log_bytes);
    // The index file of the previous input is still there, so it has to be removed or overwritten
    // on every run.
    if (mode & 8) {
        unlink((s.dir + "cluster_header_index.dat").c_str());
    } else {
        spit(s.dir + "cluster_header_index.dat", index_bytes);
    }
    // The states object is shared by all inputs, so all three values are set again each time, and
    // before the open that is given them.
    bp_states_set(s.states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, mode & 1 ? 0 : s.saved[0]);
    bp_states_set(s.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, mode & 2 ? 0 : s.saved[1]);
    bp_states_set(s.states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, mode & 4 ? 0 : s.saved[2]);
    bp_cluster_header_log_t *chl = nullptr;
    ml_error_stack *e =
        bp_cluster_header_log_open(nullptr, s.pool, nullptr, nullptr, s.settings, s.states, nullptr, s.dir.c_str(), &chl);
    // An error is an accepted outcome here; nothing after this point runs without an open log.
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 0;
    }
    for (uint32_t c = 1; c <= CLUSTERS + 2; c++) {
        uint32_t slot = bp_cluster_header_log_find_cluster(chl, c);
        if (slot == BP_CLUSTER_HEADER_LOG_NONE) continue;
        bp_cluster_header_log_positions_t p;
        bp_cluster_header_log_get_positions(chl, &p);
        // A slot the index gives for a cluster must lie inside the log, even when the index came
        // from damaged bytes.
        if (slot >= p.log_count) abort();
    }
    bp_cluster_t *c = bp_cluster_create(3, false, s.settings, s.states);
    bp_cluster_header_log_record_t r;
    // The record's number has to match the cluster object's. Cluster 3 is in the built range, so
    // this append can meet an older entry of the same cluster.
    r.cluster = 3;
    r.entry = bp_cluster_header_log_make_entry(chl, c);
    ml_error_stack_drop(bp_cluster_header_log_append(chl, nullptr, &r, 1));
    bp_cluster_header_log_free_entry(r.entry);
    bp_cluster_destroy(c);
    for (uint32_t n = 1; n <= CLUSTERS; n++) {
        bp_cluster_t *got = nullptr;
        ml_error_stack_drop(bp_cluster_header_log_read_header(chl, nullptr, n, &got));
        // A cluster handed out is returned to the pool it came from, as the pool is shared by all
        // inputs.
        if (got != nullptr) bp_cluster_pool_put(s.pool, got);
    }
    ml_error_stack_drop(bp_cluster_header_log_close(chl, nullptr));
    return 0;
}
