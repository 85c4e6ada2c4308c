// The MI catalogue's form on disk: the grammar refuses damaged text with
// the line at fault; the log's last change cut short anywhere is dropped
// and the log truncated back, a damaged change that whole ones follow is
// refused; a log of an older generation than its snapshot is folded in
// already, one of a newer refused, a missing one refused (but for a
// creation cut short); a new snapshot keeps what the log held;
// a child killed at every file call of a run of changes (new snapshots
// among them) leaves each change before or after, never a third; a failed
// write or sync of the catalogue's files is logged at Error.
#include "appliance/catalogue.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/appliance_state.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"
#include "common/transforms/sf_crc.h"

namespace appliance {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
}

void spit(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What the snapshot and logs at path hold, as one text; "ERROR ..." when
// they do not read.
std::string held(const std::string &path) {
    const std::string snapshot = slurp(path), log = slurp(path + ".log"), prev = slurp(path + ".log.prev");
    CatalogueRead read;
    std::string bad = catalogue_read(snapshot, &log, &read, &prev);
    if (!bad.empty()) return "ERROR " + bad;
    return catalogue_text(read.next_id, read.files, read.unclaimed);
}

TEST(CatalogueGrammar, DamagedCataloguesAreRefused) {
    const std::string head = "corvane-mi-catalogue 1\nnext 5\n";
    const std::string v1 = head, v2 = "corvane-mi-catalogue 2\nnext 5\n", v3 = "corvane-mi-catalogue 3\nnext 5\n",
                      v4 = "corvane-mi-catalogue 4\nnext 5\n", v6 = "corvane-mi-catalogue 6\nnext 5\n";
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
        // Removals.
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
        // The eighth version names its generation; no later one is known;
        // "gone" lines are a log's only.
        {"corvane-mi-catalogue 8\nnext 5\n", "line 2: no generation"},
        {"corvane-mi-catalogue 8\ngeneration 0\nnext 5\n", "line 2: no generation"},
        {"corvane-mi-catalogue 9\ngeneration 1\nnext 5\n", "line 1: not a catalogue"},
        {"corvane-mi-catalogue 8\ngeneration 1\nnext 5\ngone 1\n", "line 4: not understood"},
        // A record's identifier is of the eighth version, 1 to 64 bytes,
        // once.
        {"corvane-mi-catalogue 7\nnext 5\nfile 1 73 70\nmark 41\n", "line 4: not understood"},
        {"corvane-mi-catalogue 8\ngeneration 1\nnext 5\nmark 41\n", "line 4: not understood"},
        {"corvane-mi-catalogue 8\ngeneration 1\nnext 5\nfile 1 73 70\nmark 4\n", "line 5: bad mark"},
        {"corvane-mi-catalogue 8\ngeneration 1\nnext 5\nfile 1 73 70\nmark " + std::string(130, 'A') + "\n",
         "line 5: bad mark"},
        {"corvane-mi-catalogue 8\ngeneration 1\nnext 5\nfile 1 73 70\nmark 41\nmark 42\n",
         "line 6: not understood"},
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
        uint64_t next = 0;
        std::map<uint64_t, File> files;
        std::map<UnclaimedKey, Unclaimed> unclaimed;
        const std::string e = catalogue_parse(c.text, &next, &files, &unclaimed);
        EXPECT_NE(e.find(c.error), std::string::npos) << c.text << " -> " << e;
    }
}

// An entry of the log as CatalogueFile writes it.
std::string entry(const std::string &body) {
    char head[64];
    snprintf(head, sizeof head, "change %zu %08X\n", body.size(), ml_crc32_update(0, body.data(), body.size()));
    return head + body;
}

// The files on disk are looked at between changes: the folds run on the
// thread that makes them due.
class CatalogueLog : public ::testing::Test {
  protected:
    void SetUp() override {
        CatalogueFile::set_fold_inline_default(true);
        dir_ = test_tmp::make_dir("catalogue_");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/mi_catalogue";
    }
    void TearDown() override {
        CatalogueFile::set_fold_inline_default(false);
        fs::remove_all(dir_);
    }
    std::string dir_, path_;
};

const std::string kSnapshot = "corvane-mi-catalogue 8\ngeneration 3\nnext 5\nfile 1 73 70\ntag 41\n";
// A log of the snapshot's generation, this version's and an earlier
// appliance's.
const std::string kLogHead9 = "corvane-mi-catalogue-log 9\ngeneration 3\n";
const std::string kLogHead = "corvane-mi-catalogue-log 8\ngeneration 3\n";

// A last change cut short at any byte, or with a CRC that does not match,
// is dropped and the log truncated back; the changes before it stand.
TEST_F(CatalogueLog, ALastChangeCutShortIsDroppedAndTruncated) {
    const std::string first = entry("next 6\nfile 5 73 71\nhold 42\n");
    const std::string last = entry("gone 1\n");
    std::vector<std::string> tails;
    for (size_t cut = 0; cut < last.size(); cut++) tails.push_back(last.substr(0, cut));
    std::string bad_crc = last;
    bad_crc[bad_crc.size() - 3] = 'X';
    tails.push_back(bad_crc);
    // Zeros where the file grew but its data never came.
    tails.push_back(std::string(last.size(), '\0'));
    for (const std::string &tail : tails) {
        SCOPED_TRACE(tail);
        spit(path_, kSnapshot);
        spit(path_ + ".log", kLogHead9 + first + tail);
        CatalogueFile file;
        CatalogueRead read;
        ASSERT_EQ(file.open(path_, &read), "");
        EXPECT_EQ(read.next_id, 6u);
        ASSERT_EQ(read.files.size(), 2u);
        EXPECT_EQ(read.files.at(1).held_tags, std::set<std::string>{"A"});
        EXPECT_EQ(slurp(path_ + ".log"), kLogHead9 + first);
        // The next change follows the whole ones.
        ASSERT_EQ(file.append("gone 5\n"), 0);
        EXPECT_EQ(held(path_).find("file 5"), std::string::npos);
    }
}

