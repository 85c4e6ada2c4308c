// Uses of pieces and the removal of a piece a backup left incomplete: a
// piece is looked at once, when its last use ends (not while a second
// connection of the same backup or a slow writer still uses it); a use that
// begins during the look waits for it; the look removes a piece without
// "backup_info" (its file, its record and each reference its tags took) and
// keeps a complete one or one an MI session still has open; a child killed
// at every file call of such a removal leaves what the next start finishes,
// each reference dropped once.
#include "appliance/piece_use.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/test_wait.h"

namespace appliance {
namespace {

namespace fs = std::filesystem;

// The looks asked for, in order.
struct Looks {
    std::mutex mu;
    std::vector<std::string> seen;
    PieceUse::Idle idle() {
        return [this](const std::string &share, const std::string &name) {
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(share + "/" + name);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }
};

// Steps on one PieceUse: begin or end_now of a path, and the looks
// expected after the step.
struct Step {
    bool begin;
    const char *rel;
    std::vector<std::string> looks;
};

TEST(PieceUse, APieceIsLookedAtOnceItsLastUseEnds) {
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"one use", {{true, "s1/p", {}}, {false, "s1/p", {"s1/p"}}}},
        // A second connection of the same backup keeps the piece.
        {"two uses",
         {{true, "s1/p", {}}, {true, "s1/p", {}}, {false, "s1/p", {}}, {false, "s1/p", {"s1/p"}}}},
        // One piece however its path is spelt.
        {"spellings",
         {{true, "s1//p", {}}, {true, "/s1/p/", {}}, {false, "s1/p", {}}, {false, "s1//p", {"s1/p"}}}},
        // Another piece's end leaves it alone.
        {"two pieces",
         {{true, "s1/p", {}}, {true, "s1/q", {}}, {false, "s1/q", {"s1/q"}}, {false, "s1/p", {"s1/p"}}}},
        // Paths that name no piece, and ends without a use, are not looked at.
        {"no piece",
         {{true, "p", {}}, {false, "p", {}}, {true, "s1/d/p", {}}, {false, "s1/d/p", {}}, {false, "s1/r", {}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Looks looks;
        PieceUse uses(looks.idle());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &s = c.steps[i];
            if (s.begin)
                ASSERT_TRUE(uses.begin(s.rel));
            else
                uses.end_now(s.rel);
            EXPECT_EQ(looks.taken(), s.looks);
        }
    }
}

// An end told where no work may be done is looked at on the object's own
// thread, once.
TEST(PieceUse, AnEndToldLaterIsLookedAtOnItsThread) {
    Looks looks;
    PieceUse uses(looks.idle());
    ASSERT_TRUE(uses.begin("s1/p"));
    ASSERT_TRUE(uses.begin("s1/p"));
    uses.end("s1/p");
    EXPECT_EQ(uses.uses("s1/p"), 1u);
    uses.end("s1/p");
    std::vector<std::string> seen;
    test_wait::until(
        [&] {
            for (const std::string &s : looks.taken()) seen.push_back(s);
            return !seen.empty();
        },
        "the look at s1/p");
    EXPECT_EQ(seen, std::vector<std::string>{"s1/p"});
    EXPECT_EQ(uses.uses("s1/p"), 0u);
}

// While a piece is looked at, a use of it cannot begin (a short wait for
// it gives up), a use of another piece can; once the look is over it can.
TEST(PieceUse, AUseWaitsForTheLookAtItsPiece) {
    std::mutex mu;
    std::condition_variable cv;
    bool in_look = false, release = false;
    PieceUse uses(
        [&](const std::string &, const std::string &) {
            std::unique_lock<std::mutex> g(mu);
            in_look = true;
            cv.notify_all();
            test_wait::until(cv, g, [&] { return release; }, "the end of the test's hold");
        },
        50);
    ASSERT_TRUE(uses.begin("s1/p"));
    std::thread ender([&] { uses.end_now("s1/p"); });
    {
        std::unique_lock<std::mutex> g(mu);
        test_wait::until(cv, g, [&] { return in_look; }, "the look at s1/p");
    }
    EXPECT_FALSE(uses.begin("s1/p"));
    EXPECT_TRUE(uses.begin("s1/q"));
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    ender.join();
    EXPECT_TRUE(uses.begin("s1/p"));
    EXPECT_EQ(uses.uses("s1/p"), 1u);
}

// Once stopped (the services are stopping), ends look at nothing; the
// next start removes what they leave.
TEST(PieceUse, AfterTheStopNoPieceIsLookedAt) {
    Looks looks;
    {
        PieceUse uses(looks.idle());
        ASSERT_TRUE(uses.begin("s1/p"));
        ASSERT_TRUE(uses.begin("s1/q"));
        uses.stop();
        uses.end_now("s1/p");
        uses.end("s1/q");
        EXPECT_EQ(uses.uses("s1/p"), 0u);
        EXPECT_EQ(uses.uses("s1/q"), 0u);
    }
    EXPECT_EQ(looks.taken(), std::vector<std::string>{});
}

// Kill point: the Nth catalogue log write, snapshot rename or reference
// drop of a forked child kills it.
int g_kill_at = 0;
int g_calls = 0;
void point(const char *operation, const char *path) {
    const size_t n = strlen(path);
    const bool log_write = strcmp(operation, "write") == 0 && n >= 4 && strcmp(path + n - 4, ".log") == 0;
    if (strcmp(operation, "sync") == 0 || strcmp(operation, "truncate") == 0 ||
        (strcmp(operation, "write") == 0 && !log_write))
        return;
    if (g_kill_at != 0 && ++g_calls == g_kill_at) raise(SIGKILL);
}

class Incomplete : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/piece_use_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        fs::create_directories(dir_ + "/store/s1");
        fs::create_directories(dir_ + "/refs");
        const std::string probe = dir_ + "/probe";
        std::ofstream(probe) << "x";
        xattrs_ = setxattr(probe.c_str(), "user.backup_info", "i", 1, 0) == 0;
        fs::remove(probe);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string catalogue() const { return dir_ + "/mi_catalogue"; }
    // The catalogue's snapshot and its log.
    void remove_catalogue() const {
        fs::remove(catalogue());
        fs::remove(catalogue() + ".log");
    }
    std::string store() const { return dir_ + "/store"; }
    std::string piece(const std::string &name) const { return dir_ + "/store/s1/" + name; }

