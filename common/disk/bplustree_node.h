// B+ tree file and node formats: the 84-byte tree header (kept as the disk
// stash's user header), the node block (neighbour links, level, count,
// elements, MD5 last) and the limits derived from the node size. All
// little-endian. Nodes in memory keep their elements in a sorted array.
//
// Invariants: a decoded header or node has passed every check here or the
// decoder returned code 211 (212, 213 for other format versions); stored
// values never reach an assertion: orders must match the formulas for the
// node size and the stored widths, an internal element never names block 0
// or a block beyond the stash, and counts never exceed the orders.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct ml_error_stack;
struct ml_log;

constexpr uint32_t BPLUSTREE_HEADER_SIZE = 84;
constexpr uint32_t BPLUSTREE_MAGIC_CLEAN = 0xB7E0B3D8;
constexpr uint32_t BPLUSTREE_MAGIC_OPEN = 0x893FF23C;
constexpr uint32_t BPLUSTREE_MAGIC_UNCLEAN = 0x5EC2A828;
constexpr int32_t BPLUSTREE_ERROR_NOT_REPAIRED = 203;
constexpr int32_t BPLUSTREE_ERROR_CORRUPT = 211;
constexpr int32_t BPLUSTREE_ERROR_TOO_NEW = 212;
constexpr int32_t BPLUSTREE_ERROR_TOO_OLD = 213;
constexpr uint32_t BPLUSTREE_NODE_MAGIC1 = 0xA5321FF1;
constexpr uint32_t BPLUSTREE_NODE_MAGIC2 = 0x5321456A;

// The header fields as the tree handle keeps them.
struct bplustree_header {
    uint32_t version;
    uint64_t root;
    uint64_t leaf_index;
    uint32_t depth;
    uint32_t internal_order;
    uint32_t leaf_order;
    uint16_t key_width;
    uint16_t user_length;
    uint16_t reserved40;
    uint64_t modifications;
    uint8_t reserved51[33];
    uint64_t max_levels;  // computed when read
    bool clean;           // set when the stored magic was the clean one
};

// The key bytes of an element: up to 32 bytes inside the element (no
// allocation, next to the element's other fields when searching), longer
// keys on the heap.
class bplustree_key {
public:
    bplustree_key() = default;
    bplustree_key(const bplustree_key &o) { assign(o.data(), o.data() + o.size_); }
    bplustree_key(bplustree_key &&o) noexcept { take(o); }
    bplustree_key &operator=(const bplustree_key &o) {
        if (this != &o) assign(o.data(), o.data() + o.size_);
        return *this;
    }
    bplustree_key &operator=(bplustree_key &&o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~bplustree_key() { release(); }
    template <class It>
    void assign(It first, It last) {
        size_t n = static_cast<size_t>(last - first);
        uint8_t *p = room(n);
        for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(first[i]);
        size_ = static_cast<uint32_t>(n);
    }
    const uint8_t *data() const { return heap_ != nullptr ? heap_ : inline_; }
    uint8_t *data() { return heap_ != nullptr ? heap_ : inline_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t &operator[](size_t i) { return data()[i]; }
    uint8_t operator[](size_t i) const { return data()[i]; }

private:
    static constexpr size_t INLINE = 32;
    uint8_t *room(size_t n) {
        if (n <= INLINE) {
            release();
            return inline_;
        }
        if (heap_ != nullptr && capacity_ >= n) return heap_;
        release();
        heap_ = new uint8_t[n];
        capacity_ = static_cast<uint32_t>(n);
        return heap_;
    }
    void release() {
        delete[] heap_;
        heap_ = nullptr;
        capacity_ = 0;
        size_ = 0;
    }
    void take(bplustree_key &o) {
        heap_ = o.heap_;
        capacity_ = o.capacity_;
        size_ = o.size_;
        if (heap_ == nullptr) __builtin_memcpy(inline_, o.inline_, size_);
        o.heap_ = nullptr;
        o.capacity_ = 0;
        o.size_ = 0;
    }
    uint8_t inline_[INLINE];
    uint8_t *heap_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

struct bplustree_element {
    uint64_t prefix;  // bplustree_key_prefix of the key: kept with it
    bplustree_key key;
    uint32_t serial;
    uint64_t value;  // leaf: the caller's value; internal: the child's index
    std::vector<uint8_t> user;
};

struct bplustree_node {
    uint32_t magic1;
    uint64_t index;
    uint64_t left;
    uint64_t right;
    uint32_t level;
    bool modified;
    bool on_disk;
    std::vector<bplustree_element> elements;  // in key, serial order
    uint32_t slots_used;  // the most elements held since read or created
    // The elements' key prefixes side by side for searching; rebuilt when
    // stale (every change marks the node modified, which makes it stale).
    std::vector<uint64_t> prefixes;
    bool prefixes_stale;
    uint32_t magic2;
};

// The first eight bytes of a key as a big-endian number (zero-padded):
// elements compare by it before they compare the rest of their keys.
inline uint64_t bplustree_key_prefix(const uint8_t *key, uint32_t length) {
    uint64_t v = 0;
    if (length >= 8) {
        __builtin_memcpy(&v, key, 8);
        return __builtin_bswap64(v);
    }
    for (uint32_t i = 0; i < 8; i++) v = (v << 8) | (i < length ? key[i] : 0);
    return v;
}
void bplustree_set_key(bplustree_element *e, const uint8_t *key, uint32_t length);

uint32_t bplustree_internal_order(uint32_t node_size, uint32_t key_width, uint32_t *remainder);
uint32_t bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_length,
                              uint32_t *remainder);
uint32_t bplustree_min_node_size(uint32_t key_width, uint32_t user_length);
uint64_t bplustree_max_levels(uint32_t leaf_order, uint32_t internal_order);
uint32_t bplustree_suggest_node_size(uint32_t node_size, uint32_t key_width, uint32_t user_length,
                                     uint32_t new_key_width, uint32_t new_user_length);

ml_error_stack *bplustree_corruption_error(const char *text);
ml_error_stack *bplustree_map_stash_error(ml_error_stack *e);

void bplustree_write_header(const bplustree_header *h, bool clean, uint8_t *block, uint64_t length);
// node_size 0 skips the order checks against the node size.
ml_error_stack *bplustree_read_header(bplustree_header *h, const uint8_t *block, uint64_t length,
                                      uint32_t node_size, bool accept_open, const char *display,
                                      ml_log *log, uint32_t *magic);

uint32_t bplustree_node_min_elements(const bplustree_header *h, uint32_t level, uint64_t index);
bool bplustree_node_is_underfull(const bplustree_header *h, const bplustree_node *n);
ml_error_stack *bplustree_node_verify_light(const bplustree_header *h, const bplustree_node *n,
                                            bool check_underflow, bool rebuild_mode);
void bplustree_node_serialise(const bplustree_header *h, const bplustree_node *n, uint8_t *block,
                              uint32_t node_size);
// Decodes block `index` read for `level`; block_count bounds the child
// indices of internal nodes (0: unchecked).
ml_error_stack *bplustree_node_deserialise(const bplustree_header *h, uint32_t level,
                                           uint64_t index, const uint8_t *block,
                                           uint32_t node_size, uint64_t block_count,
                                           bplustree_node *out, bool rebuild_mode = false);
