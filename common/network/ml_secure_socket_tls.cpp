// Secure sockets, TLS connections: contexts, handshakes, reads, writes and
// shutdown (see ml_secure_socket.h). The layer's start and per-thread hook
// live in ml_secure_socket.cpp inside ml_common.
//
// Invariants: every OpenSSL call starts on an empty error queue of the
// calling thread and leaves it empty; a secure socket reads and writes its
// descriptor through a BIO that uses recv and send(MSG_NOSIGNAL), so a
// closed peer never raises SIGPIPE; the BIO never closes the descriptor.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "common/network/ml_secure_socket.h"
#include "common/network/net_wait.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Turns connected descriptors into mutually authenticated TLS connections. A context built from
// files or from PEM texts carries the certificate, key, trust store and optional CRL; handshake
// makes an SSL object from it, drives connect or accept towards a deadline and wraps the result in
// the record that read, write and destroy work on. Failed OpenSSL I/O calls go through classify,
// which sorts them into done, retry or error, and read and write report those as 0, -2 and -1. The
// BIO method table is shared by the whole process and built on first use. Both kinds of record
// carry magic values that are checked on entry and overwritten on destroy.
constexpr const char *kCipherList = "DH-RSA-AES256-SHA256:DHE-RSA-AES256-SHA256:AES256-SHA256";
// ml_secure_socket_destroy waits between attempts but not after the last one, so 5 attempts of 250
// ms ask for at most 4 waits, about one second for a peer that stays silent.
constexpr int kShutdownAttempts = 5;
constexpr int kShutdownWaitMs = 250;

// ---- the descriptor BIO ----

BIO_METHOD *g_bio_method = nullptr;
// Guards the building of g_bio_method, so threads that open their first connections together
// register one table, not several.
pthread_once_t g_bio_once = PTHREAD_ONCE_INIT;

// The descriptor number itself is stored in the BIO's data pointer, put there by
// new_descriptor_bio. Nothing is allocated for it.
int bio_fd(BIO *b) { return int(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// These errors mean "not now" rather than a broken connection. The BIO callbacks turn them into
// retry flags, which is how SSL_get_error later comes to report WANT_READ or WANT_WRITE.
bool retriable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int bio_write(BIO *b, const char *buf, int len) {
    // A retry flag left from an earlier call would make OpenSSL take a real failure for a
    // temporary one, so it is cleared before the outcome of this call is known.
    BIO_clear_retry_flags(b);
    ssize_t n = send(bio_fd(b), buf, size_t(len), MSG_NOSIGNAL);
    if (n < 0 && retriable(errno)) BIO_set_retry_write(b);
    return int(n);
}

int bio_read(BIO *b, char *buf, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = recv(bio_fd(b), buf, size_t(len), 0);
    // Example: recv gives -1 with EAGAIN, the flag is set, SSL_get_error answers WANT_READ,
    // classify returns retry and ml_secure_socket_read stores -2. Without the flag the same -1
    // would come out as SSL_ERROR_SYSCALL.
    if (n < 0 && retriable(errno)) BIO_set_retry_read(b);
    return int(n);
}

int bio_puts(BIO *b, const char *s) { return bio_write(b, s, int(strlen(s))); }

long bio_ctrl(BIO *b, int cmd, long, void *ptr) {
    switch (cmd) {
    // OpenSSL flushes its BIO during the handshake and takes a result of zero or less as a
    // failure. There is no buffer here to flush, so success is reported at once.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_CTRL_SET_CLOSE:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    // SSL_get_fd ends up here; ml_secure_socket_destroy relies on it to learn which descriptor to
    // poll.
    case BIO_C_GET_FD:
        if (ptr != nullptr) *static_cast<int *>(ptr) = bio_fd(b);
        return bio_fd(b);
    default:
        return 0;
    }
}

int bio_create(BIO *b) {
    // BIO_read and BIO_write refuse a BIO that is not marked initialised. The descriptor follows
    // right after creation, in new_descriptor_bio.
    BIO_set_init(b, 1);
    return 1;
}

// Nothing to release: the data pointer is a number, and the descriptor belongs to the caller.
int bio_destroy(BIO *) { return 1; }

void make_bio_method() {
    // The descriptor type bit is needed by SSL_get_fd, which searches the BIO chain for that type
    // before asking for the number. Without it the search would find nothing and return -1.
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "ml_secure_socket descriptor");
    if (m == nullptr) return;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    // Published last, when the table is complete. If the allocation failed, the pointer stays null
    // and new_descriptor_bio reports that to its callers.
    g_bio_method = m;
}

BIO *new_descriptor_bio(int fd) {
    pthread_once(&g_bio_once, make_bio_method);
    if (g_bio_method == nullptr) return nullptr;
    BIO *b = BIO_new(g_bio_method);
    if (b != nullptr) BIO_set_data(b, reinterpret_cast<void *>(intptr_t(fd)));
    return b;
}

// ---- errors ----

// Pushes the oldest queued OpenSSL error text (when any) and empties the
// queue.
ml_error_stack *with_openssl_text(ml_error_stack *e) {
    // The code is only peeked at, because the clear below empties the whole queue anyway. When the
    // queue is already empty nothing is pushed, so a second call on the same error stack adds no
    // duplicate text.
    unsigned long code = ERR_peek_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        ml_error_stack_push(e, "%s", text);
    }
    ERR_clear_error();
    return e;
}

