// Transactions: channel buffers and regimes, EOC and EOT, typed fields,
// receiving, the switches between transactions and the latched error.
#include "common/network/transact.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "common/network/clientsv.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

// Carries numbered transactions over one connection. Written bytes gather in a buffer per channel
// and leave as parcels; arriving parcels are queued per channel in the receiver's parcel manager
// until they are read. The first failure is latched in the record, and nothing is sent or received
// after it. Functions ending in _x raise tr_error, which is recognised by its address, and tr_try
// turns it back into an error stack; many others return a copy that the caller owns. A transaction
// is over when EOT has gone both ways, and only then may tr_next, encryption or a secure handshake
// run.
const char tr_error[] = "tr_error: Transaction package error.";

namespace {

constexpr uint32_t kItems = 9;
// The index is the item number that item_value switches on and the position in kItemFns, so all
// three must change together.
const char *const kItemNames[kItems] = {
    "Transaction Number",         "Transaction Last Touch",     "Transaction Client/Server ID",
    "Transaction Local Address",  "Transaction Remote Address", "Transaction Local Port",
    "Transaction Remote Port",    "Transaction Total Tx",       "Transaction Total Rx",
};

[[noreturn]] void raise_error() { _exrai(tr_error); }

// Takes over e. A null e leaves the latch as it is, so the result of a call can be passed in
// directly.
void latch(transact_t *t, ml_error_stack *e) {
    if (e != nullptr) t->error = ml_error_stack_keep_first(t->error, e);
}

// The latched error stays with the record until tr_destroy, so callers get a copy to destroy
// themselves.
ml_error_stack *copy_error(const transact_t *t) {
    return t->error != nullptr ? ml_error_stack_copy(t->error) : nullptr;
}

void raise_if_error(const transact_t *t) {
    if (t->error != nullptr) raise_error();
}

// Checks the record and the channel number; several readers call it for the check alone and drop
// the result.
tr_channel_t *channel_of(transact_t *t, uint16_t channel) {
    tr_check(t);
    ML_ASSERT(channel < t->channel_count, "Channel %lu is out of range [0-%u].",
              (unsigned long)channel, t->channel_count - 1);
    // The fallback to 0 keeps the index inside the array whatever channel_count holds.
    return &t->channels[channel < TRANSACT_CHANNELS ? channel : 0];
}

// A buffer is flushed when it holds more than this, so each value is one below the size in
// tr_set_buffering: the 2K regime flushes once 2048 bytes are held. For NONE the limit is 0, so a
// single byte is enough.
uint64_t flush_threshold(uint32_t regime) {
    switch (regime) {
        case TR_BUFFERING_NONE: return 0;
        case TR_BUFFERING_LINE: return 1023;
        case TR_BUFFERING_2K: return 2047;
        case TR_BUFFERING_20K: return 0x4FFF;
        case TR_BUFFERING_128K: return 0x1FFFF;
        case TR_BUFFERING_256K: return 0x3FFFF;
        default: ML_FAIL("Bad buffering regime."); return 0;
    }
}

// Does not carry the contents over, so it may be called only when the buffered bytes are gone or
// about to be dropped. An unchanged size keeps the buffer.
void set_capacity(tr_channel_t *c, uint64_t capacity) {
    if (c->capacity == capacity && c->buffer != nullptr) return;
    if (c->buffer != nullptr) mb_free(c->buffer);
    c->buffer = static_cast<uint8_t *>(mb_allocate(capacity));
    c->capacity = capacity;
}

// Sends bytes as parcels of at most the parcel data limit; the last one
// carries the EOC flag when asked.
ml_error_stack *send_pieces(transact_t *t, uint16_t channel, const uint8_t *bytes, uint64_t n,
                            bool eoc) {
    // With a parcel limit of 1000, 2500 bytes go out as 1000, 1000 and 500, and only the third can
    // carry EOC. For n of 0 nothing is sent, so channel_flush handles an EOC without data itself.
    uint64_t done = 0;
    while (done < n) {
        uint64_t piece = n - done < t->parcel_limit ? n - done : t->parcel_limit;
        bool last = done + piece == n;
        ml_error_stack *e = send_parcel(t->sender, channel, uint32_t(t->number),
                                        last && eoc ? PARCEL_FLAG_EOC : 0, bytes + done, piece);
        if (e != nullptr) return e;
        done += piece;
    }
    return nullptr;
}

void channel_flush(tr_channel_t *c, bool eoc) {
    transact_t *t = c->owner;
    if (t->error != nullptr) {
        // Nothing can be sent after an error, so the pending bytes are dropped.
        c->buffered = 0;
        return;
    }
    ml_error_stack *e = nullptr;
    if (c->buffered != 0) {
        ML_ASSERT(!c->eoc_sent, "EOC set, but buffer non empty!");
        // An EOC rides on the last data parcel, which saves sending an empty one after it.
        e = send_pieces(t, c->channel, c->buffer, c->buffered, eoc);
        // Emptied even when sending failed; the error latched below rules out a second attempt.
        c->buffered = 0;
    } else if (eoc) {
        e = send_parcel(t->sender, c->channel, uint32_t(t->number), PARCEL_FLAG_EOC, nullptr, 0);
    } else {
        return;
    }
    // Set only after a successful send. From then on a write to the channel trips an assertion.
    if (e == nullptr && eoc) c->eoc_sent = 1;
    latch(t, e);
}

bool regime_wants_flush(tr_channel_t *c) {
    uint64_t limit = flush_threshold(c->regime);
    if (c->regime == TR_BUFFERING_NONE) return c->buffered > 0;
    if (c->buffered > limit) return true;
    // A line feed anywhere sends the whole buffer, including what follows it: "ab\ncd" goes out in
    // full.
    if (c->regime == TR_BUFFERING_LINE) return memchr(c->buffer, 10, c->buffered) != nullptr;
    return false;
}

// The channel sink: what every write on a channel goes through.
void channel_sink(void *object, const void *bytes, uint64_t n) {
    tr_channel_t *c = static_cast<tr_channel_t *>(object);
    transact_t *t = c->owner;
    ML_ASSERT(n <= 0xFFFFFFFFu, "Overflow.");
    ML_ASSERT(bytes != nullptr || n == 0, "Attempt to write output stream with NULL data.");
    // A write after a failure is dropped silently; the caller finds the reason in the latched
    // error.
    if (t->error != nullptr || n == 0) return;
    ML_ASSERT(!c->eoc_sent, "Writing when EOC set.");
    uint64_t limit = flush_threshold(c->regime);
    bool line = c->regime == TR_BUFFERING_LINE;
    // In the 20K regime the limit is 20479, so a write of 20480 bytes skips an empty buffer. With
    // even one byte waiting, the write is copied behind it to keep the order. The LINE regime
    // takes the copying path at any size.
    if (c->buffered == 0 && n > limit && !line) {
        // The write would be flushed at once: send it from the caller's
        // memory as the same parcels.
        c->bytes_written += n;
        latch(t, send_pieces(t, c->channel, static_cast<const uint8_t *>(bytes), n, false));
        return;
    }
    if (c->buffered + n > c->capacity) {
        // Doubles, or takes the exact need when that is more: a capacity of 2049 holding 2000
        // bytes that gets 3000 more grows to 5000, since 4098 would not do.
        uint64_t capacity = c->capacity * 2;
        if (capacity < c->buffered + n) capacity = c->buffered + n;
        uint8_t *grown = static_cast<uint8_t *>(mb_allocate(capacity));
        memcpy(grown, c->buffer, c->buffered);
        mb_free(c->buffer);
        c->buffer = grown;
        c->capacity = capacity;
    }
    memcpy(c->buffer + c->buffered, bytes, n);
    c->buffered += uint32_t(n);
    c->bytes_written += n;
    // The check comes after the copy, so one write can fill the buffer past the limit and is then
    // sent together with the older bytes.
    if (regime_wants_flush(c)) channel_flush(c, false);
}

void channel_stream_flush(void *object) { channel_flush(static_cast<tr_channel_t *>(object), false); }

// Observation values.
struct item_context {
    transact_t *t;
};

ml_error_stack *item_value(transact_t *t, uint32_t which, char *value) {
    // The whole 128-byte field is cleared, so a short text is followed by zeros only.
    memset(value, 0, 128);
    // Once an error is latched, each item answers with it instead of a value.
    if (t->error != nullptr) return ml_error_stack_copy(t->error);
    char text[DT_TEXT_SIZE + 128];
    switch (which) {
        case 0: snprintf(text, sizeof text, "%lu", (unsigned long)t->number); break;
        case 1: dt_text(t->last_touch, text); break;
        // For a connection started by server_thread_start, the user data is the client number.
        case 2: snprintf(text, sizeof text, "%lu", (unsigned long)(uintptr_t)cs_get_user_data(t->cs)); break;
        case 3: snprintf(text, sizeof text, "%s", cs_get_local_address(t->cs)); break;
        case 4: snprintf(text, sizeof text, "%s", cs_get_remote_address(t->cs)); break;
        case 5: snprintf(text, sizeof text, "%lu", (unsigned long)cs_get_local_port(t->cs)); break;
        case 6: snprintf(text, sizeof text, "%lu", (unsigned long)cs_get_remote_port(t->cs)); break;
        case 7: snprintf(text, sizeof text, "%lu", (unsigned long)cs_get_total_tx(t->cs)); break;
        default: snprintf(text, sizeof text, "%lu", (unsigned long)cs_get_total_rx(t->cs)); break;
    }
    memcpy(value, text, strnlen(text, 127));  // at most 127 bytes, the field stays terminated
    return nullptr;
}

// An observation function receives only its context and the output field, so the item number has
// to be built into a separate function for each item.
#define ITEM_FN(i) \
    ml_error_stack *item_##i(void *c, char *v) { return item_value(static_cast<transact_t *>(c), i, v); }
ITEM_FN(0)
ITEM_FN(1)
ITEM_FN(2)
ITEM_FN(3)
ITEM_FN(4)
ITEM_FN(5)
ITEM_FN(6)
ITEM_FN(7)
ITEM_FN(8)
const ml_observe_function kItemFns[kItems] = {item_0, item_1, item_2, item_3, item_4,
                                              item_5, item_6, item_7, item_8};

// One parcel; its transaction number checked unless it was an EOT.
ml_error_stack *receive_one(transact_t *t) {
    uint32_t number = 0;
    bool eot = false;
    ml_error_stack *e = transact_receive_process_parcel(t->receiver, nullptr, &number, &eot);
    // Parcels carry a 32-bit number, so the 64-bit count is cut down before comparing: transaction
    // 4294967297 travels as 1.
    if (e == nullptr && !eot && number != uint32_t(t->number))
        e = ml_error_stack_create(ML_ERROR_NETWORK, "Parcel has bad transaction number.");
    return e;
}

// Checks on both sides of the receive: an old error raises without touching the connection, a new
// one is latched first and then raised.
void receive_x(transact_t *t) {
    raise_if_error(t);
    latch(t, receive_one(t));
    raise_if_error(t);
}

parcel_manager_t *manager(transact_t *t) { return &t->receiver->manager; }

void between_transactions(transact_t *t) {
    // With EOC on channel 0 and EOT received, and our own EOT sent, neither direction has a parcel
    // of the old transaction still to come.
    ML_ASSERT(parcel_manager_eoc(manager(t), 0) && manager(t)->eot, "EOT not yet received.");
    ML_ASSERT(t->eot_sent, "EOT not yet sent.");
}

ml_error_stack *read_value(transact_t *t, uint16_t channel, uint8_t *bytes, uint64_t width) {
    bool complete = false;
    uint64_t got = 0;
    ml_error_stack *e = tr_read_exact(t, channel, bytes, width, &complete, &got);
    if (e != nullptr) return e;
    // tr_read_exact reports a channel that ended early as incomplete with no error; for a
    // fixed-width value that becomes an error here.
    if (!complete)
        return ml_error_stack_create(ML_ERROR_NETWORK, "Error reading %lu byte value.",
                                     (unsigned long)width);
    return nullptr;
}

uint64_t from_be(const uint8_t *b, uint64_t width) {
    uint64_t v = 0;
    // Most significant byte first: the bytes 01 02 give 1, then 1 * 256 + 2 = 258.
    for (uint64_t i = 0; i < width; ++i) v = v << 8 | b[i];
    return v;
}

ml_error_stack *write_be(transact_t *t, uint16_t channel, uint64_t v, uint64_t width) {
    uint8_t b[8];
    // The reverse of from_be: 258 at width 2 is shifted by 8 and then by 0, giving 01 02. The
    // width must not exceed the 8 bytes of b.
    for (uint64_t i = 0; i < width; ++i) b[i] = uint8_t(v >> (8 * (width - 1 - i)));
    return tr_write(t, channel, b, width);
}

// tr_wait_available without raising: the error stays latched.
bool wait_available(transact_t *t, uint16_t channel, uint64_t n) {
    parcel_manager_t *m = manager(t);
    // A received parcel may belong to another channel, so the queue is looked at again after each
    // one. The loop ends on enough bytes, on EOC or on an error.
    while (t->error == nullptr && parcel_manager_queued(m, channel) < n && !parcel_manager_eoc(m, channel))
        latch(t, receive_one(t));
    return t->error == nullptr && parcel_manager_queued(m, channel) >= n;
}

// Reads a rope: NULL and the rope filled; *early when the channel ended
// before the length or the bytes.
ml_error_stack *read_rope(transact_t *t, uint16_t channel, rope *r, bool *early) {
    *early = false;
    // The rope must come in empty, because the bytes are read to the start of its data.
    ML_ASSERT(rope_length(r) == 0, "Not empty.");
    channel_of(t, channel);
    if (!wait_available(t, channel, 4)) {
        if (t->error != nullptr) return copy_error(t);
        *early = true;
        // With nothing queued, the channel ended between two ropes, which only the early flag
        // reports. One to three bytes are a cut-off length and give an error.
        if (tr_available(t, channel) == 0) return nullptr;
        return ml_error_stack_create(ML_ERROR_NETWORK, "Error reading %lu byte value.", 4ul);
    }
    uint8_t b[4];
    tr_read(t, channel, b, 4);
    uint64_t length = from_be(b, 4);
    // An empty rope consists of its length alone; the early flag stays false.
    if (length == 0) return nullptr;
    if (!wait_available(t, channel, length)) {
        if (t->error != nullptr) return copy_error(t);
        *early = true;
        return ml_error_stack_create(ML_ERROR_NETWORK,
                                     "Rope of %lu bytes ended after %lu bytes.",
                                     (unsigned long)length, (unsigned long)tr_available(t, channel));
    }
    // Done only once all the bytes are queued, so an announced length alone does not make the rope
    // grow.
    rope_extend(r, length);
    tr_read(t, channel, rope_data(r), length);
    return nullptr;
}

}  // namespace

