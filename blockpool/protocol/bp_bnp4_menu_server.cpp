// BNP4 menu server; see the header.
#include "blockpool/protocol/bp_bnp4_menu_server.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <utility>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"
#include "blockpool/protocol/bp_bnp4_blocklet_request.h"
#include "blockpool/protocol/bp_bnp4_menu_reply.h"
#include "blockpool/protocol/bp_bnp4_menu_request.h"
#include "blockpool/protocol/bp_bnp4_stitch.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

// Passed to the view's match call in match_menu. The last-cluster option goes with the cluster
// number that match_menu carries from one entry to the next, and the budget option with the budget
// object given in the same call, which is null when the settings ask for none.
constexpr uint32_t kMatchOptions = BP_MATCH_TRY_LAST_CLUSTER | BP_MATCH_INDEX_CYCLE |
                                   BP_MATCH_CLUSTER_CACHE | BP_MATCH_BUDGET_CHECKED;

ml_error_stack *keep_first(ml_error_stack *first, ml_error_stack *second) {
    return ml_error_stack_keep_first(first, second);
}

ml_error_stack *sequence_error(const char *what) {
    return ml_error_stack_create(BP_ERROR_GENERIC, "Invalid BNP4 server command sequence. %s", what);
}

// Polled between menus, after a stored entry and during a resend, so that a long BLOB does not
// hold up shutdown. Null means go on; the error travels the same path as a failure and ends the
// run.
ml_error_stack *termination_check() {
    if (ms_termination_requested())
        return ml_error_stack_create(BP_ERROR_CANCELLED, "The server is terminating.");
    return nullptr;
}

// Builds the key for the pending-hash table from the raw hash bytes followed by the length, so two
// blocklets with equal hashes but different lengths get different keys. Insertion in intake and
// removal in forget_hashes both use it and must go on agreeing.
std::string key_of(const bp_parsed_blocklet *b) {
    std::string k(reinterpret_cast<const char *>(bp_blocklet_hash_data(&b->hash)),
                  bp_blocklet_hash_width(&b->hash));
    bp_bnp4_put_u32(&k, uint32_t(b->length));
    return k;
}

void add_statistic(bp_bnp4_menu_server_t *s, ml_log *log, uint32_t counter, int64_t amount) {
    // Zero amounts are not passed on, so callers can hand over a count without testing it first.
    if (amount != 0)
        s->session->add_statistics(log, counter, amount);
}

// Turns a read menu request into a queue entry. The entries and results are swapped out, not
// copied: afterwards r and the caller's results are empty, so later code must use m->entries and
// m->results, and r can be destroyed at once.
bp_bnp4_pending_menu_t *pending_create(bp_bnp4_menu_request_t *r,
                                       std::vector<bp_bnp4_result_t> *results) {
    auto *m = new bp_bnp4_pending_menu_t();
    m->magic1 = BP_BNP4_PENDING_MENU_MAGIC1;
    m->magic2 = BP_BNP4_PENDING_MENU_MAGIC2;
    m->skipped_filter = (r->flags & BP_BNP4_MENU_SKIPPED_FILTER) != 0;
    m->tag = r->tag;
    m->blob_length = r->blob_length;
    m->entries.swap(r->entries);
    m->first_index = r->first_index;
    m->finish = (r->flags & BP_BNP4_MENU_FINISH) != 0;
    m->tag_flag = (r->flags & BP_BNP4_MENU_TAG) != 0;
    m->compressed = (r->flags & BP_BNP4_MENU_COMPRESSED) != 0;
    m->skip_compression = (r->flags & BP_BNP4_MENU_SKIP_COMPRESSION) != 0;
    m->results.swap(*results);
    m->next_entry = 0;
    m->requested = 0;
    // Counts the entries whose data the client must send. A corrupt or budget-limited match counts
    // too, since just BY_HASH spares the data. With results SEND_DATA, BY_HASH, CORRUPT_MATCH the
    // count is 2.
    for (const auto &x : m->results)
        if (x.code != BP_BNP4_RESULT_BY_HASH) m->requested++;
    m->menu_result = BP_BNP4_MENU_RESULT_SUCCESS;
    return m;
}

// Reduces the result codes to the two marks of a menu reply: BY_HASH becomes present and the other
// codes absent. The cluster number is kept in both cases, so a corrupt match goes out as absent
// with the number of its cluster.
std::vector<bp_bnp4_mark_t> marks_of(const std::vector<bp_bnp4_result_t> &results) {
    std::vector<bp_bnp4_mark_t> marks(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        bool present = results[i].code == BP_BNP4_RESULT_BY_HASH;
        marks[i] = {present ? BP_BNP4_MARK_PRESENT : BP_BNP4_MARK_ABSENT, results[i].cluster};
    }
    return marks;
}

// Keys of the entries a menu put into the pending-hash table.
void forget_hashes(bp_bnp4_menu_server_t *s, const std::vector<bp_parsed_blocklet> &entries,
                   const std::vector<uint8_t> &inserted) {
    // Erases just the keys this menu itself inserted. If entries 0 and 3 of a menu are the same
    // blocklet, inserted is 1 for 0 and 0 for 3, and a key owned by an earlier queued menu is
    // likewise left for that menu to remove.
    for (size_t i = 0; i < entries.size() && i < inserted.size(); ++i)
        if (inserted[i]) s->pending_hashes.erase(key_of(&entries[i]));
}

// ---------------------------------------------------------------------------
// Match

void match_release(bp_bnp4_menu_server_t *s, ml_error_stack **e) {
    bp_bnp4_match_t *m = &s->match;
    if (m->last == nullptr) return;
    ml_error_stack *put = m->view->put_back(m->last, 0).release();
    m->last = nullptr;
    if (put != nullptr) *e = keep_first(*e, put);
}

// Decides for the entries not yet settled whether the pool already holds them. Results set to
// BY_HASH beforehand, the duplicates intake found, are left as they are. It stops at the first
// error; entries after that keep the result they came in with, which intake sets to SEND_DATA.
ml_error_stack *match_menu(bp_bnp4_menu_server_t *s, ml_log *log, std::vector<bp_parsed_blocklet> &entries,
                           size_t from, std::vector<bp_bnp4_result_t> &results) {
    bp_bnp4_match_t *m = &s->match;
    ml_error_stack *e = nullptr;
    for (size_t i = from; i < entries.size() && e == nullptr; ++i) {
        if (results[i].code == BP_BNP4_RESULT_BY_HASH) continue;
        const bp_parsed_blocklet &b = entries[i];
        // A pattern entry needs no lookup and no data from the client, as its value is in the
        // menu. Cluster 0 makes store_by_hash take its branch for an unknown cluster, after
        // check_pattern has verified the claimed hash.
        if (b.flags & BP_PARSED_BLOCKLET_PATTERN) {
            results[i] = {BP_BNP4_RESULT_BY_HASH, 0};
            continue;
        }
        // Works on a copy, so that a failed match leaves the remembered cluster number as it was.
        // On success the number is written back, and replaced by the number of the cluster found
        // when there is one.
        uint32_t last_number = m->last_number;
        bp::Cluster *cluster = nullptr;
        uint32_t slot = 0;
        bool found = false, unusable = false, limited = false;
        e = m->view
                ->match(log, m->budget.get(), bp_blocklet_hash_data(&b.hash), bp_blocklet_hash_width(&b.hash), b.length,
                        kMatchOptions, BP_MATCH_COPY_ANY, &last_number, &cluster, &slot, &found, &unusable, &limited)
                .release();
        if (e != nullptr) {
            results[i] = {limited ? BP_BNP4_RESULT_BUDGET_LIMITED : BP_BNP4_RESULT_SEND_DATA, 0};
            ml_error_stack_push(e, "Error storing BLOB.");
            break;
        }
        uint32_t number = 0;
        m->last_number = last_number;
        if (found && cluster != nullptr) {
            // The copy's cluster is held only while its slot is looked at.
            number = cluster->number();
            m->last_number = number;
            // The slot flags are read before the cluster is put back, as the pointer must not be
            // used after that.
            uint32_t flags = cluster->slot_flags(slot);
            e = m->view->put_back(cluster, 0).release();
            if (unusable) {
                results[i] = {limited ? BP_BNP4_RESULT_BUDGET_LIMITED : BP_BNP4_RESULT_SEND_DATA, 0};
            } else if (limited) {
                results[i] = {BP_BNP4_RESULT_BUDGET_LIMITED, 0};
            } else {
                // A copy flagged corrupt is not used as a reference: the data is requested, while
                // the cluster number is kept in the result. The code also makes store_batch choose
                // store_blocklet over store_new_blocklet.
                results[i] = {(flags & BP_CLUSTER_BLOCKLET_CORRUPT) ? BP_BNP4_RESULT_CORRUPT_MATCH
                                                                    : BP_BNP4_RESULT_BY_HASH,
                              number};
            }
        } else {
            results[i] = {limited ? BP_BNP4_RESULT_BUDGET_LIMITED : BP_BNP4_RESULT_SEND_DATA, 0};
        }
        // The budget is told of each entry looked up without an error, whether found or not.
        // Number stays 0 when nothing matched, and the credit is the unfiltered length, not the
        // stored one.
        if (m->budget != nullptr) {
            m->budget->count_header_write(number);
            m->budget->credit(b.unfiltered_length);
        }
    }
    match_release(s, &e);
    return e;
}

