// The stand-in appliance's state with a catalogue on disk: records made,
// tagged and given extents come back in a new state on the same file (open
// counts do not); a catalogue that cannot be written fails the change and
// leaves the record as it was in memory and on disk (a full file system is
// told as no room); catalogues of every earlier version are converted.
// References no piece has claimed come back too, and a piece claims one
// with its extent in one write.
#include "appliance/appliance_state.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/test_tmp.h"

namespace appliance {
namespace {

// A hold backed by a store's commit of its own.
Result backed(State &s, uint64_t id, const std::string &tag) {
    Result r = s.hold_tag(id, tag);
    if (r == Result::Ok) r = s.mark_backing(id, tag, 0);
    return r == Result::Ok ? s.settle_backing(id, tag, true) : r;
}

class Catalogue : public ::testing::Test {
  protected:
    void SetUp() override {
        // A new snapshot is written on the thread whose change made it due,
        // so that a new state on the same file never meets one half made.
        CatalogueFile::set_fold_inline_default(true);
        dir_ = test_tmp::make_dir("appliance_state_");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/mi_catalogue";
    }
    void TearDown() override {
        CatalogueFile::set_fold_inline_default(false);
        std::filesystem::remove_all(dir_);
    }
    // The catalogue's header line.
    std::string first_line() const {
        std::ifstream in(path_);
        std::string first;
        std::getline(in, first);
        return first;
    }
    std::string dir_, path_;
};

TEST_F(Catalogue, RecordsSurviveANewStateOnTheSameFile) {
    uint64_t a = 0, b = 0;
    {
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        ASSERT_EQ(s.open("s1", "p one", true, false, &a), Result::Ok);
        ASSERT_EQ(s.open("s1", "p\ntwo", true, false, &b), Result::Ok);
        ASSERT_EQ(backed(s, a, "AB01"), Result::Ok);
        ASSERT_EQ(s.set_extent(a, 0, Extent{"AB01", 0, 4096}), Result::Ok);
        ASSERT_EQ(s.set_extent(a, 4096, Extent{"AB02", 512, 100}), Result::Ok);
        ASSERT_EQ(s.set_extent(a, 100, Extent{"AB03", 0, 1}), Result::Overlap);
        // A forgotten name is not kept: its file is gone.
        s.forget_name("s1", "p\ntwo");
    }
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    File f;
    ASSERT_TRUE(s.find("s1", "p one", &f));
    EXPECT_EQ(f.id, a);
    EXPECT_EQ(f.open_count, 0);
    EXPECT_EQ(f.held_tags, std::set<std::string>{"AB01"});
    Extent e;
    ASSERT_EQ(s.get_extent(a, 4100, &e), Result::Ok);
    EXPECT_EQ(e.tag, "AB02");
    EXPECT_EQ(e.tag_offset, 516u);
    EXPECT_EQ(e.length, 96u);
    EXPECT_FALSE(s.find("s1", "p\ntwo", &f));
    // Identifiers are never given again.
    uint64_t c = 0;
    ASSERT_EQ(s.open("s1", "p3", true, false, &c), Result::Ok);
    EXPECT_GT(c, b);
}

// Fault: the catalogue log's call of this operation fails with this errno
// value (0: none); with g_fail_undo its truncation back fails too.
const char *g_fail_op = nullptr;
int g_fail_errno = 0;
bool g_fail_undo = false;
int fail_point(const char *operation, const char *path) {
    const std::string p = path;
    if (p.size() < 4 || p.compare(p.size() - 4, 4, ".log") != 0 || g_fail_op == nullptr) return 0;
    if (g_fail_undo && strcmp(operation, "truncate") == 0) return EIO;
    if (strcmp(operation, g_fail_op) != 0 || g_fail_errno == 0) return 0;
    // Once per arming.
    const int e = g_fail_errno;
    g_fail_errno = 0;
    return e;
}

// The records of a state, as the catalogue's text.
std::string records(const State &s) {
    std::map<uint64_t, File> files;
    for (const auto &[share, name] : s.names()) {
        File f;
        if (s.find(share, name, &f)) files[f.id] = f;
    }
    for (uint64_t id : s.removals()) {
        File f;
        if (s.file(id, &f)) files[id] = f;
    }
    for (auto &[id, f] : files) f.open_count = 0;
    return catalogue_text(1u << 30, files, s.unclaimed());
}

TEST_F(Catalogue, AFailedWriteFailsTheChangeAndLeavesMemoryAndDiskAgreeing) {
    // Which call of the log fails, and what a change (a backup's, a
    // removal's) answers: a full file system is told as no room, any other
    // failure as an I/O error; a failed sync is undone on disk (the log truncated back). When
    // even that fails, the truncation is made before the next change (which
    // fails while the truncation does).
    struct Case {
        const char *what;
        const char *op;
        int error;
        bool undo_fails;
        Result result;
    };
    const Case cases[] = {{"the write fails", "write", EIO, false, Result::Io},
                          {"the file system is full", "write", ENOSPC, false, Result::NoSpace},
                          {"the sync fails", "sync", EIO, false, Result::Io},
                          {"the sync fails and the truncation too", "sync", EIO, true, Result::Io}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".log");
        State s;
        s.set_file_fault(fail_point);
        ASSERT_EQ(s.use_catalogue(path_), "");
        uint64_t a = 0, gone = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &a), Result::Ok);
        ASSERT_EQ(s.open("s1", "gone", true, false, &gone), Result::Ok);
        ASSERT_EQ(backed(s, a, "CD"), Result::Ok);
        const std::string before = records(s);
        g_fail_op = c.op;
        g_fail_undo = c.undo_fails;
        auto arm = [&] { g_fail_errno = c.error; };
        arm();
        EXPECT_EQ(s.set_extent(a, 0, Extent{"AB", 0, 10}), c.result);
        if (!c.undo_fails) {
            arm();
            EXPECT_EQ(s.hold_tag(a, "AB"), c.result);
            uint64_t b = 0;
            arm();
            EXPECT_EQ(s.open("s1", "q", true, false, &b), c.result);
            arm();
            EXPECT_EQ(s.mark_dropping(a, "CD", 1), c.result);
            uint64_t id = 0;
            arm();
            EXPECT_EQ(s.begin_removal("s1", "p", &id), c.result);
            arm();
            EXPECT_EQ(s.begin_commit(UnclaimedKey{"EF", "127.0.0.1"}, 1), c.result);
            // Its leaving is written with the next change that is.
            arm();
            s.forget_name("s1", "gone");
        }
        File f;
        if (c.undo_fails) {
            // The truncation is made before the next change, which fails
            // while it fails.
            EXPECT_EQ(s.hold_tag(a, "AB"), Result::Io);
        }
        g_fail_op = nullptr;
        g_fail_undo = false;
        ASSERT_TRUE(s.file(a, &f));
        EXPECT_TRUE(f.extents.empty());
        EXPECT_EQ(f.held_tags, std::set<std::string>{"CD"});
        EXPECT_FALSE(s.find("s1", "q", &f));
        EXPECT_TRUE(s.removals().empty() && s.unclaimed().empty());
        if (c.undo_fails) {
            // Every change fails while the log cannot be truncated back to
            // the entries before the failed one; then it is made, and so is
            // the next change.
            g_fail_op = "sync";
            g_fail_undo = true;
            EXPECT_EQ(s.hold_tag(a, "AB"), Result::Io);
            g_fail_op = nullptr;
            g_fail_undo = false;
            ASSERT_TRUE(s.file(a, &f));
            EXPECT_TRUE(f.unbacked.empty());
            ASSERT_EQ(s.hold_tag(a, "AB"), Result::Ok);
            State again;
            ASSERT_EQ(again.use_catalogue(path_), "");
            EXPECT_EQ(records(again), records(s));
            ASSERT_TRUE(again.file(a, &f));
            EXPECT_TRUE(f.extents.empty());
            continue;
        }
        {
            State again;
            ASSERT_EQ(again.use_catalogue(path_), "");
            EXPECT_EQ(records(again), before);
        }
        ASSERT_EQ(s.hold_tag(a, "AB"), Result::Ok);
        EXPECT_FALSE(s.find("s1", "gone", &f));
        State again;
        ASSERT_EQ(again.use_catalogue(path_), "");
        EXPECT_EQ(records(again), records(s));
        EXPECT_FALSE(again.find("s1", "gone", &f));
    }
}

