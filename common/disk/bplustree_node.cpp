// B+ tree header and node formats: see bplustree_node.h.
#include "common/disk/bplustree_node.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "common/disk/ml_disk_stash.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/sf_md5.h"

namespace {

// Turns tree headers and nodes into fixed-layout blocks and back, and derives the size limits both
// depend on. A header has to be decoded first, because its widths and orders set the element size
// and the count limit used for a node. When a node is read, its digest is checked before a field
// is used, then level, count and links, and last the key order through
// bplustree_node_verify_light. Decoders report bad input as an error stack and may leave their
// output partly filled, so it counts only when they return nullptr. The writers check the block
// size before they touch the block.
int compare(const bplustree_element &a, const bplustree_element &b) {
    size_t n = std::min(a.key.size(), b.key.size());
    int c = n == 0 ? 0 : memcmp(a.key.data(), b.key.data(), n);
    if (c != 0) return c;
    // When one key is the start of the other, the shorter sorts first: "ab" comes before "abc".
    // Serials are not compared here, so the caller has to break ties itself.
    return a.key.size() < b.key.size() ? -1 : a.key.size() > b.key.size() ? 1 : 0;
}

// The 12 bytes are the serial (4) and the value (8). Only leaves, at level 1, add user data: key
// width 32 and user length 104 give 148 bytes in a leaf and 44 above it.
uint32_t element_size(const bplustree_header *h, uint32_t level) {
    return uint32_t(h->key_width) + 12 + (level == 1 ? h->user_length : 0);
}

}  // namespace

// Sets both in one step, since a key changed on its own would leave the prefix describing the old
// bytes.
void bplustree_set_key(bplustree_element *e, const uint8_t *key, uint32_t length) {
    e->key.assign(key, key + length);
    e->prefix = bplustree_key_prefix(key, length);
}

// The 40 bytes are the 24 in front of the elements and the 16-byte digest at the end. Size 4096
// with key width 20 leaves 4056 bytes, so 4056 / 32 gives order 126 and remainder 24. A size below
// 40 gives 0 instead of wrapping.
uint32_t bplustree_internal_order(uint32_t S, uint32_t K, uint32_t *remainder) {
    uint32_t e = S < 40 ? 0 : S - 40;
    if (remainder != nullptr) *remainder = e % (K + 12);
    return e / (K + 12);
}

// As for internal nodes, with the user data added: 8192, 32 and 104 give 8152 / 148 = 55.
// bplustree_read_header recomputes both orders, so a change to either formula makes stored headers
// fail that check.
uint32_t bplustree_leaf_order(uint32_t S, uint32_t K, uint32_t U, uint32_t *remainder) {
    uint32_t e = S < 40 ? 0 : S - 40;
    if (remainder != nullptr) *remainder = e % (K + U + 12);
    return e / (K + U + 12);
}

// Equals 40 fixed bytes plus four leaf elements. Widths 32 and 104 give 632, and 592 / 148 is then
// exactly 4, the lowest order bplustree_read_header accepts.
uint32_t bplustree_min_node_size(uint32_t K, uint32_t U) { return 4 * (K + U + 22); }

// Assumes nodes only half full and rounds up the logarithm, to base half_internal, of 4294967295 /
// half_leaf. Orders of 126 and 126 give halves of 63 and about 4.35, so 5 levels.
uint64_t bplustree_max_levels(uint32_t leaf_order, uint32_t internal_order) {
    double half_leaf = floor(leaf_order / 2.0);
    double half_internal = ceil(internal_order / 2.0);
    // A half_internal of 1 would make the divisor log(1) = 0, and a half_leaf of 0 would divide by
    // zero. Orders of 4 or more never take this return.
    if (half_leaf < 1 || half_internal < 2) return 0;
    return static_cast<uint64_t>(ceil(log(4294967295.0 / half_leaf) / log(half_internal)));
}

uint32_t bplustree_suggest_node_size(uint32_t S, uint32_t K, uint32_t U, uint32_t K2,
                                     uint32_t U2) {
    uint32_t e = S - 40;
    uint32_t a = e / (K + U + 12) * (K2 + U2 + 12) - 40;
    uint32_t b = e / (K + 12) * (K2 + 12) - 40;
    uint32_t x = std::max(a, b);
    // The bound is bplustree_min_node_size(K2, U2) written out.
    ML_ASSERT(x >= 4 * (K2 + U2) + 88, "New node size is too small for supplied parameters.");
    // Doubling from 1 finds the smallest power of two not below x, so 5000 gives 8192. The second
    // loop condition stops at 0x80000000, where one more shift would make p 0 and the loop
    // endless.
    uint32_t p = 1;
    while (p < x && p < 0x80000000u) p <<= 1;
    return p;
}

