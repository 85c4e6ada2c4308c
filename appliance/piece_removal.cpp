// The references of the stand-in appliance's pieces (see piece_removal.h).
#include "appliance/piece_removal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace appliance {

namespace {

// The attribute only a complete backup piece carries (set through the data
// mover, which keeps "user." attributes).
constexpr const char *kCompleteAttribute = "user.backup_info";

// How long a change of a tag's count waits for its lock: another change of
// the tag (a store's finish, a drop) holds it for that change only. Past it
// the change fails rather than wait longer.
constexpr int kCommitWaitMs = 120000;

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

PieceRemoval::~PieceRemoval() {
    {
        std::lock_guard<std::mutex> g(retry_mu_);
        stop_ = true;
    }
    retry_cv_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();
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
    std::unique_lock<std::mutex> g(locks_mu_);
    if (!locks_cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return locked_.count(tag) == 0; }))
        return false;
    locked_.insert(tag);
    return true;
}

void PieceRemoval::unlock_tag(const std::string &tag) {
    {
        std::lock_guard<std::mutex> g(locks_mu_);
        locked_.erase(tag);
    }
    locks_cv_.notify_all();
}

PieceRemoval::Drop PieceRemoval::settle_drop(uint64_t id, const std::string &tag, uint32_t before) {
    bool exists = false;
    uint32_t now = 0;
    if (!can_name_a_blob(tag)) return state_->mark_dropped(id, tag, true) == Result::Ok ? Drop::Done : Drop::Stuck;
    if (!references_.count(tag, &exists, &now)) return Drop::Stuck;
    if (exists && now >= before && !references_.drop_one(tag)) {
        // Refused (the BLOB in use) or failed: the count says which.
        if (!references_.count(tag, &exists, &now)) return Drop::Stuck;
        if (exists && now >= before)
            return state_->mark_owed(id, tag) == Result::Ok ? Drop::Owed : Drop::Stuck;
    }
    return state_->mark_dropped(id, tag) == Result::Ok ? Drop::Done : Drop::Stuck;
}

PieceRemoval::Drop PieceRemoval::drop_locked(uint64_t id, const std::string &tag) {
    bool exists = false;
    uint32_t now = 0;
    // A BLOB that is gone took every reference of the tag with it.
    if (!can_name_a_blob(tag) || (references_.count(tag, &exists, &now) && (!exists || now == 0)))
        return state_->mark_dropped(id, tag, true) == Result::Ok ? Drop::Done : Drop::Unchanged;
    if (!references_.count(tag, &exists, &now))
        return state_->mark_owed(id, tag) == Result::Ok ? Drop::Owed : Drop::Unchanged;
    if (state_->mark_dropping(id, tag, now) != Result::Ok) return Drop::Unchanged;
    return settle_drop(id, tag, now);
}

Result PieceRemoval::give_back(uint64_t id, const std::string &tag) {
    TagHold hold(this, tag, 0);
    if (!hold) {
        // A commit of the tag is under way: owed, dropped once it is over.
        File f;
        if (state_->file(id, &f) && f.owed.count(tag) != 0) return Result::Ok;
        return state_->mark_owed(id, tag);
    }
    Drop d = drop_locked(id, tag);
    if (d == Drop::Stuck) {
        stuck_[tag] = Stuck{id, false, false, 0};
        hold.keep();
    }
    return d == Drop::Unchanged ? Result::Io : Result::Ok;
}

Result PieceRemoval::finish(uint64_t id) {
    File f;
    if (!state_->file(id, &f) || !f.removing) return Result::NotFound;
    // Drops cut short by a kill first (at start nothing else holds a lock).
    for (const auto &[tag, before] : f.dropping) {
        TagHold hold(this, tag, 0);
        if (hold && settle_drop(id, tag, before) == Drop::Stuck) {
            stuck_[tag] = Stuck{id, false, false, 0};
            hold.keep();
        }
    }
    std::set<std::string> tags = f.held_tags;
    tags.insert(f.owed.begin(), f.owed.end());
    for (const std::string &tag : tags) {
        // A tag that owns more than one reference is backed again after
        // each drop: every round drops one, owes it or leaves it under way.
        for (bool again = true; again;) {
            Result r = give_back(id, tag);
            if (r != Result::Ok) return r;
            File now;
            again = state_->file(id, &now) && now.held_tags.count(tag) != 0;
        }
    }
    // Owed drops and commits under way keep the record, marked, for the
    // retries.
    Result r = state_->finish_removal(id);
    return r == Result::Exists ? Result::Ok : r;
}

