// Tests of the store and retrieve scratch-buffer sizes.
#include "blockpool/store/local/bp_stream_buffer_size.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1048576;

TEST(StreamBufferSize, Store) {
    struct Case {
        uint64_t memory, unit;
        uint8_t filter;
        uint64_t expected;
    };
    const Case cases[] = {
        {12 * MiB, MiB, 1, 6 * MiB},
        {12 * MiB, MiB, 3, 4 * MiB},
        {3 * MiB, MiB, 3, 2 * MiB},       // 1 MiB, rounded up to a 2 MiB page
        {30 * MiB, 4096, 4, 10 * MiB},
        {31457280, 512, 1, 16 * MiB},     // the default StoreBufferSize: 15 MiB up to 16
        {MiB, 2 * MiB, 1, 0},             // below one unit
        {5, 0, 1, 0},                     // no unit
    };
    for (const Case &c : cases)
        EXPECT_EQ(bp_store_stream_buffer_size(c.memory, c.unit, c.filter), c.expected)
            << c.memory << " " << c.unit << " " << int(c.filter);
}

TEST(StreamBufferSize, Retrieve) {
    EXPECT_EQ(bp_retrieve_stream_buffer_size(12 * MiB, 4096), 6 * MiB);
    EXPECT_EQ(bp_retrieve_stream_buffer_size(MiB, 4096), 2 * MiB);  // 512 KiB up to a page
    EXPECT_EQ(bp_retrieve_stream_buffer_size(4096, 4096), 0u);
}

}  // namespace
