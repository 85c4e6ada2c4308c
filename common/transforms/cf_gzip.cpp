// GZip and FastGZip through zlib's one-call buffer functions.
#include "common/transforms/cf_gzip.h"

#include <zlib.h>

bool cf_gzip_compress(int level, const void *source, uint64_t length, void *destination,
                      uint64_t room, uint64_t *body_length) {
    // In and out: the room on entry, the stream's size on return.
    uLongf out = room;
    int rc = compress2(static_cast<Bytef *>(destination), &out,
                       static_cast<const Bytef *>(source), length, level);
    // Too little room ends here as Z_BUF_ERROR, and body_length stays untouched.
    if (rc != Z_OK) return false;
    *body_length = out;
    return true;
}

bool cf_gzip_decompress(const void *body, uint64_t length, void *destination,
                        uint64_t uncompressed_length) {
    uLongf out = uncompressed_length;
    uLong in = length;
    int rc = uncompress2(static_cast<Bytef *>(destination), &out,
                         static_cast<const Bytef *>(body), &in);
    // Z_OK alone would also accept a stream that ends early and fills only part of the
    // destination; comparing out refuses it.
    return rc == Z_OK && out == uncompressed_length;
}

const char *cf_gzip_description() { return zlibVersion(); }
