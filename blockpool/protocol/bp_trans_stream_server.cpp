// StreamBLOB server: the open request, the sub-command loop, the
// asynchronous retrieve requests and the clean-up; see the header.
//
// Handlers answer kGoOn (serve the next sub-command) or kStop (the
// connection ends); ending the transaction with an error sets the ended
// flag, which stops the loop with kGoOn. No transport call here raises: a
// transport failure is logged and stops the connection.
#include "blockpool/protocol/bp_trans_stream_server.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

// The loop in bp_trans_stream_blob_server runs on while a handler answers kGoOn and ended is not
// set. After a proper end of the transaction the result is therefore kGoOn with ended set, and the
// connection can be used further.
constexpr int kGoOn = 0;
constexpr int kStop = 2;
constexpr uint32_t kMd5 = 9;
// The same limit as in the request record, so a name is bounded alike on both ways in.
constexpr uint64_t kSegmentNameLimit = BP_TRANS_STREAM_REQUEST_KEY_LIMIT;
// Read data goes out in parcels that a receiver keeps in its pooled parcel
// blocks (64 KiB with their record) instead of fresh allocations.
constexpr uint64_t kParcelPiece = 65536 - 256;

// The state of one served stream, living on the stack of bp_trans_stream_blob_server. open_request
// fills in either retrieve or store, not both, and the handlers tell a read stream from a write
// stream by which of the two is set. clean_up gives back what is still held.
struct stream_server_t {
    transact_t *t = nullptr;
    ml_log *log = nullptr;
    bp::StoreSession *session = nullptr;
    bp_server_access_t *access = nullptr;
    // Empty means that shared memory is refused altogether.
    std::string segment_prefix;
    std::string mapped_name;  // the one segment mapped for this stream
    ml_shared_memory *mapped = nullptr;
    uint32_t link_compression = 0;
    // At most 32, which is what lets the handlers use fixed 32 byte tag buffers.
    uint64_t tag_width = 0;
    // 0 opens an existing BLOB, 1 creates one. With access_mode (0 read, 1 write) the accepted
    // pairs are 0/0 and 1/1.
    uint32_t mode = 0;
    uint32_t access_mode = 1;
    // When set, a write from a tag with a non-zero length gets no reply of its own on success.
    uint8_t non_blocking_stitch = 0;
    std::unique_ptr<bp::RetrieveStream> retrieve;
    std::unique_ptr<bp::StoreStream> store;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    uint8_t buffered_retrieve = 1;
    uint8_t modification_check = 0;
    // Set by every path that ends the transaction or gives up the connection; no further
    // sub-command is served after it.
    uint8_t ended = 0;
    // Bytes in staging that the store stream has not seen yet. Between commands it stays below
    // BP_TRANS_STREAM_SERVER_STAGING, because a full buffer is stored at once.
    uint64_t staging_fill = 0;
    uint8_t *staging = nullptr;
    uint8_t *scratch = nullptr;  // read streams: the pieces of a read, made at the first
};

void log_text(stream_server_t *s, uint32_t level, const char *text) {
    if (s->log != nullptr) ml_log_printf(s->log, level, __FILE__, __func__, __LINE__, "%s", text);
}

// Logs without taking ownership: the caller still has to drop the error.
void log_error(stream_server_t *s, ml_error_stack *e) {
    if (e != nullptr && s->log != nullptr) bp_trans_log_error(s->log, e);
}

// A transport failure: logged, the connection stops.
int failed(stream_server_t *s, ml_error_stack *e) {
    // A caller without an error of its own passes null; the transaction's error is used then, or a
    // general network error if there is none. The error is consumed either way.
    if (e == nullptr) e = tr_copy_error(s->t);
    if (e == nullptr) e = ml_error_stack_create(BP_ERROR_NETWORK, "Network transaction error.");
    bp_trans_mark_network_lost(&e);
    log_error(s, e);
    ml_error_stack_drop(e);
    s->ended = 1;
    return kStop;
}

// The client ended its half while the server waited for a field.
int aborted_by_client(stream_server_t *s) {
    log_text(s, ml_log_level::Severe, "The transaction was aborted by the client.");
    // The server's half is ended once only, and a failure to do so is dropped because the
    // connection stops anyway.
    if (!s->t->eot_sent) ml_error_stack_drop(tr_send_eot(s->t));
    s->ended = 1;
    return kStop;
}

// Replies the error (or success), ends the transaction and moves to the
// next one; the error is consumed.
int end_with(stream_server_t *s, ml_error_stack *error) {
    transact_t *t = s->t;
    uint32_t code = static_cast<uint32_t>(ml_error_stack_code_or_zero(error));
    // The code goes out most significant byte first, and 0 means success: 50005 is sent as 00 00
    // C3 55.
    uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    ml_error_stack *e = tr_write(t, 0, bytes, 4);
    if (e == nullptr && error != nullptr) {
        const char *text = ml_error_stack_text(error, 2);
        if (*text != '\0') e = tr_write(t, 1, text, strlen(text));
    }
    // The code and text channels are closed before the transaction, then the client's end is
    // awaited, and only after that does tr_next move on. Each step runs only if the ones before it
    // succeeded.
    if (e == nullptr) e = tr_send_eoc(t, 0);
    if (e == nullptr) e = tr_send_eoc(t, 1);
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (error != nullptr) {
        // The owner frees the error when this block ends, after it has been logged. The text sent
        // above points into the error, so it must not be freed earlier.
        const ml::ErrorStackPtr owned(error);
        log_error(s, error);
    }
    s->ended = 1;
    // A transport failure while replying overrides the orderly end and stops the connection.
    if (e != nullptr) return failed(s, e);
    return kGoOn;
}

// Returns without an error also when the channel has ended with fewer than n bytes, so callers
// must check tr_available afterwards.
ml_error_stack *wait_bytes(transact_t *t, uint16_t channel, uint64_t n) {
    while (tr_available(t, channel) < n && !tr_eoc_received(t, channel)) {
        if (ml_error_stack *e = tr_receive(t)) return e;
    }
    return nullptr;
}

// Waits for a u64 field: 1 read, 0 the client ended early, -1 transport
// failure (*e set).
int wait_u64(transact_t *t, uint16_t channel, uint64_t *v, ml_error_stack **e) {
    *e = wait_bytes(t, channel, 8);
    if (*e != nullptr) return -1;
    if (tr_available(t, channel) < 8) return 0;
    uint8_t b[8];
    tr_read(t, channel, b, 8);
    *v = ml_load_be64(b);
    return 1;
}

