// BNP4 shared field forms and control messages; see the header.
#include "blockpool/protocol/bp_bnp4_common.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"

namespace {

// The fields add up as 1 + 2 + 4 + 4 + 8 = 19 bytes. Neither constant counts the hash or the
// two-byte size field that precedes an entry on the wire.
constexpr uint64_t kEntryFixed = 19;       // flags, width, length, second length, value
// Here 2 + 4 + 8 = 14: a short entry has no flags, second length or compressed length.
constexpr uint64_t kShortEntryFixed = 14;  // width, length, cluster

}  // namespace

// Gives a refusal of the peer's message the protocol error code, which tells it from the
// transport's own errors; those pass through the readers unchanged. The caller owns the returned
// stack.
ml_error_stack *bp_bnp4_malformed(const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack *e = ml_error_stack_create_v(BP_ERROR_BNP_PROTOCOL, format, args);
    va_end(args);
    return e;
}

// The reference is the bottom entry and carries the network code; the readable sentence is pushed
// above it. A null reference gets the fixed one.
ml_error_stack *bp_bnp_protocol_error(const char *reference) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_NETWORK, "Internal reference #%s.",
                                              reference != nullptr ? reference : "6C1F8A98");
    ml_error_stack_push(e, "Error detected in the BNP protocol.");
    return e;
}

// Adds the text for a menu result on top of an error the caller already holds. Result 1 passes the
// assertions but has no text, so the stack stays as it was.
void bp_bnp4_menu_result_error(ml_error_stack *error, uint32_t result) {
    static const char *const texts[] = {
        nullptr,
        nullptr,
        "Unable to match blocklet.",
        "Unable to store data.",
        "Unable to store hash.",
        "Unable to retrieve blocklet.",
        "Protocol error.",
        "Unexpected BLOB length.",
        "Unexpected BLOB tag.",
        "Unable to finalise BLOB.",
    };
    ML_ASSERT(error != nullptr, "Cannot push to empty stack");
    ML_ASSERT(result != 0, "Parsing \"None\" menu result");
    ML_ASSERT(result <= 9, "Parsing \"Unknown\" menu result");
    // Repeats the asserted conditions, so that the table is not indexed out of range nor a null
    // text pushed if execution goes on after a failed assertion.
    if (error == nullptr || result < 2 || result > 9) return;
    ml_error_stack_push(error, "%s", texts[result]);
}

// ---------------------------------------------------------------------------
// Tags

void bp_bnp4_tag_set(bp_bnp4_tag_t *tag, const uint8_t *bytes, uint64_t width) {
    ML_ASSERT(width <= 32, "Tag width above 32.");
    // Clearing the whole struct first leaves zeros in the bytes beyond the width.
    memset(tag, 0, sizeof *tag);
    tag->width = uint8_t(width);
    // With width 0 the source may be null, which memcpy does not permit even for a length of zero.
    if (width != 0) memcpy(tag->bytes, bytes, width);
}

// Widths are compared first, so the memcmp covers bytes that both tags hold. Two tags of width 0
// are equal.
bool bp_bnp4_tag_equal(const bp_bnp4_tag_t *a, const bp_bnp4_tag_t *b) {
    return a->width == b->width && memcmp(a->bytes, b->bytes, a->width) == 0;
}

// Two upper-case digits for each byte, high half first: the bytes 0x0A 0xF3 give "0AF3", and a tag
// of width 0 gives an empty string.
std::string bp_bnp4_tag_hex(const bp_bnp4_tag_t *tag) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint32_t i = 0; i < tag->width; ++i) {
        s += digits[tag->bytes[i] >> 4];
        s += digits[tag->bytes[i] & 15];
    }
    return s;
}

// ---------------------------------------------------------------------------
// Byte helpers

