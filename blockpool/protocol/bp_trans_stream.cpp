// StreamBLOB client: open request, sub-commands and the end of the
// transaction; see the header.
//
// Every transport call here returns its failure (none raises), so a failure
// is converted in one place: the stream closes and the caller gets 10021
// with "Network connection lost.". A reply that breaks the protocol, or a
// value cut short on a connection that still works, closes the stream too,
// after the transaction was ended with an abort so that the connection
// stays in step for its next transaction.
#include "blockpool/protocol/bp_trans_stream.h"

#include <string.h>

#include <utility>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_stream_internal.h"
#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/rope.h"

namespace bp_trans_stream_internal {

// Takes ownership of e, closes the stream and returns the error the caller should see. When the
// connection is broken, e is replaced by the transaction's own error.
ml_error_stack *transport_failure(bp_transaction_stream_t *s, ml_error_stack *e) {
    if (e != nullptr && !tr_has_error(s->transaction)) {
        // A failure of this call only (a short value): keep its text. The
        // connection itself still works, so the transaction is ended with
        // an abort to keep it in step for the next one.
        ml_error_stack_set_code(e, BP_ERROR_NETWORK);
        ml_error_stack_push(e, "Network connection lost.");
        // The abort asserts an open stream, hence the test. It marks the stream closed before
        // sending anything, so a failure inside it that comes back here does not start another
        // abort. Its own error is dropped in favour of e.
        if (!s->closed) ml::ErrorStackPtr(bp_trans_stream_abort(s));
    } else {
        ml::ErrorStackPtr(std::exchange(e, nullptr));
        e = bp_trans_exception_error(s->transaction);
    }
    s->closed = 1;
    return e;
}

// The reference marks the kind of breach, not one place: a read uses the same one for too much
// data and for too little.
ml_error_stack *protocol_error(const char *reference) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_NETWORK, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "Error detected in the BNP protocol.");
    return e;
}

// Returns NULL both when n bytes are there and when the channel ended short of them, so callers
// must test tr_available again before reading. Without the end-of-channel test, a server that
// stops early would leave the loop receiving for bytes that never come.
ml_error_stack *wait_bytes(transact_t *t, uint16_t channel, uint64_t n) {
    while (tr_available(t, channel) < n && !tr_eoc_received(t, channel)) {
        if (ml_error_stack *e = tr_receive(t)) return e;
    }
    return nullptr;
}

// Used after commands that get no reply: a wait of 0 takes in what has arrived, so that check_end
// can notice a server that ended the transaction. The ready flag is of no interest, and after an
// EOT there is nothing more to receive.
ml_error_stack *receive_waiting(bp_transaction_stream_t *s) {
    transact_t *t = s->transaction;
    if (tr_eot_received(t)) return nullptr;
    bool ready = false;
    if (ml_error_stack *e = tr_wait_receive(t, 0, &ready)) return transport_failure(s, e);
    return nullptr;
}

// While the stream is open the server has no reason to send its EOT except to give up, so an EOT
// here is always turned into an error and closes the stream.
ml_error_stack *check_end(bp_transaction_stream_t *s) {
    if (!tr_eot_received(s->transaction)) return nullptr;
    return bp_trans_stream_ending_error(s);
}

// Returns e unchanged, whatever becomes of the abort; for a stream that is already closed there is
// nothing left to abort.
ml_error_stack *fail_and_abort(bp_transaction_stream_t *s, ml_error_stack *e) {
    if (s->closed) return e;
    ml::ErrorStackPtr(bp_trans_stream_abort(s));
    s->closed = 1;
    return e;
}

// For a reply that came short. If the server ended the transaction, its own error explains why and
// is the better answer; otherwise the server broke the protocol and the stream is aborted.
ml_error_stack *missing_reply(bp_transaction_stream_t *s, const char *reference) {
    if (tr_eot_received(s->transaction)) return bp_trans_stream_ending_error(s);
    return fail_and_abort(s, protocol_error(reference));
}

// Channel 6 carries one byte per command and the arguments travel on other channels, so each
// caller must send exactly the arguments its command calls for, or both sides fall out of step.
ml_error_stack *send_command(bp_transaction_stream_t *s, uint8_t command) {
    return tr_write_u8(s->transaction, 6, command);
}

void check_usable(const bp_transaction_stream_t *s) {
    bp_trans_stream_check(s);
    ML_ASSERT(!s->closed, "Transaction stream already closed.");
}

