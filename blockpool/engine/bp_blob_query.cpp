// BLOB attributes, the local and handle query iterators and the client
// half of "QueryAllBLOBs".
#include "blockpool/engine/bp_blob_query.h"

#include <string.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/containers/ml_queue.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

// Carries the summed attributes of a tag from the store or from a server's reply to a caller that
// asks for one record per call. A local session hands each step to the local query iterator; a
// remote one drains a queue of attribute objects and refills it through the client transaction
// when it runs empty. That transaction decodes a whole reply into objects first and queues them
// only if everything succeeded. Ownership moves with the pointer: from decoder to queue to the
// step that pops it and destroys it. The queue, last, returned and exhausted fields together hold
// the position in a remote listing.
ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    // The transport error is discarded in favour of the one the transaction itself reports, so e
    // must not be used after this call.
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

ml_error_stack *wrong_tag_length(uint64_t width) {
    return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                 "The specified tag was an incorrect length. Expected %lu characters.",
                                 static_cast<unsigned long>(width));
}

// Empties the queue but does not destroy it. The queue stores bare pointers, so each object has to
// be popped and destroyed here before the queue itself goes.
void free_queue(ml_queue *queue) {
    while (ml_queue_get_count(queue) != 0) {
        bp_blob_attr_t *a = nullptr;
        ml_queue_pop(queue, &a);
        bp_blob_attr_destroy(a);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// BLOB attributes

bp_blob_attr_t *bp_blob_attr_create(uint64_t tag_width) {
    // The parentheses value-initialise the struct, which is why the counts, flags and clusters
    // need no assignments below.
    auto *a = new bp_blob_attr_t();
    a->magic1 = BP_BLOB_ATTR_MAGIC1;
    bp_blob_tag_initialise(&a->tag, nullptr, tag_width);
    // Zero is not used to mean "no address", so the field needs this explicit marker; a record
    // decoded without an address column keeps it.
    a->disk_address = BP_BLOB_DISK_ADDRESS_NONE;
    a->magic2 = BP_BLOB_ATTR_MAGIC2;
    return a;
}

// The two words sit at the first and last field of the struct, so a wrong pointer or an overwrite
// at either end is likely to show. The accessors run this before they touch a field.
void bp_blob_attr_check(const bp_blob_attr_t *a) {
    if (a == nullptr) {
        ML_FAIL("Blob attributes object is NULL.");
        return;
    }
    ML_ASSERT(a->magic1 == BP_BLOB_ATTR_MAGIC1, "Magic1.");
    ML_ASSERT(a->magic2 == BP_BLOB_ATTR_MAGIC2, "Magic2.");
}

// The width given here replaces the one chosen at creation. A width above the tag maximum is
// refused by bp_blob_tag_set, which leaves the old tag in place.
void bp_blob_attr_set_tag(bp_blob_attr_t *a, const void *bytes, uint64_t width) {
    bp_blob_attr_check(a);
    bp_blob_tag_set(&a->tag, bytes, width);
}

void bp_blob_attr_set_length(bp_blob_attr_t *a, uint64_t length) {
    bp_blob_attr_check(a);
    a->length = length;
}

void bp_blob_attr_set_reference_count(bp_blob_attr_t *a, uint32_t count) {
    bp_blob_attr_check(a);
    a->reference_count = count;
}

void bp_blob_attr_set_flags(bp_blob_attr_t *a, uint32_t flags) {
    bp_blob_attr_check(a);
    a->flags = flags;
}

// The three cluster numbers are stored as one set, with no check that lowest is at or below
// highest.
void bp_blob_attr_set_clusters(bp_blob_attr_t *a, uint32_t unique, uint32_t lowest, uint32_t highest) {
    bp_blob_attr_check(a);
    a->unique_clusters = unique;
    a->lowest_cluster = lowest;
    a->highest_cluster = highest;
}

void bp_blob_attr_set_disk_address(bp_blob_attr_t *a, uint64_t address) {
    bp_blob_attr_check(a);
    a->disk_address = address;
}

// The pointer leads into the attribute object and is not a copy: it dies with the object, and a
// later bp_blob_attr_set_tag changes what it shows.
const bp_blob_tag_t *bp_blob_attr_get_tag(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return &a->tag;
}

uint64_t bp_blob_attr_get_length(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return a->length;
}

uint32_t bp_blob_attr_get_reference_count(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return a->reference_count;
}

uint32_t bp_blob_attr_get_flags(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return a->flags;
}

uint32_t bp_blob_attr_get_unique_clusters(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return a->unique_clusters;
}

uint32_t bp_blob_attr_get_lowest_cluster(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return a->lowest_cluster;
}

uint32_t bp_blob_attr_get_highest_cluster(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return a->highest_cluster;
}

uint64_t bp_blob_attr_get_disk_address(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    return a->disk_address;
}

// The copy owns its own tag bytes, so either object can be destroyed first. A field added to the
// struct has to be added here too, since the members are copied one by one.
bp_blob_attr_t *bp_blob_attr_copy(const bp_blob_attr_t *a) {
    bp_blob_attr_check(a);
    bp_blob_attr_t *c = bp_blob_attr_create(bp_blob_tag_get_width(&a->tag));
    bp_blob_tag_set(&c->tag, bp_blob_tag_get_bytes(&a->tag), bp_blob_tag_get_width(&a->tag));
    c->length = a->length;
    c->reference_count = a->reference_count;
    c->flags = a->flags;
    c->unique_clusters = a->unique_clusters;
    c->lowest_cluster = a->lowest_cluster;
    c->highest_cluster = a->highest_cluster;
    return c;
}

// Null is accepted. The tag is embedded in the object, so it is finalised and not freed on its
// own, and this must come before the delete.
void bp_blob_attr_destroy(bp_blob_attr_t *a) {
    if (a == nullptr) return;
    bp_blob_attr_check(a);
    bp_blob_tag_finalise(&a->tag);
    a->magic1 = BP_BLOB_ATTR_DEAD1;
    a->magic2 = BP_BLOB_ATTR_DEAD2;
    delete a;
}

// ---------------------------------------------------------------------------
// Handle query iterator

ml_error_stack *bp_handle_query_iterator_create(bp_session_handle_t *session, ml_log *log,
                                                bp_handle_query_iterator_t **out) {
    // The empty rope made here passes to the callee, which destroys it or keeps it, so there is
    // nothing to release on return.
    return bp_handle_query_iterator_create_from_tag(session, log, rope_create_cstr(""), out);
}

// Out is null on every error return, and the rope is consumed whether or not creation succeeds.
// The session is only borrowed by the iterator and has to outlive it.
ml_error_stack *bp_handle_query_iterator_create_from_tag(bp_session_handle_t *session, ml_log *log, rope *tag,
                                                         bp_handle_query_iterator_t **out) {
    *out = nullptr;
    const uint32_t type = bp_session_handle_get_type(session);
    if (type != BP_SESSION_HANDLE_TYPE_LOCAL && type != BP_SESSION_HANDLE_TYPE_REMOTE) {
        rope_destroy(tag);
        ML_FAIL("Invalid handle type.");
        return bp_handle_internal_error("Invalid handle type.");
    }
    bp_query_iterator_t *local = nullptr;
    if (type == BP_SESSION_HANDLE_TYPE_LOCAL) {
        bp_transaction_t *t = bp_session_handle_get_transaction(session);
        ml_error_stack *e = rope_length(tag) == 0 ? bp_query_iterator_create(t, log, &local)
                                                  : bp_query_iterator_create_from_tag(t, log, tag, &local);
        // The rope is released before the error test so that both outcomes free it. Clearing the
        // variable afterwards keeps the dead pointer out of the last field, which stays null for
        // local iterators.
        rope_destroy(tag);
        if (e != nullptr) return e;
        tag = nullptr;
    } else {
        const uint64_t width = bp_session_handle_get_tag_length(session);
        // A wrong width is caught here without a round trip to the server. An empty rope passes
        // and means a listing from the first tag.
        if (rope_length(tag) != 0 && rope_length(tag) != width) {
            rope_destroy(tag);
            return wrong_tag_length(width);
        }
    }
    auto *it = new bp_handle_query_iterator_t();
    it->magic1 = BP_HANDLE_QUERY_ITERATOR_MAGIC1;
    it->session = session;
    it->local = local;
    // Exactly one of local and queue is set, and that choice is what later tells a local iterator
    // from a remote one.
    it->queue = local == nullptr ? ml_queue_create(sizeof(bp_blob_attr_t *)) : nullptr;
    // For a remote iterator the caller's rope becomes the running position: it goes out as the
    // start tag of the first request and is then overwritten with each tag returned.
    it->last = tag;
    it->magic2 = BP_HANDLE_QUERY_ITERATOR_MAGIC2;
    *out = it;
    return nullptr;
}

// Beyond the magic words this asserts that the iterator is either local or remote, not neither and
// not both, because the step and destroy functions branch on those pointers alone.
void bp_handle_query_iterator_check(const bp_handle_query_iterator_t *it) {
    if (it == nullptr) {
        ML_FAIL("Handle query iterator is NULL.");
        return;
    }
    ML_ASSERT(it->magic1 == BP_HANDLE_QUERY_ITERATOR_MAGIC1, "Handle query iterator Mag1.");
    ML_ASSERT(it->magic2 == BP_HANDLE_QUERY_ITERATOR_MAGIC2, "Handle query iterator Mag2.");
    ML_ASSERT(it->local != nullptr || it->queue != nullptr, "bp_handle_query_iterator_check: Null iterator.");
    ML_ASSERT(it->local == nullptr || it->queue == nullptr, "bp_handle_query_iterator_check: Query iterator is mixed.");
}

// The end of a remote listing is not an error: the call returns null and leaves the record in its
// cleared state, so the caller has to look at the record to notice it.
ml_error_stack *bp_handle_query_iterator_next(bp_handle_query_iterator_t *it, ml_log *log,
                                              bp_blob_query_record_t *out) {
    bp_handle_query_iterator_check(it);
    if (it->local != nullptr) return bp_query_iterator_next(it->local, log, out);
    bp_blob_query_record_clear(out);
    for (;;) {
        // A request is sent only once the queue is drained. With 2500 tags and batches of 1024,
        // the replies hold 1024, 1024 and 454 records; the second and third each begin with a
        // repeated tag, so 1024 + 1023 + 453 = 2500 are returned.
        if (ml_queue_get_count(it->queue) == 0 && it->exhausted == 0) {
            transact_t *t = bp_client_get_transaction(bp_session_handle_get_client(it->session));
            ml_error_stack *e = bp_trans_query_all_blobs_client(t, bp_session_handle_get_tag_length(it->session),
                                                                it->last, BP_QUERY_ALL_BLOBS_BATCH, it->queue);
            // A failed request leaves the queue empty and last and exhausted unchanged, so the
            // position in the listing is not lost.
            if (e != nullptr) return e;
            // A short batch proves that the listing is over. A full one proves nothing: with
            // exactly 1024 tags a second request follows and brings back only the repeated tag.
            if (ml_queue_get_count(it->queue) != BP_QUERY_ALL_BLOBS_BATCH) it->exhausted = 1;
        }
        if (ml_queue_get_count(it->queue) == 0) return nullptr;  // the end
        bp_blob_attr_t *a = nullptr;
        ml_queue_pop(it->queue, &a);
        const uint8_t *bytes = bp_blob_tag_get_bytes(&a->tag);
        const uint64_t width = bp_blob_tag_get_width(&a->tag);
        // A batch starts at the tag returned last: skip it the second time.
        if (it->returned != 0 && rope_equal_bytes(it->last, bytes, width)) {
            bp_blob_attr_destroy(a);
            // Looping, not returning, matters when the repeated tag was the only record: the next
            // pass finds the queue empty and ends the listing.
            continue;
        }
        // The caller may leave the record's tag null when it wants only the numbers.
        if (out->tag != nullptr) rope_set_bytes(out->tag, bytes, width);
        out->reference_count = a->reference_count;
        out->length = a->length;
        out->flags = a->flags;
        out->unique_clusters = a->unique_clusters;
        out->lowest_cluster = a->lowest_cluster;
        out->highest_cluster = a->highest_cluster;
        out->disk_address = a->disk_address;
        // The bytes still belong to the popped object, so the position has to be saved before that
        // object is destroyed.
        rope_set_bytes(it->last, bytes, width);
        it->returned = 1;
        bp_blob_attr_destroy(a);
        return nullptr;
    }
}

// Null is accepted. Records fetched but not yet returned are destroyed with the queue, and the
// session is left alone.
void bp_handle_query_iterator_destroy(bp_handle_query_iterator_t *it) {
    if (it == nullptr) return;
    bp_handle_query_iterator_check(it);
    bp_query_iterator_destroy(it->local);
    if (it->queue != nullptr) {
        free_queue(it->queue);
        ml_queue_destroy(it->queue);
    }
    if (it->last != nullptr) rope_destroy(it->last);
    it->magic1 = BP_HANDLE_QUERY_ITERATOR_DEAD1;
    it->magic2 = BP_HANDLE_QUERY_ITERATOR_DEAD2;
    delete it;
}

// ---------------------------------------------------------------------------
// QueryAllBLOBs

namespace {

// Reads n bytes of a channel that holds at least that many.
std::vector<uint8_t> take(transact_t *t, uint16_t channel, uint64_t n) {
    std::vector<uint8_t> v(n);
    // A short read gives an empty vector, not a partly filled one, so callers detect failure by
    // comparing sizes.
    if (n != 0 && tr_read(t, channel, v.data(), n) != n) v.clear();
    return v;
}

// An optional column: its bytes when the channel holds n of them, else empty.
std::vector<uint8_t> optional(transact_t *t, uint16_t channel, uint64_t n) {
    return n != 0 && tr_available(t, channel) >= n ? take(t, channel, n) : std::vector<uint8_t>();
}

// Checks and decodes a reply whose reply error was none: the records, or
// the error that drops it.
ml_error_stack *decode_reply(transact_t *t, uint64_t tag_width, uint32_t maximum,
                             std::vector<bp_blob_attr_t *> *records) {
    uint8_t b[4];
    if (tr_available(t, 2) != 4 || tr_read(t, 2, b, 4) != 4)
        return bp_trans_malformed_reply("Error querying BLOB tag width.");
    // Width and count are read first because the sizes demanded of all later channels derive from
    // them.
    const uint64_t w = ml_load_be_n(b, 4);
    if (tr_available(t, 3) != 4 || tr_read(t, 3, b, 4) != 4)
        return bp_trans_malformed_reply("Error querying BLOB counts.");
    const uint64_t n = ml_load_be_n(b, 4);
    // These limits come before any allocation sized by the reply. The count is a 32-bit number and
    // the width is capped, so the products fit in 64 bits. The channel tests use "less than"
    // because the numeric channels may carry one extra record that is not counted.
    if (w != tag_width || w == 0 || w > BP_BLOB_TAG_MAX_WIDTH || n > maximum || tr_available(t, 4) < n * w ||
        tr_available(t, 5) < 4 * n || tr_available(t, 6) < 8 * n)
        return bp_trans_malformed_reply("Malformed BLOB list returned by server.");
    const std::vector<uint8_t> tags = take(t, 4, n * w), references = take(t, 5, 4 * n), lengths = take(t, 6, 8 * n);
    if (tags.size() != n * w || references.size() != 4 * n || lengths.size() != 8 * n)
        return bp_trans_malformed_reply("Malformed BLOB list returned by server.");
    std::vector<uint8_t> columns[4];
    // Index c stands for channel 7 + c, in the order flags, unique, lowest and highest cluster. A
    // column that is too short is dropped as a whole, and its values become 0 for all records.
    for (int c = 0; c < 4; ++c) columns[c] = optional(t, uint16_t(7 + c), 4 * n);
    const std::vector<uint8_t> addresses = optional(t, 11, 8 * n);
    records->reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        bp_blob_attr_t *a = bp_blob_attr_create(w);
        // Each column is indexed by record number times its element size: with a width of 24,
        // record 2 has its tag at byte 48, its reference count at 8 and its length at 16.
        bp_blob_tag_set(&a->tag, tags.data() + i * w, w);
        a->reference_count = uint32_t(ml_load_be_n(references.data() + 4 * i, 4));
        a->length = ml_load_be_n(lengths.data() + 8 * i, 8);
        uint32_t v[4] = {0, 0, 0, 0};
        for (int c = 0; c < 4; ++c)
            if (!columns[c].empty()) v[c] = uint32_t(ml_load_be_n(columns[c].data() + 4 * i, 4));
        a->flags = v[0];
        a->unique_clusters = v[1];
        a->lowest_cluster = v[2];
        a->highest_cluster = v[3];
        if (!addresses.empty()) a->disk_address = ml_load_be_n(addresses.data() + 8 * i, 8);
        records->push_back(a);
    }
    return nullptr;
}

}  // namespace

ml_error_stack *bp_trans_query_all_blobs_client(transact_t *t, uint64_t tag_width, const rope *start,
                                                uint32_t maximum, ml_queue *queue) {
    ml_error_stack_drop(tr_write_string(t, 0, "QueryAllBLOBs"));
    // An empty start tag is sent by leaving channel 1 unwritten.
    if (start != nullptr && rope_length(start) != 0) ml_error_stack_drop(tr_write(t, 1, rope_data(start), rope_length(start)));
    ml_error_stack_drop(tr_write_u32(t, 2, maximum));
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    std::vector<bp_blob_attr_t *> records;
    // The server's own error is looked at first; the record channels are decoded only when it
    // reported none.
    ml_error_stack *result = bp_trans_receive_error(t, 0, 1);
    if (result == nullptr) result = decode_reply(t, tag_width, maximum, &records);
    // This runs after a failed decode as well, and a transport failure here replaces whatever
    // result was held, even a good one.
    e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(result);
        result = lost(t, e);
    }
    if (result != nullptr) {
        // Nothing has reached the queue yet, so the decoded objects still belong to this function
        // and are destroyed here.
        for (bp_blob_attr_t *a : records) bp_blob_attr_destroy(a);
        return result;
    }
    // Ownership passes to the queue. Pushing last, after every check, is what keeps a failed batch
    // from leaving records behind.
    for (bp_blob_attr_t *a : records) ml_queue_push(queue, &a);
    return nullptr;
}
