// The BLOB tree beside its own parts, in the same run:
//   - find by tag with warm caches in a tree of 4 sub-trees (tags spread
//     round-robin) against opening the same tags' strands on the one strand
//     system that holds each (target at least 0.5);
//   - distinct iteration over the 4 sub-trees against one sub-tree iterator
//     over the same total in a single sub-tree (target at least 0.7);
//   - repair of a sub-tree whose index was lost, by its job on 1, 2 and 4
//     work-queue threads: heap MB/s beside fio's sequential read of a file
//     of the heap's size (rows skipped without fio).
// Instances per sub-tree: SIZE_MIB * 25 (at least 1000). The instances are
// written in a directory of the run's own under /dev/shm when it exists
// (each create syncs; the lookups and walks run on warm caches; runs at once
// do not meet), and the repaired sub-tree is then copied into the given
// directory, so that its heap lies on that file system.
//   blob_tree_bench [directory, default /var/tmp] [SIZE_MIB, default 1024] [part]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/disk/ml_strand_operations.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using bench::ok;
constexpr const char *NAME = "blob_tree";
constexpr uint32_t SUB_TREES = 4;

std::vector<uint8_t> tag_of(uint64_t n, uint64_t width) {
    std::vector<uint8_t> t(width, 0x5A);
    for (int i = 0; i < 8 && uint64_t(i) < width; i++) t[i] = uint8_t(n >> (56 - 8 * i));
    return t;
}

// One stored instance of tag n (one 4 KiB blocklet) in sub-tree t.
void put(bp_blob_bplus_tree_t *t, bp_settings_t *settings, uint64_t n) {
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
    uint64_t hash = n * 0x9E3779B97F4A7C15ull;
    bp_blob_blocklet_list_append(l, 0, &hash, 8, uint32_t(n % 1000 + 1), 0, 4096, 4096, 0x2);
    bp_blob_header_t *h = bp_blob_header_create(settings);
    std::vector<uint8_t> tag = tag_of(n, bp_settings_get_tag_width(settings));
    bp_blob_header_set_tag(h, tag.data());
    bp_blob_store_t *s = nullptr;
    ok(bp_blob_bplus_tree_create_blob(t, h, l, nullptr, &s));
    bp_blob_store_destroy(s);
    bp_blob_header_destroy(h);
    bp_blob_blocklet_list_destroy(l);
}

// A tree of `count` sub-trees in dir, opened and started (with a work
// queue when given).
struct Tree {
    std::string dir;
    bp_settings_t *settings;
    bp_statistics_t *statistics = bp_statistics_create();
    bp_states_t *states = bp_states_create();
    bp_blob_tree_t *tree = nullptr;
    Tree(const std::string &d, bp_settings_t *s, uint32_t count) : dir(d), settings(s) {
        fs::remove_all(dir);
        ok(bp_blob_tree_create(dir.c_str(), count, settings, states, nullptr, statistics));
    }
    void open(bp_work_queue_t *queue) {
        ok(bp_blob_tree_open(&tree, queue, false, nullptr, dir.c_str(), settings, statistics, states, 1024));
        ok(bp_blob_tree_start(tree));
    }
    void shut() {
        bp_blob_tree_shutdown(tree);
        tree = nullptr;
    }
    // Shuts the tree and moves its files to `to` (a copy, then the old
    // files removed).
    void move_to(const std::string &to) {
        shut();
        fs::remove_all(to);
        fs::copy(dir, to, fs::copy_options::recursive);
        fs::remove_all(dir);
        dir = to;
    }
    ~Tree() {
        shut();
        bp_states_destroy(states);
        bp_statistics_destroy(statistics);
        fs::remove_all(dir);
    }
};