// A catalogue of each earlier version opens, is written again in the
// eighth with a log beside it, and serves its records and new changes.
TEST_F(Catalogue, CataloguesOfEveryEarlierVersionAreConverted) {
    const std::string texts[] = {
        "corvane-mi-catalogue 1\nnext 4\nfile 3 7331 70\ntag 41423031\nextent 0 41423031 0 4096\n",
        "corvane-mi-catalogue 2\nnext 6\nfile 3 7331 70\ntag 41\nfile 5 7331 70 removing\ntag 42\ndropping 43 2\n",
        "corvane-mi-catalogue 3\nnext 6\nfile 3 7331 70\ntag 41\ndropping 43 2\n",
        "corvane-mi-catalogue 4\nnext 4\nfile 3 7331 70\nowner 61\ntag 41\nhold 42\nbacking 43 2\nowed 44\n",
        "corvane-mi-catalogue 5\nnext 4\nfile 3 7331 70\nowner 61\ntag 41\nmore 41 2\n",
        "corvane-mi-catalogue 6\nnext 4\nunclaimed 41 3132 1 commit 2\nfile 3 7331 70\nhold 41\n",
        "corvane-mi-catalogue 7\nnext 4\nfile 3 7331 70\nowed 41\nmore 41 2\nagain 41 1\n",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        std::filesystem::remove(path_ + ".log");
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        uint64_t next = 0;
        std::map<uint64_t, File> files;
        std::map<UnclaimedKey, Unclaimed> unclaimed;
        ASSERT_EQ(catalogue_parse(text, &next, &files, &unclaimed), "");
        const std::string want = catalogue_text(1u << 30, files, unclaimed);
        {
            State s;
            ASSERT_EQ(s.use_catalogue(path_), "");
            EXPECT_EQ(records(s), want);
            EXPECT_EQ(first_line(), "corvane-mi-catalogue 8");
            EXPECT_TRUE(std::filesystem::exists(path_ + ".log"));
            uint64_t id = 0;
            ASSERT_EQ(s.open("s2", "new", true, false, &id), Result::Ok);
            EXPECT_EQ(id, next);
        }
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        File f;
        EXPECT_TRUE(s.find("s2", "new", &f));
        ASSERT_TRUE(s.file(3, &f));
        EXPECT_EQ(f.share, "s1");
        EXPECT_EQ(f.name, "p");
    }
}