// The u32 counterpart of wait_u64, with the same results: 1 read, 0 the client ended early, -1 a
// transport failure with *e set.
int wait_u32(transact_t *t, uint16_t channel, uint32_t *v, ml_error_stack **e) {
    *e = wait_bytes(t, channel, 4);
    if (*e != nullptr) return -1;
    if (tr_available(t, channel) < 4) return 0;
    uint8_t b[4];
    tr_read(t, channel, b, 4);
    *v = uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    return 1;
}

// A word channel after its end: at most 64 bytes are kept (longer texts
// are no known word).
ml_error_stack *channel_word(transact_t *t, uint16_t channel, bool wait, std::string *word) {
    word->clear();
    // Without the wait only what has already arrived is read and no error can result; an absent
    // word comes back empty and the caller's default applies.
    if (wait) {
        if (ml_error_stack *e = tr_wait_eoc(t, channel)) return e;
    }
    char buffer[65];
    uint64_t n = tr_read(t, channel, buffer, sizeof buffer);
    // The bytes carry no terminator, so the length comes from the read.
    word->assign(buffer, n);
    return nullptr;
}

// --- Open -------------------------------------------------------------------

int open_request(stream_server_t *s) {
    transact_t *t = s->t;
    // The handlers write lengths, tags and counts to these channels without a flush. Channels 3,
    // 5, 6 and 8 are flushed explicitly; a reply moved between the two groups must follow its new
    // channel's habit.
    for (uint16_t c : {2, 4, 7}) tr_set_buffering(t, c, TR_BUFFERING_NONE, 1024);
    // Compression has to be switched on before any data moves: channel 3 carries data to the
    // client and channel 8 data from it.
    if (s->link_compression != 0) {
        tr_enable_compression(t, 3, s->link_compression);
        tr_enable_decompression(t, 8);
    }
    std::string word;
    if (ml_error_stack *e = channel_word(t, 1, true, &word)) return failed(s, e);
    if (word == "OpenBLOB") {
        s->mode = 0;
    } else if (word == "CreateBLOB") {
        s->mode = 1;
    } else {
        return end_with(s, ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                                 "The server received an unknown mode. Try upgrading the server."));
    }
    if (ml_error_stack *e = channel_word(t, 2, true, &word)) return failed(s, e);
    if (word == "ReadOnly") {
        s->access_mode = 0;
    } else if (word == "ReadWrite" || word == "WriteOnly") {
        s->access_mode = 1;
    } else {
        return end_with(s, ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                                 "The server received an unknown access type. Try upgrading the server."));
    }
    // An existing BLOB can only be read and a new one only written, so ReadOnly with CreateBLOB is
    // refused, as is ReadWrite with OpenBLOB.
    if ((s->mode == 0) != (s->access_mode == 0))
        return end_with(s, ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                                 "The server received an unsupported mode/access combination.\nTry upgrading the server."));
    // An optional word: anything other than Yes or No leaves the default, buffered.
    channel_word(t, 13, false, &word);
    if (word == "Yes") s->buffered_retrieve = 1;
    if (word == "No") s->buffered_retrieve = 0;
    // Channel 21 may be touched only if the transaction has at least 22 channels.
    if (tr_get_channel_count(t) > 21) {
        channel_word(t, 21, false, &word);
        s->non_blocking_stitch = word == "Yes";
    }
    ml_observe *observe = tr_get_observe(t);
    if (s->mode == 0) {
        // The tag has no length field; the end of its channel gives the length. With 24 byte tags,
        // 20 bytes count as a client that gave up, and 30 get the tag length error.
        ml_error_stack *e = tr_wait_eoc(t, 5);
        if (e != nullptr) return failed(s, e);
        uint64_t got = tr_available(t, 5);
        if (got < s->tag_width) return aborted_by_client(s);
        if (got != s->tag_width)
            return end_with(s, ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                                     "The BLOB tag is %lu bytes long; this Blockpool's tags are %lu bytes.",
                                                     (unsigned long)got, (unsigned long)s->tag_width));
        uint8_t tag[32];
        tr_read(t, 5, tag, s->tag_width);
        e = s->session
                ->open_retrieve(s->log, tag, s->tag_width, s->buffered_retrieve != 0, false, observe, &s->retrieve)
                .release();
        if (e != nullptr) {
            // Nothing may be left in retrieve after a failed open, since the handlers take a set
            // pointer for a usable stream.
            s->retrieve = nullptr;
            return end_with(s, e);
        }
        uint64_t length = s->retrieve->length();
        // The client learns the BLOB's length first, before it sends any read.
        if ((e = tr_write_u64(t, 2, length)) != nullptr) return failed(s, e);
        return kGoOn;
    }
    if (ml_error_stack *e = channel_word(t, 3, true, &word)) return failed(s, e);
    if (word == "CheckData") {
        s->flags.check_data = 1;
    } else if (word == "DontCheckData") {
        s->flags.check_data = 0;
    } else {
        return end_with(s, ml_error_stack_create(BP_ERROR_NETWORK,
                                                 "The server received an unknown check data setting."));
    }
    ml_error_stack *e = wait_bytes(t, 4, 2);
    if (e != nullptr) return failed(s, e);
    if (tr_available(t, 4) < 2)
        return end_with(s, ml_error_stack_create(BP_ERROR_NETWORK, "The transaction was aborted by the client."));
    uint8_t shift[2];
    tr_read(t, 4, shift, 2);
    // Two bytes, most significant first: 01 02 gives 258.
    s->params.shift = uint16_t(shift[0] << 8 | shift[1]);
    // Channels 10, 11 and 16 are optional switches. Anything but Yes, including nothing, leaves
    // the feature they would skip in use.
    channel_word(t, 10, false, &word);
    s->flags.skip_compression = word == "Yes";
    channel_word(t, 11, false, &word);
    s->flags.skip_deduplication = word == "Yes";
    if (tr_get_channel_count(t) > 16) {
        channel_word(t, 16, false, &word);
        s->flags.skip_compaction = word == "Yes";
    }
    uint64_t filter_bytes = tr_available(t, 9);
    // No bytes at all keep the default of no filter set before open_request. Four bytes give a
    // type, of which 1 again means no filter; any other count is refused.
    if (filter_bytes == 4) {
        uint8_t f[4];
        tr_read(t, 9, f, 4);
        uint32_t filter = uint32_t(f[0]) << 24 | f[1] << 16 | f[2] << 8 | f[3];
        s->params.filter_type = uint8_t(filter);
        s->flags.no_filter = filter == 1;
    } else if (filter_bytes != 0) {
        return end_with(s, ml_error_stack_create(BP_ERROR_NETWORK,
                                                 "The server received an incorrect filter data type."));
    }
    // Parameters and flags are passed by pointer here, so all of them must be filled in before
    // this call.
    e = s->session->create_store_stream(s->log, &s->params, &s->flags, false, false, 0, observe, &s->store).release();
    if (e != nullptr) {
        s->store = nullptr;
        return end_with(s, e);
    }
    // Needed by serve_write, which does not check for it. If the allocation fails the store stream
    // already exists, and clean_up cancels it.
    s->staging = static_cast<uint8_t *>(mb_try_allocate(BP_TRANS_STREAM_SERVER_STAGING));
    if (s->staging == nullptr)
        return end_with(s, bp_error_create_out_of_memory("5C9A0E21", false, BP_TRANS_STREAM_SERVER_STAGING));
    return kGoOn;
}

