// BNP4 replication source and the replication request; see the header.
#include "blockpool/protocol/bp_bnp4_source.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"
#include "blockpool/protocol/bp_bnp4_blocklet_request.h"
#include "blockpool/protocol/bp_bnp4_menu_reply.h"
#include "blockpool/protocol/bp_bnp4_menu_request.h"
#include "blockpool/protocol/bp_bnp4_sent_menus.h"
#include "blockpool/protocol/bp_bnp4_tag_request.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/store/base/bp_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

// Replicates one BLOB to a peer over a BNP4 exchange, sending hashes first and blocklet data only
// where the target asks for it. bp_bnp4_replicate opens the source and hands it to
// bp_bnp4_source_send, which wraps replicate_steps in observations. The steps may first offer the
// BLOB's tag; without a match, replicate_parsed sends menus of blocklets and then alternates
// between blocklet requests and menu replies until the target has confirmed the whole BLOB. The
// Send struct carries the state of that loop. Results end up in the request as a state, a
// replicated tag and the first error kept, not as return values.
bool is_network(const ml_error_stack *e) {
    int32_t code = ml_error_stack_code(e);
    return code == ML_ERROR_NETWORK || code == BP_ERROR_NETWORK;
}

ml_error_stack *network(ml_error_stack *e) { return bp_bnp4_network(e); }

// Waits for the next parcel within the connection's read time-out.
ml_error_stack *receive(transact_t *t) {
    // After the peer's end of transmission no further parcel can arrive, so waiting on would be
    // pointless. The code chosen here counts as a network error in is_network, which keeps
    // bp_bnp4_cancel_target from writing a cancel to a peer that has finished.
    if (tr_eot_received(t)) return ml_error_stack_create(BP_ERROR_NETWORK, "The peer ended the BNP4 exchange.");
    return network(tr_receive(t));
}

ml_error_stack *wait_for(transact_t *t, uint16_t channel) { return bp_bnp4_wait_for(t, channel); }

// An out-of-range setting is replaced by the fallback, not clamped: zero, a negative value or one
// above BP_BNP4_MENU_SIZE_LIMIT yields the fallback. The result is therefore nonzero as long as
// the fallback is.
uint32_t setting_u32(const bp_settings_t *settings, uint64_t id, uint32_t fallback) {
    int64_t v = bp_settings_get_integer(settings, id);
    return v > 0 && v <= int64_t(BP_BNP4_MENU_SIZE_LIMIT) ? uint32_t(v) : fallback;
}

void add_statistic(bp::StoreSession *session, ml_log *log, uint32_t counter,
                   int64_t amount) {
    session->add_statistics(log, counter, amount);
}

// Takes ownership of e in either case: it becomes the kept error if there was none, otherwise it
// is released. The caller must not touch e afterwards.
void keep_first(ml_error_stack **first, ml_error_stack *e) {
    ml::ErrorStackPtr owned(e);
    if (*first == nullptr) *first = owned.release();
}

// --- The send of one BLOB as menus -------------------------------------------

struct Send {
    bp::StoreSession *session = nullptr;
    transact_t *t = nullptr;
    uint32_t version = 0;
    bp_replicate_request_t *request = nullptr;
    // Must be nonzero, since send_menu would otherwise build empty menus and never advance through
    // a BLOB that has blocklets.
    uint32_t menu_size = 0;
    // Upper bound on menus awaiting a reply. It must be at least 1, or replicate_parsed would wait
    // for a target that was never sent a menu.
    uint32_t pending_limit = 0;
    ml_log *log = nullptr;
    bp::ParsedRetrieve *parsed = nullptr;
    int64_t blob_tag = 0;
    uint64_t hash_width = 0;
    uint64_t count = 0;      // blocklets of the BLOB
    uint64_t length = 0;     // bytes of the BLOB
    uint64_t sent = 0;       // blocklets sent in menus
    uint64_t confirmed = 0;  // blocklets confirmed by replies
    // Tells an empty BLOB whose single menu is still to be sent from one whose menu has gone out;
    // sent and count are 0 in both cases.
    uint32_t menus_sent = 0;
    bool skipped_filter = false;
    // Menus sent but not yet confirmed, oldest first. send_menu adds to them, read_reply removes
    // the oldest, and serve_request answers only for blocklets found here.
    bp_bnp4_sent_menus_t menus;
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t buffer_size = 0;
};

