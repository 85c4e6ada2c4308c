// The MI catalogue on disk: its grammar, the snapshot and the log (see
// catalogue.h).
#include "appliance/catalogue.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/transforms/sf_crc.h"

namespace appliance {

void catalogue_hex(std::string_view bytes, std::string *out) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        *out += digits[c >> 4];
        *out += digits[c & 15];
    }
}

void catalogue_untag(File &f, const std::string &tag) {
    f.held_tags.erase(tag);
    f.unbacked.erase(tag);
    f.backing.erase(tag);
    f.owed.erase(tag);
    f.dropping.erase(tag);
    f.more.erase(tag);
    f.again.erase(tag);
}

namespace {

constexpr std::string_view kHeaders[] = {
    "corvane-mi-catalogue 1",
    // With records being removed.
    "corvane-mi-catalogue 2",
    // With drops under way in records that are not being removed.
    "corvane-mi-catalogue 3",
    // With owners, holds without a reference, commits under way or owed drops.
    "corvane-mi-catalogue 4",
    // With tags owning more than one reference.
    "corvane-mi-catalogue 5",
    // With references no piece has claimed.
    "corvane-mi-catalogue 6",
    // With drops owed again.
    "corvane-mi-catalogue 7",
    // A snapshot with a log beside it.
    "corvane-mi-catalogue 8",
};
constexpr int kVersion = 8;
// The longest mark a record keeps (File::mark), in bytes.
constexpr size_t kMarkMax = 64;
// The log's headers. The eighth is an earlier appliance's, whose entries
// held whole records only; this one appended changes in place ("at" and
// what follows it) to such logs too, so both read with one grammar. Every
// log this appliance writes or appends to is of the ninth.
constexpr std::string_view kLogHeader8 = "corvane-mi-catalogue-log 8";
constexpr std::string_view kLogHeader = "corvane-mi-catalogue-log 9";
// A new snapshot is written in parts of about this size.
constexpr size_t kPart = size_t(1) << 20;
// A fold syncs the new snapshot each time it has written this much more.
constexpr uint64_t kFoldSync = uint64_t(1) << 20;


bool from_hex(std::string_view text, std::string *out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    out->reserve(text.size() / 2);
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
bool number(std::string_view word, uint64_t *out) {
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

void add_number(uint64_t n, std::string *out) {
    char buf[24];
    const int len = snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
    out->append(buf, size_t(len));
}

// Whether the record has the tag in any state.
bool has_tag(const File &f, const std::string &tag) {
    return f.held_tags.count(tag) != 0 || f.unbacked.count(tag) != 0 || f.backing.count(tag) != 0 ||
           f.owed.count(tag) != 0 || f.dropping.count(tag) != 0;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a line; more than six: n is 7.
struct Words {
    std::array<std::string_view, 7> w;
    size_t n = 0;
    explicit Words(std::string_view line) {
        size_t at = 0;
        while (n < w.size()) {
            while (at < line.size() && space(line[at])) at++;
            if (at == line.size()) break;
            size_t end = at;
            while (end < line.size() && !space(line[end])) end++;
            w[n++] = line.substr(at, end - at);
            at = end;
        }
    }
    size_t size() const { return n; }
    std::string_view operator[](size_t i) const { return w[i]; }
};

// Reads the catalogue's lines into records. In a snapshot each record and
// tag comes once; in a log's entries a "file" line replaces its record
// whole, "gone" takes one away and an "unclaimed" line replaces its tag and
// address's; "at ID" changes a kept record in place with the lines after
// it ("untag", "removing" and the record's own).
class Parser {
  public:
    Parser(std::map<uint64_t, File> *files, std::map<UnclaimedKey, Unclaimed> *pool) : out_(files), pool_(pool) {}

    int version = 0;
    bool log = false;  // reading a log's entry
    uint64_t next = 0;
    bool have_next = false;

    // One line after the header; "" or what is wrong (after where).
    std::string line(std::string_view text, const std::string &where);
    // Checks over everything read: "" or what is wrong.
    std::string finish() const;
    // The end of a log's entry: "" or what is wrong with the record it
    // changed last (after where).
    std::string end_entry(const std::string &where) { return leave(where); }

  private:
    void forget(uint64_t id) {
        auto it = out_->find(id);
        if (it == out_->end()) return;
        if (!it->second.removing) names_.erase({it->second.share, it->second.name});
        out_->erase(it);
    }

    // Done with the current record: a record changed in place that is
    // being removed owes no drop again. "" or what is wrong.
    std::string leave(const std::string &where) {
        const bool bad = in_place_ && current_->removing && !current_->again.empty();
        current_ = nullptr;
        in_place_ = false;
        return bad ? where + ": again in a record being removed" : "";
    }

    std::map<uint64_t, File> *out_;
    std::map<UnclaimedKey, Unclaimed> *pool_;
    std::set<std::string> changing_;  // tags with a commit or drop under way
    // The names of the records not being removed (their own strings).
    std::set<std::pair<std::string_view, std::string_view>> names_;
    File *current_ = nullptr;
    bool in_place_ = false;  // current_ came from an "at" line
};

std::string Parser::line(std::string_view text, const std::string &where) {
    const Words w(text);
    if (w.size() == 2 && w[0] == "next" && (!have_next || log)) {
        if (!number(w[1], &next) || next == 0) return where + ": bad next identifier";
        have_next = true;
    } else if (w.size() == 2 && w[0] == "gone" && log) {
        uint64_t id = 0;
        if (!number(w[1], &id) || id == 0) return where + ": bad file";
        if (std::string bad = leave(where); !bad.empty()) return bad;
        forget(id);
    } else if (w.size() == 2 && w[0] == "at" && log) {
        uint64_t id = 0;
        if (!number(w[1], &id) || id == 0) return where + ": bad file";
        if (std::string bad = leave(where); !bad.empty()) return bad;
        auto it = out_->find(id);
        if (it == out_->end()) return where + ": no such file";
        current_ = &it->second;
        in_place_ = true;
    } else if (w.size() == 2 && w[0] == "untag" && in_place_) {
        std::string tag;
        if (!from_hex(w[1], &tag) || tag.empty()) return where + ": bad tag";
        if (!has_tag(*current_, tag)) return where + ": untag of a tag the file does not have";
        catalogue_untag(*current_, tag);
    } else if (w.size() == 1 && w[0] == "removing" && in_place_) {
        if (current_->removing) return where + ": file already being removed";
        names_.erase({current_->share, current_->name});
        current_->removing = true;
    } else if ((w.size() == 4 || w.size() == 6) && w[0] == "unclaimed" && version >= 6 && current_ == nullptr) {
        UnclaimedKey key;
        uint64_t count = 0, before = 0;
        if (!from_hex(w[1], &key.tag) || key.tag.empty() || !number(w[3], &count) || count > UINT32_MAX ||
            (w.size() == 6 && ((w[4] != "commit" && w[4] != "drop") || !number(w[5], &before) ||
                               before > UINT32_MAX || (w[4] == "drop" && count == 0))) ||
            (w.size() == 4 && count == 0 && !log))
            return where + ": bad unclaimed tag";
        if (!from_hex(w[2], &key.address) || key.address.empty()) return where + ": bad unclaimed address";
        Unclaimed u;
        u.count = uint32_t(count);
        if (w.size() == 6) {
            (w[4] == "commit" ? u.committing : u.releasing) = uint32_t(before);
            // One change of a tag's count at a time (a log's is checked at
            // the end).
            if (!log && !changing_.insert(key.tag).second) return where + ": two changes of a tag under way";
        }
        if (log) {
            if (u.empty())
                pool_->erase(key);
            else
                (*pool_)[key] = u;
        } else if (!pool_->emplace(key, u).second) {
            return where + ": tag twice";
        }
    } else if ((w.size() == 4 || (w.size() == 5 && version >= 2 && w[4] == "removing")) && w[0] == "file") {
        File f;
        if (!number(w[1], &f.id) || f.id == 0 || !from_hex(w[2], &f.share) || !from_hex(w[3], &f.name) ||
            f.share.empty() || f.name.empty())
            return where + ": bad file";
        f.removing = w.size() == 5;
        if (std::string bad = leave(where); !bad.empty()) return bad;
        if (log) forget(f.id);
        if (out_->count(f.id) != 0) return where + ": file twice";
        File &in = out_->emplace(f.id, std::move(f)).first->second;
        // A record being removed has given its name up.
        if (!in.removing && !names_.insert({in.share, in.name}).second) {
            out_->erase(in.id);
            return where + ": file twice";
        }
        current_ = &in;
    } else if (w.size() == 2 && w[0] == "owner" && current_ != nullptr && !in_place_ && version >= 4 &&
               current_->owner.empty()) {
        if (!from_hex(w[1], &current_->owner) || current_->owner.empty()) return where + ": bad owner";
    } else if (w.size() == 2 && w[0] == "mark" && current_ != nullptr && !in_place_ && version >= 8 &&
               current_->mark.empty()) {
        if (w[1].size() > 2 * kMarkMax || !from_hex(w[1], &current_->mark) || current_->mark.empty())
            return where + ": bad mark";
    } else if (w.size() == 2 && current_ != nullptr &&
               (w[0] == "tag" || (version >= 4 && (w[0] == "hold" || w[0] == "owed")))) {
        std::string tag;
        if (!from_hex(w[1], &tag) || tag.empty()) return where + ": bad tag";
        if (has_tag(*current_, tag)) return where + ": tag twice";
        (w[0] == "tag" ? current_->held_tags : w[0] == "hold" ? current_->unbacked : current_->owed)
            .insert(std::move(tag));
    } else if (w.size() == 3 && current_ != nullptr &&
               ((w[0] == "dropping" && (current_->removing || version >= 3)) ||
                (w[0] == "backing" && version >= 4))) {
        std::string tag;
        uint64_t count = 0;
        if (!from_hex(w[1], &tag) || tag.empty() || !number(w[2], &count) || count > UINT32_MAX)
            return where + ": bad " + std::string(w[0]) + " tag";
        if (has_tag(*current_, tag)) return where + ": tag twice";
        (w[0] == "dropping" ? current_->dropping : current_->backing)[std::move(tag)] = uint32_t(count);
    } else if (w.size() == 3 && w[0] == "more" && current_ != nullptr && version >= 5) {
        std::string tag;
        uint64_t count = 0;
        if (!from_hex(w[1], &tag) || tag.empty() || !number(w[2], &count) || count == 0 || count > UINT32_MAX)
            return where + ": bad more tag";
        // After the tag's line, in a state that owns references.
        if (current_->held_tags.count(tag) == 0 && current_->backing.count(tag) == 0 &&
            current_->owed.count(tag) == 0 && current_->dropping.count(tag) == 0)
            return where + ": more of a tag that owns no reference";
        if (!current_->more.emplace(std::move(tag), uint32_t(count)).second) return where + ": tag twice";
    } else if (w.size() == 3 && w[0] == "again" && current_ != nullptr && version >= 7 && !current_->removing) {
        std::string tag;
        uint64_t count = 0;
        if (!from_hex(w[1], &tag) || tag.empty() || !number(w[2], &count) || count == 0 || count > UINT32_MAX)
            return where + ": bad again tag";
        // After the tag's "more" line, owed or under way, at most its more.
        auto more = current_->more.find(tag);
        if ((current_->owed.count(tag) == 0 && current_->dropping.count(tag) == 0) || more == current_->more.end() ||
            more->second < count)
            return where + ": again of a tag that owes no such drops";
        if (!current_->again.emplace(std::move(tag), uint32_t(count)).second) return where + ": tag twice";
    } else if (w.size() == 5 && w[0] == "extent" && current_ != nullptr) {
        uint64_t offset = 0;
        Extent e;
        if (!number(w[1], &offset) || !from_hex(w[2], &e.tag) || e.tag.empty() || !number(w[3], &e.tag_offset) ||
            !number(w[4], &e.length) || e.length == 0 || offset + e.length < offset)
            return where + ": bad extent";
        auto &extents = current_->extents;
        auto after = extents.lower_bound(offset);
        bool overlap = after != extents.end() && after->first < offset + e.length;
        if (after != extents.begin()) {
            auto before = std::prev(after);
            overlap = overlap || before->first + before->second.length > offset;
        }
        if (overlap) return where + ": overlapping extents";
        extents.emplace_hint(after, offset, std::move(e));
    } else {
        return where + ": not understood";
    }
    return "";
}

std::string Parser::finish() const {
    if (!have_next) return "catalogue has no next identifier";
    if (!out_->empty() && out_->rbegin()->first >= next) return "catalogue's next identifier is in use";
    // One change of a tag's count under way at a time, whatever its address.
    const std::string *last = nullptr;
    for (const auto &[key, u] : *pool_) {
        if (!u.committing && !u.releasing) continue;
        if (last != nullptr && *last == key.tag) return "two changes of tag " + key.tag + " under way";
        last = &key.tag;
    }
    return "";
}

// Splits text at its newlines; a last line without one counts too.
template <typename Each>
std::string each_line(std::string_view text, Each each) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string bad = each(text.substr(at, end - at));
        if (!bad.empty()) return bad;
        at = end + 1;
    }
    return "";
}

// The header line's version, 0: none.
int header_version(std::string_view line) {
    for (int v = 1; v <= kVersion; v++)
        if (line == kHeaders[v - 1]) return v;
    return 0;
}

std::string_view first_line(std::string_view text, size_t *rest) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        *rest = text.size();
        return text;
    }
    *rest = end + 1;
    return text.substr(0, end);
}

