// Dump transaction's client half and the dump context. A client names one
// of 22 dump types with up to seven text arguments, copies the dump text
// the server streams back on channel 0 as it arrives and adds the server's
// diagnostic tuple to its own (the server half is blockpool/protocol/
// bp_trans_dump_server.h). A dump writes through a dump context: a log and
// an output stream in this process (local), or the output stream of a
// "Dump" transaction's channel 0 (remote).
//
// Invariants: a context always has a log; a remote context has its
// transaction and a local one none; cancellation is latched once seen. The
// client sends "Cancel" at most once per dump and keeps printing what
// arrives until the server's EOT.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/protocol/bp_trans_dump_server.h"

struct bp_session_handle_t;
struct dg_tuple;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct o_stream;
struct transact_t;

constexpr uint32_t BP_DUMP_CONTEXT_MAGIC1 = 0xEBC33660;
constexpr uint32_t BP_DUMP_CONTEXT_MAGIC2 = 0xD6B26138;
constexpr uint32_t BP_DUMP_CONTEXT_DEAD1 = 0x143CC99F;
constexpr uint32_t BP_DUMP_CONTEXT_DEAD2 = 0x294D9EC7;

struct bp_dump_context_t {
    uint32_t magic1;
    uint32_t local;  // 1 local, 0 remote
    o_stream *stream;
    dg_tuple *tuple;
    ml_log *log;
    transact_t *transaction;  // remote only
    uint8_t cancelled;
    uint32_t magic2;
};

bp_dump_context_t *bp_dump_context_create_local(o_stream *stream, dg_tuple *tuple, ml_log *log);
bp_dump_context_t *bp_dump_context_create_remote(o_stream *stream, dg_tuple *tuple, ml_log *log,
                                                 transact_t *transaction);
