// Blocklet records and lists (see the header file): row elements at fixed
// offsets, the serialised rows in little-endian order, and the chunk with
// its MD5 whose size and digest are checked before any row is read.
#include "blockpool/store/blob/bp_blob_blocklet.h"

#include <string.h>

#include "blockpool/core/bp_error.h"
#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/signature.h"
#include "common/runtime/ml_byte_order.h"

namespace {

// Selects the digest in sg_create. The chunk code sets aside 16 bytes for the result, so another
// digest would also need a new chunk layout.
constexpr uint32_t MD5_ID = 9;
constexpr uint32_t BLOCKLET_DEAD = 0xF472E8F5;

// Offsets inside a row element.
constexpr size_t E_OFFSET = 0, E_CLUSTER = 8, E_LENGTH = 12, E_UNFILTERED = 16, E_FLAGS = 20, E_KEY = 24,
                 E_TAIL = 32;

// An element is 24 fixed bytes plus the whole hash, whose first 8 bytes sit at E_KEY and the rest
// at E_TAIL. Width 8 gives 32 bytes and no tail; width 16 gives 40 bytes with a tail of 8.
uint64_t element_size(uint64_t w) { return w + 24; }

// Elements are plain byte buffers, so values go in and out through memcpy, which needs neither
// alignment nor a struct that matches the layout.
template <typename T>
T field(const uint8_t *e, size_t at) {
    T v;
    memcpy(&v, e + at, sizeof(T));
    return v;
}
template <typename T>
void set_field(uint8_t *e, size_t at, T v) {
    memcpy(e + at, &v, sizeof(T));
}

// The caller provides 16 bytes at out. In write_chunk that is the end of the chunk itself, in
// read_chunk a local buffer.
void md5(const uint8_t *data, uint64_t length, uint8_t *out) {
    signature_t *sg = sg_create(MD5_ID);
    sg_digest(sg, data, length, out);
    sg_destroy(sg);
}

// Fills a row element; the hash is given as its bytes (key first).
void fill_element(uint8_t *e, uint64_t w, uint64_t offset, const uint8_t *hash, uint32_t cluster_or_pattern,
                  uint32_t length, uint32_t unfiltered, uint32_t flags) {
    set_field<uint64_t>(e, E_OFFSET, offset);
    set_field<uint32_t>(e, E_CLUSTER, cluster_or_pattern);
    set_field<uint32_t>(e, E_LENGTH, length);
    set_field<uint32_t>(e, E_UNFILTERED, unfiltered);
    set_field<uint32_t>(e, E_FLAGS, flags);
    // The key is kept as a number in host order, so it can be compared and returned without
    // conversion. Eight hash bytes are read whatever w is, which is why widths below 8 are refused
    // or raised elsewhere.
    set_field<uint64_t>(e, E_KEY, ml_load_le_n(hash, 8));
    // The test also keeps w - 8 from wrapping around.
    if (w > 8) memcpy(e + E_TAIL, hash + 8, w - 8);
}

// Inverse of the hash part of fill_element: the key goes back to little-endian bytes and the tail
// follows, so out receives the w bytes that were given, in the same order.
void element_hash(const uint8_t *e, uint64_t w, uint8_t *out) {
    ml_store_le_n(out, field<uint64_t>(e, E_KEY), 8);
    if (w > 8) memcpy(out + 8, e + E_TAIL, w - 8);
}

// Answers nullptr for an index at or past the count, so callers test the pointer before they read
// a field.
const uint8_t *row_at(const bp_blob_blocklet_list_t *l, uint64_t i) {
    if (i >= array_get_length(l->rows)) {
        ML_FAIL("Blocklet index out of range.");
        return nullptr;
    }
    return static_cast<const uint8_t *>(array_get(l->rows, i));
}

bool same_width(uint64_t a, uint64_t b) {
    if (a == b) return true;
    ML_FAIL("Hash width mismatch.");
    return false;
}

// The number of source rows a range copies, 0 when refused.
uint64_t range_count(const bp_blob_blocklet_list_t *source, uint64_t first, uint64_t count) {
    uint64_t n = array_get_length(source->rows);
    // A count of 0 means "to the end": with 10 rows and first 4 it becomes 6. When first is past
    // the end it stays 0 and the next test refuses the range.
    if (count == 0) count = first < n ? n - first : 0;
    // Testing first > n beforehand keeps n - first from wrapping, and comparing against the
    // difference avoids an overflow in first + count. With 10 rows and first 4, a count of 7 is
    // refused because only 6 remain.
    if (first > n || count > n - first) {
        ML_FAIL("Too few elements in array to copy.");
        return 0;
    }
    return count;
}

}  // namespace

