// Shared ground of the maintenance transactions' server halves.
#include "blockpool/protocol/bp_maint_server.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

bp::StoreMaintenance *bp_maint_server_maintenance(const bp_server_session_call_t *call, uint32_t id, int *result) {
    bp::StoreMaintenance *m = call->server != nullptr ? call->server->halves.maintenance : nullptr;
    if (m != nullptr && call->session != nullptr) return m;
    const ml::ErrorStackPtr error(ml_error_stack_create(
        BP_ERROR_UNSUPPORTED, "The transaction \"%s\" is not supported by this server. Try upgrading the server.",
        bp_server_transaction_name(id)));
    const int r = bp_server_refuse_transaction(call->transaction, call->log, id, error.get());
    *result = r == 2 ? 2 : 1;
    return nullptr;
}

std::string bp_maint_server_hex(const uint8_t *bytes, uint64_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size_t(2 * length));
    for (uint64_t i = 0; i < length; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