// ---------------------------------------------------------------------------
// Replies

ml_error_stack *write_reply(bp_bnp4_menu_server_t *s, transact_t *t, uint16_t flags,
                            const ml_error_stack *error, uint32_t first,
                            const std::vector<bp_bnp4_result_t> &results, const bp_bnp4_tag_t *tag,
                            bool with_statistics) {
    // On a connection that has already failed there is nobody to answer, so this counts as success
    // and leaves the caller's own error as the one to report.
    if (tr_has_error(t)) return nullptr;
    std::vector<bp_bnp4_mark_t> marks = marks_of(results);
    bp_statistics_operation_t st;
    bp_statistics_operation_init(&st);
    // The figures come from the store, so a reply sent before a store exists, for example when
    // create_store failed, has none to fetch. The same figures go to the observe object when there
    // is one.
    if (with_statistics && s->store != nullptr)
        s->store->statistics(&st);
    if (with_statistics && s->store != nullptr && s->observe != nullptr)
        bp_bnp4_add_operation_statistics(s->observe, &st);
    ml_error_stack *e = bp_bnp4_menu_reply_write(t, flags, error, first, marks.data(), marks.size(), tag,
                                                 st.valid ? &st : nullptr);
    if (e == nullptr)
        ML_LOG(s->log, ml_log_level::Debug_1, "Menu reply write [%lu at %lu]",
               static_cast<unsigned long>(marks.size()), static_cast<unsigned long>(first));
    return e;
}

// Called once for a menu, after its reply and before free_head releases its entries. It reads the
// final results: an entry first matched by hash but later requested as data no longer counts as by
// hash.
void finish_statistics(bp_bnp4_menu_server_t *s, ml_log *log, const bp_bnp4_pending_menu_t *m) {
    int64_t size = 0, by_hash = 0;
    for (size_t i = 0; i < m->entries.size(); ++i) {
        const bp_parsed_blocklet &b = m->entries[i];
        // Compressed entries count with their compressed length. One of length 4096 with a
        // compressed length of 1000 adds 1000.
        size += int64_t((b.flags & BP_PARSED_BLOCKLET_COMPRESSED) ? b.compressed_length : b.length);
        if (m->results[i].code == BP_BNP4_RESULT_BY_HASH) by_hash++;
    }
    add_statistic(s, log, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, size);
    add_statistic(s, log, BP_STAT_REPLICATE_BLOCKLETS_RECEIVED, int64_t(m->entries.size()));
    add_statistic(s, log, BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, by_hash);
}

// ---------------------------------------------------------------------------
// Intake

ml_error_stack *intake(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, const bp_bnp4_header_t *h) {
    bp_bnp4_limits_t limits = {s->hash_width, s->menu_size, s->buffer.size()};
    bp_bnp4_menu_request_t *r = nullptr;
    if (ml_error_stack *e = bp_bnp4_menu_request_read(t, h, &limits, &r)) {
        // A malformed request is answered with an empty reply that carries the error. Other
        // failures, such as a broken connection, are just returned. The writer takes the error as
        // const, so it still belongs to this function and can be returned.
        if (ml_error_stack_code(e) == BP_ERROR_BNP_PROTOCOL || ml_error_stack_code(e) == BP_ERROR_PROTOCOL) {
            std::vector<bp_bnp4_result_t> none;
            ml_error_stack_drop(write_reply(s, t, 0, e, 0, none, nullptr, false));
        }
        return e;
    }
    s->menus_received++;
    ML_LOG(log, ml_log_level::Debug_1, "Menu request read [%lu at %u]",
           static_cast<unsigned long>(r->entries.size()), r->first_index);
    // SEND_DATA is the starting value, so an entry that no later step settles has its data
    // requested.
    std::vector<bp_bnp4_result_t> results(r->entries.size(), {BP_BNP4_RESULT_SEND_DATA, 0});
    std::vector<uint8_t> inserted(r->entries.size(), 0);
    for (size_t i = 0; i < r->entries.size(); ++i) {
        // A key already in the table means that an earlier entry, of this menu or of one still
        // queued, brings the same blocklet. It is marked BY_HASH with cluster 0 and stored by its
        // hash when its turn comes. This relies on menus and entries being stored strictly in
        // order.
        if (s->pending_hashes.insert(key_of(&r->entries[i])).second)
            inserted[i] = 1;
        else
            results[i] = {BP_BNP4_RESULT_BY_HASH, 0};
    }
    ml_error_stack *e = match_menu(s, log, r->entries, 0, results);
    bool store = (r->flags & BP_BNP4_MENU_STORE) != 0;
    if (e == nullptr && store) {
        bool open = r->flags & BP_BNP4_MENU_OPEN, finish = r->flags & BP_BNP4_MENU_FINISH,
             tag = r->flags & BP_BNP4_MENU_TAG;
        // The order a stream must keep: open from idle or finished, then further menus without the
        // open flag. Once tagged, the one thing accepted is an empty finishing menu with neither
        // the open nor the tag flag, since more entries would change the BLOB the tag was made
        // for.
        switch (s->stream_state) {
        case BP_BNP4_STREAM_IDLE:
        case BP_BNP4_STREAM_FINISHED:
            if (!open) e = sequence_error("Only idle server streams may be opened.");
            break;
        case BP_BNP4_STREAM_OPEN:
            if (open) e = sequence_error("Server stream is already open.");
            break;
        default:
            if (!finish || open || tag || !r->entries.empty()) e = sequence_error("Server stream is tagged.");
            break;
        }
        if (e == nullptr) {
            // From here on m owns the entries and results, so the failure path below forgets the
            // keys through m->entries and not through the request.
            bp_bnp4_pending_menu_t *m = pending_create(r, &results);
            if (s->observe != nullptr) {
                ml_observe_set(s->observe, "Skip Compression", m->skip_compression ? "Yes" : "No");
                ml_observe_set(s->observe, "Compressed Blocklets Enabled", m->compressed ? "Yes" : "No");
            }
            uint64_t requested = 0;
            // Asked for at intake and not at the menu's turn, so the client can send data for
            // queued menus while the head is being stored.
            e = bp_bnp4_pending_menu_request_blocklets(m, s->version, t, log, &requested);
            s->blocklets_requested += requested;
            if (e != nullptr) {
                forget_hashes(s, m->entries, inserted);
                bp_bnp4_pending_menu_destroy(m);
                bp_bnp4_menu_request_destroy(r);
                return e;
            }
            // The three steps apply in this order, so the strongest flag wins. An opening menu
            // with both tag and finish set passes through OPEN and TAGGED and ends as FINISHED; a
            // finishing menu on a tagged stream goes straight from TAGGED to FINISHED.
            if (s->stream_state != BP_BNP4_STREAM_TAGGED) s->stream_state = BP_BNP4_STREAM_OPEN;
            if (tag) s->stream_state = BP_BNP4_STREAM_TAGGED;
            if (finish) s->stream_state = BP_BNP4_STREAM_FINISHED;
            // The pending menu and the keys it put into the table.
            s->queue.push_back(m);
            s->inserted.push_back(std::move(inserted));
            bp_bnp4_menu_request_destroy(r);
            return nullptr;
        }
    }
    // A query, or a refused menu: answered at once.
    ml_error_stack *w = write_reply(s, t, (r->flags & BP_BNP4_MENU_FINISH) ? 1 : 0, e, r->first_index,
                                    results, &r->tag, false);
    forget_hashes(s, r->entries, inserted);
    bp_bnp4_menu_request_destroy(r);
    return keep_first(e, w);
}