// Sends the next run of blocklets and remembers it until its reply comes. With 2500 blocklets and
// a menu size of 1000, the menus start at 0, 1000 and 2000 and hold 1000, 1000 and 500 entries.
ml_error_stack *send_menu(Send *s, std::vector<bp_parsed_blocklet> *batch) {
    const uint64_t n = std::min<uint64_t>(s->menu_size, s->count - s->sent);
    if (ml_error_stack *e = s->parsed->collect(s->log, n, batch).release()) return e;
    // The offsets and the finish flag are computed from n, so a batch of another size would put
    // the menus out of step with the BLOB.
    if (batch->size() != n)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Blob blocklet count off.");
    uint16_t flags = BP_BNP4_MENU_STORE;
    // Both tests can hold for one menu: a BLOB that fits a single menu, or an empty one with n
    // equal to 0, is opened and finished at once. In the 2500 example only the last menu finishes,
    // as 2000 + 500 equals the count.
    if (s->sent == 0) flags |= BP_BNP4_MENU_OPEN;
    if (s->sent + n == s->count) flags |= BP_BNP4_MENU_FINISH;
    if (s->request->excluded_compression != -1) flags |= BP_BNP4_MENU_COMPRESSED;
    if (s->request->skip_compression) flags |= BP_BNP4_MENU_SKIP_COMPRESSION;
    if (s->skipped_filter) flags |= BP_BNP4_MENU_SKIPPED_FILTER;
    const bp_parsed_blocklet *entries = n == 0 ? nullptr : batch->data();
    bp_bnp4_tag_t none{};
    ml_error_stack *e = bp_bnp4_menu_request_write(s->t, s->version, flags, uint32_t(s->sent), entries, n, s->length,
                                                   &none);
    // Returning before the bookkeeping below keeps a menu that failed to go out from being counted
    // or held as awaiting a reply.
    if (e != nullptr) return network(e);
    std::vector<bp_parsed_blocklet> kept(entries, entries + n);
    // The held copies serve to match requests and replies, not to carry data. Whatever the target
    // asks for is read again by serve_request, so no pointer into the batch's data outlives this
    // call.
    for (bp_parsed_blocklet &b : kept) b.data = nullptr;
    bp_bnp4_sent_menus_add(&s->menus, uint32_t(s->sent), std::move(kept));
    ++s->menus_sent;
    s->sent += n;
    return nullptr;
}

// One reply on channel 5 for a requested blocklet.
ml_error_stack *send_reply(Send *s, const bp_bnp4_blocklet_request_t *r, const ml_error_stack *error,
                           const bp_parsed_blocklet *b) {
    // The two request flags change places in the reply: flag_01 is returned as bit 0x2 and flag_02
    // as bit 0x1. A request with flag_01 alone gets 2, one with both gets 3.
    uint16_t flags = uint16_t((r->flag_01 ? 0x2 : 0) | (r->flag_02 ? 0x1 : 0));
    return network(bp_bnp4_blocklet_reply_write(s->t, s->version, flags, error, b, nullptr));
}

