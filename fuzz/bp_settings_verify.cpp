// Fuzz harness: verification of settings objects whose values came from a
// file or a peer unchecked. The input fills the integer values (8 bytes
// each, repeating) and the string values; every rule runs alone and in the
// id-order walk without a fault.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return fuzz_banks::start() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 8) return 0;
  bp_settings_t *s = bp_settings_create();
  size_t at = 0;
  for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
    if (bp_settings_is_string_field(i)) {
      uint8_t n = data[at % size] % 16;
      std::string text;
      for (uint8_t k = 0; k < n; k++) text += char(data[(at + 1 + k) % size] | 1);
      ml_error_stack *e = bp_settings_set_string(s, i, text.c_str());
      if (e) abort();
      at += 1 + n;
      continue;
    }
    // Low bytes often pick small values near the rules' bounds.
    uint64_t v = 0;
    for (int b = 0; b < 8; b++) v |= uint64_t(data[(at + b) % size]) << (8 * b);
    if (data[at % size] & 1) v = int64_t(int8_t(v >> 8)) * int64_t(1) << (v % 24);
    s->values[i].integer = int64_t(v);
    at += 8;
  }
  uint64_t id = 0;
  ml_error_stack *e = bp_settings_verify_all(s, &id);
  if (e) {
    if (ml_error_stack_code(e) != 9 || id >= BP_SETTINGS_COUNT) abort();
    ml_error_stack_destroy(e);
  } else if (id != BP_SETTINGS_COUNT) {
    abort();
  }
  for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
    e = bp_settings_verify(s, i);
    if (e) {
      if (ml_error_stack_code(e) != 9) abort();
      ml_error_stack_destroy(e);
    }
  }
  bp_settings_destroy(s);
  return 0;
}
