// The scanner record: creation with the engine choice, the searches that
// every engine shares (zero-length needles, the range checks, the order of
// the all-matches list) and dispatch to the engine of the record's type.
#include "common/containers/ml_scanner.h"

#include <algorithm>

#include "common/containers/array.h"
#include "common/containers/ml_scanner_engines.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace ml_scan {

// Collects the indices of the zero-length needles in ascending order, counting first so that the
// array is sized exactly. Lengths 3, 0, 5, 0 give count 2 and indices 1 and 3. Without such
// needles nothing is allocated and index stays NULL.
void zeros_build(zeros *z, const block *needles, uint64_t count) {
    z->count = 0;
    z->index = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        if (needles[i].length == 0) ++z->count;
    }
    if (z->count == 0) return;
    z->index = static_cast<uint64_t *>(mb_allocate(z->count * sizeof(uint64_t)));
    uint64_t k = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (needles[i].length == 0) z->index[k++] = i;
    }
}

void zeros_free(zeros *z) {
    if (z->index != nullptr) mb_free(z->index);
    // Resetting both fields makes a second call do nothing.
    z->index = nullptr;
    z->count = 0;
}

// Each set bit stands for the needle of that index, and all of them match at offset p. The lowest
// bit is taken first, so needles come out ascending. Marks 20 (binary 10100) appends needle 2,
// becomes 16, appends needle 4 and becomes 0.
void append_marks(array *out, uint64_t p, uint64_t marks) {
    // The guard is also needed for __builtin_ctzll, whose result is undefined for 0.
    while (marks != 0) {
        ml_scanner_match m{p, static_cast<uint64_t>(__builtin_ctzll(marks))};
        array_append(out, &m);
        marks &= marks - 1;
    }
}

}  // namespace ml_scan

