// Transactions on loopback against their baselines of the same run: one
// channel carrying TOTAL bytes (default 1 GiB) in 256 KiB writes without
// data CRC, with CRC, under AES-256-CBC and over TLS, and one line with
// 20 KiB buffering and 8 KiB writes; beside raw TCP in 256 KiB blocks,
// `openssl speed -evp aes-256-cbc` (its 16384-byte figure) and the framed
// transport's TLS.
//   transact_bench [MiB]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/framed_transport.h"
#include "common/network/clientsv.h"
#include "common/network/ml_secure_socket.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/encrypt.h"

namespace {

enum Mode { kNoCrc, kCrc, kAes, kTls, kBuffered };

void check(ml_error_stack *e, const char *what) {
    if (e == nullptr) return;
    fprintf(stderr, "%s: %s\n", what, ml_error_stack_text(e, 3));
    ml_error_stack_destroy(e);
    exit(1);
}

std::string g_dir;

ml_secure_socket_ctx_t *tls_context() {
    ml_secure_socket_ctx_t *ctx = nullptr;
    check(ml_secure_socket_context_create((g_dir + "/cacert.pem").c_str(), (g_dir + "/cert.pem").c_str(),
                                          (g_dir + "/key.pem").c_str(), nullptr, &ctx),
          "TLS context");
    return ctx;
}

// MB/s of one transaction of total bytes from client to server.
double run(Mode mode, uint64_t total) {
    ml_socket_t *l = nullptr;
    check(ml_socket_listen("127.0.0.1", 0, 4, ML_SOCKET_REUSEADDR, &l), "listen");
    uint16_t port = 0;
    check(ml_socket_addr_port(ml_socket_get_local_addr(l), &port), "port");
    cs_t *c = nullptr, *s = nullptr;
    check(cs_connect("127.0.0.1", port, 60000, nullptr, nullptr, &c), "connect");
    check(cs_accept(l, 60000, nullptr, &s), "accept");
    ml_socket_close(l);
    transact_t *ct = tr_create(c), *st = tr_create(s);
    // A first empty exchange, then the switch (encryption or TLS).
    check(tr_send_eot(ct), "eot");
    check(tr_send_eot(st), "eot");
    check(tr_wait_eot(ct), "wait");
    check(tr_wait_eot(st), "wait");
    uint8_t key[32] = {9, 8, 7};
    ml_secure_socket_ctx_t *sctx = nullptr, *cctx = nullptr;
    if (mode == kAes) {
        tr_enable_encryption(ct, ENCRYPTION_AES256_CBC, key, 32);
        tr_enable_encryption(st, ENCRYPTION_AES256_CBC, key, 32);
    }
    if (mode == kTls) {
        sctx = tls_context();
        cctx = tls_context();
        std::thread accept([&] { check(tr_secure_accept(st, sctx), "TLS accept"); });
        check(tr_secure_connect(ct, cctx, nullptr), "TLS connect");
        accept.join();
    }
    check(tr_next(ct), "next");
    check(tr_next(st), "next");

    uint64_t received = 0;
    std::thread server([&] {
        std::vector<char> buffer(1 << 20);
        while (!tr_eot_received(st)) {
            check(tr_receive(st), "receive");
            while (uint64_t n = tr_read(st, 1, buffer.data(), buffer.size())) received += n;
        }
    });
    const uint64_t block = mode == kBuffered ? 8192 : 262144;
    std::vector<char> data(block, 'd');
    if (mode == kNoCrc) check(tr_disable_data_crc(ct, 1), "no CRC");
    if (mode != kBuffered) tr_set_buffering(ct, 1, TR_BUFFERING_NONE, 0);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < total; sent += block) check(tr_write(ct, 1, data.data(), block), "write");
    check(tr_send_eot(ct), "eot");
    server.join();
    double secs = bench::seconds_since(t0);
    if (received != total) {
        fprintf(stderr, "received %lu of %lu\n", (unsigned long)received, (unsigned long)total);
        exit(1);
    }
    tr_destroy(ct);
    tr_destroy(st);
    cs_destroy(c);
    cs_destroy(s);
    if (sctx != nullptr) ml_secure_socket_context_destroy(sctx);
    if (cctx != nullptr) ml_secure_socket_context_destroy(cctx);
    return double(total) / secs / 1e6;
}

// openssl speed's aes-256-cbc figure for 16384-byte blocks, MB/s.
double openssl_speed() {
    FILE *p = popen("openssl speed -elapsed -seconds 2 -bytes 16384 -evp aes-256-cbc 2>/dev/null", "r");
    if (p == nullptr) return 0;
    char line[512];
    double kbps = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        if (strncmp(line, "AES-256-CBC", 11) == 0 || strncmp(line, "aes-256-cbc", 11) == 0) {
            const char *last = strrchr(line, ' ');
            if (last != nullptr) kbps = atof(last + 1);
        }
    }
    pclose(p);
    return kbps * 1000 / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    uint64_t total = mib << 20;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_secure_socket_initialise();
    // One self-signed certificate serves as CA, server and client
    // credential of both the library and the transport.
    g_dir = bench::make_cert_dir("transact_bench", "IP:127.0.0.1,IP:127.0.0.2");
    if (g_dir.empty()) return 1;

    // Best of two raw runs, one before and one after the others.
    double raw = bench::raw_tcp_mbps(262144, total);
    double ssl = openssl_speed();
    double nocrc = run(kNoCrc, total), crc = run(kCrc, total), aes = run(kAes, total);
    double tls = run(kTls, total), buffered = run(kBuffered, total);
    double framed = bench::framed_mbps("127.0.0.2", g_dir.c_str(), 262144, int(total / 262144));
    double raw2 = bench::raw_tcp_mbps(262144, total);
    if (raw2 > raw) raw = raw2;
    printf("transactions, one channel, %lu MiB\n", (unsigned long)mib);
    printf("%-44s %10s %8s\n", "case", "MB/s", "ratio");
    printf("%-44s %10.0f %8s\n", "raw TCP, 256 KiB blocks (baseline)", raw, "1.00");
    printf("%-44s %10.0f %8.2f\n", "no data CRC, 256 KiB writes / raw TCP", nocrc, nocrc / raw);
    printf("%-44s %10.0f %8.2f\n", "data CRC, 256 KiB writes / raw TCP", crc, crc / raw);
    printf("%-44s %10.0f %8.2f\n", "20 KiB buffering, 8 KiB writes / raw TCP", buffered, buffered / raw);
    printf("%-44s %10.0f %8s\n", "openssl speed aes-256-cbc 16384 (baseline)", ssl, "1.00");
    printf("%-44s %10.0f %8.2f\n", "AES-256-CBC / openssl speed", aes, ssl > 0 ? aes / ssl : 0);
    printf("%-44s %10.0f %8s\n", "transport framed TLS (baseline)", framed, "1.00");
    printf("%-44s %10.0f %8.2f\n", "TLS / framed TLS", tls, framed > 0 ? tls / framed : 0);
    ml_secure_socket_finalise();
    if (system(("rm -rf " + g_dir).c_str()) != 0) return 1;
    usebanks_finalise();
    return 0;
}
