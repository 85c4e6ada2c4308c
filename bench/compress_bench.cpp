// Compression and block encryption throughput, each against baselines
// measured in the same run.
//
// Corpus: a tar-like stream (512-byte headers, contents padded to 512) of
// the machine's documents and libraries, /usr/share/doc (up to half) then
// /usr/lib, cut at the size asked (default 256 MiB), then taken as 16 KiB pieces each
// behind a 4-byte length prefix, as blocklets are compressed. LZJB, Toofast,
// RLC, FastGZip, GZip and memcpy run over the whole corpus, BZip2 over
// every 16th piece (it would otherwise dominate the run); MB/s are
// of input bytes for compression and of output bytes for decompression.
// AES-128/256-CBC both ways on 256 KiB buffers through the encryption
// context, beside the bare OpenSSL EVP calls on the same buffers.
//
// LZJB compression against the reference compressor (the one its output
// must equal byte for byte), alternating passes in the same run timed in
// this thread's processor time, over blocklet-sized pieces (16 KiB + 4 and
// 64 KiB) of: a tar of /usr/lib/x86_64-linux-gnu cut at the corpus size, a
// generated stream of text, runs, copies and random stretches, and random
// bytes (as already compressed data); every piece's output is compared
// with the reference's. Then, per input, the items of its 16 KiB bodies:
// items per byte, the share of matches, how often a match follows a match
// and follows a literal, the pieces stored, and the time each match costs
// beyond the per-byte rate on random bytes (the literal/match choice, taken
// per item, is what bounds the compressor on compressible data). Then the
// decoder against the reference decoder on the same bodies (those that
// shrank), in each of its versions (the processor feature mask narrowed
// for the portable one), every output compared with the reference's.
//
//   compress_bench [corpus MiB] [lzjb]     (lzjb: that comparison only;
//   run pinned, e.g. taskset -c 5, on a Release build)
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/cf_bzip2.h"
#include "common/transforms/cf_gzip.h"
#include "common/transforms/cf_lzjb.h"
#include "common/transforms/cf_lzjb_reference_test_util.h"
#include "common/transforms/cf_rlc.h"
#include "common/transforms/cf_toofast.h"
#include "common/transforms/compress.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/test_samples.h"
#include "common/transforms/encrypt.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 16384;
constexpr size_t kPrefixed = kPiece + 4;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<uint8_t> build_corpus(size_t want) {
    // Documents up to half the size, then libraries.
    std::vector<uint8_t> tar = bench::mixed_tar(want);
    // 16 KiB pieces, each behind its 4-byte big-endian length.
    std::vector<uint8_t> pieces;
    pieces.reserve(tar.size() / kPiece * kPrefixed);
    for (size_t at = 0; at + kPiece <= tar.size(); at += kPiece) {
        uint8_t prefix[4] = {0, 0, kPiece >> 8, 0};
        pieces.insert(pieces.end(), prefix, prefix + 4);
        pieces.insert(pieces.end(), tar.begin() + at, tar.begin() + at + kPiece);
    }
    return pieces;
}

using CompressFn = std::function<bool(const uint8_t *, uint64_t, uint8_t *, uint64_t, uint64_t *)>;
using DecompressFn = std::function<bool(const uint8_t *, uint64_t, uint8_t *, uint64_t)>;

struct Result {
    double compress_mbps = 0;
    double decompress_mbps = 0;
    double ratio = 0;
};

