// Disk stashes: geometry, a model run with write-backs and reopens, crashes
// at every write and sync of a write-back, injected failures with rollback,
// and damaged headers, journals and overflow blocks.
#include "common/disk/ml_disk_stash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_free_list.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/sf_md5.h"

using disk_test::take;
using test_capture::slurp;
using test_capture::spit;

namespace {

class DiskStashTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;

    void create(const std::string &name, uint32_t B, uint32_t U, uint32_t f, uint64_t initial) {
        std::vector<uint8_t> user(U, 0x11);
        uint64_t bytes = 0;
        ASSERT_OK(ml_disk_stash_create(nullptr, nullptr, tmp.path(name).c_str(), user.data(), U,
                                       B, f, initial, nullptr, &bytes, nullptr));
    }
    ml_disk_stash *open(const std::string &name, std::string *error = nullptr,
                        bool use_journal = false, bool *used = nullptr) {
        ml_disk_stash *s = nullptr;
        std::vector<uint8_t> user, juser;
        bool existed = false, u = false;
        std::string t = take(ml_disk_stash_open(nullptr, tmp.path(name).c_str(), use_journal, 8,
                                                0, name.c_str(), nullptr, nullptr, &s, &user,
                                                &existed, used ? used : &u, &juser));
        if (error != nullptr)
            *error = t;
        else
            EXPECT_EQ(t, "");
        return s;
    }
};

TEST_F(DiskStashTest, Geometry) {
    EXPECT_EQ(ml_disk_stash_header_blocks(8192, 84, 10), 1u);
    EXPECT_EQ(ml_disk_stash_journal_size(8192, 1, 0), 16384u);
    EXPECT_EQ(ml_disk_stash_journal_size(8192, 1, 3), 40960u);
    create("g", 8192, 84, 10, 10);
    ml_disk_stash *s = open("g");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ml_free_list_get_capacity(s->head), 995u);
    EXPECT_EQ(ml_disk_stash_get_block_count(s), 11u);
    uint64_t x = 0;
    ASSERT_OK(ml_disk_stash_allocate_block(s, &x));
    EXPECT_EQ(x, 1u);
    // Exhausting the list grows the stash by the growth (the capacity).
    for (int i = 0; i < 9; i++) ASSERT_OK(ml_disk_stash_allocate_block(s, &x));
    ASSERT_OK(ml_disk_stash_allocate_block(s, &x));
    EXPECT_EQ(x, 11u);
    EXPECT_EQ(ml_disk_stash_get_block_count(s), 11u + 995);
    ml_disk_stash_close(s, nullptr, nullptr);
    // The file holds the header blocks; blocks come into being when written.
    EXPECT_EQ(slurp(tmp.path("g.dat")).size(), 8192u);
    EXPECT_EQ(slurp(tmp.path("g_journal.dat")).size(), 0u);
}

// The live blocks and their content; each block holds its index and a
// version byte repeated.
struct Model {
    std::map<uint64_t, uint8_t> live;
};

void fill(uint8_t *b, uint32_t B, uint64_t index, uint8_t version) {
    memset(b, version, B);
    memcpy(b, &index, 8);
}

// One batch: frees, allocations, writes; returns the model after it.
ml_error_stack *batch(ml_disk_stash *s, std::mt19937_64 &rng, Model &m,
                      Model *attempted = nullptr) {
    uint32_t B = s->block_size;
    Model next = m;
    ml_error_stack *e = nullptr;
    int frees = next.live.empty() ? 0 : rng() % 4;
    for (int i = 0; i < frees && !next.live.empty(); i++) {
        auto it = next.live.begin();
        std::advance(it, rng() % next.live.size());
        e = ml_disk_stash_free_block(s, it->first);
        if (e != nullptr) return e;
        next.live.erase(it);
    }
    std::vector<uint64_t> writes;
    int allocs = rng() % 6;
    for (int i = 0; i < allocs; i++) {
        uint64_t x = 0;
        e = ml_disk_stash_allocate_block(s, &x);
        if (e != nullptr) return e;
        if (next.live.count(x) != 0) return ml_error_stack_create(-1, "allocated a live block");
        next.live[x] = 0;
        writes.push_back(x);
    }
    for (auto &kv : next.live)
        if (rng() % 8 == 0 && std::find(writes.begin(), writes.end(), kv.first) == writes.end())
            writes.push_back(kv.first);
    e = ml_disk_stash_begin_write(s, static_cast<uint32_t>(writes.size()));
    if (e != nullptr) return e;
    uint8_t *uh = ml_disk_stash_get_user_header_for_write(s);
    memset(uh, static_cast<int>(rng()), s->user_length);
    for (uint32_t j = 0; j < writes.size(); j++) {
        uint8_t v = static_cast<uint8_t>(1 + rng() % 250);
        fill(ml_disk_stash_get_block_for_write(s, j, writes[j]), B, writes[j], v);
        next.live[writes[j]] = v;
    }
    if (attempted != nullptr) *attempted = next;
    e = ml_disk_stash_write_back(s, nullptr, nullptr);
    if (e == nullptr) m = next;
    return e;
}

