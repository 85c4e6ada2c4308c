// State of the stand-in appliance, shared by its services: files per share
// with their open count, held BLOB tags and recorded extents, the free-space
// figure and the switch that refuses space, and the users with their
// passwords.
//
// Invariants: every operation takes the state's one mutex, so services on
// several threads see one consistent state; a file's identifier never
// changes and is never reused; a file's extents never overlap. With a
// catalogue file, the file records (identifiers, names, held tags, extents)
// and the next identifier are on disk before a change of them is answered:
// each change appends what it changes, and only that (a new record whole;
// else "at ID" and the changed lines: an extent, one tag's whole new state,
// a removal's mark, a record's leaving: catalogue.h), to the catalogue's
// log and syncs it, and only then applies it in memory, so a kill at any
// point leaves the catalogue before or after each change, a change costs
// the same whatever the size of its record, and a change whose write fails
// changes nothing in memory (on disk the log is as before, or the catalogue
// takes no further change until it could make it so). Open counts, space and
// users are not kept. The records with a removal, a commit or a drop under
// way or owed are indexed, so that finding them costs nothing per record
// kept. The services' requests ask narrow questions (one tag's state, a
// name's identifier): no request copies a whole record.
//
// A piece being removed keeps its record, marked and without its name, in
// the catalogue until every reference its tags held on the Blockpool is
// dropped. The drop of one held tag's reference (each tag of a removed
// piece, or one tag a client gives back) is recorded on disk twice: the tag
// moves from held to dropping (with the BLOB's reference count before the
// drop) before the drop, and leaves once the drop is done, so a kill leaves
// each tag held with the record, under way (the count says whether the
// drop happened), or gone. A tag under way is never also held.
//
// A held tag owns a Blockpool reference only when a store of the holder's
// own took it: a hold starts without one ("hold") and becomes backed
// (owning one reference) when its piece claims one of the tag's unclaimed
// references (below). A record of an older catalogue may have a commit
// under way ("backing", with the BLOB's count seen before, so that the
// count after a kill says whether it happened), settled as backed or back
// to without one. A backed tag held again and claimed again owns one
// reference per claim (File::more), and gives them back one drop at a
// time. A backed tag
// whose drop the store refuses for now, or that is given back while the
// drop is left to the retries, stays owed (its reference still there)
// until a retry drops it; given back again while a drop of it is owed or
// under way, it owes one more drop after that one (File::again), at most
// as many as it owns beyond the one. Each tag is in at most one of these states
// in a record. A record keeps the user whose login made it; only that user
// opens it again (records of older catalogues have none: any user). A
// record keeps the identifier its file's mark holds (File::mark), given at
// its making and never changed.
//
// References that stores' commits took while backups of their tag were
// under way, and that no piece has claimed yet, are kept per tag and client
// address (UnclaimedKey: the address of the store's client), with the
// commit or the drop of one under way and the BLOB's count before it, on
// disk like the records. At most one commit or drop of a tag is under way,
// whatever its address. A piece claims one of its own address in the same
// catalogue write that records its extent, so a kill leaves the reference
// either unclaimed or the piece's.
#pragma once

#include <stdint.h>

#include <compare>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appliance/catalogue.h"
#include "appliance/lock_order.h"
#include "common/runtime/ml_ranked_mutex.h"

