// Sort-blocklet records (see the header file): the record fill, the four
// stable orders over arrays of records and the batch size of a pass.
#include "blockpool/store/blob/bp_sort_blocklet.h"

#include <algorithm>

#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Fills fixed-size records and sorts arrays of them in place. Each public sort passes its
// comparator to one shared helper, which checks the element size and runs a merge sort, so records
// that compare equal keep their earlier order.
template <typename T>
int three_way(T a, T b) {
    // Compares instead of subtracting: a 64-bit difference of 4294967296 cut to a 32-bit int would
    // read as equal.
    return a < b ? -1 : a > b ? 1 : 0;
}

const bp_sort_blocklet_t &rec(const void *p) { return *static_cast<const bp_sort_blocklet_t *>(p); }

int by_position_cluster_key(const void *a, const void *b) {
    const bp_sort_blocklet_t &x = rec(a), &y = rec(b);
    if (int c = three_way(x.header_position, y.header_position)) return c;
    if (int c = three_way(x.cluster, y.cluster)) return c;
    // The blocklet index is not compared, so duplicates of a key end up adjacent in their input
    // order.
    return three_way(x.hash_key, y.hash_key);
}

int by_position_index(const void *a, const void *b) {
    const bp_sort_blocklet_t &x = rec(a), &y = rec(b);
    if (int c = three_way(x.header_position, y.header_position)) return c;
    return three_way(x.blocklet_index, y.blocklet_index);
}

int by_index(const void *a, const void *b) { return three_way(rec(a).blocklet_index, rec(b).blocklet_index); }

int by_first_occurrence_descending(const void *a, const void *b) {
    // Swapped operands give the descending order: for 5 and 9 this yields 1, which puts 9 first.
    return three_way(rec(b).first_occurrence, rec(a).first_occurrence);
}

void sort(array *records, array_comparator compare) {
    // The comparators cast raw elements to records, so an array of another element size is left
    // unsorted.
    if (array_get_element_size(records) != sizeof(bp_sort_blocklet_t)) {
        ML_FAIL("Invalid array size.");
        return;
    }
    ml_merge_sort(array_get_data(records), array_get_length(records), sizeof(bp_sort_blocklet_t), compare);
}

}  // namespace

void bp_sort_blocklet_init(bp_sort_blocklet_t *record, uint32_t cluster, uint64_t hash_key, uint32_t header_position,
                           uint64_t blocklet_index) {
    record->hash_key = hash_key;
    record->cluster = cluster;
    record->header_position = header_position;
    record->first_occurrence = 0;
    record->blocklet_index = blocklet_index;
}

void bp_sort_blocklet_sort(array *records) { sort(records, by_position_cluster_key); }
void bp_sort_blocklet_sort_by_header_position(array *records) { sort(records, by_position_index); }
void bp_sort_blocklet_sort_by_index(array *records) { sort(records, by_index); }
void bp_sort_blocklet_sort_by_first_occurrence(array *records) { sort(records, by_first_occurrence_descending); }

uint64_t bp_sort_blocklet_batch_size(uint64_t count, uint64_t memory) {
    uint64_t m = mb_good_size(memory);
    // At least 1 even when memory holds no whole record, so a pass over remaining records can
    // advance; a count of 0 still gives 0.
    return std::min(count, std::max<uint64_t>(1, m / sizeof(bp_sort_blocklet_t)));
}
