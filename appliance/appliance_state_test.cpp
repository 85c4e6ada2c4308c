// The stand-in appliance's state with a catalogue on disk: records made,
// tagged and given extents come back in a new state on the same file (open
// counts do not); a catalogue that cannot be written fails the change and
// leaves the record as it was (a full file system is told as no room); damaged catalogues are refused with a text.
// References no piece has claimed come back too, and a piece claims one
// with its extent in one write.
#include "appliance/appliance_state.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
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
        dir_ = test_tmp::make_dir("appliance_state_");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/mi_catalogue";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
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

TEST_F(Catalogue, AFailedWriteFailsTheChangeAndKeepsTheRecord) {
    // How the catalogue's write fails, and what a backup's change answers:
    // a full file system (the temporary is the full device) is told as no
    // room, any other failure (the temporary cannot be made) as an I/O error.
    struct Case {
        const char *what;
        bool full;
        Result result;
    };
    const Case cases[] = {{"the temporary cannot be made", false, Result::Io},
                          {"the file system is full", true, Result::NoSpace}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        State s;
        ASSERT_EQ(s.use_catalogue(path_), "");
        uint64_t a = 0;
        ASSERT_EQ(s.open("s1", "p", true, false, &a), Result::Ok);
        const std::string temp = path_ + ".tmp";
        // A failed write takes its temporary away: it is put back each time.
        auto fail_next = [&] {
            std::filesystem::remove(temp);
            if (c.full) std::filesystem::create_symlink("/dev/full", temp);
            else std::filesystem::create_directory(temp);
        };
        fail_next();
        EXPECT_EQ(s.set_extent(a, 0, Extent{"AB", 0, 10}), c.result);
        fail_next();
        EXPECT_EQ(s.hold_tag(a, "AB"), c.result);
        fail_next();
        uint64_t b = 0;
        EXPECT_EQ(s.open("s1", "q", true, false, &b), c.result);
        std::filesystem::remove(temp);
        File f;
        ASSERT_TRUE(s.file(a, &f));
        EXPECT_TRUE(f.extents.empty());
        EXPECT_TRUE(f.held_tags.empty());
        EXPECT_FALSE(s.find("s1", "q", &f));
        State again;
        ASSERT_EQ(again.use_catalogue(path_), "");
        EXPECT_TRUE(again.find("s1", "p", &f));
    }
}