// A damaged change that whole ones follow is no change cut short: the
// catalogue is refused, and so is a log of a later generation or without
// its snapshot, or a change that does not read; a log of an earlier
// generation is folded in already and is replaced by an empty one.
TEST_F(CatalogueLog, DamagedLogsAreRefusedAndOlderOnesIgnored) {
    const std::string one = entry("file 5 73 71\n"), two = entry("next 9\n");
    std::string damaged = one;
    damaged[damaged.size() - 2] = '0';
    struct Case {
        std::string what, snapshot, log, error;
    } cases[] = {
        {"damaged, whole after", kSnapshot, kLogHead + damaged + two, "entry 1 is damaged and whole ones follow"},
        {"later generation", kSnapshot, "corvane-mi-catalogue-log 8\ngeneration 4\n" + one, "of a later generation"},
        {"no header", kSnapshot, one, "not a catalogue log"},
        {"a change that does not read", kSnapshot, kLogHead + entry("file 5 73 70\n"), "entry 1 line 1: file twice"},
        {"an unknown line", kSnapshot, kLogHead + entry("nonsense\n"), "entry 1 line 1: not understood"},
        {"a next in use", kSnapshot, kLogHead + entry("next 1\n"), "next identifier is in use"},
        {"two changes of a tag", kSnapshot,
         kLogHead + entry("unclaimed 41 31 1 commit 2\n") + entry("unclaimed 41 32 1 drop 2\n"),
         "two changes of tag A under way"},
        {"no snapshot", "", kLogHead, "missing beside its log"},
        // A new catalogue's empty log, but no snapshot waiting beside it: a
        // catalogue whose snapshot is gone, not a creation cut short.
        {"no snapshot beside a new catalogue's log", "", "corvane-mi-catalogue-log 9\ngeneration 1\n",
         "missing beside its log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path_);
        if (!c.snapshot.empty()) spit(path_, c.snapshot);
        spit(path_ + ".log", c.log);
        CatalogueFile file;
        CatalogueRead read;
        const std::string e = file.open(path_, &read);
        EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
    // Folded in: its changes are not read again.
    spit(path_, kSnapshot);
    spit(path_ + ".log", "corvane-mi-catalogue-log 8\ngeneration 2\n" + entry("gone 1\n"));
    CatalogueFile file;
    CatalogueRead read;
    ASSERT_EQ(file.open(path_, &read), "");
    EXPECT_EQ(read.files.size(), 1u);
    EXPECT_EQ(slurp(path_ + ".log"), "corvane-mi-catalogue-log 9\ngeneration 3\n");
}

// A ninth-version log changes records in place: "at ID" and the lines after
// it ("untag", "removing" and a record's own lines) apply to the record the
// catalogue keeps at that point, with a record's checks; each case is the
// entries after one snapshot and what they lead to (the records from "next"
// on) or the error.
TEST(CatalogueGrammar, ChangesInPlaceApplyToTheRecordOrAreRefused) {
    const std::string snapshot =
        "corvane-mi-catalogue 8\ngeneration 3\nnext 9\n"
        "file 7 73 70\nowner 61\ntag AB12\nmore AB12 2\nextent 0 AB12 0 100\n"
        "file 8 73 71\nowed CD\nmore CD 1\nagain CD 1\n";
    const std::string rest8 = "file 8 73 71\nowed CD\nmore CD 1\nagain CD 1\n";
    struct Case {
        std::string what;
        std::vector<std::string> entries;
        std::string want;  // from "next" on, or the error
        std::string head = "corvane-mi-catalogue-log 9\ngeneration 3\n";
    } cases[] = {
        {"a new hold", {"at 7\nhold EE\n"},
         "next 9\nfile 7 73 70\nowner 61\ntag AB12\nhold EE\nmore AB12 2\nextent 0 AB12 0 100\n" + rest8},
        {"an extent with a claim",
         {"unclaimed AB12 7F000001 1\n",
          "unclaimed AB12 7F000001 0\nat 7\nextent 100 AB12 100 50\nuntag AB12\ntag AB12\n"},
         "next 9\nfile 7 73 70\nowner 61\ntag AB12\nextent 0 AB12 0 100\nextent 100 AB12 100 50\n" + rest8},
        {"a drop begins", {"at 7\nuntag AB12\ndropping AB12 3\nmore AB12 2\n"},
         "next 9\nfile 7 73 70\nowner 61\ndropping AB12 3\nmore AB12 2\nextent 0 AB12 0 100\n" + rest8},
        {"a removal clears the drops owed again", {"at 8\nremoving\nuntag CD\nowed CD\nmore CD 1\n"},
         "next 9\nfile 7 73 70\nowner 61\ntag AB12\nmore AB12 2\nextent 0 AB12 0 100\n"
         "file 8 73 71 removing\nowed CD\nmore CD 1\n"},
        {"a removed record's name is free", {"at 7\nremoving\n", "next 10\nfile 9 73 70\n"},
         "next 10\nfile 7 73 70 removing\nowner 61\ntag AB12\nmore AB12 2\nextent 0 AB12 0 100\n" + rest8 +
             "file 9 73 70\n"},
        {"a record made earlier in the log", {"next 10\nfile 9 73 72\n", "at 9\nhold 01\n", "at 7\nuntag AB12\n"},
         "next 10\nfile 7 73 70\nowner 61\nextent 0 AB12 0 100\n" + rest8 + "file 9 73 72\nhold 01\n"},
        {"two records in one entry", {"at 7\nhold 01\nat 8\nhold 02\ngone 7\n"},
         "next 9\nfile 8 73 71\nhold 02\nowed CD\nmore CD 1\nagain CD 1\n"},
        {"a record made with its file's identifier", {"next 10\nfile 9 73 72\nowner 61\nmark 00FF\n"},
         "next 10\nfile 7 73 70\nowner 61\ntag AB12\nmore AB12 2\nextent 0 AB12 0 100\n" + rest8 +
             "file 9 73 72\nowner 61\nmark 00FF\n"},
        {"the eighth version's log", {"file 7 73 70\n"}, "next 9\nfile 7 73 70\n" + rest8,
         "corvane-mi-catalogue-log 8\ngeneration 3\n"},
        // Refused.
        {"no such record", {"at 5\nhold EE\n"}, "entry 1 line 1: no such file"},
        {"a record gone", {"gone 7\n", "at 7\nhold EE\n"}, "entry 2 line 1: no such file"},
        {"a bad identifier", {"at 0\n"}, "entry 1 line 1: bad file"},
        {"untag of a tag it lacks", {"at 7\nuntag EE\n"}, "entry 1 line 2: untag of a tag the file does not have"},
        {"a bad untag", {"at 7\nuntag E\n"}, "entry 1 line 2: bad tag"},
        {"removed twice", {"at 7\nremoving\n", "at 7\nremoving\n"}, "entry 2 line 2: file already being removed"},
        {"a tag in two states", {"at 7\nhold AB12\n"}, "entry 1 line 2: tag twice"},
        {"a second more", {"at 7\nmore AB12 3\n"}, "entry 1 line 2: tag twice"},
        {"more without a state", {"at 7\nuntag AB12\nmore AB12 1\n"}, "entry 1 line 3: more of a tag that owns"},
        {"overlapping extents", {"at 7\nextent 50 AB12 0 100\n"}, "entry 1 line 2: overlapping extents"},
        {"drops owed again in a removal", {"at 8\nremoving\n"}, "entry 1: again in a record being removed"},
        {"a second removal's again, before the next record", {"at 8\nremoving\nat 7\n"},
         "entry 1 line 3: again in a record being removed"},
        {"an owner changed", {"at 7\nowner 62\n"}, "entry 1 line 2: not understood"},
        {"an identifier changed", {"at 7\nmark 62\n"}, "entry 1 line 2: not understood"},
        {"untag without a record", {"untag AB12\n"}, "entry 1 line 1: not understood"},
        {"removing without a record", {"removing\n"}, "entry 1 line 1: not understood"},
        {"untag after a whole record", {"file 7 73 70\nuntag AB12\n"}, "entry 1 line 2: not understood"},
        {"unclaimed after at", {"at 7\nunclaimed AB12 31 1\n"}, "entry 1 line 2: not understood"},
        {"a name taken", {"next 10\nfile 9 73 70\n"}, "entry 1 line 2: file twice"},
        // An earlier appliance's log that the appliance before this one
        // appended changes in place to.
        {"at in the eighth version's log", {"file 7 73 70\n", "at 7\nhold EE\n"},
         "next 9\nfile 7 73 70\nhold EE\n" + rest8, "corvane-mi-catalogue-log 8\ngeneration 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log = c.head;
        for (const std::string &e : c.entries) log += entry(e);
        CatalogueRead read;
        const std::string bad = catalogue_read(snapshot, &log, &read);
        if (c.want.rfind("next ", 0) == 0) {
            ASSERT_EQ(bad, "");
            EXPECT_EQ(read.log_valid, log.size());
            const std::string text = catalogue_text(read.next_id, read.files, read.unclaimed);
            EXPECT_EQ(text.substr(text.find("\nnext ") + 1), c.want);
        } else {
            EXPECT_NE(bad.find(c.want), std::string::npos) << bad;
        }
    }
}

// The open takes a snapshot of generation G with its logs as a rotation,
// a fold, a write cut short or an earlier appliance left them (the table at
// the top of catalogue.h): a previous log of G beside a log of G (the same
// file: a rotation cut short after its link) or of an earlier generation
// (folded already) is removed; a log of G + 1 after a previous log of G is
// replayed after it, and folded (here at the open); a log of G + 1 without
// it, of a later one, a previous log of a later one, or one of G beside
// no log of G or G + 1 (its changes would go unseen) is refused; a new
// snapshot's or a fresh log's temporary file goes; a snapshot without its
// log is refused, but the empty log of a new catalogue beside its snapshot
// waiting (PATH.tmp), or of a conversion beside the older snapshot, is a
// creation cut short that the open makes again. An earlier appliance's
// log (its header the eighth, as that appliance wrote it, or with changes
// in place the appliance before this one appended) is written again under
// this version's header before anything is appended to it. Then the
// catalogue takes changes in place, opens again, folds, and opens again.
TEST_F(CatalogueLog, TheOpenTakesWhatARotationOrFoldLeft) {
    const std::string a = entry("next 6\nfile 5 73 71\n"), b = entry("at 5\nhold 42\n");
    const std::string head4 = "corvane-mi-catalogue-log 9\ngeneration 4\n";
    const std::string head4_8 = "corvane-mi-catalogue-log 8\ngeneration 4\n";
    const std::string with_5 = "next 6\nfile 1 73 70\ntag 41\nfile 5 73 71\n";
    const std::string with_hold = "next 6\nfile 1 73 70\ntag 41\nfile 5 73 71\nhold 42\n";
    std::string damaged = a;
    damaged[damaged.size() - 2] = '0';
    // The earlier appliance's files: an empty catalogue as it made one, and
    // a log just under the floor (4 KiB here) of whole records as it
    // appended them.
    const std::string empty_snapshot = "corvane-mi-catalogue 8\ngeneration 1\nnext 1\n";
    const std::string empty_log = "corvane-mi-catalogue-log 8\ngeneration 1\n";
    constexpr uint64_t kSmallFloor = 4096;
    std::string full_log = kLogHead, with_full = "next 5\nfile 1 73 70\ntag 41\n";
    for (int i = 0; full_log.size() + 64 < kSmallFloor; i++) {
        const std::string record = "file 1 73 70\nowner 61\n" + std::string(i % 2 != 0 ? "tag 41\n" : "hold 41\n");
        full_log += entry(record);
        with_full = "next 5\n" + record;
    }
    // A new catalogue's log; a snapshot of an older form.
    const std::string new_log = "corvane-mi-catalogue-log 9\ngeneration 1\n";
    const std::string older = "corvane-mi-catalogue 7\nnext 5\nfile 1 73 70\nowner 61\nowed 41\nmore 41 2\n";
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    struct Case {
        std::string what, log, prev, want;  // want: from "next" on, or the error
        uint64_t generation = 3;            // of the snapshot after the open
        std::string snapshot = kSnapshot;   // "": none
        uint64_t floor = kMiB;
        bool log_file = true;  // false: no log (an empty file is one)
    } cases[] = {
        // Creations cut short between their two files (PATH.tmp, the new
        // snapshot waiting, is beside the log in every case).
        {"a new catalogue cut short after its log", new_log, "", "next 1\n", 1, ""},
        {"a conversion cut short after its log", new_log, "", "next 5\nfile 1 73 70\nowner 61\nowed 41\nmore 41 2\n",
         1, older},
        {"a previous log of the log's generation", kLogHead9 + a, kLogHead9 + a, with_5},
        {"a previous log of an earlier generation", kLogHead9 + a,
         "corvane-mi-catalogue-log 9\ngeneration 2\n" + entry("gone 1\n"), with_5},
        {"a previous log before a log of the next generation", head4 + b, kLogHead9 + a, with_hold, 4},
        {"an empty log of the next generation", head4, kLogHead9 + a, with_5, 4},
        {"temporary files", kLogHead9 + a, "", with_5},
        // An earlier appliance's logs.
        {"the earlier appliance's empty catalogue", empty_log, "", "next 1\n", 1, empty_snapshot},
        {"the earlier appliance's log", kLogHead + a, "", with_5},
        {"the earlier appliance's log just under the floor", full_log, "", with_full, 3, kSnapshot, kSmallFloor},
        {"the earlier appliance's log with changes in place", kLogHead + a + b, "", with_hold},
        {"the earlier appliance's log with a last change cut short", kLogHead + a + b.substr(0, 9), "", with_5},
        {"a previous log of the log's generation, both the earlier appliance's", kLogHead + a, kLogHead + a, with_5},
        {"the earlier appliance's log with changes in place, set aside", head4, kLogHead + a + b, with_hold, 4},
        {"a log of the earlier appliance's header after a previous log", head4_8 + b, kLogHead + a, with_hold, 4},
        // Refused.
        {"a log of the next generation without its previous log", head4 + b, "", "of a later generation"},
        {"a log of the next generation after an older previous log", head4 + b,
         "corvane-mi-catalogue-log 9\ngeneration 2\n", "of a later generation"},
        {"a log two generations on", "corvane-mi-catalogue-log 9\ngeneration 5\n", kLogHead9, "of a later generation"},
        {"a previous log of a later generation", kLogHead9 + a, head4, "previous log: of a later generation"},
        {"a previous log of the snapshot's generation without its log", "", kLogHead9 + a,
         "previous log: of its catalogue's generation without its log"},
        {"a previous log of the snapshot's generation beside an older log", "corvane-mi-catalogue-log 9\ngeneration 2\n",
         kLogHead9 + a, "previous log: of its catalogue's generation without its log"},
        {"a damaged previous log", head4 + b, kLogHead9 + damaged + entry("next 7\n"),
         "previous log: entry 1 is damaged and whole ones follow"},
        {"a change of the log the previous log lacks", head4 + b, kLogHead9, "entry 1 line 1: no such file"},
        {"no log", "", "", "catalogue log " + path_ + ".log is missing beside its snapshot", 3, kSnapshot, kMiB, false},
        {"no log, a previous log folded already", "", "corvane-mi-catalogue-log 9\ngeneration 2\n",
         "catalogue log " + path_ + ".log is missing beside its snapshot", 3, kSnapshot, kMiB, false},
        {"no snapshot, a log with changes beside PATH.tmp", new_log + a, "", "missing beside its log", 1, ""},
    };
    const std::string change = "next 1000\nfile 999 73 FF\n", in_place = "at 999\nhold 99\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *f : {"", ".log", ".log.prev", ".tmp", ".log.tmp"}) fs::remove(path_ + f);
        if (!c.snapshot.empty()) spit(path_, c.snapshot);
        if (c.log_file) spit(path_ + ".log", c.log);
        if (!c.prev.empty()) spit(path_ + ".log.prev", c.prev);
        spit(path_ + ".tmp", "half a snapshot");
        spit(path_ + ".log.tmp", "half a log");
        CatalogueFile file;
        file.set_fold_inline(true);
        file.set_floor(c.floor);
        CatalogueRead read;
        const std::string e = file.open(path_, &read);
        if (c.want.rfind("next ", 0) != 0) {
            EXPECT_NE(e.find(c.want), std::string::npos) << e;
            continue;
        }
        ASSERT_EQ(e, "");
        const std::string text = catalogue_text(read.next_id, read.files, read.unclaimed);
        EXPECT_EQ(text.substr(text.find('\n') + 1), c.want);
        for (const char *f : {".log.prev", ".tmp", ".log.tmp"}) EXPECT_FALSE(fs::exists(path_ + f)) << f;
        // The log holds this version's header and the whole entries it held.
        const std::string log = slurp(path_ + ".log");
        EXPECT_EQ(log.rfind("corvane-mi-catalogue-log 9\n", 0), 0u) << log;
        CatalogueRead on_disk;
        ASSERT_EQ(catalogue_read(slurp(path_), &log, &on_disk), "");
        EXPECT_EQ(on_disk.generation, c.generation);
        EXPECT_EQ(on_disk.log_valid, log.size());
        EXPECT_EQ(catalogue_text(on_disk.next_id, on_disk.files, on_disk.unclaimed), text);
        // And again, from the files the open left, after a record made and
        // changed in place; then after a fold.
        ASSERT_EQ(file.append(change), 0);
        ASSERT_EQ(file.append(in_place), 0);
        file.close();
        std::string changed = c.want;
        changed.replace(0, changed.find('\n') + 1, "next 1000\n");
        changed += "file 999 73 FF\nhold 99\n";
        CatalogueFile again;
        again.set_fold_inline(true);
        again.set_floor(c.floor);
        ASSERT_EQ(again.open(path_, &read), "");
        std::string now = catalogue_text(read.next_id, read.files, read.unclaimed);
        EXPECT_EQ(now.substr(now.find('\n') + 1), changed);
        const uint64_t generation = again.generation();
        again.set_floor(1);
        for (int i = 0; again.generation() == generation && i < 1000; i++) {
            ASSERT_EQ(again.append("at 999\nuntag 99\n"), 0);
            ASSERT_EQ(again.append(in_place), 0);
        }
        ASSERT_FALSE(again.has_previous());
        again.close();
        CatalogueFile folded;
        ASSERT_EQ(folded.open(path_, &read), "");
        now = catalogue_text(read.next_id, read.files, read.unclaimed);
        EXPECT_EQ(now.substr(now.find('\n') + 1), changed);
        ASSERT_EQ(catalogue_read(slurp(path_), nullptr, &on_disk), "");
        EXPECT_GT(on_disk.generation, c.generation);
    }
}

// Changes past the floor write a new snapshot of what the log held, then
// an empty log of the next generation; the same records read back.
TEST_F(CatalogueLog, ANewSnapshotKeepsWhatTheLogHeld) {
    std::string want;
    {
        State s;
        s.set_catalogue_floor(512);
        ASSERT_EQ(s.use_catalogue(path_), "");
        for (int i = 0; i < 40; i++) {
            uint64_t id = 0;
            ASSERT_EQ(s.open("s1", "p" + std::to_string(i), true, false, &id), Result::Ok);
            ASSERT_EQ(s.hold_tag(id, "AA"), Result::Ok);
            ASSERT_EQ(s.set_extent(id, 0, Extent{"AA", 0, 10}), Result::Ok);
            if (i % 3 == 0) s.forget_name("s1", "p" + std::to_string(i));
        }
        want = held(path_);
        EXPECT_LE(fs::file_size(path_ + ".log"), fs::file_size(path_) + 1024);
    }
    EXPECT_EQ(slurp(path_).find("corvane-mi-catalogue 8\ngeneration "), 0u);
    EXPECT_EQ(slurp(path_).find("generation 1\n"), std::string::npos);
    State s;
    ASSERT_EQ(s.use_catalogue(path_), "");
    EXPECT_EQ(s.names().size(), 26u);
    EXPECT_EQ(held(path_), want);
}

// Kill point: the Nth catalogue file call of a forked child kills it.
int g_kill_at = 0;
std::atomic<int> g_calls{0};
void kill_point(const char *, const char *) {
    if (g_kill_at != 0 && ++g_calls == g_kill_at) raise(SIGKILL);
}

// The run of changes the kill test makes: records made, held, given
// extents, forgotten, removed and finished, unclaimed references counted
// and claimed; new snapshots among them (a small floor). answered(k) after
// the kth change is answered.
void changes(State &s, const std::function<void(int)> &answered) {
    int done = 0;
    auto ok = [&](Result r) {
        if (r != Result::Ok) _exit(3);
        answered(++done);
    };
    const UnclaimedKey key{"BB", "127.0.0.1"};
    for (int i = 0; i < 4; i++) {
        const std::string name = "p" + std::to_string(i);
        uint64_t id = 0;
        ok(s.open("s1", name, true, false, &id));
        ok(s.hold_tag(id, "AA"));
        ok(s.hold_tag(id, "BB"));
        ok(s.begin_commit(key, uint32_t(i)));
        ok(s.end_commit(key, 1));
        bool claimed = false;
        ok(s.set_extent(id, 0, Extent{"BB", 0, 10}, &key, &claimed));
        ok(s.mark_backing(id, "AA", 1));
        ok(s.settle_backing(id, "AA", true));
        if (i % 2 == 1) {
            ok(s.begin_removal("s1", name, &id));
            ok(s.mark_dropping(id, "AA", 1));
            ok(s.mark_dropped(id, "AA"));
            ok(s.mark_dropped(id, "BB"));
            ok(s.finish_removal(id));
        } else if (i == 2) {
            s.forget_name("s1", name);
            answered(++done);
        }
    }
}

constexpr uint64_t kFloor = 600;

// A child making the run above is killed at each catalogue file call in
// turn (the log's writes and syncs, the truncation of a cut change, the
// rotations' links, fresh logs and renames, the folds' writes, syncs,
// renames and removals; the fold inline, then on the worker): reopened,
// the catalogue holds what it held after the changes answered, or after
// one more (the one cut short), never a third state.
TEST_F(CatalogueLog, AKillAtEveryFileCallLeavesEachChangeBeforeOrAfter) {
    // A process's kill does not wait for the disk: in memory when there is
    // such a file system, the syncs cost nothing.
    if (fs::is_directory("/dev/shm")) {
        fs::remove_all(dir_);
        char t[] = "/dev/shm/catalogue_kill_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        path_ = dir_ + "/mi_catalogue";
    }
    // What the catalogue holds after each change, from a run without kill.
    std::vector<std::string> after;
    {
        State s;
        s.set_catalogue_floor(kFloor);
        ASSERT_EQ(s.use_catalogue(path_), "");
        after.push_back(held(path_));
        changes(s, [&](int) { after.push_back(held(path_)); });
    }
    const std::string gen = slurp(path_).substr(0, slurp(path_).find("next"));
    EXPECT_EQ(gen.find("generation 1\n"), std::string::npos) << "no new snapshot was written";
    // The child folds on the thread that rotates, then on its worker
    // (whose calls come between the others' in any order).
    for (bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "the fold on the worker" : "the fold inline");
        bool finished = false;
        int kills = 0;
        for (int n = 1; !finished && n < 1000; n++) {
            SCOPED_TRACE("point " + std::to_string(n));
            for (const char *f : {"", ".log", ".log.prev", ".tmp", ".log.tmp"}) fs::remove(path_ + f);
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(fds[0]);
                g_kill_at = n;
                CatalogueFile::set_fold_inline_default(!worker);
                State s;
                s.set_catalogue_floor(kFloor);
                s.set_file_hook(kill_point);
                if (!s.use_catalogue(path_).empty()) _exit(2);
                changes(s, [&](int k) {
                    if (write(fds[1], &k, sizeof k) != sizeof k) _exit(4);
                });
                _exit(0);
            }
            close(fds[1]);
            int k = 0, got = 0;
            while (read(fds[0], &got, sizeof got) == sizeof got) k = got;
            close(fds[0]);
            bool killed = false;
            ASSERT_TRUE(test_wait::child_finished_or_killed(child, &killed));
            if (killed)
                kills++;
            else
                finished = true;
            State s;
            ASSERT_EQ(s.use_catalogue(path_), "");
            const std::string now = held(path_);
            ASSERT_LT(size_t(k), after.size());
            const bool before_or_after =
                now == after[size_t(k)] || (size_t(k) + 1 < after.size() && now == after[size_t(k) + 1]);
            EXPECT_TRUE(before_or_after) << "answered " << k << ":\n" << now;
            // And it takes changes again.
            uint64_t id = 0;
            EXPECT_EQ(s.open("s2", "q", true, false, &id), Result::Ok);
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(kills, 50);
    }
}

// A file system in memory for the catalogue's file calls that keeps apart
// what a power cut keeps: a file's data as of its last sync, and the names
// as of the folder's last sync, and of the name changes (made, renamed,
// linked, removed) since then any subset, in their order (a file system
// may write them in any order before the folder's sync). Every call is
// counted; the cut (at call cut_at) keeps the images a cut may leave and
// fails that call and every later one, as a dead disk; a kill (at call
// kill_at) fails that call and every later one until revive, keeping
// everything as it was (a process killed, the machine running on); a
// fault (at call fail_at, and the fail_count - 1 after it) fails those
// calls with fail_errno.
class MemFs : public CatalogueFs {
  public:
    struct Inode {
        std::string data, durable;
    };
    using Names = std::map<std::string, std::shared_ptr<Inode>>;

    // A file system holding what image holds, all of it durable.
    explicit MemFs(const Names &image = {}) {
        std::map<Inode *, std::shared_ptr<Inode>> copies;  // links stay links
        for (const auto &[name, inode] : image) {
            auto &copy = copies[inode.get()];
            if (!copy) copy = std::make_shared<Inode>(Inode{inode->durable, inode->durable});
            names_[name] = copy;
        }
        durable_names_ = names_;
    }
    // What a cut now would leave with none of the name changes since the
    // folder's sync.
    Names durable_image() const {
        std::lock_guard<std::mutex> g(mu_);
        return durable_names_;
    }
    Names image() const {
        std::lock_guard<std::mutex> g(mu_);
        return names_;
    }
    // Every image a cut now would leave.
    std::vector<Names> cut_images_now() const {
        std::lock_guard<std::mutex> g(mu_);
        return images();
    }
    // Every image the cut may have left.
    std::vector<Names> cut_images() const {
        std::lock_guard<std::mutex> g(mu_);
        return cut_;
    }
    int calls() const {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    // The calls of other threads than the calling one (the fold's worker)
    // wait until release, and are not counted.
    void hold_others() {
        std::lock_guard<std::mutex> g(mu_);
        held_for_ = std::this_thread::get_id();
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> g(mu_);
        held_ = false;
        turn_.notify_all();
    }
    int cut_at = 0, kill_at = 0, fail_at = 0, fail_count = 1, fail_errno = EIO;
    // The disk catches up, as after a clean stop: every file's data and
    // every name change durable.
    void settle() {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &[name, inode] : names_) inode->durable = inode->data;
        durable_names_ = names_;
        pending_.clear();
    }
    // A process started again after the kill: its calls go on from what the
    // killed one left.
    void revive() {
        std::lock_guard<std::mutex> g(mu_);
        dead_ = false;
        kill_at = 0;
    }
    // Calls waiting for release.
    int waiting() const {
        std::lock_guard<std::mutex> g(mu_);
        return waiting_;
    }
    // The held thread's next close of a file releases the others.
    bool release_on_close = false;
    // Which calls a fault may fail (nullptr: any).
    bool (*faults_of)(const char *op) = nullptr;
    // A sync a fault fails leaves the file's data durable all the same (a
    // disk that wrote it and then reported an error).
    bool failed_sync_lands = false;

    int open(const std::string &path, Mode mode, int *fd) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "open"); e != 0) return e;
        auto it = names_.find(path);
        if (it == names_.end()) {
            if (mode != Mode::create) return ENOENT;
            it = names_.emplace(path, std::make_shared<Inode>()).first;
            pending_.push_back({"", path, it->second});
        } else if (mode == Mode::create) {
            it->second->data.clear();
        }
        *fd = next_fd_++;
        fds_[*fd] = it->second;
        return 0;
    }
    void close(int fd) override {
        std::unique_lock<std::mutex> g(mu_);
        if (release_on_close && std::this_thread::get_id() == held_for_) {
            held_ = false;
            turn_.notify_all();
        }
        wait_turn(g);
        fds_.erase(fd);
    }
    int read(int fd, uint64_t at, char *buf, size_t size, size_t *got) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "read"); e != 0) return e;
        const std::string &d = fds_.at(fd)->data;
        *got = at >= d.size() ? 0 : std::min(size, size_t(d.size() - at));
        memcpy(buf, d.data() + std::min<uint64_t>(at, d.size()), *got);
        return 0;
    }
    int write(int fd, const std::string &, uint64_t at, const char *data, size_t size) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "write"); e != 0) return e;
        std::string &d = fds_.at(fd)->data;
        if (d.size() < at + size) d.resize(at + size);
        d.replace(at, size, data, size);
        return 0;
    }
    int sync(int fd, const std::string &, bool) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "sync"); e != 0) {
            // A failed sync whose data reached the disk all the same.
            if (failed_sync_lands && !dead_) fds_.at(fd)->durable = fds_.at(fd)->data;
            return e;
        }
        Inode &i = *fds_.at(fd);
        i.durable = i.data;
        return 0;
    }
    int truncate(int fd, const std::string &, uint64_t size) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "truncate"); e != 0) return e;
        fds_.at(fd)->data.resize(size);
        return 0;
    }
    int size(int fd, uint64_t *size) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "size"); e != 0) return e;
        *size = fds_.at(fd)->data.size();
        return 0;
    }
    int rename(const std::string &from, const std::string &to) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "rename"); e != 0) return e;
        auto it = names_.find(from);
        if (it == names_.end()) return ENOENT;
        auto inode = it->second;
        names_.erase(it);
        names_[to] = inode;
        pending_.push_back({from, to, inode});
        return 0;
    }
    int link(const std::string &from, const std::string &to) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "link"); e != 0) return e;
        auto it = names_.find(from);
        if (it == names_.end()) return ENOENT;
        if (names_.count(to) != 0) return EEXIST;
        names_[to] = it->second;
        pending_.push_back({"", to, it->second});
        return 0;
    }
    int unlink(const std::string &path) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "unlink"); e != 0) return e;
        if (names_.erase(path) == 0) return ENOENT;
        pending_.push_back({path, "", nullptr});
        return 0;
    }
    int sync_dir(const std::string &) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "sync_dir"); e != 0) return e;
        durable_names_ = names_;
        pending_.clear();
        return 0;
    }
    int exists(const std::string &path) override {
        std::unique_lock<std::mutex> g(mu_);
        if (int e = call(g, "exists"); e != 0) return e;
        return names_.count(path) != 0 ? 0 : ENOENT;
    }

  private:
    // Each subset of the name changes since the folder's sync, applied in
    // their order to the names it made durable.
    std::vector<Names> images() const {
        std::vector<Names> out;
        const size_t n = std::min<size_t>(pending_.size(), 8);
        for (uint32_t subset = 0; subset < (1u << n); subset++) {
            Names image = durable_names_;
            for (size_t i = 0; i < n; i++) {
                if ((subset >> i & 1) == 0) continue;
                const Change &c = pending_[i];
                if (!c.from.empty()) image.erase(c.from);
                if (!c.to.empty()) image[c.to] = c.inode;
            }
            out.push_back(std::move(image));
        }
        return out;
    }
    // Calls from other threads than the one held_for wait for release,
    // uncounted.
    bool wait_turn(std::unique_lock<std::mutex> &g) {
        if (held_for_ == std::thread::id() || std::this_thread::get_id() == held_for_) return true;
        waiting_++;
        turn_.wait(g, [&] { return !held_; });
        waiting_--;
        return false;
    }
    int call(std::unique_lock<std::mutex> &g, const char *op) {
        if (!wait_turn(g)) return dead_ ? EIO : 0;
        if (dead_) return EIO;
        ++calls_;
        if (calls_ == cut_at) {
            cut_ = images();
            dead_ = true;
            return EIO;
        }
        if (calls_ == kill_at) {
            dead_ = true;
            return EIO;
        }
        if (calls_ >= fail_at && calls_ < fail_at + fail_count && (faults_of == nullptr || faults_of(op)))
            return fail_errno;
        return 0;
    }

    // A name change: from goes (if any), to comes (if any) with inode.
    struct Change {
        std::string from, to;
        std::shared_ptr<Inode> inode;
    };
    mutable std::mutex mu_;
    std::condition_variable turn_;
    std::thread::id held_for_;
    bool held_ = false;
    int waiting_ = 0;
    Names names_, durable_names_;
    std::vector<Change> pending_;
    std::vector<Names> cut_;
    std::map<int, std::shared_ptr<Inode>> fds_;
    int next_fd_ = 3, calls_ = 0;
    bool dead_ = false;
};

