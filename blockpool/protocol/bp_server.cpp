// Blockpool server: transaction table, connection handler, server object.
#include "blockpool/protocol/bp_server.h"

#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_admin.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/clientsv.h"
#include "common/network/ml_network_log.h"
#include "common/network/server.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"

// Rows marked local only run for a client on the server's own address. Besides
// Terminate and ConnectionsReport, the transactions that retune the server
// (ServerSet), silence or rotate its logs (ServerReopenLogs) or arm failure
// points (FailureSet) are local only. Report runs in a transaction, or
// connected before any Open (what needs no pool, for an administrator whose
// open the pool refused).
const bp_server_transaction_t bp_server_transactions[BP_SERVER_TRANSACTION_COUNT] = {
    {0, "", "Unknown", -1, -1, 0, 0, 0, 0},
    {1, "", "Idle", -1, -1, 0, 0, 0, 0},
    {2, "BLOBReport", "BLOB Report", 0, 1, 0x100, 0x100, 0, 0},
    {3, "DeleteBLOB", "Delete BLOB", 0, 1, 0x100, 0x100, 0, 0},
    {4, "FailureSet", "Failure Set", 0, 1, 0x1C0, 0x1, 1, 0},
    {5, "FailureUnSet", "Failure Unset", 0, 1, 0x1C0, 0x1, 0, 0},
    {6, "Flush", "Flush", 0, 1, 0x100, 0x100, 0, 0},
    {7, "Hello", "Hello", 1, 2, 0x2, 0x4, 0, 1},
    {8, "Liberate", "Liberate", 0, 1, 0x100, 0x100, 0, 0},
    {9, "Ping", "Ping", 0, 1, 0x1C0, 0x1, 0, 0},
    {10, "QueryAllBLOBs", "Query All BLOBs", 0, 1, 0x100, 0x100, 0, 0},
    {11, "QueryBLOB", "Query BLOB", 0, 1, 0x100, 0x100, 0, 0},
    {12, "Report", "Report", 0, 1, 0x140, 0x1, 0, 0},
    {13, "RetrieveLocalBLOB", "Retrieve Local", 0, 1, 0x100, 0x100, 0, 0},
    {14, "SelectServer", "Select Server", 0, 1, 0x4, 0x8, 0, 1},
    {15, "SelectDifference", "Select Diff.", 0, 1, 0xA0, 0x40, 0, 1},
    {16, "Status", "Status", 0, 1, 0x1C0, 0x1, 0, 1},
    {17, "StoreLocalBLOB", "Store Local", 0, 1, 0x100, 0x100, 0, 0},
    {18, "StreamBLOB", "Stream BLOB", 0, 1, 0x100, 0x100, 0, 0},
    {19, "TransactionStart", "Trans. Start", 0, 1, 0xC0, 0x100, 0, 1},
    {20, "TransactionFinish", "Trans. Finish", 0, 1, 0xD00, 0x80, 0, 1},
    {21, "Verify", "Verify", 0, 1, 0x100, 0x100, 0, 0},
    {22, "VerifyBLOB", "Verify BLOB", 0, 1, 0x100, 0x100, 0, 0},
    {23, "Open", "Open", 0, 1, 0xC0, 0x80, 0, 0},
    {24, "Authenticate", "Authenticate", -1, -1, 0x8, 0x10, 0, 1},
    {25, "SelectCompression", "Select Comp.", 0, 1, 0x10, 0x20, 0, 1},
    {26, "End", "End", 0, 1, 0x1C0, 0x200, 0, 1},
    {27, "SetSettings", "Set Settings", 0, 1, 0x180, 0x1, 0, 0},
    {28, "RemoteConnect", "Remote Connect", 0, 1, 0x100, 0x400, 0, 0},
    {29, "RemoteDisconnect", "Remote Disconnect", 0, 1, 0x400, 0x100, 0, 0},
    {30, "OpenRemoteSession", "Open Remote Session", 0, 1, 0x400, 0x800, 0, 0},
    {31, "CloseRemoteSession", "Close Remote Session", 0, 1, 0x800, 0x400, 0, 0},
    {32, "ReplicateBLOB", "Replicate BLOB", 0, 1, 0x800, 0x800, 0, 0},
    {33, "Close", "Close", 0, 1, 0xC0, 0x40, 0, 0},
    {34, "Dump", "Dump", 1, 2, 0x100, 0x100, 0, 0},
    {35, "Compact", "Compact", 1, 2, 0x100, 0x100, 0, 0},
    {36, "ReportSet", "Report Set", 0, 1, 0x100, 0x100, 0, 0},
    {37, "VerifyCluster", "Verify Cluster", 0, 1, 0x100, 0x100, 0, 0},
    {38, "ServerSet", "Server Set", 0, 1, 0x40, 0x1, 1, 0},
    {39, "ServerGet", "Server Get", 0, 1, 0x40, 0x1, 0, 0},
    {40, "StoreParsedTag", "Store Parsed Tag", 0, 1, 0x100, 0x100, 0, 0},
    {41, "WriteFile", "Write File", 0, 1, 0x100, 0x100, 0, 0},
    {42, "ReplicateBLOBV2", "Replicate BLOB V2", 0, 1, 0x800, 0x800, 0, 0},
    {43, "BNP4Server", "BNP4 Target", -1, -1, 0x100, 0x100, 0, 0},
    {44, "Verify2", "Verify2", 0, 1, 0x100, 0x100, 0, 0},
    {45, "ServerReopenLogs", "Reopen Logs", 0, 1, 0x40, 0x1, 1, 0},
    {46, "", "Munge", -1, -1, 0, 0, 0, 0},
    {47, "QueryBLOBLength", "Query BLOB Length", 0, 1, 0x100, 0x100, 0, 0},
    {48, "ConnectionsReport", "Connections Report", 0, 1, 0x100, 0x100, 1, 0},
    {49, "Terminate", "Terminate", 0, 1, 0x1C0, 0x1, 1, 1},
    {50, "BNP4Source", "BNP4 Source", -1, -1, 0x100, 0x100, 0, 0},
    {51, "Tunnel", "Tunnel", 2, 2, 0x1C0, 0x1, 0, 0},
    {52, "defrag", "BLOB Tree Defrag", 0, 0, 0x100, 0x100, 0, 0},
};

