// StreamBLOB asynchronous retrieve: the request record codec and the
// client's issue, next and cancel; see the header.
//
// On the client a request belongs to the stream's table from a successful
// issue until next hands it back; a token enters the table only once.
#include "blockpool/protocol/bp_trans_stream_request.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_internal.h"
#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/rope.h"

using namespace bp_trans_stream_internal;

namespace {

// The longest error record a request may carry (the text a received error
// keeps and its fields).
constexpr uint64_t kErrorRecordLimit = BP_TRANS_ERROR_TEXT_KEPT + 8;

ml_error_stack *short_record() {
    return ml_error_stack_create(BP_ERROR_NETWORK, "Network transaction error.");
}

// Reads exactly n bytes, or discards them when buffer is null, which is how unknown record bytes
// and unwanted data get skipped. A transport error is returned as it came; a channel that ends
// before n bytes gives a network error, so a null result means that all n bytes were consumed.
ml_error_stack *read_part(transact_t *t, uint16_t channel, void *buffer, uint64_t n) {
    if (n == 0) return nullptr;
    bool complete = false;
    uint64_t got = 0;
    if (ml_error_stack *e = tr_read_exact(t, channel, buffer, n, &complete, &got)) return e;
    return complete ? nullptr : short_record();
}

ml_error_stack *too_small(const char *what, uint64_t value, uint64_t least) {
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                 "The %s parameter is too small, it is %lu, needs to be at least %lu.",
                                 what, (unsigned long)value, (unsigned long)least);
}

const char *kUnsupported = "The asynchronous retrieve operation is not supported by the server.";

// Requests travel on channel 20, and channels count from 0, so the transaction needs at least 21
// of them besides the stream's own flag.
bool async_usable(const bp_transaction_stream_t *s) {
    return s->asynchronous_retrieve && tr_get_channel_count(s->transaction) > 20;
}

}  // namespace

// Builds the whole record in one rope and sends it with a single tr_write. The order is size,
// fixed fields, then kind, name length and name for shared memory, then the error record.
// bp_trans_stream_read_request takes the parts in the same order, so a change of layout must be
// made in both.
ml_error_stack *bp_trans_stream_write_request(transact_t *t, uint16_t channel,
                                              const bp_trans_stream_request_record_t *record,
                                              const rope *key, const ml_error_stack *error) {
    bool shared = record->buffer_type == BP_STREAM_BUFFER_SHARED_MEMORY;
    // A name goes out for shared memory alone: a key passed with a memory buffer is ignored, and a
    // null key with shared memory is sent as an empty name.
    uint64_t key_length = shared && key != nullptr ? rope_length(key) : 0;
    ML_ASSERT(key_length <= 0x3FFFFFFE, "Key too long.");
    rope *out = rope_create_cstr("");
    uint8_t head[64];
    // The size leaves out its own four bytes, and the separate 4 is the error record's length
    // word. A memory buffer without an error gives 52 + 4 + 4 = 60, the smallest size the reader
    // accepts; shared memory with a 10 byte name gives 52 + 8 + 8 + 10 = 78.
    uint64_t size = BP_TRANS_STREAM_REQUEST_FIXED + bp_trans_error_record_size(error) + 4 +
                    (shared ? 8 + key_length : 0);
    ml_store_be32(head, uint32_t(size));
    ml_store_be32(head + 4, record->buffer_type);
    ml_store_be64(head + 8, record->buffer_end);
    ml_store_be64(head + 16, record->buffer_offset);
    ml_store_be64(head + 24, record->blob_offset);
    ml_store_be64(head + 32, record->length);
    ml_store_be64(head + 40, record->token);
    ml_store_be64(head + 48, record->result_length);
    // 56 bytes are the size word and the 52 fixed ones. They are copied into the rope here, so
    // head can be filled again for the shared memory part.
    rope_append_bytes(out, head, 56);
    if (shared) {
        ml_store_be32(head, record->segment_kind);
        ml_store_be32(head + 4, uint32_t(key_length));
        rope_append_bytes(out, head, 8);
        if (key_length != 0) rope_append_bytes(out, rope_data(key), key_length);
    }
    bp_trans_error_record_encode(error, out);
    ml_error_stack *e = tr_write(t, channel, rope_data(out), rope_length(out));
    rope_destroy(out);
    return e;
}

