// Network addresses and address filters: see ml_net_addr.h.
#include "common/network/ml_net_addr.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/containers/parse.h"
#include "common/network/net_wait.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Copies the first resolver result for a host into a heap object, then turns that copy back into
// text, compares it, or tests it against a filter list. The public functions that take an address
// run the magic check before using its fields. Filter matching splits the list, keeps the elements
// of the address's own family, writes IPv6 shorthand out to eight groups, and then parses and
// compares field by field through one routine driven by a per-family table. Failures come back as
// error stacks that the caller owns, while misuse goes to ML_FAIL.
constexpr size_t kHostNameSize = 1025;

// On failure *list is null and the returned stack holds the reason, with a line naming the host
// pushed after it. EAI_SYSTEM means the cause is in errno, which is cleared before the call so
// that a nonzero value belongs to this lookup.
ml_error_stack *resolve(const char *host, int family_hint, bool names_allowed, addrinfo **list) {
    addrinfo hints{};
    hints.ai_family = family_hint;
    hints.ai_flags = names_allowed ? AI_CANONNAME : AI_NUMERICHOST;
    errno = 0;
    int rc = getaddrinfo(host, nullptr, &hints, list);
    if (rc == 0) return nullptr;
    *list = nullptr;
    int saved = errno;
    ml_error_stack *e = rc == EAI_SYSTEM && saved != 0
                            ? ml_error_stack_create(ml_os_error_code(saved), "%s.",
                                                    ml_os_error_text(saved))
                            : ml_error_stack_create(rc, "%s.", gai_strerror(rc));
    ml_error_stack_push(e, "Error resolving address \"%s\".", host);
    return e;
}

// Points at the 4 or 16 address bytes in network order. Any family but AF_INET is read as
// sockaddr_in6, so callers must rule out other families first.
const uint8_t *address_bytes(const ml_net_addr_t *a) {
    if (a->family == AF_INET)
        return reinterpret_cast<const uint8_t *>(
            &reinterpret_cast<const sockaddr_in *>(a->address)->sin_addr);
    return reinterpret_cast<const uint8_t *>(
        &reinterpret_cast<const sockaddr_in6 *>(a->address)->sin6_addr);
}

// ---- filters ----

constexpr int32_t kParseError = -1;

// The per-family limits match_element works with. words * word_bits is the full width, 4 * 8 = 32
// or 8 * 16 = 128, used both as the default width and as the largest one accepted.
struct Kind {
    uint32_t words;      // 4 or 8
    uint32_t word_bits;  // 8 or 16
    uint32_t max_value;  // 255 or 0xFFFF
    const char *separator;
    const char *value_error;
    const char *width_error;
};

const Kind kIPv4 = {4, 8, 255, ".", "IPv4 field value is greater than 255.",
                    "Mask /width value is greater than 32."};
const Kind kIPv6 = {8, 16, 0xFFFF, ":", "IPv6 field value is greater than 0xFFFF.",
                    "Mask /width value is greater than 128."};

// Each search resumes at the start of the text just inserted, so to must not contain from, or the
// loop would never end.
void replace_all(std::string &s, const char *from, const char *to) {
    size_t n = strlen(from);
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p))
        s.replace(p, n, to);
}