void bp_bnp4_put_u16(std::string *out, uint16_t v) {
    // The put helpers append the most significant byte first: 0x1234 becomes 0x12 0x34. They build
    // messages in a string, so a whole message can go out in one write.
    uint8_t b[2];
    ml_store_be16(b, v);
    out->append(reinterpret_cast<const char *>(b), 2);
}
void bp_bnp4_put_u32(std::string *out, uint32_t v) {
    uint8_t b[4];
    ml_store_be32(b, v);
    out->append(reinterpret_cast<const char *>(b), 4);
}
void bp_bnp4_put_u64(std::string *out, uint64_t v) {
    uint8_t b[8];
    ml_store_be64(b, v);
    out->append(reinterpret_cast<const char *>(b), 8);
}
// The get helpers check no length; the caller must already have read 2, 4 or 8 bytes at p.
uint16_t bp_bnp4_get_u16(const uint8_t *p) { return ml_load_be16(p); }
uint32_t bp_bnp4_get_u32(const uint8_t *p) { return ml_load_be32(p); }
uint64_t bp_bnp4_get_u64(const uint8_t *p) { return ml_load_be64(p); }

// ---------------------------------------------------------------------------
// Reading

ml_error_stack *bp_bnp4_read_bytes(transact_t *t, uint16_t channel, void *buffer, uint64_t n,
                                   const char *short_text) {
    // A zero length does not touch the connection, so callers can pass empty tags and empty
    // remainders without a test of their own.
    if (n == 0) return nullptr;
    bool complete = false;
    uint64_t got = 0;
    // Two kinds of failure are kept apart: an error of the transport is returned as it is, while a
    // read that ends short becomes a protocol error with the caller's text.
    if (ml_error_stack *e = tr_read_exact(t, channel, buffer, n, &complete, &got)) return e;
    if (!complete) return bp_bnp4_malformed("%s", short_text);
    return nullptr;
}

// Discards through a fixed stack buffer, so a large size named by the peer costs no memory: 10000
// bytes go as 4096, 4096 and 1808.
ml_error_stack *bp_bnp4_skip(transact_t *t, uint16_t channel, uint64_t n) {
    uint8_t chunk[4096];
    while (n != 0) {
        uint64_t step = n < sizeof chunk ? n : sizeof chunk;
        if (ml_error_stack *e =
                bp_bnp4_read_bytes(t, channel, chunk, step, "Incorrect bytes read BNP4 message."))
            return e;
        n -= step;
    }
    return nullptr;
}

// Here n is what leaves the channel and counted is what is charged to the message's announced
// size. They differ where the size leaves bytes out (the length field of an error record) or where
// a caller reads part of a field and skips the rest itself.
ml_error_stack *bp_bnp4_in_read(bp_bnp4_in_t *in, void *buffer, uint64_t n, int64_t counted,
                                const char *short_text) {
    // Tested before the read, so a field that would run past the end of the message is refused
    // without taking bytes that belong to the next one.
    if (counted > in->remaining) return bp_bnp4_malformed("Incorrect bytes read BNP4 message.");
    if (ml_error_stack *e = bp_bnp4_read_bytes(in->t, in->channel, buffer, n, short_text))
        return e;
    in->remaining -= counted;
    return nullptr;
}

// Ends a message by discarding what lies beyond the fields that were read, so the next read on the
// channel starts at a header. This is how longer messages than the reader knows are accepted.
ml_error_stack *bp_bnp4_in_finish(bp_bnp4_in_t *in) {
    // A negative count would turn into a huge unsigned length in the skip below.
    if (in->remaining < 0) return bp_bnp4_malformed("Incorrect bytes read BNP4 message.");
    ml_error_stack *e = bp_bnp4_skip(in->t, in->channel, uint64_t(in->remaining));
    // A second call then has nothing left to skip.
    if (e == nullptr) in->remaining = 0;
    return e;
}

// ---------------------------------------------------------------------------
// Header

void bp_bnp4_put_header(std::string *out, uint32_t command, uint32_t size) {
    // Eight bytes in all. The size covers only what follows the header, so a message without a
    // body has size 0.
    bp_bnp4_put_u32(out, command);
    bp_bnp4_put_u32(out, size);
}