// ---------------------------------------------------------------------------
// Processing

ml_error_stack *tag_menu(bp_bnp4_menu_server_t *s, bp_bnp4_pending_menu_t *m, ml_log *log) {
    ML_ASSERT(s->store_state == BP_BNP4_STORE_NONE || s->store_state == BP_BNP4_STORE_STORING,
              "Invalid store BNP state.");
    uint64_t length = s->store->length();
    // The length stated in the menu must equal what was stored so far. The menu_result set here is
    // later attached to the error that goes back to the client.
    if (m->blob_length != length) {
        m->menu_result = BP_BNP4_MENU_RESULT_LENGTH;
        return bp_bnp4_malformed("Unexpected BLOB length.");
    }
    if (s->tag_algorithm == BP_BLOB_TAG_HASH) {
        // The tag names the bytes: the client's digest is taken only when
        // the bytes stored read back to it.
        uint8_t digest[32] = {};
        ml_error_stack *e = nullptr;
        // The width is compared before the digest is computed, so that the memcmp below compares
        // two values of the same width.
        if (m->tag.width != s->tag_width)
            e = bp_bnp4_malformed("Unexpected BLOB tag.");
        else
            e = s->store->digest(log, digest, s->tag_width).release();
        if (e == nullptr && memcmp(digest, m->tag.bytes, s->tag_width) != 0)
            e = bp_bnp4_malformed("The BLOB tag is not the digest of the data stored.");
        if (e != nullptr) {
            m->menu_result = BP_BNP4_MENU_RESULT_TAG;
            return e;
        }
        s->blob_tag = m->tag;
    } else {
        // Tags that are not data hashes are computed here from the hashes, lengths and offsets
        // that store_batch and store_by_hash fed to the calculator. The client's tag is not used;
        // the computed one goes back to it in the reply.
        uint8_t tag[32] = {};
        if (ml_error_stack *e = s->tag_calculator->tag(tag, s->tag_width).release()) {
            m->menu_result = BP_BNP4_MENU_RESULT_TAG;
            return e;
        }
        bp_bnp4_tag_set(&s->blob_tag, tag, s->tag_width);
    }
    s->store_state = BP_BNP4_STORE_TAGGED;
    return nullptr;
}

ml_error_stack *create_store(bp_bnp4_menu_server_t *s, ml_log *log) {
    ML_ASSERT(s->store_state == BP_BNP4_STORE_NONE || s->store_state == BP_BNP4_STORE_FINISHED,
              "Invalid BNP4 store state.");
    if (ml_error_stack *e = s->session->create_parsed_store(log, &s->options, &s->store).release()) {
        // A null store is the sign elsewhere that none exists, so a failed creation must leave the
        // pointer null. The state moves to STORING on success alone.
        s->store = nullptr;
        return e;
    }
    s->store_state = BP_BNP4_STORE_STORING;
    return nullptr;
}

// Reads and drops the blocklet replies owed for the menu's entries from
// index from on that are not stored by reference.
ml_error_stack *discard_owed(bp_bnp4_menu_server_t *s, transact_t *t, bp_bnp4_pending_menu_t *m, size_t from) {
    bp_bnp4_limits_t limits = {s->hash_width, s->menu_size, s->buffer.size()};
    for (size_t i = from; i < m->entries.size(); ++i) {
        // Entries by hash have no reply on the channel. Skipping them keeps the count of replies
        // read equal to the count the client sends.
        if (m->results[i].code == BP_BNP4_RESULT_BY_HASH) continue;
        bp_bnp4_header_t h;
        if (ml_error_stack *e = bp_bnp4_blocklet_reply_read_header(t, s->version, &h)) return e;
        bp_bnp4_blocklet_reply_t r;
        bp_bnp4_blocklet_reply_initialise(&r);
        // Each reply is read into the server's shared buffer and overwritten by the next one, as
        // its contents are not wanted.
        ml_error_stack *e = bp_bnp4_blocklet_reply_read(t, &h, &limits, s->buffer.data(), s->buffer.size(), &r,
                                                        nullptr);
        bp_bnp4_blocklet_reply_finalise(&r);
        if (e != nullptr) return e;
        s->blocklet_replies++;
    }
    return nullptr;
}

