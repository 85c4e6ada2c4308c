// Many store sessions at once against the appliance (its Blockpool service on
// disk, started as a process for each row), each session a client of its own
// over loopback storing new data through the client API in 64 KiB pieces
// with BNP4 (the client cuts and hashes, sends menus of hashes and the
// blocklets the server asks for).
// Rows for 1, 4, 16 and 64 sessions:
// - the aggregate MB/s of all sessions (first piece to the last tag);
// - the longest single store call of any session: a call returns once the
//   client's buffer has room, so it waits for at most the oldest menu's
//   reply (the finishing call for the last ones);
// - beside them, a small client storing 64 KiB of new data and reading it
//   back (compared byte for byte) every 2 s: median and worst latency;
// - the appliance's CPU seconds per GiB stored, and its peak threads and
//   resident memory (sampled every 100 ms from /proc).
// The aggregate of 16 and 64 sessions is also given as a ratio against 4.
//
//   concurrent_store_bench APPLIANCE [MiB per row, default 1024] [DIRECTORY, default /var/tmp]
//   (CONCURRENT_STORE_BENCH_SESSIONS: the session counts, e.g. "1,4";
//   CONCURRENT_STORE_BENCH_BODY_CACHE_MIB: the Blockpool's ClusterBodyCacheSize
//   in MiB instead of its default, named in the rows)
#define BFST2_INTERNAL 1
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_remote_util.h"
#include "bench/bench_util.h"
#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"

namespace {

constexpr size_t kPiece = 65536;
constexpr size_t kSmall = 65536;

struct Client : bench::RemoteClient {
    // Stores size bytes of seed's stream; the longest single call (store or
    // finish) in *longest; the tag in *tag. False on failure.
    bool store(size_t size, uint64_t seed, double *longest, std::vector<uint8_t> *tag_out) {
        std::vector<uint8_t> piece(kPiece);
        _bfst2_store_t *s = nullptr;
        char *e = nullptr;
        *longest = 0;
        if (bfst2_store_create(session, 0, &s, &e) || bfst2_store_start(s, BFST2_FLAG_BNP, &e)) {
            fprintf(stderr, "concurrent_store_bench: %s\n", e ? e : "failed");
            return false;
        }
        for (size_t at = 0; at < size; at += kPiece) {
            const size_t n = std::min(kPiece, size - at);
            bench::fill(piece.data(), n, seed * 1000003 + at / kPiece);
            bfst2_buffer_attach_memory(buffer, piece.data(), n, 0, nullptr);
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = bfst2_store_buffer(s, buffer, 0, 0, &e) == BFST2_SUCCESS;
            *longest = std::max(*longest, bench::seconds_since(t0));
            bfst2_buffer_detach(buffer, 0, nullptr);
            if (!ok) {
                fprintf(stderr, "concurrent_store_bench: %s\n", e ? e : "failed");
                return false;
            }
        }
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, static_cast<uint32_t>(width), nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = bfst2_store_finish(s, 0, &e) == BFST2_SUCCESS && bfst2_store_tag(s, 0, tag, &e) == BFST2_SUCCESS;
        *longest = std::max(*longest, bench::seconds_since(t0));
        if (!ok) fprintf(stderr, "concurrent_store_bench: %s\n", e ? e : "failed");
        if (tag_out != nullptr) tag_out->assign(tag->bytes, tag->bytes + tag->length);
        bfst2_tag_destroy(tag, nullptr);
        bfst2_store_destroy(s, 0, nullptr);
        return ok;
    }
    // Reads the BLOB of tag back into out; false on failure.
    bool retrieve(const std::vector<uint8_t> &tag_bytes, std::vector<uint8_t> *out) {
        out->clear();
        std::vector<uint8_t> piece(kPiece);
        _bfst2_retrieve_t *r = nullptr;
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, static_cast<uint32_t>(width), nullptr);
        memcpy(tag->bytes, tag_bytes.data(), size_t(width));
        bool ok = bfst2_retrieve_create(session, 0, &r, nullptr) == BFST2_SUCCESS &&
                  bfst2_retrieve_start(r, tag, 0, nullptr) == BFST2_SUCCESS;
        uint64_t got = 0, remaining = 1;
        while (ok && remaining > 0) {
            bfst2_buffer_attach_memory(buffer, piece.data(), piece.size(), 0, nullptr);
            ok = bfst2_retrieve_buffer(r, buffer, 0, 0, &got, &remaining, nullptr) == BFST2_SUCCESS;
            bfst2_buffer_detach(buffer, 0, nullptr);
            if (!ok || got == 0) break;
            out->insert(out->end(), piece.begin(), piece.begin() + int64_t(got));
        }
        if (r != nullptr) {
            bfst2_retrieve_finish(r, 0, nullptr);
            bfst2_retrieve_destroy(r, 0, nullptr);
        }
        bfst2_tag_destroy(tag, nullptr);
        return ok;
    }
};

