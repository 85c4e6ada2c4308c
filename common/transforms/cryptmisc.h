// Iterated digests (digest of digest, as the password proof of
// authentication uses) and the digest of a whole file, by signature id.
#pragma once

#include <stdint.h>

struct ml_error_stack;

// output = digest(data); then times - 1 times output = digest(output).
// times 0 is fatal; output holds the function's width.
void crypt_iterated_digest(uint32_t id, const void *data, uint64_t length, uint64_t times,
                           uint8_t *output);
void crypt_iterated_sha1(const void *data, uint64_t length, uint64_t times, uint8_t *output);
void crypt_iterated_sha256(const void *data, uint64_t length, uint64_t times, uint8_t *output);

// Reads the file in 2 MiB pieces; the first error of read and close is
// returned and output is written only on success.
ml_error_stack *crypt_file_digest(const char *path, uint32_t id, uint8_t *output);
