// The store over local Blockpools on disk (see the header): thin
// adapters from the store's operations to the Blockpool object, the local
// sessions and their store and retrieve streams, parsed store and file
// store and retrieve (store/local), the
// tag calculator, stitch master and parsed retrieve of the BLOB store, and
// the read-back of a BLOB being stored through a retrieve stream over its
// rows.
#include "blockpool/store/local/bp_local_store_face.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/blob/bp_retrieve_queue_component.h"
#include "blockpool/store/blob/bp_retrieve_stream.h"
#include "blockpool/store/blob/bp_source_blob.h"
#include "blockpool/store/blob/bp_stitch_master.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/store/blob/bp_tag_calculator.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/local/bp_file_transfer.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_components.h"
#include "blockpool/store/local/bp_local_file.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_query_local.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/store/maint/bp_verify_component.h"
#include "common/containers/array.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

// The store's objects as the operations below know them: each is one of
// the structs below or a store object, by pointer.
#include "blockpool/store/base/bp_store_objects.inc"

// A store Blockpool handle: the open Blockpool and the directory it was
// opened by, as the server access compares it.
struct Handle {
    bp_blockpool_t *pool;
    std::string directory;
    uint64_t users = 1;
};

// The Blockpools open through any local store of this process, by directory: a
// second open of a directory shares the first one's handle (one process
// never opens a Blockpool twice), and only the last close closes it.
std::mutex g_open_mutex;
std::map<std::string, Handle *> g_open;

struct Calculator;
struct Parsed;

// A store session: the local session and the store handle it uses.
// A BNP4 receiving session makes one tag calculator and, per BLOB, one
// parsed store on its session: the session knows the live ones, so that a
// stitch feeds the calculator the hashes of the blocklets it writes and the
// tag of a store that was not linear (stitches, sequence tags) is taken
// from the BLOB being built.
struct Session {
    bp_local_session_t *session;
    Handle *handle;
    ml_observe *observe = nullptr;
    Calculator *calculator = nullptr;
    Parsed *parsed = nullptr;
};

// A store parsed store: the BLOB store's parsed store and its session.
// The digest of its bytes is taken as they are read back: digested bytes
// [0, digested) went into the running signature (none before the first
// read-back).
struct Parsed {
    ::bp_store_parsed_t *store;
    Session *session;
    signature_t *running = nullptr;
    uint64_t digested = 0;
};

// A store tag calculator: the BLOB store's calculator (none for BLOBTag Hash,
// whose tag is the client's) and its session.
struct Calculator {
    bp_tag_calculator_t *calculator;
    Session *session;
};

Handle *hd(bp_store_handle_t *h) { return reinterpret_cast<Handle *>(h); }
Session *ss(bp_store_session_t *s) { return reinterpret_cast<Session *>(s); }
// The local session's transaction: the BLOB operations and queries below
// run on it directly.
bp_transaction_t *tx(bp_store_session_t *s) { return bp_local_session_transaction(ss(s)->session); }
// The settings of an open pool; NULL before the open.
bp_settings_t *settings_of(const Handle *h) {
    return h->pool != nullptr && bp_blockpool_is_open(h->pool) ? bp_blockpool_get_settings(h->pool) : nullptr;
}
uint64_t tag_width_of(const Session *s) {
    const bp_settings_t *settings = settings_of(s->handle);
    return settings != nullptr ? bp_settings_get_tag_width(settings) : 0;
}
// The local session the streams, parsed stores and parsed retrieves run on.
bp_local_session_t *ls(Session *s) { return s->session; }
bp_local_session_t *ls(bp_store_session_t *s) { return ls(ss(s)); }
// A store retrieve stream: the BLOB store's local retrieve stream, whether
// it was opened for a colocated peer (whose data goes through buffers, never
// through reads), and the count of asynchronous requests issued and not yet
// handed back, so that a peer asking for a request when none is outstanding
// gets an error rather than a wait.
struct Retrieve {
    bp_retrieve_stream_t *stream;
    bool colocated;
    uint64_t outstanding = 0;
};
const bp_local_retrieve_ops_t &kRetrieve = bp_local_retrieve_ops;
const bp_local_store_ops_t &kStore = bp_local_store_ops;
Retrieve *rt(bp_store_retrieve_stream_t *r) { return reinterpret_cast<Retrieve *>(r); }
bp_retrieve_stream_t *rs(bp_store_retrieve_stream_t *r) { return rt(r)->stream; }
bp_store_stream_t *ws(bp_store_store_stream_t *w) { return reinterpret_cast<bp_store_stream_t *>(w); }
ml_error_stack *internal_error(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", text);
}
Parsed *pw(bp_store_parsed_t *p) { return reinterpret_cast<Parsed *>(p); }
::bp_store_parsed_t *parsed(bp_store_parsed_t *p) { return pw(p)->store; }

// --- Local handles -------------------------------------------------------

// Closes a pool still open (its states and statistics saved) and frees it.
void release(bp_blockpool_t *pool, ml_log *log) {
    if (bp_blockpool_is_open(pool)) ml_error_stack_drop(bp_blockpool_close(pool, true, log));
    bp_blockpool_destroy(pool);
}

ml_error_stack *handle_open(void *, const char *directory, uint32_t recovery_mode, ml_log *log,
                            bp_store_handle_t **out) {
    *out = nullptr;
    std::lock_guard<std::mutex> hold(g_open_mutex);
    if (auto it = g_open.find(directory); it != g_open.end()) {
        it->second->users++;
        *out = reinterpret_cast<bp_store_handle_t *>(it->second);
        return nullptr;
    }
    if (directory == nullptr || directory[0] == '\0')
        return ml_error_stack_create(BP_ERROR_BAD_DIRECTORY, "No Blockpool directory was given.");
    bp_blockpool_t *pool = bp_blockpool_create(directory);
    if (ml_error_stack *e = bp_blockpool_open(pool, recovery_mode, log)) {
        release(pool, log);
        return e;
    }
    Handle *x = new Handle{pool, directory};
    g_open[directory] = x;
    *out = reinterpret_cast<bp_store_handle_t *>(x);
    return nullptr;
}

