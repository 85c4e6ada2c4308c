// Tests of the batched blocklet-data reader: a call over many requests gives
// exactly what reading them one request at a time gives (bytes, out fields,
// flags, errors and log lines), over batches shorter and longer than the
// hash lanes, mixed compressed and stored blocklets, both hash functions;
// damage in the middle of a batch fails the call with the one-request error
// and leaves the failing request and every later one untouched. A context's
// range read buffer is kept, grown and bounded.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "common/transforms/compress.h"

using namespace cluster_test;

namespace {

constexpr uint8_t kUntouched = 0xA5;
constexpr uint32_t kBufferSize = 9200;  // the longest test blocklet is 9099 bytes

// Blocklet i of a test cluster: every third one incompressible (stored),
// the others compressed; lengths spread from 1 byte to several blocks, a few
// on the MD5 block edges.
std::vector<uint8_t> blocklet(uint32_t i) {
    static const uint32_t edges[] = {1, 55, 56, 63, 64, 65};
    uint32_t length = i < 6 ? edges[i] + 200 * (i % 2) : 100 + (i * 977) % 9000;
    return i % 3 == 0 ? noise(length, i) : compressible(length, i);
}

class BodyRead : public Fixture {
protected:
    // A complete cluster holding blocklets 0 .. n - 1.
    bp_cluster_t *make(uint32_t number, uint32_t n) {
        bp_cluster_t *c = bp_cluster_create(number, true, settings, states);
        for (uint32_t i = 0; i < n; i++) {
            std::vector<uint8_t> d = blocklet(i);
            uint32_t l = uint32_t(d.size());
            EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, 11, d.data(), l, l, digest(d).data(), 0, 1, log));
        }
        return c;
    }

    struct Reads {
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<bp_cluster_data_request_t> requests;
    };

    // Requests for the given slots, buffers filled with kUntouched and out
    // fields set to a pattern that a served request overwrites.
    static Reads requests_for(const std::vector<uint32_t> &slots) {
        Reads r;
        r.buffers.assign(slots.size(), std::vector<uint8_t>(kBufferSize, kUntouched));
        for (size_t i = 0; i < slots.size(); i++)
            r.requests.push_back({r.buffers[i].data(), kBufferSize, slots[i], 77, 77, 77});
        return r;
    }

    static void expect_same_request(const Reads &a, const Reads &b, size_t i) {
        SCOPED_TRACE(testing::Message() << "request " << i);
        EXPECT_EQ(a.requests[i].compressed, b.requests[i].compressed);
        EXPECT_EQ(a.requests[i].flags, b.requests[i].flags);
        EXPECT_EQ(a.requests[i].returned_length, b.requests[i].returned_length);
        EXPECT_TRUE(a.buffers[i] == b.buffers[i]);
    }

    static void expect_untouched(const Reads &r, size_t i) {
        SCOPED_TRACE(testing::Message() << "request " << i);
        const bp_cluster_data_request_t &q = r.requests[i];
        EXPECT_EQ(q.compressed, 77u);
        EXPECT_EQ(q.flags, 77u);
        EXPECT_EQ(q.returned_length, 77u);
        EXPECT_TRUE(std::all_of(r.buffers[i].begin(), r.buffers[i].end(), [](uint8_t x) { return x == kUntouched; }));
    }

    // The requests one call each, up to the first error, which is returned.
    ml_error_stack *one_at_a_time(bp_cluster_t *c, uint64_t set, Reads &r) {
        for (auto &q : r.requests) {
            ml_error_stack *e = bp_cluster_get_blocklets_data(c, log, set, nullptr, &q, 1);
            if (e != nullptr) return e;
        }
        return nullptr;
    }
};

