// The stand-in appliance's MI catalogue on disk: the file records (their
// identifiers, names, owners, their files' marks, tags in every state and
// extents), the references no piece has claimed and the next identifier,
// as a text snapshot beside an append-only log of changes.
//
// The snapshot (PATH) is the catalogue's text (catalogue_text below) under
// the first line "corvane-mi-catalogue 8" and a second "generation G". The
// log (PATH.log) starts "corvane-mi-catalogue-log 9" and "generation G" and
// holds one entry per change: a line "change LENGTH CRC" (LENGTH bytes
// follow, CRC their CRC-32 in eight hexadecimal digits) and then lines of
// the same grammar: "next N"; "unclaimed TAG ADDRESS N ..." (replacing that
// tag and address's line; N 0 with nothing under way: none left), outside a
// record (before the entry's "at" and "file" lines, or after a "gone");
// "gone ID" (the record left); "file ..." with every line of the record
// (replacing it whole); and "at ID" (a record the catalogue keeps at that
// point) followed by lines that change it in place: "untag TAG" (the tag
// leaves every state and its "more" and "again" counts; the record must
// have it), "removing" (the record gives its name up; not twice) and a
// record's own lines but "owner" and "mark", with a record's checks (a tag
// line needs the tag in no state, so a tag's move of state is "untag" and
// then its whole new state). A "file" or "at" record ends at the next "at", "file",
// "gone" or the entry's end, where a record being removed must owe no drop
// "again". A log headed "corvane-mi-catalogue-log 8" (an earlier
// appliance's, whose entries held whole records only, and to which the
// appliance before this one appended "at" entries too) reads with the same
// grammar; it is never appended to (see the open's table).
//
// Files and generations: the snapshot PATH (of generation S), the log
// PATH.log (of S, or of S + 1 while the previous log PATH.log.prev, of S,
// is beside it). Once the log is due (longer than the snapshot and the
// floor) and no previous log is there, the append that made it so rotates
// it: it links the log as PATH.log.prev and syncs the folder, writes a
// fresh log of the next generation to PATH.log.tmp, syncs it, renames it
// over PATH.log and syncs the folder again; the next change goes to the
// fresh log. The fold then writes snapshot S + 1 from the files: it reads
// the previous log for the records it names, the snapshot for those
// records (only they are held in memory) and, changed by the previous
// log's entries, writes them with the other records' lines as they were to
// PATH.tmp, syncs it, renames it over PATH, syncs the folder and only then
// removes the previous log. One rotation at a time: while a previous log is
// there the log just grows. The fold runs on a worker thread the file
// starts with its first fold (most opens never fold).
//
// A new catalogue is made in this order: its snapshot (1, empty) written
// and synced to PATH.tmp and the folder synced, then an empty log 9 of 1
// (through PATH.log.tmp), then PATH.tmp renamed to PATH and the folder
// synced. A conversion of an older snapshot writes its empty log 9 of 1
// first, then the snapshot 8 of 1 over the old one (through PATH.tmp). So
// the appliance never leaves a snapshot 8 without its log: a cut between
// the two creations leaves PATH.tmp beside the log, or the older snapshot.
//
// The open first removes PATH.log.tmp, and PATH.tmp beside the snapshot
// (left only by a write cut short, or a fold given up at close), then,
// when the snapshot is there, syncs the folder: whatever a killed
// predecessor renamed or removed without its folder's sync is durable
// before the open builds on it (appends to the log, removes a previous log
// as folded). Then it takes what it finds by this table (S: the snapshot's
// generation; "8" and "9": a log's header, either where neither is named):
//
//   the snapshot
//     none               a new catalogue (made as above); an empty log 9
//                        of 1 beside PATH.tmp (a creation cut short) is
//                        removed first; refused when a previous log or
//                        any other log is there
//     1 to 7             the logs there removed (no change of it, or the
//                        empty log of a conversion cut short), the
//                        records written again as snapshot 8 of 1 with an
//                        empty log 9 of 1 (see above)
//     8 of S             as below
//   the previous log
//     none, older than S folded already: removed
//     of S, log of S     the log itself (a rotation cut short after its
//                        link): removed
//     of S, log of S + 1 replayed before the log, then folded
//     of S, no log of S or S + 1
//                        refused as damage
//     later than S       refused as damage
//   the log
//     none               refused as damage (the changes since the
//                        snapshot would be lost)
//     empty, older than S folded already: an empty log 9 of S in its place
//     9 of S, or of S + 1 after a previous log of S
//                        replayed and appended to
//     8 of S, or of S + 1 after a previous log of S
//                        an earlier appliance's (its entries "at" lines or
//                        not): replayed, its whole entries written again
//                        under a log 9 header of its generation (through
//                        PATH.log.tmp), then appended to
//     S + 1 without a previous log of S, or later
//                        refused as damage
//
// A last entry cut short (short, or its CRC wrong) of either log is not
// replayed, and the log is truncated back to the entries before it (or
// written again without it); a bad entry that valid ones follow is damage
// and refused.
//
// Invariants: a change is on disk (written and synced, in a log whose name
// is durable) before append answers 0, and the next open reads it whatever
// file call failed or was cut short since. A change whose call failed is
// truncated off the log again; a truncation that failed is made before the
// next change (which fails while it fails) or at close, so a change
// answered as failed is absent after a close and an open (should the
// close's truncation fail too, it says so on stderr: the next open replays
// that change). A rotation that failed before its rename leaves the log as
// it was (its previous log link removed) and is tried again once the log
// has grown by the floor, and one whose folder sync failed after the
// rename has the next append sync the folder first (failing while that
// fails); the fold's failures leave the snapshot, the previous log and the
// log readable and are tried again (before its rename: once the log has
// grown by the floor; after it: with the next change). A kill or a power
// cut at any point, also after a kill and an open in the same boot, leaves
// the state before or after each change.
//
// Threads and locks: a CatalogueFile's calls come from one thread at a
// time (State's, under its lock); its own mutex (ranked after State's,
// lock_order.h) guards what it shares with the worker thread it owns,
// which runs the folds: its file calls (PATH, PATH.tmp, PATH.log.prev) go
// without the mutex, as no other call touches those files
// while a previous log is there. Every file call goes through a
// CatalogueFs (the system's by default, which gives each change to the
// hook and fault below), and each failed write, sync or truncation is
// logged at Error naming the file and the error (LoggedCatalogueFs). close (and the destructor) stops the worker: a
// fold under way gives up at its next step.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "appliance/lock_order.h"
#include "common/runtime/ml_ranked_mutex.h"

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
    // The identifier the MI open that made the record's file wrote into the
    // file's mark (PieceRemoval::kOpenedAttribute), so that the record
    // answers for that file only, never for a later file of its name; "":
    // none (a record of an older catalogue, or of a file that has none).
    std::string mark;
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
// says "corvane-mi-catalogue 7". A "mark ID" line (after the file line
// and its owner line, of a whole record: the record's File::mark, 1 to 64
// bytes) is of the eighth version only, whose snapshots and logs earlier
// appliances wrote without it. catalogue_text writes the lowest version
// that holds the records (the eighth with a mark, as of generation 1; the
// snapshot on disk is the eighth: see the top of the file). Parsing reads
// every version, checks every field and answers "" or what is wrong.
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
// Bytes in upper-case hexadecimal, as names, tags and addresses are kept,
// appended to out.
void catalogue_hex(std::string_view bytes, std::string *out);
// The tag leaves every state of the record, and its "more" and "again"
// counts.
void catalogue_untag(File &f, const std::string &tag);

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
    // Its header's version (8: an earlier appliance's, 9: this one's) and
    // length.
    int log_version = 0;
    uint64_t log_head = 0;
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
// "rename", "truncate", "link", "unlink") with the file's path (the
// folder's for its sync, the new name's for a rename or link); crash tests
// kill the process there. The fold's calls come from its worker thread.
using FileHook = void (*)(const char *operation, const char *path);
// Asked before each such call too: an errno value fails the call (fault
// tests), 0 lets it go on.
using FileFault = int (*)(const char *operation, const char *path);