void verify(ml_disk_stash *s, const Model &m) {
    std::vector<uint8_t> b(s->block_size), want(s->block_size);
    for (auto &kv : m.live) {
        if (kv.second == 0) continue;  // freed again before ever written
        ASSERT_OK(ml_disk_stash_read_block(s, nullptr, kv.first, b.data(), b.size()));
        fill(want.data(), s->block_size, kv.first, kv.second);
        ASSERT_EQ(b, want) << kv.first;
    }
}

TEST_F(DiskStashTest, ModelRunWithReopens) {
    // 80-byte blocks: head and overflow lists of a handful of entries, so
    // overflow chains form and dissolve.
    create("m", 80, 8, 4, 3);
    ml_disk_stash *s = open("m");
    ASSERT_NE(s, nullptr);
    std::mt19937_64 rng(3);
    Model m;
    for (int step = 0; step < 400; step++) {
        ASSERT_EQ(take(batch(s, rng, m)), "") << step;
        if (step % 50 == 49) {
            ml_disk_stash_close(s, nullptr, nullptr);
            s = open("m");
            ASSERT_NE(s, nullptr);
            verify(s, m);
        }
        // Free most blocks now and then so that chains dissolve.
        if (step % 97 == 96) {
            while (m.live.size() > 3) {
                ASSERT_OK(ml_disk_stash_free_block(s, m.live.begin()->first));
                m.live.erase(m.live.begin());
            }
        }
    }
    verify(s, m);
    ml_disk_stash_close(s, nullptr, nullptr);
}

// Whether the stash holds exactly the model's blocks.
bool holds(ml_disk_stash *s, const Model &m) {
    std::vector<uint8_t> b(s->block_size), want(s->block_size);
    for (auto &kv : m.live) {
        if (kv.second == 0) continue;
        if (!take(ml_disk_stash_read_block(s, nullptr, kv.first, b.data(), b.size())).empty())
            return false;
        fill(want.data(), s->block_size, kv.first, kv.second);
        if (b != want) return false;
    }
    return true;
}

