// ReplicateBLOBV2, both halves, and the channel field readers; see the
// header. No transport call here raises: a failure stays latched in the
// transaction and the server half answers 2.
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"

#include <limits.h>
#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/ml_trans_observe.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"
#include "common/runtime/ml_byte_order.h"

namespace {

// Channel numbers of the request. Both halves share this enum, and each field travels on its own
// channel, so changing a number changes the wire format for the client and the server alike.
// Channel 0 is not listed because it carries the transaction name.
enum : uint16_t {
    kSourceKind = 1,
    kSource = 2,
    kSourceOffset = 3,
    kSourceLength = 4,
    kSourceDirect = 5,
    kSourceBlock = 6,
    kSourceMtime = 7,
    kDestinationKind = 8,
    kDestination = 9,
    kDestinationOffset = 10,
    kDestinationDirect = 11,
    kDestinationBlock = 12,
    kObservation = 13,
    kDontUpdate = 14,
    kDontCompress = 15,
    kDestinationSync = 16,
    kStoreByte3 = 17,
    kStoreFileOptionLong = 18,
    kStoreByte0 = 19,
    kStoreFileOption = 20,
    kStoreFileFlag = 21,
    kStoreByte1 = 22,
};
// Channels of the reply. They reuse numbers 3 and 4, which in the request carry the source offset
// and length; the direction tells them apart.
constexpr uint16_t kResult = 3, kObservations = 4;

// Sends one whole field and closes its channel. An empty field is only the end of channel, so the
// reader finds 0 bytes waiting. Dropped errors surface later, when the caller ends the
// transaction.
void write_eoc(transact_t *t, uint16_t channel, const void *bytes, uint64_t n) {
    if (n != 0) ml_error_stack_drop(tr_write(t, channel, bytes, n));
    ml_error_stack_drop(tr_send_eoc(t, channel));
}

void write_text(transact_t *t, uint16_t channel, const char *text) { write_eoc(t, channel, text, strlen(text)); }

// Sends v as n big-endian bytes; n may be at most 8, the size of the buffer. For example 512 with
// n = 4 travels as 00 00 02 00.
void write_number(transact_t *t, uint16_t channel, uint64_t v, int n) {
    uint8_t b[8];
    ml_store_be_n(b, v, n);
    write_eoc(t, channel, b, uint64_t(n));
}

void write_yes_no(transact_t *t, uint16_t channel, bool yes) { write_text(t, channel, yes ? "Yes" : "No"); }

// Any kind other than BLOB must be File, so the caller has to set both kinds of the request before
// sending; a zero kind trips the assertion.
const char *kind_name(uint32_t kind) {
    if (kind == BP_REPLICATE_KIND_BLOB) return "BLOB";
    ML_ASSERT(kind == BP_REPLICATE_KIND_FILE, "Unknown source replicate_blob_v2 type.");
    return "File";
}

// The waiting bytes of a channel, at most limit (false when more wait).
bool read_bounded(transact_t *t, uint16_t channel, uint64_t limit, std::string *out) {
    // The size is checked before the string grows, so a peer cannot make this half allocate more
    // than limit. A field of exactly limit bytes passes; a longer one stays unread and leaves *out
    // as it was.
    uint64_t n = tr_available(t, channel);
    if (n > limit) return false;
    out->assign(size_t(n), '\0');
    return n == 0 || tr_read(t, channel, out->data(), n) == n;
}

// Matches the whole field exactly. A channel the client never wrote reads as empty and gives
// false, which is how an option that was not requested looks.
bool read_word(transact_t *t, uint16_t channel, const char *word) {
    std::string got;
    return read_bounded(t, channel, 255, &got) && got == word;
}

// Returns 0 for an unknown, empty or overlong name; the server half takes 0 as a broken
// transaction.
uint32_t read_kind(transact_t *t, uint16_t channel) {
    std::string got;
    if (!read_bounded(t, channel, 16, &got)) return 0;
    if (got == "BLOB") return BP_REPLICATE_KIND_BLOB;
    if (got == "File") return BP_REPLICATE_KIND_FILE;
    return 0;
}

// Accepts multiples of 512 from 512 up to the maximum. 1536 is 3 * 512 and meets the multiple
// rule, while 1000 fails because 1000 % 512 is 488, and 0 fails the lower bound.
bool block_size_valid(uint32_t size) { return size >= 512 && size <= BP_REPLICATE_V2_DIRECT_BLOCK_MAX && size % 512 == 0; }

ml_error_stack *not_supported() { return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Replicate file not supported."); }

}  // namespace

// ---------------------------------------------------------------------------
// Field readers

uint64_t bp_trans_read_u64_field(transact_t *t, uint16_t channel) {
    // A missing or short field reads as 0, so callers cannot tell it from a zero that was sent.
    uint8_t b[8];
    if (tr_available(t, channel) < 8 || tr_read(t, channel, b, 8) != 8) return 0;
    return ml_load_be_n(b, 8);
}

// Same rule as the 64-bit reader: fewer than 4 waiting bytes give 0. The server half relies on
// this to replace an absent block size by its default.
uint32_t bp_trans_read_u32_field(transact_t *t, uint16_t channel) {
    uint8_t b[4];
    if (tr_available(t, channel) < 4 || tr_read(t, channel, b, 4) != 4) return 0;
    return uint32_t(ml_load_be_n(b, 4));
}

bool bp_trans_read_yes_no(transact_t *t, uint16_t channel) {
    // The buffer is longer than "Yes" on purpose: a text such as "Yess" is read as 4 bytes and
    // fails the length test instead of being cut to a match. Whatever is not exactly "Yes" counts
    // as no.
    char b[5];
    uint64_t n = tr_read(t, channel, b, sizeof b);
    return n == 3 && memcmp(b, "Yes", 3) == 0;
}

// ---------------------------------------------------------------------------
// Client half

ml_error_stack *bp_trans_replicate_blob_v2_client(transact_t *t, const bp_replicate_v2_request_t *r, rope *result,
                                                  ml_observe *registry) {
    // Checked before the first write, since the fields below use channels up to 22.
    if (tr_get_channel_count(t) < BP_REPLICATE_V2_CHANNELS)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "The connection carries too few channels for %s.",
                                     "ReplicateBLOBV2");
    const bp_replicate_file_t &s = r->source;
    const bp_replicate_file_t &d = r->destination;
    write_text(t, 0, "ReplicateBLOBV2");
    write_text(t, kSourceKind, kind_name(r->source_kind));
    // One channel serves both kinds of source: a path for File, the raw tag bytes for BLOB. The
    // server decides how to read it from the kind sent just before.
    if (r->source_kind == BP_REPLICATE_KIND_FILE)
        write_eoc(t, kSource, s.path.data(), s.path.size());
    else
        write_eoc(t, kSource, r->source_tag.data(), r->source_tag.size());
    write_number(t, kSourceOffset, s.offset, 8);
    write_number(t, kSourceLength, s.length, 8);
    write_yes_no(t, kSourceDirect, s.direct_io != 0);
    write_number(t, kSourceBlock, s.block_size, 4);
    write_number(t, kSourceMtime, s.mtime, 8);
    write_text(t, kDestinationKind, kind_name(r->destination_kind));
    // Without a destination the fields are still sent, but empty, zero or "No", so nothing from an
    // unset destination reaches the server.
    if (r->has_destination)
        write_eoc(t, kDestination, d.path.data(), d.path.size());
    else
        write_eoc(t, kDestination, nullptr, 0);
    write_number(t, kDestinationOffset, r->has_destination ? d.offset : 0, 8);
    write_yes_no(t, kDestinationDirect, r->has_destination && d.direct_io != 0);
    write_number(t, kDestinationBlock, r->has_destination ? d.block_size : 0, 4);
    write_yes_no(t, kDestinationSync, r->has_destination && d.sync != 0);
    // These three words are sent only when wanted; their presence is the flag, unlike the Yes/No
    // fields, which are always written.
    if (registry != nullptr) write_text(t, kObservation, "RequestObservation");
    if (r->dont_update_references) write_text(t, kDontUpdate, "DontUpdateRefcounts");
    if (r->store_bytes[2] != 0) write_text(t, kDontCompress, "DontCompress");
    write_yes_no(t, kStoreByte3, r->store_bytes[3] != 0);
    write_number(t, kStoreFileOptionLong, r->store_file_option_long, 4);
    write_yes_no(t, kStoreByte0, r->store_bytes[0] != 0);
    write_number(t, kStoreFileOption, r->store_file_option, 4);
    write_yes_no(t, kStoreFileFlag, r->store_file_flag);
    write_yes_no(t, kStoreByte1, r->store_bytes[1] != 0);
    // Failures dropped by the field writers show up here at the latest. The transport error is
    // then replaced by the one bp_trans_exception_error builds from the transaction, and no reply
    // is read.
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return bp_trans_exception_error(t);
    }
    ml_error_stack *reply = bp_trans_receive_error(t, 0, 1);
    if (result != nullptr) {
        // The tag is at most 32 bytes; a longer one leaves *result unchanged. When the server sent
        // no tag, *result is set to empty, so the caller should look at the returned error and not
        // at the rope alone.
        std::string tag;
        if (read_bounded(t, kResult, 32, &tag)) rope_set_bytes(result, tag.data(), tag.size());
    }
    // Observations are merged only after a successful reply, matching the server, which sends them
    // only on success. A failure to receive them becomes the result of the call.
    if (registry != nullptr && reply == nullptr && tr_available(t, kObservations) != 0)
        reply = ml_trans_observe_receive(registry, t, kObservations);
    // Moves the connection on to its next transaction. If that fails, its error wins over the
    // server's reply, which must be dropped here or it would leak.
    e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        ml_error_stack_drop(reply);
        return bp_trans_exception_error(t);
    }
    return reply;
}

