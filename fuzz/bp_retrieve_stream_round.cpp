// Read rounds of the local retrieve stream over stored rows and metadata
// blocklets from the input: a header and rows are served by an in-memory
// row source, cluster reads by an in-memory double (the bytes of metadata
// rows come from the input, data blocklets are generated from their keys),
// through the real retrieve queue. The stream reads the BLOB in pieces of an
// input size in either buffer mode, then seeks and reads again. Each answer
// is data or error 6 (the stream is then latched and destroyed); anything
// that reaches an assertion aborts (the default handler).
//
// Input: flags byte (bit 0 Filtered, bit 1 Support non-linear, bit 2 buffer
// mode 1), read size byte (size = byte * 37 + 1), header length (u32
// little-endian), count adjustment byte (rows - 1, rows or rows + 1), row
// count byte, then that many rows of 10 bytes: offset (u32), length (u16),
// unfiltered length (u16), row flags (u8: 0x1 metadata, 0x8 pattern), key
// (u8); the rest is the metadata rows' bytes, in row order.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/blob/bp_retrieve_stream.h"
#include "blockpool/store/blob/bp_retrieve_stream_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/ml_byte_order.h"
#include "fuzz/fuzz_banks.h"

namespace {

constexpr size_t HEAD_BYTES = 8;
constexpr size_t ROW_BYTES = 10;
constexpr uint64_t MAX_ROWS = 40;

struct World {
    ml_log *log;
    bp_blockpool_t *pool;
    retrieve_stream_test::MemoryClusters clusters;
    bp_retrieve_queue_t *queue;
};

World *world() {
    static World *w = [] {
        fuzz_banks::start(true);
        ml_thread_package_init();
        ml_metrics_initialise();
        auto *x = new World();
        x->log = ml_log_create(nullptr, "fuzz", nullptr);
        x->pool = bp_blockpool_create("/nonexistent-pool");
        bp_settings_set_integer(x->pool->settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 2);
        bp_settings_set_integer(x->pool->settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 3000);
        bp_retrieve_queue_reader reader{retrieve_stream_test::MemoryClusters::read, &x->clusters};
        if (bp_retrieve_queue_create(x->pool->settings, &reader, x->log, &x->queue) != nullptr) abort();
        return x;
    }();
    return w;
}

// An error must be 6; answers whether there was one.
bool failed(ml_error_stack *e) {
    if (e == nullptr) return false;
    if (ml_error_stack_code(e) != 6) abort();
    ml_error_stack_destroy(e);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    World *w = world();
    if (size < HEAD_BYTES) return 0;
    uint32_t flags = 0;
    if (data[0] & 1) flags |= BP_BLOB_FLAG_FILTERED;
    if (data[0] & 2) flags |= BP_BLOB_FLAG_SUPPORT_NON_LINEAR;
    const uint32_t mode = (data[0] >> 2) & 1;
    const uint64_t piece = uint64_t(data[1]) * 37 + 1;
    const uint64_t length = ml_load_le_n(data + 2, 4);
    uint64_t rows_given = std::min<uint64_t>({data[7], (size - HEAD_BYTES) / ROW_BYTES, MAX_ROWS});
    uint64_t count = rows_given + data[6] % 3;
    count = count > 0 ? count - 1 : 0;

    retrieve_stream_test::MemoryRows rows(8, (flags & BP_BLOB_FLAG_SUPPORT_NON_LINEAR) != 0);
    rows.chunk = data[1] % 7 + 1;
    w->clusters.blocklets.clear();
    const uint8_t *tail = data + HEAD_BYTES + rows_given * ROW_BYTES;
    uint64_t left = size - HEAD_BYTES - rows_given * ROW_BYTES;
    for (uint64_t i = 0; i < rows_given; i++) {
        const uint8_t *p = data + HEAD_BYTES + i * ROW_BYTES;
        const uint32_t stored = uint32_t(ml_load_le_n(p + 4, 2)), unfiltered = uint32_t(ml_load_le_n(p + 6, 2));
        const uint32_t row_flags = p[8] & (BP_BLOB_ROW_METADATA | BP_BLOB_ROW_PATTERN);
        uint64_t key = uint64_t(p[9]) << 8 | (i + 1);
        uint8_t hash[8];
        memcpy(hash, &key, 8);
        const bool pattern = (row_flags & BP_BLOB_ROW_PATTERN) != 0;
        bp_blob_blocklet_list_append(rows.all, ml_load_le_n(p, 4), hash, 8, pattern ? 0 : 1, pattern ? p[9] : 0, stored,
                                     unfiltered, row_flags);
        if ((row_flags & BP_BLOB_ROW_METADATA) && !pattern) {
            const uint64_t n = std::min<uint64_t>(stored, left);
            std::vector<uint8_t> bytes(tail, tail + n);
            bytes.resize(stored, 0);
            w->clusters.blocklets[key] = bytes;
            tail += n;
            left -= n;
        }
    }
    bp_blob_t *blob = rows.open(w->pool->settings, flags, length, count);
    bp_delete_context_t context{};
    context.blockpool = w->pool;
    bp_retrieve_stream_t *s = nullptr;
    if (bp_retrieve_stream_open_blob(&context, w->queue, nullptr, w->log, blob, mode, &s) != nullptr) abort();
    std::vector<uint8_t> out(piece);
    bool latched = false;
    // The whole BLOB in pieces, then seeks to the row offsets and the middle.
    for (int k = 0; k < 4096 && !latched; k++) {
        uint64_t got = 0;
        latched = failed(bp_retrieve_stream_read(s, w->log, out.data(), out.size(), &got));
        if (!latched && got > piece) abort();
        if (got == 0) break;
    }
    std::vector<uint64_t> offsets = {length / 2, 0, length};
    for (uint64_t i = 0; i < rows_given && offsets.size() < 10; i++)
        offsets.push_back(bp_blob_blocklet_list_get_offset(rows.all, i) + 1);
    for (uint64_t o : offsets) {
        if (latched) break;
        latched = failed(bp_retrieve_stream_seek(s, w->log, o));
        uint64_t got = 0;
        if (!latched) latched = failed(bp_retrieve_stream_read(s, w->log, out.data(), out.size(), &got));
        if (!latched && got > piece) abort();
    }
    bp_retrieve_stream_destroy(s);
    return 0;
}
