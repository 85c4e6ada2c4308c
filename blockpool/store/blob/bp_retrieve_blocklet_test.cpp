// Retrieve-blocklet records: the 56-byte layout, the fill and its refusal of
// a record that is both data and pattern, the cluster sort as a table (hash
// key order while slots are unknown, slot order once known), runs of one
// cluster, the data request made from a record, and pattern fills against a
// byte-by-byte reference.
#include "blockpool/store/blob/bp_retrieve_blocklet.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "common/runtime/test_capture.h"

namespace {

// Pins each offset as well as the size, because two swapped fields of equal width would leave the
// total at 56. The last field starts at 48 and takes the remaining 8 bytes.
TEST(RetrieveBlocklet, RecordLayoutIs56Bytes) {
    EXPECT_EQ(sizeof(bp_retrieve_blocklet_t), 56u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, cluster), 0u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, pattern), 4u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, hash_key), 8u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, slot), 16u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, destination), 24u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, length), 32u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, parsed), 40u);
    EXPECT_EQ(offsetof(bp_retrieve_blocklet_t, quarantine), 48u);
}

TEST(RetrieveBlocklet, InitialiseFillsEveryFieldAndRefusesDataWithPattern) {
    uint8_t memory[16];
    // The two addresses are made up. They are only stored and compared, so nothing may dereference
    // them in this test.
    auto *parsed = reinterpret_cast<bp_parsed_blocklet *>(0x1000);
    auto *quarantine = reinterpret_cast<bp_blocklet_quarantine_t *>(0x2000);
    bp_retrieve_blocklet_t r;
    // Filling the record with 0xAB first means a field that the call leaves unset shows up as
    // garbage instead of passing as a lucky zero.
    memset(&r, 0xAB, sizeof(r));
    bp_retrieve_blocklet_initialise(&r, parsed, memory, 0x1122334455667788ull, 42, 0, 16, quarantine);
    EXPECT_EQ(r.cluster, 42u);
    EXPECT_EQ(r.pattern, 0u);
    EXPECT_EQ(r.hash_key, 0x1122334455667788ull);
    EXPECT_EQ(r.slot, BP_RETRIEVE_BLOCKLET_NO_SLOT);
    EXPECT_EQ(r.destination, memory);
    EXPECT_EQ(r.length, 16u);
    EXPECT_EQ(r.parsed, parsed);
    EXPECT_EQ(r.quarantine, quarantine);

    // Reuses the record that still holds cluster 42, so the zero expected below proves that a
    // pattern fill overwrites the old cluster.
    bp_retrieve_blocklet_initialise(&r, nullptr, memory, 7, 0, 0x01020304, 16, nullptr);
    EXPECT_EQ(r.cluster, 0u);
    EXPECT_EQ(r.pattern, 0x01020304u);

    // The capture starts after the two valid fills and just before the bad one, where cluster 3
    // and a non-zero pattern are given together. The list must hold exactly one message.
    test_capture::Capture capture;
    bp_retrieve_blocklet_initialise(&r, nullptr, memory, 7, 3, 0x01020304, 16, nullptr);
    EXPECT_EQ(test_capture::messages(),
              std::vector<std::string>{"Blocklet must either be real data or a pattern, but not both."});
}

using Key = std::tuple<uint32_t, uint64_t, uint32_t>;  // cluster, hash key, slot

// Builds records from bare sort keys. The index serves as the length and the pattern stays 0, so
// any cluster number is accepted. The slot has to be written after the fill, because the fill
// resets it to BP_RETRIEVE_BLOCKLET_NO_SLOT.
std::vector<bp_retrieve_blocklet_t> make(const std::vector<Key> &keys) {
    std::vector<bp_retrieve_blocklet_t> v(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        auto [cluster, key, slot] = keys[i];
        bp_retrieve_blocklet_initialise(&v[i], nullptr, nullptr, key, cluster, 0, i, nullptr);
        v[i].slot = slot;
    }
    return v;
}

std::vector<Key> keys_of(const std::vector<bp_retrieve_blocklet_t> &v) {
    std::vector<Key> out;
    for (const auto &r : v) out.emplace_back(r.cluster, r.hash_key, r.slot);
    return out;
}

TEST(RetrieveBlocklet, SortTable) {
    constexpr uint32_t N = BP_RETRIEVE_BLOCKLET_NO_SLOT;
    struct Case {
        const char *name;
        std::vector<Key> in, out;
    };
    // In the known-slot case cluster 7 has hash keys 10, 20, 30 with slots 4, 1, 2. The expected
    // order 20, 30, 10 can only come from the slots. In the unsigned case 0xFFFFFFF0 would sort
    // first if it were compared as a signed number.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one", {{5, 9, N}}, {{5, 9, N}}},
        {"clusters 7, 3, 7: 3 first, the two 7s by hash key while slots are unknown",
         {{7, 20, N}, {3, 99, N}, {7, 10, N}},
         {{3, 99, N}, {7, 10, N}, {7, 20, N}}},
        {"known slots order a cluster by slot, not hash key",
         {{7, 10, 4}, {7, 20, 1}, {3, 5, 9}, {7, 30, 2}},
         {{3, 5, 9}, {7, 20, 1}, {7, 30, 2}, {7, 10, 4}}},
        {"pattern records (cluster 0) come first; cluster numbers compare unsigned",
         {{0xFFFFFFF0, 1, N}, {0, 8, N}, {1, 1, N}, {0, 2, N}},
         {{0, 2, N}, {0, 8, N}, {1, 1, N}, {0xFFFFFFF0, 1, N}}},
        {"hash keys compare as unsigned 64-bit numbers",
         {{2, 0x8000000000000000ull, N}, {2, 1, N}, {2, 0xFFFFFFFFFFFFFFFFull, N}},
         {{2, 1, N}, {2, 0x8000000000000000ull, N}, {2, 0xFFFFFFFFFFFFFFFFull, N}}},
    };
    for (const auto &c : cases) {
        auto v = make(c.in);
        bp_retrieve_blocklet_sort(v.data(), v.size());
        EXPECT_EQ(keys_of(v), c.out) << c.name;
    }
}