bool PieceRemoval::pending_of(const UnclaimedKey &key) {
    std::lock_guard<std::mutex> g(pending_mu_);
    auto it = pending_.find(key.tag);
    return it != pending_.end() && std::any_of(it->second.begin(), it->second.end(),
                                               [&](const Pending &p) { return p.address == key.address; });
}

Result PieceRemoval::hold(uint64_t id, const std::string &tag, uint64_t session, const std::string &address) {
    const std::string normal = normal_tag(tag);
    Result r = state_->hold_tag(id, normal);
    File f;
    // Held without a reference, or backed (a further store of the same
    // BLOB): pending until the piece records the extent.
    if (r != Result::Ok || !can_name_a_blob(normal) || !state_->file(id, &f) ||
        (f.unbacked.count(normal) == 0 && f.held_tags.count(normal) == 0))
        return r;
    std::lock_guard<std::mutex> g(pending_mu_);
    pending_[normal].push_back(Pending{id, session, address});
    return Result::Ok;
}

void PieceRemoval::session_ended(uint64_t session) {
    std::set<UnclaimedKey> keys;
    {
        std::lock_guard<std::mutex> g(pending_mu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            std::erase_if(it->second, [&](const Pending &p) {
                if (p.session != session) return false;
                keys.insert(UnclaimedKey{it->first, p.address});
                return true;
            });
            it = it->second.empty() ? pending_.erase(it) : std::next(it);
        }
    }
    if (keys.empty()) return;
    std::lock_guard<std::mutex> g(mu_);
    for (const UnclaimedKey &key : keys) release_locked(key);
}

Result PieceRemoval::drop_tag(uint64_t id, const std::string &tag) {
    const std::string normal = normal_tag(tag);
    std::lock_guard<std::mutex> g(mu_);
    File f;
    if (!state_->file(id, &f) || f.removing) return Result::NotFound;
    bool pending = false, more_pending = false;
    std::string address;
    {
        std::lock_guard<std::mutex> p(pending_mu_);
        auto it = pending_.find(normal);
        if (it != pending_.end()) {
            auto own =
                std::find_if(it->second.begin(), it->second.end(), [id](const Pending &h) { return h.id == id; });
            if (own != it->second.end()) {
                pending = true;
                address = own->address;
                it->second.erase(own);
                more_pending =
                    std::any_of(it->second.begin(), it->second.end(), [id](const Pending &h) { return h.id == id; });
            }
            if (it->second.empty()) pending_.erase(it);
        }
    }
    if (pending) {
        // Its store's reference, if it took one, is unclaimed: given back
        // with the others once no hold of the tag is pending. The piece
        // keeps what its earlier stores of the BLOB own.
        Result r = Result::Ok;
        if (!more_pending && f.unbacked.count(normal) != 0) r = state_->mark_dropped(id, normal);
        release_locked(UnclaimedKey{normal, address});
        return r;
    }
    if (f.unbacked.count(normal) != 0) return state_->mark_dropped(id, normal);
    if (f.dropping.count(normal) != 0 || f.owed.count(normal) != 0 || f.backing.count(normal) != 0) return Result::Ok;
    if (f.held_tags.count(normal) == 0) return Result::NotFound;
    return give_back(id, normal);
}

Result PieceRemoval::set_extent(uint64_t id, uint64_t offset, const Extent &extent, uint64_t session) {
    const std::string normal = normal_tag(extent.tag);
    bool released = false;
    UnclaimedKey key{normal, ""};
    Result r;
    {
        std::lock_guard<std::mutex> g(pending_mu_);
        auto it = pending_.find(normal);
        auto own = it == pending_.end() ? std::vector<Pending>::iterator{}
                                        : std::find_if(it->second.begin(), it->second.end(), [&](const Pending &h) {
                                              return h.id == id && h.session == session;
                                          });
        if (it == pending_.end() || own == it->second.end()) return state_->set_extent(id, offset, extent);
        // The hold's store succeeded: its piece claims one reference of
        // its own address (none unclaimed only when its commit was not
        // counted; it then owns none, as a hold whose store's reference
        // nobody counted).
        key.address = own->address;
        r = state_->set_extent(id, offset, extent, &key);
        if (r != Result::Ok) return r;
        it->second.erase(own);
        released = std::none_of(it->second.begin(), it->second.end(),
                                [&](const Pending &p) { return p.address == key.address; });
        if (it->second.empty()) pending_.erase(it);
    }
    if (released) {
        std::lock_guard<std::mutex> g(mu_);
        release_locked(key);
    }
    return r;
}

