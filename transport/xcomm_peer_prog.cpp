// Test program: a server endpoint of this library on 127.0.0.1 with a
// system-chosen port (printed as the first line of output). It answers each
// request with the request's bytes reversed, and exits when its first
// client's connection ends: 0 when it ended by a plain close, else 1.
#include <stdio.h>

#include "transport/xcomm_testlib.h"

int main() {
    xtest::EchoServer srv;
    if (srv.start("127.0.0.1", 2, 16) != 0) return 2;
    printf("%u\n", srv.port);
    fflush(stdout);
    for (int i = 0; i < 1000; i++) {  // at most 10 s
        std::vector<int> errs = srv.errs();
        if (!errs.empty()) {
            srv.shutdown();
            fprintf(stderr, "first error %d, %zu one-way messages\n", errs[0], srv.got().size());
            return errs[0] == XCOMM_ERR_CLOSED && srv.got().size() == 1 ? 0 : 1;
        }
        usleep(10000);
    }
    return 1;
}