// Starts the appliance (its Blockpool service on disk under dir) and gives
// its Blockpool port; 0 on failure. Its MI port is the system's choice too,
// so that it runs beside other appliances.
int start_appliance(const std::string &program, const std::string &dir, pid_t *pid) {
    std::vector<std::string> args = {"--store", dir + "/store", "--bp-port", "0", "--mi-port", "0",
                                     "--bp-root", dir + "/bproot", "--bp-max-clients", "100",
                                     "--dm-max-sessions", "100"};
    if (const char *mib = getenv("CONCURRENT_STORE_BENCH_BODY_CACHE_MIB")) {
        args.push_back("--bp-setting");
        args.push_back("ClusterBodyCacheSize=" + std::to_string(strtoull(mib, nullptr, 10) << 20));
    }
    return bench::start_appliance(program, args, pid);
}

// CPU seconds (user + system) of a process.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = strtoull(f.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Threads and resident KiB of a process.
void threads_and_rss(pid_t pid, uint64_t *threads, uint64_t *rss_kib) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) *threads = strtoull(line.c_str() + 8, nullptr, 10);
        if (line.rfind("VmRSS:", 0) == 0) *rss_kib = strtoull(line.c_str() + 6, nullptr, 10);
    }
}

struct Figures {
    double mbps = 0;
    double longest_call = 0;
    double small_median = 0, small_worst = 0;
    size_t small_count = 0;
    double cpu_per_gib = 0;
    uint64_t peak_threads = 0, peak_rss_mib = 0;
};