namespace appliance {

// Results of the state's operations (the MI service maps them to statuses).
// Io: the catalogue could not be written; nothing is changed. Busy and
// Unclaimed are PieceRemoval's (piece_removal.h): a tag another MI
// session's backup holds, and an extent whose hold claimed no reference.
enum class Result { Ok, NotFound, Exists, NoSpace, Overlap, NotOpen, BadName, Io, Busy, Unclaimed };

// The state of one tag in a record (File): none, backed ("tag"), held
// without a reference ("hold"), its commit under way ("backing", with the
// BLOB's count before), its drop owed, or under way ("dropping", with the
// count before); more and again as File::more and File::again (0: none).
enum class TagKind { None, Backed, Unbacked, Backing, Owed, Dropping };
struct TagState {
    TagKind kind = TagKind::None;
    uint32_t count = 0;  // Backing, Dropping
    uint32_t more = 0;
    uint32_t again = 0;
};

class State {
  public:
    // Users: lines "user:password" ('#' starts a comment line). The file must
    // not be readable or writable by group or others. Returns "" or a text
    // saying what is wrong.
    std::string load_users(const std::string &path);
    // The password of user; false when there is no such user.
    bool password_of(const std::string &user, std::string *password) const;

    void set_free_space(uint64_t bytes);
    void set_refuse_space(bool on);
    uint64_t free_space() const;

    // Keeps the file records in the catalogue file at path, loading it when
    // it exists (before any file is opened). "" or what is wrong.
    std::string use_catalogue(const std::string &path);
    void set_file_hook(FileHook hook);
    // Fault tests: fault may fail a catalogue's file call.
    void set_file_fault(FileFault fault);
    // Tests: the log's size below which no new snapshot is written.
    void set_catalogue_floor(uint64_t bytes);

    // Opens share/name; create makes a missing file, exclusive refuses an
    // existing one.
    // user: the login's user; a new record is made the user's, and a record
    // of another user is NotFound ("" in either: no check, no owner).
    // mark: a new record's File::mark (the identifier in its file's mark).
    Result open(const std::string &share, const std::string &name, bool create, bool exclusive,
                uint64_t *id, const std::string &user = "", const std::string &mark = "");
    Result close(uint64_t id);
    // Unlinks share/name from its record (the file behind it is gone); the
    // record stays reachable by its identifier, so its holders can still
    // close it, and a later open of the name makes a new record.
    void forget_name(const std::string &share, const std::string &name);