// Asks again for data after a reference could not be stored. Replies already on their way belong
// to the old requests and would arrive ahead of the missing blocklet, so they are read and dropped
// first. If entry 2 of 6 failed and 4 was owed, the reply for 4 is discarded and then 2 and 4 are
// requested together.
ml_error_stack *resend(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, size_t failed) {
    // The replies dropped here are the client's to send: the store's
    // cluster goes back before they are awaited.
    if (s->store != nullptr && !s->store->done())
        if (ml_error_stack *e = s->store->flush_clusters(log).release()) return e;
    for (size_t q = 0; q < s->queue.size(); ++q) {
        bp_bnp4_pending_menu_t *m = s->queue[q];
        // In the head menu the failed entry itself is already marked SEND_DATA but no reply for it
        // was requested, so reading starts one past it. Starting at the failed entry would wait
        // for a reply that does not come. The menus behind it start at their own next entry.
        if (ml_error_stack *e = discard_owed(s, t, m, q == 0 ? failed + 1 : m->next_entry)) return e;
    }
    // The new requests go out in queue order, the order in which the replies are later read and
    // stored.
    for (bp_bnp4_pending_menu_t *m : s->queue) {
        uint64_t n = 0;
        if (ml_error_stack *e = bp_bnp4_pending_menu_request_blocklets(m, s->version, t, log, &n)) return e;
        s->blocklets_requested += n;
        add_statistic(s, log, BP_STAT_REPLICATION_RESENDS, int64_t(n));
        if (ml_error_stack *e = termination_check()) return e;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Checks of what a peer claims

ml_error_stack *mismatch() {
    return ml_error_stack_create(BP_ERROR_NETWORK, "Blocklet hash or CRC does not match contents.");
}

// The digest of the bytes a pattern entry reads back as: length copies of
// its byte. Its four pattern bytes must be that one byte. Digests of recent
// (pattern, length) pairs are kept; an entry longer than the blocklet
// buffer is refused before any byte is hashed.
ml_error_stack *check_pattern(bp_bnp4_menu_server_t *s, const bp_parsed_blocklet *b) {
    const uint8_t value = uint8_t(b->pattern);
    // The multiplication repeats the low byte four times: a value of 0xAB gives 0xABABABAB. A
    // pattern of 0xABABABAC has the value 0xAC, which gives 0xACACACAC, and is refused.
    if (b->pattern != value * 0x01010101u || b->length > s->buffer.size()) return mismatch();
    const uint64_t width = bp_blocklet_hash_width(&b->hash);
    const uint8_t *claimed = bp_blocklet_hash_data(&b->hash);
    // The kept digest is the one computed here, not the one the peer claimed, so a hit can refuse
    // a wrong claim as well as accept a right one.
    for (const auto &known : s->pattern_digests)
        if (known.pattern == b->pattern && known.length == b->length)
            return memcmp(known.digest, claimed, width) == 0 ? nullptr : mismatch();
    uint8_t piece[4096];
    memset(piece, value, sizeof piece);
    bp_bnp4_pattern_digest_t known = {b->pattern, b->length, {}};
    sg_initialise(s->signature);
    // Feeds the signature in pieces of up to 4096 bytes. A length of 10000 takes pieces of 4096,
    // 4096 and 1808; a length of 0 takes none and gives the digest of no data.
    for (uint64_t left = b->length; left != 0;) {
        uint64_t n = left < sizeof piece ? left : sizeof piece;
        sg_block(s->signature, piece, n);
        left -= n;
    }
    sg_retrieve(s->signature, known.digest);
    if (s->pattern_digests.size() < BP_BNP4_PATTERN_DIGESTS)
        s->pattern_digests.push_back(known);
    else
        s->pattern_digests[s->pattern_digest_next++ % BP_BNP4_PATTERN_DIGESTS] = known;
    return memcmp(known.digest, claimed, width) == 0 ? nullptr : mismatch();
}

// ---------------------------------------------------------------------------
// Storing

// Reads the blocklet reply of entry i into slot; on error *result is the
// menu result of a stop at that entry (0: it leaves the menu result as it is).
ml_error_stack *receive_reply(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, bp_bnp4_pending_menu_t *m,
                              uint32_t i, uint8_t *slot, uint32_t *result) {
    *result = 0;
    bp_bnp4_limits_t limits = {s->hash_width, s->menu_size, s->buffer.size()};
    // With fewer than 8 bytes waiting the read below may block on the client, so the store's
    // clusters are given back first. The same is done before the body when less than h.size has
    // arrived.
    if (tr_available(t, BP_BNP4_CHANNEL_BLOCKLET) < 8)
        if (ml_error_stack *e = s->store->flush_clusters(log).release()) return e;
    bp_bnp4_header_t h;
    if (ml_error_stack *e = bp_bnp4_blocklet_reply_read_header(t, s->version, &h)) return e;
    if (tr_available(t, BP_BNP4_CHANNEL_BLOCKLET) < h.size)
        if (ml_error_stack *e = s->store->flush_clusters(log).release()) return e;
    bp_bnp4_blocklet_reply_t r;
    bp_bnp4_blocklet_reply_initialise(&r);
    ml_error_stack *e = bp_bnp4_blocklet_reply_read(t, &h, &limits, slot, s->buffer.size(), &r, nullptr);
    if (e == nullptr) {
        s->blocklet_replies++;
        ML_LOG(s->log, ml_log_level::Debug_2, "Blocklet reply read");
        if (r.error != nullptr) {
            *result = BP_BNP4_MENU_RESULT_RETRIEVE;
            // The client reported that it could not supply the blocklet. Its error is moved out of
            // the reply and the field cleared, so that finalising the reply does not touch an
            // error the caller now holds.
            e = r.error;
            r.error = nullptr;
        } else {
            // The blocklet sent must agree with the entry announced in the menu. Whether its bytes
            // match the hash is settled later, by the checker and store_batch.
            e = bp_bnp4_check_replicated_blocklet(&r.blocklet, &m->entries[i]);
            if (e != nullptr) *result = BP_BNP4_MENU_RESULT_PROTOCOL;
        }
    }
    bp_bnp4_blocklet_reply_finalise(&r);
    return e;
}

// True when entry i exists and its data comes from the client. An index past the end gives false,
// which lets the read loops run up to the end of the menu without a separate test.
bool received(const bp_bnp4_pending_menu_t *m, uint32_t i) {
    return i < m->entries.size() && m->results[i].code != BP_BNP4_RESULT_BY_HASH;
}

// Awaits the start of the next owed reply, a parcel at a time (each wait
// within the connection's read time-out, the clusters flushed before the
// first), while nothing else waits for this thread: a tag request, a menu
// the queue has room for (a cancel comes on the menu channel), the client's
// end. False when the batch ends here (*e: a failure of the wait).
bool await_reply(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, ml_error_stack **e) {
    bool flushed = false;
    while (tr_available(t, BP_BNP4_CHANNEL_BLOCKLET) < 8) {
        if (tr_available(t, BP_BNP4_CHANNEL_TAG) != 0 || tr_eot_received(t) ||
            (s->queue.size() < s->pending_limit && tr_available(t, BP_BNP4_CHANNEL_MENU) != 0))
            return false;
        // One flush is enough, since nothing is stored inside this loop that could take a cluster
        // again.
        if (!flushed) {
            flushed = true;
            if ((*e = s->store->flush_clusters(log).release()) != nullptr) return false;
        }
        if ((*e = tr_receive(t)) != nullptr) return false;
    }
    return true;
}

// Reads the replies of the run of entries from *next on that need data
// into a batch, up to the batch slots: the first one, then the next ones
// while they arrive and nothing else waits (the client owes every one of
// them before the menu can be answered), so that the batch is hashed with
// its lanes full. A failed read ends the batch (kept in it, with the entry
// it failed at); *next is past what was read.
void read_batch(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, bp_bnp4_pending_menu_t *m, uint32_t *next,
                bp_bnp4_check_batch_t *b) {
    const uint64_t size = s->checker->slot_size();
    b->first = *next;
    uint32_t n = 0;
    while (n < s->checker->slots() && received(m, b->first + n)) {
        ml_error_stack *waited = nullptr;
        // The first reply is not awaited here; store_entries starts a batch when bytes are
        // waiting, and receive_reply blocks for the rest. From the second reply on, a wait that
        // ends without an error closes the batch, while one with an error is recorded below like a
        // failed read.
        if (n != 0 && !await_reply(s, t, log, &waited) && waited == nullptr) break;
        uint32_t result = 0;
        if (ml_error_stack *e = waited != nullptr ? waited
                                                  : receive_reply(s, t, log, m, b->first + n,
                                                                  b->data.get() + uint64_t(n) * size, &result)) {
            b->read_error = e;
            b->read_result = result;
            // With a first entry of 10 and a failure on the third reply, count is 2, the failed
            // entry is 12 and reading would resume at 13. The error stays in the batch, so batches
            // read earlier are still stored before it is reported.
            b->read_failed_at = b->first + n;
            *next = b->first + n + 1;
            break;
        }
        // Copied after the reply is read, so the batch has its own record of what to check and the
        // check does not work on the menu's entries.
        b->entries[n] = m->entries[b->first + n];
        n++;
    }
    b->count = n;
    if (b->read_error == nullptr) *next = b->first + n;
}

// Stores a read batch once its check is done: every blocklet of it, in
// order, when each is what it claims (a pattern's data too only when the
// pattern reads back as the same bytes); none when one is not, or when a
// read of it failed. A stop with an error has moved next entry past the
// failing entry.
ml_error_stack *store_batch(bp_bnp4_menu_server_t *s, ml_log *log, bp_bnp4_pending_menu_t *m,
                            bp_bnp4_check_batch_t *b) {
    ML_ASSERT(m->next_entry == b->first, "A received batch is stored out of order.");
    // The error moves from the batch to the caller. Entries of this batch that were read before
    // the failure are not stored, and next entry jumps past the failed one: with first 10 and a
    // failure at 12 it becomes 13.
    if (b->read_error != nullptr) {
        ml_error_stack *e = b->read_error;
        b->read_error = nullptr;
        if (b->read_result != 0) m->menu_result = b->read_result;
        m->next_entry = b->read_failed_at + 1;
        return e;
    }
    // The batch's verdict fields, undecodable and mismatched, may be read only after this wait, as
    // the workers write them.
    s->checker->wait(b);
    const uint32_t first = b->first, n = b->count;
    // An index below count names a failed blocklet; count or more means that none failed. With
    // first 10 and undecodable 2, next entry becomes 13.
    if (b->undecodable < n) {
        m->next_entry = first + b->undecodable + 1;
        return mismatch();
    }
    // A full pass over the batch before the first store. Checking and storing in one loop could
    // leave part of a bad batch in the pool. Going in order also means that a bad pattern at 1 is
    // reported ahead of a hash mismatch at 3.
    for (uint32_t k = 0; k < n; ++k) {
        if (k == b->mismatched) {
            m->next_entry = first + k + 1;
            return mismatch();
        }
        const bp_parsed_blocklet &e = b->entries[k];
        if (e.flags & BP_PARSED_BLOCKLET_PATTERN) {
            if (ml_error_stack *x = check_pattern(s, &e)) {
                m->next_entry = first + k + 1;
                return x;
            }
        }
    }
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = m->next_entry;
        bp_parsed_blocklet &e = m->entries[i];
        const uint32_t code = m->results[i].code;
        // Taken before the store call, so that the tag calculator gets the position at which this
        // blocklet starts.
        uint64_t offset = s->store->offset();
        ml_error_stack *x = nullptr;
        // A corrupt match goes through store_blocklet, as the pool already has a flagged copy. The
        // others are stored as new, with a flag telling whether it was the budget that kept them
        // from being matched.
        if (code == BP_BNP4_RESULT_CORRUPT_MATCH)
            x = s->store->store_blocklet(log, &e).release();
        else
            x = s->store->store_new_blocklet(log, &e, code == BP_BNP4_RESULT_BUDGET_LIMITED).release();
        // Cleared before the batch goes back to the checker, so the menu's entry keeps no pointer
        // to bytes that the next batch will overwrite.
        e.data = nullptr;
        m->next_entry++;
        if (x != nullptr) {
            m->menu_result = BP_BNP4_MENU_RESULT_STORE_DATA;
            return x;
        }
        s->tag_calculator->add_hash(bp_blocklet_hash_data(&e.hash), bp_blocklet_hash_width(&e.hash),
                                    e.unfiltered_length, offset);
        s->blocklets_stored++;
        s->pre_dedup_bytes += e.input_length;
        // Checked after the entry is fully accounted for, so a stop here leaves next entry, the
        // tag calculator and the counters in step.
        if (ml_error_stack *t_e = termination_check()) return t_e;
    }
    return nullptr;
}

// Stores the entry at next entry by reference; *resend_due (with an
// error) when its data must be asked for after all.
ml_error_stack *store_by_hash(bp_bnp4_menu_server_t *s, ml_log *log, bp_bnp4_pending_menu_t *m, bool *resend_due) {
    uint32_t i = m->next_entry;
    bp_parsed_blocklet &b = m->entries[i];
    bp_bnp4_result_t &result = m->results[i];
    // A pattern is stored by its value: the hash it claims must be the
    // hash of the bytes it reads back as.
    if (b.flags & BP_PARSED_BLOCKLET_PATTERN) {
        if (ml_error_stack *e = check_pattern(s, &b)) {
            m->next_entry++;
            return e;
        }
    }
    uint64_t offset = s->store->offset();
    bool found = false;
    ml_error_stack *e = nullptr;
    if (result.cluster != 0) {
        // The cluster came from the match at intake and may no longer serve by now. That case is
        // reported through found and not as an error.
        e = s->store->store_at_cluster(log, &b, result.cluster, &found).release();
    } else {
        // No cluster is known (a pattern, or a blocklet an earlier
        // entry of a queued menu brings): stored by its hash.
        e = s->store->store_blocklet_hash(log, &b, 0).release();
        found = e == nullptr;
        // A corrupt copy is handled like a missing one: the exchange moves the error into a
        // temporary owner that frees it, e becomes null and found stays false, so the data is
        // requested below. Other errors stop the menu.
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) ml::ErrorStackPtr(std::exchange(e, nullptr));
    }
    if (e != nullptr) {
        m->menu_result = BP_BNP4_MENU_RESULT_STORE_HASH;
        m->next_entry++;
        return e;
    }
    if (!found) {
        // Next entry is not advanced, because this entry is still to be stored once its data
        // comes. Raising requested matters when the menu needed no data so far: at 0,
        // bp_bnp4_pending_menu_request_blocklets returns without asking. The error returned just
        // carries text; process logs it, drops it and calls resend.
        m->requested++;
        result = {BP_BNP4_RESULT_SEND_DATA, 0};
        *resend_due = true;
        return bp_bnp4_malformed("Replicating by hash failed. Requesting data.");
    }
    s->tag_calculator->add_hash(bp_blocklet_hash_data(&b.hash), bp_blocklet_hash_width(&b.hash), b.unfiltered_length,
                                offset);
    s->blocklets_stored++;
    s->pre_dedup_bytes += b.input_length;
    m->next_entry++;
    return termination_check();
}

