// Ping, QueryBLOB, QueryBLOBLength and StoreParsedTag, both halves.
#include "blockpool/protocol/bp_trans_query.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"

namespace {

// Takes the low-level error of a failed read and gives the caller the common network error in its
// place, so that a loss in the middle of a result looks like any other transport failure.
ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

// A tag request: name with EOC, tag bytes on channel 1.
void write_tag_request(transact_t *t, const char *name, const uint8_t *tag, uint64_t length) {
    // Write errors are dropped here and in the other request writers. Each client half calls
    // bp_trans_client_exchange next and takes a transport failure from there.
    ml_error_stack_drop(tr_write_string_eoc(t, 0, name));
    // An empty tag writes no bytes, but the channel is still ended; the server then finds a length
    // other than its tag width and refuses the request.
    if (length != 0) ml_error_stack_drop(tr_write(t, 1, tag, length));
    ml_error_stack_drop(tr_send_eoc(t, 1));
}

// Reads the tag of a server request: exactly the tag width, else NULL
// with the error.
ml_error_stack *read_tag(transact_t *t, uint64_t width, uint8_t *tag, const char *reference) {
    // The width is checked first because tag has room for BP_TAG_WIDTH_MAX bytes only. The
    // available length must then match exactly: with a width of 18, both 17 and 19 bytes are
    // refused. This relies on the caller having waited for the end of the transaction, so that the
    // whole tag has arrived.
    if (width == 0 || width > BP_TAG_WIDTH_MAX || tr_available(t, 1) != width ||
        tr_read(t, 1, tag, width) != width) {
        // The reference tells which server half refused the tag: CDD74710 is QueryBLOB and
        // AE3C3442 is QueryBLOBLength.
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_NETWORK, "Internal reference #%s.", reference);
        ml_error_stack_push(e, "Error retrieving BLOB tag.");
        return e;
    }
    return nullptr;
}

// The request of a tag query on the server: waits for the client's EOT
// (false on a transport failure) and reads the tag of the session's width
// into tag[BP_TAG_WIDTH_MAX]; *error gets what read_tag answers.
bool read_tag_request(transact_t *t, bp::StoreSession *session,
                      const char *reference, uint8_t *tag, uint64_t *width, ml_error_stack **error) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return false;
    }
    *width = session->tag_length();
    *error = read_tag(t, *width, tag, reference);
    // True also when the tag was bad: the connection still works, so the caller answers *error to
    // the client instead of dropping the connection.
    return true;
}

}  // namespace

ml_error_stack *bp_trans_ping_client(transact_t *t) {
    ml_error_stack_drop(tr_write_string(t, 0, "Ping"));
    ml_error_stack *result = nullptr;
    // Two kinds of error are kept apart here, as in the other client halves. The returned one
    // means that the exchange itself failed, and it goes straight back to the caller. The one in
    // result is the server's answer; it passes through bp_trans_client_next, which readies the
    // connection for the next transaction.
    ml_error_stack *e = bp_trans_client_exchange(t, &result);
    if (e != nullptr) return e;
    return bp_trans_client_next(t, result);
}

// Returns 2 when the connection failed, 1 when an error was answered and 0 otherwise.
int bp_trans_ping_server(transact_t *t, ml_log *log) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    ML_LOG(log, ml_log_level::Debug, "Ping.");
    ml_error_stack *error = nullptr;
    // A server that is shutting down refuses even a Ping, so the client learns of it without
    // sending real work.
    if (ms_termination_requested()) {
        error = ml_error_stack_create(BP_ERROR_CANCELLED, "Cannot process request, %s Terminating",
                                      ms_hard_termination_requested() ? "Hard" : "Soft");
    }
    // Noted now, because the reply is handed the error and it must not be looked at afterwards.
    bool failed = error != nullptr;
    bp_trans_server_reply(t, log, error);
    if (!bp_trans_server_finish(t)) return 2;
    return failed ? 1 : 0;
}

