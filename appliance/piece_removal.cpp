// The references of the stand-in appliance's pieces (see piece_removal.h).
#include "appliance/piece_removal.h"

#include <ctype.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "appliance/dm_service.h"

namespace appliance {

namespace {

// The attribute only a complete backup piece carries (set through the data
// mover, which keeps "user." attributes).
constexpr const char *kCompleteAttribute = "user.backup_info";

// Whether a held tag's text can name a stored BLOB: hexadecimal of a whole
// number of bytes, at most 32 (the widest tag a Blockpool gives). A client
// may hold any text; one that names no BLOB holds no reference.
bool can_name_a_blob(const std::string &tag) {
    if (tag.empty() || tag.size() % 2 != 0 || tag.size() > 64) return false;
    for (char c : tag)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool sync_directory(const std::string &dir) {
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    bool ok = fsync(d) == 0;
    ::close(d);
    return ok;
}

}  // namespace

PieceRemoval::PieceRemoval(State *state, BlobReferences references, std::string store)
    : state_(state), references_(std::move(references)), store_(std::move(store)) {}

bool PieceRemoval::counts() const { return !references_.counts || references_.counts(); }

bool PieceRemoval::counts_settled() const {
    // A fenced pool is opened again by the next session start that finds
    // no session using it (a client's); the worker does not start one for
    // that, so that a reopen comes from a client's request as it always
    // did.
    return !references_.settled || references_.settled();
}

PieceRemoval::~PieceRemoval() {
    {
        std::lock_guard<std::mutex> g(retry_mu_);
        stop_ = true;
    }
    retry_cv_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();
    // Tags still locked go with the object: the thread that destroys it
    // (a test dropping its objects as a kill would) holds none of them.
    std::lock_guard<std::mutex> g(locks_mu_);
    for (const std::string &tag : locked_) release_rank(tag);
}

void PieceRemoval::stop_retries() {
    {
        std::lock_guard<std::mutex> g(retry_mu_);
        stop_ = true;
    }
    retry_cv_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();
    // The work handed over so far, once more on this thread; what is
    // handed over from now on waits for the next start.
    if (worker_.load()) retry();
}

bool PieceRemoval::tag_locked(const std::string &tag) {
    std::lock_guard<std::mutex> g(locks_mu_);
    return locked_.count(normal_tag(tag)) != 0;
}

void PieceRemoval::wake() {
    {
        std::lock_guard<std::mutex> g(retry_mu_);
        kicked_ = true;
    }
    retry_cv_.notify_all();
}

void PieceRemoval::kick() {
    if (worker_.load()) {
        wake();
        return;
    }
    // No worker (tests, tools): the caller does the work.
    retry();
}

std::string PieceRemoval::normal_tag(const std::string &tag) {
    if (!can_name_a_blob(tag)) return tag;
    std::string out = tag;
    for (char &c : out) c = char(toupper(static_cast<unsigned char>(c)));
    return out;
}

bool PieceRemoval::split_rel(const std::string &rel, std::string *share, std::string *name) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= rel.size()) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        if (slash > at) parts.push_back(rel.substr(at, slash - at));
        at = slash + 1;
    }
    if (parts.size() != 2) return false;
    *share = parts[0];
    *name = parts[1];
    return true;
}

std::string PieceRemoval::unlink_incomplete(const std::string &store, const std::string &share,
                                            const std::string &name, bool *incomplete) {
    *incomplete = false;
    const std::string dir = store + "/" + share;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return "cannot look at " + path + ": " + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        return "";
    } else if (lgetxattr(path.c_str(), kCompleteAttribute, nullptr, 0) >= 0) {
        return "";
    } else if (errno != ENODATA) {
        return "cannot read the attributes of " + path + ": " + strerror(errno);
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return "cannot remove the incomplete piece " + path + ": " + strerror(errno);
    } else if (!sync_directory(dir)) {
        return "cannot sync the removal of the incomplete piece " + path;
    }
    *incomplete = true;
    return "";
}

bool PieceRemoval::lock_tag(const std::string &tag, int wait_ms) {
    // Checked in the lock order before the wait, as any ranked lock.
    const ml::LockRankKey key = ml::lock_rank_key(tag);
    ml::lock_rank_acquire(&locked_, lock_order::kTag, &key);
    std::unique_lock<std::mutex> g(locks_mu_);
    if (!locks_cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return locked_.count(tag) == 0; })) {
        ml::lock_rank_release(&locked_, &key);
        return false;
    }
    locked_.insert(tag);
    return true;
}

void PieceRemoval::release_rank(const std::string &tag) {
    const ml::LockRankKey key = ml::lock_rank_key(tag);
    ml::lock_rank_release(&locked_, &key);
}

void PieceRemoval::kept_tag(const std::string &tag) {
    release_rank(tag);
    {
        std::lock_guard<std::mutex> g(locks_mu_);
        kept_.insert(tag);
    }
    // A commit waiting for the tag looks at why it is kept.
    locks_cv_.notify_all();
}

void PieceRemoval::unlock_tag(const std::string &tag) {
    release_rank(tag);
    {
        std::lock_guard<std::mutex> g(locks_mu_);
        locked_.erase(tag);
        kept_.erase(tag);
    }
    locks_cv_.notify_all();
}

