// Metadata records and metadata arrays (see the header for the invariants).
#include "blockpool/parse/bp_meta_data.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Packs metadata regions into a byte format and keeps them in an array that can cut them out of
// stream data and later restore them. Array deserialise parses a packed list and appends each
// record through add, which copies the bytes to the end of the shared buffer. Filter and insert
// are inverse steps over the same records, and insert relies on find_range to pick the records
// touching its window. Since the bytes lie packed in record order, dropping records from either
// end is a matter of moving one boundary, and each reallocation must be followed by a pointer
// adjustment.
constexpr uint64_t TRIM_KEEP = 1 << 20;

uint64_t end_of(const bp_meta_data &r) { return r.offset + r.length; }

// Moves every record's data pointer from the old buffer (its address only)
// to the new one.
void rebase(bp_meta_data_array *a, uintptr_t old_buffer, uint8_t *new_buffer) {
    // Only the distance from the buffer start is kept: a record 100 bytes into the old buffer ends
    // up 100 bytes into the new one.
    for (bp_meta_data &r : a->records) r.data = new_buffer + (uintptr_t(r.data) - old_buffer);
}

bool grow(bp_meta_data_array *a, uint64_t need) {
    if (need <= a->capacity) return true;
    // Doubles from at least the initial size, so a need of 25000 goes 10240, 20480, 40960. Taking
    // the maximum also covers a capacity of 0, where doubling would never advance and realloc on a
    // null buffer acts as malloc.
    uint64_t capacity = std::max<uint64_t>(a->capacity, BP_META_DATA_ARRAY_INITIAL);
    while (capacity < need) {
        if (capacity > UINT64_MAX / 2) return false;
        capacity *= 2;
    }
    // The address is saved as an integer because the old pointer may not be used after realloc
    // succeeds. If realloc fails, buffer, capacity and records are left as they were.
    const uintptr_t old_buffer = uintptr_t(a->buffer);
    auto *p = static_cast<uint8_t *>(realloc(a->buffer, capacity));
    if (!p) return false;
    a->buffer = p;
    a->capacity = capacity;
    rebase(a, old_buffer, p);
    return true;
}

// Removes the records from index on; their bytes were the last ones added.
void drop_from(bp_meta_data_array *a, size_t index) {
    if (index >= a->records.size()) return;
    // The first dropped record's bytes start exactly where the kept bytes end, so its position
    // becomes the new used size. It must be read before the resize.
    a->used = uint64_t(a->records[index].data - a->buffer);
    a->records.resize(index);
}

}  // namespace

void bp_meta_data_initialise(bp_meta_data *r, uint8_t filter_type, uint8_t kind, uint8_t flag,
                             uint64_t offset, const uint8_t *data, uint64_t length) {
    r->flag = flag;
    r->filter_type = filter_type;
    r->kind = kind;
    r->offset = offset;
    r->length = length;
    r->data = data;
}

void bp_meta_data_finalise(bp_meta_data *r) {
    r->offset = 0;
    r->length = 0;
    r->data = nullptr;
}

void bp_meta_data_serialise(const bp_meta_data *r, uint8_t *buffer, uint64_t capacity) {
    // The length field on the wire has 32 bits, so a larger value would be cut off.
    if (r->length > 0xFFFFFFFFu) {
        ML_FAIL("Meta data length too large.");
        return;
    }
    if (capacity < BP_META_DATA_HEADER + r->length) {
        ML_FAIL("bp_meta_data_serialise: Buffer too small.");
        return;
    }
    ml_store_le32(buffer, BP_META_DATA_MAGIC);
    buffer[4] = r->filter_type;
    buffer[5] = r->kind;
    buffer[6] = r->flag ? 1 : 0;
    ml_store_le64(buffer + 7, r->offset);
    ml_store_le32(buffer + 15, uint32_t(r->length));
    if (r->length) memcpy(buffer + BP_META_DATA_HEADER, r->data, r->length);
}

bool bp_meta_data_deserialise(bp_meta_data *r, const uint8_t *buffer, uint64_t available) {
    if (available < BP_META_DATA_HEADER) return false;
    if (ml_load_le32(buffer) != BP_META_DATA_MAGIC) return false;
    uint64_t length = ml_load_le32(buffer + 15);
    // Subtracting the header is fine here because the first test ensured it fits; adding it to
    // length is avoided. The resulting record borrows from buffer and is valid only as long as
    // buffer is.
    if (available - BP_META_DATA_HEADER < length) return false;
    bp_meta_data_initialise(r, buffer[4], buffer[5], buffer[6] ? 1 : 0, ml_load_le64(buffer + 7),
                            buffer + BP_META_DATA_HEADER, length);
    return true;
}