// Counts from 1 to 40 (batches shorter and longer than any lane count, and
// more than one batch), a repeated slot at the end, every blocklet decompressed
// or compressed ones handed on as they are, MD5 and SHA-256 pools.
TEST_F(BodyRead, BatchGivesWhatOneAtATimeGives) {
    const uint32_t most = 40;
    for (int64_t hash : {int64_t(0), int64_t(11)}) {
        open_pool({hash, 7, 32768});
        bp_cluster_context_t *context = bp_cluster_context_create(settings);
        bp_cluster_t *c = make(100, most);
        // Small blocklets do not shrink and stay stored; the rest of two in
        // three are compressed.
        uint32_t compressed = 0;
        for (uint32_t i = 0; i < most; i++)
            compressed += bp_cluster_blocklets_has_flags(c->header->table, i, BP_CLUSTER_BLOCKLET_COMPRESSED);
        EXPECT_GT(compressed, 20u);
        EXPECT_LT(compressed, 30u);
        // Around every lane count (4, 8, 16) and batch length (32).
        for (uint32_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 39, 40}) {
            std::vector<uint32_t> slots;
            for (uint32_t i = 0; i < n; i++) slots.push_back(i);
            slots.push_back(n - 1);
            for (uint64_t set : {~uint64_t(0), compress_set_add(0, 2)}) {
                SCOPED_TRACE(testing::Message() << "hash " << hash << " n " << n << " set " << set);
                Reads batch = requests_for(slots), serial = requests_for(slots);
                ml_error_stack *e = bp_cluster_get_blocklets_data(c, log, set, context, batch.requests.data(),
                                                                  batch.requests.size());
                ASSERT_EQ(e, nullptr) << text(e);
                e = one_at_a_time(c, set, serial);
                ASSERT_EQ(e, nullptr) << text(e);
                for (size_t i = 0; i < slots.size(); i++) expect_same_request(batch, serial, i);
                std::vector<uint8_t> last = blocklet(n - 1);
                if (set == ~uint64_t(0))
                    EXPECT_TRUE(std::equal(last.begin(), last.end(), batch.buffers.back().begin()));
            }
        }
        bp_cluster_destroy(c);
        bp_cluster_context_destroy(context);
    }
    EXPECT_TRUE(lines_now().empty());
}