// The format must contain exactly one %s, which argument fills.
ml_error_stack *failure(const char *format, const char *argument) {
    return ml_error_stack_create(ML_ERROR_NETWORK, format, argument);
}

// done covers success and an orderly close by the peer; retry means the same call has to be
// repeated later; error comes with an error stack.
enum class Outcome { done, retry, error };

// Classifies the result r of an OpenSSL call for operation (connect,
// accept, read, write, shutdown); *error receives the error.
Outcome classify(SSL *ssl, int r, const char *operation, int saved_errno, ml_error_stack **error) {
    *error = nullptr;
    // SSL_get_error looks at the thread's error queue as well as at r, so it must run before
    // anything clears the queue. A stale entry from an earlier call would turn a harmless retry
    // into SSL_ERROR_SSL.
    int kind = SSL_get_error(ssl, r);
    int32_t code = ML_ERROR_NETWORK;
    char text[256];
    switch (kind) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return Outcome::done;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
        ERR_clear_error();
        return Outcome::retry;
    case SSL_ERROR_SYSCALL:
        // saved_errno was taken right after the OpenSSL call, since later library calls may
        // overwrite errno. An interrupted or not yet ready system call is no failure of the
        // connection.
        if (saved_errno == EINTR || saved_errno == EAGAIN) {
            ERR_clear_error();
            return Outcome::retry;
        }
        // While shutting down, a peer that has already dropped the connection leaves nothing more
        // to do, so this counts as finished instead of failed.
        if (strcmp(operation, "shutdown") == 0) {
            ERR_clear_error();
            return Outcome::done;
        }
        // Callers set errno to 0 before the OpenSSL call, so a 0 here means that no system call
        // failed and the stream simply ended.
        if (saved_errno != 0) snprintf(text, sizeof text, "%s", ml_os_error_text(saved_errno));
        else snprintf(text, sizeof text, "Connection closed by peer.");
        break;
    case SSL_ERROR_SSL: {
        unsigned long e = ERR_peek_error();
        if (e != 0) ERR_error_string_n(e, text, sizeof text);
        else snprintf(text, sizeof text, "unknown error");
        // A rejected certificate gets its own error code, so callers can tell it from network
        // trouble. Both library and reason are compared because reason numbers are only unique
        // within one library.
        if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL &&
            ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED)
            code = ML_ERROR_CERTIFICATE;
        break;
    }
    case SSL_ERROR_WANT_CONNECT: snprintf(text, sizeof text, "want connect"); break;
    case SSL_ERROR_WANT_ACCEPT: snprintf(text, sizeof text, "want accept"); break;
    default: snprintf(text, sizeof text, "unknown error"); break;
    }
    ERR_clear_error();
    *error = ml_error_stack_create(code, "Failed to %s the secure socket.", operation);
    ml_error_stack_push(*error, "%s", text);
    return Outcome::error;
}