// Reads and serves one blocklet request.
ml_error_stack *serve_request(Send *s) {
    bp_bnp4_header_t h;
    if (ml_error_stack *e = network(bp_bnp4_read_header(s->t, BP_BNP4_CHANNEL_BLOCKLET, &h))) return e;
    // The request command depends on the protocol version: version 2 has its own, later versions
    // share the other.
    const uint32_t expected = s->version > 2 ? BP_BNP4_BLOCKLET_REQUEST : BP_BNP4_BLOCKLET_REQUEST_V2;
    if (ml_error_stack *e = bp_bnp4_expect_command(&h, expected)) return e;
    // No request may name more blocklets than the menus held hold.
    const uint32_t held = uint32_t(std::min<uint64_t>(s->menus.entries, BP_BNP4_MENU_SIZE_LIMIT));
    // With nothing outstanding there is no blocklet the target could rightly ask for, so this is a
    // protocol error and not an empty request.
    if (held == 0) return bp_bnp4_malformed("Blocklet request without an unconfirmed menu.");
    bp_bnp4_limits_t limits{s->hash_width, held, 0};
    bp_bnp4_blocklet_request_t *r = bp_bnp4_blocklet_request_create();
    ml_error_stack *e = network(bp_bnp4_blocklet_request_read(s->t, &h, &limits, r));
    std::vector<const bp_parsed_blocklet *> found;
    // Each requested blocklet must belong to a menu still held. The pointers gathered in found
    // stay usable throughout this function because menus are removed only in read_reply.
    if (e == nullptr) e = bp_bnp4_sent_menus_check(&s->menus, r->blocklets.data(), r->blocklets.size(), &found);
    ML_LOG(s->log, ml_log_level::Debug_1, "Blocklet request read [%u]", unsigned(r->blocklets.size()));
    // Read and answer the named blocklets a buffer-full at a time.
    std::vector<bp_parsed_blocklet> chunk;
    size_t next = 0;
    while (e == nullptr && next < found.size()) {
        chunk.clear();
        // Offers all remaining blocklets; the read reports how many it handled. If 10 were
        // requested and the first round reads 6, six replies go out, next becomes 6 and the second
        // round offers the last 4. The buffer is reused each round, so replies must be written
        // before the next read.
        for (size_t i = next; i < found.size(); ++i) chunk.push_back(*found[i]);
        uint64_t read = 0;
        e = s->parsed->read(s->log, s->buffer.get(), s->buffer_size, chunk.data(), chunk.size(), &read).release();
        // A read that succeeds without progress would leave next unchanged and repeat this loop
        // forever, so it is turned into an error naming the length of the first blocklet in the
        // chunk.
        if (e == nullptr && read == 0)
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "A blocklet of %lu bytes does not fit the source buffer.",
                                      (unsigned long)chunk.front().length);
        if (e != nullptr) {
            // The target learns of a failed read from the reply it waits for.
            ml_error_stack_drop(send_reply(s, r, e, &chunk.front()));
            break;
        }
        for (uint64_t i = 0; e == nullptr && i < read; ++i) e = send_reply(s, r, nullptr, &chunk[i]);
        next += read;
    }
    // Flushed once after the last reply, not per blocklet, so that what is still buffered on the
    // channel reaches the target before the source goes back to waiting.
    if (e == nullptr) e = network(tr_flush(s->t, BP_BNP4_CHANNEL_BLOCKLET));
    bp_bnp4_blocklet_request_destroy(r);
    return e;
}

// Reads and checks one menu reply.
ml_error_stack *read_reply(Send *s) {
    bp_bnp4_header_t h;
    if (ml_error_stack *e = network(bp_bnp4_read_header(s->t, BP_BNP4_CHANNEL_MENU, &h))) return e;
    if (ml_error_stack *e = bp_bnp4_expect_command(&h, BP_BNP4_MENU_REPLY)) return e;
    bp_bnp4_limits_t limits{s->hash_width, s->menu_size, 0};
    bp_bnp4_menu_reply_t *reply = nullptr;
    ml_error_stack *e = network(bp_bnp4_menu_reply_read(s->t, &h, &limits, &reply));
    if (e != nullptr) return e;
    // Replies are matched strictly in sending order: each must agree with the oldest held menu in
    // both first index and count. A reply for a later menu is rejected even if that menu was
    // really sent.
    const bp_bnp4_sent_menu_t *oldest = bp_bnp4_sent_menus_oldest(&s->menus);
    if (reply->error != nullptr) {
        // Copied because the reply, which holds the original, is destroyed at the end of this
        // function while the error goes on to the caller.
        e = ml_error_stack_copy(reply->error);
    } else if (oldest == nullptr || oldest->first_index != reply->first_index) {
        e = bp_bnp4_malformed("Failed to reconcile offset.");
    } else if (oldest->entries.size() != reply->count) {
        e = bp_bnp4_malformed("Failed to reconcile blocklet count.");
    } else if (reply->first_index != s->confirmed) {
        e = ml_error_stack_create(BP_ERROR_SESSION, "Failed to verify offset.");
    }
    // True for the reply that confirms the final blocklets. With a count of 2500 and 2000
    // confirmed, a reply for 500 is the last one; for an empty BLOB the reply with count 0 is.
    const bool last = e == nullptr && s->confirmed + reply->count == s->count && s->sent == s->count;
    // A reply that claims to be finished, or that completes the count, must carry a tag. Unless
    // the store uses sequence tags, that tag must also equal the source's, which proves that the
    // target assembled the same BLOB.
    if (e == nullptr && ((reply->flags & BP_BNP4_REPLY_FINISHED) || last)) {
        if (reply->tag.width == 0) {
            e = ml_error_stack_create(BP_ERROR_SESSION, "Menu blob tag NULL.");
        } else if (s->blob_tag != BP_BLOB_TAG_SEQUENCE &&
                   !bp_bnp4_tag_equal(&reply->tag, &s->request->source_tag)) {
            e = ml_error_stack_create(BP_ERROR_SESSION, "Failed to verify replicated BLOB tag.");
        }
    }
    if (e == nullptr) {
        uint64_t bytes = 0, by_hash = 0;
        // The count check above guarantees that marks and entries line up index by index. Bytes
        // are taken at compressed length where a blocklet is compressed, and cover the whole menu,
        // including blocklets the target already had.
        for (size_t i = 0; i < oldest->entries.size(); ++i) {
            const bp_parsed_blocklet &b = oldest->entries[i];
            bytes += (b.flags & BP_PARSED_BLOCKLET_COMPRESSED) ? b.compressed_length : b.length;
            if (reply->marks[i].mark == BP_BNP4_MARK_PRESENT) ++by_hash;
        }
        add_statistic(s->session, s->log, BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, int64_t(bytes));
        add_statistic(s->session, s->log, BP_STAT_REPLICATE_BLOCKLETS_SENT, int64_t(reply->count));
        add_statistic(s->session, s->log, BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, int64_t(by_hash));
        s->confirmed += reply->count;
        // Removes the menu that oldest points to, so oldest must not be used from here on. The
        // statistics above have to come first for that reason.
        bp_bnp4_sent_menus_pop(&s->menus);
        if (last) s->request->replicated_tag = reply->tag;
    }
    bp_bnp4_menu_reply_destroy(reply);
    return e;
}