PieceRemoval::Refusal PieceRemoval::lock_for_commit(const std::string &tag) {
    // Checked in the lock order before the wait, as any ranked lock.
    const ml::LockRankKey key = ml::lock_rank_key(tag);
    ml::lock_rank_acquire(&locked_, lock_order::kTag, &key);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommitWaitMs);
    std::unique_lock<std::mutex> g(locks_mu_);
    // Once the tag is found kept: the worker's rounds begun by then (the
    // wait is for the end of one begun after).
    bool waited = false;
    uint64_t round = 0;
    Refusal refused = Refusal::Busy;
    for (;;) {
        const bool in_time = locks_cv_.wait_until(g, deadline, [&] {
            return locked_.count(tag) == 0 || (kept_.count(tag) != 0 && (!waited || rounds_ended_ > round));
        });
        if (locked_.count(tag) == 0) {
            locked_.insert(tag);
            return Refusal::None;
        }
        // Held by another change under way for the whole wait.
        if (kept_.count(tag) == 0) break;
        // Left for the worker. The counts are read with no lock of the
        // table held (they take the service's locks).
        const uint64_t seen = rounds_begun_;
        g.unlock();
        const bool settled = counts_settled();
        if (settled && !waited) wake();
        g.lock();
        if (locked_.count(tag) == 0 || kept_.count(tag) == 0) continue;  // settled meanwhile
        if (!settled) {
            // Only a settle after the pool's reopen frees it, and the
            // session of this change keeps the pool in use.
            refused = Refusal::Fenced;
            break;
        }
        if (!waited) {
            // The worker, woken, settles it at its next round.
            waited = true;
            round = seen;
        } else if (rounds_ended_ > round || !in_time) {
            // A round ended and left it, or the wait is over.
            refused = Refusal::Unsettled;
            break;
        }
    }
    g.unlock();
    release_rank(tag);
    return refused;
}

PieceRemoval::Drop PieceRemoval::settle_drop(uint64_t id, const std::string &tag, uint32_t before, bool drop) {
    bool exists = false;
    uint32_t now = 0;
    if (!can_name_a_blob(tag)) return state_->mark_dropped(id, tag, true) == Result::Ok ? Drop::Done : Drop::Stuck;
    if (!counts_settled() || !references_.count(tag, &exists, &now)) return Drop::Stuck;
    if (exists && now >= before && (!drop || !references_.drop_one(tag))) {
        // Refused (the BLOB in use) or failed: the count says which, once
        // it is settled (a drop that fenced the pool may come back done).
        if (drop && (!counts_settled() || !references_.count(tag, &exists, &now))) return Drop::Stuck;
        if (exists && now >= before)
            return state_->mark_owed(id, tag) == Result::Ok ? Drop::Owed : Drop::Stuck;
    }
    return state_->mark_dropped(id, tag) == Result::Ok ? Drop::Done : Drop::Stuck;
}

PieceRemoval::Drop PieceRemoval::drop_locked(uint64_t id, const std::string &tag) {
    bool exists = false;
    uint32_t now = 0;
    // A BLOB that is gone took every reference of the tag with it.
    if (!can_name_a_blob(tag) || (counts_settled() && references_.count(tag, &exists, &now) && (!exists || now == 0)))
        return state_->mark_dropped(id, tag, true) == Result::Ok ? Drop::Done : Drop::Unchanged;
    if (!counts_settled() || !references_.count(tag, &exists, &now)) {
        // Owed until the count can be had (a fenced pool: once it is opened
        // again), with no drop tried meanwhile.
        TagState t;
        if (state_->tag_of(id, tag, &t) && t.kind == TagKind::Owed) return Drop::Owed;
        return state_->mark_owed(id, tag) == Result::Ok ? Drop::Owed : Drop::Unchanged;
    }
    if (state_->mark_dropping(id, tag, now) != Result::Ok) return Drop::Unchanged;
    // The count was read just before, under the tag's lock: the drop at
    // once (one Blockpool session fewer); one that failed or was refused is
    // settled by the count.
    if (references_.drop_one(tag)) return state_->mark_dropped(id, tag) == Result::Ok ? Drop::Done : Drop::Stuck;
    // Settled by the count without a second try: one failed call per try.
    return settle_drop(id, tag, now, false);
}

PieceRemoval::Drop PieceRemoval::give_back(uint64_t id, const std::string &tag) {
    TagHold hold(this, tag, 0);
    if (!hold) {
        // A commit of the tag is under way: owed, dropped once it is over.
        TagState t;
        if (state_->tag_of(id, tag, &t) && t.kind == TagKind::Owed) return Drop::Owed;
        return state_->mark_owed(id, tag) == Result::Ok ? Drop::Owed : Drop::Unchanged;
    }
    Drop d = drop_locked(id, tag);
    if (d == Drop::Stuck) {
        stuck_[tag] = Stuck{id, false, 0};
        hold.keep();
    }
    return d;
}

Result PieceRemoval::finish(uint64_t id) {
    // The record's tags (the worker's round and the start copy them).
    File f;
    if (!state_->tags_of(id, &f) || !f.removing) return Result::NotFound;
    // Drops cut short by a kill first (at start nothing else holds a lock).
    for (const auto &[tag, before] : f.dropping) {
        TagHold hold(this, tag, 0);
        if (hold && settle_drop(id, tag, before) == Drop::Stuck) {
            stuck_[tag] = Stuck{id, false, 0};
            hold.keep();
        }
    }
    std::set<std::string> tags = f.held_tags;
    tags.insert(f.owed.begin(), f.owed.end());
    for (const std::string &tag : tags) {
        // A tag that owns more than one reference is backed again after
        // each drop: every round drops one, owes it or leaves it under way.
        for (bool again = true; again;) {
            if (give_back(id, tag) == Drop::Unchanged) return Result::Io;
            TagState now;
            again = state_->tag_of(id, tag, &now) && now.kind == TagKind::Backed;
        }
    }
    // Owed drops and commits under way keep the record, marked, for the
    // retries.
    Result r = state_->finish_removal(id);
    return r == Result::Exists ? Result::Ok : r;
}

