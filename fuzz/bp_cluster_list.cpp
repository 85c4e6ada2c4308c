// Fuzz harness: cluster list files as an administrator writes them. Every
// number read lies in 1..4294967295; a failure leaves no array.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "common/containers/array.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

// Runs the cluster list reader on each input through a real path: one anonymous memory file is
// made at start-up, and every run rewrites it and passes its /proc/self/fd name. The stream given
// to the reader ends in a rope that is dropped unread.
static int g_fd = -1;
static char g_path[64];

static bool g_started = false;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Each test run calls this function again, so the flag keeps later calls from making another
  // descriptor.
  if (g_started) return 0;
  g_started = true;
  if (!fuzz_banks::start()) return 1;
  g_fd = memfd_create("cluster_list_fuzz", 0);
  if (g_fd < 0) abort();
  snprintf(g_path, sizeof(g_path), "/proc/self/fd/%d", g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  // Without the truncation, a 3-byte input after a 10-byte one would still be read as 10 bytes.
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != ssize_t(size)) abort();
  rope *sink = rope_create_cstr("");
  o_stream *stream = os_create();
  os_att_rope(stream, sink);
  bp_message_tally tally{};
  array *numbers = nullptr;
  ml_error_stack *e = bp_read_cluster_list_file(&tally, stream, g_path, &numbers);
  if (e) {
    if (numbers) abort();
    ml_error_stack_destroy(e);
  } else if (numbers) {
    // Only zero needs a test, since a uint32_t cannot exceed 4294967295.
    for (uint64_t i = 0; i < array_get_length(numbers); i++)
      if (*static_cast<uint32_t *>(array_get(numbers, i)) == 0) abort();
    array_destroy(numbers);
  }
  os_destroy(stream);
  rope_destroy(sink);
  return 0;
}
