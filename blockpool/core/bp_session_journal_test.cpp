// Tests of the session journal over a real master journal and journal file:
// opens written before the tables change, closes journalled only once their
// clusters are released, sequence reuse, and what survives a session cut
// short.
#include "blockpool/core/bp_session_journal.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"

namespace {

using bp_admin_test::take;

// A cluster cache stand-in: the clusters it reports dirty, and what it was
// asked to flush.
struct FakeCache {
    std::set<uint32_t> dirty;
    std::vector<uint32_t> flushed;
};

class SessionJournal : public bp_admin_test::AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        mkdirs("journal");
        mkdirs("admin");
        settings = bp_settings_create();
        st = bp_statistics_create();
        states = bp_states_create();
        ASSERT_EQ(take(bp_master_journal_open(log, dir.c_str(), settings, st, states, path("admin/states.dat").c_str(),
                                              nullptr, &master)),
                  "");
        hooks.cache = &cache;
        hooks.is_open = [](void *) { return true; };
        hooks.is_cluster_clean = [](void *c, uint32_t n) { return static_cast<FakeCache *>(c)->dirty.count(n) == 0; };
        hooks.flush_clusters = [](void *c, ml_log *, const std::vector<uint32_t> &list) -> ml_error_stack * {
            auto *f = static_cast<FakeCache *>(c);
            f->flushed.insert(f->flushed.end(), list.begin(), list.end());
            for (uint32_t n : list) f->dirty.erase(n);
            return nullptr;
        };
        ASSERT_EQ(take(bp_session_journal_create(settings, log, &hooks, master, &sj)), "");
        tag_a = std::string(bp_settings_get_tag_width(settings), 'a');
    }
    void TearDown() override {
        if (sj) {
            EXPECT_EQ(take(bp_session_journal_destroy(sj, log)), "");
        }
        EXPECT_EQ(take(bp_master_journal_close(master, log)), "");
        bp_states_destroy(states);
        bp_statistics_destroy(st);
        bp_settings_destroy(settings);
        AdminTest::TearDown();
    }
    // What the journal file would report after a crash now.
    std::vector<uint32_t> on_disk_clusters() {
        bp_journal_t *j = nullptr;
        EXPECT_EQ(take(bp_journal_open(sj->journal->path.c_str(), log, settings, st, &j)), "");
        auto out = bp_journal_open_cluster_list(j);
        EXPECT_EQ(take(bp_journal_close(j, log, true)), "");
        return out;
    }
    const uint8_t *a() const { return reinterpret_cast<const uint8_t *>(tag_a.data()); }

    bp_settings_t *settings = nullptr;
    bp_statistics_t *st = nullptr;
    bp_states_t *states = nullptr;
    bp_master_journal_t *master = nullptr;
    bp_session_journal_t *sj = nullptr;
    bp_session_journal_cluster_hooks hooks{};
    FakeCache cache;
    std::string tag_a;
};

TEST_F(SessionJournal, CleanClosedClustersLeaveAtTheBlobClose) {
    ASSERT_EQ(take(bp_session_journal_open_blob(sj, log, a())), "");
    ASSERT_EQ(take(bp_session_journal_open_clusters(sj, log, {5, 6})), "");
    EXPECT_EQ(on_disk_clusters(), (std::vector<uint32_t>{5, 6}));  // written before use
    cache.dirty = {6};
    bp_session_journal_close_cluster(sj, log, 5);
    bp_session_journal_close_cluster(sj, log, 6);
    bp_session_journal_close_blob(sj, log, a());
    EXPECT_EQ(sj->clusters.size(), 1u);  // 6 is still dirty
    EXPECT_EQ(sj->clusters.count(6), 1u);
    EXPECT_EQ(sj->blobs.size(), 1u);  // waits for cluster 6
    EXPECT_EQ(on_disk_clusters(), (std::vector<uint32_t>{5, 6}));  // closes go with the next write
    ASSERT_EQ(take(bp_session_journal_flush(sj, log)), "");
    EXPECT_EQ(cache.flushed, (std::vector<uint32_t>{6}));
    EXPECT_TRUE(sj->clusters.empty());
    EXPECT_TRUE(sj->blobs.empty());
    EXPECT_EQ(sj->next_sequence, 0u);
    EXPECT_EQ(on_disk_clusters(), std::vector<uint32_t>{});
}

