// B+ tree header and node formats: orders and limits, the header's magic
// words and checks, node blocks round-tripped and damaged.
#include "common/disk/bplustree_node.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/runtime/test_capture.h"

using disk_test::take;

namespace {

// Exercises the size formulas and the block codec on buffers in memory, without a tree or a file.
// The two block tests write a good block, read it back, then spoil one thing at a time and look
// for the matching error text. The serialiser does not check key order, serials or links, so a
// wrong node can be written with a valid digest and reach the checks behind it.
class BplustreeNodeTest : public test_capture::BankTest {};

// Derives the orders from S, because bplustree_read_header refuses orders that do not fit the node
// size. Root and depth stay 0, so a test that wants a tree with nodes sets them itself.
bplustree_header header(uint32_t S, uint16_t K, uint16_t U) {
    bplustree_header h{};
    h.version = 1;
    h.key_width = K;
    h.user_length = U;
    h.internal_order = bplustree_internal_order(S, K, nullptr);
    h.leaf_order = bplustree_leaf_order(S, K, U, nullptr);
    h.max_levels = bplustree_max_levels(h.leaf_order, h.internal_order);
    return h;
}

TEST_F(BplustreeNodeTest, OrdersAndLimits) {
    struct {
        uint32_t S, K, U, internal, leaf;
        uint64_t levels;
    } cases[] = {
        {4096, 20, 0, 126, 126, 5},
        {8192, 32, 104, 185, 55, 5},
        {160, 4, 20, 7, 3, 0},
    };
    for (auto c : cases) {
        EXPECT_EQ(bplustree_internal_order(c.S, c.K, nullptr), c.internal) << c.S;
        EXPECT_EQ(bplustree_leaf_order(c.S, c.K, c.U, nullptr), c.leaf) << c.S;
        // A 0 in the table means the level count is not compared; that row, with leaf order 3,
        // tests only the orders.
        if (c.levels != 0) {
            EXPECT_EQ(bplustree_max_levels(c.leaf, c.internal), c.levels) << c.S;
        }
    }
    EXPECT_EQ(bplustree_min_node_size(32, 104), 4u * (32 + 104 + 22));
    uint32_t rem = 0;
    bplustree_leaf_order(4096, 20, 0, &rem);
    // 32 is the element size, 20 + 12 with no user data, so 4056 % 32 leaves 24.
    EXPECT_EQ(rem, (4096u - 40) % 32);
}

TEST_F(BplustreeNodeTest, HeaderRoundTripAndMagicWords) {
    bplustree_header h = header(4096, 20, 8);
    // Depth 1 needs a root other than 0, or the read below would fail.
    h.root = 7;
    h.leaf_index = 7;
    h.depth = 1;
    // Eight different bytes show up a wrong byte order or offset: the lowest, 0x08, must land at
    // offset 43.
    h.modifications = 0x0102030405060708ull;
    h.reserved51[0] = 0xEE;
    uint8_t b[84];
    bplustree_write_header(&h, true, b, 84);
    EXPECT_EQ(b[0], 0xD8);  // 0xB7E0B3D8 little-endian
    EXPECT_EQ(b[43], 0x08);
    bplustree_header r{};
    uint32_t magic = 0;
    ASSERT_OK(bplustree_read_header(&r, b, 84, 4096, false, "t", nullptr, &magic));
    EXPECT_TRUE(r.clean);
    EXPECT_EQ(r.root, 7u);
    EXPECT_EQ(r.modifications, h.modifications);
    EXPECT_EQ(r.reserved51[0], 0xEE);
    struct {
        uint32_t magic;
        bool accept_open;
        int32_t code;
        const char *text;
    } cases[] = {
        {BPLUSTREE_MAGIC_OPEN, true, 0, ""},
        {BPLUSTREE_MAGIC_OPEN, false, 211, "B+ tree not shut down correctly, may be corrupt."},
        {BPLUSTREE_MAGIC_UNCLEAN, true, 211, "B+ tree not shut down correctly, may be corrupt."},
        {0x24FA26CE, true, 213, "B+ tree too old."},
        {0xF167AA6E, true, 212, "B+ tree too new."},
        {0x12345678, true, 211, "B+ tree header magic number corrupt."},
    };
    for (auto c : cases) {
        uint8_t m[84];
        memcpy(m, b, 84);
        // Only the magic changes. The orders still fit 4096, so the read gets past them and
        // reaches the switch on the magic.
        memcpy(m, &c.magic, 4);
        int32_t code = 0;
        std::string t = take(bplustree_read_header(&r, m, 84, 4096, c.accept_open, "t", nullptr, &magic), &code);
        EXPECT_EQ(code, c.code) << std::hex << c.magic;
        // For the accepted case the expected text is empty, which is found in any string, so the
        // code comparison above decides it.
        EXPECT_NE(t.find(c.text), std::string::npos) << t;
    }
    // Byte 42, orders that do not fit the node size, a depth without root.
    uint8_t m[84];
    memcpy(m, b, 84);
    m[42] = 1;
    std::string t = take(bplustree_read_header(&r, m, 84, 4096, false, "t", nullptr, &magic));
    EXPECT_NE(t.find("B+ Tree header contains invalid data."), std::string::npos) << t;
    // The block itself is good. With 8192 the internal order would be 8152 / 32 = 254, not the
    // stored 126.
    t = take(bplustree_read_header(&r, b, 84, 8192, false, "t", nullptr, &magic));
    EXPECT_NE(t.find("orders"), std::string::npos) << t;
    // Starts again from the good block, since byte 42 of m is still set and would be reported
    // first. Clearing bytes 8 to 15 then zeroes the root while the depth stays 1.
    memcpy(m, b, 84);
    memset(m + 8, 0, 8);
    int32_t code = 0;
    t = take(bplustree_read_header(&r, m, 84, 4096, false, "t", nullptr, &magic), &code);
    EXPECT_EQ(code, 211);
    EXPECT_NE(t.find("B+ tree not empty with no root node."), std::string::npos) << t;
}

// Value and user bytes are derived from the serial, so a decoded element shows which one it was.
// Both neighbour links stay 0, which only a root may have.
bplustree_node leaf(uint64_t index, std::vector<std::pair<std::string, uint32_t>> keys, uint16_t U) {
    bplustree_node n{};
    n.magic1 = BPLUSTREE_NODE_MAGIC1;
    n.magic2 = BPLUSTREE_NODE_MAGIC2;
    n.index = index;
    n.level = 1;
    for (auto &k : keys) {
        bplustree_element e;
        e.key.assign(k.first.begin(), k.first.end());
        e.serial = k.second;
        e.value = 1000 + k.second;
        e.user.assign(U, static_cast<uint8_t>(k.second));
        n.elements.push_back(e);
    }
    return n;
}

TEST_F(BplustreeNodeTest, NodeBlocksRoundTripAndDamage) {
    const uint32_t S = 512;
    bplustree_header h = header(S, 4, 8);
    // Makes block 3 a root leaf, so it may hold few elements and have no neighbours.
    h.root = 3;
    h.depth = 1;
    // The repeated "aaaa" with serial 1 is deliberate: equal pairs are accepted, only falling
    // serials are not.
    bplustree_node n = leaf(3, {{"aaaa", 1}, {"aaaa", 1}, {"aaab", 2}, {"bbbb", 9}}, 8);
    std::vector<uint8_t> b(S);
    bplustree_node_serialise(&h, &n, b.data(), S);
    EXPECT_EQ(b[16], 1);  // level
    EXPECT_EQ(b[20], 4);  // count
    EXPECT_EQ(memcmp(&b[24], "aaaa", 4), 0);
    bplustree_node r;
    ASSERT_OK(bplustree_node_deserialise(&h, 1, 3, b.data(), S, 100, &r));
    ASSERT_EQ(r.elements.size(), 4u);
    EXPECT_EQ(r.elements[3].value, 1009u);
    EXPECT_EQ(r.elements[2].user, std::vector<uint8_t>(8, 2));
    // One flipped byte anywhere before the digest.
    for (uint32_t at : {0u, 17u, 30u, S - 17}) {
        std::vector<uint8_t> d = b;
        // The offsets hit the left link, the level, the first element's serial (bytes 28 to 31)
        // and, at 495, the last unused byte before the digest.
        d[at] ^= 0x10;
        std::string t = take(bplustree_node_deserialise(&h, 1, 3, d.data(), S, 100, &r));
        EXPECT_NE(t.find("B+ tree node deserialize failed."), std::string::npos) << at;
    }
    // Stored but wrong: descending serials, wrong level, too many elements.
    struct {
        bplustree_node node;
        // The level asked for when reading. The block stores the node's own level 1, so asking for
        // 2 gives the wrong-level error.
        uint32_t level;
        const char *text;
    } cases[] = {
        {leaf(3, {{"aaaa", 5}, {"aaaa", 4}}, 8), 1, "B+ Tree elements serial numbers out of order."},
        {leaf(3, {{"bbbb", 1}, {"aaaa", 2}}, 8), 1, "B+ Tree elements keys out of order."},
        {leaf(3, {{"aaaa", 1}}, 8), 2, "Deserializing B+ node with wrong level."},
        {leaf(4, {{"aaaa", 1}}, 8), 1, "B+ Tree non-root node with no neighbors."},
    };
    for (auto &c : cases) {
        bplustree_node_serialise(&h, &c.node, b.data(), S);
        // Index 4 is not the root 3, so that leaf is held to the rules for other nodes and fails
        // for having no neighbours.
        std::string t = take(bplustree_node_deserialise(&h, c.level, c.node.index, b.data(), S, 100, &r));
        EXPECT_NE(t.find(c.text), std::string::npos) << c.text << ": " << t;
    }
    // An internal element naming node 0 is corruption.
    bplustree_node in = leaf(3, {{"aaaa", 1}, {"bbbb", 1}}, 0);
    in.level = 2;
    // 0 is below the block count of 100, so it passes the range check and is caught by the later
    // check of the elements.
    in.elements[0].value = 0;
    in.elements[1].value = 5;
    // The root's level has to equal the depth. Left at 1, the read would stop at that error before
    // looking at the elements.
    h.depth = 2;
    bplustree_node_serialise(&h, &in, b.data(), S);
    int32_t code = 0;
    std::string t = take(bplustree_node_deserialise(&h, 2, 3, b.data(), S, 100, &r), &code);
    EXPECT_EQ(code, 211);
    EXPECT_NE(t.find("names node 0"), std::string::npos) << "[" << t << "]";
}

}  // namespace
