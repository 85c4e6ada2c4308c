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
#include <string_view>
#include <vector>

namespace appliance {

namespace {

// The errno value of this thread's last catalogue write that failed.
thread_local int t_write_errno = 0;

// A change that could not be saved: NoSpace when the catalogue's file
// system is full (the client is told so), else Io.
Result unsaved() { return t_write_errno == ENOSPC || t_write_errno == EDQUOT ? Result::NoSpace : Result::Io; }

// The state of tag in the record.
TagState tag_in(const File &f, const std::string &tag) {
    // The kinds are tried in turn and the first collection that has the tag decides, so put_tag
    // must leave a tag in at most one of them. A tag in none stays None.
    TagState s;
    if (f.held_tags.count(tag) != 0) {
        s.kind = TagKind::Backed;
    } else if (f.unbacked.count(tag) != 0) {
        s.kind = TagKind::Unbacked;
    } else if (auto b = f.backing.find(tag); b != f.backing.end()) {
        s.kind = TagKind::Backing;
        s.count = b->second;
    } else if (f.owed.count(tag) != 0) {
        s.kind = TagKind::Owed;
    } else if (auto d = f.dropping.find(tag); d != f.dropping.end()) {
        s.kind = TagKind::Dropping;
        s.count = d->second;
    }
    // A missing entry reads as 0, since put_tag stores neither figure when it is 0.
    if (auto m = f.more.find(tag); m != f.more.end()) s.more = m->second;
    if (auto a = f.again.find(tag); a != f.again.end()) s.again = a->second;
    return s;
}

// Puts tag's state s in the record (None: the tag leaves it).
void put_tag(File &f, const std::string &tag, const TagState &s) {
    // The tag's old state goes first because emplace keeps an entry that is already there: an old
    // count, more or again left in place would win over the new one.
    catalogue_untag(f, tag);
    switch (s.kind) {
        case TagKind::None:
            return;
        case TagKind::Backed:
            f.held_tags.insert(tag);
            break;
        case TagKind::Unbacked:
            f.unbacked.insert(tag);
            break;
        case TagKind::Backing:
            f.backing.emplace(tag, s.count);
            break;
        case TagKind::Owed:
            f.owed.insert(tag);
            break;
        case TagKind::Dropping:
            f.dropping.emplace(tag, s.count);
            break;
    }
    if (s.more != 0) f.more.emplace(tag, s.more);
    if (s.again != 0) f.again.emplace(tag, s.again);
}

// "WORD TAG[ N]\n".
void tag_line(const char *word, const std::string &tag, std::optional<uint32_t> n, std::string *out) {
    *out += word;
    *out += ' ';
    // The tag goes through catalogue_hex rather than being written raw, since a space or line end
    // in it would break up the line.
    catalogue_hex(tag, out);
    if (n) {
        *out += ' ';
        *out += std::to_string(*n);
    }
    *out += '\n';
}

// The lines that move tag from state was to now in a log entry (after the
// record's "at" line): "untag" when it had a state, then its whole new
// state (its state line, "more", "again").
void tag_change_text(const std::string &tag, const TagState &was, const TagState &now, std::string *out) {
    // The new state is written whole, not as a difference, so an entry can be applied without
    // knowing which figure changed. A backed tag with more 2 that becomes dropping at count 3
    // gives "untag", "dropping" with 3 and "more" with 2.
    if (was.kind != TagKind::None) tag_line("untag", tag, std::nullopt, out);
    switch (now.kind) {
        case TagKind::None:
            return;
        case TagKind::Backed:
            tag_line("tag", tag, std::nullopt, out);
            break;
        case TagKind::Unbacked:
            tag_line("hold", tag, std::nullopt, out);
            break;
        case TagKind::Backing:
            tag_line("backing", tag, now.count, out);
            break;
        case TagKind::Owed:
            tag_line("owed", tag, std::nullopt, out);
            break;
        case TagKind::Dropping:
            tag_line("dropping", tag, now.count, out);
            break;
    }
    if (now.more != 0) tag_line("more", tag, now.more, out);
    if (now.again != 0) tag_line("again", tag, now.again, out);
}

void extent_text(uint64_t offset, const Extent &e, std::string *out) {
    *out += "extent ";
    *out += std::to_string(offset);
    *out += ' ';
    catalogue_hex(e.tag, out);
    *out += ' ';
    *out += std::to_string(e.tag_offset);
    *out += ' ';
    *out += std::to_string(e.length);
    *out += '\n';
}

// A copy of the record without its extents.
File without_extents(const File &f) {
    // Copied field by field so that the extent map, which grows with the piece, is never
    // duplicated. A field not listed here has its default value in the copy.
    File out;
    out.id = f.id;
    out.share = f.share;
    out.name = f.name;
    out.open_count = f.open_count;
    out.owner = f.owner;
    out.held_tags = f.held_tags;
    out.unbacked = f.unbacked;
    out.backing = f.backing;
    out.owed = f.owed;
    out.removing = f.removing;
    out.dropping = f.dropping;
    out.more = f.more;
    out.again = f.again;
    return out;
}

}  // namespace

// Loads into a local read result and swaps it in only when the open succeeded, then rebuilds from
// the records what is derived from them: the names and the three indexes.
std::string State::use_catalogue(const std::string &path) {
    ml::RankedLock g(mu_);
    // Hooks and floor may have been set before there was a catalogue, so they are handed over
    // before open, whose own file calls then go through them too.
    catalogue_.set_hooks(file_hook_, file_fault_);
    if (floor_ != 0) catalogue_.set_floor(floor_);
    CatalogueRead read;
    std::string bad = catalogue_.open(path, &read);
    // Returning here leaves the records, names and indexes as they were, and commit goes on
    // without a catalogue if there was none.
    if (!bad.empty()) return bad;
    have_catalogue_ = true;
    files_.swap(read.files);
    unclaimed_.swap(read.unclaimed);
    names_.clear();
    removing_.clear();
    unsettled_.clear();
    under_way_.clear();
    for (const auto &[id, f] : files_) {
        // A record being removed gave up its name, which a newer record may have taken since, so
        // it must not enter the names. The records come in identifier order, not name order, so
        // the end position is only a hint.
        if (!f.removing) names_.emplace_hint(names_.end(), std::make_pair(f.share, f.name), id);
        reindex(id);
    }
    // Read from the catalogue rather than worked out from the highest identifier present: the
    // record with the highest one may have left, and its identifier must not be given out again.
    next_id_ = read.next_id;
    return "";
}

bool State::kept(const File &f) const {
    if (f.removing) return true;
    auto it = names_.find(std::make_pair(f.share, f.name));
    // The identifier is compared as well because the name may have a new owner: if record 5 was
    // forgotten and record 9 then made under the same name, the lookup for 5 finds 9, and 5 is not
    // kept.
    return it != names_.end() && it->second == f.id;
}

// Works out membership afresh from the record, so it can be called after any change, or for an
// identifier whose record is gone, which leaves all three indexes. Each change of a record's tags
// or removal mark has to end with it, or the rounds that read the indexes miss the record.
void State::reindex(uint64_t id) {
    const File *f = by_id(id);
    auto put = [id](std::set<uint64_t> &index, bool in) {
        if (in)
            index.insert(id);
        else
            index.erase(id);
    };
    put(removing_, f != nullptr && f->removing);
    // A backing tag puts the record in both this index and the next; an owed tag only in this one,
    // a dropping tag only in the next.
    put(unsettled_, f != nullptr && (!f->backing.empty() || !f->owed.empty()));
    put(under_way_, f != nullptr && (!f->backing.empty() || !f->dropping.empty()));
}

template <typename Apply>
bool State::commit(const std::string &head, const std::string &body, Apply apply) {
    // Without a catalogue the change is applied straight away and cannot fail.
    if (have_catalogue_) {
        std::string change;
        change.reserve(head.size() + body.size() + 24 * forgotten_.size());
        change += head;
        // Records whose leaving a failed write did not say yet go before
        // the records (one below may take one's name).
        for (uint64_t id : forgotten_) change += "gone " + std::to_string(id) + "\n";
        change += body;
        const int e = catalogue_.append(change);
        if (e != 0) {
            // Kept per thread so that the caller, still on this thread, can have unsaved() tell a
            // full file system from other failures.
            t_write_errno = e;
            return false;
        }
        // Cleared only after the append succeeded; after a failure the same identifiers go out
        // again with the next change.
        forgotten_.clear();
    }
    // Runs under mu_ and after the write, so no other thread sees a change that is not on disk
    // yet. Callers work out everything that can be refused beforehand, as the entry cannot be
    // taken back here.
    apply();
    return true;
}

bool State::at_record(const File &f, std::string *body) const {
    const bool in = kept(f);
    *body += in ? "at " : "gone ";
    *body += std::to_string(f.id);
    *body += '\n';
    return in;
}

std::string State::load_users(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "cannot read users file " + path;
    // Any permission bit for group or others refuses the file: mode 0600 passes, while 0640 leaves
    // 040 under the mask and is refused.
    if (st.st_mode & 077) return "users file " + path + " must not be accessible by group or others";
    std::ifstream in(path);
    if (!in) return "cannot read users file " + path;
    std::map<std::string, std::string> users;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        // Lets a file with CRLF line ends load; otherwise the carriage return would become part of
        // the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Only the first colon separates, so a password may contain colons: "a:b:c" is user a with
        // password "b:c". A line that starts with a colon has no user and is refused.
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return "users file " + path + " line " + std::to_string(n) + ": expected user:password";
        }
        // A later line for the same user replaces the earlier one.
        users[line.substr(0, colon)] = line.substr(colon + 1);
    }
    // The lock is taken only for the swap, so reading the file holds up no other operation, and an
    // error on any line leaves the former users in force.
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

