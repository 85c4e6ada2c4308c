// Blocklet cutting and hashing throughput.
//
//   chunk_bench [MiB]     (default 1024: 1 GiB of each input)
//
// Inputs: random bytes, a tar of the machine's libraries (/usr/lib, cut at
// the same size) and the compression benchmark's mixed corpus (documents,
// then libraries). For each input and length set (512/2048/8192,
// 8K/16K/32K) it prints:
//   - Flex5 cutting alone with each scanner: byte by byte (Flex5-01), four
//     bytes per step (Flex5-02) and the SSE2, AVX2 and AVX-512BW forms of
//     Flex5-03 forced through the feature mask;
//   - cut + batch MD5 through the blocklets pipeline (mode 0, batch 64) with
//     the vector paths narrowed to AVX2 and to SSE2, and the full mask;
//   - the new-data path: cut, batch MD5 and each blocklet made a parsed
//     blocklet and compressed (LZJB, block with CRC-32s);
// with GB/s of input and ratios against baselines of the same run: memcpy
// of the input, Flex5-01, and serial MD5 of the same blocklets.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/blocklets.h"
#include "common/transforms/compress.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/pf_flex5.h"
#include "common/transforms/sf_md5.h"
#include "common/transforms/signature.h"

namespace {

using clk = std::chrono::steady_clock;

std::vector<uint8_t> random_input(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 g(42);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t x = g();
        memcpy(v.data() + i, &x, 8);
    }
    return v;
}

std::vector<uint8_t> tar_input(size_t n) {
    std::vector<uint8_t> v;
    v.reserve(n);
    FILE *p = popen("tar cf - --ignore-failed-read /usr/lib 2>/dev/null", "r");
    if (p == nullptr) return v;
    std::vector<uint8_t> buf(1 << 20);
    size_t got;
    while (v.size() < n && (got = fread(buf.data(), 1, buf.size(), p)) > 0)
        v.insert(v.end(), buf.begin(), buf.begin() + std::min(got, n - v.size()));
    pclose(p);
    return v;
}


double gbps(size_t bytes, double seconds) { return bytes / seconds / 1e9; }

double memcpy_gbps(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(in.size());
    auto t0 = clk::now();
    memcpy(out.data(), in.data(), in.size());
    double s = bench::seconds_since(t0);
    if (out[in.size() / 2] != in[in.size() / 2]) abort();
    return gbps(in.size(), s);
}

struct lengths {
    uint64_t min, mean, max;
    const char *name;
};

// A parser of the entry set to the lengths.
blocklet_parser *make_parser(pf_entry entry, const lengths &l) {
    blocklet_parser *p = blocklet_parser_create(entry);
    blocklet_parser_set_min(p, l.min);
    blocklet_parser_set_mean(p, l.mean);
    blocklet_parser_set_max(p, l.max);
    return p;
}

// Blocklets cut by p and hashed with signature function 9 in the caller.
blocklets *make_blocklets(blocklet_parser *p) {
    blocklets *b = nullptr;
    if (blocklets_create(nullptr, p, 9, BLOCKLETS_MODE_SYNCHRONOUS, 64, 1, &b) != nullptr)
        abort();
    return b;
}

// Cuts the whole input with one parser entry; returns GB/s and the cuts.
double cut_gbps(pf_entry entry, const lengths &l, const std::vector<uint8_t> &in,
                std::vector<uint64_t> *cuts) {
    blocklet_parser *p = make_parser(entry, l);
    blocklet_parser_parse(p, in.data(), l.min + 1);  // set-up outside the timing
    std::vector<uint64_t> local;
    local.reserve(in.size() / l.min + 1);
    auto t0 = clk::now();
    for (size_t at = 0; at < in.size();) {
        uint64_t n = blocklet_parser_parse(p, in.data() + at, in.size() - at);
        local.push_back(n);
        at += n;
    }
    double s = bench::seconds_since(t0);
    blocklet_parser_destroy(p);
    if (cuts != nullptr) *cuts = std::move(local);
    return gbps(in.size(), s);
}

