// Command-line raw peer: plays one side of a Blockpool session from a script
// file (the script language of the raw peer library) over TCP, for probing a
// client or a server by hand and for tests that script both ends.
//   bp_raw_peer server PORT SCRIPT [--timeout MS] [--text]
//       listens on 127.0.0.1:PORT (0: the system chooses; the port is printed
//       as "port=N" once listening), takes one connection, runs the script;
//   bp_raw_peer client HOST PORT SCRIPT [--timeout MS] [--text]
//       connects and runs the script.
// With --text the text phase (banner and "BNTP-V1") runs first on either
// side. Each read step prints "C:bytes" (non-printable bytes as \xHH); the
// run ends with "closed" when the script closed the connection. Every wait
// ends at the read time-out (default 10000 ms). Exit 0 on success, 1 when a
// step failed (its error on standard error), 2 on a usage error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "blockpool/core/bp_param.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/param.h"
#include "common/runtime/usebanks.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: bp_raw_peer server PORT SCRIPT [--timeout MS] [--text]\n"
            "       bp_raw_peer client HOST PORT SCRIPT [--timeout MS] [--text]\n");
    return 2;
}

bool number(const char *text, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v > max) return false;
    *out = v;
    return true;
}

int report(ml_error_stack *e) {
    const ml::ErrorStackPtr owned(e);
    fprintf(stderr, "bp_raw_peer: %s\n", ml_error_stack_text(e, 3));
    return 1;
}

std::string printable(const std::string &s) {
    std::string out;
    char hex[8];
    for (unsigned char c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// One session: connect or accept, the text phase when asked, the script.
int run(bool server, const char *host, uint16_t port, unsigned long timeout, bool text,
        const std::string &script) {
    cs_t *connection = nullptr;
    ml_error_stack *e = nullptr;
    if (server) {
        ml_socket_t *listener = nullptr;
        e = ml_socket_listen("127.0.0.1", port, 1, ML_SOCKET_REUSEADDR,
                             &listener);
        if (e != nullptr) return report(e);
        uint16_t bound = 0;
        e = ml_socket_addr_port(ml_socket_get_local_addr(listener), &bound);
        if (e == nullptr) {
            printf("port=%u\n", bound);
            fflush(stdout);
            bool ready = false;
            e = ml_socket_wait_readable(listener, timeout * 1000, &ready);
            if (e == nullptr && !ready)
                e = ml_error_stack_create(10021, "No client connected within the time-out.");
            if (e == nullptr) e = cs_accept(listener, timeout, nullptr, &connection);
        }
        ml_socket_close(listener);
    } else {
        e = cs_connect(host, port, timeout, nullptr, nullptr, &connection);
    }
    if (e != nullptr) return report(e);
    cs_set_read_timeout(connection, timeout);

    if (text) {
        if (server) {
            if (bp_trans_interactive_server(connection, nullptr, "localhost") != 0) {
                fprintf(stderr, "bp_raw_peer: the client left the text phase\n");
                cs_destroy(connection);
                return 1;
            }
        } else if ((e = bp_trans_bnip_greeting(connection)) != nullptr) {
            cs_destroy(connection);
            return report(e);
        }
    }

    transact_t *t = tr_create(connection);
    tr_set_channel_count(t, 32);
    bp_raw_peer_result result;
    e = bp_raw_peer_run(t, script, &result);
    for (const std::string &r : result.reads) printf("%s\n", printable(r).c_str());
    if (result.closed) printf("closed\n");
    fflush(stdout);
    tr_destroy(t);
    cs_destroy(connection);
    return e != nullptr ? report(e) : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    int fixed = mode == "server" ? 4 : mode == "client" ? 5 : 0;
    if (fixed == 0 || argc < fixed) return usage();
    unsigned long timeout = 10000, port = 0;
    bool text = false;
    for (int i = fixed; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--text") {
            text = true;
        } else if (a == "--timeout" && i + 1 < argc && number(argv[i + 1], 3600000, &timeout)) {
            ++i;
        } else {
            return usage();
        }
    }
    const char *port_text = mode == "server" ? argv[2] : argv[3];
    if (!number(port_text, 65535, &port) || (mode == "client" && port == 0)) return usage();
    std::ifstream file(mode == "server" ? argv[3] : argv[4], std::ios::binary);
    if (!file) {
        fprintf(stderr, "bp_raw_peer: cannot read the script\n");
        return 2;
    }
    std::stringstream script;
    script << file.rdbuf();

    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    ml_param parameters;
    bp_param_init(&parameters);
    parameters.program_name = "bp_raw_peer";
    param_apply(&parameters);

    int status = run(mode == "server", mode == "server" ? nullptr : argv[2],
                     static_cast<uint16_t>(port), timeout, text, script.str());
    usebanks_finalise();
    return status;
}