ml_error_stack *handle_close(void *, bp_store_handle_t *h, ml_log *log) {
    Handle *x = hd(h);
    std::lock_guard<std::mutex> hold(g_open_mutex);
    if (--x->users > 0) return nullptr;
    g_open.erase(x->directory);
    ml_error_stack *e = bp_blockpool_is_open(x->pool) ? bp_blockpool_close(x->pool, true, log) : nullptr;
    release(x->pool, log);
    delete x;
    return e;
}

const bp_settings_t *handle_settings(void *, bp_store_handle_t *h) { return settings_of(hd(h)); }
const char *handle_directory(void *, bp_store_handle_t *h) { return hd(h)->directory.c_str(); }

// --- Session handles -----------------------------------------------------

ml_error_stack *session_create(void *, bp_store_handle_t *h, ml_log *log, bp_store_session_t **out) {
    *out = nullptr;
    bp_local_session_t *s = nullptr;
    if (ml_error_stack *e = bp_local_session_create(hd(h)->pool, log, &s)) return e;
    *out = reinterpret_cast<bp_store_session_t *>(new Session{s, hd(h)});
    return nullptr;
}

// The end of the session commits its transaction: the transaction's view,
// journal, clusters, index and BLOB records are written and synced before
// this returns (bp_transaction_commit), so TransactionFinish answers only
// for durable work.
ml_error_stack *session_destroy(void *, bp_store_session_t *s, ml_log *log) {
    Session *x = ss(s);
    ml_error_stack *e = bp_local_session_finish(x->session, log);
    delete x;
    return e;
}

uint32_t session_type(void *, bp_store_session_t *) { return BP_SESSION_HANDLE_TYPE_LOCAL; }
const bp_settings_t *session_settings(void *, bp_store_session_t *s) {
    return settings_of(ss(s)->handle);
}
uint64_t session_tag_length(void *, bp_store_session_t *s) { return tag_width_of(ss(s)); }
bp_store_blockpool_t *session_blockpool(void *, bp_store_session_t *s) {
    return reinterpret_cast<bp_store_blockpool_t *>(ss(s)->handle->pool);
}
bp_store_transaction_t *session_transaction(void *, bp_store_session_t *s) {
    return reinterpret_cast<bp_store_transaction_t *>(tx(s));
}
void session_add_statistics(void *, bp_store_session_t *s, ml_log *log, uint32_t counter, int64_t amount) {
    bp_local_session_add_statistics(ss(s)->session, log, counter, amount);
}
void session_attach_observe(void *, bp_store_session_t *s, ml_observe *o) { ss(s)->observe = o; }
ml_error_stack *session_start_operation(void *, bp_store_session_t *s, ml_log *log) {
    return bp_transaction_start_operation(tx(s), log, BP_ACCESS_SHARED_WRITE, 0, 0);
}
void session_finish_operation(void *, bp_store_session_t *s, ml_log *) {
    bp_transaction_finish_operation(tx(s));
}

// --- BLOB queries and references -------------------------------------------

ml_error_stack *tag_width_check(Session *x, uint64_t width) {
    if (width == tag_width_of(x)) return nullptr;
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A BLOB tag of %lu bytes does not fit this Blockpool.",
                                 (unsigned long)width);
}

ml_error_stack *query_blob(void *, bp_store_session_t *s, ml_log *log, const uint8_t *tag, uint64_t width,
                           bp_blob_query_t *q) {
    if (ml_error_stack *e = tag_width_check(ss(s), width)) return e;
    bp_query_blob_result_t r;
    if (ml_error_stack *e = bp_query_blob(tx(s), log, tag, width, &r)) return e;
    // A BLOB that is not stored has a reference count and length of 0.
    q->references = r.references;
    q->length = r.length;
    for (int i = 0; i < 4; i++) q->values[i] = r.values[i];
    q->last = r.last;
    return nullptr;
}

ml_error_stack *query_blob_length(void *, bp_store_session_t *s, ml_log *log, const uint8_t *tag, uint64_t width,
                                  bool *exists, uint64_t *length) {
    *exists = false;
    *length = 0;
    if (ml_error_stack *e = tag_width_check(ss(s), width)) return e;
    ml_error_stack *e = bp_query_blob_length(tx(s), log, tag, exists, length);
    if (!*exists) *length = 0;
    return e;
}

ml_error_stack *increment_references(void *, bp_store_session_t *s, ml_log *log, const uint8_t *tag, uint64_t width,
                                     uint32_t increment, bool accept_corrupt, bool log_increment, bool defer_flush,
                                     bp_statistics_operation_t *statistics) {
    if (ml_error_stack *e = tag_width_check(ss(s), width)) return e;
    return bp_local_increment_references(tx(s), log, tag, increment, accept_corrupt, log_increment, defer_flush,
                                         statistics);
}

// --- Administration ---------------------------------------------------------

ml_error_stack *flush_transaction(void *, bp_store_session_t *s, ml_log *log, uint32_t mask, bool empty) {
    return bp_flush_transaction(tx(s), mask, empty, log);
}

