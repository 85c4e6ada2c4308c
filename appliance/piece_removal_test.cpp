// Removal of pieces with their Blockpool references, over a catalogue on
// disk and a small Blockpool stand-in whose reference counts are files: a
// removed piece gives back exactly one reference per held tag (a BLOB shared
// with a piece that stays keeps that piece's), at start removals cut short
// are finished and incomplete or vanished pieces removed, and a child killed
// at every file call of a removal leaves each tag held with its record,
// dropped without it, or under way with a count that tells which, so that
// the next start ends with every reference dropped exactly once. A tag a
// piece gives back drops its one reference the same way, kills included,
// and the piece keeps its other tags. Identical backups of one BLOB at once
// from one client, in every order of their steps and killed at every file
// call, leave each finished piece owning the reference its own store took;
// a client at another address that records an extent without a store of
// its own takes none of theirs.
#include "appliance/piece_removal.h"
#include "appliance/dm_service.h"
#include "common/runtime/ml_lock_rank.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

namespace appliance {

// These tests play the steps of several threads (a commit in flight, a
// drop, a start) one after another on one thread, so the lock order, which
// is per thread, does not apply to them: its reports are let pass here. The
// appliance's own tests run it with the order checked.
const ml::LockRankHandler g_order_per_thread_only = ml::lock_rank_set_handler([](const ml::LockRankReport &) {});
namespace {

namespace fs = std::filesystem;

// Kill point: the Nth file call (catalogue writes, reference drops) of a
// forked child kills it. A kill before the sync of the catalogue's log
// leaves what a kill after its write leaves, and one before the write or
// sync of a new snapshot's temporary what a kill before its rename leaves,
// so only CORVANE_FULL_KILL_LOOP=1 kills there too.
int g_kill_at = 0;
int g_calls = 0;
bool g_every = false;
void point(const char *operation, const char *path) {
    // A change's point is the write of its log entry (before it: the old
    // state, after it: the new); a new snapshot's, its renames.
    const size_t n = strlen(path);
    const bool log_write = strcmp(operation, "write") == 0 && n >= 4 && strcmp(path + n - 4, ".log") == 0;
    if (!g_every && (strcmp(operation, "sync") == 0 || strcmp(operation, "truncate") == 0 ||
                     (strcmp(operation, "write") == 0 && !log_write)))
        return;
    if (g_kill_at != 0 && ++g_calls == g_kill_at) raise(SIGKILL);
}

// While set, every write of the catalogue fails.
bool g_blocked = false;
int g_blocked_errno = EIO;  // what a blocked write fails with
int blocked(const char *operation, const char *) {
    return g_blocked && strcmp(operation, "write") == 0 ? g_blocked_errno : 0;
}

class Removal : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_tmp::make_dir("piece_removal_");
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ + "/store/s1");
        fs::create_directories(dir_ + "/refs");
        // Whether the file system keeps the attribute a complete piece has.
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
    // A start on an empty catalogue, the BLOB of tag AA stored once.
    void start_empty(State *s) {
        remove_catalogue();
        set_count("AA", 1);
        ASSERT_EQ(s->use_catalogue(catalogue()), "");
    }
    std::string piece(const std::string &name) const { return dir_ + "/store/s1/" + name; }

    // The Blockpool stand-in: one file per stored BLOB holding its count.
    void set_count(const std::string &tag, uint32_t n) {
        const std::string path = dir_ + "/refs/" + tag, temp = path + ".tmp";
        std::ofstream(temp, std::ios::trunc) << n;
        fs::rename(temp, path);
    }
    // -1: not stored.
    int64_t count(const std::string &tag) const {
        std::ifstream in(dir_ + "/refs/" + tag);
        if (!in) return -1;
        int64_t n = -1;
        in >> n;
        return n;
    }
    BlobReferences references(bool *refuse = nullptr) {
        BlobReferences r;
        r.count = [this, refuse](const std::string &tag, bool *exists, uint32_t *n) {
            if (refuse != nullptr && *refuse) return false;
            // As the Blockpool: no answer for a text that is no tag.
            if (tag.empty() || tag.size() % 2 != 0 || tag.size() > 64 ||
                tag.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
                return false;
            int64_t c = count(tag);
            *exists = c >= 0;
            *n = c < 0 ? 0 : uint32_t(c);
            return true;
        };
        r.drop_one = [this, refuse](const std::string &tag) {
            if (refuse != nullptr && *refuse) return false;
            int64_t c = count(tag);
            if (c <= 0) return false;
            point("drop", tag.c_str());
            if (c == 1)
                fs::remove(dir_ + "/refs/" + tag);
            else
                set_count(tag, uint32_t(c - 1));
            point("dropped", tag.c_str());
            return true;
        };
        return r;
    }

    // Pieces: "p" holds AA (only it), BB (shared with "q") and CC (held
    // three times outside the catalogue); "q" holds BB. Both are complete
    // unless told otherwise.
    void make_pieces(bool p_complete = true) {
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        uint64_t p = 0, q = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        ASSERT_EQ(s.open("s1", "q", true, false, &q), Result::Ok);
        // Each hold backed by a store's commit of its own.
        for (const char *t : {"AA", "BB", "CC"}) backed(s, p, t);
        backed(s, q, "BB");
        set_count("AA", 1);
        set_count("BB", 2);
        set_count("CC", 4);
        for (const char *name : {"p", "q"}) {
            std::ofstream(piece(name)) << "piece";
            if (std::string(name) == "p" && !p_complete) continue;
            ASSERT_EQ(setxattr(piece(name).c_str(), "user.backup_info", "i", 1, 0), 0);
        }
    }

    static void backed(State &s, uint64_t id, const std::string &tag) {
        ASSERT_EQ(s.hold_tag(id, tag), Result::Ok);
        ASSERT_EQ(s.mark_backing(id, tag, 0), Result::Ok);
        ASSERT_EQ(s.settle_backing(id, tag, true), Result::Ok);
    }

    // Every reference p held is gone once, q is whole.
    void expect_p_removed(const State &s) {
        EXPECT_EQ(count("AA"), -1);
        EXPECT_EQ(count("BB"), 1);
        EXPECT_EQ(count("CC"), 3);
        File f;
        EXPECT_FALSE(s.find("s1", "p", &f));
        EXPECT_TRUE(s.removals().empty());
        ASSERT_TRUE(s.find("s1", "q", &f));
        EXPECT_EQ(f.held_tags, std::set<std::string>{"BB"});
        EXPECT_TRUE(fs::exists(piece("q")));
        EXPECT_FALSE(fs::exists(piece("p")));
    }

    std::string dir_;
    bool xattrs_ = false;
};

TEST_F(Removal, ADeletedPieceGivesBackOneReferencePerHeldTag) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    make_pieces();
    State s;
    ASSERT_EQ(s.use_catalogue(catalogue()), "");
    PieceRemoval removal(&s, references(), dir_ + "/store");
    fs::remove(piece("p"));
    EXPECT_EQ(removal.deleted("s1//p"), Result::Ok);
    expect_p_removed(s);
    // Paths that name no piece, or no longer do, drop nothing.
    for (const char *rel : {"s1/p", "s1", "s1/q/x", "other/q"}) EXPECT_EQ(removal.deleted(rel), Result::NotFound) << rel;
    expect_p_removed(s);
    State again;
    ASSERT_EQ(again.use_catalogue(catalogue()), "");
    expect_p_removed(again);
    // A piece whose file went another way, found gone when its name is
    // opened: the last reference of the shared BLOB goes with it.
    PieceRemoval later(&again, references(), dir_ + "/store");
    fs::remove(piece("q"));
    EXPECT_EQ(later.gone("s1", "q"), Result::Ok);
    EXPECT_EQ(count("BB"), -1);
    File f;
    EXPECT_FALSE(again.find("s1", "q", &f));
    EXPECT_EQ(later.gone("s1", "q"), Result::NotFound);
}

// At start: a piece without "backup_info" (an interrupted backup) and one
// whose file is gone are removed with their references; a Blockpool that
// cannot answer leaves the removal marked with its drops owed, and the next
// start finishes it.
TEST_F(Removal, TheStartRemovesIncompleteAndVanishedPieces) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    for (bool vanished : {false, true}) {
        SCOPED_TRACE(vanished ? "vanished" : "incomplete");
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        remove_catalogue();
        make_pieces(false);
        if (vanished) fs::remove(piece("p"));
        bool refuse = true;
        {
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            PieceRemoval removal(&s, references(&refuse), dir_ + "/store");
            // Its drops are owed, and retried.
            EXPECT_NE(removal.recover().find("is owed"), std::string::npos);
            EXPECT_FALSE(fs::exists(piece("p")));
            EXPECT_EQ(s.removals().size(), 1u);
            EXPECT_EQ(count("AA"), 1);
        }
        refuse = false;
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        PieceRemoval removal(&s, references(&refuse), dir_ + "/store");
        EXPECT_EQ(removal.recover(), "");
        expect_p_removed(s);
        // A retry of the name makes a new piece.
        uint64_t id = 0;
        EXPECT_EQ(s.open("s1", "p", true, true, &id), Result::Ok);
    }
}

// A child removing p is killed at each file call in turn (catalogue writes,
// the drops). What it leaves is consistent, and a start finishes it: each
// reference p held dropped exactly once.
TEST_F(Removal, AKillAtEveryCallDropsEachReferenceOnce) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    const std::map<std::string, int64_t> before = {{"AA", 1}, {"BB", 2}, {"CC", 4}};
    const char *full = getenv("CORVANE_FULL_KILL_LOOP");
    g_every = full != nullptr && *full != 0 && strcmp(full, "0") != 0;
    for (bool at_start : {false, true}) {
        bool finished = false;
        for (int n = 1; !finished && n < 200; ++n) {
            SCOPED_TRACE((at_start ? "start, point " : "delete, point ") + std::to_string(n));
            fs::remove_all(dir_ + "/refs");
            fs::create_directories(dir_ + "/refs");
            remove_catalogue();
            make_pieces(!at_start);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                g_kill_at = n;
                State s;
                s.set_file_hook(point);
                if (!s.use_catalogue(catalogue()).empty()) _exit(2);
                PieceRemoval removal(&s, references(), dir_ + "/store");
                Result r = Result::Ok;
                if (at_start) {
                    r = removal.recover().empty() ? Result::Ok : Result::Io;
                } else {
                    fs::remove(piece("p"));
                    r = removal.deleted("s1/p");
                }
                _exit(r == Result::Ok ? 0 : 3);
            }
            bool killed = false;
            ASSERT_TRUE(test_wait::child_finished_or_killed(child, &killed));
            if (!killed) finished = true;
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            // Where the child stopped: p's record, named or being removed.
            File p;
            bool have = s.find("s1", "p", &p);
            for (uint64_t id : s.removals()) have = s.file(id, &p) || have;
            for (const auto &[tag, c] : before) {
                const int64_t now = count(tag) < 0 ? 0 : count(tag);
                if (have && p.held_tags.count(tag) != 0) {
                    EXPECT_EQ(now, c) << tag;
                } else if (have && p.dropping.count(tag) != 0) {
                    EXPECT_EQ(p.dropping.at(tag), c) << tag;
                    EXPECT_TRUE(now == c || now == c - 1) << tag;
                } else {
                    EXPECT_EQ(now, c - 1) << tag;
                }
            }
            PieceRemoval removal(&s, references(), dir_ + "/store");
            EXPECT_EQ(removal.recover(), "");
            expect_p_removed(s);
        }
        EXPECT_TRUE(finished);
    }
}

