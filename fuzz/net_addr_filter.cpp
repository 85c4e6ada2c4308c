// Fuzz harness: the address filter matcher (allow lists from configuration
// files). The first 4 input bytes are an IPv4 address, the next 16 an IPv6
// address (missing bytes are zero), the rest, cut at its first NUL, the
// filter text; both addresses are matched against it. The matcher must
// return (an error or a result) without an assertion report or a leak; "*"
// matches everything, and an address matches its own text (IPv6 text with
// a dotted IPv4 tail, which the filter syntax lacks, aside).
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/network/ml_net_addr.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace {

void trap_on_report(const char*) { __builtin_trap(); }

ml_net_addr_t* make(int family, const uint8_t* bytes, std::string* text) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(family, bytes, buf, sizeof buf) == nullptr) __builtin_trap();
  *text = buf;
  ml_net_addr_t* a = nullptr;
  ml_error_stack* e = ml_net_addr_create(buf, 0, false, &a);
  if (e != nullptr || a == nullptr) __builtin_trap();
  return a;
}

void check(const ml_net_addr_t* a, const std::string& filter) {
  bool match = false;
  ml_error_stack* e = ml_net_addr_match_filters(a, filter.c_str(), &match);
  if (e != nullptr) {
    if (!ml_error_stack_validate(e)) __builtin_trap();
    ml_error_stack_destroy(e);
  } else if (filter == "*" && !match) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!usebanks_initialise(0, MB_NO_LIMIT)) __builtin_trap();
  ml_error_stack_package_init();
  ml_assertion_set_handler(trap_on_report);
  atexit([] {
    ml_error_stack_package_fini();
    usebanks_finalise();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t bytes[20] = {};
  memcpy(bytes, data, size < 20 ? size : 20);
  std::string filter;
  if (size > 20) filter.assign(reinterpret_cast<const char*>(data) + 20, size - 20);
  filter = filter.c_str();  // cut at the first NUL
  uint64_t before = mb_bytes_allocated(mb_default_bank());
  std::string v4_text, v6_text;
  ml_net_addr_t* v4 = make(AF_INET, bytes, &v4_text);
  ml_net_addr_t* v6 = make(AF_INET6, bytes + 4, &v6_text);
  check(v4, filter);
  check(v6, filter);
  for (ml_net_addr_t* a : {v4, v6}) {
    const std::string& own = a == v4 ? v4_text : v6_text;
    // The filter syntax has no dotted IPv4 tail in IPv6 elements.
    if (a == v6 && own.find('.') != std::string::npos) continue;
    bool match = false;
    ml_error_stack* e = ml_net_addr_match_filters(a, own.c_str(), &match);
    if (e != nullptr || !match) __builtin_trap();
  }
  ml_net_addr_destroy(v4);
  ml_net_addr_destroy(v6);
  if (ml_error_stack_units_in_use() != 0) __builtin_trap();
  if (mb_bytes_allocated(mb_default_bank()) != before) __builtin_trap();
  return 0;
}