bp_blob_blocklet_t *bp_blob_blocklet_create(uint64_t w) {
    if (w < 8) {
        ML_FAIL("Hash width too small.");
        w = 8;
    }
    auto *r = new bp_blob_blocklet_t();
    r->magic = BP_BLOB_BLOCKLET_MAGIC;
    // A new record has zeroed bytes but no row. The field getters require a non-empty record, so
    // bp_blob_blocklet_list_get has to fill it first.
    r->empty = 1;
    r->hash_width = w;
    r->row.assign(element_size(w), 0);
    return r;
}

void bp_blob_blocklet_destroy(bp_blob_blocklet_t *r) {
    if (r == nullptr) return;
    bp_blob_blocklet_check(r, false);
    // Overwriting the magic before the delete makes the record fail bp_blob_blocklet_check from
    // here on.
    r->magic = BLOCKLET_DEAD;
    delete r;
}

// The tests form one chain so that a NULL record is reported without being dereferenced. Callers
// that fill, empty or destroy a record pass false, those that read a row pass true.
void bp_blob_blocklet_check(const bp_blob_blocklet_t *r, bool require_non_empty) {
    if (r == nullptr) ML_FAIL("BLOB blocklet is NULL.");
    else if (r->magic != BP_BLOB_BLOCKLET_MAGIC) ML_FAIL("Leading magic.");
    else if (require_non_empty && r->empty) ML_FAIL("Blocklet empty.");
}

void bp_blob_blocklet_set_empty(bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, false);
    // Only the mark changes; the row bytes and the hash width stay, so the record can be filled
    // again without a new allocation.
    r->empty = 1;
}

bool bp_blob_blocklet_is_empty(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, false);
    return r->empty != 0;
}

uint64_t bp_blob_blocklet_get_hash_width(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, false);
    return r->hash_width;
}

uint64_t bp_blob_blocklet_get_offset(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, true);
    return field<uint64_t>(r->row.data(), E_OFFSET);
}

uint64_t bp_blob_blocklet_get_hash_key(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, true);
    return field<uint64_t>(r->row.data(), E_KEY);
}

void bp_blob_blocklet_get_hash(const bp_blob_blocklet_t *r, void *destination, uint64_t length) {
    bp_blob_blocklet_check(r, true);
    // The length must be the full width: a shorter buffer is refused, not filled with a truncated
    // hash.
    if (length != r->hash_width) {
        ML_FAIL("Hash length mismatch.");
        return;
    }
    element_hash(r->row.data(), r->hash_width, static_cast<uint8_t *>(destination));
}

uint32_t bp_blob_blocklet_get_cluster(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, true);
    // Cluster number and pattern share the slot at E_CLUSTER, and the row's pattern flag tells
    // which one it holds. A pattern row therefore answers 0 here, and a cluster row answers 0 in
    // bp_blob_blocklet_get_pattern.
    if (field<uint32_t>(r->row.data(), E_FLAGS) & BP_BLOB_ROW_PATTERN) return 0;
    return field<uint32_t>(r->row.data(), E_CLUSTER);
}

uint32_t bp_blob_blocklet_get_pattern(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, true);
    if (!(field<uint32_t>(r->row.data(), E_FLAGS) & BP_BLOB_ROW_PATTERN)) return 0;
    return field<uint32_t>(r->row.data(), E_CLUSTER);
}

uint32_t bp_blob_blocklet_get_length(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, true);
    return field<uint32_t>(r->row.data(), E_LENGTH);
}

uint32_t bp_blob_blocklet_get_unfiltered_length(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, true);
    return field<uint32_t>(r->row.data(), E_UNFILTERED);
}

uint32_t bp_blob_blocklet_get_flags(const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_check(r, true);
    return field<uint32_t>(r->row.data(), E_FLAGS);
}

bool bp_blob_blocklet_has_flag(const bp_blob_blocklet_t *r, bp_blob_row_flag flag) {
    return (bp_blob_blocklet_get_flags(r) & flag) != 0;
}