// The pointer is good only while mu_ is held and the record is not erased. Inserting other records
// does not move it, as a map keeps its elements in place.
File *State::by_id(uint64_t id) {
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : &it->second;
}

const File *State::by_id(uint64_t id) const {
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : &it->second;
}

Result State::open(const std::string &share, const std::string &name, bool create,
                   bool exclusive, uint64_t *id, const std::string &user, const std::string &mark) {
    if (share.empty() || name.empty()) return Result::BadName;
    ml::RankedLock g(mu_);
    auto key = std::make_pair(share, name);
    auto it = names_.find(key);
    // Three outcomes follow: a missing name makes a record or is NotFound, another user's record
    // is NotFound even for an exclusive create, and only then can an existing name be Exists.
    if (it == names_.end()) {
        if (!create) return Result::NotFound;
        File f;
        f.id = next_id_;
        f.share = share;
        f.name = name;
        f.owner = user;
        f.mark = mark;
        std::string body;
        catalogue_record_text(f, &body);
        // The "next" line and the record go out in one entry, so the catalogue cannot hold record
        // 7 while still offering 7 as the next identifier. The names entry is made before f is
        // moved into files_, and it is set so that the code after the branches serves new and
        // existing records alike.
        const bool written = commit("next " + std::to_string(f.id + 1) + "\n", body, [&]() REQUIRES(mu_) {
            next_id_ = f.id + 1;
            it = names_.emplace(key, f.id).first;
            files_.emplace(f.id, std::move(f));
        });
        // next_id_ moves on only when the change is applied, so after a failed write the next
        // attempt uses the same identifier.
        if (!written) return unsaved();
    } else if (!user.empty() && !files_.at(it->second).owner.empty() && files_.at(it->second).owner != user) {
        // Another user's piece is not there for this login.
        return Result::NotFound;
    } else if (create && exclusive) {
        return Result::Exists;
    }
    // at() finds the record because each name refers to one in files_: a record is erased only in
    // finish_removal, after begin_removal took its name away.
    File &f = files_.at(it->second);
    f.open_count++;
    *id = f.id;
    return Result::Ok;
}