// A tag given back (MI_BFST_DROP_TAG): one reference of its BLOB goes (a
// BLOB shared with q keeps q's, one only p held goes), p keeps its record,
// name and other tags, a tag that names no BLOB goes without a drop, and a
// drop of a tag not held drops nothing.
TEST_F(Removal, ADroppedTagGivesBackItsOneReference) {
    make_pieces();
    uint64_t p = 0, q = 0;
    {
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        PieceRemoval removal(&s, references(), dir_ + "/store");
        File f;
        ASSERT_TRUE(s.find("s1", "p", &f));
        p = f.id;
        ASSERT_TRUE(s.find("s1", "q", &f));
        q = f.id;
        // A tag whose BLOB is not stored, or that can name none (the pool
        // is not asked of it), is only forgotten.
        const std::string wide(66, 'A');
        for (const std::string &t : {std::string("DD"), std::string("x/y"), std::string("ABC"), wide})
            ASSERT_EQ(s.hold_tag(p, t), Result::Ok) << t;
        EXPECT_EQ(removal.drop_tag(p, "BB", 7), Result::Ok);
        EXPECT_EQ(removal.drop_tag(p, "AA", 7), Result::Ok);
        for (const std::string &t : {std::string("DD"), std::string("x/y"), std::string("ABC"), wide})
            EXPECT_EQ(removal.drop_tag(p, t, 7), Result::Ok) << t;
        for (const char *tag : {"BB", "AA", "DD", "EE", ""})
            EXPECT_EQ(removal.drop_tag(p, tag, 7), Result::NotFound) << tag;
        EXPECT_EQ(removal.drop_tag(999, "CC", 7), Result::NotFound);
    }
    EXPECT_EQ(count("AA"), -1);
    EXPECT_EQ(count("BB"), 1);
    EXPECT_EQ(count("CC"), 4);
    State s;
    ASSERT_EQ(s.use_catalogue(catalogue()), "");
    File f;
    ASSERT_TRUE(s.find("s1", "p", &f));
    EXPECT_EQ(f.id, p);
    EXPECT_EQ(f.held_tags, std::set<std::string>{"CC"});
    EXPECT_TRUE(f.dropping.empty());
    ASSERT_TRUE(s.find("s1", "q", &f));
    EXPECT_EQ(f.held_tags, std::set<std::string>{"BB"});
    // A record being removed gives no tag back one by one.
    uint64_t id = 0;
    ASSERT_EQ(s.begin_removal("s1", "q", &id), Result::Ok);
    PieceRemoval removal(&s, references(), dir_ + "/store");
    EXPECT_EQ(removal.drop_tag(q, "BB", 7), Result::NotFound);
    EXPECT_EQ(count("BB"), 1);
}

// A drop the pool refuses for now (the BLOB in use) is owed, not under way:
// the tag is not held again, the removal of the piece still answers Ok, and
// a drop of the same BLOB by another piece meanwhile (the count falls) is
// not taken for it. Once the pool takes drops again the retry (or, after a
// restart, the start) drops it once.
TEST_F(Removal, ARefusedDropIsOwedUntilItIsDone) {
    for (bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "at start" : "retried");
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        remove_catalogue();
        make_pieces();
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        bool in_use = true;
        BlobReferences refs = references();
        auto drop_one = refs.drop_one;
        refs.drop_one = [&in_use, drop_one](const std::string &tag) { return !in_use && drop_one(tag); };
        File p, q;
        ASSERT_TRUE(s.find("s1", "p", &p));
        ASSERT_TRUE(s.find("s1", "q", &q));
        {
            PieceRemoval removal(&s, refs, dir_ + "/store");
            EXPECT_EQ(removal.drop_tag(p.id, "BB", 7), Result::Ok);
            EXPECT_EQ(s.hold_tag(p.id, "BB"), Result::Exists);
            EXPECT_EQ(count("BB"), 2);
            ASSERT_TRUE(s.file(p.id, &p));
            EXPECT_EQ(p.owed, std::set<std::string>{"BB"});
            if (at_start) {
                // q's removal is refused too: Ok, its record kept for the
                // next start.
                fs::remove(piece("q"));
                EXPECT_EQ(removal.deleted("s1/q"), Result::Ok);
                EXPECT_EQ(s.removals(), std::vector<uint64_t>{q.id});
                in_use = false;
            } else {
                // q's removal drops its reference and the work it hands
                // over does p's owed drop too: the count falling with q's
                // drop is not taken for p's, each drops one.
                in_use = false;
                fs::remove(piece("q"));
                EXPECT_EQ(removal.deleted("s1/q"), Result::Ok);
                EXPECT_EQ(count("BB"), -1);
                EXPECT_EQ(removal.retry(), 0u);
                EXPECT_EQ(count("BB"), -1);
            }
        }
        if (at_start) {
            State again;
            ASSERT_EQ(again.use_catalogue(catalogue()), "");
            ASSERT_TRUE(again.file(p.id, &p));
            EXPECT_EQ(p.owed, std::set<std::string>{"BB"});
            PieceRemoval removal(&again, refs, dir_ + "/store");
            EXPECT_EQ(removal.recover(), "");
            EXPECT_EQ(count("BB"), -1);
            EXPECT_TRUE(again.removals().empty());
            ASSERT_TRUE(again.file(p.id, &p));
        } else {
            ASSERT_TRUE(s.file(p.id, &p));
            EXPECT_TRUE(s.removals().empty());
        }
        EXPECT_TRUE(p.owed.empty());
        EXPECT_EQ(p.held_tags, (std::set<std::string>{"AA", "CC"}));
        EXPECT_EQ(count("CC"), 4);
    }
}

// A deleted piece whose removal cannot be recorded (the catalogue cannot be
// written: an I/O error, or its disk full, answered NoSpace and never Io)
// keeps its record, name and every reference; its data-mover delete, whose
// file's removal is on the disk already, is answered done (0); once the
// catalogue can be written again the retries remove it, or the next start
// does (as after a kill between the file's unlink and its removal).
TEST_F(Removal, ARemovalThatCannotBeRecordedIsAnsweredDoneAndIsFinishedLater) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    const struct {
        int error;
        Result answer;
    } cases[] = {{EIO, Result::Io}, {ENOSPC, Result::NoSpace}};
    for (const auto &c : cases) {
        for (bool at_start : {false, true}) {
            SCOPED_TRACE(std::string(strerror(c.error)) + (at_start ? ", at start" : ", retried"));
            fs::remove_all(dir_ + "/refs");
            fs::create_directories(dir_ + "/refs");
            remove_catalogue();
            make_pieces();
            {
                State s;
                s.set_file_fault(blocked);
                ASSERT_EQ(s.use_catalogue(catalogue()), "");
                PieceRemoval removal(&s, references(), dir_ + "/store");
                // The catalogue's log cannot be written.
                g_blocked_errno = c.error;
                g_blocked = true;
                fs::remove(piece("p"));
                EXPECT_EQ(removal.deleted("s1/p"), c.answer);
                File f;
                EXPECT_TRUE(s.find("s1", "p", &f));
                // The data mover's answer to the same delete.
                EXPECT_EQ(removal.delete_status("s1/p"), 0);
                EXPECT_TRUE(s.find("s1", "p", &f));
                EXPECT_EQ(count("AA"), 1);
                EXPECT_EQ(count("BB"), 2);
                EXPECT_EQ(count("CC"), 4);
                EXPECT_GT(removal.retry(), 0u);
                EXPECT_EQ(count("AA"), 1);
                g_blocked = false;
                if (!at_start) {
                    EXPECT_EQ(removal.retry(), 0u);
                    expect_p_removed(s);
                }
            }
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            PieceRemoval removal(&s, references(), dir_ + "/store");
            EXPECT_EQ(removal.recover(), "");
            expect_p_removed(s);
        }
    }
    g_blocked_errno = EIO;
}

// A hold is backed only by a commit made while it was pending (the same
// client address, the session still live, the commit a backup's and a
// success whose reference the count shows), claimed with its extent; tags compare as
// binary values. Whatever the
// case, giving the hold back leaves the reference of the piece stored
// before (AA at 1) in place; a commit answered as failed whose count shows
// its reference leaves it unclaimed, given back with the hold.
TEST_F(Removal, AHoldIsBackedOnlyByACommitOfItsOwnSession) {
    struct Case {
        const char *what;
        std::string hold, commit_address;
        bool session_ended, stored, ok, backs;
        bool backup = true;  // the commit may be a backup's
        bool given_back = false;  // its store's reference, unclaimed, given back
    } cases[] = {
        {"its own commit", "AA", "127.0.0.1", false, true, true, true},
        {"in lower case", "aa", "127.0.0.1", false, true, true, true},
        {"from another address", "AA", "127.0.0.2", false, true, true, false},
        {"after its session ended", "AA", "127.0.0.1", true, true, true, false},
        {"a failed commit", "AA", "127.0.0.1", false, false, false, false},
        {"a commit that failed after its store", "AA", "127.0.0.1", false, true, false, false, true, true},
        // Its client keeps the reference it took: never claimed, never
        // given back.
        {"a commit from its address that is no backup's", "AA", "127.0.0.1", false, true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        State s;
        ASSERT_NO_FATAL_FAILURE(start_empty(&s));
        PieceRemoval removal(&s, references(), dir_ + "/store");
        uint64_t id = 0;
        ASSERT_EQ(s.open("s1", "r", true, false, &id), Result::Ok);
        ASSERT_EQ(removal.hold(id, c.hold, 7, "127.0.0.1"), Result::Ok);
        if (c.session_ended) removal.session_ended(7);
        PieceRemoval::Commit commit;
        ASSERT_TRUE(removal.commit_begin("AA", c.commit_address, c.backup, &commit));
        if (c.stored) set_count("AA", 2);
        removal.commit_end(&commit, c.ok);
        // The plug-in records the extent of a store that succeeded: refused
        // while its hold is pending and claims nothing.
        const bool refused = c.ok && !c.backs && !c.session_ended;
        if (c.ok)
            ASSERT_EQ(removal.set_extent(id, 0, Extent{"AA", 0, 1}, 7), refused ? Result::Unclaimed : Result::Ok);
        File f;
        ASSERT_TRUE(s.file(id, &f));
        EXPECT_EQ(f.held_tags.count("AA"), c.backs ? 1u : 0u);
        EXPECT_EQ(f.unbacked.count("AA"), c.backs ? 0u : 1u);
        EXPECT_EQ(f.extents.size(), refused ? 0u : c.ok ? 1u : 0u);
        // The plug-in gives a failed store's hold back.
        if (!c.ok || refused) EXPECT_EQ(removal.drop_tag(id, "AA", 7), Result::Ok);
        // Held again (other spellings are the same tag), for a further
        // store: given back without one, it gives nothing back.
        ASSERT_EQ(removal.hold(id, "aA", 7, "127.0.0.1"), Result::Ok);
        ASSERT_TRUE(s.file(id, &f));
        EXPECT_EQ(f.held_tags.size() + f.unbacked.size(), 1u);
        EXPECT_EQ(removal.drop_tag(id, "Aa", 7), Result::Ok);
        EXPECT_EQ(count("AA"), c.stored && !c.given_back ? 2 : 1);
        if (c.backs) {
            EXPECT_EQ(removal.drop_tag(id, "AA", 7), Result::Ok);
            EXPECT_EQ(count("AA"), 1);
        }
        EXPECT_EQ(removal.drop_tag(id, "AA", 7), Result::NotFound);
    }
}

// A piece that stores the same BLOB twice (its tag held again before each
// store) owns both references, across a restart, and its removal gives
// both back: a BLOB only it stored goes. A further store that took nothing
// gives nothing back when its hold is dropped, and adds nothing to give
// back at the removal.
TEST_F(Removal, APieceThatStoresTheSameBlobTwiceGivesBackEachReference) {
    // given back: the second store's hold is given back while its commit
    // is under way, which then takes its reference: that one goes.
    enum Second { Commits, Fails, GivenBack };
    for (Second second : {Commits, Fails, GivenBack}) {
        SCOPED_TRACE(second == Commits ? "both stores commit" : second == Fails ? "the second store fails"
                                                                                : "the second is given back");
        const bool second_fails = second == Fails;
        remove_catalogue();
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        uint64_t id = 0;
        {
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            PieceRemoval removal(&s, references(), dir_ + "/store");
            ASSERT_EQ(s.open("s1", "p", true, false, &id), Result::Ok);
            for (bool first : {true, false}) {
                const bool ok = first || !second_fails;
                ASSERT_EQ(removal.hold(id, "DD", 7, "127.0.0.1"), Result::Ok);
                PieceRemoval::Commit commit;
                ASSERT_TRUE(removal.commit_begin("DD", "127.0.0.1", true, &commit));
                if (ok) set_count("DD", uint32_t(std::max<int64_t>(count("DD"), 0) + 1));
                if (!first && second == GivenBack) EXPECT_EQ(removal.drop_tag(id, "DD", 7), Result::Ok);
                removal.commit_end(&commit, ok);
                if (ok && (first || second != GivenBack))
                    ASSERT_EQ(removal.set_extent(id, first ? 0 : 10, Extent{"DD", 0, 10}, 7), Result::Ok);
            }
            // The plug-in gives a failed store's hold back.
            if (second_fails) EXPECT_EQ(removal.drop_tag(id, "DD", 7), Result::Ok);
            removal.retry();
            EXPECT_EQ(count("DD"), second == Commits ? 2 : 1);
        }
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        File f;
        ASSERT_TRUE(s.find("s1", "p", &f));
        EXPECT_EQ(f.held_tags, std::set<std::string>{"DD"});
        EXPECT_EQ(f.more.count("DD"), second == Commits ? 1u : 0u);
        PieceRemoval removal(&s, references(), dir_ + "/store");
        EXPECT_EQ(removal.deleted("s1/p"), Result::Ok);
        EXPECT_EQ(count("DD"), -1);
        EXPECT_TRUE(s.removals().empty());
        EXPECT_FALSE(s.find("s1", "p", &f));
    }
}

// The removal of a piece whose tag owns two references (its BLOB held once
// more outside the catalogue), killed at each of its file calls in turn:
// the next start drops each of the two exactly once.
TEST_F(Removal, AKillDuringTheRemovalOfATagWithTwoReferencesDropsEachOnce) {
    bool finished = false;
    for (int n = 1; !finished && n < 100; ++n) {
        SCOPED_TRACE("point " + std::to_string(n));
        remove_catalogue();
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        {
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            uint64_t id = 0;
            ASSERT_EQ(s.open("s1", "p", true, false, &id), Result::Ok);
            backed(s, id, "DD");
            ASSERT_EQ(s.mark_backing(id, "DD", 2), Result::Ok);
            ASSERT_EQ(s.settle_backing(id, "DD", true), Result::Ok);
        }
        set_count("DD", 3);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_kill_at = n;
            State s;
            s.set_file_hook(point);
            if (!s.use_catalogue(catalogue()).empty()) _exit(2);
            PieceRemoval removal(&s, references(), dir_ + "/store");
            _exit(removal.deleted("s1/p") == Result::Ok ? 0 : 3);
        }
        bool killed = false;
        ASSERT_TRUE(test_wait::child_finished_or_killed(child, &killed));
        if (!killed) finished = true;
        EXPECT_GE(count("DD"), 1);
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        PieceRemoval removal(&s, references(), dir_ + "/store");
        EXPECT_EQ(removal.recover(), "");
        EXPECT_EQ(count("DD"), 1);
        File f;
        EXPECT_FALSE(s.find("s1", "p", &f));
        EXPECT_TRUE(s.removals().empty());
    }
    EXPECT_TRUE(finished);
}

