// Socket addresses: see ml_socket_addr.h.
#include "common/network/ml_socket_addr.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// The resolver's code and text, or errno's when the failure is a system one.
ml_error_stack *resolver_error(int rc, int saved_errno, const char *reference) {
    // EAI_SYSTEM means the resolver put the real cause in errno. Callers clear errno before the
    // call, so a zero here means no cause was recorded and the resolver's own code is reported
    // instead.
    bool os = rc == EAI_SYSTEM && saved_errno != 0;
    int32_t code = os ? ml_os_error_code(saved_errno) : rc;
    // With a reference, the stack starts with an entry holding it and the readable text is pushed
    // on top. Without one, e stays null and the push below creates the stack.
    ml_error_stack *e = reference != nullptr
                            ? ml_error_stack_create(code, "Internal reference %s.", reference)
                            : nullptr;
    const char *text = os ? ml_os_error_text(saved_errno) : gai_strerror(rc);
    return ml_error_stack_push_or_create(e, code, "%s.", text);
}

// Runs up to two resolver passes, numeric first and then by name, so a literal address never
// causes a name lookup. On success the caller owns the list in *out and must free it or hand it to
// wrap; on failure *out is null.
ml_error_stack *lookup(const char *host, uint32_t port, bool passive, addrinfo **out) {
    char service[16];
    // The resolver takes the port as text. The largest uint32_t has ten digits, so 16 bytes hold
    // it with the terminator.
    snprintf(service, sizeof service, "%lu", static_cast<unsigned long>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the type keeps the resolver from returning the same address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | AI_NUMERICHOST | (passive ? AI_PASSIVE : 0);
    // A null node with AI_PASSIVE yields the wildcard addresses. In active mode "*" is passed on
    // as an ordinary host name.
    const char *node = passive && strcasecmp(host, "*") == 0 ? nullptr : host;
    // Cleared so that a value left by an earlier call can't be taken for the cause of an
    // EAI_SYSTEM failure.
    errno = 0;
    int rc = getaddrinfo(node, service, &hints, out);
    // The second pass drops only the numeric restriction. It is skipped for the wildcard, which
    // has no name to look up.
    if (rc != 0 && node != nullptr) {
        hints.ai_flags &= ~AI_NUMERICHOST;
        errno = 0;
        rc = getaddrinfo(node, service, &hints, out);
    }
    if (rc == 0) return nullptr;
    ml_error_stack *e = resolver_error(rc, errno, "#F537B4C2");
    ml_error_stack_push(e, "Error creating socket address \"%s\".", host);
    *out = nullptr;
    return e;
}

// Takes over list; current must be an entry of that same list, since only list is freed later.
ml_socket_addr_t *wrap(addrinfo *list, addrinfo *current) {
    auto *a = static_cast<ml_socket_addr_t *>(mb_allocate(sizeof(ml_socket_addr_t)));
    a->magic1 = ML_SOCKET_ADDR_MAGIC1;
    a->list = list;
    a->current = current;
    a->magic2 = ML_SOCKET_ADDR_MAGIC2;
    return a;
}

// Address bytes of the current entry: 4 for IPv4, 16 for IPv6.
const uint8_t *address_bytes(const ml_socket_addr_t *a, int *family) {
    const sockaddr *sa = a->current->ai_addr;
    *family = sa->sa_family;
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
    if (sa->sa_family == AF_INET6)
        return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
    // Code after ML_FAIL must cope with it returning, so callers test for the null pointer.
    ML_FAIL("Invalid protocol");
    return nullptr;
}

// Compares the leading bits of two addresses in network byte order: whole bytes first, then the
// high bits of the next byte. The first test also keeps a[whole] inside the address, because past
// it bits is below the width.
bool prefix_equal(const uint8_t *a, const uint8_t *b, uint32_t bytes, uint32_t bits) {
    if (bits >= bytes * 8) return memcmp(a, b, bytes) == 0;
    uint32_t whole = bits / 8;
    if (memcmp(a, b, whole) != 0) return false;
    uint32_t rest = bits % 8;
    if (rest == 0) return true;
    // For bits = 20, whole is 2, rest is 4 and the mask is 0xF0: third bytes 0x10 and 0x1F agree,
    // 0x10 and 0x20 don't.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

// The two magics bracket the record, so an overwrite from either side or a use after destroy,
// which sets the DEAD values, is likely to show here.
void ml_socket_addr_check(const ml_socket_addr_t *a) {
    if (a == nullptr) {
        ML_FAIL("NULL socket address object!");
        return;
    }
    if (a->magic1 != ML_SOCKET_ADDR_MAGIC1) ML_FAIL("Invalid header magic");
    if (a->magic2 != ML_SOCKET_ADDR_MAGIC2) ML_FAIL("Invalid footer magic");
}

ml_error_stack *ml_socket_addr_resolve(const char *host, uint32_t port, ml_socket_addr_t **out) {
    *out = nullptr;
    addrinfo *list = nullptr;
    ml_error_stack *e = lookup(host, port, false, &list);
    if (e != nullptr) return e;
    *out = wrap(list, list);
    return nullptr;
}

ml_error_stack *ml_socket_addr_resolve_passive(const char *host, uint32_t port,
                                               ml_socket_addr_t **out) {
    *out = nullptr;
    addrinfo *list = nullptr;
    ml_error_stack *e = lookup(host, port, true, &list);
    if (e != nullptr) return e;
    addrinfo *current = list;
    // The list stays whole and only the starting entry moves. Entries before the chosen IPv6 one
    // are not reached by ml_socket_addr_next, which goes forward only.
    for (addrinfo *p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET6) {
            current = p;
            break;
        }
    }
    *out = wrap(list, current);
    return nullptr;
}

// Goes from the binary address to numeric text and back through getaddrinfo. This gives a list the
// resolver allocated, which destroy can release with freeaddrinfo like any other.
ml_error_stack *ml_socket_addr_create(const struct sockaddr *address, socklen_t length,
                                      ml_socket_addr_t **out) {
    *out = nullptr;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    errno = 0;
    int rc = getnameinfo(address, length, host, sizeof host, service, sizeof service,
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        ml_error_stack *e = resolver_error(rc, errno, "#FB4A9173");
        ml_error_stack_push(e, "Error creating socket address.");
        return e;
    }
    const char *text = host;
    // Skips the seven characters of "::ffff:" only when a dotted IPv4 address follows. The dot
    // test leaves alone IPv6 text that merely starts the same way.
    if (strncasecmp(host, "::ffff:", 7) == 0 && strchr(host + 7, '.') != nullptr) text = host + 7;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Both parts are already numeric, so this call does no name or service lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    errno = 0;
    rc = getaddrinfo(text, service, &hints, &list);
    if (rc != 0) {
        ml_error_stack *e = resolver_error(rc, errno, "#FB4A9173");
        ml_error_stack_push(e, "Error creating socket address.");
        return e;
    }
    *out = wrap(list, list);
    return nullptr;
}

ml_socket_addr_t *ml_socket_addr_adopt_list(addrinfo *list) {
    // The current entry must never be null, as the accessors follow it without a test.
    ML_ASSERT(list != nullptr, "Empty address list.");
    return wrap(list, list);
}

void ml_socket_addr_destroy(ml_socket_addr_t *a) {
    if (a == nullptr) return;
    ml_socket_addr_check(a);
    // Frees from the head, not from current, so the entries already passed by ml_socket_addr_next
    // go too.
    if (a->list != nullptr) freeaddrinfo(a->list);
    a->list = a->current = nullptr;
    a->magic1 = ML_SOCKET_ADDR_DEAD1;
    a->magic2 = ML_SOCKET_ADDR_DEAD2;
    mb_free(a);
}

int ml_socket_addr_family(const ml_socket_addr_t *a) {
    ml_socket_addr_check(a);
    int f = a->current->ai_family;
    if (f != AF_INET && f != AF_INET6) ML_FAIL("Invalid socket address family.");
    return f;
}

int ml_socket_addr_socktype(const ml_socket_addr_t *a) {
    ml_socket_addr_check(a);
    return a->current->ai_socktype;
}

int ml_socket_addr_protocol(const ml_socket_addr_t *a) {
    ml_socket_addr_check(a);
    return a->current->ai_protocol;
}

// The pointer belongs to the record's list: it stays valid until destroy, but no longer describes
// the current entry after ml_socket_addr_next.
const struct sockaddr *ml_socket_addr_sockaddr(const ml_socket_addr_t *a) {
    ml_socket_addr_check(a);
    return a->current->ai_addr;
}

socklen_t ml_socket_addr_length(const ml_socket_addr_t *a) {
    ml_socket_addr_check(a);
    return a->current->ai_addrlen;
}

ml_error_stack *ml_socket_addr_host_text(const ml_socket_addr_t *a, rope *text) {
    ml_socket_addr_check(a);
    if (text == nullptr) {
        ML_FAIL("NULL host rope.");
        return nullptr;
    }
    // NI_NUMERICHOST turns the address into text without a reverse lookup, and the rope is left
    // untouched on failure.
    char host[NI_MAXHOST];
    errno = 0;
    int rc = getnameinfo(a->current->ai_addr, a->current->ai_addrlen, host, sizeof host, nullptr,
                         0, NI_NUMERICHOST);
    if (rc != 0) {
        ml_error_stack *e = resolver_error(rc, errno, nullptr);
        ml_error_stack_push(e, "Error getting socket address host.");
        return e;
    }
    rope_set_cstr(text, host);
    return nullptr;
}

ml_error_stack *ml_socket_addr_port(const ml_socket_addr_t *a, uint16_t *port) {
    ml_socket_addr_check(a);
    if (port == nullptr) {
        ML_FAIL("NULL port argument.");
        return nullptr;
    }
    char service[NI_MAXSERV];
    errno = 0;
    int rc = getnameinfo(a->current->ai_addr, a->current->ai_addrlen, nullptr, 0, service,
                         sizeof service, NI_NUMERICSERV);
    if (rc != 0) {
        ml_error_stack *e = resolver_error(rc, errno, nullptr);
        ml_error_stack_push(e, "Error determining socket address port.");
        return e;
    }
    char *end = nullptr;
    // strtoul reports overflow only through errno, so it must be zero beforehand.
    errno = 0;
    unsigned long v = strtoul(service, &end, 10);
    // The first-character test refuses empty text, spaces and signs, which strtoul would accept;
    // the end test refuses trailing characters. *port is written only after all checks pass.
    if (service[0] < '0' || service[0] > '9' || *end != '\0' || errno != 0 || v > 65535)
        return ml_error_stack_create(ML_ERROR_INVALID, "Expecting a port number, not \"%s\".",
                                     service);
    *port = static_cast<uint16_t>(v);
    return nullptr;
}

// Moves forward only, so a connect loop can try an entry, call this and stop on false. The last
// entry then remains current.
bool ml_socket_addr_next(ml_socket_addr_t *a) {
    ml_socket_addr_check(a);
    if (a->current->ai_next == nullptr) return false;
    a->current = a->current->ai_next;
    return true;
}

bool ml_socket_addr_match_prefix(const ml_socket_addr_t *a, const ml_socket_addr_t *b,
                                 uint32_t bits) {
    ml_socket_addr_check(a);
    ml_socket_addr_check(b);
    int fa = 0, fb = 0;
    const uint8_t *pa = address_bytes(a, &fa);
    const uint8_t *pb = address_bytes(b, &fb);
    if (pa == nullptr || pb == nullptr) return false;
    // Zero bits match even across families, so this comes before the mapped-address test.
    if (bits == 0) return true;
    if (fa == fb) return prefix_equal(pa, pb, fa == AF_INET ? 4 : 16, bits);
    // One of each: the IPv6 one must carry an IPv4 address.
    const uint8_t *v6 = fa == AF_INET6 ? pa : pb;
    const uint8_t *v4 = fa == AF_INET6 ? pb : pa;
    // An IPv6 address that carries an IPv4 one has this fixed 12-byte start, with the four IPv4
    // bytes after it.
    if (memcmp(v6, kMappedPrefix, 12) != 0) return false;
    // In a mixed pair bits counts from the start of the IPv4 part: 24 compares three IPv4 bytes.
    // Between two IPv6 addresses, 24 covers the first three of the 16 bytes, even if both are
    // mapped.
    return prefix_equal(v6 + 12, v4, 4, bits);
}

bool ml_socket_addr_equal(const ml_socket_addr_t *a, const ml_socket_addr_t *b) {
    // 255 exceeds both widths, 32 and 128, so whole addresses are compared. Ports take no part,
    // and an IPv4 address equals its mapped IPv6 form.
    return ml_socket_addr_match_prefix(a, b, 255);
}