bool file_exists(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

// Decides how handshake matches the expected host. The 16 bytes hold the larger of the two
// results, an IPv6 address; an IPv4 address fills 4 of them.
bool is_ip_literal(const char *host) {
    unsigned char tmp[16];
    return inet_pton(AF_INET, host, tmp) == 1 || inet_pton(AF_INET6, host, tmp) == 1;
}

void check_context(const ml_secure_socket_ctx_t *c) {
    // The return keeps the field reads below from going through a null pointer if ML_FAIL comes
    // back.
    if (c == nullptr) {
        ML_FAIL("NULL check.");
        return;
    }
    if (c->magic1 != ML_SECURE_SOCKET_CTX_MAGIC1) ML_FAIL("Magic1 check.");
    if (c->magic2 != ML_SECURE_SOCKET_CTX_MAGIC2) ML_FAIL("Magic2 check.");
    if (c->ctx == nullptr) ML_FAIL("SSL context check.");
}

// A key is never asked a passphrase for: an encrypted key fails to load.
int no_passphrase(char *, int, int, void *) { return -1; }

// Adds the CRL read from in (named name in messages) and switches CRL
// checking on; in is freed.
ml_error_stack *add_crl_from(SSL_CTX *ctx, BIO *in, const char *name) {
    ml_error_stack *e = nullptr;
    X509_CRL *crl = nullptr;
    X509_VERIFY_PARAM *param = nullptr;
    X509_STORE *store = nullptr;
    // Each step runs only if those before it succeeded, and whatever was created is freed once
    // below. Pointers still null there are accepted by the OpenSSL free functions.
    if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
        e = failure("Error retrieving secure socket resource %s.", "X509_STORE");
    } else if ((crl = PEM_read_bio_X509_CRL(in, nullptr, no_passphrase, nullptr)) == nullptr) {
        e = failure("Error retrieving secure socket resource %s.", "X509_CRL");
    } else if (X509_STORE_add_crl(store, crl) != 1) {
        // The store takes its own reference to the CRL, so crl is freed below in the success case
        // too.
        e = failure("Unable to add CRL %s to the secure socket.", name);
    } else if ((param = X509_VERIFY_PARAM_new()) == nullptr) {
        e = failure("Error creating secure socket resource %s.", "X509_VERIFY_PARAM");
    } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1) {
        // With this flag the peer's certificate must be covered by a CRL from its issuer in the
        // store; when none is found, verification fails.
        e = ml_error_stack_create(ML_ERROR_NETWORK, "Error setting X509 flag check CRL.");
    } else if (SSL_CTX_set1_param(ctx, param) != 1) {
        e = ml_error_stack_create(ML_ERROR_NETWORK, "Error setting the secure socket's parameters.");
    }
    X509_VERIFY_PARAM_free(param);
    X509_CRL_free(crl);
    BIO_free(in);
    return e != nullptr ? with_openssl_text(e) : nullptr;
}

ml_error_stack *add_crl(SSL_CTX *ctx, const char *crl_file) {
    BIO *in = BIO_new(BIO_s_file());
    if (in == nullptr)
        return with_openssl_text(failure("Error creating secure socket resource %s.", "BIO"));
    // Here in is still owned by this function and must be freed on failure; after the call to
    // add_crl_from it no longer is.
    if (BIO_read_filename(in, crl_file) <= 0) {
        BIO_free(in);
        return with_openssl_text(failure("Error reading security credential %s.", crl_file));
    }
    return add_crl_from(ctx, in, crl_file);
}

