// Tests of the read-ahead and write-behind caches against a byte-array model
// of the image.
#include "plugin/common/pgnracache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The image behind the write-behind cache: every flushed run lands here.
struct Sink {
    std::vector<unsigned char> image;
    struct Run {
        uint64_t off, len;
    };
    std::vector<Run> runs;
    int fail_next = 0;  // status of the next call, then 0 again
};

int sink_flush(const void *data, uint64_t off, uint64_t len, void *context) {
    Sink *s = *static_cast<Sink **>(context);
    if (s->fail_next) {
        int rc = s->fail_next;
        s->fail_next = 0;
        return rc;
    }
    if (s->image.size() < off + len) s->image.resize(off + len);
    memcpy(s->image.data() + off, data, len);
    s->runs.push_back({off, len});
    return 0;
}

void *holder(void *p) {
    void **h = static_cast<void **>(malloc(sizeof(void *)));
    *h = p;
    return h;
}

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) b = static_cast<unsigned char>(rng());
    return v;
}

TEST(WriteBehind, CreateAndArgumentChecks) {
    Sink sink;
    Sink *sp = &sink;
    wb_cache_t *c = nullptr;
    EXPECT_EQ(EINVAL, wb_cache_create(0, sink_flush, nullptr, &c));
    EXPECT_EQ(EINVAL, wb_cache_create(16, nullptr, nullptr, &c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(EINVAL, wb_cache_destroy(nullptr));
    ASSERT_EQ(0, wb_cache_create(16, sink_flush, holder(sp), &c));
    unsigned char b[32] = {};
    EXPECT_EQ(EINVAL, wb_cache_write_at(c, b, 0, 0));
    EXPECT_EQ(EINVAL, wb_cache_write(c, b, 17));  // does not fit
    EXPECT_EQ(0, wb_cache_write(c, b, 10));
    EXPECT_EQ(EINVAL, wb_cache_write(c, b, 7));
    EXPECT_EQ(10u, c->next_offset);
    EXPECT_EQ(EINVAL, wb_cache_resize(c, 9));  // below what is held
    EXPECT_EQ(0, wb_cache_resize(c, 20));
    EXPECT_EQ(0, wb_cache_flush(c));
    EXPECT_EQ(0, wb_cache_flush(c));  // nothing held: no call
    ASSERT_EQ(1u, sink.runs.size());
    EXPECT_EQ(10u, sink.runs[0].len);
    EXPECT_EQ(0, wb_cache_destroy(c));
}

// The callback sees full buffers, whatever is held at an offset change or a
// flush, and oversized writes in one call.
TEST(WriteBehind, RunsHandedToTheCallback) {
    Sink sink;
    Sink *sp = &sink;
    wb_cache_t *c = nullptr;
    ASSERT_EQ(0, wb_cache_create(16, sink_flush, holder(sp), &c));
    auto d = pattern(200, 1);
    // Sequential writes that exactly fill the buffer: one flush per buffer.
    for (int i = 0; i < 4; i++) ASSERT_EQ(0, wb_cache_write_at(c, d.data() + 4 * i, 4 * i, 4));
    ASSERT_EQ(1u, sink.runs.size());
    EXPECT_EQ(0u, sink.runs[0].off);
    EXPECT_EQ(16u, sink.runs[0].len);
    // A write across the buffer's end: the full part goes, the rest stays.
    ASSERT_EQ(0, wb_cache_write_at(c, d.data() + 16, 16, 10));
    ASSERT_EQ(0, wb_cache_write_at(c, d.data() + 26, 26, 10));
    ASSERT_EQ(2u, sink.runs.size());
    EXPECT_EQ(16u, sink.runs[1].off);
    EXPECT_EQ(16u, sink.runs[1].len);
    EXPECT_EQ(4u, c->fill);
    // A write at a new offset flushes the held bytes at their own offset.
    ASSERT_EQ(0, wb_cache_write_at(c, d.data() + 50, 50, 3));
    ASSERT_EQ(3u, sink.runs.size());
    EXPECT_EQ(32u, sink.runs[2].off);
    EXPECT_EQ(4u, sink.runs[2].len);
    // Larger than the capacity: what is held goes first, then one call.
    ASSERT_EQ(0, wb_cache_write_at(c, d.data() + 53, 53, 40));
    ASSERT_EQ(5u, sink.runs.size());
    EXPECT_EQ(50u, sink.runs[3].off);
    EXPECT_EQ(3u, sink.runs[3].len);
    EXPECT_EQ(53u, sink.runs[4].off);
    EXPECT_EQ(40u, sink.runs[4].len);
    // A final partial buffer goes only with the flush.
    ASSERT_EQ(0, wb_cache_write_at(c, d.data() + 93, 93, 5));
    EXPECT_EQ(5u, sink.runs.size());
    ASSERT_EQ(0, wb_cache_flush(c));
    ASSERT_EQ(6u, sink.runs.size());
    EXPECT_EQ(93u, sink.runs[5].off);
    EXPECT_EQ(0, memcmp(sink.image.data(), d.data(), 36));
    EXPECT_EQ(0, memcmp(sink.image.data() + 50, d.data() + 50, 48));
    wb_cache_destroy(c);
}

TEST(WriteBehind, FailedFlushKeepsTheBytesForTheNextTry) {
    Sink sink;
    Sink *sp = &sink;
    wb_cache_t *c = nullptr;
    ASSERT_EQ(0, wb_cache_create(8, sink_flush, holder(sp), &c));
    auto d = pattern(64, 2);
    ASSERT_EQ(0, wb_cache_write_at(c, d.data(), 0, 6));
    sink.fail_next = 0x21E0001F;
    // The write needs the held bytes out first: the failure comes back and
    // nothing of this write is taken.
    EXPECT_EQ(0x21E0001F, wb_cache_write_at(c, d.data() + 20, 20, 4));
    EXPECT_EQ(6u, c->fill);
    EXPECT_EQ(0u, c->buf_offset);
    sink.fail_next = 5;
    EXPECT_EQ(5, wb_cache_flush(c));
    EXPECT_EQ(6u, c->fill);
    ASSERT_EQ(0, wb_cache_flush(c));
    ASSERT_EQ(1u, sink.runs.size());
    EXPECT_EQ(0, memcmp(sink.image.data(), d.data(), 6));
    // Write-through failure leaves the offsets where they were.
    sink.fail_next = 7;
    EXPECT_EQ(7, wb_cache_write_at(c, d.data() + 6, 6, 30));
    EXPECT_EQ(6u, c->next_offset);
    wb_cache_destroy(c);
}

// Random forward writes of random sizes and gaps, against the model.
TEST(WriteBehind, RandomWritesMatchTheModel) {
    for (unsigned seed = 1; seed <= 20; seed++) {
        Sink sink;
        Sink *sp = &sink;
        std::mt19937 rng(seed);
        const uint64_t cap = 1 + rng() % 64;
        wb_cache_t *c = nullptr;
        ASSERT_EQ(0, wb_cache_create(cap, sink_flush, holder(sp), &c));
        std::vector<unsigned char> model;
        uint64_t off = 0;
        for (int i = 0; i < 200; i++) {
            if (rng() % 5 == 0) off += rng() % 50;  // a gap
            const uint64_t n = 1 + rng() % (2 * cap + 3);
            auto d = pattern(n, seed * 1000 + i);
            ASSERT_EQ(0, wb_cache_write_at(c, d.data(), off, n));
            if (model.size() < off + n) model.resize(off + n);
            memcpy(model.data() + off, d.data(), n);
            off += n;
        }
        ASSERT_EQ(0, wb_cache_flush(c));
        sink.image.resize(model.size());
        EXPECT_EQ(model, sink.image) << "seed " << seed;
        // Runs are in image order and never overlap.
        for (size_t i = 1; i < sink.runs.size(); i++)
            EXPECT_LE(sink.runs[i - 1].off + sink.runs[i - 1].len, sink.runs[i].off);
        wb_cache_destroy(c);
    }
}

// The image behind the read-ahead cache.
struct Source {
    std::vector<unsigned char> image;
    int calls = 0;
    int fail_next = 0;
    uint64_t max_piece = UINT64_MAX;  // deliver at most this much per call
};

int source_fill(void *dst, uint64_t off, uint64_t len, void *context, uint64_t *nread) {
    Source *s = *static_cast<Source **>(context);
    s->calls++;
    if (s->fail_next) {
        int rc = s->fail_next;
        s->fail_next = 0;
        memset(dst, 0xEE, len);  // garbage in the destination
        return rc;
    }
    uint64_t n = off >= s->image.size() ? 0 : std::min<uint64_t>(len, s->image.size() - off);
    n = std::min(n, s->max_piece);
    memcpy(dst, s->image.data() + off, n);
    *nread = n;
    return 0;
}

TEST(ReadAhead, ServesFromTheBufferAndStopsAtTheEnd) {
    Source src;
    Source *sp = &src;
    src.image = pattern(100, 3);
    ra_cache_t *c = nullptr;
    EXPECT_EQ(EINVAL, ra_cache_create(0, source_fill, nullptr, &c));
    ASSERT_EQ(0, ra_cache_create(16, source_fill, holder(sp), &c));
    unsigned char out[64];
    uint64_t n = 0;
    // A read of exactly the capacity goes through the buffer...
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 0, 16, &n));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(1, src.calls);
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 4, 8, &n));
    EXPECT_EQ(1, src.calls);
    EXPECT_EQ(0, memcmp(out, src.image.data() + 4, 8));
    // ...one byte more goes straight to the callback and leaves it alone.
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 30, 17, &n));
    EXPECT_EQ(17u, n);
    EXPECT_EQ(2, src.calls);
    EXPECT_EQ(0u, c->start_offset);
    EXPECT_EQ(16u, c->end_offset);
    // A read that crosses the end: short count, then the flag.
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 90, 16, &n));
    EXPECT_EQ(10u, n);
    EXPECT_EQ(0, memcmp(out, src.image.data() + 90, 10));
    EXPECT_TRUE(c->eof);
    const int calls = src.calls;
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 100, 8, &n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 140, 8, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(calls, src.calls);
    // A read below the start offset clears the flag.
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 2, 4, &n));
    EXPECT_FALSE(c->eof);
    EXPECT_EQ(0, memcmp(out, src.image.data() + 2, 4));
    EXPECT_EQ(EINVAL, read_ahead_cache_read_gp(c, out, 2, 0, &n));
    ra_cache_destroy(c);
}