void tr_check(const transact_t *t) {
    ML_ASSERT(t != nullptr, "NULL.");
    ML_ASSERT(t->magic1 == TRANSACT_MAGIC1, "Magic1.");
    ML_ASSERT(t->magic2 == TRANSACT_MAGIC2, "Magic2.");
}

transact_t *tr_create(cs_t *cs) {
    transact_t *t = static_cast<transact_t *>(mb_allocate(sizeof(transact_t)));
    // Pointers, flags and counts start as zero; tr_destroy relies on this to see whether the
    // observer, the receiver and an error exist.
    memset(static_cast<void *>(t), 0, sizeof *t);
    t->magic1 = TRANSACT_MAGIC1;
    t->magic2 = TRANSACT_MAGIC2;
    t->cs = cs;
    // Both ends must count alike from here, since receive_one compares the number of each parcel
    // that is not an EOT.
    t->number = 1;
    t->last_touch = dt_now();
    t->parcel_limit = TR_PARCEL_LIMIT;
    t->channel_count = 16;
    t->name = rope_create(0);
    for (uint16_t i = 0; i < TRANSACT_CHANNELS; ++i) {
        tr_channel_t *c = &t->channels[i];
        c->owner = t;
        c->channel = i;
        c->regime = TR_BUFFERING_20K;
        set_capacity(c, TR_DEFAULT_CAPACITY);
        c->stream = os_create();
        // Writes through the stream reach the same sink as tr_write, so both share one buffer and
        // keep their order.
        os_att(c->stream, c, channel_sink, channel_stream_flush);
    }
    ml_error_stack *e = ml_observe_create(&t->observe);
    if (e == nullptr) {
        ml_observe_attach(t->observe, t);
        for (uint32_t i = 0; i < kItems && e == nullptr; ++i)
            e = ml_observe_register(t->observe, kItemFns[i], t, kItemNames[i], 0);
    }
    // A failure during creation does not stop it: the record is returned with the error latched,
    // and the caller has to look for it there.
    latch(t, e);
    t->sender = transact_send_create(cs);
    latch(t, transact_receive_create(cs, false, &t->receiver));
    return t;
}