// A new context with the fixed settings, before any credential.
ml_error_stack *new_context(SSL_CTX **out) {
    // The context is handed out even when a setting fails. The caller passes it to finish_context
    // together with the error, and that frees it.
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    *out = ctx;
    if (ctx == nullptr)
        return with_openssl_text(failure("Error creating secure socket resource %s.", "SSL CTX"));
    ml_error_stack *e = nullptr;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        e = ml_error_stack_create(ML_ERROR_NETWORK, "Could not set minimum TLS version.");
    } else if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
        e = ml_error_stack_create(ML_ERROR_NETWORK, "Error setting the secure socket cipher list.");
    }
    if (e != nullptr) return with_openssl_text(e);
    // Unknown names of the list are skipped; the DHE suite needs
    // parameters, chosen by the key size; TLS 1.3 keeps its own suites.
    SSL_CTX_set_dh_auto(ctx, 1);
    // Two settings are needed to stop session tickets: the count of 0 covers TLS 1.3, while
    // SSL_OP_NO_TICKET covers TLS 1.2 and would leave TLS 1.3 sending stateful tickets.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // A read that meets only a non-data record reports "retry" instead of
    // blocking; a retried write may come from a moved buffer.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Both sides must show a certificate. The second flag matters to a server, which would
    // otherwise accept a client that sends none. With no callback, a failed check ends the
    // handshake itself.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return nullptr;
}

// The context record around ctx, or ctx freed on an error.
ml_error_stack *finish_context(SSL_CTX *ctx, ml_error_stack *e, ml_secure_socket_ctx_t **out) {
    // Takes over ctx in both cases. After a failure ctx may be null, when SSL_CTX_new itself
    // failed, and SSL_CTX_free accepts that.
    ERR_clear_error();
    if (e != nullptr) {
        SSL_CTX_free(ctx);
        return e;
    }
    auto *c = static_cast<ml_secure_socket_ctx_t *>(mb_allocate(sizeof(ml_secure_socket_ctx_t)));
    c->magic1 = ML_SECURE_SOCKET_CTX_MAGIC1;
    c->ctx = ctx;
    c->magic2 = ML_SECURE_SOCKET_CTX_MAGIC2;
    *out = c;
    return nullptr;
}

// The error of a private key that did not load or did not fit.
ml_error_stack *key_failure(const char *name) {
    // OpenSSL compares the key with the certificate while loading it.
    unsigned long last = ERR_peek_last_error();
    return ERR_GET_REASON(last) == X509_R_KEY_VALUES_MISMATCH
               ? ml_error_stack_create(ML_ERROR_NETWORK, "Private key does not match the certificate public key.")
               : failure("Error reading security credential %s.", name);
}

// A read-only memory BIO over a PEM text; NULL when it cannot be made.
BIO *pem_bio(const ml_secure_socket_pem_t *pem) {
    // BIO_new_mem_buf takes an int length, and a negative one would make it measure the text with
    // strlen, so larger lengths are refused. The BIO does not copy the bytes; they must stay valid
    // until it is freed.
    if (pem->length > uint64_t(INT32_MAX) || (pem->bytes == nullptr && pem->length != 0)) return nullptr;
    static const char kNothing = 0;
    // BIO_new_mem_buf rejects a null buffer. An empty text therefore points at a dummy byte with
    // length 0, and the parser then finds no PEM block, which is reported as an unreadable
    // credential.
    return BIO_new_mem_buf(pem->length != 0 ? pem->bytes : &kNothing, int(pem->length));
}

const char *pem_name(const ml_secure_socket_pem_t *pem) { return pem->name != nullptr ? pem->name : "(none)"; }

ml_error_stack *use_certificate_pem(SSL_CTX *ctx, const ml_secure_socket_pem_t *pem) {
    BIO *in = pem_bio(pem);
    // Reads the first certificate of the text; further ones are not looked at.
    X509 *x = in != nullptr ? PEM_read_bio_X509(in, nullptr, no_passphrase, nullptr) : nullptr;
    const bool ok = x != nullptr && SSL_CTX_use_certificate(ctx, x) == 1;
    // SSL_CTX_use_certificate takes its own reference, so the local one is released whether or not
    // it worked.
    X509_free(x);
    BIO_free(in);
    return ok ? nullptr : failure("Error reading security credential %s.", pem_name(pem));
}

