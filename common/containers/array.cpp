// Dynamic arrays over the default memory bank, and the merge sort.
#include "common/containers/array.h"

#include <stdlib.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_random.h"

namespace {

// The public functions start here, directly or through another function. The two magic words
// bracket the record, so an overwrite from either end tends to show, and a destroyed record fails
// because it carries the dead values instead. If ML_FAIL returns, false tells the caller to leave
// without touching the other fields.
bool check(const array *a) {
    if (a == nullptr) {
        ML_FAIL("Array is NULL.");
        return false;
    }
    if (a->magic1 != ARRAY_MAGIC1) {
        ML_FAIL("Array MAG1.");
        return false;
    }
    if (a->magic2 != ARRAY_MAGIC2) {
        ML_FAIL("Array MAG2.");
        return false;
    }
    return true;
}

// No bounds check here: callers have compared index already. index == length is a legal argument
// as well, giving the address one past the last element, which the zeroing and shifting code uses.
// With element_size 8, index 3 is byte 24.
char *element(const array *a, uint64_t index) {
    return static_cast<char *>(a->storage) + index * a->element_size;
}

uint64_t max64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Bytes for capacity elements; false (after the assertion) on overflow.
bool storage_bytes(const array *a, uint64_t capacity, uint64_t *bytes) {
    // The capacity comes in as an argument because a->capacity must keep its old value until the
    // new block exists.
    if (__builtin_mul_overflow(capacity, a->element_size, bytes)) {
        ML_FAIL("Requested array size is too large.");
        return false;
    }
    return true;
}

// The growth rule for a change of length to new_length.
bool resize_growing(array *a, uint64_t new_length) {
    // Taking the minimum into account here keeps capacity from falling under it when the length
    // does.
    uint64_t needed = max64(new_length, a->minimum);
    if (a->capacity < needed) {
        uint64_t capacity = a->capacity;
        // Ends because capacity starts at 1 or more. From capacity 4 with 9 needed it goes 8, 16.
        while (capacity < needed) {
            // Above half the range the doubling would wrap round to a small number and the loop
            // could run on for ever.
            if (capacity > UINT64_MAX / 2) {
                ML_FAIL("Requested array size is too large.");
                return false;
            }
            capacity *= 2;
        }
        uint64_t bytes;
        if (!storage_bytes(a, capacity, &bytes)) return false;
        // Storage may move here, so element addresses taken earlier are stale afterwards. Capacity
        // is updated after the block has really grown.
        mb_reallocate(&a->storage, bytes);
        a->capacity = capacity;
    } else if (needed >= 2 && needed < a->capacity / 2) {
        // Halving stops while the result is still above the need: capacity 16 with 7 needed
        // becomes 8. An append can land here too: removals down to length 1 leave a capacity of
        // 1024 alone, and the append that makes the length 2 cuts it to 4.
        uint64_t capacity = a->capacity;
        while (capacity / 2 > needed) capacity /= 2;
        // A refused shrink is no error: the larger block and its old capacity still agree. The
        // product needs no overflow test, being smaller than the size already held.
        if (mb_try_reallocate(&a->storage, capacity * a->element_size)) a->capacity = capacity;
    }
    // Slots past the old length may hold bytes of removed elements, so they are cleared before
    // they count as elements. This must run while a->length is still the old length.
    if (new_length > a->length)
        memset(element(a, a->length), 0, (new_length - a->length) * a->element_size);
    a->length = new_length;
    return true;
}

// The exact rule: capacity becomes max(length, minimum).
bool resize_exact(array *a, uint64_t new_length) {
    // With minimum 16, going from length 100 to 0 gives capacity 16, and going to 20 gives exactly
    // 20. No spare room is left, so a following append has to reallocate.
    uint64_t needed = max64(new_length, a->minimum);
    if (a->capacity < needed) {
        uint64_t bytes;
        if (!storage_bytes(a, needed, &bytes)) return false;
        mb_reallocate(&a->storage, bytes);
        a->capacity = needed;
    } else if (a->capacity > needed) {
        // As in resize_growing, a failed shrink just leaves more capacity than asked for.
        if (mb_try_reallocate(&a->storage, needed * a->element_size)) a->capacity = needed;
    }
    if (new_length > a->length)
        memset(element(a, a->length), 0, (new_length - a->length) * a->element_size);
    a->length = new_length;
    return true;
}

// try_only selects both the allocator and the manner of failing: with it set, overflow and
// shortage return null without an assertion. The record starts with length 0 whatever the
// capacity; zeroed_record sets its own length afterwards.
array *new_record(uint64_t element_size, uint64_t capacity, uint64_t minimum, bool try_only,
                  bool zeroed = false) {
    uint64_t bytes;
    if (__builtin_mul_overflow(capacity, element_size, &bytes)) {
        if (try_only) return nullptr;
        ML_FAIL("Requested array size is too large.");
        return nullptr;
    }
    auto *a = static_cast<array *>(try_only ? mb_try_allocate(sizeof(array))
                                            : mb_allocate(sizeof(array)));
    if (a == nullptr) return nullptr;
    void *storage = zeroed ? (try_only ? mb_try_allocate_zeroed(bytes) : mb_allocate_zeroed(bytes))
                           : (try_only ? mb_try_allocate(bytes) : mb_allocate(bytes));
    // The record was allocated first, so it has to be given back when its storage cannot be had.
    if (storage == nullptr) {
        mb_free(a);
        return nullptr;
    }
    a->magic1 = ARRAY_MAGIC1;
    a->storage = storage;
    a->element_size = element_size;
    a->length = 0;
    a->capacity = capacity;
    a->minimum = minimum;
    a->magic2 = ARRAY_MAGIC2;
    return a;
}

// A record of the given length with every element zeroed (by the bank: a
// large table's pages stay untouched until used).
array *zeroed_record(uint64_t element_size, uint64_t length, bool try_only) {
    // Length 0 still gets room for one element, since capacity must be at least 1 for the doubling
    // to work.
    array *a = new_record(element_size, length == 0 ? 1 : length, 1, try_only, true);
    if (a == nullptr) return nullptr;
    // Set directly, not through a resize, which would clear the elements a second time and touch
    // every page.
    a->length = length;
    return a;
}

// Sorts n >= 2 elements at base, with scratch holding room for n. Both halves may use the same
// scratch from its start, because each recursive call copies its result back to base before it
// returns.
void merge_step(char *scratch, char *base, uint64_t n, uint64_t size, array_comparator compare) {
    uint64_t h = n / 2;
    // n > 3 means the left half has at least two elements. For n = 3 the split is 1 and 2, so just
    // the right half recurses; for n = 2 neither does.
    if (n > 3) merge_step(scratch, base, h, size, compare);
    if (n - h > 1) merge_step(scratch, base + h * size, n - h, size, compare);
    char *left = base, *left_end = base + h * size;
    char *right = left_end, *right_end = base + n * size;
    char *out = scratch;
    while (left < left_end && right < right_end) {
        // The right element goes first only when the left is strictly greater. On a tie the left
        // one wins, which is what makes the sort stable.
        if (compare(left, right) > 0) {
            memcpy(out, right, size);
            right += size;
        } else {
            memcpy(out, left, size);
            left += size;
        }
        out += size;
    }
    // One run is used up at this point, so at most one of the two tail copies does anything, and
    // that tail is already in order.
    if (left < left_end) {
        memcpy(out, left, static_cast<size_t>(left_end - left));
        out += left_end - left;
    }
    if (right < right_end) memcpy(out, right, static_cast<size_t>(right_end - right));
    memcpy(base, scratch, n * size);
}

}  // namespace

