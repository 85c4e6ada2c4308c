// Secure sockets: the layer's start and stop, run by the library start, and
// the per-thread clean-up that every library thread runs before it ends.
// OpenSSL 3 initialises itself on first use, so the start only records the
// TLS library's version text; the layer keeps no per-thread state.
#pragma once

// Asserts when already started; keeps "<OpenSSL version> <build date>".
void ml_secure_socket_initialise();
// Frees the version text when present, so the layer can start again.
void ml_secure_socket_finalise();
// The version text kept by the start; NULL while stopped.
const char *ml_secure_socket_version();
void ml_secure_socket_thread_finalise();

// ---- TLS connections (library ml_network) ----
//
// TLS over an already connected descriptor, with OpenSSL: contexts made from
// PEM files (CA certificate, own certificate and key, optional CRL) or from
// their contents in memory, the
// client or server handshake with mandatory verification of both peers,
// reads and writes that report "retry" apart from errors, and an orderly
// shutdown. Every OpenSSL call starts on an empty error queue of its thread,
// so the oldest queued entry after a failure is its cause. Writes never raise
// SIGPIPE. Failures are code 50004, certificates refused by the handshake
// 50017, termination 50013.

#include <stdint.h>

struct ml_error_stack;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

constexpr uint32_t ML_SECURE_SOCKET_CTX_MAGIC1 = 0x414D7C40;
constexpr uint32_t ML_SECURE_SOCKET_CTX_MAGIC2 = 0xC0C8D2A2;
constexpr uint32_t ML_SECURE_SOCKET_CTX_DEAD1 = 0xBEB283BF;
constexpr uint32_t ML_SECURE_SOCKET_CTX_DEAD2 = 0x3F372D5D;
constexpr uint32_t ML_SECURE_SOCKET_MAGIC1 = 0xE58EE820;
constexpr uint32_t ML_SECURE_SOCKET_MAGIC2 = 0x10D5993F;
constexpr uint32_t ML_SECURE_SOCKET_DEAD1 = 0x1A7117DF;
constexpr uint32_t ML_SECURE_SOCKET_DEAD2 = 0xEF2A66C0;

struct ml_secure_socket_ctx_t {
    uint32_t magic1;
    SSL_CTX *ctx;
    uint32_t magic2;
};

struct ml_secure_socket_t {
    uint32_t magic1;
    SSL *ssl;
    uint32_t magic2;
};

// Every file must exist; crl_file may be NULL. One context serves any number
// of connections, in either role.
ml_error_stack *ml_secure_socket_context_create(const char *ca_file, const char *cert_file,
                                                const char *key_file, const char *crl_file,
                                                ml_secure_socket_ctx_t **out);
// A PEM text in memory: the contents of one of those files, for a caller
// that opened and read the file itself. name (the file's path) is what the
// error messages show.
struct ml_secure_socket_pem_t {
    const char *name = nullptr;
    const void *bytes = nullptr;
    uint64_t length = 0;
};
// The same context made from PEM texts in memory (crl may be NULL), with the
// same checks and messages; nothing is read from the file system. The CA
// text may hold several certificates and CRLs; an encrypted key is refused
// (no passphrase is asked for). The texts may be wiped once it returns.
ml_error_stack *ml_secure_socket_context_create_pem(const ml_secure_socket_pem_t *ca,
                                                    const ml_secure_socket_pem_t *cert,
                                                    const ml_secure_socket_pem_t *key,
                                                    const ml_secure_socket_pem_t *crl,
                                                    ml_secure_socket_ctx_t **out);
void ml_secure_socket_context_destroy(ml_secure_socket_ctx_t *context);

// Handshakes on a connected descriptor (blocking or not). The wait for the
// peer polls in slices of at most 10 s, checks for termination after each
// and ends with 50004 once timeout_us (0: no limit) has passed. The client
// checks that the server certificate names expected_host (a host name or a
// numeric address); NULL skips that check, never the chain verification.
ml_error_stack *ml_secure_socket_connect(int descriptor, ml_secure_socket_ctx_t *context,
                                         const char *expected_host, uint64_t timeout_us,
                                         ml_secure_socket_t **out);
ml_error_stack *ml_secure_socket_accept(int descriptor, ml_secure_socket_ctx_t *context,
                                        uint64_t timeout_us, ml_secure_socket_t **out);

// *result: bytes moved, 0 when the peer closed TLS (read), -2 when the call
// must be retried, -1 on an error (also returned). n must fit in an int.
ml_error_stack *ml_secure_socket_read(ml_secure_socket_t *secure, void *buffer, uint64_t n,
                                      int64_t *result);
ml_error_stack *ml_secure_socket_write(ml_secure_socket_t *secure, const void *bytes,
                                       uint64_t n, int64_t *result);
// Decrypted bytes waiting inside the TLS object (readable without a poll).
bool ml_secure_socket_pending(ml_secure_socket_t *secure);
// TLS version and cipher suite names of the connection.
const char *ml_secure_socket_protocol(ml_secure_socket_t *secure);
const char *ml_secure_socket_cipher(ml_secure_socket_t *secure);
// Orderly shutdown (at most 5 bounded attempts), then frees the record;
// returns the shutdown's error. NULL is allowed.
ml_error_stack *ml_secure_socket_destroy(ml_secure_socket_t *secure);
void ml_secure_socket_check(const ml_secure_socket_t *secure);
