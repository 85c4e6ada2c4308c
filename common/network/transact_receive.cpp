// Parcel receiver and parcel manager: reading, decrypting, checking and
// decompressing one parcel, and the per-channel queues it is filed in.
#include "common/network/transact_receive.h"

#include <string.h>

#include "common/network/clientsv.h"
#include "common/network/net_wait.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/encrypt.h"
#include "common/transforms/signature.h"

namespace {

// A compressed parcel of exactly this length holds no block data, so decompress() gives it a path
// of its own.
constexpr uint64_t kHeaderBlock = 32;  // compressed-block header, version 2

// Faults made here carry ML_ERROR_NETWORK, the same code decompress() puts on its failures.
ml_error_stack *fault(const char *text) { return ml_error_stack_create(ML_ERROR_NETWORK, "%s", text); }

// Finalising overwrites both marks, so a queue used after that fails here.
void queue_check(const tr_channel_queue *q) {
    ML_ASSERT(q != nullptr, "Object is NULL.");
    ML_ASSERT(q->magic1 == TR_CHANNEL_QUEUE_MAGIC1, "Mag1.");
    ML_ASSERT(q->magic2 == TR_CHANNEL_QUEUE_MAGIC2, "Mag2.");
}

tr_channel_queue *queue_of(parcel_manager_t *m, uint32_t channel) {
    ML_ASSERT(channel < TRANSACT_CHANNELS, "Channel out of range!");
    // Falls back to channel 0 so that the index stays inside the array even if the assertion lets
    // control continue.
    return &m->channels[channel < TRANSACT_CHANNELS ? channel : 0];
}

// Takes or skips up to n bytes of a channel.
uint64_t take_bytes(parcel_manager_t *m, uint32_t channel, uint8_t *buffer, uint64_t n,
                    const char *leftover) {
    // The block being read is kept in q->head, already unlinked from the first/last list, with
    // q->offset counting its consumed bytes. With blocks of 10 and 5 bytes and n = 12, the first
    // is copied and released, 2 bytes come from the second, and head stays on it with offset 2 and
    // queued 3. A NULL buffer skips the bytes instead of copying them.
    parcel_manager_check(m);
    tr_channel_queue *q = queue_of(m, channel);
    uint64_t taken = 0;
    while (taken < n) {
        if (q->head == nullptr) {
            if (q->first == nullptr) {
                // Running out of blocks must coincide with a zero byte count; the caller's text
                // tells which operation found them out of step.
                ML_ASSERT(q->queued == 0, "%s", leftover);
                break;
            }
            q->head = q->first;
            q->first = q->first->next;
            // The list just lost its last block; a stale last pointer would make the next
            // parcel_manager_queue() link onto a block no longer in the list.
            if (q->first == nullptr) q->last = nullptr;
            q->offset = 0;
        }
        uint64_t left = q->head->length - q->offset;
        uint64_t step = n - taken < left ? n - taken : left;
        if (buffer != nullptr) memcpy(buffer + taken, q->head->data() + q->offset, step);
        taken += step;
        q->queued -= step;
        q->offset += step;
        if (q->offset == q->head->length) {
            // A block goes back as soon as its final byte is consumed, which lowers memory_in_use
            // and parcels_held while a long read is still going on.
            parcel_manager_release(m, q->head, true);
            q->head = nullptr;
            q->offset = 0;
        }
    }
    return taken;
}

}  // namespace

// Parcel manager.

void parcel_manager_check(const parcel_manager_t *m) {
    ML_ASSERT(m != nullptr, "Object is NULL.");
    ML_ASSERT(m->magic1 == PARCEL_MANAGER_MAGIC1, "Mag1.");
    ML_ASSERT(m->magic2 == PARCEL_MANAGER_MAGIC2, "Mag2.");
}

void parcel_manager_initialise(parcel_manager_t *m) {
    // Zeroing comes first because it would wipe the marks; it also leaves every queue empty and
    // the pool without blocks.
    memset(static_cast<void *>(m), 0, sizeof *m);
    m->magic1 = PARCEL_MANAGER_MAGIC1;
    m->magic2 = PARCEL_MANAGER_MAGIC2;
    // Transaction numbers start at 1, so the first parcel accepted must carry 1.
    m->expected = 1;
    m->budget = PARCEL_BUDGET_DEFAULT;
    for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i) {
        m->channels[i].magic1 = TR_CHANNEL_QUEUE_MAGIC1;
        m->channels[i].magic2 = TR_CHANNEL_QUEUE_MAGIC2;
        m->channels[i].channel = i;
    }
}