void State::set_file_hook(FileHook hook) {
    ml::RankedLock g(mu_);
    file_hook_ = hook;
    // Both hooks are passed together, so setting one does not lose the other; the members also
    // keep them for a later use_catalogue.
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
    // Copied because both ways out below erase the entry, after which the iterator cannot be read.
    const uint64_t id = it->second;
    // A failed write leaves the name in the catalogue until the next change
    // written says the record is gone (a new record may take the name).
    if (!commit("", "gone " + std::to_string(id) + "\n", [&]() REQUIRES(mu_) { names_.erase(it); })) {
        // commit did not run its change, so the name is dropped here instead: the file behind it
        // is gone whether or not the catalogue could be written. If record 5 ends up here, the
        // next entry written carries "gone 5" ahead of its record lines, even when those give the
        // name to record 6.
        names_.erase(it);
        forgotten_.insert(id);
    }
}

Result State::begin_removal(const std::string &share, const std::string &name, uint64_t *id) {
    ml::RankedLock g(mu_);
    auto it = names_.find(std::make_pair(share, name));
    if (it == names_.end()) return Result::NotFound;
    File &f = files_.at(it->second);
    // Copied before the change erases the names entry it is read from.
    const uint64_t key_id = it->second;
    std::string body;
    // The result is not needed: f was found by its name a moment ago, so the line is "at" and the
    // lines after it belong to the record.
    at_record(f, &body);
    body += "removing\n";
    // The removal drops every reference: no drop is owed again.
    for (const auto &[tag, n] : f.again) {
        // Writes the tag's state again without its "again" figure, to match the clearing of
        // f.again below. The kind, count and more are unchanged, so a drop already under way can
        // still be settled.
        const TagState was = tag_in(f, tag);
        TagState now = was;
        now.again = 0;
        tag_change_text(tag, was, now, &body);
    }
    // The record stays in files_ under its identifier; only the name goes, so an open of the name
    // from here on makes a new record. reindex comes last because it reads the mark set here.
    const bool written = commit("", body, [&]() REQUIRES(mu_) {
        f.removing = true;
        f.again.clear();
        names_.erase(it);
        reindex(key_id);
    });
    if (!written) return unsaved();
    *id = key_id;
    return Result::Ok;
}

