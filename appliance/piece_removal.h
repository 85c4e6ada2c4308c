// The references the stand-in appliance's pieces hold on the Blockpool, and
// their removal: a piece gives back exactly the references counted for it
// (those its own stores took, where commits are counted), never one more.
//
// A hold (MI_BFST_HOLD_TAG) takes no reference: the plug-in holds a tag,
// then finishes its store (the Blockpool commit), then on success records
// the extent (MI_BFST_SET_EXTENT) or on failure gives the tag back
// (MI_BFST_DROP_TAG); against a Blockpool without the stream tag feature
// the finish comes before the hold (below). A hold stays pending, bound to
// the MI session that sent it (its client address, while its authenticated
// connection lives), until its piece records the extent, that session
// gives the tag back or the session ends; no other session ends or takes
// it. A store's commit knows only its client's address, the tag and
// whether the Blockpool service ties it to the plug-in's backups (its
// session named the plug-in in its Hello and came through the virtual
// server and pool the plug-in is sent to: see BpOptions::backup_program),
// and several backups of the same data from one client commit the same tag
// at once, so a commit is never matched to a hold: a commit of one
// reference of a tag, tied to the plug-in, made from address A while a
// pending hold of that tag from A exists, adds its reference to the
// unclaimed references of (tag, A) (State::Unclaimed) when the count shows
// it took exactly that one (below), and a piece claims
// one of them when it records the extent of a pending hold of the same
// session (its own store succeeded: the plug-in records it only then), in
// the same catalogue write; a hold whose session is from A claims only
// from (tag, A), so no client takes a reference that another client's
// store took (only backups from one address are not told apart). An
// extent whose pending hold finds none to claim is refused and not
// recorded (Result::Unclaimed, MI_STS_ECLAIM; Io while its own commit's
// outcome is not recorded yet): its store's reference was
// counted under another address or not at all (a client whose Blockpool
// connections leave from another address than its MI session, a count
// another party changed within the commit), so the backup fails, gives
// its tag back and its piece is removed as an incomplete one; no backup
// is told it succeeded while its pending hold owns no reference. A piece
// that stores the same BLOB again holds its tag again and claims one more.
// A record the catalogue no longer keeps (its piece deleted through the
// data mover, or its file found gone, while its backup's MI session still
// has it open) takes no hold and no extent (Result::NotFound, State::
// hold_tag and State::set_extent): the backup fails, its pending hold ends
// at the refused extent, and its store's reference, never claimed, is
// given back with the other unclaimed ones; no claim goes into a record
// that no later start would find.
// Where the Blockpool service counts no commit at all (BlobReferences::
// counts: no pool of its own, or the stream tag feature withheld, where
// the plug-in's finish comes before its hold), no hold is pending: an
// extent is recorded with no claim, the piece owns no reference, and the
// one its store took stays its client's, never given back.
// The unclaimed references of (tag, A) are given back, one drop each, by
// the worker (below) once no pending hold of the tag from A is left (woken
// at a drop, a session's end, a claim or a commit's end), and every one at
// the start. Any other commit (no pending hold of its tag from its
// address, no known address, a session not tied to the plug-in, several
// references at once) is no backup's: it is never counted, claimed or
// given back, whatever address it comes from, and the references it took
// stay its client's. What cannot be told apart is left, never given back:
// only a client that names itself the plug-in in its Hello, logs in to the
// plug-in's virtual server and stores from a backup's address while that
// backup holds the same tag is counted as a backup (its reference may then
// be given back as that backup's surplus). A drop from the session of a
// pending hold of the tag on the record ends that hold and gives back
// nothing (its store's reference, if it took one, is unclaimed); a drop
// from a session with no such hold while another session's is pending is
// refused (Result::Busy, MI_STS_EBUSY) and changes nothing. Any other
// drop gives back one reference the piece owns: it is recorded owed and the
// worker drops it; the same tag given back again while that drop is owed
// or under way owes one more (State::owe_again), as long as the piece owns
// more. A removal of the piece (deleted through the data mover, found
// gone, or left incomplete by an interrupted backup) and the start's
// clean-up give back every reference a backed tag owns, one drop each.
// Tags are compared as binary values: hexadecimal text is kept in upper
// case, so one record holds a tag once.
//
// Invariant: outside a commit or a drop under way, each BLOB's reference
// count equals the references the catalogue's pieces own of its tag plus
// its unclaimed ones of every address (references taken by commits that
// are no backup's, or that counted none, are not counted), as long as only
// the changes the appliance makes or watches move the count: one it does
// not watch (a client's DeleteBLOB, a maintenance) is settled on the safe
// side when it lands inside a counted commit (below). Per (tag, address),
// claims never exceed commits: only a pending hold from the address
// claims, each once, only after its own commit succeeded, and the
// unclaimed references of (tag, address) are only given back while no
// hold of the tag from that address is pending, so a piece
// whose store's commit was counted under its own address always finds its
// reference, and a piece that finds none records no extent; a drop never
// takes one a finished piece owns.
//
// Every change of a tag's references that the appliance makes or watches
// (store commits, drops, removals) runs under that tag's lock, and each is
// recorded in the catalogue before it with the count seen before it
// (State::begin_commit / begin_release / mark_dropping), so that after a
// kill the count alone says whether it happened: a commit recorded with N
// took its reference when the count is N + 1, a drop recorded with N
// happened when it is N - 1. A change no one watches that lands inside a
// counted commit (a client's DeleteBLOB, a maintenance's change of the
// count) leaves the count other than N + 1: the commit then counts none,
// so a reference may stay no piece's (never one given back that was not
// taken) and its backup, finding none to claim, fails. A change being
// made holds its tag's lock from its record to the record of its outcome,
// so a change under way in
// the catalogue whose tag's lock is free was cut short: the worker (and
// the start, before anything else moves a count) settles it by the count.
// A kill can thus leave at worst an unclaimed
// reference, which the next start gives back, never a finished piece
// without its data. A change's own answer settles nothing either: a failed
// write or sync leaves its outcome unknown, and a pool it fenced, opened
// again from the disk, may redo a change answered as failed (or lose one
// answered done). So a change is settled only by a count read while the
// pool is not fenced (BlobReferences::settled): one made or failed on a
// fenced pool keeps its record under way and its tag locked until the
// pool has been opened again (by the next client session that finds it
// unused; the worker starts none for it), and a commit that the count then
// shows took its reference leaves that reference unclaimed, given back as
// any other, whatever the commit answered. A commit holds its tag's lock for the change of the
// count only: from right before a store's finish (or references added) to
// right after it, on the Blockpool service's thread, never across a
// client's round trip. The finish writes the BLOB tree: the count another
// session reads moves at the finish, not at the client's session commit,
// and a kill after it keeps the new count whether or not that session ever
// commits; so the outcome is read and recorded before the lock goes. A
// commit waits for its tag's lock (bounded: it fails rather than wait
// longer) with no cluster of the pool checked out (its store has put its
// cluster back first), and fails when it cannot be recorded while a hold of its
// tag is pending. It never waits for a tag left locked for the worker
// beyond one round of it, nor at all while the counts are not settled:
// such a tag is freed only by a settle after the fenced pool's reopen,
// which the commit's own session keeps from happening, so the commit is
// refused at once naming the fence (Refusal). A drop or removal never
// waits: when the tag
// is busy or the store refuses the drop for now (the BLOB is in use), the
// drop is recorded as owed (a piece's) or left unclaimed and retried (by
// the worker, and at the next start) until it is done, each try reading
// the count afresh under the tag's lock; a try whose drop failed while the
// count fell below the one recorded is taken as made, so that no later
// drop takes a reference a piece owns. A removal reports success once it
// is recorded (the record marked as being removed, durably); its record
// stays, marked, until no drop is left. When the outcome of a change
// cannot be recorded (the catalogue or the count cannot be had), or a
// change cut short cannot be settled, the tag stays locked until the
// worker settles it, so that no other change moves the count meanwhile;
// the thread that made the change no longer holds it in its lock order.
// A tag's lock comes before the pool's resources (cluster check-outs, the
// BLOB tree's locks) a change under it takes: it is never awaited while
// one of them is held.
//
// The worker's rounds (retry) come about every interval, at once when work
// is handed over, and further apart while they keep leaving work undone
// (start_retries): a lasting failure costs a few Blockpool calls a minute.
//
// The worker (start_retries) does every Blockpool drop and settle, one at
// a time under mu_, which it holds across the Blockpool's calls: the
// calls a service's request makes (deleted, gone, hold, drop_tag,
// set_extent, session_ended) only record in the catalogue and hand the
// rest to it, and never take mu_ then, so no MI or data-mover request
// waits for a drop. Without a worker (before start_retries: the start,
// tests) the calling thread does that work itself. The lock order is mu_,
// then a tag's lock, then the pending holds' (pending_mu_), then the
// state's, then the Blockpool service's own locks that BlobReferences'
// calls take (lock_order.h); locks_mu_ (the tag locks' table) and
// retry_mu_ (the worker's wake-up) are taken with nothing under them.
//
// The check at start happens before any service answers (recover, before
// the services listen): every commit and drop under way (a record's, or of
// unclaimed references; commits recorded per record by older catalogues
// too) is settled by the counts first, then removals are finished, owed
// drops retried and unclaimed references given back, then a piece whose
// file is gone or lacks "backup_info" (only a complete backup has it: the
// data mover syncs a file once a client sets an attribute, before it
// answers, and an MI open syncs a new piece's file and folders before it
// answers, so a power cut after sbtclose2's success keeps the piece, its
// name and its mark) is removed; its file first, so that a kill leaves a
// record whose file is gone, which the next start removes again. A record
// whose file is not the one its open made (the file's mark holds another
// identifier: record_of_file) is removed before, as one whose file is
// gone, and its file left for the pass below. Last, every empty store file
// that no record names, that an MI open made (marked so at its creation)
// and that lacks "backup_info" is removed (an open's file whose record a
// kill kept from the catalogue), so that its name is free; a file with data
// in it, or one a data-mover client made by name, is no such open's and
// stays; the complete ones whose bytes are elsewhere (bytes_elsewhere) are
// named in one notice (unrecorded_pieces) and stay too.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "appliance/appliance_state.h"
#include "appliance/lock_order.h"
#include "common/runtime/ml_ranked_mutex.h"

