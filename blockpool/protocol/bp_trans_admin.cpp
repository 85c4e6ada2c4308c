// Server administration transactions, both halves.
#include "blockpool/protocol/bp_trans_admin.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/ml_network_log.h"
#include "common/network/ml_trans_observe.h"
#include "common/network/server.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"

namespace {

// Takes ownership of e and destroys it: the caller gets the error that bp_trans_exception_error
// builds from the transaction's own state, not the text of the single call that failed.
ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

// False means the request never arrived whole. The server halves then return 2 at once without
// writing a reply, since the same transaction would have to carry it.
bool wait_request(transact_t *t) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e == nullptr) return true;
    ml_error_stack_drop(e);
    return false;
}

// Runs the exchange of a client half whose request is written: EOT, the
// server's EOT, the reply error, and (unless keep_open) the move on.
ml_error_stack *exchange(transact_t *t, bool move) {
    // The client halves mostly drop the errors of their writes. That works because a transport
    // failure stays latched in the transaction, so it comes back here at the EOT and is reported
    // once, through lost().
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    // The reply error has to be read before tr_next leaves this transaction. A caller that passes
    // move as false can still read further reply channels, and must call tr_next itself
    // afterwards.
    ml_error_stack *result = bp_trans_receive_error(t, 0, 1);
    if (move) {
        // A failed move outranks the reply: result is destroyed and the transport error returned,
        // so the caller gets one error to own in either case.
        e = tr_next(t);
        if (e != nullptr) {
            ml_error_stack_drop(result);
            return lost(t, e);
        }
    }
    return result;
}

// Everything queued on a channel (bounded by the transaction's receive budget).
std::string channel_all(transact_t *t, uint16_t channel) {
    // The string is sized by what is waiting now, so callers run this after the EOT, when the peer
    // has finished sending. The resize trims it to what tr_read really delivered.
    uint64_t n = tr_available(t, channel);
    std::string text(n, '\0');
    if (n != 0) text.resize(tr_read(t, channel, text.data(), n));
    return text;
}

// Empty items are kept: "a::b" gives "a", "" and "b", a trailing separator gives a last empty
// item, and empty text gives one empty item. The settings parsers therefore return early on empty
// text, and refuse a stray ':' through name_value.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        items.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return items;
}

// Cuts at the first '=', so "A=b=c" gives the name "A" and the value "b=c". "x", "=x" and "x=" are
// refused, and the outputs are then left untouched.
bool name_value(const std::string &item, std::string *name, std::string *value) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size()) return false;
    *name = item.substr(0, eq);
    *value = item.substr(eq + 1);
    return true;
}

// Setting names and the word "Unlimited" are compared without regard to case, so "maxclients"
// matches "MaxClients".
bool same(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// The digits-only test comes first because strtoull by itself accepts leading blanks and a sign,
// and would turn "-1" into a huge positive value. *out is written only on success.
ml_error_stack *parse_u32(const std::string &text, uint32_t *out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "\"%s\" is not a valid number.", text.c_str());
    }
    // strtoull reports overflow through errno and does not clear it on success, so a stale value
    // would look like a failure. 4294967295 passes; 4294967296 fits in 64 bits and is caught by
    // the comparison; a 30-digit number is caught by errno.
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > 0xFFFFFFFFull) {
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "\"%s\" is out of range.", text.c_str());
    }
    *out = uint32_t(v);
    return nullptr;
}

ml_error_stack *invalid_settings() {
    return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "The settings provided are invalid.");
}

}  // namespace

// ---------------------------------------------------------------------------
// ServerSet texts