// A tag given back while its commit is under way (the plug-in gave up
// waiting for its store) is given back once the commit is over: its
// reference when the commit took one, nothing otherwise.
TEST_F(Removal, ADropDuringItsCommitGivesBackWhatTheCommitTook) {
    for (bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "not stored");
        State s;
        ASSERT_NO_FATAL_FAILURE(start_empty(&s));
        PieceRemoval removal(&s, references(), dir_ + "/store");
        uint64_t id = 0;
        ASSERT_EQ(s.open("s1", "r", true, false, &id), Result::Ok);
        ASSERT_EQ(removal.hold(id, "AA", 7, "127.0.0.1"), Result::Ok);
        PieceRemoval::Commit commit;
        ASSERT_TRUE(removal.commit_begin("AA", "127.0.0.1", true, &commit));
        EXPECT_EQ(removal.drop_tag(id, "AA", 7), Result::Ok);
        if (stored) set_count("AA", 2);
        removal.commit_end(&commit, stored);
        EXPECT_EQ(removal.retry(), 0u);
        EXPECT_EQ(count("AA"), 1);
        File f;
        ASSERT_TRUE(s.file(id, &f));
        EXPECT_TRUE(f.held_tags.empty() && f.unbacked.empty() && f.owed.empty() && f.backing.empty());
    }
}

// A child backing a hold by a commit (catalogue, then the store's
// reference, then the outcome) is killed at each file call in turn; the
// next start settles the commit by the count, and the removal of the
// unfinished piece then leaves exactly the reference of the piece stored
// before.
TEST_F(Removal, ACommitKilledAtEveryCallBacksTheHoldOnlyWhenItsReferenceIsThere) {
    const char *full = getenv("CORVANE_FULL_KILL_LOOP");
    g_every = full != nullptr && *full != 0 && strcmp(full, "0") != 0;
    bool finished = false;
    int kills = 0;
    for (int n = 1; !finished && n < 100; ++n) {
        SCOPED_TRACE("point " + std::to_string(n));
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        remove_catalogue();
        set_count("AA", 1);
        std::ofstream(piece("r")) << "unfinished";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_kill_at = n;
            g_calls = 0;
            State s;
            s.set_file_hook(point);
            if (!s.use_catalogue(catalogue()).empty()) _exit(2);
            PieceRemoval removal(&s, references(), dir_ + "/store");
            uint64_t id = 0;
            if (s.open("s1", "r", true, false, &id) != Result::Ok) _exit(3);
            if (removal.hold(id, "AA", 1, "127.0.0.1") != Result::Ok) _exit(4);
            PieceRemoval::Commit commit;
            if (!removal.commit_begin("AA", "127.0.0.1", true, &commit)) _exit(5);
            point("store", "AA");
            set_count("AA", 2);
            point("stored", "AA");
            removal.commit_end(&commit, true);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        finished = WIFEXITED(status);
        if (finished) EXPECT_EQ(WEXITSTATUS(status), 0);
        kills += finished ? 0 : 1;
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        PieceRemoval removal(&s, references(), dir_ + "/store");
        // The piece has no "backup_info": the start removes it.
        EXPECT_EQ(removal.recover(), "");
        EXPECT_EQ(count("AA"), 1);
        File f;
        EXPECT_FALSE(s.find("s1", "r", &f));
        EXPECT_TRUE(s.removals().empty());
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(kills, 0);
}

// A child dropping p's tags AA (only p holds it) and BB (shared with q) is
// killed at each file call in turn; what it leaves is consistent, and a
// start, itself killed at each of its file calls in turn before one runs
// to the end, finishes every drop that began: each reference is dropped
// once or, when its drop had not begun, kept with its tag; p keeps CC and
// q keeps BB.
TEST_F(Removal, AKillAtEveryCallOfADropAndItsRecoveryDropsTheReferenceOnce) {
    const std::map<std::string, int64_t> before = {{"AA", 1}, {"BB", 2}, {"CC", 4}};
    const char *full = getenv("CORVANE_FULL_KILL_LOOP");
    g_every = full != nullptr && *full != 0 && strcmp(full, "0") != 0;
    const std::string saved = dir_ + "/saved";
    // Runs body in a child killed at its nth file call (0: none); true when
    // it ran to the end.
    auto run_child = [&](int n, const std::function<bool(State &, PieceRemoval &)> &body) {
        pid_t child = fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            g_kill_at = n;
            State s;
            s.set_file_hook(point);
            if (!s.use_catalogue(catalogue()).empty()) _exit(2);
            PieceRemoval removal(&s, references(), dir_ + "/store");
            _exit(body(s, removal) ? 0 : 3);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            return true;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        return false;
    };
    auto drop = [](State &s, PieceRemoval &removal) {
        File f;
        return s.find("s1", "p", &f) && removal.drop_tag(f.id, "AA", 7) == Result::Ok &&
               removal.drop_tag(f.id, "BB", 7) == Result::Ok;
    };
    auto recover = [](State &, PieceRemoval &removal) { return removal.recover().empty(); };
    // Each of p's tags held or owed with its count, under way with its
    // count from before and now that or one less, or dropped once.
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        File p, q;
        ASSERT_TRUE(s.find("s1", "p", &p));
        ASSERT_TRUE(s.find("s1", "q", &q));
        EXPECT_EQ(q.held_tags, std::set<std::string>{"BB"});
        EXPECT_TRUE(p.held_tags.count("CC") != 0);
        for (const auto &[tag, c] : before) {
            const int64_t now = count(tag) < 0 ? 0 : count(tag);
            if (p.held_tags.count(tag) != 0 || p.owed.count(tag) != 0) {
                // Held, or given back with its drop owed (not begun).
                EXPECT_EQ(now, c) << tag;
            } else if (p.dropping.count(tag) != 0) {
                EXPECT_EQ(p.dropping.at(tag), c) << tag;
                EXPECT_TRUE(now == c || now == c - 1) << tag;
            } else {
                EXPECT_EQ(now, c - 1) << tag;
            }
        }
    };
    // The pool stand-in and the catalogue (the pieces are not changed).
    auto copy = [](const std::string &from, const std::string &to) {
        fs::remove_all(to + "/refs");
        fs::remove(to + "/mi_catalogue");
        fs::remove(to + "/mi_catalogue.log");
        fs::create_directories(to);
        fs::copy(from + "/refs", to + "/refs");
        for (const char *f : {"/mi_catalogue", "/mi_catalogue.log"})
            if (fs::exists(from + f)) fs::copy_file(from + f, to + f);
    };
    bool finished = false;
    int kills = 0;
    for (int n = 1; !finished && n < 200; ++n) {
        SCOPED_TRACE("drop, point " + std::to_string(n));
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        remove_catalogue();
        make_pieces();
        finished = run_child(n, drop);
        check("after the drop");
        copy(dir_, saved);
        bool recovered = false;
        for (int m = 1; !recovered && m < 200; ++m) {
            SCOPED_TRACE("start, point " + std::to_string(m));
            copy(saved, dir_);
            recovered = run_child(m, recover);
            check("after the start");
            kills += recovered ? 0 : 1;
            // The start that follows finishes every drop under way (a tag
            // whose drop had not begun stays held with its reference).
            ASSERT_TRUE(run_child(0, recover));
            check("after the next start");
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            File p;
            ASSERT_TRUE(s.find("s1", "p", &p));
            EXPECT_TRUE(p.dropping.empty());
            if (finished) EXPECT_EQ(p.held_tags, std::set<std::string>{"CC"});
        }
        EXPECT_TRUE(recovered);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(kills, 0);
}

// Identical backups of one BLOB (tag AA) at once from one client, each a
// piece with its own MI session, as the plug-in runs them: hold the tag,
// finish the store (the commit, under the tag's lock from its begin to its
// end), then record the extent or, when the store failed, give the tag
// back, then end the session.
enum class Outcome {
    Succeeds,
    CommitFails,          // the commit takes nothing; the tag is given back
    FailsAfterItsCommit,  // the commit took its reference, the finish failed
    SessionLost,          // the MI session ends after the commit, nothing sent
    // From another address than the others' (nothing of its own counted),
    // it holds the tag and tries to record an extent without storing
    // anything (refused: its hold claims nothing), then gives it back.
    ClaimsWithoutStore,
};
enum class Step { Hold, Begin, End, Commit, Finish, FinishAndEnd, SessionEnd };

const char *outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Succeeds:
            return "succeeds";
        case Outcome::CommitFails:
            return "fails at its commit";
        case Outcome::FailsAfterItsCommit:
            return "fails after its commit";
        case Outcome::SessionLost:
            return "loses its session";
        case Outcome::ClaimsWithoutStore:
            return "records an extent from another address without a store";
    }
    return "?";
}

