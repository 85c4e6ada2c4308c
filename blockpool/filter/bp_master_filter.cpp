// Stream filter scanning (the filter object) and the master filter.
//
// Invariants: a position kept between buffers (carried position, the header
// result's next header, pending boundary and marker) is relative to the next
// buffer once the previous buffer's length has been subtracted; a negative
// carried position means the partial-header buffer holds that many bytes of a
// header that began in earlier buffers, never more than the filter's header
// size. Every pass of the main loop moves the position forward, so a call
// ends after a bounded amount of work for any content.
#include "blockpool/filter/bp_master_filter.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "blockpool/filter/bp_filter_util.h"
#include "common/containers/ml_scanner.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_log.h"

using bp_filter_util::log_line;

// Finds headers of registered stream formats in data that arrives buffer by buffer and turns them
// into locations. The main loop has two states: outside a stream, search looks for a magic within
// the scan window and takes on the matching registration; inside one, process has that
// registration judge the header at the current position and name the next, and report turns the
// result into locations. The header result and carried position live in this object between calls,
// so buffers must come in stream order, with a reset at a jump. The master filter wraps one such
// object and makes it on first use.
struct bp_filter_object {
    uint32_t magic1;
    // Bytes charged to the current window, never more than window. It returns to 0 when a skip
    // completes or a filter has judged a header.
    uint32_t window;
    uint32_t scanned;
    uint32_t skip;
    // Progress through the current skip, kept here because a skip may span several buffers.
    uint32_t skipped;
    const bp_filter_registration *directed;
    size_t directed_index;
    const bp_filter_registration *active;
    size_t active_index;
    const ml_scanner *scanner;
    void *context;
    bp_filter_header_result result;
    std::vector<uint8_t> partial;
    bp_filter_statistics statistics;
    bool in_stream;
    ml_log *log;
    std::string options;
    bool has_options;
    uint8_t information[64];
    uint64_t enabled;
    // Distance from the header start to its magic in the last accepted match; process uses it to
    // resume behind that magic after a miss.
    uint32_t magic_offset;
    // Stream state beyond the record's named fields.
    int64_t carried;
    bool metadata_seen;      // a metadata header of the active registration was processed
    bool metadata_reported;  // the current result's metadata region was reported
    size_t longest_magic;
    uint32_t magic2;
};

