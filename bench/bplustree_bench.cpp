// B+ tree benchmark: 8 KiB nodes, 32-byte keys, 104 bytes of user data.
// Random lookups from cache beside std::map lookups of the same keys;
// batched-mode inserts from cache (the flushes and the closing write
// timed) beside the lookups; immediate-mode inserts beside plain
// pwrite + fdatasync of one block on the same file system, with the
// fdatasyncs per insert counted. All figures of one run. A batched write is
// bounded by the journal a reopen accepts (100 MiB): a million random
// inserts into 8 KiB nodes write about every 17,000 inserts, so the batched
// figure is also given for a fifth of the elements.
//   bplustree_bench [DIRECTORY, default /var/tmp] [ELEMENTS, default 1000000]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/disk/bplustree.h"
#include "common/disk/ml_array_file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "bench/bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bench::ok;

constexpr uint32_t S = 8192, K = 32, U = 104;
using Key = std::array<uint8_t, K>;

std::vector<Key> make_keys(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Key> keys(n);
    for (Key &k : keys)
        for (size_t i = 0; i < K; i += 8) {
            uint64_t v = rng();
            memcpy(k.data() + i, &v, 8);
        }
    return keys;
}

std::atomic<uint64_t> g_syncs{0};
int count_syncs(const char *op, const char *) {
    if (strcmp(op, "sync") == 0) g_syncs++;
    return 0;
}

bplustree_t *fresh(const std::string &path, uint32_t leaf_cache, uint32_t internal_cache) {
    ml_error_stack_drop(bplustree_delete_files(path.c_str()));
    uint64_t used = 0;
    ok(bplustree_create(nullptr, nullptr, path.c_str(), S, K, U, nullptr, nullptr, &used));
    bplustree_t *t = nullptr;
    ok(bplustree_open(&t, nullptr, nullptr, path.c_str(), K, leaf_cache, internal_cache, "bench",
                      nullptr));
    return t;
}

