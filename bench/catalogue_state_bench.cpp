// What the appliance state's catalogue writes cost, in process (State over
// a catalogue in a scratch directory):
//
//   extents    one piece records N extents (N = 100, 1,000, 4,000: with
//              256 MiB per BLOB a 1 TB piece is about 4,000), a hold and an
//              extent each, as a backup's MI requests make them, with no
//              snapshot: the log's bytes and the time per extent, and each
//              against 100 extents' (goal: at 4,000 within 1.5x);
//   snapshot   a catalogue of P finished pieces (P = 100,000; 1,000,000
//              too with CATALOGUE_STATE_BENCH_PIECES=100000,1000000) while
//              one thread makes a backup's MI requests (a hold, an extent,
//              a read of an extent) and another counted commits (a commit
//              begins, then ends, as a Blockpool store's commit makes
//              them), and a third grows the log with large changes (a new
//              record with a long name, then its name forgotten) until a
//              new snapshot is written: the longest wait of an MI request
//              and of a counted commit's call (goal: 50 ms or less at
//              100,000 pieces), and beside it the same run's changes with
//              no snapshot (the log never rotated: what the writes alone
//              cost).
//
//   catalogue_state_bench [DIRECTORY, default /var/tmp]
//
//   CATALOGUE_STATE_BENCH_EXTENTS   extent counts (default 100,1000,4000;
//                                   the first is the baseline)
//   CATALOGUE_STATE_BENCH_PIECES    catalogue sizes (default 100000)
//
// Rows as bench/run.sh describes; the goal lines after them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/appliance_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using appliance::Extent;
using appliance::Result;
using appliance::State;
using appliance::UnclaimedKey;

constexpr uint64_t kBlob = uint64_t(256) << 20;
// Between two requests of a thread (and two large changes), as clients'
// round trips space them: a wait is then what is ahead of a request, not
// a lock taken back at once by the thread that let it go.
constexpr std::chrono::milliseconds kPause{1};

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "catalogue_state_bench: %s\n", what.c_str());
    exit(1);
}

std::vector<uint64_t> counts_of(const char *env, const char *fallback) {
    const char *text = getenv(env);
    std::string s = text != nullptr && *text != 0 ? text : fallback;
    std::vector<uint64_t> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        const uint64_t n = strtoull(s.substr(at, end - at).c_str(), nullptr, 10);
        if (n == 0) fail(std::string(env) + ": not a list of counts: " + s);
        out.push_back(n);
        at = end + 1;
    }
    return out;
}

// A tag as pieces keep them: 32 hexadecimal digits, upper case.
std::string tag_of(uint64_t n, uint64_t salt) {
    char buf[40];
    snprintf(buf, sizeof buf, "%016llX%016llX", (unsigned long long)salt, (unsigned long long)n);
    return buf;
}

std::string hex(const std::string &bytes) {
    std::string out;
    appliance::catalogue_hex(bytes, &out);
    return out;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string thousands(uint64_t n) {
    const std::string s = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (i != 0 && (s.size() - i) % 3 == 0) out += ',';
        out += s[i];
    }
    return out;
}

struct PieceCost {
    double bytes_per_extent = 0;
    double seconds_per_extent = 0;
};

// One piece recording n extents, a hold and an extent each, no snapshot.
PieceCost one_piece(const std::string &dir, uint64_t n) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/mi_catalogue";
    State s;
    s.set_catalogue_floor(UINT64_MAX);
    const std::string bad = s.use_catalogue(path);
    if (!bad.empty()) fail(bad);
    uint64_t id = 0;
    if (s.open("bench", "piece", true, false, &id, "bench") != Result::Ok) fail("cannot open the piece");
    const uint64_t before = std::filesystem::file_size(path + ".log");
    const Clock::time_point t0 = Clock::now();
    for (uint64_t i = 0; i < n; i++) {
        const std::string tag = tag_of(i, 0xC0FFEE);
        if (s.hold_tag(id, tag) != Result::Ok || s.set_extent(id, i * kBlob, Extent{tag, 0, kBlob}) != Result::Ok)
            fail("a change of the piece failed");
    }
    const Clock::time_point t1 = Clock::now();
    PieceCost c;
    c.bytes_per_extent = double(std::filesystem::file_size(path + ".log") - before) / double(n);
    c.seconds_per_extent = seconds(t0, t1) / double(n);
    std::filesystem::remove_all(dir);
    return c;
}