// Find by tag through the tree of four against the strand open on the
// sub-tree holding each tag; then distinct iteration against one sub-tree
// iterator over the same total.
void lookups_and_iteration(const std::string &base, uint64_t per_sub_tree) {
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, SUB_TREES);
    const uint64_t width = bp_settings_get_tag_width(settings);
    const uint64_t total = per_sub_tree * SUB_TREES;
    Tree four(base + "/blob_tree_bench_four/", settings, SUB_TREES);
    four.open(nullptr);
    for (uint64_t n = 0; n < total; n++) put(bp_blob_tree_get_sub_tree(four.tree, uint32_t(n % SUB_TREES)), settings, n);
    ok(bp_blob_tree_flush(four.tree, nullptr, false));

    std::vector<uint64_t> order(total);
    for (uint64_t n = 0; n < total; n++) order[n] = n;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(47));
    const uint64_t lookups = std::min<uint64_t>(total, 200000);
    auto tree_pass = [&] {
        auto t0 = clock_type::now();
        for (uint64_t i = 0; i < lookups; i++) {
            std::vector<uint8_t> t = tag_of(order[i], width);
            bool skipped = false;
            uint32_t sub = 0;
            bp_blob_header_t *h = nullptr;
            ok(bp_blob_tree_find_header(four.tree, t.data(), false, bp_blob_tree_completeness::complete, nullptr,
                                        &skipped, &sub, &h));
            if (h == nullptr || sub != order[i] % SUB_TREES) {
                fprintf(stderr, "tag %lu not found where stored\n", (unsigned long)order[i]);
                exit(1);
            }
            bp_blob_header_destroy(h);
        }
        return double(lookups) / bench::seconds_since(t0);
    };
    auto index_pass = [&] {
        auto t0 = clock_type::now();
        for (uint64_t i = 0; i < lookups; i++) {
            std::vector<uint8_t> t = tag_of(order[i], width);
            ml_strand *s = nullptr;
            ok(ml_strand_open(bp_blob_tree_get_sub_tree(four.tree, uint32_t(order[i] % SUB_TREES))->strands, t.data(),
                              nullptr, &s));
            ml_strand_close(s);
        }
        return double(lookups) / bench::seconds_since(t0);
    };
    // The first passes warm the caches; the best of the next three counts.
    tree_pass();
    index_pass();
    double tree_rate = 0, index_rate = 0;
    for (int pass = 0; pass < 3; pass++) {
        tree_rate = std::max(tree_rate, tree_pass());
        index_rate = std::max(index_rate, index_pass());
    }
    std::string size = std::to_string(SUB_TREES) + " x " + std::to_string(per_sub_tree);
    bench::row(NAME, "strand open on the holding sub-tree (" + size + ")", index_rate, "/s");
    bench::row(NAME, "find by tag, warm (" + size + ", target >= 0.5)", tree_rate, "/s", tree_rate / index_rate,
               "strand open on one strand system");

    // Distinct iteration over the four against one sub-tree of the same
    // total, both loading each instance's store and header.
    auto distinct_pass = [&] {
        auto t0 = clock_type::now();
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_distinct(four.tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
        uint64_t seen = 0;
        for (;;) {
            bp_blob_header_t *h = nullptr;
            ok(bp_blob_tree_iterator_next_header(it, nullptr, &h, nullptr));
            if (h == nullptr) break;
            bp_blob_header_destroy(h);
            seen++;
        }
        bp_blob_tree_iterator_destroy(it);
        if (seen != total) {
            fprintf(stderr, "distinct iteration saw %lu of %lu\n", (unsigned long)seen, (unsigned long)total);
            exit(1);
        }
        return double(total) / bench::seconds_since(t0);
    };
    Tree one(base + "/blob_tree_bench_one/", settings, 1);
    one.open(nullptr);
    bp_blob_bplus_tree_t *single = bp_blob_tree_get_sub_tree(one.tree, 0);
    for (uint64_t n = 0; n < total; n++) put(single, settings, n);
    ok(bp_blob_tree_flush(one.tree, nullptr, false));
    auto single_pass = [&] {
        auto t0 = clock_type::now();
        bp_blob_bplus_tree_iterator_t *it = nullptr;
        ok(bp_blob_bplus_tree_create_iterator(single, BP_BLOB_ITERATE_ALL, false, nullptr, nullptr, &it));
        uint64_t seen = 0;
        while (!bp_blob_bplus_tree_iterator_is_at_end(it)) {
            bp_blob_store_t *s = nullptr;
            ok(bp_blob_bplus_tree_iterator_open_store(it, nullptr, &s));
            bp_blob_header_destroy(bp_blob_store_copy_header(s));
            bp_blob_store_destroy(s);
            ok(bp_blob_bplus_tree_iterator_next(it, nullptr));
            seen++;
        }
        bp_blob_bplus_tree_iterator_destroy(it);
        if (seen != total) {
            fprintf(stderr, "sub-tree iteration saw %lu of %lu\n", (unsigned long)seen, (unsigned long)total);
            exit(1);
        }
        return double(total) / bench::seconds_since(t0);
    };
    distinct_pass();
    single_pass();
    double distinct_rate = 0, single_rate = 0;
    for (int pass = 0; pass < 3; pass++) {
        distinct_rate = std::max(distinct_rate, distinct_pass());
        single_rate = std::max(single_rate, single_pass());
    }
    bench::row(NAME, "one sub-tree iterator (" + std::to_string(total) + ")", single_rate, "inst/s");
    bench::row(NAME, "distinct iteration (" + size + ", target >= 0.7)", distinct_rate, "inst/s",
               distinct_rate / single_rate, "one sub-tree iterator, same total");
    bp_settings_destroy(settings);
}

