// Hash-table insert and lookup beside std::unordered_map in the same run:
// 8-byte keys and values (the engine's common shape), linear probing, the
// table grown from a small maximum as callers do.
#include <stdint.h>

#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/containers/hash_table.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

// The fixed seed gives the same keys in the same order for a given n, so both containers work on
// identical input and runs can be compared.
std::vector<uint64_t> make_keys(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> keys(n);
    for (auto &k : keys) k = rng();
    return keys;
}

// Creating, growing and destroying the table all fall inside the timed loop, so the rate is the
// cost of a whole build, not of a put into a table already grown.
void BM_HashTableInsert(benchmark::State &state) {
    std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        hash_table *t = hash_table_create(HASH_TABLE_LINEAR, 32, 8, 8);
        for (uint64_t k : keys) hash_table_put(t, &k, &k);
        benchmark::DoNotOptimize(t);
        hash_table_destroy(t);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void BM_UnorderedMapInsert(benchmark::State &state) {
    std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Constructed and destroyed within each iteration, to match what the hash table's loop is
        // charged for.
        std::unordered_map<uint64_t, uint64_t> m;
        for (uint64_t k : keys) m[k] = k;
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

// Lookups: half present, half absent.
void BM_HashTableFind(benchmark::State &state) {
    // Twice the argument: for 1000, 2000 keys are made, the 1000 at even indices are stored, and
    // each iteration looks up all 2000.
    std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)) * 2);
    hash_table *t = hash_table_create(HASH_TABLE_LINEAR, 32, 8, 8);
    for (size_t i = 0; i < keys.size(); i += 2) hash_table_put(t, &keys[i], &keys[i]);
    for (auto _ : state) {
        uint64_t found = 0;
        for (uint64_t k : keys) found += hash_table_find(t, &k) != nullptr;
        // Using the count keeps the compiler from dropping the lookups.
        benchmark::DoNotOptimize(found);
    }
    // Hits and misses both count as items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
    hash_table_destroy(t);
}

void BM_UnorderedMapFind(benchmark::State &state) {
    std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)) * 2);
    std::unordered_map<uint64_t, uint64_t> m;
    for (size_t i = 0; i < keys.size(); i += 2) m[keys[i]] = keys[i];
    for (auto _ : state) {
        uint64_t found = 0;
        // find, not operator[], which would insert the absent keys and turn later misses into
        // hits.
        for (uint64_t k : keys) found += m.find(k) != m.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

}  // namespace

BENCHMARK(BM_HashTableInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HashTableFind)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapFind)->Arg(1000)->Arg(100000);

int main(int argc, char **argv) {
    // Must precede the first table a benchmark creates; the matching finalise comes after the last
    // one is destroyed.
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    usebanks_finalise();
    return 0;
}
