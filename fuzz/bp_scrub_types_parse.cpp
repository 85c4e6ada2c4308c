// Fuzz harness: the ScrubTypes setting's text as a settings file or an
// administrator gives it. A parse either fails with the bad-settings code
// or gives a mask of known types whose text form parses back to it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_verify_scrub.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_banks.h"

static bool g_started = false;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (g_started) return 0;
  g_started = true;
  if (!fuzz_banks::start()) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::string text(reinterpret_cast<const char *>(data), size);
  uint64_t mask = 0xABCD;
  ml_error_stack *e = bp_verify_scrub_types_parse(text.c_str(), &mask);
  if (e != nullptr) {
    if (ml_error_stack_code(e) != BP_ERROR_BAD_SETTINGS) abort();
    if (mask != 0xABCD) abort();
    ml_error_stack_destroy(e);
    return 0;
  }
  if (mask > 3 || bp_verify_scrub_types_check(mask) != nullptr) abort();
  rope *back = bp_verify_scrub_types_to_text(mask);
  uint64_t again = 99;
  ml_error_stack *e2 = bp_verify_scrub_types_parse(rope_cstr(back), &again);
  if (e2 != nullptr || again != mask) abort();
  rope_destroy(back);
  return 0;
}
