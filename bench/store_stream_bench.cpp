// Local store of a stream: an RMAN-like stream (8 KiB blocks with their
// headers, random payload) stored through the store stream into a pool on
// disk with LZJB clusters, first as new data, then again as duplicates.
// Baselines of the same run over the same bytes: the BLOB parser alone
// (detecting filter, blocklet parser, hashing), and the parser with LZJB
// compression of every blocklet. Ratios: duplicate pass / parser, new
// pass / parser + LZJB. Given a file (a tar of system files, say), its first
// SIZE_MIB are the stream instead.
//
//   store_stream_bench [directory] [SIZE_MIB] [FILE]   (at most 256 MiB are used)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_store_stream.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/filter/bp_filter.h"
#include "blockpool/filter/bp_filter_test_util.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/compress.h"

namespace {

// Bytes of fresh input per call, to the parser in parse and to the store stream in store alike, so
// both sides work on the same 4 MiB portions.
constexpr uint64_t kCall = 4 << 20;
// The function number for both the parser + LZJB baseline and the pool's compression setting. The
// two must agree, or the new-data ratio would compare different compressors.
constexpr uint32_t kLzjb = 7;

// The seed is fixed, so each run builds the same bytes. main passes whole MiB, a multiple of both
// 8 and 8192, so neither loop leaves a tail untouched.
std::vector<uint8_t> rman_stream(uint64_t total) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> v(total);
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
        uint64_t x = rng();
        memcpy(v.data() + i, &x, 8);
    }
    // Runs after the random fill, which would otherwise overwrite what rman8k_block puts into each
    // block.
    for (size_t at = 0; at + 8192 <= v.size(); at += 8192) bp_filter_test::rman8k_block(v.data() + at);
    return v;
}

// MB/s of the BLOB parser over the stream, with LZJB of every blocklet when
// asked.
double parse(const bp_settings_t *settings, const std::vector<uint8_t> &data, bool lzjb) {
    blocklet_parser *blocklets = bp_settings_create_parser(settings);
    bp_blob_parser *p = nullptr;
    bench::ok(bp_blob_parser_create(settings, blocklets, nullptr, 0, nullptr, nullptr, BP_FILTER_TYPE_UNKNOWN,
                                    nullptr, &p));
    std::vector<uint8_t> out(1 << 20), scratch(1 << 20);
    // fed counts the bytes offered so far, held those at the end of them that the parser has not
    // consumed. Each call therefore gets a window that starts at fed - held: the held bytes again,
    // then the fresh ones.
    uint64_t fed = 0, held = 0, sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (fed < data.size()) {
        const uint64_t fresh = std::min<uint64_t>(kCall, data.size() - fed);
        // True just for the call that reaches the end of the data. With 10 MiB the calls bring 4,
        // 4 and 2 MiB, and the third one sets it.
        const bool last = fed + fresh == data.size();
        bench::ok(bp_blob_parser_parse(p, data.data() + fed - held, held, fresh, last));
        bp_parsed_blocklet b;
        // Takes out the blocklets of this window before the consumed count is read and the window
        // moves on.
        while (bp_blob_parser_next_blocklet(p, &b)) {
            sink += b.length;
            if (lzjb && b.data != nullptr && b.length != 0) {
                // Four bytes of the length go in front of the payload, so the compressor gets
                // b.length + 4 bytes. Blocklets without data or of length 0 are skipped but still
                // pass through the sum above.
                memcpy(scratch.data(), &b.length, 4);
                memcpy(scratch.data() + 4, b.data, b.length);
                uint64_t stored = 0;
                ml_error_stack *e =
                    compress_compress_this(kLzjb, 2, scratch.data(), b.length + 4, out.data(), out.size(), &stored);
                if (e != nullptr) ml_error_stack_destroy(e);  // incompressible: stored plain
            }
        }
        fed += fresh;
        // What was not consumed is offered again. If the first 4194304 bytes are consumed up to
        // 4000000, held becomes 194304 and the next window starts at 4194304 - 194304 = 4000000.
        held = held + fresh - bp_blob_parser_consumed(p);
    }
    const double s = bench::seconds_since(t0);
    // The BLOB parser was created over the blocklet parser, so it goes first.
    bp_blob_parser_destroy(p);
    blocklet_parser_destroy(blocklets);
    return sink == 0 ? 0 : double(data.size()) / s / 1e6;
}