void parcel_manager_finalise(parcel_manager_t *m) {
    parcel_manager_check(m);
    for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i) {
        tr_channel_queue *q = &m->channels[i];
        queue_check(q);
        // The partly read block is on no list, so it needs its own free before the walk from
        // first.
        if (q->head != nullptr) mb_free(q->head);
        for (parcel_block *b = q->first; b != nullptr;) {
            parcel_block *next = b->next;
            mb_free(b);
            b = next;
        }
        q->magic1 = TR_CHANNEL_QUEUE_DEAD1;
        q->magic2 = TR_CHANNEL_QUEUE_DEAD2;
    }
    // Idle pool blocks belong to the manager and are not part of memory_in_use; this is where they
    // are finally freed.
    for (uint32_t i = 0; i < m->pool_count; ++i) mb_free(m->pool[i]);
    m->magic1 = PARCEL_MANAGER_DEAD1;
    m->magic2 = PARCEL_MANAGER_DEAD2;
}

// Hands out a block with room for n bytes, owned by the caller until it is released or queued.
// Small requests share one fixed block size and are recycled through the pool; larger ones get an
// allocation of their own. Failure leaves *out NULL and the accounting unchanged.
ml_error_stack *parcel_manager_take(parcel_manager_t *m, uint64_t n, parcel_block **out) {
    parcel_manager_check(m);
    *out = nullptr;
    const uint64_t s = n + PARCEL_BLOCK_OVERHEAD;
    if (s > PARCEL_BLOCK_SIZE) {
        // The comparison is strict: a request that would bring usage exactly up to the budget is
        // refused too.
        if (m->memory_in_use + s >= m->budget)
            return ml_error_stack_create(ML_ERROR_NO_MEMORY, "Out of parcel space.");
        // The record in front of the data is larger than the accounted
        // overhead; the allocation covers both.
        parcel_block *b = static_cast<parcel_block *>(mb_allocate(sizeof(parcel_block) + n));
        // Here size exceeds PARCEL_BLOCK_SIZE, which is how parcel_manager_release() knows not to
        // pool this block.
        b->size = s;
        b->length = n;
        b->next = nullptr;
        m->memory_in_use += s;
        *out = b;
        return nullptr;
    }
    // A new pool block is made only when none is idle and the budget has room. It is pushed and
    // then popped below, so new and recycled blocks take the same path.
    if (m->pool_count == 0 && m->memory_in_use + PARCEL_BLOCK_SIZE < m->budget) {
        parcel_block *b = static_cast<parcel_block *>(
            mb_allocate(sizeof(parcel_block) + PARCEL_BLOCK_SIZE - PARCEL_BLOCK_OVERHEAD));
        b->size = PARCEL_BLOCK_SIZE;
        m->pool[m->pool_count++] = b;
    }
    if (m->pool_count == 0) return ml_error_stack_create(ML_ERROR_NO_MEMORY, "Out of parcel space.");
    parcel_block *b = m->pool[--m->pool_count];
    b->length = n;
    b->next = nullptr;
    // A pooled block is charged at its full size however small n is; release subtracts the same
    // b->size.
    m->memory_in_use += PARCEL_BLOCK_SIZE;
    *out = b;
    return nullptr;
}

// Ends ownership of a block that is on no list. Pass queued as true only for a block that went
// through parcel_manager_queue(), since only those were counted in parcels_held.
void parcel_manager_release(parcel_manager_t *m, parcel_block *b, bool queued) {
    parcel_manager_check(m);
    m->memory_in_use -= b->size;
    // Keeps up to PARCEL_POOL_MAX standard blocks for reuse; further ones and the oversized ones
    // are freed.
    if (b->size == PARCEL_BLOCK_SIZE && m->pool_count < PARCEL_POOL_MAX)
        m->pool[m->pool_count++] = b;
    else
        mb_free(b);
    if (queued) m->parcels_held -= 1;
}