// Runs over every stride-th piece of the corpus.
Result run_method(const std::vector<uint8_t> &all, size_t stride, const CompressFn &c,
                  const DecompressFn &d) {
    std::vector<uint8_t> corpus;
    for (size_t at = 0; at + kPrefixed <= all.size(); at += stride * kPrefixed)
        corpus.insert(corpus.end(), all.begin() + at, all.begin() + at + kPrefixed);
    const size_t pieces = corpus.size() / kPrefixed;
    size_t room = cf_toofast_bound(kPrefixed) + 64;
    std::vector<uint8_t> bodies(pieces * room);
    std::vector<uint64_t> lengths(pieces, 0);
    // Best of two passes each way, so a passing load on the machine does
    // not decide the figure.
    uint64_t out_total = 0;
    double tc = 1e30;
    for (int pass = 0; pass < 2; ++pass) {
        auto t0 = Clock::now();
        out_total = 0;
        for (size_t i = 0; i < pieces; ++i) {
            uint64_t n = 0;
            lengths[i] = 0;
            if (c(corpus.data() + i * kPrefixed, kPrefixed, bodies.data() + i * room,
                  kPrefixed - 1, &n) && n < kPrefixed)
                lengths[i] = n;
            out_total += lengths[i] ? lengths[i] : kPrefixed;
        }
        tc = std::min(tc, since(t0));
    }
    std::vector<uint8_t> back(kPrefixed);
    bool ok = true;
    double td = 1e30;
    for (int pass = 0; pass < 2; ++pass) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < pieces; ++i) {
            if (lengths[i] == 0)
                memcpy(back.data(), corpus.data() + i * kPrefixed, kPrefixed);  // stored
            else
                ok &= d(bodies.data() + i * room, lengths[i], back.data(), kPrefixed);
            asm volatile("" : : "r"(back.data()) : "memory");
        }
        td = std::min(td, since(t0));
    }
    // The round trip is checked outside the timing.
    for (size_t i = 0; ok && i < pieces; ++i)
        ok = lengths[i] == 0 ||
             (d(bodies.data() + i * room, lengths[i], back.data(), kPrefixed) &&
              memcmp(back.data(), corpus.data() + i * kPrefixed, kPrefixed) == 0);
    if (!ok) {
        fprintf(stderr, "round trip failed\n");
        exit(1);
    }
    double bytes = double(pieces) * kPrefixed;
    return {bytes / tc / 1e6, bytes / td / 1e6, bytes / double(out_total)};
}

double memcpy_mbps(const std::vector<uint8_t> &corpus, size_t pieces) {
    std::vector<uint8_t> out(kPrefixed);
    auto t0 = Clock::now();
    for (int rep = 0; rep < 4; ++rep)
        for (size_t i = 0; i < pieces; ++i) {
            memcpy(out.data(), corpus.data() + i * kPrefixed, kPrefixed);
            asm volatile("" : : "r"(out.data()) : "memory");
        }
    return 4.0 * double(pieces) * kPrefixed / since(t0) / 1e6;
}

double dispatcher_mbps(const std::vector<uint8_t> &corpus, size_t pieces, uint32_t alg) {
    std::vector<uint8_t> out(kPrefixed + 64);
    double best = 1e30;
    for (int pass = 0; pass < 2; ++pass) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < pieces; ++i) {
            uint64_t n = 0;
            ml_error_stack *e = compress_compress_this(alg, 2, corpus.data() + i * kPrefixed,
                                                       kPrefixed, out.data(), out.size(), &n);
            if (e != nullptr) exit(1);
        }
        best = std::min(best, since(t0));
    }
    return double(pieces) * kPrefixed / best / 1e6;
}

// MB/s of encryption_crypt and of bare EVP calls on 256 KiB buffers.
void aes(uint32_t cipher, const char *name) {
    constexpr size_t kBuf = 256 * 1024;
    constexpr int kReps = 4000;  // 1,000 MiB per figure
    std::vector<uint8_t> in(kBuf, 0x5A), out(kBuf);
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7);
    for (uint32_t dir : {ENCRYPTION_ENCRYPT, ENCRYPTION_DECRYPT}) {
        encryption_t *e = encryption_create(cipher, dir, key, 32);
        auto t0 = Clock::now();
        for (int r = 0; r < kReps; ++r) {
            uint64_t n = 0;
            encryption_crypt(e, in.data(), kBuf, out.data(), kBuf, &n);
        }
        double ours = double(kBuf) * kReps / since(t0) / 1e6;
        encryption_destroy(e);

        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        uint8_t iv[16] = {};
        EVP_CipherInit_ex(ctx, cipher == ENCRYPTION_AES128_CBC ? EVP_aes_128_cbc() : EVP_aes_256_cbc(),
                          nullptr, key, iv, dir == ENCRYPTION_ENCRYPT);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        t0 = Clock::now();
        for (int r = 0; r < kReps; ++r) {
            int n = 0;
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(kBuf));
        }
        double evp = double(kBuf) * kReps / since(t0) / 1e6;
        EVP_CIPHER_CTX_free(ctx);
        printf("%-12s %-8s %10.0f %10.0f %8.3f\n", name,
               dir == ENCRYPTION_ENCRYPT ? "encrypt" : "decrypt", ours, evp, ours / evp);
    }
}

