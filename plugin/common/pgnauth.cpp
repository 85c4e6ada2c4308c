// Client authentication (see pgnauth.h).
#include "plugin/common/pgnauth.h"

#include <string.h>

#include "plugin/common/log.h"
#include "transport/util.h"

namespace {

// A store the compiler may not drop although the memory is not read again.
void wipe(void *p, size_t n) {
    // Writes through a volatile lvalue count as observable behaviour; a plain memset of an object
    // about to go out of scope does not.
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    while (n--) *b++ = 0;
}

// A macro, so that __FILE__ and __LINE__ name the place that logs.
#define AUTH_LOG(log, level, ...) LogMessage((level), __FILE__, __LINE__, (log), nullptr, __VA_ARGS__)

}  // namespace

void pgnauth_prepare(unsigned char response[MI_AUTH_DIGEST_SIZE], const char *password,
                     const unsigned char server_value[MI_AUTH_VALUE_SIZE]) {
    // The zero fill supplies both the password's padding and the 32 bytes after the server value.
    // Password bytes take offsets 0 to 31, the value 32 to 95.
    unsigned char block[PGNAUTH_BLOCK_SIZE] = {0};
    if (password != nullptr) {
        // No terminator is copied: a 5-character password is followed by 27 zeros, and a
        // 40-character one contributes its first 32 bytes. A null password gives the same block as
        // an empty one.
        size_t n = strnlen(password, PGNAUTH_PASSWORD_BYTES);
        memcpy(block, password, n);
    }
    memcpy(block + PGNAUTH_PASSWORD_BYTES, server_value, MI_AUTH_VALUE_SIZE);
    ost_md5(block, sizeof block, response);
    wipe(block, sizeof block);
}

int pgnauth_authenticate(ost_mi_client_t *mi, const char *user, const char *password,
                         LogContext *log) {
    // The warning does not stop the exchange.
    if (mi != nullptr && !ost_mi_client_is_tls(mi)) {
        AUTH_LOG(log, PGN_LOG_WARNING,
                 "Authenticating to the server over a connection without TLS: the exchange "
                 "can be recorded and the password guessed offline. Set "
                 "ENCRYPTION_REQUIRED=1 to protect it.\n");
    }
    // All four structures are zeroed up front because the cleanup at the end handles each of them,
    // even when the second request was never sent.
    mi_config_get_auth_attr_req_t attr_req = {MI_AUTH_ATTR_CHALLENGE};
    mi_config_get_auth_attr_reply_t attr_reply = {};
    mi_authenticate_client_req_t auth_req = {};
    mi_status_reply_t auth_reply = {};
    int rc = miSendRequest(mi, MI_CONFIG_GET_AUTH_ATTR, &attr_req, &attr_reply);
    if (rc != 0) {
        AUTH_LOG(log, PGN_LOG_ERROR, "Message(MI_CONFIG_GET_AUTH_ATTR) send failed: %d\n", rc);
    } else if (attr_reply.status != 0) {
        rc = attr_reply.status;
        AUTH_LOG(log, PGN_LOG_ERROR, "Received error(%d) from server\n", rc);
    } else {
        auth_req.kind = MI_CRED_DIGEST;
        auth_req.user = const_cast<char *>(user != nullptr ? user : "");
        pgnauth_prepare(auth_req.digest, password, attr_reply.value);
        // Here rc is 0 again unless this request fails, so 0 is returned only if both requests and
        // both statuses were 0.
        rc = miSendRequest(mi, MI_AUTHENTICATE_CLIENT, &auth_req, &auth_reply);
        if (rc != 0) {
            AUTH_LOG(log, PGN_LOG_ERROR, "Message(MI_AUTHENTICATE_CLIENT) send failed: %d\n", rc);
        } else if (auth_reply.status != 0) {
            rc = auth_reply.status;
            AUTH_LOG(log, PGN_LOG_ERROR, "Received error(%d) from server\n", rc);
        }
    }
    wipe(attr_reply.value, sizeof attr_reply.value);
    wipe(&attr_req, sizeof attr_req);
    // This clears the digest and the user pointer, not the caller's user string.
    wipe(&auth_req, sizeof auth_req);
    miFreeReply(MI_CONFIG_GET_AUTH_ATTR, &attr_reply);
    miFreeReply(MI_AUTHENTICATE_CLIENT, &auth_reply);
    return rc;
}