// A run of changes in the log's ninth grammar: records made, held, claimed,
// given extents, removed and gone, unclaimed references counted; the
// records from identifier first on.
std::vector<std::string> run_of_changes(int first = 1) {
    std::vector<std::string> out;
    auto hex = [](const std::string &s) {
        std::string h;
        for (unsigned char c : s) {
            static const char d[] = "0123456789ABCDEF";
            h += d[c >> 4];
            h += d[c & 15];
        }
        return h;
    };
    for (int i = first; i < first + 12; i++) {
        const std::string id = std::to_string(i), tag = hex("t" + id);
        out.push_back("next " + std::to_string(i + 1) + "\nfile " + id + " 73 " + hex("p" + id) + "\nowner 61\n");
        out.push_back("at " + id + "\nhold " + tag + "\n");
        out.push_back("unclaimed " + tag + " 7F000001 1\n");
        out.push_back("unclaimed " + tag + " 7F000001 0\nat " + id + "\nextent 0 " + tag + " 0 4096\nuntag " + tag +
                      "\ntag " + tag + "\n");
        if (i % 3 == 0) {
            out.push_back("at " + id + "\nremoving\nuntag " + tag + "\ndropping " + tag + " 1\n");
            out.push_back("at " + id + "\nuntag " + tag + "\n");
            out.push_back("gone " + id + "\n");
        } else {
            out.push_back("at " + id + "\nextent 4096 " + tag + " 4096 4096\n");
        }
    }
    return out;
}