ml_error_stack *apply_settings(void *, bp_store_handle_t *h, ml_log *log, const bp_settings_array_t *array,
                               bool remote) {
    bp_blockpool_t *pool = hd(h)->pool;
    if (pool == nullptr) return ml_error_stack_create(BP_ERROR_SESSION, "The Blockpool is not open.");
    if (remote) {
        if (ml_error_stack *e = bp_settings_array_check_remote(array)) return e;
    }
    // The pool's own update: checked, written to its settings file before
    // it takes effect (so a change that was answered survives a restart),
    // then the components that follow settings are told.
    ml_error_stack *e = remote ? bp_blockpool_set_settings_remote(pool, array, log)
                               : bp_blockpool_update_settings(pool, array, log);
    if (e == nullptr && remote) bp_verify_component_apply_settings(pool, log);
    return e;
}

// --- Retrieve streams ----------------------------------------------------------

ml_error_stack *retrieve_create(void *, bp_store_session_t *s, ml_log *log, const uint8_t *tag, uint64_t width,
                                bool buffered, bool colocated, ml_observe *observe, bp_store_retrieve_stream_t **out) {
    *out = nullptr;
    if (ml_error_stack *e = tag_width_check(ss(s), width)) return e;
    if (tag == nullptr) {
        return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                     "The BLOB tag is %lu bytes long; this Blockpool's tags are %lu bytes.", 0ul,
                                     (unsigned long)width);
    }
    bp_retrieve_stream_t *r = nullptr;
    if (ml_error_stack *e = kRetrieve.create(ls(s), log, tag, width, buffered ? 1 : 0, observe, &r)) return e;
    *out = reinterpret_cast<bp_store_retrieve_stream_t *>(new Retrieve{r, colocated});
    return nullptr;
}
ml_error_stack *retrieve_read(void *, bp_store_retrieve_stream_t *r, ml_log *log, void *buffer, uint64_t length,
                              uint64_t *read) {
    *read = 0;
    if (rt(r)->colocated) return internal_error("Calling non-colocated retrieve for colocated retrieve.");
    return kRetrieve.read(rs(r), log, buffer, length, read);
}
ml_error_stack *retrieve_seek(void *, bp_store_retrieve_stream_t *r, ml_log *log, uint64_t position) {
    return kRetrieve.seek(rs(r), log, position);
}
uint64_t retrieve_length(void *, bp_store_retrieve_stream_t *r) { return kRetrieve.get_length(rs(r)); }
bool retrieve_at_end(void *, bp_store_retrieve_stream_t *r) { return kRetrieve.is_at_end(rs(r)); }
void retrieve_destroy(void *, bp_store_retrieve_stream_t *r) {
    kRetrieve.destroy(rs(r));
    delete rt(r);
}
ml_error_stack *retrieve_buffer_create(void *, bp_store_retrieve_stream_t *r, uint64_t end, uint64_t offset,
                                       uint32_t type, uint32_t shm_kind, const rope *key, bp_stream_buffer_t **out) {
    *out = nullptr;
    return kRetrieve.buffer_create(rs(r), type, end, offset, shm_kind, key, out);
}
void retrieve_buffer_release(void *, bp_store_retrieve_stream_t *r, bp_stream_buffer_t *b) {
    kRetrieve.buffer_release(rs(r), b);
}
ml_error_stack *retrieve_issue(void *, bp_store_retrieve_stream_t *r, bp_retrieve_stream_request_t **requests,
                               uint64_t count) {
    if (ml_error_stack *e = kRetrieve.submit(rs(r), requests, count)) return e;
    rt(r)->outstanding += count;
    return nullptr;
}
// Requests are handed back in issue order; the next one is waited for
// (cancelled ones come back with their error).
ml_error_stack *retrieve_next(void *, bp_store_retrieve_stream_t *r, uint32_t, bp_retrieve_stream_request_t **out) {
    *out = nullptr;
    if (rt(r)->outstanding == 0) {
        return ml_error_stack_create(BP_ERROR_NOT_FOUND, "No asynchronous retrieve request is outstanding.");
    }
    if (ml_error_stack *e = kRetrieve.wait(rs(r), int64_t(UINT32_MAX), out)) return e;
    rt(r)->outstanding--;
    return nullptr;
}
ml_error_stack *retrieve_cancel(void *, bp_store_retrieve_stream_t *r, uint64_t token) {
    return kRetrieve.cancel(rs(r), token);
}

// --- Store streams -------------------------------------------------------------

// A BNP4 store on the local store (a receiving server's) takes the same
// option records as one sent to a server.
ml_error_stack *bnp_refusal(const bp_blob_store_flags_t *flags) {
    if (flags->check_data != 0) return bp_error_create_unsupported("0C7B5E21", "Cannot specify both BNP and check data.");
    if (flags->bnp != 1) return bp_error_create_unsupported("4F1D9A06", "BNP currently does not support this feature.");
    if (flags->skip_deduplication != 0)
        return bp_error_create_unsupported("7A30C4E8", "Cannot specify both BNP and skip de-dupe.");
    return nullptr;
}