void row(const char *measure, double value, const char *unit, double ratio, const char *against) {
    printf("ROW\tbplustree\t%s\t%.0f\t%s\t%.2f\t%s\n", measure, value, unit, ratio, against);
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    size_t n = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000;
    std::string path = dir + "/bplustree_bench";
    std::vector<Key> keys = make_keys(n, 1);
    std::vector<uint8_t> user(U, 0x42);

    // Batched inserts from cache: the whole tree fits the caches.
    uint32_t leaves = static_cast<uint32_t>(n / 20 + 64);
    bplustree_t *t = fresh(path, leaves, leaves / 16 + 64);
    bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_BATCHED);
    auto t0 = clock_type::now();
    for (size_t i = 0; i < n; i++) {
        uint32_t serial = 0;
        ok(bplustree_insert(t, keys[i].data(), K, user.data(), U, i, nullptr, &serial));
    }
    ok(bplustree_flush(t, nullptr, nullptr));
    double insert_s = bench::seconds_since(t0);

    // Random lookups from cache, and the same lookups in a std::map.
    std::mt19937_64 rng(7);
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(rng() % n);
    uint64_t sum = 0;
    t0 = clock_type::now();
    for (size_t i = 0; i < n; i++) {
        uint64_t value = 0;
        bool found = false;
        ok(bplustree_lookup_value(t, keys[order[i]].data(), K, nullptr, &value, &found));
        if (!found) {
            fprintf(stderr, "key %zu not found\n", i);
            return 1;
        }
        sum += value;
    }
    double lookup_s = bench::seconds_since(t0);
    bplustree_statistics_t st;
    bplustree_get_statistics(t, &st);
    std::map<Key, uint64_t> m;
    for (size_t i = 0; i < n; i++) m.emplace(keys[i], i);
    t0 = clock_type::now();
    uint64_t msum = 0;
    for (size_t i = 0; i < n; i++) msum += m.find(keys[order[i]])->second;
    double map_s = bench::seconds_since(t0);
    if (msum != sum) {
        fprintf(stderr, "lookups disagree\n");
        return 1;
    }
    t0 = clock_type::now();
    ok(bplustree_close(t, nullptr, nullptr));
    double close_s = bench::seconds_since(t0);
    insert_s += close_s;
    // The tree reopens whole.
    ok(bplustree_open(&t, nullptr, nullptr, path.c_str(), K, 64, 64, "bench", nullptr));
    uint64_t count = 0;
    ok(bplustree_count_elements(t, nullptr, &count));
    ok(bplustree_close(t, nullptr, nullptr));
    if (count != n) {
        fprintf(stderr, "reopened tree holds %lu elements, not %zu\n", (unsigned long)count, n);
        return 1;
    }

    // Batched inserts into a tree whose modified nodes fit one journal
    // (a write of 8 KiB nodes is bounded to about 12,700 by the 100 MiB
    // journal a reopen accepts; a million random inserts modify twice that).
    size_t small = n / 5;
    t = fresh(path, leaves, leaves / 16 + 64);
    bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_BATCHED);
    t0 = clock_type::now();
    for (size_t i = 0; i < small; i++) {
        uint32_t serial = 0;
        ok(bplustree_insert(t, keys[i].data(), K, user.data(), U, i, nullptr, &serial));
    }
    ok(bplustree_close(t, nullptr, nullptr));
    double small_s = bench::seconds_since(t0);

    // Immediate-mode inserts beside pwrite + fdatasync of one node.
    int m_inserts = 300;
    t = fresh(path, 64, 64);
    std::vector<Key> few = make_keys(m_inserts, 2);
    ml_array_file_set_fault(count_syncs);
    t0 = clock_type::now();
    for (int i = 0; i < m_inserts; i++) {
        uint32_t serial = 0;
        ok(bplustree_insert(t, few[i].data(), K, user.data(), U, i, nullptr, &serial));
    }
    double imm_s = bench::seconds_since(t0);
    ml_array_file_set_fault(nullptr);
    ok(bplustree_close(t, nullptr, nullptr));
    ml_error_stack_drop(bplustree_delete_files(path.c_str()));
    std::string plain = dir + "/bplustree_bench_plain.dat";
    int fd = open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(S, 'b');
    t0 = clock_type::now();
    for (int i = 0; i < m_inserts; i++) {
        if (pwrite(fd, block.data(), S, static_cast<off_t>(i % 64) * S) < 0) return 1;
        fdatasync(fd);
    }
    double sync_s = bench::seconds_since(t0);
    close(fd);
    unlink(plain.c_str());

    double lookups = n / lookup_s, map_lookups = n / map_s, inserts = n / insert_s;
    double imm = m_inserts / imm_s, syncs = m_inserts / sync_s;
    double per_insert = double(g_syncs.load()) / m_inserts;
    printf("B+ tree, %zu elements, %u-byte nodes, %u-byte keys, %u bytes of user data, depth %u\n",
           n, S, K, U, st.depth);
    printf("%-44s %14s %14s %8s\n", "case", "value", "baseline", "ratio");
    printf("%-44s %14.0f %14.0f %8.2f\n", "random lookups from cache /s (vs std::map)", lookups,
           map_lookups, lookups / map_lookups);
    printf("%-44s %14.0f %14.0f %8.2f\n", "batched inserts /s, flushes timed (vs lookups)", inserts,
           lookups, inserts / lookups);
    double small_inserts = small / small_s;
    printf("%-44s %14.0f %14.0f %8.2f\n", "  the same, first fifth of the elements", small_inserts,
           lookups, small_inserts / lookups);
    printf("%-44s %14.0f %14.0f %8.2f\n", "immediate inserts /s (vs fdatasync /s)", imm, syncs,
           imm / syncs);
    printf("%-44s %14.2f\n", "fdatasyncs per immediate insert", per_insert);
    printf("%-44s %14lu %14lu\n", "leaf cache hits, misses during lookups",
           (unsigned long)st.leaf_hits, (unsigned long)st.leaf_misses);
    row("lookups from cache", lookups, "1/s", lookups / map_lookups, "std::map lookups");
    row("batched inserts", inserts, "1/s", inserts / lookups, "tree lookups");
    row("batched inserts, n/5 elements", small_inserts, "1/s", small_inserts / lookups,
        "tree lookups");
    row("immediate inserts", imm, "1/s", imm / syncs, "pwrite+fdatasync");
    return 0;
}