// Stores the menu's entries in order as far as their data has arrived.
// Received replies are read in batches; while the checks of earlier
// batches run on the workers, the next batch is read when its bytes are
// already arriving, and the oldest checked batch is stored otherwise. No
// batch is left in flight on return.
ml_error_stack *store_entries(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, bp_bnp4_pending_menu_t *m,
                              bool *resend_due) {
    // Made for the first menu that is stored and then kept on the server for the later ones.
    if (s->checker == nullptr)
        s->checker = std::make_unique<bp_bnp4_checker_t>(sg_id(s->signature), s->batch_slots, s->buffer.size(),
                                                         bp_bnp4_checker_t::default_workers());
    std::deque<bp_bnp4_check_batch_t *> in_flight;
    // Two positions run through the menu: next_read is the next reply to take from the channel,
    // and next_entry the next entry to store. They differ by what is in flight. Reading stops at
    // an entry by hash, so when a resend is due the replies behind that entry are all still on the
    // channel, as discard_owed needs.
    uint32_t next_read = m->next_entry;
    bool read_failed = false;
    ml_error_stack *e = nullptr;
    while (e == nullptr) {
        if (!read_failed && received(m, next_read)) {
            const uint64_t waiting = tr_available(t, BP_BNP4_CHANNEL_BLOCKLET);
            // The first reply of a batch is awaited only when nothing is in
            // flight; with nothing arrived, what is in flight is stored.
            bool read = in_flight.empty() ? waiting != 0 : waiting >= 8;
            if (read) {
                // When no batch is free, control falls through to storing the oldest one, which
                // then becomes free for the next turn.
                if (bp_bnp4_check_batch_t *b = s->checker->take()) {
                    read_batch(s, t, log, m, &next_read, b);
                    read_failed = b->read_error != nullptr;
                    s->checker->submit(b);
                    in_flight.push_back(b);
                    continue;
                }
            } else if (in_flight.empty()) {
                // Data is owed, none has arrived and nothing is left to store. The function
                // returns without an error and with the menu unfinished; a later call goes on from
                // next_entry.
                break;
            }
        }
        if (!in_flight.empty()) {
            bp_bnp4_check_batch_t *b = in_flight.front();
            in_flight.pop_front();
            e = store_batch(s, log, m, b);
            s->checker->give_back(b);
            continue;
        }
        if (m->next_entry >= m->entries.size()) break;
        // With nothing in flight, next_entry has caught up with next_read, and a reply still owed
        // there would have been read or waited for above. What is left is an entry by hash.
        ML_ASSERT(!received(m, m->next_entry), "A received entry was left unread.");
        e = store_by_hash(s, log, m, resend_due);
        next_read = m->next_entry;
    }
    // After a stop, batches read ahead are dropped unstored.
    for (bp_bnp4_check_batch_t *b : in_flight) s->checker->give_back(b);
    return e;
}

// Removes the head menu with its keys. The keys are rebuilt from the entries, so they must be
// forgotten before the menu is destroyed.
void free_head(bp_bnp4_menu_server_t *s) {
    bp_bnp4_pending_menu_t *m = s->queue.front();
    forget_hashes(s, m->entries, s->inserted.front());
    s->queue.pop_front();
    s->inserted.pop_front();
    bp_bnp4_pending_menu_destroy(m);
}

void free_queue(bp_bnp4_menu_server_t *s) {
    while (!s->queue.empty()) free_head(s);
}