bool bp_meta_data_is_serialised_list(const uint8_t *buffer, uint64_t length) {
    uint64_t at = 0;
    bool any = false;
    uint64_t previous = 0;
    while (at < length) {
        bp_meta_data r;
        if (!bp_meta_data_deserialise(&r, buffer + at, length - at)) return false;
        // Equal offsets are accepted; only a step backwards rejects the list.
        if (any && r.offset < previous) return false;
        previous = r.offset;
        any = true;
        at += BP_META_DATA_HEADER + r.length;
    }
    // An empty input is not a list. Reaching this point otherwise means the records filled length
    // exactly, as trailing bytes would have failed to parse.
    return any;
}

bool bp_meta_data_list_input_length(const uint8_t *buffer, uint64_t length, uint64_t *sum) {
    *sum = 0;
    if (!bp_meta_data_is_serialised_list(buffer, length)) return false;
    for (uint64_t at = 0; at < length;) {
        bp_meta_data r;
        if (!bp_meta_data_deserialise(&r, buffer + at, length - at)) return false;
        // Lengths 10, 5 and 7 with flags 0, 1 and 0 give 17.
        if (r.flag == 0) *sum += r.length;
        at += BP_META_DATA_HEADER + r.length;
    }
    return true;
}

uint8_t bp_meta_data_get_flag(const bp_meta_data *r) { return r->flag; }
uint8_t bp_meta_data_get_filter_type(const bp_meta_data *r) { return r->filter_type; }
uint8_t bp_meta_data_get_kind(const bp_meta_data *r) { return r->kind; }
uint64_t bp_meta_data_get_offset(const bp_meta_data *r) { return r->offset; }
uint64_t bp_meta_data_get_length(const bp_meta_data *r) { return r->length; }
const uint8_t *bp_meta_data_get_data(const bp_meta_data *r) {
    if (!r->data) ML_FAIL("bp_meta_data_get_data: Pointer is NULL.");
    return r->data;
}
void bp_meta_data_set_offset(bp_meta_data *r, uint64_t offset) { r->offset = offset; }
void bp_meta_data_set_length(bp_meta_data *r, uint64_t length) { r->length = length; }
void bp_meta_data_set_data(bp_meta_data *r, const uint8_t *data) {
    if (!data) {
        ML_FAIL("bp_meta_data_set_data: Pointer is NULL.");
        return;
    }
    r->data = data;
}

// ---- array ----

bp_meta_data_array *bp_meta_data_array_create() {
    auto *a = new bp_meta_data_array();
    a->magic1 = BP_META_DATA_ARRAY_MAGIC1;
    a->magic2 = BP_META_DATA_ARRAY_MAGIC2;
    a->buffer = static_cast<uint8_t *>(malloc(BP_META_DATA_ARRAY_INITIAL));
    // A failed allocation leaves capacity 0, and the next grow then tries again.
    a->capacity = a->buffer ? BP_META_DATA_ARRAY_INITIAL : 0;
    a->used = 0;
    return a;
}

void bp_meta_data_array_destroy(bp_meta_data_array *a) {
    if (!a) return;
    bp_meta_data_array_check(a, 0);
    free(a->buffer);
    a->magic1 = BP_META_DATA_ARRAY_DEAD1;
    a->magic2 = BP_META_DATA_ARRAY_DEAD2;
    delete a;
}

void bp_meta_data_array_check(const bp_meta_data_array *a, uint32_t strength) {
    if (!a) ML_FAIL("Meta data array is NULL.");
    else if (a->magic1 != BP_META_DATA_ARRAY_MAGIC1) ML_FAIL("Meta data array mag1.");
    else if (a->magic2 != BP_META_DATA_ARRAY_MAGIC2) ML_FAIL("Meta data array mag2.");
    else if (strength > 0 && a->capacity < a->used) ML_FAIL("Buffer length too small.");
}

void bp_meta_data_array_reserve(bp_meta_data_array *a, uint64_t records, uint64_t bytes) {
    bp_meta_data_array_check(a, 0);
    // The record count is only a hint and is capped at 1048576 to limit the up-front allocation;
    // the vector can still grow past it. The byte count is not capped.
    a->records.reserve(a->records.size() + std::min<uint64_t>(records, 1 << 20));
    if (bytes > UINT64_MAX - a->used || !grow(a, a->used + bytes)) ML_FAIL("Buffer too small.");
}

void bp_meta_data_array_add(bp_meta_data_array *a, const bp_meta_data *record) {
    bp_meta_data_array_check(a, 0);
    if (record->length > UINT64_MAX - a->used || !grow(a, a->used + record->length)) {
        ML_FAIL("Buffer too small.");
        return;
    }
    bp_meta_data r = *record;
    // Taken after grow, which may have moved the buffer. Order and overlap are not tested here, so
    // the caller must add records in stream order.
    uint8_t *copy = a->buffer + a->used;
    if (r.length) memcpy(copy, record->data, r.length);
    a->used += r.length;
    r.data = copy;
    a->records.push_back(r);
}

