// Scanner throughput: one needle of 1, 4, 9 and 16 bytes beside memchr or
// memmem of the same needle, and the backup-stream filters' magics (14
// needles of 4 to 9 bytes, one scanner of the automatic choice) beside one
// memmem pass per needle, over random bytes and over a tar of the system's
// libraries. Every search runs to the end of the data, counting matches, so
// both sides do the same work; the counts must agree. Prints GB/s and the
// ratios. Usage: scanner_bench [RANDOM_MiB (1024)] [TAR_MiB (512)]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/containers/ml_scanner.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

// Seconds since the steady clock's own epoch; just the difference between two readings has a
// meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A xorshift generator with a fixed seed, so each run scans the same bytes. It fills whole 8-byte
// words; a size that is not a multiple of 8 leaves up to 7 zero bytes at the end, which the MiB
// sizes passed by main avoid.
std::vector<uint8_t> random_bytes(uint64_t size) {
    std::vector<uint8_t> v(size);
    // The state must not start at 0, because shifts and exclusive-ors of 0 stay 0 and the data
    // would be all zeros.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&v[i], &x, 8);
    }
    return v;
}

std::vector<uint8_t> tar_of_libraries(uint64_t cap) {
    std::vector<uint8_t> v;
    // Unreadable files are skipped and messages dropped, so an ordinary user gets a usable stream
    // as well.
    FILE *p = popen("tar -cf - --ignore-failed-read -C /usr/lib . 2>/dev/null", "r");
    if (p == nullptr) return v;
    v.resize(cap);
    uint64_t got = 0;
    while (got < cap) {
        // One fread may deliver less than was asked for, so the loop continues until the cap is
        // filled or the stream ends.
        size_t n = fread(v.data() + got, 1, cap - got, p);
        if (n == 0) break;
        got += n;
    }
    // Cuts off the zero-filled remainder when tar gave less than the cap; otherwise those zeros
    // would be scanned and counted in the throughput.
    v.resize(got);
    // Drain and close without waiting for the whole tree.
    pclose(p);
    return v;
}

struct Timed {
    double seconds;
    uint64_t count;
};

// Counts matches by restarting one byte after the start of the last one, so overlapping matches
// count separately: "aa" in "aaaa" gives 3. The baseline steps the same way, which is what makes
// the counts comparable.
Timed scan(const ml_scanner *s, const std::vector<uint8_t> &h) {
    double t0 = now();
    uint64_t count = 0;
    ml_scanner_match m{};
    for (uint64_t from = 0; from < h.size() &&
                            ml_scanner_find_one(s, h.data(), h.size(), from, &m);
         from = m.offset + 1) {
        ++count;
    }
    return {now() - t0, count};
}

Timed baseline(const std::string &n, const std::vector<uint8_t> &h) {
    double t0 = now();
    uint64_t count = 0;
    const uint8_t *p = h.data(), *e = h.data() + h.size();
    for (;;) {
        // One byte goes to memchr because that is the fairest rival for a single character; longer
        // needles go to memmem.
        const void *hit = n.size() == 1 ? memchr(p, static_cast<uint8_t>(n[0]), e - p)
                                        : memmem(p, e - p, n.data(), n.size());
        if (hit == nullptr) break;
        ++count;
        // After a hit on the last byte p equals e, the remaining length is 0 and the next search
        // returns null, which ends the loop.
        p = static_cast<const uint8_t *>(hit) + 1;
    }
    return {now() - t0, count};
}

// A zero time gives 0 instead of a division by zero.
double gbps(uint64_t bytes, double s) { return s > 0 ? bytes / s / 1e9 : 0; }

// One scanner timed at the best vector level, forced to SSE2 and without the
// vector pre-filter; leaves the best level in force.
struct Levels {
    Timed fast, sse2, plain;
};

// The same scanner is reused for the three passes, so the times differ by the forced level and not
// by how the scanner was built.
Levels scan_levels(const ml_scanner *s, const std::vector<uint8_t> &h, uint32_t best) {
    Levels l;
    ml_scanner_vector_force(best);
    l.fast = scan(s, h);
    ml_scanner_vector_force(ML_SCANNER_VECTOR_SSE2);
    l.sse2 = scan(s, h);
    ml_scanner_vector_force(ML_SCANNER_VECTOR_NONE);
    l.plain = scan(s, h);
    // The forced level outlasts this call, so without the reset the next scanner would be created
    // and timed under the last one set.
    ml_scanner_vector_force(best);
    return l;
}

