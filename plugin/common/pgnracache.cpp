// Read-ahead and write-behind caches of the Tessel path (see pgnracache.h).
#include "plugin/common/pgnracache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "plugin/common/log.h"

namespace {

// Holds image bytes in memory between small calls and a callback, in both directions. On the write
// side, contiguous bytes collect in the buffer and go to the flush callback when the buffer fills,
// the offset jumps or a flush is asked for; writes longer than the buffer bypass it. On the read
// side, a miss refills the whole buffer from the fill callback, and later reads are served from
// it. Both sides share the mapping helpers, whose release needs the exact capacity. Nothing here
// locks.
constexpr const char *kReadFn = "read_ahead_cache_read_gp";

long long ll(uint64_t v) { return static_cast<long long>(v); }

constexpr uint64_t kHugePage = 2u << 20;

// A cache buffer: a mapping of its own, in huge pages where the system
// gives them, so that filling it the first time takes a few page faults
// instead of one per 4 KiB (each costs more than copying the page). Null
// when there is no memory.
unsigned char *buffer_make(uint64_t capacity) {
    void *m = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    // A mapping shorter than one huge page has no room for one, so the advice is skipped.
    if (capacity >= kHugePage) madvise(m, capacity, MADV_HUGEPAGE);  // advice only
    return static_cast<unsigned char *>(m);
}

void buffer_free(unsigned char *buf, uint64_t capacity) {
    if (buf) munmap(buf, capacity);
}

// A buffer of the new capacity holding the first keep bytes of the old one.
int buffer_resize(unsigned char **buf, uint64_t *capacity, uint64_t fresh, uint64_t keep) {
    // The new buffer is made before the old one goes, so on ENOMEM the caller's buffer and
    // capacity are unchanged.
    unsigned char *b = buffer_make(fresh);
    if (!b) return ENOMEM;
    if (keep) memcpy(b, *buf, keep);
    buffer_free(*buf, *capacity);
    *buf = b;
    *capacity = fresh;
    return 0;
}

// Appends len bytes; the caller has checked the room.
void append(wb_cache_t *c, const void *data, uint64_t len) {
    memcpy(c->buf + c->fill, data, len);
    c->fill += len;
    c->next_offset += len;
}

// Appends and flushes when the buffer is then full.
int append_and_flush_full(wb_cache_t *c, const void *data, uint64_t len) {
    append(c, data, len);
    return c->fill == c->capacity ? wb_cache_flush(c) : 0;
}

// The whole write goes to the callback in one call.
int write_through(wb_cache_t *c, const void *data, uint64_t off, uint64_t len) {
    // The buffer must be empty here, since moving both offsets would relabel held bytes. They move
    // only on success, so a failed call leaves the expected offset as it was.
    int rc = c->flush(data, off, len, c->context);
    if (rc == 0) {
        c->buf_offset = off + len;
        c->next_offset = off + len;
    }
    return rc;
}

// One call of the fill callback that never reports more than it was asked.
int fill_into(ra_cache_t *c, void *dst, uint64_t off, uint64_t len, uint64_t *got) {
    *got = 0;
    int rc = c->fill(dst, off, len, c->context, got);
    // A count above len would let later copies run past the buffer, so it becomes a failure with
    // nothing delivered.
    if (rc == 0 && *got > len) rc = EIO;
    if (rc != 0) {
        *got = 0;
        PGN_LOG(PGN_LOG_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", kReadFn,
                ll(off), ll(len), rc);
    }
    return rc;
}

void ra_empty(ra_cache_t *c) {
    c->start_offset = 0;
    c->end_offset = 0;
    c->eof = false;
}

}  // namespace

int wb_cache_create(uint64_t capacity, wb_flush_fn flush, void *context, wb_cache_t **out) {
    if (!out || capacity == 0 || !flush) return EINVAL;
    *out = nullptr;
    wb_cache_t *c = static_cast<wb_cache_t *>(calloc(1, sizeof *c));
    if (!c) return ENOMEM;
    c->buf = buffer_make(capacity);
    if (!c->buf) {
        // On failure the context is not freed and stays with the caller.
        free(c);
        return ENOMEM;
    }
    c->flush = flush;
    c->context = context;
    c->capacity = capacity;
    *out = c;
    return 0;
}

// Bytes still held are dropped, not flushed, so the caller flushes first.
int wb_cache_destroy(wb_cache_t *c) {
    if (!c) return EINVAL;
    buffer_free(c->buf, c->capacity);
    free(c->context);
    free(c);
    return 0;
}

int wb_cache_write(wb_cache_t *c, const void *data, uint64_t len) {
    if (!c || !c->buf || len == 0 || !data) return EINVAL;
    // Subtracting from the capacity cannot wrap, because fill never exceeds it; adding len to fill
    // could.
    if (len > c->capacity - c->fill) return EINVAL;
    append(c, data, len);
    return 0;
}

int wb_cache_flush(wb_cache_t *c) {
    if (!c) return EINVAL;
    if (c->fill == 0) return 0;
    int rc = c->flush(c->buf, c->buf_offset, c->fill, c->context);
    // The offsets and fill change only after success, so a retry sends the same bytes to the same
    // offset.
    if (rc != 0) return rc;
    c->buf_offset += c->fill;
    c->next_offset = c->buf_offset;
    c->fill = 0;
    return 0;
}