TEST(ReadAhead, FillFailureIsReturnedAndNothingStaleIsServed) {
    Source src;
    Source *sp = &src;
    src.image = pattern(64, 4);
    ra_cache_t *c = nullptr;
    ASSERT_EQ(0, ra_cache_create(16, source_fill, holder(sp), &c));
    unsigned char out[40];
    uint64_t n = 99;
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 0, 8, &n));
    src.fail_next = 0x21E00016;
    EXPECT_EQ(0x21E00016, read_ahead_cache_read_gp(c, out, 32, 8, &n));
    EXPECT_EQ(0u, n);
    src.fail_next = 12;
    EXPECT_EQ(12, read_ahead_cache_read_gp(c, out, 20, 40, &n));  // direct
    // The bytes read afterwards are the image's, not the failed fill's.
    ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 32, 8, &n));
    EXPECT_EQ(8u, n);
    EXPECT_EQ(0, memcmp(out, src.image.data() + 32, 8));
    ra_cache_destroy(c);
}

TEST(ReadAhead, InvalidateTable) {
    struct Case {
        uint64_t off, len;
        uint64_t start, end;  // held range after
    };
    // Held: [16, 32).
    const Case cases[] = {
        {20, 0, 16, 32},   // empty range: nothing
        {0, 16, 16, 32},   // below the held data
        {0, 17, 0, 0},     // reaches into it, ends before the end
        {20, 4, 0, 0},     // inside, ends before the end
        {32, 4, 0, 0},     // at the end
        {40, 4, 0, 0},     // beyond
        {20, 12, 16, 20},  // from inside to the end: cut
        {20, 100, 16, 20}, // from inside past the end: cut
        {16, 100, 0, 0},   // the whole held range
    };
    for (const Case &k : cases) {
        Source src;
        Source *sp = &src;
        src.image = pattern(64, 5);
        ra_cache_t *c = nullptr;
        ASSERT_EQ(0, ra_cache_create(16, source_fill, holder(sp), &c));
        unsigned char out[4];
        uint64_t n = 0;
        ASSERT_EQ(0, read_ahead_cache_read_gp(c, out, 16, 4, &n));
        ra_cache_invalidate(c, k.off, k.len);
        EXPECT_EQ(k.start, c->start_offset) << k.off << "+" << k.len;
        EXPECT_EQ(k.end, c->end_offset) << k.off << "+" << k.len;
        ra_cache_destroy(c);
    }
    ra_cache_invalidate(nullptr, 0, 10);
}