// Does not flush: a caller that sends nothing more must do so, as bp_bnp4_write_cancel_reply does.
ml_error_stack *bp_bnp4_write_header(transact_t *t, uint16_t channel, uint32_t command,
                                     uint32_t size) {
    std::string b;
    bp_bnp4_put_header(&b, command, size);
    return tr_write(t, channel, b.data(), b.size());
}

// The size is returned just as the peer sent it; the reader of each message has to check it before
// relying on it.
ml_error_stack *bp_bnp4_read_header(transact_t *t, uint16_t channel, bp_bnp4_header_t *header) {
    uint8_t b[8];
    if (ml_error_stack *e =
            bp_bnp4_read_bytes(t, channel, b, 8, "Timeout waiting for BNP4 message header."))
        return e;
    header->command = bp_bnp4_get_u32(b);
    header->size = bp_bnp4_get_u32(b + 4);
    return nullptr;
}

// Looks only at the header already read. On a mismatch the body of the message is still in the
// channel.
ml_error_stack *bp_bnp4_expect_command(const bp_bnp4_header_t *header, uint32_t command) {
    if (header->command != command) return bp_bnp4_malformed("Unexpected command received.");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Tag field

void bp_bnp4_put_tag(std::string *out, const bp_bnp4_tag_t *tag) {
    uint8_t width = tag != nullptr ? tag->width : 0;
    // A null tag and a tag of width 0 look the same on the wire: a single zero byte.
    out->push_back(char(width));
    if (width != 0) out->append(reinterpret_cast<const char *>(tag->bytes), width);
}

ml_error_stack *bp_bnp4_write_tag(transact_t *t, uint16_t channel, const bp_bnp4_tag_t *tag) {
    std::string b;
    bp_bnp4_put_tag(&b, tag);
    return tr_write(t, channel, b.data(), b.size());
}

// The width is stored last, so after a failure the tag has width 0. A 16-byte tag takes 17 bytes
// off the message.
ml_error_stack *bp_bnp4_read_tag(bp_bnp4_in_t *in, bp_bnp4_tag_t *tag) {
    memset(tag, 0, sizeof *tag);
    uint8_t width = 0;
    if (ml_error_stack *e = bp_bnp4_in_read(in, &width, 1, 1, "Timeout waiting BLOB tag."))
        return e;
    // The width comes from the peer and must be bounded before it serves as a read length into the
    // tag's bytes. Whether it equals the session's tag width is left to the caller.
    if (width > 32) return bp_bnp4_malformed("BLOB tag width %u is above 32.", unsigned(width));
    if (ml_error_stack *e = bp_bnp4_in_read(in, tag->bytes, width, width, "Timeout waiting BLOB tag."))
        return e;
    tag->width = width;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Error record

uint32_t bp_bnp4_error_size(const ml_error_stack *error) {
    // Senders add this to a message's size, so it has to match what bp_bnp4_read_error charges:
    // the record without the 4 bytes of its length field.
    return uint32_t(bp_trans_error_record_size(error));
}

void bp_bnp4_put_error(std::string *out, const ml_error_stack *error) {
    // The encoder writes to a rope, so a temporary one is filled, copied to the string and
    // destroyed here.
    rope *r = rope_create_cstr("");
    bp_trans_error_record_encode(error, r);
    out->append(rope_data(r), rope_length(r));
    rope_destroy(r);
}

// Two errors with different meanings: the return value says that the record could not be read,
// while received is the error the peer reported. A caller has to look at both.
ml_error_stack *bp_bnp4_read_error(bp_bnp4_in_t *in, ml_error_stack **received) {
    *received = nullptr;
    uint8_t head[4];
    // Counted as 0, because message sizes leave out these 4 bytes. A record of length 10 thus
    // takes 14 bytes from the channel and 10 off the message.
    if (ml_error_stack *e = bp_bnp4_in_read(in, head, 4, 0, "Timeout waiting for error record."))
        return e;
    uint32_t length = bp_bnp4_get_u32(head);
    // All three bounds are checked before the string is sized from the length, so the peer cannot
    // cause a larger allocation than the message and the record limit allow.
    if (length < 4 || int64_t(length) > in->remaining || length > BP_BNP4_ERROR_RECORD_LIMIT)
        return bp_bnp4_malformed("Malformed error record of length %u.", length);
    // The decoder expects the record with its length field, so the 4 bytes already read go back in
    // front.
    std::string record(reinterpret_cast<const char *>(head), 4);
    record.resize(4 + uint64_t(length));
    if (ml_error_stack *e = bp_bnp4_in_read(in, record.data() + 4, length, length,
                                            "Timeout waiting for error record."))
        return e;
    uint64_t consumed = 0;
    ml_error_stack *e = bp_trans_error_record_decode(record.data(), record.size(), received, &consumed);
    if (e != nullptr) {
        // The bytes came from the peer, so a decoding failure is reported as a protocol error
        // whatever code the decoder chose.
        ml_error_stack_set_code(e, BP_ERROR_BNP_PROTOCOL);
        return e;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Blocklet entries

uint32_t bp_bnp4_entry_size(const bp_parsed_blocklet *b) {
    // The value of the entry's size field, which does not count its own two bytes. A 16-byte hash
    // gives 35, or 39 when compressed; the entry then takes 37 or 41 bytes on the wire.
    uint32_t size = uint32_t(bp_parsed_blocklet_hash_width(b) + kEntryFixed);
    if (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) size += 4;
    return size;
}

void bp_bnp4_put_blocklet_entry(std::string *out, const bp_parsed_blocklet *b) {
    bool meta = (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
    // A metadata blocklet has no unfiltered length to send, which frees the second length field
    // for its input length below.
    ML_ASSERT(!meta || b->unfiltered_length == 0, "Unfiltered length is incorrect.");
    uint64_t width = bp_parsed_blocklet_hash_width(b);
    bp_bnp4_put_u16(out, uint16_t(bp_bnp4_entry_size(b)));
    out->push_back(char(uint8_t(b->flags)));
    bp_bnp4_put_u16(out, uint16_t(width));
    out->append(reinterpret_cast<const char *>(bp_blocklet_hash_data(&b->hash)), width);
    bp_bnp4_put_u32(out, uint32_t(b->length));
    bp_bnp4_put_u32(out, uint32_t(meta ? b->input_length : b->unfiltered_length));
    // One field serves two purposes: the flags byte sent earlier tells the reader whether it is a
    // pattern or a cluster. bp_bnp4_read_blocklet_entry must make the same choice.
    bp_bnp4_put_u64(out, (b->flags & BP_PARSED_BLOCKLET_PATTERN) ? b->pattern : b->cluster);
    // Present only with the compressed flag, and last, so the offsets of the other fields do not
    // depend on it.
    if (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) bp_bnp4_put_u32(out, uint32_t(b->compressed_length));
}

ml_error_stack *bp_bnp4_write_blocklet_entry(transact_t *t, uint16_t channel,
                                             const bp_parsed_blocklet *b) {
    std::string s;
    bp_bnp4_put_blocklet_entry(&s, b);
    return tr_write(t, channel, s.data(), s.size());
}

namespace {

// Reads an entry's size field and then min(size, room) bytes of it into
// buffer; the rest of the entry is skipped. Counts size + 2.
ml_error_stack *read_entry_bytes(bp_bnp4_in_t *in, uint8_t *buffer, uint64_t room,
                                 uint16_t *size) {
    uint8_t b[2];
    if (ml_error_stack *e = bp_bnp4_in_read(in, b, 2, 2, "Timeout waiting for blocklet hash."))
        return e;
    *size = bp_bnp4_get_u16(b);
    // Bounds the read by the caller's buffer while the full size is charged to the message. With
    // size 60 and room 55, 55 bytes are read, 60 are counted and 5 are skipped. Buffer bytes
    // beyond the size stay unset, so callers must compare the size with their fields.
    uint64_t take = *size < room ? *size : room;
    if (ml_error_stack *e =
            bp_bnp4_in_read(in, buffer, take, *size, "Timeout waiting for blocklet hash."))
        return e;
    if (*size > take)
        return bp_bnp4_skip(in->t, in->channel, *size - take);
    return nullptr;
}

// An entry's hash must have exactly the session's width. Callers use the width as an offset into
// their buffer only after this check.
ml_error_stack *check_width(uint64_t width, const bp_bnp4_limits_t *limits) {
    if (width > BP_BLOCKLET_HASH_MAX_WIDTH || width != limits->hash_width)
        return bp_bnp4_malformed("Incorrect hash length.");
    return nullptr;
}

// Values refused by the blocklet initialiser came from the peer, so the failure gets the protocol
// code. Null passes through as success.
ml_error_stack *as_protocol(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_set_code(e, BP_ERROR_BNP_PROTOCOL);
    return e;
}

}  // namespace

ml_error_stack *bp_bnp4_read_blocklet_entry(bp_bnp4_in_t *in, const bp_bnp4_limits_t *limits,
                                            bp_parsed_blocklet *b, uint64_t *consumed) {
    // Room for the longest entry whose fields are known: flags and width (3), a 32-byte hash, then
    // 4 + 4 + 8 + 4 bytes. Anything longer is skipped.
    uint8_t buffer[3 + 32 + 20];
    uint16_t size = 0;
    if (ml_error_stack *e = read_entry_bytes(in, buffer, sizeof buffer, &size)) return e;
    *consumed = uint64_t(size) + 2;
    // The flags and the width take the first 3 bytes; a shorter entry would leave them unset in
    // the buffer.
    if (size < 3) return bp_bnp4_malformed("Blocklet entry size %u is smaller than its fields.", size);
    uint32_t flags = buffer[0];
    uint64_t width = bp_bnp4_get_u16(buffer + 1);
    if (ml_error_stack *e = check_width(width, limits)) return e;
    bool compressed = (flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
    // Equals bp_bnp4_entry_size for the same blocklet: 3 + 16 + 16 = 35 for a 16-byte hash, 39
    // when compressed. A larger size is accepted and the surplus ignored.
    uint64_t need = 3 + width + 16 + (compressed ? 4 : 0);
    if (size < need)
        return bp_bnp4_malformed("Blocklet entry size %u is smaller than its fields.", size);
    const uint8_t *p = buffer + 3 + width;
    uint64_t length = bp_bnp4_get_u32(p);
    uint64_t second = bp_bnp4_get_u32(p + 4);
    uint32_t value = uint32_t(bp_bnp4_get_u64(p + 8));
    uint64_t compressed_length = compressed ? bp_bnp4_get_u32(p + 16) : 0;
    bool meta = (flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
    bool pattern = (flags & BP_PARSED_BLOCKLET_PATTERN) != 0;
    // Undoes the field sharing of bp_bnp4_put_blocklet_entry. For metadata the second length is
    // the input length and the unfiltered length is 0; otherwise the input length is taken to be
    // the length. No data is attached yet.
    return as_protocol(bp_parsed_blocklet_try_initialise(
        b, nullptr, length, compressed_length, meta ? second : length, meta ? 0 : second, flags,
        pattern ? 0 : value, pattern ? value : 0, buffer + 3, width));
}

uint32_t bp_bnp4_short_entry_size(const bp_parsed_blocklet *b) {
    // For a 16-byte hash this gives 30, again without the two bytes of the size field.
    return uint32_t(bp_parsed_blocklet_hash_width(b) + kShortEntryFixed);
}

// Carries no flags, so the reader cannot learn of compression, patterns or metadata from it; it
// identifies a blocklet by hash, length and cluster.
void bp_bnp4_put_short_entry(std::string *out, const bp_parsed_blocklet *b) {
    uint64_t width = bp_parsed_blocklet_hash_width(b);
    bp_bnp4_put_u16(out, uint16_t(bp_bnp4_short_entry_size(b)));
    bp_bnp4_put_u16(out, uint16_t(width));
    out->append(reinterpret_cast<const char *>(bp_blocklet_hash_data(&b->hash)), width);
    bp_bnp4_put_u32(out, uint32_t(b->length));
    bp_bnp4_put_u64(out, b->cluster);
}

ml_error_stack *bp_bnp4_read_short_entry(bp_bnp4_in_t *in, const bp_bnp4_limits_t *limits,
                                         bp_parsed_blocklet *b, uint64_t *consumed) {
    uint8_t buffer[2 + 32 + 12];
    uint16_t size = 0;
    if (ml_error_stack *e = read_entry_bytes(in, buffer, sizeof buffer, &size)) return e;
    *consumed = uint64_t(size) + 2;
    if (size < 2) return bp_bnp4_malformed("Blocklet entry size %u is smaller than its fields.", size);
    uint64_t width = bp_bnp4_get_u16(buffer);
    if (ml_error_stack *e = check_width(width, limits)) return e;
    // Checked before the length and cluster are taken from behind the hash, whose width sets their
    // position.
    if (size < 2 + width + 12)
        return bp_bnp4_malformed("Blocklet entry size %u is smaller than its fields.", size);
    const uint8_t *p = buffer + 2 + width;
    uint64_t length = bp_bnp4_get_u32(p);
    uint32_t cluster = uint32_t(bp_bnp4_get_u64(p + 4));
    // What a short entry does not carry is filled in as plain: flags, compressed length,
    // unfiltered length and pattern are 0, and the input length equals the length.
    return as_protocol(bp_parsed_blocklet_try_initialise(b, nullptr, length, 0, length, 0, 0,
                                                          cluster, 0, buffer + 2, width));
}

// ---------------------------------------------------------------------------
// Open and configuration

ml_error_stack *bp_bnp4_write_open(transact_t *t, uint32_t flags, uint16_t version) {
    std::string s;
    // Size 6 is the 4 bytes of flags and the 2 of the version.
    bp_bnp4_put_header(&s, BP_BNP4_OPEN, 6);
    bp_bnp4_put_u32(&s, flags);
    bp_bnp4_put_u16(&s, version);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_CONTROL, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_CONTROL);
}

// The caller has already read the header from the control channel; this takes the body.
ml_error_stack *bp_bnp4_read_open(transact_t *t, const bp_bnp4_header_t *header, uint32_t *flags,
                                  uint16_t *version) {
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_OPEN)) return e;
    if (header->size < 4)
        return bp_bnp4_malformed("The package size %u is too small. Should at least be %u.",
                                 header->size, 4u);
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_CONTROL, int64_t(header->size)};
    uint8_t b[6];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 4, 4, "Timeout waiting for open message."))
        return e;
    *flags = bp_bnp4_get_u32(b);
    *version = 2;
    // The version is optional. A body of 4 or 5 bytes leaves it at 2, with an odd fifth byte
    // discarded at the end; from 6 bytes on it is taken from the message.
    if (header->size >= 6) {
        if (ml_error_stack *e = bp_bnp4_in_read(&in, b + 4, 2, 2, "Timeout waiting for open message."))
            return e;
        *version = bp_bnp4_get_u16(b + 4);
    }
    return bp_bnp4_in_finish(&in);
}

ml_error_stack *bp_bnp4_write_config(transact_t *t, uint32_t pending, uint32_t menu_size,
                                     uint32_t header_format) {
    std::string s;
    bp_bnp4_put_header(&s, BP_BNP4_CONFIG, 12);
    bp_bnp4_put_u32(&s, pending);
    bp_bnp4_put_u32(&s, menu_size);
    bp_bnp4_put_u32(&s, header_format);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_CONTROL, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_CONTROL);
}