// Parses one record and checks each length against what the record still holds. On failure *error
// stays null, but record and key may be partly filled and the channel may stand in the middle of a
// record, so a caller must end the stream or the connection instead of reading on.
ml_error_stack *bp_trans_stream_read_request(transact_t *t, uint16_t channel,
                                             bp_trans_stream_request_record_t *record, rope *key,
                                             ml_error_stack **error) {
    ML_ASSERT(*error == nullptr, "pp_request_error must be a pointer to NULL.");
    ML_ASSERT(rope_length(key) == 0, "p_shared_memory_key must be an empty rope.");
    *record = bp_trans_stream_request_record_t{};
    uint8_t head[56];
    if (ml_error_stack *e = read_part(t, channel, head, 4)) return e;
    // The minimum is checked before anything is subtracted from size: with at least 60, remaining
    // below starts at 60 - 52 = 8 or more and cannot wrap.
    uint64_t size = ml_load_be32(head);
    if (size < BP_TRANS_STREAM_REQUEST_MIN_SIZE)
        return too_small("request size", size, BP_TRANS_STREAM_REQUEST_MIN_SIZE);
    if (ml_error_stack *e = read_part(t, channel, head + 4, 52)) return e;
    record->buffer_type = ml_load_be32(head + 4);
    record->buffer_end = ml_load_be64(head + 8);
    record->buffer_offset = ml_load_be64(head + 16);
    record->blob_offset = ml_load_be64(head + 24);
    record->length = ml_load_be64(head + 32);
    record->token = ml_load_be64(head + 40);
    record->result_length = ml_load_be64(head + 48);
    // From here remaining is the number of record bytes not yet read. Each variable part has to be
    // checked against it first and subtracted from it afterwards.
    uint64_t remaining = size - BP_TRANS_STREAM_REQUEST_FIXED;
    if (record->buffer_type == BP_STREAM_BUFFER_SHARED_MEMORY) {
        if (remaining < 8) return too_small("shared memory size", remaining, 8);
        if (ml_error_stack *e = read_part(t, channel, head, 8)) return e;
        remaining -= 8;
        record->segment_kind = ml_load_be32(head);
        uint64_t key_length = ml_load_be32(head + 4);
        if (record->segment_kind < 1 || record->segment_kind > 3)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.",
                                         record->segment_kind);
        if (key_length > remaining || key_length > BP_TRANS_STREAM_REQUEST_KEY_LIMIT)
            return too_small("shared memory key", remaining, key_length);
        // The allocation comes after both bounds, so a claimed length cannot make it larger than
        // the record or the name limit.
        std::string k(key_length, '\0');
        // The temporary pointer frees whatever error the read gave, and the caller gets the plain
        // network error in its place.
        if (ml::ErrorStackPtr(read_part(t, channel, k.data(), key_length)) != nullptr) return short_record();
        rope_append_bytes(key, k.data(), key_length);
        // What is left must still hold an error record of at least 8 bytes. A 62 byte record with
        // an empty name has 62 - 52 - 8 = 2 left, and the message then asks for 62 + 8 - 2 = 68.
        remaining -= key_length;
    } else if (record->buffer_type != BP_STREAM_BUFFER_MEMORY) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.",
                                     record->buffer_type);
    }
    // The error record: its length word and what it counts, all inside the
    // request.
    if (remaining < 8) return too_small("request size", size, size + 8 - remaining);
    uint8_t length_bytes[4];
    if (ml_error_stack *e = read_part(t, channel, length_bytes, 4)) return e;
    uint64_t error_length = ml_load_be32(length_bytes);
    // error_length leaves out its own word, hence the + 4, which cannot wrap in 64 bits. With 8
    // bytes remaining a length of 4 fits exactly and 5 is refused. The check must stay ahead of
    // the allocation below.
    if (error_length + 4 > remaining || error_length > kErrorRecordLimit || error_length < 4)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "The request's error record does not fit the request.");
    // The decoder is given the record with its length word in front, so the word already read is
    // put back before the rest.
    std::vector<uint8_t> bytes(error_length + 4);
    memcpy(bytes.data(), length_bytes, 4);
    if (ml_error_stack *e = read_part(t, channel, bytes.data() + 4, error_length)) return e;
    uint64_t consumed = 0;
    ml_error_stack *received = nullptr;
    if (ml_error_stack *e =
            bp_trans_error_record_decode(bytes.data(), bytes.size(), &received, &consumed))
        return e;
    remaining -= error_length + 4;
    // Bytes after the error record are discarded so that the channel stands at the next record;
    // with none left this returns at once. The decoded error has not been handed out yet, so a
    // failure here must free it.
    if (ml_error_stack *e = read_part(t, channel, nullptr, remaining)) {
        ml::ErrorStackPtr(std::exchange(received, nullptr));
        return e;
    }
    *error = received;
    return nullptr;
}