// Drops the queued menus and confirms the cancel. Counting the answer makes
// bp_bnp4_menu_server_done true. An open store is left as it is here; bp_bnp4_menu_server_abort
// cancels it.
ml_error_stack *answer_cancel(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log) {
    ML_LOG(log, ml_log_level::Information, "BNP server cancelled.");
    free_queue(s);
    ml_error_stack *e = bp_bnp4_write_cancel_reply(t);
    s->cancels_answered++;
    return e;
}

ml_error_stack *read_cancel(transact_t *t, const bp_bnp4_header_t *h, ml_error_stack **received) {
    // Reading is bounded by the size given in the header. On success *received is the peer's
    // error, which the caller must drop or return. If finishing the message fails it is dropped
    // and cleared here, so the caller is left with one error.
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_MENU, int64_t(h->size)};
    if (ml_error_stack *e = bp_bnp4_read_error(&in, received)) return e;
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) {
        ml_error_stack_drop(*received);
        *received = nullptr;
        return e;
    }
    return nullptr;
}

ml_error_stack *stitch(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, const bp_bnp4_header_t *h) {
    bp_bnp4_stitch_request_t r;
    if (ml_error_stack *e = bp_bnp4_stitch_request_read(t, h, &r)) return e;
    s->menus_received++;
    s->stitch_requests++;
    ml_error_stack *e = nullptr;
    uint64_t written = 0;
    uint32_t flag = 0;
    if (s->stitch_master == nullptr) {
        // The refusal is not returned early: it passes through the reply below, so the client
        // learns why and is not left waiting.
        e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported.");
        ml_error_stack_push(e, "BLOB stitching needs a Blockpool whose BLOB tags are not data hashes.");
    }
    // A stitch request may come before the first menu, in which case the store is created here and
    // later menus go on using it.
    if (e == nullptr && s->store == nullptr) e = create_store(s, log);
    if (e == nullptr) {
        e = s->stitch_master
                ->stitch(*s->store, log, r.tag.bytes, r.tag.width, r.flags & BP_BNP4_STITCH_STORE_IF_CORRUPT, r.offset,
                         r.length, &written, &flag)
                .release();
        if (e != nullptr) s->stitch_master->cancel(log);
    }
    ml_error_stack *w = bp_bnp4_stitch_reply_write(t, written, uint16_t(flag), e);
    return keep_first(e, w);
}

// After a failure: answers the peer's cancel, discards what else comes.
void drain(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log) {
    bp_bnp4_limits_t limits = {s->hash_width, s->menu_size, s->buffer.size()};
    for (;;) {
        ml_error_stack *e = nullptr;
        if (tr_available(t, BP_BNP4_CHANNEL_MENU) != 0) {
            bp_bnp4_header_t h;
            e = bp_bnp4_read_header(t, BP_BNP4_CHANNEL_MENU, &h);
            if (e == nullptr) {
                if (h.command == BP_BNP4_MENU_REQUEST || h.command == BP_BNP4_MENU_REQUEST_V2) {
                    bp_bnp4_menu_request_t *r = nullptr;
                    // Menus sent before the client learnt of the failure are read in full and
                    // thrown away, which keeps the channel at a message boundary so that the
                    // cancel behind them can be recognised.
                    e = bp_bnp4_menu_request_read(t, &h, &limits, &r);
                    bp_bnp4_menu_request_destroy(r);
                } else if (h.command == BP_BNP4_CANCEL) {
                    ml_error_stack *received = nullptr;
                    e = read_cancel(t, &h, &received);
                    ml_error_stack_drop(received);
                    if (e == nullptr) e = answer_cancel(s, t, log);
                    ml_error_stack_drop(e);
                    return;
                } else {
                    e = bp_bnp4_malformed("Unexpected command received.");
                }
            }
            if (e == nullptr) e = termination_check();
        } else if (tr_eoc_received(t, BP_BNP4_CHANNEL_MENU)) {
            e = bp_bnp4_malformed("Unexpected EOC");
        } else if (tr_eot_received(t) || tr_has_error(t)) {
            return;
        } else {
            bool ready = false;
            e = tr_wait_receive(t, BP_BNP4_CANCEL_WAIT_US, &ready);
            if (e == nullptr && !ready) e = bp_bnp4_malformed("Timeout waiting for cancel request.");
        }
        if (e == nullptr) {
            // Blocklet data already on its way is discarded on every turn that goes on, since no
            // one will read it any more.
            uint64_t waiting = tr_available(t, BP_BNP4_CHANNEL_BLOCKLET);
            if (waiting != 0) e = bp_bnp4_skip(t, BP_BNP4_CHANNEL_BLOCKLET, waiting);
        }
        if (e != nullptr) {
            ml_error_stack_drop(e);
            return;
        }
    }
}

