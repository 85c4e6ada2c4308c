// State of the stand-in appliance (see appliance_state.h).
#include "appliance/appliance_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace appliance {

namespace {

// The errno value of this thread's last catalogue write that failed.
thread_local int t_write_errno = 0;

// A backup's change that could not be saved: NoSpace when the catalogue's
// file system is full (the client is told so), else Io.
Result unsaved() { return t_write_errno == ENOSPC || t_write_errno == EDQUOT ? Result::NoSpace : Result::Io; }

// Whether the record has the tag in any state.
bool has_tag(const File &f, const std::string &tag) {
    return f.held_tags.count(tag) != 0 || f.unbacked.count(tag) != 0 || f.backing.count(tag) != 0 ||
           f.owed.count(tag) != 0 || f.dropping.count(tag) != 0;
}

}  // namespace

std::string State::use_catalogue(const std::string &path) {
    ml::RankedLock g(mu_);
    catalogue_.set_hooks(file_hook_, file_fault_);
    if (floor_ != 0) catalogue_.set_floor(floor_);
    CatalogueRead read;
    std::string bad = catalogue_.open(path, &read);
    if (!bad.empty()) return bad;
    have_catalogue_ = true;
    files_.swap(read.files);
    unclaimed_.swap(read.unclaimed);
    names_.clear();
    removing_.clear();
    unsettled_.clear();
    under_way_.clear();
    for (const auto &[id, f] : files_) {
        if (!f.removing) names_.emplace_hint(names_.end(), std::make_pair(f.share, f.name), id);
        reindex(id);
    }
    next_id_ = read.next_id;
    return "";
}

bool State::kept(const File &f) const {
    if (f.removing) return true;
    auto it = names_.find(std::make_pair(f.share, f.name));
    return it != names_.end() && it->second == f.id;
}

void State::reindex(uint64_t id) {
    const File *f = by_id(id);
    auto put = [id](std::set<uint64_t> &index, bool in) {
        if (in)
            index.insert(id);
        else
            index.erase(id);
    };
    put(removing_, f != nullptr && f->removing);
    put(unsettled_, f != nullptr && (!f->backing.empty() || !f->owed.empty()));
    put(under_way_, f != nullptr && (!f->backing.empty() || !f->dropping.empty()));
}

bool State::record(std::initializer_list<uint64_t> ids, const UnclaimedKey *key, bool next) {
    if (!have_catalogue_) return true;
    std::string change;
    if (next) change += "next " + std::to_string(next_id_) + "\n";
    if (key != nullptr) {
        auto it = unclaimed_.find(*key);
        catalogue_unclaimed_text(*key, it == unclaimed_.end() ? Unclaimed{} : it->second, &change);
    }
    // Records whose leaving a failed write did not say yet go first (a
    // record below may take one's name).
    for (uint64_t id : forgotten_) change += "gone " + std::to_string(id) + "\n";
    for (uint64_t id : ids) {
        const File *f = by_id(id);
        if (f != nullptr && kept(*f))
            catalogue_record_text(*f, &change);
        else
            change += "gone " + std::to_string(id) + "\n";
    }
    const int e = catalogue_.append(change);
    if (e != 0) {
        t_write_errno = e;
        return false;
    }
    forgotten_.clear();
    if (catalogue_.snapshot_due()) {
        // What the log's changes led to: the records the catalogue keeps.
        bool head = true;
        auto it = files_.begin();
        auto body = [&](std::string *out) REQUIRES(mu_) {
            if (head) {
                *out += "next " + std::to_string(next_id_) + "\n";
                for (const auto &[k, u] : unclaimed_) catalogue_unclaimed_text(k, u, out);
                head = false;
            }
            for (; it != files_.end() && out->size() < (size_t(1) << 20); ++it)
                if (kept(it->second)) catalogue_record_text(it->second, out);
            return it != files_.end();
        };
        // A failure leaves the log to grow: the change is on disk.
        const int failed = catalogue_.snapshot(body);
        if (failed != 0) fprintf(stderr, "corvane_appliance: Notice: the catalogue's new snapshot failed: %s\n",
                                 strerror(failed));
    }
    return true;
}

