// BLOB sub-tree defragmentation: four workers copying while another thread
// deletes, updates, replaces and appends to instances (before, during and
// after the copy) end equal to the model; a cancelled run deletes its copy
// and leaves the live sub-tree; a swap with a store still open is refused;
// and a forked child running model operations and defragmentations, killed
// at every write, sync and rename, reopens to the state before or after the
// interrupted operation.
#include "blockpool/store/blob/bp_blob_bplus_tree_defrag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_thread.h"

namespace {

using blob_test::take;

struct Handler {
    int calls = 0;
    static void call(void *object, uint32_t, ml_log *) { static_cast<Handler *>(object)->calls++; }
};

std::vector<uint8_t> tag_of(int n) {
    std::vector<uint8_t> t(16);
    for (int i = 0; i < 16; i++) t[i] = uint8_t(n * 31 + i);
    t[0] = uint8_t(n >> 8);
    return t;
}

bp_blob_blocklet_list_t *rows(uint64_t n0, uint64_t count, uint64_t salt) {
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
    for (uint64_t n = n0; n < n0 + count; n++) {
        uint8_t hash[8];
        for (int i = 0; i < 8; i++) hash[i] = uint8_t(n * 7 + i + salt);
        bp_blob_blocklet_list_append(l, n * 4096, hash, 8, uint32_t(100 + n + salt), 0, 4000, 0, 0x2);
    }
    return l;
}

std::vector<uint32_t> clusters_of(uint64_t n0, uint64_t count, uint64_t salt) {
    std::vector<uint32_t> c;
    for (uint64_t n = n0; n < n0 + count; n++) c.push_back(uint32_t(100 + n + salt));
    return c;
}

struct Instance {
    uint64_t length = 0;
    uint32_t references = 1;
    std::vector<uint32_t> clusters;
    bool operator==(const Instance &o) const {
        return length == o.length && references == o.references && clusters == o.clusters;
    }
};
using Model = std::map<int, Instance>;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Defrag : public blob_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        ml_thread_package_init();  // the workers are engine threads
        statistics = bp_statistics_create();
        space = bp_blob_space_create(64, 16);
        blob = tmp.dir + "/blob/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 5, settings, nullptr, nullptr)), "");
        open();
    }
    void TearDown() override {
        close();
        bp_blob_space_destroy(space);
        bp_statistics_destroy(statistics);
        ml_thread_package_fini();
        Fixture::TearDown();
    }
    void open() {
        ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 5, blob.c_str(), settings, nullptr, statistics, space,
                                                 false, Handler::call, &handler)),
                  "");
        ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
    }
    bool open_or_repair() {
        EXPECT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 5, blob.c_str(), settings, nullptr, statistics, space,
                                                 false, Handler::call, &handler)),
                  "");
        ml_error_stack *e = bp_blob_bplus_tree_open(tree, log);
        if (e == nullptr) return false;
        EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_AGAIN);
        ml_error_stack_destroy(e);
        EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
        EXPECT_TRUE(bp_blob_bplus_tree_is_usable(tree));
        return true;
    }
    void close() {
        bp_blob_bplus_tree_destroy(tree, log);
        tree = nullptr;
    }
    std::string m() const { return blob + "00000005"; }

    bp_blob_store_t *find(int n) {
        ml_strand *strand = nullptr;
        std::vector<uint8_t> t = tag_of(n);
        if (ml_error_stack *e = ml_strand_open(tree->strands, t.data(), log, &strand)) {
            EXPECT_EQ(ml_error_stack_code(e), 231) << n;
            ml_error_stack_destroy(e);
            return nullptr;
        }
        bp_blob_store_t *s = nullptr;
        EXPECT_EQ(take(bp_blob_store_open(tree, strand, log, &s)), "");
        return s;
    }
    // Every instance of the sub-tree, walked through its index.
    Model read_all() {
        Model out;
        bp_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_EQ(take(bp_blob_bplus_tree_create_iterator(tree, BP_BLOB_ITERATE_ALL, false, nullptr, log, &it)), "");
        if (it == nullptr) return out;
        while (!bp_blob_bplus_tree_iterator_is_at_end(it)) {
            bp_blob_store_t *s = nullptr;
            EXPECT_EQ(take(bp_blob_bplus_tree_iterator_open_store(it, log, &s)), "");
            if (s == nullptr) break;
            const uint8_t *tag = bp_blob_bplus_tree_iterator_get_tag(it);
            // tag_of inverted: byte 1 is 31 n + 1 (mod 256), 223 = 1 / 31.
            int n = tag[0] << 8 | uint8_t((tag[1] - 1) * 223);
            EXPECT_EQ(tag_of(n), std::vector<uint8_t>(tag, tag + 16));
            EXPECT_EQ(out.count(n), 0u) << "two instances of " << n;
            out[n] = load(s);
            bp_blob_store_destroy(s);
            EXPECT_EQ(take(bp_blob_bplus_tree_iterator_next(it, log)), "");
        }
        bp_blob_bplus_tree_iterator_destroy(it);
        return out;
    }
    Instance load(bp_blob_store_t *s) {
        Instance i;
        i.length = s->header->length;
        i.references = s->header->blob_references;
        bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
        uint64_t next = 0, first = 0;
        for (;;) {
            EXPECT_EQ(take(bp_blob_store_read_blocklets(s, next, &first, log, l)), "");
            uint64_t count = bp_blob_blocklet_list_get_count(l);
            if (count == 0) break;
            bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(l);
            for (uint64_t k = 0; k < count; k++) {
                bp_blob_blocklet_list_get(l, k, r);
                i.clusters.push_back(bp_blob_blocklet_get_cluster(r));
            }
            bp_blob_blocklet_destroy(r);
            next += count;
        }
        bp_blob_blocklet_list_destroy(l);
        return i;
    }

    // Model operations, each under the tag's Write lock in the BLOB space
    // as a BLOB object holds it. Answer false when the operation failed.
    bool create(Model &model, int n, uint64_t count) {
        bp_blob_header_t *h = bp_blob_header_create(settings);
        std::vector<uint8_t> t = tag_of(n);
        bp_blob_header_set_tag(h, t.data());
        bp_blob_blocklet_list_t *l = count ? rows(0, count, uint64_t(n)) : nullptr;
        bp_blob_store_t *s = nullptr;
        std::string e = take(bp_blob_bplus_tree_create_blob(tree, h, l, log, &s));
        bp_blob_header_destroy(h);
        if (l) bp_blob_blocklet_list_destroy(l);
        if (s == nullptr) return false;
        bp_blob_store_destroy(s);
        Instance i;
        i.clusters = clusters_of(0, count, uint64_t(n));
        model[n] = i;
        return e.empty();
    }
    // One random change of instance n: 0 update length, 1 reference counts
    // only, 2 append a chunk, 3 rewrite the first chunk, 4 replace (new tag
    // *fresh), 5 delete.
    bool change(Model &model, int n, int op, uint64_t salt, int *fresh) {
        std::vector<uint8_t> t = tag_of(n);
        bp_blob_space_record_t *r = bp_blob_space_take_reference(space, t.data());
        EXPECT_EQ(take(bp_blob_space_lock(space, r, t.data(), BP_BLOB_LOCK_WRITE)), "");
        bool ok = true;
        bp_blob_store_t *s = find(n);
        Instance &i = model[n];
        if (s == nullptr) {
            ok = false;
        } else if (op == 0 || op == 1) {
            bp_blob_header_t *h = bp_blob_store_copy_header(s);
            if (op == 0) {
                bp_blob_header_set_length(h, salt);
                i.length = salt;
            } else {
                bp_blob_header_set_reference_counts(h, uint32_t(2 + salt % 7), 1);
                i.references = uint32_t(2 + salt % 7);
            }
            ok = take(bp_blob_store_update_header(s, h, false, log)).empty();
            bp_blob_header_destroy(h);
        } else if (op == 2 || (op == 3 && i.clusters.empty())) {
            uint64_t at = i.clusters.size(), count = 1 + salt % 3;
            bp_blob_blocklet_list_t *l = rows(at, count, salt);
            if (at > 0) {
                // Reach the end first, as a writer does.
                uint64_t first = 0;
                bp_blob_blocklet_list_t *scratch = bp_blob_blocklet_list_create(8, false);
                ok = take(bp_blob_store_read_blocklets(s, at, &first, log, scratch)).empty();
                bp_blob_blocklet_list_destroy(scratch);
            }
            ok = ok && take(bp_blob_store_write_blocklets(s, at, l, log)).empty();
            auto c = clusters_of(at, count, salt);
            i.clusters.insert(i.clusters.end(), c.begin(), c.end());
            bp_blob_blocklet_list_destroy(l);
        } else if (op == 3) {
            bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
            uint64_t first = 0;
            ok = take(bp_blob_store_read_blocklets(s, 0, &first, log, l)).empty();
            uint64_t count = bp_blob_blocklet_list_get_count(l);
            bp_blob_blocklet_list_destroy(l);
            l = rows(0, count, salt);
            ok = ok && take(bp_blob_store_write_blocklets(s, 0, l, log)).empty();
            auto c = clusters_of(0, count, salt);
            std::copy(c.begin(), c.end(), i.clusters.begin());
            bp_blob_blocklet_list_destroy(l);
        } else if (op == 4) {
            int to = (*fresh)++;
            bp_blob_header_t *h = bp_blob_store_copy_header(s);
            std::vector<uint8_t> nt = tag_of(to);
            bp_blob_header_set_tag(h, nt.data());
            ok = take(bp_blob_store_replace_header(s, h, log)).empty();
            bp_blob_header_destroy(h);
            model[to] = i;
            model.erase(n);
        } else {
            bool deleted = false;
            ok = take(bp_blob_store_delete(s, log, &deleted)).empty() && deleted;
            s = nullptr;
            model.erase(n);
        }
        if (s != nullptr) bp_blob_store_destroy(s);
        bp_blob_space_unlock(space, r, t.data(), BP_BLOB_LOCK_WRITE);
        bp_blob_space_drop_reference(space, r, t.data());
        return ok;
    }
    int pick(const Model &model, std::mt19937_64 &rng) {
        auto it = model.begin();
        std::advance(it, long(rng() % model.size()));
        return it->first;
    }

    disk_test::TempDir tmp;
    bp_statistics_t *statistics = nullptr;
    bp_blob_space_t *space = nullptr;
    std::string blob;
    bp_blob_bplus_tree_t *tree = nullptr;
    Handler handler;
};

