// Shared pieces of the throughput benchmarks: a wall-clock helper, the raw
// TCP baselines (one socket pair on loopback moving the same bytes in blocks
// of the same size; from memory to memory, into a file and out of a file in
// a given directory), so every benchmark compares against the same figures,
// and the table rows that bench/run.sh collects.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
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

// One row of the table that bench/run.sh prints: a tab-separated line
// "ROW, benchmark, measure, value, unit, ratio, what the ratio is against"
// (ratio < 0: none).
inline void row(const char *bench, const std::string &measure, double value, const char *unit,
                double ratio = -1, const std::string &against = "") {
    printf("ROW\t%s\t%s\t%.1f\t%s\t", bench, measure.c_str(), value, unit);
    if (ratio >= 0)
        printf("%.2f\t%s\n", ratio, against.c_str());
    else
        printf("-\t\n");
    fflush(stdout);
}

// A connected loopback pair: *client dialled, *server accepted. False when
// the sockets cannot be made.
inline bool loopback_pair(int *client, int *server) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(ls);
        return false;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (s >= 0) close(s);
        close(ls);
        return false;
    }
    int r = accept(ls, nullptr, nullptr);
    close(ls);
    if (r < 0) {
        close(s);
        return false;
    }
    *client = s;
    *server = r;
    return true;
}

// MB/s of `total` bytes sent over loopback TCP in blocks of `block` bytes
// and written by the receiver into a new file in dir (written, not synced).
// 0 on failure.
inline double raw_tcp_into_file_mbps(const std::string &dir, size_t block, size_t total) {
    int s, r;
    if (!loopback_pair(&s, &r)) return 0;
    std::string path = dir + "/raw_tcp_into_file";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        close(s);
        close(r);
        return 0;
    }
    bool rx_ok = true;
    auto t0 = std::chrono::steady_clock::now();
    std::thread rx([r, fd, block, total, &rx_ok] {
        std::vector<char> buf(block);
        size_t got = 0;
        while (got < total) {
            ssize_t n = recv(r, buf.data(), buf.size(), MSG_WAITALL);
            if (n <= 0) break;
            for (ssize_t w = 0; w < n;) {
                ssize_t k = write(fd, buf.data() + w, size_t(n - w));
                if (k <= 0) {
                    rx_ok = false;
                    return;
                }
                w += k;
            }
            got += size_t(n);
        }
        rx_ok = rx_ok && got == total;
    });
    std::vector<char> buf(block, 'f');
    bool ok = true;
    for (size_t sent = 0; ok && sent < total; sent += block) {
        for (size_t off = 0; off < block;) {
            ssize_t n = send(s, buf.data() + off, block - off, MSG_NOSIGNAL);
            if (n <= 0) {
                ok = false;
                break;
            }
            off += size_t(n);
        }
    }
    rx.join();
    close(fd);
    double t = seconds_since(t0);
    close(s);
    close(r);
    unlink(path.c_str());
    return ok && rx_ok && t > 0 ? double(total) / t / 1e6 : 0;
}

// MB/s of `total` bytes read from a file in dir (written first, so that it
// is in the page cache as a just-written piece is) and sent over loopback
// TCP in blocks of `block` bytes to a receiver that keeps them in memory.
inline double raw_tcp_out_of_file_mbps(const std::string &dir, size_t block, size_t total) {
    std::string path = dir + "/raw_tcp_out_of_file";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    {
        std::vector<char> buf(block, 'o');
        for (size_t at = 0; at < total; at += block)
            if (pwrite(fd, buf.data(), block, off_t(at)) != ssize_t(block)) {
                close(fd);
                unlink(path.c_str());
                return 0;
            }
    }
    int s, r;
    if (!loopback_pair(&s, &r)) {
        close(fd);
        unlink(path.c_str());
        return 0;
    }
    size_t got = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread rx([r, block, total, &got] {
        std::vector<char> buf(block);
        while (got < total) {
            ssize_t n = recv(r, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += size_t(n);
        }
    });
    std::vector<char> buf(block);
    bool ok = true;
    for (size_t at = 0; ok && at < total; at += block) {
        if (pread(fd, buf.data(), block, off_t(at)) != ssize_t(block)) {
            ok = false;
            break;
        }
        for (size_t off = 0; off < block;) {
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
    close(r);
    close(fd);
    unlink(path.c_str());
    return ok && got == total && t > 0 ? double(total) / t / 1e6 : 0;
}

}  // namespace bench