// Everything one pool needs, as plain pointers without a destructor. main sets dir, settings,
// states and statistics before open_pool and destroys the last three itself; open_pool fills in
// the rest and close_pool shuts it down.
struct Pool {
    // Must end in a slash, because the index path is made by appending "index/" to it.
    std::string dir;
    bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;
    bp_index *index = nullptr;
    bp_blob_tree_t *tree = nullptr;
    bp_blockpool_t *blockpool = nullptr;
    // Filled by lend_blockpool and handed back to release_blockpool together with the blockpool.
    bp_settings_t *own = nullptr;
    // Holds copies of the pointers above and is passed to the store streams by address, so the
    // Pool has to stay in place while a stream is open.
    bp_delete_context_t context{};
};

// Builds from the bottom up: the files of the cluster store, the cache, the view over that cache,
// then index and tree. The context comes last, because it copies pointers that must already be
// set.
void open_pool(Pool &p) {
    bench::create_cluster_store(p.statistics, p.settings, p.states, p.dir);
    bench::ok(bp_cluster_cache_create(&p.cache, nullptr, p.statistics, p.states, p.dir.c_str(), p.settings, nullptr,
                                      nullptr, nullptr, true));
    bench::ok(bp_cluster_view_create(&p.view, nullptr, p.cache, p.settings, p.statistics, p.states, nullptr));
    bench::ok(bp_index_create(&p.index, p.statistics, p.states, p.dir + "index/", p.settings, BP_INDEX_CACHE_MEMORY));
    bool created = false;
    // The size given is 64 cycles as the settings define them, so it follows a change of the
    // settings. The created flag is not looked at.
    bench::ok(bp_index_open(p.index, nullptr, 64 * bp_cycle_size(p.settings), &created));
    p.tree = bench::create_blob_tree(p.settings, p.states, p.statistics, p.dir);
    p.blockpool = bench::lend_blockpool(p.dir, p.settings, p.states, p.statistics, &p.own);
    // Taken from the same settings that the index and the tree were created with.
    p.blockpool->hash_width = bp_settings_get_hash_width(p.settings);
    p.context.blockpool = p.blockpool;
    p.context.tree = p.tree;
    p.context.index = p.index;
    p.context.view = p.view;
}

// The view gives back its fill clusters before it is destroyed, and it is destroyed before the
// cache it was built over is closed.
void close_pool(Pool &p) {
    bench::ok(bp_cluster_view_return_fill_clusters(p.view, nullptr));
    bp_cluster_view_destroy(p.view);
    bench::ok(bp_cluster_cache_close(p.cache, nullptr));
    bp_blob_tree_shutdown(p.tree);
    bench::ok(bp_index_close(p.index, nullptr));
    bench::release_blockpool(p.blockpool, p.own);
}

// MB/s of one store of the stream, up to its finish and the flushes that
// make it durable.
double store(Pool &p, const std::vector<uint8_t> &data) {
    bp_store_stream_options_t options;
    // The same filter type as in parse, so the store and its baselines both start without being
    // told the kind of data.
    options.filter_type = BP_FILTER_TYPE_UNKNOWN;
    bp_store_options_t store;
    bp_store_stream_t *s = nullptr;
    // The clock covers creating, finishing and destroying the stream as well as the writes.
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_store_stream_create(&p.context, nullptr, &options, &store, nullptr, &s));
    for (uint64_t at = 0; at < data.size(); at += kCall)
        bench::ok(bp_store_stream_write(s, nullptr, data.data() + at, std::min<uint64_t>(kCall, data.size() - at),
                                        false));
    // The stream itself tells the tag's width, and finish writes into this buffer. The tag is then
    // dropped, as nothing reads the BLOB back.
    std::vector<uint8_t> tag(bp_store_stream_get_tag_width(s));
    bench::ok(bp_store_stream_finish(s, nullptr, tag.data()));
    bp_store_stream_destroy(s, nullptr);
    // Both flushes lie inside the measured time; without them the rate would leave out work the
    // store still owes to the disk.
    bench::ok(bp_index_flush(p.index, nullptr));
    bench::ok(bp_blob_tree_flush(p.tree, nullptr, true));
    return double(data.size()) / bench::seconds_since(t0) / 1e6;
}