bool PieceRemoval::pending_of(const UnclaimedKey &key) {
    ml::RankedLock g(pending_mu_);
    auto it = pending_.find(key.tag);
    return it != pending_.end() && std::any_of(it->second.begin(), it->second.end(),
                                               [&](const Pending &p) { return p.address == key.address; });
}

Result PieceRemoval::hold(uint64_t id, const std::string &tag, uint64_t session, const std::string &address) {
    const std::string normal = normal_tag(tag);
    Result r = state_->hold_tag(id, normal);
    TagState t;
    // Held without a reference, or backed (a further store of the same
    // BLOB): pending until the piece records the extent.
    if (r != Result::Ok || !can_name_a_blob(normal) || !state_->tag_of(id, normal, &t) ||
        (t.kind != TagKind::Unbacked && t.kind != TagKind::Backed))
        return r;
    // Where no commit is counted, no hold is pending: it claims nothing.
    if (!counts()) return r;
    ml::RankedLock g(pending_mu_);
    pending_[normal].push_back(Pending{id, session, address});
    return Result::Ok;
}

void PieceRemoval::session_ended(uint64_t session) {
    std::set<UnclaimedKey> keys;
    {
        ml::RankedLock g(pending_mu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            std::erase_if(it->second, [&](const Pending &p) {
                if (p.session != session) return false;
                keys.insert(UnclaimedKey{it->first, p.address});
                return true;
            });
            it = it->second.empty() ? pending_.erase(it) : std::next(it);
        }
    }
    // Their unclaimed references are given back by the worker.
    if (!keys.empty()) kick();
}

Result PieceRemoval::drop_tag(uint64_t id, const std::string &tag, uint64_t session) {
    const std::string normal = normal_tag(tag);
    TagState t;
    bool removing = false;
    if (!state_->tag_of(id, normal, &t, &removing) || removing) return Result::NotFound;
    bool pending = false, more_pending = false;
    {
        ml::RankedLock p(pending_mu_);
        auto it = pending_.find(normal);
        if (it != pending_.end()) {
            auto own = std::find_if(it->second.begin(), it->second.end(),
                                    [&](const Pending &h) { return h.id == id && h.session == session; });
            if (own != it->second.end()) {
                pending = true;
                it->second.erase(own);
            }
            // This record's holds of the tag still pending, of any session.
            more_pending =
                std::any_of(it->second.begin(), it->second.end(), [id](const Pending &h) { return h.id == id; });
            if (it->second.empty()) pending_.erase(it);
        }
    }
    // Another session's backup holds the tag on this record: refused, so
    // that its hold, its store's reference and what the piece owns stay.
    if (!pending && more_pending) return Result::Busy;
    if (pending) {
        // Its store's reference, if it took one, is unclaimed: given back
        // with the others once no hold of the tag is pending. The piece
        // keeps what its earlier stores of the BLOB own.
        Result r = Result::Ok;
        if (!more_pending && t.kind == TagKind::Unbacked) r = state_->mark_dropped(id, normal);
        kick();
        return r;
    }
    if (t.kind == TagKind::Unbacked) return state_->mark_dropped(id, normal);
    // A commit under way (older catalogues): settled by the count.
    if (t.kind == TagKind::Backing) return Result::Ok;
    if (t.kind == TagKind::Dropping || t.kind == TagKind::Owed) {
        // Given back again: one more of its references is owed (none when
        // every one it owns is already being given back).
        const Result r = state_->owe_again(id, normal);
        if (r == Result::Ok) kick();
        return r == Result::Exists ? Result::Ok : r;
    }
    if (t.kind != TagKind::Backed) return Result::NotFound;
    // Recorded owed, dropped by the worker.
    const Result r = state_->mark_owed(id, normal);
    if (r == Result::Ok) kick();
    return r;
}

Result PieceRemoval::set_extent(uint64_t id, uint64_t offset, const Extent &extent, uint64_t session) {
    const std::string normal = normal_tag(extent.tag);
    bool released = false;
    UnclaimedKey key{normal, ""};
    Result r;
    {
        // Held across the look and the write: no other claim, and no give
        // back of (tag, address) while this hold is pending, comes between.
        ml::RankedLock g(pending_mu_);
        auto it = pending_.find(normal);
        auto own = it == pending_.end() ? std::vector<Pending>::iterator{}
                                        : std::find_if(it->second.begin(), it->second.end(), [&](const Pending &h) {
                                              return h.id == id && h.session == session;
                                          });
        if (it == pending_.end() || own == it->second.end()) return state_->set_extent(id, offset, extent);
        // The hold's store succeeded: its piece claims one reference of
        // its own address, or records nothing.
        key.address = own->address;
        Unclaimed u;
        const bool any = state_->unclaimed(key, &u);
        const uint32_t free = any ? u.count - (u.releasing ? 1 : 0) : 0;
        // Kept: the catalogue still names the record (a record being
        // removed, or one whose name is gone, stays only in memory for its
        // holders).
        TagState t;
        bool removing = false, named = false;
        const bool kept = state_->tag_of(id, normal, &t, &removing, &named) && !removing && named;
        if (kept && (free == 0 || (t.kind != TagKind::Unbacked && t.kind != TagKind::Backed))) {
            // Its own commit's outcome not recorded yet (the count could
            // not be had; the retries settle it): Io. Else its store's
            // reference was not counted for this address (a commit from
            // another address, none tied to the plug-in, a change of the
            // count within the commit): the extent is refused, so that no
            // backup finishes owning nothing. The hold stays pending until
            // the plug-in gives the tag back or the session ends.
            return any && u.committing ? Result::Io : Result::Unclaimed;
        }
        bool claimed = false;
        r = kept ? state_->set_extent(id, offset, extent, &key, &claimed) : Result::NotFound;
        // NotFound: the record left the catalogue (its piece was deleted,
        // or is being removed, while its backup went on): it records no
        // extent and claims nothing, now or later, so its hold ends here
        // and its store's reference, unclaimed, is given back as any
        // other once no hold of the tag from the address is pending.
        if (r != Result::Ok && r != Result::NotFound) return r;
        it->second.erase(own);
        released = std::none_of(it->second.begin(), it->second.end(),
                                [&](const Pending &p) { return p.address == key.address; });
        if (it->second.empty()) pending_.erase(it);
    }
    // The worker gives back what no hold of the address can claim now.
    if (released) kick();
    return r;
}