// --- Data -------------------------------------------------------------------

ml_error_stack *held_error(stream_server_t *s) {
    // Asks the store stream for an error from earlier writes by flushing it. On a read stream
    // there is nothing to ask and the result is null.
    if (s->store == nullptr) return nullptr;
    return s->store->flush(s->log).release();
}

// Hands the collected bytes to the store stream and reports the write's error, or else one that
// the stream held back.
ml_error_stack *store_staged(stream_server_t *s) {
    if (s->staging_fill == 0) return nullptr;
    ml_error_stack *e = s->store->write(s->log, s->staging, s->staging_fill, false).release();
    // The buffer counts as empty even after a failed write, so the same bytes are not stored a
    // second time.
    s->staging_fill = 0;
    if (e == nullptr) e = held_error(s);
    return e;
}

int refuse_write(stream_server_t *s) {
    return end_with(s, ml_error_stack_create(BP_ERROR_NETWORK, "Attempt to write with read-only access."));
}

int refuse_read(stream_server_t *s) {
    return end_with(s, ml_error_stack_create(BP_ERROR_NETWORK, "Attempt to read with write-only access."));
}

// Sends up to the wanted number of bytes on channel 3, then the number really sent on channel 2.
// Fewer bytes than asked for are no error: that is how the client sees the end of the BLOB.
int serve_read(stream_server_t *s) {
    if (s->retrieve == nullptr) return refuse_read(s);
    transact_t *t = s->t;
    uint64_t want = 0;
    ml_error_stack *e = nullptr;
    int got = wait_u64(t, 7, &want, &e);
    if (got < 0) return failed(s, e);
    if (got == 0) return aborted_by_client(s);
    uint64_t sent = 0;
    if (want != 0 && !s->retrieve->at_end()) {
        // Allocated at the first read that has something to deliver and kept for later ones;
        // clean_up frees it.
        if (s->scratch == nullptr) {
            s->scratch = static_cast<uint8_t *>(mb_try_allocate(BP_TRANS_STREAM_SERVER_STAGING));
            if (s->scratch == nullptr)
                return end_with(s, bp_error_create_out_of_memory("7B20D4E9", false, BP_TRANS_STREAM_SERVER_STAGING));
        }
        while (sent < want && !s->retrieve->at_end()) {
            uint64_t piece = want - sent < BP_TRANS_STREAM_SERVER_STAGING ? want - sent : BP_TRANS_STREAM_SERVER_STAGING;
            uint64_t n = 0;
            e = s->retrieve->read(s->log, s->scratch, piece, &n).release();
            if (e != nullptr) return end_with(s, e);
            // A read that gives nothing ends the loop even if the stream does not report its end;
            // without this the loop could spin.
            if (n == 0) break;
            if (n > piece) n = piece;
            // Cuts the piece into parcels of at most 65280 bytes: with n = 100000 the writes are
            // 65280 and 34720 bytes.
            for (uint64_t at = 0; at < n && e == nullptr; at += kParcelPiece)
                e = tr_write(t, 3, s->scratch + at, n - at < kParcelPiece ? n - at : kParcelPiece);
            if (e != nullptr) return failed(s, e);
            sent += n;
        }
    }
    // The data is flushed before the count is sent.
    if ((e = tr_flush(t, 3)) != nullptr) return failed(s, e);
    if ((e = tr_write_u64(t, 2, sent)) != nullptr) return failed(s, e);
    return kGoOn;
}

// Collects the announced bytes in staging and stores them when the buffer is full or the client
// pauses. What is left at the end stays there: the next write adds to it, and serve_one stores it
// before any other command. Many small writes thus reach the store as fewer large ones.
int serve_write(stream_server_t *s) {
    if (s->store == nullptr) return refuse_write(s);
    transact_t *t = s->t;
    uint64_t remaining = 0;
    ml_error_stack *e = nullptr;
    int got = wait_u64(t, 7, &remaining, &e);
    if (got < 0) return failed(s, e);
    if (got == 0) return aborted_by_client(s);
    // A write of length 0 carries no data and instead forces the staged bytes into the store.
    if (remaining == 0) {
        if ((e = store_staged(s)) != nullptr) return end_with(s, e);
        return kGoOn;
    }
    while (remaining != 0) {
        uint64_t available = tr_available(t, 8);
        if (available == 0) {
            // The client paused: store what waits before blocking.
            if ((e = store_staged(s)) != nullptr) return end_with(s, e);
            if ((e = wait_bytes(t, 8, 1)) != nullptr) return failed(s, e);
            available = tr_available(t, 8);
            if (available == 0) return aborted_by_client(s);
        }
        // Never 0 here, because a full buffer is stored at the end of the round that filled it.
        // The loop depends on this to make progress.
        uint64_t room = BP_TRANS_STREAM_SERVER_STAGING - s->staging_fill;
        uint64_t piece = remaining < room ? remaining : room;
        // Takes only what has arrived, so the read below does not have to wait.
        if (piece > available) piece = available;
        uint64_t n = tr_read(t, 8, s->staging + s->staging_fill, piece);
        s->staging_fill += n;
        remaining -= n;
        if (s->staging_fill == BP_TRANS_STREAM_SERVER_STAGING) {
            if ((e = store_staged(s)) != nullptr) return end_with(s, e);
        }
    }
    return kGoOn;
}

