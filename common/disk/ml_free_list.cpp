// Free lists: see ml_free_list.h for the stored form and invariants.
#include "common/disk/ml_free_list.h"

#include <string.h>

#include <algorithm>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"

// Keeps a stack of free indexes in memory and converts it to and from a fixed-size block. When the
// stack, called the head, grows too full, part of it spills into an overflow list whose block is
// itself one of the free indexes; each list links to the next by index, capacity and count.
// ml_free_list_balance moves entries between the head and its first overflow list, aiming at a
// half-full head, and either keeps that list or dissolves it into the head. The head's copy of the
// overflow count must follow each change, because ml_free_list_balance_stored compares it with the
// block it is given.
void ml_free_list_check(const ml_free_list *l, uint32_t strength) {
    ML_ASSERT(l != nullptr, "Free list is NULL.");
    if (l == nullptr) return;
    ML_ASSERT(l->magic1 == ML_FREE_LIST_MAGIC1, "Free list MAG1.");
    ML_ASSERT(l->magic2 == ML_FREE_LIST_MAGIC2, "Free list MAG2.");
    if (strength == ML_CHECK_QUICK) return;
    ML_ASSERT(l->count <= l->capacity, "Active count to long.");
    ML_ASSERT(l->overflow_count <= l->overflow_capacity, "Overflow active count to long.");
}

ml_free_list *ml_free_list_create(uint32_t capacity, uint64_t minimum, uint64_t maximum,
                                  uint32_t count, uint64_t overflow_index,
                                  uint32_t overflow_capacity, uint32_t overflow_count) {
    ML_ASSERT(count <= capacity, "Inconsistent lengths.");
    ML_ASSERT(overflow_count <= overflow_capacity, "Inconsistent overflow lengths.");
    auto *l = new ml_free_list;
    l->magic1 = ML_FREE_LIST_MAGIC1;
    l->minimum = minimum;
    l->maximum = maximum;
    // One slot is allocated even for capacity 0. The slots start at zero while count may already
    // be larger, so a caller passing a nonzero count must fill the entries itself, as
    // ml_free_list_deserialise does.
    l->entries = new uint64_t[capacity == 0 ? 1 : capacity]();
    l->capacity = capacity;
    l->count = count;
    l->overflow_index = overflow_index;
    l->overflow_capacity = overflow_capacity;
    l->overflow_count = overflow_count;
    l->magic2 = ML_FREE_LIST_MAGIC2;
    return l;
}

// The capacity is whatever fits behind the header. With the 24 bytes ml_free_list_serialise puts
// before the entries, a block of 4096 gives (4096 - 24) / 8 = 509 entries.
ml_free_list *ml_free_list_create_for_block(uint64_t block_size, uint64_t minimum,
                                            uint64_t maximum) {
    ML_ASSERT(block_size >= ML_FREE_LIST_HEADER + 32, "Buffer too small.");
    uint64_t capacity = (block_size - ML_FREE_LIST_HEADER) / 8;
    // The stored form keeps the capacity in 32 bits.
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    return ml_free_list_create(static_cast<uint32_t>(capacity), minimum, maximum, 0, 0, 0, 0);
}

void ml_free_list_destroy(ml_free_list *l) {
    if (l == nullptr) return;
    ml_free_list_check(l, ML_CHECK_QUICK);
    delete[] l->entries;
    l->magic1 = ML_FREE_LIST_DEAD1;
    l->magic2 = ML_FREE_LIST_DEAD2;
    delete l;
}

void ml_free_list_serialise(const ml_free_list *l, void *block, uint64_t size) {
    ml_free_list_check(l, ML_CHECK_NORMAL);
    ML_ASSERT(size >= uint64_t(l->capacity) * 8 + ML_FREE_LIST_HEADER, "Block too small.");
    uint64_t end = ML_FREE_LIST_HEADER + uint64_t(l->count) * 8;
    ML_ASSERT(end <= size, "Serialisation error.");
    // Returns before the block is touched, so its old content survives.
    if (end > size) return;
    uint8_t *p = static_cast<uint8_t *>(block);
    // Clearing the whole block first leaves zeros, not old indexes, behind the active entries.
    memset(p, 0, size);
    ml_store_le32(p, l->capacity);
    ml_store_le32(p + 4, l->count);
    ml_store_le64(p + 8, l->overflow_index);
    ml_store_le32(p + 16, l->overflow_capacity);
    ml_store_le32(p + 20, l->overflow_count);
    for (uint32_t i = 0; i < l->count; i++) ml_store_le64(p + 24 + 8 * uint64_t(i), l->entries[i]);
}