// A removal under way is kept whole across a new state on the same file:
// the marked record without its name (a new record may take the name), its
// held and dropping tags; the catalogue goes back to the first version's
// text once no removal is under way, so older readers keep reading it.
TEST_F(Catalogue, ARemovalUnderWayIsKeptAndLeavesNoTrace) {
    uint64_t a = 0, b = 0, again = 0;
    {
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        ASSERT_EQ(s.open("s1", "p", true, false, &a), Result::Ok);
        ASSERT_EQ(s.open("s1", "q", true, false, &b), Result::Ok);
        ASSERT_EQ(backed(s, a, "AA"), Result::Ok);
        ASSERT_EQ(backed(s, a, "BB"), Result::Ok);
        ASSERT_EQ(backed(s, b, "BB"), Result::Ok);
        uint64_t id = 0;
        EXPECT_EQ(s.begin_removal("s1", "nothing", &id), Result::NotFound);
        ASSERT_EQ(s.begin_removal("s1", "p", &id), Result::Ok);
        EXPECT_EQ(id, a);
        // The record no longer changes and its name is free.
        EXPECT_EQ(s.hold_tag(a, "CC"), Result::NotFound);
        EXPECT_EQ(s.set_extent(a, 0, Extent{"AA", 0, 1}), Result::NotFound);
        EXPECT_EQ(s.drop_tag(a, "AA"), Result::NotFound);
        EXPECT_EQ(s.mark_dropping(a, "CC", 1), Result::NotFound);
        ASSERT_EQ(s.mark_dropping(a, "BB", 2), Result::Ok);
        EXPECT_EQ(s.finish_removal(a), Result::Exists);
        ASSERT_EQ(s.open("s1", "p", true, true, &again), Result::Ok);
        EXPECT_NE(again, a);
    }
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    EXPECT_EQ(s.removals(), std::vector<uint64_t>{a});
    File f;
    ASSERT_TRUE(s.file(a, &f));
    EXPECT_TRUE(f.removing);
    EXPECT_EQ(f.held_tags, std::set<std::string>{"AA"});
    EXPECT_EQ(f.dropping, (std::map<std::string, uint32_t>{{"BB", 2}}));
    ASSERT_TRUE(s.find("s1", "p", &f));
    EXPECT_EQ(f.id, again);
    EXPECT_EQ(s.named().size(), 2u);
    ASSERT_EQ(s.mark_dropped(a, "BB"), Result::Ok);
    ASSERT_EQ(s.mark_dropped(a, "AA"), Result::Ok);
    EXPECT_EQ(s.mark_dropped(a, "AA"), Result::NotFound);
    ASSERT_EQ(s.finish_removal(a), Result::Ok);
    EXPECT_TRUE(s.removals().empty());
    EXPECT_FALSE(s.file(a, &f));
    State s2;
    ASSERT_EQ(s2.use_catalogue(path_), "");
    EXPECT_FALSE(s2.file(a, &f));
    ASSERT_TRUE(s2.file(b, &f));
    EXPECT_EQ(f.held_tags, std::set<std::string>{"BB"});
}

