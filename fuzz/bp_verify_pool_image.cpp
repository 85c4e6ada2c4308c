// Fuzz harness: a small pool image (cluster bodies, the cluster header log
// and its index, the cluster table, the blocklet index, the BLOB tree)
// edited byte by byte by the input, then checked and rebuilt the ways an
// operator can: the full verify (depth 127, whose last phase is the
// reference-count verification) through the verify operation, the online
// reference-count rebuild started through it and run to its end by the
// pool's work queue, then liberate with reference counting turned off.
// Each step works on what the one before left. The pool is built once:
// four clusters of three blocklets (the fourth holding copies of the
// first's), three BLOBs naming them and a pattern; its states and
// statistics are put back before every input. Each input is a list of
// 5-byte edits (file: byte 0 modulo the image's file count; offset: 3 bytes
// little-endian modulo the file's size; a byte XORed in). Every step must
// end in success or an error, never an assertion, a crash or a hang.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/maint/bp_liberate.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/transforms/signature.h"
#include "fuzz/fuzz_files.h"

namespace {

namespace fs = std::filesystem;
// A cluster takes SLOTS blocklets of DATA bytes, 3 * 2000 = 6000 bytes, which stays well under the
// 65536-byte cluster body size set in build().
constexpr uint32_t DATA = 2000;
constexpr uint32_t SLOTS = 3;

// Log callback that discards its message, so the errors that damaged images provoke print nothing.
void quiet(void *, uint32_t, const char *, const char *, const char *, const char *, int, const char *) {}

// The bytes depend on n and i alone, so hash(), store_cluster() and store_blob() can make the same
// blocklet again instead of keeping it. The seed of (1, 2) is 7919 + 209458 + 1 = 217378.
std::vector<uint8_t> data_of(uint32_t n, uint32_t i) {
    std::vector<uint8_t> d(DATA);
    uint32_t x = n * 7919 + i * 104729 + 1;
    for (auto &b : d) {
        x = x * 1103515245 + 12345;
        // The byte comes from bits 16 to 23, since the low bits of such a power-of-two generator
        // repeat after short periods. The unsigned arithmetic wraps by definition.
        b = uint8_t(x >> 16);
    }
    return d;
}

// The members have two lifetimes. The log, settings, states and bp last as long as the process;
// cache, view, index and tree exist only between open() and close(), once for the build and once
// per input. The statistics object is replaced by each reset().
struct Pool {
    std::string dir;
    ml_log *log = nullptr;
    bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_blockpool_t *bp = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;
    bp_index *index = nullptr;
    bp_blob_tree_t *tree = nullptr;
    std::map<std::string, std::string> pristine;  // relative path -> bytes
    std::vector<int64_t> pristine_states;
    bp_statistics_t *pristine_statistics = nullptr;
    // The keys of pristine as a list, so that an edit can pick a file by number. Files with no
    // bytes are left out.
    std::vector<std::string> names;
    // Set only at the very end of build(). A build that returns early leaves it false, and then
    // every input is passed over.
    bool ready = false;

