// Dump transaction and dump context: the client that sends a dump request
// and prints the text streaming back, the server that checks the request's
// arguments and runs the dump, and the context dumps write through.
//
// Invariants: the server reads nothing beyond what the client sent (an
// argument is at most 255 bytes, a cluster list at most the channel) and
// answers every request with its reply error on channels 1 and 2, the tuple
// text on channel 3 and its EOT; the named values it publishes describe the
// last dump of the connection.
#include "blockpool/maint/bp_trans_dump.h"

#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_transaction.h"
#include "blockpool/maint/bp_maint_trans.h"
#include "blockpool/maint/bp_trans_report.h"
#include "blockpool/protocol/bp_server.h"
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

// Carries out diagnostic dumps over a transaction. The client sends the arguments on channels 3
// and up and the dump type last on channel 1, then copies channel 0 to its output until the server
// ends its half. The server waits for the type, looks it up in a table, checks and parses the
// arguments, and runs the dump with a context that holds stream, log, tuple and transaction.
// Through that context a running dump also polls for a cancel message on channel 2. Error code,
// error text and tuple follow the streamed text, and both halves then move to the next
// transaction.
constexpr uint64_t ARGUMENT_LIMIT = 255;
// Channels 0 to 2 are taken by the dump's name, its type and the cancel message, so argument i
// travels on channel 3 + i.
constexpr uint16_t FIRST_ARGUMENT_CHANNEL = 3;
// The check for unexpected data stops at this channel, inclusive; data on higher channels is not
// looked at.
constexpr uint16_t LAST_CHECKED_CHANNEL = 10;

// Takes ownership of an error whose content does not matter to the caller; null is allowed, so
// calls can be wrapped directly.
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

// ---------------------------------------------------------------------------
// Server helpers

// At most 255 bytes of a channel.
std::string argument(transact_t *t, uint16_t channel) {
    // The buffer is the limit: longer data is cut at 255 bytes. tr_read runs as an argument,
    // before the constructor copies from the buffer, and its count keeps zero bytes inside the
    // string.
    char bytes[ARGUMENT_LIMIT];
    return std::string(bytes, size_t(tr_read(t, channel, bytes, sizeof bytes)));
}

// Every byte waiting on a channel.
std::string whole(transact_t *t, uint16_t channel) {
    // Used where a value may be longer than 255 bytes, such as a cluster list. Nothing waiting
    // gives an empty string, so a caller cannot tell an empty argument from one that was not sent.
    uint64_t n = 0;
    uint8_t *bytes = tr_read_all(t, channel, &n);
    if (bytes == nullptr) return {};
    std::string out(reinterpret_cast<char *>(bytes), size_t(n));
    // tr_read_all hands over an allocated buffer, which is freed once the bytes are in the string.
    mb_free(bytes);
    return out;
}

// A decimal u32; error 8 with the parser's text and the context line.
ml_error_stack *parse_u32(const std::string &text, uint32_t *value, const char *context) {
    // The parser sees a C string and stops at the first zero byte, so "12" followed by a zero and
    // more bytes would pass as 12. The search for a zero in the full string refuses that. The
    // value may be used only when null is returned.
    const char *problem = ml_string_parse_u32(text.c_str(), value);
    if (problem == nullptr && text.find('\0') == std::string::npos) return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "%s",
                                              problem != nullptr ? problem : "Invalid decimal number.");
    ml_error_stack_push(e, "%s", context);
    return e;
}

// A comma list of decimal cluster numbers; error 8 when an item is bad.
ml_error_stack *parse_clusters(const std::string &text, std::vector<uint32_t> *out) {
    // Clearing first means a refused list leaves the output empty and not filled with an earlier
    // result.
    out->clear();
    if (text.find('\0') != std::string::npos)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid cluster number list.");
    array *numbers = nullptr;
    ml_error_stack *e = ml_string_parse_u32_list(text.c_str(), ',', &numbers);
    if (e != nullptr) {
        // The list parser's own code is replaced, so a bad item and a zero byte both reach the
        // client as the same error code.
        ml_error_stack_set_code(e, BP_ERROR_INVALID_ARGUMENT);
        return e;
    }
    // The numbers are copied out in list order, duplicates included, before the array is
    // destroyed.
    for (uint64_t i = 0; i < array_get_length(numbers); ++i)
        out->push_back(*static_cast<const uint32_t *>(array_get(numbers, i)));
    array_destroy(numbers);
    return nullptr;
}