// Compares what the rows refer to, not where they lie: the kind of row, the shared cluster or
// pattern slot and the 8-byte key. Offset, lengths, other flags and hash bytes after the eighth
// play no part, unlike in bp_blob_blocklet_list_equal.
bool bp_blob_blocklet_same(const bp_blob_blocklet_t *a, const bp_blob_blocklet_t *b) {
    bp_blob_blocklet_check(a, true);
    bp_blob_blocklet_check(b, true);
    const uint8_t *x = a->row.data(), *y = b->row.data();
    bool pa = field<uint32_t>(x, E_FLAGS) & BP_BLOB_ROW_PATTERN, pb = field<uint32_t>(y, E_FLAGS) & BP_BLOB_ROW_PATTERN;
    return pa == pb && field<uint32_t>(x, E_CLUSTER) == field<uint32_t>(y, E_CLUSTER) &&
           field<uint64_t>(x, E_KEY) == field<uint64_t>(y, E_KEY);
}

void bp_blob_blocklet_list_check(const bp_blob_blocklet_list_t *l) {
    if (l == nullptr) ML_FAIL("BLOB blocklet list is NULL.");
    else if (l->magic1 != BP_BLOB_BLOCKLET_LIST_MAGIC1) ML_FAIL("Leading magic.");
    else if (l->magic2 != BP_BLOB_BLOCKLET_LIST_MAGIC2) ML_FAIL("Trailing magic.");
}

// The list takes over the array: bp_blob_blocklet_list_destroy destroys it, so the caller must
// not. The element size has to be that of width w, because later copies take their size from the
// width alone.
bp_blob_blocklet_list_t *bp_blob_blocklet_list_wrap(uint64_t w, bool extended, array *rows) {
    if (array_get_element_size(rows) != element_size(w)) ML_FAIL("Array inconsistent with hash width.");
    auto *l = new bp_blob_blocklet_list_t();
    l->magic1 = BP_BLOB_BLOCKLET_LIST_MAGIC1;
    l->rows = rows;
    l->hash_width = w;
    l->extended = extended ? 1 : 0;
    l->magic2 = BP_BLOB_BLOCKLET_LIST_MAGIC2;
    return l;
}

bp_blob_blocklet_list_t *bp_blob_blocklet_list_create(uint64_t w, bool extended) {
    if (w < 8) {
        ML_FAIL("Hash length too short.");
        w = 8;
    }
    return bp_blob_blocklet_list_wrap(w, extended, array_create(element_size(w)));
}

bp_blob_blocklet_list_t *bp_blob_blocklet_list_duplicate(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    // Each list destroys its own rows, so the duplicate needs an array of its own.
    return bp_blob_blocklet_list_wrap(l->hash_width, l->extended != 0, array_duplicate(l->rows));
}

void bp_blob_blocklet_list_destroy(bp_blob_blocklet_list_t *l) {
    if (l == nullptr) return;
    bp_blob_blocklet_list_check(l);
    array_destroy(l->rows);
    l->rows = nullptr;
    // Both magics change, so a later bp_blob_blocklet_list_check on this object no longer matches.
    l->magic1 = BP_BLOB_BLOCKLET_LIST_DEAD1;
    l->magic2 = BP_BLOB_BLOCKLET_LIST_DEAD2;
    delete l;
}

bp_blob_blocklet_t *bp_blob_blocklet_list_new_blocklet(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    return bp_blob_blocklet_create(l->hash_width);
}

uint64_t bp_blob_blocklet_list_get_count(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    return array_get_length(l->rows);
}

void bp_blob_blocklet_list_set_count(bp_blob_blocklet_list_t *l, uint64_t count) {
    bp_blob_blocklet_list_check(l);
    if (count == 0) array_clear(l->rows);
    else array_set_length(l->rows, count);
}

void bp_blob_blocklet_list_reserve(bp_blob_blocklet_list_t *l, uint64_t count) {
    bp_blob_blocklet_list_check(l);
    // A request for 0 rows is passed on as 1, so the array is never asked for a minimum of 0.
    array_set_minimum_length(l->rows, count > 0 ? count : 1);
}

uint64_t bp_blob_blocklet_list_get_reserve(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    return array_get_minimum_length(l->rows);
}

uint64_t bp_blob_blocklet_list_get_hash_width(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    return l->hash_width;
}

bool bp_blob_blocklet_list_is_extended(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    return l->extended != 0;
}