ml_error_stack *bp_trans_server_set_apply(const char *text, bp_server_t *server, ml_log *log, bool apply) {
    // A null or empty text means no settings and succeeds, which is how a client changes only one
    // of the two ServerSet texts.
    std::string all = text != nullptr ? text : "";
    if (all.empty()) return nullptr;
    // The text is a list such as "MaxClients=50:LogFileSeverity=Debug". Items are handled from
    // left to right and the first bad one ends the call with its error; nothing is rolled back.
    for (const std::string &item : split(all, ':')) {
        std::string name, value;
        if (!name_value(item, &name, &value)) {
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Invalid single setting \"%s\".", item.c_str());
        }
        bool file = same(name, "LogFileSeverity"), stream = same(name, "LogStreamSeverity"),
             system = same(name, "LogSystemSeverity"), network = same(name, "NetworkLogSeverity");
        if (file || stream || system || network) {
            uint32_t level = ml_log_level_from_name(value.c_str());
            // A name that maps to None is refused, so these settings cannot be used to set a log's
            // level to None.
            if (level == ml_log_level::None) return invalid_settings();
            // With apply false the loop only validates. The client half relies on this: it passes
            // a null server and a null log, which must not be touched before this point.
            if (!apply) continue;
            // The network log level is set without a log object, so it takes effect even when log
            // is null; the other three are then skipped without an error.
            if (network) {
                ml_network_log_set_level(level);
            } else if (log != nullptr) {
                // Network was handled above, so when neither file nor stream is set the item can
                // only be the system log.
                ml_log_set_level(log, file ? ML_LOG_FILE : stream ? ML_LOG_STREAM : ML_LOG_SYSLOG, level);
            }
        } else if (same(name, "MaxClients")) {
            uint32_t n = 0;
            ml_error_stack *e = parse_u32(value, &n);
            // Each check runs only while e is still null, so the first failure is the one
            // reported. The accepted range is 1 to BP_SERVER_SET_MAX_CLIENTS, both ends included.
            if (e == nullptr && n == 0) {
                e = ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Value must be greater than 0.");
            }
            if (e == nullptr && n > BP_SERVER_SET_MAX_CLIENTS) {
                e = ml_error_stack_create(BP_ERROR_BAD_SETTINGS,
                                          "Maximum number of clients must not be greater than %u.",
                                          BP_SERVER_SET_MAX_CLIENTS);
            }
            if (e != nullptr) {
                // The specific message stays in the stack and two more general ones are pushed on
                // it; the code is set last, so the finished stack carries BP_ERROR_BAD_SETTINGS.
                ml_error_stack_push(e, "MaxClients setting invalid.");
                ml_error_stack_push(e, "The settings provided are invalid.");
                ml_error_stack_set_code(e, BP_ERROR_BAD_SETTINGS);
                return e;
            }
            if (!apply) continue;
            ML_ASSERT(server != nullptr, "NULL blockpool server.");
            // The lock keeps the list of masters stable during the walk. Each master gets the full
            // n; the limit is not divided among them.
            std::lock_guard<std::mutex> hold(server->masters_mutex);
            for (server_t *m : server->masters) server_set_max_clients(m, n);
        } else {
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "%s is not a run time setting.", name.c_str());
        }
    }
    return nullptr;
}

ml_error_stack *bp_trans_server_set_apply_vserver(const char *text, bp_config_vserver_t *vserver, ml_log *log,
                                                  bool apply) {
    // Works like bp_trans_server_set_apply, but MaxClients is the one name it accepts, and the
    // value may also be the word "Unlimited".
    std::string all = text != nullptr ? text : "";
    if (all.empty()) return nullptr;
    for (const std::string &item : split(all, ':')) {
        std::string name, value;
        if (!name_value(item, &name, &value)) {
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Invalid single vsetting \"%s\".", item.c_str());
        }
        if (!same(name, "MaxClients")) {
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "%s is not a run time setting.", name.c_str());
        }
        // n starts as unlimited and is overwritten only when a number is parsed. Unlike the
        // server-wide setting there is no range check here, so 0 is accepted.
        uint32_t n = BP_CONFIG_UNLIMITED;
        if (!same(value, "Unlimited")) {
            ml_error_stack *e = parse_u32(value, &n);
            if (e != nullptr) {
                ml_error_stack_push(e, "VServer MaxClients setting invalid.");
                ml_error_stack_push(e, "The settings provided are invalid.");
                ml_error_stack_set_code(e, BP_ERROR_BAD_SETTINGS);
                return e;
            }
        }
        // A null vserver is allowed even when applying: the text is still checked in full, but
        // nothing is stored.
        if (!apply || vserver == nullptr) continue;
        // Held from reading the old text to storing the new one, so the logged change and
        // connection count belong to the same moment as the update.
        std::lock_guard<std::mutex> hold(vserver->access);
        std::string old_text = vserver->max_clients.set ? vserver->max_clients.text : "unlimited";
        std::string new_text = value;
        // Lower case is for the log line only; the stored text keeps the spelling the client sent.
        std::transform(old_text.begin(), old_text.end(), old_text.begin(), ::tolower);
        std::transform(new_text.begin(), new_text.end(), new_text.begin(), ::tolower);
        ML_LOG(log, ml_log_level::Notice, "VServer \"%s\" setting MaxClients changed from %s to %s.",
               vserver->id.text.c_str(), old_text.c_str(), new_text.c_str());
        ML_LOG(log, ml_log_level::Notice, "VServer \"%s\" current connection count is %u.", vserver->id.text.c_str(),
               vserver->connections);
        // The number, the set flag and the text describe one setting and have to change together
        // under the lock. The next change reads the text back as its old value.
        vserver->max_clients_value = n;
        vserver->max_clients.set = true;
        vserver->max_clients.text = value;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Client halves

