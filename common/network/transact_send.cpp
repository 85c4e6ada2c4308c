// Parcel sender: framing, compression, CRCs, encryption and the write.
#include "common/network/transact_send.h"

#include <string.h>

#include "common/network/clientsv.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/compress.h"
#include "common/transforms/encrypt.h"
#include "common/transforms/signature.h"

namespace {

// Plain parcels with 65,536 data bytes or more skip the copy into scratch; 65,535 bytes are still
// copied and leave in a single write.
constexpr uint64_t kDirectThreshold = 0x10000;  // data sent from the caller's memory

// Frees the old block before allocating, so the contents are lost: a caller must grow before it
// fills the buffer or keeps a pointer into it. Memory does not shrink again.
void grow(uint8_t **buffer, uint64_t *size, uint64_t wanted) {
    if (*size >= wanted) return;
    if (*buffer != nullptr) mb_free(*buffer);
    *buffer = static_cast<uint8_t *>(mb_allocate(wanted));
    *size = wanted;
}

void filler(transact_send_t *s, uint8_t *p, uint64_t n) {
    if (n == 0) return;
    if (s->fixed_filler != nullptr)
        memset(p, *s->fixed_filler, n);
    else
        ml_random_fill(&s->random, p, n);
}

uint32_t crc_value(signature_t *crc) { return sg_retrieve_u32(crc); }

// Copies the cause's text into a new stack with the network code, whatever code the connection
// gave. The cause may be destroyed only after its text has been formatted.
ml_error_stack *write_failed(transact_send_t *s) {
    ml_error_stack *cause = cs_write_error(s->cs);
    ml_error_stack *e = nullptr;
    if (cause != nullptr) {
        e = ml_error_stack_create(ML_ERROR_NETWORK, "%s", ml_error_stack_text(cause, 3));
        ml_error_stack_destroy(cause);
    }
    return ml_error_stack_push_or_create(e, ML_ERROR_NETWORK, "Error writing parcel to client server.");
}

}  // namespace

void transact_send_check(const transact_send_t *s) {
    ML_ASSERT(s != nullptr, "p_transact_send: Object is NULL.");
    ML_ASSERT(s->magic1 == TRANSACT_SEND_MAGIC1, "p_transact_send: Mag1.");
    ML_ASSERT(s->magic2 == TRANSACT_SEND_MAGIC2, "p_transact_send: Mag2.");
}

transact_send_t *transact_send_create(cs_t *cs) {
    transact_send_t *s = static_cast<transact_send_t *>(mb_allocate(sizeof(transact_send_t)));
    memset(static_cast<void *>(s), 0, sizeof *s);
    s->magic1 = TRANSACT_SEND_MAGIC1;
    s->magic2 = TRANSACT_SEND_MAGIC2;
    s->cs = cs;
    // The zeroed struct would mean data CRC off on all channels, so the flags are set to 1 here.
    memset(s->data_crc, 1, sizeof s->data_crc);
    s->crc = sg_create(1);
    uint64_t seed = 0;
    encryption_random_fill(&seed, sizeof seed);
    ml_random_initialise(&s->random, seed);
    return s;
}

void transact_send_destroy(transact_send_t *s) {
    transact_send_check(s);
    sg_destroy(s->crc);
    if (s->cipher != nullptr) encryption_destroy(s->cipher);
    ml_random_finalise(&s->random);
    if (s->parcel != nullptr) mb_free(s->parcel);
    if (s->compressed != nullptr) mb_free(s->compressed);
    if (s->encrypted != nullptr) mb_free(s->encrypted);
    s->magic1 = TRANSACT_SEND_DEAD1;
    s->magic2 = TRANSACT_SEND_DEAD2;
    mb_free(s);
}

uint32_t transact_send_parcel_count(const transact_send_t *s) { return s->parcel_counter; }

// An id of 0 marks a channel as uncompressed, hence the refusal of 0. Changing the method needs
// transact_send_clear_compression first.
void transact_send_set_compression(transact_send_t *s, uint16_t channel, uint32_t id) {
    transact_send_check(s);
    ML_ASSERT(id != 0, "Compress type \"none\" not supported.");
    ML_ASSERT(s->compression[channel] == 0, "Enabling compression when already enabled.");
    s->compression[channel] = id;
}

void transact_send_clear_compression(transact_send_t *s) {
    memset(s->compression, 0, sizeof s->compression);
}
// From the next parcel on, send_parcel flags this channel's parcels and leaves data and padding
// out of the trailer CRC; prefix and header stay covered.
void transact_send_disable_crc(transact_send_t *s, uint16_t channel) { s->data_crc[channel] = 0; }
void transact_send_enable_crc(transact_send_t *s) { memset(s->data_crc, 1, sizeof s->data_crc); }

// Takes effect with the next parcel, which is padded to the cipher's block size instead of 8. The
// cipher stays until the sender is destroyed.
void transact_send_encrypt(transact_send_t *s, uint32_t cipher, const void *key,
                           uint64_t key_length) {
    transact_send_check(s);
    ML_ASSERT(s->cipher == nullptr, "transact_send_encrypt: Encryption already on.");
    s->cipher = encryption_create(cipher, ENCRYPTION_ENCRYPT, key, key_length);
}

// Keeps the pointer, not the byte, so the byte must outlive its use by the sender.
void transact_send_set_fixed_filler(transact_send_t *s, const uint8_t *byte) {
    s->fixed_filler = byte;
}