// Moves the position of whichever stream is open. Bytes staged by earlier writes have been stored
// by serve_one already, so they still land at the old position.
int serve_seek(stream_server_t *s) {
    uint64_t position = 0;
    ml_error_stack *e = nullptr;
    int got = wait_u64(s->t, 7, &position, &e);
    if (got < 0) return failed(s, e);
    if (got == 0) return aborted_by_client(s);
    if (s->store != nullptr) {
        e = s->store->seek(s->log, position).release();
        // The seek may succeed while an earlier write has failed; that error is brought up here
        // and ends the transaction.
        if (e == nullptr) e = held_error(s);
    } else if (s->retrieve != nullptr) {
        e = s->retrieve->seek(s->log, position).release();
    }
    if (e != nullptr) return end_with(s, e);
    return kGoOn;
}

// Finishes the store and ends the transaction with the result. The tag goes out first, then code
// and text, then on success the statistics. On a read stream there is nothing to finish, and just
// the code 0 is sent.
int serve_finish(stream_server_t *s) {
    transact_t *t = s->t;
    ml_error_stack *error = nullptr;
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    uint8_t tag[32] = {};
    ml_error_stack *e = nullptr;
    if (s->store != nullptr) {
        error = s->store->finish(s->log, tag, s->tag_width).release();
        if (error == nullptr) {
            e = tr_write(t, 4, tag, s->tag_width);
            ml_error_stack *st = s->store->statistics(&statistics).release();
            // The BLOB is complete by now, so missing statistics are logged and do not turn the
            // result into an error.
            if (st != nullptr) {
                log_error(s, st);
                ml_error_stack_drop(st);
            }
        }
    }
    uint32_t code = static_cast<uint32_t>(ml_error_stack_code_or_zero(error));
    uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    if (e == nullptr) e = tr_write(t, 0, bytes, 4);
    if (e == nullptr && error != nullptr) {
        const char *text = ml_error_stack_text(error, 2);
        if (*text != '\0') e = tr_write(t, 1, text, strlen(text));
    }
    if (e == nullptr) e = tr_send_eoc(t, 0);
    if (e == nullptr) e = tr_send_eoc(t, 1);
    if (e == nullptr && error == nullptr && s->store != nullptr) {
        // Three 64-bit values, most significant byte first, and a byte telling whether they are
        // valid: 3 * 8 + 1 = 25. For a value of 258 the last two of its eight bytes are 01 and 02.
        uint8_t record[25];
        uint64_t values[3] = {statistics.input_bytes, statistics.unique_before, statistics.unique_after};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 8; ++j) record[i * 8 + j] = uint8_t(values[i] >> (56 - 8 * j));
        record[24] = statistics.valid ? 1 : 0;
        e = tr_write(t, 7, record, sizeof record);
    }
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (error != nullptr) {
        log_error(s, error);
        ml_error_stack_drop(error);
    }
    s->ended = 1;
    if (s->staging != nullptr) {
        mb_free(s->staging);
        // Cleared so that clean_up does not free the buffer again.
        s->staging = nullptr;
    }
    if (e != nullptr) return failed(s, e);
    return kGoOn;
}

// Sends the tag of what has been written so far. serve_one has stored the staged bytes before, so
// the tag covers them too. On a read stream the command is passed over without a reply.
int serve_tag(stream_server_t *s) {
    if (s->store == nullptr) return kGoOn;
    uint8_t tag[32] = {};
    ml_error_stack *e = s->store->tag(s->log, tag, s->tag_width).release();
    if (e != nullptr) return end_with(s, e);
    if ((e = tr_write(s->t, 4, tag, s->tag_width)) != nullptr) return failed(s, e);
    return kGoOn;
}

int serve_statistics(stream_server_t *s) {
    if (s->store == nullptr) return kGoOn;
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    ml_error_stack *e = s->store->statistics(&statistics).release();
    if (e != nullptr) {
        log_error(s, e);
        ml_error_stack_drop(e);
        return kGoOn;
    }
    // Three separate values on channel 7, without the validity byte that serve_finish adds to its
    // record.
    e = tr_write_u64(s->t, 7, statistics.input_bytes);
    if (e == nullptr) e = tr_write_u64(s->t, 7, statistics.unique_before);
    if (e == nullptr) e = tr_write_u64(s->t, 7, statistics.unique_after);
    if (e != nullptr) return failed(s, e);
    return kGoOn;
}

// Appends a range of a BLOB already in the pool, named by its tag, to the one being written. The
// fields come on one channel each: tag 15, offset 18, length 17 and the Yes or No for corrupt data
// 14. All are read before the store is called.
int serve_write_from_tag(stream_server_t *s) {
    if (s->store == nullptr) return refuse_write(s);
    transact_t *t = s->t;
    ml_error_stack *e = wait_bytes(t, 15, s->tag_width);
    if (e != nullptr) return failed(s, e);
    if (tr_available(t, 15) < s->tag_width) return aborted_by_client(s);
    uint8_t tag[32];
    tr_read(t, 15, tag, s->tag_width);
    uint64_t offset = 0, length = 0;
    int got = wait_u64(t, 18, &offset, &e);
    if (got > 0) got = wait_u64(t, 17, &length, &e);
    if (got < 0) return failed(s, e);
    if (got == 0) return aborted_by_client(s);
    char flag[3] = {};
    tr_read(t, 14, flag, 1);
    // The first letter tells how many more bytes belong to the word: 2 after Y, 1 after N. Any
    // other letter gives 0, which marks the word as invalid.
    uint64_t rest = flag[0] == 'Y' ? 2 : flag[0] == 'N' ? 1 : 0;
    if (rest != 0) {
        if ((e = wait_bytes(t, 14, rest)) != nullptr) return failed(s, e);
        if (tr_read(t, 14, flag + 1, rest) != rest ||
            !(memcmp(flag, "Yes", 3) == 0 || memcmp(flag, "No", 2) == 0))
            rest = 0;
    }
    if (rest == 0) {
        e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Received an invalid store corrupt request.");
        log_error(s, e);
        ml_error_stack_drop(e);
        // This is a broken request, not a failed store: it is logged and the connection stops
        // without a reply.
        s->ended = 1;
        return kStop;
    }
    uint64_t stored = 0;
    bool corrupt = false;
    ml_error_stack *error =
        s->store->write_from_blob(s->log, tag, s->tag_width, offset, length, flag[0] == 'Y', &stored, &corrupt)
            .release();
    // In non-blocking mode a successful write with a length gets no answer, so the client need not
    // wait for each one. A length of 0 is answered in both modes.
    if (length == 0 || !s->non_blocking_stitch) {
        e = tr_write_u64(t, 5, error == nullptr ? stored : 0);
        if (e == nullptr) e = tr_flush(t, 5);
        if (e == nullptr) e = tr_write_string(t, 6, corrupt && error == nullptr ? "Yes" : "No");
        if (e == nullptr) e = tr_flush(t, 6);
        if (e != nullptr) {
            // failed consumes only the transport error, so the store's error must be dropped here.
            ml_error_stack_drop(error);
            return failed(s, e);
        }
    }
    if (error != nullptr) return end_with(s, error);
    return kGoOn;
}