namespace appliance {

// What the references of pieces ask of the Blockpool.
struct BlobReferences {
    // The reference count of the BLOB of tag (hexadecimal text); *exists
    // false when it is not stored. false when the store could not answer.
    std::function<bool(const std::string &tag, bool *exists, uint32_t *references)> count;
    // Removes one reference of the BLOB, durably; false when that failed or
    // was refused (the BLOB in use).
    std::function<bool(const std::string &tag)> drop_one;
    // Whether the Blockpool service counts a backup's commit at all (unset:
    // it does). It counts none without a pool of its own (a configuration
    // file) or without the stream tag feature (the plug-in's commit then
    // comes before its hold): a hold is then never pending.
    std::function<bool()> counts;
    // The counts of many tags at once, each to each (unset: count is asked
    // per tag); false when the store could not answer them all.
    std::function<bool(const std::vector<std::string> &tags,
                       const std::function<void(const std::string &tag, bool exists, uint32_t references)> &each)>
        count_each;
    // Whether the counts are the store's settled ones (unset: always): not
    // while a failed write or sync fences the pool, whose reopen from the
    // disk (at the next session start that finds no session using it) may
    // redo or undo a change answered as failed.
    std::function<bool()> settled;
    // While the counts are not settled, what fenced the pool (the file, the
    // call, the error), for the refusals that name it; unset or "": not said.
    std::function<std::string()> unsettled_cause;
};

class PieceRemoval {
  public:
    // store: the directory holding the share directories of the pieces.
    PieceRemoval(State *state, BlobReferences references, std::string store);
    ~PieceRemoval();
    PieceRemoval(const PieceRemoval &) = delete;
    PieceRemoval &operator=(const PieceRemoval &) = delete;

