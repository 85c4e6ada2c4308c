// Reading a file stored by extents (see extent_source.h).
#include "appliance/extent_source.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <set>

namespace appliance {

namespace {

// The record of "share/name".
bool record_of(const ExtentSource *src, const char *rel, File *f) {
    const std::string r = rel ? rel : "";
    const size_t slash = r.find('/');
    if (slash == std::string::npos) return false;
    return src->state->find(r.substr(0, slash), r.substr(slash + 1), f);
}

}  // namespace

int extent_size(void *arg, const char *rel, uint64_t *size) {
    const ExtentSource *src = static_cast<const ExtentSource *>(arg);
    File f;
    if (!record_of(src, rel, &f) || f.extents.empty()) return 0;
    const auto &last = *f.extents.rbegin();
    *size = last.first + last.second.length;
    return 1;
}

int extent_read(void *arg, const char *rel, uint64_t off, void *buf, uint64_t len, uint64_t *got) {
    const ExtentSource *src = static_cast<const ExtentSource *>(arg);
    *got = 0;
    File f;
    if (!record_of(src, rel, &f)) return -ENOENT;
    if (f.extents.empty()) return 0;
    const auto &last = *f.extents.rbegin();
    const uint64_t end = last.first + last.second.length;
    if (off >= end) return 0;
    len = std::min(len, end - off);
    unsigned char *out = static_cast<unsigned char *>(buf);
    uint64_t pos = off;
    while (pos < off + len) {
        const uint64_t want_end = off + len;
        auto next = f.extents.upper_bound(pos);
        if (next != f.extents.begin()) {
            auto it = std::prev(next);
            const uint64_t e_end = it->first + it->second.length;
            if (pos < e_end) {
                const uint64_t n = std::min(want_end, e_end) - pos;
                if (!src->read || !src->read(it->second.tag, it->second.tag_offset + (pos - it->first),
                                             out + (pos - off), n))
                    return -EIO;
                pos += n;
                continue;
            }
        }
        // A hole up to the next extent (or the end of the request).
        const uint64_t hole_end = next != f.extents.end() ? std::min(want_end, next->first) : want_end;
        memset(out + (pos - off), 0, hole_end - pos);
        pos = hole_end;
    }
    *got = len;
    return 0;
}

void extent_done(void *arg, const char *rel) {
    const ExtentSource *src = static_cast<const ExtentSource *>(arg);
    if (!src->done) return;
    File f;
    if (!record_of(src, rel, &f)) {
        src->done("");
        return;
    }
    std::set<std::string> tags;
    for (const auto &e : f.extents) tags.insert(e.second.tag);
    for (const std::string &t : tags) src->done(t);
}

}  // namespace appliance
