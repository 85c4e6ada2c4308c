// Body verification and header reconstruction (see the header): attach, the
// slot-by-slot verification, and the reconstruction passes (forward, gaps at
// compressed-element markers, metadata magic, old offsets, backward) that
// rebuild a header from a body.
#include "blockpool/store/cluster/bp_cluster_reconstruct.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_meta_data.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/signature.h"

using namespace bp_cluster_internal;

namespace {

// Every error built here carries BP_ERROR_CORRUPT, the code that is_corrupt() tests to tell
// damaged data, which a repair can carry on from, from failures that must stop it. The reference
// tells apart call sites that share a text.
ml_error_stack *parse_error(const char *what, const char *reference) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "%s. Internal reference %s.", what, reference);
    ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

bool is_corrupt(const ml_error_stack *e) { return e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT; }

// Keeps the first error of a run.
void merge(ml_error_stack **first, ml_error_stack *next) { *first = ml_error_stack_keep_first(*first, next); }

// Rounds up to a multiple of unit, and a unit of 0 leaves v as it is. With v = 1000 and unit =
// 512: (1000 + 511) / 512 = 2, so the result is 1024.
uint64_t round_up(uint64_t v, uint64_t unit) { return unit == 0 ? v : (v + unit - 1) / unit * unit; }

// Takes the cluster back to having no body after a failed attach. The body is only let go of, not
// freed, because its ownership stays with the caller. When clearing the body bit leaves no bit in
// modified, the clean mark is set, so the field does not end up as 0.
void undo_attach(bp_cluster_t *c) {
    c->body = nullptr;  // the caller keeps the body
    delete[] c->scratch;
    c->scratch = nullptr;
    c->complete = false;
    c->stored_body_length = 0;
    c->added_before = c->added_after = 0;
    c->header->modified &= static_cast<uint8_t>(~BP_CLUSTER_MODIFIED_BODY);
    if (c->header->modified == 0) c->header->modified = BP_CLUSTER_MODIFIED_CLEAN;
}

// Resizes a body to length, new bytes 0xFE.
ml_error_stack *fit(bp_cluster_body_t *body, uint64_t length, const char *reference) {
    // The old length is read before the resize, since it marks where the new bytes begin. They get
    // the fill value so that reconstruct() counts them as fill and not as data.
    uint64_t old = body->length;
    ml_error_stack *e = bp_cluster_body_resize_checked(body, reference, length);
    if (e == nullptr && length > old) memset(body->data + old, BP_CLUSTER_FILL, length - old);
    return e;
}

// A half-open range [start, end) of body bytes that no parsed element covers yet.
struct Gap {
    uint64_t start, end;
};

// One reconstruction run over a complete cluster's body.
struct Parser {
    bp_cluster_t *c;
    ml_log *log;
    bp_cluster_context_t *context;
    bp_cluster_header_t *parse;  // receives every element found
    const uint8_t *body;
    uint64_t body_length;
    // Offset just past the last byte that is not fill. It limits where an element may start, not
    // where it may end, because the data of a last element can itself finish in fill bytes.
    uint64_t end_of_data;
    // Largest data length accepted for one blocklet; a larger length word is taken as damage.
    uint32_t maximum;
    // Reference count given to each element found. It survives into the rebuilt header only for
    // blocklets the old header did not know; the others get their old count back.
    uint32_t tenure;
    uint32_t elements = 0;
    ml_error_stack *hard = nullptr;  // first error of another code than 6
    // Set by the backward pass, so that the body is marked modified even when packing has no bytes
    // to move.
    bool body_changed = false;
    // Kept in ascending order without overlaps: forward() appends in body order and
    // remove_covered() preserves the order.
    std::vector<Gap> gaps;