const char *step_name(Step s) {
    switch (s) {
        case Step::Hold:
            return "hold";
        case Step::Begin:
            return "begin";
        case Step::End:
            return "end";
        case Step::Commit:
            return "commit";
        case Step::Finish:
            return "finish";
        case Step::FinishAndEnd:
            return "finish+end";
        case Step::SessionEnd:
            return "session-end";
    }
    return "?";
}

// A backup's steps; fine: the commit's begin and end apart, the finish and
// the session's end apart.
std::vector<Step> plan_of(Outcome o, bool fine) {
    std::vector<Step> p = {Step::Hold};
    if (o == Outcome::ClaimsWithoutStore) {
        if (fine)
            p.insert(p.end(), {Step::Finish, Step::SessionEnd});
        else
            p.push_back(Step::FinishAndEnd);
    } else if (fine) {
        p.insert(p.end(), {Step::Begin, Step::End});
        if (o != Outcome::SessionLost) p.push_back(Step::Finish);
        p.push_back(Step::SessionEnd);
    } else {
        p.push_back(Step::Commit);
        p.push_back(o == Outcome::SessionLost ? Step::SessionEnd : Step::FinishAndEnd);
    }
    return p;
}

// Every order of the backups' steps (each backup's in its own order) in
// which no commit begins while another is under way (it would wait for the
// tag's lock): sequences of backup indexes.
void interleavings(const std::vector<std::vector<Step>> &plans, std::vector<size_t> &at, int committing,
                   std::vector<size_t> &order, std::vector<std::vector<size_t>> *out) {
    bool done = true;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (at[i] == plans[i].size()) continue;
        done = false;
        const Step step = plans[i][at[i]];
        if (step == Step::Begin && committing >= 0) continue;
        const int was = committing;
        if (step == Step::Begin) committing = int(i);
        if (step == Step::End) committing = -1;
        at[i]++;
        order.push_back(i);
        interleavings(plans, at, committing, order, out);
        order.pop_back();
        at[i]--;
        committing = was;
    }
    if (done) out->push_back(order);
}

// The references the records own of tag, as the catalogue says.
uint64_t owned_by(const State &s, const std::vector<uint64_t> &ids, const std::string &tag) {
    uint64_t n = 0;
    for (uint64_t id : ids) {
        File f;
        if (!s.file(id, &f)) continue;
        auto more = f.more.find(tag);
        const uint64_t beyond = more == f.more.end() ? 0 : more->second;
        if (f.held_tags.count(tag) || f.owed.count(tag) || f.dropping.count(tag))
            n += 1 + beyond;
        else if (f.backing.count(tag))
            n += beyond;
    }
    return n;
}

// One backup's step against removal (its piece id, MI session session);
// store: takes the commit's reference on the Blockpool; address: its MI
// session's and Blockpool client's (nullptr: 127.0.0.2 for one that claims
// without a store, else 127.0.0.1).
void run_step(PieceRemoval &removal, Step step, Outcome o, uint64_t id, uint64_t session, PieceRemoval::Commit *commit,
              const std::function<void()> &store, bool *failed, const char *address = nullptr) {
    if (address == nullptr) address = o == Outcome::ClaimsWithoutStore ? "127.0.0.2" : "127.0.0.1";
    const bool takes = o != Outcome::CommitFails;
    auto finish = [&] {
        if (o == Outcome::Succeeds) {
            if (removal.set_extent(id, 0, Extent{"AA", 0, 64}, session) != Result::Ok) *failed = true;
            return;
        }
        // An extent whose hold claims nothing is refused; the plug-in
        // then gives its tag back.
        if (o == Outcome::ClaimsWithoutStore &&
            removal.set_extent(id, 0, Extent{"AA", 0, 64}, session) != Result::Unclaimed)
            *failed = true;
        if (removal.drop_tag(id, "AA", session) != Result::Ok) *failed = true;
    };
    switch (step) {
        case Step::Hold:
            if (removal.hold(id, "AA", session, address) != Result::Ok) *failed = true;
            break;
        case Step::Begin:
            if (!removal.commit_begin("AA", address, true, commit)) *failed = true;
            break;
        case Step::End:
            if (takes) store();
            removal.commit_end(commit, takes);
            break;
        case Step::Commit:
            run_step(removal, Step::Begin, o, id, session, commit, store, failed, address);
            run_step(removal, Step::End, o, id, session, commit, store, failed, address);
            break;
        case Step::Finish:
            finish();
            break;
        case Step::FinishAndEnd:
            finish();
            removal.session_ended(session);
            break;
        case Step::SessionEnd:
            removal.session_ended(session);
            break;
    }
}

// Runs the backups' steps in the order seq over a state in memory and a
// Blockpool stand-in in memory; "" or the first thing found wrong.
std::string run_backups(const std::vector<Outcome> &outcome, const std::vector<std::vector<Step>> &plans,
                        const std::vector<size_t> &seq) {
    std::map<std::string, int64_t> pool;  // absent: not stored
    BlobReferences refs;
    refs.count = [&pool](const std::string &tag, bool *exists, uint32_t *n) {
        auto it = pool.find(tag);
        *exists = it != pool.end();
        *n = *exists ? uint32_t(it->second) : 0;
        return true;
    };
    refs.drop_one = [&pool](const std::string &tag) {
        auto it = pool.find(tag);
        if (it == pool.end()) return false;
        if (--it->second == 0) pool.erase(it);
        return true;
    };
    State s;
    PieceRemoval removal(&s, refs, "/nonexistent");
    const size_t n = outcome.size();
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i)
        if (s.open("s1", std::string(1, char('a' + i)), true, false, &ids[i]) != Result::Ok) return "no record";
    std::vector<PieceRemoval::Commit> commits(n);
    std::vector<size_t> at(n, 0);
    bool committing = false;
    auto stored = [&pool] { return pool.count("AA") ? pool["AA"] : 0; };
    auto unclaimed = [&s] {
        uint64_t total = 0;
        for (const auto &[key, u] : s.unclaimed())
            if (key.tag == "AA") total += u.count;
        return total;
    };
    auto own = [&s](uint64_t id) { return owned_by(s, {id}, "AA"); };
    for (size_t i : seq) {
        const Step step = plans[i][at[i]++];
        bool failed = false;
        run_step(
            removal, step, outcome[i], ids[i], 100 + i, &commits[i], [&pool] { pool["AA"]++; }, &failed);
        if (failed) return std::string("step ") + step_name(step) + " failed";
        if (step == Step::Begin) committing = true;
        if (step == Step::End) committing = false;
        if (!committing && uint64_t(stored()) != owned_by(s, ids, "AA") + unclaimed())
            return "after " + std::string(step_name(step)) + " the count is " + std::to_string(stored()) +
                   ", the pieces own " + std::to_string(owned_by(s, ids, "AA")) + " and " +
                   std::to_string(unclaimed()) + " are unclaimed";
        if ((step == Step::Finish || step == Step::FinishAndEnd) && own(ids[i]) != (outcome[i] == Outcome::Succeeds))
            return "a piece owns " + std::to_string(own(ids[i])) + " after its finish";
    }
    removal.retry();
    if (unclaimed() != 0) return std::to_string(unclaimed()) + " unclaimed at the end";
    int64_t finished = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool ok = outcome[i] == Outcome::Succeeds;
        finished += ok;
        Extent e;
        if (own(ids[i]) != (ok ? 1u : 0u)) return "a piece owns " + std::to_string(own(ids[i])) + " at the end";
        if (ok && (s.get_extent(ids[i], 0, &e) != Result::Ok || e.tag != "AA")) return "a piece restores wrong";
    }
    if (stored() != finished) return "the count is " + std::to_string(stored()) + " at the end";
    for (size_t i = 0; i < n; ++i) {
        if (removal.deleted("s1/" + std::string(1, char('a' + i))) != Result::Ok) return "a removal failed";
        if (outcome[i] == Outcome::Succeeds) --finished;
        if (stored() != finished || uint64_t(stored()) != owned_by(s, ids, "AA"))
            return "the count is " + std::to_string(stored()) + " after a removal, the pieces left own " +
                   std::to_string(owned_by(s, ids, "AA"));
    }
    if (pool.count("AA") != 0) return "the BLOB is left";
    return "";
}