bool PieceRemoval::commit_begin(const std::string &tag, const std::string &address, bool backup, Commit *commit) {
    const std::string normal = normal_tag(tag);
    // Every change of the tag's count runs under its lock, counted or not,
    // so that a count recorded before a change tells its outcome. A tag
    // left locked for the worker is settled by its next round, woken at
    // once rather than at its pace, or refused (lock_for_commit).
    commit->refused = lock_for_commit(normal);
    if (commit->refused != Refusal::None) {
        commit->why = refusal_text(commit->refused);
        return false;
    }
    commit->tag = normal;
    commit->address = address;
    commit->locked = true;
    // Counted only when it may be a backup's and a backup of the tag from
    // the same client is under way (a client of no known address is
    // none's).
    bool pending = false;
    if (backup && !address.empty()) {
        ml::RankedLock g(pending_mu_);
        auto it = pending_.find(normal);
        if (it != pending_.end())
            pending = std::any_of(it->second.begin(), it->second.end(),
                                  [&](const Pending &p) { return p.address == address; });
    }
    if (!pending) return true;
    bool exists = false;
    uint32_t before = 0;
    if (!references_.count(normal, &exists, &before) ||
        state_->begin_commit(UnclaimedKey{normal, address}, before) != Result::Ok) {
        // Uncounted, its reference would be no piece's.
        commit->locked = false;
        unlock_tag(normal);
        commit->refused = Refusal::Uncounted;
        commit->why = refusal_text(commit->refused);
        return false;
    }
    commit->counted = true;
    commit->before = before;
    return true;
}

bool PieceRemoval::settle_unclaimed_commit(const UnclaimedKey &key, uint32_t before, uint32_t extra) {
    bool exists = false;
    uint32_t now = 0;
    if (!counts_settled() || !references_.count(key.tag, &exists, &now)) return false;
    // The settled count alone says whether the commit took its references,
    // whatever the commit answered: one answered as failed may have been
    // made durable and come back at the pool's reopen (its references are
    // then unclaimed, given back as any other), one answered done is
    // counted as the count shows. A count off by any other amount counts
    // none: at worst a reference stays, never one is given back that was
    // not taken.
    const bool taken = exists && uint64_t(now) == uint64_t(before) + 1 + extra;
    Result r = state_->end_commit(key, taken ? 1 + extra : 0);
    return r == Result::Ok || r == Result::NotFound;
}

bool PieceRemoval::settle_commit(uint64_t id, const std::string &tag, uint32_t before) {
    bool exists = false;
    uint32_t now = 0;
    if (!counts_settled() || !references_.count(tag, &exists, &now)) return false;
    const bool taken = exists && uint64_t(now) == uint64_t(before) + 1;
    Result r = state_->settle_backing(id, tag, taken);
    return r == Result::Ok || r == Result::NotFound;
}

void PieceRemoval::commit_end(Commit *commit, bool ok) {
    if (!commit->locked) return;
    commit->locked = false;
    // The settled count decides, not the change's own answer (ok): a
    // change that failed and fenced the pool is settled by the worker once
    // the pool has been opened again (its session, this one, still holds
    // it now), since the reopen from the disk may redo it.
    (void)ok;
    if (commit->counted && !settle_unclaimed_commit(UnclaimedKey{commit->tag, commit->address}, commit->before, 0)) {
        // Handed to the worker (mu_ is not taken under a tag's lock): the
        // tag stays locked, no longer by this thread (as TagHold::keep).
        kept_tag(commit->tag);
        std::lock_guard<std::mutex> g(retry_mu_);
        stuck_handed_[commit->tag] = Stuck{0, true, 0, commit->address};
    } else {
        unlock_tag(commit->tag);
    }
    // Unclaimed references whose holds went meanwhile are given back by
    // the retry thread (not on the store's commit path).
    wake();
}

PieceRemoval::Drop PieceRemoval::settle_release(const UnclaimedKey &key, uint32_t before) {
    const std::string &tag = key.tag;
    bool exists = false;
    uint32_t now = 0;
    if (!counts_settled() || !references_.count(tag, &exists, &now)) return Drop::Stuck;
    // A BLOB that is gone took every reference with it.
    if (!exists || now == 0) return state_->end_release(key, UINT32_MAX) == Result::Ok ? Drop::Done : Drop::Stuck;
    if (now >= before && !references_.drop_one(tag)) {
        // Refused (the BLOB in use) or failed: the count says which, once
        // it is settled (a drop that fenced the pool may come back done).
        if (!counts_settled() || !references_.count(tag, &exists, &now)) return Drop::Stuck;
        if (exists && now >= before) return state_->end_release(key, 0) == Result::Ok ? Drop::Owed : Drop::Stuck;
    }
    return state_->end_release(key, 1) == Result::Ok ? Drop::Done : Drop::Stuck;
}