std::string hex_of(const std::string &bytes) {
    // Two digits per byte and one place for a closing zero: 20 bytes need 41 characters. The
    // resize below cuts the text back to the 40 digits.
    std::string text(2 * bytes.size() + 1, '\0');
    misc_bintohex_buf(bytes.data(), bytes.size(), &text[0], text.size());
    text.resize(2 * bytes.size());
    return text;
}

// The dump types: name, the first channel from which channels up to 10 must
// be empty (0: not checked).
struct DumpType {
    const char *name;
    // Blocklet reads channels 3 to 6, so its value is 7. A type that gains an argument needs a
    // higher value here, or its own new channel is refused as unexpected data.
    uint16_t extra;
};
const DumpType kTypes[] = {
    {"Tag", 6},          {"BLOBSReport", 4},       {"All-Blocklets", 6},    {"BLOBList", 4},
    {"BLOB-Tree-Stats", 0}, {"BLOB-Tree-Free-List", 0}, {"BLOB-Tree", 4},   {"Blocklet", 7},
    {"Cluster", 6},      {"ClusterStats", 4},      {"ClusterCache", 4},     {"ClusterCacheIndex", 0},
    {"ClusterQueue", 0}, {"ClusterTable", 5},      {"ClusterHeaderLog", 0}, {"ClusterHeaderIndex", 0},
    {"Cycle", 6},        {"Find-Blocklet", 4},     {"Index-Tree", 6},       {"Metrics", 4},
    {"RetrieveQueue", 0}, {"WorkQueue", 0},
};

// Names must match exactly, except ClusterStats, which is accepted in any mix of upper and lower
// case. Null means the type is unknown.
const DumpType *find_type(const std::string &name) {
    for (const DumpType &d : kTypes) {
        if (strcmp(d.name, "ClusterStats") == 0 ? strcasecmp(name.c_str(), d.name) == 0 : name == d.name) return &d;
    }
    return nullptr;
}

// Bundles what one request needs; it owns none of these pointers. The log may be null here, while
// context->log is set even then.
struct ServerDump {
    transact_t *t;
    ml_log *log;
    bp_session_handle_t *session;
    bp_dump_context_t *context;
    ml_observe *observe;

    void publish(const char *name, const std::string &value) {
        // The named values are optional: without an observe object nothing is published. The value
        // passes as a C string, so it ends at its first zero byte.
        if (observe != nullptr) ml_observe_set(observe, name, value.c_str());
    }
    // True only for the exact word. The client's negative words, such as "DontDumpData", an
    // unknown word and an empty channel all count as not set.
    bool flag(uint16_t channel, const char *set) { return argument(t, channel) == set; }

    ml_error_stack *run(const std::string &name);
};