ml_error_stack *stream_create(void *, bp_store_session_t *s, ml_log *log, const bp_blob_store_params_t *params,
                              const bp_blob_store_flags_t *flags, bool, bool, uint32_t bnp, ml_observe *,
                              bp_store_store_stream_t **out) {
    *out = nullptr;
    if (bnp != 0) {
        if (ml_error_stack *e = bnp_refusal(flags)) return e;
    }
    bp_store_stream_t *w = nullptr;
    if (ml_error_stack *e = kStore.create(ls(s), log, params, flags, &w)) return e;
    *out = reinterpret_cast<bp_store_store_stream_t *>(w);
    return nullptr;
}
ml_error_stack *stream_write(void *, bp_store_store_stream_t *w, ml_log *log, const void *data, uint64_t length,
                             bool last) {
    return kStore.write(ws(w), log, data, length, last);
}
ml_error_stack *stream_write_from_blob(void *, bp_store_store_stream_t *w, ml_log *log, const uint8_t *tag, uint64_t,
                                       uint64_t offset, uint64_t length, bool store_even_if_corrupt, uint64_t *stored,
                                       bool *source_corrupt) {
    *stored = 0;
    *source_corrupt = false;
    return kStore.write_from_blob(ws(w), log, tag, store_even_if_corrupt, offset, length, stored, source_corrupt);
}
ml_error_stack *stream_seek(void *, bp_store_store_stream_t *w, ml_log *, uint64_t position) {
    kStore.seek(ws(w), position);
    return nullptr;
}
ml_error_stack *stream_tag(void *, bp_store_store_stream_t *w, ml_log *log, uint8_t *tag, uint64_t) {
    return kStore.tag(ws(w), log, tag);
}
ml_error_stack *stream_finish(void *, bp_store_store_stream_t *w, ml_log *log, uint8_t *tag, uint64_t) {
    return kStore.finish(ws(w), log, tag);
}
ml_error_stack *stream_statistics(void *, bp_store_store_stream_t *w, bp_statistics_operation_t *statistics) {
    kStore.merge_statistics(ws(w), statistics);
    return nullptr;
}
ml_error_stack *stream_flush(void *, bp_store_store_stream_t *w, ml_log *log) { return kStore.flush(ws(w), log); }
uint64_t stream_tell(void *, bp_store_store_stream_t *w) { return kStore.tell(ws(w)); }
uint64_t stream_length(void *, bp_store_store_stream_t *w) { return kStore.get_length(ws(w)); }
bool stream_is_done(void *, bp_store_store_stream_t *w) { return kStore.is_done(ws(w)); }
ml_error_stack *stream_cancel(void *, bp_store_store_stream_t *w, ml_log *log) { return kStore.cancel(ws(w), log); }
// A store neither finished nor cancelled is cancelled.
void stream_destroy(void *, bp_store_store_stream_t *w) { kStore.destroy(ws(w), nullptr); }

// --- Parsed stores ---------------------------------------------------------------

ml_error_stack *parsed_create(void *, bp_store_session_t *s, ml_log *log, const bp_store_parsed_options_t *options,
                              bp_store_parsed_t **out) {
    *out = nullptr;
    // The twelve option bytes are the parsed store's own.
    static_assert(sizeof(bp_store_options_t) == sizeof(bp_store_parsed_options_t));
    bp_store_options_t o;
    if (options != nullptr) memcpy(static_cast<void *>(&o), options, sizeof o);
    ::bp_store_parsed_t *store = nullptr;
    if (ml_error_stack *e = bp_local_parsed_create(tx(s), &o, log, &store)) return e;
    auto *x = new Parsed{store, ss(s), nullptr, 0};
    ss(s)->parsed = x;
    *out = reinterpret_cast<bp_store_parsed_t *>(x);
    return nullptr;
}
ml_error_stack *parsed_at_cluster(void *, bp_store_parsed_t *p, ml_log *log, const bp_parsed_blocklet *b,
                                  uint32_t cluster, bool *found) {
    bool corrupt = false;
    ml::ErrorStackPtr e(bp_store_parsed_at_cluster(parsed(p), log, b, cluster, false, &corrupt));
    // A copy missing from the cluster leaves the store usable: the data
    // must come again.
    if (e != nullptr && ml_error_stack_code(e.get()) == BP_ERROR_CORRUPT) {
        *found = false;
        return nullptr;
    }
    *found = e == nullptr;
    return e.release();
}
ml_error_stack *parsed_hash(void *, bp_store_parsed_t *p, ml_log *log, const bp_parsed_blocklet *b, uint32_t hint) {
    bool matched = false;
    if (ml_error_stack *e = bp_store_parsed_hash(parsed(p), log, b, hint, &matched)) return e;
    if (!matched) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet is not in the blockpool.");
    return nullptr;
}
ml_error_stack *parsed_data(void *, bp_store_parsed_t *p, ml_log *log, const bp_parsed_blocklet *b) {
    return bp_store_parsed_data(parsed(p), log, b);
}
ml_error_stack *parsed_data_locked(void *, bp_store_parsed_t *p, ml_log *log, const bp_parsed_blocklet *b,
                                   bool cycle_lock) {
    return bp_store_parsed_data_locked(parsed(p), log, b, cycle_lock);
}
ml_error_stack *parsed_flush_clusters(void *, bp_store_parsed_t *p, ml_log *log) {
    return bp_store_parsed_flush_clusters(parsed(p), log);
}
ml_error_stack *parsed_finish(void *, bp_store_parsed_t *p, ml_log *log, const uint8_t *tag, uint64_t) {
    return bp_store_parsed_finish(parsed(p), log, tag);
}
ml_error_stack *parsed_cancel(void *, bp_store_parsed_t *p, ml_log *log) {
    return bp_store_parsed_cancel(parsed(p), log);
}
void parsed_destroy(void *, bp_store_parsed_t *p) {
    Parsed *x = pw(p);
    if (x->session->parsed == x) x->session->parsed = nullptr;
    bp_local_parsed_destroy(x->store, nullptr);
    if (x->running != nullptr) sg_destroy(x->running);
    delete x;
}
uint64_t parsed_offset(void *, bp_store_parsed_t *p) { return bp_store_parsed_get_offset(parsed(p)); }
uint64_t parsed_length(void *, bp_store_parsed_t *p) { return bp_store_parsed_get_length(parsed(p)); }
bool parsed_is_done(void *, bp_store_parsed_t *p) { return bp_store_parsed_is_done(parsed(p)); }
void parsed_statistics(void *, bp_store_parsed_t *p, bp_statistics_operation_t *statistics) {
    bp_store_parsed_merge_statistics(parsed(p), statistics);
}
void parsed_counts(void *, bp_store_parsed_t *p, bp_store_blob_counts_t *counts) {
    bp_store_parsed_counts_t c;
    bp_store_parsed_get_counts(parsed(p), &c);
    *counts = bp_store_blob_counts_t{};
    counts->blocklets = c.blocklets;
    counts->new_blocklets = c.new_rows;
    counts->patterns = c.pattern_rows + c.hole_rows;
    counts->metadata = c.metadata;
    counts->matched = c.blocklets - std::min(c.blocklets, c.new_rows + c.pattern_rows + c.hole_rows + c.metadata);
}