void bp_blob_blocklet_list_append(bp_blob_blocklet_list_t *l, uint64_t offset, const void *hash,
                                  uint64_t hash_length, uint32_t cluster, uint32_t pattern, uint32_t length,
                                  uint32_t unfiltered_length, uint32_t flags) {
    bp_blob_blocklet_list_check(l);
    // The width is settled before the hash is read, because fill_element takes hash_width bytes
    // from the pointer without a length of its own.
    if (hash_length != l->hash_width) return (void)ML_FAIL("Hash width mismatch.");
    if (hash_length < 8) return (void)ML_FAIL("Hash too narrow.");
    // One slot stores either value, so exactly one may be given. A pattern row must come with
    // cluster 0, and its pattern may itself be 0; any other row needs a cluster other than 0 and a
    // pattern of 0.
    uint32_t stored = cluster;
    if (flags & BP_BLOB_ROW_PATTERN) {
        if (cluster != 0) return (void)ML_FAIL("Expecting no cluster number.");
        stored = pattern;
    } else {
        if (cluster == 0) return (void)ML_FAIL("Expecting cluster number.");
        if (pattern != 0) return (void)ML_FAIL("Expecting no pattern.");
    }
    std::vector<uint8_t> e(element_size(l->hash_width));
    fill_element(e.data(), l->hash_width, offset, static_cast<const uint8_t *>(hash), stored, length,
                 unfiltered_length, flags);
    array_append(l->rows, e.data());
}

void bp_blob_blocklet_list_append_blocklet(bp_blob_blocklet_list_t *l, const bp_blob_blocklet_t *r) {
    bp_blob_blocklet_list_check(l);
    bp_blob_blocklet_check(r, true);
    if (!same_width(l->hash_width, r->hash_width)) return;
    // Record and list elements have the same layout at equal width, so the row is copied whole.
    // Append's cluster and pattern rules are not applied again.
    array_append(l->rows, r->row.data());
}

void bp_blob_blocklet_list_get(const bp_blob_blocklet_list_t *l, uint64_t i, bp_blob_blocklet_t *r) {
    bp_blob_blocklet_list_check(l);
    bp_blob_blocklet_check(r, false);
    if (!same_width(l->hash_width, r->hash_width)) return;
    const uint8_t *e = row_at(l, i);
    if (e == nullptr) return;
    memcpy(r->row.data(), e, element_size(l->hash_width));
    // Cleared only after the copy: a refused width or index leaves the record as it was, empty or
    // holding its earlier row.
    r->empty = 0;
}

uint64_t bp_blob_blocklet_list_get_offset(const bp_blob_blocklet_list_t *l, uint64_t i) {
    bp_blob_blocklet_list_check(l);
    const uint8_t *e = row_at(l, i);
    // 0 is also a valid offset, so the answer alone does not reveal a bad index; callers keep i
    // below the count.
    return e ? field<uint64_t>(e, E_OFFSET) : 0;
}

uint32_t bp_blob_blocklet_list_get_length(const bp_blob_blocklet_list_t *l, uint64_t i) {
    bp_blob_blocklet_list_check(l);
    const uint8_t *e = row_at(l, i);
    return e ? field<uint32_t>(e, E_LENGTH) : 0;
}

uint32_t bp_blob_blocklet_list_get_unfiltered_length(const bp_blob_blocklet_list_t *l, uint64_t i) {
    bp_blob_blocklet_list_check(l);
    const uint8_t *e = row_at(l, i);
    return e ? field<uint32_t>(e, E_UNFILTERED) : 0;
}

void bp_blob_blocklet_list_get_hash(const bp_blob_blocklet_list_t *l, uint64_t i, void *destination,
                                    uint64_t length) {
    bp_blob_blocklet_list_check(l);
    if (destination == nullptr) return (void)ML_FAIL("Hash pointer is NULL.");
    if (length != l->hash_width) return (void)ML_FAIL("Hash length mismatch.");
    const uint8_t *e = row_at(l, i);
    if (e != nullptr) element_hash(e, l->hash_width, static_cast<uint8_t *>(destination));
}

void bp_blob_blocklet_list_append_range(bp_blob_blocklet_list_t *l, const bp_blob_blocklet_list_t *source,
                                        uint64_t first, uint64_t count) {
    // Inserting at the current count is an append. A count of 0 again means all source rows from
    // first on.
    bp_blob_blocklet_list_insert_range(l, bp_blob_blocklet_list_get_count(l), source, first, count);
}

