// Disk heap benchmark: stores and gets of 136-byte, 16 KiB and 1 MiB items,
// synced stores, repair scans on 1, 2 and 4 threads, and bytes written per
// 136-byte store with and without the short free-list writes; each beside a
// baseline of plain positioned I/O on the same file system in the same run.
//   disk_heap_bench [directory, default /var/tmp]   (CORVANE_BENCH_DIVISOR=N: 1/N of the counts)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/disk/ml_disk_heap.h"
#include "common/disk/ml_disk_heap_repair.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "bench/bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bench::ok;

// Deletes what an earlier run or case left at path, then creates the heap file and opens it, so
// each case starts from an empty heap. The caller hands the result to done().
ml_disk_heap *fresh(const std::string &path) {
    unlink(path.c_str());
    uint64_t size = 0;
    ok(ml_disk_heap_create(path.c_str(), nullptr, 1024, 10240, 100, nullptr, &size));
    ml_disk_heap *h = ml_disk_heap_new("bench", 1024, 0, 0, nullptr, path.c_str());
    ok(ml_disk_heap_change_state(h, nullptr));
    return h;
}

void done(ml_disk_heap *h) {
    ok(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

// Plain sequential pwrite (and optional fdatasync each) of n records.
double baseline_write(const std::string &path, uint64_t length, int n, bool sync) {
    // O_TRUNC empties the file, so one case's records never remain behind a shorter case's and
    // baseline_read sees just the last set written.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::string d(length, 'b');
    auto t = clock_type::now();
    for (int i = 0; i < n; i++) {
        // The product is taken in 64 bits because length is uint64_t; record 199 of 1 MiB goes to
        // offset 208666624.
        if (pwrite(fd, d.data(), length, static_cast<off_t>(i * length)) < 0) exit(1);
        if (sync) fdatasync(fd);
    }
    double s = bench::seconds_since(t);
    close(fd);
    return s;
}

double baseline_read(const std::string &path, uint64_t chunk) {
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> b(chunk);
    auto t = clock_type::now();
    // The offset moves on by what pread returned, so a short read leaves no gap; a return of 0 at
    // the end of the file stops the loop.
    off_t at = 0;
    ssize_t r;
    while ((r = pread(fd, b.data(), chunk, at)) > 0) at += r;
    double s = bench::seconds_since(t);
    close(fd);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    // Both names are fixed, so runs at the same time need directories of their own.
    std::string path = dir + "/disk_heap_bench.dat", plain = dir + "/disk_heap_bench_plain.dat";
    printf("%-34s %12s %12s %8s\n", "case", "heap", "baseline", "ratio");
    struct {
        uint64_t length;
        int n;
    } sizes[] = {{136, bench::scaled(20000)}, {16384, bench::scaled(4000)}, {1 << 20, bench::scaled(200)}};
    for (auto &c : sizes) {
        ml_disk_heap *h = fresh(path);
        std::string d(c.length, 'a');
        // Keeps the address each store gave, since the get loop can find the items only through
        // them.
        std::vector<uint64_t> addrs(c.n);
        auto t = clock_type::now();
        for (int i = 0; i < c.n; i++)
            ok(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &addrs[i]));
        double store = bench::seconds_since(t);
        t = clock_type::now();
        for (int i = 0; i < c.n; i++) {
            uint8_t *p = nullptr;
            uint64_t n = 0;
            ok(ml_disk_heap_get(h, nullptr, addrs[i], &p, &n));
            // The get hands over an array that the caller must free. Freeing it here keeps at most
            // one item in memory and counts as part of the get time.
            delete[] p;
        }
        double get = bench::seconds_since(t);
        done(h);
        // Writes the same number of records of the same length as the heap did. It must come
        // before baseline_read, which reads this file back.
        double bw = baseline_write(plain, c.length, c.n, false);
        double br = baseline_read(plain, c.length);
        double mb = double(c.length) * c.n / 1e6;
        // The amount cancels out of the ratio, so it is baseline time over heap time: 2 s for the
        // heap against 1 s for plain writes gives 0.50.
        printf("store %-8lu MB/s %19.1f %12.1f %8.2f\n", static_cast<unsigned long>(c.length),
               mb / store, mb / bw, bw / store);
        printf("get   %-8lu MB/s %19.1f %12.1f %8.2f\n", static_cast<unsigned long>(c.length),
               mb / get, mb / br, br / get);
    }
    {
        ml_disk_heap *h = fresh(path);
        std::string d(136, 'c');
        const int n = bench::scaled(300);
        auto t = clock_type::now();
        for (int i = 0; i < n; i++) {
            uint64_t a = 0;
            ok(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a));
            // Flushed after each store, to match the fdatasync after each record in the baseline
            // below.
            ok(ml_disk_heap_flush(h, nullptr, false));
        }
        double s = bench::seconds_since(t);
        done(h);
        double b = baseline_write(plain, 136, n, true);
        printf("%-34s %12.0f %12.0f %8.2f\n", "synced 136-byte stores /s (1 sync)", n / s, n / b,
               b / s);
    }
    {
        ml_disk_heap *h = fresh(path);
        std::string d(136, 'd');
        const int n = bench::scaled(2000);
        for (int pass = 0; pass < 2; pass++) {
            // The counter keeps running over both passes, so each pass takes the difference from
            // its own start. The division drops the fraction: 545000 bytes over 2000 stores print
            // as 272.
            uint64_t before = h->statistics->counters[ML_DH_WRITE_BYTES].load();
            for (int i = 0; i < n; i++) {
                // Cleared inside the loop so that each store of the second pass starts with the
                // flag false, whatever the store before left in it.
                if (pass == 1) h->current_free_list->written_whole = false;
                uint64_t a = 0;
                ok(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a));
            }
            uint64_t per = (h->statistics->counters[ML_DH_WRITE_BYTES].load() - before) / n;
            printf("bytes written per 136-byte store, %s: %lu\n",
                   pass == 0 ? "short free-list writes" : "whole free-list writes",
                   static_cast<unsigned long>(per));
        }
        done(h);
    }
    {
        ml_disk_heap *h = fresh(path);
        std::string d(16384, 'e');
        // This count does not go through bench::scaled, so the scan has the same 131072000 bytes
        // of items to cover under any divisor.
        for (int i = 0; i < 8000; i++) {
            uint64_t a = 0;
            ok(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a));
        }
        // The filling heap is closed first, because the plain read and the repair heaps below open
        // the same file.
        done(h);
        double base = baseline_read(path, 1024 * 64);
        for (int threads : {1, 2, 4}) {
            // Opened directly rather than through fresh(), which would delete the filled file.
            // Each thread count gets its own heap and repair object, so no scan continues from the
            // one before.
            ml_disk_heap *r_heap = ml_disk_heap_new("bench", 1024, 0, 0, nullptr, path.c_str());
            ok(ml_disk_heap_change_state(r_heap, nullptr));
            ml_disk_heap_repair *r =
                ml_disk_heap_repair_create(r_heap, nullptr, nullptr, nullptr, nullptr);
            // Runs before the clock starts, so the time printed is that of the scan alone.
            ok(ml_disk_heap_repair_rebuild(r, false, nullptr));
            auto t = clock_type::now();
            std::vector<std::thread> pool;
            for (int i = 0; i < threads; i++)
                pool.emplace_back([r] {
                    bool busy = false;
                    // A thread leaves only when the scan returns true with busy false. While busy
                    // is set it yields and asks again, so it does not quit while the scan still
                    // reports work in progress.
                    while (!ml_disk_heap_repair_scan(r, 64, nullptr, &busy) || busy)
                        if (busy) std::this_thread::yield();
                });
            // All threads share r, so they must be joined before the repair is finished and
            // destroyed. The repair object goes before r_heap, on which it was created.
            for (auto &th : pool) th.join();
            double s = bench::seconds_since(t);
            ok(ml_disk_heap_repair_finish(r, nullptr));
            ml_disk_heap_repair_destroy(r);
            done(r_heap);
            // The single plain read of the whole file, in 64 KiB pieces, is the base for all three
            // thread counts; a ratio above 1 means the scan took less time than that read.
            printf("repair scan, %d thread(s), s %15.3f %12.3f %8.2f\n", threads, s, base, base / s);
        }
    }
    unlink(path.c_str());
    unlink(plain.c_str());
    return 0;
}