// "generation G" with G >= 1.
bool generation_line(std::string_view line, uint64_t *g) {
    const Words w(line);
    return w.size() == 2 && w[0] == "generation" && number(w[1], g) && *g != 0;
}

std::string entry_head(size_t length, uint32_t crc) {
    char buf[64];
    const int len = snprintf(buf, sizeof buf, "change %zu %08X\n", length, crc);
    return std::string(buf, size_t(len));
}

// One entry at text[at...]: its head and body. false when it is not whole
// or its CRC is wrong. *work grows by the bytes whose CRC it took.
bool entry_at(std::string_view text, size_t at, std::string_view *body, size_t *end, uint64_t *work = nullptr) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos || nl - at > 64) return false;
    const Words w(text.substr(at, nl - at));
    uint64_t length = 0;
    if (w.size() != 3 || w[0] != "change" || !number(w[1], &length) || w[2].size() != 8) return false;
    uint32_t crc = 0;
    for (char c : w[2]) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        crc = crc * 16 + uint32_t(d);
    }
    if (length > text.size() - nl - 1) return false;
    *body = text.substr(nl + 1, size_t(length));
    if (work != nullptr) *work += body->size();
    if (ml_crc32_update(0, body->data(), body->size()) != crc) return false;
    if (!body->empty() && body->back() != '\n') return false;
    *end = nl + 1 + size_t(length);
    return true;
}

}  // namespace