    // Takes the data of one element (Algorithms, element parsing step 4).
    ml_error_stack *take(uint64_t offset, const uint8_t *element, uint64_t available, uint32_t serialised,
                         uint32_t flags) {
        // For a plain element this points into the body, for a compressed one into the
        // decompressed buffer; both begin with a length word followed by the data. A length of 0
        // is refused, and the sum is done in 64 bits so that a huge length word cannot wrap past
        // the check.
        uint32_t l = ml_load_le32(element);
        if (l == 0 || uint64_t(l) + 4 > available || l > maximum) {
            return parse_error("Blocklet data not fully contained in body", "#7011AE5A");
        }
        const uint8_t *data = element + 4;
        uint32_t length = l;
        // A metadata list has two lengths: l, the bytes stored, and length, the sum over its
        // records with flag 0. Two records of 100 bytes with flag 0 and 50 bytes with another flag
        // give length 100, while l also counts the 50 bytes and both record headers. The sum is
        // capped at the 32-bit maximum.
        if (bp_meta_data_is_serialised_list(data, l)) {
            uint64_t sum = 0, at = 0;
            while (at < l) {
                bp_meta_data r;
                if (!bp_meta_data_deserialise(&r, data + at, l - at)) {
                    ML_FAIL("Metadata blocklet deserialisation failed after serialisation check.");
                    break;
                }
                if (r.flag == 0) sum += r.length;
                at += BP_META_DATA_HEADER + r.length;
            }
            length = static_cast<uint32_t>(sum > 0xFFFFFFFFull ? 0xFFFFFFFFull : sum);
            flags |= BP_CLUSTER_BLOCKLET_METADATA;
        }
        uint8_t hash[64];
        // The hash covers the uncompressed data without the length word, so a blocklet gets the
        // same hash whether it is stored plain or compressed. That is what lets reconstruct()
        // match it against the old header.
        sg_digest(bp_cluster_context_get_signature(context), data, l, hash);
        uint32_t width = parse->table->h;
        // The lookup key is the first 8 bytes of the hash; a shorter hash is padded with zero
        // bytes.
        uint8_t k[8] = {};
        memcpy(k, hash, width < 8 ? width : 8);
        uint64_t key;
        memcpy(&key, k, 8);
        bool room = bp_cluster_header_has_room(parse, 1, false);
        // An element is added only if its key is new and a slot is free. A second copy of a
        // blocklet also ends in the error below, but without the log line, so its bytes stay in a
        // gap and are dropped when the body is packed.
        if (bp_cluster_header_find_blocklet_key(parse, key) < 0 && room) {
            bp_cluster_header_add_blocklet(parse, l, length, static_cast<uint32_t>(offset), serialised, hash,
                                           flags | BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN, tenure);
            elements++;
            return nullptr;
        }
        if (!room) {
            rope *hex = rope_create_cstr("");
            misc_bintohex(hash, width, hex);
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster %u is too full to add blocklet with hash %s.", c->header->number,
                           rope_cstr(hex));
            rope_destroy(hex);
        }
        return parse_error("Cluster header is full", "#39A2FFCA");
    }

    // Parses one element at offset with bytes up to limit; *consumed gets
    // its length.
    ml_error_stack *element(uint64_t offset, uint64_t limit, uint64_t *consumed, const char *header_reference) {
        // An offset at or past the limit gives 0 bytes available instead of a wrapped difference.
        // The first word then decides the form: the marker announces a compressed block, any other
        // value is the length of plain data.
        uint64_t a = limit > offset ? limit - offset : 0;
        if (a < 4) return parse_error("Not enough data for element header", header_reference);
        const uint8_t *at = body + offset;
        uint32_t w = ml_load_le32(at);
        if (w != BP_CLUSTER_COMPRESSED_MARKER) {
            if (w > maximum) return parse_error("Not enough data for blocklet data", "#44B4397D");
            if (a <= 4) return parse_error("Not enough data for element header", header_reference);
            ml_error_stack *e = take(offset, at, a, w + 4, 0);
            // A plain element takes its length word plus its data: w = 100 consumes 104 bytes.
            // take() has refused w = 0 by then, so an accepted element moves the caller forward.
            if (e == nullptr) *consumed = uint64_t(w) + 4;
            return e;
        }
        if (a <= 3) return parse_error("Not enough data for element header", header_reference);
        const uint8_t *block = at + 4;
        uint64_t block_available = a - 4;
        // The block header is checked before its lengths are read. The library's own error is
        // replaced by one with the corrupt code; otherwise a damaged block could count as a hard
        // error and end the whole reconstruction.
        ml_error_stack *v = compress_verify_header(block, block_available);
        if (v != nullptr) {
            ml_error_stack_destroy(v);
            ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #AA95791D.");
            ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
            return e;
        }
        uint64_t u = 0, b = 0;
        v = compress_get_lengths(block, block_available, &u, &b);
        // The block must lie within the bytes available, and its length plus the 4 marker bytes
        // must fit the 32-bit serialised length of a slot.
        if (v != nullptr || b > block_available || b + 4 > 0xFFFFFFFFull) {
            if (v != nullptr) ml_error_stack_destroy(v);
            return parse_error("Blocklet data not fully contained in body", "#7011AE5A");
        }
        uint64_t got = 0;
        // The buffer belongs to the context and is used again for the next compressed element, so
        // take() has to hash the data before another element is parsed.
        uint8_t *buffer = bp_cluster_context_get_buffer(context);
        uint32_t size = bp_cluster_context_get_buffer_size(context);
        v = compress_decompress_this(block, b, buffer, size, &got);
        if (v != nullptr) {
            // A block that does not decompress here, for lack of room
            // included, is a damaged element.
            ml_error_stack_destroy(v);
            return parse_error("Blocklet data not fully contained in body", "#7011AE5A");
        }
        // The decompressed size must match the size the block header gives, and 5 bytes is the
        // least that holds a length word and one byte of data.
        if (got != u || got < 5) return parse_error("Not enough data for element header", "#66EFE7A1");
        // Offset and serialised length describe the element as it lies in the body, marker
        // included, while the data length comes from the decompressed length word.
        ml_error_stack *e = take(offset, buffer, got, static_cast<uint32_t>(b + 4), BP_CLUSTER_BLOCKLET_COMPRESSED);
        if (e == nullptr) *consumed = b + 4;
        return e;
    }

    // Parses elements from offset while they succeed; returns where it stopped.
    uint64_t run(uint64_t offset, uint64_t limit, uint64_t data_end, const char *header_reference,
                 ml_error_stack **error) {
        // Elements may start only below data_end, but their bytes may reach up to limit. The
        // subtraction cannot wrap, as data_end is at most body_length. Fewer than 4 bytes left end
        // the run without an error.
        while (offset < data_end && body_length - offset >= 4) {
            uint64_t consumed = 0;
            ml_error_stack *e = element(offset, limit, &consumed, header_reference);
            if (e != nullptr) {
                // Damage goes to the caller's error and only ends this run, so that a later pass
                // can try again further on. Any other code goes to hard, which stops all passes.
                // The returned offset is then that of the element that failed.
                if (!is_corrupt(e)) merge(&hard, e);
                else merge(error, e);
                break;
            }
            offset += consumed;
        }
        return offset;
    }

    // Cuts [from, to) out of the gaps. Removing [120, 150) from the gap [100, 200) leaves [100,
    // 120) and [150, 200). A run that failed on its first element returns its own start, so the
    // range is empty and nothing changes.
    void remove_covered(uint64_t from, uint64_t to) {
        if (to <= from) return;
        std::vector<Gap> out;
        for (const Gap &g : gaps) {
            if (to <= g.start || from >= g.end) {
                out.push_back(g);
                continue;
            }
            if (g.start < from) out.push_back({g.start, from});
            if (to < g.end) out.push_back({to, g.end});
        }
        gaps.swap(out);
    }

    // A gap that reaches the body end stops at the start of the fill.
    uint64_t gap_end(const Gap &g) const { return g.end >= body_length ? std::min(g.end, end_of_data) : g.end; }

    // Returns an offset from the start of haystack, or UINT64_MAX if there is no match. The first
    // test also keeps to - from from wrapping when from lies beyond to.
    static uint64_t find(const uint8_t *haystack, uint64_t from, uint64_t to, const uint8_t *needle) {
        if (to < from + 4) return UINT64_MAX;
        const void *p = memmem(haystack + from, to - from, needle, 4);
        return p == nullptr ? UINT64_MAX : uint64_t(static_cast<const uint8_t *>(p) - haystack);
    }

    // Parses from the body start and, after each failure, jumps to the next compressed marker,
    // recording the skipped bytes as a gap. Plain elements have no marker to search for, so those
    // behind a damaged element are left to the later passes unless a run started at a marker
    // reaches them.
    void forward(ml_error_stack **error) {
        uint64_t stop = run(0, body_length, end_of_data, "#400BFE3A", error);
        static const uint8_t marker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        uint64_t search = stop;
        while (stop < end_of_data && hard == nullptr) {
            uint64_t m = find(body, search, body_length, marker);
            uint64_t gap_to = m == UINT64_MAX ? body_length : m;
            if (gap_to > stop) gaps.push_back({stop, gap_to});
            if (m == UINT64_MAX) break;
            stop = run(m, body_length, end_of_data, "#111ACBE3", error);
            // Searching resumes one byte past the stop, so a marker whose element failed is not
            // found again and the loop moves on through the body.
            search = stop + 1;
        }
    }

    // Gaps that touch are one unparsed range: four bytes of 0xFF at the end
    // of an element's data look like a marker whose parse fails, and must
    // not cut the element's range in two.
    void coalesce() {
        // Comparing each gap with the last one kept is enough because the gaps are in body order:
        // [40, 90) and [90, 130) become [40, 130).
        std::vector<Gap> out;
        for (const Gap &g : gaps) {
            if (!out.empty() && out.back().end == g.start) out.back().end = g.end;
            else out.push_back(g);
        }
        gaps.swap(out);
    }

    void metadata(ml_error_stack **error) {
        uint8_t magic[4];
        ml_store_le32(magic, BP_META_DATA_MAGIC);
        // The loop walks a copy because remove_covered() replaces the list of gaps while the pass
        // is running.
        std::vector<Gap> initial = gaps;
        for (const Gap &g : initial) {
            uint64_t end = gap_end(g);
            // Starting 4 bytes in keeps the length word, which lies before the magic, inside the
            // gap.
            uint64_t search = g.start + 4;
            while (search < end && hard == nullptr) {
                uint64_t x = find(body, search, end, magic);
                if (x == UINT64_MAX) break;
                // A metadata blocklet's data begins with the magic: its
                // element begins at the length word 4 bytes before it.
                uint64_t from = x - 4;
                // Both bounds are the gap end, so an element found here cannot reach into bytes
                // that another element already holds. The run also picks up elements that follow
                // the metadata blocklet.
                uint64_t stop = run(from, end, end, "#66EFE7A1", error);
                remove_covered(from, stop);
                // After a failure stop can still be x - 4, so the larger of the two is used;
                // otherwise the same magic would be found again without end.
                search = std::max(stop, x) + 1;
            }
        }
    }

    // Tries the places where the old header had elements. A slot supplies only the starting
    // offset; lengths and hash are read from the body again, so a wrong slot does not put wrong
    // values into the new header.
    void old_offsets(bp_cluster_header_t *old, ml_error_stack **error) {
        std::vector<Gap> initial = gaps;
        uint32_t n = bp_cluster_blocklets_get_count(old->table);
        for (const Gap &g : initial) {
            uint64_t end = gap_end(g);
            uint64_t after = g.start;
            for (uint32_t i = 0; i < n && hard == nullptr; i++) {
                uint64_t offset = bp_cluster_blocklets_get_offset(old->table, i);
                uint64_t serialised = bp_cluster_blocklets_get_serialised_length(old->table, i);
                // Ending the scan here relies on the old slots being in ascending order of offset.
                if (offset >= end) break;
                // Skips slots that have no bytes in the body, that start before the point already
                // reached, or that do not fit in this gap.
                if (serialised == 0 || offset < after || offset + serialised > end) continue;
                uint64_t stop = run(offset, end, end, "#66EFE7A1", error);
                remove_covered(offset, stop);
                // One run may parse several elements, so slots inside the stretch just parsed are
                // passed over. After a failure the next slot must start at least one byte later.
                after = std::max(stop, offset + 1);
            }
        }
    }

    // Works from the end of each gap towards its start, looking for a length word that reaches
    // exactly to the end. With end = 500 and i = 100 the word at 396 must be 100; the element is
    // then [396, 500) and the search goes on with end = 396. This recovers plain elements that
    // follow damaged bytes.
    void backward(ml_error_stack **error) {
        std::vector<Gap> initial = gaps;
        for (const Gap &g : initial) {
            uint64_t start = g.start, end = gap_end(g);
            if (end < start + 5) continue;
            while (end >= start + 5 && hard == nullptr) {
                bool found = false;
                for (uint64_t i = 1; i <= maximum; i++) {
                    // The first test keeps the subtraction from wrapping near the body start, the
                    // second keeps the length word inside the gap.
                    if (end < 4 + i || end - 4 - i < start) break;
                    uint64_t at = end - 4 - i;
                    // Lengths are tried from 1 upwards, so the shortest one that fits is taken,
                    // and a mismatch costs only one load before the next length.
                    if (ml_load_le32(body + at) != i) continue;
                    uint64_t consumed = 0;
                    ml_error_stack *e = element(at, end, &consumed, "#66EFE7A1");
                    if (e == nullptr && consumed != end - at) {
                        e = parse_error("Incorrect element length", "#5C1E0B77");
                    }
                    if (e != nullptr) {
                        if (!is_corrupt(e)) merge(&hard, e);
                        else merge(error, e);
                        // Once a matching length word leads to a failed element, a new end is no
                        // longer known, so the gap is given up. With end equal to start the outer
                        // loop ends too.
                        end = start;  // the rest of this gap is left
                        found = true;
                        break;
                    }
                    body_changed = true;
                    remove_covered(at, end);
                    end = at;
                    found = true;
                    break;
                }
                if (!found) {
                    // Five bytes or more that fit no element are reported as lost data; a shorter
                    // remainder is too small for an element and passes without an error.
                    if (end >= start + 5) merge(error, parse_error("Data did not get allocated to a blocklet", "#F27EAD1A"));
                    break;
                }
            }
        }
    }
};

