// Throughput of the framed transport over loopback: one client streams
// 256 KiB one-way messages to one server, plain and over TLS, beside a raw
// TCP socket pair moving the same bytes in the same run and `openssl speed`
// of the cipher the TLS connection negotiated. Prints MB/s of each, the
// plain ratio to raw TCP and the TLS ratio to the slower of raw TCP and the
// cipher, as table rows for bench/run.sh.
#include "bench/bench_util.h"
#include "bench/framed_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

namespace {

constexpr size_t kMsg = 256 * 1024;
constexpr int kCount = 2000;  // 512 MiB per run
constexpr int kRounds = 3;

// The EVP name of a negotiated TLS cipher, for `openssl speed -evp`.
std::string evp_name(const std::string &cipher) {
    if (cipher == "TLS_AES_256_GCM_SHA384") return "aes-256-gcm";
    if (cipher == "TLS_AES_128_GCM_SHA256") return "aes-128-gcm";
    if (cipher == "TLS_CHACHA20_POLY1305_SHA256") return "chacha20-poly1305";
    if (cipher == "AES256-SHA256") return "aes-256-cbc";
    return "";
}

// MB/s of `openssl speed -evp name` on 16 KiB blocks (a full TLS record); 0
// when it cannot be run.
double openssl_speed(const std::string &name) {
    std::string cmd = "openssl speed -mr -seconds 1 -bytes 16384 -evp " + name + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[512];
    double bps = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        // "+F:<n>:<NAME>:<bytes per second>"
        if (strncmp(line, "+F:", 3) != 0) continue;
        const char *last = strrchr(line, ':');
        if (last != nullptr) bps = strtod(last + 1, nullptr);
    }
    pclose(p);
    return bps / 1e6;
}

// CPUs this process may run on.
int cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string g_cipher;
bool g_staged = false;

}  // namespace

int main() {
    std::string dir = bench::make_cert_dir("xcomm_bench", "IP:127.0.0.2");
    if (dir.empty()) return 1;
    // Rounds of every figure, interleaved; the best of each counts (the
    // machine may be shared, and the ratio never gains from a bad baseline).
    double raw = 0, raw2 = 0, plain = 0, tls = 0, cipher = 0;
    std::string evp;
    for (int round = 0; round < kRounds; round++) {
        raw = std::max(raw, bench::raw_tcp_mbps(kMsg, kMsg * kCount));
        plain = std::max(plain, bench::framed_mbps("127.0.0.1", nullptr, kMsg, kCount));
        tls = std::max(tls, bench::framed_mbps("127.0.0.2", dir.c_str(), kMsg, kCount, &g_cipher,
                                               &g_staged));
        raw2 = std::max(raw2, bench::raw_tcp_mbps(kMsg, kMsg * kCount));
        evp = evp_name(g_cipher);
        if (!evp.empty()) cipher = std::max(cipher, openssl_speed(evp));
    }
    double base = raw > raw2 ? raw : raw2;
    double tls_base = cipher > 0 && cipher < base ? cipher : base;
    printf("message size %zu bytes, %d messages per run\n", kMsg, kCount);
    printf("raw TCP        %9.1f MB/s (second run %.1f)\n", raw, raw2);
    printf("framed plain   %9.1f MB/s  ratio to raw TCP %.2f\n", plain, plain / base);
    printf("openssl speed  %9.1f MB/s  (%s, negotiated %s)\n", cipher, evp.c_str(),
           g_cipher.c_str());
    printf("framed TLS     %9.1f MB/s  ratio to the slower of raw TCP and the cipher %.2f\n", tls,
           tls / tls_base);
    printf("               (connections %s an I/O stage: %d CPUs to run on)\n",
           g_staged ? "with" : "without", cpus());
    bench::row("transport", "raw TCP, 256 KiB sends", base, "MB/s");
    bench::row("transport", "framed plain, 256 KiB messages", plain, "MB/s", plain / base,
               "raw TCP");
    bench::row("transport", "openssl speed -evp " + evp, cipher, "MB/s");
    bench::row("transport", "framed TLS (" + g_cipher + ")", tls, "MB/s", tls / tls_base,
               cipher > 0 && cipher < base ? "openssl speed" : "raw TCP");
    system(("rm -rf " + dir).c_str());
    return plain > 0 && tls > 0 ? 0 : 1;
}