void check_readable(const bp_transaction_stream_t *s) {
    check_usable(s);
    ML_ASSERT(s->access == BP_TRANS_STREAM_ACCESS_READ, "Write only access.");
}

}  // namespace bp_trans_stream_internal

using namespace bp_trans_stream_internal;

namespace {

// A connection without a feature record counts as a server with none of the optional features.
bool has_feature(const bp_trans_stream_connection_t *c, uint32_t bit) {
    return c->features != nullptr && bp_server_features_has(c->features, bit);
}

const char *yes_no(bool v) { return v ? "Yes" : "No"; }

void check_writable(const bp_transaction_stream_t *s) {
    check_usable(s);
    ML_ASSERT(s->access == BP_TRANS_STREAM_ACCESS_WRITE, "Read only access.");
}

// Three u64 (input, unique before and after compression) and, when more
// than 24 bytes came, a valid flag in bit 0 of the next byte.
ml_error_stack *read_operation_statistics(transact_t *t, uint16_t channel,
                                          bp_statistics_operation_t *record) {
    // Looks only at what has already arrived and does not wait; bp_trans_stream_finish calls it
    // after the server's EOT, when nothing more can come.
    uint64_t available = tr_available(t, channel);
    if (available < 24)
        return ml_error_stack_create(BP_ERROR_NETWORK_ARGUMENT,
                                     "Not all of the operation statistics have been supplied by the server.");
    uint8_t b[25];
    uint64_t n = available > 24 ? 25 : 24;
    if (tr_read(t, channel, b, n) != n)
        return ml_error_stack_create(BP_ERROR_NETWORK, "Network transaction error.");
    bp_statistics_operation_set(record, ml_load_be64(b), ml_load_be64(b + 8), ml_load_be64(b + 16));
    // With exactly 24 bytes there is no flag and the record counts as valid. With more, only bit 0
    // of the 25th byte decides: 3 means valid, 2 does not. Further bytes stay unread.
    record->valid = n == 24 ? 1 : (b[24] & 1);
    return nullptr;
}

// Sets up the channels, sends the request and, for an existing BLOB, waits for its length. A
// failure leaves the stream allocated; bp_trans_stream_open destroys it.
ml_error_stack *send_open_request(bp_transaction_stream_t *s, uint32_t link_compression,
                                  const bp_blob_store_params_t *params,
                                  const bp_blob_store_flags_t *flags, uint32_t buffered_retrieve,
                                  bool stitch_feature, const uint8_t *tag) {
    transact_t *t = s->transaction;
    uint32_t channels = tr_get_channel_count(t);
    for (uint16_t c : {5, 6, 7, 12}) tr_set_buffering(t, c, TR_BUFFERING_NONE, 1024);
    // A channel numbered 16 exists only when the count is above 16. The same test guards each use
    // of channels 16, 19 and 21, so that a connection with fewer channels is never written past
    // its last.
    if (channels > 16) tr_set_buffering(t, 16, TR_BUFFERING_NONE, 1024);
    if (channels > 19) tr_set_buffering(t, 19, TR_BUFFERING_NONE, 1024);
    // Must precede the first data. Only the bulk channels are covered: 8 for what the client sends
    // and 3 for what it receives.
    if (link_compression != 0) {
        tr_enable_compression(t, 8, link_compression);
        tr_enable_decompression(t, 3);
    }
    ml_error_stack *e = tr_write_string_eoc(t, 0, "StreamBLOB");
    if (e == nullptr)
        e = tr_write_string_eoc(t, 1, s->mode == BP_TRANS_STREAM_MODE_OPEN ? "OpenBLOB" : "CreateBLOB");
    if (e == nullptr) e = tr_write_string_eoc(t, 13, yes_no(buffered_retrieve == 1));
    if (e == nullptr && stitch_feature && channels > 21) {
        // The question is asked only if the server has the feature and channel 21 exists. Its
        // answer must agree with s->non_blocking_stitch, since bp_trans_stream_write_from_tag
        // decides by that field whether a reply will come.
        bool asked = params != nullptr && params->non_blocking_stitch != 0;
        if (!asked) s->non_blocking_stitch = 0;
        e = tr_write_string_eoc(t, 21, yes_no(asked));
    }
    if (e == nullptr)
        e = tr_write_string_eoc(t, 2, s->access == BP_TRANS_STREAM_ACCESS_READ ? "ReadOnly" : "WriteOnly");
    if (e != nullptr) return transport_failure(s, e);
    if (s->mode == BP_TRANS_STREAM_MODE_CREATE) {
        // Either pointer may be NULL, which stands for a value-initialized structure.
        bp_blob_store_flags_t f = flags != nullptr ? *flags : bp_blob_store_flags_t{};
        bp_blob_store_params_t p = params != nullptr ? *params : bp_blob_store_params_t{};
        // The one-byte filter type goes out as four bytes, high byte first: type 2 is sent as 0,
        // 0, 0, 2.
        uint8_t filter[4] = {0, 0, 0, p.filter_type};
        e = tr_write_string_eoc(t, 3, f.check_data ? "CheckData" : "DontCheckData");
        if (e == nullptr) e = tr_write(t, 9, filter, 4);
        if (e == nullptr) e = tr_send_eoc(t, 9);
        if (e == nullptr) e = tr_write_string_eoc(t, 10, yes_no(f.skip_compression));
        if (e == nullptr) e = tr_write_string_eoc(t, 11, yes_no(f.skip_deduplication));
        // Leaving the option out on a connection with fewer channels loses nothing:
        // bp_trans_stream_open has already refused a request that sets it there.
        if (e == nullptr && channels > 16) e = tr_write_string_eoc(t, 16, yes_no(f.skip_compaction));
        if (e == nullptr) e = tr_write_u16(t, 4, p.shift);
        if (e == nullptr) e = tr_send_eoc(t, 4);
        if (e != nullptr) return transport_failure(s, e);
    } else {
        ML_ASSERT(tag != nullptr, "Missing BLOB tag.");
        e = tr_write(t, 5, tag, s->tag_width);
        if (e == nullptr) e = tr_send_eoc(t, 5);
        // The server answers the tag with the BLOB's length as 8 bytes on channel 2. If it ends
        // the transaction instead, missing_reply returns its error.
        if (e == nullptr) e = wait_bytes(t, 2, 8);
        if (e != nullptr) return transport_failure(s, e);
        if (tr_available(t, 2) < 8) return missing_reply(s, "5E0C31A4");
        if ((e = tr_read_u64(t, 2, &s->length)) != nullptr) return transport_failure(s, e);
    }
    // For a create nothing was awaited, so a refusal still on its way is only seen by a later
    // command.
    return check_end(s);
}

}  // namespace