// The first want bytes of a tar of the machine's libraries.
std::vector<uint8_t> library_tar(size_t want) {
    std::vector<uint8_t> tar;
    tar.reserve(want);
    std::string cmd = "tar cf - /usr/lib/x86_64-linux-gnu 2>/dev/null | head -c " +
                      std::to_string(want);
    if (FILE *p = popen(cmd.c_str(), "r")) {
        std::vector<uint8_t> chunk(1 << 20);
        size_t got;
        while ((got = fread(chunk.data(), 1, chunk.size(), p)) > 0)
            tar.insert(tar.end(), chunk.begin(), chunk.begin() + got);
        pclose(p);
    }
    if (tar.size() < want / 2) tar = bench::mixed_tar(want);  // no tar or no such folder
    return tar;
}

// A seeded stream of words, runs of one byte, copies from up to 1100 bytes
// back and random stretches.
std::vector<uint8_t> generated_stream(size_t want) {
    std::mt19937 g(5);
    std::vector<std::string> words(2000);
    for (auto &w : words)
        for (size_t i = 2 + g() % 8; i > 0; --i) w.push_back(static_cast<char>('a' + g() % 26));
    std::vector<uint8_t> b;
    b.reserve(want + 256);
    while (b.size() < want) {
        unsigned what = g() % 100;
        if (what < 60) {
            const std::string &w = words[g() % words.size()];
            b.insert(b.end(), w.begin(), w.end());
            b.push_back(' ');
        } else if (what < 75 && b.size() > 0) {
            size_t back = 1 + g() % std::min<size_t>(b.size(), 1100), len = 3 + g() % 60;
            for (size_t i = 0; i < len; ++i) b.push_back(b[b.size() - back]);
        } else if (what < 85) {
            b.insert(b.end(), 1 + g() % 200, static_cast<uint8_t>(g() % 4 == 0 ? g() : 0));
        } else {
            for (size_t i = 1 + g() % 40; i > 0; --i) b.push_back(static_cast<uint8_t>(g()));
        }
    }
    b.resize(want);
    return b;
}

// Seconds of this thread's processor time: the comparison below shares
// the machine, and time spent descheduled would otherwise fall on
// whichever side it happened to.
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The items of LZJB bodies: how many, how many matches, and how often a
// match follows a match and follows a literal. The compressor decides per
// item between literal and match; when that choice is as good as a coin
// weighted by the match share whatever came before, a branch on it
// mispredicts about once per match.
struct ItemCount {
    uint64_t items = 0, matches = 0;
    uint64_t after_match = 0, match_after_match = 0, match_after_literal = 0;
    uint64_t given_up = 0;  // pieces stored (the compressor gave up)
    uint64_t bytes = 0;     // input bytes of the bodies counted

    void add_body(const uint8_t *b, uint64_t length, uint64_t n) {
        bytes += n;
        uint64_t i = 0, o = 0;
        bool last_match = false;
        while (o < n && i < length) {
            const unsigned map = b[i++];
            for (unsigned bit = 0; bit < 8 && o < n && i < length; ++bit) {
                const bool match = (map >> bit) & 1;
                ++items;
                if (match) {
                    ++matches;
                    o += (b[i] >> 2) + 3;
                    i += 2;
                } else {
                    ++o;
                    ++i;
                }
                if (items > 1) {
                    after_match += last_match;
                    (last_match ? match_after_match : match_after_literal) += match;
                }
                last_match = match;
            }
        }
    }
};