// What the catalogue holds after the first k changes of the run, for each k,
// from an empty one or the records of start.
std::vector<std::string> states_of(const std::vector<std::string> &changes, const CatalogueRead *start = nullptr) {
    std::vector<std::string> out;
    std::string snapshot = "corvane-mi-catalogue 8\ngeneration 1\nnext 1\n";
    if (start != nullptr) {
        const std::string text = catalogue_text(start->next_id, start->files, start->unclaimed);
        snapshot = "corvane-mi-catalogue 8\ngeneration 1\n" + text.substr(text.find('\n') + 1);
    }
    std::string log = "corvane-mi-catalogue-log 9\ngeneration 1\n";
    for (size_t k = 0;; k++) {
        CatalogueRead read;
        EXPECT_EQ(catalogue_read(snapshot, &log, &read), "");
        out.push_back(catalogue_text(read.next_id, read.files, read.unclaimed));
        if (k == changes.size()) return out;
        log += entry(changes[k]);
    }
}

// Opens the catalogue in fs: its text, or "ERROR ...".
std::string reopened(MemFs &fs, CatalogueFile *file = nullptr) {
    CatalogueFile own;
    if (file == nullptr) file = &own;
    file->set_fs(&fs);
    file->set_fold_inline(true);
    CatalogueRead read;
    const std::string bad = file->open("/cat/mi_catalogue", &read);
    if (!bad.empty()) return "ERROR " + bad;
    return catalogue_text(read.next_id, read.files, read.unclaimed);
}