TEST_F(Catalogue, DamagedCataloguesAreRefused) {
    const std::string head = "corvane-mi-catalogue 1\nnext 5\n";
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "catalogue is empty"},
        {"something else\n", "line 1: not a catalogue"},
        {"corvane-mi-catalogue 1\n", "no next identifier"},
        {head + "file 0 73 70\n", "line 3: bad file"},
        {head + "file 1 7 70\n", "line 3: bad file"},
        {head + "file 1 73 7g\n", "line 3: bad file"},
        {head + "file 1 73 70\nfile 2 73 70\n", "line 4: file twice"},
        {head + "tag 41\n", "line 3: not understood"},
        {head + "file 1 73 70\nextent 0 41 0 0\n", "line 4: bad extent"},
        {head + "file 1 73 70\nextent 18446744073709551615 41 0 2\n", "line 4: bad extent"},
        {head + "file 1 73 70\nextent 0 41 0 99999999999999999999\n", "line 4: bad extent"},
        {head + "file 1 73 70\nextent 0 41 0 10\nextent 5 41 0 10\n", "line 5: overlapping extents"},
        {head + "file 7 73 70\n", "next identifier is in use"},
        // References beyond the first: only from the fifth version on, of a
        // tag that owns one, once, at least one.
        {head + "file 1 73 70\ntag 41\nmore 41 1\n", "line 5: not understood"},
        {"corvane-mi-catalogue 5\nnext 5\nfile 1 73 70\nhold 41\nmore 41 1\n", "line 5: more of a tag that owns"},
        {"corvane-mi-catalogue 5\nnext 5\nfile 1 73 70\nmore 41 1\ntag 41\n", "line 4: more of a tag that owns"},
        {"corvane-mi-catalogue 5\nnext 5\nfile 1 73 70\ntag 41\nmore 41 0\n", "line 5: bad more tag"},
        {"corvane-mi-catalogue 5\nnext 5\nfile 1 73 70\ntag 41\nmore 41 4294967296\n", "line 5: bad more tag"},
        {"corvane-mi-catalogue 5\nnext 5\nfile 1 73 70\ntag 41\nmore 41 1\nmore 41 2\n", "line 6: tag twice"},
        // Drops owed again: only from the seventh version on, after the
        // tag's "more" line, of an owed or dropping tag of a record not
        // being removed, at least one, at most its more.
        {"corvane-mi-catalogue 6\nnext 5\nfile 1 73 70\nowed 41\nmore 41 1\nagain 41 1\n", "line 6: not understood"},
        {"corvane-mi-catalogue 7\nnext 5\nfile 1 73 70\nowed 41\nagain 41 1\n", "line 5: again of a tag"},
        {"corvane-mi-catalogue 7\nnext 5\nfile 1 73 70\ntag 41\nmore 41 1\nagain 41 1\n", "line 6: again of a tag"},
        {"corvane-mi-catalogue 7\nnext 5\nfile 1 73 70\nowed 41\nmore 41 1\nagain 41 2\n", "line 6: again of a tag"},
        {"corvane-mi-catalogue 7\nnext 5\nfile 1 73 70\nowed 41\nmore 41 1\nagain 41 0\n", "line 6: bad again tag"},
        {"corvane-mi-catalogue 7\nnext 5\nfile 1 73 70 removing\nowed 41\nmore 41 1\nagain 41 1\n",
         "line 6: not understood"},
        {"corvane-mi-catalogue 7\nnext 5\nfile 1 73 70\nowed 41\nmore 41 2\nagain 41 1\nagain 41 1\n",
         "line 7: tag twice"},
    };
    for (const auto &c : cases) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.text;
        State s;
        std::string e = s.use_catalogue(path_);
        EXPECT_NE(e.find(c.error), std::string::npos) << c.text << " -> " << e;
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 2");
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 1");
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 3");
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 1");
    // A removal of the record with a drop under way is the second version.
    ASSERT_EQ(s.mark_dropping(a, "AA", 1), Result::Ok);
    uint64_t id = 0;
    ASSERT_EQ(s.begin_removal("s1", "p", &id), Result::Ok);
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 2");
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 4");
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 7");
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 5");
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 6");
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
    const std::string temp = path_ + ".tmp";
    std::filesystem::create_directory(temp);
    bool claimed = true;
    EXPECT_EQ(s.set_extent(a, 0, Extent{"AA", 0, 10}, &aa, &claimed), Result::Io);
    EXPECT_FALSE(claimed);
    std::filesystem::remove(temp);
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
    EXPECT_EQ(first_line(), "corvane-mi-catalogue 1");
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