ml_error_stack *bplustree_corruption_error(const char *text) {
    ml_error_stack *e = ml_error_stack_create(BPLUSTREE_ERROR_CORRUPT, "%s", text);
    ml_error_stack_push(e, "B+ tree corruption detected.");
    return e;
}

// Changes the code on the caller's own stack and returns the same pointer; nullptr, meaning
// success, passes through. A stash code not listed here becomes 211.
ml_error_stack *bplustree_map_stash_error(ml_error_stack *e) {
    if (e == nullptr) return nullptr;
    int32_t code = ml_error_stack_code(e);
    int32_t mapped = code == ML_DISK_STASH_WRITE       ? 222
                     : code == ML_DISK_STASH_READ      ? 221
                     : code == ML_DISK_STASH_NO_SPACE  ? 223
                     : code == ML_DISK_STASH_NO_MEMORY ? 224
                                                       : BPLUSTREE_ERROR_CORRUPT;
    ml_error_stack_set_code(e, mapped);
    return e;
}

// The magic follows the clean argument and not h->clean, so the caller decides which state the
// block declares.
void bplustree_write_header(const bplustree_header *h, bool clean, uint8_t *b, uint64_t length) {
    ML_ASSERT(length == BPLUSTREE_HEADER_SIZE, "Serialised block wrong size.");
    if (length != BPLUSTREE_HEADER_SIZE) return;
    memset(b, 0, length);
    ml_store_le32(b, clean ? BPLUSTREE_MAGIC_CLEAN : BPLUSTREE_MAGIC_OPEN);
    ml_store_le32(b + 4, h->version);
    ml_store_le64(b + 8, h->root);
    ml_store_le64(b + 16, h->leaf_index);
    ml_store_le32(b + 24, h->depth);
    ml_store_le32(b + 28, h->internal_order);
    ml_store_le32(b + 32, h->leaf_order);
    ml_store_le16(b + 36, h->key_width);
    ml_store_le16(b + 38, h->user_length);
    ml_store_le16(b + 40, h->reserved40);
    // The reader refuses a block whose byte 42 is not 0. This byte also puts the 64-bit counter at
    // the odd offset 43; the 33 reserved bytes then run from 51 to the end at 84.
    b[42] = 0;
    ml_store_le64(b + 43, h->modifications);
    memcpy(b + 51, h->reserved51, 33);
}

ml_error_stack *bplustree_read_header(bplustree_header *h, const uint8_t *b, uint64_t length,
                                      uint32_t node_size, bool accept_open, const char *display,
                                      ml_log *log, uint32_t *magic) {
    // This return leaves h and *magic untouched. Later failures come after the fields were filled
    // in.
    if (length != BPLUSTREE_HEADER_SIZE)
        return bplustree_corruption_error("B+ Tree header size mismatch.");
    *magic = ml_load_le32(b);
    h->version = ml_load_le32(b + 4);
    h->root = ml_load_le64(b + 8);
    h->leaf_index = ml_load_le64(b + 16);
    h->depth = ml_load_le32(b + 24);
    h->internal_order = ml_load_le32(b + 28);
    h->leaf_order = ml_load_le32(b + 32);
    h->key_width = ml_load_le16(b + 36);
    h->user_length = ml_load_le16(b + 38);
    h->reserved40 = ml_load_le16(b + 40);
    h->modifications = ml_load_le64(b + 43);
    memcpy(h->reserved51, b + 51, 33);
    h->clean = false;
    if (b[42] != 0) return bplustree_corruption_error("B+ Tree header contains invalid data.");
    // The orders must be the ones the node size and widths give.
    if (h->key_width < 4 || h->internal_order < 4 || h->leaf_order < 4 ||
        (node_size != 0 &&
         (h->internal_order != bplustree_internal_order(node_size, h->key_width, nullptr) ||
          h->leaf_order != bplustree_leaf_order(node_size, h->key_width, h->user_length, nullptr))))
        return bplustree_corruption_error("B+ Tree header orders do not match the node size.");
    // Computed only once both orders are known to be at least 4; the depth check below relies on
    // it.
    h->max_levels = bplustree_max_levels(h->leaf_order, h->internal_order);
    // The order check has already run, so a block with a foreign magic and orders that do not fit
    // is reported as 211, not as 212 or 213.
    switch (*magic) {
        case BPLUSTREE_MAGIC_CLEAN:
            h->clean = true;
            if (h->version > 1)
                return ml_error_stack_create(BPLUSTREE_ERROR_TOO_NEW, "B+ tree version too new.");
            if (!accept_open && h->modifications != 0 && log != nullptr)
                ML_LOG(log, ml_log_level::Warning,
                       "%s appears valid, however expected journal was empty or not present.",
                       display != nullptr ? display : "");
            break;
        case BPLUSTREE_MAGIC_OPEN:
            if (!accept_open)
                return ml_error_stack_create(BPLUSTREE_ERROR_CORRUPT,
                                             "B+ tree not shut down correctly, may be corrupt.");
            break;
        case BPLUSTREE_MAGIC_UNCLEAN:
            return ml_error_stack_create(BPLUSTREE_ERROR_CORRUPT,
                                         "B+ tree not shut down correctly, may be corrupt.");
        case 0x24FA26CE:
        case 0xC370735E:
            return ml_error_stack_create(BPLUSTREE_ERROR_TOO_OLD, "B+ tree too old.");
        case 0x823EB98B:
        case 0xC715144D:
        case 0xDB90C506:
        case 0xF167AA6E:
            return ml_error_stack_create(BPLUSTREE_ERROR_TOO_NEW, "B+ tree too new.");
        default:
            return ml_error_stack_create(BPLUSTREE_ERROR_CORRUPT,
                                         "B+ tree header magic number corrupt.");
    }
    // Depth 0 is an empty tree, for which the root field is not examined.
    if (h->depth != 0) {
        if (h->root == 0)
            return ml_error_stack_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree not empty with no root node.");
        if (h->depth > h->max_levels)
            return ml_error_stack_create(BPLUSTREE_ERROR_CORRUPT, "B+ tree too many levels.");
    }
    return nullptr;
}

