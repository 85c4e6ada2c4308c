// BLOB parser throughput with and without stream filtering.
//
//   filter_bench [MiB]     (default 1024: 1 GiB per run)
//
// Every run feeds the same number of bytes in 256 KiB calls (offering again
// what a call did not consume), with the default lengths 8K/16K/32K and MD5:
//   - bare pipeline: cut + batch MD5 (blocklets mode 0, batch 64), the
//     baseline;
//   - filtering off: the BLOB parser with filter type none;
//   - auto-detect over random data (no known format; 1 MiB scanned per
//     21 MiB with the default window and skip);
//   - an RMAN stream of 8 KiB blocks with the filter directed to rman8K
//     (every block header, padding and tail taken out).
// It prints MB/s of input and the ratios against the baselines of the same
// run (targets: off within 10 % of bare, auto-detect within 15 % of off,
// RMAN about 80 % of off or better).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/filter/bp_filter_test_util.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/blocklets.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr uint64_t kCall = 256 << 10;
constexpr uint64_t kSource = 64 << 20;  // distinct bytes, fed round and round

double seconds_since(clk::time_point t0) {
    return std::chrono::duration<double>(clk::now() - t0).count();
}

std::vector<uint8_t> random_source(uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(kSource);
    for (size_t i = 0; i < v.size(); i += 8) {
        uint64_t x = rng();
        memcpy(v.data() + i, &x, 8);
    }
    return v;
}

// 8 KiB RMAN blocks with checksums, a header of 198 bytes and 40 of padding.
std::vector<uint8_t> rman_source() {
    std::vector<uint8_t> v = random_source(2);
    for (size_t at = 0; at < v.size(); at += 8192) {
        bp_filter_test::rman8k_block(v.data() + at);
    }
    return v;
}

blocklet_parser *make_parser() {
    blocklet_parser *p = blocklet_parser_create(blocklet_parser_find(PF_ID_FLEX5));
    blocklet_parser_set_min(p, 8192);
    blocklet_parser_set_mean(p, 16384);
    blocklet_parser_set_max(p, 32768);
    return p;
}

// MB/s of the bare pipeline over total bytes in calls of kCall.
double bare(const std::vector<uint8_t> &source, uint64_t total) {
    blocklet_parser *parser = make_parser();
    blocklets *b = nullptr;
    if (ml_error_stack *e = blocklets_create(nullptr, parser, 9, 0, 64, 1, &b)) {
        ml_error_stack_destroy(e);
        return 0;
    }
    auto t0 = clk::now();
    uint8_t hash[32];
    for (uint64_t done = 0; done < total; done += kCall) {
        blocklets_reset(b);
        blocklets_parse(b, source.data() + done % kSource, kCall, nullptr, 0, 0);
        uint64_t length;
        for (uint64_t n = 0; blocklets_get(b, n, &length, hash); n++) {
        }
    }
    double s = seconds_since(t0);
    blocklets_destroy(b);
    blocklet_parser_destroy(parser);
    return double(total) / s / 1e6;
}

double blob(const std::vector<uint8_t> &source, uint64_t total, uint32_t type) {
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, 0);  // MD5
    blocklet_parser *parser = make_parser();
    bp_blob_parser *p = nullptr;
    if (ml_error_stack *e = bp_blob_parser_create(settings, parser, nullptr, 0, nullptr, nullptr,
                                                  type, nullptr, &p)) {
        ml_error_stack_destroy(e);
        return 0;
    }
    // The caller offers the held bytes and the fresh ones as one range of
    // the source; only where that range wraps round the source is it copied.
    std::vector<uint8_t> buffer(kCall * 8);
    uint64_t held = 0, fed = 0, sink = 0;
    auto t0 = clk::now();
    for (;;) {
        uint64_t fresh = std::min<uint64_t>(kCall, total - fed);
        const uint64_t start = (fed - held) % kSource;
        const uint8_t *data = source.data() + start;
        if (start + held + fresh > kSource) {
            for (uint64_t i = 0; i < held + fresh; i++)
                buffer[i] = source[(start + i) % kSource];
            data = buffer.data();
        }
        fed += fresh;
        const bool final = fed == total;
        bp_blob_parser_parse(p, data, held, fresh, final);
        bp_parsed_blocklet b;
        while (bp_blob_parser_next_blocklet(p, &b)) sink += b.length;
        held = held + fresh - bp_blob_parser_consumed(p);
        if (final) break;
    }
    double s = seconds_since(t0);
    bp_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
    bp_settings_destroy(settings);
    if (sink == 0) return 0;
    return double(total) / s / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 0) : 1024;
    const uint64_t total = std::max<uint64_t>(1, mib) << 20;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_thread_package_init();
    bp_blob_parser_force_pipeline(0, 1);  // the parser on this thread alone, as measured before
    if (ml_error_stack *e = bp_master_filter_library_initialise()) {
        ml_error_stack_destroy(e);
        return 1;
    }
    const auto noise = random_source(1);
    const auto rman = rman_source();
    const double base = bare(noise, total);
    const double off = blob(noise, total, BP_FILTER_TYPE_NONE);
    const double detect = blob(noise, total, BP_FILTER_TYPE_UNKNOWN);
    const double rman_off = blob(rman, total, BP_FILTER_TYPE_NONE);
    const double locked = blob(rman, total, BP_FILTER_TYPE_RMAN8K);
    printf("BLOB parser, %llu MiB per run in 256 KiB calls, 8K/16K/32K, MD5\n",
           (unsigned long long)mib);
    printf("%-40s %10s %10s\n", "run", "MB/s", "ratio");
    printf("%-40s %10.0f %10s\n", "bare pipeline (cut + batch MD5)", base, "1.00");
    printf("%-40s %10.0f %10.2f  (vs bare; target >= 0.90)\n", "filtering off", off, off / base);
    printf("%-40s %10.0f %10.2f  (vs off; target >= 0.85)\n", "auto-detect, random data", detect,
           detect / off);
    printf("%-40s %10.0f %10.2f  (vs bare)\n", "RMAN 8K stream, filtering off", rman_off,
           rman_off / base);
    printf("%-40s %10.0f %10.2f  (vs off on the same stream; expect >= 0.80)\n",
           "RMAN 8K stream, rman8K locked", locked, locked / rman_off);
    bp_master_filter_library_finalise();
    ml_thread_package_fini();
    usebanks_finalise();
    return 0;
}