    // The attribute an MI open's create puts on the store file it makes
    // (the service's own: the data mover refuses "corvane." names to every
    // client), so that the start tells an open's file from one a client of
    // the data mover made by name. Its value, the file's mark, is a fresh
    // identifier (new_mark) that the record the open makes keeps too
    // (File::mark): a record answers for the file whose mark holds its
    // identifier only. Earlier appliances left it empty.
    static constexpr const char *kOpenedAttribute = "user.corvane.opened";
    // The longest mark kept (bytes); a longer value is no open's.
    static constexpr size_t kMarkMax = 64;

    // A store file's mark: present (the file carries kOpenedAttribute) and
    // its value; and whether the data mover wrote the file
    // (DM_WRITTEN_ATTRIBUTE).
    struct FileMark {
        bool present = false;
        std::string value;
        bool written = false;
    };
    // The mark of the file open at fd, or at path (a link not followed);
    // false when it cannot be read (*why: the errno value), a value longer
    // than kMarkMax among them. No user attributes on the file system: none.
    static bool read_mark(int fd, FileMark *out, int *why = nullptr);
    static bool read_mark(const std::string &path, FileMark *out, int *why = nullptr);
    // Whether a record keeping record_mark (File::mark) is the record of a
    // file whose mark is m: the mark holds the record's identifier. A file
    // without a mark or any trace of the data mover (its attributes lost in
    // a copy) cannot be told apart and is paired by its name, as are an
    // earlier appliance's record and file (no identifier in either), and a
    // record without an identifier with a file the data mover made by name.
    // A file the data mover wrote and no open marked (made by name, after a
    // delete whose record stayed) is no file of a record with an
    // identifier, which only an open's marked file has; nor is a file whose
    // mark names another identifier, or one a record without an identifier
    // cannot have made (a root put back from an older copy): the record is
    // taken as gone for it.
    static bool record_of_file(const std::string &record_mark, const FileMark &m) {
        if (!m.present) return !m.written || record_mark.empty();
        return m.value == record_mark;
    }
    // A fresh identifier for a new file's mark: 16 bytes from the system's
    // random source. false when that failed.
    static bool new_mark(std::string *out);

