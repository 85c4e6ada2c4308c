// The MI catalogue on disk: its grammar, the snapshot and the log (see
// catalogue.h).
#include "appliance/catalogue.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "common/transforms/sf_crc.h"

namespace appliance {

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
// The log's headers: the eighth's entries hold whole records only, the
// ninth's changes of records in place too ("at" and what follows it).
constexpr std::string_view kLogHeader8 = "corvane-mi-catalogue-log 8";
constexpr std::string_view kLogHeader = "corvane-mi-catalogue-log 9";
// A new snapshot is written in parts of about this size.
constexpr size_t kPart = size_t(1) << 20;

void to_hex(std::string_view bytes, std::string *out) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        *out += digits[c >> 4];
        *out += digits[c & 15];
    }
}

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
// address's; in a ninth-version log's, "at ID" changes a kept record in
// place with the lines after it ("untag", "removing" and the record's own).
class Parser {
  public:
    Parser(std::map<uint64_t, File> *files, std::map<UnclaimedKey, Unclaimed> *pool) : out_(files), pool_(pool) {}

    int version = 0;
    bool log = false;    // reading a log's entry
    bool delta = false;  // of a ninth-version log: "at" lines allowed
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
    } else if (w.size() == 2 && w[0] == "at" && log && delta) {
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
        File &f = *current_;
        f.held_tags.erase(tag);
        f.unbacked.erase(tag);
        f.backing.erase(tag);
        f.owed.erase(tag);
        f.dropping.erase(tag);
        f.more.erase(tag);
        f.again.erase(tag);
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
    to_hex(f.share, out);
    *out += ' ';
    to_hex(f.name, out);
    *out += f.removing ? " removing\n" : "\n";
    if (!f.owner.empty()) {
        *out += "owner ";
        to_hex(f.owner, out);
        *out += '\n';
    }
    auto tags = [out](const char *kind, const std::set<std::string> &set) {
        for (const std::string &t : set) {
            *out += kind;
            to_hex(t, out);
            *out += '\n';
        }
    };
    auto counted = [out](const char *kind, const std::map<std::string, uint32_t> &map) {
        for (const auto &[t, n] : map) {
            *out += kind;
            to_hex(t, out);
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
        to_hex(e.tag, out);
        *out += ' ';
        add_number(e.tag_offset, out);
        *out += ' ';
        add_number(e.length, out);
        *out += '\n';
    }
}

void catalogue_unclaimed_text(const UnclaimedKey &key, const Unclaimed &u, std::string *out) {
    *out += "unclaimed ";
    to_hex(key.tag, out);
    *out += ' ';
    to_hex(key.address, out);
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
    bool removing = false, live_drops = false, references = false, more = false, again = false;
    for (const auto &[id, f] : files) {
        more = more || !f.more.empty();
        again = again || !f.again.empty();
        removing = removing || f.removing;
        live_drops = live_drops || (!f.removing && !f.dropping.empty());
        references = references || !f.owner.empty() || !f.unbacked.empty() || !f.backing.empty() ||
                     !f.owed.empty();
    }
    const bool pool = std::any_of(unclaimed.begin(), unclaimed.end(), [](const auto &u) { return !u.second.empty(); });
    const int version = again ? 7 : pool ? 6 : more ? 5 : references ? 4 : live_drops ? 3 : removing ? 2 : 1;
    std::string out(kHeaders[version - 1]);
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

// A log's header: "" or what is wrong; *length: the header's bytes.
std::string log_head(std::string_view text, const char *name, uint64_t *generation, bool *delta, size_t *length) {
    size_t head = 0, rest = 0;
    const std::string_view first = first_line(text, &head);
    if ((first != kLogHeader && first != kLogHeader8) || head == text.size() || text[head - 1] != '\n' ||
        !generation_line(first_line(text.substr(head), &rest), generation) || text[head + rest - 1] != '\n')
        return std::string(name) + ": not a catalogue log";
    *delta = first == kLogHeader;
    *length = head + rest;
    return "";
}

// Replays the entries of a log (its header's length: from) into p; *valid:
// the length of the header and the whole entries. A last entry cut short
// is not replayed. "" or what is wrong.
std::string replay(Parser &p, std::string_view text, size_t from, bool delta, const char *name, uint64_t *valid) {
    p.log = true;
    p.delta = delta;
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
        bool log_delta = false, prev_delta = false;
        if (log != nullptr && !log->empty()) {
            bad = log_head(*log, "catalogue log", &read.log_generation, &log_delta, &log_from);
            if (!bad.empty()) return bad;
        }
        if (prev != nullptr && !prev->empty()) {
            bad = log_head(*prev, "catalogue previous log", &read.prev_generation, &prev_delta, &prev_from);
            if (!bad.empty()) return bad;
        }
        const uint64_t g = read.generation;
        if (read.log_generation > g + 1 || (read.log_generation == g + 1 && read.prev_generation != g))
            return "catalogue log: of a later generation than its catalogue";
        if (read.prev_generation > g) return "catalogue previous log: of a later generation than its catalogue";
        if (read.log_generation == g + 1) {
            read.prev_current = true;
            bad = replay(p, *prev, prev_from, prev_delta, "catalogue previous log", &read.prev_valid);
            if (!bad.empty()) return bad;
        }
        if (read.log_generation == g || read.log_generation == g + 1) {
            read.log_current = true;
            bad = replay(p, *log, log_from, log_delta, "catalogue log", &read.log_valid);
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

// The file: snapshot and log.

namespace {

bool write_all(int fd, const char *data, size_t size, off_t at) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = at < 0 ? write(fd, data + done, size - done) : pwrite(fd, data + done, size - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The whole file; false with errno.
bool read_whole(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    out->clear();
    out->reserve(size_t(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out->append(buf, size_t(n));
    }
    ::close(fd);
    return true;
}

std::string snapshot_head(uint64_t generation) {
    std::string head(kHeaders[kVersion - 1]);
    head += "\ngeneration ";
    add_number(generation, &head);
    head += '\n';
    return head;
}

}  // namespace

CatalogueFile::~CatalogueFile() {
    if (fd_ >= 0) ::close(fd_);
}

int CatalogueFile::before(const char *operation, const std::string &path) const {
    if (hook_ != nullptr) hook_(operation, path.c_str());
    return fault_ != nullptr ? fault_(operation, path.c_str()) : 0;
}

int CatalogueFile::replace(const std::string &path, const std::string &head, const Parts &body, uint64_t *size) {
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int e = before("write", temp);
    if (e == 0 && !write_all(fd, head.data(), head.size(), -1)) e = errno;
    *size = 0;
    std::string part;
    for (bool more = true; e == 0 && more;) {
        part.clear();
        more = body(&part);
        if (!write_all(fd, part.data(), part.size(), -1)) e = errno;
        *size += part.size();
    }
    if (e == 0) e = before("sync", temp);
    if (e == 0 && fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0) e = before("rename", path);
    if (e == 0 && rename(temp.c_str(), path.c_str()) != 0) e = errno;
    if (e != 0) {
        unlink(temp.c_str());
        return e;
    }
    const std::string dir = dir_of(path);
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return errno;
    e = before("sync", dir);
    if (e == 0 && fsync(d) != 0) e = errno;
    ::close(d);
    return e;
}

int CatalogueFile::new_log() {
    std::string head(kLogHeader);
    head += "\ngeneration ";
    add_number(generation_, &head);
    head += '\n';
    const std::string temp = log_path_ + ".tmp";
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int e = before("write", temp);
    if (e == 0 && !write_all(fd, head.data(), head.size(), -1)) e = errno;
    if (e == 0) e = before("sync", temp);
    if (e == 0 && fsync(fd) != 0) e = errno;
    if (e == 0) e = before("rename", log_path_);
    if (e == 0 && rename(temp.c_str(), log_path_.c_str()) != 0) e = errno;
    if (e == 0) {
        const std::string dir = dir_of(log_path_);
        int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) e = errno;
        if (e == 0) e = before("sync", dir);
        if (e == 0 && fsync(d) != 0) e = errno;
        if (d >= 0) ::close(d);
        // Renamed: the log is there whether or not its directory's sync
        // failed; the next snapshot's syncs it again.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        log_size_ = head.size();
        need_log_ = false;
        return e;
    }
    ::close(fd);
    unlink(temp.c_str());
    return e;
}

std::string CatalogueFile::open(const std::string &path, CatalogueRead *out) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    broken_ = need_log_ = false;
    retry_at_ = 0;
    path_ = path;
    log_path_ = path + ".log";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return "cannot read catalogue " + path;
        if (stat(log_path_.c_str(), &st) == 0) return "catalogue " + path + " is missing beside its log " + log_path_;
        // A new catalogue.
        generation_ = 1;
        auto body = [](std::string *out) {
            *out += "next 1\n";
            return false;
        };
        if (replace(path_, snapshot_head(generation_), body, &snapshot_size_) != 0 || new_log() != 0)
            return "cannot write catalogue " + path;
        CatalogueRead fresh;
        fresh.version = kVersion;
        fresh.generation = 1;
        fresh.next_id = 1;
        *out = std::move(fresh);
        return "";
    }
    std::string snapshot, log;
    if (!read_whole(path_, &snapshot)) return "cannot read catalogue " + path;
    bool have_log = read_whole(log_path_, &log);
    if (!have_log && errno != ENOENT) return "cannot read catalogue log " + log_path_;
    CatalogueRead read;
    std::string bad = catalogue_read(snapshot, have_log ? &log : nullptr, &read);
    if (!bad.empty()) return path + ": " + bad;
    const uint64_t snapshot_size = snapshot.size(), log_size = log.size();
    // The texts go before the records are written again.
    std::string().swap(snapshot);
    std::string().swap(log);
    if (read.version < kVersion) {
        // An older catalogue: written again in this form (the old text
        // stays until the new one replaces it whole). A log beside it is
        // no change of it: it goes first.
        if (have_log && unlink(log_path_.c_str()) != 0) return "cannot remove catalogue log " + log_path_;
        generation_ = 1;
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
        if (replace(path_, snapshot_head(generation_), body, &snapshot_size_) != 0 || new_log() != 0)
            return "cannot write catalogue " + path;
        read.version = kVersion;
        read.generation = generation_;
        *out = std::move(read);
        return "";
    }
    generation_ = read.generation;
    snapshot_size_ = snapshot_size;
    if (!read.log_current) {
        // None, or folded into the snapshot already.
        if (new_log() != 0) return "cannot write catalogue log " + log_path_;
    } else {
        fd_ = ::open(log_path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return "cannot open catalogue log " + log_path_;
        log_size_ = read.log_valid;
        if (log_size_ < log_size) {
            // A last change cut short: never answered, dropped.
            if (before("truncate", log_path_) != 0 || ftruncate(fd_, off_t(log_size_)) != 0 ||
                before("sync", log_path_) != 0 || fdatasync(fd_) != 0)
                return "cannot truncate catalogue log " + log_path_;
        }
    }
    *out = std::move(read);
    return "";
}

int CatalogueFile::append(const std::string &change) {
    if (broken_ || fd_ < 0) return EIO;
    if (need_log_) {
        const int e = new_log();
        if (e != 0) return e;
    }
    const std::string head = entry_head(change.size(), ml_crc32_update(0, change.data(), change.size()));
    std::string entry;
    entry.reserve(head.size() + change.size());
    entry += head;
    entry += change;
    int e = before("write", log_path_);
    if (e == 0 && !write_all(fd_, entry.data(), entry.size(), off_t(log_size_))) e = errno;
    if (e == 0) e = before("sync", log_path_);
    if (e == 0 && fdatasync(fd_) != 0) e = errno;
    if (e == 0) {
        log_size_ += entry.size();
        return 0;
    }
    // Back to the log before it, on disk too; else no further change is
    // taken until the catalogue is opened again.
    if (before("truncate", log_path_) != 0 || ftruncate(fd_, off_t(log_size_)) != 0 ||
        before("sync", log_path_) != 0 || fdatasync(fd_) != 0)
        broken_ = true;
    return e;
}

bool CatalogueFile::snapshot_due() const {
    return !broken_ && fd_ >= 0 && log_size_ > std::max(snapshot_size_, floor_) && log_size_ >= retry_at_;
}

int CatalogueFile::snapshot(const Parts &body) {
    if (broken_) return EIO;
    uint64_t size = 0;
    int e = replace(path_, snapshot_head(generation_ + 1), body, &size);
    if (e != 0) {
        // The old snapshot and log stand; tried again later.
        retry_at_ = log_size_ + floor_;
        return e;
    }
    // The log open now is folded into the new snapshot: no entry goes to
    // it any more.
    generation_++;
    snapshot_size_ = size;
    retry_at_ = 0;
    need_log_ = true;
    return new_log();
}

}  // namespace appliance