std::string State::load_users(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "cannot read users file " + path;
    if (st.st_mode & 077) return "users file " + path + " must not be accessible by group or others";
    std::ifstream in(path);
    if (!in) return "cannot read users file " + path;
    std::map<std::string, std::string> users;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return "users file " + path + " line " + std::to_string(n) + ": expected user:password";
        }
        users[line.substr(0, colon)] = line.substr(colon + 1);
    }
    ml::RankedLock g(mu_);
    users_.swap(users);
    return "";
}

bool State::password_of(const std::string &user, std::string *password) const {
    ml::RankedLock g(mu_);
    auto it = users_.find(user);
    if (it == users_.end()) return false;
    *password = it->second;
    return true;
}

void State::set_free_space(uint64_t bytes) {
    ml::RankedLock g(mu_);
    free_space_ = bytes;
}

void State::set_refuse_space(bool on) {
    ml::RankedLock g(mu_);
    refuse_space_ = on;
}

uint64_t State::free_space() const {
    ml::RankedLock g(mu_);
    return free_space_;
}

File *State::by_id(uint64_t id) {
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : &it->second;
}

const File *State::by_id(uint64_t id) const {
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : &it->second;
}

Result State::open(const std::string &share, const std::string &name, bool create,
                   bool exclusive, uint64_t *id, const std::string &user) {
    if (share.empty() || name.empty()) return Result::BadName;
    ml::RankedLock g(mu_);
    auto key = std::make_pair(share, name);
    auto it = names_.find(key);
    if (it == names_.end()) {
        if (!create) return Result::NotFound;
        File f;
        f.id = next_id_++;
        f.share = share;
        f.name = name;
        f.owner = user;
        it = names_.emplace(key, f.id).first;
        files_.emplace(f.id, f);
        if (!record({f.id}, nullptr, true)) {
            files_.erase(f.id);
            names_.erase(it);
            next_id_--;
            return unsaved();
        }
    } else if (!user.empty() && !files_.at(it->second).owner.empty() && files_.at(it->second).owner != user) {
        // Another user's piece is not there for this login.
        return Result::NotFound;
    } else if (create && exclusive) {
        return Result::Exists;
    }
    File &f = files_.at(it->second);
    f.open_count++;
    *id = f.id;
    return Result::Ok;
}

void State::set_file_hook(FileHook hook) {
    ml::RankedLock g(mu_);
    file_hook_ = hook;
    catalogue_.set_hooks(file_hook_, file_fault_);
}

void State::set_file_fault(FileFault fault) {
    ml::RankedLock g(mu_);
    file_fault_ = fault;
    catalogue_.set_hooks(file_hook_, file_fault_);
}

void State::set_catalogue_floor(uint64_t bytes) {
    ml::RankedLock g(mu_);
    floor_ = bytes;
    catalogue_.set_floor(bytes);
}

void State::forget_name(const std::string &share, const std::string &name) {
    ml::RankedLock g(mu_);
    auto it = names_.find(std::make_pair(share, name));
    if (it == names_.end()) return;
    const uint64_t id = it->second;
    names_.erase(it);
    // A failed write leaves the name in the catalogue until the next change
    // written says the record is gone (a new record may take the name).
    if (!record({id})) forgotten_.insert(id);
}

Result State::begin_removal(const std::string &share, const std::string &name, uint64_t *id) {
    ml::RankedLock g(mu_);
    auto it = names_.find(std::make_pair(share, name));
    if (it == names_.end()) return Result::NotFound;
    File &f = files_.at(it->second);
    const File before = f;
    f.removing = true;
    // The removal drops every reference.
    f.again.clear();
    const uint64_t key_id = it->second;
    names_.erase(it);
    if (!record({key_id})) {
        f = before;
        names_[{share, name}] = key_id;
        return Result::Io;
    }
    reindex(key_id);
    *id = key_id;
    return Result::Ok;
}

std::vector<uint64_t> State::removals() const {
    ml::RankedLock g(mu_);
    return std::vector<uint64_t>(removing_.begin(), removing_.end());
}