// --- Shared memory ------------------------------------------------------------

// Refuses shared memory unless a prefix was configured, the client is on
// the server's own address and the name begins with the prefix.
ml_error_stack *shared_memory_allowed(stream_server_t *s, const std::string &name) {
    // An empty prefix would match every name in the comparison below, so it has to be refused
    // first.
    if (s->segment_prefix.empty())
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "Shared memory transfers are not enabled on this server.");
    cs_t *cs = tr_get_cs(s->t);
    // Both addresses are compared as text; a client that connects from any other address than the
    // one it reached is refused.
    if (strcmp(cs_get_local_address(cs), cs_get_remote_address(cs)) != 0)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "Shared memory transfers are only served to clients on this machine.");
    // The prefix alone is no valid name either. With the prefix "/seg_", "/seg_1" passes while
    // "/seg_" and "/other" are refused.
    if (name.compare(0, s->segment_prefix.size(), s->segment_prefix) != 0 ||
        name.size() == s->segment_prefix.size())
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "The shared memory segment \"%s\" is not one this server may use.",
                                     name.c_str());
    return nullptr;
}

// Reads a segment name rope from channel 8: 1 read, 0 the client ended
// early, -1 transport failure, -2 a name too long (*e the error).
int read_segment_name(stream_server_t *s, std::string *name, ml_error_stack **e) {
    uint32_t length = 0;
    int got = wait_u32(s->t, 8, &length, e);
    if (got <= 0) return got;
    // Checked before waiting and allocating, so a large length costs neither time nor memory. The
    // name's bytes are still on the channel then, and callers end the transaction.
    if (length > kSegmentNameLimit) {
        *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The shared memory segment name is too long.");
        return -2;
    }
    if ((*e = wait_bytes(s->t, 8, length)) != nullptr) return -1;
    if (tr_available(s->t, 8) < length) return 0;
    name->assign(length, '\0');
    tr_read(s->t, 8, name->data(), length);
    return 1;
}

// Gives the segment back by name, so the name may be cleared only after the call. With nothing
// mapped it does nothing, and callers need not check.
void release_mapping(stream_server_t *s) {
    if (s->mapped == nullptr) return;
    bp_server_access_unmap_shared_memory(s->access, s->mapped_name.c_str());
    s->mapped = nullptr;
    s->mapped_name.clear();
}

// Reads into, or stores from, a shared memory segment, so the data itself does not pass through
// the transaction. The fields are read first, then access, name, kind and range are checked in
// turn, and only then is the region touched.
int serve_shared_memory(stream_server_t *s, uint8_t command) {
    transact_t *t = s->t;
    bool read = command == BP_TRANS_STREAM_COMMAND_READ_SHARED_MEMORY;
    uint64_t length = 0;
    ml_error_stack *e = nullptr;
    int got = wait_u64(t, 7, &length, &e);
    std::string name;
    if (got > 0) got = read_segment_name(s, &name, &e);
    if (got == -1) return failed(s, e);
    if (got == -2) return end_with(s, e);
    if (got == 0) return aborted_by_client(s);
    uint64_t offset = 0;
    // Offset and kind are optional and taken without waiting: 0 and ML_SHM_POSIX stand if they
    // have not arrived. A sender that uses them must send them ahead of the length and name.
    if (tr_available(t, 12) >= 8) {
        uint8_t b[8];
        tr_read(t, 12, b, 8);
        offset = ml_load_be64(b);
    }
    uint32_t kind = ML_SHM_POSIX;
    if (tr_get_channel_count(t) > 19 && tr_available(t, 19) >= 4) {
        uint8_t b[4];
        tr_read(t, 19, b, 4);
        kind = uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }
    if (read ? s->retrieve == nullptr : s->store == nullptr) return read ? refuse_read(s) : refuse_write(s);
    if ((e = shared_memory_allowed(s, name)) != nullptr) return end_with(s, e);
    if (kind < 1 || kind > 3)
        return end_with(s, ml_error_stack_create(BP_ERROR_GENERIC, "Unknown Shared Memory segment type received."));
    // One mapping is kept between commands, so a client that uses the same segment repeatedly has
    // it mapped once. Another name replaces it.
    if (s->mapped == nullptr || s->mapped_name != name) {
        release_mapping(s);
        ml_shared_memory *segment = nullptr;
        if ((e = bp_server_access_map_shared_memory(s->access, name.c_str(), kind, &segment)) != nullptr)
            return end_with(s, e);
        // Set only after the mapping succeeded. After a failure mapped is null, since the old one
        // was released, and clean_up has nothing to unmap.
        s->mapped = segment;
        s->mapped_name = name;
    }
    uint64_t size = ml_shared_memory_size(s->mapped);
    // Testing offset first makes size - offset safe from wrapping, which offset + length would not
    // be. With a size of 4096 and an offset of 4000, 96 bytes fit and 100 are refused.
    if (!(offset <= size && length <= size - offset)) {
        e = ml_error_stack_create(BP_ERROR_GENERIC,
                                  "Shared memory segment overflow. Offset %lu length %lu segment size %lu.",
                                  (unsigned long)offset, (unsigned long)length, (unsigned long)size);
        log_error(s, e);
        ml_error_stack_drop(e);
        s->ended = 1;
        return kStop;
    }
    uint8_t *region = static_cast<uint8_t *>(ml_shared_memory_address(s->mapped)) + offset;
    if (read) {
        uint64_t placed = 0;
        // Reads straight into the segment until the range is full or the BLOB ends. The client
        // gets the number of bytes placed, which may be less than length.
        while (placed < length && !s->retrieve->at_end()) {
            uint64_t n = 0;
            e = s->retrieve->read(s->log, region + placed, length - placed, &n).release();
            if (e != nullptr) return end_with(s, e);
            if (n == 0) break;
            placed += n < length - placed ? n : length - placed;
        }
        if ((e = tr_write_u64(t, 2, placed)) != nullptr) return failed(s, e);
        return kGoOn;
    }
    uint8_t before[16], after[16];
    // The client can still write to the segment while it is being stored. Digests taken before and
    // after the write show whether the data changed in between; the second is skipped if the write
    // failed.
    if (s->modification_check) {
        signature_t *sg = sg_create(kMd5);
        sg_digest(sg, region, length, before);
        sg_destroy(sg);
    }
    ml_error_stack *error = s->store->write(s->log, region, length, false).release();
    if (error == nullptr && s->modification_check) {
        signature_t *sg = sg_create(kMd5);
        sg_digest(sg, region, length, after);
        sg_destroy(sg);
        if (memcmp(before, after, 16) != 0)
            error = ml_error_stack_create(BP_ERROR_SHARED_MEMORY_CHANGED,
                                          "Data in shared memory buffer changed while being stored.");
    }
    if (error == nullptr) error = held_error(s);
    // Sent even if the store failed, as the sign that the server is done with the region. The
    // error follows through end_with.
    e = tr_write(t, 3, "Complete", 8);
    if (e == nullptr) e = tr_flush(t, 3);
    if (e != nullptr) {
        ml_error_stack_drop(error);
        return failed(s, e);
    }
    if (error != nullptr) return end_with(s, error);
    return kGoOn;
}

