// Throughput of the network library's sockets over loopback: 1 GiB in
// 256 KiB writes through a plain and a TLS ml_socket pair (one thread each
// side), beside the raw TCP baseline and the framed transport's TLS figure
// measured in the same run. Prints MB/s, the ratios the library aims at
// (plain at least 0.95 of raw TCP, TLS at least 0.90 of the framed
// transport's TLS) and the TLS protocol and suite of both.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/framed_transport.h"
#include "common/network/ml_secure_socket.h"
#include "common/network/ml_socket.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr int kCount = 4096;  // 1 GiB
constexpr uint64_t kTimeoutUs = 10000000;

bool failed(ml_error_stack *e, const char *what) {
    if (e == nullptr) return false;
    fprintf(stderr, "%s: %s\n", what, ml_error_stack_text(e, 3));
    ml_error_stack_destroy(e);
    return true;
}

struct Result {
    double mbps = 0;
    std::string protocol, suite;
};

// MB/s of kCount blocks from one ml_socket to another with the given fixed
// flags, TLS when ctx is set (the TLS shutdown at the end is not timed).
Result ml_socket_pair(ml_secure_socket_ctx_t *ctx, uint32_t flags) {
    Result result;
    ml_socket_t *listener = nullptr;
    if (failed(ml_socket_listen("127.0.0.1", 0, 1, ML_SOCKET_REUSEADDR, &listener), "listen"))
        return result;
    uint16_t port = 0;
    if (failed(ml_socket_addr_port(ml_socket_get_local_addr(listener), &port), "port")) return result;
    const uint64_t total = uint64_t(kBlock) * kCount;
    uint64_t received = 0;
    std::chrono::steady_clock::time_point done;
    std::thread rx([&] {
        ml_socket_t *s = nullptr;
        if (failed(ml_socket_accept(listener, flags, &s), "accept")) return;
        if (ctx == nullptr || !failed(ml_socket_secure_accept(s, ctx, kTimeoutUs), "TLS accept")) {
            std::vector<char> buf(kBlock);
            while (received < total) {
                ssize_t n = ml_socket_read(s, buf.data(), ssize_t(buf.size()));
                if (n == -2) continue;
                if (n <= 0) break;
                received += uint64_t(n);
            }
        }
        // The clock stops at the last byte, before the TLS shutdown.
        done = std::chrono::steady_clock::now();
        ml_socket_close(s);
    });
    ml_socket_t *c = nullptr;
    bool ok = !failed(ml_socket_connect("127.0.0.1", port, flags, nullptr, kTimeoutUs, &c), "connect");
    if (ok && ctx != nullptr) {
        ok = !failed(ml_socket_secure_connect(c, ctx, "127.0.0.1", kTimeoutUs), "TLS connect");
        if (ok) {
            result.protocol = ml_secure_socket_protocol(c->secure);
            result.suite = ml_secure_socket_cipher(c->secure);
        }
    }
    std::vector<char> block(kBlock, 'n');
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < kCount; ++i) {
        size_t off = 0;
        while (ok && off < kBlock) {
            ssize_t n = ml_socket_write(c, block.data() + off, ssize_t(kBlock - off));
            if (n == -2) continue;
            if (n <= 0) ok = false;
            else off += size_t(n);
        }
    }
    if (c != nullptr) ml_socket_close(c);
    rx.join();
    double t = std::chrono::duration<double>(done - t0).count();
    ml_socket_close(listener);
    if (ok && received == total && t > 0) result.mbps = double(total) / t / 1e6;
    return result;
}

}  // namespace

int main() {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    char tmpl[] = "/tmp/net_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    // One self-signed certificate serves as CA, server and client
    // credential of both the library and the transport.
    std::string cmd = "cd " + dir +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                      "-days 1 -subj /CN=bench -addext subjectAltName=IP:127.0.0.1,IP:127.0.0.2 "
                      ">/dev/null 2>&1 && cp cert.pem cacert.pem";
    if (system(cmd.c_str()) != 0) return 1;
    ml_secure_socket_ctx_t *ctx = nullptr;
    std::string ca = dir + "/cacert.pem", cert = dir + "/cert.pem", key = dir + "/key.pem";
    if (failed(ml_secure_socket_context_create(ca.c_str(), cert.c_str(), key.c_str(), nullptr, &ctx),
               "TLS context"))
        return 1;

    const size_t total = kBlock * kCount;
    double raw = bench::raw_tcp_mbps(kBlock, total);
    Result plain = ml_socket_pair(nullptr, 0);
    Result secure = ml_socket_pair(ctx, 0);
    double framed_tls = bench::framed_mbps("127.0.0.2", dir.c_str(), kBlock, kCount);
    double raw2 = bench::raw_tcp_mbps(kBlock, total);

    printf("%zu blocks of %zu bytes per run\n", size_t(kCount), kBlock);
    printf("raw TCP             %9.1f MB/s (second run %.1f)\n", raw, raw2);
    printf("ml_socket plain     %9.1f MB/s  ratio to raw TCP %.3f (target >= 0.95)\n", plain.mbps,
           raw > 0 ? plain.mbps / raw : 0);
    printf("framed TLS          %9.1f MB/s  (transport)\n", framed_tls);
    printf("ml_socket TLS       %9.1f MB/s  ratio to framed TLS %.3f (target >= 0.90)\n",
           secure.mbps, framed_tls > 0 ? secure.mbps / framed_tls : 0);
    printf("ml_socket TLS protocol %s, suite %s\n", secure.protocol.c_str(), secure.suite.c_str());

    ml_secure_socket_context_destroy(ctx);
    if (system(("rm -rf " + dir).c_str()) != 0) return 1;
    usebanks_finalise();
    return plain.mbps > 0 && secure.mbps > 0 && framed_tls > 0 ? 0 : 1;
}