void tr_destroy(transact_t *t) {
    tr_check(t);
    if (t->observe != nullptr) {
        ml_error_stack *e = nullptr;
        // Goes through all nine names even if creation stopped partway; the errors this may give
        // are collected and dropped.
        for (uint32_t i = 0; i < kItems; ++i)
            e = ml_error_stack_keep_first(e, ml_observe_deregister(t->observe, t, kItemNames[i], true, 0));
        if (e != nullptr) ml_error_stack_destroy(e);
        ml_observe_detach(t->observe, t);
        ml_observe_destroy(t->observe);
    }
    for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i) {
        mb_free(t->channels[i].buffer);
        os_destroy(t->channels[i].stream);
    }
    if (t->error != nullptr) ml_error_stack_destroy(t->error);
    if (t->receiver != nullptr) transact_receive_destroy(t->receiver);
    transact_send_destroy(t->sender);
    // The connection is not destroyed here and stays with the caller. Only its secure layer is
    // removed, after the sender and receiver are gone.
    if (cs_is_secure(t->cs)) {
        ml_error_stack *e = cs_unsecure(t->cs);
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    rope_destroy(t->name);
    t->magic1 = TRANSACT_DEAD1;
    t->magic2 = TRANSACT_DEAD2;
    mb_free(t);
}

