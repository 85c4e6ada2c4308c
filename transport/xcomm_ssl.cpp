// TLS over transport connections: see xcomm_ssl.h.
//
// Sessions never own their socket: the BIO below reads with recv and writes
// with send(MSG_NOSIGNAL) on the connection's descriptor and leaves closing it
// to the transport. Every handshake or context failure is XCOMM_ERR_AUTH.
#include "transport/xcomm_ssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "transport/pthread_locks.h"

#define XERR(...) stdmsg_log(__FILE__, __LINE__, 3, __VA_ARGS__)
#define XWARN(...) stdmsg_log(__FILE__, __LINE__, 4, __VA_ARGS__)
#define XDEBUG(...) stdmsg_debug_if(__FILE__, __LINE__, __VA_ARGS__)
#define XTRACE(...) stdmsg_trace(__FILE__, __LINE__, 1, __VA_ARGS__)

namespace {

// ---- a socket BIO that never raises SIGPIPE ----

BIO_METHOD *g_bio_method = nullptr;
pthread_once_t g_bio_once = PTHREAD_ONCE_INIT;
pthread_once_t g_version_once = PTHREAD_ONCE_INIT;

int sock_of(BIO *b) { return int(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool retriable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int nosig_write(BIO *b, const char *buf, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = send(sock_of(b), buf, size_t(len), MSG_NOSIGNAL);
    if (n < 0 && retriable(errno)) BIO_set_retry_write(b);
    return int(n);
}

int nosig_read(BIO *b, char *buf, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = recv(sock_of(b), buf, size_t(len), 0);
    if (n < 0 && retriable(errno)) BIO_set_retry_read(b);
    return int(n);
}

int nosig_puts(BIO *b, const char *s) { return nosig_write(b, s, int(strlen(s))); }

long nosig_ctrl(BIO *b, int cmd, long, void *ptr) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_CTRL_SET_CLOSE:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_C_GET_FD:
        if (ptr) *static_cast<int *>(ptr) = sock_of(b);
        return sock_of(b);
    default:
        return 0;
    }
}

int nosig_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

int nosig_destroy(BIO *) { return 1; }

void make_bio_method() {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "xcomm socket");
    if (m == nullptr) return;
    BIO_meth_set_write(m, nosig_write);
    BIO_meth_set_read(m, nosig_read);
    BIO_meth_set_puts(m, nosig_puts);
    BIO_meth_set_ctrl(m, nosig_ctrl);
    BIO_meth_set_create(m, nosig_create);
    BIO_meth_set_destroy(m, nosig_destroy);
    g_bio_method = m;
}

BIO *new_socket_bio(int sock) {
    pthread_once(&g_bio_once, make_bio_method);
    if (g_bio_method == nullptr) return nullptr;
    BIO *b = BIO_new(g_bio_method);
    if (b) BIO_set_data(b, reinterpret_cast<void *>(intptr_t(sock)));
    return b;
}

void log_version() {
    if (stdmsg_get_debug())
        XDEBUG("%s %s\n", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
}

void log_queued(const char *func, const char *path) {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[128];
        ERR_error_string_n(e, text, sizeof text);
        XERR("%s: (%s) err=%lu:%s\n", func, path, e, text);
    }
}

char *join_path(const char *dir, const char *file) {
    size_t len = strlen(dir) + 1 + strlen(file) + 1;
    if (len > XCOMM_PATH_LEN) return nullptr;
    char *p = static_cast<char *>(malloc(XCOMM_PATH_LEN));
    if (p) snprintf(p, XCOMM_PATH_LEN, "%s/%s", dir, file);
    return p;
}

const char *proto_name(int v, char *buf, size_t size) {
    switch (v) {
    case TLS1_VERSION: return "TLS 1.0";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    default:
        snprintf(buf, size, "OpenSSL protocol version %d", v);
        return buf;
    }
}

// Logs and empties the thread's OpenSSL error queue; `prefix` names the
// failed call in each line.
void log_error_queue(const char *prefix, int ret) {
    unsigned long q;
    while ((q = ERR_get_error()) != 0) {
        char etext[128];
        ERR_error_string_n(q, etext, sizeof etext);
        XERR("%s, ret=%d, err=%lu:%s\n", prefix, ret, q, etext);
    }
}