// Takes ownership of b whatever the result: on success it joins the tail of the channel, on
// failure it is released here. The caller must not touch or release it afterwards.
ml_error_stack *parcel_manager_queue(parcel_manager_t *m, uint32_t channel, parcel_block *b) {
    parcel_manager_check(m);
    tr_channel_queue *q = queue_of(m, channel);
    if (q->eoc) {
        // The block was never counted in parcels_held, hence false.
        parcel_manager_release(m, b, false);
        return ml_error_stack_create(-1, "Channel has EOC set.");
    }
    m->parcels_held += 1;
    b->next = nullptr;
    if (q->last != nullptr)
        q->last->next = b;
    else
        q->first = b;
    q->last = b;
    // Uses b->length as it stands, so the caller must already have cut it down to the payload.
    // queued falls as bytes are read, while total_bytes keeps growing until the channel is reset.
    q->queued += b->length;
    q->total_bytes += b->length;
    q->parcel_count += 1;
    return nullptr;
}

uint64_t parcel_manager_queued(const parcel_manager_t *m, uint32_t channel) {
    ML_ASSERT(channel < TRANSACT_CHANNELS, "Channel out of range!");
    return channel < TRANSACT_CHANNELS ? m->channels[channel].queued : 0;
}

bool parcel_manager_eoc(const parcel_manager_t *m, uint32_t channel) {
    // Once the peer's half has ended, every channel counts as ended, whatever its own mark says.
    if (m->eot) return true;
    return channel < TRANSACT_CHANNELS && m->channels[channel].eoc != 0;
}

uint64_t parcel_manager_retrieve(parcel_manager_t *m, uint32_t channel, void *buffer, uint64_t n) {
    if (n == 0) return 0;
    return take_bytes(m, channel, static_cast<uint8_t *>(buffer), n, "Retrieve data still on channel.");
}

uint64_t parcel_manager_discard(parcel_manager_t *m, uint32_t channel, uint64_t n) {
    if (n == 0) return 0;
    return take_bytes(m, channel, nullptr, n, "Discard data still on channel.");
}

// Returns a channel to its initial state, dropping unread data. Clearing eoc lets
// parcel_manager_queue() accept data on it again.
void parcel_manager_reset_channel(parcel_manager_t *m, uint32_t channel) {
    tr_channel_queue *q = queue_of(m, channel);
    // The blocks are released before the fields are cleared; clearing head first would leak a
    // partly read block and its share of memory_in_use.
    take_bytes(m, channel, nullptr, UINT64_MAX, "Discard data still on channel.");
    q->eoc = 0;
    q->head = nullptr;
    q->offset = 0;
    q->total_bytes = 0;
    q->parcel_count = 0;
}

// Moves on to the next transaction, but only after the peer's EOT; before that it does nothing, so
// parcels of the current exchange are still accepted.
void parcel_manager_next(parcel_manager_t *m) {
    parcel_manager_check(m);
    if (!m->eot) return;
    for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i) parcel_manager_reset_channel(m, i);
    // With all channels emptied, no block may still be charged; a remainder means one was taken
    // and neither queued nor released.
    ML_ASSERT(m->memory_in_use == 0, "Memory not accounted for: %lu bytes.",
              (unsigned long)m->memory_in_use);
    m->eot = 0;
    m->expected += 1;
}

// Throws away unread data but keeps the EOC and EOT marks and the transaction number, unlike
// parcel_manager_next().
void parcel_manager_drain(parcel_manager_t *m) {
    for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i)
        take_bytes(m, i, nullptr, UINT64_MAX, "Discard data still on channel.");
    ML_ASSERT(m->parcels_held == 0, "Data still in parcel manager.");
}

void parcel_manager_set_budget(parcel_manager_t *m, uint64_t bytes) {
    // Applies to later takes only; blocks already handed out stay valid even if they exceed the
    // new figure.
    m->budget = bytes > PARCEL_BUDGET_MIN ? bytes : PARCEL_BUDGET_MIN;
}

// Receiver.