// Random reads (some backward, some past the end), with a source that
// delivers in short pieces, against the model.
TEST(ReadAhead, RandomReadsMatchTheModel) {
    for (unsigned seed = 1; seed <= 20; seed++) {
        std::mt19937 rng(seed);
        Source src;
        Source *sp = &src;
        src.image = pattern(1 + rng() % 500, seed);
        src.max_piece = seed % 3 == 0 ? 1 + rng() % 7 : UINT64_MAX;
        const uint64_t cap = 1 + rng() % 40;
        ra_cache_t *c = nullptr;
        ASSERT_EQ(0, ra_cache_create(cap, source_fill, holder(sp), &c));
        const uint64_t size = src.image.size();
        std::vector<unsigned char> out(200);
        for (int i = 0; i < 300; i++) {
            const uint64_t off = rng() % (size + 20);
            const uint64_t len = 1 + rng() % 60;
            if (rng() % 7 == 0) ra_cache_invalidate(c, rng() % size, rng() % 20);
            uint64_t n = 0;
            ASSERT_EQ(0, read_ahead_cache_read_gp(c, out.data(), off, len, &n));
            const uint64_t want = off >= size ? 0 : std::min(len, size - off);
            ASSERT_LE(n, want) << "seed " << seed;
            // Only a read straight to a short-delivering source comes back short.
            if (src.max_piece == UINT64_MAX || len <= cap) {
                ASSERT_EQ(want, n) << "seed " << seed;
            }
            ASSERT_EQ(0, memcmp(out.data(), src.image.data() + std::min(off, size), n))
                << "seed " << seed << " off " << off;
        }
        ra_cache_destroy(c);
    }
}

}  // namespace