// The catalogue's file calls: every one CatalogueFile makes goes through
// one of these (a test puts a file system of its own in their place). Each
// answers 0 or the errno value; write writes the whole size or fails.
// Called from the thread of the file's caller and from its fold's worker.
class CatalogueFs {
  public:
    enum class Mode { read, write, create };  // create: read-write, made empty
    virtual ~CatalogueFs() = default;
    virtual int open(const std::string &path, Mode mode, int *fd) = 0;
    virtual void close(int fd) = 0;
    // *got < size only at the end of the file.
    virtual int read(int fd, uint64_t at, char *buf, size_t size, size_t *got) = 0;
    virtual int write(int fd, const std::string &path, uint64_t at, const char *data, size_t size) = 0;
    // data_only: the data and what reading it needs (fdatasync).
    virtual int sync(int fd, const std::string &path, bool data_only) = 0;
    virtual int truncate(int fd, const std::string &path, uint64_t size) = 0;
    virtual int size(int fd, uint64_t *size) = 0;
    virtual int rename(const std::string &from, const std::string &to) = 0;
    virtual int link(const std::string &from, const std::string &to) = 0;
    virtual int unlink(const std::string &path) = 0;
    // Opens the folder and syncs it: the names made, renamed or removed in
    // it are kept from then on.
    virtual int sync_dir(const std::string &dir) = 0;
    // ENOENT when there is no such file.
    virtual int exists(const std::string &path) = 0;
};

