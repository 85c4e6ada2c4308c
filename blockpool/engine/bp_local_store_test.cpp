// Tests of the local store installed in the engine: a pool made on disk
// gets the files of every store component and opens with its index,
// blocklet extractor, cluster cache, BLOB tree and retrieve queue; a
// transaction gets a cluster view over its session journal, commits with
// nothing stored and the pool reopens clean; a blocklet stored through a
// transaction's view reads back through the retrieve queue's reader; the
// flush mask "All" reaches every part, so what it flushed survives SIGKILL;
// an open that fails part-way closes what it opened and a later open works.
#include "blockpool/engine/bp_local_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/blob/bp_retrieve_queue_component.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_local_store_test_util.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/maint/bp_retrieve_blocklets.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"

namespace {

using bp_admin_test::take;

constexpr uint32_t DATA = 3000;

std::vector<uint8_t> noise(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> d(length);
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (uint32_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d[i] = uint8_t(x);
    }
    return d;
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class LocalStore : public bp_admin_test::AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_local_store_install();
        pool_dir = dir + "pool";
        bp_settings_t *settings = bp_settings_create();
        // A small Memory-mode index and two retrieve workers.
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 2);
        std::string made = take(bp_handle_create_blockpool(pool_dir.c_str(), settings, log));
        bp_settings_destroy(settings);
        ASSERT_EQ(made, "");
    }
    void TearDown() override {
        close_handle();
        ml_metrics_finalise();
        ml_thread_package_fini();
        AdminTest::TearDown();
    }
    void open_handle() {
        handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_LOCAL;
        rope_set_cstr(info->root_directory, pool_dir.c_str());
        ASSERT_EQ(take(bp_handle_connect(handle, info)), "");
        bp_connect_info_destroy(info);
        ASSERT_EQ(take(bp_handle_open(handle, BP_RECOVERY_BACKGROUND, nullptr, log)), "");
        pool = bp_handle_get_blockpool(handle);
    }
    void close_handle() {
        if (handle == nullptr) return;
        EXPECT_EQ(take(bp_handle_close(handle, true, nullptr, log)), "");
        bp_handle_destroy(handle);
        handle = nullptr;
        pool = nullptr;
    }
    bp_session_handle_t *session() {
        bp_session_handle_t *s = nullptr;
        EXPECT_EQ(take(bp_session_handle_create(handle, log, &s)), "");
        return s;
    }
    static void *view_of(bp_session_handle_t *s) {
        return bp_transaction_get_cluster_view(bp_session_handle_get_transaction(s));
    }
    std::vector<uint8_t> digest(const std::vector<uint8_t> &data) const { return local_store_test::digest(pool, data); }
    uint32_t store_blocklet(bp_session_handle_t *s, const std::vector<uint8_t> &d) {
        uint32_t n = 0;
        EXPECT_EQ(take(local_store_test::store_blocklet(pool, view_of(s), log, d, &n)), "");
        return n;
    }
    std::vector<uint8_t> tag_of(int n) {
        std::vector<uint8_t> t(bp_blockpool_get_tag_width(pool));
        for (size_t i = 0; i < t.size(); i++) t[i] = uint8_t(n * 31 + int(i));
        return t;
    }
    bool blob_found(int t) {
        bool found = false;
        uint32_t sum = 0;
        EXPECT_EQ(take(local_store_test::query_blob(pool, tag_of(t), &found, &sum)), "");
        return found && sum == 1;
    }
    // Whether the pool's index names cluster n for hash h.
    bool indexed(uint32_t n, const std::vector<uint8_t> &h) {
        bp_index *index = bp_blockpool_get_index(pool);
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        bool found = false;
        uint32_t got = 0;
        auto accept = [](void *user, ml_log *, void *, uint32_t cluster, bool *matched) -> ml_error_stack * {
            *matched = cluster == *static_cast<uint32_t *>(user);
            return nullptr;
        };
        EXPECT_EQ(take(bp_index_lookup(index, log, &lock, nullptr, h.data(), accept, &n, &found, &got)), "");
        bp_index_unlock(index, log, &lock);
        return found;
    }
    // The blocklet of hash h read from cluster n through the retrieve queue.
    std::vector<uint8_t> retrieve(bp_session_handle_t *s, uint32_t n, const std::vector<uint8_t> &h, uint64_t length,
                                  int32_t *code = nullptr) {
        std::vector<uint8_t> out(length);
        uint64_t key = 0;
        memcpy(&key, h.data(), sizeof key);
        bp_retrieve_blocklet_t record;
        bp_retrieve_blocklet_initialise(&record, nullptr, out.data(), key, n, 0, length, nullptr);
        bp_retrieve_queue_t *queue = bp_blockpool_get_retrieve_queue(pool);
        uint64_t job = bp_retrieve_queue_add_job(queue, bp_local_session_token(bp_session_handle_get_local(s)),
                                                 BP_RETRIEVE_BLOCKLETS_FULL_SET, &record, 1);
        std::string text = take(bp_retrieve_queue_wait_job(queue, job), code);
        if (code == nullptr) {
            EXPECT_EQ(text, "");
        }
        return out;
    }

    std::string pool_dir;
    bp_handle_t *handle = nullptr;
    bp_blockpool_t *pool = nullptr;
};

