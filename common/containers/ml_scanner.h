// Byte-pattern scanners: search a byte range for any of a set of needles and
// report where one occurs and which.
//
// Four engines lie behind one record: a comparison at every offset (linear),
// Boyer-Moore-Horspool per needle, a trie of all needles tried at every
// offset, and a window of the shortest needle length moved with skip tables
// and checked against the trie (keysearch). Type 0 chooses an engine from the
// needles' lengths. Every engine gives the same answers:
//   - offsets count from the haystack address; a search covers [start, end)
//     and a needle matches only when it lies wholly before end;
//   - a single-match search reports the leftmost match (the rightmost one
//     searching backwards), and at one offset the lowest needle index;
//   - a zero-length needle matches at the start offset, and a search that
//     meets one reports it there before looking at any byte; a forward
//     search with end = start finds nothing;
//   - the all-matches search lists every occurrence of every needle,
//     overlapping ones included, by offset then needle index; the linear,
//     trie and keysearch engines list zero-length needles' matches first.
// Engines copy the needle bytes they need at creation; the record keeps the
// caller's needle array pointer but nothing reads through it afterwards. A
// finished scanner is only read by searches and may be shared by threads.
//
// The forward searches may run a vector pre-filter (SSE2 or AVX2) chosen at
// one dispatch point; every level gives exactly the same results as the
// plain engines (level 0).
#pragma once

#include <stdint.h>

#include "common/runtime/block.h"

struct array;

constexpr uint32_t ML_SCANNER_MAGIC1 = 0xDDA63DE9;
constexpr uint32_t ML_SCANNER_MAGIC2 = 0xEF100E38;
constexpr uint32_t ML_SCANNER_DEAD1 = 0x2259C216;
constexpr uint32_t ML_SCANNER_DEAD2 = 0x10EFF1C7;

enum : uint32_t {
    ML_SCANNER_AUTO = 0,
    ML_SCANNER_LINEAR = 1,
    ML_SCANNER_HORSPOOL = 2,
    ML_SCANNER_AHOCORASICK = 3,
    ML_SCANNER_KEYSEARCH = 4,
};

// The trie engines refuse more needles than this.
constexpr uint64_t ML_SCANNER_TRIE_MAX_NEEDLES = 64;

struct ml_scanner {
    uint32_t magic1;
    uint32_t type;
    uint64_t longest;
    const block *needles;  // the caller's array, as given; never read after creation
    uint64_t count;
    void *engine;
    uint32_t magic2;
};

struct ml_scanner_match {
    uint64_t offset;
    uint64_t needle;
};

// NULL after a reported misuse (no needles, unknown type, too many needles
// for a trie engine).
ml_scanner *ml_scanner_create(uint32_t type, const block *needles, uint64_t count);
ml_scanner *ml_scanner_create_auto(const block *needles, uint64_t count);
void scanner_destroy(ml_scanner *scanner);
void ml_scanner_check(const ml_scanner *scanner, uint32_t strength);
uint32_t ml_scanner_get_type(const ml_scanner *scanner);

// The engine type 0 chooses for these needles (only their lengths are read).
// More than 64 needles never give a trie engine.
uint32_t ml_scanner_choose_type(const block *needles, uint64_t count);

bool ml_scanner_find_one(const ml_scanner *scanner, const void *haystack, uint64_t end,
                         uint64_t start, ml_scanner_match *match);
// find_one with end lowered to start + the longest needle length.
bool ml_scanner_find_here(const ml_scanner *scanner, const void *haystack, uint64_t end,
                          uint64_t start, ml_scanner_match *match);
// Backwards: the rightmost match starting at or before start.
bool ml_scanner_find_next(const ml_scanner *scanner, const void *haystack, uint64_t end,
                          uint64_t start, ml_scanner_match *match);
// A new array of ml_scanner_match records (the caller destroys it).
array *ml_scanner_find_all(const ml_scanner *scanner, const void *haystack, uint64_t end,
                           uint64_t start);

// Vector pre-filter levels. The level in force starts as the best the
// processor supports; forcing (tests, benchmarks) is clamped to that.
enum : uint32_t {
    ML_SCANNER_VECTOR_NONE = 0,
    ML_SCANNER_VECTOR_SSE2 = 1,
    ML_SCANNER_VECTOR_AVX2 = 2,
};
uint32_t ml_scanner_vector_supported();
uint32_t ml_scanner_vector_level();
// Returns the level now in force.
uint32_t ml_scanner_vector_force(uint32_t level);
