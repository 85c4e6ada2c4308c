// BLOB order and range iterators (see the header for the invariants).
#include "blockpool/store/maint/bp_blob_order_iterator.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/maint/bp_verify.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Lists the BLOBs of a tree or of one sub-tree as entries of tag, address and sub-tree, sorts them
// into disk order and later reopens each at its address. The order iterator builds the whole list
// at creation and hands out positions through an atomic counter, so threads can share it. Range
// iterators walk slices of that list with positions of their own, and may keep a read buffer
// attached to the sub-tree they are in. They borrow the tree and the order iterator, which must
// outlive their use.
constexpr uint32_t NO_SUB_TREE = UINT32_MAX;
// The iterator, then its buffer, then the tags and sub-trees it reads.
constexpr uint32_t MUTEX_LEVEL = 2;

bp_blob_order_iterator_t *make_order(bp_blob_tree_t *tree) {
    auto *it = new bp_blob_order_iterator_t();
    it->magic1 = BP_BLOB_ORDER_ITERATOR_MAGIC1;
    it->tree = tree;
    it->entries = new std::vector<bp_blob_order_entry_t>();
    it->next = 0;
    it->returned = 0;
    it->highest_sequence = 0;
    it->sub_tree_iterator = nullptr;
    it->magic2 = BP_BLOB_ORDER_ITERATOR_MAGIC2;
    return it;
}

// A stored record whose tag does not have the tree's width cannot be listed
// (its entry could not be opened again): error 6 naming it.
ml_error_stack *check_tag_length(bp_blob_tree_t *tree, const bp_blob_header_t *header, uint32_t sub_tree,
                                 uint64_t address) {
    // Must pass before append runs, because append copies the tree's tag width from the header
    // into the entry's fixed array. A shorter tag would be read past its end, and a width above
    // the array's size would overrun the entry.
    const uint64_t length = bp_blob_header_get_tag_length(header);
    const uint64_t width = bp_blob_tree_get_tag_width(tree);
    if (length == width && width <= sizeof(bp_blob_order_entry_t::tag)) return nullptr;
    // Bounds the tag text only: a 48-byte tag shows its first 32 bytes, while the message still
    // gives 48 as the length.
    const uint64_t shown = std::min<uint64_t>(length, 32);
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #5E0D3B71.");
    ml_error_stack_push(e, "BLOB %s in sub-tree 0x%08X at address %lu has a tag of %lu bytes; the tree's tags have %lu.",
                        bp_verify_tag_text(bp_blob_header_get_tag(header), shown).c_str(), sub_tree,
                        static_cast<unsigned long>(address), static_cast<unsigned long>(length),
                        static_cast<unsigned long>(width));
    ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

void append(bp_blob_order_iterator_t *it, const bp_blob_header_t *header, uint64_t address, uint32_t sub_tree) {
    bp_blob_order_entry_t entry{};
    memcpy(entry.tag, bp_blob_header_get_tag(header), bp_blob_tree_get_tag_width(it->tree));
    entry.address = address;
    entry.sub_tree = sub_tree;
    it->entries->push_back(entry);
    // The highest sequence number seen while listing becomes the limit by which open recognises
    // BLOBs stored later.
    it->highest_sequence = std::max(it->highest_sequence, bp_blob_header_get_sequence_number(header));
}

void sort_entries(bp_blob_order_iterator_t *it) {
    // Sub-tree first, then address: (2, 100), (1, 900), (1, 300) becomes (1, 300), (1, 900), (2,
    // 100). A pass then reads each sub-tree at rising addresses, and run_after may stop at the
    // first entry that does not fit.
    std::sort(it->entries->begin(), it->entries->end(),
              [](const bp_blob_order_entry_t &a, const bp_blob_order_entry_t &b) {
                  // Copies: the packed fields may not be aligned.
                  const uint32_t sa = a.sub_tree, sb = b.sub_tree;
                  const uint64_t aa = a.address, ab = b.address;
                  return sa != sb ? sa < sb : aa < ab;
              });
}

// Serves failed creations as well as destroy, so the sub-tree iterator may be null; a whole-tree
// listing never sets one. Inverting the magic numbers makes them differ from what the check
// expects.
void free_order(bp_blob_order_iterator_t *it) {
    if (it->sub_tree_iterator != nullptr) bp_blob_bplus_tree_iterator_destroy(it->sub_tree_iterator);
    delete it->entries;
    it->magic1 = ~BP_BLOB_ORDER_ITERATOR_MAGIC1;
    it->magic2 = ~BP_BLOB_ORDER_ITERATOR_MAGIC2;
    delete it;
}

}  // namespace

