// Shared pieces of the benchmarks that store through the client API over the
// Blockpool port: the appliance started as a process (its Blockpool port of
// its own choosing, read from the line it prints when ready), a client's
// remote handle on loopback with one started session and a buffer, and the
// same pseudo-random bytes for the same seed. The includer defines
// BFST2_INTERNAL before its first include (the client holds the handles).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"

namespace bench {

// Pseudo-random bytes (xorshift), the same for the same seed; a tail of
// fewer than 8 bytes is left as it is.
inline void fill(uint8_t *p, size_t n, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(p + i, &x, 8);
    }
}

// Starts the appliance `program` with args (its standard output a pipe read
// up to the line naming its Blockpool port) and gives that port; 0 on
// failure. *pid is the process, which the caller ends.
inline int start_appliance(const std::string &program, std::vector<std::string> args, pid_t *pid) {
    int out[2];
    if (pipe(out) != 0) return 0;
    args.insert(args.begin(), program);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    *pid = fork();
    if (*pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[512];
    int port = 0;
    while (port == 0 && fgets(line, sizeof line, f) != nullptr) {
        const char *at = strstr(line, "bp_port=");
        if (at != nullptr) port = atoi(at + 8);
    }
    fclose(f);
    return port;
}

// A remote handle on 127.0.0.1 (no security, the "default" virtual server)
// with a started session and a buffer; a benchmark derives its stores and
// retrieves from it.
struct RemoteClient {
    _bfst2_handle_t *handle = nullptr;
    _bfst2_session_t *session = nullptr;
    _bfst2_buffer_t *buffer = nullptr;
    int32_t width = 0;

    // False, with the error printed after `who`, when a step fails.
    bool open(uint16_t port, const char *who) {
        char *e = nullptr;
        if (bfst2_handle_create_remote("127.0.0.1", port, 0, BFST2_SECURITY_METHOD_NONE, "default", "", 0, &handle,
                                       &e) ||
            bfst2_connect(handle, 0, &e) || bfst2_open(handle, 0, &e) || bfst2_get_tag_length(handle, &width, &e) ||
            bfst2_session_create(handle, 0, &session, &e) || bfst2_session_start(session, 0, &e) ||
            bfst2_buffer_create(0, &buffer, &e)) {
            fprintf(stderr, "%s: %s\n", who, e ? e : "failed");
            return false;
        }
        return true;
    }
    void close() {
        bfst2_buffer_destroy(buffer, 0, nullptr);
        bfst2_session_finish(session, 0, nullptr);
        bfst2_session_destroy(session, 0, nullptr);
        bfst2_close(handle, 0, nullptr);
        bfst2_disconnect(handle, 0, nullptr);
        bfst2_handle_destroy(handle, 0, nullptr);
    }
};

}  // namespace bench