void catalogue_record_text(const File &f, std::string *out) {
    *out += "file ";
    add_number(f.id, out);
    *out += ' ';
    catalogue_hex(f.share, out);
    *out += ' ';
    catalogue_hex(f.name, out);
    *out += f.removing ? " removing\n" : "\n";
    if (!f.owner.empty()) {
        *out += "owner ";
        catalogue_hex(f.owner, out);
        *out += '\n';
    }
    if (!f.mark.empty()) {
        *out += "mark ";
        catalogue_hex(f.mark, out);
        *out += '\n';
    }
    auto tags = [out](const char *kind, const std::set<std::string> &set) {
        for (const std::string &t : set) {
            *out += kind;
            catalogue_hex(t, out);
            *out += '\n';
        }
    };
    auto counted = [out](const char *kind, const std::map<std::string, uint32_t> &map) {
        for (const auto &[t, n] : map) {
            *out += kind;
            catalogue_hex(t, out);
            *out += ' ';
            add_number(n, out);
            *out += '\n';
        }
    };
    tags("tag ", f.held_tags);
    tags("hold ", f.unbacked);
    counted("backing ", f.backing);
    tags("owed ", f.owed);
    counted("dropping ", f.dropping);
    counted("more ", f.more);
    counted("again ", f.again);
    for (const auto &[offset, e] : f.extents) {
        *out += "extent ";
        add_number(offset, out);
        *out += ' ';
        catalogue_hex(e.tag, out);
        *out += ' ';
        add_number(e.tag_offset, out);
        *out += ' ';
        add_number(e.length, out);
        *out += '\n';
    }
}

void catalogue_unclaimed_text(const UnclaimedKey &key, const Unclaimed &u, std::string *out) {
    *out += "unclaimed ";
    catalogue_hex(key.tag, out);
    *out += ' ';
    catalogue_hex(key.address, out);
    *out += ' ';
    add_number(u.count, out);
    if (u.committing) {
        *out += " commit ";
        add_number(*u.committing, out);
    }
    if (u.releasing) {
        *out += " drop ";
        add_number(*u.releasing, out);
    }
    *out += '\n';
}

std::string catalogue_text(uint64_t next_id, const std::map<uint64_t, File> &files,
                           const std::map<UnclaimedKey, Unclaimed> &unclaimed) {
    // The lowest version that holds the records.
    bool removing = false, live_drops = false, references = false, more = false, again = false, marks = false;
    for (const auto &[id, f] : files) {
        marks = marks || !f.mark.empty();
        more = more || !f.more.empty();
        again = again || !f.again.empty();
        removing = removing || f.removing;
        live_drops = live_drops || (!f.removing && !f.dropping.empty());
        references = references || !f.owner.empty() || !f.unbacked.empty() || !f.backing.empty() ||
                     !f.owed.empty();
    }
    const bool pool = std::any_of(unclaimed.begin(), unclaimed.end(), [](const auto &u) { return !u.second.empty(); });
    const int version =
        marks ? 8 : again ? 7 : pool ? 6 : more ? 5 : references ? 4 : live_drops ? 3 : removing ? 2 : 1;
    std::string out(kHeaders[version - 1]);
    if (version == kVersion) out += "\ngeneration 1";
    out += "\nnext ";
    add_number(next_id, &out);
    out += '\n';
    for (const auto &[k, u] : unclaimed)
        if (!u.empty()) catalogue_unclaimed_text(k, u, &out);
    for (const auto &[id, f] : files) catalogue_record_text(f, &out);
    return out;
}

std::string catalogue_parse(const std::string &text, uint64_t *next_id, std::map<uint64_t, File> *files,
                            std::map<UnclaimedKey, Unclaimed> *unclaimed) {
    CatalogueRead read;
    std::string bad = catalogue_read(text, nullptr, &read);
    if (!bad.empty()) return bad;
    *next_id = read.next_id;
    files->swap(read.files);
    if (unclaimed != nullptr) unclaimed->swap(read.unclaimed);
    return "";
}

namespace {

// A log's header: "" or what is wrong; *version: 8 or 9, *length: the
// header's bytes.
std::string log_head(std::string_view text, const char *name, uint64_t *generation, int *version, size_t *length) {
    size_t head = 0, rest = 0;
    const std::string_view first = first_line(text, &head);
    if ((first != kLogHeader && first != kLogHeader8) || head == text.size() || text[head - 1] != '\n' ||
        !generation_line(first_line(text.substr(head), &rest), generation) || text[head + rest - 1] != '\n')
        return std::string(name) + ": not a catalogue log";
    *version = first == kLogHeader ? 9 : 8;
    *length = head + rest;
    return "";
}

// Replays the entries of a log (its header's length: from) into p; *valid:
// the length of the header and the whole entries. A last entry cut short
// is not replayed. "" or what is wrong.
std::string replay(Parser &p, std::string_view text, size_t from, const char *name, uint64_t *valid) {
    p.log = true;
    p.version = kVersion;
    size_t pos = from;
    uint64_t entry = 0;
    const std::string where = std::string(name) + " entry ";
    while (pos < text.size()) {
        std::string_view body;
        size_t end = 0;
        if (!entry_at(text, pos, &body, &end)) {
            // Cut short, unless a whole entry follows somewhere. A search
            // that would cost more than a few passes over the rest is given
            // up: damage, not a change cut short.
            const uint64_t budget = 8 * uint64_t(text.size() - pos) + (uint64_t(1) << 20);
            uint64_t work = 0;
            for (size_t k = text.find("change ", pos + 1); k != std::string_view::npos;
                 k = text.find("change ", k + 1)) {
                std::string_view b;
                size_t e = 0;
                if (text[k - 1] == '\n' && entry_at(text, k, &b, &e, &work))
                    return std::string(name) + ": entry " + std::to_string(entry + 1) +
                           " is damaged and whole ones follow it";
                if (work > budget) return std::string(name) + ": entry " + std::to_string(entry + 1) + " is damaged";
            }
            break;
        }
        entry++;
        uint64_t line = 0;
        std::string bad = each_line(body, [&](std::string_view l) {
            return p.line(l, where + std::to_string(entry) + " line " + std::to_string(++line));
        });
        if (bad.empty()) bad = p.end_entry(where + std::to_string(entry));
        if (!bad.empty()) return bad;
        pos = end;
    }
    *valid = pos;
    return "";
}

}  // namespace

