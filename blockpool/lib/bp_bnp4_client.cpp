// BNP4 client store stream; see the header.
#include "blockpool/lib/bp_bnp4_client.h"

#include "blockpool/lib/bp_error.h"
#include "common/runtime/ml_error_stack.h"

// Every attempt to create a client stream is refused: the output is cleared and an unsupported
// error stack goes back, whatever the arguments are.
struct bp_bnp4_client_t {
    uint32_t state;
};

ml_error_stack *bp_bnp4_client_create(const bp_bnp4_client_connection_t *, uint32_t, bool, bool,
                                      bool, uint16_t, ml_log *, uint64_t, bp_bnp4_client_t **out) {
    *out = nullptr;
    return bp_error_create_unsupported("5B1E0C27", "BNP4 store is not implemented yet.");
}