// Text of an SSL_get_error code for log lines.
void describe(int code, char *buf, size_t size) {
    int e = errno;
    switch (code) {
    case SSL_ERROR_SSL:
        if (e) snprintf(buf, size, "SSL_ERROR_SSL: %d:%s", e, strerror(e));
        else snprintf(buf, size, "SSL_ERROR_SSL: remote connection closed by peer");
        break;
    case SSL_ERROR_SYSCALL:
        if (e) snprintf(buf, size, "SSL_ERROR_SYSCALL: %d:%s", e, strerror(e));
        else snprintf(buf, size, "SSL_ERROR_SYSCALL remote connection closed");
        break;
    case SSL_ERROR_ZERO_RETURN:
        snprintf(buf, size, "SSL_ERROR_ZERO_RETURN: %d:%s", e, strerror(e));
        break;
    case SSL_ERROR_WANT_READ: snprintf(buf, size, "SSL_ERROR_WANT_READ"); break;
    case SSL_ERROR_WANT_WRITE: snprintf(buf, size, "SSL_ERROR_WANT_WRITE: %d:%s", e, strerror(e)); break;
    default: snprintf(buf, size, "SSL error %d", code); break;
    }
}

void remote_text(xcomm_fd_t *fd, char *buf, size_t size) { xcomm_svc_to_name(&fd->remote, buf, size); }

bool is_ip_literal(const char *host) {
    unsigned char tmp[16];
    return inet_pton(AF_INET, host, tmp) == 1 || inet_pton(AF_INET6, host, tmp) == 1;
}

int verify_cert(xcomm_endp_t *endp, xcomm_fd_t *fd, const char *rname) {
    X509 *cert = SSL_get1_peer_certificate(fd->ssl);
    if (cert == nullptr) {
        XERR("%s: unable to get peer certificate\n", rname);
        return XCOMM_ERR_AUTH;
    }
    int rc = 0;
    long vr = SSL_get_verify_result(fd->ssl);
    if (vr != X509_V_OK) {
        XERR("%s: Certificate doesn't verify: %ld:%s\n", rname, vr,
             X509_verify_cert_error_string(vr));
        rc = XCOMM_ERR_AUTH;
    } else if (endp->verify_mode == 2) {
        int ret = X509_verify(cert, X509_get0_pubkey(cert));
        if (ret < 1) {
            XERR("%s: invalid signature on certificate, ret=%d\n", rname, ret);
            rc = XCOMM_ERR_AUTH;
        }
    }
    if (rc == 0 && stdmsg_get_debug()) {
        char subject[256], cn[256], issuer[256], start[64], end[64];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        cn[0] = '\0';
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        xcomm_ssl_print_time(X509_get0_notBefore(cert), start);
        xcomm_ssl_print_time(X509_get0_notAfter(cert), end);
        XDEBUG("%s: subject=%s\n", rname, subject);
        XDEBUG("%s: Certificate Common Name (%s)\n", rname, cn);
        XDEBUG("%s: issuer=%s\n", rname, issuer);
        XDEBUG("%s: startdate=\"%s\", enddate=\"%s\"\n", rname, start, end);
    }
    X509_free(cert);
    return rc;
}

int ensure_ctx(xcomm_endp_t *endp, const char *func) {
    if (endp->tls_ctx != nullptr) return 0;
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0)
        XERR("%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", func,
             endp->key_file ? endp->key_file : "NULL", rc);
    return rc;
}

}  // namespace

int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp) {
    OST_ASSERT(dir != nullptr && endp != nullptr);
    xcomm_ssl_free_endp(endp);
    endp->ca_file = join_path(dir, "cacert.pem");
    endp->cert_file = join_path(dir, "cert.pem");
    endp->key_file = join_path(dir, "key.pem");
    if (endp->ca_file == nullptr || endp->cert_file == nullptr || endp->key_file == nullptr) {
        xcomm_ssl_free_endp(endp);
        return XCOMM_ERR_NOMEM;
    }
    char *crl = join_path(dir, "crl.pem");
    struct stat st;
    if (crl != nullptr && stat(crl, &st) == 0 && S_ISREG(st.st_mode)) endp->crl_file = crl;
    else free(crl);
    endp->tls_flags = XCOMM_TLS_ENABLED;
    endp->verify_mode = 1;
    return 0;
}

void xcomm_ssl_set_host_check(xcomm_endp_t *endp, bool on) {
    OST_ASSERT(endp != nullptr);
    endp->tls_no_host_check = on ? 0 : 1;
}

void xcomm_ssl_free_endp(xcomm_endp_t *endp) {
    if (endp->tls_ctx) SSL_CTX_free(endp->tls_ctx);
    endp->tls_ctx = nullptr;
    free(endp->ca_file);
    free(endp->cert_file);
    free(endp->key_file);
    free(endp->crl_file);
    endp->ca_file = endp->cert_file = endp->key_file = endp->crl_file = nullptr;
}

