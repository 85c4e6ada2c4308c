// The Null coder: the uncompressed form of blocks and bitmaps. As a block
// method it copies the source; as a bitmap coder its "coded" form is the
// plain bitmap, bit i being bit 7 - (i mod 8) of byte i / 8. The "None"
// names belong to stored blocks, which no method touches.
#pragma once

#include <stdint.h>

struct rope;

// Copies length bytes when capacity is at least length (out_length, which
// may be NULL, gets length); false otherwise.
bool cf_null_copy(const void *input, uint64_t length, void *output, uint64_t capacity,
                  uint64_t *out_length);

// Bit operations on a plain bitmap held in a rope; an index at or beyond
// 8 x length is the fatal "Bit out of range." (answering false should the
// handler return). Set and clear answer true; test-and-set the previous bit.
bool cf_null_test_bit(const rope *bytes, uint64_t index);
bool cf_null_set_bit(rope *bytes, uint64_t index);
bool cf_null_clear_bit(rope *bytes, uint64_t index);
bool cf_null_test_and_set_bit(rope *bytes, uint64_t index);

const char *cf_null_name();
const char *cf_null_description();
const char *cf_none_name();
const char *cf_none_description();