// Changes before the copy reaches an instance (its address moves), while
// the workers copy, and after every instance was copied (the copy is
// changed with it): the swapped-in sub-tree equals the model, holds each
// instance once and passes a full verification.
TEST_F(Defrag, FourWorkersWithConcurrentChangesEqualTheModel) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT, 4);
    std::mt19937_64 rng(4646);
    Model model;
    int fresh = 0;
    const int count = disk_test::full_kill_loop() ? 1500 : 160;
    for (; fresh < count; fresh++) ASSERT_TRUE(create(model, fresh, fresh % 4));
    // Fragment the heap.
    for (int n = 0; n < count; n += 3) ASSERT_TRUE(change(model, n, 5, 0, &fresh));

    ASSERT_EQ(take(bp_blob_bplus_tree_defrag_start(tree, log)), "");
    EXPECT_TRUE(exists(blob + "00000005_defrag"));
    // Not yet copied: every kind of change.
    for (int op = 0; op < 6; op++) ASSERT_TRUE(change(model, pick(model, rng), op, rng() % 1000, &fresh)) << op;
    // Instances created during the run are carried too.
    ASSERT_TRUE(create(model, fresh++, 2));

    ml_error_stack *run = nullptr;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        run = bp_blob_bplus_tree_defrag_run(tree, log);
        done = true;
    });
    int during = 0;
    while (!done || during < 40) {
        int op = int(rng() % 6);
        if (op == 5 && model.size() < 40) op = 0;
        ASSERT_TRUE(change(model, pick(model, rng), op, rng() % 1000, &fresh));
        during++;
    }
    runner.join();
    ASSERT_EQ(take(run), "");
    // Copied: every kind of change again, and one more create.
    for (int op = 0; op < 6; op++) ASSERT_TRUE(change(model, pick(model, rng), op, rng() % 1000, &fresh)) << op;
    ASSERT_TRUE(create(model, fresh++, 1));

    ASSERT_EQ(take(bp_blob_bplus_tree_defrag_finish(tree, nullptr, log)), "");
    EXPECT_FALSE(bp_blob_bplus_tree_defrag_running(tree));
    EXPECT_FALSE(exists(blob + "00000005_defrag"));
    EXPECT_FALSE(exists(blob + "00000005_temp"));
    EXPECT_EQ(read_all(), model);
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), model.size());
    EXPECT_EQ(take(bp_blob_bplus_tree_verify(tree, false, log)), "");
    close();
    open();
    EXPECT_EQ(read_all(), model);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(test_capture::reports().empty());
    for (auto &r : test_capture::reports()) ADD_FAILURE() << r;
}

