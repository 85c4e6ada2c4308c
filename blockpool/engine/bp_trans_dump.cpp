// Dump transaction's client half and the dump context: the client that
// sends a dump request and prints the text streaming back, and the context
// dumps write through (see the header).
#include "blockpool/engine/bp_trans_dump.h"

#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/containers/array.h"
#include "common/network/transact.h"
#include "common/runtime/dg.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/o_stream.h"

namespace {

constexpr uint64_t ARGUMENT_LIMIT = 255;
constexpr uint16_t FIRST_ARGUMENT_CHANNEL = 3;

// ---------------------------------------------------------------------------
// Client helpers

std::string flag_text(bool set, const char *yes, const char *no) { return set ? yes : no; }

ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dump context

namespace {

bp_dump_context_t *make_context(uint32_t local, o_stream *stream, dg_tuple *tuple, ml_log *log, transact_t *t) {
    auto *c = static_cast<bp_dump_context_t *>(mb_allocate(sizeof(bp_dump_context_t)));
    c->magic1 = BP_DUMP_CONTEXT_MAGIC1;
    c->local = local;
    c->stream = stream;
    c->tuple = tuple;
    c->log = log;
    c->transaction = t;
    c->cancelled = 0;
    c->magic2 = BP_DUMP_CONTEXT_MAGIC2;
    bp_dump_context_check(c);
    return c;
}

}  // namespace

bp_dump_context_t *bp_dump_context_create_local(o_stream *stream, dg_tuple *tuple, ml_log *log) {
    return make_context(1, stream, tuple, log, nullptr);
}

bp_dump_context_t *bp_dump_context_create_remote(o_stream *stream, dg_tuple *tuple, ml_log *log,
                                                 transact_t *transaction) {
    return make_context(0, stream, tuple, log, transaction);
}

void bp_dump_context_check(const bp_dump_context_t *c) {
    if (c == nullptr) {
        ML_FAIL("Dump context is NULL.");
        return;
    }
    ML_ASSERT(c->magic1 == BP_DUMP_CONTEXT_MAGIC1, "Dump context MAG1.");
    ML_ASSERT(c->magic2 == BP_DUMP_CONTEXT_MAGIC2, "Dump context MAG2.");
    ML_ASSERT((c->local != 0) == (c->transaction == nullptr), "Dump context local/p_tr conflict.");
    ML_ASSERT(c->log != nullptr, "Dump context does not have log object.");
}

void bp_dump_context_destroy(bp_dump_context_t *c) {
    if (c == nullptr) return;
    bp_dump_context_check(c);
    c->magic1 = BP_DUMP_CONTEXT_DEAD1;
    c->magic2 = BP_DUMP_CONTEXT_DEAD2;
    mb_free(c);
}

o_stream *bp_dump_context_get_stream(const bp_dump_context_t *c) {
    bp_dump_context_check(c);
    return c->stream;
}

ml_log *bp_dump_context_get_log(const bp_dump_context_t *c) {
    bp_dump_context_check(c);
    return c->log;
}

ml_observe *bp_dump_context_get_observe(const bp_dump_context_t *c) {
    bp_dump_context_check(c);
    return c->transaction != nullptr ? tr_get_observe(c->transaction) : nullptr;
}

ml_error_stack *bp_dump_context_check_cancel(bp_dump_context_t *c) {
    bp_dump_context_check(c);
    if (ml_error_stack *e = ms_check_termination()) {
        ml_error_stack_set_code(e, BP_ERROR_CANCELLED);
        return e;
    }
    if (c->local != 0) return nullptr;
    if (c->cancelled == 0) {
        // One waiting parcel, unless the client already ended its half.
        ml_error_stack *e = nullptr;
        bool ready = false;
        if (!tr_eot_received(c->transaction)) e = tr_wait_receive(c->transaction, 0, &ready);
        if (e != nullptr || tr_has_error(c->transaction)) {
            ml_error_stack_drop(e);
            c->cancelled = 1;
        } else if (tr_eoc_received(c->transaction, 2)) {
            char bytes[ARGUMENT_LIMIT];
            uint64_t n = tr_read(c->transaction, 2, bytes, sizeof bytes);
            if (std::string(bytes, size_t(n)) == "Cancel") c->cancelled = 1;
        }
    }
    if (c->cancelled != 0) return ml_error_stack_create(BP_ERROR_CANCELLED, "Dump cancelled by remote client.");
    return nullptr;
}

void bp_dump_warning(bp_dump_context_t *c, const char *text) {
    bp_dump_context_check(c);
    os_write_str(c->stream, "W: ");
    os_write_str(c->stream, text);
    os_write_str(c->stream, "\n");
    if (c->tuple != nullptr) c->tuple->warnings++;
}

void bp_dump_warning_printf(bp_dump_context_t *c, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    bp_dump_warning(c, text);
}

// ---------------------------------------------------------------------------
// Dump hooks

ml_error_stack *bp_dump_blob_tag(bp_dump_context_t *, const uint8_t *, uint64_t, bool, bool) { return nullptr; }
ml_error_stack *bp_dump_blob_blocklets(bp_dump_context_t *, const void *) { return nullptr; }
ml_error_stack *bp_dump_blocklet(bp_dump_context_t *, const std::vector<uint8_t> &, uint32_t, bool, bool) {
    return nullptr;
}
ml_error_stack *bp_dump_all_blocklets(bp_dump_context_t *, bool, bool, uint32_t) { return nullptr; }
ml_error_stack *bp_dump_blob_list(bp_dump_context_t *, const std::vector<uint32_t> &) { return nullptr; }
ml_error_stack *bp_dump_blob_tree_stats(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_blob_tree_free_list(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_blob_tree(bp_dump_context_t *, bool) { return nullptr; }
ml_error_stack *bp_dump_cluster(bp_dump_context_t *, uint32_t, bool, bool) { return nullptr; }
ml_error_stack *bp_dump_cluster_stats(bp_dump_context_t *, bool) { return nullptr; }
ml_error_stack *bp_dump_cluster_cache(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_cluster_cache_index(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_cluster_queue(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_cluster_table(bp_dump_context_t *, bool, const std::vector<uint32_t> &) { return nullptr; }
ml_error_stack *bp_dump_cluster_header_log(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_cluster_header_index(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_cycle(bp_dump_context_t *, uint32_t, bool, bool) { return nullptr; }
ml_error_stack *bp_dump_find_blocklet(bp_dump_context_t *, const std::string &) { return nullptr; }
ml_error_stack *bp_dump_index_tree(bp_dump_context_t *, bool, bool, uint32_t) { return nullptr; }
ml_error_stack *bp_dump_retrieve_queue(bp_dump_context_t *) { return nullptr; }
ml_error_stack *bp_dump_work_queue(bp_dump_context_t *) { return nullptr; }

// ---------------------------------------------------------------------------
// Client

ml_error_stack *bp_trans_dump_send(o_stream *out, dg_tuple *tuple, transact_t *t, const char *type,
                                   const std::vector<std::string> &arguments, const bp_dump_cancel_t *cancel) {
    ML_ASSERT(arguments.size() <= BP_DUMP_MAX_ARGUMENTS, "Too many arguments.");
    if (arguments.size() > BP_DUMP_MAX_ARGUMENTS)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Too many arguments.");
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Dump"));
    for (size_t i = 0; i < arguments.size(); ++i) {
        const uint16_t channel = uint16_t(FIRST_ARGUMENT_CHANNEL + i);
        if (!arguments[i].empty()) ml_error_stack_drop(tr_write(t, channel, arguments[i].data(), arguments[i].size()));
        ml_error_stack_drop(tr_send_eoc(t, channel));
    }
    ml_error_stack_drop(tr_write_string_eoc(t, 1, type));
    ml_error_stack *e = tr_flush(t, 1);
    if (e != nullptr) return lost(t, e);
    bool cancel_sent = false;
    char text[4096];
    for (;;) {
        const uint64_t n = tr_read(t, 0, text, sizeof text);
        if (n != 0) {
            os_write(out, text, n);
        } else if (tr_eot_received(t)) {
            break;
        } else if ((e = tr_receive(t)) != nullptr) {
            return lost(t, e);
        }
        const bool requested = cancel != nullptr && cancel->requested != nullptr ? cancel->requested(cancel->user)
                                                                                 : ms_termination_requested();
        if (requested && !cancel_sent) {
            cancel_sent = true;
            ml_error_stack_drop(tr_write_string_eoc(t, 2, "Cancel"));
            if ((e = tr_flush(t, 2)) != nullptr) return lost(t, e);
        }
    }
    os_flush(out);
    if ((e = tr_send_eot(t)) != nullptr) return lost(t, e);
    ml_error_stack *result = bp_trans_receive_error(t, 1, 2);
    char tuple_text[ARGUMENT_LIMIT + 1];
    const uint64_t n = tr_read(t, 3, tuple_text, ARGUMENT_LIMIT);
    tuple_text[n] = '\0';
    if (n != 0 && tuple != nullptr) {
        dg_tuple received;
        if (strlen(tuple_text) == n && dg_parse(&received, tuple_text)) {
            dg_add(tuple, &received);
        } else if (result == nullptr) {
            result = ml_error_stack_create(BP_ERROR_NETWORK, "Received invalid diagnostic tuple from the server.");
        } else {
            ml_error_stack_push(result, "Received invalid diagnostic tuple from the server.");
        }
    }
    e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(result);
        return lost(t, e);
    }
    return result;
}

ml_error_stack *bp_trans_dump_tag(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &tag,
                                  bool metadata, bool cluster_info) {
    return bp_trans_dump_send(out, tuple, t, "Tag",
                              {tag, flag_text(metadata, "ListMetaData", "DontListMetaData"),
                               flag_text(cluster_info, "ClusterInfo", "NoClusterInfo")});
}

ml_error_stack *bp_trans_dump_blobs_report(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &tag,
                                           const bp_dump_cancel_t *cancel) {
    return bp_trans_dump_send(out, tuple, t, "BLOBSReport", {tag}, cancel);
}

ml_error_stack *bp_trans_dump_all_blocklets(o_stream *out, dg_tuple *tuple, transact_t *t, bool data,
                                            bool metadata, uint32_t minimum_references) {
    return bp_trans_dump_send(out, tuple, t, "All-Blocklets",
                              {flag_text(data, "DumpData", "DontDumpData"),
                               flag_text(metadata, "ListMetaData", "DontListMetaData"),
                               std::to_string(minimum_references)});
}

ml_error_stack *bp_trans_dump_blob_list(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &clusters) {
    return bp_trans_dump_send(out, tuple, t, "BLOBList", {clusters});
}

ml_error_stack *bp_trans_dump_blob_tree_stats(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "BLOB-Tree-Stats", {});
}

ml_error_stack *bp_trans_dump_blob_tree_free_list(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "BLOB-Tree-Free-List", {});
}

ml_error_stack *bp_trans_dump_blob_tree(o_stream *out, dg_tuple *tuple, transact_t *t, bool nodes) {
    return bp_trans_dump_send(out, tuple, t, "BLOB-Tree", {flag_text(nodes, "NODES-YES", "NODES-NO")});
}

ml_error_stack *bp_trans_dump_blocklet(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &hash_hex,
                                       uint32_t cluster, bool data, bool metadata) {
    return bp_trans_dump_send(out, tuple, t, "Blocklet",
                              {hash_hex, std::to_string(cluster), flag_text(data, "DumpData", "DontDumpData"),
                               flag_text(metadata, "ListMetaData", "DontListMetaData")});
}

ml_error_stack *bp_trans_dump_cluster(o_stream *out, dg_tuple *tuple, transact_t *t, uint32_t cluster, bool data,
                                      bool metadata) {
    return bp_trans_dump_send(out, tuple, t, "Cluster",
                              {std::to_string(cluster), flag_text(data, "DumpData", "DontDumpData"),
                               flag_text(metadata, "ListMetaData", "DontListMetaData")});
}

ml_error_stack *bp_trans_dump_cluster_stats(o_stream *out, dg_tuple *tuple, transact_t *t, bool all) {
    return bp_trans_dump_send(out, tuple, t, "ClusterStats", {flag_text(all, "YES", "NO")});
}

ml_error_stack *bp_trans_dump_cluster_cache(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "ClusterCache", {});
}

ml_error_stack *bp_trans_dump_cluster_cache_index(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "ClusterCacheIndex", {});
}

ml_error_stack *bp_trans_dump_cluster_queue(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "ClusterQueue", {});
}

ml_error_stack *bp_trans_dump_cluster_table(o_stream *out, dg_tuple *tuple, transact_t *t, bool entire,
                                            const std::string &clusters) {
    return bp_trans_dump_send(out, tuple, t, "ClusterTable",
                              {flag_text(entire, "DumpEntireTable", "DontDumpEntireTable"), clusters});
}

ml_error_stack *bp_trans_dump_cluster_header_log(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "ClusterHeaderLog", {});
}

ml_error_stack *bp_trans_dump_cluster_header_index(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "ClusterHeaderIndex", {});
}

