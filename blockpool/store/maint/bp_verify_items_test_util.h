// Test support for the verification work items and the scrub scheduler: a
// pool object with settings, states and statistics, a real cluster table
// in a temporary directory, and a fake of the checks the items call (one
// cluster, one BLOB, the iterators), which records what it was asked and
// can be told which clusters and BLOBs are corrupt and where to hold.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/maint/bp_verify_work_items.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace items_test {

// The checks the items call, faked: clusters 1..highest, BLOBs in tag order.
struct FakeChecks {
    // Guards the fields the fake calls change. Neither in_cluster_check nor the visits of
    // blob_iterate run under it, so code called from there may lock it again. It isn't recursive.
    std::mutex m;
    std::set<uint32_t> corrupt_clusters;
    std::vector<uint32_t> verified;  // clusters checked, in order
    // Grows in step with `verified`: entry i tells whether the check of verified[i] was asked to
    // decompress.
    std::vector<bool> decompress;
    // `corrupt` is set by the test and makes each check fail. `flagged` is the mark a failed check
    // leaves behind, which the next check reports as already there.
    struct Blob {
        std::string tag;
        bool corrupt = false;
        bool flagged = false;
    };
    std::vector<Blob> blobs;
    std::vector<std::string> blobs_verified;
    std::vector<std::string> batch_starts;  // the `from` of every iteration
    int open_transactions = 0;
    int finished_tables = 0;
    // Called inside a cluster check, without locks; may block.
    std::function<void(uint32_t)> in_cluster_check;
    // Set by Pool::open_table. It must be set before an iterator is created, because
    // iterator_create reads the highest cluster from it.
    bp_cluster_table_t *table = nullptr;

    std::vector<uint32_t> verified_list() {
        std::lock_guard<std::mutex> g(m);
        return verified;
    }
    int finished_table_count() {
        std::lock_guard<std::mutex> g(m);
        return finished_tables;
    }
    // The open transactions once every one has ended (or after the
    // watchdog): a work item ends its transaction when it is destroyed,
    // which its queue may do after the job's waiter has been woken and the
    // item's last line logged.
    int open_transactions_settled() {
        // The lock is taken anew inside the predicate, so that end() can get in between two looks.
        // After a timeout the count is still read and returned, and a test comparing it with 0
        // fails with the number left open.
        test_wait::until(
            [&] {
                std::lock_guard<std::mutex> hold(m);
                return open_transactions == 0;
            },
            "every work item's transaction to end");
        std::lock_guard<std::mutex> hold(m);
        return open_transactions;
    }