// On success the caller owns the new list; on any error *out stays NULL. The block's numbers are
// tested before ml_free_list_create sees them, so that corrupt data comes back as an error instead
// of failing its assertions.
ml_error_stack *ml_free_list_deserialise(ml_free_list **out, const void *block, uint64_t size,
                                         uint64_t minimum, uint64_t maximum) {
    *out = nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(block);
    if (size < ML_FREE_LIST_HEADER)
        return ml_error_stack_create(ML_FREE_LIST_ERROR_CORRUPT,
                                     "Free list creation failed, length error.");
    uint32_t capacity = ml_load_le32(p);
    uint32_t count = ml_load_le32(p + 4);
    uint64_t overflow = ml_load_le64(p + 8);
    uint32_t overflow_capacity = ml_load_le32(p + 16);
    uint32_t overflow_count = ml_load_le32(p + 20);
    if (overflow > maximum)
        return ml_error_stack_create(ML_FREE_LIST_ERROR_CORRUPT, "Overflow index too big.");
    // Index 0 means there is no overflow list, so it is exempt from the lower bound.
    if (overflow != 0 && overflow < minimum)
        return ml_error_stack_create(ML_FREE_LIST_ERROR_CORRUPT, "Overflow index too small.");
    // Widening to 64 bits keeps the product from wrapping for any stored 32-bit capacity.
    if (ML_FREE_LIST_HEADER + uint64_t(capacity) * 8 > size || count > capacity ||
        overflow_count > overflow_capacity)
        return ml_error_stack_create(ML_FREE_LIST_ERROR_CORRUPT,
                                     "Free list creation failed, length error.");
    ml_free_list *l = ml_free_list_create(capacity, minimum, maximum, count, overflow,
                                          overflow_capacity, overflow_count);
    for (uint32_t i = 0; i < capacity; i++) l->entries[i] = ml_load_le64(p + 24 + 8 * uint64_t(i));
    // Only active entries are held to the range; slots past count are normally zero, which may lie
    // below the minimum.
    for (uint32_t i = 0; i < count; i++) {
        const char *what = nullptr;
        if (l->entries[i] < minimum) what = "Free list contains entry too low.";
        if (l->entries[i] > maximum) what = "Free list contains entry too high.";
        if (what != nullptr) {
            ml_error_stack *e = ml_error_stack_create(ML_FREE_LIST_ERROR_CORRUPT, "%s", what);
            ml_error_stack_push(e, "Free list creation failed, values out of range.");
            ml_free_list_destroy(l);
            return e;
        }
    }
    *out = l;
    return nullptr;
}

// Returns the new count. The list is last in, first out: the index pushed here is the next one
// popped.
uint32_t ml_free_list_push(ml_free_list *l, uint64_t index) {
    ml_free_list_check(l, ML_CHECK_QUICK);
    ML_ASSERT(l->count < l->capacity, "Attempt to push overflowing free list.");
    ML_ASSERT(index <= l->maximum, "Attempt to add an index higher than allowed.");
    ML_ASSERT(index >= l->minimum, "Attempt to add an index lower than allowed.");
    if (l->count >= l->capacity) return l->count;
    l->entries[l->count++] = index;
    return l->count;
}

void ml_free_list_pop(ml_free_list *l, uint64_t *index) {
    ml_free_list_check(l, ML_CHECK_QUICK);
    ML_ASSERT(index != nullptr, "NULL index pointer.");
    ML_ASSERT(l->count != 0, "Attempt to pop underflowing free list.");
    if (l->count == 0 || index == nullptr) return;
    *index = l->entries[--l->count];
}