// Checks and parses the arguments of one type and calls its dump function. The returned error
// belongs to the caller, which sends it as the reply; null is success. Arguments are read without
// waiting, so they must have arrived before the call.
ml_error_stack *ServerDump::run(const std::string &name) {
    const DumpType *type = find_type(name);
    if (type == nullptr) return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Dump type \"%s\" is unknown.", name.c_str());
    if (type->extra != 0) {
        for (uint16_t c = type->extra; c <= LAST_CHECKED_CHANNEL; ++c) {
            // Only waiting bytes count. A channel that was ended without data has none and passes.
            if (tr_available(t, c) != 0)
                return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Dump type %s received unexpected data on channel %u.",
                                             name.c_str(), unsigned(c));
        }
    }
    // The table's spelling is used from here on, not the client's. With "clusterstats" taken as
    // sent, no comparison below would match and the last line would run the work queue dump.
    const std::string kind = type->name;
    const uint64_t width = bp_session_handle_get_tag_length(session);
    if (kind == "Tag") {
        const std::string tag = argument(t, 3);
        // The tag is binary and must have exactly the session's length, because only its pointer
        // and this width are passed on.
        if (tag.size() != width)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Tag width was %lu but should be %lu.",
                                         (unsigned long)tag.size(), (unsigned long)width);
        const bool metadata = flag(4, "ListMetaData"), cluster_info = flag(5, "ClusterInfo");
        publish("BLOB Tag", hex_of(tag));
        // Only this branch opens a session operation itself. When the start fails there is nothing
        // to finish; once it has succeeded, the operation is finished whatever the dump returned.
        ml_error_stack *e = bp_session_handle_start_operation(session, log, BP_ACCESS_SHARED_READ, 0, 0);
        if (e != nullptr) return e;
        e = bp_dump_blob_tag(context, reinterpret_cast<const uint8_t *>(tag.data()), width, metadata, cluster_info);
        bp_session_handle_finish_operation(session);
        return e;
    }
    if (kind == "BLOBSReport") {
        const std::string tag = argument(t, 3);
        // An empty tag is allowed here, unlike in the Tag dump, and goes on as empty text. Any
        // other length must be the session's width.
        if (!tag.empty() && tag.size() != width)
            return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                         "The specified tag was an incorrect length. Expected %lu characters.",
                                         (unsigned long)width);
        ML_LOG(context->log, ml_log_level::Debug, "Generating BLOBs report.");
        // The text made by hex_of() is a temporary that lives until the end of this statement. The
        // pointer is good for the duration of the call and no longer.
        return bp_handle_blob_report(session, context->stream, tag.empty() ? "" : hex_of(tag).c_str(), context->log);
    }
    if (kind == "All-Blocklets") {
        const bool data = flag(3, "DumpData"), metadata = flag(4, "ListMetaData");
        const std::string text = argument(t, 5);
        uint32_t minimum = 0;
        const std::string context_line =
            "Error parsing received received minimum reference count (" + text + ").";
        // The minimum comes as decimal text, and the error's extra line quotes it as received.
        if (ml_error_stack *e = parse_u32(text, &minimum, context_line.c_str())) return e;
        return bp_dump_all_blocklets(context, data, metadata, minimum);
    }
    if (kind == "BLOBList") {
        // The list is read whole, since many cluster numbers need more than 255 bytes. An empty
        // list is an error here, whereas ClusterTable accepts it.
        const std::string text = whole(t, 3);
        if (text.empty())
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Didn't receive any cluster number arguments.");
        std::vector<uint32_t> clusters;
        if (ml_error_stack *e = parse_clusters(text, &clusters)) return e;
        return bp_dump_blob_list(context, clusters);
    }
    if (kind == "BLOB-Tree-Stats") return bp_dump_blob_tree_stats(context);
    if (kind == "BLOB-Tree-Free-List") return bp_dump_blob_tree_free_list(context);
    if (kind == "BLOB-Tree") return bp_dump_blob_tree(context, flag(3, "NODES-YES"));
    if (kind == "Blocklet" || kind == "Cluster") {
        // The two types differ by one channel. Blocklet has its hash on 3, the cluster number on 4
        // and the flags on 5 and 6; Cluster has the number on 3 and the flags on 4 and 5.
        const bool blocklet = kind == "Blocklet";
        const std::string number = whole(t, blocklet ? 4 : 3);
        // Published before parsing, so the named value shows what the client sent even when the
        // number is then refused.
        publish("Cluster Number", number);
        std::string hash_text;
        if (blocklet) {
            hash_text = whole(t, 3);
            publish("Blocklet Hash", hash_text);
        }
        const bool data = flag(blocklet ? 5 : 4, "DumpData");
        const bool metadata = flag(blocklet ? 6 : 5, "ListMetaData");
        uint32_t cluster = 0;
        if (ml_error_stack *e = parse_u32(number, &cluster, "Error parsing received cluster number.")) return e;
        if (!blocklet) return bp_dump_cluster(context, cluster, data, metadata);
        // One byte more than the hash needs, so even empty text gives a buffer that is not empty.
        // For 40 digits it holds 21 bytes and is cut to 20 after the conversion.
        std::vector<uint8_t> hash(hash_text.size() / 2 + 1);
        // Text with a zero byte is refused here and does not reach the converter.
        const char *problem = hash_text.find('\0') != std::string::npos
                                  ? "Invalid hexadecimal text."
                                  : misc_hextobin_buf(hash_text.data(), hash_text.size(), hash.data(), hash.size());
        if (problem != nullptr) {
            ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "%s", problem);
            ml_error_stack_push(e, "Error parsing received blocklet hash.");
            return e;
        }
        hash.resize(hash_text.size() / 2);
        return bp_dump_blocklet(context, hash, cluster, data, metadata);
    }
    if (kind == "ClusterStats") return bp_dump_cluster_stats(context, flag(3, "YES"));
    if (kind == "ClusterCache") return bp_dump_cluster_cache(context);
    if (kind == "ClusterCacheIndex") return bp_dump_cluster_cache_index(context);
    if (kind == "ClusterQueue") return bp_dump_cluster_queue(context);
    if (kind == "ClusterTable") {
        const bool entire = flag(3, "DumpEntireTable");
        const std::string text = whole(t, 4);
        std::vector<uint32_t> clusters;
        // An empty list is valid and leaves the vector empty; it is published as "All Clusters".
        if (!text.empty()) {
            if (ml_error_stack *e = parse_clusters(text, &clusters)) return e;
        }
        // Unlike the Blocklet and Cluster branches, this one publishes after parsing, so a bad
        // list leaves these two values untouched.
        publish("Cluster Number", text.empty() ? "All Clusters" : text);
        publish("Dump Cache?", entire ? "Yes" : "No");
        return bp_dump_cluster_table(context, entire, clusters);
    }
    if (kind == "ClusterHeaderLog") return bp_dump_cluster_header_log(context);
    if (kind == "ClusterHeaderIndex") return bp_dump_cluster_header_index(context);
    if (kind == "Cycle") {
        const std::string number = argument(t, 3);
        // The raw text is published first, so a cycle number that fails to parse below can still
        // be seen.
        publish("Cycle Number", number);
        const bool data = flag(4, "ListCycleData"), cache = flag(5, "DumpCycleCache");
        uint32_t cycle = 0;
        if (ml_error_stack *e = parse_u32(number, &cycle, "Error parsing received cycle number.")) return e;
        return bp_dump_cycle(context, cycle, data, cache);
    }
    // The search text is handed on as received, cut at 255 bytes, without a check here.
    if (kind == "Find-Blocklet") return bp_dump_find_blocklet(context, argument(t, 3));
    if (kind == "Index-Tree") {
        const bool dump_array = flag(3, "DumpArray"), graph = flag(4, "DumpGraph");
        const std::string text = argument(t, 5);
        uint32_t number = 0;
        // As in parse_u32, a zero byte inside the text is refused, but this message quotes the
        // argument, up to that zero byte.
        if (ml_string_parse_u32(text.c_str(), &number) != nullptr || text.find('\0') != std::string::npos)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "'%s' is not a valid uint32.", text.c_str());
        return bp_dump_index_tree(context, dump_array, graph, number);
    }
    if (kind == "Metrics") {
        const bool reset = flag(3, "ResetMetrics");
        // The metrics are written straight to the stream, so this type has no error to return.
        ml_metrics_dump(context->stream, reset);
        return nullptr;
    }
    if (kind == "RetrieveQueue") return bp_dump_retrieve_queue(context);
    // WorkQueue is the one table entry not tested above. A type added to the table without a
    // branch of its own would end up here too.
    return bp_dump_work_queue(context);
}