void log_replicated(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log) {
    // Both counts stay 0 without a stitch master, and the summary then leaves them out.
    uint64_t stitched = 0, deferred = 0;
    if (s->stitch_master != nullptr)
        s->stitch_master->counters(&stitched, &deferred);
    std::string summary = bp_format_blocklet_flags(&s->counts, stitched, deferred);
    bp_bnp4_replicate_log(s->session, log, t, "Replicated new", true, &s->blob_tag, summary);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public

void bp_bnp4_pending_menu_destroy(bp_bnp4_pending_menu_t *m) {
    if (m == nullptr) return;
    ML_ASSERT(m->magic1 == BP_BNP4_PENDING_MENU_MAGIC1 && m->magic2 == BP_BNP4_PENDING_MENU_MAGIC2,
              "Corrupted pending menu.");
    // The dead mark makes the assertion above apt to catch a second destroy of the same menu.
    m->magic1 = m->magic2 = BP_BNP4_PENDING_MENU_DEAD;
    delete m;
}

ml_error_stack *bp_bnp4_pending_menu_request_blocklets(bp_bnp4_pending_menu_t *m, uint32_t version, transact_t *t,
                                                       ml_log *log, uint64_t *count) {
    *count = 0;
    if (m->requested == 0) return nullptr;
    // Starting at the next entry lets one function serve both the first request, where it is 0,
    // and a resend in the middle of a menu.
    size_t from = m->next_entry;
    size_t n = m->entries.size() - from;
    std::vector<uint8_t> skip(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        skip[i] = m->results[from + i].code == BP_BNP4_RESULT_BY_HASH;
        any = any || !skip[i];
    }
    if (!any) return nullptr;
    // The writer takes a plain bool array in which true means the entry is not to be sent. With
    // results SEND_DATA, BY_HASH, SEND_DATA and next entry 1, n is 2 and the array is true, false.
    std::unique_ptr<bool[]> present(new bool[n]);
    for (size_t i = 0; i < n; ++i) present[i] = skip[i] != 0;
    uint16_t flags = m->compressed ? BP_BNP4_REQUEST_COMPRESSED : 0;
    ml_error_stack *e = bp_bnp4_blocklet_request_write(t, version, flags, &m->tag, m->entries.data() + from,
                                                       present.get(), n, count);
    if (e == nullptr) ML_LOG(log, ml_log_level::Debug_1, "Blocklet request write [%lu]", static_cast<unsigned long>(*count));
    return e;
}

// Sets up a server for one session, which it borrows and does not free, so the session must
// outlive it. On failure the half-built server is destroyed and *out stays null.
ml_error_stack *bp_bnp4_menu_server_create(bp::StoreSession *session, ml_log *log,
                                           uint32_t pending_limit, uint64_t buffer_size, uint32_t version,
                                           const bp_store_parsed_options_t *options, bp_bnp4_menu_server_t **out) {
    *out = nullptr;
    auto *s = new bp_bnp4_menu_server_t();
    s->magic1 = BP_BNP4_MENU_SERVER_MAGIC1;
    s->magic2 = BP_BNP4_MENU_SERVER_MAGIC2;
    s->pending_limit = pending_limit;
    s->session = session;
    s->settings = session->settings();
    s->hash_width = bp_settings_get_hash_width(s->settings);
    s->tag_algorithm = bp_settings_get_integer(s->settings, BP_SETTINGS_BLOB_TAG);
    s->tag_width = session->tag_length();
    // The digest buffers in tag_menu and bp_bnp4_menu_server_process hold 32 bytes, so a longer
    // tag length is cut to that.
    if (s->tag_width > 32) s->tag_width = 32;
    int64_t menu = bp_settings_get_integer(s->settings, BP_SETTINGS_BNP4_MENU_COUNT);
    // A setting that is zero, negative or above the limit gives way to the default.
    s->menu_size = menu > 0 && menu <= int64_t(BP_BNP4_MENU_SIZE_LIMIT) ? uint32_t(menu) : BP_BNP4_DEFAULT_MENU_SIZE;
    // At least one byte, since the buffer's size is a divisor just below.
    s->buffer.assign(buffer_size != 0 ? buffer_size : 1, 0);
    // The batches in flight share the batch bytes.
    uint64_t slots = BP_BNP4_VERIFY_BATCH_BYTES / BP_BNP4_CHECK_DEPTH / s->buffer.size();
    // A buffer larger than one batch's share of the bytes gives 0 slots, which is raised to 1 so
    // that a batch can hold at least one blocklet. Very small buffers are held to
    // BP_BNP4_VERIFY_BATCH slots.
    s->batch_slots = uint32_t(slots < 1 ? 1 : slots > BP_BNP4_VERIFY_BATCH ? BP_BNP4_VERIFY_BATCH : slots);
    // A copy of its own, because process changes two of the options for version 4 and below.
    s->options = *options;
    s->version = version;
    s->signature = sg_create(bp_settings_get_signature_id(s->settings));
    s->pending_hashes.reserve(size_t(s->pending_limit) * 1024);
    s->log = log;
    bp_statistics_operation_init(&s->statistics);
    s->match.magic1 = BP_BNP4_MATCH_MAGIC1;
    s->match.magic2 = BP_BNP4_MATCH_MAGIC2;
    s->match.view = session->cluster_view();
    ml_error_stack *e = nullptr;
    // The budget is optional. When the setting is not 1 the pointer stays null, which match_menu
    // tests before using it.
    if (bp_settings_get_integer(s->settings, BP_SETTINGS_BLOB_BUDGET_REPLICATION) == 1)
        e = session->create_blob_budget(&s->match.budget).release();
    if (e == nullptr) e = session->create_tag_calculator(uint32_t(s->tag_algorithm), &s->tag_calculator).release();
    if (e == nullptr && s->tag_algorithm != BP_BLOB_TAG_HASH) {
        ml_error_stack *m = session->create_stitch_master(log, &s->stitch_master).release();
        if (m != nullptr) {
            // Without a stitch master stitch requests are refused; stores
            // of data go on.
            ML_LOG(log, ml_log_level::Debug, "No BLOB stitching: %s", ml_error_stack_text(m, 3));
            s->stitch_master = nullptr;
            ml_error_stack_drop(m);
        }
    }
    if (e != nullptr) {
        bp_bnp4_menu_server_destroy(s, log);
        return e;
    }
    *out = s;
    return nullptr;
}

void bp_bnp4_menu_server_check(const bp_bnp4_menu_server_t *s) {
    ML_ASSERT(s != nullptr && s->magic1 == BP_BNP4_MENU_SERVER_MAGIC1 && s->magic2 == BP_BNP4_MENU_SERVER_MAGIC2,
              "Corrupted Menu Server object");
}

// The store must have been released and the queue emptied first. A store is kept even after its
// BLOB is finished, so bp_bnp4_menu_server_abort, which does both, belongs before this call.
void bp_bnp4_menu_server_destroy(bp_bnp4_menu_server_t *s, ml_log *log) {
    if (s == nullptr) return;
    bp_bnp4_menu_server_check(s);
    ML_ASSERT(s->store == nullptr, "Store parsed not NULL");
    ML_ASSERT(s->queue.empty(), "Queue not empty");
    ml_error_stack *e = nullptr;
    match_release(s, &e);
    ml_error_stack_drop(e);
    s->match.budget.reset();
    s->tag_calculator.reset();
    s->stitch_master.reset();
    if (s->signature != nullptr) sg_destroy(s->signature);
    s->magic1 = ~BP_BNP4_MENU_SERVER_MAGIC1;
    s->magic2 = ~BP_BNP4_MENU_SERVER_MAGIC2;
    delete s;
}

// Releases what a connection leaves behind, after a failure or a normal end. A store that is
// already done is not cancelled, just released. An error from the cancel is returned after the
// rest has been cleaned up.
ml_error_stack *bp_bnp4_menu_server_abort(bp_bnp4_menu_server_t *s, ml_log *log) {
    bp_bnp4_menu_server_check(s);
    free_queue(s);
    ml_error_stack *e = nullptr;
    if (s->store != nullptr && !s->store->done()) e = s->store->cancel(log).release();
    if (s->stitch_master != nullptr) s->stitch_master->cancel(log);
    s->store.reset();
    return e;
}

// Tells whether the head menu can move on without data from the client: its next entry is stored
// by hash, or no entry is left, as with an empty finishing menu. A false result means that the
// queue is empty or the head needs a blocklet reply.
bool bp_bnp4_menu_server_head_ready(const bp_bnp4_menu_server_t *s) {
    if (s->queue.empty()) return false;
    const bp_bnp4_pending_menu_t *m = s->queue.front();
    if (m->next_entry >= m->entries.size()) return true;
    return m->results[m->next_entry].code == BP_BNP4_RESULT_BY_HASH;
}

bool bp_bnp4_menu_server_done(const bp_bnp4_menu_server_t *s) {
    return s->blobs_finished != 0 || s->cancels_answered != 0;
}

// Advances the head menu as far as its data allows. An unfinished menu stays at the head with no
// error, to be continued by a later call. A completed or failed one is answered, counted and freed
// here, so no more than one menu leaves the queue per call.
ml_error_stack *bp_bnp4_menu_server_process(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, bool verify) {
    bp_bnp4_menu_server_check(s);
    (void)verify;  // every received blocklet is decoded and hashed
    if (s->queue.empty()) return nullptr;
    bp_bnp4_pending_menu_t *m = s->queue.front();
    ml_error_stack *e = nullptr;
    if (s->store == nullptr) {
        // For these versions the two options come from the flags of the menu at hand when the
        // store is created. Flags in later menus have no effect, as the store exists by then.
        if (s->version <= 4) {
            s->options.skip_compression = m->skip_compression;
            s->options.skipped_filter = m->skipped_filter;
        }
        e = create_store(s, log);
    }
    if (e == nullptr) {
        bool resend_due = false;
        uint32_t before = m->next_entry;
        e = store_entries(s, t, log, m, &resend_due);
        // Not a failure of the menu: the error is logged and replaced by the outcome of the
        // resend. If that succeeds, e is null and the menu is still incomplete, so the steps below
        // that need a complete menu are skipped.
        if (resend_due) {
            ML_LOG(log, ml_log_level::Information, "%s Retrying.", ml_error_stack_text(e, 3));
            ml_error_stack_drop(e);
            e = resend(s, t, log, m->next_entry);
        }
        (void)before;
    }
    if (e == nullptr && m->next_entry == m->entries.size() && s->tag_algorithm == BP_BLOB_TAG_HASH &&
        !m->tag_flag && !m->finish) {
        // The bytes are read back menu by menu, so that the tag's check
        // reads only the last menu's.
        uint8_t digest[32];
        e = s->store->digest(log, digest, s->tag_width).release();
        if (e != nullptr) m->menu_result = BP_BNP4_MENU_RESULT_STORE_DATA;
    }
    // Fixed before tagging and finishing, whose errors are then handled by the failure branch
    // further down.
    const bool complete = e == nullptr && m->next_entry == m->entries.size();
    if (complete) {
        if (m->tag_flag) e = tag_menu(s, m, log);
        if (e == nullptr && m->finish) {
            // A BLOB may finish without a separate tag menu. If the tag was made already, by this
            // menu or an earlier one, it is not made twice.
            if (s->store_state != BP_BNP4_STORE_TAGGED) e = tag_menu(s, m, log);
            if (e == nullptr) {
                ML_ASSERT(s->store_state == BP_BNP4_STORE_TAGGED, "BLOB not tagged.");
                // The counts are taken before finish ends the store; log_replicated uses them for
                // its summary.
                s->store->counts(&s->counts);
                e = s->store->finish(log, s->blob_tag.bytes, s->blob_tag.width).release();
                if (e != nullptr) {
                    m->menu_result = BP_BNP4_MENU_RESULT_FINALISE;
                } else {
                    s->store_state = BP_BNP4_STORE_FINISHED;
                    log_replicated(s, t, log);
                    s->blobs_finished++;
                }
            }
        }
    }
    // The store's cluster goes back before the menu is answered and the
    // connection thread next waits on its client (to take the reply, or to
    // send its next message). A store that ended (finished, or failed and
    // rolled back) has none left.
    if (s->store != nullptr && s->store_state != BP_BNP4_STORE_FINISHED && !s->store->done())
        e = keep_first(e, s->store->flush_clusters(log).release());
    if (complete && e == nullptr) {
        bool tagged = m->tag_flag || m->finish;
        // The tag goes back with the menu that made it or that finishes the BLOB; other replies
        // carry none.
        e = write_reply(s, t, m->finish ? BP_BNP4_REPLY_FINISHED : 0, nullptr, m->first_index, m->results,
                        tagged ? &s->blob_tag : nullptr, true);
        finish_statistics(s, log, m);
        free_head(s);
    }
    // If writing the success reply failed, the menu has already been freed and is no longer the
    // head. The test keeps it from being answered and counted a second time.
    if (e != nullptr && !s->queue.empty() && s->queue.front() == m) {
        if (m->menu_result != BP_BNP4_MENU_RESULT_SUCCESS) bp_bnp4_menu_result_error(e, m->menu_result);
        // A failed reply does not hide the first error, which was passed as const and is still
        // returned to the caller.
        ml_error_stack_drop(write_reply(s, t, 0, e, m->first_index, m->results, nullptr, true));
        finish_statistics(s, log, m);
        free_head(s);
    }
    return e;
}

// One turn of the server: it takes in waiting menu-channel messages while the queue has room, then
// advances the head menu. Errors from either step end in one place, where the client is given the
// chance to cancel. The caller repeats this until bp_bnp4_menu_server_done or an error.
ml_error_stack *bp_bnp4_menu_server_run(bp_bnp4_menu_server_t *s, transact_t *t, ml_log *log, bool verify) {
    bp_bnp4_menu_server_check(s);
    ml_error_stack *e = nullptr;
    bool ended = false;
    // The limit bounds the menus held in memory. Messages beyond it stay on the channel until
    // process has freed a place.
    while (e == nullptr && s->queue.size() < s->pending_limit && tr_available(t, BP_BNP4_CHANNEL_MENU) != 0) {
        bp_bnp4_header_t h;
        e = bp_bnp4_read_header(t, BP_BNP4_CHANNEL_MENU, &h);
        if (e != nullptr) break;
        switch (h.command) {
        case BP_BNP4_MENU_REQUEST:
        case BP_BNP4_MENU_REQUEST_V2:
            e = intake(s, t, log, &h);
            break;
        case BP_BNP4_CANCEL: {
            ml_error_stack *received = nullptr;
            e = read_cancel(t, &h, &received);
            ml_error_stack *c = e == nullptr ? answer_cancel(s, t, log) : nullptr;
            // A cancel ends the turn without processing or draining, as the queue is already
            // empty. The result is null unless the cancel could not be read or answered, or
            // carried an error from the peer.
            e = keep_first(keep_first(e, c), received);
            return e;
        }
        case BP_BNP4_STITCH_REQUEST:
            e = stitch(s, t, log, &h);
            break;
        default:
            e = bp_bnp4_malformed("Unexpected command received.");
            break;
        }
        if (e == nullptr) e = termination_check();
        // Once the finishing menu is queued, no further message is read in this turn, and its
        // storing comes first.
        if (s->stream_state == BP_BNP4_STREAM_FINISHED) ended = true;
        if (ended) break;
    }
    if (e == nullptr) e = bp_bnp4_menu_server_process(s, t, log, verify);
    if (e != nullptr) {
        int32_t code = ml_error_stack_code(e);
        // After a network or protocol error the connection can no longer be followed message by
        // message, so waiting for a cancel would be pointless. Other failures, such as a store
        // error, leave it usable.
        if (!tr_has_error(t) && code != BP_ERROR_NETWORK && code != BP_ERROR_PROTOCOL && code != ML_ERROR_NETWORK)
            drain(s, t, log);
    }
    return e;
}

// Has the shape of an observe callback, with the server passed as void. The caller's buffer must
// hold ML_OBSERVE_VALUE_SIZE bytes. The figure sums the input lengths of the entries stored, by
// data or by hash.
ml_error_stack *bp_bnp4_menu_server_observe_bytes(void *server, char *value) {
    auto *s = static_cast<bp_bnp4_menu_server_t *>(server);
    snprintf(value, ML_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(s->pre_dedup_bytes));
    return nullptr;
}

void bp_bnp4_add_operation_statistics(ml_observe *observe, const bp_statistics_operation_t *st) {
    if (observe == nullptr) return;
    if (!st->valid) {
        ml_observe_set(observe, "Operation stats are valid", "No");
        return;
    }
    // Room for the 20 digits of the largest 64-bit value and the terminator.
    char text[32];
    ml_observe_set(observe, "Operation stats are valid", "Yes");
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(st->input_bytes));
    ml_observe_set(observe, "Input bytes", text);
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(st->unique_before));
    ml_observe_set(observe, "Unique bytes pre-compression", text);
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(st->unique_after));
    ml_observe_set(observe, "Unique bytes post-compression", text);
}

