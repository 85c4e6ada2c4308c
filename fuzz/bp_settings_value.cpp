// Fuzz harness: the text of one setting value, as a settings text or an
// administrator gives it, read by the form of every integer setting. The
// first byte picks the setting; the rest is the text. A value read writes
// back to a text, and plain integers read back to the same value.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/low_log.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return fuzz_banks::start(true) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 1) return 0;
  uint32_t id = data[0] % BP_SETTINGS_COUNT;
  if (!bp_settings_is_integer_field(id)) return 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();  // up to the first NUL, as a C text
  int64_t value = 0;
  bool has_value = false;
  ml_error_stack *e = bp_settings_parse_value(id, text.c_str(), &value, &has_value);
  if (e) {
    ml_error_stack_destroy(e);
    return 0;
  }
  if (!has_value) return 0;
  rope *out = bp_settings_format_value(id, value);
  if (out && bp_settings_forms[id] == BP_SETTINGS_FORM_INTEGER) {
    int64_t again = 0;
    e = bp_settings_parse_value(id, rope_cstr(out), &again);
    if (e || again != value) abort();
  }
  if (out) rope_destroy(out);
  return 0;
}
