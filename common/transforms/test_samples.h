// Test inputs shared by the compression tests: zeros, text, random bytes
// and a mix of the three, in any length.
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

namespace test_samples {

using Bytes = std::vector<uint8_t>;

inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// One draw is made per byte, so for the same seed a shorter result is a prefix of a longer one.
inline Bytes random_bytes(size_t n, uint32_t seed = 1) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(g());
    return b;
}

inline Bytes text(size_t n) {
    static const std::string words =
        "the quick brown fox jumps over the lazy dog; backup pieces travel in blocklets, "
        "each compressed behind its header. ";
    Bytes b(n);
    std::mt19937 g(7);
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        // About once in 97 bytes the position jumps to a random place in the words, which breaks
        // up the otherwise regular repetition.
        if (g() % 97 == 0) at = g() % words.size();
        b[i] = static_cast<uint8_t>(words[at++ % words.size()]);
    }
    return b;
}

// Runs of text, zeros, random bytes and repeated short patterns.
inline Bytes mixed(size_t n, uint32_t seed = 3) {
    std::mt19937 g(seed);
    Bytes b;
    b.reserve(n);
    Bytes t = text(4096);
    while (b.size() < n) {
        size_t len = 1 + g() % 3000;
        switch (g() % 4) {
            case 0:
                // Each byte is taken up to 6 places ahead of its position, so the run has the
                // letters of the text but few of its longer matches.
                for (size_t i = 0; i < len; ++i) b.push_back(t[(i + g() % 7) % t.size()]);
                break;
            case 1:
                b.insert(b.end(), len, static_cast<uint8_t>(g()));
                break;
            case 2:
                for (size_t i = 0; i < len; ++i) b.push_back(static_cast<uint8_t>(g()));
                break;
            default: {
                uint8_t pat[5];
                for (auto &p : pat) p = static_cast<uint8_t>(g());
                for (size_t i = 0; i < len; ++i) b.push_back(pat[i % 5]);
            }
        }
    }
    // The last run may overshoot by up to 2999 bytes, so the surplus is cut off here.
    b.resize(n);
    return b;
}

}  // namespace test_samples