ml_error_stack *bp_trans_failure_set_client(transact_t *t, const char *list) {
    // Channel 0 names the transaction and channel 1 carries its argument, here the list the server
    // half reads with channel_all.
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "FailureSet"));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, list));
    ml_error_stack *result = exchange(t, false);
    if (ml_error_stack *e = tr_wait_eot(t)) ml_error_stack_drop(e);
    if (ml_error_stack *e = tr_next(t)) {
        ml_error_stack_drop(result);
        return lost(t, e);
    }
    return result;
}

ml_error_stack *bp_trans_failure_unset_client(transact_t *t) {
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "FailureUnSet"));
    ml_error_stack *result = exchange(t, false);
    if (ml_error_stack *e = tr_wait_eot(t)) ml_error_stack_drop(e);
    if (ml_error_stack *e = tr_next(t)) {
        ml_error_stack_drop(result);
        return lost(t, e);
    }
    return result;
}

ml_error_stack *bp_trans_flush_client(transact_t *t, uint32_t mask, bool empty_caches) {
    // A mask out of range is a caller's bug on this side. The server half checks the same limit
    // again and answers an error, because it cannot rely on what a peer sends.
    ML_ASSERT(mask <= BP_FLUSH_MASK_MAX, "Invalid flush type mask.");
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Flush"));
    // The mask goes out as a bare number, and the server half takes it only if exactly four bytes
    // are waiting on channel 1; nothing else may be written there.
    ml_error_stack_drop(tr_write_u32(t, 1, mask));
    ml_error_stack_drop(tr_send_eoc(t, 1));
    ml_error_stack_drop(tr_write_string_eoc(t, 2, empty_caches ? "Yes" : "No"));
    return exchange(t, true);
}

ml_error_stack *bp_trans_server_set_client(transact_t *t, const char *master_text, const char *vserver_text) {
    // Both texts are checked locally before anything is written. A bad one returns with the
    // transaction unused and not moved on, so no reply is owed on it.
    ml_error_stack *e = bp_trans_server_set_apply(master_text, nullptr, nullptr, false);
    if (e == nullptr) e = bp_trans_server_set_apply_vserver(vserver_text, nullptr, nullptr, false);
    if (e != nullptr) return e;
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "ServerSet"));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, master_text != nullptr ? master_text : ""));
    ml_error_stack_drop(tr_write_string_eoc(t, 2, vserver_text != nullptr ? vserver_text : ""));
    return exchange(t, true);
}

ml_error_stack *bp_trans_server_get_client(transact_t *t, char **text, bool flag) {
    *text = nullptr;
    ml_error_stack_drop(tr_write_string_eoc(t, 3, flag ? "Yes" : "No"));
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "ServerGet"));
    // Kept open because the text on channel 2 still has to be read before the move.
    ml_error_stack *result = exchange(t, false);
    if (result == nullptr) {
        // The caller owns the copy and releases it with free(). After a reply error *text stays
        // null.
        std::string value = channel_all(t, 2);
        *text = strdup(value.c_str());
    }
    // When the move fails the text is freed as well, so a caller that receives an error has
    // nothing to release but the error.
    if (ml_error_stack *e = tr_next(t)) {
        ml_error_stack_drop(result);
        free(*text);
        *text = nullptr;
        return lost(t, e);
    }
    return result;
}

ml_error_stack *bp_trans_server_reopen_logs_client(transact_t *t) {
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "ServerReopenLogs"));
    return exchange(t, true);
}

ml_error_stack *bp_trans_set_settings_client(transact_t *t, const bp_settings_array_t *settings) {
    ml_error_stack_drop(tr_write_string(t, 0, "SetSettings"));
    ml_error_stack *e = bp_settings_array_send_pre_v128(settings, t);
    // The settings could not be sent, so there is no exchange and no reply to wait for. The
    // transaction is still moved on before the send error is returned; if that move fails too, the
    // transport error replaces it.
    if (e != nullptr) {
        ml_error_stack *n = tr_next(t);
        if (n != nullptr) {
            ml_error_stack_drop(e);
            return lost(t, n);
        }
        return e;
    }
    return exchange(t, true);
}

