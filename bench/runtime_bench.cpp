// Runtime benchmarks, each beside its baseline measured in the same run:
//   - ml_metrics_record of a known name (1 thread and all cores) against a
//     bare dt_monotonic_ns, and the bank bytes allocated by the recordings;
//   - a log message below every facility level (no counters, no callback)
//     against an empty call;
//   - ml_io_parallel_read of 64 KiB from 4 threads on tmpfs against plain
//     pread of the same blocks.
// (CORVANE_BENCH_DIVISOR=N: 1/N of the calls and reads.)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/containers/file.h"
#include "common/containers/ml_file_parallel.h"
#include "common/containers/ml_io.h"
#include "common/runtime/datetime.h"
#include "common/runtime/iostat.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/usebanks.h"

namespace {

// A machine-readable row beside the table: bench, measure, value, unit,
// ratio, what the ratio is against.
void row(const char *measure, double value, const char *unit, double ratio, const char *against) {
    // The tabs separate the fields because the labels themselves hold spaces and commas, as in
    // "ml_metrics_record, 1 thread(s)"; a new label must not contain a tab.
    printf("ROW\truntime\t%s\t%.2f\t%s\t%.2f\t%s\n", measure, value, unit, ratio, against);
}

// ns per call of fn over iterations on each of threads threads (wall time
// divided by the calls of one thread).
template <typename Fn>
double ns_per_op(unsigned threads, uint64_t iterations, Fn fn) {
    // The two atomics form a starting gate: thread creation stays outside the timed span, and no
    // worker begins before the clock has been read.
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            ready++;
            // Spinning instead of blocking lets the workers start within moments of each other,
            // without a wake-up delay in the measurement.
            while (!go.load()) {
            }
            // The threads share one fn object by reference, so whatever it touches has to tolerate
            // concurrent calls.
            for (uint64_t i = 0; i < iterations; i++) fn();
        });
    }
    while (ready.load() != threads) {
    }
    // The clock is read before go is set; the other way round, early iterations would escape the
    // measurement.
    auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto &th : pool) th.join();
    // The divisor is the calls of one thread, not of the whole pool: 4 threads doing 20000 calls
    // each in 0.1 s give 5000 ns, and perfect scaling keeps the figure of one thread. iterations
    // must not be 0.
    return bench::seconds_since(t0) * 1e9 / static_cast<double>(iterations);
}

// The variadic signature makes the caller pass its arguments much as a log call does, while
// noinline and the memory clobber keep the compiler from removing the call.
__attribute__((noinline)) void empty_call(ml_log *, uint32_t, const char *, ...) {
    asm volatile("" ::: "memory");
}

void metrics(unsigned cores) {
    const uint64_t n = uint64_t(bench::scaled(2000000));
    printf("%-44s %10s %10s %8s\n", "operation", "ns/op", "baseline", "ratio");
    // This has to come before the first reading of mb_bytes_allocated, or the first row would be
    // charged with that one-time allocation.
    ml_metrics_record("bench known name", ml_metrics_now());  // the first one allocates
    for (unsigned threads : {1u, cores}) {
        uint64_t before = mb_bytes_allocated(mb_default_bank());
        double rec = ns_per_op(threads, n, [] { ml_metrics_record("bench known name", ml_metrics_now()); });
        // Read before the baseline runs, so that the difference covers the recordings and not the
        // second set of threads.
        uint64_t after = mb_bytes_allocated(mb_default_bank());
        // A volatile target keeps the compiler from discarding the clock reads whose results
        // nobody uses.
        volatile uint64_t sink = 0;
        double bare = ns_per_op(threads, n, [&] { sink = sink + dt_monotonic_ns(); });
        std::string label = "ml_metrics_record, " + std::to_string(threads) + " thread(s)";
        // The difference of the two unsigned readings is cast to signed, so a bank that shrank by
        // 16 bytes prints -16 and not a huge number.
        printf("%-44s %10.1f %10.1f %8.2f   (target <= 150 ns on one core; bank bytes added: %lld)\n",
               label.c_str(), rec, bare, rec / bare, static_cast<long long>(after - before));
        row(label.c_str(), rec, "ns/op", rec / bare, "dt_monotonic_ns");
    }
}

