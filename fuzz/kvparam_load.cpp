// Fuzz harness: parameter files as the key/value store loads them. A load
// either succeeds or returns an error naming a line; it never crashes, and
// a line longer than the parser's buffer never sets a key from its tail.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"

namespace {
int g_fd = -1;
char g_path[64];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  usebanks_initialise(0, MB_NO_LIMIT);
  ml_kvparam_init();
  g_fd = memfd_create("kvparam_fuzz", 0);
  if (g_fd < 0) abort();
  snprintf(g_path, sizeof(g_path), "/proc/self/fd/%d", g_fd);
  atexit([] {
    ml_kvparam_fini();
    usebanks_finalise();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_fd < 0) LLVMFuzzerInitialize(nullptr, nullptr);
  if (ftruncate(g_fd, 0) != 0) abort();
  if (pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  ml_error_stack *e = ml_kvparam_load(g_path);
  if (e != nullptr) {
    if (ml_error_stack_code(e) != ML_ERROR_INVALID) abort();
    ml_error_stack_destroy(e);
  }
  // A key named "tail" needs that name within the first 199 bytes of some
  // line: the tail of a longer line must never become a key.
  rope *r = ml_kvparam_get_rope("tail");
  if (r != nullptr) {
    const char *begin = reinterpret_cast<const char *>(data);
    const char *end = begin + size;
    bool near_line_start = false;
    for (const char *p = begin; p != nullptr && !near_line_start;) {
      p = static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), "tail", 4));
      if (p == nullptr) break;
      const char *line = p;
      while (line > begin && line[-1] != '\n') --line;
      if (p - line < 200) near_line_start = true;
      ++p;
    }
    if (!near_line_start) abort();
    rope_destroy(r);
  }
  return 0;
}
