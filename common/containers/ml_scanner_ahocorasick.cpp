// Trie scanner engine: all needles (at most 64) in one trie, walked from the
// root at every offset; the trie is shared with the keysearch engine.
//
// States are allocated for the total needle length (1 + the sum of the
// lengths); each has 256 transitions (NONE for none), an output list (count,
// then the indexes of the needles ending there) and the same list as a bit
// mask. Zero-length needles end at the root. A walk's marks are a 64-bit
// mask on the caller's stack; the lowest marked index is reported.
//
// With a vector level in force, the forward searches ask the pair
// pre-filter for offsets whose first byte, and byte shortest - 1 further on,
// can begin a needle, and walk only there.
#include <string.h>

#include "common/containers/array.h"
#include "common/containers/ml_scanner_engines.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace ml_scan {

bool trie_build(trie *t, const block *needles, uint64_t count) {
    if (count > ML_SCANNER_TRIE_MAX_NEEDLES) {
        ML_FAIL("Maximum support needle count exceed.");
        return false;
    }
    uint64_t states = 1;
    t->shortest = 0;
    for (uint64_t i = 0; i < count; ++i) {
        states += needles[i].length;
        if (needles[i].length != 0 && (t->shortest == 0 || needles[i].length < t->shortest)) {
            t->shortest = needles[i].length;
        }
    }
    t->needle_count = count;
    t->state_count = states;
    t->transitions = static_cast<uint64_t **>(mb_allocate(states * sizeof(uint64_t *)));
    t->outputs = static_cast<uint64_t **>(mb_allocate(states * sizeof(uint64_t *)));
    t->masks = static_cast<uint64_t *>(mb_allocate(states * sizeof(uint64_t)));
    auto *table = static_cast<uint64_t *>(mb_allocate(states * 256 * sizeof(uint64_t)));
    auto *lists = static_cast<uint64_t *>(mb_allocate(states * (count + 1) * sizeof(uint64_t)));
    memset(table, 0xFF, states * 256 * sizeof(uint64_t));
    memset(lists, 0, states * (count + 1) * sizeof(uint64_t));
    for (uint64_t s = 0; s < states; ++s) {
        t->transitions[s] = table + s * 256;
        t->outputs[s] = lists + s * (count + 1);
        t->masks[s] = 0;
    }
    uint64_t made = 1;
    for (uint64_t i = 0; i < count; ++i) {
        const auto *bytes = static_cast<const uint8_t *>(needles[i].blk_adr);
        uint64_t s = 0;
        for (uint64_t k = 0; k < needles[i].length; ++k) {
            uint64_t &next = t->transitions[s][bytes[k]];
            if (next == NONE) next = made++;
            s = next;
        }
        uint64_t *list = t->outputs[s];
        list[1 + list[0]] = i;
        ++list[0];
        t->masks[s] |= uint64_t{1} << i;
    }
    // Pre-filter: the first byte and the byte shortest - 1 further on; if
    // that makes too many pairs, the first byte alone.
    t->filter.count = 0;
    if (t->shortest != 0) {
        for (uint64_t gap : {t->shortest - 1, uint64_t{0}}) {
            t->filter.count = 0;
            t->filter.gap = gap;
            bool fits = true;
            for (uint64_t i = 0; i < count && fits; ++i) {
                if (needles[i].length == 0) continue;
                const auto *bytes = static_cast<const uint8_t *>(needles[i].blk_adr);
                fits = pair_filter_add(&t->filter, bytes[0], bytes[gap]);
            }
            if (fits) break;
        }
    }
    return true;
}

void trie_free(trie *t) {
    if (t->transitions == nullptr) return;
    mb_free(t->transitions[0]);
    mb_free(t->outputs[0]);
    mb_free(t->transitions);
    mb_free(t->outputs);
    mb_free(t->masks);
    t->transitions = nullptr;
}

uint64_t trie_walk(const trie *t, const uint8_t *h, uint64_t end, uint64_t p) {
    uint64_t marks = 0;
    uint64_t s = t->transitions[0][h[p]];
    uint64_t q = p;
    while (s != NONE) {
        marks |= t->masks[s];
        if (++q >= end) break;
        s = t->transitions[s][h[q]];
    }
    return marks;
}

namespace {

struct ahocorasick {
    zeros z;
    trie t;
};

// Leftmost offset in [start, end) whose walk marks a needle.
bool first_match(const trie *t, const uint8_t *h, uint64_t end, uint64_t start,
                 uint64_t *offset, uint64_t *marks) {
    const uint32_t level = vector_level();
    if (t->shortest == 0 || end - start < t->shortest) return false;
    if (level != ML_SCANNER_VECTOR_NONE && t->filter.count != 0) {
        const uint64_t limit = end - t->shortest + 1;
        for (uint64_t p = start;; ++p) {
            p = pair_filter_find(&t->filter, h, p, limit, level);
            if (p == limit) return false;
            uint64_t m = trie_walk(t, h, end, p);
            if (m != 0) {
                *offset = p;
                *marks = m;
                return true;
            }
        }
    }
    for (uint64_t p = start; p < end; ++p) {
        uint64_t m = trie_walk(t, h, end, p);
        if (m != 0) {
            *offset = p;
            *marks = m;
            return true;
        }
    }
    return false;
}

}  // namespace

void *ahocorasick_create(const block *needles, uint64_t count) {
    auto *e = static_cast<ahocorasick *>(mb_allocate(sizeof(ahocorasick)));
    e->t.transitions = nullptr;
    if (!trie_build(&e->t, needles, count)) {
        mb_free(e);
        return nullptr;
    }
    zeros_build(&e->z, needles, count);
    return e;
}

void ahocorasick_destroy(void *engine) {
    auto *e = static_cast<ahocorasick *>(engine);
    trie_free(&e->t);
    zeros_free(&e->z);
    mb_free(e);
}

bool ahocorasick_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                      ml_scanner_match *match) {
    const auto *e = static_cast<const ahocorasick *>(engine);
    uint64_t offset = 0, marks = 0;
    if (!first_match(&e->t, h, end, start, &offset, &marks)) return false;
    match->offset = offset;
    match->needle = static_cast<uint64_t>(__builtin_ctzll(marks));
    return true;
}

bool ahocorasick_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                           ml_scanner_match *match) {
    const auto *e = static_cast<const ahocorasick *>(engine);
    if (end == 0) return false;
    for (uint64_t p = (start < end ? start : end - 1) + 1; p-- > 0;) {
        uint64_t marks = trie_walk(&e->t, h, end, p);
        if (marks != 0) {
            match->offset = p;
            match->needle = static_cast<uint64_t>(__builtin_ctzll(marks));
            return true;
        }
    }
    return false;
}

void ahocorasick_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                          array *out) {
    const auto *e = static_cast<const ahocorasick *>(engine);
    uint64_t offset = 0, marks = 0;
    for (uint64_t from = start; from < end && first_match(&e->t, h, end, from, &offset, &marks);
         from = offset + 1) {
        append_marks(out, offset, marks);
    }
}

}  // namespace ml_scan
