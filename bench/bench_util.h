// Shared pieces of the throughput benchmarks: a wall-clock helper and the
// raw TCP baseline (one socket pair on loopback moving the same bytes in
// blocks of the same size), so every benchmark compares against the same
// figure.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// MB/s of `total` bytes sent in blocks of `block` bytes over a loopback TCP
// connection; 0 when the connection cannot be made or breaks.
inline double raw_tcp_mbps(size_t block, size_t total) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(ls);
        return 0;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (s >= 0) close(s);
        close(ls);
        return 0;
    }
    std::thread rx([ls, block, total] {
        int r = accept(ls, nullptr, nullptr);
        if (r < 0) return;
        std::vector<char> buf(block);
        size_t got = 0;
        while (got < total) {
            ssize_t n = recv(r, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        close(r);
    });
    std::vector<char> buf(block, 'r');
    bool ok = true;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t sent = 0; ok && sent < total; sent += block) {
        size_t off = 0;
        while (off < block) {
            ssize_t n = send(s, buf.data() + off, block - off, MSG_NOSIGNAL);
            if (n <= 0) {
                ok = false;
                break;
            }
            off += size_t(n);
        }
    }
    shutdown(s, SHUT_WR);
    rx.join();
    double t = seconds_since(t0);
    close(s);
    close(ls);
    return ok && t > 0 ? double(total) / t / 1e6 : 0;
}

}  // namespace bench