namespace {

const char *k_prefix = "Filter encountered unexpected meta-data. No data loss occurred. ";

// Both codes are set by name after the zeroing, so a cleared result does not depend on either
// constant being 0.
void clear_result(bp_filter_header_result *r) {
    memset(r, 0, sizeof *r);
    r->code = BP_FILTER_HEADER_NONE;
    r->marker_type = BP_FILTER_MARKER_NONE;
}

const char *options_of(const bp_filter_object *f) {
    return f->has_options ? f->options.c_str() : nullptr;
}

void check(const bp_filter_object *f) {
    if (!f) ML_FAIL("Filter object is null.");
    else if (f->magic1 != BP_FILTER_OBJECT_MAGIC1 || f->magic2 != BP_FILTER_OBJECT_MAGIC2)
        ML_FAIL("Filter object is corrupt.");
}

// The context goes back to the registration that created it, so destroy must run before the
// pointers are cleared. With no active registration, search starts again from the directed filter
// or from all magics.
void forget_registration(bp_filter_object *f) {
    if (f->active) f->active->destroy(f->context, f->log, f->information);
    f->active = nullptr;
    f->context = nullptr;
    f->scanner = nullptr;
    f->metadata_seen = false;
}

// The object takes over the context here; forget_registration later hands it to the registration's
// destroy. An earlier registration must already have been forgotten, or its context would be lost.
void take_registration(bp_filter_object *f, size_t index, void *context) {
    f->active = bp_filter_get(index);
    f->active_index = index;
    f->scanner = bp_filter_scanner(index);
    f->context = context;
    f->metadata_seen = false;
}

// Appends the new locations in offset order, merging a metadata location
// into the one it directly follows (only among this call's locations).
void append(bp_filter_object *f, std::vector<bp_filter_location> &found, size_t first,
            bp_filter_locations *out) {
    // The sort is stable, so locations at the same offset keep the order in which report found
    // them: metadata, boundary, marker.
    std::stable_sort(found.begin(), found.end(),
                     [](const bp_filter_location &a, const bp_filter_location &b) {
                         return a.offset < b.offset;
                     });
    for (const bp_filter_location &l : found) {
        // Entries below first belong to the caller or to earlier buffers, whose offsets have
        // another base, so they are never extended. Within the call, metadata at 0 with length 512
        // followed by metadata at 512 with length 1024 becomes one location at 0 with length 1536.
        if (out->size() > first) {
            bp_filter_location &last = out->back();
            if (last.kind == BP_FILTER_LOCATION_METADATA && l.kind == BP_FILTER_LOCATION_METADATA &&
                last.offset + int64_t(last.length) == l.offset) {
                last.length += l.length;
                continue;
            }
        }
        out->push_back(l);
    }
}

// Adds the locations of the current header result at position a.
void report(bp_filter_object *f, int64_t a, uint64_t n, size_t first, bp_filter_locations *out) {
    bp_filter_header_result &r = f->result;
    const bp_filter_registration *reg = f->active;
    if (!reg) {
        ML_FAIL("Filter object is null.");
        return;
    }
    const int64_t len = int64_t(n);
    if (a > len) ML_FAIL("Filter offset out of bounds.");
    std::vector<bp_filter_location> found;
    auto location = [&](uint32_t kind, int64_t offset, uint64_t length) {
        found.push_back({kind, reg->type, offset, length, reg->metadata_kind});
    };
    // The result outlives the buffer and report runs again at the start of the next one; the flag
    // keeps the same region from being added and counted twice.
    if (r.code == BP_FILTER_HEADER_METADATA && !f->metadata_reported) {
        location(BP_FILTER_LOCATION_METADATA, a, r.metadata_length);
        f->metadata_reported = true;
        f->statistics.metadata_regions++;
        f->statistics.metadata_bytes += r.metadata_length;
    }
    const int64_t next = r.next_header_position;
    if (r.boundary_pending) {
        // A boundary may lie exactly on the next header, so the upper end is inclusive here, while
        // a marker must start before it. A boundary in range but at or past the buffer's end stays
        // pending and is rebased for the next buffer.
        if (r.boundary_offset >= a && r.boundary_offset <= next) {
            if (r.boundary_offset < len) {
                location(BP_FILTER_LOCATION_BOUNDARY, r.boundary_offset, 0);
                r.boundary_pending = false;
                f->statistics.boundaries++;
            }
        } else {
            log_line(f->log, "%sFilter boundary reported outside of context.", k_prefix);
            r.boundary_pending = false;
        }
    }
    if (r.marker_type != BP_FILTER_MARKER_NONE) {
        if (r.marker_type == BP_FILTER_MARKER_INVALID) {
            log_line(f->log, "%sInvalid extra metadata marker type reported.", k_prefix);
            r.marker_type = BP_FILTER_MARKER_NONE;
        } else if (r.marker_type != BP_FILTER_MARKER_METADATA &&
                   r.marker_type != BP_FILTER_MARKER_PADDING &&
                   r.marker_type != BP_FILTER_MARKER_BOUNDARY) {
            ML_FAIL("Unknown extra metadata marker type reported.");
            r.marker_type = BP_FILTER_MARKER_NONE;
        } else if (r.marker_offset >= a && r.marker_offset < next) {
            // As with the boundary, a marker beyond this buffer stays set until the buffer that
            // holds its start arrives. Only the start counts: the length may reach past the
            // buffer.
            if (r.marker_offset < len) {
                if (r.marker_type == BP_FILTER_MARKER_BOUNDARY) {
                    location(BP_FILTER_LOCATION_BOUNDARY, r.marker_offset, r.marker_length);
                    f->statistics.boundaries++;
                } else {
                    location(BP_FILTER_LOCATION_METADATA, r.marker_offset, r.marker_length);
                    // Padding is given out as a metadata location; only the statistics tell the
                    // two apart.
                    if (r.marker_type == BP_FILTER_MARKER_PADDING) {
                        f->statistics.padding_regions++;
                        f->statistics.padding_bytes += r.marker_length;
                    } else {
                        f->statistics.metadata_regions++;
                        f->statistics.metadata_bytes += r.marker_length;
                    }
                }
                r.marker_type = BP_FILTER_MARKER_NONE;
            }
        } else {
            log_line(f->log, "%sFilter marker reported outside of context.", k_prefix);
            r.marker_type = BP_FILTER_MARKER_NONE;
        }
    }
    append(f, found, first, out);

    // Further locations the filter may hold; bounded so that a filter that
    // never says stop cannot hold the call.
    for (int i = 0; i < 4096; i++) {
        bp_filter_location l{};
        if (reg->additional_information(f->context, f->log, f->information, a, n, &l) !=
            BP_FILTER_SUCCESS)
            break;
        // An offset before a or past the buffer's end stops the queries altogether, rather than
        // skipping just that one location.
        if (l.offset < a || l.offset > len) break;
        if (l.kind > BP_FILTER_LOCATION_PARTIAL) l.kind = BP_FILTER_LOCATION_UNRECOGNISED;
        l.filter_type = reg->type;
        l.metadata_kind = reg->metadata_kind;
        out->push_back(l);
    }
}

// Searches [pos, limit) for a header. Returns its start or -1 and sets *end
// to where the search stopped.
int64_t search(bp_filter_object *f, const uint8_t *data, uint64_t n, int64_t pos, int64_t limit,
               int64_t *end) {
    *end = limit;
    // A magic that starts before the limit may end behind it, so the scanner sees up to the
    // longest magic more. The loops below still accept only matches that start before the limit.
    const uint64_t reach = std::min<uint64_t>(n, uint64_t(limit) + f->longest_magic);
    // The directed registration is created on the first search and again after it was forgotten.
    // If creation fails, directed is cleared for good and later searches look for all magics.
    if (!f->active && f->directed) {
        void *context = nullptr;
        if (f->directed->create(f->log, options_of(f), f->information, &context) !=
            BP_FILTER_SUCCESS) {
            log_line(f->log,
                     "Failed to set persistent filter \"%s\". Switching filter mode to auto detect.",
                     f->directed->name);
            f->directed = nullptr;
            return -1;
        }
        take_registration(f, f->directed_index, context);
    }
    ml_scanner_match match;
    // With a registration in place only its own magic is sought, so another format's magic is not
    // considered until the registration is forgotten.
    if (f->active) {
        if (!f->scanner) return -1;
        int64_t from = pos;
        while (from < limit &&
               ml_scanner_find_one(f->scanner, data, reach, uint64_t(from), &match) &&
               int64_t(match.offset) < limit) {
            int64_t m = int64_t(match.offset);
            // The registration says how far into its header the magic lies. For a match at 1257
            // and an answer of 257, the header starts at 1000. A negative answer, or one that
            // would put the start before this buffer, rejects the match.
            int64_t u = f->active->get_magic_offset(f->context, f->log, f->information, m, data, n);
            if (u >= 0 && u <= m) {
                f->magic_offset = uint32_t(u);
                *end = m;
                return m - u;
            }
            // Moving on by one byte rather than by the magic's length also finds a magic that
            // overlaps the rejected one.
            from = m + 1;
        }
        return -1;
    }
    const ml_scanner *combined = bp_filter_combined_scanner();
    if (!combined) return -1;
    int64_t from = pos;
    while (from < limit && ml_scanner_find_one(combined, data, reach, uint64_t(from), &match) &&
           int64_t(match.offset) < limit) {
        int64_t m = int64_t(match.offset);
        size_t index = bp_filter_magic_registration(match.needle);
        const bp_filter_registration *reg = bp_filter_get(index);
        void *context = nullptr;
        if (reg->create(f->log, options_of(f), f->information, &context) != BP_FILTER_SUCCESS)
            return -1;
        // The mask has one bit for each type modulo 64, so types 5 and 69 would share bit 5. It is
        // tested only here, and so does not hold back a directed or already active registration.
        if (f->enabled & (uint64_t(1) << (reg->type % 64))) {
            int64_t u = reg->get_magic_offset(context, f->log, f->information, m, data, n);
            if (u >= 0 && u <= m) {
                take_registration(f, index, context);
                f->magic_offset = uint32_t(u);
                *end = m;
                return m - u;
            }
        }
        // The context of a rejected match was never handed to the object, so it must be released
        // here before the next candidate.
        reg->destroy(context, f->log, f->information);
        from = m + 1;
    }
    return -1;
}

// Processes the header at pos; returns the new position. *ended is set when
// the buffer is done (partial header carried, or the filter said stop).
int64_t process(bp_filter_object *f, const uint8_t *data, uint64_t n, int64_t pos, size_t first,
                bp_filter_locations *out, bool *ended) {
    const bp_filter_registration *reg = f->active;
    const uint64_t header_size = reg->header_size;
    const uint8_t *header;
    uint64_t available;
    uint64_t held = 0;
    // A negative position counts the header bytes already held. With 100 held and a header size of
    // 512, up to 412 bytes are added behind them, and the filter sees one contiguous header. The
    // subtraction relies on held never exceeding the header size.
    if (pos < 0) {
        held = uint64_t(-pos);
        uint64_t k = std::min<uint64_t>(n, header_size - held);
        memcpy(f->partial.data() + held, data, k);
        header = f->partial.data();
        available = held + k;
    } else {
        header = data + pos;
        available = n - uint64_t(pos);
    }
    // The old result must go before the filter writes a new one, or a leftover boundary or marker
    // would be reported against the new header.
    clear_result(&f->result);
    f->metadata_reported = false;
    if (reg->process_header(f->context, f->log, &f->result, f->information, pos, header,
                            available) != BP_FILTER_SUCCESS) {
        // A failing filter ends the work on this buffer: its remaining bytes are not searched. The
        // registration stays active for the next buffer.
        f->in_stream = false;
        clear_result(&f->result);
        *ended = true;
        return pos;
    }
    uint32_t code = f->result.code;
    if (code != BP_FILTER_HEADER_NONE && code != BP_FILTER_HEADER_DATA &&
        code != BP_FILTER_HEADER_PARTIAL && code != BP_FILTER_HEADER_METADATA) {
        log_line(f->log, "%sInvalid header code reported", k_prefix);
        code = BP_FILTER_HEADER_NONE;
    } else if (code == BP_FILTER_HEADER_METADATA && f->result.metadata_length == 0) {
        // Zero-length metadata has to be refused: a next header equal to pos would pass the order
        // check below, and the main loop would not move.
        log_line(f->log, "%sZero length metadata found", k_prefix);
        code = BP_FILTER_HEADER_NONE;
    }
    // Once a filter has judged a header, even if it turns out to be a miss, the search that
    // follows gets a full window again.
    f->scanned = 0;
    const int64_t next = f->result.next_header_position;
    if (code == BP_FILTER_HEADER_METADATA) {
        report(f, pos, n, first, out);
        // The next header may not start inside the metadata just described. As the length is at
        // least 1 here, the returned position is beyond pos.
        if (next >= pos + int64_t(f->result.metadata_length)) {
            f->statistics.metadata_headers++;
            f->metadata_seen = true;
            return next;
        }
        log_line(f->log, "%sMeta-data is out of order.", k_prefix);
    } else if (code == BP_FILTER_HEADER_DATA) {
        if (next > pos) {
            f->statistics.data_headers++;
            return next;
        }
        log_line(f->log, "%sMeta-data is out of order.", k_prefix);
    } else if (code == BP_FILTER_HEADER_PARTIAL) {
        uint64_t bytes = pos < 0 ? n : n - uint64_t(pos);
        // Partial is accepted only while the header is really incomplete. With a header size of
        // 512, position 900 in a buffer of 1000 leaves 100 bytes, which are kept. A filter that
        // asks for more although it had all 512 falls through to the miss.
        if (bytes < header_size - held) {
            // For a negative position the new bytes were already added to the partial buffer
            // above.
            if (pos >= 0) memcpy(f->partial.data(), data + pos, bytes);
            out->push_back({BP_FILTER_LOCATION_PARTIAL, reg->type, pos, bytes, reg->metadata_kind});
            f->statistics.partial_headers++;
            *ended = true;
            return pos;
        }
    }
    // Not a header: the bytes stay data; resume after the magic.
    f->statistics.misses++;
    // A header at 1000 with its magic at offset 257 resumes at 1258, so the same magic is not
    // found again. For a header begun in an earlier buffer the sum can be negative, and the return
    // raises it to 0.
    int64_t resumed = pos + int64_t(f->magic_offset) + 1;
    f->in_stream = false;
    clear_result(&f->result);
    // A registration that has already delivered metadata is kept, and the search goes on for its
    // magic alone. One that never did was probably a chance match, so all magics count again.
    if (!f->metadata_seen) forget_registration(f);
    return std::max<int64_t>(resumed, 0);
}

}  // namespace

