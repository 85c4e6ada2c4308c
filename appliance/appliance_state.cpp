// State of the stand-in appliance (see appliance_state.h).
#include "appliance/appliance_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace appliance {

namespace {

constexpr const char *kCatalogueHeader = "corvane-mi-catalogue 1";
// With records being removed.
constexpr const char *kCatalogueHeader2 = "corvane-mi-catalogue 2";
// With drops under way in records that are not being removed.
constexpr const char *kCatalogueHeader3 = "corvane-mi-catalogue 3";
// With owners, holds without a reference, commits under way or owed drops.
constexpr const char *kCatalogueHeader4 = "corvane-mi-catalogue 4";
// With tags owning more than one reference.
constexpr const char *kCatalogueHeader5 = "corvane-mi-catalogue 5";
// With references no piece has claimed.
constexpr const char *kCatalogueHeader6 = "corvane-mi-catalogue 6";
// With drops owed again.
constexpr const char *kCatalogueHeader7 = "corvane-mi-catalogue 7";

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool from_hex(const std::string &text, std::string *out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; k++) {
            char c = text[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        *out += char(v);
    }
    return true;
}

// A decimal u64 of the whole word.
bool number(const std::string &word, uint64_t *out) {
    if (word.empty() || word.size() > 20) return false;
    uint64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        uint64_t d = uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// The errno value of this thread's last catalogue write that failed.
thread_local int t_write_errno = 0;

// A backup's change that could not be saved: NoSpace when the catalogue's
// file system is full (the client is told so), else Io.
Result unsaved() { return t_write_errno == ENOSPC || t_write_errno == EDQUOT ? Result::NoSpace : Result::Io; }

bool write_all(int fd, const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Replaces path by text: a temporary beside it written and synced, renamed
// over it, the directory synced.
bool replace_file(const std::string &path, const std::string &text, FileHook hook) {
    auto before = [&](const char *operation, const std::string &file) {
        if (hook != nullptr) hook(operation, file.c_str());
    };
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        t_write_errno = errno;
        return false;
    }
    before("write", temp);
    errno = 0;
    bool ok = write_all(fd, text);
    if (ok) before("sync", temp);
    ok = ok && fsync(fd) == 0;
    const int failed = ok ? 0 : errno;
    ok = ::close(fd) == 0 && ok;
    if (ok) before("rename", path);
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        t_write_errno = failed != 0 ? failed : errno;
        unlink(temp.c_str());
        return false;
    }
    size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    before("sync", dir);
    ok = fsync(d) == 0;
    ::close(d);
    return ok;
}

// Whether the record has the tag in any state.
bool has_tag(const File &f, const std::string &tag) {
    return f.held_tags.count(tag) != 0 || f.unbacked.count(tag) != 0 || f.backing.count(tag) != 0 ||
           f.owed.count(tag) != 0 || f.dropping.count(tag) != 0;
}

}  // namespace

std::string catalogue_text(uint64_t next_id, const std::map<uint64_t, File> &files,
                           const std::map<UnclaimedKey, Unclaimed> &unclaimed) {
    // Version 1 as long as nothing needs more, so that older readers keep
    // reading the catalogue.
    bool removing = false, live_drops = false, references = false, more = false, again = false;
    for (const auto &[id, f] : files) {
        more = more || !f.more.empty();
        again = again || !f.again.empty();
        removing = removing || f.removing;
        live_drops = live_drops || (!f.removing && !f.dropping.empty());
        references = references || !f.owner.empty() || !f.unbacked.empty() || !f.backing.empty() ||
                     !f.owed.empty();
    }
    const char *header = again              ? kCatalogueHeader7
                         : !unclaimed.empty() ? kCatalogueHeader6
                         : more             ? kCatalogueHeader5
                         : references   ? kCatalogueHeader4
                         : live_drops ? kCatalogueHeader3
                         : removing   ? kCatalogueHeader2
                                      : kCatalogueHeader;
    std::string out = std::string(header) + "\nnext " + std::to_string(next_id) + "\n";
    for (const auto &[k, u] : unclaimed) {
        if (u.empty()) continue;
        out += "unclaimed " + to_hex(k.tag) + " " + to_hex(k.address) + " " + std::to_string(u.count);
        if (u.committing) out += " commit " + std::to_string(*u.committing);
        if (u.releasing) out += " drop " + std::to_string(*u.releasing);
        out += "\n";
    }
    for (const auto &[id, f] : files) {
        out += "file " + std::to_string(id) + " " + to_hex(f.share) + " " + to_hex(f.name) +
               (f.removing ? " removing\n" : "\n");
        if (!f.owner.empty()) out += "owner " + to_hex(f.owner) + "\n";
        for (const std::string &t : f.held_tags) out += "tag " + to_hex(t) + "\n";
        for (const std::string &t : f.unbacked) out += "hold " + to_hex(t) + "\n";
        for (const auto &[t, n] : f.backing) out += "backing " + to_hex(t) + " " + std::to_string(n) + "\n";
        for (const std::string &t : f.owed) out += "owed " + to_hex(t) + "\n";
        for (const auto &[t, n] : f.dropping) out += "dropping " + to_hex(t) + " " + std::to_string(n) + "\n";
        for (const auto &[t, n] : f.more) out += "more " + to_hex(t) + " " + std::to_string(n) + "\n";
        for (const auto &[t, n] : f.again) out += "again " + to_hex(t) + " " + std::to_string(n) + "\n";
        for (const auto &[offset, e] : f.extents) {
            out += "extent " + std::to_string(offset) + " " + to_hex(e.tag) + " " + std::to_string(e.tag_offset) +
                   " " + std::to_string(e.length) + "\n";
        }
    }
    return out;
}