TEST_F(LocalStore, NewPoolOpensWithEveryComponentAndReopensClean) {
    // Creation made the files of each component.
    for (const char *f : {"/index/index_data.dat", "/index/index_tree.dat", "/clusters/cluster_table/reuse.dat",
                          "/clusters/cluster_header_index.dat", "/clusters/cluster_headers/0000.dat",
                          "/clusters/cluster_bodies", "/blobs/00000000/blob_index.dat"})
        EXPECT_TRUE(exists(pool_dir + f)) << f;
    for (int round = 0; round < 2; round++) {
        open_handle();
        ASSERT_NE(pool, nullptr);
        EXPECT_NE(bp_blockpool_get_index(pool), nullptr);
        EXPECT_NE(bp_blockpool_get_blocklet_extractor(pool), nullptr);
        EXPECT_NE(bp_blockpool_get_cluster_cache(pool), nullptr);
        EXPECT_NE(bp_blockpool_get_blob_tree(pool), nullptr);
        EXPECT_NE(bp_blockpool_get_retrieve_queue(pool), nullptr);
        EXPECT_EQ(bp_blockpool_get_index_cache_mode(pool), 2u);
        EXPECT_FALSE(bp_integrity_is_unclean(bp_blockpool_get_integrity(pool))) << round;
        // A writing transaction that stores nothing commits.
        bp_session_handle_t *s = session();
        ASSERT_NE(s, nullptr);
        EXPECT_NE(view_of(s), nullptr);
        EXPECT_EQ(take(bp_session_handle_start_operation(s, log, BP_ACCESS_SHARED_WRITE, 0, 0)), "");
        bp_session_handle_finish_operation(s);
        EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
        close_handle();
        EXPECT_FALSE(exists(pool_dir + "/admin/file_lock.txt"));
    }
}

TEST_F(LocalStore, BlockletStoredThroughATransactionReadsBackThroughTheRetrieveQueue) {
    open_handle();
    bp_session_handle_t *writer = session();
    ASSERT_EQ(take(bp_session_handle_start_operation(writer, log, BP_ACCESS_SHARED_WRITE, 0, 0)), "");
    std::vector<uint8_t> a = noise(DATA, 1), b = noise(DATA + 17, 2);
    uint32_t na = store_blocklet(writer, a), nb = store_blocklet(writer, b);
    ASSERT_NE(na, 0u);
    bp_session_handle_finish_operation(writer);
    EXPECT_EQ(take(bp_session_handle_destroy(writer, log)), "");
    // Another session reads both, also after a reopen.
    for (int round = 0; round < 2; round++) {
        bp_session_handle_t *reader = session();
        EXPECT_EQ(retrieve(reader, na, digest(a), a.size()), a) << round;
        EXPECT_EQ(retrieve(reader, nb, digest(b), b.size()), b) << round;
        // A cluster that was never made is refused, not read.
        int32_t code = 0;
        retrieve(reader, nb + 1000, digest(b), b.size(), &code);
        EXPECT_EQ(code, 6);
        EXPECT_EQ(take(bp_session_handle_destroy(reader, log)), "");
        close_handle();
        open_handle();
    }
}