// A cancelled transaction stops the workers with 10017; the copy goes and
// the live sub-tree, changed during the run, stays as the model says.
// A swap while a store of the live sub-tree is open is refused the same way.
TEST_F(Defrag, CancelAndRefusedSwapKeepTheLiveSubTree) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT, 4);
    Model model;
    int fresh = 0;
    for (; fresh < 40; fresh++) ASSERT_TRUE(create(model, fresh, 2));
    ml_observe *observe = nullptr;
    ASSERT_EQ(take(ml_observe_create(&observe)), "");
    ml_observe_set(observe, "Cancel Transaction", "TRUE");
    ASSERT_EQ(take(bp_blob_bplus_tree_defrag_start(tree, log, observe)), "");
    ASSERT_TRUE(change(model, 7, 0, 77, &fresh));
    ml_error_stack *e = bp_blob_bplus_tree_defrag_run(tree, log);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CANCELLED);
    ASSERT_TRUE(change(model, 8, 5, 0, &fresh));
    e = bp_blob_bplus_tree_defrag_finish(tree, e, log);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CANCELLED);
    ml_error_stack_destroy(e);
    ml_observe_destroy(observe);
    EXPECT_FALSE(exists(blob + "00000005_defrag"));
    EXPECT_EQ(read_all(), model);

    ASSERT_EQ(take(bp_blob_bplus_tree_defrag_start(tree, log)), "");
    // A second start while one runs is refused and keeps the copy.
    e = bp_blob_bplus_tree_defrag_start(tree, log);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_BUSY);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(exists(blob + "00000005_defrag"));
    ASSERT_EQ(take(bp_blob_bplus_tree_defrag_run(tree, log)), "");
    bp_blob_store_t *held = find(3);
    ASSERT_NE(held, nullptr);
    e = bp_blob_bplus_tree_defrag_finish(tree, nullptr, log);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_BUSY);
    ml_error_stack_destroy(e);
    EXPECT_FALSE(exists(blob + "00000005_defrag"));
    EXPECT_EQ(load(held), model[3]);
    bp_blob_store_destroy(held);
    EXPECT_EQ(read_all(), model);
    close();
    open();
    EXPECT_EQ(read_all(), model);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(test_capture::reports().empty());
    for (auto &r : test_capture::reports()) ADD_FAILURE() << r;
}