// The system's calls; each change (write, sync, truncate, rename, link,
// unlink) is given to the hook, then to the fault, first.
class PosixCatalogueFs : public CatalogueFs {
  public:
    void set_hooks(FileHook hook, FileFault fault) {
        hook_ = hook;
        fault_ = fault;
    }
    int open(const std::string &path, Mode mode, int *fd) override;
    void close(int fd) override;
    int read(int fd, uint64_t at, char *buf, size_t size, size_t *got) override;
    int write(int fd, const std::string &path, uint64_t at, const char *data, size_t size) override;
    int sync(int fd, const std::string &path, bool data_only) override;
    int truncate(int fd, const std::string &path, uint64_t size) override;
    int size(int fd, uint64_t *size) override;
    int rename(const std::string &from, const std::string &to) override;
    int link(const std::string &from, const std::string &to) override;
    int unlink(const std::string &path) override;
    int sync_dir(const std::string &dir) override;
    int exists(const std::string &path) override;

  private:
    // Fires the hook, then asks the fault: 0 or the errno value to fail with.
    int before(const char *operation, const std::string &path) const;

    FileHook hook_ = nullptr;
    FileFault fault_ = nullptr;
};

// The calls of another file system (the inner one), each failed write,
// sync (of a file or of the folder) or truncation told on stderr at Error,
// as the appliance logs, naming the call, the file and the error:
// corvane_appliance: Error: MI catalogue: fdatasync of "PATH" failed:
// Input/output error. What follows a failure (the change answered as
// failed and the log cut back, a rotation or fold tried again) is as
// before: the line tells the administrator that the disk failed.
class LoggedCatalogueFs : public CatalogueFs {
  public:
    explicit LoggedCatalogueFs(CatalogueFs *inner) : inner_(inner) {}
    void set_inner(CatalogueFs *inner) { inner_ = inner; }
    int open(const std::string &path, Mode mode, int *fd) override { return inner_->open(path, mode, fd); }
    void close(int fd) override { inner_->close(fd); }
    int read(int fd, uint64_t at, char *buf, size_t size, size_t *got) override {
        return inner_->read(fd, at, buf, size, got);
    }
    int write(int fd, const std::string &path, uint64_t at, const char *data, size_t size) override;
    int sync(int fd, const std::string &path, bool data_only) override;
    int truncate(int fd, const std::string &path, uint64_t size) override;
    int size(int fd, uint64_t *size) override { return inner_->size(fd, size); }
    int rename(const std::string &from, const std::string &to) override { return inner_->rename(from, to); }
    int link(const std::string &from, const std::string &to) override { return inner_->link(from, to); }
    int unlink(const std::string &path) override { return inner_->unlink(path); }
    int sync_dir(const std::string &dir) override;
    int exists(const std::string &path) override { return inner_->exists(path); }

