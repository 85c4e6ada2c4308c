// Open, Close, TransactionStart and TransactionFinish, both halves.
#include "blockpool/protocol/bp_trans_open.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/compress.h"

namespace {

// Code of the errors the client raises about the settings an Open reply carries, so a caller can
// tell them from a transport failure.
constexpr int32_t kBadSettings = 9;
// Code for a TransactionStart while a session exists and for a TransactionFinish without one.
constexpr int32_t kSession = 10010;
constexpr int32_t kNetwork = 10021;

// Trades a transport failure for the error the transaction itself reports. It takes ownership of
// e, which may be null, so the caller must not touch e afterwards.
ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

// At most 255 bytes of a channel after its end.
bool channel_text(transact_t *t, uint16_t channel, std::string *text) {
    // Waiting for the channel's end first means the read below sees the complete value, not a
    // prefix that happened to arrive early.
    ml_error_stack *e = tr_wait_eoc(t, channel);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return false;
    }
    char buffer[255];
    // The buffer gets no terminator, so the string is built from the count tr_read returns; an
    // empty channel gives an empty text.
    text->assign(buffer, tr_read(t, channel, buffer, sizeof buffer));
    return true;
}

// Parses a signed decimal and leaves *value alone on failure. Twenty characters are enough for the
// longest int64_t, "-9223372036854775808"; empty text is refused, so callers with an optional
// field test for that first.
bool parse_i64(const std::string &text, int64_t *value) {
    if (text.empty() || text.size() > 20) return false;
    // strtoll sets errno on a range error but does not clear it on success, so an old value would
    // make a good number look bad. With it cleared, "9223372036854775808" is refused as one too
    // large.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // strtoll itself would accept a leading space or plus sign; both are refused here, as are
    // trailing characters such as in "12x".
    if (errno != 0 || end == nullptr || *end != '\0' || text[0] == ' ' || text[0] == '+') return false;
    *value = v;
    return true;
}

// Sends a number as decimal text, the form parse_i64 reads on the client. A write error is dropped
// here and not reported to the caller.
void write_number(transact_t *t, uint16_t channel, int64_t value) {
    std::string text = std::to_string(value);
    ml_error_stack_drop(tr_write(t, channel, text.data(), text.size()));
}

ml_error_stack *bad(const char *text) { return ml_error_stack_create(kBadSettings, "%s", text); }

// The received settings that size buffers and parsers.
ml_error_stack *check_received(const bp_settings_t *s) {
    int64_t parser = bp_settings_get_integer(s, BP_SETTINGS_BLOCKLET_PARSER);
    // These two parsers have their minimum, mean and maximum lengths checked, each against the
    // settings as a whole, so the three must already be stored. The helper's error code is
    // replaced to match the other refusals.
    if (parser == PF_ID_FLEX5 || parser == PF_ID_MD5) {
        for (uint64_t id : {BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, BP_SETTINGS_MEAN_BLOCKLET_LENGTH,
                            BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH}) {
            if (ml_error_stack *e = bp_settings_check_blocklet_lengths(s, id)) {
                ml_error_stack_set_code(e, kBadSettings);
                return e;
            }
        }
    } else {
        // For the remaining parsers just the mean is bounded: 64 and 1048576 pass, 63 and 1048577
        // do not.
        int64_t mean = bp_settings_get_integer(s, BP_SETTINGS_MEAN_BLOCKLET_LENGTH);
        if (mean < 64 || mean > (int64_t(1) << 20)) {
            return bad("The server sent a mean blocklet length outside 64 bytes to 1 MiB.");
        }
    }
    uint64_t width = bp_settings_get_tag_width(s);
    if (width < 1 || width > 32) return bad("The server sent a BLOB tag algorithm of an unusable width.");
    for (uint64_t id : {BP_SETTINGS_STORE_BUFFER_SIZE, BP_SETTINGS_RETRIEVE_BUFFER_SIZE}) {
        int64_t size = bp_settings_get_integer(s, id);
        // The sizes come from the peer as signed numbers, so zero and negative values must be
        // caught before one is used as a buffer length.
        if (size <= 0 || size > BP_OPEN_BUFFER_LIMIT) {
            return bad(id == BP_SETTINGS_STORE_BUFFER_SIZE
                           ? "The server sent a store buffer size outside 1 byte to 1 GiB."
                           : "The server sent a retrieve buffer size outside 1 byte to 1 GiB.");
        }
    }
    return nullptr;
}

