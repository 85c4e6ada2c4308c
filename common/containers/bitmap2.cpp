// Paged bitmaps over an array of in-memory bitmap pages.
#include "common/containers/bitmap2.h"

#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/containers/ml_bitmap.h"

namespace {

// Spreads one large bitmap over equally sized ml_bitmap pages, reached through an array of
// pointers. Single-bit calls check the index in bit_ok, then divide it by the page size in bits to
// get the page and the position within it. set_page_count creates and destroys pages for creation,
// resizing and destruction alike, so the array length and the owned pages stay in step. Searches
// go page by page and cut the last one at bit_count, since pages are allocated whole.
uint64_t page_bits(const bitmap2 *b) { return b->page_bytes * 8; }

// array_get yields the address of the slot, which holds a pointer to the page. The index must be
// below the array length.
ml_bitmap *page(const bitmap2 *b, uint64_t index) {
    return *static_cast<ml_bitmap **>(array_get(b->pages, index));
}

// Rounds up twice, bits to bytes and bytes to pages: 100 bits with 4-byte pages need 13 bytes,
// hence 4 pages. Zero bits need no page.
uint64_t pages_for(uint64_t bits, uint64_t page_bytes) {
    return misc_div_round_up_size(misc_div_round_up_size(bits, 8, nullptr), page_bytes, nullptr);
}

void set_page_count(bitmap2 *b, uint64_t pages) {
    uint64_t have = array_get_length(b->pages);
    while (have > pages) {
        // The page is destroyed before its slot goes, because the slot holds the only pointer to
        // it. Working from the end keeps the remaining indexes valid.
        ml_bitmap_destroy(page(b, have - 1));
        array_remove(b->pages, --have);
    }
    for (; have < pages; ++have) {
        ml_bitmap *p = ml_bitmap_create(page_bits(b));
        array_append(b->pages, &p);
    }
}

// A null verb selects the short message used for tests; set and clear name the action and both
// numbers.
bool bit_ok(const bitmap2 *b, uint64_t i, const char *verb) {
    if (!bitmap2_check(b)) return false;
    if (i >= b->bit_count) {
        if (verb == nullptr)
            ML_FAIL("Bit out of range.");
        else
            ML_FAIL("Bit out of range. Attempt to %s bit %lu of %lu.\n", verb,
                    static_cast<unsigned long>(i), static_cast<unsigned long>(b->bit_count));
        return false;
    }
    return true;
}

}  // namespace

bool bitmap2_check(const bitmap2 *b) {
    if (b == nullptr) {
        ML_FAIL("Bitmap2 is NULL.");
        return false;
    }
    if (b->magic1 != BITMAP2_MAGIC1) {
        ML_FAIL("Bitmap2 MAG1.");
        return false;
    }
    if (b->magic2 != BITMAP2_MAGIC2) {
        ML_FAIL("Bitmap2 MAG2.");
        return false;
    }
    return true;
}

bitmap2 *bitmap2_create(uint64_t bits, uint64_t page_bytes) {
    // A page size of zero would make the later divisions by page size divide by zero.
    if (page_bytes == 0) {
        ML_FAIL("Page size must be > 0.");
        return nullptr;
    }
    auto *b = static_cast<bitmap2 *>(mb_allocate(sizeof(bitmap2)));
    b->magic1 = BITMAP2_MAGIC1;
    b->bit_count = bits;
    b->pages = array_create(sizeof(ml_bitmap *));
    b->page_bytes = page_bytes;
    b->magic2 = BITMAP2_MAGIC2;
    // Comes last because set_page_count needs the array and page_bytes in place.
    set_page_count(b, pages_for(bits, page_bytes));
    return b;
}

void bitmap2_destroy(bitmap2 *b) {
    if (!bitmap2_check(b)) return;
    // Frees the pages first; array_destroy is given only the array of pointers.
    set_page_count(b, 0);
    array_destroy(b->pages);
    b->pages = nullptr;
    b->bit_count = b->page_bytes = 0;
    b->magic1 = BITMAP2_DEAD1;
    b->magic2 = BITMAP2_DEAD2;
    mb_free(b);
}

void bitmap2_set_bit(bitmap2 *b, uint64_t i) {
    // With 4-byte pages of 32 bits, bit 100 is position 4 of page 3.
    if (bit_ok(b, i, "set")) ml_bitmap_set_bit(page(b, i / page_bits(b)), i % page_bits(b));
}

void bitmap2_clear_bit(bitmap2 *b, uint64_t i) {
    if (bit_ok(b, i, "clear")) ml_bitmap_clear_bit(page(b, i / page_bits(b)), i % page_bits(b));
}

bool bitmap2_test_bit(const bitmap2 *b, uint64_t i) {
    return bit_ok(b, i, nullptr) && ml_bitmap_test_bit(page(b, i / page_bits(b)), i % page_bits(b));
}

uint64_t bitmap2_get_bit_count(const bitmap2 *b) { return bitmap2_check(b) ? b->bit_count : 0; }

void bitmap2_resize(bitmap2 *b, uint64_t bits) {
    if (!bitmap2_check(b) || bits == b->bit_count) return;
    set_page_count(b, pages_for(bits, b->page_bytes));
    b->bit_count = bits;
}

bool bitmap2_find_first(const bitmap2 *b, bool value, uint64_t *position) {
    if (!bitmap2_check(b)) return false;
    // Handled here because bitmap2_find_next would report start 0 as out of range in an empty
    // bitmap.
    if (b->bit_count == 0) {
        *position = ~uint64_t{0};
        return false;
    }
    return bitmap2_find_next(b, value, 0, position);
}

bool bitmap2_find_next(const bitmap2 *b, bool value, uint64_t start, uint64_t *position) {
    *position = ~uint64_t{0};
    if (!bitmap2_check(b)) return false;
    if (start >= b->bit_count) {
        ML_FAIL("Bit out of range. Start: %lu Length: %lu.\n", static_cast<unsigned long>(start),
                static_cast<unsigned long>(b->bit_count));
        return false;
    }
    uint64_t bits = page_bits(b), pages = array_get_length(b->pages);
    for (uint64_t p = start / bits; p < pages; ++p) {
        uint64_t page_start = p * bits;
        // Only the first page is entered part-way; later pages are searched from their first bit.
        uint64_t from = p == start / bits ? start - page_start : 0;
        ML_ASSERT(from < bits, "Unexpected underflow error.");
        // Keeps bits beyond bit_count in the last page out of the search. For 100 bits in 32-bit
        // pages, page 3 starts at 96 and ends at 4.
        uint64_t end = page_start + bits > b->bit_count ? b->bit_count - page_start : bits;
        if (from >= end) break;
        uint64_t found;
        // found is counted from the start of the page, not from the from argument, so adding
        // page_start gives the overall position.
        if (ml_bitmap_find_in_range(page(b, p), value, from, end - from, &found)) {
            *position = page_start + found;
            return true;
        }
    }
    return false;
}

uint64_t bitmap2_get_memory_size(const bitmap2 *b) {
    if (!bitmap2_check(b)) return 0;
    uint64_t total = array_get_memory_size(b->pages) + sizeof(bitmap2);
    for (uint64_t p = 0; p < array_get_length(b->pages); ++p)
        total += ml_bitmap_get_memory_size(page(b, p));
    return total;
}