// Rows of the BLOB being stored, served a window at a time to a copy of it
// that a retrieve stream reads.
struct StoredRows {
    bp_blob_t *blob;  // the parsed store's BLOB
    uint64_t count;   // its rows when the copy was made
    uint64_t chunk;   // rows per window of the copy
};
ml_error_stack *stored_rows(void *context, uint64_t n, uint64_t *first, ml_log *log, bp_blob_blocklet_list_t *list) {
    const auto *r = static_cast<const StoredRows *>(context);
    *first = n - n % r->chunk;
    if (*first >= r->count) return nullptr;
    return bp_blob_copy_blocklets(r->blob, *first, std::min(r->chunk, r->count - *first), log, list);
}

// The digest of the BLOB being stored as a retrieve reads it: a retrieve
// stream over a copy of its header whose rows come from it, so that stored
// data is decoded, patterns filled in and metadata put back as for any
// retrieve. Only the bytes stored since the last call are read (a linear
// store's earlier bytes never change: the metadata of a blocklet lies in
// rows at or before it). The held cluster goes back to the view first,
// where the retrieve queue's readers check clusters out. The copy has no
// tree: no other stored instance is tried.
ml_error_stack *parsed_digest(void *, bp_store_parsed_t *p, ml_log *log, uint8_t *digest, uint64_t width) {
    Parsed *x = pw(p);
    ::bp_store_parsed_t *store = parsed(p);
    bp_delete_context_t context;
    bp_transaction_get_delete_context(bp_local_session_transaction(x->session->session), &context);
    auto *queue = static_cast<bp_retrieve_queue_t *>(bp_local_retrieve_queue(context.blockpool));
    if (queue == nullptr || context.view == nullptr)
        return bp_error_create_unsupported("5D0A4C91", "Reading back a BLOB being stored needs the retrieve queue.");
    if (x->running == nullptr) x->running = sg_create(bp_blockpool_get_signature_id(context.blockpool));
    if (width == 0 || width > sg_width(x->running)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A digest of %lu bytes does not fit this Blockpool.",
                                     (unsigned long)width);
    }
    if (x->digested == UINT64_MAX)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "An earlier read-back of the BLOB being stored failed.");
    bp_blob_t *blob = bp_store_parsed_get_blob(store);
    const uint64_t length = bp_blob_header_get_length(blob->header);
    ml_error_stack *e = nullptr;
    if (length != x->digested) {
        if ((e = bp_store_parsed_flush_clusters(store, log)) != nullptr) return e;
        bp_blob_header_t *header = bp_blob_header_duplicate(blob->header);
        // The store marks a BLOB with metadata filtered only when it files it.
        if (bp_blob_header_get_metadata_blocklet_count(header) != 0)
            bp_blob_header_set_flag(log, header, BP_BLOB_FLAG_FILTERED, true);
        StoredRows rows{blob, bp_blob_header_get_blocklet_count(header), 1};
        bp_blob_t *copy = bp_blob_open_rows(context.blockpool->settings, header, stored_rows, &rows);
        rows.chunk = std::max<uint64_t>(copy->window_capacity, 1);
        context.tree = nullptr;
        bp_retrieve_stream_t *stream = nullptr;
        e = bp_retrieve_stream_open_blob(&context, queue, bp_local_session_token(ls(x->session)), log, copy, 0,
                                         &stream);
        if (e == nullptr) e = bp_retrieve_stream_seek(stream, log, x->digested);
        std::vector<uint8_t> buffer(e == nullptr ? 1 << 20 : 0);
        uint64_t at = x->digested;
        while (e == nullptr && at < length) {
            uint64_t got = 0;
            e = bp_retrieve_stream_read(stream, log, buffer.data(), std::min<uint64_t>(buffer.size(), length - at),
                                        &got);
            if (e != nullptr || got == 0) break;
            sg_block(x->running, buffer.data(), got);
            at += got;
        }
        if (stream != nullptr) bp_retrieve_stream_destroy(stream);
        if (e == nullptr && at != length)
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "The BLOB being stored read back %lu of its %lu bytes.",
                                      (unsigned long)at, (unsigned long)length);
        // A read-back cut short leaves the running digest behind the bytes
        // it covers: no later answer is given.
        x->digested = e == nullptr ? length : UINT64_MAX;
        if (e != nullptr) return e;
    }
    signature_t *copy = sg_copy(x->running);
    uint8_t out[SG_MAX_WIDTH];
    sg_retrieve(copy, out);
    sg_destroy(copy);
    memcpy(digest, out, width);
    return nullptr;
}

// --- Tag calculator (for BNP4 stores) ---------------------------------------------

Calculator *tc(bp_store_tag_calculator_t *c) { return reinterpret_cast<Calculator *>(c); }

