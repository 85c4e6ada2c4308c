// Scanners: the engine choice, the documented examples on every engine, and
// every engine at every vector level against a brute-force model on random
// needle sets and haystacks.
#include "common/containers/ml_scanner.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/containers/array.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Tests the scanner interface by comparing each engine's answers with fixed examples, with memmem
// and with Model, a plain restatement of the search rules. blocks_of turns strings into the needle
// views a scanner is created from, and compare runs the searches of one scanner against Model over
// several ranges. The forced vector level is shared by the whole process, so the fixture restores
// it after each test. Reported messages are captured; most tests end by expecting none, while the
// misuse test compares their exact text and order.
class Scanners : public test_capture::BankTest {
protected:
    void TearDown() override {
        // Forcing clamps to what the processor supports, so asking for AVX2 restores the best
        // available level and a test that lowered it does not affect the next one.
        ml_scanner_vector_force(ML_SCANNER_VECTOR_AVX2);
        test_capture::BankTest::TearDown();
    }
};

// The blocks point into the strings, so the needle vector must outlive them and must not be
// changed while they are in use. An empty string becomes a null address with length 0.
std::vector<block> blocks_of(const std::vector<std::string> &needles) {
    std::vector<block> b;
    for (const auto &n : needles) {
        b.push_back(block{n.empty() ? nullptr : const_cast<char *>(n.data()), n.size()});
    }
    return b;
}

const uint32_t kTypes[] = {ML_SCANNER_LINEAR, ML_SCANNER_HORSPOOL, ML_SCANNER_AHOCORASICK,
                           ML_SCANNER_KEYSEARCH};

std::vector<uint32_t> levels() {
    std::vector<uint32_t> l;
    // The levels are consecutive integers, so this lists each one up to the processor's best. A
    // machine without AVX2 tests fewer levels and does not fail.
    for (uint32_t v = ML_SCANNER_VECTOR_NONE; v <= ml_scanner_vector_supported(); ++v) {
        l.push_back(v);
    }
    return l;
}

using Match = std::pair<uint64_t, uint64_t>;

// The contract, by brute force.
struct Model {
    std::vector<std::string> needles;
    // Held by reference, so the haystack must outlive the model.
    const std::string &h;

    bool at(uint64_t p, uint64_t i, uint64_t end) const {
        const std::string &n = needles[i];
        // The test p < end comes before end - p, which would wrap otherwise. Empty needles are
        // refused here because the callers treat them separately.
        return !n.empty() && p < end && n.size() <= end - p && h.compare(p, n.size(), n) == 0;
    }
    int64_t first_zero() const {
        for (size_t i = 0; i < needles.size(); ++i) {
            if (needles[i].empty()) return static_cast<int64_t>(i);
        }
        // The result is signed so that -1 can mean that no needle is empty.
        return -1;
    }
    // An empty range finds nothing, even with a zero-length needle. Otherwise the first
    // zero-length needle wins at start, whatever else would match there: for x, yy, an empty
    // needle and z over "abc" from 1, the answer is offset 1, needle 2. Without one, the lowest
    // offset wins, then the lowest index.
    bool one(uint64_t end, uint64_t start, Match *m) const {
        if (end == start) return false;
        if (first_zero() >= 0) {
            *m = {start, first_zero()};
            return true;
        }
        for (uint64_t p = start; p < end; ++p) {
            for (uint64_t i = 0; i < needles.size(); ++i) {
                if (at(p, i, end)) {
                    *m = {p, i};
                    return true;
                }
            }
        }
        return false;
    }
    // Searches from start down to offset 0. Unlike one(), it has no empty-range test, so a
    // zero-length needle matches at start even when start equals end. Starting at end is harmless
    // for the other needles, because at() refuses p >= end.
    bool next(uint64_t end, uint64_t start, Match *m) const {
        if (first_zero() >= 0) {
            *m = {start, first_zero()};
            return true;
        }
        for (uint64_t p = start + 1; p-- > 0;) {
            for (uint64_t i = 0; i < needles.size(); ++i) {
                if (at(p, i, end)) {
                    *m = {p, i};
                    return true;
                }
            }
        }
        return false;
    }
    // Zero-length needles first when zeros_first, else fully sorted.
    std::vector<Match> all(uint64_t end, uint64_t start, bool zeros_first) const {
        std::vector<Match> out;
        if (end == start) return out;
        for (uint64_t i = 0; i < needles.size(); ++i) {
            if (needles[i].empty()) out.push_back({start, i});
        }
        for (uint64_t p = start; p < end; ++p) {
            for (uint64_t i = 0; i < needles.size(); ++i) {
                if (at(p, i, end)) out.push_back({p, i});
            }
        }
        // The order differs when a zero-length needle follows one that matches at start. For the
        // needles "a" and "" over "a", zeros first gives {0, 1}, {0, 0}, while sorting gives {0,
        // 0}, {0, 1}.
        if (!zeros_first) std::sort(out.begin(), out.end());
        return out;
    }
};