    // The Blockpool stand-in: one file per stored BLOB holding its count.
    void set_count(const std::string &tag, int64_t n) {
        const std::string path = dir_ + "/refs/" + tag, temp = path + ".tmp";
        std::ofstream(temp, std::ios::trunc) << n;
        fs::rename(temp, path);
    }
    int64_t count(const std::string &tag) const {
        std::ifstream in(dir_ + "/refs/" + tag);
        int64_t n = -1;
        if (in) in >> n;
        return n;
    }
    BlobReferences references() {
        BlobReferences r;
        r.count = [this](const std::string &tag, bool *exists, uint32_t *n) {
            const int64_t c = count(tag);
            *exists = c >= 0;
            *n = c < 0 ? 0 : uint32_t(c);
            return true;
        };
        r.drop_one = [this](const std::string &tag) {
            const int64_t c = count(tag);
            if (c <= 0) return false;
            point("drop", tag.c_str());
            if (c == 1)
                fs::remove(dir_ + "/refs/" + tag);
            else
                set_count(tag, c - 1);
            return true;
        };
        return r;
    }

    // p holds AA (only it) and BB (shared: 2 references); q holds BB and is
    // complete. p is complete when told.
    void make_pieces(bool p_complete) {
        remove_catalogue();
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        uint64_t p = 0, q = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        ASSERT_EQ(s.open("s1", "q", true, false, &q), Result::Ok);
        for (const auto &[id, tag] : {std::pair{p, "AA"}, {p, "BB"}, {q, "BB"}}) {
            ASSERT_EQ(s.hold_tag(id, tag), Result::Ok);
            ASSERT_EQ(s.mark_backing(id, tag, 0), Result::Ok);
            ASSERT_EQ(s.settle_backing(id, tag, true), Result::Ok);
        }
        set_count("AA", 1);
        set_count("BB", 2);
        for (const char *name : {"p", "q"}) {
            fs::remove(piece(name));  // with its attributes
            std::ofstream(piece(name)) << "piece";
            if (std::string(name) == "p" && !p_complete) continue;
            ASSERT_EQ(setxattr(piece(name).c_str(), "user.backup_info", "i", 1, 0), 0);
        }
    }