bool PieceRemoval::release_locked(const UnclaimedKey &key) {
    const std::string &tag = key.tag;
    TagHold hold(this, tag, 0);
    if (!hold) return false;  // its commit's end or the retries give them back
    for (;;) {
        if (pending_of(key)) return true;
        const std::map<UnclaimedKey, Unclaimed> all = state_->unclaimed();
        auto u = all.find(key);
        if (u == all.end() || (u->second.count == 0 && !u->second.releasing)) return true;
        if (u->second.committing) return false;  // settled by the retries
        uint32_t before = 0;
        if (u->second.releasing) {
            before = *u->second.releasing;
        } else {
            bool exists = false;
            if (!counts_settled() || !references_.count(tag, &exists, &before)) return false;
            if (!exists || before == 0) {
                if (state_->begin_release(key, 0) != Result::Ok) return false;
            } else if (state_->begin_release(key, before) != Result::Ok) {
                return false;
            }
        }
        const Drop d = settle_release(key, before);
        if (d == Drop::Stuck) {
            stuck_[tag] = Stuck{0, false, 0, key.address};
            hold.keep();
            return false;
        }
        if (d != Drop::Done) return false;
    }
}

Result PieceRemoval::remove(const std::string &share, const std::string &name) {
    uint64_t id = 0;
    Result r = state_->begin_removal(share, name, &id);
    return r == Result::Ok ? finish(id) : r;
}

Result PieceRemoval::deleted(const std::string &rel) {
    std::string share, name;
    if (!split_rel(rel, &share, &name)) return Result::NotFound;
    uint64_t id = 0;
    Result r = state_->begin_removal(share, name, &id);
    // Not marked: the record keeps its name and references, its file is
    // gone; the retries remove it (a start would too).
    uint64_t named = 0;
    if ((r == Result::Io || r == Result::NoSpace) && state_->named_id(share, name, &named)) {
        std::lock_guard<std::mutex> g(retry_mu_);
        undone_.insert({share, name, named});
    }
    if (r == Result::Ok) kick();
    return r;
}

int PieceRemoval::delete_status(const std::string &rel) {
    const Result r = deleted(rel);
    if (r == Result::Ok || r == Result::NotFound) return 0;
    // The file's removal is on the disk already (its unlink synced): the
    // piece is removed, and its record, whose write failed, is removed by
    // the retries or the next start, which give its references back.
    fprintf(stderr,
            "corvane_appliance: Warning: the removal of the deleted piece %s is not recorded yet (%s); it is "
            "finished once the catalogue can be written.\n",
            rel.c_str(), r == Result::NoSpace ? "no space left on the catalogue's disk" : "the catalogue's write failed");
    return 0;
}

Result PieceRemoval::gone(const std::string &share, const std::string &name) {
    uint64_t id = 0;
    Result r = state_->begin_removal(share, name, &id);
    if (r == Result::Ok) kick();
    return r;
}

size_t PieceRemoval::settle_interrupted(std::string *note) {
    auto told = [note](const std::string &what) {
        if (note != nullptr) *note += (note->empty() ? "" : "; ") + what;
    };
    size_t left = 0;
    // A change under way whose tag's lock is free was cut short (by a kill,
    // or its outcome is stuck elsewhere): the count settles it. One whose
    // tag is locked is being made, or waits in stuck_.
    auto busy = [&](const std::string &what) {
        ++left;
        told(what + " waits for its tag");
    };
    for (const File &f : state_->under_way()) {
        for (const auto &[tag, before] : f.backing) {
            TagHold hold(this, tag, 0);
            if (!hold) {
                busy("the commit of tag " + tag + " of record " + std::to_string(f.id));
                continue;
            }
            if (!settle_commit(f.id, tag, before)) {
                stuck_[tag] = Stuck{f.id, true, 0};
                hold.keep();
                ++left;
                told("the commit of tag " + tag + " of record " + std::to_string(f.id) + " is not settled");
            }
        }
        for (const auto &[tag, before] : f.dropping) {
            TagHold hold(this, tag, 0);
            if (!hold) {
                busy("the drop of tag " + tag + " of record " + std::to_string(f.id));
                continue;
            }
            if (settle_drop(f.id, tag, before) == Drop::Stuck) {
                stuck_[tag] = Stuck{f.id, false, 0};
                hold.keep();
                ++left;
                told("the drop of tag " + tag + " of record " + std::to_string(f.id) + " is not finished");
            }
        }
    }
    for (const auto &[key, u] : state_->unclaimed()) {
        if (!u.committing && !u.releasing) continue;
        TagHold hold(this, key.tag, 0);
        if (!hold) {
            busy(std::string("the ") + (u.committing ? "commit" : "drop") + " of an unclaimed reference of tag " +
                 key.tag);
            continue;
        }
        // Only this one change: giving back the others waits for every
        // change cut short to be settled.
        const bool settled = u.committing ? settle_unclaimed_commit(key, *u.committing, 0)
                                          : settle_release(key, *u.releasing) != Drop::Stuck;
        if (!settled) {
            stuck_[key.tag] = Stuck{0, bool(u.committing), 0, key.address};
            hold.keep();
            ++left;
            told(std::string("the ") + (u.committing ? "commit" : "drop") + " of an unclaimed reference of tag " +
                 key.tag + " is not settled");
        }
    }
    return left;
}

size_t PieceRemoval::retry() {
    ml::RankedLock g(mu_);
    uint64_t round = 0;
    {
        std::lock_guard<std::mutex> l(locks_mu_);
        round = ++rounds_begun_;
    }
    const size_t left = retry_round();
    // A commit waiting on a tag left for the worker looks again.
    {
        std::lock_guard<std::mutex> l(locks_mu_);
        rounds_ended_ = round;
    }
    locks_cv_.notify_all();
    return left;
}