struct LzjbFigures {
    double ours = 0, theirs = 0, ratio = 0;  // MB/s, MB/s, input over output
    // Decoding MB/s (of output) of the bodies that shrank: the dispatched
    // version, the portable one and the reference.
    double dec_ours = 0, dec_portable = 0, dec_theirs = 0;
    ItemCount count;
    bool same = true;
};

// MB/s (of thread processor time) of cf_lzjb_compress and of the reference
// over the data's pieces of the given size (room one below, as the
// dispatcher gives it), best of five alternating passes, and the items of
// the bodies; same is false when an output differs.
LzjbFigures lzjb_against_reference(const std::vector<uint8_t> &data, size_t piece) {
    const size_t pieces = data.size() / piece;
    std::vector<uint8_t> ours(pieces * piece), theirs(pieces * piece);
    std::vector<uint64_t> ours_n(pieces), theirs_n(pieces);
    double t_ours = 1e30, t_theirs = 1e30;
    for (int pass = 0; pass < 5; ++pass) {
        double t0 = thread_seconds();
        for (size_t i = 0; i < pieces; ++i) {
            uint64_t n = 0;
            ours_n[i] = cf_lzjb_compress(data.data() + i * piece, piece, ours.data() + i * piece,
                                         piece - 1, &n) ? n : piece;
        }
        t_ours = std::min(t_ours, thread_seconds() - t0);
        t0 = thread_seconds();
        for (size_t i = 0; i < pieces; ++i) {
            uint64_t n = 0;
            theirs_n[i] = cf_lzjb_reference::compress(data.data() + i * piece, piece,
                                                      theirs.data() + i * piece, piece - 1, &n)
                              ? n : piece;
        }
        t_theirs = std::min(t_theirs, thread_seconds() - t0);
    }
    LzjbFigures f;
    uint64_t total = 0;
    for (size_t i = 0; i < pieces; ++i) {
        total += ours_n[i];
        if (ours_n[i] != theirs_n[i] ||
            (ours_n[i] < piece &&
             memcmp(ours.data() + i * piece, theirs.data() + i * piece, ours_n[i]) != 0)) {
            fprintf(stderr, "LZJB output differs from the reference in piece %zu\n", i);
            f.same = false;
            return f;
        }
        if (ours_n[i] < piece) f.count.add_body(ours.data() + i * piece, ours_n[i], piece);
        else ++f.count.given_up;
    }
    const double bytes = double(pieces * piece);
    f.ratio = bytes / double(total);
    f.ours = bytes / t_ours / 1e6;
    f.theirs = bytes / t_theirs / 1e6;

    // Decoding, alternating passes; the outputs are compared once after.
    std::vector<uint8_t> back(pieces * piece), want(pieces * piece);
    uint64_t decoded = 0;
    for (size_t i = 0; i < pieces; ++i) decoded += ours_n[i] < piece ? piece : 0;
    if (decoded == 0) return f;
    auto decode_all = [&](bool reference, uint8_t *to) {
        bool ok = true;
        const double t0 = thread_seconds();
        for (size_t i = 0; i < pieces; ++i) {
            if (ours_n[i] >= piece) continue;
            ok &= reference ? cf_lzjb_reference::decompress(ours.data() + i * piece, ours_n[i],
                                                            to + i * piece, piece)
                            : cf_lzjb_decompress(ours.data() + i * piece, ours_n[i],
                                                 to + i * piece, piece);
        }
        if (!ok) f.same = false;
        return thread_seconds() - t0;
    };
    double d_ours = 1e30, d_portable = 1e30, d_theirs = 1e30;
    for (int pass = 0; pass < 5; ++pass) {
        d_ours = std::min(d_ours, decode_all(false, back.data()));
        crypt_cpu_features_override(~uint32_t{CPU_FEATURE_AVX2 | CPU_FEATURE_AVX512F |
                                              CPU_FEATURE_AVX512BW});
        d_portable = std::min(d_portable, decode_all(false, back.data()));
        crypt_cpu_features_override_clear();
        d_theirs = std::min(d_theirs, decode_all(true, want.data()));
    }
    if (back != want) f.same = false;
    if (!f.same) fprintf(stderr, "LZJB decoding differs from the reference\n");
    f.dec_ours = double(decoded) / d_ours / 1e6;
    f.dec_portable = double(decoded) / d_portable / 1e6;
    f.dec_theirs = double(decoded) / d_theirs / 1e6;
    return f;
}

