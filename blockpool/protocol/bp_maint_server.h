// Shared ground of the maintenance transactions' server halves: the store's
// maintenance that the server's owner installed (bp_server_halves_t::
// maintenance) for the connection's store session. A server without one,
// or a connection without a session, refuses these transactions as not
// offered (error 7), as a server does for a transaction it does not know.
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

// The server's maintenance for the call's session, or NULL after the
// refusal.
bp::StoreMaintenance *bp_maint_server_maintenance(const bp_server_session_call_t *call, uint32_t id, int *result);

// Upper-case hexadecimal text of bytes (tags and hashes in named values and
// messages).
std::string bp_maint_server_hex(const uint8_t *bytes, uint64_t length);