// ---------------------------------------------------------------------------
// Client helpers

std::string flag_text(bool set, const char *yes, const char *no) { return set ? yes : no; }

// Ends an exchange whose connection failed: the low-level error is destroyed and the one built
// from the transaction is returned in its place. It takes ownership of e.
ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    drop(e);
    return bp_trans_exception_error(t);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dump context

namespace {

// The context only borrows stream, tuple, log and transaction, so they must outlive it. Checking
// at the end catches a missing log or a bad local and transaction pair at creation and not during
// a dump.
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
        // If ML_FAIL comes back, this return keeps the null pointer from being read below.
        return;
    }
    ML_ASSERT(c->magic1 == BP_DUMP_CONTEXT_MAGIC1, "Dump context MAG1.");
    ML_ASSERT(c->magic2 == BP_DUMP_CONTEXT_MAGIC2, "Dump context MAG2.");
    // A local context must have no transaction and a remote one must have it. The cancel check
    // relies on this when it uses the transaction after testing only the local field.
    ML_ASSERT((c->local != 0) == (c->transaction == nullptr), "Dump context local/p_tr conflict.");
    ML_ASSERT(c->log != nullptr, "Dump context does not have log object.");
}

void bp_dump_context_destroy(bp_dump_context_t *c) {
    if (c == nullptr) return;
    // The check comes before the marks are overwritten, because it would fail on the dead values.
    // Those values let a later check notice a destroyed context while its memory has not been
    // reused.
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
    // Null for a local dump, so callers have to test the result before publishing anything.
    return c->transaction != nullptr ? tr_get_observe(c->transaction) : nullptr;
}

