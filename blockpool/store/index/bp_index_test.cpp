// Tests of the index object and its cycle locks: a saved index reopened
// after each kind of damage to its files finds every saved key; sizes that
// cannot be balanced; refused compact limits; stale entries deleted at
// unlock unless replaced, skipped without waiting when their cycle is
// locked elsewhere; scratch buckets beyond the slab; lookups that may not
// read; sampled keys.
#include "blockpool/store/index/bp_index.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "common/runtime/test_wait.h"

namespace {

namespace fs = std::filesystem;

// Drives an index in a temporary directory through open, add, lookup, damage and reopen, and
// judges it by what can still be found afterwards. The fixture holds the current index pointer and
// its directory; the helpers work on that pointer, and add and found each take and release one
// cycle lock per call. Clusters act as labels, so a key counts as found when a candidate carries
// the cluster it was added with. Tests that split or sift also walk the cycle images and compare
// them with the tree. The kill test runs a separate index object in a child process, then reopens
// its files through the fixture.
constexpr uint32_t kStatBucketRead = 31;

// A blocklet hash made from a number: the key goes into the first bytes and the rest stay zero.
// Tests can thus pick the bits that route a key to a cycle or decide its sampling, which a real
// hash would not allow.
struct Hash {
    uint8_t bytes[16] = {};
    explicit Hash(uint64_t key) { bp_le_put64(bytes, key); }
};

// Lookup callback that stands in for the real matcher: user points at the wanted cluster, and a
// candidate matches when its cluster is equal. An entry under the right key but another cluster is
// therefore passed over, and the null return tells the lookup that no error occurred.
ml_error_stack *accept(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<uint32_t *>(user);
    return nullptr;
}

// Marks every candidate stale and matches none, as the matcher does for
// entries whose cluster no longer holds the blocklet.
struct Stale {
    bp_cycle_lock *lock;
};
// Records the candidate in the lock that the lookup is running under, so the lock passed in user
// must be the same one given to the lookup. The entry itself is untouched here; deletion waits for
// bp_index_unlock.
ml_error_stack *mark_stale(void *user, ml_log *, void *blocklet, uint32_t cluster, bool *matched) {
    bp_cycle_lock_add_stale_entry(static_cast<Stale *>(user)->lock, static_cast<uint8_t *>(blocklet), cluster);
    *matched = false;
    return nullptr;
}

class Index : public index_test::Fixture {
protected:
    // The base fixture goes first because the settings and the temporary directory used below come
    // from it. Tests override these settings before they call open, since the index is created
    // from them.
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        // The index keeps the size it is created with (no grow at open).
        set(BP_SETTINGS_INDEX_MIN_SIZE, 0);
        set(BP_SETTINGS_INDEX_FILE_COUNT, 2);
        set(BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
        // The trailing slash matters: file names such as index_tree.dat are appended to dir
        // directly.
        dir = tmp.dir + "/index/";
    }
    // An index left open by a test, or by an assertion that returned early, is closed before the
    // base fixture goes, because closing still uses the fixture's log and settings.
    void TearDown() override {
        if (index != nullptr) EXPECT_OK(bp_index_close(index, log));
        Fixture::TearDown();
    }
    // Creates the index object and opens it at a size given in cycles, so 4 asks for 4 *
    // bp_cycle_size bytes. The pointer stays set when the open fails, so a refused index must
    // still be closed. Call close before opening again, or the earlier object is lost. An existing
    // index that has grown keeps its own cycle count whatever size is asked for.
    ml_error_stack *open(uint32_t mode, uint64_t cycles, bool *created = nullptr) {
        EXPECT_OK(bp_index_create(&index, st, nullptr, dir, settings, mode));
        bool c = false;
        ml_error_stack *e = bp_index_open(index, log, cycles * bp_cycle_size(settings), &c);
        if (created != nullptr) *created = c;
        return e;
    }
    // Clears the pointer as well, so that TearDown does not close the same index twice.
    void close() {
        EXPECT_OK(bp_index_close(index, log));
        index = nullptr;
    }
    // The lock is taken by hash, which selects the cycle that owns the key. The unlock must follow
    // even after a failed add, hence EXPECT rather than ASSERT: an early return would leave the
    // cycle mutex held and block the next user of that cycle.
    void add(uint64_t key, uint32_t cluster) {
        Hash h(key);
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.bytes);
        EXPECT_OK(bp_index_add_entry(index, log, &lock, cluster, h.bytes));
        bp_index_unlock(index, log, &lock);
    }
    // True only when the key is stored with this very cluster. The accept callback compares each
    // candidate with the local cluster, so a wrong pairing of key and cluster shows up as missing.
    bool found(uint64_t key, uint32_t cluster) {
        Hash h(key);
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.bytes);
        bool f = false;
        uint32_t got = 0;
        EXPECT_OK(bp_index_lookup(index, log, &lock, nullptr, h.bytes, accept, &cluster, &f, &got));
        bp_index_unlock(index, log, &lock);
        return f;
    }
    // The seed is fixed, so every call yields the same sequence and a shorter list is a prefix of
    // a longer one. This lets a child process and its parent, or two loops of a test, agree on the
    // keys.
    std::vector<uint64_t> keys(uint32_t n) {
        std::mt19937_64 rng(11);
        std::vector<uint64_t> k(n);
        for (auto &x : k) x = rng();
        return k;
    }

    // Every entry of every cycle is owned by its cycle and every header
    // agrees with the tree; the number of entries.
    uint64_t expect_owned() {
        // Counts what the images really hold instead of the counters in the tree, so a lost or
        // doubled entry changes the total even when the counters look right. Cycles are locked one
        // at a time; the caller must hold no cycle lock on this thread, because the lock is a
        // mutex.
        uint64_t total = 0;
        bp_index_tree *tree = bp_index_get_tree(index);
        bp_index_tree_check(tree, ML_CHECK_THOROUGH);
        for (uint32_t c = 0; c < bp_index_get_cycle_count(index); c++) {
            bp_cycle_lock lock;
            bp_index_lock_cycle(index, &lock, c);
            bp_cycle_t *image = nullptr;
            EXPECT_OK(bp_index_check_out_cycle(index, log, &lock, &image));
            // A failed check-out leaves no image to check in, so only the lock is released. The
            // walk goes on, and the entries of this cycle are absent from the total.
            if (image == nullptr) {
                bp_index_unlock(index, log, &lock);
                continue;
            }
            EXPECT_EQ(bp_cycle_get_mask(image), bp_index_tree_get_mask(tree, c)) << c;
            EXPECT_EQ(bp_cycle_get_mask_bits(image), bp_index_tree_get_mask_bits(tree, c)) << c;
            for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image); b++) {
                uint8_t *bucket = bp_cycle_get_bucket(image, b);
                for (uint32_t i = 0; i < bp_cycle_bucket_get_count(bucket); i++) {
                    EXPECT_TRUE(bp_index_tree_cycle_owns(tree, c, bp_cycle_bucket_get_key(bucket, i))) << c;
                    total++;
                }
            }
            // The image goes back before the unlock, as it was checked out under this lock.
            EXPECT_OK(bp_index_check_in_cycle(index, log, &lock, image));
            bp_index_unlock(index, log, &lock);
        }
        return total;
    }

    bp_index *index = nullptr;
    std::string dir;
};