void log_below_level() {
    ml_log *log = ml_log_create(nullptr, "bench", nullptr);  // every facility at Silence
    const uint64_t n = uint64_t(bench::scaled(20000000));
    double below = ns_per_op(1, n, [&] {
        ml_log_printf(log, ml_log_level::Notice, __FILE__, __func__, __LINE__, "value %d", 42);
    });
    // The same arguments go to both calls, which leaves the level check as the main difference
    // between the two figures.
    double base = ns_per_op(1, n, [&] { empty_call(log, ml_log_level::Notice, "value %d", 42); });
    printf("%-44s %10.1f %10.1f %8.2f   (target < 20 ns)\n", "log message below every level", below,
           base, below / base);
    row("log message below every level", below, "ns/op", below / base, "empty call");
    ml_log_destroy(log);
}

void parallel_read() {
    // Falls back to /tmp when /dev/shm is not writable; the directory is printed with the result
    // because /tmp may lie on a disk.
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // The process id in the name keeps simultaneous runs from truncating each other's file.
    std::string path = std::string(dir) + "/runtime_bench_" + std::to_string(getpid());
    const size_t block = 65536, blocks = 256;
    {
        std::vector<char> data(block * blocks, 'd');
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A short write counts as a failure too: the readers below abort on a block that is not
        // full, so the file must hold all 256 x 64 KiB = 16 MiB.
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            printf("parallel read: cannot write %s\n", path.c_str());
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
    }
    ml_file_parallel *p = nullptr;
    io_stat stats;
    iostat_init(&stats);
    ml_error_stack *e = ml_io_parallel_open(&stats, nullptr, nullptr, path.c_str(),
                                            FILE_RDONLY | FILE_BINARY, &p);
    // A non-null stack means the open failed, and the caller owns it and has to destroy it.
    if (e != nullptr) {
        printf("parallel read: open failed\n");
        ml_error_stack_destroy(e);
        return;
    }
    int fd = ::open(path.c_str(), O_RDONLY);
    const unsigned threads = 4;
    const uint64_t reads = uint64_t(bench::scaled(20000));
    // Both sides go through this one lambda, so the block choice, buffer and thread count are
    // identical and only the read call differs.
    auto run = [&](bool plain) {
        std::atomic<uint64_t> next{0};
        return ns_per_op(threads, reads, [&] {
            // ns_per_op starts new threads for each measurement, so each thread allocates its
            // buffer once, in its first read, and then reuses it.
            thread_local std::vector<char> buffer(block);
            // The shared counter hands successive blocks to whichever thread asks next and wraps
            // at the end of the file: read 255 takes the last block, read 256 takes block 0 again.
            uint64_t i = next++ % blocks;
            if (plain) {
                if (pread(fd, buffer.data(), block, static_cast<off_t>(i * block)) !=
                    static_cast<ssize_t>(block))
                    abort();
            } else {
                int64_t count = 0;
                ml_error_stack *err = ml_io_parallel_read(&stats, nullptr, nullptr, p, buffer.data(),
                                                          i * block, block, &count);
                // A failed or short read would inflate the throughput, so it ends the program
                // instead of being counted.
                if (err != nullptr || count != static_cast<int64_t>(block)) abort();
            }
        });
    };
    run(true);  // warm the page cache
    double plain = run(true);
    double ours = run(false);
    // Bytes per nanosecond equal GB/s. The time is per call of one thread while 4 run at once,
    // hence the factor: 4 x 65536 bytes in 26214.4 ns are 10 GB/s.
    double plain_gbs = threads * block / plain, ours_gbs = threads * block / ours;
    printf("%-44s %10.2f %10.2f %8.2f   (GB/s on %s; target ratio >= 0.80)\n",
           "ml_io_parallel_read 64 KiB, 4 threads", ours_gbs, plain_gbs, ours_gbs / plain_gbs, dir);
    row("ml_io_parallel_read 64 KiB, 4 threads", ours_gbs, "GB/s", ours_gbs / plain_gbs, "pread");
    ::close(fd);
    if (ml_error_stack *c = ml_io_parallel_close(nullptr, nullptr, p)) ml_error_stack_destroy(c);
    iostat_fini(&stats);
    unlink(path.c_str());
}

}  // namespace

int main() {
    // The packages are brought up in this order and taken down in exactly the reverse order at the
    // end; a new one needs its place in both lists.
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    ml_error_stack_package_init();
    ml_metrics_initialise();
    file_package_initialise();
    ml_mutex_package_init();
    unsigned cores = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown, and 0 threads
    // would measure nothing.
    if (cores == 0) cores = 1;
    metrics(cores);
    log_below_level();
    parallel_read();
    ml_mutex_package_fini();
    file_package_finalise();
    ml_metrics_finalise();
    ml_error_stack_package_fini();
    usebanks_finalise();
    return 0;
}
