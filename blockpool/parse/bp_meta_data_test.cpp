// Tests of metadata records and arrays: the serialised form, lists, filter
// and insert round trips, find range, trim and the deserialise rules.
#include "blockpool/parse/bp_meta_data.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

namespace {

// Checks metadata records and record arrays against values worked out by hand or by an independent
// count. serialise builds one record and returns its bytes, a header followed by the payload, and
// concat joins such strings into the lists that the list and deserialise tests feed in. The array
// tests fill an array in ascending offset order, run filter, insert, overlap, find range, trim or
// deserialise on it, then destroy it. They also check that nothing was reported along the way,
// while the misuse test expects exact messages.
std::vector<uint8_t> serialise(uint64_t offset, const std::vector<uint8_t> &bytes, uint8_t type = 10,
                               uint8_t flag = 0) {
    bp_meta_data r;
    bp_meta_data_initialise(&r, type, 1, flag, offset, bytes.data(), bytes.size());
    std::vector<uint8_t> out(BP_META_DATA_HEADER + bytes.size());
    bp_meta_data_serialise(&r, out.data(), out.size());
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Error stacks take their memory from the banks.
class MetaData : public test_capture::BankTest {};

TEST_F(MetaData, SerialisedForm) {
    std::vector<uint8_t> bytes = {0xAA, 0xBB};
    auto s = serialise(0x0102030405060708ull, bytes, 17, 1);
    // Four magic bytes, type 17, two one-byte fields that are both 1 here, the offset in 8
    // little-endian bytes and the length 2 in 4 little-endian bytes: 4 + 3 + 8 + 4 = 19 bytes
    // before the payload.
    const uint8_t want[] = {0xE9, 0x1A, 0x39, 0x91, 17, 1, 1, 8, 7, 6, 5, 4, 3, 2, 1,
                            2,    0,    0,    0,    0xAA, 0xBB};
    ASSERT_EQ(s, std::vector<uint8_t>(want, want + sizeof want));
    bp_meta_data r;
    ASSERT_TRUE(bp_meta_data_deserialise(&r, s.data(), s.size()));
    EXPECT_EQ(r.offset, 0x0102030405060708ull);
    EXPECT_EQ(r.length, 2u);
    // The record points into the input rather than holding a copy, so s has to outlive r.
    EXPECT_EQ(r.data, s.data() + 19);
    EXPECT_EQ(bp_meta_data_get_flag(&r), 1);
    EXPECT_EQ(bp_meta_data_get_filter_type(&r), 17);

    // Length 0 gives 19 bytes and reads back.
    auto empty = serialise(5, {});
    ASSERT_EQ(empty.size(), 19u);
    EXPECT_TRUE(bp_meta_data_deserialise(&r, empty.data(), 19));
    EXPECT_EQ(r.length, 0u);
    // 18 bytes, a wrong magic or a length beyond the bytes do not.
    EXPECT_FALSE(bp_meta_data_deserialise(&r, empty.data(), 18));
    // One byte short leaves a single payload byte after the 19-byte header, while the header
    // states 2.
    EXPECT_FALSE(bp_meta_data_deserialise(&r, s.data(), s.size() - 1));
    s[0] ^= 1;
    EXPECT_FALSE(bp_meta_data_deserialise(&r, s.data(), s.size()));
}

TEST_F(MetaData, SerialisedList) {
    auto a = concat({serialise(100, {1, 2}), serialise(50, {3})});
    // Offsets 100 then 50 go down, which is enough to refuse the list.
    EXPECT_FALSE(bp_meta_data_is_serialised_list(a.data(), a.size()));
    auto b = concat({serialise(100, {1, 2}), serialise(100, {3})});
    // Equal offsets pass: the list check wants offsets that do not decrease. Array deserialise is
    // stricter and refuses a region that starts inside the previous one.
    EXPECT_TRUE(bp_meta_data_is_serialised_list(b.data(), b.size()));
    EXPECT_FALSE(bp_meta_data_is_serialised_list(b.data(), b.size() - 1));
    b.push_back(0);
    // The records must use up the bytes exactly; the one left over here cannot form a record. An
    // empty input is not a list either.
    EXPECT_FALSE(bp_meta_data_is_serialised_list(b.data(), b.size()));
    EXPECT_FALSE(bp_meta_data_is_serialised_list(b.data(), 0));
}

TEST_F(MetaData, FilterThenInsertRestores) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
    bp_meta_data_array *a = bp_meta_data_array_create();
    bp_meta_data r;
    // data[i] stands at stream offset 5000 + i, so the record at 5100 takes its payload from data
    // + 100.
    bp_meta_data_initialise(&r, 10, 1, 0, 5100, data.data() + 100, 10);
    bp_meta_data_array_add(a, &r);
    bp_meta_data_initialise(&r, 10, 1, 0, 5500, data.data() + 500, 20);
    bp_meta_data_array_add(a, &r);
    std::vector<uint8_t> out(1000);
    uint64_t n = 0;
    bp_meta_data_array_filter(a, data.data(), 5000, 1000, out.data(), out.size(), &n);
    // 1000 bytes less the two regions of 10 and 20.
    ASSERT_EQ(n, 970u);
    EXPECT_EQ(memcmp(out.data(), data.data(), 100), 0);
    // With 10 bytes cut at 100, output byte 100 is data byte 110, and the next 390 bytes run up to
    // data byte 499, just before the second region.
    EXPECT_EQ(memcmp(out.data() + 100, data.data() + 110, 390), 0);
    EXPECT_EQ(bp_meta_data_array_overlap_length(a, 5000, 1000), 30u);
    // The window 5105 to 5505 clips both records: 5 bytes remain of the first and 5 of the second.
    EXPECT_EQ(bp_meta_data_array_overlap_length(a, 5105, 400), 10u);
    // Insert works in place. The 970 filtered bytes sit at the front of out and spread to 1000 as
    // the record payloads go back in, so the buffer must have the full unfiltered size.
    bp_meta_data_array_insert(a, 0, out.data(), 5000, 1000);
    EXPECT_EQ(out, data);
    EXPECT_TRUE(test_capture::reports().empty());
    bp_meta_data_array_destroy(a);
}

TEST_F(MetaData, RandomRegionSetsRoundTrip) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(20);
    for (int round = 0; round < 200; round++) {
        const uint64_t base = rng() % 100000;
        const uint64_t size = 1 + rng() % 5000;
        std::vector<uint8_t> data(size);
        for (auto &b : data) b = uint8_t(rng());
        bp_meta_data_array *a = bp_meta_data_array_create();
        uint64_t at = 0, regions = 0;
        while (at < size) {
            // The gap can be 0, so regions may touch, and a region's length can also be 0. Both
            // are cases the array has to cope with.
            at += rng() % 600;
            if (at >= size) break;
            uint64_t len = std::min<uint64_t>(size - at, rng() % 300);
            bp_meta_data r;
            bp_meta_data_initialise(&r, 10, 1, 0, base + at, data.data() + at, len);
            bp_meta_data_array_add(a, &r);
            regions += len;
            at += len;
        }
        std::vector<uint8_t> out(size);
        uint64_t n = 0;
        bp_meta_data_array_filter(a, data.data(), base, size, out.data(), out.size(), &n);
        // Regions do not overlap by construction, so the sum of their lengths is exactly what the
        // filter removes.
        ASSERT_EQ(n, size - regions);
        // Insert over a window that clips records at both ends.
        uint64_t lo = rng() % size, hi = lo + rng() % (size - lo + 1);
        // hi lies between lo and size, both included, so the window can be empty or reach the end
        // of the data.
        std::vector<uint8_t> window(hi - lo);
        uint64_t overlap = bp_meta_data_array_overlap_length(a, base + lo, hi - lo);
        uint64_t m = 0;
        {
            // The filtered bytes of the window are the data bytes not in a region.
            std::vector<bool> in_region(size, false);
            // The expected bytes come from the array's own records and not from the filter, so an
            // error in filter cannot hide one in insert.
            for (uint64_t i = 0; i < bp_meta_data_array_count(a); i++) {
                const bp_meta_data *r = bp_meta_data_array_get(a, i);
                for (uint64_t k = 0; k < r->length; k++) in_region[r->offset - base + k] = true;
            }
            for (uint64_t k = lo; k < hi; k++)
                if (!in_region[k]) window[m++] = data[k];
        }
        // Ties overlap_length to the independent count: kept bytes plus overlap must fill the
        // window.
        ASSERT_EQ(m, hi - lo - overlap);
        bp_meta_data_array_insert(a, 0, window.data(), base + lo, hi - lo);
        ASSERT_EQ(0, memcmp(window.data(), data.data() + lo, hi - lo)) << "round " << round;
        bp_meta_data_array_destroy(a);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(MetaData, DeserialiseReplacesLaterOffsets) {
    bp_meta_data_array *a = bp_meta_data_array_create();
    auto old = concat({serialise(500, std::vector<uint8_t>(50, 1)),
                       serialise(700, std::vector<uint8_t>(50, 2)),
                       serialise(900, std::vector<uint8_t>(50, 3))});
    ASSERT_EQ(bp_meta_data_array_deserialise(a, old.data(), old.size()), nullptr);
    ASSERT_EQ(bp_meta_data_array_count(a), 3u);
    // The list starts at 700, so the records held from 700 on (700 and 900) give way to the new
    // ones, while 500 stays: 1 + 2 = 3 records.
    auto next = concat({serialise(700, std::vector<uint8_t>(10, 4)),
                        serialise(800, std::vector<uint8_t>(10, 5))});
    ASSERT_EQ(bp_meta_data_array_deserialise(a, next.data(), next.size()), nullptr);
    ASSERT_EQ(bp_meta_data_array_count(a), 3u);
    EXPECT_EQ(bp_meta_data_array_get(a, 0)->offset, 500u);
    EXPECT_EQ(bp_meta_data_array_get(a, 1)->offset, 700u);
    EXPECT_EQ(bp_meta_data_array_get(a, 1)->data[0], 4);
    EXPECT_EQ(bp_meta_data_array_get(a, 2)->offset, 800u);
    // The last payload byte of the kept record shows that its data survived the replacement.
    EXPECT_EQ(bp_meta_data_array_get(a, 0)->data[49], 1);

    // Refused: a bad record, a region running past 2^64, a region starting
    // inside the one before it.
    const std::vector<std::vector<uint8_t>> refused = {
        {1, 2, 3},
        serialise(UINT64_MAX - 5, std::vector<uint8_t>(10, 0)),
        concat({serialise(1000, std::vector<uint8_t>(100, 0)), serialise(1050, {1})}),
    };
    // Three bytes are less than a 19-byte header, UINT64_MAX - 5 + 10 wraps, and 1050 lies inside
    // 1000 to 1100. Each refusal returns an error stack that the caller must destroy.
    for (const auto &bad : refused) {
        ml_error_stack *e = bp_meta_data_array_deserialise(a, bad.data(), bad.size());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
        ml_error_stack_destroy(e);
    }
    EXPECT_TRUE(test_capture::reports().empty());
    bp_meta_data_array_destroy(a);
}

TEST_F(MetaData, FindRangeAndTrim) {
    bp_meta_data_array *a = bp_meta_data_array_create();
    std::vector<uint8_t> bytes(100, 9);
    bp_meta_data r;
    bp_meta_data_initialise(&r, 10, 1, 0, 500, bytes.data(), 100);
    bp_meta_data_array_add(a, &r);
    bp_meta_data_initialise(&r, 10, 1, 0, 650, bytes.data(), 30);
    bp_meta_data_array_add(a, &r);
    uint64_t first, count, overlap;
    // The window 590 to 660 takes 10 bytes of the first record (590 to 599) and 10 of the second
    // (650 to 659).
    bp_meta_data_array_find_range(a, 0, 590, 70, &first, &count, &overlap);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(overlap, 20u);
    // The window 600 to 650 fills the gap exactly. Ends are exclusive, so touching a record on
    // either side is no overlap.
    bp_meta_data_array_find_range(a, 0, 600, 50, &first, &count, &overlap);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(first, 0u);
    // One byte more reaches offset 650, the first byte of the second record.
    bp_meta_data_array_find_range(a, 0, 600, 51, &first, &count, &overlap);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(overlap, 1u);

    bp_meta_data_array_trim(a, 599);  // the first record ends after 599
    EXPECT_EQ(bp_meta_data_array_count(a), 2u);
    // The first record ends at 600, before 610, and is dropped; the second starts at 650 and
    // stays.
    bp_meta_data_array_trim(a, 610);
    ASSERT_EQ(bp_meta_data_array_count(a), 1u);
    EXPECT_EQ(bp_meta_data_array_get(a, 0)->offset, 650u);
    // Trim moves the surviving payload to the front of the buffer, so data pointers read before a
    // trim must be fetched again.
    EXPECT_EQ(bp_meta_data_array_get(a, 0)->data, a->buffer);
    EXPECT_EQ(a->used, 30u);
    EXPECT_TRUE(test_capture::reports().empty());
    bp_meta_data_array_destroy(a);
}

TEST_F(MetaData, Misuse) {
    std::vector<uint8_t> small(10);
    bp_meta_data r;
    uint8_t b[30] = {};
    // A 30-byte payload needs 19 + 30 = 49 bytes, far more than the 10 in small.
    bp_meta_data_initialise(&r, 10, 1, 0, 0, b, 30);
    bp_meta_data_serialise(&r, small.data(), small.size());
    bp_meta_data_set_data(&r, nullptr);
    // Both calls report and return instead of stopping, and the messages are kept in call order.
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"bp_meta_data_serialise: Buffer too small.",
                                        "bp_meta_data_set_data: Pointer is NULL."}));
}

}  // namespace