// Fills an IPv6 element's "::" with zero groups up to eight groups.
ml_error_stack *expand_shorthand(std::string &element) {
    if (element.find(':') == std::string::npos) return nullptr;
    uint32_t groups = 0;
    size_t start = 0;
    for (;;) {
        size_t end = element.find(':', start);
        size_t len = (end == std::string::npos ? element.size() : end) - start;
        // Empty pieces around "::" are not counted, and "/width" belongs to the last group, so
        // "fe80::0/10" has two groups.
        if (len > 0) ++groups;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The text stays as it is; match_element rejects a ninth group because neither a comma nor the
    // end follows the eighth.
    if (groups >= 8) return nullptr;
    if (groups < 2) return ml_error_stack_create(ML_ERROR_SYNTAX, "Too many zero inserts!");
    size_t at = element.find("::");
    if (at == std::string::npos)
        return ml_error_stack_create(
            ML_ERROR_SYNTAX, "Error Parsing address: Missing :: from shorthand IPv6 address");
    // The fill brings the colons of both sides: "fe80::0/10" gets ":" and six "0:", giving
    // "fe80:0:0:0:0:0:0:0/10".
    std::string fill = ":";
    for (uint32_t i = groups; i < 8; ++i) fill += "0:";
    // Only the first "::" is filled. A second one fails later, where match_element needs a
    // hexadecimal digit and finds a colon.
    element.replace(at, 2, fill);
    return nullptr;
}

// One element at the stream's position: fields, optional "/width", then the
// end of the text or a comma (consumed).
ml_error_stack *match_element(i_stream *s, const Kind &k, const uint32_t *words, bool *match) {
    uint32_t value[8] = {};
    for (uint32_t i = 0; i < k.words; ++i) {
        if (i > 0) {
            ml_error_stack *e = pa_literal(s, k.separator, true);
            if (e != nullptr) return e;
        }
        // A wildcard takes the address's own word, so the field compares equal under every width.
        if (is_peek_or_end(s) == '*') {
            is_advance(s);
            value[i] = words[i];
            continue;
        }
        ml_error_stack *e = k.words == 4 ? pa_decimal(s, 0, true, &value[i])
                                         : pa_hex(s, 0, ML_HEX_EITHER, true, &value[i]);
        if (e != nullptr) return e;
        if (value[i] > k.max_value) return ml_error_stack_create(kParseError, "%s", k.value_error);
    }
    uint32_t full = k.words * k.word_bits;
    uint32_t width = full;
    if (is_peek_or_end(s) == '/') {
        is_advance(s);
        ml_error_stack *e = pa_decimal(s, 0, true, &width);
        if (e != nullptr) return e;
        if (width > full) return ml_error_stack_create(kParseError, "%s", k.width_error);
    }
    int c = is_peek_or_end(s);
    if (c == ',') {
        is_advance(s);
    } else if (c != IS_END) {
        return ml_error_stack_create(kParseError, "Expecting EOS or comma.");
    }
    bool same = true;
    uint32_t whole = width / k.word_bits;
    for (uint32_t i = 0; i < whole && same; ++i) same = value[i] == words[i];
    uint32_t rest = width % k.word_bits;
    // At full width rest is 0, which also keeps the partial comparison from reading beyond the
    // last field.
    if (same && rest != 0) {
        uint32_t mask = ((1u << rest) - 1) << (k.word_bits - rest);
        same = (value[whole] & mask) == (words[whole] & mask);
    }
    *match = same;
    return nullptr;
}

}  // namespace

// magic2 lies behind the address buffer, so a write running past that buffer shows up as an
// invalid footer.
void ml_net_addr_check(const ml_net_addr_t *a) {
    if (a == nullptr) {
        ML_FAIL("NULL network address object!");
        return;
    }
    if (a->magic1 != ML_NET_ADDR_MAGIC1) ML_FAIL("Invalid header magic");
    if (a->magic2 != ML_NET_ADDR_MAGIC2) ML_FAIL("Invalid footer magic");
}

// On success the caller owns *out and releases it with ml_net_addr_destroy.
ml_error_stack *ml_net_addr_create(const char *host, int family_hint, bool names_allowed,
                                   ml_net_addr_t **out) {
    *out = nullptr;
    addrinfo *list = nullptr;
    ml_error_stack *e = resolve(host, family_hint, names_allowed, &list);
    if (e != nullptr) return e;
    auto *a = static_cast<ml_net_addr_t *>(mb_allocate(sizeof(ml_net_addr_t)));
    memset(a, 0, sizeof *a);
    a->magic1 = ML_NET_ADDR_MAGIC1;
    a->family = static_cast<uint32_t>(list->ai_family);
    a->length = list->ai_addrlen <= sizeof a->address ? list->ai_addrlen : sizeof a->address;
    memcpy(a->address, list->ai_addr, a->length);
    a->magic2 = ML_NET_ADDR_MAGIC2;
    freeaddrinfo(list);
    *out = a;
    return nullptr;
}

