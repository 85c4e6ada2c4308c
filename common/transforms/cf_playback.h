// Playback LZJB (compression id 10): a block made of one mock blocklet is
// shrunk to its recorded compressed length in the mock-blocklet element
// container and grown back on reading; any other block is plain LZJB.
#pragma once

#include <stdint.h>

bool cf_playback_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                          uint64_t *body_length);
// Succeeds only when exactly uncompressed_length bytes are produced.
bool cf_playback_decompress(const void *body, uint64_t length, void *destination,
                            uint64_t uncompressed_length);

// "Playback LZ" for 8, "Playback LZJB" for 10; any other id is fatal.
const char *cf_playback_name(uint32_t id);
