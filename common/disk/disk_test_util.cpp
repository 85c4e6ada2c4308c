// Test support for the on-disk structures.
#include "common/disk/disk_test_util.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "common/disk/ml_array_file.h"

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_tmp.h"

namespace disk_test {

TempDir::TempDir(bool memory) : owner(getpid()) {
    // The first place of the kind asked for where a folder can be made.
    auto make_in = [&](const std::vector<std::string> &bases, bool tmpfs) {
        for (const std::string &b : bases) {
            struct statfs fs;
            if (b.empty() || statfs(b.c_str(), &fs) != 0 || (fs.f_type == 0x01021994 /* tmpfs */) != tmpfs) continue;
            std::string t = b + "/ml_disk_XXXXXX";
            if (mkdtemp(t.data()) != nullptr) {
                dir = t;
                return true;
            }
        }
        return false;
    };
    const char *place = getenv("CORVANE_DISK_TMP");
    if (memory && make_in({test_tmp::base(), "/dev/shm"}, true)) return;
    if (make_in({place != nullptr ? place : "", test_tmp::base(), "/var/tmp"}, false)) return;
    dir = test_tmp::make_dir("ml_disk_");
}

TempDir::~TempDir() {
    if (getpid() == owner) test_tmp::remove_tree(dir);
}

DirSnapshot::DirSnapshot(const std::string &live_dir) : live(live_dir) {
    std::filesystem::copy(live, saved.dir, std::filesystem::copy_options::recursive);
}

void DirSnapshot::restore() const {
    for (const auto &e : std::filesystem::directory_iterator(live)) std::filesystem::remove_all(e.path());
    std::filesystem::copy(saved.dir, live, std::filesystem::copy_options::recursive);
}

std::string take(ml_error_stack *e, int32_t *code) {
    if (code != nullptr) *code = e == nullptr ? 0 : ml_error_stack_code(e);
    if (e == nullptr) return "";
    std::string t = ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    return t.empty() ? "error" : t;
}

namespace {

std::atomic<uint64_t> g_calls{0};
uint64_t g_at = 0;
bool g_tear = false;
int g_fd = -1;

// Records go to the parent as (tag, value, text length, text): 0 a report,
// 1 a tearable call, 2 the number of calls at the end, 3 a call's name.
// One write per record, so that records sent by the child's threads (the
// cluster queue's writers, say) never interleave: a pipe write of up to
// PIPE_BUF bytes is atomic.
void send(uint64_t tag, uint64_t value, const std::string &text = "") {
    uint64_t r[3] = {tag, value, text.size()};
    std::string record(reinterpret_cast<const char *>(r), sizeof r);
    record += text.substr(0, PIPE_BUF - sizeof r);
    r[2] = record.size() - sizeof r;
    memcpy(record.data(), r, sizeof r);
    if (write(g_fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) _exit(120);
}

int hook(const char *operation, const char *path, uint64_t units) {
    uint64_t n = ++g_calls;
    if (g_at == 0) {
        send(3, n, std::string(operation) + " " + path);
        if (strcmp(operation, "write") == 0 && units >= 2) send(1, n);
        return ML_DISK_KILL_GO_ON;
    }
    if (n != g_at) return ML_DISK_KILL_GO_ON;
    return g_tear ? ML_DISK_KILL_TEAR : ML_DISK_KILL_NOW;
}

}  // namespace

KillRun kill_run(uint64_t at, bool tear, const std::function<void(const Report &)> &work) {
    KillRun out;
    int p[2];
    if (pipe(p) != 0) return out;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        g_fd = p[1];
        g_calls = 0;
        g_at = at;
        g_tear = tear;
        ml_disk_set_kill_hook(hook);
        work([](uint64_t v) { send(0, v); });
        ml_disk_set_kill_hook(nullptr);
        if (at == 0) send(2, g_calls.load());
        _exit(0);
    }
    close(p[1]);
    auto read_all = [&](void *to, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t k = read(p[0], static_cast<char *>(to) + got, n - got);
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    };
    uint64_t r[3];
    while (read_all(r, sizeof r)) {
        std::string text(r[2], '\0');
        if (r[2] != 0 && !read_all(text.data(), r[2])) break;
        if (r[0] == 0) out.reports.push_back(r[1]);
        if (r[0] == 1) out.tearable.push_back(r[1]);
        if (r[0] == 2) out.calls = r[1];
        if (r[0] == 3) out.names.push_back(text);
    }
    close(p[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    }
    return out;
}

std::vector<KillPoint> all_kill_points(const KillRun &full) {
    std::vector<KillPoint> points;
    for (uint64_t at = 1; at <= full.calls; at++) points.push_back({at, false});
    for (uint64_t at : full.tearable) points.push_back({at, true});
    return points;
}

namespace {

// This process's share of the points (all of them unless the kill loop
// runs in shares).
std::vector<KillPoint> share_of(const std::vector<KillPoint> &points) {
    const char *count = getenv("CORVANE_KILL_SHARDS");
    const char *index = getenv("CORVANE_KILL_SHARD_INDEX");
    const unsigned long n = count != nullptr ? strtoul(count, nullptr, 10) : 1;
    const unsigned long i = index != nullptr ? strtoul(index, nullptr, 10) : 0;
    if (n <= 1) return points;
    if (i >= n) {
        fprintf(stderr, "disk_test: kill shard %lu of %lu is not valid\n", i, n);
        abort();
    }
    std::vector<KillPoint> mine;
    for (size_t p = i; p < points.size(); p += n) mine.push_back(points[p]);
    return mine;
}

}  // namespace

std::vector<KillPoint> kill_points(const KillRun &full) { return share_of(all_kill_points(full)); }

bool full_kill_loop() {
    const char *v = getenv("CORVANE_FULL_KILL_LOOP");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

std::vector<KillPoint> sampled_kill_points(const KillRun &full, size_t share, bool tears) {
    std::vector<KillPoint> all;
    for (const KillPoint &k : all_kill_points(full))
        if (tears || !k.tear) all.push_back(k);
    const size_t step = full_kill_loop() ? 1 : std::max<size_t>(1, all.size() / std::max<size_t>(1, share));
    std::vector<KillPoint> out;
    for (size_t p = 0; p < all.size(); p += step) out.push_back(all[p]);
    return share_of(out);
}

}  // namespace disk_test