// Meant to be called repeatedly while a dump runs; an error, owned by the caller, tells the dump
// to stop. Termination of the process counts for local and remote dumps alike, while the client's
// cancel message is looked for only in remote ones.
ml_error_stack *bp_dump_context_check_cancel(bp_dump_context_t *c) {
    bp_dump_context_check(c);
    if (ml_error_stack *e = ms_check_termination()) {
        // Termination gets the same code as a cancel from the client, so a dump has one code to
        // recognise for both.
        ml_error_stack_set_code(e, BP_ERROR_CANCELLED);
        return e;
    }
    if (c->local != 0) return nullptr;
    // Once set, the flag stays set: the channel is not read again and later calls report the
    // cancel again.
    if (c->cancelled == 0) {
        // One waiting parcel, unless the client already ended its half.
        ml_error_stack *e = nullptr;
        bool ready = false;
        if (!tr_eot_received(c->transaction)) e = tr_wait_receive(c->transaction, 0, &ready);
        // A broken connection counts as a cancel, since nobody is left to read the dump.
        if (e != nullptr || tr_has_error(c->transaction)) {
            drop(e);
            c->cancelled = 1;
        } else if (tr_eoc_received(c->transaction, 2)) {
            // The text is read only after channel 2 has ended, so a word that arrived in part,
            // such as "Can", is not compared too early. Any other text, or none, lets the dump go
            // on.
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
    // The tuple is optional; without one the warning is still written but not counted.
    if (c->tuple != nullptr) c->tuple->warnings++;
}

void bp_dump_warning_printf(bp_dump_context_t *c, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters plus the closing zero.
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
    // Repeats the assertion as a real check, so that too many arguments are refused even if the
    // assertion lets execution continue. At this point nothing has been written to the
    // transaction.
    if (arguments.size() > BP_DUMP_MAX_ARGUMENTS)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Too many arguments.");
    // The results of the writes up to the flush are dropped; the flush is the step whose error
    // ends the exchange.
    drop(tr_write_string_eoc(t, 0, "Dump"));
    for (size_t i = 0; i < arguments.size(); ++i) {
        const uint16_t channel = uint16_t(FIRST_ARGUMENT_CHANNEL + i);
        // An empty argument sends no data, only the end of its channel. The server reads that as
        // an empty string, and the later arguments keep their channels.
        if (!arguments[i].empty()) drop(tr_write(t, channel, arguments[i].data(), arguments[i].size()));
        drop(tr_send_eoc(t, channel));
    }
    // The type goes last because the server waits only for the end of channel 1 and then reads the
    // arguments without waiting.
    drop(tr_write_string_eoc(t, 1, type));
    ml_error_stack *e = tr_flush(t, 1);
    if (e != nullptr) return lost(t, e);
    bool cancel_sent = false;
    char text[4096];
    for (;;) {
        // Text already received is printed first. The end of the server's half is tested only when
        // a read returns nothing, so output that arrived together with the end is not lost.
        const uint64_t n = tr_read(t, 0, text, sizeof text);
        if (n != 0) {
            os_write(out, text, n);
        } else if (tr_eot_received(t)) {
            break;
        } else if ((e = tr_receive(t)) != nullptr) {
            return lost(t, e);
        }
        // A callback, when given, replaces the process-wide termination flag and is not combined
        // with it. It is asked once per turn of the loop.
        const bool requested = cancel != nullptr && cancel->requested != nullptr ? cancel->requested(cancel->user)
                                                                                 : ms_termination_requested();
        if (requested && !cancel_sent) {
            // The message is sent at most once, and the loop carries on afterwards: output still
            // on its way is printed until the server ends its half.
            cancel_sent = true;
            drop(tr_write_string_eoc(t, 2, "Cancel"));
            if ((e = tr_flush(t, 2)) != nullptr) return lost(t, e);
        }
    }
    os_flush(out);
    // The client ends its half only after the server has, which keeps channel 2 usable for a
    // cancel during the whole dump.
    if ((e = tr_send_eot(t)) != nullptr) return lost(t, e);
    ml_error_stack *result = bp_trans_receive_error(t, 1, 2);
    char tuple_text[ARGUMENT_LIMIT + 1];
    // At most 255 bytes are read into a buffer of 256, so the closing zero below always has a
    // place.
    const uint64_t n = tr_read(t, 3, tuple_text, ARGUMENT_LIMIT);
    tuple_text[n] = '\0';
    if (n != 0 && tuple != nullptr) {
        dg_tuple received;
        // The length comparison refuses a tuple with a zero byte inside, which the parser would
        // otherwise see only in part. Without a tuple from the caller the text is ignored.
        if (strlen(tuple_text) == n && dg_parse(&received, tuple_text)) {
            dg_add(tuple, &received);
        } else if (result == nullptr) {
            result = ml_error_stack_create(BP_ERROR_NETWORK, "Received invalid diagnostic tuple from the server.");
        } else {
            // The dump's own error is kept, and the tuple problem becomes a further line on it.
            ml_error_stack_push(result, "Received invalid diagnostic tuple from the server.");
        }
    }
    e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        // A failure to finish the transaction outweighs the dump's result, which is destroyed here
        // so that it does not leak.
        drop(result);
        return lost(t, e);
    }
    return result;
}

ml_error_stack *bp_trans_dump_tag(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &tag,
                                  bool metadata, bool cluster_info) {
    // The order inside the braces fixes the channels: the tag on 3 and the flags on 4 and 5, as
    // the server's Tag branch reads them. The same holds for the wrappers below.
    return bp_trans_dump_send(out, tuple, t, "Tag",
                              {tag, flag_text(metadata, "ListMetaData", "DontListMetaData"),
                               flag_text(cluster_info, "ClusterInfo", "NoClusterInfo")});
}

ml_error_stack *bp_trans_dump_blobs_report(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &tag,
                                           const bp_dump_cancel_t *cancel) {
    // The only wrapper that lets its caller supply a cancel callback.
    return bp_trans_dump_send(out, tuple, t, "BLOBSReport", {tag}, cancel);
}

ml_error_stack *bp_trans_dump_all_blocklets(o_stream *out, dg_tuple *tuple, transact_t *t, bool data,
                                            bool metadata, uint32_t minimum_references) {
    // The count goes as decimal text on channel 5, after the two flags, because the server parses
    // numbers from text.
    return bp_trans_dump_send(out, tuple, t, "All-Blocklets",
                              {flag_text(data, "DumpData", "DontDumpData"),
                               flag_text(metadata, "ListMetaData", "DontListMetaData"),
                               std::to_string(minimum_references)});
}

ml_error_stack *bp_trans_dump_blob_list(o_stream *out, dg_tuple *tuple, transact_t *t, const std::string &clusters) {
    // The list is passed on unparsed; an empty or malformed one comes back as an error from the
    // server.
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
    // The hash goes before the cluster number, which shifts both flags one channel up compared
    // with the Cluster dump.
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
    // An empty cluster list is allowed and still ends its channel; the server takes it as all
    // clusters.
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
    // The search text must fit in 255 bytes, because the server reads no more of this argument.
    return bp_trans_dump_send(out, tuple, t, "Find-Blocklet", {what});
}

ml_error_stack *bp_trans_dump_index_tree(o_stream *out, dg_tuple *tuple, transact_t *t, bool dump_array, bool graph,
                                         uint32_t number) {
    // The number comes third, behind the two flags; the server reads it from channel 5.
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

int bp_trans_dump_server(transact_t *t, ml_log *log, bp_session_handle_t *session) {
    dg_tuple *tuple = dg_create();
    // A dump context needs a log: a connection without one lends a silent one.
    ml_log *own = log == nullptr ? ml_log_create(nullptr, "dump", nullptr) : nullptr;
    ServerDump dump{t, log, session, nullptr, tr_get_observe(t)};
    // The dump's text goes out on channel 0 through this stream. The context gets the substitute
    // log when the connection has none, since its check insists on one.
    dump.context = bp_dump_context_create_remote(tr_get_output_stream(t, 0), tuple, own != nullptr ? own : log, t);
    // The end of the type is the signal that the request is complete. If this wait fails, no dump
    // runs and no reply is written.
    ml_error_stack *e = tr_wait_eoc(t, 1);
    ml_error_stack *error = nullptr;
    if (e == nullptr) {
        const std::string type = argument(t, 1);
        // Published before the lookup, so an unknown type is visible as well.
        dump.publish("Dump Type", type);
        error = dump.run(type);
        // The stream is flushed before the reply is written, so that buffered dump text goes out
        // ahead of the tuple, the error and the end of the transaction.
        os_flush(dump.context->stream);
        char text[DG_TUP_SIZE];
        drop(tr_write_string_eoc(t, 3, dg_tup(tuple, text)));
        // The code is sent on success too, as 0, because the client reads it after every dump.
        drop(tr_write_u32(t, 1, uint32_t(ml_error_stack_code_or_zero(error))));
        if (error != nullptr) {
            const char *message = ml_error_stack_text(error, 2);
            // An error without text sends only its code; channel 2 is still ended below.
            if (*message != '\0') drop(tr_write(t, 2, message, strlen(message)));
            bp_trans_log_error(log, error);
        }
        drop(tr_send_eoc(t, 1));
        drop(tr_send_eoc(t, 2));
        e = tr_send_eot(t);
        // The client's end is awaited before moving on, so leftovers of this request, such as a
        // late cancel, do not run into the next transaction.
        if (e == nullptr) e = tr_wait_eot(t);
        if (e == nullptr) e = tr_next(t);
    }
    drop(error);
    // The context goes first because it still points to the tuple and to the substitute log, which
    // are destroyed after it.
    bp_dump_context_destroy(dump.context);
    dg_destroy(tuple);
    if (own != nullptr) ml_log_destroy(own);
    // Only a failed transaction returns 2. A dump that failed has already been answered with its
    // error, so it returns 0 like a successful one.
    if (e != nullptr) {
        drop(e);
        return 2;
    }
    return 0;
}

// Runs the dump on the local session found for the call. Without one, the value that the lookup
// stored in result is returned and no dump is started.
int bp_trans_dump_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp_session_handle_t *session = bp_maint_trans_local_session(call, BP_TRANSACTION_DUMP, &result);
    if (session == nullptr) return result;
    return bp_trans_dump_server(call->transaction, call->log, session);
}
