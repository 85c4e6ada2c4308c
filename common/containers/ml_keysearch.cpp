// Keysearch scanner engine: a window of the shortest non-empty needle length
// moved over the haystack with Horspool skip tables built from the first b
// bytes of every needle (b the shortest length, zero-length needles
// included), and the trie walked where the window's first byte can start a
// needle.
//
// With a vector level in force the forward search asks the trie's pair
// pre-filter for candidate windows instead of skipping; it walks the trie at
// exactly the offsets that can hold a match, so the result is the same.
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "common/containers/array.h"
#include "common/containers/ml_scanner_engines.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace ml_scan {
namespace {

struct keysearch {
    zeros z;
    uint64_t window;      // shortest non-empty needle length
    uint64_t table_size;  // 256
    uint64_t forward[256];
    uint64_t backward[256];
    trie t;
};

// The forward window search: the skip loop, or candidates from the pre-filter.
bool window_search(const keysearch *e, const uint8_t *h, uint64_t end, uint64_t start,
                   uint64_t *offset, uint64_t *marks) {
    const uint64_t w = e->window;
    if (w == 0) {
        ML_FAIL("The minimum trie needle length must not be zero.");
        return false;
    }
    if (reinterpret_cast<uintptr_t>(h) + end < reinterpret_cast<uintptr_t>(h)) {
        ML_FAIL("Invalid haystack length.");
        return false;
    }
    if (end <= start || end - start < w) return false;
    const uint64_t limit = end - w + 1;  // window starts lie in [start, limit)
    const uint64_t *root = e->t.transitions[0];
    const uint32_t level = vector_level();
    if (level != ML_SCANNER_VECTOR_NONE && e->t.filter.count != 0) {
        for (uint64_t p = start;; ++p) {
            p = pair_filter_find(&e->t.filter, h, p, limit, level);
            if (p == limit) return false;
            uint64_t m = trie_walk(&e->t, h, end, p);
            if (m != 0) {
                *offset = p;
                *marks = m;
                return true;
            }
        }
    }
    for (uint64_t p = start; p < limit;) {
        if (root[h[p]] != NONE) {
            uint64_t m = trie_walk(&e->t, h, end, p);
            if (m != 0) {
                *offset = p;
                *marks = m;
                return true;
            }
        }
        p += e->forward[h[p + w - 1]];
    }
    return false;
}

}  // namespace

void *keysearch_create(const block *needles, uint64_t count) {
    auto *e = static_cast<keysearch *>(mb_allocate(sizeof(keysearch)));
    e->t.transitions = nullptr;
    if (!trie_build(&e->t, needles, count)) {
        mb_free(e);
        return nullptr;
    }
    zeros_build(&e->z, needles, count);
    e->window = e->t.shortest;
    e->table_size = 256;
    uint64_t b = needles[0].length;
    for (uint64_t i = 0; i < count; ++i) b = std::min(b, needles[i].length);
    for (uint64_t c = 0; c < 256; ++c) {
        e->forward[c] = b == 0 ? 1 : b;
        e->backward[c] = b == 0 ? 1 : b;
    }
    for (uint64_t i = 0; i < count && b != 0; ++i) {
        const auto *bytes = static_cast<const uint8_t *>(needles[i].blk_adr);
        for (uint64_t k = 0; k + 1 < b; ++k) {
            e->forward[bytes[k]] = std::min(e->forward[bytes[k]], b - 1 - k);
        }
        e->forward[bytes[b - 1]] = std::min<uint64_t>(e->forward[bytes[b - 1]], 1);
        for (uint64_t k = b; k-- > 0;) {
            e->backward[bytes[k]] = std::min(e->backward[bytes[k]], std::max<uint64_t>(k, 1));
        }
    }
    return e;
}

void keysearch_destroy(void *engine) {
    auto *e = static_cast<keysearch *>(engine);
    trie_free(&e->t);
    zeros_free(&e->z);
    mb_free(e);
}

bool keysearch_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                    ml_scanner_match *match) {
    const auto *e = static_cast<const keysearch *>(engine);
    uint64_t offset = 0, marks = 0;
    if (!window_search(e, h, end, start, &offset, &marks)) return false;
    match->offset = offset;
    match->needle = static_cast<uint64_t>(__builtin_ctzll(marks));
    return true;
}

bool keysearch_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                         ml_scanner_match *match) {
    const auto *e = static_cast<const keysearch *>(engine);
    const uint64_t w = e->window;
    if (w == 0 || end < w) return false;
    const uint64_t *root = e->t.transitions[0];
    for (uint64_t c = std::min(start, end - w);;) {
        if (root[h[c]] != NONE) {
            uint64_t marks = trie_walk(&e->t, h, end, c);
            if (marks != 0) {
                match->offset = c;
                match->needle = static_cast<uint64_t>(__builtin_ctzll(marks));
                return true;
            }
        }
        uint64_t step = e->backward[h[c]];
        if (c < step) return false;
        c -= step;
    }
}

void keysearch_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                        array *out) {
    const auto *e = static_cast<const keysearch *>(engine);
    if (e->window == 0) return;  // only zero-length needles, listed already
    uint64_t offset = 0, marks = 0;
    for (uint64_t from = start; from < end && window_search(e, h, end, from, &offset, &marks);
         from = offset + 1) {
        append_marks(out, offset, marks);
    }
}

}  // namespace ml_scan