void transact_receive_check(const transact_receive_t *r) {
    ML_ASSERT(r != nullptr, "p_transact_receive: Object is NULL.");
    ML_ASSERT(r->magic1 == TRANSACT_RECEIVE_MAGIC1, "p_transact_receive: Mag1.");
    ML_ASSERT(r->magic2 == TRANSACT_RECEIVE_MAGIC2, "p_transact_receive: Mag2.");
}

ml_error_stack *transact_receive_create(cs_t *cs, bool with_thread, transact_receive_t **out) {
    *out = nullptr;
    if (with_thread) return ml_error_stack_create(-1, "Receive thread creation error.");
    transact_receive_t *r = static_cast<transact_receive_t *>(mb_allocate(sizeof(transact_receive_t)));
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->magic1 = TRANSACT_RECEIVE_MAGIC1;
    r->magic2 = TRANSACT_RECEIVE_MAGIC2;
    r->cs = cs;
    r->crc = sg_create(1);
    r->block_size = 8;
    // Without a cipher the header is laid out for 8-byte blocks: padding first, then 20 bytes of
    // fields. transact_receive_decrypt() recomputes the three sizes.
    r->prefix = uint32_t(parcel_pad(20, 8));
    r->header_size = r->prefix + 20;
    parcel_manager_initialise(&r->manager);
    *out = r;
    return nullptr;
}

// Frees the checksum, the queued data and the cipher; the connection in r->cs is left as it is.
void transact_receive_destroy(transact_receive_t *r) {
    transact_receive_check(r);
    sg_destroy(r->crc);
    parcel_manager_finalise(&r->manager);
    if (r->cipher != nullptr) encryption_destroy(r->cipher);
    r->magic1 = 0;
    r->magic2 = 0;
    mb_free(r);
}

// Changes how many bytes the next header read asks for, so it must be called between parcels, at
// the point where the peer begins to encrypt.
void transact_receive_decrypt(transact_receive_t *r, uint32_t cipher, const void *key,
                              uint64_t key_length) {
    transact_receive_check(r);
    ML_ASSERT(r->cipher == nullptr, "Decryption already on.");
    r->cipher = encryption_create(cipher, ENCRYPTION_DECRYPT, key, key_length);
    r->block_size = uint32_t(encryption_block_length(r->cipher));
    r->prefix = uint32_t(parcel_pad(20, r->block_size));
    r->header_size = r->prefix + 20;
    // process_parcel decrypts a whole header into r->header, so the padded size must fit there.
    ML_ASSERT(r->header_size <= sizeof r->header, "Header too large.");
}

ml_error_stack *transact_receive_set_decompress(transact_receive_t *r, uint16_t channel) {
    transact_receive_check(r);
    // The flag stays set until transact_receive_clear_decompress(), so a channel can be switched
    // on once between two clears.
    ML_ASSERT(r->decompress[channel] == 0, "Twice.");
    if (parcel_manager_queued(&r->manager, channel) != 0)
        return fault("Decompression cannot be turned on with data waiting.");
    r->decompress[channel] = 1;
    return nullptr;
}

void transact_receive_clear_decompress(transact_receive_t *r) {
    memset(r->decompress, 0, sizeof r->decompress);
}

uint32_t transact_receive_parcel_count(const transact_receive_t *r) { return r->parcel_counter; }

void transact_receive_set_parcel_timeout(transact_receive_t *r, uint64_t ms) {
    transact_receive_check(r);
    r->parcel_timeout_us = ms * 1000;
}

// Waits until the connection has something to read. A timeout of zero or more is a single wait; a
// negative one waits without limit. NULL with *ready false means that time ran out or termination
// was asked for, so callers must look at *ready and not just at the error.
ml_error_stack *transact_receive_wait(transact_receive_t *r, int64_t timeout_us, bool *ready) {
    transact_receive_check(r);
    *ready = false;
    int32_t got;
    if (timeout_us >= 0) {
        got = cs_wait_readable(r->cs, uint64_t(timeout_us));
    } else {
        for (;;) {
            // Waits in slices of one second, so that a termination request is noticed even when
            // the peer stays silent. Readiness and failure both leave the loop at once.
            got = cs_wait_readable(r->cs, 1000000);
            if (got != 0) break;
            ml_error_stack *t = net_check_termination();
            if (t != nullptr) {
                // The termination error is dropped, and the caller simply sees that nothing is
                // ready.
                ml_error_stack_destroy(t);
                break;
            }
        }
    }
    if (got > 0) {
        *ready = true;
        return nullptr;
    }
    if (cs_has_read_error(r->cs))
        return ml_error_stack_create(-1, "Client server read error detected during receive poll");
    return nullptr;
}