    // Removal of a piece (see the top of the file). begin_removal marks the
    // record of share/name as being removed and forgets the name (a later
    // open makes a new record); NotFound without such a name.
    Result begin_removal(const std::string &share, const std::string &name, uint64_t *id);
    // Records being removed, and the records that have a name (share and
    // name only: for the start's walk).
    std::vector<uint64_t> removals() const;
    // Copies of the named records, whole (tests).
    std::vector<File> named() const;
    // The references each tag's holds in the named records own (a backed,
    // owed or dropping tag 1 and its "more", a commit under way its
    // "more", a hold without one none), by tag: for the start's check,
    // without copying the records.
    std::map<std::string, uint64_t> owned_references() const;
    // For each of the tags, the named records ("share/name") whose extents
    // or holds name it, in name order: the pieces that use a BLOB. One pass
    // over the records, whatever the number of tags.
    std::map<std::string, std::vector<std::string>> pieces_using(const std::set<std::string> &tags) const;
    // The tags the named records' extents name.
    std::set<std::string> extent_tags() const;
    std::vector<std::pair<std::string, std::string>> names() const;
    // Before the drop of a backed or owed tag's reference (of a record
    // being removed or not): the tag becomes dropping, with the BLOB's
    // reference count before the drop; NotFound when the record does not
    // hold the tag so.
    Result mark_dropping(uint64_t id, const std::string &tag, uint32_t references);
    // One reference of the tag is dropped (or there was none): a tag that
    // owns more is backed again with one less (owed again, one less, while
    // further drops of it are owed), any other (and with every, any: its
    // BLOB is gone, or it names none) leaves the record, in any state;
    // NotFound when it has none.
    Result mark_dropped(uint64_t id, const std::string &tag, bool every = false);
    // The drop of a backed or dropping tag was refused for now, or is left
    // to the retries: it is owed.
    Result mark_owed(uint64_t id, const std::string &tag);
    // An owed or dropping tag of a record not being removed is given back
    // once more: one more drop of it is owed after its own. NotFound when
    // the tag is not owed or dropping; Exists when every reference it owns
    // is already owed.
    Result owe_again(uint64_t id, const std::string &tag);
    // Before a store's commit that matches a hold of the tag, without a
    // reference or backed (a further store of the same BLOB): the tag is
    // backing, with the BLOB's count before; NotFound when the record does
    // not hold the tag so.
    Result mark_backing(uint64_t id, const std::string &tag, uint32_t references);
    // The commit is over: the tag owns one more reference when taken; else
    // it is as before (unbacked again when it owned none).
    Result settle_backing(uint64_t id, const std::string &tag, bool taken);
    // Every tag that owns or may own a reference is gone: the record leaves
    // the catalogue (its holders may still close it); Exists while one is
    // left. Unbacked holds go with it.
    Result finish_removal(uint64_t id);
    // Records with commits or owed drops to settle, without their extents
    // (for the worker's rounds and the start).
    std::vector<File> unsettled() const;
    // Records with a commit or a drop under way (backing or dropping
    // tags), without their extents.
    std::vector<File> under_way() const;
    Result check_space(uint64_t id) const;
    Result reserve(uint64_t id, uint64_t bytes);
    // Tags and extents of a record being removed are not changed (NotFound).
    // A tag whose drop is under way or owed is not held again (Exists). A
    // new hold owns no reference (*added true); holding a held tag again
    // changes nothing.
    Result hold_tag(uint64_t id, const std::string &tag, bool *added = nullptr);
    // Forgets a held tag without a drop of its reference (for a store that
    // keeps no references; PieceRemoval::drop_tag drops it); NotFound when
    // the record does not hold it.
    Result drop_tag(uint64_t id, const std::string &tag);
    // claim: the tag (as it is kept) and client address one of whose
    // unclaimed references the record claims with the extent, in the same
    // write: a tag held without a reference becomes backed, a backed one
    // owns one more. *claimed says whether it did (none unclaimed of that
    // address, or the tag not held so: the extent is recorded all the
    // same).
    Result set_extent(uint64_t id, uint64_t offset, const Extent &extent, const UnclaimedKey *claim = nullptr,
                      bool *claimed = nullptr);
    // The extent covering offset, from offset on; in a hole before a later
    // extent, an extent without tag up to that extent; past the last extent
    // an empty extent.
    Result get_extent(uint64_t id, uint64_t offset, Extent *out) const;

    // Unclaimed references (see the top of the file), of a tag and client
    // address. begin_commit records a commit under way with the BLOB's
    // count before (Exists while a commit or drop of the tag is under way,
    // whatever its address); end_commit ends it, taken references more
    // unclaimed. begin_release records the drop of one unclaimed reference
    // with the count before (NotFound when none is unclaimed or a change
    // of the tag is under way); end_release ends it, dropped references
    // fewer (at most as many as there are). NotFound when nothing of the
    // kind is under way.
    Result begin_commit(const UnclaimedKey &key, uint32_t references);
    Result end_commit(const UnclaimedKey &key, uint32_t taken);
    Result begin_release(const UnclaimedKey &key, uint32_t references);
    Result end_release(const UnclaimedKey &key, uint32_t dropped);
    std::map<UnclaimedKey, Unclaimed> unclaimed() const;
    // One tag and address's; false when it has none.
    bool unclaimed(const UnclaimedKey &key, Unclaimed *out) const;