std::string catalogue_parse(const std::string &text, uint64_t *next_id, std::map<uint64_t, File> *files,
                            std::map<UnclaimedKey, Unclaimed> *unclaimed) {
    std::istringstream in(text);
    std::string line;
    uint64_t n = 0, next = 0;
    bool have_next = false;
    std::map<uint64_t, File> out;
    std::map<UnclaimedKey, Unclaimed> pool;
    std::set<std::string> changing;  // tags with a commit or drop under way
    std::set<std::pair<std::string, std::string>> names;
    File *current = nullptr;
    int version = 0;
    while (std::getline(in, line)) {
        n++;
        const std::string where = "catalogue line " + std::to_string(n);
        if (n == 1) {
            if (line == kCatalogueHeader) version = 1;
            else if (line == kCatalogueHeader2) version = 2;
            else if (line == kCatalogueHeader3) version = 3;
            else if (line == kCatalogueHeader4) version = 4;
            else if (line == kCatalogueHeader5) version = 5;
            else if (line == kCatalogueHeader6) version = 6;
            else if (line == kCatalogueHeader7) version = 7;
            else return where + ": not a catalogue";
            continue;
        }
        std::vector<std::string> w;
        std::istringstream words(line);
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() == 2 && w[0] == "next" && !have_next) {
            if (!number(w[1], &next) || next == 0) return where + ": bad next identifier";
            have_next = true;
        } else if ((w.size() == 4 || w.size() == 6) && w[0] == "unclaimed" && version >= 6 && current == nullptr) {
            UnclaimedKey key;
            uint64_t count = 0, before = 0;
            if (!from_hex(w[1], &key.tag) || key.tag.empty() || !number(w[3], &count) || count > UINT32_MAX ||
                (w.size() == 6 && ((w[4] != "commit" && w[4] != "drop") || !number(w[5], &before) ||
                                   before > UINT32_MAX || (w[4] == "drop" && count == 0))) ||
                (w.size() == 4 && count == 0))
                return where + ": bad unclaimed tag";
            if (!from_hex(w[2], &key.address) || key.address.empty()) return where + ": bad unclaimed address";
            Unclaimed u;
            u.count = uint32_t(count);
            if (w.size() == 6) {
                (w[4] == "commit" ? u.committing : u.releasing) = uint32_t(before);
                // One change of a tag's count at a time.
                if (!changing.insert(key.tag).second) return where + ": two changes of a tag under way";
            }
            if (!pool.emplace(key, u).second) return where + ": tag twice";
        } else if ((w.size() == 4 || (w.size() == 5 && version >= 2 && w[4] == "removing")) && w[0] == "file") {
            File f;
            if (!number(w[1], &f.id) || f.id == 0 || !from_hex(w[2], &f.share) || !from_hex(w[3], &f.name) ||
                f.share.empty() || f.name.empty())
                return where + ": bad file";
            f.removing = w.size() == 5;
            // A record being removed has given its name up.
            if (out.count(f.id) != 0 || (!f.removing && !names.insert({f.share, f.name}).second))
                return where + ": file twice";
            current = &out.emplace(f.id, f).first->second;
        } else if (w.size() == 2 && w[0] == "owner" && current != nullptr && version >= 4 &&
                   current->owner.empty()) {
            if (!from_hex(w[1], &current->owner) || current->owner.empty()) return where + ": bad owner";
        } else if (w.size() == 2 && current != nullptr &&
                   (w[0] == "tag" || (version >= 4 && (w[0] == "hold" || w[0] == "owed")))) {
            std::string tag;
            if (!from_hex(w[1], &tag) || tag.empty()) return where + ": bad tag";
            if (has_tag(*current, tag)) return where + ": tag twice";
            (w[0] == "tag" ? current->held_tags : w[0] == "hold" ? current->unbacked : current->owed).insert(tag);
        } else if (w.size() == 3 && current != nullptr &&
                   ((w[0] == "dropping" && (current->removing || version >= 3)) ||
                    (w[0] == "backing" && version >= 4))) {
            std::string tag;
            uint64_t count = 0;
            if (!from_hex(w[1], &tag) || tag.empty() || !number(w[2], &count) || count > UINT32_MAX)
                return where + ": bad " + w[0] + " tag";
            if (has_tag(*current, tag)) return where + ": tag twice";
            (w[0] == "dropping" ? current->dropping : current->backing)[tag] = uint32_t(count);
        } else if (w.size() == 3 && w[0] == "more" && current != nullptr && version >= 5) {
            std::string tag;
            uint64_t count = 0;
            if (!from_hex(w[1], &tag) || tag.empty() || !number(w[2], &count) || count == 0 || count > UINT32_MAX)
                return where + ": bad more tag";
            // After the tag's line, in a state that owns references.
            if (current->held_tags.count(tag) == 0 && current->backing.count(tag) == 0 &&
                current->owed.count(tag) == 0 && current->dropping.count(tag) == 0)
                return where + ": more of a tag that owns no reference";
            if (!current->more.emplace(tag, uint32_t(count)).second) return where + ": tag twice";
        } else if (w.size() == 3 && w[0] == "again" && current != nullptr && version >= 7 && !current->removing) {
            std::string tag;
            uint64_t count = 0;
            if (!from_hex(w[1], &tag) || tag.empty() || !number(w[2], &count) || count == 0 || count > UINT32_MAX)
                return where + ": bad again tag";
            // After the tag's "more" line, owed or under way, at most its more.
            auto more = current->more.find(tag);
            if ((current->owed.count(tag) == 0 && current->dropping.count(tag) == 0) || more == current->more.end() ||
                more->second < count)
                return where + ": again of a tag that owes no such drops";
            if (!current->again.emplace(tag, uint32_t(count)).second) return where + ": tag twice";
        } else if (w.size() == 5 && w[0] == "extent" && current != nullptr) {
            uint64_t offset = 0;
            Extent e;
            if (!number(w[1], &offset) || !from_hex(w[2], &e.tag) || e.tag.empty() || !number(w[3], &e.tag_offset) ||
                !number(w[4], &e.length) || e.length == 0 || offset + e.length < offset)
                return where + ": bad extent";
            auto &extents = current->extents;
            auto after = extents.lower_bound(offset);
            bool overlap = after != extents.end() && after->first < offset + e.length;
            if (after != extents.begin()) {
                auto before = std::prev(after);
                overlap = overlap || before->first + before->second.length > offset;
            }
            if (overlap) return where + ": overlapping extents";
            extents[offset] = e;
        } else {
            return where + ": not understood";
        }
    }
    if (n == 0) return "catalogue is empty";
    if (!have_next) return "catalogue has no next identifier";
    if (!out.empty() && out.rbegin()->first >= next) return "catalogue's next identifier is in use";
    *next_id = next;
    files->swap(out);
    if (unclaimed != nullptr) unclaimed->swap(pool);
    return "";
}