// Gives *out a stream only when the request went through; on any error *out is NULL and the stream
// is gone. The caller owns the stream and has to close it by finish or abort before
// bp_trans_stream_destroy.
ml_error_stack *bp_trans_stream_open(const bp_trans_stream_connection_t *connection, uint32_t mode,
                                     uint32_t access, const bp_blob_store_params_t *params,
                                     const bp_blob_store_flags_t *flags, uint32_t buffered_retrieve,
                                     const uint8_t *tag, bp_transaction_stream_t **out) {
    *out = nullptr;
    ML_ASSERT(connection != nullptr && connection->transaction != nullptr, "NULL.");
    ML_ASSERT((mode == BP_TRANS_STREAM_MODE_OPEN) == (tag != nullptr),
              "Stream mode and BLOB tag are incompatible.");
    ML_ASSERT(mode <= 1, "Unknown mode.");
    ML_ASSERT(access <= 1, "Unknown access.");
    // Three pairs remain: an existing BLOB read, an existing BLOB written and a new BLOB written.
    ML_ASSERT(!(mode == BP_TRANS_STREAM_MODE_CREATE && access == BP_TRANS_STREAM_ACCESS_READ),
              "Illegal mode/access pair.");
    ML_ASSERT(buffered_retrieve <= 1, "Unknown buffering mode.");
    transact_t *t = connection->transaction;
    // A connection that failed earlier is reported before anything is allocated.
    if (tr_has_error(t)) return bp_trans_exception_error(t);

    auto *s = new bp_transaction_stream_t{};
    s->magic1 = BP_TRANS_STREAM_MAGIC1;
    s->magic2 = BP_TRANS_STREAM_MAGIC2;
    s->transaction = t;
    s->mode = mode;
    s->access = access;
    bool write = access == BP_TRANS_STREAM_ACCESS_WRITE;
    // Tag access and statistics concern data being stored, so both stay off for a reading stream
    // even if the server offers them.
    s->tag_without_closing = has_feature(connection, BP_SERVER_FEATURES_TAG_AND_FINISH) && write;
    s->extended_channels = tr_get_channel_count(t) > 16;
    s->asynchronous_retrieve = has_feature(connection, BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE);
    bool stitch = has_feature(connection, BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH);
    s->non_blocking_stitch = stitch && params != nullptr && params->non_blocking_stitch != 0;
    s->settings = connection->settings;
    // Without settings the width is 0, and bp_trans_stream_finish then reports an error if a new
    // BLOB's tag is asked for.
    s->tag_width = connection->settings != nullptr ? bp_settings_get_tag_width(connection->settings) : 0;
    s->statistics_supported = has_feature(connection, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS) && write;
    bp_statistics_operation_init(&s->operation_statistics);
    s->requests = new std::unordered_map<uint64_t, bp_retrieve_stream_request_t *>();

    // Refused before the first byte is sent, so the connection stays ready for another
    // transaction. The stream is marked closed only because bp_trans_stream_destroy asserts it.
    if (!s->extended_channels && flags != nullptr && flags->skip_compaction) {
        s->closed = 1;
        bp_trans_stream_destroy(s);
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "The server does not support the skip compaction request.\nTry upgrading the server.");
    }
    ml_error_stack *e = send_open_request(s, connection->link_compression, params, flags,
                                          buffered_retrieve, stitch, tag);
    if (e != nullptr) {
        // Most failures have closed the stream by now; setting it again covers every path before
        // the assertion in destroy.
        s->closed = 1;
        bp_trans_stream_destroy(s);
        return e;
    }
    *out = s;
    return nullptr;
}

