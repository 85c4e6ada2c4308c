// Toofast (compression id 9): a one-pass byte predictor. Each byte is
// guessed from a 32,768-entry table indexed by a 15-bit context (the last
// byte and the low 7 bits of the one before it); the body is a flag area of
// ceil(n / 8) bytes (bit i mod 8 of byte i / 8, least significant first, set
// for a missed byte) followed by the missed bytes in order. Compressor and
// decompressor start each block with a zero table and context.
#pragma once

#include <stdint.h>

// Largest body for n input bytes: n + ceil(n / 8).
uint64_t cf_toofast_bound(uint64_t length);

// Fails when the body would pass room (at once when room < ceil(n / 8)).
bool cf_toofast_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                         uint64_t *body_length);

// Decodes exactly uncompressed_length bytes; fails when the body is shorter
// than its flag area or runs out of missed bytes.
bool cf_toofast_decompress(const void *body, uint64_t length, void *destination,
                           uint64_t uncompressed_length);

const char *cf_toofast_name();
