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
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/ml_error_stack.h"

namespace bench {

// Whether the fio tool is installed (the disk benchmarks' baseline).
inline bool have_fio() { return system("fio --version >/dev/null 2>&1") == 0; }

// Runs an fio command (without its output options) after a sync and gives
// one number of its JSON report from the job section `mode` ("read" or
// "write"), such as "bw_bytes" or "iops"; 0 when fio fails. The report goes
// to `out`, removed afterwards.
inline double fio_value(const std::string &command, const std::string &out, const char *mode, const char *key) {
    sync();
    if (system((command + " --output-format=json --output=" + out + " >/dev/null 2>&1").c_str()) != 0) return 0;
    std::ifstream in(out);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(out);
    size_t section = json.find(std::string("\"") + mode + "\" : {");
    if (section == std::string::npos) return 0;
    std::string k = std::string("\"") + key + "\" : ";
    size_t at = json.find(k, section);
    return at == std::string::npos ? 0 : strtod(json.c_str() + at + k.size(), nullptr);
}

// A fixed count of a benchmark's work divided by CORVANE_BENCH_DIVISOR
// (default 1; at least 1 is left): the size knob of the benchmarks whose
// counts are not arguments, which their smoke runs set.
inline int scaled(int count) {
    const char *text = std::getenv("CORVANE_BENCH_DIVISOR");
    const long divisor = text != nullptr ? std::max(1L, std::strtol(text, nullptr, 10)) : 1;
    return int(std::max(1L, long(count) / divisor));
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ends the benchmark with the error printed when a step fails.
inline void ok(ml_error_stack *e) {
    if (e == nullptr) return;
    ml_error_stack_print(e);
    exit(1);
}

// A new directory /tmp/NAME_XXXXXX holding a self-signed certificate for
// subjectAltName `san` that serves as CA, server and client credential:
// key.pem, cert.pem and cacert.pem. Empty when it cannot be made.
inline std::string make_cert_dir(const char *name, const char *san) {
    std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return "";
    std::string cmd = "cd " + tmpl +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                      "-days 1 -subj /CN=bench -addext subjectAltName=" + san +
                      " >/dev/null 2>&1 && cp cert.pem cacert.pem";
    if (system(cmd.c_str()) != 0) return "";
    return tmpl;
}

// Sends all `n` bytes at p on socket s; false when the connection breaks.
inline bool send_all(int s, const char *p, size_t n) {
    for (size_t off = 0; off < n;) {
        ssize_t k = send(s, p + off, n - off, MSG_NOSIGNAL);
        if (k <= 0) return false;
        off += size_t(k);
    }
    return true;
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

// MB/s of `total` bytes sent in blocks of `block` bytes over a loopback TCP
// connection; 0 when the connection cannot be made or breaks.
inline double raw_tcp_mbps(size_t block, size_t total) {
    int s, r;
    if (!loopback_pair(&s, &r)) return 0;
    std::thread rx([r, block, total] {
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
    for (size_t sent = 0; ok && sent < total; sent += block) ok = send_all(s, buf.data(), block);
    shutdown(s, SHUT_WR);
    rx.join();
    double t = seconds_since(t0);
    close(s);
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

// MB/s of `total` bytes sent over loopback TCP in blocks of `block` bytes
// taken in turn from src (src_size bytes, a multiple of the block size) and
// written by the receiver into a new file in dir (written, not synced): the
// baseline of a write from the same buffer. 0 on failure.
inline double raw_tcp_into_file_mbps(const std::string &dir, const char *src, size_t src_size,
                                     size_t block, size_t total) {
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
    bool ok = true;
    for (size_t sent = 0; ok && sent < total; sent += block)
        ok = send_all(s, src + sent % src_size, block);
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
        ok = send_all(s, buf.data(), block);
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

// A mixed corpus of want bytes: files of /usr/share/doc up to half the size,
// then of /usr/lib, each behind a 512-byte header naming it
// and padded to 512 bytes, as a tar holds them.
inline std::vector<uint8_t> mixed_tar(size_t want) {
    std::vector<uint8_t> tar;
    tar.reserve(want);
    const std::pair<const char *, size_t> roots[] = {{"/usr/share/doc", want / 2},
                                                     {"/usr/lib", want}};
    for (const auto &[root, cap] : roots) {
        std::error_code ec;
        auto it = std::filesystem::recursive_directory_iterator(
            root, std::filesystem::directory_options::skip_permission_denied, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator() && tar.size() < cap;
             it.increment(ec)) {
            std::error_code ec2;
            if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
            std::ifstream f(it->path(), std::ios::binary);
            std::vector<char> content((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
            uint8_t header[512] = {};
            std::string name = it->path().string();
            memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
            snprintf(reinterpret_cast<char *>(header) + 124, 12, "%011llo",
                     static_cast<unsigned long long>(content.size()));
            tar.insert(tar.end(), header, header + 512);
            tar.insert(tar.end(), content.begin(), content.end());
            tar.resize((tar.size() + 511) / 512 * 512, 0);
        }
    }
    if (tar.size() > want) tar.resize(want);
    return tar;
}

}  // namespace bench