// Must run after use_certificate_pem: the key is compared with the certificate that the context
// already holds.
ml_error_stack *use_key_pem(SSL_CTX *ctx, const ml_secure_socket_pem_t *pem) {
    BIO *in = pem_bio(pem);
    EVP_PKEY *key = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, no_passphrase, nullptr) : nullptr;
    ml_error_stack *e = nullptr;
    if (key == nullptr)
        e = failure("Error reading security credential %s.", pem_name(pem));
    else if (SSL_CTX_use_PrivateKey(ctx, key) != 1)
        e = key_failure(pem_name(pem));
    else if (SSL_CTX_check_private_key(ctx) != 1)
        e = ml_error_stack_create(ML_ERROR_NETWORK, "Private key does not match the certificate public key.");
    EVP_PKEY_free(key);
    BIO_free(in);
    return e;
}

// Every certificate and CRL of the text into the context's trust store, as
// the CA file of a file-made context; a text without any is an error.
ml_error_stack *load_trust_pem(SSL_CTX *ctx, const ml_secure_socket_pem_t *pem) {
    BIO *in = pem_bio(pem);
    // Reads the whole text in one go, so certificates and CRLs may be mixed in any order. One item
    // can carry both, which is why both fields are tested below.
    STACK_OF(X509_INFO) *items = in != nullptr ? PEM_X509_INFO_read_bio(in, nullptr, no_passphrase, nullptr) : nullptr;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int loaded = 0;
    bool ok = items != nullptr && store != nullptr;
    for (int i = 0; ok && i < sk_X509_INFO_num(items); ++i) {
        X509_INFO *item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr) {
            ok = X509_STORE_add_cert(store, item->x509) == 1;
            ++loaded;
        }
        // A CRL found here is stored only; the flag that makes verification consult CRLs is set in
        // add_crl_from.
        if (ok && item->crl != nullptr) {
            ok = X509_STORE_add_crl(store, item->crl) == 1;
            ++loaded;
        }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    BIO_free(in);
    // A text that parses but holds only, say, a private key ends with loaded at 0 and is refused,
    // since no peer could be verified against it.
    return ok && loaded != 0 ? nullptr : failure("Error reading security credential %s.", pem_name(pem));
}