bool run_row(const std::string &appliance, const std::string &parent, uint32_t sessions, size_t row_bytes,
             uint64_t seed_base, Figures *fig) {
    std::string dir = parent + "/concurrent_store_bench_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return false;
    if (system(("mkdir -p " + dir + "/store").c_str()) != 0) return false;
    pid_t pid = 0;
    const int port = start_appliance(appliance, dir, &pid);
    bool ok = port != 0;
    const size_t each = std::max<size_t>(kPiece, (row_bytes / sessions) / kPiece * kPiece);

    std::vector<Client> clients(sessions);
    for (uint32_t i = 0; ok && i < sessions; ++i) ok = clients[i].open(uint16_t(port), "concurrent_store_bench");
    Client small;
    ok = ok && small.open(uint16_t(port), "concurrent_store_bench");

    std::atomic<bool> running{ok};
    std::atomic<bool> failed{false};
    // The appliance's peaks, sampled while the row runs.
    std::atomic<uint64_t> peak_threads{0}, peak_rss{0};
    std::thread sampler([&] {
        while (running.load()) {
            uint64_t t = 0, r = 0;
            threads_and_rss(pid, &t, &r);
            peak_threads = std::max(peak_threads.load(), t);
            peak_rss = std::max(peak_rss.load(), r);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The small client: a store and read-back of 64 KiB every 2 s while the
    // sessions run (the first at once).
    std::vector<double> latencies;
    std::thread small_thread([&] {
        uint64_t n = 0;
        while (running.load()) {
            const uint64_t seed = seed_base * 7919 + 500000 + n++;
            std::vector<uint8_t> data(kSmall);
            bench::fill(data.data(), data.size(), seed * 1000003);
            const auto t0 = std::chrono::steady_clock::now();
            double unused = 0;
            std::vector<uint8_t> tag, back;
            if (!small.store(kSmall, seed, &unused, &tag) || !small.retrieve(tag, &back) || back != data) {
                fprintf(stderr, "concurrent_store_bench: the small client's 64 KiB did not read back\n");
                failed = true;
                return;
            }
            latencies.push_back(bench::seconds_since(t0));
            for (int i = 0; i < 20 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const double cpu0 = ok ? cpu_seconds(pid) : 0;
    std::vector<double> longest(sessions, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (uint32_t i = 0; ok && i < sessions; ++i)
        threads.emplace_back([&, i] {
            if (!clients[i].store(each, seed_base * 7919 + i, &longest[i], nullptr)) failed = true;
        });
    for (auto &t : threads) t.join();
    const double seconds = bench::seconds_since(t0);
    const double cpu = ok ? cpu_seconds(pid) - cpu0 : 0;
    running = false;
    small_thread.join();
    sampler.join();
    ok = ok && !failed.load();

    for (auto &c : clients)
        if (c.handle != nullptr) c.close();
    if (small.handle != nullptr) small.close();
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (system(("rm -rf " + dir).c_str()) != 0) {
    }
    if (!ok) return false;

    const double total = double(each) * sessions;
    fig->mbps = total / seconds / 1e6;
    fig->longest_call = *std::max_element(longest.begin(), longest.end());
    std::sort(latencies.begin(), latencies.end());
    fig->small_count = latencies.size();
    fig->small_median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    fig->small_worst = latencies.empty() ? 0 : latencies.back();
    fig->cpu_per_gib = cpu / (total / double(1ull << 30));
    fig->peak_threads = peak_threads.load();
    fig->peak_rss_mib = peak_rss.load() / 1024;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: concurrent_store_bench APPLIANCE [MiB per row] [DIRECTORY]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (bfst2_initialize("concurrent_store_bench", nullptr) != BFST2_SUCCESS) return 1;
    const size_t mib = argc > 2 ? size_t(atoll(argv[2])) : 1024;
    const std::string parent = argc > 3 ? argv[3] : "/var/tmp";
    std::vector<uint32_t> counts = {1, 4, 16, 64};
    if (const char *list = getenv("CONCURRENT_STORE_BENCH_SESSIONS")) {
        counts.clear();
        std::istringstream in(list);
        std::string item;
        while (std::getline(in, item, ','))
            if (atoi(item.c_str()) > 0) counts.push_back(uint32_t(atoi(item.c_str())));
    }
    const char *name = "concurrent_store";
    double four = 0;
    int status = 0;
    uint64_t seed = 1;
    for (uint32_t n : counts) {
        Figures f;
        if (!run_row(argv[1], parent, n, mib << 20, seed++, &f)) {
            fprintf(stderr, "concurrent_store_bench: the row of %u sessions failed\n", n);
            status = 1;
            continue;
        }
        if (n == 4) four = f.mbps;
        const char *cache = getenv("CONCURRENT_STORE_BENCH_BODY_CACHE_MIB");
        const std::string s = std::to_string(n) + " sessions" +
                              (cache != nullptr ? std::string(" (body cache ") + cache + " MiB)" : std::string());
        if (n > 4 && four > 0)
            bench::row(name, s + ": aggregate store", f.mbps, "MB/s", f.mbps / four, "4 sessions");
        else
            bench::row(name, s + ": aggregate store", f.mbps, "MB/s");
        bench::row(name, s + ": longest store call (menu reply)", f.longest_call, "s");
        bench::row(name, s + ": small client 64 KiB store+read, median", f.small_median, "s");
        bench::row(name, s + ": small client 64 KiB store+read, worst", f.small_worst, "s");
        bench::row(name, s + ": appliance CPU per GiB", f.cpu_per_gib, "s");
        bench::row(name, s + ": appliance peak threads", double(f.peak_threads), "");
        bench::row(name, s + ": appliance peak RSS", double(f.peak_rss_mib), "MiB");
        printf("%u sessions: %zu small-client samples\n", n, f.small_count);
        fflush(stdout);
    }
    return status;
}
