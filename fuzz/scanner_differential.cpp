// Fuzz harness: every scanner engine, at every vector level, against a
// brute-force search of the same needles and haystack. Input: one byte of
// needle count, then per needle a length byte (mod 24) and its bytes, then
// two bytes choosing the range; the rest is the haystack. Any difference
// aborts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/containers/array.h"
#include "common/containers/ml_scanner.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

namespace {

// Builds needles, a haystack and a search range from the input, then puts the same questions to
// the scanners and to a plain position-by-position search. The scanners get blocks that point into
// the needle strings, so those strings must stay unchanged until the last scanner is destroyed.
// Each scanner is asked over the chosen range and again up to the haystack's end. Two results that
// found nothing compare equal whatever offset and needle they carry.
struct Found {
    bool found;
    uint64_t offset, needle;
    bool operator==(const Found &o) const {
        return found == o.found && (!found || (offset == o.offset && needle == o.needle));
    }
};

// Holds a reference, so the needles must outlive it. Empty needles are kept apart: at() refuses
// them, zero() gives the lowest index of one or -1, and each search decides where they count.
struct Oracle {
    const std::vector<std::string> &n;
    const uint8_t *h;
    // Testing p < end first keeps the unsigned end - p from wrapping.
    bool at(uint64_t p, uint64_t i, uint64_t end) const {
        return !n[i].empty() && p < end && n[i].size() <= end - p &&
               memcmp(h + p, n[i].data(), n[i].size()) == 0;
    }
    int64_t zero() const {
        for (size_t i = 0; i < n.size(); ++i) {
            if (n[i].empty()) return static_cast<int64_t>(i);
        }
        return -1;
    }
    // The lowest offset wins, then the lowest needle index: for "ab" and "a" in "xab" searched
    // from 0, the result is offset 1, needle 0. An empty range finds nothing, even with an empty
    // needle.
    Found one(uint64_t end, uint64_t start) const {
        if (end == start) return {false, 0, 0};
        if (zero() >= 0) return {true, start, static_cast<uint64_t>(zero())};
        for (uint64_t p = start; p < end; ++p) {
            for (uint64_t i = 0; i < n.size(); ++i) {
                if (at(p, i, end)) return {true, p, i};
            }
        }
        return {false, 0, 0};
    }
    // Searches backwards, so start 2 tries 2, 1 and 0. A match may run past start if it ends by
    // end. Unlike in one(), an empty needle is found even in an empty range.
    Found next(uint64_t end, uint64_t start) const {
        if (zero() >= 0) return {true, start, static_cast<uint64_t>(zero())};
        for (uint64_t p = start + 1; p-- > 0;) {
            for (uint64_t i = 0; i < n.size(); ++i) {
                if (at(p, i, end)) return {true, p, i};
            }
        }
        return {false, 0, 0};
    }
    // Overlapping matches are all listed, but an empty needle counts once, at start. Sorting
    // matters there: if needle 0 matches at start and needle 1 is empty, the unsorted list begins
    // (start, 1), (start, 0) and the sorted one (start, 0), (start, 1).
    std::vector<std::pair<uint64_t, uint64_t>> all(uint64_t end, uint64_t start,
                                                   bool sorted) const {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        if (end == start) return out;
        for (uint64_t i = 0; i < n.size(); ++i) {
            if (n[i].empty()) out.push_back({start, i});
        }
        for (uint64_t p = start; p < end; ++p) {
            for (uint64_t i = 0; i < n.size(); ++i) {
                if (at(p, i, end)) out.push_back({p, i});
            }
        }
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }
};

void require(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t pos = 0;
    uint64_t count = 1 + data[pos++] % 70;
    std::vector<std::string> needles;
    for (uint64_t i = 0; i < count && pos < size; ++i) {
        size_t len = data[pos++] % 24;
        len = std::min(len, size - pos);
        needles.emplace_back(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
    }
    if (needles.empty() || size - pos < 2) return 0;
    uint8_t a = data[pos++], b = data[pos++];
    const uint8_t *h = data + pos;
    const uint64_t hsize = size - pos;
    // Both picks stay inside the haystack. With 10 bytes, a = 13 and b = 20, start is 13 % 11 = 2
    // and end is 2 + 20 % 9 = 4.
    const uint64_t start = hsize == 0 ? 0 : a % (hsize + 1);
    const uint64_t end = start + (hsize - start == 0 ? 0 : b % (hsize - start + 1));
    const uint64_t full_end = hsize;

    std::vector<block> blocks;
    for (auto &n : needles) blocks.push_back(block{n.empty() ? nullptr : n.data(), n.size()});
    Oracle oracle{needles, h};
    uint64_t longest = 0;
    for (auto &n : needles) longest = std::max<uint64_t>(longest, n.size());

    const uint32_t best = ml_scanner_vector_supported();
    for (uint32_t level = 0; level <= best; ++level) {
        ml_scanner_vector_force(level);
        for (uint32_t type = ML_SCANNER_AUTO; type <= ML_SCANNER_KEYSEARCH; ++type) {
            if (needles.size() > ML_SCANNER_TRIE_MAX_NEEDLES &&
                (type == ML_SCANNER_AHOCORASICK || type == ML_SCANNER_KEYSEARCH)) {
                continue;
            }
            ml_scanner *s = ml_scanner_create(type, blocks.data(), blocks.size());
            require(s != nullptr);
            for (uint64_t e : {end, full_end}) {
                ml_scanner_match m{};
                bool f = ml_scanner_find_one(s, h, e, start, &m);
                require(Found{f, m.offset, m.needle} == oracle.one(e, start));
                f = ml_scanner_find_here(s, h, e, start, &m);
                // This call is held to a window as long as the longest needle: with start 5,
                // longest 4 and e 20, a match must end by 9. If all needles are empty, so is the
                // window, and nothing may be found.
                require(Found{f, m.offset, m.needle} ==
                        oracle.one(std::min(e, start + longest), start));
                f = ml_scanner_find_next(s, h, e, start, &m);
                require(Found{f, m.offset, m.needle} == oracle.next(e, start));
                array *all = ml_scanner_find_all(s, h, e, start);
                std::vector<std::pair<uint64_t, uint64_t>> got;
                for (uint64_t i = 0; i < array_get_length(all); ++i) {
                    auto *r = static_cast<ml_scanner_match *>(array_get(all, i));
                    got.push_back({r->offset, r->needle});
                }
                array_destroy(all);
                // The expected order follows the type the scanner reports, not the one the loop
                // asked for.
                require(got == oracle.all(e, start, ml_scanner_get_type(s) == ML_SCANNER_HORSPOOL));
            }
            scanner_destroy(s);
        }
    }
    ml_scanner_vector_force(best);
    return 0;
}
