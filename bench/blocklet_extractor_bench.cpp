// The blocklet extractor on a cached body of LZJB-compressed 16 KiB
// blocklets, generated and cut from a tar of system files (a blocklet that
// does not compress is stored as it is): inline (thread_count 0) against
// decompression (or the copy of a stored blocklet) plus MD5 alone (target:
// within 1.1x), and N workers (N = cores) against the inline rate (target:
// at least 0.7 N).   blocklet_extractor_bench [rounds, default 20]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "common/containers/array.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t kBlocklet = 16384;

// An xorshift generator makes text of 16 letters that repeats enough to compress. Its state must
// not be zero, since xorshift never leaves zero, hence seed + 1. The state moves on every 64 bytes
// and each byte takes four of its bits at shift i % 48. Within a group bytes 48 to 63 therefore
// reuse the shifts of bytes 0 to 15 and repeat their letters.
std::vector<uint8_t> data_for(uint32_t seed) {
    std::vector<uint8_t> d(kBlocklet);
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (uint32_t i = 0; i < kBlocklet; i++) {
        if (i % 64 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        d[i] = uint8_t("abcdefghijklmnop"[(x >> (i % 48)) & 15]);
    }
    return d;
}

// Mode "w" replaces the file of the previous call, and the fclose comes before the load so that
// the text is on file when load_file reads it. The new count has to be loaded before an extractor
// is constructed, which is the order time_extract keeps.
void set_threads(const std::string &dir, unsigned threads) {
    std::string path = dir + "/p.ini";
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) exit(1);
    fprintf(f, "[blocklet_extractor]\nthread_count=%u\n", threads);
    fclose(f);
    ml::kvparam::load_file(path.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    // atoi gives 0 for text that is no number, and the times below are divided by rounds.
    if (rounds < 1) rounds = 1;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_thread_package_init();
    ml_metrics_initialise();
    ml_kvparam_init();
    compress_initialise();
    char dir[] = "/tmp/extractor_bench_XXXXXX";
    // mkdtemp writes the final name over the X characters, so dir has to be a writable array and
    // not a pointer to a literal.
    if (mkdtemp(dir) == nullptr) return 1;
    bp_settings_t *settings = bp_settings_create();
    // The same function number goes to compress_compress_this in measure, so the baseline
    // decompresses the algorithm that the cluster is set to use.
    bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 7);
    bp_states_t *states = bp_states_create();
    signature_t *md5 = sg_create(9);

    // Fills one cluster from source(i) and keeps a separate copy of each blocklet in the form the
    // cluster chose for it. Both timings then process the same blocklets, once through the
    // extractor and once by direct calls.
    auto measure = [&](const std::string &name, const std::function<std::vector<uint8_t>(uint32_t)> &source) {
        bp_cluster_t *cluster = bp_cluster_create(1, true, settings, states);
        std::vector<std::vector<uint8_t>> compressed, raw;
        std::vector<uint8_t> block(kBlocklet + 64);
        uint32_t added = 0;
        // A refused blocklet ends the filling early. From there on the loops and the rates use
        // added, not 700.
        for (uint32_t i = 0; i < 700; i++) {
            std::vector<uint8_t> d = source(i), h(16);
            sg_digest(md5, d.data(), kBlocklet, h.data());
            if (!bp_cluster_add_blocklet(cluster, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), kBlocklet,
                                         kBlocklet, h.data(), 0, 1, nullptr))
                break;
            added++;
            bp_cluster_blocklet_t slot;
            bp_cluster_get_blocklet(cluster, i, &slot);
            // compressed gets an entry for each blocklet, empty for one stored as it is, while raw
            // holds just the stored ones in order. If blocklets 0 and 2 compress and 1 does not,
            // compressed[1] is empty and raw[0] holds blocklet 1.
            if (slot.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
                uint64_t stored = 0;
                bench::ok(compress_compress_this(7, 2, d.data(), kBlocklet, block.data(), block.size(), &stored));
                compressed.emplace_back(block.begin(), block.begin() + stored);
            } else {
                compressed.emplace_back();  // kept as it is: copied
                raw.push_back(d);
            }
        }
        // The requests keep raw pointers into these buffers, so the vectors must not be resized or
        // destroyed before the last extraction.
        std::vector<std::vector<uint8_t>> buffers(added, std::vector<uint8_t>(kBlocklet + 64));
        array *requests = array_create(sizeof(bp_cluster_data_request_t));
        for (uint32_t i = 0; i < added; i++) {
            bp_cluster_data_request_t q{buffers[i].data(), buffers[i].size(), i, 0, 0, 0};
            array_append(requests, &q);
        }
        array_set_length(requests, added);
        bp_cluster_context_t *context = bp_cluster_context_create(settings);
        uint8_t *body = bp_cluster_body_get_data(bp_cluster_get_body(cluster));
        uint64_t used = bp_cluster_get_used_length(cluster);

        // Loading the thread count and constructing the extractor happen before the clock starts,
        // and its destructor runs after the return value is computed. The result is the mean time
        // of one round, without set-up or tear-down.
        auto time_extract = [&](unsigned threads) {
            set_threads(dir, threads);
            bp::BlockletExtractor extractor(nullptr, settings);
            auto t0 = clock_type::now();
            for (int r = 0; r < rounds; r++)
                extractor.get_data(nullptr, bp_cluster_get_header(cluster), ~0ull, context, body, 0, used, requests,
                                   0, added);
            return bench::seconds_since(t0) / rounds;
        };
        std::vector<uint8_t> out(kBlocklet + 64);
        auto t0 = clock_type::now();
        for (int r = 0; r < rounds; r++) {
            uint8_t digest[16];
            // Counts the stored blocklets met so far in this round, which is the index into raw,
            // so it has to restart at 0 with each round.
            size_t k = 0;
            for (uint32_t i = 0; i < added; i++) {
                // The copy branch leaves this at the full blocklet size, and the other branch
                // passes its address to the decompression. Either way the digest covers length
                // bytes of out.
                uint64_t length = kBlocklet;
                if (compressed[i].empty())
                    memcpy(out.data(), raw[k++].data(), kBlocklet);
                else
                    bench::ok(compress_decompress_this(compressed[i].data(), compressed[i].size(), out.data(),
                                                       out.size(), &length));
                sg_digest(md5, out.data(), length, digest);
            }
        }
        double alone = bench::seconds_since(t0) / rounds;
        double inline_time = time_extract(0);
        // Counts the extracted bytes, not the compressed ones: 700 blocklets of 16384 bytes are
        // 10.9375 MiB per round.
        const double mib = double(added) * kBlocklet / 1048576.0;
        bench::row("blocklet_extractor", "inline, " + std::to_string(added) + " LZJB 16 KiB blocklets, " + name,
                   mib / inline_time, "MiB/s", inline_time / alone, "decompression + MD5 time (target at most 1.1)");
        unsigned cores = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 when the number is not known, and cores is a divisor
        // below.
        if (cores < 1) cores = 1;
        double pooled = time_extract(cores);
        // The last ratio is the speed-up per worker: 8 ms inline against 1.25 ms on 8 workers is
        // 6.4 times as fast, shown as 0.8.
        bench::row("blocklet_extractor", std::to_string(cores) + " workers, " + name, mib / pooled, "MiB/s",
                   inline_time / pooled / cores, "inline rate x workers (target at least 0.7)");

        array_destroy(requests);
        bp_cluster_context_destroy(context);
        bp_cluster_destroy(cluster);
    };
    measure("generated", data_for);
    const std::vector<uint8_t> tar = bench::mixed_tar(size_t(700) * kBlocklet);
    // measure may ask for blocklets up to number 699, whose end lies at 700 * 16384 bytes, so a
    // shorter tar would be read past its end.
    if (tar.size() >= size_t(700) * kBlocklet)
        measure("tar of system files", [&](uint32_t i) {
            return std::vector<uint8_t>(tar.begin() + long(i) * kBlocklet, tar.begin() + long(i + 1) * kBlocklet);
        });
    else
        printf("too few system files: the tar rows are skipped\n");

    sg_destroy(md5);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
    ml_kvparam_fini();
    std::string rm = std::string("rm -rf ") + dir;
    // A failed removal turns the exit status to 1 although the rows are already printed.
    if (system(rm.c_str()) != 0) return 1;
    return 0;
}