int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp) {
    OST_ASSERT(endp != nullptr);
    pthread_once(&g_version_once, log_version);
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        XERR("SSL_CTX_new TLS_method failed\n");
        return XCOMM_ERR_AUTH;
    }
    int rc = XCOMM_ERR_AUTH;
    do {
        if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
            XERR("SSL_CTX_set_min_proto_version failed\n");
            break;
        }
        if (!SSL_CTX_set_cipher_list(ctx, "AES256-SHA256")) {
            XERR("SSL_CTX_set_cipher_list failed\n");
            break;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Reads must come back to the poll loop after non-data records, and
        // a retried write may come from the same entry at a new address.
        SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
        SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_num_tickets(ctx, 0);
        // Records are read from the socket many at a time (fewer calls);
        // what is read ahead counts as pending input (xcomm_ssl_pending).
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, 128 * 1024);
        if (endp->cert_file == nullptr) {
            XERR("%s: SSL certificate file not specified\n", __func__);
            break;
        }
        if (SSL_CTX_use_certificate_file(ctx, endp->cert_file, SSL_FILETYPE_PEM) != 1) {
            log_queued(__func__, endp->cert_file);
            XERR("%s: Can't read SSL certificate file %s\n", __func__, endp->cert_file);
            break;
        }
        if (endp->key_file == nullptr) {
            XERR("%s: SSL key file not specified\n", __func__);
            break;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, endp->key_file, SSL_FILETYPE_PEM) != 1) {
            log_queued(__func__, endp->key_file);
            XERR("%s: Can't read SSL keyfile %s\n", __func__, endp->key_file);
            break;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            log_queued(__func__, endp->key_file);
            XERR("%s: SSL Key and Certificate don't match\n", __func__);
            break;
        }
        if (endp->crl_file != nullptr) {
            const char *crl = endp->crl_file;
            BIO *in = BIO_new(BIO_s_file());
            if (in == nullptr) {
                XERR("%s: BIO_new failed\n", __func__);
                break;
            }
            bool ok = false;
            X509_CRL *x = nullptr;
            X509_VERIFY_PARAM *param = nullptr;
            X509_STORE *store = nullptr;
            if (BIO_read_filename(in, crl) <= 0) {
                XERR("%s: BIO_read_filename %s failed\n", __func__, crl);
            } else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
                XERR("%s: SSL_CTX_get_cert_store %s failed\n", __func__, crl);
            } else if ((x = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr)) == nullptr) {
                XERR("%s: PEM_read_bio_X509_CRL %s failed\n", __func__, crl);
            } else if (X509_STORE_add_crl(store, x) != 1) {
                XERR("%s: X509_STORE_add_crl %s failed\n", __func__, crl);
            } else if ((param = X509_VERIFY_PARAM_new()) == nullptr) {
                XERR("%s: X509_VERIFY_PARAM_new %s failed\n", __func__, crl);
            } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1 ||
                       SSL_CTX_set1_param(ctx, param) != 1) {
                XERR("%s: X509_VERIFY_PARAM_set_flags %s failed\n", __func__, crl);
            } else {
                ok = true;
            }
            X509_VERIFY_PARAM_free(param);
            X509_CRL_free(x);
            BIO_free(in);
            if (!ok) break;
        }
        if (endp->ca_file == nullptr) {
            XERR("%s: SSL CA certificate not specified\n", __func__);
            break;
        }
        if (SSL_CTX_load_verify_locations(ctx, endp->ca_file, nullptr) != 1) {
            log_queued(__func__, endp->ca_file);
            XERR("%s: Can't read SSL CA certificate %s\n", __func__, endp->ca_file);
            break;
        }
        rc = 0;
    } while (false);
    ERR_clear_error();
    if (rc != 0) {
        SSL_CTX_free(ctx);
        return rc;
    }
    XDEBUG("SSL TLS ctx initialized OK\n");
    if (endp->tls_ctx) SSL_CTX_free(endp->tls_ctx);
    endp->tls_ctx = ctx;
    return 0;
}