bp_filter_object *bp_filter_object_create(uint32_t type, const char *options, int64_t window,
                                          uint32_t skip, ml_log *log) {
    // The parentheses matter: they zero the plain members, and the counters, pointers and
    // statistics not set below rely on that.
    auto *f = new bp_filter_object();
    f->magic1 = BP_FILTER_OBJECT_MAGIC1;
    f->magic2 = BP_FILTER_OBJECT_MAGIC2;
    // A negative window becomes the largest 32-bit value, and larger windows are cut to it,
    // because scanned is also 32 bits wide.
    f->window = window < 0 ? 0xFFFFFFFFu : uint32_t(std::min<int64_t>(window, 0xFFFFFFFF));
    f->skip = skip;
    f->log = log;
    if (options) {
        f->options = options;
        f->has_options = true;
    }
    f->enabled = ~uint64_t(0);
    clear_result(&f->result);
    uint32_t largest = 0;
    for (size_t i = 0; i < bp_filter_count(); i++) {
        const bp_filter_registration *r = bp_filter_get(i);
        largest = std::max(largest, r->header_size);
        f->longest_magic = std::max<size_t>(f->longest_magic, r->magic_length);
    }
    // Sized for the largest header of any registration, so process can complete a header of
    // whichever one is active without resizing.
    f->partial.assign(largest, 0);
    int64_t index = bp_filter_index_of_type(type);
    if (type != BP_FILTER_TYPE_UNKNOWN || index >= 0) {
        if (index >= 0) {
            f->directed = bp_filter_get(size_t(index));
            f->directed_index = size_t(index);
        } else if (type != BP_FILTER_TYPE_NONE) {
            log_line(log, "Directed filter type is not registered. Filter type is set to \"auto detect\".");
        }
    }
    return f;
}

