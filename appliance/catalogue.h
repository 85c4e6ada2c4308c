// The stand-in appliance's MI catalogue on disk: the file records (their
// identifiers, names, owners, tags in every state and extents), the
// references no piece has claimed and the next identifier, as a text
// snapshot beside an append-only log of changes.
//
// The snapshot (PATH) is the catalogue's text (catalogue_text below) under
// the first line "corvane-mi-catalogue 8" and a second "generation G". The
// log (PATH.log) starts "corvane-mi-catalogue-log 9" (a log of an older
// appliance, "corvane-mi-catalogue-log 8", is read too, without "at" and
// what follows it) and "generation G" and holds one entry per change: a
// line "change LENGTH CRC" (LENGTH bytes follow, CRC their CRC-32 in eight
// hexadecimal digits) and then lines of the same grammar: "next N";
// "unclaimed TAG ADDRESS N ..." (replacing that tag and address's line; N 0
// with nothing under way: none left), before any "at" or "file" line of
// the entry; "gone ID" (the record left); "file ..." with every line of the
// record (replacing it whole); and "at ID" (a record the catalogue keeps at
// that point) followed by lines that change it in place: "untag TAG" (the
// tag leaves every state and its "more" and "again" counts; the record must
// have it), "removing" (the record gives its name up; not twice) and a
// record's own lines but "owner", with a record's checks (a tag line needs
// the tag in no state, so a tag's move of state is "untag" and then its
// whole new state). A "file" or "at" record ends at the next "at", "file",
// "gone" or the entry's end, where a record being removed must owe no drop
// "again". A log of an older generation than its snapshot is folded into
// it already; one of a newer is refused.
//
// Invariants: a change is on disk (written and synced) before append
// returns true; a change that failed leaves the log as it was, or else the
// file refuses every further change (broken) until it is opened again. A
// kill at any point leaves the state before or after each change: a last
// entry cut short (short, or its CRC wrong) is dropped at the next open and
// the log truncated back to the entries before it; a bad entry that valid
// ones follow is damage and refused. A new snapshot is written to PATH.tmp,
// synced, renamed over PATH and the directory synced, then a fresh log the
// same way, so a kill leaves the old snapshot and log or the new. Older
// catalogues (versions 1 to 7, a snapshot without a log) are read and
// written again in this form at the open. The file is used by one thread
// at a time (State's lock); it takes no lock.
#pragma once