    // The digest goes into a 64-byte buffer and is then cut to the hash width of the settings, the
    // width that the BLOB rows use.
    std::vector<uint8_t> hash(uint32_t n, uint32_t i) {
        std::vector<uint8_t> d = data_of(n, i), out(64);
        signature_t *sg = sg_create(bp_settings_get_signature_id(settings));
        sg_digest(sg, d.data(), d.size(), out.data());
        sg_destroy(sg);
        out.resize(bp_settings_get_hash_width(settings));
        return out;
    }
    // Stops at the first part that fails and leaves the earlier ones set, so the caller still has
    // to run close() after a false return. The view is created over the cache, so the cache comes
    // first.
    bool open() {
        if (bp_cluster_cache_create(&cache, log, statistics, states, dir.c_str(), settings, nullptr, nullptr, nullptr,
                                    true) != nullptr)
            return false;
        if (bp_cluster_view_create(&view, log, cache, settings, statistics, states, nullptr) != nullptr) return false;
        ml_error_stack *e = bp_index_create(&index, statistics, states, dir + "index/", settings, BP_INDEX_CACHE_MEMORY);
        bool created = false;
        if (e == nullptr) e = bp_index_open(index, log, 4 * bp_cycle_size(settings), &created);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            return false;
        }
        e = bp_blob_tree_open(&tree, nullptr, false, log, (dir + "blobs/").c_str(), settings, statistics, states, 8);
        if (e == nullptr) e = bp_blob_tree_start(tree);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            return false;
        }
        return true;
    }
    // The view goes first: its flush and the return of its fill clusters come before the cache it
    // was created over is closed. Each pointer is tested and then cleared, so this works after a
    // partial open() and a second call does nothing.
    void close() {
        if (view != nullptr) {
            ml_error_stack_drop(bp_cluster_view_flush(view, log));
            ml_error_stack_drop(bp_cluster_view_return_fill_clusters(view, log));
            bp_cluster_view_destroy(view);
        }
        view = nullptr;
        if (cache != nullptr) ml_error_stack_drop(bp_cluster_cache_close(cache, log));
        cache = nullptr;
        if (tree != nullptr) bp_blob_tree_shutdown(tree);
        tree = nullptr;
        if (index != nullptr) ml_error_stack_drop(bp_index_close(index, log));
        index = nullptr;
    }
    // Writes cluster n with the contents of cluster number "of". With both equal the cluster gets
    // its own data; store_cluster(4, 1) gives cluster 4 the same three blocklets and hashes as
    // cluster 1.
    void store_cluster(uint32_t n, uint32_t of) {
        bp_cluster_t *c = nullptr;
        if (bp_cluster_cache_get_cluster_no_budget(cache, log, n, BP_CLUSTER_GET_COMPLETE, &c) != nullptr) abort();
        for (uint32_t i = 0; i < SLOTS; i++) {
            std::vector<uint8_t> d = data_of(of, i), h = hash(of, i);
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA, h.data(),
                                         0, 1, log))
                abort();
            bp_cycle_lock lock;
            // The lock is chosen by the blocklet's hash and is held across the insertion, then
            // given back through the same lock object.
            bp_index_lock_blocklet(index, log, &lock, h.data());
            ml_error_stack_drop(bp_index_add_entry(index, log, &lock, n, h.data()));
            bp_index_unlock(index, log, &lock);
        }
        if (bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW) != nullptr) abort();
    }
    // Each row is a pair of cluster number and slot, and t fills every byte of the tag, so
    // different t give different tags. Cluster number 0 stands for a pattern row, which names no
    // stored blocklet.
    void store_blob(uint8_t t, const std::vector<std::pair<uint32_t, uint32_t>> &rows) {
        bp_blob_t *b = nullptr;
        // Rows of full hashes: liberate's filter keys on them.
        const uint64_t width = bp_settings_get_hash_width(settings);
        if (bp_blob_tree_new_blob(tree, log, width, true, &b) != nullptr) abort();
        uint64_t offset = 0;
        for (auto [n, i] : rows) {
            // A pattern row has no blocklet to hash, so it gets zeros of the same width as the
            // other rows' hashes.
            std::vector<uint8_t> h = n == 0 ? std::vector<uint8_t>(width, 0) : hash(n, i);
            ml_error_stack_drop(bp_blob_append_blocklet(b, log, offset, n, n == 0 ? 7 : 0, h.data(), width, DATA, DATA,
                                         n == 0 ? uint32_t(BP_BLOB_ROW_PATTERN) : 0u));
            // Pattern rows advance the offset too, so the rows of a three-row BLOB lie at 0, 2000
            // and 4000.
            offset += DATA;
        }
        std::vector<uint8_t> tag(bp_blob_tree_get_tag_width(tree), t);
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        bp_blob_set_reference_counts(b, log, 1, 1);
        ml_error_stack_drop(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log));
        bp_blob_destroy(b, log);
    }
    // Makes the pool, fills it, closes it and then reads its files back as the pristine image. Any
    // failed step before the end returns with ready still false.
    void build() {
        // The scratch directory starts the memory banks.
        dir = fuzz_files::scratch_dir("verify_pool") + "/";
        ml_metrics_initialise();
        ml_thread_package_init();
        log = ml_log_create(nullptr, "fuzz", nullptr);
        ml_log_set_callback(log, quiet, nullptr);
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 7);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 65536);
        bp_settings_set_integer(settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 8192);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE, 512);
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 4096);
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 100);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_MIN_SIZE, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_FILE_COUNT, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
        states = bp_states_create();
        statistics = bp_statistics_create();
        // Small caches: every input opens the pool again.
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE,
                                int64_t(16 * bp_cluster_get_memory_size(settings, states)));
        // 8 * 65536 is room for eight cluster bodies, twice the four clusters in the pool.
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 8 * 65536);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_SIZE, 8 * 65536);
        const char *d = dir.c_str();
        // The on-disk parts must exist before open() can open them. The chain stops at the first
        // error.
        if (bp_cluster_header_index_create(statistics, log, d) != nullptr ||
            bp_cluster_header_log_create(statistics, settings, states, log, d) != nullptr ||
            bp_cluster_table_create(statistics, log, d) != nullptr ||
            bp_cluster_body_tree_create_directory(statistics, log, d) != nullptr ||
            bp_blob_tree_create((dir + "blobs/").c_str(), 1, settings, states, log, statistics) != nullptr)
            return;
        bp = bp_blockpool_create(d);
        // The blockpool comes with settings of its own. They are freed and replaced, so that a
        // setting changed through this struct is also what the verify and liberate code reads
        // through bp.
        bp_settings_destroy(bp->settings);
        bp->settings = settings;
        bp->states = states;
        bp->statistics = statistics;
        if (!open()) return;
        for (uint32_t n = 1; n <= 3; n++) store_cluster(n, n);
        store_cluster(4, 1);
        ml_error_stack_drop(bp_cluster_cache_flush_clusters(cache, log, {1, 2, 3, 4}));
        // The rows cover different cases: a pattern in BLOB 1, and in BLOB 3 the same blocklet
        // (cluster 2, slot 0) twice. No BLOB names cluster 4, nor the blocklets (1, 1), (2, 2) and
        // (3, 0).
        store_blob(1, {{1, 0}, {2, 1}, {0, 0}});
        store_blob(2, {{3, 2}, {1, 2}});
        store_blob(3, {{2, 0}, {2, 0}, {3, 1}});
        ml_error_stack_drop(bp_blob_tree_flush(tree, log, true));
        // The files are read only after everything is flushed and closed, so the image holds what
        // the open parts still had in memory.
        close();
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().string().substr(dir.size());
            std::string bytes = fuzz_files_slurp(e.path().string());
            // An empty file would make the edit's offset modulo the file size a division by zero.
            // Skipped files are not put back for an input either.
            if (bytes.empty()) continue;
            pristine[name] = bytes;
            names.push_back(name);
        }
        // Taken after close(), so that the states and statistics match the files just read.
        for (uint32_t n = 0; n < BP_STATES_COUNT; n++) pristine_states.push_back(bp_states_get(states, n));
        pristine_statistics = bp_statistics_snapshot(statistics);
        if (bp_access_create(&bp->access, log) != nullptr) return;
        bp->hash_width = uint64_t(bp_settings_get_hash_width(settings));
        ready = !names.empty();
    }
    // The states and statistics as the image was made; the work files of
    // the pool (states written by the online rebuild) go to admin/.
    void reset() {
        // Must run after the last input's close() and before the next open(): open() hands the
        // statistics pointer to the parts it creates, and the old object is destroyed here.
        for (uint32_t n = 0; n < BP_STATES_COUNT; n++) bp_states_set(states, n, pristine_states[n]);
        bp_statistics_destroy(statistics);
        statistics = bp_statistics_snapshot(pristine_statistics);
        // bp holds its own copy of the pointer, which would otherwise still refer to the destroyed
        // object.
        bp->statistics = statistics;
        // The previous input turned reference counting off for its liberate, and the settings
        // outlive the input.
        bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, 1);
        fs::create_directories(dir + "admin");
    }
    // A file that cannot be opened gives an empty string, just as an empty file does; build()
    // skips both.
    static std::string fuzz_files_slurp(const std::string &path) {
        std::string out;
        FILE *f = fopen(path.c_str(), "rb");
        if (f == nullptr) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }
};

