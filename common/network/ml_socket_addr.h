// Socket addresses: a resolver result list with a current entry, from which
// sockets are created, bound and connected. The record owns its list and
// frees it whole; family, type, protocol, address and length always refer to
// the current entry, which is never NULL.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

struct addrinfo;
struct ml_error_stack;
struct rope;

constexpr uint32_t ML_SOCKET_ADDR_MAGIC1 = 0xB706E8F5;
constexpr uint32_t ML_SOCKET_ADDR_MAGIC2 = 0xA2A0D12F;
constexpr uint32_t ML_SOCKET_ADDR_DEAD1 = 0x48F9170A;
constexpr uint32_t ML_SOCKET_ADDR_DEAD2 = 0x5D5F2ED0;

struct ml_socket_addr_t {
    uint32_t magic1;
    addrinfo *list;
    addrinfo *current;
    uint32_t magic2;
};

// Stream-socket addresses of host and port: a numeric host first, then a
// name. Active: the current entry is the first; passive ("*", in any case,
// is every local address): the first IPv6 entry, else the first.
ml_error_stack *ml_socket_addr_resolve(const char *host, uint32_t port, ml_socket_addr_t **out);
ml_error_stack *ml_socket_addr_resolve_passive(const char *host, uint32_t port,
                                               ml_socket_addr_t **out);
// A kernel address (from accept or getsockname) as a one-entry list; an
// IPv4-mapped IPv6 address becomes plain IPv4.
ml_error_stack *ml_socket_addr_create(const struct sockaddr *address, socklen_t length,
                                      ml_socket_addr_t **out);
// Takes a resolver list the caller made (freed with freeaddrinfo with the
// record); list must not be NULL.
ml_socket_addr_t *ml_socket_addr_adopt_list(addrinfo *list);
void ml_socket_addr_destroy(ml_socket_addr_t *address);
void ml_socket_addr_check(const ml_socket_addr_t *address);

int ml_socket_addr_family(const ml_socket_addr_t *address);  // AF_INET or AF_INET6
int ml_socket_addr_socktype(const ml_socket_addr_t *address);
int ml_socket_addr_protocol(const ml_socket_addr_t *address);
const struct sockaddr *ml_socket_addr_sockaddr(const ml_socket_addr_t *address);
socklen_t ml_socket_addr_length(const ml_socket_addr_t *address);

// Numeric host text of the current entry into the rope.
ml_error_stack *ml_socket_addr_host_text(const ml_socket_addr_t *address, rope *text);
ml_error_stack *ml_socket_addr_port(const ml_socket_addr_t *address, uint16_t *port);
// Makes the next entry current; false (nothing changed) at the end.
bool ml_socket_addr_next(ml_socket_addr_t *address);

// The first bits bits of the two addresses agree (IPv4 against IPv6 only
// through an IPv4-mapped IPv6 address); 0 bits always match, bits at or
// above the width compare whole addresses.
bool ml_socket_addr_match_prefix(const ml_socket_addr_t *a, const ml_socket_addr_t *b,
                                 uint32_t bits);
bool ml_socket_addr_equal(const ml_socket_addr_t *a, const ml_socket_addr_t *b);
