// Batch MD5: the lane scheduler shared by the SIMD kernels, the dispatch
// point that picks the kernel from the processor feature mask, and the
// md5 record's batch-versus-serial check.
//
// Invariants: a lane holds one record at a time; its whole 64-byte blocks
// are read in place, and its last partial block with the padding is built
// in the lane's own tail buffer, so no kernel reads past a record's end. An
// idle lane hashes a zero block with stride 0 and its result is discarded.
// A lane is refilled with the next record as soon as its record ends; when
// only one record is left in flight it is finished serially.
#include "common/transforms/md5_vector.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_random.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/md5_vector_kernels.h"
#include "common/transforms/sf_md5.h"

namespace {

// Computes many MD5 digests at once by running records side by side in vector lanes. The feature
// mask gives a lane count, the count gives a kernel, and the scheduler then repeats one cycle:
// find how many blocks every busy lane can take, run the kernel that far, and move finished lanes
// on to their padding or to the next record. Digest state lives in one array shared with the
// kernel, while each lane tracks its own read position. Single records and unsupported lane counts
// go through the serial digest instead.
constexpr uint32_t MAX_LANES = 16;
constexpr uint32_t md5_iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
alignas(64) const uint8_t idle_block[64] = {};

struct lane {
    sg_vector_record *record;  // null when idle
    const uint8_t *ptr;
    uint64_t blocks_left;
    bool in_tail;
    // Two blocks are the most that the padding can need.
    uint8_t tail[128];
};

// Sets up the padding blocks of a lane whose whole blocks are done.
void start_tail(lane &ln) {
    const sg_vector_record &r = *ln.record;
    // The bytes past the last whole block: a length of 449 leaves 1, and 448 leaves 0.
    uint64_t rest = r.length & 63;
    const uint8_t *src = static_cast<const uint8_t *>(r.data) + (r.length - rest);
    if (rest > 0) memcpy(ln.tail, src, rest);
    ln.tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes. A rest of 55 just fills one block; a rest
    // of 56 spills into a second, with the length at byte 120.
    uint64_t total = rest < 56 ? 64 : 128;
    memset(ln.tail + rest + 1, 0, total - 8 - rest - 1);
    // The bit count is stored low byte first and wraps modulo 2 to the 64, as MD5 defines it.
    uint64_t bits = r.length << 3;
    for (int i = 0; i < 8; ++i) ln.tail[total - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    // The lane now points into itself, so it must not be moved or copied while its tail is being
    // hashed.
    ln.ptr = ln.tail;
    ln.blocks_left = total / 64;
    ln.in_tail = true;
}

void start_record(lane &ln, sg_vector_record *r) {
    ln.record = r;
    ln.ptr = static_cast<const uint8_t *>(r->data);
    ln.blocks_left = r->length / 64;
    ln.in_tail = false;
    // A record shorter than 64 bytes, even an empty one, goes straight to its padding. A busy lane
    // therefore has at least one block to run.
    if (ln.blocks_left == 0) start_tail(ln);
}

void write_digest(uint8_t *out, const uint32_t st[4]) {
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(st[i] >> (8 * k));
}

void run_serial(sg_vector_record *records, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) sf_md5_digest(records[i].data, records[i].length, records[i].output);
}

void run_lanes(uint32_t lanes, md5_mb_kernel kernel, sg_vector_record *records, uint64_t count) {
    lane *ln = static_cast<lane *>(mb_allocate(sizeof(lane) * lanes));
    // The state is stored word by word across the lanes: with 8 lanes, word 2 of lane 3 sits at
    // index 19.
    alignas(64) uint32_t state[4 * MAX_LANES];
    const uint8_t *ptrs[MAX_LANES];
    uint64_t strides[MAX_LANES];
    uint64_t next = 0, active = 0, completed = 0;
    auto set_iv = [&](uint32_t l) {
        for (int w = 0; w < 4; ++w) state[w * lanes + l] = md5_iv[w];
    };
    for (uint32_t l = 0; l < lanes; ++l) {
        if (next < count) {
            start_record(ln[l], &records[next++]);
            ++active;
        } else {
            ln[l].record = nullptr;
        }
        set_iv(l);
    }
    while (active > 0) {
        if (active == 1 && next == count) {
            // One straggler: finish it without the other lanes.
            for (uint32_t l = 0; l < lanes; ++l) {
                if (ln[l].record == nullptr) continue;
                uint32_t st[4];
                for (int w = 0; w < 4; ++w) st[w] = state[w * lanes + l];
                // If whole blocks remain they are hashed before the tail is built, because
                // building it replaces the read pointer and the block count.
                if (!ln[l].in_tail) {
                    ml_md5_transform(st, ln[l].ptr, ln[l].blocks_left);
                    start_tail(ln[l]);
                }
                ml_md5_transform(st, ln[l].ptr, ln[l].blocks_left);
                write_digest(ln[l].record->output, st);
                ln[l].record = nullptr;
                ++completed;
            }
            break;
        }
        // Starts at the largest value so that the first busy lane sets it. With 7 and 8 blocks
        // left the step is 7; the first lane then moves to its tail while the second has 1 block
        // to go. No lane runs past its data, and the step is at least 1, so the loop advances.
        uint64_t step = ~uint64_t{0};
        for (uint32_t l = 0; l < lanes; ++l) {
            if (ln[l].record != nullptr) {
                ptrs[l] = ln[l].ptr;
                strides[l] = 64;
                if (ln[l].blocks_left < step) step = ln[l].blocks_left;
            } else {
                ptrs[l] = idle_block;
                // The idle block is only 64 bytes long, so its pointer must stay put however large
                // the step is.
                strides[l] = 0;
            }
        }
        kernel(state, ptrs, strides, step);
        for (uint32_t l = 0; l < lanes; ++l) {
            lane &x = ln[l];
            if (x.record == nullptr) continue;
            x.ptr += 64 * step;
            x.blocks_left -= step;
            if (x.blocks_left > 0) continue;
            // The whole blocks are done but the digest is not: the state stays as it is and
            // carries on through the padding blocks.
            if (!x.in_tail) {
                start_tail(x);
                continue;
            }
            uint32_t st[4];
            for (int w = 0; w < 4; ++w) st[w] = state[w * lanes + l];
            write_digest(x.record->output, st);
            ++completed;
            // The finished digest has been copied out, and the next record must begin from the MD5
            // starting values, not from this result.
            set_iv(l);
            if (next < count) {
                start_record(x, &records[next++]);
            } else {
                x.record = nullptr;
                --active;
            }
        }
    }
    mb_free(ln);
    // Both the lane loop and the straggler path count what they finish, so a record lost by the
    // scheduler shows up here.
    if (completed != count)
        ML_FAIL("Completed count (%lu), doesn't match record count (%lu)", static_cast<unsigned long>(completed),
                static_cast<unsigned long>(count));
}

// A count without a kernel, such as 1, gives null, which the caller turns into a serial run.
md5_mb_kernel kernel_for(uint32_t lanes) {
    switch (lanes) {
        case 4: return md5_mb_sse2;
        case 8: return md5_mb_avx2;
        case 16: return md5_mb_avx512;
        default: return nullptr;
    }
}

}  // namespace