namespace {

// The error of a read that came short: the connection's error, or the
// closed text when the peer closed.
ml_error_stack *short_read(transact_receive_t *r, bool closed_possible, const char *closed) {
    ml_error_stack *e = cs_read_error(r->cs);
    if (closed_possible && (e == nullptr || ml_error_stack_text(e, 3) == nullptr ||
                            strstr(ml_error_stack_text(e, 3), "Socket has been closed at remote.") != nullptr)) {
        ml_error_stack_drop(e);
        return fault(closed);
    }
    return e != nullptr ? e : fault(closed);
}

// Reads exactly n bytes; the connection's error, or the closed text.
ml_error_stack *read_exact(transact_receive_t *r, void *buffer, uint64_t n, const char *closed) {
    int64_t got = cs_read(r->cs, buffer, int64_t(n));
    if (got == int64_t(n)) return nullptr;
    // A count of zero or more but below n can mean that the peer closed; a negative result is a
    // failure whose own error is preferred.
    return short_read(r, got >= 0, closed);
}

// Reads exactly n bytes of the parcel that began at *begun_us (0: not yet;
// its first byte is then waited for as any read). With a parcel time-out
// the rest must arrive within it.
ml_error_stack *read_parcel(transact_receive_t *r, uint8_t *buffer, uint64_t n, const char *closed,
                            uint64_t *begun_us) {
    // Without a limit, or with nothing to read, *begun_us is left alone and the plain read is
    // enough.
    if (r->parcel_timeout_us == 0 || n == 0) return read_exact(r, buffer, n, closed);
    uint64_t done = 0;
    if (*begun_us == 0) {
        // Idle time between parcels must not count against the limit, so the clock starts only
        // after the first byte has arrived.
        if (ml_error_stack *e = read_exact(r, buffer, 1, closed)) return e;
        *begun_us = net_now_us();
        done = 1;
        if (n == 1) return nullptr;
    }
    const uint64_t elapsed = net_now_us() - *begun_us;
    // The limit covers the whole parcel, not each read. With 5000 ms allowed and 3000 ms gone
    // since the first header byte, the data read gets 2000 ms; past the limit it gets 0 rather
    // than a wrapped unsigned value.
    const uint64_t left = elapsed < r->parcel_timeout_us ? r->parcel_timeout_us - elapsed : 0;
    uint64_t got = 0;
    int64_t result = cs_read_timeout(r->cs, buffer + done, int64_t(n - done), left, &got);
    if (result == 0) return nullptr;
    if (result == -2) {
        return ml_error_stack_create(ML_ERROR_NETWORK,
                                     "Timeout after %lu(ms) waiting for the rest of a parcel "
                                     "(%lu of %lu bytes arrived).",
                                     (unsigned long)(r->parcel_timeout_us / 1000),
                                     (unsigned long)(done + got), (unsigned long)n);
    }
    return short_read(r, true, closed);
}

// The data of a compressed parcel: a verified block header, then the block
// restored into a block of its own. *out NULL: empty data.
ml_error_stack *decompress(transact_receive_t *r, parcel_block *in, parcel_block **out) {
    *out = nullptr;
    const uint64_t L = in->length;
    // The steps below form a chain in which each runs only while e is NULL, so every failure
    // reaches the common ending that sets the code and adds the context line. The input block
    // stays with the caller throughout.
    ml_error_stack *e = nullptr;
    uint64_t uncompressed = 0, stored = 0;
    if (L == kHeaderBlock) {
        // A header alone is too short for the header probe: check it with a
        // byte appended and accept only the empty block.
        uint8_t copy[kHeaderBlock + 1] = {};
        memcpy(copy, in->data(), kHeaderBlock);
        e = compress_verify_header(copy, sizeof copy);
        if (e == nullptr) e = compress_get_lengths(copy, sizeof copy, &uncompressed, &stored);
        if (e == nullptr && (uncompressed != 0 || stored != kHeaderBlock))
            e = ml_error_stack_create(1, "Header data corrupt.");
        if (e == nullptr) return nullptr;
    } else {
        e = compress_verify_header(in->data(), L);
        if (e == nullptr) e = compress_get_lengths(in->data(), L, &uncompressed, &stored);
        // The announced length is bounded before it is used to size a block.
        if (e == nullptr && uncompressed > PARCEL_MAX_DATA)
            e = ml_error_stack_create(1, "Uncompressed length %lu is too large.",
                                      (unsigned long)uncompressed);
    }
    if (e == nullptr && uncompressed == 0) return nullptr;
    parcel_block *b = nullptr;
    if (e == nullptr) e = parcel_manager_take(&r->manager, uncompressed, &b);
    if (e == nullptr) {
        uint64_t length = 0;
        e = compress_decompress_this(in->data(), L, b->data(), uncompressed, &length);
        // The output must fill exactly the length the header announced; a shorter result is an
        // error too.
        if (e == nullptr && length != uncompressed)
            e = ml_error_stack_create(1, "Unexpected uncompressed length.");
        if (e == nullptr) {
            b->length = length;
            *out = b;
            return nullptr;
        }
        parcel_manager_release(&r->manager, b, false);
    }
    // Whatever code the compression or memory step gave, the caller sees a network error, with the
    // original text kept below the pushed line.
    ml_error_stack_set_code(e, ML_ERROR_NETWORK);
    ml_error_stack_push(e, "Inbound parcel did not decompress properly.");
    return e;
}

}  // namespace

