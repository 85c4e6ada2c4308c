// The host-address field reader: see parse_host_address.h. Each check makes
// its loop-back address, reads the filter text against it and destroys it.
#include "common/network/parse_host_address.h"

#include <netinet/in.h>
#include <string.h>

#include "common/containers/parse.h"
#include "common/network/ml_net_addr.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Stores a field's text and checks its syntax by running it as a filter list against a loopback
// address, discarding the match result. The IPv6 check runs only if the IPv4 one passed or was not
// needed, so the first failure is the one returned.
ml_error_stack *check_against(const char *loopback, int family, const char *filters) {
    ml_net_addr_t *address = nullptr;
    ml_error_stack *e = ml_net_addr_create(loopback, family, false, &address);
    if (e != nullptr) return e;
    bool match = false;
    e = ml_net_addr_match_filters(address, filters, &match);
    ml_net_addr_destroy(address);
    return e;
}

}  // namespace

ml_error_stack *pa_field_host_address(i_stream *s, bool quiet, rope **slot, const char *text) {
    // Runs first, so a repeated field fails before its text is checked.
    ml_error_stack *e = pa_field_once(s, quiet, slot, text);
    if (e != nullptr) return e;
    if (strchr(text, '.') != nullptr) e = check_against("127.0.0.1", AF_INET, text);
    if (e == nullptr && strchr(text, ':') != nullptr) e = check_against("::1", AF_INET6, text);
    if (e != nullptr && quiet) {
        ml_error_stack_push(e, "Parsing error on line %lu.",
                            static_cast<unsigned long>(is_line(s)));
    }
    return e;
}