// Removes a segment on the client's request. The name passes the same checks as for a transfer, so
// only segments under the configured prefix can be removed.
int serve_release(stream_server_t *s) {
    std::string name;
    ml_error_stack *e = nullptr;
    int got = read_segment_name(s, &name, &e);
    if (got == -1) return failed(s, e);
    if (got == -2) return end_with(s, e);
    if (got == 0) return aborted_by_client(s);
    if ((e = shared_memory_allowed(s, name)) != nullptr) return end_with(s, e);
    // The stream's own mapping is given up first, so that it is not itself a use of the segment
    // when the removal is tried.
    if (s->mapped != nullptr && s->mapped_name == name) release_mapping(s);
    e = bp_server_access_remove_shared_memory(s->access, name.c_str());
    const char *answer = "Complete";
    if (e != nullptr) {
        int32_t code = ml_error_stack_code(e);
        // Busy and not found are ordinary answers and the stream goes on; any other error ends the
        // transaction. All three answers are 8 bytes long, the length written below.
        if (code == BP_ERROR_BUSY) {
            answer = "BusyBusy";
        } else if (code == 50005) {
            answer = "NotFound";
        } else {
            return end_with(s, e);
        }
        ml_error_stack_drop(e);
    }
    e = tr_write(s->t, 3, answer, 8);
    if (e == nullptr) e = tr_flush(s->t, 3);
    if (e != nullptr) return failed(s, e);
    return kGoOn;
}

// --- Asynchronous retrieve ----------------------------------------------------

void release_request(stream_server_t *s, bp_retrieve_stream_request_t *r) {
    // The buffer came from the retrieve stream and must go back there, so it is taken out of the
    // request before the request is destroyed. Needs an open retrieve stream.
    bp_stream_buffer_t *b = bp_retrieve_stream_request_take_buffer(r);
    if (b != nullptr) s->retrieve->release_buffer(b);
    bp_retrieve_stream_request_destroy(r);
}

// Reads a list of request records, turns them into requests with buffers and issues them together.
// The answer is a count, the tokens and an error record. The count is either the full number or 0,
// which is what the client's issue expects.
int serve_issue(stream_server_t *s) {
    if (s->retrieve == nullptr) return refuse_read(s);
    transact_t *t = s->t;
    uint32_t n = 0;
    ml_error_stack *e = nullptr;
    int got = wait_u32(t, 20, &n, &e);
    if (got < 0) return failed(s, e);
    if (got == 0) return aborted_by_client(s);
    // Must come before the reserve below, which allocates by this number.
    if (n > BP_TRANS_STREAM_REQUEST_LIST_LIMIT)
        return end_with(s, ml_error_stack_create(BP_ERROR_BNP_PROTOCOL,
                                                 "The list of %u asynchronous retrieve requests is longer than %u.",
                                                 n, BP_TRANS_STREAM_REQUEST_LIST_LIMIT));
    std::vector<bp_retrieve_stream_request_t *> requests;
    requests.reserve(n);
    ml_error_stack *bad = nullptr;
    // The loop reads every record even after one was found bad, so that channel 20 stands at the
    // next command's data. Only the first fault is kept, and no further requests are built after
    // it.
    for (uint32_t i = 0; i < n; ++i) {
        bp_trans_stream_request_record_t record;
        rope *key = rope_create_cstr("");
        ml_error_stack *received = nullptr;
        e = bp_trans_stream_read_request(t, 20, &record, key, &received);
        if (e != nullptr) {
            rope_destroy(key);
            // The channel can no longer be followed after a broken record, so the requests built
            // so far are released and the connection ends without a reply.
            for (auto *r : requests) release_request(s, r);
            ml_error_stack_drop(bad);
            if (tr_has_error(t)) return failed(s, e);
            log_error(s, e);
            ml_error_stack_drop(e);
            s->ended = 1;
            return kStop;
        }
        // Token, result length and error are the server's to fill in; a new request must have them
        // empty.
        if (bad == nullptr && (record.token != 0 || record.result_length != 0 || received != nullptr))
            bad = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Received an invalid asynchronous retrieve request.");
        ml_error_stack_drop(received);
        if (bad == nullptr && record.buffer_type == BP_STREAM_BUFFER_SHARED_MEMORY)
            bad = shared_memory_allowed(s, std::string(rope_data(key), rope_length(key)));
        if (bad == nullptr && record.buffer_offset > record.buffer_end)
            bad = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Offset exceeds length.");
        if (bad == nullptr) {
            bp_stream_buffer_t *buffer = nullptr;
            bad = s->retrieve
                      ->make_buffer(record.buffer_end, record.buffer_offset, record.buffer_type, record.segment_kind,
                                    key, &buffer)
                      .release();
            if (bad == nullptr) {
                // A failure to set the offset is kept in bad, but the request is still created and
                // listed, so that its buffer is released together with the others.
                bad = bp_stream_buffer_set_offset(buffer, record.buffer_offset);
                auto *r = bp_retrieve_stream_request_create(buffer, record.blob_offset, record.length);
                requests.push_back(r);
            }
        }
        rope_destroy(key);
    }
    ml_error_stack *error = bad;
    if (error == nullptr) error = s->retrieve->issue(requests.data(), requests.size()).release();
    uint32_t count = error == nullptr ? n : 0;
    e = tr_write_u32(t, 8, count);
    // The tokens are read from the requests after the issue, in list order; the client pairs them
    // with its own requests by position.
    for (uint32_t i = 0; i < count && e == nullptr; ++i)
        e = tr_write_u64(t, 8, bp_retrieve_stream_request_get_token(requests[i]));
    if (error != nullptr) {
        // After a failed issue the requests still belong to this function. After a successful one
        // they are left to the retrieve stream until serve_next gets them back.
        for (auto *r : requests) release_request(s, r);
    }
    if (e == nullptr) e = bp_trans_write_error_record(t, 8, error);
    if (e == nullptr) e = tr_flush(t, 8);
    if (error != nullptr) {
        log_error(s, error);
        ml_error_stack_drop(error);
    }
    if (e != nullptr) return failed(s, e);
    return kGoOn;
}

