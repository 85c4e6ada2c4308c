// TLS over transport connections.
//
// An endpoint configured for TLS owns one OpenSSL context (TLS 1.2 or later,
// "AES256-SHA256" as the only TLS 1.2 suite, both sides demanding and
// verifying the peer's certificate against the CA file, an optional CRL).
// A connection switches to TLS right after the plain negotiate exchange; its
// session reads and writes the connection's socket through a BIO that sends
// with MSG_NOSIGNAL, so a peer that goes away never raises SIGPIPE; the
// records of a send are gathered and leave in as few calls as the socket
// allows (xcomm_ssl_flush). Where CPUs are to spare, a connection whose
// handshake is done hands its socket to an I/O stage: a thread of the
// connection moves the records between the socket and the session while
// the caller's thread encrypts and decrypts; the bytes on the wire are the
// same either way. A client also checks that the server's certificate names
// the host or address it dialled unless the endpoint turned that one check
// off; chain verification is never off.
#pragma once

#include <sys/uio.h>

#include "transport/xcomm.h"

// Sets the CA, certificate and key paths to dir/"cacert.pem", dir/"cert.pem"
// and dir/"key.pem" (and the CRL path to dir/"crl.pem" when that file exists),
// tls_flags to exactly XCOMM_TLS_ENABLED and verify_mode to 1.
int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp);
// Turns the client's check of the server certificate's host name or address
// on (the default) or off.
void xcomm_ssl_set_host_check(xcomm_endp_t *endp, bool on);
int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp);
int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Bytes moved, or XCOMM_ERR_RCV / XCOMM_ERR_SEND / XCOMM_ERR_NOCONN with *err
// set (EAGAIN when the call would block).
int xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int flags,
                      int *err);
int xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int flags,
                      int *err);
// True when the session holds decrypted bytes not yet read.
bool xcomm_ssl_pending(xcomm_fd_t *fd);
// Sends the records xcomm_ssl_sendmsg gathered: 0 when none is left,
// XCOMM_ERR_PARTIAL_WRITE when the socket took no more (wait for POLLOUT and
// call again), XCOMM_ERR_SEND with *err set on a failure.
int xcomm_ssl_flush(xcomm_fd_t *fd, int *err);
// True when gathered records still wait to be sent.
bool xcomm_ssl_out_pending(xcomm_fd_t *fd);
// Whether connections whose handshake completes from now on get an I/O
// stage: 1 always, -1 never, 0 (the default) when the process may run on
// at least four CPUs.
void xcomm_ssl_set_io_stage(int mode);
// True when fd's socket is driven by its I/O stage. The transport then polls
// xcomm_ssl_poll_fd instead of the socket and asks xcomm_ssl_ready what can
// proceed: POLLIN when input or its end waits, POLLOUT (of those in events)
// when output room is free; with arm, what is not ready yet makes the poll
// descriptor readable once it is. A poll that finds it readable calls
// xcomm_ssl_woken, which empties it.
bool xcomm_ssl_staged(xcomm_fd_t *fd);
int xcomm_ssl_poll_fd(xcomm_fd_t *fd);
short xcomm_ssl_ready(xcomm_fd_t *fd, short events, bool arm);
void xcomm_ssl_woken(xcomm_fd_t *fd);
int xcomm_ssl_shutdown(xcomm_fd_t *fd, int quiet);
// Frees the endpoint's context and TLS file paths.
void xcomm_ssl_free_endp(xcomm_endp_t *endp);
void xcomm_ssl_print_time(const void *asn1_time, char *buf);