struct Waits {
    double mi = 0, commit = 0;  // the longest, seconds
    double snapshot = 0;        // from the first large change to the new snapshot
    uint64_t mi_calls = 0, commit_calls = 0;
};

ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A catalogue of `pieces` finished pieces (a tag and an extent each), the
// requests beside the log's growth: with snapshot, until a new snapshot
// replaced the old (*pads: the large changes it took); else *pads large
// changes with no snapshot (the baseline: the same writes, no snapshot).
Waits beside_snapshot(const std::string &dir, uint64_t pieces, bool snapshot, uint64_t *pads) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/mi_catalogue";
    {
        std::ofstream out(path, std::ios::binary);
        out << "corvane-mi-catalogue 8\ngeneration 1\nnext " << pieces + 1 << "\n";
        const std::string share = hex("bench"), owner = hex("bench");
        std::string chunk;
        for (uint64_t i = 1; i <= pieces; i++) {
            const std::string tag = hex(tag_of(i, 0xBEEF));
            chunk += "file " + std::to_string(i) + " " + share + " " + hex("old_" + std::to_string(i)) + "\nowner " +
                     owner + "\ntag " + tag + "\nextent 0 " + tag + " 0 262144\n";
            if (chunk.size() > (1 << 20)) {
                out << chunk;
                chunk.clear();
            }
        }
        out << chunk;
        if (!out) fail("cannot write " + path);
        // The log beside it: no change since the snapshot.
        std::ofstream log(path + ".log", std::ios::binary);
        log << "corvane-mi-catalogue-log 9\ngeneration 1\n";
        if (!log) fail("cannot write " + path + ".log");
    }
    State s;
    if (!snapshot) s.set_catalogue_floor(UINT64_MAX);
    const std::string bad = s.use_catalogue(path);
    if (!bad.empty()) fail(bad);
    const ino_t first = inode_of(path);

    std::atomic<bool> stop{false};
    Waits w;
    std::thread mi([&] {
        uint64_t id = 0;
        if (s.open("bench", "new_piece", true, false, &id, "bench") != Result::Ok) fail("cannot open a piece");
        for (uint64_t i = 0; !stop.load(); i++) {
            const std::string tag = tag_of(i, 0xD00D);
            Extent e;
            for (int k = 0; k < 3; k++) {
                const Clock::time_point t0 = Clock::now();
                const Result r = k == 0   ? s.hold_tag(id, tag)
                                 : k == 1 ? s.set_extent(id, i * kBlob, Extent{tag, 0, kBlob})
                                          : s.get_extent(id, i * kBlob, &e);
                w.mi = std::max(w.mi, seconds(t0, Clock::now()));
                if (r != Result::Ok) fail("an MI request's change failed");
                w.mi_calls++;
                std::this_thread::sleep_for(kPause);
            }
        }
    });
    std::thread commit([&] {
        const UnclaimedKey key{tag_of(1, 0xFEED), "127.0.0.1"};
        for (uint32_t i = 0; !stop.load(); i++) {
            for (int k = 0; k < 2; k++) {
                const Clock::time_point t0 = Clock::now();
                const Result r = k == 0 ? s.begin_commit(key, i) : s.end_commit(key, 0);
                w.commit = std::max(w.commit, seconds(t0, Clock::now()));
                if (r != Result::Ok) fail("a counted commit's change failed");
                w.commit_calls++;
                std::this_thread::sleep_for(kPause);
            }
        }
    });
    // Large changes (a name of 64 KiB is 128 KiB in the log) until the
    // snapshot is replaced; ten minutes at most.
    const Clock::time_point t0 = Clock::now();
    const std::string long_name(64 << 10, 'n');
    uint64_t i = 0;
    for (; snapshot ? inode_of(path) == first : i < *pads; i++) {
        if (seconds(t0, Clock::now()) > 600) fail("no snapshot within ten minutes");
        uint64_t id = 0;
        const std::string name = std::to_string(i) + long_name;
        if (s.open("pad", name, true, true, &id) != Result::Ok) fail("cannot make a large change");
        s.forget_name("pad", name);
        s.close(id);
        std::this_thread::sleep_for(kPause);
    }
    if (snapshot) *pads = i;
    w.snapshot = seconds(t0, Clock::now());
    // The requests go on a little after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    mi.join();
    commit.join();
    std::filesystem::remove_all(dir);
    return w;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string parent = argc > 1 ? argv[1] : "/var/tmp";
    const std::vector<uint64_t> extents = counts_of("CATALOGUE_STATE_BENCH_EXTENTS", "100,1000,4000");
    const std::vector<uint64_t> sizes = counts_of("CATALOGUE_STATE_BENCH_PIECES", "100000");
    char templ[4096];
    snprintf(templ, sizeof templ, "%s/catalogue_state_bench_XXXXXX", parent.c_str());
    if (mkdtemp(templ) == nullptr) fail("cannot make a directory in " + parent);
    const std::string work = templ;

    std::vector<PieceCost> costs;
    for (uint64_t n : extents) {
        costs.push_back(one_piece(work + "/piece", n));
        printf("one piece, %s extents: log %.0f bytes and %.3f ms per extent\n", thousands(n).c_str(),
               costs.back().bytes_per_extent, costs.back().seconds_per_extent * 1e3);
        fflush(stdout);
    }
    std::vector<Waits> waits, baselines;
    for (uint64_t p : sizes) {
        uint64_t pads = 0;
        waits.push_back(beside_snapshot(work + "/pieces", p, true, &pads));
        baselines.push_back(beside_snapshot(work + "/pieces", p, false, &pads));
        const Waits &w = waits.back(), &b = baselines.back();
        printf("%s pieces: longest MI request wait %.1f ms (%llu calls), longest counted commit call %.1f ms "
               "(%llu calls), snapshot replaced %.2f s after the log began to grow (%llu large changes); "
               "the same changes without a snapshot: %.1f ms, %.1f ms\n",
               thousands(p).c_str(), w.mi * 1e3, (unsigned long long)w.mi_calls, w.commit * 1e3,
               (unsigned long long)w.commit_calls, w.snapshot, (unsigned long long)pads, b.mi * 1e3, b.commit * 1e3);
        fflush(stdout);
    }
    std::filesystem::remove_all(work);

    const std::string base = thousands(extents[0]) + " extents";
    for (size_t i = 0; i < extents.size(); i++) {
        const std::string n = thousands(extents[i]) + " extents";
        const PieceCost &c = costs[i];
        if (i == 0) {
            printf("ROW\tcatalogue state\tlog per extent, one piece of %s\t%.0f\tB\t-\t\n", n.c_str(), c.bytes_per_extent);
            printf("ROW\tcatalogue state\ttime per extent, one piece of %s\t%.3f\tms\t-\t\n", n.c_str(),
                   c.seconds_per_extent * 1e3);
        } else {
            printf("ROW\tcatalogue state\tlog per extent, one piece of %s\t%.0f\tB\t%.2f\tof %s\n", n.c_str(),
                   c.bytes_per_extent, c.bytes_per_extent / costs[0].bytes_per_extent, base.c_str());
            printf("ROW\tcatalogue state\ttime per extent, one piece of %s\t%.3f\tms\t%.2f\tof %s\n", n.c_str(),
                   c.seconds_per_extent * 1e3, c.seconds_per_extent / costs[0].seconds_per_extent, base.c_str());
        }
    }
    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string p = thousands(sizes[i]) + " pieces";
        const Waits &w = waits[i], &b = baselines[i];
        printf("ROW\tcatalogue state\tlongest MI request wait, no snapshot, %s\t%.1f\tms\t-\t\n", p.c_str(),
               b.mi * 1e3);
        printf("ROW\tcatalogue state\tlongest MI request wait beside a snapshot, %s\t%.1f\tms\t%.2f\tno snapshot\n",
               p.c_str(), w.mi * 1e3, b.mi > 0 ? w.mi / b.mi : 0.0);
        printf("ROW\tcatalogue state\tlongest counted commit call, no snapshot, %s\t%.1f\tms\t-\t\n", p.c_str(),
               b.commit * 1e3);
        printf("ROW\tcatalogue state\tlongest counted commit call beside a snapshot, %s\t%.1f\tms\t%.2f\tno "
               "snapshot\n",
               p.c_str(), w.commit * 1e3, b.commit > 0 ? w.commit / b.commit : 0.0);
    }
    const PieceCost &last = costs.back();
    const double bytes = last.bytes_per_extent / costs[0].bytes_per_extent;
    const double time = last.seconds_per_extent / costs[0].seconds_per_extent;
    printf("goal: per-extent cost at %s within 1.5x of %s: log %.2fx, time %.2fx, %s\n",
           thousands(extents.back()).c_str(), base.c_str(), bytes, time, bytes <= 1.5 && time <= 1.5 ? "met" : "missed");
    for (size_t i = 0; i < sizes.size(); i++) {
        if (sizes[i] != 100000) continue;
        const double longest = std::max(waits[i].mi, waits[i].commit) * 1e3;
        printf("goal at 100,000 pieces: longest wait beside a snapshot 50 ms or less: %.1f ms, %s\n", longest,
               longest <= 50 ? "met" : "missed");
    }
    return 0;
}
