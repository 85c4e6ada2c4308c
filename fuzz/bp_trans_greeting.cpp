// Fuzz harness: the client's reading of a server greeting. The input is what
// the server sends; the connection then ends. The result is success or an
// error, and on success the client wrote exactly "BNTP-V1\r\n".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "blockpool/protocol/bp_trans.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cs_t *client = nullptr, *server = nullptr;
    cs_create_pair(&client, &server);
    cs_set_read_timeout(client, 1000);
    if (size != 0) cs_write(server, data, int64_t(size));
    cs_flush(server);
    cs_pipe_close(server);
    ml_error_stack *e = bp_trans_bnip_greeting(client);
    if (e == nullptr) {
        char wrote[16] = {0};
        uint64_t got = 0;
        cs_read_timeout(server, wrote, 9, 0, &got);
        if (got != 9 || memcmp(wrote, "BNTP-V1\r\n", 9) != 0) abort();
    } else {
        ml_error_stack_destroy(e);
    }
    cs_destroy(client);
    cs_destroy(server);
    return 0;
}
