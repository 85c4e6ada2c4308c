// Stored rows through the BLOB object's readers: a header and rows from the
// input are served by an in-memory store double in chunks of an input size,
// then every row's covered length, offset lookups, the map rebuild, the
// blocklets at mapped offsets, the metadata run, the row copy and the
// comparison run over them. Each answer is a result or error 6; anything
// that reaches an assertion aborts (the default handler).
//
// Input: flags byte (bit 0 Support non-linear, bit 1 Non-linear, bit 2
// Filtered), chunk size byte, header length (u64 little-endian), count
// adjustment byte (rows - 1, rows or rows + 1), then rows of 13 bytes:
// offset (u64), unfiltered length (u32), row flags (u8).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_byte_order.h"
#include "fuzz/fuzz_banks.h"

namespace {

constexpr size_t ROW_BYTES = 13;
constexpr uint64_t MAX_ROWS = 48;

struct Rows {
    bp_blob_blocklet_list_t *all;
    uint64_t chunk;
    static ml_error_stack *read(void *context, uint64_t n, uint64_t *first, ml_log *, bp_blob_blocklet_list_t *list) {
        auto *r = static_cast<Rows *>(context);
        uint64_t count = bp_blob_blocklet_list_get_count(r->all);
        *first = n - n % r->chunk;
        if (*first < count) {
            uint64_t k = count - *first < r->chunk ? count - *first : r->chunk;
            bp_blob_blocklet_list_append_range(list, r->all, *first, k);
        }
        return nullptr;
    }
};

// An error must be 6; answers whether there was one.
bool failed(ml_error_stack *e) {
    if (e == nullptr) return false;
    if (ml_error_stack_code(e) != 6) abort();
    ml_error_stack_destroy(e);
    return true;
}

bp_blob_t *open(const bp_settings_t *settings, const bp_blob_header_t *h, Rows *rows) {
    return bp_blob_open_rows(settings, bp_blob_header_duplicate(h), Rows::read, rows);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_banks::start(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_banks::start(true);
    if (size < 11) return 0;
    uint32_t flags = 0;
    if (data[0] & 1) flags |= BP_BLOB_FLAG_SUPPORT_NON_LINEAR;
    if (data[0] & 2) flags |= BP_BLOB_FLAG_NON_LINEAR;
    if (data[0] & 4) flags |= BP_BLOB_FLAG_FILTERED;
    bool extended = (flags & BP_BLOB_FLAG_SUPPORT_NON_LINEAR) != 0;
    uint64_t chunk = data[1] % 16 + 1;
    uint64_t length = ml_load_le_n(data + 2, 8);
    uint64_t rows_given = (size - 11) / ROW_BYTES;
    if (rows_given > MAX_ROWS) rows_given = MAX_ROWS;
    uint64_t count = rows_given + data[10] % 3;
    count = count > 0 ? count - 1 : 0;

    bp_settings_t *settings = bp_settings_create();
    // Small windows: a few rows each, so that lookups cross them.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, int64_t(data[1] % 8 + 1) * 32);
    Rows rows{bp_blob_blocklet_list_create(8, extended), chunk};
    for (uint64_t i = 0; i < rows_given; i++) {
        const uint8_t *p = data + 11 + i * ROW_BYTES;
        uint8_t hash[8];
        memcpy(hash, p, 8);
        uint32_t unfiltered = uint32_t(ml_load_le_n(p + 8, 4));
        uint32_t row_flags = p[12] & 0x17;  // never a pattern row
        bp_blob_blocklet_list_append(rows.all, ml_load_le_n(p, 8), hash, 8, uint32_t(i + 1), 0, unfiltered, unfiltered,
                                     row_flags);
    }
    bp_blob_header_t *h = bp_blob_header_create(settings);
    h->flags = flags;
    h->length = length;
    h->blocklet_count = count;

    // Covered lengths and offset lookups.
    bp_blob_t *b = open(settings, h, &rows);
    for (uint64_t n = 0; n < count; n++) {
        uint64_t l = 0;
        if (failed(bp_blob_get_blocklet_length(b, n, nullptr, &l))) break;
    }
    std::vector<uint64_t> offsets = {0, length, length / 2};
    for (uint64_t i = 0; i < rows_given && offsets.size() < 12; i++)
        offsets.push_back(bp_blob_blocklet_list_get_offset(rows.all, i));
    for (uint64_t o : offsets) {
        if (o > length) continue;
        uint64_t n = 0, within = 0;
        if (!failed(bp_blob_offset_to_blocklet(b, o, nullptr, &n, &within)) && n > count) abort();
    }
    uint64_t first = 0, run = 0;
    failed(bp_blob_find_metadata_run(b, count, nullptr, &first, &run));
    bp_blob_blocklet_list_t *copy = nullptr;
    if (!failed(bp_blob_get_blocklet_list(b, nullptr, &copy)) && bp_blob_blocklet_list_get_count(copy) != count)
        abort();
    if (copy != nullptr) bp_blob_blocklet_list_destroy(copy);
    bp_blob_t *twin = open(settings, h, &rows);
    bool equal = false;
    if (!failed(bp_blob_compare(b, twin, nullptr, &equal)) && !equal) abort();
    bp_blob_destroy(twin, nullptr);
    bp_blob_destroy(b, nullptr);

    // The map rebuilt from the rows, and the blocklets at mapped offsets.
    if (extended) {
        b = open(settings, h, &rows);
        if (!failed(bp_blob_build_map(b, nullptr))) {
            bp_blob_blocklet_t *r = bp_blob_new_blocklet(b);
            for (uint64_t o : offsets) {
                if (!bp_blob_contains_offset(b, o)) continue;
                for (uint64_t k = 1; k <= 3; k++) {
                    bool more = false;
                    if (failed(bp_blob_blocklet_at_offset(b, o, k, nullptr, &more, r))) break;
                    if (bp_blob_blocklet_is_empty(r)) break;
                }
            }
            bp_blob_blocklet_destroy(r);
            uint64_t start = 0, hole = 0;
            bp_blob_find_hole(b, 0, &start, &hole);
        }
        bp_blob_destroy(b, nullptr);
    }
    bp_blob_header_destroy(h);
    bp_blob_blocklet_list_destroy(rows.all);
    bp_settings_destroy(settings);
    return 0;
}