// Reads the count from channel 2, the length from channel 3, the four values from channels 4 to 7
// and the last value from channel 8. Everything is collected in locals and copied out together, so
// a reply that breaks off after the count leaves the outputs cleared.
ml_error_stack *bp_trans_query_blob_client(transact_t *t, const uint8_t *tag, uint64_t tag_length,
                                           uint32_t *references, uint64_t *length,
                                           uint32_t values[4], uint64_t *last) {
    *references = 0;
    *length = 0;
    for (int i = 0; i < 4; ++i) values[i] = 0;
    *last = 0xFFFFFFFFFFFFFFFFull;
    write_tag_request(t, "QueryBLOB", tag, tag_length);
    ml_error_stack *result = nullptr;
    ml_error_stack *e = bp_trans_client_exchange(t, &result);
    if (e != nullptr) return e;
    if (ml_error_stack_code_or_zero(result) == BP_ERROR_BLOB_NOT_FOUND) {
        // An older server's answer for a BLOB it does not hold: the
        // outputs stay cleared, as a current server's count of 0 leaves them.
        ml_error_stack_drop(result);
        return bp_trans_client_next(t, nullptr);
    }
    if (result == nullptr) {
        uint8_t b[8];
        // The count must be exactly four bytes, most significant first: 00 00 01 02 is 258.
        if (tr_available(t, 2) != 4 || tr_read(t, 2, b, 4) != 4) {
            result = ml_error_stack_create(BP_ERROR_NETWORK, "Error retrieving BLOB reference count.");
        } else {
            uint32_t r = uint32_t(ml_load_be_n(b, 4));
            if (tr_available(t, 3) != 8 || tr_read(t, 3, b, 8) != 8) {
                result = ml_error_stack_create(BP_ERROR_NETWORK, "Error retrieving BLOB length.");
            } else {
                uint64_t l = ml_load_be_n(b, 8);
                uint32_t v[4] = {0, 0, 0, 0};
                for (int i = 0; i < 4; ++i) {
                    // These four channels are optional: one that is missing or has another size
                    // leaves its value at 0 and does not fail the query.
                    if (tr_available(t, uint16_t(4 + i)) == 4 && tr_read(t, uint16_t(4 + i), b, 4) == 4) {
                        v[i] = uint32_t(ml_load_be_n(b, 4));
                    }
                }
                // Channel 8 is optional too; without it the output keeps its all-ones start value.
                uint64_t z = 0xFFFFFFFFFFFFFFFFull;
                if (tr_available(t, 8) == 8 && tr_read(t, 8, b, 8) == 8) z = ml_load_be_n(b, 8);
                *references = r;
                *length = l;
                for (int i = 0; i < 4; ++i) values[i] = v[i];
                *last = z;
            }
        }
    }
    return bp_trans_client_next(t, result);
}

// An error that was answered still returns 0, since the connection can go on; 2 is kept for a
// transport failure.
int bp_trans_query_blob_server(transact_t *t, ml_log *log, bp::StoreSession *session) {
    uint8_t tag[BP_TAG_WIDTH_MAX];
    uint64_t width = 0;
    ml_error_stack *error = nullptr;
    if (!read_tag_request(t, session, "CDD74710", tag, &width, &error)) return 2;
    bp_blob_query_t q;
    // A bad tag skips the store and goes out as the answer. release() passes ownership of the
    // store's error on to the reply.
    if (error == nullptr) error = session->query_blob(log, tag, width, &q).release();
    if (ml_error_stack_code_or_zero(error) == BP_ERROR_BLOB_NOT_FOUND) {
        // Not stored: answered as a reference count and length of 0.
        ml_error_stack_drop(error);
        error = nullptr;
        // Cleared again so that nothing the store left in q before failing is sent.
        q = bp_blob_query_t{};
    }
    if (error == nullptr) {
        ml_error_stack_drop(tr_write_u32(t, 2, q.references));
        ml_error_stack_drop(tr_write_u64(t, 3, q.length));
        for (int i = 0; i < 4; ++i) ml_error_stack_drop(tr_write_u32(t, uint16_t(4 + i), q.values[i]));
        ml_error_stack_drop(tr_write_u64(t, 8, q.last));
    }
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}

ml_error_stack *bp_trans_query_blob_length_client(transact_t *t, const uint8_t *tag,
                                                  uint64_t tag_length, bool *exists,
                                                  uint64_t *length) {
    *exists = false;
    *length = 0;
    write_tag_request(t, "QueryBLOBLength", tag, tag_length);
    ml_error_stack *result = nullptr;
    ml_error_stack *e = bp_trans_client_exchange(t, &result);
    if (e != nullptr) return e;
    if (result == nullptr) {
        char text[255];
        // tr_read fills text before the string constructor copies from it, because arguments are
        // evaluated before the constructor runs. The length comes from tr_read, so no terminator
        // is needed.
        std::string answer(text, tr_read(t, 2, text, sizeof text));
        uint8_t b[8];
        // "Yes" counts only together with an eight-byte length. A "Yes" without one falls into the
        // next branch and becomes an error, as does any other text; "No" leaves both outputs
        // cleared.
        if (answer == "Yes" && tr_available(t, 3) == 8 && tr_read(t, 3, b, 8) == 8) {
            *exists = true;
            *length = ml_load_be_n(b, 8);
        } else if (answer != "No") {
            result = ml_error_stack_create(BP_ERROR_NETWORK, "Error retrieving BLOB length.");
        }
    }
    return bp_trans_client_next(t, result);
}

