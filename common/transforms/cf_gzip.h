// GZip and FastGZip (compression ids 2 and 4): zlib streams (RFC 1950, not
// gzip files) at the default level and at level 1.
#pragma once

#include <stdint.h>

// level: -1 for GZip, 1 for FastGZip. Fails when the stream does not fit room.
bool cf_gzip_compress(int level, const void *source, uint64_t length, void *destination,
                      uint64_t room, uint64_t *body_length);
// Succeeds only when the body is one whole zlib stream of exactly
// uncompressed_length bytes.
bool cf_gzip_decompress(const void *body, uint64_t length, void *destination,
                        uint64_t uncompressed_length);

// zlib's version text, the description of both ids.
const char *cf_gzip_description();