// Two marks catch a pointer that is not a stream; bp_trans_stream_destroy overwrites both.
void bp_trans_stream_check(const bp_transaction_stream_t *stream) {
    ML_ASSERT(stream != nullptr, "NULL.");
    ML_ASSERT(stream->magic1 == BP_TRANS_STREAM_MAGIC1, "Mag1.");
    ML_ASSERT(stream->magic2 == BP_TRANS_STREAM_MAGIC2, "Mag2.");
}

// To be called once the server's EOT has arrived. The result is never NULL: a missing code and a
// reply of "no error" both become "The transaction was aborted by the server.", because the server
// ended a stream the client had not finished.
ml_error_stack *bp_trans_stream_ending_error(bp_transaction_stream_t *s) {
    transact_t *t = s->transaction;
    ml_error_stack *error = nullptr;
    if (tr_available(t, 0) < 4) {
        error = ml_error_stack_create(BP_ERROR_NETWORK, "The transaction was aborted by the server.");
    } else {
        error = bp_trans_receive_error(t, 0, 1);
        if (error == nullptr)
            error = ml_error_stack_create(BP_ERROR_NETWORK, "The transaction was aborted by the server.");
    }
    // Answers with the client's EOT and moves on, so the connection can carry its next
    // transaction. Failures here are dropped, as the server's error is the one worth reporting.
    ml::ErrorStackPtr e(tr_send_eot(t));
    if (e == nullptr) e.reset(tr_next(t));
    e.reset();
    s->closed = 1;
    return error;
}

// Fewer bytes than asked are no error: *read tells how many came, and the position moves by that
// number.
ml_error_stack *bp_trans_stream_read(bp_transaction_stream_t *s, void *buffer, uint64_t length,
                                     uint64_t *read) {
    check_readable(s);
    *read = 0;
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_READ);
    if (e == nullptr) e = tr_write_u64(t, 7, length);
    if (e != nullptr) return transport_failure(s, e);
    // The data comes before its count: it is taken into the caller's buffer
    // as it arrives (never more than asked), so that it is copied once.
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint64_t taken = 0;
    while (tr_available(t, 2) < 8 && !tr_eoc_received(t, 2)) {
        // With length 100, 60 bytes may come in before a count of 80; the remaining 20 are fetched
        // below. Once the buffer is full nothing more is taken here and surplus data stays on the
        // channel.
        if (taken < length) taken += tr_read(t, 3, out + taken, length - taken);
        if ((e = tr_receive(t)) != nullptr) return transport_failure(s, e);
    }
    if (tr_available(t, 2) < 8) return missing_reply(s, "9D3F0A61");
    uint64_t n = 0;
    if ((e = tr_read_u64(t, 2, &n)) != nullptr) return transport_failure(s, e);
    if (n > length)
        return fail_and_abort(s, ml_error_stack_create(BP_ERROR_NETWORK, "Server sent too much data."));
    // More data arrived than the server says it sent, so the two channels no longer agree and
    // nothing after this could be trusted to line up.
    if (taken > n) return fail_and_abort(s, protocol_error("B2F51D03"));
    if (n != taken) {
        bool complete = false;
        uint64_t got = 0;
        e = tr_read_exact(t, 3, out + taken, n - taken, &complete, &got);
        if (e != nullptr) return transport_failure(s, e);
        if (!complete || got != n - taken) {
            // Data that stops short is often a server that ended the transaction with an error;
            // when its code is there, it is returned instead of the protocol error.
            if (tr_eot_received(t) && tr_available(t, 0) >= 4) return bp_trans_stream_ending_error(s);
            return fail_and_abort(s, protocol_error("B2F51D03"));
        }
    }
    s->position += n;
    *read = n;
    // The data has been delivered by now: even if this returns an error, *read and the buffer are
    // already filled.
    return check_end(s);
}

