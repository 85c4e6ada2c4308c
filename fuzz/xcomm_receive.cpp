// Fuzz harness: a server endpoint of the framed transport reading what a
// peer sends over a real loopback connection. The peer negotiates a plain
// connection, then sends the input and ends its half; the server runs its
// receive passes until the connection fails or ends (or a bounded number of
// passes has run) and must drop it with an error, never crash or assert.
// Messages the server took are released; the connection is reset on close
// so that runs leave no sockets waiting.
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transport/xcomm.h"
#include "transport/xcomm_testlib.h"

namespace {

xcomm_ctx_t g_ctx;
xcomm_endp_t g_endp;

// One select pass and everything it completed released; the pass's code.
int pass() {
    timeval tv{0, 2000};
    int rc = xcomm_select(&g_ctx, &g_endp, &tv);
    xcomm_msg_t *m = nullptr;
    while (xcomm_endp_wait(&g_ctx, &g_endp, &m, XCOMM_QUEUE_POLL, 0) == 0 && m) {
        xcomm_release_msg(m);
        m = nullptr;
    }
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static int result = [] {
        if (xcomm_ctx_init(&g_ctx) != 0) return 1;
        if (xcomm_endp_init(&g_ctx, &g_endp, "127.0.0.1", 2, 8, 0, 0) != 0) return 1;
        g_endp.max_data_len = 4096;
        if (xcomm_endp_listen(&g_ctx, &g_endp) != 0) return 1;
        atexit([] {
            xtest::drain(&g_ctx, &g_endp);
            xcomm_ctx_shutdown(&g_ctx);
        });
        return 0;
    }();
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (LLVMFuzzerInitialize(nullptr, nullptr) != 0) abort();
    int s = xtest::dial("127.0.0.1", xcomm_endp_local_port(&g_endp));
    if (s < 0) return 0;
    linger off{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    xtest::send_all(s, xtest::wire(xtest::negotiate(XCOMM_NEG_PLAIN)));
    xtest::send_all(s, std::string(reinterpret_cast<const char *>(data), size));
    shutdown(s, SHUT_WR);
    // Until the connection is gone: only the listening descriptor is left.
    for (int i = 0; i < 200 && (pass(), g_endp.active_fds > 1); i++) {
    }
    close(s);
    for (int i = 0; i < 50 && g_endp.active_fds > 1; i++) pass();
    if (g_endp.active_fds > 1) abort();  // a peer that closed keeps its connection
    return 0;
}
