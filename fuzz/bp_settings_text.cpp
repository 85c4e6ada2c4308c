// Fuzz harness: a settings text as an administrator (or a file someone else
// wrote) gives it, read into a settings object (with the verification of
// every setting) and into a settings array. Every read ends in success or an
// error of code 9, never in an assertion.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "common/runtime/low_log.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return fuzz_banks::start(true) ? 0 : 1;
}

static void expect_text_error(ml_error_stack *e) {
  if (e == nullptr) return;
  if (ml_error_stack_code(e) != 9) abort();
  ml_error_stack_destroy(e);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  rope *text = rope_create_bytes(data, size);
  bp_settings_t *s = bp_settings_create();
  uint64_t count = 0, line = 0;
  expect_text_error(bp_settings_read_text(text, s, &count, &line));
  if (count > BP_SETTINGS_COUNT) abort();
  bp_settings_destroy(s);
  bp_settings_array_t *a = bp_settings_array_create();
  expect_text_error(bp_settings_array_parse_text(a, text));
  bp_settings_array_destroy(a);
  rope_destroy(text);
  return 0;
}
