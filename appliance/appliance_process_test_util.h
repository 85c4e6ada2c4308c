// Test support for tests that run the appliance as a process: one
// corvane_appliance with its Blockpool service on a port of its own choosing
// on 127.0.0.1, its standard error kept in a file. The test target defines
// CORVANE_APPLIANCE_BINARY.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace appliance_test {

class Appliance {
public:
    Appliance(const std::vector<std::string> &args, const std::string &errors) : errors_(errors) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err >= 0) dup2(err, 2);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(CORVANE_APPLIANCE_BINARY));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(CORVANE_APPLIANCE_BINARY, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        // "corvane_appliance: ready mi_port=P dm_port=Q bp_port=R"; an
        // appliance that ends first closes the pipe, which ends the wait.
        std::string line;
        pollfd p = {out_, POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, int(test_wait::kPeerLimitMs)) == 1) {
            char c;
            if (read(out_, &c, 1) != 1) break;
            line += c;
        }
        const size_t at = line.find("bp_port=");
        if (line.rfind("corvane_appliance: ready", 0) == 0 && at != std::string::npos)
            port_ = uint16_t(std::stoul(line.substr(at + 8)));
    }
    ~Appliance() { stop(); }
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;
    uint16_t port() const { return port_; }
    // SIGKILL, as a crash would end it (nothing is flushed or closed).
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    // SIGTERM; the exit status (-1 when it did not start, was killed or a
    // sanitizer reported).
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        if (out_ >= 0) close(out_);
        out_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::string said = test_capture::slurp(errors_);
        EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
        if (said.find("Sanitizer") != std::string::npos) status_ = -1;
        return status_;
    }

private:
    std::string errors_;
    pid_t pid_ = 0;
    int out_ = -1;
    int status_ = -1;
    uint16_t port_ = 0;
};

}  // namespace appliance_test