// Liberate's hold of the pool's access, as a transaction holds it.
struct Holder {
    bp_access_t *access = nullptr;
    bp_access_lock_t *lock = nullptr;
};
// Keeps the lock in the Holder so that release(), which gets only the context, can find it again.
ml_error_stack *acquire(void *context, ml_log *, uint32_t mode, uint32_t operation) {
    auto *h = static_cast<Holder *>(context);
    return bp_access_acquire(h->access, mode, operation, false, &h->lock);
}
void release(void *context) {
    auto *h = static_cast<Holder *>(context);
    bp_access_release(h->access, h->lock);
    h->lock = nullptr;
}

Pool &pool() {
    static Pool p;
    // The log doubles as the mark that build() has run. It is never cleared, so a failed build is
    // not tried again.
    if (p.log == nullptr) p.build();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Pool &p = pool();
    // At most 160 bytes, which is 32 edits.
    if (!p.ready || size > 5 * 32) return 0;
    // The edits go to a copy, so the pristine image stays whole for the next input.
    std::map<std::string, std::string> files = p.pristine;
    // One to four bytes left at the end are ignored: 12 bytes make two edits.
    for (size_t i = 0; i + 5 <= size; i += 5) {
        std::string &f = files[p.names[data[i] % p.names.size()]];
        // The bytes 10, 2, 0 give 10 + 2 * 256 = 522; in a file of 512 bytes the edit then lands
        // at offset 10.
        const uint32_t at = data[i + 1] | (uint32_t(data[i + 2]) << 8) | (uint32_t(data[i + 3]) << 16);
        // XOR keeps the file's length, and a zero byte changes nothing. Two equal edits cancel
        // each other.
        f[at % f.size()] = static_cast<char>(f[at % f.size()] ^ data[i + 4]);
    }
    // Clears all that the previous input left, including files that its repairs added and the
    // image does not have.
    for (const auto &e : fs::directory_iterator(p.dir)) fs::remove_all(e.path());
    for (const auto &[name, bytes] : files) {
        fs::create_directories(fs::path(p.dir + name).parent_path());
        fuzz_files::put(p.dir + name, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    p.reset();
    if (p.open()) {
        bp_work_queue_t *queue = nullptr;
        ml_error_stack_drop(bp_work_queue_create(p.settings, p.statistics, p.log, &queue));
        // Put where the verify operation can reach it through bp. The queue is null if its
        // creation failed, hence the test before it is torn down.
        p.bp->component_state[BP_COMPONENT_WORK_QUEUE] = queue;
        const bp_verify_context_t context{p.bp, p.tree, p.index, p.view, nullptr, nullptr, nullptr, nullptr};
        // The status is required by the calls but not examined; what counts is that they return.
        int32_t status = 0;
        ml_error_stack_drop(bp_verify(&context, p.log, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &status));
        // The online rebuild: queued by the verify operation, which waits
        // for its work item (refused without a queue).
        ml_error_stack_drop(bp_verify(&context, p.log, BP_VERIFY_RCVOL, false, nullptr, 0, &status));
        // Liberate needs a pool without reference counts.
        bp_settings_set_integer(p.settings, BP_SETTINGS_REFERENCE_COUNTING, 0);
        Holder holder{p.bp->access, nullptr};
        const bp_liberate_context_t liberate{p.bp, p.tree, p.index, p.view, nullptr, acquire, release, &holder};
        ml_error_stack_drop(bp_liberate_run(&liberate, p.log, p.statistics, nullptr, 0, false));
        // The queue is ended before close() takes away the view, index and tree that its jobs may
        // use.
        if (queue != nullptr) {
            bp_work_queue_terminate(queue, p.log);
            bp_work_queue_destroy(queue);
        }
        // bp lives on into the next input and must not keep a pointer to the destroyed queue.
        p.bp->component_state[BP_COMPONENT_WORK_QUEUE] = nullptr;
    }
    // Also reached when open() failed, to release the parts it did create.
    p.close();
    return 0;
}
