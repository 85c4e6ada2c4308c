// Throughput of the framed transport over loopback: one client streams
// 256 KiB one-way messages to one server, plain and over TLS, beside a raw
// TCP socket pair moving the same bytes in the same run and `openssl speed`
// of the cipher the TLS connection negotiated. Prints MB/s of each, the
// plain ratio to raw TCP and the TLS ratio to the slower of raw TCP and the
// cipher, as table rows for bench/run.sh. Where the CPUs the process may run
// on are the limit, it also prints what they allow any TLS over loopback:
// both ends share them, so a TLS byte costs at least the CPU raw TCP spends
// on it (measured) plus one encryption and one decryption at the cipher's
// speed.
#include "bench/bench_util.h"
#include "bench/framed_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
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

// CPU seconds this process has used (all its threads).
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs f (which moves `bytes` and returns MB/s) and keeps the lowest CPU
// nanoseconds per byte seen in *ns_per_byte.
template <typename F>
double timed_cpu(size_t bytes, double *ns_per_byte, F f) {
    double c0 = cpu_seconds();
    double mbps = f();
    double ns = (cpu_seconds() - c0) * 1e9 / double(bytes);
    if (mbps > 0 && (*ns_per_byte == 0 || ns < *ns_per_byte)) *ns_per_byte = ns;
    return mbps;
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
    double raw_cpu = 0, tls_cpu = 0;  // CPU ns per byte, the lowest seen
    const size_t bytes = kMsg * kCount;
    auto raw_run = [&] { return bench::raw_tcp_mbps(kMsg, bytes); };
    auto tls_run = [&] {
        return bench::framed_mbps("127.0.0.2", dir.c_str(), kMsg, kCount, &g_cipher, &g_staged);
    };
    std::string evp;
    for (int round = 0; round < kRounds; round++) {
        raw = std::max(raw, timed_cpu(bytes, &raw_cpu, raw_run));
        plain = std::max(plain, bench::framed_mbps("127.0.0.1", nullptr, kMsg, kCount));
        tls = std::max(tls, timed_cpu(bytes, &tls_cpu, tls_run));
        raw2 = std::max(raw2, timed_cpu(bytes, &raw_cpu, raw_run));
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
    // The least CPU a TLS byte can cost here, and the throughput the CPUs
    // allow at that cost; a row of its own where that is below raw TCP.
    double floor_ns = cipher > 0 ? raw_cpu + 2 * 1e3 / cipher : 0;
    double bound = floor_ns > 0 ? cpus() * 1e3 / floor_ns : 0;
    printf("CPU per byte   raw TCP %.2f ns, framed TLS %.2f ns, least for TLS %.2f ns\n", raw_cpu,
           tls_cpu, floor_ns);
    if (bound > 0 && bound < base)
        printf("CPU bound      %9.1f MB/s  on %d CPUs (%.2f of raw TCP): framed TLS reaches %.2f\n",
               bound, cpus(), bound / tls_base, tls / bound);
    bench::row("transport", "raw TCP, 256 KiB sends", base, "MB/s");
    bench::row("transport", "framed plain, 256 KiB messages", plain, "MB/s", plain / base,
               "raw TCP");
    bench::row("transport", "openssl speed -evp " + evp, cipher, "MB/s");
    bench::row("transport", "framed TLS (" + g_cipher + ")", tls, "MB/s", tls / tls_base,
               cipher > 0 && cipher < base ? "openssl speed" : "raw TCP");
    if (bound > 0 && bound < base) {
        char what[96];
        snprintf(what, sizeof what, "framed TLS against the CPU bound of %d CPUs (%.2f of raw TCP)",
                 cpus(), bound / tls_base);
        bench::row("transport", what, tls, "MB/s", tls / bound, "CPU bound");
    }
    system(("rm -rf " + dir).c_str());
    return plain > 0 && tls > 0 ? 0 : 1;
}
