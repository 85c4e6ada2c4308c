// The stitch segment writer over a source built from the input: plain,
// filtered (a metadata blocklet before the data it describes) and pattern
// blocklets, whose stored copies live in memory (the cluster interface
// doubled), some of them corrupt, missing or with damaged metadata. A
// segment of it is written into a recorded target at a target offset. The
// answer must be success or an error of code 5, 6, 7 or 8; without damage
// a success must lay out exactly the source range, and only a cut
// multi-byte pattern (7) or a range outside the source (8) may fail.
// Anything that reaches an assertion aborts (the default handler).
//
// Input: flags byte (bit 0 allow-corrupt, bit 1 damage allowed, bit 2
// source flagged Possibly Corrupt), segment offset (u16 LE), segment length
// (u16 LE, 0: to the end), target offset (u8), then blocklets of 4 bytes:
// kind byte (bits 0-1: 0 plain, 1 filtered, 2 pattern, 3 two blocklets
// whose metadata region lies in the second, described before the first;
// bits 2-4: damage
// 1 corrupt copy, 2 missing copy, 3 damaged metadata bytes), length (u16
// LE, 1 to 4096), parameter byte (filtered: where the metadata region
// lies; pattern: its byte, bit 7 a multi-byte pattern).
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "blockpool/store/blob/bp_source_blob.h"
#include "blockpool/store/blob/bp_stitch_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/fuzz_banks.h"

namespace {

constexpr size_t HEAD_BYTES = 6;
constexpr size_t BLOCKLET_BYTES = 4;
constexpr uint64_t MAX_BLOCKLETS = 40;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_banks::start(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_banks::start(true);
    if (size < HEAD_BYTES) return 0;
    bool allow_corrupt = (data[0] & 1) != 0, damage = (data[0] & 2) != 0;
    uint32_t source_flags = (data[0] & 4) ? uint32_t(BP_BLOB_FLAG_POSSIBLY_CORRUPT) : 0u;
    uint64_t o = ml_load_le16(data + 1), l = ml_load_le16(data + 3), t = data[5];
    uint64_t count = (size - HEAD_BYTES) / BLOCKLET_BYTES;
    if (count > MAX_BLOCKLETS) count = MAX_BLOCKLETS;

    bp_settings_t *settings = bp_settings_create();
    {
        stitch_test::Copies copies;
        stitch_test::Source source(&copies, uint32_t(size));
        bool damaged = false;
        for (uint64_t i = 0; i < count; i++) {
            const uint8_t *p = data + HEAD_BYTES + i * BLOCKLET_BYTES;
            uint64_t u = ml_load_le16(p + 1) % 4096 + 1;
            uint8_t parameter = p[3];
            uint64_t rows_before = bp_blob_blocklet_list_get_count(source.rows);
            switch (p[0] & 3) {
                case 1:
                    if (u >= 2) {
                        uint64_t at = parameter % u, n = parameter % 64 + 1;
                        if (at + n >= u) n = u - at - 1;
                        if (n == 0) at = 0, n = 1;
                        source.data(u, {{at, n}});
                        break;
                    }
                    source.data(u);
                    break;
                case 3:
                    if (u >= 4) {
                        source.group({u / 2, u - u / 2}, {{u / 2 + parameter % (u - u / 2 - 1), 1}});
                        break;
                    }
                    source.data(u);
                    break;
                case 2:
                    source.pattern(u, (parameter & 0x80) ? 0x01020300u | parameter : 0x01010101u * (parameter & 0x7F));
                    break;
                default:
                    source.data(u);
            }
            uint32_t kind = (p[0] >> 2) & 7;
            if (!damage || kind == 0 || kind > 3) continue;
            // Damage the first row the blocklet added that has a copy.
            for (uint64_t r = rows_before; r < bp_blob_blocklet_list_get_count(source.rows); r++) {
                bp_blob_blocklet_t *row = bp_blob_blocklet_list_new_blocklet(source.rows);
                bp_blob_blocklet_list_get(source.rows, r, row);
                std::vector<uint8_t> hash(stitch_test::HASH_WIDTH);
                bp_blob_blocklet_get_hash(row, hash.data(), hash.size());
                std::string key = stitch_test::key(bp_blob_blocklet_get_cluster(row), hash.data());
                bool metadata = bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_METADATA);
                bp_blob_blocklet_destroy(row);
                auto it = copies.data.find(key);
                if (it == copies.data.end()) continue;
                if (kind == 1) copies.corrupt.insert(key);
                if (kind == 2) copies.data.erase(it);
                if (kind == 3 && metadata && !it->second.empty()) it->second[parameter % it->second.size()] ^= 0x5A;
                damaged = true;
                break;
            }
        }
        bp_blob_t *blob = source.open(settings, source_flags);
        bp_stitch_source_io_t io = copies.io();
        bp_source_blob_t *segment_source = nullptr;
        uint8_t tag[16] = {1};
        if (bp_source_blob_create(settings, nullptr, nullptr, tag, 16, blob, &io, &segment_source) != nullptr)
            abort();
        stitch_test::Target target(&copies);
        target.offset = t;
        bp_stitch_target_t into = target.target();
        uint64_t written = 0;
        bool corrupt = false;
        ml_error_stack *e = bp_source_blob_write_segment(segment_source, nullptr, &into, nullptr, o, l, allow_corrupt,
                                                         &written, &corrupt);
        uint64_t total = source.stream.size();
        if (e != nullptr) {
            int32_t code = ml_error_stack_code(e);
            if (code != 5 && code != 6 && code != 7 && code != 8) abort();
            if (!damaged && source_flags == 0 && code != 7 && code != 8) abort();
            ml_error_stack_destroy(e);
        } else {
            if (l == 0 && o < total) l = total - o;
            if (written != l || target.offset != t + l) abort();
            if (!damaged && source_flags == 0) {
                std::vector<uint8_t> laid = target.stream(t + l);
                if (!target.faults.empty()) abort();
                for (uint64_t k = 0; k < l; k++)
                    if (laid[t + k] != source.stream[o + k]) abort();
            }
        }
        bp_source_blob_destroy(segment_source, nullptr);
    }
    bp_settings_destroy(settings);
    return 0;
}
