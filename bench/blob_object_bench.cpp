// Appending rows through the BLOB object beside writing the same chunks
// straight through the BLOB store, in the same run.
//
// Both write N rows (8-byte hashes, 4 KiB apart) into a fresh sub-tree in a
// scratch directory: the object by one append per row (its window flushes a
// chunk per BlockletBufferSize bytes) and a final write; the store by one
// create with the first chunk and one chunk write per window of the same
// size, rows prepared beforehand. Prints rows per second of each, and the
// time ratio (target: the object within 1.3x of the store) as table rows.
// Usage: blob_object_bench [million rows, default 10] [directory, default /tmp]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/usebanks.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void check(ml_error_stack *e, const char *what) {
    if (e == nullptr) return;
    fprintf(stderr, "%s: %s\n", what, ml_error_stack_text(e, 3));
    exit(1);
}

void corruption(void *, uint32_t, ml_log *) {
    fprintf(stderr, "sub-tree reported corrupt\n");
    exit(1);
}

struct SubTree {
    bp_blob_space_t *space;
    bp_blob_bplus_tree_t *tree;
};

SubTree open_tree(const std::string &dir, uint32_t number, bp_settings_t *settings, bp_statistics_t *statistics) {
    SubTree t{bp_blob_space_create(64, bp_settings_get_tag_width(settings)), nullptr};
    check(bp_blob_bplus_tree_create_files(dir.c_str(), number, settings, nullptr, nullptr), "create files");
    check(bp_blob_bplus_tree_create(&t.tree, nullptr, number, dir.c_str(), settings, nullptr, statistics, t.space,
                                    false, corruption, &t),
          "create");
    check(bp_blob_bplus_tree_open(t.tree, nullptr), "open");
    return t;
}

void close_tree(SubTree &t) {
    bp_blob_bplus_tree_destroy(t.tree, nullptr);
    bp_blob_space_destroy(t.space);
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t n = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 10) * 1000000ull;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    std::string dir = base + "/blob_object_bench." + std::to_string(getpid()) + "/";
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    bp_settings_t *settings = bp_settings_create();
    bp_statistics_t *statistics = bp_statistics_create();
    uint64_t window = bp_blob_blocklet_window_capacity(
        8, UINT64_MAX, uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE)));
    std::vector<uint8_t> tag(bp_settings_get_tag_width(settings), 0x5A);

    // The store alone: the chunks prepared first, then written.
    std::vector<bp_blob_blocklet_list_t *> chunks;
    for (uint64_t first = 0; first < n; first += window) {
        bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
        for (uint64_t i = first; i < first + window && i < n; i++) {
            uint64_t h = i * 0x9E3779B97F4A7C15ull;
            bp_blob_blocklet_list_append(l, i * 4096, &h, 8, uint32_t(i % 1000 + 1), 0, 4096, 4096, 0);
        }
        chunks.push_back(l);
    }
    SubTree a = open_tree(dir, 1, settings, statistics);
    auto t0 = std::chrono::steady_clock::now();
    bp_blob_header_t *h = bp_blob_header_create(settings);
    bp_blob_header_set_tag(h, tag.data());
    bp_blob_store_t *s = nullptr;
    check(bp_blob_bplus_tree_create_blob(a.tree, h, chunks[0], nullptr, &s), "create blob");
    for (size_t c = 1; c < chunks.size(); c++)
        check(bp_blob_store_write_blocklets(s, c * window, chunks[c], nullptr), "write chunk");
    check(bp_blob_bplus_tree_flush(a.tree, nullptr, false), "flush");
    double store_time = seconds(t0);
    bp_blob_store_destroy(s);
    bp_blob_header_destroy(h);
    close_tree(a);
    for (auto *l : chunks) bp_blob_blocklet_list_destroy(l);

    // The BLOB object, one append per row.
    SubTree b = open_tree(dir, 2, settings, statistics);
    t0 = std::chrono::steady_clock::now();
    bp_blob_t *blob = bp_blob_create_new(settings, statistics, nullptr, b.space, b.tree, 8, false);
    for (uint64_t i = 0; i < n; i++) {
        uint64_t hash = i * 0x9E3779B97F4A7C15ull;
        check(bp_blob_append_blocklet(blob, nullptr, i * 4096, uint32_t(i % 1000 + 1), 0, &hash, 8, 4096, 4096, 0),
              "append");
    }
    bp_blob_set_tag(blob, tag.data());
    bp_blob_set_flag(blob, nullptr, BP_BLOB_FLAG_PARTIAL, false);
    check(bp_blob_write(blob, nullptr), "write");
    double object_time = seconds(t0);
    bp_blob_destroy(blob, nullptr);
    close_tree(b);

    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    std::string rows = std::to_string(n) + " rows";
    bench::row("blob_object", "BLOB store chunks (" + rows + ")", double(n) / store_time, "rows/s");
    bench::row("blob_object", "appends through a BLOB object (" + rows + ", time target <= 1.3)",
               double(n) / object_time, "rows/s", object_time / store_time, "time over the BLOB store's");
    bp_statistics_destroy(statistics);
    bp_settings_destroy(settings);
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