// Fetches one completed request and sends an error record for the call, then the request record on
// channel 8, and for a memory buffer the data on channel 3. The request is released at the end,
// whether or not the sending worked.
int serve_next(stream_server_t *s) {
    if (s->retrieve == nullptr) return refuse_read(s);
    transact_t *t = s->t;
    uint32_t wait_mode = 0;
    ml_error_stack *e = nullptr;
    int got = wait_u32(t, 20, &wait_mode, &e);
    if (got < 0) return failed(s, e);
    if (got == 0) return aborted_by_client(s);
    bp_retrieve_stream_request_t *request = nullptr;
    ml_error_stack *error = s->retrieve->next(wait_mode, &request).release();
    e = bp_trans_write_error_record(t, 8, error);
    if (error != nullptr) {
        log_error(s, error);
        ml_error_stack_drop(error);
        // A request that comes along with an error is not sent, since the client reads nothing
        // more after an error record.
        if (request != nullptr) release_request(s, request);
        request = nullptr;
    }
    if (e == nullptr && request != nullptr) {
        bp_stream_buffer_t *b = bp_retrieve_stream_request_get_buffer(request);
        bp_trans_stream_request_record_t record;
        record.buffer_type = bp_stream_buffer_get_type(b);
        record.buffer_end = bp_stream_buffer_get_end(b);
        record.buffer_offset = bp_stream_buffer_get_offset(b);
        record.blob_offset = bp_retrieve_stream_request_get_offset(request);
        record.length = bp_retrieve_stream_request_get_length(request);
        record.token = bp_retrieve_stream_request_get_token(request);
        uint64_t result = bp_retrieve_stream_request_get_result_length(request);
        // The client rejects a result longer than the room in its buffer, so no more than that is
        // announced or sent.
        if (result > bp_stream_buffer_get_available(b)) result = bp_stream_buffer_get_available(b);
        record.result_length = result;
        const rope *key = nullptr;
        if (record.buffer_type == BP_STREAM_BUFFER_SHARED_MEMORY) {
            record.segment_kind = bp_stream_buffer_get_shm_kind(b);
            key = bp_stream_buffer_get_shm_name(b);
        }
        // A copy that belongs to this function, hence the drop after writing; the request keeps
        // its own.
        ml_error_stack *request_error = bp_retrieve_stream_request_copy_error(request);
        e = bp_trans_stream_write_request(t, 8, &record, key, request_error);
        ml_error_stack_drop(request_error);
        if (e == nullptr && record.buffer_type == BP_STREAM_BUFFER_MEMORY && result != 0) {
            uint8_t *data = nullptr;
            ml_error_stack *m = bp_stream_buffer_map(b, &data);
            if (m == nullptr) {
                e = tr_write(t, 3, data + record.buffer_offset, result);
            } else {
                // The record already promised the bytes: keep the channel in step.
                std::vector<uint8_t> zeros(result < 65536 ? result : 65536);
                // Sends exactly result zero bytes in steps of at most 65536: 150000 go out as
                // 65536, 65536 and 18928.
                for (uint64_t left = result; left != 0 && e == nullptr;) {
                    uint64_t k = left < zeros.size() ? left : zeros.size();
                    e = tr_write(t, 3, zeros.data(), k);
                    left -= k;
                }
                log_error(s, m);
                ml_error_stack_drop(m);
            }
            if (e == nullptr) e = tr_flush(t, 3);
        }
    }
    // Only now, since the segment name and the mapped data used above belong to the request's
    // buffer.
    if (request != nullptr) release_request(s, request);
    if (e == nullptr) e = tr_flush(t, 8);
    if (e != nullptr) return failed(s, e);
    return kGoOn;
}

// Passes the token to the retrieve stream and replies with an error record, empty on success. A
// refused cancel is logged and the stream goes on.
int serve_cancel(stream_server_t *s) {
    if (s->retrieve == nullptr) return refuse_read(s);
    uint64_t token = 0;
    ml_error_stack *e = nullptr;
    int got = wait_u64(s->t, 20, &token, &e);
    if (got < 0) return failed(s, e);
    if (got == 0) return aborted_by_client(s);
    ml_error_stack *error = s->retrieve->cancel(token).release();
    e = bp_trans_write_error_record(s->t, 8, error);
    if (error != nullptr) {
        log_error(s, error);
        ml_error_stack_drop(error);
    }
    if (e == nullptr) e = tr_flush(s->t, 8);
    if (e != nullptr) return failed(s, e);
    return kGoOn;
}

// --- Loop ---------------------------------------------------------------------

