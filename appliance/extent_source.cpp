// Reading a file stored by extents (see extent_source.h).
#include "appliance/extent_source.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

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

int extent_read(void *arg, uint64_t reader, const char *rel, uint64_t off, void *buf, uint64_t len,
                uint64_t *got) {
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
                const uint64_t at = it->second.tag_offset + (pos - it->first);
                int cause = EIO;
                const bool ok = src->read_of ? src->read_of(reader, it->second.tag, at, out + (pos - off), n, &cause)
                                : src->read  ? src->read(it->second.tag, at, out + (pos - off), n)
                                             : false;
                if (!ok) return -(cause > 0 ? cause : EIO);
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

void extent_done(void *arg, uint64_t reader, const char *) {
    const ExtentSource *src = static_cast<const ExtentSource *>(arg);
    if (src->done) src->done(reader);
}

}  // namespace appliance