    // The text a tag is kept as: hexadecimal in upper case; other text as
    // it is (it names no BLOB).
    static std::string normal_tag(const std::string &tag);
    // SHARE/NAME of a path relative to the store; false for any other shape.
    static bool split_rel(const std::string &rel, std::string *share, std::string *name);
    // Whether the piece share/name of the store directory is incomplete (its
    // file lacks "backup_info", or is gone): its file is then removed first,
    // durably (the directory synced), so that a kill leaves a record whose
    // file is gone. "" or what failed (*incomplete is then false).
    static std::string unlink_incomplete(const std::string &store, const std::string &share,
                                         const std::string &name, bool *incomplete);

    // The file rel (relative to the store) was deleted; a piece's record
    // (rel is SHARE/NAME) is removed. Result::NotFound when rel names no
    // piece; NoSpace (the catalogue's disk is full) or Io when the removal
    // could not be recorded (the retries finish it, or the next start). Ok
    // once the removal is recorded; the worker drops its references.
    Result deleted(const std::string &rel);
    // The answer of a data-mover delete whose file's removal is on the disk
    // (its unlink synced): deleted(rel), answered 0 also where the record's
    // write failed, as the piece is removed whatever it answered (a record
    // whose file is gone is removed by the retries or the next start, its
    // references given back); the failure is told on stderr.
    int delete_status(const std::string &rel);
    // The piece share/name has no file any more.
    Result gone(const std::string &share, const std::string &name);
    // The record id holds tag for the MI session `session` of a client at
    // address; the hold is pending until the piece records its extent (never
    // where no commit is counted: BlobReferences::counts).
    Result hold(uint64_t id, const std::string &tag, uint64_t session, const std::string &address);
    // The MI session ended: its pending holds claim nothing any more.
    void session_ended(uint64_t session);
    // The record id gives its held tag back for the MI session `session`:
    // a pending hold of that session just goes (with the tag, unless the
    // piece owns references of it or another hold of it is pending), a
    // hold whose piece claimed a reference owes one drop (one more when a
    // drop of it is owed or under way and it owns more), which the worker
    // does, a hold without one just goes. Busy (nothing changed) while a
    // hold of the tag on the record by another session is pending and
    // none by this one; NotFound when the record (not being removed) does
    // not hold the tag; Io when the catalogue could not be written.
    Result drop_tag(uint64_t id, const std::string &tag, uint64_t session);
    // The record id's extent at offset, for the MI session `session`: a
    // pending hold of its tag by that session claims one unclaimed
    // reference of the tag from the session's address in the same write
    // (State::set_extent). When it finds none: Io while its commit's
    // outcome is not recorded yet, else Unclaimed; the extent is then not
    // recorded and the hold stays pending. NotFound when the catalogue no
    // longer keeps the record (deleted, found gone or being removed): the
    // hold ends, claiming nothing, and the worker gives the unclaimed
    // references back. Without a pending hold of the session the extent is
    // recorded as it is (NotFound too for a record no longer kept).
    Result set_extent(uint64_t id, uint64_t offset, const Extent &extent, uint64_t session);

