// Cluster records and the cluster table, each beside its baseline in the
// same run: serialising an entry whose rows did not change against one
// whose rows did; checking an entry against MD5 over its bytes; filling a
// cluster with 16 KiB LZJB blocklets against the compressor alone; reading
// them back against decompression plus MD5; rebuilding the header from the
// body against that read; cheap cluster-table tests against a
// mutex-guarded std::vector<bool>.   cluster_bench [rounds, default 20]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_reconstruct.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t kBlocklet = 16384;

// Builds one blocklet of compressible text from the seed alone, so the same seed gives the same
// bytes in every run. Each byte is one of sixteen letters, picked by four bits of x, which keeps
// LZJB from being measured on incompressible input.
std::vector<uint8_t> data_for(uint32_t seed) {
    std::vector<uint8_t> d(kBlocklet);
    // Seed 0 must not leave x at zero: the shifts and xors below would keep it there and the
    // blocklet would be all 'a'. Hence seed + 1.
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (uint32_t i = 0; i < kBlocklet; i++) {
        // x changes every 64 bytes while the shift below repeats every 48, so the last 16 bytes of
        // each 64 repeat its first 16: bytes 48 to 63 equal bytes 0 to 15. These are matches the
        // compressor can find.
        if (i % 64 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        d[i] = uint8_t("abcdefghijklmnop"[(x >> (i % 48)) & 15]);
    }
    return d;
}

// Mean seconds per call of f. Whatever f does to set up or tear down is inside the timing, and
// rounds must be at least 1 because it divides the total.
template <class F>
double time_of(int rounds, F f) {
    auto t0 = clock_type::now();
    for (int r = 0; r < rounds; r++) f();
    return bench::seconds_since(t0) / rounds;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    // atoi gives 0 for text that is no number. At least one round is needed, as the first timed
    // body below is also what creates the cluster the rest of the run uses.
    if (rounds < 1) rounds = 1;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    compress_initialise();
    bp_settings_t *settings = bp_settings_create();
    // Function 7 is also what the baselines pass to the compressor directly, so both sides of the
    // ratio compress alike.
    bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 7);
    bp_states_t *states = bp_states_create();
    signature_t *md5 = sg_create(9);

    // Fill a cluster with 16 KiB blocklets, against the compressor alone.
    std::vector<std::vector<uint8_t>> blocklets, hashes;
    // 700 blocklets are offered, about 11.5 MB before compression; added counts what the cluster
    // took, and the baselines below work on that number.
    for (uint32_t i = 0; i < 700; i++) {
        blocklets.push_back(data_for(i));
        std::vector<uint8_t> h(16);
        sg_digest(md5, blocklets.back().data(), kBlocklet, h.data());
        hashes.push_back(h);
    }
    bp_cluster_t *cluster = nullptr;
    uint32_t added = 0;
    double fill = time_of(rounds, [&] {
        // The destroy belongs to the timed fill from the second round on. The last round's cluster
        // is kept for the reads, the rebuild and the serialising.
        if (cluster) bp_cluster_destroy(cluster);
        cluster = bp_cluster_create(1, true, settings, states);
        // Reset each round, or the count would grow with the rounds and index past the blocklets.
        added = 0;
        for (size_t i = 0; i < blocklets.size(); i++)
            added += bp_cluster_add_blocklet(cluster, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, blocklets[i].data(),
                                             kBlocklet, kBlocklet, hashes[i].data(), 0, 1, nullptr);
    });
    std::vector<uint8_t> block(kBlocklet + 64);
    double compress_only = time_of(rounds, [&] {
        for (uint32_t i = 0; i < added; i++) {
            uint64_t stored = 0;
            ml_error_stack *e = compress_compress_this(7, 2, blocklets[i].data(), kBlocklet, block.data(),
                                                       block.size(), &stored);
            if (e) ml_error_stack_destroy(e);
        }
    });
    bench::row("cluster", "fill with " + std::to_string(added) + " LZJB 16 KiB blocklets", fill * 1e3, "ms",
               fill / compress_only, "compressor alone (target 1.1)");

    // Read them back, against decompression plus MD5.
    bp_cluster_context_t *context = bp_cluster_context_create(settings);
    std::vector<uint8_t> out(kBlocklet + 64);
    double read = time_of(rounds, [&] {
        for (uint32_t i = 0; i < added; i++) {
            uint32_t got = 0;
            ml_error_stack *e = bp_cluster_get_blocklet_data(cluster, nullptr, context, i, out.data(), out.size(), &got);
            if (e) bench::ok(e);
        }
    });
    // Compressed once outside the timing, so that the baseline holds decompression and MD5 alone.
    // Each copy is cut to its stored length, which the decompressor is given as its input size.
    std::vector<std::vector<uint8_t>> compressed;
    for (uint32_t i = 0; i < added; i++) {
        uint64_t stored = 0;
        bench::ok(compress_compress_this(7, 2, blocklets[i].data(), kBlocklet, block.data(), block.size(), &stored));
        compressed.emplace_back(block.begin(), block.begin() + stored);
    }
    double decompress_md5 = time_of(rounds, [&] {
        uint8_t digest[16];
        for (uint32_t i = 0; i < added; i++) {
            uint64_t length = 0;
            bench::ok(compress_decompress_this(compressed[i].data(), compressed[i].size(), out.data(), out.size(),
                                               &length));
            sg_digest(md5, out.data(), length, digest);
        }
    });
    bench::row("cluster", "read back every blocklet", read * 1e3, "ms", read / decompress_md5,
               "decompression + MD5 (target 1.15)");

    // Rebuild the header of the full body, against the same baseline.
    bp_cluster_round_body(cluster);
    bp_cluster_body_t *body = bp_cluster_get_body(cluster);
    // Each round rebuilds from a fresh copy, leaving the filled cluster's own body as it was;
    // allocating and copying the body count towards the time.
    double rebuild = time_of(rounds, [&] {
        bp_cluster_body_t *copy = nullptr;
        bench::ok(bp_cluster_body_create_sized("bench", body->length, &copy));
        memcpy(copy->data, body->data, body->length);
        bp_cluster_t *c = bp_cluster_create(1, false, settings, states);
        ml_error_stack *e = bp_cluster_reconstruct_header(nullptr, 1, copy, c, nullptr);
        // On failure the copy is still the caller's and is destroyed here; on success only the
        // destroy of c follows, so the copy is c's by then.
        if (e) {
            ml_error_stack_destroy(e);
            bp_cluster_body_destroy(copy);
        }
        bp_cluster_destroy(c);
    });
    bench::row("cluster", "rebuild a full body's header", rebuild * 1e3, "ms", rebuild / decompress_md5,
               "decompression + MD5 (target 2)");

    // Serialise with unchanged rows (a reference count changes) and with
    // changed rows (a slot's flag changes); check an entry against MD5.
    uint64_t size = bp_cluster_header_serialised_size(settings, states);
    std::vector<uint8_t> entry(size);
    // One serialisation is short, so it gets 50 times the rounds: 1,000 by default.
    const int serial_rounds = rounds * 50;
    double unchanged = time_of(serial_rounds, [&] {
        bp_cluster_increment_reference_count(cluster, nullptr, nullptr, 0, 1);
        bp_cluster_serialise_header(cluster, entry.data() + 64);
    });
    bool flip = false;
    double changed = time_of(serial_rounds, [&] {
        // The flag must alternate: setting the same value again would leave the rows unchanged
        // from the second round on.
        flip = !flip;
        bp_cluster_set_blocklet_flags(cluster, 0, 0x200, flip);
        bp_cluster_serialise_header(cluster, entry.data() + 64);
    });
    bench::row("cluster", "serialise an entry, rows unchanged", unchanged * 1e6, "us", unchanged / changed,
               "rows changed (target 0.15)");
    // Checks the entry left by the last changed-row round; a result of 0 ends the run.
    double check = time_of(serial_rounds, [&] {
        const char *part = nullptr;
        if (bp_cluster_check_serialised_header(settings, states, nullptr, entry.data() + 64, &part) == 0) exit(1);
    });
    uint8_t digest[16];
    double md5_only = time_of(serial_rounds, [&] { sg_digest(md5, entry.data(), entry.size(), digest); });
    bench::row("cluster", "check an entry", check * 1e6, "us", check / md5_only, "MD5 over its bytes (target 1.2)");
    // Both were made with settings, so they go before it does.
    bp_cluster_context_destroy(context);
    bp_cluster_destroy(cluster);

    // Cheap cluster-table tests on cached runs.
    char dir[] = "/tmp/cluster_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    bp_cluster_table_t *table = nullptr;
    const uint32_t clusters = 3968 * 16;
    bench::ok(bp_cluster_table_open(&table, nullptr, nullptr, dir, settings, states, true, clusters));
    std::vector<bool> bits(clusters + 1);
    std::mutex mutex;
    // Flags clusters 1, 4, 7 and so on, with bits as the mirror to compare answers against.
    // Clusters count from 1, hence the extra element in bits.
    for (uint32_t c = 1; c <= clusters; c += 3) {
        bench::ok(bp_cluster_table_set_flags(table, c, 0x01, true, BP_CLUSTER_TABLE_SET_PLAIN));
        bits[c] = true;
    }
    const uint32_t tests = 4000000;
    uint64_t yes = 0;
    auto t0 = clock_type::now();
    // The stride scatters the tests over the table. The 32-bit product wraps from i = 542,363,
    // harmlessly, since both loops compute the same sequence and the result stays within 1 to
    // clusters. For i = 9, 71,271 % 63,488 is 7,783, so cluster 7,784 is tested.
    for (uint32_t i = 0; i < tests; i++)
        yes += bp_cluster_table_test_flags_cheap(table, 1 + (i * 7919u) % clusters, 0x01, false) == 1;
    double cheap = bench::seconds_since(t0) / tests;
    uint64_t yes2 = 0;
    t0 = clock_type::now();
    for (uint32_t i = 0; i < tests; i++) {
        // The lock is taken per test, not around the loop, as its cost is part of the baseline.
        std::lock_guard<std::mutex> g(mutex);
        yes2 += bits[1 + (i * 7919u) % clusters];
    }
    double vector = bench::seconds_since(t0) / tests;
    // Equal sums show that both loops gave the same number of yes answers; a difference is printed
    // and the run goes on.
    if (yes != yes2) fprintf(stderr, "answers differ: %lu %lu\n", (unsigned long)yes, (unsigned long)yes2);
    bench::row("cluster", "cheap cluster-table test", cheap * 1e9, "ns", cheap / vector,
               "mutex + std::vector<bool> (target 3)");
    bench::ok(bp_cluster_table_close(table));
    // mkdtemp has replaced the X's in dir, so this removes just this run's directory, after the
    // table in it is closed.
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) return 1;
    sg_destroy(md5);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
    compress_finalise();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