// Returns false when an output differs from the reference's.
bool lzjb_report(size_t mib) {
    const std::pair<const char *, std::vector<uint8_t>> inputs[] = {
        {"lib tar", library_tar(mib << 20)},
        {"generated", generated_stream(std::min<size_t>(mib, 64) << 20)},
        {"random", test_samples::random_bytes(std::min<size_t>(mib, 64) << 20)},
    };
    printf("\nLZJB compress against the reference (same run, best of 5, one thread)\n");
    printf("%-10s %7s %10s %10s %7s %7s\n", "input", "piece", "ours MB/s", "ref MB/s",
           "ours/ref", "ratio");
    bool ok = true;
    std::vector<std::pair<const char *, LzjbFigures>> blocklets;
    struct Decoder {
        const char *name;
        size_t piece;
        LzjbFigures f;
    };
    std::vector<Decoder> decoders;
    for (const auto &[name, data] : inputs) {
        for (size_t piece : {kPrefixed, size_t{65536}}) {
            LzjbFigures f = lzjb_against_reference(data, piece);
            if (!f.same) {
                ok = false;
                continue;
            }
            printf("%-10s %7zu %10.0f %10.0f %7.3f %7.3f\n", name, piece, f.ours, f.theirs,
                   f.ours / f.theirs, f.ratio);
            if (piece == kPrefixed) blocklets.push_back({name, f});
            decoders.push_back({name, piece, f});
        }
    }
    printf("\nLZJB decompress against the reference (bodies that shrank, best of 5, MB/s of "
           "output)\n");
    printf("%-10s %7s %10s %10s %10s %8s %8s\n", "input", "piece", "ours", "portable", "ref",
           "ours/ref", "port/ref");
    for (const auto &[name, piece, f] : decoders) {
        if (f.dec_theirs == 0) continue;
        printf("%-10s %7zu %10.0f %10.0f %10.0f %8.3f %8.3f\n", name, piece, f.dec_ours,
               f.dec_portable, f.dec_theirs, f.dec_ours / f.dec_theirs,
               f.dec_portable / f.dec_theirs);
    }
    // What bounds it: per 16 KiB blocklet, the items and their choice, and
    // the time each match costs beyond the per-byte rate on random bytes
    // (where nearly every item is a literal and the choice is never in
    // doubt).
    double random_ns = 0;
    for (const auto &[name, f] : blocklets)
        if (strcmp(name, "random") == 0) random_ns = 1e3 / f.ours;
    printf("\nLZJB items per 16 KiB blocklet (ours): the literal/match choice\n");
    printf("%-10s %8s %9s %9s %9s %8s %10s\n", "input", "items/B", "matches", "P(m|m)",
           "P(m|lit)", "stored", "ns/match");
    for (const auto &[name, f] : blocklets) {
        const ItemCount &c = f.count;
        const uint64_t after_literal = c.items - (c.items != 0) - c.after_match;
        printf("%-10s %8.3f %9.3f %9.3f %9.3f %8llu", name,
               c.bytes ? double(c.items) / double(c.bytes) : 0.0,
               c.items ? double(c.matches) / double(c.items) : 0.0,
               c.after_match ? double(c.match_after_match) / double(c.after_match) : 0.0,
               after_literal ? double(c.match_after_literal) / double(after_literal) : 0.0,
               static_cast<unsigned long long>(c.given_up));
        // Nanoseconds per byte above the random rate, spread over the matches.
        if (strcmp(name, "random") != 0 && c.matches != 0 && random_ns > 0)
            printf(" %10.1f\n", (1e3 / f.ours - random_ns) * double(c.bytes) / double(c.matches));
        else
            printf(" %10s\n", "-");
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    if (mib == 0) mib = 256;
    const bool lzjb_only = argc > 2 && strcmp(argv[2], "lzjb") == 0;
    if (lzjb_only) {
        bool ok = lzjb_report(mib);
        usebanks_finalise();
        return ok ? 0 : 1;
    }
    std::vector<uint8_t> corpus = build_corpus(mib << 20);
    size_t pieces = corpus.size() / kPrefixed;
    printf("corpus: %zu pieces of 16 KiB + 4 (%.0f MiB); BZip2 over every 16th piece\n",
           pieces, double(pieces) * kPrefixed / 1048576.0);

    struct Method {
        const char *name;
        size_t stride;
        CompressFn c;
        DecompressFn d;
    };
    const Method methods[] = {
        {"LZJB", 1, cf_lzjb_compress, cf_lzjb_decompress},
        {"Toofast", 1, cf_toofast_compress, cf_toofast_decompress},
        {"RLC", 1, cf_rlc_compress, cf_rlc_decompress},
        {"FastGZip", 1,
         [](const uint8_t *s, uint64_t n, uint8_t *d, uint64_t r, uint64_t *o) {
             return cf_gzip_compress(1, s, n, d, r, o);
         },
         cf_gzip_decompress},
        {"GZip", 1,
         [](const uint8_t *s, uint64_t n, uint8_t *d, uint64_t r, uint64_t *o) {
             return cf_gzip_compress(-1, s, n, d, r, o);
         },
         cf_gzip_decompress},
        {"BZip2", 16, cf_bzip2_compress, cf_bzip2_decompress},
    };
    double mem = memcpy_mbps(corpus, pieces);
    printf("\n%-10s %12s %12s %7s %10s %10s\n", "method", "comp MB/s", "decomp MB/s", "ratio",
           "comp/memcpy", "dec/memcpy");
    printf("%-10s %12.0f %12.0f %7s %10.3f %10.3f\n", "memcpy", mem, mem, "-", 1.0, 1.0);
    Result lzjb{}, fast{};
    for (const Method &m : methods) {
        Result r = run_method(corpus, m.stride, m.c, m.d);
        printf("%-10s %12.0f %12.0f %7.3f %10.3f %10.3f\n", m.name, r.compress_mbps,
               r.decompress_mbps, r.ratio, r.compress_mbps / mem, r.decompress_mbps / mem);
        if (strcmp(m.name, "LZJB") == 0) lzjb = r;
        if (strcmp(m.name, "FastGZip") == 0) fast = r;
    }
    double disp = dispatcher_mbps(corpus, pieces, COMPRESS_LZ_JB);
    printf("\nLZJB through the dispatcher (header, CRC-32): %.0f MB/s\n", disp);
    printf("LZJB compress  %.0f MB/s (target 700): %.2fx of target\n", lzjb.compress_mbps,
           lzjb.compress_mbps / 700);
    printf("LZJB compress / FastGZip compress: %.2fx (target 7x)\n",
           lzjb.compress_mbps / fast.compress_mbps);
    printf("LZJB decompress %.0f MB/s (target 1500): %.2fx of target\n", lzjb.decompress_mbps,
           lzjb.decompress_mbps / 1500);

    bool same = lzjb_report(mib);

    printf("\n%-12s %-8s %10s %10s %8s\n", "cipher", "dir", "ours MB/s", "EVP MB/s", "ratio");
    aes(ENCRYPTION_AES128_CBC, "AES-128-CBC");
    aes(ENCRYPTION_AES256_CBC, "AES-256-CBC");
    usebanks_finalise();
    return same ? 0 : 1;
}