array *array_create(uint64_t element_size) { return new_record(element_size, 1, 1, false); }

array *array_create_with_length(uint64_t element_size, uint64_t length) {
    return zeroed_record(element_size, length, false);
}

array *array_try_create_with_length(uint64_t element_size, uint64_t length) {
    return zeroed_record(element_size, length, true);
}

array *array_create_with_minimum(uint64_t element_size, uint64_t minimum) {
    if (minimum == 0) {
        ML_FAIL("Minimum array length check.");
        // After the report the call goes on with 1 and still returns a usable array.
        minimum = 1;
    }
    return new_record(element_size, minimum, minimum, false);
}

array *array_create_like(const array *a) {
    if (!check(a)) return nullptr;
    // Just the element size is taken over; contents, length and minimum are not, so the new array
    // starts with capacity 1 and minimum 1.
    return array_create(a->element_size);
}

array *array_duplicate(const array *a) {
    if (!check(a)) return nullptr;
    // Capacity and minimum are carried over along with the contents, so the copy resizes at the
    // same lengths as the source.
    array *copy = new_record(a->element_size, a->capacity, a->minimum, false);
    if (copy == nullptr) return nullptr;
    memcpy(copy->storage, a->storage, a->capacity * a->element_size);
    copy->length = a->length;
    return copy;
}