uint32_t tr_set_channel_count(transact_t *t, uint32_t count) {
    tr_check(t);
    ML_ASSERT(count != 0, "Must have some channels.");
    // A count above TRANSACT_CHANNELS leaves the old one in force, which the caller sees from the
    // returned value.
    if (count >= 1 && count <= TRANSACT_CHANNELS) t->channel_count = count;
    return t->channel_count;
}
uint32_t tr_get_channel_count(const transact_t *t) { return t->channel_count; }
void tr_set_name(transact_t *t, const char *name) {
    // The same rope object is emptied and filled again, so t->name keeps its address.
    rope_finalise(t->name);
    rope_initialise_cstr(t->name, name);
}
const char *tr_get_name(const transact_t *t) { return rope_cstr(t->name); }
cs_t *tr_get_cs(const transact_t *t) { return t->cs; }
ml_observe *tr_get_observe(const transact_t *t) { return t->observe; }
void tr_touch(transact_t *t) { t->last_touch = dt_now(); }

void tr_set_parcel_timeout(transact_t *t, uint64_t ms) {
    tr_check(t);
    transact_receive_set_parcel_timeout(t->receiver, ms);
}
// Hands out the latched error itself, which the record still owns and destroys; tr_copy_error
// gives one that belongs to the caller.
ml_error_stack *tr_get_error(const transact_t *t) { return t->error; }
ml_error_stack *tr_copy_error(const transact_t *t) { return copy_error(t); }
bool tr_has_error(const transact_t *t) { return t->error != nullptr; }
uint64_t tr_get_number(const transact_t *t) { return t->number; }

ml_error_stack *tr_get_parcel_counts(const transact_t *t, uint32_t *received, uint32_t *sent) {
    // On this path neither count is written.
    if (t->error != nullptr) return copy_error(t);
    *received = transact_receive_parcel_count(t->receiver);
    *sent = transact_send_parcel_count(t->sender);
    return nullptr;
}

// Writing.

o_stream *tr_get_output_stream(transact_t *t, uint16_t channel) { return channel_of(t, channel)->stream; }

// Raises only for an error latched earlier. A failure in this write is latched and raised by the
// next call that checks.
void tr_write_x(transact_t *t, uint16_t channel, const void *bytes, uint64_t n) {
    tr_channel_t *c = channel_of(t, channel);
    raise_if_error(t);
    channel_sink(c, bytes, n);
}

void tr_write_string_x(transact_t *t, uint16_t channel, const char *text) {
    tr_write_x(t, channel, text, strlen(text));
}

ml_error_stack *tr_write(transact_t *t, uint16_t channel, const void *bytes, uint64_t n) {
    tr_channel_t *c = channel_of(t, channel);
    if (t->error == nullptr) channel_sink(c, bytes, n);
    // Returns null while no error is latched. Bytes that are merely buffered can still fail later,
    // at a flush.
    return copy_error(t);
}

ml_error_stack *tr_write_string(transact_t *t, uint16_t channel, const char *text) {
    return tr_write(t, channel, text, strlen(text));
}