// The header format is both input and output: an 8-byte message does not carry it, and the
// caller's value then stands. It must therefore be set before the call.
ml_error_stack *bp_bnp4_read_config(transact_t *t, const bp_bnp4_header_t *header,
                                    uint32_t *pending, uint32_t *menu_size,
                                    uint32_t *header_format) {
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_CONFIG)) return e;
    // Accepts exactly 8 bytes or at least 12. Sizes 9 to 11 would cut the third field short.
    if (header->size < 8 || (header->size > 8 && header->size < 12))
        return bp_bnp4_malformed("Configuration message of size %u is malformed.", header->size);
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_CONTROL, int64_t(header->size)};
    uint8_t b[12];
    uint64_t n = header->size >= 12 ? 12 : 8;
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, n, int64_t(n), "Timeout waiting for configuration."))
        return e;
    uint32_t p = bp_bnp4_get_u32(b), m = bp_bnp4_get_u32(b + 4);
    uint32_t f = n == 12 ? bp_bnp4_get_u32(b + 8) : *header_format;
    // Applies to the caller's own value as well when the message carries none.
    if (f != 2 && f != 3)
        return bp_bnp4_malformed("Configuration carries compressed-block header format %u.", f);
    // Zero entries would leave no room for any blocklet in a menu, and the upper limit bounds what
    // the peer can make this side hold.
    if (m == 0 || m > BP_BNP4_MENU_SIZE_LIMIT)
        return bp_bnp4_malformed("Configuration carries menu size %u.", m);
    // The results are stored only after the whole message has been consumed, so a failure leaves
    // the caller's values as they were.
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) return e;
    *pending = p;
    *menu_size = m;
    *header_format = f;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Cancel