// Sends the command, the count and one record for each request, then reads back a count, that many
// tokens and an error record. It is all or nothing: either every request ends up in the stream's
// table under its token, or those already entered are taken out again and all tokens are set to 0.
// The requests themselves are not destroyed on failure.
ml_error_stack *bp_trans_stream_request_issue_list(bp_transaction_stream_t *s,
                                                   bp_retrieve_stream_request_t **requests,
                                                   uint64_t count) {
    check_readable(s);
    if (!async_usable(s)) return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s", kUnsupported);
    ML_ASSERT(count <= 0xFFFFFFFFu, "Too many requests.");
    ML_ASSERT(count != 0, "No requests.");
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_REQUEST_ISSUE);
    if (e == nullptr) e = tr_write_u32(t, 20, uint32_t(count));
    for (uint64_t i = 0; i < count && e == nullptr; ++i) {
        bp_retrieve_stream_request_t *r = requests[i];
        bp_stream_buffer_t *b = bp_retrieve_stream_request_get_buffer(r);
        ML_ASSERT(b != nullptr, "Request without buffer.");
        // Token and result length keep their default of 0 and no error is passed; the server
        // refuses an issued record that has any of them set.
        bp_trans_stream_request_record_t record;
        record.buffer_type = bp_stream_buffer_get_type(b);
        record.buffer_end = bp_stream_buffer_get_end(b);
        record.buffer_offset = bp_stream_buffer_get_offset(b);
        record.blob_offset = bp_retrieve_stream_request_get_offset(r);
        record.length = bp_retrieve_stream_request_get_length(r);
        const rope *key = nullptr;
        if (record.buffer_type == BP_STREAM_BUFFER_SHARED_MEMORY) {
            record.segment_kind = bp_stream_buffer_get_shm_kind(b);
            key = bp_stream_buffer_get_shm_name(b);
        }
        e = bp_trans_stream_write_request(t, 20, &record, key, nullptr);
    }
    // The record writer does not flush, so one flush after the last record sends the whole list.
    // Without it the wait below could be for a reply to a request that was not sent.
    if (e == nullptr) e = tr_flush(t, 20);
    uint32_t m = 0;
    if (e == nullptr) e = wait_bytes(t, 8, 4);
    if (e != nullptr) return transport_failure(s, e);
    if (tr_available(t, 8) < 4) return missing_reply(s, "6D0B2C95");
    if ((e = tr_read_u32(t, 8, &m)) != nullptr) return transport_failure(s, e);

    ml_error_stack *error = nullptr;
    uint64_t added = 0;
    // The server answers with all tokens or none. Any other count could not be matched to the
    // requests by position.
    if (m != count && m != 0) {
        error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                      "The number of asynchronous results does not match the number of requests. Number issued %lu, received %u.",
                                      (unsigned long)count, m);
    }
    for (uint64_t i = 0; i < m && error == nullptr; ++i) {
        uint64_t token = 0;
        if ((e = tr_read_u64(t, 8, &token)) != nullptr) {
            error = transport_failure(s, e);
            break;
        }
        // Zero marks a request without a token, so it cannot be a table key. The next check also
        // catches a token repeated within this reply, as the earlier one is in the table by then.
        if (token == 0) {
            error = ml_error_stack_create(BP_ERROR_INTERNAL, "Internal reference #DE44EFE1.");
            ml_error_stack_push(error, "Request token 0x%lx is invalid.", (unsigned long)token);
        } else if (s->requests->count(token) != 0) {
            error = ml_error_stack_create(BP_ERROR_INTERNAL, "Internal reference #1A02E4F0.");
            ml_error_stack_push(error, "Request token 0x%lx is already in use.", (unsigned long)token);
        } else {
            (*s->requests)[token] = requests[i];
            bp_retrieve_stream_request_set_token(requests[i], token);
            // Counts the requests that entered the table. If the third token of three is refused,
            // added is 2 and the roll-back erases exactly those two.
            added = i + 1;
        }
    }
    if (error == nullptr) {
        ml_error_stack *received = nullptr;
        e = bp_trans_read_error_record(t, 8, &received);
        if (e != nullptr) {
            // If the transaction itself has not failed, the record's content was bad, and that
            // error is kept as it is.
            error = tr_has_error(t) ? transport_failure(s, e) : e;
        } else if (received != nullptr) {
            error = received;
        } else if (m == 0) {
            error = ml_error_stack_create(BP_ERROR_INTERNAL, "Error expected, none received.");
        }
    }
    if (error == nullptr) return check_end(s);
    // The token is the table key, so the entries are erased before the tokens are reset.
    for (uint64_t i = 0; i < added; ++i) {
        uint64_t token = bp_retrieve_stream_request_get_token(requests[i]);
        size_t removed = s->requests->erase(token);
        ML_ASSERT(removed == 1, "Token not found in hash table.");
    }
    for (uint64_t i = 0; i < count; ++i) bp_retrieve_stream_request_set_token(requests[i], 0);
    int32_t code = ml_error_stack_code(error);
    // These two codes end the whole stream, whether the error was made here or came in the
    // server's error record. If the server has already ended its half, the ending error is taken
    // instead of sending an abort.
    if (!s->closed && (code == BP_ERROR_INTERNAL || code == BP_ERROR_INVALID_ARGUMENT)) {
        ml_error_stack *abort = tr_eot_received(t) ? bp_trans_stream_ending_error(s)
                                                   : bp_trans_stream_abort(s);
        error = ml_error_stack_keep_first(error, abort);
    }
    return error;
}

