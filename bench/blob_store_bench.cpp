// BLOB store benchmark, each figure beside its baseline in the same run on
// the same file system:
//   - creates (header record and a 32,768-row chunk, index in immediate
//     mode): fdatasyncs per create counted; creates/s against fio's
//     fdatasync rate divided by that count (target at least 0.8);
//   - reference commits (one more reference of an existing BLOB, as a
//     backup of duplicate data makes): commits/s and fdatasyncs per commit;
//   - reading every chunk of a 1M-row BLOB against MD5 over the same bytes
//     (target at least 0.7);
//   - defragmenting a sub-tree of SIZE_MIB heap on 1 and 4 threads against
//     fio's sequential read plus write of the same size;
//   - the BLOB space, 8 threads referencing, Read-locking and releasing
//     distinct tags, against a std::unordered_map of std::shared_mutex under
//     one std::mutex (target at least 0.5);
//   - BLOB map lookups over 100,000 ranges against std::map::upper_bound.
// Without fio the fio rows are skipped with a line saying so.
//   blob_store_bench [directory, default /var/tmp] [SIZE_MIB, default 1024] [part]
//   (CORVANE_BENCH_DIVISOR=N: 1/N of the creates, chunks read, space operations, map ranges and lookups)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_defrag.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_map.h"
#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/core/bp_settings.h"
#include "common/disk/bplustree.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_heap.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/signature.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bench::ok;
// Measures the BLOB store's layers one part at a time, each part building its own scratch data,
// timing a loop and printing its rates through bench::row. The disk parts work on a SubTree, which
// makes a fresh sub-tree on construction and removes it on destruction; the space and map parts
// run in memory. creates and commits share the syncs counter, fed by two global hooks that are set
// just before the timed loop and cleared right after it. main runs the parts one after another,
// which that sharing relies on.
constexpr const char *NAME = "blob_store";
constexpr uint64_t CHUNK_ROWS = 32768;

// Both hooks below add to this one counter, so it holds heap and index syncs together. It is
// atomic so that counts from different threads are not lost.
std::atomic<uint64_t> syncs{0};
void count_heap(char kind) {
    if (kind == 's') syncs++;
}
// Installed as a fault hook but used only to watch: it returns 0 each time, so no operation is
// made to fail. Only the first letter of the operation name is compared.
int count_index(const char *operation, const char *) {
    if (operation[0] == 's') syncs++;
    return 0;
}

void no_handler(void *, uint32_t, ml_log *) {}

// Builds a 16-byte tag, the width the spaces here are created with. The number goes into bytes 0
// to 7, highest byte first, so 258 puts 1 in byte 6 and 2 in byte 7. Different numbers give
// different tags, and byte order follows number order.
std::vector<uint8_t> tag_of(uint64_t n) {
    std::vector<uint8_t> t(16, 0);
    for (int i = 0; i < 8; i++) t[i] = uint8_t(n >> (56 - 8 * i));
    t[15] = 0x5A;
    return t;
}

// Makes rows n0 to n0 + count - 1, each 4096 bytes after the one before, so chunks built with
// adjoining ranges continue one another. The caller owns the list.
bp_blob_blocklet_list_t *chunk(uint64_t n0, uint64_t count) {
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
    for (uint64_t n = n0; n < n0 + count; n++) {
        uint8_t hash[8];
        // Only the low byte of the sum is kept: row 20 gives 260 + i, so its hash bytes run from 4
        // to 11. Hashes repeat every 256 rows.
        for (int i = 0; i < 8; i++) hash[i] = uint8_t(n * 13 + i);
        // The value 1 + n / 100 is shared by 100 rows in a run: rows 0 to 99 get 1, row 100 gets
        // 2, and the last row of a full first chunk, 32767, gets 328.
        bp_blob_blocklet_list_append(l, n * 4096, hash, 8, uint32_t(1 + n / 100), 0, 4096, 0, 0x2);
    }
    return l;
}