// Leaves round half the order down and internal nodes round it up, as bplustree_max_levels does:
// orders 55 and 185 give 27 and 93. The root is exempt and needs one element as a leaf or two
// children above that.
uint32_t bplustree_node_min_elements(const bplustree_header *h, uint32_t level, uint64_t index) {
    bool root = index == h->root;
    if (level == 1) return root ? 1 : h->leaf_order / 2;
    return root ? 2 : (h->internal_order + 1) / 2;
}

bool bplustree_node_is_underfull(const bplustree_header *h, const bplustree_node *n) {
    return n->elements.size() < bplustree_node_min_elements(h, n->level, n->index);
}

ml_error_stack *bplustree_node_verify_light(const bplustree_header *h, const bplustree_node *n,
                                            bool check_underflow, bool rebuild_mode) {
    if (n->index == 0) return bplustree_corruption_error("B+ Tree node with no index.");
    bool leaf = n->level == 1;
    if (n->elements.size() > (leaf ? h->leaf_order : h->internal_order))
        return bplustree_corruption_error(leaf ? "B+ leaf node with too many elements."
                                               : "B+ internal node with too many elements.");
    if (n->index == h->root) {
        if (n->left != 0) return bplustree_corruption_error("B+ Tree root node with left neighbor.");
        if (n->right != 0) return bplustree_corruption_error("B+ Tree root node with right neighbor.");
        if (n->elements.empty())
            return bplustree_corruption_error(leaf ? "B+ Tree root leaf node with no elements."
                                                   : "B+ Tree root internal node with no children.");
        if (n->level != h->depth) return bplustree_corruption_error("B+ Tree root node has wrong level.");
    } else if (check_underflow && !rebuild_mode) {
        // A level below the root has at least two nodes, so one of them without any neighbour
        // cannot belong to the tree. Rebuild mode skips this whole branch.
        if (n->left == 0 && n->right == 0)
            return bplustree_corruption_error("B+ Tree non-root node with no neighbors.");
        if (bplustree_node_is_underfull(h, n))
            return bplustree_corruption_error("B+ Tree non-root node with insufficient elements.");
        if (n->level == h->depth) return bplustree_corruption_error("B+ Tree non-root node has root level.");
    }
    for (size_t i = 0; i < n->elements.size(); i++) {
        const bplustree_element &e = n->elements[i];
        if (e.key.size() != h->key_width)
            return bplustree_corruption_error(i == 0 ? "B+ Tree first element has incorrect key width."
                                                     : "B+ Tree element has incorrect key width.");
        if (e.serial == 0) return bplustree_corruption_error("B+ Tree element with serial number 0.");
        if (!leaf && e.value == 0)
            return bplustree_corruption_error("B+ Tree internal element names node 0.");
        if (i == 0) continue;
        int c = compare(n->elements[i - 1], e);
        if (c > 0) return bplustree_corruption_error("B+ Tree elements keys out of order.");
        // Equal keys are ordered by serial. Only a falling serial is refused, so a repeated key
        // and serial pair passes.
        if (c == 0 && e.serial < n->elements[i - 1].serial)
            return bplustree_corruption_error("B+ Tree elements serial numbers out of order.");
    }
    return nullptr;
}

