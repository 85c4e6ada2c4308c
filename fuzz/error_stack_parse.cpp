// Fuzz harness: error-stack texts in format 2, the form in which a stack
// travels over the network. The input, cut at its first NUL, is parsed; the
// result must be a valid stack of 1 to ML_ERROR_STACK_MAX_ENTRIES entries,
// each at most 255 characters with no line break, that formats back and
// destroys cleanly.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!usebanks_initialise(0, MB_NO_LIMIT)) __builtin_trap();
  ml_error_stack_package_init();
  atexit([] {
    ml_error_stack_package_fini();
    usebanks_finalise();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ml_error_stack* s = ml_error_stack_parse(2, text.c_str());
  if (s == nullptr || !ml_error_stack_validate(s)) __builtin_trap();
  if (s->count < 1 || s->count > ML_ERROR_STACK_MAX_ENTRIES) __builtin_trap();
  for (uint64_t i = 0; i < s->count; ++i) {
    const char* e = s->entries[i];
    if (strlen(e) > 255 || strpbrk(e, "\r\n") != nullptr) __builtin_trap();
  }
  (void)ml_error_stack_text(s, 2);
  ml_error_stack_destroy(s);
  if (ml_error_stack_units_in_use() != 0) __builtin_trap();
  return 0;
}