// A request without arguments: name, EOT, reply error, next.
ml_error_stack *simple_client(transact_t *t, const char *name) {
    ml_error_stack_drop(tr_write_string(t, 0, name));
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    // The reply error is read before tr_next, which moves the transaction on to the next exchange.
    ml_error_stack *result = bp_trans_receive_error(t, 0, 1);
    e = tr_next(t);
    // If moving on fails, the connection's error outranks the server's reply, which is freed here.
    if (e != nullptr) {
        ml_error_stack_drop(result);
        return lost(t, e);
    }
    // An empty reply error is not proof of success: a transaction that has failed may also have
    // delivered nothing, so its state is checked too.
    if (result == nullptr && tr_has_error(t)) return bp_trans_exception_error(t);
    return result;
}

}  // namespace

// Settings are stored one by one while they are parsed, so after an error the object may hold a
// mix of old and new values and must not be used. The caller must initialise *compression_set,
// since the fallback below adds to it. The returned error belongs to the caller.
ml_error_stack *bp_trans_open_client(transact_t *t, uint32_t mode, bp_settings_t *settings,
                                     uint32_t *settings_count, uint64_t *compression_set,
                                     std::string *directory) {
    directory->clear();
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Open"));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, mode == BP_RECOVER_FOREGROUND ? "RecoverForeground"
                                                                 : "RecoverBackground"));
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *result = bp_trans_receive_error(t, 0, 1);
    std::string text;
    struct Field {
        uint16_t channel;
        uint64_t id;
        const char *message;
    };
    // Binds a reply channel to the setting it fills and the error for a bad value. The channel
    // numbers must agree with the table in bp_trans_open_server; the order decides which of
    // several bad values is reported.
    static const Field fields[] = {
        {2, BP_SETTINGS_BLOCKLET_PARSER, "The server sent an unknown Blockpool blocklet parser."},
        {3, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, "Could not parse minimum blocklet length sent from server."},
        {4, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, "Could not parse mean blocklet length sent from server."},
        {5, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, "Could not parse maximum blocklet length sent from server."},
        {6, BP_SETTINGS_HASH_FUNCTION, "The server sent an unknown Blockpool hash function."},
        {7, BP_SETTINGS_BLOB_TAG, "The server sent an unknown BLOB tag algorithm."},
        {9, BP_SETTINGS_RETRIEVE_BUFFER_SIZE, "Could not parse retrieve buffer size sent from server."},
        {8, BP_SETTINGS_STORE_BUFFER_SIZE, "Could not parse store buffer size sent from server."},
    };
    for (const auto &f : fields) {
        // After a reply error no settings are read, but control still reaches tr_next below, so
        // the exchange is completed.
        if (result != nullptr) break;
        if (!channel_text(t, f.channel, &text)) return lost(t, result);
        int64_t value = 0;
        bool ok = parse_i64(text, &value);
        if (ok && f.id == BP_SETTINGS_BLOCKLET_PARSER) {
            // The range is tested before the cast to int32_t; otherwise a large value could wrap
            // to a valid parser id.
            ok = value >= 0 && value < PF_ID_NONE && blocklet_parser_find(int32_t(value)) != nullptr;
        }
        if (ok && f.id == BP_SETTINGS_HASH_FUNCTION) ok = bp_settings_signature_id(value) != 25;
        if (ok && f.id == BP_SETTINGS_BLOB_TAG) ok = bp_settings_check_blob_tag_algorithm(value) != 3;
        if (!ok) {
            result = bad(f.message);
            break;
        }
        bp_settings_set_integer(settings, f.id, value);
    }
    if (result == nullptr) {
        if (!channel_text(t, 11, &text)) return lost(t, result);
        int64_t value = 0;
        // An empty field counts as 0. Values 0 to 11 are accepted, so "12" or "-1" fails the open.
        if (!text.empty() && (!parse_i64(text, &value) || value < 0 || value > 11)) {
            result = bad("Could not parse compression algorithm sent from server.");
        } else {
            bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, value);
        }
    }
    if (result == nullptr) {
        if (!channel_text(t, 12, &text)) return lost(t, result);
        int64_t value = 0;
        if (!text.empty() && !parse_i64(text, &value)) {
            result = bad("Could not parse repository ID sent from server.");
        } else {
            // The ID travels as a signed number and is cast back here: 18446744073709551615 is
            // sent as "-1" and becomes the same 64 bits again. Negative text is therefore valid,
            // and an empty field gives 0.
            bp_settings_set_repository_id(settings, uint64_t(value));
        }
    }
    // Kept apart from result so that a bad count does not stop the checks and reads that follow;
    // *settings_count then stays 0xFFFFFFFF, as it does for an empty field.
    ml_error_stack *count_error = nullptr;
    if (result == nullptr) {
        if (!channel_text(t, 14, &text)) return lost(t, result);
        *settings_count = 0xFFFFFFFF;
        if (!text.empty()) {
            int64_t value = 0;
            if (!parse_i64(text, &value) || value < 0 || value > 0xFFFFFFFF) {
                count_error = ml_error_stack_create(kNetwork,
                                                    "Could not parse settings count sent from "
                                                    "server: %s",
                                                    "Bad decimal constant.");
            } else {
                *settings_count = uint32_t(value);
            }
        }
        // Runs after the loop because the blocklet lengths are judged together, not one at a time
        // as they arrive.
        result = check_received(settings);
    }
    if (result == nullptr) {
        e = tr_wait_eoc(t, 10);
        if (e != nullptr) return lost(t, e);
        char buffer[4096];
        uint64_t n;
        // Bounds what a peer can make the client hold: reading stops once 65536 bytes are there,
        // with an overshoot of less than one buffer.
        while (directory->size() < 65536 && (n = tr_read(t, 10, buffer, sizeof buffer)) != 0) {
            directory->append(buffer, n);
        }
        uint8_t set[8];
        // The set is taken only when exactly 8 bytes came, highest byte first: a last pair of 01
        // 02 after zeros gives 258. Otherwise the server's one compression function, if not 0, is
        // added to the caller's set.
        if (tr_available(t, 13) == 8 && tr_read(t, 13, set, 8) == 8) {
            uint64_t v = 0;
            for (uint8_t b : set) v = v << 8 | b;
            *compression_set = v;
        } else {
            int64_t function = bp_settings_get_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION);
            if (function != 0) *compression_set = compress_set_add(*compression_set, uint32_t(function));
        }
    }
    // Also reached after a refused setting or a reply error, so the transaction is ready for
    // another request.
    e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(result);
        ml_error_stack_drop(count_error);
        return lost(t, e);
    }
    // The count error is returned only if nothing else went wrong; otherwise it is freed.
    if (result == nullptr) result = count_error;
    else ml_error_stack_drop(count_error);
    return result;
}

