// Fuzz harness: settings.dat images. The reader answers an error or an
// object whose own image reads back to the same image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "fuzz/bp_admin_fuzz.h"
#include "fuzz/fuzz_banks.h"

// Feeds the input through two read-and-serialise rounds, the second starting from the first one's
// output, and aborts if that second read fails or the two outputs differ; an image refused on the
// first read is a normal end.
extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_banks::start() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  if (size > BP_SETTINGS_FILE_MAX) size = BP_SETTINGS_FILE_MAX;
  std::vector<uint8_t> image = bp_admin_fuzz::with_trailer(data, size);
  bp_settings_t *s = bp_settings_create();
  ml_error_stack *e = bp_settings_read_image(nullptr, nullptr, s, image.data(), image.size());
  if (e != nullptr) {
    ml_error_stack_destroy(e);
  } else {
    // Allows one extra setting per 16 whole bytes of image, so a 100-byte image may yield at most
    // 6.
    if (s->extra_count > image.size() / 16) abort();
    rope *out = bp_settings_serialise(s);
    bp_settings_t *again = bp_settings_create();
    e = bp_settings_read_image(nullptr, nullptr, again, reinterpret_cast<const uint8_t *>(rope_data(out)),
                               rope_length(out));
    if (e != nullptr) abort();
    rope *twice = bp_settings_serialise(again);
    // Compares the two outputs with each other, not with the input, whose bytes may differ from
    // the rewritten form. Testing the lengths first keeps memcmp inside both buffers.
    if (rope_length(twice) != rope_length(out) || memcmp(rope_data(twice), rope_data(out), rope_length(out)) != 0)
      abort();
    rope_destroy(twice);
    rope_destroy(out);
    bp_settings_destroy(again);
  }
  bp_settings_destroy(s);
  return 0;
}
