// Reading a file stored by extents (see extent_source.h).
#include "appliance/extent_source.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "appliance/piece_removal.h"

namespace appliance {

namespace {

// The identifier of the record of "share/name", and the end of its last
// extent (0: none). The reads ask the state for one extent at a time: no
// read copies the record.
bool record_of(const ExtentSource *src, const char *rel, uint64_t *id, uint64_t *end) {
    const std::string r = rel ? rel : "";
    const size_t slash = r.find('/');
    if (slash == std::string::npos) return false;
    return src->state->named_id(r.substr(0, slash), r.substr(slash + 1), id) && src->state->extents_end(*id, end);
}

}  // namespace

int extent_size(void *arg, const char *rel, int fd, uint64_t *size) {
    const ExtentSource *src = static_cast<const ExtentSource *>(arg);
    const std::string r = rel ? rel : "";
    const size_t slash = r.find('/');
    uint64_t id = 0, end = 0;
    std::string recorded;
    if (slash == std::string::npos || !src->state->named_mark(r.substr(0, slash), r.substr(slash + 1), &id, &recorded))
        return 0;
    // Only the record made for this file names its bytes.
    PieceRemoval::FileMark mark;
    int why = EIO;
    if (!PieceRemoval::read_mark(fd, &mark, &why)) return -why;
    if (!PieceRemoval::record_of_file(recorded, mark) || !src->state->extents_end(id, &end) || end == 0) return 0;
    *size = end;
    return 1;
}

int extent_read(void *arg, uint64_t reader, const char *rel, uint64_t off, void *buf, uint64_t len,
                uint64_t *got) {
    const ExtentSource *src = static_cast<const ExtentSource *>(arg);
    *got = 0;
    uint64_t id = 0, end = 0;
    if (!record_of(src, rel, &id, &end)) return -ENOENT;
    if (off >= end) return 0;
    len = std::min(len, end - off);
    unsigned char *out = static_cast<unsigned char *>(buf);
    const uint64_t want_end = off + len;
    uint64_t pos = off;
    while (pos < want_end) {
        Extent e;
        if (src->state->get_extent(id, pos, &e) != Result::Ok) return -ENOENT;
        // A hole up to the next extent (or the end of the request).
        const uint64_t n = e.length == 0 ? want_end - pos : std::min(want_end - pos, e.length);
        if (e.tag.empty()) {
            memset(out + (pos - off), 0, n);
        } else {
            int cause = EIO;
            const bool ok = src->read_of ? src->read_of(reader, e.tag, e.tag_offset, out + (pos - off), n, &cause)
                            : src->read  ? src->read(e.tag, e.tag_offset, out + (pos - off), n)
                                         : false;
            if (!ok) return -(cause > 0 ? cause : EIO);
        }
        pos += n;
    }
    *got = len;
    return 0;
}

void extent_done(void *arg, uint64_t reader, const char *) {
    const ExtentSource *src = static_cast<const ExtentSource *>(arg);
    if (src->done) src->done(reader);
}

}  // namespace appliance
