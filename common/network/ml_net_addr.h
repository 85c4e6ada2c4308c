// Network addresses: one resolved IPv4 or IPv6 address (the first resolver
// result), turned back into text, compared without ports, and matched
// against comma-separated address filters ("*", or elements such as
// "10.1.*.*", "10.0.0.0/8", "fe80::/10") used as IP allow lists.
//
// Filter texts come from configuration files: every malformed text is an
// error, never an assertion. An element without "/width" is compared over
// the full width of its family (32 or 128 bits) wherever it stands.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

struct ml_error_stack;
struct rope;

constexpr uint32_t ML_NET_ADDR_MAGIC1 = 0x9A9BB875;
constexpr uint32_t ML_NET_ADDR_MAGIC2 = 0x9210C0FD;
constexpr uint32_t ML_NET_ADDR_DEAD1 = 0x6564478A;
constexpr uint32_t ML_NET_ADDR_DEAD2 = 0x6DEF3F02;

struct ml_net_addr_t {
    uint32_t magic1;
    uint32_t family;  // AF_INET (2) or AF_INET6 (10)
    uint32_t length;  // bytes of address in use
    uint8_t address[128];
    uint32_t magic2;
};

// family_hint 0 means any. Without names_allowed the host must be numeric.
ml_error_stack *ml_net_addr_create(const char *host, int family_hint, bool names_allowed,
                                   ml_net_addr_t **out);
// mode 0: numeric text; 1: the host name.
ml_error_stack *ml_net_addr_to_text(const ml_net_addr_t *address, int mode, rope *text);
// Canonical numeric text and family of a numeric host text; false on any
// error.
bool ml_net_addr_resolve_text(const char *numeric, rope *text, int *family);
ml_error_stack *ml_net_addr_local(int family_hint, ml_net_addr_t **out);
// This host's name resolved and turned back into a name; when the name does
// not resolve, the rope gets the bare host name and the error is returned.
ml_error_stack *ml_net_addr_local_text(rope *text);
int ml_net_addr_family(const ml_net_addr_t *address);
void ml_net_addr_destroy(ml_net_addr_t *address);
void ml_net_addr_check(const ml_net_addr_t *address);

// Same family and address bytes; ports are ignored.
bool ml_net_addr_equal(const ml_net_addr_t *a, const ml_net_addr_t *b);

// *match: some element of the filter text of the address's kind matches.
// An error (also for a malformed later element) leaves *match undefined
// for the caller, who treats it as no match.
ml_error_stack *ml_net_addr_match_filters(const ml_net_addr_t *address, const char *filters,
                                          bool *match);