// Damage to slot 17 of 40 (inside the first batch, after more records than
// any lane count): the call fails with the error the one-request reader
// gives, the requests before are served, the failing one and those after
// are untouched, and the slot's flag and the log lines are the same.
TEST_F(BodyRead, DamageInTheMiddleOfABatch) {
    enum class Damage { StoredByte, CompressedByte, CompressedTail, FlaggedCorrupt, ShortStoredRow };
    struct Case {
        const char *name;
        Damage damage;
        uint32_t slot;
        int64_t hash;
    } cases[] = {
        {"stored data byte, MD5", Damage::StoredByte, 18, 0},
        {"stored data byte, SHA-256", Damage::StoredByte, 18, 11},
        {"compressed block byte", Damage::CompressedByte, 17, 0},
        {"compressed block tail", Damage::CompressedTail, 17, 0},
        {"slot flagged corrupt", Damage::FlaggedCorrupt, 17, 0},
        {"stored row too short", Damage::ShortStoredRow, 18, 0},
        {"second batch", Damage::StoredByte, 36, 0},
    };
    const uint32_t n = 40;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        open_pool({k.hash, 7, 32768});
        bp_cluster_t *a = make(7, n), *b = make(7, n);
        const bool compressed = k.slot % 3 != 0;
        ASSERT_EQ(bp_cluster_blocklets_has_flags(a->header->table, k.slot, BP_CLUSTER_BLOCKLET_COMPRESSED), compressed);
        for (bp_cluster_t *c : {a, b}) {
            bp_cluster_blocklets_t *t = c->header->table;
            uint64_t offset = bp_cluster_blocklets_get_offset(t, k.slot);
            uint32_t serialised = bp_cluster_blocklets_get_serialised_length(t, k.slot);
            switch (k.damage) {
                case Damage::StoredByte: c->body->data[offset + 4 + 50] ^= 0x10; break;
                case Damage::CompressedByte: c->body->data[offset + serialised / 2] ^= 0x5A; break;
                case Damage::CompressedTail: memset(c->body->data + offset + serialised - 8, 0, 8); break;
                case Damage::FlaggedCorrupt:
                    bp_cluster_header_set_blocklet_flags(c->header, k.slot, BP_CLUSTER_BLOCKLET_CORRUPT, true);
                    break;
                case Damage::ShortStoredRow: {
                    bp_cluster_blocklet_t r;
                    bp_cluster_blocklets_get_blocklet(t, k.slot, &r);
                    r.serialised_length = r.data_length + 3;
                    bp_cluster_blocklets_set_blocklet(t, k.slot, &r);
                    break;
                }
            }
        }
        std::vector<uint32_t> slots;
        for (uint32_t i = 0; i < n; i++) slots.push_back(i);
        Reads batch = requests_for(slots), serial = requests_for(slots);
        clear_lines();
        ml_error_stack *expected = one_at_a_time(b, ~0ull, serial);
        std::vector<std::string> serial_lines = lines_now();
        clear_lines();
        ml_error_stack *e = bp_cluster_get_blocklets_data(a, log, ~0ull, nullptr, batch.requests.data(), n);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), 6);
        EXPECT_EQ(text(e), text(expected));
        EXPECT_EQ(lines_now(), serial_lines);
        EXPECT_EQ(bp_cluster_blocklets_get_flags(a->header->table, k.slot),
                  bp_cluster_blocklets_get_flags(b->header->table, k.slot));
        ml_error_stack_destroy(e);
        ml_error_stack_destroy(expected);
        for (uint32_t i = 0; i < k.slot; i++) {
            expect_same_request(batch, serial, i);
            std::vector<uint8_t> d = blocklet(i);
            EXPECT_TRUE(std::equal(d.begin(), d.end(), batch.buffers[i].begin())) << i;
        }
        for (uint32_t i = k.slot; i < n; i++) expect_untouched(batch, i);
        bp_cluster_destroy(a);
        bp_cluster_destroy(b);
    }
}

}  // namespace

// A context's range buffer: page-aligned, kept for the next read while it
// is long enough, grown (whole megabytes) when not, and refused above the
// caller's limit without losing the one it has.
TEST_F(BodyRead, ContextRangeBufferIsKeptGrownAndBounded) {
    open_pool();
    bp_cluster_context_t *c = bp_cluster_context_create(settings);
    constexpr uint64_t MiB = uint64_t(1) << 20;
    struct Step {
        uint64_t length;
        uint64_t limit;
        bool given;
        bool same;  // the buffer of the step before
        uint64_t size;
    };
    const Step steps[] = {
        {100, 8 * MiB, true, false, MiB},          // first: a megabyte
        {MiB, 8 * MiB, true, true, MiB},           // still fits
        {3 * MiB + 1, 8 * MiB, true, false, 4 * MiB},
        {2 * MiB, 8 * MiB, true, true, 4 * MiB},   // kept, not shrunk
        {9 * MiB, 8 * MiB, false, false, 4 * MiB},  // above the limit
        {4 * MiB, 8 * MiB, true, true, 4 * MiB},   // the old one is still there
    };
    uint8_t *previous = nullptr;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const Step &s = steps[i];
        SCOPED_TRACE(i);
        uint8_t *p = bp_cluster_context_range_buffer(c, s.length, s.limit);
        EXPECT_EQ(p != nullptr, s.given);
        if (p == nullptr) continue;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        if (s.same) EXPECT_EQ(p, previous);
        EXPECT_EQ(c->range_size, s.size);
        memset(p, 0x5A, s.length);  // the whole length is ours
        previous = p;
    }
    bp_cluster_context_destroy(c);  // frees it (the sanitizer build finds a leak)
}