TEST_F(LocalStore, FlushAllReachesEveryPartSoItSurvivesAKill) {
    std::vector<uint8_t> a = noise(DATA, 3);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        open_handle();
        bp_session_handle_t *s = session();
        if (bp_session_handle_start_operation(s, log, BP_ACCESS_SHARED_WRITE, 0, 0) != nullptr) _exit(2);
        uint32_t n = store_blocklet(s, a);
        if (n != 1) _exit(3);
        std::vector<uint8_t> h = digest(a);
        bp_cycle_lock lock;
        bp_index *index = bp_blockpool_get_index(pool);
        bp_index_lock_blocklet(index, log, &lock, h.data());
        ml_error_stack *e = bp_index_add_entry(index, log, &lock, n, h.data());
        bp_index_unlock(index, log, &lock);
        if (e != nullptr) _exit(4);
        if (local_store_test::store_blob(pool, log, tag_of(1), n, a) != nullptr) _exit(5);
        lines.clear();
        if (bp_flush(pool, BP_FLUSH_ALL, false, log, true) != nullptr) _exit(5);
        // Every part the mask names was handled and none failed.
        for (const char *part : {"Blob Tree All", "Index", "States", "Statistics", "Cluster Cache", "Cluster Table",
                                 "Cluster Header Index", "Cluster Queue"})
            if (!logged(std::string("Flushing \"") + part + "\" ...")) _exit(6);
        if (logged("Flush failed.")) _exit(7);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The pool reopens after the kill with all that was flushed; found
    // unclean, its open ran the recovery verify, which left it clean.
    open_handle();
    EXPECT_TRUE(logged("Verifying cluster tree"));
    EXPECT_FALSE(bp_integrity_is_unclean(bp_blockpool_get_integrity(pool)));
    EXPECT_TRUE(indexed(1, digest(a)));
    EXPECT_TRUE(blob_found(1));
    bp_session_handle_t *reader = session();
    EXPECT_EQ(retrieve(reader, 1, digest(a), a.size()), a);
    EXPECT_EQ(take(bp_session_handle_destroy(reader, log)), "");
}

// The sub-tree count of the pool's states (and of their backup) set to n.
void set_sub_tree_count(const std::string &pool_dir, int64_t n) {
    const std::string path = bp_blockpool_states_path((pool_dir + "/").c_str());
    bp_states_t *states = bp_states_create();
    ASSERT_EQ(take(bp_states_read(states, nullptr, nullptr, path.c_str(), false)), "");
    bp_states_set(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, n);
    ASSERT_EQ(take(bp_states_write(states, nullptr, nullptr, path.c_str(), true)), "");
    ASSERT_EQ(take(bp_states_backup(states, nullptr, nullptr, path.c_str())), "");
    bp_states_destroy(states);
}