constexpr uint64_t kMemFloor = 128;

// Makes the run on fs from an empty catalogue; the number of changes
// answered 0 (each one is given again once it failed, at most tries
// times), and each change's first answer in *answers.
int make_run(MemFs &fs, const std::vector<std::string> &changes, bool inline_fold, int tries = 1,
             std::vector<int> *answers = nullptr, const std::function<void(int)> &answered = nullptr) {
    CatalogueFile file;
    file.set_fs(&fs);
    file.set_floor(kMemFloor);
    file.set_fold_inline(inline_fold);
    CatalogueRead read;
    if (!file.open("/cat/mi_catalogue", &read).empty()) return 0;
    int ok = 0;
    for (const std::string &c : changes) {
        int e = EIO;
        for (int t = 0; t < tries && e != 0; t++) {
            e = file.append(c);
            if (answers != nullptr && t == 0) answers->push_back(e);
        }
        if (e != 0) break;
        ok++;
        if (answered) answered(ok);
    }
    fs.release();
    if (!inline_fold) EXPECT_TRUE(file.wait_folded(test_wait::kWatchdog));
    return ok;
}

// Opens the catalogue in fs, which a cut or a kill left after k changes
// of the run were answered: it holds what it held after them, or after one
// more; then `more` changes are answered ("next 1000" on) and the file
// closed, and every image a power cut would now leave opens holding them.
void reopen_change_cut(MemFs &fs, const std::vector<std::string> &states, int k, int more) {
    CatalogueFile file;
    const std::string now = reopened(fs, &file);
    const bool before_or_after =
        now == states[size_t(k)] || (size_t(k) + 1 < states.size() && now == states[size_t(k) + 1]);
    ASSERT_TRUE(before_or_after) << "answered " << k << ":\n" << now;
    for (int i = 0; i < more; i++) ASSERT_EQ(file.append("next " + std::to_string(1000 + i) + "\n"), 0);
    file.close();
    const size_t next = now.find("\nnext ");
    const std::string want =
        now.substr(0, next) + "\nnext " + std::to_string(999 + more) + now.substr(now.find('\n', next + 1));
    const std::vector<MemFs::Names> images = fs.cut_images_now();
    for (size_t i = 0; i < images.size(); i++) {
        MemFs second(images[i]);
        ASSERT_EQ(reopened(second), want) << "second cut, image " << i;
    }
}

