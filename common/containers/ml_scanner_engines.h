// Internal interface between the scanner record and its engines, and the
// vector pre-filter they share. Not for use outside the scanner modules.
//
// Every engine state begins with the zero-length needle list, which the
// scanner record answers itself. The engines' searches see only non-empty
// needles and are called with end > start (forward) or end >= start
// (backward).
#pragma once

#include <stdint.h>

#include "common/containers/ml_scanner.h"

namespace ml_scan {

constexpr uint64_t NONE = ~uint64_t{0};

struct zeros {
    uint64_t count;   // zero-length needles
    uint64_t *index;  // their indexes, ascending
};

void zeros_build(zeros *z, const block *needles, uint64_t count);
void zeros_free(zeros *z);

// Byte-pair pre-filter: offset p is a candidate when, for some pair j,
// haystack[p] == first[j] and haystack[p + gap] == second[j]. A necessary
// condition for a match at p, so the engines verify each candidate.
constexpr uint32_t PAIR_MAX = 16;
struct pair_filter {
    uint32_t count;  // 0: no filter (too many distinct pairs)
    uint64_t gap;
    uint8_t first[PAIR_MAX];
    uint8_t second[PAIR_MAX];
};

// Adds a pair unless present; false (and count set to 0) when full.
bool pair_filter_add(pair_filter *f, uint8_t first, uint8_t second);
// The smallest candidate in [from, limit), limit when none. Reads
// haystack[p] and haystack[p + gap] for p < limit only. Must not be called
// at level 0.
uint64_t pair_filter_find(const pair_filter *f, const uint8_t *haystack, uint64_t from,
                          uint64_t limit, uint32_t level);
uint32_t vector_level();

// Linear engine.
void *linear_create(const block *needles, uint64_t count);
void linear_destroy(void *engine);
bool linear_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                 ml_scanner_match *match);
bool linear_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                      ml_scanner_match *match);
void linear_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                     array *out);

// Horspool engine.
void *horspool_create(const block *needles, uint64_t count);
void horspool_destroy(void *engine);
bool horspool_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                   ml_scanner_match *match);
bool horspool_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                        ml_scanner_match *match);
void horspool_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                       array *out);

// Trie engine (Aho-Corasick style trie without failure links).
struct trie {
    uint64_t needle_count;
    uint64_t state_count;
    uint64_t **transitions;  // per state 256 entries, NONE = no transition
    uint64_t **outputs;      // per state: count, then needle indexes
    uint64_t *masks;         // per state: bit i set when needle i ends here
    uint64_t shortest;       // shortest non-empty needle length (0 if none)
    pair_filter filter;      // candidates for a walk (gap shortest - 1)
};
bool trie_build(trie *t, const block *needles, uint64_t count);
void trie_free(trie *t);
// Bit mask of the needles that match at offset p and end at or before end.
uint64_t trie_walk(const trie *t, const uint8_t *h, uint64_t end, uint64_t p);
// Appends (p, i) for every bit i of marks, ascending.
void append_marks(array *out, uint64_t p, uint64_t marks);

void *ahocorasick_create(const block *needles, uint64_t count);
void ahocorasick_destroy(void *engine);
bool ahocorasick_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                      ml_scanner_match *match);
bool ahocorasick_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                           ml_scanner_match *match);
void ahocorasick_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                          array *out);

void *keysearch_create(const block *needles, uint64_t count);
void keysearch_destroy(void *engine);
bool keysearch_find(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                    ml_scanner_match *match);
bool keysearch_find_back(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                         ml_scanner_match *match);
void keysearch_find_all(const void *engine, const uint8_t *h, uint64_t end, uint64_t start,
                        array *out);

}  // namespace ml_scan
