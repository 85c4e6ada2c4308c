// Boyer-Moore-Horspool scanner engine: each needle searched on its own with a
// forward and a backward skip table of 256 entries.
//
// With a vector level in force the forward search of a needle of two bytes
// or more asks the pair pre-filter (its first and last byte) for candidates
// and compares each; a one-byte needle is found with memchr. Both give the
// offsets the skip loop gives.
#include <string.h>

#include <algorithm>

#include "common/containers/array.h"
#include "common/containers/ml_scanner_engines.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace ml_scan {
namespace {

struct needle {
    uint8_t *bytes;
    uint64_t length;
    uint64_t forward[256];
    uint64_t backward[256];
    pair_filter filter;
};

struct horspool {
    zeros z;
    uint64_t count;
    needle *needles;
    uint64_t shortest;
    uint64_t longest;
};

void build_tables(needle *n) {
    const uint64_t L = n->length;
    for (auto &entry : n->forward) entry = L == 0 ? 1 : L;
    for (auto &entry : n->backward) entry = L;
    if (L == 0) return;
    for (uint64_t k = 0; k + 1 < L; ++k) {
        uint64_t &entry = n->forward[n->bytes[k]];
        entry = std::min(entry, L - 1 - k);
    }
    uint64_t &last = n->forward[n->bytes[L - 1]];
    last = std::min<uint64_t>(last, 1);
    for (uint64_t k = L; k-- > 0;) {
        uint64_t &entry = n->backward[n->bytes[k]];
        entry = std::min<uint64_t>(entry, std::max<uint64_t>(k, 1));
    }
    n->filter.count = 0;
    n->filter.gap = L - 1;
    pair_filter_add(&n->filter, n->bytes[0], n->bytes[L - 1]);
}

// Leftmost occurrence of n lying wholly in [from, to), NONE when none.
uint64_t search_forward(const needle *n, const uint8_t *h, uint64_t from, uint64_t to,
                        uint32_t level) {
    const uint64_t L = n->length;
    if (L == 0) {
        ML_FAIL("Zero length needles exist in the main search loop.");
        return NONE;
    }
    if (to <= from || to - from < L) return NONE;
    const uint64_t limit = to - L + 1;  // candidate starts lie in [from, limit)
    if (level != ML_SCANNER_VECTOR_NONE) {
        if (L == 1) {
            const void *hit = memchr(h + from, n->bytes[0], to - from);
            return hit == nullptr ? NONE : static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - h);
        }
        uint64_t p = from;
        for (;;) {
            p = pair_filter_find(&n->filter, h, p, limit, level);
            if (p == limit) return NONE;
            if (memcmp(h + p + 1, n->bytes + 1, L - 2) == 0) return p;
            ++p;
        }
    }
    const uint8_t tail = n->bytes[L - 1];
    for (uint64_t p = from; p < limit;) {
        if (p + L > to) {
            ML_FAIL("Search length exceeds haystack length.");
            return NONE;
        }
        const uint8_t last = h[p + L - 1];
        if (last == tail) {
            uint64_t k = L - 1;
            while (k > 0 && h[p + k - 1] == n->bytes[k - 1]) --k;
            if (k == 0) return p;
        }
        p += n->forward[last];
    }
    return NONE;
}

// Rightmost occurrence of n starting in [low, high] and lying wholly before
// end, NONE when none.
uint64_t search_backward(const needle *n, const uint8_t *h, uint64_t end, uint64_t low,
                         uint64_t high) {
    const uint64_t L = n->length;
    if (L == 0) {
        ML_FAIL("Zero length needles exist in the main search loop.");
        return NONE;
    }
    if (end < L) return NONE;
    uint64_t c = std::min(high, end - L);  // later starts do not fit
    if (c < low) return NONE;
    for (;;) {
        if (h[c] == n->bytes[0] && memcmp(h + c + 1, n->bytes + 1, L - 1) == 0) return c;
        uint64_t step = n->backward[h[c]];
        if (c < low + step) return NONE;
        c -= step;
    }
}

// Reports the best match of a search, if there was one.
inline bool found(uint64_t best, uint64_t which, ml_scanner_match *match) {
    if (which == NONE) return false;
    match->offset = best;
    match->needle = which;
    return true;
}

}  // namespace

void *horspool_create(const block *needles, uint64_t count) {
    auto *e = static_cast<horspool *>(mb_allocate(sizeof(horspool)));
    zeros_build(&e->z, needles, count);
    e->count = count;
    e->needles = static_cast<needle *>(mb_allocate(count * sizeof(needle)));
    e->shortest = needles[0].length;
    e->longest = 0;
    for (uint64_t i = 0; i < count; ++i) {
        needle *n = &e->needles[i];
        n->length = needles[i].length;
        n->bytes = nullptr;
        n->filter.count = 0;
        if (n->length != 0) {
            n->bytes = static_cast<uint8_t *>(mb_allocate(n->length));
            memcpy(n->bytes, needles[i].blk_adr, n->length);
        }
        build_tables(n);
        e->shortest = std::min(e->shortest, n->length);
        e->longest = std::max(e->longest, n->length);
    }
    return e;
}

void horspool_destroy(void *engine) {
    auto *e = static_cast<horspool *>(engine);
    for (uint64_t i = 0; i < e->count; ++i) {
        if (e->needles[i].bytes != nullptr) mb_free(e->needles[i].bytes);
    }
    mb_free(e->needles);
    zeros_free(&e->z);
    mb_free(e);
}

bool horspool_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                   ml_scanner_match *match) {
    const auto *e = static_cast<const horspool *>(engine);
    const uint32_t level = vector_level();
    uint64_t best = end;
    uint64_t which = NONE;
    for (uint64_t i = 0; i < e->count; ++i) {
        const needle *n = &e->needles[i];
        if (n->length == 0 || n->length > end - start) continue;
        // A later needle must start strictly before the best so far.
        uint64_t to = best > end - n->length ? end : best + n->length;
        if (which != NONE) to = std::min(to, best - 1 + n->length);
        uint64_t p = search_forward(n, h, start, to, level);
        if (p != NONE && p < best) {
            best = p;
            which = i;
        }
    }
    return found(best, which, match);
}

bool horspool_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                        ml_scanner_match *match) {
    const auto *e = static_cast<const horspool *>(engine);
    uint64_t best = NONE;
    uint64_t which = NONE;
    for (uint64_t i = 0; i < e->count; ++i) {
        const needle *n = &e->needles[i];
        if (n->length == 0) continue;
        // Only a start strictly later than the best so far replaces it.
        uint64_t low = best == NONE ? 0 : best + 1;
        if (low > start) break;
        uint64_t p = search_backward(n, h, end, low, start);
        if (p != NONE) {
            best = p;
            which = i;
        }
    }
    return found(best, which, match);
}

void horspool_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                       array *out) {
    const auto *e = static_cast<const horspool *>(engine);
    const uint32_t level = vector_level();
    for (uint64_t i = 0; i < e->count; ++i) {
        const needle *n = &e->needles[i];
        if (n->length == 0 || n->length > end - start) continue;
        for (uint64_t from = start;;) {
            uint64_t p = search_forward(n, h, from, end, level);
            if (p == NONE) break;
            ml_scanner_match m{p, i};
            array_append(out, &m);
            from = p + 1;
        }
    }
}

}  // namespace ml_scan