TEST_F(Index, ReopenAfterDamageFindsEverySavedKey) {
    struct Case {
        const char *name;
        std::function<void()> damage;
        bool keys_survive;
    } cases[] = {
        {"as saved", [] {}, true},
        {"tree missing", [this] { fs::remove(dir + "index_tree.dat"); }, true},
        {"tree checksum",
         [this] {
             // Flips a single bit in the middle of the file and leaves its length alone, so only
             // the content check can notice. The open is then expected to recover the tree from
             // the cycles.
             std::string f = test_capture::slurp(dir + "index_tree.dat");
             f[10] ^= 0x40;
             test_capture::spit(dir + "index_tree.dat", f);
         },
         true},
        {"tree of another cycle count",
         [this] {
             // Writes a well-formed tree for 2 cycles beside an index_data of 4. It is valid in
             // itself, so the mismatch in count is what has to be noticed.
             bp_index_tree *tree = bp_index_tree_create(st, settings, dir);
             bp_index_tree_build(tree, 2);
             EXPECT_OK(bp_index_tree_write(tree, log, false));
             bp_index_tree_destroy(tree);
         },
         true},
        {"only the reorder array", [this] { fs::rename(dir + "index_data", dir + "index_data_reorder"); },
         true},
        {"reorder array beside",
         [this] { fs::copy(dir + "index_data", dir + "index_data_reorder", fs::copy_options::recursive); },
         true},
        {"index_data deleted", [this] { fs::remove_all(dir + "index_data"); }, false},
        {"directory deleted", [this] { fs::remove_all(dir); }, false},
    };
    auto k = keys(200);
    for (uint32_t mode : {BP_INDEX_CACHE_HYBRID, BP_INDEX_CACHE_MEMORY, BP_INDEX_CACHE_DISK}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            fs::remove_all(dir);
            bool created = false;
            ASSERT_OK(open(mode, 4, &created));
            EXPECT_TRUE(created);
            EXPECT_EQ(bp_index_get_cycle_count(index), 4u);
            for (uint32_t i = 0; i < k.size(); i++) add(k[i], i + 1);
            // The flush fixes the set of keys each damage case is measured against. Key 12345 is
            // added later and is not looked up again.
            ASSERT_OK(bp_index_flush(index, log));
            EXPECT_EQ(bp_index_get_entry_count(index), k.size());
            // Changes after the flush may be lost with the damage below.
            add(12345, 9);
            close();
            c.damage();
            ASSERT_OK(open(mode, 4, &created));
            EXPECT_EQ(created, !c.keys_survive);
            EXPECT_EQ(bp_index_get_cycle_count(index), 4u);
            uint32_t missing = 0;
            for (uint32_t i = 0; i < k.size(); i++) missing += !found(k[i], i + 1);
            EXPECT_EQ(missing, c.keys_survive ? 0u : uint32_t(k.size()));
            // Whichever array the open settled on, no reorder array may remain, including in the
            // case where it was the only copy and had to become index_data.
            EXPECT_FALSE(fs::exists(dir + "index_data_reorder"));
            close();
        }
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Index, HybridCloseSavesThroughTheDiskCache) {
    set(BP_SETTINGS_INDEX_DISK_CACHE, 1);
    auto k = keys(50);
    ASSERT_OK(open(BP_INDEX_CACHE_HYBRID, 2));
    for (uint32_t i = 0; i < k.size(); i++) add(k[i], i + 1);
    close();
    EXPECT_TRUE(fs::exists(dir + "index_cache.dat"));
    ASSERT_OK(open(BP_INDEX_CACHE_HYBRID, 2));
    for (uint32_t i = 0; i < k.size(); i++) EXPECT_TRUE(found(k[i], i + 1));
    // A flush folds the write caches: once every cycle was written the file goes.
    ASSERT_OK(bp_index_flush(index, log));
    EXPECT_FALSE(fs::exists(dir + "index_cache.dat"));
    close();
    // Disk mode opens the index after index_cache.dat was deleted, so finding the keys shows that
    // the flush had put them into index_data.
    ASSERT_OK(open(BP_INDEX_CACHE_DISK, 2));
    for (uint32_t i = 0; i < k.size(); i++) EXPECT_TRUE(found(k[i], i + 1));
    // A recreated index_data takes index_cache.dat with it: its records
    // name cycles that are gone.
    add(999, 9);
    close();
    ASSERT_OK(open(BP_INDEX_CACHE_HYBRID, 2));
    add(1000, 10);
    close();
    // An ASSERT, because without the file the checks after the next open would pass without
    // testing anything.
    ASSERT_TRUE(fs::exists(dir + "index_cache.dat"));
    fs::remove_all(dir + "index_data");
    bool created = false;
    ASSERT_OK(open(BP_INDEX_CACHE_HYBRID, 2, &created));
    EXPECT_TRUE(created);
    EXPECT_FALSE(fs::exists(dir + "index_cache.dat"));
    EXPECT_FALSE(found(1000, 10));
}