ml_error_stack *tr_write_u8(transact_t *t, uint16_t channel, uint8_t v) { return write_be(t, channel, v, 1); }
ml_error_stack *tr_write_u16(transact_t *t, uint16_t channel, uint16_t v) { return write_be(t, channel, v, 2); }
ml_error_stack *tr_write_u32(transact_t *t, uint16_t channel, uint32_t v) { return write_be(t, channel, v, 4); }
ml_error_stack *tr_write_u64(transact_t *t, uint16_t channel, uint64_t v) { return write_be(t, channel, v, 8); }

void tr_write_rope_x(transact_t *t, uint16_t channel, const rope *r) {
    raise_if_error(t);
    ml_error_stack *e = tr_write_rope(t, channel, r);
    if (e != nullptr) {
        // The copy can go, since the original stays latched for tr_try to return.
        ml_error_stack_destroy(e);
        raise_error();
    }
}

ml_error_stack *tr_write_rope(transact_t *t, uint16_t channel, const rope *r) {
    // A null rope is sent like an empty one, as four zero bytes. "abc" goes as 00 00 00 03 and
    // then its three bytes, the form read_rope expects.
    uint64_t length = r != nullptr ? rope_length(r) : 0;
    ML_ASSERT(length <= 0xFFFFFFFFu, "Overflow.");
    ml_error_stack *e = write_be(t, channel, length, 4);
    if (e == nullptr && length != 0) e = tr_write(t, channel, rope_cstr(r), length);
    return e;
}

ml_error_stack *tr_write_direct(transact_t *t, uint16_t channel, const void *bytes, uint64_t n,
                                bool flush_first) {
    tr_channel_t *c = channel_of(t, channel);
    if (t->error != nullptr) return copy_error(t);
    ML_ASSERT(!c->eoc_sent, "Writing when EOC set.");
    // These bytes bypass the buffer, so it must be empty or they would overtake earlier writes.
    // Without flush_first the caller must have flushed already.
    if (flush_first)
        channel_flush(c, false);
    else
        ML_ASSERT(c->buffered == 0, "Direct write to unflushed channel.");
    if (t->error != nullptr) return copy_error(t);
    // A length of 0 still sends a parcel, empty and without flags, where send_pieces would send
    // none.
    if (n == 0)
        latch(t, send_parcel(t->sender, channel, uint32_t(t->number), 0, nullptr, 0));
    else
        latch(t, send_pieces(t, channel, static_cast<const uint8_t *>(bytes), n, false));
    c->bytes_written += n;
    return copy_error(t);
}

void tr_set_buffering(transact_t *t, uint16_t channel, uint32_t regime, uint32_t extra) {
    tr_channel_t *c = channel_of(t, channel);
    uint64_t base;
    switch (regime) {
        case TR_BUFFERING_NONE: base = 0; break;
        case TR_BUFFERING_LINE: base = 1024; break;
        case TR_BUFFERING_2K: base = 2048; break;
        case TR_BUFFERING_20K: base = 20480; break;
        case TR_BUFFERING_128K: base = 0x20000; break;
        case TR_BUFFERING_256K: base = 0x40000; break;
        default: ML_FAIL("Arg."); return;
    }
    c->regime = regime;
    // The 2K regime with an extra of 100 gets 2048 + 100 + 1 = 2149 bytes, room beyond the flush
    // size before channel_sink has to grow the buffer.
    set_capacity(c, base + extra + 1);
    c->buffered = 0;
}

ml_error_stack *tr_flush(transact_t *t, uint16_t channel) {
    channel_flush(channel_of(t, channel), false);
    return copy_error(t);
}

void tr_flush_x(transact_t *t, uint16_t channel) {
    tr_channel_t *c = channel_of(t, channel);
    raise_if_error(t);
    channel_flush(c, false);
    raise_if_error(t);
}

ml_error_stack *tr_send_eoc(transact_t *t, uint16_t channel) {
    tr_channel_t *c = channel_of(t, channel);
    // Tested before the assertion, so after a failure a repeated EOC gets the error and does not
    // trip it.
    if (t->error != nullptr) return copy_error(t);
    ML_ASSERT(!c->eoc_sent, "EOC already sent.");
    channel_flush(c, true);
    return copy_error(t);
}

void tr_send_eoc_x(transact_t *t, uint16_t channel) {
    raise_if_error(t);
    ml_error_stack *e = tr_send_eoc(t, channel);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        raise_error();
    }
}

void tr_write_eoc_x(transact_t *t, uint16_t channel, const void *bytes, uint64_t n) {
    // Bytes still in the buffer after this write leave with the EOC that follows, in the same
    // parcel when they fit.
    tr_write_x(t, channel, bytes, n);
    tr_send_eoc_x(t, channel);
}

void tr_write_string_eoc_x(transact_t *t, uint16_t channel, const char *text) {
    tr_write_eoc_x(t, channel, text, strlen(text));
}

ml_error_stack *tr_write_string_eoc(transact_t *t, uint16_t channel, const char *text) {
    ml_error_stack *e = tr_write_string(t, channel, text);
    if (e != nullptr) return e;
    return tr_send_eoc(t, channel);
}

