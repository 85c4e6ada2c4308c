// Signature functions beside their baselines, measured in the same run:
// batch MD5 on each lane count against the faster of our serial MD5 and
// OpenSSL's, the folded CRC-32 against its table path, the CRC-32C
// instruction against its tables, SHA-1/SHA-256, and memcpy for scale.
// Prints MB/s and ratios; targets: batch MD5 of 64 x 16 KiB at least 6x
// serial with AVX-512 and 4x with AVX2, folded CRC-32 at least 10x the
// tables on 1 MiB and on 16 KiB.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include <openssl/evp.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/md5_vector.h"
#include "common/transforms/sf_crc.h"
#include "common/transforms/sf_md5.h"
#include "common/transforms/signature.h"

namespace {

// MB/s of fn, which processes `bytes` per call: best of 5 runs of >= 0.1 s.
double mbps(uint64_t bytes, const std::function<void()> &fn) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        uint64_t calls = 0;
        auto t0 = std::chrono::steady_clock::now();
        double elapsed = 0;
        // The body runs before the test, so even a call longer than 0.1 s is measured once and
        // elapsed is not taken from zero calls.
        do {
            fn();
            ++calls;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (elapsed < 0.1);
        // The best run is kept because interruptions can just slow a run down. Example: 500 calls
        // of 1048576 bytes in 0.1 s are 5242.88 MB/s, with MB as 10^6 bytes.
        best = std::max(best, static_cast<double>(bytes) * calls / elapsed / 1e6);
    }
    return best;
}

// Results are stored here so that the compiler cannot drop a computation whose value is otherwise
// unused.
volatile uint32_t sink;

// The records point into out and into the caller's data. Moving a Batch keeps those pointers
// valid; a copy would still write to the original's out.
struct Batch {
    std::vector<sg_vector_record> records;
    std::vector<uint8_t> out;
    uint64_t bytes = 0;
};

Batch make_batch(const std::vector<uint8_t> &data, const std::vector<uint64_t> &lengths) {
    Batch b;
    // Sized in full before any pointer into it is taken, since growing it later would move the
    // digests away from the records. Each digest has 16 bytes, so record 2 writes at offset 32.
    b.out.resize(16 * lengths.size());
    uint64_t off = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The messages lie back to back in data, so the lengths together must not exceed its size;
        // nothing here checks that.
        b.records.push_back({data.data() + off, lengths[i], &b.out[16 * i]});
        off += lengths[i];
        b.bytes += lengths[i];
    }
    return b;
}

void md5_rows(const char *title, const std::vector<uint8_t> &data, const std::vector<uint64_t> &lengths) {
    Batch b = make_batch(data, lengths);
    double ours = mbps(b.bytes, [&] {
        for (auto &r : b.records) sf_md5_digest(r.data, r.length, r.output);
    });
    // Fetched once outside the timed function, so that the algorithm lookup does not count against
    // OpenSSL.
    EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    double openssl = mbps(b.bytes, [&] {
        for (auto &r : b.records) {
            unsigned int n;
            EVP_Digest(r.data, r.length, r.output, &n, md5, nullptr);
        }
    });
    EVP_MD_free(md5);
    // The faster serial version is the yardstick, which keeps a slow one from flattering the batch
    // ratios.
    double serial = std::max(ours, openssl);
    printf("%-28s serial MD5 ours %8.0f MB/s, OpenSSL %8.0f MB/s\n", title, ours, openssl);
    struct Path {
        uint32_t lanes;
        uint32_t needs;
    } paths[] = {{4, CPU_FEATURE_SSE2}, {8, CPU_FEATURE_AVX2}, {16, CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW}};
    for (const Path &p : paths) {
        // All bits in needs must be present: the 16-lane path is skipped on a processor that has
        // AVX512F but lacks AVX512BW.
        if ((crypt_cpu_features_detected() & p.needs) != p.needs) {
            printf("%-28s %2u lanes: not on this processor\n", "", p.lanes);
            continue;
        }
        // The lane count is given explicitly, so narrower paths are measured even where the
        // dispatch would choose a wider one.
        double v = mbps(b.bytes, [&] { ml_md5_vector_lanes_run(p.lanes, b.records.data(), b.records.size()); });
        printf("%-28s %2u lanes %8.0f MB/s  %5.2fx serial\n", "", p.lanes, v, v / serial);
    }
}

void crc_rows(const std::vector<uint8_t> &data, uint64_t size) {
    double table = mbps(size, [&] { sink = ml_crc32_update(0, data.data(), size); });
    // Clears a possible override first, so the measurement reflects the features of the processor
    // itself.
    crypt_cpu_features_override_clear();
    double folded = mbps(size, [&] { sink = sf_crc32_update(0, data.data(), size); });
    printf("CRC-32 %7lu B   tables %8.0f MB/s, folded %8.0f MB/s  %5.2fx\n",
           static_cast<unsigned long>(size), table, folded, folded / table);
    double ctable = mbps(size, [&] { sink = ml_crc32c_update(0, data.data(), size); });
    double cinsn = mbps(size, [&] { sink = sf_crc32c_update(0, data.data(), size); });
    printf("CRC-32C %7lu B  tables %8.0f MB/s, instruction %8.0f MB/s  %5.2fx\n",
           static_cast<unsigned long>(size), ctable, cinsn, cinsn / ctable);
}

}  // namespace

int main() {
    usebanks_initialise(0, MB_NO_LIMIT);
    // The fixed seed gives the same data and the same mixed lengths on each run, which keeps
    // results comparable.
    std::mt19937 rng(3);
    // Room for the largest possible batch: 64 messages of 32 KiB are 2097152 bytes, and 4096 are
    // spare.
    std::vector<uint8_t> data(64 * 32768 + 4096);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    printf("features 0x%04X, batch MD5 dispatch: %u lanes\n", crypt_cpu_features(), ml_md5_vector_lanes());

    md5_rows("batch MD5 64 x 16 KiB", data, std::vector<uint64_t>(64, 16384));
    md5_rows("batch MD5 64 x 2 KiB", data, std::vector<uint64_t>(64, 2048));
    std::vector<uint64_t> mixed;
    // The remainder lies between 0 and 24576, so lengths run from 8192 to 32768 inclusive.
    for (int i = 0; i < 64; ++i) mixed.push_back(8192 + rng() % (24 * 1024 + 1));
    md5_rows("batch MD5 64 x 8-32 KiB", data, mixed);

    crc_rows(data, 1 << 20);
    crc_rows(data, 16384);

    for (uint32_t id : {uint32_t{SG_SHA1}, uint32_t{SG_SHA256}, uint32_t{SG_MD5}}) {
        signature_t *sg = sg_create(id);
        // 32 bytes hold the longest of the three digests, SHA-256; a longer one added to the list
        // needs a larger buffer.
        uint8_t out[32];
        double v = mbps(1 << 20, [&] { sg_digest(sg, data.data(), 1 << 20, out); });
        printf("%-8s 1 MiB through the registry %8.0f MB/s\n", sg_nickname(sg), v);
        sg_destroy(sg);
    }
    std::vector<uint8_t> copy(1 << 20);
    double mc = mbps(1 << 20, [&] {
        memcpy(copy.data(), data.data(), copy.size());
        // Reading an unpredictable byte of the copy obliges the compiler to carry out the whole
        // memcpy.
        sink = copy[rng() % copy.size()];
    });
    printf("memcpy   1 MiB %8.0f MB/s\n", mc);
    usebanks_finalise();
    return 0;
}