// A child runs write-backs and is killed before each of their writes,
// syncs and truncations in turn, or in the middle of each write of two or
// more blocks (the journal, the header blocks in place). An owner reopens
// (taking the header from the journal when the one in place is torn) and
// replays the journal: every batch that returned is there, the one cut
// short is there wholly or not at all, and the stash goes on working.
TEST_F(DiskStashTest, KilledAtEveryWriteAndSyncOfAWriteBack) {
    const int batches = disk_test::full_kill_loop() ? 30 : 10;
    create("base", 96, 8, 4, 2);
    Model start;
    {
        ml_disk_stash *s = open("base");
        std::mt19937_64 rng(11);
        for (int i = 0; i < 12; i++) ASSERT_EQ(take(batch(s, rng, start)), "");
        ml_disk_stash_close(s, nullptr, nullptr);
    }
    auto copy = [&](const std::string &to) {
        spit(tmp.path(to + ".dat"), slurp(tmp.path("base.dat")));
        spit(tmp.path(to + "_journal.dat"), slurp(tmp.path("base_journal.dat")));
    };
    // The states after each batch, from a run on a copy.
    std::vector<Model> states{start};
    {
        copy("c");
        ml_disk_stash *s = open("c");
        std::mt19937_64 rng(99);
        Model m = start;
        for (int i = 0; i < batches; i++) {
            ASSERT_EQ(take(batch(s, rng, m)), "");
            states.push_back(m);
        }
        ml_disk_stash_close(s, nullptr, nullptr);
    }
    auto work = [&](const disk_test::Report &report) {
        ml_disk_stash *s = nullptr;
        std::vector<uint8_t> user, juser;
        bool existed = false, used = false;
        if (ml_disk_stash_open(nullptr, tmp.path("k").c_str(), false, 8, 0, "k", nullptr, nullptr,
                               &s, &user, &existed, &used, &juser) != nullptr)
            _exit(2);
        std::mt19937_64 rng(99);
        Model m = start;
        for (int i = 0; i < batches; i++) {
            report(i);
            if (batch(s, rng, m) != nullptr) _exit(3);
        }
        report(batches);
        ml_disk_stash_close(s, nullptr, nullptr);
    };
    copy("k");
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.tearable.size(), 0u);
    int torn_journals = 0;
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        const std::string where = "call " + std::to_string(p.at) + (p.tear ? " torn " : " ") +
                                  full.names[p.at - 1];
        copy("k");
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << where;
        const size_t b = got.reports.empty() ? 0 : got.reports.back();
        const Model &before = states[std::min<size_t>(b, batches)];
        const Model &after = states[std::min<size_t>(b + 1, batches)];
        std::string error;
        ml_disk_stash *s = open("k", &error, true);
        ASSERT_NE(s, nullptr) << where << " " << error;
        int32_t code = 0;
        take(ml_disk_stash_apply_journal(s, nullptr, nullptr), &code);
        // A journal torn by the kill fails its checks: the data file is the
        // batch before, whole.
        EXPECT_TRUE(code == 0 || code == ML_DISK_STASH_CORRUPT) << where << " " << code;
        if (code != 0) torn_journals++;
        bool old_state = holds(s, before), new_state = holds(s, after);
        EXPECT_TRUE(old_state || new_state) << where;
        Model m = new_state ? after : before;
        std::mt19937_64 rng(5);
        for (int i = 0; i < 5; i++) ASSERT_EQ(take(batch(s, rng, m)), "") << where;
        ml_disk_stash_close(s, nullptr, nullptr);
        s = open("k");
        ASSERT_NE(s, nullptr) << where;
        EXPECT_TRUE(holds(s, m)) << where;
        ml_disk_stash_close(s, nullptr, nullptr);
        if (HasFailure()) break;
    }
    EXPECT_GT(torn_journals, 0);
}

// A write-back whose in-place write failed after the journal sync is
// committed; the data file then takes no write until it is opened again
// (the next batch is refused naming the failure, and writes nothing: no
// journal of it is torn), and the reopen replays the committed batch from
// its journal.
TEST_F(DiskStashTest, AFailedInPlaceWriteIsCompletedBeforeTheNextJournal) {
    create("p", 96, 8, 4, 2);
    Model first;
    {
        ml_disk_stash *s = open("p");
        std::mt19937_64 rng(21);
        for (int i = 0; i < 6; i++) ASSERT_EQ(take(batch(s, rng, first)), "");
        ml_disk_stash_close(s, nullptr, nullptr);
    }
    // The committed batch: three new blocks and one rewritten.
    auto three = [](ml_disk_stash *s, Model &m) -> ml_error_stack * {
        Model next = m;
        std::vector<uint64_t> writes = {m.live.begin()->first};
        for (int i = 0; i < 3; i++) {
            uint64_t x = 0;
            if (ml_error_stack *e = ml_disk_stash_allocate_block(s, &x)) return e;
            writes.push_back(x);
        }
        if (ml_error_stack *e = ml_disk_stash_begin_write(s, 4)) return e;
        memset(ml_disk_stash_get_user_header_for_write(s), 7, s->user_length);
        for (uint32_t j = 0; j < 4; j++) {
            fill(ml_disk_stash_get_block_for_write(s, j, writes[j]), s->block_size, writes[j], 201);
            next.live[writes[j]] = 201;
        }
        m = next;  // committed once the journal is synced
        return ml_disk_stash_write_back(s, nullptr, nullptr);
    };
    Model committed = first;
    disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &report) {
        ml_disk_stash *s = open("p");
        if (s == nullptr) _exit(2);
        // The first write in place after the journal sync fails.
        ml_array_file_set_fault([](const char *op, const char *path) {
            static int synced = 0, writes = 0;
            if (strstr(path, "_journal") != nullptr) {
                if (strcmp(op, "sync") == 0) synced++;
                return 0;
            }
            return synced == 1 && strcmp(op, "write") == 0 && ++writes == 1 ? EIO : 0;
        });
        Model m = first;
        ml_error_stack *e = three(s, m);
        if (e == nullptr || !s->in_place_pending) _exit(3);
        ml_error_stack_destroy(e);
        ml_array_file_set_fault(nullptr);
        report(1);
        // The next batch's journal is torn.
        ml_disk_set_kill_hook([](const char *op, const char *path, uint64_t units) {
            return strcmp(op, "write") == 0 && strstr(path, "_journal") != nullptr && units >= 2
                       ? ML_DISK_KILL_TEAR
                       : ML_DISK_KILL_GO_ON;
        });
        std::mt19937_64 rng(22);
        const std::string refused = take(batch(s, rng, m));
        if (refused.find("pwrite of") == std::string::npos) _exit(4);
        _exit(0);
    });
    committed.live[first.live.begin()->first] = 201;
    EXPECT_FALSE(run.killed) << "a journal was written after the failure";
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.reports.size(), 1u);
    std::string error;
    ml_disk_stash *s = open("p", &error, true);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_OK(ml_disk_stash_apply_journal(s, nullptr, nullptr));
    // The rewritten block and the three new ones (the next indices the
    // free list gives) hold the committed batch.
    EXPECT_TRUE(holds(s, committed));
    std::vector<uint8_t> b(s->block_size);
    int found = 0;
    for (uint64_t x = s->header_blocks; x < ml_disk_stash_get_block_count(s); x++) {
        if (first.live.count(x) != 0) continue;
        ASSERT_OK(ml_disk_stash_read_block(s, nullptr, x, b.data(), b.size()));
        uint64_t index = 0;
        memcpy(&index, b.data(), 8);
        if (index == x && b[8] == 201) found++;
    }
    EXPECT_EQ(found, 3);
    ml_disk_stash_close(s, nullptr, nullptr);
}