ml_error_stack *bp_trans_status_receive(transact_t *t, array *receiver) {
    // Channel 2 holds the lengths of the status sets, so nothing can be decoded until something is
    // there. A failed wait is reported from the transaction's own state.
    if (!tr_wait_available(t, 2, 1)) return bp_trans_exception_error(t);
    // Data on channel 5 marks the old status format, which is refused before any of it is decoded.
    if (tr_available(t, 5) != 0) {
        return ml_error_stack_create(BP_ERROR_GENERIC,
                                     "Cannot process Blockpool v2.7 or earlier server status.\nIn order to "
                                     "receive status, please install Blockpool v2.8 or greater.");
    }
    // tr_try takes a plain function and one pointer, so the lambda cannot capture; its arguments
    // and its result travel in this struct.
    struct Args {
        array *sets;
        transact_t *t;
        ml_error_stack *result;
    } a{receiver, t, nullptr};
    ml_error_stack *e = tr_try(
        t, [](void *p) {
            auto *x = static_cast<Args *>(p);
            x->result = ml_trans_observe_receive_all(x->sets, x->t);
        },
        &a);
    // Two failures are kept apart: e is one raised inside tr_try and becomes the transaction's
    // error, while a.result is one the receiver returned normally and is passed on as it is.
    if (e != nullptr) {
        ml_error_stack_drop(a.result);
        ml_error_stack_drop(e);
        return bp_trans_exception_error(t);
    }
    return a.result;
}

ml_error_stack *bp_trans_status_client(transact_t *t, array *receiver) {
    ml_error_stack_drop(tr_write_string(t, 0, "Status"));
    ml_error_stack *result = exchange(t, false);
    // The status sets are decoded only when the server reported no error, and before tr_next.
    // Whatever the outcome, the move still happens.
    if (result == nullptr) result = bp_trans_status_receive(t, receiver);
    if (ml_error_stack *e = tr_next(t)) {
        ml_error_stack_drop(result);
        return lost(t, e);
    }
    return result;
}

ml_error_stack *bp_trans_terminate_client(transact_t *t, uint64_t connection_id) {
    if (ml_error_stack *e = tr_write_string_eoc(t, 0, "Terminate")) return e;
    // An id of 0 asks the server half to terminate all connections instead of a single one, so a
    // caller must not pass 0 for an unknown id.
    if (ml_error_stack *e = tr_write_u64(t, 1, connection_id)) return e;
    ml_error_stack_drop(tr_send_eoc(t, 1));
    return exchange(t, true);
}

// ---------------------------------------------------------------------------
// Server halves

int bp_trans_failure_set_server(transact_t *t, ml_log *log) {
    if (!wait_request(t)) return 2;
    std::string list = channel_all(t, 1);
    ml_error_stack *error = ml_failure_point_set_list(list.c_str());
    if (error == nullptr) {
        ML_LOG(log, ml_log_level::Debug, "%s: Set active failure point list \"%s\".", "FailureSet", list.c_str());
    }
    // Noted now because bp_trans_server_reply destroys the error. A refused list is still answered
    // in full, and only then does the function return 2, the same value as for a transport
    // failure.
    bool failed = error != nullptr;
    bp_trans_server_reply(t, log, error);
    if (!bp_trans_server_finish(t)) return 2;
    return failed ? 2 : 0;
}

