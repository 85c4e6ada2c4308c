// Fuzz harness: journal file images. The reader answers an error or entries
// of known kinds and types, never more than the blocks can hold.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "blockpool/core/bp_journal.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/bp_admin_fuzz.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_banks::start() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 2 || size > (1u << 20)) return 0;
  uint32_t width = 1 + data[0] % 32;
  std::vector<uint8_t> image = bp_admin_fuzz::journal_blocks(data + 1, size - 1);
  std::vector<bp_journal_entry> entries;
  ml_error_stack *e = bp_journal_parse(image.data(), image.size(), width, nullptr, &entries);
  if (e != nullptr) {
    ml_error_stack_destroy(e);
    return 0;
  }
  if (entries.size() > (image.size() / 512) * 49) abort();
  for (const auto &entry : entries)
    if (entry.kind > 1 || entry.type > 1) abort();
  return 0;
}