TEST_F(DiskStashTest, InjectedFailuresRollBack) {
    for (int err : {ENOSPC, EIO}) {
        for (int at = 0; at < 8; at++) {
            std::string name = "f";  // built by appends: "f" + ... trips a GCC 12 -Wrestrict false alarm at -O3
            name += std::to_string(err) + "_" + std::to_string(at);
            create(name, 96, 8, 4, 2);
            ml_disk_stash *s = open(name);
            std::mt19937_64 rng(at);
            Model m;
            for (int i = 0; i < 10; i++) ASSERT_OK(batch(s, rng, m));
            static int fail_at, count, code;
            fail_at = at;
            count = 0;
            code = err;
            ml_array_file_set_fault([](const char *op, const char *) {
                if (strcmp(op, "write") != 0 && strcmp(op, "sync") != 0) return 0;
                return count++ == fail_at ? code : 0;
            });
            Model tried = m;
            uint64_t number = s->journal_number;
            int32_t c = 0;
            take(batch(s, rng, m, &tried), &c);
            ml_array_file_set_fault(nullptr);
            if (c == 0) {
                m = tried;
            } else {
                EXPECT_EQ(c, err == ENOSPC ? ML_DISK_STASH_NO_SPACE : ML_DISK_STASH_WRITE);
                // The failed file takes no write until it is opened again:
                // the reopen decides. After the journal sync the batch is
                // committed: replayed. Before it, the batch is done when
                // its journal (a failed sync's too) was whole, else not.
                const bool committed = s->journal_number != number;
                ml_disk_stash_close(s, nullptr, nullptr);
                bool used = false;
                s = open(name, nullptr, true, &used);
                ASSERT_NE(s, nullptr);
                if (committed) m = tried;
                if (used || committed)
                    ASSERT_OK(ml_disk_stash_apply_journal(s, nullptr, nullptr));
                else
                    ASSERT_OK(ml_disk_stash_finish_open(s, 8, nullptr, nullptr));
                if (holds(s, tried)) m = tried;
                EXPECT_TRUE(holds(s, m)) << name;
            }
            for (int i = 0; i < 10; i++) ASSERT_EQ(take(batch(s, rng, m)), "") << name;
            ml_disk_stash_close(s, nullptr, nullptr);
            s = open(name);
            ASSERT_NE(s, nullptr);
            verify(s, m);
            ml_disk_stash_close(s, nullptr, nullptr);
        }
    }
}