std::string PieceRemoval::refusal_text(Refusal refused) const {
    switch (refused) {
        case Refusal::None: return "";
        case Refusal::Fenced: {
            const std::string cause = references_.unsettled_cause ? references_.unsettled_cause() : "";
            // The cause on a line of its own: an entry of the answer's own.
            return (cause.empty() ? std::string() : "The Blockpool is fenced after: " + cause + "\n") +
                   "The reference count of the BLOB is not settled: a change of it ended while the Blockpool took "
                   "no changes (fenced, or open read-only) and is settled once the pool has been opened again from "
                   "the disk, when no session uses it; the store is refused until then.";
        }
        case Refusal::Unsettled:
            return "The reference count of the BLOB is not settled: the outcome of an earlier change of it could "
                   "not be recorded yet.";
        case Refusal::Busy: return "Another store of the BLOB is being committed.";
        case Refusal::Uncounted:
            return "The store could not be counted for its backup: the reference count of the BLOB could not be "
                   "read or the catalogue not written.";
    }
    return "";
}

size_t PieceRemoval::retry_round() {
    {
        std::lock_guard<std::mutex> u(retry_mu_);
        stuck_.merge(stuck_handed_);
        stuck_handed_.clear();
    }
    // Changes whose outcome is not recorded: their tags are still locked.
    for (auto it = stuck_.begin(); it != stuck_.end();) {
        const std::string tag = it->first;
        const Stuck s = it->second;
        TagState t;
        bool settled = true;
        if (s.id == 0) {
            const UnclaimedKey key{tag, s.address};
            const std::map<UnclaimedKey, Unclaimed> all = state_->unclaimed();
            auto u = all.find(key);
            if (u != all.end() && s.commit && u->second.committing)
                settled = settle_unclaimed_commit(key, *u->second.committing, s.extra);
            else if (u != all.end() && !s.commit && u->second.releasing)
                settled = settle_release(key, *u->second.releasing) != Drop::Stuck;
        } else if (state_->tag_of(s.id, tag, &t)) {
            if (s.commit && t.kind == TagKind::Backing)
                settled = settle_commit(s.id, tag, t.count);
            else if (!s.commit && t.kind == TagKind::Dropping)
                settled = settle_drop(s.id, tag, t.count) != Drop::Stuck;
        }
        if (!settled) {
            ++it;
            continue;
        }
        it = stuck_.erase(it);
        unlock_tag(tag);
    }
    // Changes cut short, before anything else moves a count.
    size_t interrupted = settle_interrupted(nullptr);
    std::set<std::tuple<std::string, std::string, uint64_t>> undone;
    {
        std::lock_guard<std::mutex> u(retry_mu_);
        undone.swap(undone_);
    }
    for (auto it = undone.begin(); it != undone.end();) {
        const auto &[share, name, id] = *it;
        uint64_t named = 0;
        struct stat st;
        // Only while the name is still that record's and its file gone.
        bool keep = false;
        if (state_->named_id(share, name, &named) && named == id) {
            if (lstat((store_ + "/" + share + "/" + name).c_str(), &st) != 0) {
                const Result r = errno != ENOENT ? Result::Io : remove(share, name);
                keep = r == Result::Io || r == Result::NoSpace;
            }
        }
        it = keep ? std::next(it) : undone.erase(it);
    }
    const size_t undone_left = undone.size();
    if (!undone.empty()) {
        std::lock_guard<std::mutex> u(retry_mu_);
        undone_.insert(undone.begin(), undone.end());
    }
    for (uint64_t id : state_->removals()) {
        if (stopping_) break;
        finish(id);
    }
    for (const File &f : state_->unsettled()) {
        if (f.removing || stopping_) continue;
        for (const std::string &tag : f.owed) {
            // Drops owed one after another (a tag given back twice): each
            // done one leaves the next owed.
            for (int n = 0; n < 1024; ++n) {
                if (give_back(f.id, tag) != Drop::Done) break;
                TagState now;
                bool removing = false;
                if (!state_->tag_of(f.id, tag, &now, &removing) || now.kind != TagKind::Owed || removing) break;
            }
        }
    }
    size_t left = stuck_.size() + interrupted + undone_left + state_->removals().size();
    for (const File &f : state_->unsettled()) left += f.owed.size();
    // Unclaimed references no pending hold can claim.
    for (const auto &[key, u] : state_->unclaimed())
        if (stuck_.count(key.tag) == 0 && !pending_of(key) && !release_locked(key)) left += 1;
    return left;
}

void PieceRemoval::start_retries(int interval_ms, int longest_ms) {
    worker_ = true;
    retry_thread_ = std::thread([this, interval_ms, longest_ms] {
        std::unique_lock<std::mutex> g(retry_mu_);
        int wait = interval_ms;
        size_t left_before = 0;
        while (!stop_) {
            // Work handed over is not lost while a round runs: kicked_ stays.
            retry_cv_.wait_for(g, std::chrono::milliseconds(wait), [this] { return stop_ || kicked_; });
            if (stop_) break;
            kicked_ = false;
            g.unlock();
            const size_t left = retry();
            g.lock();
            wait = next_retry_wait(wait, interval_ms, longest_ms, left, left_before);
            if (wait > longest_wait_.load()) longest_wait_ = wait;
            left_before = left;
        }
    });
}

int PieceRemoval::next_retry_wait(int wait, int interval_ms, int longest_ms, size_t left, size_t left_before) {
    // Two rounds in a row that left work and no progress: the same failure
    // lasts, each try costs its failed calls and log lines.
    if (left == 0 || left < left_before || left_before == 0) return interval_ms;
    return std::max(interval_ms, std::min(longest_ms, wait > INT_MAX / 2 ? INT_MAX : wait * 2));
}