// Prints one tab-separated line. A negative ratio marks a row without a baseline and gives two
// dashes, while a ratio of 0 is printed as 0.00.
void row(const char *measure, double value, const char *unit, double ratio, const char *against) {
    if (ratio < 0)
        printf("ROW\tstore_stream\t%s\t%.1f\t%s\t-\t-\n", measure, value, unit);
    else
        printf("ROW\tstore_stream\t%s\t%.1f\t%s\t%.2f\t%s\n", measure, value, unit, ratio, against);
}

// The first total bytes of a file (fewer when it is shorter).
std::vector<uint8_t> file_stream(const char *path, uint64_t total) {
    std::vector<uint8_t> v(total);
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        exit(1);
    }
    // Cut to what fread delivered. An empty file gives an empty vector, which main turns into an
    // error.
    v.resize(fread(v.data(), 1, v.size(), f));
    fclose(f);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    // Text that isn't a number reads as 0, which is raised to 1 MiB further down; 1000 is cut to
    // 256.
    const uint64_t mib = std::min<uint64_t>(argc > 2 ? strtoull(argv[2], nullptr, 10) : 256, 256);
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    bench::ok(bp_master_filter_library_initialise());
    // mkdtemp replaces the six X characters in place, so the string has to be writable.
    std::string directory = base + "/store_stream_bench_XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    Pool p;
    p.dir = directory + "/";
    p.settings = bp_settings_create();
    bp_settings_set_integer(p.settings, BP_SETTINGS_INDEX_MIN_SIZE, 0);
    // Set before the settings are used to create the parsers or the pool.
    bp_settings_set_integer(p.settings, BP_SETTINGS_COMPRESSION_FUNCTION, kLzjb);
    p.states = bp_states_create();
    p.statistics = bp_statistics_create();
    const uint64_t total = std::max<uint64_t>(mib, 1) << 20;
    const std::vector<uint8_t> data = argc > 3 ? file_stream(argv[3], total) : rman_stream(total);
    if (data.empty()) {
        fprintf(stderr, "%s is empty.\n", argv[3]);
        return 1;
    }

    const double parser = parse(p.settings, data, false);
    const double parser_lzjb = parse(p.settings, data, true);
    open_pool(p);
    // The order matters: this pass puts in the data that the next one finds as duplicates.
    const double fresh = store(p, data);
    const double duplicate = store(p, data);
    close_pool(p);

    row("BLOB parser alone", parser, "MB/s", -1, "");
    row("BLOB parser + LZJB", parser_lzjb, "MB/s", -1, "");
    // Store rate over baseline rate: 300 MB/s against 400 MB/s prints 0.75.
    row("store, new data (LZJB)", fresh, "MB/s", parser_lzjb > 0 ? fresh / parser_lzjb : 0, "parser + LZJB");
    row("store, duplicate pass", duplicate, "MB/s", parser > 0 ? duplicate / parser : 0, "BLOB parser alone");
    // Follows close_pool, when the pool's files are no longer in use.
    std::filesystem::remove_all(directory);
    bp_statistics_destroy(p.statistics);
    bp_states_destroy(p.states);
    bp_settings_destroy(p.settings);
    bp_master_filter_library_finalise();
    return 0;
}