// The rope is written only on success. In mode 1 getnameinfo falls back to numeric text when it
// finds no name, so success does not prove that a name exists.
ml_error_stack *ml_net_addr_to_text(const ml_net_addr_t *a, int mode, rope *text) {
    ml_net_addr_check(a);
    if (mode != 0 && mode != 1) {
        ML_FAIL("Invalid resolve type requested.");
        return nullptr;
    }
    char host[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<const sockaddr *>(a->address), a->length, host,
                         sizeof host, nullptr, 0, mode == 0 ? NI_NUMERICHOST : 0);
    if (rc != 0) {
        ml_error_stack *e = ml_error_stack_create(ML_ERROR_FORK, "%s.", gai_strerror(rc));
        ml_error_stack_push(e, "Error converting network address.");
        return e;
    }
    rope_set_cstr(text, host);
    return nullptr;
}

bool ml_net_addr_resolve_text(const char *numeric, rope *text, int *family) {
    ml_net_addr_t *a = nullptr;
    ml_error_stack *e = ml_net_addr_create(numeric, 0, false, &a);
    if (e == nullptr) e = ml_net_addr_to_text(a, 0, text);
    bool ok = e == nullptr;
    if (ok) *family = static_cast<int>(a->family);
    ml_error_stack_drop(e);
    // When creation failed, a is still null, which ml_net_addr_destroy ignores.
    ml_net_addr_destroy(a);
    return ok;
}

// A gethostname failure goes to ML_FAIL and returns null just like success, so callers must also
// test *out.
ml_error_stack *ml_net_addr_local(int family_hint, ml_net_addr_t **out) {
    char name[kHostNameSize];
    if (gethostname(name, sizeof name) != 0) {
        ML_FAIL("gethostname() failed (errno=%d).", errno);
        *out = nullptr;
        return nullptr;
    }
    // gethostname need not terminate a name it had to cut short.
    name[sizeof name - 1] = '\0';
    return ml_net_addr_create(name, family_hint, true, out);
}

ml_error_stack *ml_net_addr_local_text(rope *text) {
    char name[kHostNameSize];
    if (gethostname(name, sizeof name) != 0) {
        ML_FAIL("gethostname() failed (errno=%d).", errno);
        return nullptr;
    }
    name[sizeof name - 1] = '\0';
    ml_net_addr_t *a = nullptr;
    ml_error_stack *e = ml_net_addr_create(name, 0, true, &a);
    if (e != nullptr) {
        rope_set_cstr(text, name);
        return e;
    }
    e = ml_net_addr_to_text(a, 1, text);
    ml_net_addr_destroy(a);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error converting local network address.");
        ml_error_stack_set_code(e, ML_ERROR_FORK);
    }
    return e;
}

int ml_net_addr_family(const ml_net_addr_t *a) {
    ml_net_addr_check(a);
    return static_cast<int>(a->family);
}

void ml_net_addr_destroy(ml_net_addr_t *a) {
    if (a == nullptr) return;
    ml_net_addr_check(a);
    // The dead values go in before the free, so a check through a stale pointer reports them while
    // the block still holds them.
    a->magic1 = ML_NET_ADDR_DEAD1;
    a->magic2 = ML_NET_ADDR_DEAD2;
    mb_free(a);
}