ml_error_stack *bp_trans_dump_cycle(o_stream *out, dg_tuple *tuple, transact_t *t, uint32_t cycle, bool data,
                                    bool cache) {
    return bp_trans_dump_send(out, tuple, t, "Cycle",
                              {std::to_string(cycle), flag_text(data, "ListCycleData", "DontListCycleData"),
                               flag_text(cache, "DumpCycleCache", "DontDumpCycleCache")});
}

ml_error_stack *bp_trans_dump_find_blocklet(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &what) {
    return bp_trans_dump_send(out, tuple, t, "Find-Blocklet", {what});
}

ml_error_stack *bp_trans_dump_index_tree(o_stream *out, dg_tuple *tuple, transact_t *t, bool dump_array, bool graph,
                                         uint32_t number) {
    return bp_trans_dump_send(out, tuple, t, "Index-Tree",
                              {flag_text(dump_array, "DumpArray", "NoDumpArray"),
                               flag_text(graph, "DumpGraph", "NoDumpGraph"), std::to_string(number)});
}

ml_error_stack *bp_trans_dump_metrics(o_stream *out, dg_tuple *tuple, transact_t *t, bool reset) {
    return bp_trans_dump_send(out, tuple, t, "Metrics", {flag_text(reset, "ResetMetrics", "NoResetMetrics")});
}

ml_error_stack *bp_trans_dump_retrieve_queue(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "RetrieveQueue", {});
}

ml_error_stack *bp_trans_dump_work_queue(o_stream *out, dg_tuple *tuple, transact_t *t) {
    return bp_trans_dump_send(out, tuple, t, "WorkQueue", {});
}

// ---------------------------------------------------------------------------
// Server