    // A copy of a file's record, whole (tests; a request asks the narrow
    // questions below).
    bool file(uint64_t id, File *out) const;
    bool find(const std::string &share, const std::string &name, File *out) const;
    // The state of one tag in the record id, whether the record is being
    // removed and whether its name is still its own; false without such a
    // record.
    bool tag_of(uint64_t id, const std::string &tag, TagState *out, bool *removing = nullptr,
                bool *named = nullptr) const;
    // A copy of the record id without its extents (its tags: for the
    // worker's rounds); false without such a record.
    bool tags_of(uint64_t id, File *out) const;
    // The end of the record id's last extent (0: it has none); false
    // without such a record.
    bool extents_end(uint64_t id, uint64_t *end) const;
    // The identifier of the record named share/name (and its open count);
    // false when no record has the name.
    bool named_id(const std::string &share, const std::string &name, uint64_t *id, int *open_count = nullptr) const;
    // The identifier and File::mark of the record named share/name; false
    // when no record has the name.
    bool named_mark(const std::string &share, const std::string &name, uint64_t *id, std::string *mark) const;

  private:
    // Writes a change, then applies it: when a catalogue is kept, head
    // (its "next" and "unclaimed" lines), the leaving of records a failed
    // write did not record, then body (what the change does to records)
    // are appended and synced as one entry (the catalogue writes its
    // snapshots from its files, off this path); false when that failed
    // (apply is not called: nothing changed).
    template <typename Apply>
    bool commit(const std::string &head, const std::string &body, Apply apply) REQUIRES(mu_);
    // The start of a change of record f in a log entry: "at ID" while the
    // catalogue keeps it (true), else "gone ID" (false: its lines are not
    // written).
    bool at_record(const File &f, std::string *body) const REQUIRES(mu_);
    // Whether the catalogue keeps the record: named, or being removed (one
    // whose name was forgotten serves its holders until they close it).
    bool kept(const File &f) const REQUIRES(mu_);
    // Puts the record id (or its absence) in the indexes below.
    void reindex(uint64_t id) REQUIRES(mu_);
    // Changes one tag of the record id: decide sets its new state from the
    // record and the tag's state (a result other than Ok: no change).
    template <typename Decide>
    Result change_tag(uint64_t id, const std::string &tag, Decide decide) REQUIRES(mu_);
    template <typename Change>
    Result change_unclaimed(const UnclaimedKey &key, Change change) EXCLUDES(mu_);  // change runs under mu_
    // Whether a commit or drop of tag's unclaimed references is under way.
    bool changing_unclaimed(const std::string &tag) const REQUIRES(mu_);
    File *by_id(uint64_t id) REQUIRES(mu_);
    const File *by_id(uint64_t id) const REQUIRES(mu_);

    // Ranked after the removal's, tag and pending-hold locks (lock_order.h).
    mutable ml::RankedMutex mu_{lock_order::kState};
    std::map<std::string, std::string> users_ GUARDED_BY(mu_);
    uint64_t free_space_ GUARDED_BY(mu_) = uint64_t(1) << 40;
    bool refuse_space_ GUARDED_BY(mu_) = false;
    uint64_t next_id_ GUARDED_BY(mu_) = 1;
    std::map<uint64_t, File> files_ GUARDED_BY(mu_);
    std::map<std::pair<std::string, std::string>, uint64_t> names_ GUARDED_BY(mu_);
    std::map<UnclaimedKey, Unclaimed> unclaimed_ GUARDED_BY(mu_);  // none empty
    // Records being removed; with a commit under way or a drop owed; with a
    // commit or a drop under way.
    std::set<uint64_t> removing_ GUARDED_BY(mu_);
    std::set<uint64_t> unsettled_ GUARDED_BY(mu_);
    std::set<uint64_t> under_way_ GUARDED_BY(mu_);
    // Records forgotten whose leaving a failed write did not record.
    std::set<uint64_t> forgotten_ GUARDED_BY(mu_);
    bool have_catalogue_ GUARDED_BY(mu_) = false;
    CatalogueFile catalogue_ GUARDED_BY(mu_);
    FileHook file_hook_ GUARDED_BY(mu_) = nullptr;
    FileFault file_fault_ GUARDED_BY(mu_) = nullptr;
    uint64_t floor_ GUARDED_BY(mu_) = 0;  // 0: the catalogue's own
};

}  // namespace appliance