TEST_F(LocalStore, FailedOpenClosesWhatItOpenedAndALaterOpenWorks) {
    // The BLOB tree opens after the index, the extractor and the cluster
    // cache: a BLOB directory in no layout it knows (states that count no
    // sub-tree, beside a sub-tree 0 that is not a directory) fails it there.
    const std::string blobs = pool_dir + "/blobs";
    ASSERT_EQ(rename(blobs.c_str(), (blobs + ".away").c_str()), 0);
    ASSERT_EQ(mkdir(blobs.c_str(), 0755), 0);
    {
        FILE *f = fopen((blobs + "/00000000").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    set_sub_tree_count(pool_dir, 0);
    handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    rope_set_cstr(info->root_directory, pool_dir.c_str());
    ASSERT_EQ(take(bp_handle_connect(handle, info)), "");
    bp_connect_info_destroy(info);
    std::string text = take(bp_handle_open(handle, BP_RECOVERY_BACKGROUND, nullptr, log));
    EXPECT_NE(text.find("Error opening the BLOB tree."), std::string::npos) << text;
    bp_blockpool_t *p = bp_handle_get_blockpool(handle);
    EXPECT_FALSE(bp_blockpool_is_open(p));
    for (uint32_t slot = 0; slot < BP_COMPONENT_COUNT; slot++) EXPECT_EQ(p->components[slot], nullptr) << slot;
    bp_handle_destroy(handle);
    handle = nullptr;
    ASSERT_EQ(system(("rm -rf '" + blobs + "'").c_str()), 0);
    ASSERT_EQ(rename((blobs + ".away").c_str(), blobs.c_str()), 0);
    set_sub_tree_count(pool_dir, 1);
    open_handle();
    EXPECT_NE(bp_blockpool_get_blob_tree(pool), nullptr);
}

// The local branches of the session's BLOB operations: query and query
// length of an absent and a stored tag (verbose pools log the query), find
// by tag, and deletes: too many references is 8, an unknown tag 5, the
// last reference releases the BLOB's blocklet in its cluster.
TEST_F(LocalStore, QueryFindAndDeleteOnALocalSession) {
    open_handle();
    bp_session_handle_t *s = session();
    ASSERT_EQ(take(bp_session_handle_start_operation(s, log, BP_ACCESS_SHARED_WRITE, 0, 0)), "");
    std::vector<uint8_t> a = noise(DATA, 4);
    uint32_t n = store_blocklet(s, a);
    ASSERT_NE(n, 0u);
    ASSERT_EQ(take(local_store_test::store_blob(pool, log, tag_of(1), n, a)), "");
    bp_session_handle_finish_operation(s);
    pool->verbose = 1;

    struct Case {
        int tag;
        uint32_t references;
        uint64_t length;
    };
    for (const Case &c : {Case{1, 1, DATA}, Case{2, 0, 0}}) {
        std::vector<uint8_t> tag = tag_of(c.tag);
        bp_query_blob_result_t q;
        lines.clear();
        EXPECT_EQ(take(bp_handle_query_blob(s, log, tag.data(), tag.size(), &q)), "") << c.tag;
        EXPECT_EQ(q.references, c.references) << c.tag;
        EXPECT_EQ(q.length, c.length) << c.tag;
        EXPECT_TRUE(logged("Querying BLOB ")) << c.tag;
        bool found = false;
        uint64_t length = 1;
        EXPECT_EQ(take(bp_handle_query_blob_length(s, log, tag.data(), &found, &length)), "") << c.tag;
        EXPECT_EQ(found, c.references != 0) << c.tag;
        EXPECT_EQ(length, c.length) << c.tag;
        void *blob = nullptr;
        bp_blockpool_t *where = nullptr;
        uint32_t skipped = 7;
        int32_t code = 0;
        std::string text =
            take(bp_session_handle_find_blob(s, tag.data(), 0, log, &skipped, &blob, &where), &code);
        if (c.references != 0) {
            EXPECT_EQ(text, "");
            EXPECT_NE(blob, nullptr);
            EXPECT_EQ(where, pool);
            EXPECT_EQ(skipped, 0u);
            local_store_test::destroy_blob(blob, log);
        } else {
            EXPECT_EQ(code, 5);
            EXPECT_EQ(text.rfind("Internal reference #0896D5CD.|", 0), 0u) << text;
            EXPECT_EQ(blob, nullptr);
            EXPECT_EQ(where, nullptr);
        }
    }
    // Each query of each tag counted once (the tree counts the full ones).
    EXPECT_EQ(bp_statistics_get(bp_blockpool_get_statistics(pool), BP_STAT_OP_QUERY_BLOB_COUNT), 4);

    // Deletes: too many references, an unknown tag, then the last reference.
    std::vector<uint8_t> one = tag_of(1), two = tag_of(2);
    int32_t code = 0;
    take(bp_session_handle_delete_blob(s, log, one.data(), 2, false, false, nullptr), &code);
    EXPECT_EQ(code, 8);
    take(bp_session_handle_delete_blob(s, log, two.data(), 1, false, false, nullptr), &code);
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    int64_t count = 0;
    EXPECT_EQ(take(local_store_test::slot_count(view_of(s), log, n, digest(a), &count)), "");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(take(bp_session_handle_delete_blob(s, log, one.data(), 1, false, false, nullptr)), "");
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    EXPECT_FALSE(blob_found(1));
    EXPECT_EQ(take(local_store_test::slot_count(view_of(s), log, n, digest(a), &count)), "");
    EXPECT_LE(count, 0);
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
    // The delete survives a reopen.
    close_handle();
    open_handle();
    EXPECT_FALSE(blob_found(1));
}

// A second store of the same data adds references to the stored BLOB: the
// local branch of the increment through the store dispatch, its operation
// statistics, and an unknown tag refused with 5.
TEST_F(LocalStore, ReferenceIncrementsOnALocalSession) {
    open_handle();
    bp_session_handle_t *s = session();
    ASSERT_EQ(take(bp_session_handle_start_operation(s, log, BP_ACCESS_SHARED_WRITE, 0, 0)), "");
    std::vector<uint8_t> a = noise(DATA, 5);
    uint32_t n = store_blocklet(s, a);
    ASSERT_EQ(take(local_store_test::store_blob(pool, log, tag_of(1), n, a)), "");
    bp_session_handle_finish_operation(s);
    std::vector<uint8_t> one = tag_of(1), two = tag_of(2);
    bp_statistics_operation_t operation;
    bp_statistics_operation_init(&operation);
    EXPECT_EQ(take(bp_handle_store_parsed_increment_references(s, log, one.data(), one.size(), 2, false, true, false,
                                                               &operation)),
              "");
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    EXPECT_EQ(operation.input_bytes, 2 * DATA);
    bp_query_blob_result_t q;
    EXPECT_EQ(take(bp_handle_query_blob(s, log, one.data(), one.size(), &q)), "");
    EXPECT_EQ(q.references, 3u);
    int32_t code = 0;
    std::string text = take(bp_handle_store_parsed_increment_references(s, log, two.data(), two.size(), 1, false,
                                                                        true, false, &operation),
                            &code);
    EXPECT_EQ(code, 5) << text;
    EXPECT_EQ(operation.input_bytes, 2 * DATA);
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
    close_handle();
    open_handle();
    s = session();
    EXPECT_EQ(take(bp_handle_query_blob(s, log, one.data(), one.size(), &q)), "");
    EXPECT_EQ(q.references, 3u);
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
}

// The retrieve dispatch on a local session: the local retrieve stream
// reads a stored BLOB byte-identical in whole, in 1-byte reads and after
// seeks, in both buffer modes; a whole-BLOB file retrieve writes it; an
// unknown tag is 5.
TEST_F(LocalStore, RetrieveDispatchReadsALocalBlob) {
    open_handle();
    bp_session_handle_t *s = session();
    ASSERT_EQ(take(bp_session_handle_start_operation(s, log, BP_ACCESS_SHARED_WRITE, 0, 0)), "");
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rows;
    std::vector<uint8_t> whole;
    for (uint32_t i = 0; i < 5; i++) {
        std::vector<uint8_t> d = noise(DATA + 97 * i, 10 + i);
        rows.push_back({store_blocklet(s, d), d});
        whole.insert(whole.end(), d.begin(), d.end());
    }
    const std::vector<uint8_t> tag = tag_of(5);
    ASSERT_EQ(take(local_store_test::store_blob_rows(pool, log, tag, rows)), "");
    bp_session_handle_finish_operation(s);

    for (uint32_t mode : {0u, 1u}) {
        bp_retrieve_stream_handle_t *r = nullptr;
        ASSERT_EQ(take(bp_handle_retrieve_stream_create(s, log, tag.data(), tag.size(), mode, false, nullptr, &r)),
                  "");
        EXPECT_EQ(bp_handle_retrieve_stream_get_length(r), whole.size());
        // Reads of 1 byte, then of odd sizes, then seeks back and forth.
        std::vector<uint8_t> got;
        for (uint64_t step : {1ull, 1ull, 1ull, 777ull, 4096ull, 100000ull}) {
            std::vector<uint8_t> b(step);
            uint64_t n = 0;
            EXPECT_EQ(take(bp_handle_retrieve_stream_read(r, log, b.data(), step, &n)), "") << mode;
            got.insert(got.end(), b.begin(), b.begin() + int64_t(n));
            while (n < step && !bp_handle_retrieve_stream_is_at_end(r)) {
                uint64_t more = 0;
                EXPECT_EQ(take(bp_handle_retrieve_stream_read(r, log, b.data(), step - n, &more)), "");
                got.insert(got.end(), b.begin(), b.begin() + int64_t(more));
                n += more;
                if (more == 0) break;
            }
        }
        EXPECT_TRUE(bp_handle_retrieve_stream_is_at_end(r));
        EXPECT_EQ(got, whole) << mode;
        for (uint64_t at : {uint64_t(DATA) + 5, uint64_t(3), whole.size() - 10}) {
            ASSERT_EQ(take(bp_handle_retrieve_stream_seek(r, log, at)), "");
            EXPECT_EQ(bp_handle_retrieve_stream_tell(r), at);
            std::vector<uint8_t> b(10);
            uint64_t n = 0;
            EXPECT_EQ(take(bp_handle_retrieve_stream_read(r, log, b.data(), b.size(), &n)), "");
            ASSERT_GT(n, 0u);
            EXPECT_TRUE(std::equal(b.begin(), b.begin() + int64_t(n), whole.begin() + int64_t(at))) << at;
        }
        EXPECT_EQ(take(bp_handle_retrieve_stream_destroy(r, log)), "");
    }
    // The whole BLOB into a file.
    const std::string out_path = dir + "out";
    bp_file_spec_t out{};
    out.path = out_path.c_str();
    ASSERT_EQ(take(bp_handle_retrieve_file(s, log, nullptr, tag.data(), tag.size(), &out, true, nullptr)), "");
    EXPECT_EQ(test_capture::slurp(out_path), std::string(whole.begin(), whole.end()));
    std::vector<uint8_t> unknown = tag;
    unknown[0] ^= 1;
    bp_retrieve_stream_handle_t *r = nullptr;
    int32_t code = 0;
    take(bp_handle_retrieve_stream_create(s, log, unknown.data(), unknown.size(), 0, false, nullptr, &r), &code);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
}

// A local session stores a file through the store dispatch and reads it
// back byte-identical through the retrieve dispatch (cmp of the files); a
// second store of the same file adds only references (no cluster grows);
// deleting one reference keeps the data, deleting the other releases every
// blocklet. Done on the engine handle and session directly.
TEST_F(LocalStore, FileStoredLocallyRetrievesIdenticalAndDeletesBringCountsBack) {
    // Mixed content: compressible runs, noise and a zero run.
    std::string data;
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> n = noise(5000 + 37 * i, 100 + i);
        data.append(n.begin(), n.end());
        data.append(size_t(3000 + i), char('a' + i % 26));
    }
    data.append(200000, '\0');
    const std::string in_path = dir + "in", out_path = dir + "out";
    {
        FILE *f = fopen(in_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
    }
    open_handle();
    bp_session_handle_t *s = session();
    bp_file_spec_t in{};
    in.path = in_path.c_str();
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;  // one reference per store
    std::vector<uint8_t> tag(bp_blockpool_get_tag_width(pool)), again(tag.size());
    uint64_t stored = 0;
    bp_statistics_operation_t first;
    bp_statistics_operation_init(&first);
    ASSERT_EQ(take(bp_handle_store_file(s, log, nullptr, &in, &params, &flags, false, false, false, nullptr,
                                        tag.data(), &stored, nullptr, &first)),
              "");
    EXPECT_EQ(stored, data.size());
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    const uint32_t highest = bp_cluster_cache_get_highest_cluster_number(bp_blockpool_get_cluster_cache(pool));
    // The same file again: the same tag, two references, no new cluster.
    ASSERT_EQ(take(bp_handle_store_file(s, log, nullptr, &in, &params, &flags, false, false, false, nullptr,
                                        again.data(), &stored, nullptr, nullptr)),
              "");
    EXPECT_EQ(again, tag);
    EXPECT_EQ(bp_cluster_cache_get_highest_cluster_number(bp_blockpool_get_cluster_cache(pool)), highest);
    bp_query_blob_result_t q;
    EXPECT_EQ(take(bp_handle_query_blob(s, log, tag.data(), tag.size(), &q)), "");
    EXPECT_EQ(q.references, 2u);
    EXPECT_EQ(q.length, data.size());
    // A store stream on the session writes a range of the stored BLOB
    // between two writes of its own; it reads back as those bytes.
    {
        bp_store_stream_handle_t *w = nullptr;
        ASSERT_EQ(take(bp_handle_store_stream_create(s, log, &params, &flags, false, false, false, nullptr, &w)), "");
        const std::vector<uint8_t> x = noise(7000, 7), y = noise(3000, 8);
        ASSERT_EQ(take(bp_handle_store_stream_write(w, log, x.data(), x.size(), false)), "");
        uint64_t written = 0;
        bool corrupt = true;
        ASSERT_EQ(take(bp_handle_store_stream_write_from_blob(w, log, tag.data(), false, 4000, 90000, &written,
                                                              &corrupt)),
                  "");
        EXPECT_EQ(written, 90000u);
        EXPECT_FALSE(corrupt);
        ASSERT_EQ(take(bp_handle_store_stream_write(w, log, y.data(), y.size(), true)), "");
        std::vector<uint8_t> stitched(tag.size());
        ASSERT_EQ(take(bp_handle_store_stream_finish(w, log, stitched.data())), "");
        EXPECT_EQ(take(bp_handle_store_stream_destroy(w, log)), "");
        std::string expected(x.begin(), x.end());
        expected.append(data, 4000, 90000);
        expected.append(y.begin(), y.end());
        bp_file_spec_t back{};
        const std::string stitched_path = dir + "stitched";
        back.path = stitched_path.c_str();
        ASSERT_EQ(take(bp_handle_retrieve_file(s, log, nullptr, stitched.data(), stitched.size(), &back, true,
                                               nullptr)),
                  "");
        std::ifstream in(stitched_path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(take(bp_session_handle_delete_blob(s, log, stitched.data(), 1, false, false, nullptr)), "");
    }
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
    // Read back after a reopen, with the final hash checked.
    close_handle();
    open_handle();
    s = session();
    bp_file_spec_t out{};
    out.path = out_path.c_str();
    ASSERT_EQ(take(bp_handle_retrieve_file(s, log, nullptr, tag.data(), tag.size(), &out, true, nullptr)), "");
    EXPECT_EQ(system(("cmp -s '" + in_path + "' '" + out_path + "'").c_str()), 0);
    // One delete keeps the data readable; the second releases it all.
    EXPECT_EQ(take(bp_session_handle_delete_blob(s, log, tag.data(), 1, false, false, nullptr)), "");
    unlink(out_path.c_str());
    ASSERT_EQ(take(bp_handle_retrieve_file(s, log, nullptr, tag.data(), tag.size(), &out, true, nullptr)), "");
    EXPECT_EQ(system(("cmp -s '" + in_path + "' '" + out_path + "'").c_str()), 0);
    EXPECT_EQ(take(bp_session_handle_delete_blob(s, log, tag.data(), 1, false, false, nullptr)), "");
    EXPECT_EQ(take(bp_handle_query_blob(s, log, tag.data(), tag.size(), &q)), "");
    EXPECT_EQ(q.references, 0u);
    EXPECT_FALSE(logged("was too low"));
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
}

// The store-parsed handle on a local session: blocklets handed to its
// parsed store make a BLOB at finish; a second handle that matches the same
// blocklet and is destroyed unfinished takes its reference back.
TEST_F(LocalStore, StoreParsedHandleOnALocalSession) {
    open_handle();
    bp_session_handle_t *s = session();
    const std::vector<uint8_t> a = noise(DATA, 7), tag = tag_of(3);
    bp_store_parsed_handle_t *h = nullptr;
    ASSERT_EQ(take(bp_handle_store_parsed_create(s, nullptr, log, &h)), "");
    EXPECT_EQ(bp_handle_store_parsed_get_session_handle(h), s);
    ASSERT_EQ(take(local_store_test::parsed_data(pool, bp_handle_store_parsed_get_store(h), log, a)), "");
    ASSERT_EQ(take(local_store_test::parsed_finish(bp_handle_store_parsed_get_store(h), log, tag)), "");
    EXPECT_EQ(take(bp_handle_store_parsed_destroy(h, log)), "");
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    EXPECT_TRUE(blob_found(3));

    ASSERT_EQ(take(bp_handle_store_parsed_create(s, nullptr, log, &h)), "");
    ASSERT_EQ(take(local_store_test::parsed_data(pool, bp_handle_store_parsed_get_store(h), log, a)), "");
    EXPECT_EQ(take(bp_handle_store_parsed_destroy(h, log)), "");
    EXPECT_FALSE(bp_session_handle_in_operation(s));
    // One reference left on the blocklet: the BLOB's.
    int32_t code = 0;
    std::vector<uint8_t> got = retrieve(s, 1, digest(a), a.size(), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(got, a);
    int64_t count = 0;
    EXPECT_EQ(take(local_store_test::slot_count(view_of(s), log, 1, digest(a), &count)), "");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
}

// A child stores files and deletes on a local session, each operation
// committed by its own transaction, and is killed at sampled points of the
// file layer (index, clusters, BLOB sub-trees, journals, admin files).
// After a reopen every operation reported done holds: stored BLOBs read
// back byte-identical, the deleted one is gone; the interrupted operation
// left its BLOB absent or whole. Every point with CORVANE_FULL_KILL_LOOP.
TEST_F(LocalStore, KilledSessionLosesNoCommittedWork) {
    namespace fs = std::filesystem;
    const uint32_t size = disk_test::full_kill_loop() ? 200000 : 30000;
    std::vector<std::string> data(3);
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> n = noise(size, 300 + uint32_t(i));
        data[size_t(i)].assign(n.begin(), n.end());
    }
    data[1] = data[0].substr(0, size / 2) + data[1].substr(0, size / 2);  // shares blocklets with the first
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        paths.push_back(dir + "in" + std::to_string(i));
        FILE *f = fopen(paths.back().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data[size_t(i)].data(), 1, data[size_t(i)].size(), f), data[size_t(i)].size());
        fclose(f);
    }
    // One queue writer, so runs make (nearly) the same calls.
    {
        bp_blockpool_t *p = bp_blockpool_create(pool_dir.c_str());
        ASSERT_EQ(take(bp_settings_read_file(nullptr, log, p->settings, p->settings_file.c_str())), "");
        bp_settings_set_integer(p->settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        ASSERT_EQ(take(bp_settings_write_file(nullptr, log, p->settings, p->settings_file.c_str())), "");
        bp_blockpool_destroy(p);
    }
    const fs::path live(pool_dir);
    const std::string saved = dir + "saved";
    fs::copy(live, saved, fs::copy_options::recursive);
    auto restore = [&] {
        fs::remove_all(live);
        fs::copy(saved, live, fs::copy_options::recursive);
    };
    // Operations: store 0, store 1, delete 0, store 2; each its own session.
    std::vector<std::vector<uint8_t>> tags(3);
    auto work = [&](const disk_test::Report &report) {
        open_handle();
        for (uint64_t op = 0; op < 4; op++) {
            bp_session_handle_t *s = session();
            if (s == nullptr) _exit(2);
            ml_error_stack *e = nullptr;
            if (op == 2) {
                e = bp_session_handle_delete_blob(s, log, tags[0].data(), 1, false, false, nullptr);
            } else {
                const size_t i = op == 3 ? 2 : op;
                bp_file_spec_t in{};
                in.path = paths[i].c_str();
                bp_blob_store_params_t params;
                bp_blob_store_flags_t flags;
                flags.bnp = 1;
                tags[i].assign(bp_blockpool_get_tag_width(pool), 0);
                uint64_t stored = 0;
                e = bp_handle_store_file(s, log, nullptr, &in, &params, &flags, false, false, false, nullptr,
                                         tags[i].data(), &stored, nullptr, nullptr);
            }
            e = ml_error_stack_keep_first(e, bp_session_handle_destroy(s, log));
            if (e != nullptr) {
                fprintf(stderr, "op %lu: %s\n", (unsigned long)op, take(e).c_str());
                _exit(3);
            }
            report(op);
        }
        close_handle();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), 4u);
    // The tags, from a run in this process (the workload is deterministic).
    restore();
    work([](uint64_t) {});
    std::vector<disk_test::KillPoint> points = disk_test::kill_points(full);
    ASSERT_FALSE(points.empty());
    const size_t step = disk_test::full_kill_loop() ? 1 : std::max<size_t>(1, points.size() / 3);
    std::set<size_t> seen;
    const std::string out_path = dir + "out";
    for (size_t p = step / 2; p < points.size(); p += step) {
        restore();
        disk_test::KillRun run = disk_test::kill_run(points[p].at, points[p].tear, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << points[p].at << " exit " << run.exit_code;
        const size_t done = run.reports.size();
        seen.insert(done);
        const std::string where = std::to_string(points[p].at) + (points[p].tear ? " torn " : " ") +
                                  full.names[points[p].at - 1] + " after " + std::to_string(done) + " operations";
        open_handle();
        bp_session_handle_t *s = session();
        for (size_t i = 0; i < 3; i++) {
            bp_query_blob_result_t q;
            EXPECT_EQ(take(bp_handle_query_blob(s, log, tags[i].data(), tags[i].size(), &q)), "") << where;
            // The operation that makes or removes BLOB i, in run order.
            const size_t made = i == 2 ? 3 : i, removed = i == 0 ? 2 : 4;
            // The operation in progress when killed (number `done`) left it
            // either way.
            if (done > made && done < removed) {
                EXPECT_EQ(q.references, 1u) << where << " BLOB " << i;
            }
            if (done > removed || done < made) {
                EXPECT_EQ(q.references, 0u) << where << " BLOB " << i;
            }
            if (q.references == 0) continue;
            unlink(out_path.c_str());
            bp_file_spec_t out{};
            out.path = out_path.c_str();
            EXPECT_EQ(take(bp_handle_retrieve_file(s, log, nullptr, tags[i].data(), tags[i].size(), &out, true,
                                                   nullptr)),
                      "")
                << where << " BLOB " << i;
            EXPECT_TRUE(test_capture::slurp(out_path) == data[i]) << where << " BLOB " << i;
        }
        EXPECT_EQ(take(bp_session_handle_destroy(s, log)), "");
        close_handle();
    }
    EXPECT_GE(seen.size(), 2u) << points.size();
}

}  // namespace