std::vector<uint64_t> State::removals() const {
    ml::RankedLock g(mu_);
    // A snapshot: a removal may finish once the lock is released, and a caller then gets NotFound
    // for that identifier.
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

std::map<std::string, uint64_t> State::owned_references() const {
    ml::RankedLock g(mu_);
    std::map<std::string, uint64_t> out;
    for (const auto &[key, id] : names_) {
        const File &f = files_.at(id);
        // A tag backed with more 2 in one record and held without a reference in another adds up
        // to 1 + 2 + 0 = 3. File::again is not added, since it says how many of the references in
        // more are to be dropped and not that there are further ones.
        for (const std::string &tag : f.held_tags) out[tag] += 1;
        for (const std::string &tag : f.owed) out[tag] += 1;
        for (const auto &[tag, before] : f.dropping) out[tag] += 1;
        // Adding 0 still makes an entry, so a tag that is held but owns nothing appears in the
        // result with 0 rather than being absent.
        for (const std::string &tag : f.unbacked) out[tag] += 0;
        for (const auto &[tag, before] : f.backing) out[tag] += 0;
        for (const auto &[tag, n] : f.more) out[tag] += n;
    }
    return out;
}

std::map<std::string, std::vector<std::string>> State::pieces_using(const std::set<std::string> &tags) const {
    ml::RankedLock g(mu_);
    std::map<std::string, std::set<std::string>> out;
    for (const auto &[key, id] : names_) {
        const File &f = files_.at(id);
        auto note = [&](const std::string &tag) {
            // A set gathers the pieces, so one with many extents of the same tag is listed once. A
            // tag that nothing names gets no entry.
            if (tags.count(tag) != 0) out[tag].insert(f.share + "/" + f.name);
        };
        for (const auto &[offset, extent] : f.extents) note(extent.tag);
        for (const std::string &tag : f.held_tags) note(tag);
    }
    std::map<std::string, std::vector<std::string>> sorted;
    for (auto &[tag, pieces] : out) sorted[tag].assign(pieces.begin(), pieces.end());
    return sorted;
}

std::set<std::string> State::extent_tags() const {
    ml::RankedLock g(mu_);
    std::set<std::string> out;
    for (const auto &[key, id] : names_)
        for (const auto &[offset, extent] : files_.at(id).extents)
            if (!extent.tag.empty()) out.insert(extent.tag);
    return out;
}

// The tag's change is written ("at ID", then the lines that move the tag),
// then applied.
template <typename Decide>
Result State::change_tag(uint64_t id, const std::string &tag, Decide decide) {
    File *f = by_id(id);
    if (!f) return Result::NotFound;
    // decide works on a copy, so a refusal or a failed write leaves the record as it was.
    const TagState was = tag_in(*f, tag);
    TagState now = was;
    const Result r = decide(*f, now);
    if (r != Result::Ok) return r;
    std::string body;
    // For a record the catalogue no longer keeps, the entry is only "gone ID", yet the change is
    // still applied in memory for those who have the record open.
    if (at_record(*f, &body)) tag_change_text(tag, was, now, &body);
    const bool written = commit("", body, [&]() REQUIRES(mu_) {
        put_tag(*f, tag, now);
        reindex(id);
    });
    return written ? Result::Ok : unsaved();
}

Result State::mark_dropping(uint64_t id, const std::string &tag, uint32_t references) {
    ml::RankedLock g(mu_);
    return change_tag(id, tag, [&](const File &, TagState &t) {
        // A tag already dropping is refused, so the count noted before its drop cannot be
        // overwritten by a later one. more and again stay as they are.
        if (t.kind != TagKind::Backed && t.kind != TagKind::Owed) return Result::NotFound;
        t.kind = TagKind::Dropping;
        t.count = references;
        return Result::Ok;
    });
}

Result State::mark_dropped(uint64_t id, const std::string &tag, bool every) {
    ml::RankedLock g(mu_);
    return change_tag(id, tag, [&](const File &, TagState &t) {
        if (t.kind == TagKind::None) return Result::NotFound;
        // With three references, dropping with more 2 and again 1 becomes owed with more 1 and
        // again 0; after its next drop it is backed with more 0, and one more drop takes it out of
        // the record.
        if (!every && t.more != 0 && t.kind != TagKind::Backing && t.kind != TagKind::Unbacked) {
            // One of its references: backed again with the others, or owed
            // again while further drops of it are owed.
            t.more -= 1;
            t.count = 0;
            if (t.again != 0) {
                t.again -= 1;
                t.kind = TagKind::Owed;
            } else {
                t.kind = TagKind::Backed;
            }
            return Result::Ok;
        }
        // Clears more and again along with the kind, so every reference the record counted for the
        // tag is forgotten at once.
        t = TagState{};
        return Result::Ok;
    });
}

Result State::mark_owed(uint64_t id, const std::string &tag) {
    ml::RankedLock g(mu_);
    return change_tag(id, tag, [&](const File &, TagState &t) {
        if (t.kind != TagKind::Backed && t.kind != TagKind::Dropping) return Result::NotFound;
        t.kind = TagKind::Owed;
        // The count belonged to the attempt that was given up; the next mark_dropping notes a
        // fresh one. more and again survive, so the further references are not lost.
        t.count = 0;
        return Result::Ok;
    });
}

Result State::owe_again(uint64_t id, const std::string &tag) {
    ml::RankedLock g(mu_);
    return change_tag(id, tag, [&](const File &f, TagState &t) {
        if (f.removing || (t.kind != TagKind::Owed && t.kind != TagKind::Dropping)) return Result::NotFound;
        // The tag's own drop covers one reference and again the rest, so again may reach more but
        // not pass it. With more 2, two calls succeed and a third is Exists; with more 0 the first
        // is already Exists.
        if (t.again >= t.more) return Result::Exists;
        t.again += 1;
        return Result::Ok;
    });
}

Result State::mark_backing(uint64_t id, const std::string &tag, uint32_t references) {
    ml::RankedLock g(mu_);
    return change_tag(id, tag, [&](const File &f, TagState &t) {
        if (f.removing) return Result::NotFound;
        // While the commit is under way the kind stands for the reference that may come, so the
        // one that Backed stood for moves into more. Backed with more 0 becomes backing with more
        // 1.
        if (t.kind == TagKind::Backed) {
            // A further commit: the references it owned before.
            t.more += 1;
        } else if (t.kind != TagKind::Unbacked) {
            return Result::NotFound;
        }
        t.kind = TagKind::Backing;
        t.count = references;
        return Result::Ok;
    });
}

Result State::settle_backing(uint64_t id, const std::string &tag, bool taken) {
    ml::RankedLock g(mu_);
    return change_tag(id, tag, [&](const File &, TagState &t) {
        if (t.kind != TagKind::Backing) return Result::NotFound;
        t.count = 0;
        // A nonzero more means the tag was backed before the commit. From backing with more 1,
        // taken gives backed with more 1 (two references) and not taken gives backed with more 0
        // (one), which undoes what mark_backing added.
        if (taken || t.more != 0) {
            // Backed: 1 + more references.
            t.kind = TagKind::Backed;
            if (!taken) t.more -= 1;
        } else {
            t.kind = TagKind::Unbacked;
        }
        return Result::Ok;
    });
}

std::vector<File> State::under_way() const {
    ml::RankedLock g(mu_);
    std::vector<File> out;
    for (uint64_t id : under_way_) out.push_back(without_extents(files_.at(id)));
    return out;
}

std::vector<File> State::unsettled() const {
    ml::RankedLock g(mu_);
    std::vector<File> out;
    for (uint64_t id : unsettled_) out.push_back(without_extents(files_.at(id)));
    return out;
}

Result State::finish_removal(uint64_t id) {
    ml::RankedLock g(mu_);
    File *f = by_id(id);
    if (!f || !f->removing) return Result::NotFound;
    // Unbacked holds do not stand in the way, since they own nothing to drop.
    if (!f->held_tags.empty() || !f->dropping.empty() || !f->backing.empty() || !f->owed.empty())
        return Result::Exists;
    // Once the mark is cleared the record has neither name nor removal, so kept() is false and
    // later changes of it write no lines of their own.
    const bool written = commit("", "gone " + std::to_string(id) + "\n", [&]() REQUIRES(mu_) {
        f->removing = false;
        f->unbacked.clear();
        f->more.clear();
        f->again.clear();
        // Unnamed now; kept only while someone has it open.
        if (f->open_count == 0) files_.erase(id);
        // Takes the identifier and not f, which may have been erased just above; for an erased
        // record it clears the identifier from all indexes.
        reindex(id);
    });
    return written ? Result::Ok : unsaved();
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
    // Asks only whether any space is left, not whether a given amount fits; reserve decides that.
    if (refuse_space_ || free_space_ == 0) return Result::NoSpace;
    return Result::Ok;
}

Result State::reserve(uint64_t id, uint64_t bytes) {
    ml::RankedLock g(mu_);
    if (!by_id(id)) return Result::NotFound;
    // Compared before subtracting, so the unsigned figure cannot wrap. Reserving 0 bytes succeeds
    // even with no space left, unless space is refused by the switch.
    if (refuse_space_ || bytes > free_space_) return Result::NoSpace;
    free_space_ -= bytes;
    return Result::Ok;
}

Result State::hold_tag(uint64_t id, const std::string &tag, bool *added) {
    ml::RankedLock g(mu_);
    // Set before the first return, so a caller reads false after any refusal or failed write.
    if (added != nullptr) *added = false;
    File *f = by_id(id);
    if (!f || f->removing) return Result::NotFound;
    if (!kept(*f)) return Result::NotFound;  // no longer in the catalogue: nothing of it would be kept
    if (tag.empty()) return Result::BadName;
    const TagKind kind = tag_in(*f, tag).kind;
    // In these states the tag's reference is on its way out, so a new hold cannot rely on it.
    // Backed, unbacked and backing tags are held already and give Ok below.
    if (kind == TagKind::Dropping || kind == TagKind::Owed) return Result::Exists;
    // Held already: nothing changes.
    if (kind != TagKind::None) return Result::Ok;
    Result r = change_tag(id, tag, [&](const File &, TagState &t) {
        t.kind = TagKind::Unbacked;
        return Result::Ok;
    });
    if (r == Result::Ok && added != nullptr) *added = true;
    return r;
}

Result State::drop_tag(uint64_t id, const std::string &tag) {
    ml::RankedLock g(mu_);
    File *f = by_id(id);
    if (!f || f->removing) return Result::NotFound;
    return change_tag(id, tag, [&](const File &, TagState &t) {
        if (t.kind != TagKind::Backed && t.kind != TagKind::Unbacked) return Result::NotFound;
        // Forgets all of the tag's references in one step, the ones in more included, unlike
        // mark_dropped, which by default takes one at a time.
        t = TagState{};
        return Result::Ok;
    });
}

// Everything that can be refused is checked first, then the claim is worked out on copies, and one
// catalogue entry carries the unclaimed line, the extent and the tag's new state before any of
// them changes in memory.
Result State::set_extent(uint64_t id, uint64_t offset, const Extent &extent, const UnclaimedKey *claim, bool *claimed) {
    ml::RankedLock g(mu_);
    if (claimed != nullptr) *claimed = false;
    File *f = by_id(id);
    if (!f || f->removing) return Result::NotFound;
    if (!kept(*f)) return Result::NotFound;  // no longer in the catalogue: nothing of it would be kept
    // The last test catches an end that wraps around 64 bits: an offset 4096 below the top with
    // length 8192 ends at 4096, which is below the offset. The end can therefore be used without
    // care further down.
    if (extent.tag.empty() || extent.length == 0 || offset + extent.length < offset)
        return Result::BadName;
    // Stored extents do not overlap, so only the two neighbours can collide with the new one. Next
    // to a stored 0 to 4096, offset 4096 is accepted because the ends only touch, while 2048 is
    // Overlap. An extent at the same offset is refused too, never replaced.
    auto next = f->extents.lower_bound(offset);
    if (next != f->extents.end() && next->first < offset + extent.length) return Result::Overlap;
    if (next != f->extents.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.length > offset) return Result::Overlap;
    }
    // A claim: one of the address's unclaimed references of the tag (one
    // under a drop stays for that drop) becomes the record's, when it
    // holds the tag without a reference (then backed) or backed (one
    // more).
    std::string head, body;
    auto u = unclaimed_.end();
    bool claiming = false;
    Unclaimed pool;
    TagState was, now;
    if (claim != nullptr) {
        u = unclaimed_.find(*claim);
        // With count 2 and a drop under way one is free; with count 1 none is. The subtraction
        // does not wrap, because begin_release needs a count above 0 and a claim leaves the one
        // being dropped.
        const uint32_t free = u == unclaimed_.end() ? 0 : u->second.count - (u->second.releasing ? 1 : 0);
        was = tag_in(*f, claim->tag);
        if (free == 0 || (was.kind != TagKind::Unbacked && was.kind != TagKind::Backed)) {
            // Nothing to claim is no error: the extent is still recorded and *claimed stays false.
            u = unclaimed_.end();
        } else {
            claiming = true;
            pool = u->second;
            pool.count -= 1;
            // The line shows the pool after the claim while unclaimed_ itself is untouched, so a
            // failed write leaves the reference unclaimed.
            catalogue_unclaimed_text(*claim, pool, &head);
            now = was;
            if (was.kind == TagKind::Unbacked)
                now.kind = TagKind::Backed;
            else
                now.more += 1;
        }
    }
    if (at_record(*f, &body)) {
        extent_text(offset, extent, &body);
        if (claiming) tag_change_text(claim->tag, was, now, &body);
    }
    const bool written = commit(head, body, [&]() REQUIRES(mu_) {
        // next is still the right place, as the extents have not changed since it was looked up
        // under the same lock.
        f->extents.emplace_hint(next, offset, extent);
        if (!claiming) return;
        // An entry with nothing left is erased, since unclaimed_ holds no empty ones.
        if (pool.empty())
            unclaimed_.erase(u);
        else
            u->second = pool;
        put_tag(*f, claim->tag, now);
        reindex(id);
    });
    if (!written) return unsaved();
    if (claimed != nullptr) *claimed = claiming;
    return Result::Ok;
}