// Phase 1: every slot against the body; the first failure is returned.
ml_error_stack *verify_slots(bp_cluster_t *c, ml_log *log, bp_cluster_context_t *context, bool check_compressed) {
    bp_cluster_header_t *h = c->header;
    bp_cluster_blocklets_t *t = h->table;
    uint32_t n = bp_cluster_blocklets_get_count(t);
    const uint8_t *body = c->body->data;
    for (uint32_t i = 0; i < n; i++) {
        bp_cluster_blocklet_t r;
        bp_cluster_blocklets_get_blocklet(t, i, &r);
        // A slot already marked corrupt fails at once, which sends the caller on to the
        // reconstruction without reading the element.
        if (r.flags & BP_CLUSTER_BLOCKLET_CORRUPT) return parse_error("Blocklet marked as corrupt", "#CE231AFE");
        // The sum is done in 64 bits, and the element must end within both the length the header
        // expects and the bytes really present.
        if (uint64_t(r.offset) + r.serialised_length > c->used_length ||
            uint64_t(r.offset) + r.serialised_length > c->body->length) {
            return parse_error("Not enough data for blocklet", "#80A0DF2C");
        }
        const uint8_t *el = body + r.offset;
        if (r.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
            if (r.serialised_length < 4) return parse_error("Not enough data for blocklet", "#80A0DF2C");
            if (ml_load_le32(el) != BP_CLUSTER_COMPRESSED_MARKER) {
                return bp_cluster_corrupt_error("Corrupt cluster body element header.", nullptr);
            }
            // The cheap check: only the lengths of the compressed block are compared, without
            // decompressing or hashing. The expected size is the data length plus 4, because the
            // block also holds the length word.
            if (!check_compressed) {
                ml_error_stack *v = compress_verify_lengths(el + 4, r.serialised_length - 4, uint64_t(r.data_length) + 4);
                if (v != nullptr) {
                    ml_error_stack_push(v, "Compressed blocklet in cluster %u is corrupt.", h->number);
                    ml_error_stack_push(v, "BLOB or blocklet data is missing or corrupt.");
                    // The code is set to corrupt whatever the library reported, so that
                    // bp_cluster_parse_body() goes on to reconstruct instead of returning the
                    // error.
                    ml_error_stack_set_code(v, BP_ERROR_CORRUPT);
                    bp_cluster_header_set_blocklet_flags(h, i, BP_CLUSTER_BLOCKLET_CORRUPT, true);
                    return v;
                }
                continue;
            }
            const uint8_t *data = nullptr;
            const ElementData decoded =
                decompress_element(context, el + 4, r.serialised_length - 4, r.data_length, &data);
            if (decoded != ElementData::ok) {
                bp_cluster_header_set_blocklet_flags(h, i, BP_CLUSTER_BLOCKLET_CORRUPT, true);
                return bp_cluster_corrupt_error(decoded == ElementData::undecodable
                                                    ? "Compressed blocklet is corrupt."
                                                    : "Corrupt cluster body element header.",
                                                nullptr);
            }
            ml_error_stack *e = bp_cluster_header_check_blocklet_hash(h, nullptr, context, i, data, r.data_length, true);
            if (e != nullptr) return e;
            continue;
        }
        // The length word in the body must agree with the slot, and the data must fit in the
        // element before its hash is computed.
        if (ml_load_le32(el) != r.data_length || uint64_t(r.data_length) + 4 > r.serialised_length) {
            return bp_cluster_corrupt_error("Corrupt cluster body element header.", nullptr);
        }
        ml_error_stack *e = bp_cluster_header_check_blocklet_hash(h, log, context, i, el + 4, r.data_length, false);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// Phase 2.
ml_error_stack *reconstruct(bp_cluster_t *c, ml_log *log, bp_statistics_t *st, bp_cluster_context_t *context,
                            bp_cluster_parse_counters_t *counters) {
    // The old header is kept until the end: it supplies offsets to try, reference counts and
    // flags, and it is put back if a hard error occurs.
    bp_cluster_header_t *old = c->header;
    uint32_t number = old->number;
    c->rebuilt = true;
    Parser p{};
    p.c = c;
    p.log = log;
    p.context = context;
    p.parse = bp_cluster_header_create(number, c->settings, c->states);
    p.body = c->body->data;
    p.body_length = c->body->length;
    p.maximum = c->maximum;
    p.tenure = old->tenure_threshold;
    // Steps back over trailing fill bytes: a body of 4096 bytes whose last 96 are fill gives 4000.
    // A body of nothing but fill gives 0, and the forward pass then finds no elements.
    uint64_t fill = p.body_length;
    while (fill > 0 && p.body[fill - 1] == BP_CLUSTER_FILL) fill--;
    p.end_of_data = fill;
    c->header = p.parse;
    *counters = {};
    ml_error_stack *error = nullptr;
    // The order matters: forward() creates the gaps, and each later pass works only on what the
    // earlier ones left. The backward pass comes last because it rests on the weakest evidence, a
    // number that happens to match a distance.
    p.forward(&error);
    p.coalesce();
    if (p.hard == nullptr) p.metadata(&error);
    if (p.hard == nullptr) p.old_offsets(old, &error);
    if (p.hard == nullptr) p.backward(&error);
    // The passes only read the body, so putting the old header back is enough to make header and
    // body match as before. The hard error takes precedence and the collected corrupt error is
    // dropped.
    if (p.hard != nullptr) {
        c->header = old;
        bp_cluster_header_destroy(p.parse);
        if (error != nullptr) ml_error_stack_destroy(error);
        return p.hard;
    }
    counters->elements = p.elements;

    // The rebuilt header, slots in body order.
    std::vector<bp_cluster_blocklet_t> found;
    uint32_t n = bp_cluster_blocklets_get_count(p.parse->table);
    found.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        bp_cluster_blocklets_get_blocklet(p.parse->table, i, &found[i]);
        found[i].reference_count = p.parse->table->references[i];
    }
    // The gap passes add elements out of body order. The packing below needs ascending offsets, or
    // moving one element down could overwrite another that has not been moved yet.
    std::stable_sort(found.begin(), found.end(),
                     [](const bp_cluster_blocklet_t &a, const bp_cluster_blocklet_t &b) { return a.offset < b.offset; });
    bp_cluster_header_destroy(p.parse);
    bp_cluster_header_t *rebuilt = bp_cluster_header_create(number, c->settings, c->states);
    rebuilt->integrity_tag = old->integrity_tag;
    rebuilt->generation = old->generation;
    // Changes not yet written (a repaired body, say) stay pending: the
    // rebuilt header must not let a flush write it without them.
    const uint8_t pending = static_cast<uint8_t>(old->modified & ~BP_CLUSTER_MODIFIED_CLEAN);
    if (pending != 0) bp_cluster_header_set_modified(rebuilt, pending);
    c->header = rebuilt;
    uint32_t old_n = bp_cluster_blocklets_get_count(old->table);
    std::vector<bool> seen(old_n, false);
    uint64_t running = 0;
    for (bp_cluster_blocklet_t &r : found) {
        const uint8_t *hash = bp_blocklet_hash_data(&r.hash);
        // Matching is by hash, not by position, so a blocklet keeps its old record even if it was
        // found at another offset.
        int64_t k = bp_cluster_header_find_blocklet(old, hash);
        uint32_t element_flags = r.flags;
        if (k < 0) {
            counters->added++;
            // A blocklet unknown to the old header keeps the tenure threshold as its reference
            // count and is counted in the tenure statistics, if the caller passed any.
            if (st != nullptr) bp_statistics_add2(st, log, STAT_TENURE_BLOCKLETS, 1, STAT_TENURE_BYTES, r.length);
        } else {
            seen[size_t(k)] = true;
            bp_cluster_blocklet_t o;
            bp_cluster_blocklets_get_blocklet(old->table, uint32_t(k), &o);
            // References cannot be read from the body, so the old count is kept. The old flags are
            // kept too, except the three that the parsed element settles: corrupt is cleared, as
            // the data has just produced this hash, and metadata and compressed follow the
            // element.
            r.reference_count = old->table->references[k];
            r.length = o.length;
            uint32_t flags = o.flags & ~(BP_CLUSTER_BLOCKLET_CORRUPT | BP_CLUSTER_BLOCKLET_METADATA |
                                         BP_CLUSTER_BLOCKLET_COMPRESSED);
            if (element_flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
                flags |= BP_CLUSTER_BLOCKLET_COMPRESSED;
                // An element found compressed cannot also be noted as skipped or incompressible,
                // so these old notes are removed.
                flags &= ~(BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION | BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE);
            }
            flags |= element_flags & BP_CLUSTER_BLOCKLET_METADATA;
            r.flags = flags;
        }
        // Body packing: elements move down to the running offset.
        if (r.offset < running) {
            ML_FAIL("Illegal serialised offset, serialised offset %u, offset %lu.", r.offset,
                    static_cast<unsigned long>(running));
        } else if (r.offset > running) {
            // Source and target can overlap, hence memmove. With elements at [0, 104) and [300,
            // 350), the second moves to 104 and running becomes 154; unparsed bytes between
            // elements vanish this way.
            memmove(c->body->data + running, c->body->data + r.offset, r.serialised_length);
            bp_cluster_header_set_modified(rebuilt, BP_CLUSTER_MODIFIED_BODY);
        }
        bp_cluster_header_add_blocklet(rebuilt, r.data_length, r.length, static_cast<uint32_t>(running),
                                       r.serialised_length, hash, r.flags, r.reference_count);
        running += r.serialised_length;
    }
    if (p.body_changed) bp_cluster_header_set_modified(rebuilt, BP_CLUSTER_MODIFIED_BODY);
    c->used_length = running;
    bp_cluster_round_body(c);
    // Old slots whose data was not found all count as missing, but only those still referenced get
    // a placeholder, so that their references and hash stay on record.
    for (uint32_t k = 0; k < old_n; k++) {
        if (seen[k]) continue;
        counters->missing++;
        if (!bp_cluster_header_is_referenced(old, k)) continue;
        bp_cluster_blocklet_t o;
        bp_cluster_blocklets_get_blocklet(old->table, k, &o);
        o.reference_count = old->table->references[k];
        bp_cluster_add_placeholder_record(c, log, &o);
    }
    // The missing data is reported only if no pass has reported an error before; merge() keeps the
    // first.
    if (counters->missing > 0) merge(&error, parse_error("No data for blocklet", "#D2DC47A0"));
    bp_cluster_header_inherit_corrupt_marker(rebuilt, old);
    bp_cluster_header_destroy(old);
    bp_cluster_header_set_modified(rebuilt, BP_CLUSTER_MODIFIED_HEADER);
    c->verified = false;
    return error;
}

// Attach; *dropped receives a code-6 error of a repair that the attach
// carried on from.
ml_error_stack *attach(bp_cluster_t *c, ml_log *log, bp_statistics_t *st, bp_cluster_body_t *body, bool repair,
                       bp_cluster_parse_counters_t *counters, ml_error_stack **dropped) {
    bp_cluster_check(c, ML_CHECK_NORMAL);
    if (c->complete) {
        ML_FAIL("Cluster is already complete.");
        return nullptr;
    }
    if (c->scratch != nullptr) {
        ML_FAIL("Blocklet buffer is already allocated.");
        return nullptr;
    }
    // Set before any parsing, because bp_cluster_parse_body() returns at once for a cluster that
    // is not complete.
    c->complete = true;
    c->body = body;
    // Room for the largest data length plus a 4-byte length word.
    c->scratch = new uint8_t[uint64_t(c->maximum) + 4]();
    uint64_t size = body->length, u = c->used_length;
    uint64_t unit = c->transfer_size;
    // The body may have exactly the used length or that length rounded up to the transfer size:
    // with 1000 used and a unit of 512, both 1000 and 1024 fit. The contents are not checked here,
    // and verified is left alone.
    if (size == u || size == round_up(u, unit)) return nullptr;
    if (!repair) {
        undo_attach(c);
        return parse_error("Body size does not match header body size", "#43DFEB2A");
    }
    ml_error_stack *error = nullptr;
    // A short body is first grown to the length the header expects, and the added fill is then
    // seen as the end of the data. The log line below still shows the size before this.
    if (size < u) error = fit(body, u, "07BD98C7");
    if (error == nullptr) {
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "Cluster %u contains corrupt data, cluster body size %lu, cluster header expected body size "
                       "%lu, cluster header blocklet count %u.",
                       c->header->number, static_cast<unsigned long>(size), static_cast<unsigned long>(u),
                       bp_cluster_get_blocklet_count(c));
        bp_cluster_context_t *context = bp_cluster_context_create(c->settings);
        // reconstruct() writes to the counters without testing for null, so a local set stands in
        // when the caller wants none.
        bp_cluster_parse_counters_t local{};
        // Verification is skipped: the size already shows that header and body disagree, so the
        // header is rebuilt directly.
        error = bp_cluster_parse_body(c, log, st, context, counters != nullptr ? counters : &local, true, true);
        bp_cluster_context_destroy(context);
        bp_cluster_check(c, ML_CHECK_THOROUGH);
    }
    if (error == nullptr || is_corrupt(error)) {
        // The rebuild sets a new used length, so the size is compared again and the body adjusted
        // if it is neither exact nor rounded up.
        uint64_t v = c->used_length;
        if (body->length != v && body->length != round_up(v, unit)) {
            ml_error_stack *e = fit(body, v, "8FFB2F01");
            if (e != nullptr) merge(&error, e);
        }
    }
    // Only a hard error undoes the attach. A corrupt error means the rebuild finished with losses;
    // it goes out through dropped while the function itself returns success.
    if (error != nullptr && !is_corrupt(error)) {
        undo_attach(c);
        return error;
    }
    *dropped = error;
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY |
                                                  BP_CLUSTER_MODIFIED_BODY_SHRANK);
    c->verified = true;
    uint32_t corrupt = bp_cluster_get_corrupt_count(c);
    if (corrupt > 0) {
        BP_CLUSTER_LOG(log, LOG_INFORMATION,
                       "Cluster %u has been successfully verified, cluster body size %lu, blocklet count %u. Cluster "
                       "contains %u corrupt blocklets.",
                       c->header->number, static_cast<unsigned long>(body->length), bp_cluster_get_blocklet_count(c),
                       corrupt);
    } else {
        BP_CLUSTER_LOG(log, LOG_INFORMATION,
                       "Cluster %u has been successfully verified, cluster body size %lu, blocklet count %u.",
                       c->header->number, static_cast<unsigned long>(body->length), bp_cluster_get_blocklet_count(c));
    }
    return nullptr;
}

}  // namespace