int wb_cache_write_at(wb_cache_t *c, const void *data, uint64_t off, uint64_t len) {
    if (!c || !c->buf || !data || len == 0) return EINVAL;
    if (off != c->next_offset) {
        if (c->fill == 0) {
            c->buf_offset = off;
            c->next_offset = off;
            if (len > c->capacity) return write_through(c, data, off, len);
            return append_and_flush_full(c, data, len);
        }
        // The held bytes belong to the old offset and go out first; if that fails, nothing of the
        // new write is taken.
        int rc = wb_cache_flush(c);
        if (rc != 0) return rc;
        c->buf_offset = off;
        c->next_offset = off;
    }
    if (len <= c->capacity) {
        if (len <= c->capacity - c->fill) return append_and_flush_full(c, data, len);
        // With capacity 16 and 10 bytes held, a write of 10 gives part = 6: 16 bytes are flushed
        // and the remaining 4 start the next buffer.
        const uint64_t part = c->capacity - c->fill;
        append(c, data, part);
        int rc = wb_cache_flush(c);
        if (rc != 0) return rc;
        append(c, static_cast<const unsigned char *>(data) + part, len - part);
        return 0;
    }
    int rc = wb_cache_flush(c);
    if (rc != 0) return rc;
    return write_through(c, data, off, len);
}

int wb_cache_resize(wb_cache_t *c, uint64_t capacity) {
    if (!c || capacity == 0 || capacity < c->fill) return EINVAL;
    return buffer_resize(&c->buf, &c->capacity, capacity, c->fill);
}

int ra_cache_create(uint64_t capacity, ra_fill_fn fill, void *context, ra_cache_t **out) {
    if (!out || capacity == 0 || !fill) return EINVAL;
    *out = nullptr;
    ra_cache_t *c = static_cast<ra_cache_t *>(calloc(1, sizeof *c));
    if (!c) return ENOMEM;
    c->buf = buffer_make(capacity);
    if (!c->buf) {
        free(c);
        return ENOMEM;
    }
    c->fill = fill;
    c->context = context;
    c->capacity = capacity;
    *out = c;
    return 0;
}

int ra_cache_destroy(ra_cache_t *c) {
    if (!c) return EINVAL;
    buffer_free(c->buf, c->capacity);
    free(c->context);
    free(c);
    return 0;
}

int ra_cache_resize(ra_cache_t *c, uint64_t capacity) {
    if (!c || capacity == 0) return EINVAL;
    const uint64_t held = c->end_offset - c->start_offset;
    // A range that no longer fits is dropped whole rather than cut.
    if (held > capacity) ra_empty(c);
    return buffer_resize(&c->buf, &c->capacity, capacity, held > capacity ? 0 : held);
}

int read_ahead_cache_read_gp(ra_cache_t *c, void *dst, uint64_t off, uint64_t len,
                             uint64_t *nread) {
    if (!c || !c->buf || !nread || (len > 0 && !dst)) return EINVAL;
    *nread = 0;
    // A known end is answered without a callback, so growth of the image shows only after the flag
    // is cleared, as by ra_cache_invalidate or a backward read.
    if (c->eof && off >= c->end_offset) return 0;
    if (len > c->capacity) return fill_into(c, dst, off, len, nread);
    if (off < c->start_offset) {
        PGN_LOG(PGN_LOG_TRACE,
                "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, "
                "eof=%u\n",
                kReadFn, ll(off), ll(c->start_offset), ll(c->end_offset), ll(len), c->eof ? 1u : 0u);
        ra_empty(c);
    }
    if (len == 0) return EINVAL;
    unsigned char *out = static_cast<unsigned char *>(dst);
    for (;;) {
        PGN_LOG(PGN_LOG_TRACE, "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
                kReadFn, ll(off), ll(c->start_offset), ll(c->end_offset), ll(len), c->eof ? 1u : 0u);
        if (c->start_offset <= off && off < c->end_offset) {
            const uint64_t n = std::min(len, c->end_offset - off);
            memcpy(out, c->buf + (off - c->start_offset), n);
            *nread += n;
            out += n;
            len -= n;
            if (len == 0 || c->eof) break;
            off = c->end_offset;
            continue;
        }
        uint64_t got = 0;
        // The fill asks for the full capacity whatever len is. A short count is not the end: the
        // loop fills again until len is met or a fill returns nothing.
        int rc = fill_into(c, c->buf, off, c->capacity, &got);
        if (rc != 0) {
            // The buffer may hold part of the failed fill.
            ra_empty(c);
            return rc;
        }
        c->start_offset = off;
        c->end_offset = off + got;
        if (got == 0) {
            c->eof = true;
            break;
        }
    }
    PGN_LOG(PGN_LOG_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n",
            kReadFn, ll(c->start_offset), ll(c->end_offset), ll(*nread), c->eof ? 1u : 0u);
    return 0;
}

void ra_cache_invalidate(ra_cache_t *c, uint64_t off, uint64_t len) {
    if (!c) return;
    const uint64_t end = off + len;
    if (end <= std::max(c->start_offset, off)) return;
    // The buffer holds one contiguous range, so only a write that starts inside it and reaches its
    // end can be met by a cut. With [16, 32) held, a write of [20, 32) leaves [16, 20), while [20,
    // 24) drops everything.
    if (end < c->end_offset || off >= c->end_offset || off <= c->start_offset) {
        c->start_offset = 0;
        c->end_offset = 0;
    } else {
        c->end_offset = off;
    }
    // The write may have made the image longer, so the end must be found again.
    c->eof = false;
}