void bplustree_node_serialise(const bplustree_header *h, const bplustree_node *n, uint8_t *b,
                              uint32_t S) {
    uint32_t E = element_size(h, n->level);
    // 64-bit arithmetic keeps a large element count from wrapping and slipping past the size
    // check.
    uint64_t end = 24 + uint64_t(n->elements.size()) * E;
    ML_ASSERT(end + 16 <= S, "Data block too small for node!");
    if (end + 16 > S) return;
    // Zeroes the space behind the last element too. The digest covers it, so equal nodes give
    // equal blocks and no old memory reaches the disk.
    memset(b, 0, S);
    ml_store_le64(b, n->left);
    ml_store_le64(b + 8, n->right);
    ml_store_le32(b + 16, n->level);
    ml_store_le32(b + 20, static_cast<uint32_t>(n->elements.size()));
    uint8_t *p = b + 24;
    for (const bplustree_element &e : n->elements) {
        // Copies key_width bytes whatever the key's own size, so each key must already have that
        // width, and in a leaf the user data must hold at least user_length bytes.
        memcpy(p, e.key.data(), h->key_width);
        ml_store_le32(p + h->key_width, e.serial);
        ml_store_le64(p + h->key_width + 4, e.value);
        if (n->level == 1 && h->user_length != 0)
            memcpy(p + h->key_width + 12, e.user.data(), h->user_length);
        p += E;
    }
    sf_md5_digest(b, S - 16, b + S - 16);
}

ml_error_stack *bplustree_node_deserialise(const bplustree_header *h, uint32_t level,
                                           uint64_t index, const uint8_t *b, uint32_t S,
                                           uint64_t block_count, bplustree_node *out, bool rebuild_mode) {
    // The size test comes first because S - 16 would wrap for a smaller S.
    if (S < 40 || !sf_md5_verify(b, S - 16, b + S - 16))
        return bplustree_corruption_error("B+ tree node deserialize failed.");
    out->magic1 = BPLUSTREE_NODE_MAGIC1;
    out->magic2 = BPLUSTREE_NODE_MAGIC2;
    out->index = index;
    out->left = ml_load_le64(b);
    out->right = ml_load_le64(b + 8);
    out->level = level;
    out->modified = false;
    out->on_disk = true;
    out->elements.clear();
    // The caller knows the level from its way down the tree; a block of another level would be
    // split into elements of the wrong size.
    if (ml_load_le32(b + 16) != level)
        return bplustree_corruption_error("Deserializing B+ node with wrong level.");
    uint32_t n = ml_load_le32(b + 20);
    uint32_t order = level == 1 ? h->leaf_order : h->internal_order;
    uint32_t E = element_size(h, level);
    // An empty node is never valid on disk, as an empty tree has depth 0 and no nodes. The bounds
    // on n come before the resize, so a stored count cannot cause a huge allocation or a read past
    // the block.
    if (n == 0 || n > order || 24 + uint64_t(n) * E + 16 > S)
        return bplustree_corruption_error("Deserializing B+ node with invalid element count.");
    // A link of 0 means no neighbour and passes.
    if ((block_count != 0 && (out->left >= block_count || out->right >= block_count)))
        return bplustree_corruption_error("B+ Tree node neighbor out of range.");
    out->elements.resize(n);
    out->slots_used = n;
    out->prefixes_stale = true;
    const uint8_t *p = b + 24;
    for (uint32_t i = 0; i < n; i++, p += E) {
        bplustree_element &e = out->elements[i];
        bplustree_set_key(&e, p, h->key_width);
        e.serial = ml_load_le32(p + h->key_width);
        e.value = ml_load_le64(p + h->key_width + 4);
        if (level == 1) e.user.assign(p + h->key_width + 12, p + h->key_width + 12 + h->user_length);
        // Leaf values belong to the caller and are not block numbers, so only internal ones are
        // bounded. A child of 0 gets through here and is refused by bplustree_node_verify_light.
        if (level != 1 && block_count != 0 && e.value >= block_count)
            return bplustree_corruption_error("B+ Tree internal element names a node out of range.");
    }
    return bplustree_node_verify_light(h, out, true, rebuild_mode);
}
