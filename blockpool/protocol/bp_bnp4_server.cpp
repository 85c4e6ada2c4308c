// The BNP4Server transaction; see the header.
#include "blockpool/protocol/bp_bnp4_server.h"

#include <stdio.h>

#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_tag_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Both end marks and the next transaction.
ml_error_stack *end_transaction(transact_t *t) {
    // Our mark goes out before we wait for the peer's; if both sides waited first, neither would
    // send. The first error skips the remaining steps.
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    return e;
}

// An unusable value is replaced, not clamped: zero, a negative number or one above the limit gives
// the fallback. The test is on the signed value, so -1 does not become a huge count.
uint32_t setting_u32(const bp_settings_t *settings, uint64_t id, uint32_t fallback) {
    int64_t v = bp_settings_get_integer(settings, id);
    return v > 0 && v <= int64_t(BP_BNP4_MENU_SIZE_LIMIT) ? uint32_t(v) : fallback;
}

}  // namespace

// Writes only the answer; the caller still has to exchange the end marks.
ml_error_stack *bp_bnp4_server_cancel(transact_t *t) {
    return tr_write_string_eoc(t, BP_BNP4_CHANNEL_STRING, "Cancelled");
}

int bp_bnp4_server_hello(const bp_server_session_call_t *call) {
    transact_t *t = call->transaction;
    ml_log *log = call->log;
    const bp_settings_t *settings = call->session->settings();
    uint32_t pending = setting_u32(settings, BP_SETTINGS_BNP4_PENDING_MENU_COUNT, BP_BNP4_DEFAULT_PENDING_MENUS);
    uint32_t menu = setting_u32(settings, BP_SETTINGS_BNP4_MENU_COUNT, BP_BNP4_DEFAULT_MENU_SIZE);
    if (pending > 1024) pending = 1024;
    uint32_t flags = 0;
    // Stays 2 when the control channel holds no open message, and flags then stay 0.
    uint16_t offered = 2;
    if (tr_available(t, BP_BNP4_CHANNEL_CONTROL) != 0) {
        bp_bnp4_header_t h;
        ml_error_stack *e = bp_bnp4_read_header(t, BP_BNP4_CHANNEL_CONTROL, &h);
        if (e == nullptr) e = bp_bnp4_read_open(t, &h, &flags, &offered);
        if (e != nullptr) {
            bp_trans_log_error(log, e);
            ml_error_stack_drop(e);
            e = bp_bnp4_server_cancel(t);
            if (e == nullptr) e = end_transaction(t);
            // A refusal whose answer and end marks went through leaves the connection usable for
            // another transaction (1); a failure on the way ends it (2).
            int result = e == nullptr ? 1 : 2;
            ml_error_stack_drop(e);
            return result;
        }
    }
    uint32_t version = offered < BP_BNP4_VERSION_HIGHEST ? offered : BP_BNP4_VERSION_HIGHEST;
    ML_LOG(log, ml_log_level::Debug, "BNP4 version %u.", version);
    char answer[32];
    snprintf(answer, sizeof answer, "BNP4Server_V%u", version);
    ml_error_stack *e = tr_write_string_eoc(t, BP_BNP4_CHANNEL_STRING, answer);
    if (e == nullptr) e = tr_reset_channel(t, BP_BNP4_CHANNEL_STRING);
    // The client is told the same pending count that the receiving session is given below.
    if (e == nullptr) e = bp_bnp4_write_config(t, pending, menu, BP_BNP4_DEFAULT_HEADER_FORMAT);
    if (e == nullptr) {
        bp_store_parsed_options_t options;
        options.cancel_removal = (flags & BP_BNP4_OPEN_SKIP_COMPACTION) ? 1 : 0;
        // Below version 5 these two flags are not taken over, even if the client set them: an
        // offer of 4 with both set leaves the options at their defaults.
        if (version == 5) {
            options.skip_compression = (flags & BP_BNP4_OPEN_SKIP_COMPRESSION) ? 1 : 0;
            options.skipped_filter = (flags & BP_BNP4_OPEN_SKIPPED_FILTER) ? 1 : 0;
        }
        options.initial_references = 1;
        bp_bnp4_tag_t tag;
        e = bp_bnp4_replicate_receive(call->session, t, pending, &options, version, &tag,
                                      tr_get_observe(t), log);
    }
    // After a failed session no end marks are exchanged; the error is logged and dropped here, and
    // the caller learns of it only through result 2.
    if (e == nullptr) e = end_transaction(t);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        ml_error_stack_drop(e);
        return 2;
    }
    return 0;
}