// The first two records tie on cluster 5, hash key 9 and unknown slot, so only a stable sort keeps
// length 11 before 22. Destination and length are checked together to show that a record moves as
// one piece.
TEST(RetrieveBlocklet, SortKeepsRecordsWholeAndEqualKeysInOrder) {
    uint8_t a[1], b[1], c[1];
    std::vector<bp_retrieve_blocklet_t> v(3);
    bp_retrieve_blocklet_initialise(&v[0], nullptr, a, 5, 9, 0, 11, nullptr);
    bp_retrieve_blocklet_initialise(&v[1], nullptr, b, 5, 9, 0, 22, nullptr);
    bp_retrieve_blocklet_initialise(&v[2], nullptr, c, 1, 2, 0, 33, nullptr);
    bp_retrieve_blocklet_sort(v.data(), v.size());
    EXPECT_EQ(v[0].destination, c);
    EXPECT_EQ(v[0].length, 33u);
    EXPECT_EQ(v[1].destination, a);
    EXPECT_EQ(v[1].length, 11u);
    EXPECT_EQ(v[2].destination, b);
    EXPECT_EQ(v[2].length, 22u);
}

// The run is counted forward from the index and ends at a new cluster or at the count. With
// clusters 0, 3, 3, 3, 8, index 1 gives 3 and index 2 gives 2. A count of 3 cuts the run at index
// 1 down to 2, and an index at or past the count gives 0.
TEST(RetrieveBlocklet, RunLengthTable) {
    auto v = make({{0, 1, 0}, {3, 1, 0}, {3, 2, 0}, {3, 3, 0}, {8, 1, 0}});
    struct Case {
        uint64_t count, index, run;
    };
    const std::vector<Case> cases = {
        {5, 0, 1}, {5, 1, 3}, {5, 2, 2}, {5, 4, 1}, {5, 5, 0}, {5, 9, 0}, {3, 1, 2}, {0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bp_retrieve_blocklet_run_length(v.data(), c.count, c.index), c.run)
            << "count " << c.count << " index " << c.index;
    }
}

TEST(RetrieveBlocklet, DataRequestTakesDestinationLengthAndSlot) {
    uint8_t memory[64];
    bp_retrieve_blocklet_t r;
    bp_retrieve_blocklet_initialise(&r, nullptr, memory, 77, 12, 0, 64, nullptr);
    // The fill leaves the slot unknown, so it is set by hand, as a lookup in the cluster would do
    // before a request is made.
    r.slot = 31;
    bp_cluster_data_request_t request;
    // With 0xCD in every byte, the zeros expected for compressed, flags and returned_length must
    // have been written by the call.
    memset(&request, 0xCD, sizeof(request));
    bp_retrieve_blocklet_init(&request, &r);
    EXPECT_EQ(request.buffer, memory);
    EXPECT_EQ(request.buffer_size, 64u);
    EXPECT_EQ(request.slot, 31u);
    EXPECT_EQ(request.compressed, 0u);
    EXPECT_EQ(request.flags, 0u);
    EXPECT_EQ(request.returned_length, 0u);
}

TEST(RetrieveBlocklet, FillPatternTable) {
    struct Case {
        uint32_t pattern;
        uint64_t length;
    };
    // The lengths fall below, on and just past multiples of the 4-byte pattern, and include 0 and
    // two long fills.
    const std::vector<Case> cases = {
        {0x04030201, 6}, {0x04030201, 0}, {0x04030201, 1}, {0x04030201, 3},  {0x04030201, 4},
        {0xDEADBEEF, 5}, {0xDEADBEEF, 9}, {0xDEADBEEF, 4097}, {0, 13},       {0x000000FF, 70000},
    };
    for (const auto &c : cases) {
        // One extra 0x5A byte follows the filled range in both buffers, so a write past the length
        // breaks the comparison. It also gives length 0 something to compare.
        std::vector<uint8_t> got(c.length + 1, 0x5A), want(c.length + 1, 0x5A);
        // The pattern repeats with its lowest byte first. For 0x04030201 and i = 5, 5 % 4 is 1,
        // the shift is 8 bits and the byte is 0x02.
        for (uint64_t i = 0; i < c.length; i++) want[i] = uint8_t(c.pattern >> (8 * (i % 4)));
        bp_retrieve_blocklet_fill_pattern(got.data(), c.length, c.pattern);
        EXPECT_EQ(got, want) << std::hex << c.pattern << " over " << std::dec << c.length;
    }
    // Repeats one case against literal bytes, so that a mistake in the reference formula above
    // cannot hide the same mistake in the fill.
    uint8_t six[6];
    bp_retrieve_blocklet_fill_pattern(six, 6, 0x04030201);
    EXPECT_EQ(std::vector<uint8_t>(six, six + 6), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2}));
}

}  // namespace