    // p and what it held are gone once; q is whole.
    void expect_p_removed(const State &s) {
        File f;
        EXPECT_FALSE(s.find("s1", "p", &f));
        EXPECT_TRUE(s.removals().empty());
        EXPECT_FALSE(fs::exists(piece("p")));
        EXPECT_EQ(count("AA"), -1);
        EXPECT_EQ(count("BB"), 1);
        ASSERT_TRUE(s.find("s1", "q", &f));
        EXPECT_TRUE(fs::exists(piece("q")));
    }

    std::string dir_;
    bool xattrs_ = false;
};

TEST_F(Incomplete, OnlyAPieceWithoutBackupInfoThatNoMiSessionHasOpenGoes) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    const struct {
        const char *name;
        bool complete, open, vanished, gone;
    } cases[] = {
        {"incomplete", false, false, false, true},
        {"complete", true, false, false, false},
        {"incomplete, open through MI", false, true, false, false},
        {"file gone", true, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_pieces(c.complete);
        if (c.vanished) fs::remove(piece("p"));
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        PieceRemoval removal(&s, references(), store());
        uint64_t id = 0;
        if (c.open) ASSERT_EQ(s.open("s1", "p", false, false, &id), Result::Ok);
        EXPECT_EQ(remove_incomplete(&s, &removal, store(), "s1", "p"), "");
        // q, and a file that has no record, are no business of the look.
        std::ofstream(piece("raw")) << "raw";
        EXPECT_EQ(remove_incomplete(&s, &removal, store(), "s1", "q"), "");
        EXPECT_EQ(remove_incomplete(&s, &removal, store(), "s1", "raw"), "");
        EXPECT_TRUE(fs::exists(piece("raw")));
        if (c.gone) {
            expect_p_removed(s);
            State again;
            ASSERT_EQ(again.use_catalogue(catalogue()), "");
            expect_p_removed(again);
        } else {
            File f;
            ASSERT_TRUE(s.find("s1", "p", &f));
            EXPECT_EQ(f.held_tags, (std::set<std::string>{"AA", "BB"}));
            EXPECT_TRUE(fs::exists(piece("p")));
            EXPECT_EQ(count("AA"), 1);
            EXPECT_EQ(count("BB"), 2);
        }
    }
}

// A child removing the incomplete p is killed at each catalogue rename and
// reference drop in turn; the next start finishes what it left.
TEST_F(Incomplete, AKillAtEveryCallOfTheRemovalDropsEachReferenceOnce) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    bool finished = false;
    int killed = 0;
    for (int n = 1; !finished && n < 100; ++n) {
        SCOPED_TRACE("point " + std::to_string(n));
        make_pieces(false);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_kill_at = n;
            State s;
            s.set_file_hook(point);
            if (!s.use_catalogue(catalogue()).empty()) _exit(2);
            PieceRemoval removal(&s, references(), store());
            _exit(remove_incomplete(&s, &removal, store(), "s1", "p").empty() ? 0 : 3);
        }
        bool kill = false;
        ASSERT_TRUE(test_wait::child_finished_or_killed(child, &kill));
        if (kill)
            ++killed;
        else
            finished = true;
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        PieceRemoval removal(&s, references(), store());
        EXPECT_EQ(removal.recover(), "");
        expect_p_removed(s);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace appliance