void bp_blob_order_iterator_check(const bp_blob_order_iterator_t *it) {
    if (it == nullptr) {
        ML_FAIL("Null check.");
        return;
    }
    if (it->magic1 != BP_BLOB_ORDER_ITERATOR_MAGIC1) ML_FAIL("Mag1 check.");
    if (it->magic2 != BP_BLOB_ORDER_ITERATOR_MAGIC2) ML_FAIL("Mag2 check.");
    if (it->entries == nullptr) ML_FAIL("Array null check.");
}

ml_error_stack *bp_blob_order_iterator_create_sub_tree(bp_blob_tree_t *tree, ml_log *log, uint32_t sub_tree,
                                                       bp_blob_order_iterator_t **out) {
    bp_blob_tree_check(tree);
    ML_ASSERT(*out == nullptr, "Expected NULL output container.");
    bp_blob_order_iterator_t *it = make_order(tree);
    it->entries->reserve(bp_blob_tree_get_blob_count(tree));
    // The iterator is stored in the object at once, so free_order releases it on the error paths
    // too. If creation fails, the loop condition stops at the error and never asks a null iterator
    // for its position.
    ml_error_stack *e = bp_blob_tree_create_sub_tree_iterator(tree, log, sub_tree, &it->sub_tree_iterator);
    while (e == nullptr && !bp_blob_bplus_tree_iterator_is_at_end(it->sub_tree_iterator)) {
        bp_blob_store_t *store = nullptr;
        e = bp_blob_bplus_tree_iterator_open_store(it->sub_tree_iterator, log, &store);
        if (e != nullptr) break;
        // The header is a copy of its own and must be destroyed apart from the store. The address
        // is read while the store is still open.
        bp_blob_header_t *header = bp_blob_store_copy_header(store);
        const uint64_t address = bp_blob_store_get_disk_address(store);
        e = check_tag_length(tree, header, sub_tree, address);
        if (e == nullptr) append(it, header, address, sub_tree);
        bp_blob_header_destroy(header);
        bp_blob_store_destroy(store);
        // Advances only after an entry was accepted, so the first bad record ends the listing with
        // its error instead of being skipped.
        if (e == nullptr) e = bp_blob_bplus_tree_iterator_next(it->sub_tree_iterator, log);
    }
    if (e != nullptr) {
        free_order(it);
        return e;
    }
    // From here on the entries are only read, which lets concurrent callers index them without a
    // lock.
    sort_entries(it);
    *out = it;
    return nullptr;
}

ml_error_stack *bp_blob_order_iterator_create_tree(bp_blob_tree_t *tree, ml_log *log, bp_blob_order_iterator_t **out) {
    bp_blob_tree_check(tree);
    ML_ASSERT(*out == nullptr, "Expected NULL output container.");
    bp_blob_order_iterator_t *it = make_order(tree);
    it->entries->reserve(bp_blob_tree_get_blob_count(tree));
    // A null start tag means no tag to start from: the listing is meant to cover the whole tree,
    // across its sub-trees.
    bp_blob_tree_iterator_t *all = bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
    ml_error_stack *e = nullptr;
    for (;;) {
        uint32_t sub_tree = 0;
        bp_blob_header_t *header = nullptr;
        bp_blob_store_t *store = nullptr;
        e = bp_blob_tree_iterator_step(all, false, true, log, &sub_tree, &header, &store);
        // No error with a null header is the normal end. With an error, a header or store may
        // already have been handed over, so both are released before leaving.
        if (e != nullptr || header == nullptr) {
            if (store != nullptr) bp_blob_store_destroy(store);
            if (header != nullptr) bp_blob_header_destroy(header);
            break;
        }
        const uint64_t address = bp_blob_store_get_disk_address(store);
        e = check_tag_length(tree, header, sub_tree, address);
        if (e == nullptr) append(it, header, address, sub_tree);
        bp_blob_header_destroy(header);
        bp_blob_store_destroy(store);
        if (e != nullptr) break;
    }
    bp_blob_tree_iterator_destroy(all);
    // A partial list is never returned: on failure it is freed and the caller's pointer stays
    // null.
    if (e != nullptr) {
        free_order(it);
        return e;
    }
    sort_entries(it);
    *out = it;
    return nullptr;
}