// The server puts the data into the named segment itself, so only the count comes back, on channel
// 2. As with bp_trans_stream_read, it may be less than length but not more.
ml_error_stack *bp_trans_stream_read_shared_memory(bp_transaction_stream_t *s,
                                                   const rope *segment_name, uint32_t segment_kind,
                                                   uint64_t segment_offset, uint64_t length,
                                                   uint64_t *placed) {
    check_readable(s);
    *placed = 0;
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_READ_SHARED_MEMORY);
    // The segment's kind has a channel only on connections with more than 19; without it the
    // server hears nothing of segment_kind.
    if (e == nullptr && tr_get_channel_count(t) > 19) e = tr_write_u32(t, 19, segment_kind);
    if (e == nullptr) e = tr_write_u64(t, 12, segment_offset);
    if (e == nullptr) e = tr_write_u64(t, 7, length);
    if (e == nullptr) e = tr_write_rope(t, 8, segment_name);
    // Channel 8 is not among those the open request set to unbuffered. The name must be pushed out
    // before the wait, or both sides could wait for each other.
    if (e == nullptr) e = tr_flush(t, 8);
    if (e == nullptr) e = wait_bytes(t, 2, 8);
    if (e != nullptr) return transport_failure(s, e);
    if (tr_available(t, 2) < 8) return missing_reply(s, "4B71C2E8");
    uint64_t n = 0;
    if ((e = tr_read_u64(t, 2, &n)) != nullptr) return transport_failure(s, e);
    if (n > length)
        return fail_and_abort(s, ml_error_stack_create(BP_ERROR_NETWORK, "Server sent too much data."));
    s->position += n;
    *placed = n;
    return check_end(s);
}

// No reply is awaited, so writes can follow one another without a round trip. A failure on the
// server may therefore surface only in a later write or in bp_trans_stream_finish.
ml_error_stack *bp_trans_stream_write(bp_transaction_stream_t *s, const void *bytes,
                                      uint64_t length) {
    check_writable(s);
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_WRITE);
    if (e == nullptr) e = tr_write_u64(t, 7, length);
    // A write of 0 bytes still sends its command and its length, only no data.
    if (e == nullptr && length != 0) e = tr_write(t, 8, bytes, length);
    if (e == nullptr) e = tr_flush(t, 8);
    if (e != nullptr) return transport_failure(s, e);
    s->position += length;
    // Overwriting inside the BLOB leaves the length alone: at length 100, writing 20 bytes from 90
    // gives 110, but from 50 it stays 100.
    if (s->position > s->length) s->length = s->position;
    if ((e = receive_waiting(s)) != nullptr) return e;
    return check_end(s);
}

// In contrast to bp_trans_stream_write this waits for the server's 8-byte answer, which comes on
// channel 3.
ml_error_stack *bp_trans_stream_write_shared_memory(bp_transaction_stream_t *s,
                                                    const rope *segment_name,
                                                    uint32_t segment_kind,
                                                    uint64_t segment_offset, uint64_t length) {
    check_writable(s);
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_WRITE_SHARED_MEMORY);
    if (e == nullptr) e = tr_write_u64(t, 7, length);
    if (e == nullptr && tr_get_channel_count(t) > 19) e = tr_write_u32(t, 19, segment_kind);
    if (e == nullptr) e = tr_write_u64(t, 12, segment_offset);
    if (e == nullptr) e = tr_write_rope(t, 8, segment_name);
    if (e == nullptr) e = tr_flush(t, 8);
    if (e == nullptr) e = wait_bytes(t, 3, 8);
    if (e != nullptr) return transport_failure(s, e);
    if (tr_available(t, 3) < 8) return missing_reply(s, "C80E5B17");
    uint8_t complete[8];
    // The answer's text is taken off the channel but not compared; its arrival is the signal. It
    // must be read, or the next answer on channel 3 would start with these bytes.
    tr_read(t, 3, complete, 8);
    s->position += length;
    if (s->position > s->length) s->length = s->position;
    return check_end(s);
}