int bp_trans_query_blob_length_server(transact_t *t, ml_log *log, bp::StoreSession *session) {
    uint8_t tag[BP_TAG_WIDTH_MAX];
    uint64_t width = 0;
    ml_error_stack *error = nullptr;
    if (!read_tag_request(t, session, "AE3C3442", tag, &width, &error)) return 2;
    bool exists = false;
    uint64_t length = 0;
    if (error == nullptr) {
        error = session->query_blob_length(log, tag, width, &exists, &length).release();
    }
    // The length is sent with "No" as well; the client ignores it in that case.
    if (error == nullptr) {
        ml_error_stack_drop(tr_write_string(t, 2, exists ? "Yes" : "No"));
        ml_error_stack_drop(tr_write_u64(t, 3, length));
    }
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}

ml_error_stack *bp_trans_store_parsed_tag_client(transact_t *t, const bp_server_features_t *features,
                                                 const uint8_t *tag, uint64_t tag_length,
                                                 uint32_t references, bool option,
                                                 bp_statistics_operation_t *statistics) {
    bool has_statistics =
        features != nullptr && bp_server_features_has(features, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    // Cleared before anything can fail, so that no return leaves a previous call's numbers in
    // place.
    bp_statistics_operation_init(statistics);
    write_tag_request(t, "StoreParsedTag", tag, tag_length);
    ml_error_stack_drop(tr_write_u32(t, 2, references));
    ml_error_stack_drop(tr_send_eoc(t, 2));
    ml_error_stack_drop(tr_write_string_eoc(t, 3, option ? "Yes" : "No"));
    ml_error_stack *result = nullptr;
    ml_error_stack *e = bp_trans_client_exchange(t, &result);
    if (e != nullptr) return e;
    // Three 64-bit numbers take 24 bytes, so more than 23 must be there. A server that has the
    // feature may still leave them out, and the statistics then stay cleared.
    if (has_statistics && tr_available(t, 2) > 23 && result == nullptr) {
        uint64_t v[3] = {0, 0, 0};
        for (int i = 0; i < 3 && e == nullptr; ++i) e = tr_read_u64(t, 2, &v[i]);
        // The stream broke between the numbers: the result is cleared again and the loss reported,
        // even though the server's answer was a success.
        if (e != nullptr) {
            bp_statistics_operation_init(statistics);
            return lost(t, e);
        }
        bp_statistics_operation_set(statistics, v[0], v[1], v[2]);
    }
    return bp_trans_client_next(t, result);
}

int bp_trans_store_parsed_tag_server(transact_t *t, ml_log *log, bp::StoreSession *session,
                                     ml_error_stack *adding_refused) {
    // Owns the refusal from the first line on, so it is freed on every return that does not send
    // it.
    ml::ErrorStackPtr refusal(adding_refused);
    uint64_t width = session->tag_length();
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    ML_LOG(log, ml_log_level::Debug, "%s.", "StoreParsedTag");
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    uint8_t count[4];
    // A bad count or tag is not answered with an error here, unlike in the query halves: it is
    // logged and the connection ends.
    if (tr_available(t, 2) != 4 || tr_read(t, 2, count, 4) != 4) {
        ML_LOG(log, ml_log_level::Severe, "Error retrieving increment count.");
        bp_trans_server_finish(t);
        return 2;
    }
    // Larger than any valid tag, so that an overlong one shows: with a width of 32, a tag of 40
    // bytes reads as 40 and is refused, where a 32-byte buffer would have hidden the excess.
    uint8_t tag[256];
    uint64_t got = tr_read(t, 1, tag, sizeof tag);
    if (got != width || width == 0 || width > BP_TAG_WIDTH_MAX) {
        ML_LOG(log, ml_log_level::Severe, "The server received a malformed tag.");
        bp_trans_server_finish(t);
        return 2;
    }
    char text[255];
    // Any text other than "Yes", also an empty channel, counts as no.
    bool option = std::string(text, tr_read(t, 3, text, sizeof text)) == "Yes";
    if (refusal != nullptr && ml_load_be_n(count, 4) != 0) {
        // Answered, then the connection ends.
        bp_trans_server_reply(t, log, refusal.release());
        bp_trans_server_finish(t);
        return 2;
    }
    // The session belongs to the connection and outlives this transaction, so it gets the
    // transaction's observer only for the call below and loses it again before the reply.
    session->observe(tr_get_observe(t));
    ml_error_stack *error =
        session->add_references(log, tag, width, uint32_t(ml_load_be_n(count, 4)), option, true, true, &statistics)
            .release();
    session->observe(nullptr);
    // The numbers are written only when the store supplied them. The client recognises their
    // absence by the size of channel 2, so they go out complete, 24 bytes, or not at all.
    if (error == nullptr && statistics.valid) {
        ml_error_stack_drop(tr_write_u64(t, 2, statistics.input_bytes));
        ml_error_stack_drop(tr_write_u64(t, 2, statistics.unique_before));
        ml_error_stack_drop(tr_write_u64(t, 2, statistics.unique_after));
        // A failed flush means that the connection is gone, so no reply is tried.
        if (ml_error_stack *f = tr_flush(t, 2)) {
            ml_error_stack_drop(f);
            ml_error_stack_drop(error);
            return 2;
        }
    }
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}