// Repair of sub-tree 0 (its index removed) by its job on k work-queue
// threads, timed from the start that finds the damage to the job's end.
void repair(const std::string &scratch, const std::string &base, uint64_t instances) {
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 2);
    Tree two(scratch + "/blob_tree_bench_repair/", settings, 2);
    two.open(nullptr);
    bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(two.tree, 0);
    for (uint64_t n = 0; n < instances; n++) put(sub, settings, n);
    two.move_to(base + "/blob_tree_bench_repair/");
    std::string sub_dir = bp_blob_bplus_tree_directory(two.dir, 0);
    uint64_t heap = fs::file_size(sub_dir + "blob_data.dat");
    double mb = double(heap) / 1e6;
    double fio_read = 0;
    if (bench::have_fio()) {
        std::string file = base + "/blob_tree_bench_fio.dat";
        fio_read = bench::fio_value("fio --name=blob_repair --filename=" + file + " --bs=1M --size=" +
                                        std::to_string(std::max<uint64_t>(1, heap >> 20)) +
                                        "M --direct=1 --ioengine=psync --rw=read",
                                    base + "/blob_tree_bench_fio.json", "read", "bw_bytes") /
                   1e6;
        unlink(file.c_str());
    } else {
        printf("fio not found: repair rows against fio skipped\n");
    }
    for (int threads : {1, 2, 4}) {
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, threads);
        bp_work_queue_t *queue = nullptr;
        ok(bp_work_queue_create(settings, nullptr, nullptr, &queue));
        fs::remove(sub_dir + "blob_index.dat");
        sync();
        auto t0 = clock_type::now();
        two.open(queue);
        while (!bp_blob_tree_wait_repair_jobs(two.tree, 0)) ms_sleep_ms(1);
        double t = bench::seconds_since(t0);
        if (bp_blob_tree_get_available_count(two.tree) != 2) {
            fprintf(stderr, "sub-tree 0 not repaired on %d threads\n", threads);
            exit(1);
        }
        std::string what = "repair of " + std::to_string(instances) + " instances (" +
                           std::to_string(heap >> 20) + " MiB heap), " + std::to_string(threads) + " thread" +
                           (threads > 1 ? "s" : "");
        if (fio_read > 0)
            bench::row(NAME, what, mb / t, "MB/s", mb / t / fio_read,
                       "fio sequential read " + std::to_string(int(fio_read)) + " MB/s");
        else
            bench::row(NAME, what, mb / t, "MB/s");
        bp_work_queue_terminate(queue, nullptr);
        two.shut();
        bp_work_queue_destroy(queue);
    }
    bp_settings_destroy(settings);
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    // A third argument runs one part: lookups or repair.
    std::string only = argc > 3 ? argv[3] : "";
    // At least 1,000 BLOBs per sub-tree (CORVANE_BENCH_DIVISOR=N: 1/N of that).
    uint64_t per_sub_tree = std::max<uint64_t>(uint64_t(bench::scaled(1000)), mib * 25);
    std::string scratch = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : dir) + "/blob_tree_bench_XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        fprintf(stderr, "cannot make a directory %s\n", scratch.c_str());
        return 1;
    }
    if (only.empty() || only == "lookups") lookups_and_iteration(scratch, per_sub_tree);
    if (only.empty() || only == "repair") repair(scratch, dir, per_sub_tree * SUB_TREES);
    fs::remove_all(scratch);
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