TEST_F(DiskStashTest, DamageIsCorruption601) {
    create("d", 96, 8, 4, 2);
    {
        ml_disk_stash *s = open("d");
        std::mt19937_64 rng(1);
        Model m;
        for (int i = 0; i < 30; i++) ASSERT_OK(batch(s, rng, m));
        ml_disk_stash_close(s, nullptr, nullptr);
    }
    std::string data = slurp(tmp.path("d.dat"));
    std::string journal = slurp(tmp.path("d_journal.dat"));
    struct {
        bool in_journal;
        size_t offset;
        const char *text;
    } cases[] = {
        {false, 5, "Disk stash primary header corrupt."},
        {false, 150, "Disk stash extended header corrupt."},
    };
    for (auto c : cases) {
        std::string d = data;
        d[c.offset] ^= 0x40;
        spit(tmp.path("d.dat"), d);
        std::string t;
        ml_disk_stash *s = open("d", &t);
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(t.find(c.text), std::string::npos) << t;
        EXPECT_NE(t.find("Unable to open disk stash"), std::string::npos) << t;
        // The journal repairs it when asked.
        bool used = false;
        s = open("d", &t, true, &used);
        ASSERT_NE(s, nullptr) << t;
        EXPECT_TRUE(used);
        ml_disk_stash_close(s, nullptr, nullptr);
        spit(tmp.path("d.dat"), data);
        spit(tmp.path("d_journal.dat"), journal);
    }
    // A damaged journal: ignored at open, 601 when applied.
    std::string j = journal;
    j[2 * 96 + 100] ^= 1;  // the count of overflow blocks in the preamble
    spit(tmp.path("d_journal.dat"), j);
    ml_disk_stash *s = open("d");
    ASSERT_NE(s, nullptr);
    int32_t code = 0;
    std::string t = take(ml_disk_stash_apply_journal(s, nullptr, nullptr), &code);
    EXPECT_EQ(code, ML_DISK_STASH_CORRUPT);
    EXPECT_NE(t.find("Disk stash journal corrupt."), std::string::npos) << t;
    // A read beyond the stash's blocks is refused.
    std::vector<uint8_t> b(96);
    take(ml_disk_stash_read_block(s, nullptr, 1u << 30, b.data(), 96), &code);
    EXPECT_EQ(code, ML_DISK_STASH_CORRUPT);
    ml_disk_stash_close(s, nullptr, nullptr);
    // A trailing partial block is cut off.
    spit(tmp.path("d_journal.dat"), journal);
    spit(tmp.path("d.dat"), data + "xyz");
    s = open("d");
    ASSERT_NE(s, nullptr);
    ml_disk_stash_close(s, nullptr, nullptr);
    EXPECT_EQ(slurp(tmp.path("d.dat")), data);
}

TEST_F(DiskStashTest, OverflowChainCycleIsCorruption) {
    create("cy", 96, 8, 4, 2);
    uint64_t first = 0;
    {
        ml_disk_stash *s = open("cy");
        std::mt19937_64 rng(2);
        Model m;
        for (int i = 0; i < 40; i++) ASSERT_EQ(take(batch(s, rng, m)), "");
        // Free everything: the head overflows into a chain of lists.
        for (auto &kv : m.live) ASSERT_OK(ml_disk_stash_free_block(s, kv.first));
        ASSERT_OK(ml_disk_stash_begin_write(s, 0));
        ASSERT_OK(ml_disk_stash_write_back(s, nullptr, nullptr));
        first = s->head->overflow_index;
        ml_disk_stash_close(s, nullptr, nullptr);
    }
    ASSERT_NE(first, 0u);
    // Point the first overflow list at itself, with a valid digest.
    std::string data = slurp(tmp.path("cy.dat"));
    uint8_t *blk = reinterpret_cast<uint8_t *>(&data[first * 96]);
    memcpy(blk + 8, &first, 8);
    sf_md5_digest(blk, 80, blk + 80);
    spit(tmp.path("cy.dat"), data);
    spit(tmp.path("cy_journal.dat"), "");
    ml_disk_stash *s = open("cy");
    ASSERT_NE(s, nullptr);
    int32_t code = 0;
    std::string t = take(ml_disk_stash_finish_open(s, ~uint64_t(0), nullptr, nullptr), &code);
    EXPECT_EQ(code, ML_DISK_STASH_CORRUPT) << t;
    EXPECT_NE(t.find("loops"), std::string::npos) << t;
    ml_disk_stash_close(s, nullptr, nullptr);
}

}  // namespace