std::string PieceRemoval::recover() {
    std::string left;
    auto note = [&left](const std::string &what) { left += (left.empty() ? "" : "; ") + what; };
    {
        // Every change cut short is settled by its count first (a commit,
        // a record's drop, an unclaimed reference's drop): nothing else
        // moves a count before. What cannot be settled keeps its tag
        // locked for the retries.
        ml::RankedLock g(mu_);
        std::string unsettled;
        settle_interrupted(&unsettled);
        if (!unsettled.empty()) note(unsettled);
    }
    // Then removals are finished, owed drops retried and unclaimed
    // references given back (no backup is under way: none can claim them).
    retry();
    ml::RankedLock g(mu_);
    for (uint64_t id : state_->removals()) note("the removal of record " + std::to_string(id) + " is not finished");
    for (const auto &[key, u] : state_->unclaimed())
        note("the unclaimed references of tag " + key.tag + " are not given back");
    for (const auto &[share, name] : state_->names()) {
        if (stopping_) {
            note("the start was stopped");
            break;
        }
        // A record made for an earlier file of the name (a root put back
        // from a copy older than the file): taken as gone for this file,
        // as a record whose file is gone (its references given back); the
        // file stays, record-less, for the pass below.
        const std::string path = store_ + "/" + share + "/" + name;
        uint64_t id = 0;
        std::string recorded;
        struct stat st;
        if (state_->named_mark(share, name, &id, &recorded) && lstat(path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            FileMark mark;
            int why = 0;
            if (!read_mark(path, &mark, &why)) {
                note("cannot read the mark of " + path + ": " + strerror(why));
                continue;
            }
            if (!record_of_file(recorded, mark)) {
                if (remove(share, name) != Result::Ok)
                    note("the removal of the record of an earlier file " + path + " is not finished");
                continue;
            }
        }
        // An interrupted backup: its file goes first.
        bool incomplete = false;
        const std::string failed = unlink_incomplete(store_, share, name, &incomplete);
        if (!failed.empty()) note(failed);
        if (incomplete && remove(share, name) != Result::Ok)
            note("the removal of " + store_ + "/" + share + "/" + name + " is not finished");
    }
    if (!stopping_) {
        const std::string unnamed = remove_unnamed_incomplete();
        if (!unnamed.empty()) note(unnamed);
    }
    for (const File &f : state_->unsettled())
        for (const std::string &tag : f.owed) note("the drop of tag " + tag + " of record " + std::to_string(f.id) + " is owed");
    return left;
}

std::string PieceRemoval::unowned_references() {
    const bool counted = counts();
    ml::RankedLock g(mu_);
    // Each tag's references that the catalogue accounts for: what the
    // named records' holds own, and the unclaimed lines' counts. The
    // counts are compared only when everything is settled and commits are
    // counted; the BLOBs are looked for in any case.
    bool compare = counted && stuck_.empty() && state_->removals().empty() && state_->unsettled().empty();
    std::map<std::string, uint64_t> owned = state_->owned_references();
    for (const auto &[key, u] : state_->unclaimed()) {
        if (u.committing || u.releasing) compare = false;
        owned[key.tag] += u.count;
    }
    std::string out;
    std::set<std::string> missing;
    auto check = [&](const std::string &tag, bool exists, uint32_t now) {
        const uint64_t n = owned[tag];
        if (!exists || now == 0) missing.insert(tag);
        if (!compare || !exists || now <= n) return;
        out += (out.empty() ? "" : "; ") + std::string("tag ") + tag + " has " + std::to_string(now - n) +
               " reference(s) that no piece owns and no unclaimed line keeps (another Blockpool client's, or "
               "left by an older appliance): not given back";
    };
    std::vector<std::string> tags;
    tags.reserve(owned.size());
    for (const auto &[tag, n] : owned)
        if (can_name_a_blob(tag)) tags.push_back(tag);
    // The BLOBs the pieces read from, held or not.
    for (const std::string &tag : state_->extent_tags())
        if (owned.count(tag) == 0 && can_name_a_blob(tag)) tags.push_back(tag);
    if (references_.count_each) {
        // One store session for them all: a session per tag would cost the
        // start a session's set-up and end for every piece kept.
        references_.count_each(tags, check);
    } else {
        for (const std::string &tag : tags) {
            bool exists = false;
            uint32_t now = 0;
            if (references_.count(tag, &exists, &now)) check(tag, exists, now);
        }
    }
    // A BLOB that pieces read from and the pool no longer has, or has with
    // no reference left (its damage could not be repaired): the
    // administrator learns which pieces cannot be restored.
    // The line stays bounded however much is lost: the first BLOBs, and
    // the first pieces of each, then how many more.
    constexpr size_t kBlobsNamed = 10, kPiecesNamed = 5;
    const std::map<std::string, std::vector<std::string>> users = state_->pieces_using(missing);
    size_t told = 0;
    for (const std::string &tag : missing) {
        if (told++ == kBlobsNamed) {
            out += "; and " + std::to_string(missing.size() - kBlobsNamed) + " more such BLOB(s)";
            break;
        }
        std::string pieces;
        const auto found = users.find(tag);
        const size_t n = found == users.end() ? 0 : found->second.size();
        for (size_t i = 0; i < n && i < kPiecesNamed; i++) pieces += (i == 0 ? "" : ", ") + found->second[i];
        if (n > kPiecesNamed) pieces += " and " + std::to_string(n - kPiecesNamed) + " more";
        out += (out.empty() ? "" : "; ") + std::string("BLOB ") + tag +
               " is not in the Blockpool (damaged beyond repair): the pieces that use it cannot be restored: " +
               (pieces.empty() ? std::string("none named") : pieces);
    }
    return out;
}

namespace {

// The answer of a read of the mark into buf (size kMarkMax + 1): n bytes
// or -1 with errno.
bool took_mark(ssize_t n, const char *buf, PieceRemoval::FileMark *out, int *why) {
    *out = PieceRemoval::FileMark{};
    int e = 0;
    if (n >= 0 && size_t(n) <= PieceRemoval::kMarkMax) {
        out->present = true;
        out->value.assign(buf, size_t(n));
        return true;
    }
    if (n >= 0) {
        e = ERANGE;
    } else if (errno == ENODATA || errno == ENOTSUP) {
        return true;
    } else {
        e = errno;
    }
    if (why != nullptr) *why = e;
    return false;
}

// Whether the file was written through the data mover, by the size of
// DM_WRITTEN_ATTRIBUTE (n, or -1 with errno).
bool took_written(ssize_t n, PieceRemoval::FileMark *out, int *why) {
    if (n >= 0 || errno == ENODATA || errno == ENOTSUP) {
        out->written = n >= 0;
        return true;
    }
    if (why != nullptr) *why = errno;
    return false;
}

}  // namespace

bool PieceRemoval::read_mark(int fd, FileMark *out, int *why) {
    char buf[kMarkMax + 1];
    const ssize_t n = fgetxattr(fd, kOpenedAttribute, buf, sizeof buf);
    return took_mark(n, buf, out, why) && took_written(fgetxattr(fd, DM_WRITTEN_ATTRIBUTE, nullptr, 0), out, why);
}

bool PieceRemoval::read_mark(const std::string &path, FileMark *out, int *why) {
    char buf[kMarkMax + 1];
    const ssize_t n = lgetxattr(path.c_str(), kOpenedAttribute, buf, sizeof buf);
    return took_mark(n, buf, out, why) &&
           took_written(lgetxattr(path.c_str(), DM_WRITTEN_ATTRIBUTE, nullptr, 0), out, why);
}

bool PieceRemoval::new_mark(std::string *out) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    out->assign(reinterpret_cast<const char *>(bytes), sizeof bytes);
    return true;
}