namespace {

// Whether this server offers the server half of a row.
bool offered(const bp_server_t *server, uint32_t id) {
    // This list must match the cases that run_half calls directly. An id handled there but absent
    // here would be answered as unsupported, and an id listed here without a case there would fall
    // to the table lookup in run_half and end the connection with result 2.
    switch (id) {
    case BP_TRANSACTION_FAILURE_SET:
    case BP_TRANSACTION_FAILURE_UNSET:
    case BP_TRANSACTION_FLUSH:
    case BP_TRANSACTION_HELLO:
    case BP_TRANSACTION_PING:
    case BP_TRANSACTION_QUERY_BLOB:
    case BP_TRANSACTION_SELECT_SERVER:
    case BP_TRANSACTION_SELECT_DIFFERENCE:
    case BP_TRANSACTION_STATUS:
    case BP_TRANSACTION_TRANSACTION_START:
    case BP_TRANSACTION_TRANSACTION_FINISH:
    case BP_TRANSACTION_OPEN:
    case BP_TRANSACTION_AUTHENTICATE:
    case BP_TRANSACTION_SELECT_COMPRESSION:
    case BP_TRANSACTION_END:
    case BP_TRANSACTION_SET_SETTINGS:
    case BP_TRANSACTION_CLOSE:
    case BP_TRANSACTION_SERVER_SET:
    case BP_TRANSACTION_SERVER_GET:
    case BP_TRANSACTION_STORE_PARSED_TAG:
    case BP_TRANSACTION_SERVER_REOPEN_LOGS:
    case BP_TRANSACTION_QUERY_BLOB_LENGTH:
    case BP_TRANSACTION_TERMINATE:
        return true;
    // StreamBLOB and BNP4Server have their own slots in halves rather than an entry in by_id, so
    // each is offered only once its function pointer has been set.
    case BP_TRANSACTION_STREAM_BLOB:
        return server->halves.stream_blob != nullptr;
    case BP_TRANSACTION_BNP4_SERVER:
        return server->halves.bnp4_server != nullptr;
    default:
        // The range test must come first: ids from BP_SERVER_HALVES_MAX upwards would read past
        // the by_id array.
        return id < BP_SERVER_HALVES_MAX && server->halves.by_id[id] != nullptr;
    }
}

// Observer callback registered by bp_connection_observe_register. Until SelectServer has filled in
// c->vserver the id is empty and "Unavailable" is shown. strncpy pads short texts with NULs, so
// 127 bytes of value are written on each call, whatever the length of the text.
ml_error_stack *observe_vserver(void *context, char *value) {
    auto *c = static_cast<bp_connection_t *>(context);
    std::string id = bp_connection_get_vserver_id(c);
    strncpy(value, id.empty() ? "Unavailable" : id.c_str(), 127);
    return nullptr;
}

// Observer callback beside observe_vserver. It loads the id that the connection handler keeps in
// current_transaction and turns it into the display name, so an idle connection shows "Idle" (row
// 1).
ml_error_stack *observe_transaction(void *context, char *value) {
    auto *c = static_cast<bp_connection_t *>(context);
    strncpy(value, bp_server_transaction_name(c->current_transaction.load()), 127);
    return nullptr;
}

// What one server half needs, for the exception context around it.
struct HalfCall {
    // The connection is borrowed: the handler creates it and destroys it long after the call is
    // over.
    bp_connection_t *c;
    ml_log *log;
    uint32_t id;
    // 0 moves the connection to the row's next state, 1 leaves the state as it was and goes on, 2
    // ends the connection.
    int result;
};

// Runs inside tr_try, which takes a plain function and one argument; hence the cast and the result
// left in the HalfCall instead of returned. The handler has already checked state, rights and
// support, so this function only picks the half and passes it the fields of the connection it
// reads or fills.
void run_half(void *argument) {
    auto *a = static_cast<HalfCall *>(argument);
    bp_connection_t *c = a->c;
    bp_server_t *s = c->server;
    transact_t *t = c->transaction;
    ml_log *log = a->log;
    bp::Store *store = &bp_server_access_get_store(s->access);
    // A borrowed pointer taken before the switch. TransactionStart and TransactionFinish are given
    // the address of c->session itself and may change it, so this copy must not be used after
    // either of them has run.
    bp::StoreSession *session = c->session.get();
    switch (a->id) {
    case BP_TRANSACTION_HELLO:
        a->result = bp_trans_hello_server(t, log, bp_connection_get_id(c), &c->client_software);
        break;
    case BP_TRANSACTION_SELECT_SERVER:
        a->result = bp_trans_select_server_server(t, log, s->config, &c->vserver);
        break;
    case BP_TRANSACTION_AUTHENTICATE:
        // Without a virtual server there are no security entries to check against. Result 2 ends
        // the connection, which matters because Authenticate has no error channels to explain a
        // refusal on.
        a->result = c->vserver != nullptr
                        ? bp_trans_authenticate_server(t, log, c->vserver->security_entries, &c->security_method)
                        : 2;
        break;
    case BP_TRANSACTION_SELECT_COMPRESSION:
        // The configured compression is offered only when a virtual server is selected and its
        // setting is present; in the other cases the half is given "None". The outcome lands in
        // link_compression, which later session halves receive.
        a->result = bp_trans_select_compression_server(
            t, log, c->vserver != nullptr && c->vserver->compression.set ? c->vserver->compression.text.c_str() : "None",
            &c->link_compression);
        break;
    case BP_TRANSACTION_SELECT_DIFFERENCE:
        a->result = bp_trans_select_difference_server(t, log, s->difference_list.c_str(), &c->bnp_version);
        break;
    case BP_TRANSACTION_OPEN:
        a->result = bp_trans_open_server(t, log, c->vserver, s->access, &c->handle);
        break;
    case BP_TRANSACTION_CLOSE:
        a->result = bp_trans_close_server(t, log, c->vserver, s->access);
        // The handle is forgotten only when the close worked. After a failed close the connection
        // stays in its state and SetSettings may still need it.
        if (a->result == 0) c->handle = nullptr;
        break;
    case BP_TRANSACTION_TRANSACTION_START:
        // This half and the one for TransactionFinish return a bool. True becomes 1, not 2, so the
        // connection survives but does not move to the row's next state and the client may try
        // again.
        a->result = bp_trans_transaction_start_server(t, log, s->access, c->vserver, &c->session) ? 1 : 0;
        break;
    case BP_TRANSACTION_TRANSACTION_FINISH:
        a->result = bp_trans_transaction_finish_server(t, log, s->access, c->vserver, &c->session) ? 1 : 0;
        break;
    case BP_TRANSACTION_END:
        a->result = bp_trans_end_server(t, log);
        break;
    case BP_TRANSACTION_PING:
        a->result = bp_trans_ping_server(t, log);
        break;
    case BP_TRANSACTION_QUERY_BLOB:
        a->result = bp_trans_query_blob_server(t, log, session);
        break;
    case BP_TRANSACTION_QUERY_BLOB_LENGTH:
        a->result = bp_trans_query_blob_length_server(t, log, session);
        break;
    case BP_TRANSACTION_STORE_PARSED_TAG:
        // Adding references to a BLOB it may never have stored keeps a
        // client's space from coming back: refused as the administration.
        a->result = bp_trans_store_parsed_tag_server(
            t, log, session, bp_server_may_administer(c) ? nullptr : bp_server_security_refusal(c, a->id));
        break;
    case BP_TRANSACTION_FAILURE_SET:
        a->result = bp_trans_failure_set_server(t, log);
        break;
    case BP_TRANSACTION_FAILURE_UNSET:
        a->result = bp_trans_failure_unset_server(t, log);
        break;
    case BP_TRANSACTION_FLUSH:
        a->result = bp_trans_flush_server(t, log, session);
        break;
    case BP_TRANSACTION_SERVER_SET:
        a->result = bp_trans_server_set_server(t, log, s, c->vserver);
        break;
    case BP_TRANSACTION_SERVER_GET:
        a->result = bp_trans_server_get_server(t, log);
        break;
    case BP_TRANSACTION_SERVER_REOPEN_LOGS:
        a->result = bp_trans_server_reopen_logs_server(t, log, s);
        break;
    case BP_TRANSACTION_SET_SETTINGS:
        a->result = bp_trans_set_settings_server(t, log, c->handle);
        break;
    case BP_TRANSACTION_STATUS:
        a->result = bp_trans_status_server(t, log, s, c);
        break;
    case BP_TRANSACTION_TERMINATE:
        a->result = bp_trans_terminate_server(t, log, s, c);
        break;
    case BP_TRANSACTION_STREAM_BLOB:
    case BP_TRANSACTION_BNP4_SERVER: {
        // Filled by position, so the order here must follow the fields of
        // bp_server_session_call_t, here and in the default case below. The structure lives on
        // this stack frame, so a half must not keep its address after returning.
        bp_server_session_call_t call{t,           log,       s->access, store,       session,    c->link_compression,
                                      c->bnp_version, s->halves.segment_prefix, c,        s,          c->vserver,
                                      c->handle};
        bp_server_session_half_t half =
            a->id == BP_TRANSACTION_STREAM_BLOB ? s->halves.stream_blob : s->halves.bnp4_server;
        a->result = half(&call);
        break;
    }
    default: {
        // Transactions without a case above come from the by_id table. offered has already turned
        // away ids with an empty slot, so the null test only keeps this function sound on its own:
        // result 2 ends the connection instead of calling through null.
        bp_server_session_half_t half = a->id < BP_SERVER_HALVES_MAX ? s->halves.by_id[a->id] : nullptr;
        if (half == nullptr) {
            a->result = 2;
            break;
        }
        bp_server_session_call_t call{t,           log,       s->access, store,       session,    c->link_compression,
                                      c->bnp_version, s->halves.segment_prefix, c,        s,          c->vserver,
                                      c->handle};
        a->result = half(&call);
        break;
    }
    }
}

// The host text of the client's address, "Unknown" when there is none.
std::string remote_host(cs_t *cs) {
    const char *a = cs_get_remote_address(cs);
    return a != nullptr && *a != '\0' ? a : "Unknown";
}

// Compares the two address texts of the connection, so a client counts as local when it reaches
// the server from the very address it connected to. A missing address on either side, or an empty
// local one, means not local, so the local-only rows stay closed when in doubt.
bool local_client(cs_t *cs) {
    const char *l = cs_get_local_address(cs);
    const char *r = cs_get_remote_address(cs);
    return l != nullptr && r != nullptr && *l != '\0' && strcmp(l, r) == 0;
}

// The transactions that act on the whole server or process, those that
// destroy or list what any client of the pool stored, and Status, which
// lists the other connections of the virtual server with what each is doing
// (the tag of a BLOB it reads among it), whatever they ask. StoreParsedTag,
// the verifies and Dump are judged by their request, in their halves; the
// reports of counts, sizes and the server's own state (Report, ReportSet,
// ConnectionsReport) are not guarded.
bool administration(uint32_t id) {
    // An id listed here is refused by the connection handler unless bp_server_may_administer
    // agrees, and the refusal ends the connection. Several of these ids, such as DeleteBLOB and
    // Compact, have no case in run_half and come from by_id; the check covers them just the same
    // because it runs before the lookup.
    switch (id) {
    case BP_TRANSACTION_TERMINATE:
    case BP_TRANSACTION_SERVER_SET:
    case BP_TRANSACTION_FAILURE_SET:
    case BP_TRANSACTION_FAILURE_UNSET:
    case BP_TRANSACTION_DELETE_BLOB:
    case BP_TRANSACTION_COMPACT:
    case BP_TRANSACTION_LIBERATE:
    case BP_TRANSACTION_QUERY_ALL_BLOBS:
    case BP_TRANSACTION_BLOB_REPORT:
    case BP_TRANSACTION_STATUS:
        return true;
    default:
        return false;
    }
}

void refused_for_address(ml_log *log, cs_t *cs, server_t *master) {
    ML_LOG(log, ml_log_level::Information, "Refused a connection from %s: its address holds %u connections without a secret.",
           remote_host(cs).c_str(), bp_server_anonymous_limit(master->max_clients.load()));
}

// A connection's place among those that have proven no secret, from its
// start until it authenticates with a secret or ends.
class AnonymousSlot {
public:
    // The address is copied, so the slot does not depend on the life of the connection's own text.
    // Clients without an address share the entry under the empty string. Creating the object takes
    // no place yet; take does.
    AnonymousSlot(bp_server_t *server, const char *address) : server_(server), address_(address != nullptr ? address : "") {}
    // Copying is forbidden because two objects holding one place would give it back twice and let
    // the address exceed its share.
    AnonymousSlot(const AnonymousSlot &) = delete;
    AnonymousSlot &operator=(const AnonymousSlot &) = delete;
    ~AnonymousSlot() { release(); }
    // Takes a place unless the address holds limit already (0: no cap).
    bool take(uint32_t limit) {
        // Test and increment happen under one lock, so two connections arriving together cannot
        // both take the last place. With a limit of 3 and 2 held, the first gets in as the third
        // and the second is refused.
        std::lock_guard<std::mutex> hold(server_->mutex);
        uint32_t &n = server_->anonymous[address_];
        if (limit != 0 && n >= limit) {
            if (n == 0) server_->anonymous.erase(address_);
            return false;
        }
        ++n;
        held_ = true;
        return true;
    }
    void release() {
        // Makes release harmless to repeat: the handler calls it after a successful login with a
        // secret, and the destructor calls it again at the end. It locks the server's mutex, which
        // is not recursive, so neither may happen while the caller holds it.
        if (!held_) return;
        std::lock_guard<std::mutex> hold(server_->mutex);
        auto it = server_->anonymous.find(address_);
        // An entry that reaches zero is erased, so the map holds only addresses that currently
        // have unproven connections and does not grow with each address ever seen.
        if (it != server_->anonymous.end() && --it->second == 0) server_->anonymous.erase(it);
        held_ = false;
    }

private:
    bp_server_t *server_;
    std::string address_;
    bool held_ = false;
};

// The login (text phase to Authenticate) must end within the time-out.
uint64_t login_seconds(uint32_t timeout_ms) { return (uint64_t(timeout_ms) + 999) / 1000; }

// Waits out an authentication delay: through the test hook, or in short
// sleeps that end early on termination or a terminate signal.
void auth_sleep(bp_server_t *s, bp_connection_t *c, uint64_t ms) {
    // The hook is copied under the lock but called after it is released, so a long wait does not
    // block other connections that look up or record failures under the same mutex.
    void (*hook)(void *, uint64_t) = nullptr;
    void *context = nullptr;
    {
        std::lock_guard<std::mutex> hold(s->auth_failures.mutex);
        hook = s->auth_failures.sleep;
        context = s->auth_failures.sleep_context;
    }
    if (hook != nullptr) {
        hook(context, ms);
        return;
    }
    // The steady clock keeps the wait right when the system time is changed. Cancellation is
    // noticed within about 50 ms, the length of one sleep, and the wait may overrun its end by
    // about as much.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !ms_termination_requested() && c->cancel == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Joins address and virtual server into one map key, so failures on one virtual server do not slow
// the same address on another through this count. Null counts as empty: no address and the virtual
// server "main" give "/main".
std::string auth_key(const char *address, const char *vserver_id) {
    return std::string(address != nullptr ? address : "") + "/" + (vserver_id != nullptr ? vserver_id : "");
}

// The count of the virtual server over all addresses ("*" is no address).
std::string auth_key_all(const char *vserver_id) { return auth_key("*", vserver_id); }

// Doubles the delay with each failure in a row: 1, 2 and 3 failures shift by 0, 1 and 2 and give
// one, two and four times BP_AUTH_DELAY_FIRST_MS, until BP_AUTH_DELAY_MAX_MS caps it. The shift
// itself stops at 16, since the failure count can grow far beyond the width of the integer.
uint64_t delay_of(uint32_t failures) {
    if (failures == 0) return 0;
    const uint32_t shift = failures - 1 < 16 ? failures - 1 : 16;
    const uint64_t ms = BP_AUTH_DELAY_FIRST_MS << shift;
    return ms < BP_AUTH_DELAY_MAX_MS ? ms : BP_AUTH_DELAY_MAX_MS;
}

// Time is measured from the latest failure, not the first, so each new failure keeps the count
// alive and only a quiet spell of BP_AUTH_DELAY_FORGET_S seconds makes it lapse.
bool forgotten(const bp_server_auth_failures_t::entry_t &e, std::chrono::steady_clock::time_point now) {
    return now - e.last >= std::chrono::seconds(BP_AUTH_DELAY_FORGET_S);
}

}  // namespace

// For session halves that judge by their request whether it must come from a local client. -1
// means the client is local and the half goes on; 2 means the refusal has been sent and the half
// should hand 2 back, which ends the connection. The error is created and dropped here, as
// bp_server_refuse_transaction only reads it.
int bp_server_refuse_remote_client(const bp_server_session_call_t *call, uint32_t id) {
    cs_t *cs = tr_get_cs(call->transaction);
    if (local_client(cs)) return -1;
    const std::string host = remote_host(cs);
    ml_error_stack *error = ml_error_stack_create(BP_ERROR_CONNECTION_REJECTED, "Transaction %s from %s is not allowed.",
                                                  bp_server_transaction_name(id), host.c_str());
    bp_server_refuse_transaction(call->transaction, call->log, id, error);
    ml_error_stack_drop(error);
    return 2;
}

// ---------------------------------------------------------------------------
// Names

const char *bp_server_transaction_name(uint32_t id) {
    // Accepts ids beyond the table, so callers may pass a number they have not checked. Indexing
    // by id relies on row i carrying id i, which bp_server_create asserts.
    return id < BP_SERVER_TRANSACTION_COUNT ? bp_server_transactions[id].display_name : "Unknown";
}

// Searches by display name, not by the wire name a client sends: "Trans. Start" is found,
// "TransactionStart" is not. 0 means no match and is also the row "Unknown" itself.
uint32_t bp_server_transaction_find(const char *display_name) {
    for (uint32_t i = 0; i < BP_SERVER_TRANSACTION_COUNT; ++i) {
        if (strcmp(bp_server_transactions[i].display_name, display_name) == 0) return i;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Connection record

bp_connection_t *bp_connection_create(cs_t *cs) {
    // Starts the record as it stands after the text phase and before Hello, which is the state
    // GREETED. The server and master pointers stay null here; the handler sets them before it puts
    // the record in the server's list, where other threads can reach it.
    auto *c = new bp_connection_t;
    c->magic1 = BP_CONNECTION_MAGIC1;
    c->transaction = tr_create(cs);
    c->vserver = nullptr;
    c->link_compression = 0;
    c->bnp_version = 0;
    c->handle = nullptr;
    c->session = nullptr;
    c->current_transaction = BP_TRANSACTION_IDLE;
    c->remote_client = nullptr;
    c->state = BP_CONNECTION_STATE_GREETED;
    c->transaction_log = nullptr;
    c->cancel = 0;
    c->server = nullptr;
    c->master = nullptr;
    // 0 stands for not yet authenticated. bp_server_may_administer relies on it to refuse a
    // connection before its login.
    c->security_method = 0;
    c->magic2 = BP_CONNECTION_MAGIC2;
    return c;
}

void bp_connection_check(const bp_connection_t *c) {
    ML_ASSERT(c != nullptr, "bp_connection_check: Connection is null.");
    ML_ASSERT(c->magic1 == BP_CONNECTION_MAGIC1, "bp_connection_check: Mag1.");
    ML_ASSERT(c->magic2 == BP_CONNECTION_MAGIC2, "bp_connection_check: Mag2.");
}

void bp_connection_destroy(bp_connection_t *c) {
    // Null is accepted. For a real record the handler must first have ended the session,
    // deregistered the observers and taken the record off the server's list, since all of these
    // still refer to it.
    if (c == nullptr) return;
    bp_connection_check(c);
    tr_destroy(c->transaction);
    c->transaction = nullptr;
    c->vserver = nullptr;
    c->handle = nullptr;
    c->session = nullptr;
    c->magic1 = BP_CONNECTION_DEAD1;
    c->magic2 = BP_CONNECTION_DEAD2;
    delete c;
}

uint64_t bp_connection_get_id(const bp_connection_t *c) {
    bp_connection_check(c);
    // The identifier is the user data attached to the network connection, read as a number. It is
    // reached through the transaction object, so it can be asked only while c->transaction exists.
    return uint64_t(uintptr_t(cs_get_user_data(tr_get_cs(c->transaction))));
}

std::string bp_connection_get_vserver_id(const bp_connection_t *c) {
    bp_connection_check(c);
    return c->vserver != nullptr ? c->vserver->id.text : std::string();
}

// Does not close anything itself: it gives the connection a deadline and raises the cancel flag
// that the serving thread watches. The two callers in this file hold the server's mutex, which the
// handler also takes before it changes a login deadline, so the deadline set here is not
// overwritten.
void bp_connection_terminate(bp_connection_t *c, uint64_t seconds) {
    bp_connection_check(c);
    cs_set_deadline(tr_get_cs(c->transaction), seconds);
    c->cancel = 1;
}

ml_error_stack *bp_connection_observe_register(bp_connection_t *c) {
    ml_observe *o = tr_get_observe(c->transaction);
    // Having no observer is not an error. With one, the record is attached first and then passed
    // as context to both callbacks, so it must stay alive until bp_connection_observe_deregister.
    // If the first registration fails the second is not tried and the caller gets that error.
    if (o == nullptr) return nullptr;
    ml_observe_attach(o, c);
    ml_error_stack *e = ml_observe_register(o, observe_vserver, c, "Virtual Server ID");
    if (e == nullptr) e = ml_observe_register(o, observe_transaction, c, "Server Transaction Type");
    return e;
}

ml_error_stack *bp_connection_observe_deregister(bp_connection_t *c) {
    ml_observe *o = tr_get_observe(c->transaction);
    if (o == nullptr) return nullptr;
    // Both names are removed and the record detached even when the first removal fails, so no
    // callback is left pointing at a record about to be destroyed. One error can be returned: the
    // first wins and the second is dropped.
    ml_error_stack *e = ml_observe_deregister(o, c, "Virtual Server ID", false);
    ml_error_stack *f = ml_observe_deregister(o, c, "Server Transaction Type", false);
    ml_observe_detach(o, c);
    if (e == nullptr) return f;
    ml_error_stack_drop(f);
    return e;
}

// ---------------------------------------------------------------------------
// Server object

bp_server_t *bp_server_create(bp_config_t *config, void *context, ml_log *log, bp_server_access_t *access) {
    // Code throughout uses an id as the index into the table, so a row inserted or moved out of
    // order would give transactions the rights and channels of another. Checking at creation stops
    // the server before it accepts a client.
    for (uint32_t i = 0; i < BP_SERVER_TRANSACTION_COUNT; ++i) {
        ML_ASSERT(bp_server_transactions[i].id == i, "Server allowed state table is out of order at entry %u", i);
    }
    auto *s = new bp_server_t;
    s->context = context;
    s->start_time = dt_now();
    // Configuration, access object and log are borrowed; bp_server_destroy does not free them, so
    // they must outlive the server object.
    s->config = config;
    s->access = access;
    s->difference_list = BP_DIFFERENCE_LIST_DEFAULT;
    s->log = log;
    return s;
}

void bp_server_destroy(bp_server_t *s) {
    if (s == nullptr) return;
    // Each handler removes its connection before returning, so an empty list shows that no thread
    // is still serving with this server object.
    ML_ASSERT(s->connections.empty(), "Connections remain.");
    delete s;
}

dt_t bp_server_get_start_time(const bp_server_t *s) { return s->start_time; }

void bp_server_add_master(bp_server_t *s, server_t *m) {
    // The list of masters has a mutex of its own, apart from the one that guards connections and
    // the counts per address.
    std::lock_guard<std::mutex> hold(s->masters_mutex);
    s->masters.push_back(m);
}

void bp_server_remove_master(bp_server_t *s, server_t *m) {
    std::lock_guard<std::mutex> hold(s->masters_mutex);
    for (size_t i = 0; i < s->masters.size(); ++i) {
        if (s->masters[i] == m) {
            // Erasing shifts the later elements, so the loop returns at once instead of going on
            // with its index. A master that is not in the list is ignored.
            s->masters.erase(s->masters.begin() + i);
            return;
        }
    }
}

// Asks one connection to end within 30 seconds. Both the identifier and the virtual server must
// match, so a connection on another virtual server is reported as not found. The lock is held
// throughout, as a handler needs it to take its connection off the list and can destroy the record
// only after that.
ml_error_stack *bp_server_terminate_connection(bp_server_t *s, uint64_t id, const std::string &vserver_id) {
    ML_ASSERT(id != 0, "No connection identifier supplied.");
    std::lock_guard<std::mutex> hold(s->mutex);
    for (bp_connection_t *c : s->connections) {
        if (bp_connection_get_id(c) == id && bp_connection_get_vserver_id(c) == vserver_id) {
            bp_connection_terminate(c, 30);
            return nullptr;
        }
    }
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Connection identifier [%lu] not found.", (unsigned long)id);
}

// Asks the connections of one virtual server to end within 30 seconds, leaving out the one whose
// identifier is spare, so that a caller can keep its own connection. Connections that have not
// selected a virtual server have an empty id and are not matched by a non-empty one.
void bp_server_terminate_all(bp_server_t *s, uint64_t spare, const std::string &vserver_id) {
    std::lock_guard<std::mutex> hold(s->mutex);
    for (bp_connection_t *c : s->connections) {
        if (bp_connection_get_id(c) != spare && bp_connection_get_vserver_id(c) == vserver_id)
            bp_connection_terminate(c, 30);
    }
}

bool bp_server_may_administer(const bp_connection_t *c) {
    bp_connection_check(c);
    // Before login there is neither a right to check nor a method to judge by. Afterwards a method
    // other than None suffices, and None suffices only where the virtual server sets
    // admin_without_security_value.
    if (c->vserver == nullptr || c->security_method == 0) return false;
    return c->security_method != BP_SECURITY_METHOD_NONE || c->vserver->admin_without_security_value != 0;
}

ml_error_stack *bp_server_security_refusal(const bp_connection_t *c, uint32_t id) {
    // Only builds the error; sending and dropping it is left to the caller. The id is empty when
    // no virtual server has been selected.
    const std::string vserver = bp_connection_get_vserver_id(c);
    return ml_error_stack_create(BP_ERROR_CONNECTION_REJECTED,
                                 "Transaction %s is not allowed without security on virtual server \"%s\".",
                                 bp_server_transaction_name(id), vserver.c_str());
}

uint32_t bp_server_anonymous_limit(uint32_t max_clients) {
    // Keeps a quarter of the slots, and at least one, out of reach of a single address without a
    // secret: 100 clients give a limit of 75, 10 give 8, 3 give 2. With a single slot nothing can
    // be kept back, so the limit is 1, and 0 stays 0, which take and bp_server_admit read as no
    // cap.
    if (max_clients <= 1) return max_clients;
    const uint32_t kept = max_clients / 4 != 0 ? max_clients / 4 : 1;
    return max_clients - kept;
}

namespace {

// The delay of one count (0 when there is none or it was forgotten, which
// drops it).
uint64_t delay_of_entry(bp_server_auth_failures_t &a, const std::string &key, std::chrono::steady_clock::time_point now) {
    // The caller must hold the mutex of the failure counts, since a lapsed entry is erased in
    // passing.
    auto it = a.entries.find(key);
    if (it == a.entries.end()) return 0;
    if (forgotten(it->second, now)) {
        a.entries.erase(it);
        return 0;
    }
    return delay_of(it->second.failures);
}

// Counts one failure on key, making room among the counts first.
void count_failure(bp_server_auth_failures_t &a, const std::string &key, std::chrono::steady_clock::time_point now) {
    auto it = a.entries.find(key);
    if (it == a.entries.end()) {
        // Only a new key can make the map grow, so only then is room needed. Lapsed counts go
        // first; erase returns the next iterator, which lets the loop go on after a removal.
        if (a.entries.size() >= BP_AUTH_DELAY_ENTRIES) {
            for (auto e = a.entries.begin(); e != a.entries.end();) e = forgotten(e->second, now) ? a.entries.erase(e) : std::next(e);
        }
        // Still full means that no count had lapsed. The entry whose latest failure lies furthest
        // back then makes way, which keeps the map at BP_AUTH_DELAY_ENTRIES at most.
        if (a.entries.size() >= BP_AUTH_DELAY_ENTRIES) {
            auto oldest = a.entries.begin();
            for (auto e = a.entries.begin(); e != a.entries.end(); ++e) {
                if (e->second.last < oldest->second.last) oldest = e;
            }
            a.entries.erase(oldest);
        }
        it = a.entries.emplace(key, bp_server_auth_failures_t::entry_t{}).first;
    } else if (forgotten(it->second, now)) {
        // A lapsed count starts over: it is set to 0 here and becomes 1 just below, so the next
        // delay is the first step again.
        it->second.failures = 0;
    }
    // Stops at the largest value instead of wrapping, because a count of 0 would mean no delay at
    // all.
    if (it->second.failures < 0xFFFFFFFFu) ++it->second.failures;
    it->second.last = now;
}

}  // namespace

// Looks at two counts, that of this address and that of the virtual server over all addresses, and
// returns the longer delay. Attempts spread over many addresses are thus slowed by the second
// count even when each address has failed only once.
uint64_t bp_server_auth_delay_ms(bp_server_t *s, const char *address, const char *vserver_id) {
    bp_server_auth_failures_t &a = s->auth_failures;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(a.mutex);
    const uint64_t own = delay_of_entry(a, auth_key(address, vserver_id), now);
    const uint64_t all = delay_of_entry(a, auth_key_all(vserver_id), now);
    return own > all ? own : all;
}

// A failure raises both counts that bp_server_auth_delay_ms reads. A success erases only the count
// of this address; the one over all addresses stays until it lapses, so one client's good login
// does not lift the delay that failures elsewhere have built up.
void bp_server_auth_record(bp_server_t *s, const char *address, const char *vserver_id, bool succeeded) {
    bp_server_auth_failures_t &a = s->auth_failures;
    const std::string key = auth_key(address, vserver_id);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(a.mutex);
    if (succeeded) {
        a.entries.erase(key);
        return;
    }
    count_failure(a, key, now);
    count_failure(a, auth_key_all(vserver_id), now);
}

// A first look at the share of an address, made without taking a place. Several connections can
// pass here before any is counted, so AnonymousSlot::take in the handler repeats the test under
// the lock. It uses find rather than the index operator, so that merely asking creates no entry.
bool bp_server_admit(server_t *master, cs_t *cs) {
    auto *server = static_cast<bp_server_t *>(master->context);
    const uint32_t limit = bp_server_anonymous_limit(master->max_clients.load());
    if (limit == 0) return true;
    const char *address = cs_get_remote_address(cs);
    {
        std::lock_guard<std::mutex> hold(server->mutex);
        auto it = server->anonymous.find(address != nullptr ? address : "");
        if (it == server->anonymous.end() || it->second < limit) return true;
    }
    // Logged after the lock is released, so writing the log does not hold up other connections.
    refused_for_address(master->log, cs, master);
    return false;
}

// Answers in plain text because it is used before the transaction layer exists on the connection.
// The length leaves out the closing NUL of the array, and the flush sends the line before the
// caller drops the connection.
void bp_server_refuse(cs_t *cs) {
    static const char line[] = "BNIP-EXHAUSTED\r\n";
    cs_write(cs, line, sizeof line - 1);
    cs_flush(cs);
}

// Zero and negative values leave the present limit alone, which also keeps a negative number from
// turning into a huge one in the cast.
void bp_server_set_memory_limit(int64_t limit) {
    if (limit > 0) usebanks_set_limit(uint64_t(limit));
}

// ---------------------------------------------------------------------------
// Refusals

int bp_server_reply_transaction_error(transact_t *t, ml_log *log, ml_error_stack *error, uint32_t id) {
    const bp_server_transaction_t &row = bp_server_transactions[id];
    if (error != nullptr) bp_trans_log_error(log, error);
    ml_error_stack *e = nullptr;
    // Rows that name one channel for both code and text, such as Tunnel with 2 and 2, get a single
    // combined record. Rows with two channels, such as Hello with 1 and 2, get the number on the
    // first and the text on the second further down.
    if (row.error_code_channel == row.error_text_channel) {
        e = bp_trans_write_error_record(t, uint16_t(row.error_code_channel), error);
        // Both sides must finish the transaction before tr_next can begin another: send our end,
        // wait for the client's, then move on. If any step fails the two sides are out of step, so
        // 2 tells the caller to end the connection.
        if (e == nullptr) e = tr_send_eot(t);
        if (e == nullptr) e = tr_wait_eot(t);
        if (e == nullptr) e = tr_next(t);
        if (e != nullptr) {
            ML_LOG(log, ml_log_level::Error, "%s", ml_error_stack_text(e, 3));
            ml_error_stack_drop(e);
            return 2;
        }
        return 0;
    }
    uint16_t code_channel = uint16_t(row.error_code_channel), text_channel = uint16_t(row.error_text_channel);
    // Errors from these writes are dropped on purpose of the flow: only the closing exchange below
    // decides between 0 and 2.
    ml_error_stack_drop(tr_write_u32(t, code_channel, uint32_t(ml_error_stack_code_or_zero(error))));
    if (error != nullptr) {
        const char *text = ml_error_stack_text(error, 2);
        if (*text != '\0') ml_error_stack_drop(tr_write(t, text_channel, text, strlen(text)));
    }
    // Both channels are closed even when no text was written, so a client waiting for the end of
    // the text channel is not left hanging.
    ml_error_stack_drop(tr_send_eoc(t, code_channel));
    ml_error_stack_drop(tr_send_eoc(t, text_channel));
    e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    return 0;
}

// Tells the client that its transaction will not run and completes the exchange, so that the next
// one can follow. The result is 0 when the connection can go on and 2 when it cannot. The error
// stays the caller's.
int bp_server_refuse_transaction(transact_t *t, ml_log *log, uint32_t id, ml_error_stack *error) {
    // The two BNP4 rows have -1 for both channels, so the usual error reply is impossible. The
    // client gets the word "Cancelled" on channel 0 instead, and the reason goes only to the log.
    if (id == BP_TRANSACTION_BNP4_SERVER || id == BP_TRANSACTION_BNP4_SOURCE) {
        if (error != nullptr) bp_trans_log_error(log, error);
        ml_error_stack *e = tr_write_string_eoc(t, 0, "Cancelled");
        if (e == nullptr) e = tr_send_eot(t);
        if (e == nullptr) e = tr_wait_eot(t);
        if (e == nullptr) e = tr_next(t);
        int result = e == nullptr ? 0 : 2;
        ml_error_stack_drop(e);
        return result;
    }
    // Rows without error channels never reach here: the handler ends their
    // connection instead.
    ML_ASSERT(bp_server_transactions[id].error_code_channel >= 0,
              "Attempting to handle transaction without error channels.");
    return bp_server_reply_transaction_error(t, log, error, id);
}

// ---------------------------------------------------------------------------
// Connection handler

namespace {

// The connection the calling thread serves (see bp_server_current_connection).
thread_local const bp_connection_t *t_current_connection = nullptr;

// Refuses a transaction with an error; true when the connection must end.
bool refuse(bp_connection_t *c, ml_log *log, uint32_t id, ml_error_stack *error) {
    // Takes over the error and drops it, so callers may pass a freshly made one and forget it.
    int r = bp_server_refuse_transaction(c->transaction, log, id, error);
    ml_error_stack_drop(error);
    return r == 2;
}

}  // namespace

// Null on threads that are not serving a connection. The pointer is valid only while the handler
// on the same thread runs, so it must not be kept or handed to another thread.
const bp_connection_t *bp_server_current_connection() { return t_current_connection; }

// Serves one client from the text phase to the disconnect: login limits first, then a loop that
// reads a transaction name, checks it against the table, runs its half and moves the state, and
// last a teardown in fixed order. The network connection belongs to the caller and is not closed
// here.
void bp_server_connection_handler(server_t *master, cs_t *cs, ml_log *log) {
    auto *server = static_cast<bp_server_t *>(master->context);
    // Until the client has authenticated, each reply it owes and the whole
    // login are bounded by the master's time-out; the connection's own read
    // time-out comes back afterwards.
    const uint32_t login_ms = server->config != nullptr ? server->config->timeout_millisecs_value : 0;
    // Saved before the login limit replaces it, and put back once authentication succeeds.
    const uint64_t own_read_timeout_ms = cs->read_timeout_ms;
    if (login_ms != 0) {
        cs_set_read_timeout(cs, login_ms);
        // The deadline is in whole seconds and rounds up, so a short time-out does not become
        // zero: 1500 ms give 2 seconds and 1 ms gives 1.
        cs_set_deadline(cs, login_seconds(login_ms));
    }
    // Until it proves a secret the connection counts against its address's
    // share of the slots: an address that holds its share is refused at
    // once, so silent or reconnecting clients of one address cannot keep
    // every slot.
    // (The accept loop refused most such connections already, see
    // bp_server_admit; this is the count itself.)
    AnonymousSlot anonymous(server, cs_get_remote_address(cs));
    if (!anonymous.take(bp_server_anonymous_limit(master->max_clients.load()))) {
        refused_for_address(log, cs, master);
        bp_server_refuse(cs);
        return;
    }
    if (bp_trans_interactive_server(cs, log, cs_get_local_address(cs)) != 0) {
        if (log != nullptr) ml_log_flush(log);
        ml_network_log_write(log, ml_log_level::Information, "Disconnected.");
        return;
    }
    bp_connection_t *c = bp_connection_create(cs);
    c->server = server;
    c->master = master;
    transact_t *t = c->transaction;
    bool aborted = false;
    bool exception = tr_has_error(t);
    {
        std::lock_guard<std::mutex> hold(server->mutex);
        // From here on other threads can find the connection and ask it to end, so the server and
        // master pointers had to be set before.
        server->connections.push_back(c);
    }
    if (ml_error_stack *e = bp_connection_observe_register(c)) {
        ML_LOG(log, ml_log_level::Error, "%s", ml_error_stack_text(e, 3));
        ml_error_stack_drop(e);
    }
    // The flag points into the connection record. The previous one is kept and put back before the
    // record is destroyed, or the thread would go on watching freed memory.
    volatile uint8_t *previous_cancel = ms_get_thread_cancel_flag();
    ms_set_thread_cancel_flag(&c->cancel);
    t_current_connection = c;
    bool completed_one = false;
    while (!exception && !aborted) {
        c->current_transaction = BP_TRANSACTION_IDLE;
        tr_touch(t);
        // The client sends the transaction name on channel 0 and closes the channel after it. A
        // failure here, such as the client going away without End, is treated as an exception and
        // reported after the loop.
        ml_error_stack *e = tr_wait_eoc(t, 0);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            exception = true;
            break;
        }
        // A longer name is cut at 255 bytes. No row has a wire name that long, so it ends up as
        // unknown.
        char buffer[255];
        std::string name(buffer, tr_read(t, 0, buffer, sizeof buffer));
        uint32_t id = 0;
        // The rows Unknown, Idle and Munge have empty wire names. An empty name from the client
        // matches row 0 first, leaves id at 0 and is treated as unknown, so Idle and Munge cannot
        // be started from outside.
        for (uint32_t i = 0; i < BP_SERVER_TRANSACTION_COUNT; ++i) {
            if (name == bp_server_transactions[i].wire_name) {
                id = i;
                break;
            }
        }
        if (id == 0) {
            c->current_transaction = BP_TRANSACTION_UNKNOWN;
            ML_LOG(log, ml_log_level::Severe, "Unknown transaction.");
            ML_LOG(log, ml_log_level::Debug, "Unable to resolve transaction \"%s\".", name.c_str());
            aborted = true;
            break;
        }
        c->current_transaction = id;
        const bp_server_transaction_t &row = bp_server_transactions[id];
        uint32_t next = row.next_state == BP_CONNECTION_STATE_KEEP ? c->state : row.next_state;
        // States are single bits and allowed_states is a mask. The login walks through the table
        // this way: Hello needs 0x2 and leads to 0x4, SelectServer needs 0x4 and leads to 0x8,
        // Authenticate needs 0x8 and leads to 0x10. Ping allows 0x1C0, so in state 0x4 the test
        // gives 0 and it is refused.
        if ((c->state & row.allowed_states) == 0 || next == BP_CONNECTION_STATE_INVALID) {
            if (row.error_code_channel < 0 && id != BP_TRANSACTION_BNP4_SERVER && id != BP_TRANSACTION_BNP4_SOURCE) {
                // No error channels to answer on: the connection ends as for
                // an unknown transaction.
                ML_LOG(log, ml_log_level::Severe, "Invalid transaction order, \"%s\" cannot be called in this sequence.",
                       name.c_str());
                aborted = true;
                break;
            }
            ml_error_stack *error = ml_error_stack_create(
                BP_ERROR_SESSION, "Invalid transaction order, \"%s\" cannot be called in this sequence.", name.c_str());
            // A transaction out of order does not cost the client its connection, provided the
            // refusal could be completed. The state is left as it was.
            if (refuse(c, log, id, error)) aborted = true;
            continue;
        }
        if (next == BP_CONNECTION_STATE_GREETED) {
            aborted = true;
            break;
        }
        c->transaction_log = log != nullptr ? ml_log_create_child(log, "(%s)", row.display_name) : nullptr;
        ml_log *tlog = c->transaction_log;
        ml_network_log_write(tlog, ml_log_level::Debug, "Start transaction '%s'.", row.display_name);
        tr_touch(t);
        int result = 0;
        // The order of these checks decides which reason the client hears. The first three
        // refusals set result 2 and end the connection even if the reply went through; the later
        // two end it only when the reply failed.
        if (row.local_only && !local_client(cs)) {
            std::string host = remote_host(cs);
            ml_error_stack *error = ml_error_stack_create(BP_ERROR_CONNECTION_REJECTED, "Transaction %s from %s is not allowed.",
                                                          row.display_name, host.c_str());
            refuse(c, tlog, id, error);
            result = 2;
        } else if (administration(id) && !bp_server_may_administer(c)) {
            // On loopback every client is local: the method it authenticated
            // with decides, unless its virtual server grants administration.
            refuse(c, tlog, id, bp_server_security_refusal(c, id));
            result = 2;
        } else if (ms_termination_requested() && !row.on_termination) {
            // During termination only rows with on_termination set may still run, so that clients
            // can finish and leave. Authenticate must keep that flag: it has no error channels,
            // and a refusal here would run into the assertion in bp_server_refuse_transaction.
            ml_error_stack *error = ml_error_stack_create(BP_ERROR_CANCELLED, "Cannot process request, %s Terminating",
                                                          ms_hard_termination_requested() ? "Hard" : "Soft");
            refuse(c, tlog, id, error);
            result = 2;
        } else if (!offered(server, id)) {
            ml_error_stack *error = ml_error_stack_create(
                BP_ERROR_UNSUPPORTED, "The transaction \"%s\" is not supported by this server. Try upgrading the server.",
                row.display_name);
            // A completed refusal gives 1 and not 0, because 0 would move the connection to the
            // next state as if the transaction had run.
            result = refuse(c, tlog, id, error) ? 2 : 1;
        } else if (c->session == nullptr && (row.allowed_states & ~BP_CONNECTION_STATE_IN_TRANSACTION) == 0 &&
                   id != BP_TRANSACTION_TRANSACTION_FINISH) {
            // Reached the working state without a session (a remote session
            // ended): refused rather than run without a Blockpool.
            ml_error_stack *error = ml_error_stack_create(BP_ERROR_SESSION, "No Blockpool transaction is active.");
            result = refuse(c, tlog, id, error) ? 2 : 1;
        } else {
            // Taken once and used both for the delay and for the record afterwards, so both work
            // on the same key.
            const std::string vserver = bp_connection_get_vserver_id(c);
            if (id == BP_TRANSACTION_AUTHENTICATE) {
                // Failed attempts from this address slow its next ones down;
                // the wait is the server's, so the login deadline restarts.
                const uint64_t ms = bp_server_auth_delay_ms(server, cs_get_remote_address(cs), vserver.c_str());
                if (ms != 0) {
                    ML_LOG(tlog, ml_log_level::Information, "Authentication from %s delayed %lu ms after failures.",
                           remote_host(cs).c_str(), (unsigned long)ms);
                    auth_sleep(server, c, ms);
                }
                // Termination sets its deadline and the cancel flag under this same mutex.
                // Checking the flag under the lock ensures that a fresh login deadline does not
                // replace the 30 seconds of a connection already asked to end.
                std::lock_guard<std::mutex> hold(server->mutex);
                if (login_ms != 0 && c->cancel == 0) cs_set_deadline(cs, login_seconds(login_ms));
            }
            if (server->halves.before_half != nullptr) server->halves.before_half(server->halves.before_half_context, id);
            // The result starts at 2, so a half that raises before it sets one cannot look like a
            // success.
            HalfCall call{c, tlog, id, 2};
            ml_error_stack *raised = tr_try(t, run_half, &call);
            if (raised != nullptr) {
                // Only the fact that something was raised is needed here; the error to report is
                // fetched from the transaction object after the loop.
                ml_error_stack_drop(raised);
                exception = true;
            }
            result = call.result;
            if (id == BP_TRANSACTION_AUTHENTICATE) {
                const bool succeeded = !exception && result == 0;
                // An exception during authentication counts as a failure too, so breaking off the
                // exchange does not spare the client its delay.
                bp_server_auth_record(server, cs_get_remote_address(cs), vserver.c_str(), succeeded);
                // A secret proven: the connection no longer counts against
                // its address's share. Security None proves nothing.
                if (succeeded && c->security_method != BP_SECURITY_METHOD_NONE) anonymous.release();
                if (succeeded) {
                    // Logged in: a begun parcel is bounded by the virtual
                    // server's time-out; waiting for the next one is not.
                    cs_set_read_timeout(cs, own_read_timeout_ms);
                    {
                        std::lock_guard<std::mutex> hold(server->mutex);
                        if (c->cancel == 0) cs_clear_deadline(cs);
                    }
                    tr_set_parcel_timeout(t, c->vserver != nullptr ? c->vserver->timeout_millisecs_value : login_ms);
                }
            }
        }
        ml_network_log_write(tlog, ml_log_level::Debug, "End transaction '%s'.", row.display_name);
        if (c->transaction_log != nullptr) {
            // The child log belongs to this one transaction. The pointer is cleared so that the
            // connection does not refer to a destroyed log while it is idle.
            ml_log_destroy_child(c->transaction_log);
            c->transaction_log = nullptr;
        }
        // Leaves before the state is moved; after an exception the transaction stream can no
        // longer be used for another request.
        if (exception) break;
        completed_one = true;
        if (result == 0) {
            // Only result 0 moves the state. Result 1 falls through and the loop waits for the
            // next name in the same state.
            c->state = next;
            if (c->state == BP_CONNECTION_STATE_ENDED) break;
        } else if (result == 2) {
            aborted = true;
        }
    }
    (void)completed_one;
    c->current_transaction = BP_TRANSACTION_IDLE;
    if (exception) {
        ml_error_stack *e = bp_trans_exception_error(t);
        bp_trans_log_error(log, e);
        ml_error_stack_drop(e);
        aborted = true;
    }
    // The client left or failed in the middle of a transaction. The order matters: the session is
    // ended and destroyed first, then the blockpool it worked on is released, which needs
    // c->vserver, and only after that is the virtual server given back to the configuration.
    if (c->session != nullptr) {
        ml_error_stack *e = c->session->end(log).release();
        c->session.reset();
        if (e != nullptr) {
            bp_trans_log_error(log, e);
            ml_error_stack_drop(e);
            aborted = true;
        }
        if (c->vserver != nullptr) bp_server_access_release_blockpool(server->access, c->vserver);
    }
    if (c->vserver != nullptr) bp_config_vserver_release(server->config, c->vserver);
    // The remote client is ended through a function supplied in halves, which is told whether an
    // exception occurred; a true result marks the connection as aborted.
    if (c->remote_client != nullptr && server->halves.remote_client_end != nullptr) {
        if (server->halves.remote_client_end(c->remote_client, exception, log)) aborted = true;
    }
    c->remote_client = nullptr;
    if (ml_error_stack *e = bp_connection_observe_deregister(c)) ml_error_stack_drop(e);
    ms_set_thread_cancel_flag(previous_cancel);
    t_current_connection = nullptr;
    if (aborted) ML_LOG(log, ml_log_level::Severe, "The connection was aborted.");
    {
        std::lock_guard<std::mutex> hold(server->mutex);
        // Must come before the record is destroyed: the terminate functions walk this list under
        // the same mutex and read each connection they find.
        server->connections.remove(c);
    }
    bp_connection_destroy(c);
    // After an exception the cause has already been logged, so read and write errors of the
    // network connection are looked up only when the loop ended in another way.
    if (!exception) {
        if (ml_error_stack *e = cs_read_error(cs)) {
            ML_LOG(log, ml_log_level::Severe, "Error reading connection to client (cs_read_error). %s", ml_error_stack_text(e, 3));
            ml_error_stack_drop(e);
        }
        if (ml_error_stack *e = cs_write_error(cs)) {
            ML_LOG(log, ml_log_level::Severe, "Error writing connection to client (cs_write_error). %s",
                   ml_error_stack_text(e, 3));
            ml_error_stack_drop(e);
        }
    }
    if (log != nullptr) ml_log_flush(log);
    ml_network_log_write(log, ml_log_level::Information, "Disconnected.");
}

// ---------------------------------------------------------------------------
// Start

void bp_server_configure_master(bp_server_t *s, server_t *m, const char *listen_ip) {
    bp_config_t *cfg = s->config;
    m->name = "Blockpool";
    // An address passed by the caller wins over the configured one; both may be absent. "*" and no
    // setting come to the same empty text.
    m->listen_ip = listen_ip != nullptr ? listen_ip : (cfg->listen_ip.set ? cfg->listen_ip.text : "");
    if (m->listen_ip == "*") m->listen_ip.clear();
    m->server_ip = cfg->server_ip.set ? cfg->server_ip.text : "";
    m->client_ip = cfg->client_ip.set ? cfg->client_ip.text : "";
    m->port = cfg->port_value;
    m->port_timeout = cfg->port_retry_timeout_secs_value;
    m->hard_timeout = cfg->hard_termination_timeout_value;
    m->max_clients = cfg->max_clients_value;
    // The configuration and the master each have their own value for no limit, so it is translated
    // before the cast instead of being passed on as a number.
    m->max_memory = cfg->memory_limit_value == BP_CONFIG_NO_MEMORY_LIMIT ? SERVER_NO_MEMORY_LIMIT
                                                                        : int64_t(cfg->memory_limit_value);
    m->server_dir = cfg->server_dir.set ? cfg->server_dir.text : "";
    m->user = cfg->user.set ? cfg->user.text : "*";
    m->group = cfg->group.set ? cfg->group.text : "*";
    m->timeout_ms = cfg->timeout_millisecs_value;
    m->needs_super = cfg->needs_super_value;
    std::string pid = cfg->pid_file.set ? cfg->pid_file.text : "None";
    // "None" is how the configuration says that there is no pid file, and it becomes the empty
    // text. The log file below keeps the word "None", which bp_server_run tests for.
    m->pid_file = pid == "None" ? "" : pid;
    m->log_file = cfg->log_file.set ? cfg->log_file.text : "None";
    m->log = s->log;
    // The master calls back through these pointers. The handler and bp_server_admit recover the
    // server object from master->context, so context must be set before the master starts.
    m->connection = bp_server_connection_handler;
    m->set_memory = bp_server_set_memory_limit;
    m->rejected = bp_server_refuse;
    m->admit = bp_server_admit;
    m->periodic = nullptr;
    m->context = s;
}

// Builds the server and its master, serves until server_start returns and takes all down again.
// The access object is closed on both paths, including when the log file cannot be attached, but
// it is not destroyed here. The returned error, or null, belongs to the caller.
ml_error_stack *bp_server_run(o_stream *initerr, o_stream *diag, ml_log *log, bp_config_t *config, bool background,
                              void *context, bp_server_access_t *access) {
    server_t *m = server_create();
    m->initerr = initerr;
    m->diag = diag;
    m->background = background ? 1 : 0;
    bp_server_t *s = bp_server_create(config, context, log, access);
    bp_server_configure_master(s, m, nullptr);
    if (log != nullptr) {
        ml_log_set_level(log, ML_LOG_FILE, config->log_file_severity_value);
        ml_log_set_level(log, ML_LOG_STREAM, config->log_stream_severity_value);
        ml_log_set_level(log, ML_LOG_SYSLOG, config->log_system_severity_value);
    }
    ml_network_log_set_level(config->network_log_severity_value);
    ml_error_stack *e = nullptr;
    // An unusable log file stops the start: the error is returned and server_start is not reached.
    if (m->log_file != "None" && !m->log_file.empty() && log != nullptr) e = ml_log_attach_file(log, m->log_file.c_str());
    if (e != nullptr) {
        bp_server_access_close_all(access);
    } else {
        rope *version = rope_create_cstr("");
        param_version_text(version);
        ML_LOG(log, ml_log_level::Notice, "%s %s", "Blockpool", rope_cstr(version));
        rope_destroy(version);
        server_log_started(m);
        if (log != nullptr) ml_log_flush(log);
        // The master is listed only while server_start runs, so code going through the server's
        // masters does not meet one that is not yet started or already destroyed.
        bp_server_add_master(s, m);
        e = server_start(m);
        bp_server_remove_master(s, m);
        bp_server_access_close_all(access);
        server_log_stopped(m);
    }
    // The master goes first because its context points at the server object. bp_server_destroy
    // then asserts that no connection is left.
    server_destroy(m);
    bp_server_destroy(s);
    return e;
}
