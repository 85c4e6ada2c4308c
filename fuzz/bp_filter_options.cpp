// Fuzz harness: DisabledFilters option texts. A text that parses gives a
// mask whose own text parses back to the same mask.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/filter/bp_filter.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return fuzz_banks::start() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();
  uint64_t mask = 0;
  ml_error_stack *e = bp_filter_parse_isv_options(&mask, text.c_str());
  if (e) {
    if (ml_error_stack_code(e) != -1) abort();
    ml_error_stack_destroy(e);
    return 0;
  }
  rope *out = bp_filter_format_isv_options(mask);
  uint64_t again = 0;
  e = bp_filter_parse_isv_options(&again, rope_cstr(out));
  if (e || again != mask) abort();
  rope_destroy(out);
  return 0;
}