// Pushes from the highest index down so that pops come out ascending: first 10 and count 3 push
// 12, 11, 10, and the next pop gives 10. The list needs room for the whole range.
void ml_free_list_push_range(ml_free_list *l, uint64_t first, uint64_t count) {
    for (uint64_t i = count; i-- > 0;) ml_free_list_push(l, first + i);
}

// Entries move one at a time from the top of one stack to the top of the other, so the moved ones
// end up in reverse order.
void ml_free_list_transfer(ml_free_list *source, ml_free_list *destination, uint32_t n) {
    ML_ASSERT(n <= source->count, "Transfer too large for source.");
    ML_ASSERT(n <= destination->capacity - destination->count,
              "Transfer too large for destination.");
    for (uint32_t i = 0; i < n; i++) {
        uint64_t x = 0;
        ml_free_list_pop(source, &x);
        ml_free_list_push(destination, x);
    }
}

// With both capacities 16, half is 8 and margin 4. Head 14 and overflow 5 move 6, giving 8 and 11.
// Head 3 and overflow 12 move 5 back, giving 8 and 7. Head 3 and overflow 7 would leave only 2
// behind, so the overflow list is dissolved and the head holds 3 + 7 + 1 = 11. *keep tells the
// caller whether the overflow list still exists.
void ml_free_list_balance(ml_free_list *head, ml_free_list *overflow, bool *keep) {
    ml_free_list_check(head, ML_CHECK_NORMAL);
    ml_free_list_check(overflow, ML_CHECK_NORMAL);
    *keep = true;
    uint32_t half = head->capacity / 2;
    uint32_t margin = std::min(head->capacity / 4, overflow->capacity / 4);
    uint32_t c = head->count;
    uint32_t o = overflow->count;
    if (c > half) {
        uint32_t excess = c - half;
        uint32_t room = overflow->capacity - o;
        // If moving the excess would leave the overflow list less than margin free, it is filled
        // completely instead: head 14 and overflow 8, both of capacity 16, become 6 and 16.
        if (excess <= room && room - excess >= margin)
            ml_free_list_transfer(head, overflow, excess);
        else
            ml_free_list_transfer(head, overflow, room);
        head->overflow_count = overflow->count;
        return;
    }
    uint32_t need = half - c;
    // Dissolving adds o entries and one block index, hence the strict comparison with the
    // capacity. When o < need the sum stays below half, so that case needs no such test.
    if (o < need || (o - need < margin && uint64_t(c) + o < head->capacity)) {
        ml_free_list_transfer(overflow, head, o);
        // The emptied list's own block becomes a free index. It must be pushed before the next
        // line replaces the link, which then skips to the list after the dissolved one.
        ml_free_list_push(head, head->overflow_index);
        head->overflow_index = overflow->overflow_index;
        head->overflow_capacity = overflow->overflow_capacity;
        head->overflow_count = overflow->overflow_count;
        *keep = false;
        return;
    }
    ml_free_list_transfer(overflow, head, need);
    head->overflow_count = overflow->count;
}

// Leaves *overflow NULL when the head is not full enough to split. Otherwise the caller owns the
// new list, which exists only in memory so far; head->overflow_index names the block it belongs
// in.
void ml_free_list_create_overflow(ml_free_list *head, uint64_t block_size,
                                  ml_free_list **overflow) {
    ML_ASSERT(overflow != nullptr, "Attempt to create an overflow with a NULL handle.");
    ml_free_list_check(head, ML_CHECK_NORMAL);
    *overflow = nullptr;
    // One entry is popped for the new list's block, and the head must still be above half after
    // that. Balancing then takes its spilling branch, which never dissolves the new list.
    if (head->count <= head->capacity / 2 + 1) return;
    uint64_t x = 0;
    ml_free_list_pop(head, &x);
    ml_free_list *o = ml_free_list_create_for_block(block_size, head->minimum, head->maximum);
    // The new list goes in front of the existing chain: it inherits the head's old link, and the
    // head then points to it.
    o->overflow_index = head->overflow_index;
    o->overflow_capacity = head->overflow_capacity;
    o->overflow_count = head->overflow_count;
    head->overflow_index = x;
    head->overflow_capacity = o->capacity;
    head->overflow_count = 0;
    bool keep = true;
    ml_free_list_balance(head, o, &keep);
    ML_ASSERT(keep, "Unexpected failure to overflow.");
    *overflow = o;
}