void bp_blob_blocklet_list_insert_range(bp_blob_blocklet_list_t *l, uint64_t position,
                                        const bp_blob_blocklet_list_t *source, uint64_t first, uint64_t count) {
    bp_blob_blocklet_list_check(l);
    bp_blob_blocklet_list_check(source);
    if (!same_width(l->hash_width, source->hash_width)) return;
    count = range_count(source, first, count);
    // Reached both for a refused range and for one with nothing to copy, such as first equal to
    // the source's count; the list stays unchanged either way.
    if (count == 0) return;
    // A position equal to the count is allowed and appends.
    if (position > array_get_length(l->rows)) return (void)ML_FAIL("Insert position out of range.");
    // Copy first: the source may be the list itself.
    uint64_t size = element_size(l->hash_width);
    std::vector<uint8_t> copy(count * size);
    memcpy(copy.data(), array_get(source->rows, first), copy.size());
    // Rows from position on move up by count. Inserting rows 0 and 1 of the list A B C into itself
    // at position 1 opens A _ _ B C and ends as A A B B C.
    array_insert_gap(l->rows, position, count);
    memcpy(array_get(l->rows, position), copy.data(), copy.size());
}

void bp_blob_blocklet_list_remove_range(bp_blob_blocklet_list_t *l, uint64_t first, uint64_t count) {
    bp_blob_blocklet_list_check(l);
    uint64_t n = array_get_length(l->rows);
    // Here a count of 0 removes nothing; it does not mean "to the end" as it does when copying a
    // range.
    if (first > n || count > n - first) return (void)ML_FAIL("Too few elements in array to remove.");
    if (count > 0) array_remove_range(l->rows, first, count);
}

bool bp_blob_blocklet_list_equal(const bp_blob_blocklet_list_t *a, const bp_blob_blocklet_list_t *b) {
    bp_blob_blocklet_list_check(a);
    bp_blob_blocklet_list_check(b);
    if (a->hash_width != b->hash_width) return false;
    uint64_t n = array_get_length(a->rows);
    if (n != array_get_length(b->rows)) return false;
    // Elements have no padding and fill_element writes every byte, so one memcmp covers offset,
    // cluster or pattern, both lengths, flags and the full hash in order. The extended setting is
    // not compared.
    return n == 0 || memcmp(array_get_data(a->rows), array_get_data(b->rows), n * element_size(a->hash_width)) == 0;
}

// Besides the hash a row takes 8 bytes of offset, 4 of cluster or pattern, 4 of length and 1 of
// flags, 17 in all; an extended row adds 4 for the unfiltered length. Width 16 gives 33 or 37
// bytes.
uint64_t bp_blob_blocklet_row_size(uint64_t w, bool extended) { return w + (extended ? 21 : 17); }

uint64_t bp_blob_blocklet_list_serialised_size(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    return array_get_length(l->rows) * bp_blob_blocklet_row_size(l->hash_width, l->extended != 0);
}

// The caller provides bp_blob_blocklet_list_serialised_size bytes at the cursor, which is left
// just past the last row so that more data can follow.
void bp_blob_blocklet_list_write(const bp_blob_blocklet_list_t *l, uint8_t **cursor) {
    bp_blob_blocklet_list_check(l);
    uint64_t w = l->hash_width, n = array_get_length(l->rows);
    uint8_t *p = *cursor;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *e = static_cast<const uint8_t *>(array_get(l->rows, i));
        ml_store_le_n(p, field<uint64_t>(e, E_OFFSET), 8);
        element_hash(e, w, p + 8);
        ml_store_le_n(p + 8 + w, field<uint32_t>(e, E_CLUSTER), 4);
        ml_store_le_n(p + 12 + w, field<uint32_t>(e, E_LENGTH), 4);
        // Flags take one byte in a serialised row, so only the low 8 bits are kept.
        p[16 + w] = uint8_t(field<uint32_t>(e, E_FLAGS));
        if (l->extended) ml_store_le_n(p + 17 + w, field<uint32_t>(e, E_UNFILTERED), 4);
        p += bp_blob_blocklet_row_size(w, l->extended != 0);
    }
    *cursor = p;
}