// Has the server copy a range of another BLOB into this one, so no data crosses the connection.
ml_error_stack *bp_trans_stream_write_from_tag(bp_transaction_stream_t *s,
                                               const uint8_t *source_tag, uint64_t source_tag_width,
                                               bool store_even_if_corrupt,
                                               uint64_t source_offset, uint64_t length,
                                               uint64_t *stored, bool *source_corrupt) {
    check_writable(s);
    *stored = 0;
    *source_corrupt = false;
    ML_ASSERT(source_tag_width == s->tag_width, "Inconsistent BLOB tag width.");
    transact_t *t = s->transaction;
    // With non-blocking stitch the server sends no count for a range of known size, and waiting
    // would block. A length of 0 always gets a reply.
    bool reply = length == 0 || !s->non_blocking_stitch;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_WRITE_FROM_TAG);
    if (e == nullptr) e = tr_write_string(t, 14, yes_no(store_even_if_corrupt));
    if (e == nullptr) e = tr_flush(t, 14);
    if (e == nullptr) e = tr_write(t, 15, source_tag, source_tag_width);
    if (e == nullptr) e = tr_flush(t, 15);
    if (e == nullptr) e = tr_write_u64(t, 18, source_offset);
    if (e == nullptr) e = tr_flush(t, 18);
    if (e == nullptr) e = tr_write_u64(t, 17, length);
    if (e == nullptr) e = tr_flush(t, 17);
    if (e != nullptr) return transport_failure(s, e);
    // These stand when no reply is due: the whole length is taken as stored and the source as not
    // corrupt.
    uint64_t n = length;
    bool corrupt = false;
    if (reply) {
        if ((e = wait_bytes(t, 5, 8)) == nullptr) e = wait_bytes(t, 6, 2);
        if (e != nullptr) return transport_failure(s, e);
        if (tr_available(t, 5) < 8 || tr_available(t, 6) < 2) return missing_reply(s, "0F6A93D2");
        if ((e = tr_read_u64(t, 5, &n)) != nullptr) return transport_failure(s, e);
        // "No" has two characters and "Yes" three, with no end of channel between replies. Two are
        // read first and a third only after a 'Y'; waiting for three at once would hang on "No".
        char text[256] = {};
        tr_read(t, 6, text, 2);
        if (text[0] == 'Y') {
            if ((e = wait_bytes(t, 6, 1)) != nullptr) return transport_failure(s, e);
            tr_read(t, 6, text + 2, 1);
        }
        corrupt = strcmp(text, "Yes") == 0;
        if (n > length)
            return fail_and_abort(s, ml_error_stack_create(BP_ERROR_NETWORK, "Server sent too much data."));
    }
    if ((e = receive_waiting(s)) != nullptr) return e;
    if ((e = check_end(s)) != nullptr) return e;
    // Moved only after the end check, so an error leaves the position as it was, *stored at 0 and
    // *source_corrupt false.
    s->position += n;
    if (s->position > s->length) s->length = s->position;
    *stored = n;
    *source_corrupt = corrupt;
    return nullptr;
}