// Balances against an overflow list held in its stored form. On an error the head and the block
// are unchanged. Only the overflow block is rewritten here; storing the changed head is left to
// the caller.
ml_error_stack *ml_free_list_balance_stored(ml_free_list *head, uint64_t overflow_index,
                                            void *block, uint64_t size, bool *keep) {
    ml_free_list_check(head, ML_CHECK_NORMAL);
    ML_ASSERT(keep != nullptr, "NULL keep pointer.");
    ML_ASSERT(overflow_index == head->overflow_index, "Wrong overflow index.");
    ml_free_list *o = nullptr;
    ml_error_stack *e =
        ml_free_list_deserialise(&o, block, size, head->minimum, head->maximum);
    // The block must agree with what the head remembers of it; a mismatch means that one of the
    // two is stale or damaged.
    if (e == nullptr && (o->capacity != head->overflow_capacity ||
                         o->count != head->overflow_count || overflow_index == 0)) {
        ml_free_list_destroy(o);
        o = nullptr;
        e = ml_error_stack_create(ML_FREE_LIST_ERROR_CORRUPT,
                                  "Free list balancing failed, data corrupt.");
    }
    if (e != nullptr) {
        if (ml_error_stack_code(e) == ML_FREE_LIST_ERROR_CORRUPT && o == nullptr)
            ml_error_stack_push(e, "Free list balancing failed, data corrupt.");
        return e;
    }
    // Dissolving pushes the overflow list's own block: the head needs room
    // for all of the list and that block.
    ml_free_list_balance(head, o, keep);
    // A dissolved list is not written back, since its block is now a free index in the head.
    if (*keep) ml_free_list_serialise(o, block, size);
    ml_free_list_destroy(o);
    return nullptr;
}

void ml_free_list_raise_maximum(ml_free_list *l, uint64_t n) {
    ml_free_list_check(l, ML_CHECK_QUICK);
    l->maximum += n;
}

// Lowering the limit is refused, with the old one kept, if the overflow link or an active entry
// lies above the new one. Entries inside the overflow lists are not examined.
ml_error_stack *ml_free_list_set_maximum(ml_free_list *l, uint64_t maximum) {
    ml_free_list_check(l, ML_CHECK_NORMAL);
    if (maximum < l->maximum) {
        if (l->overflow_index > maximum)
            return ml_error_stack_create(
                ML_FREE_LIST_ERROR_MAXIMUM,
                "Overflow buffer index larger than new free list max index.");
        for (uint32_t i = 0; i < l->count; i++)
            if (l->entries[i] > maximum)
                return ml_error_stack_create(ML_FREE_LIST_ERROR_MAXIMUM,
                                             "Existing entry larger than new free list max index.");
    }
    l->maximum = maximum;
    return nullptr;
}

uint32_t ml_free_list_get_capacity(const ml_free_list *l) { return l->capacity; }
uint32_t ml_free_list_get_count(const ml_free_list *l) { return l->count; }
uint64_t ml_free_list_get_minimum(const ml_free_list *l) { return l->minimum; }
uint64_t ml_free_list_get_maximum(const ml_free_list *l) { return l->maximum; }
uint64_t ml_free_list_get_overflow_index(const ml_free_list *l) { return l->overflow_index; }
bool ml_free_list_is_full(const ml_free_list *l) { return l->count == l->capacity; }
bool ml_free_list_is_empty(const ml_free_list *l) { return l->count == 0; }
// An empty head with an overflow link is not exhausted: even an empty overflow list still yields
// its own block when dissolved.
bool ml_free_list_is_exhausted(const ml_free_list *l) {
    return l->count == 0 && l->overflow_index == 0;
}
// Having no overflow list counts as a full one, as there is nowhere to spill. Only the first
// overflow list is considered, through the head's copy of its counts.
bool ml_free_list_is_full_with_overflow_full(const ml_free_list *l) {
    return l->count == l->capacity &&
           (l->overflow_index == 0 || l->overflow_count == l->overflow_capacity);
}