bool PieceRemoval::bytes_elsewhere(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
           lgetxattr(path.c_str(), kOpenedAttribute, nullptr, 0) >= 0 &&
           lgetxattr(path.c_str(), kCompleteAttribute, nullptr, 0) >= 0 &&
           lgetxattr(path.c_str(), DM_WRITTEN_ATTRIBUTE, nullptr, 0) < 0 && errno == ENODATA;
}

std::string PieceRemoval::unrecorded_pieces() const {
    if (unrecorded_count_ == 0) return "";
    std::string text = std::to_string(unrecorded_count_) +
                       " complete piece(s) in the store have no record in the MI catalogue, and their files hold "
                       "none of their bytes (their records named them in the Blockpool): ";
    bool first = true;
    for (const std::string &piece : unrecorded_) {
        text += (first ? "" : ", ") + piece;
        first = false;
    }
    if (unrecorded_count_ > unrecorded_.size()) text += ", ...";
    return text + "; they cannot be restored until the catalogue that records them is back; left in place";
}

std::string PieceRemoval::remove_unnamed_incomplete() {
    constexpr size_t kNamed = 5;  // unrecorded pieces named in the notice
    unrecorded_.clear();
    unrecorded_count_ = 0;
    std::unordered_set<std::string> named;
    for (const auto &[share, name] : state_->names()) named.insert(share + "/" + name);
    std::string left;
    auto note = [&left](const std::string &what) { left += (left.empty() ? "" : "; ") + what; };
    std::error_code ec;
    std::filesystem::directory_iterator shares(store_, ec), end;
    if (ec) return ec == std::errc::no_such_file_or_directory ? "" : "cannot list " + store_ + ": " + ec.message();
    for (; shares != end; shares.increment(ec)) {
        if (ec) break;
        if (!shares->is_directory(ec) || shares->is_symlink(ec)) continue;
        const std::string share = shares->path().filename().string();
        std::error_code in;
        std::filesystem::directory_iterator files(shares->path(), in);
        for (; !in && files != end; files.increment(in)) {
            const std::string name = files->path().filename().string();
            if (named.count(share + "/" + name) != 0) continue;
            // No record names it: the file of an open whose record was
            // never written (a kill between them) is empty, as the open
            // made it, and carries the open's mark. Anything else stays: a
            // file with data in it is no such open's (the store folder may
            // hold other things, such as a Blockpool root and its
            // catalogue), nor is one without the mark (a data-mover client
            // made it by name), a complete piece or anything not a regular
            // file.
            struct stat st;
            if (fstatat(AT_FDCWD, files->path().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size != 0 || lgetxattr(files->path().c_str(), kOpenedAttribute, nullptr, 0) < 0)
                continue;
            bool incomplete = false;
            const std::string failed = unlink_incomplete(store_, share, name, &incomplete);
            if (!failed.empty()) note(failed);
            if (failed.empty() && !incomplete && bytes_elsewhere(files->path().string())) {
                // The first names in their order, whatever the folders' order.
                unrecorded_.insert(share + "/" + name);
                if (unrecorded_.size() > kNamed) unrecorded_.erase(std::prev(unrecorded_.end()));
                unrecorded_count_++;
            }
        }
        if (in) note("cannot list " + shares->path().string() + ": " + in.message());
    }
    if (ec) note("cannot list " + store_ + ": " + ec.message());
    return left;
}

}  // namespace appliance