void bp_filter_object_destroy(bp_filter_object *f) {
    if (!f) return;
    check(f);
    // Must come before the delete, since the registration's destroy receives this object's context
    // and information area.
    forget_registration(f);
    f->magic1 = BP_FILTER_OBJECT_DEAD1;
    f->magic2 = BP_FILTER_OBJECT_DEAD2;
    delete f;
}

void bp_filter_object_set_enabled(bp_filter_object *f, uint64_t mask) { f->enabled = mask; }

const bp_filter_statistics *bp_filter_object_statistics(const bp_filter_object *f) {
    return &f->statistics;
}

// An active registration does not imply being in a stream: it is kept after a miss once it has
// delivered metadata, and after a reset.
uint32_t bp_filter_object_active_type(const bp_filter_object *f) {
    return f->active ? f->active->type : 0;
}

// Drops the header result and the carried position but keeps the registration, its context and the
// window and skip counters. Outside a stream there is nothing to drop, as find_next leaves carried
// at 0 then.
void bp_filter_object_reset(bp_filter_object *f) {
    check(f);
    if (f->in_stream) {
        f->in_stream = false;
        clear_result(&f->result);
        f->carried = 0;
    }
}

uint32_t bp_filter_object_find_next(bp_filter_object *f, const uint8_t *data, uint64_t n,
                                    bp_filter_locations *out) {
    check(f);
    // The bound leaves room to add positions and lengths within the buffer in signed 64-bit
    // arithmetic.
    if (n > uint64_t(INT64_MAX) / 2) ML_FAIL("Data buffer exceeds maximum filter buffer length.");
    if (bp_filter_count() == 0 || n == 0) return BP_FILTER_FIND_NOTHING;
    if (f->window == 0) return BP_FILTER_FIND_SKIPPING;
    const size_t first = out->size();
    const int64_t len = int64_t(n);
    // A boundary or marker left pending by an earlier buffer may fall into this one, even when the
    // next header lies beyond it and the loop below does not run.
    if (f->in_stream) report(f, 0, n, first, out);
    int64_t pos = f->carried;
    f->carried = 0;
    bool ended = false;
    while (!ended && pos < len) {
        const int64_t before = pos;
        if (f->in_stream) {
            pos = process(f, data, n, pos, first, out, &ended);
        } else {
            // Only the unused rest of the window is searched. During an unfinished skip scanned
            // equals window, so the limit is pos itself, nothing is searched and control goes on
            // to the skip.
            const int64_t limit =
                std::min<int64_t>(len, pos + int64_t(f->window) - int64_t(f->scanned));
            int64_t stopped = limit;
            const int64_t start = search(f, data, n, pos, limit, &stopped);
            // On a match only the bytes up to the magic are charged; otherwise the whole stretch
            // up to the limit is.
            uint64_t scanned = uint64_t(f->scanned) + uint64_t(std::max<int64_t>(stopped - pos, 0));
            f->scanned = uint32_t(std::min<uint64_t>(scanned, f->window));
            f->in_stream = start >= 0;
            if (f->in_stream) {
                pos = process(f, data, n, start, first, out, &ended);
                if (!ended && pos <= before) {
                    // A header found behind the search start led back over
                    // bytes already passed: keep moving forward.
                    log_line(f->log,
                             "Filter encountered unexpected condition. No data loss occurred. "
                             "Inconsistent offset found.");
                    if (f->in_stream) {
                        f->in_stream = false;
                        clear_result(&f->result);
                        if (!f->metadata_seen) forget_registration(f);
                    }
                    // For example, a search from 1000 may find a magic at 1100 whose header starts
                    // at 843 and names 900 as the next. Going there would repeat passed bytes, so
                    // the stream is left and the scan resumes at 1001.
                    pos = before + 1;
                }
                continue;
            }
            pos = limit;
            // Window left over means that the limit was the buffer's end, so the window continues
            // in the next buffer.
            if (f->scanned < f->window) break;
            // Window used up: skip, then start a new window.
            uint64_t t = std::min<uint64_t>(uint64_t(f->skip) - f->skipped, uint64_t(len - pos));
            // With a window of 1 MiB, a skip of 20 MiB and 4 MiB buffers without a match, the
            // first buffer scans 1 MiB and skips 3, the next four are skipped whole, and the sixth
            // skips its first 1 MiB before a new window opens.
            pos += int64_t(t);
            f->skipped += uint32_t(t);
            if (f->skipped >= f->skip) {
                f->scanned = 0;
                f->skipped = 0;
            }
            continue;
        }
    }
    if (f->in_stream) {
        // The filter rebases positions in its own context by the same length; if it cannot, the
        // object's positions are useless too and the stream is left.
        if (f->active->advance_offsets(f->context, f->log, f->information, n) != BP_FILTER_SUCCESS) {
            f->in_stream = false;
            clear_result(&f->result);
            f->carried = 0;
        } else {
            // A next header at 5000 in a buffer of 4096 is carried as 904. A partial header at 900
            // in a buffer of 1000 is carried as -100, the count of bytes held.
            f->carried = pos - len;
            f->result.next_header_position -= len;
            if (f->result.boundary_pending) f->result.boundary_offset -= len;
            if (f->result.marker_type != BP_FILTER_MARKER_NONE) f->result.marker_offset -= len;
        }
    } else {
        f->carried = 0;
    }
    f->statistics.total_bytes += n;
    if (f->in_stream) return BP_FILTER_FIND_IN_STREAM;
    return f->scanned < f->window ? BP_FILTER_FIND_SCANNING : BP_FILTER_FIND_SKIPPING;
}