std::vector<std::pair<std::string, std::string>> State::names() const {
    ml::RankedLock g(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(names_.size());
    for (const auto &[key, id] : names_) out.push_back(key);
    return out;
}

std::vector<File> State::named() const {
    ml::RankedLock g(mu_);
    std::vector<File> out;
    for (const auto &[key, id] : names_) out.push_back(files_.at(id));
    return out;
}

// Applies change to the record id and writes the catalogue; the record is
// put back as it was when the write fails.
template <typename Change>
Result State::change_file(uint64_t id, Change change) {
    File *f = by_id(id);
    if (!f) return Result::NotFound;
    const File before = *f;
    Result r = change(*f);
    if (r != Result::Ok) return r;
    if (!record({id})) {
        *f = before;
        return unsaved();
    }
    reindex(id);
    return Result::Ok;
}

Result State::mark_dropping(uint64_t id, const std::string &tag, uint32_t references) {
    ml::RankedLock g(mu_);
    return change_file(id, [&](File &f) {
        if (f.held_tags.erase(tag) == 0 && f.owed.erase(tag) == 0) return Result::NotFound;
        f.dropping[tag] = references;
        return Result::Ok;
    });
}

Result State::mark_dropped(uint64_t id, const std::string &tag, bool every) {
    ml::RankedLock g(mu_);
    return change_file(id, [&](File &f) {
        if (!has_tag(f, tag)) return Result::NotFound;
        auto more = f.more.find(tag);
        if (!every && more != f.more.end() && f.backing.count(tag) == 0 && f.unbacked.count(tag) == 0) {
            // One of its references: backed again with the others, or owed
            // again while further drops of it are owed.
            if (--more->second == 0) f.more.erase(more);
            f.owed.erase(tag);
            f.dropping.erase(tag);
            auto again = f.again.find(tag);
            if (again != f.again.end()) {
                if (--again->second == 0) f.again.erase(again);
                f.owed.insert(tag);
            } else {
                f.held_tags.insert(tag);
            }
            return Result::Ok;
        }
        f.more.erase(tag);
        f.again.erase(tag);
        f.held_tags.erase(tag);
        f.unbacked.erase(tag);
        f.backing.erase(tag);
        f.owed.erase(tag);
        f.dropping.erase(tag);
        return Result::Ok;
    });
}

Result State::mark_owed(uint64_t id, const std::string &tag) {
    ml::RankedLock g(mu_);
    return change_file(id, [&](File &f) {
        if (f.held_tags.erase(tag) == 0 && f.dropping.erase(tag) == 0) return Result::NotFound;
        f.owed.insert(tag);
        return Result::Ok;
    });
}

Result State::owe_again(uint64_t id, const std::string &tag) {
    ml::RankedLock g(mu_);
    return change_file(id, [&](File &f) {
        if (f.removing || (f.owed.count(tag) == 0 && f.dropping.count(tag) == 0)) return Result::NotFound;
        auto more = f.more.find(tag);
        const uint32_t owned = more == f.more.end() ? 0 : more->second;
        uint32_t &again = f.again[tag];
        if (again >= owned) {
            if (again == 0) f.again.erase(tag);
            return Result::Exists;
        }
        again += 1;
        return Result::Ok;
    });
}

Result State::mark_backing(uint64_t id, const std::string &tag, uint32_t references) {
    ml::RankedLock g(mu_);
    return change_file(id, [&](File &f) {
        if (f.removing) return Result::NotFound;
        if (f.held_tags.erase(tag) != 0) {
            // A further commit: the references it owned before.
            f.more[tag] += 1;
        } else if (f.unbacked.erase(tag) == 0) {
            return Result::NotFound;
        }
        f.backing[tag] = references;
        return Result::Ok;
    });
}

Result State::settle_backing(uint64_t id, const std::string &tag, bool taken) {
    ml::RankedLock g(mu_);
    return change_file(id, [&](File &f) {
        if (f.backing.erase(tag) == 0) return Result::NotFound;
        auto more = f.more.find(tag);
        const uint32_t owned = more == f.more.end() ? 0 : more->second;
        if (taken || owned != 0) {
            // Backed: 1 + more references.
            f.held_tags.insert(tag);
            const uint32_t beyond = taken ? owned : owned - 1;
            if (beyond == 0) {
                if (more != f.more.end()) f.more.erase(more);
            } else {
                more->second = beyond;
            }
        } else {
            f.unbacked.insert(tag);
        }
        return Result::Ok;
    });
}

std::vector<File> State::under_way() const {
    ml::RankedLock g(mu_);
    std::vector<File> out;
    for (uint64_t id : under_way_) out.push_back(files_.at(id));
    return out;
}

std::vector<File> State::unsettled() const {
    ml::RankedLock g(mu_);
    std::vector<File> out;
    for (uint64_t id : unsettled_) out.push_back(files_.at(id));
    return out;
}

Result State::finish_removal(uint64_t id) {
    ml::RankedLock g(mu_);
    File *f = by_id(id);
    if (!f || !f->removing) return Result::NotFound;
    if (!f->held_tags.empty() || !f->dropping.empty() || !f->backing.empty() || !f->owed.empty())
        return Result::Exists;
    const File before = *f;
    f->removing = false;
    f->unbacked.clear();
    f->more.clear();
    f->again.clear();
    if (!record({id})) {
        *f = before;
        return Result::Io;
    }
    // Unnamed now; kept only while someone has it open.
    if (f->open_count == 0) files_.erase(id);
    reindex(id);
    return Result::Ok;
}

Result State::close(uint64_t id) {
    ml::RankedLock g(mu_);
    File *f = by_id(id);
    if (!f) return Result::NotFound;
    if (f->open_count == 0) return Result::NotOpen;
    f->open_count--;
    return Result::Ok;
}

Result State::check_space(uint64_t id) const {
    ml::RankedLock g(mu_);
    if (!by_id(id)) return Result::NotFound;
    if (refuse_space_ || free_space_ == 0) return Result::NoSpace;
    return Result::Ok;
}

Result State::reserve(uint64_t id, uint64_t bytes) {
    ml::RankedLock g(mu_);
    if (!by_id(id)) return Result::NotFound;
    if (refuse_space_ || bytes > free_space_) return Result::NoSpace;
    free_space_ -= bytes;
    return Result::Ok;
}

Result State::hold_tag(uint64_t id, const std::string &tag, bool *added) {
    ml::RankedLock g(mu_);
    if (added != nullptr) *added = false;
    File *f = by_id(id);
    if (!f || f->removing) return Result::NotFound;
    if (!kept(*f)) return Result::NotFound;  // no longer in the catalogue: nothing of it would be kept
    if (tag.empty()) return Result::BadName;
    if (f->dropping.count(tag) != 0 || f->owed.count(tag) != 0) return Result::Exists;
    if (has_tag(*f, tag)) return Result::Ok;
    Result r = change_file(id, [&](File &file) {
        file.unbacked.insert(tag);
        return Result::Ok;
    });
    if (r == Result::Ok && added != nullptr) *added = true;
    return r;
}

Result State::drop_tag(uint64_t id, const std::string &tag) {
    ml::RankedLock g(mu_);
    File *f = by_id(id);
    if (!f || f->removing) return Result::NotFound;
    return change_file(id, [&](File &file) {
        if (file.held_tags.erase(tag) == 0 && file.unbacked.erase(tag) == 0) return Result::NotFound;
        file.more.erase(tag);
        return Result::Ok;
    });
}

Result State::set_extent(uint64_t id, uint64_t offset, const Extent &extent, const UnclaimedKey *claim, bool *claimed) {
    ml::RankedLock g(mu_);
    if (claimed != nullptr) *claimed = false;
    File *f = by_id(id);
    if (!f || f->removing) return Result::NotFound;
    if (!kept(*f)) return Result::NotFound;  // no longer in the catalogue: nothing of it would be kept
    if (extent.tag.empty() || extent.length == 0 || offset + extent.length < offset)
        return Result::BadName;
    auto next = f->extents.lower_bound(offset);
    if (next != f->extents.end() && next->first < offset + extent.length) return Result::Overlap;
    if (next != f->extents.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.length > offset) return Result::Overlap;
    }
    const File before = *f;
    std::optional<std::pair<UnclaimedKey, Unclaimed>> pool_before;
    f->extents[offset] = extent;
    if (claim != nullptr) {
        auto u = unclaimed_.find(*claim);
        // One under a drop stays for that drop.
        const uint32_t free = u == unclaimed_.end() ? 0 : u->second.count - (u->second.releasing ? 1 : 0);
        const std::string &tag = claim->tag;
        const bool held = f->unbacked.count(tag) != 0 || f->held_tags.count(tag) != 0;
        if (free > 0 && held) {
            pool_before.emplace(u->first, u->second);
            if (--u->second.count == 0 && u->second.empty()) unclaimed_.erase(u);
            if (f->unbacked.erase(tag) != 0)
                f->held_tags.insert(tag);
            else
                f->more[tag] += 1;
            if (claimed != nullptr) *claimed = true;
        }
    }
    if (!record({id}, claim)) {
        *f = before;
        if (pool_before) unclaimed_[pool_before->first] = pool_before->second;
        if (claimed != nullptr) *claimed = false;
        return unsaved();
    }
    return Result::Ok;
}