std::string catalogue_read(const std::string &snapshot, const std::string *log, CatalogueRead *out,
                           const std::string *prev) {
    CatalogueRead read;
    Parser p(&read.files, &read.unclaimed);
    if (snapshot.empty()) return "catalogue is empty";
    size_t at = 0;
    p.version = header_version(first_line(snapshot, &at));
    if (p.version == 0) return "catalogue line 1: not a catalogue";
    uint64_t n = 1;
    if (p.version == kVersion) {
        size_t rest = 0;
        if (!generation_line(first_line(std::string_view(snapshot).substr(at), &rest), &read.generation))
            return "catalogue line 2: no generation";
        at += rest;
        n = 2;
    }
    std::string bad = each_line(std::string_view(snapshot).substr(at), [&](std::string_view line) {
        return p.line(line, "catalogue line " + std::to_string(++n));
    });
    if (bad.empty()) bad = p.end_entry("catalogue");
    if (!bad.empty()) return bad;
    if (p.version == kVersion) {
        // The logs: their headers, then the entries of the snapshot's
        // generation (the previous log's) and of the next (the log's, after
        // the previous log's).
        size_t log_from = 0, prev_from = 0;
        int prev_version = 0;
        if (log != nullptr && !log->empty()) {
            bad = log_head(*log, "catalogue log", &read.log_generation, &read.log_version, &log_from);
            if (!bad.empty()) return bad;
            read.log_head = log_from;
        }
        if (prev != nullptr && !prev->empty()) {
            bad = log_head(*prev, "catalogue previous log", &read.prev_generation, &prev_version, &prev_from);
            if (!bad.empty()) return bad;
        }
        const uint64_t g = read.generation;
        if (read.log_generation > g + 1 || (read.log_generation == g + 1 && read.prev_generation != g))
            return "catalogue log: of a later generation than its catalogue";
        if (read.prev_generation > g) return "catalogue previous log: of a later generation than its catalogue";
        // A previous log of the snapshot's generation is the log itself or
        // comes before a log of the next: beside neither, its changes would
        // be lost unseen.
        if (read.prev_generation == g && read.log_generation != g && read.log_generation != g + 1)
            return "catalogue previous log: of its catalogue's generation without its log";
        if (read.log_generation == g + 1) {
            read.prev_current = true;
            bad = replay(p, *prev, prev_from, "catalogue previous log", &read.prev_valid);
            if (!bad.empty()) return bad;
        }
        if (read.log_generation == g || read.log_generation == g + 1) {
            read.log_current = true;
            bad = replay(p, *log, log_from, "catalogue log", &read.log_valid);
            if (!bad.empty()) return bad;
        }
    }
    bad = p.finish();
    if (!bad.empty()) return bad;
    read.version = p.version == kVersion || p.log ? kVersion : p.version;
    read.next_id = p.next;
    *out = std::move(read);
    return "";
}

// The file: snapshot and logs.

// The system's calls.

int PosixCatalogueFs::before(const char *operation, const std::string &path) const {
    if (hook_ != nullptr) hook_(operation, path.c_str());
    return fault_ != nullptr ? fault_(operation, path.c_str()) : 0;
}

int PosixCatalogueFs::open(const std::string &path, Mode mode, int *fd) {
    const int flags = mode == Mode::read ? O_RDONLY : mode == Mode::write ? O_RDWR : O_RDWR | O_CREAT | O_TRUNC;
    *fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    return *fd < 0 ? errno : 0;
}

void PosixCatalogueFs::close(int fd) { ::close(fd); }