// ---- master filter ----

struct bp_master_filter {
    uint32_t magic1;
    int64_t window;
    uint32_t skip;
    ml_log *log;
    uint32_t type;
    // Owned by the master filter and null until the first find_next.
    bp_filter_object *filter;
    // A copy, because the filter object is created later, when the caller's text may be gone.
    std::string options;
    bool has_options;
    uint64_t enabled;
    uint32_t magic2;
};

void bp_master_filter_check(const bp_master_filter *m) {
    if (!m) ML_FAIL("bp_master_filter_check: Master filter is NULL.");
    else if (m->magic1 != BP_MASTER_FILTER_MAGIC1) ML_FAIL("bp_master_filter_check: Master filter MAG1.");
    else if (m->magic2 != BP_MASTER_FILTER_MAGIC2) ML_FAIL("bp_master_filter_check: Master filter MAG2.");
}

bp_master_filter *bp_master_filter_create(int64_t window, uint32_t skip, uint64_t enabled_mask,
                                          uint32_t filter_type, const char *options, ml_log *log) {
    auto *m = new bp_master_filter();
    m->magic1 = BP_MASTER_FILTER_MAGIC1;
    m->magic2 = BP_MASTER_FILTER_MAGIC2;
    m->window = window;
    m->skip = skip;
    m->log = log;
    m->type = filter_type;
    if (options) {
        m->options = options;
        m->has_options = true;
    }
    m->enabled = enabled_mask;
    return m;
}