// Receives one parcel from the connection and files it: read header, decrypt, check, read data,
// decrypt, check, decompress, queue, then set the end marks. Each step relies on the one before,
// and bytes are consumed as it goes, so after an error the stream cannot be resumed at a parcel
// boundary. *eot tells whether this parcel ended the peer's half.
ml_error_stack *transact_receive_process_parcel(transact_receive_t *r, void *,
                                                uint32_t *transaction, bool *eot) {
    transact_receive_check(r);
    parcel_manager_t *m = &r->manager;
    *eot = false;
    *transaction = m->expected;
    sg_initialise(r->crc);
    const uint32_t P = r->prefix, H = r->header_size;
    // Shared by both reads, so that header and data fall under one time limit.
    uint64_t begun_us = 0;
    ml_error_stack *e =
        read_parcel(r, r->header_raw, H, "Remote server closed connection while reading header.", &begun_us);
    if (e != nullptr) return e;
    const uint8_t *h = r->header_raw;
    if (r->cipher != nullptr) {
        uint64_t produced = 0;
        encryption_crypt(r->cipher, r->header_raw, H, r->header, sizeof r->header, &produced);
        ML_ASSERT(produced == H, "Decrypted wrong number of bytes.");
        h = r->header;
    }
    const uint8_t *f = h + P;
    // The checksum runs over the decrypted header including its padding, but not over the CRC
    // field itself, which is the last 4 bytes.
    sg_block(r->crc, h, H - 4);
    // Checked before any field is used: a damaged length would otherwise decide how much to
    // allocate and read.
    if (sg_retrieve_u32(r->crc) != ml_load_be32(f + 16)) return fault("Inbound parcel header CRC check failed.");
    const uint32_t number = ml_load_be32(f);
    const uint32_t tnum = ml_load_be32(f + 4);
    const uint16_t channel = ml_load_be16(f + 8);
    const uint16_t flags = ml_load_be16(f + 10);
    const uint32_t L = ml_load_be32(f + 12);
    const bool data_crc = !(flags & PARCEL_FLAG_NO_DATA_CRC);
    // The checksum is not initialised again: the header's CRC bytes are added, and the data and
    // its padding follow below.
    if (data_crc) sg_block(r->crc, f + 16, 4);
    // Counted before the comparison, so the first parcel must be number 1. The count runs on
    // across transactions, which exposes a lost or repeated parcel.
    r->parcel_counter += 1;
    if (r->parcel_counter != number) return fault("Parcel has bad parcel num.");
    if (tnum != m->expected) return fault("Parcel has bad transact number.");
    if (channel > 31) return fault("Parcel has bad channel number.");
    const bool is_eot = flags & PARCEL_FLAG_EOT;
    const bool compressed = flags & PARCEL_FLAG_COMPRESSED;
    // The compression flag must agree with the channel's setting in both directions, or the
    // payload would be misread. An EOT parcel belongs to no channel's data, so it skips that test
    // but must be empty and carry no other end or compression flag.
    if (!is_eot) {
        if (compressed && !r->decompress[channel])
            return fault("Received compressed inbound parcel for an uncompressed channel.");
        if (!compressed && r->decompress[channel])
            return fault("Received uncompressed inbound parcel for a compressed channel.");
        if (L > PARCEL_MAX_DATA) return fault("Parcel has length that is too big (sanity check).");
    } else {
        if (L != 0) return fault("Parcel has EOT + non-zero block length.");
        if (flags & PARCEL_FLAG_EOC) return fault("Parcel has EOT + EOC.");
        if (compressed) return fault("Parcel has EOT + Compress.");
    }
    // What follows the header is the data, padding and a 4-byte CRC at the very end. If L is 10
    // and the padding is 2, rest is 16. Even a parcel with L = 0 has this trailer. The sum is done
    // in 64 bits so that it cannot wrap.
    const uint64_t rest = uint64_t(L) + parcel_pad(uint64_t(L) + 4, r->block_size) + 4;
    parcel_block *b = nullptr;
    e = parcel_manager_take(m, rest, &b);
    if (e != nullptr) return e;
    e = read_parcel(r, b->data(), rest, "Remote server closed connection while reading data block+crc.",
                    &begun_us);
    if (e == nullptr && r->cipher != nullptr) {
        parcel_block *plain = nullptr;
        // Both blocks are held during decryption, so the budget must have room for the two
        // together. If this take fails, b is still the encrypted block and is released below.
        e = parcel_manager_take(m, rest, &plain);
        if (e == nullptr) {
            uint64_t produced = 0;
            encryption_crypt(r->cipher, b->data(), rest, plain->data(), rest, &produced);
            ML_ASSERT(produced == rest, "Decrypted wrong number of bytes.");
            parcel_manager_release(m, b, false);
            b = plain;
        }
    }
    if (e == nullptr && data_crc) {
        // Padding is covered as well as data. With the no-CRC flag the 4 trailer bytes are still
        // read but not compared.
        sg_block(r->crc, b->data(), rest - 4);
        if (sg_retrieve_u32(r->crc) != ml_load_be32(b->data() + rest - 4))
            e = fault("Inbound parcel trailer CRC check failed.");
    }
    if (e != nullptr) {
        parcel_manager_release(m, b, false);
        return e;
    }
    // Until now the length was rest; cutting it to L keeps padding and CRC from reaching the
    // reader.
    b->length = L;
    if (!is_eot && r->decompress[channel]) {
        parcel_block *plain = nullptr;
        e = decompress(r, b, &plain);
        // The compressed block is released whether or not decompression worked; b then becomes the
        // restored block, or NULL for empty data.
        parcel_manager_release(m, b, false);
        if (e != nullptr) return e;
        b = plain;
    }
    // Empty blocks are not queued, so a parcel that only carries an end mark leaves nothing for
    // the reader to consume.
    if (b != nullptr && b->length == 0) {
        parcel_manager_release(m, b, false);
        b = nullptr;
    }
    if (b != nullptr) {
        e = parcel_manager_queue(m, channel, b);
        // No release here, because parcel_manager_queue() has already disposed of the block.
        if (e != nullptr) return e;
    }
    // Set after queuing, since the queue refuses data once eoc is set; a parcel may thus carry the
    // last data and the mark together.
    if (flags & PARCEL_FLAG_EOC) m->channels[channel].eoc = 1;
    if (is_eot && !m->eot) {
        m->eot = 1;
        // EOT ends the channels that got no EOC of their own. m->expected stays put until
        // parcel_manager_next(), so parcels of the following transaction are refused before that
        // call.
        for (uint32_t i = 0; i < TRANSACT_CHANNELS; ++i) m->channels[i].eoc = 1;
    }
    *transaction = m->expected;
    *eot = is_eot;
    return nullptr;
}
