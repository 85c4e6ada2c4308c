// Fuzz harness: an index opened over a fuzzed index_tree.dat and
// index_cache.dat beside a small real index_data (cut or extended by the
// input), in the cache mode the input picks; every key of the real index is
// then looked up, one is added and the index is flushed and closed. Open
// either fails with an error or gives an index whose tree passes its full
// check; nothing asserts, crashes or allocates from an unchecked count.
//
// Input: byte 0 the mode (mod 5), byte 1 the index_data length change
// (below 128: cut to that many 512-byte units of the first 16; else extend
// by (b - 128) units), u16 the tree length T, T tree bytes, then the
// index_cache.dat bytes.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/bp_index_fuzz.h"
#include "fuzz/fuzz_files.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kKeys = 60;

std::string g_dir;
std::string g_data;  // bytes of the real index_data of 4 cycles
std::vector<uint64_t> g_keys;

ml_error_stack *any(void *, ml_log *, void *, uint32_t, bool *matched) {
    *matched = true;
    return nullptr;
}

void write_file(const std::string &path, const uint8_t *p, size_t n) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(p), std::streamsize(n));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    bp_settings_t *s = bp_index_fuzz::settings();
    bp_settings_set_integer(s, BP_SETTINGS_INDEX_FILE_COUNT, 1);
    bp_settings_set_integer(s, BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
    bp_settings_set_integer(s, BP_SETTINGS_INDEX_DISK_CACHE, 1);
    // The index keeps the size it is created with (no grow at open).
    bp_settings_set_integer(s, BP_SETTINGS_INDEX_MIN_SIZE, 0);
    g_dir = fuzz_files::own_dir("bp_index_open_") + "/";
    // The real index: 4 cycles holding kKeys entries, saved and closed.
    bp_index *x = nullptr;
    bool created = false;
    if (bp_index_create(&x, nullptr, nullptr, g_dir, s, 2) != nullptr ||
        bp_index_open(x, nullptr, 4 * bp_cycle_size(s), &created) != nullptr)
        abort();
    uint64_t k = 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < kKeys; i++) {
        k = k * 6364136223846793005ull + 1442695040888963407ull;
        g_keys.push_back(k);
        uint8_t hash[16] = {};
        bp_le_put64(hash, k);
        bp_cycle_lock lock;
        bp_index_lock_blocklet(x, nullptr, &lock, hash);
        ml_error_stack_drop(bp_index_add_entry(x, nullptr, &lock, i + 1, hash));
        bp_index_unlock(x, nullptr, &lock);
    }
    if (bp_index_close(x, nullptr) != nullptr) abort();
    std::ifstream in(g_dir + "index_data.dat", std::ios::binary);
    g_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (g_data.size() != 4 * bp_cycle_size(s)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_settings_t *s = bp_index_fuzz::settings();
    if (size < 4 || size > (1 << 18)) return 0;
    uint32_t mode = data[0] % 5;
    uint32_t change = data[1];
    uint32_t tree_length = uint32_t(data[2]) | uint32_t(data[3]) << 8;
    if (tree_length > size - 4) tree_length = uint32_t(size - 4);
    const uint8_t *tree = data + 4;
    const uint8_t *cache = tree + tree_length;
    size_t cache_length = size - 4 - tree_length;

    fs::remove_all(g_dir);
    fs::create_directories(g_dir);
    std::string d = g_data;
    if (change < 128) d.resize(std::min<size_t>(d.size(), size_t{change % 17} * 512 * 2));
    else d.append(size_t{change - 128u} * 512, '\0');
    write_file(g_dir + "index_data.dat", reinterpret_cast<const uint8_t *>(d.data()), d.size());
    if (tree_length > 0) write_file(g_dir + "index_tree.dat", tree, tree_length);
    if (cache_length > 0) write_file(g_dir + "index_cache.dat", cache, cache_length);

    bp_index *x = nullptr;
    bool created = false;
    if (bp_index_create(&x, nullptr, nullptr, g_dir, s, mode) != nullptr) abort();
    ml_error_stack *e = bp_index_open(x, nullptr, bp_cycle_size(s), &created);
    if (e == nullptr) {
        bp_index_tree_check(bp_index_get_tree(x), ML_CHECK_THOROUGH);
        for (uint32_t i = 0; i < kKeys; i++) {
            uint8_t hash[16] = {};
            bp_le_put64(hash, g_keys[i]);
            bp_cycle_lock lock;
            bp_index_lock_blocklet(x, nullptr, &lock, hash);
            bool found = false;
            uint32_t cluster = 0;
            ml_error_stack_drop(bp_index_lookup(x, nullptr, &lock, nullptr, hash, any, nullptr, &found, &cluster));
            if (found && cluster == 0) abort();
            if (i == 0) ml_error_stack_drop(bp_index_add_entry(x, nullptr, &lock, 7, hash));
            if (i == 1) ml_error_stack_drop(bp_index_delete_entry(x, nullptr, &lock, g_keys[i], 2));
            bp_index_unlock(x, nullptr, &lock);
        }
        ml_error_stack_drop(bp_index_flush(x, nullptr));
    }
    ml_error_stack_drop(e);
    ml_error_stack_drop(bp_index_close(x, nullptr));
    return 0;
}
