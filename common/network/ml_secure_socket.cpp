// Secure sockets: start and stop of the layer (its TLS library version
// text), and the per-thread clean-up (no per-thread state is kept). Start
// and stop run single-threaded in the library start and stop.
#include "common/network/ml_secure_socket.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

namespace {

rope *g_version = nullptr;

}  // namespace

void ml_secure_socket_initialise() {
    if (g_version != nullptr) {
        ML_FAIL("ml_secure_socket_initialise() called twice without finalising.");
        return;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
    g_version = rope_create_printf("%s %s", OpenSSL_version(OPENSSL_VERSION),
                                   OpenSSL_version(OPENSSL_BUILT_ON));
}

void ml_secure_socket_finalise() {
    if (g_version == nullptr) return;
    rope_destroy(g_version);
    g_version = nullptr;
}

const char *ml_secure_socket_version() { return g_version != nullptr ? rope_cstr(g_version) : nullptr; }

void ml_secure_socket_thread_finalise() {}