uint64_t bp_blob_order_iterator_get_count(const bp_blob_order_iterator_t *it) {
    bp_blob_order_iterator_check(it);
    return it->entries->size();
}

// Counts the positions that next has handed out, including those whose open then failed. Direct
// opens by index, and so the range iterators, are not counted.
uint64_t bp_blob_order_iterator_get_returned_count(const bp_blob_order_iterator_t *it) {
    bp_blob_order_iterator_check(it);
    return it->returned.load();
}

void bp_blob_order_iterator_get_location(const bp_blob_order_iterator_t *it, uint64_t index, uint64_t *address,
                                         uint32_t *sub_tree) {
    bp_blob_order_iterator_check(it);
    ML_ASSERT(index < it->entries->size(), "Entry index out of range.");
    const bp_blob_order_entry_t &entry = (*it->entries)[index];
    *address = entry.address;
    *sub_tree = entry.sub_tree;
}

ml_error_stack *bp_blob_order_iterator_open(bp_blob_order_iterator_t *it, uint64_t index, ml_log *log,
                                            bp_blob_t **out) {
    bp_blob_order_iterator_check(it);
    *out = nullptr;
    ML_ASSERT(index < it->entries->size(), "Entry index out of range.");
    const bp_blob_order_entry_t &entry = (*it->entries)[index];
    bp_blob_t *blob = nullptr;
    // The entry's tag, address and sub-tree together name the record, so the lookup is for the
    // listed place and not just for the tag. The BLOB comes back under a read lock.
    ml_error_stack *e = bp_blob_tree_find_blob_at_address(it->tree, entry.tag, entry.address, entry.sub_tree,
                                                          BP_BLOB_LOCK_READ, log, &blob);
    if (e != nullptr) return e;
    // With a highest listed sequence of 500, a BLOB numbered 500 is returned, while one numbered
    // 501 now at the listed address is destroyed here and reported as not found.
    if (bp_blob_get_sequence_number(blob) > it->highest_sequence) {
        // Stored after the listing: not part of this pass.
        bp_blob_destroy(blob, log);
        e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference #8C3B2856.");
        bp_error_add_blob_not_found(e, entry.tag, bp_blob_tree_get_tag_width(it->tree));
        return e;
    }
    *out = blob;
    return nullptr;
}

// A null BLOB without an error means the end. An error concerns just the one entry, whose position
// is already used up, so the caller can go on with the next call.
ml_error_stack *bp_blob_order_iterator_next(bp_blob_order_iterator_t *it, ml_log *log, bp_blob_t **out) {
    bp_blob_order_iterator_check(it);
    *out = nullptr;
    const uint64_t index = it->next.fetch_add(1);
    if (index >= it->entries->size()) {
        // Takes back this call's own step so that calls past the end do not push the counter up.
        // With 3 entries it returns from 4 to 3. Overlapping calls never bring it below 3, since
        // each undoes only its own addition, so no entry is handed out twice.
        it->next.fetch_sub(1);
        return nullptr;
    }
    it->returned.fetch_add(1);
    return bp_blob_order_iterator_open(it, index, log, out);
}

void bp_blob_order_iterator_destroy(bp_blob_order_iterator_t *it) {
    if (it == nullptr) return;
    bp_blob_order_iterator_check(it);
    free_order(it);
}

// Range iterators.

void bp_blob_range_iterator_check(const bp_blob_range_iterator_t *it) {
    if (it == nullptr) {
        ML_FAIL("Null check.");
        return;
    }
    if (it->magic1 != BP_BLOB_RANGE_ITERATOR_MAGIC1) ML_FAIL("Mag1 check.");
    if (it->magic2 != BP_BLOB_RANGE_ITERATOR_MAGIC2) ML_FAIL("Mag2 check.");
    if (it->tree == nullptr) ML_FAIL("BLOB tree reference check.");
    if (it->order == nullptr) ML_FAIL("BLOB order iterator reference check.");
}

