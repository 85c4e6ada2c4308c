// Strand system benchmark: strand creates (index in batched mode), read all
// and read at of 136-byte, 16 KiB and 1 MiB records beside the disk heap's
// store array and get of the same records in the same run; synced creates
// beside plain fdatasync'd writes, with the heap syncs per create counted.
//   strand_bench [directory, default /var/tmp]   (CORVANE_BENCH_DIVISOR=N: 1/N of the counts)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_heap.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "bench/bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bench::ok;

// Bytes in a strand key. fresh passes it to both create and open, and key_of sizes its keys by it,
// so the three stay in step.
constexpr uint32_t KW = 32;
// Bytes of user data per strand: the length given when the system is created and the size of the
// buffer passed to each strand create.
constexpr uint32_t UL = 104;

// Both counters grow just while main has the hooks installed, around the synced creates. They are
// not reset, so a second measured case would need to clear them first.
std::atomic<uint64_t> heap_syncs{0};
std::atomic<uint64_t> index_syncs{0};
void count_io(char kind) {
    if (kind == 's') heap_syncs++;
}
// Counts operations whose name starts with 's' and returns 0 for each one, so the hook does
// nothing but observe.
int count_index_io(const char *operation, const char *) {
    if (operation[0] == 's') index_syncs++;
    return 0;
}

// A path prefix rather than a directory: main sets it to dir + "/strand_bench_", and file names
// are appended directly, as in /var/tmp/strand_bench_bench_data.dat.
std::string base;

// The result of unlink is ignored, because on a first run the files don't exist.
void remove_files() {
    for (const char *s : {"bench_data.dat", "bench_index.dat", "bench_index_journal.dat"})
        unlink((base + s).c_str());
}

// Gives an empty, open system, whatever an earlier run left behind. The caller ends it with done,
// which closes it and deletes the files.
ml_strand_system *fresh() {
    remove_files();
    uint64_t size = 0;
    ok(ml_strand_system_create(base.c_str(), nullptr, nullptr, "bench", KW, UL, 8192, 1024, 10240,
                               100, nullptr, nullptr, nullptr, &size));
    ml_strand_system *s = nullptr;
    ok(ml_strand_system_open(&s, base.c_str(), nullptr, "bench", KW, "bench", 1024, 256, 1024,
                             10240, 100, nullptr, nullptr, nullptr));
    // Set on the open system's index, so it has to be repeated for each new one. The synced case
    // in main switches it back to immediate.
    bplustree_set_flush_mode(s->index, BPLUSTREE_FLUSH_BATCHED);
    return s;
}

void done(ml_strand_system *s) {
    uint64_t size = 0;
    ok(ml_strand_system_close(s, nullptr, &size));
    remove_files();
}

// Writes i with its highest byte first and leaves the other 28 bytes zero: 258 gives 0, 0, 1, 2.
// Each i has its own key, and rising i gives keys in rising byte order.
std::vector<uint8_t> key_of(int i) {
    std::vector<uint8_t> k(KW, 0);
    for (int b = 0; b < 4; b++) k[b] = static_cast<uint8_t>(i >> (24 - 8 * b));
    return k;
}