// Works for reading and writing streams alike. "BusyBusy" and "NotFound" are plain results: the
// error is returned and the stream stays open.
ml_error_stack *bp_trans_stream_release_shared_memory(bp_transaction_stream_t *s,
                                                      const rope *segment_name) {
    check_usable(s);
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_RELEASE_SHARED_MEMORY);
    if (e == nullptr) e = tr_write_rope(t, 8, segment_name);
    if (e == nullptr) e = tr_flush(t, 8);
    if (e == nullptr) e = wait_bytes(t, 3, 8);
    if (e != nullptr) return transport_failure(s, e);
    if (tr_eot_received(t)) return bp_trans_stream_ending_error(s);
    // All the answers have 8 characters; the ninth, zero byte ends the text for strcmp.
    char answer[9] = {};
    tr_read(t, 3, answer, 8);
    std::string name(rope_data(segment_name), rope_length(segment_name));
    if (strcmp(answer, "Complete") == 0) return nullptr;
    if (strcmp(answer, "BusyBusy") == 0)
        return ml_error_stack_create(BP_ERROR_BUSY, "The shared memory segment \"%s\" is currently in use.",
                                     name.c_str());
    if (strcmp(answer, "NotFound") == 0)
        return ml_error_stack_create(50005, "The shared memory segment \"%s\" can not be found.",
                                     name.c_str());
    // An answer outside the three means the sides are out of step. As the connection itself still
    // works, transport_failure aborts the transaction and closes the stream.
    return transport_failure(s, ml_error_stack_create(BP_ERROR_NETWORK, "Network transaction error."));
}

// Seeking to the current position sends nothing. The target is not checked against the length, and
// as no reply is awaited, an objection by the server may show up only in a later call.
ml_error_stack *bp_trans_stream_seek(bp_transaction_stream_t *s, uint64_t position) {
    check_usable(s);
    if (position == s->position) return nullptr;
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_SEEK);
    if (e == nullptr) e = tr_write_u64(t, 7, position);
    if (e != nullptr) return transport_failure(s, e);
    if ((e = receive_waiting(s)) != nullptr) return e;
    if ((e = check_end(s)) != nullptr) return e;
    s->position = position;
    return nullptr;
}

// The server's figure for an opened BLOB, 0 for a new one; afterwards writes past the end raise
// it. It is kept here, so no request is sent.
uint64_t bp_trans_stream_get_length(const bp_transaction_stream_t *s) {
    check_usable(s);
    return s->length;
}

uint64_t bp_trans_stream_tell(const bp_transaction_stream_t *s) {
    check_usable(s);
    return s->position;
}

bool bp_trans_stream_is_at_end(const bp_transaction_stream_t *s) {
    check_usable(s);
    // Not a test for equality, because a seek can put the position beyond the length.
    return s->position >= s->length;
}

// Gives the tag of what has been stored so far while the stream stays open, provided the server
// has the feature and the stream writes.
ml_error_stack *bp_trans_stream_get_tag(bp_transaction_stream_t *s, uint8_t *tag) {
    check_usable(s);
    if (!s->tag_without_closing)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "The server does not support access to the tag without closing the stream.");
    ML_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_TAG);
    if (e != nullptr) return transport_failure(s, e);
    // For a BLOB that existed before, no tag is awaited and the caller's buffer is not written.
    if (s->mode != BP_TRANS_STREAM_MODE_CREATE) return check_end(s);
    if ((e = wait_bytes(t, 4, s->tag_width)) != nullptr) return transport_failure(s, e);
    if (tr_available(t, 4) < s->tag_width) {
        // A short tag has three outcomes: the server's own error if it sent a code, the tag error
        // after the ended transaction is completed, or the tag error after an abort.
        if (tr_eot_received(t) && tr_available(t, 0) >= 4) return bp_trans_stream_ending_error(s);
        ml_error_stack *tag_error = ml_error_stack_create(BP_ERROR_NETWORK, "Internal reference #B7E9A711.");
        ml_error_stack_push(tag_error, "Error retrieving BLOB tag.");
        if (tr_eot_received(t)) {
            // Called for its effect, not its result: it answers the server's EOT and closes the
            // stream, while the tag error says more to the caller.
            ml::ErrorStackPtr(bp_trans_stream_ending_error(s));
            return tag_error;
        }
        return fail_and_abort(s, tag_error);
    }
    tr_read(t, 4, tag, s->tag_width);
    return check_end(s);
}

// An open stream asks the server for fresh figures. A closed one asks nobody and returns the
// record kept from before, as a rule the one bp_trans_stream_finish received.
ml_error_stack *bp_trans_stream_get_operation_statistics(bp_transaction_stream_t *s,
                                                         bp_statistics_operation_t *statistics) {
    bp_trans_stream_check(s);
    if (!s->closed && s->statistics_supported && s->mode == BP_TRANS_STREAM_MODE_CREATE) {
        transact_t *t = s->transaction;
        ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_OPERATION_STATISTICS);
        uint64_t v[3] = {};
        for (int i = 0; i < 3 && e == nullptr; ++i) e = tr_read_u64(t, 7, &v[i]);
        if (e != nullptr) {
            // Clears the record so that figures of an earlier call are not handed out after this
            // failure.
            bp_statistics_operation_init(&s->operation_statistics);
            return transport_failure(s, e);
        }
        bp_statistics_operation_set(&s->operation_statistics, v[0], v[1], v[2]);
        s->operation_statistics.valid = 1;
    } else if (!s->closed && !s->statistics_supported) {
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "The server does not support access to the operation statistics.");
    } else if (!s->closed) {
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "Operation statistics are only available when storing data to the server.");
    }
    // Reached by a closed stream that never got valid figures, for instance one that was aborted.
    if (!s->operation_statistics.valid)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported.");
    bp_statistics_operation_copy(statistics, &s->operation_statistics);
    return nullptr;
}

