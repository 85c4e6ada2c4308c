// Removal of the stand-in appliance's pieces (see piece_removal.h).
#include "appliance/piece_removal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

namespace appliance {

namespace {

// The attribute only a complete backup piece carries (set through the data
// mover, which keeps "user." attributes).
constexpr const char *kCompleteAttribute = "user.backup_info";

// SHARE/NAME of a path relative to the store; false for any other shape.
bool split_rel(const std::string &rel, std::string *share, std::string *name) {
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

Result PieceRemoval::drop_held(uint64_t id, const std::string &tag) {
    bool exists = false;
    uint32_t now = 0;
    if (can_name_a_blob(tag) && !references_.count(tag, &exists, &now)) return Result::Io;
    if (exists && now > 0) {
        Result r = state_->mark_dropping(id, tag, now);
        if (r != Result::Ok) return r;
        if (!references_.drop_one(tag)) return Result::Io;
    }
    return state_->mark_dropped(id, tag);
}

Result PieceRemoval::finish_drop(uint64_t id, const std::string &tag, uint32_t before) {
    // Done when the count fell (or the BLOB went).
    bool exists = false;
    uint32_t now = 0;
    if (can_name_a_blob(tag) && !references_.count(tag, &exists, &now)) return Result::Io;
    if (exists && now >= before && !references_.drop_one(tag)) return Result::Io;
    return state_->mark_dropped(id, tag);
}

Result PieceRemoval::finish(uint64_t id) {
    File f;
    if (!state_->file(id, &f) || !f.removing) return Result::NotFound;
    // Drops cut short first.
    for (const auto &[tag, before] : f.dropping) {
        Result r = finish_drop(id, tag, before);
        if (r != Result::Ok) return r;
    }
    for (const std::string &tag : f.held_tags) {
        Result r = drop_held(id, tag);
        if (r != Result::Ok) return r;
    }
    return state_->finish_removal(id);
}

Result PieceRemoval::drop_tag(uint64_t id, const std::string &tag) {
    std::lock_guard<std::mutex> g(mu_);
    File f;
    if (!state_->file(id, &f) || f.removing) return Result::NotFound;
    auto under_way = f.dropping.find(tag);
    if (under_way != f.dropping.end()) return finish_drop(id, tag, under_way->second);
    if (f.held_tags.count(tag) == 0) return Result::NotFound;
    return drop_held(id, tag);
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
    return remove(share, name);
}

Result PieceRemoval::gone(const std::string &share, const std::string &name) {
    std::lock_guard<std::mutex> g(mu_);
    return remove(share, name);
}

std::string PieceRemoval::recover() {
    std::lock_guard<std::mutex> g(mu_);
    std::string left;
    auto note = [&left](const std::string &what) { left += (left.empty() ? "" : "; ") + what; };
    for (uint64_t id : state_->removals()) {
        if (finish(id) != Result::Ok) note("the removal of record " + std::to_string(id) + " is not finished");
    }
    for (const File &f : state_->named()) {
        for (const auto &[tag, before] : f.dropping) {
            if (finish_drop(f.id, tag, before) != Result::Ok)
                note("the drop of tag " + tag + " of " + f.share + "/" + f.name + " is not finished");
        }
    }
    for (const File &f : state_->named()) {
        const std::string dir = store_ + "/" + f.share;
        const std::string path = dir + "/" + f.name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                note("cannot look at " + path);
                continue;
            }
        } else if (!S_ISREG(st.st_mode)) {
            continue;
        } else if (lgetxattr(path.c_str(), kCompleteAttribute, nullptr, 0) >= 0) {
            continue;
        } else if (errno != ENODATA) {
            note("cannot read the attributes of " + path);
            continue;
        } else if (unlink(path.c_str()) != 0 || !sync_directory(dir)) {
            // An interrupted backup: its file goes first.
            note("cannot remove the incomplete piece " + path);
            continue;
        }
        if (remove(f.share, f.name) != Result::Ok) note("the removal of " + path + " is not finished");
    }
    return left;
}

}  // namespace appliance