// A tag given back by a record that stays: its drop under way is kept
// across a new state on the same file in the third version's text, the
// record keeps its name and other tags, the tag cannot be held again
// meanwhile, and once it is dropped the text is the first version's again.
TEST_F(Catalogue, ADropUnderWayInARecordThatStaysIsKept) {
    uint64_t a = 0;
    {
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        ASSERT_EQ(s.open("s1", "p", true, false, &a), Result::Ok);
        ASSERT_EQ(backed(s, a, "AA"), Result::Ok);
        ASSERT_EQ(backed(s, a, "BB"), Result::Ok);
        ASSERT_EQ(s.set_extent(a, 0, Extent{"AA", 0, 10}), Result::Ok);
        EXPECT_EQ(s.mark_dropping(a, "CC", 1), Result::NotFound);
        ASSERT_EQ(s.mark_dropping(a, "BB", 3), Result::Ok);
        EXPECT_EQ(s.hold_tag(a, "BB"), Result::Exists);
        EXPECT_EQ(s.drop_tag(a, "BB"), Result::NotFound);
    }
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    File f;
    ASSERT_TRUE(s.find("s1", "p", &f));
    EXPECT_EQ(f.id, a);
    EXPECT_FALSE(f.removing);
    EXPECT_TRUE(s.removals().empty());
    EXPECT_EQ(f.held_tags, std::set<std::string>{"AA"});
    EXPECT_EQ(f.dropping, (std::map<std::string, uint32_t>{{"BB", 3}}));
    EXPECT_EQ(f.extents.size(), 1u);
    EXPECT_EQ(s.hold_tag(a, "BB"), Result::Exists);
    ASSERT_EQ(s.mark_dropped(a, "BB"), Result::Ok);
    EXPECT_EQ(s.mark_dropped(a, "BB"), Result::NotFound);
    // A removal of the record with a drop under way is the second version.
    ASSERT_EQ(s.mark_dropping(a, "AA", 1), Result::Ok);
    uint64_t id = 0;
    ASSERT_EQ(s.begin_removal("s1", "p", &id), Result::Ok);
    State s2;
    ASSERT_EQ(s2.use_catalogue(path_), "");
    ASSERT_TRUE(s2.file(a, &f));
    EXPECT_TRUE(f.removing);
    EXPECT_EQ(f.dropping, (std::map<std::string, uint32_t>{{"AA", 1}}));
}

// Catalogues of the second version (written while a removal was under way)
// read as they did.
TEST_F(Catalogue, ASecondVersionCatalogueReads) {
    std::ofstream(path_, std::ios::binary) << "corvane-mi-catalogue 2\nnext 6\nfile 3 7331 70\ntag 41\n"
                                              "file 5 7331 70 removing\ntag 42\ndropping 43 2\n";
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    File f;
    ASSERT_TRUE(s.find("s1", "p", &f));
    EXPECT_EQ(f.id, 3u);
    EXPECT_EQ(f.held_tags, std::set<std::string>{"A"});
    EXPECT_TRUE(f.dropping.empty());
    ASSERT_TRUE(s.file(5, &f));
    EXPECT_TRUE(f.removing);
    EXPECT_EQ(f.held_tags, std::set<std::string>{"B"});
    EXPECT_EQ(f.dropping, (std::map<std::string, uint32_t>{{"C", 2}}));
}

// A fourth-version catalogue (before tags owned more than one reference)
// reads as it did: each backed tag owns one; written again without such a
// tag it stays in the fourth version.
TEST_F(Catalogue, AFourthVersionCatalogueReads) {
    std::ofstream(path_, std::ios::binary) << "corvane-mi-catalogue 4\nnext 4\nfile 3 7331 70\nowner 61\ntag 41\n"
                                              "hold 42\nbacking 43 2\nowed 44\n";
    {
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        File f;
        ASSERT_TRUE(s.find("s1", "p", &f));
        EXPECT_EQ(f.held_tags, std::set<std::string>{"A"});
        EXPECT_EQ(f.unbacked, std::set<std::string>{"B"});
        EXPECT_EQ(f.backing, (std::map<std::string, uint32_t>{{"C", 2}}));
        EXPECT_EQ(f.owed, std::set<std::string>{"D"});
        EXPECT_TRUE(f.more.empty());
        ASSERT_EQ(s.settle_backing(3, "C", true), Result::Ok);
    }
}

// A catalogue written before removals were kept reads as it did.
TEST_F(Catalogue, AFirstVersionCatalogueReads) {
    std::ofstream(path_, std::ios::binary) << "corvane-mi-catalogue 1\nnext 4\nfile 3 7331 70\ntag 41423031\n"
                                              "extent 0 41423031 0 4096\n";
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    File f;
    ASSERT_TRUE(s.find("s1", "p", &f));
    EXPECT_EQ(f.id, 3u);
    EXPECT_FALSE(f.removing);
    EXPECT_EQ(f.held_tags, std::set<std::string>{"AB01"});
    EXPECT_EQ(f.extents.size(), 1u);
}