uint32_t ml_md5_vector_lanes() {
    // The mask is read on each call and no choice is cached, so an override takes effect with the
    // next batch.
    uint32_t f = crypt_cpu_features();
    // Both bits are required; a processor with only one of them falls through to the AVX2 test.
    if ((f & (CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW)) == (CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW))
        return 16;
    if (f & CPU_FEATURE_AVX2) return 8;
    if (f & CPU_FEATURE_SSE2) return 4;
    return 1;
}

// The lane count is taken as given and not compared with the feature mask, so the caller must name
// one that the processor can run. One record gains nothing from lanes and is hashed serially.
void ml_md5_vector_lanes_run(uint32_t lanes, sg_vector_record *records, uint64_t count) {
    if (count == 0) return;
    md5_mb_kernel k = kernel_for(lanes);
    if (k == nullptr || count == 1) {
        run_serial(records, count);
        return;
    }
    run_lanes(lanes, k, records, count);
}

void ml_md5_vector(sg_vector_record *records, uint64_t count) {
    ml_md5_vector_lanes_run(ml_md5_vector_lanes(), records, count);
}

void ml_md5_vector_check() {
    // The lengths sit around block edges: 21 has no whole block, 447 leaves 63 bytes and needs two
    // padding blocks, and 512 leaves none and needs one.
    static const uint64_t lengths[16] = {21, 447, 449, 448, 512, 513, 512, 513, 513, 518, 512, 513, 512, 513, 513, 523};
    constexpr uint64_t buffer_size = 7532;
    ml_random *gen = ml_random_create(1182);
    uint8_t *buffer = static_cast<uint8_t *>(mb_allocate(buffer_size));
    ml_random_fill(gen, buffer, buffer_size);
    uint8_t serial[16][16];
    uint8_t outputs[16][16];
    sg_vector_record records[16];
    for (int i = 0; i < 16; ++i) {
        sf_md5_digest(buffer, lengths[i], serial[i]);
        records[i] = {buffer, lengths[i], outputs[i]};
    }
    // Growing the batch from 1 to 16 covers the serial path, partly filled lanes and, with 4 or 8
    // lanes, refilled ones.
    for (uint64_t n = 1; n <= 16; ++n) {
        // Clearing first keeps a correct digest from the previous round from hiding a record that
        // was skipped in this one.
        memset(outputs, 0, sizeof(outputs));
        ml_md5_vector(records, n);
        for (uint64_t i = 0; i < n; ++i) {
            if (memcmp(outputs[i], serial[i], 16) == 0) continue;
            char a[33], b[33];
            static const char hex[] = "0123456789ABCDEF";
            for (int k = 0; k < 16; ++k) {
                a[2 * k] = hex[outputs[i][k] >> 4];
                a[2 * k + 1] = hex[outputs[i][k] & 15];
                b[2 * k] = hex[serial[i][k] >> 4];
                b[2 * k + 1] = hex[serial[i][k] & 15];
            }
            a[32] = b[32] = '\0';
            ML_FAIL("Vector hash %lu (%s) does not match serial hash (%s).", static_cast<unsigned long>(i), a, b);
        }
    }
    mb_free(buffer);
    ml_random_destroy(gen);
}
