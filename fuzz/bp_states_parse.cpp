// Fuzz harness: states.dat images. A parse answers an error or an object
// holding exactly the file's values (at least 42), which serialises back.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/core/bp_states.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "fuzz/bp_admin_fuzz.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_banks::start() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  if (size > BP_STATES_FILE_MAX) size = BP_STATES_FILE_MAX;
  std::vector<uint8_t> image = bp_admin_fuzz::with_trailer(data, size);
  bp_states_t *s = bp_states_create();
  ml_error_stack *e = bp_states_parse(s, nullptr, nullptr, "fuzz", image.data(), image.size(), false);
  if (e != nullptr) {
    ml_error_stack_destroy(e);
    if (s->count != BP_STATES_COUNT) abort();
  } else {
    if (s->count < BP_STATES_COUNT || 8 * uint64_t(s->count) + 20 > image.size() + 8 * BP_STATES_COUNT) abort();
    rope *out = bp_states_serialise(s);
    if (rope_length(out) != 8 * uint64_t(s->count) + 20) abort();
    rope_destroy(out);
  }
  bp_states_destroy(s);
  return 0;
}