// Takes over the array and destroys it after copying the matches out, so a find_all result can be
// passed straight in.
std::vector<Match> to_vector(array *a) {
    std::vector<Match> out;
    for (uint64_t i = 0; i < array_get_length(a); ++i) {
        auto *m = static_cast<ml_scanner_match *>(array_get(a, i));
        out.push_back({m->offset, m->needle});
    }
    array_destroy(a);
    return out;
}

// Every search of scanner s against the model, over a few ranges.
void compare(ml_scanner *s, const Model &model, std::mt19937 &rng, const std::string &what) {
    const std::string &h = model.h;
    const uint64_t size = h.size();
    uint64_t longest = 0;
    for (const auto &n : model.needles) longest = std::max<uint64_t>(longest, n.size());
    for (int round = 0; round < 6; ++round) {
        // Round 0 covers the whole haystack, round 1 a random start up to the full end, and the
        // rest random ranges. Taking the remainder by size + 1 lets start equal size, which
        // exercises the empty range and also avoids a division by zero for an empty haystack.
        uint64_t start = round == 0 ? 0 : rng() % (size + 1);
        uint64_t end = round < 2 ? size : start + rng() % (size - start + 1);
        char trace[160];
        snprintf(trace, sizeof trace, "%s start %lu end %lu", what.c_str(),
                 static_cast<unsigned long>(start), static_cast<unsigned long>(end));
        SCOPED_TRACE(trace);
        ml_scanner_match got{};
        Match want{};
        bool found = ml_scanner_find_one(s, h.data(), end, start, &got);
        // A failed ASSERT leaves compare but not the test that called it, so the caller has to
        // check for a fatal failure itself.
        ASSERT_EQ(found, model.one(end, start, &want));
        if (found) {
            ASSERT_EQ(Match(got.offset, got.needle), want);
        }

        // find_here should equal a forward search whose end is cut to the longest needle's length
        // past start. If every needle is empty, the window is empty too and the expected answer is
        // no match.
        uint64_t here_end = std::min(end, start + longest);
        found = ml_scanner_find_here(s, h.data(), end, start, &got);
        ASSERT_EQ(found, model.one(here_end, start, &want));
        if (found) {
            ASSERT_EQ(Match(got.offset, got.needle), want);
        }

        // The backward start is drawn from start to end inclusive, so the position just past the
        // last byte is covered. find_next is not given the lower bound, and the expected match may
        // therefore lie before start.
        uint64_t back_start = start + rng() % (end - start + 1);
        found = ml_scanner_find_next(s, h.data(), end, back_start, &got);
        ASSERT_EQ(found, model.next(end, back_start, &want)) << "back from " << back_start;
        if (found) {
            ASSERT_EQ(Match(got.offset, got.needle), want) << "back from " << back_start;
        }

        // Horspool is expected to return its matches fully sorted, while the other engines list
        // zero-length needles ahead of the rest.
        bool zeros_first = ml_scanner_get_type(s) != ML_SCANNER_HORSPOOL;
        ASSERT_EQ(to_vector(ml_scanner_find_all(s, h.data(), end, start)),
                  model.all(end, start, zeros_first));
    }
}

