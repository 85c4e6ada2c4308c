// Fuzz harness: the record of repairs no verify has told yet, as stored with
// a pool. A parse answers 1..64 counts or an error; a record it accepts with
// at least the kinds this program writes encodes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/store/base/bp_untold_repairs.h"
#include "common/runtime/ml_error_stack.h"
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
  std::vector<uint64_t> counts;
  ml_error_stack *e = bp_untold_repairs_parse(data, size, &counts);
  if (e != nullptr) {
    if (!counts.empty()) abort();
    ml_error_stack_destroy(e);
    return 0;
  }
  if (counts.empty() || counts.size() > BP_UNTOLD_MAX_KINDS) abort();
  if (counts.size() >= BP_UNTOLD_KINDS) {
    const std::vector<uint8_t> image = bp_untold_repairs_image(counts);
    if (image.size() != size || memcmp(image.data(), data, size) != 0) abort();
  }
  return 0;
}