    // One change of the references of tag (hexadecimal text) by a
    // Blockpool client at address: a store's finish, or references added to
    // a stored BLOB. backup: the change may be a backup's (one reference,
    // by a session tied to the plug-in; see the top of the file): only then
    // is it counted, and only while a hold of the tag from address is
    // pending. begin right before the change: takes the tag's lock (false:
    // refused, Commit::refused and why say why; the change must then fail
    // and end is not called); end right after it (ok:
    // it succeeded), which records the outcome and lets the lock go.
    // Why begin refused a change (Commit::refused; its text, told to the
    // client, in Commit::why):
    enum class Refusal {
        None,
        // The tag is left locked by an earlier change whose outcome the
        // counts of a fenced pool cannot settle: it waits for the pool's
        // reopen, which the session of this very change keeps from
        // happening (the reopen comes when no session uses the pool). So
        // it is refused at once, naming the fence, never waited for.
        Fenced,
        // The tag is left locked by an earlier change whose outcome the
        // worker could not settle (its record or its count not had): a
        // round of the worker, woken for it, ended and left it (without a
        // worker, no round came within kCommitWaitMs).
        Unsettled,
        // Another change of the tag held its lock for the whole wait
        // (kCommitWaitMs).
        Busy,
        // A counted commit could not be counted (the BLOB's count not had,
        // or the catalogue not written).
        Uncounted,
    };
    struct Commit {
        std::string tag;
        std::string address;
        bool counted = false;  // its reference becomes an unclaimed one
        uint32_t before = 0;
        bool locked = false;
        Refusal refused = Refusal::None;
        // The refusal's cause ("" when none): one or more lines, the
        // innermost cause first.
        std::string why;
    };
    // The longest a change waits for its tag's lock held by another change
    // under way (a change whose tag is left to the worker is not waited for
    // that long: see Refusal).
    static constexpr int kCommitWaitMs = 120000;
    bool commit_begin(const std::string &tag, const std::string &address, bool backup, Commit *commit);
    void commit_end(Commit *commit, bool ok);

    // At start: settles commits and drops under way, gives back the
    // unclaimed references, retries owed drops, then removes the pieces
    // whose file is gone or incomplete, and the records whose file is not
    // their own (record_of_file; the file stays). "" or what is left undone. Its
    // loops stop at the next piece once stop_start() is called (from any
    // thread): the next start goes on.
    std::string recover();
    // At start (recover calls it last): removes every empty store file in
    // a share folder that no record names, that an MI open made (it carries
    // kOpenedAttribute) and that is no complete piece (lacks "backup_info"):
    // the file an open made before a kill kept its record from the
    // catalogue. Any other file stays: one a data-mover client made by
    // name, one with data in it (the store folder may hold other things, a
    // Blockpool root among them). One pass over the store's folders. "" or
    // what is left undone. The complete pieces of the pass that no record
    // names and whose file holds no bytes of its own (bytes_elsewhere) stay
    // and are kept for unrecorded_pieces.
    std::string remove_unnamed_incomplete();
    // At start, after recover: the notice naming the complete pieces no
    // record names whose bytes are elsewhere (how many, the first few
    // "SHARE/NAME"): they cannot restore until the catalogue that records
    // them is back, and are left in place for that. "" when none.
    std::string unrecorded_pieces() const;
    // Whether the store file at path is a complete piece whose bytes are
    // not in it: a regular file, empty, made by an MI open (it carries
    // kOpenedAttribute), with "backup_info", and never opened for writing by
    // the data mover (no DM_WRITTEN_ATTRIBUTE): a piece of the Tessel path,
    // whose bytes are in the Blockpool at the extents its record names.
    static bool bytes_elsewhere(const std::string &path);
    // At start, after recover: the references of a tag the catalogue knows
    // (one a record or an unclaimed line names) beyond those its records
    // own and its unclaimed lines keep, one line each for the
    // administrator; never given back (a Blockpool client that does not go
    // through MI, such as another program's stores, takes references no
    // record counts). Nothing while a change, a drop or a removal is left
    // unsettled, or where no commit is counted. One count per tag named
    // in the catalogue. A BLOB that a record's holds name and that the pool
    // does not have (damaged beyond repair) is told in any case, with the
    // pieces that use it. "" when none.
    std::string unowned_references();
    void stop_start() { stopping_ = true; }
    // The worker's round: settles what could not be recorded and changes
    // cut short, finishes removals, does owed drops, gives back the
    // unclaimed references of tags no hold is pending for; the
    // number of owed drops, tags with unclaimed references that could not
    // be given back and unsettled changes left.
    size_t retry();
    // The worker: a thread that calls retry() about every interval_ms, and
    // at once when work is handed to it, until the object is destroyed.
    // While its rounds leave work undone (a drop failing or refused, a
    // change whose counts are not settled) and the last left no less, the
    // wait between rounds doubles, up to longest_ms (the pace of a fenced
    // pool's reopens): a lasting failure costs a few Blockpool calls a
    // minute. A round that leaves nothing, or less than the one before,
    // brings the wait back to interval_ms; work handed over still starts a
    // round at once. Once it runs, removals and drops are only recorded by
    // the calls above and done by it; before (tests), on the calling
    // thread.
    static constexpr int kLongestRetryMs = 30000;
    void start_retries(int interval_ms, int longest_ms = kLongestRetryMs);
    // The worker's wait before its next round, after a round that left
    // `left` (the one before it `left_before`, 0 for none) with `wait` the
    // wait before it: the pacing above, never longer than longest_ms.
    static int next_retry_wait(int wait, int interval_ms, int longest_ms, size_t left, size_t left_before);
    // The longest wait between rounds the worker has taken (for tests).
    int longest_retry_wait() const { return longest_wait_.load(); }
    // Ends the worker after one more round of its work on the calling
    // thread (before the Blockpool service stops); work handed over later
    // is left for the next start.
    void stop_retries();
    // Whether the tag's lock is held now (for tests).
    bool tag_locked(const std::string &tag);