double serial_md5_gbps(const std::vector<uint8_t> &in, const std::vector<uint64_t> &cuts) {
    uint8_t d[16];
    uint8_t sink = 0;
    auto t0 = clk::now();
    size_t at = 0;
    for (uint64_t n : cuts) {
        sf_md5_digest(in.data() + at, n, d);
        sink ^= d[0];
        at += n;
    }
    double s = bench::seconds_since(t0);
    if (sink == 0x5A && at == 1) puts("");
    return gbps(in.size(), s);
}

// The same blocklets through the batch MD5 in batches of 64.
double batch_md5_gbps(const std::vector<uint8_t> &in, const std::vector<uint64_t> &cuts) {
    std::vector<uint8_t> out(cuts.size() * 16);
    std::vector<sg_vector_record> records(cuts.size());
    size_t at = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
        records[i] = {in.data() + at, cuts[i], out.data() + 16 * i};
        at += cuts[i];
    }
    auto t0 = clk::now();
    for (size_t i = 0; i < records.size(); i += 64)
        sg_vector(9, records.data() + i, std::min<size_t>(64, records.size() - i));
    return gbps(in.size(), bench::seconds_since(t0));
}

double pipeline_gbps(const lengths &l, const std::vector<uint8_t> &in) {
    blocklet_parser *p = make_parser(blocklet_parser_find(PF_ID_FLEX5), l);
    blocklets *b = make_blocklets(p);
    // Pieces of 64 MiB, as a stream arrives, each cut and hashed then reset.
    const size_t piece = 64u << 20;
    auto t0 = clk::now();
    for (size_t at = 0; at < in.size(); at += piece) {
        blocklets_reset(b);
        blocklets_parse(b, in.data() + at, std::min(piece, in.size() - at), nullptr, 0, 0);
        blocklets_wait_idle(b);
    }
    double s = bench::seconds_since(t0);
    blocklets_destroy(b);
    blocklet_parser_destroy(p);
    return gbps(in.size(), s);
}