// Replaces the list's rows with count rows from the cursor. There is no length to check against,
// so the caller must know that all of them are present; bp_blob_blocklet_list_read_chunk
// establishes this first.
void bp_blob_blocklet_list_read(bp_blob_blocklet_list_t *l, uint64_t count, const uint8_t **cursor) {
    bp_blob_blocklet_list_check(l);
    uint64_t w = l->hash_width;
    array_set_length(l->rows, 0);
    array_set_length(l->rows, count);
    const uint8_t *p = *cursor;
    for (uint64_t i = 0; i < count; i++) {
        uint8_t *e = static_cast<uint8_t *>(array_get(l->rows, i));
        // A row that is not extended carries no unfiltered length, so it reads back as 0 even if
        // the list that was written had one.
        uint32_t unfiltered = l->extended ? uint32_t(ml_load_le_n(p + 17 + w, 4)) : 0;
        fill_element(e, w, ml_load_le_n(p, 8), p + 8, uint32_t(ml_load_le_n(p + 8 + w, 4)), uint32_t(ml_load_le_n(p + 12 + w, 4)),
                     unfiltered, p[16 + w]);
        p += bp_blob_blocklet_row_size(w, l->extended != 0);
    }
    *cursor = p;
}

uint64_t bp_blob_blocklet_window_capacity(uint64_t w, uint64_t limit, uint64_t buffer_size) {
    // The count follows the in-memory element size, not the serialised one. If mb_good_size
    // answers 4096, width 16 gives 4096 / 40 = 102 rows, which a limit of 64 cuts to 64.
    uint64_t n = mb_good_size(buffer_size) / element_size(w);
    // A buffer smaller than one element still gives a window of one row, unless the limit is 0.
    if (n < 1) n = 1;
    return n < limit ? n : limit;
}

uint64_t bp_blob_blocklet_list_window_capacity(const bp_blob_blocklet_list_t *l, uint64_t limit,
                                               uint64_t buffer_size) {
    bp_blob_blocklet_list_check(l);
    return bp_blob_blocklet_window_capacity(l->hash_width, limit, buffer_size);
}

std::vector<uint8_t> bp_blob_blocklet_list_write_chunk(const bp_blob_blocklet_list_t *l) {
    bp_blob_blocklet_list_check(l);
    uint64_t rows = bp_blob_blocklet_list_serialised_size(l);
    // The chunk is a 4-byte row count, the rows and a 16-byte MD5. Three rows of width 16 that are
    // not extended take 4 + 99 + 16 = 119 bytes.
    std::vector<uint8_t> chunk(BP_BLOB_CHUNK_OVERHEAD + rows);
    ml_store_le_n(chunk.data(), array_get_length(l->rows), 4);
    uint8_t *cursor = chunk.data() + 4;
    bp_blob_blocklet_list_write(l, &cursor);
    // The digest covers the rows but not the count before them. It is written at the cursor, which
    // the row writer has just moved to the end of the rows.
    md5(chunk.data() + 4, rows, cursor);
    // Holds only if the rows took their computed size and BP_BLOB_CHUNK_OVERHEAD equals 4 + 16.
    if (cursor + 16 != chunk.data() + chunk.size()) ML_FAIL("Invalid serialisation.");
    return chunk;
}

ml_error_stack *bp_blob_blocklet_list_read_chunk(bp_blob_blocklet_list_t *l, const uint8_t *chunk,
                                                 uint64_t length) {
    bp_blob_blocklet_list_check(l);
    if (array_get_length(l->rows) != 0) {
        ML_FAIL("Blocklet list not empty.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Blocklet list not empty.");
    }
    // Comes before the count is loaded, since a shorter chunk might not even hold those 4 bytes.
    if (length < BP_BLOB_CHUNK_OVERHEAD) return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB blocklet list too small.");
    uint64_t n = ml_load_le_n(chunk, 4);
    // The count is at most 32 bits wide, and the product is formed in 64 bits.
    uint64_t rows = n * bp_blob_blocklet_row_size(l->hash_width, l->extended != 0);
    uint8_t digest[16];
    // The size test comes first and short-circuits, so the digest never runs past the chunk. It
    // also checks the count, which the MD5 leaves out: a count of 3 at width 16, not extended,
    // needs exactly 119 bytes. The comma expression fills digest before memcmp reads it.
    if (length != rows + BP_BLOB_CHUNK_OVERHEAD ||
        (md5(chunk + 4, rows, digest), memcmp(digest, chunk + 4 + rows, sizeof(digest)) != 0))
        return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB blocklet list checksum failed.");
    const uint8_t *cursor = chunk + 4;
    // The list is first changed here, after size and digest have matched, so a refused chunk
    // leaves it empty.
    bp_blob_blocklet_list_read(l, n, &cursor);
    if (cursor != chunk + 4 + rows) ML_FAIL("Bad deserialisation.");
    return nullptr;
}
