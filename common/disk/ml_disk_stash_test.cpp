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

// Kills the process at the n-th write or sync of the file layer.
int g_kill_at = -1;
int g_ops = 0;
int kill_at(const char *op, const char *) {
    if (strcmp(op, "write") != 0 && strcmp(op, "sync") != 0) return 0;
    if (g_ops++ == g_kill_at) kill(getpid(), SIGKILL);
    return 0;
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

TEST_F(DiskStashTest, KilledAtEveryWriteAndSyncOfAWriteBack) {
    for (int at = 0; at < 60; at++) {
        std::string name = "k";
        ml_disk_stash_delete(tmp.path(name).c_str());
        create(name, 96, 8, 4, 2);
        Model before;
        {
            ml_disk_stash *s = open(name);
            std::mt19937_64 rng(11);
            for (int i = 0; i < 12; i++) ASSERT_EQ(take(batch(s, rng, before)), "");
            ml_disk_stash_close(s, nullptr, nullptr);
        }
        // The state after the batch, from a copy of the files.
        spit(tmp.path("c.dat"), slurp(tmp.path("k.dat")));
        spit(tmp.path("c_journal.dat"), slurp(tmp.path("k_journal.dat")));
        Model after = before;
        {
            ml_disk_stash *s = open("c");
            std::mt19937_64 rng(99);
            ASSERT_EQ(take(batch(s, rng, after)), "");
            ml_disk_stash_close(s, nullptr, nullptr);
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ml_disk_stash *s = open(name);
            std::mt19937_64 rng(99);
            g_kill_at = at;
            g_ops = 0;
            ml_array_file_set_fault(kill_at);
            Model m = before;
            ml_error_stack *e = batch(s, rng, m);
            _exit(e == nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Reopen and replay the journal: a journal torn by the kill fails
        // its checks and leaves the data file as it was.
        ml_disk_stash *s = open(name);
        ASSERT_NE(s, nullptr) << at;
        int32_t code = 0;
        take(ml_disk_stash_apply_journal(s, nullptr, nullptr), &code);
        EXPECT_TRUE(code == 0 || code == ML_DISK_STASH_CORRUPT) << code;
        bool old_state = holds(s, before), new_state = holds(s, after);
        EXPECT_TRUE(old_state || new_state) << "killed at operation " << at;
        // More batches from whichever state, then a reopen that verifies.
        Model m = new_state ? after : before;
        std::mt19937_64 rng(5);
        for (int i = 0; i < 5; i++) ASSERT_EQ(take(batch(s, rng, m)), "") << at;
        ml_disk_stash_close(s, nullptr, nullptr);
        s = open(name);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(holds(s, m)) << at;
        ml_disk_stash_close(s, nullptr, nullptr);
        if (!WIFSIGNALED(status)) break;  // the batch finished before the n-th operation
    }
}

TEST_F(DiskStashTest, InjectedFailuresRollBack) {
    for (int err : {ENOSPC, EIO}) {
        for (int at = 0; at < 8; at++) {
            std::string name = "f" + std::to_string(err) + "_" + std::to_string(at);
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
                // Before the journal sync: roll back; after: committed.
                if (s->journal_number == number) {
                    ASSERT_OK(ml_disk_stash_rollback(s, nullptr));
                } else {
                    // Committed in the journal: replay it.
                    ASSERT_OK(ml_disk_stash_apply_journal(s, nullptr, nullptr));
                    m = tried;
                }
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