bool PieceRemoval::commit_begin(const std::string &tag, const std::string &address, bool backup, Commit *commit) {
    const std::string normal = normal_tag(tag);
    // Every change of the tag's count runs under its lock, counted or not,
    // so that a count recorded before a change tells its outcome.
    if (!lock_tag(normal, kCommitWaitMs)) return false;
    commit->tag = normal;
    commit->address = address;
    commit->locked = true;
    // Counted only when it may be a backup's and a backup of the tag from
    // the same client is under way (a client of no known address is
    // none's).
    bool pending = false;
    if (backup && !address.empty()) {
        std::lock_guard<std::mutex> g(pending_mu_);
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
        return false;
    }
    commit->counted = true;
    commit->before = before;
    return true;
}

bool PieceRemoval::settle_unclaimed_commit(const UnclaimedKey &key, uint32_t before, bool ok, uint32_t extra) {
    bool exists = false;
    uint32_t now = 0;
    if (!references_.count(key.tag, &exists, &now)) return false;
    // Only a commit that succeeded and whose references the count shows (a
    // count off by any other amount counts none: at worst a reference
    // stays, never one is given back that was not taken).
    const bool taken = ok && exists && uint64_t(now) == uint64_t(before) + 1 + extra;
    Result r = state_->end_commit(key, taken ? 1 + extra : 0);
    return r == Result::Ok || r == Result::NotFound;
}

bool PieceRemoval::settle_commit(uint64_t id, const std::string &tag, uint32_t before) {
    bool exists = false;
    uint32_t now = 0;
    if (!references_.count(tag, &exists, &now)) return false;
    const bool taken = exists && uint64_t(now) == uint64_t(before) + 1;
    Result r = state_->settle_backing(id, tag, taken);
    return r == Result::Ok || r == Result::NotFound;
}

void PieceRemoval::commit_end(Commit *commit, bool ok) {
    if (!commit->locked) return;
    commit->locked = false;
    if (commit->counted &&
        !settle_unclaimed_commit(UnclaimedKey{commit->tag, commit->address}, commit->before, ok, 0)) {
        std::lock_guard<std::mutex> g(mu_);
        stuck_[commit->tag] = Stuck{0, true, ok, 0, commit->address};
    } else {
        unlock_tag(commit->tag);
    }
    // Unclaimed references whose holds went meanwhile are given back by
    // the retry thread (not on the store's commit path).
    retry_cv_.notify_all();
}