// A backed tag that owns two references, given back twice while its first
// drop is owed, owes a second after it (the seventh version, kept across a
// new state); a third finds nothing more owned; each drop done leaves one
// fewer owed, the last leaves the record.
TEST_F(Catalogue, DropsOwedAgainAreKeptAndDoneOneByOne) {
    uint64_t a = 0;
    {
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        ASSERT_EQ(s.open("s1", "p", true, false, &a), Result::Ok);
        ASSERT_EQ(backed(s, a, "DD"), Result::Ok);
        ASSERT_EQ(s.mark_backing(a, "DD", 1), Result::Ok);
        ASSERT_EQ(s.settle_backing(a, "DD", true), Result::Ok);
        EXPECT_EQ(s.owe_again(a, "DD"), Result::NotFound);
        ASSERT_EQ(s.mark_owed(a, "DD"), Result::Ok);
        EXPECT_EQ(s.owe_again(a, "DD"), Result::Ok);
        EXPECT_EQ(s.owe_again(a, "DD"), Result::Exists);
        EXPECT_EQ(s.hold_tag(a, "DD"), Result::Exists);
    }
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    File f;
    ASSERT_TRUE(s.file(a, &f));
    EXPECT_EQ(f.again, (std::map<std::string, uint32_t>{{"DD", 1}}));
    ASSERT_EQ(s.mark_dropping(a, "DD", 2), Result::Ok);
    ASSERT_EQ(s.mark_dropped(a, "DD"), Result::Ok);
    ASSERT_TRUE(s.file(a, &f));
    EXPECT_EQ(f.owed, std::set<std::string>{"DD"});
    EXPECT_TRUE(f.again.empty() && f.more.empty() && f.held_tags.empty());
    ASSERT_EQ(s.mark_dropped(a, "DD"), Result::Ok);
    ASSERT_TRUE(s.file(a, &f));
    EXPECT_TRUE(f.owed.empty() && f.held_tags.empty());
}

// A record's owner and its tags in every state (held without a reference,
// a commit under way, an owed drop, backed) are kept; only the owner's
// login opens the record again, and an owed tag is not held anew.
TEST_F(Catalogue, OwnersAndHoldStatesSurviveANewState) {
    uint64_t a = 0;
    {
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        ASSERT_EQ(s.open("s1", "p", true, false, &a, "alice"), Result::Ok);
        ASSERT_EQ(s.hold_tag(a, "AA"), Result::Ok);
        ASSERT_EQ(s.hold_tag(a, "BB"), Result::Ok);
        ASSERT_EQ(s.mark_backing(a, "BB", 3), Result::Ok);
        ASSERT_EQ(backed(s, a, "CC"), Result::Ok);
        ASSERT_EQ(s.mark_owed(a, "CC"), Result::Ok);
        ASSERT_EQ(backed(s, a, "DD"), Result::Ok);
        // A further store of DD's BLOB: its commit adds a reference.
        ASSERT_EQ(s.mark_backing(a, "DD", 1), Result::Ok);
        ASSERT_EQ(s.settle_backing(a, "DD", true), Result::Ok);
        // One that took nothing leaves what the tag owned.
        ASSERT_EQ(s.mark_backing(a, "DD", 2), Result::Ok);
        ASSERT_EQ(s.settle_backing(a, "DD", false), Result::Ok);
        EXPECT_EQ(s.mark_backing(a, "CC", 1), Result::NotFound);
    }
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    File f;
    ASSERT_TRUE(s.file(a, &f));
    EXPECT_EQ(f.owner, "alice");
    EXPECT_EQ(f.unbacked, std::set<std::string>{"AA"});
    EXPECT_EQ(f.backing, (std::map<std::string, uint32_t>{{"BB", 3}}));
    EXPECT_EQ(f.owed, std::set<std::string>{"CC"});
    EXPECT_EQ(f.held_tags, std::set<std::string>{"DD"});
    EXPECT_EQ(f.more, (std::map<std::string, uint32_t>{{"DD", 1}}));
    EXPECT_EQ(s.hold_tag(a, "CC"), Result::Exists);
    uint64_t id = 0;
    EXPECT_EQ(s.open("s1", "p", true, false, &id, "bob"), Result::NotFound);
    EXPECT_EQ(s.open("s1", "p", false, false, &id, "alice"), Result::Ok);
    EXPECT_EQ(id, a);
    // A removal waits for the owed drop and the commit; holds without a
    // reference go with the record.
    ASSERT_EQ(s.begin_removal("s1", "p", &id), Result::Ok);
    EXPECT_EQ(s.finish_removal(a), Result::Exists);
    for (const char *t : {"BB", "CC", "DD"}) ASSERT_EQ(s.mark_dropped(a, t), Result::Ok) << t;
    // DD's second reference: backed again until it is dropped too.
    ASSERT_TRUE(s.file(a, &f));
    EXPECT_EQ(f.held_tags, std::set<std::string>{"DD"});
    EXPECT_TRUE(f.more.empty());
    EXPECT_EQ(s.finish_removal(a), Result::Exists);
    ASSERT_EQ(s.mark_dropped(a, "DD"), Result::Ok);
    EXPECT_EQ(s.finish_removal(a), Result::Ok);
}