// The pool's own BLOBTag: a hash of the blocklet hashes fed as they come,
// or the sequence tag of the BLOB being stored; for Hash the client names
// the BLOB and nothing is computed here.
ml_error_stack *tag_create(void *, bp_store_session_t *s, uint32_t algorithm, bp_store_tag_calculator_t **out) {
    *out = nullptr;
    const bp_settings_t *settings = settings_of(ss(s)->handle);
    if (int64_t(algorithm) != bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOB tag algorithm %u is not this Blockpool's.",
                                     algorithm);
    }
    bp_tag_calculator_t *c = nullptr;
    if (algorithm != BP_BLOB_TAG_HASH) {
        if (ml_error_stack *e = bp_tag_calculator_create(settings, nullptr, &c)) return e;
    }
    auto *x = new Calculator{c, ss(s)};
    ss(s)->calculator = x;
    *out = reinterpret_cast<bp_store_tag_calculator_t *>(x);
    return nullptr;
}
void tag_add(void *, bp_store_tag_calculator_t *c, const uint8_t *hash, uint64_t, uint64_t unfiltered_length,
             uint64_t offset) {
    if (tc(c)->calculator != nullptr)
        bp_tag_calculator_add_blocklet_hash(tc(c)->calculator, hash, unfiltered_length, offset);
}
// The tag of the BLOB the session's parsed store is building: the hashes
// added in the order of their offsets, the chain completed from the stored
// rows when they did not come in order, or the next sequence tag of the
// BLOB's sub-tree.
ml_error_stack *tag_get(void *, bp_store_tag_calculator_t *c, uint8_t *tag, uint64_t width) {
    Calculator *x = tc(c);
    if (x->calculator == nullptr) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOBTag Hash takes the tag from the client.");
    }
    if (width != bp_tag_calculator_get_width(x->calculator)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A BLOB tag of %lu bytes does not fit this Blockpool.",
                                     (unsigned long)width);
    }
    if (x->session->parsed == nullptr) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "No BLOB is being stored to tag.");
    }
    return bp_tag_calculator_finish(x->calculator, parsed(reinterpret_cast<bp_store_parsed_t *>(x->session->parsed)),
                                    nullptr, tag);
}
void tag_destroy(void *, bp_store_tag_calculator_t *c) {
    Calculator *x = tc(c);
    if (x->session->calculator == x) x->session->calculator = nullptr;
    bp_tag_calculator_destroy(x->calculator);
    delete x;
}

// --- Stitch master -------------------------------------------------------------

// The stitch master of a BNP4 receiving session with the transaction's
// store parts it works through and the opener of its sources (nested
// parsed retrieves of this pool).
struct Stitch {
    bp_delete_context_t context;
    bp_source_blob_opener_t opener;
    Session *session;
    bp_stitch_master_t *master = nullptr;
};
Stitch *sm(bp_store_stitch_master_t *m) { return reinterpret_cast<Stitch *>(m); }

// No stitch is deferred: the peer sends the blocklets that follow a stitch
// as soon as it has the reply, and they are stored at the parsed store's
// offset, which a deferred stitch would leave behind. Nor does the menu
// server flush the master before it tags.
ml_error_stack *stitch_create(void *, bp_store_session_t *s, ml_log *, bp_store_stitch_master_t **out) {
    *out = nullptr;
    Session *x = ss(s);
    auto *st = new Stitch{};
    st->session = x;
    bp_transaction_get_delete_context(bp_local_session_transaction(x->session), &st->context);
    st->opener = bp_source_blob_opener_t{&st->context, bp_blockpool_get_retrieve_queue(st->context.blockpool),
                                         bp_local_session_token(ls(x))};
    ml_error_stack *e = nullptr;
    if (st->context.tree == nullptr || st->opener.queue == nullptr)
        e = bp_error_create_unsupported("3C7B1E05", "BLOB stitching needs an open BLOB tree and retrieve queue.");
    if (e == nullptr) {
        const bp_settings_t *settings = bp_blockpool_get_settings(st->context.blockpool);
        e = bp_stitch_master_create(&st->context, bp_source_blob_open, &st->opener, 0,
                                    uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES)),
                                    &st->master);
    }
    if (e != nullptr) {
        delete st;
        return e;
    }
    *out = reinterpret_cast<bp_store_stitch_master_t *>(st);
    return nullptr;
}

// Writes the range at the parsed store's offset, feeding the session's tag
// calculator; the open source is let go again (the store has no flush
// before the master's end).
ml_error_stack *stitch_write(void *, bp_store_stitch_master_t *m, bp_store_parsed_t *p, ml_log *log,
                             const uint8_t *tag, uint64_t width, uint32_t flags, uint64_t offset, uint64_t length,
                             uint64_t *written, uint32_t *flag) {
    *written = 0;
    *flag = 0;
    Stitch *st = sm(m);
    if (width != st->master->tag_width) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A BLOB tag of %lu bytes does not fit this Blockpool.",
                                     (unsigned long)width);
    }
    if (st->master->errored || st->master->cancelled) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The BLOB stitcher was stopped by an earlier error.");
    }
    const bp_stitch_target_t target = bp_stitch_master_store_target(parsed(p));
    bp_tag_calculator_t *calculator = st->session->calculator != nullptr ? st->session->calculator->calculator : nullptr;
    bool corrupt = false;
    ml_error_stack *e = bp_stitch_master_write_from_blob(st->master, &target, calculator, log, tag,
                                                         (flags & 1) != 0, offset, length, written, &corrupt);
    if (e == nullptr) e = bp_stitch_master_flush(st->master, &target, calculator, log);
    *flag = corrupt ? 1 : 0;
    return e;
}
void stitch_cancel(void *, bp_store_stitch_master_t *m, ml_log *log) { bp_stitch_master_cancel(sm(m)->master, log); }
// The pair the summary prints as R and S: blocklets read back, blocklets
// written.
void stitch_counters(void *, bp_store_stitch_master_t *m, uint64_t *read_back, uint64_t *written) {
    bp_stitch_master_get_counters(sm(m)->master, read_back, written);
}
void stitch_destroy(void *, bp_store_stitch_master_t *m) {
    bp_stitch_master_destroy(sm(m)->master, nullptr);
    delete sm(m);
}

// --- BLOB budget ------------------------------------------------------------------