int PosixCatalogueFs::read(int fd, uint64_t at, char *buf, size_t size, size_t *got) {
    *got = 0;
    while (*got < size) {
        const ssize_t n = pread(fd, buf + *got, size - *got, off_t(at + *got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        *got += size_t(n);
    }
    return 0;
}

int PosixCatalogueFs::write(int fd, const std::string &path, uint64_t at, const char *data, size_t size) {
    if (const int e = before("write", path); e != 0) return e;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, off_t(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += size_t(n);
    }
    return 0;
}

int PosixCatalogueFs::sync(int fd, const std::string &path, bool data_only) {
    if (const int e = before("sync", path); e != 0) return e;
    return (data_only ? fdatasync(fd) : fsync(fd)) != 0 ? errno : 0;
}

int PosixCatalogueFs::truncate(int fd, const std::string &path, uint64_t size) {
    if (const int e = before("truncate", path); e != 0) return e;
    return ftruncate(fd, off_t(size)) != 0 ? errno : 0;
}

int PosixCatalogueFs::size(int fd, uint64_t *size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    *size = uint64_t(st.st_size);
    return 0;
}

int PosixCatalogueFs::rename(const std::string &from, const std::string &to) {
    if (const int e = before("rename", to); e != 0) return e;
    return ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int PosixCatalogueFs::link(const std::string &from, const std::string &to) {
    if (const int e = before("link", to); e != 0) return e;
    return ::link(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int PosixCatalogueFs::unlink(const std::string &path) {
    if (const int e = before("unlink", path); e != 0) return e;
    return ::unlink(path.c_str()) != 0 ? errno : 0;
}

int PosixCatalogueFs::sync_dir(const std::string &dir) {
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return errno;
    int e = before("sync", dir);
    if (e == 0 && fsync(d) != 0) e = errno;
    ::close(d);
    return e;
}

int PosixCatalogueFs::exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) != 0 ? errno : 0;
}

namespace {

// A failed call of the catalogue's files, at Error: the call, the file
// (folder: the folder) and the error. Passes e on.
int logged(int e, const char *call, const char *what, const std::string &path) {
    if (e != 0)
        fprintf(stderr, "corvane_appliance: Error: MI catalogue: %s of %s\"%s\" failed: %s.\n", call, what,
                path.c_str(), strerror(e));
    return e;
}

}  // namespace

int LoggedCatalogueFs::write(int fd, const std::string &path, uint64_t at, const char *data, size_t size) {
    return logged(inner_->write(fd, path, at, data, size), "write", "", path);
}

int LoggedCatalogueFs::sync(int fd, const std::string &path, bool data_only) {
    return logged(inner_->sync(fd, path, data_only), data_only ? "fdatasync" : "fsync", "", path);
}

int LoggedCatalogueFs::truncate(int fd, const std::string &path, uint64_t size) {
    return logged(inner_->truncate(fd, path, size), "ftruncate", "", path);
}

int LoggedCatalogueFs::sync_dir(const std::string &dir) {
    return logged(inner_->sync_dir(dir), "fsync", "the folder ", dir);
}

namespace {

std::atomic<bool> g_fold_inline_default{false};

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string snapshot_head(uint64_t generation) {
    std::string head(kHeaders[kVersion - 1]);
    head += "\ngeneration ";
    add_number(generation, &head);
    head += '\n';
    return head;
}

std::string log_head_text(uint64_t generation) {
    std::string head(kLogHeader);
    head += "\ngeneration ";
    add_number(generation, &head);
    head += '\n';
    return head;
}

// A file read through the seam in blocks, up to end: its lines, or a
// count of bytes.
class Reader {
  public:
    Reader(CatalogueFs *fs, int fd, uint64_t end = UINT64_MAX) : fs_(fs), fd_(fd), end_(end) {}
    // The next line, without its '\n' (a last one without it too); false
    // at the end or on an error.
    bool line(std::string *out) {
        size_t scanned = pos_;
        for (;;) {
            const size_t nl = buf_.find('\n', scanned);
            if (nl != std::string::npos) {
                out->assign(buf_, pos_, nl - pos_);
                pos_ = nl + 1;
                return true;
            }
            scanned = buf_.size() - pos_;
            if (!fill()) break;
            scanned += pos_;
        }
        if (error_ != 0 || pos_ == buf_.size()) return false;
        out->assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return true;
    }
    // The next size bytes; false when fewer are left or on an error.
    bool bytes(size_t size, std::string *out) {
        while (buf_.size() - pos_ < size)
            if (!fill()) return false;
        out->assign(buf_, pos_, size);
        pos_ += size;
        return true;
    }
    int error() const { return error_; }

  private:
    // More of the file after what is buffered; false at the end or on an
    // error.
    bool fill() {
        if (error_ != 0 || at_ >= end_) return false;
        buf_.erase(0, pos_);
        pos_ = 0;
        const size_t want = size_t(std::min<uint64_t>(end_ - at_, 1 << 16));
        const size_t had = buf_.size();
        buf_.resize(had + want);
        size_t got = 0;
        error_ = fs_->read(fd_, at_, buf_.data() + had, want, &got);
        buf_.resize(had + got);
        at_ += got;
        if (got == 0) end_ = at_;
        return error_ == 0 && got != 0;
    }

    CatalogueFs *fs_;
    int fd_;
    uint64_t end_, at_ = 0;
    std::string buf_;
    size_t pos_ = 0;
    int error_ = 0;
};

// Reads a log's header and gives each whole entry's body to each (false:
// stop); 0, the read's errno, or EIO when the log is damaged.
template <typename Each>
int each_entry(Reader &r, Each each) {
    std::string head, line, body;
    uint64_t generation = 0;
    if (!r.line(&head) || (head != kLogHeader && head != kLogHeader8) || !r.line(&line) ||
        !generation_line(line, &generation))
        return r.error() != 0 ? r.error() : EIO;
    while (r.line(&line)) {
        const Words w(line);
        uint64_t length = 0;
        if (w.size() != 3 || w[0] != "change" || !number(w[1], &length) || length > (uint64_t(1) << 32) ||
            !r.bytes(size_t(length), &body))
            return r.error() != 0 ? r.error() : EIO;
        char crc[16];
        snprintf(crc, sizeof crc, "%08X", ml_crc32_update(0, body.data(), body.size()));
        if (w[2] != crc) return EIO;
        if (!each(body)) return ECANCELED;
    }
    return r.error();
}

}  // namespace

CatalogueFile::~CatalogueFile() { close(); }

void CatalogueFile::set_hooks(FileHook hook, FileFault fault) { posix_.set_hooks(hook, fault); }

void CatalogueFile::set_fs(CatalogueFs *fs) { logged_.set_inner(fs != nullptr ? fs : &posix_); }

void CatalogueFile::set_floor(uint64_t bytes) {
    ml::RankedLock g(mu_);
    floor_ = bytes;
}

void CatalogueFile::set_fold_inline(bool on) {
    ml::RankedLock g(mu_);
    fold_inline_ = on;
    inline_set_ = true;
}

void CatalogueFile::set_fold_inline_default(bool on) { g_fold_inline_default = on; }

int CatalogueFile::read_whole(const std::string &path, std::string *out) {
    int fd = -1;
    int e = fs_->open(path, CatalogueFs::Mode::read, &fd);
    if (e != 0) return e;
    uint64_t size = 0;
    e = fs_->size(fd, &size);
    out->clear();
    if (e == 0) out->reserve(size_t(size));
    while (e == 0) {
        const size_t before = out->size();
        out->resize(before + (1 << 16));
        size_t got = 0;
        e = fs_->read(fd, before, out->data() + before, 1 << 16, &got);
        out->resize(before + got);
        if (got == 0) break;
    }
    fs_->close(fd);
    return e;
}

int CatalogueFile::replace(const std::string &path, const std::string &head, const Parts &body, uint64_t *size) {
    const std::string temp = path + ".tmp";
    int fd = -1;
    int e = fs_->open(temp, CatalogueFs::Mode::create, &fd);
    if (e != 0) return e;
    e = fs_->write(fd, temp, 0, head.data(), head.size());
    uint64_t at = head.size();
    std::string part;
    for (bool more = true; e == 0 && more;) {
        part.clear();
        more = body(&part);
        e = fs_->write(fd, temp, at, part.data(), part.size());
        at += part.size();
    }
    if (e == 0) e = fs_->sync(fd, temp, false);
    fs_->close(fd);
    if (e == 0) e = fs_->rename(temp, path);
    if (e != 0) {
        fs_->unlink(temp);
        return e;
    }
    *size = at;
    return fs_->sync_dir(dir_);
}

int CatalogueFile::new_log() {
    const std::string head = log_head_text(generation_);
    const std::string temp = log_path_ + ".tmp";
    int fd = -1;
    int e = fs_->open(temp, CatalogueFs::Mode::create, &fd);
    if (e != 0) return e;
    e = fs_->write(fd, temp, 0, head.data(), head.size());
    if (e == 0) e = fs_->sync(fd, temp, false);
    if (e == 0) e = fs_->rename(temp, log_path_);
    if (e == 0) e = fs_->sync_dir(dir_);
    if (e != 0) {
        fs_->close(fd);
        if (fs_->exists(temp) == 0) fs_->unlink(temp);
        return e;
    }
    if (fd_ >= 0) fs_->close(fd_);
    fd_ = fd;
    log_size_ = head.size();
    return 0;
}

std::string CatalogueFile::open(const std::string &path, CatalogueRead *out) {
    close();
    ml::RankedLock g(mu_);
    std::string bad = open_locked(path, out);
    if (!bad.empty()) {
        if (fd_ >= 0) fs_->close(fd_);
        fd_ = -1;
        prev_ = false;
        return bad;
    }
    fold_if_due();
    return "";
}

std::string CatalogueFile::open_locked(const std::string &path, CatalogueRead *out) {
    path_ = path;
    log_path_ = path + ".log";
    prev_path_ = log_path_ + ".prev";
    dir_ = dir_of(path);
    fd_ = -1;
    trim_ = dir_unsynced_ = prev_ = folding_ = fold_wanted_ = stopping_ = false;
    stop_ = false;
    fold_ = Fold{};
    retry_at_ = fold_retry_at_ = 0;
    if (!inline_set_) fold_inline_ = g_fold_inline_default;
    const int missing = fs_->exists(path_);
    if (missing != 0 && missing != ENOENT) return "cannot read catalogue " + path;
    // What a write cut short left: a new snapshot's or a fresh log's
    // temporary file. Beside no snapshot, PATH.tmp is a new catalogue's
    // snapshot waiting (its name durable) while its log is made: it marks
    // a creation cut short, and stays until the log it marks is gone.
    for (const std::string &temp : {path + ".tmp", log_path_ + ".tmp"})
        if ((missing == 0 || temp != path + ".tmp") && fs_->exists(temp) == 0 && fs_->unlink(temp) != 0)
            return "cannot remove " + temp;
    if (missing != 0) {
        if (fs_->exists(prev_path_) == 0) return "catalogue " + path + " is missing beside its log " + prev_path_;
        if (fs_->exists(log_path_) == 0) {
            // Only the empty log of a creation cut short goes (made anew);
            // any other is a catalogue whose snapshot is gone.
            std::string log;
            if (fs_->exists(path + ".tmp") != 0 || read_whole(log_path_, &log) != 0 || log != log_head_text(1))
                return "catalogue " + path + " is missing beside its log " + log_path_;
            if (fs_->unlink(log_path_) != 0) return "cannot remove catalogue log " + log_path_;
        }
        // A new catalogue: its snapshot as PATH.tmp, durably named, then its
        // log, then the snapshot under its name; a cut leaves no log, or
        // the log beside PATH.tmp, or both files.
        generation_ = 1;
        const std::string head = snapshot_head(generation_) + "next 1\n";
        const std::string temp = path_ + ".tmp";
        int fd = -1;
        int e = fs_->open(temp, CatalogueFs::Mode::create, &fd);
        if (e == 0) {
            e = fs_->write(fd, temp, 0, head.data(), head.size());
            if (e == 0) e = fs_->sync(fd, temp, false);
            fs_->close(fd);
        }
        if (e == 0) e = fs_->sync_dir(dir_);
        if (e == 0) e = new_log();
        if (e == 0) e = fs_->rename(temp, path_);
        if (e == 0) e = fs_->sync_dir(dir_);
        if (e != 0) return "cannot write catalogue " + path;
        snapshot_size_ = head.size();
        CatalogueRead fresh;
        fresh.version = kVersion;
        fresh.generation = 1;
        fresh.next_id = 1;
        *out = std::move(fresh);
        return "";
    }
    // What the open builds on is durable first: a killed predecessor's
    // renames (a fresh log, a new snapshot) and removals may not have
    // reached the folder yet, and the open appends to the log and removes a
    // previous log that the snapshot's name makes folded.
    if (fs_->sync_dir(dir_) != 0) return "cannot sync the catalogue's folder " + dir_;
    std::string snapshot, log, prev;
    if (read_whole(path_, &snapshot) != 0) return "cannot read catalogue " + path;
    int e = read_whole(log_path_, &log);
    const bool have_log = e == 0;
    if (e != 0 && e != ENOENT) return "cannot read catalogue log " + log_path_;
    e = read_whole(prev_path_, &prev);
    const bool have_prev = e == 0;
    if (e != 0 && e != ENOENT) return "cannot read catalogue log " + prev_path_;
    CatalogueRead read;
    std::string bad = catalogue_read(snapshot, have_log ? &log : nullptr, &read, have_prev ? &prev : nullptr);
    if (!bad.empty()) return path + ": " + bad;
    // The appliance never leaves a snapshot of this form without its log
    // (it makes the log first): the changes since the snapshot are gone.
    if (read.version == kVersion && !have_log)
        return "catalogue log " + log_path_ + " is missing beside its snapshot " + path +
               " (the changes since the snapshot would be lost)";
    const uint64_t snapshot_size = snapshot.size(), log_size = log.size();
    // The texts go before the records are written again (the log's once its
    // entries are, when they are).
    std::string().swap(snapshot);
    std::string().swap(prev);
    if (!read.log_current || read.log_version == 9) std::string().swap(log);
    if (read.version < kVersion) {
        // An older catalogue: written again in this form (the old text
        // stays until the new one replaces it whole). A log beside it is
        // no change of it: it goes first.
        for (const std::string &old : {log_path_, prev_path_})
            if (fs_->exists(old) == 0 && fs_->unlink(old) != 0) return "cannot remove catalogue log " + old;
        // The new log first: until the new snapshot replaces the old one, a
        // cut leaves the old snapshot, which is converted again.
        generation_ = 1;
        if (new_log() != 0) return "cannot write catalogue log " + log_path_;
        bool head = true;
        auto it = read.files.begin();
        auto body = [&](std::string *out) {
            if (head) {
                *out += "next ";
                add_number(read.next_id, out);
                *out += '\n';
                for (const auto &[k, u] : read.unclaimed)
                    if (!u.empty()) catalogue_unclaimed_text(k, u, out);
                head = false;
            }
            for (; it != read.files.end() && out->size() < kPart; ++it) catalogue_record_text(it->second, out);
            return it != read.files.end();
        };
        if (replace(path_, snapshot_head(generation_), body, &snapshot_size_) != 0)
            return "cannot write catalogue " + path;
        read.version = kVersion;
        read.generation = generation_;
        *out = std::move(read);
        return "";
    }
    snapshot_size_ = snapshot_size;
    if (read.prev_current) {
        // A rotation's: folded by the worker.
        prev_ = true;
        fold_.generation = read.generation;
        fold_.prev_size = read.prev_valid;
    } else if (have_prev && fs_->unlink(prev_path_) != 0) {
        // Folded into the snapshot already, or the log itself (a rotation
        // cut short after its link).
        return "cannot remove catalogue log " + prev_path_;
    }
    if (!read.log_current) {
        // None, or folded into the snapshot already.
        generation_ = read.generation;
        if (new_log() != 0) return "cannot write catalogue log " + log_path_;
    } else if (read.log_version != 9) {
        // An earlier appliance's log: its whole entries again under this
        // version's header (a last one cut short left out), so that no
        // change of this version is appended to it.
        generation_ = read.log_generation;
        const std::string_view entries =
            std::string_view(log).substr(read.log_head, read.log_valid - read.log_head);
        size_t at = 0;
        auto body = [&](std::string *out) {
            const size_t n = std::min(entries.size() - at, kPart);
            out->append(entries.substr(at, n));
            at += n;
            return at < entries.size();
        };
        if (replace(log_path_, log_head_text(generation_), body, &log_size_) != 0 ||
            fs_->open(log_path_, CatalogueFs::Mode::write, &fd_) != 0)
            return "cannot write catalogue log " + log_path_;
    } else {
        generation_ = read.log_generation;
        if (fs_->open(log_path_, CatalogueFs::Mode::write, &fd_) != 0) return "cannot open catalogue log " + log_path_;
        log_size_ = read.log_valid;
        if (log_size_ < log_size) {
            // A last change cut short: never answered, dropped.
            if (fs_->truncate(fd_, log_path_, log_size_) != 0 || fs_->sync(fd_, log_path_, true) != 0)
                return "cannot truncate catalogue log " + log_path_;
        }
    }
    *out = std::move(read);
    return "";
}

void CatalogueFile::close() {
    {
        ml::RankedLock g(mu_);
        stopping_ = true;
        stop_ = true;
        cv_.notify_all();
        if (fd_ >= 0 && trim_) {
            // A change answered as failed is still in the log: it goes now,
            // or the next open would replay it.
            int e = fs_->truncate(fd_, log_path_, log_size_);
            if (e == 0) e = fs_->sync(fd_, log_path_, true);
            if (e == 0)
                trim_ = false;
            else
                fprintf(stderr,
                        "corvane_appliance: Notice: the catalogue log %s keeps a change answered as failed "
                        "past byte %llu (its truncation failed: %s); the next open replays it\n",
                        log_path_.c_str(), static_cast<unsigned long long>(log_size_), strerror(e));
        }
        if (fd_ >= 0) fs_->close(fd_);
        fd_ = -1;
    }
    if (worker_.joinable()) worker_.join();
}

int CatalogueFile::append(const std::string &change) {
    ml::RankedLock g(mu_);
    if (fd_ < 0) return EIO;
    int e = 0;
    // What an earlier call left to mend goes first: no change is answered
    // before it holds.
    if (dir_unsynced_) {
        if ((e = fs_->sync_dir(dir_)) != 0) return e;
        dir_unsynced_ = false;
    }
    if (trim_) {
        if ((e = fs_->truncate(fd_, log_path_, log_size_)) != 0 || (e = fs_->sync(fd_, log_path_, true)) != 0)
            return e;
        trim_ = false;
    }
    std::string entry = entry_head(change.size(), ml_crc32_update(0, change.data(), change.size()));
    entry += change;
    e = fs_->write(fd_, log_path_, log_size_, entry.data(), entry.size());
    if (e == 0) e = fs_->sync(fd_, log_path_, true);
    if (e != 0) {
        // Back to the log before it, on disk too; else tried again before
        // the next change.
        if (fs_->truncate(fd_, log_path_, log_size_) != 0 || fs_->sync(fd_, log_path_, true) != 0) trim_ = true;
        return e;
    }
    log_size_ += entry.size();
    if (!prev_ && log_size_ > std::max(snapshot_size_, floor_) && log_size_ >= retry_at_) rotate();
    fold_if_due();
    return 0;
}

void CatalogueFile::rotate() {
    const uint64_t old_size = log_size_;
    auto failed = [&](const char *what, int e) REQUIRES(mu_) {
        retry_at_ = log_size_ + floor_;
        fprintf(stderr, "corvane_appliance: Notice: the catalogue log's rotation failed (%s): %s\n", what,
                strerror(e));
    };
    // The log as the previous log, under a second name made durable: from
    // here a cut leaves the log (the same file) beside it.
    int e = fs_->exists(prev_path_) == 0 ? fs_->unlink(prev_path_) : 0;
    if (e == 0) e = fs_->link(log_path_, prev_path_);
    if (e != 0) return failed("link", e);
    if ((e = fs_->sync_dir(dir_)) != 0) {
        fs_->unlink(prev_path_);
        return failed("folder sync", e);
    }
    // The fresh log of the next generation, renamed over the log.
    const std::string temp = log_path_ + ".tmp";
    const std::string head = log_head_text(generation_ + 1);
    int fd = -1;
    e = fs_->open(temp, CatalogueFs::Mode::create, &fd);
    if (e == 0) e = fs_->write(fd, temp, 0, head.data(), head.size());
    if (e == 0) e = fs_->sync(fd, temp, false);
    if (e == 0) e = fs_->rename(temp, log_path_);
    if (e != 0) {
        if (fd >= 0) fs_->close(fd);
        if (fs_->exists(temp) == 0) fs_->unlink(temp);
        fs_->unlink(prev_path_);
        return failed("fresh log", e);
    }
    fs_->close(fd_);
    fd_ = fd;
    prev_ = true;
    fold_ = Fold{};
    fold_.generation = generation_;
    fold_.prev_size = old_size;
    fold_retry_at_ = 0;
    generation_++;
    log_size_ = head.size();
    retry_at_ = 0;
    // Renamed: the next change goes to the fresh log, once its name is
    // durable (else a cut could bring the old log back without it).
    if (fs_->sync_dir(dir_) != 0) dir_unsynced_ = true;
}

void CatalogueFile::fold_if_due() {
    if (!prev_ || folding_ || stopping_ || dir_unsynced_ || fd_ < 0 || log_size_ < fold_retry_at_) return;
    Fold job = fold_;
    job.error = 0;
    if (fold_inline_) {
        fold_over(run_fold(job));
        return;
    }
    // The worker starts with the first fold: most opens never fold.
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { worker(); });
        } catch (const std::system_error &e) {
            fold_retry_at_ = log_size_ + floor_;
            fprintf(stderr, "corvane_appliance: Notice: the catalogue's fold could not start: %s\n", e.what());
            return;
        }
    }
    folding_ = fold_wanted_ = true;
    cv_.notify_all();
}