ml_error_stack *bp_bnp4_write_cancel_reply(transact_t *t) {
    if (ml_error_stack *e = bp_bnp4_write_header(t, BP_BNP4_CHANNEL_MENU, BP_BNP4_CANCEL_REPLY, 0))
        return e;
    return tr_flush(t, BP_BNP4_CHANNEL_MENU);
}

// Sends the cancel with the reason and waits for its reply. The return value tells only whether
// the cancel itself went through; the error passed in stays with the caller.
ml_error_stack *bp_bnp4_send_cancel(transact_t *t, const ml_error_stack *error) {
    std::string s;
    bp_bnp4_put_header(&s, BP_BNP4_CANCEL, bp_bnp4_error_size(error));
    bp_bnp4_put_error(&s, error);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_MENU, s.data(), s.size())) return e;
    if (ml_error_stack *e = tr_flush(t, BP_BNP4_CHANNEL_MENU)) return e;
    // There is no need to wait if a whole header is already there, and no use in it once the peer
    // has ended its transmission.
    if (tr_available(t, BP_BNP4_CHANNEL_MENU) < 8 && !tr_eot_received(t)) {
        // The answer is waited for no longer than any other reply on a
        // connection with a read time-out.
        int64_t wait_us = BP_BNP4_CANCEL_WAIT_US;
        const uint64_t read_timeout_ms = tr_get_cs(t)->read_timeout_ms;
        // The shorter limit wins, after conversion to microseconds: a read time-out of 300 ms
        // gives 300000. A time-out of 0 sets no limit of its own, so the fixed wait stays.
        if (read_timeout_ms != 0 && int64_t(read_timeout_ms * 1000) < wait_us) wait_us = int64_t(read_timeout_ms * 1000);
        bool ready = false;
        if (ml_error_stack *e = tr_wait_receive(t, wait_us, &ready)) return e;
        if (!ready) return bp_bnp4_malformed("Timeout waiting for cancel reply.");
    }
    // The wait can also end without a whole header on this channel, for example when the peer has
    // closed. That is refused here instead of starting another read that waits.
    if (tr_available(t, BP_BNP4_CHANNEL_MENU) < 8)
        return bp_bnp4_malformed("Unexpected command received.");
    bp_bnp4_header_t h;
    if (ml_error_stack *e = bp_bnp4_read_header(t, BP_BNP4_CHANNEL_MENU, &h)) return e;
    // The reply must have no body. A different message still queued on the channel is refused as
    // well, not skipped.
    if (h.command != BP_BNP4_CANCEL_REPLY || h.size != 0)
        return bp_bnp4_malformed("Unexpected command received.");
    return nullptr;
}

