// MI replies while pieces are removed and backed up: the appliance (its
// Blockpool on disk, started as a process) serves MI sessions that each ask
// small requests, MI_CHECK_SPACE on a file of their own and
// MI_CONFIG_GET_AUTH_ATTR in turn, one every 50 ms; first on the idle
// appliance, then while the SBT host backs pieces up through the plug-in on
// the Tessel path (BLOBs of 256 MiB: 16 for a 4 GiB piece) and removes
// earlier ones, one backup and one removal at a time, the removal started
// once the backup is under way. A removal lasts from the SBT host's
// sbtremove2 until the appliance's catalogue holds no record being removed
// and no drop under way or owed, so drops that run after the answer count
// too. The pieces share most of their blocklets (each has stamps of its own
// in a common stream), so each BLOB is new and its removal drops its last
// reference, while the pool grows little.
// Rows: the longest MI reply and its 99th percentile among the requests that
// overlap a removal, each against the same figure idle (measured in the same
// run); the mean removal time. The target is a longest reply during
// removals of at most 0.5 s.
//
//   mi_removal_bench APPLIANCE SBTHOST LIBRARY [MiB per piece, default 4096] [DIRECTORY, default /var/tmp]
//   (MI_REMOVAL_BENCH_REMOVALS: removals, default 3; MI_REMOVAL_BENCH_SESSIONS:
//   MI sessions, default 60; MI_REMOVAL_BENCH_IDLE_SECONDS: the idle phase, default 5)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/catalogue.h"
#include "plugin/common/mi_comm.h"
#include "plugin/common/pgnauth.h"
#include "transport/ost_mi.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();

double now_s() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

constexpr uint64_t kBlock = 1 << 20;       // stamped unit of the stream
constexpr uint64_t kBaseBlocks = 64;       // the common stream repeats every 64 MiB
constexpr uint64_t kBlobBytes = 256 << 20; // the plug-in's BLOB size on the Tessel path
constexpr const char *kUser = "bench";
constexpr const char *kPassword = "bench-only";

uint64_t env_or(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "mi_removal_bench: %s\n", what.c_str());
    exit(1);
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()) || close(fd) != 0)
        fail("cannot write " + path);
}

// Starts program with args, standard output and error into out_path, and
// the environment plus env ("NAME=VALUE").
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &out_path) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) fail("fork failed");
    return pid;
}

bool exited_ok(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stream of piece `piece`: a common pseudo-random stream of 64 MiB
// repeated, each 1 MiB block stamped with the piece and the block's number.
struct Stream {
    std::vector<uint8_t> base;
    Stream() : base(kBaseBlocks * kBlock) {
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i + 8 <= base.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&base[i], &x, 8);
        }
    }
    void block(uint64_t piece, uint64_t index, std::vector<uint8_t> *out) const {
        out->assign(base.begin() + long((index % kBaseBlocks) * kBlock),
                    base.begin() + long((index % kBaseBlocks + 1) * kBlock));
        const uint64_t stamp[2] = {piece + 1, index};
        memcpy(out->data(), stamp, sizeof stamp);
    }
};

struct Appliance {
    pid_t pid = -1;
    std::string address;
    int mi_port = 0;
};