TEST_F(Catalogue, DamagedRemovalsAreRefused) {
    const std::string v1 = "corvane-mi-catalogue 1\nnext 5\n", v2 = "corvane-mi-catalogue 2\nnext 5\n",
                      v3 = "corvane-mi-catalogue 3\nnext 5\n", v4 = "corvane-mi-catalogue 4\nnext 5\n",
                      v6 = "corvane-mi-catalogue 6\nnext 5\n";
    struct Case {
        std::string text, error;
    } cases[] = {
        {v1 + "file 1 73 70 removing\n", "line 3: not understood"},
        {v2 + "file 1 73 70 gone\n", "line 3: not understood"},
        {v2 + "file 1 73 70\ndropping 41 1\n", "line 4: not understood"},
        {v2 + "file 1 73 70 removing\ndropping 41\n", "line 4: not understood"},
        {v2 + "file 1 73 70 removing\ndropping 4 1\n", "line 4: bad dropping tag"},
        {v2 + "file 1 73 70 removing\ndropping 41 4294967296\n", "line 4: bad dropping tag"},
        {v2 + "file 1 73 70 removing\ntag 41\ndropping 41 1\n", "line 5: tag twice"},
        {v2 + "file 1 73 70 removing\ndropping 41 1\ntag 41\n", "line 5: tag twice"},
        {v2 + "file 1 73 70 removing\nfile 1 73 70\n", "line 4: file twice"},
        {v2 + "file 1 73 70\nfile 2 73 70\n", "line 4: file twice"},
        {"corvane-mi-catalogue 8\nnext 5\n", "line 1: not a catalogue"},
        // References no piece has claimed are of the sixth version, before
        // the records, with their client's address, a count, and a commit
        // or a drop under way (one of a tag at a time).
        {v4 + "unclaimed 41 31 1\n", "line 3: not understood"},
        {v6 + "file 1 73 70\nunclaimed 41 31 1\n", "line 4: not understood"},
        {v6 + "unclaimed 41 31 0\n", "line 3: bad unclaimed tag"},
        {v6 + "unclaimed 41 31 0 drop 3\n", "line 3: bad unclaimed tag"},
        {v6 + "unclaimed 41 31 1 undo 3\n", "line 3: bad unclaimed tag"},
        {v6 + "unclaimed 41 31 4294967296\n", "line 3: bad unclaimed tag"},
        {v6 + "unclaimed 41 31 1 commit 4294967296\n", "line 3: bad unclaimed tag"},
        {v6 + "unclaimed 4 31 1\n", "line 3: bad unclaimed tag"},
        {v6 + "unclaimed 41 31 1\nunclaimed 41 31 2\n", "line 4: tag twice"},
        {v6 + "unclaimed 41 31 1 commit\n", "line 3: not understood"},
        {v6 + "unclaimed 41 1\n", "line 3: not understood"},
        {v6 + "unclaimed 41 3 1\n", "line 3: bad unclaimed address"},
        {v6 + "unclaimed 41 3G 1\n", "line 3: bad unclaimed address"},
        {v6 + "unclaimed 41 3a 1\n", "line 3: bad unclaimed address"},
        {v6 + "unclaimed 41 31 1 commit 2\nunclaimed 41 32 1 drop 2\n", "line 4: two changes of a tag under way"},
        // Owners, holds without a reference, commits under way and owed
        // drops are of the fourth version; a tag is in one state only.
        {v3 + "file 1 73 70\nhold 41\n", "line 4: not understood"},
        {v3 + "file 1 73 70\nowner 61\n", "line 4: not understood"},
        {v3 + "file 1 73 70\nbacking 41 0\n", "line 4: not understood"},
        {v4 + "file 1 73 70\nowner 61\nowner 62\n", "line 5: not understood"},
        {v4 + "file 1 73 70\nowner 6\n", "line 4: bad owner"},
        {v4 + "file 1 73 70\nhold 41\ntag 41\n", "line 5: tag twice"},
        {v4 + "file 1 73 70\nbacking 41 1\nowed 41\n", "line 5: tag twice"},
        {v4 + "file 1 73 70\nbacking 41\n", "line 4: not understood"},
        {v4 + "file 1 73 70\nbacking 41 4294967296\n", "line 4: bad backing tag"},
        // A drop under way in a record that is not being removed is
        // written as the third version only.
        {v1 + "file 1 73 70\ndropping 41 1\n", "line 4: not understood"},
        {v3 + "file 1 73 70\ntag 41\ndropping 41 1\n", "line 5: tag twice"},
        {v3 + "file 1 73 70\ndropping 41 -1\n", "line 4: bad dropping tag"},
        {v3 + "dropping 41 1\n", "line 3: not understood"},
    };
    for (const auto &c : cases) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.text;
        State s;
        std::string e = s.use_catalogue(path_);
        EXPECT_NE(e.find(c.error), std::string::npos) << c.text << " -> " << e;
    }
}

}  // namespace
}  // namespace appliance