int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp != nullptr && fd != nullptr);
    int rc = ensure_ctx(endp, __func__);
    if (rc != 0) return rc;
    char rname[64];
    remote_text(fd, rname, sizeof rname);
    XDEBUG("%s: attempt SSL connection to %s\n", __func__, rname);
    if (fd->ssl) xcomm_ssl_shutdown(fd, 1);
    fd->ssl = SSL_new(endp->tls_ctx);
    BIO *bio = fd->ssl ? new_socket_bio(fd->sock) : nullptr;
    if (bio == nullptr) {
        unsigned long e = ERR_get_error();
        XERR("SSL_new failed, err=%lu:%s\n", e, ERR_reason_error_string(e));
        return XCOMM_ERR_AUTH;
    }
    SSL_set_bio(fd->ssl, bio, bio);
    if (!endp->tls_no_host_check) {
        // The certificate must name what was dialled: the address when an
        // address was given, else the host name.
        char addr[INET_ADDRSTRLEN] = "";
        const char *host = endp->tls_peer_host;
        if (host[0] == '\0') host = inet_ntop(AF_INET, &fd->remote.addr.sin_addr, addr, sizeof addr);
        int set = 0;
        if (host == nullptr || host[0] == '\0') set = 0;
        else if (is_ip_literal(host)) set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(fd->ssl), host);
        else set = SSL_set1_host(fd->ssl, host);
        if (set != 1) {
            XERR("%s: cannot check the certificate against '%s'\n", __func__, host ? host : "");
            return XCOMM_ERR_AUTH;
        }
    }
    int ret;
    // The client socket never blocks: the handshake waits in poll, within
    // the limit of a wait on the peer.
    long limit = xcomm_wait_limit_ms(-1);
    int64_t start = xcomm_now_ms();
    for (;;) {
        ret = SSL_connect(fd->ssl);
        if (ret == 1) break;
        int code = SSL_get_error(fd->ssl, ret);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            long left = limit < 0 ? -1 : long(limit - (xcomm_now_ms() - start));
            if (limit >= 0 && left < 0) left = 0;
            int w = xcomm_wait_sock(fd->sock, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
            if (w > 0) continue;
            if (w == 0) {
                XERR("%s: TLS handshake with %s: no answer within %ld ms\n", __func__, rname,
                     limit);
                return XCOMM_ERR_TIMEOUT;
            }
        }
        char text[160];
        describe(code, text, sizeof text);
        unsigned long e;
        while ((e = ERR_get_error()) != 0) {
            char etext[128];
            ERR_error_string_n(e, etext, sizeof etext);
            XERR("SSL_connect failed, ret=%d, err=%lu:%s\n", ret, e, etext);
        }
        XERR("SSL_connect to %s failed, ret=%d, err=%d:%s\n", rname, ret, code, text);
        long vr = SSL_get_verify_result(fd->ssl);
        if (vr != X509_V_OK)
            XERR("%s: Certificate doesn't verify: %ld:%s\n", rname, vr,
                 X509_verify_cert_error_string(vr));
        return XCOMM_ERR_AUTH;
    }
    rc = verify_cert(endp, fd, rname);
    if (rc != 0) return rc;
    char pbuf[48];
    XDEBUG("%s: %s %s OK\n", __func__, rname, proto_name(SSL_version(fd->ssl), pbuf, sizeof pbuf));
    return 0;
}

int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp != nullptr && fd != nullptr);
    XDEBUG("%s: process SSL_accept, fd=%p, ssl=%p\n", __func__, static_cast<void *>(fd),
           static_cast<void *>(fd->ssl));
    if (endp->tls_ctx == nullptr) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc != 0) {
            XERR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                 endp->key_file ? endp->key_file : "NULL", rc);
            return rc;
        }
    }
    if (fd->ssl == nullptr) {
        fd->ssl = SSL_new(endp->tls_ctx);
        BIO *bio = fd->ssl ? new_socket_bio(fd->sock) : nullptr;
        if (bio == nullptr) {
            unsigned long e = ERR_get_error();
            XERR("SSL_new fd=%p, failed, err=%lu:%s\n", static_cast<void *>(fd), e,
                 ERR_reason_error_string(e));
            if (fd->ssl) SSL_free(fd->ssl);
            fd->ssl = nullptr;
            return XCOMM_ERR_AUTH;
        }
        SSL_set_bio(fd->ssl, bio, bio);
    }
    errno = 0;
    int ret = SSL_accept(fd->ssl);
    if (ret > 0) {
        XDEBUG("%s: SSL_accept fd=%p, complete\n", __func__, static_cast<void *>(fd));
        return 0;
    }
    int code = SSL_get_error(fd->ssl, ret);
    if (code != SSL_ERROR_SSL && code != SSL_ERROR_SYSCALL && code != SSL_ERROR_ZERO_RETURN) {
        XDEBUG("%s: SSL_accept fp=%p, not complete, retry later\n", __func__,
               static_cast<void *>(fd));
        return XCOMM_ERR_NOMSG;
    }
    char text[160];
    describe(code, text, sizeof text);
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char etext[128];
        ERR_error_string_n(e, etext, sizeof etext);
        XWARN("SSL_accept fd=%p, failed, ret=%d, err=%lu:%s\n", static_cast<void *>(fd), ret, e,
              etext);
    }
    XWARN("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void *>(fd), ret, code, text);
    return XCOMM_ERR_AUTH;
}

