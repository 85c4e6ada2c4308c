// Tests of index_cache.dat: the file a record write makes, keep and consume,
// run reads, formats 1 and 2, every damaged header and record, injected
// failures and kills at each write, sync and delete; a failed write or sync
// kept by the cache and fencing its folder.
#include "blockpool/store/index/bp_index_disk_cache.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "blockpool/store/index/bp_index_wrap.h"
#include "blockpool/store/index/bp_index_write_cache.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_failure_points.h"
#include "common/transforms/sf_md5.h"

namespace {

// Drives one cache file through writing, closing, opening and fetching, and judges the outcome by
// the record's counts, its first cluster, the file's presence and the returned error. Damage is
// done with raw edits of the file between a close and the next open; failures and kills come from
// named failure points armed just before the call they are to hit. Pending bits live in memory
// only: an open marks each slot found as pending, even the empty placeholders below a written
// cycle, so the file often outlives the fetches of a case and is unlinked by hand. R is the slot
// size for the default settings, and the helpers that compute offsets from it fit no other size.
constexpr uint32_t R = 1820 * 12 + 44;  // 21,884 with the default settings

// Shared helpers around a single path in the fixture's temporary folder. The patch helpers replace
// the whole file behind the cache's back, so the tests close the cache before patching and open it
// again afterwards to have the change read.
class DiskCache : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        path = tmp.dir + "/index_cache.dat";
    }
    // A failed open is recorded as a test failure but does not stop the test, and the result may
    // then be nullptr; a test that expects an error calls the open function directly.
    bp_index_disk_cache *open() {
        bp_index_disk_cache *dc = nullptr;
        EXPECT_OK(bp_index_disk_cache_open(settings, st, log, path, &dc));
        return dc;
    }
    void close(bp_index_disk_cache *dc) { EXPECT_OK(bp_index_disk_cache_destroy(dc, log)); }
    // Writes cycle c's record with n new entries {key c*1000+i, cluster i+1}
    // and d deleted ones.
    ml_error_stack *write(bp_index_disk_cache *dc, uint32_t c, uint32_t n, uint32_t d, uint32_t salt = 0) {
        bp_index_write_cache wc;
        bp_index_write_cache_init(&wc, settings, c);
        // The salt shifts the clusters and leaves the keys alone, so a rewritten record can be
        // told from the old one: its first new entry has cluster 1 with salt 0 and 101 with salt
        // 100.
        for (uint32_t i = 0; i < n; i++) bp_index_write_cache_add_new(&wc, i + 1 + salt, uint64_t{c} * 1000 + i);
        // Deleted keys start 500 above the new ones, so the two sets stay apart while n is at most
        // 500. Cycle 5 with n = 3 and d = 2 gives new keys 5000 to 5002 and deleted keys 5500 and
        // 5501.
        for (uint32_t i = 0; i < d; i++) bp_index_write_cache_add_deleted(&wc, 77 + salt, uint64_t{c} * 1000 + 500 + i);
        // The error is held until the write cache has been finalised and then handed to the
        // caller, which has to check or take it.
        ml_error_stack *e = bp_index_disk_cache_write_cycle(dc, log, c, &wc);
        bp_index_write_cache_finalise(&wc);
        return e;
    }
    // Returns the record's new and deleted counts. Without keep the call also clears the pending
    // bit, and with the last bit gone it deletes the file, so the order of fetches within a test
    // matters.
    std::pair<uint64_t, uint64_t> fetch(bp_index_disk_cache *dc, uint32_t c, bool keep, uint32_t *first_cluster = nullptr) {
        bp_disk_cache_cycle *r = nullptr;
        EXPECT_OK(bp_index_disk_cache_fetch(dc, log, c, keep, &r));
        // 99 and 99 match no expectation in these tests, so a fetch that gave no record cannot
        // pass for an empty one.
        if (r == nullptr) return {99, 99};
        auto out = std::make_pair(r->new_count, r->deleted_count);
        // An entry is a u64 key followed by a u32 cluster, which puts the first cluster at byte 8.
        // With no new entries there is nothing to read and 0 is reported.
        if (first_cluster != nullptr) *first_cluster = r->new_count ? bp_le_get32(r->new_entries + 8) : 0;
        bp_disk_cache_cycle_release(r);
        return out;
    }
    bool exists() const { return access(path.c_str(), F_OK) == 0; }
    // Rewrites header fields and re-seals the header digest.
    void patch_header(uint32_t offset, uint32_t value) {
        std::string f = test_capture::slurp(path);
        bp_le_put32(f.data() + offset, value);
        // The digest over bytes 0-143 is stored right behind them at 144. Without sealing it
        // again, a patched header would fail on its digest and the check of the patched field
        // would never be reached.
        sf_md5_digest(f.data(), 144, reinterpret_cast<uint8_t *>(f.data()) + 144);
        test_capture::spit(path, f);
    }
    void patch_record(uint32_t c, uint32_t offset, uint32_t value, bool reseal) {
        std::string f = test_capture::slurp(path);
        // Slot 0 is the file header, so the record of cycle c starts at c + 1 slots: cycle 2 lies
        // at 3 x 21,884 = 65,652.
        char *r = f.data() + uint64_t{c + 1} * R;
        bp_le_put32(r + offset, value);
        // The record digest covers bytes 0-27 only. Resealing lets a patched count or cycle number
        // get past the digest to its own check; a patch among the entries needs no reseal.
        if (reseal) sf_md5_digest(r, 28, reinterpret_cast<uint8_t *>(r) + 28);
        test_capture::spit(path, f);
    }
    std::string path;
};