bool run(const char *name, const std::vector<uint8_t> &h) {
    bool ok = true;
    const uint32_t best = ml_scanner_vector_supported();
    printf("\n%s: %.0f MiB (vector level %u)\n", name, h.size() / 1048576.0, best);
    printf("%-26s %10s %10s %10s %10s %8s %8s\n", "needles", "scanner", "sse2", "plain",
           "baseline", "ratio", "matches");
    // Needles of 1, 4, 9 and 16 bytes. They are strings one expects in shared libraries, so the
    // tar has hits while the longer ones are practically absent from random bytes.
    const char *singles[] = {"Q", "GLIB", "libc.so.6", "_ITM_registerTMC"};
    for (const char *text : singles) {
        std::string n = text;
        // The block points into n, which lives until after scanner_destroy; the text must not be
        // released or changed before then.
        block b{n.data(), n.size()};
        ml_scanner *s = ml_scanner_create_auto(&b, 1);
        auto [fast, sse2, plain] = scan_levels(s, h, best);
        Timed base = baseline(n, h);
        scanner_destroy(s);
        // A mismatch at one level is enough to fail, but the run continues so that the remaining
        // rows still appear.
        if (fast.count != base.count || plain.count != base.count || sse2.count != base.count) {
            ok = false;
        }
        // The ratio printed below is a quotient of times, not of throughputs: a baseline of 2.0 s
        // against a scanner of 0.5 s shows 4.00, so above 1 the scanner wins.
        std::string label = std::to_string(n.size()) + " byte" + (n.size() > 1 ? "s" : "") +
                            (n.size() == 1 ? " (memchr)" : " (memmem)");
        printf("%-26s %10.2f %10.2f %10.2f %10.2f %8.2f %8lu\n", label.c_str(),
               gbps(h.size(), fast.seconds), gbps(h.size(), sse2.seconds),
               gbps(h.size(), plain.seconds),
               gbps(h.size(), base.seconds), base.seconds / fast.seconds,
               static_cast<unsigned long>(fast.count));
    }
    // The filters' magics.
    const std::vector<std::string> magics = {
        "ustar",
        "070701",
        std::string("\x00\x00\xEA\x6C", 4),
        std::string("\x06\x62\x00\x00", 4),
        std::string("\x06\x82\x00\x00", 4),
        std::string("\x06\xA2\x00\x00", 4),
        std::string("\x06\xC2\x00\x00", 4),
        std::string("\x06\xE2\x00\x00", 4),
        "STAN",
        "NETWORKER",
        std::string("ZMNP\x00\x00\x00\x05", 8),
        std::string("TAGHD01\x00", 8),
        "nNBSABCD",
        "LUMINEX1",
    };
    std::vector<block> blocks;
    // m.size() carries the true length. Several magics hold zero bytes, some at the very start, so
    // strlen would cut them short; for the same reason they are built above with explicit lengths.
    // The blocks point into magics, which outlives the scanner.
    for (const auto &m : magics) blocks.push_back(block{const_cast<char *>(m.data()), m.size()});
    ml_scanner *s = ml_scanner_create_auto(blocks.data(), blocks.size());
    auto [fast, sse2, plain] = scan_levels(s, h, best);
    // The type chosen by the automatic selection has to be read before the scanner is destroyed.
    uint32_t type = ml_scanner_get_type(s);
    scanner_destroy(s);
    double base_seconds = 0;
    uint64_t base_count = 0;
    // Each needle needs its own pass over the data, and the passes add up: 14 passes of 0.05 s
    // count as 0.7 s for the same bytes that the scanner covers in one pass.
    for (const auto &m : magics) {
        Timed t = baseline(m, h);
        base_seconds += t.seconds;
        // That matters because the scanner reports one match and then moves past its offset, while
        // two magics matching at the same offset would count twice here. Adding a magic that
        // begins with another one would therefore report a false mismatch.
        base_count += t.count;  // no magic is a prefix of another
    }
    std::string label = std::to_string(magics.size()) + " magics (type " + std::to_string(type) + ")";
    printf("%-26s %10.2f %10.2f %10.2f %10.2f %8.2f %8lu\n", label.c_str(),
           gbps(h.size(), fast.seconds), gbps(h.size(), sse2.seconds), gbps(h.size(), plain.seconds), gbps(h.size(), base_seconds), base_seconds / fast.seconds,
           static_cast<unsigned long>(fast.count));
    if (fast.count != plain.count || fast.count != sse2.count || fast.count != base_count) {
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    // The shift by 20 further down turns MiB into bytes, 1024 becoming 1073741824; an argument
    // that is not a number parses as 0.
    uint64_t random_mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    uint64_t tar_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 512;
    printf("Scanner throughput in GB/s; ratio = baseline time / scanner time.\n");
    printf("scanner = best vector level; sse2 = forced to SSE2; plain = the engines without\n");
    printf("the vector pre-filter; baseline = memchr or memmem,\n");
    printf("for the magics one memmem pass per needle.\n");
    bool ok = true;
    {
        // The enclosing block frees this buffer before the tar is read, so the two large buffers
        // are not in memory together.
        auto h = random_bytes(random_mib << 20);
        // run stands to the left of && so that it is executed even when an earlier data set has
        // already failed.
        ok = run("random bytes", h) && ok;
    }
    {
        auto h = tar_of_libraries(tar_mib << 20);
        // Less than 1 MiB is taken to mean that tar or the directory is missing; the data set is
        // skipped and the exit code stays unaffected.
        if (h.size() < (1u << 20)) {
            printf("\ntar of /usr/lib: not available\n");
        } else {
            ok = run("tar of /usr/lib", h) && ok;
        }
    }
    usebanks_finalise();
    // The exit code reports agreement of the counts and says nothing about speed, so a slow
    // scanner still returns 0.
    if (!ok) {
        printf("MISMATCH: a scanner and its baseline counted different matches\n");
        return 1;
    }
    return 0;
}
