// Memory-bank allocate/free of typical sizes beside plain malloc/free in the
// same run: the bank should cost little more than the heap it sits on.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

// Times batches of equal-sized blocks from the memory bank and from malloc with loops of the same
// shape, so their rates can be compared directly. A third loop times one no-heap bank block at a
// time. The banks are initialised before the benchmarks run and finalised after them.
constexpr int kBatch = 64;

void BM_BankAllocateFree(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    void *blocks[kBatch];
    for (auto _ : state) {
        for (void *&b : blocks) {
            b = mb_allocate(size);
            benchmark::DoNotOptimize(b);
        }
        for (void *b : blocks) mb_free(b);
    }
    // Counts blocks, not batches: 10 iterations report 640 items.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocFree(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    void *blocks[kBatch];
    for (auto _ : state) {
        for (void *&b : blocks) {
            b = malloc(size);
            // Makes the pointer count as used; otherwise the compiler may drop the malloc and free
            // pair.
            benchmark::DoNotOptimize(b);
        }
        for (void *b : blocks) free(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BankNoHeapLarge(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *b = mb_allocate_no_heap(size);
        benchmark::DoNotOptimize(b);
        mb_free(b);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BankAllocateFree)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(65536);
// 1 << 20 is 1048576 bytes, or 1 MiB per block.
BENCHMARK(BM_BankNoHeapLarge)->Arg(1 << 20);

int main(int argc, char **argv) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    usebanks_finalise();
    return 0;
}