// Matches a blocklet that arrived with data against the one expected, then moves the received form
// into the expected one. The comparisons come first, so a mismatch leaves expected unchanged.
ml_error_stack *bp_bnp4_check_replicated_blocklet(const bp_parsed_blocklet *received,
                                                  bp_parsed_blocklet *expected) {
    if (!bp_blocklet_hash_equal(&received->hash, &expected->hash))
        return bp_bnp4_malformed("Incompatible hashes during replicate.");
    if (received->data == nullptr) return bp_bnp4_malformed("Received blocklet missing blocklet data.");
    bool rc = (received->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
    bool ec = (expected->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
    // Compressed lengths are compared only if both sides are compressed. One side may be
    // compressed and the other not, since the form received is the one taken over.
    if (rc == ec && rc && received->compressed_length != expected->compressed_length)
        return bp_bnp4_malformed("Incompatible blocklet compressed lengths during replication.");
    if (received->length != expected->length)
        return bp_bnp4_malformed("Incompatible blocklet lengths during replication.");
    const uint32_t taken = 0x01 | BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_INCOMPRESSIBLE |
                           BP_PARSED_BLOCKLET_SKIPPED_FILTER;
    // The bits in the mask follow the data as received; the others keep their expected value. If
    // expected is metadata and compressed but the data came uncompressed, the metadata bit stays
    // and the compressed bit is cleared.
    expected->flags = (expected->flags & ~taken) | (received->flags & taken);
    expected->compressed_length = rc ? received->compressed_length : 0;
    if (expected->flags & BP_PARSED_BLOCKLET_META_DATA) expected->input_length = received->input_length;
    // Only the pointer is taken over, so the received bytes must live as long as expected uses
    // them.
    expected->data = received->data;
    // Validates the combined result, so on this failure expected has already been changed.
    if (ml_error_stack *e = bp_parsed_blocklet_validate(expected)) {
        ml_error_stack_set_code(e, BP_ERROR_BNP_PROTOCOL);
        return e;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Observations

bp_bnp4_byte_count_t bp_bnp4_byte_count_start(cs_t *cs, bool sent) {
    // The connection's counters run on for its whole life; keeping the present total as a baseline
    // lets several counts share one connection without resetting anything.
    return bp_bnp4_byte_count_t{cs, sent, sent ? cs_get_total_tx(cs) : cs_get_total_rx(cs)};
}

uint64_t bp_bnp4_byte_count_get(const bp_bnp4_byte_count_t *c) {
    // With a baseline of 1000 and a present total of 1500 the count is 500. The connection must
    // still exist at each call.
    return (c->sent ? cs_get_total_tx(c->cs) : cs_get_total_rx(c->cs)) - c->baseline;
}

// The context must be a bp_bnp4_byte_count_t and value must have room for ML_OBSERVE_VALUE_SIZE
// characters. The count is taken at the time of the call.
ml_error_stack *bp_bnp4_observe_byte_count(void *context, char *value) {
    snprintf(value, ML_OBSERVE_VALUE_SIZE, "%lu",
             static_cast<unsigned long>(bp_bnp4_byte_count_get(static_cast<const bp_bnp4_byte_count_t *>(context))));
    return nullptr;
}

void bp_bnp4_observe_number(ml_observe *o, const char *description, uint64_t value) {
    // The largest 64-bit number has 20 digits, so 32 characters hold it with the terminator.
    char text[32];
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    ml_observe_set(o, description, text);
}