// Asks for one completed request and reads an error record for the call, then the request record,
// then for memory buffers the data on channel 3. The request is looked up by token, and *out is
// set on full success only.
ml_error_stack *bp_trans_stream_request_next(bp_transaction_stream_t *s, uint32_t wait_mode,
                                             bp_retrieve_stream_request_t **out) {
    check_readable(s);
    *out = nullptr;
    if (!async_usable(s)) return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s", kUnsupported);
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_REQUEST_NEXT);
    if (e == nullptr) e = tr_write_u32(t, 20, wait_mode);
    if (e == nullptr) e = tr_flush(t, 20);
    if (e == nullptr) e = wait_bytes(t, 8, 4);
    if (e != nullptr) return transport_failure(s, e);
    if (tr_available(t, 8) < 4) return missing_reply(s, "2A95E7C0");
    ml_error_stack *received = nullptr;
    // This error belongs to the call, and no request record is read after it. A request's own
    // error travels inside its record.
    if ((e = bp_trans_read_error_record(t, 8, &received)) != nullptr)
        return tr_has_error(t) ? transport_failure(s, e) : fail_and_abort(s, e);
    if (received != nullptr) return received;

    bp_trans_stream_request_record_t record;
    rope *key = rope_create_cstr("");
    // received is null at this point, as the reader demands. The segment name is read to get past
    // it and is not compared with the buffer's.
    e = bp_trans_stream_read_request(t, 8, &record, key, &received);
    rope_destroy(key);
    if (e != nullptr) return tr_has_error(t) ? transport_failure(s, e) : fail_and_abort(s, e);
    bool memory = record.buffer_type == BP_STREAM_BUFFER_MEMORY;
    bool data_read = false;
    bp_retrieve_stream_request_t *request = nullptr;
    ml_error_stack *error = nullptr;
    auto found = s->requests->find(record.token);
    if (found == s->requests->end()) {
        error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.",
                                      (unsigned long)record.token);
    } else {
        request = found->second;
        // The request has now left the table, so each path below must either hand it out or
        // destroy it.
        s->requests->erase(found);
        bp_stream_buffer_t *b = bp_retrieve_stream_request_get_buffer(request);
        // The server echoes the buffer it was given. A different type, end or offset would put the
        // result in the wrong place, so a mismatch is an error before any data is placed.
        if (bp_retrieve_stream_request_get_token(request) != record.token || b == nullptr ||
            bp_stream_buffer_get_type(b) != record.buffer_type ||
            bp_stream_buffer_get_end(b) != record.buffer_end ||
            bp_stream_buffer_get_offset(b) != record.buffer_offset) {
            error = ml_error_stack_create(BP_ERROR_INTERNAL, "Internal reference #1212ABD1.");
        } else {
            // The request takes over the error; clearing received keeps the clean-up below from
            // freeing it a second time.
            bp_retrieve_stream_request_set_error(request, received);
            received = nullptr;
            bp_retrieve_stream_request_set_result_length(request, record.result_length);
            if (memory && record.result_length > bp_stream_buffer_get_available(b)) {
                error = ml_error_stack_create(BP_ERROR_NETWORK, "Server sent too much data.");
            } else if (memory && record.result_length != 0) {
                uint8_t *data = nullptr;
                error = bp_stream_buffer_map(b, &data);
                if (error == nullptr) {
                    // Set before the read, because even an incomplete read has taken bytes from
                    // channel 3 and the draining below must not run after it.
                    data_read = true;
                    bool complete = false;
                    uint64_t got = 0;
                    e = tr_read_exact(t, 3, data + bp_stream_buffer_get_offset(b),
                                      record.result_length, &complete, &got);
                    if (e != nullptr) {
                        bp_retrieve_stream_request_destroy(request);
                        return transport_failure(s, e);
                    }
                    if (!complete) error = ml_error_stack_create(BP_ERROR_INTERNAL, "Internal reference #B2F51D03.");
                }
            }
        }
    }
    ml::ErrorStackPtr(std::exchange(received, nullptr));
    // Data announced for a memory buffer but not read above, after an unknown token for example,
    // is still drained. Otherwise the next call would take these bytes for its own.
    if (memory && !data_read && record.result_length != 0) {
        if ((e = read_part(t, 3, nullptr, record.result_length)) != nullptr) {
            bp_retrieve_stream_request_destroy(request);
            ml::ErrorStackPtr(std::exchange(error, nullptr));
            return tr_has_error(t) ? transport_failure(s, e) : fail_and_abort(s, e);
        }
    }
    if (error != nullptr) {
        bp_retrieve_stream_request_destroy(request);
        return error;
    }
    *out = request;
    return nullptr;
}

// Asks the server to cancel and returns its answer. The request stays in the stream's table even
// on success, so it still has to be collected with bp_trans_stream_request_next.
ml_error_stack *bp_trans_stream_request_cancel(bp_transaction_stream_t *s, uint64_t token) {
    check_readable(s);
    if (!async_usable(s)) return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s", kUnsupported);
    if (s->requests->count(token) == 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.",
                                     (unsigned long)token);
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_REQUEST_CANCEL);
    if (e == nullptr) e = tr_write_u64(t, 20, token);
    if (e == nullptr) e = tr_flush(t, 20);
    if (e == nullptr) e = wait_bytes(t, 8, 4);
    if (e != nullptr) return transport_failure(s, e);
    if (tr_available(t, 8) < 4) return missing_reply(s, "7E13B48A");
    ml_error_stack *received = nullptr;
    if ((e = bp_trans_read_error_record(t, 8, &received)) != nullptr)
        return tr_has_error(t) ? transport_failure(s, e) : fail_and_abort(s, e);
    return received;
}