bool State::changing_unclaimed(const std::string &tag) const {
    // Goes through the addresses of one tag in a row, which needs keys ordered by tag before
    // address. The two marks are tested for being set, so one with a count of 0 still counts as
    // under way.
    for (auto it = unclaimed_.lower_bound(UnclaimedKey{tag, ""}); it != unclaimed_.end() && it->first.tag == tag; ++it)
        if (it->second.committing || it->second.releasing) return true;
    return false;
}

// Changes the unclaimed references of key: their new line is written, then
// applied.
template <typename Change>
Result State::change_unclaimed(const UnclaimedKey &key, Change change) {
    // Takes the lock itself, so its callers must not hold mu_. change gets a copy, zeroed for a
    // key that has no entry; when it refuses, no entry is made and nothing is written.
    ml::RankedLock g(mu_);
    auto it = unclaimed_.find(key);
    Unclaimed u = it == unclaimed_.end() ? Unclaimed{} : it->second;
    Result r = change(u);
    if (r != Result::Ok) return r;
    std::string head;
    catalogue_unclaimed_text(key, u, &head);
    const bool written = commit(head, "", [&]() REQUIRES(mu_) {
        if (u.empty())
            unclaimed_.erase(key);
        else
            unclaimed_[key] = u;
    });
    return written ? Result::Ok : unsaved();
}

