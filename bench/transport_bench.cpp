// Throughput of the framed transport over loopback: one client streams
// 256 KiB one-way messages to one server, plain and over TLS, beside a raw
// TCP socket pair moving the same bytes in the same run. Prints MB/s of each
// and the ratio to raw TCP.
#include "bench/bench_util.h"
#include "bench/framed_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

namespace {

constexpr size_t kMsg = 256 * 1024;
constexpr int kCount = 4000;  // 1 GiB per run

}  // namespace

int main() {
    char tmpl[] = "/tmp/xcomm_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    std::string cmd = "cd " + dir +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                      "-days 1 -subj /CN=bench -addext subjectAltName=IP:127.0.0.2 >/dev/null 2>&1"
                      " && cp cert.pem cacert.pem";
    if (system(cmd.c_str()) != 0) return 1;
    double raw = bench::raw_tcp_mbps(kMsg, kMsg * kCount);
    double plain = bench::framed_mbps("127.0.0.1", nullptr, kMsg, kCount);
    double tls = bench::framed_mbps("127.0.0.2", dir.c_str(), kMsg, kCount);
    double raw2 = bench::raw_tcp_mbps(kMsg, kMsg * kCount);
    printf("message size %zu bytes, %d messages per run\n", kMsg, kCount);
    printf("raw TCP        %9.1f MB/s (second run %.1f)\n", raw, raw2);
    printf("framed plain   %9.1f MB/s  ratio to raw TCP %.2f\n", plain, plain / raw);
    printf("framed TLS     %9.1f MB/s  ratio to raw TCP %.2f\n", tls, tls / raw);
    system(("rm -rf " + dir).c_str());
    return plain > 0 && tls > 0 ? 0 : 1;
}
