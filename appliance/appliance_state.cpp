// State of the stand-in appliance (see appliance_state.h).
#include "appliance/appliance_state.h"

#include <sys/stat.h>

#include <fstream>

namespace appliance {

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
    std::lock_guard<std::mutex> g(mu_);
    users_.swap(users);
    return "";
}

bool State::password_of(const std::string &user, std::string *password) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = users_.find(user);
    if (it == users_.end()) return false;
    *password = it->second;
    return true;
}

void State::set_free_space(uint64_t bytes) {
    std::lock_guard<std::mutex> g(mu_);
    free_space_ = bytes;
}

void State::set_refuse_space(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_space_ = on;
}

uint64_t State::free_space() const {
    std::lock_guard<std::mutex> g(mu_);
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
                   bool exclusive, uint64_t *id) {
    if (share.empty() || name.empty()) return Result::BadName;
    std::lock_guard<std::mutex> g(mu_);
    auto key = std::make_pair(share, name);
    auto it = names_.find(key);
    if (it == names_.end()) {
        if (!create) return Result::NotFound;
        File f;
        f.id = next_id_++;
        f.share = share;
        f.name = name;
        it = names_.emplace(key, f.id).first;
        files_.emplace(f.id, f);
    } else if (create && exclusive) {
        return Result::Exists;
    }
    File &f = files_.at(it->second);
    f.open_count++;
    *id = f.id;
    return Result::Ok;
}

void State::forget_name(const std::string &share, const std::string &name) {
    std::lock_guard<std::mutex> g(mu_);
    names_.erase(std::make_pair(share, name));
}

Result State::close(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    File *f = by_id(id);
    if (!f) return Result::NotFound;
    if (f->open_count == 0) return Result::NotOpen;
    f->open_count--;
    return Result::Ok;
}

Result State::check_space(uint64_t id) const {
    std::lock_guard<std::mutex> g(mu_);
    if (!by_id(id)) return Result::NotFound;
    if (refuse_space_ || free_space_ == 0) return Result::NoSpace;
    return Result::Ok;
}

Result State::reserve(uint64_t id, uint64_t bytes) {
    std::lock_guard<std::mutex> g(mu_);
    if (!by_id(id)) return Result::NotFound;
    if (refuse_space_ || bytes > free_space_) return Result::NoSpace;
    free_space_ -= bytes;
    return Result::Ok;
}

Result State::hold_tag(uint64_t id, const std::string &tag) {
    std::lock_guard<std::mutex> g(mu_);
    File *f = by_id(id);
    if (!f) return Result::NotFound;
    if (tag.empty()) return Result::BadName;
    f->held_tags.insert(tag);
    return Result::Ok;
}

Result State::drop_tag(uint64_t id, const std::string &tag) {
    std::lock_guard<std::mutex> g(mu_);
    File *f = by_id(id);
    if (!f) return Result::NotFound;
    return f->held_tags.erase(tag) ? Result::Ok : Result::NotFound;
}

Result State::set_extent(uint64_t id, uint64_t offset, const Extent &extent) {
    std::lock_guard<std::mutex> g(mu_);
    File *f = by_id(id);
    if (!f) return Result::NotFound;
    if (extent.tag.empty() || extent.length == 0 || offset + extent.length < offset)
        return Result::BadName;
    auto next = f->extents.lower_bound(offset);
    if (next != f->extents.end() && next->first < offset + extent.length) return Result::Overlap;
    if (next != f->extents.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.length > offset) return Result::Overlap;
    }
    f->extents[offset] = extent;
    return Result::Ok;
}

Result State::get_extent(uint64_t id, uint64_t offset, Extent *out) const {
    std::lock_guard<std::mutex> g(mu_);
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
    std::lock_guard<std::mutex> g(mu_);
    const File *f = by_id(id);
    if (!f) return false;
    *out = *f;
    return true;
}

bool State::find(const std::string &share, const std::string &name, File *out) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = names_.find(std::make_pair(share, name));
    if (it == names_.end()) return false;
    *out = files_.at(it->second);
    return true;
}

}  // namespace appliance