// Where a run starts: nothing (a new catalogue), or what an earlier
// appliance left, byte for byte: an older snapshot form (converted at the
// open), and the previous appliance's snapshot beside its log 8 of whole
// records and of the "at" entries the appliance before this one appended
// (the log written again under this version's header at the open).
struct Start {
    const char *what;
    std::string snapshot, log;  // "": none
    int first = 1;              // the run's first identifier
};

std::vector<Start> starts() {
    return {
        {"a new catalogue", "", ""},
        {"an older snapshot", "corvane-mi-catalogue 7\nnext 4\nfile 3 7331 70\nowed 41\nmore 41 2\nagain 41 1\n", "",
         4},
        {"the previous appliance's log 8", "corvane-mi-catalogue 8\ngeneration 1\nnext 1\n",
         "corvane-mi-catalogue-log 8\ngeneration 1\n" +
             entry("next 3\nfile 1 7331 6F6C6430\nowner 616C696365\nfile 2 7331 6F6C6431\nowner 616C696365\n") +
             entry("file 1 7331 6F6C6430\nowner 616C696365\n") + entry("at 2\nhold 42\n"),
         3},
    };
}

MemFs::Names image_of(const Start &start) {
    MemFs::Names image;
    auto put = [&](const std::string &name, const std::string &text) {
        auto inode = std::make_shared<MemFs::Inode>();
        inode->data = inode->durable = text;
        image[name] = inode;
    };
    if (!start.snapshot.empty()) put("/cat/mi_catalogue", start.snapshot);
    if (!start.log.empty()) put("/cat/mi_catalogue.log", start.log);
    return image;
}