TEST_F(SessionJournal, ReleasedClustersLetTheBlobCloseAtOnceAndReopenKeepsSequence) {
    ASSERT_EQ(take(bp_session_journal_open_clusters(sj, log, {3})), "");
    uint64_t sequence = sj->clusters[3].sequence;
    bp_session_journal_close_cluster(sj, log, 3);
    ASSERT_EQ(take(bp_session_journal_open_clusters(sj, log, {3})), "");
    EXPECT_EQ(sj->clusters[3].sequence, sequence);
    bp_session_journal_close_cluster(sj, log, 3);
    ASSERT_EQ(take(bp_session_journal_open_blob(sj, log, a())), "");
    bp_session_journal_release_clusters(sj, {3});
    cache.dirty = {};
    bp_session_journal_close_blob(sj, log, a());
    EXPECT_TRUE(sj->blobs.empty());
    EXPECT_TRUE(sj->clusters.empty());
    EXPECT_EQ(sj->next_sequence, 0u);
    EXPECT_EQ(sj->open_count, 0u);
}

TEST_F(SessionJournal, AFailedOpenWriteChangesNothing) {
    test_failure_points::arm("ADMIN_FILE_WRITE", 1, EIO);
    EXPECT_NE(take(bp_session_journal_open_clusters(sj, log, {8})), "");
    EXPECT_TRUE(sj->clusters.empty());
    EXPECT_EQ(sj->open_count, 0u);
    test_failure_points::arm("ADMIN_FILE_SYNC", 1, EIO);
    EXPECT_NE(take(bp_session_journal_open_blob(sj, log, a())), "");
    EXPECT_TRUE(sj->blobs.empty());
}

TEST_F(SessionJournal, SessionCutShortKeepsItsOpenEntriesForRecovery) {
    ASSERT_EQ(take(bp_session_journal_open_clusters(sj, log, {7, 9})), "");
    ASSERT_EQ(take(bp_session_journal_destroy(sj, log)), "");
    sj = nullptr;
    EXPECT_TRUE(logged("Open entries in journal"));
    ASSERT_EQ(take(bp_master_journal_close(master, log)), "");
    ASSERT_EQ(take(bp_master_journal_open(log, dir.c_str(), settings, st, states, path("admin/states.dat").c_str(),
                                          nullptr, &master)),
              "");
    EXPECT_EQ(bp_master_journal_open_clusters(master), (std::vector<uint32_t>{7, 9}));
}

// A session that started without room for its journal file holds one in
// memory (it can only read); once room is back (a maintenance's disk
// reserve released), before it opened anything, it takes a journal file
// again and records on disk. One that has a file, or has opened something,
// keeps the one it has.
TEST_F(SessionJournal, ASessionWithoutRoomForItsJournalTakesOneAgainOnceThereIsRoom) {
    test_failure_points::arm("ADMIN_FILE_WRITE", 1, ENOSPC);
    bp_session_journal_t *later = nullptr;
    ASSERT_EQ(take(bp_session_journal_create(settings, log, &hooks, master, &later)), "");
    test_failure_points::disarm();
    ASSERT_TRUE(bp_journal_is_unsaved(later->journal));
    int32_t code = 0;
    EXPECT_NE(take(bp_session_journal_open_blob(later, log, a()), &code), "");
    EXPECT_EQ(code, BP_ERROR_DISK_FULL);

    EXPECT_EQ(take(bp_session_journal_take_again(later, log)), "");
    ASSERT_FALSE(bp_journal_is_unsaved(later->journal));
    const std::string file = later->journal->path;
    EXPECT_NE(file, sj->journal->path);
    ASSERT_EQ(take(bp_session_journal_open_blob(later, log, a())), "");
    bp_journal_t *read = nullptr;
    ASSERT_EQ(take(bp_journal_open(file.c_str(), log, settings, st, &read)), "");
    EXPECT_EQ(bp_journal_open_blobs(read), std::vector<std::string>{tag_a});
    EXPECT_EQ(take(bp_journal_close(read, log, true)), "");
    // Kept: it has a file (and an open BLOB).
    bp_journal_t *had = later->journal;
    EXPECT_EQ(take(bp_session_journal_take_again(later, log)), "");
    EXPECT_EQ(later->journal, had);
    bp_session_journal_close_blob(later, log, a());
    EXPECT_EQ(take(bp_session_journal_destroy(later, log)), "");
}

}  // namespace