// Returns NULL or an error. A parcel number is used up before the write, so a failed write does
// not give it back, while a compression failure returns before the counter moves.
ml_error_stack *send_parcel(transact_send_t *s, uint16_t channel, uint32_t transaction,
                            uint16_t flags, const void *data, uint64_t length) {
    transact_send_check(s);
    sg_initialise(s->crc);
    if (flags & PARCEL_FLAG_EOT) {
        ML_ASSERT(!(flags & PARCEL_FLAG_EOC), "transact_send.send_parcel: EOT+EOC.");
        ML_ASSERT(length == 0, "transact.send_parcel: EOT and (blk_len>0).");
    } else if (s->compression[channel] != 0) {
        // The extra 32 bytes leave room for the block header when data does not shrink.
        grow(&s->compressed, &s->compressed_size, length + 32);
        uint64_t stored = 0;
        static const uint8_t kNothing = 0;
        ml_error_stack *e = compress_compress_this(s->compression[channel], 2,
                                                   length != 0 ? data : &kNothing, length,
                                                   s->compressed, length + 32, &stored);
        ML_ASSERT(e == nullptr, "transact_send -> compress_compress_this(): Should never fail.");
        if (e != nullptr) return e;
        // From here on the compressed block stands in for the caller's data: the header's length
        // field and the trailer CRC describe the stored bytes.
        data = s->compressed;
        length = stored;
        flags |= PARCEL_FLAG_COMPRESSED;
    }
    const bool data_crc = s->data_crc[channel] != 0;
    if (!data_crc) flags |= PARCEL_FLAG_NO_DATA_CRC;

    const uint64_t bs = s->cipher != nullptr ? encryption_block_length(s->cipher) : 8;
    // P makes prefix and header whole blocks: 4 + 20 = 24 for blocks of 8, 12 + 20 = 32 for 16. Q
    // does the same for the total: 5 data bytes with blocks of 16 give 12 + 5 + 24 = 41, so Q is 7
    // and the parcel 48 bytes.
    const uint64_t P = parcel_pad(20, bs);
    const uint64_t Q = parcel_pad(P + length + 24, bs);
    const uint64_t total = P + length + Q + 24;
    ML_ASSERT(total % bs == 0, "transact_send.send_parcel: Length.");
    ML_ASSERT(Q < bs, "transact_send.send_parcel: Padding.");
    // The data is copied into the parcel only for small plain parcels; large
    // plain parcels leave in pieces from the caller's memory, and encrypted
    // ones are encrypted from it (the header part is whole blocks, so the
    // chain runs on through the data and the tail the same way).
    const bool direct = s->cipher == nullptr && length >= kDirectThreshold;
    const bool copied = s->cipher == nullptr && !direct;
    // With blocks of 16, 37 bytes split into 32 encrypted straight from the caller's memory and 5
    // copied next to the padding, where 5 + 7 + 4 fill one last block.
    const uint64_t whole = s->cipher != nullptr ? length - length % bs : 0;
    const uint64_t tail_data = s->cipher != nullptr ? length - whole : 0;
    grow(&s->parcel, &s->parcel_size, copied ? total : P + 20 + tail_data + Q + 4);

    s->parcel_counter += 1;
    uint8_t *p = s->parcel;
    filler(s, p, P);
    uint8_t *h = p + P;
    ml_store_be32(h, s->parcel_counter);
    ml_store_be32(h + 4, transaction);
    ml_store_be16(h + 8, channel);
    ml_store_be16(h + 10, flags);
    ml_store_be32(h + 12, uint32_t(length));
    // The CRC runs on without a restart: its value after prefix and header is the header CRC, that
    // field is then fed in too, and the trailer CRC continues from there.
    sg_block(s->crc, p, P + 16);
    ml_store_be32(h + 16, crc_value(s->crc));
    sg_block(s->crc, h + 16, 4);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint8_t *tail = h + 20;
    if (copied && length != 0) {
        memcpy(tail, data, length);
        tail += length;
    } else if (tail_data != 0) {
        memcpy(tail, bytes + whole, tail_data);
        tail += tail_data;
    }
    if (data_crc && length != 0) sg_block(s->crc, data, length);
    filler(s, tail, Q);
    if (data_crc && Q != 0) sg_block(s->crc, tail, Q);
    ml_store_be32(tail + Q, crc_value(s->crc));

    bool ok;
    if (direct) {
        // The order is the wire order, and the first failing piece stops the rest.
        ok = cs_write(s->cs, p, int64_t(P + 20)) && cs_write(s->cs, data, int64_t(length)) &&
             cs_write(s->cs, tail, int64_t(Q + 4));
    } else if (s->cipher != nullptr) {
        grow(&s->encrypted, &s->encrypted_size, total);
        uint64_t produced = 0, step = 0;
        encryption_crypt(s->cipher, p, P + 20, s->encrypted, s->encrypted_size, &step);
        produced += step;
        if (whole != 0) {
            encryption_crypt(s->cipher, bytes, whole, s->encrypted + produced,
                             s->encrypted_size - produced, &step);
            produced += step;
        }
        // Starts at h + 20, not at tail, because tail has already moved past the copied data
        // bytes.
        encryption_crypt(s->cipher, h + 20, tail_data + Q + 4, s->encrypted + produced,
                         s->encrypted_size - produced, &step);
        produced += step;
        ML_ASSERT(produced == total, "transact_send.send_parcel: Encrypted data wrong size.");
        ok = cs_write(s->cs, s->encrypted, int64_t(total));
    } else {
        ok = cs_write(s->cs, p, int64_t(total));
    }
    if (!ok) return write_failed(s);
    // Pushes the parcel out before returning, since the peer may have to read it before it
    // answers.
    if (!cs_flush(s->cs)) {
        return ml_error_stack_push_or_create(cs_write_error(s->cs), ML_ERROR_NETWORK,
                                             "Error flushing parcel to client server.");
    }
    return nullptr;
}