// A child adds, flushes, adds and closes through index_cache.dat, and is
// killed before each write, sync, rename and delete (and in the middle of
// each write that can tear). The reopened index finds every key of the last
// completed flush or close.
TEST_F(Index, KilledAtEachWriteFindsTheLastSavedKeys) {
  set(BP_SETTINGS_INDEX_DISK_CACHE, 1);
  // Memory cycles split at these thresholds while the keys go in.
  set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 8);
  set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 10);
  disk_test::TempDir memory(true);
  dir = memory.dir + "/index/";
  for (uint32_t mode : {BP_INDEX_CACHE_HYBRID, BP_INDEX_CACHE_MEMORY}) {
    SCOPED_TRACE(mode);
    auto k = keys(72);
    // The child's workload. It reports a number after each completed step, and those reports are
    // all the parent knows about how far a killed child came. Failures leave through _exit with a
    // distinct code per step, so the child does not run on into the parent's test code or cleanup.
    auto work = [&](const disk_test::Report &report) {
        bp_index *x = nullptr;
        bool created = false;
        if (bp_index_create(&x, nullptr, nullptr, dir, settings, mode) != nullptr ||
            bp_index_open(x, nullptr, 2 * bp_cycle_size(settings), &created) != nullptr)
            _exit(2);
        report(1);
        auto put = [&](uint32_t from, uint32_t to) {
            for (uint32_t i = from; i < to; i++) {
                Hash h(k[i]);
                bp_cycle_lock lock;
                bp_index_lock_blocklet(x, nullptr, &lock, h.bytes);
                if (bp_index_add_entry(x, nullptr, &lock, i + 1, h.bytes) != nullptr) _exit(3);
                bp_index_unlock(x, nullptr, &lock);
            }
        };
        put(0, 24);
        if (bp_index_flush(x, nullptr) != nullptr) _exit(4);
        report(2);
        put(24, 48);
        // The second step saves through the disk cache instead of flushing, so kills fall on both
        // ways of making keys durable, and on the close as a third.
        if (bp_index_save(x, nullptr, x->disk_cache, false) != nullptr) _exit(5);
        report(3);
        put(48, 72);
        if (bp_index_close(x, nullptr) != nullptr) _exit(6);
        report(4);
    };
    fs::remove_all(dir);
    // A first run without a kill proves that the workload completes, and its recorded operations
    // supply the kill points for the runs below.
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), 4u);
    // Indexed by the last report, with 0 for a child killed before its first. A child killed while
    // adding keys 24 to 47 last reported 2, so saved[2] = 24 and only the first 24 keys are
    // demanded; later ones may or may not be there.
    const uint32_t saved[] = {0, 0, 24, 48, 72};
    if (mode == BP_INDEX_CACHE_MEMORY) {
        // The workload splits cycles.
        ASSERT_OK(open(mode, 2));
        // The reopen asks for 2 cycles, so a higher count can only come from splits during the
        // run. Without them no kill would land inside a split.
        EXPECT_GT(bp_index_get_cycle_count(index), 2u);
        close();
    }
    for (const auto &p : disk_test::kill_points(full)) {
        SCOPED_TRACE("kill at " + std::to_string(p.at) + (p.tear ? " torn " : " ") + full.names[p.at - 1]);
        fs::remove_all(dir);
        disk_test::KillRun run = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(run.killed);
        size_t done = run.reports.empty() ? 0 : size_t(run.reports.back());
        ASSERT_OK(open(mode, 2));
        uint32_t missing = 0;
        for (uint32_t i = 0; i < saved[done]; i++) missing += !found(k[i], i + 1);
        EXPECT_EQ(missing, 0u) << "after step " << done;
        EXPECT_GE(bp_index_get_cycle_count(index), 2u);
        // A kill between the two writes of a split leaves the old cycle holding entries that now
        // belong to its new right half. The reopened index must have settled that, or the
        // ownership check fails here.
        expect_owned();
        close();
    }
  }
  EXPECT_TRUE(test_capture::reports().empty());
}