const bp_meta_data *bp_meta_data_array_get(const bp_meta_data_array *a, uint64_t n) {
    bp_meta_data_array_check(a, 0);
    if (n >= a->records.size()) {
        ML_FAIL("Meta data index out of range.");
        return nullptr;
    }
    // The pointer refers to vector storage, so adding, trimming or clearing can invalidate it.
    return &a->records[n];
}

uint64_t bp_meta_data_array_count(const bp_meta_data_array *a) { return a->records.size(); }

void bp_meta_data_array_clear(bp_meta_data_array *a) {
    bp_meta_data_array_check(a, 0);
    a->records.clear();
    a->used = 0;
}

// Skips records ending at or before the window, then counts those starting before its end. With
// regions 10 to 20 and 30 to 35, a window at 15 of length 20 gives first 0, count 2 and overlap 5
// + 5 = 10. The index returned is absolute, not relative to from; it is 0 when nothing matches, so
// count must be looked at first.
void bp_meta_data_array_find_range(const bp_meta_data_array *a, uint64_t from, uint64_t offset,
                                   uint64_t length, uint64_t *first, uint64_t *count,
                                   uint64_t *overlap) {
    bp_meta_data_array_check(a, 0);
    const uint64_t window_end = offset + length;
    uint64_t i = from, n = 0, sum = 0, start = 0;
    while (i < a->records.size() && end_of(a->records[i]) <= offset) i++;
    start = i;
    for (; i < a->records.size() && a->records[i].offset < window_end; i++) {
        const bp_meta_data &r = a->records[i];
        uint64_t lo = std::max(r.offset, offset), hi = std::min(end_of(r), window_end);
        sum += hi > lo ? hi - lo : 0;
        n++;
    }
    if (n == 0) {
        if (sum != 0) ML_FAIL("Meta-data mismatch.");
        start = 0;
    }
    *first = start;
    *count = n;
    *overlap = sum;
}

void bp_meta_data_array_trim(bp_meta_data_array *a, uint64_t offset) {
    bp_meta_data_array_check(a, 0);
    // Nothing is moved while the first record still reaches past offset. A record straddling
    // offset is kept whole.
    if (a->records.empty() || end_of(a->records[0]) > offset) return;
    size_t k = 0;
    while (k < a->records.size() && end_of(a->records[k]) <= offset) k++;
    // Start of the first kept record's bytes, or everything when none is kept. It has to be
    // computed before the bytes move and the records are erased.
    uint64_t removed = k < a->records.size() ? uint64_t(a->records[k].data - a->buffer) : a->used;
    if (a->used > removed) memmove(a->buffer, a->buffer + removed, a->used - removed);
    a->used -= removed;
    a->records.erase(a->records.begin(), a->records.begin() + long(k));
    const uintptr_t old_buffer = uintptr_t(a->buffer);
    // Gives memory back only above 1 MiB and never below what is used. The kept bytes were moved
    // to the front first, since shrinking cuts off the end.
    if (a->capacity > TRIM_KEEP) {
        uint64_t capacity = std::max(TRIM_KEEP, a->used);
        if (auto *p = static_cast<uint8_t *>(realloc(a->buffer, capacity))) {
            a->buffer = p;
            a->capacity = capacity;
        }
    }
    for (bp_meta_data &r : a->records) {
        // Record pointers still describe the layout before the move. With 100 bytes removed, a
        // record formerly at 140 now lies at 40.
        uint64_t at = uint64_t(uintptr_t(r.data) - old_buffer);
        if (at < removed) {
            ML_FAIL("Pointer error.");
            return;
        }
        r.data = a->buffer + (at - removed);
    }
}

ml_error_stack *bp_meta_data_array_deserialise(bp_meta_data_array *a, const uint8_t *data,
                                               uint64_t length) {
    bp_meta_data_array_check(a, 0);
    auto corrupt = [] {
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Failed to deserialise metadata blocklet.");
    };
    // The packed length is an upper bound for the payload bytes, so the adds in the loop need no
    // further growth.
    if (length > UINT64_MAX - a->used || !grow(a, a->used + length)) {
        ML_FAIL("Buffer too small.");
        return corrupt();
    }
    uint64_t at = 0;
    bool first = true;
    while (at < length) {
        bp_meta_data r;
        if (!bp_meta_data_deserialise(&r, data + at, length - at)) return corrupt();
        // A region past the end of the offset range cannot be placed.
        if (r.length > UINT64_MAX - r.offset) return corrupt();
        // A record at or before the last stored offset replaces the stored tail. With records at
        // 0, 100 and 200, an incoming one at 100 drops the last two before it is added. Changes
        // made before a corrupt record is met are not rolled back.
        if (first || (!a->records.empty() && r.offset <= a->records.back().offset)) {
            size_t keep = a->records.size();
            while (keep > 0 && a->records[keep - 1].offset >= r.offset) keep--;
            drop_from(a, keep);
        }
        // A region that starts inside the one it would follow overlaps it.
        if (!a->records.empty() && r.offset < end_of(a->records.back())) return corrupt();
        bp_meta_data_array_add(a, &r);
        first = false;
        at += BP_META_DATA_HEADER + r.length;
    }
    return nullptr;
}