ml_error_stack *tr_send_eot(transact_t *t) {
    tr_check(t);
    // A failed connection answers its latched error, however far the
    // transaction had got.
    if (t->error != nullptr) {
        t->eot_sent = 1;
        return copy_error(t);
    }
    // Reached only without an error, so one EOT per transaction is the rule until tr_next clears
    // the flag.
    ML_ASSERT(!t->eot_sent, "EOT already sent.");
    for (uint32_t i = 0; i < TRANSACT_CHANNELS && t->error == nullptr; ++i) {
        tr_channel_t *c = &t->channels[i];
        // The remaining bytes must go out before the EOT parcel, which closes the transaction.
        channel_flush(c, false);
        // No EOC parcel is sent for these channels; the mark makes a later write trip the
        // assertion in channel_sink.
        if (t->error == nullptr) c->eoc_sent = 1;
    }
    if (t->error == nullptr)
        latch(t, send_parcel(t->sender, 0, uint32_t(t->number), PARCEL_FLAG_EOT, nullptr, 0));
    // Set even when a send above failed, so tr_is_started answers true from here on.
    t->eot_sent = 1;
    return copy_error(t);
}

void tr_send_eot_x(transact_t *t) {
    ml_error_stack *e = tr_send_eot(t);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        raise_error();
    }
}

ml_error_stack *tr_reset_channel(transact_t *t, uint16_t channel) {
    tr_channel_t *c = channel_of(t, channel);
    // Flushed before the marks are cleared, so bytes written earlier still go out under the old
    // state.
    channel_flush(c, false);
    c->eoc_sent = 0;
    c->bytes_written = 0;
    c->regime = TR_BUFFERING_20K;
    set_capacity(c, TR_DEFAULT_CAPACITY);
    c->buffered = 0;
    // The receiving side of the channel is reset along with the sending side.
    parcel_manager_reset_channel(manager(t), channel);
    return copy_error(t);
}

// Reading.

uint64_t tr_available(transact_t *t, uint16_t channel) {
    channel_of(t, channel);
    // Reports 0 after an error even if bytes are still queued, although tr_read can still fetch
    // those.
    if (t->error != nullptr) return 0;
    return parcel_manager_queued(manager(t), channel);
}

uint64_t tr_read(transact_t *t, uint16_t channel, void *buffer, uint64_t n) {
    channel_of(t, channel);
    // Takes only what is already queued and never waits for a parcel; the result tells how many
    // bytes were taken.
    return parcel_manager_retrieve(manager(t), channel, buffer, n);
}

uint64_t tr_discard_x(transact_t *t, uint16_t channel, uint64_t n) {
    channel_of(t, channel);
    raise_if_error(t);
    return parcel_manager_discard(manager(t), channel, n);
}

uint8_t *tr_read_all(transact_t *t, uint16_t channel, uint64_t *n) {
    channel_of(t, channel);
    raise_if_error(t);
    *n = parcel_manager_queued(manager(t), channel);
    if (*n == 0) return nullptr;
    // One byte more than the data, for a terminating zero that n does not count. The caller owns
    // the buffer; an empty queue gives null instead.
    uint8_t *buffer = static_cast<uint8_t *>(mb_allocate(*n + 1));
    parcel_manager_retrieve(manager(t), channel, buffer, *n);
    buffer[*n] = 0;
    return buffer;
}

ml_error_stack *tr_read_exact(transact_t *t, uint16_t channel, void *buffer, uint64_t n,
                              bool *complete, uint64_t *got) {
    channel_of(t, channel);
    parcel_manager_t *m = manager(t);
    *complete = false;
    *got = 0;
    // Bytes that arrived before a failure can still be read in full. With too few of them, the
    // error is returned and the queue is left alone.
    if (parcel_manager_queued(m, channel) < n && t->error != nullptr) return copy_error(t);
    ML_ASSERT(n != 0, "Receive length zero.");
    uint8_t *out = static_cast<uint8_t *>(buffer);
    ml_error_stack *e = nullptr;
    for (;;) {
        *got += parcel_manager_retrieve(m, channel, out != nullptr ? out + *got : nullptr, n - *got);
        if (*got == n) break;
        // The channel has ended, so no more bytes will come. The result is then a short count with
        // no error, which callers must tell apart by the complete flag.
        if (parcel_manager_eoc(m, channel)) {
            *got += parcel_manager_retrieve(m, channel, out != nullptr ? out + *got : nullptr, n - *got);
            break;
        }
        // A new parcel is fetched only when this queue is empty. It may be for another channel, in
        // which case the loop comes round again with nothing gained.
        if (parcel_manager_queued(m, channel) == 0) {
            if (t->error != nullptr) {
                e = copy_error(t);
                break;
            }
            uint32_t number = 0;
            bool eot = false;
            e = transact_receive_process_parcel(t->receiver, nullptr, &number, &eot);
            if (e != nullptr) break;
            if (!eot && *got > 0 && number != uint32_t(t->number)) {
                e = ml_error_stack_create(ML_ERROR_NETWORK, "Parcel has bad transaction number.");
                break;
            }
        }
    }
    ML_ASSERT(*got <= n, "Received bytes exceeds requested.");
    *complete = *got == n;
    // A full read counts as success, so null is returned whatever else happened.
    if (*complete) {
        if (e != nullptr) ml_error_stack_destroy(e);
        return nullptr;
    }
    // The record keeps a copy and the caller gets e itself, so each has one to destroy.
    if (e != nullptr && t->error == nullptr) t->error = ml_error_stack_copy(e);
    return e;
}