std::string State::use_catalogue(const std::string &path) {
    ml::RankedLock g(mu_);
    catalogue_ = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return "cannot read catalogue " + path;
        return save() ? "" : "cannot write catalogue " + path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read catalogue " + path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    uint64_t next = 0;
    std::map<uint64_t, File> files;
    std::map<UnclaimedKey, Unclaimed> unclaimed;
    std::string bad = catalogue_parse(buffer.str(), &next, &files, &unclaimed);
    if (!bad.empty()) return path + ": " + bad;
    files_.swap(files);
    unclaimed_.swap(unclaimed);
    names_.clear();
    for (const auto &[id, f] : files_)
        if (!f.removing) names_[{f.share, f.name}] = id;
    next_id_ = next;
    return "";
}

bool State::save() {
    if (catalogue_.empty()) return true;
    // Only the records that names reach: a record whose name was forgotten
    // serves its holders until they close it, and none holds it after a
    // restart.
    // Records being removed stay until their references are dropped.
    std::map<uint64_t, File> kept;
    for (const auto &[key, id] : names_) kept.emplace(id, files_.at(id));
    for (const auto &[id, f] : files_)
        if (f.removing) kept.emplace(id, f);
    return replace_file(catalogue_, catalogue_text(next_id_, kept, unclaimed_), file_hook_);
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
        if (!save()) {
            files_.erase(f.id);
            names_.erase(it);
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
}

void State::forget_name(const std::string &share, const std::string &name) {
    ml::RankedLock g(mu_);
    // A failed write leaves the name in the catalogue; the next open of the
    // name forgets it again.
    if (names_.erase(std::make_pair(share, name)) != 0) save();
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
    if (!save()) {
        f = before;
        names_[{share, name}] = key_id;
        return Result::Io;
    }
    *id = key_id;
    return Result::Ok;
}

std::vector<uint64_t> State::removals() const {
    ml::RankedLock g(mu_);
    std::vector<uint64_t> out;
    for (const auto &[id, f] : files_)
        if (f.removing) out.push_back(id);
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
    if (!save()) {
        *f = before;
        return unsaved();
    }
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
    for (const auto &[id, f] : files_)
        if (!f.backing.empty() || !f.dropping.empty()) out.push_back(f);
    return out;
}

std::vector<File> State::unsettled() const {
    ml::RankedLock g(mu_);
    std::vector<File> out;
    for (const auto &[id, f] : files_)
        if (!f.backing.empty() || !f.owed.empty()) out.push_back(f);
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
    if (!save()) {
        *f = before;
        return Result::Io;
    }
    // Unnamed now; kept only while someone has it open.
    if (f->open_count == 0) files_.erase(id);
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
    if (!save()) {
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
    if (!save()) {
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