Result State::begin_commit(const UnclaimedKey &key, uint32_t references) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        // The copy u is not in the map yet, so this sees the state before the change, for this
        // address as well as the tag's others.
        if (changing_unclaimed(key.tag)) return Result::Exists;
        u.committing = references;
        return Result::Ok;
    });
}

Result State::end_commit(const UnclaimedKey &key, uint32_t taken) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        if (!u.committing) return Result::NotFound;
        u.committing.reset();
        // Stops at the largest value instead of wrapping: at 4294967290, taking 10 more exceeds
        // the 5 that still fit, so the count becomes 4294967295.
        u.count = taken > UINT32_MAX - u.count ? UINT32_MAX : u.count + taken;
        return Result::Ok;
    });
}

Result State::begin_release(const UnclaimedKey &key, uint32_t references) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        // The count is this address's alone, while the second test covers every address of the
        // tag.
        if (u.count == 0 || changing_unclaimed(key.tag)) return Result::NotFound;
        u.releasing = references;
        return Result::Ok;
    });
}

Result State::end_release(const UnclaimedKey &key, uint32_t dropped) {
    return change_unclaimed(key, [&](Unclaimed &u) REQUIRES(mu_) {
        if (!u.releasing) return Result::NotFound;
        u.releasing.reset();
        // Never takes more than there is: with count 1 and 3 dropped the result is 0, not a
        // wrapped number.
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
    // The first extent that starts after offset; only the one before it can cover offset. With
    // extents at 0 and 8192, each 4096 long, offset 5000 lies 5000 into the first, past its end,
    // so the answer is a hole of 3192 bytes. Offset 12288 has nothing after it and gives length 0.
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
    // The answer starts at offset, not at the extent's start, so both figures shift: 1024 into a
    // 4096-byte extent, the tag's offset grows by 1024 and 3072 bytes remain.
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

bool State::tag_of(uint64_t id, const std::string &tag, TagState *out, bool *removing, bool *named) const {
    ml::RankedLock g(mu_);
    const File *f = by_id(id);
    // A tag the record does not have gives kind None and still true; false says only that there is
    // no such record.
    if (!f) return false;
    *out = tag_in(*f, tag);
    if (removing != nullptr) *removing = f->removing;
    if (named != nullptr) {
        // The identifier is compared because a record whose name was forgotten keeps its share and
        // name, which may by now lead to a newer record.
        auto it = names_.find(std::make_pair(f->share, f->name));
        *named = !f->removing && it != names_.end() && it->second == id;
    }
    return true;
}

bool State::tags_of(uint64_t id, File *out) const {
    ml::RankedLock g(mu_);
    const File *f = by_id(id);
    if (!f) return false;
    *out = without_extents(*f);
    return true;
}

bool State::extents_end(uint64_t id, uint64_t *end) const {
    ml::RankedLock g(mu_);
    const File *f = by_id(id);
    // The extent with the highest start also has the highest end, as none overlap, so the last
    // entry is enough. Holes count towards the end: extents at 0 and 8192 of 4096 bytes each give
    // 12288.
    if (!f) return false;
    *end = f->extents.empty() ? 0 : f->extents.rbegin()->first + f->extents.rbegin()->second.length;
    return true;
}

bool State::named_id(const std::string &share, const std::string &name, uint64_t *id, int *open_count) const {
    ml::RankedLock g(mu_);
    auto it = names_.find(std::make_pair(share, name));
    if (it == names_.end()) return false;
    *id = it->second;
    if (open_count != nullptr) *open_count = files_.at(it->second).open_count;
    return true;
}

bool State::named_mark(const std::string &share, const std::string &name, uint64_t *id, std::string *mark) const {
    ml::RankedLock g(mu_);
    auto it = names_.find(std::make_pair(share, name));
    if (it == names_.end()) return false;
    *id = it->second;
    *mark = files_.at(it->second).mark;
    return true;
}

}  // namespace appliance