// Two backups in every order of their holds, commits, extents or drops and
// session ends, and three in every order of their holds, commits and
// finishes, each set with every backup succeeding or the first one's store
// failing at its commit, failing after its commit took its reference, or
// losing its MI session, or the first one from another address holding the
// tag and recording an extent without a store: after every step outside a
// commit the BLOB's count is what the pieces own plus the references no
// piece has claimed yet, a piece whose store succeeded owns exactly one
// reference from its extent on, the others none, nothing is left unclaimed
// once every session has ended, and removing the pieces one by one (the
// first first) leaves the BLOB, owned by the pieces left, while a finished
// piece is left, and none after the last.
TEST_F(Removal, IdenticalBackupsAtOnceEachOwnTheReferenceTheirOwnStoreTook) {
    struct Case {
        size_t backups;
        bool fine;
    } cases[] = {{2, true}, {3, false}};
    const Outcome outcomes[] = {Outcome::Succeeds, Outcome::CommitFails, Outcome::FailsAfterItsCommit,
                                Outcome::SessionLost, Outcome::ClaimsWithoutStore};
    int failures = 0;
    for (const Case &c : cases) {
        for (Outcome first : outcomes) {
            std::vector<Outcome> outcome(c.backups, Outcome::Succeeds);
            outcome[0] = first;
            std::vector<std::vector<Step>> plans;
            for (Outcome o : outcome) plans.push_back(plan_of(o, c.fine));
            std::vector<std::vector<size_t>> orders;
            std::vector<size_t> at(c.backups, 0), order;
            interleavings(plans, at, -1, order, &orders);
            EXPECT_FALSE(orders.empty());
            for (const std::vector<size_t> &seq : orders) {
                std::string trace;
                std::vector<size_t> next(c.backups, 0);
                for (size_t i : seq)
                    trace += std::string(1, char('A' + i)) + ":" + step_name(plans[i][next[i]++]) + " ";
                const std::string what = run_backups(outcome, plans, seq);
                if (!what.empty() && ++failures <= 5)
                    ADD_FAILURE() << trace << "(the first " << outcome_name(first) << "): " << what;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Identical backups at once in a child killed at each file call in turn
// (catalogue writes, the store's reference, drops): two where the first
// store's finish fails after its commit took its reference and its drop
// comes after the second's commit, three that succeed and record their
// extents in another order than they committed, three of which one fails
// at its commit and one loses its MI session after its commit, and two
// from two addresses, the second committing while the first's reference
// is unclaimed. The next start leaves nothing unclaimed, the count equal
// to what the pieces own, each piece that recorded its extent owning its
// reference, the others none; removing every piece then leaves no BLOB.
TEST_F(Removal, AKillAtEveryCallOfIdenticalBackupsLeavesEachFinishedPieceItsReference) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    const char *full = getenv("CORVANE_FULL_KILL_LOOP");
    g_every = full != nullptr && *full != 0 && strcmp(full, "0") != 0;
    struct Case {
        const char *what;
        std::vector<Outcome> outcome;
        std::vector<size_t> seq;                // with the plans' fine steps
        std::vector<const char *> address = {};  // each backup's; none: one address
    } cases[] = {
        {"the first fails after its commit",
         {Outcome::FailsAfterItsCommit, Outcome::Succeeds},
         {0, 1, 0, 0, 1, 1, 0, 1, 0, 1}},
        {"three succeed",
         {Outcome::Succeeds, Outcome::Succeeds, Outcome::Succeeds},
         {0, 1, 2, 0, 0, 1, 1, 2, 2, 2, 0, 1, 2, 0, 1}},
        {"one fails at its commit, one loses its session",
         {Outcome::CommitFails, Outcome::Succeeds, Outcome::SessionLost},
         {0, 1, 2, 2, 2, 0, 0, 1, 1, 2, 0, 1, 0, 1}},
        {"two from two addresses, the second commits while the first's reference is unclaimed",
         {Outcome::Succeeds, Outcome::Succeeds},
         {0, 1, 0, 0, 1, 1, 0, 1, 0, 1},
         {"127.0.0.1", "127.0.0.2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = c.outcome.size();
        std::vector<std::vector<Step>> plans;
        for (Outcome o : c.outcome) plans.push_back(plan_of(o, true));
        bool finished = false;
        int kills = 0;
        for (int k = 1; !finished && k < 200; ++k) {
            SCOPED_TRACE("point " + std::to_string(k));
            fs::remove_all(dir_ + "/refs");
            fs::create_directories(dir_ + "/refs");
            remove_catalogue();
            for (size_t i = 0; i < n; ++i) {
                const std::string p = piece(std::string(1, char('a' + i)));
                std::ofstream(p) << "piece";
                ASSERT_EQ(setxattr(p.c_str(), "user.backup_info", "i", 1, 0), 0);
            }
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                g_kill_at = k;
                g_calls = 0;
                State s;
                s.set_file_hook(point);
                if (!s.use_catalogue(catalogue()).empty()) _exit(2);
                PieceRemoval removal(&s, references(), dir_ + "/store");
                std::vector<uint64_t> ids(n);
                for (size_t i = 0; i < n; ++i)
                    if (s.open("s1", std::string(1, char('a' + i)), true, false, &ids[i]) != Result::Ok) _exit(3);
                std::vector<PieceRemoval::Commit> commits(n);
                std::vector<size_t> at(n, 0);
                for (size_t i : c.seq) {
                    bool failed = false;
                    run_step(
                        removal, plans[i][at[i]++], c.outcome[i], ids[i], 100 + i, &commits[i],
                        [this] {
                            point("store", "AA");
                            set_count("AA", uint32_t(std::max<int64_t>(count("AA"), 0) + 1));
                            point("stored", "AA");
                        },
                        &failed, c.address.empty() ? nullptr : c.address[i]);
                    if (failed) _exit(4);
                }
                removal.retry();
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            finished = WIFEXITED(status);
            if (finished)
                EXPECT_EQ(WEXITSTATUS(status), 0);
            else
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            kills += finished ? 0 : 1;
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            PieceRemoval removal(&s, references(), dir_ + "/store");
            EXPECT_EQ(removal.recover(), "");
            EXPECT_TRUE(s.unclaimed().empty());
            std::vector<uint64_t> ids;
            int64_t with_extent = 0;
            for (size_t i = 0; i < n; ++i) {
                File f;
                if (!s.find("s1", std::string(1, char('a' + i)), &f)) continue;
                ids.push_back(f.id);
                const bool has_extent = !f.extents.empty();
                with_extent += has_extent;
                EXPECT_EQ(owned_by(s, {f.id}, "AA"), has_extent ? 1u : 0u) << f.name;
                if (finished) EXPECT_EQ(has_extent, c.outcome[i] == Outcome::Succeeds) << f.name;
            }
            EXPECT_EQ(std::max<int64_t>(count("AA"), 0), int64_t(owned_by(s, ids, "AA")));
            EXPECT_EQ(std::max<int64_t>(count("AA"), 0), with_extent);
            for (size_t i = 0; i < n; ++i) removal.deleted("s1/" + std::string(1, char('a' + i)));
            EXPECT_EQ(count("AA"), -1);
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(kills, 0);
    }
}

}  // namespace
}  // namespace appliance

namespace appliance {
namespace {

// Writes a catalogue of the records and unclaimed references given.
void write_catalogue(const std::string &path, const std::map<uint64_t, File> &files,
                     const std::map<UnclaimedKey, Unclaimed> &unclaimed) {
    std::ofstream(path, std::ios::trunc) << catalogue_text(100, files, unclaimed);
}

// A tag given back again while its drop is owed owes one more drop, as long
// as the piece owns more than it already gives back; the drops owed are on
// disk when the drop is answered, and the next start (or the retries) makes
// each once.
TEST_F(Removal, ATagGivenBackAgainWhileItsDropIsOwedOwesOneMore) {
    struct Case {
        uint32_t owned;  // references p owns of AA
        int drops;       // MI_BFST_DROP_TAG of AA
        int64_t left;    // references of AA left (p owns them)
    } cases[] = {{2, 2, 0}, {1, 2, 0}, {2, 1, 1}, {3, 2, 1}, {3, 4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("owned " + std::to_string(c.owned) + ", drops " + std::to_string(c.drops));
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        remove_catalogue();
        uint64_t p = 0;
        {
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
            ASSERT_EQ(s.hold_tag(p, "AA"), Result::Ok);
            for (uint32_t i = 0; i < c.owned; ++i) {
                ASSERT_EQ(s.mark_backing(p, "AA", 0), Result::Ok);
                ASSERT_EQ(s.settle_backing(p, "AA", true), Result::Ok);
            }
            set_count("AA", c.owned + 1);  // one more of another owner
            std::ofstream(piece("p")) << "piece";
            ASSERT_EQ(setxattr(piece("p").c_str(), "user.backup_info", "i", 1, 0), 0);
            // The BLOB is in use: every drop is owed.
            bool in_use = true;
            BlobReferences refs = references(&in_use);
            refs.count = references().count;
            PieceRemoval removal(&s, refs, dir_ + "/store");
            for (int i = 0; i < c.drops; ++i) EXPECT_EQ(removal.drop_tag(p, "AA", 7), Result::Ok) << i;
            EXPECT_EQ(count("AA"), c.owned + 1);
        }
        // A kill now: the next start drops what was owed, each once.
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        PieceRemoval removal(&s, references(), dir_ + "/store");
        EXPECT_EQ(removal.recover(), "");
        EXPECT_EQ(count("AA"), c.left + 1);
        File f;
        ASSERT_TRUE(s.find("s1", "p", &f));
        EXPECT_TRUE(f.owed.empty() && f.again.empty() && f.dropping.empty());
        const int64_t owns = f.held_tags.count("AA") == 0 ? 0 : 1 + (f.more.count("AA") ? f.more.at("AA") : 0);
        EXPECT_EQ(owns, c.left);
    }
}

// The start settles every change a kill cut short before it gives back
// anything: a removal's drop recorded with the count before it (done or
// not) and a client's unclaimed reference of the same BLOB end with both
// references dropped, whichever the catalogue lists first.
TEST_F(Removal, TheStartSettlesEveryChangeCutShortBeforeItGivesBackAnything) {
    for (bool dropped : {false, true}) {
        for (bool removing : {true, false}) {
            SCOPED_TRACE(std::string(dropped ? "dropped" : "not dropped") + (removing ? ", removal" : ", drop"));
            fs::remove_all(dir_ + "/refs");
            fs::create_directories(dir_ + "/refs");
            // p's drop of AA under way with the count 3 before it (p, the
            // unclaimed one, q's); q keeps its own.
            File p, q;
            p.id = 1, p.share = "s1", p.name = "p", p.removing = removing;
            p.dropping["AA"] = 3;
            q.id = 2, q.share = "s1", q.name = "q";
            q.held_tags.insert("AA");
            for (const char *name : {"p", "q"}) {
                std::ofstream(piece(name)) << "piece";
                ASSERT_EQ(setxattr(piece(name).c_str(), "user.backup_info", "i", 1, 0), 0);
            }
            std::map<UnclaimedKey, Unclaimed> unclaimed;
            unclaimed[UnclaimedKey{"AA", "127.0.0.1"}].count = 1;
            write_catalogue(catalogue(), {{1, p}, {2, q}}, unclaimed);
            set_count("AA", dropped ? 2 : 3);
            State s;
            ASSERT_EQ(s.use_catalogue(catalogue()), "");
            PieceRemoval removal(&s, references(), dir_ + "/store");
            EXPECT_EQ(removal.recover(), "");
            EXPECT_EQ(count("AA"), 1);
            EXPECT_TRUE(s.unclaimed().empty());
            EXPECT_TRUE(s.removals().empty());
            File f;
            ASSERT_TRUE(s.find("s1", "q", &f));
            EXPECT_EQ(f.held_tags, std::set<std::string>{"AA"});
        }
    }
}

// A change cut short that the start cannot settle (its tag busy, the count
// not to be had) keeps its tag and is settled by the retries once it can
// be: the commit's reference is counted and given back, the drop made once.
TEST_F(Removal, AChangeTheStartCannotSettleIsRetriedUntilItIsSettled) {
    enum class Kind { Commit, Release, Drop };
    struct Case {
        const char *name;
        Kind kind;
        bool busy;  // else the count cannot be read
    } cases[] = {
        {"unclaimed commit, tag busy", Kind::Commit, true},
        {"unclaimed commit, no count", Kind::Commit, false},
        {"unclaimed drop, tag busy", Kind::Release, true},
        {"unclaimed drop, no count", Kind::Release, false},
        {"record's drop, tag busy", Kind::Drop, true},
        {"record's drop, no count", Kind::Drop, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        // Count 2 before the change (q's and the one the change is about);
        // a commit took its reference (3), a drop had not been made (2).
        File q;
        q.id = 2, q.share = "s1", q.name = "q";
        q.held_tags.insert("AA");
        std::map<uint64_t, File> files{{2, q}};
        std::map<UnclaimedKey, Unclaimed> unclaimed;
        const UnclaimedKey key{"AA", "127.0.0.1"};
        if (c.kind == Kind::Commit) {
            unclaimed[key].committing = 1;
            set_count("AA", 2);
        } else if (c.kind == Kind::Release) {
            unclaimed[key].count = 1;
            unclaimed[key].releasing = 2;
            set_count("AA", 2);
        } else {
            File p;
            p.id = 1, p.share = "s1", p.name = "p", p.removing = true;
            p.dropping["AA"] = 2;
            files[1] = p;
            set_count("AA", 2);
        }
        std::ofstream(piece("q")) << "piece";
        ASSERT_EQ(setxattr(piece("q").c_str(), "user.backup_info", "i", 1, 0), 0);
        write_catalogue(catalogue(), files, unclaimed);
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        bool refuse = !c.busy;
        PieceRemoval removal(&s, references(&refuse), dir_ + "/store");
        // Busy: a store from an address no backup holds the tag from (not
        // counted) has its lock as the start looks.
        PieceRemoval::Commit other;
        if (c.busy) ASSERT_TRUE(removal.commit_begin("AA", "127.0.0.9", true, &other));
        EXPECT_NE(removal.recover(), "");
        EXPECT_EQ(count("AA"), 2);
        if (c.busy) {
            removal.commit_end(&other, false);
        } else {
            refuse = false;
        }
        size_t left = 1;
        for (int i = 0; i < 4 && left != 0; ++i) left = removal.retry();
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(count("AA"), 1);
        EXPECT_TRUE(s.unclaimed().empty());
        EXPECT_TRUE(s.removals().empty());
        EXPECT_FALSE(removal.tag_locked("AA"));
    }
}

// No request a service makes of the removal waits for a removal's drops,
// which run on the worker: while a drop of a piece of many BLOBs is held in
// the Blockpool, a delete, a hold, an extent, a drop, a session's end and a
// piece found gone are each answered, and the drops finish once it is let go.
TEST_F(Removal, NoRequestWaitsForTheDropsOfARemoval) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    make_pieces();
    State s;
    ASSERT_EQ(s.use_catalogue(catalogue()), "");
    File p, q;
    ASSERT_TRUE(s.find("s1", "p", &p));
    ASSERT_TRUE(s.find("s1", "q", &q));
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i) {
        char tag[8];
        snprintf(tag, sizeof tag, "D%03X", i);
        many.push_back(tag);
        backed(s, p.id, many.back());
        set_count(many.back(), 1);
    }
    uint64_t r = 0;
    ASSERT_EQ(s.open("s1", "r", true, false, &r), Result::Ok);
    ASSERT_EQ(s.close(r), Result::Ok);
    backed(s, r, "EE");
    set_count("EE", 1);
    // The Blockpool holds the first drop until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, open = false;
    int drops = 0;
    BlobReferences refs = references();
    auto drop_one = refs.drop_one;
    refs.drop_one = [&, drop_one](const std::string &tag) {
        {
            std::unique_lock<std::mutex> l(m);
            ++drops;
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return open; });
        }
        return drop_one(tag);
    };
    auto let_go = [&] {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    };
    PieceRemoval removal(&s, refs, dir_ + "/store");
    removal.start_retries(3600 * 1000);
    // Each request on a thread of its own, answered while the drop is held.
    auto answered = [&](const char *what, const std::function<void()> &request) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            request();
            done = true;
        });
        const bool ok = test_wait::until([&] { return done.load(); }, what);
        if (!ok) let_go();
        t.join();
        std::lock_guard<std::mutex> l(m);
        EXPECT_TRUE(!open && drops <= 1) << what << " was answered only after the drop";
    };
    fs::remove(piece("p"));
    answered("the delete", [&] { EXPECT_EQ(removal.deleted("s1/p"), Result::Ok); });
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(test_wait::until(cv, l, [&] { return held || open; }, "the first drop"));
    }
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(drops, 1);
    }
    answered("a hold", [&] { EXPECT_EQ(removal.hold(q.id, "BB", 7, "127.0.0.1"), Result::Ok); });
    // Refused: its hold claims nothing (no store of its own).
    answered("an extent", [&] { EXPECT_EQ(removal.set_extent(q.id, 0, Extent{"BB", 0, 64}, 7), Result::Unclaimed); });
    // The hold given back, then the reference q owns.
    answered("a drop", [&] { EXPECT_EQ(removal.drop_tag(q.id, "BB", 7), Result::Ok); });
    answered("a session's end", [&] { removal.session_ended(7); });
    answered("a drop", [&] { EXPECT_EQ(removal.drop_tag(q.id, "BB", 7), Result::Ok); });
    fs::remove(piece("r"));
    answered("a piece found gone", [&] { EXPECT_EQ(removal.gone("s1", "r"), Result::Ok); });
    let_go();
    ASSERT_TRUE(test_wait::until(
        [&] {
            for (const std::string &t : many)
                if (count(t) != -1) return false;
            File now;
            return count("AA") == -1 && count("BB") == -1 && count("EE") == -1 && s.removals().empty() &&
                   s.file(q.id, &now) && now.owed.empty() && now.held_tags.empty();
        },
        "every drop"))
        << "AA " << count("AA") << " BB " << count("BB") << " EE " << count("EE") << " removals "
        << s.removals().size() << " retry " << removal.retry();
    EXPECT_EQ(count("CC"), 3);
}

