// Array files and disk arrays against dd on the same file system in the
// same run: sequential writes (synced at the end) and reads in 1 MiB
// transfers, direct and buffered; the disk array stripes over 4 files and
// moves one block per file at a time through merged I/O.
//   disk_bench [DIRECTORY] [MiB]   (default /var/tmp, 256)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_array.h"
#include "common/disk/ml_disk_array_buffer.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "bench/bench_util.h"

namespace {

constexpr uint32_t MIB = 1 << 20;

// Ends the process with status 1 at the first error, so the timed functions below need no failure
// path and a time they return stands for completed calls.
void ok(ml_error_stack *e, const char *what) {
    if (e == nullptr) return;
    fprintf(stderr, "%s: %s\n", what, ml_error_stack_text(e, 3));
    exit(1);
}

// Gives the wall time of a shell command, including the start of the shell and of dd itself. A
// failed command gives 0, which row() in main prints as a rate of 0 instead of dividing by it.
double run(const std::string &command) {
    auto t0 = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0) return 0;
    return bench::seconds_since(t0);
}

// conv=fdatasync makes dd sync once before it exits, so its time covers the same work as
// file_write, which syncs once inside its timed span.
double dd_write(const std::string &f, uint64_t mib, bool direct) {
    return run("dd if=/dev/zero of=" + f + " bs=1M count=" + std::to_string(mib) +
               (direct ? " oflag=direct" : "") + " conv=fdatasync status=none");
}

// Needs the file that dd_write left. A buffered read may be served from the page cache, since
// sync() writes dirty pages out but does not drop them.
double dd_read(const std::string &f, bool direct) {
    return run("dd if=" + f + " of=/dev/null bs=1M" + std::string(direct ? " iflag=direct" : "") +
               " status=none");
}

// Creating, opening and closing the file stay outside the timer; resize, writes and the final sync
// are inside. The same buf of MIB bytes is written for each block, so filling it costs no measured
// time.
double file_write(const std::string &f, uint64_t mib, bool direct, void *buf) {
    ok(ml_array_file_create_file(nullptr, f.c_str(), MIB, 0, nullptr, nullptr), "create");
    ml_array_file *a = nullptr;
    ok(ml_array_file_create(f.c_str(), MIB, direct, true, nullptr, &a), "open");
    auto t0 = std::chrono::steady_clock::now();
    ok(ml_array_file_resize_blocks(a, nullptr, static_cast<int64_t>(mib), false), "resize");
    for (uint64_t b = 0; b < mib; b++) ok(ml_array_file_write_blocks(a, nullptr, b, 1, buf), "write");
    ok(ml_array_file_sync(a), "sync");
    double t = bench::seconds_since(t0);
    ok(ml_array_file_destroy(a, nullptr, nullptr), "close");
    return t;
}

// Reads blocks 0 to mib - 1 one by one, so file_write must have run before on the same path with
// at least as many blocks.
double file_read(const std::string &f, uint64_t mib, bool direct, void *buf) {
    ml_array_file *a = nullptr;
    ok(ml_array_file_create(f.c_str(), MIB, direct, true, nullptr, &a), "open");
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t b = 0; b < mib; b++) {
        bool sr = false;
        ok(ml_array_file_read_blocks(a, nullptr, b, 1, &sr, buf), "read");
    }
    double t = bench::seconds_since(t0);
    ok(ml_array_file_destroy(a, nullptr, nullptr), "close");
    return t;
}