// Owns the directory, settings, space and tree of one sub-tree. The tree is given the settings,
// the space and the address of handler_object, so an instance must stay where it was built and
// must not be copied; a copy would also destroy everything twice.
struct SubTree {
    std::string blob;
    bp_settings_t *settings = bp_settings_create();
    bp_blob_space_t *space = bp_blob_space_create(1024, 16);
    bp_blob_bplus_tree_t *tree = nullptr;
    int handler_object = 0;
    explicit SubTree(const std::string &dir) : blob(dir + "/blob_store_bench/") {
        // The path is the same in each run, so whatever an earlier run left there is removed
        // before the files are created.
        std::string cmd = "rm -rf '" + blob + "'";
        if (system(cmd.c_str()) != 0) exit(1);
        ok(bp_blob_bplus_tree_create_files(blob.c_str(), 0, settings, nullptr, nullptr));
        ok(bp_blob_bplus_tree_create(&tree, nullptr, 0, blob.c_str(), settings, nullptr, nullptr, space, false,
                                     no_handler, &handler_object));
        ok(bp_blob_bplus_tree_open(tree, nullptr));
    }
    ~SubTree() {
        // The tree goes first because it was created over the space and the settings, and the
        // directory goes last, once nothing has its files open.
        bp_blob_bplus_tree_destroy(tree, nullptr);
        bp_blob_space_destroy(space);
        bp_settings_destroy(settings);
        std::string cmd = "rm -rf '" + blob + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    // Stores list as the first chunk of a new BLOB under tag_of(n). The header is needed only
    // during the call and is freed here; the list stays with the caller, who can pass it again.
    // The returned store is the caller's to destroy.
    bp_blob_store_t *create(uint64_t n, const bp_blob_blocklet_list_t *list) {
        bp_blob_header_t *h = bp_blob_header_create(settings);
        std::vector<uint8_t> t = tag_of(n);
        bp_blob_header_set_tag(h, t.data());
        bp_blob_store_t *s = nullptr;
        ok(bp_blob_bplus_tree_create_blob(tree, h, list, nullptr, &s));
        bp_blob_header_destroy(h);
        return s;
    }
    // Reopens a BLOB made by create: the tag leads to its strand, and the store is opened on that
    // strand. The caller destroys the store.
    bp_blob_store_t *find(uint64_t n) {
        ml_strand *strand = nullptr;
        std::vector<uint8_t> t = tag_of(n);
        ok(ml_strand_open(tree->strands, t.data(), nullptr, &strand));
        bp_blob_store_t *s = nullptr;
        ok(bp_blob_store_open(tree, strand, nullptr, &s));
        return s;
    }
};

void creates(const std::string &dir) {
    SubTree st(dir);
    bplustree_set_flush_mode(st.tree->strands->index, BPLUSTREE_FLUSH_IMMEDIATE);
    bp_blob_blocklet_list_t *l = chunk(0, CHUNK_ROWS);
    // The chunk is serialised here only to learn its size for the printed label.
    const uint64_t chunk_bytes = bp_blob_blocklet_list_write_chunk(l).size();
    const int n = bench::scaled(200);
    // The hooks go in after the sub-tree is open, so its setup syncs are not counted. syncs is not
    // reset here: it is still zero because main runs this part before commits.
    ml_disk_heap_io_hook = count_heap;
    ml_array_file_set_fault(count_index);
    auto t = clock_type::now();
    for (int i = 0; i < n; i++) bp_blob_store_destroy(st.create(uint64_t(i), l));
    double sec = bench::seconds_since(t);
    ml_disk_heap_io_hook = nullptr;
    ml_array_file_set_fault(nullptr);
    bp_blob_blocklet_list_destroy(l);
    double per_create = double(syncs.load()) / n, rate = n / sec;
    bench::row(NAME, "creates (32768-row chunk, " + std::to_string(chunk_bytes >> 10) + " KiB)", rate, "/s");
    bench::row(NAME, "fdatasyncs per create", per_create, "");
    if (!bench::have_fio()) {
        printf("fio not found: create rows against fio skipped\n");
        return;
    }
    // The baseline writes 4 KiB blocks with an fdatasync after each one, so its write rate is also
    // a sync rate.
    double iops = bench::fio_value("fio --name=blob_sync --filename=" + dir + "/blob_store_bench_fio.dat" +
                                " --rw=write --bs=4k --size=16M --fdatasync=1 --ioengine=psync --runtime=5",
                            dir + "/blob_store_bench_fio.json", "write", "iops");
    unlink((dir + "/blob_store_bench_fio.dat").c_str());
    // The target rate is what the disk's syncs alone would allow: at 1000 syncs/s and 2 syncs per
    // create that is 500 creates/s, so 450 measured gives 0.9. Both values must be above zero for
    // the division.
    if (iops > 0 && per_create > 0)
        bench::row(NAME, "creates vs fio fdatasync rate / syncs per create", rate, "/s", rate / (iops / per_create),
                   "fio 4k write+fdatasync " + std::to_string(int(iops)) + "/s");
}

// A reference commit: one more reference of an existing BLOB (its header
// record switched in the heap, the index entry naming it), as a backup of
// duplicate data makes; fdatasyncs per commit counted.
void commits(const std::string &dir) {
    SubTree st(dir);
    bplustree_set_flush_mode(st.tree->strands->index, BPLUSTREE_FLUSH_IMMEDIATE);
    bp_blob_blocklet_list_t *l = chunk(0, 64);
    bp_blob_store_destroy(st.create(1, l));
    bp_blob_blocklet_list_destroy(l);
    // Writes out the create before counting begins, so that its syncs are not charged to the
    // commits.
    ok(bp_blob_bplus_tree_flush(st.tree, nullptr, true));
    bp_blob_store_t *s = st.find(1);
    const int n = bench::scaled(400);
    // creates may have left its count here.
    syncs = 0;
    ml_disk_heap_io_hook = count_heap;
    ml_array_file_set_fault(count_index);
    auto t = clock_type::now();
    for (int i = 0; i < n; i++) {
        // The header is changed in a copy and handed back through bp_blob_store_update_header; the
        // copy belongs to this loop and is freed on each turn.
        bp_blob_header_t *h = bp_blob_store_copy_header(s);
        bp_blob_header_set_reference_counts(h, h->blob_references + 1, h->blocklet_references + 1);
        ok(bp_blob_store_update_header(s, h, false, nullptr));
        bp_blob_header_destroy(h);
        // The flush inside the loop makes every update a commit of its own. A single flush after
        // the loop would spread its syncs over all n updates and make the count per commit too
        // low.
        ok(bp_blob_bplus_tree_flush(st.tree, nullptr, false));
    }
    double sec = bench::seconds_since(t);
    ml_disk_heap_io_hook = nullptr;
    ml_array_file_set_fault(nullptr);
    bp_blob_store_destroy(s);
    bench::row(NAME, "reference commits", n / sec, "/s");
    bench::row(NAME, "fdatasyncs per reference commit", double(syncs.load()) / n, "");
}

void read_chunks(const std::string &dir) {
    SubTree st(dir);
    // 32 chunks make 1,048,576 rows. At least 2 are kept under a large divisor, so that a chunk
    // added by bp_blob_store_write_blocklets is read as well as the one written by create.
    const uint64_t chunks = std::max<uint64_t>(2, uint64_t(bench::scaled(32))), rows = chunks * CHUNK_ROWS;
    bp_blob_blocklet_list_t *l = chunk(0, CHUNK_ROWS);
    bp_blob_store_t *s = st.create(1, l);
    bp_blob_blocklet_list_destroy(l);
    std::vector<uint8_t> all;
    for (uint64_t c = 0; c < chunks; c++) {
        l = chunk(c * CHUNK_ROWS, CHUNK_ROWS);
        std::vector<uint8_t> bytes = bp_blob_blocklet_list_write_chunk(l);
        all.insert(all.end(), bytes.begin(), bytes.end());
        // Chunk 0 was already written by create, so for c = 0 the loop only collects its bytes for
        // the MD5 baseline. Later chunks go in at the row number where the previous one ended.
        if (c > 0) ok(bp_blob_store_write_blocklets(s, c * CHUNK_ROWS, l, nullptr));
        bp_blob_blocklet_list_destroy(l);
    }
    bp_blob_store_destroy(s);
    ok(bp_blob_bplus_tree_flush(st.tree, nullptr, true));
    const int rounds = 5;
    bp_blob_blocklet_list_t *got = bp_blob_blocklet_list_create(8, false);
    auto t = clock_type::now();
    for (int r = 0; r < rounds; r++) {
        // The BLOB is looked up again in each round, so opening it is part of the measured time.
        s = st.find(1);
        uint64_t next = 0, first = 0;
        for (;;) {
            // next is the first row still wanted. It moves on by the number of rows returned, and
            // an empty list marks the end; the total is checked against rows below.
            ok(bp_blob_store_read_blocklets(s, next, &first, nullptr, got));
            uint64_t count = bp_blob_blocklet_list_get_count(got);
            if (count == 0) break;
            next += count;
        }
        if (next != rows) {
            fprintf(stderr, "read %lu rows\n", static_cast<unsigned long>(next));
            exit(1);
        }
        bp_blob_store_destroy(s);
    }
    double sec = bench::seconds_since(t);
    bp_blob_blocklet_list_destroy(got);
    signature_t *md5 = sg_create(9);
    uint8_t digest[16];
    t = clock_type::now();
    for (int r = 0; r < rounds; r++) sg_digest(md5, all.data(), all.size(), digest);
    double md5_sec = bench::seconds_since(t);
    sg_destroy(md5);
    double mb = double(all.size()) * rounds / 1e6;
    // The ratio is MD5 time over read time, so higher is better: 1.5 s of MD5 against 2 s of
    // reading gives 0.75.
    bench::row(NAME, "read every chunk of a 1M-row BLOB", mb / sec, "MB/s", md5_sec / sec, "MD5 over the same bytes");
}

void defrag(const std::string &dir, uint64_t mib) {
    SubTree st(dir);
    bp_blob_blocklet_list_t *l = chunk(0, CHUNK_ROWS);
    const uint64_t bytes = bp_blob_blocklet_list_write_chunk(l).size();
    // Enough one-chunk BLOBs to fill the requested size, and at least one when the size is smaller
    // than a chunk.
    const uint64_t count = std::max<uint64_t>(1, (mib << 20) / bytes);
    for (uint64_t i = 0; i < count; i++) bp_blob_store_destroy(st.create(i, l));
    bp_blob_blocklet_list_destroy(l);
    ok(bp_blob_bplus_tree_flush(st.tree, nullptr, true));
    uint64_t heap = 0;
    // The size the tree reports, not the one requested, sets both the fio job size and the MB/s
    // figures.
    ok(bp_blob_bplus_tree_get_size(st.tree, &heap));
    double mb = double(heap) / 1e6;
    double fio_rw = 0;
    if (bench::have_fio()) {
        std::string job = "fio --name=blob_defrag --filename=" + dir + "/blob_store_bench_fio.dat --bs=1M --size=" +
                          std::to_string(heap >> 20) + "M --direct=1 --ioengine=psync";
        double w = bench::fio_value(job + " --rw=write --end_fsync=1", dir + "/blob_store_bench_fio.json", "write", "bw_bytes");
        double r = bench::fio_value(job + " --rw=read", dir + "/blob_store_bench_fio.json", "read", "bw_bytes");
        unlink((dir + "/blob_store_bench_fio.dat").c_str());
        // Defragmenting reads and then writes each byte, so the times per byte are added: 600 MB/s
        // read and 300 MB/s write give 200 MB/s. The value stays 0 when fio is missing or fails,
        // and the rows are then printed without a ratio.
        if (w > 0 && r > 0) fio_rw = 1 / (1 / r + 1 / w) / 1e6;
    } else {
        printf("fio not found: defragmentation rows against fio skipped\n");
    }
    // The second pass works on the tree that the first one has already defragmented.
    for (int threads : {1, 4}) {
        bp_settings_set_integer(st.settings, BP_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT, threads);
        // Starts writing out dirty pages left by earlier work, so that less of it falls into the
        // timed section.
        sync();
        auto t = clock_type::now();
        ok(bp_blob_bplus_tree_defrag_start(st.tree, nullptr));
        double started = bench::seconds_since(t);
        ml_error_stack *e = bp_blob_bplus_tree_defrag_run(st.tree, nullptr);
        double ran = bench::seconds_since(t);
        // The error from the run is handed to finish instead of being checked at once, so finish
        // is called whether or not the copy succeeded.
        ok(bp_blob_bplus_tree_defrag_finish(st.tree, e, nullptr));
        double sec = bench::seconds_since(t);
        printf("defragment on %d threads: start %.2f s, copy %.2f s, swap %.2f s\n", threads, started,
               ran - started, sec - ran);
        std::string what = "defragment " + std::to_string(heap >> 20) + " MiB, " + std::to_string(threads) +
                           (threads == 1 ? " thread" : " threads");
        if (fio_rw > 0)
            bench::row(NAME, what, mb / sec, "MB/s", mb / sec / fio_rw, "fio sequential read + write");
        else
            bench::row(NAME, what, mb / sec, "MB/s");
    }
}

void space() {
    const int threads = 8, per_thread = bench::scaled(200000);
    bp_blob_space_t *s = bp_blob_space_create(1024, 16);
    std::vector<std::vector<std::vector<uint8_t>>> tags(threads);
    // The thread number sits above bit 32, so no two threads share a tag: thread 3, index 5 gives
    // 0x300000005. What the threads compete for is the table, not the locks of single tags.
    for (int k = 0; k < threads; k++)
        for (int i = 0; i < 64; i++) tags[k].push_back(tag_of(uint64_t(k) << 32 | uint64_t(i)));
    // Runs body once per thread number and times it from the first start to the last join, so both
    // contenders carry the same cost of starting threads.
    auto run = [&](const std::function<void(int)> &body) {
        std::vector<std::thread> ts;
        auto t = clock_type::now();
        for (int k = 0; k < threads; k++) ts.emplace_back(body, k);
        for (auto &x : ts) x.join();
        return bench::seconds_since(t);
    };
    double ours = run([&](int k) {
        for (int i = 0; i < per_thread; i++) {
            const uint8_t *tag = tags[k][size_t(i) % 64].data();
            // The reference is taken before the lock and dropped after the unlock, so the record
            // is used only while this thread holds a reference to it.
            bp_blob_space_record_t *r = bp_blob_space_take_reference(s, tag);
            ok(bp_blob_space_lock(s, r, tag, BP_BLOB_LOCK_READ));
            bp_blob_space_unlock(s, r, tag, BP_BLOB_LOCK_READ);
            bp_blob_space_drop_reference(s, r, tag);
        }
    });
    bp_blob_space_destroy(s);
    struct Entry {
        std::shared_mutex lock;
        int references = 0;
    };
    std::mutex table_lock;
    std::unordered_map<std::string, std::unique_ptr<Entry>> table;
    double theirs = run([&](int k) {
        for (int i = 0; i < per_thread; i++) {
            const auto &t = tags[k][size_t(i) % 64];
            std::string key(t.begin(), t.end());
            Entry *e;
            {
                std::lock_guard<std::mutex> g(table_lock);
                auto &slot = table[key];
                if (!slot) slot = std::make_unique<Entry>();
                e = slot.get();
                // Raising the count under the mutex keeps e valid after the mutex is released,
                // since an entry is erased only when its count reaches zero.
                e->references++;
            }
            e->lock.lock_shared();
            e->lock.unlock_shared();
            {
                std::lock_guard<std::mutex> g(table_lock);
                // The count is lowered and the entry erased under one hold of the mutex, so nobody
                // can take a reference in between. As tags are not shared, the count goes from 1
                // to 0 here and each turn creates a new entry.
                if (--e->references == 0) table.erase(key);
            }
        }
    });
    double n = double(threads) * per_thread;
    bench::row(NAME, "BLOB space reference+Read lock+release, 8 threads", n / ours / 1e3, "k/s", theirs / ours,
               "unordered_map of shared_mutex under one mutex");
}

void map_lookups() {
    const uint64_t ranges = uint64_t(bench::scaled(100000)), lookups = uint64_t(bench::scaled(2000000));
    bp_blob_map_t *m = bp_blob_map_create();
    std::map<uint64_t, uint64_t> baseline;  // logical start -> stored first
    std::mt19937_64 rng(11);
    uint64_t logical = 0;
    for (uint64_t i = 0; i < ranges; i++) {
        // Each range two blocklets; stored numbers shuffled by block.
        uint64_t first = (i * 7919) % ranges * 2;
        // Each range covers two blocklets and starts three blocklets after the one before, which
        // leaves a gap of one. With 100,000 ranges, i = 1 gets stored numbers 15838 and 15839, and
        // i = 13 gets 5894 and 5895.
        bp_blob_map_add_range(m, first, first + 1, i * 3 * 4096, 2 * 4096);
        baseline[logical] = first;
        logical += 2;
    }
    bp_blob_map_complete(m);
    std::vector<uint64_t> keys(lookups);
    // Keys are drawn before the clock starts and lie below logical, so each one falls inside a
    // range. The fixed seed gives the same keys in each run.
    for (auto &k : keys) k = rng() % logical;
    uint64_t sum = 0;
    auto t = clock_type::now();
    for (uint64_t k : keys) sum += bp_blob_map_number(m, k);
    double ours = bench::seconds_since(t);
    uint64_t check = 0;
    t = clock_type::now();
    for (uint64_t k : keys) {
        // upper_bound finds the first range starting after k, so the one before it holds k: for k
        // = 3 that is the range starting at 2, and the answer is its first stored number plus 1. A
        // range starts at 0, so there is one to step back to.
        auto it = std::prev(baseline.upper_bound(k));
        check += it->second + (k - it->first);
    }
    double theirs = bench::seconds_since(t);
    bp_blob_map_destroy(m);
    // Comparing the sums checks the map against the baseline and also keeps both loops from being
    // optimised away as unused work.
    if (sum != check) {
        fprintf(stderr, "BLOB map answers differ\n");
        exit(1);
    }
    bench::row(NAME, "BLOB map lookups, " + std::to_string(ranges) + " ranges", lookups / ours / 1e6, "M/s", theirs / ours,
               "std::map::upper_bound");
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    // A third argument runs one part: creates, commits, read, defrag, space or map.
    std::string only = argc > 3 ? argv[3] : "";
    // With no third argument every part runs; a name that matches no part runs none.
    auto want = [&](const char *part) { return only.empty() || only == part; };
    if (want("creates")) creates(dir);
    if (want("commits")) commits(dir);
    if (want("read")) read_chunks(dir);
    if (want("defrag")) defrag(dir, mib);
    if (want("space")) space();
    if (want("map")) map_lookups();
    ml_thread_package_fini();
    ml_metrics_finalise();
    return 0;
}
