// Fuzz harness: MI message bodies as they arrive from the appliance (replies)
// or from a client (requests, on the stand-in's side). The first input byte
// picks a row of the message table; the rest is decoded as header and body.
// A decode either fails cleanly or yields a structure that frees cleanly.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "plugin/common/mi_comm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t count = 0;
  const mi_message_t* table = mi_message_table(&count);
  const mi_message_t& row = table[data[0] % count];
  const unsigned char* buf = data + 1;
  size_t len = size - 1;

  struct Side {
    mi_xdr_routine_t routine;
    uint64_t size;
  } sides[2] = {{row.reply_routine, row.reply_size}, {row.request_routine, row.request_size}};
  for (const Side& s : sides) {
    // Bodies are plain structures; 8-byte alignment is enough for them.
    std::vector<uint64_t> body((s.size + 7) / 8 + 1, 0);
    mi_header_t hdr;
    size_t used = 0;
    int rc = mi_xdr_decode(buf, len, &hdr, s.routine, body.data(), s.size, &used);
    if (rc == 0) {
      if (used > len) __builtin_trap();
      mi_xdr_free(s.routine, body.data());
    }
  }
  return 0;
}