    // The `c` of every callback is the &checks that Pool::SetUp puts into the items' context.
    static FakeChecks *of(void *c) { return static_cast<FakeChecks *>(c); }
    // The transaction handed out is the fake itself, a non-null token that end() ignores. Only the
    // counter tells whether begins and ends pair up.
    static ml_error_stack *begin(void *c, bool, void **txn, ml_log *) {
        std::lock_guard<std::mutex> g(of(c)->m);
        of(c)->open_transactions++;
        *txn = c;
        return nullptr;
    }
    static ml_error_stack *end(void *c, void *, ml_log *) {
        std::lock_guard<std::mutex> g(of(c)->m);
        of(c)->open_transactions--;
        return nullptr;
    }
    static ml_error_stack *verify_cluster(void *c, void *, uint32_t cluster, bp_statistics_t *, bool, bool,
                                          bool decompress, void *, bool, int32_t *corrupt, ml_log *) {
        FakeChecks *f = of(c);
        // Runs before the lock is taken: a hook that blocks one cluster's check leaves other
        // threads free to record theirs. The cluster therefore shows up in `verified` only after
        // its hook has returned.
        if (f->in_cluster_check) f->in_cluster_check(cluster);
        std::lock_guard<std::mutex> g(f->m);
        f->verified.push_back(cluster);
        f->decompress.push_back(decompress);
        *corrupt = f->corrupt_clusters.count(cluster) ? 1 : 0;
        // Corruption is told through *corrupt alone. The call itself succeeds, unlike verify_blob,
        // which answers a corrupt BLOB with an error.
        return nullptr;
    }
    // Each context is an int of its own on the heap, so each create needs exactly one
    // context_destroy.
    static void *context_create(void *) { return new int(0); }
    static void context_destroy(void *, void *cc) { delete static_cast<int *>(cc); }
    // Counting starts at 1 because 0 is the end mark. With highest = 3 the calls of iterator_next
    // give 1, 2, 3, then 0 for every further call.
    struct Iterator {
        uint32_t next = 1;
        uint32_t highest = 0;
    };
    static ml_error_stack *iterator_create(void *c, bool, void **it, uint32_t *count) {
        auto *i = new Iterator();
        // Read once at creation: clusters added to the table later are not visited by this
        // iterator.
        i->highest = bp_cluster_table_get_highest_cluster(of(c)->table);
        *count = i->highest;
        *it = i;
        return nullptr;
    }
    static ml_error_stack *iterator_next(void *, void *it, uint32_t *cluster) {
        auto *i = static_cast<Iterator *>(it);
        *cluster = i->next <= i->highest ? i->next++ : 0;
        return nullptr;
    }
    static void iterator_destroy(void *, void *it) { delete static_cast<Iterator *>(it); }
    static ml_error_stack *table_finish(void *c, ml_log *) {
        std::lock_guard<std::mutex> g(of(c)->m);
        of(c)->finished_tables++;
        return nullptr;
    }
    static ml_error_stack *blob_count(void *c, bool, uint64_t *count) {
        std::lock_guard<std::mutex> g(of(c)->m);
        *count = of(c)->blobs.size();
        return nullptr;
    }
    // Visits from `from` on, that tag included: with BLOBs a, b, c and from = "b" it visits b and
    // c, and an empty `from` starts at a. A visit that returns false ends the walk without an
    // error.
    static ml_error_stack *blob_iterate(void *c, void *, bool, const std::string &from,
                                        bool (*visit)(void *, const std::string &, void *), void *argument) {
        FakeChecks *f = of(c);
        {
            std::lock_guard<std::mutex> g(f->m);
            f->batch_starts.push_back(from);
        }
        // Walked without the lock, since the visitor may call verify_blob, which takes it and
        // would deadlock. Tests must not add or remove BLOBs while a walk is running.
        for (Blob &b : f->blobs) {
            if (b.tag < from) continue;
            if (!visit(argument, b.tag, &b)) break;
        }
        return nullptr;
    }
    // *was_flagged gets the flag as it was before this check. The first check of a corrupt BLOB
    // reports false and sets the flag, a second one reports true, and both return the corrupt
    // error.
    static ml_error_stack *verify_blob(void *c, void *, void *blob, bool *was_flagged, ml_log *) {
        auto *b = static_cast<Blob *>(blob);
        std::lock_guard<std::mutex> g(of(c)->m);
        of(c)->blobs_verified.push_back(b->tag);
        *was_flagged = b->flagged;
        if (!b->corrupt) return nullptr;
        b->flagged = true;
        return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB or blocklet data is missing or corrupt.");
    }
    // The members are filled by position, so the order here has to follow the declaration of
    // bp_verify_items_ops_t.
    bp_verify_items_ops_t ops() {
        return bp_verify_items_ops_t{begin,          end,           verify_cluster, context_create,
                                     context_destroy, iterator_create, iterator_next, iterator_destroy,
                                     table_finish,   blob_count,    blob_iterate,   verify_blob};
    }
};