// Serves both directions with one timed frame: the array is opened before the clock starts and
// closed after it stops. The read call depends on the array that the write call left in dir.
double array_io(const std::string &dir, uint64_t mib, bool direct, bool write) {
    ml_disk_array *a = nullptr;
    bool changed = false;
    ok(ml_disk_array_open(&a, nullptr, dir.c_str(), ".dat", 4, 0, 1, MIB, 16, direct, nullptr,
                          &changed, nullptr),
       "array open");
    auto t0 = std::chrono::steady_clock::now();
    // Each round covers blocks b to b + 3, so mib must be a multiple of 4 or the last round would
    // go past it; main rounds it up. With 256 MiB this makes 64 rounds of 4 MiB. Creating and
    // destroying the buffer is part of the measured time.
    for (uint64_t b = 0; b < mib; b += 4) {
        ml_disk_array_buffer *buf = write ? ml_disk_array_buffer_create(a, b, 4, 4096, 0)
                                          : ml_disk_array_buffer_create_for_read(a, b, 4, 4096, 0);
        if (write) {
            // Blocks are asked for by their number in the array (b + i), not by their place in the
            // buffer. This fill is timed too, unlike in file_write, where the buffer is filled
            // beforehand.
            for (uint64_t i = 0; i < 4; i++) memset(ml_disk_array_buffer_get_block(buf, b + i), 0x5A, MIB);
            ok(ml_disk_array_write_merged(a, nullptr, buf), "merged write");
        } else {
            bool sr = false;
            ok(ml_disk_array_read_merged(a, nullptr, buf, &sr), "merged read");
        }
        ml_disk_array_buffer_destroy(buf);
    }
    // Synced before the clock is read, as in file_write; otherwise a buffered write would be timed
    // only up to the page cache.
    if (write) ok(ml_disk_array_sync(a), "array sync");
    double t = bench::seconds_since(t0);
    ok(ml_disk_array_close(a, nullptr, nullptr), "array close");
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    // Rounds up to a multiple of 4 for array_io: 255 becomes 256, 257 becomes 260, and 256 stays.
    // The dd and single-file runs use the same rounded size, so the rates compare equal amounts.
    mib = (mib + 3) / 4 * 4;
    // The process id keeps runs in the same base directory apart, and lets the cleanup at the end
    // remove the whole directory.
    std::string dir = base + "/disk_bench_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    void *buf = nullptr;
    // Direct I/O generally needs memory aligned to the device's block size, which plain malloc
    // does not promise.
    if (posix_memalign(&buf, 4096, MIB) != 0) return 1;
    memset(buf, 0x5A, MIB);
    printf("%-34s %10s %10s %8s\n", "sequential, 1 MiB transfers", "MB/s", "dd MB/s", "ratio");
    for (bool direct : {true, false}) {
        const char *mode = direct ? "direct" : "buffered";
        std::string ddf = dir + "/dd.dat", af = dir + "/af.dat", da = dir + "/array";
        // Each phase starts with no dirty pages of the one before.
        ::sync();
        double ddw = dd_write(ddf, mib, direct);
        ::sync();
        double ddr = dd_read(ddf, direct);
        ::sync();
        double fw = file_write(af, mib, direct, buf);
        ::sync();
        double fr = file_read(af, mib, direct, buf);
        ::sync();
        double aw = array_io(da, mib, direct, true);
        ::sync();
        double ar = array_io(da, mib, direct, false);
        // Turns MiB and seconds into MB/s of 10^6 bytes: 256 MiB in 0.5 s is 268.4 MB / 0.5,
        // printed as 537. A time of 0 gives 0 for the rate or the ratio rather than a division by
        // zero.
        auto row = [&](const char *what, double t, double base_t) {
            double mbps = t > 0 ? mib * 1.048576 / t : 0;
            double dd = base_t > 0 ? mib * 1.048576 / base_t : 0;
            char name[64];
            snprintf(name, sizeof name, "%s %s", what, mode);
            printf("%-34s %10.0f %10.0f %8.2f\n", name, mbps, dd, dd > 0 ? mbps / dd : 0);
        };
        row("array file write", fw, ddw);
        row("array file read", fr, ddr);
        row("disk array (4 files) write", aw, ddw);
        row("disk array (4 files) read", ar, ddr);
        // Removed within the loop so that the buffered pass creates its files anew instead of
        // overwriting those of the direct pass.
        std::filesystem::remove_all(dir + "/array");
        std::filesystem::remove(ddf);
        std::filesystem::remove(af);
    }
    std::filesystem::remove_all(dir);
    free(buf);
    usebanks_finalise();
    return 0;
}