ml_error_stack *tr_read_u8(transact_t *t, uint16_t channel, uint8_t *v) {
    uint8_t b[1];
    ml_error_stack *e = read_value(t, channel, b, 1);
    // The output is written only on success, here and in the wider reads below.
    if (e == nullptr) *v = b[0];
    return e;
}
ml_error_stack *tr_read_u16(transact_t *t, uint16_t channel, uint16_t *v) {
    uint8_t b[2];
    ml_error_stack *e = read_value(t, channel, b, 2);
    if (e == nullptr) *v = uint16_t(from_be(b, 2));
    return e;
}
ml_error_stack *tr_read_u32(transact_t *t, uint16_t channel, uint32_t *v) {
    uint8_t b[4];
    ml_error_stack *e = read_value(t, channel, b, 4);
    if (e == nullptr) *v = uint32_t(from_be(b, 4));
    return e;
}
ml_error_stack *tr_read_u64(transact_t *t, uint16_t channel, uint64_t *v) {
    uint8_t b[8];
    ml_error_stack *e = read_value(t, channel, b, 8);
    if (e == nullptr) *v = from_be(b, 8);
    return e;
}

ml_error_stack *tr_read_available_u32(transact_t *t, uint16_t channel, uint32_t *v) {
    channel_of(t, channel);
    // Never receives: with fewer than four bytes queued it fails at once and leaves them there for
    // a later call.
    if (parcel_manager_queued(manager(t), channel) < 4)
        return ml_error_stack_create(ML_ERROR_NETWORK, "Error reading %lu byte value.", 4ul);
    uint8_t b[4];
    parcel_manager_retrieve(manager(t), channel, b, 4);
    *v = uint32_t(from_be(b, 4));
    return nullptr;
}

void tr_read_rope_x(transact_t *t, uint16_t channel, rope *r) {
    bool early = false;
    ml_error_stack *e = read_rope(t, channel, r, &early);
    // The details are dropped here; the caller learns of the failure from the exception.
    if (e != nullptr) ml_error_stack_destroy(e);
    if (early || t->error != nullptr) raise_error();
}

ml_error_stack *tr_read_rope(transact_t *t, uint16_t channel, rope *r) {
    bool early = false;
    // The early flag is not passed on, so a channel that ended before any length looks the same as
    // an empty rope: null, with nothing read.
    return read_rope(t, channel, r, &early);
}

bool tr_wait_available(transact_t *t, uint16_t channel, uint64_t n) {
    channel_of(t, channel);
    parcel_manager_t *m = manager(t);
    while (parcel_manager_queued(m, channel) < n && !parcel_manager_eoc(m, channel)) receive_x(t);
    // False means that the channel ended first; bytes short of n may still be queued. An error
    // does not return here, as receive_x raises.
    return parcel_manager_queued(m, channel) >= n;
}

bool tr_eoc_received(transact_t *t, uint16_t channel) {
    channel_of(t, channel);
    return parcel_manager_eoc(manager(t), channel);
}

bool tr_eot_received(transact_t *t) { return manager(t)->eot != 0; }

bool tr_is_started(const transact_t *t) {
    tr_check(t);
    // Any trace of output counts: a sent EOT, a sent EOC, or bytes written or buffered on a
    // channel. Received data plays no part.
    if (t->eot_sent) return true;
    for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i) {
        const tr_channel_t *c = &t->channels[i];
        if (c->eoc_sent || c->bytes_written != 0 || c->buffered != 0) return true;
    }
    return false;
}

int tr_channel_state(transact_t *t, uint16_t channel) {
    channel_of(t, channel);
    // Waiting data comes before the end mark, so a channel that has ended still answers 2 until
    // its queue is empty. After that 0 means ended and 1 means open.
    if (parcel_manager_queued(manager(t), channel) > 0) return 2;
    return parcel_manager_eoc(manager(t), channel) ? 0 : 1;
}

void tr_receive_x(transact_t *t) {
    tr_check(t);
    receive_x(t);
}

ml_error_stack *tr_receive(transact_t *t) {
    tr_check(t);
    if (t->error == nullptr) latch(t, receive_one(t));
    return copy_error(t);
}

void tr_poll_receive_x(transact_t *t) {
    tr_check(t);
    raise_if_error(t);
    ML_ASSERT(!manager(t)->eot, "Called when input stream in EOT state.");
    bool ready = false;
    // A wait of 0 only looks, so at most one parcel is received and the call does not wait for one
    // to begin.
    ml_error_stack *e = transact_receive_wait(t->receiver, 0, &ready);
    latch(t, e);
    raise_if_error(t);
    if (ready) receive_x(t);
}

ml_error_stack *tr_wait_receive(transact_t *t, int64_t timeout_us, bool *ready) {
    tr_check(t);
    *ready = false;
    if (t->error != nullptr) return copy_error(t);
    ml_error_stack *e = transact_receive_wait(t->receiver, timeout_us, ready);
    if (e != nullptr) {
        latch(t, e);
        return copy_error(t);
    }
    // One parcel is received when something is ready. When the wait runs out, null comes back with
    // ready false, which is not an error.
    if (*ready) return tr_receive(t);
    ML_ASSERT(!manager(t)->eot, "Called when input stream in EOT state.");
    return nullptr;
}

bool tr_poll(transact_t *t) {
    tr_check(t);
    raise_if_error(t);
    ML_ASSERT(!manager(t)->eot, "tr_poll: Called when input stream in EOT state.");
    // Only asks the connection; no parcel is taken in, and bytes already queued for a channel are
    // not considered.
    return cs_poll_readable(t->cs) > 0;
}

void tr_wait_eoc_x(transact_t *t, uint16_t channel) {
    channel_of(t, channel);
    // Data arriving meanwhile, on this or other channels, stays queued for later reads.
    raise_if_error(t);
    while (!parcel_manager_eoc(manager(t), channel)) receive_x(t);
}