ml_error_stack *bp_cluster_verify(bp_cluster_t *c, ml_log *log, bp_statistics_t *st, bp_cluster_body_t *body,
                                  bool repair, bp_cluster_parse_counters_t *counters) {
    ml_error_stack *dropped = nullptr;
    ml_error_stack *e = attach(c, log, st, body, repair, counters, &dropped);
    // With repair set, a null result can therefore mean that blocklets were lost; callers have to
    // look at the counters or the corrupt count to learn of it.
    if (dropped != nullptr) ml_error_stack_destroy(dropped);
    return e;
}

ml_error_stack *bp_cluster_attach_body(bp_cluster_t *c, ml_log *log, bp_cluster_body_t *body, bool repair) {
    return bp_cluster_verify(c, log, nullptr, body, repair, nullptr);
}

ml_error_stack *bp_cluster_parse_body(bp_cluster_t *c, ml_log *log, bp_statistics_t *st,
                                      bp_cluster_context_t *context, bp_cluster_parse_counters_t *counters,
                                      bool check_compressed, bool skip_verification) {
    // An incomplete cluster or an analysis context is marked verified without reading any slot,
    // and the counters are not touched.
    if (!c->complete || bp_cluster_context_is_analysis(context)) {
        c->verified = true;
        return nullptr;
    }
    if (!skip_verification) {
        ml_error_stack *e = verify_slots(c, log, context, check_compressed);
        if (e == nullptr) {
            c->verified = true;
            return nullptr;
        }
        // An error other than corruption, as from a failing call, says nothing about the body, so
        // it must not lead to a rebuild; the cluster stays as it was marked.
        if (!is_corrupt(e)) return e;
        BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster %u contains corrupt data. %s", c->header->number,
                       ml_error_stack_text(e, 1));
        ml_error_stack_destroy(e);
    }
    ml_error_stack *e = reconstruct(c, log, st, context, counters);
    // A corrupt result still counts as verified, since the rebuilt header now describes what the
    // body really holds. The error is returned all the same to report what was lost.
    if (e == nullptr || is_corrupt(e)) c->verified = true;
    return e;
}

