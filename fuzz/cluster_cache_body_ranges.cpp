// Blocklet requests served by the cluster cache from a cluster whose body is
// not in memory: the requests' byte ranges are merged within
// RetrieveMaxGapSize, read from the body file in aligned runs through the
// cluster queue and cut into blocklets. The cluster's rows and its body
// file come from the input, so rows may overlap, pass the body's end or
// claim compression the bytes do not have. Every call must answer success
// or an error (code 6 for damage, 5 for an algorithm the library cannot
// decompress, 8 for a slot the cluster lacks), never assert or read out of
// bounds.
// Input: byte 0 the decompress set, byte 1 the row count (mod 32), byte 2
// the request count (mod 48); then 4 bytes per row (u16 data length, u8
// extra serialised bytes, u8 flag bits: 1 compressed, 2 corrupt, 4 sound:
// a proper element whose hash matches its data), one byte per request (its
// slot, mod row count + 1); the rest is the body, repeated to cover the
// rows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_cache_body.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/array.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/transforms/signature.h"
#include "fuzz/cluster_fuzz.h"
#include "fuzz/fuzz_files.h"

namespace {

constexpr uint32_t CLUSTER = 1;
std::string g_dir;

void quiet(void *, uint32_t, const char *, const char *, const char *, const char *, int, const char *) {}

struct Setup {
    Setup() {
        cluster_fuzz::pool(0);
        ml_thread_package_init();
        log = ml_log_create(nullptr, "fuzz", nullptr);
        ml_log_set_callback(log, quiet, nullptr);
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 7);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 262144);
        bp_settings_set_integer(settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 8192);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE, 512);
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 4096);
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE, 0);
        states = bp_states_create();
        statistics = bp_statistics_create();
        g_dir = fuzz_files::own_dir("cluster_cache_body_fuzz.", true) + "/";
        const char *dir = g_dir.c_str();
        if (bp_cluster_header_index_create(statistics, log, dir) != nullptr) abort();
        if (bp_cluster_header_log_create(statistics, settings, states, log, dir) != nullptr) abort();
        if (bp_cluster_table_create(statistics, log, dir) != nullptr) abort();
        if (bp_cluster_body_tree_create_directory(statistics, log, dir) != nullptr) abort();
        if (bp_cluster_cache_create(&cache, log, statistics, states, dir, settings, nullptr, nullptr, nullptr, true) !=
            nullptr)
            abort();
        signature = sg_create(bp_settings_get_signature_id(settings));
        tree = bp_cluster_cache_get_body_tree(cache);
        if (tree == nullptr || bp_cluster_body_tree_make_directories(tree, log, CLUSTER) != nullptr) abort();
    }
    ml_log *log = nullptr;
    bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_body_tree_t *tree = nullptr;
    signature_t *signature = nullptr;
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
    if (size < 3) return 0;
    const uint64_t set = data[0];
    const uint32_t rows = data[1] % 32, count = data[2] % 48;
    const size_t head = 3 + 4 * size_t(rows) + count;
    if (size < head) return 0;
    const uint8_t *rest = data + head;
    const size_t rest_size = size - head;

    // The cluster as the table describes it, its body written to its file.
    // A first pass on a scratch cluster learns where each accepted row
    // lies, so that sound rows (flag 4) can get a proper element (length
    // prefix, then data) and the hash of their data.
    struct Row {
        uint32_t length, serialised, flags;
        bool sound, corrupt;
        int64_t offset = -1;
    };
    std::vector<Row> table(rows);
    bp_cluster_t *c = bp_cluster_create(CLUSTER, true, s.settings, s.states);
    uint8_t hash[64] = {};
    for (uint32_t i = 0; i < rows; i++) {
        const uint8_t *r = data + 3 + 4 * i;
        Row &w = table[i];
        w.length = (uint32_t(r[0]) | uint32_t(r[1]) << 8) % 32769;
        w.sound = (r[3] & 4) != 0;
        const bool compressed = !w.sound && (r[3] & 1);
        w.serialised = compressed ? r[2] : w.length + 4 + (w.sound ? 0 : r[2] & 3);
        w.flags = compressed ? uint32_t(BP_CLUSTER_BLOCKLET_COMPRESSED) : 0u;
        w.corrupt = (r[3] & 2) != 0;
        memcpy(hash, &i, 4);
        hash[4] = r[3];
        const uint64_t at = bp_cluster_get_used_length(c);
        if (bp_cluster_core_add(c, w.length, w.length, w.serialised, hash, w.flags, 1)) w.offset = int64_t(at);
    }
    std::vector<uint8_t> image(bp_cluster_get_used_length(c));
    for (size_t i = 0; i < image.size(); i++) image[i] = rest_size ? rest[i % rest_size] : 0;
    bp_cluster_destroy(c);
    c = bp_cluster_create(CLUSTER, true, s.settings, s.states);
    std::vector<uint32_t> corrupt;
    for (uint32_t i = 0; i < rows; i++) {
        const Row &w = table[i];
        if (w.offset < 0) continue;
        memset(hash, 0, sizeof hash);
        memcpy(hash, &i, 4);
        hash[4] = data[3 + 4 * i + 3];
        if (w.sound) {
            memcpy(image.data() + w.offset, &w.length, 4);
            sg_digest(s.signature, image.data() + w.offset + 4, w.length, hash);
        }
        // Two sound rows of equal data share a key: the second is left out.
        if (!bp_cluster_core_add(c, w.length, w.length, w.serialised, hash, w.flags, 1)) continue;
        if (w.corrupt) corrupt.push_back(bp_cluster_get_blocklet_count(c) - 1);
    }
    bp_cluster_body_t *body = bp_cluster_get_body(c);
    bp_cluster_body_resize(body, bp_cluster_get_used_length(c));
    for (uint32_t slot : corrupt) bp_cluster_set_blocklet_flags(c, slot, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    // Rows left out of the second pass make the body shorter than the image.
    const uint64_t filled = std::min<uint64_t>(image.size(), bp_cluster_body_get_length(body));
    if (filled != 0) memcpy(bp_cluster_body_get_data(body), image.data(), filled);
    bp_cluster_round_body(c);
    body = bp_cluster_get_body(c);
    int64_t pending = 0;
    if (ml_error_stack *e = bp_cluster_body_tree_write(s.tree, s.log, CLUSTER, body, false, &pending)) {
        ml_error_stack_destroy(e);
        abort();
    }
    bp_cluster_body_destroy(bp_cluster_detach_body(c));

    // The requests, in input order (repeats and any order allowed).
    std::vector<uint8_t> buffer(32772 + 64);
    array *requests = array_create(sizeof(bp_cluster_data_request_t));
    const uint32_t slots = bp_cluster_get_blocklet_count(c);
    for (uint32_t i = 0; i < count; i++) {
        bp_cluster_data_request_t q{buffer.data(), buffer.size(), uint32_t(data[3 + 4 * rows + i] % (slots + 1)), 0,
                                    0, 0};
        array_append(requests, &q);
    }
    ml_error_stack *e = bp_cluster_cache_get_blocklets_data(s.cache, s.log, nullptr, c, set, requests);
    if (e != nullptr) {
        const int32_t code = ml_error_stack_code(e);
        if (code != 5 && code != 6 && code != 8) abort();
        ml_error_stack_destroy(e);
    }
    array_destroy(requests);
    bp_cluster_destroy(c);
    return 0;
}