bool State::changing_unclaimed(const std::string &tag) const {
    for (auto it = unclaimed_.lower_bound(UnclaimedKey{tag, ""}); it != unclaimed_.end() && it->first.tag == tag; ++it)
        if (it->second.committing || it->second.releasing) return true;
    return false;
}

// Applies change to the unclaimed references of key and writes the
// catalogue; put back as they were when the write fails.
template <typename Change>
Result State::change_unclaimed(const UnclaimedKey &key, Change change) {
    ml::RankedLock g(mu_);
    auto it = unclaimed_.find(key);
    const std::optional<Unclaimed> before =
        it == unclaimed_.end() ? std::nullopt : std::optional<Unclaimed>(it->second);
    Unclaimed u = before.value_or(Unclaimed{});
    Result r = change(u);
    if (r != Result::Ok) return r;
    if (u.empty())
        unclaimed_.erase(key);
    else
        unclaimed_[key] = u;
    if (!record({}, &key)) {
        if (before)
            unclaimed_[key] = *before;
        else
            unclaimed_.erase(key);
        return unsaved();
    }
    return Result::Ok;
}

Result State::begin_commit(const UnclaimedKey &key, uint32_t references) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        if (changing_unclaimed(key.tag)) return Result::Exists;
        u.committing = references;
        return Result::Ok;
    });
}