TEST_F(Scanners, ChoiceFollowsTheCostModelInSinglePrecision) {
    struct Case {
        std::vector<uint64_t> lengths;
        uint32_t type;
    };
    const Case cases[] = {
        {{3}, ML_SCANNER_HORSPOOL},
        {{1}, ML_SCANNER_LINEAR},
        {{0}, ML_SCANNER_LINEAR},
        {{2, 2}, ML_SCANNER_KEYSEARCH},
        {{4, 1}, ML_SCANNER_AHOCORASICK},
        {{3, 3, 3, 3}, ML_SCANNER_KEYSEARCH},
        {{2, uint64_t{1} << 30}, ML_SCANNER_HORSPOOL},  // 1 GiB: the sum stays 1/2
        {{2, 1000}, ML_SCANNER_KEYSEARCH},
        {{5, 0}, ML_SCANNER_AHOCORASICK},
        {{1, 1}, ML_SCANNER_AHOCORASICK},
        {{4, 6, 8, 9, 4, 5, 6, 7, 8, 9, 4, 8}, ML_SCANNER_KEYSEARCH},
        {std::vector<uint64_t>(65, 4), ML_SCANNER_HORSPOOL},  // beyond the tries' limit
        {std::vector<uint64_t>(65, 1), ML_SCANNER_LINEAR},
        {std::vector<uint64_t>(64, 4), ML_SCANNER_KEYSEARCH},
    };
    // A float keeps 24 significant bits, so 1/2 plus 1/2^30 rounds back to 1/2, while 1/2 plus
    // 1/1000 does not. The two cases that pair a 2-byte needle with a long one therefore expect
    // different engines.
    for (const auto &c : cases) {
        std::vector<block> b;
        for (uint64_t l : c.lengths) b.push_back(block{nullptr, l});  // lengths only
        EXPECT_EQ(ml_scanner_choose_type(b.data(), b.size()), c.type) << c.lengths.size();
    }
    // The record takes the choice.
    std::vector<std::string> n = {"ab", "cd"};
    auto b = blocks_of(n);
    ml_scanner *s = ml_scanner_create_auto(b.data(), b.size());
    EXPECT_EQ(ml_scanner_get_type(s), ML_SCANNER_KEYSEARCH);
    scanner_destroy(s);
    // 65 needles and type 0: a working Horspool scanner, no assertion.
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i) {
        char name[16];
        snprintf(name, sizeof name, "n%d", 100 + i);
        many.push_back(name);
    }
    // The blocks are taken after the last push_back, because a growing vector may move its strings
    // and leave earlier addresses dangling.
    b = blocks_of(many);
    s = ml_scanner_create_auto(b.data(), b.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ml_scanner_get_type(s), ML_SCANNER_HORSPOOL);
    // Needle 64 is "n164" and occurs at offset 3, while needle 0, "n100", occurs at offset 9. The
    // expected answer shows that the offset outranks the needle index.
    std::string h = "xxxn164yyn100";
    ml_scanner_match m{};
    ASSERT_TRUE(ml_scanner_find_one(s, h.data(), h.size(), 0, &m));
    EXPECT_EQ(m.offset, 3u);
    EXPECT_EQ(m.needle, 64u);
    scanner_destroy(s);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Scanners, DocumentedExamplesOnEveryEngineAndLevel) {
    struct One {
        std::vector<std::string> needles;
        std::string h;
        uint64_t start;
        bool found;
        Match want;
    };
    // Each row gives needles, haystack, start, whether a match is expected, and the match as
    // offset and needle index. In the first row "abcd" at offset 1 beats "bc" at 2, although "bc"
    // comes first in the list. In the second both needles fit at 0, so the lower index wins.
    const One ones[] = {
        {{"bc", "abcd"}, "xabcd", 0, true, {1, 1}},
        {{"ab", "abc"}, "abc", 0, true, {0, 0}},
        {{"ab", "abcdefghijk"}, "xxab", 0, true, {2, 0}},
        {{"abcdefghijk", "ab"}, "xxab", 0, true, {2, 1}},
        {{"x", "yy", "", "z"}, "abc", 1, true, {1, 2}},
        {{"he", "she", "his", "hers"}, "ushers", 0, true, {1, 1}},
        {{"abcd", "xyz"}, "qqqqqqqqqqqq", 0, false, {0, 0}},
    };
    for (uint32_t level : levels()) {
        // The level is forced before the scanner is created, so an engine sees the same level
        // during creation and during the search.
        ml_scanner_vector_force(level);
        for (uint32_t type : kTypes) {
            for (const auto &c : ones) {
                auto b = blocks_of(c.needles);
                ml_scanner *s = ml_scanner_create(type, b.data(), b.size());
                ml_scanner_match m{};
                bool found = ml_scanner_find_one(s, c.h.data(), c.h.size(), c.start, &m);
                EXPECT_EQ(found, c.found) << type << " " << c.h;
                if (found && c.found) {
                    EXPECT_EQ(Match(m.offset, m.needle), c.want) << type << " " << c.h;
                }
                scanner_destroy(s);
            }
            // Backwards over "abab".
            std::vector<std::string> ab = {"ab"};
            auto b = blocks_of(ab);
            ml_scanner *s = ml_scanner_create(type, b.data(), b.size());
            ml_scanner_match m{};
            // From offset 3 the byte is b, so the search steps down to the "ab" at 2. From offset
            // 1 it steps down to 0.
            ASSERT_TRUE(ml_scanner_find_next(s, "abab", 4, 3, &m));
            EXPECT_EQ(m.offset, 2u);
            ASSERT_TRUE(ml_scanner_find_next(s, "abab", 4, 1, &m));
            EXPECT_EQ(m.offset, 0u);
            EXPECT_FALSE(ml_scanner_find_one(s, "abab", 2, 2, &m));  // end = start
            scanner_destroy(s);
            // All of "aa" over "aaaa".
            std::vector<std::string> aa = {"aa"};
            b = blocks_of(aa);
            s = ml_scanner_create(type, b.data(), b.size());
            EXPECT_EQ(to_vector(ml_scanner_find_all(s, "aaaa", 4, 0)),
                      (std::vector<Match>{{0, 0}, {1, 0}, {2, 0}}));
            scanner_destroy(s);
            // find_here: the window is the longest needle's length.
            std::vector<std::string> here = {"abc", "b"};
            b = blocks_of(here);
            s = ml_scanner_create(type, b.data(), b.size());
            ASSERT_TRUE(ml_scanner_find_here(s, "abc", 3, 0, &m));
            EXPECT_EQ(Match(m.offset, m.needle), Match(0, 0));
            // "abc" fails at 0, but "b" lies at offset 1, inside the 3-byte window. In the next
            // haystack, "xxxb", it lies at offset 3, just outside.
            ASSERT_TRUE(ml_scanner_find_here(s, "xbc", 3, 0, &m));
            EXPECT_EQ(Match(m.offset, m.needle), Match(1, 1));
            EXPECT_FALSE(ml_scanner_find_here(s, "xxxb", 4, 0, &m));
            scanner_destroy(s);
            // All of "ushers" and of "ab"/"abc" over "abc".
            std::vector<std::string> she = {"he", "she", "his", "hers"};
            b = blocks_of(she);
            s = ml_scanner_create(type, b.data(), b.size());
            // "she" starts at 1, and both "he" and "hers" start at 2, where they are listed by
            // needle index.
            EXPECT_EQ(to_vector(ml_scanner_find_all(s, "ushers", 6, 0)),
                      (std::vector<Match>{{1, 1}, {2, 0}, {2, 3}}));
            scanner_destroy(s);
            std::vector<std::string> abc = {"ab", "abc"};
            b = blocks_of(abc);
            s = ml_scanner_create(type, b.data(), b.size());
            EXPECT_EQ(to_vector(ml_scanner_find_all(s, "abc", 3, 0)),
                      (std::vector<Match>{{0, 0}, {0, 1}}));
            scanner_destroy(s);
        }
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Scanners, KeysearchBackwardStartsAtTheLastWholeWindow) {
    std::vector<std::string> n = {"abcd", "xyz"};
    auto b = blocks_of(n);
    ml_scanner *s = ml_scanner_create(ML_SCANNER_KEYSEARCH, b.data(), b.size());
    ml_scanner_match m{};
    // start beyond end - w: the window ending at the end is tried first.
    ASSERT_TRUE(ml_scanner_find_next(s, "..xyz", 5, 5, &m));
    EXPECT_EQ(Match(m.offset, m.needle), Match(2, 1));
    // With the end at 4, "xyz" at offset 2 would need 5 bytes, so a match that crosses the end
    // must not be reported.
    EXPECT_FALSE(ml_scanner_find_next(s, "..xyz", 4, 4, &m));
    scanner_destroy(s);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Scanners, EveryEngineAndLevelEqualsTheModelOnRandomNeedles) {
    // The fixed seed replays the same trials on each run, so the trial number in a failure trace
    // is enough to find the case again.
    std::mt19937 rng(17);
    for (int trial = 0; trial < 220; ++trial) {
        // A small alphabet makes overlaps and repeats common.
        const int alphabet = trial % 3 == 0 ? 2 : (trial % 3 == 1 ? 4 : 256);
        // Values start at 0, so needles and haystacks contain zero bytes, and code that took them
        // for string ends would fail here.
        auto byte = [&] { return static_cast<char>(rng() % alphabet); };
        std::string h(rng() % (trial % 5 == 0 ? 300 : 80), '\0');
        for (auto &c : h) c = byte();
        // Every eleventh trial uses 64 needles, the largest count tested with the two engines that
        // refuse 65.
        uint64_t count = trial % 11 == 0 ? 64 : 1 + rng() % 8;
        std::vector<std::string> needles;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t len = rng() % 10 == 0 ? 0 : 1 + rng() % 6;
            if (rng() % 15 == 0) len = h.size() + 1 + rng() % 4;  // longer than the haystack
            std::string n(len, '\0');
            // The length tests keep h.size() - len + 1 from wrapping or becoming zero. About half
            // of the needles that fit are cut from the haystack, since random ones alone would
            // seldom match in the 256-value alphabet.
            if (!h.empty() && len != 0 && len <= h.size() && rng() % 2 == 0) {
                n = h.substr(rng() % (h.size() - len + 1), len);  // one that occurs
            } else {
                for (auto &c : n) c = byte();
            }
            needles.push_back(n);
        }
        Model model{needles, h};
        auto b = blocks_of(needles);
        for (uint32_t level : levels()) {
            ml_scanner_vector_force(level);
            for (uint32_t type : {ML_SCANNER_AUTO, ML_SCANNER_LINEAR, ML_SCANNER_HORSPOOL,
                                  ML_SCANNER_AHOCORASICK, ML_SCANNER_KEYSEARCH}) {
                ml_scanner *s = ml_scanner_create(type, b.data(), b.size());
                ASSERT_NE(s, nullptr);
                char what[80];
                snprintf(what, sizeof what, "trial %d type %u level %u", trial, type, level);
                compare(s, model, rng, what);
                scanner_destroy(s);
                // Stops at the first mismatch, after the scanner has been released. Without it the
                // remaining combinations would go on running and bury the first failure.
                if (HasFatalFailure()) return;
            }
        }
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Scanners, OneNeedleAgreesWithMemmemOnLongHaystacks) {
    std::mt19937 rng(5);
    std::string h(1 << 16, '\0');
    for (auto &c : h) c = static_cast<char>('a' + rng() % 3);
    for (uint64_t len : {1, 2, 4, 9, 16, 33}) {
        // The needle is cut from the haystack, so it occurs at least once. Searches that begin
        // past its last occurrence test the no-match answer as well.
        std::string n = h.substr(rng() % (h.size() - len), len);
        std::vector<std::string> one = {n};
        auto b = blocks_of(one);
        for (uint32_t level : levels()) {
            ml_scanner_vector_force(level);
            for (uint32_t type : kTypes) {
                ml_scanner *s = ml_scanner_create(type, b.data(), b.size());
                // Steps of 1 to 4000 bytes vary the starting offset, and from stays below the
                // size, so the searched range is not empty.
                for (uint64_t from = 0; from < h.size(); from += 1 + rng() % 4000) {
                    const void *hit = memmem(h.data() + from, h.size() - from, n.data(), len);
                    ml_scanner_match m{};
                    bool found = ml_scanner_find_one(s, h.data(), h.size(), from, &m);
                    ASSERT_EQ(found, hit != nullptr);
                    if (found) {
                        ASSERT_EQ(m.offset, static_cast<uint64_t>(
                                                static_cast<const char *>(hit) - h.data()))
                            << "type " << type << " level " << level << " len " << len;
                    }
                }
                uint64_t count = 0;
                // The search resumes one byte after the start of each hit, not after its end, so
                // overlapping occurrences are counted as find_all is expected to count them.
                for (auto it = h.begin(); (it = std::search(it, h.end(), n.begin(), n.end())) !=
                                          h.end();
                     ++it) {
                    ++count;
                }
                array *all = ml_scanner_find_all(s, h.data(), h.size(), 0);
                EXPECT_EQ(array_get_length(all), count);
                array_destroy(all);
                scanner_destroy(s);
            }
        }
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Scanners, MisuseIsReported) {
    // 65 needles are one more than the two engines tried first accept. Later calls reuse the same
    // blocks with a smaller count.
    std::vector<std::string> many(65, "abc");
    auto b = blocks_of(many);
    EXPECT_EQ(ml_scanner_create(ML_SCANNER_AHOCORASICK, b.data(), b.size()), nullptr);
    EXPECT_EQ(ml_scanner_create(ML_SCANNER_KEYSEARCH, b.data(), b.size()), nullptr);
    EXPECT_EQ(ml_scanner_create(ML_SCANNER_LINEAR, b.data(), 0), nullptr);
    EXPECT_EQ(ml_scanner_create(5, b.data(), 1), nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Maximum support needle count exceed.",
                              "Maximum support needle count exceed.",
                              "ml_scanner_create: No needles specified.",
                              "Unknown scanner type for creation.",
                          }));
    // Clearing the reports lets the second comparison below list just the messages raised from
    // here on.
    test_capture::reports().clear();

    ml_scanner *s = ml_scanner_create(ML_SCANNER_HORSPOOL, b.data(), 1);
    ml_scanner_match m{};
    // The end lies before the start, which is reported as misuse, unlike an empty range. The
    // single-match searches return false and find_all returns null.
    EXPECT_FALSE(ml_scanner_find_one(s, "abc", 1, 2, &m));
    EXPECT_FALSE(ml_scanner_find_here(s, "abc", 1, 2, &m));
    EXPECT_FALSE(ml_scanner_find_next(s, "abc", 1, 2, &m));
    EXPECT_EQ(ml_scanner_find_all(s, "abc", 1, 2), nullptr);
    // The type alone is altered and the magic numbers stay intact, so the expected messages
    // concern the scanner type.
    s->type = 9;
    EXPECT_FALSE(ml_scanner_find_one(s, "abc", 3, 0, &m));
    EXPECT_EQ(ml_scanner_find_all(s, "abc", 3, 0), nullptr);
    // The destroy is expected to refuse the unknown type and leave the scanner allocated. The
    // lines below depend on that, as they repair the type and use the scanner again.
    scanner_destroy(s);
    s->type = ML_SCANNER_HORSPOOL;
    s->magic2 = 0;
    ml_scanner_check(s, ML_CHECK_QUICK);
    s->magic2 = ML_SCANNER_MAGIC2;
    ml_scanner_check(nullptr, ML_CHECK_QUICK);
    // The comparison covers exact text and order, one entry for each call above. The entries for
    // find_next and find_all carry the find_one name, so rewording a message means changing this
    // list too.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "ml_scanner_find_one: not enough bytes to search.",
                              "ml_scanner_find_here: not enough bytes to search.",
                              "ml_scanner_find_one: not enough bytes to search.",
                              "ml_scanner_find_one: not enough bytes to search.",
                              "ml_scanner_find_one: Unknown scanner type.",
                              "ml_scanner_find_all: Unknown scanner type.",
                              "ml_scanner.scanner_destroy: Unknown scanner type.",
                              "ml_scanner_check: Scanner MAG2.",
                              "ml_scanner_check: Scanner is NULL.",
                          }));
    scanner_destroy(s);
}

}  // namespace
