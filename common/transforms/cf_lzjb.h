// LZJB (compression ids 7 and 10): a one-pass Lempel-Ziv method with a
// 1024-entry table. Items go in groups of eight behind a copy-map byte whose
// bits, least significant first, mark each item as a literal (0, one byte)
// or a match (1, two bytes: ((length - 3) << 2) | (offset >> 8), then
// offset & 0xFF; length 3 to 66, offset 1 to 1023 back from the current
// output position).
//
// The table keeps positions as offsets into the source, so the output
// depends only on the source bytes. The encoder reserves a whole group
// (17 bytes) before starting one, so it never writes past room. Its state
// (the table and the hashes of the next 4096 positions, 10 KiB) lives on
// the stack; nothing is allocated. The hashing pass has an AVX2 form, taken
// where the processor feature mask allows (crypt_cpu_features); every form
// gives the same output. The decoder takes a whole group at a time (literal
// runs read from the copy map, matches copied in 16-byte chunks; in its
// AVX-512 form, taken where the feature mask allows, the group's eight
// items at once) wherever the body and the output have room for a group's
// worst case, and item by item near their ends; every form answers exactly
// as an item-by-item reading would.
#pragma once

#include <stdint.h>

// Compresses into at most room bytes; false when the body would not be
// smaller than room (the block is then stored).
bool cf_lzjb_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                      uint64_t *body_length);

// Decodes exactly uncompressed_length bytes. A body at least that long is
// the data itself. Fails on an item cut short by the end of the body, a
// match of offset 0 or reaching before the start of the output, and a body
// that ends before the output is full.
bool cf_lzjb_decompress(const void *body, uint64_t length, void *destination,
                        uint64_t uncompressed_length);

const char *cf_lzjb_name();