namespace {

using namespace ml_scan;

// Reads the engine pointer directly as a zeros record, so every engine's own record has to begin
// with one. Placing another field ahead of it breaks all the shared searches.
const zeros *zeros_of(const ml_scanner *s) { return static_cast<const zeros *>(s->engine); }

bool check(const ml_scanner *s) {
    if (s == nullptr) {
        ML_FAIL("ml_scanner_check: Scanner is NULL.");
        return false;
    }
    if (s->magic1 != ML_SCANNER_MAGIC1) {
        ML_FAIL("ml_scanner_check: Scanner MAG1.");
        return false;
    }
    if (s->magic2 != ML_SCANNER_MAGIC2) {
        ML_FAIL("ml_scanner_check: Scanner MAG2.");
        return false;
    }
    return true;
}

// A zero-length needle matches at once, at the start.
bool zero_match(const ml_scanner *s, uint64_t start, ml_scanner_match *match) {
    const zeros *z = zeros_of(s);
    if (z->count == 0) return false;
    match->offset = start;
    // Indices ascend, so the first entry is the lowest-numbered zero-length needle. On false,
    // match is left untouched.
    match->needle = z->index[0];
    return true;
}

// Forward search shared by find_one and find_here; `who` names the caller in
// the assertion texts.
bool find_forward(const ml_scanner *s, const void *haystack, uint64_t end, uint64_t start,
                  ml_scanner_match *match, const char *who) {
    if (!check(s)) return false;
    if (end < start) {
        ML_FAIL("%s: not enough bytes to search.", who);
        return false;
    }
    // An empty range matches nothing here, not even a zero-length needle, because this test
    // precedes zero_match.
    if (end == start) return false;
    // A zero-length needle wins over any longer needle that also matches at start, whatever their
    // indices, and the engine is not consulted.
    if (zero_match(s, start, match)) return true;
    const auto *h = static_cast<const uint8_t *>(haystack);
    switch (s->type) {
    case ML_SCANNER_LINEAR: return linear_find(s->engine, h, end, start, match);
    case ML_SCANNER_HORSPOOL: return horspool_find(s->engine, h, end, start, match);
    case ML_SCANNER_AHOCORASICK: return ahocorasick_find(s->engine, h, end, start, match);
    case ML_SCANNER_KEYSEARCH: return keysearch_find(s->engine, h, end, start, match);
    default: ML_FAIL("%s: Unknown scanner type.", who); return false;
    }
}

// Tests for ascending offset and, within one offset, ascending needle. Lists of zero or one entry
// pass, since the loop starts at the second.
bool in_order(const array *a) {
    uint64_t n = array_get_length(a);
    const auto *m = static_cast<const ml_scanner_match *>(array_get_data(a));
    for (uint64_t i = 1; i < n; ++i) {
        if (m[i].offset < m[i - 1].offset ||
            (m[i].offset == m[i - 1].offset && m[i].needle < m[i - 1].needle)) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t ml_scanner_choose_type(const block *needles, uint64_t count) {
    // Must come before needles[0] is read.
    if (count == 0) return ML_SCANNER_LINEAR;
    // The cost model in single precision, as a 1 GiB needle beside a short
    // one must leave the sum equal to the short one's share.
    float sum = 0.0f;
    uint64_t shortest = needles[0].length;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t length = needles[i].length;
        // A needle's share is one over its length, and a zero-length needle weighs as much as a
        // one-byte one, which also avoids dividing by zero.
        sum += length == 0 ? 1.0f : 1.0f / static_cast<float>(length);
        shortest = std::min(shortest, length);
    }
    const float n = static_cast<float>(count);
    // A single needle of two or more bytes has a sum of at most 0.5 and gets Horspool; length 0 or
    // 1 gives exactly 1 and stays linear.
    if (count == 1) return sum < 1.0f ? ML_SCANNER_HORSPOOL : ML_SCANNER_LINEAR;
    uint32_t candidate = ML_SCANNER_LINEAR;
    float cost = n;
    if (sum < n) {
        candidate = ML_SCANNER_HORSPOOL;
        cost = sum;
    }
    // The trie engines refuse more than 64 needles: keep the candidate.
    if (count > ML_SCANNER_TRIE_MAX_NEEDLES) return candidate;
    // Lengths 1, 1, 1 cost 3 and choose Aho-Corasick because of the one-byte needles; lengths 2,
    // 2, 2 cost 1.5 and choose key search.
    if (cost > 1.0f) return shortest >= 2 ? ML_SCANNER_KEYSEARCH : ML_SCANNER_AHOCORASICK;
    // Lengths 4 and 4 cost 0.5, and 0.25 is below that, so key search wins. For 4 bytes beside 1
    // GiB the sum rounds to 0.25, the comparison fails and Horspool stays. The first condition
    // keeps zero out of the divisor.
    if (shortest >= 1 && 1.0f / static_cast<float>(shortest) < cost) return ML_SCANNER_KEYSEARCH;
    return candidate;
}

ml_scanner *ml_scanner_create(uint32_t type, const block *needles, uint64_t count) {
    if (count == 0) {
        ML_FAIL("ml_scanner_create: No needles specified.");
        return nullptr;
    }
    if (type > ML_SCANNER_KEYSEARCH) {
        ML_FAIL("Unknown scanner type for creation.");
        return nullptr;
    }
    if (needles == nullptr) {
        if (type == ML_SCANNER_LINEAR) {
            ML_FAIL("ml_scanner_linear_create: NULL needles specified.");
        } else {
            ML_FAIL("ml_scanner_create: NULL needles specified.");
        }
        return nullptr;
    }
    // Resolved before the record is built, so the stored type names a concrete engine and the
    // later switches need no automatic case.
    if (type == ML_SCANNER_AUTO) type = ml_scanner_choose_type(needles, count);
    void *engine = nullptr;
    switch (type) {
    case ML_SCANNER_LINEAR: engine = linear_create(needles, count); break;
    case ML_SCANNER_HORSPOOL: engine = horspool_create(needles, count); break;
    case ML_SCANNER_AHOCORASICK: engine = ahocorasick_create(needles, count); break;
    default: engine = keysearch_create(needles, count); break;
    }
    // An engine that declines the needles ends the creation here, before the scanner record is
    // allocated.
    if (engine == nullptr) return nullptr;
    auto *s = static_cast<ml_scanner *>(mb_allocate(sizeof(ml_scanner)));
    s->magic1 = ML_SCANNER_MAGIC1;
    s->type = type;
    s->longest = 0;
    // Kept for ml_scanner_find_here, which limits its window to this length.
    for (uint64_t i = 0; i < count; ++i) s->longest = std::max(s->longest, needles[i].length);
    // Stores the caller's pointer without copying the array, and scanner_destroy itself frees only
    // the engine and the record.
    s->needles = needles;
    s->count = count;
    s->engine = engine;
    s->magic2 = ML_SCANNER_MAGIC2;
    return s;
}

ml_scanner *ml_scanner_create_auto(const block *needles, uint64_t count) {
    return ml_scanner_create(ML_SCANNER_AUTO, needles, count);
}

void scanner_destroy(ml_scanner *s) {
    if (!check(s)) return;
    switch (s->type) {
    case ML_SCANNER_LINEAR: linear_destroy(s->engine); break;
    case ML_SCANNER_HORSPOOL: horspool_destroy(s->engine); break;
    case ML_SCANNER_AHOCORASICK: ahocorasick_destroy(s->engine); break;
    case ML_SCANNER_KEYSEARCH: keysearch_destroy(s->engine); break;
    // Without a known type the engine cannot be released, so the record is left as it is, neither
    // marked dead nor freed.
    default: ML_FAIL("ml_scanner.scanner_destroy: Unknown scanner type."); return;
    }
    s->engine = nullptr;
    // Both marks are replaced before the memory is returned, so check rejects a stale pointer
    // while the bytes remain untouched.
    s->magic1 = ML_SCANNER_DEAD1;
    s->magic2 = ML_SCANNER_DEAD2;
    mb_free(s);
}

void ml_scanner_check(const ml_scanner *s, uint32_t strength) { check(s); }

uint32_t ml_scanner_get_type(const ml_scanner *s) { return check(s) ? s->type : 0; }

bool ml_scanner_find_one(const ml_scanner *s, const void *haystack, uint64_t end, uint64_t start,
                         ml_scanner_match *match) {
    return find_forward(s, haystack, end, start, match, "ml_scanner_find_one");
}

bool ml_scanner_find_here(const ml_scanner *s, const void *haystack, uint64_t end,
                          uint64_t start, ml_scanner_match *match) {
    if (!check(s)) return false;
    // Cuts the window to the longest needle: start 100, end 1000 and longest 8 search only up to
    // 108. Testing end >= start first keeps the subtraction from wrapping and leaves a reversed
    // range for find_forward to report.
    if (end >= start && end - start > s->longest) end = start + s->longest;
    return find_forward(s, haystack, end, start, match, "ml_scanner_find_here");
}

// Dispatches to the engines' find_back functions, unlike the two searches above. Its assertion
// texts carry the name ml_scanner_find_one.
bool ml_scanner_find_next(const ml_scanner *s, const void *haystack, uint64_t end,
                          uint64_t start, ml_scanner_match *match) {
    if (!check(s)) return false;
    if (end < start) {
        ML_FAIL("ml_scanner_find_one: not enough bytes to search.");
        return false;
    }
    // There is no earlier test for an empty range, so with end equal to start a zero-length needle
    // still matches here, whereas ml_scanner_find_one returns false.
    if (zero_match(s, start, match)) return true;
    const auto *h = static_cast<const uint8_t *>(haystack);
    switch (s->type) {
    case ML_SCANNER_LINEAR: return linear_find_back(s->engine, h, end, start, match);
    case ML_SCANNER_HORSPOOL: return horspool_find_back(s->engine, h, end, start, match);
    case ML_SCANNER_AHOCORASICK: return ahocorasick_find_back(s->engine, h, end, start, match);
    case ML_SCANNER_KEYSEARCH: return keysearch_find_back(s->engine, h, end, start, match);
    default: ML_FAIL("ml_scanner_find_one: Unknown scanner type."); return false;
    }
}

// Returns a new array that the caller has to destroy. NULL means a reported failure; a search
// without matches gives an empty array.
array *ml_scanner_find_all(const ml_scanner *s, const void *haystack, uint64_t end,
                           uint64_t start) {
    if (!check(s)) return nullptr;
    if (end < start) {
        ML_FAIL("ml_scanner_find_one: not enough bytes to search.");
        return nullptr;
    }
    // Done before the array is created, so this failure has nothing to release. It also lets the
    // default case below stand for key search alone.
    if (s->type < ML_SCANNER_LINEAR || s->type > ML_SCANNER_KEYSEARCH) {
        ML_FAIL("ml_scanner_find_all: Unknown scanner type.");
        return nullptr;
    }
    array *out = array_create(sizeof(ml_scanner_match));
    if (end == start) return out;
    const zeros *z = zeros_of(s);
    // Zero-length needles are listed once each, at start only, not at every offset. Being appended
    // first in index order, they open the list.
    for (uint64_t k = 0; k < z->count; ++k) {
        ml_scanner_match m{start, z->index[k]};
        array_append(out, &m);
    }
    const auto *h = static_cast<const uint8_t *>(haystack);
    switch (s->type) {
    case ML_SCANNER_LINEAR: linear_find_all(s->engine, h, end, start, out); break;
    case ML_SCANNER_HORSPOOL:
        horspool_find_all(s->engine, h, end, start, out);
        // Needle after needle: put the list in (offset, needle) order.
        if (!in_order(out)) {
            auto *m = static_cast<ml_scanner_match *>(array_get_data(out));
            // Needle 0 at offset 7 followed by needle 1 at offset 3 becomes (3, 1), (7, 0).
            // Entries equal in both fields are identical, so std::sort not being stable makes no
            // difference.
            std::sort(m, m + array_get_length(out),
                      [](const ml_scanner_match &a, const ml_scanner_match &b) {
                          return a.offset != b.offset ? a.offset < b.offset : a.needle < b.needle;
                      });
        }
        break;
    // The lists of the other engines are returned as appended, so those engines have to produce
    // the (offset, needle) order themselves.
    case ML_SCANNER_AHOCORASICK: ahocorasick_find_all(s->engine, h, end, start, out); break;
    default: keysearch_find_all(s->engine, h, end, start, out); break;
    }
    return out;
}
