// The framed transport's throughput over loopback, shared by the benchmarks
// that compare against it: one client streams `count` one-way messages of
// `msg` bytes to one server, plain (tls_dir NULL) or over TLS with the
// credentials of tls_dir. Returns MB/s, 0 when the run fails; *cipher (when
// given) receives the negotiated TLS cipher's name, *staged (when given)
// whether the client's connection ran through an I/O stage.
#pragma once

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

#include <openssl/ssl.h>

namespace bench {

inline double framed_mbps(const char *ip, const char *tls_dir, size_t kMsg, int kCount,
                          std::string *cipher = nullptr, bool *staged = nullptr) {
    xcomm_ctx_t sctx, cctx;
    xcomm_endp_t sendp, cendp;
    xcomm_ctx_init(&sctx);
    if (xcomm_endp_init(&sctx, &sendp, ip, 2, 16, 0, 0) != 0) return 0;
    if (tls_dir) xcomm_ssl_initialize_config(tls_dir, &sendp);
    if (xcomm_endp_listen(&sctx, &sendp) != 0) return 0;
    uint32_t port = xcomm_endp_local_port(&sendp);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    std::thread rx([&] {
        while (!stop && got < uint64_t(kMsg) * kCount) {
            xcomm_msg_t *m = nullptr;
            timeval tv{0, 100000};
            if (xcomm_endp_wait(&sctx, &sendp, &m, &tv, 0) == 0 && m) {
                if (m->hdr.type == XCOMM_MSG_NOACK) got += xcomm_hdr_data_len(&m->hdr);
                xcomm_release_msg(m);
            }
        }
    });
    xcomm_ctx_init(&cctx);
    xcomm_endp_init(&cctx, &cendp, nullptr, 1, 16, 0, 0);
    if (tls_dir) {
        xcomm_ssl_initialize_config(tls_dir, &cendp);
        cendp.tls_flags |= XCOMM_TLS_REQUIRED;
    }
    std::string remote = std::to_string(port) + "@" + ip;
    double mbs = 0;
    if (xcomm_endp_open(&cctx, &cendp, remote.c_str()) == 0) {
        if (tls_dir && cipher && cendp.fds[0].ssl) *cipher = SSL_get_cipher_name(cendp.fds[0].ssl);
        if (staged) *staged = tls_dir && cendp.fds[0].ssl && xcomm_ssl_staged(&cendp.fds[0]);
        xcomm_msg_t *m = xcomm_new_msg(kMsg);
        memset(xcomm_msg_data(m), 'f', kMsg);
        m->hdr.type = XCOMM_MSG_NOACK;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCount; i++) {
            // The client writes blocking: the message is free again on return.
            while (m->status == XCOMM_STS_PENDING) xcomm_select(&cctx, &cendp, nullptr);
            m->pmsg = nullptr;
            if (xcomm_send_msg(&cctx, &cendp, m, 0) != 0) break;
        }
        // The client's loop keeps running: what is still queued goes out.
        while (got < uint64_t(kMsg) * kCount && seconds_since(t0) < 60) {
            timeval tv{0, 1000};
            xcomm_select(&cctx, &cendp, &tv);
        }
        mbs = double(got.load()) / seconds_since(t0) / 1e6;
        xcomm_release_msg(m);
    }
    stop = true;
    rx.join();
    xcomm_ctx_shutdown(&cctx);
    xcomm_ctx_shutdown(&sctx);
    return mbs;
}

}  // namespace bench