uint32_t bp_master_filter_find_next(bp_master_filter *m, const uint8_t *data, int64_t length,
                                    bp_filter_locations *locations) {
    bp_master_filter_check(m);
    // Tested before the cast below, which would turn a negative length into a huge unsigned one.
    if (length < 0) {
        ML_FAIL("bp_master_filter_find_next: length too large.");
        return BP_FILTER_FIND_NOTHING;
    }
    if (!locations) {
        ML_FAIL("NULL locations array.");
        return BP_FILTER_FIND_NOTHING;
    }
    if (!m->filter) {
        m->filter = bp_filter_object_create(m->type, m->has_options ? m->options.c_str() : nullptr,
                                            m->window, m->skip, m->log);
        bp_filter_object_set_enabled(m->filter, m->enabled);
    }
    return bp_filter_object_find_next(m->filter, data, uint64_t(length), locations);
}

void bp_master_filter_reset(bp_master_filter *m) {
    bp_master_filter_check(m);
    if (m->filter) bp_filter_object_reset(m->filter);
}

bp_filter_object *bp_master_filter_object(bp_master_filter *m) { return m->filter; }

void bp_master_filter_destroy(bp_master_filter *m) {
    if (!m) return;
    bp_master_filter_check(m);
    // The filter is still null if find_next never created it; the object's destroy accepts that.
    bp_filter_object_destroy(m->filter);
    m->magic1 = BP_MASTER_FILTER_DEAD1;
    m->magic2 = BP_MASTER_FILTER_DEAD2;
    delete m;
}