void CatalogueFile::fold_over(const Fold &done) {
    folding_ = false;
    fold_ = done;
    if (done.stage >= 1) snapshot_size_ = done.snapshot_size;
    if (done.stage == 3) {
        prev_ = false;
        fold_ = Fold{};
        fold_retry_at_ = 0;
    } else if (done.error != ECANCELED) {
        // A stage after the rename is tried again with the next change.
        fold_retry_at_ = log_size_ + (done.stage == 0 ? floor_ : 1);
        fprintf(stderr, "corvane_appliance: Notice: the catalogue's new snapshot failed: %s\n", strerror(done.error));
    }
    cv_.notify_all();
}

void CatalogueFile::worker() {
    ml::RankedLock g(mu_);
    for (;;) {
        while (!stopping_ && !fold_wanted_) cv_.wait(g);
        if (stopping_) return;
        fold_wanted_ = false;
        Fold job = fold_;
        job.error = 0;
        g.unlock();
        const Fold done = run_fold(job);
        g.lock();
        fold_over(done);
    }
}

bool CatalogueFile::wait_folded(std::chrono::milliseconds limit) {
    ml::RankedLock g(mu_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (folding_)
        if (cv_.wait_until(g, end) == std::cv_status::timeout) return false;
    return true;
}

bool CatalogueFile::fold_failed() const {
    ml::RankedLock g(mu_);
    return prev_ && !folding_ && fold_retry_at_ != 0;
}

bool CatalogueFile::has_previous() const {
    ml::RankedLock g(mu_);
    return prev_;
}

uint64_t CatalogueFile::log_size() const {
    ml::RankedLock g(mu_);
    return log_size_;
}

uint64_t CatalogueFile::generation() const {
    ml::RankedLock g(mu_);
    return generation_;
}

bool CatalogueFile::broken() const {
    ml::RankedLock g(mu_);
    return fd_ < 0 || trim_ || dir_unsynced_;
}

CatalogueFile::Fold CatalogueFile::run_fold(Fold job) {
    const std::string temp = path_ + ".tmp";
    if (job.stage == 0) {
        uint64_t size = 0;
        int e = write_folded(job, &size);
        if (e == 0 && stop_) e = ECANCELED;
        if (e == 0) e = fs_->rename(temp, path_);
        if (e != 0) {
            // Given up at the worker's end: its file goes at the next open.
            if (e != ECANCELED && fs_->exists(temp) == 0) fs_->unlink(temp);
            job.error = e;
            return job;
        }
        job.stage = 1;
        job.snapshot_size = size;
    }
    if (job.stage == 1) {
        // The previous log goes only once the new snapshot's name is
        // durable.
        if ((job.error = fs_->sync_dir(dir_)) != 0) return job;
        job.stage = 2;
    }
    if (job.stage == 2) {
        job.error = fs_->unlink(prev_path_);
        if (job.error != 0 && job.error != ENOENT) return job;
        job.stage = 3;
    }
    job.error = 0;
    return job;
}

int CatalogueFile::write_folded(const Fold &job, uint64_t *size) {
    int snap = -1, prev = -1, out = -1;
    int e = fs_->open(path_, CatalogueFs::Mode::read, &snap);
    if (e == 0) e = fs_->open(prev_path_, CatalogueFs::Mode::read, &prev);
    const std::string temp = path_ + ".tmp";
    if (e == 0) e = fs_->open(temp, CatalogueFs::Mode::create, &out);
    auto done = [&](int result) {
        for (int fd : {snap, prev, out})
            if (fd >= 0) fs_->close(fd);
        return result;
    };
    if (e != 0) return done(e);
    // The records the previous log names: only they are read whole.
    std::set<uint64_t> touched;
    {
        Reader r(fs_, prev, job.prev_size);
        e = each_entry(r, [&](const std::string &body) {
            each_line(body, [&](std::string_view line) {
                const Words w(line);
                uint64_t id = 0;
                if (w.size() >= 2 && (w[0] == "file" || w[0] == "at" || w[0] == "gone") && number(w[1], &id))
                    touched.insert(id);
                return std::string();
            });
            return !stop_;
        });
        if (e != 0) return done(e);
    }
    std::map<uint64_t, File> files;
    std::map<UnclaimedKey, Unclaimed> pool;
    Parser p(&files, &pool);
    p.version = kVersion;
    std::string line;
    // The snapshot's head: its version and generation.
    auto head = [&](Reader &r) {
        uint64_t g = 0;
        return r.line(&line) && header_version(line) == kVersion && r.line(&line) && generation_line(line, &g) &&
               g == job.generation;
    };
    {
        // Its "next", unclaimed references and the records named.
        Reader r(fs_, snap);
        if (!head(r)) return done(r.error() != 0 ? r.error() : EIO);
        bool take = true;
        while (r.line(&line)) {
            const Words w(line);
            uint64_t id = 0;
            if (w.size() >= 2 && w[0] == "file") take = number(w[1], &id) && touched.count(id) != 0;
            if (take && !p.line(line, "catalogue").empty()) return done(EIO);
        }
        if (r.error() != 0) return done(r.error());
        if (!p.end_entry("catalogue").empty()) return done(EIO);
    }
    {
        // The previous log's changes of them.
        Reader r(fs_, prev, job.prev_size);
        e = each_entry(r, [&](const std::string &body) {
            p.log = true;
            bool ok = each_line(body, [&](std::string_view l) { return p.line(l, "log"); }).empty();
            ok = ok && p.end_entry("log").empty();
            if (!ok) e = EIO;
            return ok && !stop_;
        });
        if (e != 0) return done(e == ECANCELED && !stop_ ? EIO : e);
        if (!p.finish().empty()) return done(EIO);
    }
    // The new snapshot: the records named as they are now, the others'
    // lines as they were, by identifier.
    std::string text = snapshot_head(job.generation + 1);
    text += "next ";
    add_number(p.next, &text);
    text += '\n';
    for (const auto &[k, u] : pool)
        if (!u.empty()) catalogue_unclaimed_text(k, u, &text);
    uint64_t at = 0;
    // Synced as it goes: a journalling file system's commit, which a
    // change's sync of the log waits for, then carries at most a few parts
    // of the new snapshot rather than the whole of it.
    uint64_t synced = 0;
    auto flush = [&](bool last) {
        if (!last && text.size() < kPart) return 0;
        int w = fs_->write(out, temp, at, text.data(), text.size());
        at += text.size();
        text.clear();
        if (w == 0 && !last && at - synced >= kFoldSync) {
            w = fs_->sync(out, temp, true);
            synced = at;
        }
        return w;
    };
    auto it = files.begin();
    Reader r(fs_, snap);
    if (!head(r)) return done(r.error() != 0 ? r.error() : EIO);
    bool copy = false;
    while (r.line(&line)) {
        const Words w(line);
        uint64_t id = 0;
        if (w.size() >= 2 && w[0] == "file" && number(w[1], &id)) {
            for (; it != files.end() && it->first < id; ++it) catalogue_record_text(it->second, &text);
            copy = touched.count(id) == 0;
            if (!copy && it != files.end() && it->first == id) catalogue_record_text((it++)->second, &text);
        }
        if (copy) {
            text += line;
            text += '\n';
        }
        if ((e = flush(false)) != 0) return done(e);
        if (stop_) return done(ECANCELED);
    }
    if (r.error() != 0) return done(r.error());
    for (; it != files.end(); ++it) catalogue_record_text(it->second, &text);
    if ((e = flush(true)) != 0 || (e = fs_->sync(out, temp, false)) != 0) return done(e);
    *size = at;
    return done(0);
}

}  // namespace appliance