int serve_one(stream_server_t *s) {
    transact_t *t = s->t;
    ml_error_stack *e = wait_bytes(t, 6, 1);
    if (e != nullptr) return failed(s, e);
    uint8_t command = 0;
    if (tr_read(t, 6, &command, 1) != 1) return aborted_by_client(s);
    // All commands but a further write must see the earlier writes stored, so the staged bytes go
    // first. They exist on write streams only, so the store is there to take them.
    if (s->staging_fill != 0 && command != BP_TRANS_STREAM_COMMAND_WRITE) {
        if ((e = store_staged(s)) != nullptr) return end_with(s, e);
    }
    int rc = kGoOn;
    switch (command) {
        case BP_TRANS_STREAM_COMMAND_READ: rc = serve_read(s); break;
        case BP_TRANS_STREAM_COMMAND_WRITE: rc = serve_write(s); break;
        case BP_TRANS_STREAM_COMMAND_SEEK: rc = serve_seek(s); break;
        // An abort is answered with code 0. The store stream is not finished then, and clean_up
        // cancels it.
        case BP_TRANS_STREAM_COMMAND_ABORT: return end_with(s, nullptr);
        case BP_TRANS_STREAM_COMMAND_FINISH: return serve_finish(s);
        case BP_TRANS_STREAM_COMMAND_READ_SHARED_MEMORY:
        case BP_TRANS_STREAM_COMMAND_WRITE_SHARED_MEMORY: rc = serve_shared_memory(s, command); break;
        case BP_TRANS_STREAM_COMMAND_RELEASE_SHARED_MEMORY: rc = serve_release(s); break;
        case BP_TRANS_STREAM_COMMAND_WRITE_FROM_TAG: rc = serve_write_from_tag(s); break;
        case BP_TRANS_STREAM_COMMAND_TAG: rc = serve_tag(s); break;
        case BP_TRANS_STREAM_COMMAND_OPERATION_STATISTICS: rc = serve_statistics(s); break;
        case BP_TRANS_STREAM_COMMAND_REQUEST_ISSUE: rc = serve_issue(s); break;
        case BP_TRANS_STREAM_COMMAND_REQUEST_NEXT: rc = serve_next(s); break;
        case BP_TRANS_STREAM_COMMAND_REQUEST_CANCEL: rc = serve_cancel(s); break;
        default:
            return end_with(s, ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                                     "The server received an unknown command. Try upgrading the server."));
    }
    // After the commands that store data an error held by the store is logged at once, which puts
    // it in the log near its cause. It is not sent here and does not change the result.
    if (rc == kGoOn && !s->ended && s->store != nullptr &&
        (command == BP_TRANS_STREAM_COMMAND_WRITE || command == BP_TRANS_STREAM_COMMAND_WRITE_SHARED_MEMORY ||
         command == BP_TRANS_STREAM_COMMAND_WRITE_FROM_TAG || command == BP_TRANS_STREAM_COMMAND_TAG)) {
        // The store stream keeps the error: it is replied when the
        // transaction ends.
        if ((e = held_error(s)) != nullptr) {
            log_error(s, e);
            ml_error_stack_drop(e);
        }
    }
    return rc;
}

void clean_up(stream_server_t *s) {
    // open_request creates one stream or the other, so both being set would mean broken state.
    ML_ASSERT(s->retrieve == nullptr || s->store == nullptr, "Both objects can't be in use!");
    if (s->retrieve != nullptr) s->retrieve.reset();
    if (s->store != nullptr) {
        ml_error_stack *error = nullptr;
        // A store stream that was not finished, after an abort or a lost connection for example,
        // is cancelled before it is freed. Its error can only be logged, since the transaction is
        // over.
        if (!s->store->done()) error = s->store->cancel(s->log).release();
        s->store.reset();
        if (error != nullptr) {
            log_error(s, error);
            ml_error_stack_drop(error);
        }
    }
    // The mapping goes after the streams, which have read from or written to the region.
    release_mapping(s);
    if (s->staging != nullptr) mb_free(s->staging);
    if (s->scratch != nullptr) mb_free(s->scratch);
}

}  // namespace

// Runs one stream transaction from the open request to the clean-up and returns whether the
// connection may go on (kGoOn) or must end (kStop). The session must be a local one. The pointers
// passed in are used for the length of the call and not freed here.
int bp_trans_stream_blob_server(transact_t *t, ml_log *log, bp::StoreSession *session,
                                bp_server_access_t *access,
                                const bp_trans_stream_server_options_t *options) {
    stream_server_t s;
    s.t = t;
    s.log = log;
    s.session = session;
    s.access = access;
    ML_ASSERT(session->type() != BP_SESSION_HANDLE_TYPE_REMOTE,
              "Invalid handle type.");
    if (options != nullptr) {
        if (options->segment_prefix != nullptr) s.segment_prefix = options->segment_prefix;
        s.link_compression = options->link_compression;
    }
    s.tag_width = session->tag_length();
    // The cap protects the 32 byte tag buffers in the handlers.
    if (s.tag_width > 32) s.tag_width = 32;
    const bp_settings_t *settings = session->settings();
    s.modification_check =
        settings != nullptr &&
        bp_settings_get_integer(settings, BP_SETTINGS_SHARED_MEMORY_MODIFICATION_CHECK) == 1;
    // The defaults must be in place before open_request, which changes no_filter only if the
    // client sends a filter type.
    s.flags.no_filter = 1;
    s.flags.server_default = 1;
    s.flags.bnp = 1;
    // A transaction that has already failed is given up before anything is opened, so no clean-up
    // is needed.
    if (tr_has_error(t)) return failed(&s, nullptr);
    // A refused open sets ended and still gives kGoOn, so the loop is skipped while clean_up runs
    // for whatever was created.
    int rc = open_request(&s);
    while (rc == kGoOn && !s.ended) rc = serve_one(&s);
    clean_up(&s);
    return rc;
}

// Unpacks a session call into the arguments and options of bp_trans_stream_blob_server. The
// options live on this stack frame, which is enough because they are used during the call only.
int bp_trans_stream_blob_server_half(const bp_server_session_call_t *call) {
    bp_trans_stream_server_options_t options;
    options.segment_prefix = call->segment_prefix;
    options.link_compression = call->link_compression;
    return bp_trans_stream_blob_server(call->transaction, call->log, call->session, call->access, &options);
}