int bp_trans_failure_unset_server(transact_t *t, ml_log *log) {
    if (!wait_request(t)) return 2;
    ML_LOG(log, ml_log_level::Debug, "%s: Resetting failure points.", "FailureUnSet");
    ml_failure_point_reset_all();
    bp_trans_server_reply(t, log, nullptr);
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_flush_server(transact_t *t, ml_log *log, bp::StoreSession *session) {
    if (!wait_request(t)) return 2;
    uint32_t mask = 0;
    uint8_t b[4];
    // The mask is big-endian: the bytes 00 00 01 02 give 1 * 256 + 2 = 258. With any other length
    // nothing is read and the mask stays 0.
    if (tr_available(t, 1) == 4 && tr_read(t, 1, b, 4) == 4) {
        mask = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    char text[255];
    // tr_read fills the buffer before the string copies it, and its return value is the length, so
    // no terminator is needed. Only the exact text "Yes" turns the option on; an empty channel
    // counts as no.
    bool empty = std::string(text, tr_read(t, 2, text, sizeof text)) == "Yes";
    ml_error_stack *error = nullptr;
    // Only a session of the local type is flushed. A null or other session is answered with an
    // error, and the transaction still finishes normally.
    if (session == nullptr ||
        session->type() != BP_SESSION_HANDLE_TYPE_LOCAL) {
        error = ml_error_stack_create(BP_ERROR_SESSION, "Invalid handle type.");
    } else if (mask > BP_FLUSH_MASK_MAX) {
        error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The flush type mask 0x%x is invalid.", mask);
    } else {
        // release() hands the error over as a raw pointer, which bp_trans_server_reply later
        // destroys.
        error = session->flush(log, mask, empty).release();
    }
    if (error != nullptr) ml_error_stack_push(error, "Error flushing the Blockpool.");
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_server_set_server(transact_t *t, ml_log *log, bp_server_t *server, bp_config_vserver_t *vserver) {
    if (!wait_request(t)) return 2;
    std::string master_text = channel_all(t, 1);
    std::string vserver_text = channel_all(t, 2);
    // The levels are changed on server->log, while the log parameter only serves the reply. The
    // vserver text is applied only after the master text succeeded, so an error there leaves the
    // vserver unchanged.
    ml_error_stack *error = bp_trans_server_set_apply(master_text.c_str(), server, server->log, true);
    if (error == nullptr) error = bp_trans_server_set_apply_vserver(vserver_text.c_str(), vserver, server->log, true);
    bool failed = error != nullptr;
    bp_trans_server_reply(t, log, error);
    if (!bp_trans_server_finish(t)) return 2;
    return failed ? 2 : 0;
}

int bp_trans_server_get_server(transact_t *t, ml_log *log) {
    if (!wait_request(t)) return 2;
    char text[255];
    (void)tr_read(t, 3, text, sizeof text);
    ml_error_stack_drop(tr_write_string_eoc(t, 2, ""));
    bp_trans_server_reply(t, log, nullptr);
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_server_reopen_logs_server(transact_t *t, ml_log *log, bp_server_t *server) {
    if (!wait_request(t)) return 2;
    // A server without a log has nothing to reopen and answers success. A failed reopen is
    // reported in the reply only; the function still returns 0.
    ml_error_stack *error = server->log != nullptr ? ml_log_reopen_file(server->log) : nullptr;
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_set_settings_server(transact_t *t, ml_log *log, bp::PoolHandle *handle) {
    if (!wait_request(t)) return 2;
    bp_settings_array_t *settings = bp_settings_array_create();
    ml_error_stack *error = bp_settings_array_receive_pre_v128(settings, t);
    if (error == nullptr && bp_settings_array_has(settings, BP_SETTINGS_INI_FILE_PATH)) {
        // The file the server reads its settings from is never a client's choice.
        error = ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "%s can only be changed locally.",
                                      bp_settings_name_of(BP_SETTINGS_INI_FILE_PATH));
    }
    // This check must stay ahead of the apply step, which dereferences handle. Each step runs only
    // while error is null, so the client hears of the first problem.
    if (error == nullptr && handle == nullptr) {
        error = ml_error_stack_create(BP_ERROR_SESSION, "The Blockpool is not open.");
    }
    if (error == nullptr) error = handle->apply_settings(log, settings, true).release();
    // Reached on success and on each refusal alike, so the array is released exactly once, after
    // apply_settings is done with it.
    bp_settings_array_destroy(settings);
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_status_server(transact_t *t, ml_log *log, bp_server_t *server, bp_connection_t *connection) {
    // Channels 2 to 4 carry the report, so their buffering is set before the first write to them.
    tr_set_buffering(t, 2, TR_BUFFERING_NONE, 0);
    tr_set_buffering(t, 3, TR_BUFFERING_NONE, 0);
    tr_set_buffering(t, 4, TR_BUFFERING_NONE, 0);
    if (!wait_request(t)) return 2;
    ml_observe *own = tr_get_observe(t);
    bool open = connection->vserver != nullptr && bp_server_access_is_open(server->access, connection->vserver);
    const char *state = "Running";
    // Hard termination is tested first, so it is the state shown when both kinds are requested.
    // The assertion below catches a termination that is neither.
    if (ms_hard_termination_requested()) {
        state = "Hard Terminating";
    } else if (ms_soft_termination_requested()) {
        state = "Soft Terminating";
    } else {
        ML_ASSERT(!ms_termination_requested(), "Received unknown termination signal.");
    }
    // These two values go into the asking connection's own set, and must be there before the loop
    // serialises it. They reach the client as part of that set, not on a channel of their own.
    if (own != nullptr) {
        ml_observe_set(own, "Blockpool Open?", open ? "Yes" : "No");
        ml_observe_set(own, "Server State", state);
    }
    std::string wanted = bp_connection_get_vserver_id(connection);
    ml_error_stack *error = nullptr;
    {
        // Held for the whole walk, writes included, because each c and its transaction are used
        // through pointers taken from the list.
        std::lock_guard<std::mutex> hold(server->mutex);
        for (bp_connection_t *c : server->connections) {
            // The report is limited to connections with the same vserver id as the one asking.
            if (bp_connection_get_vserver_id(c) != wanted) continue;
            ml_observe *set = tr_get_observe(c->transaction);
            if (set == nullptr) continue;
            error = ml_observe_refresh(set);
            rope *bytes = nullptr;
            uint64_t length = 0;
            if (error == nullptr) error = ml_trans_observe_serialise(set, &length, &bytes);
            // The asking connection is not skipped: a failure in its own set ends the report and
            // goes into the reply.
            if (error != nullptr && c != connection) {
                // Another connection whose transport failed is on its way
                // out: it is left out of the report, which goes on. Nothing
                // of its set has been written yet.
                ML_LOG(log, ml_log_level::Debug, "Status: connection [%lu] left out: %s",
                       (unsigned long)bp_connection_get_id(c), ml_error_stack_text(error, 3));
                ml_error_stack_drop(error);
                error = nullptr;
                if (bytes != nullptr) rope_destroy(bytes);
                continue;
            }
            // Each set is a length on channel 2, its bytes on channel 3 and a marker byte on
            // channel 4. Sets of 100 and 40 bytes give the lengths 100 and 40 and 140 bytes in a
            // row on channel 3, so only the lengths tell them apart.
            if (error == nullptr) error = tr_write_u32(t, 2, uint32_t(length));
            if (error == nullptr && length != 0) error = tr_write(t, 3, rope_cstr(bytes), length);
            if (error == nullptr) error = tr_write_u8(t, 4, 1);
            if (bytes != nullptr) rope_destroy(bytes);
            // An error left at this point ends the walk, since the remaining sets would go out on
            // the same transaction. The rope was destroyed just above, so leaving here leaks
            // nothing.
            if (error != nullptr) break;
        }
    }
    bool failed = error != nullptr;
    bp_trans_server_reply(t, log, error);
    if (!bp_trans_server_finish(t)) return 2;
    return failed ? 2 : 0;
}

int bp_trans_terminate_server(transact_t *t, ml_log *log, bp_server_t *server, bp_connection_t *connection) {
    if (!wait_request(t)) return 2;
    ml_error_stack *error = nullptr;
    uint8_t b[8];
    // Exactly eight bytes are required. A missing or short id must not pass as 0, because 0
    // selects every connection below.
    if (tr_available(t, 1) != 8 || tr_read(t, 1, b, 8) != 8) {
        error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid argument length.");
    } else {
        uint64_t id = 0;
        // Big-endian: each step shifts the earlier bytes up by eight bits, so six zero bytes
        // followed by 01 00 give 256.
        for (int i = 0; i < 8; ++i) id = id << 8 | b[i];
        if (id != 0) {
            // The asker's vserver id goes along with the target id. When the call returns an
            // error, it becomes the reply and no signal is logged.
            error = bp_server_terminate_connection(server, id, bp_connection_get_vserver_id(connection));
            if (error == nullptr) {
                ML_LOG(log, ml_log_level::Information, "Connection identifier [%lu] has been sent a terminate signal.",
                       (unsigned long)id);
            }
        } else {
            bp_server_terminate_all(server, bp_connection_get_id(connection), bp_connection_get_vserver_id(connection));
            ML_LOG(log, ml_log_level::Information, "All connections have been sent a terminate signal.");
        }
    }
    bp_trans_server_reply(t, log, error);
    // A refused request is reported to the client only through the reply: the function returns 0
    // and the session goes on, unlike FailureSet, ServerSet and Status, which return 2 after an
    // error.
    return bp_trans_server_finish(t) ? 0 : 2;
}