// References of a tag no piece has claimed, per client address, with a
// commit or a drop of one under way, come back in a new state with their
// addresses, and go with the catalogue's version back to the fifth once
// none is left; a piece claims one of its address with its extent in one
// write (a hold without a reference becomes backed, a backed tag owns one
// more), never one of another address, never one under a drop, never one
// more than there are; a write that fails leaves both the extent and the
// reference as they were. One change of a tag's count is under way at a
// time, whatever its address.
TEST_F(Catalogue, UnclaimedReferencesAreKeptAndClaimedWithTheExtent) {
    // An address is kept as any bytes, these too.
    const UnclaimedKey aa{"AA", "127.0.0.1"}, aa_other{"AA", "127.0.0.2"}, bb{"BB", "a b\nc"};
    uint64_t a = 0;
    {
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        ASSERT_EQ(s.open("s1", "p", true, false, &a), Result::Ok);
        ASSERT_EQ(s.hold_tag(a, "AA"), Result::Ok);
        EXPECT_EQ(s.begin_release(aa, 1), Result::NotFound);
        EXPECT_EQ(s.end_commit(aa, 1), Result::NotFound);
        ASSERT_EQ(s.begin_commit(aa, 1), Result::Ok);
        EXPECT_EQ(s.begin_commit(aa_other, 1), Result::Exists);
        ASSERT_EQ(s.end_commit(aa, 2), Result::Ok);
        ASSERT_EQ(s.begin_commit(aa_other, 3), Result::Ok);
        ASSERT_EQ(s.end_commit(aa_other, 1), Result::Ok);
        ASSERT_EQ(s.begin_commit(bb, 4), Result::Ok);
    }
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    auto u = s.unclaimed();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[aa].count, 2u);
    EXPECT_FALSE(u[aa].committing || u[aa].releasing);
    EXPECT_EQ(u[aa_other].count, 1u);
    EXPECT_EQ(u[bb].count, 0u);
    EXPECT_EQ(u[bb].committing, std::optional<uint32_t>(4));
    ASSERT_EQ(s.end_commit(bb, 0), Result::Ok);
    ASSERT_EQ(s.begin_release(aa, 3), Result::Ok);
    EXPECT_EQ(s.begin_release(aa_other, 3), Result::NotFound);
    EXPECT_EQ(s.unclaimed()[aa].releasing, std::optional<uint32_t>(3));
    // A failed write: nothing claimed, nothing recorded.
    s.set_file_fault(fail_point);
    g_fail_op = "write";
    g_fail_errno = EIO;
    g_fail_undo = false;
    bool claimed = true;
    EXPECT_EQ(s.set_extent(a, 0, Extent{"AA", 0, 10}, &aa, &claimed), Result::Io);
    EXPECT_FALSE(claimed);
    g_fail_op = nullptr;
    File f;
    ASSERT_TRUE(s.file(a, &f));
    EXPECT_TRUE(f.extents.empty());
    EXPECT_EQ(s.unclaimed()[aa].count, 2u);
    // Claims: the one under the drop stays; another address's is not
    // this one's.
    ASSERT_EQ(s.set_extent(a, 0, Extent{"AA", 0, 10}, &aa, &claimed), Result::Ok);
    EXPECT_TRUE(claimed);
    ASSERT_EQ(s.set_extent(a, 10, Extent{"AA", 0, 10}, &aa, &claimed), Result::Ok);
    EXPECT_FALSE(claimed);
    const UnclaimedKey aa_third{"AA", "127.0.0.3"};
    ASSERT_EQ(s.set_extent(a, 30, Extent{"AA", 0, 10}, &aa_third, &claimed), Result::Ok);
    EXPECT_FALSE(claimed);
    EXPECT_EQ(s.unclaimed()[aa_other].count, 1u);
    ASSERT_EQ(s.end_release(aa, 1), Result::Ok);
    ASSERT_EQ(s.begin_release(aa_other, 3), Result::Ok);
    ASSERT_EQ(s.end_release(aa_other, 1), Result::Ok);
    EXPECT_TRUE(s.unclaimed().empty());
    ASSERT_EQ(s.begin_commit(aa, 2), Result::Ok);
    ASSERT_EQ(s.end_commit(aa, 1), Result::Ok);
    ASSERT_EQ(s.set_extent(a, 20, Extent{"AA", 0, 10}, &aa, &claimed), Result::Ok);
    EXPECT_TRUE(claimed);
    State again;
    ASSERT_EQ(again.use_catalogue(path_), "");
    ASSERT_TRUE(again.file(a, &f));
    EXPECT_EQ(f.held_tags, std::set<std::string>{"AA"});
    EXPECT_EQ(f.more, (std::map<std::string, uint32_t>{{"AA", 1}}));
    EXPECT_EQ(f.extents.size(), 4u);
    EXPECT_TRUE(again.unclaimed().empty());
}