Result State::end_commit(const UnclaimedKey &key, uint32_t taken) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        if (!u.committing) return Result::NotFound;
        u.committing.reset();
        u.count = taken > UINT32_MAX - u.count ? UINT32_MAX : u.count + taken;
        return Result::Ok;
    });
}

Result State::begin_release(const UnclaimedKey &key, uint32_t references) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        if (u.count == 0 || changing_unclaimed(key.tag)) return Result::NotFound;
        u.releasing = references;
        return Result::Ok;
    });
}

Result State::end_release(const UnclaimedKey &key, uint32_t dropped) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        if (!u.releasing) return Result::NotFound;
        u.releasing.reset();
        u.count -= std::min(dropped, u.count);
        return Result::Ok;
    });
}

std::map<UnclaimedKey, Unclaimed> State::unclaimed() const {
    ml::RankedLock g(mu_);
    return unclaimed_;
}

bool State::unclaimed(const UnclaimedKey &key, Unclaimed *out) const {
    ml::RankedLock g(mu_);
    auto it = unclaimed_.find(key);
    if (it == unclaimed_.end()) return false;
    *out = it->second;
    return true;
}

Result State::get_extent(uint64_t id, uint64_t offset, Extent *out) const {
    ml::RankedLock g(mu_);
    const File *f = by_id(id);
    if (!f) return Result::NotFound;
    *out = Extent{};
    auto next = f->extents.upper_bound(offset);
    // A hole before a later extent is a sparse range up to that extent; past
    // the last extent there is nothing.
    auto sparse = [&] {
        if (next != f->extents.end()) out->length = next->first - offset;
        return Result::Ok;
    };
    if (next == f->extents.begin()) return sparse();
    auto it = std::prev(next);
    uint64_t into = offset - it->first;
    if (into >= it->second.length) return sparse();
    out->tag = it->second.tag;
    out->tag_offset = it->second.tag_offset + into;
    out->length = it->second.length - into;
    return Result::Ok;
}

bool State::file(uint64_t id, File *out) const {
    ml::RankedLock g(mu_);
    const File *f = by_id(id);
    if (!f) return false;
    *out = *f;
    return true;
}

bool State::find(const std::string &share, const std::string &name, File *out) const {
    ml::RankedLock g(mu_);
    auto it = names_.find(std::make_pair(share, name));
    if (it == names_.end()) return false;
    *out = files_.at(it->second);
    return true;
}

}  // namespace appliance