void bp_meta_data_array_filter(const bp_meta_data_array *a, const uint8_t *data,
                               uint64_t stream_offset, uint64_t length, uint8_t *output,
                               uint64_t capacity, uint64_t *output_length) {
    bp_meta_data_array_check(a, 0);
    *output_length = 0;
    // Room for the full input length is required even though the output may be shorter.
    if (capacity < length) {
        ML_FAIL("Filter buffer too small.");
        return;
    }
    uint64_t pos = 0, out = 0;
    for (const bp_meta_data &r : a->records) {
        // Every record in the array must lie inside this data block, in order and without overlap;
        // earlier regions have to be trimmed away beforehand. pos is the end of the previous
        // region, relative to the block.
        if (r.offset < stream_offset || r.offset - stream_offset < pos) {
            ML_FAIL("Unexpected meta-data offset.");
            return;
        }
        uint64_t start = r.offset - stream_offset;
        if (start > length || r.length > length - start) {
            ML_FAIL("Miscalculation.");
            return;
        }
        // Copies the gap before the region and then skips the region. For 100 bytes with a region
        // at 20 of length 10, 20 and then 70 bytes are copied, giving 90.
        if (start > pos) memcpy(output + out, data + pos, start - pos);
        out += start - pos;
        pos = start + r.length;
    }
    if (length > pos) memcpy(output + out, data + pos, length - pos);
    out += length - pos;
    if (out > length) ML_FAIL("Filtering increased length!");
    *output_length = out;
}

// Expects the stream bytes packed at the front of destination, which must have room for length
// bytes. Working from the last region to the first lets each move go into space whose old content
// was already shifted. For length 10 with regions 2 to 4 and 6 to 7, 7 bytes are packed: 3 bytes
// move from 4 to 7, region two is copied to 6, 2 bytes move from 2 to 4, and region one is copied
// to 2.
void bp_meta_data_array_insert(const bp_meta_data_array *a, uint64_t from, uint8_t *destination,
                               uint64_t stream_offset, uint64_t length) {
    bp_meta_data_array_check(a, 0);
    uint64_t first, count, remaining;
    bp_meta_data_array_find_range(a, from, stream_offset, length, &first, &count, &remaining);
    if (first + count > a->records.size()) {
        ML_FAIL("Meta data count too high.");
        return;
    }
    const uint64_t span_end = stream_offset + length;
    uint64_t limit = length;  // where the bytes already in their place begin
    // Decrementing inside the test lets the unsigned index stop properly when first is 0. A count
    // of 0 leaves destination untouched.
    for (uint64_t i = first + count; i-- > first;) {
        const bp_meta_data &r = a->records[i];
        uint64_t lo = std::max(r.offset, stream_offset) - stream_offset;
        uint64_t hi = std::min(end_of(r), span_end) - stream_offset;
        if (hi < lo) {
            ML_FAIL("End before start.");
            return;
        }
        uint64_t part = hi - lo;
        if (part > remaining) {
            ML_FAIL("Insert length.");
            return;
        }
        if (hi > limit) {
            ML_FAIL("Overwrite [1].");
            return;
        }
        if (hi < limit) {
            if (hi < remaining) {
                ML_FAIL("Overwrite [2].");
                return;
            }
            // The bytes after this region sit remaining positions too low, as that many region
            // bytes up to here are still absent. The test above keeps the source index from going
            // below 0.
            memmove(destination + hi, destination + hi - remaining, limit - hi);
        }
        // Skips the part of the region lying before the window: a region at 90 with the window at
        // 100 is read from its byte 10.
        if (part) memcpy(destination + lo, r.data + (lo + stream_offset - r.offset), part);
        remaining -= part;
        limit = lo;
    }
}

// Length minus this result is the number of packed stream bytes that insert expects for the same
// window.
uint64_t bp_meta_data_array_overlap_length(const bp_meta_data_array *a, uint64_t offset,
                                           uint64_t length) {
    uint64_t first, count, overlap;
    bp_meta_data_array_find_range(a, 0, offset, length, &first, &count, &overlap);
    return overlap;
}