int bp_trans_open_server(transact_t *t, ml_log *log, const bp_config_vserver_t *vserver,
                         bp_server_access_t *access, bp::PoolHandle **handle) {
    *handle = nullptr;
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    char buffer[255];
    std::string mode(buffer, tr_read(t, 1, buffer, sizeof buffer));
    // Anything but the exact word for foreground recovery, an empty channel included, means
    // background.
    uint32_t recovery = mode == "RecoverForeground" ? BP_RECOVER_FOREGROUND : BP_RECOVER_BACKGROUND;
    ml_error_stack *error = bp_server_access_open_blockpool(access, vserver, recovery, handle);
    // A kept handle whose pool could not be opened again answers why.
    if (error == nullptr && (error = (*handle)->check_open(log).release()) != nullptr) *handle = nullptr;
    // Noted before the reply, because the error is handed over to bp_trans_server_reply.
    bool failed = error != nullptr;
    bp_trans_server_reply(t, log, error);
    if (!failed) {
        const bp_settings_t *s = (*handle)->settings();
        // The sending side of the client's field table, plus channel 11; a channel changed here
        // must change there too.
        static const std::pair<uint16_t, uint64_t> numbers[] = {
            {2, BP_SETTINGS_BLOCKLET_PARSER},     {3, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH},
            {4, BP_SETTINGS_MEAN_BLOCKLET_LENGTH}, {5, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH},
            {6, BP_SETTINGS_HASH_FUNCTION},       {7, BP_SETTINGS_BLOB_TAG},
            {9, BP_SETTINGS_RETRIEVE_BUFFER_SIZE}, {8, BP_SETTINGS_STORE_BUFFER_SIZE},
            {11, BP_SETTINGS_COMPRESSION_FUNCTION},
        };
        for (const auto &[channel, id] : numbers) write_number(t, channel, bp_settings_get_integer(s, id));
        write_number(t, 12, int64_t(bp_settings_get_repository_id(s)));
        std::string count = std::to_string(bp_settings_count(s));
        ml_error_stack_drop(tr_write(t, 14, count.data(), count.size()));
        const char *directory = (*handle)->directory();
        ml_error_stack_drop(tr_write(t, 10, directory, strlen(directory)));
        uint64_t set = compress_set_available();
        uint8_t bytes[8];
        // Highest byte first, matching the client's shift loop: i = 0 shifts by 56, i = 7 by 0.
        for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(set >> (56 - 8 * i));
        ml_error_stack_drop(tr_write(t, 13, bytes, 8));
    }
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_close_server(transact_t *t, ml_log *log, const bp_config_vserver_t *vserver,
                          bp_server_access_t *access) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    // A failure to close goes to the client as the reply error and does not by itself give result
    // 2.
    bp_trans_server_reply(t, log, bp_server_access_close_blockpool(access, vserver));
    return bp_trans_server_finish(t) ? 0 : 2;
}