bp_blob_budget_t *bg(bp_store_blob_budget_t *b) { return reinterpret_cast<bp_blob_budget_t *>(b); }
ml_error_stack *budget_create(void *, bp_store_session_t *s, bp_store_blob_budget_t **out) {
    *out = reinterpret_cast<bp_store_blob_budget_t *>(
        bp_blob_budget_create(settings_of(ss(s)->handle)));
    return nullptr;
}
void budget_record(void *, bp_store_blob_budget_t *b, uint32_t cluster) {
    bp_blob_budget_note_header_write(bg(b), cluster);
}
void budget_credit(void *, bp_store_blob_budget_t *b, uint64_t length) { bp_blob_budget_add_bytes(bg(b), length); }
void budget_destroy(void *, bp_store_blob_budget_t *b) { bp_blob_budget_destroy(bg(b)); }

// --- Blocklet matcher and cluster views -----------------------------------------------

bp_cluster_view_t *vw(bp_store_cluster_view_t *v) { return reinterpret_cast<bp_cluster_view_t *>(v); }
bp_cluster_t *cl(bp_store_cluster_t *c) { return reinterpret_cast<bp_cluster_t *>(c); }

bp_store_cluster_view_t *cluster_view(void *, bp_store_transaction_t *t) {
    return reinterpret_cast<bp_store_cluster_view_t *>(
        bp_transaction_get_cluster_view(reinterpret_cast<bp_transaction_t *>(t)));
}

ml_error_stack *match_hash(void *, bp_store_blockpool_t *p, bp_store_cluster_view_t *v, ml_log *log,
                           bp_store_blob_budget_t *budget, uint32_t *, uint64_t, const uint8_t *hash,
                           uint64_t hash_width, uint64_t length, uint32_t options, uint32_t copy_mode,
                           uint32_t *last_cluster, bp_store_cluster_t **cluster, uint32_t *slot, bool *found,
                           bool *unusable, bool *budget_limited) {
    *cluster = nullptr;
    *slot = 0;
    *found = *unusable = *budget_limited = false;
    auto *pool = reinterpret_cast<bp_blockpool_t *>(p);
    if (hash_width != bp_blockpool_get_hash_width(pool)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "A blocklet hash of %lu bytes does not fit this Blockpool.",
                                     (unsigned long)hash_width);
    }
    const bp_blocklet_matcher_context_t context{bp_blockpool_get_index(pool), bp_blockpool_get_statistics(pool),
                                                hash_width};
    // The candidates: the store options are the matcher's candidate flags.
    uint32_t flags = options & (BP_MATCH_LAST_CLUSTER | BP_MATCH_INDEX_MEMORY | BP_MATCH_CACHED_CLUSTERS |
                                BP_MATCH_INDEX_DISK);
    bp_cluster_t *held = nullptr;
    if ((flags & BP_MATCH_LAST_CLUSTER) != 0 && *last_cluster != 0) {
        // The hint is only a hint.
        if (ml::ErrorStackPtr(bp_cluster_view_get_cluster(vw(v), log, *last_cluster, 0, &held)) != nullptr)
            held = nullptr;
    }
    if (held == nullptr) flags &= ~uint32_t(BP_MATCH_LAST_CLUSTER);
    std::vector<uint32_t> scratch;
    int32_t at = -1;
    bool matched = false, collision = false, no_cluster = false;
    ml_error_stack *e = bp_blocklet_matcher_match_hash(&context, vw(v), log, bg(budget), &scratch, hash, length,
                                                       flags, false,
                                                       &held, &at, &matched, &collision, &no_cluster);
    if (held != nullptr) *last_cluster = bp_cluster_get_number(held);
    if (e == nullptr && matched && at >= 0) {
        *cluster = reinterpret_cast<bp_store_cluster_t *>(held);
        *slot = uint32_t(at);
        *found = true;
        return nullptr;
    }
    if (held != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(vw(v), held, 0));
    return e;
}
ml_error_stack *view_get(void *, bp_store_cluster_view_t *v, ml_log *log, uint32_t number, uint32_t flags,
                         bp_store_cluster_t **out) {
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(vw(v), log, number, flags, &c);
    *out = reinterpret_cast<bp_store_cluster_t *>(c);
    return e;
}
ml_error_stack *view_put(void *, bp_store_cluster_view_t *v, bp_store_cluster_t *c, uint32_t flags) {
    return bp_cluster_view_put_cluster(vw(v), cl(c), flags);
}
uint32_t cluster_number(void *, bp_store_cluster_t *c) { return bp_cluster_get_number(cl(c)); }
bp_store_cluster_blocklets_t *cluster_blocklets(void *, bp_store_cluster_t *c) {
    return reinterpret_cast<bp_store_cluster_blocklets_t *>(bp_cluster_get_blocklets(cl(c)));
}
uint32_t cluster_flags(void *, bp_store_cluster_blocklets_t *t, uint32_t slot) {
    return bp_cluster_blocklets_get_flags(reinterpret_cast<bp_cluster_blocklets_t *>(t), slot);
}

bool logs_blob_operations(void *, bp_store_blockpool_t *) { return false; }

// Server-host files: the local session's file store and retrieve over the
// file the server half opened.
bp_file_spec_t file_spec(const bp_store_local_file_t *file) {
    bp_file_spec_t spec{};
    spec.path = file->path;
    spec.opened = file->opened;
    spec.file_offset = file->file_offset;
    spec.length = file->length;
    spec.block_size = file->block_size;
    spec.direct_io = file->direct_io;
    spec.sockets_allowed = file->non_regular_allowed;
    spec.truncate = file->truncate;
    return spec;
}

ml_error_stack *retrieve_local_file(void *, bp_store_session_t *s, ml_log *log, const uint8_t *tag,
                                    uint64_t tag_width, const bp_store_local_file_t *file, bool random,
                                    uint64_t offset, uint64_t count, bool check, ml_observe *observe) {
    const bp_file_spec_t spec = file_spec(file);
    if (random) return bp_local_retrieve_file_range(ls(s), log, tag, tag_width, &spec, offset, count, observe);
    return bp_local_retrieve_file(ls(s), log, tag, tag_width, &spec, check, observe);
}

