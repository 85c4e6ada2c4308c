// BZip2 (compression id 3): bzip2 streams of block size 9 (900 kB),
// verbosity 0 and the default work factor. Every memory request of the
// library goes to the memory bank.
#pragma once

#include <stdint.h>

// Fails when the stream does not fit room or the library reports an error.
bool cf_bzip2_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                       uint64_t *body_length);
// Normal (not small) memory mode. Succeeds only when the body is a whole
// stream of exactly uncompressed_length bytes; every library error fails.
bool cf_bzip2_decompress(const void *body, uint64_t length, void *destination,
                         uint64_t uncompressed_length);

// bzip2's version text.
const char *cf_bzip2_description();

// The library's allocation hooks: items x size bytes from the bank (NULL
// when the product overflows or the bank refuses); release of non-NULL blocks.
void *ml_bzip2_alloc_hook(void *opaque, int items, int size);
void ml_bzip2_free_hook(void *opaque, void *block);