ml_error_stack *bp_trans_transaction_start_client(transact_t *t) {
    return simple_client(t, "TransactionStart");
}

ml_error_stack *bp_trans_transaction_finish_client(transact_t *t) {
    ml_error_stack *e = simple_client(t, "TransactionFinish");
    if (e != nullptr) ml_error_stack_push(e, "Unable to finish the current transaction.");
    return e;
}

// Returns true when the start failed, unlike the 0 or 2 of Open and Close. On success the session
// keeps its hold on the blockpool until bp_trans_transaction_finish_server releases it.
bool bp_trans_transaction_start_server(transact_t *t, ml_log *log, bp_server_access_t *access,
                                       const bp_config_vserver_t *vserver,
                                       std::unique_ptr<bp::StoreSession> *session) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return true;
    }
    ml_error_stack *error = nullptr;
    // A second start is refused and leaves the running session as it is.
    if (*session != nullptr) {
        error = ml_error_stack_create(kSession, "Attempt to create a handle when one is already created.");
    } else {
        bp::PoolHandle *handle = nullptr;
        error = bp_server_access_get_blockpool(access, vserver, &handle);
        if (error == nullptr) {
            error = handle->start_session(log, session).release();
            if (error != nullptr) {
                // The session is dropped before the blockpool it was started on is released, and
                // the release balances the get above, since no finish will follow.
                session->reset();
                bp_server_access_release_blockpool(access, vserver);
            }
        }
    }
    bool failed = error != nullptr;
    bp_trans_server_reply(t, log, error);
    bp_trans_server_finish(t);
    return failed;
}

bool bp_trans_transaction_finish_server(transact_t *t, ml_log *log, bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver,
                                        std::unique_ptr<bp::StoreSession> *session) {
    ml_error_stack *e = tr_wait_eot(t);
    // No early return here, unlike the other server halves: even if the request broke off, the
    // session must be ended and the blockpool released.
    if (e != nullptr) ml_error_stack_drop(e);
    ml_error_stack *error = nullptr;
    if (*session != nullptr) {
        // The order matters: end the session, destroy it, then release the blockpool beneath it.
        // An error from end is kept for the reply but does not keep the session alive.
        error = (*session)->end(log).release();
        session->reset();
        bp_server_access_release_blockpool(access, vserver);
    } else {
        error = ml_error_stack_create(kSession, "Attempt to destroy a handle when none is create.");
    }
    // With the transaction broken nobody can receive a reply, so the error is logged instead, and
    // the owning pointer frees it afterwards.
    if (!tr_has_error(t)) {
        bp_trans_server_reply(t, log, error);
        bp_trans_server_finish(t);
    } else if (error != nullptr) {
        const ml::ErrorStackPtr owned(error);
        bp_trans_log_error(log, error);
    }
    // The outcome travels in the reply or the log, not in this value.
    return false;
}