// Eight threads add while low thresholds force splits.
TEST_F(Index, EightAddersWhileCyclesSplit) {
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 25);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 30);
    set(BP_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 1024);
    for (uint32_t mode : {BP_INDEX_CACHE_MEMORY, BP_INDEX_CACHE_HYBRID, BP_INDEX_CACHE_COMPACT}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir);
        ASSERT_OK(open(mode, 2));
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 8; t++) {
            threads.emplace_back([this, t] {
                // Each thread seeds its generator with its own number, so the lookup loop below
                // can replay the same keys without storing them. Clusters stay distinct too:
                // thread 3 adds its fifth key as 3 * 1000 + 4 + 1 = 3005.
                std::mt19937_64 rng(t);
                for (uint32_t i = 0; i < 100; i++) {
                    Hash h(rng());
                    bp_cycle_lock lock;
                    bp_index_lock_blocklet(index, log, &lock, h.bytes);
                    EXPECT_OK(bp_index_add_entry(index, log, &lock, t * 1000 + i + 1, h.bytes));
                    bp_index_unlock(index, log, &lock);
                }
            });
        }
        for (auto &t : threads) t.join();
        EXPECT_GT(bp_index_get_cycle_count(index), 4u);  // Hybrid cycles split only when their write cache allows
        // 8 threads times 100 keys. A split that dropped entries, or left copies in both halves,
        // would move the total away from 800.
        EXPECT_EQ(expect_owned(), 800u);
        for (uint32_t t = 0; t < 8; t++) {
            std::mt19937_64 rng(t);
            for (uint32_t i = 0; i < 100; i++) EXPECT_TRUE(found(rng(), t * 1000 + i + 1));
        }
        uint32_t cycles = bp_index_get_cycle_count(index);
        close();
        ASSERT_OK(open(mode, 2));
        EXPECT_EQ(bp_index_get_cycle_count(index), cycles);
        EXPECT_EQ(expect_owned(), 800u);
        close();
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