ml_error_stack *tr_wait_eoc(transact_t *t, uint16_t channel) {
    channel_of(t, channel);
    while (t->error == nullptr && !parcel_manager_eoc(manager(t), channel)) latch(t, receive_one(t));
    // Null means that the EOC has arrived, since the loop ends otherwise only with an error
    // latched.
    return copy_error(t);
}

void tr_wait_eot_x(transact_t *t) {
    tr_check(t);
    // Needed before the loop, which would not run and so not raise if the EOT were already there.
    raise_if_error(t);
    while (!manager(t)->eot) receive_x(t);
}

ml_error_stack *tr_wait_eot(transact_t *t) {
    tr_check(t);
    while (t->error == nullptr && !manager(t)->eot) latch(t, receive_one(t));
    return copy_error(t);
}

void tr_drain_x(transact_t *t) {
    tr_check(t);
    raise_if_error(t);
    parcel_manager_drain(manager(t));
}

// Switches.

void tr_enable_compression(transact_t *t, uint16_t channel, uint32_t id) {
    tr_channel_t *c = channel_of(t, channel);
    raise_if_error(t);
    ML_ASSERT(id != 0, "Compress type \"none\" not supported.");
    // The setting must precede the first byte of the channel, so that the channel is not
    // compressed only in part.
    ML_ASSERT(c->bytes_written == 0 && c->buffered == 0, "Channel used.");
    transact_send_set_compression(t->sender, channel, id);
}

void tr_enable_decompression(transact_t *t, uint16_t channel) {
    channel_of(t, channel);
    raise_if_error(t);
    // A refusal by the receiver is latched, and so ends the use of the whole record, not just of
    // this channel.
    latch(t, transact_receive_set_decompress(t->receiver, channel));
    raise_if_error(t);
}

ml_error_stack *tr_disable_data_crc(transact_t *t, uint16_t channel) {
    channel_of(t, channel);
    if (t->error == nullptr) transact_send_disable_crc(t->sender, channel);
    return copy_error(t);
}

void tr_enable_encryption(transact_t *t, uint32_t cipher, const void *key, uint64_t key_length) {
    tr_check(t);
    raise_if_error(t);
    between_transactions(t);
    // Both directions switch together with the same cipher and key. tr_next does not undo this,
    // unlike compression.
    transact_send_encrypt(t->sender, cipher, key, key_length);
    transact_receive_decrypt(t->receiver, cipher, key, key_length);
}

ml_error_stack *tr_secure_connect(transact_t *t, ml_secure_socket_ctx_t *context,
                                  const char *expected_host) {
    tr_check(t);
    raise_if_error(t);
    between_transactions(t);
    // A failed handshake is returned without being latched, so the caller must act on the result.
    // An error latched earlier raises here, while tr_secure_accept returns it.
    return cs_secure_connect(t->cs, context, expected_host);
}

ml_error_stack *tr_secure_accept(transact_t *t, ml_secure_socket_ctx_t *context) {
    tr_check(t);
    if (t->error != nullptr) return copy_error(t);
    between_transactions(t);
    return cs_secure_accept(t->cs, context);
}

void tr_set_receive_budget(transact_t *t, uint64_t bytes) {
    tr_check(t);
    parcel_manager_set_budget(manager(t), bytes);
}

ml_error_stack *tr_next(transact_t *t) {
    tr_check(t);
    // A failed transaction never gets its EOTs: the latched error answers.
    if (t->error != nullptr) return copy_error(t);
    // Calling this before EOT has gone both ways trips an assertion; it does not wait for the
    // peer.
    between_transactions(t);
    t->number += 1;
    for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i) {
        // Channels return to the state tr_create gave them. Regimes and sizes set for the last
        // transaction must be set again.
        tr_channel_t *c = &t->channels[i];
        c->eoc_sent = 0;
        c->bytes_written = 0;
        c->buffered = 0;
        c->regime = TR_BUFFERING_20K;
        set_capacity(c, TR_DEFAULT_CAPACITY);
    }
    // Compression, decompression and the disabled checksum last for one transaction; the channel
    // count, name and encryption carry on.
    transact_send_clear_compression(t->sender);
    transact_send_enable_crc(t->sender);
    transact_receive_clear_decompress(t->receiver);
    parcel_manager_next(manager(t));
    t->eot_sent = 0;
    return nullptr;
}

void tr_next_x(transact_t *t) {
    ml_error_stack *e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        raise_error();
    }
}

ml_error_stack *tr_try(transact_t *t, void (*body)(void *), void *argument) {
    // Neither st nor ctx is assigned in this function after setjmp, so both can be used after the
    // jump back.
    ex_state *st = _exstate();
    ex_context ctx;
    ex_context_push(&ctx, st);
    // The first return is 0 and runs the body; a raise comes back here with another value. That is
    // a jump and not a C++ throw, so the body must not hold objects with destructors when it
    // raises.
    if (setjmp(ctx.jump) == 0) {
        body(argument);
        EX_POP(&ctx, st);
        return nullptr;
    }
    // Popped before anything else, so that the raise below reaches the caller's context and not
    // this one again.
    EX_POP(&ctx, st);
    // Compared by address: only this package's own tr_error is turned into a result, and other
    // exceptions pass on outwards.
    if (st->description != tr_error) _exrai(st->description);
    return copy_error(t);
}