  private:
    CatalogueFs *inner_;  // set before the file's open only
};

class CatalogueFile {
  public:
    CatalogueFile() = default;
    CatalogueFile(const CatalogueFile &) = delete;
    CatalogueFile &operator=(const CatalogueFile &) = delete;
    ~CatalogueFile();

    // The hook and fault of the system's calls.
    void set_hooks(FileHook hook, FileFault fault) EXCLUDES(mu_);
    // Tests: the file calls go to fs (nullptr: the system's), before open.
    void set_fs(CatalogueFs *fs) EXCLUDES(mu_);
    // The log's size below which no rotation happens whatever the
    // snapshot's size (1 MiB; tests set less).
    void set_floor(uint64_t bytes) EXCLUDES(mu_);
    // Tests: the fold runs on the thread that makes it due (the rotation's
    // append, or the open), not on the worker, so that every file call
    // comes in one order. Before open; set_fold_inline_default sets it for
    // files made from then on (tests that reach the file through State).
    void set_fold_inline(bool on) EXCLUDES(mu_);
    static void set_fold_inline_default(bool on);

    // Opens the catalogue at path by the table at the top of this file: a
    // missing one is made empty (and a creation cut short made again), an
    // older version written again in this form, a snapshot without its log
    // refused, the folder synced, a last log entry cut short dropped, what an
    // earlier run left behind (a previous log already in the snapshot,
    // PATH.tmp, PATH.log.tmp) removed, an earlier appliance's log written
    // again in this version's, and a previous log still to fold given to
    // the worker (started then). "" or what is wrong; *read holds the
    // catalogue.
    std::string open(const std::string &path, CatalogueRead *read) EXCLUDES(mu_);
    // Makes a truncation an append left to make (a change answered as
    // failed), stops the worker (a fold under way is left: its PATH.tmp
    // goes at the next open) and closes the log. The destructor does it
    // too.
    void close() EXCLUDES(mu_);
    // Appends one change (lines of the grammar, each ending in '\n') and
    // syncs it: 0 once it is on disk, or the errno value of the call that
    // failed, the change not made (the log truncated back to the entries
    // before it; when that failed too, every later append tries it again
    // first and fails while it fails, and close tries it once more). Before
    // the entry it makes good what
    // an earlier call left to mend (that truncation; the folder's sync
    // after a rotation's rename): its failure fails the append. Once the
    // log is due (longer than the snapshot and the floor, no previous log,
    // and not within the floor of a rotation that failed), an append that
    // succeeded rotates it and gives the fold to the worker (started with
    // the first fold); a rotation
    // that failed leaves the log to grow (the change is on disk all the
    // same), a fold that failed is tried again once the log has grown by
    // the floor.
    int append(const std::string &change) EXCLUDES(mu_);
    // Tests: waits (at most limit) until no fold is under way or due but
    // one that failed; false after the limit.
    bool wait_folded(std::chrono::milliseconds limit) EXCLUDES(mu_);
    // Whether the last fold failed (it is tried again later).
    bool fold_failed() const EXCLUDES(mu_);
    // Whether a previous log is beside the log (rotated, not yet folded).
    bool has_previous() const EXCLUDES(mu_);
    uint64_t log_size() const EXCLUDES(mu_);
    uint64_t generation() const EXCLUDES(mu_);