  private:
    // Tag locks (see the top of the file).
    bool lock_tag(const std::string &tag, int wait_ms);
    void unlock_tag(const std::string &tag);
    // The tag stays locked, but no longer by this thread (its rank let go):
    // left for the worker, which settles it (kept_).
    void kept_tag(const std::string &tag);
    // The calling thread no longer counts the tag as held in its lock order.
    void release_rank(const std::string &tag);
    // A commit's wait for its tag's lock (see Refusal): None once it holds it.
    Refusal lock_for_commit(const std::string &tag);
    // The cause told to the client for a refusal.
    std::string refusal_text(Refusal refused) const;
    // retry's work, under mu_.
    size_t retry_round() REQUIRES(mu_);
    // A tag's lock for one scope, unless kept (stuck) for the retry thread.
    class TagHold {
      public:
        TagHold(PieceRemoval *removal, std::string tag, int wait_ms)
            : removal_(removal), tag_(std::move(tag)), held_(removal->lock_tag(tag_, wait_ms)) {}
        ~TagHold() {
            if (held_) removal_->unlock_tag(tag_);
        }
        TagHold(const TagHold &) = delete;
        TagHold &operator=(const TagHold &) = delete;
        explicit operator bool() const { return held_; }
        // Left locked for the worker: this thread no longer counts it as
        // held in its lock order.
        void keep() {
            removal_->kept_tag(tag_);
            held_ = false;
        }

      private:
        PieceRemoval *removal_;
        std::string tag_;
        bool held_;
    };
    // How a drop ended: done, owed, nothing changed (the catalogue could not
    // be written), or stuck (its outcome is not recorded: the tag stays
    // locked for the retry thread).
    enum class Drop { Done, Owed, Unchanged, Stuck };
    // Drops the reference of a backed or owed tag of record id, its lock
    // held.
    Drop drop_locked(uint64_t id, const std::string &tag);
    // Settles a drop recorded with the count before, its lock held; drop:
    // the drop is made when the count says it was not (else it is owed).
    Drop settle_drop(uint64_t id, const std::string &tag, uint32_t before, bool drop = true);
    // Settles a commit recorded in a record by an older catalogue, with the
    // count before, its lock held.
    bool settle_commit(uint64_t id, const std::string &tag, uint32_t before);
    // Settles a commit of unclaimed references recorded with the count
    // before, its lock held, by the settled count (whatever the commit
    // answered); false when its outcome could not be recorded or the
    // counts are not settled yet.
    bool settle_unclaimed_commit(const UnclaimedKey &key, uint32_t before, uint32_t extra);
    // Whether the counts are settled (BlobReferences::settled).
    bool counts_settled() const;
    // Settles the drop of an unclaimed reference recorded with the count
    // before, its lock held: Done, Owed (refused for now: still unclaimed)
    // or Stuck.
    Drop settle_release(const UnclaimedKey &key, uint32_t before);
    // Gives back the unclaimed references of (tag, address) while no hold
    // of the tag from the address is pending, under mu_; false when some
    // are left (the tag busy, a drop refused or not recorded).
    bool release_locked(const UnclaimedKey &key) REQUIRES(mu_);
    // Whether a hold of tag from address is pending.
    bool pending_of(const UnclaimedKey &key);
    // Whether commits are counted (BlobReferences::counts).
    bool counts() const;
    // Drops (or owes) a backed or owed tag without waiting for its lock.
    Drop give_back(uint64_t id, const std::string &tag) REQUIRES(mu_);
    // Settles every commit and drop under way in the catalogue whose tag's
    // lock is free (cut short), under mu_; what cannot be settled keeps its
    // tag locked (stuck_). The number left unsettled; note (may be NULL)
    // gets what could not be settled.
    size_t settle_interrupted(std::string *note) REQUIRES(mu_);
    // Hands the work recorded to the worker (wake), or does it on the
    // calling thread when no worker runs (kick).
    void wake();
    void kick();
    Result finish(uint64_t id) REQUIRES(mu_);
    Result remove(const std::string &share, const std::string &name) REQUIRES(mu_);