// The server's closing message holds the reply error, the tag of a new BLOB on channel 4 and the
// statistics on channel 7. All of it is read before tr_next leaves the transaction. The stream is
// closed whatever the result.
ml_error_stack *bp_trans_stream_finish(bp_transaction_stream_t *s, uint8_t *tag) {
    check_usable(s);
    transact_t *t = s->transaction;
    ml_error_stack *e = send_command(s, BP_TRANS_STREAM_COMMAND_FINISH);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return transport_failure(s, e);
    ml_error_stack *error = bp_trans_receive_error(t, 0, 1);
    if (error == nullptr && s->mode == BP_TRANS_STREAM_MODE_CREATE) {
        if (tag != nullptr) {
            // The width must match exactly, since a longer tag would otherwise be cut without
            // notice; a width of 0 means the stream was opened without settings.
            if (tr_available(t, 4) != s->tag_width || s->tag_width == 0) {
                error = ml_error_stack_create(BP_ERROR_NETWORK, "Internal reference #A3EB5747.");
                ml_error_stack_push(error, "Error retrieving BLOB tag.");
            } else {
                tr_read(t, 4, tag, s->tag_width);
            }
        }
        // A failure here is returned although the tag has already been written to the caller's
        // buffer.
        if (error == nullptr && s->statistics_supported)
            error = read_operation_statistics(t, 7, &s->operation_statistics);
    }
    // Done after a server error too, as the connection must be brought to its next transaction in
    // either case.
    e = tr_send_eot(t);
    if (e == nullptr) e = tr_next(t);
    // Set before transport_failure may run, which would otherwise try to abort a transaction that
    // is already ending.
    s->closed = 1;
    if (e != nullptr) {
        // The first error wins: a connection failure is reported only when the server had nothing
        // to object.
        if (error == nullptr) return transport_failure(s, e);
        ml::ErrorStackPtr(std::exchange(e, nullptr));
    }
    return error;
}

// Ends the transaction without keeping the stream usable; the server's reply error, if any, is
// returned.
ml_error_stack *bp_trans_stream_abort(bp_transaction_stream_t *s) {
    check_usable(s);
    transact_t *t = s->transaction;
    // Comes first so that transport_failure, if called below, does not call this function again.
    s->closed = 1;
    ml_error_stack *e = nullptr;
    // A server that has already ended the transaction reads no more commands, so only the closing
    // exchange is left.
    if (!tr_eot_received(t)) e = send_command(s, BP_TRANS_STREAM_COMMAND_ABORT);
    if (e != nullptr) return transport_failure(s, e);
    ml_error_stack *error = bp_trans_receive_error(t, 0, 1);
    e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        // The connection's failure replaces the server's reply, the reverse of
        // bp_trans_stream_finish.
        ml::ErrorStackPtr(std::exchange(error, nullptr));
        return transport_failure(s, e);
    }
    return error;
}

bool bp_trans_stream_is_closed(const bp_transaction_stream_t *s) {
    bp_trans_stream_check(s);
    return s->closed != 0;
}

// NULL is allowed, an open stream is not: the transaction must have been finished or aborted, as
// nothing is sent here.
void bp_trans_stream_destroy(bp_transaction_stream_t *s) {
    if (s == nullptr) return;
    bp_trans_stream_check(s);
    ML_ASSERT(s->closed, "Transaction stream is still open.");
    // The stream owns the requests still in its table, so pointers to them end with it.
    for (auto &entry : *s->requests) bp_retrieve_stream_request_destroy(entry.second);
    delete s->requests;
    s->magic1 = BP_TRANS_STREAM_DEAD1;
    s->magic2 = BP_TRANS_STREAM_DEAD2;
    delete s;
}