// At its maximum size the index sifts instead of splitting: the cycle
// count stays and every cycle ends at or below its threshold.
TEST_F(Index, FullIndexSifts) {
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 25);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 30);
    set(BP_SETTINGS_INDEX_MAX_SIZE, int64_t(2 * bp_cycle_size(settings)));
    // With room for exactly 2 cycles, the split check computes (2 + 1) * cycle size, which exceeds
    // the maximum, and so sifts from the first overflow on. The sift stops as soon as the count is
    // no longer above the threshold, which is why a cycle may end exactly on it.
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 2));
    EXPECT_TRUE(bp_index_is_full(index));
    std::mt19937_64 rng(5);
    for (uint32_t i = 0; i < 400; i++) add(rng(), i + 1);
    EXPECT_EQ(bp_index_get_cycle_count(index), 2u);
    uint64_t held = expect_owned();
    // With thresholds of at most 30, two cycles can hold about 60 entries, so most of the 400
    // added must have been sifted out.
    EXPECT_LT(held, 400u);
    for (uint32_t c = 0; c < 2; c++)
        EXPECT_LE(bp_index_tree_get_entries(bp_index_get_tree(index), c),
                  bp_index_tree_get_split_threshold(bp_index_get_tree(index), c));
}

TEST_F(Index, SizesAndLimitsRefused) {
    int32_t code = 0;
    EXPECT_NE(disk_test::take(open(BP_INDEX_CACHE_HYBRID, 3), &code), "");
    EXPECT_EQ(code, int32_t(BP_ERROR_IO));
    // The refused open still left an index object behind, which has to be closed before the next
    // open overwrites the pointer.
    EXPECT_OK(bp_index_close(index, log));
    index = nullptr;
    set(BP_SETTINGS_INDEX_COMPACT_TARGET, 96);
    set(BP_SETTINGS_INDEX_COMPACT_TOLERANCE, 5);
    std::string text = disk_test::take(open(BP_INDEX_CACHE_COMPACT, 2), &code);
    EXPECT_EQ(code, int32_t(BP_ERROR_BAD_SETTINGS));
    EXPECT_NE(text.find("(96)"), std::string::npos);
    EXPECT_NE(text.find("(5)"), std::string::npos);
    // Neither refusal may leave data behind: the settings and size must be rejected before
    // index_data is created.
    EXPECT_FALSE(fs::exists(dir + "index_data"));
}