// The appliance on a free loopback address (the plug-in reaches the
// Blockpool service on port 1062 of the address its MI session reached).
Appliance start_appliance(const std::string &program, const std::string &work) {
    Appliance a;
    srand(unsigned(getpid()) ^ unsigned(time(nullptr)));
    for (int attempt = 0; attempt < 20; ++attempt) {
        a.address = "127." + std::to_string(rand() % 150 + 100) + "." + std::to_string(rand() % 250 + 1) + ".1";
        const std::string out = work + "/appliance.out";
        a.pid = spawn({program, "--listen", a.address, "--users", work + "/users", "--store", work + "/store",
                       "--bp-root", work + "/bproot", "--bp-port", "1062", "--bfst-link", work + "/base/bfst_link.conf",
                       "--open-flags", "0xC00", "--mi-max-sessions", "256"},
                      {}, out);
        // Ready within a minute, or gone (an address in use): the next address.
        for (int i = 0; i < 1200; ++i) {
            const std::string text = read_text(out);
            const size_t at = text.find("ready mi_port=");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                a.mi_port = atoi(text.c_str() + at + strlen("ready mi_port="));
                return a;
            }
            int status = 0;
            if (waitpid(a.pid, &status, WNOHANG) == a.pid) {
                a.pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (a.pid > 0) {
            kill(a.pid, SIGKILL);
            waitpid(a.pid, nullptr, 0);
            a.pid = -1;
        }
    }
    fail("the appliance did not start: " + read_text(work + "/appliance.out"));
}

// One MI session asking small requests; each reply's [sent, answered].
struct Sample {
    double sent, answered;
};

struct Session {
    ost_mi_client_t *mi = nullptr;
    uint64_t file_id = 0;
    std::vector<Sample> samples;
    std::string error;

    bool open(const Appliance &a, int n) {
        int err = 0;
        mi = ost_mi_session(a.address.c_str(), a.mi_port, nullptr, nullptr, "", false, &err);
        if (mi == nullptr) return note("no MI session: " + std::to_string(err));
        if (int rc = pgnauth_authenticate(mi, kUser, kPassword, nullptr)) return note("login: " + std::to_string(rc));
        std::string path = "generic:/bench/mi-probe-" + std::to_string(n);
        mi_open_file_req_t req = {};
        req.mode = MI_OPEN_CREATE | MI_OPEN_WRITE;
        req.path = path.data();
        mi_open_file_reply_t reply = {};
        int rc = miSendRequest(mi, MI_OPEN_FILE, &req, &reply);
        file_id = reply.file_id;
        const int32_t status = reply.status;
        miFreeReply(MI_OPEN_FILE, &reply);
        if (rc != 0 || status != 0)
            return note("MI_OPEN_FILE: " + std::to_string(rc) + "/" + std::to_string(status));
        return true;
    }
    bool note(const std::string &what) {
        if (error.empty()) error = what;
        return false;
    }
    // Requests, one each 50 ms (at once after a slower reply), until stop.
    void run(const std::atomic<bool> &stop, int n) {
        for (uint64_t i = uint64_t(n); !stop.load(); ++i) {
            const double sent = now_s();
            int rc = 0;
            int32_t status = 0;
            if (i % 2 == 0) {
                mi_file_req_t req = {};
                req.file_id = file_id;
                mi_file_reply_t reply = {};
                rc = miSendRequest(mi, MI_CHECK_SPACE, &req, &reply);
                status = reply.status;
                miFreeReply(MI_CHECK_SPACE, &reply);
            } else {
                mi_config_get_auth_attr_req_t req = {};
                req.attr = MI_AUTH_ATTR_CHALLENGE;
                mi_config_get_auth_attr_reply_t reply = {};
                rc = miSendRequest(mi, MI_CONFIG_GET_AUTH_ATTR, &req, &reply);
                status = reply.status;
                miFreeReply(MI_CONFIG_GET_AUTH_ATTR, &reply);
            }
            const double answered = now_s();
            if (rc != 0 || status != 0) {
                note((i % 2 == 0 ? "MI_CHECK_SPACE: " : "MI_CONFIG_GET_AUTH_ATTR: ") + std::to_string(rc) + "/" +
                     std::to_string(status));
                return;
            }
            samples.push_back({sent, answered});
            const double next = sent + 0.05;
            while (!stop.load() && now_s() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void close() {
        if (mi == nullptr) return;
        mi_file_req_t req = {};
        req.file_id = file_id;
        mi_file_reply_t reply = {};
        (void)miSendRequest(mi, MI_CLOSE_FILE, &req, &reply);
        miFreeReply(MI_CLOSE_FILE, &reply);
        ost_mi_shutdown(mi);
        mi = nullptr;
    }
};

struct Sbt {
    std::string sbthost, library, work, address;
    std::vector<std::string> env() const {
        return {"CORVANE_BASE_DIR=" + work + "/base", "BACKUP_HOST=" + address, "BACKUP_SHARE=bench",
                std::string("BACKUP_USERNAME=") + kUser, std::string("BACKUP_PASSWORD=") + kPassword};
    }
    pid_t start(const std::vector<std::string> &ops, const std::string &out) const {
        std::vector<std::string> args = {sbthost, "--lib", library, "init2"};
        args.insert(args.end(), ops.begin(), ops.end());
        args.push_back("end");
        return spawn(args, env(), out);
    }
};

// A backup of piece `piece` through a FIFO fed from the stream; written
// counts the bytes handed over so far.
struct Backup {
    pid_t pid = -1;
    std::string name, fifo, out;
    std::thread feeder;
    std::atomic<uint64_t> written{0};
    std::atomic<bool> fed_all{false}, feeding{true};

    void start(const Sbt &sbt, const Stream &stream, uint64_t piece, uint64_t bytes) {
        name = "piece" + std::to_string(piece);
        fifo = sbt.work + "/" + name + ".fifo";
        out = sbt.work + "/" + name + ".out";
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) fail("mkfifo " + fifo);
        pid = sbt.start({"backup", name, fifo, "262144"}, out);
        feeder = std::thread([this, &stream, piece, bytes] {
            // The reader opens the FIFO once sbtbackup runs; gone meanwhile: nothing fed.
            int fd = -1;
            while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
                siginfo_t info = {};
                if (errno != ENXIO || waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    info.si_pid != 0) {
                    feeding = false;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            std::vector<uint8_t> block;
            bool good = true;
            for (uint64_t at = 0; good && at < bytes; at += kBlock) {
                stream.block(piece, at / kBlock, &block);
                const size_t n = size_t(std::min<uint64_t>(kBlock, bytes - at));
                for (size_t off = 0; off < n;) {
                    const ssize_t k = write(fd, block.data() + off, n - off);
                    if (k < 0 && errno == EINTR) continue;
                    if (k <= 0) {
                        good = false;
                        break;
                    }
                    off += size_t(k);
                    written += uint64_t(k);
                }
            }
            ::close(fd);
            fed_all = good;
            feeding = false;
        });
    }
    // Waits until at least `bytes` were handed over or the feeder ended.
    void wait_written(uint64_t bytes) {
        while (written.load() < bytes && feeding.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void finish() {
        const bool ok = exited_ok(pid);
        feeder.join();
        unlink(fifo.c_str());
        if (!ok || !fed_all) fail("backup of " + name + " failed:\n" + read_text(out));
    }
};

// True while the catalogue (its snapshot and the changes of its log)
// holds a record being removed or a drop under way or owed.
bool removal_pending(const std::string &catalogue) {
    const std::string log = read_text(catalogue + ".log");
    appliance::CatalogueRead read;
    if (!appliance::catalogue_read(read_text(catalogue), &log, &read).empty()) return true;
    for (const auto &[id, f] : read.files)
        if (f.removing || !f.dropping.empty() || !f.owed.empty()) return true;
    return false;
}

struct Window {
    double from, to;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: mi_removal_bench APPLIANCE SBTHOST LIBRARY [MiB per piece] [DIRECTORY]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const uint64_t mib = std::max<uint64_t>(1, argc > 4 ? strtoull(argv[4], nullptr, 10) : 4096);
    const std::string parent = argc > 5 ? argv[5] : "/var/tmp";
    const uint64_t removals = std::max<uint64_t>(1, env_or("MI_REMOVAL_BENCH_REMOVALS", 3));
    const int sessions = int(std::max<uint64_t>(1, env_or("MI_REMOVAL_BENCH_SESSIONS", 60)));
    const double idle_seconds = double(std::max<uint64_t>(1, env_or("MI_REMOVAL_BENCH_IDLE_SECONDS", 5)));
    const uint64_t bytes = mib << 20;
    const uint64_t blobs = (bytes + kBlobBytes - 1) / kBlobBytes;

    std::string work = parent + "/mi_removal_bench_XXXXXX";
    if (mkdtemp(work.data()) == nullptr) fail("cannot make a directory in " + parent);
    mkdir((work + "/base").c_str(), 0700);
    write_text(work + "/base/CorvanePlugin.conf", "IO_PATH=4\nDEBUG_LEVEL=WARNING\n", 0600);
    write_text(work + "/base/bfst_link.conf",
               "BFST_LINK_PASSWORD=benchlnk\nBFST_LINK_CREDENTIAL=00112233445566778899AABBCCDDEEFF\n", 0600);
    write_text(work + "/users", std::string(kUser) + ":" + kPassword + "\n", 0600);
    mkdir((work + "/store").c_str(), 0700);

    const Stream stream;
    Appliance appliance = start_appliance(argv[1], work);
    Sbt sbt{argv[2], argv[3], work, appliance.address};
    const std::string catalogue = work + "/bproot/mi_catalogue";
    auto stop_appliance = [&] {
        if (appliance.pid > 0) {
            kill(appliance.pid, SIGTERM);
            waitpid(appliance.pid, nullptr, 0);
            appliance.pid = -1;
        }
    };

    // The first two pieces, before any session asks.
    for (uint64_t p = 0; p < 2; ++p) {
        Backup b;
        b.start(sbt, stream, p, bytes);
        b.finish();
    }

    std::vector<Session> probes(static_cast<size_t>(sessions));
    for (int i = 0; i < sessions; ++i)
        if (!probes[size_t(i)].open(appliance, i)) {
            stop_appliance();
            fail("MI session " + std::to_string(i) + ": " + probes[size_t(i)].error);
        }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) threads.emplace_back([&, i] { probes[size_t(i)].run(stop, i); });

    // Idle, then a backup and a removal at a time.
    const double idle_from = now_s();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    const double idle_to = now_s();
    std::vector<Window> windows;
    double removal_seconds = 0;
    bool settled = true;
    for (uint64_t r = 0; r < removals && settled; ++r) {
        Backup b;
        b.start(sbt, stream, r + 2, bytes);
        // Under way: an eighth of the piece handed over (at most a BLOB).
        b.wait_written(std::min(bytes / 8, kBlobBytes));
        const std::string out = work + "/remove" + std::to_string(r) + ".out";
        const double from = now_s();
        const pid_t remover = sbt.start({"remove", "piece" + std::to_string(r)}, out);
        const bool removed = exited_ok(remover);
        // Drops that run after the answer end the removal when the catalogue
        // has none left (ten minutes at most).
        while (removed && removal_pending(catalogue) && now_s() - from < 600)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double to = now_s();
        settled = removed && !removal_pending(catalogue);
        windows.push_back({from, to});
        removal_seconds += to - from;
        b.finish();
        if (!removed) {
            stop = true;
            for (std::thread &t : threads) t.join();
            stop_appliance();
            fail("removal of piece" + std::to_string(r) + " failed:\n" + read_text(out));
        }
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    std::string errors;
    for (Session &s : probes) {
        if (!s.error.empty() && errors.empty()) errors = s.error;
        s.close();
    }
    stop_appliance();
    if (!errors.empty()) fail("an MI session failed: " + errors);
    if (!settled) fail("a removal did not end within ten minutes (its drops still recorded)");

    std::vector<double> idle, during;
    for (const Session &s : probes)
        for (const Sample &x : s.samples) {
            const double ms = (x.answered - x.sent) * 1000;
            if (x.sent >= idle_from && x.answered <= idle_to) idle.push_back(ms);
            for (const Window &w : windows)
                if (x.sent < w.to && x.answered > w.from) {
                    during.push_back(ms);
                    break;
                }
        }
    if (idle.empty() || during.empty()) fail("no MI replies measured");
    const double idle_max = *std::max_element(idle.begin(), idle.end());
    const double idle_p99 = percentile(idle, 0.99);
    const double during_max = *std::max_element(during.begin(), during.end());
    const double during_p99 = percentile(during, 0.99);
    const double mean_removal = removal_seconds / double(windows.size());

    printf("MI replies of %d sessions (MI_CHECK_SPACE and MI_CONFIG_GET_AUTH_ATTR, one each 50 ms per session)\n",
           sessions);
    printf("  idle:            %zu replies, longest %.1f ms, p99 %.1f ms\n", idle.size(), idle_max, idle_p99);
    printf("  during removals: %zu replies, longest %.1f ms, p99 %.1f ms (%zu removals of %llu MiB pieces, "
           "%llu BLOBs each, beside a backup of as much; %.2f s each on average)\n",
           during.size(), during_max, during_p99, windows.size(), (unsigned long long)mib,
           (unsigned long long)blobs, mean_removal);
    printf("  target: longest reply during removals at most 500 ms: %s\n", during_max <= 500 ? "met" : "missed");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    printf("ROW\tMI removal\tlongest MI reply, idle\t%.1f\tms\t-\t\n", idle_max);
    printf("ROW\tMI removal\tMI reply p99, idle\t%.1f\tms\t-\t\n", idle_p99);
    printf("ROW\tMI removal\tlongest MI reply during removals\t%.1f\tms\t%.2f\tlongest MI reply, idle\n",
           during_max, ratio(during_max, idle_max));
    printf("ROW\tMI removal\tMI reply p99 during removals\t%.1f\tms\t%.2f\tMI reply p99, idle\n", during_p99,
           ratio(during_p99, idle_p99));
    printf("ROW\tMI removal\tremoval of a %llu MiB piece (%llu BLOBs)\t%.2f\ts\t-\t\n", (unsigned long long)mib,
           (unsigned long long)blobs, mean_removal);
    std::filesystem::remove_all(work);
    return 0;
}
