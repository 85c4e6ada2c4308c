// Fuzz harness: serialised setting records as a settings file or a peer
// sends them. Records are read one after another until one fails; every
// record read writes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/core/bp_setting.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return fuzz_banks::start() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  bp_setting_t s;
  bp_setting_init_integer(&s, 0, 0);
  size_t at = 0;
  static uint8_t out[BP_SETTING_RECORD_MAX];
  while (at < size) {
    size_t used = 0;
    ml_error_stack *e = bp_setting_deserialise(&s, data + at, size - at, &used);
    if (e) {
      ml_error_stack_destroy(e);
      break;
    }
    if (used == 0 || used > size - at) abort();
    size_t n = bp_setting_serialise(&s, out);
    if (n != used || memcmp(out, data + at, n) != 0) abort();
    at += used;
  }
  bp_setting_finalise(&s);
  return 0;
}