bp_blob_range_iterator_t *bp_blob_range_iterator_create(bp_blob_tree_t *tree, bp_blob_order_iterator_t *order,
                                                        uint64_t start, uint64_t end, uint64_t buffer_size) {
    bp_blob_tree_check(tree);
    bp_blob_order_iterator_check(order);
    ML_ASSERT(start < end, "Incorrect range.");
    auto *it = new bp_blob_range_iterator_t();
    it->magic1 = BP_BLOB_RANGE_ITERATOR_MAGIC1;
    it->tree = tree;
    it->order = order;
    it->start = start;
    // Only the end is clamped. With 5 entries, a range of 10 to 20 ends at 5, and the first next
    // reports the end at once.
    it->end = std::min<uint64_t>(end, bp_blob_order_iterator_get_count(order));
    it->next = start;
    it->returned = 0;
    it->buffer = nullptr;
    ml_mutex_initialise(&it->mutex, "BLOB Order Iterator", MUTEX_LEVEL);
    it->minimum_run = 0;
    it->buffered = 0;
    it->magic2 = BP_BLOB_RANGE_ITERATOR_MAGIC2;
    if (buffer_size > 0) {
        auto *b = new bp_blob_read_buffer_t();
        // Page aligned, outside the memory banks: a large block that lives
        // as long as the pass.
        b->memory = static_cast<uint8_t *>(aligned_alloc(4096, (buffer_size + 4095) / 4096 * 4096));
        ML_ASSERT(b->memory != nullptr, "Out of memory for the BLOB order buffer.");
        // The size stays as asked although the allocation is rounded up to whole pages, as
        // aligned_alloc expects: 5000 bytes allocate 8192, but the size is 5000.
        b->size = buffer_size;
        b->start = 0;
        // Matches no listed sub-tree, so the first entry counts as outside the buffer even if its
        // address falls within the range that starts at 0.
        b->sub_tree = NO_SUB_TREE;
        b->attached = 0;
        b->hits = 0;
        b->copied = 0;
        // One level above the iterator's mutex, because next takes this lock while it still holds
        // the mutex.
        mutex_shared_initialise(&b->lock, "BLOB Order Buffer", MUTEX_LEVEL + 1);
        it->buffer = b;
        const uint64_t record = std::max<int64_t>(1, bp_settings_get_integer(tree->settings,
                                                                             BP_SETTINGS_BLOCKLET_BUFFER_SIZE));
        // Half the records that fit in the buffer: 1 MiB with 4096-byte records gives 256 / 2 =
        // 128 further entries needed before a fill. The lower bound of 1 on the record size
        // prevents a division by zero.
        it->minimum_run = buffer_size / record / 2;
    }
    return it;
}

namespace {

// Detaches the buffer from its sub-tree, adding its counts to the totals;
// a failure is logged and dropped. Exclusive lock held.
void detach(bp_blob_range_iterator_t *it, ml_log *log) {
    bp_blob_read_buffer_t *b = it->buffer;
    if (!b->attached) return;
    uint64_t hits = 0, copied = 0;
    ml_error_stack *e = nullptr;
    bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(it->tree, b->sub_tree);
    // The counts cover this attachment alone, so they are added to the buffer's totals below. If
    // the sub-tree is gone, they stay 0.
    if (sub != nullptr) e = bp_blob_bplus_tree_remove_read_buffer(sub, b->memory, &hits, &copied);
    if (e != nullptr) {
        ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                            "Failed to release the BLOB read buffer of sub-tree 0x%08X.", b->sub_tree);
        ml_error_stack_destroy(e);
    }
    b->hits += hits;
    b->copied += copied;
    b->attached = 0;
    b->sub_tree = NO_SUB_TREE;
}

// Entries after index, up to the end, in sub-tree s at most one buffer past
// address a, stopping at the first that is not.
uint64_t run_after(const bp_blob_range_iterator_t *it, uint64_t index, uint32_t s, uint64_t a) {
    uint64_t run = 0;
    for (uint64_t i = index + 1; i < it->end; i++) {
        const bp_blob_order_entry_t &entry = (*it->order->entries)[i];
        if (entry.sub_tree != s || entry.address > a + it->buffer->size) break;
        run++;
    }
    return run;
}

}  // namespace