// Shared body of connect and accept. It returns null with *out set, or an error with *out null; in
// both cases the descriptor stays open and belongs to the caller.
ml_error_stack *handshake(bool client, int fd, ml_secure_socket_ctx_t *context,
                          const char *expected_host, uint64_t timeout_us,
                          ml_secure_socket_t **out) {
    *out = nullptr;
    check_context(context);
    const char *operation = client ? "connect" : "accept";
    // A timeout of 0 is passed on as deadline 0, not as the current time, which would already have
    // passed.
    uint64_t deadline = timeout_us != 0 ? net_now_us() + timeout_us : 0;
    ERR_clear_error();
    SSL *ssl = SSL_new(context->ctx);
    if (ssl == nullptr)
        return with_openssl_text(failure("Error creating secure socket resource %s.", "SSL"));
    BIO *bio = new_descriptor_bio(fd);
    if (bio == nullptr) {
        SSL_free(ssl);
        return with_openssl_text(
            ml_error_stack_create(ML_ERROR_NETWORK, "Error setting the secure socket's parameters."));
    }
    // One BIO serves both directions and the SSL object takes it over, so from here on SSL_free
    // releases it as well.
    SSL_set_bio(ssl, bio, bio);
    if (client && expected_host != nullptr && expected_host[0] != '\0') {
        // A literal address is compared with the IP entries of the certificate, a name with its
        // DNS entries. A null or empty expected_host sets neither, and then only the certificate
        // chain is verified.
        int set = is_ip_literal(expected_host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), expected_host)
                      : SSL_set1_host(ssl, expected_host);
        if (set != 1) {
            SSL_free(ssl);
            return with_openssl_text(ml_error_stack_create(
                ML_ERROR_NETWORK, "Error setting the secure socket's parameters."));
        }
    }
    // The handshake runs on a non-blocking descriptor, so a silent peer is
    // waited for in poll; the caller's mode comes back afterwards.
    int mode = fcntl(fd, F_GETFL);
    if (mode >= 0 && (mode & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, mode | O_NONBLOCK);
    ml_error_stack *e = nullptr;
    for (;;) {
        // Asked on every round, so a request to stop also ends a handshake in which the peer keeps
        // sending.
        e = net_check_termination();
        if (e != nullptr) break;
        ERR_clear_error();
        errno = 0;
        int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
        int saved = errno;
        if (r == 1) break;
        Outcome o = classify(ssl, r, operation, saved, &e);
        if (o == Outcome::error) break;
        if (o == Outcome::done) {
            // The peer ended the connection before the handshake finished.
            e = ml_error_stack_create(ML_ERROR_NETWORK, "Failed to %s the secure socket.", operation);
            ml_error_stack_push(e, "Connection closed by peer.");
            break;
        }
        // Waiting in the wrong direction would either spin, as a socket is usually writable, or
        // sleep until the deadline although the peer has already answered.
        short events = SSL_want_write(ssl) ? POLLOUT : POLLIN;
        int ready = 0;
        e = net_wait_sliced(fd, events, deadline, &ready);
        if (e != nullptr) break;
        if (ready == 0) {
            e = ml_error_stack_create(ML_ERROR_NETWORK, "Failed to %s the secure socket.", operation);
            ml_error_stack_push(e, "Timed out waiting for the peer.");
            break;
        }
    }
    // Every exit from the loop is a break, so the mode is restored on success and on failure
    // alike. Later reads and writes then block or not as the caller had chosen.
    if (mode >= 0 && (mode & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, mode);
    if (e != nullptr) {
        SSL_free(ssl);
        ERR_clear_error();
        return e;
    }
    // SSL_get_verify_result also answers X509_V_OK when the peer sent no certificate at all, so
    // its presence is tested separately.
    if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
        ERR_clear_error();
        SSL_shutdown(ssl);
        ERR_clear_error();
        SSL_free(ssl);
        return ml_error_stack_create(ML_ERROR_NETWORK, "Certificate failed verification.");
    }
    auto *s = static_cast<ml_secure_socket_t *>(mb_allocate(sizeof(ml_secure_socket_t)));
    s->magic1 = ML_SECURE_SOCKET_MAGIC1;
    s->ssl = ssl;
    s->magic2 = ML_SECURE_SOCKET_MAGIC2;
    *out = s;
    return nullptr;
}

}  // namespace

void ml_secure_socket_check(const ml_secure_socket_t *s) {
    if (s == nullptr) {
        ML_FAIL("NULL check.");
        return;
    }
    if (s->magic1 != ML_SECURE_SOCKET_MAGIC1) ML_FAIL("Magic1 check.");
    if (s->magic2 != ML_SECURE_SOCKET_MAGIC2) ML_FAIL("Magic2 check.");
    if (s->ssl == nullptr) ML_FAIL("SSL handle check.");
}