// A power cut at every file call of a run with rotations and folds (on the
// calling thread, then on the worker): the catalogue opens again on what
// was durable, holding what it held after the changes answered, or after
// one more; and what that open wrote is durable in turn (a further change
// and a second cut keep it). Then a kill at every file call instead, an
// open in the same boot of everything the killed process left, two
// changes and a cut: what the killed process renamed or removed without
// its folder's sync is made durable by the open before it builds on it.
// Each run starts from nothing (its first calls make the catalogue), and
// the cut from each earlier appliance's files (its first calls convert
// them, or write the earlier log again).
TEST(CataloguePower, ACutAtEveryFileCallKeepsEveryAnsweredChange) {
    for (const Start &start : starts()) {
        SCOPED_TRACE(start.what);
        // From an earlier appliance's files, what the open wrote is folded
        // away within the run's first changes: only they are swept.
        std::vector<std::string> changes = run_of_changes(start.first);
        const bool earlier = !start.snapshot.empty();
        if (earlier) changes.resize(14);
        CatalogueRead first;
        if (earlier) ASSERT_EQ(catalogue_read(start.snapshot, &start.log, &first), "");
        const std::vector<std::string> states = states_of(changes, earlier ? &first : nullptr);
        for (bool kill : {false, true}) {
            for (bool inline_fold : {true, false}) {
                if (earlier && (kill || !inline_fold)) continue;
                SCOPED_TRACE(std::string(kill ? "a kill, an open, then a cut" : "a cut") +
                             (inline_fold ? ", the fold inline" : ", the fold on the worker"));
                int calls = 0;
                {
                    MemFs fs(image_of(start));
                    ASSERT_EQ(make_run(fs, changes, inline_fold), int(changes.size()));
                    calls = fs.calls();
                    // Several rotations and folds.
                    MemFs again(fs.durable_image());
                    EXPECT_EQ(reopened(again), states.back());
                    CatalogueRead read;
                    ASSERT_EQ(catalogue_read(fs.durable_image().at("/cat/mi_catalogue")->durable, nullptr, &read),
                              "");
                    EXPECT_GE(read.generation, inline_fold && !earlier ? 5u : 2u);
                }
                // On the worker the calls' order varies: every point up to
                // the most a run made, and past it.
                int hit = 0;
                for (int n = 1; n <= calls + 20; n++) {
                    SCOPED_TRACE("at call " + std::to_string(n));
                    MemFs fs(image_of(start));
                    (kill ? fs.kill_at : fs.cut_at) = n;
                    const int k = make_run(fs, changes, inline_fold);
                    if (fs.calls() < n) continue;
                    hit++;
                    if (kill) {
                        fs.revive();
                        ASSERT_NO_FATAL_FAILURE(reopen_change_cut(fs, states, k, 2));
                        continue;
                    }
                    const std::vector<MemFs::Names> images = fs.cut_images();
                    for (size_t i = 0; i < images.size(); i++) {
                        SCOPED_TRACE("image " + std::to_string(i));
                        MemFs after(images[i]);
                        ASSERT_NO_FATAL_FAILURE(reopen_change_cut(after, states, k, 1));
                    }
                }
                EXPECT_GT(hit, earlier ? 20 : 50);
            }
        }
    }
}

// A change whose sync fails, and whose truncation then fails too, is
// truncated off the log at the close: the next open does not replay it,
// once the disk has everything written, nor after a cut; also where the
// failed sync put the change on disk all the same (only the close's
// truncation, synced, keeps it from the next open).
TEST(CataloguePower, AChangeWhoseSyncAndTruncationFailIsAbsentAfterAClose) {
    const std::vector<std::string> changes = run_of_changes();
    const std::vector<std::string> states = states_of(changes);
    for (bool lands : {false, true}) {
        SCOPED_TRACE(lands ? "the failed sync's data on disk" : "the failed sync's data lost");
        MemFs fs;
        fs.failed_sync_lands = lands;
        {
            CatalogueFile file;
            file.set_fs(&fs);
            CatalogueRead read;
            ASSERT_EQ(file.open("/cat/mi_catalogue", &read), "");
            ASSERT_EQ(file.append(changes[0]), 0);
            // The append's write goes; its sync and the truncation after it fail.
            fs.fail_at = fs.calls() + 2;
            fs.fail_count = 2;
            ASSERT_EQ(file.append(changes[1]), EIO);
            EXPECT_TRUE(file.broken());
        }
        // (An image shares its files with fs: each is opened before the
        // disk catches up.)
        for (const MemFs::Names &image : fs.cut_images_now()) {
            MemFs after(image);
            EXPECT_EQ(reopened(after), states[1]) << "a cut";
        }
        fs.settle();
        MemFs all(fs.durable_image());
        EXPECT_EQ(reopened(all), states[1]) << "everything written";
    }
}

// A fault at every file call of a run with rotations and folds, with EIO,
// then ENOSPC on the writes: a change that failed is absent (the log
// truncated back), and is made when given again; a call that failed after
// the change was on disk (a rotation's, a fold's) fails no change, or the
// next change's answer until what it left is mended. At the run's end, the
// catalogue opened again (on everything written, and on what a cut would
// keep) holds exactly every change, once.
TEST(CataloguePower, AFaultAtEveryFileCallLosesNoAnsweredChange) {
    const std::vector<std::string> changes = run_of_changes();
    const std::vector<std::string> states = states_of(changes);
    struct Case {
        const char *what;
        int error;
        bool (*faults_of)(const char *op);
        // The fold held back until the run's end (its calls not counted),
        // so that nothing it syncs makes good what a fault left.
        bool held = false;
    } cases[] = {
        {"EIO", EIO, nullptr},
        {"ENOSPC on writes", ENOSPC, [](const char *op) { return strcmp(op, "write") == 0; }},
        {"EIO, the fold held back", EIO, nullptr, true},
    };
    int failed_changes = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        {
            MemFs fs;
            if (c.held) fs.hold_others();
            ASSERT_EQ(make_run(fs, changes, !c.held), int(changes.size()));
            calls = fs.calls();
        }
        for (int n = 1; n <= calls; n++) {
            SCOPED_TRACE("fault at call " + std::to_string(n));
            MemFs fs;
            if (c.held) fs.hold_others();
            fs.fail_at = n;
            fs.fail_errno = c.error;
            fs.faults_of = c.faults_of;
            // The changes answered after the fault are on disk whatever
            // the fault left: a cut then keeps them.
            int checked = 0;
            auto answered = [&](int k) {
                if (fs.calls() < n || checked++ >= 2) return;
                for (const MemFs::Names &image : fs.cut_images_now()) {
                    MemFs after(image);
                    EXPECT_EQ(reopened(after), states[size_t(k)]) << "answered " << k;
                }
            };
            std::vector<int> answers;
            const int ok = make_run(fs, changes, !c.held, 2, &answers, answered);
            if (ok == 0 && answers.empty()) continue;  // the open failed: nothing answered
            ASSERT_EQ(ok, int(changes.size()));
            for (int a : answers) {
                if (a == 0) continue;
                EXPECT_EQ(a, c.error);
                failed_changes++;
            }
            MemFs all(fs.image()), durable(fs.durable_image());
            EXPECT_EQ(reopened(all), states.back());
            EXPECT_EQ(reopened(durable), states.back());
        }
    }
    EXPECT_GT(failed_changes, 0);
}