// A backup whose store's reference was not counted for its hold's address
// records no extent: the plug-in is told (MI_STS_ECLAIM), gives its tag
// back and the backup fails; its piece owns nothing, and the reference its
// store took is given back only as the rules allow (with the hold of a
// backup from the address it was counted under, once none is pending).
// Where no commit is counted at all (no pool of the service's own, no
// stream tag feature) the hold claims nothing and the extent is recorded.
TEST_F(Removal, AnExtentWhoseHoldClaimedNothingIsRefused) {
    struct Case {
        const char *what;
        std::string commit_address;
        bool backup;        // the commit may be a backup's
        bool other_holds;   // a backup from 127.0.0.2 holds the tag meanwhile
        bool other_stores;  // ... and its store commits and claims
        bool counts;        // the service counts commits
        Result extent;
        int64_t count_after;  // once every hold is over
    } cases[] = {
        // Another backup from the address the commit came from holds the
        // tag and fails: its drop gives back the reference P's store took.
        {"from another address, its backup failing", "127.0.0.2", true, true, false, true, Result::Unclaimed, 1},
        // ... or succeeds and claims one of the two: the other goes.
        {"from another address, its backup succeeding", "127.0.0.2", true, true, true, true, Result::Unclaimed, 2},
        // Not counted: its client keeps it.
        {"from another address alone", "127.0.0.2", true, false, false, true, Result::Unclaimed, 2},
        {"no backup's", "127.0.0.1", false, false, false, true, Result::Unclaimed, 2},
        {"nothing counted", "127.0.0.1", true, false, false, false, Result::Ok, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        State s;
        ASSERT_NO_FATAL_FAILURE(start_empty(&s));
        BlobReferences refs = references();
        const bool counts = c.counts;
        refs.counts = [counts] { return counts; };
        PieceRemoval removal(&s, refs, dir_ + "/store");
        uint64_t p = 0, q = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        ASSERT_EQ(s.open("s1", "q", true, false, &q), Result::Ok);
        ASSERT_EQ(removal.hold(q, "AA", 8, "127.0.0.2"), Result::Ok);
        if (!c.other_holds) removal.session_ended(8);
        ASSERT_EQ(removal.hold(p, "AA", 7, "127.0.0.1"), Result::Ok);
        PieceRemoval::Commit commit;
        ASSERT_TRUE(removal.commit_begin("AA", c.commit_address, c.backup, &commit));
        set_count("AA", 2);
        removal.commit_end(&commit, true);
        EXPECT_EQ(removal.set_extent(p, 0, Extent{"AA", 0, 1}, 7), c.extent);
        File f;
        ASSERT_TRUE(s.file(p, &f));
        EXPECT_EQ(f.extents.size(), c.extent == Result::Ok ? 1u : 0u);
        EXPECT_TRUE(f.held_tags.empty());
        // The plug-in gives a failed extent's tag back.
        if (c.extent != Result::Ok) EXPECT_EQ(removal.drop_tag(p, "AA", 7), Result::Ok);
        if (c.other_stores) {
            ASSERT_TRUE(removal.commit_begin("AA", "127.0.0.2", true, &commit));
            set_count("AA", 3);
            removal.commit_end(&commit, true);
            EXPECT_EQ(removal.set_extent(q, 0, Extent{"AA", 0, 1}, 8), Result::Ok);
        } else if (c.other_holds) {
            EXPECT_EQ(removal.drop_tag(q, "AA", 8), Result::Ok);
        }
        removal.session_ended(7);
        removal.session_ended(8);
        removal.retry();
        EXPECT_EQ(count("AA"), c.count_after);
        EXPECT_TRUE(s.unclaimed().empty());
        ASSERT_TRUE(s.file(q, &f));
        EXPECT_EQ(f.held_tags.count("AA"), c.other_stores ? 1u : 0u);
        // Nothing given back beyond what the pieces own: p's removal
        // leaves the count.
        EXPECT_EQ(removal.deleted("s1/p"), Result::Ok);
        EXPECT_EQ(count("AA"), c.count_after);
    }
}

// A hold is its session's: a drop from another MI session of the piece
// (another connection of its owner) while a backup's hold of the tag is
// pending is refused, whatever the piece owns, and neither ends the hold
// nor gives anything back; the backup records its extent with its
// reference. Once no other session's hold is pending the drop gives back
// what the piece owns.
TEST_F(Removal, ADropFromAnotherSessionLeavesABackupsHold) {
    for (bool owned_before : {false, true}) {
        SCOPED_TRACE(owned_before ? "the piece owns one already" : "the piece owns none");
        State s;
        ASSERT_NO_FATAL_FAILURE(start_empty(&s));
        PieceRemoval removal(&s, references(), dir_ + "/store");
        uint64_t p = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        int64_t n = 1;
        auto store = [&](uint64_t session) {
            ASSERT_EQ(removal.hold(p, "AA", session, "127.0.0.1"), Result::Ok);
            PieceRemoval::Commit commit;
            ASSERT_TRUE(removal.commit_begin("AA", "127.0.0.1", true, &commit));
            set_count("AA", uint32_t(++n));
            removal.commit_end(&commit, true);
        };
        if (owned_before) {
            store(7);
            ASSERT_EQ(removal.set_extent(p, 0, Extent{"AA", 0, 1}, 7), Result::Ok);
        }
        store(7);
        EXPECT_EQ(removal.drop_tag(p, "AA", 8), Result::Busy);
        removal.retry();
        EXPECT_EQ(count("AA"), n);
        ASSERT_EQ(removal.set_extent(p, 10, Extent{"AA", 0, 1}, 7), Result::Ok);
        File f;
        ASSERT_TRUE(s.file(p, &f));
        EXPECT_EQ(f.held_tags, std::set<std::string>{"AA"});
        EXPECT_EQ(f.more.count("AA"), owned_before ? 1u : 0u);
        // Its hold is over: the other session gives back one it owns.
        EXPECT_EQ(removal.drop_tag(p, "AA", 8), Result::Ok);
        removal.retry();
        EXPECT_EQ(count("AA"), n - 1);
    }
}

// A change of the count by another party inside a counted commit (a
// client's DeleteBLOB of the BLOB's reference or of the BLOB, a
// maintenance adding one) leaves the count off by other than the commit's
// one: the commit counts nothing, its backup records no extent and fails,
// and the catalogue says no more than the count holds.
TEST_F(Removal, ACountChangedWithinACommitFailsItsBackup) {
    struct Case {
        const char *what;
        int64_t after;  // the count at the commit's end, from 1 before
    } cases[] = {
        {"a reference deleted", 1},
        {"the BLOB deleted", -1},
        {"a reference added", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        State s;
        ASSERT_NO_FATAL_FAILURE(start_empty(&s));
        PieceRemoval removal(&s, references(), dir_ + "/store");
        uint64_t p = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        ASSERT_EQ(removal.hold(p, "AA", 7, "127.0.0.1"), Result::Ok);
        PieceRemoval::Commit commit;
        ASSERT_TRUE(removal.commit_begin("AA", "127.0.0.1", true, &commit));
        if (c.after < 0)
            fs::remove(dir_ + "/refs/AA");
        else
            set_count("AA", uint32_t(c.after));
        removal.commit_end(&commit, true);
        EXPECT_TRUE(s.unclaimed().empty());
        EXPECT_EQ(removal.set_extent(p, 0, Extent{"AA", 0, 1}, 7), Result::Unclaimed);
        EXPECT_EQ(removal.drop_tag(p, "AA", 7), Result::Ok);
        removal.session_ended(7);
        EXPECT_EQ(removal.retry(), 0u);
        EXPECT_EQ(count("AA"), c.after);
        File f;
        ASSERT_TRUE(s.file(p, &f));
        EXPECT_TRUE(f.extents.empty() && f.held_tags.empty() && f.unbacked.empty() && f.owed.empty());
    }
}

// A commit whose outcome cannot be recorded (the count cannot be had at
// its end) leaves its tag locked for the worker, and no longer the
// committing thread's in the lock order: that thread's next commit, of a
// lower tag, is no order fault. The worker settles it once the count is
// there again.
TEST_F(Removal, AStuckCommitsTagLeavesItsThreadInTheLockOrder) {
    static std::atomic<int> reports{0};
    reports = 0;
    const ml::LockRankHandler before =
        ml::lock_rank_set_handler([](const ml::LockRankReport &) { reports.fetch_add(1); });
    {
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        bool refuse = false;
        PieceRemoval removal(&s, references(&refuse), dir_ + "/store");
        uint64_t p = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        set_count("BB", 1);
        ASSERT_EQ(removal.hold(p, "BB", 7, "127.0.0.1"), Result::Ok);
        PieceRemoval::Commit commit;
        ASSERT_TRUE(removal.commit_begin("BB", "127.0.0.1", true, &commit));
        set_count("BB", 2);
        refuse = true;
        removal.commit_end(&commit, true);
        EXPECT_TRUE(removal.tag_locked("BB"));
        refuse = false;
        PieceRemoval::Commit lower;
        ASSERT_TRUE(removal.commit_begin("AA", "127.0.0.1", true, &lower));
        removal.commit_end(&lower, false);
        EXPECT_EQ(reports.load(), 0);
        removal.start_retries(10);
        ASSERT_TRUE(test_wait::until([&] { return !removal.tag_locked("BB"); }, "the worker's settle"));
        removal.stop_retries();
        ASSERT_EQ(removal.set_extent(p, 0, Extent{"BB", 0, 1}, 7), Result::Ok);
    }
    ml::lock_rank_set_handler(before);
    EXPECT_EQ(reports.load(), 0);
}

// A change of a fenced pool answered as failed (or as done) may come back
// done, or not, when the pool is opened again from the disk: the count
// read while it is fenced settles nothing. A backup's commit, and a drop of
// a removed piece's reference, are settled once the pool's counts are
// settled again, by the count then: a commit that came back done leaves no
// reference that no piece owns (its unclaimed reference is given back), a
// drop that came back done is not made again (q's reference stays).
TEST_F(Removal, AChangeOfAFencedPoolIsSettledByTheCountOnceThePoolIsOpenedAgain) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    struct Case {
        const char *what;
        bool commit;        // a backup's commit (else a removed piece's drop)
        bool ok;            // what the change answered
        uint32_t fenced;    // the count read while the pool is fenced
        uint32_t reopened;  // the count once it is opened again
    } cases[] = {
        {"a commit answered as failed that the reopen makes done", true, false, 1, 2},
        {"a commit answered as failed that the reopen leaves undone", true, false, 1, 1},
        {"a commit answered as failed whose memory shows it done", true, false, 2, 2},
        {"a commit answered done that the reopen loses", true, true, 2, 1},
        {"a failed drop that the reopen makes done", false, false, 2, 1},
        {"a failed drop that the reopen leaves undone", false, false, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_catalogue();
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        bool settled = true, failing = false;
        BlobReferences refs = references();
        auto drop_one = refs.drop_one;
        // A failing drop fences the pool.
        refs.drop_one = [&failing, &settled, drop_one](const std::string &tag) {
            if (failing) settled = false;
            return !failing && drop_one(tag);
        };
        refs.settled = [&settled] { return settled; };
        PieceRemoval removal(&s, refs, dir_ + "/store");
        // q keeps one reference of BB throughout.
        uint64_t p = 0, q = 0;
        ASSERT_EQ(s.open("s1", "q", true, false, &q), Result::Ok);
        backed(s, q, "BB");
        set_count("BB", 1);
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        if (c.commit) {
            // p's backup: its hold, its store's commit, then (answered as
            // failed, or the session's end refused by the fence) its drop.
            ASSERT_EQ(removal.hold(p, "BB", 7, "127.0.0.1"), Result::Ok);
            PieceRemoval::Commit commit;
            ASSERT_TRUE(removal.commit_begin("BB", "127.0.0.1", true, &commit));
            settled = false;
            set_count("BB", c.fenced);
            removal.commit_end(&commit, c.ok);
            EXPECT_TRUE(removal.tag_locked("BB"));
            ASSERT_EQ(removal.drop_tag(p, "BB", 7), Result::Ok);
        } else {
            // p owns one reference and is removed; its drop fails and
            // fences the pool.
            backed(s, p, "BB");
            set_count("BB", 2);
            for (const char *name : {"p", "q"}) {
                std::ofstream(piece(name)) << "piece";
                ASSERT_EQ(setxattr(piece(name).c_str(), "user.backup_info", "i", 1, 0), 0);
            }
            fs::remove(piece("p"));
            failing = true;
            ASSERT_EQ(removal.deleted("s1/p"), Result::Ok);
            EXPECT_FALSE(settled);
        }
        EXPECT_EQ(count("BB"), int64_t(c.fenced)) << "changed while the pool is fenced";
        // Rounds while fenced change nothing either.
        removal.retry();
        EXPECT_EQ(count("BB"), int64_t(c.fenced));
        // Opened again from the disk.
        set_count("BB", c.reopened);
        failing = false;
        settled = true;
        EXPECT_EQ(removal.retry(), 0u);
        EXPECT_FALSE(removal.tag_locked("BB"));
        EXPECT_EQ(count("BB"), 1) << "q's reference alone";
        EXPECT_TRUE(s.unclaimed().empty());
        File f;
        EXPECT_EQ(s.find("s1", "p", &f), c.commit);
        ASSERT_TRUE(s.find("s1", "q", &f));
        EXPECT_EQ(f.held_tags, std::set<std::string>{"BB"});
        EXPECT_EQ(removal.unowned_references(), "");
    }
}

// A store of a tag left locked for the worker is never kept waiting for
// what its own session keeps from happening. A commit that ended on a
// fenced pool leaves its tag locked until the pool's reopen (which comes
// only when no session uses the pool) lets the worker settle it: a retried
// store of the tag, whether it comes after that commit or waits on it while
// it is under way, is refused at once, naming the fence and its cause,
// never as another store being committed. A tag left because its count
// could not be had, the counts settled, is refused once a round of the
// worker, woken for it, has ended and left it. Once the pool is opened
// again and the tag settled, the store commits. The answers are awaited
// under a watchdog far shorter than the commit's longest wait.
TEST_F(Removal, AStoreOfATagLeftForTheReopenIsRefusedAtOnceNamingTheFence) {
    struct Case {
        const char *what;
        bool under_way;   // the retried store comes while the first commit is under way
        bool fenced;      // else the first commit's count could not be had
        PieceRemoval::Refusal want;
    } cases[] = {
        {"a retried store after a commit ended on a fenced pool", false, true, PieceRemoval::Refusal::Fenced},
        {"a retried store waiting on a commit that ends on a fenced pool", true, true,
         PieceRemoval::Refusal::Fenced},
        {"a retried store after a commit whose count could not be had", false, false,
         PieceRemoval::Refusal::Unsettled},
    };
    const std::string cause = "/pool/clusters/x.dat: fdatasync: Input/output error";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_catalogue();
        fs::remove_all(dir_ + "/refs");
        fs::create_directories(dir_ + "/refs");
        State s;
        ASSERT_EQ(s.use_catalogue(catalogue()), "");
        std::atomic<bool> settled{true}, refuse{false};
        BlobReferences refs = references();
        auto had = refs.count;
        refs.count = [&refuse, had](const std::string &tag, bool *exists, uint32_t *n) {
            return !refuse.load() && had(tag, exists, n);
        };
        refs.settled = [&settled] { return settled.load(); };
        refs.unsettled_cause = [&settled, &cause] { return settled.load() ? std::string() : cause; };
        PieceRemoval removal(&s, refs, dir_ + "/store");
        removal.start_retries(10);
        uint64_t p = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        set_count("BB", 1);
        ASSERT_EQ(removal.hold(p, "BB", 7, "127.0.0.1"), Result::Ok);
        // The first store's commit; its change fails on the pool.
        PieceRemoval::Commit first;
        ASSERT_TRUE(removal.commit_begin("BB", "127.0.0.1", true, &first));
        // The retried store, on a thread of its own, answered under a
        // watchdog of its own.
        std::mutex mu;
        std::condition_variable cv;
        bool answered = false, committed = true;
        PieceRemoval::Commit again;
        auto retried = [&] {
            const bool ok = removal.commit_begin("BB", "127.0.0.1", true, &again);
            std::lock_guard<std::mutex> g(mu);
            committed = ok;
            answered = true;
            cv.notify_all();
        };
        std::thread store;
        if (c.under_way) store = std::thread(retried);
        if (c.fenced)
            settled = false;
        else
            refuse = true;
        removal.commit_end(&first, false);
        EXPECT_TRUE(removal.tag_locked("BB"));
        if (!c.under_way) store = std::thread(retried);
        {
            std::unique_lock<std::mutex> g(mu);
            EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return answered; }))
                << "the retried store waits for its tag";
        }
        store.join();
        EXPECT_FALSE(committed);
        EXPECT_EQ(again.refused, c.want);
        if (c.fenced) {
            EXPECT_NE(again.why.find("not settled"), std::string::npos) << again.why;
            EXPECT_EQ(again.why.rfind("The Blockpool is fenced after: " + cause + "\n", 0), 0u) << again.why;
        } else {
            EXPECT_NE(again.why.find("earlier change of it could not be recorded"), std::string::npos) << again.why;
        }
        EXPECT_EQ(again.why.find("being committed"), std::string::npos) << again.why;
        EXPECT_TRUE(removal.tag_locked("BB")) << "the refused store took nothing";
        EXPECT_EQ(count("BB"), 1);
        // Opened again (or the count had again): the worker settles the
        // tag, and the store commits.
        refuse = false;
        settled = true;
        PieceRemoval::Commit last;
        ASSERT_TRUE(removal.commit_begin("BB", "127.0.0.1", true, &last));
        EXPECT_EQ(last.refused, PieceRemoval::Refusal::None);
        set_count("BB", 2);
        removal.commit_end(&last, true);
        removal.stop_retries();
        ASSERT_EQ(removal.set_extent(p, 0, Extent{"BB", 0, 1}, 7), Result::Ok);
        EXPECT_FALSE(removal.tag_locked("BB"));
    }
}