#include <stdint.h>

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace appliance {

struct Extent {
    std::string tag;
    uint64_t tag_offset = 0;
    uint64_t length = 0;
};

struct File {
    uint64_t id = 0;
    std::string share;
    std::string name;
    int open_count = 0;
    // The user whose login made the record; "": any user (older catalogues).
    std::string owner;
    // Held tags that own one Blockpool reference (backed).
    std::set<std::string> held_tags;
    // Held tags without a reference of their own.
    std::set<std::string> unbacked;
    // Held tags a store's commit is under way for, with the BLOB's count
    // before it.
    std::map<std::string, uint32_t> backing;
    // Backed tags given back whose drop the store refused for now: the
    // reference is still there and is dropped by a retry.
    std::set<std::string> owed;
    std::map<uint64_t, Extent> extents;  // by image offset
    // Being removed: the name is no longer the record's, and its tags'
    // references are being dropped.
    bool removing = false;
    // Tags whose reference drop is under way, with the BLOB's reference
    // count seen before it (never also held).
    std::map<std::string, uint32_t> dropping;
    // References a tag owns beyond the one its state says (its holds'
    // stores committed the BLOB more than once): a backed, owed or dropping
    // tag owns 1 + more, a tag whose commit is under way owns `more` before
    // it. Absent: none beyond.
    std::map<std::string, uint32_t> more;
    // Drops of an owed or dropping tag owed after its own (the tag given
    // back again while a drop of it was owed or under way), at most `more`;
    // never in a record being removed (it drops every reference). Absent:
    // none.
    std::map<std::string, uint32_t> again;
};

// Whose unclaimed references: a tag (as it is kept) and the address of the
// client whose stores committed it (as MI sessions give it).
struct UnclaimedKey {
    std::string tag;
    std::string address;
    auto operator<=>(const UnclaimedKey &) const = default;
};

// The references of a tag that one client's commits took and no piece has
// claimed.
struct Unclaimed {
    uint32_t count = 0;
    // A commit of the tag under way, with the BLOB's count before it.
    std::optional<uint32_t> committing;
    // The drop of one of them under way, with the BLOB's count before it.
    std::optional<uint32_t> releasing;
    bool empty() const { return count == 0 && !committing && !releasing; }
};

// The catalogue's text: a first line "corvane-mi-catalogue 1", "next N",
// then per file "file ID SHARE NAME" followed by its "tag TAG" and
// "extent OFFSET TAG TAG_OFFSET LENGTH" lines; names and tags in
// hexadecimal. While a record is being removed the first line says
// "corvane-mi-catalogue 2", its file line ends in "removing" and its
// "dropping TAG COUNT" lines follow its tags; a record being removed may
// share its name with a live one. While a record that is not being removed
// has a drop under way (its "dropping" lines), the first line says
// "corvane-mi-catalogue 3". With an "owner USER" line (after its file
// line), "hold TAG" (held without a reference), "backing TAG COUNT" or
// "owed TAG" lines the first line says "corvane-mi-catalogue 4"; a "tag"
// line is a backed hold in every version. With a "more TAG N" line (after
// the tag's own line: N >= 1 references beyond the one its state says) the
// first line says "corvane-mi-catalogue 5". With "unclaimed TAG ADDRESS N"
// lines (after "next": N references of the tag that stores from the client
// address took and no piece has claimed, the address in hexadecimal, the
// line ending in "commit COUNT" or "drop COUNT" while a commit or a drop of
// the tag is under way, at most one of the tag's lines so) the first line
// says "corvane-mi-catalogue 6". With an "again TAG N" line (after the
// tag's "more" line: N >= 1 drops owed after the tag's own) the first line
// says "corvane-mi-catalogue 7". catalogue_text writes the lowest version
// that holds the records (the snapshot on disk is the eighth: see the top
// of the file). Parsing reads every version, checks every field and
// answers "" or what is wrong.
std::string catalogue_text(uint64_t next_id, const std::map<uint64_t, File> &files,
                           const std::map<UnclaimedKey, Unclaimed> &unclaimed = {});
// unclaimed: nullptr reads them and drops them.
std::string catalogue_parse(const std::string &text, uint64_t *next_id, std::map<uint64_t, File> *files,
                            std::map<UnclaimedKey, Unclaimed> *unclaimed = nullptr);

// One record's lines ("file ..." and every line after it), appended to out.
void catalogue_record_text(const File &f, std::string *out);
// The line of a tag and address's unclaimed references, appended to out
// (count 0 with nothing under way: none are left).
void catalogue_unclaimed_text(const UnclaimedKey &key, const Unclaimed &u, std::string *out);

// What a snapshot and its log hold.
struct CatalogueRead {
    int version = 0;          // of the snapshot: 1 to 8
    uint64_t generation = 0;  // of an eighth-version snapshot
    uint64_t next_id = 0;
    std::map<uint64_t, File> files;
    std::map<UnclaimedKey, Unclaimed> unclaimed;
    // The log: its generation (0: none), whether its entries were replayed
    // (of the snapshot's generation, or of the next after the previous log's),
    // and the length of its header and whole entries.
    uint64_t log_generation = 0;
    bool log_current = false;
    uint64_t log_valid = 0;
    // The same of the previous log (replayed before the log when the log is
    // of the next generation).
    uint64_t prev_generation = 0;
    bool prev_current = false;
    uint64_t prev_valid = 0;
};
// Reads a snapshot and, for an eighth-version snapshot, its log and its
// previous log (nullptr or empty: none); "" or what is wrong. A last entry
// cut short is not replayed (log_valid ends before it).
std::string catalogue_read(const std::string &snapshot, const std::string *log, CatalogueRead *out,
                           const std::string *prev = nullptr);

// Called before each file call of a catalogue write ("write", "sync",
// "rename", "truncate") with the file's path; crash tests kill the process
// there.
using FileHook = void (*)(const char *operation, const char *path);
// Asked before each such call too: an errno value fails the call (fault
// tests), 0 lets it go on.
using FileFault = int (*)(const char *operation, const char *path);

class CatalogueFile {
  public:
    CatalogueFile() = default;
    CatalogueFile(const CatalogueFile &) = delete;
    CatalogueFile &operator=(const CatalogueFile &) = delete;
    ~CatalogueFile();

    void set_hooks(FileHook hook, FileFault fault) {
        hook_ = hook;
        fault_ = fault;
    }
    // The log's size below which no new snapshot is written whatever the
    // snapshot's size (1 MiB; tests set less).
    void set_floor(uint64_t bytes) { floor_ = bytes; }

    // Opens the catalogue at path: a missing one is made empty, an older
    // version written again in this form, a last log entry cut short
    // dropped. "" or what is wrong; *read holds the catalogue.
    std::string open(const std::string &path, CatalogueRead *read);
    // Appends one change (lines of the grammar, each ending in '\n') and
    // syncs it: 0, or the errno value of the call that failed (the log as
    // before, or the file broken: EIO from then on).
    int append(const std::string &change);
    // Whether the log has outgrown its snapshot (and the floor): the next
    // snapshot is due.
    bool snapshot_due() const;
    // The text of a snapshot from "next" on, in parts: each call appends
    // the next part to *out; false once it gave the last.
    using Parts = std::function<bool(std::string *out)>;
    // Writes body (what the log's changes led to) as the next generation's
    // snapshot, then a fresh log. 0 or the errno value; a failure before
    // the snapshot's rename leaves the old pair (tried again once the log
    // has grown by the floor), one after it leaves the new snapshot and
    // makes the log before the next append.
    int snapshot(const Parts &body);
    bool broken() const { return broken_; }
    uint64_t log_size() const { return log_size_; }

  private:
    // Fires the hook, then asks the fault: 0 or the errno value to fail with.
    int before(const char *operation, const std::string &path) const;
    // Replaces path by head and body through path.tmp (*size: the body's
    // length); 0 or errno.
    int replace(const std::string &path, const std::string &head, const Parts &body, uint64_t *size);
    // Makes an empty log of generation_ (through PATH.log.tmp) and keeps it
    // open; 0 or errno.
    int new_log();

    std::string path_, log_path_;
    int fd_ = -1;
    uint64_t generation_ = 0;
    uint64_t log_size_ = 0, snapshot_size_ = 0;
    uint64_t floor_ = uint64_t(1) << 20;
    uint64_t retry_at_ = 0;  // a failed snapshot is tried again at this log size
    bool need_log_ = false;  // the snapshot is newer than the open log
    bool broken_ = false;
    FileHook hook_ = nullptr;
    FileFault fault_ = nullptr;
};

}  // namespace appliance
