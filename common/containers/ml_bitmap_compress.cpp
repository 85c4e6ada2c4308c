// Bitmap coder dispatcher over the RLC, Tanaka and Null coders.
#include "common/containers/ml_bitmap_compress.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"
#include "common/transforms/cf_null.h"
#include "common/transforms/cf_rlc.h"
#include "common/transforms/cf_tanaka.h"

namespace {

// Both ranges are half open, so buffers that merely touch pass: 100 to 110 against 110 to 120
// fails the second test, as 110 < 110 is false. A zero length range strictly inside the other
// still counts as overlapping.
bool overlap(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + b_length && y < x + a_length;
}

// Sets bit i of a form; the form may turn plain (Tanaka).
bool set_in_form(uint32_t *function, rope *bytes, uint64_t i, const char *unknown) {
    switch (*function) {
    case ML_BITMAP_RLC: return cf_rlc_set_bit(bytes, i);
    case ML_BITMAP_TANAKA: {
        bool plain = false;
        bool was = cf_tanaka_set_bit(bytes, i, &plain);
        // The caller's form code has to change together with the bytes, or the next call would
        // hand plain bytes to the Tanaka coder. The previous bit value is returned either way.
        if (plain) *function = ML_BITMAP_PLAIN;
        return was;
    }
    case ML_BITMAP_PLAIN: return cf_null_test_and_set_bit(bytes, i);
    default: ML_FAIL("%s", unknown); return false;
    }
}

}  // namespace

bool compress_bitmap_compress(uint32_t function, const void *plain, uint64_t length, void *out,
                              uint64_t capacity, uint64_t *out_length) {
    if (plain == nullptr || out == nullptr) {
        ML_FAIL("compress_bitmap_compress: Pointers are NULL.");
        return false;
    }
    // The whole capacity is tested, not the bytes really produced, because the coded length is
    // known only once the coder has run.
    if (overlap(plain, length, out, capacity)) {
        ML_FAIL("compress_bitmap_compress: Compress and decompress buffers overlap.");
        return false;
    }
    switch (function) {
    case ML_BITMAP_RLC: return cf_rlc_bitmap_compress(plain, length, out, capacity, out_length);
    case ML_BITMAP_TANAKA: return cf_tanaka_compress(plain, length, out, capacity, out_length);
    case ML_BITMAP_PLAIN: return cf_null_copy(plain, length, out, capacity, out_length);
    default: ML_FAIL("compress_bitmap_compress: Not a bitmap compression function"); return false;
    }
}

bool compress_block(uint32_t function, const void *coded, uint64_t length, void *out,
                    uint64_t out_length) {
    if (coded == nullptr || out == nullptr) {
        ML_FAIL("compress_block: Pointers are NULL.");
        return false;
    }
    if (overlap(coded, length, out, out_length)) {
        ML_FAIL("compress_block: Compress and decompress buffers overlap.");
        return false;
    }
    switch (function) {
    case ML_BITMAP_RLC: {
        // Clearing first means that bytes the decoder does not touch read as 0. The result is
        // still accepted only when the decoder reports exactly out_length bytes, so a form that
        // expands to less fails.
        memset(out, 0, out_length);
        uint64_t written = 0;
        return cf_rlc_bitmap_decompress(coded, length, out, out_length, &written) &&
               written == out_length;
    }
    case ML_BITMAP_TANAKA: return cf_tanaka_decompress(coded, length, out, out_length);
    // Refused without an assertion, unlike an unknown code: plain bytes have nothing to expand,
    // and the caller has to handle that form itself.
    case ML_BITMAP_PLAIN: return false;
    default:
        ML_FAIL("ml_bitmap_compress_bitmap_compress: Not a bitmap decompression function");
        return false;
    }
}

bool ml_bitmap_compress_test_bit(uint32_t function, const rope *bytes, uint64_t i) {
    switch (function) {
    case ML_BITMAP_RLC: return cf_rlc_test_bit(bytes, i);
    case ML_BITMAP_TANAKA: return cf_tanaka_test_bit(bytes, i);
    case ML_BITMAP_PLAIN: return cf_null_test_bit(bytes, i);
    default: ML_FAIL("Unknown bitmap compression function."); return false;
    }
}

bool ml_bitmap_compress_put_bit(uint32_t *function, rope *bytes, uint64_t i) {
    // The previous value is dropped and the result does not depend on it;
    // ml_bitmap_compress_set_bit is the call that reports it.
    set_in_form(function, bytes, i, "Unknown bitmap compression function.");
    return true;
}

bool ml_bitmap_compress_set_bit(uint32_t *function, rope *bytes, uint64_t i) {
    return set_in_form(function, bytes, i,
                       "ml_bitmap_compress_set_bit: Unknown bitmap compression function.");
}

bool ml_bitmap_compress_clear_bit(uint32_t function, rope *bytes, uint64_t i) {
    // RLC and Tanaka codes end in the same assertion as an unknown one. The form is passed by
    // value since clearing a plain bit never changes it.
    if (function != ML_BITMAP_PLAIN) {
        ML_FAIL("ml_bitmap_compress_clear_bit: Unknown bitmap compression function.");
        return false;
    }
    return cf_null_clear_bit(bytes, i);
}

const char *ml_bitmap_compress_name(uint32_t function) {
    switch (function) {
    case ML_BITMAP_RLC: return cf_rlc_name();
    case ML_BITMAP_TANAKA: return cf_tanaka_name();
    case ML_BITMAP_PLAIN: return cf_null_name();
    // No assertion here, so a code of any value can be named, for instance when printing it.
    default: return "None";
    }
}
