// Stored rows of a BLOB with full hashes through the parsed retrieve's BLOB
// side: a header and rows from the input are served by an in-memory row
// source; the rows are collected as parsed blocklets in batches, laid out as
// retrieve-blocklet records within a room, sorted by cluster and cut into
// runs, and the row flags are applied as stored slot facts. Each answer is a
// result or error 6; a record sort that loses or mixes records, or anything
// that reaches an assertion, aborts (the default handler).
//
// Input: flags byte (bit 0 patterns, bit 1 Filtered), room byte (room =
// byte * 64), batch byte (1 to 8 blocklets per collect), header length (u64
// little-endian), count adjustment byte (rows - 1, rows or rows + 1), then
// rows of 21 bytes: offset (u64), cluster or pattern (u32), length (u32),
// unfiltered length (u32), row flags (u8).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/array.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_byte_order.h"
#include "fuzz/fuzz_banks.h"

namespace {

constexpr size_t HEAD_BYTES = 12;
constexpr size_t ROW_BYTES = 21;
constexpr uint64_t MAX_ROWS = 48;

struct Rows {
    bp_blob_blocklet_list_t *all;
    static ml_error_stack *read(void *context, uint64_t n, uint64_t *first, ml_log *, bp_blob_blocklet_list_t *list) {
        auto *r = static_cast<Rows *>(context);
        *first = n;
        if (n < bp_blob_blocklet_list_get_count(r->all)) bp_blob_blocklet_list_append_range(list, r->all, n, 1);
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

// Sorts the records and checks that the runs cover them, each of one cluster.
void sort_and_cut(std::vector<bp_retrieve_blocklet_t> &records) {
    uint64_t n = records.size();
    bp_retrieve_blocklet_sort(records.data(), n);
    uint64_t covered = 0;
    while (covered < n) {
        uint64_t run = bp_retrieve_blocklet_run_length(records.data(), n, covered);
        if (run == 0) abort();
        for (uint64_t i = covered; i < covered + run; i++) {
            if (records[i].cluster != records[covered].cluster) abort();
            if (i > covered && records[i].hash_key < records[i - 1].hash_key) abort();
        }
        if (covered + run < n && records[covered + run].cluster <= records[covered].cluster) abort();
        covered += run;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_banks::start(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_banks::start(true);
    if (size < HEAD_BYTES) return 0;
    bool patterns = (data[0] & 1) != 0;
    uint64_t room = uint64_t(data[1]) * 64;
    uint64_t batch = data[2] % 8 + 1;
    uint64_t length = ml_load_le_n(data + 3, 8);
    uint64_t rows_given = (size - HEAD_BYTES) / ROW_BYTES;
    if (rows_given > MAX_ROWS) rows_given = MAX_ROWS;
    uint64_t count = rows_given + data[11] % 3;
    count = count > 0 ? count - 1 : 0;

    bp_settings_t *settings = bp_settings_create();
    bp_blob_header_t *h = bp_blob_header_create(settings);
    h->flags = BP_BLOB_FLAG_FULL_HASH | ((data[0] & 2) ? uint32_t(BP_BLOB_FLAG_FILTERED) : 0u);
    h->length = length;
    h->blocklet_count = count;
    uint64_t width = bp_blob_header_get_hash_width(h, settings);
    Rows rows{bp_blob_blocklet_list_create(width, false)};
    for (uint64_t i = 0; i < rows_given; i++) {
        const uint8_t *p = data + HEAD_BYTES + i * ROW_BYTES;
        std::vector<uint8_t> hash(width);
        for (uint64_t k = 0; k < width; k++) hash[k] = uint8_t(p[k % 8] ^ (i + k));
        uint32_t value = uint32_t(ml_load_le_n(p + 8, 4));
        uint32_t row_flags = p[20] & 0x1F;
        bool pattern = (row_flags & BP_BLOB_ROW_PATTERN) != 0;
        bp_blob_blocklet_list_append(rows.all, ml_load_le_n(p, 8), hash.data(), width, pattern ? 0 : (value ? value : 1),
                                     pattern ? value : 0, uint32_t(ml_load_le_n(p + 12, 4)), uint32_t(ml_load_le_n(p + 16, 4)), row_flags);
    }
    bp_blob_t *b = bp_blob_open_rows(settings, h, Rows::read, &rows);

    array *out = array_create(sizeof(bp_parsed_blocklet));
    std::vector<uint8_t> memory(room + 1);
    for (uint64_t first = 0; first < count; first += batch) {
        uint64_t collected = 0;
        bool error = failed(bp_retrieve_parsed_collect_full_hashes(b, first, batch, patterns, nullptr, out, &collected));
        if (array_get_length(out) != collected || collected > batch) abort();
        if (collected > 0) {
            auto *parsed = static_cast<bp_parsed_blocklet *>(array_get_data(out));
            std::vector<bp_retrieve_blocklet_t> records(collected);
            uint64_t used = 0;
            uint64_t n = bp_retrieve_parsed_make_records(memory.data(), room, parsed, collected, nullptr,
                                                         records.data(), &used);
            if (n > collected || used > room) abort();
            for (uint64_t i = 0; i < n; i++) bp_retrieve_blocklet_fill_pattern(records[i].destination,
                                                                               records[i].length, records[i].pattern);
            records.resize(n);
            sort_and_cut(records);
            for (uint64_t i = 0; i < collected; i++) {
                bp_parsed_blocklet copy = parsed[i];
                failed(bp_retrieve_parsed_apply_stored(&copy, data[0], copy.length, data[2] % 12));
            }
        }
        if (error) break;
    }
    array_destroy(out);
    bp_blob_destroy(b, nullptr);
    bp_blob_blocklet_list_destroy(rows.all);
    bp_settings_destroy(settings);
    return 0;
}
