// Fuzz harness: statistics file images as a Blockpool's admin directory may
// hold them. A load never grows the object past what the bytes hold, and a
// loaded object serialises to a well-formed image.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/core/bp_statistics.h"
#include "common/runtime/rope.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return fuzz_banks::start() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  if (size > BP_STATISTICS_FILE_MAX) size = BP_STATISTICS_FILE_MAX;
  bp_statistics_t *s = bp_statistics_create();
  bp_statistics_load_image(s, nullptr, data, size);
  uint32_t count = bp_statistics_count(s);
  if (count < BP_STAT_COUNT || (count > BP_STAT_COUNT && 8 * uint64_t(count) + 20 > size)) abort();
  rope *image = bp_statistics_serialise(s);
  if (rope_length(image) != 8 * uint64_t(count) + 20) abort();
  bp_statistics_t *again = bp_statistics_create();
  bp_statistics_load_image(again, nullptr, reinterpret_cast<const uint8_t *>(rope_data(image)), rope_length(image));
  if (bp_statistics_count(again) != count) abort();
  rope_destroy(image);
  bp_statistics_destroy(again);
  bp_statistics_destroy(s);
  return 0;
}
