// Fuzz harness: diagnostic tuple texts as they are stored and read back.
// A parse either fails or yields a tuple whose tuple text is the input
// itself and parses back to the same counts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/runtime/dg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser takes a NUL-terminated text; bytes after an embedded NUL are
  // not part of it.
  std::string text(reinterpret_cast<const char*>(data), size);
  dg_tuple t;
  if (!dg_parse(&t, text.c_str())) return 0;
  char out[DG_TUP_SIZE];
  dg_tup(&t, out);
  if (strcmp(out, text.c_str()) != 0) abort();  // the text form is canonical
  dg_tuple back;
  if (!dg_parse(&back, out) || !dg_equal(&back, &t)) abort();
  char sentence[DG_STR_SIZE];
  dg_str(&t, sentence);
  return 0;
}
