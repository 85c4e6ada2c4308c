// Shared ground of the maintenance transactions' server halves: the store's
// maintenance that the server's owner installed (bp_server_halves_t::
// maintenance) for the connection's store session. A server without one,
// or a connection without a session, refuses these transactions as not
// offered (error 7), as a server does for a transaction it does not know.
//
// What a maintenance transaction tells a client that may not list the
// pool (bp_server_may_administer: no security, no grant of its virtual
// server) names no BLOB's tag, a tag being all such a client needs to read
// a BLOB: its verify findings are filtered as data, and the error texts it
// receives are worded with every tag withheld (the server's log keeps them
// whole).
//
// Invariants: a half that gets NULL here has already answered the
// transaction (error 7 on its error channels) and returns *result to the
// dispatcher; the maintenance is the server's, borrowed for the call.
#pragma once

#include <stdint.h>

#include <string>

namespace bp {
class StoreMaintenance;
}
struct bp_server_session_call_t;
struct ml_error_stack;

// The server's maintenance for the call's session, or NULL after the
// refusal.
bp::StoreMaintenance *bp_maint_server_maintenance(const bp_server_session_call_t *call, uint32_t id, int *result);

// Whether the call's client may list the pool: one outside a server's
// connection (a half run on its own), or one that may administer.
bool bp_maint_server_may_list(const bp_server_session_call_t *call);

// The error (taken; NULL stays NULL) as a client that may not list a pool
// of tags of tag_width bytes receives it: the same code and entries, each
// run of at least 2 x tag_width hexadecimal digits in them (either case:
// every text writes a tag so; 32 digits for a width of 0) replaced by
// "<tag withheld>".
ml_error_stack *bp_maint_server_without_tags(ml_error_stack *error, uint64_t tag_width);

// Upper-case hexadecimal text of bytes (tags and hashes in named values and
// messages).
std::string bp_maint_server_hex(const uint8_t *bytes, uint64_t length);
