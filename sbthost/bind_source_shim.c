/* A preload library for the end-to-end tests: a client's outgoing IPv4
 * connections to one port leave from a chosen loopback address, as those
 * of a client behind a NAT that maps each connection on its own, or of a
 * host with several addresses.
 *
 *   CORVANE_BIND_PORT=PORT CORVANE_BIND_SOURCE=127.0.0.2 LD_PRELOAD=...
 *
 * connect() to PORT first binds the socket to CORVANE_BIND_SOURCE (any
 * local port); every other connection is left alone. A bind that fails
 * fails the connect, so that a test never runs on the address it did not
 * ask for. Holds no state: the settings are read at each call. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*connect_fn)(int, const struct sockaddr *, socklen_t);

__attribute__((visibility("default"))) int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    connect_fn real = (connect_fn)dlsym(RTLD_NEXT, "connect");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const char *port = getenv("CORVANE_BIND_PORT");
    const char *source = getenv("CORVANE_BIND_SOURCE");
    if (port != NULL && source != NULL && addr != NULL && len >= (socklen_t)sizeof(struct sockaddr_in) &&
        addr->sa_family == AF_INET) {
        const struct sockaddr_in *to = (const struct sockaddr_in *)addr;
        if (ntohs(to->sin_port) == (unsigned)atoi(port)) {
            struct sockaddr_in from;
            memset(&from, 0, sizeof from);
            from.sin_family = AF_INET;
            from.sin_port = 0;
            if (inet_pton(AF_INET, source, &from.sin_addr) != 1) {
                errno = EINVAL;
                return -1;
            }
            if (bind(fd, (const struct sockaddr *)&from, sizeof from) != 0) return -1;
        }
    }
    return real(fd, addr, len);
}
