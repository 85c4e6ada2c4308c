// Paged arrays over a page table of page addresses.
#include "common/containers/array2.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Same scheme as for plain arrays: a magic word at each end of the record, replaced by dead values
// on destruction.
bool check(const array2 *a) {
    if (a == nullptr) {
        ML_FAIL("Array2 is NULL.");
        return false;
    }
    if (a->magic1 != ARRAY2_MAGIC1) {
        ML_FAIL("Array2 MAG1.");
        return false;
    }
    if (a->magic2 != ARRAY2_MAGIC2) {
        ML_FAIL("Array2 MAG2.");
        return false;
    }
    return true;
}

uint64_t page_bytes(const array2 *a) { return a->per_page * a->element_size; }

void add_page(array2 *a) {
    void *page = mb_allocate(page_bytes(a));
    // Cleared because array2_set_length can bring slots into use without writing to them.
    memset(page, 0, page_bytes(a));
    // The table stores the page's address, hence the pointer to the pointer. The table itself may
    // move when it grows, but the pages it names stay put.
    array_append(a->pages, &page);
    a->capacity += a->per_page;
}

// Callers check index against the length first. With 4 elements per page, index 9 is slot 1 of
// page 2.
char *slot(const array2 *a, uint64_t index) {
    char *page = *static_cast<char **>(array_get(a->pages, index / a->per_page));
    return page + (index % a->per_page) * a->element_size;
}

}  // namespace

array2 *array2_create(uint64_t element_size, uint64_t per_page) {
    if (per_page == 0) {
        ML_FAIL("Elements per page must be > 0.");
        return nullptr;
    }
    auto *a = static_cast<array2 *>(mb_allocate(sizeof(array2)));
    a->magic1 = ARRAY2_MAGIC1;
    a->pages = array_create(sizeof(void *));
    a->per_page = per_page;
    a->element_size = element_size;
    a->length = 0;
    a->capacity = 0;
    a->magic2 = ARRAY2_MAGIC2;
    // Runs last because it reads the table, per_page and element_size and adds to capacity, which
    // must already be 0.
    add_page(a);
    return a;
}

void array2_destroy(array2 *a) {
    if (!check(a)) return;
    uint64_t n = array_get_length(a->pages);
    // The pages go first, since the table holds their addresses.
    for (uint64_t i = 0; i < n; ++i) mb_free(*static_cast<void **>(array_get(a->pages, i)));
    array_destroy(a->pages);
    a->pages = nullptr;
    a->per_page = a->element_size = a->length = a->capacity = 0;
    a->magic1 = ARRAY2_DEAD1;
    a->magic2 = ARRAY2_DEAD2;
    mb_free(a);
}

void *array2_get(const array2 *a, uint64_t index) {
    if (!check(a)) return nullptr;
    if (index >= a->length) {
        ML_FAIL("Out of bounds (%lu >= %lu).", static_cast<unsigned long>(index),
                static_cast<unsigned long>(a->length));
        return nullptr;
    }
    return slot(a, index);
}

void array2_set(array2 *a, uint64_t index, const void *data) {
    if (!check(a)) return;
    if (data == nullptr) {
        ML_FAIL("Data pointer is NULL.");
        return;
    }
    if (index >= a->length) {
        ML_FAIL("Out of bounds.");
        return;
    }
    memmove(slot(a, index), data, a->element_size);
}

void array2_append(array2 *a, const void *data) {
    if (!check(a)) return;
    if (data == nullptr) {
        ML_FAIL("NULL data.");
        return;
    }
    // One page is enough, as the length grows by one. Existing pages do not move, so data may
    // point to an element of this same array.
    if (a->length == a->capacity) add_page(a);
    ++a->length;
    memmove(slot(a, a->length - 1), data, a->element_size);
}

uint64_t array2_get_length(const array2 *a) { return check(a) ? a->length : 0; }

void array2_set_length(array2 *a, uint64_t length) {
    if (!check(a)) return;
    // Rounds up: length 6 with 4 per page needs 2 pages. Length 0 would need none, but one page is
    // kept.
    uint64_t pages = misc_div_round_up_size(length, a->per_page, nullptr);
    if (pages == 0) pages = 1;
    uint64_t have = array_get_length(a->pages);
    while (have < pages) {
        add_page(a);
        ++have;
    }
    if (have > pages) {
        // The surplus pages must be freed while their addresses are still in the table; the
        // entries are dropped afterwards.
        for (uint64_t i = pages; i < have; ++i)
            mb_free(*static_cast<void **>(array_get(a->pages, i)));
        array_remove_range(a->pages, pages, have - pages);
    }
    // add_page has already counted pages that were added, but removal has not adjusted capacity.
    // Setting it from the page count covers both.
    a->capacity = pages * a->per_page;
    a->length = length;
}

uint64_t array2_get_memory_size(const array2 *a) {
    if (!check(a)) return 0;
    // Adds up the table with its own record, all pages whether used or not, and this record.
    return array_get_memory_size(a->pages) + a->element_size * a->capacity + sizeof(array2);
}