    State *state_;
    BlobReferences references_;
    std::string store_;
    // The start's pass: the unrecorded pieces whose bytes are elsewhere
    // (the first few names in their order) and how many.
    std::set<std::string> unrecorded_;
    size_t unrecorded_count_ = 0;
    // The worker's: removals' and drops' Blockpool calls, settles and
    // retries, one at a time. Held across Blockpool calls: no request of a
    // service waits for it once the worker runs. First of the order
    // (lock_order.h).
    ml::RankedMutex mu_{lock_order::kRemoval};

    // Tag locks: a tag in locked_ is held by one change of its count (a
    // commit, from right before its store's finish to right after it; a
    // drop; a settle). Order: mu_, then a tag's lock, then pending_mu_,
    // then the state's, then the pool's cluster check-outs and BLOB tree
    // locks that the change takes; a tag's lock is never awaited while one
    // of the pool's is held (a store puts its cluster back first).
    // locks_mu_ guards locked_ only and is held for no wait but its own.
    std::mutex locks_mu_;
    std::condition_variable locks_cv_;
    std::set<std::string> locked_;
    // The tags of locked_ that no thread holds: left for the worker by a
    // change whose outcome is not recorded (kept_tag), until it settles
    // them (unlock_tag). Under locks_mu_, as the worker's rounds: how many
    // began, and the last that ended (a commit waiting on a kept tag waits
    // for the end of one begun after it woke the worker).
    std::set<std::string> kept_;
    uint64_t rounds_begun_ = 0;
    uint64_t rounds_ended_ = 0;
    // Tags left locked because a change's outcome is not recorded: record
    // id (0: the tag's unclaimed references of address) and whether it is
    // a commit (else a drop).
    struct Stuck {
        uint64_t id;
        bool commit;
        uint32_t extra;  // its further references
        std::string address = {};
    };
    std::map<std::string, Stuck> stuck_ GUARDED_BY(mu_);
    std::map<std::string, Stuck> stuck_handed_;  // under retry_mu_: a commit's, for stuck_
    // Records of deleted files whose removal could not begin (the
    // catalogue could not be written): share, name and record id.
    std::set<std::tuple<std::string, std::string, uint64_t>> undone_;  // under retry_mu_

    // Pending holds, one per hold (a piece storing a BLOB twice holds its
    // tag twice).
    struct Pending {
        uint64_t id;
        uint64_t session;
        std::string address;
    };
    ml::RankedMutex pending_mu_{lock_order::kPendingHolds};
    std::map<std::string, std::vector<Pending>> pending_ GUARDED_BY(pending_mu_);  // by tag

    std::thread retry_thread_;
    std::atomic<bool> worker_{false};
    std::atomic<bool> stopping_{false};  // the start is to stop
    std::mutex retry_mu_;  // stop_, kicked_, undone_, stuck_handed_; nothing taken under it
    std::condition_variable retry_cv_;
    bool stop_ = false;
    bool kicked_ = false;  // work was handed to the worker
    std::atomic<int> longest_wait_{0};
};

}  // namespace appliance