void array_assign(array *destination, const array *source) {
    if (!check(destination) || !check(source)) return;
    if (destination == source) {
        ML_FAIL("Source and destination must be different.");
        return;
    }
    uint64_t bytes = source->capacity * source->element_size;
    // The old contents of destination are given up and its element addresses become stale. The
    // destination takes on the source's element size and minimum too, so the two need not match
    // beforehand.
    mb_reallocate(&destination->storage, bytes);
    memcpy(destination->storage, source->storage, bytes);
    destination->element_size = source->element_size;
    destination->length = source->length;
    destination->capacity = source->capacity;
    destination->minimum = source->minimum;
}

array *array_copy_range(const array *a, uint64_t index, uint64_t count) {
    if (!check(a)) return nullptr;
    // Subtracting from the length avoids the wrap that index + count could have. With length 5 and
    // index 3, a count of 3 exceeds 2 and is refused; index 5 with count 0 passes and gives an
    // empty array.
    if (index > a->length || count > a->length - index) {
        ML_FAIL("Out of bounds");
        return nullptr;
    }
    array *copy = array_create(a->element_size);
    resize_exact(copy, count);
    if (count != 0) memcpy(copy->storage, element(a, index), count * a->element_size);
    return copy;
}

void array_destroy(array *a) {
    // A null array is reported like a damaged one, not silently accepted.
    if (!check(a)) return;
    mb_free(a->storage);
    a->storage = nullptr;
    a->element_size = a->length = a->capacity = a->minimum = 0;
    // The dead values go in before the record is freed, so a later call through a stale pointer
    // can fail the check while that memory has not been reused.
    a->magic1 = ARRAY_DEAD1;
    a->magic2 = ARRAY_DEAD2;
    mb_free(a);
}

void array_check(const array *, uint32_t) {}

void *array_get(const array *a, uint64_t index) {
    if (!check(a)) return nullptr;
    if (index >= a->length) {
        ML_FAIL("Out of bounds (%lu >= %lu).", static_cast<unsigned long>(index),
                static_cast<unsigned long>(a->length));
        return nullptr;
    }
    return element(a, index);
}

void *array_first(const array *a) {
    if (!check(a)) return nullptr;
    if (a->length == 0) {
        ML_FAIL("Array is empty.");
        return nullptr;
    }
    return a->storage;
}

void *array_last(const array *a) {
    if (!check(a)) return nullptr;
    // Without this test, length - 1 would wrap for an empty array.
    if (a->length == 0) {
        ML_FAIL("Array is empty.");
        return nullptr;
    }
    return element(a, a->length - 1);
}

void array_set(array *a, uint64_t index, const void *data) {
    if (!check(a)) return;
    if (data == nullptr) {
        ML_FAIL("Data pointer is NULL.");
        return;
    }
    if (index >= a->length) {
        ML_FAIL("Out of bounds.");
        return;
    }
    // memmove, because data may overlap the target, for instance when an element is set to itself.
    memmove(element(a, index), data, a->element_size);
}

void *array_get_data(const array *a) { return check(a) ? a->storage : nullptr; }
// The getters answer 0 after a failed check, which a caller cannot tell from a real 0.
uint64_t array_get_length(const array *a) { return check(a) ? a->length : 0; }
uint64_t array_get_element_size(const array *a) { return check(a) ? a->element_size : 0; }
uint64_t array_get_minimum_length(const array *a) { return check(a) ? a->minimum : 0; }

uint64_t array_get_memory_size(const array *a) {
    if (!check(a)) return 0;
    // Counts the whole capacity, not just the used length, plus the record itself.
    return a->element_size * a->capacity + sizeof(array);
}

bool array_is_equal(const array *a, const array *b) {
    if (!check(a) || !check(b)) return false;
    if (a->element_size != b->element_size || a->length != b->length) return false;
    // Compares raw bytes, so padding inside an element counts as well. Capacity and minimum play
    // no part.
    return a->length == 0 || memcmp(a->storage, b->storage, a->length * a->element_size) == 0;
}

