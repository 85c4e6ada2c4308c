// Test support for a Blockpool's admin files: a fixture with a fresh
// directory on disk and a captured log, error-stack helpers, the Python
// reader of the files, a child process killed at a failure point, and a
// failure-point handler under which the disk refuses every change.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"
#include "common/runtime/test_tmp.h"

namespace bp_admin_test {

// The text of a stack (all entries) and its code; destroys it. "" for none.
inline std::string take(ml_error_stack *e, int32_t *code = nullptr) {
    if (code) *code = e ? ml_error_stack_code(e) : 0;
    if (!e) return "";
    std::string out;
    for (uint64_t i = 0; i < e->count; i++) out += std::string(e->entries[i]) + "|";
    ml_error_stack_destroy(e);
    return out;
}

class AdminTest : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        dir = test_tmp::make_dir("bpadmin");
        ASSERT_FALSE(dir.empty());
        dir += "/";
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log, collect, this);
    }
    void TearDown() override {
        test_failure_points::disarm();
        ml_log_destroy(log);
        test_tmp::remove_tree(dir);
        BankTest::TearDown();
    }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<AdminTest *>(context)->lines.push_back(std::to_string(level) + " " + message);
    }
    bool logged(const std::string &text) const {
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string path(const std::string &name) const { return dir + name; }
    void mkdirs(const std::string &relative) {
        std::string command = "mkdir -p '" + dir + relative + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string dir;
    ml_log *log = nullptr;
    std::vector<std::string> lines;
};

// Runs the Python reader; returns its output lines (a FAIL line on error).
inline std::vector<std::string> python_read(const std::string &kind, const std::string &file,
                                            const std::string &extra = "") {
    const char *source = getenv("CORVANE_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/blockpool/core/bp_admin_files_check.py";
    std::string command = "python3 '" + script + "' " + kind + " '" + file + "' " + extra + " 2>&1";
    std::vector<std::string> out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return {"FAIL: popen"};
    char line[8192];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        out.push_back(l);
    }
    int status = pclose(p);
    if (status != 0) out.push_back("FAIL: exit " + std::to_string(status));
    return out;
}

inline bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    for (const auto &l : lines)
        if (l == line) return true;
    return false;
}

// The failure points of a crash-safe write and the ways to fail there.
struct CrashPoint {
    const char *name;
    uint64_t value;
};
inline std::vector<CrashPoint> crash_points() {
    const uint64_t kill = ML_FAILURE_POINT_KILL;
    return {{"ADMIN_FILE_WRITE", kill},
            {"ADMIN_FILE_WRITE", kill | ML_FAILURE_POINT_SHORT_WRITE},
            {"ADMIN_FILE_SYNC", kill},
            {"ADMIN_FILE_RENAME", kill},
            {"ADMIN_FILE_DIRECTORY_SYNC", kill}};
}

// Forks a child that arms the point at its count-th query and runs body;
// returns true when the child was killed at the point (false when body ran
// to its end, which means the count passed the last query).
inline bool run_killed(const CrashPoint &point, uint64_t count, const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        test_failure_points::arm(point.name, count, point.value);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A failure-point handler: every write, sync, truncation, growth, rename
// and removal of the pool's file layers fails with EIO (through their
// failure points), as a failing disk, or the layers under a fence, refuse
// them; the engine's own points and the creation's rename go on.
inline bool fail_every_change(uint64_t *value, const char *name) {
    const std::string n = name;
    if (n.rfind("BP_", 0) == 0 || n == "BLOCKPOOL_CREATE_RENAME") return false;
    for (const char *kind : {"WRITE", "SYNC", "TRUNCATE", "RENAME", "ALLOCATE", "DELETE"}) {
        if (n.find(kind) == std::string::npos) continue;
        *value = EIO;
        return true;
    }
    return false;
}

}  // namespace bp_admin_test