ml_error_stack *store_local_file(void *, bp_store_session_t *s, ml_log *log, const bp_store_local_file_t *file,
                                 const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                 uint8_t *tag, uint64_t tag_width, bp_statistics_operation_t *operation,
                                 ml_observe *) {
    if (tag_width != tag_width_of(ss(s)))
        return ml_error_stack_create(BP_ERROR_TAG_LENGTH, "The tag buffer does not fit the session's tags.");
    const bp_file_spec_t spec = file_spec(file);
    uint64_t stored = 0;
    return bp_local_store_file(ls(s), log, &spec, params, flags, tag, &stored, operation);
}


// --- Parsed retrieves ----------------------------------------------------

// A parsed retrieve of the session's pool: the BLOB store's, holding one
// shared-read operation of the session's transaction until destroyed, its
// blocklets read through the pool's retrieve queue.
class LocalParsedRetrieve final : public bp::ParsedRetrieve {
public:
    explicit LocalParsedRetrieve(bp_retrieve_parsed_t *parsed)
        : parsed_(parsed), batch_(array_create(sizeof(bp_parsed_blocklet))) {}
    ~LocalParsedRetrieve() override {
        array_destroy(batch_);
        bp_retrieve_parsed_destroy(parsed_);
    }
    uint64_t blocklet_count() override { return bp_retrieve_parsed_get_blocklet_count(parsed_); }
    uint64_t length() override { return bp_retrieve_parsed_get_length(parsed_); }
    bool has_flag(uint32_t flag) override { return bp_retrieve_parsed_test_blob_flag(parsed_, flag); }
    ml_error_stack *collect(ml_log *log, uint64_t count, std::vector<bp_parsed_blocklet> *out) override {
        out->clear();
        ml_error_stack *e = bp_retrieve_parsed_collect_blocklets(parsed_, count, batch_, log);
        const auto *b = static_cast<const bp_parsed_blocklet *>(array_get_data(batch_));
        if (array_get_length(batch_) != 0) out->assign(b, b + array_get_length(batch_));
        return e;
    }
    ml_error_stack *read(ml_log *log, uint8_t *buffer, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                         uint64_t *read) override {
        *read = 0;
        bp_retrieve_parsed_job_t job;
        ml_error_stack *e = bp_retrieve_parsed_start_job(parsed_, buffer, room, blocklets, count, ~0ull, &job);
        if (e != nullptr || job.job == 0) return e;
        return bp_retrieve_parsed_finish_job(parsed_, &job, log, read);
    }

private:
    bp_retrieve_parsed_t *parsed_;
    array *batch_;
};

ml_error_stack *parsed_retrieve_open(void *, bp_store_session_t *s, ml_log *log, const uint8_t *tag,
                                     uint64_t tag_width, bool patterns, std::unique_ptr<bp::ParsedRetrieve> *out,
                                     bool *partial) {
    out->reset();
    *partial = false;
    bp_transaction_t *transaction = tx(s);
    if (transaction == nullptr) return bp_local_blob_no_store();
    bp_delete_context_t context;
    bp_transaction_get_delete_context(transaction, &context);
    context.start_operation = [](void *x, ml_log *l) {
        return bp_local_blob_start_read(static_cast<bp_transaction_t *>(x), l);
    };
    auto *queue = static_cast<bp_retrieve_queue_t *>(bp_local_retrieve_queue(context.blockpool));
    if (context.tree == nullptr || context.view == nullptr || queue == nullptr) return bp_local_blob_no_store();
    bp_retrieve_parsed_t *parsed = nullptr;
    ml_error_stack *e =
        bp_retrieve_parsed_create(&context, queue, bp_local_session_token(ls(s)), tag, tag_width, ~0ull, patterns,
                                  &parsed, log);
    *partial = bp_blob_tree_has_unavailable_sub_trees(context.tree);
    if (parsed != nullptr) *out = std::make_unique<LocalParsedRetrieve>(parsed);
    return e;
}

// ---------------------------------------------------------------------------
// The store's objects behind the bp:: interfaces.
#include "blockpool/store/base/bp_store_adapters.inc"

}  // namespace

namespace bp {

LocalStore::LocalStore() { bp_local_components_install(); }

ml_error_stack *LocalStore::open(const char *directory, uint32_t recovery_mode, ml_log *log,
                                 std::unique_ptr<PoolHandle> *handle) {
    handle->reset();
    bp_store_handle_t *h = nullptr;
    ml_error_stack *e = handle_open(nullptr, directory, recovery_mode, log, &h);
    if (h != nullptr) *handle = std::make_unique<FaceHandle>(nullptr, h);
    return e;
}

ml_error_stack *LocalStore::ensure_pool(const char *directory, const bp_settings_t *settings, ml_log *log,
                                                bool *created) {
    *created = false;
    bp_local_components_install();  // the components make their files with the pool
    bp_blockpool_t *probe = bp_blockpool_create(directory);
    struct stat st {};
    const bool present = stat(bp_blockpool_get_settings_file(probe), &st) == 0;
    bp_blockpool_destroy(probe);
    if (present) return nullptr;
    if (ml_error_stack *e = bp_blockpool_create_new(directory, settings, log)) return e;
    *created = true;
    return nullptr;
}

bp_local_session_t *LocalStore::local_session(StoreSession *session) {
    auto *x = dynamic_cast<FaceSession *>(session != nullptr ? session->underlying() : nullptr);
    return x != nullptr && x->raw() != nullptr ? ls(x->raw()) : nullptr;
}

}  // namespace bp