// The new-data path: cut, batch MD5, and each blocklet made a parsed
// blocklet and compressed by bp_parsed_blocklet_compress (LZJB in a
// version-2 block, CRC-32 of both bodies), in pieces of 64 MiB.
double new_data_gbps(const lengths &l, const std::vector<uint8_t> &in) {
    blocklet_parser *p = make_parser(blocklet_parser_find(PF_ID_FLEX5), l);
    blocklets *b = make_blocklets(p);
    std::vector<uint8_t> work(l.max + 4), out(2 * l.max + 1024);
    const size_t piece = 64u << 20;
    uint64_t stored_total = 0, compressed = 0;
    auto t0 = clk::now();
    for (size_t at = 0; at < in.size(); at += piece) {
        blocklets_reset(b);
        blocklets_parse(b, in.data() + at, std::min(piece, in.size() - at), nullptr, 0, 0);
        uint64_t len = 0, offset = at;
        uint8_t hash[16];
        for (uint64_t n = 0; blocklets_get(b, n, &len, hash); ++n) {
            bp_parsed_blocklet pb;
            bp_parsed_blocklet_initialise(&pb, in.data() + offset, len, 0, len, len, 0, 0, 0,
                                          hash, sizeof hash);
            ml_error_stack *e = bp_parsed_blocklet_compress(&pb, COMPRESS_LZ_JB, 2, work.data(),
                                                            work.size(), out.data(), out.size());
            if (e != nullptr) abort();
            if (pb.flags & BP_PARSED_BLOCKLET_COMPRESSED) {
                stored_total += pb.compressed_length;
                ++compressed;
            } else {
                stored_total += len;
            }
            offset += len;
        }
    }
    double s = bench::seconds_since(t0);
    blocklets_destroy(b);
    blocklet_parser_destroy(p);
    if (stored_total == 0 || (compressed == 0 && stored_total == 1)) abort();
    return gbps(in.size(), s);
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    if (mib == 0 || !usebanks_initialise(0, MB_NO_LIMIT)) return 2;
    ml_thread_package_init();
    const uint32_t all = crypt_cpu_features_detected();
    const lengths sets[] = {{512, 2048, 8192, "512/2048/8192"},
                            {8192, 16384, 32768, "8K/16K/32K"}};
    struct input {
        const char *name;
        std::vector<uint8_t> data;
    } inputs[] = {{"random", random_input(mib << 20)}, {"tar of /usr/lib", tar_input(mib << 20)},
                  {"mixed corpus (docs, libraries)", bench::mixed_tar(mib << 20)}};
    printf("chunk_bench: %zu MiB per input; GB/s of input (x = ratio)\n", mib);
    for (const auto &inp : inputs) {
        if (inp.data.empty()) continue;
        double mc = memcpy_gbps(inp.data);
        printf("\n%s (%zu MiB): memcpy %.2f GB/s\n", inp.name, inp.data.size() >> 20, mc);
        for (const auto &l : sets) {
            printf("  %s\n", l.name);
            std::vector<uint64_t> cuts;
            double base = cut_gbps(pf_flex5_01, l, inp.data, &cuts);
            printf("    %-34s %6.2f GB/s  x%.2f memcpy  (%zu blocklets)\n", "cut Flex5-01 (bytes)",
                   base, base / mc, cuts.size());
            double f2 = cut_gbps(pf_flex5_02, l, inp.data, nullptr);
            printf("    %-34s %6.2f GB/s  x%.2f Flex5-01  x%.2f memcpy\n",
                   "cut Flex5-02 (four bytes)", f2, f2 / base, f2 / mc);
            const pf_flex5_form forms[] = {PF_FLEX5_FORM_SSE2, PF_FLEX5_FORM_AVX2,
                                           PF_FLEX5_FORM_AVX512};
            const uint32_t masks[] = {
                all & ~uint32_t(CPU_FEATURE_AVX2 | CPU_FEATURE_AVX512BW | CPU_FEATURE_AVX512F),
                all & ~uint32_t(CPU_FEATURE_AVX512BW | CPU_FEATURE_AVX512F), all};
            for (int i = 0; i < 3; ++i) {
                crypt_cpu_features_override(masks[i]);
                if (pf_flex5_dispatch_form() != forms[i]) continue;
                std::vector<uint64_t> vcuts;
                double v = cut_gbps(pf_flex5_03, l, inp.data, &vcuts);
                if (vcuts != cuts) {
                    fprintf(stderr, "chunk_bench: %s cuts differ\n", pf_flex5_form_name(forms[i]));
                    return 1;
                }
                std::string label = std::string("cut Flex5-03 ") + pf_flex5_form_name(forms[i]);
                printf("    %-34s %6.2f GB/s  x%.2f Flex5-01  x%.2f memcpy\n", label.c_str(), v,
                       v / base, v / mc);
            }
            crypt_cpu_features_override_clear();
            double md5 = serial_md5_gbps(inp.data, cuts);
            printf("    %-34s %6.2f GB/s\n", "serial MD5 of the blocklets", md5);
            for (int i = 0; i < 3; ++i) {
                crypt_cpu_features_override(masks[i]);
                if (pf_flex5_dispatch_form() != forms[i]) continue;
                double bm = batch_md5_gbps(inp.data, cuts);
                std::string blabel =
                    std::string("batch MD5 alone, ") + pf_flex5_form_name(forms[i]) + " paths";
                printf("    %-34s %6.2f GB/s  x%.2f serial MD5\n", blabel.c_str(), bm, bm / md5);
                double pl = pipeline_gbps(l, inp.data);
                std::string label =
                    std::string("cut + batch MD5, ") + pf_flex5_form_name(forms[i]) + " paths";
                printf("    %-34s %6.2f GB/s  x%.2f serial MD5  x%.2f memcpy\n", label.c_str(),
                       pl, pl / md5, pl / mc);
            }
            crypt_cpu_features_override_clear();
            double nd = new_data_gbps(l, inp.data);
            printf("    %-34s %6.2f GB/s  x%.2f memcpy\n", "cut + MD5 + parsed-blocklet LZJB", nd,
                   nd / mc);
        }
    }
    ml_thread_package_fini();
    usebanks_finalise();
    return 0;
}