// A file system whose first write or sync (op) of one file (path) from arm
// on fails with error.
class FailsOneCall : public MemFs {
  public:
    FailsOneCall(const char *op, const std::string &path, int error) : op_(op), path_(path), error_(error) {}
    void arm() { armed_ = true; }
    int write(int fd, const std::string &path, uint64_t at, const char *data, size_t size) override {
        if (int e = fail("write", path); e != 0) return e;
        return MemFs::write(fd, path, at, data, size);
    }
    int sync(int fd, const std::string &path, bool data_only) override {
        if (int e = fail("sync", path); e != 0) return e;
        return MemFs::sync(fd, path, data_only);
    }
    int sync_dir(const std::string &dir) override {
        if (int e = fail("sync_dir", dir); e != 0) return e;
        return MemFs::sync_dir(dir);
    }
    bool failed() const { return failed_; }

  private:
    int fail(const char *op, const std::string &path) {
        if (!armed_ || failed_ || op_ != op || path != path_) return 0;
        failed_ = true;
        return error_;
    }
    const std::string op_, path_;
    const int error_;
    bool armed_ = false, failed_ = false;
};

// A failed write or sync of the catalogue's files (its log, a new
// snapshot, their folder) is logged at Error naming the call, the file (the
// folder) and the error; a
// change whose write or sync failed, given again, is in the catalogue once
// (after a close and an open, on what was written and on what a cut keeps).
TEST(CatalogueErrors, AFailedWriteOrSyncIsLoggedAtErrorNamingTheFileAndTheError) {
    const std::vector<std::string> changes = run_of_changes();
    const std::vector<std::string> states = states_of(changes);
    struct Case {
        const char *what;
        const char *op;
        const char *path;
        int error;
        const char *line;  // what the log says
        int failed;        // changes answered as failed
    } cases[] = {
        {"the log's sync", "sync", "/cat/mi_catalogue.log", EIO,
         "corvane_appliance: Error: MI catalogue: fdatasync of \"/cat/mi_catalogue.log\" failed: Input/output error.",
         1},
        {"the log's write", "write", "/cat/mi_catalogue.log", ENOSPC,
         "corvane_appliance: Error: MI catalogue: write of \"/cat/mi_catalogue.log\" failed: No space left on "
         "device.",
         1},
        {"a new snapshot's sync", "sync", "/cat/mi_catalogue.tmp", EIO,
         "sync of \"/cat/mi_catalogue.tmp\" failed: Input/output error.", 0},
        // The first folder sync of the run is the log's rotation's: the
        // rotation is given up for now, no change fails.
        {"the folder's sync", "sync_dir", "/cat", EIO,
         "corvane_appliance: Error: MI catalogue: fsync of the folder \"/cat\" failed: Input/output error.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FailsOneCall fs(c.op, c.path, c.error);
        int failed = 0;
        std::string said;
        {
            CatalogueFile file;
            file.set_fs(&fs);
            file.set_floor(kMemFloor);
            file.set_fold_inline(true);
            CatalogueRead read;
            ASSERT_EQ(file.open("/cat/mi_catalogue", &read), "");
            fs.arm();
            testing::internal::CaptureStderr();
            for (const std::string &change : changes) {
                int e = file.append(change);
                if (e != 0) {
                    EXPECT_EQ(e, c.error);
                    failed++;
                    e = file.append(change);
                }
                EXPECT_EQ(e, 0);
            }
            said = testing::internal::GetCapturedStderr();
        }
        EXPECT_TRUE(fs.failed());
        EXPECT_EQ(failed, c.failed);
        EXPECT_NE(said.find(c.line), std::string::npos) << said;
        const std::string named = std::string("\"") + c.path + "\"";
        const size_t at = said.find(named);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(said.find(named, at + 1), std::string::npos) << "logged once: " << said;
        MemFs all(fs.image()), durable(fs.durable_image());
        EXPECT_EQ(reopened(all), states.back());
        EXPECT_EQ(reopened(durable), states.back());
    }
}

}  // namespace
}  // namespace appliance

namespace appliance {
namespace {

// The fold's worker starts with the first fold: opens (a new catalogue,
// one with a log to append to) start no thread, the first rotation does.
TEST(CatalogueWorker, TheWorkerStartsWithTheFirstFold) {
    auto threads = [] {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
        return n;
    };
    const std::vector<std::string> changes = run_of_changes();
    MemFs fs;
    const size_t before = threads();
    size_t k = 0;
    for (int open = 0; open < 2; open++) {
        CatalogueFile file;
        file.set_fs(&fs);
        file.set_floor(kMemFloor);
        CatalogueRead read;
        ASSERT_EQ(file.open("/cat/mi_catalogue", &read), "");
        ASSERT_EQ(file.append(changes[k++]), 0);
        EXPECT_EQ(threads(), before) << "open " << open;
    }
    CatalogueFile file;
    file.set_fs(&fs);
    file.set_floor(kMemFloor);
    CatalogueRead read;
    ASSERT_EQ(file.open("/cat/mi_catalogue", &read), "");
    const uint64_t generation = file.generation();
    while (file.generation() == generation) {
        ASSERT_LT(k, changes.size());
        ASSERT_EQ(file.append(changes[k++]), 0);
    }
    EXPECT_EQ(threads(), before + 1);
    ASSERT_TRUE(file.wait_folded(test_wait::kWatchdog));
    EXPECT_FALSE(file.has_previous());
}

// A close while the worker folds (held at its first file call until the
// close has begun) stops the fold at its next step: the snapshot and the
// previous log stay as they were, the new snapshot's temporary file is left
// and goes at the next open, which folds and holds every change.
TEST(CatalogueWorker, ACloseStopsAFoldUnderWay) {
    const std::vector<std::string> changes = run_of_changes();
    const std::vector<std::string> states = states_of(changes);
    MemFs fs;
    fs.hold_others();
    size_t k = 0;
    {
        CatalogueFile file;
        file.set_fs(&fs);
        file.set_floor(kMemFloor);
        CatalogueRead read;
        ASSERT_EQ(file.open("/cat/mi_catalogue", &read), "");
        while (!file.has_previous()) {
            ASSERT_LT(k, changes.size());
            ASSERT_EQ(file.append(changes[k++]), 0);
        }
        // The log grows beside the previous log while the fold waits.
        ASSERT_EQ(file.append(changes[k++]), 0);
        ASSERT_TRUE(test_wait::until([&] { return fs.waiting() == 1; }, "the fold's first file call"));
        fs.release_on_close = true;
        file.close();
    }
    const MemFs::Names left = fs.image();
    EXPECT_EQ(left.count("/cat/mi_catalogue.log.prev"), 1u);
    EXPECT_EQ(left.count("/cat/mi_catalogue.tmp"), 1u);
    CatalogueRead read;
    ASSERT_EQ(catalogue_read(left.at("/cat/mi_catalogue")->data, nullptr, &read), "");
    EXPECT_EQ(read.generation, 1u);
    MemFs again(left);
    EXPECT_EQ(reopened(again), states[k]);
    const MemFs::Names folded = again.image();
    EXPECT_EQ(folded.count("/cat/mi_catalogue.log.prev") + folded.count("/cat/mi_catalogue.tmp"), 0u);
    ASSERT_EQ(catalogue_read(folded.at("/cat/mi_catalogue")->data, nullptr, &read), "");
    EXPECT_EQ(read.generation, 2u);
}

}  // namespace
}  // namespace appliance