// ---------------------------------------------------------------------------
// Server half

int bp_trans_replicate_blob_v2_server(transact_t *t, ml_log *log, const bp_write_file_local_t *local,
                                      const bp_replicate_v2_remote_t *remote, bool client_is_local) {
    // The fields are read only after the client's end of transaction, so the waiting byte counts
    // below cover whole fields. A failure here ends the connection without a reply.
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    ml_error_stack *error = nullptr;
    // 1 is the default for an answered failure. Only a refused client or a network error raises it
    // to 2, and success sets it to 0 near the end.
    int result = 1;
    bool observe = false;
    uint32_t destination_kind = 0;
    std::string tag_out;
    ml_observe *registry = nullptr;
    if (tr_get_channel_count(t) < BP_REPLICATE_V2_CHANNELS) {
        error = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "The connection carries too few channels for %s.",
                                      "ReplicateBLOBV2");
    } else {
        const uint32_t source_kind = read_kind(t, kSourceKind);
        destination_kind = read_kind(t, kDestinationKind);
        if (source_kind == 0 || destination_kind == 0) {
            // As a broken transaction: the connection ends without a reply.
            ml_error_stack *bad = ml_error_stack_create(BP_ERROR_PROTOCOL, "Unknown replicate_blob_v2 type.");
            bp_trans_log_error(log, bad);
            ml_error_stack_drop(bad);
            return 2;
        }
        std::string source_field;
        // An overlong source is only noted here. It is reported further down, after the checks
        // that refuse the request for other reasons and with the message that fits its kind.
        const bool source_fits = read_bounded(t, kSource, PATH_MAX, &source_field);
        bp_replicate_file_t source;
        source.offset = bp_trans_read_u64_field(t, kSourceOffset);
        source.length = bp_trans_read_u64_field(t, kSourceLength);
        source.direct_io = bp_trans_read_yes_no(t, kSourceDirect) ? 1 : 0;
        source.block_size = bp_trans_read_u32_field(t, kSourceBlock);
        source.mtime = bp_trans_read_u64_field(t, kSourceMtime);
        // 512 is the default for a block size that was absent or sent as 0; it is also the
        // smallest size block_size_valid accepts.
        if (source.block_size == 0) source.block_size = 512;
        bp_replicate_file_t destination;
        std::string destination_path;
        const bool destination_fits = read_bounded(t, kDestination, PATH_MAX, &destination_path);
        destination.path = destination_path;
        destination.offset = bp_trans_read_u64_field(t, kDestinationOffset);
        destination.direct_io = bp_trans_read_yes_no(t, kDestinationDirect) ? 1 : 0;
        destination.block_size = bp_trans_read_u32_field(t, kDestinationBlock);
        destination.sync = bp_trans_read_yes_no(t, kDestinationSync) ? 1 : 0;
        if (destination.block_size == 0) destination.block_size = 512;
        // A BLOB destination has no file to open, so file settings sent with it are overridden.
        // Clearing direct_io also keeps the block size check below from refusing the request over
        // a meaningless destination size.
        if (destination_kind == BP_REPLICATE_KIND_BLOB) {
            destination.block_size = 512;
            destination.offset = 0;
            destination.direct_io = 0;
            destination.sync = 0;
        }
        observe = read_word(t, kObservation, "RequestObservation");
        bp_write_file_store_options_t store;
        store.bytes[0] = bp_trans_read_yes_no(t, kStoreByte0) ? 1 : 0;
        store.bytes[1] = bp_trans_read_yes_no(t, kStoreByte1) ? 1 : 0;
        store.bytes[2] = read_word(t, kDontCompress, "DontCompress") ? 1 : 0;
        store.bytes[3] = bp_trans_read_yes_no(t, kStoreByte3) ? 1 : 0;
        // The last two bytes and the reference count are fixed by the server and are not taken
        // from the request.
        store.bytes[4] = 0;
        store.bytes[5] = 1;
        store.references = 1;
        store.file_option = bp_trans_read_u32_field(t, kStoreFileOption);
        store.file_option_short = uint16_t(bp_trans_read_u32_field(t, kStoreFileOptionLong));
        store.flag = bp_trans_read_yes_no(t, kStoreFileFlag);

        // All three are needed: a remote record, an open connection in it and support for this
        // transaction at the other end.
        const bool have_remote = remote != nullptr && remote->connection.t != nullptr && remote->replicate_blob_v2;
        // Observation is optional: if the registry cannot be created, the replication goes on with
        // a null registry and no observations are sent.
        if (observe) {
            ml_error_stack *made = ml_observe_create(&registry);
            if (made != nullptr) {
                ml_error_stack_drop(made);
                registry = nullptr;
            }
        }
        // Block sizes matter only for direct I/O, so an odd size without it passes. When both are
        // bad, the message names the source's.
        if ((source.direct_io && !block_size_valid(source.block_size)) ||
            (destination.direct_io && !block_size_valid(destination.block_size))) {
            error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid block size %u for direct I/O.",
                                          source.direct_io && !block_size_valid(source.block_size)
                                              ? unsigned(source.block_size)
                                              : unsigned(destination.block_size));
        } else if (source_kind == BP_REPLICATE_KIND_BLOB && destination_kind == BP_REPLICATE_KIND_BLOB) {
            error = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "BNP3 has been removed and can no longer be selected.");
        } else if (source_kind == BP_REPLICATE_KIND_FILE && !client_is_local) {
            // A File source is a path given by the client, so it is accepted only from a client on
            // this host. The refusal is still answered, but result 2 then ends the connection.
            const char *address = cs_get_remote_address(tr_get_cs(t));
            error = ml_error_stack_create(BP_ERROR_CONNECTION_REJECTED, "Transaction %s from %s is not allowed.",
                                          "Replicate BLOB V2", address != nullptr && *address ? address : "Unknown");
            result = 2;
        } else if (!have_remote) {
            // This test comes before the File to BLOB case too, so storing a file is also refused
            // without a remote, although that call is handed only the local side.
            error = not_supported();
        } else if (!destination_fits) {
            error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The destination path is too long.");
        } else if (source_kind == BP_REPLICATE_KIND_BLOB) {
            // The tag is raw bytes without a terminator, so its size must equal the session's tag
            // length exactly before its data is passed on with that width.
            const uint64_t width = local->session->tag_length();
            if (!source_fits || source_field.size() != width) {
                error = ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Invalid BLOB tag length %lu, expected %lu.",
                                              (unsigned long)source_field.size(), (unsigned long)width);
            } else {
                error = bp_write_file_replicate_blob(local, &remote->connection, log,
                                                     reinterpret_cast<const uint8_t *>(source_field.data()), width,
                                                     source.offset, source.length, &destination, registry);
            }
        } else if (!source_fits) {
            error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The source path is too long.");
        } else {
            source.path = source_field;
            if (destination_kind == BP_REPLICATE_KIND_FILE) {
                error = bp_write_file_replicate_file(local, &remote->connection, log, &source, &destination, registry);
            } else {
                // The rope only carries the new tag out of the call. It is copied on success and
                // destroyed either way; in the other cases tag_out stays empty.
                rope *tag = rope_create_cstr(nullptr);
                error = bp_write_file_store_file(local, log, &source, &store, tag, registry);
                if (error == nullptr) tag_out.assign(rope_data(tag), rope_length(tag));
                rope_destroy(tag);
            }
        }
    }
    // A network error from the work above is reported to the client as a remote error, and the
    // connection ends after the reply. The code must be changed before the reply is sent.
    if (error != nullptr && ml_error_stack_code(error) == BP_ERROR_NETWORK) {
        ml_error_stack_set_code(error, BP_ERROR_REMOTE);
        result = 2;
    }
    if (error == nullptr) result = 0;
    // A failed send of the observations is dropped and does not turn a finished replication into a
    // failure.
    if (error == nullptr && registry != nullptr) ml_error_stack_drop(ml_trans_observe_send(registry, t, kObservations));
    // Sent for success and failure alike. After this call the code goes by result and no longer
    // touches error.
    bp_trans_server_reply(t, log, error);
    // Only a successful File to BLOB request has a tag to return.
    if (result == 0 && destination_kind == BP_REPLICATE_KIND_BLOB && !tag_out.empty())
        write_eoc(t, kResult, tag_out.data(), tag_out.size());
    if (registry != nullptr) ml_observe_destroy(registry);
    // If the reply cannot be completed, 2 replaces even a success, because the client may not have
    // learned the outcome.
    if (!bp_trans_server_finish(t)) return 2;
    return result;
}
