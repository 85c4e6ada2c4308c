// Shared by the harnesses of a Blockpool's admin files: a copy of the input
// whose MD5 trailers are made to match when the input asks (its first
// byte odd), so that the fuzzer reaches the readers past their checksums.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "common/transforms/signature.h"

namespace bp_admin_fuzz {

inline void md5(const uint8_t *data, size_t size, uint8_t *out) {
  signature_t *s = sg_create(9);
  sg_digest(s, data, size, out);
  sg_destroy(s);
}

// The input without its first byte; with that byte odd, the last 16 bytes
// become the MD5 of the rest.
inline std::vector<uint8_t> with_trailer(const uint8_t *data, size_t size) {
  if (size == 0) return {};
  std::vector<uint8_t> out(data + 1, data + size);
  if ((data[0] & 1) != 0 && out.size() >= 16) md5(out.data(), out.size() - 16, out.data() + out.size() - 16);
  return out;
}

// The same for a journal: each 512-byte block's trailer, then the header's
// digest of the block trailers and the header's own trailer.
inline std::vector<uint8_t> journal_blocks(const uint8_t *data, size_t size) {
  if (size == 0) return {};
  std::vector<uint8_t> out(data + 1, data + size);
  if ((data[0] & 1) == 0) return out;
  size_t blocks = out.size() / 512;
  for (size_t b = 1; b < blocks; b++) md5(out.data() + 512 * b, 496, out.data() + 512 * b + 496);
  if (blocks == 0) return out;
  signature_t *s = sg_create(9);
  sg_initialise(s);
  for (size_t b = 1; b < blocks; b++) sg_block(s, out.data() + 512 * b + 496, 16);
  if ((data[0] & 2) != 0) sg_retrieve(s, out.data() + 6);
  sg_destroy(s);
  md5(out.data(), 496, out.data() + 496);
  return out;
}

}  // namespace bp_admin_fuzz