// A drop that keeps failing (a lasting failure of the disk, or of the
// pool's temporary files only) is tried again at a pace that backs off:
// one failed call per try, each wait twice the one before, up to the
// longest, rather than a try every interval. (New work still starts a
// round at once: NoRequestWaitsForTheDropsOfARemoval.)
TEST_F(Removal, ALastingFailureOfADropIsTriedAgainAtAPaceThatBacksOff) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    make_pieces();
    State s;
    ASSERT_EQ(s.use_catalogue(catalogue()), "");
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> tries;
    std::atomic<bool> failing{true};
    BlobReferences refs = references();
    auto drop_one = refs.drop_one;
    refs.drop_one = [&, drop_one](const std::string &tag) {
        {
            std::lock_guard<std::mutex> l(m);
            tries.push_back(std::chrono::steady_clock::now());
        }
        return !failing && drop_one(tag);
    };
    auto tried = [&] {
        std::lock_guard<std::mutex> l(m);
        return tries.size();
    };
    constexpr int kInterval = 10, kLongest = 160;
    PieceRemoval removal(&s, refs, dir_ + "/store");
    // q's removal owes one drop of BB, which fails from now on. Its first
    // try is made by the call itself (no worker yet), so that no round of
    // the worker's own pace races the call's.
    fs::remove(piece("q"));
    ASSERT_EQ(removal.deleted("s1/q"), Result::Ok);
    ASSERT_EQ(tried(), 1u);
    removal.start_retries(kInterval, kLongest);
    ASSERT_TRUE(test_wait::until([&] { return tried() >= 8; }, "eight tries of the failing drop"));
    {
        std::lock_guard<std::mutex> l(m);
        // The worker's first round after the interval, its second (the
        // failure seen lasting) after the interval again, then each wait
        // twice the one before, up to the longest.
        const int waits[] = {kInterval, kInterval, 2 * kInterval, 4 * kInterval, 8 * kInterval, kLongest, kLongest};
        for (size_t i = 0; i < std::size(waits); i++) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(tries[i + 1] - tries[i]);
            EXPECT_GE(gap.count(), waits[i]) << "the wait before try " << i + 2;
        }
    }
    // And never longer than the longest, however long the failure lasts
    // (the waits as the worker takes them, not as the clock measures them).
    EXPECT_EQ(removal.longest_retry_wait(), kLongest);
    // The disk answers again: the drop is made within the longest wait.
    failing = false;
    ASSERT_TRUE(test_wait::until([&] { return count("BB") == 1 && s.removals().empty(); }, "the drop made"));
    removal.stop_retries();
    File f;
    EXPECT_FALSE(s.find("s1", "q", &f));
    EXPECT_EQ(count("AA"), 1);
}