void *array_append(array *a, const void *data) {
    if (!check(a)) return nullptr;
    // data may point into the array itself: keep its offset across the move.
    const char *base = static_cast<const char *>(a->storage);
    const char *src = static_cast<const char *>(data);
    // Tested against the old block before the resize, because the resize may free it. A source at
    // element 2 of 8-byte elements gives offset 16, which is added to the new storage address
    // below.
    bool inside = src != nullptr && src >= base && src < base + a->capacity * a->element_size;
    uint64_t offset = inside ? static_cast<uint64_t>(src - base) : 0;
    // This already raises the length and zeroes the new slot, so null data needs no further work.
    if (!resize_growing(a, a->length + 1)) return nullptr;
    char *slot = element(a, a->length - 1);
    if (inside) src = static_cast<const char *>(a->storage) + offset;
    if (src != nullptr) memmove(slot, src, a->element_size);
    return slot;
}

bool array_try_append(array *a, const void *data) {
    if (!check(a)) return false;
    // Null is refused here, whereas array_append takes it as a request for a zeroed element.
    if (data == nullptr) {
        ML_FAIL("Data pointer is NULL.");
        return false;
    }
    // Storage changes only when the array is full, and then by one doubling; this path does not
    // shrink.
    if (a->length == a->capacity) {
        uint64_t bytes;
        if (a->capacity > UINT64_MAX / 2 ||
            __builtin_mul_overflow(a->capacity * 2, a->element_size, &bytes))
            return false;
        const char *base = static_cast<const char *>(a->storage);
        const char *src = static_cast<const char *>(data);
        bool inside = src >= base && src < base + a->capacity * a->element_size;
        uint64_t offset = inside ? static_cast<uint64_t>(src - base) : 0;
        // Failure returns before capacity, length or contents have changed, so the caller can
        // carry on with the array as it was.
        if (!mb_try_reallocate(&a->storage, bytes)) return false;
        a->capacity *= 2;
        if (inside) data = static_cast<const char *>(a->storage) + offset;
    }
    memmove(element(a, a->length), data, a->element_size);
    // Raised after the copy, since the slot written is the one at the old length.
    ++a->length;
    return true;
}

void array_append_many(array *a, const void *data, uint64_t count) {
    const auto *p = static_cast<const char *>(data);
    for (uint64_t i = 0; i < count; ++i) {
        // Stops at the first failed append; the elements added before it stay.
        if (array_append(a, p + i * a->element_size) == nullptr) return;
    }
}

void array_insert(array *a, uint64_t index, const void *data) {
    if (!check(a)) return;
    if (data == nullptr) {
        ML_FAIL("Data pointer is NULL.");
        return;
    }
    if (index > a->length) {
        ML_FAIL("Out of bounds.");
        return;
    }
    // Copy the value out first: it may live inside the array.
    char stack_copy[256];
    // Elements of up to 256 bytes use the stack and avoid an allocation; larger ones take a
    // temporary block, which is freed below even if the resize fails.
    char *copy = a->element_size <= sizeof(stack_copy)
                     ? stack_copy
                     : static_cast<char *>(mb_allocate(a->element_size));
    memcpy(copy, data, a->element_size);
    uint64_t old_length = a->length;
    if (resize_growing(a, old_length + 1)) {
        // Shifts the tail up by one: with length 5 and index 2, elements 2 to 4 move to 3 to 5.
        // The ranges overlap, so memmove is required.
        memmove(element(a, index + 1), element(a, index), (old_length - index) * a->element_size);
        memcpy(element(a, index), copy, a->element_size);
    }
    if (copy != stack_copy) mb_free(copy);
}

void array_insert_gap(array *a, uint64_t index, uint64_t count) {
    if (!check(a)) return;
    if (index > a->length) {
        ML_FAIL("Out of bounds.");
        return;
    }
    // Placed after the bounds test, so a bad index is reported even for an empty gap.
    if (count == 0) return;
    uint64_t old_length = a->length;
    if (count > UINT64_MAX - old_length) {
        ML_FAIL("Requested array size is too large.");
        return;
    }
    if (!resize_growing(a, old_length + count)) return;
    memmove(element(a, index + count), element(a, index), (old_length - index) * a->element_size);
    // The move leaves old values behind in the gap. With length 5, index 1 and count 3, elements 1
    // to 4 go to 4 to 7 and slots 1 to 3 are cleared.
    memset(element(a, index), 0, count * a->element_size);
}

void array_remove_range(array *a, uint64_t index, uint64_t count) {
    if (!check(a)) return;
    // Comes before the bounds test, so a count of 0 is accepted with any index, unlike in
    // array_insert_gap.
    if (count == 0) return;
    if (index > a->length || count > a->length - index) {
        ML_FAIL("Out of bounds.");
        return;
    }
    // With length 10, index 2 and count 3 the tail is 5: elements 5 to 9 move to 2 to 6, slots 7
    // to 9 are cleared, and the length becomes 7. The resize comes last because it may cut off the
    // end of the block.
    uint64_t tail = a->length - index - count;
    memmove(element(a, index), element(a, index + count), tail * a->element_size);
    memset(element(a, a->length - count), 0, count * a->element_size);
    resize_growing(a, a->length - count);
}

