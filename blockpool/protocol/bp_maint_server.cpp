// Shared ground of the maintenance transactions' server halves.
#include "blockpool/protocol/bp_maint_server.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

// Decides what a maintenance half may do and say: the lookup yields the installed maintenance or
// sends the refusal, the check tells whether the client may see tags, and two text helpers filter
// error entries and spell bytes. The filter relies on the two digits per byte that the hex writer
// produces, so a 16-byte tag is a run of 32.
bp::StoreMaintenance *bp_maint_server_maintenance(const bp_server_session_call_t *call, uint32_t id, int *result) {
    bp::StoreMaintenance *m = call->server != nullptr ? call->server->halves.maintenance : nullptr;
    if (m != nullptr && call->session != nullptr) return m;
    const ml::ErrorStackPtr error(ml_error_stack_create(
        BP_ERROR_UNSUPPORTED, "The transaction \"%s\" is not supported by this server. Try upgrading the server.",
        bp_server_transaction_name(id)));
    // A 2 from the refusal is passed on and anything else, 0 included, becomes 1, so a refused
    // call never returns success.
    const int r = bp_server_refuse_transaction(call->transaction, call->log, id, error.get());
    *result = r == 2 ? 2 : 1;
    return nullptr;
}

bool bp_maint_server_may_list(const bp_server_session_call_t *call) {
    return call->connection == nullptr || bp_server_may_administer(call->connection);
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The text with every run of at least `shortest` hexadecimal digits withheld.
std::string withheld(const char *text, size_t shortest) {
    std::string out;
    for (const char *p = text; *p != '\0';) {
        // The terminating NUL is no hex digit, so the scan cannot run past the text.
        size_t n = 0;
        while (hex_digit(p[n])) n++;
        if (n == 0) {
            out += *p++;
            continue;
        }
        // A longer run goes whole, so no part of a tag glued to other digits remains.
        if (n >= shortest) out += "<tag withheld>";
        else out.append(p, n);
        p += n;
    }
    return out;
}

}  // namespace

ml_error_stack *bp_maint_server_without_tags(ml_error_stack *error, uint64_t tag_width) {
    if (error == nullptr) return nullptr;
    const ml::ErrorStackPtr whole(error);  // the entries are read, then it goes
    const size_t shortest = tag_width != 0 ? size_t(2 * tag_width) : size_t(32);
    ml_error_stack *out = nullptr;
    for (uint64_t i = 0; i < error->count; i++) {
        const std::string text = withheld(error->entries[i], shortest);
        // The "%s" keeps a percent sign in an entry from being read as a format.
        if (out == nullptr) out = ml_error_stack_create(ml_error_stack_code(error), "%s", text.c_str());
        else ml_error_stack_push(out, "%s", text.c_str());
    }
    // A stack without entries still yields an error with its code, since NULL would read as
    // success.
    if (out == nullptr) out = ml_error_stack_create(ml_error_stack_code(error), "%s", "");
    return out;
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
