// BZip2 through libbz2's stream interface, so that its memory comes from the
// bank; one call compresses or decompresses a whole buffer.
#include "common/transforms/cf_bzip2.h"

#include <bzlib.h>
#include <limits.h>
#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/mem_thin.h"

void *ml_bzip2_alloc_hook(void *, int items, int size) {
    if (items < 0 || size < 0) return nullptr;
    size_t total = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(items), static_cast<size_t>(size), &total))
        return nullptr;
    return mb_try_allocate(total == 0 ? 1 : total);
}

void ml_bzip2_free_hook(void *, void *block) {
    if (block != nullptr) mb_free(block);
}

namespace {

void prepare(bz_stream *s) {
    memset(s, 0, sizeof *s);
    s->bzalloc = ml_bzip2_alloc_hook;
    s->bzfree = ml_bzip2_free_hook;
}

}  // namespace

bool cf_bzip2_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                       uint64_t *body_length) {
    // The library counts in unsigned int; a block never comes near that.
    if (length > UINT_MAX) return false;
    if (room > UINT_MAX) room = UINT_MAX;
    bz_stream s;
    prepare(&s);
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) return false;
    s.next_in = const_cast<char *>(static_cast<const char *>(source));
    s.avail_in = static_cast<unsigned>(length);
    s.next_out = static_cast<char *>(destination);
    s.avail_out = static_cast<unsigned>(room);
    int rc = BZ2_bzCompress(&s, BZ_FINISH);
    uint64_t produced = (uint64_t{s.total_out_hi32} << 32) | s.total_out_lo32;
    BZ2_bzCompressEnd(&s);
    if (rc != BZ_STREAM_END) return false;
    if (produced > room) {
        ML_FAIL("Compressed data overflowed buffer.");
        return false;
    }
    *body_length = produced;
    return true;
}

bool cf_bzip2_decompress(const void *body, uint64_t length, void *destination,
                         uint64_t uncompressed_length) {
    if (length > UINT_MAX || uncompressed_length > UINT_MAX) return false;
    bz_stream s;
    prepare(&s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
    s.next_in = const_cast<char *>(static_cast<const char *>(body));
    s.avail_in = static_cast<unsigned>(length);
    s.next_out = static_cast<char *>(destination);
    s.avail_out = static_cast<unsigned>(uncompressed_length);
    // Call again while the library makes progress; BZ_OK without progress
    // means input or output ran out before the stream's end: a failure.
    int rc = BZ_OK;
    for (;;) {
        unsigned in = s.avail_in, out = s.avail_out;
        rc = BZ2_bzDecompress(&s);
        if (rc != BZ_OK || (s.avail_in == in && s.avail_out == out)) break;
    }
    uint64_t produced = (uint64_t{s.total_out_hi32} << 32) | s.total_out_lo32;
    BZ2_bzDecompressEnd(&s);
    return rc == BZ_STREAM_END && produced == uncompressed_length;
}

const char *cf_bzip2_description() { return BZ2_bzlibVersion(); }