// The IPv6 scope id is not compared either. Addresses of any other family are unequal, even to
// themselves.
bool ml_net_addr_equal(const ml_net_addr_t *a, const ml_net_addr_t *b) {
    ml_net_addr_check(a);
    ml_net_addr_check(b);
    if (a->family != b->family) return false;
    if (a->family == AF_INET) return memcmp(address_bytes(a), address_bytes(b), 4) == 0;
    if (a->family == AF_INET6) return memcmp(address_bytes(a), address_bytes(b), 16) == 0;
    return false;
}

ml_error_stack *ml_net_addr_match_filters(const ml_net_addr_t *a, const char *filters,
                                          bool *match) {
    ml_net_addr_check(a);
    *match = false;
    // Only the whole text "*" means every address. Inside a list, "*" contains neither separator
    // and is dropped below.
    if (strcmp(filters, "*") == 0) {
        *match = true;
        return nullptr;
    }
    if (a->family != AF_INET && a->family != AF_INET6)
        return ml_error_stack_create(ML_ERROR_UNSUPPORTED, "Unsupported matching for address family");
    bool v4 = a->family == AF_INET;
    const Kind &k = v4 ? kIPv4 : kIPv6;

    // The elements of the address's own kind, blanks around each dropped.
    std::vector<std::string> kept;
    const char *p = filters;
    // The piece after the last comma is also checked, so a leading, doubled or trailing comma
    // yields an empty element and an error.
    for (;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma != nullptr ? size_t(comma - p) : strlen(p);
        std::string element(p, len);
        size_t first = element.find_first_not_of(" \t");
        size_t last = element.find_last_not_of(" \t");
        element = first == std::string::npos ? std::string() : element.substr(first, last - first + 1);
        if (element.empty())
            return ml_error_stack_create(ML_ERROR_UNSUPPORTED,
                                         "Error parsing filters. \nCheck for double commas");
        // Elements of the other family are passed over unparsed, so mistakes in their fields are
        // not reported for this address.
        if (element.find(v4 ? '.' : ':') != std::string::npos) kept.push_back(element);
        if (comma == nullptr) break;
        p = comma + 1;
    }
    if (kept.empty()) return nullptr;

    std::string text;
    for (size_t i = 0; i < kept.size(); ++i) text += (i > 0 ? "," : "") + kept[i];
    if (!v4) {
        // Expansion and parsing need a group at both ends of an element and before "/width". The
        // ends of the whole text are padded here, the inner places by the loop: "::/0" becomes
        // "0::/0" and then "0::0/0".
        if (text.front() == ':') text = "0" + text;
        if (text.back() == ':') text += "0";
        for (std::string before; before != text;) {
            before = text;
            replace_all(text, ":/", ":0/");
            replace_all(text, ",:", ",0:");
            replace_all(text, ":,", ":0,");
        }
        std::string expanded;
        size_t start = 0;
        // Elements are expanded one at a time so that each has its own group count. A bad
        // shorthand ends the call before any comparison.
        for (;;) {
            size_t end = text.find(',', start);
            std::string element = text.substr(start, end == std::string::npos ? end : end - start);
            ml_error_stack *e = expand_shorthand(element);
            if (e != nullptr) return e;
            expanded += (start > 0 ? "," : "") + element;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        text.swap(expanded);
    }

    uint32_t words[8] = {};
    const uint8_t *bytes = address_bytes(a);
    // The first byte of an IPv6 pair is the high half: fe and 80 give 0xfe80.
    for (uint32_t i = 0; i < k.words; ++i)
        words[i] = v4 ? bytes[i] : (uint32_t(bytes[2 * i]) << 8) | bytes[2 * i + 1];

    i_stream *s = is_create();
    is_att_buffer(s, text.data(), text.size());
    ml_error_stack *e = nullptr;
    bool any = false;
    while (!is_at_end(s)) {
        bool one = false;
        e = match_element(s, k, words, &one);
        if (e != nullptr) break;
        // A match does not end the loop, so an error in a later element still reaches the caller.
        any = any || one;
    }
    is_destroy(s);
    if (e != nullptr) return e;
    *match = any;
    return nullptr;
}