bool xcomm_ssl_pending(xcomm_fd_t *fd) { return fd->ssl != nullptr && SSL_has_pending(fd->ssl) == 1; }

int xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int flags,
                      int *err) {
    OST_ASSERT(endp != nullptr && fd != nullptr && fd->ssl != nullptr && err != nullptr);
    XTRACE("Entering %s\n", __func__);
    (void)flags;  // every socket is non-blocking
    int total = 0;
    for (int i = 0; i < cnt; i++) {
        if (iov[i].iov_len == 0) continue;
        int want = iov[i].iov_len > 0x40000000 ? 0x40000000 : int(iov[i].iov_len);
        errno = 0;
        int n = SSL_read(fd->ssl, iov[i].iov_base, want);
        if (n > 0) {
            total += n;
            if (n < want) break;
            continue;
        }
        int code = SSL_get_error(fd->ssl, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_NONE) {
            *err = EAGAIN;
            XTRACE("Exiting %s, reads=%d, rc=%d\n", __func__, total, total);
            return total > 0 ? total : XCOMM_ERR_RCV;
        }
        int e = errno;
        char text[160];
        describe(code, text, sizeof text);
        if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && e == 0 && n == 0)) {
            XDEBUG("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
                   static_cast<void *>(fd), fd->sock, n, code, text);
            return total;  // 0: the peer closed
        }
        log_error_queue("SSL_ERROR_SSL", n);
        XERR("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
             static_cast<void *>(fd), fd->sock, n, code, text);
        *err = e ? e : EINVAL;
        return XCOMM_ERR_RCV;
    }
    XTRACE("Exiting %s, reads=%d, rc=%d\n", __func__, total, total);
    return total;
}

int xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int flags,
                      int *err) {
    OST_ASSERT(endp != nullptr && fd != nullptr && fd->ssl != nullptr && err != nullptr);
    (void)flags;
    XTRACE("Entering %s\n", __func__);
    int total = 0;
    for (int i = 0; i < cnt; i++) {
        if (iov[i].iov_len == 0) continue;
        OST_ASSERT(iov[i].iov_len <= 0x40000000);
        errno = 0;
        int n = SSL_write(fd->ssl, iov[i].iov_base, int(iov[i].iov_len));
        if (n > 0) {
            total += n;
            continue;
        }
        int code = SSL_get_error(fd->ssl, n);
        int e = errno;
        char text[160];
        describe(code, text, sizeof text);
        if (code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
            *err = EAGAIN;
            XTRACE("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
                   static_cast<void *>(fd), fd->sock, n, code, text);
            XTRACE("Exiting %s, writes=%d, rc=%d\n", __func__, total, total);
            return total > 0 ? total : XCOMM_ERR_SEND;
        }
        // Any other failure ends the write: skipping the entry would lose data.
        log_error_queue("SSL_write failed", n);
        XERR("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
             static_cast<void *>(fd), fd->sock, n, code, text);
        *err = e ? e : EINVAL;
        return XCOMM_ERR_SEND;
    }
    XTRACE("Exiting %s, writes=%d, rc=%d\n", __func__, total, total);
    return total;
}

int xcomm_ssl_shutdown(xcomm_fd_t *fd, int quiet) {
    OST_ASSERT(fd != nullptr);
    if (fd->ssl == nullptr) return 0;
    if (!quiet && SSL_is_init_finished(fd->ssl)) {
        int ret = SSL_shutdown(fd->ssl);
        if (ret < 0) {
            int code = SSL_get_error(fd->ssl, ret);
            log_error_queue("SSL_shutdown failed", ret);
            char text[160];
            describe(code, text, sizeof text);
            XERR("SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, code, text);
        }
    }
    ERR_clear_error();
    SSL_free(fd->ssl);
    fd->ssl = nullptr;
    return 0;
}

void xcomm_ssl_print_time(const void *asn1_time, char *buf) {
    OST_ASSERT(buf != nullptr);
    buf[0] = '\0';
    if (asn1_time == nullptr) return;
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return;
    if (ASN1_TIME_print(mem, static_cast<const ASN1_TIME *>(asn1_time)) == 1) {
        int n = BIO_read(mem, buf, 63);
        buf[n > 0 ? n : 0] = '\0';
    }
    BIO_free(mem);
}