std::string hex(const std::string &bytes) {
    std::string out;
    catalogue_hex(bytes, &out);
    return out;
}

// A catalogue whose record 3 (s1/p) has `size` extents and as many backed
// tags besides AA (backed), BB (held without a reference, one unclaimed
// reference of BB from 127.0.0.1 to claim), CC (owed, owns two more), DD
// (its drop under way, owns one more) and EE (its commit under way); record
// 4 (s1/p too) is being removed and has `size` extents and no tag.
std::string big_record_catalogue(int size) {
    std::string text = "corvane-mi-catalogue 7\nnext 10\nunclaimed " + hex("BB") + " " + hex("127.0.0.1") + " 1\n";
    text += "file 3 " + hex("s1") + " " + hex("p") + "\n";
    text += "tag " + hex("AA") + "\nhold " + hex("BB") + "\nowed " + hex("CC") + "\nmore " + hex("CC") + " 2\n";
    text += "dropping " + hex("DD") + " 3\nmore " + hex("DD") + " 1\nbacking " + hex("EE") + " 1\n";
    std::string extents;
    for (int i = 0; i < size; i++) {
        char tag[16];
        snprintf(tag, sizeof tag, "T%06d", i);
        text += "tag " + hex(tag) + "\n";
        extents += "extent " + std::to_string(uint64_t(i) << 28) + " " + hex(tag) + " 0 268435456\n";
    }
    text += extents;
    text += "file 4 " + hex("s1") + " " + hex("p") + " removing\n" + extents;
    return text;
}