TEST_F(Index, StaleEntriesGoAtUnlockUnlessReplaced) {
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 2));
    add(100, 5);
    add(200, 6);
    // The replacing pass must come first, as it leaves the entry in place for the second pass,
    // which deletes it. In the other order nothing would be left to replace.
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace);
        Hash h(100);
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.bytes);
        Stale s{&lock};
        bool f = true;
        uint32_t got = 0;
        ASSERT_OK(bp_index_lookup(index, log, &lock, nullptr, h.bytes, mark_stale, &s, &f, &got));
        EXPECT_FALSE(f);
        EXPECT_TRUE(bp_cycle_lock_has_stale_entry(&lock, h.bytes, 5));
        if (replace) ASSERT_OK(bp_index_replace_entry(index, log, &lock, 5, h.bytes));
        bp_index_unlock(index, log, &lock);
        EXPECT_EQ(found(100, 5), replace);
    }
    EXPECT_TRUE(found(200, 6));
    // Two passes marked the entry stale but only the second deleted it, so the message appears
    // once.
    EXPECT_EQ(logged(3, "Deleted 1 stale index entries referencing cluster 5 et. al."), 1u);
}

TEST_F(Index, StaleEntryOfALockedCycleIsSkippedWithoutWaiting) {
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 2));
    // Keys of the two cycles (the top bit routes them).
    uint64_t a = 0x0000000000000010ull, b = 0x8000000000000020ull;
    add(a, 1);
    add(b, 2);
    Hash ha(a), hb(b);
    std::promise<void> held, release;
    std::thread holder([&] {
        bp_cycle_lock other;
        bp_index_lock_blocklet(index, log, &other, hb.bytes);
        held.set_value();
        release.get_future().wait();
        bp_index_unlock(index, log, &other);
    });
    // Waits until the other thread really holds the cycle of b; otherwise the unlock below might
    // find it free and delete the entry.
    held.get_future().wait();
    // A cycle lock is a mutex: it is taken and released on one thread.
    uint32_t locked_cycle = 0;
    auto unlocked = std::async(std::launch::async, [&] {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, ha.bytes);
        locked_cycle = bp_cycle_lock_get_cycle_number(&lock);
        bp_cycle_lock_add_stale_entry(&lock, hb.bytes, 2);
        bp_index_unlock(index, log, &lock);
    });
    bool in_time = unlocked.wait_for(test_wait::kWatchdog) == std::future_status::ready;
    // Released before either thread is waited for, so an unlock that wrongly blocks can still
    // finish and the test fails on in_time instead of hanging.
    release.set_value();
    unlocked.wait();
    holder.join();
    EXPECT_TRUE(in_time);
    // Confirms that the two keys live in different cycles, without which the skip would not have
    // been exercised.
    EXPECT_NE(locked_cycle, bp_index_tree_get_owner(bp_index_get_tree(index), b));
    EXPECT_TRUE(found(b, 2));
    EXPECT_EQ(logged(3, "Deleted 1 stale index entries referencing cluster 2 et. al."), 0u);
}