TEST_F(DiskCache, RecordOfCycleFiveKeepConsumeAndDelete) {
    bp_index_disk_cache *dc = open();
    EXPECT_TRUE(bp_index_disk_cache_is_empty(dc));
    ASSERT_OK(write(dc, 5, 3, 2));
    // Seven slots: the header and cycles 0 to 5. Writing cycle 5 into an empty cache also creates
    // placeholders for cycles 0 to 4, 153,188 bytes in all.
    EXPECT_EQ(test_capture::slurp(path).size(), 7u * R);
    EXPECT_EQ(bp_index_disk_cache_get_disk_usage(dc), 7u * R);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), 7 * R);
    EXPECT_FALSE(bp_index_disk_cache_is_empty(dc));
    // Room is counted per record against its 1820 entries, not against what is left in the file,
    // so the five entries already written for cycle 5 make no difference.
    EXPECT_TRUE(bp_index_disk_cache_has_room(dc, 1820));
    EXPECT_FALSE(bp_index_disk_cache_has_room(dc, 1821));
    ASSERT_OK(bp_index_disk_cache_sync(dc, log));
    // Placeholders are not pending in the object that wrote them.
    EXPECT_EQ(fetch(dc, 2, false), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_TRUE(exists());
    EXPECT_EQ(fetch(dc, 5, true), std::make_pair(uint64_t{3}, uint64_t{2}));
    EXPECT_EQ(fetch(dc, 5, true), std::make_pair(uint64_t{3}, uint64_t{2}));  // kept
    // Cycle 5 is the only pending bit here, since the placeholders never got one in this object;
    // clearing it therefore deletes the file and takes its size off the disk statistic.
    ASSERT_OK(bp_index_disk_cache_consume(dc, log, 5));
    EXPECT_FALSE(exists());
    EXPECT_TRUE(bp_index_disk_cache_is_empty(dc));
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), 0);
    close(dc);

    // Reopened: every slot found counts as pending; a fetch without keep
    // returns the changes once.
    dc = open();
    ASSERT_OK(write(dc, 5, 3, 2));
    close(dc);
    dc = open();
    EXPECT_EQ(fetch(dc, 5, false), std::make_pair(uint64_t{3}, uint64_t{2}));
    EXPECT_EQ(fetch(dc, 5, false), std::make_pair(uint64_t{0}, uint64_t{0}));
    // After the reopen the five placeholders are pending too. Cycle 5 has been consumed above, so
    // the file goes only when the last of these bits is cleared.
    for (uint32_t c = 0; c < 5; c++) EXPECT_EQ(fetch(dc, c, false), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_FALSE(exists());
    close(dc);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(DiskCache, RecordRewrittenInPlace) {
    bp_index_disk_cache *dc = open();
    ASSERT_OK(write(dc, 1, 4, 0));
    ASSERT_OK(write(dc, 3, 1, 0));
    // A cycle that already has a slot is written over in place: the file stays at five slots
    // (header and cycles 0 to 3), and the salt proves that the second version is the one read
    // back.
    ASSERT_OK(write(dc, 1, 2, 1, 100));
    EXPECT_EQ(test_capture::slurp(path).size(), 5u * R);
    uint32_t first = 0;
    EXPECT_EQ(fetch(dc, 1, true, &first), std::make_pair(uint64_t{2}, uint64_t{1}));
    EXPECT_EQ(first, 101u);
    close(dc);
}

TEST_F(DiskCache, RunReadPlacesRecordsByCycle) {
    bp_index_disk_cache *dc = open();
    ASSERT_OK(write(dc, 7, 2, 0));
    ASSERT_OK(write(dc, 9, 0, 3));
    bp_index_disk_cache_buffer *b = bp_index_disk_cache_buffer_create(settings, 8);
    // The run covers cycles 5 to 10, so buffer index k stands for cycle 5 + k: cycle 7 appears at
    // index 2 and cycle 9 at index 4. Cycle 10 lies past the last slot of the file and has to come
    // back empty instead of failing the read.
    ASSERT_OK(bp_index_disk_cache_read_run(dc, log, 5, 6, b));
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (uint32_t k = 0; k < 6; k++) {
        bp_disk_cache_cycle *r = bp_index_disk_cache_buffer_get(b, log, k);
        got.emplace_back(r->new_count, r->deleted_count);
        bp_disk_cache_cycle_release(r);
    }
    using P = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(got, (std::vector<P>{{0, 0}, {0, 0}, {2, 0}, {0, 0}, {0, 3}, {0, 0}}));
    EXPECT_FALSE(exists());  // the run consumed the last pending records
    bp_index_disk_cache_buffer_destroy(b);
    close(dc);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(DiskCache, FormatOneAddsBeforeItDeletes) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
    struct Case {
        uint32_t format;
        // With format 1 the add comes first and the delete then removes the pair, leaving no new
        // entry and one deleted. With format 2 the delete comes first and the add survives,
        // leaving one of each.
        bool pair_in_image;
        uint16_t wc_new, wc_deleted;
    } cases[] = {{1, false, 0, 1}, {2, true, 1, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.format);
        bp_index_disk_cache *dc = open();
        bp_index_write_cache wc;
        bp_index_write_cache_init(&wc, settings, 0);
        // The record holds (1234, 9) both as a new and as a deleted entry,
        // which the write cache's own operations never leave together.
        bp_index_write_cache_add_new(&wc, 9, 1234);
        // Deleted entries are taken from the far end of the entry array, so the pair is planted in
        // the last 12-byte place and the count set by hand. Going through the add functions would
        // not leave it on both sides.
        bp_le_put64(wc.entries + 12 * (wc.capacity - 1), 1234);
        bp_le_put32(wc.entries + 12 * (wc.capacity - 1) + 8, 9);
        wc.deleted_count = 1;
        ASSERT_OK(bp_index_disk_cache_write_cycle(dc, log, 0, &wc));
        bp_index_write_cache_finalise(&wc);
        close(dc);
        // Only the format number differs between the two cases; the record bytes are the same, so
        // the differing results come from the order tied to the format.
        if (k.format == 1) patch_header(0, 1);
        dc = open();
        bp_disk_cache_cycle *r = nullptr;
        // Fetched with keep because the same record is needed again below, for the move into a
        // write cache.
        ASSERT_OK(bp_index_disk_cache_fetch(dc, log, 0, true, &r));
        EXPECT_EQ(r->order, k.format == 1 ? 1 : 0);
        bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
        bp_disk_cache_cycle_apply(r, log, c);
        EXPECT_EQ(bp_cycle_find_entry(c, 9, 1234) != BP_CYCLE_NOT_FOUND, k.pair_in_image);
        EXPECT_EQ(bp_disk_cache_cycle_get_total(r), 0u);
        bp_disk_cache_cycle_release(r);
        // The cycle is reset so that the changes applied above have no part in the counts expected
        // after the move.
        bp_cycle_reset(c, settings, 0, 0, 0);
        ASSERT_OK(bp_index_disk_cache_fetch(dc, log, 0, false, &r));
        bp_index_write_cache_init(&wc, settings, 0);
        EXPECT_TRUE(bp_disk_cache_cycle_move_to_write_cache(r, c, &wc));
        EXPECT_EQ(bp_index_write_cache_get_new_count(&wc), k.wc_new);
        EXPECT_EQ(bp_index_write_cache_get_deleted_count(&wc), k.wc_deleted);
        bp_index_write_cache_finalise(&wc);
        bp_disk_cache_cycle_release(r);
        bp_cycle_destroy(c);
        close(dc);
        unlink(path.c_str());
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(DiskCache, UnknownFormatFailsTheOpen) {
    bp_index_disk_cache *dc = open();
    ASSERT_OK(write(dc, 0, 1, 0));
    close(dc);
    // The header is sealed again and otherwise valid, so this is not treated as damage: the open
    // fails and the file stays, where a corrupt header would have it deleted.
    patch_header(0, 3);
    // The variable still holds the closed cache's pointer; clearing it makes the nullptr check
    // below show that the failed open handed nothing out.
    dc = nullptr;
    int32_t code = 0;
    std::string text = disk_test::take(bp_index_disk_cache_open(settings, st, log, path, &dc), &code);
    EXPECT_EQ(code, BP_ERROR_VERSION_TOO_NEW);
    EXPECT_NE(text.find("Unknown index disk cache file format."), std::string::npos);
    EXPECT_EQ(dc, nullptr);
    EXPECT_TRUE(exists());
}

// A damaged header: the file is deleted with a Warning, the open succeeds.
TEST_F(DiskCache, DamagedHeadersDeleteTheFile) {
    struct Case {
        const char *name;
        uint32_t offset, value;  // a field patched and re-sealed; offset 200: a flipped byte
    } cases[] = {
        {"flag not 1", 4, 0},          {"R of 43", 8, 43},
        {"R below 44 + 12E", 8, R - 1}, {"R above 44 + 12 x 65535", 8, 44 + 12 * 65535 + 1},
        {"R below the header", 12, 4},  {"flipped byte", 200, 0},
        {"short file", 300, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        bp_index_disk_cache *dc = open();
        ASSERT_OK(write(dc, 2, 1, 0));
        close(dc);
        // Offsets 200 and 300 are not patched; they only select a different kind of damage. Here
        // the digest is left as it was, so the flipped byte no longer agrees with it.
        if (k.offset == 200) {
            std::string f = test_capture::slurp(path);
            f[7] ^= 1;
            test_capture::spit(path, f);
        } else if (k.offset == 300) {
            // 150 bytes end inside the 160-byte header, within its digest.
            test_capture::spit(path, test_capture::slurp(path).substr(0, 150));
        } else if (k.offset == 12) {
            // 44 + 12 x 4 = 92 fits into 100, so R passes the entry check and only the minimum of
            // 160 can reject it.
            patch_header(8, 100);  // R = 100 with E = 4 fits 44 + 12E
            patch_header(12, 4);
        } else {
            patch_header(k.offset, k.value);
        }
        // Earlier lines are dropped so that the single line expected below must come from this
        // open.
        clear_lines();
        dc = open();
        ASSERT_NE(dc, nullptr);
        EXPECT_FALSE(exists());
        EXPECT_TRUE(bp_index_disk_cache_is_empty(dc));
        ASSERT_EQ(lines_now().size(), 1u);
        EXPECT_NE(lines_now()[0].find("The index disk cache is corrupt. Fixed."), std::string::npos) << lines_now()[0];
        EXPECT_EQ(lines_now()[0][0], '6');
        close(dc);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

// A damaged record is dropped with a Warning; the others are read.
TEST_F(DiskCache, DamagedRecordsAreDropped) {
    struct Case {
        const char *name;
        uint32_t offset, value;
        bool reseal;
    } cases[] = {
        {"flipped count", 4, 7, false},     {"cycle number", 0, 4, true},
        {"n + d above E", 4, 1820, true},   {"huge count", 8, 0xFFFFFFFF, true},
        {"cluster 0", 44 + 8, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        bp_index_disk_cache *dc = open();
        ASSERT_OK(write(dc, 2, 3, 1));
        ASSERT_OK(write(dc, 3, 2, 0));
        close(dc);
        patch_record(2, k.offset, k.value, k.reseal);
        dc = open();
        clear_lines();
        EXPECT_EQ(fetch(dc, 2, false), std::make_pair(uint64_t{0}, uint64_t{0}));
        EXPECT_EQ(lines_now(), (std::vector<std::string>{"6 Index disk cache cycle 2 is corrupt."}));
        EXPECT_EQ(fetch(dc, 3, false), std::make_pair(uint64_t{2}, uint64_t{0}));
        close(dc);
        // Cycles 0 and 1 are still pending as placeholders, so the file survives the close and
        // would otherwise be carried into the next case.
        unlink(path.c_str());
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(DiskCache, InjectedFailuresLeaveAReadableFile) {
    struct Case {
        const char *point;
        uint64_t value;
        int32_t code;
    } cases[] = {
        {"INDEX_DISK_CACHE_WRITE", ENOSPC, BP_ERROR_DISK_FULL},
        {"INDEX_DISK_CACHE_WRITE", EIO, BP_ERROR_IO},
        {"INDEX_DISK_CACHE_WRITE", ML_FAILURE_POINT_SHORT_WRITE, BP_ERROR_IO},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.value));
        bp_index_disk_cache *dc = open();
        ASSERT_OK(write(dc, 1, 2, 0));
        // Armed only after cycle 1 has been written, so the failure hits the write of cycle 4 and
        // cycle 1 has to remain readable.
        test_failure_points::arm(k.point, 1, k.value);
        int32_t code = 0;
        disk_test::take(write(dc, 4, 5, 0), &code);
        test_failure_points::disarm();
        EXPECT_EQ(code, k.code);
        close(dc);
        dc = open();
        EXPECT_EQ(fetch(dc, 1, false), std::make_pair(uint64_t{2}, uint64_t{0}));
        close(dc);
        unlink(path.c_str());
    }
    // Sync and delete failures are reported; a failed delete costs nothing.
    bp_index_disk_cache *dc = open();
    ASSERT_OK(write(dc, 0, 1, 0));
    test_failure_points::arm("INDEX_DISK_CACHE_SYNC", 1, EIO);
    int32_t code = 0;
    disk_test::take(bp_index_disk_cache_sync(dc, log), &code);
    EXPECT_EQ(code, BP_ERROR_IO);
    test_failure_points::arm("INDEX_DISK_CACHE_DELETE", 1, EIO);
    // Cycle 0 is the last pending record, so consuming it calls for the deletion, which is
    // answered with an error and leaves the file in place.
    disk_test::take(bp_index_disk_cache_consume(dc, log, 0), &code);
    test_failure_points::disarm();
    EXPECT_EQ(code, BP_ERROR_IO);
    close(dc);
    dc = open();
    // The cleared bit was never stored, so opening the file makes the record pending again. It is
    // fetched once more, and this time the file is deleted.
    EXPECT_EQ(fetch(dc, 0, false), std::make_pair(uint64_t{1}, uint64_t{0}));
    EXPECT_FALSE(exists());
    close(dc);
}

// A failed record write or sync leaves what reached the disk unknown: every
// later record write, sync and deletion answers the first failure (a later
// sync never answers success), records still read; with a domain open over
// the folder the failure fences it, and another index file's write there
// is refused naming the first failure. Opened again, the records read.
TEST_F(DiskCache, AFailedWriteOrSyncAnswersEveryLaterSyncAndFencesTheFolder) {
    struct Case {
        const char *point;
        bool sync;
    };
    for (const Case &c : {Case{"INDEX_DISK_CACHE_WRITE", false}, Case{"INDEX_DISK_CACHE_SYNC", true}}) {
        SCOPED_TRACE(c.point);
        unlink(path.c_str());
        // The fence is opened over the folder before anything fails, so that it is there to catch
        // the failure.
        ml_fence *fence = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
        bp_index_disk_cache *dc = open();
        // Cycle 1 is written and synced before the failure, which makes it the record to rely on
        // both for the reads after the failure and after the reopen.
        ASSERT_OK(write(dc, 1, 2, 0));
        ASSERT_OK(bp_index_disk_cache_sync(dc, log));
        ASSERT_OK(write(dc, 2, 3, 0));
        test_failure_points::arm(c.point, 1, EIO);
        EXPECT_NE(disk_test::take(c.sync ? bp_index_disk_cache_sync(dc, log) : write(dc, 3, 1, 0)), "");
        test_failure_points::disarm();
        for (const char *later : {"sync", "write", "second sync", "deletion"}) {
            // Consuming cycle 2 succeeds despite the kept failure, because cycle 1 is still
            // pending and no deletion is due. It leaves cycle 1 as the last bit, so the next
            // consume does have to delete.
            if (later[0] == 'd') ASSERT_OK(bp_index_disk_cache_consume(dc, log, 2));  // the file holds cycle 1 only
            // The first letter picks the call: w writes, d consumes, and both sync names fall
            // through to the sync.
            const std::string t = disk_test::take(later[0] == 'w'   ? write(dc, 4, 1, 0)
                                                  : later[0] == 'd' ? bp_index_disk_cache_consume(dc, log, 1)
                                                                    : bp_index_disk_cache_sync(dc, log));
            EXPECT_NE(t.find("takes no change until it is opened again"), std::string::npos) << later << ": " << t;
            EXPECT_NE(t.find("index_cache.dat"), std::string::npos) << later << ": " << t;
            // Only "sync" has y as its second letter, so the read is tried once, with keep, as
            // cycle 1 must stay pending for the deletion step.
            if (later[1] == 'y') EXPECT_EQ(fetch(dc, 1, true), std::make_pair(uint64_t{2}, uint64_t{0}));
        }
        EXPECT_TRUE(exists());
        EXPECT_TRUE(ml_fence_is_fenced(fence));
        const std::string other = tmp.dir + "/index_tree.dat";
        const std::string refused = disk_test::take(bp_index_file_replace(st, log, "INDEX_TREE", other.c_str(), "x", 1));
        EXPECT_NE(refused.find("index_cache.dat"), std::string::npos) << refused;
        EXPECT_NE(access(other.c_str(), F_OK), 0);
        close(dc);
        ml_fence_close(fence);
        dc = open();
        EXPECT_EQ(fetch(dc, 1, false), std::make_pair(uint64_t{2}, uint64_t{0}));
        ASSERT_OK(write(dc, 5, 1, 0));
        ASSERT_OK(bp_index_disk_cache_sync(dc, log));
        close(dc);
    }
}

// A child killed at each write of a record rewrite (and in the middle of
// one), at the sync and at the delete: the file opens, the other records are
// whole, and the rewritten one is the old record, the new one or dropped.
// An index file's removal checks the fence, and one that fails (it may
// have removed the file or not) fences the pool keeping its error; a file
// already gone was removed.
TEST_F(DiskCache, AFailedRemovalFencesAndAFencedOneIsRefused) {
    const std::string file = tmp.path("index_cache.dat");
    struct Case {
        const char *what;
        bool fenced_before;
        int inject;  // the removal's failure point's error; 0: none
        bool exists;
        bool fenced_after;
    } cases[] = {
        {"under a fence", true, 0, true, true},
        {"failing with EIO", false, EIO, true, true},
        {"of a file already gone", false, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.exists) std::ofstream(file) << "x";
        ml_fence *pool = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
        // A failure reported for another file in the same folder is enough to fence the pool; the
        // file to be removed need not be involved.
        if (c.fenced_before) ASSERT_TRUE(ml_fence_failed(tmp.path("other").c_str(), "fdatasync", EIO));
        if (c.inject != 0) test_failure_points::arm("INDEX_DISK_CACHE_DELETE", 1, c.inject);
        const std::string t = disk_test::take(bp_index_file_delete(st, log, "INDEX_DISK_CACHE", file.c_str()));
        test_failure_points::disarm();
        EXPECT_EQ(t.empty(), !c.fenced_after) << t;
        EXPECT_EQ(ml_fence_is_fenced(pool), c.fenced_after);
        if (c.inject != 0) EXPECT_NE(ml_fence_cause(pool).find(strerror(c.inject)), std::string::npos);
        struct stat sb;
        // Only the case fenced beforehand has to find the file still there, as the removal must be
        // refused before it is tried. After a failed removal either state is allowed.
        if (c.fenced_before) EXPECT_EQ(stat(file.c_str(), &sb), 0) << "removed under the fence";
        ml_fence_close(pool);
        unlink(file.c_str());
    }
}

TEST_F(DiskCache, KilledWritesLeaveOldNewOrDropped) {
    struct Case {
        const char *point;
        uint64_t count;
        uint64_t value;
    } cases[] = {
        {"INDEX_DISK_CACHE_WRITE", 1, ML_FAILURE_POINT_KILL},
        {"INDEX_DISK_CACHE_WRITE", 2, ML_FAILURE_POINT_KILL},
        {"INDEX_DISK_CACHE_WRITE", 2, ML_FAILURE_POINT_KILL | ML_FAILURE_POINT_SHORT_WRITE},
        {"INDEX_DISK_CACHE_WRITE", 3, ML_FAILURE_POINT_KILL},
        {"INDEX_DISK_CACHE_WRITE", 3, ML_FAILURE_POINT_KILL | ML_FAILURE_POINT_SHORT_WRITE},
        {"INDEX_DISK_CACHE_SYNC", 1, ML_FAILURE_POINT_KILL},
        {"INDEX_DISK_CACHE_DELETE", 1, ML_FAILURE_POINT_KILL},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.point) + " " + std::to_string(k.count));
        bp_index_disk_cache *dc = open();
        ASSERT_OK(write(dc, 1, 4, 0));
        ASSERT_OK(write(dc, 2, 3, 0));
        ASSERT_OK(bp_index_disk_cache_sync(dc, log));
        close(dc);
        // The kill must take down only a child process. The failure point is armed there after its
        // open, so the parent's later open and fetches run without it.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bp_index_disk_cache *c = nullptr;
            if (bp_index_disk_cache_open(settings, nullptr, nullptr, path, &c) != nullptr) _exit(2);
            test_failure_points::arm(k.point, k.count, k.value);
            if (std::string(k.point) == "INDEX_DISK_CACHE_DELETE") {
                // The open marked slots 0, 1 and 2 as pending, so all three must be consumed
                // before the deletion, and with it the kill, is reached.
                for (uint32_t n = 0; n < 3; n++) bp_index_disk_cache_consume(c, nullptr, n);
            } else {
                write(c, 1, 2, 1, 100);
                bp_index_disk_cache_sync(c, nullptr);
            }
            // A child that gets this far was not killed, and the parent's check for a signal then
            // fails. _exit skips the exit handlers and stdio buffers inherited from the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        dc = open();
        uint32_t first = 0;
        auto one = fetch(dc, 1, false, &first);
        bool old_record = one == std::make_pair(uint64_t{4}, uint64_t{0}) && first == 1;
        bool new_record = one == std::make_pair(uint64_t{2}, uint64_t{1}) && first == 101;
        bool dropped = one == std::make_pair(uint64_t{0}, uint64_t{0});
        EXPECT_TRUE(old_record || new_record || dropped) << one.first << " " << one.second << " " << first;
        if (k.count == 1 && std::string(k.point) == "INDEX_DISK_CACHE_WRITE") {
            EXPECT_TRUE(old_record);
        }
        // At the sync all writes have been made, and data written by a killed process stays in the
        // system's cache; at the delete the record has not been touched. Neither kill may lose it.
        if (std::string(k.point) != "INDEX_DISK_CACHE_WRITE") {
            EXPECT_FALSE(dropped);
        }
        // The neighbour was not being rewritten, so it must be whole after each kill.
        EXPECT_EQ(fetch(dc, 2, false), std::make_pair(uint64_t{3}, uint64_t{0}));
        close(dc);
        unlink(path.c_str());
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