// A pool object (not opened) with a real cluster table of `highest`
// clusters, a work queue and the items' context over FakeChecks.
class Pool : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log, collect, this);
        pool = bp_blockpool_create(dir.dir.c_str());
        // The fixture makes these two itself, and TearDown destroys them itself.
        pool->states = bp_states_create();
        pool->statistics = bp_statistics_create();
        bp_settings_set_integer(pool->settings, BP_SETTINGS_VERIFY_THREAD_COUNT, 2);
        ops = checks.ops();
        // The context keeps the addresses of `ops` and `checks`, so both must stay in place as
        // long as items use it. Its table is null until open_table sets it.
        context = bp_verify_items_context_t{pool, nullptr, &ops, &checks, nullptr};
    }
    void TearDown() override {
        // The queue goes first: its workers may still use the table, the fake, the statistics and
        // the log that are taken down below.
        if (queue != nullptr) {
            bp_work_queue_terminate(queue, log);
            bp_work_queue_destroy(queue);
        }
        if (table != nullptr) {
            EXPECT_EQ(bp_cluster_table_close(table), nullptr);
        }
        bp_statistics_destroy(pool->statistics);
        bp_states_destroy(pool->states);
        // Cleared before the pool is destroyed, so that the pool object holds no pointer to freed
        // states or statistics.
        pool->statistics = nullptr;
        pool->states = nullptr;
        bp_blockpool_destroy(pool);
        ml_log_destroy(log);
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    // Can be called again with another `highest`: the table is closed and its files in the
    // directory are opened anew. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void open_table(uint32_t highest) {
        if (table != nullptr) {
            ASSERT_EQ(bp_cluster_table_close(table), nullptr);
        }
        // Reset before the steps that can fail, so that TearDown doesn't close the old table a
        // second time.
        table = nullptr;
        std::string d = dir.dir;
        bool exists = false;
        ASSERT_EQ(bp_cluster_table_exists(nullptr, log, d.c_str(), &exists), nullptr);
        if (!exists) {
            ASSERT_EQ(bp_cluster_table_create(nullptr, log, d.c_str()), nullptr);
        }
        ASSERT_EQ(bp_cluster_table_open(&table, nullptr, log, d.c_str(), pool->settings, pool->states, true, highest),
                  nullptr);
        // The items and the fake each hold a pointer of their own, and after a reopen both must
        // move to the new table.
        context.table = table;
        checks.table = table;
    }
    // The thread count goes into the settings first because the queue is created from them. Call
    // it once per test, since `queue` holds the only pointer TearDown can destroy.
    void make_queue(int64_t threads) {
        bp_settings_set_integer(pool->settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, threads);
        ASSERT_EQ(bp_work_queue_create(pool->settings, pool->statistics, log, &queue), nullptr);
    }
    bool verified_flag(uint32_t cluster) {
        bool set = false;
        EXPECT_EQ(bp_cluster_table_test_flags(table, cluster, BP_CLUSTER_TABLE_VERIFIED, true, &set), nullptr);
        return set;
    }
    // Runs on whichever thread logs, workers included, hence the mutex. A line is kept as the
    // level number, a space and the message.
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        auto *t = static_cast<Pool *>(context);
        std::lock_guard<std::mutex> g(t->lines_mutex);
        t->lines.push_back(std::to_string(level) + " " + message);
    }
    // Counts lines, not occurrences: a line holding `part` twice adds 1. The level number in front
    // is searched too.
    int count_lines(const std::string &part) {
        std::lock_guard<std::mutex> g(lines_mutex);
        int n = 0;
        for (const auto &l : lines) n += l.find(part) != std::string::npos;
        return n;
    }

    disk_test::TempDir dir{false};
    ml_log *log = nullptr;
    bp_blockpool_t *pool = nullptr;
    bp_cluster_table_t *table = nullptr;
    bp_work_queue_t *queue = nullptr;
    FakeChecks checks;
    bp_verify_items_ops_t ops{};
    bp_verify_items_context_t context{};
    std::mutex lines_mutex;
    std::vector<std::string> lines;
};

}  // namespace items_test