// Each change appends what it changes, not its record: one change of a
// record with thousands of extents and tags grows the log exactly as much
// as the same change of a record with ten, whatever its kind; and a new
// state on the same file reads what the change left.
TEST_F(Catalogue, AChangeWritesWhatItChangesNotItsRecord) {
    const UnclaimedKey bb{"BB", "127.0.0.1"};
    struct Case {
        const char *what;
        std::function<Result(State &)> change;
    };
    const Case cases[] = {
        {"a new hold", [](State &s) { return s.hold_tag(3, "NEW"); }},
        {"an extent", [](State &s) { return s.set_extent(3, uint64_t(1) << 40, Extent{"AA", 0, 4096}); }},
        {"an extent that claims a reference",
         [&](State &s) {
             bool claimed = false;
             const Result r = s.set_extent(3, uint64_t(1) << 40, Extent{"BB", 0, 4096}, &bb, &claimed);
             return r == Result::Ok && !claimed ? Result::Unclaimed : r;
         }},
        {"a commit begins", [](State &s) { return s.mark_backing(3, "BB", 5); }},
        {"a commit ends", [](State &s) { return s.settle_backing(3, "EE", true); }},
        {"a drop begins", [](State &s) { return s.mark_dropping(3, "AA", 3); }},
        {"a drop is owed", [](State &s) { return s.mark_owed(3, "AA"); }},
        {"a drop of one of several references ends", [](State &s) { return s.mark_dropped(3, "DD"); }},
        {"a drop is owed again", [](State &s) { return s.owe_again(3, "CC"); }},
        {"a hold is given back", [](State &s) { return s.drop_tag(3, "BB"); }},
        {"a removal begins",
         [](State &s) {
             uint64_t id = 0;
             return s.begin_removal("s1", "p", &id);
         }},
        {"a removal ends", [](State &s) { return s.finish_removal(4); }},
        {"a name is forgotten",
         [](State &s) {
             s.forget_name("s1", "p");
             return Result::Ok;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t growth[2] = {0, 0};
        int k = 0;
        for (int size : {10, 2000}) {
            SCOPED_TRACE(size);
            std::filesystem::remove(path_ + ".log");
            std::ofstream(path_, std::ios::binary | std::ios::trunc) << big_record_catalogue(size);
            State s;
            ASSERT_EQ(s.use_catalogue(path_), "");
            const uint64_t before = std::filesystem::file_size(path_ + ".log");
            ASSERT_EQ(c.change(s), Result::Ok);
            growth[k++] = std::filesystem::file_size(path_ + ".log") - before;
            State again;
            ASSERT_EQ(again.use_catalogue(path_), "");
            EXPECT_EQ(records(again), records(s));
        }
        EXPECT_GT(growth[0], 0u);
        EXPECT_EQ(growth[1], growth[0]);
    }
}

// A run of every kind of change on records with many extents and tags, a
// snapshot written between them, comes back the same in a new state.
TEST_F(Catalogue, ARunOfEveryKindOfChangeComesBack) {
    State s;
    s.set_catalogue_floor(1);
    ASSERT_EQ(s.use_catalogue(path_), "");
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(s.open("s1", "a", true, false, &a, "alice"), Result::Ok);
    ASSERT_EQ(s.open("s1", "b", true, false, &b), Result::Ok);
    ASSERT_EQ(s.open("s2", "c", true, false, &c), Result::Ok);
    const UnclaimedKey key{"T2", "10.0.0.1"};
    for (int i = 0; i < 60; i++) {
        const std::string tag = "T" + std::to_string(i % 7);
        ASSERT_EQ(s.hold_tag(a, tag), Result::Ok);
        if (i % 7 == 2) {
            ASSERT_EQ(s.begin_commit(key, 4), Result::Ok);
            ASSERT_EQ(s.end_commit(key, 2), Result::Ok);
        }
        ASSERT_EQ(s.set_extent(a, uint64_t(i) << 20, Extent{tag, uint64_t(i), 1 << 20}, tag == key.tag ? &key : nullptr),
                  Result::Ok);
        ASSERT_EQ(s.set_extent(b, uint64_t(i) << 20, Extent{tag, 0, 1 << 20}), Result::Ok);
    }
    ASSERT_EQ(backed(s, b, "B1"), Result::Ok);
    ASSERT_EQ(backed(s, b, "B2"), Result::Ok);
    ASSERT_EQ(s.mark_backing(b, "B2", 2), Result::Ok);
    ASSERT_EQ(s.settle_backing(b, "B2", true), Result::Ok);
    ASSERT_EQ(s.mark_owed(b, "B2"), Result::Ok);
    ASSERT_EQ(s.owe_again(b, "B2"), Result::Ok);
    ASSERT_EQ(s.mark_dropping(b, "B2", 7), Result::Ok);
    ASSERT_EQ(s.hold_tag(b, "B3"), Result::Ok);
    ASSERT_EQ(s.mark_backing(b, "B3", 1), Result::Ok);
    ASSERT_EQ(s.hold_tag(b, "B4"), Result::Ok);
    ASSERT_EQ(s.drop_tag(b, "B4"), Result::Ok);
    ASSERT_EQ(s.mark_dropping(a, "T2", 9), Result::Ok);
    ASSERT_EQ(s.mark_dropped(a, "T2"), Result::Ok);
    ASSERT_EQ(s.begin_release(key, 3), Result::Ok);
    uint64_t id = 0;
    ASSERT_EQ(s.begin_removal("s2", "c", &id), Result::Ok);
    ASSERT_EQ(s.finish_removal(c), Result::Ok);
    ASSERT_EQ(s.begin_removal("s1", "a", &id), Result::Ok);
    ASSERT_EQ(s.mark_dropping(a, "T2", 2), Result::Ok);
    ASSERT_EQ(s.mark_owed(a, "T2"), Result::Ok);
    // A name forgotten and taken again by a new record.
    s.forget_name("s1", "b");
    uint64_t b2 = 0;
    ASSERT_EQ(s.open("s1", "b", true, true, &b2), Result::Ok);
    ASSERT_EQ(s.set_extent(b2, 0, Extent{"N", 0, 1}), Result::Ok);
    State again;
    ASSERT_EQ(again.use_catalogue(path_), "");
    EXPECT_EQ(records(again), records(s));
    File f;
    ASSERT_TRUE(again.file(a, &f));
    EXPECT_TRUE(f.removing);
    EXPECT_EQ(f.extents.size(), 60u);
    EXPECT_EQ(f.owner, "alice");
    EXPECT_FALSE(again.file(b, &f));
    EXPECT_FALSE(again.file(c, &f));
}

}  // namespace
}  // namespace appliance
