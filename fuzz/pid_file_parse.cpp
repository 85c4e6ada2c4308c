// Fuzz harness: the recorded process id of a PID file as another process
// left it. The parse either fails with a complaint or yields a number whose
// decimal text starts the content.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/containers/pid_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t pid = 0;
  const char *complaint = pid_file_parse(data, size, &pid);
  if (complaint != nullptr) return complaint[0] == '\0' ? (abort(), 0) : 0;
  char text[16];
  int n = snprintf(text, sizeof(text), "%u", pid);
  if (size < static_cast<size_t>(n)) abort();
  // Leading zeros or a sign may precede the digits; the digits end the text.
  const char *p = reinterpret_cast<const char *>(data);
  size_t len = strnlen(p, size < PID_FILE_SIZE ? size : PID_FILE_SIZE);
  const char *newline = static_cast<const char *>(memchr(p, '\n', len));
  if (newline != nullptr) len = static_cast<size_t>(newline - p);
  if (len < static_cast<size_t>(n) || memcmp(p + len - n, text, static_cast<size_t>(n)) != 0)
    abort();
  return 0;
}