    // Older callers, which wrote the snapshot themselves: append rotates
    // and folds now, so no snapshot is due for them, and snapshot writes
    // nothing. broken: an append would fail until what it mends succeeds.
    using Parts = std::function<bool(std::string *out)>;
    bool snapshot_due() const { return false; }
    int snapshot(const Parts &) { return 0; }
    bool broken() const EXCLUDES(mu_);

  private:
    // What a fold has done: written and renamed the new snapshot (1), synced
    // its folder (2), removed the previous log (3: done).
    struct Fold {
        uint64_t generation = 0;  // of the snapshot folded into
        uint64_t prev_size = 0;
        int stage = 0;
        uint64_t snapshot_size = 0;
        int error = 0;
    };
    // Runs the fold's stages from job.stage on; touches only PATH, PATH.tmp
    // and PATH.log.prev, which no other call touches while a previous log
    // is there, so it runs without the mutex (or under it, inline).
    Fold run_fold(Fold job);
    // Streams the snapshot and the previous log into PATH.tmp; 0 or errno.
    int write_folded(const Fold &job, uint64_t *size);
    // Gives the fold to the worker (starting it with the first fold; one
    // that cannot start leaves the fold as failed) or runs it, inline, when
    // one is due.
    void fold_if_due() REQUIRES(mu_);
    void fold_over(const Fold &done) REQUIRES(mu_);
    void worker() EXCLUDES(mu_);
    // Rotates the log (see append); a failure leaves the log as it was.
    void rotate() REQUIRES(mu_);
    // Replaces path by head and body through path.tmp (*size: the length
    // of both); 0 or errno.
    int replace(const std::string &path, const std::string &head, const Parts &body, uint64_t *size)
        REQUIRES(mu_);
    // Makes an empty log of generation_ (through PATH.log.tmp) and keeps it
    // open; 0 or errno.
    int new_log() REQUIRES(mu_);
    // The whole file into *out; 0 or errno (ENOENT: none).
    int read_whole(const std::string &path, std::string *out);
    std::string open_locked(const std::string &path, CatalogueRead *read) REQUIRES(mu_);

    // Ranked after State's, whose lock its callers hold (lock_order.h).
    mutable ml::RankedMutex mu_{lock_order::kCatalogue};
    std::condition_variable_any cv_;  // the worker's work or its end; a fold over
    PosixCatalogueFs posix_;
    // Every call goes through logged_, to posix_ or the test's (set_fs).
    LoggedCatalogueFs logged_{&posix_};
    CatalogueFs *fs_ = &logged_;
    std::string path_, log_path_, prev_path_, dir_;  // set at open only
    int fd_ GUARDED_BY(mu_) = -1;
    uint64_t generation_ GUARDED_BY(mu_) = 0;  // of the log
    uint64_t log_size_ GUARDED_BY(mu_) = 0, snapshot_size_ GUARDED_BY(mu_) = 0;
    uint64_t floor_ GUARDED_BY(mu_) = uint64_t(1) << 20;
    uint64_t retry_at_ GUARDED_BY(mu_) = 0;  // a failed rotation is tried again at this log size
    bool trim_ GUARDED_BY(mu_) = false;       // a failed entry's truncation to make before the next
    bool dir_unsynced_ GUARDED_BY(mu_) = false;  // a rotation's rename whose folder sync failed
    // The previous log and its fold.
    bool prev_ GUARDED_BY(mu_) = false;
    Fold fold_ GUARDED_BY(mu_);
    bool folding_ GUARDED_BY(mu_) = false;  // on the worker
    bool fold_wanted_ GUARDED_BY(mu_) = false;
    uint64_t fold_retry_at_ GUARDED_BY(mu_) = 0;
    bool fold_inline_ GUARDED_BY(mu_) = false;
    bool inline_set_ GUARDED_BY(mu_) = false;  // else the default, at open
    bool stopping_ GUARDED_BY(mu_) = false;
    std::atomic<bool> stop_{false};  // the fold under way gives up
    std::thread worker_;
};

}  // namespace appliance
