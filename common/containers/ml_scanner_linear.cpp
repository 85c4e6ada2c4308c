// Linear scanner engine: every needle compared byte for byte at every
// offset. The reference the other engines are measured against; a single
// one-byte needle is found with memchr when a vector level is in force.
#include <string.h>

#include "common/containers/array.h"
#include "common/containers/ml_scanner_engines.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace ml_scan {
namespace {

// Answers searches over a private copy of the needle list, held in an engine that linear_create
// builds, the search functions take as an untyped pointer and linear_destroy releases. The two
// single-hit searches walk the offsets and ask first_at, which tries the needles in order, so the
// offset decides first and the lower needle index breaks ties. linear_find_all calls matches_at
// itself, because it reports each needle that fits at an offset. Zero-length needles must be
// answered before a single-hit search, since matches_at reports them as an error.
struct linear {
    zeros z;
    uint64_t count;
    block *copies;  // one owned copy per needle
};

// True when needle i lies at p and ends at or before end.
inline bool matches_at(const linear *e, const uint8_t *h, uint64_t end, uint64_t p, uint64_t i) {
    const block &n = e->copies[i];
    if (n.length == 0) {
        ML_FAIL("Zero needles exist in the main search loop");
        return false;
    }
    // The callers keep p below end, so end - p cannot wrap. With end 5 and p 3, a 3-byte needle is
    // refused here, before memcmp could read past the range.
    if (n.length > end - p) return false;
    return memcmp(h + p, n.blk_adr, n.length) == 0;
}

bool single_byte(const linear *e) { return e->count == 1 && e->copies[0].length == 1; }

// The first needle, in needle order, that matches at p.
inline bool first_at(const linear *e, const uint8_t *h, uint64_t end, uint64_t p,
                     ml_scanner_match *match) {
    for (uint64_t i = 0; i < e->count; ++i) {
        if (matches_at(e, h, end, p, i)) {
            match->offset = p;
            match->needle = i;
            return true;
        }
    }
    return false;
}

}  // namespace

void *linear_create(const block *needles, uint64_t count) {
    if (count == 0) {
        ML_FAIL("ml_scanner_linear_create: No needles specified.");
        return nullptr;
    }
    if (needles == nullptr) {
        ML_FAIL("ml_scanner_linear_create: NULL needles specified.");
        return nullptr;
    }
    auto *e = static_cast<linear *>(mb_allocate(sizeof(linear)));
    zeros_build(&e->z, needles, count);
    e->count = count;
    e->copies = static_cast<block *>(mb_allocate(count * sizeof(block)));
    for (uint64_t i = 0; i < count; ++i) {
        e->copies[i].length = needles[i].length;
        // A null address marks a zero-length needle, which owns no buffer; linear_destroy tests
        // for it before freeing.
        e->copies[i].blk_adr = nullptr;
        if (needles[i].length != 0) {
            e->copies[i].blk_adr = mb_allocate(needles[i].length);
            memcpy(e->copies[i].blk_adr, needles[i].blk_adr, needles[i].length);
        }
    }
    return e;
}

void linear_destroy(void *engine) {
    auto *e = static_cast<linear *>(engine);
    for (uint64_t i = 0; i < e->count; ++i) {
        if (e->copies[i].blk_adr != nullptr) mb_free(e->copies[i].blk_adr);
    }
    mb_free(e->copies);
    zeros_free(&e->z);
    mb_free(e);
}

bool linear_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                 ml_scanner_match *match) {
    const auto *e = static_cast<const linear *>(engine);
    if (single_byte(e) && vector_level() != ML_SCANNER_VECTOR_NONE) {
        const void *hit = memchr(h + start, *static_cast<const uint8_t *>(e->copies[0].blk_adr),
                                 end - start);
        // An empty range gives memchr a length of 0, which yields null and so no match.
        if (hit == nullptr) return false;
        match->offset = static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - h);
        match->needle = 0;
        return true;
    }
    for (uint64_t p = start; p < end; ++p) {
        if (first_at(e, h, end, p, match)) return true;
    }
    return false;
}

bool linear_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                      ml_scanner_match *match) {
    const auto *e = static_cast<const linear *>(engine);
    if (end == 0) return false;
    // The start is clamped to the last offset, then raised by one because the condition tests p
    // before lowering it. This lets p reach 0 without wrapping. With end 4 and start 9, p begins
    // as 4 and the first offset tried is 3.
    for (uint64_t p = (start < end ? start : end - 1) + 1; p-- > 0;) {
        if (first_at(e, h, end, p, match)) return true;
    }
    return false;
}

void linear_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                     array *out) {
    const auto *e = static_cast<const linear *>(engine);
    // Stepping one byte at a time keeps overlapping hits, and the results come out ordered by
    // offset, then needle index.
    for (uint64_t p = start; p < end; ++p) {
        for (uint64_t i = 0; i < e->count; ++i) {
            if (e->copies[i].length == 0) continue;  // listed at start already
            if (matches_at(e, h, end, p, i)) {
                ml_scanner_match m{p, i};
                array_append(out, &m);
            }
        }
    }
}

}  // namespace ml_scan