ml_error_stack *ml_secure_socket_context_create(const char *ca_file, const char *cert_file,
                                                const char *key_file, const char *crl_file,
                                                ml_secure_socket_ctx_t **out) {
    *out = nullptr;
    // Looking for the files first lets the message name the missing one, before OpenSSL is
    // involved. The order of the array decides which is named when several are missing.
    const char *required[] = {ca_file, cert_file, key_file};
    for (const char *path : required) {
        if (!file_exists(path))
            return failure("Error reading security credential %s.", path != nullptr ? path : "(none)");
    }
    if (crl_file != nullptr && !file_exists(crl_file))
        return failure("Error reading security credential %s.", crl_file);

    SSL_CTX *ctx = nullptr;
    ml_error_stack *e = new_context(&ctx);
    if (e == nullptr) {
        // The certificate goes in before the key, because loading the key compares it with the
        // certificate already present.
        if (SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1) {
            e = failure("Error reading security credential %s.", cert_file);
        } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
            e = key_failure(key_file);
        } else if (SSL_CTX_check_private_key(ctx) != 1) {
            e = ml_error_stack_create(ML_ERROR_NETWORK,
                                      "Private key does not match the certificate public key.");
        }
        // add_crl collects OpenSSL's text itself, so only the errors made just above still need
        // it.
        if (e != nullptr) {
            e = with_openssl_text(e);
        } else if (crl_file != nullptr) {
            e = add_crl(ctx, crl_file);
        }
    }
    if (e == nullptr && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1)
        e = with_openssl_text(failure("Error reading security credential %s.", ca_file));
    return finish_context(ctx, e, out);
}

ml_error_stack *ml_secure_socket_context_create_pem(const ml_secure_socket_pem_t *ca,
                                                    const ml_secure_socket_pem_t *cert,
                                                    const ml_secure_socket_pem_t *key,
                                                    const ml_secure_socket_pem_t *crl,
                                                    ml_secure_socket_ctx_t **out) {
    *out = nullptr;
    ML_ASSERT(ca != nullptr && cert != nullptr && key != nullptr, "NULL check.");
    SSL_CTX *ctx = nullptr;
    ml_error_stack *e = new_context(&ctx);
    if (e == nullptr) e = use_certificate_pem(ctx, cert);
    if (e == nullptr) e = use_key_pem(ctx, key);
    if (e == nullptr && crl != nullptr) {
        BIO *in = pem_bio(crl);
        e = in != nullptr ? add_crl_from(ctx, in, pem_name(crl))
                          : failure("Error reading security credential %s.", pem_name(crl));
    }
    if (e == nullptr) e = load_trust_pem(ctx, ca);
    // Errors from new_context and add_crl_from have already taken their OpenSSL text and emptied
    // the queue, so for them this adds nothing.
    if (e != nullptr) e = with_openssl_text(e);
    return finish_context(ctx, e, out);
}

void ml_secure_socket_context_destroy(ml_secure_socket_ctx_t *c) {
    if (c == nullptr) return;
    check_context(c);
    // This drops one reference. Connections made from the context hold their own, so the context
    // may be destroyed while they are still open.
    SSL_CTX_free(c->ctx);
    c->ctx = nullptr;
    // The dead values make check_context fail on a stale pointer for as long as the memory has not
    // been reused.
    c->magic1 = ML_SECURE_SOCKET_CTX_DEAD1;
    c->magic2 = ML_SECURE_SOCKET_CTX_DEAD2;
    mb_free(c);
}

ml_error_stack *ml_secure_socket_connect(int descriptor, ml_secure_socket_ctx_t *context,
                                         const char *expected_host, uint64_t timeout_us,
                                         ml_secure_socket_t **out) {
    return handshake(true, descriptor, context, expected_host, timeout_us, out);
}

ml_error_stack *ml_secure_socket_accept(int descriptor, ml_secure_socket_ctx_t *context,
                                        uint64_t timeout_us, ml_secure_socket_t **out) {
    return handshake(false, descriptor, context, nullptr, timeout_us, out);
}

// *result is the number of bytes read, 0 when the peer has closed, -2 when the call should be
// repeated later, or -1 with an error returned. For the first three the returned error is null.
ml_error_stack *ml_secure_socket_read(ml_secure_socket_t *s, void *buffer, uint64_t n,
                                      int64_t *result) {
    ml_secure_socket_check(s);
    if (n > 0x7FFFFFFF) {
        ML_FAIL("Overflow check.");
        // SSL_read takes an int, so a longer request is cut to the largest one and the caller sees
        // a short read.
        n = 0x7FFFFFFF;
    }
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(s->ssl, buffer, int(n));
    int saved = errno;
    if (r > 0) {
        *result = r;
        return nullptr;
    }
    ml_error_stack *e = nullptr;
    Outcome o = classify(s->ssl, r, "read", saved, &e);
    *result = o == Outcome::done ? 0 : o == Outcome::retry ? -2 : -1;
    return e;
}