// Fills the window of unconfirmed menus, then handles one incoming message, and repeats. With a
// limit of 2 and three menus to send, the third goes out only after the first reply has removed a
// menu.
ml_error_stack *replicate_parsed(Send *s) {
    const bp_settings_t *settings = s->session->settings();
    s->count = s->parsed->blocklet_count();
    s->length = s->parsed->length();
    s->skipped_filter = s->parsed->has_flag(BP_BLOB_FLAG_SKIPPED_FILTER);
    const int64_t maximum = bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH);
    const int64_t budget =
        bp_settings_get_integer(settings, BP_SETTINGS_REPLICATE_SOURCE_BUFFER_SIZE) - BP_REPLICATE_SOURCE_BUFFER_RESERVE;
    // At least four blocklets of maximum length, the configured budget less its reserve, or 4096
    // bytes, whichever is largest. A maximum of 32768 gives 131072 unless the budget exceeds that;
    // an unset maximum and a negative budget leave 4096.
    s->buffer_size = uint64_t(std::max<int64_t>({4 * std::max<int64_t>(maximum, 1), budget, 4096}));
    s->buffer.reset(new uint8_t[s->buffer_size]);
    std::vector<bp_parsed_blocklet> batch;
    ml_error_stack *e = nullptr;
    while (e == nullptr) {
        // The menus_sent test lets an empty BLOB through exactly once. Its one menu gives the
        // target something to answer, and that reply brings the tag.
        while (e == nullptr && s->menus.menus.size() < s->pending_limit &&
               (s->sent < s->count || s->menus_sent == 0))
            e = send_menu(s, &batch);
        if (e != nullptr) break;
        // Both conditions matter: no reply may be outstanding and every blocklet must be
        // confirmed. Only then can no further request from the target be due.
        if (s->menus.menus.empty() && s->confirmed == s->count) break;
        // Serve: requests first, so that the target can finish its menus.
        while (e == nullptr && tr_available(s->t, BP_BNP4_CHANNEL_BLOCKLET) == 0 &&
               tr_available(s->t, BP_BNP4_CHANNEL_MENU) == 0)
            e = receive(s->t);
        if (e != nullptr) break;
        // The target may need requested blocklets before it can reply to a menu, so a waiting
        // request is served even if a menu reply has arrived too.
        if (tr_available(s->t, BP_BNP4_CHANNEL_BLOCKLET) != 0) {
            e = serve_request(s);
        } else {
            e = read_reply(s);
        }
    }
    s->buffer.reset();
    return e;
}

ml_error_stack *cancel_target(transact_t *t, ml_error_stack *e, bool protocol) {
    return bp_bnp4_cancel_target(t, e, protocol);
}