// Returns seconds, not a rate. Record i goes to offset i * 136, so the file grows with each write,
// and each write has its own fdatasync.
double baseline_synced(const std::string &path, int n) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::string d(136, 'b');
    auto t = clock_type::now();
    for (int i = 0; i < n; i++) {
        if (pwrite(fd, d.data(), d.size(), static_cast<off_t>(i * d.size())) < 0) exit(1);
        fdatasync(fd);
    }
    double s = bench::seconds_since(t);
    close(fd);
    unlink(path.c_str());
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    base = dir + "/strand_bench_";
    printf("%-34s %12s %12s %8s\n", "case", "strand", "heap", "ratio");
    struct {
        uint64_t length;
        // The counts fall as the records grow. At full scale the three cases move about 2.7 MB,
        // 65.5 MB and 209.7 MB.
        int n;
    } sizes[] = {{136, bench::scaled(20000)}, {16384, bench::scaled(4000)}, {1 << 20, bench::scaled(200)}};
    std::vector<uint8_t> user(UL, 'u');
    for (auto &c : sizes) {
        std::vector<uint8_t> d(c.length, 'a');
        // Points into d without owning it; d has to live as long as the block is used.
        ml_disk_heap_data block{d.data(), d.size()};
        double mb = double(c.length) * c.n / 1e6;

        // The heap alone.
        ml_strand_system *s = fresh();
        // Storing fills in the addresses, and the get loop needs them to find the records.
        std::vector<uint64_t> addrs(c.n);
        auto t = clock_type::now();
        for (int i = 0; i < c.n; i++)
            ok(ml_disk_heap_store_array(s->heap, nullptr, &block, 1, &addrs[i], 1));
        double heap_store = bench::seconds_since(t);
        t = clock_type::now();
        for (int i = 0; i < c.n; i++) {
            uint8_t *p = nullptr;
            uint64_t n = 0;
            ok(ml_disk_heap_get(s->heap, nullptr, addrs[i], &p, &n));
            // The array from get belongs to the caller. Freeing it is part of the measured time.
            delete[] p;
        }
        double heap_get = bench::seconds_since(t);
        // Closes and deletes the heap's files, so the strands start from empty ones.
        done(s);

        // Strands.
        s = fresh();
        t = clock_type::now();
        for (int i = 0; i < c.n; i++) {
            ml_strand *st = nullptr;
            std::vector<uint8_t> k = key_of(i);
            ok(ml_strand_create(s, k.data(), user.data(), &block, 1, nullptr, &st));
            // Each strand is closed within the loop, so the close counts as part of the create.
            ml_strand_close(st);
        }
        double create = bench::seconds_since(t);
        // Reads follow in creation order on the system that is still open, with no reopening in
        // between.
        t = clock_type::now();
        for (int i = 0; i < c.n; i++) {
            ml_strand *st = nullptr;
            std::vector<uint8_t> k = key_of(i);
            ok(ml_strand_open(s, k.data(), nullptr, &st));
            std::vector<std::vector<uint8_t>> out;
            ok(ml_strand_read_all(st, nullptr, &out, nullptr));
            ml_strand_close(st);
        }
        double read_all = bench::seconds_since(t);
        t = clock_type::now();
        for (int i = 0; i < c.n; i++) {
            ml_strand *st = nullptr;
            std::vector<uint8_t> k = key_of(i);
            ok(ml_strand_open(s, k.data(), nullptr, &st));
            // Passed by address, so each strand gets a new offset that starts at 0.
            uint64_t o = 0;
            std::vector<uint8_t> data;
            ok(ml_strand_read_at(st, nullptr, &o, &data, nullptr));
            ml_strand_close(st);
        }
        double read_at = bench::seconds_since(t);
        done(s);
        unsigned long len = static_cast<unsigned long>(c.length);
        // The last column divides heap time by strand time, which equals strand rate over heap
        // rate because mb cancels out. If creates take 2 s and the heap 1 s, it shows 0.50.
        printf("create   %-8lu MB/s %16.1f %12.1f %8.2f\n", len, mb / create, mb / heap_store,
               heap_store / create);
        printf("read all %-8lu MB/s %16.1f %12.1f %8.2f\n", len, mb / read_all, mb / heap_get,
               heap_get / read_all);
        printf("read at  %-8lu MB/s %16.1f %12.1f %8.2f\n", len, mb / read_at, mb / heap_get,
               heap_get / read_at);
    }
    {
        ml_strand_system *s = fresh();
        // fresh leaves the index in batched mode; this case measures creates with immediate
        // flushing.
        bplustree_set_flush_mode(s->index, BPLUSTREE_FLUSH_IMMEDIATE);
        std::vector<uint8_t> d(136, 'c');
        ml_disk_heap_data block{d.data(), d.size()};
        const int n = bench::scaled(300);
        // The hooks go in after fresh and come out before done, so the syncs of setting up and
        // closing the system stay out of the counts.
        ml_disk_heap_io_hook = count_io;
        ml_array_file_set_fault(count_index_io);
        auto t = clock_type::now();
        for (int i = 0; i < n; i++) {
            ml_strand *st = nullptr;
            std::vector<uint8_t> k = key_of(i);
            ok(ml_strand_create_synced(s, k.data(), user.data(), &block, 1, nullptr, &st));
            ml_strand_close(st);
        }
        double sec = bench::seconds_since(t);
        ml_disk_heap_io_hook = nullptr;
        ml_array_file_set_fault(nullptr);
        done(s);
        double b = baseline_synced(dir + "/strand_bench_plain.dat", n);
        // Rates per second, then their ratio. For 300 creates in 3 s and 300 plain writes in 1.5 s
        // the line shows 100, 200 and 0.50.
        printf("%-34s %12.0f %12.0f %8.2f\n", "synced 136-byte creates /s (fdatasync)", n / sec,
               n / b, b / sec);
        printf("syncs per synced create: heap %.2f, index %.2f\n", double(heap_syncs.load()) / n,
               double(index_syncs.load()) / n);
    }
    return 0;
}