// Stores the same kinds of result as ml_secure_socket_read. After -2 the caller must repeat the
// write with the same bytes and length, as OpenSSL may already have encrypted part of them; the
// buffer itself may have moved.
ml_error_stack *ml_secure_socket_write(ml_secure_socket_t *s, const void *bytes, uint64_t n,
                                       int64_t *result) {
    ml_secure_socket_check(s);
    if (n > 0x7FFFFFFF) {
        ML_FAIL("Overflow check.");
        n = 0x7FFFFFFF;
    }
    // SSL_write does not support a length of 0, so the call is answered here.
    if (n == 0) {
        *result = 0;
        return nullptr;
    }
    ERR_clear_error();
    errno = 0;
    int r = SSL_write(s->ssl, bytes, int(n));
    int saved = errno;
    if (r > 0) {
        *result = r;
        return nullptr;
    }
    ml_error_stack *e = nullptr;
    Outcome o = classify(s->ssl, r, "write", saved, &e);
    *result = o == Outcome::done ? 0 : o == Outcome::retry ? -2 : -1;
    return e;
}

// Decrypted bytes already inside OpenSSL are invisible to poll, so a caller must ask this before
// waiting for the descriptor to become readable.
bool ml_secure_socket_pending(ml_secure_socket_t *s) {
    ml_secure_socket_check(s);
    return SSL_pending(s->ssl) > 0;
}

const char *ml_secure_socket_protocol(ml_secure_socket_t *s) {
    ml_secure_socket_check(s);
    // The text belongs to OpenSSL and must not be freed.
    return SSL_get_version(s->ssl);
}

const char *ml_secure_socket_cipher(ml_secure_socket_t *s) {
    ml_secure_socket_check(s);
    return SSL_get_cipher_name(s->ssl);
}

// Says goodbye to the peer, then frees the record whatever came of it; s is gone even when an
// error is returned. The descriptor stays open. Null is accepted, which ml_socket_unsecure relies
// on.
ml_error_stack *ml_secure_socket_destroy(ml_secure_socket_t *s) {
    if (s == nullptr) return nullptr;
    ml_secure_socket_check(s);
    ml_error_stack *e = nullptr;
    int fd = SSL_get_fd(s->ssl);
    // Only our half may have gone, or the call must be retried: the next
    // attempt runs once the descriptor is ready, so a silent peer costs at
    // most the attempts' waits and never blocks.
    bool call = true;
    for (int attempt = 1; attempt <= kShutdownAttempts; ++attempt) {
        if (call) {
            ERR_clear_error();
            errno = 0;
            int r = SSL_shutdown(s->ssl);
            int saved = errno;
            // 1 means both close messages have passed. 0 means ours was sent and the peer's is
            // still to come, so it goes on to the wait without classify.
            if (r == 1) break;
            if (r < 0 && classify(s->ssl, r, "shutdown", saved, &e) != Outcome::retry) break;
        }
        // Without a descriptor there is nothing to poll, and after the last attempt another wait
        // would have no call to follow it.
        if (fd < 0 || attempt == kShutdownAttempts) break;
        short events = SSL_want_write(s->ssl) ? POLLOUT : POLLIN;
        // When the wait runs out, call becomes false and the next round only waits again:
        // SSL_shutdown on a blocking descriptor with nothing to read would hang.
        call = net_poll_one(fd, events, uint64_t(kShutdownWaitMs) * 1000) > 0;
    }
    ERR_clear_error();
    SSL_free(s->ssl);
    s->ssl = nullptr;
    s->magic1 = ML_SECURE_SOCKET_DEAD1;
    s->magic2 = ML_SECURE_SOCKET_DEAD2;
    mb_free(s);
    return e;
}