void bp_dump_context_destroy(bp_dump_context_t *context);
void bp_dump_context_check(const bp_dump_context_t *context);
o_stream *bp_dump_context_get_stream(const bp_dump_context_t *context);
ml_log *bp_dump_context_get_log(const bp_dump_context_t *context);
// The transaction's named values; NULL for a local context.
ml_observe *bp_dump_context_get_observe(const bp_dump_context_t *context);
// 10017 once a termination was requested or (remote) the client sent
// "Cancel" on channel 2; NULL otherwise.
ml_error_stack *bp_dump_context_check_cancel(bp_dump_context_t *context);
// "W: ", the text and a line end on the context's stream; one more warning
// in its tuple.
void bp_dump_warning(bp_dump_context_t *context, const char *text);
void bp_dump_warning_printf(bp_dump_context_t *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Dump hooks: each returns no error and writes nothing.
ml_error_stack *bp_dump_blob_tag(bp_dump_context_t *context, const uint8_t *tag, uint64_t width, bool metadata,
                                 bool cluster_info);
ml_error_stack *bp_dump_blob_blocklets(bp_dump_context_t *context, const void *blob);
ml_error_stack *bp_dump_blocklet(bp_dump_context_t *context, const std::vector<uint8_t> &hash, uint32_t cluster,
                                 bool data, bool metadata);
ml_error_stack *bp_dump_all_blocklets(bp_dump_context_t *context, bool data, bool metadata,
                                      uint32_t minimum_references);
ml_error_stack *bp_dump_blob_list(bp_dump_context_t *context, const std::vector<uint32_t> &clusters);
ml_error_stack *bp_dump_blob_tree_stats(bp_dump_context_t *context);
ml_error_stack *bp_dump_blob_tree_free_list(bp_dump_context_t *context);
ml_error_stack *bp_dump_blob_tree(bp_dump_context_t *context, bool nodes);
ml_error_stack *bp_dump_cluster(bp_dump_context_t *context, uint32_t cluster, bool data, bool metadata);
ml_error_stack *bp_dump_cluster_stats(bp_dump_context_t *context, bool all);
ml_error_stack *bp_dump_cluster_cache(bp_dump_context_t *context);
ml_error_stack *bp_dump_cluster_cache_index(bp_dump_context_t *context);
ml_error_stack *bp_dump_cluster_queue(bp_dump_context_t *context);
ml_error_stack *bp_dump_cluster_table(bp_dump_context_t *context, bool entire, const std::vector<uint32_t> &clusters);
ml_error_stack *bp_dump_cluster_header_log(bp_dump_context_t *context);
ml_error_stack *bp_dump_cluster_header_index(bp_dump_context_t *context);
ml_error_stack *bp_dump_cycle(bp_dump_context_t *context, uint32_t cycle, bool data, bool cache);
ml_error_stack *bp_dump_find_blocklet(bp_dump_context_t *context, const std::string &what);
ml_error_stack *bp_dump_index_tree(bp_dump_context_t *context, bool array, bool graph, uint32_t number);
ml_error_stack *bp_dump_retrieve_queue(bp_dump_context_t *context);
ml_error_stack *bp_dump_work_queue(bp_dump_context_t *context);

// What tells the client to cancel a running dump; NULL function: a
// termination request of the process.
struct bp_dump_cancel_t {
    bool (*requested)(void *user) = nullptr;
    void *user = nullptr;
};

// Client: sends the dump of the type with its arguments (bytes, at most
// BP_DUMP_MAX_ARGUMENTS), copies the dump text to out as it arrives, and
// adds the server's tuple to tuple (may be NULL). The result is the
// server's reply error, then 10021 for a tuple text that does not parse.
ml_error_stack *bp_trans_dump_send(o_stream *out, dg_tuple *tuple, transact_t *t, const char *type,
                                   const std::vector<std::string> &arguments, const bp_dump_cancel_t *cancel = nullptr);
// One wrapper per type, building the type's arguments.
ml_error_stack *bp_trans_dump_tag(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &tag,
                                  bool metadata, bool cluster_info);
ml_error_stack *bp_trans_dump_blobs_report(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &tag,
                                           const bp_dump_cancel_t *cancel = nullptr);
ml_error_stack *bp_trans_dump_all_blocklets(o_stream *out, dg_tuple *tuple, transact_t *t, bool data,
                                            bool metadata, uint32_t minimum_references);
ml_error_stack *bp_trans_dump_blob_list(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &clusters);
ml_error_stack *bp_trans_dump_blob_tree_stats(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_blob_tree_free_list(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_blob_tree(o_stream *out, dg_tuple *tuple, transact_t *t, bool nodes);
ml_error_stack *bp_trans_dump_blocklet(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &hash_hex,
                                       uint32_t cluster, bool data, bool metadata);
ml_error_stack *bp_trans_dump_cluster(o_stream *out, dg_tuple *tuple, transact_t *t, uint32_t cluster, bool data,
                                      bool metadata);
ml_error_stack *bp_trans_dump_cluster_stats(o_stream *out, dg_tuple *tuple, transact_t *t, bool all);
ml_error_stack *bp_trans_dump_cluster_cache(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_cluster_cache_index(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_cluster_queue(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_cluster_table(o_stream *out, dg_tuple *tuple, transact_t *t, bool entire,
                                            const std::string &clusters);
ml_error_stack *bp_trans_dump_cluster_header_log(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_cluster_header_index(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_cycle(o_stream *out, dg_tuple *tuple, transact_t *t, uint32_t cycle, bool data,
                                    bool cache);
ml_error_stack *bp_trans_dump_find_blocklet(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &what);
ml_error_stack *bp_trans_dump_index_tree(o_stream *out, dg_tuple *tuple, transact_t *t, bool array, bool graph,
                                         uint32_t number);
ml_error_stack *bp_trans_dump_metrics(o_stream *out, dg_tuple *tuple, transact_t *t, bool reset);
ml_error_stack *bp_trans_dump_retrieve_queue(o_stream *out, dg_tuple *tuple, transact_t *t);
ml_error_stack *bp_trans_dump_work_queue(o_stream *out, dg_tuple *tuple, transact_t *t);