PieceRemoval::Drop PieceRemoval::settle_release(const UnclaimedKey &key, uint32_t before) {
    const std::string &tag = key.tag;
    bool exists = false;
    uint32_t now = 0;
    if (!references_.count(tag, &exists, &now)) return Drop::Stuck;
    // A BLOB that is gone took every reference with it.
    if (!exists || now == 0) return state_->end_release(key, UINT32_MAX) == Result::Ok ? Drop::Done : Drop::Stuck;
    if (now >= before && !references_.drop_one(tag)) {
        // Refused (the BLOB in use) or failed: the count says which.
        if (!references_.count(tag, &exists, &now)) return Drop::Stuck;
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
            if (!references_.count(tag, &exists, &before)) return false;
            if (!exists || before == 0) {
                if (state_->begin_release(key, 0) != Result::Ok) return false;
            } else if (state_->begin_release(key, before) != Result::Ok) {
                return false;
            }
        }
        const Drop d = settle_release(key, before);
        if (d == Drop::Stuck) {
            stuck_[tag] = Stuck{0, false, false, 0, key.address};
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
    std::lock_guard<std::mutex> g(mu_);
    File f;
    const bool named = state_->find(share, name, &f);
    Result r = remove(share, name);
    // Not marked: the record keeps its name and references, its file is
    // gone; the retries remove it (a start would too).
    if (r == Result::Io && named && state_->find(share, name, &f) && !f.removing) undone_.insert({share, name, f.id});
    return r;
}

Result PieceRemoval::gone(const std::string &share, const std::string &name) {
    std::lock_guard<std::mutex> g(mu_);
    return remove(share, name);
}

size_t PieceRemoval::retry() {
    std::lock_guard<std::mutex> g(mu_);
    // Changes whose outcome is not recorded: their tags are still locked.
    for (auto it = stuck_.begin(); it != stuck_.end();) {
        const std::string tag = it->first;
        const Stuck s = it->second;
        File f;
        bool settled = true;
        if (s.id == 0) {
            const UnclaimedKey key{tag, s.address};
            const std::map<UnclaimedKey, Unclaimed> all = state_->unclaimed();
            auto u = all.find(key);
            if (u != all.end() && s.commit && u->second.committing)
                settled = settle_unclaimed_commit(key, *u->second.committing, s.ok, s.extra);
            else if (u != all.end() && !s.commit && u->second.releasing)
                settled = settle_release(key, *u->second.releasing) != Drop::Stuck;
        } else if (state_->file(s.id, &f)) {
            if (s.commit) {
                auto b = f.backing.find(tag);
                if (b != f.backing.end()) settled = settle_commit(s.id, tag, b->second);
            } else {
                auto d = f.dropping.find(tag);
                if (d != f.dropping.end()) settled = settle_drop(s.id, tag, d->second) != Drop::Stuck;
            }
        }
        if (!settled) {
            ++it;
            continue;
        }
        it = stuck_.erase(it);
        unlock_tag(tag);
    }
    for (auto it = undone_.begin(); it != undone_.end();) {
        const auto &[share, name, id] = *it;
        File f;
        struct stat st;
        // Only while the name is still that record's and its file gone.
        bool keep = false;
        if (state_->find(share, name, &f) && f.id == id) {
            if (lstat((store_ + "/" + share + "/" + name).c_str(), &st) != 0)
                keep = errno != ENOENT || remove(share, name) == Result::Io;
        }
        it = keep ? std::next(it) : undone_.erase(it);
    }
    for (uint64_t id : state_->removals()) finish(id);
    for (const File &f : state_->unsettled()) {
        if (f.removing) continue;
        for (const std::string &tag : f.owed) give_back(f.id, tag);
    }
    size_t left = stuck_.size() + undone_.size() + state_->removals().size();
    for (const File &f : state_->unsettled()) left += f.owed.size();
    // Unclaimed references no pending hold can claim.
    for (const auto &[key, u] : state_->unclaimed())
        if (stuck_.count(key.tag) == 0 && !pending_of(key) && !release_locked(key)) left += 1;
    return left;
}

void PieceRemoval::start_retries(int interval_ms) {
    retry_thread_ = std::thread([this, interval_ms] {
        std::unique_lock<std::mutex> g(retry_mu_);
        while (!stop_) {
            retry_cv_.wait_for(g, std::chrono::milliseconds(interval_ms));
            if (stop_) break;
            g.unlock();
            retry();
            g.lock();
        }
    });
}

std::string PieceRemoval::recover() {
    std::string left;
    auto note = [&left](const std::string &what) { left += (left.empty() ? "" : "; ") + what; };
    {
        std::lock_guard<std::mutex> g(mu_);
        // Commits cut short: the count says whether each took its reference.
        for (const File &f : state_->unsettled()) {
            for (const auto &[tag, before] : f.backing) {
                TagHold hold(this, tag, 0);
                if (hold && !settle_commit(f.id, tag, before)) {
                    stuck_[tag] = Stuck{f.id, true, true, 0};
                    hold.keep();
                    note("the commit of tag " + tag + " of " + f.share + "/" + f.name + " is not settled");
                }
            }
        }
        // No backup is under way: unclaimed references are given back, a
        // commit or a drop cut short settled by the count first (a tag's
        // other addresses' wait for it: one change of a count at a time).
        for (const auto &[key, u] : state_->unclaimed()) {
            const std::string &tag = key.tag;
            if (u.committing) {
                TagHold hold(this, tag, 0);
                if (hold && !settle_unclaimed_commit(key, *u.committing, true, 0)) {
                    stuck_[tag] = Stuck{0, true, true, 0, key.address};
                    hold.keep();
                    note("the commit of tag " + tag + " is not settled");
                }
            } else if (u.releasing) {
                release_locked(key);
            }
        }
        for (const auto &[key, u] : state_->unclaimed()) {
            if (stuck_.count(key.tag) != 0 || !release_locked(key))
                note("the unclaimed references of tag " + key.tag + " are not given back");
        }
        for (uint64_t id : state_->removals()) {
            if (finish(id) != Result::Ok) note("the removal of record " + std::to_string(id) + " is not finished");
        }
        for (const File &f : state_->named()) {
            for (const auto &[tag, before] : f.dropping) {
                TagHold hold(this, tag, 0);
                if (hold && settle_drop(f.id, tag, before) == Drop::Stuck) {
                    stuck_[tag] = Stuck{f.id, false, false, 0};
                    hold.keep();
                    note("the drop of tag " + tag + " of " + f.share + "/" + f.name + " is not finished");
                }
            }
        }
    }
    retry();
    std::lock_guard<std::mutex> g(mu_);
    for (const File &f : state_->named()) {
        // An interrupted backup: its file goes first.
        bool incomplete = false;
        const std::string failed = unlink_incomplete(store_, f.share, f.name, &incomplete);
        if (!failed.empty()) note(failed);
        if (incomplete && remove(f.share, f.name) != Result::Ok)
            note("the removal of " + store_ + "/" + f.share + "/" + f.name + " is not finished");
    }
    for (const File &f : state_->unsettled())
        for (const std::string &tag : f.owed) note("the drop of tag " + tag + " of record " + std::to_string(f.id) + " is owed");
    return left;
}

}  // namespace appliance