ml_error_stack *bp_cluster_reparse_body(bp_cluster_t *c, ml_log *log, bp_cluster_context_t *context,
                                        bool check_compressed) {
    ml_error_stack *e = nullptr;
    if (c->complete) {
        // A context made here is also destroyed here, while one passed in stays with the caller.
        bp_cluster_context_t *own = context != nullptr ? context : bp_cluster_context_create(c->settings);
        bp_cluster_parse_counters_t counters{};
        e = bp_cluster_parse_body(c, log, nullptr, own, &counters, check_compressed, false);
        if (context == nullptr) bp_cluster_context_destroy(own);
    }
    bp_cluster_check(c, ML_CHECK_THOROUGH);
    return e;
}

ml_error_stack *bp_cluster_reconstruct_header(ml_log *log, uint32_t number, bp_cluster_body_t *body,
                                              bp_cluster_t *c, bp_statistics_t *st) {
    // Read before the reset, because the partial reconstruction message reports the count of the
    // header as it was.
    uint32_t before = bp_cluster_get_blocklet_count(c);
    bp_cluster_reset(c, number, false);
    // These stay at zero if the attach finds the body size matching and so does not parse.
    bp_cluster_parse_counters_t counters{};
    ml_error_stack *dropped = nullptr;
    ml_error_stack *e = attach(c, log, st, body, true, &counters, &dropped);
    if (e != nullptr) return e;  // the cluster let go of the body
    // A dropped error is the only sign that the rebuild was partial, as attach() returns null in
    // both cases.
    if (dropped != nullptr) {
        ml_error_stack_destroy(dropped);
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "Cluster header %u was partially reconstructed. Cluster header contains %u blocklets. Cluster "
                       "body contains %u blocklets. %u blocklets were added to the header. ",
                       number, before, counters.elements, counters.added);
    } else {
        BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster header %u was reconstructed. Cluster contains %u blocklets.", number,
                       counters.elements);
    }
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER);
    // Takes back the verified mark that a repairing attach sets, so the rebuilt cluster counts as
    // unverified until a later parse.
    c->verified = false;
    c->rebuilt = true;
    return nullptr;
}
