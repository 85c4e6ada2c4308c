// Verify transactions' server halves: "Verify", "Verify2", "VerifyBLOB"
// and "VerifyCluster" on the store's maintenance. Words and numbers travel
// as text; the reply error is on channels 0 and 1, the status word on
// channel 2 (a Verify2 reply names what the run found on channel 5 before
// it).
//
// A verify that repairs runs only for a client that may administer the
// server (bp_server_may_administer), as the other transactions that change
// what every client stored; another client's Verify2 findings count the
// damaged BLOBs without naming them (filtered as data), and the errors any
// verify sends it have every tag withheld (bp_maint_server_without_tags),
// as the listings are its to see only. The repairs no verify has told yet
// (bp_untold_repairs) are taken only by a Verify2 by depth of a client
// that may administer, which is told them; a Verify, whose findings are
// not sent, and any other verify leave them.
//
// Invariants: every reader takes peer bytes only up to a bound it checked
// first (a cluster list longer than 11 bytes per allocated cluster plus 11
// is refused before it is read); a refused request never reaches the
// store; a Verify2 operation thread ("Verify") is joined before its reply,
// and the values the server puts on its transaction's observation set are
// removed before the transaction ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}
struct ml_error_stack;
struct ml_log;
struct transact_t;

// Server rows of the four transactions.
enum : uint32_t {
    BP_TRANS_VERIFY_ID = 21,
    BP_TRANS_VERIFY_BLOB_ID = 22,
    BP_TRANS_VERIFY_CLUSTER_ID = 37,
    BP_TRANS_VERIFY2_ID = 44,
};

// How often the Verify2 halves look at the peer while the server verifies.
constexpr uint64_t BP_TRANS_VERIFY2_POLL_US = 250000;
// A Verify2 reply names what the run found on this channel, before the
// status word.
constexpr uint16_t BP_TRANS_VERIFY2_FINDINGS_CHANNEL = 5;

// Decimal cluster numbers separated by ","; "%u," per element and "%u" for
// the last.
void bp_trans_format_u32_list(const uint32_t *list, size_t count, std::string *out);
// The reverse; an empty text is an empty list. Anything but digits and
// single commas, or a number above 0xFFFFFFFF, is BP_ERROR_INVALID_ARGUMENT.
ml_error_stack *bp_trans_parse_cluster_numbers(const char *text, size_t length, std::vector<uint32_t> *out);

// Whether a verify of these actions changes the pool: the statistics it
// mends (Clusters with BLOB Data, or Statistics), the phases run with the
// pool to itself (Full, Index Cluster References, Blocklet References,
// Repopulate Index, as exact values) and the online reference counting.
bool bp_trans_verify_repairs(uint32_t actions);

// Server halves on the connection's store session: 0 handled, 1 handled
// with the operation's error logged, 2 refused or the connection lost.
// repair_refused (taken; NULL: allowed): the error a request whose actions
// repair is answered with, the connection then ending; with it, a
// Verify2's findings leave out the tags of damaged BLOBs and every error
// sent names no tag. may_list false: a client that may not list the pool,
// which receives no tag.
int bp_trans_verify_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                           bp::StoreSession *session, ml_error_stack *repair_refused = nullptr);
// cancel: the connection thread's cancel flag, which the operation thread
// takes as its own (may be NULL).
int bp_trans_verify2_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                            bp::StoreSession *session, volatile uint8_t *cancel,
                            ml_error_stack *repair_refused = nullptr);
int bp_trans_verify_blob_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                bp::StoreSession *session, bool may_list = true);
int bp_trans_verify_cluster_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                   bp::StoreSession *session, bool may_list = true);

// The dispatcher's halves (bp_server_halves_t::by_id of the rows above).
int bp_trans_verify_half(const bp_server_session_call_t *call);
int bp_trans_verify2_half(const bp_server_session_call_t *call);
int bp_trans_verify_blob_half(const bp_server_session_call_t *call);
int bp_trans_verify_cluster_half(const bp_server_session_call_t *call);