TEST_F(Index, BucketsBeyondTheSlabAndLookupsThatMayNotRead) {
    ASSERT_OK(open(BP_INDEX_CACHE_DISK, 2));
    add(77, 7);
    // Every slab bucket taken: a lock reads through a bucket of its own.
    std::vector<uint8_t *> taken;
    taken.swap(index->free_buckets);
    EXPECT_TRUE(found(77, 7));
    taken.swap(index->free_buckets);
    // The full count shows that the lock of the earlier add had returned its bucket to the slab.
    EXPECT_EQ(index->free_buckets.size(), size_t{BP_INDEX_SLAB_BUCKETS});
    // A Disk-mode cycle is not searched by the lookup that may not read.
    Hash h(77);
    bp_cycle_lock lock;
    bp_index_lock_blocklet(index, log, &lock, h.bytes);
    int64_t reads = bp_statistics_get(st, kStatBucketRead);
    // Starts at a value the lookup is not expected to return, so an unwritten status cannot pass
    // for a result.
    uint32_t status = 9, got = 0, want = 7;
    ASSERT_OK(bp_index_lookup_all(index, log, &lock, h.bytes, accept, &want, &status, &got));
    EXPECT_EQ(status, BP_INDEX_LOOKUP_UNKNOWN);
    EXPECT_EQ(bp_statistics_get(st, kStatBucketRead), reads);
    bool f = false;
    // The same lock then continues with a lookup that may read, and finds the entry the first one
    // could only call unknown.
    ASSERT_OK(bp_index_lookup_next(index, log, &lock, nullptr, h.bytes, accept, &want, &f, &got));
    EXPECT_TRUE(f);
    EXPECT_EQ(got, 7u);
    bp_index_unlock(index, log, &lock);
    EXPECT_FALSE(bp_cycle_lock_is_locked(&lock));
    test_capture::Capture capture;
    // Releasing a lock that is no longer held is expected to produce one message, caught by the
    // capture.
    bp_cycle_lock_release(&lock);
    EXPECT_EQ(test_capture::messages().size(), 1u);
}

// A cycle whose header lost its mask is fixed by the verify; a rehash
// stores the count it finds.
TEST_F(Index, VerifyFixesHeaderAndRefreshCounts) {
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 2));
    // The top bit is set, which routes the key to cycle 1, the one locked and damaged below.
    add(0x8000000000000001ull, 3);
    bp_cycle_lock lock;
    bp_index_lock_cycle(index, &lock, 1);
    bp_cycle_t *image = nullptr;
    ASSERT_OK(bp_index_check_out_cycle(index, log, &lock, &image));
    uint64_t mask = bp_cycle_get_mask(image);
    // Only the top bit of the mask is flipped. The image is checked in again so that the verify
    // sees the damaged header.
    bp_cycle_set_mask(image, mask ^ (uint64_t{1} << 63));
    ASSERT_OK(bp_index_check_in_cycle(index, log, &lock, image));
    bool fixed = false;
    ASSERT_OK(bp_index_verify_cycle(index, log, &lock, 0xFFFFFFFF, &fixed));
    EXPECT_TRUE(fixed);
    ASSERT_OK(bp_index_check_out_cycle(index, log, &lock, &image));
    EXPECT_EQ(bp_cycle_get_mask(image), mask);
    bp_index_refresh_cycle_entry_count(index, log, &lock, image);
    // Compared while the image is still out, so the tree's count is measured against the very
    // image that was counted.
    EXPECT_EQ(bp_index_tree_get_entries(bp_index_get_tree(index), 1), bp_cycle_count_entries(image));
    ASSERT_OK(bp_index_check_in_cycle(index, log, &lock, image));
    bp_index_unlock(index, log, &lock);
    EXPECT_TRUE(found(0x8000000000000001ull, 3));
    bp_index_set_loaded(index);
    EXPECT_OK(bp_index_wait_until_loaded(index));
}

TEST_F(Index, SampledKeysUnderFrequencyFour) {
    set(BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY, 4);
    ASSERT_OK(open(BP_INDEX_CACHE_MEMORY, 2));
    // The three keys differ in the bits from 32 upward: 1 is no multiple of 4 and is skipped,
    // while 4 and 0 are multiples and are kept. The low bits of 0x1234 play no part.
    EXPECT_TRUE(bp_index_is_hash_skipped(index, Hash(uint64_t{1} << 32).bytes));
    EXPECT_FALSE(bp_index_is_hash_skipped(index, Hash(uint64_t{4} << 32).bytes));
    EXPECT_FALSE(bp_index_is_hash_skipped(index, Hash(0x1234).bytes));
}

}  // namespace