// The worker's pacing, round by round and without its clock: a failure
// that lasts doubles the wait from the interval up to the longest and no
// further, however long it lasts (the default longest, 30 s, included);
// a round that left nothing, or less than the one before, or the first
// round that left work, brings the wait back to the interval.
TEST(RemovalPacing, TheWaitBetweenRoundsDoublesUpToTheLongestAndNoFurther) {
    struct Case {
        const char *what;
        int interval, longest;
        std::vector<int> waits;  // after each round that left the same work
    } cases[] = {
        {"the test's pace", 10, 80, {10, 20, 40, 80, 80, 80, 80}},
        {"a longest that is no power of two of the interval", 10, 50, {10, 20, 40, 50, 50, 50}},
        {"the appliance's pace", 1000, PieceRemoval::kLongestRetryMs,
         {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int wait = c.interval;
        size_t left_before = 0;
        std::vector<int> waits;
        for (size_t round = 0; round < c.waits.size(); round++) {
            wait = PieceRemoval::next_retry_wait(wait, c.interval, c.longest, 3, left_before);
            left_before = 3;
            waits.push_back(wait);
        }
        EXPECT_EQ(waits, c.waits);
        // A failure that lasts a day: the wait stays at the longest.
        for (int round = 0; round < 100000; round++) {
            wait = PieceRemoval::next_retry_wait(wait, c.interval, c.longest, 3, 3);
            ASSERT_LE(wait, c.longest) << "round " << round;
        }
        EXPECT_EQ(wait, c.longest);
        EXPECT_EQ(PieceRemoval::next_retry_wait(wait, c.interval, c.longest, 0, 3), c.interval) << "nothing left";
        EXPECT_EQ(PieceRemoval::next_retry_wait(wait, c.interval, c.longest, 2, 3), c.interval) << "progress";
        EXPECT_EQ(PieceRemoval::next_retry_wait(wait, c.interval, c.longest, 4, 3), c.longest) << "more left";
        EXPECT_EQ(PieceRemoval::next_retry_wait(wait, c.interval, c.longest, 3, 0), c.interval) << "a first round";
    }
}

// A piece deleted through the data mover while its backup goes on (its MI
// session still has the record open) leaves the catalogue: its backup's
// hold and extent are refused (the backup fails), no claim takes its
// store's reference, which is given back once the hold is over, and after
// a restart nothing is left: no unclaimed line, no reference nobody owns.
// An extent whose session's hold is pending is refused by the removal's own
// look at the record; where no commit is counted no hold is pending, and
// the record itself refuses the extent (its store's reference then stays
// its client's).
TEST_F(Removal, APieceDeletedWhileItsBackupGoesOnTakesNoHoldAndNoExtent) {
    enum When { BeforeTheHold, AfterTheHold, AfterTheCommit };
    struct Case {
        const char *what;
        When when;
        bool counts;  // the service counts commits
        Result hold;
        int64_t count_after;  // once the hold is over
    } cases[] = {
        {"deleted before the hold", BeforeTheHold, true, Result::NotFound, 1},
        {"deleted between the hold and the store's commit", AfterTheHold, true, Result::Ok, 1},
        {"deleted between the commit and the extent", AfterTheCommit, true, Result::Ok, 1},
        {"deleted between the commit and the extent, no commit counted", AfterTheCommit, false, Result::Ok, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        State s;
        ASSERT_NO_FATAL_FAILURE(start_empty(&s));
        BlobReferences refs = references();
        const bool counts = c.counts;
        refs.counts = [counts] { return counts; };
        PieceRemoval removal(&s, refs, dir_ + "/store");
        uint64_t p = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &p), Result::Ok);
        std::ofstream(piece("p")) << "";
        auto remove = [&] {
            fs::remove(piece("p"));
            ASSERT_EQ(removal.deleted("s1/p"), Result::Ok);
        };
        if (c.when == BeforeTheHold) remove();
        ASSERT_EQ(removal.hold(p, "AA", 7, "127.0.0.1"), c.hold);
        if (c.hold == Result::Ok) {
            if (c.when == AfterTheHold) remove();
            PieceRemoval::Commit commit;
            ASSERT_TRUE(removal.commit_begin("AA", "127.0.0.1", true, &commit));
            set_count("AA", 2);
            removal.commit_end(&commit, true);
            if (c.when == AfterTheCommit) remove();
            EXPECT_EQ(removal.set_extent(p, 0, Extent{"AA", 0, 1}, 7), Result::NotFound);
            // Its hold is over with the refusal: a counted store's
            // reference goes.
            EXPECT_EQ(count("AA"), c.count_after);
        }
        // The plug-in gives its tag back and its session ends.
        removal.drop_tag(p, "AA", 7);
        removal.session_ended(7);
        removal.retry();
        EXPECT_EQ(count("AA"), c.count_after);
        EXPECT_TRUE(s.unclaimed().empty());
        File f;
        if (s.file(p, &f)) EXPECT_TRUE(f.extents.empty() && f.held_tags.empty());
        // After a restart: nothing owned, nothing unclaimed, nothing named.
        State again;
        ASSERT_EQ(again.use_catalogue(catalogue()), "");
        PieceRemoval start(&again, references(), dir_ + "/store");
        EXPECT_EQ(start.recover(), "");
        EXPECT_EQ(start.unowned_references(), "");
        EXPECT_EQ(count("AA"), c.count_after);
        EXPECT_TRUE(again.unclaimed().empty());
        EXPECT_TRUE(again.names().empty());
    }
}

// At the start, a reference of a tag the catalogue knows that no piece owns
// and no unclaimed line keeps is named for the administrator and never given
// back (another Blockpool client may own it); tags whose count the
// catalogue accounts for are not named.
TEST_F(Removal, TheStartNamesReferencesNoPieceOwns) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    make_pieces();
    set_count("CC", 4);  // p owns one of its four
    State s;
    ASSERT_EQ(s.use_catalogue(catalogue()), "");
    PieceRemoval removal(&s, references(), dir_ + "/store");
    EXPECT_EQ(removal.recover(), "");
    const std::string named = removal.unowned_references();
    EXPECT_NE(named.find("tag CC has 3 reference(s)"), std::string::npos) << named;
    EXPECT_EQ(named.find("tag AA"), std::string::npos) << named;
    EXPECT_EQ(named.find("tag BB"), std::string::npos) << named;
    EXPECT_EQ(count("CC"), 4);
    EXPECT_EQ(count("AA"), 1);
    EXPECT_EQ(count("BB"), 2);
}

// The start removes every store file no record names that an MI open made
// and that is no complete piece (the file of an open killed before its
// record was written): its name is free again. A complete piece no record
// names, a file with data in it, an empty file a data-mover client made by
// name (no open's mark), and anything that is no regular file, stay. The
// complete pieces among them whose files hold none of their bytes (empty,
// never written through the data mover) are named in one notice: how many,
// the first five names.
TEST_F(Removal, TheStartRemovesUnnamedIncompleteFiles) {
    if (!xattrs_) GTEST_SKIP() << "no user attributes on this file system";
    make_pieces();
    fs::create_directories(dir_ + "/store/s2");
    // An open's file as MiService makes it: marked, empty.
    auto opened = [&](const std::string &rel, const char *data) {
        const std::string path = dir_ + "/store/" + rel;
        std::ofstream(path) << data;
        ASSERT_EQ(setxattr(path.c_str(), PieceRemoval::kOpenedAttribute, "", 0, 0), 0) << rel;
    };
    opened("s2/orphan", "");
    opened("s1/orphan", "");
    opened("s1/kept", "");
    // A file with data in it is no open's that a kill cut short: a
    // Blockpool root inside the store keeps its catalogue.
    fs::create_directories(dir_ + "/store/root");
    std::ofstream(dir_ + "/store/root/mi_catalogue") << "corvane-mi-catalogue 8\n";
    opened("s1/data", "part");
    // Complete pieces: of the Tessel path (their bytes elsewhere), one the
    // data mover wrote empty, one with data.
    auto complete = [&](const std::string &rel) {
        ASSERT_EQ(setxattr((dir_ + "/store/" + rel).c_str(), "user.backup_info", "i", 1, 0), 0) << rel;
    };
    complete("s1/kept");
    for (const char *rel : {"s2/t5", "s2/t4", "s2/t3", "s2/t2", "s2/t1", "s2/t0"}) {
        opened(rel, "");
        complete(rel);
    }
    opened("s1/written", "");
    complete("s1/written");
    ASSERT_EQ(setxattr((dir_ + "/store/s1/written").c_str(), DM_WRITTEN_ATTRIBUTE, "", 0, 0), 0);
    opened("s2/data", "part");
    complete("s2/data");
    fs::create_directories(dir_ + "/store/s1/dir");
    std::ofstream(dir_ + "/store/top") << "";
    // Empty files a client of the data mover made by name: no open's.
    std::ofstream(dir_ + "/store/s1/byname") << "";
    std::ofstream(dir_ + "/store/s2/byname") << "";
    State s;
    ASSERT_EQ(s.use_catalogue(catalogue()), "");
    PieceRemoval removal(&s, references(), dir_ + "/store");
    EXPECT_EQ(removal.recover(), "");
    EXPECT_FALSE(fs::exists(dir_ + "/store/s2/orphan"));
    EXPECT_FALSE(fs::exists(dir_ + "/store/s1/orphan"));
    for (const char *stays : {"s1/kept", "s1/dir", "top", "s1/p", "s1/q", "root/mi_catalogue", "s1/data", "s1/byname",
                              "s2/byname", "s2/t0", "s2/t5", "s1/written", "s2/data"})
        EXPECT_TRUE(fs::exists(dir_ + "/store/" + stays)) << stays;
    EXPECT_EQ(removal.unrecorded_pieces(),
              "7 complete piece(s) in the store have no record in the MI catalogue, and their files hold none of "
              "their bytes (their records named them in the Blockpool): s1/kept, s2/t0, s2/t1, s2/t2, s2/t3, ...; "
              "they cannot be restored until the catalogue that records them is back; left in place");
    uint64_t id = 0;
    EXPECT_EQ(s.open("s2", "orphan", true, true, &id), Result::Ok);
    EXPECT_EQ(count("AA"), 1);
    EXPECT_EQ(count("BB"), 2);
}

}  // namespace
}  // namespace appliance