// The tag step: 0 matched, 1 menus needed, 2 failed (the error is in the request).
int tag_step(bp::StoreSession *session, transact_t *t, bp_replicate_request_t *r,
             bp::ParsedRetrieve *parsed, ml_log *log) {
    bp_bnp4_tag_request_t q;
    // Warns the target that the source BLOB is marked corrupt; the tag is offered all the same.
    q.flags = parsed->has_flag(BP_BLOB_FLAG_CORRUPT) ? BP_BNP4_TAG_REQUEST_POSSIBLY_CORRUPT : 0;
    q.tag = r->source_tag;
    q.blob_length = parsed->length();
    q.reference_count = r->reference_count;
    ml_error_stack *e = network(bp_bnp4_tag_request_write(t, &q));
    // The request has to leave the local buffer before the wait below, or both sides could wait
    // for each other.
    if (e == nullptr) e = network(tr_flush(t, BP_BNP4_CHANNEL_TAG));
    if (e == nullptr) e = wait_for(t, BP_BNP4_CHANNEL_TAG);
    bp_bnp4_header_t h;
    if (e == nullptr) e = network(bp_bnp4_read_header(t, BP_BNP4_CHANNEL_TAG, &h));
    bp_bnp4_tag_reply_t reply{};
    if (e == nullptr) e = network(bp_bnp4_tag_reply_read(t, &h, &reply));
    // The reply must repeat the offered tag, so that an answer about another BLOB cannot be taken
    // for a match.
    if (e == nullptr && !bp_bnp4_tag_equal(&reply.tag, &r->source_tag)) e = bp_bnp4_malformed("Unexpected BLOB tag.");
    // Starts as failure, so the error branches of the switch need only set e; the successful
    // branches alone change it.
    int result = 2;
    if (e == nullptr) {
        switch (reply.result) {
        case BP_BNP4_TAG_MATCHED:
        case BP_BNP4_TAG_MATCHED_REFERENCED:
        case BP_BNP4_TAG_MATCHED_UNREFERENCED:
            r->replicated_tag = reply.tag;
            // A match sends no blocklets, yet the BLOB's length is counted once per reference:
            // 1000 bytes with a reference count of 3 add 3000. A count of 0 adds nothing.
            if (r->reference_count != 0)
                add_statistic(session, log, BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                              int64_t(q.blob_length * r->reference_count));
            result = 0;
            break;
        case BP_BNP4_TAG_NOT_PRESENT:
        case BP_BNP4_TAG_CORRUPT:
            result = 1;
            break;
        case BP_BNP4_TAG_FAILED:
            // The copy survives the drop of reply.error after the switch. A failed result without
            // an error attached is itself treated as malformed.
            e = reply.error != nullptr ? ml_error_stack_copy(reply.error)
                                       : bp_bnp4_malformed("Invalid replicate tag result.");
            break;
        default:
            e = bp_bnp4_malformed("Invalid replicate tag result.");
            break;
        }
    }
    ml_error_stack_drop(reply.error);
    if (e != nullptr) {
        bp_replicate_request_set_error(r, cancel_target(t, e, true));
        return 2;
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exchange steps

ml_error_stack *bp_bnp4_network(ml_error_stack *e) {
    if (e != nullptr && ml_error_stack_code(e) == ML_ERROR_NETWORK) bp_trans_mark_network_lost(&e);
    return e;
}

// Tests for available bytes before receiving, so data that arrived ahead of the peer's end of
// transmission can still be read. It returns once anything is there, which need not be a complete
// message.
ml_error_stack *bp_bnp4_wait_for(transact_t *t, uint16_t channel) {
    while (tr_available(t, channel) == 0) {
        if (ml_error_stack *e = receive(t)) return e;
    }
    return nullptr;
}

ml_error_stack *bp_bnp4_cancel_target(transact_t *t, ml_error_stack *e, bool protocol) {
    // No cancel can usefully be sent when the exchange already has an error, the peer has ended it
    // or the network failed. The error is returned unchanged, and ownership stays with the caller
    // throughout.
    if (e == nullptr || tr_has_error(t) || tr_eot_received(t) || is_network(e)) return e;
    // With protocol false, only a BNP protocol error is worth a cancel; with it true, any error
    // that got this far is.
    if (!protocol && ml_error_stack_code(e) != BP_ERROR_BNP_PROTOCOL) return e;
    // A failure to send the cancel is added as text to the original error and does not replace it,
    // so the caller still sees the first cause.
    if (const ml::ErrorStackPtr c{bp_bnp4_send_cancel(t, e)})
        ml_error_stack_push(e, "%s", ml_error_stack_text(c.get(), 1));
    return e;
}

// Closes this side if that has not been done, waits for the peer's end and only then moves the
// transaction on to the next exchange. A failing step skips those after it.
ml_error_stack *bp_bnp4_end_exchange(transact_t *t) {
    ml_error_stack *e = t->eot_sent ? nullptr : tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    return network(e);
}

// Capped at 1024 even where the setting is accepted as larger, which bounds the menus that a
// replication holds in memory.
uint32_t bp_bnp4_local_pending(bp::StoreSession *session) {
    const bp_settings_t *settings = session->settings();
    return std::min<uint32_t>(setting_u32(settings, BP_SETTINGS_BNP4_PENDING_MENU_COUNT, BP_BNP4_DEFAULT_PENDING_MENUS),
                              1024);
}

uint32_t bp_bnp4_local_menu_size(bp::StoreSession *session) {
    const bp_settings_t *settings = session->settings();
    return setting_u32(settings, BP_SETTINGS_BNP4_MENU_COUNT, BP_BNP4_DEFAULT_MENU_SIZE);
}

ml_error_stack *bp_bnp4_check_version(uint32_t version) {
    if (version < 2 || version > BP_BNP4_VERSION_HIGHEST) return bp_bnp4_malformed("Incompatible BNP4 version.");
    return nullptr;
}

// ---------------------------------------------------------------------------
// The source BLOB

bp_bnp4_source_t::bp_bnp4_source_t() = default;
bp_bnp4_source_t::~bp_bnp4_source_t() = default;

ml_error_stack *bp_bnp4_source_open(bp::StoreSession *session, const bp_replicate_request_t *r, ml_log *log,
                                    bp_bnp4_source_t *source) {
    bp_replicate_request_check(r);
    // Clears what an earlier open may have left. The transient flag is an output of its own:
    // bp_bnp4_replicate reads it even when the open fails.
    source->blob.reset();
    source->transient = false;
    return session
        ->open_parsed_retrieve(log, r->source_tag.bytes, r->source_tag.width, r->target_patterns != 0, &source->blob,
                               &source->transient)
        .release();
}

// ---------------------------------------------------------------------------
// Replication request

bp_replicate_request_t *bp_replicate_request_create(const uint8_t *tag, uint64_t tag_width,
                                                    int64_t excluded_compression, bool skip_compression,
                                                    uint32_t reference_count, bool target_patterns) {
    // Value initialisation leaves the error null and the replicated tag zeroed, the state the
    // getters report before anything has been replicated.
    auto *r = new bp_replicate_request_t{};
    r->magic1 = BP_REPLICATE_REQUEST_MAGIC1;
    bp_bnp4_tag_set(&r->source_tag, tag, tag_width);
    r->excluded_compression = excluded_compression;
    r->skip_compression = skip_compression ? 1 : 0;
    r->reference_count = reference_count;
    r->target_patterns = target_patterns ? 1 : 0;
    r->state = BP_REPLICATE_REQUEST_CREATED;
    r->magic2 = BP_REPLICATE_REQUEST_MAGIC2;
    return r;
}

void bp_replicate_request_check(const bp_replicate_request_t *r) {
    ML_ASSERT(r != nullptr, "NULL replicate request.");
    if (r == nullptr) return;
    ML_ASSERT(r->magic1 == BP_REPLICATE_REQUEST_MAGIC1, "MAG1 replicate request.");
    ML_ASSERT(r->magic2 == BP_REPLICATE_REQUEST_MAGIC2, "MAG2 replicate request.");
}

// Accepts null. The request owns its error stack and frees it here, so an error obtained through
// bp_replicate_request_get_error, being a copy, stays valid afterwards.
void bp_replicate_request_destroy(bp_replicate_request_t *r) {
    if (r == nullptr) return;
    bp_replicate_request_check(r);
    ml_error_stack_drop(r->error);
    r->magic1 = BP_REPLICATE_REQUEST_DEAD1;
    r->magic2 = BP_REPLICATE_REQUEST_DEAD2;
    delete r;
}

// True for any state past creation, failures included: a request whose source could not be opened
// also counts as started.
bool bp_replicate_request_is_started(const bp_replicate_request_t *r) {
    bp_replicate_request_check(r);
    return r->state != BP_REPLICATE_REQUEST_CREATED;
}

const bp_bnp4_tag_t *bp_replicate_request_get_tag(const bp_replicate_request_t *r) {
    bp_replicate_request_check(r);
    return &r->source_tag;
}

// Points into the request, so it is valid only as long as the request is. The tag is filled by a
// tag match or by the final menu reply and stays zeroed otherwise.
const bp_bnp4_tag_t *bp_replicate_request_get_replicated_tag(const bp_replicate_request_t *r) {
    bp_replicate_request_check(r);
    return &r->replicated_tag;
}

// Returns a copy that the caller must drop, or null if the request has no error.
ml_error_stack *bp_replicate_request_get_error(const bp_replicate_request_t *r) {
    bp_replicate_request_check(r);
    return r->error != nullptr ? ml_error_stack_copy(r->error) : nullptr;
}

bool bp_replicate_request_get_pattern_support(const bp_replicate_request_t *r) {
    bp_replicate_request_check(r);
    return r->target_patterns != 0;
}

void bp_replicate_request_transient(bp_replicate_request_t *r, bool transient, ml_log *log) {
    bp_replicate_request_check(r);
    // Only corruption is reinterpreted, and only if the lookup was transient. Its code becomes
    // BP_ERROR_AGAIN, telling callers to retry instead of treating the BLOB as damaged.
    if (!transient || r->error == nullptr || ml_error_stack_code(r->error) != BP_ERROR_CORRUPT) return;
    const std::string tag = bp_bnp4_tag_hex(&r->source_tag);
    ML_LOG(log, ml_log_level::Information, "Transient Blockpool issues prevented replicating BLOB %s.", tag.c_str());
    ml_error_stack_set_code(r->error, BP_ERROR_AGAIN);
    ml_error_stack_push(r->error, "Transient Blockpool issues prevented replicating BLOB %s.", tag.c_str());
}

// ---------------------------------------------------------------------------
// The source

namespace {

void replicate_steps(bp::StoreSession *session, transact_t *t, uint32_t version,
                     bp_replicate_request_t *r, uint32_t menu_size, uint32_t pending, ml_log *log,
                     bp::ParsedRetrieve *parsed) {
    // A request that already carries an error is failed before anything is written to the peer.
    if (r->error != nullptr) {
        r->state = BP_REPLICATE_REQUEST_FAILED;
        return;
    }
    add_statistic(session, log, BP_STAT_SOURCE_REPLICATE_COUNT, 1);
    r->state = BP_REPLICATE_REQUEST_STARTED;
    const bp_settings_t *settings = session->settings();
    const int64_t blob_tag = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG);
    // The tag is offered only for tag settings below BP_BLOB_TAG_SEQUENCE; otherwise the menus
    // follow directly. A match ends the replication here, while an absent or corrupt BLOB on the
    // target falls through to sending.
    if (blob_tag < BP_BLOB_TAG_SEQUENCE) {
        int step = tag_step(session, t, r, parsed, log);
        if (step == 0) {
            r->state = BP_REPLICATE_REQUEST_MATCHED;
            return;
        }
        if (step == 2) {
            r->state = BP_REPLICATE_REQUEST_FAILED;
            return;
        }
    }
    r->state = BP_REPLICATE_REQUEST_SENDING;
    Send s;
    s.session = session;
    s.t = t;
    s.version = version;
    s.request = r;
    s.menu_size = menu_size;
    s.pending_limit = pending;
    s.log = log;
    s.parsed = parsed;
    s.blob_tag = blob_tag;
    s.hash_width = bp_settings_get_hash_width(settings);
    ml_error_stack *e = replicate_parsed(&s);
    if (e == nullptr && !s.menus.menus.empty()) e = bp_bnp4_malformed("Replicate ended prematurely.");
    // While menus remain unsent the target still expects more, so any error is worth a cancel.
    // Once all are out, only a protocol error is. The code is read through the variant that
    // accepts null because e may be null here.
    e = cancel_target(t, e, s.sent < s.count || ml_error_stack_code_or_zero(e) == BP_ERROR_BNP_PROTOCOL);
    if (e != nullptr) {
        bp_replicate_request_set_error(r, e);
        r->state = BP_REPLICATE_REQUEST_SEND_FAILED;
        return;
    }
    r->state = BP_REPLICATE_REQUEST_REPLICATED;
}

// The observations of one replication: what is sent where, and the
// connection's bytes while it runs.
struct Observing {
    ml_observe *o = nullptr;
    bp_bnp4_byte_count_t received{}, sent{};
};

ml_error_stack *observe_begin(Observing *w, ml_observe *o, transact_t *t, const bp_replicate_request_t *r,
                              uint64_t blob_length) {
    cs_t *cs = tr_get_cs(t);
    // Set before anything can fail, so that observe_end also cleans up after a registration that
    // went wrong halfway.
    w->o = o;
    w->received = bp_bnp4_byte_count_start(cs, false);
    w->sent = bp_bnp4_byte_count_start(cs, true);
    char now[64];
    ml_observe_set(o, "Start Time", dt_text(dt_now(), now));
    ml_observe_attach(o, &w->received);
    ml_observe_attach(o, &w->sent);
    const char *address = cs_get_remote_address(cs);
    ml_observe_set(o, "Replication Target", address != nullptr ? address : "");
    ml_observe_set(o, "BNP version", "BNP4");
    ml_observe_set(o, "BLOB Tag", bp_bnp4_tag_hex(&r->source_tag).c_str());
    bp_bnp4_observe_number(o, "Pre-dedup size (bytes)", blob_length);
    ml_observe_set(o, "Compressed Blocklets Enabled", r->excluded_compression == -1 ? "No" : "Yes");
    ml_observe_set(o, "Update Reference Counts on Target", r->reference_count != 0 ? "Yes" : "No");
    ml_observe_set(o, "Skip Compression", r->skip_compression != 0 ? "Yes" : "No");
    // The observation keeps the addresses of the two counters inside w, so w must neither move nor
    // go out of scope before observe_end has run.
    ml_error_stack *e = ml_observe_register(o, bp_bnp4_observe_byte_count, &w->received, "Actual Rx (bytes)");
    if (e == nullptr) e = ml_observe_register(o, bp_bnp4_observe_byte_count, &w->sent, "Actual Tx (bytes)");
    return e;
}

ml_error_stack *observe_end(Observing *w, uint64_t blob_length) {
    if (w->o == nullptr) return nullptr;
    // The live callbacks are withdrawn first; then the final totals are stored under the same
    // names as plain numbers, and the counters are detached last. The second deregistration runs
    // even if the first fails.
    ml_error_stack *e = ml_observe_deregister(w->o, &w->sent, "Actual Tx (bytes)", false);
    keep_first(&e, ml_observe_deregister(w->o, &w->received, "Actual Rx (bytes)", false));
    bp_bnp4_observe_number(w->o, "Actual Tx (bytes)", bp_bnp4_byte_count_get(&w->sent));
    bp_bnp4_observe_number(w->o, "Actual Rx (bytes)", bp_bnp4_byte_count_get(&w->received));
    bp_bnp4_observe_number(w->o, "Pre-dedup Tx (bytes)", blob_length);
    ml_observe_detach(w->o, &w->sent);
    ml_observe_detach(w->o, &w->received);
    w->o = nullptr;
    return e;
}

}  // namespace

// One replication from an open source: observations around the steps, and
// a corrupt source found while the lookup was partial told as transient.
void bp_bnp4_source_send(bp::StoreSession *session, transact_t *t, uint32_t version, bp_replicate_request_t *r,
                         uint32_t menu_size, uint32_t pending, ml_log *log, const bp_bnp4_source_t *source,
                         ml_observe *observe) {
    bp_replicate_request_check(r);
    const uint64_t length = source->blob->length();
    Observing w;
    // Without an observer w.o stays null, which makes the observe_end call at the bottom a no-op.
    ml_error_stack *e = observe != nullptr ? observe_begin(&w, observe, t, r, length) : nullptr;
    if (e != nullptr) {
        bp_replicate_request_set_error(r, e);
        r->state = BP_REPLICATE_REQUEST_FAILED;
    } else {
        replicate_steps(session, t, version, r, menu_size, pending, log, source->blob.get());
    }
    // Runs before the observation's error is merged in, so only an error of the replication itself
    // can be recoded as transient.
    bp_replicate_request_transient(r, source->transient, log);
    // An error from ending the observation is kept only if the replication had none; it does not
    // change the state.
    keep_first(&r->error, observe_end(&w, length));
}

void bp_bnp4_replicate(bp::StoreSession *session, transact_t *t, uint32_t version,
                       bp_replicate_request_t *r, uint32_t menu_size, uint32_t pending, ml_log *log,
                       ml_observe *observe) {
    bp_replicate_request_check(r);
    bp_bnp4_source_t source;
    ml_error_stack *e = bp_bnp4_source_open(session, r, log, &source);
    if (e != nullptr) {
        bp_replicate_request_set_error(r, e);
        r->state = BP_REPLICATE_REQUEST_FAILED;
        // The open fills in the transient flag even on failure, so a corrupt result from a partial
        // lookup can be softened here as well.
        bp_replicate_request_transient(r, source.transient, log);
        return;
    }
    bp_bnp4_source_send(session, t, version, r, menu_size, pending, log, &source, observe);
}

// Takes ownership of e. The first error wins: a later one is released, so the request keeps
// reporting the original cause.
void bp_replicate_request_set_error(bp_replicate_request_t *r, ml_error_stack *e) {
    ml::ErrorStackPtr owned(e);
    if (r->error == nullptr) r->error = owned.release();
}