ml_error_stack *bp_blob_range_iterator_next(bp_blob_range_iterator_t *it, ml_log *log, bp_blob_t **out) {
    bp_blob_range_iterator_check(it);
    *out = nullptr;
    ml_mutex_lock(&it->mutex);
    if (it->next >= it->end) {
        ml_mutex_unlock(&it->mutex);
        return nullptr;
    }
    it->returned++;
    bp_blob_read_buffer_t *b = it->buffer;
    if (b != nullptr) {
        uint64_t a = 0;
        uint32_t s = 0;
        bp_blob_order_iterator_get_location(it->order, it->next, &a, &s);
        // Refills only when the entry lies outside the buffered range and enough entries follow
        // close by to repay a large read. Otherwise the old buffer stays attached and this entry
        // is read without it.
        if ((s != b->sub_tree || a >= b->start + b->size || a < b->start) &&
            run_after(it, it->next, s, a) >= it->minimum_run) {
            // Waits until the opens that still read through the buffer have released their shared
            // locks, since the detach and the fill replace the memory under them.
            mutex_shared_lock(&b->lock, ML_LOCK_EXCLUSIVE);
            detach(it, log);
            bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(it->tree, s);
            ml_error_stack *e = sub == nullptr ? ml_error_stack_create(BP_ERROR_INTERNAL, "Missing BLOB sub-tree.")
                                               : bp_blob_bplus_tree_add_read_buffer(sub, log, a, b->memory, b->size);
            // The buffer only speeds reading up, so a failed fill is logged and the pass goes on.
            // The buffer then stays detached, and the next entry with a long enough run tries
            // again.
            if (e != nullptr) {
                ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                    "Failed to fill the BLOB read buffer of sub-tree 0x%08X.", s);
                ml_error_stack_destroy(e);
            } else {
                b->attached = 1;
                b->sub_tree = s;
                b->start = a;
            }
            it->buffered += b->size;
            mutex_shared_unlock(&b->lock, ML_LOCK_EXCLUSIVE);
        }
        // Taken before the mutex is released, so no other thread can refill the buffer between
        // this entry's choice and its open. The open itself runs outside the mutex, which lets
        // several threads read at once.
        mutex_shared_lock(&b->lock, ML_LOCK_SHARED);
    }
    // The position moves on before the open, so an entry that fails to open is not tried again by
    // this iterator.
    const uint64_t index = it->next++;
    ml_mutex_unlock(&it->mutex);
    ml_error_stack *e = bp_blob_order_iterator_open(it->order, index, log, out);
    if (b != nullptr) mutex_shared_unlock(&b->lock, ML_LOCK_SHARED);
    return e;
}

void bp_blob_range_iterator_destroy(bp_blob_range_iterator_t *it, uint64_t *hits, uint64_t *copied,
                                    uint64_t *buffered) {
    if (it == nullptr) return;
    bp_blob_range_iterator_check(it);
    bp_blob_read_buffer_t *b = it->buffer;
    // The three totals are written only when there was a buffer, so a caller that passes pointers
    // must set them beforehand.
    if (b != nullptr) {
        mutex_shared_lock(&b->lock, ML_LOCK_EXCLUSIVE);
        // The tree must let go of the memory before it is freed below; this also adds the last
        // attachment's counts to the totals.
        detach(it, nullptr);
        mutex_shared_unlock(&b->lock, ML_LOCK_EXCLUSIVE);
        ML_ASSERT(!b->attached, "Cannot destroy attached buffer.");
        if (hits != nullptr) *hits = b->hits;
        if (copied != nullptr) *copied = b->copied;
        if (buffered != nullptr) *buffered = it->buffered;
        mutex_shared_finalise(&b->lock);
        free(b->memory);
        delete b;
    }
    ml_mutex_finalise(&it->mutex);
    it->magic1 = ~BP_BLOB_RANGE_ITERATOR_MAGIC1;
    it->magic2 = ~BP_BLOB_RANGE_ITERATOR_MAGIC2;
    delete it;
}