void array_remove(array *a, uint64_t index) { array_remove_range(a, index, 1); }

void array_set_length(array *a, uint64_t length) {
    if (!check(a)) return;
    resize_exact(a, length);
}

// Also gives memory back: capacity drops to the minimum if the shrink succeeds.
void array_clear(array *a) { array_set_length(a, 0); }

void array_set_minimum_length(array *a, uint64_t minimum) {
    if (!check(a)) return;
    if (minimum == 0) minimum = 1;
    // An unchanged minimum leaves capacity alone, even where the exact rule would trim it.
    if (minimum == a->minimum) return;
    a->minimum = minimum;
    // The length stays the same; this just refits capacity to the new minimum, which must be
    // stored first. Length 3 with minimum 10 gives capacity 10.
    resize_exact(a, a->length);
}

void array_append_array(const array *source, array *destination) {
    if (!check(source) || !check(destination)) return;
    if (source == destination) {
        ML_FAIL("Attempt to add an array to itself.");
        return;
    }
    if (source->element_size != destination->element_size) {
        ML_FAIL("Arrays have different element sizes");
        return;
    }
    uint64_t old_length = destination->length;
    if (source->length > UINT64_MAX - old_length) {
        ML_FAIL("Requested array size is too large.");
        return;
    }
    uint64_t new_length = old_length + source->length;
    // Growth is to the exact size, so repeated calls reallocate each time unless room was left
    // over.
    if (destination->capacity < new_length) {
        if (!resize_exact(destination, new_length)) return;
    } else {
        // The new slots are not zeroed here because the copy below fills all of them.
        destination->length = new_length;
    }
    if (source->length != 0)
        memcpy(element(destination, old_length), source->storage,
               source->length * source->element_size);
}

void array_sort(array *a, array_comparator compare) {
    if (!check(a)) return;
    // qsort promises no order among equal elements; ml_merge_sort does keep their order.
    if (a->length > 1) qsort(a->storage, a->length, a->element_size, compare);
}

bool array_find(const array *a, const void *key, array_comparator compare, uint64_t *index) {
    if (!check(a)) return false;
    // A linear scan, so the array need not be sorted. The key is the comparator's first argument,
    // and *index is left untouched when nothing matches.
    for (uint64_t i = 0; i < a->length; ++i) {
        if (compare(key, element(a, i)) == 0) {
            if (index != nullptr) *index = i;
            return true;
        }
    }
    return false;
}

bool array_contains(const array *a, const void *key, array_comparator compare) {
    return array_find(a, key, compare, nullptr);
}

void array_shuffle_with(array *a, ml_random *generator) {
    if (!check(a)) return;
    uint64_t n = a->length;
    if (n <= 1) return;
    void *scratch = mb_allocate(a->element_size);
    for (uint64_t i = 0; i < n; ++i) {
        // The draw is used as 1 to n and shifted to 0 to n - 1; a draw of 0 would wrap and be
        // caught by the next test. j comes from the whole array at each step, so drawing from a
        // smaller range would change the permutation a given seed produces.
        uint64_t j = ml_random_range(generator, n) - 1;
        if (j >= n) {
            ML_FAIL("Out of bounds.");
            // Leaves the loop instead of returning, so that scratch is still freed.
            break;
        }
        memcpy(scratch, element(a, i), a->element_size);
        // i and j can be equal, and memcpy does not allow a block to be copied onto itself.
        memmove(element(a, i), element(a, j), a->element_size);
        memcpy(element(a, j), scratch, a->element_size);
    }
    mb_free(scratch);
}

void array_shuffle(array *a) {
    if (!check(a)) return;
    if (a->length < 2) return;
    ml_random generator;
    ml_random_initialise(&generator, 101);
    array_shuffle_with(a, &generator);
    ml_random_finalise(&generator);
}

void ml_merge_sort(void *base, uint64_t count, uint64_t element_size, array_comparator compare) {
    // Returns before base is used, so a null base is fine with a count of 0.
    if (count < 2) return;
    auto *scratch = static_cast<char *>(mb_allocate(count * element_size));
    merge_step(scratch, static_cast<char *>(base), count, element_size, compare);
    mb_free(scratch);
}