// Builds the short summary for the replication log. Ten blocklets with 3 new and 7 by hash give "
// B10 N3 H7". B is written even when it is 0, and the other counts just when they are not.
std::string bp_format_blocklet_flags(const bp_store_blob_counts_t *c, uint64_t stitched, uint64_t deferred) {
    std::string out;
    char piece[64];
    auto add = [&](const char *format, uint64_t v, bool always) {
        if (v == 0 && !always) return;
        snprintf(piece, sizeof piece, format, static_cast<unsigned long>(v));
        // A piece that would bring the text to 512 characters or more is left out whole, so a
        // number is not cut in the middle.
        if (out.size() + strlen(piece) < 512) out += piece;
    };
    add(" B%lu", c->blocklets, true);
    add(" N%lu", c->new_blocklets, false);
    add(" MD%lu", c->metadata, false);
    add(" H%lu", c->by_hash, false);
    add(" P%lu", c->patterns, false);
    add(" S%lu", deferred, false);
    add(" R%lu", stitched, false);
    return out;
}

// Writes the one log line for a replicated BLOB, when there is a log and the session logs BLOB
// operations. The summary starts with its own space, so the format has none between the peer and
// the summary.
void bp_bnp4_replicate_log(bp::StoreSession *session, ml_log *log, transact_t *t,
                           const char *kind, bool incoming, const bp_bnp4_tag_t *tag, const std::string &summary) {
    if (log == nullptr) return;
    if (!session->logs_blob_operations()) return;
    rope *peer = cs_peer_text(tr_get_cs(t));
    std::string hex = bp_bnp4_tag_hex(tag);
    ML_LOG(log, ml_log_level::Information, "%s BLOB %s %s %s%s.", kind, hex.c_str(), incoming ? "from" : "to",
           rope_data(peer), summary.c_str());
    // The peer text belongs to this function and is freed after the log call that reads it.
    rope_destroy(peer);
}