// A start on a sub-tree that is not open leaves its directories alone: a
// complete defrag directory may be all there is until an open recovers it.
TEST_F(Defrag, StartBeforeOpenKeepsAnUnrecoveredCopy) {
    Model model;
    int fresh = 0;
    for (; fresh < 5; fresh++) ASSERT_TRUE(create(model, fresh, 1));
    close();
    ASSERT_EQ(rename(m().c_str(), (m() + "_defrag").c_str()), 0);
    ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 5, blob.c_str(), settings, nullptr, statistics, space, false,
                                             Handler::call, &handler)),
              "");
    ml_error_stack *e = bp_blob_bplus_tree_defrag_start(tree, log);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_AGAIN);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(exists(m() + "_defrag"));
    ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
    EXPECT_EQ(read_all(), model);
    EXPECT_TRUE(test_capture::reports().empty());
}

// A forked child runs model operations and two defragmentations, one with
// changes before and after its copy; killed before every write, sync,
// rename and removal (and with each tearable write torn), the reopened
// sub-tree (repaired when the open reports corruption) holds the state
// after the last operation that returned or after the interrupted one.
TEST_F(Defrag, KilledAtEveryPointReopensOldOrNew) {
    close();
    disk_test::TempDir killdir(true);
    blob = killdir.dir + "/blob/";
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT, 1);
    using Op = std::function<bool()>;
    std::vector<Op> ops;
    std::vector<Model> states(1);
    Model scratch;
    int fresh = 100;
    // Each step changes the model it is given and the sub-tree alike.
    auto add = [&](std::function<bool(Model &)> step) {
        Model next = states.back();
        int keep = fresh;
        step(next);  // the model only: dry run on a copy, without a tree
        fresh = keep;
        states.push_back(next);
        ops.push_back([step, &scratch] { return step(scratch); });
    };
    // Dry runs touch no tree: a null tree marks them.
    auto model_only = [&] { return tree == nullptr; };
    auto create_op = [&](int n, uint64_t rows_) {
        add([=, this](Model &m) {
            if (model_only()) {
                Instance i;
                i.clusters = clusters_of(0, rows_, uint64_t(n));
                m[n] = i;
                return true;
            }
            return create(m, n, rows_);
        });
    };
    auto change_op = [&](int n, int op, uint64_t salt) {
        add([=, this](Model &m) {
            if (model_only()) {
                // The same effect on the model, computed as change() does.
                Instance &i = m[n];
                if (op == 0) i.length = salt;
                if (op == 2) {
                    auto c = clusters_of(i.clusters.size(), 1 + salt % 3, salt);
                    i.clusters.insert(i.clusters.end(), c.begin(), c.end());
                }
                if (op == 5) m.erase(n);
                return true;
            }
            int unused = 0;
            return change(m, n, op, salt, &unused);
        });
    };
    auto defrag_op = [&](int which) {
        add([=, this](Model &) {
            if (model_only()) return true;
            if (which == 0) return take(bp_blob_bplus_tree_defrag_start(tree, nullptr)).empty();
            if (which == 1) return take(bp_blob_bplus_tree_defrag_run(tree, nullptr)).empty();
            return take(bp_blob_bplus_tree_defrag_finish(tree, nullptr, nullptr)).empty();
        });
    };
    const bool full_loop = disk_test::full_kill_loop();
    create_op(1, 3);
    create_op(2, 0);
    create_op(3, 2);
    change_op(2, 5, 0);
    if (full_loop) {
        defrag_op(0);
        defrag_op(1);
        defrag_op(2);
        change_op(1, 0, 999);
    }
    // The short loop kills only from here on; the store's own kill test
    // covers the operations above.
    const size_t prefix = ops.size();
    defrag_op(0);
    change_op(3, 0, 555);  // not yet copied: its address moves
    defrag_op(1);
    if (full_loop) change_op(1, 2, 4);  // copied: the copy gets the chunk too
    change_op(3, 5, 0);    // copied: the copy is deleted
    defrag_op(2);

    auto setup = [&] {
        std::string cmd = "rm -rf '" + blob + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 5, settings, nullptr, nullptr)), "");
    };
    auto workload = [&](size_t count) {
        return [&, count](const disk_test::Report &report) {
            if (bp_blob_bplus_tree_create(&tree, nullptr, 5, blob.c_str(), settings, nullptr, nullptr, space, false,
                                          Handler::call, &handler) != nullptr)
                _exit(6);
            if (bp_blob_bplus_tree_open(tree, nullptr) != nullptr) _exit(7);
            scratch = states[0];
            for (size_t k = 0; k < count; k++) {
                if (!ops[k]()) _exit(8);
                report(k + 1);
            }
        };
    };
    auto work = workload(ops.size());
    setup();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), ops.size());
    uint64_t skip = 0;
    if (!full_loop) {
        setup();
        disk_test::KillRun head = disk_test::kill_run(0, false, workload(prefix));
        ASSERT_EQ(head.exit_code, 0);
        skip = head.calls;
    }
    int checked = 0, repaired = 0;
    for (const auto &p : disk_test::kill_points(full)) {
        if (p.at <= skip) continue;
        setup();
        disk_test::KillRun r = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(r.killed) << p.at;
        size_t done = r.reports.size();
        repaired += open_or_repair();
        Model got = read_all();
        bool old_state = got == states[done], new_state = done + 1 < states.size() && got == states[done + 1];
        EXPECT_TRUE(old_state || new_state) << "killed at " << p.at << (p.tear ? " (torn) " : " ")
                                            << full.names[p.at - 1] << " after " << done << " operations";
        EXPECT_FALSE(exists(blob + "00000005_temp") && exists(blob + "00000005_defrag")) << p.at;
        close();
        checked++;
    }
    // Every point of this process past the prefix checked; the workload has
    // enough of them.
    auto past_prefix = [&](const std::vector<disk_test::KillPoint> &points) {
        return size_t(std::count_if(points.begin(), points.end(), [&](const auto &p) { return p.at > skip; }));
    };
    EXPECT_EQ(size_t(checked), past_prefix(disk_test::kill_points(full)));
    EXPECT_GT(past_prefix(disk_test::all_kill_points(full)), 40u);
    (void)repaired;
    blob = tmp.dir + "/blob/";
    open();
}

}  // namespace
